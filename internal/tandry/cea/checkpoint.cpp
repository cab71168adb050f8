// The dispatcher's checkpoints. A checkpoint reads lastSeenPl once, files a fully taken barrier of
// N units under a fresh key, and sends a boundary naming it to every processor; since lastSeenPl
// moves only after its event is queued, each processor meets the boundary behind every event the
// token covers. Once all N units are back, the token is written.
//
// Writes keep barrier-key order: a checkpoint whose key is below the last one written skips its
// write, so the persisted token never moves backwards even when a slow periodic wait finishes
// after a newer checkpoint. The final checkpoint also waits for the periodic ones in flight.

#include <utility>

#include "base/format.h"
#include "internal/tandry/cea/dispatcher.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/tdroutinegroup/timed_loop.h"
#include "quarro-go/clienttype/client_type.h"

namespace tandry::cea {

namespace {

using shared::labelederror::NewFromError;

resumedata::OpTypeCounts ToCounts(const payload::EventsPerOpType& in) {
  resumedata::OpTypeCounts out;
  for (const auto& [op, n] : in) out[op] = n;
  return out;
}

resumedata::CollAttrCounts ToCounts(const payload::EventsPerCollAttrAndOpType& in) {
  resumedata::CollAttrCounts out;
  for (const auto& [attr, counts] : in) out[attr] = ToCounts(counts);
  return out;
}

// Gives one unit back on every way out unless released earlier.
class BinSemHold {
 public:
  explicit BinSemHold(base::WeightedSemaphore& sem) : sem_(&sem) {}
  ~BinSemHold() { Release(); }
  BinSemHold(const BinSemHold&) = delete;
  BinSemHold& operator=(const BinSemHold&) = delete;
  void Release() {
    if (sem_ != nullptr) sem_->Release(1);
    sem_ = nullptr;
  }

 private:
  base::WeightedSemaphore* sem_;
};

}  // namespace

LabeledError ChangeStreamDispatcher::runBackgroundDoCheckpoint(const tdcontext::C& ctx) {
  ctx.GetLogger().Info().Msg(base::Sprintf("%s will do a %#q checkpoint every %d seconds.", name_,
                                           kCheckpointPeriodicBackground,
                                           p_.checkpointIntervalSec));
  // An interval of 0 runs passes back to back; the timed loop needs a positive one.
  const base::Duration interval =
      p_.checkpointIntervalSec > 0 ? base::Duration(std::chrono::seconds(p_.checkpointIntervalSec))
                                   : base::Duration(std::chrono::nanoseconds(1));
  return tdroutinegroup::RunTimedLoop(
      ctx, done_, base::Sprintf("%#q periodic checkpoint", name_), interval,
      [this](const tdcontext::C& c, const tdroutinegroup::Group& group) {
        return doCheckpoint(c, &group, kCheckpointPeriodicBackground);
      });
}

std::shared_ptr<base::WeightedSemaphore> ChangeStreamDispatcher::createCheckpointBoundaryBarrier()
    const {
  auto barrier = std::make_shared<base::WeightedSemaphore>(numProcessors_);
  // All N units at once: a fresh semaphore has no waiters, so this cannot fail.
  const bool taken = barrier->TryAcquire(numProcessors_);
  (void)taken;
  return barrier;
}

LabeledError ChangeStreamDispatcher::doCheckpoint(const tdcontext::C& ctx,
                                                  const tdroutinegroup::Group* group,
                                                  std::string_view kind) {
  const std::string what = base::Sprintf("%s is doing a %#q checkpoint", name_, kind);
  if (kind == kCheckpointPeriodicBackground) {
    ctx.GetLogger().Debug().Msg(what + ".");
  } else if (kind == kCheckpointExclusiveEventForeground) {
    ctx.GetLogger().Debug().Msg(what + " following an exclusive change event.");
  } else if (kind == kCheckpointFinalUponExit) {
    ctx.GetLogger().Debug().Msg(what +
                                " due to the buffered channel being closed by the Change Stream "
                                "Reader. Will exit after all dispatched events are applied.");
  } else {
    invariant::Assert(&ctx, false, "unknown checkpoint type '%s'", std::string(kind));
    return invariant::AssertionError();
  }

  if (base::Error err = doCheckpointBinSem_.Acquire(ctx, 1)) {
    return NewFromError(ctx.Err() ? ctx.Err() : err);
  }
  BinSemHold hold(doCheckpointBinSem_);

  const std::shared_ptr<const LastPayload> pl = lastSeenPl_.load();
  const char* skip = nullptr;
  if (pl == nullptr) {
    skip = "No payload is stored.";
  } else if (pl == lastPersistedPayload_.load()) {
    skip = "Stored payload was already persisted.";
  }
  if (skip != nullptr) {
    ctx.GetLogger()
        .Debug()
        .Str("dispatcher", name_)
        .Str("checkpointType", kind)
        .Str("skipReason", skip)
        .Msg("Skipping checkpoint.");
    return nullptr;
  }
  if (pl->resumeToken.empty()) {
    invariant::Assert(&ctx, false,
                      "%s should not have a nil resume token when doing '%s' checkpoint", name_,
                      std::string(kind));
    return invariant::AssertionError();
  }

  std::shared_ptr<base::WeightedSemaphore> barrier = createCheckpointBoundaryBarrier();
  const int64_t key = checkpointBoundaryBarrierKey_.fetch_add(1) + 1;
  ctx.GetLogger()
      .Debug()
      .Int64("barrierKey", key)
      .Msg("Adding checkpoint boundary barrier to the checkpoint boundary barriers map.");
  p_.checkpointBoundaryBarriers->Store(key, barrier);
  auto key_ref = std::make_shared<const int64_t>(key);
  for (const std::shared_ptr<ProcessorQueue>& q : p_.processorChs) {
    if (base::Error err = q->Push(
            ctx, std::make_shared<const payload::FlushEventsAndReleaseBatchBoundary>(key_ref))) {
      return NewFromError(ctx.Err() ? ctx.Err() : err);
    }
  }

  if (group == nullptr) {
    if (kind == kCheckpointFinalUponExit) {
      if (base::Error err = waitForBackgroundCheckpoints(ctx)) return NewFromError(err);
    }
    return waitAndPersistResumeInfo(ctx, barrier, key, pl);
  }
  hold.Release();
  {
    base::MutexLock lock(inFlightMu_);
    ++inFlight_;
  }
  group->NewRoutine("Background Checkpointing", [this, barrier, key, pl](const tdcontext::C& c) {
    LabeledError err = waitAndPersistResumeInfo(c, barrier, key, pl);
    {
      base::MutexLock lock(inFlightMu_);
      --inFlight_;
    }
    inFlightCv_.notify_all();
    return err;
  });
  return nullptr;
}

base::Error ChangeStreamDispatcher::waitForBackgroundCheckpoints(const tdcontext::C& ctx) {
  base::MutexLock lock(inFlightMu_);
  inFlightCv_.wait(lock, ctx.StopToken(), [&]() REQUIRES(inFlightMu_) { return inFlight_ == 0; });
  return inFlight_ == 0 ? nullptr : ctx.Err();
}

LabeledError ChangeStreamDispatcher::waitAndPersistResumeInfo(
    const tdcontext::C& ctx, const std::shared_ptr<base::WeightedSemaphore>& barrier, int64_t key,
    const std::shared_ptr<const LastPayload>& pl) {
  ctx.GetLogger().Debug().Msg(
      base::Sprintf("%s waiting for all %d processors to reach checkpoint boundary %d.", name_,
                    numProcessors_, key));
  const base::MonotonicTime start = ctx.clock().Monotonic();
  if (base::Error err = barrier->Acquire(ctx, numProcessors_)) {
    return NewFromError(ctx.Err() ? ctx.Err() : err);
  }
  barrierWaitHist_.Record(
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Monotonic() - start)
          .count());
  if (base::Error err = ctx.TriggerFailpoint(std::string(kCheckpointFailpoint))) {
    return NewFromError(err);
  }

