/*
 * Stores entries in singly linked lists, one per bucket, that can be searched while one writer
 * adds to them. The bucket count is a power of two and also the entry limit, so a mask picks the
 * bucket and a full table averages one entry per list. Link puts a finished node in front of a
 * list, leaving the nodes behind it untouched. CopyWith fills a separate table through Link, and
 * both tables then share the same CollectionStats objects.
 */
#include "internal/tandry/statistics/collection_table.h"

#include <algorithm>
#include <bit>
#include <functional>
#include <utility>

namespace tandry::statistics::internal_statistics {

// A capacity of 0 gives 16 buckets and mask 15; 17 gives 32 and mask 31. The bucket array's size
// is computed from mask_, so mask_ must stay declared before buckets_.
CollectionTable::CollectionTable(size_t capacity)
    : mask_(std::bit_ceil(std::max<size_t>(capacity, 16)) - 1),
      buckets_(std::make_unique<std::atomic<const node*>[]>(mask_ + 1)) {}

CollectionTable::~CollectionTable() {
  for (size_t b = 0; b <= mask_; ++b) {
    // The exchange reads the next pointer before the node is deleted.
    const node* n = buckets_[b].load(std::memory_order_relaxed);
    while (n != nullptr) delete std::exchange(n, n->next);
  }
}

size_t CollectionTable::bucketOf(const UUID& uuid) const { return std::hash<UUID>{}(uuid)&mask_; }

const CollectionStatsPtr* CollectionTable::Find(const UUID& uuid) const {
  // Acquire: the node's fields were written before the release that linked it.
  for (const node* n = buckets_[bucketOf(uuid)].load(std::memory_order_acquire); n != nullptr;
       n = n->next) {
    if (n->uuid == uuid) return &n->cs;
  }
  return nullptr;
}

void CollectionTable::Link(const UUID& uuid, CollectionStatsPtr cs) {
  std::atomic<const node*>& head = buckets_[bucketOf(uuid)];
  // A relaxed load is enough because only the single writer changes the heads.
  const node* n = new node{uuid, std::move(cs), head.load(std::memory_order_relaxed)};
  head.store(n, std::memory_order_release);
  size_.store(size_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::unique_ptr<CollectionTable> CollectionTable::CopyWith(const UUID& uuid,
                                                           CollectionStatsPtr cs) const {
  const bool replaces = Find(uuid) != nullptr;
  const size_t entries = Size() + (replaces ? 0 : 1);
  // With 16 entries in a table of 16, a new UUID makes 17 and doubles the capacity to 32;
  // replacing an entry keeps 16.
  auto next = std::make_unique<CollectionTable>(entries > capacity() ? 2 * capacity() : capacity());
  ForEach([&](const UUID& key, const CollectionStatsPtr& entry) {
    // Skipping the old entry keeps Link's rule that the UUID is not yet in the table.
    if (key != uuid) next->Link(key, entry);
  });
  next->Link(uuid, std::move(cs));
  return next;
}

}  // namespace tandry::statistics::internal_statistics
