// The change event application gauges: what one collection reads from the CRUD groups and the
// memory limiter (queue utilizations, spread disparity, memory), and the registered callback's
// instruments until it is unregistered.

#include "internal/tandry/change_event_application_metrics.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/tandry/cea/types/event_builder_test.h"
#include "internal/tandry/change_event_application.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/tdcontext/test_support_test.h"

namespace tandry {
namespace change_event_application_metrics_test {

// Stands in for a CRUD group: a test assigns the queue readings directly, while the statistics sit
// in a real guard built for 4 appliers, so the spread is computed from recorded events.
class FakeGroup final : public cea::stats::CRUDGroupReadings {
 public:
  FakeGroup() : guard_(cea::stats::PerGroupCRUDStats(4)) {}
  cea::stats::CRUDStatsGuard* StatsGuard() const override { return &guard_; }
  std::pair<size_t, size_t> ReaderQueue() const override { return reader; }
  std::pair<std::vector<size_t>, std::optional<size_t>> ProcessorQueues() const override {
    return processors;
  }
  // Records n updates with _id 0 to n-1, all credited to the one applier named, each through the
  // guard's Update. Calling it for a single applier gives the most uneven spread possible.
  void AddEvents(const std::string& applier, int n) {
    for (int i = 0; i < n; ++i) {
      cea::types::ParsedEvent e;
      e.OpType = "update";
      e.Ns = collmetadata::Namespace{
          .DB = "db", .Coll = "c", .SourceUUID = nullptr, .DestinationUUID = nullptr};
      e.CollUUID = cea::types::testing::FixedUUID();
      e.DocKey = cea::types::testing::DocBuilder().I32("_id", i).Raw();
      guard_.Update([&](cea::stats::PerGroupCRUDStats& s) { s.AddParsedEvent(applier, e); });
    }
  }

  // Length first, then capacity: 0 of 1000000 reads as a utilization of 0, not as absent.
  std::pair<size_t, size_t> reader{0, 1000000};
  // One length per processor, then the capacity of a single processor's queue. The total capacity
  // is therefore the number of lengths times that value, here 2 * 62500 = 125000.
  std::pair<std::vector<size_t>, std::optional<size_t>> processors{{0, 0}, 62500};

