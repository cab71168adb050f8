// The steps of the restart road: the sync's direction from the reversal counts on both clusters,
// the identity checks against the clusters the global state saved, the restores of statistics and
// UUID map, the continuation from the persisted state, and the metadata drop on request.

#include <optional>
#include <vector>

#include "base/format.h"
#include "internal/tandry/client_creation.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/restart_errors.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "internal/tandry/writeblocking/set_mode.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "quarro-go/clienttype/client_type.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;
using quarrogo::clienttype::Destination;

namespace {

// Serves both as the filter of the database listing and as the name in the refusal, so the two
// cannot drift apart.
constexpr std::string_view kOldMetadataDBName = "tandry_reserved_for_internal_use";

// The verifier keeps its own metadata beside the sync's.
const std::string& VerifierMetadataDB(bool src) {
  // Function-local statics are built on the first call and live until the program exits, which is
  // what makes returning a reference valid.
  static const std::string s = "__qdb_internal_tandry_verifier_src";
  static const std::string d = "__qdb_internal_tandry_verifier_dst";
  return src ? s : d;
}

// Disconnects a temporary client when the operation ends, whatever its outcome.
class temporaryClient {
 public:
  // The hosts go into a log line in the destructor, so callers pass the redacted form and not the
  // raw connection string.
  temporaryClient(const tdcontext::C& ctx, std::string label, std::string hosts)
      : ctx_(ctx), label_(std::move(label)), hosts_(std::move(hosts)) {}
  // A null client means that creation failed or was never reached, for example Cluster1 when
  // Cluster0 already failed. A failed disconnect is only logged: a destructor cannot return an
  // error, and the result of the operation is decided by then.
  ~temporaryClient() {
    if (!client) return;
    if (LabeledError err = client->Disconnect(ctx_)) {
      ctx_.GetLogger()
          .Warn()
          .Str("URI", hosts_)
          .Msg(base::Sprintf(
              "Failed to disconnect the temporary client from %s. This will not impact sync "
              "functionality but may indicate a network connection issue with %s.",
              label_, label_));
    }
  }
  // A copy would disconnect the same client a second time, so copying is ruled out.
  temporaryClient(const temporaryClient&) = delete;
  temporaryClient& operator=(const temporaryClient&) = delete;

  std::shared_ptr<const util::dbtypes::DestinationClient> client;

 private:
  // Held by reference, so the context must outlive this object; the destructor still uses it to
  // disconnect and to log.
  const tdcontext::C& ctx_;
  std::string label_;
  std::string hosts_;
};

}  // namespace

