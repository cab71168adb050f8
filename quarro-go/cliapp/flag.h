// The flag definitions of the command-line layer: a flag's name, kind, default, help texts and the
// check that runs when the flag was set, and the conversion of a command-line text into a value
// of the flag's kind. Definitions are plain values, built once and only read afterwards; safe to
// share between threads.
//
//   cliapp::Flag{.Name = "port", .Kind = cliapp::FlagKind::kInt, .Default = 27182,
//                .DefaultText = "27182", .Usage = "the port for HTTP API server"}

#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/duration.h"
#include "base/error.h"

namespace quarrogo::cliapp {

class Context;

enum class FlagKind : uint8_t { kBool, kInt, kFloat64, kString, kStringSlice, kDuration };

// A value of one flag, by kind: kBool bool, kInt int (a value outside int's range is refused when
// it is read), kFloat64 double, kString and kStringSlice texts, kDuration base::Duration.
using FlagValue =
    std::variant<bool, int, double, std::string, std::vector<std::string>, base::Duration>;

// The zero value of a kind (false, 0, 0.0, "", [], 0s).
FlagValue ZeroValue(FlagKind kind);

// The kind's type name as the configuration file's mismatch message names it: "bool", "int",
// "float64", "string", "[]interface {}", "duration".
std::string_view KindTypeName(FlagKind kind);

// Reads one command-line text as a value of kind (kStringSlice: a one-entry list). Booleans are
// "1", "t", "T", "true", "TRUE", "True" and their false forms; integers are decimal or carry a
// 0x, 0o or 0b prefix (a leading 0 alone means octal), with an optional sign; durations as
// base::ParseDuration reads them. Errors: "parse error", "value out of range" or the duration
// parser's own message.
[[nodiscard]] base::Result<FlagValue> ParseFlagValue(FlagKind kind, std::string_view text);

// A check of a set flag's value, run after the configuration file was applied and before the run
// action; `name` is the flag's own name and the context gives the other flags' values. Returns
// null when the value is accepted.
using FlagCheck =
    std::function<base::Error(const Context& ctx, std::string_view name, const FlagValue& value)>;

struct Flag {
  std::string Name{};
  FlagKind Kind = FlagKind::kString;
  // The value when the flag is given neither on the command line nor in the file; empty (the
  // monostate of a default-constructed variant is bool false) means the kind's zero value.
  FlagValue Default{};
  // Shown in help as "(default: <text>)"; nothing is shown when empty.
  std::string DefaultText{};
  // The help text. A word in back quotes names the value placeholder that help shows after the
  // flag's name ("write logs to `DIRECTORY`" lists "--logPath DIRECTORY").
  std::string Usage{};
  // Left out of the help output.
  bool Hidden = false;
  // One-letter or other short names, given with one dash ("v" for "-v").
  std::vector<std::string> Aliases{};
  // Runs when the flag was set; null for none.
  FlagCheck Check{};
};

// The standard version flag ("--version", "-v", "print the version"): when it is given, the
// application prints its version and runs nothing else.
Flag VersionFlag();

// The name of the standard help flag ("--help", "-h", "show help"), which every application has.
inline constexpr std::string_view kHelpFlagName = "help";

}  // namespace quarrogo::cliapp
