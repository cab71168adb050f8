/*
 * Checks the health calculations on hand-built server replies, with no server involved. Small
 * builders make a status and a host from just the numbers that matter, and table tests run them
 * through computeClusterHealthStatus and computeWriteQueueStats. The CPU cases carry one snapshot
 * through a series of polls, because each result depends on the poll before it. The last tests
 * cover the tracker's stored state and the mapping from a server status to a sample.
 */
#include "internal/tandry/metrics/health.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "shared/logger/logger.h"

namespace tandry::metrics {
namespace health_test {

namespace topo = util::topologyutil;

// Drops the text but reports every byte as written, so the logger sees a successful write.
class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

// Logs at debug level with empty flag values, so code that writes debug lines has a working logger
// to write to.
tdcontext::C Root() {
  return tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::DebugLevel),
      std::make_shared<const tdcontext::HiddenFlagValues>());
}

// Splits the CPU time into user and system parts that add up to cpu_us again, odd values included:
// 5 becomes 2 and 3. This makes the tests depend on the sum of both fields.
topo::ServerStatus Status(int64_t cpu_us, int64_t uptime_ms, int32_t resident = 0) {
  topo::ServerStatus s;
  s.ExtraInfo.UserTimeUs = cpu_us / 2;
  s.ExtraInfo.SystemTimeUs = cpu_us - cpu_us / 2;
  s.UptimeMillis = uptime_ms;
  s.Mem.Resident = resident;
  return s;
}

topo::HostInfo Host(int32_t mem_size, int32_t mem_limit, int32_t cores, int32_t available) {
  topo::HostInfo h;
  h.System.MemSizeMB = mem_size;
  h.System.MemLimitMB = mem_limit;
  h.System.NumCores = cores;
  h.System.NumCoresAvailableToProcess = available;
  return h;
}

// A positive memory limit is used first, then the memory size: 1024 against a limit of 2048 gives
// 0.5 even though the size is 8192, while a limit of -1 falls back to the size, so 2048 of 8192
// gives 0.25.
TEST(ClusterHealthStatus, RAMUseAgainstTheHostsMemoryLimit) {
  struct Case {
    const char* name;
    int32_t resident, mem_size, mem_limit;
    float want;
  } cases[] = {
      {"no limit: the memory size", 4096, 8192, 0, 0.5F},
      {"a limit wins over the size", 1024, 8192, 2048, 0.5F},
      {"neither: no RAM use", 4096, 0, 0, 0},
      {"a negative limit falls back to the size", 2048, 8192, -1, 0.25F},
  };
  tdcontext::C ctx = Root();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPUSnapshot snap;
    // The CPU time is 0, so the calculation returns early; the checks below show that RAM and disk
    // figures are filled in all the same.
    ClusterStatus s = computeClusterHealthStatus(ctx, Status(0, 1000, c.resident),
                                                 Host(c.mem_size, c.mem_limit, 1, 0),
                                                 {.UsedGiB = 7, .TotalGiB = 9}, &snap);
    EXPECT_FLOAT_EQ(s.RAMUsage, c.want);
    EXPECT_EQ(s.FsUsedGiB, 7);
    EXPECT_EQ(s.FsTotalGiB, 9);
  }
}

