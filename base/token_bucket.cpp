/*
 * Limits a rate without any refill thread: each call works out from the clock what has accrued
 * since last_. The balance in tokens_ is only meaningful together with last_, so both are written
 * under one hold of mu_. WaitN books its tokens under the lock, sleeps without it, and locks again
 * only when the sleep fails, to undo what it can of the booking.
 */
#include "base/token_bucket.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/panic.h"

namespace base {
namespace {

double TokensFromDuration(double rate, Duration d) {
  if (rate <= 0) return 0;
  return std::chrono::duration<double>(d).count() * rate;
}

// Time for tokens to accrue at rate, saturating (and forever at a rate of zero).
Duration DurationFromTokens(double rate, double tokens) {
  if (rate <= 0) return Duration::max();
  const double ns = tokens / rate * 1e9;
  // The negated comparison sends NaN to the saturating branch too; casting an out-of-range double
  // to an integer would be undefined. In range, 1 token at rate 2 gives 500 ms.
  if (!(ns < static_cast<double>(Duration::max().count()))) return Duration::max();
  return Duration(static_cast<Duration::rep>(ns));
}

}  // namespace

TokenBucket::TokenBucket(double rate, int64_t burst, Clock& clock)
    : clock_(clock),
      rate_(rate),
      burst_(burst),
      tokens_(static_cast<double>(burst)),
      last_(clock.Monotonic()),
      last_event_(last_) {}

double TokenBucket::AdvanceLocked(MonotonicTime now) const {
  // Callers read the clock before they lock mu_, so another thread may have stored a later last_.
  // Clamping makes the elapsed time zero then, not negative.
  const MonotonicTime last = std::min(last_, now);
  const double tokens = tokens_ + TokensFromDuration(rate_, now - last);
  return std::min(tokens, static_cast<double>(burst_));
}

bool TokenBucket::AllowN(int64_t n) {
  const MonotonicTime now = clock_.Monotonic();
  MutexLock lock(mu_);
  if (rate_ == kInf) return true;
  const double tokens = AdvanceLocked(now) - static_cast<double>(n);
  // A refusal stores nothing, so accrual goes on being counted from the old last_.
  if (tokens < 0 || n > burst_) return false;
  last_ = now;
  tokens_ = tokens;
  last_event_ = std::max(last_event_, now);
  return true;
}

Error TokenBucket::WaitN(const Context& ctx, int64_t n) {
  if (n < 0) Panic("rate: negative token count");
  {
    MutexLock lock(mu_);
    if (n > burst_ && rate_ != kInf) {
      return New(fmt::format("rate: Wait(n={}) exceeds limiter's burst {}", n, burst_));
    }
  }
  if (ctx.Done()) return ctx.Err();

  // How far ahead the reservation may reach: up to the context's deadline.
  Duration wait_limit = Duration::max();
  // The time left is measured on the context's own clock; only the difference is compared with the
  // bucket's wait.
  if (auto deadline = ctx.Deadline()) wait_limit = deadline->Sub(ctx.clock().Now());

  const MonotonicTime now = clock_.Monotonic();
  MonotonicTime time_to_act;
  double reserved_rate;
  {
    MutexLock lock(mu_);
    // The lock was released since the first check, so SetRate or SetBurst may have run; rate and
    // burst are tested again.
    if (rate_ == kInf) return nullptr;
    const double tokens = AdvanceLocked(now) - static_cast<double>(n);
    // A negative balance is debt to be slept off: -1 at rate 2 means waiting 500 ms.
    const Duration wait = tokens < 0 ? DurationFromTokens(rate_, -tokens) : Duration::zero();
    if (n > burst_ || wait > wait_limit) {
      return New(fmt::format("rate: Wait(n={}) would exceed context deadline", n));
    }
    time_to_act = MonotonicAdd(now, wait);
    reserved_rate = rate_;
    // Booked before sleeping, so the next caller sees the debt and gets a later turn.
    last_ = now;
    tokens_ = tokens;
    last_event_ = time_to_act;
  }

  const Duration delay = time_to_act - now;
  if (delay <= Duration::zero()) return nullptr;
  if (Error err = clock_.SleepFor(ctx, delay); !err) return nullptr;

  // Cancelled while waiting: hand back the tokens nobody reserved after us, so later waiters
  // may go sooner.
  const MonotonicTime cancel_at = clock_.Monotonic();
  MutexLock lock(mu_);
  if (rate_ == kInf || n == 0 || time_to_act < cancel_at) return ctx.Err();
  // Reservations made after ours show as the gap between last_event_ and time_to_act. With n = 3
  // at rate 1 and a gap of 1s, one token is claimed and 2 go back.
  const double restore =
      static_cast<double>(n) - TokensFromDuration(reserved_rate, last_event_ - time_to_act);
  if (restore <= 0) return ctx.Err();
  tokens_ = std::min(AdvanceLocked(cancel_at) + restore, static_cast<double>(burst_));
  last_ = cancel_at;
  if (time_to_act == last_event_) {
    // We were the latest reservation: the latest is now the one before ours.
    const Duration back = DurationFromTokens(reserved_rate, static_cast<double>(n));
    const MonotonicTime prev = MonotonicAdd(time_to_act, -back);
    // An earlier turn that already lies in the past is not restored: for n = 2 at rate 1 due at
    // 5s, prev is 3s and counts only if the cancel came by then.
    if (prev >= cancel_at) last_event_ = prev;
  }
  return ctx.Err();
}

double TokenBucket::rate() const {
  MutexLock lock(mu_);
  return rate_;
}

int64_t TokenBucket::burst() const {
  MutexLock lock(mu_);
  return burst_;
}

void TokenBucket::SetRate(double rate) {
  const MonotonicTime now = clock_.Monotonic();
  MutexLock lock(mu_);
  // Settles the elapsed time at the old rate first; otherwise it would be refilled at the new one.
  // Waiters already asleep keep their computed delay.
  tokens_ = AdvanceLocked(now);
  last_ = now;
  rate_ = rate;
}

void TokenBucket::SetBurst(int64_t burst) {
  const MonotonicTime now = clock_.Monotonic();
  MutexLock lock(mu_);
  // Accrual so far is capped by the old burst; a smaller new one trims the balance the next time
  // it is computed.
  tokens_ = AdvanceLocked(now);
  last_ = now;
  burst_ = burst;
}

double TokenBucket::Tokens() const {
  const MonotonicTime now = clock_.Monotonic();
  MutexLock lock(mu_);
  return AdvanceLocked(now);
}

}  // namespace base
