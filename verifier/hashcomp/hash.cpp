#include "verifier/hashcomp/hash.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "base/format.h"
#include "base/panic.h"
#include "quarro-driver/bsoncore/element_jump.h"
#include "quarro-driver/bsoncore/errors.h"
#include "quarro-driver/bsoncore/read.h"
#include "quarro-go/dockeys/dockeys.h"

namespace verifier::hashcomp {

namespace bsoncore = quarro::bsoncore;

// The lanes load 8 bytes at a time and take them lowest byte first.
static_assert(std::endian::native == std::endian::little);

namespace {

// A run of bytes that the hash reads in order; a document is hashed as a list of them.
struct Segment {
  const uint8_t* p;
  size_t n;
};

// One document's segments, [first, first + count) of a segment list.
struct Stream {
  size_t first;
  size_t count;
};

constexpr uint8_t kZeroByte = 0;

// Cleared by tests to run the scalar lanes on a CPU that has the wide ones.
std::atomic<bool> wide_lanes_allowed{true};

// The unit the lanes load: a moved document's head is cut to whole blocks, so that no load of a
// lane spans the head and the rest (the scalar lanes load 8 bytes, the wide ones 64).
constexpr size_t kWideBlock = 64;
static_assert(kWideBlock % 8 == 0);

// What a moved document's head is rounded up to: two blocks, so that the heads of a batch whose _id
// ends within the first 128 bytes (most: the _id is rarely far from the front) end at the same
// block, and a lane whose head ends a block before the others' does not cut the wide lanes' run
// short once more.
constexpr size_t kHeadUnit = 2 * kWideBlock;

// The bytes of the document up to its declared length; all of them when the length field cannot
// be trusted (the key's lookups have refused such a document before it is hashed).
std::span<const uint8_t> DocumentBytes(bsoncore::Document doc) {
  std::span<const uint8_t> bytes = doc.bytes();
  if (bytes.size() < 4) return bytes;
  int32_t length;
  std::memcpy(&length, bytes.data(), 4);
  if (length < 5 || static_cast<size_t>(length) > bytes.size()) return bytes;
  return bytes.first(static_cast<size_t>(length));
}

// Whether the document's first element is named _id (read from the bytes, nothing checked).
bool FirstIsID(bsoncore::Document doc) {
  const std::span<const uint8_t> b = doc.bytes();
  return b.size() >= 9 && b[4] != 0 && std::memcmp(b.data() + 5, "_id", 4) == 0;
}

// Where the first _id element of a document's bytes lies, as FindID finds it: offsets into the
// bytes.
struct IDPlace {
  size_t length;   // the declared length, within the bytes
  size_t at;       // of the _id element
  size_t size;     // of the _id element
  size_t key_end;  // of the _id element, as SplitExtent has it
  size_t bad;      // of the element that cannot be read (kBadElement)
};

enum class IDFind { kFound, kTooShort, kBadLength, kNoElements, kBadElement, kNotFound };

// Walks the elements up to the first _id only: the server stores no document with a second
// top-level _id, so the bytes after it are hashed as they are stored, as HashDocument hashes every
// document. ReadElement's split and failures, written out: the walk runs for every moved document,
// and only the _id needs an Element.
[[gnu::always_inline]] inline IDFind FindID(std::span<const uint8_t> bytes, IDPlace& place) {
  if (bytes.size() < 5) return IDFind::kTooShort;
  int32_t length;
  std::memcpy(&length, bytes.data(), 4);
  if (length < 5 || static_cast<size_t>(length) > bytes.size()) return IDFind::kBadLength;
  place.length = static_cast<size_t>(length);
  // The elements lie between the length and the final byte.
  if (place.length == 5) return IDFind::kNoElements;
  const uint8_t* const begin = bytes.data();
  const uint8_t* p = begin + 4;
  const uint8_t* const end = begin + place.length - 1;
  while (p != end) {
    const auto room = static_cast<size_t>(end - p);
    const bsoncore::internal::SplitExtent e = bsoncore::internal::JumpElementExtent(p, room);
    if (e.size == 0) {
      place.bad = static_cast<size_t>(p - begin);
      return IDFind::kBadElement;
    }
    if (e.size >= 5 && std::memcmp(p + 1, "_id", 4) == 0) {
      place.at = static_cast<size_t>(p - begin);
      place.size = e.size;
      place.key_end = e.key_end;
      return IDFind::kFound;
    }
    p += e.size;
  }
  return IDFind::kNotFound;
}

// The document's first _id element, or why it cannot be found.
base::Result<IDPlace> PlaceID(bsoncore::Document doc) {
  const std::span<const uint8_t> bytes = doc.bytes();
  IDPlace place;
  switch (FindID(bytes, place)) {
    case IDFind::kFound:
      return place;
    case IDFind::kTooShort:
      return base::Unexpected(base::Errorf("failed to get elements from document: %w",
                                           bsoncore::NewInsufficientBytesError(bytes, bytes)));
    case IDFind::kBadLength: {
      int32_t length;
      std::memcpy(&length, bytes.data(), 4);
      return base::Unexpected(base::Errorf(
          "failed to get elements from document: %w",
          bsoncore::NewDocumentLengthError(length, static_cast<int64_t>(bytes.size()))));
    }
    case IDFind::kNoElements:
      return base::Unexpected(base::New("failed to get elements from document"));
    case IDFind::kBadElement:
      return base::Unexpected(
          base::Errorf("failed to get elements from document: %w",
                       bsoncore::NewInsufficientBytesError(
                           bytes, bytes.subspan(place.bad, place.length - 1 - place.bad))));
    case IDFind::kNotFound:
      break;
  }
  // Change events' documents come from the server, which never stores one without _id; one that
  // lacks it is refused as its key would be.
  return base::Unexpected(
      base::Errorf("failed to get document _id: %w", bsoncore::ErrElementNotFound));
}

// The _id element at place.
bsoncore::Element IDElement(bsoncore::Document doc, const IDPlace& place) {
  return bsoncore::Element(doc.bytes().subspan(place.at, place.size),
                           bsoncore::Element::SplitKeyEnd{place.key_end});
}

// How many documents ahead of the batch's walk a document's lines are asked for.
constexpr size_t kFetchAhead = 4;

// How many bytes of a batch's documents the walk asks for whole: about what a core's own cache
// keeps. The lanes read the batch only after the walk, from that cache while it still holds it.
constexpr size_t kWarmBytes = 512u << 10;

// Asks for the cache lines of a document of a batch: when `whole`, all of them; otherwise those the
// batch's walk reads of a moved document (a head of up to two blocks) and the final byte's. The
// walk reads them long before the lanes would, and the lanes, without the document in the cache,
// wait on memory for it. Always inlined: GCC finds that a function which only prefetches has no
// effect and drops every call to it.
[[gnu::always_inline]] inline void FetchDocument(bsoncore::Document doc, bool whole) {
  const std::span<const uint8_t> b = doc.bytes();
  if (b.empty()) return;
  const size_t last = b.size() - 1;
  if (whole) {
    for (size_t at = 0; at < last; at += 64) __builtin_prefetch(b.data() + at);
  } else {
    __builtin_prefetch(b.data() + std::min<size_t>(kWideBlock, last));
    __builtin_prefetch(b.data() + std::min<size_t>(2 * kWideBlock - 1, last));
  }
  __builtin_prefetch(b.data() + last);
}

// FetchDocument of a document of a batch, whole while the batch's documents asked for whole so far
// (warm_bytes) and this one fit kWarmBytes.
[[gnu::always_inline]] inline void FetchAhead(bsoncore::Document doc, size_t& warm_bytes) {
  const bool whole = warm_bytes + doc.bytes().size() <= kWarmBytes;
  if (whole) warm_bytes += doc.bytes().size();
  FetchDocument(doc, whole);
}

// memcpy(dst, src, n) for the few dozen bytes of a head's pieces, without a call: two loads of a
// power of two that overlap in the middle, or a block at a time. The ranges do not overlap.
[[gnu::always_inline]] inline void CopyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  const auto two = [&]<size_t kWidth>() {
    uint8_t a[kWidth], b[kWidth];
    std::memcpy(a, src, kWidth);
    std::memcpy(b, src + n - kWidth, kWidth);
    std::memcpy(dst, a, kWidth);
    std::memcpy(dst + n - kWidth, b, kWidth);
  };
  if (n >= 32) {
    if (n <= 64) return two.template operator()<32>();
    size_t k = 0;
    for (; k + 64 <= n; k += 64) std::memcpy(dst + k, src + k, 64);
    if (k != n) {
      uint8_t last[64];
      std::memcpy(last, src + n - 64, 64);
      std::memcpy(dst + n - 64, last, 64);
    }
    return;
  }
  if (n >= 16) return two.template operator()<16>();
  if (n >= 8) return two.template operator()<8>();
  if (n >= 4) return two.template operator()<4>();
  for (size_t k = 0; k < n; ++k) dst[k] = src[k];
}

// Appends to segs the document as hashed with its _id element first: its own 4 length bytes, the
// _id element, the elements before it, the elements after it, one zero byte.
void AppendIDFirstSegments(bsoncore::Document doc, const IDPlace& place,
                           std::vector<Segment>& segs) {
  const uint8_t* const d = doc.bytes().data();
  const size_t after = place.at + place.size;
  segs.push_back({d, 4});
  segs.push_back({d + place.at, place.size});
  segs.push_back({d + 4, place.at - 4});
  segs.push_back({d + after, place.length - 1 - after});
  segs.push_back({&kZeroByte, 1});
}

uint64_t HashSegments(std::span<const Segment> segs) {
  uint64_t h = kFnvOffsetBasis;
  for (const Segment& s : segs) h = Fnv1a(std::span(s.p, s.n), h);
  return h;
}

// The hashing lanes: one document each, hashed side by side so that their multiply chains overlap.
// Each lane reads its document 8 bytes at a time across the document's segments, so lanes whose
// segments end at different places never wait for each other.
constexpr size_t kLanes = 4;

struct Lane {
  size_t stream;
  size_t next_seg;  // the segment after the one being read
  const uint8_t* p;
  size_t left;   // in the segment being read
  size_t total;  // in the whole document
  uint64_t h;
};

class LaneHasher {
 public:
  LaneHasher(std::span<const Segment> segs, std::span<const Stream> streams, Sum* sums)
      : segs_(segs), streams_(streams), sums_(sums) {}

