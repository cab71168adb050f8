// The auditor's checkpoint: every unfinished stream-hashing collection's aggregator is
// checkpointed in parallel, and only when all succeeded the resume token is persisted.

#include "base/format.h"
#include "internal/tandry/tdotel/attributes.h"
#include "verifier/auditor/auditor.h"

namespace verifier::auditor {

// Works in a fixed order: check preconditions, fan out one DoCheckpoint task per eligible
// aggregator, wait for them, then record and persist the token. With persistence disabled it
// returns success before any check, leaving the timer, the metric and lastResumeToken untouched. A
// null base::Error means success.
base::Error ClusterAuditor::doCheckpoint(const vcontext::Context& ctx,
                                         const std::vector<uint8_t>& token,
                                         const std::string& reason) {
  if (!shared_->settings.EnablePersistence) {
    shared_->l.Trace()
        .Str("checkpointReason", reason)
        .Msg("Skipping checkpoint because persistence is not enabled.");
    return nullptr;
  }
  const base::MonotonicTime start = ctx.clock().Monotonic();
  shared_->l.Debug().Str("checkpointReason", reason).Msg("Doing checkpoint.");
  if (!shared_->isInitialized)
    (void)invariantFailure("cannot do checkpoint before initializing auditor");
  if (token.empty()) (void)invariantFailure("cannot do checkpoint with empty resume token");
  if (!main_.periodicCheckpointTimer) {
    (void)invariantFailure(
        "Periodic checkpoint timer must be initialized before doing any checkpoints");
    return base::New("Periodic checkpoint timer must be initialized before doing any checkpoints");
  }
  // Declared after the timer null check because the destructor dereferences the timer. From here
  // on every return, failed or not, resets the periodic timer and records the elapsed
  // milliseconds, so the interval counts from the end of this checkpoint rather than its start.
  struct OnExit {
    ClusterAuditor& a;
    const vcontext::Context& ctx;
    base::MonotonicTime start;
    ~OnExit() {
      a.main_.periodicCheckpointTimer->Reset(a.shared_->settings.PeriodicCheckpointInterval);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Monotonic() - start);
      a.shared_->metrics.checkpointDurationHistogram.Record(
          ms.count(), tandry::tdotel::WithGlobalAttributes(
                          {tandry::metricsdk::String("clientType", a.main_.clientType.String())}));
    }
  } on_exit{*this, ctx, start};

  auto group = vcontext::NewErrgroup(ctx, shared_->l.CoreLogger());
  const vcontext::Context gctx = group.ctx;
  base::Error walk = ForEachController([&](const shared::ns::UUIDNamespace& ns,
                                           const phase::Collection& p,
                                           hashcontrol::Controller& c) -> base::Error {
    // Controllers that are finished or in another phase add no task; if none qualify, Wait has
    // nothing to wait for and the token is still persisted.
    if (c.IsFinished() || p != phase::StreamHashing) return nullptr;
    // The task can run after this callback has returned, so it captures the pointer by value and
    // not the callback's reference parameters.
    aggregator::HashAggregator* agg = &c.Aggregator();
    group.group->GoWithLogLevel(
        base::Sprintf("checkpoint hash aggregator for %s", base::Sprintf("%s.%s", ns.DB, ns.Coll)),
        eventlog::DebugLevel, [agg, gctx] { return agg->DoCheckpoint(gctx); });
    return nullptr;
  });
  if (walk) (void)invariantFailure("got an error from an infallible ForEachController callback");
  // With three aggregators and one failure, this returns before lastResumeToken or the stored
  // token changes, even if the other two succeeded.
  if (base::Error err = group.group->Wait()) {
    return base::Wrap(
        err,
        base::Sprintf("failed to checkpoint aggregators for a checkpoint triggered by %s", reason));
  }
  // Set before the write below, so a failure there leaves this field holding the new token.
  main_.lastResumeToken = token;
  if (base::Error err = ctx.Failpoints()->TriggerFailpoint(ctx, "BeforeUpdateResumeToken")) {
    return err;
  }
  if (base::Error err = shared_->pclient->UpdateResumeToken(ctx, token)) {
    return base::Wrap(
        err,
        base::Sprintf("failed to persist resume token for a checkpoint triggered by %s", reason));
  }
  // An error from this failpoint reaches the caller even though the token has already been
  // persisted.
  return ctx.Failpoints()->TriggerFailpoint(ctx, "AfterCheckpoint");
}

}  // namespace verifier::auditor
