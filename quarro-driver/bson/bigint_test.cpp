/*
 * Checks the big integer through decimal text, 64-bit words, ordering and in-place arithmetic by
 * small numbers. Values too large for a C++ literal are built with Parse and compared as text, so
 * most checks lean on Parse and String agreeing with each other. The chosen values sit around the
 * 64-bit and 128-bit limits.
 */
#include "quarro-driver/bson/bigint.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quarro::bson {
namespace bigint_test {

// EXPECT is used because ASSERT needs a function returning void. A failed parse is recorded and
// the test carries on with zero.
BigInt MustParse(std::string_view text) {
  base::Result<BigInt> n = BigInt::Parse(text);
  EXPECT_TRUE(n.has_value()) << text;
  return n.value_or(BigInt());
}

TEST(BigInt, ParseAndString) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"+000", "0"},
      {"7", "7"},
      {"-000123", "-123"},
      {"+999999999", "999999999"},
      {"1000000000", "1000000000"},
      {"18446744073709551616", "18446744073709551616"},
      {"-340282366920938463463374607431768211456", "-340282366920938463463374607431768211456"},
      {"100000000000000000000000000000000000000000000000001",
       "100000000000000000000000000000000000000000000000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MustParse(c.text).String(), c.want);
  }
  for (const char* bad : {"", "+", "-", "1.5", " 1", "1 ", "0x10", "--1", "1e3", "1_000"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(BigInt::Parse(bad).has_value());
  }
}

TEST(BigInt, Int64AndWords) {
  // The magnitude 2^63 does not fit in int64_t, so the sign cannot be removed by negating in that
  // type.
  EXPECT_EQ(BigInt(std::numeric_limits<int64_t>::min()).String(), "-9223372036854775808");
  EXPECT_EQ(BigInt(std::numeric_limits<int64_t>::max()).String(), "9223372036854775807");
  EXPECT_EQ(BigInt(0).Sign(), 0);

  // The high word comes first, so this is -(2^64): 65 bits. MagnitudeWords gives back the same
  // pair without the sign.
  const BigInt wide = BigInt::FromWords(0x1, 0x0, true);
  EXPECT_EQ(wide.String(), "-18446744073709551616");
  EXPECT_EQ(wide.BitLen(), 65u);
  const auto words = wide.MagnitudeWords();
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(words->first, 1u);
  EXPECT_EQ(words->second, 0u);

  // A zero magnitude is never negative.
  EXPECT_EQ(BigInt::FromWords(0, 0, true), BigInt());
  EXPECT_EQ(BigInt().Neg().Sign(), 0);
  // 2^128 needs 129 bits and so has no two-word form; one less fills exactly 128.
  EXPECT_FALSE(MustParse("340282366920938463463374607431768211456").MagnitudeWords().has_value());
  EXPECT_EQ(MustParse("340282366920938463463374607431768211455").BitLen(), 128u);
}

TEST(BigInt, Ordering) {
  const BigInt minus_big = MustParse("-100000000000000000000");
  const BigInt minus_one(-1);
  const BigInt zero;
  const BigInt one(1);
  const BigInt big = MustParse("100000000000000000000");
  EXPECT_LT(minus_big, minus_one);
  EXPECT_LT(minus_one, zero);
  EXPECT_LT(zero, one);
  EXPECT_LT(one, big);
  EXPECT_EQ(BigInt::CmpAbs(minus_big, big), 0);
  EXPECT_EQ(BigInt::CmpAbs(minus_one, big), -1);
  EXPECT_EQ(BigInt::CmpAbs(minus_big, one), 1);
  EXPECT_EQ(minus_big.Abs(), big);
  EXPECT_EQ(big.Neg(), minus_big);
}

TEST(BigInt, SmallArithmeticKeepsSign) {
  BigInt n = MustParse("-123456789012345678901");
  EXPECT_EQ(n.DivModAbs(10), 1u);
  EXPECT_EQ(n.String(), "-12345678901234567890");
  // The 7 is added to the magnitude, not to the signed value, so the result ends in 007; signed
  // addition would have moved it toward zero, to -12345678901234567889993.
  n.MulAddAbs(1000, 7);
  EXPECT_EQ(n.String(), "-12345678901234567890007");
  BigInt small(-3);
  EXPECT_EQ(small.DivModAbs(10), 3u);
  EXPECT_EQ(small.Sign(), 0);  // the quotient zero drops the sign
}

}  // namespace bigint_test
}  // namespace quarro::bson
