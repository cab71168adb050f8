/*
 * Turns a Value's type byte and raw bytes into typed results. Each plain accessor hands its type
 * constant and a reader from read.h to MustReadAs, which ends the process on failure, or to
 * ReadAs, which gives std::nullopt. The As conversions instead go through Convert, which picks the
 * reader by the stored type and reports a NumericResult; MustConvert or OkConvert then turns that
 * into a panic or an empty optional. Nothing is cached: each call reads the bytes again.
 */
#include "quarro-driver/bsoncore/value.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "base/panic.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"

namespace quarro::bsoncore {
namespace {

// t is the type found in the value, not the one the accessor wanted.
[[noreturn]] void PanicWrongType(std::string_view method, Type t) {
  base::Panic(ElementTypeError(std::string(method), t).Message());
}

// The view serves as both source and remaining bytes, as in Validate, because an accessor starts
// at the first value byte.
[[noreturn]] void PanicShort(std::span<const uint8_t> data) {
  base::Panic(InsufficientBytesError(data, data).Message());
}

// The shared shape of every accessor pair: the OK form checks the type and reads; the asserting
// form checks the type first (ElementTypeError), then the length (InsufficientBytesError).
template <class Reader>
auto ReadAs(const Value& v, Type want, Reader read) -> std::optional<decltype(read(v.data).value)> {
  // The reader receives bytes without their type byte, so this test alone keeps, say, the 8 bytes
  // of an int64 from being read as a double.
  if (v.type != want) return std::nullopt;
  auto r = read(v.data);
  if (!r.ok) return std::nullopt;
  return std::move(r.value);
}

template <class Reader>
auto MustReadAs(const Value& v, Type want, std::string_view method, Reader read)
    -> decltype(read(v.data).value) {
  // An empty Value from a failed lookup has type 0 and stops here, so it is reported as a wrong
  // type and not as short data.
  if (v.type != want) PanicWrongType(method, v.type);
  auto r = read(v.data);
  if (!r.ok) PanicShort(v.data);
  // r.value is a member, not a local variable, so without std::move the return would copy its
  // strings.
  return std::move(r.value);
}

// Truncates toward zero. NaN, infinities and results outside [min, max] of Int give min: a cast
// of such a double to an integer would be undefined behaviour.
template <class Int>
Int TruncateDouble(double f) {
  constexpr double kLow = static_cast<double>(std::numeric_limits<Int>::min());  // -2^(bits-1)
  // The upper bound is exclusive and built from kLow because the int64 maximum, 2^63 - 1, has no
  // exact double: it would round to 2^63, and a <= test would then let 2^63 through to the cast.
  constexpr double kHigh = -kLow;                                                // 2^(bits-1)
  const double t = std::trunc(f);
  // Written as a negated range test so that NaN, which fails both comparisons, is caught too.
  // Truncating first keeps fractions at the edge: for int32, 2147483647.9 becomes 2147483647 and
  // passes, while 2147483648.0 gives -2147483648.
  if (!(t >= kLow && t < kHigh)) return std::numeric_limits<Int>::min();
  return static_cast<Int>(t);
}

// Splits into whole seconds and a nanosecond part in [0, 999999999] (floored for negative
// milliseconds). Written out here because no step may overflow for any int64 input, the
// extremes included.
base::Time MillisecondsToTime(int64_t ms) {
  int64_t seconds = ms / 1000;
  int64_t millis = ms % 1000;
  // Division and remainder round toward zero, so negative input needs a borrow: -1500 splits into
  // -1 and -500, then becomes -2 seconds and 500 milliseconds. The borrow cannot overflow, as
  // seconds is already a thousandth of the int64 range.
  if (millis < 0) {
    seconds -= 1;
    millis += 1000;
  }
  return base::Time::Unix(seconds, millis * 1'000'000);
}

// The two failures stay apart so that MustConvert can raise the matching error; OkConvert treats
// them alike.
enum class NumericResult { kOk, kWrongType, kShort };

// The numeric conversions, shared by the asserting and OK forms.
template <class Out, class FromDouble, class FromInt32, class FromInt64>
NumericResult Convert(const Value& v, Out& out, FromDouble from_double, FromInt32 from_int32,
                      FromInt64 from_int64) {
  // out is written only on the way to kOk; on failure it keeps the caller's initial value.
  switch (v.type) {
    case TypeDouble: {
      auto r = ReadDouble(v.data);
      if (!r.ok) return NumericResult::kShort;
      out = from_double(r.value);
      return NumericResult::kOk;
    }
    case TypeInt32: {
      auto r = ReadInt32(v.data);
      if (!r.ok) return NumericResult::kShort;
      out = from_int32(r.value);
      return NumericResult::kOk;
    }
    case TypeInt64: {
      auto r = ReadInt64(v.data);
      if (!r.ok) return NumericResult::kShort;
      out = from_int64(r.value);
      return NumericResult::kOk;
    }
    // A decimal128 ends here although IsNumber accepts it, so a true IsNumber is not enough before
    // an asserting As call.
    default:
      return NumericResult::kWrongType;
  }
}

// Neither panic returns, so the caller's initial out never leaves as if it were an answer.
template <class Out>
Out MustConvert(const Value& v, std::string_view method, NumericResult result, Out out) {
  if (result == NumericResult::kWrongType) PanicWrongType(method, v.type);
  if (result == NumericResult::kShort) PanicShort(v.data);
  return out;
}

template <class Out>
std::optional<Out> OkConvert(NumericResult result, Out out) {
  if (result != NumericResult::kOk) return std::nullopt;
  return out;
}

// Out-of-range input depends on the stored type: the int64 4294967297 keeps its low 32 bits and
// gives 1, while the double 4294967297.0 gives -2147483648.
NumericResult ToInt32(const Value& v, int32_t& out) {
  return Convert(
      v, out, [](double f) { return TruncateDouble<int32_t>(f); }, [](int32_t i) { return i; },
      // The low 32 bits as two's complement: a deliberate wrap, without a range check.
      [](int64_t i) { return static_cast<int32_t>(static_cast<uint32_t>(i)); });
}

// Both integer types arrive exactly; only a double can change on the way.
NumericResult ToInt64(const Value& v, int64_t& out) {
  return Convert(
      v, out, [](double f) { return TruncateDouble<int64_t>(f); },
      [](int32_t i) { return static_cast<int64_t>(i); }, [](int64_t i) { return i; });
}

// An int32 is exact, but an int64 beyond 2^53 may not be: 9007199254740993 becomes
// 9007199254740992.
NumericResult ToFloat64(const Value& v, double& out) {
  return Convert(
      v, out, [](double f) { return f; }, [](int32_t i) { return static_cast<double>(i); },
      [](int64_t i) { return static_cast<double>(i); });
}

}  // namespace

base::Error Value::Validate() const {
  if (!ValueLength(data, type)) return NewInsufficientBytesError(data, data);
  // OldBinaryIntact takes a bare pointer and reads up to 9 bytes without a bounds check, so the
  // length test above must come first. With an outer length of 10, the inner length must be 6.
  if (type == TypeBinary && !internal::OldBinaryIntact(data.data())) {
    return NewOldBinaryLengthError(data);
  }
  return nullptr;
}

bool Value::IsNumber() const {
  return type == TypeDouble || type == TypeInt32 || type == TypeInt64 || type == TypeDecimal128;
}

// Compares encodings, not meanings: int32 1 and int64 1 differ, as do the doubles 0.0 and -0.0,
// while two NaNs with the same bits are equal.
bool Value::Equal(const Value& other) const {
  return type == other.type && std::ranges::equal(data, other.data);
}

// Both forms of a pair must name the same type constant and reader, or they would accept different
// values. The method name is a hand-written literal that ends up in the panic's error, so a rename
// must change it as well.
double Value::Double() const {
  return MustReadAs(*this, TypeDouble, "bsoncore.Value.Double", ReadDouble);
}
std::optional<double> Value::DoubleOK() const { return ReadAs(*this, TypeDouble, ReadDouble); }

std::string Value::StringValue() const {
  return MustReadAs(*this, TypeString, "bsoncore.Value.StringValue", ReadString);
}
std::optional<std::string> Value::StringValueOK() const {
  return ReadAs(*this, TypeString, ReadString);
}

bsoncore::Document Value::Document() const {
  return MustReadAs(*this, TypeEmbeddedDocument, "bsoncore.Value.Document", ReadDocument);
}
std::optional<bsoncore::Document> Value::DocumentOK() const {
  return ReadAs(*this, TypeEmbeddedDocument, ReadDocument);
}

bsoncore::Array Value::Array() const {
  return MustReadAs(*this, TypeArray, "bsoncore.Value.Array", ReadArray);
}
std::optional<bsoncore::Array> Value::ArrayOK() const {
  return ReadAs(*this, TypeArray, ReadArray);
}

BinaryParts Value::Binary() const {
  return MustReadAs(*this, TypeBinary, "bsoncore.Value.Binary", ReadBinary);
}
std::optional<BinaryParts> Value::BinaryOK() const { return ReadAs(*this, TypeBinary, ReadBinary); }

ObjectIDBytes Value::ObjectID() const {
  return MustReadAs(*this, TypeObjectID, "bsoncore.Value.ObjectID", ReadObjectID);
}
std::optional<ObjectIDBytes> Value::ObjectIDOK() const {
  return ReadAs(*this, TypeObjectID, ReadObjectID);
}

bool Value::Boolean() const {
  return MustReadAs(*this, TypeBoolean, "bsoncore.Value.Boolean", ReadBoolean);
}
std::optional<bool> Value::BooleanOK() const { return ReadAs(*this, TypeBoolean, ReadBoolean); }

int64_t Value::DateTime() const {
  return MustReadAs(*this, TypeDateTime, "bsoncore.Value.DateTime", ReadDateTime);
}
std::optional<int64_t> Value::DateTimeOK() const {
  return ReadAs(*this, TypeDateTime, ReadDateTime);
}

// Reads the field itself instead of calling DateTime(), so that a panic is raised under the name
// Time.
base::Time Value::Time() const {
  return MillisecondsToTime(MustReadAs(*this, TypeDateTime, "bsoncore.Value.Time", ReadDateTime));
}
std::optional<base::Time> Value::TimeOK() const {
  auto ms = ReadAs(*this, TypeDateTime, ReadDateTime);
  // Tests for presence, not for zero: 0 milliseconds is the epoch and gives a Time.
  if (!ms) return std::nullopt;
  return MillisecondsToTime(*ms);
}

RegexParts Value::Regex() const {
  return MustReadAs(*this, TypeRegex, "bsoncore.Value.Regex", ReadRegex);
}
std::optional<RegexParts> Value::RegexOK() const { return ReadAs(*this, TypeRegex, ReadRegex); }

DBPointerParts Value::DBPointer() const {
  return MustReadAs(*this, TypeDBPointer, "bsoncore.Value.DBPointer", ReadDBPointer);
}
std::optional<DBPointerParts> Value::DBPointerOK() const {
  return ReadAs(*this, TypeDBPointer, ReadDBPointer);
}

std::string Value::JavaScript() const {
  return MustReadAs(*this, TypeJavaScript, "bsoncore.Value.JavaScript", ReadJavaScript);
}
std::optional<std::string> Value::JavaScriptOK() const {
  return ReadAs(*this, TypeJavaScript, ReadJavaScript);
}

std::string Value::Symbol() const {
  return MustReadAs(*this, TypeSymbol, "bsoncore.Value.Symbol", ReadSymbol);
}
std::optional<std::string> Value::SymbolOK() const { return ReadAs(*this, TypeSymbol, ReadSymbol); }

// value.h only declares CodeWithScopeParts, so returning it by value relies on document.h being
// included here.
CodeWithScopeParts Value::CodeWithScope() const {
  return MustReadAs(*this, TypeCodeWithScope, "bsoncore.Value.CodeWithScope", ReadCodeWithScope);
}
std::optional<CodeWithScopeParts> Value::CodeWithScopeOK() const {
  return ReadAs(*this, TypeCodeWithScope, ReadCodeWithScope);
}

// Strict about the stored type: an int64 holding 5 panics here, while AsInt32 returns 5.
int32_t Value::Int32() const {
  return MustReadAs(*this, TypeInt32, "bsoncore.Value.Int32", ReadInt32);
}
std::optional<int32_t> Value::Int32OK() const { return ReadAs(*this, TypeInt32, ReadInt32); }

TimestampParts Value::Timestamp() const {
  return MustReadAs(*this, TypeTimestamp, "bsoncore.Value.Timestamp", ReadTimestamp);
}
std::optional<TimestampParts> Value::TimestampOK() const {
  return ReadAs(*this, TypeTimestamp, ReadTimestamp);
}

// A datetime also stores an int64 but is refused by its type byte; DateTime() reads it.
int64_t Value::Int64() const {
  return MustReadAs(*this, TypeInt64, "bsoncore.Value.Int64", ReadInt64);
}
std::optional<int64_t> Value::Int64OK() const { return ReadAs(*this, TypeInt64, ReadInt64); }

Decimal128Parts Value::Decimal128() const {
  return MustReadAs(*this, TypeDecimal128, "bsoncore.Value.Decimal128", ReadDecimal128);
}
std::optional<Decimal128Parts> Value::Decimal128OK() const {
  return ReadAs(*this, TypeDecimal128, ReadDecimal128);
}

int32_t Value::AsInt32() const {
  int32_t out = 0;
  // Runs as its own statement because MustConvert takes out by value: nested in that call, the
  // conversion could run after out was copied, and 0 would be returned.
  const NumericResult result = ToInt32(*this, out);
  return MustConvert(*this, "bsoncore.Value.AsInt32", result, out);
}
// Empty only for a wrong type or short data. A value out of range still gives a result, so
// -2147483648 may be a stored number or stand for NaN.
std::optional<int32_t> Value::AsInt32OK() const {
  int32_t out = 0;
  const NumericResult result = ToInt32(*this, out);
  return OkConvert(result, out);
}

int64_t Value::AsInt64() const {
  int64_t out = 0;
  const NumericResult result = ToInt64(*this, out);
  return MustConvert(*this, "bsoncore.Value.AsInt64", result, out);
}
std::optional<int64_t> Value::AsInt64OK() const {
  int64_t out = 0;
  const NumericResult result = ToInt64(*this, out);
  return OkConvert(result, out);
}

double Value::AsFloat64() const {
  double out = 0;
  const NumericResult result = ToFloat64(*this, out);
  return MustConvert(*this, "bsoncore.Value.AsFloat64", result, out);
}
// A stored double passes through unchanged, so a present result may still be NaN or infinite.
std::optional<double> Value::AsFloat64OK() const {
  double out = 0;
  const NumericResult result = ToFloat64(*this, out);
  return OkConvert(result, out);
}

}  // namespace quarro::bsoncore
