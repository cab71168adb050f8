/*
 * Tracks, per destination collection, which indexes are to be built and which are done, and keeps
 * running totals for progress reports. Tracking adds names to a collection's entry, while marking
 * them created or dropping them may complete it, which also takes the collection out of the set
 * with ongoing builds. Each entry has its own mutex and the set has another; where both are held,
 * the entry's is taken first. The totals are atomics, so reports read them without a lock and may
 * catch them in the middle of an update.
 */
#include "internal/tandry/indexcatalog/index_creation_tracker.h"

#include <algorithm>

#include "eventlog/array.h"
#include "eventlog/event.h"
#include "internal/tandry/tdcontext/context.h"

namespace tandry::indexcatalog {

namespace le = shared::labelederror;
using quarrogo::uuid::UUID;

// An empty total gives 0 rather than 100 and avoids the division by zero. For 1 of 8 the result is
// (200 + 8) / 16 = 13.
int64_t PercentOf(int64_t part, int64_t total) {
  if (total < 1) return 0;
  // Half away from zero on non-negative values: (200 * part + total) / (2 * total).
  const int64_t rounded = (200 * part + (part >= 0 ? total : -total)) / (2 * total);
  // The counters are read one by one, so part can briefly exceed total: dropping one of 5 built
  // indexes lowers the total to 4 first, and 5 of 4 would show as 125.
  return std::min<int64_t>(rounded, 100);
}

// Repeating a call with the same names changes nothing, since only names new to the entry are
// counted.
LabeledError IndexCreationTracker::trackIndexes(const std::string& db, const std::string& dst_coll,
                                                const std::vector<std::string>& names,
                                                const UUID& dst_uuid) {
  if (names.empty()) {
    return le::Newf("invalid names passed to track indexes: must have one or more index names");
  }
  // A candidate entry is built on each call, but only the caller whose candidate was stored counts
  // the collection, so concurrent first calls count it once.
  auto [entry, loaded] =
      collections_.LoadOrStore(dst_uuid, std::make_shared<collectionEntry>(db, dst_coll));
  if (!loaded) numTotalCollections_.fetch_add(1);
  base::MutexLock lock(entry->mu);
  int64_t added = 0;
  for (const std::string& name : names) {
    if (entry->allIndexes.insert(name).second) ++added;
  }
  if (added > 0) {
    numTotalIndexes_.fetch_add(added);
    bool was_finished = true;
    // New names reopen a finished collection. The exchange succeeds only if it was finished, so
    // the finished count drops at most once per reopening.
    if (entry->finished.compare_exchange_strong(was_finished, false)) {
      numFinishedCollections_.fetch_sub(1);
    }
  }
  return nullptr;
}

// The caller must hold entry.mu. Comparing sizes is enough because indexesCreated only ever holds
// names that are also in allIndexes. An entry whose last index was dropped has 0 of 0 and counts
// as finished.
void IndexCreationTracker::maybeFinish(collectionEntry& entry, const UUID& dst_uuid) {
  if (entry.indexesCreated.size() < entry.allIndexes.size()) return;
  bool was_finished = false;
  // Only the call that flips the flag goes on, so a collection is not counted as finished twice.
  if (!entry.finished.compare_exchange_strong(was_finished, true)) return;
  numFinishedCollections_.fetch_add(1);
  unmarkCollectionHasOngoingIndexBuilds(dst_uuid);
}

// Returns how many names were newly marked; a name marked before adds 0. An untracked collection
// is an error, but an untracked name is only logged and skipped.
std::pair<int64_t, LabeledError> IndexCreationTracker::markIndexesCreated(
    const tdcontext::C& ctx, const std::vector<std::string>& names, const UUID& dst_uuid) {
  if (names.empty()) {
    return {0, le::Newf("invalid names passed to mark indexes created: must have one or more index "
                        "names")};
  }
  auto [entry, found] = collections_.Load(dst_uuid);
  if (!found) return {0, le::Newf("Attempted to mark indexes created for untracked collection")};
  base::MutexLock lock(entry->mu);
  int64_t marked = 0;
  for (const std::string& name : names) {
    // Keeps indexesCreated a subset of allIndexes, which the size comparison in maybeFinish needs.
    if (!entry->allIndexes.contains(name)) {
      ctx.GetLogger()
          .Warn()
          .Str("dstCollUUID", dst_uuid.String())
          .Str("indexName", name)
          .Msg("Attempted to mark index created that was not tracked for creation; ignoring");
      continue;
    }
    if (entry->indexesCreated.insert(name).second) ++marked;
  }
  if (marked > 0) {
    numCreatedIndexes_.fetch_add(marked);
    maybeFinish(*entry, dst_uuid);
  }
  return {marked, nullptr};
}

// Does nothing for an unknown collection or name, so a repeated drop is not subtracted twice.
void IndexCreationTracker::untrackDroppedIndex(const std::string& name, const UUID& dst_uuid) {
  auto [entry, found] = collections_.Load(dst_uuid);
  if (!found) return;
  base::MutexLock lock(entry->mu);
  if (entry->allIndexes.erase(name) == 0) return;
  numTotalIndexes_.fetch_sub(1);
  if (entry->indexesCreated.erase(name) > 0) numCreatedIndexes_.fetch_sub(1);
  // Dropping the last unbuilt index completes the collection: with a and b tracked and only a
  // created, dropping b leaves 1 of 1.
  maybeFinish(*entry, dst_uuid);
}

void IndexCreationTracker::markCollectionHasOngoingIndexBuilds(const UUID& dst_uuid) {
  base::MutexLock lock(ongoingMu_);
  collectionsWithOngoingIndexBuildsSet_.insert(dst_uuid);
}

void IndexCreationTracker::unmarkCollectionHasOngoingIndexBuilds(const UUID& dst_uuid) {
  base::MutexLock lock(ongoingMu_);
  collectionsWithOngoingIndexBuildsSet_.erase(dst_uuid);
}

bool IndexCreationTracker::HasOngoingIndexBuildsFor(const UUID& dst_uuid) const {
  base::MutexLock lock(ongoingMu_);
  return collectionsWithOngoingIndexBuildsSet_.contains(dst_uuid);
}

// Four separate loads, not one snapshot, so the values may differ by an update in progress.
IndexBuildingProgress IndexCreationTracker::GetProgress() const {
  return IndexBuildingProgress{.IndexesBuilt = numCreatedIndexes_.load(),
                               .TotalIndexesToBuild = numTotalIndexes_.load(),
                               .CollectionsFinished = numFinishedCollections_.load(),
                               .CollectionsTotal = numTotalCollections_.load()};
}

collectionIndexBuildProgress IndexCreationTracker::copyOf(const UUID& dst_uuid,
                                                          const collectionEntry& entry) {
  base::MutexLock lock(entry.mu);
  return collectionIndexBuildProgress{
      .DstCollUUID = dst_uuid,
      .DBName = entry.dbName,
      .DstCollName = entry.dstCollName,
      .CreatedIndexes = static_cast<int64_t>(entry.indexesCreated.size()),
      .TotalIndexes = static_cast<int64_t>(entry.allIndexes.size()),
      .ActivelyBuildingIndexNames = entry.activelyBuildingIndexNames};
}

std::vector<collectionIndexBuildProgress> IndexCreationTracker::collectionsWithOngoingIndexBuilds()
    const {
  std::vector<UUID> uuids;
  {
    // A copy of the set first: no entry lock is taken under the set's lock.
    base::MutexLock lock(ongoingMu_);
    // maybeFinish takes the set's lock while its caller holds an entry's lock, so nesting them the
    // other way round here could deadlock.
    uuids.assign(collectionsWithOngoingIndexBuildsSet_.begin(),
                 collectionsWithOngoingIndexBuildsSet_.end());
  }
  std::vector<collectionIndexBuildProgress> out;
  for (const UUID& uuid : uuids) {
    auto [entry, found] = collections_.Load(uuid);
    // A collection can be marked as ongoing without having been tracked; it has no entry and is
    // left out.
    if (found) out.push_back(copyOf(uuid, *entry));
  }
  return out;
}

// Keeps only collections for which a build is reported as active; those merely marked as ongoing
// are dropped.
std::vector<collectionIndexBuildProgress> IndexCreationTracker::generateInProgressEntries() const {
  std::vector<collectionIndexBuildProgress> out = collectionsWithOngoingIndexBuilds();
  std::erase_if(out, [](const collectionIndexBuildProgress& p) {
    return p.ActivelyBuildingIndexNames.empty();
  });
  return out;
}

// Replaces the whole list, so an empty one takes the collection out of the in-progress report.
// Sorting happens before the lock to keep the locked section short.
LabeledError IndexCreationTracker::updateActivelyBuildingIndexesForCollection(
    std::vector<std::string> names, const UUID& dst_uuid) {
  auto [entry, found] = collections_.Load(dst_uuid);
  if (!found) return le::Newf("collection %s not initialized", dst_uuid.String());
  std::sort(names.begin(), names.end());
  base::MutexLock lock(entry->mu);
  entry->activelyBuildingIndexNames = std::move(names);
  return nullptr;
}

namespace {

// Owns copies of the entries, so writing the array needs no tracker lock.
class inProgressArray final : public eventlog::LogArrayMarshaler {
 public:
  explicit inProgressArray(std::vector<collectionIndexBuildProgress> entries)
      : entries_(std::move(entries)) {}
  void MarshalEventArray(eventlog::Array& a) const override {
    for (const collectionIndexBuildProgress& p : entries_) {
      eventlog::Array names = eventlog::Arr();
      for (const std::string& n : p.ActivelyBuildingIndexNames) names.Str(n);
      a.Dict(eventlog::Dict()
                 .Str("dstCollUUID", p.DstCollUUID.String())
                 .Str("dbName", p.DBName)
                 .Str("dstCollName", p.DstCollName)
                 .Int("builtIndexes", p.CreatedIndexes)
                 .Int("allIndexes", p.TotalIndexes)
                 .Array("indexesActivelyBuilding", names));
    }
  }

 private:
  std::vector<collectionIndexBuildProgress> entries_;
};

}  // namespace

void IndexCreationTracker::MarshalEventObject(eventlog::Event& e) const {
  // Loaded once into locals so that each percentage matches the counts printed beside it.
  const int64_t built = numCreatedIndexes_.load();
  const int64_t total = numTotalIndexes_.load();
  const int64_t finished = numFinishedCollections_.load();
  const int64_t collections = numTotalCollections_.load();
  e.Int("totalIndexesBuilt", built)
      .Int("totalIndexesToBuild", total)
      .Int("percentIndexesBuilt", PercentOf(built, total))
      .Int("finishedCollections", finished)
      .Int("totalCollections", collections)
      .Int("percentCollectionsFinished", PercentOf(finished, collections));
  // Copied after the totals were read, so the per-collection figures may be slightly newer than
  // these.
  std::vector<collectionIndexBuildProgress> in_progress = generateInProgressEntries();
  if (!in_progress.empty()) e.Array("inProgress", inProgressArray(std::move(in_progress)));
}

}  // namespace tandry::indexcatalog
