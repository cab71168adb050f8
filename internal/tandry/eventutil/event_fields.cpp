#include "internal/tandry/eventutil/event_fields.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/format.h"
#include "base/prefetch.h"
#include "quarro-driver/bsoncore/document.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry::eventutil {

namespace {

namespace bc = quarro::bsoncore;
namespace le = shared::labelederror;

std::string PathText(std::span<const std::string_view> path) {
  std::string out;
  for (std::string_view k : path) {
    if (!out.empty()) out.push_back('.');
    out.append(k);
  }
  return out;
}

}  // namespace

std::pair<std::string_view, LabeledError> GetOperationType(const quarro::bson::Raw& event) {
  auto v = event.Core().LookupErr("operationType");
  if (!v) return {{}, le::NewFromError(v.error())};
  auto text = StringView(*v);
  if (!text) {
    return {{},
            le::NewBuilder("the value stored in the 'operationType' field was not a string")
                .WithLabels(le::kFailedBSONOperationError)
                .Build()};
  }
  return {*text, nullptr};
}

types::Type GetEventType(const quarro::bson::Raw& event) {
  // The dispatcher asks this of every event: no error is built on the way.
  return EventTypeOf(event.Core().Lookup("operationType"));
}

std::pair<quarro::bson::Timestamp, LabeledError> GetClusterTime(const quarro::bson::Raw& event) {
  return ClusterTimeOf(event.Core().Lookup("clusterTime"));
}

LabeledError ClusterTimeError(const bc::Value& cluster_time) {
  if (cluster_time.type == bc::Type{}) {
    return le::NewBuilder("entry had no `clusterTime` field")
        .WithLabels(le::kFailedBSONOperationError)
        .Build();
  }
  return le::NewBuilder("entry's `clusterTime` field was not a BSON timestamp")
      .WithLabels(le::kFailedBSONOperationError)
      .Build();
}

