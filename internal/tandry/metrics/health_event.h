// The values of one "Database Cluster System Health Degraded" event and the event record they
// make. Pure; call from any thread.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/tandry/metrics/health.h"
#include "shared/telemetry/event.h"

namespace tandry::metrics {

struct healthSample {
  float CPUUsage = 0;
  float RAMUsage = 0;
  int32_t ConsecutivePingFailures = 0;
  int32_t ConsecutiveRetryFailures = 0;
};

struct healthDegradedValues {
  std::string ClusterType{};
  std::vector<std::string> TriggerReasons{};
  healthSample Health{};
  double FsUsedGiB = 0;
  double FsTotalGiB = 0;
  WriteQueueStats WriteQueue{};
  ReplicationStats Replication{};
  std::optional<double> WriteCommandLatencyP99Ms{};

  // The fields with their names, for log lines.
  std::string String() const;
};

std::shared_ptr<const shared::telemetry::Event> newHealthDegradedEvent(
    const healthDegradedValues& values);

}  // namespace tandry::metrics
