// Executor: a bounded pool of threads that runs short tasks in submission order. The hash
// aggregators of every collection run on one of these: an aggregator is a task submitted when
// its queue has input (or its context ends), so thousands of collections in stream hashing share
// a few threads instead of holding one each. Threads are made as tasks need them, up to the
// bound, and then reused.
//
//   Executor& ex = SharedExecutor();
//   ex.Submit([state] { state->Turn(); });
//
// A task must not wait for another task of the same executor. Submit may be called from any
// thread, also from a task.

#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace verifier::aggregator {

// The bound of the shared executor.
inline constexpr size_t kSharedExecutorThreads = 32;

class Executor {
 public:
  // REQUIRES: max_threads > 0.
  explicit Executor(size_t max_threads);
  // Runs the tasks already submitted, then joins the threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  void Submit(std::function<void()> task) EXCLUDES(mu_);

  // The threads made so far (never more than the bound).
  size_t Threads() const EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);

  const size_t max_threads_;
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_ GUARDED_BY(mu_);
};

// The process's executor of aggregators, made on first use and never destroyed.
Executor& SharedExecutor();

}  // namespace verifier::aggregator
