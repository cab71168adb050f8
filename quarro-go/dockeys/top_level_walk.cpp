#include "quarro-go/dockeys/top_level_walk.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/prefetch.h"
#include "quarro-driver/bsoncore/element_jump.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/value_length.h"

namespace quarrogo::dockeys::internal {
namespace bsoncore = quarro::bsoncore;

namespace {

// Resets finds for a walk of doc and checks the declared length; the first element and the bytes
// from it to the declared end, or false with finds.err set.
bool Begin(std::span<const uint8_t> doc, const Names& names, Finds& finds, const uint8_t*& p,
           size_t& room) {
  for (size_t i = 0; i < names.count(); ++i) finds.at[i] = nullptr;
  finds.err = nullptr;
  if (doc.size() < 5) {
    finds.err = bsoncore::NewInsufficientBytesError(doc, doc);
    return false;
  }
  int32_t length;
  std::memcpy(&length, doc.data(), 4);
  if (length < 5 || static_cast<size_t>(length) > doc.size()) {
    finds.err = bsoncore::NewDocumentLengthError(length, static_cast<int64_t>(doc.size()));
    return false;
  }
  p = doc.data() + 4;
  room = static_cast<size_t>(length) - 4;
  return true;
}

// Whether the name's bytes are at p. Names are short: a loop, not a call.
bool SameBytes(const uint8_t* p, std::string_view name) {
  for (size_t i = 0; i < name.size(); ++i) {
    if (p[i] != static_cast<uint8_t>(name[i])) return false;
  }
  return true;
}

// Records the element at p (a key of key_length bytes, size bytes in all) under the name it
// carries, if that name is still missing; true once no name is missing. Names are distinct, so
// at most one matches.
bool Match(const uint8_t* p, size_t key_length, size_t size, const Names& names, Finds& finds,
           size_t& missing) {
  for (size_t i = 0; i < names.count(); ++i) {
    const std::string_view name = names[i];
    if (finds.at[i] == nullptr && name.size() == key_length && SameBytes(p + 1, name)) {
      finds.at[i] = p;
      finds.size[i] = size;
      return --missing == 0;
    }
  }
  return false;
}

// Match for the element at p of size bytes whose key's 0x00 is at key_end (0: not known, for a
// block too short for its own length field: the key is measured).
bool MatchElement(const uint8_t* p, size_t key_end, size_t size, const Names& names, Finds& finds,
                  size_t& missing) {
  const size_t key_length =
      key_end != 0 ? key_end - 1 : bsoncore::internal::ZeroOffset(p + 1, p + size);
  return Match(p, key_length, size, names, finds, missing);
}

#if defined(__GNUC__)
#define TANDRY_DOCKEYS_THREADED_SKIP 1
#endif

#if defined(TANDRY_DOCKEYS_THREADED_SKIP)
#if defined(__SSE2__)
using ZeroBytes = __m128i;
ZeroBytes MakeZeroBytes() { return bsoncore::internal::ZeroVector(); }
// The offset of the first 0x00 among the 15 bytes at p, or 15 when there is none (FirstZeroOf16
// capped at 15), with the zero register made once per skip rather than once per element.
// REQUIRES: 16 readable bytes at p.
[[gnu::always_inline]] inline unsigned KeyEndOf15(const uint8_t* p, ZeroBytes zero) {
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero)));
  return static_cast<unsigned>(__builtin_ctz(zeros | 0x8000u));
}
#else
using ZeroBytes = int;
ZeroBytes MakeZeroBytes() { return 0; }
inline unsigned KeyEndOf15(const uint8_t* p, ZeroBytes) {
  const unsigned end = bsoncore::internal::FirstZeroOf16(p);
  return end < 15 ? end : 15;
}
#endif

// The element jump's hint for the bytes kJumpPrefetchDistance ahead, which this walk needs as
// much: it steps faster than the hardware's stream detection follows. The address is computed as
// a number, since it may lie past the document.
[[gnu::always_inline]] inline void PrefetchJumpAhead(const uint8_t* p) {
  base::PrefetchLine(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) +
                                                   bsoncore::internal::kJumpPrefetchDistance));
}

