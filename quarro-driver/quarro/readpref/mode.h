// Read preference modes: which members of a replica set may serve a read. A plain enumeration;
// callable from any thread.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quarro::readpref {

enum class Mode : uint8_t {
  kInvalid = 0,
  PrimaryMode = 1,
  PrimaryPreferredMode = 2,
  SecondaryMode = 3,
  SecondaryPreferredMode = 4,
  NearestMode = 5,
};

inline constexpr Mode PrimaryMode = Mode::PrimaryMode;
inline constexpr Mode PrimaryPreferredMode = Mode::PrimaryPreferredMode;
inline constexpr Mode SecondaryMode = Mode::SecondaryMode;
inline constexpr Mode SecondaryPreferredMode = Mode::SecondaryPreferredMode;
inline constexpr Mode NearestMode = Mode::NearestMode;

// Reads a mode name in any case ("SecondaryPreferred" gives SecondaryPreferredMode). Anything
// else, the empty text included, fails with "unknown read preference <text>".
[[nodiscard]] base::Result<Mode> ModeFromString(std::string_view text);

// "primary", "primaryPreferred", "secondary", "secondaryPreferred", "nearest"; "unknown" for
// values that are not a mode.
std::string String(Mode mode);

// True for the five modes.
bool IsValid(Mode mode);

}  // namespace quarro::readpref
