// The coordinator's readings and settings of the whole sync: commit and last operation times,
// estimates for progress and telemetry, the delay before a resumed or restarted sync proceeds,
// the restart and clean-up tests, the global state's readings, the CRUD stream count and capped
// handling, and the collection copy's write throttle.

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/ticker.h"
#include "internal/routinestate/routinestate.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_map_store.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/lastop/lastop.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/process_in_parallel.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/collstats/collstats.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/collection.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "internal/tandry/verifier.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace topo = util::topologyutil;
namespace phase = resumedata::phase;

// --- Last operation times ---------------------------------------------------------------------

std::pair<bson::Timestamp, LabeledError> Tandry::GetCommitTsFromSource(const tdcontext::C& ctx) {
  // This first call passes no cluster time, and the timestamp it yields is the one returned on
  // success. The sharded branch below feeds that same value back in instead of reading a newer
  // one.
  auto [ts, err] = lastop::GetLastOpTimeAndSyncShardClusterTime(
      ctx, srcClient_, std::nullopt, true, "GetCommitTsFromSource_1", Retryer());
  // On failure the caller gets a zero timestamp beside the error, so the error has to be checked
  // before the time is used.
  if (err) return {{}, err};
  auto [kind, kerr] = topo::GetNodeType(ctx, srcTopologyCache_.get(), retrySettings_);
  if (kerr) return {{}, lbl::Wrap(kerr, "failed to discover if source is sharded")};
  if (kind == topo::NodeType::kSharded) {
    // Moves every shard's clock up to the commit time; the time of this note is not used.
    auto [unused, serr] = lastop::GetLastOpTimeAndSyncShardClusterTime(
        ctx, srcClient_, ts, true, "GetCommitTsFromSource_2", Retryer());
    (void)unused;
    // The commit time is already known here, but it is withheld unless the second pass succeeded
    // too, so a returned time on a sharded source implies both passes went through.
    if (serr) return {{}, serr};
  }
  return {ts, nullptr};
}

// Reads the destination's time first and then stores it through the synced metadata. The server
// read stays outside the metadata callback, which just assigns the captured value. If the read
// fails, the stored global state is left as it was.
LabeledError Tandry::FetchAndPersistDestinationLastOpTime(const tdcontext::C& ctx) {
  auto [ts, err] = lastop::GetLastOpTimeAndSyncShardClusterTime(
      ctx, dstClient_, std::nullopt, true, "FetchAndPersistDestinationLastOpTime", Retryer());
  if (err) return err;
  return syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, syncedmetadata::UpdateGlobalState, dstClient_, Retryer(),
      [ts](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState* gs) {
        // Without a global state there is nothing to record the time in, and the callback still
        // reports success.
        if (gs != nullptr) gs->DestinationLastOpTs = ts;
        return LabeledError();
      });
}

// Passes the result and any error through unwrapped. It asks for a fresh time on each call and
// stores nothing.
std::pair<bson::Timestamp, LabeledError> Tandry::FetchSourceLastOpTimeForPartition(
    const tdcontext::C& ctx) {
  return lastop::GetLastOpTimeAndSyncShardClusterTime(
      ctx, srcClient_, std::nullopt, true, "FetchSourceLastOpTimeForPartition", Retryer());
}

// --- Estimates ---------------------------------------------------------------------------------

