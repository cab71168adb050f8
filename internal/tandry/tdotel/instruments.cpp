/*
 * Creates metric instruments and registers observation callbacks on one meter shared by the whole
 * process. Each instrument constructor is a macro expansion that passes the matching Meter member
 * to the Make template, which calls it, logs a reported error and hands back the instrument either
 * way. RegisterCallback takes the same route for callbacks, but also gives the error to a caller
 * that asks for it.
 */
#include "internal/tandry/tdotel/instruments.h"

#include "base/format.h"

namespace tandry::tdotel {
namespace {

template <class Instrument>
Instrument Make(const shared::logger::Logger& logger, std::string_view name,
                metricsdk::InstrumentOptions options,
                Instrument (metricsdk::Meter::*make)(std::string_view, metricsdk::InstrumentOptions,
                                                     base::Error*)) {
  base::Error err;
  Instrument instrument = (ProcessMeter().*make)(name, std::move(options), &err);
  if (err) {
    logger.Warn()
        .AnErr("metricError", err)
        .Msg(base::Sprintf("Got an error creating the %#q metric.", name));
  }
  return instrument;
}

}  // namespace

metricsdk::Meter& ProcessMeter() {
  // Built on first use and not deleted here, so the reference stays valid even while other static
  // objects are destroyed at exit.
  static metricsdk::Meter* const meter =
      new metricsdk::Meter(metricsdk::GlobalMeterProvider().GetMeter(kMeterName));
  return *meter;
}

// The function has the same name as the type it returns, so inside this namespace the bare name
// means the function; the type needs its metricsdk:: prefix.
#define TANDRY_TDOTEL_CONSTRUCTOR(Type)                                                      \
  metricsdk::Type Type(const shared::logger::Logger& logger, std::string_view name,          \
                       metricsdk::InstrumentOptions options) {                               \
    return Make<metricsdk::Type>(logger, name, std::move(options), &metricsdk::Meter::Type); \
  }
TANDRY_TDOTEL_CONSTRUCTOR(Int64Counter)
TANDRY_TDOTEL_CONSTRUCTOR(Int64UpDownCounter)
TANDRY_TDOTEL_CONSTRUCTOR(Int64Histogram)
TANDRY_TDOTEL_CONSTRUCTOR(Int64Gauge)
TANDRY_TDOTEL_CONSTRUCTOR(Int64ObservableGauge)
TANDRY_TDOTEL_CONSTRUCTOR(Float64Histogram)
TANDRY_TDOTEL_CONSTRUCTOR(Float64Gauge)
TANDRY_TDOTEL_CONSTRUCTOR(Float64ObservableGauge)
#undef TANDRY_TDOTEL_CONSTRUCTOR

metricsdk::Registration RegisterCallback(
    const shared::logger::Logger& logger, metricsdk::Callback callback,
    std::vector<metricsdk::internal_metricsdk::InstrumentHandle> instruments, base::Error* err) {
  base::Error failure;
  metricsdk::Registration registration =
      ProcessMeter().RegisterCallback(std::move(callback), std::move(instruments), &failure);
  if (failure)
    logger.Warn().Err(failure).Msg("Failed to register resume data phase gauge callback.");
  // Written on success too, so an error the caller's variable held before does not survive the
  // call.
  if (err) *err = failure;
  return registration;
}

}  // namespace tandry::tdotel
