/*
 * Pins down the text forms of levels in both directions and the exact error messages. One table
 * drives ParseLevel through names, numbers and refusals; the other tests cover String, MarshalText
 * and UnmarshalText. The expected names are the configured level texts, so a changed setting would
 * break them.
 */
#include "eventlog/level.h"

#include <gtest/gtest.h>

namespace eventlog {
namespace level_test {

TEST(ParseLevel, NamesNumbersAndErrors) {
  struct Case {
    std::string text;
    Level want;
    std::string error;  // empty: success
  };
  // The numbers sit on both sides of the 8-bit limit: -128 parses while -129 and 128 do not.
  const Case cases[] = {
      {"WARN", WarnLevel, ""},
      {"trace", TraceLevel, ""},
      {"Panic", PanicLevel, ""},
      {"", NoLevel, ""},
      {"disabled", Disabled, ""},
      {"-1", TraceLevel, ""},
      {"6", NoLevel, ""},
      {"42", static_cast<Level>(42), ""},
      {"-128", static_cast<Level>(-128), ""},
      {"+3", ErrorLevel, ""},
      {"128", NoLevel, "Out-Of-Bounds Level: '128', defaulting to NoLevel"},
      {"-129", NoLevel, "Out-Of-Bounds Level: '-129', defaulting to NoLevel"},
      {"verbose", NoLevel, "Unknown Level String: 'verbose', defaulting to NoLevel"},
      {"1x", NoLevel, "Unknown Level String: '1x', defaulting to NoLevel"},
      {"99999999999999999999", NoLevel,
       "Unknown Level String: '99999999999999999999', defaulting to NoLevel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<Level> got = ParseLevel(c.text);
    // Success and failure need separate branches, since a failed result holds an error and no
    // level.
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(c.want, *got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(c.error, got.error().Message());
    }
  }
}

TEST(LevelString, NamedAndNumericLevels) {
  EXPECT_EQ("trace", String(TraceLevel));
  EXPECT_EQ("fatal", String(FatalLevel));
  EXPECT_EQ("", String(NoLevel));
  EXPECT_EQ("disabled", String(Disabled));
  EXPECT_EQ("42", String(static_cast<Level>(42)));
  EXPECT_EQ("-5", String(static_cast<Level>(-5)));
  EXPECT_EQ("info", MarshalText(InfoLevel));
}

TEST(UnmarshalText, StoresLevelOrNoLevel) {
  Level l = InfoLevel;
  EXPECT_FALSE(UnmarshalText(&l, "error"));
  EXPECT_EQ(ErrorLevel, l);
  // The variable holds ErrorLevel before this call, so NoLevel afterwards shows that a failed
  // parse overwrites the old value.
  base::Error err = UnmarshalText(&l, "loud");
  ASSERT_TRUE(err);
  EXPECT_EQ(NoLevel, l);
  EXPECT_EQ("can't unmarshal a nil *Level", UnmarshalText(nullptr, "info").Message());
}

}  // namespace level_test
}  // namespace eventlog
