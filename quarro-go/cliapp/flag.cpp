/*
 * Turns command-line text into typed flag values and gives each flag kind its zero value and type
 * name. ParseFlagValue picks a parser by kind, and AsValue wraps the typed result in the FlagValue
 * variant, passing an error on unchanged. The functions share no state, and failures come back in
 * the base::Result.
 */
#include "quarro-go/cliapp/flag.h"

// g++ 12 reports the move of a FlagValue holding a list into a base::Result as a read of
// uninitialized memory (a known false positive of its variant move constructor).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <charconv>
#include <limits>

namespace quarrogo::cliapp {
namespace {

template <class T>
base::Result<FlagValue> AsValue(base::Result<T> r) {
  if (!r) return base::Unexpected(r.error());
  return FlagValue(std::move(*r));
}

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    return false;
  }
  return base::Unexpected(base::New("parse error"));
}

// The sign and the base prefix are taken off by hand because from_chars reads neither a plus nor a
// prefix. For "-0x10" that leaves "10" in base 16, so 16 and then -16; "010" is octal and gives 8,
// while "08" is a parse error.
base::Result<int> ParseInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base_ = 10;
  // The size tests ask for a character after the prefix: "0x" alone falls to the last branch,
  // where "x" is no octal digit, and a single "0" stays decimal.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base_ = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base_ = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base_ = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base_ = 8;
    s.remove_prefix(1);
  }
  // from_chars takes no sign of its own here, so "--5" and "0x-5" stay refused.
  if (s.empty() || s[0] == '+' || s[0] == '-') return base::Unexpected(base::New("parse error"));
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base_);
  if (ec == std::errc::result_out_of_range) {
    return base::Unexpected(base::New("value out of range"));
  }
  // from_chars succeeds on a leading number and stops there, so "12ab" is refused only by the test
  // of end.
  if (ec != std::errc() || end != s.data() + s.size()) {
    return base::Unexpected(base::New("parse error"));
  }
  constexpr uint64_t kMax = std::numeric_limits<int>::max();
  // The negative side reaches one further: with a 32-bit int, 2147483648 is refused and
  // -2147483648 accepted.
  if (magnitude > kMax + (negative ? 1 : 0)) {
    return base::Unexpected(base::New("value out of range"));
  }
  // Negated in 64 bits because the magnitude of the smallest int does not itself fit in an int.
  return negative ? static_cast<int>(-static_cast<int64_t>(magnitude))
                  : static_cast<int>(magnitude);
}

base::Result<double> ParseFloat(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s[0] == '+') return base::Unexpected(base::New("parse error"));
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return base::Unexpected(base::New("value out of range"));
  }
  if (ec != std::errc() || end != s.data() + s.size()) {
    return base::Unexpected(base::New("parse error"));
  }
  return v;
}

}  // namespace

FlagValue ZeroValue(FlagKind kind) {
  switch (kind) {
    case FlagKind::kBool:
      return false;
    case FlagKind::kInt:
      // The literal's type selects the variant's alternative, so 0 and 0.0 are not interchangeable
      // here.
      return 0;
    case FlagKind::kFloat64:
      return 0.0;
    case FlagKind::kString:
      return std::string();
    case FlagKind::kStringSlice:
      return std::vector<std::string>();
    case FlagKind::kDuration:
      return base::Duration(0);
  }
  return false;
}

std::string_view KindTypeName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kBool:
      return "bool";
    case FlagKind::kInt:
      return "int";
    case FlagKind::kFloat64:
      return "float64";
    case FlagKind::kString:
      return "string";
    case FlagKind::kStringSlice:
      return "[]interface {}";
    case FlagKind::kDuration:
      return "duration";
  }
  return "";
}

base::Result<FlagValue> ParseFlagValue(FlagKind kind, std::string_view text) {
  switch (kind) {
    case FlagKind::kBool:
      return AsValue(ParseBool(text));
    case FlagKind::kInt:
      return AsValue(ParseInt(text));
    case FlagKind::kFloat64:
      return AsValue(ParseFloat(text));
    case FlagKind::kString:
      return FlagValue(std::string(text));
    case FlagKind::kStringSlice:
      // The text is kept whole, so "a,b" makes one entry, not two.
      return FlagValue(std::vector<std::string>{std::string(text)});
    case FlagKind::kDuration:
      return AsValue(base::ParseDuration(text));
  }
  return base::Unexpected(base::New("parse error"));
}

Flag VersionFlag() {
  return Flag{.Name = "version",
              .Kind = FlagKind::kBool,
              .Default = false,
              .Usage = "print the version",
              .Aliases = {"v"}};
}

}  // namespace quarrogo::cliapp
