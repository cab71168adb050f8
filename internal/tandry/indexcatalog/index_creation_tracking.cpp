// What the index checker tells its creation tracker: the indexes to build, built and dropped, the
// tracker's filling from the whole index correction catalog at the first pass, and the periodic
// refresh of the builds the destination reports in flight.

#include <map>

#include "base/format.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/indexcatalog/index_checker_service.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::indexcatalog {

namespace le = shared::labelederror;
using globalstate::UUIDEntry;
using quarro::bson::A;
using quarro::bson::D;
using quarrogo::uuid::UUID;

namespace {

// One collection's indexes while the tracker is filled.
struct collectionIndexes {
  // Not owned: points at the entry returned by the UUID map's cache. It is set whenever an index
  // joins the group, so no group in the map has a null one.
  const UUIDEntry* uuidMapEntry = nullptr;
  std::vector<IndexCorrectionEntry> indexes;
  // Every name that counts toward the total. created and activeBuilds hold names that are also in
  // here, and no single check puts a name in both.
  std::vector<std::string> allIndexes;
  std::vector<std::string> created;
  std::vector<std::string> activeBuilds;
};

}  // namespace

// Returns nothing on purpose for its callers: a tracking failure is logged and does not stop index
// creation. The early return on an empty list matters because trackIndexes treats one as an error.
void IndexCheckerService::maybeTrackIndexesToBuild(const tdcontext::C& ctx, const UUIDEntry* coll,
                                                   const std::vector<std::string>& names) {
  if (!creationTrackerOpt_ || names.empty()) return;
  if (coll == nullptr) {
    ctx.GetLogger().Debug().IndexNames(names).Msg(
        "Cannot track indexes to build: no UUID entry available");
    return;
  }
  if (LabeledError err = creationTrackerOpt_->trackIndexes(coll->DbName, coll->DstCollName, names,
                                                           coll->DstUUID)) {
    ctx.GetLogger().Warn().Err(err).Msg(
        base::Sprintf("Failed to track indexes to create; %s.", kTrackerSuffix));
  }
}

// The names must have been passed to maybeTrackIndexesToBuild before; the tracker skips names it
// does not know, and they would be missing from both the counters and the metric.
void IndexCheckerService::maybeTrackAndEmitIndexesCreated(const tdcontext::C& ctx,
                                                          const UUIDEntry* coll,
                                                          const std::vector<std::string>& names) {
  if (!creationTrackerOpt_ || names.empty()) return;
  if (coll == nullptr) {
    ctx.GetLogger().Debug().IndexNames(names).Msg(
        "Cannot track indexes created: no UUID entry available");
    return;
  }
  // count covers only names not marked before. With three names of which one is already built it
  // is 2, so repeated calls do not inflate the metric.
  auto [count, err] = creationTrackerOpt_->markIndexesCreated(ctx, names, coll->DstUUID);
  if (err) {
    ctx.GetLogger().Warn().Err(err).Msg(
        base::Sprintf("Failed to mark indexes created; %s.", kTrackerSuffix));
    return;
  }
  // The metric goes by the source UUID, although the tracker itself is keyed by the destination's.
  emitIndexesCreatedCountMetric(count, coll->SrcUUID);
}

void IndexCheckerService::maybeUntrackDroppedIndex(const tdcontext::C& ctx, const UUIDEntry* coll,
                                                   const std::string& name) {
  if (!creationTrackerOpt_) return;
  if (coll == nullptr) {
    ctx.GetLogger().Debug().IndexName(name).Msg(
        "Cannot untrack dropped index: no UUID entry available");
    return;
  }
  // Needs no error handling, since an unknown name or collection changes nothing. Dropping the
  // last unbuilt index can finish the collection.
  creationTrackerOpt_->untrackDroppedIndex(name, coll->DstUUID);
}

