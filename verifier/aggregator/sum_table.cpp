/*
 * Turns a key into a tag, walks the slots from the tag's home and compares stored bytes only where
 * tags match; Find, Put and Erase all rely on that walk, Probe. Put checks the space before it
 * files a new key and may call Rebuild, after which the slot Probe found means nothing and is
 * looked for again. That check rests on the counts of live keys, tombstones and arena bytes, so
 * they must change together with slots and chunks.
 */
#include "verifier/aggregator/sum_table.h"

#include <bit>
#include <cstring>
#include <string_view>

#include "base/panic.h"

namespace verifier::aggregator {

namespace {

// A key is one BSON document: its first four bytes are its little-endian length.
size_t StoredLength(const uint8_t* p) {
  uint32_t n = 0;
  std::memcpy(&n, p, sizeof(n));
  return n;
}

// Rounds up to whole units: a key of 22 bytes takes 3, which is 24 bytes.
size_t Units(size_t bytes) { return (bytes + 7) / 8; }

}  // namespace

uint32_t SumTable::TagOf(Bytes key) {
  const uint64_t hash = std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  // Moves 0 and 1 to 2 and 3, out of the way of the slot markers. Sharing a tag does no harm,
  // since Probe compares the bytes.
  return tag < kFirstTag ? tag + kFirstTag : tag;
}

SumTable::Bytes SumTable::KeyAt(uint32_t ref) const {
  // For example, a ref of (3 << 17) | 5 is chunk 3, byte 40.
  const Chunk& c = chunks_[ref >> kUnitBits];
  const uint8_t* p = c.data.get() + size_t{ref & ((1u << kUnitBits) - 1)} * 8;
  return Bytes(p, StoredLength(p));
}

uint32_t SumTable::Store(Bytes key) {
  // Keys are whole BSON documents; one that does not say its own length cannot be found again.
  if (key.size() < 5 || StoredLength(key.data()) != key.size()) {
    base::Panic("SumTable: a key must be one BSON document");
  }
  const size_t need = Units(key.size()) * 8;
  if (chunks_.empty() || chunks_.back().capacity - chunks_.back().size < need) {
    // A ref has 15 bits left for the chunk number, so 32768 chunks is the limit.
    if (chunks_.size() >= (size_t{1} << (32 - kUnitBits))) base::Panic("SumTable: arena full");
    Chunk c;
    // A key larger than a chunk gets one of exactly its size, starting at offset 0, so its ref
    // still fits.
    c.capacity = need > kChunkBytes ? need : kChunkBytes;
    c.data = std::make_unique_for_overwrite<uint8_t[]>(c.capacity);
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  const size_t offset = c.size;
  std::memcpy(c.data.get() + offset, key.data(), key.size());
  c.size += need;
  arena_bytes_ += need;
  return static_cast<uint32_t>(((chunks_.size() - 1) << kUnitBits) | (offset / 8));
}

bool SumTable::Probe(Bytes key, uint32_t tag, size_t& slot) const {
  slot = SIZE_MAX;
  if (slots_.empty()) return false;
  const size_t mask = slots_.size() - 1;
  // Ends only because Put keeps at least a quarter of the slots empty. A tombstone does not stop
  // the walk, as the key may lie beyond it.
  for (size_t i = HomeOf(tag);; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.tag == tag) {
      Bytes k = KeyAt(s.ref);
      if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) {
        slot = i;
        return true;
      }
    } else if (s.tag == kEmpty) {
      if (slot == SIZE_MAX) slot = i;
      return false;
    } else if (s.tag == kTombstone && slot == SIZE_MAX) {
      slot = i;
    }
  }
}

const hashcomp::Sum* SumTable::Find(Bytes key) const {
  size_t i;
  if (!Probe(key, TagOf(key), i)) return nullptr;
  static_assert(sizeof(hashcomp::Sum) == sizeof(uint64_t));
  return reinterpret_cast<const hashcomp::Sum*>(&slots_[i].sum);
}

