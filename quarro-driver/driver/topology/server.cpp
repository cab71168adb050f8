/*
 * Keeps the client's view of one server and hands out pooled connections to it. While connected, a
 * monitor thread loops over heartbeat checks on its own connection, and each result goes through
 * updateDescription(), which makes the pool ready, runs the topology callback, stores the snapshot
 * and feeds subscribers. Errors met by operations and by pool handshakes change the same
 * description and clear the pool, under processErrorLock_, and may abort the running check.
 * Connect() must succeed before connections or subscriptions are given out, and Disconnect() or
 * the destructor ends the thread before the RTT monitor is shut down.
 */
#include "quarro-driver/driver/topology/server.h"

#include "base/duration.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/driver/topology/monitor_events.h"
#include "quarro-driver/driver/topology/pool.h"
#include "quarro-driver/driver/topology/topology_internal.h"
#include "quarro-driver/internal/driverutil/faas.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/quarro/address/hostport.h"

namespace quarro::topology {

const base::Error& ErrServerClosed = base::Sentinel(base::New("server is closed"));
const base::Error& ErrServerConnected = base::Sentinel(base::New("server is connected"));
const base::Error& ErrSubscribeAfterClosed =
    base::Sentinel(base::New("cannot subscribe after closeConnection"));
// Stays between check() and update(): it stands in for a description when a check that began on a
// cancelled connection fails to replace it. update() then stores nothing and leaves the pool
// alone.
const base::Error& errCheckCancelled = base::Sentinel(base::New("server check cancelled"));

namespace {

std::string serverStateString(int64_t state) {
  switch (state) {
    case Server::serverDisconnected:
      return "Disconnected";
    case Server::serverDisconnecting:
      return "Disconnecting";
    case Server::serverConnected:
      return "Connected";
    default:
      return "";
  }
}

// A known version is older than an incoming one when either is absent, their processes differ,
// or its counter is smaller.
bool topologyVersionOlder(const std::optional<description::TopologyVersion>& known,
                          const std::optional<description::TopologyVersion>& incoming) {
  if (!known || !incoming) return true;
  if (known->ProcessID != incoming->ProcessID) return true;
  // The comparison is strict: with one process, known counter 5 against incoming 5 gives false, so
  // an error that carries the version already held is not acted on twice. Incoming 6 gives true.
  return known->Counter < incoming->Counter;
}

// Decides whether update() may retry a failed heartbeat at once. Besides the two context errors it
// accepts a socket error that reports a timeout.
bool isTimeoutOrContextError(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded)) return true;
  const auto* sock = base::As<driver::SocketError>(err);
  return sock != nullptr && sock->Timeout();
}

bool isContextError(const base::Error& err) {
  return base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded);
}

// Takes the error by value because it peels off one ConnectionError layer in place. After that
// only the outermost type is examined, so a version buried deeper yields nullopt and the resulting
// description carries none.
std::optional<description::TopologyVersion> extractTopologyVersion(base::Error err) {
  if (const auto* ce = dynamic_cast<const ConnectionError*>(err.get())) err = ce->Wrapped;
  if (const auto* e = dynamic_cast<const driver::Error*>(err.get())) return e->topology_version;
  if (const auto* wce = dynamic_cast<const driver::WriteCommandError*>(err.get())) {
    if (wce->write_concern_error) return wce->write_concern_error->topology_version;
  }
  return std::nullopt;
}

base::Duration since(base::Clock& clock, base::MonotonicTime start) {
  return std::chrono::duration_cast<base::Duration>(clock.Monotonic() - start);
}

void appendStrings(std::vector<uint8_t>& dst, std::string_view key,
                   const std::vector<std::string>& items) {
  // A BSON array is a document keyed by decimal index, so {"a", "b"} is written as "0": "a", "1":
  // "b". The returned offset lets AppendArrayEnd fill in the length once the items are written.
  const int32_t at = bsoncore::AppendArrayElementStart(dst, key);
  for (size_t i = 0; i < items.size(); ++i) {
    bsoncore::AppendStringElement(dst, std::to_string(i), items[i]);
  }
  (void)bsoncore::AppendArrayEnd(dst, at);
}

void appendOptionalObjectID(std::vector<uint8_t>& dst, std::string_view key,
                            const std::optional<description::ObjectID>& id) {
  if (id) {
    bsoncore::AppendObjectIDElement(dst, key, *id);
  } else {
    bsoncore::AppendNullElement(dst, key);
  }
}

