/*
 * Checks the 128-by-32-bit division against the compiler's own 128-bit arithmetic, and the text
 * form against literal strings. Most words of the finite cases come from High, which takes the
 * unbiased exponent; special values and the second encoding are spelled out as raw bits, since
 * High can make neither. The table loops add a trace before comparing, so a failure shows which
 * row it came from. The tests share no state and may run in any order.
 */
#include "quarro-driver/internal/decimal128/decimal128.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic_for_test.h"

namespace quarro::decimal128 {
namespace decimal128_test {

// __extension__ keeps GCC from warning about the non-standard type in pedantic builds.
__extension__ typedef unsigned __int128 Uint128;

// The first-encoding high word for a coefficient whose top bits are coefficient_high.
uint64_t High(int exponent, uint64_t coefficient_high = 0, bool negative = false) {
  // The exponent must be at least -6176, or the sum turns negative and the cast floods the upper
  // bits; coefficient_high must stay below 2^49, or it runs into the exponent. High(-2) stores
  // 6174 from bit 49 up.
  uint64_t h = (static_cast<uint64_t>(exponent + 6176) << 49) | coefficient_high;
  if (negative) h |= 1ull << 63;
  return h;
}

// 2^64 by 10^9 has a high word smaller than the divisor, so that word must be carried down whole:
// quotient 18446744073, remainder 709551616. All ones by 0xFFFFFFFF divides exactly and leaves
// 0x0000000100000001 in both quotient words.
TEST(Divmod, MatchesWideDivision) {
  const std::vector<std::pair<Uint128, uint32_t>> cases = {
      {0, 7},
      {1, 1},
      {(Uint128{1} << 64), 1000000000},
      {~Uint128{0}, 0xFFFFFFFFu},
      {~Uint128{0}, 1000000000},
      {(Uint128{0x1FFFFFFFFFFFFull} << 64) | 0xFFFFFFFFFFFFFFFFull, 10},
      {(Uint128{0x123456789ABCDEFull} << 64) | 0xFEDCBA9876543210ull, 3},
  };
  for (const auto& [dividend, divisor] : cases) {
    // Traced as two halves because standard streams cannot print a 128-bit integer.
    SCOPED_TRACE(static_cast<uint64_t>(dividend >> 64));
    SCOPED_TRACE(static_cast<uint64_t>(dividend));
    const DivmodResult r =
        Divmod(static_cast<uint64_t>(dividend >> 64), static_cast<uint64_t>(dividend), divisor);
    const Uint128 quotient = dividend / divisor;
    EXPECT_EQ(r.high, static_cast<uint64_t>(quotient >> 64));
    EXPECT_EQ(r.low, static_cast<uint64_t>(quotient));
    EXPECT_EQ(r.remainder, static_cast<uint32_t>(dividend % divisor));
  }
}

// Optional matches only when a message is present, so a Divmod that returned normally would fail
// here.
TEST(DivmodFatal, ZeroDivisorPanics) {
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)Divmod(1, 2, 0); }),
              testing::Optional(testing::HasSubstr("division by zero")));
}

// The notation turns on the adjusted exponent, exponent + digits - 1: plain form needs an exponent
// of at most 0 and an adjusted one of at least -6. At exponent -7, coefficient 1 gives -7 and
// prints 1E-7, while 1000000 gives -1 and prints 0.1000000.
TEST(String, FiniteValues) {
  struct Case {
    uint64_t high;
    uint64_t low;
    const char* want;
  };
  // At the limits the 34 nines add 33 to the exponent: 6111 + 33 = 6144 and -6176 + 33 = -6143.
  const Case cases[] = {
      {High(0), 1, "1"},
      {High(3), 1, "1E+3"},
      {High(-1), 1, "0.1"},
      {High(-2), 1234, "12.34"},
      {High(-2), 100, "1.00"},
      {High(-6), 1, "0.000001"},
      {High(-7), 1, "1E-7"},
      {High(-7), 1000000, "0.1000000"},
      {High(-9), 123, "1.23E-7"},
      {High(-9), 123456789, "0.123456789"},
      {High(1), 105, "1.05E+3"},
      {High(-2, 0, true), 12345, "-123.45"},
      {High(0, 0, true), 0, "-0"},
      {High(0), 0, "0"},
      {High(-3), 0, "0.000"},
      {High(-3, 0, true), 0, "-0.000"},
      {High(-6), 0, "0.000000"},
      {High(-7), 0, "0E-7"},
      {High(3), 0, "0E+3"},
      {High(3, 0, true), 0, "-0E+3"},
      {0, 0, "0E-6176"},
      {High(6111), 0, "0E+6111"},
      {High(-6176), 1, "1E-6176"},
      {High(6111), 1, "1E+6111"},
      // Nine-digit chunk boundaries and a coefficient past the low word.
      {High(0), 1000000000, "1000000000"},
      {High(0), 999999999, "999999999"},
      {High(0, 1), 0, "18446744073709551616"},
      // 10^34 - 1 at both exponent limits.
      {High(6111, 0x1ED09BEAD87C0ull), 0x378D8E63FFFFFFFFull,
       "9.999999999999999999999999999999999E+6144"},
      {High(-6176, 0x1ED09BEAD87C0ull, true), 0x378D8E63FFFFFFFFull,
       "-9.999999999999999999999999999999999E-6143"},
      // The widest coefficient field, 2^113 - 1, prints all 35 digits.
      {High(0, 0x1FFFFFFFFFFFFull), ~0ull, "10384593717069655257060992658440191"},
      {High(-1, 0x1FFFFFFFFFFFFull), ~0ull, "1038459371706965525706099265844019.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(String(c.high, c.low), c.want);
  }
}

TEST(String, SpecialValuesAndSecondEncoding) {
  struct Case {
    uint64_t high;
    uint64_t low;
    const char* want;
  };
  // Bits 61 and 62 select the second encoding, which moves the exponent field down from bit 49 to
  // bit 47. A biased 6179 there is exponent 3, and the coefficient bits set beside it must not
  // show in the text.
  const uint64_t second = 0x6000000000000000ull;
  const Case cases[] = {
      {0x7C00000000000000ull, 0, "NaN"},
      {0xFC00000000000000ull, 5, "NaN"},  // the sign and payload of a NaN are ignored
      {0x7E00000000000000ull, 0, "NaN"},  // signalling
      {0x7800000000000000ull, 0, "Infinity"},
      {0x7BFFFFFFFFFFFFFFull, ~0ull, "Infinity"},
      {0xF800000000000000ull, 0, "-Infinity"},
      // Second encoding: exponent in bits 47..60, coefficient counted as zero.
      {second | (6176ull << 47), 12345, "0"},
      {second | (1ull << 63) | (6179ull << 47) | 0x7FFFFFFFFFFFull, ~0ull, "-0E+3"},
      {second | (6170ull << 47), 1, "0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(String(c.high, c.low), c.want);
  }
}

}  // namespace decimal128_test
}  // namespace quarro::decimal128
