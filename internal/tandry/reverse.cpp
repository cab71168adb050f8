// Reverse: after a commit of a reversible sync, source and destination swap roles. The request
// checks the preconditions, waits for the replication task, reconnects the clients the other way
// round and persists REVERSING with phase "reversing" on the new destination; performReverseActions
// then carries the reversal through, resumable from either persisted phase, until change event
// application runs in the new direction.

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "internal/tandry/cea/last_write_states.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/hotdocs/hot_doc_states.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/operation_errors.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "internal/tandry/uuid_map_persisted_data.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace phase = resumedata::phase;
namespace smd = syncedmetadata;

namespace {

// Reverse passes this limit when it waits for the old direction's replication to exit, before it
// swaps the clients or writes any reversal metadata.
constexpr base::Duration kReplicationExitTimeout = std::chrono::minutes(5);

// Gives both phase refusals in Reverse, the instance's own and the one about its coordinator, the
// same error kind, so only the text differs.
LabeledError invalidPhaseChange(std::string message) {
  return lbl::NewFromError(base::MakeError<InvalidPhaseChangeError>(std::move(message)));
}

// Every instance's part of the state change: REVERSING, phase "reversing", one reversal more.
void updateMetadataForReverse(const tdcontext::C& ctx, resumedata::ResumeData* rd,
                              globalstate::GlobalState*) {
  // State, phase and count change in one persisted write, so a restart never finds a reversal
  // phase with the old count.
  rd->TransitionState(&ctx, resumedata::StateReversing);
  rd->UpdatePhase(&ctx, phase::Reversing, ctx.clock());
  // A run resumed in performReverseActions does not pass here, so a restart does not count the
  // same reversal twice.
  rd->ResumeDataReversalCount += 1;
}

// The coordinator's part on top: the global state names the clusters in their new roles. The
// UUID map, reversed by the caller, is written in the same transaction.
void updateCoordinatorForReverse(const tdcontext::C& ctx, resumedata::ResumeData* rd,
                                 globalstate::GlobalState* gs) {
  updateMetadataForReverse(ctx, rd, gs);
  // The swap belongs to the request, not to performReverseActions: a restart in "reversing"
  // repeats that phase's steps, and a second swap would put the old roles back.
  std::swap(gs->SourceClusterID, gs->DestinationClusterID);
}

// The end of the coordinator's cluster-wide steps: the change streams start at the old
// destination's last operation time, and the followers may go on.
void performReverseActionsUnderLockUpdateFunc(const tdcontext::C& ctx, resumedata::ResumeData* rd,
                                              globalstate::GlobalState* gs) {
  // Besides moving the start time this clears the commit time and the destination's last operation
  // time, so the caller must read the latter beforehand. The new phase goes out in the same write,
  // so a follower that sees the phase can also load the new start time.
  gs->UpdateForReverse(ctx);
  rd->UpdatePhase(&ctx, phase::WaitingForReverseComplete, ctx.clock());
}

}  // namespace

