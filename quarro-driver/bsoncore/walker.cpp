#include "quarro-driver/bsoncore/walker.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/strconv.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-driver/bsoncore/value_length.h"

namespace quarro::bsoncore::internal {

base::Error Walker::Start() {
  auto [length, after, ok] = ReadLength(bytes_);
  if (!ok || length < 0) return NewInsufficientBytesError(bytes_, after);
  declared_length_ = length;
  remaining_ = declared_length_ - 4;
  // Elements are split off the declared bytes only (all the input when it is shorter), so an
  // element that runs past the declared end cannot be read even when the input goes on.
  const int64_t at_hand = static_cast<int64_t>(after.size());
  rest_ = after.first(static_cast<std::size_t>(std::clamp<int64_t>(remaining_, 0, at_hand)));
  return nullptr;
}

// ReadElement's split, inlined: this is the loop of every lookup and listing.
base::Result<ElementExtent> Walker::Split() {
  const ElementExtent extent = NextElementExtent(rest_.data(), rest_.data() + rest_.size(), keys_);
  if (extent.size == 0) [[unlikely]] {
    // Remaining runs to the end of the input, as the structural check reports it.
    const auto offset = static_cast<std::size_t>(rest_.data() - bytes_.data());
    return base::Unexpected(NewInsufficientBytesError(bytes_, bytes_.subspan(offset)));
  }
  remaining_ -= static_cast<int64_t>(extent.size);
  rest_ = rest_.subspan(extent.size);
  return extent;
}

base::Result<Element> Walker::Next() {
  const uint8_t* const start = rest_.data();
  auto extent = Split();
  if (!extent) return base::Unexpected(extent.error());
  return Element(std::span<const uint8_t>(start, extent->size), *extent);
}

// The split has checked the key and the value length, so the value is the bytes after the key as
// they stand (ValueErr and Value::Validate would only repeat those checks).
base::Result<Value> Walker::NextValue() {
  const uint8_t* const start = rest_.data();
  auto extent = Split();
  if (!extent) return base::Unexpected(extent.error());
  const std::size_t header = extent->key_length + 2;
  return Value{static_cast<Type>(start[0]),
               std::span<const uint8_t>(start + header, extent->size - header)};
}

namespace {

// ---- The run of the single check ----------------------------------------------------------------

// The zero flags of the key window at p: one bit per byte, set for a 0x00 byte. The lowest flag is
// always a true zero (the word-wide form flags false zeros only above a true one), so the key's
// terminator is the lowest flag. SSE2 belongs to every x86-64 processor; elsewhere one word.
#if defined(__SSE2__)
inline constexpr int64_t kKeyWindow = 16;
inline constexpr int kFlagBitsPerByteShift = 0;
class KeyWindow {
 public:
  // The zero vector stays in a register: left to itself the compiler makes it afresh per element.
  KeyWindow() : zero_(_mm_setzero_si128()) {
#if defined(__GNUC__)
    asm("" : "+x"(zero_));
#endif
  }
  uint64_t Flags(const uint8_t* p) const {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, zero_)));
  }

 private:
  __m128i zero_;
};
#else
inline constexpr int64_t kKeyWindow = 8;
inline constexpr int kFlagBitsPerByteShift = 3;
struct KeyWindow {
  uint64_t Flags(const uint8_t* p) const {
    uint64_t word;
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native != std::endian::little) word = std::byteswap(word);
    return (word - 0x0101010101010101ull) & ~word & 0x8080808080808080ull;
  }
};
#endif

// The little-endian uint32 at p. REQUIRES: 4 readable bytes at p.
inline uint32_t LoadUint32(const uint8_t* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  if constexpr (std::endian::native != std::endian::little) u = std::byteswap(u);
  return u;
}

// A hint that the bytes at p + ahead are read soon (the address wraps rather than overflows; a
// prefetch never faults).
inline void Prefetch(const uint8_t* p, std::uintptr_t ahead) {
#if defined(__GNUC__)
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<std::uintptr_t>(p) + ahead));
#endif
}

