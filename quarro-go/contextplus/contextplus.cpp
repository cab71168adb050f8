/*
 * Builds cause-carrying contexts on top of base's own: each function derives a child with the base
 * function of matching purpose, wraps it in a C, and moves it out beside its cancel function or
 * error group. Deadline and timeout causes are first given a text saying which limit passed. That
 * text surfaces when Err() joins the context's error with its cause.
 */
#include "quarro-go/contextplus/contextplus.h"

#include <string>

#include "base/duration.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "quarro-go/sharederrors/message_error.h"

namespace quarrogo::contextplus {

base::Error C::Err() const { return ctxutil::Err(ctx_); }

C New(base::Context ctx) { return C(std::move(ctx)); }

CancelableC WithCancelCause(const base::Context& ctx) {
  auto [child, cancel] = base::WithCancelCause(ctx);
  return {C(std::move(child)), std::move(cancel)};
}

CancelableC WithDeadlineCause(const base::Context& ctx, base::Time deadline,
                              const base::Error& cause) {
  // WrapWithMessage keeps a null cause null, and the deadline then reads as the plain error.
  base::Error wrapped = quarrogo::sharederrors::WrapWithMessage(
      cause, "deadline (" + deadline.FormatRFC3339Nano() + ") passed");
  auto [child, cancel] = base::WithDeadlineCause(ctx, deadline, std::move(wrapped));
  return {C(std::move(child)), std::move(cancel)};
}

CancelableC WithTimeoutCause(const base::Context& ctx, base::Duration timeout,
                             const base::Error& cause) {
  // A null cause stays null here too, so the timeout text is then dropped.
  base::Error wrapped = quarrogo::sharederrors::WrapWithMessage(
      cause, "timed out after " + base::FormatDuration(timeout));
  auto [child, cancel] = base::WithTimeoutCause(ctx, timeout, std::move(wrapped));
  return {C(std::move(child)), std::move(cancel)};
}

ErrGroupAndC ErrGroup(const base::Context& ctx) {
  // The group itself cancels the child, which is why no cancel function is returned.
  auto [group, child] = base::ErrGroup::WithContext(ctx);
  return {std::move(group), C(std::move(child))};
}

}  // namespace quarrogo::contextplus
