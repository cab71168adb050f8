// The phase "initializing collections and indexes" on the coordinator: the source catalog at the
// start time, the statistics and last applied times started afresh, the destination cleared of an
// earlier attempt (and of the user's data under "dropAllNamespaces"), sharding set up, and every
// migrated namespace created: a view under its own name, a collection under its temporary name,
// renamed, indexed, sharded and given its statistics and UUID map entry. What a restart needs to
// undo a half-finished attempt is persisted before the destination changes.

#include <memory>
#include <string>
#include <utility>

#include "base/format.h"
#include "internal/tandry/cea/last_write_states.h"
#include "internal/tandry/collation/collation.h"
#include "internal/tandry/collection_spec.h"
#include "internal/tandry/destination_init.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/util/collectionutils/collectionutils.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/sharding/sharding.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
namespace smd = syncedmetadata;
namespace qx = quarrogo::quarroext;
using quarrogo::clienttype::Destination;

namespace {

using internal_tandry::FailpointError;

// True if an option is set that puts index building off until after the data copy or leaves it
// out. An unset option gives false. The helper uses the answer to keep such collections out of the
// index log.
bool IsAfterCopyOrNever(const std::optional<constants::BuildIndexesEnum>& opt) {
  return opt &&
         (*opt == constants::BuildIndexesNever || *opt == constants::BuildIndexesAfterDataCopy ||
          *opt == constants::BuildIndexesExcludeHashedAfterCopy);
}

// Puts one blank between items, so "a.b" and "c.d" give "a.b c.d". An empty list gives an empty
// string.
std::string JoinBlank(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : " ") + s;
  return out;
}

// The rename's run takes a collection it cannot find by UUID for one dropped meanwhile and
// succeeds; nothing drops a collection this phase has just created, so here that answer means
// the rename never happened. Everything after this (indexes, sharding, the copy, the commit's
// drop of temporary names) would then act on the temporary collection, so the phase stops.
LabeledError ConfirmRenamedIntoPlace(const tdcontext::C& ctx, const retry::Settings& settings,
                                     const util::dbtypes::UnsafeDatabase& dst_db,
                                     const std::string& name,
                                     const quarrogo::uuid::UUID& dst_uuid) {
  auto [found, err] = GetCollectionUUID(ctx, settings, dst_db, "destination", name);
  // Compares the UUID and not just the presence of the name, because the name could be held by a
  // different collection.
  if (!err && found == dst_uuid) return nullptr;
  // found means something only when the lookup had no error, so the reason is chosen by err first.
  std::string why = err ? err.Message() : "the name holds the collection " + found.String();
  return le::NewBuilder(
             "collection %s.%s (UUID %s) is not under its final name after the rename from its "
             "temporary name: %s",
             dst_db.Name(), name, dst_uuid.String(), why)
      .WithNamespace(dst_db.Name(), name)
      .WithLabels(le::kNonTransientError)
      .Build();
}

}  // namespace