// How far ahead of an element the single run asks for the bytes to come: about one document of
// a batch of 1 KiB documents; half of that leaves the walk waiting on the cache when the batch does
// not fit in it.
inline constexpr std::uintptr_t kRunPrefetchDistance = 1024;

// The run's way through each type byte.
enum RunArm : uint8_t {
  kArmStop,  // a byte the run does not take: a regular expression, or no type at all
  kArmFixed0,
  kArmFixed1,
  kArmFixed4,
  kArmFixed8,
  kArmFixed12,
  kArmFixed16,
  kArmCounted,  // int32 n, n bytes
  kArmBlock,    // int32 n counting itself
  kArmBinary,   // int32 n, subtype, n bytes
  kArmPointer,  // int32 n, n bytes, 12 bytes
};

inline constexpr std::array<uint8_t, 256> kRunArm = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kArmStop);
  for (Type t : {TypeUndefined, TypeNull, TypeMaxKey, TypeMinKey}) table[Byte(t)] = kArmFixed0;
  table[Byte(TypeBoolean)] = kArmFixed1;
  table[Byte(TypeInt32)] = kArmFixed4;
  for (Type t : {TypeDouble, TypeDateTime, TypeTimestamp, TypeInt64}) table[Byte(t)] = kArmFixed8;
  table[Byte(TypeObjectID)] = kArmFixed12;
  table[Byte(TypeDecimal128)] = kArmFixed16;
  for (Type t : {TypeString, TypeJavaScript, TypeSymbol}) table[Byte(t)] = kArmCounted;
  for (Type t : {TypeEmbeddedDocument, TypeArray, TypeCodeWithScope}) table[Byte(t)] = kArmBlock;
  table[Byte(TypeBinary)] = kArmBinary;
  table[Byte(TypeDBPointer)] = kArmPointer;
  return table;
}();

// The run needs this many bytes from an element's start: the key window after the type byte, and
// the type byte, a key filling the window but its last byte, the 0x00 and the longest fixed value.
inline constexpr int64_t kWindowRunSlack = 1 + kKeyWindow + 16;

#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
const uint8_t* SkipWindowRun(const uint8_t* p, const uint8_t* const end) {
  if (end - p < kWindowRunSlack) return p;
  const uint8_t* const last = end - kWindowRunSlack;
  static const void* const kArms[] = {&&stop,    &&fixed0,  &&fixed1, &&fixed4, &&fixed8, &&fixed12,
                                      &&fixed16, &&counted, &&block,  &&binary, &&pointer};
  const KeyWindow window;
  uint64_t key = 0;
  uint64_t neg_bit = ~uint64_t{0};  // minus the flag of byte key
  uint64_t low = 1;                 // the flags up to and including that one
  uint64_t flags;
  const uint8_t* value;
  std::uintptr_t next;
  // The element at p, which must not lie past last: its key guessed as long as the last one, then
  // off to its type's arm. The arm moves p on; one whose value counts its own bytes checks the
  // value's end against last and end itself.
#define TANDRY_RUN_DISPATCH()                        \
  do {                                               \
    Prefetch(p, kRunPrefetchDistance);                                \
    flags = window.Flags(p + 1);                     \
    if (((flags + neg_bit) & low) != 0) [[unlikely]] \
      goto relearn;                                  \
    goto* kArms[kRunArm[*p]];                        \
  } while (0)
#define TANDRY_RUN_NEXT()   \
  do {                      \
    if (p > last) return p; \
    TANDRY_RUN_DISPATCH();  \
  } while (0)
  // The value ends at next (a number: an end past the bytes is never formed as a pointer); an
  // int32 read as unsigned puts a negative length past any end.
#define TANDRY_RUN_COUNTED(offset)                                                 \
  do {                                                                             \
    value = p + key + 2;                                                           \
    next = reinterpret_cast<std::uintptr_t>(value) + (offset) + LoadUint32(value); \
    if (next > reinterpret_cast<std::uintptr_t>(last)) [[unlikely]] {              \
      return next <= reinterpret_cast<std::uintptr_t>(end)                         \
                 ? value + (next - reinterpret_cast<std::uintptr_t>(value))        \
                 : p;                                                              \
    }                                                                              \
    p = value + (next - reinterpret_cast<std::uintptr_t>(value));                  \
    TANDRY_RUN_DISPATCH();                                                         \
  } while (0)
  TANDRY_RUN_DISPATCH();
relearn:
  if (flags == 0) return p;
  neg_bit = ~flags + 1;
  low = (flags & neg_bit) | ((flags & neg_bit) - 1);
  neg_bit = ~(flags & neg_bit) + 1;
  key = static_cast<uint64_t>(std::countr_zero(flags)) >> kFlagBitsPerByteShift;
  goto* kArms[kRunArm[*p]];
stop:
  return p;
fixed0:
  p += key + 2;
  TANDRY_RUN_NEXT();
fixed1:
  p += key + 3;
  TANDRY_RUN_NEXT();
fixed4:
  p += key + 6;
  TANDRY_RUN_NEXT();
fixed8:
  p += key + 10;
  TANDRY_RUN_NEXT();
fixed12:
  p += key + 14;
  TANDRY_RUN_NEXT();
fixed16:
  p += key + 18;
  TANDRY_RUN_NEXT();
counted:
  TANDRY_RUN_COUNTED(4);
block:
  TANDRY_RUN_COUNTED(0);
binary:
  TANDRY_RUN_COUNTED(5);
pointer:
  TANDRY_RUN_COUNTED(16);
#undef TANDRY_RUN_COUNTED
#undef TANDRY_RUN_NEXT
#undef TANDRY_RUN_DISPATCH
}
#pragma GCC diagnostic pop
#else
const uint8_t* SkipWindowRun(const uint8_t* p, const uint8_t*) { return p; }
#endif

