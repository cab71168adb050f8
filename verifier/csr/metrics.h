// readerMetrics: the three instruments of one change stream reader, made on the process meter when
// the reader is made. Every measurement carries clientType (the watched side) beside the global
// attributes; the counter also carries eventOpType. Safe for concurrent use.

#pragma once

#include <cstdint>
#include <string_view>

#include "internal/tandry/metricsdk/instrument.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/logger/logger.h"

namespace verifier::csr {

struct readerMetrics {
  tandry::metricsdk::Int64Counter csrCRUDEventsReadCounter;
  tandry::metricsdk::Int64Histogram csrEventSendBlockedDurHistogram;
  tandry::metricsdk::Int64Histogram csrBatchSizeHist;
};

// Creation problems are logged through logger and never fail the reader.
[[nodiscard]] readerMetrics newReaderMetrics(const shared::logger::Logger& logger);

void addCRUDEventRead(const readerMetrics& m, const quarrogo::clienttype::ClientType& side,
                      std::string_view op_type);
void recordSendBlocked(const readerMetrics& m, const quarrogo::clienttype::ClientType& side,
                       int64_t ms);
void recordBatchSize(const readerMetrics& m, const quarrogo::clienttype::ClientType& side,
                     int64_t events);

}  // namespace verifier::csr
