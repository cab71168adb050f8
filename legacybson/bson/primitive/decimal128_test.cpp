/*
 * Checks the decimal type through its text, integer and JSON forms. Most cases go from text
 * through the parser and back to text, so they pin down both the accepted grammar and the
 * normalised output. The rest convert to and from an integer coefficient with an exponent, or feed
 * JSON to an existing value and look at what it holds afterwards.
 */
#include "legacybson/bson/primitive/decimal128.h"

#include <string>

#include <gtest/gtest.h>

namespace legacybson::primitive {
namespace decimal128_test {

constexpr Decimal128 kNaN(0x7C00000000000000ull, 0);
constexpr Decimal128 kPosInf(0x7800000000000000ull, 0);
// kPosInf with the top bit, the sign, set: 0x78 becomes 0xF8.
constexpr Decimal128 kNegInf(0xF800000000000000ull, 0);

// The text is quoted as it stands, with nothing trimmed or escaped.
std::string ErrorOf(std::string_view text) {
  return "cannot parse " + std::string("\"") + std::string(text) + "\" as a decimal128";
}

TEST(ParseDecimal128, TextRoundTrips) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Where the columns differ, the value was normalised. 1E6112 is above the largest exponent,
  // 6111, so a zero moves into the coefficient: 10 × 10^6111, printed as 1.0E+6112. Ten to the
  // 40th has 41 digits, so seven zeros move into the exponent, leaving 34 digits. A zero has no
  // digits to lose, so its exponent is simply clamped to the range.
  const Case cases[] = {
      {"1E+3", "1E+3"},
      {"1000", "1000"},
      {"0.001234", "0.001234"},
      {"1.23E-8", "1.23E-8"},
      {"-0", "-0"},
      {"0E+5", "0E+5"},
      {".5", "0.5"},
      {"1.", "1"},
      {"-0.00", "-0.00"},
      {"-12.5", "-12.5"},
      {"1E6112", "1.0E+6112"},
      {"1E-6176", "1E-6176"},
      {"0E-9999", "0E-6176"},
      {"0E+9999", "0E+6111"},
      {"Infinity", "Infinity"},
      {"inf", "Infinity"},
      {"+INF", "Infinity"},
      {"-inf", "-Infinity"},
      {"-NaN", "NaN"},
      {"1" + std::string(40, '0'), "1." + std::string(33, '0') + "E+40"},
      {"0" + std::string(34, '7'), std::string(34, '7')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<Decimal128> d = ParseDecimal128(c.in);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->String(), c.out);
  }
  // The sign of a NaN is dropped, while infinity keeps its own.
  EXPECT_EQ(*ParseDecimal128("-NaN"), kNaN);
  EXPECT_EQ(*ParseDecimal128("-inf"), kNegInf);
  EXPECT_EQ(*ParseDecimal128("Inf"), kPosInf);
}

TEST(ParseDecimal128, Failures) {
  // The exponent limits follow from the 34 digits: 1E6144 still fits as 10^33 × 10^6111, but
  // 1E6145 would need a 35th digit. 1E-6177 lies below the smallest exponent, and its coefficient
  // 1 has no factor of ten to give up.
  const std::string cases[] = {
      "",
      " 1",
      ".",
      "-",
      "e5",
      "1e",
      "++1",
      "1E6145",
      "1E-6177",
      "1E99999999999999999999",
      std::string(34, '9') + "1",   // 35 significant digits, last not 0
      std::string(36, '9'),         // beyond the length check
      "+0" + std::string(34, '7'),  // '+' and '0' count toward the 35
      "1.5x",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    base::Result<Decimal128> d = ParseDecimal128(c);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), ErrorOf(c));
  }
}

TEST(ParseDecimal128, MillionDigitsIsLinear) {
  // A million trailing zeros fold into the exponent; a million significant digits fail at the
  // length check. Either way one pass.
  EXPECT_TRUE(ParseDecimal128("1" + std::string(1'000'000, '0') + "E-1000000"));
  EXPECT_FALSE(ParseDecimal128(std::string(1'000'000, '7')));
  // A zero with exponent -1000000, clamped to the lowest one.
  EXPECT_EQ(ParseDecimal128("0." + std::string(1'000'000, '0'))->String(), "0E-6176");
}

