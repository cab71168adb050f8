// SumTable: the in-memory writer's map from document key to sum, built for hundreds of millions of
// documents. Keys are copied into an arena of 1 MiB chunks (8-byte aligned, no per-key
// allocation); the table is open addressing with linear probing over 16-byte slots (sum, arena
// reference, 32-bit hash tag), grown at three quarters full. Deleted keys leave tombstones; a
// rebuild (on growth, or when tombstones pile up) copies only the live keys into a fresh arena.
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
  // Files sum under key, replacing what was there.
  void Put(Bytes key, hashcomp::Sum sum);
  // Removes key; false when it was not there.
  bool Erase(Bytes key);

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

  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;  // bytes in use
    size_t capacity = 0;
  };

  static uint64_t Hash(Bytes key);
  static uint32_t TagOf(uint64_t hash);
  // The stored key of a slot: its 4-byte length prefix says how long it is.
  Bytes KeyAt(uint32_t ref) const;
  uint32_t Store(Bytes key);
  // The slot holding key, or SIZE_MAX.
  size_t FindSlot(Bytes key, uint64_t hash) const;
  void Rebuild(size_t capacity);

  std::vector<Slot> slots_;  // a power of two, or empty
  std::vector<Chunk> chunks_;
  size_t size_ = 0;
  size_t tombstones_ = 0;
};

}  // namespace verifier::aggregator
