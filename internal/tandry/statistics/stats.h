// Stats: the one statistics object of a process. Copiers, dispatchers and appliers write into it
// while a sync runs; progress, lag, telemetry, the copy planner and a restart read it. It holds the
// per-collection statistics (a map from source collection UUID to a shared CollectionStats), the
// last applied timestamps of every CRUD dispatcher and of the DDL stream, two lag samples, the
// applied-event and coalescing totals, and the counters the telemetry events report. Part of it is
// persisted in the destination's `statistics` collection and restored after a restart (the
// persistence operations below; stats_persistence.cpp).
//
//   std::shared_ptr<Stats> stats = NewStats(retry_settings);
//   stats->InitLastAppliedCrudTs(4, start_ts);
//   stats->SetLastAppliedCrudTs(ctx, dispatcher_id, checkpoint_ts);
//   Option<Timestamp> lag_from = stats->GetLastAppliedTs();
//
// Thread safety: every operation may be called from any thread at any time. Counters are atomics;
// the rest sits behind collectionStatsLock_ (taken by the map's writers only, always before any
// other lock of the object), one DataGuard per guarded value, crudSlotsLock_ (taken by the
// replacements of the CRUD slots only), the coalescing totals' shards and their
// eventCoalescingSumLock_, NaturalOrderStatsLock and RandomIdStatsLock. Lookups in the map and the
// CRUD slots' stores and readings take no lock (they pin what is published, base/reader_slots.h),
// and reading or setting the coalescing totals takes no lock an add takes, so persisting, taking
// over and resetting never hold up the appliers' per-batch updates. No operation holds a lock
// across a database call. Collection entries handed out stay valid as long as they are held
// (shared, counters atomic).

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/reader_slots.h"
#include "base/thread_annotations.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/collection_table.h"
#include "internal/tandry/statistics/partition_sampling_stats.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/option/option.h"
#include "quarro-go/qsync/data_guard.h"
#include "quarro-go/qsync/wait_group.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::util::dbtypes {
class DestinationClient;
class DestinationCollection;
}  // namespace tandry::util::dbtypes

namespace tandry::statistics {

using quarro::bson::Timestamp;
using quarrogo::option::Option;

// How often the coordinator writes the coalescing totals while change events are applied.
inline constexpr base::Duration eventCoalescingStatsPersistInterval = std::chrono::seconds(30);

// The extra data the live metadata upgrade hands to every collection's step.
struct UpgradeExtraData {
  std::string SourceClusterID;
  std::string DestinationClusterID;
};

// The statistics collection's step of the live metadata upgrade: its documents need no
// conversion, so it succeeds at once whatever it is given.
[[nodiscard]] LabeledError UpgradeMetadata(const tdcontext::C& ctx, const retry::Retryer<>& retryer,
                                           const util::dbtypes::DestinationClient& dst,
                                           int64_t previous_version, const UpgradeExtraData& extra);

class Stats : public std::enable_shared_from_this<Stats> {
 public:
  using CollectionStatsPtr = std::shared_ptr<CollectionStats>;

  // Prefer NewStats: the periodic writer needs the object owned by a shared pointer.
  explicit Stats(retry::Settings settings);
  ~Stats();
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  const retry::Settings& RetrySettings() const { return retrySettings_; }

  // --- The collection map (readers take no lock; writers take the map lock) -------------------
  // Stores cs under its UUID, replacing an entry with that UUID. A replacement, or an add that
  // outgrows the table, copies the table and waits for its readers before freeing the old one.
  // REQUIRES: cs is not null.
  void AddCollectionStats(CollectionStatsPtr cs) EXCLUDES(collectionStatsLock_);
  // (the shared entry, true), or (null, false).
  std::pair<CollectionStatsPtr, bool> GetCollectionStats(const UUID& uuid) const;
  int GetNumCollections() const;
  int64_t GetTotalCollectionsSizeBytes() const;
  // At most n entries, largest estimated total bytes first; equal sizes in no defined order.
  std::vector<CollectionStatsPtr> GetNLargestCollectionStats(int n) const;
  std::unordered_map<UUID, int64_t> GetCollectionSizesMap() const;
  // Sums over the entries.
  int32_t GetNumSrcIndexes() const;
  int32_t GetNumHashedSrcIndexes() const;
  int32_t GetNumUniqueSrcIndexes() const;
  int32_t GetNumTTLSrcIndexes() const;
  int32_t GetNumHiddenSrcIndexes() const;
  // Every entry, in no defined order.
  std::vector<CollectionStatsPtr> GetAllCollectionStatsForTest() const;

