// The phase runner: the replication routine group of one generation and the walk through the
// phase table, with the functions of the phases up to commit. Each phase function ends by
// persisting the next phase, so a restarted instance continues where it stopped.

#include <atomic>
#include <limits>

#include "base/format.h"
#include "base/ticker.h"
#include "internal/routinestate/routinestate.h"
#include "internal/tandry/cea/pipelines.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/partitions/store.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/telemetry_events.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/uuid_map_persisted_data.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace phase = resumedata::phase;
namespace smd = syncedmetadata;
using resumedata::phase::Phase;

namespace {

// The walk reports its normal end with this error instead of null, and Replicate turns it back
// into null after group.Wait(). It is one static object, so base::Is can tell it from a failure or
// a cancellation.
const base::Error& errReplicationFinishedNormally() {
  static const base::Error err = base::NewSentinel("replication finished normally");
  return err;
}

// What the walk does for one phase: the optional hook, then the failpoint, then one of the two run
// functions, picked by the instance's role. Both run functions must be set, because the walk calls
// the chosen one without a null check.
struct phaseDefinition {
  std::string_view failpointName;
  // Null means the phase has no entry step. The hook returns nothing, so it cannot stop the walk
  // and has to deal with its own failures.
  void (Tandry::*beforeFailpoint)(const tdcontext::C&) = nullptr;
  LabeledError (Tandry::*runPhaseForCoordinator)(const tdcontext::C&);
  LabeledError (Tandry::*runPhaseForFollower)(const tdcontext::C&);
};

struct phaseRow {
  const Phase* phase;
  phaseDefinition definition;
};

// The runnable phases in order; "commit completed" ends the walk and the reverse and analysis
// phases have no row.
const std::vector<phaseRow>& phaseTable() {
  // Only the initialization row and the row that waits for change event application have different
  // functions for coordinator and follower. The last two rows both run FinishCommit, so a restart
  // in either of those phases takes up the commit again. The uninitialized phase has no row
  // either, so a real phase must be recorded before the walk starts.
  static const std::vector<phaseRow> table = {
      {&phase::InitializingCollectionsAndIndexes,
       {"InitializingCollectionsAndIndexes", nullptr,
        &Tandry::runInitializingCollectionsAndIndexesPhaseForCoordinator,
        &Tandry::runInitializingCollectionsAndIndexesPhaseForFollower}},
      {&phase::CollectionCopy,
       {"CollectionCopy", &Tandry::preCollectionCopyPhase, &Tandry::runCollectionCopyPhase,
        &Tandry::runCollectionCopyPhase}},
      {&phase::WaitingToStartChangeEventApplication,
       {"WaitingToStartChangeEventApplication", &Tandry::sendEnteredCEAEvent,
        &Tandry::runWaitingToStartChangeEventApplicationPhaseForCoordinator,
        &Tandry::runWaitingToStartChangeEventApplicationPhaseForFollower}},
      {&phase::ChangeEventApplication,
       {"ChangeEventApplication", nullptr, &Tandry::runChangeEventApplicationPhase,
        &Tandry::runChangeEventApplicationPhase}},
      {&phase::WaitingForCommitComplete,
       {"WaitingForCommitComplete", nullptr, &Tandry::runWaitingForCommitCompletePhase,
        &Tandry::runWaitingForCommitCompletePhase}},
      {&phase::WaitingForIndexConstraintEnablement,
       {"WaitingForIndexConstraintEnablement", nullptr, &Tandry::FinishCommit,
        &Tandry::FinishCommit}},
      {&phase::WaitingForCoordinatorCommit,
       {"WaitingForCoordinatorCommit", nullptr, &Tandry::FinishCommit, &Tandry::FinishCommit}},
  };
  return table;
}

// Looks the phase up by its text, the form in which the metadata hands it over. The result refers
// into the static table, which is not changed after it is built, so the walk may hold it while the
// phase runs.
const phaseDefinition& getPhaseDefinition(const tdcontext::C& ctx, const std::string& current) {
  for (const phaseRow& row : phaseTable()) {
    if (row.phase->String() == current) return row.definition;
  }
  invariant::Assert(&ctx, false, "unknown tandry phase %#q", current);
  // Reached only when a test replaced the fatal action: the walk then stops at the last row.
  return phaseTable().back().definition;
}

// Gives the seconds and the increment in braces for the log: T = 100 and I = 2 become "{100 2}".
std::string TimestampText(const quarro::bson::Timestamp& ts) {
  return base::Sprintf("{%d %d}", ts.T, ts.I);
}

}  // namespace

