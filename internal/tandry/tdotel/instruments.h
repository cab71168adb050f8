// The process meter ("tandry" on the process-wide meter provider) and the constructors every
// component makes its instruments with. Creation never fails the caller: a problem the meter
// reports is logged at warn and the instrument it returned is used all the same. Instruments made
// before SetupOTelSDK record from the moment its readers are attached. Any thread may call these.
//
//   metricsdk::Int64Counter copied = tdotel::Int64Counter(
//       logger, "tandry_documents_copied", {.unit = "{document}", .description = "..."});
//   copied.Add(n, tdotel::WithGlobalAttributes());

#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "shared/logger/logger.h"

namespace tandry::tdotel {

inline constexpr char kMeterName[] = "tandry";

// The process meter. The reference lives as long as the process.
metricsdk::Meter& ProcessMeter();

// Each logs "Got an error creating the %#q metric." at warn (the error under metricError) when the
// meter reports one.
metricsdk::Int64Counter Int64Counter(const shared::logger::Logger& logger, std::string_view name,
                                     metricsdk::InstrumentOptions options = {});
metricsdk::Int64UpDownCounter Int64UpDownCounter(const shared::logger::Logger& logger,
                                                 std::string_view name,
                                                 metricsdk::InstrumentOptions options = {});
metricsdk::Int64Histogram Int64Histogram(const shared::logger::Logger& logger,
                                         std::string_view name,
                                         metricsdk::InstrumentOptions options = {});
metricsdk::Int64Gauge Int64Gauge(const shared::logger::Logger& logger, std::string_view name,
                                 metricsdk::InstrumentOptions options = {});
metricsdk::Int64ObservableGauge Int64ObservableGauge(const shared::logger::Logger& logger,
                                                     std::string_view name,
                                                     metricsdk::InstrumentOptions options = {});
metricsdk::Float64Histogram Float64Histogram(const shared::logger::Logger& logger,
                                             std::string_view name,
                                             metricsdk::InstrumentOptions options = {});
metricsdk::Float64Gauge Float64Gauge(const shared::logger::Logger& logger, std::string_view name,
                                     metricsdk::InstrumentOptions options = {});
metricsdk::Float64ObservableGauge Float64ObservableGauge(const shared::logger::Logger& logger,
                                                         std::string_view name,
                                                         metricsdk::InstrumentOptions options = {});

// Registers callback for the observable instruments on the process meter. On failure logs
// "Failed to register resume data phase gauge callback." at warn (the error under error), stores
// the error in *err when err is not null, and returns the empty registration the meter returned.
[[nodiscard]] metricsdk::Registration RegisterCallback(
    const shared::logger::Logger& logger, metricsdk::Callback callback,
    std::vector<metricsdk::internal_metricsdk::InstrumentHandle> instruments,
    base::Error* err = nullptr);

}  // namespace tandry::tdotel
