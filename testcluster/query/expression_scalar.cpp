/*
 * Evaluates scalar operators over Value operands: arithmetic, string handling, date formatting and
 * type conversion. A result is a Res holding a value, nothing for a missing result, or an error. A
 * null or missing operand mostly gives null, but StrLenCP rejects it, and SubstrCP, ToUpper and
 * ToLower read it as empty text. Conversions run from ConvertWith through Convert, which picks the
 * target with TargetType and calls the matching conversion; ConvertWith replaces a failure with
 * the caller's fallback when it carries kConversionFailure. Dates travel as int64 milliseconds
 * since the epoch and are split and rebuilt by the civil-date helpers.
 */
#include "testcluster/query/expression_scalar.h"

#include <fmt/format.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "testcluster/core/errors.h"
#include "testcluster/query/expression_internal.h"

namespace testcluster::expression_scalar {
namespace {

using expression_internal::ByteOfCodePoint;
using expression_internal::CodePoints;
using expression_internal::Fail;
using expression_internal::kConversionFailure;
using expression_internal::Null;
using expression_internal::Nullish;
using expression_internal::Some;
using expression_internal::TypeOf;

// Products and sums of two int64 values that cannot overflow.
__extension__ typedef __int128 Int128;

// A running sum or product of numbers: int32 while every operand is one and the result fits,
// int64 past that, double once an operand is one or an int64 result would overflow.
class NumericAccumulator {
 public:
  // The start has to be the identity of the operation, 0 for a sum and 1 for a product, because it
  // is also the result when there are no operands.
  explicit NumericAccumulator(int64_t start) : l_(start), d_(static_cast<double>(start)) {}

  // REQUIRES: v is a number other than a decimal.
  void Add(const Value& v, bool multiply) {
    if (v.type == Type::kDouble) {
      ToDouble();
      d_ = multiply ? d_ * v.dbl : d_ + v.dbl;
      return;
    }
    // An int64 operand widens the result even when the value is small: int64 1 plus int32 1 gives
    // int64 2.
    if (v.type == Type::kInt64) wide_ = true;
    if (double_) {
      d_ = multiply ? d_ * static_cast<double>(v.num) : d_ + static_cast<double>(v.num);
      return;
    }
    int64_t r = 0;
    if (multiply ? __builtin_mul_overflow(l_, v.num, &r) : __builtin_add_overflow(l_, v.num, &r)) {
      ToDouble();
      d_ = multiply ? d_ * static_cast<double>(v.num) : d_ + static_cast<double>(v.num);
      return;
    }
    l_ = r;
  }
  Value Result() const {
    if (double_) return Value::Double(d_);
    // The range is tested on the final total, so int32 2147483647 plus int32 1 leaves as int64
    // 2147483648, while a total that passes the int32 range and comes back still leaves as int32.
    if (!wide_ && l_ >= std::numeric_limits<int32_t>::min() &&
        l_ <= std::numeric_limits<int32_t>::max()) {
      return Value::Int32(static_cast<int32_t>(l_));
    }
    return Value::Int64(l_);
  }
  bool is_double() const { return double_; }
  double as_double() const { return double_ ? d_ : static_cast<double>(l_); }
  // Valid while is_double() is false. After the switch to double, l_ stays at the last integer
  // total, so callers must test is_double() first.
  int64_t as_int64() const { return l_; }