  // The hash of every stream into sums. Lanes take the streams in order; a lane whose document
  // has fewer than 8 bytes left finishes it alone and takes the next one; the last few documents
  // are finished one at a time.
  void Run() {
    Lane lanes[kLanes];
    size_t active = 0;
    while (active < kLanes && Load(lanes[active])) ++active;
    while (active == kLanes) {
      size_t words = lanes[0].total;
      for (size_t l = 1; l < kLanes; ++l) words = std::min(words, lanes[l].total);
      words /= 8;
      uint64_t h0 = lanes[0].h, h1 = lanes[1].h, h2 = lanes[2].h, h3 = lanes[3].h;
      for (size_t k = 0; k < words; ++k) {
        uint64_t w0 = Fetch8(lanes[0]), w1 = Fetch8(lanes[1]), w2 = Fetch8(lanes[2]),
                 w3 = Fetch8(lanes[3]);
        for (int b = 0; b < 8; ++b) {
          h0 = (h0 ^ (w0 & 0xff)) * kFnvPrime;
          h1 = (h1 ^ (w1 & 0xff)) * kFnvPrime;
          h2 = (h2 ^ (w2 & 0xff)) * kFnvPrime;
          h3 = (h3 ^ (w3 & 0xff)) * kFnvPrime;
          w0 >>= 8;
          w1 >>= 8;
          w2 >>= 8;
          w3 >>= 8;
        }
      }
      lanes[0].h = h0;
      lanes[1].h = h1;
      lanes[2].h = h2;
      lanes[3].h = h3;
      for (size_t l = 0; l < active;) {
        if (lanes[l].total >= 8) {
          ++l;
          continue;
        }
        Finish(lanes[l]);
        if (Load(lanes[l])) {
          ++l;
          continue;
        }
        lanes[l] = lanes[--active];
      }
    }
    for (size_t l = 0; l < active; ++l) Finish(lanes[l]);
  }

