#include "internal/tandry/cea/helper_threads.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace tandry::cea {

// One side task; it lives on the caller's stack until the caller has seen it done.
struct HelperThreads::Task {
  std::function<void()> fn;
  bool done = false;  // guarded by the instance's mu_
  std::condition_variable_any finished;
};

// A waiting helper; it lives on the helper's stack while it waits.
struct HelperThreads::Idle {
  Task* task = nullptr;  // guarded by the instance's mu_: set by the caller that takes the helper
  std::condition_variable_any wake;
};

HelperThreads::HelperThreads(base::Duration idle_timeout) : idleTimeout_(idle_timeout) {}

HelperThreads::~HelperThreads() {
  base::MutexLock lock(mu_);
  stopping_ = true;
  for (Idle* idle : idle_) idle->wake.notify_one();
  gone_.wait(lock, [&]() REQUIRES(mu_) { return threads_ == 0; });
}

HelperThreads& HelperThreads::Process() {
  static HelperThreads* const helpers = new HelperThreads(std::chrono::minutes(1));
  return *helpers;
}

void HelperThreads::RunBeside(std::function<void()> side, const std::function<void()>& here) {
  Task task;
  task.fn = std::move(side);
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      // The helper that waited last: the others stay idle long enough to end.
      Idle* idle = idle_.back();
      idle_.pop_back();
      idle->task = &task;
      idle->wake.notify_one();
    } else {
      ++threads_;
      std::thread([this, first = &task] { Loop(first); }).detach();
    }
  }
  here();
  base::MutexLock lock(mu_);
  task.finished.wait(lock, [&]() REQUIRES(mu_) { return task.done; });
}

void HelperThreads::Loop(Task* first) {
  Task* task = first;
  base::MutexLock lock(mu_);
  while (true) {
    lock.unlock();
    task->fn();
    lock.lock();
    task->done = true;
    task->finished.notify_one();
    if (stopping_) break;
    Idle me;
    idle_.push_back(&me);
    (void)me.wake.wait_for(lock, idleTimeout_,
                           [&]() REQUIRES(mu_) { return me.task != nullptr || stopping_; });
    if (me.task == nullptr) {
      // Timed out or stopping: no caller holds this helper, so it leaves the idle list.
      std::erase(idle_, &me);
      break;
    }
    task = me.task;
  }
  --threads_;
  gone_.notify_all();
}

int HelperThreads::ThreadsForTest() const {
  base::MutexLock lock(mu_);
  return threads_;
}

}  // namespace tandry::cea
