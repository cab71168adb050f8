/*
 * Turns raw server replies into health readings. Gauges such as ticket counts are copied as they
 * are, while queued time and CPU time are running totals and mean something only as a difference
 * from an earlier poll. That earlier state lives in writeQueueTracker for the queue and in the
 * caller's CPUSnapshot for the CPU. A total that went backwards gives no delta or a use of 0, and
 * the new reading then becomes the base for the next poll.
 */
#include "internal/tandry/metrics/health.h"

#include <chrono>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "internal/tandry/tdcontext/op_time_stats.h"

namespace tandry::metrics {
namespace topo = util::topologyutil;

WriteQueueSample WriteQueueSampleFromServerStatus(const topo::ServerStatus& status) {
  const topo::ServerStatus::ExecutionQueue& write = status.Queues.Execution.Write;
  return WriteQueueSample{
      .GlobalLockQueueWriters = status.GlobalLock.CurrentQueue.Writers,
      .TimeQueuedMicros = write.NormalPriority.TotalTimeQueuedMicros,
      .TicketsOut = write.Out,
      .TotalTickets = write.TotalTickets,
      .QueueLength = write.QueueLength,
      .UptimeMillis = status.UptimeMillis,
  };
}

WriteQueueStats computeWriteQueueStats(const std::optional<WriteQueueSample>& prev,
                                       const WriteQueueSample& sample) {
  WriteQueueStats stats{
      .GlobalLockQueueWriters = sample.GlobalLockQueueWriters,
      .TicketsOut = sample.TicketsOut,
      .TotalTickets = sample.TotalTickets,
      .QueueLength = sample.QueueLength,
  };
  // With 5'000 µs queued at 10'000 ms before and 9'000 µs at 20'000 ms now, the delta is 4'000 µs
  // over 10.0 s. Unchanged queued time is a valid delta of 0, but the uptime must strictly rise,
  // so the window is always positive.
  if (prev && sample.TimeQueuedMicros >= prev->TimeQueuedMicros &&
      prev->UptimeMillis < sample.UptimeMillis) {
    // Both differences are of same-signed values in order, so neither overflows.
    stats.TimeQueuedMicrosDelta = sample.TimeQueuedMicros - prev->TimeQueuedMicros;
    stats.DeltaWindowSeconds =
        static_cast<double>(sample.UptimeMillis - prev->UptimeMillis) / 1000.0;
  }
  return stats;
}

WriteQueueStats writeQueueTracker::UpdateWriteQueueStats(const WriteQueueSample& sample) {
  base::MutexLock lock(mu_);
  // Must run before prevSample_ is replaced; a sample compared with itself has no rise in uptime
  // and would never give a delta.
  lastStats_ = computeWriteQueueStats(prevSample_, sample);
  prevSample_ = sample;
  return lastStats_;
}

WriteQueueStats writeQueueTracker::DeriveWriteQueueStats(const WriteQueueSample& sample) const {
  base::MutexLock lock(mu_);
  return computeWriteQueueStats(prevSample_, sample);
}

WriteQueueStats writeQueueTracker::LastWriteQueueStats() const {
  base::MutexLock lock(mu_);
  return lastStats_;
}

void writeQueueTracker::ResetForTest() {
  base::MutexLock lock(mu_);
  prevSample_.reset();
  lastStats_ = {};
}

ReplicationStats ReplicationStatsFromStatus(const tdcontext::C& ctx,
                                            const topo::ReplSetStatus& status,
                                            std::string_view cluster_label) {
  ReplicationStats stats;
  if (base::Result<base::Duration> lag = status.ReplicationLag(); lag) {
    // Converted to floating-point seconds, so a lag of 2'500 ms becomes 2.5 and is not cut to
    // whole seconds.
    stats.LagSeconds = std::chrono::duration<double>(*lag).count();
  } else {
    ctx.GetLogger()
        .Debug()
        .Err(lag.error())
        .Msg(base::Sprintf("Failed to compute replication lag from %s cluster replica set status.",
                           cluster_label));
  }
  stats.UnhealthyDataBearingMembers = status.UnhealthyDataBearingMembers();
  return stats;
}

std::optional<double> DstWriteLatencyStats(const tdcontext::C& ctx) {
  const std::shared_ptr<tdcontext::OpTimeStats>& stats = ctx.GetOpTimeStats();
  // Null statistics are an ordinary case and give an absent latency, not 0.
  if (!stats) return std::nullopt;
  return stats->DestinationWriteCommandLatencyOpTimeStats.P99DurationMs();
}

namespace {

// value as a float fraction, or 0 with a debug line when it (or its float form) is not finite.
float Fraction(const tdcontext::C& ctx, double value, std::string_view what) {
  const auto f = static_cast<float>(value);
  if (std::isfinite(value) && std::isfinite(f)) return f;
  ctx.GetLogger()
      .Debug()
      .Float64("value", value)
      .Msg(base::Sprintf(
          "The server status gave a %s use that is not a finite number; it is recorded as 0.",
          what));
  return 0;
}

// a + b, or 0 when the sum leaves int64 (a counter that lies).
int64_t SumOrZero(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return 0;
  return sum;
}

}  // namespace

ClusterStatus computeClusterHealthStatus(const tdcontext::C& ctx, const topo::ServerStatus& status,
                                         const topo::HostInfo& host,
                                         const topo::FilesystemDiskSpace& disk,
                                         CPUSnapshot* snapshot) {
  ClusterStatus out{.FsUsedGiB = disk.UsedGiB, .FsTotalGiB = disk.TotalGiB};

  const int32_t mem_limit = host.EffectiveMemLimitMB();
  // Guards the division; a resident size of 4096 against a limit of 8192 gives 0.5.
  if (mem_limit > 0) {
    out.RAMUsage = Fraction(
        ctx, static_cast<double>(status.Mem.Resident) / static_cast<double>(mem_limit), "RAM");
  }

  const int64_t cpu_time = SumOrZero(status.ExtraInfo.UserTimeUs, status.ExtraInfo.SystemTimeUs);
  // Returns before the snapshot is touched, so after a reply without usable CPU time the next poll
  // still measures from the last good one. RAM and disk are already filled in.
  if (cpu_time <= 0) return out;

  const int32_t cores = host.EffectiveNumCores();
  const int64_t uptime = status.UptimeMillis;
  // The strict comparisons keep both differences positive, which rules out a division by zero. A
  // zero snapshot, as on the first poll, fails the first two checks.
  if (snapshot->TotalCPUTimeUS > 0 && snapshot->UptimeMS > 0 &&
      snapshot->TotalCPUTimeUS < cpu_time && snapshot->UptimeMS < uptime) {
    const double cpu_delta = static_cast<double>(cpu_time - snapshot->TotalCPUTimeUS);
    const double uptime_delta = static_cast<double>(uptime - snapshot->UptimeMS);
    // Microseconds of CPU per millisecond of uptime, divided by 1000, is the number of busy cores.
    // 360'000'000 µs over 900'000 ms is 400, so 0.4 of a core; with two cores the use is 0.2.
    out.CPUUsage = Fraction(ctx, cpu_delta / uptime_delta / 1000.0 / cores, "CPU");
  }
  *snapshot = CPUSnapshot{.TotalCPUTimeUS = cpu_time, .UptimeMS = uptime};
  return out;
}

}  // namespace tandry::metrics
