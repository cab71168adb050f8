// WorkerPool: a fixed set of threads that run the tasks posted to it in order of arrival; the
// REST server runs its handlers on a few of them, one pool per kind of request, so that one kind
// can never queue behind another. Post may be called from any thread; the destructor waits for
// the tasks already posted.

#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "base/thread_annotations.h"

namespace tandry::webserver {

class WorkerPool {
 public:
  // REQUIRES: threads > 0.
  explicit WorkerPool(size_t threads);
  ~WorkerPool();  // runs what was posted, then joins
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(std::function<void()> task) EXCLUDES(mu_);

 private:
  void Work() EXCLUDES(mu_);

  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;
};

}  // namespace tandry::webserver
