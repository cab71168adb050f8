/*
 * Tests the mode names, the building of read preferences and their text form. Most cases sit in
 * tables whose loops name the current row with SCOPED_TRACE, so a failure shows which input caused
 * it. The options run here include hand-written lambdas, which stand in for options that fail or
 * record that they ran.
 */
#include "quarro-driver/quarro/readpref/readpref.h"

#include <gtest/gtest.h>

#include <chrono>

namespace quarro::readpref {
namespace readpref_test {

using namespace std::chrono_literals;

// Apart from letter case a name must match exactly: neither the underscore nor the leading space
// is stripped, so both inputs fail.
TEST(ModeFromString, AnyCaseOfTheFiveNames) {
  struct Case {
    const char* in;
    Mode want;  // kInvalid: must fail
  };
  const Case cases[] = {
      {"primary", PrimaryMode},
      {"PRIMARY", PrimaryMode},
      {"primaryPreferred", PrimaryPreferredMode},
      {"secondary", SecondaryMode},
      {"SecondaryPreferred", SecondaryPreferredMode},
      {"nearest", NearestMode},
      {"secondary_preferred", Mode::kInvalid},
      {" primary", Mode::kInvalid},
      {"", Mode::kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ModeFromString(c.in);
    if (c.want == Mode::kInvalid) {
      ASSERT_FALSE(got.has_value());
      // The message must quote the input as it was typed, not the lowercased copy used for
      // matching.
      EXPECT_EQ(got.error().Message(), std::string("unknown read preference ") + c.in);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
      // The printed name reads back as the same mode.
      EXPECT_EQ(ModeFromString(String(*got)).value(), c.want);
    }
  }
}

TEST(Mode, StringAndValidity) {
  EXPECT_EQ(String(PrimaryPreferredMode), "primaryPreferred");
  EXPECT_EQ(String(SecondaryPreferredMode), "secondaryPreferred");
  // 0 and 6 lie just outside the valid range of 1 to 5. Both can be held by a Mode, since the enum
  // has uint8_t as its fixed underlying type.
  EXPECT_EQ(String(Mode{0}), "unknown");
  EXPECT_EQ(String(Mode{6}), "unknown");
  EXPECT_FALSE(IsValid(Mode{0}));
  EXPECT_TRUE(IsValid(Mode{1}));
  EXPECT_TRUE(IsValid(Mode{5}));
  EXPECT_FALSE(IsValid(Mode{6}));
}

TEST(New, PrimaryTakesNoOptions) {
  auto plain = New(PrimaryMode);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)->Mode(), PrimaryMode);
  EXPECT_FALSE((*plain)->MaxStaleness().second);

  // New looks only at whether the list is empty, before running anything. So an empty list of tag
  // sets and even a null option are refused with the primary mode, though neither would set a tag,
  // a bound or a flag.
  for (const Option& opt : {WithMaxStaleness(90s), WithTagSets({}), Option{}}) {
    auto got = New(PrimaryMode, {opt});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrInvalidReadPreference));
    EXPECT_EQ(got.error().Message(),
              "can not specify tags, max staleness, or hedge with mode primary");
  }
}

TEST(New, RunsOptionsInOrderAndStopsAtTheFirstError) {
  // The nullptr becomes an empty std::function. New has to skip it, because calling one throws
  // std::bad_function_call.
  auto rp = New(SecondaryPreferredMode, {WithMaxStaleness(90s), nullptr});
  ASSERT_TRUE(rp.has_value());
  EXPECT_EQ((*rp)->MaxStaleness(), std::make_pair(base::Duration(90s), true));

  const base::Error boom = base::New("boom");
  bool ran_after = false;
  // The first lambda fails, so the second must not run and ran_after stays false.
  auto failed = New(NearestMode, {[&](ReadPref&) { return boom; },
                                  [&](ReadPref&) -> base::Error {
                                    ran_after = true;
                                    return nullptr;
                                  }});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), boom);
  EXPECT_FALSE(ran_after);

  // The second WithTagSets overwrites the first instead of adding to it: the a=1 set is gone, and
  // the b=2 set and the empty set remain in the order given.
  auto replaced = New(SecondaryMode, {WithTagSets({tag::Set{{"a", "1"}}}),
                                      WithTagSets({tag::Set{{"b", "2"}}, tag::Set{}})});
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ((*replaced)->TagSets(), (std::vector<tag::Set>{tag::Set{{"b", "2"}}, tag::Set{}}));
}

TEST(ReadPref, String) {
  struct Case {
    const char* name;
    Mode mode;
    std::vector<Option> options;
    const char* want;
  };
  // The hedge row passes the flag before the staleness, yet expects the staleness first, since
  // String fixes the order. An empty tag set still prints its "tagSet=" label, and a zero bound is
  // printed because it was set. The last row builds without error, as New does not check that the
  // mode is valid.
  const Case cases[] = {
      {"mode only", NearestMode, {}, "nearest"},
      {"staleness and tags",
       SecondaryMode,
       {WithMaxStaleness(90s), WithTagSets({tag::Set{{"dc", "ny"}}})},
       "secondary(maxStaleness=1m30s tagSet=dc=ny)"},
      {"two tag sets, the second empty",
       NearestMode,
       {WithTagSets({tag::Set{{"dc", "ny"}, {"rack", "1"}}, tag::Set{}})},
       "nearest(tagSet=dc=ny,rack=1 tagSet=)"},
      {"zero staleness still printed",
       SecondaryMode,
       {WithMaxStaleness(0s)},
       "secondary(maxStaleness=0s)"},
      {"hedge",
       PrimaryPreferredMode,
       {WithHedgeEnabledForTest(false), WithMaxStaleness(500ms)},
       "primaryPreferred(maxStaleness=500ms hedgeEnabled=false)"},
      {"invalid mode", Mode{0}, {}, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rp = New(c.mode, c.options);
    ASSERT_TRUE(rp.has_value());
    EXPECT_EQ((*rp)->String(), c.want);
  }
  // With nothing set beyond the mode, the parentheses are left out.
  EXPECT_EQ(Primary()->String(), "primary");
}

}  // namespace readpref_test
}  // namespace quarro::readpref
