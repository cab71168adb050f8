// The readings of one cluster's health that the server status poller derives from a serverStatus
// and hostInfo pair: CPU and memory use, the destination's write queue, and the replica set's
// replication state. The records are plain values; writeQueueTracker holds its own mutex, so any
// task may read it while the poller updates it.
//
//   metrics::ClustersState state;  // one per run of the replication task
//   metrics::ClusterStatus src = metrics::computeClusterHealthStatus(ctx, status, host, disk,
//                                                                    &state.Src);

#pragma once

#include <cstdint>
#include <optional>

#include "base/thread_annotations.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/telemetry/events.h"
#include "internal/tandry/util/topologyutil/decode.h"

namespace tandry::metrics {

// The CPU time and uptime of a server at the last poll; zero before the first one.
struct CPUSnapshot {
  int64_t TotalCPUTimeUS = 0;  // user + system CPU time of the server process
  int64_t UptimeMS = 0;
};

// The snapshots of both clusters, kept by one run of the poller.
struct ClustersState {
  CPUSnapshot Src;
  CPUSnapshot Dst;
};

// CPU and RAM use as fractions (0 to 1) and the file system use in GiB.
struct ClusterStatus {
  float CPUUsage = 0;
  float RAMUsage = 0;
  double FsUsedGiB = 0;
  double FsTotalGiB = 0;
};

// The used and total file system space of both clusters, in GiB, as telemetry reads them.
struct ClusterDiskSpace {
  double SrcUsedGiB = 0;
  double SrcTotalGiB = 0;
  double DstUsedGiB = 0;
  double DstTotalGiB = 0;

  friend bool operator==(const ClusterDiskSpace&, const ClusterDiskSpace&) = default;
};

// The write queue figures of one destination server status.
struct WriteQueueSample {
  int64_t GlobalLockQueueWriters = 0;
  int64_t TimeQueuedMicros = 0;
  int64_t TicketsOut = 0;
  int64_t TotalTickets = 0;
  int64_t QueueLength = 0;
  int64_t UptimeMillis = 0;

  friend bool operator==(const WriteQueueSample&, const WriteQueueSample&) = default;
};

WriteQueueSample WriteQueueSampleFromServerStatus(const util::topologyutil::ServerStatus& status);

// The write queue of one sample, with the queued time added since the previous sample and the
// window it was added in (absent for a first sample, a restart, or a counter that went back).
struct WriteQueueStats {
  int64_t GlobalLockQueueWriters = 0;
  std::optional<int64_t> TimeQueuedMicrosDelta{};
  std::optional<double> DeltaWindowSeconds{};
  int64_t TicketsOut = 0;
  int64_t TotalTickets = 0;
  int64_t QueueLength = 0;

  friend bool operator==(const WriteQueueStats&, const WriteQueueStats&) = default;
};

// The statistics of sample against prev (see WriteQueueStats).
WriteQueueStats computeWriteQueueStats(const std::optional<WriteQueueSample>& prev,
                                       const WriteQueueSample& sample);

// The previous sample and the last statistics of one cluster's write queue. Every operation
// holds the tracker's mutex.
class writeQueueTracker {
 public:
  // The statistics of sample against the stored previous one; stores both.
  WriteQueueStats UpdateWriteQueueStats(const WriteQueueSample& sample) EXCLUDES(mu_);
  // The same statistics, storing nothing.
  WriteQueueStats DeriveWriteQueueStats(const WriteQueueSample& sample) const EXCLUDES(mu_);
  // What UpdateWriteQueueStats last returned; all zero before.
  WriteQueueStats LastWriteQueueStats() const EXCLUDES(mu_);
  void ResetForTest() EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::optional<WriteQueueSample> prevSample_ GUARDED_BY(mu_);
  WriteQueueStats lastStats_ GUARDED_BY(mu_);
};

// A replica set's replication lag (absent when it could not be computed) and its data-bearing
// members that are neither primary nor secondary.
struct ReplicationStats {
  std::optional<double> LagSeconds{};
  int64_t UnhealthyDataBearingMembers = 0;

  // The same two values as the telemetry field groups, unprefixed and for the destination.
  telemetry::ReplicationFields TelemetryFields() const {
    return {.ReplicationLagSeconds = LagSeconds,
            .UnhealthyDataBearingMembers = UnhealthyDataBearingMembers};
  }
  telemetry::DstReplicationFields DstTelemetryFields() const {
    return {.DstReplicationLagSeconds = LagSeconds,
            .DstUnhealthyDataBearingMembers = UnhealthyDataBearingMembers};
  }

  friend bool operator==(const ReplicationStats&, const ReplicationStats&) = default;
};

// The replication statistics of a replSetGetStatus reply; a lag that cannot be computed is
// logged at debug with the cluster label and left absent.
ReplicationStats ReplicationStatsFromStatus(const tdcontext::C& ctx,
                                            const util::topologyutil::ReplSetStatus& status,
                                            std::string_view cluster_label);

// The 99th-percentile destination write command latency of the current window.
struct WriteLatencyStats {
  std::optional<double> P99Ms{};
};

// The 99th-percentile duration in milliseconds of the context's destination write command
// latency statistics; absent without statistics or samples.
std::optional<double> DstWriteLatencyStats(const tdcontext::C& ctx);

// CPU and RAM use of one server and the disk space given, against the cluster's snapshot, which
// moves to the status's CPU time and uptime whenever that CPU time is positive:
//  - RAM = mem.resident / the host's memory limit (memLimitMB when positive, else memSizeMB),
//    0 when that limit is not positive;
//  - CPU = Δ(user + system µs) / Δuptime ms / 1000 / cores, only when the snapshot holds a
//    positive CPU time and uptime strictly below the status's; otherwise 0. So the first poll
//    and a restarted server report 0.
// A fraction that is not finite (a counter that lies) is recorded as 0 with a debug line.
// REQUIRES: snapshot is not null.
ClusterStatus computeClusterHealthStatus(const tdcontext::C& ctx,
                                         const util::topologyutil::ServerStatus& status,
                                         const util::topologyutil::HostInfo& host,
                                         const util::topologyutil::FilesystemDiskSpace& disk,
                                         CPUSnapshot* snapshot);

}  // namespace tandry::metrics