std::pair<int64_t, LabeledError> Tandry::GetTotalDocCountForCollectionCatalogSpecs(
    const tdcontext::C& ctx,
    const std::vector<std::shared_ptr<const listcatalogspec::Spec>>& specs) {
  // An empty list is answered without starting tasks or contacting the source.
  if (specs.empty()) return {0, nullptr};
  std::map<std::pair<std::string, std::string>, std::shared_ptr<const listcatalogspec::Spec>>
      unique;
  // Keying by database and collection name drops duplicates, which would otherwise add the same
  // collection's documents twice. For example, specs for a.x, a.x and a.y leave two items; for a
  // repeated name the later spec wins.
  for (const auto& s : specs) unique[{s->DbName, s->CollName}] = s;
  std::vector<std::shared_ptr<const listcatalogspec::Spec>> items;
  items.reserve(unique.size());
  for (auto& [key, s] : unique) items.push_back(s);

  // Atomic because the parallel tasks add to it. They capture it by reference, and it is read
  // after processInParallel has returned.
  std::atomic<int64_t> total{0};
  std::function<LabeledError(const tdcontext::C&,
                             const std::shared_ptr<const listcatalogspec::Spec>&)>
      add = [&](const tdcontext::C& c, const std::shared_ptr<const listcatalogspec::Spec>& s) {
        auto coll = srcClient_->Database(s->DbName).Collection(s->CollName);
        // The retry covers the count of this one collection. The sum is updated after the retryer
        // has finished, so a repeated attempt cannot be added twice.
        auto [n, err] =
            retry::New<int64_t>(retrySettings_)
                .WithClientTypeLogField(quarrogo::clienttype::Source)
                .WithDatabaseLogField(s->DbName)
                .WithCollectionLogField(s->CollName)
                .RunForTransientErrorsOnlyWithValue(c, "getting estimated doc count",
                                                    [&](const tdcontext::C& cc, retry::State&) {
                                                      return coll.EstimatedDocumentCount(cc);
                                                    });
        if (err) return err;
        total.fetch_add(n);
        return LabeledError();
      };
  // One failed collection fails the whole estimate: the caller gets 0 with the error, not the part
  // summed so far.
  if (LabeledError err = processInParallel(ctx, items, add, 10, "Fetch estimated doc count")) {
    return {0, err};
  }
  return {total.load(), nullptr};
}

// Lists the catalog through the filter and then asks for the storage size of one collection after
// another, so the time taken grows with the number of collections. The same cluster_time goes to
// the listing and to each size request. Any error returns zeros, never partial sums.
std::tuple<int64_t, int64_t, LabeledError> Tandry::GetSrcEstimatedTotalBytesAndNumCollections(
    const tdcontext::C& ctx, std::optional<bson::Timestamp> cluster_time,
    const namespacefilter::Filter* filter) {
  auto [dbs, specs, err] =
      listcatalogspec::GetDBNamesAndSpecs(ctx, retrySettings_, *srcClient_, cluster_time, filter);
  if (err) return {0, 0, lbl::Wrap(err, "failed to get database and collection specs")};
  int64_t total_bytes = 0;
  int64_t num_colls = 0;
  for (const auto& [db, list] : specs) {
    for (const auto& s : list) {
      // Entries of another type, such as views, add neither to the bytes nor to the collection
      // count.
      if (s->Type != "collection") continue;
      auto [stats, serr] =
          util::collstats::CollectionStorageStats(ctx, retrySettings_,
                                                  {.StartAt = cluster_time,
                                                   .DB = srcClient_->UnsafeDatabase(s->DbName),
                                                   .CollName = s->CollName,
                                                   .CollUUID = s->UUIDOpt});
      if (serr) return {0, 0, serr};
      // A dropped collection reads as zeros and still counts.
      total_bytes += stats.StorageSizeBytes;
      ++num_colls;
    }
  }
  return {total_bytes, num_colls, nullptr};
}

// Returns the total first and the copied bytes second. The branches keep the total at 1 or more
// and no smaller than the copied count, so a caller can divide by it and get a progress of at most
// 100 percent.
std::pair<int64_t, int64_t> Tandry::GetByteStats() const {
  int64_t copied = 0;
  for (const auto& p : GetPartitions()) copied += p->GetCopiedByteCount();
  const std::string current = getCurrentPhaseFromMetadata();
  // Up to and including the collection copy, the total comes from the size estimate, which may be
  // missing or too low. An estimate of 100 with 120 copied gives {120, 120}; no estimate and
  // nothing copied gives {1, 0}.
  if (current == phase::Uninitialized.String() ||
      current == phase::InitializingCollectionsAndIndexes.String() ||
      current == phase::CollectionCopy.String()) {
    int64_t total = Stats ? Stats->GetTotalCollectionsSizeBytes() : 0;
    if (total < 1) total = 1;
    return {std::max(total, copied), copied};
  }
  // In other phases the estimate is dropped and the copied bytes serve as the total, so progress
  // reads as complete. An estimate of 100 with 80 copied gives {80, 80}, not {100, 80}.
  if (copied > 0) return {copied, copied};
  // Nothing was copied, for instance because there are no partitions. The total of 1 keeps the
  // divisor from being zero.
  return {1, 0};
}