// --- The routine group ---------------------------------------------------------------------------

LabeledError Tandry::Replicate(const tdcontext::C& ctx) {
  // Every way out ends the routine's record in "Done", also those before it is marked running
  // (a pause that cancels this generation during the sleep waits for that), except the refusal
  // of a second copy, which leaves the running one's record alone.
  struct doneOnExit {
    Tandry* td;
    const tdcontext::C& ctx;
    bool owned = true;
    // The guard is declared before the routine group and so is destroyed after it: the record
    // turns to "Done" only once the group object is gone. Pause waits for this routine to exit
    // before it stops the last-operation service.
    ~doneOnExit() {
      if (owned) td->mainRoutineState_->TransitionToDone(ctx);
    }
  } done{this, ctx};
  // The test hook replaces the whole body and the record is not marked running here, but the guard
  // above still ends it in "Done".
  if (ReplicateForTest) return ReplicateForTest(ctx);
  if (base::Error fp = ctx.TriggerFailpoint("ReplicateError")) {
    return lbl::NewFromErrorWithLabels(fp, {lbl::kNonTransientError, lbl::kServerError});
  }
  // Zero or a negative duration skips the sleep. The sleep takes the context, and an error from it
  // ends the generation before anything has been started.
  const base::Duration sleep = ctx.HiddenFlags()->TandrySleepBeforeInitDuration;
  if (sleep > base::Duration{0}) {
    ctx.GetLogger().Info().Msg(
        base::Sprintf("tandry is sleeping for %dms before initialization",
                      std::chrono::duration_cast<std::chrono::milliseconds>(sleep).count()));
    if (base::Error e = ctx.clock().SleepFor(ctx, sleep)) return lbl::NewFromError(e);
  }
  if (LabeledError err = mainRoutineState_->TransitionToRunning(ctx)) {
    // Must be cleared before the return, since the guard's destructor runs on this path too.
    done.owned = false;
    return lbl::Wrap(err, "this Tandry is already running replication");
  }

  // From here on the setup steps get the group's context rather than the caller's, which ties what
  // they start to this generation.
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, "tandry replication");
  const tdcontext::C& gctx = group.Ctx();

  // The service is a member, so a later generation that finds it set runs the same object again
  // after a pause has stopped it. Without a source client none is made, and the step below turns
  // that into an error.
  if (!LastOpFetchingService && srcClient_) {
    LastOpFetchingService = lastop::NewService(retrySettings_, srcClient_);
  }
  LabeledError lastop_err =
      LastOpFetchingService ? LastOpFetchingService->Run(gctx) : lbl::Newf("no source client");
  if (lastop_err) {
    return lbl::Wrap(lastop_err,
                     "Failed to start task to retrieve the source cluster's last operation time.");
  }

  // Adds a routine that calls the work once per tick. The interval and the work are moved or
  // copied into the routine because it outlives this helper's call, whereas the group is only used
  // by reference during the call.
  auto periodic = [&](std::string name, base::Duration every, PhaseWork::Fn work) {
    group.NewRoutine(std::move(name), [every, work = std::move(work)](const tdcontext::C& rctx) {
      base::Ticker ticker(rctx.clock(), every);
      while (true) {
        auto tick = ticker.C().Recv(rctx);
        // The loop has no successful way out: a failed receive returns its own error, and an empty
        // one returns the context's error.
        if (!tick) return lbl::NewFromError(tick.error());
        if (!*tick) return lbl::NewFromError(rctx.Err());
        if (!work) continue;
        // A failed report is logged and tried again at the next tick; returning the error would
        // end this routine over a mere report.
        if (LabeledError err = work(rctx)) {
          rctx.GetLogger().Warn().Err(err).Msg("A periodic replication report failed.");
        }
      }
    });
  };
  // Each of the three reporters has a test hook that runs at the interval given here in place of
  // the real one.
  if (PhaseWorkForTest.LogReplicationProgress) {
    periodic("replication progress logger", constants::OpTimeStatsWindowSize,
             PhaseWorkForTest.LogReplicationProgress);
  } else {
    startLoggingReplicationProgress(gctx, group, constants::OpTimeStatsWindowSize);
  }
  if (PhaseWorkForTest.PollServerStatus) {
    periodic("server status poller", kServerStatusPollInterval, PhaseWorkForTest.PollServerStatus);
  } else {
    startPollingServerStatus(gctx, group);
  }
  if (PhaseWorkForTest.SendHeartbeat) {
    periodic("telemetry heartbeat", HeartbeatInterval, PhaseWorkForTest.SendHeartbeat);
  } else {
    startTelemetryHeartbeat(gctx, group);
  }
  // Pause clears the monitor again once the replication task has ended, so each generation decides
  // anew whether to start one.
  maybeStartOplogMonitor(gctx, group);
  // Read before the walk is launched, so it is the phase this generation starts from and not one
  // that the walk has moved on to.
  const std::string current = getCurrentPhaseFromMetadata();

  // These three steps finish before the "run" routine is added, so no phase function runs ahead of
  // them, and a failure in one keeps the walk from starting.
  if (LabeledError err = CreateResumeDataColl(gctx)) return err;
  if (LabeledError err = CreateUUIDMapColl(gctx)) return err;
  if (LabeledError err = CreatePartitionColl(gctx, Retryer())) return err;

  // Only a generation that starts past initialization prepares the hot document states here. The
  // initialization phase does it itself at its end, so starting in "collection copy" takes this
  // branch, while starting in the initialization phase does not.
  if (current != phase::Uninitialized.String() &&
      current != phase::InitializingCollectionsAndIndexes.String()) {
    if (LabeledError err = initHotDocumentStates(gctx)) return err;
  }

  // Added last, when the service, the reporters and the collections have been dealt with.
  group.NewRoutine("run", [this](const tdcontext::C& rctx) { return runFromCurrentPhase(rctx); });
  LabeledError err = group.Wait();
  // Only the walk's own end counts as success. Other errors, a pause's cancellation among them, go
  // to the caller unchanged.
  if (err && base::Is(err, errReplicationFinishedNormally())) return nullptr;
  return err;
}

