// The fast passes of the structural check (walker.h): one document's element run, and the batch
// check that walks four documents against the first one's element shape. Both only answer yes or
// no; ValidateDocumentOrArray walks again to name a fault.

#include "quarro-driver/bsoncore/walker.h"

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/type.h"
#include "quarro-driver/bsoncore/value_length.h"

namespace quarro::bsoncore::internal {
namespace {

// The zero flags of the key window at p: one bit per byte, set for a 0x00 byte. The lowest flag is
// always a true zero (the word-wide form flags false zeros only above a true one), so the key's
// terminator is the lowest flag. SSE2 belongs to every x86-64 processor; elsewhere one word.
#if defined(__SSE2__)
inline constexpr int64_t kKeyWindow = 16;
inline constexpr int kFlagBitsPerByteShift = 0;
inline constexpr uint64_t kFlagOfFirstByte = 1;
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
inline constexpr uint64_t kFlagOfFirstByte = 0x80;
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

// Whether the element at p, of that extent, is no binary or keeps the old binary subtype's rule
// (value_length.h). The runs below step over a binary by its length alone and leave one of the old
// subtype to the general loops, which ask this of every element they read.
inline bool ElementIntact(const uint8_t* p, const ElementExtent& extent) {
  return *p != Byte(TypeBinary) || OldBinaryIntact(p + extent.key_length + 2);
}

// The run needs this many bytes from an element's start: the key window after the type byte, and
// the type byte, a key filling the window but its last byte, the 0x00 and the longest fixed value.
inline constexpr int64_t kWindowRunSlack = 1 + kKeyWindow + 16;

// Skips the well-formed elements of a document from p while at least kWindowRunSlack bytes remain,
// and returns where the caller's general loop must go on: at a key that fills the window, the last
// bytes, a regular expression, a binary of the old subtype, or an element that may be malformed,
// which that loop then reads or rejects. Every element skipped is one FastElementExtent reads with
// the same size, and none is an old binary.
//
// Walking elements is one chain of loads, each element starting where the one before ends, so the
// run keeps work off that chain. A key is guessed as long as the one before it: the window's zero
// flags only confirm the guess, through a branch, and while the guess holds the value's position
// depends on no load. Each type byte jumps straight to its arm (labels as values), each arm ends
// in the dispatch of the next element, and a fixed-size value moves p by a constant. Only values
// that count their bytes load on the
// chain, and they check their end once, against last and end together.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
const uint8_t* SkipWindowRun(const uint8_t* p, const uint8_t* const end) {
  if (end - p < kWindowRunSlack) return p;
  const uint8_t* const last = end - kWindowRunSlack;
  static const void* const kArms[] = {&&stop,    &&fixed0,  &&fixed1, &&fixed4, &&fixed8, &&fixed12,
                                      &&fixed16, &&counted, &&block,  &&binary, &&pointer};
  const KeyWindow window;
  // The guess is right when the lowest flag is that of byte key: when the flags less that flag
  // are 0 in every bit up to and including it.
  uint64_t key = 0;
  uint64_t neg_bit = ~kFlagOfFirstByte + 1;                  // minus the flag of byte key
  uint64_t low = kFlagOfFirstByte | (kFlagOfFirstByte - 1);  // the bits up to that flag
  uint64_t flags;
  const uint8_t* value;
  std::uintptr_t next;
  // The element at p, which must not lie past last: its key guessed as long as the last one, then
  // off to its type's arm. The arm moves p on; one whose value counts its own bytes checks the
  // value's end against last and end itself.
#define TANDRY_RUN_DISPATCH()                        \
  do {                                               \
    Prefetch(p, kRunPrefetchDistance);               \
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
  // int32 read as unsigned puts a negative length past any end. The length is loaded through an
  // address formed from p in the load itself (Opaque keeps the compiler from reusing value for
  // it), so the chain from p to next is the load and one add.
#define TANDRY_RUN_COUNTED(offset)                                                               \
  do {                                                                                           \
    value = p + key + 2;                                                                         \
    next = reinterpret_cast<std::uintptr_t>(value) + (offset) + LoadUint32(Opaque(p) + key + 2); \
    if (next > reinterpret_cast<std::uintptr_t>(last)) [[unlikely]] {                            \
      return next <= reinterpret_cast<std::uintptr_t>(end)                                       \
                 ? value + (next - reinterpret_cast<std::uintptr_t>(value))                      \
                 : p;                                                                            \
    }                                                                                            \
    p = value + (next - reinterpret_cast<std::uintptr_t>(value));                                \
    TANDRY_RUN_DISPATCH();                                                                       \
  } while (0)
  TANDRY_RUN_DISPATCH();
relearn:
  if (flags == 0) return p;    // no 0x00 in the window: a key too long for it
  low = flags & (~flags + 1);  // the lowest flag, for the moment
  neg_bit = ~low + 1;
  low |= low - 1;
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
  // The subtype byte follows the value's int32 (in the slack, as the value's start is).
  if (p[key + 6] == kBinarySubtypeBinaryOld) [[unlikely]]
    return p;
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

// QuickValid<false>'s element loop from p, an element's start or the terminator, inside a
// document ending at end; and the terminator. Out of line: a document of short keys and common
// types leaves the run at its terminator and never comes here.
[[gnu::noinline]] bool FinishElements(const uint8_t* p, const uint8_t* const end) {
  while (end - p > 1) {
    const ElementExtent extent = FastElementExtent(p, end);
    if (extent.size == 0 || !ElementIntact(p, extent)) return false;
    p += extent.size;
    p = SkipWindowRun(p, end);
  }
  return end - p == 1 && end[-1] == 0x00;
}

#if defined(__GNUC__) && defined(__SSE2__)
// One element the thread's documents have had: the element's first hdr bytes (type, key, 0x00)
// and how far it reaches. Steps are learned in runs, the elements of one document one after the
// other, so a document of a shape seen before follows its run: each element is one compare of 16
// bytes and a jump straight to its size, with no key to find and no type to look up, and its
// successor is the next step. A batch mostly holds documents of a few shapes (one collection,
// written by one program or a few versions of it, with optional fields and fields of more than one
// type); each shape is learned once, as a run, and a document that leaves the run it follows
// finds the run that goes on from there (LearnedShapes::next).
struct alignas(32) ShapeStep {
  std::array<uint8_t, 16> pattern{};
  const void* arm = nullptr;
  // Set for the bytes of pattern that need not match; bit 16 set fails every compare (a step not
  // learned yet, or the one past the last).
  uint32_t loose = 1u << 16;
  uint8_t hdr = 0;   // type, key and 0x00
  uint8_t base = 0;  // the element's size, less its value's int32 when it counts its bytes
};
static_assert(sizeof(ShapeStep) == 32, "two steps to a cache line");

// The hdr of the step past the last.
inline constexpr uint8_t kPastLastStep = 0xFF;

// How many steps one document may learn, and how many of its elements may leave the run they
// follow (learning on at the end of the run it is learning is not leaving it), before the rest of
// it goes to the general loop (whose run guesses only key lengths): a document far from every
// shape would cost more to learn than it saves.
inline constexpr int kMaxLearnedSteps = 64;
inline constexpr int kMaxMisses = 12;

// The steps a thread may learn while no document is checked from its runs alone, and how many
// each document that is gives back: documents that never repeat a shape (keys that are values,
// say) soon stop learning.
inline constexpr int kLearnBudget = 512;
inline constexpr int kBudgetPerHit = 16;

struct LearnedShapes {
  static constexpr std::size_t kSteps = 512;
  static constexpr int kNextBits = 10;
  // The last never matches, and ends every run that reaches it.
  std::array<ShapeStep, kSteps + 1> steps = [] {
    std::array<ShapeStep, kSteps + 1> s{};
    s[kSteps].hdr = kPastLastStep;
    return s;
  }();
  // The step (its index + 1; 0 for none) learned for an element after the one before it, under a
  // hash of the two elements' patterns (an element first in its document comes after zeros). Only
  // a guess: the step is compared with the element before it is taken.
  std::array<uint16_t, std::size_t{1} << kNextBits> next{};
  uint32_t used = 0;   // steps learned, from the first; the next is learned at steps[used]
  uint32_t start = 0;  // the step the last document's first element matched
  int budget = kLearnBudget;
  int learned = 0;  // the steps the current document has learned
  int misses = 0;   // the current document's elements that left the run they followed
};

thread_local LearnedShapes learned_shapes;

// The slot of LearnedShapes::next for an element after the one before it.
inline uint32_t NextSlot(__m128i before, __m128i element) {
  const auto low = [](__m128i v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(v)); };
  uint64_t h = low(before) * 0x9E3779B97F4A7C15ull;
  h = (h ^ low(_mm_unpackhi_epi64(before, before))) * 0xC2B2AE3D27D4EB4Full;
  h = (h ^ low(element)) * 0x165667B19E3779F9ull;
  h = (h ^ low(_mm_unpackhi_epi64(element, element))) * 0x9E3779B97F4A7C15ull;
  return static_cast<uint32_t>(h >> (64 - LearnedShapes::kNextBits));
}

// Forgets every step: the runs filled the steps.
[[gnu::noinline]] void ForgetShapes(LearnedShapes& shapes) {
  for (ShapeStep& step : shapes.steps) step.loose = 1u << 16;
  shapes.next.fill(0);
  shapes.used = 0;
  shapes.start = 0;
}

// The bytes of each arm's element after its type, key and 0x00, less a counted value's int32.
inline constexpr std::array<uint8_t, 11> kArmExtent = [] {
  std::array<uint8_t, 11> extent{};
  extent[kArmFixed1] = 1;
  extent[kArmFixed4] = 4;
  extent[kArmFixed8] = 8;
  extent[kArmFixed12] = 12;
  extent[kArmFixed16] = 16;
  extent[kArmCounted] = 4;
  extent[kArmBinary] = 5;
  extent[kArmPointer] = 16;
  return extent;
}();

// 16 bytes from kHeadMask + 16 - n keep the first n bytes of a vector.
alignas(16) inline constexpr std::array<uint8_t, 32> kHeadMask = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// QuickValid<false> with its run from the first element checked against the thread's learned
// steps, and no frame or call between the header and the terminator: each element that matches
// its step moves p by the step's size (with the int32 its value counts) and goes on to the next
// step. One that does not is looked up among the steps learned after the element before it, and
// learned (at the end of the learned steps, so a document's new elements make one run) when no
// such step matches, its key fits the pattern and its type is one SkipWindowRun takes; otherwise
// the run stops there and FinishElements goes on. Every element skipped is one FastElementExtent
// reads with the same size: the pattern holds every byte the step relies on, and a step is taken
// only once its pattern matched.
//
// Every jump target starts a cache line (GCC's align-jumps; the arms are reached only by jumps):
// an arm fits in one line, so fetching it costs one line per element. Left where the code before
// them puts them, the arms straddled lines in some builds and the check ran 7 to 18% slower.
#if defined(__GNUC__) && !defined(__clang__)
#define TANDRY_ARMS_ON_LINES [[gnu::optimize("align-jumps=64")]]
#else
#define TANDRY_ARMS_ON_LINES
#endif
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
TANDRY_ARMS_ON_LINES bool ShapedDocumentCheck(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) return false;
  const int64_t length = LoadInt32(bytes.data());
  if (length < EmptyDocumentLength || length > static_cast<int64_t>(bytes.size())) return false;
  const uint8_t* p = bytes.data() + 4;
  const uint8_t* const end = bytes.data() + length;
  // Where the run stops: at the terminator, or at an element the general loop reads.
  const auto finish = [end](const uint8_t* at) {
    if (end - at == 1) [[likely]]
      return end[-1] == 0x00;
    return FinishElements(at, end);
  };
  if (end - p < kWindowRunSlack) return finish(p);
  const uint8_t* const first_element = p;
  const uint8_t* const last = end - kWindowRunSlack;
  LearnedShapes& shapes = learned_shapes;
  ShapeStep* step = shapes.steps.data() + shapes.start;
  shapes.learned = 0;
  shapes.misses = 0;
  const KeyWindow window;
  std::uintptr_t next;
#define TANDRY_SHAPE_DISPATCH()                                                                 \
  do {                                                                                          \
    Prefetch(p, kRunPrefetchDistance);                                                          \
    const __m128i same =                                                                        \
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),                    \
                       _mm_load_si128(reinterpret_cast<const __m128i*>(step->pattern.data()))); \
    if ((static_cast<uint32_t>(_mm_movemask_epi8(same)) | step->loose) != 0xFFFF) [[unlikely]]  \
      goto learn;                                                                               \
    goto * step->arm;                                                                           \
  } while (0)
  TANDRY_SHAPE_DISPATCH();
learn : {
  const uint64_t flags = window.Flags(p + 1);
  if (flags == 0) return finish(p);  // no 0x00 in the window: a key too long for it
  const auto key = static_cast<uint32_t>(std::countr_zero(flags)) >> kFlagBitsPerByteShift;
  if (key > 14) return finish(p);  // type, key and 0x00 do not fit the pattern
  const uint32_t hdr = key + 2;
  const uint8_t kind = kRunArm[*p];
  if (kind == kArmStop)
    return finish(p);  // a regular expression or no type: the caller's loop reads it
  const __m128i element =
      _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHeadMask.data() + 16 - hdr)));
  // Past the first element, the step before this one is the one the element before matched.
  const __m128i before =
      p == first_element
          ? _mm_setzero_si128()
          : _mm_load_si128(reinterpret_cast<const __m128i*>((step - 1)->pattern.data()));
  const uint32_t slot = NextSlot(before, element);
  ShapeStep* const frontier = shapes.steps.data() + shapes.used;
  const bool may_learn = shapes.budget > 0 && shapes.learned < kMaxLearnedSteps;
  // A document that has been learning goes on learning where it stands, so its new elements make
  // one run; otherwise the step learned after the element before, if it matches.
  if (step != frontier || !may_learn) {
    if (++shapes.misses > kMaxMisses) return finish(p);
    if (const uint32_t known = shapes.next[slot]; known != 0) {
      ShapeStep* const found = shapes.steps.data() + (known - 1);
      const __m128i same = _mm_cmpeq_epi8(
          element, _mm_load_si128(reinterpret_cast<const __m128i*>(found->pattern.data())));
      if (found->hdr == hdr && found->loose == (0xFFFF & ~((1u << hdr) - 1)) &&
          static_cast<uint32_t>(_mm_movemask_epi8(same)) == 0xFFFF) {
        step = found;
        if (p == first_element) shapes.start = static_cast<uint32_t>(found - shapes.steps.data());
        goto * found->arm;
      }
    }
    if (!may_learn) return finish(p);
  }
  if (shapes.used == LearnedShapes::kSteps) ForgetShapes(shapes);
  step = shapes.steps.data() + shapes.used;
  const void* const arm =
      kind == kArmBinary ? &&binary : (kind >= kArmCounted ? &&counted : &&fixed);
  _mm_store_si128(reinterpret_cast<__m128i*>(step->pattern.data()), element);
  step->loose = 0xFFFF & ~((1u << hdr) - 1);
  step->hdr = static_cast<uint8_t>(hdr);
  step->base = static_cast<uint8_t>(hdr + kArmExtent[kind]);
  step->arm = arm;
  shapes.next[slot] = static_cast<uint16_t>(shapes.used + 1);
  if (p == first_element) shapes.start = shapes.used;
  ++shapes.used;
  ++shapes.learned;
  --shapes.budget;
  goto* arm;
}
fixed:
  p += step->base;
  ++step;
  if (p > last) goto done;
  TANDRY_SHAPE_DISPATCH();