// True when the document or array passes every check of the full walk below. Builds no error
// values and makes no calls per element but for long keys, so a valid document costs one pass
// over its element headers. On false the full walk runs to name the fault.
template <bool kIsArray>
bool QuickValid(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) return false;
  const int64_t length = LoadInt32(bytes.data());
  if (length < EmptyDocumentLength || length > static_cast<int64_t>(bytes.size())) return false;
  const uint8_t* p = bytes.data() + 4;
  const uint8_t* const end = bytes.data() + length;  // the walk stays inside the declared length
  [[maybe_unused]] char index_text[24];
  [[maybe_unused]] std::size_t position = 0;
  while (end - p > 1) {
    if constexpr (!kIsArray) {
      // Runs of short keys go the fast way; what it stops at is handled below, one element.
      p = SkipWindowRun(p, end);
      if (end - p <= 1) break;
    }
    const ElementExtent extent = FastElementExtent(p, end);
    if (extent.size == 0) return false;
    if constexpr (kIsArray) {
      auto [text_end, ec] = std::to_chars(index_text, index_text + sizeof(index_text), position++);
      const auto text_length = static_cast<std::size_t>(text_end - index_text);
      if (text_length != extent.key_length || std::memcmp(index_text, p + 1, text_length) != 0) {
        return false;
      }
    }
    p += extent.size;
  }
  // One byte left must be the terminator; none left means the last element ran into it. The
  // terminator is read last: by then the walk has brought its line in, while read first it is
  // a miss a whole document ahead of the walk.
  return end - p == 1 && end[-1] == 0x00;
}

}  // namespace

bool PassesFastCheck(std::span<const uint8_t> bytes, bool is_array) {
  return is_array ? QuickValid<true>(bytes) : QuickValid<false>(bytes);
}

