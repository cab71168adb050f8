// The index checker's creation path: the indexes decided Create are cut into batches, one
// createIndexes command per batch, run as routines of the pass's group; during commit an index is
// scheduled at most ten times; the build durations and created counts are recorded.

#include <chrono>

#include "base/format.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/indexcatalog/index_checker_service.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/label.h"

namespace tandry::indexcatalog {

namespace le = shared::labelederror;
using globalstate::UUIDEntry;
using quarro::bson::A;
using quarro::bson::D;
using quarrogo::quarroext::ErrorCode;
using quarrogo::quarroext::ErrorHasAnyCode;
using quarrogo::uuid::UUID;

namespace {

std::string joined(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

std::vector<std::string> namesOf(const std::vector<indexCreateBatchPair>& batch) {
  std::vector<std::string> out;
  out.reserve(batch.size());
  for (const indexCreateBatchPair& p : batch) out.push_back(p.Name);
  return out;
}

// The 64-bit first factor makes the whole product 64-bit; the tier bounds below go up to 10 * 1024
// * kGiB, far past 32 bits.
constexpr int64_t kGiB = int64_t{1024} * 1024 * 1024;

}  // namespace

std::string MaxIndexCreationAttemptsExceededError::Message() const {
  return base::Sprintf(
      "Index Checker Service exceeded the maximum number of index creation attempts (%d) for "
      "index %s on %s.%s (UUID: %s)",
      maxCreationAttempts, index, database, collection, uuid.String());
}

// Each tier includes its lower bound and excludes its upper one, so exactly 1 GiB is already
// "1gb_to_100gb". The checks climb, so 200 GiB fails the first two and stops at the third. The
// last two returns split the rest at 10 TiB.
std::string getCollectionSizeTier(int64_t size_bytes) {
  if (size_bytes < kGiB) return "0gb_to_1gb";
  if (size_bytes < 100 * kGiB) return "1gb_to_100gb";
  if (size_bytes < 1024 * kGiB) return "100gb_to_1tb";
  if (size_bytes >= 10 * 1024 * kGiB) return "over_10tb";
  return "1tb_to_10tb";
}

// Cuts creates into consecutive batches, one routine for each; five creates with a size of 2 give
// [0,2), [2,4) and [4,5). A null result means only that the batches were handed to the group, not
// that they were built. On an error, batches from earlier turns of the loop are already with the
// group.
LabeledError IndexCheckerService::scheduleBatchedCreateIndexesCommands(
    const tdcontext::C& ctx, const tdroutinegroup::Group& group, const UUIDEntry& coll,
    const std::vector<indexCheckPair>& creates) {
  // Tested before the flag is raised, so a pass with nothing to start leaves it as it was. A size
  // of 0 would also keep the loop below from advancing, and a negative one would turn into a huge
  // size_t.
  if (creates.empty() || createBatchSize_ <= 0) return nullptr;
  if (buildingIndexes_ != nullptr) buildingIndexes_->store(true);
  const auto batch_size = static_cast<size_t>(createBatchSize_);
  for (size_t start = 0; start < creates.size(); start += batch_size) {
    std::vector<indexCreateBatchPair> batch;
    for (size_t i = start; i < std::min(creates.size(), start + batch_size); ++i) {
      const indexCheckPair& pair = creates[i];
      invariant::Assert(&ctx, pair.checkInfo.srcInfo != nullptr,
                        "source index should exist since decision is %s",
                        indexcatalog::String(pair.checkInfo.decision.Category));
      if (!pair.checkInfo.srcInfo) return invariant::AssertionError();
      batch.push_back(
          indexCreateBatchPair{.Name = pair.index.ID.IndexName,
                               .Spec = pair.checkInfo.srcInfo->SpecsWithoutCollModOptions()});
    }
    // Runs before the batch has a routine, so the attempt counters are not touched by concurrent
    // routines. An attempt counts once it is scheduled, whether or not the build later succeeds.
    if (LabeledError err = maybeCheckMaxIndexCreationAttempts(coll, batch)) return err;
    // Taken while batch is still filled; it is moved into the routine below.
    const std::vector<std::string> names = namesOf(batch);
    std::string routine =
        base::Sprintf("createIndexes for %s.%s, %s: [%s]", coll.DbName, coll.DstCollName,
                      coll.DstUUID.String(), joined(names, ","));
    // The UUID map keeps every entry it handed out alive as long as the map; the service, and so
    // the map, outlives the pass's group.
    const UUIDEntry* entry = &coll;
    // batch, names and routine are locals of this turn of the loop and so are captured by value. A
    // non-null return hands the error to the group.
    group.NewRoutine(routine,
                     [this, batch = std::move(batch), names, entry,
                      routine](const tdcontext::C& rctx) -> LabeledError {
                       if (rctx.Done()) {
                         LabeledError canceled = le::NewFromError(rctx.Err());
                         rctx.GetLogger().Debug().HandledError(canceled).Msg(
                             base::Sprintf("%s exiting due to canceled context.", routine));
                         return canceled;
                       }
                       bool built = false;
                       LabeledError err = createIndexesBatch(rctx, batch, *entry, &built);
                       if (err) {
                         // Errors with one of these three codes go back to the group; the conflict
                         // test shows 86 ending Run. Other failures are logged and dropped, so one
                         // failed batch does not fail the pass and its indexes stay to be checked.
                         if (ErrorHasAnyCode(err, {ErrorCode(85), ErrorCode(86), ErrorCode(14031)}))
                           return err;
                         rctx.GetLogger()
                             .Debug()
                             .Database(entry->DbName)
                             .Collection(entry->SrcCollName)
                             .CollectionUUID(entry->SrcUUID)
                             .HandledError(err)
                             .Msg(base::Sprintf("%s failed to create batch of indexes (%s).",
                                                String(), routine));
                         return nullptr;
                       }
                       if (built) maybeTrackAndEmitIndexesCreated(rctx, entry, names);
                       return nullptr;
                     });
  }
  return nullptr;
}

// Counts schedulings per index, and only during commit. The limit is tested before the increment:
// ten calls take the counter from 0 to 10, and the eleventh finds 10 and fails.
LabeledError IndexCheckerService::maybeCheckMaxIndexCreationAttempts(
    const UUIDEntry& coll, const std::vector<indexCreateBatchPair>& batch) {
  if (!isDuringCommit_) return nullptr;
  for (const indexCreateBatchPair& p : batch) {
    // The key joins the destination UUID and the index name, so equal names in two collections
    // count apart. operator[] starts a new key at 0, and the reference lets the increment below
    // write to the map.
    int& attempts = indexCreationAttempts_[coll.DstUUID.String() + "/" + p.Name];
    if (attempts >= maxCreationAttempts) {
      LabeledError err = le::NewFromError(base::MakeError<MaxIndexCreationAttemptsExceededError>(
          coll.DbName, coll.DstCollName, coll.DstUUID, p.Name));
      err.WithClientType(quarrogo::clienttype::Destination)
          .WithDatabase(coll.DbName)
          .WithCollection(coll.DstCollName)
          .WithIndexName(p.Name)
          .WithLabels(le::kNonTransientError);
      err.WithCollectionUUID(coll.DstUUID);
      return err;
    }
    ++attempts;
  }
  return nullptr;
}

// Has three outcomes: an error, null with built true, and null with built false when the
// destination collection is gone. The caller counts indexes as created only in the second.
LabeledError IndexCheckerService::createIndexesBatch(const tdcontext::C& ctx,
                                                     const std::vector<indexCreateBatchPair>& batch,
                                                     const UUIDEntry& coll, bool* built) {
  *built = false;
  // Comes before the tracker is marked and anything is sent, so a test can hold or fail a batch
  // here without a trace of a build.
  if (base::Error fp = ctx.TriggerFailpoint("IndexCheckerCreateIndexesBatch")) {
    return le::NewFromError(fp);
  }
  if (creationTrackerOpt_) creationTrackerOpt_->markCollectionHasOngoingIndexBuilds(coll.DstUUID);
  // The deadline spans the whole retried run, because a build can go on for hours: the top bucket
  // bound of the duration histogram is 30 hours.
  tdcontext::CancelableC child = ctx.CreateChildContextWithYearlongDeadline();
  // Read before the first attempt, so the recorded duration includes retries. It comes from the
  // context's clock, which lets a test set the time.
  const base::MonotonicTime start = ctx.clock().Monotonic();
  const std::vector<std::string> names = namesOf(batch);
  A specs;
  for (const indexCreateBatchPair& p : batch) specs.emplace_back(p.Spec);
  const util::dbtypes::DestinationDatabase db = dstClient_->Database(coll.DbName);
  // The helper gives the callback the collection name to use on each attempt and returns the name
  // that worked. After a rename from c to d, the first attempt goes to c, the next to d, and
  // current is "d".
  auto [current, err] =
      retry::New(retrySettings_)
          .WithClientTypeLogField(quarrogo::clienttype::Destination)
          .WithDatabaseLogField(coll.DbName)
          .WithCollectionUUIDLogField(coll.DstUUID)
          .WithIndexNamesLogField(names)
          .WithLongRunningOpTickerInterval(kCreateIndexesLongRunningOpInterval)
          .RunForUUIDAndTransientErrors(
              child.ctx, base::Sprintf("Creating indexes: [%s].", joined(names, ", ")),
              coll.DstCollName,
              [&](const tdcontext::C& c, retry::State&, const std::string& coll_name) {
                // Built anew on each attempt because the name may have changed; the UUID passed
                // along ties the command to the intended collection even if another one has taken
                // its name.
                const D cmd{{"createIndexes", coll_name},
                            {"indexes", specs},
                            {"commitQuorum", "majority"},
                            {"ignoreUnknownIndexOptions", true}};
                return db.RunCommand(c, cmd, coll.DstUUID).Err();
              });
  // Called ahead of the returns that follow, so the child context is released on success, error
  // and drop alike.
  child.cancel();
  if (err) return err;
  if (current.empty()) {
    // No collection of the destination has the UUID: it was dropped (or its drop is known to
    // the UUID map), and nothing was built. The next pass decides again: an index whose source
    // collection is gone too is finished as dropped there.
    ctx.GetLogger()
        .Info()
        .Str("clientType", quarrogo::clienttype::Destination.String())
        .Database(coll.DbName)
        .Collection(coll.SrcCollName)
        .CollectionUUID(coll.DstUUID)
        .IndexNames(names)
        .Msg(base::Sprintf(
            "%s built no index: the destination collection was dropped. The indexes will be "
            "checked again in the next cycle.",
            String()));
    return nullptr;
  }
  *built = true;
  // Reached only after a build, so failed and dropped batches leave no duration. The size map is
  // keyed by the source UUID, while the command used the destination's.
  emitIndexBuildDurationMetric(ctx.clock().Monotonic() - start, static_cast<int64_t>(batch.size()),
                               coll.SrcUUID);
  ctx.GetLogger()
      .Debug()
      .Str("clientType", quarrogo::clienttype::Destination.String())
      .Database(coll.DbName)
      .Collection(current)
      .CollectionUUID(coll.DstUUID)
      .IndexNames(names)
      .Msg(base::Sprintf("%s finished building index(es) on a majority of data bearing members.",
                         String()));
  return nullptr;
}

// --- Metrics -------------------------------------------------------------------------------------

IndexCheckerService::createIndexesMetrics IndexCheckerService::newCreateIndexesMetrics(
    const tdcontext::C& ctx) {
  // The bounds are in milliseconds: 1 second, 1 minute, 15 minutes, 1 hour, 5 hours, 15 hours and
  // 30 hours.
  return createIndexesMetrics{
      .createIndexesDur = tdotel::Int64Histogram(
          ctx.GetLogger(), kCreateIndexesDurationMetricName,
          {.unit = "ms",
           .description = "The duration of each createIndexes batch the index checker runs",
           .bucket_boundaries = {1000, 60000, 900000, 3600000, 18000000, 54000000, 108000000}}),
      .indexesCreatedCount = tdotel::Int64Counter(
          ctx.GetLogger(), kIndexesCreatedCountMetricName,
          {.description = "The number of indexes the index checker has built"})};
}

// A missing size map, or a collection that is not in it, counts as 0 bytes and so falls into
// "0gb_to_1gb".
std::vector<metricsdk::KeyValue> IndexCheckerService::getIndexBatchAttributes(
    const UUID& src_uuid) const {
  int64_t size = 0;
  if (collSizes_ != nullptr) {
    if (auto it = collSizes_->find(src_uuid); it != collSizes_->end()) size = it->second;
  }
  return {metricsdk::String("collection_size_tier", getCollectionSizeTier(size)),
          metricsdk::String("phase", isDuringCommit_ ? "commit" : "change event application")};
}

void IndexCheckerService::emitIndexBuildDurationMetric(base::Duration d, int64_t batch_size,
                                                       const UUID& src_uuid) const {
  std::vector<metricsdk::KeyValue> attrs = getIndexBatchAttributes(src_uuid);
  attrs.push_back(metricsdk::Int64("batchSize", batch_size));
  // Cuts to whole milliseconds: 1,999,999 ns is recorded as 1.
  const int64_t ms = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 1000000;
  createIndexesMetrics_.createIndexesDur.Record(ms, tdotel::WithGlobalAttributes(std::move(attrs)));
}

void IndexCheckerService::emitIndexesCreatedCountMetric(int64_t count, const UUID& src_uuid) const {
  if (count <= 0) return;
  createIndexesMetrics_.indexesCreatedCount.Add(
      count, tdotel::WithGlobalAttributes(getIndexBatchAttributes(src_uuid)));
}

}  // namespace tandry::indexcatalog