// Returns the total first and the copied collections second, derived from the partitions because a
// collection may be split into several. Both are 0 until partition initialization is recorded as
// finished.
std::pair<int64_t, int64_t> Tandry::GetTotalAndCopiedColls() const {
  bool finished = false;
  if (syncedMetaData_) {
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          finished = gs != nullptr && gs->PartitionInitializationFinished;
        });
  }
  // Before that point the partition list may still be incomplete, and counting it would show a
  // total that grows later.
  if (!finished) return {0, 0};
  std::map<std::string, bool> done_by_ns;
  for (const auto& p : GetPartitions()) {
    const std::string ns = p->Ns.String();
    const bool done = p->GetPhase() == partitions::PartitionPhaseDone;
    auto [it, inserted] = done_by_ns.emplace(ns, done);
    // A namespace stays done only while each of its partitions is done; a single unfinished one
    // turns it false for good. With a.x having one done and one unfinished partition and a.y one
    // done partition, the map gives 2 namespaces, 1 of them copied.
    if (!inserted) it->second = it->second && done;
  }
  int64_t copied = 0;
  for (const auto& [ns, done] : done_by_ns) copied += done ? 1 : 0;
  // Empty collections are added to both sides, as there is nothing to copy for them. With 3 of
  // them, the 2 and 1 above become {5, 4}.
  const int64_t empty = Stats ? Stats->TotalEmptyCollections.load() : 0;
  return {static_cast<int64_t>(done_by_ns.size()) + empty, copied + empty};
}

std::pair<int, LabeledError> Tandry::GetShardCount(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client) {
  auto [n, err] = topo::FetchNumberOfShards(ctx, retrySettings_, client);
  if (!err) return {n, nullptr};
  // An unsharded cluster is a normal answer, reported as 0 shards with no error. This keeps it
  // apart from a failed lookup, which gives -1 and an error.
  if (err == topo::ErrClusterNotSharded) return {0, nullptr};
  return {-1, lbl::Wrap(err, "failed to get number of shards from cluster")};
}

// Swaps the whole list under the lock. Callers holding an earlier copy from GetPartitions keep
// their old partitions alive through the shared pointers.
void Tandry::SetPartitions(std::vector<std::shared_ptr<partitions::Partition>> parts) {
  base::MutexLock lock(partitionsMu_);
  partitions_ = std::move(parts);
}

// Hands out a copy of the list so that callers can loop over it without holding the lock. The
// partitions themselves are shared, so their phase and byte counts may still change during the
// loop.
std::vector<std::shared_ptr<partitions::Partition>> Tandry::GetPartitions() const {
  base::MutexLock lock(partitionsMu_);
  return partitions_;
}

// --- Start-up -----------------------------------------------------------------------------------

LabeledError Tandry::maybeDelaySync(const tdcontext::C& ctx, bool restarting) {
  const base::Duration configured = ctx.HiddenFlags()->SyncStartDelay;
  // A zero PausedAt stands for "not paused". A pause takes precedence over restarting in the
  // choices below, and with neither the delay stays zero.
  const bool paused = PausedAt != base::Time{};
  base::Duration delay{0};
  if (paused) {
    delay = configured;
    ctx.GetLogger().Debug().Msg("Delaying resume handling until " + PausedAt.Add(delay).String());
  } else if (restarting) {
    delay = configured;
    ctx.GetLogger()
        .Debug()
        .Str("willProceedAt", BeganExecutionAt.Add(delay).String())
        .Msg(
            "It looks like you restarted tandry after a pause or crash. Waiting a bit then will "
            "proceed. Calls to `/start` will be rejected until the pause finishes.");
  }
  // With a zero delay both the entry failpoint and the wait are skipped, and control goes straight
  // to the named failpoint at the end.
  if (delay > base::Duration{0}) {
    if (base::Error fp = ctx.TriggerFailpoint("BeforeDelaySyncEntry")) {
      return lbl::NewFromError(fp);
    }
    // The wait runs the whole delay from now, whatever time the message names.
    base::Timer timer(ctx.clock(), delay);
    // Waits for the timer or for the context to end, whichever comes first. A cancelled context
    // shows up as an error in the result, and the sync then does not proceed.
    auto got = timer.C().Recv(ctx);
    timer.Stop();
    if (!got) {
      LabeledError err = lbl::NewFromError(got.error());
      ctx.GetLogger().Debug().HandledError(err).Msg("Aborting delayed resume/restart.");
      return err;
    }
    ctx.GetLogger().Debug().Msg(
        "Pause on resume/restart is over. Calls to `/start` will now be accepted.");
  }
  // Each of the three cases has its own failpoint, reached after a completed wait or when there
  // was none. A restart with a configured delay of zero still triggers RestartDelay.
  const char* name = paused ? "ResumeDelay" : restarting ? "RestartDelay" : "SyncWithoutDelay";
  if (base::Error fp = ctx.TriggerFailpoint(name)) return lbl::NewFromError(fp);
  return nullptr;
}