  // --- Lag samples (at most two are kept; seconds and time are stored in two steps) -----------
  // The most recent sample becomes the previous one, then (lag_seconds, ts) the most recent.
  void UpdateLagTimeSecondsAndTimestamps(uint32_t lag_seconds, Timestamp ts);
  // The previous sample when there is one, else the most recent, else (0, absent).
  std::pair<uint32_t, Option<Timestamp>> GetEarliestStoredLagTimeSecondsAndTs() const;
  void SetLagTimeSecondsPrevious(uint32_t seconds) { lagTimeSecondsPrevious_ = seconds; }
  void SetLagTimeTsPrevious(Timestamp ts);

  // --- Last applied timestamps -----------------------------------------------------------------
  // n slots (none for n <= 0), each holding ts. Returns once no store into the old slots is left
  // (a store that found the old slots counts as made before this call).
  void InitLastAppliedCrudTs(int n, Timestamp ts) EXCLUDES(crudSlotsLock_);
  // Overwrites dispatcher_id's slot, moving it back if ts is earlier. An id outside the slots is
  // an invariant failure "dispatcher ID %d out of range (len=%d)" (the process ends).
  void SetLastAppliedCrudTs(const tdcontext::C& ctx, int dispatcher_id, Timestamp ts);
  // The smallest slot; absent when there are none.
  Option<Timestamp> GetMinimumLastAppliedCrudTs() const;
  // Every slot in dispatcher order.
  std::vector<Timestamp> GetAllLastAppliedCrudTs() const;
  // Nothing when the context's version flags say no DDL applier runs (DoNotRunDDLEventApplier).
  void SetLastAppliedDDLTs(const tdcontext::C& ctx, Timestamp ts);
  Option<Timestamp> GetLastAppliedDDLTs() const;
  // The smaller of the CRUD minimum and the DDL timestamp (either when only one is present): the
  // point up to which every stream has applied its events.
  Option<Timestamp> GetLastAppliedTs() const;
  // Moves the applied times forward (never back) to the resume points the streams persisted
  // with their resume tokens, for a restart, whose restored times are those of the start or of
  // the last pause. With one point per CRUD slot each slot takes its own; with another count,
  // every slot takes the earliest point once every point is known. The DDL time moves only while
  // one is held (SetLastAppliedDDLTs' rule applies). Unknown points change nothing.
  void AdvanceLastAppliedTs(const tdcontext::C& ctx,
                            const std::vector<std::optional<Timestamp>>& crud_points,
                            std::optional<Timestamp> ddl_point);

  // --- Applied-event totals (one atomic operation each) ----------------------------------------
  void IncrementTotalEventsApplied() { totalEventsApplied_.fetch_add(1); }
  void AddTotalEventsApplied(uint32_t n) { totalEventsApplied_.fetch_add(n); }
  uint32_t GetTotalEventsApplied() const { return totalEventsApplied_.load(); }
  uint32_t GetPrevTotalEventsApplied() const { return prevTotalEventsApplied_.load(); }
  void SetPrevTotalEventsApplied(uint32_t n) { prevTotalEventsApplied_ = n; }
  // Stores n as the previous total and returns the one it replaces.
  uint32_t SwapPrevTotalEventsApplied(uint32_t n) { return prevTotalEventsApplied_.exchange(n); }
  void IncrementTotalCRUDEventsApplied() { totalCRUDEventsApplied_.fetch_add(1); }
  void AddTotalCRUDEventsApplied(uint32_t n) { totalCRUDEventsApplied_.fetch_add(n); }
  uint32_t GetTotalCRUDEventsApplied() const { return totalCRUDEventsApplied_.load(); }
  void IncrementTotalDDLEventsApplied() { totalDDLEventsApplied_.fetch_add(1); }
  uint32_t GetTotalDDLEventsApplied() const { return totalDDLEventsApplied_.load(); }

  // --- Coalescing totals (per-thread shards, summed on reading) --------------------------------
  // REQUIRES: output <= input (coalescing never returns more operations than it is given); more
  // output ends the process with "event coalescing output count exceeds input count". Adds from
  // different appliers take different shards' locks, so they do not wait for each other, and
  // readings and settings take none of those locks.
  void AddEventCoalescingStats(uint64_t input, uint64_t output);
  // (input total, output total): each add is in both or in neither, so output <= input.
  std::pair<uint64_t, uint64_t> GetEventCoalescingStats() const EXCLUDES(eventCoalescingSumLock_);
  void SetEventCoalescingStats(uint64_t input, uint64_t output) EXCLUDES(eventCoalescingSumLock_);
  void ResetEventCoalescingStats() EXCLUDES(eventCoalescingSumLock_);

