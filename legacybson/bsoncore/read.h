// Readers of the older library's raw layer: each splits one component off the front of BSON bytes
// without copying it and returns what it read, the bytes after it and a success flag. On failure
// the results are empty and `rest` is the input unchanged. Length prefixes are signed 32-bit; a
// negative one fails, and sums are taken in 64 bits. Views point into the input; texts are copies.
// Stateless: call from any thread.
//
//   auto [element, rest, ok] = bsoncore::ReadElement(bytes);

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "legacybson/bson/primitive/decimal128.h"
#include "legacybson/bson/primitive/objectid.h"
#include "legacybson/bsoncore/document.h"
#include "legacybson/bsoncore/value.h"

namespace legacybson::bsoncore {

using Bytes = std::span<const uint8_t>;

template <class T>
struct ReadResult {
  T value{};
  Bytes rest;
  bool ok = false;
};

ReadResult<Element> ReadElement(Bytes src);
ReadResult<bsoncore::Value> ReadValue(Bytes src, Type t);

struct BinaryRead {
  uint8_t subtype = 0;
  Bytes data;
  Bytes rest;
  bool ok = false;
};
// int32 L, subtype, L data bytes; for subtype 0x02 the data is the L2 bytes after a second int32
// L2, which must be L - 4 (a value of that subtype that breaks this fails).
BinaryRead ReadBinary(Bytes src);

struct RegexRead {
  std::string pattern;
  std::string options;
  Bytes rest;
  bool ok = false;
};
RegexRead ReadRegex(Bytes src);

struct DBPointerRead {
  std::string ns;
  primitive::ObjectID oid;
  Bytes rest;
  bool ok = false;
};
DBPointerRead ReadDBPointer(Bytes src);

struct CodeWithScopeRead {
  std::string code;
  bsoncore::Document scope;
  Bytes rest;
  bool ok = false;
};
// int32 L (at most the bytes at hand, otherwise unused), a counted string, a length-prefixed
// document; rest follows the scope.
CodeWithScopeRead ReadCodeWithScope(Bytes src);

ReadResult<primitive::Decimal128> ReadDecimal128(Bytes src);

namespace internal {
// The bytes of a value of type t at the front of src.
ReadResult<Bytes> ReadValueBytes(Bytes src, Type t);
// Whether the binary value whose bytes are value (int32 L, subtype, L bytes) keeps the rule of the
// old subtype 0x02: its data is an int32 inner length of exactly L - 4 and that many bytes. Other
// subtypes keep it. A value that breaks it is corrupt: a reader that took the inner length at its
// word would stop short of the value's end, or run past it. Walks size a binary by L alone; the
// readers and Validate ask this. REQUIRES: value holds all 5 + L bytes.
bool OldBinaryIntact(Bytes value);
// The length of the value of type t at the front of src, from its first bytes; nullopt for an
// unknown type, a short or negative prefix, a regex without two 0x00, or a sum above 2^31 - 1.
std::optional<int64_t> ValueLength(Bytes src, Type t);
ReadResult<std::string> ReadCString(Bytes src);
// int32 L >= 1 and L bytes after it; the text is the first L - 1, the last byte is not examined.
ReadResult<std::string> ReadString(Bytes src);
// int32 L with 4 <= L <= src.size(); the block is all L bytes.
ReadResult<Bytes> ReadLengthBytes(Bytes src);
// The first four bytes as a signed int32; nullopt when short or negative.
std::optional<int32_t> ReadLength(Bytes src);
}  // namespace internal

}  // namespace legacybson::bsoncore