// The "reply" of a heartbeat log line: the description as the record codec writes it (every
// field under its lower-cased name, durations as nanoseconds, unsigned 32-bit numbers as 64-bit
// integers, absent optional values as null), followed by "ok": 1 without a LastError, else 0.
// The error itself is written as its text.
std::string heartbeatReplyText(const description::Server& d) {
  std::vector<uint8_t> doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendStringElement(doc, "addr", d.Addr.Raw());
  appendStrings(doc, "arbiters", *d.Arbiters);
  bsoncore::AppendInt64Element(doc, "averagertt", d.AverageRTT.count());
  bsoncore::AppendBooleanElement(doc, "averagerttset", d.AverageRTTSet);
  appendStrings(doc, "compression", *d.Compression);
  bsoncore::AppendStringElement(doc, "canonicaladdr", d.CanonicalAddr.Raw());
  bsoncore::AppendObjectIDElement(doc, "electionid", d.ElectionID);
  bsoncore::AppendInt64Element(doc, "heartbeatinterval", d.HeartbeatInterval.count());
  bsoncore::AppendBooleanElement(doc, "hellook", d.HelloOK);
  appendStrings(doc, "hosts", *d.Hosts);
  bsoncore::AppendBooleanElement(doc, "iscryptd", d.IsCryptd);
  if (d.LastError) {
    bsoncore::AppendStringElement(doc, "lasterror", d.LastError.Message());
  } else {
    bsoncore::AppendNullElement(doc, "lasterror");
  }
  bsoncore::AppendDateTimeElement(doc, "lastupdatetime", d.LastUpdateTime.UnixMilli());
  bsoncore::AppendDateTimeElement(doc, "lastwritetime", d.LastWriteTime.UnixMilli());
  bsoncore::AppendInt64Element(doc, "maxbatchcount", d.MaxBatchCount);
  bsoncore::AppendInt64Element(doc, "maxdocumentsize", d.MaxDocumentSize);
  bsoncore::AppendInt64Element(doc, "maxmessagesize", d.MaxMessageSize);
  {
    // Members are addresses rather than strings, so appendStrings() cannot take them and the same
    // index-keyed layout is written out here.
    const int32_t at = bsoncore::AppendArrayElementStart(doc, "members");
    for (size_t i = 0; i < d.Members->size(); ++i) {
      bsoncore::AppendStringElement(doc, std::to_string(i), (*d.Members)[i].Raw());
    }
    (void)bsoncore::AppendArrayEnd(doc, at);
  }
  appendStrings(doc, "passives", *d.Passives);
  bsoncore::AppendBooleanElement(doc, "passive", d.Passive);
  bsoncore::AppendStringElement(doc, "primary", d.Primary.Raw());
  bsoncore::AppendBooleanElement(doc, "readonly", d.ReadOnly);
  appendOptionalObjectID(doc, "serviceid", d.ServiceID);
  if (d.SessionTimeoutMinutes) {
    bsoncore::AppendInt64Element(doc, "sessiontimeoutminutes", *d.SessionTimeoutMinutes);
  } else {
    bsoncore::AppendNullElement(doc, "sessiontimeoutminutes");
  }
  bsoncore::AppendStringElement(doc, "setname", d.SetName);
  bsoncore::AppendInt64Element(doc, "setversion", d.SetVersion);
  {
    const int32_t at = bsoncore::AppendArrayElementStart(doc, "tags");
    const std::vector<tag::Tag>& tags = d.Tags->Tags();
    for (size_t i = 0; i < tags.size(); ++i) {
      // Each tag becomes its own document with a name and a value, which keeps the order of the
      // tags and any repeated names. A tag dc=ny at position 0 is written as "0": {"name": "dc",
      // "value": "ny"}.
      const int32_t t = bsoncore::AppendDocumentElementStart(doc, std::to_string(i));
      bsoncore::AppendStringElement(doc, "name", tags[i].Name);
      bsoncore::AppendStringElement(doc, "value", tags[i].Value);
      (void)bsoncore::AppendDocumentEnd(doc, t);
    }
    (void)bsoncore::AppendArrayEnd(doc, at);
  }
  if (d.TopologyVersion) {
    const int32_t at = bsoncore::AppendDocumentElementStart(doc, "topologyversion");
    bsoncore::AppendObjectIDElement(doc, "processid", d.TopologyVersion->ProcessID);
    bsoncore::AppendInt64Element(doc, "counter", d.TopologyVersion->Counter);
    (void)bsoncore::AppendDocumentEnd(doc, at);
  } else {
    bsoncore::AppendNullElement(doc, "topologyversion");
  }
  bsoncore::AppendInt64Element(doc, "kind", static_cast<int64_t>(d.Kind));
  if (d.WireVersion) {
    const int32_t at = bsoncore::AppendDocumentElementStart(doc, "wireversion");
    bsoncore::AppendInt32Element(doc, "min", d.WireVersion->Min);
    bsoncore::AppendInt32Element(doc, "max", d.WireVersion->Max);
    (void)bsoncore::AppendDocumentEnd(doc, at);
  } else {
    bsoncore::AppendNullElement(doc, "wireversion");
  }
  bsoncore::AppendInt32Element(doc, "ok", d.LastError ? 0 : 1);
  (void)bsoncore::AppendDocumentEnd(doc, start);
  return bsoncore::Document(doc).String();
}

}  // namespace

// ---- Options ----

ServerOption WithConnectionOptions(
    std::function<std::vector<ConnectionOption>(std::vector<ConnectionOption>)> fn) {
  // fn receives the options gathered so far and its result replaces them, so options given earlier
  // survive only if fn passes them on.
  return [fn = std::move(fn)](serverConfig& c) { c.connectionOpts = fn(c.connectionOpts); };
}
ServerOption WithHeartbeatInterval(std::function<base::Duration(base::Duration)> fn) {
  // fn sees the value in force at that point, which is the 10 second default unless an earlier
  // option changed it.
  return [fn = std::move(fn)](serverConfig& c) { c.heartbeatInterval = fn(c.heartbeatInterval); };
}
ServerOption WithServerMonitoringMode(std::string mode) {
  return [mode = std::move(mode)](serverConfig& c) { c.serverMonitoringMode = mode; };
}
ServerOption WithServerMonitor(std::shared_ptr<const event::ServerMonitor> monitor) {
  return [monitor = std::move(monitor)](serverConfig& c) { c.serverMonitor = monitor; };
}
ServerOption WithMonitoringDisabled(bool disabled) {
  return [disabled](serverConfig& c) { c.monitoringDisabled = disabled; };
}
ServerOption WithServerLoadBalanced(bool lb) {
  return [lb](serverConfig& c) { c.loadBalanced = lb; };
}
ServerOption WithMaxConnections(uint64_t n) {
  return [n](serverConfig& c) { c.maxConns = n; };
}
ServerOption WithMinConnections(uint64_t n) {
  return [n](serverConfig& c) { c.minConns = n; };
}
ServerOption WithMaxConnecting(uint64_t n) {
  return [n](serverConfig& c) { c.maxConnecting = n; };
}
ServerOption WithConnectionPoolMonitor(std::shared_ptr<const event::PoolMonitor> monitor) {
  return [monitor = std::move(monitor)](serverConfig& c) { c.poolMonitor = monitor; };
}
ServerOption WithMonitorCommands(monitorCommands commands) {
  return [commands = std::move(commands)](serverConfig& c) { c.commands = commands; };
}
ServerOption WithServerClock(base::Clock* clock) {
  // The pointer is not owned: the clock must outlive the server, whose monitor thread and contexts
  // use it. Null selects the real clock, see Server::clock().
  return [clock](serverConfig& c) { c.clock = clock; };
}
ServerOption WithCheckEndedHookForTest(std::function<void()> hook) {
  // The hook runs on the monitor thread after a check has ended and before its result is stored,
  // so at that moment Description() does not show the result yet.
  return [hook = std::move(hook)](serverConfig& c) { c.checkEndedForTest = hook; };
}