// Takes a global state persisted on the destination as the sign of an earlier run. A failed read
// returns false together with the error, so false alone does not prove a fresh start.
std::pair<bool, LabeledError> Tandry::isRestarting(const tdcontext::C& ctx) {
  // Without both clients the question is answered as "not restarting" and no lookup is made.
  if (!srcClient_ || !dstClient_) return {false, nullptr};
  auto [gs, err] = globalstate::GetPersistedGlobalState(ctx, retrySettings_, dstClient_);
  if (err) return {false, err};
  return {gs.has_value(), nullptr};
}

// A null result means the clean-up may go ahead. A failed read also returns an error, so an
// unknown state blocks the clean-up just as a refusal does.
LabeledError Tandry::isMetadataCleanupProhibited(const tdcontext::C& ctx) {
  auto [gs, err] = globalstate::GetPersistedGlobalState(ctx, retrySettings_, dstClient_);
  if (err) return err;
  // With no persisted state the clean-up is allowed, even when the options name a multiple
  // replicator configuration, because that test comes later.
  if (!gs) return nullptr;
  if (gs->Reversible) {
    return lbl::Newf("dropMetadataInternalUseOnly is disallowed when 'reversible = true'.");
  }
  // Either the option or the persisted map is enough. A map with one entry does not count as
  // multiple, one with two does, and a null map is never dereferenced.
  const bool many = Options.IsMultipleReplicatorConfiguration ||
                    (gs->TandryIDToShardMap && gs->TandryIDToShardMap->size() >= 2);
  if (many) {
    return lbl::Newf(
        "dropMetadataInternalUseOnly is disallowed when tandry in multi-tandry configuration.");
  }
  return nullptr;
}

// --- Global state readings ---------------------------------------------------------------------

std::shared_ptr<namespacefilter::Filter> Tandry::NamespaceFilter() const {
  // The raw filter is taken out of the callback and parsed after the metadata read has ended.
  std::optional<bson::Raw> raw;
  if (syncedMetaData_) {
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          if (gs != nullptr) raw = gs->NamespaceFilter;
        });
  }
  // Missing metadata, a missing global state and an absent or empty filter all give null, so
  // callers cannot tell them apart. Otherwise each call parses a new filter object.
  if (!raw || raw->empty()) return nullptr;
  auto filter = std::make_shared<namespacefilter::Filter>();
  // The stored filter was checked before it was persisted; an unreadable one reads as none.
  if (base::Error err = filter->UnmarshalBSON(raw->bytes())) return nullptr;
  return filter;
}

// Reads as false when the metadata, the global state or the handling setting is missing. Any other
// setting, including one that differs in letter case, is false as well.
bool Tandry::IgnorePreExistingData() const {
  bool ignore = false;
  if (syncedMetaData_) {
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          ignore = gs != nullptr && gs->DestinationDataHandling &&
                   *gs->DestinationDataHandling == "ignorePreExistingNamespaces";
        });
  }
  return ignore;
}

// A zero timestamp means that no start time is available; there is no separate error to check.
bson::Timestamp Tandry::ChangeStreamStartAtTs() const {
  bson::Timestamp ts{};
  if (syncedMetaData_) {
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
          if (gs != nullptr) ts = gs->ChangeStreamStartAtTs;
        });
  }
  return ts;
}