// Works in three passes: group the catalog by destination collection, check each index on both
// clusters, then fill the tracker. Only a failed catalog read or a cancelled context returns an
// error, and both can occur only before the filling starts, so an error leaves the tracker
// untouched. A problem with a single index or collection is logged and skipped.
LabeledError IndexCheckerService::initializeTrackerFromIndexCorrectionCollection(
    const tdcontext::C& ctx, IndexCreationTracker& tracker) {
  auto [entries, err] = indexCorrection_.GetAllIndexes(ctx);
  if (err) {
    return le::Wrap(err, "failed to get all indexes for index creation tracker initialization");
  }
  if (entries.empty()) {
    ctx.GetLogger().Debug().Msg("IndexCorrection is empty; no tracker state to initialize");
    return nullptr;
  }

  // groupIndexesByCollection: by destination collection, through the cached UUID map.
  std::map<UUID, collectionIndexes> grouped;
  for (IndexCorrectionEntry& entry : entries) {
    if (ctx.Done()) return le::NewFromError(ctx.Err());
    // An index whose collection has no cached entry can't be tied to a destination UUID, so it is
    // left out of the totals.
    const UUIDEntry* coll = uuidMap_->GetCachedEntry(entry.ID.CollUUID);
    if (coll == nullptr) {
      ctx.GetLogger()
          .Debug()
          .Database(entry.ID.SrcDBName)
          .CollectionUUID(entry.ID.CollUUID)
          .IndexName(entry.ID.IndexName)
          .Msg("No UUID entry found for collection; skipping index during tracker initialization");
      continue;
    }
    collectionIndexes& group = grouped[coll->DstUUID];
    group.uuidMapEntry = coll;
    // Moves the entry out of the catalog list, so entry must not be read after this point in the
    // loop.
    group.indexes.push_back(std::move(entry));
  }

  // checkIndexesAndCategorize.
  for (auto& [dst_uuid, group] : grouped) {
    if (ctx.Done()) return le::NewFromError(ctx.Err());
    const UUIDEntry& coll = *group.uuidMapEntry;
    // One reader per side is made for the collection and shared by the checks of all its indexes.
    std::unique_ptr<IndexReader> src_reader =
        createIndexReader(coll.DbName, coll.SrcCollName, true, coll.SrcUUID);
    std::unique_ptr<IndexReader> dst_reader =
        createIndexReader(coll.DbName, coll.DstCollName, false, coll.DstUUID);
    for (const IndexCorrectionEntry& entry : group.indexes) {
      if (ctx.Done()) return le::NewFromError(ctx.Err());
      auto [check, check_err] = checkIndex(ctx, entry, *src_reader, *dst_reader);
      // A skipped index is missing from the total as well, so the tracker may show fewer indexes
      // than the catalog holds.
      if (check_err) {
        ctx.GetLogger()
            .Warn()
            .Database(coll.DbName)
            .CollectionUUID(entry.ID.CollUUID)
            .IndexName(entry.ID.IndexName)
            .Err(check_err)
            .Msg(base::Sprintf("Failed to check index during tracker initialization; skipping; %s.",
                               kTrackerSuffix));
        continue;
      }
      const std::string& name = entry.ID.IndexName;
      // Sorts each index by the checker's decision. For example, one index to create, one already
      // created, one still building and one to drop give 3 names in allIndexes, 1 in created and 1
      // in activeBuilds.
      switch (check.decision.Category) {
        case IndexCheckerDecisionCategory::Create:
          group.allIndexes.push_back(name);
          break;
        case IndexCheckerDecisionCategory::DoneCreate:
          group.allIndexes.push_back(name);
          group.created.push_back(name);
          break;
        // Still building on the destination: part of the total, not yet built, and the reason the
        // collection is later marked as ongoing.
        case IndexCheckerDecisionCategory::RetryLater:
          group.allIndexes.push_back(name);
          group.activeBuilds.push_back(name);
          break;
        // Indexes to be dropped are no work to build, so they count nowhere.
        case IndexCheckerDecisionCategory::Drop:
        case IndexCheckerDecisionCategory::DoneDrop:
          break;
      }
    }
  }

  // populateFromGroupedIndexes.
  std::map<UUID, int64_t> created_by_src;
  for (auto& [dst_uuid, group] : grouped) {
    // Happens when a collection has only drops or failed checks. trackIndexes would refuse the
    // empty list, and without an entry the collection stays out of the collection total.
    if (group.allIndexes.empty()) continue;
    const UUIDEntry& coll = *group.uuidMapEntry;
    // Has to come first: it makes the collection's entry, without which both marking names built
    // and setting the building list fail.
    if (LabeledError e =
            tracker.trackIndexes(coll.DbName, coll.DstCollName, group.allIndexes, dst_uuid)) {
      ctx.GetLogger().Warn().CollectionUUID(dst_uuid).Err(e).Msg(base::Sprintf(
          "Failed to add indexes to track for collection during tracker initialization; %s.",
          kTrackerSuffix));
    }
    if (!group.created.empty()) {
      auto [count, e] = tracker.markIndexesCreated(ctx, group.created, dst_uuid);
      if (e) {
        ctx.GetLogger().Warn().CollectionUUID(dst_uuid).Err(e).Msg(base::Sprintf(
            "Failed to mark created indexes for collection during tracker initialization; %s.",
            kTrackerSuffix));
      } else {
        // Summed by source UUID, so each source collection gets one metric call below, whatever
        // number of groups added to it.
        created_by_src[coll.SrcUUID] += count;
      }
    }
    // These names are tracked but not in created, so the marking above has not finished the
    // collection on their account. Storing the list now lets the log line at the end show builds
    // in flight before the first refresh has run.
    if (!group.activeBuilds.empty()) {
      tracker.markCollectionHasOngoingIndexBuilds(dst_uuid);
      if (LabeledError e =
              tracker.updateActivelyBuildingIndexesForCollection(group.activeBuilds, dst_uuid)) {
        ctx.GetLogger().Warn().CollectionUUID(dst_uuid).Err(e).Msg(base::Sprintf(
            "Failed to update actively building indexes during tracker initialization; %s",
            kTrackerSuffix));
      }
    }
  }
  for (const auto& [src_uuid, count] : created_by_src) {
    emitIndexesCreatedCountMetric(count, src_uuid);
  }
  // Logged after the filling, so the object shows the complete starting state. An empty catalog
  // returns earlier and does not reach it.
  ctx.GetLogger()
      .Info()
      .Object("indexCreationTracker", tracker)
      .Msg("Index creation tracker initialization complete.");
  return nullptr;
}

