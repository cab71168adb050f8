// Sharding the destination during initialization: the shards' zones at the start, then each new
// collection sharded by the source's catalog entry or the user's sharding entries, with its dummy
// index, its presplit ranges bound before the shard command and released after it, and its
// migrations forbidden while the balancer is on.

#include "base/format.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dummyindex/dummyindex.h"
#include "internal/tandry/util/sharding/balancer.h"
#include "internal/tandry/util/sharding/chunks.h"
#include "internal/tandry/util/sharding/sharding.h"
#include "internal/tandry/util/sharding/zones.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bson/document.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/event.h"

namespace tandry {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace sh = util::sharding;
using quarro::bson::D;

// Returns whether the destination is sharded, its shard IDs, and an error. On a plain replica set
// the ID list comes back empty, so the loop sends nothing and the result is false with no IDs. The
// IDs are what the caller later passes to MaybeShardCollectionOnDestination as shardIDs, and the
// zones made here must exist by then, because presplitting binds its ranges to them.
std::tuple<bool, std::vector<std::string>, LabeledError> Tandry::maybeSetUpSharding(
    const tdcontext::C& ctx) {
  auto [sharded, err] = util::topologyutil::IsShardedCluster(ctx, retrySettings_, dstClient_);
  if (err) return {false, {}, err};
  auto [ids, ids_err] = sh::GetShardIDs(ctx, dstClient_, retrySettings_);
  if (ids_err) return {false, {}, ids_err};
  for (const std::string& id : ids) {
    const std::string zone = sh::ZoneName(id);
    // Ranges left under this zone by an earlier attempt go first, so the shard enters the zone
    // with no old key range attached. An error at any shard ends the loop; shards handled before
    // it keep their zone.
    if (LabeledError e =
            sh::DeleteExistingTandryRangeZoneAssociations(ctx, *dstClient_, retrySettings_, zone)) {
      return {false, {}, e};
    }
    if (LabeledError e =
            sh::AddShardToZone(ctx, id, zone, *dstClient_->UnsafeDatabase("admin"), Retryer())) {
      return {false, {}, e};
    }
  }
  return {sharded, std::move(ids), nullptr};
}

// Falls back to the Uninitialized phase both when no metadata has been set and when it holds no
// resume data. The phase is copied to a local string inside the callback, so nothing read there is
// used after the callback returns.
std::string Tandry::getCurrentPhaseFromMetadata() const {
  std::string phase = resumedata::phase::Uninitialized.String();
  if (!syncedMetaData_) return phase;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        if (rd != nullptr) phase = rd->SyncPhase.String();
      });
  return phase;
}

// ns is matched exactly, or the set holds "*", which covers every namespace.
bool Tandry::shouldRunIndexSamplingForPresplitting(const tdcontext::C& ctx,
                                                   const std::string& ns) const {
  const hiddenflags::NamespaceSet& set = ctx.HiddenFlags()->NssToUseIndexSamplingForPresplitting;
  return set.Contains(ns) || set.Contains("*");
}

bool Tandry::shouldRunTessitorSamplingForPresplitting(const tdcontext::C& ctx,
                                                      const std::string& ns) const {
  const hiddenflags::NamespaceSet& set = ctx.HiddenFlags()->NssToUseTessitorSamplingForPresplitting;
  return set.Contains(ns) || set.Contains("*");
}

// The tuple is: index created, index created under an after-copy option, error. The second flag is
// never true without the first.
std::tuple<bool, bool, LabeledError> Tandry::maybeCreateDummyIndexes(
    const tdcontext::C& ctx, const util::dbtypes::DestinationDatabase& dstDB,
    const quarrogo::uuid::UUID& dstUUID, const std::string& collName, const D& shardKey,
    const std::optional<constants::BuildIndexesEnum>& replicateUserIndexes) {
  if (!util::dummyindex::ShouldCreateDuringInitialization(ctx, replicateUserIndexes, shardKey,
                                                          dstDB.Name(), collName)) {
    return {false, false, nullptr};
  }
  if (LabeledError err = util::dummyindex::CreateDummyShardIndex(
          ctx, Retryer(), dstDB.Name(), collName, dstUUID, shardKey, *dstClient_)) {
    return {false, false,
            le::Wrapf(err, "failed to create dummy index for %s.%s", dstDB.Name(), collName)};
  }
  // With no index option the short circuit makes the second flag false, although an index was
  // created.
  return {true, replicateUserIndexes && replicateUserIndexes->isAfterCopyOption(), nullptr};
}

