/*
 * Runs the members of a replica set, or a standalone, and routers as servers inside one process.
 * Start puts the shared data in place, starts each member so that its address is known, enters it
 * in the topology, elects a primary and then starts the routers. All servers use one ClusterData;
 * the members also share one Topology, while each router gets its own. The lock mu_ guards the
 * slots, the stop flag and the restart threads, and no server is started while it is held. Slots
 * are never erased, so a member's index keeps its meaning after the lock is released.
 */
#include "testcluster/cluster.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "testcluster/auth/auth_server.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

constexpr int32_t kNewConfigIncompatible = 103;

MemberConfig ConfigOf(int id, const std::string& host, const MemberOptions& m) {
  MemberConfig c;
  c.id = id;
  c.host = host;
  c.arbiter_only = m.arbiter_only;
  c.hidden = m.hidden;
  // Both flags force 0 whatever the caller asked for: a hidden member left at the default priority
  // of 1 is configured with 0.
  c.priority = m.arbiter_only || m.hidden ? 0 : m.priority;
  c.tags = m.tags;
  return c;
}

// Where a configured host asks to be served: a socket path, or a bind address and port.
struct HostPlace {
  std::string bind;
  uint16_t port = 0;
  std::string unix_socket;
};

// A host ending in "sock" is taken whole as a socket path. Anything else needs a name and a port,
// so "[::1]:27017" gives bind "::1" and port 27017. Errors carry the code of an incompatible
// configuration, because the hosts come from a reconfiguration.
base::Result<HostPlace> PlaceOf(const std::string& host) {
  HostPlace p;
  if (host.ends_with("sock")) {
    p.unix_socket = host;
    return p;
  }
  // The last colon is the one before the port; earlier ones may belong to an IPv6 address. Without
  // a colon, name is the whole host and the next check refuses it.
  size_t colon = host.rfind(':');
  std::string_view name = std::string_view(host).substr(0, colon);
  if (colon == std::string::npos || name.empty()) {
    return base::Unexpected(CmdError(kNewConfigIncompatible,
                                     fmt::format("cannot start a member at {}: no port", host)));
  }
  std::string_view digits = std::string_view(host).substr(colon + 1);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p.port);
  // All of the text must be a number that fits 16 bits: "80x" leaves end short, 70000 sets ec, and
  // an empty port is no number. Port 0 is refused because the configuration has to name the port
  // that is really bound.
  if (ec != std::errc() || end != digits.data() + digits.size() || p.port == 0) {
    return base::Unexpected(CmdError(kNewConfigIncompatible,
                                     fmt::format("cannot start a member at {}: bad port", host)));
  }
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  p.bind = std::string(name);
  return p;
}

}  // namespace

// options_ is declared before data_ and topology_ and so is initialized first; both must read
// options_, since the parameter has been moved from.
Cluster::Cluster(ClusterOptions options)
    : options_(std::move(options)),
      data_(std::make_shared<ClusterData>(options_.wall_seconds, options_.server.history,
                                          options_.clock)),
      topology_(std::make_shared<Topology>(
          options_.repl_set.empty() ? DeploymentKind::kStandalone : DeploymentKind::kReplicaSet,
          options_.repl_set)) {}

// Also runs when Start gives up halfway, which stops the servers it had already started.
Cluster::~Cluster() { Stop(); }

ServerOptions Cluster::MemberServerOptions(const MemberOptions& m, bool first) const {
  ServerOptions o = options_.server;
  o.repl_set = options_.repl_set;
  // Two servers cannot bind the same port or socket, so just the first member inherits the shared
  // ones. The others get any free port unless their own options name one below.
  if (!first) {
    o.port = 0;
    o.unix_socket.clear();
  }
  if (m.port != 0) o.port = m.port;
  if (!m.unix_socket.empty()) o.unix_socket = m.unix_socket;
  if (m.version) o.version = *m.version;
  if (m.min_wire_version) o.min_wire_version = *m.min_wire_version;
  if (m.max_wire_version) o.max_wire_version = *m.max_wire_version;
  if (m.old_server) o.old_server = *m.old_server;
  return o;
}

base::Result<std::unique_ptr<Server>> Cluster::StartServer(ServerOptions options, int member_id) {
  ServerContext context;
  context.data = data_;
  context.topology = topology_;
  context.member_id = member_id;
  // Gives the server a way back into the cluster, for admin commands that restart or start
  // members.
  context.control = this;
  return Server::Start(std::move(options), std::move(context));
}

