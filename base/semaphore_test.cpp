/*
 * Checks the semaphore's arithmetic, arrival order, cancellation and behaviour under contention.
 * The ordering tests block Acquire on helper threads and poll the waiter count before the next
 * step, so the queue has a known order when weight is released or a context is cancelled. Results
 * written by helper threads are read after join, which makes those reads race-free.
 */
#include "base/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace semaphore_test {

using std::chrono::milliseconds;

// Waits (in real time, briefly sleeping) until sem has n queued waiters.
bool WaitForWaiters(const WeightedSemaphore& sem, size_t n) {
  // Gives up after 5000 sleeps of a millisecond, so a waiter that never queues fails the caller's
  // assertion instead of hanging the test.
  for (int i = 0; i < 5000; ++i) {
    if (sem.WaitersForTest() >= n) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return false;
}

TEST(WeightedSemaphore, TryAcquireAndRelease) {
  WeightedSemaphore sem(10);
  EXPECT_TRUE(sem.TryAcquire(6));
  // 6 + 5 is 11, over the size of 10, while the 4 tried next fills it exactly.
  EXPECT_FALSE(sem.TryAcquire(5));
  EXPECT_TRUE(sem.TryAcquire(4));
  // A zero weight fits even when the semaphore is full.
  EXPECT_TRUE(sem.TryAcquire(0));
  sem.Release(10);
  EXPECT_EQ(sem.InUseForTest(), 0);
  EXPECT_EQ(sem.Acquire(Context(), 10), nullptr);
  sem.Release(10);
}

TEST(WeightedSemaphore, ServesWaitersInOrderAndLargeRequestsHoldBackSmallOnes) {
  WeightedSemaphore sem(10);
  ASSERT_TRUE(sem.TryAcquire(5));
  std::thread large([&] { ASSERT_EQ(sem.Acquire(Context(), 8), nullptr); });
  ASSERT_TRUE(WaitForWaiters(sem, 1));
  // Five are free, yet a small request may not pass the queued large one.
  EXPECT_FALSE(sem.TryAcquire(1));
  // Started only once the large request is queued, which fixes the arrival order.
  std::thread small([&] { ASSERT_EQ(sem.Acquire(Context(), 3), nullptr); });
  ASSERT_TRUE(WaitForWaiters(sem, 2));
  // 3 stay held: 3 + 8 is 11 and does not fit, though 3 + 3 would.
  sem.Release(2);  // seven free: enough for the small one, which still waits its turn
  std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(sem.WaitersForTest(), 2u);
  EXPECT_EQ(sem.InUseForTest(), 3);

  sem.Release(3);  // the large one goes first; the small one no longer fits
  large.join();
  EXPECT_EQ(sem.InUseForTest(), 8);
  EXPECT_EQ(sem.WaitersForTest(), 1u);
  sem.Release(8);
  small.join();
  EXPECT_EQ(sem.InUseForTest(), 3);
  sem.Release(3);
}

TEST(WeightedSemaphore, CancelledWaiterLetsTheNextOneThrough) {
  WeightedSemaphore sem(10);
  ASSERT_TRUE(sem.TryAcquire(5));
  auto [ctx, cancel] = WithCancel(Context());
  Error large_err;
  std::thread large([&, ctx = ctx] { large_err = sem.Acquire(ctx, 8); });
  ASSERT_TRUE(WaitForWaiters(sem, 1));
  // Starts non-null, so the nullptr seen later must come from Acquire.
  Error small_err = New("not yet");
  std::thread small([&] { small_err = sem.Acquire(Context(), 3); });
  ASSERT_TRUE(WaitForWaiters(sem, 2));
  // Nothing is released here: leaving the queue must itself admit the small request, as 5 + 3 is
  // 8.
  cancel();
  large.join();
  small.join();
  EXPECT_EQ(large_err, ErrCanceled);
  EXPECT_EQ(small_err, nullptr) << "the small request fits once the large one left the queue";
  EXPECT_EQ(sem.InUseForTest(), 8);
  EXPECT_EQ(sem.WaitersForTest(), 0u);
}

TEST(WeightedSemaphore, EndedContextFailsEvenWithRoom) {
  WeightedSemaphore sem(10);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(sem.Acquire(ctx, 1), ErrCanceled);
  EXPECT_EQ(sem.InUseForTest(), 0);
}

TEST(WeightedSemaphore, OversizedRequestWaitsOnlyForItsContext) {
  WeightedSemaphore sem(4);
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(3));
  Error err;
  std::thread doomed([&, ctx = ctx] { err = sem.Acquire(ctx, 5); });
  // It does not queue, so others keep going.
  std::this_thread::sleep_for(milliseconds(1));
  // Would be refused if the request for 5 were queued.
  EXPECT_TRUE(sem.TryAcquire(4));
  doomed.join();
  EXPECT_EQ(err, ErrDeadlineExceeded);
  sem.Release(4);
}

TEST(WeightedSemaphore, NeverExceedsItsSizeUnderContention) {
  WeightedSemaphore sem(7);
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const int64_t n = 1 + (t + i) % 4;
        auto [ctx, cancel] = WithCancel(Context());
        if (i % 7 == 3) cancel();  // some give up at once
        if (sem.Acquire(ctx, n)) continue;
        // Added after Acquire and subtracted before Release, so held never overstates what the
        // semaphore granted.
        const int64_t now = held += n;
        int64_t p = peak.load();
        // A failed exchange reloads p, and the loop stops once another thread has recorded a peak
        // at least as high.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        held -= n;
        sem.Release(n);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 7);
  EXPECT_EQ(sem.InUseForTest(), 0);
  EXPECT_EQ(sem.WaitersForTest(), 0u);
}

}  // namespace semaphore_test
}  // namespace base
