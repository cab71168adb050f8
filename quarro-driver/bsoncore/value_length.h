// The value and element lengths behind the hot element walks (ReadElement, the fast structural
// check, the listings' walker): table-driven, and a predicted form for long runs of elements.
// Not part of this layer's interface: use read.h. Pure inline functions over bytes the caller
// holds; call from any thread (a KeyLengthPredictor belongs to one walk).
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

// Whether the binary value at value (int32 n, subtype, n bytes) keeps the rule of the old subtype
// 0x02: its data is an int32 inner length of exactly n - 4 and that many bytes, so n is at least 4.
// Values of any other subtype keep it. A value that breaks it is corrupt: a reader that took the
// inner length at its word would stop short of the value's end, or run past it. The element walks
// size values by n alone; the readers and the structural checks ask this. REQUIRES: the 5 + n
// bytes at value are readable (n checked as ValueLength checks it).
inline bool OldBinaryIntact(const uint8_t* value) {
  if (value[4] != kBinarySubtypeBinaryOld) [[likely]]
    return true;
  const int64_t n = LoadInt32(value);
  return n >= 4 && LoadInt32(value + 5) == n - 4;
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

// ---- Predicted walks ----------------------------------------------------------------------------
//
// Walking elements is one long dependency chain: each element starts where the previous one ends,
// and finding the key's terminator is the slow link (a load, four bit operations and a bit scan
// before the value can even be located). Keys of one document, and of the documents of one
// collection, mostly have the same few lengths, so the walks below guess that a key is as long as
// the previous one: the comparison that checks the guess feeds only a branch, and while the
// branch predictor is right the next element's position depends on no load at all. Fixed value
// lengths come from a switch whose arms produce constants for the same reason (a table lookup
// would put the type byte's load back on the chain). A wrong guess costs a mispredicted branch;
// the answers are always those of FastElementExtent.

// Hides a value from the optimiser: after Opaque(v) the compiler can no longer tell what v holds,
// so code using the result keeps reading this register instead of being rewritten in terms of
// whatever v was just compared with or loaded from. No instruction is emitted.
template <class T>
inline T Opaque(T v) {
#if defined(__GNUC__)
  asm("" : "+r"(v));
#endif
  return v;
}

// The previous key length of one walk. One per walk; not shared between threads.
//
// Confirm takes the zero flags of the 8 bytes after the type byte (see PredictedElementExtent: the
// lowest flag marks the key's terminator, and it is not 0) and tests them against the guess with
// one mask and one comparison: the guessed length k holds exactly when no flag lies below byte k
// and byte k is flagged. Only a wrong guess counts the bits.
class KeyLengthPredictor {
 public:
  // The key length the flags give, through a register that does not depend on them while the
  // guess holds. REQUIRES: zeros != 0.
  uint64_t Confirm(uint64_t zeros) {
    if ((zeros & mask_) != bit_) [[unlikely]] {
      const auto actual = static_cast<uint64_t>(std::countr_zero(zeros)) >> 3;
      bit_ = uint64_t{0x80} << (8 * actual);
      mask_ = bit_ | (bit_ - 1);
      predicted_ = Opaque(actual);
    }
    return Opaque(predicted_);
  }

 private:
  uint64_t predicted_ = 0;
  uint64_t bit_ = 0x80;   // the flag of byte predicted_
  uint64_t mask_ = 0xff;  // the flags up to and including that one
};

// The key length of a walk that keeps no state (ReadElement): a jump on the length, each arm of
// which produces its own constant, so the length that leaves depends on the branch (which the
// predictor learns from the lengths seen before) and not on the load that found the terminator.
// REQUIRES: zeros != 0 (as KeyLengthPredictor::Confirm).
struct KeyLengthSwitch {
  static uint64_t Confirm(uint64_t zeros) {
    switch (static_cast<uint64_t>(std::countr_zero(zeros)) >> 3) {
      case 0:
        return Opaque(uint64_t{0});
      case 1:
        return Opaque(uint64_t{1});
      case 2:
        return Opaque(uint64_t{2});
      case 3:
        return Opaque(uint64_t{3});
      case 4:
        return Opaque(uint64_t{4});
      case 5:
        return Opaque(uint64_t{5});
      case 6:
        return Opaque(uint64_t{6});
      default:
        return Opaque(uint64_t{7});
    }
  }
};

// PredictedElementExtent needs this many bytes from the element's start: the 8-byte key load, and
// the type byte, a key of up to 7 bytes, its 0x00 and the longest fixed value (16 bytes), so a
// fixed-size value needs no bounds check.
inline constexpr int64_t kRunSlack = 32;

// ElementExtent::key_length of a failed PredictedElementExtent whose key has 8 bytes or more: the
// element may be fine and FastElementExtent must decide.
inline constexpr std::size_t kLongKey = 8;

// How far ahead of an element a walk asks for the bytes to come.
inline constexpr std::uintptr_t kPrefetchDistance = 512;

// A hint that the bytes kPrefetchDistance past p are read soon. A walk's loads each wait for the
// one before, so the hardware's stream detection alone lags behind it. Never faults, also past
// the end of the bytes: the address is only a hint. The single walks ask at every element; the
// four-document check does not, its four chains of loads already overlapping.
inline void PrefetchAhead(const uint8_t* p) {
#if defined(__GNUC__)
  __builtin_prefetch(
      reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + kPrefetchDistance));
#endif
}

