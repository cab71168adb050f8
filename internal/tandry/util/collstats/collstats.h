// Two read-only probes of one collection through the $collStats aggregation stage:
// CollectionStorageStats (sizes and counts, summed over the shards of a sharded cluster, and
// whether the collection is gone) and LegacyIndexNames (the indexes whose storage-engine format
// version is 11 or 12, seen through the primary and through a secondary).
//
//   auto [stats, err] = collstats::CollectionStorageStats(ctx, settings,
//       {.DB = src->UnsafeDatabase("db"), .CollName = "c", .CollUUID = uuid});
//   if (!err && !stats.Dropped) use(stats.DocumentCount);
//
// Stateless functions; call from any number of tasks at once. Every database call runs inside the
// retry engine.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class UnsafeDatabase;
}  // namespace tandry::util::dbtypes

namespace tandry::util::collstats {

using shared::labelederror::LabeledError;

// The input of both probes.
struct Params {
  // When present, the statistics are read at or after this cluster time.
  std::optional<quarro::bson::Timestamp> StartAt;
  // A database handle of either cluster. REQUIRES: not null.
  std::shared_ptr<const dbtypes::UnsafeDatabase> DB;
  std::string CollName;
  // When present, every command carries it, so a renamed collection is followed.
  std::optional<quarrogo::uuid::UUID> CollUUID;
};

// One collection's storage statistics. The numbers are read from each result's `storageStats`
// object under the keys "size", "storageSize", "totalIndexSize", "count" and "nindexes".
struct StorageStats {
  int64_t StorageSizeBytes = 0;     // uncompressed data size
  int64_t OnDiskSizeBytes = 0;      // bytes on disk
  int64_t TotalIndexSizeBytes = 0;  // bytes of all indexes
  int64_t DocumentCount = 0;
  int64_t IndexCount = 0;
  bool Dropped = false;  // the collection no longer exists; every number is then 0

  friend bool operator==(const StorageStats&, const StorageStats&) = default;
};

// The collection's statistics, summed over the shards. A collection that does not exist (code 26,
// no result, or no collection left under the UUID) is Dropped, without error. Other failures
// come back once the retry engine gives up, wrapped "Failed to fetch size & count for collection
// <db>.<coll>".
[[nodiscard]] std::pair<StorageStats, LabeledError> CollectionStorageStats(
    const tdcontext::C& ctx, const retry::Settings& settings, const Params& params);

// The names of the indexes of format version 11 or 12 seen through the primary or through
// secondaryPreferred, each once, in ascending byte order. A dropped collection (or a UUID
// mismatch the engine could not resolve) gives an empty list and success.
[[nodiscard]] std::pair<std::vector<std::string>, LabeledError> LegacyIndexNames(
    const tdcontext::C& ctx, const retry::Settings& settings, const Params& params);

// --- Parts of CollectionStorageStats, exposed for tests -----------------------------------------
// The four sizes and counts summed, IndexCount from the last result (index counts are the same on
// every shard, so they are not added up); Dropped when there is no result.
StorageStats SumStorageStats(std::span<const StorageStats> per_shard);
// One $collStats result document {storageStats: {...}}; a number of another type fails.
[[nodiscard]] base::Result<StorageStats> DecodeStatsResult(const quarro::bson::Raw& doc);

}  // namespace tandry::util::collstats
