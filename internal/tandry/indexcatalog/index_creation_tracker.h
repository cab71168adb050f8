// IndexCreationTracker: the in-memory picture of the destination index builds that the index
// checker service runs when indexes are built after the data copy: how many indexes are to be
// built and how many are built, how many collections are finished, and for the collections with
// builds in flight, which indexes the destination last reported as still building. The service
// fills it from the index correction catalog at its first pass and keeps it current as it creates
// and drops indexes; the progress report, the progress log and telemetry read it.
//
//   auto tracker = std::make_shared<IndexCreationTracker>();
//   (void)tracker->trackIndexes("app", "orders", {"a_1", "b_1"}, dst_uuid);
//   auto [n, err] = tracker->markIndexesCreated(ctx, {"a_1"}, dst_uuid);   // n == 1
//   IndexBuildingProgress p = tracker->GetProgress();                      // 1 of 2 built
//
// Thread-safety: every operation may be called from any number of threads at once. The four
// counters are atomics changed only by atomic additions (readers take no lock); a collection's
// `finished` flag changes by compare-and-swap, so the finished count follows each change exactly
// once. Each collection entry's mutex guards its name sets and building list; the ongoing set's
// lock is taken while an entry's lock is held, never the other way round.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "eventlog/marshaler.h"
#include "quarro-go/syncmap/syncmap.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::tdcontext {
class C;
}  // namespace tandry::tdcontext

namespace tandry::indexcatalog {

using shared::labelederror::LabeledError;

// The progress document's index-building record: four independent atomic loads, not one
// consistent snapshot. JSON keys: indexesBuilt, totalIndexesToBuild, collectionsFinished,
// collectionsTotal.
struct IndexBuildingProgress {
  int64_t IndexesBuilt = 0;
  int64_t TotalIndexesToBuild = 0;
  int64_t CollectionsFinished = 0;
  int64_t CollectionsTotal = 0;

  friend bool operator==(const IndexBuildingProgress&, const IndexBuildingProgress&) = default;
};

// A copy of one collection's entry, made under its lock.
struct collectionIndexBuildProgress {
  quarrogo::uuid::UUID DstCollUUID = {};
  std::string DBName;
  std::string DstCollName;
  int64_t CreatedIndexes = 0;
  int64_t TotalIndexes = 0;
  std::vector<std::string> ActivelyBuildingIndexNames;
};

class IndexCreationTracker final : public eventlog::LogObjectMarshaler {
 public:
  IndexCreationTracker() = default;
  IndexCreationTracker(const IndexCreationTracker&) = delete;
  IndexCreationTracker& operator=(const IndexCreationTracker&) = delete;

  // Adds names to the collection's set to build; the entry is made (named db.dst_coll) on first
  // use. New names unfinish a finished collection. An empty list fails.
  [[nodiscard]] LabeledError trackIndexes(const std::string& db, const std::string& dst_coll,
                                          const std::vector<std::string>& names,
                                          const quarrogo::uuid::UUID& dst_uuid);
  // Marks tracked names built and returns how many were newly marked; a name that is not tracked
  // is skipped with a warning. When every tracked name is built the collection finishes (once)
  // and leaves the ongoing set. An empty list or an unknown collection fails.
  [[nodiscard]] std::pair<int64_t, LabeledError> markIndexesCreated(
      const tdcontext::C& ctx, const std::vector<std::string>& names,
      const quarrogo::uuid::UUID& dst_uuid);
  // Forgets a dropped index (from both sets); unknown collections and names change nothing.
  void untrackDroppedIndex(const std::string& name, const quarrogo::uuid::UUID& dst_uuid);

  void markCollectionHasOngoingIndexBuilds(const quarrogo::uuid::UUID& dst_uuid);
  void unmarkCollectionHasOngoingIndexBuilds(const quarrogo::uuid::UUID& dst_uuid);
  bool HasOngoingIndexBuildsFor(const quarrogo::uuid::UUID& dst_uuid) const;

  int64_t GetTotalIndexesBuilt() const { return numCreatedIndexes_.load(); }
  IndexBuildingProgress GetProgress() const;

  // Copies of the entries of the collections in the ongoing set (those with an entry).
  std::vector<collectionIndexBuildProgress> collectionsWithOngoingIndexBuilds() const;
  // The same, keeping only collections the destination reports indexes building for.
  std::vector<collectionIndexBuildProgress> generateInProgressEntries() const;
  // Replaces the collection's building list with names sorted ascending (also when empty). An
  // unknown collection fails with "collection <uuid> not initialized".
  [[nodiscard]] LabeledError updateActivelyBuildingIndexesForCollection(
      std::vector<std::string> names, const quarrogo::uuid::UUID& dst_uuid);

  // totalIndexesBuilt, totalIndexesToBuild, percentIndexesBuilt, finishedCollections,
  // totalCollections, percentCollectionsFinished, and inProgress when any collection has builds
  // the destination reports.
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  struct collectionEntry {
    collectionEntry(std::string db, std::string coll)
        : dbName(std::move(db)), dstCollName(std::move(coll)) {}
    mutable base::Mutex mu;
    std::set<std::string> allIndexes GUARDED_BY(mu);
    std::set<std::string> indexesCreated GUARDED_BY(mu);
    std::atomic<bool> finished{false};
    const std::string dbName;
    const std::string dstCollName;  // the name when the entry was made
    std::vector<std::string> activelyBuildingIndexNames GUARDED_BY(mu);
  };
  using EntryPtr = std::shared_ptr<collectionEntry>;

  // Finishes the entry once when every tracked name is built.
  void maybeFinish(collectionEntry& entry, const quarrogo::uuid::UUID& dst_uuid) REQUIRES(entry.mu);
  static collectionIndexBuildProgress copyOf(const quarrogo::uuid::UUID& dst_uuid,
                                             const collectionEntry& entry);

  std::atomic<int64_t> numCreatedIndexes_{0};
  std::atomic<int64_t> numTotalIndexes_{0};
  std::atomic<int64_t> numFinishedCollections_{0};
  std::atomic<int64_t> numTotalCollections_{0};
  quarrogo::syncmap::SyncMap<quarrogo::uuid::UUID, EntryPtr> collections_;
  mutable base::Mutex ongoingMu_;
  std::unordered_set<quarrogo::uuid::UUID> collectionsWithOngoingIndexBuildsSet_
      GUARDED_BY(ongoingMu_);
};

// 100 * part / total rounded half away from zero, at most 100; 0 when total is below 1.
int64_t PercentOf(int64_t part, int64_t total);

}  // namespace tandry::indexcatalog
