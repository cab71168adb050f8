// Decimal128: the value of a BSON decimal128 element (type 0x13), an IEEE 754-2008 128-bit decimal
// floating-point number in the binary integer decimal encoding, with its text and JSON forms and
// exact conversions from text and from a BigInt coefficient and exponent. Values never round: text
// or integers that cannot be held exactly are refused. A small immutable value; every operation is
// safe from any number of threads.
//
//   auto d = quarro::bson::ParseDecimal128("1.050E+3");  // d->String() == "1050"

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/reflect/type.h"
#include "quarro-driver/bson/bigint.h"
#include "quarro-driver/internal/decimal128/decimal128.h"

namespace quarro::bson {

inline constexpr int MinDecimal128Exp = decimal128::MinDecimal128Exp;  // -6176
inline constexpr int MaxDecimal128Exp = decimal128::MaxDecimal128Exp;  // 6111

// Returned by Decimal128::BigInt for values that have no integer form.
inline const base::Error& ErrParseNaN =
    base::Sentinel(base::New("cannot parse NaN as a quarro::bson::BigInt"));
inline const base::Error& ErrParseInf =
    base::Sentinel(base::New("cannot parse Infinity as a quarro::bson::BigInt"));
inline const base::Error& ErrParseNegInf =
    base::Sentinel(base::New("cannot parse -Infinity as a quarro::bson::BigInt"));

// A finite decimal as coefficient × 10^exponent.
struct ScaledBigInt {
  BigInt coefficient;
  int exponent = 0;
};

class Decimal128 {
 public:
  // Both words zero: the number zero with exponent -6176 (text "0E-6176").
  constexpr Decimal128() = default;
  constexpr Decimal128(uint64_t high, uint64_t low) : h_(high), l_(low) {}

  // The two words, high first. In BSON bytes the low word comes first, each word little-endian.
  std::pair<uint64_t, uint64_t> GetBytes() const { return {h_, l_}; }

  // "NaN", "Infinity", "-Infinity" or the scientific-string form ("1E+3", "12.34", "-0").
  std::string String() const;

  // The coefficient and exponent of a finite value. A zero of either sign gives a plain zero.
  // Errors: ErrParseNaN, ErrParseInf, ErrParseNegInf.
  [[nodiscard]] base::Result<ScaledBigInt> BigInt() const;

  bool IsNaN() const { return decimal128::IsNaN(h_); }
  // 1 for positive infinity, -1 for negative infinity, 0 otherwise.
  int IsInf() const { return decimal128::IsInf(h_); }
  // True only for the all-zero bit pattern; a zero with any other exponent (as parsed from "0") or
  // with the sign bit is not IsZero.
  bool IsZero() const { return h_ == 0 && l_ == 0; }

  // The text form as a JSON string, for example "\"1.5\"".
  std::string MarshalJSON() const;

  // Accepts JSON null (exactly "null"; no change), a JSON string holding decimal text, or an object
  // whose "$numberDecimal" member is such a string (other members are ignored). After a parse
  // failure of the text the value is NaN.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view json);

  friend constexpr bool operator==(const Decimal128&, const Decimal128&) = default;

 private:
  uint64_t h_ = 0;
  uint64_t l_ = 0;
};

// The value with the given high and low words.
constexpr Decimal128 NewDecimal128(uint64_t high, uint64_t low) { return Decimal128(high, low); }

// Parses decimal text: [+-]digits[.digits][(E|e)[+-]digits] with at least one digit in the
// coefficient, or NaN, Inf, Infinity in any letter case after an optional sign. Text that needs
// rounding fails with "cannot parse \"text\" as a decimal128"; a failed parse stands for NaN, which
// is what UnmarshalJSON keeps after one.
[[nodiscard]] base::Result<Decimal128> ParseDecimal128(std::string_view text);

// The value coefficient × 10^exponent, moving factors of ten between the two so that the
// coefficient has at most 34 digits and the exponent lies in -6176..6111. Nothing when that needs
// rounding or the value is too large. The caller's integer is not changed.
[[nodiscard]] std::optional<Decimal128> ParseDecimal128FromBigInt(const bson::BigInt& coefficient,
                                                                  int64_t exponent);

TANDRY_DESCRIBED(Decimal128);

}  // namespace quarro::bson
