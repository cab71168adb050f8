// Commit completion: from the phase "waiting for commit to complete" every instance stops its
// oplog monitor and moves to COMMITTED; the coordinator also watches the source for writes after
// the commit time and, once every follower has done its part, brings the destination to its final
// form (temporary collections, hot documents, index checks, constraints, capped sizes, the
// verifier's final comparison, balancers) and last allows writes on it. A follower, its part done,
// waits in "waiting for the coordinator to complete commit" and commits after the coordinator, so
// that no instance reports writes allowed before the coordinator's checks have passed; a failure
// of the coordinator's commit is kept in the global state for the followers to report. Every step
// that changes the sync is persisted before the next, so a restart continues from the persisted
// phase. A failure lifts the source's write block again under dual write blocking.

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "internal/tandry/cea/pipelines.h"
#include "internal/tandry/change_event_application.h"
#include "internal/tandry/changestreammonitor/monitor.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/hotdocs/hot_doc_states.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/lastop/lastop.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/oplogmonitor/oplog_monitor.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/sharding/balancer.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "internal/tandry/verifier.h"
#include "internal/tandry/writeblocking/set_mode.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace phase = resumedata::phase;
namespace smd = syncedmetadata;
using resumedata::phase::Phase;

namespace {

// "map[a:1 b:2]": the reasons in ascending order.
std::string MismatchReasonsText(const std::map<std::string, int64_t>& reasons) {
  // Relies on std::map for the ascending order. No reasons give "map[]".
  std::string out = "map[";
  bool first = true;
  for (const auto& [reason, count] : reasons) {
    if (!first) out += " ";
    first = false;
    out += reason + ":" + std::to_string(count);
  }
  return out + "]";
}

// Subtype 4 is BSON's binary subtype for UUIDs. The value has to carry it to match the UUIDs
// stored in config.collections, where it is used in an $in filter.
bson::Value UUIDValue(const quarrogo::uuid::UUID& uuid) {
  return bson::Value(
      bson::Binary{.Subtype = 4, .Data = {uuid.bytes().begin(), uuid.bytes().end()}});
}

// The values of the data model that commit completion reads once at its start.
struct commitReadings {
  // The defaults stand when the data model has nothing to read. This phase is not one that commit
  // completion accepts, so the phase check then turns the call away.
  Phase phase = phase::Uninitialized;
  bool coordinator = false;
  // Absent until step 19 has recorded it, which is how a restart knows whether to fetch it.
  std::optional<bson::Timestamp> destinationLastOpTs;
  std::optional<bson::Timestamp> commitTs;
  bool reversible = false;
  bool dual = false;
  bool dstBlocked = false;
  bool ignorePreExistingData = false;
  bson::Timestamp changeStreamStartAtTs;
};

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. handleVerificationMismatches adds the reasons of the particular run to it.
const LabeledError& ErrMismatch() {
  static const LabeledError err =
      lbl::LabeledErrorBuilder(
          "failed to commit because the verifier found one or more mismatches between the source "
          "and destination; please see verifier warn-level logs for additional details")
          .WithLabels(lbl::kVerifierMismatch)
          .Build();
  return err;
}

namespace {

// What the coordinator's record of a commit failure depends on, read from the live state.
struct commitStanding {
  bool coordinator = false;
  bool commitAsked = false;      // the commit timestamp is set
  bool failureRecorded = false;  // the last attempt's failure stands
};

// When either part of the data model is absent all three flags stay false, so callers treat the
// instance as not being the coordinator and record nothing.
commitStanding ReadCommitStanding(const syncedmetadata::SyncedMetadata& smd) {
  commitStanding out;
  smd.CallWithReadData([&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
    if (rd == nullptr || gs == nullptr) return;
    out.coordinator = rd->TandryID == gs->Coordinator;
    out.commitAsked = gs->ChangeStreamCommitTs.has_value();
    out.failureRecorded = gs->CommitFailure.has_value();
  });
  return out;
}

// Only warns: the commit's own error is what the caller goes on to return, and a problem with
// recording it must not replace it.
void LogCommitFailureNotRecorded(const tdcontext::C& ctx, const LabeledError& err) {
  ctx.GetLogger().Warn().Err(err).Msg(
      "Failed to record the commit's failure for the other instances of the sync.");
}

}  // namespace

// Wraps finishCommit with what must happen around an attempt: an old recorded failure is cleared
// first, and a new failure lifts the source's write block and is then recorded. A failure to clear
// the old record takes the same failure path without the commit having been tried.
LabeledError Tandry::FinishCommit(const tdcontext::C& ctx) {
  const commitStanding standing = ReadCommitStanding(*syncedMetaData_);
  const bool coordinator = standing.coordinator;
  // A new attempt: the failure of the last one no longer stands for the followers.
  LabeledError err = coordinator && standing.failureRecorded
                         ? persistCommitFailure(ctx, std::nullopt)
                         : LabeledError();
  if (!err) err = finishCommit(ctx);
  if (!err) return nullptr;
  // A follower stopped while it waits leaves the source's write block to the coordinator, whose
  // commit goes on: it neither lifts the block nor asks the operator to.
  if (!coordinator && ctx.Err()) return err;
  // Comes before the recording on purpose: the followers then get the full text, including the
  // request to unblock the source by hand if lifting the block failed.
  err = maybeUnblockSrcWritesOrAugmentCommitErr(ctx, "failed to finish commit", err);
  // The followers wait on the coordinator's commit: they report its failure. An attempt that
  // ends with its context is no failure of the commit.
  if (coordinator && !ctx.Err()) {
    if (LabeledError rerr = persistCommitFailure(ctx, err.Message())) {
      LogCommitFailureNotRecorded(ctx, rerr);
    }
  }
  return err;
}

// Records a failure that happened outside FinishCommit. It counts as a commit failure only on the
// coordinator and only once the commit timestamp is set; an error before that, or one that comes
// with an ended context, is left unrecorded. The text is stored as it is, without the "failed to
// finish commit" prefix.
void Tandry::recordCommitDrainFailure(const tdcontext::C& ctx, const LabeledError& err) {
  if (!err || ctx.Err()) return;
  const commitStanding standing = ReadCommitStanding(*syncedMetaData_);
  if (!standing.coordinator || !standing.commitAsked) return;
  if (LabeledError rerr = persistCommitFailure(ctx, err.Message())) {
    LogCommitFailureNotRecorded(ctx, rerr);
  }
}

// A text records the failure and nullopt clears it, both through one persisted update of the
// global state.
LabeledError Tandry::persistCommitFailure(const tdcontext::C& ctx,
                                          std::optional<std::string> failure) {
  return syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, smd::UpdateGlobalState, dstClient_, Retryer(),
      [&](const tdcontext::C&, resumedata::ResumeData*,
          globalstate::GlobalState* gs) -> LabeledError {
        if (gs == nullptr) return lbl::Newf("there is no global state to record the commit in");
        // Copied and not moved, so running the callback again would store the same text.
        gs->CommitFailure = failure;
        return nullptr;
      });
}

