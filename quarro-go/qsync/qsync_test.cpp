/*
 * Exercises the guard, the atomic value and the limiter, with real threads where order or blocking
 * matters. The limiter tests fix the interleaving by polling the number of queued callers before
 * the next step, so the expected order does not rest on sleeps of a guessed length. Threads that
 * write to a test's locals are joined before the results are read.
 */
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic_for_test.h"
#include "quarro-go/qsync/data_guard.h"
#include "quarro-go/qsync/limiter.h"
#include "quarro-go/qsync/typed_atomic.h"

namespace quarrogo::qsync {
namespace qsync_test {

using namespace std::chrono_literals;

// Gives up after 5000 sleeps of 1 ms, so after at least five seconds. The assertion returns only
// from this helper: after a failure the calling test goes on.
void WaitUntil(const std::function<bool()>& done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(done());
}

TEST(DataGuard, ReadersSeeWholeUpdates) {
  DataGuard<std::vector<int>> guard;  // the default guard is usable
  std::jthread writer([&] {
    for (int i = 0; i < 500; ++i) {
      guard.Store([](const std::vector<int>& v) {
        std::vector<int> next = v;
        next.push_back(static_cast<int>(next.size()));
        return next;
      });
    }
  });
  for (int i = 0; i < 500; ++i) {
    std::vector<int> seen = guard.GetValue();
    // Each update appends the current size, so a complete value reads 0, 1, 2 and so on; an
    // element unlike its index would mean a half-made update was seen.
    for (std::size_t j = 0; j < seen.size(); ++j) ASSERT_EQ(seen[j], static_cast<int>(j));
  }
  writer.join();
  std::size_t size = 0;
  guard.Load([&](const std::vector<int>& v) { size = v.size(); });
  EXPECT_EQ(size, 500u);
  EXPECT_EQ(NewDataGuard(std::string("x")).GetValue(), "x");
}

TEST(TypedAtomic, CompareAndSwapNeedsAStore) {
  TypedAtomic<std::string> empty;
  EXPECT_EQ(empty.Load(), "");
  // Load gives "" here, yet a swap expecting "" must fail, because an empty optional matches no
  // value.
  EXPECT_FALSE(empty.CompareAndSwap("", "x"));
  EXPECT_EQ(empty.Load(), "");
  EXPECT_EQ(empty.Swap("first"), "");

  auto a = NewTypedAtomic<std::string>("a");
  EXPECT_FALSE(a.CompareAndSwap("z", "b"));
  EXPECT_TRUE(a.CompareAndSwap("a", "b"));
  EXPECT_EQ(a.Load(), "b");
  EXPECT_EQ(a.Swap("c"), "b");
  EXPECT_EQ(a.Load(), "c");
}

TEST(Limiter, ServesWaitersInArrivalOrder) {
  Limiter limiter = NewLimiter(2);
  base::Context ctx;
  auto first = limiter.Acquire(ctx);
  auto second = limiter.Acquire(ctx);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(limiter.FreeForTest(), 0);

  std::mutex mu;
  std::vector<std::string> order;
  auto waiter = [&](std::string name) {
    auto token = limiter.Acquire(ctx);
    ASSERT_TRUE(token.has_value());
    {
      std::lock_guard lock(mu);
      order.push_back(name);
    }
    token->Release();
  };
  std::jthread a(waiter, "a");
  // Makes sure a is queued before b starts; otherwise b could enter the queue first.
  WaitUntil([&] { return limiter.WaitingForTest() == 1; });
  std::jthread b(waiter, "b");
  WaitUntil([&] { return limiter.WaitingForTest() == 2; });

  // Returns one unit while second keeps the other, so b can be served only after a has recorded
  // its name and released.
  first->Release();
  a.join();
  b.join();
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
  second->Release();
  EXPECT_EQ(limiter.FreeForTest(), 2);
}

TEST(Limiter, EndedContextFailsEvenWithFreeUnits) {
  Limiter limiter(2);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto token = limiter.Acquire(ctx);
  ASSERT_FALSE(token.has_value());
  EXPECT_EQ(token.error().Message(), "failed to acquire limiter token: context canceled");
  EXPECT_TRUE(base::Is(token.error(), base::ErrCanceled));
  EXPECT_EQ(limiter.FreeForTest(), 2);
}

TEST(Limiter, ZeroCapacityWaitsUntilTheContextEnds) {
  Limiter limiter(0);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The result needs some value before the thread assigns it; this error would remain if the
  // assignment never ran.
  base::Result<LimiterToken> result = base::Unexpected(base::New("not run"));
  std::jthread waiter([&] { result = limiter.Acquire(ctx); });
  WaitUntil([&] { return limiter.WaitingForTest() == 1; });
  cancel();
  waiter.join();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), base::ErrCanceled));
  EXPECT_EQ(limiter.WaitingForTest(), 0);
}

TEST(LimiterFatal, SecondReleaseStops) {
  Limiter limiter(1);
  auto token = limiter.Acquire(base::Context());
  ASSERT_TRUE(token.has_value());
  token->Release();
  EXPECT_THAT(base::PanicMessageForTest([&] { token->Release(); }),
              testing::Optional(testing::HasSubstr("LimiterToken released more than once")));
  // The released flag is tested before the count is raised, so the second call leaves 1 unit free,
  // not 2.
  EXPECT_EQ(limiter.FreeForTest(), 1);
}

}  // namespace qsync_test
}  // namespace quarrogo::qsync
