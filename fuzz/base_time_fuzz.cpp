// Feeds arbitrary text to the RFC 3339 parser: it may refuse the text but never crash, and a time
// it accepts must format (both the whole-second and the nanosecond form) and parse back to the
// same instant whenever its UTC year still fits the four-digit year field, and its calendar
// fields and Unix reading must rebuild it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/time.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = base::Time::ParseRFC3339(text);
  if (!parsed) {
    // Building the message walks the quoting of the input; it must not be empty.
    if (parsed.error().Message().empty()) std::abort();
    return 0;
  }
  const base::Time t = *parsed;
  const std::string nano = t.FormatRFC3339Nano();
  const std::string whole = t.FormatRFC3339();
  (void)t.String();
  // An offset can carry 0000-01-01 into year -1 or 9999-12-31 into year 10000 in UTC; those
  // instants have no RFC 3339 text, so only their formatting is exercised.
  if (t.Year() < 0 || t.Year() > 9999) return 0;

  const auto again = base::Time::ParseRFC3339(nano);
  if (!again || *again != t) std::abort();
  const auto truncated = base::Time::ParseRFC3339(whole);
  if (!truncated || truncated->Unix() != t.Unix() || truncated->Nanosecond() != 0) std::abort();
  // The canonical text is a fixed point.
  if (again->FormatRFC3339Nano() != nano) std::abort();
  // The calendar fields and the Unix reading describe the same instant.
  if (base::Time::Date(t.Year(), t.Month(), t.Day(), t.Hour(), t.Minute(), t.Second(),
                       t.Nanosecond()) != t) {
    std::abort();
  }
  if (base::Time::Unix(t.Unix(), t.Nanosecond()) != t) std::abort();
  return 0;
}