// The phase read at the start decides how much is done. A coordinator in WaitingForCommitComplete
// goes through all the steps; one restarted in WaitingForIndexConstraintEnablement skips steps 7
// to 21 and continues at 22. A follower waits for the coordinator and then goes straight to step
// 24. Any step before 20 may run again after a restart, so a step added there has to tolerate
// repetition.
LabeledError Tandry::finishCommit(const tdcontext::C& ctx) {
  // A test can replace the whole completion here, while the failure handling in FinishCommit still
  // applies.
  if (PhaseWorkForTest.FinishCommit) return PhaseWorkForTest.FinishCommit(ctx);

  // 1. The balancers must not move migrated data any more.
  if (LabeledError err = EnsureBothBalancersAreOffForShardedClusters(
          ctx, NamespaceFilter().get(), IgnorePreExistingData(), ChangeStreamStartAtTs())) {
    return err;
  }

  // 2. The readings.
  commitReadings r;
  // All values are taken in one callback, so they belong to the same state. They are not refreshed
  // later: a step that depends on a phase changed further down has to read it again, as step 22
  // does.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (rd == nullptr || gs == nullptr) return;
        r.phase = rd->SyncPhase;
        r.coordinator = rd->TandryID == gs->Coordinator;
        r.destinationLastOpTs = gs->DestinationLastOpTs;
        r.commitTs = gs->ChangeStreamCommitTs;
        r.reversible = gs->Reversible;
        r.dual = writeblocking::Mode{gs->WriteBlockingMode}.IsDual();
        r.dstBlocked = writeblocking::Mode{gs->WriteBlockingMode}.IncludesDst();
      });
  ctx.GetLogger().Debug().Msg(base::Sprintf("Finishing commit from phase %#q.", r.phase.String()));

  // 3.
  if (r.phase != phase::WaitingForCommitComplete &&
      r.phase != phase::WaitingForIndexConstraintEnablement &&
      r.phase != phase::WaitingForCoordinatorCommit) {
    // The error is returned as well, so that an assertion which does not end the process still
    // stops the commit.
    invariant::Assert(&ctx, false, "FinishCommit should not be called if the phase is %s",
                      r.phase.String());
    return lbl::Newf("FinishCommit should not be called if the phase is %s", r.phase.String());
  }
  // Checked once here because the monitor's start and the hot document step below dereference the
  // timestamp without asking again.
  if (!r.commitTs) {
    invariant::Assert(&ctx, false, "commit completion needs the commit timestamp");
    return lbl::Newf("commit completion needs the commit timestamp");
  }

  // 4. Commit blocked the source already; the block is sent again after a restart.
  if (r.dual) {
    // Also runs on the first pass, when the block is already in place: the request must be
    // harmless to repeat. If a failed attempt lifted the block, this sets it again for the next
    // one.
    if (LabeledError err = writeblocking::SetUserWriteBlockMode(ctx, srcClient_, true, Retryer())) {
      return err;
    }
  }

  // 5.
  if (std::shared_ptr<oplogmonitor::Monitor> m = OplogMonitor()) {
    m->Stop();
    ClearOplogMonitor();
  }

  // 6. The post-commit write monitor runs on a context of its own, ended on every way out, so
  // that its routine is gone before the monitor is.
  tdcontext::CancelableC monitor_ctx = ctx.WithCancel();
  // Declared before the guard below and therefore destroyed after it: on any return the guard
  // cancels the context first and only then is the monitor destroyed. Swapping the two
  // declarations would reverse that. The monitor is constructed on every instance but started only
  // on the coordinator.
  std::optional<changestreammonitor::Monitor> monitor;
  struct endMonitorOnExit {
    tdcontext::CancelableC& c;
    ~endMonitorOnExit() { c.cancel(base::New("commit completion ended")); }
  } end_monitor{monitor_ctx};
  monitor.emplace(srcClient_, retrySettings_, uuidMap_);
  if (r.coordinator) {
    // Watching begins at the commit timestamp itself, however long after it this code runs, so a
    // restart does not leave a gap.
    monitor->Start(monitor_ctx.ctx, *r.commitTs,
                   cea::NewChangeStreamFilter(retrySettings_, NamespaceFilter()));
  }

  if (!r.coordinator) {
    // The follower's part is done: its events are applied up to the commit time and its oplog
    // monitor is stopped. Its phase says so to the coordinator, which waits for that before its
    // checks. The follower commits only once the coordinator has: until then the checks may fail
    // and the destination stays closed to writes.
    if (r.phase != phase::WaitingForCoordinatorCommit) {
      // Persisted before the wait starts, since the coordinator waits in step 7 for this very
      // phase. A follower restarted while waiting already has it and goes directly to the wait.
      if (LabeledError err = persistPhase(ctx, phase::WaitingForCoordinatorCommit)) return err;
    }
    if (LabeledError err = WaitForCoordinatorToCommit(ctx)) return err;
  }

  if (r.coordinator && r.phase == phase::WaitingForCommitComplete) {
    // 7. A follower that committed before it waited for the coordinator counts as ready too.
    if (LabeledError err = WaitForFollowersToReachAnyPhase(
            ctx, dstClient_, {phase::WaitingForCoordinatorCommit, phase::CommitComplete},
            kWaitForever)) {
      return err;
    }
    // 8.
    if (LabeledError err = DropTemporaryCollections(ctx, dstClient_)) {
      return lbl::Wrap(err, "failed to drop tandry's temporary collections");
    }
    // 9.
    if (hotDocStates_) {
      // Reads the hot documents against the commit timestamp, and comes before the verifier's
      // comparison in step 14, which has to see their final form.
      if (LabeledError err = hotDocStates_->RefetchAndApplyHotDocs(ctx, *r.commitTs, uuidMap_)) {
        return lbl::Wrap(err, "Failed to fetch and apply hot docs");
      }
    }
    // 10.
    if (didBuildUserIndexes() &&
        !ctx.VersionFlags().IsEnabled(tdcontext::GlobalVersionFlag::DoNotRunDDLEventApplier)) {
      // Skipped when no user indexes were built or the version flag turns the DDL event applier
      // off. The failpoint belongs to the same branch, so it cannot fire when the check is
      // skipped.
      if (LabeledError err = runIndexCheckerWhenCommitting(ctx)) return err;
      if (base::Error fp = ctx.TriggerFailpoint("UncorrectedIndexesCreated")) {
        return lbl::NewFromError(fp);
      }
    }
    // 11, 12, 13.
    if (CommitHooks.ApplyIndexConstraints) {
      // Called with WaitingForCommitComplete here and a second time with
      // WaitingForIndexConstraintEnablement in step 22; the phase argument is how the hook can
      // tell the two passes apart. ApplyValidationLevels follows the same pattern.
      if (LabeledError err = CommitHooks.ApplyIndexConstraints(ctx, r.phase)) return err;
    }
    if (CommitHooks.ApplyValidationLevels) {
      if (LabeledError err = CommitHooks.ApplyValidationLevels(ctx, r.phase)) return err;
    }
    if (uuidMap_) {
      if (LabeledError err = CollModCappedCollections(ctx, true)) return err;
    }
    // 14, 15, 16.
    auto [documents, derr] = generateDocumentResultIfNeeded(ctx);
    if (derr) return derr;
    if (CommitHooks.ApplyTTLIndexSettings) {
      // Sits between the verifier's two comparisons: what the hook changes cannot disturb the
      // comparison of documents, which is over, but is in place when the metadata is compared.
      if (LabeledError err = CommitHooks.ApplyTTLIndexSettings(ctx)) return err;
    }
    // Takes over the document result from step 14. A mismatch comes back as an error, so the steps
    // that open the destination are not reached.
    if (LabeledError err = finalizeVerifierResultIfNeeded(ctx, documents)) return err;
    // 17.
    if (LabeledError err = maybeEnableBalancerForMigratedCollections(ctx)) {
      return lbl::Wrap(err, "cannot enable balancer for migrated collections");
    }
    // 18.
    if (LabeledError err = maybeReenableBalancers(ctx, r.reversible)) {
      ctx.GetLogger().Warn().Err(err).Msg(
          "Failed to re-enable balancer(s); user must re-enable balancers manually after "
          "migration.");
    }
    // 19.
    if (!r.destinationLastOpTs) {
      // Fetched before step 20 opens the destination, so that writes admitted by that step are not
      // what it picks up. A value recorded by an earlier attempt is kept.
      if (LabeledError err = FetchAndPersistDestinationLastOpTime(ctx)) return err;
    }
    // 20. The phase changes only when the destination accepts writes again.
    if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
            ctx, smd::UpdateResumeData, dstClient_, Retryer(),
            [&](const tdcontext::C& c, resumedata::ResumeData* rd,
                globalstate::GlobalState*) -> LabeledError {
              if (r.dstBlocked) {
                if (LabeledError uerr =
                        writeblocking::SetUserWriteBlockMode(c, dstClient_, false, Retryer())) {
                  // Returns before UpdatePhase, so a failed unblock leaves the phase where it was
                  // and the next attempt comes through this step again.
                  return uerr;
                }
              }
              rd->UpdatePhase(&c, phase::WaitingForIndexConstraintEnablement, c.clock());
              return nullptr;
            })) {
      return err;
    }
    ctx.GetLogger().Info().Msg("Writes to the destination cluster are allowed again.");
    // 21.
    sendAllowedDstWritesEvent(ctx);
  }

  // 22.
  const std::string now = getCurrentPhaseFromMetadata();
  if (r.coordinator && now == phase::WaitingForIndexConstraintEnablement.String()) {
    if (LabeledError err =
            finalizeIndexesAndMetadata(ctx, phase::WaitingForIndexConstraintEnablement)) {
      return err;
    }
    if (CommitHooks.ApplyValidationLevels) {
      if (LabeledError err =
              CommitHooks.ApplyValidationLevels(ctx, phase::WaitingForIndexConstraintEnablement)) {
        return err;
      }
    }
  }

  // 23.
  if (r.coordinator) {
    // Comes before the state changes, so an error from the monitor keeps the sync from becoming
    // COMMITTED. Only the coordinator has started its monitor.
    if (LabeledError err = monitor->Cancel(ctx)) return err;
  }

  // 24.
  if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
          ctx, smd::UpdateResumeData, dstClient_, Retryer(),
          [](const tdcontext::C& c, resumedata::ResumeData* rd,
             globalstate::GlobalState*) -> LabeledError {
            // A refused transition returns before anything is altered. State and phase are then
            // changed in the same persisted update, so a restart cannot find one without the
            // other.
            if (LabeledError invalid = rd->ValidateStateTransition(resumedata::StateCommitting,
                                                                   resumedata::StateCommitted)) {
              return invalid;
            }
            rd->TransitionState(&c, resumedata::StateCommitted);
            rd->UpdatePhase(&c, phase::CommitComplete, c.clock());
            return nullptr;
          })) {
    return err;
  }

  // 25.
  if (LastOpFetchingService) {
    if (LabeledError err = LastOpFetchingService->Stop(ctx)) {
      return lbl::Wrap(err, "failed to stop the source cluster last operation fetching service");
    }
  }
  // 26.
  if (r.coordinator) sendCommittedEvent(ctx);
  ctx.GetLogger().Info().Msg("Commit completed.");

  // 27.
  WarnAboutPersistedQuerySettingsIfNeeded(ctx);
  return nullptr;
}

