// Probes of a cluster as a whole: its deployment kind (with the source client's node-type cache),
// identifier, shards and their data-bearing members, replica-set health and lag, host hardware,
// server status, free disk space, oplog size and retention, the connected user's authentication
// information, the default concerns and the index-build memory limit. Each probe runs one command
// inside a fresh retryer of its own (transient failures only) through the typed handles, and
// decodes only the part of the reply the sync uses; the decoders are pure functions over the
// reply bytes (decode.h) so that no reply, however malformed, crashes a probe.
//
//   auto [kind, err] = topologyutil::FetchNodeTypeForCluster(ctx, settings, client);
//   if (kind == topologyutil::NodeType::kSharded) ...
//
// Probes keep no state and may run from any thread at once. NodeTypeCache serializes its Get
// with its own mutex.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/thread_annotations.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/interfaces.h"
#include "internal/tandry/util/topologyutil/decode.h"
#include "quarro-driver/bson/objectid.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::util::topologyutil {

using shared::labelederror::LabeledError;
using tdcontext::C;
using ClientPtr = std::shared_ptr<const dbtypes::UnsafeClient>;

inline constexpr int64_t BytesPerGiB = 1073741824;

// "cluster is not sharded", labelled invalidSourceMetadata; compared by identity.
extern const LabeledError ErrClusterNotSharded;

[[nodiscard]] std::pair<HostInfo, LabeledError> FetchHostInfo(const C& ctx,
                                                              const retry::Settings& settings,
                                                              const ClientPtr& client);
[[nodiscard]] std::pair<ReplSetStatus, LabeledError> FetchReplSetStatus(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client);
[[nodiscard]] std::pair<ServerStatus, LabeledError> FetchServerStatus(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client);
// Used and total GiB of the file system (0 and 0 on failure).
[[nodiscard]] std::pair<FilesystemDiskSpace, LabeledError> FetchFilesystemDiskSpace(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client);
// "unknown" with every error.
[[nodiscard]] std::pair<NodeType, LabeledError> FetchNodeTypeForCluster(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client);
[[nodiscard]] std::pair<bool, LabeledError> IsShardedCluster(const C& ctx,
                                                             const retry::Settings& settings,
                                                             const ClientPtr& client);
// replicaSetId of a replica set, clusterId of a sharded cluster; the zero id with every error.
[[nodiscard]] std::pair<quarro::bson::ObjectID, LabeledError> FetchClusterID(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client);
// The oplog's configured maximum size in bytes.
[[nodiscard]] std::pair<uint64_t, LabeledError> FetchOplogSize(const C& ctx,
                                                               const retry::Settings& settings,
                                                               const ClientPtr& client);
// None when the server sets no minimum retention.
[[nodiscard]] std::pair<std::optional<base::Duration>, LabeledError> FetchOplogRetentionTime(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client);
// The connected user's authInfo (empty on failure).
[[nodiscard]] std::pair<AuthnInfo, LabeledError> FetchAuthnInfo(const C& ctx,
                                                                const retry::Settings& settings,
                                                                const ClientPtr& client);
[[nodiscard]] std::pair<int64_t, LabeledError> FetchMaxIndexBuildMemoryUsageMegabytes(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client);
// The raw replies; callers strip the bookkeeping keys.
[[nodiscard]] std::pair<std::vector<uint8_t>, LabeledError> FetchShardMap(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client);
[[nodiscard]] std::pair<std::vector<uint8_t>, LabeledError> FetchDefaultRWConcern(
    const C& ctx, const retry::Settings& settings, const ClientPtr& client);
// ErrClusterNotSharded for a cluster that is not sharded.
[[nodiscard]] std::pair<int, LabeledError> FetchNumberOfShards(const C& ctx,
                                                               const retry::Settings& settings,
                                                               const ClientPtr& client);
// "replset" -> writableVotingMembersCount; shard0, shard1 ... -> members by sorted shard name;
// none for a standalone.
[[nodiscard]] std::pair<std::optional<std::map<std::string, int>>, LabeledError>
FetchNumDataBearingMembersMap(const C& ctx, NodeType node_type, const ClientPtr& client,
                              const retry::Settings& settings);
[[nodiscard]] std::pair<std::map<std::string, int>, LabeledError>
FetchSCShardNumDataBearingMembersMap(const C& ctx, const retry::Settings& settings,
                                     const ClientPtr& client);

// The node type of one source client, fetched once. The first successful answer stays for the
// life of the cache; a failure leaves it empty so that the next Get asks again.
class NodeTypeCache {
 public:
  explicit NodeTypeCache(ClientPtr client) : client_(std::move(client)) {}

  // Holds the mutex through the whole call, so concurrent first calls send one hello at a time.
  [[nodiscard]] std::pair<NodeType, LabeledError> Get(const C& ctx, const retry::Settings& settings)
      EXCLUDES(mu_);

 private:
  const ClientPtr client_;
  base::Mutex mu_;
  std::optional<NodeType> cache_ GUARDED_BY(mu_);
};

std::shared_ptr<NodeTypeCache> NewSourceNodeTypeCache(ClientPtr client);

// Get on a cache that must exist: a null cache ends the process ("%T must be initialized").
[[nodiscard]] std::pair<NodeType, LabeledError> GetNodeType(const C& ctx, NodeTypeCache* cache,
                                                            const retry::Settings& settings);

}  // namespace tandry::util::topologyutil
