/*
 * Keeps a short sliding window of read rates behind a mutex and turns it into a gauge value only
 * when a collection asks for one, while durations go straight into histograms.
 * newCollectionCopyMetrics must run first, since it fills in the instruments that the record
 * functions write to. From then on recordRate and observeReadRate meet only in the window, one
 * adding to it and the other averaging it under the same lock.
 */
#include "internal/tandry/collection_copy_metrics.h"

#include <chrono>

#include "base/format.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"

namespace tandry {

namespace {

// Both duration histograms share these fourteen ascending bucket edges, built once on first use.
const std::vector<double>& LatencyBoundsMs() {
  static const std::vector<double> bounds = {1,   2,   5,    10,   30,    60,    120,
                                             250, 500, 1000, 6000, 10000, 60000, 600000};
  return bounds;
}

// duration_cast drops the fraction, so 1900 microseconds count as 1 and anything under a
// millisecond is recorded as 0.
int64_t WholeMilliseconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

collectionCopyMetrics::~collectionCopyMetrics() { gaugeRegistration.Unregister(); }

void collectionCopyMetrics::recordRate(double rate) {
  base::MutexLock lock(mu_);
  // Making room before the append keeps the window from ever exceeding its limit, and erasing at
  // the front keeps it in arrival order.
  if (bytesReadPerSecondRates_.size() >= kCollectionCopyReadRateWindow) {
    bytesReadPerSecondRates_.erase(bytesReadPerSecondRates_.begin());
  }
  bytesReadPerSecondRates_.push_back(rate);
}

std::vector<double> collectionCopyMetrics::Rates() const {
  base::MutexLock lock(mu_);
  return bytesReadPerSecondRates_;
}

base::Error collectionCopyMetrics::observeReadRate(metricsdk::Observer& o) const {
  base::MutexLock lock(mu_);
  if (bytesReadPerSecondRates_.empty()) return nullptr;
  double sum = 0;
  for (double r : bytesReadPerSecondRates_) sum += r;
  // This also keeps a misleading mean of 0 out of the gauge; the message carries the whole window.
  if (sum == 0) {
    return base::New(base::Sprintf("collection copy read rates were all recorded as 0 - %v",
                                   bytesReadPerSecondRates_));
  }
  // The divisor is the number of rates held, not the window size: after only 100 and 300 the gauge
  // shows 200.
  o.ObserveFloat64(bytesReadPerSecondGauge,
                   sum / static_cast<double>(bytesReadPerSecondRates_.size()),
                   tdotel::WithGlobalAttributes());
  return nullptr;
}

std::shared_ptr<collectionCopyMetrics> newCollectionCopyMetrics(const tdcontext::C& ctx) {
  const shared::logger::Logger& log = ctx.GetLogger();
  auto m = std::make_shared<collectionCopyMetrics>();
  m->bytesReadPerSecondGauge = tdotel::Float64ObservableGauge(
      log, "tandry_collection_copy_partition_copy_bytes_read_per_second",
      {.description =
           "Mean bytes read per second from the source during collection copy across multiple "
           "partitions"});
  m->getMoreDurationHistogram = tdotel::Int64Histogram(
      log, "tandry_collection_copy_source_getmore_duration",
      {.unit = "ms",
       .description = "Latency of getMore round trips to the source during collection copy",
       .bucket_boundaries = LatencyBoundsMs()});
  m->readerSendDurationHistogram = tdotel::Int64Histogram(
      log, "tandry_collection_copy_reader_send_duration",
      {.unit = "ms",
       .description = "Time the partition reader spends idle during collection copy",
       .bucket_boundaries = LatencyBoundsMs()});
  m->partitionCopierMetrics = partitions::CreatePartitionCopierMetrics(ctx);
  // A strong pointer in the callback would form a cycle through gaugeRegistration, and the
  // destructor that unregisters the callback would never run.
  std::weak_ptr<const collectionCopyMetrics> weak = m;
  m->gaugeRegistration =
      tdotel::RegisterCallback(log,
                               [weak](metricsdk::Observer& o) -> base::Error {
                                 std::shared_ptr<const collectionCopyMetrics> self = weak.lock();
                                 // The locked pointer keeps the object alive until the observation
                                 // returns.
                                 return self ? self->observeReadRate(o) : nullptr;
                               },
                               {m->bytesReadPerSecondGauge});
  return m;
}

void recordCollectionCopyBytesReadPerSecondRate(collectionCopyMetrics* m, double rate) {
  if (m == nullptr) return;
  m->recordRate(rate);
}

void recordGetMoreDuration(collectionCopyMetrics* m, const tdcontext::C&, base::Duration d,
                           const std::vector<metricsdk::KeyValue>& attrs) {
  if (m == nullptr) return;
  m->getMoreDurationHistogram.Record(WholeMilliseconds(d), tdotel::WithGlobalAttributes(attrs));
}

void recordPartitionIdleDuration(collectionCopyMetrics* m, const tdcontext::C&, base::Duration d) {
  if (m == nullptr) return;
  m->readerSendDurationHistogram.Record(WholeMilliseconds(d), tdotel::WithGlobalAttributes());
}

}  // namespace tandry
