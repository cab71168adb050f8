// WaitGroup counts pieces of work that someone waits to see finished: Add before the work starts,
// Done when it ends, Wait until the count is back at zero (the application logger's close waits on
// one). All operations may be called from any thread at once.

#pragma once

#include <condition_variable>
#include <cstdint>

#include "base/thread_annotations.h"

namespace quarrogo::qsync {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  // Adds delta (which may be negative) to the count and wakes the waiters when it reaches zero.
  // A count below zero is a programming error and stops the process.
  void Add(int64_t delta);
  // Add(-1).
  void Done() { Add(-1); }
  // Blocks until the count is zero.
  void Wait();

 private:
  base::Mutex mu_;
  std::condition_variable_any zero_;
  int64_t count_ GUARDED_BY(mu_) = 0;
};

}  // namespace quarrogo::qsync
