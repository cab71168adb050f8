// RoutineState records where one long-lived routine stands in its life (unstarted, running,
// cancelled, done), so that other tasks can read its state and wait, with a time limit, for it to
// exit. The coordinator keeps one for the main replication routine and one for the verifier's
// routine and waits on them when it pauses or reverses the sync. Every operation may be called
// from any thread at once; any number of tasks may wait together.
//
//   RoutineState main("main replication goroutine");
//   launcher:  main.TransitionToUnstarted(ctx); ... main.TransitionToRunning(ctx);
//   routine:   ... main.TransitionToDone(ctx);            // on every way out
//   pauser:    main.TransitionToCanceled(ctx); cancel();
//              if (LabeledError err = main.WaitForDone(ctx, 30s)) { ... }

#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/channel.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace routinestate {

using shared::labelederror::LabeledError;

// A routine's state; its text appears as it is in log lines.
class State {
 public:
  constexpr explicit State(std::string_view text) : text_(text) {}
  constexpr std::string_view String() const { return text_; }
  friend constexpr bool operator==(State a, State b) { return a.text_ == b.text_; }

 private:
  std::string_view text_;
};

inline constexpr State kUnstarted{"Unstarted"};  // made, or reset for a new start after a pause
inline constexpr State kRunning{"Running"};
inline constexpr State kDone{"Done"};          // the routine has exited
inline constexpr State kCanceled{"Canceled"};  // told to stop; it may still be running

// What a wait for a routine that did not exit in time wraps.
class WaitForRoutineDoneTimeoutError final : public base::ErrorImpl {
 public:
  WaitForRoutineDoneTimeoutError(std::string name, base::Duration timeout)
      : Name(std::move(name)), Timeout(timeout) {}
  // "failed to exit <name> within <timeout as duration text>"
  std::string Message() const override;
  std::string_view TypeName() const override {
    return "routinestate::WaitForRoutineDoneTimeoutError";
  }

  const std::string Name;
  const base::Duration Timeout;
};

// How long WaitForDone pauses before it looks at the state a second time.
inline constexpr base::Duration kWaitPause = std::chrono::seconds(1);

class RoutineState {
 public:
  // "Unstarted", with an open done signal.
  explicit RoutineState(std::string name);
  RoutineState(const RoutineState&) = delete;
  RoutineState& operator=(const RoutineState&) = delete;

  const std::string& Name() const { return name_; }
  State GetState() const;

  // "Running" from any other state. Already running: the labeled error "this goroutine is
  // already in the running state" with the label "invariantError", and nothing changes.
  [[nodiscard]] LabeledError TransitionToRunning(const tandry::tdcontext::C& ctx);
  // The named state, from any state. The context only supplies the logger.
  void TransitionToDone(const tandry::tdcontext::C& ctx);
  void TransitionToUnstarted(const tandry::tdcontext::C& ctx);
  // "Canceled" from any state but "Done": a routine that has already exited stays done, so that
  // a cancellation that comes after the exit leaves nothing for a waiter to wait for.
  void TransitionToCanceled(const tandry::tdcontext::C& ctx);

  // Null at once when the routine is done. Otherwise pauses kWaitPause (on ctx's clock), then
  // waits up to timeout for the routine to reach "Done". A routine in "Canceled" is waited for
  // like a running one: it may still be running, and a pause and resume must never leave two
  // copies of it running. Errors, each a labeled error:
  //   - "goroutine state is canceled: <ctx.Err()>" ("goroutineCanceledError") when, after the
  //     pause, the routine is cancelled and ctx has ended;
  //   - "context was canceled: <ctx.Err()>" ("goroutineCanceledError") when ctx ends first;
  //   - "goroutine timed out: failed to exit <name> within <timeout>" ("goroutineTimedOutError",
  //     wrapping a WaitForRoutineDoneTimeoutError) when the timeout passes first.
  // A wait can therefore last up to the timeout plus the pause.
  [[nodiscard]] LabeledError WaitForDone(const tandry::tdcontext::C& ctx, base::Duration timeout);

 private:
  // Closed exactly while the state is "Done"; waiters hold their own reference.
  using DoneSignal = base::Channel<std::monostate>;

  // Logs the transition and sets the state, closing or renewing the done signal.
  void SetStateWithLock(const tandry::tdcontext::C& ctx, State state) REQUIRES(mu_);
  void SetState(const tandry::tdcontext::C& ctx, State state) EXCLUDES(mu_);

  const std::string name_;

  mutable base::Mutex mu_;
  State state_ GUARDED_BY(mu_) = kUnstarted;
  std::shared_ptr<DoneSignal> done_ GUARDED_BY(mu_);  // never null
};

}  // namespace routinestate