serverConfig newServerConfig(base::Duration connectTimeout, const std::vector<ServerOption>& opts) {
  serverConfig cfg;
  // Defaults are set before the options run, so an option can override them. Options apply in the
  // order given and, for plain values, the last one wins; empty options are skipped.
  cfg.heartbeatInterval = std::chrono::seconds(10);
  cfg.connectTimeout = connectTimeout;
  for (const ServerOption& opt : opts) {
    if (opt) opt(cfg);
  }
  return cfg;
}

description::Server newServerDescriptionFromError(const address::Address& addr, base::Error err,
                                                  std::optional<description::TopologyVersion> tv) {
  // Starting from a default description drops everything learned earlier about the server. The
  // topology version is the one thing passed in, so that later errors can still be compared with
  // this one.
  description::Server d = description::NewDefaultServer(addr);
  d.LastError = std::move(err);
  d.TopologyVersion = tv;
  return d;
}

// Returns the cause beneath a connection failure, or null when err is not one; callers use the
// null as their test. It recognises a ConnectionError itself, and a driver::Error labelled
// "NetworkError" that directly wraps one. A null err gives null, which update() relies on after a
// successful check.
base::Error unwrapConnectionError(const base::Error& err) {
  if (const auto* ce = dynamic_cast<const ConnectionError*>(err.get())) return ce->Wrapped;
  if (const auto* e = dynamic_cast<const driver::Error*>(err.get())) {
    if (e->HasErrorLabel("NetworkError")) {
      if (const auto* ce = dynamic_cast<const ConnectionError*>(e->wrapped.get())) {
        return ce->Wrapped;
      }
    }
  }
  return nullptr;
}

// Closing the channel ends a receiver waiting on it. A second call finds no entry and does
// nothing, but the subscription holds a plain pointer, so the server must still exist.
base::Error ServerSubscription::Unsubscribe() {
  if (s == nullptr) return nullptr;
  base::MutexLock lock(s->subLock_);
  // closeSubscriptions() has already closed and dropped the channels by then.
  if (s->subscriptionsClosed_) return nullptr;
  auto it = s->subscribers_.find(id);
  if (it != s->subscribers_.end()) {
    it->second->Close();
    s->subscribers_.erase(it);
  }
  return nullptr;
}

// ---- Lifecycle ----

std::shared_ptr<Server> NewServer(address::Address addr, description::ObjectID topologyID,
                                  base::Duration connectTimeout, std::vector<ServerOption> opts) {
  return std::shared_ptr<Server>(
      new Server(std::move(addr), topologyID, newServerConfig(connectTimeout, opts)));
}

base::Result<std::shared_ptr<Server>> ConnectServer(address::Address addr,
                                                    updateTopologyCallback updateCallback,
                                                    description::ObjectID topologyID,
                                                    base::Duration connectTimeout,
                                                    std::vector<ServerOption> opts) {
  auto srv = NewServer(std::move(addr), topologyID, connectTimeout, std::move(opts));
  // When Connect() fails after the state change, srv is the last owner. Its destructor sees the
  // connected state and runs Disconnect(), which joins the monitor thread if one was started.
  if (base::Error err = srv->Connect(std::move(updateCallback))) return base::Unexpected(err);
  return srv;
}

Server::Server(address::Address addr, description::ObjectID topologyID, serverConfig cfg)
    : cfg_(std::move(cfg)), address_(std::move(addr)), topologyID_(topologyID) {
  // doneCtx_ carries the configured clock and ends once, through closeDone_. The monitor loop and
  // its waits watch it, but a running check does not; see checkServerWithSignal().
  auto [done, closeDone] = base::WithCancel(base::WithClock(base::Context::Background(), clock()));
  doneCtx_ = std::move(done);
  closeDone_ = std::move(closeDone);
  // Stored before the monitors and the pool are built, since desc_ is dereferenced without a null
  // test by its readers.
  desc_.store(std::make_shared<const description::Server>(description::NewDefaultServer(address_)));

  rttConfig rc;
  rc.interval = cfg_.heartbeatInterval;
  rc.connectTimeout = cfg_.connectTimeout;
  rc.clock = cfg_.clock;
  // These callbacks, like the pool's handshakeErrFn below, capture this without owning it. The
  // destructor therefore disconnects the RTT monitor and closes the pool before the members go
  // away.
  rc.createConnectionFn = [this] { return createConnection(); };
  rc.createOperationFn = [this](const base::Context& ctx, const std::shared_ptr<connection>& c) {
    return runRTTHello(ctx, c);
  };
  rttMonitor_ = std::make_unique<rttMonitor>(std::move(rc));

  poolConfig pc;
  pc.Address = address_;
  pc.MinPoolSize = cfg_.minConns;
  pc.MaxPoolSize = cfg_.maxConns;
  pc.MaxConnecting = cfg_.maxConnecting;
  pc.MaxIdleTime = cfg_.poolMaxIdleTime;
  pc.MaintainInterval = cfg_.poolMaintainInterval;
  pc.LoadBalanced = cfg_.loadBalanced;
  pc.PoolMonitor = cfg_.poolMonitor;
  pc.Logger = cfg_.logger;
  pc.ConnectTimeout = cfg_.connectTimeout;
  pc.handshakeErrFn = [this](const base::Error& err, uint64_t generation,
                             const std::optional<description::ObjectID>& serviceID) {
    ProcessHandshakeError(err, generation, serviceID);
  };
  pool_ = pool::New(std::move(pc), cfg_.connectionOpts);
  // Comes last, while conn_ is still null, so the log line for the opening carries no connection
  // ids. The event is published on construction, not on Connect().
  publishServerOpeningEvent();
}

Server::~Server() {
  // A server that was never connected, or was already disconnected, skips this and only runs the
  // teardown steps below.
  if (state_.load() == serverConnected) (void)Disconnect(base::Context::Background());
  closeDone_();
  // The thread uses rttMonitor_ in its checks and may start it from update(), so it has to be gone
  // before the RTT monitor is disconnected.
  if (monitor_.joinable()) monitor_.join();
  rttMonitor_->disconnect();
  pool_->close(base::Context::Background());
}

