// SRV polling: while the cluster is sharded or not yet known, the seed list's SRV records are read
// again every 60 seconds (at the heartbeat interval after a failed or empty lookup, until a good
// one), and routers are added and removed as the records change. The poller task lives from
// Connect to Disconnect even after it stopped polling, so that Disconnect's stop signal, a
// rendezvous, always finds a receiver.

#include "base/ticker.h"
#include "quarro-driver/driver/dns/dns.h"
#include "quarro-driver/driver/topology/fsm.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/internal/rand/rand.h"

namespace quarro::topology {

void Topology::pollSRVRecords(std::string host) {
  const serverConfig sc = newServerConfig(cfg_.ConnectTimeout, cfg_.ServerOpts);
  base::Clock& clock = sc.clock != nullptr ? *sc.clock : base::RealClock();
  const base::Duration heartbeat = sc.heartbeatInterval;
  base::Ticker ticker(clock, rescanSRVInterval_);
  pollHeartbeatTime_.store(false);
  bool stopTaken = false;
  try {
    for (;;) {
      auto got = base::SelectRecv(base::Context::Background(), ticker.C(), pollingDone_);
      if (!got || got->index == 1) {
        stopTaken = true;
        break;
      }
      const description::TopologyKind kind = Description().Kind;
      if (kind != description::TopologyKind::Unknown && kind != description::TopologyKindSharded) {
        break;
      }
      auto hosts = dnsResolver_->ParseHosts(host, cfg_.SRVServiceName, false);
      if (!hosts || hosts->empty()) {
        if (!pollHeartbeatTime_.load()) {
          ticker.Reset(heartbeat);
          pollHeartbeatTime_.store(true);
        }
        continue;
      }
      if (pollHeartbeatTime_.load()) {
        ticker.Reset(rescanSRVInterval_);
        pollHeartbeatTime_.store(false);
      }
      if (!processSRVResults(*hosts)) break;
    }
  } catch (...) {
    // Polling ends; the stop signal is still awaited below.
  }
  if (!stopTaken) (void)pollingDone_.Recv(base::Context::Background());
  ticker.Stop();
}

bool Topology::processSRVResults(const std::vector<std::string>& hosts) {
  base::MutexLock lock(serversLock_);
  if (serversClosed_) return false;
  const description::Topology prev = fsm_->Topology;
  hostlistDiff diff = diffHostList(prev, hosts);
  if (diff.Added.empty() && diff.Removed.empty()) return true;

  std::vector<description::Server> list(fsm_->Topology.Servers.begin(),
                                        fsm_->Topology.Servers.end());
  for (const std::string& addr : diff.Removed) {
    auto it = servers_.find(addr);
    if (it == servers_.end()) continue;  // no monitored server: the description stays
    disconnectRemoved(it->second, base::Context::Background());
    servers_.erase(it);
    std::erase_if(list, [&](const description::Server& s) { return s.Addr.String() == addr; });
    publishServerClosedEvent(address::Address(addr));
  }

  const auto max = static_cast<size_t>(std::max<int64_t>(cfg_.SRVMaxHosts, 0));
  if (max > 0 && max < servers_.size() + diff.Added.size()) {
    rand_->Shuffle(static_cast<int64_t>(diff.Added.size()),
                   [&](int64_t i, int64_t j) { std::swap(diff.Added[i], diff.Added[j]); });
  }
  for (const std::string& host : diff.Added) {
    if (max > 0 && servers_.size() >= max) break;
    const address::Address addr(address::Address(host).String());
    (void)addServer(addr);
    list.push_back(description::NewDefaultServer(addr));
  }
  fsm_->Topology.Servers = std::move(list);

  description::Topology stored;
  stored.Kind = fsm_->Topology.Kind;
  stored.Servers = fsm_->Topology.Servers;
  stored.SessionTimeoutMinutes = fsm_->Topology.SessionTimeoutMinutes;
  storeDescription(stored);
  if (!equalTopologies(prev, stored)) publishTopologyDescriptionChangedEvent(prev, stored);
  notifySubscribers(stored);
  return true;
}

}  // namespace quarro::topology
