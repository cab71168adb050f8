#include "quarro-driver/bson/decimal128.h"

#include <fmt/format.h>

#include "base/reflect/describe.h"

// The rules themselves (text, parse, BigInt conversions, JSON input) live in
// quarro-driver/internal/decimal128/, shared with the older BSON library; this file wraps them in
// this library's types and named errors.

namespace quarro::bson {

std::string Decimal128::String() const { return decimal128::String(h_, l_); }

base::Result<ScaledBigInt> Decimal128::BigInt() const {
  if (IsNaN()) return base::Unexpected(ErrParseNaN);
  if (IsInf() != 0) return base::Unexpected(IsInf() < 0 ? ErrParseNegInf : ErrParseInf);
  decimal128::Scaled scaled = decimal128::ToBigInt(h_, l_);
  return ScaledBigInt{bson::BigInt::FromImpl(std::move(scaled.coefficient)), scaled.exponent};
}

std::string Decimal128::MarshalJSON() const {
  // The text form holds only digits, letters, '.', '+' and '-': nothing to escape.
  return fmt::format("\"{}\"", String());
}

base::Error Decimal128::UnmarshalJSON(std::string_view json) {
  return decimal128::UnmarshalJSONInto(json, this);
}

base::Result<Decimal128> ParseDecimal128(std::string_view text) {
  return decimal128::ParseAs<Decimal128>(text);
}

std::optional<Decimal128> ParseDecimal128FromBigInt(const bson::BigInt& coefficient,
                                                    int64_t exponent) {
  return decimal128::FromBigIntAs<Decimal128>(coefficient.Impl(), exponent);
}

// Descriptions of the types declared in the header.
TANDRY_DEFINE_OPAQUE(Decimal128, "bson.Decimal128", kStruct)

}  // namespace quarro::bson
