// Log levels of the event logger: a signed 8-bit number compared by value, with seven named levels
// from trace to panic plus NoLevel and Disabled, and the process-wide global level.
// The level texts are process-wide settings (settings.h) fixed during start-up; the global level
// is read and written atomically, so every function here may be called from any thread.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace eventlog {

// Any value of the 8-bit range is a valid level; values without a name print as their number.
enum Level : int8_t {
  TraceLevel = -1,
  DebugLevel = 0,
  InfoLevel = 1,
  WarnLevel = 2,
  ErrorLevel = 3,
  FatalLevel = 4,
  PanicLevel = 5,
  NoLevel = 6,  // events without a level field
  Disabled = 7,
};

// The level's text: the configured text of trace .. panic, "" for NoLevel, "disabled" for
// Disabled, the decimal number for any other value.
std::string String(Level level);

// The level whose text (LevelFieldMarshalFunc) equals text ignoring case, trying trace, debug,
// info, warn, error, fatal, panic, disabled and NoLevel in that order (so "" is NoLevel), else a
// decimal number in [-128, 127]. Errors: "Unknown Level String: '<text>', defaulting to NoLevel"
// and "Out-Of-Bounds Level: '<n>', defaulting to NoLevel"; callers that want the default use
// value_or(NoLevel).
[[nodiscard]] base::Result<Level> ParseLevel(std::string_view text);

// LevelFieldMarshalFunc(level); never fails.
std::string MarshalText(Level level);

// Stores ParseLevel(text) into *target (NoLevel on failure) and returns ParseLevel's error;
// fails with "can't unmarshal a nil *Level" when target is null.
base::Error UnmarshalText(Level* target, std::string_view text);

// The process-wide minimum level, compared after each logger's own level. TraceLevel at start-up.
void SetGlobalLevel(Level level);
Level GlobalLevel();

}  // namespace eventlog
