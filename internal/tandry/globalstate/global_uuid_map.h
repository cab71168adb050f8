// GlobalUUIDMap: the process-wide map from a source collection's UUID to the UUIDEntry of every
// migrated collection, which copiers, inserters, change readers, dispatchers and appliers consult
// once per batch or event. Beside it, an index from namespace to source UUID for sources older
// than 6.0, whose change events carry no collection UUID. The coordinator owns one map; its
// persistence to the destination's `uuidMap` collection is in uuid_map_persistence.cpp.
//
// Reads are lock-free: GetCachedEntry is one probe of an open-addressing index and one atomic
// load of the entry's holder; it never blocks (not even while a writer holds the entry's lock),
// writes nothing shared and allocates nothing. Every change replaces an entry whole: the writer
// takes that entry's own lock, copies the entry, changes the copy and publishes it (copy and
// swap). There is no lock over the whole map; at most one entry lock is held at a time and no
// other lock is taken while one is held.
//
// Lifetime of what readers get: an entry pointer handed out stays valid for as long as the map
// (or a clone sharing its holders) lives, however long the reader keeps it. Replaced entries are
// kept by their holder rather than freed: readers take no reference and announce nothing, so no
// writer could tell when the last reader let go, and a reference count on the read path would
// make every lookup of a hot collection write its cache line. Entries change only when a DDL
// event, an attribute update or a re-created destination collection says so, so what is kept
// grows with those events, not with the data. Erased holders and outgrown index arrays are kept
// the same way (concurrent_table.h).
//
// Thread safety: every method may be called from any number of threads at once.
//
//   GlobalUUIDMap map(retry_settings);
//   map.InsertCachedEntry(ctx, NewUUIDEntryWithOpts("db", "c", "c", src, dst, {}));
//   if (const UUIDEntry* e = map.GetCachedEntry(src)) use(e->DstCollName);

#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "internal/tandry/collmetadata/namespace.h"
#include "internal/tandry/globalstate/concurrent_table.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::globalstate {

class UUIDMapStore;

// The copy-on-write holder of one entry: the entry's writers serialise on its lock, readers load
// the current entry without it.
class CAPABILITY("mutex") cowUUIDEntry {
 public:
  explicit cowUUIDEntry(std::shared_ptr<const UUIDEntry> entry);
  cowUUIDEntry(const cowUUIDEntry&) = delete;
  cowUUIDEntry& operator=(const cowUUIDEntry&) = delete;

  // The holder is the capability the analysis sees; its mutex is the one taken.
  void lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS { mu_.lock(); }
  bool try_lock() TRY_ACQUIRE(true) NO_THREAD_SAFETY_ANALYSIS { return mu_.try_lock(); }
  void unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS { mu_.unlock(); }

  // The current entry: one atomic load. Never null; valid as long as this holder.
  const UUIDEntry* getEntry() const { return entry_.load(std::memory_order_acquire); }

  // Publishes entry in place of the current one, which stays alive with the holder.
  // REQUIRES: entry is not null and nobody changes it afterwards.
  void Publish(std::shared_ptr<const UUIDEntry> entry) REQUIRES(this);

 private:
  // Its own cache line: readers of a hot entry load it while writers of the entry take the lock.
  alignas(64) std::atomic<const UUIDEntry*> entry_;
  alignas(64) base::Mutex mu_;
  // The current entry and every one it replaced.
  std::vector<std::shared_ptr<const UUIDEntry>> kept_ GUARDED_BY(this);
};

// Holds a holder's lock for its lifetime.
class SCOPED_CAPABILITY HolderLock {
 public:
  explicit HolderLock(cowUUIDEntry& holder) ACQUIRE(holder) : holder_(holder) { holder_.lock(); }
  ~HolderLock() RELEASE() { holder_.unlock(); }
  HolderLock(const HolderLock&) = delete;
  HolderLock& operator=(const HolderLock&) = delete;

 private:
  cowUUIDEntry& holder_;
};

struct UUIDHash {
  size_t operator()(const UUID& id) const;
};
struct NamespaceHash {
  size_t operator()(const collmetadata::Namespace& ns) const {
    return collmetadata::HashNamespace(ns);
  }
};

// Plain snapshots of both indexes (holders, not entries).
struct RawUUIDMapForComparison {
  std::map<UUID, std::shared_ptr<cowUUIDEntry>> UUIDMap;
  std::vector<std::pair<collmetadata::Namespace, UUID>> NamespaceToSrcUUIDMap;
};

class GlobalUUIDMap {
 public:
  explicit GlobalUUIDMap(retry::Settings retry_settings);
  GlobalUUIDMap(const GlobalUUIDMap&) = delete;
  GlobalUUIDMap& operator=(const GlobalUUIDMap&) = delete;