// As FastElementExtent for an element whose key is shorter than 8 bytes; {kLongKey, 0} for a
// longer key, {0, 0} for a malformed element. Each fixed-size arm produces its size through
// Opaque, so the switch stays a jump (as a table of lengths the type byte's load would join the
// walk's chain). REQUIRES: end - p >= kRunSlack.
template <class Keys>
inline ElementExtent PredictedElementExtent(const uint8_t* p, const uint8_t* end, Keys& keys) {
  uint64_t word;
  std::memcpy(&word, p + 1, 8);
  if constexpr (std::endian::native != std::endian::little) word = std::byteswap(word);
  const uint64_t zeros = (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
  if (zeros == 0) [[unlikely]]
    return {kLongKey, 0};
  const uint64_t key_length = keys.Confirm(zeros);
  const uint64_t header = key_length + 2;
  const uint8_t* const value = p + header;
  // At least kRunSlack - 9 bytes follow value, so the subtractions below do not wrap; a negative
  // int32 becomes a huge unsigned number and fails its comparison.
  const auto after = static_cast<uint64_t>(end - value);
  uint64_t size;
  switch (p[0]) {
    case Byte(TypeInt32):
      size = Opaque(header + 4);
      break;
    case Byte(TypeDouble):
    case Byte(TypeDateTime):
    case Byte(TypeTimestamp):
    case Byte(TypeInt64):
      size = Opaque(header + 8);
      break;
    case Byte(TypeObjectID):
      size = Opaque(header + 12);
      break;
    case Byte(TypeBoolean):
      size = Opaque(header + 1);
      break;
    case Byte(TypeDecimal128):
      size = Opaque(header + 16);
      break;
    case Byte(TypeUndefined):
    case Byte(TypeNull):
      size = Opaque(header);
      break;
    case Byte(TypeString):
    case Byte(TypeJavaScript):
    case Byte(TypeSymbol): {
      const auto n = static_cast<uint64_t>(LoadInt32(value));
      if (n > after - 4) return {};
      size = header + 4 + n;
      break;
    }
    case Byte(TypeEmbeddedDocument):
    case Byte(TypeArray):
    case Byte(TypeCodeWithScope): {
      const auto n = static_cast<uint64_t>(LoadInt32(value));
      if (n > after) return {};
      size = header + n;
      break;
    }
    default: {
      const int64_t length = FastValueLength(p[0], value, end);
      if (length < 0) return {};
      size = header + static_cast<uint64_t>(length);
      break;
    }
  }
  return {key_length, static_cast<std::size_t>(size)};
}

// The element at p as FastElementExtent gives it, by the predicted walk when it applies (enough
// bytes left and a short key). REQUIRES: p <= end.
template <class Keys>
inline ElementExtent NextElementExtent(const uint8_t* p, const uint8_t* end, Keys& keys) {
  if (end - p >= kRunSlack) {
    PrefetchAhead(p);
    const ElementExtent extent = PredictedElementExtent(p, end, keys);
    if (extent.key_length != kLongKey) [[likely]]
      return extent;
  }
  return FastElementExtent(p, end);
}

}  // namespace quarro::bsoncore::internal