base::Result<std::unique_ptr<Cluster>> Cluster::Start(ClusterOptions options) {
  if (options.repl_set.empty() && options.members.size() > 1) {
    return base::Unexpected(base::New("several members need a replica set name"));
  }
  if (!options.repl_set.empty() && options.members.empty()) {
    return base::Unexpected(base::New("a replica set needs at least one member"));
  }
  // A request for routers alone stays without members; only a wholly empty one gets a standalone.
  if (options.members.empty() && options.routers == 0) options.members.emplace_back();
  std::unique_ptr<Cluster> c(new Cluster(std::move(options)));
  // The auth server and the shard data must be in the shared data before the first server starts,
  // since servers may take requests from then on.
  base::Result<std::unique_ptr<auth::AuthServer>> a =
      auth::AuthServer::Create(c->options_.server.auth_options);
  if (!a) return base::Unexpected(a.error());
  c->data_->auth = std::move(*a);
  c->data_->shards = c->options_.shards;
  c->data_->shard = c->options_.shard;
  const ClusterOptions& o = c->options_;
  bool replica_set = !o.repl_set.empty();
  for (size_t i = 0; i < o.members.size(); ++i) {
    const MemberOptions& m = o.members[i];
    Slot slot;
    slot.id = static_cast<int>(i);
    slot.server_options = c->MemberServerOptions(m, i == 0);
    base::Result<std::unique_ptr<Server>> s = c->StartServer(slot.server_options, slot.id);
    if (!s) return base::Unexpected(s.error());
    slot.address = (*s)->address();
    // A requested port of 0 is replaced by the port really bound, so that a restart comes back at
    // the same address.
    slot.server_options.port = (*s)->port();
    slot.server = std::move(*s);
    if (replica_set) {
      MemberState state = m.arbiter_only ? MemberState::kArbiter : m.start_state;
      c->topology_->AddMember(ConfigOf(slot.id, slot.address, m), state);
      c->topology_->SetLag(slot.id, m.lag_ms);
    }
    // Members started earlier are already running and can call into the cluster, so the lock is
    // needed even during Start.
    base::MutexLock lock(c->mu_);
    c->members_.push_back(std::move(slot));
  }
  // Runs after the loop so that the election sees every member.
  if (replica_set) c->topology_->ElectInitialPrimary();
  for (int i = 0; i < o.routers; ++i) {
    ServerOptions so = o.server;
    so.repl_set.clear();
    so.load_balanced = o.load_balanced;
    // The shared port and socket are free for a router only if no member took them and no router
    // came before it.
    if (i > 0 || !o.members.empty()) {
      so.port = 0;
      so.unix_socket.clear();
    }
    ServerContext context;
    context.data = c->data_;
    // A router gets no set name and a topology apart from the members' one. Its context leaves
    // control unset, so it is not handed this cluster to act on.
    context.topology = std::make_shared<Topology>(DeploymentKind::kRouter, "");
    base::Result<std::unique_ptr<Server>> s = Server::Start(so, std::move(context));
    if (!s) return base::Unexpected(s.error());
    Slot slot;
    slot.address = (*s)->address();
    slot.server_options = so;
    slot.server = std::move(*s);
    base::MutexLock lock(c->mu_);
    c->routers_.push_back(std::move(slot));
  }
  return c;
}

// A second call finds no threads and only null servers, so the destructor can follow an explicit
// Stop. The slots stay, and with them the addresses and counts.
void Cluster::Stop() {
  std::vector<std::thread> restarts;
  {
    base::MutexLock lock(mu_);
    // Set under the same lock that RestartLater takes, so no thread can be added to restarts_
    // after the swap.
    stopping_ = true;
    restarts.swap(restarts_);
  }
  stopping_cv_.notify_all();
  // Joined without mu_, which a restart needs in order to wake and see the flag. The threads use
  // this object and must end before it goes.
  for (std::thread& t : restarts) t.join();
  std::vector<std::unique_ptr<Server>> servers;
  {
    base::MutexLock lock(mu_);
    for (Slot& s : routers_) servers.push_back(std::move(s.server));
    for (Slot& s : members_) servers.push_back(std::move(s.server));
  }
  for (std::unique_ptr<Server>& s : servers) {
    // Null for a member that is away.
    if (s != nullptr) s->Stop();
  }
}

