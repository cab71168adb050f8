// TokenBucket: a rate limiter that refills `rate` tokens per second up to `burst` and starts full.
// Waits are reservations: WaitN takes its tokens at once (the bucket may go negative) and sleeps
// until they would have accrued, so callers are served in the order they asked and a cancelled
// wait hands back what nobody reserved after it. Every method may be called from any thread.
//
//   base::TokenBucket limiter(100.0, 10);               // 100 per second, bursts of 10
//   if (base::Error err = limiter.WaitN(ctx, batch)) return err;

#pragma once

#include <cstdint>
#include <limits>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_annotations.h"

namespace base {

class TokenBucket {
 public:
  // A rate that lets every request through at once, whatever the burst.
  static constexpr double kInf = std::numeric_limits<double>::infinity();

  // rate in tokens per second (0: nothing beyond the first burst; kInf: no limit). The clock
  // (RealClock() by default) must outlive the bucket.
  TokenBucket(double rate, int64_t burst, Clock& clock = RealClock());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes n tokens if they are there now.
  [[nodiscard]] bool AllowN(int64_t n);
  [[nodiscard]] bool Allow() { return AllowN(1); }

  // Takes n tokens, waiting on the clock until they accrue. Fails at once, taking nothing, with
  //   "rate: Wait(n=N) exceeds limiter's burst B"      when n > burst (and the rate is finite),
  //   "rate: Wait(n=N) would exceed context deadline"  when the wait would outlast ctx's deadline,
  //   ctx.Err()                                       when ctx has ended;
  // and with ctx.Err() when ctx ends during the wait, returning the reservation.
  // REQUIRES: n >= 0.
  [[nodiscard]] Error WaitN(const Context& ctx, int64_t n);
  [[nodiscard]] Error Wait(const Context& ctx) { return WaitN(ctx, 1); }

  double rate() const;
  int64_t burst() const;
  // Changes the rate from now on; tokens accrued so far are kept.
  void SetRate(double rate);
  void SetBurst(int64_t burst);
  // Tokens available now (negative while reservations are outstanding).
  double Tokens() const;

 private:
  // Tokens at `now`, refilled since last_ and capped at the burst.
  double AdvanceLocked(MonotonicTime now) const REQUIRES(mu_);

  Clock& clock_;
  mutable Mutex mu_;
  double rate_ GUARDED_BY(mu_);
  int64_t burst_ GUARDED_BY(mu_);
  double tokens_ GUARDED_BY(mu_);  // as of last_
  MonotonicTime last_ GUARDED_BY(mu_);
  MonotonicTime last_event_ GUARDED_BY(mu_);  // when the latest reservation may act
};

}  // namespace base