base::Clock& Server::clock() const {
  return cfg_.clock != nullptr ? *cfg_.clock : base::RealClock();
}

base::Error Server::Connect(updateTopologyCallback updateCallback) {
  int64_t expected = serverDisconnected;
  // The exchange lets one caller through, and only from the disconnected state. A second
  // Connect(), or one made while Disconnect() is still at work, gets ErrServerConnected.
  if (!state_.compare_exchange_strong(expected, serverConnected)) return ErrServerConnected;
  description::Server d = description::NewDefaultServer(address_);
  // This kind is final for a load balancer: no monitor thread is started below and
  // updateDescription() returns at once.
  if (cfg_.loadBalanced) d.Kind = description::ServerKindLoadBalancer;
  desc_.store(std::make_shared<const description::Server>(std::move(d)));
  // The callback must be in place before the thread starts, or the first check's result could miss
  // the topology.
  updateTopologyCallback_.store(
      updateCallback ? std::make_shared<const updateTopologyCallback>(std::move(updateCallback))
                     : nullptr);
  if (!cfg_.monitoringDisabled && !cfg_.loadBalanced) {
    monitor_ = std::thread([this] { update(); });
  }
  return pool_->ready();
}

// The order matters. The callback is dropped first so that later updates no longer reach the
// topology, then the loop is told to end and the running check is aborted. Only then is the thread
// joined, and the RTT monitor goes last because the thread may use it until its end. A caller that
// loses the state exchange gets ErrServerClosed and does not wait for the winner.
base::Error Server::Disconnect(const base::Context& ctx) {
  int64_t expected = serverConnected;
  if (!state_.compare_exchange_strong(expected, serverDisconnecting)) return ErrServerClosed;
  updateTopologyCallback_.store(nullptr);
  closeDone_();
  // Ending doneCtx_ does not reach a check in progress, whose context is detached from it. Without
  // this call the join below could wait for a whole heartbeat timeout.
  stopHeartbeatListener();
  pool_->close(ctx);
  if (monitor_.joinable()) monitor_.join();
  rttMonitor_->disconnect();
  state_.store(serverDisconnected);
  return nullptr;
}

base::Result<std::shared_ptr<qnet::Connection>> Server::Connection(const base::Context& ctx) {
  if (state_.load() != serverConnected) return base::Unexpected(ErrServerClosed);
  // Counted before the checkout, so an operation still waiting for a connection weighs in as load
  // too. A failed checkout takes the count back; otherwise the handle's callback does.
  operationCount_.fetch_add(1);
  auto pooled = pool_->checkOut(ctx);
  if (!pooled) {
    operationCount_.fetch_sub(1);
    return base::Unexpected(pooled.error());
  }
  return checkedOutHandle(std::move(*pooled));
}

// Variant of Connection() that settles for an idle pooled connection. A server that is not
// connected and a pool with nothing idle both give null, with no error to tell them apart.
std::shared_ptr<qnet::Connection> Server::TryConnection() {
  if (state_.load() != serverConnected) return nullptr;
  operationCount_.fetch_add(1);
  std::shared_ptr<connection> pooled = pool_->tryCheckOutIdle();
  if (!pooled) {
    operationCount_.fetch_sub(1);
    return nullptr;
  }
  return checkedOutHandle(std::move(pooled));
}

std::shared_ptr<qnet::Connection> Server::checkedOutHandle(std::shared_ptr<connection> pooled) {
  auto handle = std::make_shared<topology::Connection>(std::move(pooled),
                                                       [this] { operationCount_.fetch_sub(1); });
  // One object fills the five capability slots as a plain pointer; its lifetime rests on the
  // shared handle passed beside it.
  topology::Connection* h = handle.get();
  return std::make_shared<qnet::Connection>(std::static_pointer_cast<qnet::ReadWriteCloser>(handle),
                                            qnet::Connection::Capabilities{h, h, h, h, h});
}

// Copies an immutable snapshot that is replaced as a whole, so callers need no lock and never see
// a half-written description.
description::Server Server::Description() const { return *desc_.load(); }

description::SelectedServer Server::SelectedDescription() const {
  description::SelectedServer s;
  static_cast<description::Server&>(s) = Description();
  s.Kind = description::TopologyKindSingle;
  return s;
}

// Does not block: if the channel cannot take the request now, it is dropped. wait() consumes it,
// and its rate limiter still spaces the checks.
void Server::RequestImmediateCheck() { (void)checkNow_.TrySend(true); }

base::Result<ServerSubscription> Server::Subscribe() {
  if (state_.load() != serverConnected) return base::Unexpected(ErrSubscribeAfterClosed);
  // Room for one value is enough because updateDescription() replaces an unread description. The
  // channel is seeded with the current one so that a new subscriber need not wait for the next
  // check.
  auto ch = std::make_shared<base::Channel<description::Server>>(1);
  (void)ch->TrySend(Description());
  base::MutexLock lock(subLock_);
  // Tested again under the lock, since the monitor may have ended after the state was read above.
  // A channel added after that would not be closed by closeSubscriptions().
  if (subscriptionsClosed_) return base::Unexpected(ErrSubscribeAfterClosed);
  ServerSubscription sub;
  sub.C = ch;
  sub.s = this;
  sub.id = currentSubscriberID_++;
  subscribers_[sub.id] = std::move(ch);
  return sub;
}

void Server::closeSubscriptions() {
  base::MutexLock lock(subLock_);
  for (auto& [id, ch] : subscribers_) ch->Close();
  subscribers_.clear();
  // Set under the same lock as the clearing, so Subscribe() either registers in time to be closed
  // here or is refused.
  subscriptionsClosed_ = true;
}

