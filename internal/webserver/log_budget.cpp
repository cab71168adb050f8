#include "internal/webserver/log_budget.h"

#include <utility>

#include "base/thread_annotations.h"

namespace tandry::webserver {

struct LogBudget::State {
  State(int per_window, base::Duration window, Summary summary, base::Clock& clock)
      : per_window(per_window), window(window), summary(std::move(summary)), clock(clock) {}

  // Constant after construction.
  const int per_window;
  const base::Duration window;
  const Summary summary;
  base::Clock& clock;

  base::Mutex mu;
  base::MonotonicTime window_start GUARDED_BY(mu);
  bool started GUARDED_BY(mu) = false;
  int logged GUARDED_BY(mu) = 0;
  uint64_t counted GUARDED_BY(mu) = 0;
  // Which window the timer reports; a timer of an earlier one finds its count taken.
  uint64_t generation GUARDED_BY(mu) = 0;
  base::TimerHandle timer GUARDED_BY(mu);

  // The count of the window so far, now reported by the caller.
  uint64_t TakeCounted() REQUIRES(mu) { return std::exchange(counted, 0); }
};

LogBudget::LogBudget(int per_window, base::Duration window, Summary summary, base::Clock& clock)
    : state_(std::make_shared<State>(per_window, window, std::move(summary), clock)) {}

LogBudget::~LogBudget() {
  uint64_t count = 0;
  {
    base::MutexLock lock(state_->mu);
    // A timer already running finds the count taken.
    state_->timer.Stop();
    count = state_->TakeCounted();
  }
  if (count > 0) state_->summary(count, state_->window);
}

bool LogBudget::Take() {
  State& s = *state_;
  uint64_t earlier = 0;
  bool log = false;
  {
    base::MutexLock lock(s.mu);
    const base::MonotonicTime now = s.clock.Monotonic();
    if (!s.started || now - s.window_start >= s.window) {
      // A new window: what the last one counted is reported now, if its timer has not yet.
      s.timer.Stop();
      earlier = s.TakeCounted();
      s.started = true;
      s.window_start = now;
      s.logged = 0;
      ++s.generation;
    }
    if (s.logged < s.per_window) {
      ++s.logged;
      log = true;
    } else if (s.counted++ == 0) {
      std::weak_ptr<State> weak = state_;
      s.timer = s.clock.Schedule(base::MonotonicAdd(s.window_start, s.window),
                                 [weak, gen = s.generation] {
                                   std::shared_ptr<State> st = weak.lock();
                                   if (!st) return;
                                   uint64_t count = 0;
                                   {
                                     base::MutexLock lock(st->mu);
                                     if (st->generation != gen) return;
                                     count = st->TakeCounted();
                                   }
                                   if (count > 0) st->summary(count, st->window);
                                 });
    }
  }
  if (earlier > 0) s.summary(earlier, s.window);
  return log;
}

}  // namespace tandry::webserver
