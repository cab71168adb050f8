// Advice that large, long-lived regions of memory be backed by huge pages.
// Pure functions; call from any thread.

#pragma once

#include <cstddef>

namespace base {

// The huge page size this advice counts in.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

// Asks the kernel to back [data, data + n) with huge pages where whole ones fit, before it is
// first written: a fresh region of megabytes then faults once per 2 MiB instead of once per
// 4 KiB page, and a walk over it misses the address translation cache far less; on a virtual
// machine every fault and every miss is dear. Only advice: nothing changes when the kernel
// declines it.
void AdviseHugePages(void* data, size_t n);

}  // namespace base
