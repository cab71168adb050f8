// base::Duration, the signed span of time every timeout, deadline and interval in the system uses,
// with its compact text form ("1m30s", "1.5ms", "0s") and parser. Plain values and pure functions;
// safe to use from any thread.

#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Nanoseconds in 64 bits: about 292 years either side of zero, as Go's time.Duration.
using Duration = std::chrono::nanoseconds;

// The compact text: hours, minutes and seconds with the largest unit first and a fraction of
// seconds without trailing zeros ("72h3m0.5s", "1m0s", "-1.5s"); below one second a single unit of
// ms, µs or ns ("1.5ms", "500µs", "7ns"); zero is "0s".
std::string FormatDuration(Duration d);

// Parses a possibly signed sequence of decimal numbers, each with an optional fraction and a unit
// of ns, us, µs (U+00B5), μs (U+03BC), ms, s, m or h: "300ms", "-1.5h", "2h45m". A lone "0" needs
// no unit. Errors: `time: invalid duration "x"`, `time: missing unit in duration "1"` and
// `time: unknown unit "x" in duration "1x"`; the texts quote bytes outside printable ASCII as \xNN.
[[nodiscard]] Result<Duration> ParseDuration(std::string_view s);

// a + b, clamped to Duration's range instead of wrapping.
Duration SaturatingAdd(Duration a, Duration b);

// d * n, clamped to Duration's range instead of wrapping.
Duration SaturatingMul(Duration d, int64_t n);

}  // namespace base
