// A router's config database over the deployment's one store (not part of the library's
// interface): config.version and config.shards describe the one shard, the replica set behind
// the router; the sharding commands (commands_router.cpp) keep config.databases,
// config.collections, config.settings and config.tags.

#pragma once

#include "testcluster/commands/command_env.h"

namespace testcluster {

// The shard every router of a deployment reports.
inline constexpr std::string_view kShardName = "shard0";

// Writes config.version and config.shards when they are missing. Nothing off a router.
// REQUIRES: the deployment store's mu is held.
void EnsureConfigMetadata(CommandEnv& env) REQUIRES(env.state.store.mu);

// config.databases' entry of db, made when missing (on `primary`, or else the next shard in
// turn). REQUIRES: as above.
[[nodiscard]] base::Error EnsureDatabaseEntry(CommandEnv& env, std::string_view db,
                                              std::string_view primary = {})
    REQUIRES(env.state.store.mu);

// The primary shard of db from config.databases, whose entry is made (the next shard in turn)
// when missing, as a router does on a database's first use. REQUIRES: as above.
[[nodiscard]] base::Result<std::string> DatabasePrimary(CommandEnv& env, std::string_view db)
    REQUIRES(env.state.store.mu);

}  // namespace testcluster
