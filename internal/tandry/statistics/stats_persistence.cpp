// The statistics' reads and writes of the destination's `statistics` collection. Every write
// reads its values and encodes its document before its retry run, so each attempt writes the same
// snapshot and no lock of Stats is held while the destination answers.

#include <thread>

#include "base/ticker.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/statistics/stats_bson.h"
#include "internal/tandry/statistics/stats_documents.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"
#include "quarro-go/quarroext/error_codes.h"

namespace tandry::statistics {
namespace bc = quarro::bsoncore;
namespace labelederror = shared::labelederror;
using internal_statistics::AsRaw;
using util::dbtypes::DestinationClient;
using util::dbtypes::DestinationCollection;

namespace {

// {"_id.id": id, "_id.fieldName": "collectionStats"}: every collection document of one instance.
std::vector<uint8_t> CollectionDocsFilter(const std::string& tandry_id) {
  std::vector<uint8_t> f;
  const int32_t start = bc::AppendDocumentStart(f);
  // The dotted names reach into the embedded key and leave out its uuid, so one filter matches the
  // documents of different collections.
  bc::AppendStringElement(f, "_id.id", tandry_id);
  bc::AppendStringElement(f, "_id.fieldName", kCollectionStatsFieldName);
  (void)bc::AppendDocumentEnd(f, start);
  return f;
}

// {$or: [{_id: a}, {_id: b}]}.
std::vector<uint8_t> EitherKeyFilter(const StatsKey& a, const StatsKey& b) {
  std::vector<uint8_t> f;
  const int32_t start = bc::AppendDocumentStart(f);
  const int32_t arr = bc::AppendArrayElementStart(f, "$or");
  // A BSON array is a document keyed by index, hence the names "0" and "1". The array is closed
  // before the document that contains it.
  bc::AppendDocumentElement(f, "0", StatsKeyFilter(a));
  bc::AppendDocumentElement(f, "1", StatsKeyFilter(b));
  (void)bc::AppendArrayEnd(f, arr);
  (void)bc::AppendDocumentEnd(f, start);
  return f;
}

// Runs a find and hands each document to fn until fn fails; then the cursor's own error. The
// cursor is closed on every way out.
template <class Fn>
LabeledError ForEachFound(const tdcontext::C& ctx, const DestinationCollection& coll,
                          std::vector<uint8_t> filter, Fn&& fn) {
  // raw is a local of this function, so the filter's bytes stay alive until the whole walk is
  // over.
  const quarro::bson::Raw raw = AsRaw(std::move(filter));
  auto [cursor, err] = coll.Find(ctx, base::reflect::Value::OfConst(raw));
  // A failed Find returns here, before the cursor is used or closed.
  if (err) return err;
  LabeledError failed;
  while (cursor->Next(ctx)) {
    failed = fn(cursor->Current);
    if (failed) break;
  }
  // Next returns false both at the end of the results and on a failure, and only Err tells them
  // apart. Without this check a read cut short would pass for a complete one. An error from fn
  // takes precedence over the cursor's.
  if (!failed && cursor->Err()) failed = labelederror::NewFromError(cursor->Err());
  (void)cursor->Close(ctx);
  return failed;
}

// The one document whose `_id` is key, or none (without error) when there is none.
std::pair<std::optional<std::vector<uint8_t>>, LabeledError> FindByKey(
    const tdcontext::C& ctx, const DestinationCollection& coll, const StatsKey& key) {
  const quarro::bson::Raw filter = AsRaw(StatsKeyFilter(key));
  auto [doc, err] = coll.FindOne(ctx, base::reflect::Value::OfConst(filter)).Raw();
  if (err) {
    // The driver reports an empty result as an error; it is turned into "no document, no error"
    // here so that restoring from a collection without this key succeeds. Any other error is
    // passed on.
    if (base::Is(err, quarro::ErrNoDocuments)) return {std::nullopt, nullptr};
    return {std::nullopt, err};
  }
  return {std::move(doc), nullptr};
}

// The metadata collection read with read concern "linearizable" on the primary.
DestinationCollection LinearizableStatsCollection(const DestinationClient& dst) {
  // Only Restore reads through this handle; PopulateCollectionStatsFromCoordinator and the writers
  // open the collection with StatsCollection themselves.
  auto db_opts = util::dbtypes::LinearizablePrimaryReads();
  return StatsCollection(dst, {&db_opts});
}

}  // namespace

// Succeeds without looking at its arguments and changes no document.
LabeledError UpgradeMetadata(const tdcontext::C&, const retry::Retryer<>&, const DestinationClient&,
                             int64_t, const UpgradeExtraData&) {
  return nullptr;
}

// --- Writes
// ---------------------------------------------------------------------------------------

LabeledError Stats::PersistLastAppliedTs(const tdcontext::C& ctx, const std::string& tandry_id,
                                         const DestinationClient& dst) {
  const DestinationCollection coll = StatsCollection(dst);
  // Both timestamps are read once, here. If either advances while a write is being retried, the
  // new value waits for the next call.
  const Option<Timestamp> crud = GetMinimumLastAppliedCrudTs();
  const Option<Timestamp> ddl = GetLastAppliedDDLTs();
  auto optional = [](const Option<Timestamp>& ts) {
    // A timestamp that was never set becomes a null ts in the document, and restoreLastAppliedTs
    // later skips it.
    return ts.IsSome() ? std::optional<Timestamp>(ts.MustGet()) : std::nullopt;
  };
  const StatsKey crud_key = InstanceWideKey(tandry_id, kLastAppliedCrudTsFieldName);
  const StatsKey ddl_key = InstanceWideKey(tandry_id, kLastAppliedDDLTsFieldName);
  base::Result<std::vector<uint8_t>> crud_doc = MarshalLastAppliedTs({crud_key, optional(crud)});
  if (!crud_doc) {
    return labelederror::NewFromErrorWithMsg(crud_doc.error(),
                                             "failed to marshal last applied timestamp");
  }
  // The second document is encoded before the first is written, so an encoding failure leaves both
  // stored documents untouched.
  base::Result<std::vector<uint8_t>> ddl_doc = MarshalLastAppliedTs({ddl_key, optional(ddl)});
  if (!ddl_doc) {
    return labelederror::NewFromErrorWithMsg(ddl_doc.error(),
                                             "failed to marshal last applied timestamp");
  }
  // One callback for both: a failure of either write repeats both, so the pair stays together.
  LabeledError err =
      StatsRetryer(retrySettings_)
          .RunForTransientErrorsOnly(
              ctx, "Persisting last applied CRUD and DDL timestamps.",
              [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                // Each attempt sends the same bytes under the same key, so repeating this write
                // after the second one failed leaves the same document behind.
                if (LabeledError e = ReplaceStatsDocument(c, coll, crud_key, *crud_doc)) {
                  return e;
                }
                return ReplaceStatsDocument(c, coll, ddl_key, *ddl_doc);
              });
  if (err) return labelederror::Wrap(err, "failed to persist last applied CRUD and DDL timestamps");
  return nullptr;
}

namespace {

// One instance-wide document written by a retried replace with upsert.
LabeledError PersistOne(const tdcontext::C& ctx, const retry::Settings& settings,
                        const DestinationClient& dst, const StatsKey& key,
                        const base::Result<std::vector<uint8_t>>& doc, const char* encode_message,
                        const char* description, const char* failure_message) {
  // The caller passes its encoding result unchecked. The check here comes before the collection is
  // opened, so a document that could not be encoded sends nothing.
  if (!doc) return labelederror::NewFromErrorWithMsg(doc.error(), encode_message);
  const DestinationCollection coll = StatsCollection(dst);
  LabeledError err = StatsRetryer(settings).RunForTransientErrorsOnly(
      ctx, description, [&](const tdcontext::C& c, retry::State&) {
        // doc refers to a result that the caller's full expression keeps alive until PersistOne
        // returns, which covers each attempt.
        return ReplaceStatsDocument(c, coll, key, *doc);
      });
  if (err) return labelederror::Wrap(err, failure_message);
  return nullptr;
}

}  // namespace

LabeledError Stats::PersistTotalEmptyCollections(const tdcontext::C& ctx,
                                                 const std::string& tandry_id,
                                                 const DestinationClient& dst) {
  // The same key goes into the document and into the replace, so the stored `_id` and the one
  // being searched for agree.
  const StatsKey key = InstanceWideKey(tandry_id, kTotalEmptyCollectionsFieldName);
  // The counter is loaded once, while the arguments are evaluated. If it is 5 then and rises to 6
  // during a retry, 5 is still what gets written.
  return PersistOne(ctx, retrySettings_, dst, key,
                    MarshalTotalEmptyCollections({key, TotalEmptyCollections.load()}),
                    "failed to marshal total empty collections count",
                    "Persisting total empty collections count.",
                    "failed to persist total empty collections count");
}

LabeledError Stats::PersistEventCoalescingStats(const tdcontext::C& ctx,
                                                const std::string& tandry_id,
                                                const DestinationClient& dst) {
  const StatsKey key = InstanceWideKey(tandry_id, kEventCoalescingStatsFieldName);
  // One read of the pair: the document never holds an output from after its input.
  const auto [input, output] = GetEventCoalescingStats();
  // The subtraction is unsigned and relies on output not exceeding input: 100 in and 60 out gives
  // 40 eliminated. With the two swapped it would wrap to 18446744073709551576, which
  // CheckFitsInt64 refuses.
  return PersistOne(ctx, retrySettings_, dst, key,
                    MarshalEventCoalescingStats({key, input, output, input - output}),
                    "failed to marshal event coalescing stats",
                    "Persisting event coalescing stats.",
                    "failed to persist event coalescing stats");
}

namespace {

// What the periodic routine owns while it runs; dropped as a whole before the routine says it is
// over, so nothing of it (the ticker's clock included) is touched afterwards.
struct PeriodicRoutine {
  // Shared ownership keeps the statistics object alive for the detached thread, even after the
  // other owners have let go of it.
  std::shared_ptr<Stats> stats;
  tdcontext::C ctx;
  std::string tandry_id;
  // Shared for the same reason: the thread may outlive the caller that supplied the client.
  std::shared_ptr<const DestinationClient> dst;
  // Declared last and therefore destroyed first, while ctx, whose clock it was built with, still
  // exists.
  base::Ticker ticker;