size_t Cluster::member_count() const {
  base::MutexLock lock(mu_);
  return members_.size();
}

std::vector<std::string> Cluster::MemberAddresses() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const Slot& s : members_) out.push_back(s.address);
  return out;
}

std::vector<std::string> Cluster::RouterAddresses() const {
  base::MutexLock lock(mu_);
  std::vector<std::string> out;
  for (const Slot& s : routers_) out.push_back(s.address);
  return out;
}

uint16_t Cluster::member_port(size_t i) const {
  base::MutexLock lock(mu_);
  // Read from the stored options, so the port is known even while the member is away.
  return i < members_.size() ? members_[i].server_options.port : 0;
}

uint16_t Cluster::router_port(size_t i) const {
  base::MutexLock lock(mu_);
  // Asks the server itself, because a router's stored options may still hold the requested port 0.
  return i < routers_.size() && routers_[i].server ? routers_[i].server->port() : 0;
}

Server* Cluster::member(size_t i) {
  base::MutexLock lock(mu_);
  return i < members_.size() ? members_[i].server.get() : nullptr;
}

Server* Cluster::router(size_t i) {
  base::MutexLock lock(mu_);
  return i < routers_.size() ? routers_[i].server.get() : nullptr;
}

// The pointer holds only while mu_ is held, because adding a member can move the slots.
Cluster::Slot* Cluster::SlotOf(int member_id) {
  for (Slot& s : members_) {
    if (s.id == member_id) return &s;
  }
  return nullptr;
}

// Index and id can differ: a member configured with _id 5 may sit at index 2. Topology calls take
// the id.
std::optional<int> Cluster::IdOf(size_t i) const {
  base::MutexLock lock(mu_);
  if (i >= members_.size()) return std::nullopt;
  return members_[i].id;
}

base::Error Cluster::StepDown() {
  for (const MemberConfig& m : topology_->Config()) {
    if (topology_->View(m.id).state == MemberState::kPrimary) {
      return topology_->StepDown(m.id, false);
    }
  }
  return CmdError(kNotWritablePrimary, "the replica set has no primary to step down");
}

base::Error Cluster::Elect(size_t i) {
  std::optional<int> id = IdOf(i);
  if (!id) return base::New(fmt::format("no member {}", i));
  return topology_->Elect(*id);
}

void Cluster::SetState(size_t i, MemberState state) {
  if (std::optional<int> id = IdOf(i)) topology_->SetState(*id, state);
}

void Cluster::SetLag(size_t i, int64_t lag_ms) {
  if (std::optional<int> id = IdOf(i)) topology_->SetLag(*id, lag_ms);
}

// Works in three steps: take the server out of its slot and stop it, wait without holding mu_,
// then start a new one from the stored options.
base::Error Cluster::Restart(size_t i, RestartOptions restart) {
  std::unique_ptr<Server> old;
  int id = 0;
  ServerOptions next;
  {
    base::MutexLock lock(mu_);
    if (i >= members_.size()) return base::New(fmt::format("no member {}", i));
    Slot& slot = members_[i];
    // An empty slot marks a restart under way, so a second one for the same member is refused.
    if (slot.server == nullptr) {
      return base::New(fmt::format("member {} is already away", slot.address));
    }
    old = std::move(slot.server);
    id = slot.id;
    // Overrides are written to the slot and so last through later restarts; unset ones keep the
    // current value.
    if (restart.version) slot.server_options.version = *restart.version;
    if (restart.min_wire_version) slot.server_options.min_wire_version = *restart.min_wire_version;
    if (restart.max_wire_version) slot.server_options.max_wire_version = *restart.max_wire_version;
    if (restart.old_server) slot.server_options.old_server = *restart.old_server;
    next = slot.server_options;
  }
  topology_->MarkDown(id);
  old->Stop();
  // Destroyed before the new server starts, which has to bind the same port.
  old.reset();
  {
    base::MutexLock lock(mu_);
    // Releases mu_ while waiting and ends early on Stop. The result can be ignored because
    // stopping_ is read right after.
    stopping_cv_.wait_for(lock, restart.away, [this]() REQUIRES(mu_) { return stopping_; });
    if (stopping_) return base::New("the cluster is stopping");
  }
  // Marked up before the start, so the new server finds itself present from its first answer; a
  // failed start takes this back.
  topology_->MarkUp(id);
  base::Result<std::unique_ptr<Server>> s = StartServer(next, id);
  if (!s) {
    topology_->MarkDown(id);
    return s.error();
  }
  base::MutexLock lock(mu_);
  // Stop may have emptied the slots while this server was starting. It would not find the new one,
  // so the server is stopped here.
  if (stopping_) {
    (*s)->Stop();
    return base::New("the cluster is stopping");
  }
  members_[i].server = std::move(*s);
  return nullptr;
}

