/*
 * Runs the flag checks over one table, calling each with the flag name "f" and comparing the
 * resulting message in full. Rows sit on and just beside the limits, so an off-by-one in a
 * comparison shows up, and the exact text pins how numbers, NaN and durations are printed.
 */
#include "internal/tandry/validateflags/validateflags.h"

#include <gtest/gtest.h>

#include "quarro-go/cliapp/context.h"

namespace tandry::validateflags {
namespace validateflags_test {

using quarrogo::cliapp::Context;
using quarrogo::cliapp::FlagCheck;
using quarrogo::cliapp::FlagValue;

struct Case {
  std::string name;
  FlagCheck check;
  FlagValue value;
  std::string message;  // empty: accepted
};

TEST(ValidateFlags, EachKindAcceptsItsRangeAndNamesTheFlag) {
  using std::chrono::hours;
  // The type of each literal picks the variant's alternative: 1 is an int, 0.0 a double, and the
  // levels are spelled as std::string. A value of another type would make the check throw instead
  // of returning an error.
  const Case cases[] = {
      {"positive 1", PositiveInt(), 1, ""},
      {"positive 0", PositiveInt(), 0, "f must be positive, got 0"},
      {"positive -3", PositiveInt(), -3, "f must be positive, got -3"},
      {"non-negative 0", NonNegativeInt(), 0, ""},
      {"non-negative -1", NonNegativeInt(), -1, "f must be non-negative, got -1"},
      {"float 0", NonNegativeFloat64(), 0.0, ""},
      {"float -0.5", NonNegativeFloat64(), -0.5, "f must be non-negative, got -0.5"},
      {"float NaN", NonNegativeFloat64(), std::nan(""), "f must be non-negative, got NaN"},
      {"duration 0", NonNegativeDuration(), base::Duration(0), ""},
      {"duration -1h", NonNegativeDuration(), -base::Duration(hours(1)),
       "f must be non-negative, got -1h0m0s"},
      {"range low edge", IntInRange(1, 64), 1, ""},
      {"range high edge", IntInRange(1, 64), 64, ""},
      {"range 0", IntInRange(1, 64), 0, "f must be within 1 and 64, got 0"},
      {"range 65", IntInRange(1, 64), 65, "f must be within 1 and 64, got 65"},
      {"level empty", LogLevel(), std::string(), ""},
      {"level debug", LogLevel(), std::string("debug"), ""},
      {"level DEBUG", LogLevel(), std::string("DEBUG"), ""},
      {"level loud", LogLevel(), std::string("loud"),
       "invalid f: Unknown Level String: 'loud', defaulting to NoLevel"},
  };
  // An empty context is enough, as the checks ignore that argument.
  Context ctx({});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.check(ctx, "f", c.value);
    // A null error is turned into the empty string, so accepted and refused rows share one
    // comparison.
    EXPECT_EQ(err ? err.Message() : "", c.message);
  }
}

}  // namespace validateflags_test
}  // namespace tandry::validateflags
