// BigInt: a signed integer of any size, the coefficient type that Decimal128 converts to and from.
// It carries only the arithmetic those conversions need (small multipliers and divisors, decimal
// text, comparison); the members are those of quarro::decimal128::BigIntOf, which holds the
// arithmetic. A plain value type: copies may be read from any thread; changing one object needs
// external synchronisation.
//
//   auto n = legacybson::primitive::BigInt::Parse("-123456789012345678901234567890");
//   n->String();  // "-123456789012345678901234567890"

#pragma once

#include <string_view>

#include "quarro-driver/internal/decimal128/bigint.h"

namespace legacybson::primitive {

class BigInt : public quarro::decimal128::BigIntOf<BigInt> {
 public:
  static constexpr std::string_view kTypeName = "primitive.BigInt";

  using BigIntOf::BigIntOf;
};

}  // namespace legacybson::primitive
