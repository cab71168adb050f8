/*
 * Builds the instruments that time and count a metadata client's batch reads, batch writes and
 * flush transactions, and sorts the error of a flush into an outcome word. Creation takes only a
 * logger and hands back one value holding the finished instruments. The outcome function keeps no
 * state and looks only at the error it is given, so it can be called at any time.
 */
#include "verifier/persistence/metrics.h"

#include "internal/tandry/tdotel/instruments.h"
#include "quarro-driver/quarro/errors.h"

namespace verifier::persistence {

namespace tdotel = tandry::tdotel;

ClientMetrics initializeMetrics(const shared::logger::Logger& logger) {
  // Boundaries are in milliseconds, like the unit of the histograms that use them. Batch timings
  // start at 5 and reach 10000; the transaction list below starts at 1 and stops at 5000.
  const std::vector<double> timer_buckets = {5, 10, 25, 50, 100, 500, 1000, 5000, 10000};
  const std::vector<double> txn_buckets = {1, 5, 10, 25, 50, 100, 500, 1000, 5000};
  return ClientMetrics{
      .readTimerHistogram =
          tdotel::Int64Histogram(logger, "verifier_batch_writer_handle_batch_read_time",
                                 {.unit = "ms",
                                  .description = "Time to read the stored hashes of one batch.",
                                  .bucket_boundaries = timer_buckets}),
      .writeTimerHistogram =
          tdotel::Int64Histogram(logger, "verifier_batch_writer_handle_batch_write_time",
                                 {.unit = "ms",
                                  .description = "Time to write the hashes of one batch.",
                                  .bucket_boundaries = timer_buckets}),
      .combineChecksumsDurHistogram = tdotel::Int64Histogram(
          logger, "verifier_batch_writer_combine_checksums_transaction_dur",
          {.unit = "ms",
           .description = "Time to fold the partial checksums into a collection checksum.",
           .bucket_boundaries = txn_buckets}),
      .flushTxnDurHistogram =
          tdotel::Int64Histogram(logger, "verifier_batch_writer_flush_txn_dur",
                                 {.unit = "ms",
                                  .description = "Time of one flush transaction.",
                                  .bucket_boundaries = txn_buckets}),
      .flushTxnOutcomeCounter =
          tdotel::Int64Counter(logger, "verifier_batch_writer_flush_transaction_outcomes_total",
                               {.description = "Flush transactions by outcome."}),
      .flushTxnFnAttemptsHistogram =
          tdotel::Int64Histogram(logger, "verifier_batch_writer_flush_transaction_fn_attempts",
                                 {.description = "How often the body of one flush transaction ran.",
                                  .bucket_boundaries = {1, 2, 3, 5, 10}}),
  };
}

std::string FlushOutcome(const base::Error& err) {
  if (!err) return "success";
  // The lookup goes through the error chain, so wrapping a server error does not change its
  // outcome. A plain error gives null here and ends as permanent.
  const auto* server = base::As<quarro::ServerError>(err);
  if (server != nullptr && (server->HasErrorLabel("TransientTransactionError") ||
                            server->HasErrorLabel("UnknownTransactionCommitResult"))) {
    return "transient";
  }
  // Also reached by a server error that carries neither label, for example one labelled only
  // RetryableWriteError.
  return "permanent";
}

}  // namespace verifier::persistence