  // --- Slow partition sampling runs ------------------------------------------------------------
  void AddSlowPartitionSamplingStats(std::shared_ptr<const PartitionSamplingStats> s);
  // The recorded runs in order; the records are shared.
  std::vector<std::shared_ptr<const PartitionSamplingStats>> GetAllSlowPartitionSamplingStats()
      const;
  bool SlowPartitionSamplingStatsIsEmpty() const;

  // --- The verifier's result at commit, written by the commit and read by telemetry ----------
  void SetVerifierResultGenerationSuccess(bool ok) {
    verifierSuccess_.Store([&](auto&) { return quarrogo::option::Some(ok); });
  }
  Option<bool> GetVerifierResultGenerationSuccess() const { return verifierSuccess_.GetValue(); }
  void SetVerifierResultGenerationExecutionTime(base::Duration d) {
    verifierExecutionTime_.Store([&](auto&) { return quarrogo::option::Some(d); });
  }
  Option<base::Duration> GetVerifierResultGenerationExecutionTime() const {
    return verifierExecutionTime_.GetValue();
  }

  // --- Persistence (stats_persistence.cpp) -----------------------------------------------------
  // Each write reads its values first, encodes its document once and holds no lock of this object
  // while it writes; errors are the encode message, or the retryer's error wrapped with the
  // operation's failure message.
  // The smallest CRUD slot ("lastAppliedCrudTsPerDispatcher") then the DDL timestamp
  // ("lastAppliedDDLTs"), null when absent, both in one retried callback.
  [[nodiscard]] LabeledError PersistLastAppliedTs(const tdcontext::C& ctx,
                                                  const std::string& tandry_id,
                                                  const util::dbtypes::DestinationClient& dst);
  [[nodiscard]] LabeledError PersistTotalEmptyCollections(
      const tdcontext::C& ctx, const std::string& tandry_id,
      const util::dbtypes::DestinationClient& dst);
  [[nodiscard]] LabeledError PersistEventCoalescingStats(
      const tdcontext::C& ctx, const std::string& tandry_id,
      const util::dbtypes::DestinationClient& dst);
  // Starts a routine that calls PersistEventCoalescingStats every
  // eventCoalescingStatsPersistInterval on ctx's clock (the first one period from now), warns
  // "Failed to persist event coalescing stats" on a failure and goes on, and ends without writing
  // when ctx ends. Returns at once. The routine shares ownership of this object and of dst, so
  // dropping them early never leaves it touching freed state. REQUIRES: this object is owned by a
  // shared pointer; ctx's clock outlives the routine.
  void PeriodicallyPersistEventCoalescingStats(
      const tdcontext::C& ctx, const std::string& tandry_id,
      std::shared_ptr<const util::dbtypes::DestinationClient> dst);
  // Resets, then reads this instance's documents with read concern "linearizable" on the
  // primary: the last applied timestamps (the stored CRUD minimum in every one of
  // num_crud_streams slots), the empty-collection count, the coalescing totals (on the
  // coordinator only) and the collection statistics. A failure leaves the object partly restored.
  // REQUIRES: nothing else writes the statistics meanwhile.
  [[nodiscard]] LabeledError Restore(const tdcontext::C& ctx,
                                     const util::dbtypes::DestinationClient& dst,
                                     const std::string& tandry_id, int num_crud_streams,
                                     bool is_coordinator);
  // A follower adopts the coordinator's collection statistics as its own: each with the
  // coordinator's estimates and index counts, this instance's id and no bytes copied. The
  // coordinator's documents are read with no lock held; the map lock is then taken only to reset
  // the object and install every adopted entry, and each entry is persisted after it is released,
  // so readers of the map never wait on the destination. The first Persist error is returned
  // unchanged; the map then holds every adopted entry.
  [[nodiscard]] LabeledError PopulateCollectionStatsFromCoordinator(
      const tdcontext::C& ctx, const util::dbtypes::DestinationClient& dst,
      const std::string& coordinator_id, const std::string& tandry_id);
  // Drops the statistics collection (every instance's documents) with write concern
  // "majority", then resets. A missing collection counts as dropped.
  [[nodiscard]] LabeledError ClearPersistence(const tdcontext::C& ctx,
                                              const util::dbtypes::DestinationClient& dst);
  // Creates the statistics collection; one that exists already counts as created, and
  // NamespaceNotFound is retried like a transient error.
  [[nodiscard]] LabeledError CreateStatsColl(const tdcontext::C& ctx,
                                             const util::dbtypes::DestinationClient& dst);

