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

namespace base {
namespace errgroup_enqueue_test {

// A signal tasks block on until the test opens it.
struct Gate {
  CancelableContext c = WithCancel(Context());
  void Open() const { c.cancel(); }
  void Pass() const { c.ctx.Wait(); }
};

// Enqueue returns at once even with the limit's worth of tasks blocked, and the queued tasks
// then run in order, one at a time under a limit of one; a caller of Go waits behind them.
TEST(ErrGroupEnqueue, QueuesPastTheLimitWithoutWaitingAndRunsInOrder) {
  ErrGroup group;
  group.SetLimit(1);
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  auto task = [&](int i) {
    return [&, i] {
      if (i == 0) gate.Pass();
      std::lock_guard lock(mu);
      order.push_back(i);
      return Error();
    };
  };
  for (int i = 0; i < 5; ++i) group.Enqueue(task(i));  // would block on the second with Go
  EXPECT_FALSE(group.TryGo(task(99)));
  std::atomic<bool> go_returned{false};
  std::thread caller([&] {
    group.Go(task(5));
    go_returned = true;
  });
  gate.Open();
  caller.join();
  EXPECT_TRUE(go_returned.load());
  EXPECT_EQ(group.Wait(), nullptr);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// Under a limit, queued tasks never run more than the limit at once; the first error is kept and
// cancels the context, and the tasks still queued run. Under a limit of one every task after the
// failing one starts after it, so each sees the context ended.
TEST(ErrGroupEnqueue, KeepsTheLimitAndTheFirstError) {
  for (const int limit : {1, 3}) {
    SCOPED_TRACE(limit);
    auto [group, ctx] = ErrGroup::WithContext(Context());
    group->SetLimit(limit);
    std::atomic<int> running{0}, peak{0}, ran{0}, saw_cancel{0};
    const Error failure = New("task 7");
    for (int i = 0; i < 40; ++i) {
      group->Enqueue([&, i, ctx = ctx] {
        const int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        if (i > 7 && ctx.Done()) ++saw_cancel;
        std::this_thread::yield();
        ++ran;
        --running;
        return i == 7 ? failure : Error();
      });
    }
    EXPECT_EQ(group->Wait(), failure);
    EXPECT_EQ(ran.load(), 40);
    EXPECT_LE(peak.load(), limit);
    EXPECT_EQ(ctx.Cause(), failure);
    if (limit == 1) {
      EXPECT_EQ(saw_cancel.load(), 32);
    }
  }
}

// A task may queue more tasks even while it holds the only slot (Go would wait there for
// ever), and Wait returns only once they have run too.
TEST(ErrGroupEnqueue, TasksMayQueueTasksPastTheLimit) {
  ErrGroup group;
  group.SetLimit(1);
  std::atomic<int> ran{0};
  group.Enqueue([&] {
    for (int i = 0; i < 3; ++i) {
      group.Enqueue([&] {
        ++ran;
        return Error();
      });
    }
    return Error();
  });
  EXPECT_EQ(group.Wait(), nullptr);
  EXPECT_EQ(ran.load(), 3);
}

// Tasks added one at a time, each after the one before has finished, run on the threads that
// park between them: no more threads start than the limit, across several Waits, whether the
// tasks come through Enqueue or Go.
TEST(ErrGroupEnqueue, ParkedThreadsTakeTasksAddedOneAtATime) {
  static thread_local bool counted = false;
  std::atomic<int> threads{0};
  ErrGroup group;
  group.SetLimit(2);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 20; ++i) {
      auto done = std::make_shared<Gate>();
      auto task = [&threads, done] {
        if (!counted) {
          counted = true;
          ++threads;
        }
        done->Open();
        return Error();
      };
      if (i % 2 == 0) {
        group.Enqueue(task);
      } else {
        group.Go(task);
      }
      done->Pass();
    }
    EXPECT_EQ(group.Wait(), nullptr);  // ends the parked threads
    EXPECT_LE(threads.load(), 2 * (round + 1));
  }
}

}  // namespace errgroup_enqueue_test
}  // namespace base