 private:
  // The guard matters on repeated calls: copying l_ again would throw away what d_ has gathered
  // since the switch.
  void ToDouble() {
    if (!double_) d_ = static_cast<double>(l_);
    double_ = true;
  }
  int64_t l_;
  double d_;
  bool wide_ = false;
  bool double_ = false;
};

// Returns a bare error, which callers wrap in base::Unexpected. They must test for decimals before
// using the accumulator, which reads just the dbl and num fields.
base::Error DecimalNotImplemented(std::string_view op) {
  return NotImplemented(fmt::format("{} of decimal values", op));
}

// Milliseconds to add to a date for a number: a double is rounded to the nearest.
int64_t DateMillis(const Value& v) { return v.type == Type::kDouble ? std::llround(v.dbl) : v.num; }

// ---- Dates: civil dates from days since the epoch and back (proleptic Gregorian).

struct Civil {
  // Counted without a gap at zero, so year 0 comes before year 1 and negative years are possible.
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Works in 400-year eras of 146097 days. Day 0 becomes 719468, which is era 4, day of era 135080,
// year of era 369 and day of year 306, and comes out as 1970-01-01.
Civil CivilFromDays(int64_t z) {
  // Moves day 0 to 0000-03-01. With years that start in March the leap day falls last, so it does
  // not disturb the month arithmetic.
  z += 719468;
  // Division truncates toward zero, so a negative z is lowered first to make the era round down
  // and keep doe within 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // From March on, each run of five months has 153 days, which lets this line find the month
  // without a table. mp is 0 for March and 11 for February.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began before them, so their civil
  // year is one higher.
  return {yoe + era * 400 + (m <= 2), m, d};
}

// The inverse of CivilFromDays, with the same March-based years and eras. It does not check its
// input: a day past the month's end counts on into the next month.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Rounds toward minus infinity, where plain division rounds toward zero. FloorDiv(-1, 86400000) is
// -1, so a moment just before the epoch lands on the day before it.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The fields of a moment (milliseconds since the epoch, already moved to its time zone).
struct Moment {
  Civil date;
  int64_t days;  // since the epoch
  int hour, minute, second, millis;
  int weekday;  // 0 Sunday .. 6 Saturday
  int yday;     // 1..366
};

Moment MomentOf(int64_t ms) {
  Moment m{};
  m.days = FloorDiv(ms, 86400000);
  // Because the day was rounded down, this is within 0..86399999 for dates before the epoch too:
  // -1 ms gives 86399999, which is 23:59:59.999 on 1969-12-31.
  int64_t in_day = ms - m.days * 86400000;
  m.date = CivilFromDays(m.days);
  m.hour = static_cast<int>(in_day / 3600000);
  m.minute = static_cast<int>(in_day / 60000 % 60);
  m.second = static_cast<int>(in_day / 1000 % 60);
  m.millis = static_cast<int>(in_day % 1000);
  // The remainder is between -6 and 6, and adding 11 keeps the sum positive before the second
  // modulo. Day 0 gives 11 % 7 = 4, Thursday.
  m.weekday = static_cast<int>(((m.days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  m.yday = static_cast<int>(m.days - DaysFromCivil(m.date.year, 1, 1) + 1);
  return m;
}

// The ISO 8601 week-numbering year and week of a moment.
std::pair<int64_t, int> IsoWeek(const Moment& m) {
  const int iso_weekday = m.weekday == 0 ? 7 : m.weekday;  // Monday 1 .. Sunday 7
  int64_t year = m.date.year;
  // Can give 0 or 53 near the ends of a year; the branches below move such days to the
  // neighbouring year.
  int week = (m.yday - iso_weekday + 10) / 7;
  auto weeks_in = [](int64_t y) {
    const int64_t jan1 = DaysFromCivil(y, 1, 1);
    const int wd = static_cast<int>(((jan1 % 7) + 11) % 7);  // 0 Sunday
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // A year has 53 ISO weeks when it starts on a Thursday, or on a Wednesday in a leap year.
    return (wd == 4 || (leap && wd == 3)) ? 53 : 52;
  };
  // 2021-01-01 is a Friday with yday 1, so week is (1 - 5 + 10) / 7 = 0 and the day belongs to
  // week 53 of 2020.
  if (week < 1) {
    --year;
    week = weeks_in(year);
  } else if (week > weeks_in(year)) {
    // 2018-12-31 is a Monday with yday 365, so week is 374 / 7 = 53. 2018 has 52 weeks, so the day
    // belongs to week 1 of 2019.
    ++year;
    week = 1;
  }
  return {year, week};
}

// Shared by DateToString without a format, CoerceToString and ToString, so a change here alters
// the text of dates in all three.
constexpr std::string_view kDefaultDateFormat = "%Y-%m-%dT%H:%M:%S.%LZ";

// The moment formatted; offset_minutes is the time zone's (already applied to ms).
base::Result<std::string> FormatDate(std::string_view format, int64_t ms, int offset_minutes) {
  const Moment m = MomentOf(ms);
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    // Tested before the index moves on, since the next line would otherwise read past the end of
    // the format.
    if (i + 1 == format.size()) {
      return Fail(18535, "Unmatched '%' at end of format string");
    }
    const char c = format[++i];
    switch (c) {
      case 'Y':
        out += fmt::format("{:04}", m.date.year);
        break;
      case 'm':
        out += fmt::format("{:02}", m.date.month);
        break;
      case 'd':
        out += fmt::format("{:02}", m.date.day);
        break;
      case 'H':
        out += fmt::format("{:02}", m.hour);
        break;
      case 'M':
        out += fmt::format("{:02}", m.minute);
        break;
      case 'S':
        out += fmt::format("{:02}", m.second);
        break;
      case 'L':
        out += fmt::format("{:03}", m.millis);
        break;
      case 'j':
        out += fmt::format("{:03}", m.yday);
        break;
      case 'w':
        // Counts from Sunday as 1 to Saturday as 7, unlike %u below, which counts from Monday as 1
        // to Sunday as 7.
        out += fmt::format("{}", m.weekday + 1);
        break;
      case 'u':
        out += fmt::format("{}", m.weekday == 0 ? 7 : m.weekday);
        break;
      case 'U': {
        // The zero-based day of the year of its first Sunday; days - yday + 1 is the day number of
        // January 1. In 2021 that is a Friday, so the result is 2, January 3. Days before it are
        // in week 00, and it opens week 01.
        const int first_sunday = (7 - static_cast<int>(((m.days - m.yday + 1) % 7 + 11) % 7)) % 7;
        out += fmt::format("{:02}",
                           m.yday - 1 < first_sunday ? 0 : (m.yday - 1 - first_sunday) / 7 + 1);
        break;
      }
      case 'G':
        out += fmt::format("{:04}", IsoWeek(m).first);
        break;
      case 'V':
        out += fmt::format("{:02}", IsoWeek(m).second);
        break;
      case 'z':
        // The sign is written apart from the absolute value, so -480 minutes gives -0800 and 330
        // gives +0530.
        out += fmt::format("{}{:02}{:02}", offset_minutes < 0 ? '-' : '+',
                           std::abs(offset_minutes) / 60, std::abs(offset_minutes) % 60);
        break;
      case 'Z':
        // The same offset as plain minutes, so 330 gives +330.
        out += fmt::format("{}{}", offset_minutes < 0 ? '-' : '+', std::abs(offset_minutes));
        break;
      case '%':
        out += '%';
        break;
      default:
        return Fail(18536, fmt::format("Invalid format character '%{}' in format string", c));
    }
  }
  return out;
}

// The offset in minutes east of UTC of a time zone at a moment: "UTC", "GMT", "Z", an offset
// ("+05:30", "-0800", "+03") or an Olson identifier.
base::Result<int> ZoneOffsetMinutes(std::string_view zone, int64_t utc_ms) {
  if (zone == "UTC" || zone == "GMT" || zone == "Z") return 0;
  // Text with a leading sign is handled as an offset alone. If it is malformed it goes straight to
  // the error at the end, without a lookup by name.
  if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
    std::string digits;
    for (char c : zone.substr(1)) {
      if (c != ':') digits += c;
    }
    // With the colons dropped, two digits are hours and four are hours and minutes: "+05:30"
    // becomes "0530" and gives 330. stoi runs after this test, so it sees nothing but digits.
    bool ok = (digits.size() == 2 || digits.size() == 4);
    for (char c : digits) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (ok) {
      int h = std::stoi(digits.substr(0, 2));
      int mins = digits.size() == 4 ? std::stoi(digits.substr(2, 2)) : 0;
      int total = h * 60 + mins;
      return zone[0] == '-' ? -total : total;
    }
  } else if (!zone.empty()) {
    // ICU hands over ownership of the zone, which the unique_ptr takes.
    std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(
        icu::StringPiece(zone.data(), static_cast<int32_t>(zone.size())))));
    icu::UnicodeString id;
    tz->getID(id);
    // ICU answers an unknown identifier with a zone of this name instead of failing, so the name
    // is what tells a bad identifier apart.
    if (id != icu::UnicodeString("Etc/Unknown")) {
      UErrorCode status = U_ZERO_ERROR;
      int32_t raw = 0, dst = 0;
      // The false argument says that the moment is UTC and not local time, so the right daylight
      // saving offset is found even around a clock change.
      tz->getOffset(static_cast<UDate>(utc_ms), false, raw, dst, status);
      if (U_SUCCESS(status)) return (raw + dst) / 60000;
    }
  }
  return Fail(40485, fmt::format("unrecognized time zone identifier: \"{}\"", zone));
}

std::string FormatDouble(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  return fmt::format("{}", d);
}

std::string HexOf(std::string_view bytes) {
  std::string out;
  // The cast keeps bytes from 0x80 up from turning negative where char is signed, so each byte
  // gives exactly two digits.
  for (char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

// The upper 32 bits hold the seconds and the lower half is ignored. The shift is done unsigned so
// that a set top bit does not spread as a sign.
int64_t MillisOfTimestamp(const Value& v) {
  return static_cast<int64_t>(static_cast<uint64_t>(v.num) >> 32) * 1000;
}

// Reads the first four bytes as big-endian seconds, so 00 00 00 3c gives 60 and then 60000 ms.
// v.str must hold at least four bytes. The multiplication is done in 64 bits because it would
// overflow 32.
int64_t MillisOfObjectId(const Value& v) {
  uint32_t s = 0;
  for (int i = 0; i < 4; ++i) s = (s << 8) | static_cast<uint8_t>(v.str[i]);
  return static_cast<int64_t>(s) * 1000;
}

// A value read as a string by the string operators: null and missing are "", dates their ISO
// text, numbers their digits; documents, arrays and the other kinds fail 16007.
base::Result<std::string> CoerceToString(const Value* v) {
  if (Nullish(v)) return std::string();
  switch (v->type) {
    case Type::kString:
    case Type::kSymbol:
      return v->str;
    case Type::kInt32:
    case Type::kInt64:
      return fmt::format("{}", v->num);
    case Type::kDouble:
      return FormatDouble(v->dbl);
    case Type::kDateTime:
      return FormatDate(kDefaultDateFormat, v->num, 0);
    case Type::kTimestamp:
      return fmt::format("Timestamp({}, {})", static_cast<uint64_t>(v->num) >> 32,
                         static_cast<uint64_t>(v->num) & 0xffffffffu);
    default:
      return Fail(16007, fmt::format("can't convert from BSON type {} to String", TypeOf(v)));
  }
}

// Carries kConversionFailure, which is what lets ConvertWith put the on_error value in its place.
std::unexpected<base::Error> ConversionFailed(const Value& v, std::string_view to,
                                              std::string_view why) {
  return Fail(kConversionFailure,
              fmt::format("Failed to convert {} to {} in $convert with no onError value: {}",
                          ToDebugString(v), to, why));
}

// For a pair of types with no conversion at all. It has the same code as ConversionFailed, so
// on_error covers it too.
std::unexpected<base::Error> Unsupported(const Value& v, std::string_view to) {
  return Fail(kConversionFailure,
              fmt::format("Unsupported conversion from {} to {} in $convert with no onError value",
                          TypeName(v.type), to));
}

// A whole-string signed decimal integer within [lo, hi].
std::optional<int64_t> ParseInteger(std::string_view s, int64_t lo, int64_t hi, bool* overflow) {
  *overflow = false;
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  // Empty text or a lone sign is a syntax failure, which leaves overflow false.
  if (i == s.size()) return std::nullopt;
  Int128 n = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    n = n * 10 + (s[i] - '0');
    // Leaves room for hi + 1 because the lowest value has that magnitude: "-2147483648" reaches
    // 2147483648 here and passes once negated. Stopping early also keeps long digit strings from
    // overflowing n.
    if (n > static_cast<Int128>(hi) + 1) {
      *overflow = true;
      return std::nullopt;
    }
  }
  if (neg) n = -n;
  // Catches the one magnitude the loop let through without a minus sign, such as "2147483648" for
  // int.
  if (n < lo || n > hi) {
    *overflow = true;
    return std::nullopt;
  }
  return static_cast<int64_t>(n);
}

// Does the work for both ToInt and ToLong; wide selects the bounds, the result type and the name
// used in errors.
Res ToIntegral(const Value* v, bool wide) {
  if (Nullish(v)) return Null();
  const std::string_view to = wide ? "long" : "int";
  const int64_t lo =
      wide ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int32_t>::min();
  const int64_t hi =
      wide ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int32_t>::max();
  // The narrowing cast relies on the range checks that callers of this lambda make first.
  auto make = [&](int64_t n) {
    return wide ? Value::Int64(n) : Value::Int32(static_cast<int32_t>(n));
  };
  switch (v->type) {
    case Type::kInt32:
    case Type::kInt64:
      if (v->num < lo || v->num > hi) {
        return ConversionFailed(*v, to, "Conversion would overflow target type");
      }
      return Some(make(v->num));
    case Type::kBoolean:
      return Some(make(v->num != 0 ? 1 : 0));
    case Type::kDateTime:
      // Milliseconds since the epoch convert to long, but a date to int is refused whatever its
      // value.
      if (!wide) return Unsupported(*v, to);
      return Some(Value::Int64(v->num));
    case Type::kDouble:
    case Type::kDecimal128: {
      double d = v->AsDouble();
      // NaN must be caught here: it compares false with both bounds below and would reach an
      // integer cast that is undefined for it.
      if (std::isnan(d)) return ConversionFailed(*v, to, "Attempt to convert NaN value to integer");
      if (std::isinf(d)) {
        return ConversionFailed(*v, to, "Attempt to convert infinity value to integer");
      }
      // The fraction goes before the range test, so 2147483647.9 still converts to int 2147483647.
      d = std::trunc(d);
      // 2^63 is the first double past int64's range.
      if (d < static_cast<double>(lo) ||
          d >= (wide ? 9223372036854775808.0 : static_cast<double>(hi) + 1)) {
        return ConversionFailed(*v, to, "Conversion would overflow target type");
      }
      return Some(make(static_cast<int64_t>(d)));
    }
    case Type::kString: {
      bool overflow = false;
      std::optional<int64_t> n = ParseInteger(v->str, lo, hi, &overflow);
      if (!n)
        return ConversionFailed(*v, to, overflow ? "Overflow" : "Did not consume whole string.");
      return Some(make(*n));
    }
    default:
      return Unsupported(*v, to);
  }
}

// An ISO 8601 date or date and time: YYYY-MM-DD, then optionally T (or a space) HH:MM[:SS[.f]],
// then Z or an offset (+HH, +HHMM, +HH:MM).
std::optional<int64_t> ParseDate(std::string_view s) {
  size_t i = 0;
  // Reads exactly the given number of digits and moves i forward only on success.
  auto num = [&](size_t digits, int* out) {
    if (i + digits > s.size()) return false;
    int n = 0;
    for (size_t k = 0; k < digits; ++k) {
      if (!std::isdigit(static_cast<unsigned char>(s[i + k]))) return false;
      n = n * 10 + (s[i + k] - '0');
    }
    i += digits;
    *out = n;
    return true;
  };
  auto eat = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, ms = 0;
  if (!num(4, &y) || !eat('-') || !num(2, &mo) || !eat('-') || !num(2, &d)) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  int offset = 0;
  // Without a time part the date means midnight UTC, and a zone is not accepted: in "2024-01-01Z"
  // the Z is left over and fails the end check.
  if (eat('T') || eat(' ')) {
    if (!num(2, &h) || !eat(':') || !num(2, &mi)) return std::nullopt;
    if (eat(':')) {
      if (!num(2, &sec)) return std::nullopt;
      if (eat('.')) {
        // The scale runs 100, 10, 1 and then 0, so ".5" gives 500 ms, and digits past the third
        // are consumed but add nothing: ".1239" gives 123.
        int scale = 100;
        size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
          ms += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return std::nullopt;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    // Nothing more to do for Z, as offset is already 0. A time with no zone is read as UTC as
    // well.
    if (eat('Z')) {
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      const bool neg = s[i++] == '-';
      int oh = 0, om = 0;
      if (!num(2, &oh)) return std::nullopt;
      // The colon is optional, so +0530 and +05:30 read the same.
      eat(':');
      if (i < s.size()) {
        if (!num(2, &om)) return std::nullopt;
      }
      offset = (neg ? -1 : 1) * (oh * 60 + om);
    }
  }
  // Anything left unread makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  const int64_t days = DaysFromCivil(y, mo, d);
  // The offset is subtracted to get back to UTC: 1970-01-01T05:30+05:30 is 330 - 330 = 0 minutes.
  // days is int64, which keeps the products in 64 bits.
  return ((days * 24 + h) * 60 + mi - offset) * 60000 + sec * 1000 + ms;
}

// A $convert target named by a type name or number.
base::Result<Type> TargetType(const Value& to) {
  if (to.type == Type::kString) {
    // Holds the same eight targets as the numeric list below and the cases in Convert; a new
    // target has to be added to all three.
    static const std::pair<std::string_view, Type> kNames[] = {
        {"double", Type::kDouble}, {"string", Type::kString},     {"objectId", Type::kObjectId},
        {"bool", Type::kBoolean},  {"date", Type::kDateTime},     {"int", Type::kInt32},
        {"long", Type::kInt64},    {"decimal", Type::kDecimal128}};
    for (const auto& [name, type] : kNames) {
      if (name == to.str) return type;
    }
    return Fail(kBadValue, fmt::format("Unknown type name: {}", to.str));
  }
  if (to.IsNumber()) {
    int64_t n = 0;
    if (!to.AsInt64(&n)) {
      return Fail(kBadValue, fmt::format("In $convert, numeric 'to' argument is not an integer"));
    }
    for (Type t : {Type::kDouble, Type::kString, Type::kObjectId, Type::kBoolean, Type::kDateTime,
                   Type::kInt32, Type::kInt64, Type::kDecimal128}) {
      if (static_cast<int64_t>(t) == n) return t;
    }
    // Tells a known type that is not a valid target from a number that names no type. The range
    // check comes before the cast to Type.
    if (n >= 0 && n <= 255 && !TypeName(static_cast<Type>(n)).empty()) {
      return Fail(kBadValue, fmt::format("$convert with unsupported 'to' type: {}",
                                         TypeName(static_cast<Type>(n))));
    }
    return Fail(kBadValue, fmt::format("In $convert, numeric value for 'to' does not correspond "
                                       "to a BSON type: {}",
                                       n));
  }
  return Fail(kBadValue, fmt::format("$convert's 'to' argument must be a string or number, but "
                                     "is {}",
                                     TypeName(to.type)));
}

}  // namespace

// At most one date may appear, in any position; the numbers are summed apart from it and added as
// milliseconds. With no operands the result is int32 0.
Res Add(Args args) {
  NumericAccumulator sum(0);
  const Value* date = nullptr;
  for (const Value* v : args) {
    // Operands are checked from left to right and the first null ends the work, so a wrong type
    // after it is not reported, but one before it is.
    if (Nullish(v)) return Null();
    if (v->type == Type::kDateTime) {
      if (date != nullptr) return Fail(16612, "only one date allowed in an $add expression");
      date = v;
      continue;
    }
    if (!v->IsNumber()) {
      return Fail(kTypeMismatch,
                  fmt::format("$add only supports numeric or date types, not {}", TypeOf(v)));
    }
    if (v->type == Type::kDecimal128) return base::Unexpected(DecimalNotImplemented("$add"));
    sum.Add(*v, false);
  }
  if (date != nullptr) {
    // A double total is rounded once, after all numbers are summed, with halves going away from
    // zero: 0.5 + 2 is 2.5 and adds 3 ms.
    const int64_t add = sum.is_double() ? std::llround(sum.as_double()) : sum.as_int64();
    return Some(Value::DateTime(date->num + add));
  }
  return Some(sum.Result());
}

// Two dates give their distance as int64 milliseconds, a date and a number give a date, and two
// numbers give a number. Decimals are refused first, also when the other operand is a date.
Res Subtract(const Value* a, const Value* b) {
  if (Nullish(a) || Nullish(b)) return Null();
  if (a->type == Type::kDecimal128 || b->type == Type::kDecimal128) {
    return base::Unexpected(DecimalNotImplemented("$subtract"));
  }
  if (a->type == Type::kDateTime && b->type == Type::kDateTime) {
    return Some(Value::Int64(a->num - b->num));
  }
  if (a->type == Type::kDateTime && b->IsNumber()) {
    return Some(Value::DateTime(a->num - DateMillis(*b)));
  }
  if (!a->IsNumber() || !b->IsNumber()) {
    return Fail(16556, fmt::format("cant $subtract a {} from a {}", TypeOf(b), TypeOf(a)));
  }
  if (a->type == Type::kDouble || b->type == Type::kDouble) {
    return Some(Value::Double(a->AsDouble() - b->AsDouble()));
  }
  int64_t r = 0;
  // When the int64 difference does not fit, it is computed again in double, as the accumulator
  // does for sums.
  if (__builtin_sub_overflow(a->num, b->num, &r)) {
    return Some(Value::Double(static_cast<double>(a->num) - static_cast<double>(b->num)));
  }
  // Two int32 operands can leave the int32 range: -2147483648 minus 1 is returned as int64
  // -2147483649.
  if (a->type == Type::kInt32 && b->type == Type::kInt32 &&
      r >= std::numeric_limits<int32_t>::min() && r <= std::numeric_limits<int32_t>::max()) {
    return Some(Value::Int32(static_cast<int32_t>(r)));
  }
  return Some(Value::Int64(r));
}

Res Multiply(Args args) {
  NumericAccumulator product(1);
  for (const Value* v : args) {
    if (Nullish(v)) return Null();
    if (!v->IsNumber()) {
      return Fail(16555, fmt::format("$multiply only supports numeric types, not {}", TypeOf(v)));
    }
    if (v->type == Type::kDecimal128) return base::Unexpected(DecimalNotImplemented("$multiply"));
    product.Add(*v, true);
  }
  return Some(product.Result());
}

// The result is a double even for two integers that divide evenly, so 6 / 3 gives 2.0.
Res Divide(const Value* a, const Value* b) {
  if (Nullish(a) || Nullish(b)) return Null();
  if (!a->IsNumber() || !b->IsNumber()) {
    return Fail(16609, fmt::format("$divide only supports numeric types, not {} and {}", TypeOf(a),
                                   TypeOf(b)));
  }
  if (a->type == Type::kDecimal128 || b->type == Type::kDecimal128) {
    return base::Unexpected(DecimalNotImplemented("$divide"));
  }
  // Negative zero compares equal to 0, so it is refused as well.
  if (b->AsDouble() == 0) return Fail(16608, "can't $divide by zero");
  return Some(Value::Double(a->AsDouble() / b->AsDouble()));
}

// A null place pointer means rounding to a whole number, while a place that holds a null value
// makes the result null. The place is checked before v, so a bad one fails even when v is null.
Res Round(const Value* v, const Value* place) {
  int64_t p = 0;
  if (place != nullptr) {
    if (Nullish(place)) return Null();
    if (!place->IsNumber() || !place->AsInt64(&p)) {
      return Fail(51082, "precision argument to $round must be a integral value");
    }
    if (p < -20 || p > 100) {
      return Fail(51083, fmt::format("cannot apply $round with precision value {} value must be "
                                     "in [-20, 100]",
                                     p));
    }
  }
  if (Nullish(v)) return Null();
  if (!v->IsNumber()) {
    return Fail(51081, fmt::format("$round only supports numeric types, not {}", TypeOf(v)));
  }
  if (v->type == Type::kDecimal128) return base::Unexpected(DecimalNotImplemented("$round"));
  if (v->type == Type::kDouble) {
    // Half to even at the place, as the server rounds.
    const double scale = std::pow(10.0, static_cast<double>(std::abs(p)));
    const double x = v->dbl;
    if (!std::isfinite(x)) return Some(*v);
    // nearbyint follows the current rounding mode, which by default sends halves to the even
    // neighbour: 2.5 gives 2 and 3.5 gives 4. A negative place divides first, so 1250 at -2
    // becomes 12.5, then 12, then 1200.
    double r = p >= 0 ? std::nearbyint(x * scale) / scale : std::nearbyint(x / scale) * scale;
    // Scaling can overflow for a large x, such as 1e300 at place 100. The value is then returned
    // as it was.
    if (!std::isfinite(r)) r = x;
    return Some(Value::Double(r));
  }
  // An integer has no digits after the point, so a place of zero or more changes nothing.
  if (p >= 0) return Some(*v);
  if (p < -18) return Some(v->type == Type::kInt32 ? Value::Int32(0) : Value::Int64(0));
  // The place is at least -18 here, and 10^18 still fits int64, so the loop cannot overflow.
  int64_t scale = 1;
  for (int64_t i = 0; i < -p; ++i) scale *= 10;
  const int64_t n = v->num;
  int64_t q = n / scale;
  const int64_t rem = n % scale;
  const Int128 r2 = static_cast<Int128>(rem < 0 ? -rem : rem) * 2;
  // Compares twice the remainder with the scale to find halves without fractions. At place -1, 25
  // has q 2 and stays at 20, 35 has q 3 and goes to 40, and -35 goes to -40.
  if (r2 > scale || (r2 == scale && q % 2 != 0)) q += n < 0 ? -1 : 1;
  // Needs 128 bits because rounding up can pass int64: 9223372036854775807 at place -1 becomes
  // 9223372036854775810, which is returned as a double.
  const Int128 out = static_cast<Int128>(q) * scale;
  // An int32 that rounds out of its range falls through to int64: 2147483647 at place -1 gives
  // 2147483650.
  if (v->type == Type::kInt32 && out >= std::numeric_limits<int32_t>::min() &&
      out <= std::numeric_limits<int32_t>::max()) {
    return Some(Value::Int32(static_cast<int32_t>(out)));
  }
  if (out < std::numeric_limits<int64_t>::min() || out > std::numeric_limits<int64_t>::max()) {
    return Some(Value::Double(static_cast<double>(out)));
  }
  return Some(Value::Int64(static_cast<int64_t>(out)));
}

// Unlike SubstrCP and the case operators, this does not coerce: a number or a date fails. No
// operands give an empty string.
Res Concat(Args args) {
  std::string out;
  for (const Value* v : args) {
    if (Nullish(v)) return Null();
    if (v->type != Type::kString) {
      return Fail(16702, fmt::format("$concat only supports strings, not {}", TypeOf(v)));
    }
    out += v->str;
  }
  return Some(Value::String(out));
}

// Start and length count code points, not bytes. A null or missing s is read as empty text, but
// start and length must be numbers.
Res SubstrCP(const Value* s, const Value* start, const Value* length) {
  base::Result<std::string> str = CoerceToString(s);
  if (!str) return base::Unexpected(str.error());
  if (start == nullptr || !start->IsNumber()) {
    return Fail(34450, fmt::format("$substrCP: starting index must be a numeric type (is BSON "
                                   "type {})",
                                   TypeOf(start)));
  }
  if (length == nullptr || !length->IsNumber()) {
    return Fail(34452, fmt::format("$substrCP: length must be a numeric type (is BSON type {})",
                                   TypeOf(length)));
  }
  int64_t b = 0, n = 0;
  if (!start->AsInt64(&b) || b < std::numeric_limits<int32_t>::min() ||
      b > std::numeric_limits<int32_t>::max()) {
    return Fail(34451,
                "$substrCP: starting index cannot be represented as a 32-bit integral value");
  }
  if (!length->AsInt64(&n) || n < std::numeric_limits<int32_t>::min() ||
      n > std::numeric_limits<int32_t>::max()) {
    return Fail(34453, "$substrCP: length cannot be represented as a 32-bit integral value");
  }
  // The negative checks must come before the casts to size_t below, which would turn a negative
  // value into a huge one.
  if (b < 0) return Fail(34455, "$substrCP: the starting index must be nonnegative integer.");
  if (n < 0) return Fail(34454, "$substrCP: length must be a nonnegative integer.");
  // Offsets past the end stop at the end, so the result is shorter or empty instead of failing.
  // For "héllo" with start 1 and length 2, from is byte 1, the length covers 3 bytes, and the
  // result is "él".
  const size_t from = ByteOfCodePoint(*str, static_cast<size_t>(b));
  const size_t to =
      from + ByteOfCodePoint(std::string_view(*str).substr(from), static_cast<size_t>(n));
  return Some(Value::String(std::string_view(*str).substr(from, to - from)));
}

Res ToUpper(const Value* s) {
  base::Result<std::string> str = CoerceToString(s);
  if (!str) return base::Unexpected(str.error());
  for (char& c : *str) {
    // Changes ASCII letters alone. Bytes of multi-byte UTF-8 characters lie outside this range, so
    // they pass through whole.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Some(Value::String(*str));
}

Res ToLower(const Value* s) {
  base::Result<std::string> str = CoerceToString(s);
  if (!str) return base::Unexpected(str.error());
  for (char& c : *str) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Some(Value::String(*str));
}

// Empty parts are kept, so ",a," split on "," gives "", "a" and "". Text without the delimiter
// gives an array with the whole text as its one element.
Res Split(const Value* s, const Value* delimiter) {
  if (Nullish(s) || Nullish(delimiter)) return Null();
  if (s->type != Type::kString) {
    return Fail(40085, fmt::format("$split requires an expression that evaluates to a string as "
                                   "a first argument, found: {}",
                                   TypeOf(s)));
  }
  if (delimiter->type != Type::kString) {
    return Fail(40086, fmt::format("$split requires an expression that evaluates to a string as "
                                   "a second argument, found: {}",
                                   TypeOf(delimiter)));
  }
  // An empty delimiter would be found at position 0 each time without shortening rest, and the
  // loop below would never end.
  if (delimiter->str.empty()) return Fail(40087, "$split requires a non-empty separator");
  std::vector<Value> parts;
  std::string_view rest = s->str;
  for (;;) {
    size_t at = rest.find(delimiter->str);
    if (at == std::string_view::npos) break;
    parts.push_back(Value::String(rest.substr(0, at)));
    rest = rest.substr(at + delimiter->str.size());
  }
  parts.push_back(Value::String(rest));
  return Some(Value::Array(std::move(parts)));
}

// Null and missing fail here instead of giving null; TypeOf accepts the null pointer for the
// message.
Res StrLenCP(const Value* s) {
  if (s == nullptr || s->type != Type::kString) {
    return Fail(34471, fmt::format("$strLenCP requires a string argument, found: {}", TypeOf(s)));
  }
  return Some(Value::Int32(static_cast<int32_t>(CodePoints(s->str))));
}

Res DateToString(const Value* date, const Value* format, const Value* timezone, bool has_on_null,
                 const Value* on_null) {
  std::string_view fmt_text = kDefaultDateFormat;
  // An undefined format counts as not given and leaves the default in place. A null one does so
  // here too, but makes the result null further down.
  if (format != nullptr && !Nullish(format)) {
    if (format->type != Type::kString) {
      return Fail(18533, fmt::format("$dateToString requires that 'format' be a string, found: {} "
                                     "with value {}",
                                     TypeOf(format), ToDebugString(*format)));
    }
    fmt_text = format->str;
  }
  if (timezone != nullptr && !Nullish(timezone) && timezone->type != Type::kString) {
    return Fail(40517,
                fmt::format("timezone must evaluate to a string, found {}", TypeOf(timezone)));
  }
  // Comes after the type checks on format and timezone, so those fail even for a null date. The
  // format's letters and the zone's name are not examined in that case.
  if (Nullish(date)) {
    // has_on_null says that a replacement was given, and a null on_null pointer that it evaluated
    // to missing, which makes the result missing and not null.
    if (has_on_null) return on_null != nullptr ? Some(*on_null) : Opt();
    return Null();
  }
  if ((format != nullptr && format->type == Type::kNull) ||
      (timezone != nullptr && timezone->type == Type::kNull)) {
    return Null();
  }
  int64_t ms = 0;
  switch (date->type) {
    case Type::kDateTime:
      ms = date->num;
      break;
    case Type::kTimestamp:
      ms = MillisOfTimestamp(*date);
      break;
    case Type::kObjectId:
      ms = MillisOfObjectId(*date);
      break;
    default:
      return Fail(16006, fmt::format("can't convert from BSON type {} to Date", TypeOf(date)));
  }
  int offset = 0;
  // The offset is looked up with the UTC moment, so this has to happen before ms is shifted.
  if (timezone != nullptr && timezone->type == Type::kString) {
    base::Result<int> o = ZoneOffsetMinutes(timezone->str, ms);
    if (!o) return base::Unexpected(o.error());
    offset = *o;
  }
  // Shifting the moment lets FormatDate treat local time as if it were UTC: 0 ms with "+05:30"
  // becomes 19800000 and prints as 05:30. The offset itself is passed on for %z and %Z.
  base::Result<std::string> out = FormatDate(fmt_text, ms + int64_t{offset} * 60000, offset);
  if (!out) return base::Unexpected(out.error());
  return Some(Value::String(*out));
}

Res ToInt(const Value* v) { return ToIntegral(v, false); }
Res ToLong(const Value* v) { return ToIntegral(v, true); }

Res ToDouble(const Value* v) {
  if (Nullish(v)) return Null();
  switch (v->type) {
    case Type::kDouble:
      return Some(*v);
    case Type::kInt32:
    case Type::kInt64:
    case Type::kDateTime:
      // A double holds integers exactly up to 2^53, so larger int64 values and dates can lose
      // their last digits.
      return Some(Value::Double(static_cast<double>(v->num)));
    case Type::kBoolean:
      return Some(Value::Double(v->num != 0 ? 1 : 0));
    case Type::kDecimal128:
      return Some(Value::Double(v->AsDouble()));
    case Type::kString: {
      const std::string& s = v->str;
      if (s == "NaN") return Some(Value::Double(std::numeric_limits<double>::quiet_NaN()));
      if (s == "Infinity" || s == "inf") {
        return Some(Value::Double(std::numeric_limits<double>::infinity()));
      }
      if (s == "-Infinity" || s == "-inf") {
        return Some(Value::Double(-std::numeric_limits<double>::infinity()));
      }
      // strtod would also take leading spaces, hexadecimal and other spellings of nan and
      // infinity, so the characters are limited first. The end check then rejects text such as
      // "1-2", where strtod stops early.
      bool ok = !s.empty() && !std::isspace(static_cast<unsigned char>(s[0]));
      for (char c : s) {
        ok = ok && (std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == 'e' ||
                    c == 'E' || c == '+' || c == '-');
      }
      char* end = nullptr;
      const double d = ok ? std::strtod(s.c_str(), &end) : 0;
      if (!ok || end != s.c_str() + s.size()) {
        return ConversionFailed(*v, "double", "Did not consume whole string.");
      }
      // The infinity spellings were handled above, so an infinite result here means that the
      // number was too large, as with "1e999".
      if (std::isinf(d)) return ConversionFailed(*v, "double", "Out of range");
      return Some(Value::Double(d));
    }
    default:
      return Unsupported(*v, "double");
  }
}

// Differs from CoerceToString in what it takes: booleans and object ids convert here but fail
// there, while timestamps and symbols do the opposite. Null stays null here instead of becoming
// empty text.
Res ToString(const Value* v) {
  if (Nullish(v)) return Null();
  switch (v->type) {
    case Type::kString:
      return Some(*v);
    case Type::kDouble:
      return Some(Value::String(FormatDouble(v->dbl)));
    case Type::kInt32:
    case Type::kInt64:
      return Some(Value::String(fmt::format("{}", v->num)));
    case Type::kBoolean:
      return Some(Value::String(v->num != 0 ? "true" : "false"));
    case Type::kObjectId:
      return Some(Value::String(HexOf(v->str)));
    case Type::kDateTime: {
      base::Result<std::string> s = FormatDate(kDefaultDateFormat, v->num, 0);
      if (!s) return base::Unexpected(s.error());
      return Some(Value::String(*s));
    }
    case Type::kDecimal128:
      return base::Unexpected(NotImplemented("$convert of a decimal value to string"));
    default:
      return Unsupported(*v, "string");
  }
}

Res ToDate(const Value* v) {
  if (Nullish(v)) return Null();
  switch (v->type) {
    case Type::kDateTime:
      return Some(*v);
    // An int64 is taken as milliseconds since the epoch. An int32 has no case here and ends as an
    // unsupported conversion.
    case Type::kInt64:
      return Some(Value::DateTime(v->num));
    case Type::kDouble:
    case Type::kDecimal128: {
      const double d = v->AsDouble();
      if (std::isnan(d))
        return ConversionFailed(*v, "date", "Attempt to convert NaN value to integer");
      // The bounds lie just inside the int64 range, about 9.223e18, so the cast below is defined
      // for any value that passes.
      if (std::isinf(d) || d < -9.2e18 || d > 9.2e18) {
        return ConversionFailed(*v, "date", "Conversion would overflow target type");
      }
      // Drops the fraction toward zero, so 2.5 gives 2 ms, where Add would round it to 3.
      return Some(Value::DateTime(static_cast<int64_t>(std::trunc(d))));
    }
    case Type::kTimestamp:
      return Some(Value::DateTime(MillisOfTimestamp(*v)));
    case Type::kObjectId:
      return Some(Value::DateTime(MillisOfObjectId(*v)));
    case Type::kString: {
      std::optional<int64_t> ms = ParseDate(v->str);
      if (!ms) {
        return ConversionFailed(*v, "date", fmt::format("Error parsing date string '{}'", v->str));
      }
      return Some(Value::DateTime(*ms));
    }
    default:
      return Unsupported(*v, "date");
  }
}

// The target is checked before the input, so an invalid one fails even when the input is null. A
// null target gives null at once.
Res Convert(const Value* input, const Value* to) {
  if (Nullish(to)) return Null();
  base::Result<Type> target = TargetType(*to);
  if (!target) return base::Unexpected(target.error());
  if (Nullish(input)) return Null();
  switch (*target) {
    case Type::kInt32:
      return ToInt(input);
    case Type::kInt64:
      return ToLong(input);
    case Type::kDouble:
      return ToDouble(input);
    case Type::kString:
      return ToString(input);
    case Type::kDateTime:
      return ToDate(input);
    case Type::kBoolean:
      if (input->type == Type::kBoolean) return Some(*input);
      if (input->IsNumber()) {
        const double d = input->AsDouble();
        // Zero of either sign is false, and other numbers, NaN included, are true.
        return Some(Value::Bool(d != 0 || std::isnan(d)));
      }
      // What is neither a boolean nor a number is true whatever it holds, so the strings "" and
      // "false" both give true.
      return Some(Value::Bool(true));
    case Type::kObjectId: {
      if (input->type == Type::kObjectId) return Some(*input);
      if (input->type != Type::kString) return Unsupported(*input, "objectId");
      const std::string& s = input->str;
      if (s.size() != 24) {
        return Fail(kConversionFailure,
                    fmt::format("Failed to parse objectId '{}' in $convert with no onError value: "
                                "Invalid string length for parsing to OID, expected 24 but found "
                                "{}",
                                s, s.size()));
      }
      std::array<uint8_t, 12> bytes{};
      for (size_t i = 0; i < 12; ++i) {
        // Takes both cases of hex digits and gives -1 for anything else. Each pair makes one byte:
        // "3c" is 3 * 16 + 12 = 60.
        auto hex = [](char c) {
          if (c >= '0' && c <= '9') return c - '0';
          if (c >= 'a' && c <= 'f') return c - 'a' + 10;
          if (c >= 'A' && c <= 'F') return c - 'A' + 10;
          return -1;
        };
        const int hi = hex(s[2 * i]), lo = hex(s[2 * i + 1]);
        if (hi < 0 || lo < 0) {
          return Fail(kConversionFailure,
                      fmt::format("Failed to parse objectId '{}' in $convert with no onError "
                                  "value: Invalid character found in hex string: {}",
                                  s, s));
        }
        bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
      }
      return Some(Value::ObjectId(bytes));
    }
    case Type::kDecimal128:
      return base::Unexpected(NotImplemented("$convert to decimal"));
    default:
      break;
  }
  return Unsupported(*input, TypeName(*target));
}

// The has_ flags tell whether a fallback was given, and a null pointer with the flag set means
// that it evaluated to missing. A null input is settled first and never uses on_error.
Res ConvertWith(const Value* input, const Value* to, bool has_on_error, const Value* on_error,
                bool has_on_null, const Value* on_null) {
  if (Nullish(input)) {
    if (Nullish(to) && !has_on_null) return Null();
    // A target is checked even though there is nothing to convert, so a wrong type name is
    // reported and on_null does not hide it.
    if (!Nullish(to)) {
      base::Result<Type> target = TargetType(*to);
      if (!target) return base::Unexpected(target.error());
    }
    if (has_on_null) return on_null != nullptr ? Some(*on_null) : Opt();
    return Null();
  }
  Res r = Convert(input, to);
  if (!r && has_on_error) {
    const auto* e = base::As<CommandError>(r.error());
    // Other errors pass through unchanged, such as an invalid target, which fails with kBadValue,
    // or a decimal conversion that is not implemented.
    if (e != nullptr && e->code() == kConversionFailure) {
      return on_error != nullptr ? Some(*on_error) : Opt();
    }
  }
  return r;
}

}  // namespace testcluster::expression_scalar
