// Fuzzes the decoding of every cluster probe's reply: hello's node type, replSetGetStatus with the
// lag and health over its members, hostInfo, serverStatus with its write count and oplog
// retention, dbStats' disk sizes, the oplog's $collStats, connectionStatus' authInfo, the
// index-build memory parameter, the cluster identifiers, listShards, balancerStatus, buildInfo and
// the storage engine type. Any bytes must give a value or an error, never a fault.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/tandry/util/topologyutil/decode.h"
#include "quarro-go/quarroext/balancer.h"
#include "quarro-go/quarroext/catalog_reads.h"
#include "quarro-go/quarroext/serverstorage/cluster_storage_type.h"
#include "quarro-go/quarroext/versioninfo/build_info.h"

namespace {

namespace tu = tandry::util::topologyutil;
namespace qe = quarrogo::quarroext;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> reply(data, size);

  if (auto kind = tu::DecodeNodeType(reply)) {
    Check(*kind == tu::NodeType::kReplSet || *kind == tu::NodeType::kSharded ||
          *kind == tu::NodeType::kStandalone);
  }
  if (auto status = tu::DecodeReplSetStatus(reply)) {
    if (auto lag = status->ReplicationLag()) Check(lag->count() >= 0);
    Check(status->UnhealthyDataBearingMembers() <= static_cast<int>(status->Members.size()));
    for (const tu::ReplSetMember& m : status->Members) Check(!m.State.String().empty());
  }
  if (auto host = tu::DecodeHostInfo(reply)) {
    Check(host->EffectiveNumCores() >= 1);
    (void)host->EffectiveMemLimitMB();
  }
  if (auto ss = tu::DecodeServerStatus(reply)) (void)ss->NumWritesForCluster();
  if (auto disk = tu::DecodeDiskSpace(reply)) (void)disk->FreeGiB();
  if (auto max = tu::DecodeOplogMaxSize(reply)) Check(!tu::FormatOplogSizeMB(*max).empty());
  if (auto hours = tu::DecodeOplogRetention(reply); hours && *hours) (void)(*hours)->count();
  (void)tu::DecodeAuthnInfo(reply);
  (void)tu::DecodeMaxIndexBuildMemory(reply);
  static constexpr std::string_view kSetPath[] = {"config", "settings", "replicaSetId"};
  static constexpr std::string_view kRouterPath[] = {"clusterId"};
  (void)tu::DecodeObjectIDAt(reply, kSetPath, "replicaSetId");
  (void)tu::DecodeObjectIDAt(reply, kRouterPath, "clusterId");

  auto [shards, err] = qe::DecodeShardList(reply);
  for (size_t i = 1; i < shards.size(); ++i) Check(!(shards[i].Name < shards[i - 1].Name));
  (void)qe::DecodeBalancerStatus(reply);
  if (auto info = qe::versioninfo::DecodeBuildInfo(reply)) {
    Check(info->VersionArray.size() >= 4);
    (void)info->ServerVersion();
  }
  (void)qe::serverstorage::DecodeEngineType(reply);
  return 0;
}
