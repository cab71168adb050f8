// Constants and a character test that the decimal128 files (the encoding, the parser and the big
// integer) share. Internal to quarro-driver/internal/decimal128/.

#pragma once

#include <cstdint>

namespace quarro::decimal128::internal_decimal {

// The encoded exponent is the value's exponent plus this bias.
inline constexpr int kExponentBias = 6176;

// 10^9: the largest power of ten that fits a 32-bit word, so nine digits at a time.
inline constexpr uint32_t kNineDigits = 1000000000;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace quarro::decimal128::internal_decimal
