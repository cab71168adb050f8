/*
 * Renders the same set of health values in two forms: one line of text for the log and a
 * ClusterHealthDegradedEvent for telemetry. Both are written out field by field, so a new value in
 * healthDegradedValues has to be added to each by hand.
 */
#include "internal/tandry/metrics/health_event.h"

#include "base/format.h"
#include "internal/tandry/telemetry/events.h"

namespace tandry::metrics {
namespace {

// An absent value prints as <nil>, which keeps it apart from a measured 0 in the log.
std::string Opt(const std::optional<double>& v) {
  return v ? base::Sprintf("%v", *v) : std::string("<nil>");
}
std::string Opt(const std::optional<int64_t>& v) {
  return v ? base::Sprintf("%d", *v) : std::string("<nil>");
}

}  // namespace

std::string healthDegradedValues::String() const {
  std::string reasons;
  // The separator goes in front of every reason but the first, so two reasons read "cpu_usage >=
  // 0.40 ram_usage >= 0.50".
  for (const std::string& r : TriggerReasons) reasons += (reasons.empty() ? "" : " ") + r;
  // Arguments are matched to the names by position only, so a field must be inserted at the same
  // place in the text and in the argument list.
  return base::Sprintf(
      "{ClusterType:%s TriggerReasons:[%s] CPUUsage:%v RAMUsage:%v ConsecutivePingFailures:%d "
      "ConsecutiveRetryFailures:%d FsUsedGiB:%v FsTotalGiB:%v GlobalLockQueueWriters:%d "
      "WriteTimeQueuedMicrosDelta:%s WriteQueueDeltaWindowSeconds:%s WriteTicketsOut:%d "
      "WriteTicketsTotal:%d WriteQueueLength:%d ReplicationLagSeconds:%s "
      "UnhealthyDataBearingMembers:%d WriteCommandLatencyP99Ms:%s}",
      ClusterType, reasons, Health.CPUUsage, Health.RAMUsage, Health.ConsecutivePingFailures,
      Health.ConsecutiveRetryFailures, FsUsedGiB, FsTotalGiB, WriteQueue.GlobalLockQueueWriters,
      Opt(WriteQueue.TimeQueuedMicrosDelta), Opt(WriteQueue.DeltaWindowSeconds),
      WriteQueue.TicketsOut, WriteQueue.TotalTickets, WriteQueue.QueueLength,
      Opt(Replication.LagSeconds), Replication.UnhealthyDataBearingMembers,
      Opt(WriteCommandLatencyP99Ms));
}

std::shared_ptr<const shared::telemetry::Event> newHealthDegradedEvent(
    const healthDegradedValues& values) {
  auto event = std::make_shared<telemetry::ClusterHealthDegradedEvent>();
  event->ClusterType = values.ClusterType;
  event->TriggerReasons = values.TriggerReasons;
  event->CPUUsage = values.Health.CPUUsage;
  event->RAMUsage = values.Health.RAMUsage;
  event->ConsecutivePingFailures = values.Health.ConsecutivePingFailures;
  event->ConsecutiveRetryFailures = values.Health.ConsecutiveRetryFailures;
  event->FsUsedGiB = values.FsUsedGiB;
  event->FsTotalGiB = values.FsTotalGiB;
  event->GlobalLockQueueWriters = values.WriteQueue.GlobalLockQueueWriters;
  event->WriteTimeQueuedMicrosDelta = values.WriteQueue.TimeQueuedMicrosDelta;
  event->WriteQueueDeltaWindowSeconds = values.WriteQueue.DeltaWindowSeconds;
  event->WriteTicketsOut = values.WriteQueue.TicketsOut;
  event->WriteTicketsTotal = values.WriteQueue.TotalTickets;
  event->WriteQueueLength = values.WriteQueue.QueueLength;
  // Assigns only the ReplicationFields base part of the event, both the lag and the unhealthy
  // member count; the fields set above keep their values.
  static_cast<telemetry::ReplicationFields&>(*event) = values.Replication.TelemetryFields();
  event->WriteCommandLatencyP99Ms = values.WriteCommandLatencyP99Ms;
  return event;
}

}  // namespace tandry::metrics
