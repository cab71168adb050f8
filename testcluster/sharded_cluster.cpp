/*
 * Brings up a sharded deployment in a fixed order: one clock, each shard as a replica set, the
 * routers, and last the no-op writer. The routers come after the shards because their registry
 * needs the shards' addresses and a way to find each primary. The shards get the config store only
 * at the end, since it belongs to the routers' cluster. Stop cuts these links before it stops any
 * server.
 */
#include "testcluster/sharded_cluster.h"

#include <fmt/format.h>

namespace testcluster {

std::string ShardedCluster::ShardName(size_t i) { return fmt::format("shard{}", i); }

base::Result<std::unique_ptr<ShardedCluster>> ShardedCluster::Start(ShardedClusterOptions options) {
  if (options.shards < 1 || options.members < 1 || options.routers < 1) {
    return base::Unexpected(
        base::New("a sharded deployment needs at least one shard, member and router"));
  }
  // make_unique cannot reach the private constructor.
  std::unique_ptr<ShardedCluster> sc(new ShardedCluster());
  sc->clock_ = std::make_shared<ClusterClock>(options.wall_seconds);
  std::vector<ShardHandle> handles;
  for (int i = 0; i < options.shards; ++i) {
    ClusterOptions o;
    o.server = options.server;
    o.server.port = 0;
    o.server.unix_socket.clear();
    o.repl_set = ShardName(static_cast<size_t>(i));
    o.members.resize(static_cast<size_t>(options.members));
    o.wall_seconds = options.wall_seconds;
    o.clock = sc->clock_;
    o.shard = std::make_shared<ShardIdentity>(static_cast<uint16_t>(i));
    sc->identities_.push_back(o.shard);
    base::Result<std::unique_ptr<Cluster>> c = Cluster::Start(std::move(o));
    if (!c) return base::Unexpected(c.error());
    Cluster* shard = c->get();
    ShardHandle h;
    h.name = ShardName(static_cast<size_t>(i));
    std::string hosts;
    for (const std::string& a : shard->MemberAddresses()) {
      hosts += hosts.empty() ? a : "," + a;
    }
    h.host = fmt::format("{}/{}", h.name, hosts);
    // The primary is looked up at each call, so the answer follows a change of primary. The
    // captured pointer stays valid when the unique_ptr is moved into shards_ below, as the Cluster
    // itself does not move.
    h.primary = [shard]() -> ServerState* {
      for (size_t m = 0; m < shard->member_count(); ++m) {
        Server* s = shard->member(m);
        if (s != nullptr && s->StateForTest().View().state == MemberState::kPrimary) {
          return &s->StateForTest();
        }
      }
      return nullptr;
    };
    handles.push_back(std::move(h));
    sc->shards_.push_back(std::move(*c));
  }
  ClusterOptions r;
  r.server = options.server;
  r.routers = options.routers;
  r.wall_seconds = options.wall_seconds;
  r.clock = sc->clock_;
  r.shards = std::make_shared<ShardRegistry>(std::move(handles));
  base::Result<std::unique_ptr<Cluster>> routers = Cluster::Start(std::move(r));
  if (!routers) return base::Unexpected(routers.error());
  sc->routers_ = std::move(*routers);
  std::vector<ClusterData*> sets;
  for (size_t i = 0; i < sc->shards_.size(); ++i) {
    sc->identities_[i]->SetConfig(&sc->routers_->data().store);
    sets.push_back(&sc->shards_[i]->data());
  }
  sc->noop_writer_ = std::make_unique<NoopWriter>(std::move(sets), options.noop_interval_seconds,
                                                  options.wall_seconds);
  return sc;
}

ShardedCluster::~ShardedCluster() { Stop(); }

void ShardedCluster::Stop() {
  // The writer was given pointers into the shards and the identities one into the routers' store,
  // so both let go first. The null checks matter after a Start that failed halfway, whose
  // destructor also comes here.
  if (noop_writer_ != nullptr) noop_writer_->Stop();
  for (const std::shared_ptr<ShardIdentity>& id : identities_) id->SetConfig(nullptr);
  if (routers_ != nullptr) routers_->Stop();
  for (const std::unique_ptr<Cluster>& s : shards_) s->Stop();
}

}  // namespace testcluster
