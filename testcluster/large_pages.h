// An allocator for large tables read in random order (the _id index): allocations of 2 MiB and
// more come straight from mmap, asked to be backed by huge pages, so a lookup into a table of
// many megabytes does not also miss the TLB. Smaller ones use the ordinary heap.
//
// Thread-safety: stateless; safe from any thread.

#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace testcluster {

void* AllocateLarge(size_t bytes);
void FreeLarge(void* p, size_t bytes);

template <typename T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) {}  // NOLINT: allocators convert implicitly
  T* allocate(size_t n) { return static_cast<T*>(AllocateLarge(n * sizeof(T))); }
  void deallocate(T* p, size_t n) { FreeLarge(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const LargePageAllocator<U>&) const {
    return true;
  }
};

}  // namespace testcluster
