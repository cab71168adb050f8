/*
 * Checks a clock moved by hand: the order and readings its timers see, its two time lines, handles
 * that outlive it, and sleeping on it, along with clock serials and saturating monotonic addition.
 * Callbacks run on the thread that calls Advance or Set, so the logs and counters they write need
 * no lock. Where a second thread sleeps on the clock, the test first waits until its timer is
 * pending, then moves time or cancels, and joins before it reads the result.
 */
#include "base/manual_clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"

namespace base {
namespace manual_clock_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ManualClock, AdvanceRunsDueTimersInOrderAtTheirDeadlines) {
  const Time start = Time::Unix(1'000, 0);
  ManualClock clock(start);
  std::vector<std::string> log;
  auto note = [&](std::string name) {
    // Captures name by copy because the parameter is gone once note returns. Seconds are logged
    // relative to the start: a reading of 1010 gives "a@10".
    return [&, name] { log.push_back(name + "@" + std::to_string(clock.Now().Unix() - 1'000)); };
  };
  TimerHandle c = clock.AfterFunc(seconds(30), note("c"));
  TimerHandle a = clock.AfterFunc(seconds(10), note("a"));
  TimerHandle b = clock.AfterFunc(seconds(10), note("b"));  // same instant: scheduling order
  TimerHandle stopped = clock.AfterFunc(seconds(5), note("stopped"));
  // A callback that schedules another inside the advanced window sees it run too.
  TimerHandle chained;
  // Runs at 12 and schedules for 12 + 3 = 15, still inside the 20 seconds advanced below. The
  // handle is assigned to a variable outside the callback, so it lives on after the callback
  // returns.
  TimerHandle chain = clock.AfterFunc(seconds(12), [&] {
    log.push_back("chain@12");
    chained = clock.AfterFunc(seconds(3), note("chained"));
  });
  EXPECT_TRUE(stopped.Stop());
  // Five scheduled less the one stopped.
  EXPECT_EQ(clock.PendingTimers(), 4u);

  const MonotonicTime mono = clock.Monotonic();
  clock.Advance(seconds(20));
  EXPECT_EQ(log, (std::vector<std::string>{"a@10", "b@10", "chain@12", "chained@15"}));
  EXPECT_EQ(clock.Now(), start.Add(seconds(20)));
  EXPECT_EQ(clock.Monotonic() - mono, seconds(20));
  EXPECT_FALSE(a.Stop()) << "already ran";
  // Only c, due at 30, is left at reading 20.
  EXPECT_EQ(clock.PendingTimers(), 1u);

  // A timer due now runs at the next Advance, even of zero, never inside Schedule.
  TimerHandle now = clock.AfterFunc(seconds(0), note("now"));
  EXPECT_EQ(log.size(), 4u);
  clock.Advance(seconds(0));
  EXPECT_EQ(log.back(), "now@20");
}

TEST(ManualClock, SetMovesWallTimeAndNeverMonotonicBackwards) {
  ManualClock clock(Time::Unix(1'000, 0));
  int fired = 0;
  TimerHandle h = clock.AfterFunc(seconds(60), [&] { ++fired; });
  const MonotonicTime mono = clock.Monotonic();

  clock.Set(Time::Unix(500, 0));
  EXPECT_EQ(clock.Now(), Time::Unix(500, 0));
  EXPECT_EQ(clock.Monotonic(), mono);
  EXPECT_EQ(fired, 0);

  // Moves forward by 560 - 500 = 60 seconds, exactly the timer's delay. It fires although the wall
  // clock is still below the 1000 it showed at scheduling: deadlines follow the monotonic reading,
  // which the step back left alone.
  clock.Set(Time::Unix(560, 0));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(clock.Monotonic() - mono, seconds(60));
  EXPECT_EQ(clock.Now(), Time::Unix(560, 0));
}

TEST(ManualClock, HandlesOutliveTheClock) {
  TimerHandle h;
  {
    ManualClock clock;
    h = clock.AfterFunc(seconds(1), [] { ADD_FAILURE() << "a destroyed clock runs nothing"; });
  }
  // Stop reports false since destroying the clock already dropped the callback.
  EXPECT_FALSE(h.Stop());
}

// Tables keyed by clock must not take a clock made where a destroyed one lived for that one.
TEST(ClockSerial, NeverRepeatsEvenAtTheAddressOfADestroyedClock) {
  // Raw storage lets both clocks be built at one address; the destructors must then be called by
  // hand.
  alignas(ManualClock) unsigned char storage[sizeof(ManualClock)];
  auto* first = new (storage) ManualClock();
  const uint64_t first_serial = first->Serial();
  first->~ManualClock();
  auto* second = new (storage) ManualClock();
  EXPECT_EQ(static_cast<void*>(first), static_cast<void*>(second));
  EXPECT_NE(second->Serial(), first_serial);
  ManualClock other;
  EXPECT_NE(other.Serial(), second->Serial());
  second->~ManualClock();
  EXPECT_EQ(RealClock().Serial(), RealClock().Serial());
}

TEST(ClockSleepFor, WakesWhenTheManualClockPassesTheDuration) {
  ManualClock clock;
  // Starts as a non-null error, so the null expected at the end can only come from SleepFor.
  Error slept = New("not yet");
  std::thread sleeper([&] { slept = clock.SleepFor(Context(), seconds(30)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(29));
  // Gives a sleeper woken too early, at 29 of 30 seconds, real time to show itself.
  std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(1));
  sleeper.join();
  EXPECT_EQ(slept, nullptr);
}

TEST(ClockSleepFor, EndsEarlyWithTheContext) {
  ManualClock clock;
  auto [ctx, cancel] = WithCancel(Context());
  Error slept;
  std::thread sleeper([&, ctx = ctx] { slept = clock.SleepFor(ctx, seconds(30)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  sleeper.join();
  EXPECT_EQ(slept, ErrCanceled);
  EXPECT_EQ(clock.PendingTimers(), 0u) << "the sleep's timer is stopped";

  // A sleep of no length still reports a cancelled context, while a negative one under a live
  // context succeeds at once.
  EXPECT_EQ(clock.SleepFor(ctx, seconds(0)), ErrCanceled);
  EXPECT_EQ(clock.SleepFor(Context(), -seconds(1)), nullptr);
}

TEST(ClockSleepFor, RealClockSleepsAboutTheDuration) {
  const MonotonicTime before = RealClock().Monotonic();
  EXPECT_EQ(RealClock().SleepFor(Context(), milliseconds(2)), nullptr);
  // Monotonic time gives a firm lower bound; no upper one is checked, as a busy machine may
  // oversleep.
  EXPECT_GE(RealClock().Monotonic() - before, milliseconds(2));
  EXPECT_LT(RealClock().Now().Sub(Time::Now()), seconds(1));
}

TEST(MonotonicAdd, Saturates) {
  const MonotonicTime t = MonotonicTime(seconds(5));
  EXPECT_EQ(MonotonicAdd(t, seconds(1)), MonotonicTime(seconds(6)));
  // Plain addition would overflow here; the result stays at the end of the range, and likewise at
  // the lower end for negative operands.
  EXPECT_EQ(MonotonicAdd(t, Duration::max()), MonotonicTime::max());
  EXPECT_EQ(MonotonicAdd(MonotonicTime(-seconds(5)), Duration::min()), MonotonicTime::min());
}

}  // namespace manual_clock_test
}  // namespace base