// SkipPlainElements' arms: one per type byte (below 0x14) and key length k of 0 to 14, each
// knowing both, so that it steps over its element by a constant (or by the value's own length
// field) and jumps straight on to the next element's arm. A jump of its own at the end of every
// arm lets the branch predictor learn which arm follows which, and the next element's position
// depends on no load while it is right. Anything else (a key of 15 bytes or more, a type without
// arms, a length the bytes do not hold, a key of a length a wanted name has, fewer than kRunSlack
// bytes left) stops the skip at that element.
#define TANDRY_DOCKEYS_ARM_ROW(t)                                                                 \
  &&arm_##t##_0, &&arm_##t##_1, &&arm_##t##_2, &&arm_##t##_3, &&arm_##t##_4, &&arm_##t##_5,       \
      &&arm_##t##_6, &&arm_##t##_7, &&arm_##t##_8, &&arm_##t##_9, &&arm_##t##_10, &&arm_##t##_11, \
      &&arm_##t##_12, &&arm_##t##_13, &&arm_##t##_14, &&stop
#define TANDRY_DOCKEYS_STOP_ROW                                                                   \
  &&stop, &&stop, &&stop, &&stop, &&stop, &&stop, &&stop, &&stop, &&stop, &&stop, &&stop, &&stop, \
      &&stop, &&stop, &&stop, &&stop
#define TANDRY_DOCKEYS_STOP_ROWS_4 \
  TANDRY_DOCKEYS_STOP_ROW, TANDRY_DOCKEYS_STOP_ROW, TANDRY_DOCKEYS_STOP_ROW, TANDRY_DOCKEYS_STOP_ROW
#define TANDRY_DOCKEYS_STOP_ROWS_16                                                   \
  TANDRY_DOCKEYS_STOP_ROWS_4, TANDRY_DOCKEYS_STOP_ROWS_4, TANDRY_DOCKEYS_STOP_ROWS_4, \
      TANDRY_DOCKEYS_STOP_ROWS_4
#define TANDRY_DOCKEYS_STOP_ROWS_64                                                      \
  TANDRY_DOCKEYS_STOP_ROWS_16, TANDRY_DOCKEYS_STOP_ROWS_16, TANDRY_DOCKEYS_STOP_ROWS_16, \
      TANDRY_DOCKEYS_STOP_ROWS_16
// The rows of the type bytes 0x14 to 0xFF.
#define TANDRY_DOCKEYS_STOP_ROWS_236                                                        \
  TANDRY_DOCKEYS_STOP_ROWS_64, TANDRY_DOCKEYS_STOP_ROWS_64, TANDRY_DOCKEYS_STOP_ROWS_64,    \
      TANDRY_DOCKEYS_STOP_ROWS_16, TANDRY_DOCKEYS_STOP_ROWS_16, TANDRY_DOCKEYS_STOP_ROWS_4, \
      TANDRY_DOCKEYS_STOP_ROWS_4, TANDRY_DOCKEYS_STOP_ROWS_4
// The jump index is 16 * type byte + the key's length, or 15 for a key of 15 bytes or more.
#define TANDRY_DOCKEYS_NEXT()                                    \
  do {                                                           \
    if (p > last) [[unlikely]]                                   \
      goto stop;                                                 \
    PrefetchJumpAhead(p);                                        \
    const unsigned index = 16u * p[0] + KeyEndOf15(p + 1, zero); \
    goto* kArms[index];                                          \
  } while (0)
#define TANDRY_DOCKEYS_UNWANTED(k)                    \
  if (ends & (uint64_t{1} << ((k) + 1))) [[unlikely]] \
  goto stop
#define TANDRY_DOCKEYS_FIXED(t, k, n)         \
  arm_##t##_##k : TANDRY_DOCKEYS_UNWANTED(k); \
  p += (k) + 2 + (n);                         \
  TANDRY_DOCKEYS_NEXT();
// A value of an int32 n and then n + extra bytes (a counted string: 4 with the length field, a
// binary value: 5 with the subtype, a block: 0, its length counting itself), which must fit before
// end; a negative n becomes a huge unsigned number and fails the comparison. A block declaring
// fewer than 4 bytes is stepped over by its length, as the walk steps over it (only a reader of
// its value, which the arm never is, refuses it).
#define TANDRY_DOCKEYS_COUNTED(t, k, extra)                                           \
  arm_##t##_##k : {                                                                   \
    TANDRY_DOCKEYS_UNWANTED(k);                                                       \
    const auto n = static_cast<uint64_t>(bsoncore::internal::LoadInt32(p + (k) + 2)); \
    if (n > static_cast<uint64_t>(end - p) - ((k) + 2 + (extra))) [[unlikely]]        \
      goto stop;                                                                      \
    p += (k) + 2 + (extra) + n;                                                       \
    TANDRY_DOCKEYS_NEXT();                                                            \
  }