namespace {

// One document of an interleaved check: where its walk stands, its declared end, and how far
// ahead of its bytes to ask for the bytes to come.
struct Cursor {
  const uint8_t* p = nullptr;
  const uint8_t* end = nullptr;
  std::uintptr_t ahead = kPrefetchDistance;
};

// The header checks of QuickValid<false> but the terminator's (FinishCursor reads it last, for the
// reason QuickValid does); c stands on the first element.
bool StartCursor(std::span<const uint8_t> bytes, Cursor& c) {
  if (bytes.size() < 5) return false;
  const int64_t length = LoadInt32(bytes.data());
  if (length < EmptyDocumentLength || length > static_cast<int64_t>(bytes.size())) return false;
  c.p = bytes.data() + 4;
  c.end = bytes.data() + length;
  return true;
}

// QuickValid<false>'s element loop from where c stands, and the terminator.
bool FinishCursor(const Cursor& c) {
  const uint8_t* p = c.p;
  const uint8_t* const end = c.end;
  while (end - p > 1) {
    p = SkipWindowRun(p, end);
    if (end - p <= 1) break;
    const ElementExtent extent = FastElementExtent(p, end);
    if (extent.size == 0) return false;
    p += extent.size;
  }
  return end - p == 1 && end[-1] == 0x00;
}


#if defined(__SSE2__)
// The type bytes and keys of the first elements of one document, the guess for the documents of
// a batch after it: a batch mostly holds documents of one collection, written by one program, so
// their elements come in the same order with the same keys. Entry i gives the element's first
// hdr bytes (type, key, 0x00), and how its size follows: base bytes, plus the value's int32
// where mask is all ones.
struct Shape {
  static constexpr std::size_t kMaxEntries = 128;
  alignas(16) std::array<std::array<uint8_t, 16>, kMaxEntries> pattern;
  std::array<uint32_t, kMaxEntries> care;  // one bit per byte of pattern that must match
  std::array<uint32_t, kMaxEntries> hdr;
  std::array<uint32_t, kMaxEntries> base;
  std::array<uint32_t, kMaxEntries> mask;
  std::size_t size = 0;
};

// The shape of the elements at the front of a document: as many as have a key of at most 14
// bytes and a type the lockstep takes, up to the first that does not. The bytes need not be
// valid; a shape only guesses, the lockstep checks every byte it relies on.
void TakeShape(std::span<const uint8_t> bytes, Shape& shape) {
  shape.size = 0;
  if (bytes.size() < 5) return;
  const int64_t length = LoadInt32(bytes.data());
  if (length < EmptyDocumentLength || length > static_cast<int64_t>(bytes.size())) return;
  const uint8_t* p = bytes.data() + 4;
  const uint8_t* const end = bytes.data() + length;
  while (shape.size < Shape::kMaxEntries) {
    const ElementExtent extent = FastElementExtent(p, end);
    if (extent.size == 0 || extent.key_length > 14) return;
    const uint32_t hdr = static_cast<uint32_t>(extent.key_length) + 2;
    uint32_t base = hdr;
    uint32_t mask = ~uint32_t{0};
    switch (kRunArm[p[0]]) {
      case kArmFixed0:
        mask = 0;
        break;
      case kArmFixed1:
        base += 1;
        mask = 0;
        break;
      case kArmFixed4:
        base += 4;
        mask = 0;
        break;
      case kArmFixed8:
        base += 8;
        mask = 0;
        break;
      case kArmFixed12:
        base += 12;
        mask = 0;
        break;
      case kArmFixed16:
        base += 16;
        mask = 0;
        break;
      case kArmCounted:
        base += 4;
        break;
      case kArmBlock:
        break;
      case kArmBinary:
        base += 5;
        break;
      case kArmPointer:
        base += 16;
        break;
      default:
        return;
    }
    const std::size_t i = shape.size++;
    shape.pattern[i].fill(0);
    std::memcpy(shape.pattern[i].data(), p, hdr);
    shape.care[i] = (uint32_t{1} << hdr) - 1;
    shape.hdr[i] = hdr;
    shape.base[i] = base;
    shape.mask[i] = mask;
    p += extent.size;
  }
}

// Four documents checked in lockstep against a shape: at step i each document's element i must
// carry the shape's type byte and key, its size follows without a branch, and the four chains of
// loads overlap. Leaves each cursor on the first element it has not checked: at the shape's end,
// the first difference from it, or near a document's end.
void WalkShapedFour(const Shape& shape, Cursor* c) {
  const uint8_t* p0 = c[0].p;
  const uint8_t* p1 = c[1].p;
  const uint8_t* p2 = c[2].p;
  const uint8_t* p3 = c[3].p;
  // The bytes each document has past kWindowRunSlack from its cursor: while none is negative,
  // every load of a step stays inside its document.
  int64_t s0 = (c[0].end - p0) - kWindowRunSlack;
  int64_t s1 = (c[1].end - p1) - kWindowRunSlack;
  int64_t s2 = (c[2].end - p2) - kWindowRunSlack;
  int64_t s3 = (c[3].end - p3) - kWindowRunSlack;
  const auto load = [](const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  };
  if ((s0 | s1 | s2 | s3) >= 0) {
    for (std::size_t i = 0; i < shape.size; ++i) {
      Prefetch(p0, c[0].ahead);
      Prefetch(p1, c[1].ahead);
      Prefetch(p2, c[2].ahead);
      Prefetch(p3, c[3].ahead);
      const __m128i want =
          _mm_load_si128(reinterpret_cast<const __m128i*>(shape.pattern[i].data()));
      const __m128i same = _mm_and_si128(
          _mm_and_si128(_mm_cmpeq_epi8(load(p0), want), _mm_cmpeq_epi8(load(p1), want)),
          _mm_and_si128(_mm_cmpeq_epi8(load(p2), want), _mm_cmpeq_epi8(load(p3), want)));
      const auto matched = static_cast<uint32_t>(_mm_movemask_epi8(same));
      if ((~matched & shape.care[i]) != 0) break;
      const uint32_t hdr = shape.hdr[i];
      const uint64_t base = shape.base[i];
      const uint32_t mask = shape.mask[i];
      // A negative int32 is 2^31 or more as unsigned, more than any document holds.
      const auto size = [&](const uint8_t* p) {
        uint32_t n;
        std::memcpy(&n, p + hdr, 4);
        if constexpr (std::endian::native != std::endian::little) n = std::byteswap(n);
        return static_cast<int64_t>(base + (n & mask));
      };
      const int64_t z0 = size(p0);
      const int64_t z1 = size(p1);
      const int64_t z2 = size(p2);
      const int64_t z3 = size(p3);
      if (((s0 - z0) | (s1 - z1) | (s2 - z2) | (s3 - z3)) < 0) break;
      s0 -= z0;
      s1 -= z1;
      s2 -= z2;
      s3 -= z3;
      p0 += z0;
      p1 += z1;
      p2 += z2;
      p3 += z3;
    }
  }
  c[0].p = p0;
  c[1].p = p1;
  c[2].p = p2;
  c[3].p = p3;
}
#endif

}  // namespace

