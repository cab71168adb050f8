// The signed integer of any size behind the BigInt types of the BSON libraries, and BigIntOf, the
// template those types are made from. Not part of any library's interface: each BSON library
// declares its own BigInt type as
//
//   class BigInt : public quarro::decimal128::BigIntOf<BigInt> {
//    public:
//     using BigIntOf::BigIntOf;
//   };
//
// so the types stay apart (a registry or a type name tells them apart) while the arithmetic is
// written once. It carries only what the Decimal128 conversions need (small multipliers and
// divisors, decimal text, comparison). Plain value types: copies may be read from any thread;
// changing one object needs external synchronisation.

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

namespace quarro::decimal128 {

class BigInt {
 public:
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

// BigInt's interface on a library's own type Self (see the top of this file). Every member does
// what BigInt's member of the same name does; only Self values mix with each other.
template <class Self>
class BigIntOf {
 public:
  BigIntOf() = default;
  explicit BigIntOf(int64_t value) : impl_(value) {}

  static Self FromWords(uint64_t high, uint64_t low, bool negative = false) {
    return FromImpl(BigInt::FromWords(high, low, negative));
  }
  [[nodiscard]] static base::Result<Self> Parse(std::string_view text) {
    base::Result<BigInt> parsed = BigInt::Parse(text);
    if (!parsed) return base::Unexpected(parsed.error());
    return FromImpl(std::move(*parsed));
  }

  std::string String() const { return impl_.String(); }
  int Sign() const { return impl_.Sign(); }
  bool IsZero() const { return impl_.IsZero(); }
  Self Abs() const { return FromImpl(impl_.Abs()); }
  Self Neg() const { return FromImpl(impl_.Neg()); }
  size_t BitLen() const { return impl_.BitLen(); }
  std::optional<std::pair<uint64_t, uint64_t>> MagnitudeWords() const {
    return impl_.MagnitudeWords();
  }
  static int CmpAbs(const Self& x, const Self& y) { return BigInt::CmpAbs(x.impl_, y.impl_); }
  uint32_t DivModAbs(uint32_t divisor) { return impl_.DivModAbs(divisor); }
  void MulAddAbs(uint32_t factor, uint32_t addend) { impl_.MulAddAbs(factor, addend); }

  // The shared integer, for the shared Decimal128 conversions.
  const BigInt& Impl() const { return impl_; }
  static Self FromImpl(BigInt impl) {
    Self out;
    static_cast<BigIntOf&>(out).impl_ = std::move(impl);
    return out;
  }

  friend bool operator==(const Self& x, const Self& y) { return x.impl_ == y.impl_; }
  friend std::strong_ordering operator<=>(const Self& x, const Self& y) {
    return x.impl_ <=> y.impl_;
  }

 private:
  BigInt impl_;
};

}  // namespace quarro::decimal128