 private:
  // Moves to the next non-empty segment. REQUIRES: bytes are left in the document.
  void NextSegment(Lane& l) {
    while (l.left == 0) {
      const Segment& s = segs_[l.next_seg++];
      l.p = s.p;
      l.left = s.n;
    }
  }

  // The next 8 bytes of the document, lowest first. REQUIRES: l.total >= 8.
  uint64_t Fetch8(Lane& l) {
    uint64_t w;
    // A run that ends on a word boundary hands over to the next one here, without the byte-wise
    // path (the first word of every document comes this way too).
    if (l.left == 0) [[unlikely]]
      NextSegment(l);
    if (l.left >= 8) [[likely]] {
      std::memcpy(&w, l.p, 8);
      l.p += 8;
      l.left -= 8;
    } else {
      // The word spans a segment boundary: its bytes from each segment in turn.
      w = 0;
      auto* out = reinterpret_cast<uint8_t*>(&w);
      for (size_t got = 0; got < 8;) {
        NextSegment(l);
        const size_t n = std::min(l.left, 8 - got);
        std::memcpy(out + got, l.p, n);
        l.p += n;
        l.left -= n;
        got += n;
      }
    }
    l.total -= 8;
    return w;
  }

  // Hashes what is left of the lane's document and stores its sum.
  void Finish(Lane& l) {
    while (l.total > 0) {
      NextSegment(l);
      const size_t n = std::min(l.left, l.total);
      l.h = Fnv1a(std::span(l.p, n), l.h);
      l.p += n;
      l.left -= n;
      l.total -= n;
    }
    sums_[l.stream] = Sum(l.h);
  }

