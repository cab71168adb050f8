/*
 * Runs queued tasks on threads that Submit creates on demand and Work keeps reusing. Both share
 * the queue, the idle count and the stop flag under mu_, which is dropped while a task runs.
 */
#include "verifier/aggregator/executor.h"

#include <utility>

namespace verifier::aggregator {

Executor::Executor(size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

Executor::~Executor() {
  std::vector<std::thread> threads;
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    // Taken out so the joins happen without mu_, which Work needs to finish.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (std::thread& t : threads) t.join();
}

void Executor::Submit(std::function<void()> task) {
  bool spawn = false;
  {
    base::MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
    // A waiting thread takes it; otherwise a new one, while the bound allows.
    if (idle_ < tasks_.size() && threads_.size() < max_threads_) {
      spawn = true;
      threads_.emplace_back([this] { Work(); });
    }
  }
  // A new thread needs no signal: it checks the queue before it waits.
  if (!spawn) cv_.notify_one();
}

size_t Executor::Threads() const {
  base::MutexLock lock(mu_);
  return threads_.size();
}

void Executor::Work() {
  base::MutexLock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&]() REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
    --idle_;
    if (tasks_.empty()) return;  // stopping, and nothing is left
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    // Destroys the captures before relocking, as their destructors might call Submit, which takes
    // mu_.
    task = nullptr;
    lock.lock();
  }
}

Executor& SharedExecutor() {
  static Executor* executor = new Executor(kSharedExecutorThreads);
  return *executor;
}

}  // namespace verifier::aggregator
