// The conversions from parsed Extended JSON values (ExtJSONValue, as ExtJSONParser::ReadValue
// hands them out) to the components of one BSON value: the plain JSON forms of the relaxed text
// and the strings and objects inside the canonical wrappers, with key names, value types and
// ranges checked. Pure functions of their argument; call them from any thread.
//
//   auto v = parser.ReadValue(TypeTimestamp);     // {"t": 5, "i": 1} as an ExtJSONValue
//   auto ts = ParseTimestamp(*v);                 // Timestamp{5, 1}
//
// Every failure is an error with a fixed text naming the wrapper ("$binary subType value should
// be string, but instead is 32-bit integer"); failures of the number, text and date conversions
// underneath are passed on unchanged where no text of their own is given below.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/extjson_parser.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"

namespace quarro::bson {

// {"base64": "<standard padded base64>", "subType": "<hex byte>"}, keys in either order. The
// subtype text is an unsigned hexadecimal number of at most 0xff without sign or prefix ("4",
// "80", "0000ff"); an empty base64 text gives empty data.
[[nodiscard]] base::Result<Binary> ParseBinary(const ExtJSONValue& v);

// {"$ref": "<namespace>", "$id": "<24 hex digits>"}; the parser has already reduced a nested
// {"$oid": ...} under $id to its text.
[[nodiscard]] base::Result<DBPointer> ParseDBPointer(const ExtJSONValue& v);

// Milliseconds since the Unix epoch from a date text (ParseDatetimeString), a
// {"$numberLong": "<ms>"} object (ParseDatetimeObject), or a plain int32 or int64 number of
// milliseconds. A double is refused.
[[nodiscard]] base::Result<int64_t> ParseDateTime(const ExtJSONValue& v);

// An RFC 3339 date-time with a four-digit year, an optional fraction of a second and a zone that
// is "Z" or a numeric offset written "+hh:mm" or "+hhmm". Text without a zone is refused. The
// result rounds toward the past: "1969-12-31T23:59:59.9999Z" is -1.
[[nodiscard]] base::Result<int64_t> ParseDatetimeString(std::string_view text);

// The pairs of {"$numberLong": "<ms>"} under $date.
[[nodiscard]] base::Result<int64_t> ParseDatetimeObject(const ExtJSONObject& obj);

// The one pair of a {"$numberLong": "<ms>"} object under $date, given without the object
// (ExtJSONParser::ReadDateTimeParts): what ParseDatetimeObject gives for an object of that pair.
[[nodiscard]] base::Result<int64_t> ParseDatetimePair(std::string_view key,
                                                      const ExtJSONValue& value);

// The text under $numberDecimal, parsed exactly (no rounding).
[[nodiscard]] base::Result<Decimal128> ParseDecimal128(const ExtJSONValue& v);

// A plain double, or the text under $numberDouble: "Infinity", "-Infinity", "NaN" (the quiet NaN
// with bit pattern 0x7FF8000000000001), or any text base::ParseFloat accepts.
[[nodiscard]] base::Result<double> ParseDouble(const ExtJSONValue& v);

// A plain int32, or the decimal text under $numberInt (optional sign) within the int32 range.
[[nodiscard]] base::Result<int32_t> ParseInt32(const ExtJSONValue& v);

// A plain int64, or the decimal text under $numberLong. A plain int32 is refused.
[[nodiscard]] base::Result<int64_t> ParseInt64(const ExtJSONValue& v);

// The code text under $code.
[[nodiscard]] base::Result<std::string> ParseJavascript(const ExtJSONValue& v);

// The value under $minKey or $maxKey must be the plain int32 1.
// REQUIRES: which is "min" or "max" (it names the wrapper in messages).
[[nodiscard]] base::Error ParseMinMaxKey(const ExtJSONValue& v, std::string_view which);

// The 24 hexadecimal digits under $oid.
[[nodiscard]] base::Result<ObjectID> ParseObjectID(const ExtJSONValue& v);

// {"pattern": "...", "options": "..."}; both texts are kept as they are (options unsorted and
// unchecked).
[[nodiscard]] base::Result<Regex> ParseRegex(const ExtJSONValue& v);

// The text under $symbol.
[[nodiscard]] base::Result<std::string> ParseSymbol(const ExtJSONValue& v);

// {"t": <uint32>, "i": <uint32>}, each a plain int32 (not negative) or int64 (0..4294967295).
[[nodiscard]] base::Result<Timestamp> ParseTimestamp(const ExtJSONValue& v);

// The value under $undefined must be the plain boolean true.
[[nodiscard]] base::Error ParseUndefined(const ExtJSONValue& v);

}  // namespace quarro::bson
