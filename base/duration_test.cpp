/*
 * Pins down the text form of durations, the parser that reads it and the clamping arithmetic, with
 * many cases at the edges of a signed 64-bit nanosecond count. Formatting and parsing are first
 * checked separately against tables of literal results, with a trace naming the row that failed.
 * The round trip then feeds FormatDuration's output to ParseDuration; the tables are still needed,
 * because matching mistakes in the two functions would cancel out there.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace duration_test {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Its magnitude is 2^63, one more than kMax, so some texts below are valid only with a minus sign.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Rows sit on both sides of the unit switches: 999999999 ns is still written in ms with six
// decimals, and one more nanosecond gives "1s". Once a larger unit appears the smaller ones are
// written even when zero, as in "1h0m0s".
TEST(FormatDuration, Table) {
  struct Case {
    Duration d;
    std::string_view want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xc2\xb5s"},
      {microseconds(500), "500\xc2\xb5s"},
      {microseconds(1500), "1.5ms"},
      {milliseconds(500), "500ms"},
      {nanoseconds(999999999), "999.999999ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {milliseconds(-1500), "-1.5s"},
      {seconds(30), "30s"},
      {seconds(60), "1m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {hours(8760), "8760h0m0s"},
      {hours(2) + minutes(3) + nanoseconds(4), "2h3m0.000000004s"},
      {nanoseconds(-1), "-1ns"},
      {nanoseconds(kMax), "2562047h47m16.854775807s"},
      {nanoseconds(kMin), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
}

// Units may come in any order, as in "10.5s4m". 9007199254740993 is 2^53 + 1, which a double
// cannot hold, so whole numbers must stay in integer arithmetic. In the "0.1000...h" row the
// fraction reaches 10^18 after 19 digits; the zeros after that are skipped and the scale stays at
// 10^19, giving 3.6e11 ns, or 6 minutes.
TEST(ParseDuration, Values) {
  struct Case {
    std::string_view in;
    Duration want;
  } cases[] = {
      {"0", nanoseconds(0)},
      {"-0", nanoseconds(0)},
      {"+0", nanoseconds(0)},
      {"0s", nanoseconds(0)},
      {"5s", seconds(5)},
      {"30s", seconds(30)},
      {"1478s", seconds(1478)},
      {"-5s", seconds(-5)},
      {"+5s", seconds(5)},
      {"5.0s", seconds(5)},
      {"5.6s", milliseconds(5600)},
      {"5.s", seconds(5)},
      {".5s", milliseconds(500)},
      {"1.004s", milliseconds(1004)},
      {"100.00100s", milliseconds(100001)},
      {"10ns", nanoseconds(10)},
      {"11us", microseconds(11)},
      {"12\xc2\xb5s", microseconds(12)},
      {"12\xce\xbcs", microseconds(12)},
      {"13ms", milliseconds(13)},
      {"14s", seconds(14)},
      {"15m", minutes(15)},
      {"16h", hours(16)},
      {"3h30m", hours(3) + minutes(30)},
      {"10.5s4m", minutes(4) + milliseconds(10500)},
      {"-2m3.4s", -(minutes(2) + milliseconds(3400))},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"39h9m14.425s", hours(39) + minutes(9) + milliseconds(14425)},
      {"52763797000ns", nanoseconds(52763797000)},
      {"0.3333333333333333333h", minutes(20)},
      {"9007199254740993ns", nanoseconds(9007199254740993)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"-2562047h47m16.854775808s", nanoseconds(kMin)},
      {"0.100000000000000000000h", minutes(6)},
      {"0.830103483285477580700h", minutes(49) + seconds(48) + nanoseconds(372539827)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->count(), c.want.count());
  }
}

// Messages quote the whole input, sign included. A unit runs up to the next digit or point, so "1
// s" reports " s". "3000000h" is 1.08e19 ns, above 2^63 (about 9.22e18). The expected texts are
// raw strings: \xc2\xb5 there is eight visible characters, while in the input it is two bytes.
TEST(ParseDuration, Errors) {
  struct Case {
    std::string_view in;
    std::string_view message;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 s", R"(time: unknown unit " s" in duration "1 s")"},
      {"1.5\xc2\xb5", R"(time: unknown unit "\xc2\xb5" in duration "1.5\xc2\xb5")"},
      {"\"1s", R"(time: invalid duration "\"1s")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      // Two terms of exactly 2^63 ns would wrap an unsigned sum to zero.
      {"9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "9223372036854775808ns9223372036854775808ns")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.has_value()) << r->count();
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(ParseDuration, RoundTripsFormattedText) {
  // These cover each form of the text: 1001 gives "1.001µs", 61000000000 gives "1m1s" and
  // 3723000000004 gives "1h2m3.000000004s".
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1001}, int64_t{1500000}, int64_t{61000000000},
                    int64_t{3723000000004}, kMax, kMin, int64_t{-77}}) {
    SCOPED_TRACE(n);
    auto r = ParseDuration(FormatDuration(nanoseconds(n)));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Exact equality is right because the text keeps each nanosecond, even at kMin and kMax.
    EXPECT_EQ(r->count(), n);
  }
}

TEST(Saturating, ClampsAtTheLimits) {
  EXPECT_EQ(SaturatingAdd(seconds(1), seconds(2)), seconds(3));
  EXPECT_EQ(SaturatingAdd(Duration::max(), nanoseconds(1)), Duration::max());
  EXPECT_EQ(SaturatingAdd(Duration::min(), nanoseconds(-1)), Duration::min());
  // Opposite signs cannot overflow: 2^63 - 1 minus 2^63 is -1, so nothing is clamped.
  EXPECT_EQ(SaturatingAdd(Duration::max(), Duration::min()), nanoseconds(-1));
  EXPECT_EQ(SaturatingMul(seconds(2), 3), seconds(6));
  // A million hours is 3.6e18 ns and still fits; the multiplication overflows. The signs of the
  // factors then pick the limit: equal signs give max, different signs give min.
  EXPECT_EQ(SaturatingMul(hours(1000000), 1000000), Duration::max());
  EXPECT_EQ(SaturatingMul(hours(-1000000), 1000000), Duration::min());
  EXPECT_EQ(SaturatingMul(hours(1000000), -1000000), Duration::min());
  EXPECT_EQ(SaturatingMul(hours(-1000000), -1000000), Duration::max());
  // The true product is 2^63, just one above the maximum, so even a factor of -1 has to clamp.
  EXPECT_EQ(SaturatingMul(Duration::min(), -1), Duration::max());
  EXPECT_EQ(SaturatingMul(Duration::min(), 1), Duration::min());
}

}  // namespace duration_test
}  // namespace base