#define TANDRY_DOCKEYS_ARMS(k)     \
  TANDRY_DOCKEYS_FIXED(1, k, 8)    \
  TANDRY_DOCKEYS_COUNTED(2, k, 4)  \
  TANDRY_DOCKEYS_COUNTED(3, k, 0)  \
  TANDRY_DOCKEYS_COUNTED(4, k, 0)  \
  TANDRY_DOCKEYS_COUNTED(5, k, 5)  \
  TANDRY_DOCKEYS_FIXED(6, k, 0)    \
  TANDRY_DOCKEYS_FIXED(7, k, 12)   \
  TANDRY_DOCKEYS_FIXED(8, k, 1)    \
  TANDRY_DOCKEYS_FIXED(9, k, 8)    \
  TANDRY_DOCKEYS_FIXED(10, k, 0)   \
  TANDRY_DOCKEYS_COUNTED(13, k, 4) \
  TANDRY_DOCKEYS_COUNTED(14, k, 4) \
  TANDRY_DOCKEYS_COUNTED(15, k, 0) \
  TANDRY_DOCKEYS_FIXED(16, k, 4)   \
  TANDRY_DOCKEYS_FIXED(17, k, 8)   \
  TANDRY_DOCKEYS_FIXED(18, k, 8)   \
  TANDRY_DOCKEYS_FIXED(19, k, 16)
#endif

// Steps from the element at p over every element that the walk below would step over without a
// look at its key (one it splits with the same size, whose key has the length of no name in
// ends); the element it stops at, which the walk splits itself. Only an optimisation: without
// GNU C's jumps to label addresses it steps over nothing. REQUIRES: p <= end.
const uint8_t* SkipPlainElements(const uint8_t* p, const uint8_t* end, uint64_t ends) {
#if defined(TANDRY_DOCKEYS_THREADED_SKIP)
  if (end - p < bsoncore::internal::kRunSlack) return p;
  // With kRunSlack bytes from the element on, the 16 bytes after its type byte, a key of up to 14
  // bytes with its 0x00, and a fixed value (16 bytes at most) or a length field are all readable.
  const uint8_t* const last = end - bsoncore::internal::kRunSlack;
  const ZeroBytes zero = MakeZeroBytes();
  // A row for every type byte, so that the index needs no bounds check (of the 32 KiB a walk
  // reads only the lines of the types it meets): types 0x01 (double) to 0x13 (decimal) have arms,
  // except 0x0B (regex) and 0x0C (DB pointer).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
  static const void* const kArms[] = {
      TANDRY_DOCKEYS_STOP_ROW,    TANDRY_DOCKEYS_ARM_ROW(1),  TANDRY_DOCKEYS_ARM_ROW(2),
      TANDRY_DOCKEYS_ARM_ROW(3),  TANDRY_DOCKEYS_ARM_ROW(4),  TANDRY_DOCKEYS_ARM_ROW(5),
      TANDRY_DOCKEYS_ARM_ROW(6),  TANDRY_DOCKEYS_ARM_ROW(7),  TANDRY_DOCKEYS_ARM_ROW(8),
      TANDRY_DOCKEYS_ARM_ROW(9),  TANDRY_DOCKEYS_ARM_ROW(10), TANDRY_DOCKEYS_STOP_ROW,
      TANDRY_DOCKEYS_STOP_ROW,    TANDRY_DOCKEYS_ARM_ROW(13), TANDRY_DOCKEYS_ARM_ROW(14),
      TANDRY_DOCKEYS_ARM_ROW(15), TANDRY_DOCKEYS_ARM_ROW(16), TANDRY_DOCKEYS_ARM_ROW(17),
      TANDRY_DOCKEYS_ARM_ROW(18), TANDRY_DOCKEYS_ARM_ROW(19), TANDRY_DOCKEYS_STOP_ROWS_236};
  static_assert(std::size(kArms) == 256 * 16);
  TANDRY_DOCKEYS_NEXT();
  TANDRY_DOCKEYS_ARMS(0)
  TANDRY_DOCKEYS_ARMS(1)
  TANDRY_DOCKEYS_ARMS(2)
  TANDRY_DOCKEYS_ARMS(3)
  TANDRY_DOCKEYS_ARMS(4)
  TANDRY_DOCKEYS_ARMS(5)
  TANDRY_DOCKEYS_ARMS(6)
  TANDRY_DOCKEYS_ARMS(7)
  TANDRY_DOCKEYS_ARMS(8)
  TANDRY_DOCKEYS_ARMS(9)
  TANDRY_DOCKEYS_ARMS(10)
  TANDRY_DOCKEYS_ARMS(11)
  TANDRY_DOCKEYS_ARMS(12)
  TANDRY_DOCKEYS_ARMS(13)
  TANDRY_DOCKEYS_ARMS(14)
#pragma GCC diagnostic pop
stop:
  return p;
#else
  (void)end;
  (void)ends;
  return p;
#endif
}

