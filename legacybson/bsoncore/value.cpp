/*
 * Reads typed results out of a Value's bytes, checking the type before the size. Small readers
 * turn bytes into optionals; ReadAs passes a failure on as nullopt, while MustReadAs ends the
 * process through internal::Raise. One macro defines both forms of an accessor from the same
 * reader, so they agree on what is readable. The integer conversions stand apart because they
 * accept three numeric types.
 */
#include "legacybson/bsoncore/value.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/bytes.h"
#include "legacybson/bsoncore/errors.h"
#include "legacybson/bsoncore/read.h"

namespace legacybson::bsoncore {

namespace {

using bsontype::Type;

// The reader of each accessor pair, given the value's bytes; nullopt when they cannot be read.
template <class T, class Read>
std::optional<T> ReadAs(const Value& v, Type want, Read read) {
  if (v.type != want) return std::nullopt;
  return read(v.data);
}

// The raising form: the type is checked before the bytes.
template <class T, class Read>
T MustReadAs(const Value& v, Type want, const char* method, Read read) {
  if (v.type != want) internal::Raise(base::MakeError<ElementTypeError>(method, v.type));
  std::optional<T> out = read(v.data);
  // Any failed read ends up as this error, including an old binary whose inner length does not
  // match; Validate tells the two apart.
  if (!out) internal::Raise(NewInsufficientBytesError(v.data, v.data));
  // Raise does not return, so out holds a value here.
  return *std::move(out);
}

std::optional<double> ReadDouble(Bytes b) {
  // The fixed-size readers ask for at least the bytes they need, and extra bytes after them are
  // ignored.
  if (b.size() < 8) return std::nullopt;
  // Reinterprets the 64 loaded bits as a double; no numeric conversion takes place.
  return std::bit_cast<double>(base::LoadLE64(b.data()));
}
std::optional<int32_t> ReadInt32(Bytes b) {
  if (b.size() < 4) return std::nullopt;
  return static_cast<int32_t>(base::LoadLE32(b.data()));
}
std::optional<int64_t> ReadInt64(Bytes b) {
  if (b.size() < 8) return std::nullopt;
  return static_cast<int64_t>(base::LoadLE64(b.data()));
}
std::optional<std::string> ReadStr(Bytes b) {
  auto r = internal::ReadString(b);
  if (!r.ok) return std::nullopt;
  return std::move(r.value);
}
std::optional<Document> ReadDoc(Bytes b) {
  auto r = internal::ReadLengthBytes(b);
  if (!r.ok) return std::nullopt;
  // Wraps the block without copying it, so the result is good only as long as the bytes behind the
  // Value.
  return Document(r.value);
}
std::optional<Array> ReadArr(Bytes b) {
  auto r = internal::ReadLengthBytes(b);
  if (!r.ok) return std::nullopt;
  return Array(r.value);
}
std::optional<BinaryValue> ReadBin(Bytes b) {
  auto r = ReadBinary(b);
  if (!r.ok) return std::nullopt;
  // The data is a view into the value's bytes, and for subtype 0x02 it starts after the inner
  // length.
  return BinaryValue{r.subtype, r.data};
}
std::optional<primitive::ObjectID> ReadOID(Bytes b) {
  if (b.size() < 12) return std::nullopt;
  primitive::ObjectID id;
  std::copy_n(b.begin(), 12, id.begin());
  return id;
}
std::optional<bool> ReadBool(Bytes b) {
  if (b.empty()) return std::nullopt;
  // Only 0x01 is true; another byte such as 0x02 reads as false and does not fail.
  return b[0] == 0x01;
}
std::optional<base::Time> ReadTime(Bytes b) {
  std::optional<int64_t> ms = ReadInt64(b);
  if (!ms) return std::nullopt;
  return base::Time::UnixMilli(*ms);
}
std::optional<RegexValue> ReadRe(Bytes b) {
  auto r = ReadRegex(b);
  if (!r.ok) return std::nullopt;
  return RegexValue{std::move(r.pattern), std::move(r.options)};
}
std::optional<DBPointerValue> ReadDBP(Bytes b) {
  auto r = ReadDBPointer(b);
  if (!r.ok) return std::nullopt;
  return DBPointerValue{std::move(r.ns), r.oid};
}
std::optional<CodeWithScopeValue> ReadCWS(Bytes b) {
  auto r = ReadCodeWithScope(b);
  if (!r.ok) return std::nullopt;
  return CodeWithScopeValue{std::move(r.code), r.scope};
}
std::optional<TimestampValue> ReadTS(Bytes b) {
  if (b.size() < 8) return std::nullopt;
  // BSON stores the increment in the first four bytes and the seconds in the last four, so the
  // seconds are loaded from offset 4.
  return TimestampValue{base::LoadLE32(b.data() + 4), base::LoadLE32(b.data())};
}
std::optional<primitive::Decimal128> ReadDec(Bytes b) {
  auto r = ReadDecimal128(b);
  if (!r.ok) return std::nullopt;
  return r.value;
}

// Truncates toward zero; NaN and results outside Int give its minimum.
template <class Int>
Int TruncateDouble(double f) {
  constexpr double kLow = static_cast<double>(std::numeric_limits<Int>::min());
  // The minimum is a power of two and exact as a double, but the int64 maximum is not: 2^63 - 1
  // would round up to 2^63. Negating the minimum gives an exact upper bound, which is exclusive.
  constexpr double kHigh = -kLow;
  const double t = std::trunc(f);
  // Both comparisons are false for NaN, so the negated form catches it too. The cast below is
  // undefined out of range, hence the test first. For int32, 2147483647.9 truncates to 2147483647
  // and passes, while 2147483648.0 gives -2147483648.
  if (!(t >= kLow && t < kHigh)) return std::numeric_limits<Int>::min();
  return static_cast<Int>(t);
}

// nullopt with `wrong_type` set for a type that does not convert, nullopt alone for short bytes.
template <class Int>
std::optional<Int> AsInt(const Value& v, bool* wrong_type) {
  *wrong_type = false;
  if (v.type == bsontype::Double) {
    auto d = ReadDouble(v.data);
    if (!d) return std::nullopt;
    return TruncateDouble<Int>(*d);
  }
  if (v.type == bsontype::Int32) {
    auto i = ReadInt32(v.data);
    if (!i) return std::nullopt;
    return static_cast<Int>(*i);
  }
  if (v.type == bsontype::Int64) {
    auto i = ReadInt64(v.data);
    if (!i) return std::nullopt;
    return static_cast<Int>(*i);  // the low 32 bits for int32 (wrap-around)
  }
  *wrong_type = true;
  return std::nullopt;
}

template <class Int>
Int MustAsInt(const Value& v, const char* method) {
  bool wrong_type = false;
  std::optional<Int> out = AsInt<Int>(v, &wrong_type);
  // The type is tested first because out is empty in that case as well and would be reported as
  // too few bytes.
  if (wrong_type) internal::Raise(base::MakeError<ElementTypeError>(method, v.type));
  if (!out) internal::Raise(NewInsufficientBytesError(v.data, v.data));
  return *out;
}

}  // namespace

// Checks that the value's bytes are all there and that an old binary keeps its inner length rule.
// It does not descend into nested documents or arrays.
base::Error Value::Validate() const {
  if (!internal::ReadValueBytes(data, type).ok) return NewInsufficientBytesError(data, data);
  // OldBinaryIntact requires the complete value, which the check above has just established, so
  // this order must stay.
  if (type == bsontype::Binary && !internal::OldBinaryIntact(data)) {
    return NewOldBinaryLengthError(data);
  }
  return nullptr;
}

// Wider than what AsInt32 and AsInt64 convert: a Decimal128 is a number here, yet AsInt32 raises
// on it and AsInt32OK gives nullopt.
bool Value::IsNumber() const {
  return type == bsontype::Double || type == bsontype::Int32 || type == bsontype::Int64 ||
         type == bsontype::Decimal128;
}

bool Value::Equal(const Value& other) const {
  return type == other.type &&
         std::equal(data.begin(), data.end(), other.data.begin(), other.data.end());
}

int32_t Value::AsInt32() const { return MustAsInt<int32_t>(*this, "bsoncore.Value.AsInt32"); }
std::optional<int32_t> Value::AsInt32OK() const {
  // Needs no initial value, since AsInt writes it before anything else; the OK form does not tell
  // the two failures apart.
  bool wrong_type;
  return AsInt<int32_t>(*this, &wrong_type);
}
int64_t Value::AsInt64() const { return MustAsInt<int64_t>(*this, "bsoncore.Value.AsInt64"); }
std::optional<int64_t> Value::AsInt64OK() const {
  bool wrong_type;
  return AsInt<int64_t>(*this, &wrong_type);
}

// Name supplies the method, its OK twin and the text in the error: Int32 yields Int32, Int32OK and
// bsoncore.Value.Int32.
#define LEGACYBSON_ACCESSOR(Name, Result, TypeConst, Reader)                                \
  Result Value::Name() const {                                                              \
    return MustReadAs<Result>(*this, bsontype::TypeConst, "bsoncore.Value." #Name, Reader); \
  }                                                                                         \
  std::optional<Result> Value::Name##OK() const {                                           \
    return ReadAs<Result>(*this, bsontype::TypeConst, Reader);                              \
  }

// Document and Array results are written with their namespace because inside Value's methods the
// bare names mean the accessors. DateTime and Time share one type constant and differ only in the
// reader.
LEGACYBSON_ACCESSOR(Double, double, Double, ReadDouble)
LEGACYBSON_ACCESSOR(StringValue, std::string, String, ReadStr)
LEGACYBSON_ACCESSOR(Document, bsoncore::Document, EmbeddedDocument, ReadDoc)
LEGACYBSON_ACCESSOR(Array, bsoncore::Array, Array, ReadArr)
LEGACYBSON_ACCESSOR(Binary, BinaryValue, Binary, ReadBin)
LEGACYBSON_ACCESSOR(ObjectID, primitive::ObjectID, ObjectID, ReadOID)
LEGACYBSON_ACCESSOR(Boolean, bool, Boolean, ReadBool)
LEGACYBSON_ACCESSOR(DateTime, int64_t, DateTime, ReadInt64)
LEGACYBSON_ACCESSOR(Time, base::Time, DateTime, ReadTime)
LEGACYBSON_ACCESSOR(Regex, RegexValue, Regex, ReadRe)
LEGACYBSON_ACCESSOR(DBPointer, DBPointerValue, DBPointer, ReadDBP)
LEGACYBSON_ACCESSOR(JavaScript, std::string, JavaScript, ReadStr)
LEGACYBSON_ACCESSOR(Symbol, std::string, Symbol, ReadStr)
LEGACYBSON_ACCESSOR(CodeWithScope, CodeWithScopeValue, CodeWithScope, ReadCWS)
LEGACYBSON_ACCESSOR(Int32, int32_t, Int32, ReadInt32)
LEGACYBSON_ACCESSOR(Timestamp, TimestampValue, Timestamp, ReadTS)
LEGACYBSON_ACCESSOR(Int64, int64_t, Int64, ReadInt64)
LEGACYBSON_ACCESSOR(Decimal128, primitive::Decimal128, Decimal128, ReadDec)

#undef LEGACYBSON_ACCESSOR

}  // namespace legacybson::bsoncore
