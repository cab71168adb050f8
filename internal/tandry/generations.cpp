// Replication generations: every launch of the replication task gets a new identifier and
// cancel function, held together in the canceler; a cancellation that names an earlier
// generation is ignored, and a generation is cancelled at most once.

#include <thread>

#include "base/format.h"
#include "internal/routinestate/routinestate.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "quarro-go/qsync/wait_group.h"
#include "quarro-go/sharederrors/caught_signal_error.h"
#include "shared/tderror/tderror.h"

namespace tandry {
namespace {

// The group is allocated once and never deleted, so a detached task that outlives main's static
// teardown can still call Done on it.
quarrogo::qsync::WaitGroup& taskWaitGroup() {
  static auto* wg = new quarrogo::qsync::WaitGroup();
  return *wg;
}

}  // namespace

// Runs fn on a detached thread; with no handle left to join, the wait group is the only way to
// learn that it ended. Add comes before the thread exists, so a WaitForTasks that follows at once
// cannot find a zero count.
void StartTask(std::function<void()> fn) {
  taskWaitGroup().Add(1);
  std::thread([fn = std::move(fn)] {
    fn();
    taskWaitGroup().Done();
  }).detach();
}

// The count belongs to the process, so this waits for the tasks of every Tandry instance in it,
// not of one.
void WaitForTasks() { taskWaitGroup().Wait(); }

// Starts a new generation by replacing the whole canceler, which also clears doneCause. The
// previous cancel function is dropped without being called.
CancelerID Tandry::SetCancelFunc(const tdcontext::C& ctx, CancelWithCauseFunc fn) {
  // An empty cancelFunc is how CancelAllRoutines recognises that nothing was launched, so one must
  // never be installed.
  invariant::Assert(&ctx, static_cast<bool>(fn),
                    "The cancelFunc passed to SetCancelFunc cannot be nil");
  CancelerID id = CancelerID::New();
  base::WriterLock lock(cancelerMu_);
  canceler_ = tandryCanceler{.id = id, .doneCause = nullptr, .cancelFunc = std::move(fn)};
  return id;
}

// Without an id, the current generation is cancelled whichever it is. With one, a late caller is
// harmless: if generation A is replaced by B and A's task then ends, A's id differs from B's and B
// keeps running.
void Tandry::CancelAllRoutines(const tdcontext::C& ctx, const base::Error& cause,
                               std::optional<CancelerID> id) {
  shared::logger::Event event = ctx.GetLogger().Debug();
  event.Str("tandryID", instanceID()).AnErr("cause", cause);
  std::string message;
  {
    base::WriterLock lock(cancelerMu_);
    if (!canceler_.cancelFunc) {
      message = "Replication does not seem to have started; there is nothing to cancel.";
    } else if (canceler_.doneCause) {
      event.AnErr("priorCause", canceler_.doneCause);
      message = "The replication routines were already canceled.";
    } else if (id && canceler_.id && *id != *canceler_.id) {
      event.Str("givenCancelID", id->String()).Str("tandryCancelID", canceler_.id->String());
      message =
          "The given cancellation ID does not match the current one; the request may come from a "
          "routine older than a pause and resume, so cancellation is skipped.";
    } else {
      message = "Canceling the replication routines.";
      // Runs under the write lock: nothing reached from the cancel function may call back into
      // the canceler on this thread.
      canceler_.cancelFunc(base::Errorf("aborting tandry with id %#q: %w", instanceID(), cause));
      mainRoutineState_->TransitionToCanceled(ctx);
      verifierRoutineState_->TransitionToCanceled(ctx);
      // The cancel function stays in place; doneCause alone marks the generation as finished and
      // keeps the first cause until SetCancelFunc installs the next one.
      canceler_.doneCause = cause;
    }
  }
  event.Msg(message);
}

// The canceler is installed before either routine starts, so both can be cancelled from their
// first step. They share the replication context, and one cancellation reaches both.
void Tandry::launchReplicationRoutines(const tdcontext::C& ctx) {
  mainRoutineState_->TransitionToUnstarted(ctx);
  tdcontext::CancelableC replication = ctx.WithCancel();
  base::CancelFunc cancel = replication.cancel;
  CancelerID id = SetCancelFunc(ctx, [cancel](base::Error cause) { cancel(std::move(cause)); });
  addHostLoadMetrics(ctx);
  maybeLaunchVerifier(replication.ctx);
  StartTask([this, c = replication.ctx, id] { runReplicationTask(c, id); });
}

void Tandry::runReplicationTask(const tdcontext::C& ctx, CancelerID id) {
  LabeledError err = Replicate(ctx);
  bool automatic_pause = false;
  if (err && base::Is(err, errAutomaticPause())) {
    automatic_pause = true;
    // An automatic pause counts as a normal exit: it skips the fatal check and is carried out
    // below, once the routines are cancelled.
    err = nullptr;
  }
  if (isFatalCtxCancellation(ctx, err, "Tandry is exiting after a nonfatal error.")) {
    logFatal(ctx, err, "replication");
  }

  base::Error exit_cause;
  if (err) {
    exit_cause = base::Errorf("replication exited abnormally: %w", base::Error(err));
    ctx.GetLogger().Warn().Err(err).Msg("Exiting replication after error.");
  } else {
    exit_cause = errExitingReplicationNormally();
    ctx.GetLogger().Info().Msg("Exiting replication normally.");
  }
  // Also reached if logFatal returns. The id keeps a task that ends late from cancelling its
  // successor.
  CancelAllRoutines(ctx, exit_cause, id);

  if (base::Error fp = ctx.TriggerFailpoint("ReplicationExiting")) {
    logFatal(ctx, shared::labelederror::NewFromError(fp), "replication");
  }

  if (automatic_pause) {
    // The cancellation above normally reaches ctx too, so pausing needs a context that is not
    // derived from it.
    tdcontext::C pause_ctx = ctx.WithNewWrappedCtx(base::Context::Background());
    pause_ctx.GetLogger().Info().Msg("Pause handler called.");
    if (LabeledError perr = pauseInitialized(pause_ctx)) {
      logFatal(pause_ctx, perr, "pausing");
      return;
    }
    const hiddenflags::NamespaceSet& nss = ctx.HiddenFlags()->NssToSkipPresplitting;
    // A "*" entry outweighs any names beside it.
    std::string which = nss.Contains("*") ? std::string("all sharded collections")
                                          : base::Sprintf("these collections: %s", nss.String());
    ctx.GetLogger()
        .Info()
        .Str("autoPauseReason", "awaitingManualDestinationShardingConfig")
        .Msg(base::Sprintf(
            "Tandry has been paused automatically. You can now configure chunk distributions on "
            "the destination for %s. Please send a request to tandry resume endpoint once you "
            "finish.",
            which));
  }
}

// Despite the name, an error that is no cancellation is fatal as well. A cancellation is spared
// only for the causes listed below; one with any other cause is fatal.
bool Tandry::isFatalCtxCancellation(const tdcontext::C& ctx, const LabeledError& err,
                                    std::string_view message) const {
  if (!err) return false;
  base::Error relevant = quarrogo::ctxutil::RelevantErr(ctx, err);
  if (!base::Is(relevant, base::ErrCanceled)) return true;
  bool spared = base::As<tandryPausedError>(relevant) != nullptr ||
                shared::tderror::IsTestExitedError(relevant) ||
                base::As<quarrogo::sharederrors::CaughtSignalError>(relevant) != nullptr ||
                base::Is(relevant, errExitingReplicationNormally()) ||
                base::As<tdroutinegroup::AllRoutinesSucceededError>(relevant) != nullptr;
  if (!spared) return true;
  ctx.GetLogger().Info().AnErr("cause", relevant).Msg(message);
  return false;
}

}  // namespace tandry
