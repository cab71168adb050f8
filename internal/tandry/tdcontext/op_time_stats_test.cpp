/*
 * Tests the duration statistics on a hand-driven clock and a meter provider of their own, so ages
 * and metric output are exact and no test has to wait. Most tests build a statistic without a
 * histogram, record known durations, move the clock where age matters, and compare the figures
 * with worked values. Two collect from the provider to check the exported metrics, and the last
 * two record from several threads. Reading also prunes, so the order of checks matters where the
 * raw window length is examined.
 */
#include "internal/tandry/tdcontext/op_time_stats.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "eventlog/event.h"
#include "eventlog/logger.h"
#include "internal/tandry/tdcontext/test_support_test.h"

namespace tandry::tdcontext {
namespace op_time_stats_test {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

class OpTimeStatTest : public ::testing::Test {
 protected:
  // The options point at fixture members, which outlive any statistic declared in a test body, as
  // OpTimeStatOptions demands.
  OpTimeStatOptions Options() {
    OpTimeStatOptions o;
    o.clock = &clock_;
    o.meter_provider = &provider_;
    return o;
  }

  // The fields the statistic writes into an event, as the JSON object they make.
  std::string Logged(const OpTimeStat& stat) {
    auto writer = std::make_shared<testing::LinesWriter>();
    shared::logger::Logger log = shared::logger::NewLogger(writer, eventlog::DebugLevel);
    log.Info().Object("stats", stat).Msg("m");
    return writer->Lines().at(0)["stats"].dump();
  }