  // --- Test support --------------------------------------------------------------------------
  void ResetForTest() EXCLUDES(collectionStatsLock_) { reset(); }
  // Waits for every routine PeriodicallyPersistEventCoalescingStats started to end.
  void WaitForPeriodicPersistersForTest() const { periodicPersisters_->Wait(); }
  // How many coalescing shards live threads of the process hold for their own (a thread takes
  // one at its first add while one is free and gives it back when it ends).
  static int HeldCoalescingShardsForTest();

  // --- Public fields: their owners write and read them directly, under the guard named -------
  // Empty source collections found by partition initialization.
  std::atomic<int64_t> TotalEmptyCollections{0};
  // Natural-order copies.
  std::atomic<int64_t> TotalCollectionCountCopiedInNaturalOrder{0};
  std::atomic<int64_t> TotalCollectionSizeCopiedInNaturalOrder{0};
  std::atomic<int64_t> TotalPartitionCopyInNaturalOrderDurationSec{0};
  std::atomic<int64_t> TotalPartitionCopyInNaturalOrderRetries{0};
  mutable base::SharedMutex NaturalOrderStatsLock;
  int64_t MaxCollectionSizeCopiedInNaturalOrder GUARDED_BY(NaturalOrderStatsLock) = 0;
  int64_t MinCollectionSizeCopiedInNaturalOrder GUARDED_BY(NaturalOrderStatsLock) = 0;  // 0: none
  int64_t MaxPartitionCopyInNaturalOrderDurationSec GUARDED_BY(NaturalOrderStatsLock) = 0;
  int64_t MinPartitionCopyInNaturalOrderDurationSec GUARDED_BY(NaturalOrderStatsLock) = 0;
  // The random `_id` test.
  std::atomic<base::Duration> DetectRandomIdTotalTime{base::Duration(0)};
  mutable base::SharedMutex RandomIdStatsLock;
  base::Duration DetectRandomIdMaxTime GUARDED_BY(RandomIdStatsLock){0};
  std::vector<double> RandomIdRVals GUARDED_BY(RandomIdStatsLock);
  // Latest ping times.
  std::atomic<int64_t> SrcPingLatencyMs{0};
  std::atomic<int64_t> DstPingLatencyMs{0};

 private:
  // One shard of the coalescing totals, on a cache line of its own; a thread adds to the shard
  // it was given at its first add. The totals only grow (a setting moves the base instead). An
  // add makes seq odd, adds to both totals and makes seq even again, all under mu (which orders
  // the adders sharing the shard); a reading takes no lock and reads again when seq was odd or
  // moved meanwhile, so it sees every add in both totals or in neither.
  struct alignas(64) eventCoalescingShard {
    base::Mutex mu;
    std::atomic<uint64_t> seq{0};
    std::atomic<uint64_t> inputEvents{0};   // written under mu
    std::atomic<uint64_t> outputEvents{0};  // written under mu
  };
  static constexpr size_t kEventCoalescingShards = 16;
  // One dispatcher's last applied CRUD timestamp (T in the high half, I in the low one, so the
  // packed values order as the timestamps do), on a cache line of its own.
  struct alignas(64) crudSlot {
    std::atomic<uint64_t> packed{0};
  };
  // The CRUD slots as published: a replacement publishes a new array, so the size never changes;
  // each applier stores into its own slot of the array it pinned.
  struct crudSlotArray {
    size_t size = 0;
    std::unique_ptr<crudSlot[]> slots;
  };
  using CollectionMap = std::unordered_map<UUID, CollectionStatsPtr>;
  using CollectionTable = internal_statistics::CollectionTable;

  // What a reset takes out, freed by its holder once the locks are released and no reader is left
  // on it: readers of the map and appliers moving their slots never wait for it, and the resetting
  // thread waits with no lock held.
  struct resetLeftovers {
    base::Retired<CollectionTable> map;
    base::Retired<crudSlotArray> slots;
  };

