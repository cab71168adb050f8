// Server: the client's handle on one monitored server address. It owns the address's connection
// pool, its heartbeat monitor task and its round-trip-time monitor; keeps the latest description;
// hands pooled connections to operations while counting them; and turns the failures operations
// meet into description changes, pool clears and immediate re-checks (ProcessError).
//
//   auto srv = NewServer(addr, topologyID, connectTimeout, {WithHeartbeatInterval(...)});
//   srv->Connect(updateFn);  ...  srv->Disconnect(ctx);
//
// Every public operation may be called from any thread. The server must outlive the connections
// it hands out.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/ticker.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/driver/topology/rtt_monitor.h"
#include "quarro-driver/event/server_events.h"

namespace quarro::logger {
class Logger;
}
namespace quarro::options {
class AnyValue;
struct DriverInfo;
}  // namespace quarro::options
namespace quarro::session {
class ClusterClock;
}
namespace quarro::driver {
struct ServerAPIOptions;
}

namespace quarro::topology {

class pool;

// The outer library's name, version and platform as the client last set them (null: none);
// every new handshake reads the value current at that time.
using DriverInfoHolder = std::atomic<std::shared_ptr<const options::DriverInfo>>;

inline constexpr int32_t wireVersion42 = 8;
inline constexpr base::Duration minHeartbeatInterval = std::chrono::milliseconds(500);

// "server is closed", "server is connected", "cannot subscribe after closeConnection".
extern const base::Error& ErrServerClosed;
extern const base::Error& ErrServerConnected;
extern const base::Error& ErrSubscribeAfterClosed;
// "server check cancelled".
extern const base::Error& errCheckCancelled;

// One hello of the monitor on a heartbeat connection.
struct monitorHelloRequest {
  // Read the next reply the server pushes instead of sending a command.
  bool streamRead = false;
  // For an awaitable hello: the last topology version and the await time.
  std::optional<description::TopologyVersion> topologyVersion;
  std::optional<int64_t> maxAwaitTimeMS;
};

// What the monitor runs on its connections. The hello command is built above this layer, so the
// client hands the monitor its handshaker and its heartbeat.
struct monitorCommands {
  // The handshaker of a new monitoring connection: a hello without authentication.
  std::function<std::shared_ptr<Handshaker>()> handshaker;
  // One hello on a connected heartbeat connection; the description of the reply.
  std::function<base::Result<description::Server>(
      const base::Context&, const std::shared_ptr<connection>&, const monitorHelloRequest&)>
      hello;
};

struct serverConfig {
  std::vector<ConnectionOption> connectionOpts;
  std::string appname;
  base::Duration heartbeatInterval = std::chrono::seconds(10);
  base::Duration connectTimeout{0};  // 0: no bound
  std::string serverMonitoringMode;  // "stream", "poll", anything else: automatic
  std::shared_ptr<const event::ServerMonitor> serverMonitor;
  bool monitoringDisabled = false;
  bool loadBalanced = false;
  uint64_t maxConns = 0;
  uint64_t minConns = 0;
  uint64_t maxConnecting = 0;
  std::shared_ptr<const event::PoolMonitor> poolMonitor;
  base::Duration poolMaxIdleTime{0};
  base::Duration poolMaintainInterval{0};
  // The client library's log; none: no log lines.
  std::shared_ptr<const logger::Logger> logger;
  monitorCommands commands;
  // Tickers and heartbeat durations; the real clock when null. Must outlive the server.
  base::Clock* clock = nullptr;
  // Run by the monitor task after each check, once the check's listener is released (tests).
  std::function<void()> checkEndedForTest;
  // Set from the client options (server_options.h); the monitor's commands are built from the
  // same values.
  std::vector<std::string> compressionOpts;
  std::shared_ptr<const driver::ServerAPIOptions> serverAPI;
  std::shared_ptr<const DriverInfoHolder> driverInfo;
  std::shared_ptr<session::ClusterClock> clusterClock;
};

using ServerOption = std::function<void(serverConfig&)>;

ServerOption WithConnectionOptions(
    std::function<std::vector<ConnectionOption>(std::vector<ConnectionOption>)> fn);
ServerOption WithHeartbeatInterval(std::function<base::Duration(base::Duration)> fn);
ServerOption WithServerMonitoringMode(std::string mode);
ServerOption WithServerMonitor(std::shared_ptr<const event::ServerMonitor> monitor);
ServerOption WithMonitoringDisabled(bool disabled);
ServerOption WithServerLoadBalanced(bool lb);
ServerOption WithMaxConnections(uint64_t n);
ServerOption WithMinConnections(uint64_t n);
ServerOption WithMaxConnecting(uint64_t n);
ServerOption WithConnectionPoolMonitor(std::shared_ptr<const event::PoolMonitor> monitor);
ServerOption WithMonitorCommands(monitorCommands commands);
ServerOption WithServerClock(base::Clock* clock);
// A hook the monitor task runs after each check, once a stop of the heartbeat listener can no
// longer reach that check.
ServerOption WithCheckEndedHookForTest(std::function<void()> hook);

// Heartbeat interval 10 s, the connect timeout, then the options in order (null ones skipped).
serverConfig newServerConfig(base::Duration connectTimeout, const std::vector<ServerOption>& opts);

// The Unknown description of addr carrying err and tv.
description::Server newServerDescriptionFromError(const address::Address& addr, base::Error err,
                                                  std::optional<description::TopologyVersion> tv);

// The connection failure inside err: a ConnectionError's wrapped error, or that of a command
// error labelled "NetworkError" that directly wraps a ConnectionError; null otherwise.
base::Error unwrapConnectionError(const base::Error& err);

class Server;

class ServerSubscription {
 public:
  std::shared_ptr<base::Channel<description::Server>> C;
  // Always null.
  base::Error Unsubscribe();

