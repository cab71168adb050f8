/*
 * Splits BSON components off the front of a byte span by working out a length first and checking
 * it against the bytes present second. ValueLength sizes a value from its type, and ReadValueBytes
 * and ReadElement compare that size with the input. Readers of compound values hand the rest of
 * one step to the next. If a later step fails, they return the original input, not the partly
 * consumed one.
 */
#include "legacybson/bsoncore/read.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/bytes.h"

namespace legacybson::bsoncore {

namespace internal {

namespace {
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

std::string Text(Bytes b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
}  // namespace

std::optional<int32_t> ReadLength(Bytes src) {
  if (src.size() < 4) return std::nullopt;
  const auto n = static_cast<int32_t>(base::LoadLE32(src.data()));
  // Refusing negative prefixes here lets callers cast the result to size_t without it turning into
  // a huge number.
  if (n < 0) return std::nullopt;
  return n;
}

std::optional<int64_t> ValueLength(Bytes src, Type t) {
  // Adds the bytes a type carries beyond its counted length. A prefix of 2147483647 plus 4 becomes
  // 2147483651 in 64 bits and is refused instead of wrapping.
  auto prefixed = [&](int64_t extra) -> std::optional<int64_t> {
    const std::optional<int32_t> n = ReadLength(src);
    if (!n) return std::nullopt;
    const int64_t length = int64_t{*n} + extra;
    if (length > kMaxInt32) return std::nullopt;
    return length;
  };
  switch (t.code) {
    case 0x01:  // double
    case 0x09:  // date-time
    case 0x11:  // timestamp
    case 0x12:  // int64
      return 8;
    case 0x10:
      return 4;
    case 0x13:
      return 16;
    case 0x07:
      return 12;
    case 0x08:
      return 1;
    case 0x06:
    case 0x0A:
    case 0x7F:
    case 0xFF:
      return 0;
    case 0x02:
    case 0x0D:
    case 0x0E:
      // The prefix counts the text and its closing byte but not itself, so a prefix of 6 gives 10.
      return prefixed(4);
    case 0x03:
    case 0x04:
    case 0x0F:
      // These prefixes already count their own 4 bytes.
      return prefixed(0);
    case 0x05:
      // The prefix and the subtype byte come on top of the data, so a prefix of 3 gives 8.
      return prefixed(5);
    case 0x0C:
      // A counted string with its 4-byte prefix is followed by 12 ObjectID bytes.
      return prefixed(16);
    case 0x0B: {
      const auto first = std::find(src.begin(), src.end(), uint8_t{0});
      if (first == src.end()) return std::nullopt;
      const auto second = std::find(first + 1, src.end(), uint8_t{0});
      if (second == src.end()) return std::nullopt;
      // Both terminators belong to the value: with one-byte pattern and options, second is at
      // index 3 and the length is 4.
      return static_cast<int64_t>(second - src.begin()) + 1;
    }
    default:
      return std::nullopt;
  }
}

ReadResult<Bytes> ReadValueBytes(Bytes src, Type t) {
  const std::optional<int64_t> length = ValueLength(src, t);
  // ValueLength trusts the prefix for its size, so the result can exceed the input until it is
  // compared here.
  if (!length || *length > static_cast<int64_t>(src.size())) return {{}, src, false};
  const auto n = static_cast<size_t>(*length);
  return {src.first(n), src.subspan(n), true};
}

bool OldBinaryIntact(Bytes value) {
  if (value[4] != bsontype::BinaryBinaryOld) return true;
  const auto length = static_cast<int32_t>(base::LoadLE32(value.data()));
  // The length test comes first, since under 4 the inner length would not lie within the value.
  return length >= 4 && static_cast<int32_t>(base::LoadLE32(value.data() + 5)) == length - 4;
}

ReadResult<std::string> ReadCString(Bytes src) {
  const auto end = std::find(src.begin(), src.end(), uint8_t{0});
  if (end == src.end()) return {{}, src, false};
  const auto n = static_cast<size_t>(end - src.begin());
  return {Text(src.first(n)), src.subspan(n + 1), true};
}

ReadResult<std::string> ReadString(Bytes src) {
  const std::optional<int32_t> n = ReadLength(src);
  // ReadLength succeeded, so src has at least 4 bytes and the subtraction cannot wrap. Zero must
  // be refused because length - 1 below would wrap.
  if (!n || *n == 0 || static_cast<size_t>(*n) > src.size() - 4) return {{}, src, false};
  const auto length = static_cast<size_t>(*n);
  return {Text(src.subspan(4, length - 1)), src.subspan(4 + length), true};
}

ReadResult<Bytes> ReadLengthBytes(Bytes src) {
  const std::optional<int32_t> n = ReadLength(src);
  if (!n || *n < 4 || static_cast<size_t>(*n) > src.size()) return {{}, src, false};
  const auto length = static_cast<size_t>(*n);
  return {src.first(length), src.subspan(length), true};
}

}  // namespace internal

ReadResult<Element> ReadElement(Bytes src) {
  if (src.empty()) return {{}, src, false};
  // The search skips the type byte, so a type of 0 is not mistaken for the end of the key.
  const void* key_end = std::memchr(src.data() + 1, 0, src.size() - 1);
  if (key_end == nullptr) return {{}, src, false};
  const auto key_length = static_cast<const uint8_t*>(key_end) - src.data() - 1;
  const Bytes after_key = src.subspan(static_cast<size_t>(key_length) + 2);
  const std::optional<int64_t> value_length = internal::ValueLength(after_key, Type{src[0]});
  if (!value_length) return {{}, src, false};
  // Type byte, key, key terminator and value: an int32 under a one-letter key takes 1 + 1 + 1 + 4
  // = 7 bytes.
  const int64_t length = 1 + key_length + 1 + *value_length;
  if (length < 0 || length > static_cast<int64_t>(src.size())) return {{}, src, false};
  const auto n = static_cast<size_t>(length);
  return {Element(src.first(n)), src.subspan(n), true};
}

ReadResult<Value> ReadValue(Bytes src, Type t) {
  auto [data, rest, ok] = internal::ReadValueBytes(src, t);
  if (!ok) return {{}, src, false};
  return {Value{t, data}, rest, true};
}

BinaryRead ReadBinary(Bytes src) {
  const std::optional<int32_t> length = internal::ReadLength(src);
  if (!length) return {0, {}, src, false};
  Bytes rest = src.subspan(4);
  if (rest.empty()) return {0, {}, src, false};
  const uint8_t subtype = rest[0];
  rest = rest.subspan(1);
  // This bound must be checked before OldBinaryIntact, which loads the inner length without a size
  // check of its own.
  if (static_cast<size_t>(*length) > rest.size()) return {0, {}, src, false};
  const auto n = static_cast<size_t>(*length);
  if (subtype == bsontype::BinaryBinaryOld) {
    // The inner block is the data; the value ends where L says.
    if (!internal::OldBinaryIntact(src)) return {0, {}, src, false};
    // The check above has shown n >= 4 and an inner length of n - 4, so dropping the inner prefix
    // leaves exactly the data: n = 10 gives 6 bytes.
    return {subtype, rest.subspan(4, n - 4), rest.subspan(n), true};
  }
  return {subtype, rest.first(n), rest.subspan(n), true};
}

RegexRead ReadRegex(Bytes src) {
  auto pattern = internal::ReadCString(src);
  if (!pattern.ok) return {{}, {}, src, false};
  auto options = internal::ReadCString(pattern.rest);
  if (!options.ok) return {{}, {}, src, false};
  return {std::move(pattern.value), std::move(options.value), options.rest, true};
}

DBPointerRead ReadDBPointer(Bytes src) {
  auto ns = internal::ReadString(src);
  // copy_n does not look at the size of its source, so the 12 id bytes must be known to be there.
  if (!ns.ok || ns.rest.size() < 12) return {{}, {}, src, false};
  primitive::ObjectID oid;
  std::copy_n(ns.rest.begin(), 12, oid.begin());
  return {std::move(ns.value), oid, ns.rest.subspan(12), true};
}

CodeWithScopeRead ReadCodeWithScope(Bytes src) {
  const std::optional<int32_t> length = internal::ReadLength(src);
  if (!length || static_cast<size_t>(*length) > src.size()) return {{}, {}, src, false};
  auto code = internal::ReadString(src.subspan(4));
  if (!code.ok) return {{}, {}, src, false};
  auto scope = internal::ReadLengthBytes(code.rest);
  if (!scope.ok) return {{}, {}, src, false};
  return {std::move(code.value), Document(scope.value), scope.rest, true};
}

ReadResult<primitive::Decimal128> ReadDecimal128(Bytes src) {
  if (src.size() < 16) return {{}, src, false};
  // The low half comes first in the bytes, while the constructor call below passes the high half
  // first.
  const uint64_t low = base::LoadLE64(src.data());
  const uint64_t high = base::LoadLE64(src.data() + 8);
  return {primitive::Decimal128(high, low), src.subspan(16), true};
}

}  // namespace legacybson::bsoncore