// The failpoint comes first, so a test can fail the commit after the destination was opened but
// before any constraint is enabled. The dummy indexes are dropped before the constraints are
// applied, and no error from that drop is looked at here.
LabeledError Tandry::finalizeIndexesAndMetadata(const tdcontext::C& ctx, const Phase& p) {
  if (base::Error fp = ctx.TriggerFailpoint("WaitingForIndexConstraintEnablement")) {
    return lbl::NewFromError(fp);
  }
  if (uuidMap_) DropDummyTandryIndexes(ctx);
  if (CommitHooks.ApplyIndexConstraints) {
    if (LabeledError err = CommitHooks.ApplyIndexConstraints(ctx, p)) {
      return lbl::Wrap(err, "failed to enable index constraints");
    }
  }
  return nullptr;
}

// Returns the pair of source time and destination time for a comparison. The source is compared at
// the commit timestamp, the same on each call, while the destination's last operation time is
// fetched anew. The metadata comparison therefore gets its own destination time, taken after the
// TTL settings were applied, instead of reusing that of the documents.
std::pair<std::pair<bson::Timestamp, bson::Timestamp>, LabeledError> Tandry::getVerifierTimestamps(
    const tdcontext::C& ctx, std::string_view calling_context) {
  std::optional<bson::Timestamp> commit_ts;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) commit_ts = gs->ChangeStreamCommitTs;
      });
  if (!commit_ts) return {{}, lbl::Newf("there is no commit timestamp to verify at")};
  auto [dst_ts, err] = lastop::GetLastOpTimeAndSyncShardClusterTime(
      ctx, dstClient_, std::nullopt, true, calling_context, Retryer());
  if (err) {
    return {{},
            lbl::Wrap(err, "failed to get final opTime from destination cluster for verification")};
  }
  return {{*commit_ts, dst_ts}, nullptr};
}