counted:
  // As SkipWindowRun's counted arms: next is a number, p formed from it only once it lies inside.
  next = reinterpret_cast<std::uintptr_t>(p) + step->base + LoadUint32(Opaque(p) + step->hdr);
  if (next > reinterpret_cast<std::uintptr_t>(last)) [[unlikely]]
    goto counted_last;
  p += next - reinterpret_cast<std::uintptr_t>(p);
  ++step;
  TANDRY_SHAPE_DISPATCH();
binary:
  // A step matches type and key only: a binary of the old subtype goes to the general loop, which
  // checks its inner length. Otherwise as the counted arm.
  if (p[step->hdr + 4] == kBinarySubtypeBinaryOld) [[unlikely]]
    return finish(p);
  next = reinterpret_cast<std::uintptr_t>(p) + step->base + LoadUint32(Opaque(p) + step->hdr);
  if (next > reinterpret_cast<std::uintptr_t>(last)) [[unlikely]]
    goto counted_last;
  p += next - reinterpret_cast<std::uintptr_t>(p);
  ++step;
  TANDRY_SHAPE_DISPATCH();
counted_last:
  // Opaque keeps this choice here, off the arm: hoisted, it is a select on the chain.
  next = Opaque(next);
  if (next > reinterpret_cast<std::uintptr_t>(end)) return finish(p);
  p += next - reinterpret_cast<std::uintptr_t>(p);
