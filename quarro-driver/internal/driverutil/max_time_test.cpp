/*
 * Checks the rounding and the limits of CalculateMaxTimeMS. The contexts run on a manual clock, so
 * the time left is exactly what a row states.
 */
#include "quarro-driver/internal/driverutil/max_time.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/manual_clock.h"

namespace quarro::driverutil {
namespace max_time_test {

using namespace std::chrono_literals;

TEST(CalculateMaxTimeMS, RoundsUpAndLeavesLargeOrMissingLimitsToTheClient) {
  base::ManualClock clock;
  const base::Context root = base::WithClock(base::Context::Background(), clock);
  EXPECT_EQ(CalculateMaxTimeMS(root, 0ns), std::make_pair(int64_t{0}, true));

  const struct {
    const char* name;
    // For 400us the sum is 400,000 + 999,999 = 1,399,999 ns, which divides to 1 ms; for nothing
    // left it is 999,999 ns, which divides to 0 and gives false.
    base::Duration left;
    base::Duration rtt_min;
    int64_t want_ms;
    bool want_ok;
  } cases[] = {
      {"400us left", 400us, 0ns, 1, true},
      {"400us left after the round trip", 10ms + 400us, 10ms, 1, true},
      {"one nanosecond past a millisecond", 1ms + 1ns, 0ns, 2, true},
      {"whole milliseconds", 250ms, 0ns, 250, true},
      {"round trip subtracted", 100ms, 30ms, 70, true},
      {"nothing left after the round trip", 10ms, 10ms, 0, false},
      {"already past", -5ms, 0ns, 0, false},
      {"round trip longer than what is left", 5ms, base::Duration::max(), 0, false},
      {"largest limit", 2147483647ms, 0ns, 2147483647, true},
      {"above the largest limit", 2147483648ms, 0ns, 0, true},
      {"30 days", std::chrono::hours(24 * 30), 0ns, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A negative left puts the deadline before the clock's present time.
    auto [ctx, cancel] = base::WithDeadline(root, clock.Now().Add(c.left));
    // EXPECT rather than ASSERT, so a failing row still reaches cancel() and the later rows run.
    EXPECT_EQ(CalculateMaxTimeMS(ctx, c.rtt_min), std::make_pair(c.want_ms, c.want_ok));
    cancel();
  }
}

}  // namespace max_time_test
}  // namespace quarro::driverutil