  // Gives the lane the next document; false when none is left.
  bool Load(Lane& l) {
    if (next_stream_ == streams_.size()) return false;
    const size_t s = next_stream_++;
    const Stream& st = streams_[s];
    size_t total = 0;
    for (size_t k = st.first; k < st.first + st.count; ++k) total += segs_[k].n;
    l = Lane{s, st.first, nullptr, 0, total, kFnvOffsetBasis};
    return true;
  }

  const std::span<const Segment> segs_;
  const std::span<const Stream> streams_;
  Sum* const sums_;
  size_t next_stream_ = 0;
};

void HashStreams(std::span<const Segment> segs, std::span<const Stream> streams, Sum* sums) {
  LaneHasher(segs, streams, sums).Run();
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TANDRY_HASH_WIDE_LANES 1
// GCC 12 takes the intrinsics' own placeholder operands for uninitialised values.
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

// The wide lanes: 16 documents side by side in two vectors of eight 64-bit states, with the scalar
// lanes' byte-by-byte FNV-1a steps (so the same sums). Each lane's next 64 bytes are loaded whole
// from its segment and the eight lanes' words transposed, so that a vector holds the same word of
// each of its lanes. A lane whose segment has fewer than 64 bytes left hashes them alone and goes
// on in the next segment, or finishes its document and takes the next one; a lane with no document
// left is masked off (never loaded from) until every lane is done. A segment that ends on a block
// boundary hands over without the byte-wise steps, which is why moved documents' heads are cut to
// whole blocks.
constexpr size_t kWideVectors = 2;
constexpr size_t kWideLanes = 8 * kWideVectors;

// The 8x8 transpose of 64-bit words: r[i] holds lane i's words 0..7; afterwards r[k] holds word k
// of lanes 0..7.
__attribute__((target("avx512f"))) inline void Transpose8x8(__m512i r[8]) {
  __m512i t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm512_unpacklo_epi64(r[2 * i], r[2 * i + 1]);      // words 0 2 4 6
    t[2 * i + 1] = _mm512_unpackhi_epi64(r[2 * i], r[2 * i + 1]);  // words 1 3 5 7
  }
  __m512i u[8];
  for (int half = 0; half < 2; ++half) {  // lanes 0-3, then 4-7
    const int o = 4 * half;
    u[o + 0] = _mm512_shuffle_i64x2(t[o + 0], t[o + 2], 0x88);  // words 0, 4
    u[o + 1] = _mm512_shuffle_i64x2(t[o + 0], t[o + 2], 0xdd);  // words 2, 6
    u[o + 2] = _mm512_shuffle_i64x2(t[o + 1], t[o + 3], 0x88);  // words 1, 5
    u[o + 3] = _mm512_shuffle_i64x2(t[o + 1], t[o + 3], 0xdd);  // words 3, 7
  }
  r[0] = _mm512_shuffle_i64x2(u[0], u[4], 0x88);
  r[4] = _mm512_shuffle_i64x2(u[0], u[4], 0xdd);
  r[2] = _mm512_shuffle_i64x2(u[1], u[5], 0x88);
  r[6] = _mm512_shuffle_i64x2(u[1], u[5], 0xdd);
  r[1] = _mm512_shuffle_i64x2(u[2], u[6], 0x88);
  r[5] = _mm512_shuffle_i64x2(u[2], u[6], 0xdd);
  r[3] = _mm512_shuffle_i64x2(u[3], u[7], 0x88);
  r[7] = _mm512_shuffle_i64x2(u[3], u[7], 0xdd);
}

// kOneRunEach: stream i is segment i alone (a batch in stored order, or one whose _id are all
// first), so a lane never moves on to a next segment; that path stays as lean as the loop was
// before documents had several runs.
template <bool kOneRunEach>
__attribute__((target("avx512f,avx512dq"))) void HashStreamsWide(std::span<const Segment> segs,
                                                                 std::span<const Stream> streams,
                                                                 Sum* sums) {
  alignas(64) uint64_t h[kWideLanes];
  const uint8_t* at[kWideLanes];
  size_t left[kWideLanes];      // in the segment being read
  size_t next_seg[kWideLanes];  // the segment after the one being read
  size_t end_seg[kWideLanes];   // one past the document's last segment
  size_t doc[kWideLanes];
  uint32_t live = 0;  // bit l: lane l has a document
  size_t next = 0;
  auto load = [&](size_t l) {
    at[l] = nullptr;
    left[l] = 0;
    if (next == streams.size()) {
      live &= ~(uint32_t{1} << l);
      return;
    }
    doc[l] = next;
    const size_t first = kOneRunEach ? next : streams[next].first;
    at[l] = segs[first].p;
    left[l] = segs[first].n;
    if constexpr (!kOneRunEach) {
      next_seg[l] = first + 1;
      end_seg[l] = first + streams[next].count;
    }
    h[l] = kFnvOffsetBasis;
    live |= uint32_t{1} << l;
    ++next;
  };
  // Hashes alone what the lane has short of a whole block, moving on through the document's
  // segments, until a block lies ahead in one segment; a lane whose document ends stores its sum
  // and takes the next one (and is left off when none is left).
  auto advance = [&](size_t l) {
    for (;;) {
      while (!kOneRunEach && left[l] < kWideBlock && next_seg[l] < end_seg[l]) {
        // A segment that ends on a block boundary leaves the state alone: a store to it here
        // would hold up the vectors' next load of all the states.
        if (left[l] != 0) h[l] = Fnv1a(std::span(at[l], left[l]), h[l]);
        at[l] = segs[next_seg[l]].p;
        left[l] = segs[next_seg[l]].n;
        ++next_seg[l];
      }
      if (left[l] >= kWideBlock) return;
      sums[doc[l]] = Sum(Fnv1a(std::span(at[l], left[l]), h[l]));
      load(l);
      if (!(live & (uint32_t{1} << l))) return;
    }
  };
  for (size_t l = 0; l < kWideLanes; ++l) {
    load(l);
    if (live & (uint32_t{1} << l)) advance(l);
  }
  const __m512i prime = _mm512_set1_epi64(static_cast<long long>(kFnvPrime));
  const __m512i low_byte = _mm512_set1_epi64(0xff);
  while (live != 0) {
    // Every live lane has a whole block ahead.
    size_t blocks = SIZE_MAX;
    for (size_t l = 0; l < kWideLanes; ++l) {
      if (live & (uint32_t{1} << l)) blocks = std::min(blocks, left[l] / kWideBlock);
    }
    __m512i hv[kWideVectors];
    for (size_t v = 0; v < kWideVectors; ++v) hv[v] = _mm512_load_si512(h + 8 * v);
    for (size_t k = 0; k < blocks; ++k) {
      __m512i w[kWideVectors][8];
      for (size_t v = 0; v < kWideVectors; ++v) {
        for (size_t i = 0; i < 8; ++i) {
          const size_t l = 8 * v + i;
          // A lane with no document is not read (its words are zeros, its state unused). Its
          // address is null, so the offset is added as a number: on a null pointer it is
          // undefined.
          const __mmask8 m = (live >> l) & 1 ? 0xff : 0;
          w[v][i] = _mm512_maskz_loadu_epi64(
              m,
              reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(at[l]) + k * kWideBlock));
        }
        Transpose8x8(w[v]);
      }
#pragma GCC unroll 8
      for (size_t word = 0; word < 8; ++word) {
#pragma GCC unroll 8
        for (int b = 0; b < 8; ++b) {
#pragma GCC unroll 2
          for (size_t v = 0; v < kWideVectors; ++v) {
            hv[v] = _mm512_mullo_epi64(
                _mm512_xor_si512(hv[v], _mm512_and_si512(w[v][word], low_byte)), prime);
            w[v][word] = _mm512_srli_epi64(w[v][word], 8);
          }
        }
      }
    }
    for (size_t v = 0; v < kWideVectors; ++v) _mm512_store_si512(h + 8 * v, hv[v]);
    for (size_t l = 0; l < kWideLanes; ++l) {
      if (!(live & (uint32_t{1} << l))) continue;
      at[l] += blocks * kWideBlock;
      left[l] -= blocks * kWideBlock;
      if (left[l] < kWideBlock) advance(l);
    }
  }
}

