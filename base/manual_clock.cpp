#include "base/manual_clock.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <utility>

#include "base/panic.h"
#include "base/thread_annotations.h"
#include "base/timer_queue.h"

namespace base {
namespace internal_manual_clock {

struct State final : internal_timer::TimerQueueOwner {
  Mutex advance_mu ACQUIRED_BEFORE(mu);  // serialises Advance and Set

  mutable std::condition_variable_any timers_changed;
  Time wall GUARDED_BY(mu);
  MonotonicTime mono GUARDED_BY(mu);

  void OnStopped() override { timers_changed.notify_all(); }

  // Moves mono (and wall with it) to at least `to`.
  void MoveTo(MonotonicTime to) REQUIRES(mu) {
    if (to <= mono) return;
    wall = wall.Add(to - mono);
    mono = to;
  }

  // Runs every timer due by target, each with the clock reading its deadline, then moves the
  // clock to target. Callbacks run without mu, so they may schedule and stop timers.
  void RunUntil(MonotonicTime target) REQUIRES(advance_mu) EXCLUDES(mu) {
    MutexLock lock(mu);
    while (auto due = queue.PopDue(target)) {
      MoveTo(due->first);
      internal_timer::TimerQueue::Callback fn = std::move(due->second);
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
    MoveTo(target);
  }
};

}  // namespace internal_manual_clock

ManualClock::ManualClock(Time start) : state_(std::make_shared<internal_manual_clock::State>()) {
  state_->wall = start;
  // Any fixed reading will do; one far from the epoch keeps "zero" from looking meaningful.
  state_->mono = MonotonicTime(std::chrono::hours(24 * 365));
}

ManualClock::~ManualClock() {
  std::map<internal_timer::TimerQueue::Key, internal_timer::TimerQueue::Callback> dropped;
  MutexLock lock(state_->mu);
  dropped = state_->queue.TakeAll();
}

Time ManualClock::Now() const {
  MutexLock lock(state_->mu);
  return state_->wall;
}

MonotonicTime ManualClock::Monotonic() const {
  MutexLock lock(state_->mu);
  return state_->mono;
}

TimerHandle ManualClock::Schedule(MonotonicTime when, std::function<void()> fn) {
  internal_timer::TimerQueue::Key key;
  {
    MutexLock lock(state_->mu);
    key = state_->queue.Add(when, std::move(fn)).first;
  }
  state_->timers_changed.notify_all();
  return internal_timer::TimerQueueOwner::Handle(state_, key);
}

void ManualClock::Advance(Duration d) {
  if (d < Duration::zero()) Panic("ManualClock::Advance: negative duration");
  MutexLock advancing(state_->advance_mu);
  MonotonicTime target;
  {
    MutexLock lock(state_->mu);
    target = MonotonicAdd(state_->mono, d);
  }
  state_->RunUntil(target);
}

void ManualClock::Set(Time t) {
  MutexLock advancing(state_->advance_mu);
  MonotonicTime target;
  {
    MutexLock lock(state_->mu);
    if (t < state_->wall) {
      state_->wall = t;
      return;
    }
    target = MonotonicAdd(state_->mono, t.Sub(state_->wall));
  }
  state_->RunUntil(target);
  MutexLock lock(state_->mu);
  state_->wall = t;  // exact even when the difference saturated
}

size_t ManualClock::PendingTimers() const {
  MutexLock lock(state_->mu);
  return state_->queue.size();
}

bool ManualClock::WaitForTimers(size_t n, Duration real_timeout) const {
  MutexLock lock(state_->mu);
  return state_->timers_changed.wait_for(
      lock, real_timeout, [&]() REQUIRES(state_->mu) { return state_->queue.size() >= n; });
}

}  // namespace base
