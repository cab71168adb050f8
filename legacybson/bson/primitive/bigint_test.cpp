/*
 * Checks that BigInt reads and prints decimal text exactly, and that division and ordering respect
 * value and sign.
 */
#include "legacybson/bson/primitive/bigint.h"

#include <gtest/gtest.h>

namespace legacybson::primitive {
namespace bigint_test {

TEST(BigInt, ParseStringAndArithmetic) {
  for (std::string_view text :
       {"0", "-1", "18446744073709551616", "-123456789012345678901234567890"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(BigInt::Parse(text)->String(), text);
  }
  EXPECT_EQ(BigInt::Parse("+007")->String(), "7");
  EXPECT_EQ(BigInt::Parse("-0")->Sign(), 0);
  EXPECT_FALSE(BigInt::Parse(""));
  EXPECT_FALSE(BigInt::Parse("-"));
  EXPECT_FALSE(BigInt::Parse("1x"));
  EXPECT_EQ(BigInt(INT64_MIN).String(), "-9223372036854775808");
  BigInt n = *BigInt::Parse("1000000007");
  // Divides in place and returns the remainder: 1000000007 gives 7 and leaves 100000000 in n.
  EXPECT_EQ(n.DivModAbs(10), 7u);
  EXPECT_EQ(n.String(), "100000000");
  EXPECT_LT(*BigInt::Parse("-5"), *BigInt::Parse("3"));
  // Ordered by value, not magnitude.
  EXPECT_LT(*BigInt::Parse("-50"), *BigInt::Parse("-5"));
}

}  // namespace bigint_test
}  // namespace legacybson::primitive
