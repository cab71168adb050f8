// Topology: the client's view of one cluster. It owns one monitored Server per known host, the
// discovery state machine that folds the servers' reports into the topology description, the
// subscribers to description changes and, for a "quarrodb+srv" connection string, the SRV
// poller. The engine selects servers from it (Deployment); the client connects, disconnects and
// subscribes through the driver's capability interfaces.
//
//   auto topo = Topology::New(cfg);           // from NewConfig(client options, clock)
//   (*topo)->Connect();
//   auto srv = (*topo)->SelectServer(ctx, selector);
//   (*topo)->Disconnect(ctx);
//
// Thread-safety: every public operation may be called from any thread. Lock order: serversLock_
// before subLock_. Monitoring callbacks and log lines published from Connect, apply and SRV
// processing run while serversLock_ is held and must not call back into String, FindServer,
// RequestImmediateCheck, Connect or Disconnect. The topology must outlive its selected servers'
// use of it only for selection; a selected server keeps its Server alive by itself.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/topology.h"
#include "quarro-driver/driver/topology/server.h"
#include "quarro-driver/event/server_events.h"
#include "quarro-driver/quarro/options/any_value.h"

namespace quarro::dns {
struct Resolver;
}
namespace quarro::logger {
class Logger;
}
namespace quarro::rand {
class Rand;
}
namespace quarro::description {
class ServerSelector;
}

