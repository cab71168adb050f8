/*
 * Creates the instruments and registers the callbacks of the process meter. The four typed
 * functions share one template, which takes a pointer to a Meter member function, calls it and
 * logs whatever error comes back. Callback registration follows the same pattern with its own log
 * line. Nothing is kept between calls, and no error reaches the caller other than through the log.
 */
#include "internal/tandry/metrics/instruments.h"

#include <utility>

#include "base/format.h"

namespace tandry::metrics {
namespace {

// Fetches the meter afresh on every call, so this code holds no meter and depends only on what the
// global provider returns at that moment.
metricsdk::Meter ProcessMeter() { return metricsdk::GlobalMeterProvider().GetMeter("tandry"); }

void LogCreationError(const shared::logger::Logger& logger, std::string_view name,
                      const base::Error& err) {
  // An error that tests false means success, so callers may pass the result on unconditionally.
  if (!err) return;
  logger.Warn()
      .AnErr("metricError", err)
      .Msg(base::Sprintf("Got an error creating the %#q metric.", name));
}

// Makes the instrument through make (a Meter member) and logs the meter's error.
template <class Make>
auto Create(const shared::logger::Logger& logger, std::string_view name,
            metricsdk::InstrumentOptions opts, Make make) {
  base::Error err;
  metricsdk::Meter meter = ProcessMeter();
  // The error arrives through the out parameter, not the return value, so instrument is set either
  // way. opts is moved because it is not needed again, while name is still read by the log call
  // below.
  auto instrument = (meter.*make)(name, std::move(opts), &err);
  LogCreationError(logger, name, err);
  return instrument;
}

}  // namespace

metricsdk::Int64Counter Int64Counter(const shared::logger::Logger& logger, std::string_view name,
                                     metricsdk::InstrumentOptions opts) {
  // The member pointer fixes both the instrument kind and, through deduction, the type that Create
  // returns.
  return Create(logger, name, std::move(opts), &metricsdk::Meter::Int64Counter);
}

metricsdk::Int64UpDownCounter Int64UpDownCounter(const shared::logger::Logger& logger,
                                                 std::string_view name,
                                                 metricsdk::InstrumentOptions opts) {
  return Create(logger, name, std::move(opts), &metricsdk::Meter::Int64UpDownCounter);
}

metricsdk::Int64Histogram Int64Histogram(const shared::logger::Logger& logger,
                                         std::string_view name, metricsdk::InstrumentOptions opts) {
  return Create(logger, name, std::move(opts), &metricsdk::Meter::Int64Histogram);
}

metricsdk::Float64ObservableGauge Float64ObservableGauge(const shared::logger::Logger& logger,
                                                         std::string_view name,
                                                         metricsdk::InstrumentOptions opts) {
  return Create(logger, name, std::move(opts), &metricsdk::Meter::Float64ObservableGauge);
}

metricsdk::Registration RegisterCallback(
    const shared::logger::Logger& logger, metricsdk::Callback callback,
    std::vector<metricsdk::internal_metricsdk::InstrumentHandle> instruments) {
  base::Error err;
  metricsdk::Registration registration =
      ProcessMeter().RegisterCallback(std::move(callback), std::move(instruments), &err);
  // Logged before returning, and the registration is returned on both paths.
  if (err) {
    logger.Warn().AnErr("error", err).Msg("Failed to register resume data phase gauge callback.");
  }
  return registration;
}

}  // namespace tandry::metrics
