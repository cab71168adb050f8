/*
 * Checks decimal128 values on the way from text to bits and back. The tests are mostly tables: a
 * row is parsed or built, then compared by printed text, raw words or error message, and the trace
 * names the row that failed. The first group covers the text parser, the next the predicates and
 * the split into coefficient and exponent with its inverse, and the last the JSON forms. The later
 * tests use the parser to make their inputs, so a parsing failure shows up there as well.
 */
#include "quarro-driver/bson/decimal128.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace quarro::bson {
namespace decimal128_test {

// The largest coefficient that parsing accepts, 10^34 - 1. One more significant digit would need
// rounding, which the parser refuses.
const std::string kNines34(34, '9');
const std::string kOneE33Digits = "1." + std::string(33, '0');  // 10^33 as printed digits

// Takes the text already quoted and escaped, so that a caller spells out exactly what the message
// must contain.
std::string ParseError(std::string_view quoted) {
  return "cannot parse " + std::string(quoted) + " as a decimal128";
}

// The wanted text fixes the exponent as well as the value: 1.050E+3 is coefficient 1050 with
// exponent 3 - 3 = 0 and prints 1050, whereas 1E+3 keeps coefficient 1 with exponent 3. Near the
// limits, zeros are traded for exponent: 1E6112 becomes 10 with exponent 6111, and 10E-6177
// becomes 1 with exponent -6176.
TEST(ParseDecimal128, AcceptedText) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"1.050E+3", "1050"},
      {"-1.00E-6", "-0.00000100"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1.", "1"},
      {"+0", "0"},
      {"-0", "-0"},
      {"-0.00", "-0.00"},
      {"-0E+3", "-0E+3"},
      {"-.0", "-0.0"},
      {"0E+5", "0E+5"},
      {"1E+3", "1E+3"},
      {"1000", "1000"},
      {"0.001234", "0.001234"},
      {"1.23E-8", "1.23E-8"},
      {"1e+0003", "1E+3"},
      {"1e-0", "1"},
      {"-12.34", "-12.34"},
      // Exponent limits: the coefficient grows to reach 6111 and shrinks to reach -6176.
      {"1E6112", "1.0E+6112"},
      {"1E6144", kOneE33Digits + "E+6144"},
      {kNines34 + "E6111", "9." + std::string(33, '9') + "E+6144"},
      {"1E-6176", "1E-6176"},
      {"-1E-6176", "-1E-6176"},
      {"10E-6177", "1E-6176"},
      {"100E-6178", "1E-6176"},
      {"0E9999", "0E+6111"},
      {"0E-9999", "0E-6176"},
      {"-0E9999", "-0E+6111"},
      {"0E-9223372036854775808", "0E-6176"},
      // Too many digits: trailing zeros move into the exponent.
      {"1" + std::string(40, '0'), kOneE33Digits + "E+40"},
      {"1." + std::string(39, '0'), kOneE33Digits},
      {"1234567890123456789012345678901234"
       "0",
       "1.234567890123456789012345678901234E+34"},
      {"+" + kNines34, "9" + std::string(33, '9')},
      {"0" + kNines34, kNines34},
      {std::string(50, '0') + "1", "1"},
      // Special values, in any letter case, NaN never signed.
      {"NaN", "NaN"},
      {"-NaN", "NaN"},
      {"+NAN", "NaN"},
      {"nan", "NaN"},
      {"INFINITY", "Infinity"},
      {"inf", "Infinity"},
      {"+INF", "Infinity"},
      {"-Inf", "-Infinity"},
      {"-infinity", "-Infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const base::Result<Decimal128> d = ParseDecimal128(c.text);
    // ASSERT leaves the whole test at the first refused row, so the dereferences below happen only
    // on a real value.
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->String(), c.want);
    // The text form parses back to the same bits.
    const base::Result<Decimal128> again = ParseDecimal128(d->String());
    ASSERT_TRUE(again.has_value());
    // Numeric equality would be too weak: 1000 and 1E+3 are the same number with different
    // exponent bits.
    EXPECT_EQ(again->GetBytes(), d->GetBytes());
  }
}

