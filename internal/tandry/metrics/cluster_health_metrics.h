// The health monitor of each cluster: its gauges, its thresholds, the last CPU and RAM use it
// recorded, its write queue tracker and the cool-down of its "Database Cluster System Health
// Degraded" telemetry event. Two exist per process, one per cluster, made by initMetrics and
// living until the process ends, so the cool-down and the previous write queue sample survive
// pauses and resumes.
//
//   metrics::initMetrics(ctx);
//   metrics::DstClusterHealthMetrics()->OnClusterStatusUpdate(ctx, client, sample, repl, status);
//
// Only the server status poller calls OnClusterStatusUpdate; LastHealthStats and the write queue
// tracker may be read from any task.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "base/time.h"
#include "internal/tandry/metrics/health.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/clienttype/client_type.h"

namespace shared::telemetry {
class Client;
}  // namespace shared::telemetry

namespace tandry::metrics {

// The last health sample of one cluster.
struct ClusterHealthStats {
  float CPUUsage = 0;
  float RAMUsage = 0;
  int32_t ConsecutivePingFailures = 0;
  int32_t ConsecutiveRetryFailures = 0;

  friend bool operator==(const ClusterHealthStats&, const ClusterHealthStats&) = default;
};

// At or above any of these, a cluster's health is degraded.
struct HealthThresholds {
  int32_t Ping = 0;
  int32_t Retry = 0;
  float CPUUsage = 0;
  float RAMUsage = 0;
};

// (consecutive ping failures, consecutive retry failures) of a cluster type.
using failureCountProvider = std::function<std::pair<int32_t, int32_t>(
    const quarrogo::clienttype::ClientType& cluster_type)>;

// The client layer's counts for "source" and "destination", (0, 0) for any other type.
std::pair<int32_t, int32_t> defaultFailureCounts(const quarrogo::clienttype::ClientType& type);

// The instruments of one cluster; the write queue ones exist for the destination only.
struct clusterHealthOTelMetrics {
  metricsdk::Float64Gauge cpuUsage{};
  metricsdk::Float64Gauge ramUsage{};
  std::optional<metricsdk::Int64Gauge> globalLockQueueWriters{};
  std::optional<metricsdk::Int64Gauge> writeTicketsOut{};
  std::optional<metricsdk::Int64Gauge> writeTicketsTotal{};
  std::optional<metricsdk::Int64Gauge> writeQueueLength{};
  std::optional<metricsdk::Int64Counter> writeTimeQueuedMicros{};
  metricsdk::Float64Gauge replicationLagSeconds{};
  metricsdk::Int64Gauge unhealthyDataBearingMembers{};
};

class ClusterHealthMetrics {
 public:
  ClusterHealthMetrics(clusterHealthOTelMetrics instruments,
                       quarrogo::clienttype::ClientType cluster_type, HealthThresholds thresholds,
                       failureCountProvider failure_counts);
  ClusterHealthMetrics(const ClusterHealthMetrics&) = delete;
  ClusterHealthMetrics& operator=(const ClusterHealthMetrics&) = delete;

  // Records the status in the gauges (the write queue from sample, zeros without one; the
  // replication figures from repl, 0 unhealthy members without them), then raises the
  // health-degraded event through client when a threshold is crossed: the reasons are logged at
  // info, and the event is tracked unless cluster-health telemetry is disabled or the last
  // tracked one is younger than the cool-down. A failed Track is logged and starts no cool-down.
  // client may be null (nothing is tracked).
  void OnClusterStatusUpdate(const tdcontext::C& ctx, shared::telemetry::Client* client,
                             const std::optional<WriteQueueSample>& sample,
                             const std::optional<ReplicationStats>& repl,
                             const ClusterStatus& status) EXCLUDES(alertMu_);

  // The last recorded CPU and RAM use with the current failure counts.
  ClusterHealthStats LastHealthStats() const;

  writeQueueTracker& WriteQueue() { return writeQueue_; }
  const quarrogo::clienttype::ClientType& ClusterType() const { return clusterType_; }
  const HealthThresholds& Thresholds() const { return thresholds_; }

  // The reasons status and the failure counts give against the thresholds, in order.
  std::vector<std::string> TriggerReasons(const ClusterStatus& status, int32_t ping_failures,
                                          int32_t retry_failures) const;

  // Back to the state of a new process (the instruments stay); failure counts from provider,
  // or the client layer's when it is empty.
  void ResetForTest(failureCountProvider provider = {}) EXCLUDES(alertMu_);

 private:
  // Constant after construction.
  const clusterHealthOTelMetrics instruments_;
  const quarrogo::clienttype::ClientType clusterType_;
  const HealthThresholds thresholds_;

  // Written by the poller (and tests) only.
  failureCountProvider failureCounts_;

  // Synchronised by themselves.
  std::atomic<uint32_t> lastCPUUsage_{0};  // float bits
  std::atomic<uint32_t> lastRAMUsage_{0};
  writeQueueTracker writeQueue_;

  mutable base::Mutex alertMu_;
  base::Time lastAlertTime_ GUARDED_BY(alertMu_);  // zero until an event is tracked
};

// Makes the two monitors and their instruments, once per process.
void initMetrics(const tdcontext::C& ctx);

// The monitors initMetrics made; null before.
ClusterHealthMetrics* SrcClusterHealthMetrics();
ClusterHealthMetrics* DstClusterHealthMetrics();

}  // namespace tandry::metrics
