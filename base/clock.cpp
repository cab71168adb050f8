/*
 * Turns delays into absolute monotonic times and builds timers and sleeps on whatever Schedule a
 * clock supplies. AfterFunc adds the delay with saturation, and SleepFor waits on an AfterFunc
 * callback or the context's stop token, whichever comes first. The real clock hands its callbacks
 * to the shared timer service.
 */
#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <limits>

#include "base/context.h"
#include "base/thread_annotations.h"
#include "base/timer_service.h"

namespace base {

MonotonicTime MonotonicAdd(MonotonicTime when, Duration d) {
  using Rep = MonotonicTime::duration::rep;
  const Rep base = when.time_since_epoch().count();
  const Rep delta = std::chrono::duration_cast<MonotonicTime::duration>(d).count();
  Rep sum;
  // Overflow needs both operands to have the same sign, so delta's sign picks the end: a base 5
  // ticks below max plus 10 gives max().
  if (__builtin_add_overflow(base, delta, &sum)) {
    return delta > 0 ? MonotonicTime::max() : MonotonicTime::min();
  }
  return MonotonicTime(MonotonicTime::duration(sum));
}

TimerHandle& TimerHandle::operator=(TimerHandle&& other) noexcept {
  if (this != &other) {
    // Moving the pointer alone would drop the old callback's handle without cancelling it.
    Stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool TimerHandle::Stop() {
  if (!impl_) return false;
  const bool stopped = impl_->Stop();
  impl_.reset();
  return stopped;
}

namespace {

uint64_t NextClockSerial() {
  static std::atomic<uint64_t> next{1};
  // Relaxed order is enough: uniqueness needs only the atomic increment.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

Clock::Clock() : serial_(NextClockSerial()) {}

Clock::Clock(const Clock& /*other*/) : serial_(NextClockSerial()) {}

TimerHandle Clock::AfterFunc(Duration d, std::function<void()> fn) {
  return Schedule(MonotonicAdd(Monotonic(), d), std::move(fn));
}

Error Clock::SleepFor(const Context& ctx, Duration d) {
  if (d <= Duration::zero()) return ctx.Err();
  // Shared with the timer callback, which may run after this function returned.
  struct Sleeper {
    Mutex mu;
    std::condition_variable_any cv;
    bool fired GUARDED_BY(mu) = false;
  };
  auto sleeper = std::make_shared<Sleeper>();
  // Declared before lock, so on return the mutex is released first and then the handle cancels a
  // callback that has not started.
  TimerHandle timer = AfterFunc(d, [sleeper] {
    {
      MutexLock lock(sleeper->mu);
      sleeper->fired = true;
    }
    sleeper->cv.notify_all();
  });
  MutexLock lock(sleeper->mu);
  // The result is the predicate's, so a timer that fired wins even if ctx has also ended.
  if (sleeper->cv.wait(lock, ctx.StopToken(),
                       [&]() REQUIRES(sleeper->mu) { return sleeper->fired; }))
    return nullptr;
  return ctx.Err();
}

namespace {

class SystemClock final : public Clock {
 public:
  Time Now() const override { return Time::Now(); }
  MonotonicTime Monotonic() const override { return std::chrono::steady_clock::now(); }
  TimerHandle Schedule(MonotonicTime when, std::function<void()> fn) override {
    return TimerService::Default().Schedule(when, std::move(fn));
  }
};

}  // namespace

Clock& RealClock() {
  static SystemClock* clock = new SystemClock();
  return *clock;
}

}  // namespace base
