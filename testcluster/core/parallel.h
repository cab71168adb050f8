// Splitting per-document work of large batches (checking and copying the documents of an insert)
// over a few threads. Small batches run on the calling thread.

#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

namespace testcluster {

// Calls f(begin, end) over [0, n) in contiguous ranges, on up to four threads when there are at
// least min_per_thread items for each; returns when every range is done. f must be safe to run
// concurrently on disjoint ranges.
template <typename F>
void ForRanges(size_t n, size_t min_per_thread, F&& f) {
  size_t threads = min_per_thread > 0 ? n / min_per_thread : 1;
  if (threads > 1) {
    // The count reads a file of the system's each time it is asked: ask once.
    static const size_t hw = std::max<size_t>(1, std::thread::hardware_concurrency());
    threads = std::min<size_t>({4, hw, threads});
  }
  if (threads <= 1) {
    f(size_t{0}, n);
    return;
  }
  std::vector<std::jthread> workers;
  size_t per = (n + threads - 1) / threads;
  for (size_t t = 1; t < threads; ++t) {
    size_t begin = std::min(n, t * per), end = std::min(n, begin + per);
    workers.emplace_back([&f, begin, end] { f(begin, end); });
  }
  f(size_t{0}, std::min(n, per));
}

}  // namespace testcluster
