// The periodic statistics log: the memory report's numbers and JSON, one tick's lines (the report
// only when the interval counted something, hot document events per interval, statistics reset
// by the tick), the detector's telemetry hook, and the loop's start and stop on its clock.

#include "internal/tandry/cea/stats/aggregated_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "internal/tandry/cea/types/event_builder_test.h"
#include "internal/tandry/tdcontext/test_support_test.h"

namespace tandry::cea::stats {
namespace aggregated_log_test {

// Stands in for a group with fixed queue readings, which tests set through the public fields, and
// with real statistics behind a real guard.
class FakeGroup final : public CRUDGroupReadings {
 public:
  explicit FakeGroup(int total_appliers) : guard_(PerGroupCRUDStats(total_appliers)) {}
  CRUDStatsGuard* StatsGuard() const override { return &guard_; }
  std::pair<size_t, size_t> ReaderQueue() const override { return reader; }
  std::pair<std::vector<size_t>, std::optional<size_t>> ProcessorQueues() const override {
    return processors;
  }
  // All events share one namespace and collection UUID, so they count towards a single collection
  // whichever group or applier they go to. Only id tells the documents apart.
  void Add(const std::string& applier, int32_t id) {
    types::ParsedEvent e;
    e.OpType = "insert";
    e.Ns = collmetadata::Namespace{
        .DB = "db", .Coll = "c", .SourceUUID = nullptr, .DestinationUUID = nullptr};
    e.CollUUID = types::testing::FixedUUID();
    e.DocKey = types::testing::DocBuilder().I32("_id", id).Raw();
    guard_.Update([&](PerGroupCRUDStats& s) { s.AddParsedEvent(applier, e); });
  }

  std::pair<size_t, size_t> reader{0, 250000};
  std::pair<std::vector<size_t>, std::optional<size_t>> processors;

 private:
  // Mutable because StatsGuard is const yet returns a pointer through which the logger resets the
  // statistics.
  mutable CRUDStatsGuard guard_;
};

// Traces the totals and the truncated averages: the readers hold 10 + 5 + 0 = 15 and the
// processors 3 + 4 + 7 = 14. Group 0 averages 7 / 2 = 3, all processors average 14 / 3 = 4, and 1
// GiB of 4 GiB is 25%.
TEST(CEAMemoryReport, NumbersAndJSON) {
  FakeGroup g0(4), g1(4), g2(4);
  g0.reader = {10, 250000};
  g0.processors = {{3, 4}, 8000};
  g1.reader = {5, 250000};
  g1.processors = {{7}, 8000};
  g2.reader = {0, 250000};  // no processors
  CEAMemoryReport r = BuildCEAMemoryReport({int64_t{1} << 30, int64_t{4} << 30}, {&g0, &g1, &g2});
  EXPECT_EQ(r.JSON(),
            R"({"totalByteUsage":{"bytesInUse":1073741824,"byteLimit":4294967296,)"
            R"("byteUsagePercentage":"25%"},"readerToDispatcherChannels":{"numCRUDGroups":3,)"
            R"("channelCapacityPerCRUDGroup":250000,"totalEventsInAllChannels":15,)"
            R"("eventsInChannelPerCRUDGroup":[10,5,0]},"dispatcherToProcessorChannels":)"
            R"({"numProcessors":3,"channelCapacityPerProcessor":8000,)"
            R"("totalEventsInAllChannels":14,"avgEventsInChannelPerProcessor":4,)"
            R"("avgEventsInChannelPerCRUDGroup":[3,7,0],"eventsInChannelPerProcessor":[)"
            R"({"processorID":"group0_processor0","eventsInChannel":3},)"
            R"({"processorID":"group0_processor1","eventsInChannel":4},)"
            R"({"processorID":"group1_processor0","eventsInChannel":7}]}})");
}

TEST(CEAMemoryReport, UsagePercentage) {
  EXPECT_EQ(ByteUsagePercentage(42, 100), "42%");
  // 99.9 is cut to 99, so 100% appears only once the limit is reached.
  EXPECT_EQ(ByteUsagePercentage(999, 1000), "99%");
  EXPECT_EQ(ByteUsagePercentage(5, 0), "0%");
  EXPECT_EQ(ByteUsagePercentage(5, -1), "0%");
}

class AggregatedCRUDStatsLoggerTest : public ::testing::Test {
 protected:
  size_t Count(const std::string& message) const { return f_.writer->WithMessage(message).size(); }
  // Calling back on an empty list is undefined, so a test must first assert that the line was
  // logged.
  nlohmann::json LastStats() const {
    return f_.writer->WithMessage("Recent CRUD change event statistics.").back();
  }

