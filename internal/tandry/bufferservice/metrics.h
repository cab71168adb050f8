// The buffer service's instruments: documents and bytes copied into buffers, document sizes,
// insertions, buffers queued, and the time inserters spend idle, rate-limited and inserting.
// Measurements carry the process-wide attributes (G), the source collection's attributes when it
// is one of the largest collections (C), and "inserter" (I) where the table of each says so. Safe
// for use from any thread; constant after creation.

#pragma once

#include "base/duration.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/tdcontext/context.h"

namespace tandry::bufferservice {

struct bufferServiceMetrics {
  metricsdk::Int64Counter docsProcessedCounter;                    // G, C
  metricsdk::Int64Counter bytesProcessedCounter;                   // G, C
  metricsdk::Int64Histogram docSizeHistogram;                      // G, C
  metricsdk::Int64Counter insertionsCounter;                       // G, C, I
  metricsdk::Int64UpDownCounter docBuffersInChannelCounter;        // G
  metricsdk::Int64Histogram inserterIdleDurationHistogram;         // G, C, I
  metricsdk::Int64Histogram inserterRateLimitedDurationHistogram;  // G, C, I
  metricsdk::Int64Histogram insertionDurationHistogram;            // G, C, I
};

// The eight instruments on the process meter; a failure to make one is only logged.
bufferServiceMetrics newBufferServiceMetrics(const tdcontext::C& ctx);

// A duration as the duration histograms record it: whole milliseconds, truncated.
inline int64_t WholeMilliseconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace tandry::bufferservice
