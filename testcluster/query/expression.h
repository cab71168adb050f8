// Aggregation expressions, evaluated over one document in the server's cross-type order: field
// paths (through arrays), the variables $$ROOT, $$CURRENT, $$REMOVE (and $$this, $$value inside
// $reduce), $literal, objects and arrays of expressions, and the operators $eq $ne $gt $gte $lt
// $lte $cmp, $and $or $not, $in, $cond, $ifNull, the arithmetic $add $subtract $multiply $divide
// $mod $abs $round, the strings' $concat $substrCP $toUpper $toLower $split $strLenCP $indexOfCP,
// the dates' $dateToString, the conversions $convert $toInt $toLong $toDouble $toString $toDate
// $toBool, $type, $regexMatch, $objectToArray, $arrayToObject, $size, $arrayElemAt, $first,
// $reduce, $setUnion, $setDifference, $setIntersection, $allElementsTrue, $toHashedIndexKey and
// $_internalKeyStringValue (arithmetic, strings, dates and conversions in expression_scalar.h).
// Other operators fail with NotImplemented naming them. Errors carry the server's codes. Pure
// functions; safe from any thread.

#pragma once

#include <optional>
#include <span>
#include <string_view>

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

// A list operator ({$op: [arguments]}, or {$op: argument}) found by name once, for a caller that
// evaluates the arguments itself (a filter compiled for many documents) and then applies the
// operator to their values through ApplyListOperator: the outcome and the errors are
// EvaluateExpression's. Null for another name, for the operators that do not evaluate every
// argument first ($and, $or, $ifNull) and for a count of arguments the operator refuses.
struct ListOperator;
const ListOperator* FindListOperator(std::string_view name, size_t args);
// The operator over its arguments' values (null for a missing one): its value (null for a
// missing one) is *held, set here, or a constant that lives as long as the program (true and
// false). REQUIRES: args holds the count the operator was found for.
[[nodiscard]] base::Result<const Value*> ApplyListOperator(const ListOperator& op,
                                                           std::span<const Value* const> args,
                                                           std::optional<Value>* held);
// {$_internalKeyStringValue: {input: ...}} (no collation) over the input's value (null for a
// missing one).
[[nodiscard]] base::Result<std::optional<Value>> KeyStringValue(const Value* input);

// The server's reading of a value as a condition; a missing value is false.
bool ExpressionTruthy(const std::optional<Value>& v);

}  // namespace testcluster
