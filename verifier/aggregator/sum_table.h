// SumTable: the in-memory writer's map from document key to sum, built for hundreds of millions of
// documents. Keys are copied into an arena of 1 MiB chunks (8-byte aligned, no per-key
// allocation); the table is open addressing with linear probing over 16-byte slots (sum, arena
// reference, 32-bit hash tag), grown at three quarters full. A key's home slot is derived from its
// tag alone, so a rebuild moves slots without reading or hashing their keys. Deleted keys leave
// tombstones, cleared by a rebuild (on growth, or when they pile up); the arena is compacted, only
// the live keys copied into a fresh one, when erased keys take half of it (also when no rebuild is
// due: a key erased and filed again reuses its tombstone but not its bytes).
// An ObjectId key of 22 bytes costs about 56 bytes in all, where a node-based map costs about 80.
//
// Not synchronised: one thread changes it; readers run only when it no longer changes.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "verifier/hashcomp/sum.h"

namespace verifier::aggregator {

class SumTable {
 public:
  using Bytes = std::span<const uint8_t>;

  SumTable() = default;
  SumTable(SumTable&&) noexcept = default;
  SumTable& operator=(SumTable&&) noexcept = default;
  SumTable(const SumTable&) = delete;
  SumTable& operator=(const SumTable&) = delete;

  // The sum under key, or null. The pointer lives until the next change of the table.
  const hashcomp::Sum* Find(Bytes key) const;
  // Files sum under key, replacing what was there: true when key was there, its former sum then in
  // *old (when old is not null). One lookup of key.
  bool Put(Bytes key, hashcomp::Sum sum, hashcomp::Sum* old = nullptr);
  // Starts loading the slot where key's lookup begins, for a change of key a little later: a run
  // of changes over a large table waits on memory otherwise.
  void Prefetch(Bytes key) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[HomeOf(TagOf(key))], 1);
  }
  // Removes key: false when it was not there; otherwise its sum in *old (when old is not null).
  bool Erase(Bytes key, hashcomp::Sum* old = nullptr);

  size_t Size() const { return size_; }
  // Bytes held by the slots and the arena.
  size_t MemoryUsage() const;

  // Calls f with each key and sum, in no particular order, until f returns false. The key bytes
  // live until the next change of the table.
  void ForEach(const std::function<bool(Bytes key, hashcomp::Sum sum)>& f) const;

 private:
  struct Slot {
    uint64_t sum = 0;
    uint32_t ref = 0;  // chunk << kUnitBits | offset in 8-byte units
    uint32_t tag = 0;  // kEmpty, kTombstone, or the key's hash tag (>= kFirstTag)
  };
  static_assert(sizeof(Slot) == 16);
  static constexpr uint32_t kEmpty = 0;
  static constexpr uint32_t kTombstone = 1;
  static constexpr uint32_t kFirstTag = 2;
  static constexpr uint32_t kUnitBits = 17;  // 2^17 units of 8 bytes: 1 MiB chunks
  static constexpr size_t kChunkBytes = size_t{8} << kUnitBits;
  // Spreads a tag over the slot index (the top bits of the product are kept).
  static constexpr uint64_t kMix = 0x9e3779b97f4a7c15ull;

  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;  // bytes in use
    size_t capacity = 0;
  };

  static uint32_t TagOf(Bytes key);
  // The slot where a key with tag starts its probe.
  size_t HomeOf(uint32_t tag) const { return static_cast<size_t>((tag * kMix) >> shift_); }
  // The stored key of a slot: its 4-byte length prefix says how long it is.
  Bytes KeyAt(uint32_t ref) const;
  uint32_t Store(Bytes key);
  // The slot holding key (true), or (false) the free slot where it would be filed: the first
  // tombstone of its probe, else the empty slot that ends it; SIZE_MAX when there are no slots.
  bool Probe(Bytes key, uint32_t tag, size_t& slot) const;
  // Moves the live keys into capacity slots; compact: into a fresh arena as well.
  void Rebuild(size_t capacity, bool compact);

  std::vector<Slot> slots_;  // a power of two, or empty
  unsigned shift_ = 64;      // 64 - log2(slots_.size())
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  size_t tombstones_ = 0;
  size_t arena_bytes_ = 0;  // in use in chunks_
  size_t dead_bytes_ = 0;   // of those, held by erased keys
};

}  // namespace verifier::aggregator
