#include "quarro-go/ctxutil/ctxutil.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/format.h"

namespace quarrogo::ctxutil {
namespace {

// "<first>: <second>", with both in the chain: tests for the plain cancellation or deadline
// error and tests for the cause both succeed on it.
class CauseJoinError final : public base::ErrorImpl {
 public:
  CauseJoinError(base::Error first, base::Error second)
      : first_(std::move(first)), second_(std::move(second)) {}
  std::string Message() const override { return first_.Message() + ": " + second_.Message(); }
  std::vector<base::Error> Unwrap() const override { return {first_, second_}; }
  std::string_view TypeName() const override { return "ctxutil.causeJoinError"; }

 private:
  const base::Error first_;
  const base::Error second_;
};

base::Error JoinWithCause(base::Error err, base::Error cause) {
  return base::MakeError<CauseJoinError>(std::move(err), std::move(cause));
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
