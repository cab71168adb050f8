#include "internal/tandry/tdcontext/operation_timer.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/context.h"

namespace tandry::tdcontext {

// The operations one thread times on one clock and the one timer their warnings share. The timer
// is set for the earliest warning due when an operation starts before it; when it fires it warns
// for every operation past its due time and sets itself for the next one still running, so a
// run of short operations, each ended before its warning, sets it about once a threshold. The
// owning thread starts operations; ends may come from any thread, and the timer thread fires.
class slowOperationWatch final : public std::enable_shared_from_this<slowOperationWatch> {
 public:
  // What one slow-operation warning logs.
  struct warningLine {
    shared::logger::Logger logger;
    std::string description;
  };

  explicit slowOperationWatch(base::Clock& clock) : clock_(clock) {}

  // An operation whose warning is due at due, logged through logger as description; the number
  // that ends it.
  uint64_t Start(base::MonotonicTime due, const shared::logger::Logger& logger,
                 const std::string& description) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    // The operations of one caller in a row log alike: they share one warning, and starting one
    // copies no logger.
    if (!lastWarning_ || lastWarning_->description != description ||
        !SameLogger(lastWarning_->logger, logger)) {
      lastWarning_ = std::make_shared<const warningLine>(
          warningLine{.logger = logger, .description = description});
    }
    const uint64_t id = ++lastID_;
    ops_.push_back(op{.id = id, .due = due, .warning = lastWarning_});
    if (!armedAt_ || due < *armedAt_) armLocked(due);
    return id;
  }

  // The operation is over: no warning for it from now on. The timer stays set; it finds nothing
  // due when it fires.
  void End(uint64_t id) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = std::find_if(ops_.begin(), ops_.end(), [&](const op& o) { return o.id == id; });
    if (it != ops_.end()) ops_.erase(it);
  }

 private:
  struct op {
    uint64_t id = 0;
    base::MonotonicTime due;
    std::shared_ptr<const warningLine> warning;
    bool warned = false;
  };

  // Schedules the timer at due; a timer set before is stopped, and its callback, if already
  // running, does nothing (the new one is due no later).
  void armLocked(base::MonotonicTime due) REQUIRES(mu_) {
    const uint64_t generation = ++armings_;
    timer_ = clock_.Schedule(due, [weak = weak_from_this(), generation] {
      if (std::shared_ptr<slowOperationWatch> watch = weak.lock()) watch->fire(generation);
    });
    armedAt_ = due;
  }

  void fire(uint64_t generation) EXCLUDES(mu_) {
    std::vector<std::shared_ptr<const warningLine>> due_now;
    {
      base::MutexLock lock(mu_);
      if (generation != armings_) return;
      timer_.Release();  // this call is its callback
      armedAt_.reset();
      const base::MonotonicTime now = clock_.Monotonic();
      std::optional<base::MonotonicTime> next;
      for (op& o : ops_) {
        if (o.warned) continue;
        if (o.due <= now) {
          o.warned = true;
          due_now.push_back(o.warning);
        } else if (!next || o.due < *next) {
          next = o.due;
        }
      }
      if (next) armLocked(*next);
    }
    for (const auto& w : due_now) {
      w->logger.Warn().Str("operationDescription", w->description).Msg(kSlowOperationMessage);
    }
  }

  base::Clock& clock_;  // alive whenever an operation starts or the timer fires
  base::Mutex mu_;
  std::vector<op> ops_ GUARDED_BY(mu_);
  uint64_t lastID_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const warningLine> lastWarning_ GUARDED_BY(mu_);
  std::optional<base::MonotonicTime> armedAt_ GUARDED_BY(mu_);
  uint64_t armings_ GUARDED_BY(mu_) = 0;  // the callback of the last timer set carries it
  base::TimerHandle timer_ GUARDED_BY(mu_);
};

namespace {

// This thread's watch of clock. A thread keeps one a clock it times operations on; those no
// timer holds any more go when it first times on another clock (clocks never share a serial, so a
// kept watch of a destroyed clock is never asked for again).
std::shared_ptr<slowOperationWatch> WatchOf(base::Clock& clock) {
  thread_local std::vector<std::pair<uint64_t, std::shared_ptr<slowOperationWatch>>> watches;
  const uint64_t serial = clock.Serial();
  for (const auto& [s, w] : watches) {
    if (s == serial) return w;
  }
  std::erase_if(watches, [](const auto& entry) { return entry.second.use_count() == 1; });
  watches.emplace_back(serial, std::make_shared<slowOperationWatch>(clock));
  return watches.back().second;
}

}  // namespace

operationTimerImpl::operationTimerImpl(const C& ctx)
    : clock_(ctx.clock()),
      kind_(ctx.GetTimedOp().MustGet()),
      startTs_(clock_.Monotonic()),
      watch_(WatchOf(clock_)) {
  watchEntry_ =
      watch_->Start(base::MonotonicAdd(startTs_, ctx.HiddenFlags()->SlowOperationWarningThreshold),
                    ctx.GetLogger(), kind_.String());
}

operationTimerImpl::~operationTimerImpl() {
  if (!stopped_) watch_->End(watchEntry_);
}

void operationTimerImpl::Stop(const C& ctx) {
  if (stopped_) return;
  stopped_ = true;
  // The kind the context names selects the statistic; a context that names none (not the one the
  // timer came from) still has its time recorded under the kind the timer started with.
  const auto [named, present] = ctx.GetTimedOp().Get();
  const TimedOperation& kind = present ? named : kind_;
  if (OpTimeStat* stat = StatForTimedOperation(&ctx, *ctx.GetOpTimeStats(), kind)) {
    stat->UpdateWithNewOperationDuration(clock_.Monotonic() - startTs_);
  }
  watch_->End(watchEntry_);
}

OpTimeStat* StatForTimedOperation(const C* ctx, OpTimeStats& stats, const TimedOperation& kind) {
  if (kind == CollectionCopySourceReadOperation) return &stats.CollectionCopySourceReadOpTimeStats;
  if (kind == CollectionCopyDestinationWriteOperation) {
    return &stats.CollectionCopyDestinationWriteOpTimeStats;
  }
  if (kind == CEASourceReadOperation) return &stats.CEASourceReadOpTimeStats;
  if (kind == CEADestinationWriteOperation) return &stats.CEADestinationWriteOpTimeStats;
  if (kind == HotDocStatesReadOperation) return &stats.HotDocStatesReadOpTimeStats;
  if (kind == HotDocRefetchOperation) return &stats.HotDocRefetchOpTimeStats;
  if (kind == HotDocApplyOperation) return &stats.HotDocApplyOpTimeStats;
  invariant::Assert(ctx, false, "timedOp is an unknown operation, %#q", kind.String());
  return nullptr;
}

}  // namespace tandry::tdcontext
