/*
 * Checks the map helpers: adding to a value that may not exist yet, stopping on a null map, and
 * building an ordered map from pairs with a repeated key.
 */
#include "quarro-go/qmaps/qmaps.h"

#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic_for_test.h"

namespace quarrogo::qmaps {
namespace qmaps_test {

TEST(AddToMapValue, CreatesAndAccumulates) {
  std::map<std::string, int> counts;
  AddToMapValue(&counts, "a", 3);
  AddToMapValue(&counts, "a", 2);
  // This form takes the map itself; "b" is absent, so its sum starts at zero: 0 - 1 = -1.
  AddToMapValueNonPtr(counts, "b", -1);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"a", 5}, {"b", -1}}));
}

TEST(AddToMapValueFatal, NullMapStops) {
  std::unordered_map<std::string, double>* none = nullptr;
  EXPECT_THAT(base::PanicMessageForTest([&] { AddToMapValue(none, "a", 1.0); }),
              testing::Optional(testing::HasSubstr("must be non-nil")));
}

TEST(NewOrderedMapFromPairs, FirstPositionLastValue) {
  OrderedMap<std::string, int> m =
      NewOrderedMapFromPairs<std::string, int>({{"a", 1}, {"b", 2}, {"a", 3}});
  std::vector<std::pair<std::string, int>> seen(m.begin(), m.end());
  // The third pair overwrites the value 1 with 3 but leaves "a" ahead of "b".
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(m.Len(), 2u);
  ASSERT_NE(m.Get("b"), nullptr);
  EXPECT_EQ(*m.Get("b"), 2);
  EXPECT_EQ(m.Get("c"), nullptr);
}

}  // namespace qmaps_test
}  // namespace quarrogo::qmaps