// --- The walk ------------------------------------------------------------------------------------

LabeledError Tandry::runFromCurrentPhase(const tdcontext::C& ctx) {
  // A generation that starts with the commit already completed skips the loop and reports the
  // normal end at once.
  std::string current = getCurrentPhaseFromMetadata();
  ctx.GetLogger().Info().Str("phase", current).Msg("Starting Tandry.");
  while (current != phase::CommitComplete.String()) {
    const phaseDefinition& row = getPhaseDefinition(ctx, current);
    ctx.GetLogger().Info().Msg(base::Sprintf("Starting %s phase.", current));
    // The hook comes before the failpoint, so its effects have happened even when the failpoint
    // ends the walk. A restart in the same phase runs it again.
    if (row.beforeFailpoint != nullptr) (this->*row.beforeFailpoint)(ctx);
    if (base::Error fp = ctx.TriggerFailpoint(std::string(row.failpointName))) {
      return lbl::NewFromError(fp);
    }
    // The role is asked for again in each phase rather than kept from the start of the walk.
    const bool coordinator = syncedMetaData_->IsCoordinator();
    LabeledError err = coordinator ? (this->*row.runPhaseForCoordinator)(ctx)
                                   : (this->*row.runPhaseForFollower)(ctx);
    if (err) return err;
    // The next phase is whatever the phase function has recorded, not the next row of the table. A
    // function that returned null without recording a new phase would be run again.
    current = getCurrentPhaseFromMetadata();
  }
  return lbl::NewFromError(errReplicationFinishedNormally());
}

// Reached from Replicate on a restart past initialization, and from both initialization functions
// otherwise, so the states are set up before collection copy or a later phase runs.
LabeledError Tandry::initHotDocumentStates(const tdcontext::C& ctx) {
  if (PhaseWorkForTest.InitializeHotDocumentStates) {
    return PhaseWorkForTest.InitializeHotDocumentStates(ctx);
  }
  return InitHotDocStates(ctx);
}

LabeledError Tandry::runPhaseWork(const tdcontext::C& ctx, const PhaseWork::Fn& fn,
                                  std::string_view what) {
  // The callers in this file test the hook before they call, so they leave through this line.
  if (fn) return fn(ctx);
  ctx.GetLogger()
      .Warn()
      .Str("work", what)
      .Msg(
          "This build does not include the work of this phase; replication waits until it is "
          "stopped.");
  // With no work to run, the routine blocks until it is cancelled and returns the cause. Returning
  // null instead would let the caller record the next phase as if the work had been done.
  ctx.Wait();
  return lbl::NewFromError(ctx.Err());
}

