// Appenders that encode BSON values, elements and documents onto the end of the caller's growable
// byte list. They are stateless (call from any thread, one thread per list) and never change bytes
// already in the list except the 4-byte length that the *End functions back-patch.
//
//   std::vector<uint8_t> cmd;
//   int32_t start = bsoncore::AppendDocumentStart(cmd);
//   bsoncore::AppendStringElement(cmd, "find", "coll");
//   bsoncore::AppendInt32Element(cmd, "batchSize", 100);
//   if (base::Error err = bsoncore::AppendDocumentEnd(cmd, start)) ...
//
// No appender checks the bytes it copies: documents, arrays and Value data are taken as given.
// Keys and regex texts must not hold 0x00 (checked; a violation ends the process through
// base::Panic), and no length may exceed the int32 range (likewise).

#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarro::bsoncore {

// ---- Framing ---------------------------------------------------------------------------------

// Appends the type byte.
void AppendType(std::vector<uint8_t>& dst, Type t);

// Element header: type byte, key bytes, 0x00.
// REQUIRES: key holds no 0x00 ("BSON element keys cannot contain null bytes"; checked before
// anything is appended).
void AppendHeader(std::vector<uint8_t>& dst, Type t, std::string_view key);

// Appends a 4-byte zero placeholder for a length and returns its offset in dst.
// REQUIRES: dst.size() <= INT32_MAX.
int32_t ReserveLength(std::vector<uint8_t>& dst);

// Writes length as int32 little-endian at dst[index .. index + 3].
// REQUIRES: 0 <= index and index + 4 <= dst.size().
void UpdateLength(std::vector<uint8_t>& dst, int32_t index, int32_t length);

// The placeholder of a document's or array's length; pass the offset to the matching *End.
int32_t AppendDocumentStart(std::vector<uint8_t>& dst);
int32_t AppendArrayStart(std::vector<uint8_t>& dst);

// Header with type 0x03 or 0x04 and key, then the placeholder; returns the placeholder's offset.
int32_t AppendDocumentElementStart(std::vector<uint8_t>& dst, std::string_view key);
int32_t AppendArrayElementStart(std::vector<uint8_t>& dst, std::string_view key);

// Closes the document or array whose length placeholder is at index: appends 0x00 and writes
// dst.size() - index there. Fails, leaving dst unchanged, with "not enough bytes available after
// index to write length" when index is negative or fewer than 4 bytes follow it, and with
// "document length exceeds the int32 range" when the document would be longer than an int32.
[[nodiscard]] base::Error AppendDocumentEnd(std::vector<uint8_t>& dst, int32_t index);
[[nodiscard]] base::Error AppendArrayEnd(std::vector<uint8_t>& dst, int32_t index);

// A whole document: placeholder, each encoded element's bytes in order, 0x00, length.
void BuildDocument(std::vector<uint8_t>& dst, std::span<const std::span<const uint8_t>> elements);
void BuildDocument(std::vector<uint8_t>& dst,
                   std::initializer_list<std::span<const uint8_t>> elements);
void BuildDocumentFromElements(std::vector<uint8_t>& dst,
                               std::span<const std::span<const uint8_t>> elements);
void BuildDocumentFromElements(std::vector<uint8_t>& dst,
                               std::initializer_list<std::span<const uint8_t>> elements);

// A whole array: placeholder; for the value at position i a header with its type and the key
// "i" in decimal, then its data; 0x00; length.
void BuildArray(std::vector<uint8_t>& dst, std::span<const Value> values);
void BuildArray(std::vector<uint8_t>& dst, std::initializer_list<Value> values);
// Header with type 0x04 and key, then BuildArray.
void BuildArrayElement(std::vector<uint8_t>& dst, std::string_view key,
                       std::span<const Value> values);
void BuildArrayElement(std::vector<uint8_t>& dst, std::string_view key,
                       std::initializer_list<Value> values);

// ---- Values and elements ----------------------------------------------------------------------
// Each Append<T> writes the value bytes alone; each Append<T>Element writes AppendHeader with the
// type byte and key, then the same value bytes.

// 0x01: the 8 bytes of the binary64 bit pattern, little-endian.
void AppendDouble(std::vector<uint8_t>& dst, double f);
void AppendDoubleElement(std::vector<uint8_t>& dst, std::string_view key, double f);

// 0x02: int32 s.size() + 1, the bytes of s, 0x00. s may hold 0x00 bytes.
void AppendString(std::vector<uint8_t>& dst, std::string_view s);
void AppendStringElement(std::vector<uint8_t>& dst, std::string_view key, std::string_view s);