namespace {

// The routing walk: the five fields the dispatcher reads of every event, in one pass over the
// top level that stops once all five are seen. It splits elements exactly as Document::LookupEach
// does and takes the first element of each key; where it meets anything it does not split itself
// (a declared length out of range, a key without its 0x00, a regular expression or DB pointer, a
// type byte that names no type, a value running past the declared end, a block declaring fewer
// than 4 bytes) it gives up, and LookupEach walks the event again from the start. Every answer,
// for well-formed events and malformed ones alike, is therefore LookupEach's.
//
// The events of a stream mostly share one layout (the same keys and types in the same order, the
// full document the only large value), so the walk keeps the layout of the last event it read
// and checks each element against it: the type byte, key and 0x00 compared under a mask with the
// element's first 16 bytes. While they match, no key is searched for its 0x00, no type decides the
// size and no key is compared with the five: an element's size is a constant, or a constant plus
// its length field, and the field it holds, if any, is the layout's. Where an element does not
// match, the walk splits it afresh and records the layout from there.

// Each field's bit, its position in RoutingFields.
constexpr unsigned kOperationTypeKey = 1u << 0;
constexpr unsigned kIDKey = 1u << 1;
constexpr unsigned kClusterTimeKey = 1u << 2;
constexpr unsigned kCollectionUUIDKey = 1u << 3;
constexpr unsigned kDocumentHashKey = 1u << 4;
constexpr unsigned kAllRoutingKeys = (1u << 5) - 1;

// The n bytes at p as an integer, for comparisons of bytes; both sides are loaded the same way, so
// the byte order does not matter. REQUIRES: n <= 8 readable bytes at p.
[[gnu::always_inline]] inline uint64_t BytesWord(const void* p, std::size_t n) {
  uint64_t w = 0;
  std::memcpy(&w, p, n);
  return w;
}

// A key of k bytes is one of those five when its first and last bytes are (the two words overlap
// for keys of 9 to 15 bytes): "_id", "_msh", "clusterTime", "operationType", "collectionUUID".
// The bit of the field, or 0. REQUIRES: k + 1 readable bytes at key (the key and its 0x00).
[[gnu::always_inline]] inline unsigned RoutingKeyOf(const uint8_t* key, std::size_t k) {
  auto two = [&](const char* want, std::size_t n) {
    return ((BytesWord(key, 8) ^ BytesWord(want, 8)) |
            (BytesWord(key + n - 8, 8) ^ BytesWord(want + n - 8, 8))) == 0;
  };
  switch (k) {
    case 3:
      return BytesWord(key, 4) == BytesWord("_id", 4) ? kIDKey : 0;
    case 4:
      return BytesWord(key, 4) == BytesWord("_msh", 4) ? kDocumentHashKey : 0;
    case 11:
      return two("clusterTime", 11) ? kClusterTimeKey : 0;
    case 13:
      return two("operationType", 13) ? kOperationTypeKey : 0;
    case 14:
      return two("collectionUUID", 14) ? kCollectionUUIDKey : 0;
    default:
      return 0;
  }
}

// The offset of the first 0x00 among the 16 bytes at p, or 16. REQUIRES: 16 readable bytes at p.
[[gnu::always_inline]] inline std::size_t FirstZeroIn16(const uint8_t* p) {
  uint64_t lo;
  uint64_t hi;
  std::memcpy(&lo, p, 8);
  std::memcpy(&hi, p + 8, 8);
  if constexpr (std::endian::native != std::endian::little) {
    lo = std::byteswap(lo);
    hi = std::byteswap(hi);
  }
  const uint64_t zlo = (lo - 0x0101010101010101ull) & ~lo & 0x8080808080808080ull;
  if (zlo != 0) return static_cast<std::size_t>(std::countr_zero(zlo)) >> 3;
  const uint64_t zhi = (hi - 0x0101010101010101ull) & ~hi & 0x8080808080808080ull;
  if (zhi != 0) return 8 + (static_cast<std::size_t>(std::countr_zero(zhi)) >> 3);
  return 16;
}

// The little-endian int32 at p, sign extended. REQUIRES: 4 readable bytes at p.
[[gnu::always_inline]] inline int64_t LoadLength(const uint8_t* p) {
  uint32_t u;
  std::memcpy(&u, p, 4);
  if constexpr (std::endian::native != std::endian::little) u = std::byteswap(u);
  return static_cast<int32_t>(u);
}

// How an element's size follows from its header (type byte, key, 0x00: hdr bytes): hdr + extra
// bytes, plus for all but kFixed the int32 n after the header, which must be at least 0 (at least
// 4 for a block: see above).
enum class Sizing : uint8_t { kFixed, kCounted, kBlock };

// The sizing of a type byte the walk splits itself: counted strings (extra 4), blocks (0) and
// binary values (int32 n, subtype, n bytes: extra 5) read n; false for the others.
[[gnu::always_inline]] inline bool SizingOf(uint8_t type, Sizing& sizing, uint8_t& extra) {
  sizing = Sizing::kFixed;
  switch (static_cast<bc::Type>(type)) {
    case bc::TypeUndefined:
    case bc::TypeNull:
    case bc::TypeMaxKey:
    case bc::TypeMinKey:
      extra = 0;
      return true;
    case bc::TypeBoolean:
      extra = 1;
      return true;
    case bc::TypeInt32:
      extra = 4;
      return true;
    case bc::TypeDouble:
    case bc::TypeDateTime:
    case bc::TypeTimestamp:
    case bc::TypeInt64:
      extra = 8;
      return true;
    case bc::TypeObjectID:
      extra = 12;
      return true;
    case bc::TypeDecimal128:
      extra = 16;
      return true;
    case bc::TypeString:
    case bc::TypeJavaScript:
    case bc::TypeSymbol:
      sizing = Sizing::kCounted;
      extra = 4;
      return true;
    case bc::TypeEmbeddedDocument:
    case bc::TypeArray:
    case bc::TypeCodeWithScope:
      sizing = Sizing::kBlock;
      extra = 0;
      return true;
    case bc::TypeBinary:
      sizing = Sizing::kCounted;
      extra = 5;
      return true;
    default:
      return false;
  }
}

// The size of the element at p with that header and sizing, within room bytes; false when it
// cannot be split there. REQUIRES: hdr <= room.
[[gnu::always_inline]] inline bool SizeOf(const uint8_t* p, std::size_t room, std::size_t hdr,
                                          Sizing sizing, std::size_t extra, std::size_t& size) {
  if (sizing == Sizing::kFixed) {
    size = hdr + extra;
    return size <= room;
  }
  if (room - hdr < 4) return false;
  const int64_t n = LoadLength(p + hdr);
  if (n < (sizing == Sizing::kBlock ? 4 : 0)) return false;
  size = hdr + extra + static_cast<std::size_t>(n);
  return size <= room;
}

// The fields a walk has found, by the index of their bits: each as its element's type byte (0 for
// a field not found: a found element never has that type) and where its value starts and ends,
// which only a found field sets. Kept apart rather than as Values so that each part is stored and
// read back whole, and so that only the type bytes start zeroed.
struct FoundFields {
  static constexpr std::size_t kFields = 5;
  static constexpr uint8_t kNone = kFields;  // no field's index
  const uint8_t* at[kFields];
  const uint8_t* stop[kFields];  // where the value ends
  uint8_t type[kFields] = {};

