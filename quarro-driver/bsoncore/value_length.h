// The table-driven value and element lengths behind the hot element walks (ReadElement, the fast
// structural check). Not part of this layer's interface: use read.h. Pure inline functions over
// bytes the caller holds; call from any thread.
//
// ValueLength in read.cpp gives the same answers through a switch and stays the reference the
// tests compare these with.

#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quarro-driver/bsoncore/type.h"

namespace quarro::bsoncore::internal {

// The value length of each type byte: a fixed size (0 to 16), or one of the classes below for
// values whose length is read from the value itself.
enum LengthClass : int8_t {
  kCounted = -1,    // int32 n >= 0, then n bytes: string, JavaScript, symbol
  kBlock = -2,      // int32 n >= 0 counting itself: document, array, code with scope
  kBinary = -3,     // int32 n >= 0, subtype, n bytes
  kDBPointer = -4,  // counted string, 12 id bytes
  kRegex = -5,      // two C strings
  kNoType = -6,     // a byte that names no type
};

inline constexpr std::array<int8_t, 256> kLengthClass = [] {
  std::array<int8_t, 256> table{};
  table.fill(kNoType);
  table[Byte(TypeDouble)] = 8;
  table[Byte(TypeString)] = kCounted;
  table[Byte(TypeEmbeddedDocument)] = kBlock;
  table[Byte(TypeArray)] = kBlock;
  table[Byte(TypeBinary)] = kBinary;
  table[Byte(TypeUndefined)] = 0;
  table[Byte(TypeObjectID)] = 12;
  table[Byte(TypeBoolean)] = 1;
  table[Byte(TypeDateTime)] = 8;
  table[Byte(TypeNull)] = 0;
  table[Byte(TypeRegex)] = kRegex;
  table[Byte(TypeDBPointer)] = kDBPointer;
  table[Byte(TypeJavaScript)] = kCounted;
  table[Byte(TypeSymbol)] = kCounted;
  table[Byte(TypeCodeWithScope)] = kBlock;
  table[Byte(TypeInt32)] = 4;
  table[Byte(TypeTimestamp)] = 8;
  table[Byte(TypeInt64)] = 8;
  table[Byte(TypeDecimal128)] = 16;
  table[Byte(TypeMaxKey)] = 0;
  table[Byte(TypeMinKey)] = 0;
  return table;
}();

// The offset of the first 0x00 in [p, end), or end - p when there is none. Keys and the texts of
// regular expressions are short, so the first eight bytes are tested as one word.
// REQUIRES: p <= end.
inline std::size_t ZeroOffset(const uint8_t* p, const uint8_t* end) {
  const auto available = static_cast<std::size_t>(end - p);
  if (available >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::little) {
      // The lowest flagged byte is always a true zero (false flags sit only above a zero byte).
      const uint64_t zeros = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
      if (zeros != 0) return static_cast<std::size_t>(std::countr_zero(zeros)) / 8;
    }
  }
  if (available == 0) return 0;
  const void* zero = std::memchr(p, 0, available);
  if (zero == nullptr) return available;
  return static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - p);
}

// The little-endian int32 at p, sign extended. REQUIRES: 4 readable bytes at p.
inline int64_t LoadInt32(const uint8_t* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  if constexpr (std::endian::native != std::endian::little) u = std::byteswap(u);
  return static_cast<int32_t>(u);
}

// The length of the value of type byte t at value, or -1 when ValueLength would fail: an unknown
// type, a short or negative length, a regex without two 0x00 bytes, a length past end. Sums are
// 64-bit, so nothing wraps. REQUIRES: value <= end.
inline int64_t FastValueLength(uint8_t t, const uint8_t* value, const uint8_t* end) {
  const auto available = static_cast<int64_t>(end - value);
  int64_t length = kLengthClass[t];
  if (length >= 0) [[likely]] {
    return length <= available ? length : -1;
  }
  if (length == kRegex) {
    const auto pattern = static_cast<int64_t>(ZeroOffset(value, end));
    if (pattern >= available) return -1;
    const auto options = static_cast<int64_t>(ZeroOffset(value + pattern + 1, end));
    if (pattern + 1 + options >= available) return -1;
    return pattern + 1 + options + 1;
  }
  if (length == kNoType || available < 4) return -1;
  const int64_t n = LoadInt32(value);
  if (n < 0) return -1;
  switch (length) {
    case kCounted:
      length = n + 4;
      break;
    case kBlock:
      length = n;
      break;
    case kBinary:
      length = n + 5;
      break;
    default:  // kDBPointer
      length = n + 16;
      break;
  }
  return length <= available ? length : -1;
}

// The parts of the element at the front of [p, end): key_length bytes of key after the type byte,
// then 0x00, then the value; size is the whole element. size is 0 when no element can be read
// there (ReadElement's failures).
struct ElementExtent {
  std::size_t key_length = 0;
  std::size_t size = 0;
};

// REQUIRES: p <= end.
inline ElementExtent FastElementExtent(const uint8_t* p, const uint8_t* end) {
  if (end - p < 2) return {};
  const uint8_t* const key = p + 1;
  const std::size_t key_length = ZeroOffset(key, end);
  if (key_length == static_cast<std::size_t>(end - key)) return {};
  const uint8_t* const value = key + key_length + 1;
  const int64_t value_length = FastValueLength(*p, value, end);
  if (value_length < 0) return {};
  return {key_length, key_length + 2 + static_cast<std::size_t>(value_length)};
}

}  // namespace quarro::bsoncore::internal