std::pair<std::vector<quarrogo::uuid::UUID>, LabeledError>
Tandry::uuidsForCollectionsInNamespaceFilter(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    const namespacefilter::Filter* filter, std::optional<bson::Timestamp> cluster_time) {
  auto [dbs, specs, err] =
      listcatalogspec::GetDBNamesAndSpecs(ctx, retrySettings_, *client, cluster_time, filter);
  // Any failure returns an empty list, never the UUIDs gathered so far, so a caller cannot act on
  // a partial set.
  if (err) return {{}, lbl::Wrap(err, "failed to get database and collection specs")};
  std::vector<quarrogo::uuid::UUID> uuids;
  for (const auto& [db, list] : specs) {
    for (const auto& s : list) {
      // Other types are skipped before the UUID test, so an entry such as a view without a UUID
      // does not raise the error below.
      if (s->Type != "collection") continue;
      if (!s->UUIDOpt) {
        // A server reply is outside input: a missing UUID fails the caller, not the process.
        return {
            {},
            lbl::LabeledErrorBuilder(base::Sprintf("cannot get uuid from collection spec (%s.%s)",
                                                   s->DbName, s->CollName))
                .WithNamespace(s->DbName, s->CollName)
                .WithLabels(lbl::kNonTransientError)
                .Build()};
      }
      uuids.push_back(*s->UUIDOpt);
    }
  }
  return {std::move(uuids), nullptr};
}

// --- CRUD streams and capped collections -------------------------------------------------------

LabeledError Tandry::maybeEnableCappedCollectionHandlingAndPersist(const tdcontext::C& ctx) {
  // An option that already has a value, true or false, wins over detection. The assignment further
  // down also makes later calls return here.
  if (Options.EnableCappedCollectionHandling.has_value()) return nullptr;
  bool any_capped = false;
  if (uuidMap_) {
    for (const auto& e : uuidMap_->GetAllCachedEntries()) {
      if (e->GetCappedSpec().has_value()) {
        any_capped = true;
        break;
      }
    }
  }
  // The option stays unset in this case, so a later call looks through the cached entries again.
  if (!any_capped) return nullptr;
  ctx.GetLogger().Info().Msg("Capped collection handling is enabled automatically.");
  Options.EnableCappedCollectionHandling = true;
  // Enabling the handling also brings the sync down to a single CRUD stream, in the setting, the
  // statistics and the resume data.
  return updateNumCRUDStreamsAndPersist(ctx, 1);
}

// Changes the stream count in three places that must agree: the shared setting, the per-stream
// timestamps in the statistics, and the resume data, which holds one entry per stream.
LabeledError Tandry::updateNumCRUDStreamsAndPersist(const tdcontext::C& ctx, int n) {
  // The setting is shared by every operation context; it is an atomic so that tasks reading it
  // meanwhile see either count.
  auto& hidden = const_cast<hiddenflags::HiddenFlagValues&>(*ctx.HiddenFlags());
  ctx.GetLogger()
      .Debug()
      .Int("oldNumCRUDStreams", hidden.NumCRUDChangeStreams.Load())
      .Int("newNumCRUDStreams", n)
      .Msg("Attempting to update NumCRUDStreams.");
  hidden.NumCRUDChangeStreams.Store(n);
  // The callback captures its own shared pointer, which keeps the statistics alive while it runs
  // and spares it from capturing this object.
  std::shared_ptr<statistics::Stats> stats = Stats;
  return syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, syncedmetadata::UpdateResumeData, dstClient_, Retryer(),
      [n, stats](const tdcontext::C& c, resumedata::ResumeData* rd,
                 globalstate::GlobalState* gs) -> LabeledError {
        bson::Timestamp ts{};
        std::pair<bson::Timestamp, bool> min_ts{};
        // This has to be read before InitLastAppliedCrudTs below resets the timestamps it is drawn
        // from.
        if (stats) min_ts = stats->GetMinimumLastAppliedCrudTs().Get();
        if (min_ts.second) {
          // The starting time is the statistics' value if there is one, then the change stream
          // start from the global state, then zero. With (100, 1) in the statistics and (50, 1) in
          // the global state, the new streams start from (100, 1).
          ts = min_ts.first;
        } else if (gs != nullptr) {
          ts = gs->ChangeStreamStartAtTs;
        }
        if (stats) stats->InitLastAppliedCrudTs(n, ts);
        // The statistics have already been set up for the new count; without resume data there are
        // no entries to resize.
        if (rd == nullptr) return nullptr;
        // With an unchanged count the entries keep their tokens, so a resumed sync with one stream
        // and one entry goes on from its token. Going from 4 to 1 requires all four old entries to
        // be empty.
        if (static_cast<size_t>(n) != rd->CRUDResumeInfo.size()) {
          for (const auto& info : rd->CRUDResumeInfo) {
            // The assign below throws the old entries away, so a token or event time still in one
            // of them would be lost, and with it that stream's position.
            invariant::Assert(&c, info.ChangeStreamResumeToken.empty(),
                              "changing the number of CRUD Change Stream Resume Tokens requires "
                              "ChangeStreamResumeToken to be empty");
            invariant::Assert(&c, !info.LastEventTs.has_value(),
                              "changing the number of CRUD Change Stream Resume Tokens requires "
                              "LastEventTs to be empty");
          }
          // Replaces the whole list instead of growing or cutting it, so all n entries start out
          // blank.
          rd->CRUDResumeInfo.assign(static_cast<size_t>(n), resumedata::ChangeStreamResumeInfo{});
        }
        return nullptr;
      });
}