  // Declared before provider_, which is built from it: members are initialised in this order.
  base::ManualClock clock_;
  metricsdk::MeterProvider provider_{clock_};
  shared::logger::Logger logger_;
};

TEST_F(OpTimeStatTest, EmptyWindow) {
  OpTimeStat stat(logger_, std::nullopt, Options());
  auto [avg, max] = stat.AvgAndMaxDuration();
  EXPECT_EQ(avg, base::Duration(0));
  EXPECT_EQ(max, base::Duration(0));
  EXPECT_FALSE(stat.P99DurationMs().has_value());
  EXPECT_EQ(stat.NumOperations(), 0);
  EXPECT_EQ(Logged(stat), "{}");
}

TEST_F(OpTimeStatTest, AverageMaximumAndLogForm) {
  OpTimeStat stat(logger_, std::nullopt, Options());
  for (auto d : {milliseconds(1), milliseconds(2), milliseconds(4)}) {
    stat.UpdateWithNewOperationDuration(d);
  }
  auto [avg, max] = stat.AvgAndMaxDuration();
  EXPECT_EQ(avg, base::Duration(2'333'333));  // integer nanoseconds, truncated
  EXPECT_EQ(max, milliseconds(4));
  EXPECT_EQ(stat.NumOperations(), 3);
  EXPECT_EQ(Logged(stat),
            R"({"averageDurationMs":"2.33","maximumDurationMs":"4.00","numOperations":3})");
}

TEST_F(OpTimeStatTest, P99IsTheBucketBound) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, base::Duration>> samples;  // (count, duration)
    double want;
  };
  // With 101 samples the target is 100, which the hundred of 3 ms reach in the bucket up to 5.
  // With 200 it is 198: two slow samples leave exactly enough fast ones, but three leave 197, so
  // the answer moves to the 9000 ms samples and their bound of 10000.
  const Case cases[] = {
      {"one sample of 2.9ms counts as 2ms", {{1, microseconds(2900)}}, 2},
      {"exactly 1ms is in the first bucket", {{1, milliseconds(1)}}, 1},
      {"1.9ms is in the first bucket", {{1, microseconds(1900)}}, 1},
      {"under 1ms is in the first bucket", {{1, microseconds(300)}}, 1},
      {"100 of 3ms and one of 700ms", {{100, milliseconds(3)}, {1, milliseconds(700)}}, 5},
      {"200 samples, 2 slow: target 198", {{198, milliseconds(3)}, {2, seconds(9)}}, 5},
      {"200 samples, 3 slow", {{197, milliseconds(3)}, {3, seconds(9)}}, 10000},
      {"600000ms is in the last bound", {{1, milliseconds(600000)}}, 600000},
      {"one more lands in the overflow, read as 600000", {{1, milliseconds(600001)}}, 600000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new statistic for each case, since the clock never moves here and earlier samples would
    // stay fresh.
    OpTimeStat stat(logger_, std::nullopt, Options());
    for (const auto& [n, d] : c.samples) {
      for (int i = 0; i < n; ++i) stat.UpdateWithNewOperationDuration(d);
    }
    std::optional<double> p99 = stat.P99DurationMs();
    ASSERT_TRUE(p99.has_value());
    EXPECT_EQ(*p99, c.want);
  }
}

TEST_F(OpTimeStatTest, ASampleExactlyThirtySecondsOldIsStale) {
  OpTimeStat stat(logger_, std::nullopt, Options());
  stat.UpdateWithNewOperationDuration(milliseconds(5));
  clock_.Advance(seconds(10));
  stat.UpdateWithNewOperationDuration(milliseconds(7));
  // One nanosecond short of 30 s, the first sample is still inside the window.
  clock_.Advance(seconds(20) - base::Duration(1));
  EXPECT_EQ(stat.NumOperations(), 2);
  clock_.Advance(base::Duration(1));  // the first sample is now exactly 30 s old
  EXPECT_EQ(stat.NumOperations(), 1);
  EXPECT_EQ(stat.AvgAndMaxDuration().second, milliseconds(7));
  clock_.Advance(seconds(10));
  EXPECT_EQ(stat.NumOperations(), 0);
  EXPECT_FALSE(stat.P99DurationMs().has_value());
  EXPECT_EQ(Logged(stat), "{}");
}

TEST_F(OpTimeStatTest, RecordingPrunesStaleSamplesWithoutAnyReader) {
  OpTimeStat stat(logger_, std::nullopt, Options());
  for (int i = 0; i < 1000; ++i) {
    stat.UpdateWithNewOperationDuration(milliseconds(1));
    clock_.Advance(seconds(1));
  }
  // One sample a second never leaves more than a window's worth behind.
  EXPECT_LE(stat.WindowLenForTest(), 30u);
  // Counted from the start, samples were taken at 0 to 999 s and the clock now shows 1000 s, so
  // the cutoff is 970 s and 971 to 999 remain. The last recording, at 999 s, had pruned only up to
  // 969 s, which is why 30 may be held just before this read.
  EXPECT_EQ(stat.NumOperations(), 29);
}

TEST_F(OpTimeStatTest, HistogramRecordsWholeMilliseconds) {
  std::shared_ptr<metricsdk::Reader> reader = provider_.NewReader();
  OpTimeStat stat(logger_, "tandry_test_op_duration", Options());
  ASSERT_TRUE(stat.HasHistogram());
  for (base::Duration d : {base::Duration(microseconds(400)), base::Duration(microseconds(2900)),
                           base::Duration(milliseconds(700))}) {
    stat.UpdateWithNewOperationDuration(d);
  }
  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  ASSERT_EQ(rm.scopes.size(), 1u);
  ASSERT_EQ(rm.scopes[0].metrics.size(), 1u);
  const metricsdk::Metrics& m = rm.scopes[0].metrics[0];
  EXPECT_EQ(m.name, "tandry_test_op_duration");
  EXPECT_EQ(m.unit, "ms");
  ASSERT_EQ(m.histogram_points.size(), 1u);
  const metricsdk::HistogramDataPoint& p = m.histogram_points[0];
  EXPECT_EQ(p.count, 3u);
  EXPECT_EQ(metricsdk::AsDouble(p.sum), 0 + 2 + 700);  // under 1 ms records 0
  EXPECT_EQ(p.bounds, (std::vector<double>{1, 2, 5, 10, 30, 60, 120, 250, 500, 1000, 6000, 10000,
                                           60000, 600000}));

  OpTimeStat without(logger_, std::nullopt, Options());
  EXPECT_FALSE(without.HasHistogram());
}

TEST_F(OpTimeStatTest, NewOpTimeStatsNamesEveryHistogram) {
  std::shared_ptr<metricsdk::Reader> reader = provider_.NewReader();
  std::shared_ptr<OpTimeStats> stats = NewOpTimeStats(logger_, Options());
  // Listed in field order with one record each. The names are compared below as an ordered list,
  // so two swapped in the constructor would fail as surely as a missing one.
  for (OpTimeStat* s :
       {&stats->CollectionCopySourceReadOpTimeStats,
        &stats->CollectionCopyDestinationWriteOpTimeStats, &stats->CEASourceReadOpTimeStats,
        &stats->CEADestinationWriteOpTimeStats, &stats->HotDocStatesReadOpTimeStats,
        &stats->HotDocRefetchOpTimeStats, &stats->HotDocApplyOpTimeStats,
        &stats->DestinationWriteCommandLatencyOpTimeStats}) {
    s->UpdateWithNewOperationDuration(milliseconds(1));
  }
  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  ASSERT_EQ(rm.scopes.size(), 1u);
  std::vector<std::string> names;
  for (const auto& m : rm.scopes[0].metrics) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{kOpTimeStatsMetricNames.begin(),
                                             kOpTimeStatsMetricNames.end()}));
  EXPECT_EQ(names.back(), "tandry_dst_write_command_latency");
}

