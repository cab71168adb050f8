// CanCommit and Commit: the preconditions of a cutover and the request that fixes the commit
// time on the source and moves this instance to COMMITTING. The phase runner that is already
// running sees the new phase and goes on into commit completion (finish_commit.cpp).

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/operation_errors.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/verifier.h"
#include "internal/tandry/writeblocking/set_mode.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace phase = resumedata::phase;
namespace smd = syncedmetadata;

std::string TandryNotInitializedError::Message() const {
  return "tandry has not finished initializing; check /progress and retry when the state is not "
         "INITIALIZING";
}

std::string ResumeWhileInitializingError::Message() const {
  return "Tandry is still initializing so it cannot resume. Please wait for initialization to "
         "complete. You can check the /progress endpoint - tandry will be in the PAUSED state when "
         "ready to resume.";
}

std::string LagTimeTooHighError::Message() const {
  return base::Sprintf(
      "tandry lag time greater than allowed threshold (actual: %ds, threshold: %ds)", LagSeconds,
      constants::CanCommitLagTimeThresholdSeconds);
}

namespace {

// An unknown lag passes here, so a caller that must not accept one has to refuse it beforehand, as
// CanCommitAtLag does. The bound itself is still allowed: with a threshold of N seconds, a lag of
// N passes and N + 1 is refused.
LabeledError RefuseLagAbove(std::optional<uint32_t> lag) {
  if (lag && *lag > static_cast<uint32_t>(constants::CanCommitLagTimeThresholdSeconds)) {
    return lbl::NewFromError(base::MakeError<LagTimeTooHighError>(*lag));
  }
  return nullptr;
}

}  // namespace

// Reads the lag through the hook at the moment of the check. With no hook, or no reading from it,
// the lag does not hold up the commit.
LabeledError Tandry::CanCommit(const tdcontext::C& ctx) {
  return canCommit(ctx, [&]() -> LabeledError {
    if (!CommitHooks.OverallLag) return nullptr;
    const std::optional<std::chrono::seconds> lag = CommitHooks.OverallLag(ctx);
    if (!lag) return nullptr;
    return RefuseLagAbove(static_cast<uint32_t>(lag->count()));
  });
}

// Judges the lag the caller passes in and reads no new one, so the verdict agrees with the figure
// the caller holds.
LabeledError Tandry::CanCommitAtLag(const tdcontext::C& ctx, std::optional<uint32_t> overall_lag) {
  return canCommit(ctx, [&]() -> LabeledError {
    // Right after a restart the source's last operation time is not read yet. A commit sent
    // then would be judged at the lag known by the time it arrives, which this reading never
    // saw: the document allows no commit until it shows the lag.
    if (!overall_lag) return lbl::Newf("the lag is not known yet");
    return RefuseLagAbove(overall_lag);
  });
}

// Returns the first refusal, or null if the commit may start. The lag check comes in as a function
// so that it runs only once state and phase have been accepted, and after the callback on the
// shared metadata has ended.
LabeledError Tandry::canCommit(const tdcontext::C& ctx,
                               const std::function<LabeledError()>& lag_check) {
  if (!isInitialized_.load()) {
    return lbl::NewFromError(base::MakeError<TandryNotInitializedError>());
  }
  LabeledError refused;
  std::optional<std::string> build_indexes;
  bool coordinator = false;
  syncedMetaData_->CallWithReadData([&](const resumedata::ResumeData* rd,
                                        const globalstate::GlobalState* gs) {
    // Without resume data the instance counts as idle, and the error reports a move from idle to
    // committing where running was needed.
    if (rd == nullptr) {
      refused = lbl::NewFromError(base::MakeError<resumedata::InvalidStateTransitionError>(
          resumedata::StateIdle, resumedata::StateCommitting, resumedata::StateRunning));
      return;
    }
    refused = rd->ValidateStateTransition(resumedata::StateRunning, resumedata::StateCommitting);
    if (refused) return;
    // The state can be RUNNING in other phases too, so the phase needs a test of its own.
    if (rd->SyncPhase != phase::ChangeEventApplication) {
      refused = lbl::NewFromError(base::MakeError<InvalidPhaseChangeError>(
          base::Sprintf("we can only start the commit process if tandry has started Change Event "
                        "Application but it is in the %#q phase",
                        rd->SyncPhase.String())));
      return;
    }
    if (gs != nullptr) {
      build_indexes = gs->BuildIndexes;
      coordinator = rd->TandryID == gs->Coordinator;
    }
  });
  if (refused) return refused;

  if (LabeledError err = lag_check()) return err;

  if (std::shared_ptr<Verifier> v = GetVerifier()) {
    if (LabeledError err = v->IsReadyForTandryCommit()) return err;
  }

  if (build_indexes == constants::BuildIndexesNever.value) {
    ctx.GetLogger().Debug().Msg("Index building is not blocking commit");
    return nullptr;
  }
  // Index building is judged on the coordinator alone. Without global state the flag is still
  // false, so the check ends here as well.
  if (!coordinator) return nullptr;
  if (BuildingIndexes.load()) {
    return lbl::NewFromError(base::MakeError<IndexBuildInProgressError>());
  }
  // The coordinator's index checker keeps an index creation tracker in the after-copy modes.
  const bool tracked =
      build_indexes && constants::BuildIndexesEnum{*build_indexes}.isAfterCopyOption() &&
      !ctx.VersionFlags().IsEnabled(tdcontext::GlobalVersionFlag::DoNotRunDDLEventApplier);
  if (tracked) {
    // This check can be asked again and again, so the once flag keeps the log line and the event
    // from being repeated. It must stay behind the BuildingIndexes test, or the event would
    // announce indexes that are still being built.
    std::call_once(finishedBuildingInitialIndexesOnce_, [&] {
      ctx.GetLogger()
          .Info()
          .Str("buildIndexes", *build_indexes)
          .Msg("The initial indexes have finished building on the destination.");
      if (GetIndexCreationTracker()) sendFinishedBuildingInitialIndexesEvent(ctx);
    });
  }
  return nullptr;
}