// Finds out which cluster is the source before any lasting client exists. Both clusters are opened
// with temporary clients, and the one with the higher reversal count is taken as the destination.
// Cluster0ID and Cluster1ID are set on the way, even when no direction is found. With no resume
// data on either side it succeeds and leaves the source and destination clients unset, which later
// steps read as a first run.
LabeledError Tandry::MaybePopulateClientInfo(const tdcontext::C& ctx, const std::string& id) {
  temporaryClient c0(ctx, "Cluster0", RedactConnString(Options.Cluster0));
  temporaryClient c1(ctx, "Cluster1", RedactConnString(Options.Cluster1));
  {
    // Both sides are opened as destination clients, because at this point either one could turn
    // out to be the destination.
    auto [client, err] = createDstClientFromURI(ctx, retrySettings_, Options.Cluster0, std::nullopt,
                                                id, ProcessUUID);
    if (err) return lbl::Wrap(err, "Failed to create client for Cluster0");
    c0.client = std::move(client);
  }
  {
    auto [client, err] = createDstClientFromURI(ctx, retrySettings_, Options.Cluster1, std::nullopt,
                                                id, ProcessUUID);
    if (err) return lbl::Wrap(err, "Failed to create client for Cluster1");
    c1.client = std::move(client);
  }

  // Runs before the counts are read, so a leftover old database stops the restart whatever the
  // resume data says. Cluster0 is checked first and is the one named if both have it.
  if (LabeledError err = checkForOldTandryDB(ctx, c0.client, "cluster0")) return err;
  if (LabeledError err = checkForOldTandryDB(ctx, c1.client, "cluster1")) return err;

  auto [count0, err0] = resumedata::GetResumeDataReversalCount(ctx, retrySettings_, c0.client, id);
  if (err0) return lbl::Wrap(err0, "checking resume data for cluster0");
  auto [count1, err1] = resumedata::GetResumeDataReversalCount(ctx, retrySettings_, c1.client, id);
  if (err1) return lbl::Wrap(err1, "checking resume data for cluster1");

  // A failed fetch yields the zero identifier and a debug line instead of an error, so the restart
  // goes on without it.
  auto cluster_id = [&](const temporaryClient& c, const std::string& uri, std::string_view label) {
    auto [oid, err] = util::topologyutil::FetchClusterID(ctx, retrySettings_, c.client);
    if (err) {
      ctx.GetLogger()
          .Debug()
          .HandledError(err)
          .Str("URI", RedactConnString(uri))
          .Msg(base::Sprintf("Could not get clusterID for %s; this only impacts telemetry, and "
                             "does not otherwise affect the migration.",
                             label));
      return quarro::bson::ObjectID{};
    }
    return oid;
  };
  Cluster0ID = cluster_id(c0, Options.Cluster0, "cluster0");
  Cluster1ID = cluster_id(c1, Options.Cluster1, "cluster1");

  std::string src_uri;
  std::string dst_uri;
  // Success without clients: nothing was persisted, so there is no direction to restore.
  if (count0 == 0 && count1 == 0) return nullptr;
  // The higher count marks the destination. Counts 2 on cluster0 and 1 on cluster1 make cluster1
  // the source and cluster0 the destination; 0 and 1 give cluster0 as the source.
  if (count1 > count0) {
    src_uri = Options.Cluster0;
    dst_uri = Options.Cluster1;
  } else if (count0 > count1) {
    src_uri = Options.Cluster1;
    dst_uri = Options.Cluster0;
  } else if (Options.Cluster0 == Options.Cluster1) {
    // The options refuse identical connection strings; kept for a caller that skipped them.
    src_uri = Options.Cluster0;
    dst_uri = Options.Cluster1;
  } else {
    // Equal counts above zero, such as 3 and 3, give no way to tell the sides apart, so the
    // restart stops instead of guessing a direction.
    return lbl::Newf("Both clusters have same version (%v) stored", count0);
  }
  // The lasting clients are created here while the temporary ones are still open; those disconnect
  // when this function returns, c1 before c0.
  return createClientsAndConnectToClusters(ctx, retrySettings_, src_uri, dst_uri, id);
}

LabeledError Tandry::checkForOldTandryDB(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    std::string_view label) {
  // The server applies this filter, so the returned list is either empty or holds just the old
  // name, and testing for emptiness is enough.
  const quarro::bson::D filter{{"name", std::string(kOldMetadataDBName)}};
  auto [names, err] =
      retry::New<std::vector<std::string>>(retrySettings_)
          .WithClientTypeLogField(Destination)
          .RunForTransientErrorsOnlyWithValue(
              ctx, base::Sprintf("Checking for old-style tandry DB name on %s.", label),
              [&](const tdcontext::C& c, retry::State&) {
                return client->ListDatabaseNames(c, base::reflect::Value::OfConst(filter));
              });
  if (err) return err;
  if (names.empty()) return nullptr;
  // The non-transient label tells callers that trying again cannot help: someone has to drop the
  // database first.
  return lbl::LabeledErrorBuilder(
             base::Sprintf("found %q database on %s; you must drop this database and restart the "
                           "migration",
                           std::string(kOldMetadataDBName), label))
      .WithLabels(lbl::kNonTransientError, lbl::kInvalidMetadataStateError)
      .Build();
}

