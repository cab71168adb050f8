// Formatting of times by reference layouts: the layout is the text the reference instant
// Mon Jan 2 15:04:05 2006 would print as ("2006-01-02T15:04:05Z07:00"), so the two layouts the
// logger needs, and any similar one, are plain strings. Pure functions, callable from any thread.

#pragma once

#include <string>
#include <string_view>

#include "base/time.h"

namespace eventlog::json {

// RFC 3339 to the whole second and with exactly six fractional digits (trailing zeros kept).
inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutRFC3339Micro = "2006-01-02T15:04:05.000000Z07:00";

// Appends t formatted by layout. Understood elements: 2006 (year), 01 (month), Jan (month name),
// 02 (day), Mon (weekday name), 15 (hour), 04 (minute), 05 (second), a "." or "," followed by
// zeros (that many fractional digits) or nines (up to that many, trailing zeros dropped), and the
// zone elements Z07:00, Z0700, Z07, -07:00, -0700, -07 and MST. Times carry no zone, so zone
// elements write "Z" (the Z forms), "+00:00"-style offsets (the - forms) or "UTC". Every other
// byte is copied.
void AppendTimeLayout(std::string& dst, base::Time t, std::string_view layout);

}  // namespace eventlog::json
