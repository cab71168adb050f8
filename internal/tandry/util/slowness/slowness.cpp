#include "internal/tandry/util/slowness/slowness.h"

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/panic.h"
#include "base/thread_annotations.h"

namespace tandry::util::slowness {
namespace {

// The monitor of one call: a chain of one-shot timers on the clock, each logging one line and
// scheduling the next. mu is held while a line is written and while the monitor stops, so once
// Stop returns no line is being written and none will be: the description and the object, which
// belong to the caller, are never touched after the call returns.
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

}  // namespace

void RunAndDetect(const shared::logger::Logger& logger, base::Duration interval,
                  std::string_view description, const std::function<void()>& callback,
                  base::Clock& clock) {
  RequirePositive(interval);
  auto monitor = std::make_shared<Monitor>(clock, interval, [&](base::Duration elapsed) {
    logger.Info()
        .Str("timeElapsed", base::FormatDuration(elapsed))
        .Str("operationDescription", description)
        .Msg("Long-running operation.");
  });
  StopOnExit stop(*monitor);
  monitor->Start();
  callback();
}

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
