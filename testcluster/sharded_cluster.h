// A sharded deployment in one process: shards "shard0", "shard1", ..., each a replica set with
// its own store, change history and members on their own ports (each reachable directly), and
// routers over one config store that send user commands to the shards. Every part stamps its
// writes from one cluster clock.
//
//   ShardedClusterOptions o;
//   o.shards = 2;
//   o.members = 1;
//   auto sharded = testcluster::ShardedCluster::Start(o);
//   (*sharded)->router_port(0);  // a router ("isdbgrid")
//   (*sharded)->shard(1);        // the Cluster behind "shard1"
//
// Thread-safety: as Cluster's; the shards and routers live until Stop or the destructor.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/cluster.h"
#include "testcluster/commands/oplog_notes.h"

namespace testcluster {

struct ShardedClusterOptions {
  // What every member and router shares; its port and unix_socket belong to the first router.
  ServerOptions server;
  int shards = 2;
  int members = 1;  // per shard
  int routers = 1;
  std::function<uint32_t()> wall_seconds;
  // Each shard notes a no-op in its history when its newest entry is this many seconds old
  // (0: never), so a router's merged change stream is not held back for long by an idle shard.
  uint32_t noop_interval_seconds = 10;
};

class ShardedCluster {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<ShardedCluster>> Start(
      ShardedClusterOptions options);

  ShardedCluster(const ShardedCluster&) = delete;
  ShardedCluster& operator=(const ShardedCluster&) = delete;
  ~ShardedCluster();

  void Stop();

  size_t shard_count() const { return shards_.size(); }
  Cluster& shard(size_t i) { return *shards_[i]; }
  static std::string ShardName(size_t i);

  std::vector<std::string> RouterAddresses() const { return routers_->RouterAddresses(); }
  uint16_t router_port(size_t i) const { return routers_->router_port(i); }
  Server* router(size_t i) { return routers_->router(i); }
  // The config store and the clock every part shares.
  ClusterData& config() { return routers_->data(); }

 private:
  ShardedCluster() = default;

  std::shared_ptr<ClusterClock> clock_;
  std::vector<std::unique_ptr<Cluster>> shards_;
  std::vector<std::shared_ptr<ShardIdentity>> identities_;
  std::unique_ptr<Cluster> routers_;
  std::unique_ptr<NoopWriter> noop_writer_;
};

}  // namespace testcluster