std::string Server::String() const {
  // Description and state are two separate reads, so during a change the text can combine values
  // from different moments.
  const description::Server d = Description();
  const int64_t state = state_.load();
  std::string out = "Addr: " + address_.String() +
                    ", Type: " + std::string(description::String(d.Kind)) +
                    ", State: " + serverStateString(state);
  if (!d.Tags->Tags().empty()) {
    std::string tags;
    // Tags dc=ny and rack=1 come out as ", Tag sets: dc=ny,rack=1".
    for (const tag::Tag& t : d.Tags->Tags()) {
      if (!tags.empty()) tags += ",";
      tags += t.Name + "=" + t.Value;
    }
    out += ", Tag sets: " + tags;
  }
  if (state == serverConnected) {
    out += ", Average RTT: " + base::FormatDuration(d.AverageRTT) +
           ", Min RTT: " + base::FormatDuration(rttMonitor_->Min());
  }
  if (d.LastError) out += ", Last error: " + d.LastError.Message();
  return out;
}

// The one route by which a new description reaches desc_ once connected. The heartbeat loop and
// both error handlers call it with processErrorLock_ held, so that the description and the pool
// change together.
void Server::updateDescription(description::Server d) {
  if (cfg_.loadBalanced) return;
  try {
    // Done before the callback tells the topology about the server; otherwise an operation could
    // select it while its pool is not ready yet.
    if (d.Kind != description::ServerKind::Unknown) (void)pool_->ready();
    // The callback may hand back a changed description, and that one is stored and sent to
    // subscribers. If it throws, desc_ keeps its former value.
    if (auto cb = updateTopologyCallback_.load()) d = (*cb)(std::move(d));
    auto stored = std::make_shared<const description::Server>(std::move(d));
    desc_.store(stored);
    base::MutexLock lock(subLock_);
    // Taking out an unread value first makes room for the new one, so a slow subscriber skips
    // intermediate descriptions but finds the newest. subLock_ keeps Unsubscribe() from closing a
    // channel in the middle of this.
    for (auto& [id, ch] : subscribers_) {
      (void)ch->TryRecv();
      (void)ch->TrySend(*stored);
    }
  } catch (...) {
    // A failing topology callback ends this update only.
  }
}

// ---- Error processing ----

driver::ProcessErrorResult Server::markUnknownFromStateChange(
    const base::Error& err, const std::optional<description::TopologyVersion>& errTV,
    bool shuttingDown, const std::optional<description::VersionRange>& wire,
    const std::optional<description::ObjectID>& serviceID,
    const std::optional<description::TopologyVersion>& chosen) {
  // An error that is no newer than what is already known describes a state that has been dealt
  // with, so neither the description nor the pool is touched.
  if (!topologyVersionOlder(chosen, errTV)) return driver::ProcessErrorResult::NoChange;
  updateDescription(newServerDescriptionFromError(address_, err, errTV));
  // The server is probably changing roles, so its new state is looked up without waiting for the
  // next heartbeat tick.
  RequestImmediateCheck();
  // Otherwise the pooled connections are kept. An unknown wire version counts as an old one: with
  // a null conn in ProcessError(), wire is absent and the pool is cleared even if the server is
  // not shutting down.
  if (shuttingDown || !wire || wire->Max < wireVersion42) {
    pool_->clear(err, serviceID);
    return driver::ProcessErrorResult::ConnectionPoolCleared;
  }
  return driver::ProcessErrorResult::ServerMarkedUnknown;
}

// Turns an operation's error into a change of server state. State-change replies are tried first,
// as command errors and then as write concern errors, and whatever is left counts only if it is a
// connection failure. A null error or a stale connection changes nothing, and conn may be null.
driver::ProcessErrorResult Server::ProcessError(const base::Error& err, qnet::Describer* conn) {
  if (!err || (conn != nullptr && conn->Stale())) return driver::ProcessErrorResult::NoChange;
  // Held across the description change and the pool clear, so that the heartbeat loop cannot store
  // a result between them. Within it, subLock_ and listenerMu_ are taken, never the other way
  // round.
  base::MutexLock lock(processErrorLock_);
  const description::Server connDesc =
      conn != nullptr ? conn->Description() : description::Server{};
  const std::optional<description::VersionRange> wire = connDesc.WireVersion;
  const std::optional<description::ObjectID> serviceID = connDesc.ServiceID;

  // The error is measured against the newer of the server's and the connection's versions. With
  // one process, stored counter 3 and connection counter 5 give 5, so an error carrying 4 is
  // ignored and one carrying 6 is acted on.
  std::optional<description::TopologyVersion> chosen = Description().TopologyVersion;
  if (connDesc.TopologyVersion && topologyVersionOlder(chosen, connDesc.TopologyVersion)) {
    chosen = connDesc.TopologyVersion;
  }

  if (const auto* cmdErr = dynamic_cast<const driver::Error*>(err.get())) {
    if (cmdErr->NodeIsRecovering() || cmdErr->NotPrimary()) {
      return markUnknownFromStateChange(err, cmdErr->topology_version, cmdErr->NodeIsShuttingDown(),
                                        wire, serviceID, chosen);
    }
  }
  if (const auto* wce = base::As<driver::WriteCommandError>(err)) {
    if (wce->write_concern_error &&
        (wce->write_concern_error->NodeIsRecovering() || wce->write_concern_error->NotPrimary())) {
      return markUnknownFromStateChange(err, wce->write_concern_error->topology_version,
                                        wce->write_concern_error->NodeIsShuttingDown(), wire,
                                        serviceID, chosen);
    }
  }

  const base::Error wrapped = unwrapConnectionError(err);
  if (!wrapped) return driver::ProcessErrorResult::NoChange;
  // A timeout may only mean a slow operation and a context error comes from the caller's side, so
  // neither is taken as proof that the server is gone.
  if (const auto* sock = base::As<driver::SocketError>(wrapped);
      sock != nullptr && sock->Timeout()) {
    return driver::ProcessErrorResult::NoChange;
  }
  if (isContextError(wrapped)) return driver::ProcessErrorResult::NoChange;
  // No topology version is kept, so the next state-change error cannot be rejected as outdated on
  // the strength of this description.
  updateDescription(newServerDescriptionFromError(address_, err, std::nullopt));
  pool_->clear(err, serviceID);
  // The heartbeat may be blocked in a long read on a connection to the same failed server.
  // Aborting it makes the next check start with a new connection.
  stopHeartbeatListener();
  return driver::ProcessErrorResult::ConnectionPoolCleared;
}