  base::WriterLock lock(eventMetricsGuard_);
  if (key < persistedKey_) {
    // A newer checkpoint has already written a later token; this one would move it back.
    p_.checkpointBoundaryBarriers->Delete(key);
    return nullptr;
  }
  const retry::Retryer<> retryer = retry::New(p_.retrySettings);
  // A copy taken under the guard: the write below runs in a callback.
  const payload::EventMetrics counts = eventMetrics_;
  LabeledError err = p_.syncedMetadata->CallWithWriteDataAndPersist(
      ctx, syncedmetadata::UpdateResumeStreamInfo, p_.client, retryer,
      [&](const tdcontext::C& c, resumedata::ResumeData* rd,
          globalstate::GlobalState*) -> LabeledError {
        resumedata::ChangeStreamResumeInfo* entry = nullptr;
        if (p_.forDDLEvents) {
          if (p_.stats) p_.stats->SetLastAppliedDDLTs(c, pl->resumeTokenTs);
          rd->AugmentDDLEventsPerOpType(ToCounts(counts.eventsPerOpType));
          entry = &rd->DDLResumeInfo;
        } else {
          if (p_.stats) p_.stats->SetLastAppliedCrudTs(c, p_.id, pl->resumeTokenTs);
          const size_t len = rd->CRUDResumeInfo.size();
          if (p_.id < 0 || static_cast<size_t>(p_.id) >= len) {
            invariant::Assert(&c, false, "dispatcher ID %d out of range (len=%d)", p_.id, len);
            return invariant::AssertionError();
          }
          rd->AugmentCRUDEventsPerOpType(ToCounts(counts.eventsPerOpType));
          entry = &rd->CRUDResumeInfo[static_cast<size_t>(p_.id)];
        }
        entry->ChangeStreamResumeToken = pl->resumeToken;
        entry->LastEventTs = pl->resumeTokenTs;
        rd->AugmentEventsPerCollAttrAndOpType(c, ToCounts(counts.eventsPerCollAttrAndOpType));
        c.GetLogger()
            .Debug()
            .Str("resumeTokenTs",
                 base::Sprintf("{%d %d}", pl->resumeTokenTs.T, pl->resumeTokenTs.I))
            .Msg(name_ +
                 " updated the timestamp for the last event applied. Persisting resume "
                 "data.");
        return nullptr;
      });
  if (err) return err;  // the counters stay for the next checkpoint
  eventMetrics_ = {};
  persistedKey_ = key;
  lastPersistedPayload_.store(pl);
  if (onPersistedForTest_) onPersistedForTest_(*pl);
  ctx.GetLogger()
      .Debug()
      .ClientType(quarrogo::clienttype::Destination)
      .Msg(base::Sprintf("%s finished persisting resume data after doing checkpoint %d.", name_,
                         key));
  p_.checkpointBoundaryBarriers->Delete(key);
  return nullptr;
}

}  // namespace tandry::cea
