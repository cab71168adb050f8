#include "quarro-driver/internal/csot/csot.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/manual_clock.h"

namespace quarro::csot {
namespace csot_test {

using namespace std::chrono_literals;

TEST(Csot, WithTimeout) {
  base::ManualClock clock;
  const base::Context root = base::WithClock(base::Context::Background(), clock);
  EXPECT_FALSE(IsTimeoutContext(root));

  // No timeout: unchanged.
  auto none = csot::WithTimeout(root, std::nullopt);
  EXPECT_FALSE(IsTimeoutContext(none.ctx));
  none.cancel();

  // Timeout 0: marked, no deadline.
  auto zero = csot::WithTimeout(root, base::Duration(0));
  EXPECT_TRUE(IsTimeoutContext(zero.ctx));
  EXPECT_FALSE(zero.ctx.Deadline().has_value());
  zero.cancel();
  EXPECT_FALSE(zero.ctx.Done());

  // A timeout bounds the context.
  auto five = csot::WithTimeout(root, base::Duration(5s));
  ASSERT_TRUE(five.ctx.Deadline().has_value());
  EXPECT_EQ(*five.ctx.Deadline(), clock.Now().Add(5s));
  five.cancel();
  EXPECT_TRUE(five.ctx.Done());

  // The bound keeps no timer of its own until something waits on it; read past its time, it has
  // ended with the deadline's error.
  auto bound = csot::WithTimeout(root, base::Duration(5s));
  EXPECT_EQ(clock.PendingTimers(), 0u);
  clock.Advance(5s);
  EXPECT_TRUE(base::Is(bound.ctx.Err(), base::ErrDeadlineExceeded));
  bound.cancel();

  // A parent deadline wins over the operation's timeout.
  auto parent = base::WithTimeout(root, 1s);
  auto nested = csot::WithTimeout(parent.ctx, base::Duration(5s));
  EXPECT_EQ(nested.ctx.Deadline(), parent.ctx.Deadline());
  nested.cancel();
  EXPECT_FALSE(parent.ctx.Done());
  parent.cancel();

  // A marked parent stays as it is.
  auto again = csot::WithTimeout(zero.ctx, base::Duration(5s));
  EXPECT_FALSE(again.ctx.Deadline().has_value());
  EXPECT_TRUE(IsTimeoutContext(again.ctx));
}

TEST(Csot, WithServerSelectionTimeout) {
  base::ManualClock clock;
  const base::Context root = base::WithClock(base::Context::Background(), clock);
  for (base::Duration d : {base::Duration(0), base::Duration(-1s)}) {
    auto same = csot::WithServerSelectionTimeout(root, d);
    EXPECT_FALSE(same.ctx.Deadline().has_value());
    same.cancel();
  }
  auto bounded = csot::WithServerSelectionTimeout(root, base::Duration(30s));
  EXPECT_EQ(bounded.ctx.Deadline(), clock.Now().Add(30s));
  clock.Advance(30s);
  EXPECT_TRUE(bounded.ctx.Done());
  EXPECT_TRUE(base::Is(bounded.ctx.Err(), base::ErrDeadlineExceeded));
}

TEST(Csot, ZeroRTTMonitor) {
  ZeroRTTMonitor m;
  const driver::RTTMonitor& as_monitor = m;
  EXPECT_EQ(as_monitor.EWMA(), base::Duration(0));
  EXPECT_EQ(as_monitor.Min(), base::Duration(0));
  EXPECT_EQ(m.P90(), base::Duration(0));
  EXPECT_EQ(as_monitor.Stats(), "");
}

}  // namespace csot_test
}  // namespace quarro::csot
