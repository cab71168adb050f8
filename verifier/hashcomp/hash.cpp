#include "verifier/hashcomp/hash.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/format.h"
#include "base/panic.h"
#include "quarro-driver/bsoncore/errors.h"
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

bool IsIDElement(std::span<const uint8_t> element) {
  return element.size() >= 5 && std::memcmp(element.data() + 1, "_id", 4) == 0;
}

// Whether the document's first element is named _id (read from the bytes, nothing checked).
bool FirstIsID(bsoncore::Document doc) {
  const std::span<const uint8_t> b = doc.bytes();
  return b.size() >= 9 && b[4] != 0 && std::memcmp(b.data() + 5, "_id", 4) == 0;
}

// Appends to segs the document as hashed with its _id element first: its own 4 length bytes, the
// _id element(s), every other element in its order (adjacent ones as one run), one zero byte.
// elems is scratch space.
base::Error AppendIDFirstSegments(bsoncore::Document doc, std::vector<bsoncore::Element>& elems,
                                  std::vector<Segment>& segs) {
  if (base::Error err = doc.Elements(elems)) {
    return base::Errorf("failed to get elements from document: %w", err);
  }
  if (elems.empty()) return base::New("failed to get elements from document");
  const size_t start = segs.size();
  segs.push_back({doc.data(), 4});
  for (const bsoncore::Element& e : elems) {
    if (IsIDElement(e.bytes())) segs.push_back({e.data(), e.size()});
  }
  // Change events' documents come from the server, which never stores one without _id; one that
  // lacks it is refused as its key would be.
  if (segs.size() == start + 1) {
    segs.resize(start);
    return base::Errorf("failed to get document _id: %w", bsoncore::ErrElementNotFound);
  }
  bool in_run = false;
  for (const bsoncore::Element& e : elems) {
    if (IsIDElement(e.bytes())) {
      in_run = false;
      continue;
    }
    if (in_run && segs.back().p + segs.back().n == e.data()) {
      segs.back().n += e.size();
    } else {
      segs.push_back({e.data(), e.size()});
      in_run = true;
    }
  }
  segs.push_back({&kZeroByte, 1});
  return nullptr;
}

uint64_t HashSegments(std::span<const Segment> segs) {
  uint64_t h = kFnvOffsetBasis;
  for (const Segment& s : segs) h = Fnv1a(std::span(s.p, s.n), h);
  return h;
}

// The hashing lanes: one document each, hashed side by side so that their multiply chains overlap.
constexpr size_t kLanes = 4;

struct Lane {
  size_t stream;
  size_t next_seg;  // the segment after the one being read
  size_t end_seg;
  const uint8_t* p;
  size_t left;
  uint64_t h;
};

