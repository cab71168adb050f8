// The small value types of the BSON kinds that have no natural C++ type (binary data, date-times,
// regular expressions, timestamps, the value-less kinds, ...) and the BSON type byte with its
// named values. All are plain values that callers copy and own; concurrent reads are safe, and a
// value being changed (UnmarshalJSON) must not be read at the same time.
//
//   bson::Timestamp a{5, 1}, b{4, 9};
//   a.After(b);                                     // true: ordered by T, then by I
//   bson::DateTime(1234).MarshalJSON();             // "\"1970-01-01T00:00:01.234Z\""

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/reflect/type.h"
#include "base/time.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarro::bson {

// The BSON type byte is the raw layer's; its display name is bsoncore::String(t).
using Type = bsoncore::Type;

inline constexpr Type TypeDouble = bsoncore::TypeDouble;
inline constexpr Type TypeString = bsoncore::TypeString;
inline constexpr Type TypeEmbeddedDocument = bsoncore::TypeEmbeddedDocument;
inline constexpr Type TypeArray = bsoncore::TypeArray;
inline constexpr Type TypeBinary = bsoncore::TypeBinary;
inline constexpr Type TypeUndefined = bsoncore::TypeUndefined;
inline constexpr Type TypeObjectID = bsoncore::TypeObjectID;
inline constexpr Type TypeBoolean = bsoncore::TypeBoolean;
inline constexpr Type TypeDateTime = bsoncore::TypeDateTime;
inline constexpr Type TypeNull = bsoncore::TypeNull;
inline constexpr Type TypeRegex = bsoncore::TypeRegex;
inline constexpr Type TypeDBPointer = bsoncore::TypeDBPointer;
inline constexpr Type TypeJavaScript = bsoncore::TypeJavaScript;
inline constexpr Type TypeSymbol = bsoncore::TypeSymbol;
inline constexpr Type TypeCodeWithScope = bsoncore::TypeCodeWithScope;
inline constexpr Type TypeInt32 = bsoncore::TypeInt32;
inline constexpr Type TypeTimestamp = bsoncore::TypeTimestamp;
inline constexpr Type TypeInt64 = bsoncore::TypeInt64;
inline constexpr Type TypeDecimal128 = bsoncore::TypeDecimal128;
inline constexpr Type TypeMaxKey = bsoncore::TypeMaxKey;
inline constexpr Type TypeMinKey = bsoncore::TypeMinKey;

// Binary subtypes.
inline constexpr uint8_t TypeBinaryGeneric = 0x00;
inline constexpr uint8_t TypeBinaryFunction = 0x01;
inline constexpr uint8_t TypeBinaryBinaryOld = 0x02;
inline constexpr uint8_t TypeBinaryUUIDOld = 0x03;
inline constexpr uint8_t TypeBinaryUUID = 0x04;
inline constexpr uint8_t TypeBinaryMD5 = 0x05;
inline constexpr uint8_t TypeBinaryEncrypted = 0x06;
inline constexpr uint8_t TypeBinaryColumn = 0x07;
inline constexpr uint8_t TypeBinarySensitive = 0x08;
inline constexpr uint8_t TypeBinaryVector = 0x09;
inline constexpr uint8_t TypeBinaryUserDefined = 0x80;

// String(t): the type's display name ("double", "embedded document", ...; "invalid" for an
// unknown byte).
using bsoncore::String;

// True for 0x01 to 0x13, 0x7F and 0xFF; false for every other byte, 0x00 included.
constexpr bool IsValid(Type t) {
  const uint8_t b = bsoncore::Byte(t);
  return (b >= 0x01 && b <= 0x13) || b == 0x7F || b == 0xFF;
}

// Binary data (type 0x05).
struct Binary {
  uint8_t Subtype = 0;
  std::vector<uint8_t> Data;

  bool Equal(const Binary& other) const { return *this == other; }
  // Subtype 0 and no data.
  bool IsZero() const { return Subtype == 0 && Data.empty(); }
  friend bool operator==(const Binary&, const Binary&) = default;
};

// Milliseconds since the Unix epoch, UTC (type 0x09).
class DateTime {
 public:
  constexpr DateTime() = default;
  constexpr explicit DateTime(int64_t millis) : millis_(millis) {}

