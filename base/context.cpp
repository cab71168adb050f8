#include "base/context.h"

#include <atomic>

#include "base/deadline_on_demand.h"
#include "base/thread_annotations.h"

namespace base {
namespace internal_context {

// One link of the value chain. Immutable once built, so lookups need no lock.
struct Node {
  std::shared_ptr<const Node> parent;
  const void* key = nullptr;  // null for a link that only sets the clock
  std::shared_ptr<const void> value;
  Clock* clock = nullptr;  // the clock in force from this link down; never null
};

// The cancellation state shared by a cancelable context, its CancelFunc, its deadline timer and
// its children. Ending it records the error and cause, then requests stop on its stop_source:
// that one step runs every registered callback, among them the links of child scopes (which end
// the children with this scope's cause) and the wake-ups of waits on condition variables.
//
// An on-demand deadline (SetDeadlineOnDemand) has no timer until Token() is asked for: until then
// Done() reads the clock and ends the scope itself once the deadline has passed. The tokens asked
// for meanwhile are CancellationToken's, whose holders (the watches of waits bounded by the
// deadline themselves) expect their callbacks on any thread that ends the scope.
class Scope : public std::enable_shared_from_this<Scope> {
 public:
  Scope(std::shared_ptr<Scope> parent, std::optional<Time> deadline)
      : parent_(std::move(parent)), deadline_(EarlierDeadline(parent_.get(), deadline)) {}

  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // Ties this scope to its parent: ends it at once if the parent has ended. Call once, right after
  // construction and before the scope is shared.
  void LinkToParent() {
    if (parent_) link_.emplace(parent_->Token(), ParentLink{this});
  }

  // Makes the deadline one armed on demand, on clock, ending the scope with cause. Call once, right
  // after construction, before LinkToParent.
  void SetDeadlineOnDemand(Clock& clock, Error cause) {
    clock_ = &clock;
    deadlineCause_ = std::move(cause);
    unarmed_.store(true, std::memory_order_release);
  }

  // Ends the scope unless it has ended already. cause null means err.
  void End(const Error& err, const Error& cause) {
    TimerHandle timer;
    {
      MutexLock lock(mu_);
      if (err_) return;
      err_ = err;
      cause_ = cause ? cause : err;
      timer = std::move(timer_);
      done_.store(true, std::memory_order_release);
    }
    timer.Stop();
    source_.request_stop();
  }

  // Keeps the deadline timer so that ending the scope (or dropping it) stops the timer.
  void SetTimer(TimerHandle timer) {
    {
      MutexLock lock(mu_);
      if (!err_) {
        timer_ = std::move(timer);
        return;
      }
    }
    timer.Stop();  // the scope ended while the timer was being created
  }

  Error Err() {
    if (!Done()) return nullptr;
    MutexLock lock(mu_);
    return err_;
  }

  Error Cause() {
    if (!Done()) return nullptr;
    MutexLock lock(mu_);
    return cause_;
  }

  bool Done() {
    if (done_.load(std::memory_order_acquire)) return true;
    if (!unarmed_.load(std::memory_order_acquire)) return false;
    if (clock_->Now() < *deadline_) return false;
    End(ErrDeadlineExceeded, deadlineCause_);
    return true;
  }

  // The token of every end, the deadline's included: arms an on-demand deadline.
  std::stop_token Token() {
    Arm();
    return source_.get_token();
  }
  std::stop_token CancellationToken() const { return source_.get_token(); }
  const std::optional<Time>& deadline() const { return deadline_; }

  // Ends the scope at its deadline, on the deadline's clock: at once when it has passed, else
  // through a timer. The timer holds the scope weakly: a context nobody holds any more is freed
  // (stopping the timer) instead of living until its deadline. REQUIRES: the scope is shared.
  void ArmDeadline(Clock& clock, const Error& cause) {
    const Duration remaining = deadline_->Sub(clock.Now());
    if (remaining <= Duration::zero()) {
      End(ErrDeadlineExceeded, cause);
      return;
    }
    std::weak_ptr<Scope> weak = weak_from_this();
    SetTimer(clock.AfterFunc(remaining, [weak, cause] {
      if (auto s = weak.lock()) s->End(ErrDeadlineExceeded, cause);
    }));
  }

