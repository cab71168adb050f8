// IndexCheckerService: reconciles the destination's indexes with the source's, one pass at a time,
// from the index correction catalog. Every entry whose counters differ is read on both clusters
// and decided (index_checker_decision.h): indexes to create are built in batches of
// createIndexes commands run in parallel, indexes to drop are dropped, matching ones are finished
// with their deferred options. After a pass each checked collection's unique and TTL attributes
// in the UUID map are brought up to date. With a creation tracker the builds are also counted for
// the progress report (index_creation_tracker.h).
//
// Two uses: beside change event application one instance runs Run, a loop of passes (the first
// after 5 s, then every 5 s while indexes are left, every 60 s otherwise) until its context ends;
// at commit a fresh instance marked as during commit has CheckIndexesForCollections called until a
// pass leaves nothing.
//
//   auto svc = NewIndexCheckerService(ctx, {.SrcClient = src, .DstClient = dst, ...});
//   LabeledError err = svc->Run(ctx);                    // nothing on cancellation
//   auto [nothing_left, err2] = svc->CheckIndexesForCollections(ctx);   // one pass
//
// Thread-safety: Run, the passes and the per-pass state belong to one routine. The batches of a
// pass run as routines of the pass's group and read only the service's settings, clients, size
// map, metrics and tracker; the tracker's refresh task runs beside Run.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "internal/tandry/indexcatalog/index_checker_decision.h"
#include "internal/tandry/indexcatalog/index_correction.h"
#include "internal/tandry/indexcatalog/index_creation_tracker.h"
#include "internal/tandry/indexcatalog/index_info.h"
#include "internal/tandry/indexcatalog/index_reader.h"
#include "internal/tandry/metricsdk/attribute.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "internal/tandry/retry/retry.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/uuid/uuid.h"

namespace tandry::util::dbtypes {
class SourceClient;
class DestinationClient;
}  // namespace tandry::util::dbtypes
namespace tandry::globalstate {
class GlobalUUIDMap;
class UUIDEntry;
class UUIDMapStore;
}  // namespace tandry::globalstate
namespace tandry::tdroutinegroup {
class Group;
}  // namespace tandry::tdroutinegroup

namespace tandry::indexcatalog {

inline constexpr std::string_view kIndexCheckerServiceName = "Index Checker Service";
inline constexpr int DefaultIndexCheckingIntervalInSec = 60;
// The pause before the first pass and after a pass that left indexes to check.
inline constexpr base::Duration kIndexCheckerShortInterval = std::chrono::seconds(5);
// During commit an index is sent for creation at most this many times per service instance.
inline constexpr int maxCreationAttempts = 10;
inline constexpr base::Duration kCreateIndexesLongRunningOpInterval = std::chrono::minutes(10);
// The suffix of every warning about a tracker that may now be off.
inline constexpr std::string_view kTrackerSuffix =
    "index progress response and logging may be incorrect";

inline constexpr std::string_view kCreateIndexesDurationMetricName =
    "tandry_index_checker_service_create_indexes_duration";
inline constexpr std::string_view kIndexesCreatedCountMetricName =
    "tandry_index_checker_service_created_count";

// Source collection UUID -> estimated size in bytes.
using CollSizesMap = std::unordered_map<quarrogo::uuid::UUID, int64_t>;

struct IndexCheckerServiceParameters {
  retry::Settings RetrySettings = {};
  std::shared_ptr<const util::dbtypes::SourceClient> SrcClient = nullptr;
  std::shared_ptr<const util::dbtypes::DestinationClient> DstClient = nullptr;
  std::shared_ptr<globalstate::GlobalUUIDMap> UuidMap = nullptr;
  indexcatalog::IndexCorrection IndexCorrection = {};
  bool IsDuringCommit = false;
  // The coordinator's flag; null: none. Lives as long as the service.
  std::atomic<bool>* BuildingIndexes = nullptr;
  int CreateBatchSize = 0;
  std::shared_ptr<const CollSizesMap> CollSizes = nullptr;  // may be null
  int CreateIndexesDegreeOfParallelism = 0;
  std::shared_ptr<IndexCreationTracker> CreationTrackerOpt = nullptr;  // may be null
};

// What the checker knows of one index in a pass.
struct indexCheck {
  IndexCheckerDecision decision;
  IndexInfoPtr srcInfo;  // null: absent on the source
  IndexInfoPtr dstInfo;  // null: absent on the destination
};

struct indexCheckPair {
  IndexCorrectionEntry index;
  indexCheck checkInfo;
};

struct indexCreateBatchPair {
  std::string Name;
  quarro::bson::D Spec;
};

// The eleventh scheduling of one index's creation during commit.
class MaxIndexCreationAttemptsExceededError final : public base::ErrorImpl {
 public:
  MaxIndexCreationAttemptsExceededError(std::string database, std::string collection,
                                        quarrogo::uuid::UUID uuid, std::string index)
      : database(std::move(database)),
        collection(std::move(collection)),
        uuid(uuid),
        index(std::move(index)) {}
  // "Index Checker Service exceeded the maximum number of index creation attempts (10) for index
  // <index> on <database>.<collection> (UUID: <uuid>)"
  std::string Message() const override;
  std::string_view TypeName() const override {
    return "tandry::indexcatalog::MaxIndexCreationAttemptsExceededError";
  }

