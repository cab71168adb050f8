/*
 * Defines the descriptions of two sharding records, pairing each listed member with a bson tag;
 * the key is spelled out in the tag, so renaming a member need not change it.
 */
#include "internal/tandry/globalstate/sharding_data.h"

#include "base/reflect/describe.h"

namespace tandry::globalstate {

TANDRY_DEFINE_RECORD(ShardCollectionEntry, "globalstate.ShardCollectionEntry",
                     TANDRY_FIELD(Key, "bson:\"key\""))
TANDRY_DEFINE_RECORD(ShardingData, "globalstate.ShardingData",
                     TANDRY_FIELD(ShardingEntries, "bson:\"shardingEntries\""),
                     TANDRY_FIELD(IgnoreUnusedShardingEntries,
                                  "bson:\"ignoreUnusedShardingEntries\""),
                     TANDRY_FIELD(CreateSupportingIndexes, "bson:\"createSupportingIndexes\""))

}  // namespace tandry::globalstate
