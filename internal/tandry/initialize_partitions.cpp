// The partition initializer. Everything here may run again after a restart, so each step first
// looks at what an earlier run persisted: a collection that already has its whole-collection
// partition is left alone, and sampling resumes above the highest upper bound persisted.
// Partitions are persisted one by one as their upper bounds become known, so the streamers of all
// instances start copying while sampling goes on.

#include "internal/tandry/initialize_partitions.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/thread_annotations.h"
#include "eventlog/array.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/partitions/store.h"
#include "internal/tandry/process_in_parallel.h"
#include "internal/tandry/statistics/partition_sampling_stats.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/dbtypes/session.h"
#include "internal/tandry/util/sample/sampler.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-go/bsonext/render.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace pt = partitions;
namespace bson = quarro::bson;
using quarrogo::clienttype::Destination;
using quarrogo::clienttype::Source;

// One collection's line of the summaries.
struct collStats {
  // The names are those of the source collection, because initializePartitionsForColl fills them
  // from DbName and SrcCollName of the UUID map entry.
  std::string dbName;
  std::string collName;
  // This is the storage size reported by the collection statistics. It is the key by which the
  // largest collections are picked for the closing log line.
  int64_t totalBytes = 0;
  int64_t totalDocs = 0;
  int64_t indexesCount = 0;
};

// The totals of one initializer run, shared by its collection routines.
struct totalPartitionInitStats {
  // The sums are atomics because initializePartitionsForColl adds to them from parallel workers.
  // initializeAllPartitions reads them once processInParallel has returned.
  std::atomic<int64_t> totalBytes{0};
  std::atomic<int64_t> totalDocuments{0};
  std::atomic<int64_t> totalIndexes{0};
  // Grows by one for each collection that initializePartitionsForColl finishes without returning
  // an error. That includes collections found dropped, empty or already partitioned, so it can
  // exceed the number of collections that got partitions in this run.
  std::atomic<int64_t> totalCollections{0};
  // Guards the vector alone. A push_back may move the elements, so parallel workers cannot append
  // without the lock, while the sums above need none.
  base::Mutex allStatsMu;
  std::vector<collStats> allStats GUARDED_BY(allStatsMu);
};

namespace {

using Builder = shared::logger::Event;

// Adds the three fields that identify a collection and hands the same event back, so a caller can
// go on chaining or drop the result. The event is taken by non-const reference and therefore has
// to be a named variable, which is why callers first store it as `line` or `e`.
Builder& CollFields(Builder& e, const std::string& db, const std::string& coll,
                    const quarrogo::uuid::UUID& uuid) {
  return e.Database(db).Collection(coll).CollectionUUID(uuid);
}

// Renders the summaries as an array of dictionaries when the logger asks for it. It keeps only a
// reference to the vector, so the vector must outlive the log call; initializeAllPartitions passes
// its local `sorted`, which does.
class collStatsCollection final : public eventlog::LogArrayMarshaler {
 public:
  explicit collStatsCollection(const std::vector<collStats>& stats) : stats_(stats) {}
  void MarshalEventArray(eventlog::Array& a) const override {
    for (const collStats& s : stats_) {
      a.Dict(eventlog::Dict()
                 .Str("db", s.dbName)
                 .Str("collection", s.collName)
                 .Int("totalBytes", s.totalBytes)
                 .Int("totalDocs", s.totalDocs)
                 .Int("indexesCount", s.indexesCount));
    }
  }

