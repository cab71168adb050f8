/*
 * Checks the bucket's arithmetic on a ManualClock, so exact balances can be expected at exact
 * instants. Waits that must block run in their own threads, and WaitForTimers holds the test until
 * each one is asleep on the clock. As WaitN books before it sleeps, the balance read after that
 * already includes the reservation.
 */
#include "base/token_bucket.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/manual_clock.h"

namespace base {
namespace token_bucket_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(TokenBucket, StartsFullAndRefillsAtTheRate) {
  ManualClock clock;
  TokenBucket bucket(2.0, 3, clock);
  EXPECT_TRUE(bucket.AllowN(3));
  EXPECT_FALSE(bucket.Allow());
  // One token takes 500 ms at rate 2: after 499 ms the balance is 0.998 and the request is
  // refused, and the last millisecond completes it.
  clock.Advance(milliseconds(499));
  EXPECT_FALSE(bucket.Allow());
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(bucket.Allow());
  // Refill stops at the burst.
  clock.Advance(seconds(60));
  // 60s at rate 2 would bring 120 tokens, but the cap holds the balance at 3.
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 3.0);
  EXPECT_FALSE(bucket.AllowN(4));
}

TEST(TokenBucket, WaitReservesAndSleepsOnTheClock) {
  ManualClock clock;
  TokenBucket bucket(1.0, 2, clock);
  ASSERT_EQ(bucket.WaitN(Context(), 2), nullptr);  // the burst goes at once

  // Two waiters reserve in turn: the first for 1s from now, the second for 2s.
  Error first = New("pending"), second = New("pending");
  std::thread a([&] { first = bucket.Wait(Context()); });
  // Waiting for the first timer before starting the second thread also fixes the order of the two
  // reservations.
  ASSERT_TRUE(clock.WaitForTimers(1));
  EXPECT_DOUBLE_EQ(bucket.Tokens(), -1.0);
  std::thread b([&] { second = bucket.Wait(Context()); });
  ASSERT_TRUE(clock.WaitForTimers(2));
  EXPECT_DOUBLE_EQ(bucket.Tokens(), -2.0);

  clock.Advance(milliseconds(999));
  EXPECT_EQ(clock.PendingTimers(), 2u);
  clock.Advance(milliseconds(1));
  a.join();
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(1));
  b.join();
  EXPECT_EQ(second, nullptr);
}

TEST(TokenBucket, WaitErrors) {
  ManualClock clock;
  TokenBucket bucket(1.0, 2, clock);
  // Puts the contexts on the bucket's clock, so the 500 ms timeout below is counted in manual
  // time.
  Context root = WithClock(Context(), clock);

  EXPECT_EQ(bucket.WaitN(root, 3).Message(), "rate: Wait(n=3) exceeds limiter's burst 2");

  ASSERT_TRUE(bucket.AllowN(2));
  auto [soon, cancel_soon] = WithTimeout(root, milliseconds(500));
  // The empty bucket needs 1s for one token, more than the 500 ms left, so this fails without
  // sleeping and needs no thread.
  EXPECT_EQ(bucket.Wait(soon).Message(), "rate: Wait(n=1) would exceed context deadline");
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 0.0) << "a refused wait reserves nothing";

  auto [ended, cancel] = WithCancel(root);
  cancel();
  EXPECT_EQ(bucket.Wait(ended), ErrCanceled);

  // A burst of 0 shows that the burst limit is skipped at an infinite rate.
  TokenBucket unlimited(TokenBucket::kInf, 0, clock);
  EXPECT_EQ(unlimited.WaitN(root, 1000), nullptr);
  EXPECT_TRUE(unlimited.AllowN(1000));
}

TEST(TokenBucket, CancelledWaitReturnsOnlyUnclaimedTokens) {
  ManualClock clock;
  TokenBucket bucket(1.0, 1, clock);
  ASSERT_TRUE(bucket.Allow());

  // Alone: cancelling hands its token back.
  {
    auto [ctx, cancel] = WithCancel(Context());
    Error err;
    std::thread waiter([&, ctx = ctx] { err = bucket.Wait(ctx); });
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_DOUBLE_EQ(bucket.Tokens(), -1.0);
    cancel();
    waiter.join();
    EXPECT_EQ(err, ErrCanceled);
    // No reservation followed, so the whole token returns: -1 + 1 = 0, with no time passed.
    EXPECT_DOUBLE_EQ(bucket.Tokens(), 0.0);
  }

  // With a later reservation behind it: that one has claimed the time, nothing comes back.
  auto [ctx, cancel] = WithCancel(Context());
  Error first, second = New("pending");
  std::thread a([&, ctx = ctx] { first = bucket.Wait(ctx); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  std::thread b([&] { second = bucket.Wait(Context()); });
  ASSERT_TRUE(clock.WaitForTimers(2));
  cancel();
  a.join();
  EXPECT_EQ(first, ErrCanceled);
  // The first was due at 1s and the second at 2s, so the gap is worth 1 token and 1 - 1 leaves
  // nothing to return.
  EXPECT_DOUBLE_EQ(bucket.Tokens(), -2.0);
  // The second waiter still wakes at its original 2s; the cancellation did not bring it forward.
  clock.Advance(seconds(2));
  b.join();
  EXPECT_EQ(second, nullptr);
}

TEST(TokenBucket, SetRateKeepsAccruedTokens) {
  ManualClock clock;
  TokenBucket bucket(1.0, 10, clock);
  ASSERT_TRUE(bucket.AllowN(10));
  clock.Advance(seconds(2));
  bucket.SetRate(10.0);
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 2.0);
  clock.Advance(milliseconds(500));
  // 2 tokens from the old rate plus 0.5s at 10 per second make 7.
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 7.0);
  EXPECT_EQ(bucket.rate(), 10.0);
  bucket.SetBurst(4);
  EXPECT_EQ(bucket.burst(), 4);
  // The new burst trims the 7 accrued tokens to 4.
  EXPECT_DOUBLE_EQ(bucket.Tokens(), 4.0);
}

}  // namespace token_bucket_test
}  // namespace base
