// Context utilities that keep the reason for a cancellation attached to the error callers see:
// the cause-aware error of a context, the relevant error of a failed call, a timeout with a
// cause, and channel sends and receives that give up when a context ends. Every function may be
// called from any number of threads at once.
//
//   auto [child, cancel] = base::WithCancelCause(ctx);
//   cancel(base::New("shutting down"));
//   ctxutil::Err(child).Message();             // "context canceled: shutting down"
//   err = ctxutil::RelevantErr(child, err);     // a failure from the cancellation names why
//
// base has functions of the same names (WithTimeoutCause): call these qualified, as
// ctxutil::WithTimeoutCause, or argument-dependent lookup makes the call ambiguous.

#pragma once

#include <optional>
#include <utility>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace quarrogo::ctxutil {

// Causes for test code that cancels a context on purpose.
inline const base::Error ErrDeferredCancel = base::New("deferred cancel from a test function");
inline const base::Error ErrForcedCancel = base::New("forced cancel from a test function");

// Null while ctx is live. Once it has ended: its cause when the cause's chain holds ctx.Err()
// (a cause that already says "context canceled"); ctx.Err() when the cause is that plain error;
// otherwise an error whose text is "<ctx.Err()>: <cause>" and whose chain holds both, so that
// base::Is finds both the plain cancellation (or deadline) error and the cause.
[[nodiscard]] base::Error Err(const base::Context& ctx);

// err unchanged unless its chain holds base::ErrCanceled or base::ErrDeadlineExceeded, ctx has
// ended and err's chain lacks ctx's cause; then "<err>: <cause>" with both in its chain. Call it
// on the error of a failed call so that a failure caused by a cancellation names the reason.
[[nodiscard]] base::Error RelevantErr(const base::Context& ctx, const base::Error& err);

// A child of ctx that ends after timeout with the cause "timed out after <timeout>: <err>", a
// plain wrap of err (err is in its chain; no stack is recorded). The timeout runs on ctx's clock.
// REQUIRES: err is not null.
[[nodiscard]] base::CancelableContext WithTimeoutCause(const base::Context& ctx,
                                                       base::Duration timeout,
                                                       const base::Error& err);

// Hands value to ch, waiting for room (or a receiver) until ctx ends. Null when handed over;
// Err(ctx) when ctx ended first; base::ErrChannelClosed when ch is closed. When both the hand-off
// and the end of ctx are possible at once, either may happen.
template <class T>
[[nodiscard]] base::Error WriteWithDoneCheck(const base::Context& ctx, base::Channel<T>& ch,
                                             T value) {
  base::Error err = ch.Send(ctx, std::move(value));
  if (err && ctx.Done() && !base::Is(err, base::ErrChannelClosed)) return Err(ctx);
  return err;
}

// Waits for the next value of ch: the value; std::nullopt (and no error) once ch is closed and
// drained; Err(ctx) when ctx ended first. When several outcomes are possible at once, any may be
// taken (a closed channel may win over an ended context).
template <class T>
[[nodiscard]] base::Result<std::optional<T>> ReadWithDoneCheck(const base::Context& ctx,
                                                               base::Channel<T>& ch) {
  base::Result<std::optional<T>> got = ch.Recv(ctx);
  if (got) return got;
  base::Error err = Err(ctx);
  return base::Unexpected(err ? std::move(err) : got.error());
}

}  // namespace quarrogo::ctxutil
