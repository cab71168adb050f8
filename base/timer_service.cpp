#include "base/timer_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "base/thread_annotations.h"
#include "base/timer_queue.h"

namespace base {
namespace internal_timer {

struct ServiceState final : TimerQueueOwner {
  std::condition_variable_any cv;
  bool stopping GUARDED_BY(mu) = false;

  void Run() {
    MutexLock lock(mu);
    while (!stopping) {
      const std::optional<MonotonicTime> earliest = queue.Earliest();
      if (!earliest) {
        cv.wait(lock);
        continue;
      }
      const MonotonicTime now = std::chrono::steady_clock::now();
      auto due = queue.PopDue(now);
      if (!due) {
        // The entry may be stopped while we wait. Waking at least hourly keeps far (saturated)
        // deadlines away from the limits of the platform's timed wait.
        cv.wait_until(lock, std::min(*earliest, MonotonicAdd(now, std::chrono::hours(1))));
        continue;
      }
      TimerQueue::Callback fn = std::move(due->second);
      lock.unlock();
      fn();
      fn = nullptr;  // what the callback captured goes away outside the lock
      lock.lock();
    }
  }
};

}  // namespace internal_timer

TimerService::TimerService() : state_(std::make_shared<internal_timer::ServiceState>()) {
  thread_ = std::thread([state = state_] { state->Run(); });
}

TimerService::~TimerService() {
  std::map<internal_timer::TimerQueue::Key, internal_timer::TimerQueue::Callback> dropped;
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
    dropped = state_->queue.TakeAll();
  }
  state_->cv.notify_all();
  thread_.join();
}

TimerService& TimerService::Default() {
  // Deliberately never destroyed: contexts and tickers may stop their timers during static
  // destruction, and a joined service thread could not serve them.
  static TimerService* service = new TimerService();
  return *service;
}

TimerHandle TimerService::Schedule(MonotonicTime when, std::function<void()> fn) {
  std::pair<internal_timer::TimerQueue::Key, bool> added;
  {
    MutexLock lock(state_->mu);
    added = state_->queue.Add(when, std::move(fn));
  }
  if (added.second) state_->cv.notify_one();
  return internal_timer::TimerQueueOwner::Handle(state_, added.first);
}

size_t TimerService::PendingForTest() const {
  MutexLock lock(state_->mu);
  return state_->queue.size();
}

}  // namespace base
