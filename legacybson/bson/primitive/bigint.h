// BigInt: a signed integer of any size, the coefficient type that Decimal128 converts to and from.
// It carries only the arithmetic those conversions need (small multipliers and divisors, decimal
// text, comparison). A plain value type: copies may be read from any thread; changing one object
// needs external synchronisation.
//
//   auto n = legacybson::primitive::BigInt::Parse("-123456789012345678901234567890");
//   n->String();  // "-123456789012345678901234567890"

#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace legacybson::primitive {

class BigInt {
 public:
  static constexpr std::string_view kTypeName = "primitive.BigInt";

  // Zero.
  BigInt() = default;
  explicit BigInt(int64_t value);

  // The integer high * 2^64 + low, negated when negative is set (a zero magnitude stays zero).
  static BigInt FromWords(uint64_t high, uint64_t low, bool negative = false);

  // Base-10 text with an optional leading '+' or '-' and at least one digit; nothing else.
  [[nodiscard]] static base::Result<BigInt> Parse(std::string_view text);

  // Base-10 text, with a leading '-' when negative.
  std::string String() const;

  // -1, 0 or 1.
  int Sign() const;
  bool IsZero() const { return limbs_.empty(); }
  BigInt Abs() const;
  BigInt Neg() const;

  // Number of bits of the magnitude (0 for zero).
  size_t BitLen() const;

  // The magnitude as {high, low} words when it fits in 128 bits.
  std::optional<std::pair<uint64_t, uint64_t>> MagnitudeWords() const;

  // Compares |x| with |y|: -1, 0 or 1.
  static int CmpAbs(const BigInt& x, const BigInt& y);

  // Divides the magnitude by divisor in place, truncating, and returns the remainder of the
  // magnitude. The sign is kept unless the quotient is zero.
  // REQUIRES: divisor != 0.
  uint32_t DivModAbs(uint32_t divisor);

  // magnitude = magnitude * factor + addend, in place; the sign is kept.
  void MulAddAbs(uint32_t factor, uint32_t addend);

  friend bool operator==(const BigInt&, const BigInt&) = default;
  friend std::strong_ordering operator<=>(const BigInt& x, const BigInt& y);

 private:
  void Trim();

  // Magnitude in 32-bit limbs, least significant first, with no zero limb at the top; zero has
  // no limbs and is never negative.
  std::vector<uint32_t> limbs_;
  bool negative_ = false;
};

}  // namespace legacybson::primitive
