/*
 * Checks that settings survive each way of deriving a context and that cancellation travels down
 * to children but not up to parents. Most tests mark a parent with a distinctive write batch size
 * and look for that number in the derived context. Time is driven by a manual clock, so the
 * timeout test does not sleep.
 */
#include "verifier/vcontext/vcontext.h"

#include <gtest/gtest.h>

#include "base/manual_clock.h"

namespace verifier::vcontext {
namespace vcontext_test {

using namespace std::chrono_literals;

// Default settings with one recognisable number, so a test can tell whose settings a context
// carries.
vsettings::Settings WithBatchSize(int n) {
  vsettings::Settings s = vsettings::Default();
  s.WriteBatchSize = n;
  return s;
}

TEST(Wrap, CarriesDefaultsAndNeverWrapsTwice) {
  const Context once = Wrap(base::Context());
  EXPECT_EQ(once.Settings().WriteBatchSize, 100);
  EXPECT_EQ(once.Settings().RetryDurationLimit, 600s);
  ASSERT_NE(once.Failpoints(), nullptr);

  const Context custom = once.WithSettings(WithBatchSize(7));
  // A verifier context passed on as a plain one keeps its settings.
  const base::Context& plain = custom;
  // Wrapping twice must find the existing record both times; a fresh one would bring back the
  // default 100 instead of 7.
  const Context twice = Wrap(Wrap(plain));
  EXPECT_EQ(twice.Settings().WriteBatchSize, 7);
  EXPECT_EQ(twice.Failpoints(), custom.Failpoints());
  // And a child derived through the plain context still carries them.
  auto [child, cancel] = vcontext::WithCancelCause(plain);
  EXPECT_EQ(child.Settings().WriteBatchSize, 7);
}

TEST(WithSettings, LeavesTheParentAsItWas) {
  const Context parent = Wrap(base::Context()).WithSettings(WithBatchSize(3));
  const Context child = parent.WithSettings(WithBatchSize(9));
  // Wrapping in between must not cut the chain or write through to child, which still has to show
  // 9 below.
  const Context grandchild = Wrap(child).WithSettings(WithBatchSize(11));
  EXPECT_EQ(parent.Settings().WriteBatchSize, 3);
  EXPECT_EQ(child.Settings().WriteBatchSize, 9);
  EXPECT_EQ(grandchild.Settings().WriteBatchSize, 11);
  // A copy of the settings: changing it changes nothing carried.
  vsettings::Settings copy = child.Settings();
  copy.WriteBatchSize = 1;
  EXPECT_EQ(child.Settings().WriteBatchSize, 9);
}

TEST(WithCancelCause, EndsWithTheCauseAndKeepsSettings) {
  const Context parent = Wrap(base::Context()).WithSettings(WithBatchSize(5));
  auto [ctx, cancel] = vcontext::WithCancelCause(parent);
  EXPECT_FALSE(ctx.Done());
  const base::Error cause = base::New("auditor finished");
  cancel(cause);
  EXPECT_TRUE(ctx.Done());
  // Err gives the general kind of ending, Cause the specific error handed to cancel.
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrCanceled));
  EXPECT_TRUE(base::Is(ctx.Cause(), cause));
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(ctx.Settings().WriteBatchSize, 5);
}

TEST(WithTimeoutCause, EndsOnTheClockWithTheWrappedCause) {
  base::ManualClock clock;
  // The clock is put on the context before wrapping, so the timeout below is measured on it.
  const Context parent = Wrap(base::WithClock(base::Context(), clock));
  auto [ctx, cancel] = vcontext::WithTimeoutCause(parent, 30s, base::New("listing collections"));
  clock.Advance(29s);
  EXPECT_FALSE(ctx.Done());
  // 29s plus 1s reaches the 30s limit exactly, which already counts as expired.
  clock.Advance(1s);
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(base::Is(ctx.Err(), base::ErrDeadlineExceeded));
  EXPECT_EQ(ctx.Cause().Message(), "timed out after 30s: listing collections");
  EXPECT_EQ(ctx.Settings().WriteBatchSize, 100);
}

TEST(NewErrgroup, TheFirstFailureEndsTheGroupContext) {
  const Context parent = Wrap(base::Context()).WithSettings(WithBatchSize(4));
  auto [group, ctx] = NewErrgroup(parent, eventlog::Logger());
  EXPECT_EQ(ctx.Settings().WriteBatchSize, 4);
  const base::Error boom = base::New("scan failed");
  group->Go("initialHasher", [boom] { return boom; });
  // Blocks until the group context ends. Only the other routine's failure can end it here, so
  // without that propagation Wait would hang.
  group->Go("hashAggregator", [ctx = ctx] {
    ctx.Base().Wait();
    return ctx.Err();
  });
  base::Error err = group->Wait();
  ASSERT_TRUE(err);
  // The first failure is reported, prefixed with its routine's name; the second routine's
  // cancellation error does not replace it.
  EXPECT_EQ(err.Message(), "initialHasher: scan failed");
  EXPECT_TRUE(ctx.Done());
  EXPECT_FALSE(parent.Done());
}

}  // namespace vcontext_test
}  // namespace verifier::vcontext
