// PartitionCopierMetrics: the per-partition instruments of collection copy (bytes and documents
// copied, partitions finished and restarted, partition sizes and copy durations). Every
// measurement carries the process-wide metric attributes. The instruments are safe for use from
// every copier at once; the record itself is constant after creation.
//
//   PartitionCopierMetrics m = CreatePartitionCopierMetrics(ctx);
//   m.RecordPartitionUpdated(ctx, bytes, docs);
//   m.RecordPartitionFinished(ctx, *partition);

#pragma once

#include <cstdint>

#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/tdcontext/context.h"

namespace tandry::partitions {

struct PartitionCopierMetrics {
  metricsdk::Int64UpDownCounter BytesCopiedCounter;
  metricsdk::Int64UpDownCounter DocsCopiedCounter;
  metricsdk::Int64Counter PartitionsCompletedCounter;
  metricsdk::Int64Histogram PartitionSizeHistogram;
  metricsdk::Int64Histogram PartitionCopyDurationHistogram;
  metricsdk::Int64Counter PartitionsDeletedCounter;
  metricsdk::Int64Counter DocsDeletedCounter;
  metricsdk::Int64Counter BytesDeletedCounter;

  // Adds the deltas to the copied-bytes and copied-documents counters (negative to take back a
  // partition's counts before it is read again).
  void RecordPartitionUpdated(const tdcontext::C& ctx, int64_t bytes, int64_t docs) const;
  // One more finished partition, its copy duration and its copied byte count. The duration is
  // recorded in milliseconds, (finishedAtTs.T - startedAtTs.T) x 1000, and 0 when the finish time
  // is earlier. REQUIRES: finishedAtTs is present (invariant failure otherwise).
  void RecordPartitionFinished(const tdcontext::C& ctx, const Partition& p) const;
  // One more restarted partition, and its copied bytes and documents as deleted.
  void RecordPartitionRestarted(const tdcontext::C& ctx, const Partition& p) const;
};

// The eight instruments on the process meter; a failure to make one is only logged.
PartitionCopierMetrics CreatePartitionCopierMetrics(const tdcontext::C& ctx);

}  // namespace tandry::partitions
