// Context: carries cancellation (with a cause), a deadline and request-scoped values across API
// boundaries and threads. A Context is a cheap copyable handle over shared state; copies may be
// used from any number of threads at once.
//
//   auto [ctx, cancel] = base::WithTimeout(parent, std::chrono::seconds(30));
//   std::jthread worker([ctx] { while (!ctx.Done()) { ... } });
//   cancel(base::New("shutting down"));       // ctx.Err() == ErrCanceled, ctx.Cause() is ours
//
// Cancelling a context cancels every context derived from it, with the same cause. Deadlines run
// on the context's clock (RealClock() unless WithClock gave another) through its timer service:
// there is no thread per context. Derived state is freed when the last handle to it goes away;
// forgetting to call a CancelFunc leaks nothing.

#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace base {

// Err() of a context cancelled through its CancelFunc or its parent.
inline const Error& ErrCanceled = Sentinel(New("context canceled"));
// Err() of a context whose deadline passed.
inline const Error& ErrDeadlineExceeded = Sentinel(New("context deadline exceeded"));

namespace internal_context {
struct Node;
class Scope;
struct Access;
}  // namespace internal_context

// A typed key for WithValue / Value. Keys compare by identity: declare each once, at namespace
// scope, and it must outlive every context holding a value under it.
//
//   inline const base::ContextKey<std::string> kRequestId{"request id"};
template <class T>
class ContextKey {
 public:
  explicit constexpr ContextKey(std::string_view name) : name_(name) {}
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
  std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class Context {
 public:
  // The background context: never done, no deadline, no values, the real clock.
  Context();

  // The same as Context(); reads better at the roots of a call tree.
  static Context Background() { return Context(); }

  // Null until the context is done; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  // Null until the context is done; then the cause given to the cancel that ended it (or to a
  // *Cause constructor), or Err() when none was given.
  Error Cause() const;
  // Whether the context is done. Cheap: an atomic load, a clock read under an on-demand deadline.
  bool Done() const;
  // Blocks until the context is done. Blocks forever on a context that can never end.
  void Wait() const;

  // The time at which the context ends by itself, if it has one.
  std::optional<Time> Deadline() const;
  // The time left until the deadline, read on the context's own clock (negative once it has
  // passed); nullopt when the context has no deadline.
  std::optional<Duration> TimeLeft() const;

  // The clock deadlines and timeouts derived from this context run on. It outlives the context
  // (a requirement of WithClock).
  Clock& clock() const;

  // A token whose stop is requested when the context is done, for
  // std::condition_variable_any::wait(lock, token, pred) and std::stop_callback. The token of a
  // context that can never end has no stop state (stop_possible() is false).
  std::stop_token StopToken() const;

  // The value stored under key by the nearest WithValue, or null. The pointee lives as long as
  // some copy of this context (or of one derived from it) does.
  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

 private:
  friend struct internal_context::Access;

  Context(std::shared_ptr<const internal_context::Node> node,
          std::shared_ptr<internal_context::Scope> scope)
      : node_(std::move(node)), scope_(std::move(scope)) {}

  const void* FindValue(const void* key) const;

  // Values and the clock, as an immutable chain towards the root. Null for the background.
  std::shared_ptr<const internal_context::Node> node_;
  // The nearest cancellation scope, or null when the context can never end.
  std::shared_ptr<internal_context::Scope> scope_;
};

// Cancels the context it came with (and everything derived from it). Copyable; calling it again,
// or after the context ended otherwise, does nothing. A null cause means ErrCanceled.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = nullptr) const;

 private:
  friend struct internal_context::Access;
  explicit CancelFunc(std::shared_ptr<internal_context::Scope> scope) : scope_(std::move(scope)) {}
  std::shared_ptr<internal_context::Scope> scope_;
};

struct CancelableContext {
  Context ctx;
  CancelFunc cancel;
};

// A child that ends when cancel is called or when parent ends.
[[nodiscard]] CancelableContext WithCancel(const Context& parent);
// The same; kept as its own name so call sites that pass causes read as such.
[[nodiscard]] CancelableContext WithCancelCause(const Context& parent);

// A child that also ends at deadline (on the parent's clock) with ErrDeadlineExceeded and the
// given cause (ErrDeadlineExceeded when null). A deadline later than the parent's is the parent's.
[[nodiscard]] CancelableContext WithDeadline(const Context& parent, Time deadline);
[[nodiscard]] CancelableContext WithDeadlineCause(const Context& parent, Time deadline,
                                                  Error cause);
// WithDeadline(parent, parent.clock().Now() + timeout).
[[nodiscard]] CancelableContext WithTimeout(const Context& parent, Duration timeout);
[[nodiscard]] CancelableContext WithTimeoutCause(const Context& parent, Duration timeout,
                                                 Error cause);

// A child that carries value under key.
template <class T>
[[nodiscard]] Context WithValue(const Context& parent, const ContextKey<T>& key, T value);

// A child with the parent's values and clock that is never done and has no deadline.
[[nodiscard]] Context WithoutCancel(const Context& parent);

// A child whose deadlines and timeouts (and those of its descendants) run on clock.
// REQUIRES: clock outlives the returned context and everything derived from it.
[[nodiscard]] Context WithClock(const Context& parent, Clock& clock);

// A callback run once when a context ends, unregistered when the registration is destroyed.
// The callback runs on the thread that ends the context (a CancelFunc caller, a parent's cancel,
// the timer thread), or at once on the registering thread when the context has already ended.
// Destroying the registration while the callback runs on another thread waits for it to finish,
// so the callback may use objects that the registration's owner destroys after it.
class [[nodiscard]] DoneRegistration {
 public:
  DoneRegistration() = default;
  DoneRegistration(DoneRegistration&&) noexcept = default;
  DoneRegistration& operator=(DoneRegistration&& other) noexcept;
  DoneRegistration(const DoneRegistration&) = delete;
  DoneRegistration& operator=(const DoneRegistration&) = delete;
  ~DoneRegistration();

  // Unregisters. True when this call kept the callback from running; false when it has run (or
  // started), or the registration was stopped before.
  bool Stop();

 private:
  friend struct internal_context::Access;
  struct Impl;
  explicit DoneRegistration(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Registers fn to run once when ctx ends. On a context that can never end fn never runs.
DoneRegistration AfterFunc(const Context& ctx, std::function<void()> fn);

// Waits on cv until pred() holds or ctx ends; lock must hold cv's mutex and is held again on
// return. Returns null when pred() holds (even if ctx has also ended), otherwise ctx.Err().
template <class Lock, class Pred>
[[nodiscard]] Error WaitCondition(std::condition_variable_any& cv, Lock& lock, const Context& ctx,
                                  Pred pred) {
  if (cv.wait(lock, ctx.StopToken(), std::move(pred))) return nullptr;
  return ctx.Err();
}

// Implementation of WithValue, keyed by the key's address.
[[nodiscard]] Context WithValueErased(const Context& parent, const void* key,
                                      std::shared_ptr<const void> value);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

}  // namespace base
