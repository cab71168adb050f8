/*
 * Drives the metrics through the process-wide meter provider and checks what a reader collects
 * from it. Each test creates its own reader and metrics object, records through the free
 * functions, collects into a ResourceMetrics and looks the result up by metric name. The first
 * test follows the rate window from empty through all zeros to a full window and on to the
 * object's destruction; the second covers the two histograms and the null-object calls.
 */
#include "internal/tandry/collection_copy_metrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "internal/tandry/tdotel/attributes.h"
#include "shared/logger/logger.h"

namespace tandry {
namespace collection_copy_metrics_test {

// Reports every byte as written without an error, so logging costs the tests no output and cannot
// fail them.
class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

tdcontext::C Root() {
  return tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::DebugLevel),
      std::make_shared<const tdcontext::HiddenFlagValues>());
}

// A metric without points counts as absent, so null means that nothing was observed under that
// name. The result points into rm and must not be used after rm is filled again.
const metricsdk::Metrics* Find(const metricsdk::ResourceMetrics& rm, const std::string& name) {
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name == name && m.HasPoints()) return &m;
    }
  }
  return nullptr;
}

constexpr char kGauge[] = "tandry_collection_copy_partition_copy_bytes_read_per_second";

TEST(CollectionCopyMetrics, ReadRateGaugeObservesTheMeanOfTheLastTen) {
  tdcontext::C ctx = Root();
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  std::shared_ptr<collectionCopyMetrics> m = newCollectionCopyMetrics(ctx);
  metricsdk::ResourceMetrics rm;

  // No rates: nothing observed, no error.
  ASSERT_FALSE(reader->Collect(&rm));
  EXPECT_EQ(Find(rm, kGauge), nullptr);

  // Ten zero rates: nothing observed, and the collection reports why.
  for (int i = 0; i < 10; ++i) recordCollectionCopyBytesReadPerSecondRate(m.get(), 0);
  // The error returned by the gauge callback surfaces as the result of the whole collection.
  base::Error err = reader->Collect(&rm);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(
                "collection copy read rates were all recorded as 0 - [0 0 0 0 0 0 0 0 0 0]"),
            std::string::npos)
      << err.Message();
  EXPECT_EQ(Find(rm, kGauge), nullptr);

  // Eleven rates: the last ten stay, oldest first, and their mean is observed.
  for (int i = 1; i <= 11; ++i) recordCollectionCopyBytesReadPerSecondRate(m.get(), i * 100.0);
  // The window still held ten zeros: the rates 100 to 1000 push those out, and 1100 then pushes
  // out 100.
  EXPECT_EQ(m->Rates(), (std::vector<double>{200, 300, 400, 500, 600, 700, 800, 900, 1000, 1100}));
  ASSERT_FALSE(reader->Collect(&rm));
  const metricsdk::Metrics* gauge = Find(rm, kGauge);
  ASSERT_NE(gauge, nullptr);
  ASSERT_EQ(gauge->points.size(), 1u);
  // The ten rates sum to 6500, which gives 650.
  EXPECT_EQ(metricsdk::AsDouble(gauge->points[0].value), 650);
  EXPECT_EQ(gauge->description,
            "Mean bytes read per second from the source during collection copy across multiple "
            "partitions");

  // Once the object is gone its callback no longer runs.
  m.reset();
  // The window was full of nonzero rates just before, so a callback still at work would have
  // produced a point here.
  ASSERT_FALSE(reader->Collect(&rm));
  EXPECT_EQ(Find(rm, kGauge), nullptr);
  reader->Shutdown();
}

TEST(CollectionCopyMetrics, DurationsInWholeMilliseconds) {
  tdcontext::C ctx = Root();
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  std::shared_ptr<collectionCopyMetrics> m = newCollectionCopyMetrics(ctx);
  // Not a whole number of milliseconds on purpose: the sum checked below is 1, where rounding
  // would give 2.
  recordGetMoreDuration(m.get(), ctx, std::chrono::microseconds(1900),
                        {metricsdk::String("source.namespace", "db.c")});
  recordPartitionIdleDuration(m.get(), ctx, std::chrono::milliseconds(42));
  // An absent object records nothing and does not fail.
  recordGetMoreDuration(nullptr, ctx, std::chrono::seconds(1), {});
  recordPartitionIdleDuration(nullptr, ctx, std::chrono::seconds(1));
  recordCollectionCopyBytesReadPerSecondRate(nullptr, 1);

  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  const metricsdk::Metrics* getmore = Find(rm, "tandry_collection_copy_source_getmore_duration");
  ASSERT_NE(getmore, nullptr);
  EXPECT_EQ(getmore->unit, "ms");
  EXPECT_EQ(getmore->description,
            "Latency of getMore round trips to the source during collection copy");
  // The null-object call passed no namespace, so had it been recorded it would show up as a second
  // point.
  ASSERT_EQ(getmore->histogram_points.size(), 1u);
  EXPECT_EQ(metricsdk::AsDouble(getmore->histogram_points[0].sum), 1);
  EXPECT_EQ(getmore->histogram_points[0].bounds.size(), 14u);
  // The namespace joins the process-wide attributes, which the first coordinator of the process
  // fixes (their placeholders while there was none).
  EXPECT_EQ(getmore->histogram_points[0].attributes.ToString(),
            "source.namespace=db.c," + tdotel::WithGlobalAttributes().ToString());
  const metricsdk::Metrics* idle = Find(rm, "tandry_collection_copy_reader_send_duration");
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->description, "Time the partition reader spends idle during collection copy");
  // The idle time has the same attributes in both calls, so a recorded null-object call would have
  // made this sum 1042.
  EXPECT_EQ(metricsdk::AsDouble(idle->histogram_points[0].sum), 42);
  reader->Shutdown();
}

}  // namespace collection_copy_metrics_test
}  // namespace tandry
