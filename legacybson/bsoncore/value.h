// Value: the older library's view of one BSON value, a type code and the value's bytes (a view into
// the caller's buffer, valid while it is). Accessors come in pairs: the plain form ends the process
// through the fatal path on a wrong type (ElementTypeError) or unreadable bytes
// (InsufficientBytesError) and is only for values already checked; the OK form returns nullopt.
// A plain value; concurrent reads are safe while the bytes do not change.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "legacybson/bson/bsontype/bsontype.h"
#include "legacybson/bson/primitive/decimal128.h"
#include "legacybson/bson/primitive/objectid.h"
#include "legacybson/bsoncore/document.h"

namespace legacybson::bsoncore {

struct BinaryValue {
  uint8_t subtype = 0;
  std::span<const uint8_t> data;
};
struct RegexValue {
  std::string pattern;
  std::string options;
};
struct DBPointerValue {
  std::string ns;
  primitive::ObjectID oid;
};
struct CodeWithScopeValue {
  std::string code;
  bsoncore::Document scope;
};
struct TimestampValue {
  uint32_t t = 0;
  uint32_t i = 0;
};

struct Value {
  static constexpr std::string_view kTypeName = "bsoncore.Value";
  bsontype::Type type;
  std::span<const uint8_t> data;

  // The bytes hold at least the type's declared length; contents of documents are not walked. A
  // binary of the old subtype 0x02 must carry an inner length of its length less 4.
  [[nodiscard]] base::Error Validate() const;
  bool IsNumber() const;
  // Same type code and same bytes.
  bool Equal(const Value& other) const;

  // Double (truncated; NaN and out of range give the minimum), Int32, Int64 (low 32 bits).
  int32_t AsInt32() const;
  std::optional<int32_t> AsInt32OK() const;
  int64_t AsInt64() const;
  std::optional<int64_t> AsInt64OK() const;

  double Double() const;
  std::optional<double> DoubleOK() const;
  std::string StringValue() const;
  std::optional<std::string> StringValueOK() const;
  bsoncore::Document Document() const;
  std::optional<bsoncore::Document> DocumentOK() const;
  bsoncore::Array Array() const;
  std::optional<bsoncore::Array> ArrayOK() const;
  BinaryValue Binary() const;
  std::optional<BinaryValue> BinaryOK() const;
  primitive::ObjectID ObjectID() const;
  std::optional<primitive::ObjectID> ObjectIDOK() const;
  // True only for the byte 0x01.
  bool Boolean() const;
  std::optional<bool> BooleanOK() const;
  int64_t DateTime() const;
  std::optional<int64_t> DateTimeOK() const;
  // In UTC: base::Time has no zones.
  base::Time Time() const;
  std::optional<base::Time> TimeOK() const;
  RegexValue Regex() const;
  std::optional<RegexValue> RegexOK() const;
  DBPointerValue DBPointer() const;
  std::optional<DBPointerValue> DBPointerOK() const;
  std::string JavaScript() const;
  std::optional<std::string> JavaScriptOK() const;
  std::string Symbol() const;
  std::optional<std::string> SymbolOK() const;
  CodeWithScopeValue CodeWithScope() const;
  std::optional<CodeWithScopeValue> CodeWithScopeOK() const;
  int32_t Int32() const;
  std::optional<int32_t> Int32OK() const;
  TimestampValue Timestamp() const;
  std::optional<TimestampValue> TimestampOK() const;
  int64_t Int64() const;
  std::optional<int64_t> Int64OK() const;
  primitive::Decimal128 Decimal128() const;
  std::optional<primitive::Decimal128> Decimal128OK() const;

  // Extended JSON-like text; "" for a value that cannot be read.
  std::string String() const;
  // As String, with "<malformed>" where it would be empty.
  std::string DebugString() const;
};

namespace internal {
// The text in double quotes with JSON escapes, safe inside HTML.
std::string EscapeString(std::string_view text);
// Shortest round-trip text; ".0" appended whenever it has no point ("1E+06.0").
std::string FormatDouble(double f);
// The code points of text in ascending order (invalid UTF-8 becomes U+FFFD).
std::string SortedCodePoints(std::string_view text);
}  // namespace internal

}  // namespace legacybson::bsoncore
