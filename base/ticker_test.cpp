#include "base/ticker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/manual_clock.h"
#include "base/timer_service.h"

namespace base {
namespace ticker_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::optional<Time> Pending(Channel<Time>& ch) {
  auto got = ch.TryRecv();
  if (!got.has_value()) return std::nullopt;
  return *got;
}

TEST(Ticker, TicksEveryPeriodAndKeepsAtMostOnePending) {
  const Time start = Time::Unix(1'000, 0);
  ManualClock clock(start);
  Ticker ticker(clock, seconds(30));
  EXPECT_FALSE(Pending(ticker.C()).has_value());
  clock.Advance(seconds(29));
  EXPECT_FALSE(Pending(ticker.C()).has_value());
  clock.Advance(seconds(1));
  EXPECT_EQ(Pending(ticker.C()), start.Add(seconds(30)));

  // Three periods pass unread: one tick waits (the first), the rest were dropped.
  clock.Advance(seconds(90));
  EXPECT_EQ(ticker.C().Len(), 1u);
  EXPECT_EQ(Pending(ticker.C()), start.Add(seconds(60)));
  EXPECT_FALSE(Pending(ticker.C()).has_value());
  // The schedule is kept: the next tick is at 150s.
  clock.Advance(seconds(30));
  EXPECT_EQ(Pending(ticker.C()), start.Add(seconds(150)));
}

TEST(Ticker, StopAndResetDiscardStaleTicks) {
  ManualClock clock;
  Ticker ticker(clock, seconds(10));
  clock.Advance(seconds(10));
  ticker.Stop();
  EXPECT_FALSE(Pending(ticker.C()).has_value()) << "Stop drops the unread tick";
  clock.Advance(seconds(60));
  EXPECT_FALSE(Pending(ticker.C()).has_value());
  EXPECT_EQ(clock.PendingTimers(), 0u);

  ticker.Reset(seconds(5));
  clock.Advance(seconds(5));
  EXPECT_TRUE(Pending(ticker.C()).has_value());
  clock.Advance(seconds(5));
  ticker.Reset(seconds(20));
  EXPECT_FALSE(Pending(ticker.C()).has_value()) << "Reset drops the unread tick";
  clock.Advance(seconds(19));
  EXPECT_FALSE(Pending(ticker.C()).has_value());
  clock.Advance(seconds(1));
  EXPECT_TRUE(Pending(ticker.C()).has_value());
}

TEST(Ticker, MovedTickerKeepsTicking) {
  ManualClock clock;
  Ticker a(clock, seconds(1));
  Ticker b = std::move(a);
  clock.Advance(seconds(1));
  EXPECT_TRUE(Pending(b.C()).has_value());
}

TEST(Ticker, ReceiverBlockedOnTheChannelWakes) {
  ManualClock clock;
  Ticker ticker(clock, seconds(30));
  std::thread advancer([&] {
    std::this_thread::sleep_for(milliseconds(2));
    clock.Advance(seconds(30));
  });
  auto tick = ticker.C().Recv(Context());
  advancer.join();
  ASSERT_TRUE(tick.has_value() && tick->has_value());
}

TEST(Ticker, RealClockTicks) {
  Ticker ticker(RealClock(), milliseconds(1));
  for (int i = 0; i < 3; ++i) {
    auto tick = ticker.C().RecvFor(Context(), seconds(5));
    ASSERT_TRUE(tick.has_value()) << tick.error().Message();
  }
}

TEST(Timer, FiresOnceAndReportsWhetherStopped) {
  ManualClock clock;
  Timer timer(clock, seconds(5));
  clock.Advance(seconds(5));
  EXPECT_TRUE(Pending(timer.C()).has_value());
  clock.Advance(seconds(60));
  EXPECT_FALSE(Pending(timer.C()).has_value());
  EXPECT_FALSE(timer.Stop()) << "already delivered";

  EXPECT_FALSE(timer.Reset(seconds(5)));
  EXPECT_TRUE(timer.Stop());
  clock.Advance(seconds(5));
  EXPECT_FALSE(Pending(timer.C()).has_value());

  EXPECT_FALSE(timer.Reset(seconds(1)));
  EXPECT_TRUE(timer.Reset(seconds(3))) << "still pending when reset";
  clock.Advance(seconds(2));
  EXPECT_FALSE(Pending(timer.C()).has_value());
  clock.Advance(seconds(1));
  EXPECT_TRUE(Pending(timer.C()).has_value());
}

TEST(TimerService, RunsInDeadlineOrderAndStopsCleanly) {
  TimerService service;
  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> ran{0};
  const MonotonicTime now = std::chrono::steady_clock::now();
  std::vector<TimerHandle> handles;
  for (int i : {3, 1, 2}) {
    handles.push_back(service.Schedule(MonotonicAdd(now, milliseconds(i)), [&, i] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
      ++ran;
    }));
  }
  // Due well after the others, so that a slow machine cannot run it before the Stop below.
  TimerHandle never = service.Schedule(MonotonicAdd(now, seconds(30)), [] { ADD_FAILURE(); });
  EXPECT_TRUE(never.Stop());
  TimerHandle far = service.Schedule(MonotonicTime::max(), [] { ADD_FAILURE(); });
  for (int i = 0; i < 5000 && ran.load() < 3; ++i) std::this_thread::sleep_for(milliseconds(1));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  }
  EXPECT_EQ(service.PendingForTest(), 1u);
  // `far` outlives the service: stopping it later is safe and reports nothing was stopped.
  TimerHandle outliving = std::move(far);
  {
    TimerService other;
    TimerHandle h = other.Schedule(MonotonicTime::max(), [] {});
    far = std::move(h);
  }
  EXPECT_FALSE(far.Stop());
  EXPECT_TRUE(outliving.Stop());
}