  // --- Memory only ---------------------------------------------------------------------------
  // The current entry, or null. Lock-free, allocation-free; see the lifetime note above.
  const UUIDEntry* GetCachedEntry(const UUID& src_uuid) const {
    const std::shared_ptr<cowUUIDEntry>* holder = uuidMap_.Find(src_uuid);
    return holder == nullptr ? nullptr : (*holder)->getEntry();
  }
  // Every current entry, in no fixed order.
  std::vector<const UUIDEntry*> GetAllCachedEntries() const { return getNCachedEntries({}); }
  // At most n current entries (all when n is absent, none when it is 0), in no fixed order.
  std::vector<const UUIDEntry*> getNCachedEntries(std::optional<size_t> n) const;
  std::vector<std::string> getNCachedEntriesAsStrings(std::optional<size_t> n) const;

  // Publishes entry under its source UUID unless that UUID is present (then false, and nothing
  // changes). Only a stored entry adds its namespace pair, and only under the context's
  // UseNamespaceOverUUID. Both UUIDs must be nonzero (invariant failure otherwise).
  // REQUIRES: entry is not null; nobody changes it afterwards.
  bool InsertCachedEntry(const tdcontext::C& ctx, std::shared_ptr<const UUIDEntry> entry);
  // Stores (or overwrites) the pair (db_name, src_coll_name) -> src_uuid.
  void InsertIntoNamespaceToSrcUUIDMap(const std::string& db_name, const std::string& src_coll_name,
                                       const UUID& src_uuid);
  // The source UUID stored for ns (all four fields compared), or "namespace %v does not exist
  // in the namespaceToSrcUUIDMap" with ns's database and collection.
  std::pair<UUID, shared::labelederror::LabeledError> GetSrcUUIDFromNamespace(
      const tdcontext::C& ctx, const collmetadata::Namespace& ns) const;
  // Removes the holder; the namespace index keeps its pairs. False when there was none.
  bool DeleteCachedEntry(const UUID& src_uuid);

  // Copy-and-swap updates of the cache alone. An unchanged value keeps the very same entry
  // object (TrackDummyShardKeyIndexCacheOnly always publishes); a missing entry is an invariant
  // failure.
  void UpdateCachedSrcCollName(const tdcontext::C& ctx, const UUID& src_uuid,
                               const std::string& new_name);
  void UpdateCachedDstCollName(const tdcontext::C& ctx, const UUID& src_uuid,
                               const std::string& new_name);
  void UpdateCachedDstUUID(const tdcontext::C& ctx, const UUID& src_uuid, const UUID& new_dst_uuid);
  void TrackDummyShardKeyIndexCacheOnly(const tdcontext::C& ctx, const UUID& src_uuid);

  size_t NumEntries() const;
  size_t NumNamespaceToSrcUUIDMapEntriesForTest() const;

  // A new map for the reversed direction: names and UUIDs swapped, only collation and capped
  // spec kept. Two entries with one destination UUID are an invariant failure.
  std::unique_ptr<GlobalUUIDMap> GetReverseUUIDMap(const tdcontext::C& ctx) const;
  // A new map sharing this map's holders: a copy and swap through either is seen by both.
  std::unique_ptr<GlobalUUIDMap> Clone() const;
  // Replaces this map's contents (both indexes) with other's, sharing its holders, as the
  // coordinator does with the reversed map; the retry settings stay (they are the sync's). Readers
  // during the call may see pairs of either map; entries handed out before stay valid.
  void ReplaceContentsWith(const GlobalUUIDMap& other);
  RawUUIDMapForComparison RawMapForComparison() const;
  std::string String() const { return "GlobalUUIDMap"; }

  const retry::Settings& RetrySettings() const { return retrySettings_; }

  // --- Persistence (uuid_map_persistence.cpp) -------------------------------------------------
  // The store stands for the destination client; every call but Persist runs in a retry run of
  // its own built from the map's retry settings, retrying transient errors only.

  // A change function: sets the wanted fields on `next` (a shallow copy of `old`) and returns
  // whether anything changed and a message describing the change.
  using ChangeFunc =
      std::function<std::pair<bool, std::string>(const UUIDEntry& old, UUIDEntry& next)>;

