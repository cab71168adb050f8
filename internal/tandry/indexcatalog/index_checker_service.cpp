// The index checker's loop and one pass: reading the entries to check, deciding each index,
// applying every decision but creation (batched_index_creation.cpp), and refreshing the
// collections' unique and TTL attributes.

#include "internal/tandry/indexcatalog/index_checker_service.h"

#include <algorithm>
#include <thread>
#include <tuple>

#include "base/format.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/label.h"

namespace tandry::indexcatalog {

namespace le = shared::labelederror;
using globalstate::UUIDEntry;
using quarro::bson::D;
using quarrogo::quarroext::ErrorCode;
using quarrogo::quarroext::ErrorHasAnyCode;
using quarrogo::uuid::UUID;

namespace {

constexpr std::string_view kGroupName = "parallelization of createIndexes commands";

// One of the two kinds of error that end the service from runOneCycle; outOfDiskSpace is the
// other. Any other error of a pass is logged and leads to another cycle.
bool fatalIndexOptionsConflict(const base::Error& err) {
  return ErrorHasAnyCode(err, {ErrorCode(85), ErrorCode(86)});
}

bool outOfDiskSpace(const base::Error& err) { return ErrorHasAnyCode(err, {ErrorCode(14031)}); }

// A value of the source's index spec that the listing cannot convert.
constexpr ErrorCode kConversionFailure{241};

bool laterThan(const quarro::bson::Timestamp& a, const quarro::bson::Timestamp& b) {
  return std::tie(a.T, a.I) > std::tie(b.T, b.I);
}

// The decision as a log object of its four fields.
class decisionObject final : public eventlog::LogObjectMarshaler {
 public:
  explicit decisionObject(const IndexCheckerDecision& d) : d_(d) {}
  void MarshalEventObject(eventlog::Event& e) const override {
    e.Str("category", String(d_.Category))
        .Str("sourceState", d_.SourceState)
        .Str("destinationState", d_.DestinationState)
        .Bool("specsMatch", d_.SpecsMatch);
  }