// Groups of four documents go through the shaped lockstep, each finished alone from where the
// lockstep left it; the shape is the first document's. The lockstep's four walks overlap, but each
// is spread over a whole group's bytes, a stride the hardware's stream detection does not follow:
// each document asks for the bytes at the same offset in its counterpart of the next group.
// Without SSE2, or for the last documents, each is checked alone.
bool PassFastCheckAll(std::span<const Document> docs) {
  std::size_t i = 0;
#if defined(__SSE2__)
  if (docs.size() >= 4) {
    Shape shape;
    TakeShape(docs[0].bytes(), shape);
    for (; i + 4 <= docs.size(); i += 4) {
      Cursor c[4];
      for (std::size_t k = 0; k < 4; ++k) {
        if (!StartCursor(docs[i + k].bytes(), c[k])) return false;
        if (i + 4 + k < docs.size()) {
          c[k].ahead = reinterpret_cast<std::uintptr_t>(docs[i + 4 + k].data()) -
                       reinterpret_cast<std::uintptr_t>(docs[i + k].data());
        }
      }
      WalkShapedFour(shape, c);
      // The lockstep asked for the next group's bytes up to where it stopped; the few lines of
      // each document's end that the walks below read are asked for here.
      for (const Cursor& cursor : c) {
        const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(cursor.p) + cursor.ahead;
        const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(cursor.end) + cursor.ahead;
        for (std::uintptr_t at = from; at < to && at - from < 512; at += 64) {
          __builtin_prefetch(reinterpret_cast<const void*>(at));
        }
      }
      for (const Cursor& cursor : c) {
        if (!FinishCursor(cursor)) return false;
      }
    }
  }
#endif
  for (; i < docs.size(); ++i) {
    if (!QuickValid<false>(docs[i].bytes())) return false;
  }
  return true;
}

