#include "legacybson/bson/primitive/decimal128.h"

// The rules themselves (text, parse, BigInt conversions, JSON input) are the shared ones of
// quarro-driver/internal/decimal128/; this file wraps them in this library's types and named
// errors.

namespace legacybson::primitive {

namespace decimal128 = quarro::decimal128;

std::string Decimal128::String() const { return decimal128::String(h_, l_); }

base::Result<ScaledBigInt> Decimal128::BigInt() const {
  if (IsNaN()) return base::Unexpected(ErrParseNaN);
  if (IsInf() != 0) return base::Unexpected(IsInf() < 0 ? ErrParseNegInf : ErrParseInf);
  decimal128::Scaled scaled = decimal128::ToBigInt(h_, l_);
  return ScaledBigInt{primitive::BigInt::FromImpl(std::move(scaled.coefficient)), scaled.exponent};
}

std::string Decimal128::MarshalJSON() const {
  // The text holds only digits, letters, '.', '+' and '-': nothing to escape.
  return "\"" + String() + "\"";
}

base::Error Decimal128::UnmarshalJSON(std::string_view json) {
  return decimal128::UnmarshalJSONInto(json, this);
}

base::Result<Decimal128> ParseDecimal128(std::string_view text) {
  return decimal128::ParseAs<Decimal128>(text);
}

std::optional<Decimal128> ParseDecimal128FromBigInt(const primitive::BigInt& coefficient,
                                                    int64_t exponent) {
  return decimal128::FromBigIntAs<Decimal128>(coefficient.Impl(), exponent);
}

}  // namespace legacybson::primitive
