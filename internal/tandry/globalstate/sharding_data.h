// The sharding option of a start request, as the global state document keeps it: for each
// database and collection the shard key the destination collection is sharded with, and two
// switches that govern how the entries are applied. Plain values; concurrent reads are safe,
// changes need the owner's synchronisation.
//
//   ShardingData data;
//   data.ShardingEntries["shop"]["orders"].Key = quarro::bson::D{{"customer", int32_t{1}}};
//   base::Result<std::vector<uint8_t>> doc = quarro::bson::Marshal(data);

#pragma once

#include <map>
#include <string>

#include "base/reflect/type.h"
#include "quarro-driver/bson/document.h"

namespace tandry::globalstate {

// The shard key of one collection.
struct ShardCollectionEntry {
  // The shard key document, its fields in key order ({field: 1 or "hashed", ...}).
  quarro::bson::D Key;  // "key"

  friend bool operator==(const ShardCollectionEntry&, const ShardCollectionEntry&) = default;
};

struct ShardingData {
  // database -> collection -> shard key. Stored as nested documents, keys in ascending order.
  std::map<std::string, std::map<std::string, ShardCollectionEntry>>
      ShardingEntries;                       // "shardingEntries"
  bool IgnoreUnusedShardingEntries = false;  // "ignoreUnusedShardingEntries"
  bool CreateSupportingIndexes = false;      // "createSupportingIndexes"

  friend bool operator==(const ShardingData&, const ShardingData&) = default;
};

TANDRY_DESCRIBED(ShardCollectionEntry);
TANDRY_DESCRIBED(ShardingData);

}  // namespace tandry::globalstate
