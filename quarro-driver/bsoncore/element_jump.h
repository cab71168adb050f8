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

// The arms of one key length k under the jump index stride * type byte + k + offset. Each arm
// first runs `guard`, which may send the element to the slow split (see JumpElementExtent), then
// ends in take(key end, size) for an element it has split, fail for one that cannot be read, or
// slow for the slow split; the binary arm runs binary(its value's first byte) before its take.
// Fixed sizes are constants; counted strings, blocks and binary values (int32 n, subtype, n bytes:
// UUIDs are everywhere) read their int32 (a negative one becomes a huge unsigned number and fails
// its comparison; room is at least kRunSlack, so room - (k + 7) does not wrap); a block declaring
// fewer than 4 bytes gets no key end. The types without arms of their own are listed too, so that
// the jump is one dense table.
#define TANDRY_BSONCORE_ELEMENT_ARMS(stride, offset, k, guard, take, fail, slow, binary) \
  case (stride)*Byte(TypeInt32) + (k) + (offset):                                        \
    guard;                                                                               \
    take((k) + 1, (k) + 2 + 4);                                                          \
  case (stride)*Byte(TypeDouble) + (k) + (offset):                                       \
  case (stride)*Byte(TypeDateTime) + (k) + (offset):                                     \
  case (stride)*Byte(TypeTimestamp) + (k) + (offset):                                    \
  case (stride)*Byte(TypeInt64) + (k) + (offset):                                        \
    guard;                                                                               \
    take((k) + 1, (k) + 2 + 8);                                                          \
  case (stride)*Byte(TypeObjectID) + (k) + (offset):                                     \
    guard;                                                                               \
    take((k) + 1, (k) + 2 + 12);                                                         \
  case (stride)*Byte(TypeBoolean) + (k) + (offset):                                      \
    guard;                                                                               \
    take((k) + 1, (k) + 2 + 1);                                                          \
  case (stride)*Byte(TypeDecimal128) + (k) + (offset):                                   \
    guard;                                                                               \
    take((k) + 1, (k) + 2 + 16);                                                         \
  case (stride)*Byte(TypeUndefined) + (k) + (offset):                                    \
  case (stride)*Byte(TypeNull) + (k) + (offset):                                         \
    guard;                                                                               \
    take((k) + 1, (k) + 2);                                                              \
  case (stride)*Byte(TypeString) + (k) + (offset):                                       \
  case (stride)*Byte(TypeJavaScript) + (k) + (offset):                                   \
  case (stride)*Byte(TypeSymbol) + (k) + (offset): {                                     \
    guard;                                                                               \
    const auto n = static_cast<uint64_t>(LoadInt32(p + (k) + 2));                        \
    if (n > room - ((k) + 6)) fail;                                                      \
    take((k) + 1, (k) + 6 + static_cast<std::size_t>(n));                                \
  }                                                                                      \
  case (stride)*Byte(TypeEmbeddedDocument) + (k) + (offset):                             \
  case (stride)*Byte(TypeArray) + (k) + (offset):                                        \
  case (stride)*Byte(TypeCodeWithScope) + (k) + (offset): {                              \
    guard;                                                                               \
    const auto n = static_cast<uint64_t>(LoadInt32(p + (k) + 2));                        \
    if (n > room - ((k) + 2)) fail;                                                      \
    if (n < 4) [[unlikely]]                                                              \
      take(0, (k) + 2 + static_cast<std::size_t>(n));                                    \
    take((k) + 1, (k) + 2 + static_cast<std::size_t>(n));                                \
  }                                                                                      \
  case (stride)*Byte(TypeBinary) + (k) + (offset): {                                     \
    guard;                                                                               \
    const auto n = static_cast<uint64_t>(LoadInt32(p + (k) + 2));                        \
    if (n > room - ((k) + 7)) fail;                                                      \
    binary(p + (k) + 2);                                                                 \
    take((k) + 1, (k) + 7 + static_cast<std::size_t>(n));                                \
  }                                                                                      \
  case (stride)*Byte(TypeRegex) + (k) + (offset):                                        \
  case (stride)*Byte(TypeDBPointer) + (k) + (offset):                                    \
    slow;

