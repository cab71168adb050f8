/*
 * Takes blocks of 2 MiB and more from mmap and smaller ones from malloc; nothing in a block
 * records which, so FreeLarge must get the byte count that AllocateLarge got.
 */
#include "testcluster/large_pages.h"

#include <cstdlib>

namespace testcluster {
namespace {
constexpr size_t kHugePage = size_t{2} << 20;
// Rounds up to whole 2 MiB pages: 3 MiB becomes 4 MiB, 4 MiB stays.
size_t Rounded(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* AllocateLarge(size_t bytes) {
  if (bytes < kHugePage) {
    void* p = std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void* p =
      mmap(nullptr, Rounded(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  (void)madvise(p, Rounded(bytes), MADV_HUGEPAGE);  // a hint: ordinary pages do as well
  return p;
}

void FreeLarge(void* p, size_t bytes) {
  if (p == nullptr) return;
  if (bytes < kHugePage) {
    std::free(p);
    return;
  }
  munmap(p, Rounded(bytes));
}

}  // namespace testcluster
