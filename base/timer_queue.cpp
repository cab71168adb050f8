/*
 * Keeps callbacks in an ordered map whose first entry is the next to fire, so reading or popping
 * the earliest takes no search. Entries come in through Add or Insert and leave through Extract,
 * PopDue or TakeAll, which hand the callback back to the caller. QueuedTimer ties one key to the
 * shared owner and takes the owner's lock itself when stopped.
 */
#include "base/timer_queue.h"

namespace base::internal_timer {

std::pair<TimerQueue::Key, bool> TimerQueue::Add(MonotonicTime when, Callback fn) {
  const Key key{when, next_seq_++};
  auto it = timers_.emplace(key, std::move(fn)).first;
  return {key, it == timers_.begin()};
}

TimerQueue::Node TimerQueue::MakeNode(Key key, Callback fn) {
  // A map node can only be obtained by extracting it from a map, hence the one-entry map. The
  // allocation happens here, so Insert only relinks the node.
  Map one;
  one.emplace(key, std::move(fn));
  return one.extract(one.begin());
}

void TimerQueue::Insert(Node node) { timers_.insert(std::move(node)); }

TimerQueue::Node TimerQueue::Extract(const Key& key) { return timers_.extract(key); }

std::optional<MonotonicTime> TimerQueue::Earliest() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

std::optional<TimerQueue::Key> TimerQueue::EarliestKey() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

std::optional<std::pair<MonotonicTime, TimerQueue::Callback>> TimerQueue::PopDue(MonotonicTime by) {
  // A deadline equal to `by` counts as due: with `by` at 5, an entry at 5 pops and one at 6 stays.
  if (timers_.empty() || timers_.begin()->first.first > by) return std::nullopt;
  auto first = timers_.begin();
  std::pair<MonotonicTime, Callback> due{first->first.first, std::move(first->second)};
  timers_.erase(first);
  return due;
}

TimerQueue::Map TimerQueue::TakeAll() {
  Map all;
  all.swap(timers_);
  return all;
}

namespace {

class QueuedTimer final : public TimerHandle::Impl {
 public:
  QueuedTimer(std::shared_ptr<TimerQueueOwner> owner, TimerQueue::Key key)
      : owner_(std::move(owner)), key_(key) {}

  bool Stop() override {
    TimerQueue::Node entry;
    {
      MutexLock lock(owner_->mu);
      // Whoever unlinks the entry under the lock wins, so a second Stop finds nothing and returns
      // false.
      entry = owner_->queue.Extract(key_);
    }
    if (entry.empty()) return false;
    entry = TimerQueue::Node();  // the entry and what its callback captured go outside the lock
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
