// The collection copy metrics: the mean of the last ten per-batch read rates (an observable gauge),
// the durations of getMore round trips to the source and the time a partition reader spends
// handing buffers over (millisecond histograms), and the partition copier metrics. One object per
// process, shared by every run of the collection copy phase.
//
//   std::shared_ptr<collectionCopyMetrics> m = newCollectionCopyMetrics(ctx);
//   recordGetMoreDuration(m.get(), ctx, elapsed, collection_attrs);
//
// The record functions take the object by pointer: an absent object (null) makes them do nothing.
// Every function may be called from any thread; the gauge callback runs on the collecting thread.

#pragma once

#include <memory>
#include <vector>

#include "base/duration.h"
#include "base/thread_annotations.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/partitions/copier_metrics.h"
#include "internal/tandry/tdcontext/context.h"

namespace tandry {

// How many read rates the gauge averages.
inline constexpr size_t kCollectionCopyReadRateWindow = 10;

class collectionCopyMetrics {
 public:
  collectionCopyMetrics() = default;
  collectionCopyMetrics(const collectionCopyMetrics&) = delete;
  collectionCopyMetrics& operator=(const collectionCopyMetrics&) = delete;
  // Unregisters the gauge's callback (which holds this object weakly, so a collection running
  // meanwhile observes nothing rather than a destroyed object).
  ~collectionCopyMetrics();

  // Appends a rate (bytes per second) to the window, dropping the oldest past ten.
  void recordRate(double rate) EXCLUDES(mu_);
  // The window, oldest first.
  std::vector<double> Rates() const EXCLUDES(mu_);

  // The gauge callback's work: observes the window's mean; an empty window observes nothing, and
  // one whose rates sum to 0 observes nothing and reports "collection copy read rates were all
  // recorded as 0 - [...]".
  base::Error observeReadRate(metricsdk::Observer& o) const EXCLUDES(mu_);

  metricsdk::Float64ObservableGauge bytesReadPerSecondGauge;
  metricsdk::Int64Histogram getMoreDurationHistogram;
  metricsdk::Int64Histogram readerSendDurationHistogram;
  partitions::PartitionCopierMetrics partitionCopierMetrics;
  metricsdk::Registration gaugeRegistration;

 private:
  mutable base::Mutex mu_;
  std::vector<double> bytesReadPerSecondRates_ GUARDED_BY(mu_);
};

// Creates the three instruments and the partition copier metrics, and registers the gauge's
// callback; a failure to make either is only logged.
std::shared_ptr<collectionCopyMetrics> newCollectionCopyMetrics(const tdcontext::C& ctx);

void recordCollectionCopyBytesReadPerSecondRate(collectionCopyMetrics* m, double rate);
// The duration in whole milliseconds (truncated), with the global attributes and attrs.
void recordGetMoreDuration(collectionCopyMetrics* m, const tdcontext::C& ctx, base::Duration d,
                           const std::vector<metricsdk::KeyValue>& attrs);
// The duration in whole milliseconds (truncated), with the global attributes.
void recordPartitionIdleDuration(collectionCopyMetrics* m, const tdcontext::C& ctx,
                                 base::Duration d);

}  // namespace tandry
