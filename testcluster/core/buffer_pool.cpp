/*
 * Recycles large blocks through one locked list and builds document slabs on top of them. SlabFor
 * draws a block from the global pool, CopyIntoSlab fills it range by range, and the recycler
 * function given to the slab passes the block back to Put. held_ is the summed capacity of
 * blocks_, so the two change together under mu_.
 */
#include "testcluster/core/buffer_pool.h"

#include <cstring>

#include "base/huge_pages.h"

namespace testcluster {

BufferPool& BufferPool::Global() {
  static BufferPool* pool = new BufferPool();  // never destroyed: slabs may outlive main
  return *pool;
}

ByteBlock BufferPool::Get(size_t n) {
  if (n >= kMinBlock) {
    base::MutexLock lock(mu_);
    size_t best = blocks_.size();
    for (size_t i = 0; i < blocks_.size(); ++i) {
      size_t cap = blocks_[i].capacity;
      // A 3 MiB request may take a 4 MiB block but not an 8 MiB one, since 8 / 2 exceeds 3; small
      // batches thus don't tie up huge blocks.
      if (cap >= n && cap / 2 <= n && (best == blocks_.size() || cap < blocks_[best].capacity))
        best = i;
    }
    if (best != blocks_.size()) {
      ByteBlock out = std::move(blocks_[best]);
      blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(best));
      held_ -= out.capacity;
      return out;
    }
  }
  ByteBlock fresh;
  fresh.data.reset(new uint8_t[n]);  // not value-initialised: the caller fills it
  fresh.capacity = n;
  base::AdviseHugePages(fresh.data.get(), n);
  return fresh;
}

void BufferPool::Put(ByteBlock block) {
  if (block.capacity < kMinBlock) return;
  base::MutexLock lock(mu_);
  if (held_ + block.capacity > kMaxHeld) return;  // `block` is freed on return, after the lock
  held_ += block.capacity;
  blocks_.push_back(std::move(block));
}

size_t BufferPool::held() {
  base::MutexLock lock(mu_);
  return held_;
}

namespace {
void RecycleSlabBytes(ByteBlock block) { BufferPool::Global().Put(std::move(block)); }
}  // namespace

std::shared_ptr<DocumentSlab> SlabFor(std::span<const std::span<const uint8_t>> docs) {
  if (docs.empty()) return nullptr;
  const uint8_t* first = docs.front().data();
  const uint8_t* last = docs.back().data() + docs.back().size();
  if (last <= first || static_cast<size_t>(last - first) < BufferPool::kMinBlock) return nullptr;
  // CopyIntoSlab moves a whole range with one memcpy, which works only if each document starts
  // where the one before it ended.
  for (size_t i = 1; i < docs.size(); ++i) {
    if (docs[i].data() != docs[i - 1].data() + docs[i - 1].size()) return nullptr;
  }
  auto size = static_cast<size_t>(last - first);
  return std::make_shared<DocumentSlab>(BufferPool::Global().Get(size), size, docs.size(),
                                        &RecycleSlabBytes);
}

std::shared_ptr<DocumentSlab> SlabOver(ByteBlock block, size_t size, size_t documents) {
  return std::make_shared<DocumentSlab>(std::move(block), size, documents, &RecycleSlabBytes);
}

void CopyIntoSlab(DocumentSlab& slab, std::span<std::span<const uint8_t>> docs, size_t begin,
                  size_t end, const uint8_t* first) {
  if (begin == end) return;
  const uint8_t* from = docs[begin].data();
  auto n = static_cast<size_t>(docs[end - 1].data() + docs[end - 1].size() - from);
  // The offset counts from `first` because docs[0] may already point into the slab once another
  // range is done.
  uint8_t* to = slab.fill().data() + (from - first);
  std::memcpy(to, from, n);
  // `from` keeps the old address, so offsets stay right after docs[begin] itself is rewritten.
  for (size_t i = begin; i < end; ++i) docs[i] = {to + (docs[i].data() - from), docs[i].size()};
}

}  // namespace testcluster
