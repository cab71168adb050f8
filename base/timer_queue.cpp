#include "base/timer_queue.h"

namespace base::internal_timer {

std::pair<TimerQueue::Key, bool> TimerQueue::Add(MonotonicTime when, Callback fn) {
  const Key key{when, next_seq_++};
  auto it = timers_.emplace(key, std::move(fn)).first;
  return {key, it == timers_.begin()};
}

std::optional<TimerQueue::Callback> TimerQueue::Remove(const Key& key) {
  auto it = timers_.find(key);
  if (it == timers_.end()) return std::nullopt;
  Callback fn = std::move(it->second);
  timers_.erase(it);
  return fn;
}

std::optional<MonotonicTime> TimerQueue::Earliest() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

std::optional<std::pair<MonotonicTime, TimerQueue::Callback>> TimerQueue::PopDue(MonotonicTime by) {
  if (timers_.empty() || timers_.begin()->first.first > by) return std::nullopt;
  auto first = timers_.begin();
  std::pair<MonotonicTime, Callback> due{first->first.first, std::move(first->second)};
  timers_.erase(first);
  return due;
}

std::map<TimerQueue::Key, TimerQueue::Callback> TimerQueue::TakeAll() {
  std::map<Key, Callback> all;
  all.swap(timers_);
  return all;
}

namespace {

class QueuedTimer final : public TimerHandle::Impl {
 public:
  QueuedTimer(std::shared_ptr<TimerQueueOwner> owner, TimerQueue::Key key)
      : owner_(std::move(owner)), key_(key) {}

  bool Stop() override {
    std::optional<TimerQueue::Callback> fn;
    {
      MutexLock lock(owner_->mu);
      fn = owner_->queue.Remove(key_);
    }
    if (!fn) return false;
    fn.reset();  // what the callback captured goes away outside the lock
    owner_->OnStopped();
    return true;
  }

 private:
  const std::shared_ptr<TimerQueueOwner> owner_;
  const TimerQueue::Key key_;
};

}  // namespace

TimerHandle TimerQueueOwner::Handle(std::shared_ptr<TimerQueueOwner> owner, TimerQueue::Key key) {
  return TimerHandle(std::make_shared<QueuedTimer>(std::move(owner), key));
}

}  // namespace base::internal_timer