// Three kinds of refusal share this table: malformed text, numbers that would lose digits or leave
// the exponent range, and exponents that do not fit in 64 bits. 11E-6177 would have to drop its
// last 1 to reach -6176, unlike 10E-6177, which drops only a zero and is accepted.
TEST(ParseDecimal128, RefusedText) {
  const std::string cases[] = {
      "",
      " 1",
      "1 ",
      "0x10",
      "infin",
      "--nan",
      "+-1",
      ".",
      "-",
      "+",
      "e5",
      "E5",
      ".E5",
      "1e",
      "1e+",
      "++1",
      "1.2.3",
      "1\n",
      // Needs rounding or too large.
      "1E6145",
      kNines34 + "E6112",
      "1E-6177",
      "11E-6177",
      "1234567890123456789012345678901234"
      "5",                         // 35 digits, last one not zero
      "9" + kNines34,              // 35 nines
      "1" + std::string(35, '2'),  // 36 digits: refused by the length limit
      "+0" + kNines34,             // the '+' keeps the zero after it inside the length limit
      "0.1E-9223372036854775808",
      "1E9223372036854775807",
      "1" + std::string(40, '0') + "E9223372036854775807",
      // The exponent must fit in 64 bits, even for zero.
      "1E9223372036854775808",
      "0E-9223372036854775809",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const base::Result<Decimal128> d = ParseDecimal128(text);
    // The streamed d->String() is evaluated only when the assertion fails, which is exactly when d
    // holds a value.
    ASSERT_FALSE(d.has_value()) << d->String();
    // With start position 0, rfind can match only at the front, so this is a starts-with check.
    EXPECT_EQ(d.error().Message().rfind("cannot parse \"", 0), 0u) << d.error().Message();
  }
  // The line break must come out as a backslash and an n inside the quotes; the loop above looks
  // only at the front of the message.
  EXPECT_EQ(ParseDecimal128("1\n").error().Message(), ParseError("\"1\\n\""));
  EXPECT_EQ(ParseDecimal128("-x").error().Message(), ParseError("\"-x\""));
}

// The exponent of the text and the count of fraction digits are combined without overflow: the
// true exponent decides, as it would for any smaller one.
TEST(ParseDecimal128, ExponentArithmeticIsExact) {
  // INT64_MIN - 1 for a zero clamps to the lowest exponent rather than wrapping to the highest.
  const base::Result<Decimal128> zero = ParseDecimal128("0.0E-9223372036854775808");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->String(), "0E-6176");
  // One fraction digit lowers INT64_MAX by one, which is still far above the range, and the zero
  // coefficient lets it clamp to 6111.
  const base::Result<Decimal128> top = ParseDecimal128("0.0E9223372036854775807");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->String(), "0E+6111");
}

// Digit count and exponent cancel out in the first two rows. A 1 with a million zeros and
// E-1000000 keeps 34 digits, coefficient 10^33 with exponent -33, so it prints 1 with 33 decimals.
// The second row has 999999 zeros before its 1, which therefore stands at 10^-1000000, and
// E+1000000 brings it back to exactly 1.
TEST(ParseDecimal128, MillionDigitTextInOnePass) {
  const std::string zeros(1000000, '0');
  struct Case {
    std::string text;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"1" + zeros + "E-1000000", "1.000000000000000000000000000000000"},
      {"0." + zeros.substr(1) + "1E+1000000", "1"},
      {zeros, "0"},
      {"-0." + zeros, "-0E-6176"},
      {"1" + zeros, nullptr},
      {"0." + zeros + "1", nullptr},
      {"1" + zeros + "1", nullptr},
  };
  for (const Case& c : cases) {
    // A row can be over a million characters long, so only its start goes into the trace.
    SCOPED_TRACE(c.text.substr(0, 20));
    const base::Result<Decimal128> d = ParseDecimal128(c.text);
    if (c.want == nullptr) {
      EXPECT_FALSE(d.has_value());
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->String(), c.want);
    }
  }
}

// The high word holds the sign in bit 63 and, for the finite rows, the exponent plus 6176 from bit
// 49 up. For -1.5 the coefficient is 15 and the exponent -1: 6175 is 0x181F, which reads 0x303E in
// the top 16 bits, and the sign makes that 0xB03E. 1E6144 fills both words because its coefficient
// is 10^33.
TEST(ParseDecimal128, Bits) {
  struct Case {
    const char* text;
    uint64_t high;
    uint64_t low;
  };
  const Case cases[] = {
      {"0", 0x3040000000000000ull, 0},
      {"-0", 0xB040000000000000ull, 0},
      {"1", 0x3040000000000000ull, 1},
      {"-1.5", 0xB03E000000000000ull, 15},
      {"1E6144", 0x5FFE314DC6448D93ull, 0x38C15B0A00000000ull},
      {"1E-6176", 0, 1},
      {"NaN", 0x7C00000000000000ull, 0},
      {"Infinity", 0x7800000000000000ull, 0},
      {"-Infinity", 0xF800000000000000ull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const base::Result<Decimal128> d = ParseDecimal128(c.text);
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->GetBytes(), std::make_pair(c.high, c.low));
  }
}