// Runs the phase in an order that a restart depends on: list the source, start the bookkeeping
// afresh, clear the destination, record the new names, set up sharding, and only then create
// namespaces through the helper. The first error ends the phase and nothing is rolled back here;
// the next attempt begins with the same clearing steps.
LabeledError Tandry::InitializeCollectionsAndIndexes(const tdcontext::C& ctx) {
  std::string tandry_id;
  bson::Timestamp start_ts;
  std::vector<std::string> db_names;
  listcatalogspec::SpecTable specs;
  LabeledError list_err;
  // The callback hands its results out through the variables above. Its failures travel the same
  // way, in list_err, which must be checked before any of the others is used.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (rd == nullptr || gs == nullptr) {
          list_err = le::Newf("there is no synced metadata to initialize the destination from");
          return;
        }
        tandry_id = rd->TandryID;
        start_ts = gs->ChangeStreamStartAtTs;
        std::shared_ptr<namespacefilter::Filter> filter;
        // With no filter, or an empty one, the pointer stays null and the listing below gets no
        // filter at all.
        if (gs->NamespaceFilter && !gs->NamespaceFilter->empty()) {
          filter = std::make_shared<namespacefilter::Filter>();
          // An unreadable filter must not widen the sync to every namespace.
          if (base::Error err = filter->UnmarshalBSON(gs->NamespaceFilter->bytes())) {
            list_err = le::NewFromErrorWithMsg(err, "failed to read the namespace filter");
            return;
          }
        }
        // The listing is asked for at the time the change streams start from, so the catalog and
        // the events that follow it meet at one point.
        std::tie(db_names, specs, list_err) = listcatalogspec::GetDBNamesAndSpecs(
            ctx, retrySettings_, *srcClient_, start_ts, filter.get());
      });
  if (list_err) return list_err;

  // The persisted map is empty until this phase ends, so this attempt starts from an empty one.
  uuidMap_ = std::make_shared<globalstate::GlobalUUIDMap>(retrySettings_);

  // Clearing comes before the new last applied times are persisted below; the other way round it
  // could take them away again.
  if (LabeledError err = Stats->ClearPersistence(ctx, *dstClient_)) return err;
  Stats->InitLastAppliedCrudTs(ctx.HiddenFlags()->NumCRUDChangeStreams, start_ts);
  Stats->SetLastAppliedDDLTs(ctx, start_ts);
  if (LabeledError err = Stats->PersistLastAppliedTs(ctx, tandry_id, *dstClient_)) return err;

  auto [dst_namespaces, dst_err] = GetDstNamespacesForNonSystemDBs(ctx, bson::D{});
  if (dst_err) return dst_err;
  // Works on the namespaces found just above and hands on those that remain, so the conflict step
  // that follows does not deal with databases already dropped.
  auto [remaining, drop_err] = MaybeDropAllDestinationDatabases(ctx, *dst_namespaces);
  if (drop_err) return drop_err;
  auto [conflicts, resolve_err] = MaybeResolveCollectionsBetweenSourceAndDestination(
      ctx, convertSrcDBSpecsToNamespaceSet(specs), *remaining);
  if (resolve_err) return resolve_err;

  if (base::Error fp = ctx.TriggerFailpoint("InitializeTemporaryNamespaceFailpoint")) {
    return FailpointError(fp);
  }

  // One conversion yields both the names to persist and the map the helper picks its names from,
  // so what is recorded matches what gets created.
  auto [creation_names, tmp_map] = convertSrcDBSpecsToTempNamespaceSet(ctx, specs);
  // Marshalled ahead of the write callback, so a failure here leaves the recorded names untouched.
  base::Result<std::vector<uint8_t>> names_doc = creation_names.MarshalBSON();
  if (!names_doc) return le::NewFromError(names_doc.error());
  // The names must be stored before the first create: a stop in between then leaves names without
  // collections, and not collections that no record mentions. They replace the names recorded
  // before only once the clearing steps above have succeeded.
  if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
          ctx, smd::UpdateGlobalState, dstClient_, Retryer(),
          [&](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState* gs) {
            if (gs == nullptr) return le::Newf("there is no global state to record the names in");
            // The bytes are passed without a move, so names_doc stays intact should the callback
            // run more than once.
            gs->InitializationNamespaces = bson::Raw(bson::SharedBytes(*names_doc));
            return LabeledError();
          })) {
    return err;
  }

  ctx.GetLogger().Info().Msg("Setting up sharding on the destination.");
  auto [is_shardable, shard_ids, shard_err] = maybeSetUpSharding(ctx);
  if (shard_err) return le::Wrap(shard_err, "failed to set up sharding");

  initializeCollectionsAndIndexesHelperArgs args;
  // From here on db_names, specs and tmp_map belong to args, and the local variables must not be
  // read again.
  args.dbNames = std::move(db_names);
  args.shardIDs = std::move(shard_ids);
  args.srcDBSpecs = std::move(specs);
  args.isShardable = is_shardable;
  args.afterClusterTime = start_ts;
  args.tandryID = tandry_id;
  args.tmpNamespaceMap = std::move(tmp_map);
  return initializeCollectionsAndIndexesHelper(ctx, args);
}

