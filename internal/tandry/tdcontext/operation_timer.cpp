#include "internal/tandry/tdcontext/operation_timer.h"

#include <string>
#include <utility>

#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/context.h"

namespace tandry::tdcontext {

operationTimerImpl::operationTimerImpl(const C& ctx)
    : clock_(ctx.clock()), kind_(ctx.GetTimedOp().MustGet()), startTs_(clock_.Monotonic()) {
  // The warning runs on the clock's timer thread with copies of what it logs, so it never
  // touches the timer or the context.
  slowOperationWarningTimer_ = clock_.AfterFunc(
      ctx.HiddenFlags()->SlowOperationWarningThreshold,
      [logger = ctx.GetLogger(), description = kind_.String()] {
        logger.Warn().Str("operationDescription", description).Msg(kSlowOperationMessage);
      });
}

operationTimerImpl::~operationTimerImpl() = default;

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
  slowOperationWarningTimer_.Stop();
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
