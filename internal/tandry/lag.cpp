// The lag rules, the coordinator's lag readings and its replication instruments: the eight that
// the progress log records, the phase and stage gauges, and the host load gauges.

#include "internal/tandry/lag.h"

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "internal/tandry/util/hostload/cpu_sampler.h"
#include "internal/tandry/util/hostload/hostload.h"
#include "internal/tandry/util/slowness/slowness.h"

namespace tandry {

namespace bson = quarro::bson;

namespace {

using internal_tandry::kLongWaitInterval;
constexpr base::Duration kCPUSampleInterval = std::chrono::seconds(1);

// Upper bounds in milliseconds, shared by the source and destination ping histograms so that the
// two can be compared bucket by bucket.
const std::vector<double> kPingLatencyBucketsMs = {25, 100, 250, 500, 1000};

// The host's CPU use in whole percent, the sampler's last one-second sample; absent (after a
// warning) when it cannot be read. A scrape never waits for a sampling interval.
std::optional<int64_t> cpuUsage(const shared::logger::Logger& logger,
                                const util::hostload::CPUSampler& sampler) {
  const base::Result<double> last = sampler.Last();
  base::Result<std::vector<double>> cpu =
      last ? base::Result<std::vector<double>>(std::vector<double>{*last})
           : base::Result<std::vector<double>>(std::unexpected(last.error()));
  if (!cpu) {
    logger.Warn()
        .AnErr("memErr", cpu.error())
        .Msg("Got an error trying to get CPU usage information for the host system.");
    return std::nullopt;
  }
  if (cpu->size() != 1) {
    std::string readings = "[";
    for (size_t i = 0; i < cpu->size(); ++i) {
      readings += (i ? " " : "") + base::Sprintf("%v", (*cpu)[i]);
    }
    readings += "]";
    logger.Warn().Msg(base::Sprintf(
        "Expected a single element slice of CPU usage information but got %s.", readings));
    return std::nullopt;
  }
  // Rounds to the nearest whole percent, halves away from zero: 12.5 is reported as 13 and 12.4 as
  // 12.
  const auto pct = static_cast<int64_t>(std::round((*cpu)[0]));
  logger.Debug().Int64("cpuUsagePercent", pct).Msg("Current CPU usage on host system.");
  return pct;
}

// The host's memory use in whole percent; absent (after a warning) when it cannot be read.
std::optional<int64_t> memoryUsage(const shared::logger::Logger& logger) {
  base::Result<util::hostload::VirtualMemory> mem = util::hostload::ReadVirtualMemory();
  if (!mem) {
    logger.Warn()
        .AnErr("memErr", mem.error())
        .Msg("Got an error trying to get virtual memory information for the host system.");
    return std::nullopt;
  }
  const auto pct = static_cast<int64_t>(std::round(mem->UsedPercent));
  logger.Debug().Int64("memoryUsagePercent", pct).Msg("Current memory usage on host system.");
  return pct;
}

}  // namespace

// Subtracts in signed 64 bits so that a later ts2 shows as a negative number instead of wrapping.
// Seconds 100 and 105 give -5, which becomes 0; 105 and 100 give 5. A non-negative difference of
// two 32-bit values fits the result type.
std::optional<uint32_t> tsDiff(std::optional<bson::Timestamp> ts1,
                               std::optional<bson::Timestamp> ts2) {
  if (!ts1 || !ts2) return std::nullopt;
  const int64_t diff = static_cast<int64_t>(ts1->T) - static_cast<int64_t>(ts2->T);
  return diff < 0 ? 0 : static_cast<uint32_t>(diff);
}

// MustGet is reached only after the IsNone check, so an empty option becomes nullopt.
std::optional<bson::Timestamp> ToOptional(const quarrogo::option::Option<bson::Timestamp>& ts) {
  if (ts.IsNone()) return std::nullopt;
  return ts.MustGet();
}

// Extrapolates in a straight line from two samples. A lag of 120 falling to 60 over 600 seconds
// has a rate of -60 / 600 = -0.1, and 60 / 0.1 gives 600 seconds to go. A current lag of 0 reached
// from a higher one gives 0.
std::optional<uint32_t> estimateLagTimeToZero(uint32_t prior_lag_seconds,
                                              bson::Timestamp prior_lag_ts,
                                              uint32_t current_lag_seconds,
                                              bson::Timestamp current_lag_ts) {
  // Taken as unsigned, the elapsed time is never negative, so the sign of the rate is that of the
  // change in lag alone.
  const auto elapsed =
      static_cast<double>(static_cast<uint32_t>(current_lag_ts.T - prior_lag_ts.T));
  // Two samples of the same second leave the rate at 0, which avoids a division by zero and ends
  // in the absent result below.
  double rate = 0;
  if (elapsed != 0) {
    rate = static_cast<double>(static_cast<int64_t>(current_lag_seconds) -
                               static_cast<int64_t>(prior_lag_seconds)) /
           elapsed;
  }
  // Past this line the rate is strictly negative, so the division that follows cannot be by zero.
  if (rate >= 0) return std::nullopt;
  double to_zero = std::fabs(static_cast<double>(current_lag_seconds) / rate);
  constexpr double kMax = 4294967295.0;
  // The cap has to come before the cast, because converting a double beyond the range of uint32_t
  // is undefined. A lag of 4000000 that shrank by 1 in 2000 seconds would need 8000000000 seconds
  // and is reported as 4294967295.
  if (to_zero > kMax) to_zero = kMax;
  return static_cast<uint32_t>(std::round(to_zero));
}

std::optional<uint32_t> overallLagFrom(std::optional<bson::Timestamp> src_ts,
                                       const statistics::Stats* stats) {
  if (stats == nullptr) return std::nullopt;
  return tsDiff(src_ts, ToOptional(stats->GetLastAppliedTs()));
}

// Matches the stage names exactly, so a renamed stage would silently read 0, the same value as no
// stage at all.
int64_t ceaStageMetricValue(const std::optional<std::string>& stage) {
  if (!stage) return 0;
  if (*stage == "steady state") return 2;
  if (*stage == "collection copy drain") return 1;
  return 0;
}

// The designated initializers must stay in the declaration order of replicationMetrics, or the
// code does not compile. Both histograms share one set of options, as do the four lag gauges.
replicationMetrics createReplicationMetrics(const tdcontext::C& ctx) {
  const shared::logger::Logger& log = ctx.GetLogger();
  const metricsdk::InstrumentOptions seconds{.unit = "s"};
  const metricsdk::InstrumentOptions ping{.unit = "ms", .bucket_boundaries = kPingLatencyBucketsMs};
  return replicationMetrics{
      .overallLagGauge = tdotel::Int64Gauge(log, "tandry_overall_lag_seconds", seconds),
      .crudLagGauge = tdotel::Int64Gauge(log, "tandry_crud_lag_seconds", seconds),
      .ddlLagGauge = tdotel::Int64Gauge(log, "tandry_ddl_lag_seconds", seconds),
      .verifierLagGauge = tdotel::Int64Gauge(log, "verifier_lag_time", seconds),
      .srcPingLatencyMs = tdotel::Int64Histogram(log, "tandry_src_ping_latency", ping),
      .dstPingLatencyMs = tdotel::Int64Histogram(log, "tandry_dst_ping_latency", ping),
      .srcUnavailableCount = tdotel::Int64Counter(log, "tandry_src_unavailable"),
      .dstUnavailableCount = tdotel::Int64Counter(log, "tandry_dst_unavailable"),
  };
}

// Measures all three lags against the same source time, so they describe one moment. Each may be
// absent by itself: with a source time of 1000, an overall point of 990, a CRUD point of 995 and
// no DDL applied yet, the result is 10, 5 and absent.
Lag Tandry::lagTimes(std::optional<bson::Timestamp> src_ts) const {
  if (!Stats) return Lag{};
  return Lag{
      .OverallLagSeconds = tsDiff(src_ts, ToOptional(Stats->GetLastAppliedTs())),
      .CRUDLagSeconds = tsDiff(src_ts, ToOptional(Stats->GetMinimumLastAppliedCrudTs())),
      .DDLLagSeconds = tsDiff(src_ts, ToOptional(Stats->GetLastAppliedDDLTs())),
  };
}

// Overall and CRUD lag are 0 even without statistics, while DDL lag is 0 only once some DDL
// timestamp has been recorded; otherwise it stays absent, as in lagTimes.
Lag Tandry::zeroLag() const {
  Lag lag{.OverallLagSeconds = 0, .CRUDLagSeconds = 0, .DDLLagSeconds = std::nullopt};
  if (Stats && Stats->GetLastAppliedDDLTs().IsSome()) lag.DDLLagSeconds = 0;
  return lag;
}

std::optional<bson::Timestamp> Tandry::sourceLastOpTime(const tdcontext::C& ctx) const {
  // The flag is tested before the service pointer is read, so a call made before initialization
  // answers absent without touching the pointer.
  if (!isInitialized_.load()) return std::nullopt;
  // The local shared_ptr keeps the service alive through a fetch that may take long.
  std::shared_ptr<lastop::LastOperationService> svc = LastOpFetchingService;
  if (!svc) return std::nullopt;
  std::optional<bson::Timestamp> ts;
  // The lambda writes ts by reference and ts is returned right afterwards, so it has to run to its
  // end within this call.
  util::slowness::RunAndDetect(
      ctx.GetLogger(), kLongWaitInterval, "getting the source cluster's last op time",
      [&] { ts = svc->GetLastOpTime(); }, ctx.clock());
  return ts;
}

// May wait on the source's last op time. An unknown time or missing statistics both come out as an
// absent lag.
std::optional<uint32_t> Tandry::overallLagTime(const tdcontext::C& ctx) const {
  return overallLagFrom(sourceLastOpTime(ctx), Stats.get());
}

void Tandry::registerPhaseAndStateGauges(const tdcontext::C& ctx) {
  // Later calls do nothing, so the gauges keep the logger of the first call and the callback is
  // registered once.
  std::call_once(phaseGaugesOnce_, [&] {
    const shared::logger::Logger& log = ctx.GetLogger();
    metricsdk::Int64ObservableGauge phase = tdotel::Int64ObservableGauge(log, "tandry_phase");
    metricsdk::Int64ObservableGauge stage = tdotel::Int64ObservableGauge(log, "tandry_cea_stage");
    phaseGaugesRegistration_ = std::make_shared<metricsdk::Registration>(tdotel::RegisterCallback(
        log,
        [cached = cachedProgress_, phase, stage](metricsdk::Observer& o) -> base::Error {
          // The value is a constant 1 and the phase itself travels as an attribute, since a gauge
          // cannot carry text. The phase and the stage are loaded separately, so one scrape may
          // pair a new phase with the previous stage.
          o.ObserveInt64(
              phase, 1,
              tdotel::WithGlobalAttributes({metricsdk::String("phase", cached->phase.Load())}));
          o.ObserveInt64(stage, cached->ceaStage.load(), tdotel::WithGlobalAttributes());
          return nullptr;
        },
        {phase, stage}));
  });
}

void Tandry::addHostLoadMetrics(const tdcontext::C& ctx) {
  std::call_once(hostLoadOnce_, [&] {
    const shared::logger::Logger& log = ctx.GetLogger();
    metricsdk::Int64ObservableGauge cpu =
        tdotel::Int64ObservableGauge(log, "tandry_host_cpu_usage", {.unit = "%"});
    metricsdk::Int64ObservableGauge mem =
        tdotel::Int64ObservableGauge(log, "tandry_host_memory_percent_used", {.unit = "%"});
    // Sampled on its own schedule from now on, for as long as the callback lives.
    auto sampler = std::make_shared<util::hostload::CPUSampler>(ctx.clock(), kCPUSampleInterval);
    // The callback owns copies of the logger, the gauges and the sampler pointer, so it does not
    // depend on ctx after this method returns.
    hostLoadRegistration_ = std::make_shared<metricsdk::Registration>(
        tdotel::RegisterCallback(log,
                                 [log, cpu, mem, sampler](metricsdk::Observer& o) -> base::Error {
                                   // A failed reading is left out instead of being reported as 0,
                                   // and does not stop the memory reading; the callback returns no
                                   // error either way.
                                   if (std::optional<int64_t> pct = cpuUsage(log, *sampler)) {
                                     o.ObserveInt64(cpu, *pct, tdotel::WithGlobalAttributes());
                                   }
                                   if (std::optional<int64_t> pct = memoryUsage(log)) {
                                     o.ObserveInt64(mem, *pct, tdotel::WithGlobalAttributes());
                                   }
                                   return nullptr;
                                 },
                                 {cpu, mem}));
  });
}

}  // namespace tandry
