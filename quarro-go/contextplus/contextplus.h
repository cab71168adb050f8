// contextplus::C: a cancellable context whose error names the cause of its cancellation. It wraps
// a base::Context: Deadline, Done and Value pass through unchanged, while Err() is ctxutil::Err of
// the wrapped context ("context canceled: <cause>"). A C converts to `const base::Context&`, so it
// can be passed to anything that takes a plain context. C is a cheap immutable handle; copies may
// be used from any number of threads at once.
//
//   auto [ctx, cancel] = contextplus::WithTimeoutCause(parent, 30s, base::New("copying"));
//   ... ctx.Err().Message() == "context deadline exceeded: timed out after 30s: copying"
//
// base has functions of the same names (WithCancelCause, WithDeadlineCause, ...): call these
// qualified, as contextplus::WithCancelCause, or argument-dependent lookup makes the call
// ambiguous.

#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/errgroup.h"
#include "base/error.h"
#include "base/time.h"

namespace quarrogo::contextplus {

class C {
 public:
  // A wrapper over the background context.
  C() = default;
  explicit C(base::Context ctx) : ctx_(std::move(ctx)) {}

  std::optional<base::Time> Deadline() const { return ctx_.Deadline(); }
  bool Done() const { return ctx_.Done(); }
  // Blocks until the context ends.
  void Wait() const { ctx_.Wait(); }
  // Null while live; then ctxutil::Err of the wrapped context, which names the cause.
  [[nodiscard]] base::Error Err() const;
  // The wrapped context's cause (null while live).
  [[nodiscard]] base::Error Cause() const { return ctx_.Cause(); }
  template <class T>
  const T* Value(const base::ContextKey<T>& key) const {
    return ctx_.Value(key);
  }
  std::stop_token StopToken() const { return ctx_.StopToken(); }
  base::Clock& clock() const { return ctx_.clock(); }

  // The wrapped context, for calls that take a plain one; it lives as long as this C.
  const base::Context& Context() const { return ctx_; }
  operator const base::Context&() const { return ctx_; }  // NOLINT: C is usable as a context.

 private:
  base::Context ctx_;
};

// A C together with the function that cancels it (with an optional cause; the first cause wins).
struct CancelableC {
  C ctx;
  base::CancelFunc cancel;
};

// A wrapper over ctx.
[[nodiscard]] C New(base::Context ctx);

// A wrapper over a cancellable child of ctx and its cancel-with-cause function.
[[nodiscard]] CancelableC WithCancelCause(const base::Context& ctx);

// A wrapper over a child of ctx that ends at deadline. Its cause is a message wrapper
// "deadline (<deadline, RFC 3339 with nanoseconds>) passed: <cause>"; a null cause stays null, so
// the context's cause is then the plain base::ErrDeadlineExceeded.
[[nodiscard]] CancelableC WithDeadlineCause(const base::Context& ctx, base::Time deadline,
                                            const base::Error& cause);

// The same for a timeout (on ctx's clock), with the message "timed out after <timeout>" (the
// timeout as compact duration text: "30s", "1m0s", "500ms").
[[nodiscard]] CancelableC WithTimeoutCause(const base::Context& ctx, base::Duration timeout,
                                           const base::Error& cause);

// An error group and a wrapper over a child of ctx that the group cancels: with the error as
// cause when a function of the group first fails, and when Wait returns (with the first error, or
// the plain cancellation when none failed). The group must outlive the functions it runs; the
// caller owns it.
struct ErrGroupAndC {
  std::unique_ptr<base::ErrGroup> group;
  C ctx;
};
[[nodiscard]] ErrGroupAndC ErrGroup(const base::Context& ctx);

}  // namespace quarrogo::contextplus