 private:
  const std::vector<collStats>& stats_;
};

// MinKey sorts before every other `_id` value and MaxKey after them, so a partition between the
// two covers the collection without reading it. findWholeCollectionPartition looks for exactly
// this pair, so the bounds written here and the filter there must change together.
bson::RawValue MinKeyValue() { return quarrogo::bsonext::ConvertToRawValue(bson::MinKey{}); }
bson::RawValue MaxKeyValue() { return quarrogo::bsonext::ConvertToRawValue(bson::MaxKey{}); }

// A uniform draw over [0, n). REQUIRES: n > 0.
size_t DrawOwner(size_t n) {
  // One generator per thread, so collections handled in parallel can draw without a lock. For n =
  // 3 the result is 0, 1 or 2. For n = 0 the unsigned n - 1 would wrap to the largest size_t and
  // the result would index past the list; initializeAllPartitions rules this out by refusing an
  // empty replicator list.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

using internal_tandry::FailpointError;

// True if NamespaceNotFound is among the codes carried by the error, which may be wrapped. No
// error gives false. initializePartitionsForColl uses it to treat a collection that vanished
// midway as dropped instead of failing the run.
bool HasCode26(const LabeledError& err) {
  if (!err) return false;
  return quarrogo::quarroext::ErrorCodesFromError(err.ToError())
      .contains(quarrogo::quarroext::NamespaceNotFound);
}

// A partition of the collection from an earlier run covering every `_id` (MinKey to MaxKey).
std::pair<std::optional<PartitionPtr>, LabeledError> findWholeCollectionPartition(
    const tdcontext::C& ctx, const retry::Settings& settings, const DstClientPtr& dst,
    const quarrogo::uuid::UUID& src_uuid) {
  // Both bounds have to match exactly. Partitions made by sampling are bounded by `_id` values
  // read from the collection, so they do not count as a whole-collection partition, and a
  // half-sampled collection still goes on to resume its sampling.
  const bson::D filter{{"_id.srcUUID", bson::Value::Of(src_uuid)},
                       {"_id.lowerBound", bson::MinKey{}},
                       {"upperBound", bson::MaxKey{}}};
  auto limit = quarro::options::Find().SetLimit(1);
  auto [list, err] = pt::GetPartitionsWithFilterWithRetryer(
      ctx, settings, *dst, base::reflect::Value::OfConst(filter), {&limit});
  if (err) return {std::nullopt, err};
  if (list.empty()) return {std::nullopt, nullptr};
  return {std::move(list.front()), nullptr};
}

// What makeSinglePartitionForColl needs for its one partition. PartitionCollection fills the
// common part once and sets the flags and the reason in the branch that uses it.
struct makeSinglePartitionForCollArgs {
  std::string srcDBName;
  std::string srcCollName;
  quarrogo::uuid::UUID srcCollUUID;
  bson::Timestamp startAt;
  int64_t collectionSizeBytes = 0;
  // Borrowed, not owned: it must be set, non-empty and alive for the whole call, since the owner
  // is drawn from it without a check.
  const std::vector<globalstate::Replicator>* replicatorList = nullptr;
  // PartitionCollection sets at most one of the two flags. A capped collection that is also
  // selected for natural order is marked as capped only.
  bool isCapped = false;
  bool copyInNaturalOrder = false;
  // Goes to the log line only; it is not stored in the partition.
  std::string reasonForSinglePartition;
  DstClientPtr dstClient;
  retry::Settings retrySettings;
};

// Builds one partition from MinKey to MaxKey and persists it as not started. It does not look for
// an existing one, so the caller must have done that first; otherwise a rerun could write over the
// phase and the owner of a partition already being copied.
LabeledError makeSinglePartitionForColl(const tdcontext::C& ctx,
                                        const makeSinglePartitionForCollArgs& a) {
  // The bounds are named locals because the partition arguments hold their addresses, which must
  // stay valid while NewPartition reads them.
  const bson::RawValue lower = MinKeyValue();
  const bson::RawValue upper = MaxKeyValue();
  const auto& list = *a.replicatorList;
  pt::NewPartitionArgs pa;
  pa.SourceUUID = a.srcCollUUID;
  // The owner is drawn at random because each such collection has just one partition. Counting
  // from zero per collection, as sampling does, would give every small collection to the first
  // instance in the list.
  pa.TandryID = list[DrawOwner(list.size())].ID;
  pa.Lower = &lower;
  pa.NS = {a.srcDBName, a.srcCollName};
  pa.Phase = std::string(pt::PartitionPhaseNotStarted);
  pa.Upper = &upper;
  pa.IsCapped = a.isCapped;
  pa.CopyInNaturalOrder = a.copyInNaturalOrder;
  pa.ChangeStreamStartAtTs = a.startAt;
  // The single partition carries the storage size of the whole collection, unlike sampled
  // partitions, which carry the configured target size.
  pa.PartitionSizeInBytes = a.collectionSizeBytes;
  const PartitionPtr p = pt::NewPartition(ctx, pa);
  Builder line = ctx.GetLogger().Info();
  CollFields(line, a.srcDBName, a.srcCollName, a.srcCollUUID)
      .Str("reason", a.reasonForSinglePartition)
      .Msg(base::Sprintf(
          "Creating a single partition for whole collection with lower _id bound %s and upper "
          "_id bound %s.",
          lower.String(), upper.String()));
  // This call is not inside a retried closure, so it passes a retryer of its own. The sampling
  // loop uses the plain persist instead, as the loop around it is already retried.
  return p->Persist(ctx, retry::New(a.retrySettings).WithClientTypeLogField(Destination),
                    *a.dstClient);
}

// The first document's `_id` of one aggregate in the transaction, or none for an empty cursor.
std::pair<std::optional<bson::RawValue>, LabeledError> fetchOneID(
    const tdcontext::C& ctx, const util::dbtypes::SourceDatabase& db, const std::string& coll,
    const quarrogo::uuid::UUID& uuid, int direction, const std::string& ns) {
  // The direction serves both as the sort order and to choose the word for error messages: 1 reads
  // the lowest `_id`, -1 the highest.
  const char* which = direction > 0 ? "min" : "max";
  // Sorting on `_id` with the `_id` index as hint and a limit of one lets the server read a single
  // end of the index instead of scanning the collection. For direction -1 the same index is walked
  // backwards. The projection keeps the rest of a possibly large document off the wire.
  const bson::D cmd{{"aggregate", coll},
                    {"pipeline", bson::A{bson::D{{"$sort", bson::D{{"_id", int32_t{direction}}}}},
                                         bson::D{{"$limit", int32_t{1}}},
                                         bson::D{{"$project", bson::D{{"_id", int32_t{1}}}}}}},
                    {"hint", bson::D{{"_id", int32_t{1}}}},
                    {"cursor", bson::D{}}};
  auto [cursor, err] = db.RunCommandCursor(ctx, cmd, uuid);
  if (err) return {std::nullopt, lbl::Wrapf(err, "fetch source %#q’s %s _id", ns, which)};
  // A false result means either that there is no document or that reading failed. Only Err tells
  // them apart: with an error the call fails, without one the result is no `_id` and no error,
  // which callers take as an empty collection.
  const bool got = cursor->Next(ctx);
  std::optional<bson::RawValue> id;
  LabeledError out;
  if (!got) {
    if (const base::Error& cerr = cursor->Err()) {
      out = lbl::NewFromErrorWithMsg(cerr, base::Sprintf("read source %#q’s %s _id", ns, which));
    }
  } else {
    // The document is copied out of the cursor's current buffer, because the `_id` is returned to
    // the caller after the cursor has been closed.
    const bson::Raw doc(
        bson::SharedBytes(std::vector<uint8_t>(cursor->Current.begin(), cursor->Current.end())));
    auto v = doc.LookupErr("_id");
    if (!v) {
      out = lbl::NewFromErrorWithMsg(v.error(),
                                     base::Sprintf("extract source %#q’s %s _id", ns, which));
    } else {
      id = std::move(*v);
    }
  }
  (void)cursor->Close(ctx);
  // Once the cursor is open, every path ends here, so it is closed after a read error or a missing
  // `_id` as well.
  return {std::move(id), std::move(out)};
}

// The input of one sampling run. The pointer is borrowed from PartitionCollection, and the counts
// and both bounds describe the whole collection, also when only its remainder is left to sample.
struct sampleIDsAndCreatePartitionsArgs {
  const PartitionCollectionArgs* partitionArgs = nullptr;
  int64_t collectionDocCount = 0;
  int64_t collectionSizeBytes = 0;
  bson::RawValue minID;
  bson::RawValue maxID;
};

// Splits a collection into adjoining partitions by walking sampled `_id` values from the lowest to
// the highest, and persists each partition before asking for the next value. Progress lives in the
// persisted partitions, so a retried attempt or a later run reads the highest upper bound and goes
// on from there. The returned commands end up in SamplingCommandsForTesting.
std::pair<std::vector<bson::D>, LabeledError> sampleIDsAndCreatePartitions(
    const tdcontext::C& ctx, const sampleIDsAndCreatePartitionsArgs& a) {
  const PartitionCollectionArgs& pa = *a.partitionArgs;
  const globalstate::UUIDEntry& entry = *pa.UuidEntry;
  const int64_t partition_size = ctx.HiddenFlags()->PartitionSizeInBytes;
  {
    Builder line = ctx.GetLogger().Info();
    CollFields(line, entry.DbName, entry.SrcCollName, entry.SrcUUID)
        .Int64("expectedSizePerPartition", partition_size)
        .Msg(base::Sprintf(
            "Creating initial partitions for non-capped collection with lower _id bound %s and "
            "upper _id bound %s.",
            a.minID.String(), a.maxID.String()));
  }
  auto [sharded, serr] = util::topologyutil::IsShardedCluster(ctx, pa.RetrySettings, pa.SrcClient);
  if (serr) return {{}, lbl::Wrap(serr, "failed to determine source cluster topology")};

  // The owner counter goes on across attempts, so a retried attempt hands out the same turns.
  size_t k = 0;
  // Integer division: 1000 bytes with a partition size of 300 asks for 3 values. If the sampler
  // yields a, b and c, four partitions result: min to a, a to b, b to c and c to max. The caller
  // samples only when the size exceeds the partition size, so n is at least 1.
  const int64_t n = a.collectionSizeBytes / partition_size;
  const auto src_db =
      std::make_shared<const util::dbtypes::SourceDatabase>(pa.SrcClient->Database(entry.DbName));
  const retry::Retryer<std::vector<bson::D>> retryer =
      retry::New<std::vector<bson::D>>(pa.RetrySettings)
          .WithClientTypeLogField(Source)
          .WithDatabaseLogField(entry.DbName)
          .WithCollectionUUIDLogField(entry.SrcUUID);
  auto [cmds, name, err] = retryer.RunForUUIDAndTransientErrorsWithValue(
      ctx, "sampling and creating partitions", entry.SrcCollName,
      [&](const tdcontext::C& c, retry::State& state,
          const std::string& coll) -> std::pair<std::vector<bson::D>, LabeledError> {
        // Read anew in each attempt, because an attempt that failed midway has already persisted
        // partitions. Starting again from the lowest `_id` would lay new partitions over those.
        auto [bound, berr] = getHighestPersistedPartitionUpperBound(c, pa.DstClient, entry.SrcUUID);
        if (berr) {
          return {{},
                  lbl::Wrapf(berr,
                             "failed to get the highest persisted partition upper bound for "
                             "source collection %s.%s (UUID: %s)",
                             entry.DbName, coll, entry.SrcUUID.String())};
        }
        util::sample::IndexSampler sampler;
        sampler.srcDB = src_db;
        sampler.srcCollName = coll;
        sampler.srcCollUUID = entry.SrcUUID;
        sampler.collectionDocCount = a.collectionDocCount;
        sampler.numIDsToSample = n;
        // On a sharded source the sampler is told to avoid getMore, which is why the topology is
        // looked up before the retried part begins.
        sampler.avoidGetMore = sharded;
        // The lower bound of the next partition. It starts at the lowest `_id` and is replaced
        // below if persisted partitions already cover the beginning of the range.
        bson::RawValue previous = a.minID;
        if (bound && bound->Type() == a.maxID.Type() && bound->Equal(a.maxID)) {
          // An earlier run persisted the partition that ends at the highest `_id` and stopped
          // before the collection counted as initialized. Sampling from there would add a
          // partition from that `_id` to itself, and persisting it would turn a partition a
          // copier may already have finished back into "not started".
          Builder line = c.GetLogger().Debug();
          CollFields(line, entry.DbName, coll, entry.SrcUUID)
              .RawJSON("resumeFromID", bound->String())
              .Msg("Found persisted partitions up to the highest _id; nothing is left to sample.");
          // Ends the attempt as a success with no commands, so PartitionCollection reports the
          // collection as done.
          return {{}, nullptr};
        }
        if (bound) {
          previous = *bound;
          Builder line = c.GetLogger().Debug();
          CollFields(line, entry.DbName, coll, entry.SrcUUID)
              .RawJSON("resumeFromID", bound->String())
              .Msg(
                  "Found persisted partition, sampling will resume from the upper bound of the "
                  "last persisted partition.");
        }
        if (LabeledError ierr = sampler.InitializeAndRunFirstSamplingCmd(c, previous, a.maxID)) {
          return {{}, ierr};
        }
        while (true) {
          auto [id, found, gerr] = sampler.GetNext(c);
          if (gerr) return {{}, gerr};
          // When the sampler has run out of values, the highest `_id` closes the range. This last
          // partition is persisted like the others before the loop ends; without it the documents
          // after the last sampled value would belong to no partition. If the sampler yields
          // nothing at all, one partition covers the whole range.
          bson::RawValue upper = found ? id : a.maxID;
          if (!found) {
            maybeAddSlowSamplingStatsForTelemetry(sampler.GetSamplingExecutionTime(),
                                                  a.collectionSizeBytes, a.collectionDocCount, n,
                                                  *pa.Stats, entry.SrcUUID);
          }
          pt::NewPartitionArgs na;
          na.SourceUUID = entry.SrcUUID;
          // Owners take turns in list order: with three instances, partitions 0 to 4 go to
          // instances 0, 1, 2, 0 and 1. The modulo needs a non-empty list, which
          // initializeAllPartitions has checked.
          na.TandryID = pa.ReplicatorList[k % pa.ReplicatorList.size()].ID;
          na.Lower = &previous;
          na.NS = {entry.DbName, entry.SrcCollName};
          na.Phase = std::string(pt::PartitionPhaseNotStarted);
          na.Upper = &upper;
          na.ChangeStreamStartAtTs = pa.StartAt;
          // The target size, not a measurement; the documents between two sampled values may take
          // up more or less.
          na.PartitionSizeInBytes = partition_size;
          const PartitionPtr p = pt::NewPartition(c, na);
          if (LabeledError perr = p->persist(c, *pa.DstClient)) return {{}, perr};
          c.GetLogger().Debug().Partition(*p).Msg("Persisted a new partition after sampling.");
          if (base::Error fp = c.TriggerFailpoint("SampleAndCreatePartitionFailpoint")) {
            return {{}, FailpointError(fp)};
          }
          // Moved on only after the partition has been persisted, so each partition begins exactly
          // where the one before it ends and no gap can open between neighbours.
          previous = upper;
          ++k;
          state.IterationSuccess();
          if (!found) break;
        }
        return {sampler.GetPreviouslySentCmds(), nullptr};
      });
  (void)name;
  if (err) return {{}, err};
  return {std::move(cmds), nullptr};
}

}  // namespace

// --- Steps ---------------------------------------------------------------------------------------

std::pair<std::optional<minAndMaxID>, LabeledError> getMinAndMaxIDs(
    const tdcontext::C& ctx, const retry::Settings& settings, const SrcClientPtr& src,
    bson::Timestamp start_at, const std::string& db, const std::string& coll,
    const quarrogo::uuid::UUID& uuid) {
  // Reads both ends of the `_id` range in one transaction, so that they belong to the same view of
  // the collection. The result is empty, without an error, if the collection has no documents or
  // was dropped. The closure uses the name handed to each attempt rather than `coll`.
  const util::dbtypes::SourceDatabase src_db = src->Database(db);
  const retry::Retryer<std::optional<minAndMaxID>> retryer =
      retry::New<std::optional<minAndMaxID>>(settings)
          .WithClientTypeLogField(Source)
          .WithDatabaseLogField(db)
          .WithCollectionUUIDLogField(uuid);
  auto [ids, name, err] = retryer.RunForUUIDAndTransientErrorsWithValue(
      ctx, "Getting min _id and max _id for the specified collection.", coll,
      [&](const tdcontext::C& c, retry::State&,
          const std::string& current) -> std::pair<std::optional<minAndMaxID>, LabeledError> {
        auto [session, serr] = src->StartSession("FetchMinIDAndMaxID");
        if (serr)
          return {std::nullopt, lbl::Wrap(serr,
                                          "failed to start session for getting min "
                                          "_id and max _id")};
        // Ends the session on every way out of the closure, including early error returns, so
        // attempts do not pile up open sessions.
        struct End {
          const std::shared_ptr<util::dbtypes::SourceSession>& s;
          const tdcontext::C& c;
          ~End() { s->EndSession(c); }
        } end{session, c};
        // This has to come before the transaction, so that the session already knows the change
        // stream's start time when the two reads run.
        if (LabeledError aerr = session->AdvanceOperationTime({start_at.T, start_at.I})) {
          return {std::nullopt,
                  lbl::Wrapf(aerr,
                             "failed to advance %s client's operation time to %s for getting min "
                             "_id and max _id",
                             "source",
                             base::Sprintf("{%d %d}", static_cast<int64_t>(start_at.T),
                                           static_cast<int64_t>(start_at.I)))};
        }
        const std::string ns = db + "." + current;
        std::optional<minAndMaxID> found;
        auto [v, terr] = session->WithTransaction(c, [&](const tdcontext::C& tctx) {
          // The driver may run a transaction callback more than once. Without the reset, a pair
          // found by an aborted run would survive a later run that finds the collection empty.
          found.reset();
          auto [lo, lerr] = fetchOneID(tctx, src_db, current, uuid, 1, ns);
          // An empty collection ends the transaction normally, with `found` left unset; only a
          // real read error is passed on as a failure.
          if (lerr || !lo) {
            return quarro::TransactionResult{std::any(), lerr ? lerr.ToError() : nullptr};
          }
          auto [hi, herr] = fetchOneID(tctx, src_db, current, uuid, -1, ns);
          if (herr || !hi) {
            return quarro::TransactionResult{std::any(), herr ? herr.ToError() : nullptr};
          }
          found = minAndMaxID{std::move(*lo), std::move(*hi)};
          return quarro::TransactionResult{std::any(), nullptr};
        });
        (void)v;
        if (terr) {
          return {std::nullopt, lbl::Wrapf(terr,
                                           "failed to get min _id and max _id for source "
                                           "collection %s.%s (UUID: %s)",
                                           db, current, uuid.String())};
        }
        return {std::move(found), nullptr};
      });
  if (err) return {std::nullopt, err};
  if (name.empty()) return {std::nullopt, nullptr};  // dropped
  return {std::move(ids), nullptr};
}

// Sorts the collection's partitions by upper bound, highest first, and takes one. That is the
// point where sampling resumes, because partitions are persisted in ascending order without gaps.
// No partition gives no bound, which means starting from the lowest `_id`. There is no retry in
// here: the sampling closure that calls it is itself retried.
std::pair<std::optional<bson::RawValue>, LabeledError> getHighestPersistedPartitionUpperBound(
    const tdcontext::C& ctx, const DstClientPtr& dst, const quarrogo::uuid::UUID& src_uuid) {
  const bson::D filter{{"_id.srcUUID", bson::Value::Of(src_uuid)}};
  auto opts = quarro::options::Find().SetSort(bson::D{{"upperBound", int32_t{-1}}}).SetLimit(1);
  auto [list, err] =
      pt::getPartitionsWithFilter(ctx, *dst, base::reflect::Value::OfConst(filter), {&opts});
  if (err) return {std::nullopt, lbl::Wrap(err, "failed to get last persisted partition")};
  if (list.empty()) return {std::nullopt, nullptr};
  if (list.size() > 1) {
    return {std::nullopt,
            lbl::LabeledErrorBuilder("This should never happen, as we expect at most one "
                                     "partition with find option limit:1.")
                .WithLabels(lbl::kFailedBSONOperationError)
                .Build()};
  }
  return {list.front()->Upper, nullptr};
}

// Records a sampling run for telemetry only if it took at least the tracked minimum; a run of
// exactly that length is kept. The sample size is the number of values asked for, which can differ
// from the number the sampler returned.
void maybeAddSlowSamplingStatsForTelemetry(base::Duration execution_time,
                                           int64_t collection_size_bytes,
                                           int64_t collection_doc_count, int64_t num_ids_to_sample,
                                           statistics::Stats& stats,
                                           const quarrogo::uuid::UUID& src_uuid) {
  if (execution_time < PartitionSamplingMinExecutionTimeToTrack) return;
  auto s = std::make_shared<statistics::PartitionSamplingStats>();
  s->CollectionUUID = src_uuid;
  s->CollectionSizeBytes = collection_size_bytes;
  s->CollectionDocCount = collection_doc_count;
  s->SamplingType = "indexSampler";
  s->SamplingExecutionTime = execution_time;
  s->SampleSize = num_ids_to_sample;
  stats.AddSlowPartitionSamplingStats(std::move(s));
}

// --- One collection ------------------------------------------------------------------------------

std::pair<PartitionCollectionResult, LabeledError> PartitionCollection(
    const tdcontext::C& root, const PartitionCollectionArgs& args) {
  // Decides how one collection is partitioned, in a fixed order: dropped collections are skipped,
  // an existing single partition is kept, capped and natural order collections get one partition,
  // empty ones get none, and the rest is sampled or, if small, given one partition. The check for
  // existing partitions must precede every branch that creates a single one.
  const tdcontext::C ctx = root.WithLoggerComponent("Partition Creation");
  const globalstate::UUIDEntry& entry = *args.UuidEntry;
  const std::string& db = entry.DbName;
  const std::string& coll = entry.SrcCollName;
  auto info = [&]() {
    Builder e = ctx.GetLogger().Info();
    CollFields(e, db, coll, entry.SrcUUID);
    return e;
  };
  invariant::Assert(&ctx, coll != "system.views", "we shouldn't partition the views collection");

  PartitionCollectionResult result;
  auto [stats, serr] =
      util::collstats::CollectionStorageStats(ctx, args.RetrySettings,
                                              {.StartAt = args.StartAt,
                                               .DB = args.SrcClient->UnsafeDatabase(db),
                                               .CollName = coll,
                                               .CollUUID = entry.SrcUUID});
  if (serr) {
    LabeledError err = lbl::Wrap(serr, "Failed to find collection stats");
    err.WithDatabase(db).WithCollection(coll).WithCollectionUUID(entry.SrcUUID);
    return {result, err};
  }
  // The result keeps its default statistics here, and those are what initializePartitionsForColl
  // then adds to the totals.
  if (stats.Dropped) {
    info().Msg("Skipping sampling because the collection was dropped.");
    return {result, nullptr};
  }

  // An earlier run made the collection's single partition: it stays as it is (phase and owner
  // included), so the collection is neither copied twice nor copied again once done.
  auto [single, gerr] =
      pt::GetNaturalScanOrCappedPartition(ctx, args.RetrySettings, *args.DstClient, entry.SrcUUID);
  if (gerr) return {result, gerr};
  std::optional<PartitionPtr> existing;
  if (single.IsSome()) existing = single.MustGet();
  // The first lookup covers capped and natural order partitions only. A small collection's
  // partition is neither, so it is recognised by its MinKey and MaxKey bounds. Without this second
  // lookup a rerun would create that partition again, or sample the collection if it had grown in
  // the meantime.
  if (!existing) {
    auto [whole, werr] =
        findWholeCollectionPartition(ctx, args.RetrySettings, args.DstClient, entry.SrcUUID);
    if (werr) return {result, werr};
    existing = std::move(whole);
  }
  if (existing) {
    info()
        .Int64("collectionDocCount", stats.DocumentCount)
        .Int64("collectionSizeBytes", stats.StorageSizeBytes)
        .Partition(**existing)
        .Msg(
            "Skipping sampling because there is an existing partition indicating that a single "
            "partition should be enforced for the collection.");
    // The statistics are still reported for a collection partitioned earlier, so the totals logged
    // after a restart cover it too.
    result.StorageStats = stats;
    return {result, nullptr};
  }

  makeSinglePartitionForCollArgs single_args{.srcDBName = db,
                                             .srcCollName = coll,
                                             .srcCollUUID = entry.SrcUUID,
                                             .startAt = args.StartAt,
                                             .collectionSizeBytes = stats.StorageSizeBytes,
                                             .replicatorList = &args.ReplicatorList,
                                             .isCapped = false,
                                             .copyInNaturalOrder = false,
                                             .reasonForSinglePartition = "",
                                             .dstClient = args.DstClient,
                                             .retrySettings = args.RetrySettings};
  // Capped wins if both apply. These collections are not split by `_id` at all, so the branch
  // comes before the bounds are read and large ones get a single partition as well.
  if (entry.CappedSpec != nullptr || args.CopyInNaturalOrder) {
    const bool capped = entry.CappedSpec != nullptr;
    single_args.isCapped = capped;
    single_args.copyInNaturalOrder = !capped;
    single_args.reasonForSinglePartition =
        capped ? "Capped collection." : "Selected for natural order collection reads.";
    result.StorageStats = stats;
    return {result, makeSinglePartitionForColl(ctx, single_args)};
  }

  auto [ids, merr] = getMinAndMaxIDs(ctx, args.RetrySettings, args.SrcClient, args.StartAt, db,
                                     coll, entry.SrcUUID);
  if (merr) return {result, merr};
  if (base::Error fp = ctx.TriggerFailpoint("GetMinAndMaxIDsFailpoint")) {
    return {result, FailpointError(fp)};
  }
  // No partition is created for an empty collection, and the storage statistics just read are left
  // out of the result.
  if (!ids) {
    info()
        .Int64("collectionDocCount", stats.DocumentCount)
        .Int64("collectionSizeBytes", stats.StorageSizeBytes)
        .Msg(
            "Skipping sampling because the collection has no min _id or max _id. This means that "
            "the collection is empty or was recently dropped.");
    return {result, nullptr};
  }

  const int64_t partition_size = ctx.HiddenFlags()->PartitionSizeInBytes;
  result.StorageStats = stats;
  // The comparison is strict: a collection of exactly one partition size gets a single partition,
  // and one byte more leads to sampling with one requested value. A document count of zero also
  // leads to the single partition, even though the bounds were found.
  if (stats.StorageSizeBytes > partition_size && stats.DocumentCount != 0) {
    auto [cmds, err] =
        sampleIDsAndCreatePartitions(ctx, {.partitionArgs = &args,
                                           .collectionDocCount = stats.DocumentCount,
                                           .collectionSizeBytes = stats.StorageSizeBytes,
                                           .minID = ids->min,
                                           .maxID = ids->max});
    result.SamplingCommandsForTesting = std::move(cmds);
    return {result, err};
  }
  info()
      .Int64("collectionSizeBytes", stats.StorageSizeBytes)
      .Int64("partitionSizeInBytes", partition_size)
      .Int64("collectionDocCount", stats.DocumentCount)
      .Msg("Skipping sampling because the collection is too small.");
  single_args.reasonForSinglePartition = "Small collection.";
  return {result, makeSinglePartitionForColl(ctx, single_args)};
}

LabeledError Tandry::initializePartitionsForColl(const tdcontext::C& ctx,
                                                 const initializePartitionsForCollArgs& args) {
  if (base::Error fp = ctx.TriggerFailpoint("BeforeInitializingPartitionsForColl")) {
    return FailpointError(fp);
  }
  const globalstate::UUIDEntry& entry = *args.uuidEntry;
  bool natural = naturalscanfilter::IsCollectionSelected(*args.copyInNaturalOrderFilter,
                                                         entry.DbName, entry.DstCollName);
  // Detection can add natural order for a collection the filter did not select, but cannot undo
  // the filter's choice. It is skipped when the filter has already decided.
  if (args.detectRandomId && !natural) {
    auto [decided, err] = ShouldEnableNaturalScan(ctx, entry);
    if (err) return lbl::Wrap(err, "checking whether tandry should use natural scan");
    natural = decided;
  }
  auto [result, err] = PartitionCollection(ctx, {.UuidEntry = &entry,
                                                 .StartAt = args.changeStreamStartAtTs,
                                                 .RetrySettings = retrySettings_,
                                                 .SrcClient = longTimeoutSrcClient_,
                                                 .ReplicatorList = *args.replicators,
                                                 .Stats = Stats,
                                                 .CopyInNaturalOrder = natural,
                                                 .DstClient = dstClient_});
  // A missing namespace means that the collection was dropped while it was being partitioned, so
  // the run goes on; any other error stops it.
  if (err && !HasCode26(err)) {
    return lbl::Wrapf(err, "could not initialize partitions for source collection %s.%s",
                      entry.DbName, entry.SrcCollName);
  }
  // PartitionCollection may have filled in statistics before the drop was noticed. Clearing them
  // keeps a vanished collection's size out of the totals.
  if (err) result = PartitionCollectionResult{};
  // The streamer on this instance need not wait out its poll interval for them.
  (void)partitionsPersisted_.TrySend(true);
  const util::collstats::StorageStats& s = result.StorageStats;
  if (s.DocumentCount == 0) Stats->TotalEmptyCollections.fetch_add(1);
  collStats summary{entry.DbName, entry.SrcCollName, s.StorageSizeBytes, s.DocumentCount,
                    s.IndexCount};
  totalPartitionInitStats& totals = *args.totalStats;
  totals.totalBytes.fetch_add(summary.totalBytes);
  totals.totalDocuments.fetch_add(summary.totalDocs);
  totals.totalIndexes.fetch_add(summary.indexesCount);
  totals.totalCollections.fetch_add(1);
  {
    // The lock is held just for the append, so workers do not wait for each other while reading
    // statistics or sampling.
    base::MutexLock lock(totals.allStatsMu);
    totals.allStats.push_back(summary);
  }
  ctx.GetLogger()
      .Trace()
      .Str("stats", base::Sprintf("{dbName:%s collName:%s totalBytes:%d totalDocs:%d "
                                  "indexesCount:%d}",
                                  summary.dbName, summary.collName, summary.totalBytes,
                                  summary.totalDocs, summary.indexesCount))
      .Msg("Per-collection statistics");
  return nullptr;
}

// --- The whole run -------------------------------------------------------------------------------

LabeledError Tandry::initializeAllPartitions(const tdcontext::C& ctx) {
  // Runs initializePartitionsForColl over the cached UUID map entries in parallel, then persists
  // the count of empty collections and the finished flag, and lastly logs the totals. After a
  // failure it may be called again from the start, since the steps for each collection recognise
  // partitions that are already persisted.
  if (base::Error fp = ctx.TriggerFailpoint("InitializingPartitions")) return FailpointError(fp);
  // Each run walks the collections again, so a count left over from an earlier attempt would
  // include the same empty collections twice.
  Stats->TotalEmptyCollections.store(0);

  std::vector<globalstate::Replicator> replicators;
  std::optional<bson::Raw> filter_doc;
  bson::Timestamp start_at;
  bool detect_random_id = false;
  // The values are copied out, so the long parallel work does not run inside the metadata callback
  // and all workers use the same start time and owner list. If there is no global state, the list
  // stays empty and the check below ends the run.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs == nullptr) return;
        replicators = gs->Replicators;
        filter_doc = gs->CopyInNaturalOrderFilter;
        start_at = gs->ChangeStreamStartAtTs;
        detect_random_id = gs->DetectRandomId;
      });
  if (replicators.empty()) {
    return lbl::LabeledErrorBuilder("the global state lists no instance to own partitions")
        .WithLabels(lbl::kInvalidMetadataStateError)
        .Build();
  }
  // Decoded once before the workers start, so a broken filter fails the run before any partition
  // is created. Without a stored document it stays unset.
  std::optional<naturalscanfilter::Filter> natural_filter;
  if (filter_doc) {
    naturalscanfilter::Filter f;
    if (base::Error err = f.UnmarshalBSON(filter_doc->bytes())) {
      return lbl::NewFromErrorWithMsg(err, "failed to decode the natural order collection filter");
    }
    natural_filter = std::move(f);
  }

  const std::vector<const globalstate::UUIDEntry*> entries = uuidMap_->getNCachedEntries({});
  // The workers get pointers to this and the other locals, so none of them may still be running
  // when this function returns.
  totalPartitionInitStats totals;
  const std::function<LabeledError(const tdcontext::C&, const globalstate::UUIDEntry* const&)> fn =
      [&](const tdcontext::C& c, const globalstate::UUIDEntry* const& entry) {
        return initializePartitionsForColl(c, {.uuidEntry = entry,
                                               .copyInNaturalOrderFilter = &natural_filter,
                                               .detectRandomId = detect_random_id,
                                               .changeStreamStartAtTs = start_at,
                                               .replicators = &replicators,
                                               .totalStats = &totals});
      };
  // On an error the finished flag below is not set, while partitions already persisted stay in
  // place for the next run to build on.
  if (LabeledError err = processInParallel<const globalstate::UUIDEntry*>(
          ctx, entries, fn, ctx.HiddenFlags()->NumParallelCollectionsDuringPartitionInitialization,
          "Partition Initialization")) {
    return lbl::Wrap(err, "failed to initialize partitions");
  }
  ctx.GetLogger().Info().Msg("Finished initializing partitions for all collections");

  if (LabeledError err = Stats->PersistTotalEmptyCollections(ctx, instanceID(), *dstClient_)) {
    return err;
  }
  // Set only after every collection has been handled and the empty count persisted. If it were
  // written earlier, a stop in between would leave metadata claiming completion while some
  // collections had no partitions.
  if (LabeledError err = syncedMetaData_->CallWithWriteDataAndPersist(
          ctx, syncedmetadata::UpdateGlobalState, dstClient_, Retryer(),
          [](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState* gs) {
            gs->PartitionInitializationFinished = true;
            return LabeledError();
          })) {
    return err;
  }
  if (!Stats->SlowPartitionSamplingStatsIsEmpty()) {
    sendFinishedPartitionSamplingEvent(ctx);
  }
  // Counted from the stored metadata rather than in this run, so partitions created before a
  // restart are included.
  auto [all, mine, cerr] = GetNumPartitions(ctx, dstClient_, retrySettings_, instanceID());
  if (cerr) return cerr;
  ctx.GetLogger()
      .Info()
      .Int64("estimatedTotalBytes", totals.totalBytes.load())
      .Int64("estimatedTotalDocuments", totals.totalDocuments.load())
      .Int64("totalIndexes", totals.totalIndexes.load())
      .Int64("totalPartitions", all)
      .Int64("numPartitionsForCurrentTandry", mine)
      .Int64("totalCollections", totals.totalCollections.load())
      .Int64("totalEmptyCollections", Stats->TotalEmptyCollections.load())
      .Msg("Collection & partition statistics");

  // The sort works on a copy taken under the lock. Collections of equal size keep the order in
  // which they were finished, and at most ten are logged.
  std::vector<collStats> sorted;
  {
    base::MutexLock lock(totals.allStatsMu);
    sorted = totals.allStats;
  }
  std::stable_sort(sorted.begin(), sorted.end(), [](const collStats& a, const collStats& b) {
    return a.totalBytes > b.totalBytes;
  });
  if (sorted.size() > 10) sorted.resize(10);
  ctx.GetLogger().Info().Array("largestCollections", collStatsCollection(sorted)).Msg("");

  if (base::Error fp = ctx.TriggerFailpoint("FinishedPartitionInitializationFailpoint")) {
    return FailpointError(fp);
  }
  return nullptr;
}

