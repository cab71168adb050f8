/*
 * Converts between calendar dates, Unix counts, system_clock points and RFC 3339 text through one
 * internal form: whole seconds from 0001-01-01 plus nanoseconds in [0, 1e9). Input is shifted by
 * kUnixToInternal or turned into a day count by DaysFromCivil; the calendar accessors go back by
 * flooring sec_ to a day and handing it to CivilFromDays. Sums and products that could leave int64
 * are computed in 128 bits and clamped at the end, which is how results saturate. Parsing consumes
 * the text field by field and builds the instant last, once the fields have been checked.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <limits>

namespace base {
namespace {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit type.
__extension__ typedef __int128 Int128;

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Seconds and days from 0001-01-01 to 1970-01-01.
constexpr int64_t kUnixToInternal = 62'135'596'800;
constexpr int64_t kDaysToUnixEpoch = 719'162;
// Ties the two epoch offsets together, since days are rebased with one and seconds with the other;
// changing just one would shift dates against Unix counts.
static_assert(kDaysToUnixEpoch * kSecondsPerDay == kUnixToInternal);

constexpr int64_t kMaxInt64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt64 = std::numeric_limits<int64_t>::min();

constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

int64_t Clamp64(Int128 v) {
  if (v > kMaxInt64) return kMaxInt64;
  if (v < kMinInt64) return kMinInt64;
  return static_cast<int64_t>(v);
}

// REQUIRES: b > 0.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // Division truncates toward zero, so a negative remainder means the quotient is one too high: -1
  // / 86400 gives 0 with remainder -1, corrected to -1.
  if (a % b < 0) --q;
  return q;
}

// The remainder that goes with FloorDiv, in [0, b). Computed from a % b rather than as
// a - FloorDiv(a, b) * b, whose product leaves the int64 range near its ends.
// REQUIRES: b > 0.
int64_t FloorMod(int64_t a, int64_t b) {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12). Works for every year whose
// day count fits in 64 bits.
template <class Int>
Int DaysFromCivil(Int y, Int m, Int d) {
  // Years are counted from March, so a leap day falls at the end of its year and needs no special
  // case. 2000-02-29 becomes year 1999, month index 11.
  y -= m <= 2 ? 1 : 0;
  // An era is 400 years, or 146097 days. Subtracting 399 first makes the truncating division round
  // down for negative years, which keeps yoe in [0, 399].
  const Int era = (y >= 0 ? y : y - 399) / 400;
  const Int yoe = y - era * 400;
  // Five months from March on span 153 days, and this formula reproduces their uneven lengths. For
  // February 29 it gives (153 * 11 + 2) / 5 + 28 = 365.
  const Int doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const Int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01. For 2000-02-29: 4 * 146097 + 146096 -
  // 719468 = 11016.
  return era * 146097 + doe - 719468;
}

struct CivilDate {
  int64_t year;
  int month;
  int day;
};

// The inverse of DaysFromCivil, going from era to year, day of year and month. Callers derive z
// from int64 seconds divided by a day, so the addition below stays far from overflow.
CivilDate CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365, with corrections for the century years and the
  // last day of the era. For doe = 146096 this is (146096 - 100 + 4 - 1) / 365 = 399, where a
  // plain division would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year before, so the calendar year is one higher
  // for them.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// REQUIRES: month in 1..12, as it indexes the table. ParseRFC3339 rejects other months before it
// gets here.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeap(year)) return 29;
  return kDays[month - 1];
}

// Quotes text for parse errors: printable ASCII as is with '"' and '\'
// escaped, every other byte as \xNN.
std::string QuoteForParse(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, miss the
  // escape test and give wrong nibbles.
  for (unsigned char c : s) {
    if (c < ' ' || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// Builds one of two forms. An empty message selects the "cannot parse" text with both elements;
// otherwise the message follows the quoted value directly and the elements go unused.
Error ParseError(std::string_view value, std::string_view layout_elem, std::string_view value_elem,
                 std::string_view message) {
  if (message.empty()) {
    return New(fmt::format("parsing time {} as {}: cannot parse {} as {}", QuoteForParse(value),
                           QuoteForParse(kRFC3339Layout), QuoteForParse(value_elem),
                           QuoteForParse(layout_elem)));
  }
  return New(fmt::format("parsing time {}{}", QuoteForParse(value), message));
}

// The bounds test comes first, so callers may probe past the end of the text.
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// One or two digits; exactly two when fixed. Advances s past them.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // On failure neither s nor out is changed. ParseRFC3339 relies on this when it checks a range
  // before looking at the result.
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// The sign is written apart from the digits so that it does not use up width: -1 at width 4 gives
// "-0001", where padding the signed number would give "-001".
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out += '-';
    // kMinInt64 has no positive counterpart in 64 bits, so its magnitude is capped at kMaxInt64
    // instead of being negated.
    out += fmt::format("{:0{}d}", -static_cast<Int128>(v) > kMaxInt64 ? kMaxInt64 : -v, width);
    return;
  }
  out += fmt::format("{:0{}d}", v, width);
}

}  // namespace

Time Time::Now() { return FromSystemClock(std::chrono::system_clock::now()); }

Time Time::Unix(int64_t sec, int64_t nsec) {
  // Floored division leaves a remainder that is never negative: (10, -1) becomes second 9 with
  // 999999999 ns. The sum needs 128 bits because sec may already be at an end of int64.
  Int128 s = static_cast<Int128>(sec) + FloorDiv(nsec, kNanosPerSecond);
  const int64_t ns = FloorMod(nsec, kNanosPerSecond);
  s += kUnixToInternal;
  // The upper limit carries the largest nanosecond and the lower one zero, so a saturated result
  // compares at or beyond other times on its side.
  if (s > kMaxInt64) return Time(kMaxInt64, static_cast<int32_t>(kNanosPerSecond - 1));
  if (s < kMinInt64) return Time(kMinInt64, 0);
  return Time(static_cast<int64_t>(s), static_cast<int32_t>(ns));
}

Time Time::UnixMilli(int64_t msec) {
  // Splits before scaling, because msec * 1'000'000 could overflow. -1 becomes second -1 plus 999
  // ms.
  return Unix(FloorDiv(msec, 1000), FloorMod(msec, 1000) * 1'000'000);
}

Time Time::UnixMicro(int64_t usec) {
  return Unix(FloorDiv(usec, 1'000'000), FloorMod(usec, 1'000'000) * 1000);
}

Time Time::Date(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                int64_t second, int64_t nanosecond) {
  // Carry each field into the next so every one lands in its usual range. 128 bits hold any
  // carry of 64-bit fields; a result beyond the range of Time saturates.
  auto carry = [](Int128& low, Int128& high, int64_t base) {
    Int128 q = low / base;
    if (low % base < 0) --q;
    high += q;
    low -= q * base;
  };
  // The month is made zero-based so that carrying by 12 works: month 13 is index 12, which becomes
  // index 0 of the next year.
  Int128 y = year, mo = Int128{month} - 1, d = day, h = hour, mi = minute, sec = second,
         ns = nanosecond;
  carry(mo, y, 12);
  // Runs from the smallest unit up, since each carry can push the next field out of range: second
  // -1 at midnight borrows through minute and hour into the day.
  carry(ns, sec, kNanosPerSecond);
  carry(sec, mi, 60);
  carry(mi, h, 60);
  carry(h, d, 24);
  // Years this far out are past the end of Time whatever the other fields say.
  constexpr Int128 kYearLimit = Int128{1} << 40;
  if (y > kYearLimit) y = kYearLimit;
  if (y < -kYearLimit) y = -kYearLimit;
  // The day is not carried into the month but added to the first of the month as a plain offset,
  // so February 29, 2023 lands on March 1 without any month length being looked up.
  const Int128 days = DaysFromCivil<Int128>(y, mo + 1, 1) + (d - 1) + kDaysToUnixEpoch;
  const Int128 secs = days * kSecondsPerDay + h * 3600 + mi * 60 + sec;
  if (secs > kMaxInt64) return Time(kMaxInt64, static_cast<int32_t>(kNanosPerSecond - 1));
  if (secs < kMinInt64) return Time(kMinInt64, 0);
  return Time(static_cast<int64_t>(secs), static_cast<int32_t>(ns));
}

Time Time::FromSystemClock(std::chrono::system_clock::time_point tp) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  return Unix(0, ns.count());
}

std::chrono::system_clock::time_point Time::ToSystemClock() const {
  using Dur = std::chrono::system_clock::duration;
  const Int128 ns = (static_cast<Int128>(sec_) - kUnixToInternal) * kNanosPerSecond + nsec_;
  // Multiplies before dividing to keep precision. For a nanosecond clock both factors are 1e9 and
  // the count comes out unchanged.
  const Int128 ticks = ns * Dur::period::den / (kNanosPerSecond * Dur::period::num);
  return std::chrono::system_clock::time_point(Dur(Clamp64(ticks)));
}

int64_t Time::Unix() const { return Clamp64(static_cast<Int128>(sec_) - kUnixToInternal); }

int64_t Time::UnixMilli() const {
  // nsec_ counts forward even before 1970, so adding it gives a floored result: second -1 with 999
  // ms reads as -1000 + 999 = -1.
  return Clamp64((static_cast<Int128>(sec_) - kUnixToInternal) * 1000 + nsec_ / 1'000'000);
}

int64_t Time::UnixMicro() const {
  return Clamp64((static_cast<Int128>(sec_) - kUnixToInternal) * 1'000'000 + nsec_ / 1000);
}

int64_t Time::UnixNano() const {
  return Clamp64((static_cast<Int128>(sec_) - kUnixToInternal) * kNanosPerSecond + nsec_);
}

Time Time::Add(Duration d) const {
  const int64_t dn = d.count();
  Int128 sec = static_cast<Int128>(sec_) + dn / kNanosPerSecond;
  // The remainder has the sign of dn and is smaller than a second, so the sum lies in (-1e9, 2e9)
  // and one carry either way is enough. 900 ms + 200 ms gives 1.1e9, hence one second and 100 ms.
  int64_t nsec = nsec_ + dn % kNanosPerSecond;
  if (nsec >= kNanosPerSecond) {
    ++sec;
    nsec -= kNanosPerSecond;
  } else if (nsec < 0) {
    --sec;
    nsec += kNanosPerSecond;
  }
  if (sec > kMaxInt64) return Time(kMaxInt64, static_cast<int32_t>(kNanosPerSecond - 1));
  if (sec < kMinInt64) return Time(kMinInt64, 0);
  return Time(static_cast<int64_t>(sec), static_cast<int32_t>(nsec));
}

Duration Time::Sub(Time u) const {
  // The nanosecond difference may be negative and still combines correctly: 100.9 s - 101.1 s is
  // -1e9 + 800e6 = -200e6 ns.
  const Int128 ns = (static_cast<Int128>(sec_) - u.sec_) * kNanosPerSecond + (nsec_ - u.nsec_);
  return Duration(Clamp64(ns));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  const Int128 total = static_cast<Int128>(sec_) * kNanosPerSecond + nsec_;
  Int128 r = total % d.count();
  // Moves the remainder into [0, d) so that times before year 1 also round down. One second before
  // the zero time, with d of a minute, r becomes 59 s and the result is -60 s.
  if (r < 0) r += d.count();
  return Add(Duration(-static_cast<int64_t>(r)));
}

int Time::Year() const {
  // The day is floored, not truncated, so the second before the zero time belongs to December 31
  // of year 0 rather than to January 1.
  return static_cast<int>(CivilFromDays(FloorDiv(sec_, kSecondsPerDay) - kDaysToUnixEpoch).year);
}

int Time::Month() const {
  return CivilFromDays(FloorDiv(sec_, kSecondsPerDay) - kDaysToUnixEpoch).month;
}

int Time::Day() const {
  return CivilFromDays(FloorDiv(sec_, kSecondsPerDay) - kDaysToUnixEpoch).day;
}

// FloorMod yields the second of the day in [0, 86400) even for negative sec_, which keeps the
// time-of-day accessors within their ranges.
int Time::Hour() const { return static_cast<int>(FloorMod(sec_, kSecondsPerDay) / 3600); }

int Time::Minute() const { return static_cast<int>(FloorMod(sec_, kSecondsPerDay) % 3600 / 60); }

int Time::Second() const { return static_cast<int>(FloorMod(sec_, kSecondsPerDay) % 60); }

int Time::YearDay() const {
  const int64_t days = FloorDiv(sec_, kSecondsPerDay) - kDaysToUnixEpoch;
  const CivilDate date = CivilFromDays(days);
  // Distance from January 1 of the same year, plus one. For 2000-02-29: 11016 - 10957 + 1 = 60.
  return static_cast<int>(days - DaysFromCivil<int64_t>(date.year, 1, 1) + 1);
}

int Time::Weekday() const {
  // 0001-01-01 was a Monday.
  const int64_t days = FloorDiv(sec_, kSecondsPerDay);
  // Adding 7 lifts a negative remainder above zero and adding 1 makes day 0 a Monday. Day -1 gives
  // (-1 + 7 + 1) % 7 = 0, a Sunday.
  return static_cast<int>((days % 7 + 7 + 1) % 7);
}

// Writes "2006-01-02" + sep + "15:04:05" and, when fraction is set, ".999999999" with the
// trailing zeros (and a bare '.') dropped.
void Time::AppendDateTime(std::string& out, char sep, bool fraction) const {
  const CivilDate date = CivilFromDays(FloorDiv(sec_, kSecondsPerDay) - kDaysToUnixEpoch);
  const int64_t in_day = FloorMod(sec_, kSecondsPerDay);
  AppendPadded(out, date.year, 4);
  out += fmt::format("-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", date.month, date.day, sep,
                     in_day / 3600, in_day % 3600 / 60, in_day % 60);
  // A nonzero nsec_ guarantees a nonzero digit, so the stripping below stops before the '.':
  // 120000000 becomes ".12".
  if (fraction && nsec_ != 0) {
    std::string frac = fmt::format(".{:09d}", nsec_);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
}

std::string Time::FormatRFC3339() const {
  std::string out;
  out.reserve(32);
  AppendDateTime(out, 'T', false);
  out += 'Z';
  return out;
}

std::string Time::FormatRFC3339Nano() const {
  std::string out;
  out.reserve(32);
  AppendDateTime(out, 'T', true);
  out += 'Z';
  return out;
}

std::string Time::String() const {
  std::string out;
  out.reserve(48);
  AppendDateTime(out, ' ', true);
  out += " +0000 UTC";
  return out;
}

// Walks the layout "2006-01-02T15:04:05Z07:00" field by field; an error names the layout field
// and the rest of the input where it stopped. It is a little more lenient than RFC 3339, as the
// texts other systems write demand: the hour may have one digit, a fraction (after '.' or ',')
// may follow the seconds, and an offset hour may reach 24.
Result<Time> Time::ParseRFC3339(std::string_view text) {
  // value shrinks as fields are consumed while text stays whole, because errors quote the full
  // input as well as the remainder.
  std::string_view value = text;
  int year = 0, month = 0, day = 0, hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  int64_t zone_offset = 0;

  // A literal separator between two fields.
  auto skip = [&](char c) {
    if (value.empty() || value[0] != c) return false;
    value.remove_prefix(1);
    return true;
  };
  auto bad = [&](std::string_view layout_elem, std::string_view at) {
    return Unexpected(ParseError(text, layout_elem, at, ""));
  };
  auto out_of_range = [&](std::string_view what) {
    return Unexpected(ParseError(text, "", "", fmt::format(": {} out of range", what)));
  };

  // "2006": exactly four digits.
  {
    std::string_view hold = value;
    if (value.size() < 4) return bad("2006", hold);
    for (int i = 0; i < 4; ++i) {
      if (!IsDigitAt(value, i)) return bad("2006", hold);
      year = year * 10 + (value[i] - '0');
    }
    value.remove_prefix(4);
  }
  if (!skip('-')) return bad("-", value);
  {
    std::string_view hold = value;
    if (!GetNum(value, true, month)) return bad("01", hold);
    // Checked at once because DaysIn later uses the month as an index. The day waits until the
    // end, so a syntax error further on is reported ahead of a bad day.
    if (month <= 0 || month > 12) return out_of_range("month");
  }
  if (!skip('-')) return bad("-", value);
  {
    std::string_view hold = value;
    if (!GetNum(value, true, day)) return bad("02", hold);
  }
  if (!skip('T')) return bad("T", value);
  {
    std::string_view hold = value;
    const bool ok = GetNum(value, false, hour);
    // A failed GetNum leaves hour at 0, so this test passes and the syntax error below is reported
    // instead.
    if (hour >= 24) return out_of_range("hour");
    if (!ok) return bad("15", hold);
  }
  if (!skip(':')) return bad(":", value);
  {
    std::string_view hold = value;
    const bool ok = GetNum(value, true, min);
    if (min >= 60) return out_of_range("minute");
    if (!ok) return bad("04", hold);
  }
  if (!skip(':')) return bad(":", value);
  {
    std::string_view hold = value;
    if (!GetNum(value, true, sec)) return bad("05", hold);
    if (sec >= 60) return out_of_range("second");
    // A separator without a digit after it is left in place, so ".Z" fails in the zone step with
    // ".Z" as the unread text.
    if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
      size_t n = 2;
      while (IsDigitAt(value, n)) ++n;
      // Digits past the ninth do not change the nanoseconds.
      const size_t used = n > 10 ? 10 : n;
      // Index 0 is the separator, so at most indices 1 to 9 are read, and the next loop scales
      // shorter fractions up. For ".5", nsec is 5 and then multiplied by ten eight times.
      for (size_t i = 1; i < used; ++i) nsec = nsec * 10 + (value[i] - '0');
      for (size_t i = used; i < 10; ++i) nsec *= 10;
      value.remove_prefix(n);
    }
  }
  {
    std::string_view hold = value;
    if (!value.empty() && value[0] == 'Z') {
      value.remove_prefix(1);
    } else {
      // The length test guards the indexing. It also turns away "+0700", which has five
      // characters.
      if (value.size() < 6 || value[3] != ':') return bad("Z07:00", hold);
      std::string_view hh = value.substr(1, 2);
      std::string_view mm = value.substr(4, 2);
      const char sign = value[0];
      value.remove_prefix(6);
      int hr = 0, mn = 0;
      const bool ok = GetNum(hh, true, hr) && GetNum(mm, true, mn);
      if (hr > 24) return out_of_range("time zone offset hour");
      if (mn > 60) return out_of_range("time zone offset minute");
      if (!ok || (sign != '+' && sign != '-')) return bad("Z07:00", hold);
      zone_offset = (hr * 60 + mn) * 60;
      if (sign == '-') zone_offset = -zone_offset;
    }
  }
  if (!value.empty()) {
    return Unexpected(
        ParseError(text, "", value, fmt::format(": extra text: {}", QuoteForParse(value))));
  }
  if (day < 1 || day > DaysIn(month, year)) return out_of_range("day");

  const int64_t days = DaysFromCivil<int64_t>(year, month, day) + kDaysToUnixEpoch;
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 00:34:05+09:30 takes
  // off 34200 s and gives 15:04:05 of the day before.
  const int64_t secs = days * kSecondsPerDay + hour * 3600 + min * 60 + sec - zone_offset;
  return Time(secs, static_cast<int32_t>(nsec));
}

}  // namespace base
