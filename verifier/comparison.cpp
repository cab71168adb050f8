/*
 * Brings both auditors to a stop at fixed cluster times, compares what they hashed, checks the
 * catalogs and folds the outcomes into one result. CompareDocuments must finish the auditors
 * before it reads their aggregators, and only then opens the guards around the comparison;
 * CompareMetadata opens guards of its own around the checker. In both, errors are held back until
 * the guards have stopped, and the builder is returned along with the error. FinalizeResult sees
 * only the two builders, so its caller has to look at the errors itself.
 */
#include "verifier/comparison.h"

#include <set>

#include "base/format.h"
#include "verifier/auditor/ignorechecker/checker.h"
#include "verifier/phase/phase.h"
#include "verifier/result/checksum_mismatch.h"
#include "verifier/telemetry/events.h"

namespace verifier {

namespace bson = quarro::bson;

namespace {

// Log form of a cluster time: T 5 and I 1 give "{T:5 I:1}".
std::string TimestampFields(bson::Timestamp ts) { return base::Sprintf("{T:%d I:%d}", ts.T, ts.I); }

std::string AuditorName(const auditor::ClusterAuditor& a) {
  return a.IsForSource() ? "srcAuditor" : "dstAuditor";
}

// Runs as a routine of the run group, so the error returned here can become the result of the
// group's Wait. The auditor's name is wrapped into it because that result alone would not tell
// which side failed.
base::Error FinishOne(const vcontext::Context& ctx, const shared::logger::Logger& logger,
                      auditor::ClusterAuditor& a, bson::Timestamp ts) {
  const std::string name = AuditorName(a);
  logger.Debug().Msg(base::Sprintf("Asking %s to finish hashing.", name));
  base::Error err = a.FinishHashing(ctx, ts);
  auto line = logger.Debug();
  if (err) line.Err(err);
  line.Msg(base::Sprintf("The %s finished hashing.", name));
  if (err)
    return base::Wrap(err, base::Sprintf("error returned by the %s FinishHashing method", name));
  return nullptr;
}

// The auditor and the telemetry event each have their own struct of this name, so a counter added
// to one has to be added to the other and copied here.
telemetry::SkippedCollStats SkippedStats(const auditor::ClusterAuditor& a) {
  const auditor::SkippedCollStats s = a.SkippedCollections();
  return {.NumTTLColls = s.NumTTLColls,
          .NumCappedColls = s.NumCappedColls,
          .NumCollatedColls = s.NumCollatedColls};
}

}  // namespace

void ForceBothPhases(const CommitParts& parts, const phase::Verifier& p) {
  parts.Src->ForcePhase(p);
  parts.Dst->ForcePhase(p);
}

// --- Finishing ----------------------------------------------------------------------------------

base::Error finishAuditors(const vcontext::Context& ctx, const CommitParts& parts,
                           bson::Timestamp src_ts, bson::Timestamp dst_ts) {
  {
    // Set as the timeout's cause, so that running out of time can be reported with this text
    // instead of a bare deadline error.
    const base::Error cause =
        base::New(base::Sprintf("auditors did not finish initialization after waiting %s",
                                base::FormatDuration(kAuditorInitializationWait)));
    vcontext::CancelableContext limited =
        vcontext::WithTimeoutCause(ctx, kAuditorInitializationWait, cause);
    // A group of its own, because waiting on RunGroup at this point would also wait for the run
    // loops to end, while here they only need to have started.
    auto [group, gctx] = vcontext::NewErrgroup(limited.ctx, parts.Logger.CoreLogger());
    group->Go("wait for source auditor to enter main run loop",
              [src = parts.Src, gctx] { return src->WaitForRunLoop(gctx); });
    group->Go("wait for destination auditor to enter main run loop",
              [dst = parts.Dst, gctx] { return dst->WaitForRunLoop(gctx); });
    base::Error err = group->Wait();
    // Comes after Wait, when neither routine needs the context any longer, and before the error
    // check, so that the timeout is released on both paths.
    limited.cancel(nullptr);
    if (err) return err;
  }
  if (parts.RunGroup == nullptr) {
    return base::New("cannot finish the auditors: the verifier's run group does not exist");
  }
  const shared::logger::Logger logger = parts.Logger;
  // Finishing joins the group that already holds the run loops, so one Wait collects a failure
  // from either. The closures copy the context, logger and time and hold no reference to parts.
  parts.RunGroup->Go("srcAuditor.FinishHashing", [ctx, logger, src = parts.Src, src_ts] {
    return FinishOne(ctx, logger, *src, src_ts);
  });
  parts.RunGroup->Go("dstAuditor.FinishHashing", [ctx, logger, dst = parts.Dst, dst_ts] {
    return FinishOne(ctx, logger, *dst, dst_ts);
  });
  // Returns only after the run loops have ended as well as the finishing routines. On null,
  // therefore, hashing is over and compareAuditors can read final checksums and counts.
  return parts.RunGroup->Wait();
}

// --- Comparing ----------------------------------------------------------------------------------

base::Error compareAuditors(const CommitParts& parts, result::Builder& builder) {
  const shared::logger::Logger& logger = parts.Logger;
  logger.Debug().Msg("Comparing hash aggregators for source and destination clusters.");
  std::set<std::string> seen;
  base::Error err = parts.Src->ForEachController(
      [&](const shared::ns::UUIDNamespace& ns, const phase::Collection&,
          hashcontrol::Controller& controller) -> base::Error {
        const shared::ns::Namespace plain{ns.DB, ns.Coll};
        // Recorded before the lookup can return early, so the second walk passes over each name
        // the source has, whatever the lookup found. The key is the database and collection name
        // without the UUID.
        seen.insert(plain.String());
        auto [dst_agg, found] = parts.Dst->HashAggregatorForCollection(plain);
        if (!found || dst_agg == nullptr) return nullptr;
        const aggregator::HashAggregator& src_agg = controller.Aggregator();
        std::optional<result::ChecksumMismatch> m =
            result::NewChecksumMismatch(plain, src_agg.Checksum(), dst_agg->Checksum(),
                                        src_agg.DocumentCount(), dst_agg->DocumentCount());
        if (!m) return nullptr;
        builder.AddMismatch(*m);
        logger.Warn()
            .Object("mismatch", *m)
            .Msg("Found mismatch while comparing checksums for a collection.");
        // A mismatch is a finding and not an error: it goes into the builder and the walk moves on
        // to the next collection. An error from this function means that the walk itself failed.
        return nullptr;
      });
  if (err) return base::Wrap(err, "failed to iterate source aggregators");

  // This walk adds nothing to the builder. It looks at destination collections that the source
  // walk did not meet and logs the case where the source skipped one for its TTL index.
  err = parts.Dst->ForEachController([&](const shared::ns::UUIDNamespace& ns,
                                         const phase::Collection&,
                                         hashcontrol::Controller&) -> base::Error {
    const std::string text = shared::ns::Namespace{ns.DB, ns.Coll}.String();
    if (seen.contains(text)) return nullptr;
    for (const auto& reason : parts.Src->SkipReasonsForColl(text)) {
      if (reason != auditor::ignorechecker::TTLIndexType) continue;
      logger.Info()
          .Str("database", ns.DB)
          .Str("collection", ns.Coll)
          .Str("dstCollectionUUID", ns.UUID.String())
          .Msg(
              "The destination collection does not have a TTL index, but the corresponding source "
              "collection does. This means that the TTL index was dropped during the migration; "
              "ignoring destination collection.");
      // One message per collection is enough, even if the source lists several reasons.
      break;
    }
    return nullptr;
  });
  if (err) return base::Wrap(err, "failed to iterate destination aggregators");

  // Set last, so a failed walk leaves the builder without totals.
  builder.SetSrcDocCount(parts.Src->DocumentCount());
  builder.SetDstDocCount(parts.Dst->DocumentCount());
  return nullptr;
}

// --- Guards -------------------------------------------------------------------------------------

postResultGuards::postResultGuards(shared::logger::Logger logger, vcontext::CancelableContext ctx,
                                   vcontext::ErrgroupAndContext group)
    : logger_(std::move(logger)), ctx_(std::move(ctx)), group_(std::move(group)) {}

// Covers an owner that goes away without calling Stop. The routines are canceled and waited for,
// without the exit delay, so that none runs on after the context and group are gone.
postResultGuards::~postResultGuards() {
  if (stopped_) return;
  ctx_.cancel(base::New("post-result guards abandoned"));
  (void)group_.group->Wait();
}

std::unique_ptr<postResultGuards> postResultGuards::Start(const vcontext::Context& ctx,
                                                          const CommitParts& parts,
                                                          bson::Timestamp src_ts,
                                                          bson::Timestamp dst_ts) {
  // A child context lets the guards be canceled without ending the caller's context. The group
  // must be made from it before it is moved into the object.
  vcontext::CancelableContext child = vcontext::WithCancelCause(ctx);
  vcontext::ErrgroupAndContext group = vcontext::NewErrgroup(child.ctx, parts.Logger.CoreLogger());
  std::unique_ptr<postResultGuards> g(
      new postResultGuards(parts.Logger, std::move(child), std::move(group)));
  const vcontext::Context& gctx = g->group_.ctx;
  // The destination's guard is opened only if the source's did open, so openErr_ holds at most one
  // failure.
  if (base::Error err =
          parts.Src->ErrorOnChangeEventsAfterClusterTime(gctx, *g->group_.group, src_ts)) {
    g->openErr_ = base::Wrap(err, "error while opening change stream on the source cluster");
  } else if (base::Error err =
                 parts.Dst->ErrorOnChangeEventsAfterClusterTime(gctx, *g->group_.group, dst_ts)) {
    g->openErr_ = base::Wrap(err, "error while opening change stream on the destination cluster");
  }
  // Ends a source guard that is already running when the destination's fails to open. The object
  // is still returned, so callers go through Stop as usual and read OpenError afterwards.
  if (g->openErr_) g->ctx_.cancel(g->openErr_);
  return g;
}

base::Error postResultGuards::Stop(const std::string& reason) {
  // Set first, so the destructor does not cancel and wait a second time.
  stopped_ = true;
  // The wait is not cut short by the end of the caller's context: the guards must get their
  // chance to see a late change either way.
  (void)ctx_.ctx.clock().SleepFor(base::Context(), kChangeStreamExitDelay);
  logger_.Debug().Msg(base::Sprintf("Canceling both change stream watchers because %s.", reason));
  ctx_.cancel(base::New(base::Sprintf("canceling change stream watchers because %s", reason)));
  base::Error err = group_.group->Wait();
  // The cancellation above is expected to leave Wait without an error, so one that does arrive is
  // passed on as a real failure of a guard.
  if (err) {
    logger_.Warn()
        .AnErr("unexpectedError", err)
        .Msg(
            "Got an unexpected error from the change stream readers that were watching for "
            "unsupported events.");
  } else {
    logger_.Debug().Msg(
        "Canceled change stream readers that were watching for unsupported events. Got no error, "
        "which is expected.");
  }
  return err;
}

// --- The operations -----------------------------------------------------------------------------

std::pair<result::Builder, base::Error> CompareDocuments(const base::Context& ctx,
                                                         const CommitParts& parts,
                                                         bson::Timestamp src_ts,
                                                         bson::Timestamp dst_ts) {
  result::Builder builder;
  parts.Logger.Debug()
      .Str("srcClusterTime", TimestampFields(src_ts))
      .Str("dstClusterTime", TimestampFields(dst_ts))
      .Msg("CompareDocuments was called with the given timestamps.");
  const vcontext::Context vctx = vcontext::Wrap(ctx);
  // No guard is open yet, so this path can return at once. The builder is still empty here.
  if (base::Error err = finishAuditors(vctx, parts, src_ts, dst_ts)) {
    parts.Logger.Debug()
        .AnErr("runGroupErr", err)
        .Msg("Skipping result generation because of an error from the auditors.");
    return {std::move(builder), err};
  }
  std::unique_ptr<postResultGuards> guards = postResultGuards::Start(vctx, parts, src_ts, dst_ts);
  ForceBothPhases(parts, phase::GeneratingResult);
  // The error is kept and not returned at once, because the guards have to be stopped first and
  // the reason given to Stop depends on it.
  base::Error cmp_err = compareAuditors(parts, builder);
  base::Error guard_err = guards->Stop(cmp_err ? "got an error while comparing auditors"
                                               : "document comparison finished");
  // The comparison's own error wins over a guard's. A guard error is returned even when no
  // mismatch was found, since the clusters may have changed past the final times.
  if (cmp_err) return {std::move(builder), cmp_err};
  if (guard_err) return {std::move(builder), guard_err};
  // A guard that never opened watched nothing: the comparison cannot vouch for the clusters.
  return {std::move(builder), guards->OpenError()};
}

std::pair<result::Builder, base::Error> CompareMetadata(const base::Context& ctx,
                                                        const CommitParts& parts,
                                                        bson::Timestamp src_ts,
                                                        bson::Timestamp dst_ts) {
  parts.Logger.Debug()
      .Str("srcClusterTime", TimestampFields(src_ts))
      .Str("dstClusterTime", TimestampFields(dst_ts))
      .Msg("CompareMetadata was called with the given timestamps.");
  const vcontext::Context vctx = vcontext::Wrap(ctx);
  // The guards of CompareDocuments ended within that call, so the metadata check needs its own
  // pair for the same times.
  std::unique_ptr<postResultGuards> guards = postResultGuards::Start(vctx, parts, src_ts, dst_ts);
  result::Builder builder;
  base::Clock& clock = vctx.clock();
  const auto started = clock.Monotonic();
  auto [mismatches, check_err] = parts.MetadataChecker->Run(vctx, src_ts, dst_ts);
  // After a failed check the mismatches are left out, so the builder stays empty and a partial
  // list cannot pass for a full one.
  if (check_err) {
    check_err = base::Wrap(check_err, "failed to perform metadata checks");
  } else {
    parts.Logger.Info()
        .Int("numMismatches", static_cast<int64_t>(mismatches.size()))
        .Str("duration", base::FormatDuration(clock.Monotonic() - started))
        .Msg("Metadata checker finished");
    builder.AddMismatches(mismatches);
  }
  base::Error guard_err =
      guards->Stop(check_err ? "got an error while performing metadata mismatch checks"
                             : "metadata comparison finished");
  if (check_err) return {std::move(builder), check_err};
  if (guard_err) return {std::move(builder), guard_err};
  return {std::move(builder), guards->OpenError()};
}

result::Result FinalizeResult(const CommitParts& parts, const result::Builder& documents,
                              const result::Builder& metadata) {
  result::Result r = result::Builder::Combine({&documents, &metadata});
  // The phase follows the combined result, so a mismatch in either builder is enough for the
  // problem phase on both auditors.
  ForceBothPhases(parts, r.IsSuccess() ? phase::Complete : phase::FoundVerificationProblem);
  telemetry::VerificationSummaryEvent event;
  event.NumCollectionsSkippedOnSrc = SkippedStats(*parts.Src);
  event.NumCollectionsSkippedOnDst = SkippedStats(*parts.Dst);
  event.CollectionMismatchCount = r.MismatchCount(result::CollectionMismatch);
  event.IndexMismatchCount = r.MismatchCount(result::IndexMismatch);
  event.ShardingMismatchCount = r.MismatchCount(result::ShardingMismatch);
  event.ChecksumMismatchCount = r.MismatchCount(result::ChecksumMismatchType);
  if (parts.Settings.Telemetry) {
    // The event is a local, so the pointer is good only during this call. A failed send leaves r
    // as it is: telemetry must not change the verdict.
    if (base::Error err = parts.Settings.Telemetry->Track(&event)) {
      parts.Logger.Debug().Err(err).Msg("Failed to send Verifier Summary telemetry event.");
    }
  }
  return r;
}

}  // namespace verifier
