// Clock: the one source of "now" and of scheduled callbacks for code that waits, times out or
// ticks. Components take a `Clock&` so tests substitute a ManualClock (base/manual_clock.h) and run
// a 30-second ticker in microseconds. Every method of every Clock may be called from any thread.
//
//   base::Clock& clock = base::RealClock();
//   base::TimerHandle h = clock.AfterFunc(std::chrono::seconds(5), [] { ... });
//   h.Stop();                                   // true: the callback will not run
//   base::Error err = clock.SleepFor(ctx, std::chrono::milliseconds(10));   // ctx.Err() if ended

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"

namespace base {

class Context;

// Readings of a clock that never goes backwards; the real clock's are std::chrono::steady_clock.
using MonotonicTime = std::chrono::steady_clock::time_point;

// when + d, held at the ends of the representable range instead of overflowing.
MonotonicTime MonotonicAdd(MonotonicTime when, Duration d);

// A callback scheduled on a clock. Destroying the handle, or calling Stop, cancels the callback if
// it has not started; a callback already running is not waited for. Move-only; one thread at a
// time may use a given handle.
class TimerHandle {
 public:
  // What a clock implements behind a handle.
  class Impl {
   public:
    virtual ~Impl() = default;
    // True when this call removed the callback before it started.
    virtual bool Stop() = 0;
  };

  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  TimerHandle(TimerHandle&& other) noexcept = default;
  TimerHandle& operator=(TimerHandle&& other) noexcept;
  TimerHandle(const TimerHandle&) = delete;
  TimerHandle& operator=(const TimerHandle&) = delete;
  ~TimerHandle() { Stop(); }

  // True when this call kept the callback from running; false when it already ran, is running,
  // or was stopped before.
  bool Stop();

  // Forgets the callback without cancelling it: it runs when due.
  void Release() { impl_.reset(); }

 private:
  std::shared_ptr<Impl> impl_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // A number no other clock of the process has had (a copy takes a new one): the key for tables
  // of per-clock state that must never take a new clock for a destroyed one at the same address.
  uint64_t Serial() const { return serial_; }

  // The wall-clock time.
  virtual Time Now() const = 0;
  // A reading that only moves forwards; use it for elapsed time and scheduling.
  virtual MonotonicTime Monotonic() const = 0;

  // Runs fn once when Monotonic() reaches when (soon if it already has). The callback runs on the
  // clock's timer thread (for a ManualClock: inside Advance/Set), never inside Schedule itself, so
  // it may take locks the scheduling code holds. It must be short and must not block: it delays
  // every other timer of the clock.
  [[nodiscard]] virtual TimerHandle Schedule(MonotonicTime when, std::function<void()> fn) = 0;

  // Schedule(Monotonic() + d, fn).
  [[nodiscard]] TimerHandle AfterFunc(Duration d, std::function<void()> fn);

  // Blocks for d on this clock. Returns null when the time passed, ctx.Err() when ctx ended first.
  // A d <= 0 returns at once (ctx.Err() if ctx has already ended).
  [[nodiscard]] Error SleepFor(const Context& ctx, Duration d);

 protected:
  Clock();
  Clock(const Clock& other);
  // Keeps this clock's own serial.
  Clock& operator=(const Clock&) { return *this; }

 private:
  const uint64_t serial_;
};

// The process-wide system clock: Now() from std::chrono::system_clock, Monotonic() from
// steady_clock, callbacks on the shared timer service thread (base/timer_service.h). Never
// destroyed, so it may be used during static destruction.
Clock& RealClock();

}  // namespace base
