// OperationTimer: times one database operation of the kind its operation context names. Made by
// C::NewOperationTimer; Stop records the elapsed time into that kind's statistic. If the
// operation is still running after the slow-operation threshold, one warning is logged from the
// clock's timer thread. The operations a thread times on one clock share one scheduled timer, so
// a run of short operations schedules about once a threshold rather than once an operation. One
// thread at a time may use a given timer; Stop may race only with the warning, which guards
// itself.
//
//   std::unique_ptr<OperationTimer> timer = ctx.NewOperationTimer();
//   auto reply = RunFind(ctx, ...);
//   timer->Stop(ctx);

#pragma once

#include <cstdint>
#include <memory>

#include "base/clock.h"
#include "internal/tandry/tdcontext/op_time_stats.h"
#include "internal/tandry/tdcontext/timed_operation.h"

namespace tandry::tdcontext {

class C;

// The message of the slow-operation warning (the link is where operators read what to do).
inline constexpr std::string_view kSlowOperationMessage =
    "A slow operation is running. Please see "
    "https://docs.tandry.example/troubleshooting/slow-operations for more details.";

class OperationTimer {
 public:
  virtual ~OperationTimer() = default;
  // Records the elapsed time into the statistic of the kind that ctx names (ctx is the context
  // the timer was made from) and cancels the pending warning. Later calls do nothing.
  virtual void Stop(const C& ctx) = 0;
};

// The timer of contexts that name no kind: Stop records and logs nothing.
class noopOperationTimer final : public OperationTimer {
 public:
  void Stop(const C&) override {}
};

class slowOperationWatch;

// A started timer. The warning holds its own copies of the logger and kind it logs; destroying
// the timer cancels a warning that has not fired.
class operationTimerImpl final : public OperationTimer {
 public:
  // Starts timing now on ctx's clock, the warning due at the context's
  // SlowOperationWarningThreshold. REQUIRES: ctx names a kind.
  explicit operationTimerImpl(const C& ctx);
  ~operationTimerImpl() override;
  void Stop(const C& ctx) override;

 private:
  base::Clock& clock_;   // the context's clock; outlives the timer
  TimedOperation kind_;  // the kind named when the timer started
  base::MonotonicTime startTs_;
  // The starting thread's watch of clock_, and this operation's entry in it.
  std::shared_ptr<slowOperationWatch> watch_;
  uint64_t watchEntry_ = 0;
  bool stopped_ = false;
};

// The statistic of kind in stats. A kind that is none of the seven is an invariant failure
// "timedOp is an unknown operation, `<text>`" (logged through ctx's logger; ctx may be null);
// if the failure returns (a test replaced the fatal action), null.
OpTimeStat* StatForTimedOperation(const C* ctx, OpTimeStats& stats, const TimedOperation& kind);

}  // namespace tandry::tdcontext