// Sleeps before the first refresh as well as between refreshes, so the first query comes one full
// interval after the start. The interval runs from the end of one pass to the start of the next,
// so passes of one loop never overlap. It blocks its thread until the sleep fails, as it does when
// ctx is cancelled.
void IndexCheckerService::refreshActiveIndexBuildsTrackingPeriodically(
    const tdcontext::C& ctx, IndexCreationTracker& tracker, base::Duration interval) {
  for (;;) {
    // The clock is taken from the context, which lets a manual clock drive the loop.
    if (base::Error err = ctx.clock().SleepFor(ctx, interval)) {
      ctx.GetLogger().Debug().Msg("Will no longer check status of ongoing index builds.");
      return;
    }
    refreshActiveIndexBuildsTrackingOnce(ctx, tracker);
  }
}

void IndexCheckerService::refreshActiveIndexBuildsTrackingOnce(const tdcontext::C& ctx,
                                                               IndexCreationTracker& tracker) {
  // Walks over copies, so the loop may change the ongoing set and the building lists, and no
  // tracker lock is held during the queries.
  for (const collectionIndexBuildProgress& coll : tracker.collectionsWithOngoingIndexBuilds()) {
    auto [names, err] = listActivelyBuildingIndexesForCollection(ctx, coll);
    // Code 26 means the destination has no such collection. Only the ongoing mark is removed; the
    // collection's indexes stay in the counters, and later passes stop asking about it.
    if (err && quarrogo::quarroext::ErrorHasAnyCode(err, {quarrogo::quarroext::ErrorCode(26)})) {
      tracker.unmarkCollectionHasOngoingIndexBuilds(coll.DstCollUUID);
      ctx.GetLogger()
          .Debug()
          .Database(coll.DBName)
          .Collection(coll.DstCollName)
          .CollectionUUID(coll.DstCollUUID)
          .HandledError(err)
          .Msg(
              "Collection no longer exists (likely renamed or dropped); removing from active "
              "index build tracking.");
      continue;
    }
    // For other errors the collection keeps its mark and its last known building list, so the next
    // pass tries again. One failing collection does not hold up the rest.
    if (err) {
      ctx.GetLogger()
          .Debug()
          .Database(coll.DBName)
          .Collection(coll.DstCollName)
          .CollectionUUID(coll.DstCollUUID)
          .HandledError(err)
          .Msg(base::Sprintf(
              "Failed to detect active index builds via $indexStats so skipping collection; %s.",
              kTrackerSuffix));
      continue;
    }
    // An empty result is stored too; that is how a finished build disappears from the progress
    // report.
    if (LabeledError e = tracker.updateActivelyBuildingIndexesForCollection(std::move(names),
                                                                            coll.DstCollUUID)) {
      ctx.GetLogger().Debug().HandledError(e).Msg(base::Sprintf(
          "Failed to update IndexCreationTracker with active index builds for collection; %s.",
          kTrackerSuffix));
    }
  }
}

