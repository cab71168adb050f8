/*
 * Builds the set of instruments through which the buffer service reports its work.
 * newBufferServiceMetrics takes nothing but the logger from the context, passes it to each
 * instrument it makes, and returns the set by value, so the caller owns it. The three duration
 * histograms share one list of bounds in milliseconds, the unit WholeMilliseconds yields.
 */
#include "internal/tandry/bufferservice/metrics.h"

#include <vector>

#include "internal/tandry/tdotel/instruments.h"

namespace tandry::bufferservice {

bufferServiceMetrics newBufferServiceMetrics(const tdcontext::C& ctx) {
  const shared::logger::Logger& log = ctx.GetLogger();
  // Bounds in milliseconds, from 1 ms to ten minutes, in rising order as a histogram needs. A wait
  // of 45 ms counts in the bucket between 30 and 60; anything over 600000 shares the last, open
  // one.
  const std::vector<double> durations = {1,   2,   5,    10,   30,    60,    120,
                                         250, 500, 1000, 6000, 10000, 60000, 600000};
  // Designated initializers must name the fields in the order bufferServiceMetrics declares them,
  // so a new instrument goes at the same place in both.
  return bufferServiceMetrics{
      .docsProcessedCounter = tdotel::Int64Counter(
          log, "tandry_buffer_service_docs_processed_count",
          {.description = "Total number of documents processed by the buffer service"}),
      .bytesProcessedCounter = tdotel::Int64Counter(
          log, "tandry_buffer_service_bytes_processed_count",
          {.description = "Total number of bytes processed by the buffer service"}),
      .docSizeHistogram =
          tdotel::Int64Histogram(log, "tandry_buffer_service_doc_size",
                                 {.unit = "byte",
                                  .bucket_boundaries = {1024, 10240, 102400, 1048576, 5242880,
                                                        10485760, 15728640, 16777216}}),
      .insertionsCounter = tdotel::Int64Counter(
          log, "tandry_buffer_service_insertions_count",
          {.description =
               "Total number of insertions done by the buffer service's bulk inserters"}),
      .docBuffersInChannelCounter = tdotel::Int64UpDownCounter(
          log, "tandry_buffer_service_doc_buffers_in_channel_count",
          {.description = "Number of doc buffers in use by the doc buffer channel"}),
      .inserterIdleDurationHistogram = tdotel::Int64Histogram(
          log, "tandry_buffer_service_inserter_recv_duration",
          {.unit = "ms",
           .description = "Time the buffer service's inserters spend idle (waiting for doc buffer)",
           .bucket_boundaries = durations}),
      .inserterRateLimitedDurationHistogram = tdotel::Int64Histogram(
          log, "tandry_buffer_service_inserter_rate_limited_duration",
          {.unit = "ms",
           .description = "Time the buffer service's inserters spend waiting for the rate limiter",
           .bucket_boundaries = durations}),
      .insertionDurationHistogram = tdotel::Int64Histogram(
          log, "tandry_buffer_service_insert_duration",
          {.unit = "ms",
           .description = "Time the buffer service's bulk inserters take to write doc buffers to "
                          "the destination",
           .bucket_boundaries = durations}),
  };
}

}  // namespace tandry::bufferservice