bool WideLanesAvailable() {
  static const bool available =
      __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
  return available && wide_lanes_allowed.load(std::memory_order_relaxed);
}
#pragma GCC diagnostic pop
#endif

// The hash of each stream (one document each) into sums, in the widest lanes the CPU has.
void HashBatch(std::span<const Segment> segs, std::span<const Stream> streams, Sum* sums) {
#ifdef TANDRY_HASH_WIDE_LANES
  // Below a few dozen documents the scalar lanes do as well.
  if (streams.size() >= 2 * kWideLanes && WideLanesAvailable()) {
    if (segs.size() == streams.size()) return HashStreamsWide<true>(segs, streams, sums);
    return HashStreamsWide<false>(segs, streams, sums);
  }
#endif
  HashStreams(segs, streams, sums);
}

// A batch's working lists, kept per thread so that hashing batch after batch allocates nothing.
struct BatchScratch {
  std::vector<Segment> segs;
  std::vector<Stream> streams;
  std::vector<Sum> sums;
  // The batch's heads are heads[0, heads_used); the vector only grows, so that bytes about to be
  // copied over are not cleared first.
  std::vector<uint8_t> heads;
  size_t heads_used = 0;
  // The segments whose bytes are in heads; until the batch is built their p holds the offset.
  std::vector<size_t> head_segs;