 private:
  // A reference and not a copy, so this object must not outlive the decision; it is built as a
  // temporary within one log statement.
  const IndexCheckerDecision& d_;
};

}  // namespace

std::unique_ptr<IndexCheckerService> NewIndexCheckerService(const tdcontext::C& ctx,
                                                            IndexCheckerServiceParameters params) {
  return std::unique_ptr<IndexCheckerService>(new IndexCheckerService(ctx, std::move(params)));
}

// uuidMapStore_ is built from the member dstClient_, because params.DstClient has been moved from
// by then. Members are initialised in the order of their declaration, so dstClient_ must stay
// declared before uuidMapStore_. Without a destination client the store is null, and a pass that
// refreshes collection attributes dereferences it.
IndexCheckerService::IndexCheckerService(const tdcontext::C& ctx,
                                         IndexCheckerServiceParameters params)
    : retrySettings_(params.RetrySettings),
      srcClient_(std::move(params.SrcClient)),
      dstClient_(std::move(params.DstClient)),
      uuidMap_(std::move(params.UuidMap)),
      indexCorrection_(std::move(params.IndexCorrection)),
      isDuringCommit_(params.IsDuringCommit),
      createBatchSize_(params.CreateBatchSize),
      createIndexesMetrics_(newCreateIndexesMetrics(ctx)),
      collSizes_(std::move(params.CollSizes)),
      createIndexesDegreeOfParallelism_(params.CreateIndexesDegreeOfParallelism),
      buildingIndexes_(params.BuildingIndexes),
      creationTrackerOpt_(std::move(params.CreationTrackerOpt)),
      uuidMapStore_(dstClient_
                        ? std::make_shared<globalstate::QuarroUUIDMapStore>(dstClient_->GetClient())
                        : nullptr) {}

std::pair<IndexCheckerDecision, LabeledError> IndexCheckerService::GetIndexDecision(
    const tdcontext::C& ctx, const IndexInfo* src, const IndexInfo* dst) const {
  // Built anew for each call from the service's settings. It shares ownership of the destination
  // client, so the client stays alive for the whole decision.
  const IndexDecider decider{
      .DuringCommit = isDuringCommit_, .RetrySettings = retrySettings_, .Destination = dstClient_};
  return decider.GetIndexDecision(ctx, src, dst);
}

// --- The loop ------------------------------------------------------------------------------------

LabeledError IndexCheckerService::Run(const tdcontext::C& ctx) {
  ctx.GetLogger()
      .Info()
      .Str("serviceName", String())
      .Int("intervalSeconds", checkingIntervalInSec_)
      .Msg("Service is starting.");
  // The thread and its context are declared before the guard below and so are destroyed after it.
  // The guard's destructor needs both, to cancel and to join.
  std::jthread refresher;
  tdcontext::CancelableC refresh = ctx.WithCancel();
  if (creationTrackerOpt_) {
    // The thread reaches the tracker through this, so it must not outlast the service. It holds
    // its own copy of the cancellable context.
    refresher = std::jthread([this, rctx = refresh.ctx] {
      refreshActiveIndexBuildsTrackingPeriodically(rctx, *creationTrackerOpt_,
                                                   constants::OpTimeStatsWindowSize);
    });
  }
  // The refresh task ends with Run, whichever way Run returns.
  struct stopRefresh {
    tdcontext::CancelableC& refresh;
    std::jthread& thread;
    ~stopRefresh() {
      // Cancel has to come before join, or the join would wait for a periodic task that has not
      // been told to stop.
      refresh.cancel();
      if (thread.joinable()) thread.join();
    }
  } stop{refresh, refresher};

  // The first wait is the short one. After a pass that leaves nothing to check it becomes
  // checkingIntervalInSec_, and after an unfinished or failed pass it is short again.
  base::Duration wait = kIndexCheckerShortInterval;
  for (;;) {
    // Cancellation is the normal way out and returns null. When it strikes in the middle of a
    // pass, the pass returns an error that runOneCycle logs and swallows, and the next sleep then
    // ends the loop here.
    if (base::Error err = ctx.clock().SleepFor(ctx, wait)) {
      ctx.GetLogger().Info().Msg(base::Sprintf("%s exiting due to a canceled context.", String()));
      return nullptr;
    }
    if (base::Error fp = ctx.TriggerFailpoint("IndexCheckerBeforeCycle")) {
      return le::NewFromError(fp);
    }
    bool nothing_left = false;
    if (LabeledError err = runOneCycle(ctx, &nothing_left)) return err;
    if (nothing_left) {
      wait = std::chrono::seconds(checkingIntervalInSec_);
      // This loop only clears the flag: a later cycle that finds new indexes to check does not set
      // it again.
      if (buildingIndexes_ != nullptr) buildingIndexes_->store(false);
    } else {
      wait = kIndexCheckerShortInterval;
    }
    if (base::Error fp = ctx.TriggerFailpoint("IndexCheckerAfterCycle")) {
      return le::NewFromError(fp);
    }
  }
}

// A returned error means that the service must stop. Otherwise the result is null and
// *nothing_left tells Run which interval to wait; a failed pass that is to be retried sets it to
// false.
LabeledError IndexCheckerService::runOneCycle(const tdcontext::C& ctx, bool* nothing_left) {
  ++cycle_;
  ctx.GetLogger()
      .Debug()
      .Int("cycle", cycle_)
      .Msg(base::Sprintf("%s is starting a cycle.", String()));
  auto [done, err] = CheckIndexesForCollections(ctx);
  if (err) {
    const bool conflict = fatalIndexOptionsConflict(err);
    // Looked at only when there is no conflict, so an error that carries both kinds of code is
    // logged as a conflict. Either one ends the service.
    const bool disk = !conflict && outOfDiskSpace(err);
    const char* text =
        conflict ? "encountered index options conflict. Index Checker Service will not retry and "
                   "will exit"
        : disk   ? "encountered an out of disk space error. Index Checker Service will not retry "
                   "and will exit"
                 : "failed to check indexes during this cycle. Checking will be retried in the "
                   "next cycle";
    ctx.GetLogger()
        .Debug()
        .HandledError(err)
        .Int("cycle", cycle_)
        .Msg(base::Sprintf("%s %s.", String(), text));
    if (conflict || disk) return err;
    *nothing_left = false;
    return nullptr;
  }
  ctx.GetLogger().Debug().Msg(base::Sprintf("%s finished a cycle.", String()));
  *nothing_left = done;
  return nullptr;
}

// --- One pass ------------------------------------------------------------------------------------

std::pair<bool, LabeledError> IndexCheckerService::CheckIndexesForCollections(
    const tdcontext::C& ctx) {
  if (creationTrackerOpt_) {
    // The lambda logs a failure and returns normally, so call_once counts the attempt as done and
    // the tracker is not initialised again in later passes. The pass goes on without it, since
    // tracking is not needed to decide on indexes.
    std::call_once(initializeCreationTrackerOnce_, [&] {
      if (LabeledError err =
              initializeTrackerFromIndexCorrectionCollection(ctx, *creationTrackerOpt_)) {
        ctx.GetLogger().Warn().Err(err).Msg(
            base::Sprintf("Failed to initialize index creation tracker from IndexCorrection; %s.",
                          kTrackerSuffix));
      }
    });
    if (base::Error fp = ctx.TriggerFailpoint("IndexCheckerAfterTrackerInitialization")) {
      return {false, le::NewFromError(fp)};
    }
  }
  auto [entries, err] = indexCorrection_.GetIndexesToCheck(ctx);
  if (err) {
    return {false,
            le::Wrapf(err, "failed to get indexes that need to be checked by the %s", String())};
  }
  // Rebuilt from the stored entries in each pass. Whatever doneIndex has not erased by the end of
  // the pass is what remains to be checked.
  indexMap_.clear();
  for (IndexCorrectionEntry& e : entries) {
    // The keys are copied out first, so they do not depend on an entry that is being moved from.
    const UUID uuid = e.ID.CollUUID;
    const std::string name = e.ID.IndexName;
    indexMap_[uuid][name] = std::move(e);
  }

  tdroutinegroup::Group group = tdroutinegroup::New(ctx, std::string(kGroupName));
  // Keeps the limit at 1 or more: a configured parallelism of 0 gives 1, and 4 stays 4.
  group.SetLimit(std::max(1, createIndexesDegreeOfParallelism_));
  std::vector<const UUIDEntry*> checked;
  LabeledError pass_err;
  // Walks a separate list of UUIDs, so doneIndex can erase whole collections from indexMap_ during
  // the loop without invalidating the iteration.
  for (const UUID& uuid : getSortedCollUUIDsToCheck()) {
    if (ctx.Done()) {
      ctx.GetLogger().Info().Msg(base::Sprintf(
          "%s skipping checking indexes for all collections due to a canceled context.", String()));
      pass_err = le::NewFromError(ctx.Err());
      break;
    }
    // A failed batch cancelled the group: its error is the pass's.
    if (group.Ctx().Done()) break;
    // Drops and finished entries are dealt with inside this call, while creation is scheduled with
    // the group. A null error therefore does not mean that the collection's indexes have been
    // built.
    auto [entry, coll_err] = checkIndexesForCollection(ctx, group, uuid);
    if (coll_err) {
      pass_err = coll_err;
      break;
    }
    checked.push_back(entry);
  }
  // The batches capture this service: they are waited for on every way out.
  LabeledError group_err = group.Wait();
  // The loop's own error takes precedence. When the loop stopped because the group was cancelled,
  // pass_err is still empty and the group's error is the one returned.
  if (pass_err) return {false, pass_err};
  if (group_err) return {false, group_err};
  ctx.GetLogger().Info().Msg("All createIndexes threads have stopped.");
  // Comes after Wait, so the attributes are refreshed once the batches of this pass have ended. It
  // covers each checked collection, including those with indexes still to check.
  if (LabeledError fin = finishCheckingIndexesForCollections(ctx, checked)) return {false, fin};
  ctx.GetLogger()
      .Debug()
      .Int("indexesRemainingToBeChecked", static_cast<int64_t>(indexMap_.size()))
      .Msg("");
  // An index dropped in this pass still counts as remaining, because dropIndex does not erase it
  // from the map. A later pass has to find it gone and then either finish the entry or create the
  // index again.
  return {indexMap_.empty(), nullptr};
}

// Puts the largest collections first. A collection without a recorded size counts as 0, and the
// stable sort keeps the map's order among equals: with a unknown, b at 500 and c at 500, the
// result is b, c, a. Without any size table the map's order is used as it is.
std::vector<UUID> IndexCheckerService::getSortedCollUUIDsToCheck() const {
  std::vector<UUID> out;
  out.reserve(indexMap_.size());
  for (const auto& [uuid, indexes] : indexMap_) out.push_back(uuid);
  if (collSizes_ == nullptr) return out;
  auto size_of = [&](const UUID& uuid) -> int64_t {
    auto it = collSizes_->find(uuid);
    return it == collSizes_->end() ? 0 : it->second;
  };
  std::stable_sort(out.begin(), out.end(),
                   [&](const UUID& a, const UUID& b) { return size_of(a) > size_of(b); });
  return out;
}

// The name and the UUID must belong to the same side as the source flag, because a collection can
// have one name and UUID on the source and others on the destination.
std::unique_ptr<IndexReader> IndexCheckerService::createIndexReader(const std::string& db,
                                                                    const std::string& coll,
                                                                    bool source,
                                                                    const UUID& uuid) const {
  if (source) {
    return NewIndexReader(srcClient_->UnsafeDatabase(db), coll, quarrogo::clienttype::Source, uuid,
                          retrySettings_);
  }
  return NewIndexReader(dstClient_->UnsafeDatabase(db), coll, quarrogo::clienttype::Destination,
                        uuid, retrySettings_);
}

// Decides on each listed index of one collection, applies the decisions other than Create at once
// and schedules the creates last. On success it returns the cached entry, which the caller keeps
// for the attribute refresh. An index whose check merely failed is skipped and stays in indexMap_,
// so the pass cannot report that nothing is left. Errors that must not be skipped end the
// collection and with it the pass.
std::pair<const UUIDEntry*, LabeledError> IndexCheckerService::checkIndexesForCollection(
    const tdcontext::C& ctx, const tdroutinegroup::Group& group, const UUID& src_uuid) {
  const UUIDEntry* coll = uuidMap_->GetCachedEntry(src_uuid);
  invariant::Assert(&ctx, coll != nullptr,
                    "%s could not find a cached UUID entry for source collection %s.", String(),
                    src_uuid.String());
  // Keeps the code below from dereferencing null should the assertion above return.
  if (coll == nullptr) return {nullptr, invariant::AssertionError()};
  // A copy: finishing an index changes the map.
  const IndexesByName indexes = indexMap_[src_uuid];
  invariant::Assert(&ctx, !indexes.empty(),
                    "Source collection with UUID %s doesn't have any indexes to be checked in "
                    "index checker.",
                    src_uuid.String());
  std::vector<std::string> names;
  for (const auto& [name, entry] : indexes) names.push_back(name);
  ctx.GetLogger()
      .Debug()
      .Database(coll->DbName)
      .Collection(coll->SrcCollName)
      .CollectionUUID(src_uuid)
      .Msg(base::Sprintf("%s checking the following indexes: %#q.", String(), names));

  // One reader for each side serves all indexes of this collection, each with that side's
  // collection name and UUID.
  std::unique_ptr<IndexReader> src_reader =
      createIndexReader(coll->DbName, coll->SrcCollName, true, coll->SrcUUID);
  std::unique_ptr<IndexReader> dst_reader =
      createIndexReader(coll->DbName, coll->DstCollName, false, coll->DstUUID);

  // Kept apart because creates are sent in batches, while the other decisions are applied one by
  // one.
  std::vector<indexCheckPair> creates;
  std::vector<indexCheckPair> others;
  for (const auto& [name, entry] : indexes) {
    // Decisions gathered so far are discarded on this return, since they are applied only after
    // the loop. A later pass takes them afresh.
    if (ctx.Done()) {
      ctx.GetLogger()
          .Debug()
          .Database(coll->DbName)
          .Collection(coll->SrcCollName)
          .CollectionUUID(src_uuid)
          .AnErr("reason", ctx.Err())
          .Msg(base::Sprintf("%s aborting index checks for collection.", String()));
      return {nullptr, le::NewFromError(ctx.Err())};
    }
    auto [check, err] = checkIndex(ctx, entry, *src_reader, *dst_reader);
    // An index whose options the destination cannot take (an expiry beyond 32 bits: the listing
    // cannot convert it, or the deferred options cannot hold it) never gets further; during
    // commit that fails the pass instead of checking it again and again.
    bool unusable = err && ErrorHasAnyCode(err, {kConversionFailure});
    // doneCreateIndex will need the deferred options in order to store them. Reading them here,
    // just for the error, finds an option that cannot be held before any decision of this
    // collection is applied.
    if (!err && check.decision.Category == IndexCheckerDecisionCategory::DoneCreate &&
        check.srcInfo) {
      err = check.srcInfo->GetCollModSpec(ctx).second;
      unusable = static_cast<bool>(err);
    }
    // Outside commit the index is only skipped. Its entry stays in indexMap_, so each cycle tries
    // it again and the source still has time to change the option.
    if (unusable && !isDuringCommit_) {
      ctx.GetLogger()
          .Warn()
          .Database(coll->DbName)
          .Collection(coll->SrcCollName)
          .CollectionUUID(src_uuid)
          .IndexName(name)
          .HandledError(err)
          .Msg(base::Sprintf(
              "%s cannot migrate the options of index %#q. Checking will be retried in the next "
              "cycle.",
              String(), name));
      continue;
    }
    if (unusable) {
      err.WithDatabase(coll->DbName)
          .WithCollection(coll->SrcCollName)
          .WithIndexName(name)
          .WithLabels(le::kNonTransientError);
      err.WithCollectionUUID(src_uuid);
      return {nullptr, err};
    }
    if (err) {
      // GetIndexDecision gives these two errors only during commit. They arrive wrapped twice, by
      // the decider and by checkIndex, and base::Is still finds them. Other failures, such as a
      // listing that did not succeed, are logged and left to the next cycle.
      if (base::Is(err, ErrPartialIndexes) || base::Is(err, ErrInconsistentIndexes)) {
        err.WithDatabase(coll->DbName)
            .WithCollection(coll->SrcCollName)
            .WithIndexName(name)
            .WithLabels(le::kNonTransientError);
        err.WithCollectionUUID(src_uuid);
        return {nullptr, err};
      }
      ctx.GetLogger()
          .Debug()
          .Database(coll->DbName)
          .Collection(coll->SrcCollName)
          .CollectionUUID(src_uuid)
          .IndexName(name)
          .HandledError(err)
          .Msg(base::Sprintf(
              "%s failed to check index. Checking will be retried in the next cycle.", String()));
      continue;
    }
    indexCheckPair pair{.index = entry, .checkInfo = std::move(check)};
    if (pair.checkInfo.decision.Category == IndexCheckerDecisionCategory::Create) {
      creates.push_back(std::move(pair));
    } else {
      others.push_back(std::move(pair));
    }
  }
  // Failures in here are logged and not returned, so a drop that fails does not keep the creates
  // below from being scheduled.
  handleCheckResults(ctx, *coll, others);
  std::vector<std::string> create_names;
  for (const indexCheckPair& p : creates) create_names.push_back(p.index.ID.IndexName);
  maybeTrackIndexesToBuild(ctx, coll, create_names);
  if (LabeledError err = scheduleBatchedCreateIndexesCommands(ctx, group, *coll, creates)) {
    return {nullptr, err};
  }
  return {coll, nullptr};
}

// Lists the index on the source, then on the destination, and passes both results to the decision.
// An index that a side lacks is no error but a null pointer, which the decision reads as absent. A
// failed listing on either side ends the check before any decision is taken.
std::pair<indexCheck, LabeledError> IndexCheckerService::checkIndex(
    const tdcontext::C& ctx, const IndexCorrectionEntry& entry, IndexReader& src_reader,
    IndexReader& dst_reader) {
  const std::string& name = entry.ID.IndexName;
  // The source listing is given the time of the last event recorded for this entry; the
  // destination listing further down gets none.
  auto [src, src_err] =
      getIndexInfo(ctx, src_reader, quarrogo::clienttype::Source, name, entry.LastEventClusterTime);
  if (src_err) return {{}, src_err};
  auto [dst, dst_err] =
      getIndexInfo(ctx, dst_reader, quarrogo::clienttype::Destination, name, std::nullopt);
  if (dst_err) return {{}, dst_err};
  auto [decision, err] = GetIndexDecision(ctx, src.get(), dst.get());
  if (err) {
    LabeledError wrapped =
        le::Wrapf(err, "%s failed to determine how to proceed with index", String());
    wrapped.WithDatabase(entry.ID.SrcDBName).WithIndexName(name);
    wrapped.WithCollectionUUID(entry.ID.CollUUID);
    return {{}, wrapped};
  }
  ctx.GetLogger()
      .Debug()
      .Database(entry.ID.SrcDBName)
      .CollectionUUID(entry.ID.CollUUID)
      .IndexName(name)
      .Str("decision", decision.String())
      .Msg("Index Checker Service has reached a decision for the index.");
  // The infos travel with the decision because srcInfo is needed again when the index is finished,
  // as the source of its deferred options.
  return {indexCheck{.decision = std::move(decision), .srcInfo = src, .dstInfo = dst}, nullptr};
}

// Keeps three outcomes apart: an error when the listing failed, null without an error when this
// side has no such index, and the info otherwise. Were a failed source listing returned as plain
// null, GetIndexDecision would take the index for deleted and drop a good destination copy.
std::pair<IndexInfoPtr, LabeledError> IndexCheckerService::getIndexInfo(
    const tdcontext::C& ctx, IndexReader& reader,
    const quarrogo::clienttype::ClientType& client_type, const std::string& index_name,
    const ClusterTime& cluster_time) {
  auto [info, err] = reader.ListIndex(ctx, cluster_time, index_name);
  if (err) {
    LabeledError wrapped = le::Wrapf(err, "%s failed to list index from the %s cluster", String(),
                                     client_type.String());
    wrapped.WithIndexName(index_name).WithClientType(client_type);
    return {nullptr, wrapped};
  }
  if (info) {
    ctx.GetLogger()
        .Debug()
        .Str("clientType", client_type.String())
        .Object("indexInfo", *info)
        .Msg(base::Sprintf("%s retrieved index info", String()));
  } else {
    ctx.GetLogger()
        .Debug()
        .Str("clientType", client_type.String())
        .IndexName(index_name)
        .Msg(base::Sprintf("%s could not find index info", String()));
  }
  return {std::move(info), nullptr};
}

// --- Applying decisions --------------------------------------------------------------------------

void IndexCheckerService::handleCheckResults(const tdcontext::C& ctx, const UUIDEntry& coll,
                                             const std::vector<indexCheckPair>& pairs) {
  for (const indexCheckPair& pair : pairs) {
    // A failure concerns one index only and the loop goes on. After a failed drop the entry is
    // still in indexMap_, so the pass reports work left and the next one decides again.
    LabeledError err = handleNonCreateIndexCheckDecision(ctx, coll, pair);
    if (!err) continue;
    ctx.GetLogger()
        .Debug()
        .Database(coll.DbName)
        .Collection(coll.SrcCollName)
        .CollectionUUID(coll.SrcUUID)
        .IndexName(pair.index.ID.IndexName)
        .HandledError(err)
        .Object("decision", decisionObject(pair.checkInfo.decision))
        .Msg(base::Sprintf(
            "%s failed to apply index checker decision. Will retry check and decision in the "
            "next cycle.",
            String()));
  }
}

// Each enumerator returns from the switch, so the assertion after it is reached only by a value
// outside the enum. Create is answered with an error because checkIndexesForCollection sorts
// creates out beforehand.
LabeledError IndexCheckerService::handleNonCreateIndexCheckDecision(const tdcontext::C& ctx,
                                                                    const UUIDEntry& coll,
                                                                    const indexCheckPair& pair) {
  switch (pair.checkInfo.decision.Category) {
    // Dropping does not finish the entry. When a later pass finds the destination without the
    // index, the source decides between Create and DoneDrop.
    case IndexCheckerDecisionCategory::Drop:
      return dropIndex(ctx, pair.index, coll);
    case IndexCheckerDecisionCategory::DoneCreate:
      invariant::Assert(&ctx, pair.checkInfo.srcInfo != nullptr,
                        "source index should exist since decision is %s",
                        indexcatalog::String(pair.checkInfo.decision.Category));
      if (!pair.checkInfo.srcInfo) return invariant::AssertionError();
      return doneCreateIndex(ctx, pair.index, *pair.checkInfo.srcInfo);
    case IndexCheckerDecisionCategory::DoneDrop:
      return doneDropIndex(ctx, pair.index);
    // Leaves the entry in indexMap_ untouched, which also keeps Run on the short interval.
    case IndexCheckerDecisionCategory::RetryLater:
      return nullptr;
    case IndexCheckerDecisionCategory::Create:
      return le::Newf(
                 "the index checker service should handle index creation in batches, not one by "
                 "one")
          .WithLabels(le::kUnclassifiedError);
  }
  invariant::Assert(&ctx, false,
                    "Undefined checker decision (%v) for (srcIndexInfo: %v, "
                    "dstIndexInfo: %v)",
                    pair.checkInfo.decision.String(),
                    pair.checkInfo.srcInfo ? pair.checkInfo.srcInfo->Name : "<nil>",
                    pair.checkInfo.dstInfo ? pair.checkInfo.dstInfo->Name : "<nil>");
  return invariant::AssertionError();
}

// Drops the index by name on the destination, in the collection that has coll.DstUUID, with
// retries. It touches neither indexMap_ nor the stored entry.
LabeledError IndexCheckerService::dropIndex(const tdcontext::C& ctx,
                                            const IndexCorrectionEntry& entry,
                                            const UUIDEntry& coll) {
  const std::string& name = entry.ID.IndexName;
  const util::dbtypes::DestinationDatabase db = dstClient_->Database(coll.DbName);
  // The retry helper hands the callback the collection name for each attempt, and that name may
  // differ from the cached coll.DstCollName. The command must therefore use coll_name. The
  // helper's first result, current, is the name used in the log below when it is not empty.
  auto [current, err] =
      retry::New(retrySettings_)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(coll.DbName)
          .WithCollectionUUIDLogField(coll.DstUUID)
          .WithIndexNameLogField(name)
          .RunForUUIDAndTransientErrors(
              ctx, base::Sprintf("Dropping index %s.", name), coll.DstCollName,
              [&](const tdcontext::C& c, retry::State&, const std::string& coll_name) {
                return db
                    .RunCommand(c, D{{"dropIndexes", coll_name}, {"index", name}}, coll.DstUUID)
                    .Err();
              });
  // An index that is already gone is the wanted result and counts as success. This also covers a
  // repeated attempt after an earlier one took effect but its reply was lost.
  if (err && ErrorHasAnyCode(err, {ErrorCode(27)})) {
    ctx.GetLogger()
        .Info()
        .Str("clientType", quarrogo::clienttype::Destination.String())
        .Database(coll.DbName)
        .Collection(current.empty() ? coll.DstCollName : current)
        .CollectionUUID(coll.DstUUID)
        .IndexName(name)
        .HandledError(err)
        .Msg(base::Sprintf(
            "%s is ignoring the IndexNotFound server response when dropping the index on the "
            "destination.",
            String()));
    return nullptr;
  }
  return err;
}

// Finishes an index that matches on both sides and stores the source's deferred options with the
// entry's completion. The tracker is told first, so the creation is reported even if reading the
// options then fails. In that case doneIndex is not reached and the entry stays to be checked.
LabeledError IndexCheckerService::doneCreateIndex(const tdcontext::C& ctx,
                                                  const IndexCorrectionEntry& entry,
                                                  const IndexInfo& src_info) {
  const UUIDEntry* coll = uuidMap_->GetCachedEntry(entry.ID.CollUUID);
  maybeTrackAndEmitIndexesCreated(ctx, coll, {entry.ID.IndexName});
  auto [options, err] = src_info.GetCollModSpec(ctx);
  if (err) return err;
  return doneIndex(ctx, entry, options.get());
}

// Finishes an index that the destination lacks and is not to have. It passes null options, since
// there is no index to apply them to later.
LabeledError IndexCheckerService::doneDropIndex(const tdcontext::C& ctx,
                                                const IndexCorrectionEntry& entry) {
  const UUIDEntry* coll = uuidMap_->GetCachedEntry(entry.ID.CollUUID);
  maybeUntrackDroppedIndex(ctx, coll, entry.ID.IndexName);
  return doneIndex(ctx, entry, nullptr);
}

// Marks one index as checked, first in the map of this pass and then in the stored entries.
// Because entry is read again after the erase, it must not refer into indexMap_; the callers pass
// entries that come from the copy made in checkIndexesForCollection.
LabeledError IndexCheckerService::doneIndex(const tdcontext::C& ctx,
                                            const IndexCorrectionEntry& entry,
                                            const IndexCollModOptions* options) {
  // Uses find because operator[] would insert an empty inner map for a missing collection.
  auto it = indexMap_.find(entry.ID.CollUUID);
  if (it != indexMap_.end()) {
    it->second.erase(entry.ID.IndexName);
    // A collection leaves the map with its last index. Without this, indexMap_.empty() would stay
    // false and the pass would never report that nothing is left.
    if (it->second.empty()) indexMap_.erase(it);
  }
  // The counter read at the pass's start: an event since then keeps the entry to check.
  return indexCorrection_.FinishCheckingIndex(ctx, entry.ID, entry.ShouldCorrectCounter, options);
}

// --- After the pass ------------------------------------------------------------------------------

LabeledError IndexCheckerService::finishCheckingIndexesForCollections(
    const tdcontext::C& ctx, const std::vector<const UUIDEntry*>& entries) {
  // Runs once for each collection that was checked without an error, whether or not its indexes
  // are all finished.
  for (const UUIDEntry* checked : entries) {
    ctx.GetLogger()
        .Debug()
        .Database(checked->DbName)
        .Collection(checked->DstCollName)
        .CollectionUUID(checked->SrcUUID)
        .Msg(base::Sprintf("%s checked all indexes for collection. ", String()));
    // Looked up again by UUID, so the reader below uses the names cached now and not those seen
    // when the collection was checked.
    const UUIDEntry* coll = uuidMap_->GetCachedEntry(checked->SrcUUID);
    invariant::Assert(&ctx, coll != nullptr,
                      "%s could not find a cached UUID entry for source collection %s.", String(),
                      checked->SrcUUID.String());
    if (coll == nullptr) return invariant::AssertionError();
    std::unique_ptr<IndexReader> reader =
        createIndexReader(coll->DbName, coll->SrcCollName, true, coll->SrcUUID);
    if (LabeledError err = maybeUpdateCollAttr(ctx, *reader, coll->SrcUUID)) return err;
  }
  return nullptr;
}

// Works out from a full listing of the source collection whether it has a unique index and whether
// it has a TTL index, and passes both answers to the UUID map. It looks at all indexes of the
// collection, not just those checked in this pass.
LabeledError IndexCheckerService::maybeUpdateCollAttr(const tdcontext::C& ctx,
                                                      IndexReader& src_reader,
                                                      const UUID& src_uuid) {
  // Becomes the latest event time among the entries still to be checked: times (5, 1) and (4, 9)
  // and an entry without one give (5, 1). Finished entries have left indexMap_, so for a
  // collection with none remaining it stays unset.
  ClusterTime latest;
  if (auto it = indexMap_.find(src_uuid); it != indexMap_.end()) {
    for (const auto& [name, entry] : it->second) {
      if (entry.LastEventClusterTime &&
          (!latest || laterThan(*entry.LastEventClusterTime, *latest))) {
        latest = entry.LastEventClusterTime;
      }
    }
  }
  auto [infos, err] = src_reader.ListIndexes(ctx, latest);
  if (err) return le::Wrap(err, "failed to list indexes");
  int unique = 0;
  int ttl = 0;
  // An index that is both unique and TTL counts in both. Only whether a count is above zero is
  // used below.
  for (const IndexInfoPtr& info : infos) {
    if (info->IsUnique()) ++unique;
    if (info->IsTTL()) ++ttl;
  }
  // False is passed on as well as true, so the map can learn that a collection has lost its last
  // unique or TTL index.
  if (LabeledError e =
          uuidMap_->MaybeUpdateIndexCollAttr(ctx, *uuidMapStore_, src_uuid, unique > 0, ttl > 0)) {
    return le::Wrap(e, "failed to update uuid map");
  }
  return nullptr;
}

}  // namespace tandry::indexcatalog