// --- Counts --------------------------------------------------------------------------------------

namespace {

// The `n` of a one-element list, 0 for an empty one.
int CountOf(const tdcontext::C& ctx, const bson::Raw& doc, const char* key) {
  // A `$group` without input yields no document, so its `$facet` branch is an empty array: an
  // instance that owns nothing shows up that way and counts as 0. A missing or differently typed
  // field also gives 0, which is why the caller validates the document first.
  auto v = doc.LookupErr(key);
  if (!v) return 0;
  auto arr = v->ArrayOK();
  if (!arr) return 0;
  auto values = arr->Values();
  if (!values || values->empty()) return 0;
  invariant::Assert(&ctx, values->size() == 1, "expected 1 value in the %s field, but got %d: %+v",
                    key, static_cast<int64_t>(values->size()), arr->String());
  auto d = values->front().DocumentOK();
  if (!d) return 0;
  return static_cast<int>(d->Lookup("n").AsInt64OK().value_or(0));
}

}  // namespace

// Returns the number of all partitions and of those owned by the given instance, or -1 for both
// along with the error. The -1 keeps a failed count apart from a true zero.
std::tuple<int, int, LabeledError> GetNumPartitions(const tdcontext::C& ctx,
                                                    const DstClientPtr& dst,
                                                    const retry::Settings& settings,
                                                    const std::string& tandry_id) {
  // The group key is a constant string, so all documents fall into one group and each facet holds
  // at most one element, as CountOf asserts.
  const bson::D group{
      {"$group", bson::D{{"_id", std::string("null")}, {"n", bson::D{{"$sum", int32_t{1}}}}}}};
  // Both counts come from one aggregate over the same input. With two separate queries, partitions
  // persisted in between could make the instance's count larger than the total and trip the
  // assertion at the end.
  const bson::D cmd{
      {"aggregate", std::string(pt::kPartitionsCollName)},
      {"pipeline",
       bson::A{bson::D{
           {"$facet",
            bson::D{{"numPartitionsForAllTandrys", bson::A{group}},
                    {"numPartitionsForCurrentTandry",
                     bson::A{bson::D{{"$match", bson::D{{"_id.id", tandry_id}}}}, group}}}}}}},
      {"cursor", bson::D{}}};
  const util::dbtypes::DestinationDatabase meta =
      dst->Database(std::string(constants::kMetadataDBName));
  int all = 0;
  int mine = 0;
  LabeledError err =
      retry::New(settings)
          .WithClientTypeLogField(Destination)
          .WithDatabaseLogField(std::string(constants::kMetadataDBName))
          .WithCollectionLogField(std::string(pt::kPartitionsCollName))
          .RunForTransientErrorsOnly(
              ctx, "Getting number of partitions for preflight check in Collection Copy.",
              [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                auto [cursor, cerr] = meta.RunCommandCursorWithoutCollectionUUID(c, cmd);
                if (cerr) return cerr;
                // Closes the cursor on every return from the attempt, so a retry does not leave
                // the previous one open.
                struct Close {
                  quarro::Cursor& cur;
                  const tdcontext::C& c;
                  ~Close() { (void)cur.Close(c); }
                } close{*cursor, c};
                // `$facet` yields one document even when nothing matches, so an empty cursor is
                // reported as an error and not as zero partitions.
                if (!cursor->Next(c)) {
                  if (const base::Error& e = cursor->Err()) return lbl::NewFromError(e);
                  return lbl::LabeledErrorBuilder(
                             "expected one document from $facet when counting partitions, but "
                             "got nothing")
                      .WithLabels(lbl::kInvalidMetadataStateError)
                      .Build();
                }
                const bson::Raw doc(bson::SharedBytes(
                    std::vector<uint8_t>(cursor->Current.begin(), cursor->Current.end())));
                // Must precede CountOf, which turns lookup failures into 0 and would present a
                // damaged reply as a valid count.
                if (base::Error verr = doc.Validate()) return lbl::NewFromError(verr);
                all = CountOf(c, doc, "numPartitionsForAllTandrys");
                mine = CountOf(c, doc, "numPartitionsForCurrentTandry");
                return nullptr;
              });
  if (err) {
    return {-1, -1,
            lbl::Wrapf(err, "failed to get partition counts using $facet for tandry with id '%s'",
                       tandry_id)};
  }
  invariant::Assert(&ctx, all >= mine,
                    "the number of partitions for all tandrys (%d) cannot be less than the number "
                    "of partitions for the current tandry with id: %#q (%d)",
                    static_cast<int64_t>(all), tandry_id, static_cast<int64_t>(mine));
  return {all, mine, nullptr};
}