TEST(Decimal128, Predicates) {
  const Decimal128 all_zero;
  EXPECT_TRUE(all_zero.IsZero());
  EXPECT_EQ(all_zero.String(), "0E-6176");
  // IsZero asks for all bits zero, not for the number zero: a parsed 0 carries exponent bits,
  // 0x3040 at the top of its high word.
  EXPECT_FALSE(ParseDecimal128("0")->IsZero());
  EXPECT_FALSE(ParseDecimal128("-0E-6176")->IsZero());  // the sign bit is set

  EXPECT_TRUE(ParseDecimal128("nan")->IsNaN());
  // Built from raw words to show that a NaN is still recognised with its sign and payload bits
  // set.
  EXPECT_TRUE(NewDecimal128(0xFE00000000000000ull, 1).IsNaN());
  EXPECT_FALSE(ParseDecimal128("inf")->IsNaN());
  // The result carries the sign of the infinity, and is 0 for a NaN or a finite number.
  EXPECT_EQ(ParseDecimal128("inf")->IsInf(), 1);
  EXPECT_EQ(ParseDecimal128("-inf")->IsInf(), -1);
  EXPECT_EQ(ParseDecimal128("nan")->IsInf(), 0);
  EXPECT_EQ(ParseDecimal128("-1")->IsInf(), 0);
}

// A negative zero loses its sign here but keeps its exponent: -0.00 gives 0 and -2. The
// coefficient is not held to 34 digits: with all 113 bits set it is 2^113 - 1, which has 35. In
// the second encoding the exponent is read from bit 47, 6179 - 6176 = 3, and the 99 in the low
// word is ignored.
TEST(Decimal128, BigInt) {
  struct Case {
    Decimal128 value;
    const char* coefficient;
    int exponent;
  };
  const Case cases[] = {
      {*ParseDecimal128("-0"), "0", 0},
      {*ParseDecimal128("-0.00"), "0", -2},
      {Decimal128(), "0", -6176},
      {*ParseDecimal128("1.050E+3"), "1050", 0},
      {*ParseDecimal128("-12.34"), "-1234", -2},
      {*ParseDecimal128("9.999999999999999999999999999999999E+6144"),
       "9999999999999999999999999999999999", 6111},
      // The widest coefficient field, and the second encoding (coefficient zero).
      {NewDecimal128(0x3041FFFFFFFFFFFFull, ~0ull), "10384593717069655257060992658440191", 0},
      {NewDecimal128(0x6000000000000000ull | (6179ull << 47), 99), "0", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.String());
    const base::Result<ScaledBigInt> got = c.value.BigInt();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->coefficient.String(), c.coefficient);
    EXPECT_EQ(got->exponent, c.exponent);
  }
  // NaN and the infinities have no coefficient, so each is reported through its own sentinel
  // error.
  EXPECT_EQ(ParseDecimal128("NaN")->BigInt().error(), ErrParseNaN);
  EXPECT_EQ(ParseDecimal128("Infinity")->BigInt().error(), ErrParseInf);
  EXPECT_EQ(ParseDecimal128("-Infinity")->BigInt().error(), ErrParseNegInf);
  EXPECT_EQ(ErrParseNegInf.Message(), "cannot parse -Infinity as a quarro::bson::BigInt");
}

// A row fits or not by the digits left once trailing zeros are dropped and by the exponent that
// results. 10^50 becomes 10^33 with exponent 17, while a 1, 33 zeros, a 1 and 16 zeros still needs
// 35 digits. At exponent kMax - 5, a 101-digit coefficient would have to lose 67 zeros, taking the
// exponent past int64_t, so the row must be refused rather than wrap to a low exponent.
TEST(ParseDecimal128FromBigInt, Table) {
  struct Case {
    std::string coefficient;
    int64_t exponent;
    const char* want;  // nullptr: not representable
  };
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const Case cases[] = {
      {"1", 0, "1"},
      {"-5", -1, "-0.5"},
      {"0", 9999, "0E+6111"},
      {"0", -99999, "0E-6176"},
      {"0", kMin, "0E-6176"},
      {"0", kMax, "0E+6111"},
      {"1", 6144, "1.000000000000000000000000000000000E+6144"},
      {"1", 6145, nullptr},
      {"10", -6177, "1E-6176"},
      {"11", -6177, nullptr},
      {"9999999999999999999999999999999999", -6176, "9.999999999999999999999999999999999E-6143"},
      {"10000000000000000000000000000000000", 6111, nullptr},
      {"100000000000000000000000000000000000001", 0, nullptr},  // 10^35 + 1 at any exponent
      {"100000000000000000000000000000000000001", -100, nullptr},
      {"10000000000000000000000000000000000000000", 0, "1.000000000000000000000000000000000E+40"},
      // Wider than 128 bits: shrunk nine digits at a time, then one at a time.
      {"1" + std::string(50, '0'), 0, "1.000000000000000000000000000000000E+50"},
      {"1" + std::string(29, '0') + "1" + std::string(20, '0'), -50,
       "1.000000000000000000000000000001000"},
      {"1" + std::string(33, '0') + "1" + std::string(16, '0'), 0, nullptr},
      {"-1" + std::string(100, '0'), 6000, "-1.000000000000000000000000000000000E+6100"},
      {"1" + std::string(100, '0'), kMax - 5, nullptr},
      {"1", kMax, nullptr},
      {"1", kMin, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coefficient + "E" + std::to_string(c.exponent));
    const BigInt coefficient = *BigInt::Parse(c.coefficient);
    const BigInt before = coefficient;
    const std::optional<Decimal128> d = ParseDecimal128FromBigInt(coefficient, c.exponent);
    // The caller's coefficient must come through unchanged, even in rows whose digits have to
    // shrink.
    EXPECT_EQ(coefficient, before);
    if (c.want == nullptr) {
      EXPECT_FALSE(d.has_value()) << d->String();
    } else {
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->String(), c.want);
    }
  }
}

