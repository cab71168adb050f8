/*
 * Runs the life of one cluster view: it builds the topology from a configuration, starts a
 * monitored server per seed, and folds each report into the stored description. Servers report
 * through updateCallback_ to apply, which passes the report to fsm_, starts or stops servers to
 * match the result, then stores it, publishes events and wakes subscribers. state_ admits one
 * Connect or Disconnect at a time, while serversLock_ guards fsm_ and servers_. Server shutdowns
 * run outside that lock, because a monitor may be waiting for it in apply. Once Disconnect has set
 * serversClosed_, a later Connect fails with ErrTopologyClosed.
 */
#include "quarro-driver/driver/topology/topology.h"

#include <set>
#include <unordered_map>

#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/driver/connstring/connstring.h"
#include "quarro-driver/driver/dns/dns.h"
#include "quarro-driver/driver/topology/fsm.h"
#include "quarro-driver/driver/topology/topology_options.h"
#include "quarro-driver/internal/driverutil/compare.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/internal/rand/rand.h"
#include "quarro-driver/internal/randutil/randutil.h"
#include "quarro-driver/quarro/address/hostport.h"
#include "quarro-driver/quarro/options/client_options.h"

namespace quarro::topology {

const base::Error& ErrTopologyClosed = base::Sentinel(base::New("topology is closed"));
const base::Error& ErrTopologyConnected =
    base::Sentinel(base::New("topology is connected or connecting"));

namespace {

std::string canonical(const address::Address& a) { return a.String(); }

// Serials start at 1, so the 0 in a default ThreadSelection matches no topology. Relaxed order is
// enough because only uniqueness matters.
uint64_t nextTopologySerial() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

description::ObjectID newTopologyID() {
  const bson::ObjectID oid = bson::NewObjectID();
  description::ObjectID id{};
  std::copy(oid.begin(), oid.end(), id.begin());
  return id;
}

}  // namespace

// ---- Description comparisons ----

topologyDiff diffTopology(const description::Topology& old, const description::Topology& neu) {
  // Each address matched by neu is erased from the set, so what is left at the end is what old
  // alone has. With old {a, b} and neu {b, c}, b is erased, c goes to Added and a to Removed.
  std::set<std::string> oldAddrs;
  for (const description::Server& s : old.Servers) oldAddrs.insert(canonical(s.Addr));
  topologyDiff diff;
  for (const description::Server& s : neu.Servers) {
    auto it = oldAddrs.find(canonical(s.Addr));
    if (it == oldAddrs.end()) {
      diff.Added.push_back(s);
    } else {
      oldAddrs.erase(it);
    }
  }
  for (const description::Server& s : old.Servers) {
    if (oldAddrs.contains(canonical(s.Addr))) diff.Removed.push_back(s);
  }
  return diff;
}

hostlistDiff diffHostList(const description::Topology& t, const std::vector<std::string>& hosts) {
  std::set<std::string> known;
  for (const description::Server& s : t.Servers) known.insert(canonical(s.Addr));
  hostlistDiff diff;
  for (const std::string& h : hosts) {
    auto it = known.find(h);  // as written: a host in other letter case is a new one
    if (it == known.end()) {
      diff.Added.push_back(h);
    } else {
      known.erase(it);
    }
  }
  // Hosts found in the list were erased above, so the rest are servers the list no longer names.
  // With servers {a, b} and hosts {b, c}, Added is {c} and Removed is {a}.
  diff.Removed.assign(known.begin(), known.end());
  return diff;
}

bool equalTopologies(const description::Topology& a, const description::Topology& b) {
  if (a.Kind != b.Kind) return false;
  auto byAddr = [](const description::Topology& t) {
    std::unordered_map<std::string, const description::Server*> m;
    // The map holds pointers into t.Servers, so it is valid only while a and b are unchanged.
    // Servers sharing a canonical address collapse to the last one.
    for (const description::Server& s : t.Servers) m[canonical(s.Addr)] = &s;
    return m;
  };
  const auto am = byAddr(a);
  const auto bm = byAddr(b);
  if (am.size() != bm.size()) return false;
  for (const auto& [addr, s] : am) {
    auto it = bm.find(addr);
    const description::Server other = it == bm.end() ? description::Server{} : *it->second;
    if (!driverutil::EqualServers(*s, other)) return false;
  }
  return true;
}

// ---- Construction ----

Topology::Topology(Config cfg, const dns::Resolver& resolver)
    : cfg_(std::move(cfg)),
      serial_(nextTopologySerial()),
      dnsResolver_(&resolver),
      id_(newTopologyID()),
      rand_(randutil::NewLockedRand()),
      fsm_(std::make_unique<topology::fsm>()) {
  // desc_ gets an empty topology at once, because Description, FindServer and String dereference
  // the loaded pointer without a null check.
  storeDescription(description::Topology{});
  // The callback holds a plain this pointer, so servers must have stopped reporting before the
  // topology is destroyed.
  updateCallback_ = [this](description::Server d) { return apply(base::Context::Background(), d); };
}

base::Result<std::shared_ptr<Topology>> Topology::New(std::optional<Config> cfg) {
  return NewWithResolver(std::move(cfg), dns::DefaultResolver());
}

base::Result<std::shared_ptr<Topology>> Topology::NewWithResolver(std::optional<Config> cfg,
                                                                  const dns::Resolver& resolver) {
  if (!cfg) {
    auto built = NewConfig(options::Client(), nullptr);
    if (!built) return base::Unexpected(built.error());
    cfg = std::move(*built);
  }
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<Topology> t(new Topology(std::move(*cfg), resolver));
  if (!t->cfg_.URI.empty()) {
    auto cs = connstring::ParseWithResolver(t->cfg_.URI, resolver);
    if (!cs) return base::Unexpected(cs.error());
    // A load-balanced topology is not polled even with an SRV scheme. Without a URI, hosts_ stays
    // empty and no poller starts.
    t->pollingRequired_ = (*cs)->Scheme == "quarrodb+srv" && !t->cfg_.LoadBalanced;
    t->hosts_ = (*cs)->RawHosts;
  }
  t->publishTopologyOpeningEvent();
  return t;
}

Topology::~Topology() {
  // A topology still connected is shut down first. The wait at the end is needed because the
  // detached removal tasks use removalMu_, removals_ and removalCv_ of this object.
  if (state_.load() == topologyConnected) (void)Disconnect(base::Context::Background());
  if (poller_.joinable()) poller_.join();
  base::MutexLock lock(removalMu_);
  removalCv_.wait(lock, [this]() REQUIRES(removalMu_) { return removals_ == 0; });
}

// ---- Lifecycle ----

base::Error Topology::Connect() {
  int64_t expected = topologyDisconnected;
  // Of several concurrent callers only one moves the state from disconnected to connecting; the
  // others get ErrTopologyConnected.
  if (!state_.compare_exchange_strong(expected, topologyConnecting)) return ErrTopologyConnected;

  storeDescription(description::Topology{});
  base::MutexLock lock(serversLock_);
  if (serversClosed_) {
    // A disconnected topology ignores every report; it is not connected again.
    state_.store(topologyDisconnected);
    return ErrTopologyClosed;
  }
  description::Topology& ft = fsm_->Topology;
  if (!cfg_.ReplicaSetName.empty()) {
    ft.SetName = cfg_.ReplicaSetName;
    ft.Kind = description::TopologyKindReplicaSetNoPrimary;
  }
  // Set after the replica set name, so single mode wins on the kind while SetName keeps the
  // configured name.
  if (cfg_.Mode == SingleMode) ft.Kind = description::TopologyKindSingle;
  std::vector<description::Server> seeds;
  seeds.reserve(cfg_.SeedList.size());
  // Seeds are rewritten in canonical form because servers_ is keyed by it and FindServer looks up
  // the address as written.
  for (const std::string& seed : cfg_.SeedList) {
    seeds.push_back(
        description::NewDefaultServer(address::Address(canonical(address::Address(seed)))));
  }
  ft.Servers = std::move(seeds);

  // Only the first seed is used in load-balanced mode. Its server's description is read directly
  // after it connects, instead of waiting for a report through apply.
  if (cfg_.LoadBalanced && !cfg_.SeedList.empty()) {
    ft.Kind = description::TopologyKindLoadBalanced;
    publishTopologyDescriptionChangedEvent(description::Topology{}, ft);
    const address::Address addr(canonical(address::Address(cfg_.SeedList.front())));
    if (base::Error err = addServer(addr)) {
      lock.unlock();
      abortConnect();
      return err;
    }
    const description::Server newDesc = servers_.at(canonical(addr))->Description();
    publishServerDescriptionChangedEvent(ft.Servers->front(), newDesc);
    // Keeps the state before the server list is replaced, to serve as the previous description in
    // the event.
    const description::Topology copy = ft;
    ft.Servers = std::vector<description::Server>{newDesc};
    storeDescription(ft);
    publishTopologyDescriptionChangedEvent(copy, ft);
  } else {
    // The description is stored and published before any server starts. Monitors that report early
    // wait for serversLock_ in apply until every seed has been added.
    description::Topology stored;
    stored.Kind = ft.Kind;
    stored.Servers = ft.Servers;
    stored.SessionTimeoutMinutes = ft.SessionTimeoutMinutes;
    storeDescription(std::move(stored));
    publishTopologyDescriptionChangedEvent(description::Topology{}, ft);
    for (const std::string& seed : cfg_.SeedList) {
      if (base::Error err = addServer(address::Address(canonical(address::Address(seed))))) {
        // abortConnect takes serversLock_ itself, so the lock must be released first.
        lock.unlock();
        abortConnect();
        return err;
      }
    }
  }
  lock.unlock();

  if (topologyLogEnabled(logger::LevelInfo)) logTopologyThirdPartyUsage();

  if (pollingRequired_) {
    // These checks run after servers have started, so a failure has to undo them through
    // abortConnect.
    if (hosts_.size() != 1) {
      abortConnect();
      return base::New("URI with SRV must include one and only one hostname");
    }
    // A successful split means a port was given: "db.example:1234" is refused, "db.example" goes
    // on to the poller.
    if (address::SplitHostPort(hosts_.front())) {
      abortConnect();
      return base::New("URI with srv must not include a port number");
    }
    poller_ = std::thread([this, host = hosts_.front()] { pollSRVRecords(host); });
  }

  {
    base::MutexLock sub(subLock_);
    subscriptionsClosed_ = false;
  }
  // Set last, since Subscribe, FindServer and RequestImmediateCheck act only in the connected
  // state.
  state_.store(topologyConnected);
  return nullptr;
}

// Takes the servers out under the lock and stops them without it. A late report from one of them
// finds no known address in the fresh fsm_, so apply hands it back unchanged. serversClosed_ stays
// false, which leaves Connect free to be tried again.
void Topology::abortConnect() {
  std::map<std::string, std::shared_ptr<topology::Server>> started;
  {
    base::MutexLock lock(serversLock_);
    started.swap(servers_);
    fsm_ = std::make_unique<topology::fsm>();
    storeDescription(description::Topology{});
  }
  for (auto& [addr, srv] : started) {
    (void)srv->Disconnect(base::Context::Background());
    publishServerClosedEvent(address::Address(addr));
  }
  state_.store(topologyDisconnected);
}

base::Error Topology::Disconnect(const base::Context& ctx) {
  int64_t expected = topologyConnected;
  if (!state_.compare_exchange_strong(expected, topologyDisconnecting)) return ErrTopologyClosed;

  std::map<std::string, std::shared_ptr<topology::Server>> servers;
  {
    base::MutexLock lock(serversLock_);
    // From here on apply returns reports untouched, so no server is added or removed while the
    // copied ones are being stopped.
    serversClosed_ = true;
    servers = servers_;
  }
  for (auto& [addr, srv] : servers) {
    (void)srv->Disconnect(ctx);
    publishServerClosedEvent(address::Address(addr));
  }
  {
    base::MutexLock lock(subLock_);
    for (auto& [id, ch] : subscribers_) ch->Close();
    subscribers_.clear();
    subscriptionsClosed_ = true;
  }
  // No lock is held here: SRV processing takes serversLock_, and joining under that lock could
  // wait forever.
  if (pollingRequired_ && poller_.joinable()) {
    (void)pollingDone_.Send(base::Context::Background(), true);
    poller_.join();
  }
  description::Topology prev;
  {
    base::MutexLock lock(serversLock_);
    // Read only after servers and poller have stopped, so prev is the final state and goes into
    // the closing event.
    prev = fsm_->Topology;
    fsm_ = std::make_unique<topology::fsm>();
    storeDescription(fsm_->Topology);
  }
  publishTopologyDescriptionChangedEvent(prev, description::Topology{});
  state_.store(topologyDisconnected);
  publishTopologyClosedEvent();
  return nullptr;
}

base::Error Topology::addServer(const address::Address& addr) {
  const std::string key = canonical(addr);
  // Seeds with the same canonical address share one server; the second call succeeds without doing
  // anything.
  if (servers_.contains(key)) return nullptr;
  auto srv = NewServer(addr, id_, cfg_.ConnectTimeout, cfg_.ServerOpts);
  if (base::Error err = srv->Connect(updateCallback_)) {
    // Its monitor may already wait for serversLock_: stop it outside the lock.
    disconnectRemoved(std::move(srv), base::Context::Background());
    return err;
  }
  // Only a server whose Connect succeeded enters the map.
  servers_.emplace(key, std::move(srv));
  return nullptr;
}

void Topology::disconnectRemoved(std::shared_ptr<topology::Server> srv,
                                 const base::Context& parent) {
  {
    base::MutexLock lock(removalMu_);
    // Counted before the thread starts, so the destructor cannot see zero while a task is about to
    // run.
    ++removals_;
  }
  std::thread([this, srv = std::move(srv), parent]() mutable {
    auto [ctx, cancel] = base::WithCancel(parent);
    cancel();  // the pool closes without waiting for connections in use
    (void)srv->Disconnect(ctx);
    // Drops this task's reference before the count falls, so that if it is the last one the server
    // is destroyed while the topology still exists.
    srv.reset();
    base::MutexLock lock(removalMu_);
    --removals_;
    // Notified with the lock held, so the destructor cannot leave its wait and destroy the
    // condition variable during this call.
    removalCv_.notify_all();
  }).detach();
}

void Topology::storeDescription(description::Topology t) {
  // Read before t is moved from. The version is raised last, with release order, so a reader that
  // acquires the new version also sees the new description and kind.
  const description::TopologyKind kind = t.Kind;
  desc_.store(std::make_shared<const description::Topology>(std::move(t)));
  kindView_.store(kind, std::memory_order_release);
  descVersion_.fetch_add(1, std::memory_order_release);
}

description::Topology Topology::Description() const { return *desc_.load(); }

description::TopologyKind Topology::Kind() const {
  return kindView_.load(std::memory_order_acquire);
}

void Topology::notifySubscribers(const description::Topology& t) {
  base::MutexLock lock(subLock_);
  // Each channel holds one description. Dropping an unread one before sending leaves a slow
  // subscriber with the newest, and apply never blocks on it.
  for (auto& [id, ch] : subscribers_) {
    (void)ch->TryRecv();
    (void)ch->TrySend(t);
  }
}

// ---- The update callback ----

description::Server Topology::apply(const base::Context& ctx, const description::Server& desc) {
  base::MutexLock lock(serversLock_);
  const std::string addr = canonical(desc.Addr);
  const description::Server* known = nullptr;
  for (const description::Server& s : fsm_->Topology.Servers) {
    if (canonical(s.Addr) == addr) {
      known = &s;
      break;
    }
  }
  // Reports after Disconnect, or from a server no longer in the description, change nothing and
  // publish nothing.
  if (serversClosed_ || known == nullptr) return desc;

  // known points into fsm_'s server list, so both copies are taken before fsm_->apply can alter
  // it.
  const description::Topology prev = fsm_->Topology;
  const description::Server oldDesc = *known;
  // The stored description has the newer topology version, so the late report is dropped and the
  // server gets the stored one back.
  if (driverutil::CompareTopologyVersions(oldDesc.TopologyVersion, desc.TopologyVersion) > 0) {
    return oldDesc;
  }

  auto [current, ended] = fsm_->apply(desc);
  // The event compares against ended, the description the state machine settled on, which may
  // differ from the report.
  if (!driverutil::EqualServers(oldDesc, ended)) {
    publishServerDescriptionChangedEvent(oldDesc, ended);
  }

  const topologyDiff diff = diffTopology(prev, current);
  for (const description::Server& removed : diff.Removed) {
    auto it = servers_.find(canonical(removed.Addr));
    if (it == servers_.end()) continue;
    // The task gets its own reference, so erasing the map entry does not destroy the server under
    // it.
    disconnectRemoved(it->second, ctx);
    servers_.erase(it);
    publishServerClosedEvent(removed.Addr);
  }
  for (const description::Server& added : diff.Added) (void)addServer(added.Addr);

  storeDescription(current);
  if (!equalTopologies(prev, current)) publishTopologyDescriptionChangedEvent(prev, current);
  // Sent even when the topology compares equal; only the change event above is limited to real
  // differences.
  notifySubscribers(current);
  return ended;
}

// ---- Subscriptions ----

base::Result<driver::Subscription> Topology::Subscribe() {
  if (state_.load() != topologyConnected) {
    return base::Unexpected(base::New("cannot subscribe to Topology that is not connected"));
  }
  // The current description is queued before registration, so a new subscriber has something to
  // read at once.
  auto ch = std::make_shared<base::Channel<description::Topology>>(1);
  (void)ch->TrySend(Description());
  base::MutexLock lock(subLock_);
  // Checked again under subLock_, because Disconnect may have closed the subscriptions since the
  // state check.
  if (subscriptionsClosed_) return base::Unexpected(ErrSubscribeAfterClosed);
  driver::Subscription sub{ch, currentSubscriberID_++};
  subscribers_.emplace(sub.ID, std::move(ch));
  return sub;
}

base::Error Topology::Unsubscribe(const driver::Subscription& sub) {
  base::MutexLock lock(subLock_);
  // Disconnect has already closed and dropped every channel. An unknown ID is likewise not an
  // error.
  if (subscriptionsClosed_) return nullptr;
  auto it = subscribers_.find(sub.ID);
  if (it != subscribers_.end()) {
    it->second->Close();
    subscribers_.erase(it);
  }
  return nullptr;
}

// ---- Servers ----

base::Result<std::shared_ptr<SelectedServer>> Topology::FindServer(const description::Server& d) {
  if (state_.load() != topologyConnected) return base::Unexpected(ErrTopologyClosed);
  base::MutexLock lock(serversLock_);
  auto it = servers_.find(d.Addr.Raw());
  if (it == servers_.end()) return std::shared_ptr<SelectedServer>();
  return std::make_shared<SelectedServer>(it->second, desc_.load()->Kind);
}

void Topology::RequestImmediateCheck() {
  if (state_.load() != topologyConnected) return;
  base::MutexLock lock(serversLock_);
  for (auto& [addr, srv] : servers_) srv->RequestImmediateCheck();
}

std::string Topology::String() {
  std::string servers;
  {
    base::MutexLock lock(serversLock_);
    // Every entry ends with a separator, the last included: two servers give "[{ s1 }, { s2 }, ]".
    for (auto& [addr, srv] : servers_) servers += "{ " + srv->String() + " }, ";
  }
  return "Type: " + std::string(description::String(desc_.load()->Kind)) + ", Servers: [" +
         servers + "]";
}

void Topology::setRandForTest(std::unique_ptr<rand::Rand> r) { rand_ = std::move(r); }

std::vector<std::string> Topology::serverAddressesForTest() {
  base::MutexLock lock(serversLock_);
  std::vector<std::string> out;
  for (auto& [addr, srv] : servers_) out.push_back(addr);
  return out;
}

}  // namespace quarro::topology
