// The five gauges of change event application as a whole: how full the reader-to-dispatcher and
// dispatcher-to-processor queues of the CRUD groups are, how evenly CRUD events spread over the
// applier threads, and how much of the memory limiter is in use. The driver creates them after
// building its groups, registers one callback and unregisters it on every way out.
//
//   ceaMetrics m = newCEAMetrics(ctx);
//   std::function<void()> unregister = registerCEAMetricsCallback(ctx, crud, limiter, m);
//
// The callback runs on the metrics collection thread and takes no lock of its own: queue lengths
// are momentary readings, the statistics are read under their guards' read side.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/tandry/cea/memory_limiter.h"
#include "internal/tandry/cea/stats/aggregated_log.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/tdcontext/context.h"

namespace tandry {

class ceaComponentsObject;

struct ceaMetrics {
  metricsdk::Float64ObservableGauge readerToDispatcherAggregateChannelUtilization;
  metricsdk::Float64ObservableGauge dispatcherToProcessorAggregateChannelUtilization;
  metricsdk::Float64ObservableGauge spreadDisparity;
  metricsdk::Int64ObservableGauge memoryLimiterBytesInUse;
  metricsdk::Float64ObservableGauge memoryLimiterSaturation;
};

// What one collection observes; an absent value is not observed.
struct ceaGaugeReadings {
  std::optional<double> readerToDispatcherUtilization;
  std::optional<double> dispatcherToProcessorUtilization;
  std::optional<double> spreadDisparity;
  int64_t memoryLimiterBytesInUse = 0;
  std::optional<double> memoryLimiterSaturation;
};

// The readings over the CRUD groups and the limiter; the statistics are read, not reset.
ceaGaugeReadings readCEAGauges(const tdcontext::C& ctx,
                               const std::vector<const cea::stats::CRUDGroupReadings*>& crud,
                               const cea::CEAMemoryLimiter& limiter);

ceaMetrics newCEAMetrics(const tdcontext::C& ctx);

// Registers the callback over the groups and the limiter (kept alive by it) and returns the
// function that unregisters it.
std::function<void()> registerCEAMetricsCallback(
    const tdcontext::C& ctx, std::vector<std::shared_ptr<ceaComponentsObject>> crud,
    std::shared_ptr<cea::CEAMemoryLimiter> limiter, const ceaMetrics& metrics);

}  // namespace tandry