void Server::ProcessHandshakeError(const base::Error& err, uint64_t startingGenerationNumber,
                                   const std::optional<description::ObjectID>& serviceID) {
  if (!err) return;
  // Behind a load balancer the pool is cleared per service. Without an id the handshake failed
  // before the service was known, and there is no telling whose connections to clear.
  if (cfg_.loadBalanced && !serviceID) return;
  const uint64_t current = pool_->generation().getGeneration(serviceID).first;
  // The pool has been cleared since this connection was started, so its failure is old news:
  // started at generation 2 with the pool at 3 returns here, while 3 against 3 goes on.
  if (startingGenerationNumber < current) return;
  const base::Error wrapped = unwrapConnectionError(err);
  if (!wrapped) return;
  // An overloaded server is not treated as lost: its description stays, the pool keeps its
  // connections and the heartbeat goes on undisturbed.
  if (const auto* cmdErr = base::As<driver::Error>(err);
      cmdErr != nullptr && cmdErr->HasErrorLabel("SystemOverloadedError")) {
    return;
  }
  base::MutexLock lock(processErrorLock_);
  updateDescription(newServerDescriptionFromError(address_, wrapped, std::nullopt));
  pool_->clear(err, serviceID);
  stopHeartbeatListener();
}

// ---- The heartbeat monitor ----

void Server::stopHeartbeatListener() {
  std::shared_ptr<connection> c;
  base::CancelFunc cancel;
  {
    base::MutexLock lock(listenerMu_);
    // A check is stopped at most once, and between checks there is nothing to abort.
    if (!checkRunning_ || checkStopped_) return;
    checkStopped_ = true;
    // Makes checkServerWithSignal() wait until the mark below is finished.
    stopMarking_ = true;
    // The copied pointer keeps the connection alive even if the check ends and lets go of it
    // meanwhile. It is null when the check began without a connection, and then only the context
    // is cancelled.
    c = checkConn_;
    cancel = checkCancel_;
  }
  // The connection the check began on is marked cancelled before the check's context ends: a
  // check that sees its context end cannot be over before the mark is, and the check waits for
  // a mark begun while it ran, so the check that next begins on the connection replaces it and,
  // when the replacement fails, stores nothing. (The connection's connect finished in an earlier
  // check; a connect in progress is never closed under it.)
  if (c != nullptr) {
    c->closeConnectContext();
    c->wait();
    c->prevCanceled.store(true);
  }
  {
    base::MutexLock lock(listenerMu_);
    stopMarking_ = false;
  }
  listenerCv_.notify_all();
  // Ends a read or a connect of the check (the callbacks run on this thread, outside the lock).
  // The connection is closed after that, so an aborted read reports the cancellation whichever
  // thread is first, rather than the socket closed under it.
  cancel();
  if (c != nullptr) (void)c->close();
}

bool Server::isStreamable() const {
  const auto d = desc_.load();
  // The topology version is needed because an awaited hello sends it along, for the server to
  // compare with its own.
  return d->Kind != description::ServerKind::Unknown && d->TopologyVersion.has_value();
}

bool Server::isStreamingEnabled() const {
  if (cfg_.serverMonitoringMode == "stream") return true;
  if (cfg_.serverMonitoringMode == "poll") return false;
  // Reached for a mode other than "stream" or "poll": streaming is used unless a
  // function-as-a-service environment is detected.
  return driverutil::GetFaasEnvName().empty();
}

// Gives one hello its time limit. An awaited or streamed reply may be held back for a whole
// heartbeat interval, so that is added: a 30 s connect timeout and a 10 s interval give 40 s,
// against 30 s for a plain poll.
base::Duration Server::getHeartbeatTimeout() const {
  const bool streaming = conn_ != nullptr && conn_->currentlyStreaming;
  if (!streaming && !streamable()) return cfg_.connectTimeout;
  // Zero stays zero; adding the interval would turn it into a limit of 10 s with the default
  // settings.
  if (cfg_.connectTimeout == base::Duration::zero()) return base::Duration::zero();
  return base::SaturatingAdd(cfg_.connectTimeout, cfg_.heartbeatInterval);
}

std::shared_ptr<connection> Server::createConnection() const {
  // A copy, because the configured list also belongs to the pool's connections. The two options
  // added below ignore the value passed to them and put the monitoring one in its place.
  std::vector<ConnectionOption> opts = cfg_.connectionOpts;
  if (cfg_.commands.handshaker) {
    auto handshaker = cfg_.commands.handshaker();
    opts.push_back(
        WithHandshaker([handshaker](std::shared_ptr<Handshaker>) { return handshaker; }));
  }
  // Monitoring is not the client's traffic: its connections publish no command events.
  opts.push_back(WithMonitor([](std::shared_ptr<const event::CommandMonitor>) {
    return std::shared_ptr<const event::CommandMonitor>();
  }));
  return connection::New(address_, std::move(opts));
}

base::Error Server::runRTTHello(const base::Context& ctx,
                                const std::shared_ptr<connection>& conn) const {
  if (!cfg_.commands.hello) return base::New("no heartbeat command configured");
  // The default request carries no topology version and no await time, so the server has no cause
  // to delay its reply and the time taken reflects the round trip.
  auto res = cfg_.commands.hello(ctx, conn, monitorHelloRequest{});
  return res ? base::Error() : res.error();
}

base::Error Server::setupHeartbeatConnection(const base::Context& ctx) {
  // conn_ is replaced before the outcome is known, so after a failed connect it holds the new
  // connection and check() reports that one's id.
  conn_ = createConnection();
  auto [connectCtx, cancel] = internal_topology::boundedContext(ctx, cfg_.connectTimeout);
  base::Error err = conn_->connect(connectCtx);
  cancel();
  return err;
}

base::Result<description::Server> Server::doHandshake(const base::Context& ctx) {
  if (!cfg_.commands.hello) return base::Unexpected(base::New("no heartbeat command configured"));
  monitorHelloRequest req;
  // A connection that already streams just reads on. Otherwise, a streamable server gets the known
  // version and an await time, 10000 ms for a 10 s interval, and may hold its reply until
  // something changes. Any other server gets a plain request.
  if (conn_->currentlyStreaming) {
    req.streamRead = true;
  } else if (streamable()) {
    conn_->canStream = true;
    req.topologyVersion = desc_.load()->TopologyVersion;
    req.maxAwaitTimeMS =
        std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.heartbeatInterval).count();
  }
  const base::Duration timeout = getHeartbeatTimeout();
  auto [reqCtx, cancel] = internal_topology::boundedContext(ctx, timeout);
  auto res = cfg_.commands.hello(reqCtx, conn_, req);
  cancel();
  return res;
}

