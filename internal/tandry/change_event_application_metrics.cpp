/*
 * Turns the state of the CRUD stream groups and the memory limiter into five gauges. One function
 * creates the instruments, and another registers a callback that takes a new reading at each
 * collection and reports it. The reading itself is a separate function that touches no instrument,
 * and values it cannot compute stay unset and are not reported. Registration must be ended through
 * the function it returns.
 */
#include "internal/tandry/change_event_application_metrics.h"

#include <utility>

#include "internal/tandry/change_event_application.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"

namespace tandry {

ceaGaugeReadings readCEAGauges(const tdcontext::C& ctx,
                               const std::vector<const cea::stats::CRUDGroupReadings*>& crud,
                               const cea::CEAMemoryLimiter& limiter) {
  ceaGaugeReadings r;
  size_t reader_waiting = 0, reader_capacity = 0;
  size_t proc_waiting = 0, proc_capacity = 0;
  std::vector<cea::stats::CRUDStatsReport> reports;
  // Waiting counts and capacities are summed over the groups before dividing, so the ratio is
  // weighted by capacity: 250,000 events in one of four reader queues of 250,000 each give 0.25,
  // not 1.
  for (const cea::stats::CRUDGroupReadings* g : crud) {
    const auto [waiting, capacity] = g->ReaderQueue();
    reader_waiting += waiting;
    reader_capacity += capacity;
    const auto [per_processor, cap0] = g->ProcessorQueues();
    for (size_t n : per_processor) proc_waiting += n;
    // The group reports one queue's capacity, taken to hold for each of its processors: 4
    // processors at 1,000 add 4,000, and 500 waiting events over them come to 0.125.
    if (cap0) proc_capacity += per_processor.size() * *cap0;
    if (const cea::stats::CRUDStatsGuard* guard = g->StatsGuard()) {
      // The statistics are reached only inside the guard's callback; the report made there is what
      // outlives it.
      guard->Load(
          [&](const cea::stats::PerGroupCRUDStats& s) { reports.push_back(s.GetReport()); });
    }
  }
  // With no groups the capacity is zero; leaving the reading unset avoids a division by zero and
  // keeps an absent queue distinct from an empty one.
  if (reader_capacity > 0) {
    r.readerToDispatcherUtilization =
        static_cast<double>(reader_waiting) / static_cast<double>(reader_capacity);
  }
  if (proc_capacity > 0) {
    r.dispatcherToProcessorUtilization =
        static_cast<double>(proc_waiting) / static_cast<double>(proc_capacity);
  }
  const double disparity =
      cea::stats::AggregateReports(reports, ctx.HiddenFlags()->EnableCoalescing).SpreadDisparity;
  // A disparity of zero is treated as no reading, so the gauge reports nothing rather than 0.
  if (disparity > 0) r.spreadDisparity = disparity;
  r.memoryLimiterBytesInUse = limiter.BytesInUse();
  // A limit of zero or less yields no saturation, though the bytes in use are still reported. With
  // a limit of 1,024 bytes, 256 in use give 0.25.
  if (limiter.ByteLimit() > 0) {
    r.memoryLimiterSaturation =
        static_cast<double>(r.memoryLimiterBytesInUse) / static_cast<double>(limiter.ByteLimit());
  }
  return r;
}

// Only creates the instruments; they receive values once registerCEAMetricsCallback has been given
// this struct.
ceaMetrics newCEAMetrics(const tdcontext::C& ctx) {
  const shared::logger::Logger& log = ctx.GetLogger();
  ceaMetrics m;
  m.readerToDispatcherAggregateChannelUtilization = tdotel::Float64ObservableGauge(
      log, "tandry_cea_reader_to_dispatcher_aggregate_channel_utilization",
      {.description = "Total utilization of reader-to-dispatcher channel(s)"});
  m.dispatcherToProcessorAggregateChannelUtilization = tdotel::Float64ObservableGauge(
      log, "tandry_cea_dispatcher_to_processor_aggregate_channel_utilization",
      {.description = "Total utilization of dispatcher-to-processor channels"});
  m.spreadDisparity = tdotel::Float64ObservableGauge(
      log, "tandry_cea_spread_disparity",
      {.description = "Coefficient of variation for event distribution across applier threads; "
                      ">5 indicates hot documents"});
  m.memoryLimiterBytesInUse = tdotel::Int64ObservableGauge(
      log, "tandry_cea_memory_limiter_bytes_in_use",
      {.description = "Current number of bytes held by the CEA memory limiter"});
  m.memoryLimiterSaturation = tdotel::Float64ObservableGauge(
      log, "tandry_cea_memory_limiter_saturation",
      {.description = "Saturation of the CEA memory limiter as a ratio of bytes in use to the byte "
                      "limit (0.0–1.0)"});
  return m;
}

std::function<void()> registerCEAMetricsCallback(
    const tdcontext::C& ctx, std::vector<std::shared_ptr<ceaComponentsObject>> crud,
    std::shared_ptr<cea::CEAMemoryLimiter> limiter, const ceaMetrics& metrics) {
  // The callback owns shared references to the groups and the limiter, so they stay alive as long
  // as it does, even if the driver lets go of them. The list after the lambda names the same five
  // instruments that the lambda observes; a new gauge has to be added in both places.
  auto registration = std::make_shared<metricsdk::Registration>(tdotel::RegisterCallback(
      ctx.GetLogger(),
      [ctx, crud = std::move(crud), limiter = std::move(limiter),
       metrics](metricsdk::Observer& o) -> base::Error {
        std::vector<const cea::stats::CRUDGroupReadings*> groups;
        // The raw pointers are used only during this call, while the captured crud vector keeps
        // the groups alive.
        for (const auto& g : crud) groups.push_back(g.get());
        const ceaGaugeReadings r = readCEAGauges(ctx, groups, *limiter);
        const auto attrs = tdotel::WithGlobalAttributes();
        if (r.readerToDispatcherUtilization) {
          o.ObserveFloat64(metrics.readerToDispatcherAggregateChannelUtilization,
                           *r.readerToDispatcherUtilization, attrs);
        }
        if (r.dispatcherToProcessorUtilization) {
          o.ObserveFloat64(metrics.dispatcherToProcessorAggregateChannelUtilization,
                           *r.dispatcherToProcessorUtilization, attrs);
        }
        if (r.spreadDisparity) o.ObserveFloat64(metrics.spreadDisparity, *r.spreadDisparity, attrs);
        o.ObserveInt64(metrics.memoryLimiterBytesInUse, r.memoryLimiterBytesInUse, attrs);
        if (r.memoryLimiterSaturation) {
          o.ObserveFloat64(metrics.memoryLimiterSaturation, *r.memoryLimiterSaturation, attrs);
        }
        return nullptr;
      },
      {metrics.readerToDispatcherAggregateChannelUtilization,
       metrics.dispatcherToProcessorAggregateChannelUtilization, metrics.spreadDisparity,
       metrics.memoryLimiterBytesInUse, metrics.memoryLimiterSaturation}));
  // Copies of the returned function share one registration through the shared pointer, so
  // whichever copy is called ends that same registration.
  return [registration] { registration->Unregister(); };
}

}  // namespace tandry
