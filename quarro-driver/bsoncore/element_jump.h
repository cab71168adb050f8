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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// How far ahead of an element these walks ask for the bytes to come: 2 KiB, four times the other
// walks' distance. They step through about 10 GB/s, so 512 bytes ahead is only some 50 ns, less
// than a load from memory takes; on the 16 MiB sample batch 2 KiB ahead gave the best ratio to a
// plain read (of 512, 1024 and 2048).
inline constexpr std::uintptr_t kJumpPrefetchDistance = 2048;

// FastElementExtent out of line: the rare ways of the jump (a key of 8 bytes or more, fewer than
// kRunSlack bytes left, a type without its own arms), kept out of the callers' loops.
SplitExtent SlowElementExtent(const uint8_t* p, std::size_t room);

// The arms of one key length k (0 to 7) under the jump index 8 * type byte + k. Fixed sizes are
// constants; counted strings and blocks read their int32 (a negative one becomes a huge unsigned
// number and fails its comparison; room is at least kRunSlack, so room - (k + 6) does not wrap); a
// block declaring fewer than 4 bytes gets no key end. The types without arms of their own are
// listed too, so that the jump is one dense table.
#define TANDRY_BSONCORE_ELEMENT_ARMS(stride, offset, k)           \
  case (stride)*Byte(TypeInt32) + (k) + (offset):                 \
    return {(k) + 1, (k) + 2 + 4};                                \
  case (stride)*Byte(TypeDouble) + (k) + (offset):                \
  case (stride)*Byte(TypeDateTime) + (k) + (offset):              \
  case (stride)*Byte(TypeTimestamp) + (k) + (offset):             \
  case (stride)*Byte(TypeInt64) + (k) + (offset):                 \
    return {(k) + 1, (k) + 2 + 8};                                \
  case (stride)*Byte(TypeObjectID) + (k) + (offset):              \
    return {(k) + 1, (k) + 2 + 12};                               \
  case (stride)*Byte(TypeBoolean) + (k) + (offset):               \
    return {(k) + 1, (k) + 2 + 1};                                \
  case (stride)*Byte(TypeDecimal128) + (k) + (offset):            \
    return {(k) + 1, (k) + 2 + 16};                               \
  case (stride)*Byte(TypeUndefined) + (k) + (offset):             \
  case (stride)*Byte(TypeNull) + (k) + (offset):                  \
    return {(k) + 1, (k) + 2};                                    \
  case (stride)*Byte(TypeString) + (k) + (offset):                \
  case (stride)*Byte(TypeJavaScript) + (k) + (offset):            \
  case (stride)*Byte(TypeSymbol) + (k) + (offset): {              \
    const auto n = static_cast<uint64_t>(LoadInt32(p + (k) + 2)); \
    if (n > room - ((k) + 6)) return {};                          \
    return {(k) + 1, (k) + 6 + static_cast<std::size_t>(n)};      \
  }                                                               \
  case (stride)*Byte(TypeEmbeddedDocument) + (k) + (offset):      \
  case (stride)*Byte(TypeArray) + (k) + (offset):                 \
  case (stride)*Byte(TypeCodeWithScope) + (k) + (offset): {       \
    const auto n = static_cast<uint64_t>(LoadInt32(p + (k) + 2)); \
    if (n > room - ((k) + 2)) return {};                          \
    if (n < 4) [[unlikely]]                                       \
      return {0, (k) + 2 + static_cast<std::size_t>(n)};          \
    return {(k) + 1, (k) + 2 + static_cast<std::size_t>(n)};      \
  }                                                               \
  case (stride)*Byte(TypeBinary) + (k) + (offset):                \
  case (stride)*Byte(TypeRegex) + (k) + (offset):                 \
  case (stride)*Byte(TypeDBPointer) + (k) + (offset):             \
    return SlowElementExtent(p, room);

// FastElementExtent(p, p + room) as a SplitExtent. Always inlined: a call would cost as much as the
// split, and the compiler, counting the arms, would otherwise call it.
[[gnu::always_inline]] inline SplitExtent JumpElementExtent(const uint8_t* p, std::size_t room) {
  if (room < static_cast<std::size_t>(kRunSlack)) [[unlikely]] {
    return SlowElementExtent(p, room);
  }
  // PrefetchAhead's hint at this distance, written out: GCC drops a hint that reaches an
  // always-inlined function through an ordinary inline one.
#if defined(__GNUC__)
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kJumpPrefetchDistance));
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
    TANDRY_BSONCORE_ELEMENT_ARMS(8, 0, 0)
    TANDRY_BSONCORE_ELEMENT_ARMS(8, 0, 1)
    TANDRY_BSONCORE_ELEMENT_ARMS(8, 0, 2)
    TANDRY_BSONCORE_ELEMENT_ARMS(8, 0, 3)
    TANDRY_BSONCORE_ELEMENT_ARMS(8, 0, 4)
    TANDRY_BSONCORE_ELEMENT_ARMS(8, 0, 5)
    TANDRY_BSONCORE_ELEMENT_ARMS(8, 0, 6)
    TANDRY_BSONCORE_ELEMENT_ARMS(8, 0, 7)
    [[unlikely]] default : return SlowElementExtent(p, room);
  }
}

// The offset of the first 0x00 among the 16 bytes at p, or 16 when there is none.
// REQUIRES: 16 readable bytes at p.
inline unsigned FirstZeroOf16(const uint8_t* p) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto zeros =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_setzero_si128())));
  return static_cast<unsigned>(std::countr_zero(zeros | 0x10000u));
#else
  for (unsigned half = 0; half < 16; half += 8) {
    uint64_t word;
    std::memcpy(&word, p + half, 8);
    if constexpr (std::endian::native != std::endian::little) word = std::byteswap(word);
    const uint64_t flags = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
    if (flags != 0) return half + static_cast<unsigned>(std::countr_zero(flags)) / 8;
  }
  return 16;
#endif
}

// As JumpElementExtent for keys of up to 14 bytes, the terminator found among 16 bytes at once;
// the jump index is 16 * type byte + k + 1 (the index 16 * t + 16 of no terminator is that of type
// t + 1 with a zero type byte, which cannot be). Two instructions fewer than JumpElementExtent, but
// only where the key end is used: when it is not (a walk that only steps), the compiler merges the
// arms of equal size across neighbouring types and splits the jump into several, and
// JumpElementExtent is the cheaper one.
[[gnu::always_inline]] inline SplitExtent WideJumpElementExtent(const uint8_t* p,
                                                                std::size_t room) {
  if (room < static_cast<std::size_t>(kRunSlack)) [[unlikely]] {
    return SlowElementExtent(p, room);
  }
#if defined(__GNUC__)
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kJumpPrefetchDistance));
#endif
  switch (16u * p[0] + FirstZeroOf16(p)) {
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 0)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 1)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 2)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 3)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 4)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 5)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 6)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 7)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 8)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 9)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 10)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 11)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 12)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 13)
    TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, 14)
    [[unlikely]] default : return SlowElementExtent(p, room);
  }
}

#undef TANDRY_BSONCORE_ELEMENT_ARMS

}  // namespace quarro::bsoncore::internal
