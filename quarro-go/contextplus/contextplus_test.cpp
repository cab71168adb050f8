/*
 * Tests the wrapped contexts against a manual clock, so that timeouts expire by advancing it and
 * no test sleeps. The tests cancel, expire or fail a child of a common root and then compare the
 * text of Err() and the errors found in its chain. The last one takes an error group through both
 * a failing and a successful run.
 */
#include "quarro-go/contextplus/contextplus.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/manual_clock.h"

namespace quarrogo::contextplus {
namespace contextplus_test {

using std::chrono::seconds;

class ContextPlusTest : public ::testing::Test {
 protected:
  base::ManualClock clock_;
  // Must stay declared after clock_: members are initialised in order, and the root context is
  // built on that clock.
  base::Context root_ = base::WithClock(base::Context(), clock_);
};

TEST_F(ContextPlusTest, ErrNamesTheCause) {
  auto [ctx, cancel] = contextplus::WithCancelCause(root_);
  EXPECT_FALSE(ctx.Err());
  cancel(base::New("X"));
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err().Message(), "context canceled: X");
  // The wrapped context itself keeps the plain error; its cause is the one given.
  const base::Context& plain = ctx;
  EXPECT_EQ(plain.Err(), base::ErrCanceled);
  EXPECT_EQ(plain.Cause().Message(), "X");
}

TEST_F(ContextPlusTest, TimeoutAndDeadlineCauses) {
  const base::Error x = base::New("X");
  struct Case {
    const char* name;
    bool use_deadline;
    base::Error cause;
    std::string want;
  };
  const Case cases[] = {
      {"timeout with cause", false, x, "context deadline exceeded: timed out after 30s: X"},
      {"timeout without cause", false, nullptr, "context deadline exceeded"},
      {"deadline with cause", true, x, "context deadline exceeded: deadline (@) passed: X"},
      {"deadline without cause", true, nullptr, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since every pass moves the shared clock on by 30 seconds; a
    // deadline computed once before the loop would have passed by the second case.
    const base::Time deadline = clock_.Now().Add(seconds(30));
    CancelableC child = c.use_deadline ? contextplus::WithDeadlineCause(root_, deadline, c.cause)
                                       : contextplus::WithTimeoutCause(root_, seconds(30), c.cause);
    // '@' in a wanted text stands for the deadline's text.
    std::string want = c.want;
    if (size_t at = want.find('@'); at != std::string::npos) {
      want.replace(at, 1, deadline.FormatRFC3339Nano());
    }
    EXPECT_FALSE(child.ctx.Err());
    ASSERT_TRUE(child.ctx.Deadline().has_value());
    // Advancing by exactly the limit is enough: a context has ended at its deadline, not just
    // after it.
    clock_.Advance(seconds(30));
    ASSERT_TRUE(child.ctx.Err());
    EXPECT_EQ(child.ctx.Err().Message(), want);
    EXPECT_TRUE(base::Is(child.ctx.Err(), base::ErrDeadlineExceeded));
    if (c.cause) {
      // The given cause is still found under two layers: the limit's message around it, and the
      // join with the deadline error.
      EXPECT_TRUE(base::Is(child.ctx.Err(), c.cause));
    }
    child.cancel();
  }
}

TEST_F(ContextPlusTest, ErrGroupCancelsWithTheFirstFailure) {
  auto [group, ctx] = ErrGroup(root_);
  const base::Error boom = base::New("boom");
  group->Go([&] { return boom; });
  // Takes its own copy of the handle and blocks until the failure of the other function cancels
  // the child. If the group did not cancel, its Wait below would never return.
  group->Go([ctx = ctx] {
    ctx.Wait();
    return base::Error();
  });
  EXPECT_EQ(group->Wait(), boom);
  ASSERT_TRUE(ctx.Err());
  EXPECT_EQ(ctx.Err().Message(), "context canceled: boom");

  auto [ok_group, ok_ctx] = ErrGroup(root_);
  ok_group->Go([] { return base::Error(); });
  // No function failed, so Wait returns null, yet the context has ended afterwards, with the plain
  // cancellation and no cause text.
  EXPECT_FALSE(ok_group->Wait());
  ASSERT_TRUE(ok_ctx.Err());
  EXPECT_EQ(ok_ctx.Err().Message(), "context canceled");
}

}  // namespace contextplus_test
}  // namespace quarrogo::contextplus
