// Value: one BSON value in place, its type byte and a view of its value bytes, with typed
// accessors and the numeric conversions used for reply fields that may come back as any number.
// Value only reads; any number of threads may use the same Value at once.
//
//   bsoncore::Value v = doc.Lookup("n");
//   if (auto n = v.AsInt64OK()) use(*n);      // double, int32 or int64
//   std::string name = v.StringValue();        // aborts unless v is a string: check first
//
// Every accessor has an asserting form (Int32, StringValue, ...) that ends the process through
// base::Panic on a value of another type (ElementTypeError) or on short data
// (InsufficientBytesError), and an OK form (Int32OK, ...) that returns std::nullopt instead. Use
// the asserting forms only where the type is known; bytes from outside go through the OK forms.
//
// Texts are copies. Documents, arrays, binary data and scopes are views into `data` and live as
// long as the bytes it points into. The Document and Array results need document.h and array.h
// (or quarro-driver/bsoncore/bsoncore.h, which includes every header of this layer).

#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/bsoncore/text.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarro::bsoncore {

class Document;
class Array;

// The 12 bytes of an object identifier.
using ObjectIDBytes = std::array<uint8_t, 12>;

// Binary data: the subtype and a view of the data (for the old subtype 0x02, the inner data).
struct BinaryParts {
  uint8_t subtype = 0;
  std::span<const uint8_t> data;
};

struct RegexParts {
  std::string pattern;
  std::string options;  // as stored, not sorted
};

struct DBPointerParts {
  std::string ns;
  ObjectIDBytes oid{};
};

struct CodeWithScopeParts;  // code text and scope Document; defined in document.h

// Seconds t and increment i; on the wire the increment comes first.
struct TimestampParts {
  uint32_t t = 0;
  uint32_t i = 0;
};

// The two 64-bit words of a 128-bit decimal; on the wire the low word comes first.
struct Decimal128Parts {
  uint64_t high = 0;
  uint64_t low = 0;
};

struct Value {
  // The BSON type byte; 0 for the empty Value that failed lookups return.
  bsoncore::Type type{};
  // The value bytes alone, without type byte and key. A view; the caller owns the bytes.
  std::span<const uint8_t> data;

  // Null when the type's value length can be computed and fits in data (nested documents are not
  // walked); else InsufficientBytesError with Source and Remaining both data. A binary of the old
  // subtype 0x02 whose inner length is not its length less 4 gives NewOldBinaryLengthError.
  [[nodiscard]] base::Error Validate() const;

  // True for double, int32, int64 and decimal128 (although the As* conversions refuse decimal128).
  bool IsNumber() const;

  // Same type byte and the same value bytes.
  bool Equal(const Value& other) const;

  // Canonical text cut at n bytes (see text.h); a document or array hands the limit down, any
  // other value is rendered whole and then cut. Unknown types and unreadable values give the empty
  // text, not truncated.
  TruncatedText StringN(int64_t n) const;
  // StringN without limit.
  std::string String() const;
  // A string quoted, a document or array in its debug form, code with scope with its code
  // unquoted and its scope in debug form, anything else its canonical text; "<malformed>" for
  // unreadable bytes (but the empty text for unreadable code with scope).
  std::string DebugString() const;

  double Double() const;
  std::optional<double> DoubleOK() const;
  std::string StringValue() const;
  std::optional<std::string> StringValueOK() const;
  bsoncore::Document Document() const;
  std::optional<bsoncore::Document> DocumentOK() const;
  bsoncore::Array Array() const;
  std::optional<bsoncore::Array> ArrayOK() const;
  BinaryParts Binary() const;
  std::optional<BinaryParts> BinaryOK() const;
  ObjectIDBytes ObjectID() const;
  std::optional<ObjectIDBytes> ObjectIDOK() const;
  // True only for the byte 0x01; any other byte reads as false.
  bool Boolean() const;
  std::optional<bool> BooleanOK() const;
  // Milliseconds since the Unix epoch.
  int64_t DateTime() const;
  std::optional<int64_t> DateTimeOK() const;
  // The UTC instant DateTime() milliseconds after the epoch.
  base::Time Time() const;
  std::optional<base::Time> TimeOK() const;
  RegexParts Regex() const;
  std::optional<RegexParts> RegexOK() const;
  DBPointerParts DBPointer() const;
  std::optional<DBPointerParts> DBPointerOK() const;
  std::string JavaScript() const;
  std::optional<std::string> JavaScriptOK() const;
  std::string Symbol() const;
  std::optional<std::string> SymbolOK() const;
  CodeWithScopeParts CodeWithScope() const;
  std::optional<CodeWithScopeParts> CodeWithScopeOK() const;
  int32_t Int32() const;
  std::optional<int32_t> Int32OK() const;
  TimestampParts Timestamp() const;
  std::optional<TimestampParts> TimestampOK() const;
  int64_t Int64() const;
  std::optional<int64_t> Int64OK() const;
  Decimal128Parts Decimal128() const;
  std::optional<Decimal128Parts> Decimal128OK() const;

  // Numeric conversions from double, int32 and int64 (any other type, decimal128 included, is
  // refused). A double is truncated toward zero; NaN, infinities and values outside the target's
  // range give the target's minimum (-2147483648, -9223372036854775808). An int64 converts to int32
  // by keeping its low 32 bits, and to double by rounding to nearest, ties to even.
  int32_t AsInt32() const;
  std::optional<int32_t> AsInt32OK() const;
  int64_t AsInt64() const;
  std::optional<int64_t> AsInt64OK() const;
  double AsFloat64() const;
  std::optional<double> AsFloat64OK() const;
};

}  // namespace quarro::bsoncore