// A null result with no error means that there is no verifier, and finalizeVerifierResultIfNeeded
// then has nothing to do either. With a verifier, either a result or an error comes back.
std::pair<VerifierComparisonResultPtr, LabeledError> Tandry::generateDocumentResultIfNeeded(
    const tdcontext::C& ctx) {
  if (base::Error fp = ctx.TriggerFailpoint("StartCheckingVerifierResults")) {
    return {nullptr, lbl::NewFromError(fp)};
  }
  std::shared_ptr<Verifier> v = GetVerifier();
  if (!v) return {nullptr, nullptr};
  auto [times, terr] = getVerifierTimestamps(ctx, "generateDocumentResultIfNeeded");
  if (terr) return {nullptr, terr};
  const base::Time start = ctx.clock().Now();
  auto [result, err] = v->CompareDocuments(ctx, times.first, times.second);
  const base::Duration took = ctx.clock().Now().Sub(start);
  // Set for failures too, and covers the document comparison alone; the time of the metadata
  // comparison is only logged.
  Stats->SetVerifierResultGenerationExecutionTime(took);
  if (err) {
    // Only the failure is recorded here. Success is not set until the metadata comparison has also
    // passed and the final result exists.
    Stats->SetVerifierResultGenerationSuccess(false);
    ctx.GetLogger().Info().Msg(base::Sprintf("Verifier document comparison failed in %v.", took));
    return {nullptr,
            lbl::Wrap(err, "verifier failed to compare documents").WithLabels(lbl::kVerifierError)};
  }
  ctx.GetLogger().Info().Msg(
      base::Sprintf("Verifier document result generation succeeded in %v.", took));
  if (base::Error fp = ctx.TriggerFailpoint("DocumentComparisonComplete")) {
    return {nullptr, lbl::NewFromError(fp)};
  }
  return {std::move(result), nullptr};
}