// Threads schedule into queues of their own; the service still runs the timers of all of them in
// deadline order, those due at one instant in the order they were scheduled, and a timer due
// before the one the service sleeps for wakes it, whichever thread scheduled it.
TEST(TimerService, RunsTimersOfManyThreadsInOneOrder) {
  TimerService service;
  TimerHandle far = service.Schedule(MonotonicTime::max(), [] { ADD_FAILURE(); });
  TimerHandle later = service.Schedule(MonotonicAdd(std::chrono::steady_clock::now(), seconds(30)),
                                       [] { ADD_FAILURE(); });
  constexpr int kThreads = 16;
  constexpr int kEach = 40;
  std::mutex mu;
  std::vector<std::pair<MonotonicTime, int>> ran;  // deadline, thread * kEach + index
  std::vector<std::vector<TimerHandle>> handles(kThreads);
  const MonotonicTime at = MonotonicAdd(std::chrono::steady_clock::now(), milliseconds(400));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Even indices share one instant; odd ones are spread apart, interleaved across threads.
        const MonotonicTime when =
            i % 2 == 0 ? at : MonotonicAdd(at, std::chrono::microseconds(1 + i * kThreads + t));
        handles[t].push_back(service.Schedule(when, [&, when, id = t * kEach + i] {
          std::lock_guard<std::mutex> lock(mu);
          ran.emplace_back(when, id);
        }));
        // Every fifth one is stopped again at once, as most deadlines are.
        if (i % 5 == 4) EXPECT_TRUE(handles[t].back().Stop());
      }
    });
  }
  for (auto& th : threads) th.join();
  const size_t expected = kThreads * (kEach - kEach / 5);
  for (int i = 0; i < 10000; ++i) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (ran.size() >= expected) break;
    }
    std::this_thread::sleep_for(milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(ran.size(), expected);
  EXPECT_TRUE(std::is_sorted(ran.begin(), ran.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));
  // At the shared instant each thread's timers ran in the order it scheduled them.
  std::vector<int> last(kThreads, -1);
  for (const auto& [when, id] : ran) {
    if (when != at) continue;
    EXPECT_GT(id % kEach, last[id / kEach]) << "thread " << id / kEach;
    last[id / kEach] = id % kEach;
  }
  EXPECT_EQ(service.PendingForTest(), 2u);
  EXPECT_TRUE(later.Stop());
  EXPECT_TRUE(far.Stop());
  EXPECT_EQ(service.PendingForTest(), 0u);
}

}  // namespace ticker_test
}  // namespace base
