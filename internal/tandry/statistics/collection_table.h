// CollectionTable: the hash table behind Stats' collection map, from source collection UUID to the
// shared CollectionStats, which readers search without any lock. Not part of this directory's
// interface.
//
// A table is published through an atomic pointer and read under a base::ReadPin. Its buckets are
// atomic list heads and its nodes never change once linked, so one writer at a time (the owner's
// lock orders them) may link a new node while readers walk the lists. Anything else (growing,
// replacing an entry, emptying) builds a new table, publishes it, and frees the old one through
// base::Retired once no reader is left on it.

#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "internal/tandry/statistics/collection_stats.h"

namespace tandry::statistics::internal_statistics {

using CollectionStatsPtr = std::shared_ptr<CollectionStats>;

class CollectionTable {
 public:
  // An empty table with room for `capacity` entries before it is full (at least 16).
  explicit CollectionTable(size_t capacity);
  ~CollectionTable();
  CollectionTable(const CollectionTable&) = delete;
  CollectionTable& operator=(const CollectionTable&) = delete;

  // --- Readers (any thread, with the table pinned or otherwise kept from being freed) --------
  // The entry of uuid, or null. Valid while the table is.
  const CollectionStatsPtr* Find(const UUID& uuid) const;
  // Calls fn(const UUID&, const CollectionStatsPtr&) on every entry; one linked meanwhile may be
  // left out.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (size_t b = 0; b <= mask_; ++b) {
      for (const node* n = buckets_[b].load(std::memory_order_acquire); n != nullptr; n = n->next) {
        fn(n->uuid, n->cs);
      }
    }
  }
  size_t Size() const { return size_.load(std::memory_order_relaxed); }

  // --- The one writer ----------------------------------------------------------------------
  // Whether Link may add another entry.
  bool HasRoom() const { return Size() < capacity(); }
  // Adds an entry readers see from now on. REQUIRES: uuid is not in the table, HasRoom(), and no
  // other thread links meanwhile.
  void Link(const UUID& uuid, CollectionStatsPtr cs);
  // A new table with this one's entries and (uuid, cs) in place of uuid's entry or beside them,
  // with room for twice as many entries when this one is full.
  std::unique_ptr<CollectionTable> CopyWith(const UUID& uuid, CollectionStatsPtr cs) const;

 private:
  struct node {
    UUID uuid;
    CollectionStatsPtr cs;
    const node* next;
  };
  size_t capacity() const { return mask_ + 1; }
  size_t bucketOf(const UUID& uuid) const;

  // Constant after construction.
  size_t mask_;
  std::unique_ptr<std::atomic<const node*>[]> buckets_;
  // Written by the writer only.
  std::atomic<size_t> size_{0};
};

}  // namespace tandry::statistics::internal_statistics