// Coordinator and followers both run this. Until RecreateAndReverseClients returns, dstClient_ is
// the old destination; after it, dstClient_ is the former source, and the metadata writes below go
// there.
LabeledError Tandry::Reverse(const tdcontext::C& ctx) {
  ctx.GetLogger().Info().Msg("Reverse handler called");

  // The callback only copies its findings into locals; the reads and waits that may block for long
  // come after it has returned.
  LabeledError precondition;
  std::string coordinator;
  bool is_coordinator = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        // Missing metadata is answered like a sync that is not reversible. This test comes before
        // the phase test, so a committed but irreversible sync is also told that reversing is not
        // enabled.
        if (rd == nullptr || gs == nullptr || !gs->Reversible) {
          precondition = lbl::NewFromError(base::MakeError<ReverseNotEnabledError>());
          return;
        }
        coordinator = gs->Coordinator;
        is_coordinator = rd->TandryID == gs->Coordinator;
        // The phase alone is not enough: with phase "commit completed" but state COMMITTING,
        // ValidateStateTransition supplies an invalid transition error instead of a phase error.
        if (rd->SyncPhase == phase::CommitComplete) {
          precondition =
              rd->ValidateStateTransition(resumedata::StateCommitted, resumedata::StateReversing);
        } else {
          precondition = invalidPhaseChange(
              "We can only start the reverse process if tandry has "
              "committed");
        }
      });
  if (precondition) return precondition;

  if (!is_coordinator) {
    // A follower's own commit says nothing about its coordinator, so the coordinator's document is
    // read too. The clients are not swapped yet, so dstClient_ still reaches the old destination,
    // where that document lives. An absent document counts as not committed.
    auto [coord_rd, err] = resumedata::GetResumeDataByTandryID(
        ctx, retrySettings_, dstClient_, coordinator, kWaitForever, std::nullopt);
    if (err) return err;
    if (!coord_rd || coord_rd->SyncPhase != phase::CommitComplete) {
      return invalidPhaseChange(
          "We can only start the reverse process if all tandrys have been committed");
    }
  }

  // This has to come before the client swap, or replication of the old direction could still be
  // running while source and destination change places.
  if (LabeledError err = waitForReplicationRoutineToExit(ctx, kReplicationExitTimeout, true)) {
    return err;
  }
  if (LabeledError err = RecreateAndReverseClients(ctx)) return err;

  // The new destination has held no metadata of this sync so far.
  if (LabeledError err = CreateResumeDataColl(ctx)) return err;
  // The global state and the UUID map are shared by the whole sync, so only the coordinator
  // creates them; a follower needs just the collection for its own resume data.
  if (is_coordinator) {
    if (LabeledError err = CreateGlobalStateColl(ctx)) return err;
    if (LabeledError err = CreateUUIDMapColl(ctx)) return err;
  }

  if (is_coordinator) {
    // The reversed map is built aside: an entry with source UUID S and destination UUID D becomes
    // one with source D and destination S. Without a map an empty one is persisted instead.
    std::shared_ptr<globalstate::GlobalUUIDMap> reversed =
        uuidMap_ ? std::shared_ptr<globalstate::GlobalUUIDMap>(uuidMap_->GetReverseUUIDMap(ctx))
                 : std::make_shared<globalstate::GlobalUUIDMap>(retrySettings_);
    const uuidMapPersistedData map_data(reversed);
    if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
            ctx, smd::UpdateResumeData | smd::UpdateGlobalState, dstClient_, Retryer(),
            [](const tdcontext::C& c, resumedata::ResumeData* rd, globalstate::GlobalState* gs) {
              updateCoordinatorForReverse(c, rd, gs);
              return LabeledError();
            },
            {&map_data})) {
      return err;
    }
    // Replaced only after the write has succeeded, so a failed write leaves the unreversed map in
    // place.
    uuidMap_ = std::move(reversed);
  } else {
    // A follower persists only its own resume data; the swapped cluster IDs and the reversed map
    // come from the coordinator.
    if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
            ctx, smd::UpdateResumeData, dstClient_, Retryer(),
            [](const tdcontext::C& c, resumedata::ResumeData* rd, globalstate::GlobalState* gs) {
              updateMetadataForReverse(c, rd, gs);
              return LabeledError();
            })) {
      return err;
    }
  }

  // The reversal is persisted by now, so an error from here on leaves a phase from which
  // performReverseActions can continue. The event is sent only after the whole reversal has
  // succeeded.
  if (LabeledError err = performReverseActions(ctx)) return err;
  sendReversedEvent(ctx);
  return nullptr;
}