// Second half of the verification: compares the metadata, joins it with the document result and
// turns a mismatch into the commit's error.
LabeledError Tandry::finalizeVerifierResultIfNeeded(const tdcontext::C& ctx,
                                                    const VerifierComparisonResultPtr& documents) {
  std::shared_ptr<Verifier> v = GetVerifier();
  if (!v) return nullptr;
  invariant::Assert(&ctx, documents != nullptr,
                    "Must have a document result if there is a verifier");
  // The verifier is looked up again here, separately from step 14, so the missing result is also
  // returned as an error and never reaches FinalizeResult.
  if (!documents) return lbl::Newf("Must have a document result if there is a verifier");
  auto [times, terr] = getVerifierTimestamps(ctx, "finalizeVerifierResultIfNeeded");
  if (terr) return terr;
  if (base::Error fp = ctx.TriggerFailpoint("MetadataComparisonStart")) {
    return lbl::NewFromError(fp);
  }
  const base::Time start = ctx.clock().Now();
  auto [metadata, err] = v->CompareMetadata(ctx, times.first, times.second);
  const base::Duration took = ctx.clock().Now().Sub(start);
  if (err) {
    Stats->SetVerifierResultGenerationSuccess(false);
    ctx.GetLogger().Info().Msg(base::Sprintf("Verifier metadata comparison failed in %v.", took));
    return lbl::Wrap(err, "verifier failed to compare metadata").WithLabels(lbl::kVerifierError);
  }
  ctx.GetLogger().Info().Msg(
      base::Sprintf("Verifier metadata result generation succeeded in %v.", took));
  const VerifierFinalResult final_result = v->FinalizeResult(documents, metadata);
  ctx.GetLogger().Info().Msg("Verifier result generation succeeded");
  // True means that a result was produced, not that the clusters agree: a run that found
  // mismatches sets it as well.
  Stats->SetVerifierResultGenerationSuccess(true);
  if (!final_result.Success) return handleVerificationMismatches(ctx, *v, final_result);
  return nullptr;
}