// Runs one heartbeat on the monitor thread, either by connecting anew or by a hello on the
// existing connection. Failures are returned inside the description, as its LastError; the second
// value is set only for a cancelled check.
std::pair<description::Server, base::Error> Server::check(const base::Context& ctx) {
  const base::MonotonicTime start = clock().Monotonic();
  // Read once at the start: a mark made while this check runs is meant for the next one.
  const bool previousCanceled = conn_ != nullptr && conn_->prevCanceled.load();
  std::optional<description::Server> result;
  base::Error err;
  if (conn_ == nullptr || conn_->closed() || previousCanceled) {
    publishServerHeartbeatStartedEvent(conn_ != nullptr ? conn_->id() : "0", false);
    err = setupHeartbeatConnection(ctx);
    const base::Duration duration = since(clock(), start);
    const std::string id = conn_ != nullptr ? conn_->id() : "0";
    if (!err) {
      // The connection's own handshake doubles as the heartbeat, so its round trip and description
      // are used and no second hello is sent.
      rttMonitor_->addSample(conn_->helloRTT());
      result = conn_->desc();
      publishServerHeartbeatSucceededEvent(id, duration, false, *result);
    } else {
      // update() looks for the connection wrapper when it considers an immediate retry. With the
      // wrapper removed, a failed connect goes on to clearing the pool, whereas a failed hello on
      // an open connection can be retried first.
      if (base::Error inner = unwrapConnectionError(err)) err = inner;
      publishServerHeartbeatFailedEvent(id, duration, err, false);
    }
  } else {
    const bool isStreamableNow = streamable();
    // Fixed before the hello, so that the started event and the one that ends the check agree.
    const bool awaited = isStreamableNow || conn_->currentlyStreaming;
    const std::string id = conn_->id();
    publishServerHeartbeatStartedEvent(id, awaited);
    auto res = doHandshake(ctx);
    const base::Duration duration = since(clock(), start);
    // When the server may hold its reply, the duration includes that wait and would spoil the
    // average. The separate RTT monitor, started in update(), supplies the samples then.
    if (!isStreamableNow) rttMonitor_->addSample(duration);
    if (!res) {
      // The connection is closed on a failure, and the next check sees closed() and opens a new
      // one.
      err = res.error();
      (void)conn_->close();
      publishServerHeartbeatFailedEvent(id, duration, err, awaited);
    } else {
      result = std::move(*res);
      publishServerHeartbeatSucceededEvent(id, duration, awaited, *result);
    }
  }
  if (result) {
    result->AverageRTT = rttMonitor_->EWMA();
    result->AverageRTTSet = true;
    result->HeartbeatInterval = cfg_.heartbeatInterval;
    return {std::move(*result), nullptr};
  }
  // Leaves before the RTT samples are reset, since such a failure is not counted against the
  // server.
  if (previousCanceled) return {description::Server{}, errCheckCancelled};
  const auto tv = extractTopologyVersion(err);
  rttMonitor_->reset();
  return {newServerDescriptionFromError(address_, err, tv), nullptr};
}

std::pair<description::Server, base::Error> Server::checkServerWithSignal() {
  // The check's context does not end with doneCtx_, so only the cancel function published below
  // can cut it short. That is why Disconnect() also calls stopHeartbeatListener().
  auto [checkCtx, cancel] = base::WithCancel(doneCtx_.Done() ? base::Context::Background()
                                                             : base::WithoutCancel(doneCtx_));
  {
    base::MutexLock lock(listenerMu_);
    checkRunning_ = true;
    checkStopped_ = false;
    checkCancel_ = cancel;
    // conn_ belongs to the monitor thread; this copy, guarded by listenerMu_, is what other
    // threads may use.
    checkConn_ = conn_;
  }
  // A stop of the listener marks and closes the connection the check begins on, so the next
  // check replaces it. A replacement being set up now is not touched: the check's context, ended
  // by the stop, ends its connect, and that failure is stored as any other. The mark stays on
  // this connection: only the check that next begins on it can end as a cancelled check, not the
  // checks of the replacements after it.
  auto result = check(checkCtx);
  {
    base::MutexLock lock(listenerMu_);
    // From here on a new stop does nothing. One already marking is waited for, because its mark
    // might otherwise land after the next check has read prevCanceled.
    checkRunning_ = false;
    listenerCv_.wait(lock, [&]() REQUIRES(listenerMu_) { return !stopMarking_; });
    checkConn_.reset();
    checkCancel_ = base::CancelFunc();
  }
  cancel();
  return result;
}

// Waits in two stages: first for a tick or a requested check, then for the rate limiter, so that a
// burst of requests cannot make checks follow each other without pause. False means doneCtx_
// ended.
bool Server::wait(base::Ticker& heartbeat, base::Ticker& rateLimiter) {
  auto first = base::SelectRecv(doneCtx_, heartbeat.C(), checkNow_);
  if (!first) return false;
  auto second = rateLimiter.C().Recv(doneCtx_);
  return second.has_value();
}