  static BatchScratch& ForThisThread(size_t docs) {
    thread_local BatchScratch s;
    s.segs.clear();
    s.streams.clear();
    s.heads_used = 0;
    s.head_segs.clear();
    s.sums.assign(docs, Sum());
    return s;
  }
};

base::Result<Key> BuildKey(const quarrogo::shardkeys::Pattern& pattern, bsoncore::Document doc) {
  base::Result<std::vector<uint8_t>> key = quarrogo::dockeys::ExtractDocumentKey(pattern, doc);
  if (!key) return base::Unexpected(key.error());
  return Key(*std::move(key));
}

// The key of doc whose first _id element is at place: under the empty pattern that is {_id: <its
// value>}, which needs no second walk to the _id; otherwise the pattern's fields are looked up.
base::Result<Key> KeyWithID(const quarrogo::shardkeys::Pattern& pattern, bsoncore::Document doc,
                            const IDPlace& place) {
  if (!pattern.IsEmpty()) return BuildKey(pattern, doc);
  const uint8_t* const id = doc.bytes().data() + place.at;
  // An element the walk has split whole, with its key end, has a value that reads (key_end 0 marks
  // a block too short for its own length, which the value's reader refuses): the key is its bytes
  // between the key's length and final byte, as NewKeyFromID writes them.
  if (place.key_end != 0 && id[0] != 0) [[likely]] {
    const size_t n = 4 + place.size + 1;
    auto fill = [&](uint8_t* key) {
      const auto length = static_cast<int32_t>(n);
      std::memcpy(key, &length, 4);
      std::memcpy(key + 4, id, place.size);
      key[n - 1] = 0;
    };
    if (n <= KeyBytes::kInline) {  // the key's own bytes, with no allocation
      uint8_t key[KeyBytes::kInline];
      fill(key);
      return Key(std::span<const uint8_t>(key, n));
    }
    std::vector<uint8_t> key(n);
    fill(key.data());
    return Key(key);
  }
  base::Result<bsoncore::Value> value = IDElement(doc, place).ValueErr();
  if (!value)
    return base::Unexpected(base::Errorf("failed to get document _id: %w", value.error()));
  if (value->type == bsoncore::Type{}) return BuildKey(pattern, doc);
  return NewKeyFromID(*value);
}

}  // namespace