// Takes the shard key from the source catalog if there is an entry, otherwise from the user's
// entries, then presplits, creates the dummy index if needed, shards, restricts the balancer and
// releases the zone ranges. Every error path, and the case of a collection that stays unsharded,
// returns a default result whose DidShard is false.
std::pair<ShardCollectionResult, LabeledError> Tandry::MaybeShardCollectionOnDestination(
    const tdcontext::C& ctx, const std::string& collName, const quarrogo::uuid::UUID& srcUUID,
    const quarrogo::uuid::UUID& dstUUID, const util::dbtypes::SourceDatabase& srcDB,
    const util::dbtypes::DestinationDatabase& dstDB,
    const quarro::bson::Timestamp& changeStreamStartAtTs, const std::vector<std::string>& shardIDs,
    const std::optional<constants::BuildIndexesEnum>& replicateUserIndexes,
    hiddenflags::NamespaceSet* remainingNssToSkipPresplitting) {
  const std::string& dst_db = dstDB.Name();
  auto [entry, entry_err] = sh::GetConfigCollectionsEntry(ctx, retrySettings_, srcClient_, srcUUID,
                                                          changeStreamStartAtTs);
  if (entry_err) {
    return {
        {},
        le::Wrapf(entry_err, "failed to get source collection configuration for destination DB %#q",
                  dst_db)};
  }
  // The skip and sampling flags are matched against the source database name, while the sharding
  // entries and dst_ns use the destination's. Keep the two apart.
  const std::string ns = srcDB.Name() + "." + collName;
  const hiddenflags::NamespaceSet& skip = ctx.HiddenFlags()->NssToSkipPresplitting;

  D key;
  bool catalog_branch = entry.has_value();
  bool create_supporting_indexes = false;
  if (catalog_branch) {
    key = entry->Key;
  } else {
    bool found = false;
    // Without a catalog entry syncedMetaData_ must already be set, as it is dereferenced unchecked
    // here, unlike in getCurrentPhaseFromMetadata. The key is copied out because the global state
    // is only used inside the callback.
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          // Absent global state or sharding data ends like a missing entry: found stays false and
          // the collection is left unsharded.
          if (gs == nullptr || !gs->ShardingData) return;
          const globalstate::ShardingData& data = *gs->ShardingData;
          create_supporting_indexes = data.CreateSupportingIndexes;
          auto db_it = data.ShardingEntries.find(dst_db);
          if (db_it == data.ShardingEntries.end()) return;
          auto coll_it = db_it->second.find(collName);
          if (coll_it == db_it->second.end()) return;
          key = coll_it->second.Key;
          found = true;
        });
    if (!found) {
      ctx.GetLogger()
          .Info()
          .Str("database", srcDB.Name())
          .Str("collection", collName)
          .Msg(
              "Collection not found in submitted sharding configuration. Will be unsharded on the "
              "destination.");
      // Only an exact name is an error here. A "*" in the skip set says nothing about this one
      // collection, so it passes and the collection is simply left unsharded.
      if (skip.Contains(ns)) {
        return {
            {},
            le::Newf("cannot skip presplitting for %#q because it is not going to be sharded", ns)};
      }
      return {{}, nullptr};
    }
  }

  std::vector<sh::Chunk> chunks;
  if (skip.Contains(ns) || skip.Contains("*")) {
    // Takes out the exact name even when the match came through "*", which itself stays: {"*",
    // "db.s"} becomes {"*"} after db.s.
    if (remainingNssToSkipPresplitting != nullptr) remainingNssToSkipPresplitting->Remove(ns);
    ctx.GetLogger().Info().Str("namespace", ns).Msg("Skipping presplit of namespace.");
  } else if (key.empty() || !util::dummyindex::IsHashedField(key.front())) {
    // Only the first key field decides: {a: 1, b: "hashed"} is presplit, {a: "hashed"} is not. The
    // empty() test in the condition keeps front() off an empty key. The chunks are kept because
    // their exact bounds are needed to release the ranges after sharding.
    auto [made, err] = Presplit(ctx, srcDB, dstDB, *dstClient_->UnsafeDatabase("admin"),
                                changeStreamStartAtTs, shardIDs, collName, srcUUID, key);
    if (err) return {{}, err};
    chunks = std::move(made);
  } else {
    const std::string key_json = key.String();
    // A sampling flag has no effect on a hashed prefix, so the user is warned; the collection is
    // still sharded.
    if (shouldRunIndexSamplingForPresplitting(ctx, ns) ||
        shouldRunTessitorSamplingForPresplitting(ctx, ns)) {
      ctx.GetLogger()
          .Warn()
          .Str("namespace", ns)
          .RawJSON("shardKey", key_json)
          .Msg(
              "A sampling method is specified for pre-splitting the namespace, but pre-splitting "
              "will "
              "be skipped because shard key is hashed.");
    }
    ctx.GetLogger()
        .Info()
        .Str("namespace", ns)
        .RawJSON("shardKey", key_json)
        .Msg("Skipping presplit because the collection has a hashed shard key prefix");
  }

  ctx.GetLogger().Debug().Msg(base::Sprintf("Sharding collection %s.%s with key %s on destination",
                                            dst_db, collName, sh::KeyPlainText(key)));

  bool created_dummy = false;
  bool for_after_copy = false;
  const D simple{{"locale", "simple"}};
  if (catalog_branch) {
    // The index comes before the shard command because that command is told, by its last argument,
    // not to create one itself.
    auto [created, after, err] =
        maybeCreateDummyIndexes(ctx, dstDB, dstUUID, collName, key, replicateUserIndexes);
    if (err) return {{}, err};
    created_dummy = created;
    for_after_copy = after;
    if (LabeledError e = sh::ShardCollectionGeneric(ctx, Retryer(), dstClient_, dst_db, collName,
                                                    dstUUID, key, entry->Unique, simple, false)) {
      return {{},
              le::Wrapf(e, "failed to shard collection %s.%s (shard key: %s)", dst_db, collName,
                        sh::KeyDetailedText(key))};
    }
  } else {
    // A dummy index is needed here only if the shard command won't build the index and the user's
    // indexes come after the copy. With afterDataCopy and no supporting indexes it is made; with
    // supporting indexes, or with the never option, it is not.
    if (!create_supporting_indexes && replicateUserIndexes &&
        replicateUserIndexes->isAfterCopyOption()) {
      auto [created, after, err] =
          maybeCreateDummyIndexes(ctx, dstDB, dstUUID, collName, key, replicateUserIndexes);
      if (err) return {{}, err};
      created_dummy = created;
      for_after_copy = after;
    }
    // The user's entries supply only the key, so unique is always sent as false, whereas the
    // catalog branch carries over the source's setting.
    if (LabeledError e =
            sh::ShardCollectionGeneric(ctx, Retryer(), dstClient_, dst_db, collName, dstUUID, key,
                                       false, simple, create_supporting_indexes)) {
      return {{},
              le::Wrapf(e, "failed to shard collection %s.%s (shard key: %s)", dst_db, collName,
                        sh::KeyPlainText(key))};
    }
  }

  const std::string dst_ns = dst_db + "." + collName;
  // Runs before the ranges are released, so that the presplit chunks are not left open to
  // balancing once no zone holds them in place.
  if (LabeledError e =
          sh::MaybeDisableBalancerForCollection(ctx, retrySettings_, dstClient_, dst_ns)) {
    return {{}, e};
  }
  // The failpoint fires only in the collection copy phase; during initialization the same code
  // passes it by.
  if (getCurrentPhaseFromMetadata() == resumedata::phase::CollectionCopy.String()) {
    if (base::Error fp = ctx.TriggerFailpoint("BeforePresplitCleanupInCCFailpoint", true)) {
      return {{}, le::NewFromError(fp)};
    }
  }
  ctx.GetLogger()
      .Debug()
      .Str("database", dst_db)
      .Str("collection", collName)
      .Msg("Presplitting cleanup after sharding the collection.");
  const std::shared_ptr<const util::dbtypes::UnsafeDatabase> admin =
      dstClient_->UnsafeDatabase("admin");
  // An empty zone name releases a range, and is sent as a null zone. Min and Max must be the
  // bounds used for binding. After a skipped presplit the list is empty and nothing is sent.
  for (const sh::Chunk& chunk : chunks) {
    if (LabeledError e =
            sh::UpdateZoneKeyRange(ctx, *admin, retrySettings_, dst_ns, "", chunk.Min, chunk.Max)) {
      return {{},
              le::Wrapf(e,
                        "failed to remove the previously added range for collection %s.%s "
                        "during presplitting",
                        dst_db, collName)};
    }
  }
  ShardCollectionResult result;
  result.DidShard = true;
  // Looks for a hashed field anywhere in the key, not just in front, so {a: 1, b: "hashed"} is
  // presplit and still sets this flag.
  result.DidCreateHashedDummyShardKeyIndex = created_dummy && util::dummyindex::HasHashedField(key);
  result.DidCreateDummyIndexForAfterCopy = for_after_copy;
  return {result, nullptr};
}

}  // namespace tandry
