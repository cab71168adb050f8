#include "internal/tandry/util/slowness/slowness.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/panic.h"
#include "base/thread_annotations.h"

namespace tandry::util::slowness {
namespace {

// The monitor of one call of RunAndDetectAfterCtxDone: a chain of one-shot timers on the clock,
// each logging one line and scheduling the next. mu is held while a line is written and while the
// monitor stops, so once Stop returns no line is being written and none will be: the description
// and the object, which belong to the caller, are never touched after the call returns.
class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  using LogFn = std::function<void(base::Duration elapsed)>;

  Monitor(base::Clock& clock, base::Duration interval, LogFn log)
      : clock_(clock), interval_(interval), log_(std::move(log)) {}

  // Starts ticking: the first line comes one interval from now, timing from now.
  void Start() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (stopped_ || started_) return;
    started_ = true;
    since_ = clock_.Monotonic();
    ScheduleLocked();
  }

  void Stop() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    stopped_ = true;
    timer_.Stop();
  }

 private:
  void ScheduleLocked() REQUIRES(mu_) {
    // The callback holds only a weak reference: a monitor that is gone ticks no more.
    std::weak_ptr<Monitor> weak = weak_from_this();
    timer_ = clock_.AfterFunc(interval_, [weak] {
      if (std::shared_ptr<Monitor> self = weak.lock()) self->Tick();
    });
  }

  void Tick() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    log_(clock_.Monotonic() - since_);
    ScheduleLocked();
  }

  base::Clock& clock_;  // outlives the monitor's call
  const base::Duration interval_;
  const LogFn log_;

  base::Mutex mu_;
  bool started_ GUARDED_BY(mu_) = false;
  bool stopped_ GUARDED_BY(mu_) = false;
  base::MonotonicTime since_ GUARDED_BY(mu_);
  base::TimerHandle timer_ GUARDED_BY(mu_);
};

// The calls of RunAndDetect in progress on one thread, for one clock, and at most one armed timer,
// due at the earliest report they owe. A call that returns before its first report only enters
// the slot of its own thread and leaves it again: it schedules and stops nothing on the clock, so
// short calls on many threads write no cache line they share. When the timer fires it reports the
// calls that are due and arms itself for the next report, or stays unarmed once the slot is empty
// (a thread that keeps making calls arms it about once an interval). That holds on the process
// clock, whose timers all share one lock; a slot on any other clock (a test's manual clock) stops
// its timer as it empties, so that clock's pending timers are those of calls still running, as
// tests that wait for a sleeper count them. mu is held while a line is written and while a call
// leaves, so once a call has left no line about it is being written and none will be: the logger
// and the description, which belong to the caller, are never touched after the call returns.
class WatchSlot : public std::enable_shared_from_this<WatchSlot> {
 public:
  // One call: its logger (or the context that has it), description and interval, and when it
  // started.
  struct Watch {
    const shared::logger::Logger* logger = nullptr;  // the caller's; outlives the call
    const tdcontext::C* ctx = nullptr;               // the caller's; outlives the call
    std::string_view description;
    base::Duration interval{0};
    base::MonotonicTime since{};
    base::MonotonicTime next{};  // the next report; read and moved under the slot's mu
  };

  WatchSlot(base::Clock& clock, bool keep_armed_when_empty)
      : clock_(clock), keep_armed_when_empty_(keep_armed_when_empty) {}

  bool Empty() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return watches_.empty();
  }

  // REQUIRES: w stays valid until Leave(w).
  void Enter(Watch* w) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    watches_.push_back(w);
    // An armed timer due no later than this call's first report wakes in time to arm for it.
    if (!armed_ || w->next < armed_at_) ArmLocked(w->next);
  }

  void Leave(Watch* w) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = std::find(watches_.rbegin(), watches_.rend(), w);
    if (it != watches_.rend()) watches_.erase(std::next(it).base());
    if (watches_.empty() && armed_ && !keep_armed_when_empty_) {
      armed_ = false;
      ++generation_;  // a callback already running leaves the state alone
      timer_.Stop();
    }
  }

 private:
  void ArmLocked(base::MonotonicTime when) REQUIRES(mu_) {
    armed_ = true;
    armed_at_ = when;
    const uint64_t generation = ++generation_;
    // The callback holds only a weak reference: a slot that is gone (its thread ended) fires no
    // more.
    std::weak_ptr<WatchSlot> weak = weak_from_this();
    timer_ = clock_.Schedule(when, [weak, generation] {
      if (std::shared_ptr<WatchSlot> self = weak.lock()) self->Fire(generation);
    });
  }

  void Fire(uint64_t generation) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // A timer replaced by an earlier one while it was already running leaves the state alone.
    if (generation != generation_) return;
    armed_ = false;
    const base::MonotonicTime now = clock_.Monotonic();
    std::optional<base::MonotonicTime> earliest;
    for (Watch* w : watches_) {
      if (w->next <= now) {
        const shared::logger::Logger& logger = w->ctx != nullptr ? w->ctx->GetLogger() : *w->logger;
        logger.Info()
            .Str("timeElapsed", base::FormatDuration(now - w->since))
            .Str("operationDescription", w->description)
            .Msg("Long-running operation.");
        w->next = base::MonotonicAdd(now, w->interval);
      }
      if (!earliest || w->next < *earliest) earliest = w->next;
    }
    if (earliest) ArmLocked(*earliest);
  }

  base::Clock& clock_;  // outlives every call that enters the slot
  const bool keep_armed_when_empty_;

  mutable base::Mutex mu_;
  std::vector<Watch*> watches_ GUARDED_BY(mu_);  // in order of entry
  bool armed_ GUARDED_BY(mu_) = false;
  base::MonotonicTime armed_at_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  base::TimerHandle timer_ GUARDED_BY(mu_);
};