TEST_F(OpTimeStatTest, TheSamplesOfManyThreadsMakeOneWindow) {
  // More recording threads than the window has parts: every sample counts once, in every figure,
  // and goes stale with the rest.
  OpTimeStat stat(logger_, std::nullopt, Options());
  // Each thread is joined before the next starts, so this checks that samples spread over shards
  // are put together again, not that access is concurrent.
  for (int t = 1; t <= 40; ++t) {
    std::jthread([&stat, t] { stat.UpdateWithNewOperationDuration(milliseconds(t)); }).join();
  }
  clock_.Advance(seconds(10));
  std::jthread([&stat] { stat.UpdateWithNewOperationDuration(milliseconds(900)); }).join();
  EXPECT_EQ(stat.NumOperations(), 41);
  auto [avg, max] = stat.AvgAndMaxDuration();
  // 1 to 40 ms add up to 820 ms; with the 900 ms sample that is 1720 ms over 41, about 41.95 ms.
  EXPECT_EQ(avg, base::Duration((820'000'000 + 900'000'000) / 41));
  EXPECT_EQ(max, milliseconds(900));
  // The target is 0.99 of 41 rounded up, which is 41, so the slowest sample decides: 900 ms falls
  // under the bound 1000.
  EXPECT_EQ(stat.P99DurationMs().value_or(0), 1000);
  EXPECT_EQ(Logged(stat),
            R"({"averageDurationMs":"41.95","maximumDurationMs":"900.00","numOperations":41})");
  clock_.Advance(seconds(20));
  EXPECT_EQ(stat.NumOperations(), 1);
  EXPECT_EQ(stat.AvgAndMaxDuration().second, milliseconds(900));
  clock_.Advance(seconds(10));
  // This read prunes every shard, which the raw length below relies on, as it does no refresh
  // itself.
  EXPECT_FALSE(stat.P99DurationMs().has_value());
  EXPECT_EQ(stat.WindowLenForTest(), 0u);
}

TEST_F(OpTimeStatTest, ConcurrentRecordersAndReaders) {
  OpTimeStat stat(logger_, std::nullopt, Options());
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stat] {
      for (int i = 0; i < 500; ++i) stat.UpdateWithNewOperationDuration(milliseconds(3));
    });
    threads.emplace_back([&stat] {
      for (int i = 0; i < 200; ++i) {
        (void)stat.P99DurationMs();
        (void)stat.AvgAndMaxDuration();
      }
    });
  }
  // Destroying each jthread joins it, so every recording is finished before the totals are
  // checked.
  threads.clear();
  // Four recorders of 500 samples each; the clock stands still, so none goes stale.
  EXPECT_EQ(stat.NumOperations(), 2000);
  EXPECT_EQ(stat.P99DurationMs().value_or(0), 5);
}

}  // namespace op_time_stats_test
}  // namespace tandry::tdcontext
