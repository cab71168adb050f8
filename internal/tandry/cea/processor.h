// ChangeEventProcessor: the last stage of a change event application group. It takes its
// dispatcher's payloads in queue order, gathers CRUD events into batches of at most
// maxCRUDTransactionSize for one applier call each, applies every other event alone, answers
// checkpoint boundaries (flush, then release one unit of the named barrier), and gives the bytes
// of every applied event back to the memory limiter. A flush timer bounds how long a partial
// batch waits after the last flush.
//
// One routine runs a processor (Run, once); its buffer, applier and timer are touched by that
// routine alone. GetAndResetLockTimeoutCount may be called from any thread.

#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/semaphore.h"
#include "internal/tandry/cea/change_event_applier.h"
#include "internal/tandry/cea/handoff_queue.h"
#include "internal/tandry/cea/memory_limiter.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-go/syncmap/syncmap.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::statistics {
class Stats;
}  // namespace tandry::statistics

namespace tandry::cea {

using shared::labelederror::LabeledError;

using DispatcherToProcessorPtr = std::shared_ptr<const payload::DispatcherToProcessor>;
// A processor's queue: filled by its dispatcher's core and checkpoint routines.
using ProcessorQueue = HandOffQueue<DispatcherToProcessorPtr>;
// A group's checkpoint barriers by key, shared by its dispatcher and processors.
using BarrierMap = quarrogo::syncmap::SyncMap<int64_t, std::shared_ptr<base::WeightedSemaphore>>;

// Queue waits in whole milliseconds, handed to a histogram in runs of equal values: the items of
// one hand-off mostly waited the same number of milliseconds, and a run costs one record (each
// record takes the histogram's lock, which every processor of a group shares).
//
//   QueueWaitTally waits;
//   for (...) waits.Add(ms, record);   // record(ms, n) gets each finished run
//   waits.Flush(record);               // and the last one
class QueueWaitTally {
 public:
  template <class Record>
  void Add(int64_t ms, Record&& record) {
    if (n_ > 0 && ms != ms_) {
      record(ms_, n_);
      n_ = 0;
    }
    ms_ = ms;
    ++n_;
  }
  template <class Record>
  void Flush(Record&& record) {
    if (n_ > 0) record(ms_, n_);
    n_ = 0;
  }

 private:
  int64_t ms_ = 0;
  uint64_t n_ = 0;
};

// The attribute "cea_group_id" = "<group_type>_<group_id>" ("crud_0", "ddl_0").
metricsdk::KeyValue CreateCEAGroupIDAttribute(std::string_view group_type, int group_id);

struct ProcessorParams {
  std::shared_ptr<statistics::Stats> stats;  // may be null in tests
  std::shared_ptr<ProcessorQueue> payloadCh;
  int threadID = 0;
  std::shared_ptr<ChangeEventApplier> applier;
  std::shared_ptr<BarrierMap> batchBoundaryBarriers;
  std::shared_ptr<CEAMemoryLimiter> ceaMemoryLimiter;
  base::Duration maxFlushInterval = std::chrono::milliseconds(100);
  int maxCRUDTransactionSize = 50;
  metricsdk::KeyValue ceaGroupIDAttr;
};

class ChangeEventProcessor {
 public:
  // REQUIRES: payloadCh, applier, batchBoundaryBarriers and ceaMemoryLimiter are set;
  // maxCRUDTransactionSize >= 1; maxFlushInterval > 0.
  ChangeEventProcessor(const tdcontext::C& ctx, ProcessorParams params);
  ChangeEventProcessor(const ChangeEventProcessor&) = delete;
  ChangeEventProcessor& operator=(const ChangeEventProcessor&) = delete;

  // Runs until the queue is closed (after a last flush: no error), the context ends (after a last
  // flush with that context: the context's error) or the first failure.
  [[nodiscard]] LabeledError Run(const tdcontext::C& ctx);

  // The applier's name.
  std::string String() const { return name_; }
  // The applier's lock-timeout count, replaced by 0; 0 for an applier that keeps none.
  int64_t GetAndResetLockTimeoutCount() const;

 private:
  // processPayload and its helpers set *flushed when the payload caused a flush.
  LabeledError processPayload(const tdcontext::C& ctx, const DispatcherToProcessorPtr& pl,
                              bool* flushed);
  LabeledError processCRUDEvent(const tdcontext::C& ctx, const ApplyEventPtr& ev,
                                std::string_view op_type, bool* flushed);
  LabeledError flushBufferedEvents(const tdcontext::C& ctx);
  LabeledError applyEventToDestination(const tdcontext::C& ctx, const ApplyEventPtr& ev);
  // Hands the queue waits counted so far to their histogram.
  void recordQueueWaits();

  // Constant after construction.
  const ProcessorParams p_;
  const std::string name_;
  const size_t maxBatch_;
  metricsdk::Int64Counter totalEventsAppliedCounter_;
  metricsdk::Int64Histogram queueWaitHist_;
  metricsdk::Int64Histogram batchByteSizeHist_;
  const metricsdk::MeasurementAttributes attrs_;

  // Touched by the Run routine alone.
  std::vector<ApplyEventPtr> crudEventBuffer_;
  QueueWaitTally queueWaits_;
  int64_t takenAtNanos_ = 0;  // when the payloads being processed left the queue
};

}  // namespace tandry::cea