  std::string database;
  std::string collection;     // the destination name
  quarrogo::uuid::UUID uuid;  // the destination UUID
  std::string index;
};

// The size tier of a collection of size_bytes: "0gb_to_1gb", "1gb_to_100gb", "100gb_to_1tb",
// "1tb_to_10tb" or "over_10tb".
std::string getCollectionSizeTier(int64_t size_bytes);

class IndexCheckerService {
 public:
  IndexCheckerService(const IndexCheckerService&) = delete;
  IndexCheckerService& operator=(const IndexCheckerService&) = delete;

  // The loop of passes until ctx ends (then null). Only codes 85, 86 and 14031 and failpoints end
  // it with an error; any other failed pass is logged and the next one follows in 5 s.
  [[nodiscard]] LabeledError Run(const tdcontext::C& ctx);
  // One pass: whether nothing is left to check, or the error that ended it.
  [[nodiscard]] std::pair<bool, LabeledError> CheckIndexesForCollections(const tdcontext::C& ctx);
  // The collections still holding an index to check after the last pass.
  size_t IndexesLeftToCheck() const { return indexMap_.size(); }
  std::string String() const { return std::string(kIndexCheckerServiceName); }

  // The decision for one index (index_checker_decision.h) with the service's settings.
  [[nodiscard]] std::pair<IndexCheckerDecision, LabeledError> GetIndexDecision(
      const tdcontext::C& ctx, const IndexInfo* src, const IndexInfo* dst) const;

  // The tracker's two tasks, also run by Run; exposed for tests.
  [[nodiscard]] LabeledError initializeTrackerFromIndexCorrectionCollection(
      const tdcontext::C& ctx, IndexCreationTracker& tracker);
  void refreshActiveIndexBuildsTrackingPeriodically(const tdcontext::C& ctx,
                                                    IndexCreationTracker& tracker,
                                                    base::Duration interval);
  void refreshActiveIndexBuildsTrackingOnce(const tdcontext::C& ctx, IndexCreationTracker& tracker);

 private:
  friend std::unique_ptr<IndexCheckerService> NewIndexCheckerService(
      const tdcontext::C& ctx, IndexCheckerServiceParameters params);
  struct createIndexesMetrics {
    metricsdk::Int64Histogram createIndexesDur;
    metricsdk::Int64Counter indexesCreatedCount;
  };
  // Index name -> entry, per source collection UUID.
  using IndexesByName = std::map<std::string, IndexCorrectionEntry>;

  IndexCheckerService(const tdcontext::C& ctx, IndexCheckerServiceParameters params);

  LabeledError runOneCycle(const tdcontext::C& ctx, bool* nothing_left);
  std::pair<const globalstate::UUIDEntry*, LabeledError> checkIndexesForCollection(
      const tdcontext::C& ctx, const tdroutinegroup::Group& group,
      const quarrogo::uuid::UUID& src_uuid);
  std::vector<quarrogo::uuid::UUID> getSortedCollUUIDsToCheck() const;
  std::pair<indexCheck, LabeledError> checkIndex(const tdcontext::C& ctx,
                                                 const IndexCorrectionEntry& entry,
                                                 IndexReader& src_reader, IndexReader& dst_reader);
  std::pair<IndexInfoPtr, LabeledError> getIndexInfo(
      const tdcontext::C& ctx, IndexReader& reader,
      const quarrogo::clienttype::ClientType& client_type, const std::string& index_name,
      const ClusterTime& cluster_time);
  std::unique_ptr<IndexReader> createIndexReader(const std::string& db, const std::string& coll,
                                                 bool source,
                                                 const quarrogo::uuid::UUID& uuid) const;
  void handleCheckResults(const tdcontext::C& ctx, const globalstate::UUIDEntry& coll,
                          const std::vector<indexCheckPair>& pairs);
  LabeledError handleNonCreateIndexCheckDecision(const tdcontext::C& ctx,
                                                 const globalstate::UUIDEntry& coll,
                                                 const indexCheckPair& pair);
  LabeledError dropIndex(const tdcontext::C& ctx, const IndexCorrectionEntry& entry,
                         const globalstate::UUIDEntry& coll);
  LabeledError doneCreateIndex(const tdcontext::C& ctx, const IndexCorrectionEntry& entry,
                               const IndexInfo& src_info);
  LabeledError doneDropIndex(const tdcontext::C& ctx, const IndexCorrectionEntry& entry);
  LabeledError doneIndex(const tdcontext::C& ctx, const IndexCorrectionEntry& entry,
                         const IndexCollModOptions* options);
  LabeledError finishCheckingIndexesForCollections(
      const tdcontext::C& ctx, const std::vector<const globalstate::UUIDEntry*>& entries);
  LabeledError maybeUpdateCollAttr(const tdcontext::C& ctx, IndexReader& src_reader,
                                   const quarrogo::uuid::UUID& src_uuid);