// Phase functions call this as their last step. If an earlier step fails, the old phase stays
// recorded and the next generation repeats the whole phase, so those steps must bear repetition.
LabeledError Tandry::persistPhase(const tdcontext::C& ctx, const Phase& next) {
  return syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, smd::UpdatePhaseField, dstClient_, Retryer(),
      [&](const tdcontext::C& c, resumedata::ResumeData* rd, globalstate::GlobalState*) {
        // Without resume data the change is refused with an error, since the next line would
        // dereference null.
        if (rd == nullptr) return lbl::Newf("there is no resume data to record the phase in");
        rd->UpdatePhase(&c, next, c.clock());
        return LabeledError();
      });
}

// --- Initializing collections and indexes -------------------------------------------------------

LabeledError Tandry::runInitializingCollectionsAndIndexesPhaseForCoordinator(
    const tdcontext::C& ctx) {
  if (LabeledError err = UpdateGlobalStateReplicatorListAndMap(ctx)) return err;
  WarnAboutPersistedQuerySettingsIfNeeded(ctx);
  LabeledError init_err = PhaseWorkForTest.InitializeCollectionsAndIndexes
                              ? runPhaseWork(ctx, PhaseWorkForTest.InitializeCollectionsAndIndexes,
                                             "destination initialization")
                              : InitializeCollectionsAndIndexes(ctx);
  if (init_err) return init_err;
  // The source baseline comes before the destination's search indexes are created, and both come
  // before the phase is recorded, so a failure in either repeats the initialization.
  if (LabeledError err = MaybeEstablishSourceSearchIndexBaseline(ctx)) return err;
  if (LabeledError err = MaybeCreateDestinationSearchIndexes(ctx)) return err;
  std::vector<const smd::PersistedData*> persisted;
  // Declared outside the block below because the list keeps a pointer to its content, which has to
  // live until the persist call has returned.
  std::optional<uuidMapPersistedData> map_data;
  if (uuidMap_) {
    map_data.emplace(uuidMap_);
    persisted.push_back(&*map_data);
  }
  // The UUID map goes into the same call as the new phase. Followers wait for the coordinator to
  // reach collection copy and then restore the map, so the phase must not become visible without
  // it. With no map the list is empty and only the resume data is written.
  if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
          ctx, smd::UpdateResumeData, dstClient_, Retryer(),
          [&](const tdcontext::C& c, resumedata::ResumeData* rd, globalstate::GlobalState*) {
            if (rd == nullptr) return lbl::Newf("there is no resume data to record the phase in");
            rd->UpdatePhase(&c, phase::CollectionCopy, c.clock());
            return LabeledError();
          },
          persisted)) {
    return err;
  }
  if (LabeledError err = initHotDocumentStates(ctx)) return err;
  // With namespaces in this flag the walk ends here with the automatic-pause error. Collection
  // copy is already recorded by then, so the next generation starts there and does not initialize
  // again.
  if (ctx.HiddenFlags()->NssToSkipPresplitting.Len() == 0) return nullptr;
  return errAutomaticPause();
}

