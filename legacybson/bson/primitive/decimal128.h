// Decimal128: the older library's 128-bit decimal (BSON type 0x13), an IEEE 754-2008 decimal128
// in the binary integer decimal encoding, with its text and JSON forms and exact conversions from
// text and from a BigInt coefficient and exponent. Nothing ever rounds: text or integers that
// cannot be held exactly are refused. A small immutable value; safe from any number of threads.
//
//   auto d = legacybson::primitive::ParseDecimal128("1.050E+3");  // d->String() == "1050"

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/reflect/type.h"
#include "legacybson/bson/primitive/bigint.h"
#include "quarro-driver/internal/decimal128/decimal128.h"

namespace legacybson::primitive {

inline constexpr int MaxDecimal128Exp = quarro::decimal128::MaxDecimal128Exp;  // 6111
inline constexpr int MinDecimal128Exp = quarro::decimal128::MinDecimal128Exp;  // -6176

// Returned by Decimal128::BigInt for values that have no integer form.
inline const base::Error ErrParseNaN = base::New("cannot parse NaN as a *primitive.BigInt");
inline const base::Error ErrParseInf = base::New("cannot parse Infinity as a *primitive.BigInt");
inline const base::Error ErrParseNegInf =
    base::New("cannot parse -Infinity as a *primitive.BigInt");

// A finite decimal as coefficient × 10^exponent.
struct ScaledBigInt {
  primitive::BigInt coefficient;
  int exponent = 0;
};

class Decimal128 {
 public:
  static constexpr std::string_view kTypeName = "primitive.Decimal128";

  // Both words zero: zero with exponent -6176.
  constexpr Decimal128() = default;
  constexpr Decimal128(uint64_t high, uint64_t low) : h_(high), l_(low) {}

  // The two words, high first. In BSON bytes the low word comes first, each little-endian.
  std::pair<uint64_t, uint64_t> GetBytes() const { return {h_, l_}; }

  // "NaN", "Infinity", "-Infinity" or the scientific-string form ("1E+3", "12.34", "-0").
  std::string String() const;

  // The signed coefficient and the exponent of a finite value; a zero of either sign gives a
  // plain zero. Errors: ErrParseNaN, ErrParseInf, ErrParseNegInf.
  [[nodiscard]] base::Result<ScaledBigInt> BigInt() const;

  bool IsNaN() const { return quarro::decimal128::IsNaN(h_); }
  // 1 for positive infinity, -1 for negative infinity, 0 otherwise.
  int IsInf() const { return quarro::decimal128::IsInf(h_); }
  // True only for the all-zero bit pattern; the zero parsed from "0" (exponent 0) is not IsZero.
  bool IsZero() const { return h_ == 0 && l_ == 0; }

  // String() as a JSON string.
  std::string MarshalJSON() const;
  // Accepts exactly "null" (no change), a JSON string of decimal text, or an object whose
  // "$numberDecimal" member is such a string. The parse result is taken even when it failed, so
  // after a parse error the value is NaN; the other errors leave it unchanged.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view json);

  friend constexpr bool operator==(const Decimal128&, const Decimal128&) = default;

 private:
  uint64_t h_ = 0;
  uint64_t l_ = 0;
};

constexpr Decimal128 NewDecimal128(uint64_t high, uint64_t low) { return Decimal128(high, low); }

// Decimal text: [+-]digits[.digits][(E|e)[+-]digits], or NaN, Inf, Infinity in any letter case
// after an optional sign. Failures give "cannot parse \"text\" as a decimal128". Linear in the
// length of the text.
[[nodiscard]] base::Result<Decimal128> ParseDecimal128(std::string_view text);

// coefficient × 10^exponent, moving factors of ten between the two so that the coefficient has
// at most 34 digits and the exponent lies in -6176..6111; nothing when that needs rounding. The
// caller's integer is not changed.
[[nodiscard]] std::optional<Decimal128> ParseDecimal128FromBigInt(
    const primitive::BigInt& coefficient, int64_t exponent);

TANDRY_DESCRIBED(Decimal128);

}  // namespace legacybson::primitive