 private:
  friend class Server;
  Server* s = nullptr;
  uint64_t id = 0;
};

using updateTopologyCallback = std::function<description::Server(description::Server)>;

class Server final : public driver::Server, public driver::ErrorProcessor {
 public:
  enum State : int64_t { serverDisconnected = 0, serverDisconnecting = 1, serverConnected = 2 };

  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  [[nodiscard]] base::Error Connect(updateTopologyCallback updateCallback);
  [[nodiscard]] base::Error Disconnect(const base::Context& ctx);

  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context& ctx) override;
  std::shared_ptr<qnet::Connection> TryConnection() override;
  const driver::RTTMonitor& RTTMonitor() const override { return *rttMonitor_; }

  driver::ProcessErrorResult ProcessError(const base::Error& err, qnet::Describer* conn) override;
  void ProcessHandshakeError(const base::Error& err, uint64_t startingGenerationNumber,
                             const std::optional<description::ObjectID>& serviceID);

  description::Server Description() const;
  description::SelectedServer SelectedDescription() const;
  void RequestImmediateCheck();
  [[nodiscard]] base::Result<ServerSubscription> Subscribe();
  int64_t OperationCount() const { return operationCount_.load(); }
  State state() const { return static_cast<State>(state_.load()); }
  const std::shared_ptr<topology::pool>& connectionPool() const { return pool_; }
  // Whether an immediate-check request waits for the monitor.
  bool immediateCheckPendingForTest() const { return checkNow_.Len() > 0; }
  // A new, unconnected monitoring connection, as the monitor and the round-trip monitor make.
  std::shared_ptr<connection> monitoringConnectionForTest() const { return createConnection(); }
  // "Addr: <addr>, Type: <kind>, State: <state>", then tags, the RTTs while connected and the
  // last error.
  std::string String() const;

  // The one way a new description is stored.
  void updateDescription(description::Server d) EXCLUDES(subLock_);

 private:
  friend std::shared_ptr<Server> NewServer(address::Address, description::ObjectID, base::Duration,
                                           std::vector<ServerOption>);
  friend class ServerSubscription;
  Server(address::Address addr, description::ObjectID topologyID, serverConfig cfg);

  // The heartbeat listener: stopping it aborts the check in flight.
  void stopHeartbeatListener() EXCLUDES(listenerMu_);
  void update();
  bool wait(base::Ticker& heartbeat, base::Ticker& rateLimiter);
  std::pair<description::Server, base::Error> checkServerWithSignal();
  std::pair<description::Server, base::Error> check(const base::Context& ctx);
  base::Result<description::Server> doHandshake(const base::Context& ctx);
  base::Error setupHeartbeatConnection(const base::Context& ctx);
  std::shared_ptr<connection> createConnection() const;
  // The operation-side handle over a pooled connection checked out for an operation.
  std::shared_ptr<qnet::Connection> checkedOutHandle(std::shared_ptr<connection> pooled);
  base::Error runRTTHello(const base::Context& ctx, const std::shared_ptr<connection>& conn) const;
  bool isStreamable() const;
  bool isStreamingEnabled() const;
  bool streamable() const { return isStreamingEnabled() && isStreamable(); }
  base::Duration getHeartbeatTimeout() const;
  void closeSubscriptions() EXCLUDES(subLock_);
  void storeDescription(description::Server d);
  driver::ProcessErrorResult markUnknownFromStateChange(
      const base::Error& err, const std::optional<description::TopologyVersion>& errTV,
      bool shuttingDown, const std::optional<description::VersionRange>& wire,
      const std::optional<description::ObjectID>& serviceID,
      const std::optional<description::TopologyVersion>& chosen);
  base::Clock& clock() const;

