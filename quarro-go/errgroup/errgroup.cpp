/*
 * Runs named functions on a base::ErrGroup and logs their progress. Go, GoWithLogLevel and
 * EnqueueWithLogLevel pass the function through Named, whose wrapper keeps the running set up to
 * date, writes the start and finish lines and prefixes an error with the name. Wait creates a
 * Monitor, which reads that set from timer callbacks while the underlying group is joined, and
 * stops it before returning. The functions and the monitor share the running set, which the
 * group's own lock guards.
 */
#include "quarro-go/errgroup/errgroup.h"

#include <memory>

#include "base/clock.h"
#include "base/duration.h"
#include "base/format.h"
#include "base/panic.h"
#include "eventlog/event.h"

namespace quarrogo::errgroup {

// The waiting report of one Wait: once at the start, then every ticker length on the group's
// clock until stopped. Its state is shared with the scheduled callback, which may still be on its
// way when Wait returns; after Stop returns, no report is written.
class Group::Monitor : public std::enable_shared_from_this<Group::Monitor> {
 public:
  Monitor(const Group& group, base::Duration period)
      : group_(group), period_(period), start_(group.clock_.Monotonic()) {}

  void Start() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    ReportLocked();
    ScheduleLocked();
  }

  // Taking the lock waits out a report in progress. Stopping the timer alone is not enough: a
  // callback may already be waiting for the lock, and the flag makes it return before it touches
  // the group.
  void Stop() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    stopped_ = true;
    next_.Stop();
  }

 private:
  void Tick() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    if (stopped_) return;
    ReportLocked();
    ScheduleLocked();
  }

  // Each timer fires once and Tick arms the next, so a period of zero or less leaves just the
  // report written by Start.
  void ScheduleLocked() REQUIRES(mu_) {
    if (period_ <= base::Duration::zero()) return;
    std::weak_ptr<Monitor> self = weak_from_this();
    next_ = group_.clock_.AfterFunc(period_, [self] {
      if (std::shared_ptr<Monitor> monitor = self.lock()) monitor->Tick();
    });
  }

  // REQUIRES: not stopped (so the group is alive: Wait has not returned).
  void ReportLocked() const REQUIRES(mu_) {
    const std::vector<std::string> running = group_.RunningForTest();
    if (running.empty()) {
      group_.logger_.Debug().Msg("All routines are finished so Wait() should return immediately.");
      return;
    }
    const base::Duration waited = group_.clock_.Monotonic() - start_;
    group_.logger_.Debug()
        .Strs("goroutines", running)
        .Str("waitTime", base::FormatDuration(waited))
        .Msg(base::Sprintf("Waiting for %d goroutines to finish.", running.size()));
  }

  const Group& group_;
  const base::Duration period_;
  const base::MonotonicTime start_;

  base::Mutex mu_;  // taken before the group's lock
  bool stopped_ GUARDED_BY(mu_) = false;
  base::TimerHandle next_ GUARDED_BY(mu_);
};

Group::Group(std::unique_ptr<base::ErrGroup> group, base::Clock& clock, eventlog::Logger logger)
    : group_(std::move(group)), clock_(clock), logger_(std::move(logger)) {}

// The functions use the running set: join them before it goes.
Group::~Group() { group_.reset(); }

void Group::Go(std::string name, std::function<base::Error()> fn) {
  GoWithLogLevel(std::move(name), eventlog::DebugLevel, std::move(fn));
}

void Group::GoWithLogLevel(std::string name, eventlog::Level level,
                           std::function<base::Error()> fn) {
  group_->Go(Named(std::move(name), level, std::move(fn)));
}

void Group::EnqueueWithLogLevel(std::string name, eventlog::Level level,
                                std::function<base::Error()> fn) {
  group_->Enqueue(Named(std::move(name), level, std::move(fn)));
}

std::function<base::Error()> Group::Named(std::string name, eventlog::Level level,
                                          std::function<base::Error()> fn) {
  {
    base::MutexLock lock(mu_);
    // The name is looked up here but enters the set when the wrapper starts to run. Two functions
    // added under one name before either starts both pass this check, and the multiset then counts
    // each of them while it runs.
    if (routines_.contains(name)) {
      base::Panic(base::Sprintf("Cannot use the same goroutine name twice - %s", name));
    }
  }
  return [this, name = std::move(name), level, fn = std::move(fn)]() -> base::Error {
    // The name goes in before the start line and comes out after the finish line, so a name
    // missing from the set has no finish line still to come.
    AddRunning(name);
    logger_.WithLevel(level).Msg(base::Sprintf("Starting goroutine for %s.", name));
    base::Error err = fn();
    logger_.WithLevel(level).Msg(base::Sprintf("Finished goroutine for %s.", name));
    RemoveRunning(name);
    if (err) return base::Errorf("%s: %w", name, err);
    return nullptr;
  };
}

base::Error Group::Wait() {
  auto monitor = std::make_shared<Monitor>(*this, ticker_dur_);
  monitor->Start();
  logger_.Debug().Msg("Waiting for all goroutines to finish.");
  base::Error err = group_->Wait();
  logger_.Debug().Msg("All goroutines have finished.");
  monitor->Stop();
  return err;
}

std::vector<std::string> Group::RunningForTest() const {
  base::MutexLock lock(mu_);
  return {routines_.begin(), routines_.end()};
}

void Group::AddRunning(const std::string& name) {
  base::MutexLock lock(mu_);
  routines_.insert(name);
}

void Group::RemoveRunning(const std::string& name) {
  base::MutexLock lock(mu_);
  auto it = routines_.find(name);
  // Erasing by iterator drops one entry. Erasing by key would drop every equal name, so with two
  // "scan" functions running the end of one would hide the other.
  if (it != routines_.end()) routines_.erase(it);
}

GroupAndC WithContext(const base::Context& ctx, eventlog::Logger logger) {
  contextplus::ErrGroupAndC eg = contextplus::ErrGroup(ctx);
  auto group = std::make_unique<Group>(std::move(eg.group), ctx.clock(), std::move(logger));
  return {std::move(group), std::move(eg.ctx)};
}

}  // namespace quarrogo::errgroup