  // The entry decoded from src_uuid's document, or null when there is none (not an error).
  std::pair<std::shared_ptr<UUIDEntry>, shared::labelederror::LabeledError> GetPersistedEntry(
      const tdcontext::C& ctx, const UUIDMapStore& store, const UUID& src_uuid) const;
  // Whether this call inserted the entry's document; false, and no error, when one was there.
  std::pair<bool, shared::labelederror::LabeledError> InsertPersistedEntry(
      const tdcontext::C& ctx, const UUIDMapStore& store, const UUIDEntry& entry) const;
  // Whether a document was deleted.
  std::pair<bool, shared::labelederror::LabeledError> DeletePersistedEntry(
      const tdcontext::C& ctx, const UUIDMapStore& store, const UUID& src_uuid) const;
  // Replaces the entry's document (never creates one: no match is an error).
  shared::labelederror::LabeledError UpdatePersistedEntry(const tdcontext::C& ctx,
                                                          const UUIDMapStore& store,
                                                          const UUIDEntry& entry) const;
  // Changes the cached entry with fn and writes it, holding the entry's lock throughout, so the
  // document writes of one entry follow the order of its changes. The changed entry stays
  // cached when the write fails. A missing entry is an invariant failure.
  shared::labelederror::LabeledError updateEntryAndPersist(const tdcontext::C& ctx,
                                                           const UUIDMapStore& store,
                                                           const ChangeFunc& fn,
                                                           const UUID& src_uuid);

  // What a collection modification that changes capped limits tells: the event's collection
  // UUID (absent for an event that names none), its namespace, and the new limits given.
  struct CappedSpecChange {
    std::optional<UUID> CollectionUUID;
    std::string Namespace;
    std::optional<int64_t> CappedSize;
    std::optional<int64_t> CappedMax;
  };
  shared::labelederror::LabeledError UpdateCappedSpec(const tdcontext::C& ctx,
                                                      const UUIDMapStore& store,
                                                      const CappedSpecChange& change);
  shared::labelederror::LabeledError UpdateSharded(const tdcontext::C& ctx,
                                                   const UUIDMapStore& store, const UUID& src_uuid,
                                                   bool sharded);
  shared::labelederror::LabeledError UpdateValidationLevel(const tdcontext::C& ctx,
                                                           const UUIDMapStore& store,
                                                           const UUID& src_uuid,
                                                           const std::string& level);
  shared::labelederror::LabeledError UpdatePrepareConstraintValidationLevel(
      const tdcontext::C& ctx, const UUIDMapStore& store, const UUID& src_uuid, bool flag);
  shared::labelederror::LabeledError MaybeUpdateIndexCollAttr(const tdcontext::C& ctx,
                                                              const UUIDMapStore& store,
                                                              const UUID& src_uuid,
                                                              bool has_unique_index,
                                                              bool has_ttl_index);
  // Sets the dummy-index flag in the cache, then writes the entry outside its lock.
  shared::labelederror::LabeledError TrackDummyShardKeyIndex(const tdcontext::C& ctx,
                                                             const UUIDMapStore& store,
                                                             const UUID& src_uuid);

  // Caches every persisted entry (on a fresh map); a source UUID cached already is an invariant
  // failure. A failed read leaves the map as it was.
  shared::labelederror::LabeledError RestoreUUIDMap(const tdcontext::C& ctx,
                                                    const UUIDMapStore& store);
  // Takes the destination UUIDs of the documents flagged isDstUUIDUpdatedInCCPhase into the
  // cache.
  shared::labelederror::LabeledError SyncCachedEntriesDstUUIDFromPersistedEntries(
      const tdcontext::C& ctx, const UUIDMapStore& store);
  // Rewrites the whole collection from the cache: every document deleted, then all entries in
  // one ordered insert. No retry of its own: it runs inside the caller's transaction (the
  // context's session), which is retried whole. An empty map writes nothing.
  shared::labelederror::LabeledError Persist(const tdcontext::C& ctx,
                                             const UUIDMapStore& store) const;
  // Creates the collection; an existing one gives the code-48 error wrapped (not retried).
  shared::labelederror::LabeledError CreateUUIDMapColl(const tdcontext::C& ctx,
                                                       const UUIDMapStore& store) const;

 private:
  using Holder = std::shared_ptr<cowUUIDEntry>;

  retry::Retryer<> NewRetryer() const;

  // The holder of src_uuid, or an invariant failure with message (holding %s for the UUID).
  cowUUIDEntry& MustFindHolder(const tdcontext::C& ctx, const UUID& src_uuid,
                               std::string_view message) const;

  // Constant after construction.
  const retry::Settings retrySettings_;
  internal_globalstate::ConcurrentTable<UUID, Holder, UUIDHash> uuidMap_;
  internal_globalstate::ConcurrentTable<collmetadata::Namespace, UUID, NamespaceHash>
      namespaceToSrcUUIDMap_;
};

// The uuidMap step of the metadata upgrade: the documents need no conversion, so it succeeds at
// once for any previous version.
shared::labelederror::LabeledError UpgradeUUIDMapMetadata(const tdcontext::C& ctx,
                                                          const UUIDMapStore& store,
                                                          int64_t previous_version);

}  // namespace tandry::globalstate