// Compares what the global state saved with what this run connected to, hosts first and
// identifiers second. It needs a loaded global state, and the source and destination identifiers
// and redacted URIs must already be filled in by the connect step. A follower returns at once.
LabeledError Tandry::CheckSavedClusterInfo(const tdcontext::C& ctx) {
  if (!syncedMetaData_->IsCoordinator()) return nullptr;
  // Local copies, so the comparisons and the error texts below work outside the read callback.
  quarro::bson::ObjectID saved_src;
  quarro::bson::ObjectID saved_dst;
  std::string saved0;
  std::string saved1;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        saved_src = gs->SourceClusterID;
        saved_dst = gs->DestinationClusterID;
        saved0 = gs->Cluster0Hosts;
        saved1 = gs->Cluster1Hosts;
      });

  if (ctx.HiddenFlags()->SkipClusterHostsCheckOnResume) {
    ctx.GetLogger().Warn().Msg(
        "Skipping cluster hosts check on resume because --skipClusterHostsCheckOnResume is set");
  } else {
    // The saved values are host lists, so the current strings are reduced to the same form. The
    // comparison is textual: h2:2,h1:1 does not equal a saved h1:1,h2:2 and counts as a changed
    // cluster.
    const std::string current0 = RedactConnString(Options.Cluster0);
    const std::string current1 = RedactConnString(Options.Cluster1);
    // Has to come before the single comparisons: a swap also makes current0 differ from saved0 and
    // would otherwise be reported as a changed cluster0, without the hint about reversing.
    if (current0 == saved1 && current1 == saved0) {
      return lbl::NewFromError(base::MakeError<SwappedClustersError>());
    }
    if (current0 != saved0) {
      return lbl::NewFromError(base::MakeError<ClusterChangedError>("cluster0", saved0, current0));
    }
    if (current1 != saved1) {
      return lbl::NewFromError(base::MakeError<ClusterChangedError>("cluster1", saved1, current1));
    }
  }

  // A zero saved identifier means that none was known when the state was written, so it matches
  // anything. This check also runs when the host check is skipped, and it goes by source and
  // destination, not by cluster0 and cluster1.
  if (!saved_src.IsZero() && saved_src != SrcClusterID) {
    return lbl::NewFromError(
        base::MakeError<ClusterIDMismatchError>(saved_src, SrcClusterID, "source", RedactedSrcURI));
  }
  if (!saved_dst.IsZero() && saved_dst != DstClusterID) {
    return lbl::NewFromError(base::MakeError<ClusterIDMismatchError>(
        saved_dst, DstClusterID, "destination", RedactedDstURI));
  }
  return nullptr;
}

// Loads the persisted statistics and then moves their applied times up to the resume points.
// Without a destination client, as on a first run, there is nothing to load.
LabeledError Tandry::RestoreStatistics(const tdcontext::C& ctx) {
  if (!dstClient_) return nullptr;
  std::string id;
  std::string coordinator;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (rd != nullptr) id = rd->TandryID;
        if (gs != nullptr) coordinator = gs->Coordinator;
      });
  // The last argument tells whether this instance is the coordinator, found by comparing its own
  // identifier with the one in the global state.
  if (LabeledError err = Stats->Restore(
          ctx, *dstClient_, id, ctx.HiddenFlags()->NumCRUDChangeStreams, id == coordinator)) {
    return err;
  }
  // The statistics keep the applied times of the start (or of the last pause); every checkpoint
  // persists its resume token with the time of the last event it covers. Until the streams
  // checkpoint again, the lag counts from those times, not from the start.
  std::vector<std::optional<quarro::bson::Timestamp>> crud_points;
  std::optional<quarro::bson::Timestamp> ddl_point;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd == nullptr) return;
        for (const resumedata::ChangeStreamResumeInfo& info : rd->CRUDResumeInfo) {
          // Pushed in the order of the resume data, one entry for each stream, so an index here
          // stands for the same stream as there.
          crud_points.push_back(info.LastEventTs);
        }
        ddl_point = rd->DDLResumeInfo.LastEventTs;
      });
  // Must follow Restore, since it moves the times that were just loaded. For a sync started 600
  // seconds ago with resume points 3 seconds old, the lag then starts near 3 and not near 600.
  Stats->AdvanceLastAppliedTs(ctx, crud_points, ddl_point);
  return nullptr;
}

LabeledError Tandry::RestoreUUIDMap(const tdcontext::C& ctx) {
  auto map = std::make_shared<globalstate::GlobalUUIDMap>(retrySettings_);
  if (dstClient_) {
    globalstate::QuarroUUIDMapStore store(dstClient_->GetClient());
    if (LabeledError err = map->RestoreUUIDMap(ctx, store)) return err;
  }
  // Assigned only after a successful restore, so a failure leaves the previous map in place.
  // Without a destination client the new map is installed without a restore.
  uuidMap_ = std::move(map);
  return nullptr;
}

