/*
 * Creates the instruments that measure a change stream reader and writes single measurements to
 * them. newReaderMetrics returns them in a struct that the caller keeps, and the recording
 * functions take that struct by const reference along with the watched side, so nothing is stored
 * here. Each call records one value and attaches its attributes at that moment.
 */
#include "verifier/csr/metrics.h"

#include <string>

#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"

namespace verifier::csr {

namespace tdotel = tandry::tdotel;
namespace metricsdk = tandry::metricsdk;

// The bucket boundaries set the resolution of the histograms. A send blocked for 30 ms counts
// between 25 and 50, and a batch of 750 events between 500 and 1000; values above 10000 share the
// last bucket in both.
readerMetrics newReaderMetrics(const shared::logger::Logger& logger) {
  return readerMetrics{
      .csrCRUDEventsReadCounter =
          tdotel::Int64Counter(logger, "verifier_auditor_change_stream_reader_crud_events_read"),
      .csrEventSendBlockedDurHistogram = tdotel::Int64Histogram(
          logger, "verifier_csr_event_send_blocked_duration",
          {.unit = "ms",
           .description =
               "Time (ms) the change stream reader blocks while sending an event bundle to the "
               "auditor over the unbuffered event bundle channel. High values indicate consumer "
               "backpressure: the auditor is not keeping up with the change stream and is "
               "throttling the reader. Values near zero indicate the auditor is keeping pace and "
               "the reader is rarely blocked.",
           .bucket_boundaries = {1, 5, 10, 25, 50, 100, 500, 1000, 5000, 10000}}),
      .csrBatchSizeHist = tdotel::Int64Histogram(
          logger, "verifier_auditor_change_stream_reader_batch_size",
          {.description = "The number of events returned by a single change stream getMore",
           .bucket_boundaries = {1, 10, 100, 500, 1000, 5000, 10000}}),
  };
}

void addCRUDEventRead(const readerMetrics& m, const quarrogo::clienttype::ClientType& side,
                      std::string_view op_type) {
  // Adds one per event, so the total for a side is the sum over its eventOpType values.
  m.csrCRUDEventsReadCounter.Add(
      1, tdotel::WithGlobalAttributes({metricsdk::String("clientType", side.String()),
                                       metricsdk::String("eventOpType", std::string(op_type))}));
}

void recordSendBlocked(const readerMetrics& m, const quarrogo::clienttype::ClientType& side,
                       int64_t ms) {
  m.csrEventSendBlockedDurHistogram.Record(
      ms, tdotel::WithGlobalAttributes({metricsdk::String("clientType", side.String())}));
}

void recordBatchSize(const readerMetrics& m, const quarrogo::clienttype::ClientType& side,
                     int64_t events) {
  m.csrBatchSizeHist.Record(
      events, tdotel::WithGlobalAttributes({metricsdk::String("clientType", side.String())}));
}

}  // namespace verifier::csr