  // Batched creation (batched_index_creation.cpp).
  LabeledError scheduleBatchedCreateIndexesCommands(const tdcontext::C& ctx,
                                                    const tdroutinegroup::Group& group,
                                                    const globalstate::UUIDEntry& coll,
                                                    const std::vector<indexCheckPair>& creates);
  LabeledError maybeCheckMaxIndexCreationAttempts(const globalstate::UUIDEntry& coll,
                                                  const std::vector<indexCreateBatchPair>& batch);
  // One createIndexes of the batch; *built is false when the destination has no collection with
  // coll's UUID (nothing was built, and the indexes are not counted as created).
  LabeledError createIndexesBatch(const tdcontext::C& ctx,
                                  const std::vector<indexCreateBatchPair>& batch,
                                  const globalstate::UUIDEntry& coll, bool* built);
  static createIndexesMetrics newCreateIndexesMetrics(const tdcontext::C& ctx);
  void emitIndexBuildDurationMetric(base::Duration d, int64_t batch_size,
                                    const quarrogo::uuid::UUID& src_uuid) const;
  void emitIndexesCreatedCountMetric(int64_t count, const quarrogo::uuid::UUID& src_uuid) const;
  std::vector<metricsdk::KeyValue> getIndexBatchAttributes(
      const quarrogo::uuid::UUID& src_uuid) const;

  // Tracking (index_creation_tracking.cpp). Each does nothing without a tracker.
  void maybeTrackIndexesToBuild(const tdcontext::C& ctx, const globalstate::UUIDEntry* coll,
                                const std::vector<std::string>& names);
  void maybeTrackAndEmitIndexesCreated(const tdcontext::C& ctx, const globalstate::UUIDEntry* coll,
                                       const std::vector<std::string>& names);
  void maybeUntrackDroppedIndex(const tdcontext::C& ctx, const globalstate::UUIDEntry* coll,
                                const std::string& name);
  std::pair<std::vector<std::string>, LabeledError> listActivelyBuildingIndexesForCollection(
      const tdcontext::C& ctx, const collectionIndexBuildProgress& coll);

  const retry::Settings retrySettings_;
  const std::shared_ptr<const util::dbtypes::SourceClient> srcClient_;
  const std::shared_ptr<const util::dbtypes::DestinationClient> dstClient_;
  const std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap_;
  const IndexCorrection indexCorrection_;
  std::map<quarrogo::uuid::UUID, IndexesByName> indexMap_;
  const int checkingIntervalInSec_ = DefaultIndexCheckingIntervalInSec;
  std::map<std::string, int> indexCreationAttempts_;
  const bool isDuringCommit_;
  const int createBatchSize_;
  const createIndexesMetrics createIndexesMetrics_;
  const std::shared_ptr<const CollSizesMap> collSizes_;
  const int createIndexesDegreeOfParallelism_;
  std::atomic<bool>* const buildingIndexes_;
  const std::shared_ptr<IndexCreationTracker> creationTrackerOpt_;
  std::once_flag initializeCreationTrackerOnce_;
  // The UUID map's store over the destination client (null without one).
  const std::shared_ptr<const globalstate::UUIDMapStore> uuidMapStore_;
  int64_t cycle_ = 0;
};

std::unique_ptr<IndexCheckerService> NewIndexCheckerService(const tdcontext::C& ctx,
                                                            IndexCheckerServiceParameters params);

}  // namespace tandry::indexcatalog
