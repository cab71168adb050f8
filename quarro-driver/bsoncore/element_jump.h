// The element split of the walks that keep no state between elements (ReadElement, the listing
// into a caller's list): one jump on the type byte and the key length together, each arm of which
// knows both and produces the element's size as a constant (or from the value's own length field).
// Not part of this layer's interface: use read.h. Pure inline functions over bytes the caller
// holds; call from any thread.
//
// A walk is one long dependency chain: each element starts where the previous one ends. With the
// size a constant of the arm the branch predictor chose, the next element's position depends on
// no load, only on the prediction, which the check behind it confirms; and with both the key
// length and the type settled by one jump an element costs about half the instructions of a jump
// on each. The answers are those of FastElementExtent.

#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/bsoncore/value_length.h"

namespace quarro::bsoncore::internal {

// What a split gives: the element's size (0 when no element can be read there) and key_end, the
// offset of the 0x00 that ends its key, or 0 when a reader must look at the element afresh: a
// document, array or code-with-scope value declaring fewer than 4 bytes, whose value the readers
// reject although the walks step over it (see Element).
struct SplitExtent {
  std::size_t key_end = 0;
  std::size_t size = 0;
};

// FastElementExtent out of line: the rare ways of the jump (a key of 8 bytes or more, fewer than
// kRunSlack bytes left, a type without its own arms), kept out of the callers' loops.
SplitExtent SlowElementExtent(const uint8_t* p, std::size_t room);

// The arms of one key length k (0 to 7) under the jump index 8 * type byte + k. Fixed sizes are
// constants; counted strings and blocks read their int32 (a negative one becomes a huge unsigned
// number and fails its comparison; room is at least kRunSlack, so room - (k + 6) does not wrap); a
// block declaring fewer than 4 bytes gets no key end. The types without arms of their own are
// listed too, so that the jump is one dense table.
#define TANDRY_BSONCORE_ELEMENT_ARMS(k)                           \
  case 8 * Byte(TypeInt32) + (k):                                 \
    return {(k) + 1, (k) + 2 + 4};                                \
  case 8 * Byte(TypeDouble) + (k):                                \
  case 8 * Byte(TypeDateTime) + (k):                              \
  case 8 * Byte(TypeTimestamp) + (k):                             \
  case 8 * Byte(TypeInt64) + (k):                                 \
    return {(k) + 1, (k) + 2 + 8};                                \
  case 8 * Byte(TypeObjectID) + (k):                              \
    return {(k) + 1, (k) + 2 + 12};                               \
  case 8 * Byte(TypeBoolean) + (k):                               \
    return {(k) + 1, (k) + 2 + 1};                                \
  case 8 * Byte(TypeDecimal128) + (k):                            \
    return {(k) + 1, (k) + 2 + 16};                               \
  case 8 * Byte(TypeUndefined) + (k):                             \
  case 8 * Byte(TypeNull) + (k):                                  \
    return {(k) + 1, (k) + 2};                                    \
  case 8 * Byte(TypeString) + (k):                                \
  case 8 * Byte(TypeJavaScript) + (k):                            \
  case 8 * Byte(TypeSymbol) + (k): {                              \
    const auto n = static_cast<uint64_t>(LoadInt32(p + (k) + 2)); \
    if (n > room - ((k) + 6)) return {};                          \
    return {(k) + 1, (k) + 6 + static_cast<std::size_t>(n)};      \
  }                                                               \
  case 8 * Byte(TypeEmbeddedDocument) + (k):                      \
  case 8 * Byte(TypeArray) + (k):                                 \
  case 8 * Byte(TypeCodeWithScope) + (k): {                       \
    const auto n = static_cast<uint64_t>(LoadInt32(p + (k) + 2)); \
    if (n > room - ((k) + 2)) return {};                          \
    if (n < 4) [[unlikely]]                                       \
      return {0, (k) + 2 + static_cast<std::size_t>(n)};          \
    return {(k) + 1, (k) + 2 + static_cast<std::size_t>(n)};      \
  }                                                               \
  case 8 * Byte(TypeBinary) + (k):                                \
  case 8 * Byte(TypeRegex) + (k):                                 \
  case 8 * Byte(TypeDBPointer) + (k):                             \
    return SlowElementExtent(p, room);

// FastElementExtent(p, p + room) as a SplitExtent. Always inlined: a call would cost as much as the
// split, and the compiler, counting the arms, would otherwise call it.
[[gnu::always_inline]] inline SplitExtent JumpElementExtent(const uint8_t* p, std::size_t room) {
  if (room < static_cast<std::size_t>(kRunSlack)) [[unlikely]] {
    return SlowElementExtent(p, room);
  }
  // PrefetchAhead's hint, written out: GCC drops a hint that reaches an always-inlined function
  // through an ordinary inline one.
#if defined(__GNUC__)
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kPrefetchDistance));
#endif
  uint64_t word;
  std::memcpy(&word, p + 1, 8);
  if constexpr (std::endian::native != std::endian::little) word = std::byteswap(word);
  // The lowest flag marks the key's terminator (false flags sit only above a zero byte). None: a
  // key of 8 bytes or more.
  const uint64_t zeros = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
  if (zeros == 0) [[unlikely]]
    return SlowElementExtent(p, room);
  const auto key = static_cast<unsigned>(std::countr_zero(zeros)) >> 3;
  switch (8u * p[0] + key) {
    TANDRY_BSONCORE_ELEMENT_ARMS(0)
    TANDRY_BSONCORE_ELEMENT_ARMS(1)
    TANDRY_BSONCORE_ELEMENT_ARMS(2)
    TANDRY_BSONCORE_ELEMENT_ARMS(3)
    TANDRY_BSONCORE_ELEMENT_ARMS(4)
    TANDRY_BSONCORE_ELEMENT_ARMS(5)
    TANDRY_BSONCORE_ELEMENT_ARMS(6)
    TANDRY_BSONCORE_ELEMENT_ARMS(7)
    [[unlikely]] default : return SlowElementExtent(p, room);
  }
}

#undef TANDRY_BSONCORE_ELEMENT_ARMS

}  // namespace quarro::bsoncore::internal