inline uint64_t Load64(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// n bytes of every lane. REQUIRES: each lane has at least n bytes left in its segment.
void HashLanes(Lane* lanes, size_t n) {
  const uint8_t* p0 = lanes[0].p;
  const uint8_t* p1 = lanes[1].p;
  const uint8_t* p2 = lanes[2].p;
  const uint8_t* p3 = lanes[3].p;
  uint64_t h0 = lanes[0].h, h1 = lanes[1].h, h2 = lanes[2].h, h3 = lanes[3].h;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w0 = Load64(p0 + i), w1 = Load64(p1 + i), w2 = Load64(p2 + i), w3 = Load64(p3 + i);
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
  for (; i < n; ++i) {
    h0 = (h0 ^ p0[i]) * kFnvPrime;
    h1 = (h1 ^ p1[i]) * kFnvPrime;
    h2 = (h2 ^ p2[i]) * kFnvPrime;
    h3 = (h3 ^ p3[i]) * kFnvPrime;
  }
  lanes[0].h = h0;
  lanes[1].h = h1;
  lanes[2].h = h2;
  lanes[3].h = h3;
  for (size_t l = 0; l < kLanes; ++l) {
    lanes[l].p += n;
    lanes[l].left -= n;
  }
}

// The hash of every stream into sums. Lanes take the streams in order; a lane whose document ends
// takes the next one, and the last few are finished one at a time.
void HashStreams(std::span<const Segment> segs, std::span<const Stream> streams, Sum* sums) {
  size_t next_stream = 0;
  // Moves the lane to its next non-empty segment; false when its document has none left.
  auto advance = [&](Lane& l) {
    while (l.next_seg < l.end_seg) {
      const Segment& s = segs[l.next_seg++];
      if (s.n != 0) {
        l.p = s.p;
        l.left = s.n;
        return true;
      }
    }
    return false;
  };
  // Gives the lane the next document with bytes to hash; false when none is left.
  auto load = [&](Lane& l) {
    while (next_stream < streams.size()) {
      const size_t s = next_stream++;
      l = Lane{s, streams[s].first, streams[s].first + streams[s].count, nullptr,
               0, kFnvOffsetBasis};
      if (advance(l)) return true;
      sums[s] = Sum(l.h);
    }
    return false;
  };
  Lane lanes[kLanes];
  size_t active = 0;
  while (active < kLanes && load(lanes[active])) ++active;
  while (active == kLanes) {
    size_t n = lanes[0].left;
    for (size_t l = 1; l < kLanes; ++l) n = std::min(n, lanes[l].left);
    HashLanes(lanes, n);
    for (size_t l = 0; l < active;) {
      Lane& lane = lanes[l];
      if (lane.left != 0 || advance(lane)) {
        ++l;
        continue;
      }
      sums[lane.stream] = Sum(lane.h);
      if (load(lane)) {
        ++l;
        continue;
      }
      lane = lanes[--active];
    }
  }
  for (size_t l = 0; l < active; ++l) {
    Lane& lane = lanes[l];
    do {
      lane.h = Fnv1a(std::span(lane.p, lane.left), lane.h);
    } while (advance(lane));
    sums[lane.stream] = Sum(lane.h);
  }
}

base::Result<Key> BuildKey(const quarrogo::shardkeys::Pattern& pattern, bsoncore::Document doc) {
  base::Result<std::vector<uint8_t>> key = quarrogo::dockeys::ExtractDocumentKey(pattern, doc);
  if (!key) return base::Unexpected(key.error());
  return Key(*std::move(key));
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
  std::vector<bsoncore::Element> elems;
  std::vector<Segment> segs;
  if (base::Error err = AppendIDFirstSegments(doc, elems, segs)) return base::Unexpected(err);
  const Sum sum(HashSegments(segs));
  base::Result<Key> key = BuildKey(pattern, doc);
  if (!key) return base::Unexpected(key.error());
  return HashedDocument{*std::move(key), sum};
}

base::Error HashDocuments(const quarrogo::shardkeys::Pattern& pattern,
                          std::span<const bsoncore::Document> docs,
                          std::vector<HashedDocument>& out) {
  out.clear();
  out.resize(docs.size());
  std::vector<Segment> segs;
  std::vector<Stream> streams;
  segs.reserve(docs.size());
  streams.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    base::Result<Key> key = BuildKey(pattern, docs[i]);
    if (!key) return key.error();
    out[i].key = *std::move(key);
    const std::span<const uint8_t> bytes = DocumentBytes(docs[i]);
    streams.push_back({segs.size(), 1});
    segs.push_back({bytes.data(), bytes.size()});
  }
  std::vector<Sum> sums(docs.size());
  HashStreams(segs, streams, sums.data());
  for (size_t i = 0; i < docs.size(); ++i) out[i].sum = sums[i];
  return nullptr;
}

base::Error HashDocumentsWithIDSort(const quarrogo::shardkeys::Pattern& pattern,
                                    std::span<const bsoncore::Document> docs,
                                    std::vector<HashedDocument>& out) {
  out.clear();
  out.resize(docs.size());
  std::vector<bsoncore::Element> elems;
  std::vector<Segment> segs;
  std::vector<Stream> streams;
  segs.reserve(docs.size() * 5);
  streams.reserve(docs.size());
  for (size_t i = 0; i < docs.size(); ++i) {
    const size_t first = segs.size();
    if (FirstIsID(docs[i])) {
      const std::span<const uint8_t> bytes = DocumentBytes(docs[i]);
      segs.push_back({bytes.data(), bytes.size()});
    } else if (base::Error err = AppendIDFirstSegments(docs[i], elems, segs)) {
      return err;
    }
    streams.push_back({first, segs.size() - first});
    base::Result<Key> key = BuildKey(pattern, docs[i]);
    if (!key) return key.error();
    out[i].key = *std::move(key);
  }
  std::vector<Sum> sums(docs.size());
  HashStreams(segs, streams, sums.data());
  for (size_t i = 0; i < docs.size(); ++i) out[i].sum = sums[i];
  return nullptr;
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