  tdcontext::testing::RootFixture f_;
  FakeGroup g0_{4}, g1_{4};
};

TEST_F(AggregatedCRUDStatsLoggerTest, IntervalsResetAndCountHotDocumentsPerInterval) {
  std::vector<base::Duration> sent;
  // The logger is built before the hot document events are added, since it takes the counter's
  // current value as its starting point.
  AggregatedCRUDStatsLogger logger(
      [] {
        return MemoryUsage{1, 4};
      },
      {&g0_, &g1_}, [&](base::Duration d) { sent.push_back(d); });
  // One event in each group gives a merged total of 2, and the shared collection makes a single
  // busiest entry.
  g0_.Add("group0_applier0", 1);
  g1_.Add("group1_applier0", 2);
  AddHotDocEvent();
  AddHotDocEvent();
  logger.Tick(f_.root);
  ASSERT_EQ(Count("Recent CRUD change event statistics."), 1u);
  nlohmann::json line = LastStats();
  EXPECT_EQ(line["timeInterval"], "10s");
  EXPECT_EQ(line["recentCRUDStatistics"]["totalEvents"], 2);
  EXPECT_EQ(line["recentCRUDStatistics"]["totalHotDocEvents"], 2);
  EXPECT_EQ(line["recentCRUDStatistics"]["busiestCollections"].size(), 1u);

  // An empty interval: the memory line only.
  logger.Tick(f_.root);
  EXPECT_EQ(Count("Recent CRUD change event statistics."), 1u);
  EXPECT_EQ(Count("Change event memory usage."), 2u);

  g0_.Add("group0_applier1", 3);
  AddHotDocEvent();
  logger.Tick(f_.root);
  ASSERT_EQ(Count("Recent CRUD change event statistics."), 2u);
  line = LastStats();
  // A total of 1, not 3, shows that the first tick reset the groups; the hot document count
  // likewise covers only the latest interval.
  EXPECT_EQ(line["recentCRUDStatistics"]["totalEvents"], 1);
  EXPECT_EQ(line["recentCRUDStatistics"]["totalHotDocEvents"], 1);
  EXPECT_EQ(f_.writer->WithMessage("Change event memory usage.")
                .back()["ceaMemoryUsage"]["totalByteUsage"]["byteUsagePercentage"],
            "25%");
  EXPECT_TRUE(sent.empty());
}

TEST_F(AggregatedCRUDStatsLoggerTest, SustainedDisparityReachesTheTelemetryHook) {
  std::vector<base::Duration> sent;
  AggregatedCRUDStatsLogger logger({}, {&g0_}, [&](base::Duration d) { sent.push_back(d); });
  // Every interval puts all events on one of 4 appliers (disparity 2.0, below 5.0): nothing.
  for (int i = 0; i < 8; ++i) {
    g0_.Add("group0_applier0", i);
    g0_.Add("group0_applier0", i + 100);
    logger.Tick(f_.root);
  }
  EXPECT_TRUE(sent.empty());

  FakeGroup wide(100);  // 100 appliers, all on one: disparity 10
  // A second logger has its own detector, so the eight quiet intervals above do not affect this
  // episode.
  AggregatedCRUDStatsLogger wide_logger({}, {&wide}, [&](base::Duration d) { sent.push_back(d); });
  // Each round adds 100 distinct documents to the same applier and then ticks, making eight
  // intervals of high disparity in a row.
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 100; ++j) wide.Add("group0_applier0", j);
    wide_logger.Tick(f_.root);
  }
  wide_logger.Tick(f_.root);  // an empty interval ends the episode
  ASSERT_EQ(sent.size(), 1u);
  // Eight high intervals of 10 s make 80 s; the empty interval that ends the episode is not
  // included.
  EXPECT_EQ(sent[0], std::chrono::seconds(80));
}

TEST_F(AggregatedCRUDStatsLoggerTest, NoCRUDGroupsLogsNothing) {
  // The empty memory and send callbacks must be tolerated as well, not just the empty group list.
  AggregatedCRUDStatsLogger logger({}, {}, {});
  logger.Tick(f_.root);
  EXPECT_TRUE(f_.writer->Lines().empty());
}

TEST_F(AggregatedCRUDStatsLoggerTest, RunTicksEveryTenSecondsUntilTheContextEnds) {
  auto [ctx, cancel] = f_.root.WithCancel();
  std::jthread loop([&, c = ctx] { RunAggregatedCRUDStatsLog(c, {}, {&g0_}, {}); });
  // The ticker must exist on the loop's thread before the clock moves, or the advance would not
  // count towards its first tick.
  ASSERT_TRUE(f_.clock.WaitForTimers(1));
  // Nine seconds leave the first tick one second short, and the next advance completes the 10 s.
  f_.clock.Advance(std::chrono::seconds(9));
  f_.clock.Advance(std::chrono::seconds(1));
  // The tick is handled on the other thread, so the test polls in real time, for at most 2000 × 5
  // ms = 10 s.
  for (int i = 0; i < 2000 && Count("Change event memory usage.") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Exactly one line shows that the loop did not also tick at its start.
  EXPECT_EQ(Count("Change event memory usage."), 1u);
  // The manual clock stands still from here, so only the cancel can wake the loop and let the join
  // return.
  cancel();
  loop.join();
}

}  // namespace aggregated_log_test
}  // namespace tandry::cea::stats
