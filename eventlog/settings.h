// Process-wide settings of the event logger: key names, level texts, value formats and the hooks
// through which errors, arbitrary values and timestamps are turned into log text.
// They are plain globals, set during start-up before any thread logs and only read afterwards
// (without locks); changing them while other threads log is a data race.

#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "eventlog/json/time_layout.h"
#include "eventlog/level.h"
#include "eventlog/value.h"

namespace eventlog {

// Key names.
inline std::string TimestampFieldName = "time";
inline std::string LevelFieldName = "level";  // empty: no level field is written
inline std::string MessageFieldName = "message";
inline std::string ErrorFieldName = "error";
inline std::string ErrorStackFieldName = "stack";
inline std::string CallerFieldName = "caller";

// Texts of the named levels.
inline std::string LevelTraceValue = "trace";
inline std::string LevelDebugValue = "debug";
inline std::string LevelInfoValue = "info";
inline std::string LevelWarnValue = "warn";
inline std::string LevelErrorValue = "error";
inline std::string LevelFatalValue = "fatal";
inline std::string LevelPanicValue = "panic";

// Turns a level into the value of the level field; also used by ParseLevel and MarshalText.
inline std::function<std::string(Level)> LevelFieldMarshalFunc = [](Level l) { return String(l); };

// Turns an error into the value written for it: absent, a text, an object marshaler, an error or
// anything else (event.h says how each kind is written). The default is the error itself.
Value DefaultErrorMarshal(const base::Error& err);
inline std::function<Value(const base::Error&)> ErrorMarshalFunc = DefaultErrorMarshal;

// Turns an error into its stack value; when empty, no stack is ever written.
inline std::function<Value(const base::Error&)> ErrorStackMarshaler;

// The general JSON encoding of values of any kind (value.h). A failure is written by the encoder
// as the string "marshaling error: <reason>".
[[nodiscard]] base::Result<std::string> DefaultInterfaceMarshal(const Value& v);
inline std::function<base::Result<std::string>(const Value&)> InterfaceMarshalFunc =
    DefaultInterfaceMarshal;

// Call levels skipped to find the caller of a log statement, and the caller field's text.
inline int CallerSkipFrameCount = 2;
inline std::function<std::string(std::string_view file, int line)> CallerMarshalFunc =
    [](std::string_view file, int line) { return std::string(file) + ":" + std::to_string(line); };

// Format of time values and of the timestamp (json/encoder.h), and the timestamp's clock.
inline std::string TimeFieldFormat = std::string(json::kLayoutRFC3339);
inline std::function<base::Time()> TimestampFunc = [] { return base::Time::Now(); };

// Durations are written as multiples of this unit, as integers when DurationFieldInteger is set.
inline base::Duration DurationFieldUnit = std::chrono::milliseconds(1);
inline bool DurationFieldInteger = false;

// Digits of floating-point values; -1 is the shortest text that reads back as the same value.
inline int FloatingPointPrecision = -1;

// Called with the error when a line cannot be written; when empty, a text goes to stderr.
inline std::function<void(const base::Error&)> ErrorHandler;

// When set, samplers are ignored and every event that passes the levels is written.
inline bool SamplingDisabled = false;

}  // namespace eventlog
