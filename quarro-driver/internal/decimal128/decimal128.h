// The text form of an IEEE 754-2008 128-bit decimal (binary integer decimal encoding) given as its
// two 64-bit words, and the 128-by-32-bit division the digit loop is built on. Not part of the
// library's interface: the BSON value type `quarro::bson::Decimal128` calls these.
// Pure functions; safe from any number of threads.

#pragma once

#include <cstdint>
#include <string>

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

}  // namespace quarro::decimal128