// Takes one collection at a time through every step: create under the temporary name, record the
// UUID, rename, confirm, index and shard, collect statistics, enter into the UUID map. The checks
// for unused configuration wait until the last namespace is done, because only then is it known
// what was left over. On an error the collections made so far stay; the persisted names and UUIDs
// are what identifies them later.
LabeledError Tandry::initializeCollectionsAndIndexesHelper(
    const tdcontext::C& ctx, const initializeCollectionsAndIndexesHelperArgs& args) {
  ctx.GetLogger().Info().Msg("Initializing all collections and indexes.");
  std::shared_ptr<cea::LastWriteStates> last_write_states =
      cea::NewLastWriteStates(ctx, retrySettings_, dstClient_);
  // Declared outside the loops because it grows by one UUID per collection and is persisted whole
  // each time.
  InitializationDstUUIDs dst_uuids;
  // A working copy of the flag's set. applyCollectionConfig gets a pointer to it for each
  // collection, and whatever is still in it after the loops fails the phase.
  hiddenflags::NamespaceSet remaining_skip(ctx.HiddenFlags()->NssToSkipPresplitting);

  std::optional<constants::BuildIndexesEnum> build_indexes;
  std::optional<globalstate::ShardingData> sharding;
  bool ignore_pre_existing = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        // Without a global state the defaults above stand: no build option, no sharding entries
        // and no pre-existing data.
        if (gs == nullptr) return;
        if (gs->BuildIndexes) build_indexes = constants::BuildIndexesEnum{*gs->BuildIndexes};
        sharding = gs->ShardingData;
        ignore_pre_existing = gs->IgnorePreExistingData();
      });
  std::unique_ptr<util::sharding::SpecChecker> checker;
  // The checker stays null when unused entries are to be ignored or there is no sharding data, so
  // each use has to test it.
  if (sharding && !sharding->IgnoreUnusedShardingEntries) {
    checker = std::make_unique<util::sharding::SpecChecker>(sharding->ShardingEntries);
  }

  NamespaceIndexTable src_index_log;
  NamespaceIndexTable dst_index_log;
  for (size_t i = 0; i < args.dbNames.size(); ++i) {
    const std::string& db = args.dbNames[i];
    auto specs_it = args.srcDBSpecs.find(db);
    // Names and specs come out of the same listing, so a database without an entry means that the
    // source's metadata contradicts itself.
    if (specs_it == args.srcDBSpecs.end()) {
      LabeledError err = le::Newf("no collection specifications found");
      err.WithDatabase(db);
      err.WithLabels(le::kInvalidSourceMetadata);
      return err;
    }
    if (LabeledError err =
            last_write_states->CreateAndShardLastWriteStatesCollection(ctx, args.isShardable, db)) {
      return err;
    }
    invariant::Assert(&ctx, srcClient_ != nullptr, "SourceDB must not be nil.");
    auto src_db = std::make_shared<const util::dbtypes::SourceDatabase>(srcClient_->Database(db));
    auto dst_db =
        std::make_shared<const util::dbtypes::DestinationDatabase>(dstClient_->Database(db));

    if (!args.shardIDs.empty()) {
      // Spreads the databases over the shards in turn: with 3 shards, databases 0 to 4 get shards
      // 0, 1, 2, 0 and 1. The check for an empty list also guards the modulo against zero.
      const std::string& primary = args.shardIDs[i % args.shardIDs.size()];
      LabeledError err =
          util::sharding::EnableShardingWithPrimaryShard(ctx, Retryer(), db, dstClient_, primary);
      // The database keeps the primary shard it already has, since its choice here only spreads
      // the load. Other errors end the phase.
      if (err && qx::ErrorHasCode(err.ToError(), qx::NamespaceExists)) {
        ctx.GetLogger()
            .Info()
            .AnErr("handledError", err.ToError())
            .Msg(base::Sprintf("DB %s is already sharded with a different primary shard.", db));
      } else if (err) {
        return le::Wrapf(err, "failed to assign primary shard %s to DB %s", primary, db);
      }
    }

    for (const listcatalogspec::SpecPtr& spec : specs_it->second) {
      invariant::Assert(&ctx, spec != nullptr,
                        "Collection spec must not be nil during initialization.");
      const std::string& name = spec->CollName;
      if (spec->Type == "view" && ignore_pre_existing) {
        ctx.GetLogger()
            .Info()
            .Str("database", db)
            .Str("collection", name)
            .Msg("Skipping view because pre-existing data is allowed on the destination.");
        continue;
      }
      // Checked ahead of the create, so a refused collection leaves nothing of its own on the
      // destination.
      if (LabeledError err = collation::ForbidShardedSpecialCollation(
              ctx, retrySettings_, srcTopologyCache_.get(), spec->Ns, spec->Options)) {
        return err;
      }
      // The map must hold an entry for each spec, views included, because at() throws on a missing
      // one. It was built from these same specs.
      const std::string& tmp_name = args.tmpNamespaceMap.at(db).at(name);
      if (LabeledError err = createCollectionOnDestination(ctx, {.DbName = db,
                                                                 .DstDBName = db,
                                                                 .SrcCollName = name,
                                                                 .DstCollName = tmp_name,
                                                                 .CollOptions = spec->Options})) {
        return err;
      }
      // A view is complete once created. The steps from here on, from the UUID to the map entry,
      // are for collections only.
      if (spec->Type == "view") continue;
      if (spec->Type != "collection") {
        return le::Newf("Namespace %#q is of unrecognized type: %s", db + "." + name, spec->Type);
      }
      if (base::Error fp = ctx.TriggerFailpoint("TemporaryNamespaceCreatedFailpoint")) {
        return FailpointError(fp);
      }
      invariant::Assert(&ctx, spec->UUIDOpt.has_value(),
                        "spec for normal collection (%s.%s) should have a UUID", db, name);
      const quarrogo::uuid::UUID src_uuid = *spec->UUIDOpt;

      // Looked up by the temporary name, the one name the collection has until the rename.
      auto [dst_uuid, uuid_err] =
          GetCollectionUUID(ctx, retrySettings_, *dst_db, "destination", tmp_name);
      if (uuid_err) {
        return le::Wrapf(uuid_err, "failed to get destination UUID for collection %s", tmp_name);
      }
      // Recorded before the rename, because afterwards the temporary name no longer leads to this
      // collection and only the UUID identifies it. If the phase stops before this write, the
      // temporary name persisted earlier still does.
      dst_uuids[db][name] = dst_uuid;
      if (LabeledError err = persistInitializationUUIDs(ctx, dst_uuids)) return err;

      util::collectionutils::RenameFields rename;
      rename.DstClient = dstClient_;
      rename.SrcDBName = db;
      rename.DstDBName = db;
      rename.DstCollName = tmp_name;
      rename.NewCollName = name;
      // Ties the rename to the collection just created, and not merely to whatever holds the
      // temporary name.
      rename.DstCollUUID = dst_uuid;
      rename.UuidMap = uuidMap_.get();
      rename.IgnorePreExistingData = ignore_pre_existing;
      if (LabeledError err = util::collectionutils::RenameCollection(ctx, retrySettings_, rename)) {
        return le::Wrapf(err, "failed to create collection %#q due to failure to rename %#q", name,
                         tmp_name);
      }
      if (LabeledError err =
              ConfirmRenamedIntoPlace(ctx, retrySettings_, *dst_db, name, dst_uuid)) {
        return err;
      }
      if (base::Error fp = ctx.TriggerFailpoint("TemporaryNamespaceRenamedFailpoint")) {
        return FailpointError(fp);
      }

      // Has to wait for the confirmed rename, because it addresses the collection by
      // spec.CollName, the final name.
      auto [config, config_err] =
          applyCollectionConfig(ctx, {.srcDB = src_db,
                                      .srcUUID = src_uuid,
                                      .dstDB = dst_db,
                                      .dstUUID = dst_uuid,
                                      .spec = *spec,
                                      .afterClusterTime = args.afterClusterTime,
                                      .buildIndexesOpt = build_indexes,
                                      .shardIDs = args.shardIDs,
                                      .remainingNssToSkipPresplitting = &remaining_skip});
      if (config_err) return config_err;
      std::vector<indexcatalog::IndexInfoPtr> logged_dst;
      // The destination's list and totals in the log leave hashed indexes out, while the source's
      // list keeps them, so the two can differ in length.
      for (const indexcatalog::IndexInfoPtr& index : config.dstIndexes) {
        if (!index->IsHashed()) logged_dst.push_back(index);
      }
      // Done for each collection that gets this far, sharded or not. Entries that match none of
      // them stay behind for the check after the loops.
      if (checker) checker->Remove(db, name);

      const sourceIndexCounts counts = countSourceIndexes(config.srcIndexes);
      auto [stats, stats_err] =
          createCollectionStats(ctx, src_db, dst_db, args.tandryID, name, counts.all, src_uuid,
                                dst_uuid, counts.hashed, counts.unique, counts.ttl, counts.hidden);
      if (stats_err) return stats_err;
      Stats->AddCollectionStats(stats);
      if (LabeledError err = stats->Persist(ctx, *dstClient_)) return err;

      // The last step that can fail for a collection, so an entry in the map stands for one that
      // has been renamed and configured and has its statistics. The index flags come from the
      // source's indexes, and so do not depend on which ones the destination has by now.
      if (LabeledError err =
              initializeUUIDEntry(ctx, {.srcUUID = src_uuid,
                                        .dstUUID = dst_uuid,
                                        .spec = *spec,
                                        .shardCollectionResult = config.shardCollectionResult,
                                        .hasUniqueIndex = counts.unique > 0,
                                        .hasTTLIndex = counts.ttl > 0})) {
        return err;
      }
      // Under these options index building is not part of this phase's result, so the collection
      // is missing from both logs and from the totals in them.
      if (!IsAfterCopyOrNever(build_indexes)) {
        const std::string ns = db + "." + name;
        src_index_log[ns] = config.srcIndexes;
        dst_index_log[ns] = std::move(logged_dst);
      }
    }
  }

  // The wildcard names no single namespace and must not be reported as one that was not found. If
  // "*" and "a.b" are left, the length is 1 and the message speaks of "1 namespace"; if only "*"
  // is left, the phase goes on.
  remaining_skip.Remove("*");
  if (remaining_skip.Len() > 0) {
    return le::Newf(
        "cannot skip pre-splitting for %d %s; please check if they exist and are sharded on the "
        "source: %s",
        static_cast<int64_t>(remaining_skip.Len()),
        remaining_skip.Len() == 1 ? "namespace" : "namespaces", remaining_skip.String());
  }
  if (checker) {
    // What remains are entries for which the loops met no collection. The phase fails here even
    // though the namespaces have been created by this point.
    std::vector<std::string> unused = checker->GetNamespaces();
    if (!unused.empty()) {
      return le::Newf(
          "\"ignoreUnusedShardingEntries\" was not specified, but we found unused entries (%s) in "
          "\"sharding\" while running. This indicates that those were renamed or deleted since "
          "/start. Please see documentation on how to ensure that collection copy has started "
          "before renaming collections in \"sharding\".",
          "[" + JoinBlank(unused) + "]");
    }
  }
  logNamespacesWithIndexes(ctx, src_index_log, dst_index_log);
  return nullptr;
}

