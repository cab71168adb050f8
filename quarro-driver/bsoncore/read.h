// Readers that split one element or value off the front of encoded BSON without copying it. Every
// reader returns what it read, the bytes after it and a success flag; on failure the results are
// zero and `rest` is the input unchanged:
//
//   auto [elem, rest, ok] = bsoncore::ReadElement(src);
//
// Readers never end the process; short or malformed input just fails. Views in the results
// (elements, documents, binary data, rest) point into the input and live as long as it does; texts
// are copies. Stateless: call from any thread.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/element_jump.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/bsoncore/value.h"
#include "quarro-driver/bsoncore/value_length.h"
#include "quarro-driver/internal/binaryutil/binaryutil.h"

namespace quarro::bsoncore {

template <class T>
using ReadResult = binaryutil::ReadResult<T>;

// The first byte as a Type.
ReadResult<Type> ReadType(std::span<const uint8_t> src);
// The key text up to the first 0x00 (copied); rest starts after the 0x00.
ReadResult<std::string> ReadKey(std::span<const uint8_t> src);
// The first int32. Callers treat a negative length as a failure.
ReadResult<int32_t> ReadLength(std::span<const uint8_t> src);

// Exactly one element: type byte, key and the value bytes whose length the type byte and the
// value's own length fields give. Fails on empty input, a key without 0x00, a byte that names no
// type, an unreadable or negative length, a regex without two 0x00 bytes, or an element longer
// than src.
// Inline, as the step of every caller's element walk; the lengths come from value_length.h rather
// than ValueLength's switch, and the two agree byte for byte.
inline ReadResult<Element> ReadElement(std::span<const uint8_t> src) {
  const internal::SplitExtent extent = internal::JumpElementExtent(src.data(), src.size());
  if (extent.size == 0) return {Element{}, src, false};
  // The extent is bounded by src, so the element fits.
  return {Element(src.first(extent.size), Element::SplitKeyEnd{extent.key_end}),
          src.subspan(extent.size), true};
}

// The value bytes of a value of type t at the front of src (the bytes after a key).
ReadResult<Value> ReadValue(std::span<const uint8_t> src, Type t);

ReadResult<double> ReadDouble(std::span<const uint8_t> src);
// A counted string: int32 n (at least 1, at most the bytes after it), n - 1 text bytes, and one
// terminator byte that is skipped without being checked.
ReadResult<std::string> ReadString(std::span<const uint8_t> src);
ReadResult<std::string> ReadJavaScript(std::span<const uint8_t> src);
ReadResult<std::string> ReadSymbol(std::span<const uint8_t> src);
// A length-prefixed block: int32 n with 4 <= n <= src.size(); the view covers all n bytes,
// length field included. Neither the terminator nor the contents are checked.
ReadResult<Document> ReadDocument(std::span<const uint8_t> src);
ReadResult<Array> ReadArray(std::span<const uint8_t> src);
// int32 m, subtype, m data bytes; for the old subtype 0x02 the data is the inner block after its
// own int32 length, which must be m - 4 (a value of that subtype that breaks this fails).
ReadResult<BinaryParts> ReadBinary(std::span<const uint8_t> src);
ReadResult<ObjectIDBytes> ReadObjectID(std::span<const uint8_t> src);
// True only for the byte 0x01.
ReadResult<bool> ReadBoolean(std::span<const uint8_t> src);
ReadResult<int64_t> ReadDateTime(std::span<const uint8_t> src);
// Pattern and options as two C strings, both copied.
ReadResult<RegexParts> ReadRegex(std::span<const uint8_t> src);
// A counted string namespace, then 12 identifier bytes.
ReadResult<DBPointerParts> ReadDBPointer(std::span<const uint8_t> src);
// int32 total length n (0 <= n <= src.size(), not otherwise compared with the parts), a counted
// string code, a length-prefixed scope document; rest starts after the scope.
ReadResult<CodeWithScopeParts> ReadCodeWithScope(std::span<const uint8_t> src);
ReadResult<int32_t> ReadInt32(std::span<const uint8_t> src);
// Increment from bytes 0..3, seconds from bytes 4..7.
ReadResult<TimestampParts> ReadTimestamp(std::span<const uint8_t> src);
ReadResult<int64_t> ReadInt64(std::span<const uint8_t> src);
// Low word from bytes 0..7, high word from bytes 8..15.
ReadResult<Decimal128Parts> ReadDecimal128(std::span<const uint8_t> src);

// The length of the value of type t at the front of src, from the type alone or the value's own
// length fields; nullopt when it cannot be computed (unknown type, short or negative length, a
// regex without two 0x00 bytes) or exceeds src.size(). Sums are formed in 64 bits: nothing wraps.
// Declared document, array and code-with-scope lengths of 0 to 4 count as lengths here.
std::optional<std::size_t> ValueLength(std::span<const uint8_t> src, Type t);

}  // namespace quarro::bsoncore
