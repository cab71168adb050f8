// Instruments on the process meter ("tandry" of the global meter provider). Creation never fails
// the caller: when the meter reports an error it is logged at warn level and the instrument the
// meter returned is used all the same. Every function may be called from any thread.
//
//   metricsdk::Int64Counter done = metrics::Int64Counter(logger, "tandry_done_count", {});
//   done.Add(1, metrics::WithGlobalAttributes());

#pragma once

#include <string_view>
#include <vector>

#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "shared/logger/logger.h"

namespace tandry::metrics {

metricsdk::Int64Counter Int64Counter(const shared::logger::Logger& logger, std::string_view name,
                                     metricsdk::InstrumentOptions opts = {});
metricsdk::Int64UpDownCounter Int64UpDownCounter(const shared::logger::Logger& logger,
                                                 std::string_view name,
                                                 metricsdk::InstrumentOptions opts = {});
metricsdk::Int64Histogram Int64Histogram(const shared::logger::Logger& logger,
                                         std::string_view name,
                                         metricsdk::InstrumentOptions opts = {});
metricsdk::Float64ObservableGauge Float64ObservableGauge(const shared::logger::Logger& logger,
                                                         std::string_view name,
                                                         metricsdk::InstrumentOptions opts = {});

// Registers callback for the instruments on the process meter. A failure is logged at warn level
// and the registration the meter returned is handed back.
metricsdk::Registration RegisterCallback(
    const shared::logger::Logger& logger, metricsdk::Callback callback,
    std::vector<metricsdk::internal_metricsdk::InstrumentHandle> instruments);

}  // namespace tandry::metrics