#undef TANDRY_DOCKEYS_ARM_ROW
#undef TANDRY_DOCKEYS_STOP_ROW
#undef TANDRY_DOCKEYS_STOP_ROWS_4
#undef TANDRY_DOCKEYS_STOP_ROWS_16
#undef TANDRY_DOCKEYS_STOP_ROWS_64
#undef TANDRY_DOCKEYS_STOP_ROWS_236
#undef TANDRY_DOCKEYS_NEXT
#undef TANDRY_DOCKEYS_UNWANTED
#undef TANDRY_DOCKEYS_FIXED
#undef TANDRY_DOCKEYS_COUNTED
#undef TANDRY_DOCKEYS_ARMS

// The walk from the element at p to the end (room bytes left, the terminator included) for the
// missing names, whose key ends are the bits of ends, each element split as a lookup splits it
// (the element jump's constant arms, the key's end among them, keep the walk's chain free of loads
// while the branch predictor is right). The runs of elements no name can be go by
// SkipPlainElements, which steps over them as this loop would.
void WalkFrom(std::span<const uint8_t> doc, const uint8_t* p, size_t room, const Names& names,
              Finds& finds, size_t missing, uint64_t ends) {
  const uint8_t* const end = p + room;
  while (true) {
    p = SkipPlainElements(p, end, ends);
    room = static_cast<size_t>(end - p);
    if (room <= 1) return;
    const bsoncore::internal::SplitExtent extent = bsoncore::internal::JumpElementExtent(p, room);
    if (extent.size == 0) [[unlikely]] {
      finds.err = bsoncore::NewInsufficientBytesError(doc, std::span(p, room));
      return;
    }
    if (Names::MayEndAt(ends, extent.key_end)) [[unlikely]] {
      const size_t before = missing;
      if (MatchElement(p, extent.key_end, extent.size, names, finds, missing)) return;
      // Keys of a found name's length (a path's head among other keys as long) need no
      // comparison any more, unless another missing name has it too.
      if (missing != before) ends = names.EndsOfMissing(finds);
    }
    p += extent.size;
  }
}

}  // namespace

void WalkTopLevel(std::span<const uint8_t> doc, const Names& names, Finds& finds) {
  const uint8_t* p;
  size_t room;
  if (!Begin(doc, names, finds, p, room)) return;
  size_t missing = names.count();
  uint64_t ends = names.ends();
  // Documents start with their _id, as the server stores them, and most walks look for it: the
  // element is taken here, its key known from one comparison (its type byte and "_id" with its
  // 0x00 are 5 bytes), rather than by the skip stopping at it, a split and a search of the names.
  // Its split is the walk's own, so the answer is the same; where it fails, the walk starts there.
  const size_t id = names.id();
  if (id != Names::kNoID && room >= 5 && std::memcmp(p + 1, "_id", 4) == 0) {
    const bsoncore::internal::SplitExtent extent = bsoncore::internal::JumpElementExtent(p, room);
    if (extent.size != 0) [[likely]] {
      finds.at[id] = p;
      finds.size[id] = extent.size;
      if (--missing == 0) return;
      p += extent.size;
      room -= extent.size;
      ends = names.EndsOfMissing(finds);
    }
  }
  WalkFrom(doc, p, room, names, finds, missing, ends);
}

}  // namespace quarrogo::dockeys::internal
