// Extended JSON for the test cluster's values: a reader of the canonical and relaxed forms into
// the owned tree, and a writer back to text. quarro-testd's client mode reads commands with it and
// prints replies; it is the test cluster's own reading, sharing nothing with the client's codecs.
//
// The reader takes plain JSON (numbers become int32, then int64 when they fit, otherwise double)
// and the type wrappers {"$oid"}, {"$date"} (ISO-8601 text, {"$numberLong"} or a number of ms),
// {"$numberInt"}, {"$numberLong"}, {"$numberDouble"} (also "NaN", "Infinity", "-Infinity"),
// {"$numberDecimal"}, {"$binary": {base64, subType}} (and the older {"$binary", "$type"}; for
// the deprecated subtype 2 the text holds the data, the payload its length before it too),
// {"$uuid"}, {"$timestamp": {t, i}}, {"$regularExpression": {pattern, options}}, {"$minKey": 1},
// {"$maxKey": 1}, {"$undefined": true}, {"$symbol"}, {"$code"} with or without {"$scope"} and
// {"$dbPointer": {$ref, $id}}. Any other key, "$"-keys included ("$gt", "$set"), is a plain
// field, and so the older {"$regex", "$options"} form, which a query's operator spells alike.
// As a convenience for command lines, keys made of letters, digits, '_' and '$' may be unquoted
// ({ping: 1}). Errors name the byte offset of the fault.
//
// The writer's relaxed form prints numbers and ISO dates (years 1970 to 9999) as JSON does; the
// canonical form wraps every number and date, so it reads back to the same types. Output is one
// line. Pure functions; any thread may call them.

#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "testcluster/core/value.h"

namespace testcluster {

// One JSON object (surrounding blanks allowed, nothing after it).
[[nodiscard]] base::Result<Document> ParseExtendedJson(std::string_view text);
// One JSON value of any kind.
[[nodiscard]] base::Result<Value> ParseExtendedJsonValue(std::string_view text);

std::string ToExtendedJson(const Document& doc, bool canonical = false);
std::string ToExtendedJson(const Value& value, bool canonical = false);

// Decimal128 as the 16 little-endian bytes Value keeps, from its text ("1.5", "-0", "1E+3",
// "NaN", "Infinity"). A value that would need rounding (over 34 significant digits, or an
// exponent out of range that no zeros absorb) fails rather than change.
[[nodiscard]] base::Result<std::string> ParseDecimal128(std::string_view text);
// The standard text of a decimal128's 16 little-endian bytes.
std::string FormatDecimal128(std::string_view bytes16);

}  // namespace testcluster
