/*
 * Formats an instant as UTC text following a layout whose elements are written as sample values,
 * such as 2006 for the year or 15 for the hour. AppendTimeLayout first splits the Unix seconds
 * into calendar fields with ToCivil, then either writes one of two fixed shapes directly or
 * consumes the layout from the front, element by element. Text that matches no element is copied.
 * The caller adds any quotes.
 */
#include "eventlog/json/time_layout.h"

#include <array>
#include <cstdio>

namespace eventlog::json {
namespace {

// Appends v (0 <= v) as exactly width decimal digits, keeping the low ones.
void AppendPadded(std::string& dst, int64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  dst.append(buf, static_cast<size_t>(width));
}

// The calendar fields of an instant, computed once per formatting.
struct Civil {
  int64_t year;
  // month runs from 1 to 12 and weekday from 0 (Sunday) to 6, matching kMonths after subtracting 1
  // and kDays directly.
  int month, day, hour, minute, second, weekday;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
Civil ToCivil(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t secs = unix_seconds % 86400;
  // C++ division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1,
  // second 86399, which is 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  Civil c{};
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // Adding 11 keeps the sum positive for negative days: day 0 gives 4 (Thursday) and day -1 gives
  // 3.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Days are recounted from 0000-03-01, so a leap day is the last day of its counted year. An era
  // is 400 years, or 146097 days.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year. Day
  // 11016 gives era 4, yoe 399, doy 365 and mp 11, hence 2000-02-29.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

void AppendYear(std::string& dst, int64_t year) {
  if (year < 0) {
    dst.push_back('-');
    year = -year;
  }
  // Four-digit padding would cut the high digits of a longer year.
  if (year > 9999) {
    dst.append(std::to_string(year));
  } else {
    AppendPadded(dst, year, 4);
  }
}

// Removes token only on a match, so failed attempts can be chained on an unchanged layout.
bool Consume(std::string_view& layout, std::string_view token) {
  if (!layout.starts_with(token)) return false;
  layout.remove_prefix(token.size());
  return true;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// A fractional-second element at the start of layout: "." or "," then a run of '0' or '9'.
// Returns the run length (0 when there is none) and whether the run was of nines.
int FractionElement(std::string_view layout, bool& nines) {
  if (layout.size() < 2 || (layout[0] != '.' && layout[0] != ',')) return 0;
  char digit = layout[1];
  if (digit != '0' && digit != '9') return 0;
  size_t n = 1;
  while (n + 1 < layout.size() && layout[n + 1] == digit) ++n;
  // A run followed by another digit is not an element ("2006.01" keeps its month).
  if (n + 1 < layout.size() && layout[n + 1] >= '0' && layout[n + 1] <= '9') return 0;
  nines = digit == '9';
  return static_cast<int>(n);
}

}  // namespace

void AppendTimeLayout(std::string& dst, base::Time t, std::string_view layout) {
  const Civil c = ToCivil(t.Unix());
  // The two layouts of every log line skip the element scan.
  if (layout == kLayoutRFC3339 || layout == kLayoutRFC3339Micro) {
    AppendYear(dst, c.year);
    dst.push_back('-');
    AppendPadded(dst, c.month, 2);
    dst.push_back('-');
    AppendPadded(dst, c.day, 2);
    dst.push_back('T');
    AppendPadded(dst, c.hour, 2);
    dst.push_back(':');
    AppendPadded(dst, c.minute, 2);
    dst.push_back(':');
    AppendPadded(dst, c.second, 2);
    // The length tells the two layouts apart; 12345000 ns become 012345.
    if (layout.size() == kLayoutRFC3339Micro.size()) {
      dst.push_back('.');
      AppendPadded(dst, t.Nanosecond() / 1000, 6);
    }
    dst.push_back('Z');
    return;
  }
  // Longer zone elements are tried before their prefixes: if "-07" came before "-07:00", the ":00"
  // would be copied as text.
  while (!layout.empty()) {
    bool nines = false;
    if (int digits = FractionElement(layout, nines); digits > 0) {
      char frac[10];
      std::snprintf(frac, sizeof frac, "%09d", t.Nanosecond());
      int keep = digits > 9 ? 9 : digits;
      // Nines drop trailing zeros, and the separator as well when no digit is left; zeros keep the
      // full width.
      if (nines) {
        while (keep > 0 && frac[keep - 1] == '0') --keep;
        if (keep > 0) {
          dst.push_back(layout[0]);
          dst.append(frac, static_cast<size_t>(keep));
        }
      } else {
        dst.push_back(layout[0]);
        dst.append(frac, static_cast<size_t>(keep));
        // Nanoseconds supply nine digits, so a longer run is filled with zeros.
        for (int i = 9; i < digits; ++i) dst.push_back('0');
      }
      layout.remove_prefix(static_cast<size_t>(digits) + 1);
    } else if (Consume(layout, "2006")) {
      AppendYear(dst, c.year);
    } else if (Consume(layout, "Jan")) {
      dst.append(kMonths[static_cast<size_t>(c.month - 1)]);
    } else if (Consume(layout, "Mon")) {
      dst.append(kDays[static_cast<size_t>(c.weekday)]);
    } else if (Consume(layout, "MST")) {
      dst.append("UTC");
    } else if (Consume(layout, "01")) {
      AppendPadded(dst, c.month, 2);
    } else if (Consume(layout, "02")) {
      AppendPadded(dst, c.day, 2);
    } else if (Consume(layout, "15")) {
      AppendPadded(dst, c.hour, 2);
    } else if (Consume(layout, "04")) {
      AppendPadded(dst, c.minute, 2);
    } else if (Consume(layout, "05")) {
      AppendPadded(dst, c.second, 2);
    } else if (Consume(layout, "Z07:00") || Consume(layout, "Z0700") || Consume(layout, "Z07")) {
      dst.push_back('Z');
    } else if (Consume(layout, "-07:00")) {
      dst.append("+00:00");
    } else if (Consume(layout, "-0700")) {
      dst.append("+0000");
    } else if (Consume(layout, "-07")) {
      dst.append("+00");
    } else {
      // Advancing by one byte guarantees that the loop ends.
      dst.push_back(layout[0]);
      layout.remove_prefix(1);
    }
  }
}

}  // namespace eventlog::json