// Always ends in an error. Normally that is ErrMismatch with the reasons added, for example
// "map[a:1 b:2]" for one case of a and two of b. With the hidden flag the sync first moves to its
// analysis state and the verifier examines the mismatches; if one of those extra steps fails, its
// error is returned instead of the mismatch.
LabeledError Tandry::handleVerificationMismatches(const tdcontext::C& ctx, Verifier& verifier,
                                                  const VerifierFinalResult& result) {
  const LabeledError mismatch =
      lbl::NewFromErrorWithMsg(ErrMismatch().ToError(), MismatchReasonsText(result.MismatchReasons),
                               {lbl::kVerifierMismatch, lbl::kNonTransientError});
  if (ctx.HiddenFlags()->ReportVerificationDocumentMismatches) {
    if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
            ctx, smd::UpdateResumeData, dstClient_, Retryer(),
            [](const tdcontext::C& c, resumedata::ResumeData* rd,
               globalstate::GlobalState*) -> LabeledError {
              // Persisted before the analysis begins, so the state is already visible while it
              // runs and after a restart in the middle of it.
              rd->TransitionState(&c, resumedata::StateAnalyzingFailedVerification);
              rd->UpdatePhase(&c, phase::AnalyzingDocumentMismatches, c.clock());
              return nullptr;
            })) {
      return lbl::Wrapf(err, "failed to transition to state %s",
                        resumedata::StateAnalyzingFailedVerification);
    }
    if (base::Error fp = ctx.TriggerFailpoint("AnalyzingDocumentMismatches")) {
      return lbl::NewFromError(fp);
    }
    if (LabeledError err = verifier.AnalyzeDocumentMismatches(ctx, result)) {
      return lbl::Wrap(err, "verifier failed to analyze document mismatches")
          .WithLabels(lbl::kVerifierError);
    }
  }
  return mismatch;
}

