// Starting a natural-order partition copy over on an empty destination collection: the collection
// is dropped and, unless its source collection is gone, created again under its final name with
// its indexes and sharding, and its UUID map entry is pointed at the new destination UUID (in
// memory, and in the persisted entry flagged for the other instances of the sync).

#include <string>
#include <utility>

#include "base/duration.h"
#include "base/format.h"
#include "internal/tandry/collection_spec.h"
#include "internal/tandry/destination_init.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/single_result.h"
#include "internal/tandry/util/sharding/sharding.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace qx = quarrogo::quarroext;
using quarrogo::clienttype::Destination;

// Returns whether the source collection is gone, and an error. The source is looked up before
// anything is dropped, so a failed lookup leaves the destination untouched. After the drop come
// creation, reading the new UUID, indexes and sharding, and last the UUID map, so a failure in an
// earlier step leaves the map on the old UUID. A repeated call can start from the top, because a
// destination that is already missing passes the drop.
std::pair<bool, LabeledError> Tandry::RecreateDstColl(const tdcontext::C& ctx,
                                                      bson::Timestamp started_at,
                                                      const globalstate::UUIDEntry& entry) {
  // A hook that is set replaces the whole operation, including its result.
  if (RecreateDstCollHook) return RecreateDstCollHook(ctx, started_at, entry);

  // A local copy that applyCollectionConfig receives by pointer, so whatever it does to the set
  // stays within this call and the hidden flag keeps its value.
  hiddenflags::NamespaceSet remaining_skip(ctx.HiddenFlags()->NssToSkipPresplitting);
  invariant::Assert(&ctx, srcClient_ != nullptr, "SourceDB must not be nil.");
  auto src_db =
      std::make_shared<const util::dbtypes::SourceDatabase>(srcClient_->Database(entry.DbName));
  std::optional<constants::BuildIndexesEnum> build_indexes;
  // Copies the setting out of the callback, so the global state is not touched afterwards. It
  // stays empty when there is no global state or the state has no such setting.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr && gs->BuildIndexes) {
          build_indexes = constants::BuildIndexesEnum{*gs->BuildIndexes};
        }
      });

  // Looks the collection up by its source UUID with started_at as the time, the same time the
  // configuration step gets below. An empty spec without an error means the source collection is
  // gone, which is a normal outcome here.
  auto [spec, spec_err] = getCollectionSpec(ctx, retrySettings_, *srcClient_, entry.DbName,
                                            entry.SrcCollName, entry.SrcUUID, started_at);
  if (spec_err) {
    ctx.GetLogger()
        .Warn()
        .Err(spec_err.ToError())
        .Str("database", entry.DbName)
        .Str("collectionUUID", entry.SrcUUID.String())
        .Str("collection", entry.SrcCollName)
        .Msg("finding src collection while trying to recreate dst collection");
    return {false, spec_err};
  }
  const bool is_src_dropped = !spec.has_value();
  ctx.GetLogger()
      .Debug()
      .Str("collection", entry.SrcCollName)
      .Str("collectionUUID", entry.SrcUUID.String())
      .Msg(base::Sprintf(
          "refetched db-spec for recreating dst coll for natural scan, collSpec: %v, "
          "isSrcDropped: %v",
          spec ? (*spec)->String() : std::string("<nil>"), is_src_dropped ? "true" : "false"));

  auto dst_db = std::make_shared<const util::dbtypes::DestinationDatabase>(
      longTimeoutDstClient_->Database(entry.DbName));
  const std::optional<base::Duration> timeout = longTimeoutDstClient_->Timeout();
  ctx.GetLogger().Debug().Msg(
      base::Sprintf("using longTimeoutDstClient in RecreateDstColl with timeout of: %v",
                    timeout ? base::FormatDuration(*timeout) : std::string("0s")));

  // Sent through the retry engine like every other cluster call, so that one dropped connection
  // does not end the partition copy; a collection already gone (26) is what the drop wants.
  const bson::D drop{{"drop", entry.DstCollName}};
  // The drop goes by name without a collection UUID, so it removes whatever collection now has the
  // destination name. If a first attempt succeeds but its reply is lost, the retry finds nothing
  // to drop, and the check below accepts that.
  LabeledError drop_err =
      Retryer()
          .WithClientTypeLogField(Destination)
          .WithDatabaseLogField(entry.DbName)
          .WithCollectionLogField(entry.DstCollName)
          .RunForTransientErrorsOnly(
              ctx, "Dropping destination collection to recreate it for a natural order copy.",
              [&](const tdcontext::C& c, retry::State&) {
                return dst_db->RunCommandWithoutCollectionUUID(c, drop).Err();
              });
  if (drop_err && !qx::ErrorHasCode(drop_err.ToError(), qx::NamespaceNotFound)) {
    return {is_src_dropped, drop_err};
  }
  // With the source gone there is nothing to copy: the destination stays dropped, the map entry is
  // left alone, and the caller learns of it from the true.
  if (is_src_dropped) return {true, nullptr};

  // Fetched before the collection is created, so a failure here does not leave a new collection
  // without its configuration.
  auto [shard_ids, ids_err] = util::sharding::GetShardIDs(ctx, dstClient_, retrySettings_);
  if (ids_err) {
    return {false, le::Wrap(ids_err,
                            "retrieving shard information from dst cluster to recreate dst "
                            "collection")};
  }
  // Lets a test stop at the point where the old collection is gone and the new one does not exist
  // yet.
  if (base::Error fp = ctx.TriggerFailpoint("RecreateDstCollBeforeCreateDstCollFailpoint")) {
    return {false, le::NewFromError(fp)};
  }
  // The spec is present here, since an empty one returned above. It still has the source name, so
  // the copy is given the destination name before the configuration step uses it.
  listcatalogspec::Spec fetched = **spec;
  fetched.CollName = entry.DstCollName;
  if (LabeledError err = createCollectionOnDestination(ctx, {.DbName = entry.DbName,
                                                             .DstDBName = entry.DbName,
                                                             .SrcCollName = entry.SrcCollName,
                                                             .DstCollName = entry.DstCollName,
                                                             .CollOptions = fetched.Options})) {
    return {false, err};
  }
  // The new collection has a UUID of its own, so the one in the entry no longer matches and the
  // current one is read back by name.
  auto [new_uuid, uuid_err] =
      GetCollectionUUID(ctx, retrySettings_, *dst_db, "destination", entry.DstCollName);
  if (uuid_err) {
    return {false, le::Wrapf(uuid_err, "failed to get destination UUID for collection %s",
                             entry.DstCollName)};
  }
  // Stops with the new collection in place while the map still holds the old UUID.
  if (base::Error fp = ctx.TriggerFailpoint("RecreateDstCollBeforeUpdateDstUUIDFailpoint")) {
    return {false, le::NewFromError(fp)};
  }
  auto [config, config_err] =
      applyCollectionConfig(ctx, {.srcDB = src_db,
                                  .srcUUID = entry.SrcUUID,
                                  .dstDB = dst_db,
                                  .dstUUID = new_uuid,
                                  .spec = fetched,
                                  .afterClusterTime = started_at,
                                  .buildIndexesOpt = build_indexes,
                                  .shardIDs = shard_ids,
                                  .remainingNssToSkipPresplitting = &remaining_skip});
  if (config_err) return {false, config_err};

  // Reached only after the collection is fully configured, so the map never points at one whose
  // indexes or sharding failed to apply. Memory is updated first, then the persisted entry.
  uuidMap_->UpdateCachedDstUUID(ctx, entry.SrcUUID, new_uuid);
  // The caller's entry is const and keeps the old UUID; the changes go into a deep copy that is
  // then persisted.
  std::shared_ptr<globalstate::UUIDEntry> persisted = entry.DeepCopy();
  persisted->DstUUID = new_uuid;
  persisted->IsDstUUIDUpdatedInCCPhase = true;
  // The store is built on the destination client, so the entry is saved on the destination
  // cluster.
  globalstate::QuarroUUIDMapStore store(dstClient_->GetClient());
  if (LabeledError err = uuidMap_->UpdatePersistedEntry(ctx, store, *persisted)) {
    return {false, err};
  }
  return {false, nullptr};
}

}  // namespace tandry
