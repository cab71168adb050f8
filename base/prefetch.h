// PrefetchLine: a hint to fetch the cache line holding an address, for loops that know the
// memory they will touch a few steps ahead. Pure; call from any thread.

#pragma once

namespace base {

// Asks for the line at p. Any address will do, null and freed memory included: nothing is read.
// On x86-64 it is an instruction the compiler keeps: g++ drops a __builtin_prefetch whose address
// is computed under a condition (a table's slot that may not exist), and calls of a function that
// only prefetches, which it finds to have no effect.
inline void PrefetchLine(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 (%0)" : : "r"(p));
#else
  __builtin_prefetch(p);
#endif
}

}  // namespace base