// Has work only when pre-existing data was ignored, the destination is sharded, its balancer is on
// and the UUID map exists; in any other case it returns without an error and without a change.
LabeledError Tandry::maybeEnableBalancerForMigratedCollections(const tdcontext::C& ctx) {
  if (!IgnorePreExistingData()) return nullptr;
  auto [sharded, serr] = util::topologyutil::IsShardedCluster(ctx, retrySettings_, dstClient_);
  if (serr) return lbl::Wrap(serr, "failed to get destination cluster type");
  if (!sharded) return nullptr;
  // Asked before step 18 re-enables balancers, so the answer does not include what that step does.
  auto [off, oerr] = util::sharding::IsBalancerOff(ctx, retrySettings_, dstClient_);
  if (oerr) return oerr;
  if (off || !uuidMap_) return nullptr;
  std::vector<quarrogo::uuid::UUID> uuids;
  for (const globalstate::UUIDEntry* e : uuidMap_->GetAllCachedEntries()) {
    // Entries dropped on the destination have no collection left to change.
    if (!e->IsDroppedOnDestination()) uuids.push_back(e->DstUUID);
  }
  // Avoids a query whose $in list is empty and could match nothing.
  if (uuids.empty()) return nullptr;
  auto [namespaces, err] = getCollectionsWithBalancerDisabled(ctx, uuids);
  if (err) return err;
  for (const std::string& ns : namespaces) {
    // An error leaves the namespaces before it already changed. The next attempt queries again and
    // works from the list as it then is, not from this one.
    if (LabeledError serr2 =
            util::sharding::SetBalancerStatusForCollection(ctx, Retryer(), dstClient_, ns, true)) {
      return serr2;
    }
  }
  return nullptr;
}