base::Error Cluster::RestartLater(int member_id, RestartOptions options) {
  base::MutexLock lock(mu_);
  if (stopping_) return base::New("the cluster is stopping");
  std::optional<size_t> index;
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].id == member_id) index = i;
  }
  if (!index) return base::New(fmt::format("no member with _id {}", member_id));
  // Runs on its own thread so that the server about to be stopped can still answer the command.
  // Index and options are copied because the thread outlives this call, and it has nobody to
  // report an error to.
  restarts_.emplace_back([this, i = *index, options] { (void)Restart(i, options); });
  return nullptr;
}

base::Result<size_t> Cluster::AddMember(MemberOptions m) {
  if (topology_->kind() != DeploymentKind::kReplicaSet) {
    return base::Unexpected(base::New("members can only be added to a replica set"));
  }
  int id = 0;
  {
    base::MutexLock lock(mu_);
    // One above the highest id in use: 0, 1 and 5 give 6. Removed members keep their slots, so
    // their ids are not reused.
    for (const Slot& s : members_) id = std::max(id, s.id + 1);
  }
  Slot slot;
  slot.id = id;
  slot.server_options = MemberServerOptions(m, false);
  base::Result<std::unique_ptr<Server>> s = StartServer(slot.server_options, id);
  if (!s) return base::Unexpected(s.error());
  slot.address = (*s)->address();
  slot.server_options.port = (*s)->port();
  std::vector<MemberConfig> config = topology_->Config();
  config.push_back(ConfigOf(id, slot.address, m));
  // The server had to start first, since the configuration needs its bound address. If the
  // configuration is refused, it is stopped again.
  if (base::Error err = topology_->Reconfig(std::move(config), 0)) {
    (*s)->Stop();
    return base::Unexpected(err);
  }
  topology_->SetLag(id, m.lag_ms);
  slot.server = std::move(*s);
  base::MutexLock lock(mu_);
  members_.push_back(std::move(slot));
  return members_.size() - 1;
}

base::Error Cluster::RemoveMember(size_t i) {
  std::optional<int> id = IdOf(i);
  if (!id) return base::New(fmt::format("no member {}", i));
  std::vector<MemberConfig> config = topology_->Config();
  // Only the configuration shrinks; the slot stays, so the indexes of later members do not shift.
  std::erase_if(config, [&](const MemberConfig& c) { return c.id == *id; });
  return topology_->Reconfig(std::move(config), 0);
}

// Starts servers only and leaves the topology alone. The list is handled in order and the first
// failure ends it.
base::Error Cluster::StartMembers(const std::vector<MemberConfig>& configs) {
  for (const MemberConfig& c : configs) {
    base::Result<HostPlace> place = PlaceOf(c.host);
    if (!place) return place.error();
    ServerOptions so = options_.server;
    so.repl_set = options_.repl_set;
    so.unix_socket = place->unix_socket;
    // A member on a socket path does not listen on TCP as well.
    so.tcp = place->unix_socket.empty();
    if (so.tcp) {
      so.bind = place->bind;
      so.port = place->port;
    }
    {
      base::MutexLock lock(mu_);
      if (stopping_) return base::New("the cluster is stopping");
      // A removed member still holds its slot, so its _id counts as used here too.
      if (SlotOf(c.id) != nullptr) {
        return CmdError(kNewConfigIncompatible,
                        fmt::format("member _id {} is already used by another host", c.id));
      }
    }
    base::Result<std::unique_ptr<Server>> s = StartServer(so, c.id);
    if (!s) {
      return CmdError(kNewConfigIncompatible,
                      fmt::format("cannot start a member at {}: {}", c.host, s.error().Message()));
    }
    Slot slot;
    slot.id = c.id;
    slot.server_options = so;
    slot.address = (*s)->address();
    slot.server = std::move(*s);
    base::MutexLock lock(mu_);
    members_.push_back(std::move(slot));
  }
  return nullptr;
}

}  // namespace testcluster
