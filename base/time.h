// base::Time, a UTC instant with nanosecond precision, and its RFC 3339 text forms. The zero value
// is 0001-01-01T00:00:00Z, so a default-constructed Time reads as "not set" (`IsZero()`).
// A plain value type: copies may be read from any thread.
//
//   base::Time t = base::Time::Unix(1136214245, 0);
//   t.FormatRFC3339();                                   // "2006-01-02T15:04:05Z"
//   auto parsed = base::Time::ParseRFC3339("2006-01-02T16:04:05.5+01:00");
//   parsed->Sub(t);                                      // 500ms
//
// Times carry no zone: a parsed offset is folded into the instant and formatting always writes UTC
// ("Z"). Arithmetic that would leave the representable range saturates instead of wrapping.

#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"

namespace base {

class Time {
 public:
  // The zero time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  // The current wall-clock time of the system clock.
  static Time Now();

  // The instant sec seconds and nsec nanoseconds after 1970-01-01T00:00:00Z. nsec may lie outside
  // [0, 1e9); it is carried into the seconds.
  static Time Unix(int64_t sec, int64_t nsec);
  static Time UnixMilli(int64_t msec);
  static Time UnixMicro(int64_t usec);

  // The instant of the given UTC calendar reading. Fields outside their usual ranges carry into
  // the next larger one, so October 32 is November 1 and hour 24 is midnight of the next day.
  static Time Date(int64_t year, int64_t month, int64_t day, int64_t hour = 0, int64_t minute = 0,
                   int64_t second = 0, int64_t nanosecond = 0);

  static Time FromSystemClock(std::chrono::system_clock::time_point tp);
  // Saturates at the limits of system_clock (about the years 1678 and 2262).
  std::chrono::system_clock::time_point ToSystemClock() const;

  // Seconds, milliseconds, microseconds and nanoseconds since 1970-01-01T00:00:00Z. Values that
  // do not fit in 64 bits saturate.
  int64_t Unix() const;
  int64_t UnixMilli() const;
  int64_t UnixMicro() const;
  int64_t UnixNano() const;

  // The nanosecond within the second, in [0, 999999999].
  int Nanosecond() const { return nsec_; }

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }

  Time Add(Duration d) const;
  // t - u, saturating at the limits of Duration.
  Duration Sub(Time u) const;
  // Rounds down to a multiple of d since the zero time; d <= 0 returns the time unchanged.
  Time Truncate(Duration d) const;

  bool Before(Time u) const { return *this < u; }
  bool After(Time u) const { return *this > u; }
  bool Equal(Time u) const { return *this == u; }

  // Calendar fields in UTC (proleptic Gregorian calendar).
  int Year() const;
  int Month() const;    // 1 = January .. 12 = December
  int Day() const;      // 1 .. 31
  int Hour() const;     // 0 .. 23
  int Minute() const;   // 0 .. 59
  int Second() const;   // 0 .. 59
  int YearDay() const;  // 1 .. 366
  int Weekday() const;  // 0 = Sunday .. 6 = Saturday

  // "2006-01-02T15:04:05Z".
  std::string FormatRFC3339() const;
  // "2006-01-02T15:04:05.999999999Z" with the fraction's trailing zeros (and a bare '.') dropped.
  std::string FormatRFC3339Nano() const;
  // The default text form, "2006-01-02 15:04:05.999999999 +0000 UTC" (fraction as in
  // FormatRFC3339Nano). base::Sprintf's %v prints a Time with it.
  std::string String() const;

  // Parses "2006-01-02T15:04:05Z07:00" with an optional fraction of any length (digits past the
  // ninth are dropped; '.' or ',') after the seconds and either "Z" or a "+hh:mm"/"-hh:mm" offset;
  // a one-digit hour is accepted too. Errors read
  // `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`, or
  // `parsing time "x": month out of range` (also day, hour, minute, second, time zone offset hour
  // and minute), or `parsing time "x": extra text: "rest"`.
  [[nodiscard]] static Result<Time> ParseRFC3339(std::string_view text);

  friend constexpr auto operator<=>(const Time&, const Time&) = default;
  friend constexpr bool operator==(const Time&, const Time&) = default;

 private:
  constexpr Time(int64_t sec, int32_t nsec) : sec_(sec), nsec_(nsec) {}

  void AppendDateTime(std::string& out, char sep, bool fraction) const;

  // Seconds since 0001-01-01T00:00:00Z and the nanoseconds within that second, in [0, 1e9).
  // Member order makes the defaulted comparison chronological.
  int64_t sec_ = 0;
  int32_t nsec_ = 0;
};

}  // namespace base
