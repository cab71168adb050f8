// Pause and Resume: pause ends the replication and verifier tasks of the current generation and
// persists PAUSED; the verifier is dropped and starts from scratch after a resume. A pause before
// the instance has finished initializing is refused as such. Resume moves
// back to RUNNING and goes through initialization again, which relaunches replication from the
// persisted phase.

#include "base/format.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/operation_errors.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/verifier.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace smd = syncedmetadata;

namespace {

// Each task of the paused generation gets this long to end.
constexpr base::Duration kPauseTaskWait = std::chrono::minutes(10);

}  // namespace

LabeledError Tandry::Pause(const tdcontext::C& ctx) {
  ctx.GetLogger().Info().Msg("Pause handler called.");
  // Until the restart road has loaded the persisted state and relaunched replication, the
  // instance cannot tell whether a sync runs, and has nothing of it to stop yet: the request is
  // refused as too early, never as a pause of an idle instance.
  if (!isInitialized_.load()) {
    return lbl::NewFromError(base::MakeError<TandryNotInitializedError>());
  }
  return pauseInitialized(ctx);
}

LabeledError Tandry::pauseInitialized(const tdcontext::C& ctx) {
  LabeledError invalid;
  std::string id;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd == nullptr) {
          invalid = lbl::NewFromError(base::MakeError<resumedata::InvalidStateTransitionError>(
              resumedata::StateIdle, resumedata::StatePaused, resumedata::StateRunning));
          return;
        }
        id = rd->TandryID;
        invalid = rd->ValidateStateTransition(resumedata::StateRunning, resumedata::StatePaused);
      });
  if (invalid) return invalid;

  const bool had_verifier = GetVerifier() != nullptr;
  if (had_verifier) {
    ctx.GetLogger().Warn().Msg(
        "Pausing tandry. Verification will be restarted from scratch when tandry is resumed.");
  }

  std::optional<std::string> trace;
  if (ctx.GetAPITraceID().IsSome()) trace = ctx.GetAPITraceID().MustGet();
  // The cancel names the generation running now: the task may run late, after this generation
  // has ended on its own, and must then leave a later one alone.
  std::optional<CancelerID> generation;
  {
    base::ReaderLock lock(cancelerMu_);
    generation = canceler_.id;
  }
  StartTask([this, ctx, trace, generation] {
    CancelAllRoutines(ctx, base::MakeError<tandryPausedError>(trace), generation);
  });

  if (LabeledError err = waitForReplicationRoutineToExit(ctx, kPauseTaskWait, false)) return err;
  if (had_verifier) {
    if (LabeledError err = waitForVerifierRoutineToExit(ctx, kPauseTaskWait)) return err;
  }

  // The replication task has ended. A generation cancelled before the task started the service
  // (a pause right after a start or a resume) leaves it never run: there is nothing to stop.
  if (LastOpFetchingService && LastOpFetchingService->IsRunning()) {
    if (LabeledError err = LastOpFetchingService->Stop(ctx)) {
      return lbl::Wrap(err, "failed to stop the source cluster last operation fetching service");
    }
  }
  ClearOplogMonitor();
  SetVerifier(nullptr);

  if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
          ctx, smd::UpdateStateField, dstClient_, Retryer(),
          [](const tdcontext::C& c, resumedata::ResumeData* rd, globalstate::GlobalState*) {
            rd->TransitionState(&c, resumedata::StatePaused);
            return LabeledError();
          })) {
    return err;
  }
  PausedAt = GetTimeNow ? GetTimeNow() : ctx.clock().Now();

  if (Stats && dstClient_) {
    if (LabeledError err = Stats->PersistLastAppliedTs(ctx, id, *dstClient_)) {
      return lbl::Wrap(err, "could not persist last applied timestamp");
    }
  }
  sendPausedEvent(ctx);
  return nullptr;
}

LabeledError Tandry::Resume(const tdcontext::C& ctx) {
  ctx.GetLogger().Info().Msg("Resume handler called.");
  bool has_resume_data = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        has_resume_data = rd != nullptr;
      });
  if (!has_resume_data) {
    return lbl::NewFromError(base::MakeError<ResumeWhileInitializingError>());
  }
  if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
          ctx, smd::UpdateStateField, dstClient_, Retryer(),
          [](const tdcontext::C& c, resumedata::ResumeData* rd, globalstate::GlobalState*) {
            if (LabeledError invalid = rd->ValidateStateTransition(resumedata::StatePaused,
                                                                   resumedata::StateRunning)) {
              return invalid;
            }
            rd->TransitionState(&c, resumedata::StateRunning);
            return LabeledError();
          })) {
    return err;
  }
  if (LabeledError err = InitializeAndRun(ctx)) {
    return lbl::Wrap(err, "failed to initialize Tandry");
  }
  sendResumedEvent(ctx);
  return nullptr;
}

}  // namespace tandry
