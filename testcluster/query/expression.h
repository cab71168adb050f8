// Aggregation expressions, evaluated over one document in the server's cross-type order: field
// paths (through arrays), the variables $$ROOT, $$CURRENT, $$REMOVE (and $$this, $$value inside
// $reduce), $literal, objects and arrays of expressions, and the operators $eq $ne $gt $gte $lt
// $lte $cmp, $and $or $not, $in, $cond, $ifNull, $abs, $mod, $type, $toBool, $toInt, $indexOfCP,
// $regexMatch, $objectToArray, $arrayToObject, $size, $arrayElemAt, $first, $reduce, $setUnion,
// $setDifference, $setIntersection, $allElementsTrue, $toHashedIndexKey and
// $_internalKeyStringValue. Other operators fail with NotImplemented naming them. Errors carry
// the server's codes. Pure functions; safe from any thread.

#pragma once

#include <optional>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// Expressions nest at most this deep (deeper fails with 15 Overflow).
inline constexpr int kMaxExpressionDepth = 100;

// The expression's value over root; nullopt for a missing value.
[[nodiscard]] base::Result<std::optional<Value>> EvaluateExpression(const Value& expr,
                                                                    const Document& root);

// Checks an expression's shape without a document: operator names, argument counts, named
// arguments, variables and depth. Errors that depend on values are left to evaluation.
[[nodiscard]] base::Error ValidateExpression(const Value& expr);

// The server's reading of a value as a condition; a missing value is false.
bool ExpressionTruthy(const std::optional<Value>& v);

}  // namespace testcluster