// Asks the destination which indexes of one collection are still building, retrying through the
// shared helper. Check the error before using the names: no partial list is returned as a success.
std::pair<std::vector<std::string>, LabeledError>
IndexCheckerService::listActivelyBuildingIndexesForCollection(
    const tdcontext::C& ctx, const collectionIndexBuildProgress& coll) {
  using Names = std::vector<std::string>;
  const util::dbtypes::DestinationDatabase db = dstClient_->Database(coll.DBName);
  // The helper passes the collection name to each attempt, and the command and its error texts use
  // that argument rather than the name stored in coll.
  auto [names, current, err] =
      retry::New<Names>(retrySettings_)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(coll.DBName)
          .WithCollectionUUIDLogField(coll.DstCollUUID)
          .RunForUUIDAndTransientErrorsWithValue(
              ctx,
              base::Sprintf("Querying $indexStats for actively building indexes on %s.%s",
                            coll.DBName, coll.DstCollName),
              coll.DstCollName,
              [&](const tdcontext::C& c, retry::State&,
                  const std::string& coll_name) -> std::pair<Names, LabeledError> {
                // The command name has to be the first field. The pipeline keeps only indexes with
                // building set and reduces each to its name, the one field read below.
                const D cmd{
                    {"aggregate", coll_name},
                    {"pipeline", A{D{{"$indexStats", D{}}}, D{{"$match", D{{"building", true}}}},
                                   D{{"$project", D{{"name", int32_t{1}}}}}}},
                    {"cursor", D{}}};
                // Sent without a collection UUID, so the name alone selects the collection.
                auto [cursor, e] = db.RunCommandCursorWithoutCollectionUUID(c, cmd);
                if (e) {
                  return {
                      {},
                      le::Wrapf(e, "failed to run $indexStats for %s.%s", coll.DBName, coll_name)};
                }
                // Created inside the callback so that a retry starts empty and does not repeat
                // names read by a failed attempt.
                Names out;
                while (cursor->Next(c)) {
                  // Empty when name is missing or not a string. The whole attempt then fails,
                  // since a shortened list would make a running build look finished.
                  std::optional<std::string> name =
                      quarro::bsoncore::Document(cursor->Current).Lookup("name").StringValueOK();
                  if (!name) {
                    (void)cursor->Close(c);
                    return {{},
                            le::Newf("failed to decode $indexStats results for %s.%s", coll.DBName,
                                     coll_name)};
                  }
                  out.push_back(std::move(*name));
                }
                LabeledError cursor_err;
                // Next returns false both at the end of the results and on a failure, so only this
                // check tells a full list from one that was cut short.
                if (cursor->Err()) {
                  cursor_err = le::Wrapf(le::NewFromError(cursor->Err()),
                                         "failed to decode $indexStats results for %s.%s",
                                         coll.DBName, coll_name);
                }
                (void)cursor->Close(c);
                if (cursor_err) return {{}, cursor_err};
                return {std::move(out), nullptr};
              });
  (void)current;
  return {std::move(names), err};
}

}  // namespace tandry::indexcatalog
