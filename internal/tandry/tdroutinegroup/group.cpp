#include "internal/tandry/tdroutinegroup/group.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/errgroup.h"
#include "base/format.h"
#include "base/thread_annotations.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdroutinegroup/components.h"
#include "internal/tandry/util/slowness/slowness.h"
#include "quarro-go/contextplus/contextplus.h"
#include "quarro-go/routinepool/routinepool.h"

namespace tandry::tdroutinegroup {

namespace le = shared::labelederror;

namespace {
std::atomic<int64_t> long_running_op_ticker_interval_ns{
    std::chrono::nanoseconds(std::chrono::seconds(20)).count()};
}  // namespace

base::Duration LongRunningOpTickerInterval() {
  return base::Duration(long_running_op_ticker_interval_ns.load());
}

void SetLongRunningOpTickerIntervalForTest(base::Duration interval) {
  long_running_op_ticker_interval_ns.store(interval.count());
}

std::string AllRoutinesSucceededError::Message() const {
  return base::Sprintf("all %#q routines finished successfully", Name);
}

namespace internal_group {

// What one group's routines share with it. Routines hold it (not the runner), so the error
// group is never owned, and so never destroyed, by one of its own threads.
struct GroupState {
  GroupState(std::string n, tdcontext::C c, base::CancelFunc cancel)
      : name(std::move(n)), ctx(std::move(c)), canceler(std::move(cancel)) {}

  // Cancels with "context canceled: all `<name>` routines finished successfully", a cause
  // whose chain holds both base::ErrCanceled and the AllRoutinesSucceededError. Only the first
  // cancellation of a context records its cause, so a later call changes nothing.
  void CancelSuccess() const {
    canceler(base::Errorf("%w: %w", base::ErrCanceled,
                          base::MakeError<AllRoutinesSucceededError>(name)));
  }

  // Keeps err unless a root error was set before (first failure wins).
  void SetRootErrOnce(const LabeledError& err) {
    base::MutexLock lock(root_err_mu);
    if (!root_err) root_err = err;
  }
  LabeledError RootErr() const {
    base::MutexLock lock(root_err_mu);
    return root_err;
  }

  // Constant after construction.
  const std::string name;
  const tdcontext::C ctx;
  const base::CancelFunc canceler;  // shared by a cross-dependent pair

  // Synchronised by themselves.
  std::atomic<bool> wait_called{false};
  Components pending;

  mutable base::Mutex root_err_mu;
  LabeledError root_err GUARDED_BY(root_err_mu);  // set at most once
};

// The first failure of any routine of one group or of a cross-dependent pair, recorded before
// that failure cancels the others: the error group itself learns of a failure only when its
// routine returns, by which time a routine it cancelled may have returned its own error first.
class FirstFailure {
 public:
  void Record(const base::Error& err) {
    base::MutexLock lock(mu_);
    if (!err_) err_ = err;
  }
  base::Error Get() const {
    base::MutexLock lock(mu_);
    return err_;
  }

 private:
  mutable base::Mutex mu_;
  base::Error err_ GUARDED_BY(mu_);  // set at most once
};

// The error group and the cancel function of one group or of a cross-dependent pair.
struct SharedRunner {
  SharedRunner(std::unique_ptr<base::ErrGroup> g, base::CancelFunc cancel)
      : group(std::move(g)), canceler(std::move(cancel)) {}
  SharedRunner(const SharedRunner&) = delete;
  SharedRunner& operator=(const SharedRunner&) = delete;

  ~SharedRunner() {
    // Routines started after the last wait (or with no wait at all) may still run; the error
    // group's destructor would join them here and block the owner that dropped the group.
    // Hand the error group to a background task that joins them and frees it afterwards.
    if (started.load() > joined) {
      std::shared_ptr<base::ErrGroup> orphan(std::move(group));
      quarrogo::routinepool::Go([orphan] { (void)orphan->Wait(); });
    }
  }

  std::unique_ptr<base::ErrGroup> group;  // never null; synchronised by itself
  const base::CancelFunc canceler;
  // Shared with the running routines, which may outlive the runner.
  const std::shared_ptr<FirstFailure> first_failure = std::make_shared<FirstFailure>();
  std::atomic<int64_t> started{0};  // routines handed to the error group

