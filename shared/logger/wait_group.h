// WaitGroup counts pieces of work that must finish before a logger is closed: every logger
// derived from one constructed application logger shares one, and closing the logs waits on it.
// All operations may be called from any thread at once.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace shared::logger {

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
  std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;  // guarded by mu_
};

}  // namespace shared::logger
