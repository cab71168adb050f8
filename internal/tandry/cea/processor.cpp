/*
 * Drives one consumer loop that turns queued payloads into calls on an applier. Run takes what is
 * waiting, passes each payload to processPayload, and reacts to the wake, close and cancel signals
 * that came with the take. CRUD events collect in crudEventBuffer_ until flushBufferedEvents hands
 * them over; other events go through applyEventToDestination. Both paths give back memory and
 * count events after the applier succeeds, so a failure leaves the accounts untouched and ends
 * Run.
 */
#include "internal/tandry/cea/processor.h"

#include <typeinfo>
#include <utility>

#include "base/format.h"
#include "internal/tandry/cea/types/optypes.h"
#include "internal/tandry/eventutil/event_fields.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "shared/logger/event.h"

namespace tandry::cea {

namespace {

using shared::labelederror::NewFromError;
using shared::labelederror::Wrapf;

// Whole milliseconds from a payload's enqueue time to when it was taken; a clock that went back
// gives 0.
int64_t MillisWaited(int64_t enqueued_at_nanos, int64_t taken_at_nanos) {
  // The division drops the fraction: 1,999,999 ns counts as 1 ms and 999,999 ns as 0.
  const int64_t d = taken_at_nanos - enqueued_at_nanos;
  return d > 0 ? d / 1'000'000 : 0;
}

// Sums the same per-event size that applyEventToDestination gives back for a single event, so the
// limiter sees equal amounts on either path.
int64_t RawBytes(const std::vector<ApplyEventPtr>& events) {
  int64_t n = 0;
  for (const ApplyEventPtr& e : events) n += static_cast<int64_t>(e->Event.size());
  return n;
}

}  // namespace

metricsdk::KeyValue CreateCEAGroupIDAttribute(std::string_view group_type, int group_id) {
  return metricsdk::String("cea_group_id", base::Sprintf("%s_%d", group_type, group_id));
}

// The initializers run before the assertion in the body, so name_ has to cope with a null applier
// itself. They also read p_, which must stay declared ahead of them. A batch size of zero or less
// becomes 1, since converting a negative int to size_t would give a huge limit.
ChangeEventProcessor::ChangeEventProcessor(const tdcontext::C& ctx, ProcessorParams params)
    : p_(std::move(params)),
      name_(p_.applier ? p_.applier->String() : std::string()),
      maxBatch_(static_cast<size_t>(p_.maxCRUDTransactionSize > 0 ? p_.maxCRUDTransactionSize : 1)),
      totalEventsAppliedCounter_(
          tdotel::Int64Counter(ctx.GetLogger(), "tandry_cea_total_events_applied")),
      queueWaitHist_(tdotel::Int64Histogram(
          ctx.GetLogger(), "tandry_cea_dispatcher_to_processor_queue_wait",
          {.unit = "ms",
           .description = "Time an apply event spent waiting in the dispatcher→processor channel.",
           .bucket_boundaries = {0, 1, 5, 10, 25, 50, 100, 250, 500, 1000, 2500, 5000, 15000,
                                 60000}})),
      batchByteSizeHist_(tdotel::Int64Histogram(
          ctx.GetLogger(), "tandry_cea_crud_applier_batch_byte_size",
          {.unit = "By",
           .description = "Total byte size of raw events within a batch",
           .bucket_boundaries = {1024, 10240, 102400, 1048576, 10485760, 104857600, 1073741824}})),
      attrs_(tdotel::WithGlobalAttributes({p_.ceaGroupIDAttr})) {
  invariant::Assert(&ctx,
                    p_.payloadCh && p_.applier && p_.batchBoundaryBarriers && p_.ceaMemoryLimiter,
                    "a change event processor needs its queue, applier, barriers and limiter");
  crudEventBuffer_.reserve(maxBatch_);
}

int64_t ChangeEventProcessor::GetAndResetLockTimeoutCount() const {
  // Counting lock timeouts is optional for an applier, hence the cast. The applier pointer doesn't
  // change after construction, which is what lets other threads come through here while Run is
  // working.
  auto* counter = dynamic_cast<LockTimeoutCounter*>(p_.applier.get());
  return counter != nullptr ? counter->GetAndResetLockTimeoutCount() : 0;
}

LabeledError ChangeEventProcessor::Run(const tdcontext::C& ctx) {
  ProcessorQueue& queue = *p_.payloadCh;
  // The flush timer is one-shot and armed again after every flush and tick, which is a periodic
  // timer restarted from the last flush. It pokes the queue so that one wait serves both.
  std::weak_ptr<ProcessorQueue> weak = p_.payloadCh;
  auto arm = [&] {
    // The callback holds the queue weakly, so a pending timer doesn't keep it alive, and one that
    // fires after the queue is gone does nothing.
    return ctx.clock().AfterFunc(p_.maxFlushInterval, [weak] {
      if (auto q = weak.lock()) q->Wake();
    });
  };
  base::TimerHandle timer = arm();
  // The order matters. The old timer is stopped first, then any wake it has already left is
  // cleared, and then the new one is armed. A leftover wake would cause an early flush, and
  // clearing after arming could swallow the new timer's wake.
  auto restart = [&] {
    timer.Stop();
    queue.ClearWake();
    timer = arm();
  };

  // The last flush uses the context that has already ended, so it is up to the applier whether it
  // still succeeds. If it fails, that error is returned in place of the context's own.
  auto cancelled = [&]() -> LabeledError {
    ctx.GetLogger().Debug().AnErr("handledError", ctx.Err()).Msg(name_ + " exiting.");
    if (LabeledError err = flushBufferedEvents(ctx)) {
      return Wrapf(err, "failed to apply remaining buffered events upon context cancellation");
    }
    return NewFromError(ctx.Err());
  };

  std::vector<DispatcherToProcessorPtr> got;
  got.reserve(maxBatch_);
  for (;;) {
    // An ended context wins over payloads still queued.
    if (ctx.Done()) return cancelled();
    // Clearing before the wait drops the references from the previous take, so applied events
    // aren't held while the queue is idle.
    got.clear();
    // Take all that waits, up to the room left in the buffer (at least one).
    const size_t room =
        maxBatch_ > crudEventBuffer_.size() ? maxBatch_ - crudEventBuffer_.size() : 1;
    // With a limit of 50 and 30 events buffered, at most 20 payloads are taken, so the buffer
    // can't grow past its limit. The payloads in got are handled before the signals in r, so what
    // arrived with a close or wake is part of the flush that follows.
    ProcessorQueue::PopResult r = queue.PopAll(ctx, got, room);
    // The payloads of one take left the queue together.
    if (!got.empty()) takenAtNanos_ = ctx.clock().Now().UnixNano();
    for (const DispatcherToProcessorPtr& pl : got) {
      bool flushed = false;
      LabeledError err = processPayload(ctx, pl, &flushed);
      if (err) {
        // The tally still holds its last run of equal waits, which would be lost if the error
        // returned first.
        recordQueueWaits();
        return err;
      }
      if (flushed) restart();
    }
    recordQueueWaits();
    if (r.woken) {
      if (LabeledError err = flushBufferedEvents(ctx)) {
        return Wrapf(err, "failed to periodically flush buffered events");
      }
      // Needed even when the buffer was empty: the timer fires once, and without arming it again
      // there would be no further periodic flush.
      restart();
    }
    if (r.closed) {
      ctx.GetLogger().Debug().Msg(
          base::Sprintf("%s exiting because the processor channel was closed.", name_));
      if (LabeledError err = flushBufferedEvents(ctx)) {
        return Wrapf(err, "failed to flush buffered events upon processor channel closing");
      }
      return nullptr;
    }
    if (r.canceled) return cancelled();
  }
}

LabeledError ChangeEventProcessor::processPayload(const tdcontext::C& ctx,
                                                  const DispatcherToProcessorPtr& pl,
                                                  bool* flushed) {
  if (pl == nullptr) {
    // The assertion may return when its handler has been replaced, so an error return follows it
    // here and in the checks below.
    invariant::Assert(&ctx, false, "%s cannot receive a nil payload from the dispatcher", name_);
    return invariant::AssertionError();
  }
  const auto& received = *pl;
  // This compares the exact dynamic type. A payload class derived from ApplyEvent would not match
  // and would end up at the unknown payload assertion.
  const std::type_info& kind = typeid(received);
  if (kind == typeid(payload::ApplyEvent)) {
    // Shares ownership with pl while pointing at the derived type. No event is copied, and the
    // payload stays alive in the buffer after Run clears its list.
    ApplyEventPtr ev(pl, static_cast<const payload::ApplyEvent*>(pl.get()));
    if (ev->Event.empty()) {
      invariant::Assert(&ctx, false, "%s cannot receive a nil event for a '%s' payload", name_,
                        "applyEvent");
      return invariant::AssertionError();
    }
    // A run is recorded when a different value arrives. Waits of 3, 3, 3 and 5 ms record 3 three
    // times, and the 5 stays in the tally until recordQueueWaits.
    queueWaits_.Add(MillisWaited(ev->EnqueuedAtNanoTS, takenAtNanos_),
                    [this](int64_t ms, uint64_t n) { queueWaitHist_.RecordTimes(ms, n, attrs_); });
    // The dispatcher has read the operation type already; a record made elsewhere may not carry
    // it.
    std::string_view op_type = ev->OperationType;
    if (op_type.empty()) {
      auto [read, err] = eventutil::GetOperationType(ev->Event);
      if (err) return Wrapf(err, "%s failed to get operation type from raw event", name_);
      op_type = read;
    }
    if (types::CRUDApplierEvents.contains(op_type)) {
      return processCRUDEvent(ctx, ev, op_type, flushed);
    }
    // Before an exclusive event the dispatcher's checkpoint has emptied every buffer, so this
    // one is applied alone without a flush.
    return applyEventToDestination(ctx, ev);
  }
  if (kind == typeid(payload::FlushEventsAndReleaseBatchBoundary)) {
    const auto& boundary = static_cast<const payload::FlushEventsAndReleaseBatchBoundary&>(*pl);
    if (boundary.CheckpointBoundaryKey == nullptr) {
      invariant::Assert(&ctx, false,
                        "%s cannot receive a nil checkpoint boundary key for a '%s' payload", name_,
                        "flushEventsAndReleaseBatchBoundary");
      return invariant::AssertionError();
    }
    // The flush has to come before the release. Releasing first would report the boundary as
    // reached while earlier events were still in the buffer. If the flush fails, the barrier is
    // not released.
    if (LabeledError err = flushBufferedEvents(ctx)) return err;
    const int64_t key = *boundary.CheckpointBoundaryKey;
    auto [barrier, found] = p_.batchBoundaryBarriers->Load(key);
    if (!found || barrier == nullptr) {
      return shared::labelederror::Newf(
          "processor %d received batch-boundary event for non-existent barrier %d", p_.threadID,
          key);
    }
    // One unit stands for this processor's part of the boundary. The flush is reported even if the
    // buffer was empty, so the timer restarts from here.
    barrier->Release(1);
    *flushed = true;
    return nullptr;
  }
  invariant::Assert(&ctx, false, "unknown payload '%s' from dispatcher to processor",
                    std::string(pl->DispatcherToProcessorAction()));
  return invariant::AssertionError();
}

void ChangeEventProcessor::recordQueueWaits() {
  queueWaits_.Flush([this](int64_t ms, uint64_t n) { queueWaitHist_.RecordTimes(ms, n, attrs_); });
}

LabeledError ChangeEventProcessor::processCRUDEvent(const tdcontext::C& ctx,
                                                    const ApplyEventPtr& ev,
                                                    std::string_view op_type, bool* flushed) {
  if (op_type == "create") {
    // A create goes alone, after everything buffered before it.
    *flushed = true;
    // If events 1 and 2 are buffered when a create arrives, they go out as one batch, the create
    // follows alone, and event 3 starts a new buffer. If the flush fails, the create is not
    // attempted.
    if (LabeledError err = flushBufferedEvents(ctx)) return err;
    return applyEventToDestination(ctx, ev);
  }
  crudEventBuffer_.push_back(ev);
  // With a limit of 1, each event is flushed as soon as it is added.
  if (crudEventBuffer_.size() >= maxBatch_) {
    *flushed = true;
    return flushBufferedEvents(ctx);
  }
  return nullptr;
}

LabeledError ChangeEventProcessor::flushBufferedEvents(const tdcontext::C& ctx) {
  // An idle tick or boundary ends here, so empty batches reach neither the applier nor the
  // histogram.
  if (crudEventBuffer_.empty()) return nullptr;
  const int64_t count = static_cast<int64_t>(crudEventBuffer_.size());
  if (shared::logger::Event line = ctx.GetLogger().Trace(); line.Enabled()) {
    line.Int64("eventCount", count).Msg(name_ + " flushing buffered events.");
  }
  if (LabeledError err = p_.applier->ApplyEventsBatch(ctx, crudEventBuffer_)) {
    // The buffer and its charged bytes stay as they are.
    return Wrapf(err, "%s failed to apply buffered events", name_);
  }
  // The size must be taken before the swap below, which leaves the member buffer empty.
  const int64_t bytes = RawBytes(crudEventBuffer_);
  if (p_.stats) p_.stats->AddTotalEventsApplied(static_cast<uint32_t>(count));
  totalEventsAppliedCounter_.Add(count, attrs_);
  batchByteSizeHist_.Record(bytes, attrs_);
  // A new list: the applier may keep the one it was handed.
  std::vector<ApplyEventPtr> fresh;
  fresh.reserve(maxBatch_);
  crudEventBuffer_.swap(fresh);
  // The bytes are given back after the batch has been applied, so buffered events keep counting
  // against the limit until then.
  p_.ceaMemoryLimiter->DecrementCounter(bytes);
  return nullptr;
}

LabeledError ChangeEventProcessor::applyEventToDestination(const tdcontext::C& ctx,
                                                           const ApplyEventPtr& ev) {
  // A single event is not started once the context has ended. flushBufferedEvents has no such
  // check, because the last flush on cancellation runs in exactly that state.
  if (ctx.Done()) return NewFromError(ctx.Err());
  if (LabeledError err = p_.applier->ApplyEvent(ctx, ev)) {
    return Wrapf(err, "%s failed to apply single event as part of batch", name_);
  }
  p_.ceaMemoryLimiter->DecrementCounter(static_cast<int64_t>(ev->Event.size()));
  if (p_.stats) p_.stats->IncrementTotalEventsApplied();
  totalEventsAppliedCounter_.Add(1, attrs_);
  return nullptr;
}

}  // namespace tandry::cea