// The last case starts with 101 digits and exponent -100. Dropping 67 zeros leaves 34 digits and
// exponent -33, so the value 1 prints with 33 decimals.
TEST(ParseDecimal128FromBigInt, RefusesInexactAndKeepsArgument) {
  // 36 digits ending in 1: no factor of ten can be taken out, so no choice of exponent helps.
  BigInt big = *BigInt::Parse("100000000000000000000000000000000001");  // 10^35 + 1
  const BigInt copy = big;
  for (int64_t exp : {int64_t{-6176}, int64_t{0}, int64_t{6111}}) {
    EXPECT_FALSE(ParseDecimal128FromBigInt(big, exp));
  }
  EXPECT_EQ(big, copy);
  EXPECT_EQ(ParseDecimal128FromBigInt(*BigInt::Parse("-125"), -1)->String(), "-12.5");
  // A huge magnitude with only trailing zeros comes down exactly.
  EXPECT_EQ(ParseDecimal128FromBigInt(*BigInt::Parse("1" + std::string(100, '0')), -100)->String(),
            "1.000000000000000000000000000000000");
}

TEST(Decimal128, BigIntAndPredicates) {
  base::Result<ScaledBigInt> b = ParseDecimal128("-12.5")->BigInt();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->coefficient.String(), "-125");
  EXPECT_EQ(b->exponent, -1);
  EXPECT_EQ(kNaN.BigInt().error(), ErrParseNaN);
  EXPECT_EQ(kPosInf.BigInt().error(), ErrParseInf);
  EXPECT_EQ(kNegInf.BigInt().error(), ErrParseNegInf);
  EXPECT_EQ(ErrParseNaN.Message(), "cannot parse NaN as a *primitive.BigInt");
  EXPECT_FALSE(ParseDecimal128("0")->IsZero());
  EXPECT_TRUE(Decimal128().IsZero());
  EXPECT_EQ(kNegInf.IsInf(), -1);
  EXPECT_EQ(kPosInf.IsInf(), 1);
  EXPECT_EQ(kNaN.IsInf(), 0);
  EXPECT_TRUE(kNaN.IsNaN());
  // Negative zero has no signed integer form.
  b = ParseDecimal128("-0")->BigInt();
  EXPECT_EQ(b->coefficient.Sign(), 0);
}

TEST(Decimal128, Json) {
  Decimal128 d = *ParseDecimal128("1.5");
  EXPECT_EQ(d.MarshalJSON(), "\"1.5\"");
  EXPECT_EQ(d.UnmarshalJSON("null"), nullptr);
  EXPECT_EQ(d.String(), "1.5");

  EXPECT_EQ(d.UnmarshalJSON("1").Message(), "not an extended JSON Decimal128: expected document");
  EXPECT_EQ(d.UnmarshalJSON("{}").Message(),
            "not an extended JSON Decimal128: expected key $numberDecimal");
  EXPECT_EQ(d.UnmarshalJSON(R"({"$numberDecimal":1})").Message(),
            "not an extended JSON Decimal128: expected decimal to be string");
  // The refusals above concern the shape of the JSON and come before any decimal text is parsed,
  // so 1.5 remains.
  EXPECT_EQ(d.String(), "1.5");

  // Members other than "$numberDecimal" are passed over.
  EXPECT_EQ(d.UnmarshalJSON(R"({"x":1,"$numberDecimal":"2.5"})"), nullptr);
  EXPECT_EQ(d.String(), "2.5");
  EXPECT_EQ(d.UnmarshalJSON(R"("3")"), nullptr);
  EXPECT_EQ(d.String(), "3");

  base::Error err = d.UnmarshalJSON(R"({"$numberDecimal":"abc"})");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), ErrorOf("abc"));
  EXPECT_TRUE(d.IsNaN());

  EXPECT_TRUE(d.UnmarshalJSON("{"));  // the JSON reader's own error
}

}  // namespace decimal128_test
}  // namespace legacybson::primitive
