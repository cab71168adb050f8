// Work run through a CombiningLock: each piece exactly once, under the mutex, alone, before its
// Run returns, and in an order that keeps each thread's pieces in the order it ran them; the
// batch's closing work under the mutex after the batch's pieces.

#include "testcluster/storage/combining_lock.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace testcluster {
namespace combining_lock_test {

TEST(CombiningLockTest, EachPieceRunsOnceAloneUnderTheMutexBeforeItsRunReturns) {
  constexpr int kThreads = 16;
  constexpr int kDirect = 4;     // threads that take the mutex themselves beside the pieces
  constexpr int kPieces = 2000;  // each thread's
  base::Mutex mu;
  CombiningLock lock;
  // Guarded by mu: the pieces run in turn, each thread's in its order.
  int64_t total = 0;
  std::vector<int> last(kThreads, -1);
  bool out_of_order = false;
  size_t batch_ends = 0;
  bool end_before_its_piece = false;
  // Counted outside mu's protection, to see two holders at once.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> returned_early{false};
  auto enter = [&] {
    if (inside.fetch_add(1) != 0) overlapped = true;
  };
  auto leave = [&] { inside.fetch_sub(1); };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPieces; ++i) {
        bool ran = false;
        lock.Run(
            mu,
            [&]() NO_THREAD_SAFETY_ANALYSIS {
              enter();
              if (last[t] != i - 1) out_of_order = true;
              last[t] = i;
              ++total;
              ran = true;
              leave();
            },
            [&]() NO_THREAD_SAFETY_ANALYSIS {
              enter();
              ++batch_ends;
              if (!ran) end_before_its_piece = true;
              leave();
            });
        if (!ran) returned_early = true;
      }
    });
  }
  for (int t = 0; t < kDirect; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPieces; ++i) {
        base::MutexLock held(mu);
        enter();
        leave();
      }
    });
  }
  for (std::thread& t : threads) t.join();

  base::MutexLock held(mu);
  EXPECT_FALSE(overlapped) << "a piece ran without the mutex or beside another";
  EXPECT_FALSE(out_of_order) << "a thread's pieces ran out of its order";
  EXPECT_FALSE(returned_early) << "Run returned before its piece ran";
  EXPECT_FALSE(end_before_its_piece) << "a batch's closing work ran before the batch";
  EXPECT_EQ(total, int64_t{kThreads} * kPieces);
  EXPECT_EQ(batch_ends, lock.BatchesForTest()) << "one closing work a batch";
  EXPECT_EQ(lock.PiecesForTest(), static_cast<size_t>(kThreads) * kPieces);
}

// A single caller's pieces are each a batch of one, closed by its own closing work if it has one.
TEST(CombiningLockTest, ALoneCallerRunsItsPieceAsABatchOfOne) {
  base::Mutex mu;
  CombiningLock lock;
  int runs = 0, ends = 0;
  lock.Run(mu, [&] { ++runs; });
  lock.Run(
      mu, [&] { ++runs; }, [&] { ++ends; });
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(lock.BatchesForTest(), 2u);
  // The mutex is free again.
  const bool free = mu.try_lock();
  if (free) mu.unlock();
  EXPECT_TRUE(free);
}

}  // namespace combining_lock_test
}  // namespace testcluster
