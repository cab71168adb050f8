// The destination sharding building blocks: the list of a cluster's shard IDs, enabling sharding
// on a database with a chosen primary shard, one collection's entry of a cluster's sharding
// catalog, the generic shard command, the check that every user sharding entry was used, and the
// text forms of a shard key in messages. The balancer operations are in balancer.h, the zone
// commands and the presplit chunk assignment in zones.h and chunks.h.
//
//   auto [ids, err] = sharding::GetShardIDs(ctx, dst, settings);   // ascending; empty off a router
//
// The functions keep no state and may run from any thread; a SpecChecker serializes itself.

#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::dbtypes {
class UnsafeClient;
}  // namespace tandry::util::dbtypes

namespace tandry::util::sharding {

using shared::labelederror::LabeledError;
using ClientPtr = std::shared_ptr<const dbtypes::UnsafeClient>;

// The zone of each destination shard is this prefix followed by the shard ID.
inline constexpr std::string_view kTandryZonePrefix = "tandry-internal--";
std::string ZoneName(std::string_view shard_id);

// One document of a cluster's config.collections.
struct ConfigCollectionsEntry {
  std::string ID;       // "_id": the namespace
  quarro::bson::D Key;  // "key": the shard key
  bool Unique = false;  // "unique"
};

// The shard IDs of the cluster in ascending order; empty for a cluster without shards. An _id that
// is not a string fails with "failed to convert shard ID to a string" (unclassifiedError).
[[nodiscard]] std::pair<std::vector<std::string>, LabeledError> GetShardIDs(
    const tdcontext::C& ctx, const ClientPtr& client, const retry::Settings& settings);

// {enableSharding: database[, primaryShard: id]} on admin. The error comes back as the retry
// engine gave it; callers decide which codes they accept.
[[nodiscard]] LabeledError EnableShardingWithPrimaryShard(
    const tdcontext::C& ctx, const retry::Retryer<>& retryer, const std::string& database,
    const ClientPtr& client, const std::optional<std::string>& primary_shard);

// The config.collections entry of the collection with uuid, read with majority (after
// cluster_time when given); entries the catalog keeps for tracked but unsharded collections
// (unsplittable) do not count. Absent when there is none.
[[nodiscard]] std::pair<std::optional<ConfigCollectionsEntry>, LabeledError>
GetConfigCollectionsEntry(const tdcontext::C& ctx, const retry::Settings& settings,
                          const ClientPtr& client, const quarrogo::uuid::UUID& uuid,
                          const std::optional<quarro::bson::Timestamp>& cluster_time);

// shardCollection of database.<current name> on key, sent with the collection UUID in a UUID
// run that also retries code 51.
[[nodiscard]] LabeledError ShardCollectionGeneric(
    const tdcontext::C& ctx, const retry::Retryer<>& retryer, const ClientPtr& client,
    const std::string& database, const std::string& expected_name, const quarrogo::uuid::UUID& uuid,
    const quarro::bson::D& key, bool unique, const quarro::bson::D& collation,
    bool implicitly_create_index);

// The user's sharding entries that no migrated collection has used yet.
class SpecChecker {
 public:
  // database -> collection -> anything: only the names are kept.
  template <class Entry>
  explicit SpecChecker(const std::map<std::string, std::map<std::string, Entry>>& entries) {
    for (const auto& [db, colls] : entries) {
      std::set<std::string>& names = remaining_[db];
      for (const auto& [coll, entry] : colls) names.insert(coll);
    }
  }

  // Nothing when the database is not in the table.
  void Remove(const std::string& database, const std::string& collection) EXCLUDES(mu_);
  // "db.coll" for each entry left, in no promised order.
  std::vector<std::string> GetNamespaces() const EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::set<std::string>> remaining_ GUARDED_BY(mu_);
};

template <class Entry>
SpecChecker NewSpecChecker(const std::map<std::string, std::map<std::string, Entry>>& entries) {
  return SpecChecker(entries);
}

// A shard key in messages. Plain: its (field value) pairs, "[{a 1} {b hashed}]". Detailed: each
// pair with its parts named, `[{Key:"a" Value:1} {Key:"b" Value:"hashed"}]`.
std::string KeyPlainText(const quarro::bson::D& key);
std::string KeyDetailedText(const quarro::bson::D& key);

}  // namespace tandry::util::sharding