LabeledError Tandry::runInitializingCollectionsAndIndexesPhaseForFollower(const tdcontext::C& ctx) {
  std::string id;
  std::string coordinator;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (rd != nullptr) id = rd->TandryID;
        if (gs != nullptr) coordinator = gs->Coordinator;
      });
  // Nothing is restored before the coordinator has recorded collection copy, because it records
  // that phase after its own initialization and together with the UUID map. The wait has no time
  // limit.
  if (LabeledError err =
          WaitForCoordinatorToReachPhase(ctx, dstClient_, phase::CollectionCopy, kWaitForever)) {
    return err;
  }
  if (LabeledError err = syncedMetaData_->RestoreGlobalState(ctx, id, retrySettings_, dstClient_)) {
    return err;
  }
  if (LabeledError err = initHotDocumentStates(ctx)) return err;
  if (LabeledError err = RestoreUUIDMap(ctx)) return err;
  // Uses the coordinator's identifier read at the top. The statistics object and the destination
  // client are dereferenced unchecked, so both must exist by now.
  if (LabeledError err =
          Stats->PopulateCollectionStatsFromCoordinator(ctx, *dstClient_, coordinator, id)) {
    return err;
  }
  const int streams = ctx.HiddenFlags()->NumCRUDChangeStreams;
  LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, smd::UpdatePhaseField, dstClient_, Retryer(),
      [&](const tdcontext::C& c, resumedata::ResumeData* rd, globalstate::GlobalState* gs) {
        // The global state is required as well as the resume data, because the change stream start
        // time is taken from it.
        if (rd == nullptr || gs == nullptr) {
          return lbl::Newf("there is no resume data to record the phase in");
        }
        Stats->InitLastAppliedCrudTs(streams, gs->ChangeStreamStartAtTs);
        // The timestamps are stored before the phase is changed. If storing them fails, the phase
        // stays as it was and a restart goes through this function again.
        if (LabeledError perr = Stats->PersistLastAppliedTs(c, id, *dstClient_)) return perr;
        rd->UpdatePhase(&c, phase::CollectionCopy, c.clock());
        return LabeledError();
      });
  if (err) {
    return lbl::Wrapf(err, "failed to update resume data to phase %#q",
                      phase::CollectionCopy.String());
  }
  return nullptr;
}

// --- Collection copy -----------------------------------------------------------------------------

void Tandry::preCollectionCopyPhase(const tdcontext::C& ctx) {
  // The adjustment is only a tuning step: a failure is logged, and the event is still sent and the
  // copy still runs.
  if (LabeledError err = MaybeUpdateCCPhaseWriteParallelism(ctx)) {
    ctx.GetLogger().Warn().Err(err).Msg(
        "Failed to adjust the write parallelism of collection copy; continuing.");
  }
  sendEnteredCCEvent(ctx);
}

LabeledError Tandry::runCollectionCopyPhase(const tdcontext::C& ctx) {
  LabeledError copy_err =
      PhaseWorkForTest.RunCollectionCopy
          ? runPhaseWork(ctx, PhaseWorkForTest.RunCollectionCopy, "collection copy")
          : runCollectionCopy(ctx);
  if (copy_err) return copy_err;
  auto [total, copied] = GetByteStats();
  ctx.GetLogger()
      .Info()
      .Int64("totalBytes", total)
      .Int64("copiedBytes", copied)
      .Msg(base::Sprintf("Finished %s phase.", phase::CollectionCopy.String()));
  // Only the coordinator waits here, and it records its own phase after the followers have reached
  // theirs. Followers go straight on and wait for the coordinator in the next phase.
  if (syncedMetaData_->IsCoordinator()) {
    if (LabeledError err = WaitForFollowersToReachPhase(
            ctx, dstClient_, phase::WaitingToStartChangeEventApplication, kWaitForever)) {
      return err;
    }
  }
  return persistPhase(ctx, phase::WaitingToStartChangeEventApplication);
}

// --- Waiting to start change event application ----------------------------------------------

LabeledError Tandry::runWaitingToStartChangeEventApplicationPhaseForCoordinator(
    const tdcontext::C& ctx) {
  // After a normal copy this wait is already met. It matters for a generation that starts in this
  // phase and so never passed the wait at the end of collection copy.
  if (LabeledError err = WaitForFollowersToReachPhase(
          ctx, dstClient_, phase::WaitingToStartChangeEventApplication, kWaitForever)) {
    return err;
  }
  if (LabeledError err = cleanupZonesForSharding(ctx)) return err;
  if (LabeledError err = maybeStartVerificationAfterCC(ctx)) return err;
  // Recording this phase releases the followers, so the zone cleanup and the start of verification
  // come first. A restart before this write does both again.
  return persistPhase(ctx, phase::ChangeEventApplication);
}

LabeledError Tandry::runWaitingToStartChangeEventApplicationPhaseForFollower(
    const tdcontext::C& ctx) {
  std::string coordinator;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) coordinator = gs->Coordinator;
      });
  // Two phases are accepted because the coordinator may already have moved on to the commit when
  // this follower looks; waiting for the first alone could then last forever.
  if (LabeledError err = WaitForTandryToReachAnyPhase(
          ctx, dstClient_, coordinator, kWaitForever,
          {phase::ChangeEventApplication, phase::WaitingForCommitComplete})) {
    return err;
  }
  return persistPhase(ctx, phase::ChangeEventApplication);
}

// --- Change event application and commit ----------------------------------------------------