namespace quarro::topology {

class fsm;
class SelectedServer;

enum MonitorMode : uint8_t { AutomaticMode = 0, SingleMode = 1 };

// The topology configuration; NewConfig (topology_options.h) fills it from client options.
struct Config {
  MonitorMode Mode = AutomaticMode;
  std::string ReplicaSetName;
  std::vector<std::string> SeedList;
  // Every Server is built from all of them, in order.
  std::vector<ServerOption> ServerOpts;
  // The connection string exactly as the user wrote it (it may hold a password: never log it).
  std::string URI;
  base::Duration ConnectTimeout{0};
  // The client-wide operation timeout; carried, not used by the topology.
  std::optional<base::Duration> Timeout;
  base::Duration ServerSelectionTimeout{0};
  std::shared_ptr<const event::ServerMonitor> ServerMonitor;
  int64_t SRVMaxHosts = 0;     // 0: no limit
  std::string SRVServiceName;  // empty: the resolver's default
  bool LoadBalanced = false;
  std::shared_ptr<const logger::Logger> logger;  // null: no driver log
};

// "topology is closed", "topology is connected or connecting". A subscription after Disconnect
// fails with ErrSubscribeAfterClosed (server.h), the value the servers use.
extern const base::Error& ErrTopologyClosed;
extern const base::Error& ErrTopologyConnected;

struct topologyDiff {
  std::vector<description::Server> Added;
  std::vector<description::Server> Removed;
};
struct hostlistDiff {
  std::vector<std::string> Added;
  std::vector<std::string> Removed;
};

// Servers of `neu` whose canonical address `old` lacks (in `neu`'s order), and servers of `old`
// whose canonical address `neu` lacks (in `old`'s order).
topologyDiff diffTopology(const description::Topology& old, const description::Topology& neu);
// Hosts of the list, as written, that are not canonical addresses of t's servers; and t's
// canonical addresses the list does not name (in no particular order).
hostlistDiff diffHostList(const description::Topology& t, const std::vector<std::string>& hosts);
// Same kind and, by canonical address, the same servers (EqualServers); set name, session
// timeout, compatibility error and order are not compared.
bool equalTopologies(const description::Topology& a, const description::Topology& b);

// serverHost and serverPort of log lines: the host part of an address (the whole text when it
// does not split into host and port) and the port as a number (0 when absent).
std::pair<std::string, int64_t> logHostAndPort(const std::string& addr);

class Topology final : public driver::Deployment,
                       public driver::Connector,
                       public driver::Disconnector,
                       public driver::Subscriber {
 public:
  enum State : int64_t {
    topologyDisconnected = 0,
    topologyDisconnecting = 1,
    topologyConnected = 2,
    topologyConnecting = 3,
  };

  // With no configuration, one built by NewConfig from empty client options. A configuration
  // with a URI has it parsed (its error is returned unchanged). Publishes topology opening.
  [[nodiscard]] static base::Result<std::shared_ptr<Topology>> New(std::optional<Config> cfg);
  // New with the seed-list lookups (the URI's and the SRV poller's) answered by resolver, which
  // must outlive the topology.
  [[nodiscard]] static base::Result<std::shared_ptr<Topology>> NewWithResolver(
      std::optional<Config> cfg, const dns::Resolver& resolver);

  ~Topology() override;
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  // driver::Connector, Disconnector, Subscriber.
  [[nodiscard]] base::Error Connect() override;
  [[nodiscard]] base::Error Disconnect(const base::Context& ctx) override;
  [[nodiscard]] base::Result<driver::Subscription> Subscribe() override;
  [[nodiscard]] base::Error Unsubscribe(const driver::Subscription& sub) override;

  // driver::Deployment.
  base::Duration GetServerSelectionTimeout() const override { return cfg_.ServerSelectionTimeout; }
  description::TopologyKind Kind() const override;
  // The selection loop (selection.cpp): a SelectedServer, or the error.
  [[nodiscard]] base::Result<std::shared_ptr<driver::Server>> SelectServer(
      const base::Context& ctx, const description::ServerSelector& selector) override;
  // SelectServer's first pass on the stored description, when it chooses a server and no
  // selection log line is due; null otherwise. The one server a selector that depends on its
  // arguments only chose is remembered for the description it chose from.
  [[nodiscard]] std::shared_ptr<driver::Server> TrySelectServer(
      const std::shared_ptr<const description::ServerSelector>& selector) override;

  description::Topology Description() const;
  // The monitored server at d's address as written, with the current kind; null without an
  // error when none. ErrTopologyClosed when not connected.
  [[nodiscard]] base::Result<std::shared_ptr<SelectedServer>> FindServer(
      const description::Server& d);
  void RequestImmediateCheck();
  // "Type: <kind>, Servers: [{ <server> }, ...]".
  std::string String();

  const Config& config() const { return cfg_; }
  const description::ObjectID& id() const { return id_; }
  State state() const { return static_cast<State>(state_.load()); }

  // The update callback every Server gets.
  description::Server apply(const base::Context& ctx, const description::Server& desc);

  // Test hooks: the SRV poller's normal interval, and whether it polls at the heartbeat
  // interval.
  void setRescanSRVIntervalForTest(base::Duration d) { rescanSRVInterval_ = d; }
  bool pollHeartbeatTimeForTest() const { return pollHeartbeatTime_.load(); }
  // Replaces the generator of pick2 and the SRV shuffle, for tests. Not while selections run.
  void setRandForTest(std::unique_ptr<rand::Rand> r);
  // The monitored addresses (canonical), for tests.
  std::vector<std::string> serverAddressesForTest();

 private:
  Topology(Config cfg, const dns::Resolver& resolver);

  base::Error addServer(const address::Address& addr) REQUIRES(serversLock_);
  // Disconnects srv in a task of its own, with a context derived from parent and already
  // cancelled (its pool closes without waiting for connections in use).
  void disconnectRemoved(std::shared_ptr<topology::Server> srv, const base::Context& parent)
      EXCLUDES(removalMu_);
  void notifySubscribers(const description::Topology& t) EXCLUDES(subLock_);
  void storeDescription(description::Topology t);
  // Undoes a Connect that failed part-way.
  void abortConnect() EXCLUDES(serversLock_);

  // Selection (selection.cpp).
  [[nodiscard]] base::Result<description::ServerList> selectServerFromDescription(
      const description::ServerSelector& selector, const description::Topology& desc) const;
  [[nodiscard]] base::Result<description::ServerList> selectServerFromSubscription(
      const base::Context& ctx, base::Channel<description::Topology>& updates,
      const description::ServerSelector& selector);
  std::pair<description::Server, description::Server> pick2(
      std::vector<description::Server>& candidates);
  // The server to use of a non-empty suitable list: its one server, or the less busy of two
  // picked at random. Null without an error when the server left the topology meanwhile.
  [[nodiscard]] base::Result<std::shared_ptr<SelectedServer>> choose(
      const description::ServerList& suitable);

  // SRV polling (srv_poller.cpp).
  void pollSRVRecords(std::string host);
  bool processSRVResults(const std::vector<std::string>& hosts);

  // Events and log lines (topology_events.cpp).
  void publishTopologyOpeningEvent() const;
  void publishTopologyClosedEvent() const;
  void publishServerClosedEvent(const address::Address& addr) const;
  void publishServerDescriptionChangedEvent(const description::Server& prev,
                                            const description::Server& current) const;
  void publishTopologyDescriptionChangedEvent(const description::Topology& prev,
                                              const description::Topology& current) const;
  void logTopologyMessage(int level, const std::string& message,
                          std::vector<options::AnyValue> keys_and_values = {}) const;
  void logTopologyThirdPartyUsage() const;
  bool topologyLogEnabled(int level) const;
  // Selection log lines (selection.cpp).
  void logServerSelection(int level, const std::string& message,
                          const description::ServerSelector& selector, const base::Context& ctx,
                          std::vector<options::AnyValue> extra);
  bool selectionLogEnabled(int level) const;

  std::atomic<int64_t> state_{topologyDisconnected};
  const Config cfg_;
  std::atomic<std::shared_ptr<const description::Topology>> desc_;
  // What the per-command readers take without loading desc_, whose load spins when many threads
  // load it at once: a count raised after every store of desc_, and the kind last stored.
  std::atomic<uint64_t> descVersion_{0};
  std::atomic<description::TopologyKind> kindView_{};
  // No other topology of the process has had it: the key of the selections threads remember.
  const uint64_t serial_;

  // The last selection TrySelectServer may reuse: the description and selector it was made of
  // (held, so that neither address can be taken by another while it is remembered) and the one
  // suitable server (not held: a server that left the topology is not kept alive by it).
  struct RememberedSelection {
    std::shared_ptr<const description::Topology> desc;
    std::shared_ptr<const description::ServerSelector> selector;
    std::weak_ptr<Server> server;
    description::TopologyKind kind{};
  };
  base::Mutex selectionMu_;
  RememberedSelection remembered_ GUARDED_BY(selectionMu_);
  // remembered_ as last copied by a thread, with the version of desc_ it was made of: a thread
  // that finds it current takes neither selectionMu_ nor desc_.
  struct ThreadSelection {
    uint64_t topology = 0;  // serial_
    uint64_t version = 0;
    std::shared_ptr<const description::ServerSelector> selector{};
    std::weak_ptr<Server> server{};
    description::TopologyKind kind{};
  };
  static ThreadSelection& threadSelection(uint64_t topology);
  const dns::Resolver* dnsResolver_;
  bool pollingRequired_ = false;
  base::Channel<bool> pollingDone_{0};
  std::thread poller_;  // the SRV poller; joined by Disconnect
  base::Duration rescanSRVInterval_ = std::chrono::seconds(60);
  std::atomic<bool> pollHeartbeatTime_{false};
  std::vector<std::string> hosts_;
  updateTopologyCallback updateCallback_;
  const description::ObjectID id_;
  std::unique_ptr<rand::Rand> rand_;

  // Lock order: serversLock_ before subLock_.
  base::Mutex serversLock_ ACQUIRED_BEFORE(subLock_);
  std::unique_ptr<topology::fsm> fsm_ GUARDED_BY(serversLock_);
  std::map<std::string, std::shared_ptr<topology::Server>> servers_ GUARDED_BY(serversLock_);
  bool serversClosed_ GUARDED_BY(serversLock_) = false;

  base::Mutex subLock_;
  std::map<uint64_t, std::shared_ptr<base::Channel<description::Topology>>> subscribers_
      GUARDED_BY(subLock_);
  uint64_t currentSubscriberID_ GUARDED_BY(subLock_) = 0;
  bool subscriptionsClosed_ GUARDED_BY(subLock_) = false;

  // Disconnect tasks of servers that left; the destructor waits for them.
  base::Mutex removalMu_;
  std::condition_variable_any removalCv_;
  int removals_ GUARDED_BY(removalMu_) = 0;
};

}  // namespace quarro::topology