  // Log lines of the server, written when its log is enabled at debug level for the topology.
  bool mustLogServerMessage() const;
  void logServerMessage(const std::string& message,
                        const std::vector<options::AnyValue>& extra) const;
  void publishServerOpeningEvent() const;
  void publishServerHeartbeatStartedEvent(const std::string& connectionID, bool awaited) const;
  void publishServerHeartbeatSucceededEvent(const std::string& connectionID,
                                            base::Duration duration, bool awaited,
                                            const description::Server& desc) const;
  void publishServerHeartbeatFailedEvent(const std::string& connectionID, base::Duration duration,
                                         const base::Error& err, bool awaited) const;

  std::atomic<int64_t> state_{serverDisconnected};
  std::atomic<int64_t> operationCount_{0};
  serverConfig cfg_;
  address::Address address_;
  std::shared_ptr<topology::pool> pool_;
  base::Context doneCtx_;
  base::CancelFunc closeDone_;
  base::Channel<bool> checkNow_{1};
  std::thread monitor_;
  std::atomic<std::shared_ptr<const description::Server>> desc_;
  std::atomic<std::shared_ptr<const updateTopologyCallback>> updateTopologyCallback_;
  description::ObjectID topologyID_{};

  base::Mutex subLock_;
  std::map<uint64_t, std::shared_ptr<base::Channel<description::Server>>> subscribers_
      GUARDED_BY(subLock_);
  uint64_t currentSubscriberID_ GUARDED_BY(subLock_) = 0;
  bool subscriptionsClosed_ GUARDED_BY(subLock_) = false;

  // The heartbeat connection: the monitor task's; a stop of the heartbeat listener may close the
  // one the check in flight began on.
  std::shared_ptr<connection> conn_;
  // The heartbeat listener of the check in flight. A stop marks the connection the check began
  // on before it ends the check's context, and the check waits for that mark before it is over.
  base::Mutex listenerMu_;
  std::condition_variable_any listenerCv_;  // signalled when a stop has marked its connection
  bool checkRunning_ GUARDED_BY(listenerMu_) = false;
  bool checkStopped_ GUARDED_BY(listenerMu_) = false;  // at most one stop acts on a check
  bool stopMarking_ GUARDED_BY(listenerMu_) = false;
  base::CancelFunc checkCancel_ GUARDED_BY(listenerMu_);
  std::shared_ptr<connection> checkConn_ GUARDED_BY(listenerMu_);  // the check's first; or null

  // Serialises error processing and the monitor's description updates; it guards no member. Lock
  // order: processErrorLock_ first, then (through the update callback) the topology's
  // serversLock_, subLock_, the pool's locks and listenerMu_.
  base::Mutex processErrorLock_ ACQUIRED_BEFORE(subLock_, listenerMu_);
  std::unique_ptr<rttMonitor> rttMonitor_;
  std::once_flag monitorOnce_;
};

// A monitored server as server selection hands it out: the server together with the kind of the
// topology it was selected from. Operations reach the server's connections, its round-trip
// monitor and its error processing through it; everything else through `Server`.
class SelectedServer final : public driver::Server, public driver::ErrorProcessor {
 public:
  SelectedServer(std::shared_ptr<topology::Server> server, description::TopologyKind kind)
      : Server(std::move(server)), Kind(kind) {}

  std::shared_ptr<topology::Server> Server;
  description::TopologyKind Kind;

  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context& ctx) override {
    return Server->Connection(ctx);
  }
  std::shared_ptr<qnet::Connection> TryConnection() override { return Server->TryConnection(); }
  driver::ErrorProcessor* errorProcessor() override { return this; }
  const driver::RTTMonitor& RTTMonitor() const override { return Server->RTTMonitor(); }
  driver::ProcessErrorResult ProcessError(const base::Error& err, qnet::Describer* conn) override {
    return Server->ProcessError(err, conn);
  }
  // The server's current description with this selection's topology kind.
  description::SelectedServer Description() const;
  int64_t OperationCount() const { return Server->OperationCount(); }
};

std::shared_ptr<Server> NewServer(address::Address addr, description::ObjectID topologyID,
                                  base::Duration connectTimeout, std::vector<ServerOption> opts);

// NewServer then Connect; null and Connect's error when that fails.
base::Result<std::shared_ptr<Server>> ConnectServer(address::Address addr,
                                                    updateTopologyCallback updateCallback,
                                                    description::ObjectID topologyID,
                                                    base::Duration connectTimeout,
                                                    std::vector<ServerOption> opts);

}  // namespace quarro::topology
