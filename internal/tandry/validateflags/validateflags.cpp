/*
 * Builds the checks that accept or refuse a parsed flag value. Each factory returns a stateless or
 * value-capturing lambda that takes its own type out of the FlagValue, gives a null error to
 * accept, and otherwise an error that names the flag. Since std::get throws when the variant holds
 * another type, a check must be attached to a flag of the matching type.
 */
#include "internal/tandry/validateflags/validateflags.h"

#include "base/format.h"
#include "eventlog/level.h"

namespace tandry::validateflags {

using quarrogo::cliapp::Context;
using quarrogo::cliapp::FlagCheck;
using quarrogo::cliapp::FlagValue;

FlagCheck PositiveInt() {
  return [](const Context&, std::string_view name, const FlagValue& v) -> base::Error {
    int n = std::get<int>(v);
    if (n > 0) return nullptr;
    return base::Errorf("%s must be positive, got %v", name, n);
  };
}

FlagCheck NonNegativeInt() {
  return [](const Context&, std::string_view name, const FlagValue& v) -> base::Error {
    int n = std::get<int>(v);
    if (n >= 0) return nullptr;
    return base::Errorf("%s must be non-negative, got %v", name, n);
  };
}

FlagCheck NonNegativeFloat64() {
  return [](const Context&, std::string_view name, const FlagValue& v) -> base::Error {
    double f = std::get<double>(v);
    // NaN is no number at all, so it is not "0 or above" either.
    if (f >= 0) return nullptr;
    return base::Errorf("%s must be non-negative, got %v", name, f);
  };
}

FlagCheck NonNegativeDuration() {
  return [](const Context&, std::string_view name, const FlagValue& v) -> base::Error {
    base::Duration d = std::get<base::Duration>(v);
    if (d >= base::Duration(0)) return nullptr;
    return base::Errorf("%s must be non-negative, got %v", name, d);
  };
}

// The bounds are captured by value, so the check outlives this call. With 1 and 64, both ends pass
// while 0 and 65 fail; a min above max would refuse every number.
FlagCheck IntInRange(int min, int max) {
  return [min, max](const Context&, std::string_view name, const FlagValue& v) -> base::Error {
    int n = std::get<int>(v);
    if (n >= min && n <= max) return nullptr;
    return base::Errorf("%s must be within %d and %d, got %v", name, min, max, n);
  };
}

FlagCheck LogLevel() {
  return [](const Context&, std::string_view name, const FlagValue& v) -> base::Error {
    const std::string& text = std::get<std::string>(v);
    // Empty is accepted before the parser sees it, so an unset level is no error.
    if (text.empty()) return nullptr;
    base::Result<eventlog::Level> level = eventlog::ParseLevel(text);
    if (level) return nullptr;
    // Wrapping with %w keeps the parser's error reachable for callers that unwrap it.
    return base::Errorf("invalid %s: %w", name, level.error());
  };
}

}  // namespace tandry::validateflags
