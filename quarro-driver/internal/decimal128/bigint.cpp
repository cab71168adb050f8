/*
 * Implements sign-and-magnitude integers on 32-bit limbs. Decimal text moves nine digits at a
 * time: Parse builds the magnitude through MulAddAbs and String takes it apart through DivModAbs.
 * These two helpers and FromWords finish with Trim, which leaves one form per value; zero tests,
 * bit lengths and comparisons rely on that form.
 */
#include "quarro-driver/internal/decimal128/bigint.h"

#include <algorithm>
#include <bit>

#include "base/panic.h"
#include "quarro-driver/internal/decimal128/decimal128_internal.h"

namespace quarro::decimal128 {

BigInt::BigInt(int64_t value) {
  // The magnitude of INT64_MIN does not fit in int64_t; negate in unsigned arithmetic.
  const uint64_t magnitude =
      value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
  *this = FromWords(0, magnitude, value < 0);
}

BigInt BigInt::FromWords(uint64_t high, uint64_t low, bool negative) {
  BigInt out;
  out.limbs_ = {static_cast<uint32_t>(low), static_cast<uint32_t>(low >> 32),
                static_cast<uint32_t>(high), static_cast<uint32_t>(high >> 32)};
  out.negative_ = negative;
  out.Trim();
  return out;
}

base::Result<BigInt> BigInt::Parse(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), internal_decimal::IsDigit)) {
    return base::Unexpected(base::New("invalid base-10 integer text"));
  }
  BigInt out;
  // Nine digits at a time: the first chunk takes the odd remainder so the rest are full.
  size_t chunk = digits.size() % 9 == 0 ? 9 : digits.size() % 9;
  // Twenty digits split into chunks of 2, 9 and 9. Nine digits keep value below 10^9 and factor at
  // 10^9, so both fit in uint32_t.
  for (size_t pos = 0; pos < digits.size(); pos += chunk, chunk = 9) {
    uint32_t value = 0;
    uint32_t factor = 1;
    for (size_t i = pos; i < pos + chunk; ++i) {
      value = value * 10 + static_cast<uint32_t>(digits[i] - '0');
      factor *= 10;
    }
    out.MulAddAbs(factor, value);
  }
  // The sign goes on after the loop because a leading chunk of zeros leaves no limbs, and Trim
  // would then clear it, as in "-0000000001". The Trim below turns "-0" into plain zero.
  out.negative_ = negative;
  out.Trim();
  return out;
}

std::string BigInt::String() const {
  if (IsZero()) return "0";
  BigInt rest = Abs();
  std::string reversed;
  while (!rest.IsZero()) {
    uint32_t chunk = rest.DivModAbs(internal_decimal::kNineDigits);
    // Lower chunks need all nine digits, zeros included, while the top one stops after its last
    // nonzero digit: 1000000005 gives 5 and eight zeros, then 1.
    for (int i = 0; i < 9 && (chunk != 0 || !rest.IsZero()); ++i) {
      reversed.push_back(static_cast<char>('0' + chunk % 10));
      chunk /= 10;
    }
  }
  if (negative_) reversed.push_back('-');
  return std::string(reversed.rbegin(), reversed.rend());
}

int BigInt::Sign() const {
  if (IsZero()) return 0;
  return negative_ ? -1 : 1;
}

BigInt BigInt::Abs() const {
  BigInt out = *this;
  out.negative_ = false;
  return out;
}

BigInt BigInt::Neg() const {
  BigInt out = *this;
  out.negative_ = !negative_ && !IsZero();
  return out;
}

size_t BigInt::BitLen() const {
  if (IsZero()) return 0;
  // Needs a nonzero top limb. 2^32 is stored as limbs {0, 1}, giving 32 + 1 = 33 bits.
  return (limbs_.size() - 1) * 32 + static_cast<size_t>(std::bit_width(limbs_.back()));
}

std::optional<std::pair<uint64_t, uint64_t>> BigInt::MagnitudeWords() const {
  if (limbs_.size() > 4) return std::nullopt;
  uint32_t limb[4] = {0, 0, 0, 0};
  std::copy(limbs_.begin(), limbs_.end(), limb);
  return std::pair<uint64_t, uint64_t>{(static_cast<uint64_t>(limb[3]) << 32) | limb[2],
                                       (static_cast<uint64_t>(limb[1]) << 32) | limb[0]};
}

int BigInt::CmpAbs(const BigInt& x, const BigInt& y) {
  // A longer magnitude is the larger one only because neither has zero limbs at the top.
  if (x.limbs_.size() != y.limbs_.size()) return x.limbs_.size() < y.limbs_.size() ? -1 : 1;
  for (size_t i = x.limbs_.size(); i-- > 0;) {
    if (x.limbs_[i] != y.limbs_[i]) return x.limbs_[i] < y.limbs_[i] ? -1 : 1;
  }
  return 0;
}

uint32_t BigInt::DivModAbs(uint32_t divisor) {
  if (divisor == 0) base::Panic("BigInt: division by zero");
  uint64_t remainder = 0;
  for (size_t i = limbs_.size(); i-- > 0;) {
    // The remainder is below the divisor, so current fits in 64 bits and each quotient digit in
    // 32.
    const uint64_t current = (remainder << 32) | limbs_[i];
    limbs_[i] = static_cast<uint32_t>(current / divisor);
    remainder = current % divisor;
  }
  Trim();
  return static_cast<uint32_t>(remainder);
}

void BigInt::MulAddAbs(uint32_t factor, uint32_t addend) {
  uint64_t carry = addend;
  for (uint32_t& limb : limbs_) {
    // Cannot overflow: (2^32 - 1)^2 + (2^32 - 1) is below 2^64. The carry stays under 2^32, so one
    // extra limb is enough.
    const uint64_t current = static_cast<uint64_t>(limb) * factor + carry;
    limb = static_cast<uint32_t>(current);
    carry = current >> 32;
  }
  if (carry != 0) limbs_.push_back(static_cast<uint32_t>(carry));
  Trim();
}

std::strong_ordering operator<=>(const BigInt& x, const BigInt& y) {
  if (x.Sign() != y.Sign()) return x.Sign() <=> y.Sign();
  const int abs = BigInt::CmpAbs(x, y);
  // For negative numbers the larger magnitude is the smaller number.
  return x.negative_ ? 0 <=> abs : abs <=> 0;
}

// Equality compares limbs and sign directly, so a leftover zero limb or a negative zero would make
// equal values differ.
void BigInt::Trim() {
  while (!limbs_.empty() && limbs_.back() == 0) limbs_.pop_back();
  if (limbs_.empty()) negative_ = false;
}

}  // namespace quarro::decimal128
