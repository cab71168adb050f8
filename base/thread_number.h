// The calling thread's number, in the order threads first ask for it (0, 1, 2, ...): what sharded
// structures deal threads out by, so that up to as many threads as shards never share a lock. The
// counter is written once per thread, on its first call.

#pragma once

#include <atomic>
#include <cstddef>

namespace base {

inline size_t ThreadNumber() {
  static std::atomic<size_t> next{0};
  thread_local const size_t number = next.fetch_add(1, std::memory_order_relaxed);
  return number;
}

}  // namespace base
