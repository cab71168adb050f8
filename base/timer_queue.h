// The timer store shared by the clocks: callbacks keyed by (deadline, sequence number), so the
// map's order is the firing order and callbacks due at the same instant run in the order they
// were scheduled. A stopped timer's entry is removed at once (rather than marked and skipped), so
// what its callback holds goes away even when a long timeout is cancelled early, as nearly every
// context deadline is.
//
// Internal to base/: TimerService and ManualClock build on it. A TimerQueue has no lock of its own;
// its owner (a TimerQueueOwner) guards it with `mu`, and the handles it gives out take that lock.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/thread_annotations.h"

namespace base::internal_timer {

class TimerQueue {
 public:
  using Callback = std::function<void()>;
  using Key = std::pair<MonotonicTime, uint64_t>;
  using Map = std::map<Key, Callback>;
  // A timer's entry outside any queue: made, and freed, without the owner's lock.
  using Node = Map::node_type;

  // Adds a timer numbered by the queue itself; the second value is true when it is now the
  // earliest.
  std::pair<Key, bool> Add(MonotonicTime when, Callback fn);

  // An entry for Insert, made before the lock is taken. Keys must be unique in a queue.
  static Node MakeNode(Key key, Callback fn);
  // Links an entry made by MakeNode in.
  void Insert(Node node);

  // Unlinks the timer and hands its entry back (to be freed outside the lock); an empty node when
  // it has already run or been stopped.
  Node Extract(const Key& key);

  // The earliest deadline; nullopt when the queue is empty.
  std::optional<MonotonicTime> Earliest() const;
  // The earliest timer's key; nullopt when the queue is empty.
  std::optional<Key> EarliestKey() const;

  // Removes the earliest timer when it is due by `by` and hands back its deadline and callback.
  std::optional<std::pair<MonotonicTime, Callback>> PopDue(MonotonicTime by);

  // Removes every timer and hands the callbacks back, to be destroyed outside the lock.
  Map TakeAll();

  size_t size() const { return timers_.size(); }

 private:
  Map timers_;
  uint64_t next_seq_ = 0;
};

// What a clock's shared state offers its timer handles: the queue and the mutex that guards it.
// Handles keep the owner alive, so they may outlive the clock.
class TimerQueueOwner {
 public:
  virtual ~TimerQueueOwner() = default;

  // Called after a handle has removed its timer, without mu held.
  virtual void OnStopped() {}

  // A handle for the timer at key.
  static TimerHandle Handle(std::shared_ptr<TimerQueueOwner> owner, TimerQueue::Key key);

  mutable Mutex mu;
  TimerQueue queue GUARDED_BY(mu);
};

}  // namespace base::internal_timer