LabeledError Tandry::runChangeEventApplicationPhase(const tdcontext::C& ctx) {
  std::string id;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd != nullptr) id = rd->TandryID;
      });
  // The partitions are read from the destination each time the phase is entered, so a restarted
  // instance does not depend on what an earlier generation held in memory.
  auto [parts, perr] = partitions::GetAssignedPartitions(ctx, retrySettings_, *dstClient_, id);
  if (perr) return perr;
  SetPartitions(std::move(parts));
  // With several replicators, the destination UUIDs in the cached map are brought up to date from
  // the persisted entries before any change event is applied.
  if (Options.IsMultipleReplicatorConfiguration && uuidMap_) {
    globalstate::QuarroUUIDMapStore store(dstClient_->GetClient());
    if (LabeledError err = uuidMap_->SyncCachedEntriesDstUUIDFromPersistedEntries(ctx, store)) {
      return lbl::Wrap(err, "Failed to sync cached uuidmap entries from persisted state");
    }
  }
  if (LabeledError err = runChangeEventApplicationWork(ctx)) {
    return lbl::Wrap(err, "change event application failed");
  }
  // This path goes on to the commit without passing through the walk's row for that phase, so the
  // row's failpoint is triggered here under the same name.
  if (base::Error fp = ctx.TriggerFailpoint("WaitingForCommitComplete")) {
    return lbl::NewFromError(fp);
  }
  return FinishCommit(ctx);
}

LabeledError Tandry::runWaitingForCommitCompletePhase(const tdcontext::C& ctx) {
  std::optional<quarro::bson::Timestamp> commit_ts;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) commit_ts = gs->ChangeStreamCommitTs;
      });
  // The commit timestamp is what the progress below is measured against; without it there is no
  // telling whether events are still missing, so the phase fails.
  if (!commit_ts) return lbl::Newf("tandry attempted to resume commit but commitTs is not set");

  const std::vector<quarro::bson::Timestamp> crud = Stats->GetAllLastAppliedCrudTs();
  const statistics::Option<quarro::bson::Timestamp> ddl = Stats->GetLastAppliedDDLTs();
  {
    shared::logger::Event line = ctx.GetLogger().Info();
    line.Str("commitTs", TimestampText(*commit_ts));
    for (const quarro::bson::Timestamp& ts : crud) line.Str("crudLastAppliedTs", TimestampText(ts));
    line.Str("ddlLastAppliedTs", ddl.IsSome() ? TimestampText(ddl.MustGet()) : "null");
    line.Msg("Resuming commit with the given timestamps.");
  }
  // Starts as false when no stream has a timestamp, since nothing then proves that the events were
  // applied. With a commit at {100 2}, streams at {100 2} and {101 1} count as done, while a
  // single one at {100 1} makes the result false.
  bool crud_done = !crud.empty();
  for (const quarro::bson::Timestamp& ts : crud) {
    if (ts.Before(*commit_ts)) crud_done = false;
  }
  // A missing DDL timestamp counts as not done, and one equal to the commit timestamp as done.
  const bool ddl_done = ddl.IsSome() && !ddl.MustGet().Before(*commit_ts);
  // Only the coordinator has to have caught up on DDL: a follower whose CRUD streams are done goes
  // straight to FinishCommit even with no DDL timestamp, where the coordinator would resume
  // applying events.
  if (!crud_done || (syncedMetaData_->IsCoordinator() && !ddl_done)) {
    ctx.GetLogger().Info().Msg(
        "Resuming change event application to finish applying change events before finishing "
        "commit");
    if (LabeledError err = runChangeEventApplicationWork(ctx)) return err;
  }
  return FinishCommit(ctx);
}

// Shared by the normal phase and by a commit resumed after a restart, so both apply events in the
// same way.
LabeledError Tandry::runChangeEventApplicationWork(const tdcontext::C& ctx) {
  if (PhaseWorkForTest.RunChangeEventApplication) {
    return runPhaseWork(ctx, PhaseWorkForTest.RunChangeEventApplication,
                        "change event application");
  }
  const std::optional<cea::ChangeStreamFilter> filter =
      cea::NewChangeStreamFilter(retrySettings_, NamespaceFilter());
  // The callee gets a pointer into the local optional, valid until this call returns, or null when
  // there is no filter.
  return RunChangeEventApplication(ctx, filter ? &*filter : nullptr);
}

}  // namespace tandry
