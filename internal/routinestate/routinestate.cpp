#include "internal/routinestate/routinestate.h"

#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "base/ticker.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace routinestate {

namespace le = shared::labelederror;

std::string WaitForRoutineDoneTimeoutError::Message() const {
  return base::Sprintf("failed to exit %s within %s", Name, base::FormatDuration(Timeout));
}

RoutineState::RoutineState(std::string name)
    : name_(std::move(name)), done_(std::make_shared<DoneSignal>()) {}

State RoutineState::GetState() const {
  base::MutexLock lock(mu_);
  return state_;
}

void RoutineState::SetStateWithLock(const tandry::tdcontext::C& ctx, State state) {
  ctx.GetLogger()
      .Debug()
      .Str("goroutine", name_)
      .Str("currentState", state_.String())
      .Str("newState", state.String())
      .Msg("Transitioning goroutine state.");
  if (state_ != kDone && state == kDone) {
    done_->Close();
  } else if (state_ == kDone && state != kDone) {
    done_ = std::make_shared<DoneSignal>();
  }
  state_ = state;
}

void RoutineState::SetState(const tandry::tdcontext::C& ctx, State state) {
  base::MutexLock lock(mu_);
  SetStateWithLock(ctx, state);
}

LabeledError RoutineState::TransitionToRunning(const tandry::tdcontext::C& ctx) {
  base::MutexLock lock(mu_);
  if (state_ == kRunning) {
    return le::NewBuilder("this goroutine is already in the running state")
        .WithLabels(le::kInvariantError)
        .Build();
  }
  SetStateWithLock(ctx, kRunning);
  return nullptr;
}

void RoutineState::TransitionToDone(const tandry::tdcontext::C& ctx) { SetState(ctx, kDone); }

void RoutineState::TransitionToCanceled(const tandry::tdcontext::C& ctx) {
  // The routine and its canceller race: the cancel wakes the routine, which may exit before the
  // canceller records the cancellation. Leaving "Done" would open a new done signal that nothing
  // closes, and a pause would wait for it until its time limit.
  base::MutexLock lock(mu_);
  if (state_ != kDone) SetStateWithLock(ctx, kCanceled);
}

void RoutineState::TransitionToUnstarted(const tandry::tdcontext::C& ctx) {
  SetState(ctx, kUnstarted);
}

LabeledError RoutineState::WaitForDone(const tandry::tdcontext::C& ctx, base::Duration timeout) {
  State state = GetState();
  if (state == kDone) return nullptr;

  const shared::logger::Logger& logger = ctx.GetLogger();
  logger.Debug()
      .Str("timeout", base::FormatDuration(timeout))
      .Str("routineName", name_)
      .Str("curRoutineState", state.String())
      .Msg("Waiting for goroutine to exit.");

  // The pause does not end with ctx: what happens to ctx meanwhile is judged afterwards.
  (void)ctx.clock().SleepFor(base::WithoutCancel(ctx), kWaitPause);
  state = GetState();

  // A cancelled routine may still be running. Only a waiter whose own context has ended gives
  // up here; any other waits for the exit below, up to the timeout.
  if (state == kCanceled && ctx.Done()) {
    return le::NewBuilder("goroutine state is canceled")
        .WithWrappedError(ctx.Err())
        .WithLabels(le::kGoroutineCanceledError)
        .Build();
  }

  base::Timer timer(ctx.clock(), timeout);
  std::shared_ptr<DoneSignal> done;
  {
    base::MutexLock lock(mu_);
    done = done_;
  }
  auto ready = base::SelectRecv(static_cast<const base::Context&>(ctx), *done, timer.C());
  if (!ready) {
    return le::NewBuilder("context was canceled")
        .WithWrappedError(ctx.Err())
        .WithLabels(le::kGoroutineCanceledError)
        .Build();
  }
  if (ready->index == 0) {
    logger.Debug().Str("routineName", name_).Msg("Finished waiting for goroutine to exit.");
    return nullptr;
  }
  return le::NewBuilder("goroutine timed out")
      .WithWrappedError(base::MakeError<WaitForRoutineDoneTimeoutError>(name_, timeout))
      .WithLabels(le::kGoroutineTimedOutError)
      .Build();
}

}  // namespace routinestate
