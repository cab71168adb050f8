// The rules of an IEEE 754-2008 128-bit decimal (binary integer decimal encoding) given as its
// two 64-bit words: the text form, the exact parse of decimal text, the conversions to and from a
// BigInt coefficient and exponent, the predicates and the JSON input, with the 128-by-32-bit
// division the digit loop is built on. Not part of any library's interface: the Decimal128 value
// types of both BSON libraries (`quarro::bson::Decimal128`, `legacybson::primitive::Decimal128`)
// are thin wrappers over these, each keeping its own type, type name and named errors.
// Pure functions; safe from any number of threads.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarro-driver/internal/decimal128/bigint.h"

namespace quarro::decimal128 {

// Smallest and largest exponent of a finite value (the biased exponent 0 and 12287).
inline constexpr int MinDecimal128Exp = -6176;
inline constexpr int MaxDecimal128Exp = 6111;

// The result of dividing a 128-bit number, given as its high and low words, by a 32-bit divisor.
struct DivmodResult {
  uint64_t high;
  uint64_t low;
  uint32_t remainder;
};

// Divides high * 2^64 + low by divisor.
// REQUIRES: divisor != 0 (a zero divisor is a programming error and panics).
DivmodResult Divmod(uint64_t high, uint64_t low, uint32_t divisor);

// The text form of the value: "NaN", "Infinity", "-Infinity", or the to-scientific-string form of
// the General Decimal Arithmetic ("1E+3", "12.34", "-0.000", "1.23E-7"). The high word holds the
// sign (bit 63), the combination field and exponent, and the top coefficient bits; the low word the
// low 64 coefficient bits.
std::string String(uint64_t high, uint64_t low);

// The two words of a value, high first.
struct Words {
  uint64_t high = 0;
  uint64_t low = 0;
};

// The NaN the parse gives for "NaN" and the JSON input keeps after a failed parse.
inline constexpr Words kNaN{0x7C00000000000000ull, 0};

constexpr bool IsNaN(uint64_t high) { return ((high >> 58) & 0x1F) == 0x1F; }
// 1 for positive infinity, -1 for negative infinity, 0 otherwise.
constexpr int IsInf(uint64_t high) {
  if (((high >> 58) & 0x1F) != 0x1E) return 0;
  return (high >> 63) != 0 ? -1 : 1;
}

// Parses decimal text: [+-]digits[.digits][(E|e)[+-]digits] with at least one digit in the
// coefficient, or NaN, Inf, Infinity in any letter case after an optional sign (NaN is never
// signed). Nothing rounds: text that needs rounding fails with "cannot parse \"text\" as a
// decimal128", as does every other failure. A zero written with a leading '-' keeps its sign.
// Linear in the length of the text: trailing zeros are counted, not converted.
[[nodiscard]] base::Result<Words> Parse(std::string_view text);

// A finite value as coefficient × 10^exponent.
struct Scaled {
  BigInt coefficient;
  int exponent = 0;
};

// The signed coefficient and the exponent. A zero of either sign gives a plain zero; the second
// encoding's coefficient (always beyond the largest) reads as zero.
// REQUIRES: the value is finite (neither IsNaN nor IsInf).
Scaled ToBigInt(uint64_t high, uint64_t low);

// The value coefficient × 10^exponent, moving factors of ten between the two so that the
// coefficient has at most 34 digits and the exponent lies in -6176..6111. Nothing when that needs
// rounding or the value is too large.
[[nodiscard]] std::optional<Words> FromBigInt(const BigInt& coefficient, int64_t exponent);

// The JSON input of a Decimal128 held in *value: exactly "null" leaves it unchanged; otherwise the
// JSON must be a string of decimal text or an object whose "$numberDecimal" member is such a
// string (other members are ignored). The text's Parse result is stored, kNaN after a parse
// failure, whose error is returned. JSON errors ("not an extended JSON Decimal128: ...", the JSON
// reader's own texts) leave *value unchanged.
[[nodiscard]] base::Error UnmarshalJSON(std::string_view json, Words* value);

// The three above for a library's own Decimal128 type D, built from its words as D(high, low) and
// giving them back through GetBytes() as {high, low}.
template <class D>
[[nodiscard]] base::Result<D> ParseAs(std::string_view text) {
  const base::Result<Words> words = Parse(text);
  if (!words) return base::Unexpected(words.error());
  return D(words->high, words->low);
}

template <class D>
[[nodiscard]] std::optional<D> FromBigIntAs(const BigInt& coefficient, int64_t exponent) {
  const std::optional<Words> words = FromBigInt(coefficient, exponent);
  if (!words) return std::nullopt;
  return D(words->high, words->low);
}

template <class D>
[[nodiscard]] base::Error UnmarshalJSONInto(std::string_view json, D* value) {
  const auto [high, low] = value->GetBytes();
  Words words{high, low};
  base::Error err = UnmarshalJSON(json, &words);
  *value = D(words.high, words.low);
  return err;
}

}  // namespace quarro::decimal128