// The checks, in order: the declared length is readable and not negative, fits in the input, is at
// least 5 and ends on 0x00; then every element inside the declared length is readable, passes
// Element::Validate and, in an array, carries its position as key; then the terminator follows the
// last element. Elements are read from the declared length's bytes only, so an element that runs
// past the declared end is an unreadable element even when the input goes on (a document inside a
// larger buffer must not borrow its neighbour's bytes). Valid input takes the fast pass alone.
base::Error ValidateDocumentOrArray(std::span<const uint8_t> bytes, bool is_array) {
  if (PassesFastCheck(bytes, is_array)) return nullptr;
  Walker walker(bytes);
  if (base::Error err = walker.Start()) return err;
  const int64_t length = walker.declared_length();
  const auto available = static_cast<int64_t>(bytes.size());
  if (length > available) {
    return is_array ? NewArrayLengthError(length, available)
                    : NewDocumentLengthError(length, available);
  }
  if (length < EmptyDocumentLength) {
    return base::MakeError<ValidationError>("document or array length is invalid");
  }
  if (bytes[static_cast<std::size_t>(length - 1)] != 0x00) {
    return base::MakeError<ValidationError>("document or array end is missing null byte");
  }
  // rest runs to the declared end, so its size is the walk's remaining count.
  std::span<const uint8_t> rest = bytes.first(static_cast<std::size_t>(length)).subspan(4);
  for (std::size_t position = 0; rest.size() > 1; ++position) {
    auto [element, after, ok] = ReadElement(rest);
    if (!ok) {
      const auto offset = static_cast<std::size_t>(rest.data() - bytes.data());
      return NewInsufficientBytesError(bytes, bytes.subspan(offset));
    }
    rest = after;
    // Element::Validate would check the key terminator and the value length again: ReadElement
    // has just checked both on the same bytes.
    if (is_array) {
      auto key = element.KeyBytes();
      const std::string want = std::to_string(position);
      if (!std::ranges::equal(key, want,
                              [](uint8_t a, char b) { return a == static_cast<uint8_t>(b); })) {
        const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
        return base::New(fmt::format("array key {} is out of order or invalid", base::Quote(text)));
      }
    }
  }
  if (rest.empty() || rest[0] != 0x00) {
    return base::MakeError<ValidationError>("document or array end is missing null byte");
  }
  return nullptr;
}

base::Result<Element> IndexElement(std::span<const uint8_t> bytes, std::size_t i) {
  Walker walker(bytes);
  if (base::Error err = walker.Start()) return base::Unexpected(err);
  for (std::size_t position = 0; walker.More(); ++position) {
    auto element = walker.Next();
    if (!element || position == i) return element;
  }
  return base::Unexpected(ErrOutOfBounds);
}

base::Error AppendValues(std::span<const uint8_t> bytes, std::vector<Value>& out) {
  Walker walker(bytes);
  if (base::Error err = walker.Start()) return err;
  while (walker.More()) {
    auto value = walker.NextValue();
    if (!value) return value.error();
    out.push_back(*value);
  }
  return nullptr;
}

base::Result<std::vector<Value>> CollectValues(std::span<const uint8_t> bytes) {
  std::vector<Value> values;
  if (base::Error err = AppendValues(bytes, values)) return base::Unexpected(err);
  return values;
}

}  // namespace quarro::bsoncore::internal