// Uses the estimated source size and the destination's core count, since the destination carries
// the write load. Without statistics the size is passed as 0.
LabeledError Tandry::MaybeUpdateCCPhaseWriteParallelism(const tdcontext::C& ctx) {
  const int64_t total = Stats ? Stats->GetTotalCollectionsSizeBytes() : 0;
  auto [host, err] = topo::FetchHostInfo(ctx, retrySettings_, dstClient_);
  if (err) return lbl::Wrap(err, "fetching dest cpu count to adjust collection copy parallelism");
  const int32_t cpus = host.EffectiveNumCores();
  // The decision is left to the load settings. The log entry comes after it so that it shows the
  // numbers in force from now on.
  if (LabeledError lerr = LoadSettings->MaybeSetCCPhaseWritesThrottle(total, cpus)) return lerr;
  ctx.GetLogger()
      .Info()
      .Int64("totalCollectionsSizeBytes", total)
      .Int("dstCPUCount", cpus)
      .Msg(base::Sprintf(
          "Post CC phase throttle check: number of parallel partitions: %d, total inserters: %d",
          LoadSettings->NumParallelPartitions, LoadSettings->NumTotalInserters));
  // Triggered after the settings were adjusted: an error from here does not undo the change.
  if (base::Error fp = ctx.TriggerFailpoint("PostCCPhaseThrottleUpdate")) {
    return lbl::NewFromError(fp);
  }
  return nullptr;
}

LabeledError Tandry::waitForReplicationRoutineToExit(const tdcontext::C& ctx,
                                                     base::Duration timeout, bool from_reverse) {
  // When called from a reverse, a routine that is not running counts as already gone. Other
  // callers wait for it whatever its state.
  if (from_reverse && mainRoutineState_->GetState() != routinestate::kRunning) return nullptr;
  return mainRoutineState_->WaitForDone(ctx, timeout);
}

LabeledError Tandry::waitForVerifierRoutineToExit(const tdcontext::C& ctx, base::Duration timeout) {
  // With no verifier set, there is no routine to wait for and the call succeeds at once.
  if (verifier_.load() == nullptr) return nullptr;
  return verifierRoutineState_->WaitForDone(ctx, timeout);
}

// --- Test support --------------------------------------------------------------------------------

LabeledError Tandry::PersistTandryDataForTest(
    const tdcontext::C& ctx, const DstClientPtr& dst, int64_t write_mask,
    const std::vector<const syncedmetadata::PersistedData*>& persisted) {
  const retry::Retryer<> retryer = Retryer();
  // The three metadata collections are created before anything is written, and the first failure
  // ends the call. Collections made before that point stay in place.
  if (LabeledError err = globalstate::CreateGlobalStateColl(ctx, dst, retryer)) return err;
  if (LabeledError err = resumedata::CreateResumeDataColl(ctx, dst, retryer)) return err;
  const globalstate::QuarroUUIDMapStore store(dst->GetClient());
  if (uuidMap_ != nullptr) {
    if (LabeledError err = uuidMap_->CreateUUIDMapColl(ctx, store)) return err;
  } else {
    // With no UUID map on this object, a temporary one is built just to create the collection.
    if (LabeledError err =
            globalstate::GlobalUUIDMap(retrySettings_).CreateUUIDMapColl(ctx, store)) {
      return err;
    }
  }
  // The callback changes nothing, so this writes the metadata as it currently stands. The caller
  // chooses through write_mask and persisted what is written.
  return syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, write_mask, dst, retryer,
      [](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState*) {
        return LabeledError();
      },
      persisted);
}

}  // namespace tandry
