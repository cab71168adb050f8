#include "quarro-driver/internal/decimal128/decimal128.h"

#include <iterator>

#include <fmt/format.h>

#include "base/panic.h"
#include "quarro-driver/internal/decimal128/decimal128_internal.h"

namespace quarro::decimal128 {

namespace {

constexpr uint64_t kLow32 = 0xFFFFFFFFull;
constexpr uint64_t kExponentMask = 0x3FFF;
constexpr uint64_t kCoefficientHighMask = 0x1FFFFFFFFFFFFull;  // 49 bits above the low word

// Nine decimal digits per division, at most five divisions: 45 digits cover the largest 113-bit
// coefficient field (35 digits) with room to spare.
constexpr int kDigitBuffer = 48;

}  // namespace

DivmodResult Divmod(uint64_t high, uint64_t low, uint32_t divisor) {
  if (divisor == 0) base::Panic("decimal128: division by zero");
  // Schoolbook division over four 32-bit limbs, most significant first. The running remainder is
  // below the divisor, so remainder * 2^32 + limb fits in 64 bits.
  const uint64_t limbs[4] = {high >> 32, high & kLow32, low >> 32, low & kLow32};
  uint64_t quotient[4];
  uint64_t remainder = 0;
  for (int i = 0; i < 4; ++i) {
    const uint64_t current = (remainder << 32) | limbs[i];
    quotient[i] = current / divisor;
    remainder = current % divisor;
  }
  return DivmodResult{(quotient[0] << 32) | quotient[1], (quotient[2] << 32) | quotient[3],
                      static_cast<uint32_t>(remainder)};
}

std::string String(uint64_t high, uint64_t low) {
  const bool negative = (high >> 63) != 0;
  const uint64_t combination = (high >> 58) & 0x1F;
  if (combination == 0x1F) return "NaN";
  if (combination == 0x1E) return negative ? "-Infinity" : "Infinity";

  int exponent;
  uint64_t coefficient_high = 0;
  uint64_t coefficient_low = 0;
  if (((high >> 61) & 0x3) == 0x3) {
    // Second encoding: the exponent sits two bits lower and the coefficient would exceed the
    // largest allowed one, so the value counts as zero.
    exponent = static_cast<int>((high >> 47) & kExponentMask) - internal_decimal::kExponentBias;
  } else {
    exponent = static_cast<int>((high >> 49) & kExponentMask) - internal_decimal::kExponentBias;
    coefficient_high = high & kCoefficientHighMask;
    coefficient_low = low;
  }

  // Coefficient digits, written right to left, nine per round.
  char buffer[kDigitBuffer];
  int start = kDigitBuffer;
  do {
    const DivmodResult step =
        Divmod(coefficient_high, coefficient_low, internal_decimal::kNineDigits);
    coefficient_high = step.high;
    coefficient_low = step.low;
    uint32_t chunk = step.remainder;
    for (int i = 0; i < 9; ++i) {
      buffer[--start] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  } while ((coefficient_high | coefficient_low) != 0);
  while (start < kDigitBuffer - 1 && buffer[start] == '0') ++start;
  const char* digits = buffer + start;
  const int count = kDigitBuffer - start;

  const int adjusted = exponent + count - 1;
  std::string out;
  out.reserve(static_cast<size_t>(count) + 12);
  if (negative) out.push_back('-');
  if (exponent <= 0 && adjusted >= -6) {
    // Plain notation: -exponent digits after the point, padded with zeros in front.
    const int fraction = -exponent;
    if (fraction == 0) {
      out.append(digits, static_cast<size_t>(count));
    } else if (count > fraction) {
      out.append(digits, static_cast<size_t>(count - fraction));
      out.push_back('.');
      out.append(digits + (count - fraction), static_cast<size_t>(fraction));
    } else {
      out.append("0.");
      out.append(static_cast<size_t>(fraction - count), '0');
      out.append(digits, static_cast<size_t>(count));
    }
    return out;
  }
  // Scientific notation: one digit before the point, the adjusted exponent after an E.
  out.push_back(digits[0]);
  if (count > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<size_t>(count - 1));
  }
  out.push_back('E');
  if (adjusted >= 0) out.push_back('+');
  fmt::format_to(std::back_inserter(out), "{}", adjusted);
  return out;
}

}  // namespace quarro::decimal128