 private:
  // Runs on the thread that ends the parent (or in LinkToParent when the parent had ended).
  // Callbacks run by End may drop the last handle to this scope, so it is kept alive meanwhile;
  // when it is already being destroyed, the destructor is waiting for this link to return.
  struct ParentLink {
    Scope* self;
    void operator()() const {
      std::shared_ptr<Scope> keep = self->weak_from_this().lock();
      if (keep) self->End(self->parent_->Err(), self->parent_->Cause());
    }
  };

  // Arms an on-demand deadline once, whichever thread asks first.
  void Arm() {
    if (!unarmed_.load(std::memory_order_acquire)) return;
    if (!unarmed_.exchange(false, std::memory_order_acq_rel)) return;
    ArmDeadline(*clock_, deadlineCause_);
  }

  static std::optional<Time> EarlierDeadline(const Scope* parent, std::optional<Time> own) {
    if (parent == nullptr || !parent->deadline_) return own;
    if (!own || *parent->deadline_ < *own) return parent->deadline_;
    return own;
  }

  // Constant after construction.
  const std::shared_ptr<Scope> parent_;
  const std::optional<Time> deadline_;
  std::stop_source source_;  // synchronised by itself
  // Set by SetDeadlineOnDemand before the scope is shared, constant after.
  Clock* clock_ = nullptr;
  Error deadlineCause_;
  std::atomic<bool> unarmed_{false};  // an on-demand deadline whose timer is not armed

  std::atomic<bool> done_{false};  // set, under mu_, together with err_
  mutable Mutex mu_;
  Error err_ GUARDED_BY(mu_);
  Error cause_ GUARDED_BY(mu_);
  TimerHandle timer_ GUARDED_BY(mu_);

  // Declared last so it is destroyed first: a parent's cancel running ParentLink on another
  // thread finishes before the rest of this scope goes away.
  std::optional<std::stop_callback<ParentLink>> link_;
};

struct Access {
  static const std::shared_ptr<Scope>& scope(const Context& ctx) { return ctx.scope_; }
  static const std::shared_ptr<const Node>& node(const Context& ctx) { return ctx.node_; }
  static Context Make(std::shared_ptr<const Node> node, std::shared_ptr<Scope> scope) {
    return Context(std::move(node), std::move(scope));
  }
  static CancelFunc MakeCancel(std::shared_ptr<Scope> scope) {
    return CancelFunc(std::move(scope));
  }
  static DoneRegistration Register(Scope& scope, std::function<void()> fn);
};

}  // namespace internal_context

using internal_context::Access;
using internal_context::Node;
using internal_context::Scope;

Context::Context() = default;

Error Context::Err() const { return scope_ ? scope_->Err() : nullptr; }

Error Context::Cause() const { return scope_ ? scope_->Cause() : nullptr; }

bool Context::Done() const { return scope_ && scope_->Done(); }

void Context::Wait() const {
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  cv.wait(lock, StopToken(), [] { return false; });
}

std::optional<Time> Context::Deadline() const { return scope_ ? scope_->deadline() : std::nullopt; }

std::optional<Duration> Context::TimeLeft() const {
  const std::optional<Time> deadline = Deadline();
  if (!deadline) return std::nullopt;
  return deadline->Sub(clock().Now());
}

Clock& Context::clock() const { return node_ ? *node_->clock : RealClock(); }

std::stop_token Context::StopToken() const { return scope_ ? scope_->Token() : std::stop_token(); }

std::stop_token CancellationToken(const Context& ctx) {
  const auto& scope = Access::scope(ctx);
  return scope ? scope->CancellationToken() : std::stop_token();
}

const void* Context::FindValue(const void* key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return n->value.get();
  }
  return nullptr;
}