 private:
  // Mutable because the const StatsGuard() hands out a non-const pointer to it.
  mutable cea::stats::CRUDStatsGuard guard_;
};

class CEAGaugesTest : public ::testing::Test {
 protected:
  ceaGaugeReadings Read(const std::vector<const cea::stats::CRUDGroupReadings*>& groups) {
    return readCEAGauges(f_.root, groups, limiter_);
  }
  tdcontext::testing::RootFixture f_;
  cea::CEAMemoryLimiter limiter_{int64_t{4} << 30};
  FakeGroup g0_, g1_;
};

TEST_F(CEAGaugesTest, BeforeTheFirstEvent) {
  const ceaGaugeReadings r = Read({&g0_, &g1_});
  EXPECT_EQ(r.readerToDispatcherUtilization, 0.0);
  EXPECT_EQ(r.dispatcherToProcessorUtilization, 0.0);
  // Without events there is no spread to compute, so the value is absent, while the empty queues
  // above still read 0 because their capacity is known.
  EXPECT_FALSE(r.spreadDisparity.has_value());
  EXPECT_EQ(r.memoryLimiterBytesInUse, 0);
  EXPECT_EQ(r.memoryLimiterSaturation, 0.0);
}

TEST_F(CEAGaugesTest, QueuesAndMemory) {
  // Expected below: 250000 / 1000000 = 0.25 for the reader queue, (10 + 30) / (2 * 100) = 0.2 for
  // the processors, and 1 GiB of the 4 GiB limit = 0.25 for memory.
  g0_.reader = {250000, 1000000};
  g0_.processors = {{10, 30}, 100};
  ASSERT_FALSE(limiter_.IncrementCounter(f_.root, int64_t{1} << 30));
  ceaGaugeReadings r = Read({&g0_});
  EXPECT_EQ(r.readerToDispatcherUtilization, 0.25);
  EXPECT_EQ(r.dispatcherToProcessorUtilization, 0.2);
  EXPECT_EQ(r.memoryLimiterBytesInUse, 1073741824);
  EXPECT_EQ(r.memoryLimiterSaturation, 0.25);

  // Over two groups the waiting payloads and capacities add up.
  g1_.reader = {0, 1000000};
  // The reader side becomes 250000 / 2000000 = 0.125. The processor side has three queues of 100,
  // so 40 / 300; averaging the two groups' own ratios would give 0.1 instead.
  g1_.processors = {{0}, 100};
  r = Read({&g0_, &g1_});
  EXPECT_EQ(r.readerToDispatcherUtilization, 0.125);
  EXPECT_DOUBLE_EQ(*r.dispatcherToProcessorUtilization, 40.0 / 300.0);
}

TEST_F(CEAGaugesTest, DDLEventsMoveOnlyTheMemoryGauges) {
  const ceaGaugeReadings before = Read({&g0_});
  // A DDL group's reader charges the shared limiter; the DDL group is not among the CRUD groups.
  ASSERT_FALSE(limiter_.IncrementCounter(f_.root, 4096));
  const ceaGaugeReadings after = Read({&g0_});
  EXPECT_EQ(after.readerToDispatcherUtilization, before.readerToDispatcherUtilization);
  EXPECT_EQ(after.dispatcherToProcessorUtilization, before.dispatcherToProcessorUtilization);
  EXPECT_EQ(after.memoryLimiterBytesInUse, 4096);
  EXPECT_GT(*after.memoryLimiterSaturation, 0);
}

TEST_F(CEAGaugesTest, ZeroDenominatorsSkipAndSpreadIsObservedAboveZero) {
  g0_.reader = {0, 0};
  // No queues and no capacity leave nothing to divide by. Each such ratio must come back absent,
  // because a 0 would look like an idle queue.
  g0_.processors = {{}, std::nullopt};
  // A limit of 0 has no saturation.
  cea::CEAMemoryLimiter unlimited(0);
  ceaGaugeReadings r = readCEAGauges(f_.root, {&g0_}, unlimited);
  EXPECT_FALSE(r.readerToDispatcherUtilization.has_value());
  EXPECT_FALSE(r.dispatcherToProcessorUtilization.has_value());
  EXPECT_FALSE(r.memoryLimiterSaturation.has_value());

  g0_.AddEvents("group0_applier0", 8);  // all on one of 4 appliers
  r = Read({&g0_});
  ASSERT_TRUE(r.spreadDisparity.has_value());
  // Merged over two groups of 4 appliers each: 8 appliers count, all events on one.
  r = Read({&g0_, &g1_});
  ASSERT_TRUE(r.spreadDisparity.has_value());
  // The idle second group must widen the spread. Counts of 8 and seven zeros have mean 1 and
  // sample standard deviation sqrt(56 / 7) = sqrt(8), which matches the expected ratio; the first
  // group alone would give 2.
  EXPECT_NEAR(*r.spreadDisparity, std::sqrt(8.0), 1e-12);
}

// Skips a metric that has no points, so nullptr means that nothing was observed under that name.
// The pointer leads into rm, which must outlive it.
const metricsdk::Metrics* Find(const metricsdk::ResourceMetrics& rm, const std::string& name) {
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name == name && m.HasPoints()) return &m;
    }
  }
  return nullptr;
}

TEST(CEAMetrics, CallbackObservesUntilUnregistered) {
  tdcontext::testing::RootFixture f;
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  auto limiter = std::make_shared<cea::CEAMemoryLimiter>(int64_t{4} << 30);
  const ceaMetrics m = newCEAMetrics(f.root);
  std::function<void()> unregister = registerCEAMetricsCallback(f.root, {}, limiter, m);
  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  EXPECT_NE(Find(rm, "tandry_cea_memory_limiter_bytes_in_use"), nullptr);
  EXPECT_NE(Find(rm, "tandry_cea_memory_limiter_saturation"), nullptr);
  // No CRUD groups: no capacity, so no utilization is observed.
  EXPECT_EQ(Find(rm, "tandry_cea_reader_to_dispatcher_aggregate_channel_utilization"), nullptr);
  EXPECT_EQ(Find(rm, "tandry_cea_spread_disparity"), nullptr);
  unregister();
  // A fresh result object, so that points left from the first collection cannot be mistaken for
  // new ones.
  metricsdk::ResourceMetrics after;
  ASSERT_FALSE(reader->Collect(&after));
  EXPECT_EQ(Find(after, "tandry_cea_memory_limiter_bytes_in_use"), nullptr);
}

}  // namespace change_event_application_metrics_test
}  // namespace tandry