// Negative zero is not in the list because it cannot survive this path: BigInt gives it the
// coefficient 0, without a sign. The last text has coefficient 10^33 at the lowest exponent, -6143
// - 33 = -6176.
TEST(ParseDecimal128FromBigInt, InvertsBigInt) {
  for (const char* text :
       {"0", "1E-6176", "-12.34", "1.050E+3", "9.999999999999999999999999999999999E+6144",
        "-1.000000000000000000000000000000000E-6143"}) {
    SCOPED_TRACE(text);
    const Decimal128 d = *ParseDecimal128(text);
    const ScaledBigInt parts = *d.BigInt();
    const std::optional<Decimal128> back =
        ParseDecimal128FromBigInt(parts.coefficient, parts.exponent);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, d);
  }
}

TEST(Decimal128, MarshalJSON) {
  EXPECT_EQ(ParseDecimal128("1.5")->MarshalJSON(), "\"1.5\"");
  EXPECT_EQ(ParseDecimal128("-inf")->MarshalJSON(), "\"-Infinity\"");
  EXPECT_EQ(Decimal128().MarshalJSON(), "\"0E-6176\"");
  Decimal128 back;
  ASSERT_EQ(back.UnmarshalJSON(ParseDecimal128("-1.23E-7")->MarshalJSON()), nullptr);
  EXPECT_EQ(back.String(), "-1.23E-7");
}

// Three outcomes are told apart: a good value is stored, a string that is no decimal stores NaN
// and also reports an error, and JSON of the wrong shape leaves the old value alone. The bare text
// null succeeds without a change, but with a space before it it is refused, although spaces around
// a string are accepted.
TEST(Decimal128, UnmarshalJSON) {
  struct Case {
    const char* json;
    const char* want_value;  // the value's text afterwards
    const char* want_error;  // nullptr: none; "" : any error
  };
  const Case cases[] = {
      {"null", "7", nullptr},
      {"\"1.5\"", "1.5", nullptr},
      {" \"-2E+3\" ", "-2E+3", nullptr},
      {R"({"$numberDecimal":"-2E+3","other":[1,2]})", "-2E+3", nullptr},
      {R"({"$numberDecimal":"abc"})", "NaN", "cannot parse \"abc\" as a decimal128"},
      {R"("1.2.3")", "NaN", "cannot parse \"1.2.3\" as a decimal128"},
      {"{}", "7", "not an extended JSON Decimal128: expected key $numberDecimal"},
      {R"({"$numberdecimal":"1"})", "7",
       "not an extended JSON Decimal128: expected key $numberDecimal"},
      {R"({"$numberDecimal":1.5})", "7",
       "not an extended JSON Decimal128: expected decimal to be string"},
      {"1.5", "7", "not an extended JSON Decimal128: expected document"},
      {"[\"1\"]", "7", "not an extended JSON Decimal128: expected document"},
      {"true", "7", "not an extended JSON Decimal128: expected document"},
      {" null", "7", "not an extended JSON Decimal128: expected document"},
      {"{", "7", ""},
      {"1e400", "7", ""},
      {R"({"$numberDecimal":"1","n":1e999})", "7", ""},
      {"", "7", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Starting from 7 in each row makes an untouched target visible.
    Decimal128 d = *ParseDecimal128("7");
    const base::Error err = d.UnmarshalJSON(c.json);
    if (c.want_error == nullptr) {
      EXPECT_EQ(err, nullptr) << err.Message();
    } else {
      ASSERT_NE(err, nullptr);
      if (*c.want_error != '\0') {
        EXPECT_EQ(err.Message(), c.want_error);
      }
    }
    // Checked after errors too, since the table fixes what a failed call leaves behind.
    EXPECT_EQ(d.String(), c.want_value);
  }
}

}  // namespace decimal128_test
}  // namespace quarro::bson
