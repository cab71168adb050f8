/*
 * Passes madvise only the whole huge pages inside a region.
 */
#include "base/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace base {

void AdviseHugePages(void* data, size_t n) {
  const auto at = reinterpret_cast<uintptr_t>(data);
  // Start rounds up and end rounds down: 3 to 9 MiB becomes 4 to 8.
  const uintptr_t begin = (at + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  const uintptr_t end = (at + n) & ~(uintptr_t{kHugePageBytes} - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace base
