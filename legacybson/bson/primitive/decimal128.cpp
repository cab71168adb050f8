#include "legacybson/bson/primitive/decimal128.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strconv.h"
#include "quarro-driver/internal/decimal128/decimal128.h"

namespace legacybson::primitive {

namespace {

// Coefficients below 2^113, and exponent arithmetic on the length of arbitrary text, need more
// than 64 bits; GCC's 128-bit integers do both exactly.
__extension__ typedef unsigned __int128 Uint128;
__extension__ typedef __int128 Int128;

constexpr Uint128 Pow10(int n) {
  Uint128 out = 1;
  for (int i = 0; i < n; ++i) out *= 10;
  return out;
}

constexpr Uint128 kMaxS = Pow10(34) - 1;
constexpr int kMaxDigits = 34;
constexpr int kExponentBias = 6176;
constexpr uint64_t kSignBit = 1ull << 63;

constexpr Decimal128 kNaN(0x7C00000000000000ull, 0);
constexpr Decimal128 kPosInf(0x7800000000000000ull, 0);
constexpr Decimal128 kNegInf(0xF800000000000000ull, 0);

base::Error ParseError(std::string_view text) {
  return base::New(fmt::format("cannot parse {} as a decimal128", base::Quote(text)));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualFold(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// REQUIRES: coefficient <= kMaxS and exponent in -6176..6111.
Decimal128 Encode(Uint128 coefficient, bool negative, int exponent) {
  uint64_t high = static_cast<uint64_t>(coefficient >> 64);
  high |= (static_cast<uint64_t>(exponent + kExponentBias) & 0x3FFF) << 49;
  if (negative) high |= kSignBit;
  return Decimal128(high, static_cast<uint64_t>(coefficient));
}

// The exact value coefficient × 10^exponent if it can be held. The exponent is wide enough that
// no caller's arithmetic on it overflows.
std::optional<Decimal128> FromCoefficient(Uint128 coefficient, bool negative, Int128 exponent) {
  if (coefficient == 0) exponent = std::clamp<Int128>(exponent, MinDecimal128Exp, MaxDecimal128Exp);
  while (coefficient > kMaxS) {
    if (coefficient % 10 != 0) return std::nullopt;
    coefficient /= 10;
    if (++exponent > MaxDecimal128Exp) return std::nullopt;
  }
  // Each loop ends within 34 rounds: a non-zero coefficient runs out of trailing zeros or
  // outgrows 34 digits.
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

// The pieces of [+-]?\d* (\.\d*)? ([Ee][+-]?\d+)? matched against the whole text.
struct NumberText {
  std::string_view int_part;  // sign included
  std::string_view fraction;
  std::string_view exponent;
  bool has_exponent = false;
};

bool SplitNumberText(std::string_view text, NumberText* out) {
  size_t i = 0;
  const size_t n = text.size();
  auto skip_digits = [&] {
    while (i < n && IsDigit(text[i])) ++i;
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

}  // namespace

std::string Decimal128::String() const { return quarro::decimal128::String(h_, l_); }

int Decimal128::IsInf() const {
  if (((h_ >> 58) & 0x1F) != 0x1E) return 0;
  return (h_ & kSignBit) != 0 ? -1 : 1;
}

base::Result<ScaledBigInt> Decimal128::BigInt() const {
  if (IsNaN()) return base::Unexpected(ErrParseNaN);
  if (IsInf() != 0) return base::Unexpected(IsInf() < 0 ? ErrParseNegInf : ErrParseInf);
  const bool negative = (h_ & kSignBit) != 0;
  uint64_t coefficient_high = 0;
  uint64_t coefficient_low = 0;
  int biased;
  if (((h_ >> 61) & 0x3) == 0x3) {
    // Every coefficient of the second form lies beyond the range: it reads as zero.
    biased = static_cast<int>((h_ >> 47) & 0x3FFF);
  } else {
    biased = static_cast<int>((h_ >> 49) & 0x3FFF);
    coefficient_high = h_ & 0x1FFFFFFFFFFFFull;
    coefficient_low = l_;
  }
  return ScaledBigInt{primitive::BigInt::FromWords(coefficient_high, coefficient_low, negative),
                      biased - kExponentBias};
}

std::string Decimal128::MarshalJSON() const {
  // The text holds only digits, letters, '.', '+' and '-': nothing to escape.
  return "\"" + String() + "\"";
}

base::Error Decimal128::UnmarshalJSON(std::string_view json) {
  if (json == "null") return nullptr;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(json.begin(), json.end());
  } catch (const nlohmann::json::exception& e) {
    return base::New(e.what());
  }
  std::string text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_object()) {
    const auto member = value.find("$numberDecimal");
    if (member == value.end()) {
      return base::New("not an extended JSON Decimal128: expected key $numberDecimal");
    }
    if (!member->is_string()) {
      return base::New("not an extended JSON Decimal128: expected decimal to be string");
    }
    text = member->get<std::string>();
  } else {
    return base::New("not an extended JSON Decimal128: expected document");
  }
  base::Result<Decimal128> parsed = ParseDecimal128(text);
  *this = parsed ? *parsed : kNaN;
  return parsed ? nullptr : parsed.error();
}

base::Result<Decimal128> ParseDecimal128(std::string_view text) {
  if (text.empty()) return base::Unexpected(ParseError(text));

  NumberText parts;
  if (!SplitNumberText(text, &parts)) {
    std::string_view rest = text;
    bool negative = false;
    if (rest[0] == '-' || rest[0] == '+') {
      negative = rest[0] == '-';
      rest.remove_prefix(1);
    }
    if (EqualFold(rest, "nan")) return kNaN;  // never signed
    if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) return negative ? kNegInf : kPosInf;
    return base::Unexpected(ParseError(text));
  }

  int64_t exponent_text = 0;
  if (parts.has_exponent) {
    base::Result<int64_t> parsed = base::ParseInt(parts.exponent, 10, 64);
    if (!parsed) return base::Unexpected(ParseError(text));
    exponent_text = *parsed;
  }
  Int128 exponent = static_cast<Int128>(exponent_text) - static_cast<Int128>(parts.fraction.size());

  // The integer part (with its sign) and the fraction digits form the coefficient's text. The
  // length limit counts it with every leading and trailing '-' and '0' removed; a '+' stays, and
  // with it the zeros behind it.
  std::string number;
  number.reserve(parts.int_part.size() + parts.fraction.size());
  number.append(parts.int_part).append(parts.fraction);
  const size_t trim_left = number.find_first_not_of("-0");
  if (trim_left != std::string::npos &&
      number.find_last_not_of("-0") - trim_left + 1 > kMaxDigits + 1) {
    return base::Unexpected(ParseError(text));
  }

  std::string_view digits = number;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return base::Unexpected(ParseError(text));  // ".", "-", "e5"

  // Only the significant digits are converted; trailing zeros are counted, so text of any length
  // costs one pass. The limit above leaves at most 35 significant digits.
  const size_t first = digits.find_first_not_of('0');
  std::optional<Decimal128> result;
  if (first == std::string_view::npos) {
    result = FromCoefficient(0, false, exponent);
  } else {
    const size_t last = digits.find_last_not_of('0');
    const size_t significant = last - first + 1;
    size_t trailing_zeros = digits.size() - 1 - last;
    if (significant > kMaxDigits + 1) return base::Unexpected(ParseError(text));
    Uint128 coefficient = 0;
    for (size_t i = first; i <= last; ++i) {
      coefficient = coefficient * 10 + static_cast<Uint128>(digits[i] - '0');
    }
    // Beyond 34 digits, the division by ten that the value needs can only take trailing zeros.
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
  if (first == std::string_view::npos && text[0] == '-') {
    const auto [high, low] = result->GetBytes();
    return Decimal128(high | kSignBit, low);  // -0, -0.00 keep their sign
  }
  return *result;
}

std::optional<Decimal128> ParseDecimal128FromBigInt(const primitive::BigInt& coefficient,
                                                    int64_t exponent) {
  const bool negative = coefficient.Sign() < 0;
  Int128 scale = exponent;
  primitive::BigInt magnitude = coefficient.Abs();
  // Down to 128 bits with the same rule as FromCoefficient: no division may leave a remainder.
  // Above 2^144 at least nine more divisions follow, so 10^9 at once gives the same answer.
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

}  // namespace legacybson::primitive
