// Not part of the query library's interface: the arithmetic, string, date and conversion
// operators of aggregation expressions, as functions over their arguments' values (null for a
// missing one), which expression.cpp evaluates and hands over. Each keeps the server's type
// rules (int32 sums that overflow become int64, int64 ones double; a date plus numbers is a
// date; null or missing arguments give null) and fails with the server's codes. Decimal operands
// of arithmetic fail with NotImplemented. Pure functions; safe from any thread.

#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster::expression_scalar {

using Opt = std::optional<Value>;
using Res = base::Result<Opt>;
using Args = std::span<const Value* const>;

[[nodiscard]] Res Add(Args args);
[[nodiscard]] Res Subtract(const Value* a, const Value* b);
[[nodiscard]] Res Multiply(Args args);
[[nodiscard]] Res Divide(const Value* a, const Value* b);
// place: null for none (0).
[[nodiscard]] Res Round(const Value* v, const Value* place);

[[nodiscard]] Res Concat(Args args);
[[nodiscard]] Res SubstrCP(const Value* s, const Value* start, const Value* length);
[[nodiscard]] Res ToUpper(const Value* s);
[[nodiscard]] Res ToLower(const Value* s);
[[nodiscard]] Res Split(const Value* s, const Value* delimiter);
[[nodiscard]] Res StrLenCP(const Value* s);

// $dateToString's named arguments' values; on_null is null when not given (and `has_on_null`
// false).
[[nodiscard]] Res DateToString(const Value* date, const Value* format, const Value* timezone,
                               bool has_on_null, const Value* on_null);

// $convert to the type a name ("int", "long", "double", "string", "bool", "date", "objectId",
// "decimal") or a type number names. Errors keep `what` ("$convert", or the shorthand's name) in
// their text only where the server's do.
[[nodiscard]] Res Convert(const Value* input, const Value* to);
// $convert with its onError and onNull values (null when not given, with the flags false).
[[nodiscard]] Res ConvertWith(const Value* input, const Value* to, bool has_on_error,
                              const Value* on_error, bool has_on_null, const Value* on_null);
[[nodiscard]] Res ToInt(const Value* v);
[[nodiscard]] Res ToLong(const Value* v);
[[nodiscard]] Res ToDouble(const Value* v);
[[nodiscard]] Res ToString(const Value* v);
[[nodiscard]] Res ToDate(const Value* v);

}  // namespace testcluster::expression_scalar