void CancelFunc::operator()(Error cause) const {
  // A local reference: a callback run by End may destroy this CancelFunc.
  if (std::shared_ptr<Scope> scope = scope_) scope->End(ErrCanceled, cause);
}

CancelableContext WithCancel(const Context& parent) { return WithCancelCause(parent); }

CancelableContext WithCancelCause(const Context& parent) {
  auto scope = std::make_shared<Scope>(Access::scope(parent), std::nullopt);
  scope->LinkToParent();
  return {Access::Make(Access::node(parent), scope), Access::MakeCancel(scope)};
}

CancelableContext WithDeadline(const Context& parent, Time deadline) {
  return WithDeadlineCause(parent, deadline, nullptr);
}

CancelableContext WithDeadlineCause(const Context& parent, Time deadline, Error cause) {
  if (auto current = parent.Deadline(); current && *current < deadline) {
    // The parent ends first; a timer of our own would never matter.
    return WithCancelCause(parent);
  }
  Clock& clock = parent.clock();
  auto scope = std::make_shared<Scope>(Access::scope(parent), deadline);
  scope->LinkToParent();
  CancelableContext result{Access::Make(Access::node(parent), scope), Access::MakeCancel(scope)};
  scope->ArmDeadline(clock, cause);
  return result;
}

CancelableContext WithDeadlineOnDemand(const Context& parent, Time deadline, Error cause) {
  if (auto current = parent.Deadline(); current && *current < deadline) {
    return WithCancelCause(parent);
  }
  auto scope = std::make_shared<Scope>(Access::scope(parent), deadline);
  scope->SetDeadlineOnDemand(parent.clock(), std::move(cause));
  scope->LinkToParent();
  return {Access::Make(Access::node(parent), scope), Access::MakeCancel(scope)};
}

CancelableContext WithTimeoutOnDemand(const Context& parent, Duration timeout) {
  return WithDeadlineOnDemand(parent, parent.clock().Now().Add(timeout));
}

CancelableContext WithTimeout(const Context& parent, Duration timeout) {
  return WithTimeoutCause(parent, timeout, nullptr);
}

CancelableContext WithTimeoutCause(const Context& parent, Duration timeout, Error cause) {
  return WithDeadlineCause(parent, parent.clock().Now().Add(timeout), std::move(cause));
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Node>();
  node->parent = Access::node(parent);
  node->key = key;
  node->value = std::move(value);
  node->clock = &parent.clock();
  return Access::Make(std::move(node), Access::scope(parent));
}

Context WithoutCancel(const Context& parent) { return Access::Make(Access::node(parent), nullptr); }

Context WithClock(const Context& parent, Clock& clock) {
  auto node = std::make_shared<Node>();
  node->parent = Access::node(parent);
  node->clock = &clock;
  return Access::Make(std::move(node), Access::scope(parent));
}

// The callback runs at most once: whichever of the stop request and Stop() flips `started` first
// decides whether it runs.
struct DoneRegistration::Impl {
  struct Invoke {
    Impl* self;
    void operator()() const {
      if (!self->started.exchange(true)) self->fn();
    }
  };

  std::function<void()> fn;
  std::atomic<bool> started{false};
  std::optional<std::stop_callback<Invoke>> callback;  // last: unregistered first
};

DoneRegistration::DoneRegistration(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Stop(); }

bool DoneRegistration::Stop() {
  if (!impl_) return false;
  const bool prevented = !impl_->started.exchange(true);
  impl_.reset();  // waits for a callback running on another thread
  return prevented;
}

DoneRegistration internal_context::Access::Register(Scope& scope, std::function<void()> fn) {
  auto impl = std::make_unique<DoneRegistration::Impl>();
  impl->fn = std::move(fn);
  impl->callback.emplace(scope.Token(), DoneRegistration::Impl::Invoke{impl.get()});
  return DoneRegistration(std::move(impl));
}

DoneRegistration AfterFunc(const Context& ctx, std::function<void()> fn) {
  const auto& scope = Access::scope(ctx);
  if (!scope) return DoneRegistration();
  return Access::Register(*scope, std::move(fn));
}

}  // namespace base