// Looks the collections up in config.collections by UUID and returns their _id, which the caller
// uses as the namespace. A collection qualifies only if permitMigrations is explicitly false; one
// without the field does not match. The $not over $unsplittable is true when that field is missing
// or false, so only collections marked unsplittable are left out.
std::pair<std::vector<std::string>, LabeledError> Tandry::getCollectionsWithBalancerDisabled(
    const tdcontext::C& ctx, const std::vector<quarrogo::uuid::UUID>& uuids) {
  bson::A in;
  for (const quarrogo::uuid::UUID& u : uuids) in.push_back(UUIDValue(u));
  const bson::D cmd{
      {"find", "collections"},
      {"filter",
       bson::D{{"$and", bson::A{bson::D{{"uuid", bson::D{{"$in", in}}}},
                                bson::D{{"permitMigrations", bson::D{{"$eq", false}}}},
                                bson::D{{"$expr", bson::D{{"$not", "$unsplittable"}}}}}}}}};
  using Found = std::vector<std::string>;
  // A retry repeats the whole command, and each attempt fills a list of its own, so a cursor that
  // breaks halfway contributes no partial names.
  auto [found, err] =
      retry::New<Found>(retrySettings_)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField("config")
          .WithCollectionLogField("collections")
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Getting collections for which balancer is disabled.",
              [&](const tdcontext::C& c, retry::State&) -> std::pair<Found, LabeledError> {
                auto [cursor, e] =
                    dstClient_->UnsafeDatabase("config")->RunCommandCursorWithoutCollectionUUID(
                        c, cmd);
                if (e)
                  return {{}, lbl::Wrap(e, "failed to list collections with balancer disabled")};
                Found out;
                while (cursor->Next(c)) {
                  const quarro::bsoncore::Document doc(cursor->Current);
                  // A document whose _id is not a string is passed over without an error.
                  if (std::optional<std::string> id = doc.Lookup("_id").StringValueOK()) {
                    out.push_back(*id);
                  }
                }
                // Next returns false both at the end of the results and on a failure, so the
                // cursor's error has to be asked for. It is kept before Close, whose own outcome
                // is ignored and cannot hide it.
                LabeledError cerr;
                if (base::Error ce = cursor->Err()) cerr = lbl::NewFromError(ce);
                (void)cursor->Close(c);
                if (cerr)
                  return {{}, lbl::Wrap(cerr, "failed to list collections with balancer disabled")};
                return {std::move(out), nullptr};
              });
  if (err) return {{}, lbl::Wrap(err, "failed to get collections with balancer disabled")};
  return {std::move(found), nullptr};
}

// Returns the commit's error in either case. If the block could not be lifted, that second failure
// is only logged, and the message grows from "failed to finish commit" to one that also asks the
// operator to unblock the source.
LabeledError Tandry::maybeUnblockSrcWritesOrAugmentCommitErr(const tdcontext::C& ctx,
                                                             std::string message,
                                                             const LabeledError& err) {
  if (LabeledError uerr = maybeUnblockSrcWritesOnCommitFailure(ctx)) {
    ctx.GetLogger().Warn().Err(uerr).Msg("Failed to revert src write block after commit failed.");
    message += base::Sprintf(
        "; please manually unblock writes on the source cluster with `setUserWriteBlockMode` - %s",
        writeblocking::kSetUserWriteBlockModeDocs);
  }
  return lbl::Wrap(err, std::move(message));
}

// Success also covers the case in which there was nothing to lift, so the caller asks for manual
// help only after a real failure. The failpoint simulates such a failure before anything is sent.
LabeledError Tandry::maybeUnblockSrcWritesOnCommitFailure(const tdcontext::C& ctx) {
  if (base::Error fp = ctx.TriggerFailpoint("UnblockSrcWritesOnCommitFailure")) {
    return lbl::NewFromError(fp);
  }
  bool dual = false;
  // Reads the mode from the live state, since FinishCommit can get here without finishCommit
  // having taken its readings. With no global state the mode counts as not dual and the source is
  // left alone.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) dual = writeblocking::Mode{gs->WriteBlockingMode}.IsDual();
      });
  if (!dual) return nullptr;
  return writeblocking::SetUserWriteBlockMode(ctx, srcClient_, false, Retryer());
}

}  // namespace tandry
