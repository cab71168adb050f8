/*
 * Runs an operation until it succeeds, fails for good or uses up its time. Run owns the loop and
 * the clock; for each failure it asks Looper::ShouldRetry, which may also raise the budget and the
 * sleep cap for the rest of that run. That changing state lives in a Looper local to the call, so
 * the Retryer itself stays untouched. The With methods change a copy and return it.
 */
#include "verifier/retryer/retryer.h"

#include <algorithm>

#include "base/format.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "quarro-go/quarroext/transient.h"
#include "shared/tderror/tderror.h"

namespace verifier::retryer {

namespace quarroext = quarrogo::quarroext;

const base::Error ErrRetryableForTest = base::New("retryable error for internal testing");

namespace {

// The state of one run.
struct Looper {
  // The logger is a reference and the description a view, so a Looper must not outlive the Run
  // call that made it.
  const shared::logger::Logger& logger;
  std::string_view description;
  base::Duration sleep_time = kFirstSleep;
  base::Duration max_sleep_time = kMaxSleep;
  // Counts the failed attempts whose sleep ran to its end; the final message reports it.
  int attempt_number = 0;
  base::Duration duration_so_far{0};
  base::Duration duration_limit;
  base::Duration long_retry_limit;

  // Whether err is retried, logging the decision. REQUIRES: err is not null.
  bool ShouldRetry(const base::Context& ctx, const base::Error& err,
                   const quarroext::ErrorCodeSet& excluded,
                   const quarroext::ErrorCodeSet& included) {
    // Tested ahead of the exclusions, so an error with this one in its chain is retried whatever
    // codes it carries.
    if (base::Is(err, ErrRetryableForTest)) {
      logger.Debug()
          .Str("description", description)
          .Msg(base::Sprintf("Waiting %s to retry operation after forced retryable error.",
                             base::FormatDuration(sleep_time)));
      return true;
    }
    const quarroext::ErrorCodeSet codes = quarroext::ErrorCodesFromError(err);
    auto any_in = [&](const quarroext::ErrorCodeSet& set) {
      return std::any_of(codes.begin(), codes.end(), [&](auto c) { return set.contains(c); });
    };
    // Comes before the included codes, so a code in both sets is not retried.
    if (any_in(excluded)) {
      logger.Debug()
          .Str("description", description)
          .AnErr("excludedError", err)
          .Msg("Not retrying on error because it is in our excluded codes list.");
      return false;
    }
    // Returns before the transient check, so an included code does not switch the run to the long
    // budget, even if the error also means an unavailable server.
    if (any_in(included)) {
      logger.Debug()
          .Str("description", description)
          .AnErr("retryableError", err)
          .Msg("Retrying on error because it is in our included codes list.");
      return true;
    }
    auto [transient, reason] = quarroext::IsTransientError(ctx, err);
    if (transient) {
      // Nothing in the run sets these back, so later errors of other kinds keep the long budget
      // too. The sleep about to start keeps its length; the higher cap shows from the next
      // doubling on, for example 16, 32, 60, 60 seconds.
      if (shared::tderror::IsServerAvailabilityError(err)) {
        max_sleep_time = kLongMaxSleep;
        duration_limit = long_retry_limit;
      }
      logger.Debug()
          .Str("description", description)
          .AnErr("transientError", err)
          .Str("transientReason", reason)
          .Msg(base::Sprintf("Waiting %s to retry operation after transient error.",
                             base::FormatDuration(sleep_time)));
      return true;
    }
    logger.Debug()
        .Str("description", description)
        .Err(err)
        .Msg("Not retrying on error because it is not transient.");
    return false;
  }
};

}  // namespace

Retryer::Retryer(shared::logger::Logger logger, const vsettings::Settings& settings)
    : logger_(std::move(logger)),
      retry_limit_(settings.RetryDurationLimit),
      long_retry_limit_(settings.LongRetryDurationLimit) {}

Retryer Retryer::WithErrorCodes(std::initializer_list<quarroext::ErrorCode> codes) const {
  Retryer r = *this;
  // Adds to the codes already there, so calls can be chained.
  r.included_error_codes_.insert(codes.begin(), codes.end());
  return r;
}

Retryer Retryer::WithoutErrorCodes(std::initializer_list<quarroext::ErrorCode> codes) const {
  Retryer r = *this;
  r.excluded_error_codes_.insert(codes.begin(), codes.end());
  return r;
}

Retryer Retryer::WithoutErrorCodes(const quarroext::ErrorCodeSet& codes) const {
  Retryer r = *this;
  r.excluded_error_codes_.insert(codes.begin(), codes.end());
  return r;
}

Retryer Retryer::WithRetryLimit(base::Duration limit) const {
  Retryer r = *this;
  // Stored as given: RetryLimit() reports a negative value unchanged, and Run does the clamping.
  r.retry_limit_ = limit;
  return r;
}

Retryer Retryer::WithOperationLogLevel(eventlog::Level level) const {
  Retryer r = *this;
  r.operation_log_level_ = level;
  return r;
}

base::Error Retryer::Run(const vcontext::Context& ctx, std::string_view description,
                         const RetryableFunc& fn) const {
  base::Clock& clock = ctx.clock();
  // A negative budget (no configuration makes one) is a zero budget: one attempt.
  Looper looper{.logger = logger_,
                .description = description,
                .duration_limit = std::max(retry_limit_, base::Duration(0)),
                .long_retry_limit = std::max(long_retry_limit_, base::Duration(0))};
  // The limit is at least zero and the time starts at zero, so the loop body runs at least once
  // and this is set before the final message wraps it.
  base::Error last;
  // The budget is checked between attempts and never cuts one short. With 10 seconds and an
  // operation that fails at once, the sleeps 1, 2, 4 and 8 bring the time to 1, 3, 7 and 15, so
  // the run ends after four attempts, the last sleep included.
  while (looper.duration_so_far <= looper.duration_limit) {
    // Taken before the attempt, so the time counted covers both the operation and the sleep after
    // it.
    const base::MonotonicTime start = clock.Monotonic();
    logger_.WithLevel(operation_log_level_).Str("operation", description).Msg("Trying operation.");
    State state;
    base::Error err = fn(ctx, state);
    if (!err) return nullptr;
    if (!looper.ShouldRetry(ctx, err, excluded_error_codes_, included_error_codes_)) return err;
    last = std::move(err);
    if (clock.SleepFor(ctx, looper.sleep_time)) {
      logger_.Debug().Msg("Context was canceled. Aborting retry loop.");
      return quarrogo::ctxutil::Err(ctx);
    }
    looper.sleep_time = std::min(2 * looper.sleep_time, looper.max_sleep_time);
    ++looper.attempt_number;
    // Progress also wipes out the time of this attempt and its sleep. The sleep length and the
    // attempt count carry on as they were.
    if (state.ShouldResetDuration()) {
      looper.duration_so_far = base::Duration(0);
    } else {
      looper.duration_so_far += clock.Monotonic() - start;
    }
  }
  std::string message =
      base::Sprintf("retryable function for `%s` did not succeed after %d attempt(s)",
                    std::string(description), looper.attempt_number);
  if (looper.duration_so_far > base::Duration(0)) {
    message += base::Sprintf(" over %.2f second(s)",
                             std::chrono::duration<double>(looper.duration_so_far).count());
  }
  return base::Errorf("%s: %w", message, last);
}

}  // namespace verifier::retryer