std::atomic<bool> keep_timers_armed_for_test = false;

// The calling thread's slot for clock. Slots are found by the clock's serial, so a clock made
// where a destroyed one lived gets a slot of its own; slots left empty on other clocks are
// dropped when a new one is made (tests make many clocks), which stops their timers.
WatchSlot& ThreadSlotFor(base::Clock& clock) {
  struct Entry {
    uint64_t serial;
    std::shared_ptr<WatchSlot> slot;
  };
  thread_local std::vector<Entry> slots;
  const uint64_t serial = clock.Serial();
  for (const Entry& e : slots) {
    if (e.serial == serial) return *e.slot;
  }
  std::erase_if(slots, [](const Entry& e) { return e.slot->Empty(); });
  const bool keep_armed = &clock == &base::RealClock() || keep_timers_armed_for_test.load();
  slots.push_back({serial, std::make_shared<WatchSlot>(clock, keep_armed)});
  return *slots.back().slot;
}

// Leaves the slot when the callback returns or throws.
class LeaveOnExit {
 public:
  LeaveOnExit(WatchSlot& slot, WatchSlot::Watch& w) : slot_(slot), w_(w) {}
  ~LeaveOnExit() { slot_.Leave(&w_); }
  LeaveOnExit(const LeaveOnExit&) = delete;
  LeaveOnExit& operator=(const LeaveOnExit&) = delete;

 private:
  WatchSlot& slot_;
  WatchSlot::Watch& w_;
};

// Stops the monitor when the callback returns or throws.
class StopOnExit {
 public:
  explicit StopOnExit(Monitor& m) : m_(m) {}
  ~StopOnExit() { m_.Stop(); }
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;

 private:
  Monitor& m_;
};

void RequirePositive(base::Duration interval) {
  if (interval <= base::Duration(0)) base::Panic("slowness: the interval must be positive");
}

void RunWatched(base::Clock& clock, WatchSlot::Watch watch, const std::function<void()>& callback) {
  RequirePositive(watch.interval);
  WatchSlot& slot = ThreadSlotFor(clock);
  watch.since = clock.Monotonic();
  watch.next = base::MonotonicAdd(watch.since, watch.interval);
  slot.Enter(&watch);
  LeaveOnExit leave(slot, watch);
  callback();
}

}  // namespace

void RunAndDetect(const shared::logger::Logger& logger, base::Duration interval,
                  std::string_view description, const std::function<void()>& callback,
                  base::Clock& clock) {
  RunWatched(clock, {.logger = &logger, .description = description, .interval = interval},
             callback);
}

void RunAndDetect(const tdcontext::C& ctx, base::Duration interval, std::string_view description,
                  const std::function<void()>& callback) {
  RunWatched(ctx.clock(), {.ctx = &ctx, .description = description, .interval = interval},
             callback);
}

void KeepTimersArmedForTest(bool keep) { keep_timers_armed_for_test = keep; }

void RunAndDetectAfterCtxDone(const tdcontext::C& ctx, base::Duration interval,
                              std::string_view description,
                              const eventlog::LogObjectMarshaler* object,
                              const std::function<void()>& callback) {
  RequirePositive(interval);
  const shared::logger::Logger& logger = ctx.GetLogger();
  auto monitor = std::make_shared<Monitor>(ctx.clock(), interval, [&](base::Duration elapsed) {
    auto event = logger.Info();
    event.Str("timeElapsedAfterCancellation", base::FormatDuration(elapsed));
    if (object != nullptr) event.EmbedObject(object);
    event.Str("operationDescription", description)
        .Msg("Long-running operation after context cancellation.");
  });
  StopOnExit stop(*monitor);
  // The registration is declared after `stop`, so it is destroyed first: it waits for a Start
  // running on the cancelling thread before the monitor stops.
  base::DoneRegistration on_done = base::AfterFunc(ctx, [weak = std::weak_ptr<Monitor>(monitor)] {
    if (std::shared_ptr<Monitor> m = weak.lock()) m->Start();
  });
  callback();
}

}  // namespace tandry::util::slowness
