#include "base/errgroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

namespace base {
namespace errgroup_test {

using std::chrono::milliseconds;

TEST(ErrGroup, FirstErrorWinsAndCancelsTheContext) {
  auto [group, ctx] = ErrGroup::WithContext(Context());
  const Error first = New("partition 3 failed");
  std::atomic<int> saw_cancel{0};
  for (int i = 0; i < 4; ++i) {
    group->Go([&, ctx = ctx] {
      ctx.Wait();
      ++saw_cancel;
      return Wrap(ctx.Err(), "sibling stopped");
    });
  }
  group->Go([&] { return first; });
  EXPECT_EQ(group->Wait(), first);
  EXPECT_EQ(saw_cancel.load(), 4);
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  EXPECT_EQ(ctx.Cause(), first);
}

TEST(ErrGroup, WaitWithoutErrorsCancelsTheContextAfterwards) {
  auto [group, ctx] = ErrGroup::WithContext(Context());
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) {
    group->Go([&, ctx = ctx] {
      EXPECT_FALSE(ctx.Done());
      ++ran;
      return Error();
    });
  }
  EXPECT_EQ(group->Wait(), nullptr);
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(ctx.Cause(), ErrCanceled);

  ErrGroup plain;
  plain.Go([] { return New("kept"); });
  plain.Go([] { return Error(); });
  EXPECT_EQ(plain.Wait().Message(), "kept");
}

TEST(ErrGroup, LimitBlocksTheCallerAndTryGoRefuses) {
  ErrGroup group;
  group.SetLimit(2);
  std::atomic<int> running{0}, peak{0};
  std::atomic<bool> release{false};
  auto task = [&] {
    const int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    while (!release.load()) std::this_thread::sleep_for(milliseconds(1));
    --running;
    return Error();
  };
  group.Go(task);
  group.Go(task);
  EXPECT_FALSE(group.TryGo(task));
  std::atomic<bool> third_started{false};
  std::thread caller([&] {
    group.Go(task);  // blocks until a slot frees
    third_started = true;
  });
  std::this_thread::sleep_for(milliseconds(3));
  EXPECT_FALSE(third_started.load());
  release = true;
  caller.join();
  EXPECT_EQ(group.Wait(), nullptr);
  EXPECT_LE(peak.load(), 2);
  EXPECT_TRUE(group.TryGo(task));
  EXPECT_EQ(group.Wait(), nullptr);
}

TEST(ErrGroup, TasksMayStartTasks) {
  ErrGroup group;
  std::atomic<int> ran{0};
  group.Go([&] {
    for (int i = 0; i < 3; ++i) {
      group.Go([&] {
        ++ran;
        return Error();
      });
    }
    return Error();
  });
  EXPECT_EQ(group.Wait(), nullptr);
  EXPECT_EQ(ran.load(), 3);
}

}  // namespace errgroup_test
}  // namespace base

namespace base {
namespace errgroup_test {

// A limited group hands a waiting caller's task to a thread whose task has just ended; every
// task still runs once, within the limit, from callers on several threads, with errors kept.
TEST(ErrGroup, ALimitedRunReusesThreadsAndKeepsTheLimit) {
  ErrGroup group;
  group.SetLimit(3);
  std::atomic<int> running{0}, peak{0}, ran{0};
  std::mutex ids_mu;
  std::set<std::thread::id> ids;
  auto task = [&](int i) {
    return [&, i] {
      const int now = ++running;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(milliseconds(1));
      {
        std::lock_guard lock(ids_mu);
        ids.insert(std::this_thread::get_id());
      }
      ++ran;
      --running;
      return i == 17 ? New("task 17") : Error();
    };
  };
  std::thread other([&] {
    for (int i = 100; i < 150; ++i) group.Go(task(i));
  });
  for (int i = 0; i < 50; ++i) group.Go(task(i));
  other.join();
  EXPECT_EQ(group.Wait().Message(), "task 17");
  EXPECT_EQ(ran.load(), 100);
  EXPECT_LE(peak.load(), 3);
  // The callers block on every task past the third, so ended threads take over their tasks.
  EXPECT_LT(ids.size(), 100u);

  // The group stays usable after Wait, handing over again.
  ran = 0;
  for (int i = 0; i < 20; ++i) group.Go(task(i));
  EXPECT_EQ(group.Wait().Message(), "task 17");
  EXPECT_EQ(ran.load(), 20);
}

TEST(ErrGroup, ConcurrentWaitersBothSeeEveryTaskFinished) {
  ErrGroup g;
  std::atomic<bool> release{false};
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    g.Go([&] {
      while (!release.load()) std::this_thread::yield();
      finished.fetch_add(1);
      return Error();
    });
  }
  std::atomic<int> seen_by_first{-1}, seen_by_second{-1};
  std::thread first([&] {
    (void)g.Wait();
    seen_by_first = finished.load();
  });
  std::thread second([&] {
    (void)g.Wait();
    seen_by_second = finished.load();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(seen_by_first.load(), 4);
  EXPECT_EQ(seen_by_second.load(), 4);
}

}  // namespace errgroup_test
}  // namespace base
