// How a router of a sharded deployment sends user commands to its shards (not part of the
// library's interface): the routing table of a sharded collection (config.collections and
// config.chunks), a document's shard key value and its chunk, the shards a filter targets, and
// the command handlers that split, send and merge.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testcluster/commands/command_env.h"

namespace testcluster {

struct ChunkRange {
  Document min;  // inclusive
  Document max;  // exclusive
  std::string shard;
};

struct RoutingTable {
  Document key;                    // the shard key pattern
  Value uuid;                      // the collection's
  std::string hashed;              // its hashed field, if any
  std::vector<ChunkRange> chunks;  // by min
  // The shards holding chunks, in shard order.
  std::vector<std::string> shards;
};

// A document's shard key value: the pattern's fields in order, each the value at its (dotted)
// path, null when missing, and the hashed field's value through the hashed index key.
Document ShardKeyOf(const Document& key, const Document& doc);

// The chunk whose range holds the key value, or null.
const ChunkRange* ChunkFor(const RoutingTable& table, const Document& key_value);

// The shards an equality or a range on the key in filter reaches (in shard order), every shard
// holding chunks when it names no such thing. *full_key tells whether the filter fixes every
// field of the key by equality.
std::vector<std::string> TargetShards(const RoutingTable& table, const Document& filter,
                                      bool* full_key = nullptr);

// The routing table of ns when it is sharded. REQUIRES: the router store's mu is held.
std::optional<RoutingTable> LoadRoutingTable(CommandEnv& env, const std::string& ns)
    REQUIRES(env.state.store.mu);
// The same from a router's state, for what runs outside a command (the workload).
// REQUIRES: state is a router's of a sharded deployment, and its store's mu is held.
std::optional<RoutingTable> LoadRoutingTable(ServerState& state, const std::string& ns)
    REQUIRES(state.store.mu);

// Runs a user command through the shards when this is a router of a sharded deployment and the
// command is one routers pass on; nullopt leaves it to the router itself.
std::optional<base::Result<Document>> RouteToShards(CommandEnv& env);

}  // namespace testcluster