uint64_t Fnv1a(std::span<const uint8_t> bytes, uint64_t state) {
  for (uint8_t b : bytes) state = (state ^ b) * kFnvPrime;
  return state;
}

base::Result<HashedDocument> HashDocument(const quarrogo::shardkeys::Pattern& pattern,
                                          bsoncore::Document doc) {
  base::Result<Key> key = BuildKey(pattern, doc);
  if (!key) return base::Unexpected(key.error());
  return HashedDocument{*std::move(key), Sum(Fnv1a(DocumentBytes(doc)))};
}

base::Result<HashedDocument> HashDocumentWithIDSort(const quarrogo::shardkeys::Pattern& pattern,
                                                    bsoncore::Document doc) {
  if (FirstIsID(doc)) return HashDocument(pattern, doc);
  base::Result<IDPlace> place = PlaceID(doc);
  if (!place) return base::Unexpected(place.error());
  std::vector<Segment> segs;
  segs.reserve(5);
  AppendIDFirstSegments(doc, *place, segs);
  const Sum sum(HashSegments(segs));
  base::Result<Key> key = KeyWithID(pattern, doc, *place);
  if (!key) return base::Unexpected(key.error());
  return HashedDocument{*std::move(key), sum};
}

base::Error HashDocuments(const quarrogo::shardkeys::Pattern& pattern,
                          std::span<const bsoncore::Document> docs,
                          std::vector<HashedDocument>& out) {
  out.clear();
  out.resize(docs.size());
  BatchScratch& scratch = BatchScratch::ForThisThread(docs.size());
  std::vector<Segment>& segs = scratch.segs;
  std::vector<Stream>& streams = scratch.streams;
  size_t warm_bytes = 0;  // of the documents asked for whole
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i + kFetchAhead < docs.size()) FetchAhead(docs[i + kFetchAhead], warm_bytes);
    base::Result<Key> key = BuildKey(pattern, docs[i]);
    if (!key) return key.error();
    out[i].key = *std::move(key);
    const std::span<const uint8_t> bytes = DocumentBytes(docs[i]);
    streams.push_back({segs.size(), 1});
    segs.push_back({bytes.data(), bytes.size()});
  }
  HashBatch(segs, streams, scratch.sums.data());
  for (size_t i = 0; i < docs.size(); ++i) out[i].sum = scratch.sums[i];
  return nullptr;
}