// Groups the partitions by namespace and counts a collection as copied when all its partitions are
// done. With a.x done, a.x not started and a.y done, the result is 2 collections, 1 copied.
// Collections without a partition, such as empty ones, appear in neither number, and an empty list
// gives 0 and 0.
std::pair<int, int> GetTotalAndCopiedColls(const std::vector<PartitionPtr>& parts) {
  struct ColCopyStats {
    int done = 0;
    int notDone = 0;
    int totalPartitions = 0;
  };
  std::map<std::string, ColCopyStats> by_ns;
  for (const PartitionPtr& p : parts) {
    ColCopyStats& s = by_ns[p->Ns.DB + "." + p->Ns.Coll];
    if (p->GetPhase() == pt::PartitionPhaseDone) {
      ++s.done;
    } else {
      ++s.notDone;
    }
    ++s.totalPartitions;
  }
  int copied = 0;
  // An entry exists only if at least one partition was seen for it, so done equal to the total
  // cannot hold as 0 = 0.
  for (const auto& [ns, s] : by_ns) copied += s.done == s.totalPartitions ? 1 : 0;
  return {static_cast<int>(by_ns.size()), copied};
}

LabeledError UpgradeMetadata(const tdcontext::C&, const DstClientPtr&, int64_t) { return nullptr; }

}  // namespace tandry
