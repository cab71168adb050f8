// Partition creation: how the coordinator cuts every migrated source collection into `_id`-range
// partitions of `__qdb_internal_tandry.partitions`, each persisted as soon as its upper bound is
// known, and the two counts over partitions that the copy's preflight and progress read. The
// initializer itself is Tandry::initializeAllPartitions (initialize_partitions.cpp); what it does
// per collection is PartitionCollection below.
//
//   auto [res, err] = PartitionCollection(ctx, {.UuidEntry = entry, .StartAt = ts, ...});
//   auto [all, mine, cerr] = GetNumPartitions(ctx, *dst, settings, "coordinator");
//
// Every function may run on any number of tasks at once; a collection belongs to one task.

#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/naturalscanfilter/filter.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/collstats/collstats.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"

namespace tandry {

namespace util::sample {
class IndexSampler;
}  // namespace util::sample

inline constexpr int64_t DefaultPartitionSizeInBytes = 104857600;
// A sampling run at least this long is kept for the finished-sampling telemetry event.
inline constexpr base::Duration PartitionSamplingMinExecutionTimeToTrack = std::chrono::seconds(10);

// The input of PartitionCollection. The entry must outlive the call.
struct PartitionCollectionArgs {
  const globalstate::UUIDEntry* UuidEntry = nullptr;
  // The sync's change stream start time: the cluster time every read is made at.
  quarro::bson::Timestamp StartAt;
  retry::Settings RetrySettings;
  // The long-timeout source client.
  SrcClientPtr SrcClient;
  // The instances, in the global state's order. REQUIRES: not empty.
  std::vector<globalstate::Replicator> ReplicatorList;
  std::shared_ptr<statistics::Stats> Stats;
  bool CopyInNaturalOrder = false;
  DstClientPtr DstClient;
};

struct PartitionCollectionResult {
  // All zero when the collection was found dropped or without any `_id`.
  util::collstats::StorageStats StorageStats;
  // The sampling commands sent, in order; empty unless the collection was sampled.
  std::vector<quarro::bson::D> SamplingCommandsForTesting;
};

// Partitions one collection: a single MinKey-to-MaxKey partition for a capped, natural-order or
// small collection, sampled ranges for a larger one, nothing for a dropped or empty one. A
// collection that already has a whole-collection partition (from an earlier run) is left as it
// is. An error with server code 26 is the caller's to drop.
[[nodiscard]] std::pair<PartitionCollectionResult, LabeledError> PartitionCollection(
    const tdcontext::C& ctx, const PartitionCollectionArgs& args);

// (all partitions of the sync, those owned by tandry_id); -1 and -1 with an error.
[[nodiscard]] std::tuple<int, int, LabeledError> GetNumPartitions(const tdcontext::C& ctx,
                                                                  const DstClientPtr& dst,
                                                                  const retry::Settings& settings,
                                                                  const std::string& tandry_id);

// (namespaces, namespaces whose partitions are all "done") over parts.
std::pair<int, int> GetTotalAndCopiedColls(const std::vector<PartitionPtr>& parts);

// The partitions collection's entry of the metadata upgrade table: nothing changes.
[[nodiscard]] LabeledError UpgradeMetadata(const tdcontext::C& ctx, const DstClientPtr& dst,
                                           int64_t old_version);

struct totalPartitionInitStats;

// The input of Tandry::initializePartitionsForColl.
struct initializePartitionsForCollArgs {
  const globalstate::UUIDEntry* uuidEntry = nullptr;
  const std::optional<naturalscanfilter::Filter>* copyInNaturalOrderFilter = nullptr;
  bool detectRandomId = false;
  quarro::bson::Timestamp changeStreamStartAtTs;
  const std::vector<globalstate::Replicator>* replicators = nullptr;
  totalPartitionInitStats* totalStats = nullptr;
};

// --- Steps of PartitionCollection, exposed for tests ---------------------------------------------

struct minAndMaxID {
  quarro::bson::RawValue min;
  quarro::bson::RawValue max;
};

// The lowest and highest `_id` of the collection at start_at, read in one transaction with the
// `_id` index as hint; none when the collection is empty or was dropped.
[[nodiscard]] std::pair<std::optional<minAndMaxID>, LabeledError> getMinAndMaxIDs(
    const tdcontext::C& ctx, const retry::Settings& settings, const SrcClientPtr& src,
    quarro::bson::Timestamp start_at, const std::string& db, const std::string& coll,
    const quarrogo::uuid::UUID& uuid);

// The highest upperBound persisted for the collection, if any. One attempt (for use inside a
// retry loop).
[[nodiscard]] std::pair<std::optional<quarro::bson::RawValue>, LabeledError>
getHighestPersistedPartitionUpperBound(const tdcontext::C& ctx, const DstClientPtr& dst,
                                       const quarrogo::uuid::UUID& src_uuid);

// Records a sampling run that took at least PartitionSamplingMinExecutionTimeToTrack.
void maybeAddSlowSamplingStatsForTelemetry(base::Duration execution_time,
                                           int64_t collection_size_bytes,
                                           int64_t collection_doc_count, int64_t num_ids_to_sample,
                                           statistics::Stats& stats,
                                           const quarrogo::uuid::UUID& src_uuid);

}  // namespace tandry
