/*
 * Builds the instruments a batch writer records to, together with one attribute set that names the
 * client and the writer. Nothing is measured here, and the instruments are created without those
 * attributes, so a recording call has to pass attrs along with its value.
 */
#include "verifier/aggregator/writer_metrics.h"

#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"

namespace verifier::aggregator {

namespace tdotel = tandry::tdotel;
namespace metricsdk = tandry::metricsdk;

// The instrument names are fixed and do not depend on the arguments. Series from different clients
// or writers can therefore be told apart only by clientType and writerType in attrs.
writerMetrics newWriterMetrics(const shared::logger::Logger& logger,
                               const quarrogo::clienttype::ClientType& client_type,
                               const std::string& writer_type) {
  // The fields are set in the order the struct declares them, which designated initializers
  // require. A batch that takes 30 ms falls between the boundaries 25 and 50; one above 10000 ms
  // lands in the open last bucket.
  return writerMetrics{
      .handleBatchTimerHistogram =
          tdotel::Int64Histogram(logger, "verifier_batch_writer_handle_batch_total_time",
                                 {.unit = "ms",
                                  .description = "Time to handle one batch of payloads.",
                                  .bucket_boundaries = {10, 25, 50, 100, 500, 1000, 5000, 10000}}),
      .payloadsProcessedHistogram = tdotel::Int64Histogram(
          logger, "verifier_batch_writer_handle_batch_payloads_processed_total",
          {.description = "Payloads handled in one batch."}),
      .bufferWaitForLockDurHistogram =
          tdotel::Int64Histogram(logger, "verifier_batch_writer_buffer_wait_for_lock_dur",
                                 {.unit = "ms",
                                  .description = "Wait for a payload buffer's lock.",
                                  .bucket_boundaries = {0, 5, 25, 50, 500, 1000, 5000}}),
      .tokenAcquireDurHistogram =
          tdotel::Int64Histogram(logger, "verifier_batch_writer_token_acquire_dur",
                                 {.unit = "ms",
                                  .description = "Wait for a writer limiter token.",
                                  .bucket_boundaries = {1, 5, 10, 50, 100, 500, 1000, 5000}}),
      .inFlightFlushesGauge =
          tdotel::Int64UpDownCounter(logger, "verifier_batch_writer_in_flight_flushes",
                                     {.description = "Payload buffer flushes under way."}),
      .attrs = tdotel::WithGlobalAttributes({metricsdk::String("clientType", client_type.String()),
                                             metricsdk::String("writerType", writer_type)}),
  };
}

}  // namespace verifier::aggregator
