/*
 * Checks IsZero on both sides, zero and non-zero, for numbers, text, pointers, callables, records
 * and containers.
 */
#include "quarro-go/value/is_zero.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarrogo::value {
namespace is_zero_test {

// The defaulted equality is what lets IsZero compare a Record with Record{}.
struct Record {
  int count = 0;
  std::string name;
  friend bool operator==(const Record&, const Record&) = default;
};

TEST(IsZero, ZeroAndNonZeroValues) {
  EXPECT_TRUE(IsZero(0));
  EXPECT_TRUE(IsZero(0.0));
  EXPECT_TRUE(IsZero(false));
  EXPECT_TRUE(IsZero(std::string()));
  EXPECT_TRUE(IsZero(static_cast<int*>(nullptr)));
  EXPECT_TRUE(IsZero(std::shared_ptr<int>()));
  // Two std::function objects cannot be compared, so this takes the nullptr branch.
  EXPECT_TRUE(IsZero(std::function<void()>()));
  EXPECT_TRUE(IsZero(Record{}));
  EXPECT_TRUE(IsZero(std::vector<int>()));

  int x = 0;
  EXPECT_FALSE(IsZero(1));
  EXPECT_FALSE(IsZero(true));
  EXPECT_FALSE(IsZero(std::string("a")));
  EXPECT_FALSE(IsZero(&x));
  EXPECT_FALSE(IsZero(std::make_shared<int>(0)));  // a pointer to zero is not a null pointer
  EXPECT_FALSE(IsZero(std::function<void()>([] {})));
  // One differing member is enough: count is still 0 here.
  EXPECT_FALSE(IsZero(Record{0, "n"}));
  EXPECT_FALSE(IsZero(std::vector<int>{0}));
}

}  // namespace is_zero_test
}  // namespace quarrogo::value
