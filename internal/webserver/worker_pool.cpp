/*
 * Each worker loops in Work, sleeping on cv_ until the state guarded by mu_ shows a queued task or
 * shutdown, and runs tasks with the lock released.
 */
#include "internal/webserver/worker_pool.h"

#include <cassert>

namespace tandry::webserver {

WorkerPool::WorkerPool(size_t threads) {
  assert(threads > 0);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::Post(std::function<void()> task) {
  {
    base::MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void WorkerPool::Work() {
  while (true) {
    std::function<void()> task;
    {
      base::MutexLock lock(mu_);
      cv_.wait(lock, [&]() REQUIRES(mu_) { return stopping_ || !tasks_.empty(); });
      // An empty queue here means stopping_ ended the wait, so tasks still queued at shutdown run
      // first.
      if (tasks_.empty()) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

}  // namespace tandry::webserver