  void Run() {
    while (true) {
      // Waits for the next tick or the end of ctx. An empty value at either level of the nested
      // optional ends the loop.
      auto tick = ticker.C().Recv(ctx);
      // A tick that arrives with the end of the context writes nothing: the end wins.
      if (!tick.has_value() || !tick->has_value() || ctx.Done()) break;
      // A failed write is logged and the loop goes on. The next tick reads the totals afresh, so
      // nothing has to be queued or repeated from the failed one.
      if (LabeledError err = stats->PersistEventCoalescingStats(ctx, tandry_id, *dst)) {
        ctx.GetLogger().Warn().Err(err).Msg("Failed to persist event coalescing stats");
      }
    }
    ticker.Stop();
  }
};

}  // namespace

// Starts a detached thread that writes the coalescing totals once per interval until ctx ends, and
// returns without waiting for it. The object must already be owned by a shared_ptr, because
// shared_from_this throws otherwise.
void Stats::PeriodicallyPersistEventCoalescingStats(const tdcontext::C& ctx,
                                                    const std::string& tandry_id,
                                                    std::shared_ptr<const DestinationClient> dst) {
  // The thread needs its own reference to the wait group. Dropping the routine may destroy this
  // object, and periodicPersisters_ with it, before Done is called.
  std::shared_ptr<quarrogo::qsync::WaitGroup> done = periodicPersisters_;
  // Counted before the thread exists, so a wait that begins after this call returns cannot miss
  // the routine.
  done->Add(1);
  // The ticker starts here, so the first write is one period after this call whatever the
  // thread does meanwhile.
  auto routine = std::make_unique<PeriodicRoutine>(
      PeriodicRoutine{shared_from_this(), ctx, tandry_id, std::move(dst),
                      base::Ticker(ctx.clock(), eventCoalescingStatsPersistInterval)});
  std::thread([routine = std::move(routine), done = std::move(done)]() mutable {
    routine->Run();
    // If this was the last reference, the statistics object is destroyed here, on this thread.
    // Done must come after it, or a waiter could go on while the routine's ticker and client are
    // still being torn down.
    routine.reset();
    done->Done();
  }).detach();
}

// --- Reads
// ----------------------------------------------------------------------------------------

LabeledError Stats::restoreLastAppliedTs(const tdcontext::C& ctx, const std::string& tandry_id,
                                         int num_crud_streams, const DestinationCollection& coll) {
  const StatsKey crud_key = InstanceWideKey(tandry_id, kLastAppliedCrudTsFieldName);
  const StatsKey ddl_key = InstanceWideKey(tandry_id, kLastAppliedDDLTsFieldName);
  LabeledError err =
      StatsRetryer(retrySettings_)
          .RunForTransientErrorsOnly(
              ctx, "Restoring last applied CRUD and DDL timestamps.",
              [&](const tdcontext::C& c, retry::State&) {
                // One query fetches both documents. The values are set during the walk, so if an
                // attempt fails after the first document, that timestamp is already in place and
                // the next attempt sets it again from a new read. Finding neither document is a
                // success that sets nothing.
                return ForEachFound(c, coll, EitherKeyFilter(crud_key, ddl_key),
                                    [&](std::span<const uint8_t> doc) -> LabeledError {
                                      auto r = UnmarshalLastAppliedTs(doc);
                                      if (!r) {
                                        return labelederror::NewFromErrorWithMsg(
                                            r.error(), "failed to decode lastAppliedTsID document");
                                      }
                                      // A null ts means none was known when the document was
                                      // written, so the field keeps its state from before the
                                      // restore.
                                      if (!r->Ts) return nullptr;
                                      // The filter does not fix the order of the two results, so
                                      // the decoded key decides which timestamp this is.
                                      if (r->ID.FieldName == kLastAppliedDDLTsFieldName) {
                                        SetLastAppliedDDLTs(c, *r->Ts);
                                      } else if (r->ID.FieldName == kLastAppliedCrudTsFieldName) {
                                        // The document holds just the one minimum that
                                        // PersistLastAppliedTs wrote. It does not record how many
                                        // streams there were, so that number comes from the
                                        // caller.
                                        InitLastAppliedCrudTs(num_crud_streams, *r->Ts);
                                      }
                                      return nullptr;
                                    });
              });
  if (err) {
    return labelederror::Wrap(
        err, "failed to iterate to read collection lastAppliedTs from destination");
  }
  return nullptr;
}

LabeledError Stats::restoreTotalEmptyCollections(const tdcontext::C& ctx,
                                                 const std::string& tandry_id,
                                                 const DestinationCollection& coll) {
  const StatsKey key = InstanceWideKey(tandry_id, kTotalEmptyCollectionsFieldName);
  LabeledError err =
      StatsRetryer(retrySettings_)
          .RunForTransientErrorsOnly(ctx, "Restoring total empty collections count.",
                                     [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                       auto [doc, e] = FindByKey(c, coll, key);
                                       // One return covers two cases: a failed read passes its
                                       // error on, and a missing document returns the empty error,
                                       // which counts as success and leaves the counter alone.
                                       if (e || !doc) return e;
                                       auto r = UnmarshalTotalEmptyCollections(*doc);
                                       if (!r) return labelederror::NewFromError(r.error());
                                       // Assigned rather than added, so a repeated attempt cannot
                                       // count the stored value twice.
                                       TotalEmptyCollections = r->Count;
                                       return nullptr;
                                     });
  if (err) return labelederror::Wrap(err, "failed to restore total empty collections count");
  return nullptr;
}

LabeledError Stats::restoreEventCoalescingStats(const tdcontext::C& ctx,
                                                const std::string& tandry_id,
                                                const DestinationCollection& coll) {
  const StatsKey key = InstanceWideKey(tandry_id, kEventCoalescingStatsFieldName);
  LabeledError err =
      StatsRetryer(retrySettings_)
          .RunForTransientErrorsOnly(ctx, "Restoring event coalescing stats.",
                                     [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                       auto [doc, e] = FindByKey(c, coll, key);
                                       // As with the empty collections count, a missing document
                                       // is a success and the totals stay as they are.
                                       if (e || !doc) return e;
                                       auto r = UnmarshalEventCoalescingStats(*doc);
                                       if (!r) return labelederror::NewFromError(r.error());
                                       // eliminatedEvents follows from the other two.
                                       SetEventCoalescingStats(r->InputEvents, r->OutputEvents);
                                       return nullptr;
                                     });
  if (err) return labelederror::Wrap(err, "failed to restore event coalescing stats");
  return nullptr;
}

// Rebuilds the in-memory statistics from the documents stored under tandry_id. An error part way
// leaves the parts already restored in place; calling it again starts over, because reset runs
// before the first read.
LabeledError Stats::Restore(const tdcontext::C& ctx, const DestinationClient& dst,
                            const std::string& tandry_id, int num_crud_streams,
                            bool is_coordinator) {
  const DestinationCollection coll = LinearizableStatsCollection(dst);
  // The old state has to go first: a document that is missing or holds null sets nothing, so
  // earlier values would otherwise survive the restore.
  reset();
  if (LabeledError err = restoreLastAppliedTs(ctx, tandry_id, num_crud_streams, coll)) return err;
  if (LabeledError err = restoreTotalEmptyCollections(ctx, tandry_id, coll)) return err;
  // Only the coordinator applies CRUD batches through coalescing, so only its totals mean
  // anything after a restart.
  if (is_coordinator) {
    if (LabeledError err = restoreEventCoalescingStats(ctx, tandry_id, coll)) return err;
  }
  auto [restored, err] =
      StatsRetryer<std::vector<CollectionStatsPtr>>(retrySettings_)
          .RunForTransientErrorsOnlyWithValue(
              ctx, "Restoring collection stats.",
              [&](const tdcontext::C& c,
                  retry::State&) -> std::pair<std::vector<CollectionStatsPtr>, LabeledError> {
                // The list belongs to a single attempt. If a read breaks after 300 of 500
                // documents, the next attempt starts from an empty list and ends with 500 entries,
                // not 800.
                std::vector<CollectionStatsPtr> list;
                LabeledError e =
                    ForEachFound(c, coll, CollectionDocsFilter(tandry_id),
                                 [&](std::span<const uint8_t> doc) -> LabeledError {
                                   auto m = UnmarshalCollectionStatsDocument(doc);
                                   if (!m) {
                                     return labelederror::NewFromErrorWithMsg(
                                         m.error(), "failed to decode collection stats document");
                                   }
                                   list.push_back(ToMemoryFormat(*m, retrySettings_));
                                   return nullptr;
                                 });
                // A partial list may travel with an error here; it is never used, because err is
                // checked before the entries are added.
                return {std::move(list), e};
              });
  if (err) return labelederror::Wrap(err, "failed to get stats map from destination");
  // Entries are added only after the whole read has succeeded, so a failed attempt adds none of
  // them.
  for (CollectionStatsPtr& cs : restored) AddCollectionStats(std::move(cs));
  return nullptr;
}

// Gives this instance its own copy of the coordinator's collection entries in four steps: read the
// documents, build a table from them, swap it in under the lock, then persist each entry. The
// stored documents are searched by coordinator_id, while the new entries carry tandry_id.
LabeledError Stats::PopulateCollectionStatsFromCoordinator(const tdcontext::C& ctx,
                                                           const DestinationClient& dst,
                                                           const std::string& coordinator_id,
                                                           const std::string& tandry_id) {
  const DestinationCollection coll = StatsCollection(dst);
  // The coordinator's documents are read without any lock of this object: readers of the map
  // (progress, telemetry, the copier) never wait on the destination.
  auto [adopted, err] =
      StatsRetryer<CollectionMap>(retrySettings_)
          .RunForTransientErrorsOnlyWithValue(
              ctx,
              "Populating collection stats based on the collection stats initially created and "
              "persisted by the coordinator.",
              [&](const tdcontext::C& c,
                  retry::State& state) -> std::pair<CollectionMap, LabeledError> {
                // Built anew for each attempt, so nothing from a broken read is carried over.
                // Keying by UUID also means that a collection seen twice keeps only the later
                // entry.
                CollectionMap map;
                LabeledError e = ForEachFound(
                    c, coll, CollectionDocsFilter(coordinator_id),
                    [&](std::span<const uint8_t> doc) -> LabeledError {
                      auto m = UnmarshalCollectionStatsDocument(doc);
                      if (!m) {
                        return labelederror::NewFromErrorWithMsg(
                            m.error(), "failed to decode coordinator collection stats document");
                      }
                      // The follower's own entry: its id, the coordinator's estimates, nothing
                      // copied yet.
                      map.insert_or_assign(
                          m->Key.UUID,
                          NewCollectionStats(retrySettings_, tandry_id, m->EstimatedTotalBytes,
                                             m->EstimatedDocCount, m->Key.UUID, m->NumSrcIndexes,
                                             m->NumHashedSrcIndexes, m->NumUniqueSrcIndexes,
                                             m->NumTTLSrcIndexes, m->NumHiddenSrcIndexes));
                      // A long read that makes progress keeps its retry budget.
                      state.IterationSuccess();
                      return nullptr;
                    });
                return {std::move(map), e};
              });
  if (err) {
    return labelederror::Wrap(err,
                              "failed to populate collection stats based on the collection stats "
                              "initially created and persisted by the coordinator");
  }
  // The new table is built first; under the lock it is only published, and the old one is
  // freed after the lock is released, once its readers are gone.
  auto table = std::make_unique<internal_statistics::CollectionTable>(adopted.size());
  // No other thread can reach the table yet, so linking needs no lock.
  for (const auto& [uuid, cs] : adopted) table->Link(uuid, cs);
  {
    // old must be declared before the lock. Locals are destroyed in reverse order, so the lock is
    // released first and the old contents are freed after it; swapping the two lines would free
    // them while the lock is held.
    resetLeftovers old;
    base::MutexLock lock(collectionStatsLock_);
    resetLocked(old, std::move(table));
  }
  // adopted still holds the entries, so this loop walks them without the lock and no reader is
  // held up by the writes.
  for (const auto& [uuid, cs] : adopted) {
    // The first failure ends the loop. The new table is already in use by then, and entries after
    // the failed one have not been written.
    if (LabeledError e = cs->Persist(ctx, dst)) return e;
  }
  return nullptr;
}

LabeledError Stats::ClearPersistence(const tdcontext::C& ctx, const DestinationClient& dst) {
  // With majority write concern the drop is acknowledged only once a majority of the replica set
  // has it, so a change of primary does not bring the old documents back.
  auto db_opts = quarro::options::Database().SetWriteConcern(
      std::make_shared<const quarro::writeconcern::WriteConcern>(quarro::writeconcern::WriteConcern{
          .W = std::string("majority"), .Journal = std::nullopt}));
  const DestinationCollection coll = StatsCollection(dst, {&db_opts});
  LabeledError err = StatsRetryer(retrySettings_)
                         .RunForTransientErrorsOnly(
                             ctx, "Dropping statistics collection.",
                             [&](const tdcontext::C& c, retry::State&) { return coll.Drop(c); });
  // Memory is cleared only after the drop has succeeded; on failure the in-memory statistics stay
  // as they were.
  if (err) return err;
  reset();
  return nullptr;
}

LabeledError Stats::CreateStatsColl(const tdcontext::C& ctx, const DestinationClient& dst) {
  const util::dbtypes::DestinationDatabase db = dst.Database(std::string(kMetadataDBName));
  // Configured here rather than through StatsRetryer, because this operation also passes
  // NamespaceNotFound as an error code to the retryer.
  return retry::New(retrySettings_)
      .WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField(std::string(kMetadataDBName))
      .WithErrorCodes({quarrogo::quarroext::NamespaceNotFound})
      .RunForTransientErrorsOnly(ctx, "Creating the statistics collection.",
                                 [&](const tdcontext::C& c, retry::State&) -> LabeledError {
                                   LabeledError e =
                                       db.CreateCollection(c, std::string(kStatsCollName));
                                   // An existing collection counts as success. If one attempt
                                   // creates it but its reply is lost, the next attempt gets
                                   // NamespaceExists and returns nullptr. This also makes the call
                                   // repeatable on a destination that already has the collection.
                                   if (e && quarrogo::quarroext::ErrorHasAnyCode(
                                                e, {quarrogo::quarroext::NamespaceExists})) {
                                     return nullptr;
                                   }
                                   // Passes on both success, where e is empty, and errors other
                                   // than NamespaceExists, which the retryer then judges.
                                   return e;
                                 });
}

}  // namespace tandry::statistics
