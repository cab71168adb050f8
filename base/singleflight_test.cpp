/*
 * Checks that overlapping calls for a key share one execution, and that a cancelled waiter does
 * not stop it. Latches hold the executions open, so the overlap does not depend on timing.
 */
#include "base/singleflight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace base {
namespace singleflight_test {

TEST(SingleFlight, OverlappingCallsShareOneExecution) {
  SingleFlight<int> group;
  std::atomic<int> runs = 0;
  // Keeps the first execution in flight until the second call has joined; otherwise that call
  // could start a run of its own.
  std::latch release(1);
  auto fn = [&] {
    ++runs;
    release.wait();
    return 7;
  };
  auto first = group.DoChan("k", fn);
  auto second = group.DoChan("k", fn);
  auto other_key = group.DoChan("other", [] { return 1; });
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->Shared(), 2);
  release.count_down();
  EXPECT_EQ(first->Wait(Context()).value(), 7);
  EXPECT_EQ(second->Wait(Context()).value(), 7);
  EXPECT_EQ(other_key->Wait(Context()).value(), 1);
  EXPECT_EQ(runs.load(), 1);
  // Once done, the key starts a new execution.
  auto third = group.DoChan("k", [&] { return ++runs; });
  EXPECT_EQ(third->Wait(Context()).value(), 2);
}

TEST(SingleFlight, AWaiterThatGivesUpLeavesTheExecutionRunning) {
  SingleFlight<int> group;
  std::latch release(1);
  auto call = group.DoChan("", [&] {
    release.wait();
    return 3;
  });
  auto [ctx, cancel] = WithCancel(Context());
  std::thread giver_up([&, ctx = ctx] { EXPECT_EQ(call->Wait(ctx).error(), ErrCanceled); });
  // May come before or after Wait begins; with the latch still closed, cancellation is the only
  // possible outcome.
  cancel();
  giver_up.join();
  release.count_down();
  EXPECT_EQ(call->Wait(Context()).value(), 3);
}

}  // namespace singleflight_test
}  // namespace base
