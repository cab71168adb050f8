/*
 * Checks that tag matching ignores order but respects letter case, and that a set's text keeps the
 * order of its tags.
 */
#include "quarro-driver/tag/tag.h"

#include <gtest/gtest.h>

namespace quarro::tag {
namespace tag_test {

TEST(Set, ContainsAllMatchesExactNamesAndValues) {
  // The set has two tags so that a partial match can be tried: dc matches in the "one missing"
  // row, but rack 2 does not.
  const Set set{{"dc", "ny"}, {"rack", "1"}};
  struct Case {
    const char* name;
    std::vector<Tag> wanted;
    bool want;
  };
  const Case cases[] = {
      {"one present", {{"dc", "ny"}}, true},
      {"all present, other order", {{"rack", "1"}, {"dc", "ny"}}, true},
      {"value case differs", {{"dc", "NY"}}, false},
      {"name case differs", {{"DC", "ny"}}, false},
      {"one missing", {{"dc", "ny"}, {"rack", "2"}}, false},
      {"no tags", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set.ContainsAll(c.wanted), c.want);
  }
  EXPECT_FALSE(Set{}.Contains("dc", "ny"));
  EXPECT_TRUE(Set{}.ContainsAll({}));
}

TEST(Set, StringJoinsTagsInOrder) {
  EXPECT_EQ(Set({{"dc", "ny"}, {"rack", "1"}}).String(), "dc=ny,rack=1");
  // An empty value still keeps its equals sign.
  EXPECT_EQ(Set({{"k", ""}}).String(), "k=");
  EXPECT_EQ(Set{}.String(), "");
}

}  // namespace tag_test
}  // namespace quarro::tag