// Puts the user write block back on the destination when the saved state says it should be there.
// Each early return is a case in which blocking would be wrong or is another instance's task; only
// an error of the blocking call itself is returned.
LabeledError Tandry::maybeReassertDestinationWriteBlocking(const tdcontext::C& ctx,
                                                           const std::string& state,
                                                           const std::string& phase) {
  if (state != resumedata::StateRunning && state != resumedata::StateCommitting) return nullptr;
  // From the phase at which writing is allowed on, the commit has lifted the block, and setting it
  // again would lock users out of the destination.
  if (!resumedata::phase::Phase(phase).IsBeforeCanWriteTrue()) return nullptr;
  if (ctx.HiddenFlags()->DisableWriteBlocking || !dstClient_) return nullptr;
  if (!syncedMetaData_->IsCoordinator()) return nullptr;
  std::string mode;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        mode = gs->WriteBlockingMode;
      });
  // The modes destinationOnly and sourceAndDestination pass this test, none does not. Even for
  // sourceAndDestination just the destination is blocked here.
  if (!writeblocking::Mode{mode}.IncludesDst()) return nullptr;
  ctx.GetLogger()
      .Info()
      .Str("writeBlockingMode", mode)
      .Msg("Blocking user writes on the destination again after the restart.");
  return writeblocking::SetUserWriteBlockMode(ctx, dstClient_, true, Retryer());
}

// Returns as soon as the right work is launched; replication and reversal go on in the background.
// A null result therefore means that the state was recognised, not that the work succeeded.
LabeledError Tandry::runFromState(const tdcontext::C& ctx, const std::string& state) {
  if (state == resumedata::StateIdle || state == resumedata::StatePaused ||
      state == resumedata::StateCommitted) {
    // These states have no work to resume, so the instance stays idle.
    return nullptr;
  }
  if (state == resumedata::StateRunning || state == resumedata::StateCommitting) {
    std::string verification;
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          if (gs != nullptr) verification = gs->VerificationMode;
        });
    // A missing global state leaves the string empty, which also counts as not disabled and gives
    // the warning.
    if (verification != "disabled") {
      ctx.GetLogger().Warn().Msg(
          "Verification will be restarted from scratch if it has already started. You can check "
          "the progress endpoint for more information on the verification status.");
    }
    launchReplicationRoutines(ctx);
    return nullptr;
  }
  if (state == resumedata::StateReversing) {
    // The context is captured by value because the task outlives this call and the reference
    // passed in.
    StartTask([this, ctx] {
      LabeledError err = PhaseWorkForTest.PerformReverseActions
                             ? PhaseWorkForTest.PerformReverseActions(ctx)
                             : performReverseActions(ctx);
      // A cancellation during a normal shutdown ends the task quietly; an error that counts as
      // fatal goes on to the log and the exit.
      if (!isFatalCtxCancellation(ctx, err, "Tandry is exiting normally while reversing.")) return;
      ctx.GetLogger()
          .WithLevel(eventlog::FatalLevel)
          .Stack()
          .Err(err)
          .Msg("Got an error during reversing.");
      // The caller has long had its null result, so ending the process with status 1 is how a
      // failed reversal becomes visible. The log entry comes first because nothing may run after
      // the exit.
      exitForFatalPath(1, "Got an error during reversing.");
    });
    return nullptr;
  }
  // States known elsewhere end here too if they cannot be resumed, for example
  // ANALYZING_FAILED_VERIFICATION.
  return lbl::LabeledErrorBuilder(
             base::Sprintf("loaded an unknown state (%s) during initialization", state))
      .WithLabels(lbl::kInvalidInitialState)
      .Build();
}

// Removes the sync's own database and both verifier databases, on the destination alone. Without a
// destination client it does nothing and succeeds.
LabeledError Tandry::DropDestinationMetadataDB(const tdcontext::C& ctx) {
  if (!dstClient_) return nullptr;
  const std::vector<std::string> names = {std::string(constants::kMetadataDBName),
                                          VerifierMetadataDB(true), VerifierMetadataDB(false)};
  LabeledError err = Retryer()
                         .WithClientTypeLogField(Destination)
                         .RunForTransientErrorsOnly(
                             ctx, "Dropping metadata databases on destination.",
                             [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                               // Stops at the first failure. A retry starts again from the first
                               // name, so databases dropped in the earlier attempt are dropped
                               // once more.
                               for (const std::string& name : names) {
                                 if (LabeledError e = dstClient_->Database(name).Drop(c)) {
                                   return lbl::Wrapf(e, "failed to drop database %#q", name);
                                 }
                               }
                               return nullptr;
                             });
  return lbl::Wrap(err, "failed to drop metadata databases");
}

}  // namespace tandry