done:
  // The document was checked from the runs to its last elements: learning pays.
  if (shapes.learned == 0 && shapes.budget < kLearnBudget) shapes.budget += kBudgetPerHit;
  return finish(p);
#undef TANDRY_SHAPE_DISPATCH
}
#undef TANDRY_ARMS_ON_LINES
#pragma GCC diagnostic pop
#else
bool ShapedDocumentCheck(std::span<const uint8_t> bytes) {
  if (bytes.size() < 5) return false;
  const int64_t length = LoadInt32(bytes.data());
  if (length < EmptyDocumentLength || length > static_cast<int64_t>(bytes.size())) return false;
  const uint8_t* const end = bytes.data() + length;
  return FinishElements(SkipWindowRun(bytes.data() + 4, end), end);
}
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
    if (extent.size == 0 || !ElementIntact(p, extent)) return false;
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

bool DocumentPassesFastCheck(std::span<const uint8_t> bytes) { return ShapedDocumentCheck(bytes); }

bool PassesFastCheck(std::span<const uint8_t> bytes, bool is_array) {
  return is_array ? QuickValid<true>(bytes) : DocumentPassesFastCheck(bytes);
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
    if (extent.size == 0 || !ElementIntact(p, extent)) return false;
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
// bytes and a type the lockstep takes, up to the first that does not. A binary's subtype joins
// its pattern, so the lockstep never steps over an old binary (whose inner length it would have
// to read): the shape ends at a binary of that subtype, or whose key leaves its subtype out of
// the 16 bytes compared. The bytes need not be valid; a shape only guesses, the lockstep checks
// every byte it relies on.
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
    uint32_t subtype_care = 0;  // the bit of a binary's subtype byte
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
        if (hdr + 4 >= 16 || p[hdr + 4] == kBinarySubtypeBinaryOld) return;
        base += 5;
        subtype_care = uint32_t{1} << (hdr + 4);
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
    if (subtype_care != 0) shape.pattern[i][hdr + 4] = p[hdr + 4];
    shape.care[i] = ((uint32_t{1} << hdr) - 1) | subtype_care;
    shape.hdr[i] = hdr;
    shape.base[i] = base;
    shape.mask[i] = mask;
    p += extent.size;
  }
}

// Four documents checked in lockstep against a shape: at step i each document's element i must
// carry the shape's type byte and key (one compare of 16 bytes for the four), its size follows
// without a branch (the value's int32, masked off for a fixed size), and the four chains of loads
// overlap. Four documents that all hold the shape cost no mispredicted branch until one leaves
// it. Leaves each cursor on the first element it has not checked: at the shape's end,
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
        const auto left = static_cast<std::uintptr_t>(cursor.end - cursor.p);
        for (std::uintptr_t offset = 0; offset < left && offset < 512; offset += 64) {
          Prefetch(cursor.p, cursor.ahead + offset);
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

}  // namespace quarro::bsoncore::internal
