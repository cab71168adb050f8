// Large byte blocks kept after use so the next large batch reuses them: a fresh block of tens of
// megabytes costs a page fault per page written, freeing it hands the pages back, and a stream
// of large inserts would pay both for every batch. Only blocks of at least kMinBlock bytes are
// kept, kMaxHeld bytes at most in all.
//
// Thread-safety: safe for concurrent use.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/thread_annotations.h"
#include "testcluster/core/value.h"

namespace testcluster {

class BufferPool {
 public:
  static constexpr size_t kMinBlock = size_t{1} << 20;
  static constexpr size_t kMaxHeld = size_t{256} << 20;

  // The process's pool (the slabs of every server in it return their blocks here).
  static BufferPool& Global();

  // A block of at least n bytes: the smallest kept block that holds n and is no more than twice
  // n, else a new one. Its bytes are not initialised.
  ByteBlock Get(size_t n) EXCLUDES(mu_);
  // Keeps the block for a later Get when it is large enough and there is room; frees it
  // otherwise.
  void Put(ByteBlock block) EXCLUDES(mu_);
  // The bytes kept now.
  size_t held() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::vector<ByteBlock> blocks_ GUARDED_BY(mu_);
  size_t held_ GUARDED_BY(mu_) = 0;
};

// A slab for a batch of documents that lie one after the other (a document sequence), with a
// block from the global pool, to be filled with CopyIntoSlab; null for a batch under kMinBlock
// bytes (its documents get copies of their own) or whose documents are not contiguous.
std::shared_ptr<DocumentSlab> SlabFor(std::span<const std::span<const uint8_t>> docs);

// A slab over a block that already holds a batch's documents (a message read into it): its
// first `size` bytes, viewed by up to `documents` documents. The block returns to the global pool
// when the slab goes.
std::shared_ptr<DocumentSlab> SlabOver(ByteBlock block, size_t size, size_t documents);

// Copies documents [begin, end) of the batch SlabFor was given into the slab and points their
// spans at the copies. Distinct ranges of a batch may be copied on different threads.
// `first` is the batch's first document as SlabFor saw it.
void CopyIntoSlab(DocumentSlab& slab, std::span<std::span<const uint8_t>> docs, size_t begin,
                  size_t end, const uint8_t* first);

}  // namespace testcluster