// 0x03 and 0x04: the given document or array bytes unchanged.
void AppendDocument(std::vector<uint8_t>& dst, std::span<const uint8_t> doc);
void AppendDocumentElement(std::vector<uint8_t>& dst, std::string_view key,
                           std::span<const uint8_t> doc);
void AppendArray(std::vector<uint8_t>& dst, std::span<const uint8_t> arr);
void AppendArrayElement(std::vector<uint8_t>& dst, std::string_view key,
                        std::span<const uint8_t> arr);

// 0x05: int32 data.size(), subtype, data. The old subtype 0x02 nests a second length:
// int32 data.size() + 4, 0x02, int32 data.size(), data.
void AppendBinary(std::vector<uint8_t>& dst, uint8_t subtype, std::span<const uint8_t> data);
void AppendBinaryElement(std::vector<uint8_t>& dst, std::string_view key, uint8_t subtype,
                         std::span<const uint8_t> data);

// 0x06, 0x0A, 0xFF, 0x7F: no value bytes, so only the element forms exist.
void AppendUndefinedElement(std::vector<uint8_t>& dst, std::string_view key);
void AppendNullElement(std::vector<uint8_t>& dst, std::string_view key);
void AppendMinKeyElement(std::vector<uint8_t>& dst, std::string_view key);
void AppendMaxKeyElement(std::vector<uint8_t>& dst, std::string_view key);

// 0x07: the 12 bytes.
void AppendObjectID(std::vector<uint8_t>& dst, const ObjectIDBytes& oid);
void AppendObjectIDElement(std::vector<uint8_t>& dst, std::string_view key,
                           const ObjectIDBytes& oid);

// 0x08: 0x01 for true, 0x00 for false.
void AppendBoolean(std::vector<uint8_t>& dst, bool b);
void AppendBooleanElement(std::vector<uint8_t>& dst, std::string_view key, bool b);

// 0x09: int64 milliseconds since the Unix epoch.
void AppendDateTime(std::vector<uint8_t>& dst, int64_t ms);
void AppendDateTimeElement(std::vector<uint8_t>& dst, std::string_view key, int64_t ms);

// 0x0B: pattern, 0x00, options, 0x00; options are written as given, not sorted.
// REQUIRES: neither text holds 0x00 ("BSON regex values cannot contain null bytes").
void AppendRegex(std::vector<uint8_t>& dst, std::string_view pattern, std::string_view options);
void AppendRegexElement(std::vector<uint8_t>& dst, std::string_view key, std::string_view pattern,
                        std::string_view options);

// 0x0C: counted string of the namespace, then the 12 identifier bytes.
void AppendDBPointer(std::vector<uint8_t>& dst, std::string_view ns, const ObjectIDBytes& oid);
void AppendDBPointerElement(std::vector<uint8_t>& dst, std::string_view key, std::string_view ns,
                            const ObjectIDBytes& oid);

// 0x0D and 0x0E: a counted string.
void AppendJavaScript(std::vector<uint8_t>& dst, std::string_view code);
void AppendJavaScriptElement(std::vector<uint8_t>& dst, std::string_view key,
                             std::string_view code);
void AppendSymbol(std::vector<uint8_t>& dst, std::string_view s);
void AppendSymbolElement(std::vector<uint8_t>& dst, std::string_view key, std::string_view s);

// 0x10: int32.
void AppendInt32(std::vector<uint8_t>& dst, int32_t i);
void AppendInt32Element(std::vector<uint8_t>& dst, std::string_view key, int32_t i);

// 0x11: uint32 increment i first, then uint32 seconds t (although t is passed first).
void AppendTimestamp(std::vector<uint8_t>& dst, uint32_t t, uint32_t i);
void AppendTimestampElement(std::vector<uint8_t>& dst, std::string_view key, uint32_t t,
                            uint32_t i);

// 0x12: int64.
void AppendInt64(std::vector<uint8_t>& dst, int64_t i);
void AppendInt64Element(std::vector<uint8_t>& dst, std::string_view key, int64_t i);

// 0x13: uint64 low word, then uint64 high word.
void AppendDecimal128(std::vector<uint8_t>& dst, uint64_t high, uint64_t low);
void AppendDecimal128Element(std::vector<uint8_t>& dst, std::string_view key, uint64_t high,
                             uint64_t low);

// Any type: header with value.type, then value.data unchanged.
void AppendValueElement(std::vector<uint8_t>& dst, std::string_view key, const Value& value);

}  // namespace quarro::bsoncore