// The binary hook of the splits that only split.
#define TANDRY_BSONCORE_NO_BINARY_HOOK(value)

// The take of JumpElementExtent's arms, which return what they split.
#define TANDRY_BSONCORE_RETURN_SPLIT(key_end, size) \
  return SplitExtent { (key_end), (size) }

#if defined(__SSE2__)
// A register of zero bytes. GCC makes a zero constant afresh at every use (one instruction per
// element of a walk); behind an empty asm it is an ordinary value, made once before the loop.
[[gnu::always_inline]] inline __m128i ZeroVector() {
  __m128i zero = _mm_setzero_si128();
#if defined(__GNUC__)
  asm("" : "+x"(zero));
#endif
  return zero;
}
#endif

// The length of the key at p (the byte after the type byte): 0 to 7, or 8 when none of the 8
// bytes at p is 0x00. With SSE2 the 8 bytes fill the low half of a register whose high half is
// zero, so the mask of zero bytes always has bit 8 set and its lowest bit is the answer: four
// instructions and no branch. REQUIRES: 8 readable bytes at p.
[[gnu::always_inline]] inline unsigned KeyLengthOf8(const uint8_t* p) {
#if defined(__SSE2__) && defined(__GNUC__)
  const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, ZeroVector())));
  return static_cast<unsigned>(__builtin_ctz(zeros));
#else
  uint64_t word;
  std::memcpy(&word, p, 8);
  if constexpr (std::endian::native != std::endian::little) word = std::byteswap(word);
  // The lowest flag marks the first 0x00 (false flags sit only above a zero byte).
  const uint64_t zeros = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
  if (zeros == 0) return 8;
  return static_cast<unsigned>(std::countr_zero(zeros)) >> 3;
#endif
}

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
  // A key of 8 bytes or more gives the index 8 * (type + 1), that of a key of length 0 under the
  // next type; those arms tell the two apart by the byte after the type byte, which ends an empty
  // key and is no terminator in a long one.
  const unsigned key = KeyLengthOf8(p + 1);
  switch (8u * p[0] + key) {
#define TANDRY_BSONCORE_JUMP_ARMS(k, guard)                                                        \
  TANDRY_BSONCORE_ELEMENT_ARMS(8, 0, k, guard, TANDRY_BSONCORE_RETURN_SPLIT, return SplitExtent{}, \
                               return SlowElementExtent(p, room), TANDRY_BSONCORE_NO_BINARY_HOOK)
    TANDRY_BSONCORE_JUMP_ARMS(0, if (p[1] != 0) [[unlikely]] return SlowElementExtent(p, room))
    TANDRY_BSONCORE_JUMP_ARMS(1, )
    TANDRY_BSONCORE_JUMP_ARMS(2, )
    TANDRY_BSONCORE_JUMP_ARMS(3, )
    TANDRY_BSONCORE_JUMP_ARMS(4, )
    TANDRY_BSONCORE_JUMP_ARMS(5, )
    TANDRY_BSONCORE_JUMP_ARMS(6, )
    TANDRY_BSONCORE_JUMP_ARMS(7, )
#undef TANDRY_BSONCORE_JUMP_ARMS
    [[unlikely]] default : return SlowElementExtent(p, room);
  }
}

// The offset of the first 0x00 among the 16 bytes at p, or 16 when there is none.
// REQUIRES: 16 readable bytes at p.
inline unsigned FirstZeroOf16(const uint8_t* p) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, ZeroVector())));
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