// One run's polls of one server, in order: the CPU use each reports and the snapshot after it.
TEST(ClusterHealthStatus, CPUUseOverTheTimeBetweenPolls) {
  // A poll's expected CPU use depends on the snapshot left by the poll before it, so the order
  // within a case matters.
  struct Poll {
    int64_t cpu_us, uptime_ms;
    float want;
    CPUSnapshot after;
  };
  // In the restart case the third poll measures from the restarted server's own reading:
  // 90'000'000 µs over 900'000 ms is 0.1. In the case without CPU time the third poll repeats the
  // second one's uptime and still gives 0.4, because the snapshot still holds the first poll's.
  struct Case {
    const char* name;
    topo::HostInfo host;
    std::vector<Poll> polls;
  } cases[] = {
      {"first poll 0, then 360 s of CPU over 900 s on one core",
       Host(1, 0, 1, 0),
       {{100'000'000, 1'000'000, 0, {100'000'000, 1'000'000}},
        {460'000'000, 1'900'000, 0.4F, {460'000'000, 1'900'000}}}},
      {"cores available to the process win over the cores",
       Host(1, 0, 8, 2),
       {{100'000'000, 1'000'000, 0, {100'000'000, 1'000'000}},
        {460'000'000, 1'900'000, 0.2F, {460'000'000, 1'900'000}}}},
      {"without a core count, one core",
       Host(1, 0, 0, 0),
       {{100'000'000, 1'000'000, 0, {100'000'000, 1'000'000}},
        {280'000'000, 1'900'000, 0.2F, {280'000'000, 1'900'000}}}},
      {"a restart (uptime back) gives 0 once, and the next poll counts again",
       Host(1, 0, 1, 0),
       {{100'000'000, 1'000'000, 0, {100'000'000, 1'000'000}},
        {200'000'000, 5'000, 0, {200'000'000, 5'000}},
        {290'000'000, 905'000, 0.1F, {290'000'000, 905'000}}}},
      {"no CPU time leaves the snapshot alone",
       Host(1, 0, 1, 0),
       {{100'000'000, 1'000'000, 0, {100'000'000, 1'000'000}},
        {0, 1'900'000, 0, {100'000'000, 1'000'000}},
        {460'000'000, 1'900'000, 0.4F, {460'000'000, 1'900'000}}}},
      {"CPU time that did not move gives 0",
       Host(1, 0, 1, 0),
       {{100'000'000, 1'000'000, 0, {100'000'000, 1'000'000}},
        {100'000'000, 1'900'000, 0, {100'000'000, 1'900'000}}}},
      {"the same uptime gives 0, never a division by zero",
       Host(1, 0, 1, 0),
       {{100'000'000, 1'000'000, 0, {100'000'000, 1'000'000}},
        {200'000'000, 1'000'000, 0, {200'000'000, 1'000'000}}}},
      {"counters that overflow when added count as no CPU time",
       Host(1, 0, 1, 0),
       {{INT64_MAX, 1'000'000, 0, {0, 0}}}},
  };
  tdcontext::C ctx = Root();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One fresh snapshot per case, declared outside the inner loop so that it carries over from
    // poll to poll.
    CPUSnapshot snap;
    for (size_t i = 0; i < c.polls.size(); ++i) {
      SCOPED_TRACE(i);
      const Poll& p = c.polls[i];
      topo::ServerStatus status = Status(p.cpu_us, p.uptime_ms);
      // Status would split INT64_MAX into two halves whose sum still fits, so both fields are set
      // to the maximum here to make the addition overflow.
      if (p.cpu_us == INT64_MAX) status.ExtraInfo = {INT64_MAX, INT64_MAX};
      ClusterStatus s = computeClusterHealthStatus(ctx, status, c.host, {}, &snap);
      EXPECT_FLOAT_EQ(s.CPUUsage, p.want);
      // The snapshot is checked after every poll, as a wrong one would show only in the result of
      // the following poll.
      EXPECT_EQ(snap.TotalCPUTimeUS, p.after.TotalCPUTimeUS);
      EXPECT_EQ(snap.UptimeMS, p.after.UptimeMS);
    }
  }
}

