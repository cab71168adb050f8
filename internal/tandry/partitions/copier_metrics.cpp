/*
 * Turns the progress of partition copies into metric points. The create function names the
 * instruments and fixes their units and buckets, and the three record methods then add to them
 * without keeping state of their own. Updates take their deltas from the caller, while finishes
 * and restarts read the counts and times from the partition, so they must be recorded while it
 * still holds them. Each getter locks the partition separately, so a partition changed during a
 * call may give values from different moments.
 */
#include "internal/tandry/partitions/copier_metrics.h"

#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"

namespace tandry::partitions {

PartitionCopierMetrics CreatePartitionCopierMetrics(const tdcontext::C& ctx) {
  const shared::logger::Logger& log = ctx.GetLogger();
  // Designated initialisers must follow the order in which the struct declares its fields, so a
  // reordering in the header has to be made here too.
  return PartitionCopierMetrics{
      .BytesCopiedCounter =
          tdotel::Int64UpDownCounter(log, "tandry_collection_copy_copied_bytes_count"),
      .DocsCopiedCounter =
          tdotel::Int64UpDownCounter(log, "tandry_collection_copy_copied_docs_count"),
      .PartitionsCompletedCounter =
          tdotel::Int64Counter(log, "tandry_collection_copy_partitions_completed_count"),
      .PartitionSizeHistogram =
          tdotel::Int64Histogram(log, "tandry_collection_copy_partition_size",
                                 {.unit = "byte",
                                  .bucket_boundaries = {1024, 10240, 102400, 1048576, 10485760,
                                                        104857600, 524288000, 1073741824}}),
      .PartitionCopyDurationHistogram = tdotel::Int64Histogram(
          log, "tandry_collection_copy_copy_partition_duration",
          {.unit = "ms",
           .bucket_boundaries = {10, 30, 60, 120, 250, 500, 1000, 6000, 10000, 60000, 600000}}),
      .PartitionsDeletedCounter =
          tdotel::Int64Counter(log, "tandry_collection_copy_partitions_deleted_count",
                               {.description = "Number of partitions deleted due to a restart"}),
      .DocsDeletedCounter =
          tdotel::Int64Counter(log, "tandry_collection_copy_partition_copy_docs_deleted_count",
                               {.description = "Number of docs deleted due to a restart"}),
      .BytesDeletedCounter =
          tdotel::Int64Counter(log, "tandry_collection_copy_partition_copy_bytes_deleted_count",
                               {.description = "Number of bytes deleted due to a restart"}),
  };
}

void PartitionCopierMetrics::RecordPartitionUpdated(const tdcontext::C&, int64_t bytes,
                                                    int64_t docs) const {
  const metricsdk::AttributeSet attrs = tdotel::WithGlobalAttributes();
  BytesCopiedCounter.Add(bytes, attrs);
  DocsCopiedCounter.Add(docs, attrs);
}

void PartitionCopierMetrics::RecordPartitionFinished(const tdcontext::C& ctx,
                                                     const Partition& p) const {
  const quarrogo::option::Option<quarro::bson::Timestamp> finished = p.GetFinishedAtTs();
  // Checked before anything is recorded, so a partition without a finish time adds to none of the
  // three instruments.
  invariant::Assert(&ctx, finished.IsSome(), "finishedAtTs must be set on a finished partition: %s",
                    p.String());
  if (finished.IsNone()) return;  // only when a test returns from the failed check
  const metricsdk::AttributeSet attrs = tdotel::WithGlobalAttributes();
  PartitionsCompletedCounter.Add(1, attrs);
  // Cluster times have whole seconds only; the histogram is declared in milliseconds.
  const int64_t seconds =
      static_cast<int64_t>(finished.MustGet().T) - static_cast<int64_t>(p.GetStartedAtTs().T);
  // The seconds were widened to 64 bits before the subtraction, as unsigned 99 - 100 would wrap to
  // 4294967295. A start of {100, 4} and a finish of {103, 1} give 3000; the increments are
  // ignored.
  PartitionCopyDurationHistogram.Record(seconds > 0 ? seconds * 1000 : 0, attrs);
  PartitionSizeHistogram.Record(p.GetCopiedByteCount(), attrs);
}

void PartitionCopierMetrics::RecordPartitionRestarted(const tdcontext::C&,
                                                      const Partition& p) const {
  const metricsdk::AttributeSet attrs = tdotel::WithGlobalAttributes();
  PartitionsDeletedCounter.Add(1, attrs);
  // Call this before ResetPartitionStats, which sets both counts to zero.
  DocsDeletedCounter.Add(p.GetCopiedDocCount(), attrs);
  BytesDeletedCounter.Add(p.GetCopiedByteCount(), attrs);
}

}  // namespace tandry::partitions
