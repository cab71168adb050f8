#include "quarro-go/ctxutil/ctxutil.h"

#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/format.h"

namespace quarrogo::ctxutil {
namespace {

// "<err>: <cause>", with both in the chain (as "%w: %w" builds it): tests for the plain
// cancellation or deadline error and tests for the cause both succeed on it.
base::Error JoinWithCause(base::Error err, base::Error cause) {
  std::string message = err.Message() + ": " + cause.Message();
  return base::NewWrapped(std::move(message), {std::move(err), std::move(cause)});
}

}  // namespace

base::Error Err(const base::Context& ctx) {
  base::Error err = ctx.Err();
  if (!err) return nullptr;
  base::Error cause = ctx.Cause();
  if (!cause) return err;
  if (base::Is(cause, err)) return cause;
  if (base::Is(err, cause)) return err;
  return JoinWithCause(std::move(err), std::move(cause));
}

base::Error RelevantErr(const base::Context& ctx, const base::Error& err) {
  if (!err) return err;
  if (!base::Is(err, base::ErrCanceled) && !base::Is(err, base::ErrDeadlineExceeded)) return err;
  base::Error cause = ctx.Cause();
  if (!cause || base::Is(err, cause)) return err;
  return JoinWithCause(err, std::move(cause));
}

base::CancelableContext WithTimeoutCause(const base::Context& ctx, base::Duration timeout,
                                         const base::Error& err) {
  return base::WithTimeoutCause(
      ctx, timeout, base::Errorf("timed out after %s: %w", base::FormatDuration(timeout), err));
}

}  // namespace quarrogo::ctxutil