  // Waits on either group of a pair may run at once; each records what it joined here.
  base::Mutex joined_mu;
  int64_t joined GUARDED_BY(joined_mu) = 0;  // routines known to have been joined by a wait
};

}  // namespace internal_group

using internal_group::FirstFailure;
using internal_group::GroupState;
using internal_group::SharedRunner;

namespace {

// The group's context: ctx with the error group's context in place of its own, and the group's
// name among the logger's components.
tdcontext::C GroupContext(const tdcontext::C& ctx, const quarrogo::contextplus::C& group_ctx,
                          std::string_view name) {
  return ctx.WithNewWrappedCtx(group_ctx.Context()).WithLoggerComponent(name);
}

// The body the error group runs for one routine.
base::Error RunRoutine(const std::shared_ptr<GroupState>& state, FirstFailure& first_failure,
                       const std::string& name, const Routine& routine, const tdcontext::C& rctx) {
  const shared::logger::Logger& logger = rctx.GetLogger();
  logger.Debug().Msg("Quarro routine group started.");
  LabeledError e = routine(rctx);
  {
    shared::logger::Event exited = logger.Debug();
    if (e) exited.HandledError(e);
    exited.Msg("Quarro routine group exited.");
  }
  const size_t remaining = state->pending.Remove(&rctx, name);

  if (e) {
    LabeledError wrapped = le::Wrapf(e, "%#q failed", name);
    // A cancellation is the consequence of some failure, not one itself.
    if (!base::Is(wrapped, base::ErrCanceled)) state->SetRootErrOnce(wrapped);
    first_failure.Record(wrapped);
    state->canceler(wrapped);
    return wrapped;
  }
  if (state->wait_called.load() && remaining == 0) state->CancelSuccess();
  return nullptr;
}

}  // namespace

Group New(const tdcontext::C& ctx, std::string name) {
  tdcontext::CancelableC child = ctx.WithCancel();
  quarrogo::contextplus::ErrGroupAndC eg = quarrogo::contextplus::ErrGroup(child.ctx);
  tdcontext::C group_ctx = GroupContext(ctx, eg.ctx, name);
  auto runner = std::make_shared<SharedRunner>(std::move(eg.group), child.cancel);
  auto state = std::make_shared<GroupState>(std::move(name), std::move(group_ctx), child.cancel);
  return Group(std::move(state), std::move(runner));
}

std::pair<Group, Group> NewCrossDependentGroups(const tdcontext::C& ctx, std::string first_name,
                                                std::string second_name) {
  tdcontext::CancelableC child = ctx.WithCancel();
  quarrogo::contextplus::ErrGroupAndC eg = quarrogo::contextplus::ErrGroup(child.ctx);
  tdcontext::C first_ctx = GroupContext(ctx, eg.ctx, first_name);
  tdcontext::C second_ctx = GroupContext(ctx, eg.ctx, second_name);
  auto runner = std::make_shared<SharedRunner>(std::move(eg.group), child.cancel);
  return {
      Group(std::make_shared<GroupState>(std::move(first_name), std::move(first_ctx), child.cancel),
            runner),
      Group(
          std::make_shared<GroupState>(std::move(second_name), std::move(second_ctx), child.cancel),
          runner)};
}

const std::string& Group::Name() const { return state_->name; }

const tdcontext::C& Group::Ctx() const { return state_->ctx; }

void Group::NewRoutine(std::string name, Routine routine) const {
  const bool waited = state_->wait_called.load();
  invariant::Assert(&state_->ctx, !waited,
                    "Add routine %#q to group %#q: group should be un-wait()ed", name,
                    state_->name);
  if (waited) return;  // reached only when a test replaced the fatal action

  tdcontext::C rctx = state_->ctx.WithLoggerComponent(name);
  state_->pending.Add(name);
  runner_->started.fetch_add(1);
  runner_->group->Go(
      [state = state_, first_failure = runner_->first_failure, name = std::move(name),
       routine = std::move(routine),
       rctx = std::move(rctx)] { return RunRoutine(state, *first_failure, name, routine, rctx); });
}

void Group::SetLimit(int n) const { runner_->group->SetLimit(n); }

LabeledError Group::WaitCore() const {
  state_->wait_called.store(true);
  if (state_->pending.Size() == 0) state_->CancelSuccess();

  // Every routine handed over before the wait began has finished when it returns.
  const int64_t started = runner_->started.load();
  base::Error g = runner_->group->Wait();
  if (g) g = runner_->first_failure->Get();
  {
    base::MutexLock lock(runner_->joined_mu);
    runner_->joined = std::max(runner_->joined, started);
  }

  // Every routine body of this group has finished: the root error is final.
  if (LabeledError root = state_->RootErr()) return root;
  if (!g) return nullptr;
  LabeledError first = LabeledError::FirstInChain(g);
  if (!first) {
    invariant::Assert(
        &state_->ctx, false, "%s",
        base::Sprintf("The error returned (%s) from the error group must be a %s, "
                      "not a %s.",
                      g.Message(), "shared::labelederror::LabeledError", g.TypeName()));
    return le::NewFromError(g);
  }
  return first;
}

LabeledError Group::Wait() const {
  LabeledError result;
  tandry::util::slowness::RunAndDetectAfterCtxDone(state_->ctx, LongRunningOpTickerInterval(),
                                                   "waiting for all components to finish",
                                                   &state_->pending, [&] { result = WaitCore(); });
  return result;
}

LabeledError Group::WaitWithoutLoggingSlowRoutines() const { return WaitCore(); }

std::vector<std::string> Group::PendingComponentsForTest() const { return state_->pending.Names(); }

}  // namespace tandry::tdroutinegroup
