// The instruments of one metadata client, made once per DBClient on the process meter. Every
// measurement carries clientType (the watched side) and the global attributes; durations are
// whole milliseconds. The instruments are safe for concurrent use.

#pragma once

#include <string>

#include "base/duration.h"
#include "base/error.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "shared/logger/logger.h"

namespace verifier::persistence {

struct ClientMetrics {
  tandry::metricsdk::Int64Histogram readTimerHistogram;
  tandry::metricsdk::Int64Histogram writeTimerHistogram;
  tandry::metricsdk::Int64Histogram combineChecksumsDurHistogram;
  tandry::metricsdk::Int64Histogram flushTxnDurHistogram;
  tandry::metricsdk::Int64Counter flushTxnOutcomeCounter;
  tandry::metricsdk::Int64Histogram flushTxnFnAttemptsHistogram;
};

// Creation problems are logged through logger and never fail the client.
[[nodiscard]] ClientMetrics initializeMetrics(const shared::logger::Logger& logger);

// Elapsed nanoseconds divided by 1,000,000, rounded down.
inline int64_t WholeMilliseconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1'000'000;
}

// "success" without error; "transient" when err's chain holds a server error carrying
// TransientTransactionError or UnknownTransactionCommitResult; "permanent" otherwise.
[[nodiscard]] std::string FlushOutcome(const base::Error& err);

}  // namespace verifier::persistence