// The order matters: check, refresh the global state, settle the commit time, then store the new
// state and phase. A commit time found in the global state is kept; one is taken from the source
// only when there is none.
LabeledError Tandry::Commit(const tdcontext::C& ctx) {
  ctx.GetLogger().Info().Msg("Commit handler called");
  if (LabeledError err = CanCommit(ctx)) {
    // Only this kind of refusal is overridden; any other ends the request before source writes are
    // blocked or a commit time is taken.
    if (base::As<NotReadyForCommitError>(err.ToError()) == nullptr) return err;
    ctx.GetLogger().Debug().HandledError(err).Msg(
        "The verifier is not ready for commit. We will allow commit to proceed anyway, but it may "
        "take a long time to finish.");
  }

  std::string id;
  bool dual = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (rd != nullptr) id = rd->TandryID;
        if (gs != nullptr) dual = writeblocking::Mode{gs->WriteBlockingMode}.IsDual();
      });

  // Another instance may have stored the commit time already.
  if (LabeledError err = syncedMetaData_->RestoreGlobalState(ctx, id, retrySettings_, dstClient_)) {
    return err;
  }
  // Has to be read after the restore, or a commit time stored by another instance would be missed
  // and a second one fetched.
  std::optional<quarro::bson::Timestamp> stored;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) stored = gs->ChangeStreamCommitTs;
      });

  std::optional<quarro::bson::Timestamp> fresh;
  if (!stored) {
    // Writes are blocked before the commit time is read. Otherwise a write could still land on the
    // source after time T had been fixed as the end, and would lie beyond it.
    if (dual) {
      if (LabeledError err =
              writeblocking::SetUserWriteBlockMode(ctx, srcClient_, true, Retryer())) {
        return err;
      }
    }
    auto [ts, err] = GetCommitTsFromSource(ctx);
    if (err)
      return maybeUnblockSrcWritesOrAugmentCommitErr(ctx, "failed to handle commit request", err);
    fresh = ts;
  }

  LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, smd::UpdateResumeData, dstClient_, Retryer(),
      [&](const tdcontext::C& c, resumedata::ResumeData* rd,
          globalstate::GlobalState* gs) -> LabeledError {
        if (rd == nullptr || gs == nullptr) {
          return lbl::Newf("there is no resume data or global state to commit");
        }
        if (fresh) {
          // Comes before the state change, so a failure here leaves state and phase as they were.
          if (LabeledError perr =
                  gs->LoadOrPersistCommitTs(c, dstClient_, retrySettings_, *fresh)) {
            return perr;
          }
        }
        // Checked again because the state may have moved since CanCommit. If two requests both
        // passed that check, the one that gets here second finds COMMITTING instead of RUNNING and
        // is refused.
        if (LabeledError invalid = rd->ValidateStateTransition(resumedata::StateRunning,
                                                               resumedata::StateCommitting)) {
          return invalid;
        }
        // State and phase change in one callback, so that they are persisted together.
        rd->TransitionState(&c, resumedata::StateCommitting);
        rd->UpdatePhase(&c, phase::WaitingForCommitComplete, c.clock());
        return nullptr;
      });
  if (err)
    return maybeUnblockSrcWritesOrAugmentCommitErr(ctx, "failed to handle commit request", err);
  sendStartedCommitEvent(ctx);
  return nullptr;
}

}  // namespace tandry
