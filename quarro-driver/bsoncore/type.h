// The BSON type byte that opens every element, its named values and their display names.
// Plain values; use from any thread.
//
// Every BSON byte in the system follows one layout. Integers are little-endian two's complement; a
// double is its IEEE 754 binary64 bit pattern as a little-endian uint64; a C string is bytes
// without 0x00 followed by 0x00; a counted string is an int32 (text bytes + 1), the text, 0x00.
//
//   document:  int32 total length (counting itself and the final 0x00) | elements | 0x00
//   element:   type byte | key as a C string | value bytes (by type, below)
//   array:     a document whose keys are "0", "1", "2", ... in order
//
// The empty document is 05 00 00 00 00.

#pragma once

#include <cstdint>
#include <string_view>

namespace quarro::bsoncore {

// One type byte. Any byte value may be held; bytes that name no type print as "invalid" and make
// the element carrying them unreadable.
enum class Type : uint8_t {};

// Value bytes of each type (n is the int32 at the start of the value bytes):
inline constexpr Type TypeDouble{0x01};            // binary64, 8 bytes
inline constexpr Type TypeString{0x02};            // counted string, n + 4 bytes
inline constexpr Type TypeEmbeddedDocument{0x03};  // a document, n bytes
inline constexpr Type TypeArray{0x04};             // an array, n bytes
inline constexpr Type TypeBinary{0x05};            // int32 m, subtype byte, m data bytes
inline constexpr Type TypeUndefined{0x06};         // no bytes
inline constexpr Type TypeObjectID{0x07};          // 12 bytes
inline constexpr Type TypeBoolean{0x08};           // 1 byte: 0x01 true, 0x00 false
inline constexpr Type TypeDateTime{0x09};          // int64 milliseconds since the Unix epoch
inline constexpr Type TypeNull{0x0A};              // no bytes
inline constexpr Type TypeRegex{0x0B};             // pattern C string, options C string
inline constexpr Type TypeDBPointer{0x0C};         // counted string namespace, 12-byte identifier
inline constexpr Type TypeJavaScript{0x0D};        // counted string
inline constexpr Type TypeSymbol{0x0E};            // counted string
inline constexpr Type TypeCodeWithScope{0x0F};     // int32 total n, counted string, document
inline constexpr Type TypeInt32{0x10};             // int32
inline constexpr Type TypeTimestamp{0x11};         // uint32 increment, then uint32 seconds
inline constexpr Type TypeInt64{0x12};             // int64
inline constexpr Type TypeDecimal128{0x13};        // uint64 low word, then uint64 high word
inline constexpr Type TypeMaxKey{0x7F};            // no bytes
inline constexpr Type TypeMinKey{0xFF};            // no bytes

// The binary subtype that carries a second int32 length before its data (the old binary form).
inline constexpr uint8_t kBinarySubtypeBinaryOld = 0x02;

// The length of the empty document 05 00 00 00 00.
inline constexpr int32_t EmptyDocumentLength = 5;

// The display name of t ("double", "embedded document", "32-bit integer", ...); "invalid" for a
// byte that names no type. The text is static.
std::string_view String(Type t);

constexpr uint8_t Byte(Type t) { return static_cast<uint8_t>(t); }

}  // namespace quarro::bsoncore