// Works from the phase in the metadata, so a fresh request and a restart share one path.
// "Reversing" runs the first block and falls through to the second part; "waiting for reverse to
// complete" goes straight to the second part. A failure inside the first block leaves the phase
// unchanged, so its steps run again on the next attempt.
LabeledError Tandry::performReverseActions(const tdcontext::C& ctx) {
  std::string current = getCurrentPhaseFromMetadata();
  const bool coordinator = syncedMetaData_->IsCoordinator();

  if (current == phase::Reversing.String()) {
    if (base::Error fp = ctx.TriggerFailpoint("Reversing")) return lbl::NewFromError(fp);
    if (coordinator) {
      // A follower reaches this phase only in the write that also deletes its document from the
      // old destination, so after this wait no follower still has to delete anything there.
      if (LabeledError err = WaitForFollowersToReachPhase(
              ctx, dstClient_, phase::WaitingForReverseComplete, kWaitForever)) {
        return err;
      }
      if (LabeledError err = CopyIndexCorrectionCollection(ctx)) return err;
      // The new destination (the former source) takes the sync's writes now: its unique,
      // hidden and TTL indexes are relaxed as the sync's own destination indexes were.
      if (PhaseWorkForTest.DoCollModForAllIndexesWithConstraints) {
        if (LabeledError err = PhaseWorkForTest.DoCollModForAllIndexesWithConstraints(ctx)) {
          return err;
        }
      } else if (LabeledError err =
                     DoCollModForAllIndexesWithConstraints(ctx, dstClient_, phase::Reversing)
                         .second) {
        return err;
      }
      // srcClient_ is the old destination since the swap. Dropping earlier could remove the
      // coordinator's committed document that a follower still has to read in Reverse before it
      // may start.
      if (LabeledError err = DropTandryMetadataOnOldDestination(ctx, srcClient_)) return err;
      if (LabeledError err = CollModCappedCollections(ctx, false)) return err;

      // Copied out now because UpdateForReverse clears the field in the write that ends this
      // block.
      std::optional<quarro::bson::Timestamp> dst_last_op;
      syncedMetaData_->CallWithReadData(
          [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
            dst_last_op = gs->DestinationLastOpTs;
          });
      invariant::Assert(&ctx, dst_last_op.has_value(),
                        "the global state has no destination last operation time to reverse at");
      // Assert can return when a test has replaced the fatal handler, so the function still has to
      // stop here itself.
      if (!dst_last_op) return invariant::AssertionError();

      // The databases are listed on the old destination, now the source, with the same timestamp
      // at which the new change streams will start.
      auto [dbs, dberr] =
          listcatalogspec::GetDatabaseSpecs(ctx, retrySettings_, *srcClient_, dst_last_op, nullptr);
      if (dberr) return lbl::Wrap(dberr, "failed to get new source database specifications");
      std::shared_ptr<cea::LastWriteStates> lws =
          cea::NewLastWriteStates(ctx, retrySettings_, dstClient_);
      auto [sharded, serr] = util::topologyutil::IsShardedCluster(ctx, retrySettings_, dstClient_);
      if (serr) return serr;
      for (const listcatalogspec::DatabaseSpec& db : dbs) {
        // Makes one collection per listed database on the new destination; database "app" gets
        // "lastWriteStates.app".
        if (LabeledError err =
                lws->CreateAndShardLastWriteStatesCollection(ctx, sharded, db.Name)) {
          return err;
        }
      }
      // This write must stay last in the block: the new phase releases the followers and makes a
      // restart skip all the steps above.
      if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
              ctx, smd::UpdateResumeData | smd::UpdateGlobalState, dstClient_, Retryer(),
              [](const tdcontext::C& c, resumedata::ResumeData* rd, globalstate::GlobalState* gs) {
                performReverseActionsUnderLockUpdateFunc(c, rd, gs);
                return LabeledError();
              })) {
        return err;
      }
    } else {
      const std::string id = instanceID();
      const SrcClientPtr old_dst = srcClient_;
      const retry::Retryer<> retryer = Retryer();
      if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
              ctx, smd::UpdateResumeData, dstClient_, retryer,
              [&](const tdcontext::C& c, resumedata::ResumeData* rd, globalstate::GlobalState*) {
                // The delete comes before the phase update, and its error ends the callback, so
                // the coordinator is not told that this follower is done while its old document
                // may remain.
                if (LabeledError derr = resumedata::Delete(c, old_dst, id, retryer)) return derr;
                rd->UpdatePhase(&c, phase::WaitingForReverseComplete, c.clock());
                return LabeledError();
              })) {
        return err;
      }
    }
    // Both branches have just persisted this phase; from here a fresh run and a restart are alike.
    current = phase::WaitingForReverseComplete.String();
  }

  if (current != phase::WaitingForReverseComplete.String()) {
    return lbl::Newf("the phase '%v' is an invalid phase to be in while reversing", current);
  }

  // The second handshake runs the other way: the coordinator's phase lets the followers go on, and
  // their change event application then lets the coordinator finish.
  ctx.GetLogger().Info().Msg("Waiting for reverse to complete");
  if (base::Error fp = ctx.TriggerFailpoint("WaitingForReverseComplete")) {
    return lbl::NewFromError(fp);
  }
  // Followers finish first: the coordinator moves on only once every follower applies events.
  LabeledError wait_err =
      coordinator ? WaitForFollowersToReachPhase(ctx, dstClient_, phase::ChangeEventApplication,
                                                 kWaitForever)
                  : WaitForCoordinatorToReachPhase(ctx, dstClient_,
                                                   phase::WaitingForReverseComplete, kWaitForever);
  if (wait_err) return wait_err;

  int64_t reversal_count = 0;
  std::optional<std::string> build_indexes;
  const std::string id = instanceID();
  const int streams = ctx.HiddenFlags()->NumCRUDChangeStreams;
  if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
          ctx, smd::UpdateResumeData, dstClient_, Retryer(),
          [&](const tdcontext::C& c, resumedata::ResumeData* rd, globalstate::GlobalState* gs) {
            reversal_count = rd->ResumeDataReversalCount;
            // The tokens belong to streams on the old source and mean nothing on the new one. With
            // them cleared, the streams begin at the global state's start time.
            for (resumedata::ChangeStreamResumeInfo& info : rd->CRUDResumeInfo) {
              info.ChangeStreamResumeToken = {};
            }
            rd->DDLResumeInfo.ChangeStreamResumeToken = {};
            rd->UpdatePhase(&c, phase::ChangeEventApplication, c.clock());
            // Swapped in the same write that leaves the phase, so a restart finds either the old
            // mapping with the old phase or both changed, and does not swap twice.
            std::swap(rd->DirectionMapping.Source, rd->DirectionMapping.Destination);
            // The service has to be rebuilt because srcClient_ now names another cluster.
            LastOpFetchingService = lastop::NewService(retrySettings_, srcClient_);
            // A follower's copy predates the coordinator's last write, so the reload must precede
            // the reads of BuildIndexes and ChangeStreamStartAtTs below.
            if (LabeledError rerr = gs->Reload(c, retrySettings_, dstClient_)) return rerr;
            build_indexes = gs->BuildIndexes;
            // Each CRUD stream's last applied time is seeded with the new start time, then
            // persisted once the collection for it exists.
            Stats->InitLastAppliedCrudTs(streams, gs->ChangeStreamStartAtTs);
            if (LabeledError serr = Stats->CreateStatsColl(c, *dstClient_)) return serr;
            if (LabeledError serr = Stats->PersistLastAppliedTs(c, id, *dstClient_)) return serr;
            // A follower did not reverse its map in Reverse; it gets the coordinator's reversed
            // one here.
            if (LabeledError uerr = RestoreUUIDMap(c)) return uerr;
            // The current state is passed as the expected one too, so only the step to RUNNING is
            // judged.
            if (LabeledError verr =
                    rd->ValidateStateTransition(rd->CurrentState, resumedata::StateRunning)) {
              return verr;
            }
            rd->TransitionState(&c, resumedata::StateRunning);
            return LabeledError();
          })) {
    return err;
  }

  invariant::Assert(&ctx, reversal_count > resumedata::InitialResumeDataReversalCount,
                    "when reversing, the new reversal count (%d) must exceed initial reversal "
                    "count (%d)",
                    reversal_count, resumedata::InitialResumeDataReversalCount);
  // Catches a document that reached this point without updateMetadataForReverse: a count still at
  // the initial value fails, one reversal more passes.
  if (reversal_count <= resumedata::InitialResumeDataReversalCount) {
    return invariant::AssertionError();
  }

  if (LabeledError err = maybePrepareVerifierForReverse(ctx, build_indexes)) return err;

  // Both named documents of the old source.
  SetHotDocStates(nullptr);
  Options.HotDocIDs.clear();

  ctx.GetLogger().Info().Msg("Finished reversing, launching the replication process.");
  // Comes last because the launched routines use the clients, map, statistics and metadata set up
  // above.
  launchReplicationRoutines(ctx);
  return nullptr;
}

}  // namespace tandry
