// writerMetrics: the instruments both batch writers record, on the process meter. Every
// measurement carries clientType and writerType with the global attributes. The handles are
// cheap copies; record from any thread.

#pragma once

#include <string>

#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/logger/logger.h"

namespace verifier::aggregator {

struct writerMetrics {
  tandry::metricsdk::Int64Histogram handleBatchTimerHistogram;
  tandry::metricsdk::Int64Histogram payloadsProcessedHistogram;
  tandry::metricsdk::Int64Histogram bufferWaitForLockDurHistogram;
  tandry::metricsdk::Int64Histogram tokenAcquireDurHistogram;
  tandry::metricsdk::Int64UpDownCounter inFlightFlushesGauge;
  // clientType, writerType and the global attributes.
  tandry::metricsdk::MeasurementAttributes attrs;
};

// The instruments (a creation failure is logged and the instrument records nothing).
writerMetrics newWriterMetrics(const shared::logger::Logger& logger,
                               const quarrogo::clienttype::ClientType& client_type,
                               const std::string& writer_type);

}  // namespace verifier::aggregator
