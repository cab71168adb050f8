/*
 * Decodes BSON values from the front of a byte span. Each reader returns the decoded value, the
 * bytes left after it and a success flag, so composite readers chain by passing one result's rest
 * to the next. ValueLength only measures a value of a given type, and ReadValue uses it to cut the
 * value out undecoded. Lengths in the data are checked against the bytes present before they are
 * used to slice.
 */
#include "quarro-driver/bsoncore/read.h"

#include <bit>
#include <cstring>

#include "quarro-driver/bsoncore/value_length.h"

namespace quarro::bsoncore {
namespace {

using Bytes = std::span<const uint8_t>;

// Hands back the caller's whole input as the rest, so a read that fails halfway through a
// composite value still consumes nothing.
template <class T>
ReadResult<T> Fail(Bytes src) {
  return {T{}, src, false};
}

// Reads the int32 at the front of src as a non-negative length; nullopt when short or negative.
std::optional<int64_t> NonNegativeLength(Bytes src) {
  auto [n, rest, ok] = binaryutil::ReadI32(src);
  if (!ok || n < 0) return std::nullopt;
  // Widening to 64 bits lets ValueLength add prefix sizes to the largest int32 without overflow.
  return n;
}

// A counted string: int32 n, n - 1 text bytes, one terminator byte (not checked).
ReadResult<std::string> ReadCountedString(Bytes src) {
  auto [n, after, ok] = binaryutil::ReadI32(src);
  // The count includes the terminator, so 0 is invalid, and rejecting it keeps len - 1 from
  // wrapping. For example, 02 00 00 00 'a' 00 gives "a" and consumes 6 bytes.
  if (!ok || n <= 0 || static_cast<std::size_t>(n) > after.size()) return Fail<std::string>(src);
  const auto len = static_cast<std::size_t>(n);
  return {std::string(after.begin(), after.begin() + (len - 1)), after.subspan(len), true};
}

// A length-prefixed block whose int32 counts the whole block, itself included.
ReadResult<Bytes> ReadLengthBytes(Bytes src) {
  auto [n, after, ok] = binaryutil::ReadI32(src);
  // The count is compared with src, not with after, because it includes its own 4 bytes; anything
  // below 4 could not even hold the prefix.
  if (!ok || n < 4 || static_cast<std::size_t>(n) > src.size()) return Fail<Bytes>(src);
  const auto len = static_cast<std::size_t>(n);
  return {src.first(len), src.subspan(len), true};
}

}  // namespace

// Gives the encoded size of a value of type t at the front of src, or nullopt when the type is
// unknown, a length is negative or src is too short. Contents are not validated, so a value that
// measures correctly can still fail in its own reader.
std::optional<std::size_t> ValueLength(Bytes src, Type t) {
  int64_t length = 0;
  switch (t) {
    case TypeUndefined:
    case TypeNull:
    case TypeMaxKey:
    case TypeMinKey:
      length = 0;
      break;
    case TypeBoolean:
      length = 1;
      break;
    case TypeInt32:
      length = 4;
      break;
    case TypeDouble:
    case TypeDateTime:
    case TypeTimestamp:
    case TypeInt64:
      length = 8;
      break;
    case TypeObjectID:
      length = 12;
      break;
    case TypeDecimal128:
      length = 16;
      break;
    case TypeString:
    case TypeJavaScript:
    case TypeSymbol:
    case TypeEmbeddedDocument:
    case TypeArray:
    case TypeCodeWithScope:
    case TypeBinary:
    case TypeDBPointer: {
      auto n = NonNegativeLength(src);
      if (!n) return std::nullopt;
      length = *n;  // documents, arrays and code with scope count their own length field
      // A string's count leaves out the prefix: a count of 2 means 6 bytes in all.
      if (t == TypeString || t == TypeJavaScript || t == TypeSymbol) length += 4;
      // Four length bytes plus the subtype byte, which the count does not include.
      if (t == TypeBinary) length += 5;
      // Four length bytes plus the 12-byte ObjectID that follows the string.
      if (t == TypeDBPointer) length += 16;
      break;
    }
    case TypeRegex: {
      auto pattern = binaryutil::ReadCStringBytes(src);
      if (!pattern.ok) return std::nullopt;
      auto options = binaryutil::ReadCStringBytes(pattern.rest);
      if (!options.ok) return std::nullopt;
      // A regex has no length prefix, so its size is whatever the two strings consumed: "a" and
      // "i" with their terminators take 4 bytes.
      length = static_cast<int64_t>(src.size() - options.rest.size());
      break;
    }
    default:
      return std::nullopt;
  }
  // This one check covers the fixed sizes as well as the declared ones, so callers can slice by
  // the result directly.
  if (length > static_cast<int64_t>(src.size())) return std::nullopt;
  return static_cast<std::size_t>(length);
}

namespace internal {

SplitExtent SlowElementExtent(const uint8_t* p, std::size_t room) {
  const ElementExtent extent = FastElementExtent(p, p + room);
  // Size 0 means no element could be measured, so the key end is not looked up and an empty extent
  // is returned.
  if (extent.size == 0) return {};
  return {Element::KnownKeyEnd(std::span<const uint8_t>(p, extent.size), extent), extent.size};
}

}  // namespace internal

ReadResult<Type> ReadType(Bytes src) {
  if (src.empty()) return Fail<Type>(src);
  return {static_cast<Type>(src[0]), src.subspan(1), true};
}

ReadResult<std::string> ReadKey(Bytes src) { return binaryutil::ReadCString(src); }

ReadResult<int32_t> ReadLength(Bytes src) { return binaryutil::ReadI32(src); }

ReadResult<Value> ReadValue(Bytes src, Type t) {
  auto length = ValueLength(src, t);
  if (!length) return Fail<Value>(src);
  // The value's data is a slice of src, not a copy, so src must outlive it.
  return {Value{t, src.first(*length)}, src.subspan(*length), true};
}

ReadResult<double> ReadDouble(Bytes src) {
  auto [bits, rest, ok] = binaryutil::ReadU64(src);
  if (!ok) return Fail<double>(src);
  // Reinterprets the 64 bits without numeric conversion: 0x3FF0000000000000 becomes 1.0.
  return {std::bit_cast<double>(bits), rest, true};
}

ReadResult<std::string> ReadString(Bytes src) { return ReadCountedString(src); }
ReadResult<std::string> ReadJavaScript(Bytes src) { return ReadCountedString(src); }
ReadResult<std::string> ReadSymbol(Bytes src) { return ReadCountedString(src); }

// Checks only that the declared length fits; the elements inside are not examined here.
ReadResult<Document> ReadDocument(Bytes src) {
  auto [block, rest, ok] = ReadLengthBytes(src);
  if (!ok) return Fail<Document>(src);
  return {Document(block), rest, true};
}

ReadResult<Array> ReadArray(Bytes src) {
  auto [block, rest, ok] = ReadLengthBytes(src);
  if (!ok) return Fail<Array>(src);
  return {Array(block), rest, true};
}

ReadResult<BinaryParts> ReadBinary(Bytes src) {
  auto [m, after_length, ok] = binaryutil::ReadI32(src);
  // The subtype byte must be present even when the data length is 0.
  if (!ok || m < 0 || after_length.empty()) return Fail<BinaryParts>(src);
  const uint8_t subtype = after_length[0];
  Bytes body = after_length.subspan(1);
  if (static_cast<std::size_t>(m) > body.size()) return Fail<BinaryParts>(src);
  const auto len = static_cast<std::size_t>(m);
  if (subtype == kBinarySubtypeBinaryOld) {
    // The data is the inner block, and the value ends where its outer length says.
    if (!internal::OldBinaryIntact(src.data())) return Fail<BinaryParts>(src);
    // The data skips the 4-byte inner length, but the rest moves on by the outer one: an outer
    // length of 7 yields 3 data bytes and consumes 4 + 1 + 7 = 12.
    return {BinaryParts{subtype, body.subspan(4, len - 4)}, body.subspan(len), true};
  }
  return {BinaryParts{subtype, body.first(len)}, body.subspan(len), true};
}

ReadResult<ObjectIDBytes> ReadObjectID(Bytes src) {
  ObjectIDBytes oid;
  // The size check has to come before the copy, which reads a fixed number of bytes.
  if (src.size() < oid.size()) return Fail<ObjectIDBytes>(src);
  std::memcpy(oid.data(), src.data(), oid.size());
  return {oid, src.subspan(oid.size()), true};
}

ReadResult<bool> ReadBoolean(Bytes src) {
  if (src.empty()) return Fail<bool>(src);
  // Only 0x01 is true; any other byte reads as false and does not fail.
  return {src[0] == 0x01, src.subspan(1), true};
}

ReadResult<int64_t> ReadDateTime(Bytes src) { return binaryutil::ReadI64(src); }

ReadResult<RegexParts> ReadRegex(Bytes src) {
  auto pattern = binaryutil::ReadCString(src);
  if (!pattern.ok) return Fail<RegexParts>(src);
  auto options = binaryutil::ReadCString(pattern.rest);
  if (!options.ok) return Fail<RegexParts>(src);
  return {RegexParts{std::move(pattern.value), std::move(options.value)}, options.rest, true};
}

ReadResult<DBPointerParts> ReadDBPointer(Bytes src) {
  auto ns = ReadCountedString(src);
  if (!ns.ok) return Fail<DBPointerParts>(src);
  auto oid = ReadObjectID(ns.rest);
  if (!oid.ok) return Fail<DBPointerParts>(src);
  return {DBPointerParts{std::move(ns.value), oid.value}, oid.rest, true};
}

ReadResult<CodeWithScopeParts> ReadCodeWithScope(Bytes src) {
  auto [n, after_length, ok] = binaryutil::ReadI32(src);
  if (!ok || n < 0 || static_cast<std::size_t>(n) > src.size()) {
    return Fail<CodeWithScopeParts>(src);
  }
  // The code string starts right after the overall length, and the scope document starts where
  // that string ends.
  auto code = ReadCountedString(after_length);
  if (!code.ok) return Fail<CodeWithScopeParts>(src);
  auto scope = ReadLengthBytes(code.rest);
  if (!scope.ok) return Fail<CodeWithScopeParts>(src);
  return {CodeWithScopeParts{std::move(code.value), Document(scope.value)}, scope.rest, true};
}

ReadResult<int32_t> ReadInt32(Bytes src) { return binaryutil::ReadI32(src); }

ReadResult<TimestampParts> ReadTimestamp(Bytes src) {
  auto i = binaryutil::ReadU32(src);
  if (!i.ok) return Fail<TimestampParts>(src);
  auto t = binaryutil::ReadU32(i.rest);
  if (!t.ok) return Fail<TimestampParts>(src);
  // The encoded order is the reverse of the field order: the first four bytes fill the second
  // field.
  return {TimestampParts{t.value, i.value}, t.rest, true};
}

ReadResult<int64_t> ReadInt64(Bytes src) { return binaryutil::ReadI64(src); }

ReadResult<Decimal128Parts> ReadDecimal128(Bytes src) {
  auto low = binaryutil::ReadU64(src);
  if (!low.ok) return Fail<Decimal128Parts>(src);
  auto high = binaryutil::ReadU64(low.rest);
  if (!high.ok) return Fail<Decimal128Parts>(src);
  // The low half is encoded first, but the struct takes the high half first.
  return {Decimal128Parts{high.value, low.value}, high.rest, true};
}

}  // namespace quarro::bsoncore
