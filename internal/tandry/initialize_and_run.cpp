// InitializeAndRun: from a fresh coordinator object to readiness for the API. It finds the sync's
// direction, connects both clusters, checks they are the sync's clusters, refuses metadata of
// another version, restores the synced metadata, statistics and UUID map, and continues from the
// persisted state. Progress requests wait for it under metadataLockForProgress_; the operations
// of the API wait for isInitialized_, set once the persisted state has been acted on.

#include <mutex>

#include "base/format.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/telemetry_client.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/telemetry/client.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace qx = quarrogo::quarroext;

LabeledError Tandry::InitializeAndRun(const tdcontext::C& entry_ctx) {
  isInitialized_.store(false);
  std::unique_lock lock(metadataLockForProgress_);
  tdcontext::C ctx = entry_ctx;
  if (base::Error err = ctx.TriggerFailpoint("InitializeAndRun")) {
    return lbl::NewFromError(err);
  }

  if (telemetry_) {
    if (base::Error err = telemetry_->EventClient()->Connect()) {
      ctx.GetLogger().Debug().Msg(err.Message());
    }
  }

  const std::string id = instanceID();
  if (LabeledError err = MaybePopulateClientInfo(ctx, id)) return err;

  if (ctx.HiddenFlags()->DropMetadataInternalUseOnly) {
    if (LabeledError err = isMetadataCleanupProhibited(ctx)) return err;
    return DropDestinationMetadataDB(ctx);
  }

  auto [restarting, rerr] = isRestarting(ctx);
  if (rerr) return rerr;
  if (LabeledError err = maybeDelaySync(ctx, restarting)) return err;

  if (LabeledError err = MaybeLiveUpgrade(ctx)) {
    if (qx::ErrorHasCode(err, qx::UserWritesBlocked)) {
      if (LabeledError perr =
              maybeCheckWriteBlockingPermissions(ctx, writeblocking::DestinationOnly)) {
        return perr;
      }
    }
    return err;
  }

  if (LabeledError err = syncedMetaData_->Restore(ctx, id, retrySettings_, dstClient_)) {
    return err;
  }

  if (srcClient_) {
    if (LabeledError err = CheckSavedClusterInfo(ctx)) return err;
    LastOpFetchingService = lastop::NewService(retrySettings_, srcClient_);
  }
  if (LabeledError err = RestoreStatistics(ctx)) return err;

  std::string state = resumedata::StateIdle;
  std::string phase;
  std::string mode;
  std::string session;
  std::optional<std::vector<globalstate::ShardingEntry>> sharding_entries;
  std::optional<std::string> build_indexes;
  bool ignore_pre_existing = false;
  std::optional<globalstate::GlobalState> persisted_gs;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (rd != nullptr) {
          state = rd->CurrentState;
          phase = rd->SyncPhase.String();
        }
        if (gs != nullptr) {
          persisted_gs = *gs;
          mode = gs->WriteBlockingMode;
          session = gs->SessionUUID.String();
          sharding_entries = gs->StartRequestShardingEntries;
          build_indexes = gs->BuildIndexes;
          ignore_pre_existing = gs->IgnorePreExistingData();
        }
      });

  if (state != resumedata::StateIdle && srcClient_) ctx = createAndSetVersionFlags(ctx);
  // The kept start request of a running sync, as telemetry sees it.
  if (state != resumedata::StateIdle && persisted_gs) {
    StartRequestForTelemetry = buildRedactedStartRequestFromGS(*persisted_gs);
  }

  if (LabeledError err = RestoreUUIDMap(ctx)) return err;

  {
    std::optional<std::vector<webserver::api::NamespaceFilterEntry>> include;
    std::optional<std::vector<webserver::api::NamespaceFilterEntry>> exclude;
    std::shared_ptr<namespacefilter::Filter> filter = NamespaceFilter();
    if (filter) std::tie(include, exclude) = filter->ConvertToNamespaceFilterEntries();
    if (LabeledError err = maybeRecreateVerifier(ctx, include, exclude, sharding_entries,
                                                 build_indexes, ignore_pre_existing)) {
      return err;
    }
    if (restarting) {
      if (LabeledError err = maybeCheckAndLimitMemoryForVerifier(ctx, filter.get())) return err;
    }
  }

  if (restarting) {
    const writeblocking::Mode persisted_mode{mode.empty() ? std::string("none") : mode};
    if (LabeledError err = maybeCheckWriteBlockingPermissions(ctx, persisted_mode)) return err;
    if (LabeledError err = maybeReassertDestinationWriteBlocking(ctx, state, phase)) return err;
    telemetry_->UpdateMigrationProperties(SrcClusterID.Hex(), DstClusterID.Hex(), session);
    // A resumed sync names itself on its metrics as a fresh start does; without this every
    // measurement of a restarted process carried the placeholders.
    tdotel::SetOTelGlobalAttributes(session, instanceID());
  }

  lock.unlock();
  registerPhaseAndStateGauges(ctx);
  if (base::Error err = ctx.TriggerFailpoint("InitializationComplete")) {
    return lbl::NewFromError(err);
  }
  sendInitializedEvent(ctx);
  if (LabeledError err = runFromState(ctx, state)) return err;
  // Only now may the API act on the state: a pause admitted before the replication of a running
  // sync is launched would find nothing to stop, persist PAUSED, and see replication start
  // regardless.
  isInitialized_.store(true);
  return nullptr;
}

}  // namespace tandry
