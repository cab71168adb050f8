/*
 * Records a cluster's health figures on each status poll and raises a telemetry event when they
 * reach the cluster's limits. initMetrics builds one monitor for the source and one for the
 * destination; until then both accessors return null. An update goes first to the gauges and the
 * saved CPU and RAM values, then through TriggerReasons, and stops there if the cluster is
 * healthy. A degraded cluster gets a log line, then the telemetry switch, client and cool-down
 * decide whether an event is sent. alertMu_ guards the cool-down time and the calls to the failure
 * count provider.
 */
#include "internal/tandry/metrics/cluster_health_metrics.h"

#include <bit>
#include <mutex>

#include "base/format.h"
#include "internal/clientutil/monitors.h"
#include "internal/tandry/metrics/health_event.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdotel/instruments.h"
#include "shared/telemetry/client.h"

namespace tandry::metrics {

using quarrogo::clienttype::ClientType;

std::pair<int32_t, int32_t> defaultFailureCounts(const ClientType& type) {
  if (!type.IsSource() && !type.IsDestination()) return {0, 0};
  return {clientutil::ConsecutivePingFailures(type), retry::GetConsecutiveRetryFailures(type)};
}

// An empty provider is replaced by defaultFailureCounts, so failureCounts_ can be called without a
// check.
ClusterHealthMetrics::ClusterHealthMetrics(clusterHealthOTelMetrics instruments,
                                           ClientType cluster_type, HealthThresholds thresholds,
                                           failureCountProvider failure_counts)
    : instruments_(std::move(instruments)),
      clusterType_(std::move(cluster_type)),
      thresholds_(thresholds),
      failureCounts_(failure_counts ? std::move(failure_counts) : defaultFailureCounts) {}

// Each test is inclusive, and the text quotes the limit, not the measured value. With the
// destination's limits, CPU at 0.45, RAM at 0.30, 3 failed pings and 1 failed retry give
// "cpu_usage >= 0.40" and "consecutive_ping_failures >= 3".
std::vector<std::string> ClusterHealthMetrics::TriggerReasons(const ClusterStatus& status,
                                                              int32_t ping_failures,
                                                              int32_t retry_failures) const {
  std::vector<std::string> reasons;
  if (status.CPUUsage >= thresholds_.CPUUsage) {
    reasons.push_back(base::Sprintf("cpu_usage >= %.2f", thresholds_.CPUUsage));
  }
  if (status.RAMUsage >= thresholds_.RAMUsage) {
    reasons.push_back(base::Sprintf("ram_usage >= %.2f", thresholds_.RAMUsage));
  }
  if (ping_failures >= thresholds_.Ping) {
    reasons.push_back(base::Sprintf("consecutive_ping_failures >= %d", thresholds_.Ping));
  }
  if (retry_failures >= thresholds_.Retry) {
    reasons.push_back(base::Sprintf("consecutive_retry_failures >= %d", thresholds_.Retry));
  }
  return reasons;
}

void ClusterHealthMetrics::OnClusterStatusUpdate(const tdcontext::C& ctx,
                                                 shared::telemetry::Client* client,
                                                 const std::optional<WriteQueueSample>& sample,
                                                 const std::optional<ReplicationStats>& repl,
                                                 const ClusterStatus& status) {
  instruments_.cpuUsage.Record(status.CPUUsage);
  instruments_.ramUsage.Record(status.RAMUsage);
  // Kept as raw bits so LastHealthStats can read them from another task without a lock. The two
  // stores are separate, so a reader may pair a new CPU value with the previous RAM value.
  lastCPUUsage_.store(std::bit_cast<uint32_t>(status.CPUUsage));
  lastRAMUsage_.store(std::bit_cast<uint32_t>(status.RAMUsage));

  // Without a sample the tracker is not called and keeps its previous state, while the queue
  // figures used below are the defaults.
  const WriteQueueStats queue =
      sample ? writeQueue_.UpdateWriteQueueStats(*sample) : WriteQueueStats{};
  // One test stands for all five optional instruments: newInstruments fills them together or
  // leaves them all empty. Setting just some of them would make the dereferences below invalid.
  if (instruments_.globalLockQueueWriters) {
    instruments_.globalLockQueueWriters->Record(queue.GlobalLockQueueWriters);
    instruments_.writeTicketsOut->Record(queue.TicketsOut);
    instruments_.writeTicketsTotal->Record(queue.TotalTickets);
    instruments_.writeQueueLength->Record(queue.QueueLength);
    if (queue.TimeQueuedMicrosDelta) {
      instruments_.writeTimeQueuedMicros->Add(*queue.TimeQueuedMicrosDelta);
    }
  }

  const ReplicationStats replication = repl.value_or(ReplicationStats{});
  // Tests presence, not size: a lag of 0 is recorded, and an unknown lag records nothing.
  if (replication.LagSeconds) instruments_.replicationLagSeconds.Record(*replication.LagSeconds);
  instruments_.unhealthyDataBearingMembers.Record(replication.UnhealthyDataBearingMembers);

  std::pair<int32_t, int32_t> failures;
  {
    // ResetForTest may swap the provider, so the call is made under the lock.
    base::MutexLock lock(alertMu_);
    failures = failureCounts_(clusterType_);
  }
  const auto [ping, retries] = failures;
  std::vector<std::string> reasons = TriggerReasons(status, ping, retries);
  std::optional<double> latency;
  if (clusterType_.IsDestination()) latency = DstWriteLatencyStats(ctx);
  if (reasons.empty()) return;

  healthDegradedValues values{
      .ClusterType = clusterType_.String(),
      .TriggerReasons = std::move(reasons),
      .Health = {.CPUUsage = status.CPUUsage,
                 .RAMUsage = status.RAMUsage,
                 .ConsecutivePingFailures = ping,
                 .ConsecutiveRetryFailures = retries},
      .FsUsedGiB = status.FsUsedGiB,
      .FsTotalGiB = status.FsTotalGiB,
      .WriteQueue = queue,
      .Replication = replication,
      .WriteCommandLatencyP99Ms = latency,
  };
  // Reads the list from values because reasons was moved into it above. Two reasons join as
  // "cpu_usage >= 0.40,ram_usage >= 0.50".
  std::string joined;
  for (const std::string& r : values.TriggerReasons) {
    if (!joined.empty()) joined += ",";
    joined += r;
  }
  const bool disabled = ctx.HiddenFlags() && ctx.HiddenFlags()->DisableClusterHealthTelemetry;
  // Logged before the client and the cool-down are looked at, so a degraded poll shows in the log
  // even when no event is sent.
  ctx.GetLogger()
      .Info()
      .Str("reasons", joined)
      .Msg(base::Sprintf("Health warning is triggered for the %s cluster (telemetry %s)",
                         clusterType_.String(), disabled ? "disabled" : "enabled"));
  if (disabled || client == nullptr) return;

  const base::Duration cooldown = ctx.HiddenFlags() ? ctx.HiddenFlags()->ClusterHealthCooldownPeriod
                                                    : base::Duration(std::chrono::hours(3));
  const base::Time now = ctx.clock().Now();
  // Held through Track as well, so testing and setting lastAlertTime_ form one step;
  // LastHealthStats waits meanwhile.
  base::MutexLock lock(alertMu_);
  // The zero time lets the first event out at once. With a cool-down of 3 hours and an event at
  // 10:00, a poll at 12:59 is held back and one at 13:00 goes on to Track.
  if (!lastAlertTime_.IsZero() && now.Sub(lastAlertTime_) < cooldown) return;
  std::shared_ptr<const shared::telemetry::Event> event = newHealthDegradedEvent(values);
  if (base::Error err = client->Track(event.get())) {
    ctx.GetLogger()
        .Warn()
        .AnErr("cause", err)
        .Msg(base::Sprintf("Failed to track telemetry event %v", values.String()));
    return;
  }
  // Set after a successful Track alone, so a failed one leaves the next degraded poll free to try
  // again.
  lastAlertTime_ = now;
}

// Combines stored figures with live ones: CPU and RAM date from the last update, or are 0 before
// the first, while the failure counts are fetched now.
ClusterHealthStats ClusterHealthMetrics::LastHealthStats() const {
  std::pair<int32_t, int32_t> failures;
  {
    base::MutexLock lock(alertMu_);
    failures = failureCounts_(clusterType_);
  }
  return ClusterHealthStats{
      .CPUUsage = std::bit_cast<float>(lastCPUUsage_.load()),
      .RAMUsage = std::bit_cast<float>(lastRAMUsage_.load()),
      .ConsecutivePingFailures = failures.first,
      .ConsecutiveRetryFailures = failures.second,
  };
}

void ClusterHealthMetrics::ResetForTest(failureCountProvider provider) {
  {
    base::MutexLock lock(alertMu_);
    failureCounts_ = provider ? std::move(provider) : defaultFailureCounts;
    lastAlertTime_ = base::Time();
  }
  // Storing 0 works for a float kept as bits, because all-zero bits read back as 0.0.
  lastCPUUsage_.store(0);
  lastRAMUsage_.store(0);
  writeQueue_.ResetForTest();
}

namespace {

// Guards the one-time set-up. The monitors are made with new and not deleted, so pointers from the
// accessors stay valid until the process ends.
std::once_flag initOnce;
std::atomic<ClusterHealthMetrics*> srcMetrics{nullptr};
std::atomic<ClusterHealthMetrics*> dstMetrics{nullptr};

// The instruments of the cluster whose instrument names carry prefix ("src" or "dst").
clusterHealthOTelMetrics newInstruments(const shared::logger::Logger& logger,
                                        std::string_view prefix, bool write_queue) {
  // Prefix "dst" and rest "cpu_usage" give "tandry_dst_cpu_usage".
  auto name = [&](std::string_view rest) { return base::Sprintf("tandry_%s_%s", prefix, rest); };
  auto describe = [&](std::string_view format) { return base::Sprintf(format, prefix); };
  clusterHealthOTelMetrics m{
      .cpuUsage = tdotel::Float64Gauge(
          logger, name("cpu_usage"),
          {.unit = "1",
           .description = describe("Fraction of CPU in use on the %s cluster (0.0-1.0), from "
                                   "the most recent server-status poll.")}),
      .ramUsage = tdotel::Float64Gauge(
          logger, name("ram_usage"),
          {.unit = "1",
           .description = describe("Fraction of RAM in use on the %s cluster (0.0-1.0), from "
                                   "the most recent server-status poll.")}),
      .replicationLagSeconds = {},
      .unhealthyDataBearingMembers = {},
  };
  // False for the source, which leaves the five optionals empty so that OnClusterStatusUpdate
  // skips them.
  if (write_queue) {
    m.globalLockQueueWriters = tdotel::Int64Gauge(
        logger, name("global_lock_queue_writers"),
        {.unit = "{operation}",
         .description = describe("Number of write operations currently queued waiting on the "
                                 "global lock on the %s cluster.")});
    m.writeTicketsOut = tdotel::Int64Gauge(
        logger, name("write_tickets_out"),
        {.unit = "{ticket}",
         .description = describe(
             "Number of write tickets currently checked out (in use) on the %s cluster; as this "
             "approaches write_tickets_total the storage engine is saturating and writes will "
             "start to queue.")});
    m.writeTicketsTotal = tdotel::Int64Gauge(
        logger, name("write_tickets_total"),
        {.unit = "{ticket}",
         .description = describe(
             "Total number of write tickets available in the storage engine on the %s cluster; "
             "this is the concurrency ceiling for writes, so write_tickets_out relative to this "
             "value indicates how close the cluster is to write saturation.")});
    m.writeQueueLength = tdotel::Int64Gauge(
        logger, name("write_queue_length"),
        {.unit = "{operation}",
         .description = describe("Number of write operations currently waiting in the write "
                                 "queue on the %s cluster.")});
    m.writeTimeQueuedMicros = tdotel::Int64Counter(
        logger, name("write_time_queued_micros_total"),
        {.unit = "us",
         .description = describe("Cumulative time (microseconds) that write operations spent "
                                 "queued on the %s cluster.")});
  }
  m.replicationLagSeconds = tdotel::Float64Gauge(
      logger, name("replication_lag_seconds"),
      {.unit = "s",
       .description = describe("Replication lag (seconds) between the primary and the slowest "
                               "reachable secondary on the %s cluster, from the most recent "
                               "replSetGetStatus poll.")});
  m.unhealthyDataBearingMembers = tdotel::Int64Gauge(
      logger, name("unhealthy_data_bearing_members"),
      {.unit = "{member}",
       .description = describe("Number of data-bearing members on the %s cluster that are "
                               "neither PRIMARY nor SECONDARY; when greater than zero the "
                               "replication lag is optimistic.")});
  return m;
}

}  // namespace

void initMetrics(const tdcontext::C& ctx) {
  // Later calls do nothing, so the logger of the first ctx is the one the instruments get.
  std::call_once(initOnce, [&] {
    const shared::logger::Logger& logger = ctx.GetLogger();
    srcMetrics.store(new ClusterHealthMetrics(
        newInstruments(logger, "src", false), quarrogo::clienttype::Source,
        HealthThresholds{.Ping = 3, .Retry = 3, .CPUUsage = 0.6F, .RAMUsage = 0.7F}, {}));
    // The destination's CPU and RAM limits sit lower than the source's: CPU at 0.5 marks the
    // destination degraded but not the source.
    dstMetrics.store(new ClusterHealthMetrics(
        newInstruments(logger, "dst", true), quarrogo::clienttype::Destination,
        HealthThresholds{.Ping = 3, .Retry = 3, .CPUUsage = 0.4F, .RAMUsage = 0.5F}, {}));
  });
}

ClusterHealthMetrics* SrcClusterHealthMetrics() { return srcMetrics.load(); }
ClusterHealthMetrics* DstClusterHealthMetrics() { return dstMetrics.load(); }

}  // namespace tandry::metrics
