/*
 * Tests the instrument constructors and RegisterCallback against the real process-wide meter
 * provider. The constructor tests attach a reader, record through instruments, collect into a
 * ResourceMetrics and look the metric up with Find; the failure tests capture the log through
 * LinesWriter and check the warning. Because the provider is shared by the tests, each uses metric
 * names of its own.
 */
#include "internal/tandry/tdotel/instruments.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"
#include "eventlog/writer.h"

namespace tandry::tdotel {
namespace instruments_test {

using Json = nlohmann::json;

// Keeps each log entry as parsed JSON so that a test can check single fields. A write that is not
// one complete JSON value makes the parse throw.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.push_back(Json::parse(std::string(p.begin(), p.end())));
    return {p.size(), nullptr};
  }
  // Returns a copy taken under the lock, so the caller can read it while further entries arrive.
  std::vector<Json> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }

 private:
  base::Mutex mu_;
  std::vector<Json> lines_ GUARDED_BY(mu_);
};

// Matches on the scope as well as the name, so a metric of the same name from another meter is
// passed over. The result points into rm and is valid only while rm is alive and unchanged; null
// means no such metric.
const metricsdk::Metrics* Find(const metricsdk::ResourceMetrics& rm, const std::string& name) {
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (scope.scope == kMeterName && m.name == name) return &m;
    }
  }
  return nullptr;
}

TEST(InstrumentConstructors, MakeEachKindOnTheProcessMeter) {
  // The reader has to be attached before the first Add or Record, since it is what gathers the
  // points checked below.
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  shared::logger::Logger logger;
  Int64Counter(logger, "tandry_t_counter").Add(1);
  Int64UpDownCounter(logger, "tandry_t_updown").Add(-1);
  Int64Histogram(logger, "tandry_t_ihist", {.bucket_boundaries = {1, 2}}).Record(2);
  Int64Gauge(logger, "tandry_t_igauge").Record(7);
  Float64Histogram(logger, "tandry_t_fhist").Record(0.5);
  Float64Gauge(logger, "tandry_t_fgauge").Record(0.5);
  auto iobs = Int64ObservableGauge(logger, "tandry_t_iobs");
  auto fobs = Float64ObservableGauge(logger, "tandry_t_fobs", {.unit = "s", .description = "d"});
  // The callback holds iobs and fobs by reference and runs during Collect, not here. Both locals
  // must therefore outlive the registration.
  metricsdk::Registration reg = RegisterCallback(logger,
                                                 [&](metricsdk::Observer& o) {
                                                   o.ObserveInt64(iobs, 3);
                                                   o.ObserveFloat64(fobs, 1.5);
                                                   return base::Error();
                                                 },
                                                 {iobs, fobs});

  metricsdk::ResourceMetrics rm;
  ASSERT_EQ(reader->Collect(&rm), nullptr);
  struct Case {
    const char* name;
    metricsdk::InstrumentKind kind;
    bool is_float;
  };
  using K = metricsdk::InstrumentKind;
  // Each row pairs a metric with the kind and number type it must be collected as; for example
  // tandry_t_fobs is an observable gauge of floating-point values.
  for (const Case& c : std::vector<Case>{{"tandry_t_counter", K::kCounter, false},
                                         {"tandry_t_updown", K::kUpDownCounter, false},
                                         {"tandry_t_ihist", K::kHistogram, false},
                                         {"tandry_t_igauge", K::kGauge, false},
                                         {"tandry_t_fhist", K::kHistogram, true},
                                         {"tandry_t_fgauge", K::kGauge, true},
                                         {"tandry_t_iobs", K::kObservableGauge, false},
                                         {"tandry_t_fobs", K::kObservableGauge, true}}) {
    SCOPED_TRACE(c.name);
    const metricsdk::Metrics* m = Find(rm, c.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->instrument_kind, c.kind);
    EXPECT_EQ(m->is_float, c.is_float);
    EXPECT_TRUE(m->HasPoints());
  }
  EXPECT_EQ(Find(rm, "tandry_t_fobs")->unit, "s");
  // The boundaries were given for an integer histogram, yet come back as doubles.
  EXPECT_EQ(Find(rm, "tandry_t_ihist")->histogram_points[0].bounds, (std::vector<double>{1, 2}));
  // Ends the callback before iobs and fobs go out of scope; the provider outlives this test, so a
  // later collection would otherwise call it with dangling references.
  reg.Unregister();
}

TEST(InstrumentConstructors, AProblemIsLoggedAndTheInstrumentStillRecords) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  auto out = std::make_shared<LinesWriter>();
  shared::logger::Logger logger = shared::logger::NewLogger(out, eventlog::DebugLevel);
  // The spaces make the name one the meter reports a problem with, but the counter it returns
  // still works: the 4 added next is read back at the end.
  metricsdk::Int64Counter bad = Int64Counter(logger, "tandry bad name");
  bad.Add(4);

  std::vector<Json> lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["message"], "Got an error creating the `tandry bad name` metric.");
  ASSERT_TRUE(lines[0].contains("metricError"));
  metricsdk::ResourceMetrics rm;
  ASSERT_EQ(reader->Collect(&rm), nullptr);
  const metricsdk::Metrics* m = Find(rm, "tandry bad name");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::get<int64_t>(m->points.at(0).value), 4);
}

TEST(RegisterCallback, AFailureIsLoggedAndReturned) {
  auto out = std::make_shared<LinesWriter>();
  shared::logger::Logger logger = shared::logger::NewLogger(out, eventlog::DebugLevel);
  base::Error err;
  // An empty instrument list is what makes the registration fail. The error has to reach both the
  // log and err.
  metricsdk::Registration reg = RegisterCallback(
      logger, [](metricsdk::Observer&) { return base::Error(); }, {}, &err);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "cannot register callback: no instruments given");
  std::vector<Json> lines = out->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "warn");
  EXPECT_EQ(lines[0]["message"], "Failed to register resume data phase gauge callback.");
  EXPECT_TRUE(lines[0].contains("error"));
}

}  // namespace instruments_test
}  // namespace tandry::tdotel
