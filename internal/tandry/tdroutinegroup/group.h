// Group: a set of named, concurrent routines tied to one cancellable operation context. The first
// routine that fails cancels the group's context (and so every routine's) with its error as the
// cause; every routine's outcome is logged; waiting returns the first real failure (a
// cancellation is not one) as a labeled error. After a wait in which every routine succeeded, the
// group's context is cancelled with an AllRoutinesSucceededError cause, so code watching that
// context can tell a normal end from a failure.
//
//   Group group = New(ctx, "Change Event Application");
//   group.NewRoutine("reader", [&](const tdcontext::C& rctx) { return reader.Run(rctx); });
//   group.NewRoutine("applier", [&](const tdcontext::C& rctx) { return applier.Run(rctx); });
//   if (LabeledError err = group.Wait()) return err;
//
// A Group is a cheap handle: copies refer to the same group. NewRoutine may be called from any
// thread (also from a routine of the group) until waiting begins; Wait is called by the group's
// owner, from a thread that is not one of the group's routines.
//
// Ownership: a routine owns what it captures for as long as it runs. A group dropped without a
// wait (RunTimedLoop's early return on a failed run) lets its routines run to their end in the
// background, and its own state is freed when the last one ends.

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::tdroutinegroup {

using shared::labelederror::LabeledError;

// The cause with which a group cancels its context once every routine of a waited group has
// finished without error. Code that receives a cancellation recognises a normal end by finding
// this error in the cause's chain (base::As<AllRoutinesSucceededError>).
class AllRoutinesSucceededError final : public base::ErrorImpl {
 public:
  explicit AllRoutinesSucceededError(std::string name) : Name(std::move(name)) {}
  // "all `<name>` routines finished successfully"
  std::string Message() const override;
  std::string_view TypeName() const override {
    return "tandry::tdroutinegroup::AllRoutinesSucceededError";
  }

  const std::string Name;  // the group's name
};

// A routine: runs until its work is done or its context ends. A routine that stops because its
// context was cancelled should return an error whose chain holds base::ErrCanceled (ctx.Err()
// does), so it does not mask the failure that caused the cancellation.
using Routine = std::function<LabeledError(const tdcontext::C& ctx)>;

// The period of the slow-wait log of Wait (20 seconds unless a test set another).
base::Duration LongRunningOpTickerInterval();
void SetLongRunningOpTickerIntervalForTest(base::Duration interval);

namespace internal_group {
struct GroupState;
struct SharedRunner;
}  // namespace internal_group

class Group {
 public:
  // The group's name; also appended to the logger's component names of the group's context.
  const std::string& Name() const;

  // The group's operation context: every routine's context derives from it. It ends when the
  // parent ends, when a routine fails, or with the success cause after a waited group's last
  // routine finished. Lives as long as this handle.
  const tdcontext::C& Ctx() const;

  // Adds and starts one routine, named in its log lines and in the group's errors. With a limit
  // set, waits for a free slot first (the name is pending meanwhile). The routine's outcome
  // reaches the owner through Wait. Adding a routine once waiting has begun is an invariant
  // failure "Add routine `<name>` to group `<group>`: group should be un-wait()ed".
  void NewRoutine(std::string name, Routine routine) const;

  // At most n routines run at once (negative: no limit).
  // REQUIRES: no routine is running (set it right after New).
  void SetLimit(int n) const;

  // Waits for every routine and returns the group's error: the first failure that was not a
  // cancellation, else the first cancellation error, each wrapped "`<routine>` failed: ...";
  // null when all succeeded. While it waits after the group's context has ended, logs the
  // pending routines every LongRunningOpTickerInterval(). A second wait returns the same result.
  [[nodiscard]] LabeledError Wait() const;
  // The same wait without the slow-wait log.
  [[nodiscard]] LabeledError WaitWithoutLoggingSlowRoutines() const;

  // The names of the routines added and not yet finished, in the order they were added.
  std::vector<std::string> PendingComponentsForTest() const;

 private:
  friend Group New(const tdcontext::C& ctx, std::string name);
  friend std::pair<Group, Group> NewCrossDependentGroups(const tdcontext::C& ctx,
                                                         std::string first_name,
                                                         std::string second_name);

  Group(std::shared_ptr<internal_group::GroupState> state,
        std::shared_ptr<internal_group::SharedRunner> runner)
      : state_(std::move(state)), runner_(std::move(runner)) {}

  LabeledError WaitCore() const;

  // The group's own state; each running routine holds it too.
  std::shared_ptr<internal_group::GroupState> state_;
  // The error group and the cancel function; shared by a cross-dependent pair, held only by
  // handles (never by routines).
  std::shared_ptr<internal_group::SharedRunner> runner_;
};

// A group over a fresh cancellable child of ctx.
[[nodiscard]] Group New(const tdcontext::C& ctx, std::string name);

// Two groups sharing one error group and one cancel function: a failure in either cancels both,
// waiting on either waits for the routines of both, and a waited group's success cancellation
// also ends the other group's context. Each has its own name, context, pending routines and
// root error.
[[nodiscard]] std::pair<Group, Group> NewCrossDependentGroups(const tdcontext::C& ctx,
                                                              std::string first_name,
                                                              std::string second_name);

}  // namespace tandry::tdroutinegroup
