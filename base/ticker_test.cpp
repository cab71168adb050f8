#include "base/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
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

}  // namespace ticker_test
}  // namespace base
