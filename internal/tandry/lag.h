// How far the destination is behind the source, and the coordinator's replication instruments.
// Lags are whole seconds of the timestamps' seconds parts (the increment takes no part); an
// unknown side gives an unknown lag, never an error. The progress document, the progress log, the
// commit precondition and change event application's lag sampler read the lag through the
// coordinator (Tandry::lagTimes, zeroLag, overallLagTime in tandry.h); the pure rules are here.
//
//   std::optional<uint32_t> lag = tsDiff(source_last_op, stats->GetLastAppliedTs());
//   std::optional<uint32_t> eta = estimateLagTimeToZero(120, {t0, 0}, 60, {t0 + 600, 0});  // 600
//   replicationMetrics m = createReplicationMetrics(ctx);  // once per replication run
//
// Thread-safety: the functions keep no state; the instruments may be recorded from any thread.

#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/option/option.h"
#include "quarro-go/qsync/typed_atomic.h"

namespace tandry {

// The three lags of the progress document, in seconds; absent when unknown.
struct Lag {
  std::optional<uint32_t> OverallLagSeconds;
  std::optional<uint32_t> CRUDLagSeconds;
  std::optional<uint32_t> DDLLagSeconds;
  friend bool operator==(const Lag&, const Lag&) = default;
};

// The seconds of ts1 minus the seconds of ts2 as a signed difference, 0 when ts2 is later;
// absent when either is absent.
std::optional<uint32_t> tsDiff(std::optional<quarro::bson::Timestamp> ts1,
                               std::optional<quarro::bson::Timestamp> ts2);

namespace statistics {
class Stats;
}  // namespace statistics

// The overall lag of a source time: against the point up to which every stream has applied its
// events (Stats::GetLastAppliedTs); absent without statistics.
std::optional<uint32_t> overallLagFrom(std::optional<quarro::bson::Timestamp> src_ts,
                                       const statistics::Stats* stats);

// The statistics' optional timestamps as the standard optional.
std::optional<quarro::bson::Timestamp> ToOptional(
    const quarrogo::option::Option<quarro::bson::Timestamp>& ts);

// The seconds until the lag reaches zero at the rate between a prior sample and the current
// lag: absent while the lag is not shrinking (also when both samples are of the same second);
// capped at 4294967295 and rounded half away from zero. The elapsed time is the difference of the
// two timestamps' seconds taken as unsigned 32-bit numbers.
std::optional<uint32_t> estimateLagTimeToZero(uint32_t prior_lag_seconds,
                                              quarro::bson::Timestamp prior_lag_ts,
                                              uint32_t current_lag_seconds,
                                              quarro::bson::Timestamp current_lag_ts);

// The instruments the replication progress log records each tick, made once per replication run.
struct replicationMetrics {
  metricsdk::Int64Gauge overallLagGauge;        // tandry_overall_lag_seconds
  metricsdk::Int64Gauge crudLagGauge;           // tandry_crud_lag_seconds
  metricsdk::Int64Gauge ddlLagGauge;            // tandry_ddl_lag_seconds
  metricsdk::Int64Gauge verifierLagGauge;       // verifier_lag_time
  metricsdk::Int64Histogram srcPingLatencyMs;   // tandry_src_ping_latency
  metricsdk::Int64Histogram dstPingLatencyMs;   // tandry_dst_ping_latency
  metricsdk::Int64Counter srcUnavailableCount;  // tandry_src_unavailable
  metricsdk::Int64Counter dstUnavailableCount;  // tandry_dst_unavailable
};

// The eight instruments on the process meter; a creation problem is logged and the instrument
// the meter returned is kept.
replicationMetrics createReplicationMetrics(const tdcontext::C& ctx);

// What the last progress document read, for the phase and stage gauges: the phase ("" before
// any) and the stage value (ceaStageMetricValue).
struct cachedProgressValues {
  quarrogo::qsync::TypedAtomic<std::string> phase{std::string()};
  std::atomic<int64_t> ceaStage{0};
};

// The stage gauge's value of a change event application stage: 2 for "steady state", 1 for
// "collection copy drain", 0 for anything else.
int64_t ceaStageMetricValue(const std::optional<std::string>& stage);

}  // namespace tandry
