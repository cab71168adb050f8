// Retryer: the verifier's own retry loop. It runs one database operation again while its error is
// transient or explicitly allowed, sleeping 1, 2, 4, 8, 16, 16, ... seconds on the context's clock,
// until a time budget is spent; a server-availability error switches the rest of that run to the
// long budget and a 60-second cap. The verifier never runs inside the sync's retry engine.
//
//   Retryer r = New(logger, ctx.Settings()).WithErrorCodes({quarroext::NamespaceNotFound});
//   base::Result<int64_t> n = r.RunWithValue<int64_t>(ctx, "counting documents",
//       [&](const vcontext::Context& c, State&) { return Count(c); });
//
// A Retryer is immutable (the builders return changed copies) and may be used by many tasks at
// once; each run keeps its own state and calls the operation on the calling thread.

#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/duration.h"
#include "base/error.h"
#include "eventlog/level.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/logger/logger.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier::retryer {

// An operation that fails with this in its chain is always retried; for tests of the loop.
extern const base::Error ErrRetryableForTest;  // "retryable error for internal testing"

// Handed to the operation on every attempt, fresh each time.
class State {
 public:
  // The attempt made progress: the time spent so far does not count against the budget.
  void IterationSuccess() { should_reset_duration_ = true; }
  bool ShouldResetDuration() const { return should_reset_duration_; }

 private:
  bool should_reset_duration_ = false;
};

using RetryableFunc = std::function<base::Error(const vcontext::Context&, State&)>;
template <class T>
using RetryableGenericFunc = std::function<base::Result<T>(const vcontext::Context&, State&)>;

inline constexpr base::Duration kFirstSleep = std::chrono::seconds(1);
inline constexpr base::Duration kMaxSleep = std::chrono::seconds(16);
inline constexpr base::Duration kLongMaxSleep = std::chrono::seconds(60);

class Retryer {
 public:
  // The budgets of settings (RetryDurationLimit, LongRetryDurationLimit), "Trying operation." at
  // trace, no included or excluded codes.
  Retryer(shared::logger::Logger logger, const vsettings::Settings& settings);

  // A copy that always retries errors carrying any of codes (besides those it already did).
  [[nodiscard]] Retryer WithErrorCodes(
      std::initializer_list<quarrogo::quarroext::ErrorCode> codes) const;
  // A copy that never retries errors carrying any of codes; exclusion wins over everything.
  [[nodiscard]] Retryer WithoutErrorCodes(
      std::initializer_list<quarrogo::quarroext::ErrorCode> codes) const;
  [[nodiscard]] Retryer WithoutErrorCodes(const quarrogo::quarroext::ErrorCodeSet& codes) const;
  // A copy with that budget (the long budget unchanged). A negative budget acts as zero.
  [[nodiscard]] Retryer WithRetryLimit(base::Duration limit) const;
  // A copy that writes "Trying operation." at level.
  [[nodiscard]] Retryer WithOperationLogLevel(eventlog::Level level) const;

  // Runs fn until it succeeds, fails with an error that is not retried (returned unchanged), the
  // context ends during a sleep (the context's error joined with its cause), or the budget is
  // spent: "retryable function for `<description>` did not succeed after <n> attempt(s)[ over
  // <s> second(s)]: <last error>", which keeps the last error as its cause.
  [[nodiscard]] base::Error Run(const vcontext::Context& ctx, std::string_view description,
                                const RetryableFunc& fn) const;

  // Run for an operation with a value: the value of the successful attempt, or the error.
  template <class T>
  [[nodiscard]] base::Result<T> RunWithValue(const vcontext::Context& ctx,
                                             std::string_view description,
                                             const RetryableGenericFunc<T>& fn) const {
    std::optional<T> value;
    base::Error err = Run(ctx, description, [&](const vcontext::Context& c, State& s) {
      base::Result<T> r = fn(c, s);
      if (!r) return r.error();
      value = *std::move(r);
      return base::Error();
    });
    if (err) return base::Unexpected(err);
    return *std::move(value);
  }

  base::Duration RetryLimit() const { return retry_limit_; }
  base::Duration LongRetryLimit() const { return long_retry_limit_; }

 private:
  shared::logger::Logger logger_;
  base::Duration retry_limit_;
  base::Duration long_retry_limit_;
  eventlog::Level operation_log_level_ = eventlog::TraceLevel;
  quarrogo::quarroext::ErrorCodeSet excluded_error_codes_;
  quarrogo::quarroext::ErrorCodeSet included_error_codes_;
};

// Retryer(logger, settings) under the name the callers use.
[[nodiscard]] inline Retryer New(shared::logger::Logger logger,
                                 const vsettings::Settings& settings) {
  return Retryer(std::move(logger), settings);
}

}  // namespace verifier::retryer