base::Error HashDocumentsWithIDSort(const quarrogo::shardkeys::Pattern& pattern,
                                    std::span<const bsoncore::Document> docs,
                                    std::vector<HashedDocument>& out) {
  out.clear();
  out.resize(docs.size());
  // A moved document is hashed as two runs: its length, _id and earlier elements copied together
  // into `heads`, then the rest of it as stored, with its own final byte when that is the zero it
  // must be, else without it and with a zero after it. Two runs instead of five, and the first a
  // whole number of the lanes' blocks: a lane's load that spans runs takes the byte-wise path.
  BatchScratch& scratch = BatchScratch::ForThisThread(docs.size());
  std::vector<Segment>& segs = scratch.segs;
  std::vector<Stream>& streams = scratch.streams;
  std::vector<uint8_t>& heads = scratch.heads;
  size_t warm_bytes = 0;  // of the documents asked for whole
  for (size_t i = 0; i < docs.size(); ++i) {
    const size_t first = segs.size();
    if (FirstIsID(docs[i])) {
      const std::span<const uint8_t> bytes = DocumentBytes(docs[i]);
      segs.push_back({bytes.data(), bytes.size()});
      base::Result<Key> key = BuildKey(pattern, docs[i]);
      if (!key) return key.error();
      out[i].key = *std::move(key);
    } else {
      if (i + kFetchAhead < docs.size()) FetchAhead(docs[i + kFetchAhead], warm_bytes);
      const std::span<const uint8_t> bytes = docs[i].bytes();
      IDPlace place;
      if (FindID(bytes, place) != IDFind::kFound) return PlaceID(docs[i]).error();
      // The head: the stored bytes up to the end of the head unit that holds the _id's last byte
      // (whole blocks, so that no load of a lane spans the two runs), never the final byte, which
      // stays in the rest; then the _id and the elements before it written over their place, in
      // that order.
      const size_t after = place.at + place.size;
      const size_t head_size =
          std::min((after + kHeadUnit - 1) / kHeadUnit * kHeadUnit, place.length - 1);
      const size_t at = scratch.heads_used;
      scratch.heads_used += head_size;
      if (heads.size() < scratch.heads_used) {
        heads.resize(std::max(scratch.heads_used, 2 * heads.size()));
      }
      uint8_t* const dst = heads.data() + at;
      CopyBytes(dst, bytes.data(), head_size);
      CopyBytes(dst + 4, bytes.data() + place.at, place.size);
      CopyBytes(dst + 4 + place.size, bytes.data() + 4, place.at - 4);
      // The head's place in `heads` for now; made a pointer once `heads` stops growing.
      scratch.head_segs.push_back(segs.size());
      segs.push_back({reinterpret_cast<const uint8_t*>(at), head_size});
      // The rest with its final byte when that is the zero the hash takes, else without it and
      // with a zero after it.
      if (bytes[place.length - 1] == 0) [[likely]] {
        segs.push_back({bytes.data() + head_size, place.length - head_size});
      } else {
        segs.push_back({bytes.data() + head_size, place.length - head_size - 1});
        segs.push_back({&kZeroByte, 1});
      }
      base::Result<Key> key = KeyWithID(pattern, docs[i], place);
      if (!key) return key.error();
      out[i].key = *std::move(key);
    }
    streams.push_back({first, segs.size() - first});
  }
  // `heads` has stopped growing: point the head runs into it.
  for (size_t seg : scratch.head_segs) {
    segs[seg].p = heads.data() + reinterpret_cast<uintptr_t>(segs[seg].p);
  }
  HashBatch(segs, streams, scratch.sums.data());
  for (size_t i = 0; i < docs.size(); ++i) out[i].sum = scratch.sums[i];
  return nullptr;
}

void AllowWideLanesForTest(bool allowed) {
  wide_lanes_allowed.store(allowed, std::memory_order_relaxed);
}

// {_id: id}: int32 total length, the type byte, "_id\0", the value bytes, 0x00.
Key NewKeyFromID(bsoncore::Value id) {
  const size_t size = 4 + 1 + 4 + id.data.size() + 1;
  if (id.type == bsoncore::Type{} || size > static_cast<size_t>(INT32_MAX)) {
    base::Panic(
        base::Sprintf("cannot build a document key from a BSON value of type %d and %d "
                      "bytes",
                      static_cast<int>(bsoncore::Byte(id.type)), id.data.size()));
  }
  std::vector<uint8_t> bytes(size);
  const auto length = static_cast<int32_t>(size);
  std::memcpy(bytes.data(), &length, 4);
  bytes[4] = bsoncore::Byte(id.type);
  std::memcpy(bytes.data() + 5, "_id", 4);
  if (!id.data.empty()) std::memcpy(bytes.data() + 9, id.data.data(), id.data.size());
  bytes[size - 1] = 0;
  return Key(std::move(bytes));
}

}  // namespace verifier::hashcomp
