/*
 * Tests the deep copy on a vector of records that hold shared pointers, directly and inside a map,
 * by changing the copy and checking the source. A second test covers null pointers and pointers to
 * const values.
 */
#include "quarro-go/clone/clone.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarrogo::clone {
namespace clone_test {

struct IndexSpec {
  std::string name;
  std::shared_ptr<std::vector<std::string>> keys;
  std::map<std::string, std::shared_ptr<int>> options;

  // Without this method the generic copy would fall back to the copy constructor, and both records
  // would share their pointees. The calls are qualified because a plain Clone in here would find
  // this member, which takes no argument.
  IndexSpec Clone() const { return {name, clone::Clone(keys), clone::Clone(options)}; }
};

TEST(Clone, NestedValuesAreIndependent) {
  std::vector<IndexSpec> source(1);
  source[0].name = "a_1";
  source[0].keys = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a"});
  source[0].options["unique"] = std::make_shared<int>(1);

  std::vector<IndexSpec> copy = Clone(source);
  copy[0].keys->push_back("b");
  *copy[0].options["unique"] = 0;
  copy[0].name = "changed";

  EXPECT_EQ(source[0].name, "a_1");
  EXPECT_EQ(*source[0].keys, std::vector<std::string>{"a"});
  EXPECT_EQ(*source[0].options["unique"], 1);
  EXPECT_NE(copy[0].keys.get(), source[0].keys.get());
}

TEST(Clone, NullPointersStayNull) {
  std::shared_ptr<const int> none;
  EXPECT_EQ(Clone(none), nullptr);
  std::shared_ptr<const int> some = std::make_shared<const int>(4);
  std::shared_ptr<const int> copy = Clone(some);
  EXPECT_EQ(*copy, 4);
  EXPECT_NE(copy.get(), some.get());
}

}  // namespace clone_test
}  // namespace quarrogo::clone