// As JumpElementExtent for keys of up to 14 bytes, the terminator found among 16 bytes at once,
// for a walk that keeps what it splits: each arm calls take(key_end, size) itself, with its own
// constants, so that the element is stored and the walk moves on in the arm the jump chose rather
// than after a join of all arms. The jump index is 16 * type byte + k + 1 (the index 16 * t + 16
// of no terminator is that of type t + 1 with a zero type byte, which cannot be). Returns false,
// without calling take, where no element can be read and at the end of a document: fewer than 2
// bytes left (the terminator). A binary element is first shown to on_binary(its value's first
// byte), in its own arm or on the slow way, so that a walk may look into it (the old subtype's
// inner length) without a test on every element.
#define TANDRY_BSONCORE_TAKE_SPLIT(key_end, size) \
  {                                               \
    take((key_end), (size));                      \
    return true;                                  \
  }
#define TANDRY_BSONCORE_TAKE_SLOW                          \
  {                                                        \
    const SplitExtent extent = SlowElementExtent(p, room); \
    if (extent.size == 0) return false;                    \
    if (p[0] == Byte(TypeBinary)) [[unlikely]]             \
      on_binary(p + extent.key_end + 1);                   \
    take(extent.key_end, extent.size);                     \
    return true;                                           \
  }
#define TANDRY_BSONCORE_BINARY_HOOK(value) on_binary(value)
template <class Take, class OnBinary>
[[gnu::always_inline]] inline bool WideSplitInto(const uint8_t* p, std::size_t room, Take&& take,
                                                 OnBinary&& on_binary) {
  if (room < static_cast<std::size_t>(kRunSlack)) [[unlikely]] {
    if (room < 2) return false;
    TANDRY_BSONCORE_TAKE_SLOW;
  }
#if defined(__GNUC__)
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kJumpPrefetchDistance));
#endif
  switch (16u * p[0] + FirstZeroOf16(p)) {
#define TANDRY_BSONCORE_WIDE_ARMS(k)                                                 \
  TANDRY_BSONCORE_ELEMENT_ARMS(16, 1, k, , TANDRY_BSONCORE_TAKE_SPLIT, return false, \
                               TANDRY_BSONCORE_TAKE_SLOW, TANDRY_BSONCORE_BINARY_HOOK)
    TANDRY_BSONCORE_WIDE_ARMS(0)
    TANDRY_BSONCORE_WIDE_ARMS(1)
    TANDRY_BSONCORE_WIDE_ARMS(2)
    TANDRY_BSONCORE_WIDE_ARMS(3)
    TANDRY_BSONCORE_WIDE_ARMS(4)
    TANDRY_BSONCORE_WIDE_ARMS(5)
    TANDRY_BSONCORE_WIDE_ARMS(6)
    TANDRY_BSONCORE_WIDE_ARMS(7)
    TANDRY_BSONCORE_WIDE_ARMS(8)
    TANDRY_BSONCORE_WIDE_ARMS(9)
    TANDRY_BSONCORE_WIDE_ARMS(10)
    TANDRY_BSONCORE_WIDE_ARMS(11)
    TANDRY_BSONCORE_WIDE_ARMS(12)
    TANDRY_BSONCORE_WIDE_ARMS(13)
    TANDRY_BSONCORE_WIDE_ARMS(14)
#undef TANDRY_BSONCORE_WIDE_ARMS
    [[unlikely]] default : TANDRY_BSONCORE_TAKE_SLOW;
  }
}

// WideSplitInto for a walk that does not look into binaries.
template <class Take>
[[gnu::always_inline]] inline bool WideSplitInto(const uint8_t* p, std::size_t room, Take&& take) {
  return WideSplitInto(p, room, take, [](const uint8_t*) __attribute__((always_inline)){});
}

#undef TANDRY_BSONCORE_ELEMENT_ARMS
#undef TANDRY_BSONCORE_NO_BINARY_HOOK
#undef TANDRY_BSONCORE_BINARY_HOOK
#undef TANDRY_BSONCORE_RETURN_SPLIT
#undef TANDRY_BSONCORE_TAKE_SPLIT
#undef TANDRY_BSONCORE_TAKE_SLOW

}  // namespace quarro::bsoncore::internal
