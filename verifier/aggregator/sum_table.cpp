#include "verifier/aggregator/sum_table.h"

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

size_t Units(size_t bytes) { return (bytes + 7) / 8; }

}  // namespace

uint64_t SumTable::Hash(Bytes key) {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

uint32_t SumTable::TagOf(uint64_t hash) {
  const uint32_t tag = static_cast<uint32_t>(hash >> 32);
  return tag < kFirstTag ? tag + kFirstTag : tag;
}

SumTable::Bytes SumTable::KeyAt(uint32_t ref) const {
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
    if (chunks_.size() >= (size_t{1} << (32 - kUnitBits))) base::Panic("SumTable: arena full");
    Chunk c;
    c.capacity = need > kChunkBytes ? need : kChunkBytes;
    c.data = std::make_unique_for_overwrite<uint8_t[]>(c.capacity);
    chunks_.push_back(std::move(c));
  }
  Chunk& c = chunks_.back();
  const size_t offset = c.size;
  std::memcpy(c.data.get() + offset, key.data(), key.size());
  c.size += need;
  return static_cast<uint32_t>(((chunks_.size() - 1) << kUnitBits) | (offset / 8));
}

size_t SumTable::FindSlot(Bytes key, uint64_t hash) const {
  if (slots_.empty()) return SIZE_MAX;
  const size_t mask = slots_.size() - 1;
  const uint32_t tag = TagOf(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.tag == kEmpty) return SIZE_MAX;
    if (s.tag == tag) {
      Bytes k = KeyAt(s.ref);
      if (k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0) return i;
    }
  }
}

const hashcomp::Sum* SumTable::Find(Bytes key) const {
  const size_t i = FindSlot(key, Hash(key));
  if (i == SIZE_MAX) return nullptr;
  static_assert(sizeof(hashcomp::Sum) == sizeof(uint64_t));
  return reinterpret_cast<const hashcomp::Sum*>(&slots_[i].sum);
}

void SumTable::Put(Bytes key, hashcomp::Sum sum) {
  const uint64_t hash = Hash(key);
  if (const size_t i = FindSlot(key, hash); i != SIZE_MAX) {
    slots_[i].sum = sum.Value();
    return;
  }
  if ((size_ + tombstones_ + 1) * 4 > slots_.size() * 3) {
    // Grow when live keys fill half the table; otherwise only clear the tombstones.
    size_t capacity = slots_.empty() ? 16 : slots_.size();
    while ((size_ + 1) * 2 > capacity) capacity *= 2;
    Rebuild(capacity);
  }
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.tag == kEmpty || s.tag == kTombstone) {
      if (s.tag == kTombstone) --tombstones_;
      s = Slot{.sum = sum.Value(), .ref = Store(key), .tag = TagOf(hash)};
      ++size_;
      return;
    }
  }
}

bool SumTable::Erase(Bytes key) {
  const size_t i = FindSlot(key, Hash(key));
  if (i == SIZE_MAX) return false;
  slots_[i].tag = kTombstone;
  --size_;
  ++tombstones_;
  return true;
}

void SumTable::Rebuild(size_t capacity) {
  std::vector<Slot> old = std::move(slots_);
  std::vector<Chunk> old_chunks = std::move(chunks_);
  slots_.assign(capacity, Slot{});
  chunks_.clear();
  tombstones_ = 0;
  const size_t mask = capacity - 1;
  for (const Slot& s : old) {
    if (s.tag < kFirstTag) continue;
    const Chunk& c = old_chunks[s.ref >> kUnitBits];
    const uint8_t* p = c.data.get() + size_t{s.ref & ((1u << kUnitBits) - 1)} * 8;
    Bytes key(p, StoredLength(p));
    size_t i = Hash(key) & mask;
    while (slots_[i].tag != kEmpty) i = (i + 1) & mask;
    slots_[i] = Slot{.sum = s.sum, .ref = Store(key), .tag = s.tag};
  }
}

size_t SumTable::MemoryUsage() const {
  size_t bytes = slots_.capacity() * sizeof(Slot) + chunks_.capacity() * sizeof(Chunk);
  for (const Chunk& c : chunks_) bytes += c.capacity;
  return bytes;
}

void SumTable::ForEach(const std::function<bool(Bytes key, hashcomp::Sum sum)>& f) const {
  for (const Slot& s : slots_) {
    if (s.tag < kFirstTag) continue;
    if (!f(KeyAt(s.ref), hashcomp::Sum(s.sum))) return;
  }
}

}  // namespace verifier::aggregator
