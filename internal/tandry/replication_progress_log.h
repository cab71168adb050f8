// The replication progress log: while replication runs, one routine of the replication group
// logs the state of the sync every 30 seconds ("Replication progress.", the recent operation
// durations and ping latencies, and the warnings whose conditions hold), records the replication
// instruments, stores the ping latencies the progress document shows and sends the caught-up
// event once per process. Tandry::startLoggingReplicationProgress starts it; one tick is
// Tandry::logReplicationProgress. The pieces of a tick that need no coordinator are here.
//
// Thread-safety: the functions keep no state of their own; the statistics they touch are atomic.

#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "eventlog/marshaler.h"
#include "internal/tandry/lag.h"
#include "internal/tandry/progress.h"
#include "internal/tandry/tdcontext/context.h"

namespace tandry {

namespace statistics {
class Stats;
}  // namespace statistics

// The lag object of the progress line: each lag in seconds, or "<None>" when unknown (or when
// the document has no lag at all).
class lagLogFields final : public eventlog::LogObjectMarshaler {
 public:
  explicit lagLogFields(std::optional<tandry::Lag> lag) : lag_(lag) {}
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  std::optional<tandry::Lag> lag_;
};

// Records the lag gauges from doc's lag (the overall one as 0 when unknown, the others only when
// known) and gives (the overall lag, 0 when unknown; the lag object of the log line).
std::pair<uint32_t, lagLogFields> collectLagTimeMetrics(const Progress& doc,
                                                        const replicationMetrics& metrics);

// (total events applied, events applied per second since the previous tick). The previous total
// is swapped in the statistics; with none yet (0) the rate is 0. Without a total in the document
// the previous total is reset and both are 0.
std::pair<uint32_t, uint32_t> collectEventApplicationStats(statistics::Stats& stats,
                                                           const Progress& doc);

}  // namespace tandry