bool SumTable::Put(Bytes key, hashcomp::Sum sum, hashcomp::Sum* old) {
  const uint32_t tag = TagOf(key);
  size_t i;
  if (Probe(key, tag, i)) {
    if (old != nullptr) *old = hashcomp::Sum(slots_[i].sum);
    slots_[i].sum = sum.Value();
    return true;
  }
  // With 16 slots the 12th occupied one is still allowed and the 13th forces a rebuild. Reusing a
  // tombstone occupies nothing new, so it is exempt.
  const bool full = i == SIZE_MAX ||
                    (slots_[i].tag == kEmpty && (size_ + tombstones_ + 1) * 4 > slots_.size() * 3);
  // Keys erased and filed again reuse their tombstones, so the arena is also compacted on its own
  // account, once erased keys take a chunk and half of it.
  const bool dead = dead_bytes_ >= kChunkBytes && dead_bytes_ * 2 > arena_bytes_;
  if (full || dead) {
    // Grow when live keys fill half the table; otherwise only clear the tombstones.
    size_t capacity = slots_.empty() ? 16 : slots_.size();
    while ((size_ + 1) * 2 > capacity) capacity *= 2;
    Rebuild(capacity, dead_bytes_ * 2 > arena_bytes_);
    // No tombstones now: the key goes to the empty slot that ends its probe.
    const size_t mask = slots_.size() - 1;
    for (i = HomeOf(tag); slots_[i].tag != kEmpty; i = (i + 1) & mask) {
    }
  }
  if (slots_[i].tag == kTombstone) --tombstones_;
  slots_[i] = Slot{.sum = sum.Value(), .ref = Store(key), .tag = tag};
  ++size_;
  return false;
}

bool SumTable::Erase(Bytes key, hashcomp::Sum* old) {
  size_t i;
  if (!Probe(key, TagOf(key), i)) return false;
  if (old != nullptr) *old = hashcomp::Sum(slots_[i].sum);
  dead_bytes_ += Units(KeyAt(slots_[i].ref).size()) * 8;
  // Marking the slot empty would cut off keys filed further along the same probe.
  slots_[i].tag = kTombstone;
  --size_;
  ++tombstones_;
  return true;
}

void SumTable::Rebuild(size_t capacity, bool compact) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(capacity, Slot{});
  // The index is the product's top bits: 16 slots give a shift of 60, leaving four bits. Capacity
  // must be a power of two.
  shift_ = static_cast<unsigned>(64 - std::countr_zero(capacity));
  tombstones_ = 0;
  std::vector<Chunk> old_chunks;
  if (compact) {
    // Keeps the old bytes alive while Store copies the live keys into new chunks and counts them
    // afresh.
    old_chunks = std::move(chunks_);
    chunks_.clear();
    arena_bytes_ = 0;
    dead_bytes_ = 0;
  }
  const size_t mask = capacity - 1;
  for (const Slot& s : old) {
    if (s.tag < kFirstTag) continue;
    size_t i = HomeOf(s.tag);
    while (slots_[i].tag != kEmpty) i = (i + 1) & mask;
    uint32_t ref = s.ref;
    if (compact) {
      const Chunk& c = old_chunks[s.ref >> kUnitBits];
      const uint8_t* p = c.data.get() + size_t{s.ref & ((1u << kUnitBits) - 1)} * 8;
      ref = Store(Bytes(p, StoredLength(p)));
    }
    slots_[i] = Slot{.sum = s.sum, .ref = ref, .tag = s.tag};
  }
}

size_t SumTable::MemoryUsage() const {
  size_t bytes = slots_.capacity() * sizeof(Slot) + chunks_.capacity() * sizeof(Chunk);
  for (const Chunk& c : chunks_) bytes += c.capacity;
  return bytes;
}

void SumTable::ForEach(const std::function<bool(Bytes key, hashcomp::Sum sum)>& f) const {
  // f must not change the table, because a rebuild would replace the slots being walked.
  for (const Slot& s : slots_) {
    if (s.tag < kFirstTag) continue;
    if (!f(KeyAt(s.ref), hashcomp::Sum(s.sum))) return;
  }
}

}  // namespace verifier::aggregator