// Replaces the recorded UUIDs with the full set given, so the caller must pass all of them and not
// just the newest. The set is copied, which lets the helper go on adding to its own. Without a
// global state the callback returns an error and changes nothing.
LabeledError Tandry::persistInitializationUUIDs(const tdcontext::C& ctx,
                                                const InitializationDstUUIDs& uuids) {
  return syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, smd::UpdateGlobalState, dstClient_, Retryer(),
      [&](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState* gs) {
        if (gs == nullptr) return le::Newf("there is no global state to record the UUIDs in");
        gs->InitializationDstUUIDs = uuids;
        return LabeledError();
      });
}

// Sums up the destination's table and then logs one line per namespace in it; the source's table
// only adds its list to those lines. One collection with two indexes gives "Created 1 destination
// collection with 2 total indexes; logging them below.", while an empty table gives a sentence
// that ends in a full stop and no further lines.
void Tandry::logNamespacesWithIndexes(const tdcontext::C& ctx, const NamespaceIndexTable& src,
                                      const NamespaceIndexTable& dst) {
  const int64_t n = static_cast<int64_t>(dst.size());
  int64_t m = 0;
  for (const auto& [ns, list] : dst) m += static_cast<int64_t>(list.size());
  ctx.GetLogger().Info().Msg(base::Sprintf(
      "Created %d destination %s with %d total %s%s", n, n == 1 ? "collection" : "collections", m,
      m == 1 ? "index" : "indexes", n > 0 ? "; logging them below." : "."));
  int64_t i = 0;
  for (const auto& [ns, list] : dst) {
    // Raised before use, so the numbering runs from 1 to n.
    ++i;
    auto src_it = src.find(ns);
    // A namespace that the source's table lacks is logged with an empty source list.
    indexcatalog::IndexInfoSlice src_slice(
        src_it == src.end() ? std::vector<indexcatalog::IndexInfoPtr>{} : src_it->second);
    indexcatalog::IndexInfoSlice dst_slice(list);
    ctx.GetLogger()
        .Info()
        .Str("namespace", ns)
        .Int("numIndexes", static_cast<int64_t>(list.size()))
        .Array("srcIndexes", src_slice)
        .Array("dstIndexes", dst_slice)
        .Msg(base::Sprintf("Namespace %d / %d.", i, n));
  }
}

}  // namespace tandry