  // REQUIRES: the element at element, ending at next, has a header of hdr bytes.
  void Set(std::size_t i, const uint8_t* element, std::size_t hdr, const uint8_t* next) {
    type[i] = element[0];
    at[i] = element + hdr;
    stop[i] = next;
  }
  bc::Value Get(std::size_t i) const {
    return bc::Value{static_cast<bc::Type>(type[i]),
                     std::span<const uint8_t>(at[i], static_cast<std::size_t>(stop[i] - at[i]))};
  }
  bc::Value GetOrEmpty(std::size_t i) const { return type[i] == 0 ? bc::Value{} : Get(i); }
};

// One element of the last event's layout: its header, the first hdr bytes of lo and hi (the rest
// zero) with the masks that keep them, and its size: base + the uint32 u at n_at kept by n_mask,
// less min_n as a uint32. A counted value's int32 n must be at least min_n and the element must fit
// its room: a negative n, or one below min_n, makes u - min_n at least 2^31 - 4, which no room
// holds (a document declares fewer than 2^31 bytes), so one compare of the size checks both. A
// fixed size keeps nothing of the int32 (n_mask and min_n 0), which it then loads from the
// element's first bytes; min_room covers the bytes the entry reads.
//
// What the element stores follows from the entries before it, which an event reaching it has
// matched: slot is the field it holds, FoundFields::kNone when its key is not a routing key or an
// earlier element held that key (the first wins), and missing the fields still unseen after it.
struct alignas(16) LayoutEntry {
  uint64_t lo = 0;
  uint64_t hi = 0;
  uint64_t lo_mask = 0;
  uint64_t hi_mask = 0;
  uint32_t n_mask = 0;
  uint8_t hdr = 0;
  uint8_t base = 0;
  uint8_t n_at = 0;
  uint8_t min_n = 0;
  uint8_t min_room = 0;
  uint8_t slot = FoundFields::kNone;
  uint8_t missing = 0;
};

// The entry after the last: no element matches it (a byte that must be 1 under a mask of 0, and a
// room no element has).
constexpr LayoutEntry kPastLast = [] {
  LayoutEntry e;
  e.lo = 1;
  e.min_room = 0xFF;
  return e;
}();

// The layout up to the element that completed the last walk (or up to the end of the event),
// followed by kPastLast; one per thread, as each dispatcher reads its own stream.
struct Layout {
  static constexpr std::size_t kMaxEntries = 16;
  LayoutEntry entries[kMaxEntries + 1] = {kPastLast};
};

// The room from which an entry reads both words and its length without checking min_room: the
// longest header the layout keeps and an int32 after it.
constexpr std::size_t kWideRoom = 16 + 4;

// Records the element at p (header hdr <= 16 bytes) as entry i, where the fields in missing are
// still unseen, and ends the layout after it. REQUIRES: hdr readable bytes at p; i <
// Layout::kMaxEntries.
void Record(Layout& layout, std::size_t i, const uint8_t* p, std::size_t hdr, Sizing sizing,
            uint8_t extra, unsigned missing) {
  uint8_t bytes[16] = {};
  uint8_t mask[16] = {};
  std::memcpy(bytes, p, hdr);
  std::memset(mask, 0xFF, hdr);
  LayoutEntry& e = layout.entries[i];
  std::memcpy(&e.lo, bytes, 8);
  std::memcpy(&e.hi, bytes + 8, 8);
  std::memcpy(&e.lo_mask, mask, 8);
  std::memcpy(&e.hi_mask, mask + 8, 8);
  e.hdr = static_cast<uint8_t>(hdr);
  const bool counted = sizing != Sizing::kFixed;
  e.n_mask = counted ? ~uint32_t{0} : 0;
  e.n_at = counted ? static_cast<uint8_t>(hdr) : 0;
  e.min_n = sizing == Sizing::kBlock ? 4 : 0;
  e.base = static_cast<uint8_t>(hdr + extra + e.min_n);
  e.min_room = static_cast<uint8_t>(std::max<std::size_t>(hdr <= 8 ? 8 : 16, e.n_at + 4u));
  const unsigned key = RoutingKeyOf(p + 1, hdr - 2) & missing;
  e.slot = key != 0 ? static_cast<uint8_t>(std::countr_zero(key)) : FoundFields::kNone;
  e.missing = static_cast<uint8_t>(missing & ~key);
  layout.entries[i + 1] = kPastLast;
}

// A hint that the bytes at address a are read soon. A prefetch never faults, so a may lie outside
// the event: it is an address, never a pointer that is read.
inline void PrefetchAt(std::uintptr_t a) { base::PrefetchLine(reinterpret_cast<const void*>(a)); }

// How a walk ended: every field found, the event's end reached first, or bytes LookupEach must
// walk instead (see above).
enum class Walked : uint8_t { kAll, kSome, kLookup };

// The walk from the element at p, the layout's entry i, on: each element split afresh, and recorded
// while its header fits an entry. missing is the fields still unseen. Out of line, so that the
// walk over a known layout keeps few registers.
[[gnu::noinline]] Walked SplitAfresh(Layout& layout, std::size_t i, unsigned missing,
                                     const uint8_t* p, const uint8_t* const end, FoundFields& out) {
  bool recording = true;
  while (end - p > 1) {
    const auto room = static_cast<std::size_t>(end - p);
    std::size_t k;
    if (room >= 17) [[likely]] {
      k = FirstZeroIn16(p + 1);
    } else {
      k = 16;
    }
    if (k == 16) {
      const void* zero = std::memchr(p + 1, 0, room - 1);
      if (zero == nullptr) return Walked::kLookup;
      k = static_cast<std::size_t>(static_cast<const uint8_t*>(zero) - (p + 1));
    }
    const std::size_t hdr = k + 2;
    Sizing sizing;
    uint8_t extra;
    if (!SizingOf(p[0], sizing, extra)) return Walked::kLookup;
    std::size_t size;
    if (!SizeOf(p, room, hdr, sizing, extra, size)) return Walked::kLookup;
    if (recording) {
      if (hdr <= 16 && i < Layout::kMaxEntries) {
        Record(layout, i++, p, hdr, sizing, extra, missing);
      } else {
        recording = false;
      }
    }
    const unsigned key = RoutingKeyOf(p + 1, k) & missing;
    if (key != 0) {
      out.Set(static_cast<std::size_t>(std::countr_zero(key)), p, hdr, p + size);
      missing &= ~key;
      if (missing == 0) return Walked::kAll;
    }
    p += size;
  }
  return Walked::kSome;
}

// The routing walk over bytes, into out (every field empty before).
Walked WalkRoutingFields(std::span<const uint8_t> bytes, FoundFields& out) {
  constinit thread_local Layout layout;
  if (bytes.size() < 5) return Walked::kLookup;
  const int64_t length = LoadLength(bytes.data());
  if (length < 5 || static_cast<uint64_t>(length) > bytes.size()) return Walked::kLookup;
  // Over events that are not in the cache the walk waits on memory: each header field is found
  // through the length before it, in the event's first four lines, and _msh, the last field, only
  // after the step over the full document. So lines are asked for before the walk needs them: this
  // event's last one, and, on the guess that the events routed next follow this one in memory, each
  // about this one's size (events laid out back to back in one buffer, as a reply batch or a
  // prebuilt run holds them), the last lines of the next event and the first of the one after it,
  // which then has the routing of a whole event to arrive in. The change stream reader routes each
  // event just after copying it into a buffer of its own, so its bytes are already in the cache and
  // the guess is mostly wrong there; a wrong guess costs only the bandwidth of the lines asked for.
  {
    const auto size = static_cast<std::uintptr_t>(length);
    const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(bytes.data()) + size;
    PrefetchAt(last - 64);
    for (std::uintptr_t line = 0; line < 256; line += 64) PrefetchAt(last + size + line);
    for (std::uintptr_t line = 64; line <= 192; line += 64) PrefetchAt(last + size - line);
  }
  const uint8_t* p = bytes.data() + 4;
  const uint8_t* const end = bytes.data() + length;

  // The elements as the last event laid them out, to kPastLast. Where an element of the layout
  // holds a field, the elements before it matched theirs, so whether it is the first of its key,
  // and which fields remain, is the entry's.
  const LayoutEntry* e = layout.entries;
  // An element starting at or before wide has kWideRoom bytes.
  const auto end_at = reinterpret_cast<std::uintptr_t>(end);
  const std::uintptr_t wide = end_at >= kWideRoom ? end_at - kWideRoom : 0;
  for (;; ++e) {
    if (reinterpret_cast<std::uintptr_t>(p) <= wide) [[likely]] {
#if defined(__SSE2__)
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i kept =
          _mm_and_si128(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(&e->lo_mask)));
      const __m128i pattern = _mm_load_si128(reinterpret_cast<const __m128i*>(&e->lo));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(kept, pattern)) != 0xFFFF) break;
#else
      if ((((BytesWord(p, 8) & e->lo_mask) ^ e->lo) |
           ((BytesWord(p + 8, 8) & e->hi_mask) ^ e->hi)) != 0) {
        break;
      }
#endif
    } else {
      if (static_cast<std::size_t>(end - p) < e->min_room) break;
      uint64_t differ = (BytesWord(p, 8) & e->lo_mask) ^ e->lo;
      if (e->hdr > 8) differ |= (BytesWord(p + 8, 8) & e->hi_mask) ^ e->hi;
      if (differ != 0) break;
    }
    uint32_t u;
    std::memcpy(&u, p + e->n_at, 4);
    if constexpr (std::endian::native != std::endian::little) u = std::byteswap(u);
    const std::size_t size = e->base + std::size_t{(u & e->n_mask) - e->min_n};
    // The end as a number: an end past the event's bytes is never formed as a pointer.
    const std::uintptr_t next = reinterpret_cast<std::uintptr_t>(p) + size;
    if (next > end_at) return Walked::kLookup;
    if (e->slot != FoundFields::kNone) {
      out.Set(e->slot, p, e->hdr, p + size);
      if (e->missing == 0) return Walked::kAll;
    }
    p += size;
  }
  const auto i = static_cast<std::size_t>(e - layout.entries);
  return SplitAfresh(layout, i, i == 0 ? kAllRoutingKeys : e[-1].missing, p, end, out);
}