  // Clears the map, the CRUD slots, the DDL timestamp, totalEventsApplied_, the coalescing totals
  // and TotalEmptyCollections; nothing else.
  void reset() EXCLUDES(collectionStatsLock_);
  // The same under the map's lock, publishing `next` (built before the lock was taken) as the map
  // and handing the old table and slots to `out` instead of freeing them. REQUIRES: next is not
  // null.
  void resetLocked(resetLeftovers& out, std::unique_ptr<CollectionTable> next)
      REQUIRES(collectionStatsLock_);
  // Publishes next as the map; the old table goes to `out`.
  void publishLocked(std::unique_ptr<CollectionTable> next, base::Retired<CollectionTable>& out)
      REQUIRES(collectionStatsLock_);
  // The coalescing shard of the calling thread, taken at its first add (claimShard) and given
  // back when the thread ends.
  static size_t thisThreadShard();
  static size_t claimShard();
  // The sums of the coalescing shards, each shard read whole.
  std::pair<uint64_t, uint64_t> sumEventCoalescingShards() const;

  [[nodiscard]] LabeledError restoreLastAppliedTs(const tdcontext::C& ctx,
                                                  const std::string& tandry_id,
                                                  int num_crud_streams,
                                                  const util::dbtypes::DestinationCollection& coll);
  [[nodiscard]] LabeledError restoreTotalEmptyCollections(
      const tdcontext::C& ctx, const std::string& tandry_id,
      const util::dbtypes::DestinationCollection& coll);
  [[nodiscard]] LabeledError restoreEventCoalescingStats(
      const tdcontext::C& ctx, const std::string& tandry_id,
      const util::dbtypes::DestinationCollection& coll);

  // Constant after construction.
  const retry::Settings retrySettings_;
  const std::shared_ptr<quarrogo::qsync::WaitGroup> periodicPersisters_ =
      std::make_shared<quarrogo::qsync::WaitGroup>();

  // Orders the map's writers; readers take no lock.
  base::Mutex collectionStatsLock_ ACQUIRED_BEFORE(eventCoalescingSumLock_, crudSlotsLock_,
                                                   NaturalOrderStatsLock, RandomIdStatsLock);
  // The map's table, owned by this object: the writers' view, and the same table published to
  // readers (who pin it, base::ReadPin) in collectionStats_, stored while the lock is held.
  CollectionTable* table_ GUARDED_BY(collectionStatsLock_);
  std::atomic<const CollectionTable*> collectionStats_;

  // Synchronised by themselves.
  std::atomic<uint32_t> lagTimeSecondsMostRecent_{0};
  quarrogo::qsync::DataGuard<Option<Timestamp>> lagTimeTsMostRecent_;
  std::atomic<uint32_t> lagTimeSecondsPrevious_{0};
  quarrogo::qsync::DataGuard<Option<Timestamp>> lagTimeTsPrevious_;
  // The CRUD slots, owned by this object and pinned by their readers and by the appliers' stores,
  // so no applier waits for another or for a replacement. Replaced (by InitLastAppliedCrudTs and
  // reset) under crudSlotsLock_, which orders the replacements only.
  base::Mutex crudSlotsLock_;
  std::atomic<const crudSlotArray*> crudSlots_;
  quarrogo::qsync::DataGuard<Option<Timestamp>> lastAppliedDDLTs_;
  quarrogo::qsync::DataGuard<std::vector<std::shared_ptr<const PartitionSamplingStats>>>
      slowPartitionSamplingStatsGuard_;
  std::atomic<uint32_t> totalEventsApplied_{0};
  std::atomic<uint32_t> prevTotalEventsApplied_{0};
  std::atomic<uint32_t> totalCRUDEventsApplied_{0};
  std::atomic<uint32_t> totalDDLEventsApplied_{0};
  quarrogo::qsync::DataGuard<Option<bool>> verifierSuccess_;
  quarrogo::qsync::DataGuard<Option<base::Duration>> verifierExecutionTime_;

  // Held by readings and settings of the totals (not by adds), so a reading never sees half of a
  // setting. The totals are the shards' sums plus the base (modulo 2^64): a setting makes the base
  // the value set minus the sums it reads, so every add is in that reading and undone, or after it
  // and counted.
  mutable base::Mutex eventCoalescingSumLock_;
  uint64_t eventCoalescingInputBase_ GUARDED_BY(eventCoalescingSumLock_) = 0;
  uint64_t eventCoalescingOutputBase_ GUARDED_BY(eventCoalescingSumLock_) = 0;
  eventCoalescingShard eventCoalescingShards_[kEventCoalescingShards];
};

// A new Stats with an empty map, the given retry settings and everything else zero or absent.
std::shared_ptr<Stats> NewStats(retry::Settings settings);

}  // namespace tandry::statistics