TEST(WriteQueueStats, DeltaOnlyAgainstAnEarlierSampleOfTheSameProcess) {
  const WriteQueueSample prev{.GlobalLockQueueWriters = 1,
                              .TimeQueuedMicros = 5'000,
                              .TicketsOut = 2,
                              .TotalTickets = 128,
                              .QueueLength = 3,
                              .UptimeMillis = 10'000};
  // Gives the new sample writers, tickets out and a queue length that differ from prev's, so the
  // checks in the loop prove that these come from the sample and not from prev. TotalTickets stays
  // at 128 in both.
  auto with = [](WriteQueueSample s, int64_t queued, int64_t uptime) {
    s.TimeQueuedMicros = queued;
    s.UptimeMillis = uptime;
    s.GlobalLockQueueWriters = 4;
    s.TicketsOut = 5;
    s.QueueLength = 6;
    return s;
  };
  // The row with unchanged queued time spans 12'500 - 10'000 = 2'500 ms, hence a delta of 0 over a
  // window of 2.5 s.
  struct Case {
    const char* name;
    std::optional<WriteQueueSample> prev;
    WriteQueueSample sample;
    std::optional<int64_t> delta;
    std::optional<double> window;
  } cases[] = {
      {"first sample", std::nullopt, with(prev, 9'000, 20'000), std::nullopt, std::nullopt},
      {"queued time grew over 10 s", prev, with(prev, 9'000, 20'000), 4'000, 10.0},
      {"queued time unchanged is a delta of 0", prev, with(prev, 5'000, 12'500), 0, 2.5},
      {"queued time went down (a restart)", prev, with(prev, 100, 20'000), std::nullopt,
       std::nullopt},
      {"uptime did not rise", prev, with(prev, 9'000, 10'000), std::nullopt, std::nullopt},
      {"uptime went back", prev, with(prev, 9'000, 500), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteQueueStats s = computeWriteQueueStats(c.prev, c.sample);
    EXPECT_EQ(s.GlobalLockQueueWriters, 4);
    EXPECT_EQ(s.TicketsOut, 5);
    EXPECT_EQ(s.TotalTickets, 128);
    EXPECT_EQ(s.QueueLength, 6);
    // Compared as optionals, so an absent delta does not pass for a delta of 0.
    EXPECT_EQ(s.TimeQueuedMicrosDelta, c.delta);
    EXPECT_EQ(s.DeltaWindowSeconds, c.window);
  }
}

// Uses the tracker's three operations on rising samples: Update moves the base for the next delta,
// while Derive and Last leave it where it is.
TEST(WriteQueueStats, DeriveLeavesTheTrackersSampleAlone) {
  writeQueueTracker tracker;
  const WriteQueueSample first{.TimeQueuedMicros = 1'000, .UptimeMillis = 1'000};
  const WriteQueueSample second{.TimeQueuedMicros = 3'000, .UptimeMillis = 3'000};
  const WriteQueueSample third{.TimeQueuedMicros = 4'000, .UptimeMillis = 5'000};

  EXPECT_EQ(tracker.LastWriteQueueStats(), WriteQueueStats{});
  // The first sample has nothing to be compared with, so it only sets the base.
  EXPECT_EQ(tracker.UpdateWriteQueueStats(first).TimeQueuedMicrosDelta, std::nullopt);

  // Derived twice against the first sample, stored never.
  EXPECT_EQ(tracker.DeriveWriteQueueStats(second).TimeQueuedMicrosDelta, 2'000);
  // 4'000 - 1'000: still measured from the first sample. Had the previous call stored the second
  // one, this would be 1'000.
  EXPECT_EQ(tracker.DeriveWriteQueueStats(third).TimeQueuedMicrosDelta, 3'000);
  // Still the statistics of the first update; deriving did not replace them either.
  EXPECT_EQ(tracker.LastWriteQueueStats().TimeQueuedMicrosDelta, std::nullopt);

  WriteQueueStats updated = tracker.UpdateWriteQueueStats(second);
  EXPECT_EQ(updated.TimeQueuedMicrosDelta, 2'000);
  EXPECT_EQ(updated.DeltaWindowSeconds, 2.0);
  EXPECT_EQ(tracker.LastWriteQueueStats(), updated);
  // The update has moved the base to the second sample, so the third now gives 4'000 - 3'000.
  EXPECT_EQ(tracker.DeriveWriteQueueStats(third).TimeQueuedMicrosDelta, 1'000);
}

// Each source field gets a different number, so two fields swapped in the mapping would make the
// comparison fail.
TEST(WriteQueueStats, SampleFromTheServerStatus) {
  topo::ServerStatus s;
  s.GlobalLock.CurrentQueue.Writers = 1;
  s.Queues.Execution.Write.Out = 2;
  s.Queues.Execution.Write.TotalTickets = 3;
  s.Queues.Execution.Write.QueueLength = 4;
  s.Queues.Execution.Write.NormalPriority.TotalTimeQueuedMicros = 5;
  s.UptimeMillis = 6;
  EXPECT_EQ(WriteQueueSampleFromServerStatus(s), (WriteQueueSample{.GlobalLockQueueWriters = 1,
                                                                   .TimeQueuedMicros = 5,
                                                                   .TicketsOut = 2,
                                                                   .TotalTickets = 3,
                                                                   .QueueLength = 4,
                                                                   .UptimeMillis = 6}));
}

}  // namespace health_test
}  // namespace tandry::metrics
