/*
 * Checks Time through its public interface: conversions, saturation, arithmetic, calendar fields
 * and RFC 3339 text. Most tests run a table of cases in a loop, with SCOPED_TRACE naming the
 * failing row. The instant 1136214245, which is 2006-01-02T15:04:05Z, recurs throughout, so
 * expected values can be checked against each other. Edge cases gather around the zero time, 1970,
 * leap days, year 10000 and the ends of int64.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace base {
namespace time_test {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(Time, ZeroValueIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.FormatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.Year(), 1);
  EXPECT_EQ(zero.Weekday(), 1);  // a Monday
  EXPECT_EQ(zero.Unix(), -62135596800);
  // The Unix epoch is a real instant; "not set" is year 1, so a Unix count of 0 must not read as
  // zero.
  EXPECT_FALSE(Time::Unix(0, 0).IsZero());
}

TEST(Time, UnixConversions) {
  const Time t = Time::Unix(1136214245, 123456789);
  EXPECT_EQ(t.Unix(), 1136214245);
  // The finer digits are cut off, not rounded: 123456789 ns reads as 123 ms here and 123456 us
  // below.
  EXPECT_EQ(t.UnixMilli(), 1136214245123);
  EXPECT_EQ(t.UnixMicro(), 1136214245123456);
  EXPECT_EQ(t.UnixNano(), 1136214245123456789);
  EXPECT_EQ(t.Nanosecond(), 123456789);
  EXPECT_EQ(Time::UnixMilli(1136214245123), Time::Unix(1136214245, 123000000));
  EXPECT_EQ(Time::UnixMicro(1136214245123456), Time::Unix(1136214245, 123456000));

  // Negative and out-of-range nanoseconds carry into the seconds.
  EXPECT_EQ(Time::Unix(10, -1), Time::Unix(9, 999999999));
  EXPECT_EQ(Time::Unix(0, 2'500'000'000), Time::Unix(2, 500'000'000));
  // One millisecond before 1970 must borrow from the seconds, giving second -1 and 999 ms.
  // Truncating division would yield a negative fraction.
  EXPECT_EQ(Time::UnixMilli(-1).FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(Time::UnixMicro(-1).UnixMicro(), -1);

  // Far times keep seconds exact; only the nanosecond count saturates.
  const Time far = Time::Unix(int64_t{1} << 40, 0);
  EXPECT_EQ(far.Unix(), int64_t{1} << 40);
  // 2^40 seconds is about 1.1e21 ns, well over the int64 limit of about 9.2e18.
  EXPECT_EQ(far.UnixNano(), std::numeric_limits<int64_t>::max());
  // The stored seconds count from year 1, so this input saturates on the way in, and reading it
  // back subtracts the epoch offset from the limit.
  EXPECT_EQ(Time::Unix(std::numeric_limits<int64_t>::max(), 0).Unix(),
            std::numeric_limits<int64_t>::max() - 62135596800);
}

// The constructors and the calendar accessors at the ends of int64: nothing may overflow, and
// values that still fit in Time convert back exactly.
TEST(Time, Int64Extremes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The millisecond and microsecond extremes fit in Time, as do the nanosecond ones paired with
  // second 0. Only the last row exceeds the range and saturates.
  const Time cases[] = {Time::UnixMilli(kMin),  Time::UnixMilli(kMax), Time::UnixMicro(kMin),
                        Time::UnixMicro(kMax),  Time::Unix(0, kMin),   Time::Unix(0, kMax),
                        Time::Unix(kMin, kMin), Time::Unix(kMax, kMax)};
  for (const Time& t : cases) {
    // Rows are identified by their Unix seconds, as the table carries no labels.
    SCOPED_TRACE(t.Unix());
    // Every accessor walks the seconds through a division by a day; none may wrap.
    EXPECT_GE(t.Hour(), 0);
    EXPECT_LT(t.Hour(), 24);
    EXPECT_GE(t.Minute(), 0);
    EXPECT_GE(t.Second(), 0);
    EXPECT_GE(t.Month(), 1);
    EXPECT_GE(t.Day(), 1);
    EXPECT_GE(t.YearDay(), 1);
    EXPECT_FALSE(t.FormatRFC3339Nano().empty());
    EXPECT_FALSE(t.String().empty());
  }
  // The round trip is exact because the floored split loses nothing: kMin ms is second
  // -9223372036854776 plus 192 ms, which recombines to the same count.
  EXPECT_EQ(Time::UnixMilli(kMin).UnixMilli(), kMin);
  EXPECT_EQ(Time::UnixMilli(kMax).UnixMilli(), kMax);
  EXPECT_EQ(Time::UnixMicro(kMin).UnixMicro(), kMin);
  EXPECT_EQ(Time::UnixMicro(kMax).UnixMicro(), kMax);
  // The floored second here is -9223372037, and that times 1e9 is already below int64 before the
  // nanoseconds are added back. The 128-bit product in UnixNano makes this work.
  EXPECT_EQ(Time::Unix(0, kMin).UnixNano(), kMin);
  EXPECT_EQ(Time::Unix(0, kMax).UnixNano(), kMax);
  EXPECT_EQ(Time::UnixMilli(kMin).Nanosecond(), 192'000'000);  // ...775.808 s floors to ...776
  // Past the end of Time the instant saturates instead of wrapping.
  EXPECT_TRUE(Time::Unix(kMin, kMin).Before(Time::Unix(kMin, 0)));
  // The right side sits exactly on the last representable second with 0 ns. The saturated value
  // has the same second but 999999999 ns, so it is later by the fraction alone.
  EXPECT_TRUE(Time::Unix(kMax, kMax).After(Time::Unix(kMax - 62135596800, 0)));
}

TEST(Time, String) {
  EXPECT_EQ(Time::Unix(1136214245, 0).String(), "2006-01-02 15:04:05 +0000 UTC");
  // Trailing zeros go, so 120000000 ns prints as ".12", and a whole second prints no '.' at all.
  EXPECT_EQ(Time::Unix(1136214245, 120'000'000).String(), "2006-01-02 15:04:05.12 +0000 UTC");
  EXPECT_EQ(Time::Unix(1136214245, 999'999'999).String(),
            "2006-01-02 15:04:05.999999999 +0000 UTC");
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(Time, DateNormalisesFields) {
  struct Case {
    Time got;
    const char* want;
  };
  // Covers a carry or borrow for several fields. February 29 stays put in 2024 but moves to March
  // 1 in 2023; month 0 is December of the year before; second -1 and nanosecond -1 borrow all the
  // way into the previous year.
  const Case cases[] = {
      {Time::Date(2006, 1, 2, 15, 4, 5, 123), "2006-01-02T15:04:05.000000123Z"},
      {Time::Date(2024, 2, 29), "2024-02-29T00:00:00Z"},
      {Time::Date(2023, 2, 29), "2023-03-01T00:00:00Z"},
      {Time::Date(2006, 10, 32), "2006-11-01T00:00:00Z"},
      {Time::Date(2006, 13, 1), "2007-01-01T00:00:00Z"},
      {Time::Date(2006, 0, 1), "2005-12-01T00:00:00Z"},
      {Time::Date(2006, 1, 1, 24), "2006-01-02T00:00:00Z"},
      {Time::Date(2006, 1, 1, 0, 0, -1), "2005-12-31T23:59:59Z"},
      {Time::Date(2006, 1, 1, 0, 0, 0, -1), "2005-12-31T23:59:59.999999999Z"},
      {Time::Date(1, 1, 1), "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The nanosecond form is compared because two rows differ from a whole second by their
    // fraction.
    EXPECT_EQ(c.got.FormatRFC3339Nano(), c.want);
  }
  EXPECT_TRUE(Time::Date(1, 1, 1).IsZero());
  // Extreme fields saturate instead of overflowing.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // The right side is the last second of the range with its last nanosecond, exactly what
  // saturation returns.
  EXPECT_EQ(Time::Date(kMax, kMax, kMax, kMax, kMax, kMax, kMax),
            Time::Unix(kMax - 62135596800, 999'999'999));
  // Equality after going back an hour shows that the date was already pinned to the lower limit,
  // since Add saturates there to the same value.
  EXPECT_EQ(Time::Date(-kMax, 1, 1).Add(-std::chrono::hours(1)), Time::Date(-kMax, 1, 1));
  // Ties the calendar route to the Unix route, which use different offsets into the internal form.
  EXPECT_EQ(Time::Date(2006, 1, 2, 15, 4, 5), Time::Unix(1136214245, 0));
}

TEST(Time, SystemClockRoundTrip) {
  const auto now = std::chrono::system_clock::now();
  // Exact equality is expected: the clock's ticks pass through nanoseconds in both directions
  // without rounding.
  EXPECT_EQ(Time::FromSystemClock(now).ToSystemClock(), now);
  const Time t = Time::Now();
  // The clock is read twice, so the values differ slightly. The wide margin tolerates a slow
  // machine or a small clock adjustment.
  EXPECT_LT(std::chrono::abs(t.Sub(Time::FromSystemClock(std::chrono::system_clock::now()))),
            seconds(5));
  // Year 1 lies about 6.2e19 ns before 1970, more than a 64-bit nanosecond count holds, so the
  // conversion clamps to the earliest time point.
  EXPECT_EQ(Time().ToSystemClock(), std::chrono::system_clock::time_point::min());
}

TEST(Time, AddSubTruncate) {
  const Time t = Time::Unix(100, 900'000'000);
  // The fractions sum to 1.1 s, forcing a carry into the seconds. The next line subtracts a whole
  // second and leaves the fraction alone.
  EXPECT_EQ(t.Add(milliseconds(200)), Time::Unix(101, 100'000'000));
  EXPECT_EQ(t.Add(-milliseconds(1000)), Time::Unix(99, 900'000'000));
  EXPECT_EQ(Time::Unix(101, 100'000'000).Sub(t), milliseconds(200));
  EXPECT_EQ(t.Sub(Time::Unix(101, 100'000'000)), -milliseconds(200));
  // Sub saturates rather than wrapping.
  EXPECT_EQ(Time::Unix(int64_t{1} << 40, 0).Sub(Time()), nanoseconds::max());
  // The negative direction has to clamp to the opposite limit, not to the negated maximum.
  EXPECT_EQ(Time().Sub(Time::Unix(int64_t{1} << 40, 0)), nanoseconds::min());
  // Add saturates at the end of the range.
  const Time last = Time::Unix(std::numeric_limits<int64_t>::max() - 62135596800, 0);
  // Compares seconds only: saturation also raises the fraction to 999999999 ns, so the two Time
  // values themselves would differ.
  EXPECT_EQ(last.Add(hours(1)).Unix(), std::numeric_limits<int64_t>::max() - 62135596800);

  // Truncation counts from year 1, not 1970. The two epochs are whole days apart, so hour
  // boundaries coincide and 01:01:01 falls back to 01:00:00.
  EXPECT_EQ(Time::Unix(3661, 5).Truncate(hours(1)), Time::Unix(3600, 0));
  EXPECT_EQ(Time::Unix(3661, 5).Truncate(seconds(1)), Time::Unix(3661, 0));
  // A zero duration must return early, as it would otherwise be a divisor.
  EXPECT_EQ(Time::Unix(3661, 5).Truncate(nanoseconds(0)), Time::Unix(3661, 5));
  // Before year 1 the rounding still goes down.
  EXPECT_EQ(Time().Add(-seconds(1)).Truncate(minutes(1)), Time().Add(-minutes(1)));
  EXPECT_TRUE(t.Before(t.Add(nanoseconds(1))));
  EXPECT_TRUE(t.After(Time()));
}

TEST(Time, CalendarFields) {
  // The rows aim at spots where date arithmetic tends to slip: the leap day of 2000, a century
  // year divisible by 400; day 366 of 2024; the second before 1970; and the second before the zero
  // time, which lies in year 0, a leap year of 366 days.
  struct Case {
    int64_t unix;
    int year, month, day, hour, minute, second, yday, wday;
  };
  // clang-format off
  const Case cases[] = {
      {0, 1970, 1, 1, 0, 0, 0, 1, 4},
      {1136214245, 2006, 1, 2, 15, 4, 5, 2, 1},
      {951782400, 2000, 2, 29, 0, 0, 0, 60, 2},
      {1735689599, 2024, 12, 31, 23, 59, 59, 366, 2},
      {-1, 1969, 12, 31, 23, 59, 59, 365, 3},
      {-62135596801, 0, 12, 31, 23, 59, 59, 366, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unix);
    const Time t = Time::Unix(c.unix, 0);
    EXPECT_EQ(t.Year(), c.year);
    EXPECT_EQ(t.Month(), c.month);
    EXPECT_EQ(t.Day(), c.day);
    EXPECT_EQ(t.Hour(), c.hour);
    EXPECT_EQ(t.Minute(), c.minute);
    EXPECT_EQ(t.Second(), c.second);
    EXPECT_EQ(t.YearDay(), c.yday);
    EXPECT_EQ(t.Weekday(), c.wday);
  }
}

TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    const char* plain;
    const char* nano;
  };
  // Four digits is a minimum width, so year 10000 prints five. Year 0 has 366 days, so 367 days
  // before the zero time is December 31 of year -1, whose sign comes on top of the four digits.
  const Case cases[] = {
      {Time::Unix(1136214245, 0), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {Time::Unix(1136214245, 500'000'000), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.5Z"},
      {Time::Unix(1136214245, 1), "2006-01-02T15:04:05Z", "2006-01-02T15:04:05.000000001Z"},
      {Time::Unix(253402300799, 999'999'999), "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59.999999999Z"},
      {Time::Unix(253402300800, 0), "10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z"},
      {Time().Add(-hours(24 * 367)), "-0001-12-31T00:00:00Z", "-0001-12-31T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(c.t.FormatRFC3339(), c.plain);
    EXPECT_EQ(c.t.FormatRFC3339Nano(), c.nano);
  }
}

TEST(Time, ParseRFC3339Accepts) {
  struct Case {
    const char* text;
    Time want;
  };
  // Offsets are folded into the instant: 08:04:05-07:00 and 00:34:05+09:30 on the next day both
  // equal 15:04:05Z. The one-digit hour 5 is ten hours earlier, hence 36000 less, and an offset of
  // +24:00 moves the instant back a full day.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", Time::Unix(1136214245, 0)},
      {"2006-01-02T15:04:05.5Z", Time::Unix(1136214245, 500'000'000)},
      {"2006-01-02T15:04:05.123456789Z", Time::Unix(1136214245, 123456789)},
      // Digits past nanoseconds are dropped, not rounded.
      {"2006-01-02T15:04:05.1234567899Z", Time::Unix(1136214245, 123456789)},
      {"2006-01-02T15:04:05,25Z", Time::Unix(1136214245, 250'000'000)},
      {"2006-01-02T08:04:05-07:00", Time::Unix(1136214245, 0)},
      {"2006-01-03T00:34:05+09:30", Time::Unix(1136214245, 0)},
      {"2006-01-02T5:04:05Z", Time::Unix(1136178245, 0)},
      {"2006-01-02T15:04:05+24:00", Time::Unix(1136214245 - 86400, 0)},
      {"0001-01-01T00:00:00Z", Time()},
      {"2000-02-29T00:00:00Z", Time::Unix(951782400, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Time::ParseRFC3339(c.text);
    // ASSERT rather than EXPECT, because dereferencing got below needs a value.
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Time, ParseRFC3339RoundTrips) {
  // Includes the instant one nanosecond before 1970, where the seconds are negative while the
  // fraction still counts forward.
  const Time times[] = {Time(), Time::Unix(0, 0), Time::Unix(1136214245, 10),
                        Time::Unix(-1, 999'999'999), Time::Unix(253402300799, 120'000'000)};
  for (const Time& t : times) {
    SCOPED_TRACE(t.FormatRFC3339Nano());
    auto nano = Time::ParseRFC3339(t.FormatRFC3339Nano());
    ASSERT_TRUE(nano.has_value()) << nano.error().Message();
    EXPECT_EQ(*nano, t);
    auto plain = Time::ParseRFC3339(t.FormatRFC3339());
    ASSERT_TRUE(plain.has_value()) << plain.error().Message();
    // The plain form drops the fraction, which equals rounding down to the second even before
    // 1970.
    EXPECT_EQ(*plain, t.Truncate(seconds(1)));
  }
}

TEST(Time, ParseRFC3339Errors) {
  // The middle part shared by the "cannot parse" messages. Range and extra-text errors do not
  // contain it, so their rows spell out the whole message.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  struct Case {
    const char* text;
    std::string want;
  };
  // Each row pins down where parsing stops: the quoted remainder starts at the failing field and
  // the last element names the layout piece expected there. A date such as February 30 passes the
  // syntax and fails the final day check. The last row has a non-ASCII byte and a quote, to
  // exercise the escaping.
  const Case cases[] = {
      {"x", R"(parsing time "x")" + as + R"("x" as "2006")"},
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"2006/01/02T15:04:05Z",
       R"(parsing time "2006/01/02T15:04:05Z")" + as + R"("/01/02T15:04:05Z" as "-")"},
      {"2006-1-02T15:04:05Z",
       R"(parsing time "2006-1-02T15:04:05Z")" + as + R"("1-02T15:04:05Z" as "01")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-30T15:04:05Z", R"(parsing time "2006-02-30T15:04:05Z": day out of range)"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z")" + as + R"(" 15:04:05Z" as "T")"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05")" + as + R"("" as "Z07:00")"},
      {"2006-01-02T15:04:05z",
       R"(parsing time "2006-01-02T15:04:05z")" + as + R"("z" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700")" + as + R"("+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05+25:00",
       R"(parsing time "2006-01-02T15:04:05+25:00": time zone offset hour out of range)"},
      {"2006-01-02T15:04:05Zjunk",
       R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z")" + as + R"(".Z" as "Z07:00")"},
      {"\xff\"", "parsing time \"\\xff\\\"\"" + as + "\"\\xff\\\"\" as \"2006\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = Time::ParseRFC3339(c.text);
    ASSERT_FALSE(got.has_value());
    // The full text is compared, so rewording a message or changing the order of the parser's
    // checks shows up here.
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

}  // namespace time_test
}  // namespace base
