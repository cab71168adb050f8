#include "base/timer_service.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace base {
namespace internal_timer {

// Timers are keyed by (deadline, sequence number): the map's order is the firing order, and the
// key is all a handle needs to remove its entry in O(log n) when it is stopped. Removing at once
// (rather than marking and skipping) frees what the callback holds even when a long timeout is
// cancelled early, as nearly every context deadline is.
struct ServiceState {
  using Key = std::pair<MonotonicTime, uint64_t>;

  std::mutex mu;
  std::condition_variable cv;
  std::map<Key, std::function<void()>> timers;  // guarded by mu
  uint64_t next_seq = 0;                        // guarded by mu
  bool stopping = false;                        // guarded by mu

  void Run() {
    std::unique_lock<std::mutex> lock(mu);
    while (!stopping) {
      if (timers.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = timers.begin();
      const MonotonicTime now = std::chrono::steady_clock::now();
      if (first->first.first > now) {
        // A copy: the entry may be stopped (erased) while we wait. Waking at least hourly keeps
        // far (saturated) deadlines away from the limits of the platform's timed wait.
        const MonotonicTime wake =
            std::min(first->first.first, MonotonicAdd(now, std::chrono::hours(1)));
        cv.wait_until(lock, wake);
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      timers.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // what the callback captured goes away outside the lock
      lock.lock();
    }
  }
};

namespace {

class ServiceTimer final : public TimerHandle::Impl {
 public:
  ServiceTimer(std::shared_ptr<ServiceState> state, ServiceState::Key key)
      : state_(std::move(state)), key_(key) {}

  bool Stop() override {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      auto it = state_->timers.find(key_);
      if (it == state_->timers.end()) return false;
      fn = std::move(it->second);
      state_->timers.erase(it);
    }
    return true;  // fn is destroyed here, outside the lock
  }

 private:
  const std::shared_ptr<ServiceState> state_;
  const ServiceState::Key key_;
};

}  // namespace
}  // namespace internal_timer

TimerService::TimerService() : state_(std::make_shared<internal_timer::ServiceState>()) {
  thread_ = std::thread([state = state_] { state->Run(); });
}

TimerService::~TimerService() {
  std::map<internal_timer::ServiceState::Key, std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopping = true;
    dropped.swap(state_->timers);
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
  internal_timer::ServiceState::Key key;
  bool earliest = false;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    key = {when, state_->next_seq++};
    auto it = state_->timers.emplace(key, std::move(fn)).first;
    earliest = it == state_->timers.begin();
  }
  if (earliest) state_->cv.notify_one();
  return TimerHandle(std::make_shared<internal_timer::ServiceTimer>(state_, key));
}

size_t TimerService::PendingForTest() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->timers.size();
}

}  // namespace base
