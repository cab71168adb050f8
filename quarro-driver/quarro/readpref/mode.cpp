/*
 * Converts read preference modes to their text names and back. Parsing folds the input to lower
 * case and compares it with all-lowercase names, while printing uses the mixed-case spelling, so
 * the printed name of a valid mode parses back to that mode. The "unknown" printed for other
 * values is itself rejected by the parser.
 */
#include "quarro-driver/quarro/readpref/mode.h"

#include <fmt/format.h>

namespace quarro::readpref {

base::Result<Mode> ModeFromString(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Folds ASCII letters by hand, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "primary") return PrimaryMode;
  if (lower == "primarypreferred") return PrimaryPreferredMode;
  if (lower == "secondary") return SecondaryMode;
  if (lower == "secondarypreferred") return SecondaryPreferredMode;
  if (lower == "nearest") return NearestMode;
  return base::Unexpected(base::New(fmt::format("unknown read preference {}", text)));
}

std::string String(Mode mode) {
  switch (mode) {
    case Mode::PrimaryMode:
      return "primary";
    case Mode::PrimaryPreferredMode:
      return "primaryPreferred";
    case Mode::SecondaryMode:
      return "secondary";
    case Mode::SecondaryPreferredMode:
      return "secondaryPreferred";
    case Mode::NearestMode:
      return "nearest";
    default:
      return "unknown";
  }
}

bool IsValid(Mode mode) {
  const auto v = static_cast<uint8_t>(mode);
  return v >= 1 && v <= 5;
}

}  // namespace quarro::readpref
