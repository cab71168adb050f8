// What the sync's cluster probes read and a real server always has, but the rest of this server
// had no room for: getShardMap and getDefaultRWConcern, the index-build memory parameter, the
// host's memory limit apart from its memory size, build information with or without its
// versionArray, the replica set's replicaSetId, the storage engine's section of $collStats and
// the statistics of admin.system.version and local.oplog.rs (which this server does not store),
// the feature compatibility document (with a version in transition), a cloud proxy's
// vantorVersion and the persisted query settings.
// A test changes them while the server runs with testClusterSetProbeFacts; the values are kept
// in the deployment's ClusterData, so every member and router reports the same. Not part of the
// library's interface; safe for concurrent use.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "testcluster/commands/command_env.h"

namespace testcluster {

// getShardMap, getDefaultRWConcern, vantorVersion (answered only while the vantorProxy fact is
// true, as a cloud proxy does; 59 otherwise) and testClusterSetProbeFacts.
std::span<const CommandSpec> ProbeSupportCommands();

// getParameter's maxIndexBuildMemoryUsageMegabytes, in the BSON type a test set (an int32 200
// by default).
Value IndexBuildMemoryParameter(const ServerState& state);
// hostInfo's system.memLimitMB: the value a test set (0 included), else the memory size.
int64_t MemLimitMB(const ServerState& state);
// False once a test asked for build information without versionArray.
bool BuildInfoHasVersionArray(const ServerState& state);
// admin.system.version's {_id: "featureCompatibilityVersion", version, previousVersion,
// targetVersion}: the version a test set (fcvVersion), else the binary's major.minor; the other
// two only while a test set them, as during an upgrade or downgrade.
Document FeatureCompatibilityDocument(const ServerState& state);
// The rows of the $querySettings stage (on admin, from server version 8.0): the documents a test
// set as querySettings, none by default.
[[nodiscard]] base::Result<std::vector<Document>> QuerySettingsRows(const CommandEnv& env,
                                                                    const Value& spec);
// replSetGetConfig's config.settings: the set's replicaSetId among a real server's defaults.
Document ReplSetSettings(const ServerState& state);
// A replSetReconfig may send settings back as replSetGetConfig gave them: empty, or holding
// only the set's own replicaSetId.
bool ReconfigSettingsAccepted(const ServerState& state, const Document& settings);
// The storage engine's section of storageStats: {type: <engine type>} (the type left out when
// a test set it to "").
Document EngineSection(const ServerState& state);
// The $collStats document of a collection a real server has but this one does not store:
// admin.system.version everywhere, local.oplog.rs on replica-set members (with its maxSize).
// None for any other namespace.
std::optional<Document> SystemCollStats(const CommandEnv& env, std::string_view db,
                                        std::string_view coll, bool storage, bool count,
                                        int64_t scale);

}  // namespace testcluster
