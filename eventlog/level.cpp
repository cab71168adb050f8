/*
 * Turns levels into text and back, and holds the process-wide minimum level. Parsing compares the
 * input with the text LevelFieldMarshalFunc gives for the named levels, and tries a decimal number
 * when none matches. UnmarshalText wraps ParseLevel for callers that want a stored value and a
 * separate error. The minimum level is a single atomic shared by all threads.
 */
#include "eventlog/level.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>

#include "eventlog/settings.h"

namespace eventlog {
namespace {

// Relaxed order is enough because the value stands alone: no other data is published through it,
// and a thread may see a change a little late.
std::atomic<int8_t> global_level{TraceLevel};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters alone; other bytes must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string String(Level level) {
  switch (level) {
    case TraceLevel:
      return LevelTraceValue;
    case DebugLevel:
      return LevelDebugValue;
    case InfoLevel:
      return LevelInfoValue;
    case WarnLevel:
      return LevelWarnValue;
    case ErrorLevel:
      return LevelErrorValue;
    case FatalLevel:
      return LevelFatalValue;
    case PanicLevel:
      return LevelPanicValue;
    case NoLevel:
      return "";
    case Disabled:
      return "disabled";
  }
  // Reached by values without a name: 42 gives "42".
  return std::to_string(static_cast<int>(level));
}

base::Result<Level> ParseLevel(std::string_view text) {
  for (Level l : {TraceLevel, DebugLevel, InfoLevel, WarnLevel, ErrorLevel, FatalLevel, PanicLevel,
                  Disabled, NoLevel}) {
    if (EqualFold(text, LevelFieldMarshalFunc(l))) return l;
  }
  // A leading '+' is accepted as for any decimal integer text; from_chars alone would refuse it.
  // Numbers beyond 64 bits do not read as integers at all and count as unknown texts.
  std::string_view digits = text;
  if (digits.size() > 1 && digits.front() == '+') digits.remove_prefix(1);
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be consumed: "1x" stops at the x and is refused. A 20-digit number fails
  // here too, before the 8-bit range check.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || digits.empty()) {
    return base::Unexpected(
        base::New(fmt::format("Unknown Level String: '{}', defaulting to NoLevel", text)));
  }
  if (n < -128 || n > 127) {
    return base::Unexpected(
        base::New(fmt::format("Out-Of-Bounds Level: '{}', defaulting to NoLevel", n)));
  }
  return static_cast<Level>(n);
}

std::string MarshalText(Level level) { return LevelFieldMarshalFunc(level); }

base::Error UnmarshalText(Level* target, std::string_view text) {
  if (target == nullptr) return base::New("can't unmarshal a nil *Level");
  base::Result<Level> parsed = ParseLevel(text);
  *target = parsed.value_or(NoLevel);
  return parsed ? base::Error() : parsed.error();
}

void SetGlobalLevel(Level level) { global_level.store(level, std::memory_order_relaxed); }

Level GlobalLevel() { return static_cast<Level>(global_level.load(std::memory_order_relaxed)); }

}  // namespace eventlog
