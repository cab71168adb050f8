// Parse, the BigInt conversions and the JSON input declared in decimal128.h.

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "quarro-driver/internal/decimal128/decimal128.h"
#include "quarro-driver/internal/decimal128/decimal128_internal.h"

namespace quarro::decimal128 {

namespace {

// Coefficients below 2^113 and exponent arithmetic on lengths of arbitrary text need more than 64
// bits; GCC's 128-bit integers do both exactly.
__extension__ typedef unsigned __int128 Uint128;
__extension__ typedef __int128 Int128;

constexpr Uint128 Pow10(int n) {
  Uint128 out = 1;
  for (int i = 0; i < n; ++i) out *= 10;
  return out;
}

// The largest coefficient this code makes: 34 nines.
constexpr Uint128 kMaxS = Pow10(34) - 1;
constexpr int kMaxDigits = 34;

constexpr Words kPosInf{0x7800000000000000ull, 0};
constexpr Words kNegInf{0xF800000000000000ull, 0};
constexpr uint64_t kSignBit = 1ull << 63;

base::Error ParseError(std::string_view text) {
  return base::New(fmt::format("cannot parse {} as a decimal128", base::Quote(text)));
}

bool EqualFoldASCII(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// Builds the first encoding. REQUIRES: coefficient <= kMaxS and exponent in -6176..6111.
Words Encode(Uint128 coefficient, bool negative, int exponent) {
  uint64_t high = static_cast<uint64_t>(coefficient >> 64);
  const uint64_t low = static_cast<uint64_t>(coefficient);
  high |= (static_cast<uint64_t>(exponent + internal_decimal::kExponentBias) & 0x3FFF) << 49;
  if (negative) high |= kSignBit;
  return Words{high, low};
}

// The exact value coefficient × 10^exponent, if it can be held: a zero's exponent is clamped into
// range; otherwise factors of ten move between coefficient and exponent only without a remainder.
// The exponent is wide enough that no caller's arithmetic on it can overflow.
std::optional<Words> FromCoefficient(Uint128 coefficient, bool negative, Int128 exponent) {
  if (coefficient == 0) {
    exponent = std::clamp<Int128>(exponent, MinDecimal128Exp, MaxDecimal128Exp);
  }
  while (coefficient > kMaxS) {
    if (coefficient % 10 != 0) return std::nullopt;
    coefficient /= 10;
    if (++exponent > MaxDecimal128Exp) return std::nullopt;
  }
  // Each loop below ends within 34 rounds: a non-zero coefficient either runs out of trailing
  // zeros or outgrows 34 digits.
  while (exponent < MinDecimal128Exp) {
    if (coefficient % 10 != 0) return std::nullopt;
    coefficient /= 10;
    ++exponent;
  }
  while (exponent > MaxDecimal128Exp) {
    coefficient *= 10;
    if (coefficient > kMaxS) return std::nullopt;
    --exponent;
  }
  return Encode(coefficient, negative && coefficient != 0, static_cast<int>(exponent));
}

// The pieces of decimal text: [+-]?\d* then optionally "." \d* then optionally [Ee][+-]?\d+, and
// nothing else. int_part holds the sign and the digits before the point.
struct NumberText {
  std::string_view int_part;
  std::string_view fraction;
  std::string_view exponent;
  bool has_exponent = false;
};

bool SplitNumberText(std::string_view text, NumberText* out) {
  size_t i = 0;
  const size_t n = text.size();
  auto skip_digits = [&] {
    while (i < n && internal_decimal::IsDigit(text[i])) ++i;
  };
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  skip_digits();
  out->int_part = text.substr(0, i);
  if (i < n && text[i] == '.') {
    const size_t start = ++i;
    skip_digits();
    out->fraction = text.substr(start, i - start);
  }
  if (i < n && (text[i] == 'E' || text[i] == 'e')) {
    const size_t start = ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    const size_t digits = i;
    skip_digits();
    if (i == digits) return false;
    out->exponent = text.substr(start, i - start);
    out->has_exponent = true;
  }
  return i == n;
}

// [+-]?\d+ as a signed 64-bit integer; leading zeros are allowed.
std::optional<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const uint64_t limit = negative ? (1ull << 63) : (1ull << 63) - 1;
  uint64_t value = 0;
  for (char c : text) {
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return negative ? static_cast<int64_t>(~value + 1) : static_cast<int64_t>(value);
}

}  // namespace

base::Result<Words> Parse(std::string_view text) {
  if (text.empty()) return base::Unexpected(ParseError(text));

  NumberText parts;
  if (!SplitNumberText(text, &parts)) {
    std::string_view rest = text;
    bool negative = false;
    if (rest[0] == '-' || rest[0] == '+') {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    // NaN is never signed.
    if (EqualFoldASCII(rest, "nan")) return kNaN;
    if (EqualFoldASCII(rest, "inf") || EqualFoldASCII(rest, "infinity")) {
      return negative ? kNegInf : kPosInf;
    }
    return base::Unexpected(ParseError(text));
  }

  int64_t exponent_text = 0;
  if (parts.has_exponent) {
    const std::optional<int64_t> parsed = ParseInt64(parts.exponent);
    if (!parsed) return base::Unexpected(ParseError(text));
    exponent_text = *parsed;
  }
  Int128 exponent = static_cast<Int128>(exponent_text) - static_cast<Int128>(parts.fraction.size());

  // The integer's text: the sign and digits before the point followed by those after it.
  std::string number;
  number.reserve(parts.int_part.size() + parts.fraction.size());
  number.append(parts.int_part).append(parts.fraction);

  // Length limit on the text with every leading and trailing '-' and '0' removed. A leading '+'
  // is kept, and with it the zeros after it, so "+0" followed by 34 digits is refused.
  const size_t trim_left = number.find_first_not_of("-0");
  if (trim_left != std::string::npos) {
    const size_t trim_right = number.find_last_not_of("-0");
    if (trim_right - trim_left + 1 > kMaxDigits + 1) return base::Unexpected(ParseError(text));
  }

  std::string_view digits = number;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Unexpected(ParseError(text));  // "", "+", "-", ".", "E5"

  // Only the significant digits are converted; trailing zeros are counted instead, so text of any
  // length costs one pass. The length limit above leaves at most 35 significant digits.
  const size_t first = digits.find_first_not_of('0');
  std::optional<Words> result;
  if (first == std::string_view::npos) {
    result = FromCoefficient(0, false, exponent);
  } else {
    const size_t last = digits.find_last_not_of('0');
    const size_t significant = last - first + 1;
    size_t trailing_zeros = digits.size() - 1 - last;
    // Implied by the length limit; it keeps the accumulation below within 128 bits.
    if (significant > kMaxDigits + 1) return base::Unexpected(ParseError(text));
    Uint128 coefficient = 0;
    for (size_t i = first; i <= last; ++i) {
      coefficient = coefficient * 10 + static_cast<Uint128>(digits[i] - '0');
    }
    // Dividing by ten while the coefficient has more than 34 digits: possible only while trailing
    // zeros are left, since the last significant digit is not zero.
    if (significant + trailing_zeros > kMaxDigits) {
      const size_t excess = significant + trailing_zeros - kMaxDigits;
      if (excess > trailing_zeros) return base::Unexpected(ParseError(text));
      trailing_zeros -= excess;
      exponent += static_cast<Int128>(excess);
      if (exponent > MaxDecimal128Exp) return base::Unexpected(ParseError(text));
    }
    coefficient *= Pow10(static_cast<int>(trailing_zeros));
    result = FromCoefficient(coefficient, negative, exponent);
  }
  if (!result) return base::Unexpected(ParseError(text));
  // Negative zero keeps its sign: -0, -0.00, -0E+3.
  if (first == std::string_view::npos && text[0] == '-') result->high |= kSignBit;
  return *result;
}

Scaled ToBigInt(uint64_t high, uint64_t low) {
  const bool negative = (high & kSignBit) != 0;
  uint64_t coefficient_high = 0;
  uint64_t coefficient_low = 0;
  int biased;
  if (((high >> 61) & 0x3) == 0x3) {
    // Every coefficient of the second encoding lies beyond the largest: it reads as zero.
    biased = static_cast<int>((high >> 47) & 0x3FFF);
  } else {
    biased = static_cast<int>((high >> 49) & 0x3FFF);
    coefficient_high = high & 0x1FFFFFFFFFFFFull;
    coefficient_low = low;
  }
  // A negative zero has no signed integer form: it comes back as plain zero.
  return Scaled{BigInt::FromWords(coefficient_high, coefficient_low, negative),
                biased - internal_decimal::kExponentBias};
}

std::optional<Words> FromBigInt(const BigInt& coefficient, int64_t exponent) {
  const bool negative = coefficient.Sign() < 0;
  Int128 scale = exponent;
  BigInt magnitude = coefficient.Abs();
  // Bring a magnitude wider than 128 bits down, with the same rule as FromCoefficient: every
  // division by ten must leave no remainder. Above 2^144 (more than 10^43) at least nine more
  // divisions would follow, so dividing by 10^9 at once gives the same answer faster.
  while (magnitude.BitLen() > 144) {
    if (magnitude.DivModAbs(1000000000) != 0) return std::nullopt;
    scale += 9;
    if (scale > MaxDecimal128Exp) return std::nullopt;
  }
  while (magnitude.BitLen() > 128) {
    if (magnitude.DivModAbs(10) != 0) return std::nullopt;
    if (++scale > MaxDecimal128Exp) return std::nullopt;
  }
  const auto [high, low] = *magnitude.MagnitudeWords();
  return FromCoefficient((static_cast<Uint128>(high) << 64) | low, negative, scale);
}

base::Error UnmarshalJSON(std::string_view json, Words* value) {
  if (json == "null") return nullptr;
  // The JSON library reports syntax errors and out-of-range numbers by exception; they become
  // error values here.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    return base::New(e.what());
  }
  std::string text;
  if (doc.is_string()) {
    text = doc.get<std::string>();
  } else if (doc.is_object()) {
    const auto member = doc.find("$numberDecimal");
    if (member == doc.end()) {
      return base::New("not an extended JSON Decimal128: expected key $numberDecimal");
    }
    if (!member->is_string()) {
      return base::New("not an extended JSON Decimal128: expected decimal to be string");
    }
    text = member->get<std::string>();
  } else {
    return base::New("not an extended JSON Decimal128: expected document");
  }
  base::Result<Words> parsed = Parse(text);
  *value = parsed ? *parsed : kNaN;
  return parsed ? nullptr : parsed.error();
}

}  // namespace quarro::decimal128
