// BigInt: a signed integer of any size, the coefficient type that Decimal128 converts to and from.
// It carries only the arithmetic those conversions need (small multipliers and divisors, decimal
// text, comparison); the members are those of quarro::decimal128::BigIntOf, which holds the
// arithmetic. A plain value type: copies may be read from any thread; mutation of one object
// needs external synchronisation.
//
//   auto n = quarro::bson::BigInt::Parse("-123456789012345678901234567890");
//   n->String();  // "-123456789012345678901234567890"

#pragma once

#include "quarro-driver/internal/decimal128/bigint.h"

namespace quarro::bson {

class BigInt : public decimal128::BigIntOf<BigInt> {
 public:
  using BigIntOf::BigIntOf;
};

}  // namespace quarro::bson