void Server::update() {
  try {
    base::Ticker heartbeat(clock(), cfg_.heartbeatInterval);
    base::Ticker rateLimiter(clock(), minHeartbeatInterval);
    // Is 0 or 1: whether the previous stored check was a timeout that got its one free retry.
    int timeoutCount = 0;
    while (!doneCtx_.Done()) {
      // Taken before the check, because updateDescription() overwrites it and the decision on an
      // immediate recheck needs the old kind.
      const description::Server previous = Description();
      auto [desc, err] = checkServerWithSignal();
      if (cfg_.checkEndedForTest) cfg_.checkEndedForTest();
      // Nothing is stored and timeoutCount is left as it was. The result of wait() can be ignored
      // because the loop condition tests doneCtx_ itself.
      if (err == errCheckCancelled) {
        if (state_.load() != serverConnected) continue;
        (void)wait(heartbeat, rateLimiter);
        continue;
      }
      bool retry = false;
      {
        base::MutexLock lock(processErrorLock_);
        updateDescription(desc);
        const base::Error failure = unwrapConnectionError(desc.LastError);
        // A first timeout stores the failure but spares the pool: the count goes from 0 to 1 and
        // the check is repeated at once. If that fails too, the count of 1 leads to clearAll()
        // below and returns to 0. A success in between also resets it, and a first failure of
        // another sort goes straight to clear().
        if (failure && timeoutCount == 0 && isTimeoutOrContextError(failure)) {
          ++timeoutCount;
          retry = true;
        } else {
          if (desc.LastError) {
            if (timeoutCount > 0) {
              pool_->clearAll(desc.LastError, std::nullopt);
            } else {
              pool_->clear(desc.LastError, std::nullopt);
            }
          }
          timeoutCount = 0;
        }
      }
      if (retry) continue;
      const bool streaming = conn_ != nullptr && conn_->currentlyStreaming;
      // A server that was known and has just lost its connection is checked again without waiting.
      // The test on the previous kind keeps one that is already Unknown from being checked in a
      // tight loop.
      const bool knownToFailed = unwrapConnectionError(desc.LastError) != nullptr &&
                                 previous.Kind != description::ServerKind::Unknown;
      if (isStreamingEnabled() && isStreamable()) {
        // Started at most once, when streaming first applies, because awaited checks no longer
        // yield round-trip samples.
        std::call_once(monitorOnce_, [this] { rttMonitor_->connect(); });
      }
      // With streaming the next check itself blocks until the server replies, so it sets the pace
      // and no wait is needed.
      if ((isStreamingEnabled() && (streaming || isStreamable())) || knownToFailed) continue;
      if (!wait(heartbeat, rateLimiter)) break;
    }
    // Ends receivers waiting on a subscription and makes later calls to Subscribe() fail.
    closeSubscriptions();
    if (conn_ != nullptr) (void)conn_->close();
  } catch (...) {
    // Subscribers must not wait forever for a task that is gone.
    closeSubscriptions();
  }
}

// ---- Events and log lines ----

bool Server::mustLogServerMessage() const {
  return cfg_.logger &&
         cfg_.logger->LevelComponentEnabled(logger::LevelDebug, logger::ComponentTopology);
}

// Requires a logger: callers test mustLogServerMessage() first, which also spares them building
// the extra values when nothing would be logged.
void Server::logServerMessage(const std::string& message,
                              const std::vector<options::AnyValue>& extra) const {
  logger::Server rec;
  // The heartbeat connection is the monitor task's; log lines come from that task (or from
  // NewServer, before it runs).
  if (conn_ != nullptr) {
    rec.DriverConnectionID = conn_->driverConnectionID;
    rec.ServerConnectionID = conn_->serverConnectionID();
  }
  rec.TopologyID = topologyID_;
  rec.Message = message;
  const std::string text = address_.String();
  if (auto hp = address::SplitHostPort(text)) {
    rec.ServerHost = hp->host;
    rec.ServerPort = hp->port;
  } else {
    // An address that does not split into host and port is logged whole as the host, with the port
    // left unset.
    rec.ServerHost = text;
  }
  cfg_.logger->Print(logger::LevelDebug, logger::ComponentTopology, message,
                     logger::SerializeServer(rec, extra));
}

void Server::publishServerOpeningEvent() const {
  if (cfg_.serverMonitor && cfg_.serverMonitor->ServerOpening) {
    // Monitor callbacks run in line on the calling thread: this one inside the constructor, the
    // heartbeat ones on the monitor thread, where a slow callback delays the check.
    cfg_.serverMonitor->ServerOpening(event::ServerOpeningEvent{address_, topologyID_});
  }
  if (mustLogServerMessage()) logServerMessage("Starting server monitoring", {});
}

void Server::publishServerHeartbeatStartedEvent(const std::string& connectionID,
                                                bool awaited) const {
  if (cfg_.serverMonitor && cfg_.serverMonitor->ServerHeartbeatStarted) {
    cfg_.serverMonitor->ServerHeartbeatStarted(
        event::ServerHeartbeatStartedEvent{connectionID, awaited});
  }
  if (mustLogServerMessage()) logServerMessage("Server heartbeat started", {"awaited", awaited});
}

void Server::publishServerHeartbeatSucceededEvent(const std::string& connectionID,
                                                  base::Duration duration, bool awaited,
                                                  const description::Server& desc) const {
  if (cfg_.serverMonitor && cfg_.serverMonitor->ServerHeartbeatSucceeded) {
    cfg_.serverMonitor->ServerHeartbeatSucceeded(event::ServerHeartbeatSucceededEvent{
        duration, newEventServerDescription(desc), connectionID, awaited});
  }
  if (mustLogServerMessage()) {
    // The cast drops fractions, so a heartbeat of 1.9 ms is logged as 1. The event above carries
    // the full duration.
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    logServerMessage("Server heartbeat succeeded",
                     {"awaited", awaited, "durationMS", ms, "reply", heartbeatReplyText(desc)});
  }
}

void Server::publishServerHeartbeatFailedEvent(const std::string& connectionID,
                                               base::Duration duration, const base::Error& err,
                                               bool awaited) const {
  if (cfg_.serverMonitor && cfg_.serverMonitor->ServerHeartbeatFailed) {
    cfg_.serverMonitor->ServerHeartbeatFailed(
        event::ServerHeartbeatFailedEvent{duration, err, connectionID, awaited});
  }
  if (mustLogServerMessage()) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    logServerMessage("Server heartbeat failed", {"awaited", awaited, "durationMS", ms, "failure",
                                                 err ? err.Message() : std::string()});
  }
}

// ---- SelectedServer ----

description::SelectedServer SelectedServer::Description() const {
  description::SelectedServer s;
  // Reads the server's description anew on each call, while the topology kind is the one held in
  // this object. Server::SelectedDescription() reports the single kind instead.
  static_cast<description::Server&>(s) = Server->Description();
  s.Kind = Kind;
  return s;
}

}  // namespace quarro::topology