  constexpr int64_t Millis() const { return millis_; }

  // The instant; a negative millisecond part borrows a second, so -1 is 1969-12-31T23:59:59.999Z.
  base::Time Time() const { return base::Time::UnixMilli(millis_); }

  // The instant in UTC as a JSON string in RFC 3339 form, the fraction of a second printed only
  // as far as it has non-zero digits: "\"1970-01-01T00:00:01.234Z\"". A year outside 0..9999 is
  // refused.
  [[nodiscard]] base::Result<std::string> MarshalJSON() const;

  // Exactly "null": no change. Otherwise a JSON string holding an RFC 3339 date and time (fraction
  // optional, zone "Z" or a numeric offset); sub-millisecond digits are dropped. On an error the
  // value is unchanged.
  [[nodiscard]] base::Error UnmarshalJSON(std::string_view json);

  friend constexpr auto operator<=>(const DateTime&, const DateTime&) = default;

 private:
  int64_t millis_ = 0;
};

// The DateTime of t: Unix seconds × 1000 + nanoseconds ÷ 1,000,000 (sub-millisecond digits
// dropped).
DateTime NewDateTimeFromTime(base::Time t);

// A regular expression (type 0x0B).
struct Regex {
  std::string Pattern;
  std::string Options;

  // {"pattern": "<Pattern>", "options": "<Options>"}, texts unescaped.
  std::string String() const;
  bool Equal(const Regex& other) const { return *this == other; }
  bool IsZero() const { return Pattern.empty() && Options.empty(); }
  friend bool operator==(const Regex&, const Regex&) = default;
};

// The deprecated database pointer (type 0x0C).
struct DBPointer {
  std::string DB;
  ObjectID Pointer;

  // {"db": "<DB>", "pointer": "ObjectID("<hex>")"}, texts unescaped.
  std::string String() const;
  bool Equal(const DBPointer& other) const { return *this == other; }
  bool IsZero() const { return DB.empty() && Pointer.IsZero(); }
  friend bool operator==(const DBPointer&, const DBPointer&) = default;
};

// JavaScript code (type 0x0D).
struct JavaScript {
  std::string code;
  friend bool operator==(const JavaScript&, const JavaScript&) = default;
};

// A symbol (type 0x0E).
struct Symbol {
  std::string symbol;
  friend bool operator==(const Symbol&, const Symbol&) = default;
};

// The internal replication timestamp (type 0x11): seconds T and increment I, ordered by T, then by
// I, both unsigned.
struct Timestamp {
  uint32_t T = 0;
  uint32_t I = 0;

  // -1, 0 or 1.
  int Compare(const Timestamp& other) const;
  bool Equal(const Timestamp& other) const { return Compare(other) == 0; }
  bool Before(const Timestamp& other) const { return Compare(other) < 0; }
  bool After(const Timestamp& other) const { return Compare(other) > 0; }
  bool IsZero() const { return T == 0 && I == 0; }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// The value-less kinds 0x06, 0x0A, 0xFF and 0x7F.
struct Undefined {
  friend bool operator==(Undefined, Undefined) { return true; }
};
struct Null {
  friend bool operator==(Null, Null) { return true; }
};
struct MinKey {
  friend bool operator==(MinKey, MinKey) { return true; }
};
struct MaxKey {
  friend bool operator==(MaxKey, MaxKey) { return true; }
};

TANDRY_DESCRIBED(Binary);
// A named 64-bit integer to the codecs: its storage is the millisecond count.
static_assert(sizeof(DateTime) == sizeof(int64_t) && std::is_standard_layout_v<DateTime>);
TANDRY_DESCRIBED(DateTime);
TANDRY_DESCRIBED(Regex);
TANDRY_DESCRIBED(DBPointer);
TANDRY_DESCRIBED(JavaScript);
TANDRY_DESCRIBED(Symbol);
TANDRY_DESCRIBED(Timestamp);
TANDRY_DESCRIBED(Undefined);
TANDRY_DESCRIBED(Null);
TANDRY_DESCRIBED(MinKey);
TANDRY_DESCRIBED(MaxKey);

}  // namespace quarro::bson