// The fields as LookupEach finds them, for an event the walk gives up on. A fault leaves the fields
// after it empty, which their readers report.
[[gnu::noinline]] RoutingFields LookupRoutingFields(const quarro::bson::Raw& event) {
  static constexpr std::string_view kKeys[] = {"operationType", "_id", "clusterTime",
                                               "collectionUUID", "_msh"};
  bc::Value values[std::size(kKeys)];
  (void)event.Core().LookupEach(kKeys, values);
  return RoutingFields{values[0], values[1], values[2], values[3], values[4]};
}

}  // namespace

RoutingFields ReadRoutingFields(const quarro::bson::Raw& event) {
  const std::span<const uint8_t> bytes = event.Core().bytes();
  FoundFields found;
  switch (WalkRoutingFields(bytes, found)) {
    case Walked::kAll:
      return RoutingFields{found.Get(0), found.Get(1), found.Get(2), found.Get(3), found.Get(4)};
    case Walked::kSome:
      break;
    case Walked::kLookup:
      return LookupRoutingFields(event);
  }
  return RoutingFields{found.GetOrEmpty(0), found.GetOrEmpty(1), found.GetOrEmpty(2),
                       found.GetOrEmpty(3), found.GetOrEmpty(4)};
}

std::pair<std::string, LabeledError> getStringValue(const quarro::bson::Raw& event,
                                                    std::span<const std::string_view> path) {
  auto v = event.Core().LookupErr(path);
  if (!v) {
    return {
        {},
        le::NewFromErrorWithMsg(
            v.error(), base::Sprintf("failed to find the %#q field in the event", PathText(path)))};
  }
  auto text = StringView(*v);
  if (!text) {
    return {{},
            le::Newf("the value stored in the subfield corresponding to %#q was not a string",
                     PathText(path))};
  }
  return {std::string(*text), nullptr};
}

std::pair<bool, LabeledError> getBoolValue(const quarro::bson::Raw& event,
                                           std::span<const std::string_view> path) {
  auto v = event.Core().LookupErr(path);
  if (!v) return {false, le::NewFromError(v.error())};
  if (v->type != bc::TypeBoolean || v->data.size() != 1) {
    return {false, le::Newf("the value stored in the subfield corresponding to %#q was not a bool",
                            PathText(path))};
  }
  return {v->data[0] == 1, nullptr};
}

std::pair<std::string, LabeledError> GetOriginalCollectionNameForRename(
    const quarro::bson::Raw& event) {
  static constexpr std::string_view kPath[] = {"ns", "coll"};
  return getStringValue(event, kPath);
}

}  // namespace tandry::eventutil
