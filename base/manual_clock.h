// ManualClock: a Clock whose time moves only when a test says so. Advance and Set run the timers
// that fall due, in deadline order, on the calling thread before they return, so a test that
// advances by 30 seconds has seen every tick, timeout and sleeper wake-up of those 30 seconds.
// All methods may be called from any thread; run Advance/Set from one thread at a time.
//
//   base::ManualClock clock;
//   std::jthread sleeper([&] { (void)clock.SleepFor(ctx, std::chrono::seconds(30)); });
//   clock.WaitForTimers(1);                     // the sleeper is asleep
//   clock.Advance(std::chrono::seconds(30));    // and now it is awake

#pragma once

#include <cstddef>
#include <memory>

#include "base/clock.h"

namespace base {

namespace internal_manual_clock {
struct State;
}  // namespace internal_manual_clock

class ManualClock final : public Clock {
 public:
  // Starts at start (2023-11-14T22:13:20Z by default) with a monotonic reading of its own.
  explicit ManualClock(Time start = Time::Unix(1'700'000'000, 0));
  // Timers still pending never run; their handles stay safe to stop.
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  Time Now() const override;
  MonotonicTime Monotonic() const override;
  // A callback due at or before the current reading runs at the next Advance or Set (Advance of
  // zero runs it), never inside Schedule.
  TimerHandle Schedule(MonotonicTime when, std::function<void()> fn) override;

  // Moves both readings forward by d, running each timer that falls due with the clock reading
  // its deadline. Timers scheduled by those callbacks run too if they fall due within d.
  // REQUIRES: d >= 0; not called from one of this clock's callbacks.
  void Advance(Duration d);

  // Sets the wall-clock reading. A later t advances as Advance(t - Now()) does; an earlier one
  // moves only the wall clock back (monotonic readings never go backwards) and runs nothing.
  void Set(Time t);

  // Callbacks scheduled and neither run nor stopped.
  size_t PendingTimers() const;

  // Blocks (in real time, up to real_timeout) until at least n callbacks are pending: the way a
  // test knows that another thread has gone to sleep on this clock. False on timeout.
  bool WaitForTimers(size_t n, Duration real_timeout = std::chrono::seconds(10)) const;

 private:
  // Shared with the timer handles, which may outlive the clock.
  std::shared_ptr<internal_manual_clock::State> state_;
};

}  // namespace base
