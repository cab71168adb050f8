/*
 * Pins the option predicates, the shared lists and the duration texts to literal values, so that a
 * changed constant or a looser comparison shows up here. The expected lists are compared as
 * vectors, which makes their order part of the check.
 */
#include "internal/tandry/constants/constants.h"

#include <gtest/gtest.h>

namespace tandry::constants {
namespace constants_test {

TEST(Constants, EnumerationPredicatesCompareExactly) {
  EXPECT_TRUE(VerificationModeEnum{""}.IsEnabled());
  EXPECT_TRUE(VerificationModeV1.IsEnabled());
  EXPECT_TRUE(VerificationModeEnum{"Disabled"}.IsEnabled());
  EXPECT_FALSE(VerificationModeDisabled.IsEnabled());

  struct Case {
    std::string value;
    bool valid, exclude_hashed, after_copy;
  };
  // "excludeHashedAfterCopy" belongs to both groups, while "AfterDataCopy" differs from a valid
  // option in one capital letter and must fail all three predicates.
  const Case cases[] = {
      {"beforeDataCopy", true, false, false},
      {"never", true, false, false},
      {"excludeHashed", true, true, false},
      {"excludeHashedAfterCopy", true, true, true},
      {"afterDataCopy", true, false, true},
      {"AfterDataCopy", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    BuildIndexesEnum b{c.value};
    EXPECT_EQ(b.IsValid(), c.valid);
    EXPECT_EQ(b.isExcludeHashedOption(), c.exclude_hashed);
    EXPECT_EQ(b.isAfterCopyOption(), c.after_copy);
  }
  EXPECT_EQ(AllBuildIndexesOptions(),
            (std::vector<std::string>{"afterDataCopy", "beforeDataCopy", "excludeHashed",
                                      "excludeHashedAfterCopy", "never"}));
  // Compares addresses, not contents: repeated calls must return the same vector object.
  EXPECT_EQ(&AllBuildIndexesOptions(), &AllBuildIndexesOptions());
  EXPECT_EQ(CollectionType{"timeseries"}.String(), "timeseries");
}

TEST(Constants, TimeoutsListsAndTexts) {
  // The largest duration is 9223372036854775807 ns, or 9223372036.854775807 s; 2562047 hours take
  // 9223369200 s of it and leave 47 minutes and 16.854775807 seconds.
  EXPECT_EQ(TimeoutNone.String(), "2562047h47m16.854775807s");
  EXPECT_EQ(TimeoutSmall.String(), "1s");
  EXPECT_EQ(TimeoutShortToFail.String(), "1m0s");
  EXPECT_EQ(TimeoutMedium.String(), "5m0s");
  EXPECT_EQ(TimeoutLarge.String(), "20m0s");
  EXPECT_EQ(ExcludedSystemDBList(),
            (std::vector<std::string>{"__qdb_internal_tandry", "admin", "local", "config"}));
  EXPECT_EQ(MinimumSupportedFCV().String(), "6.0");
}

}  // namespace constants_test
}  // namespace tandry::constants
