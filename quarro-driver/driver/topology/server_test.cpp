/*
 * Drives a server from outside and checks what it stores and publishes. One group of tests feeds
 * errors and descriptions straight into a server and reads back its description, the pool's
 * generation and the pending check request. The fixture tests run the real heartbeat against a
 * local test server: its events are recorded as text under a lock and waited for in real time,
 * while a manual clock decides when the next check may run. A connected server is disconnected
 * before its test ends, and a null error, which tests as false, means success.
 */
#include "quarro-driver/driver/topology/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/qnet/connection.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/driver/topology/net.h"
#include "quarro-driver/driver/topology/pool.h"
#include "quarro-driver/driver/topology/server_for_test.h"
#include "testcluster/server.h"

namespace quarro::topology {
namespace server_test {

using driver::ProcessErrorResult;

// Process ids that differ only in the byte at index 11, so pid(1) and pid(2) stand for two
// different server processes when topology versions are compared.
description::ObjectID pid(uint8_t n) {
  description::ObjectID id{};
  id[11] = n;
  return id;
}

// Stands in for the connection an error came from. A test sets the description (wire range,
// topology version) and the stale flag; the other answers are fixed.
class fakeDescriber final : public qnet::Describer {
 public:
  description::Server desc;
  bool stale = false;
  std::string Address() const override { return desc.Addr.String(); }
  description::Server Description() const override { return desc; }
  int64_t DriverConnectionID() const override { return 1; }
  std::string ID() const override { return "c1"; }
  uint64_t OIDCTokenGenID() const override { return 0; }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return stale; }
};

// Polls pred in real time, up to a bound that only a hang reaches.
template <class Pred>
bool eventually(Pred pred) {
  // Sleeps 1 ms up to 10000 times, so a hang is reported after 10 seconds at the earliest.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asks once more, since the condition may have become true during the last sleep.
  return pred();
}

// The driver error is the outermost error here and `wrapped` sits directly inside it. The table
// relies on this: one more base::Wrap around the result changes the outcome.
base::Error cmdError(int32_t code, std::optional<description::TopologyVersion> tv,
                     std::vector<std::string> labels = {}, base::Error wrapped = nullptr) {
  driver::Error e;
  e.code = code;
  e.message = "failed";
  e.topology_version = tv;
  e.labels = std::move(labels);
  e.wrapped = std::move(wrapped);
  return base::MakeError<driver::Error>(std::move(e));
}

// The shape unwrapConnectionError accepts directly: a ConnectionError on the outside, with the
// cause one level below.
base::Error connError(base::Error wrapped) {
  ConnectionError ce;
  ce.ConnectionID = "c1";
  ce.Wrapped = std::move(wrapped);
  return base::MakeError<ConnectionError>(std::move(ce));
}

// A network error that counts as a timeout. Inside a connection error it must leave the pool and
// the description alone, unlike the plain "reset" error.
base::Error netTimeout() {
  NetError ne;
  ne.op = "read";
  ne.text = "i/o timeout";
  ne.timeout = true;
  return base::MakeError<NetError>(std::move(ne));
}

// Hides the write concern error two levels down: inside a WriteCommandError that is itself
// wrapped. It must still be found, whereas a command error counts only when it is outermost.
base::Error writeConcernError(int32_t code, std::optional<description::TopologyVersion> tv) {
  driver::WriteConcernError wce;
  wce.code = code;
  wce.message = "wc";
  wce.topology_version = tv;
  driver::WriteCommandError w;
  w.write_concern_error = std::move(wce);
  return base::Wrap(base::MakeError<driver::WriteCommandError>(std::move(w)), "insert");
}

// Every case runs on its own server that knows version {pid(1), 5}. Within one process a higher
// counter is newer, so an error carrying 5 or 4 is old news and 6 is acted upon; versions of
// different processes have no order, so {pid(2), 1} is acted upon as well, and so is an error
// without a version.
TEST(ProcessError, Table) {
  const description::TopologyVersion known{pid(1), 5};
  struct Case {
    const char* name;
    base::Error err;
    std::optional<int32_t> wireMax;  // of the connection; none: no range
    // When set, this is the version to compare the error with, in place of the server's: an error
    // at 6 is newer than the server's 5, yet it is ignored because the connection already knows 7.
    std::optional<description::TopologyVersion> connTV;
    bool stale;
    ProcessErrorResult result;
    // The pool's generation afterwards. It starts at 0 and a clear raises it by one, so 1 means
    // exactly one clear.
    uint64_t generation;
    bool markedUnknown;
    // State changes ask for a check at once; a connection reset clears the pool and marks the
    // server Unknown without asking for one.
    bool checkRequested;
  };
  // Among the state changes, the shutdown codes 91 and 11600 clear the pool even on wire 21. The
  // others clear it only below wireVersion42 (8) or when the range is missing: code 189 clears on
  // wire 7 and not on wire 8. Network errors clear it unless they are a timeout, a cancellation or
  // an expired deadline.
  const std::vector<Case> cases = {
      {"no error", nullptr, 21, {}, false, ProcessErrorResult::NoChange, 0, false, false},
      {"stale network error",
       connError(base::New("reset")),
       21,
       {},
       true,
       ProcessErrorResult::NoChange,
       0,
       false,
       false},
      {"not primary, same counter",
       cmdError(10107, description::TopologyVersion{pid(1), 5}),
       21,
       {},
       false,
       ProcessErrorResult::NoChange,
       0,
       false,
       false},
      {"not primary, older counter",
       cmdError(13435, description::TopologyVersion{pid(1), 4}),
       21,
       {},
       false,
       ProcessErrorResult::NoChange,
       0,
       false,
       false},
      {"not primary, newer counter",
       cmdError(10107, description::TopologyVersion{pid(1), 6}),
       21,
       {},
       false,
       ProcessErrorResult::ServerMarkedUnknown,
       0,
       true,
       true},
      {"not primary, other process",
       cmdError(10107, description::TopologyVersion{pid(2), 1}),
       21,
       {},
       false,
       ProcessErrorResult::ServerMarkedUnknown,
       0,
       true,
       true},
      {"not primary, no version",
       cmdError(10107, std::nullopt),
       21,
       {},
       false,
       ProcessErrorResult::ServerMarkedUnknown,
       0,
       true,
       true},
      {"connection knows a newer version", cmdError(10107, description::TopologyVersion{pid(1), 6}),
       21, description::TopologyVersion{pid(1), 7}, false, ProcessErrorResult::NoChange, 0, false,
       false},
      {"recovering on wire 7",
       cmdError(189, std::nullopt),
       7,
       {},
       false,
       ProcessErrorResult::ConnectionPoolCleared,
       1,
       true,
       true},
      {"recovering without wire range",
       cmdError(189, std::nullopt),
       std::nullopt,
       {},
       false,
       ProcessErrorResult::ConnectionPoolCleared,
       1,
       true,
       true},
      {"recovering on wire 8",
       cmdError(189, std::nullopt),
       8,
       {},
       false,
       ProcessErrorResult::ServerMarkedUnknown,
       0,
       true,
       true},
      {"shutting down on wire 21",
       cmdError(91, std::nullopt),
       21,
       {},
       false,
       ProcessErrorResult::ConnectionPoolCleared,
       1,
       true,
       true},
      {"interrupted at shutdown",
       cmdError(11600, std::nullopt),
       21,
       {},
       false,
       ProcessErrorResult::ConnectionPoolCleared,
       1,
       true,
       true},
      {"wrapped command error is no state change",
       base::Wrap(cmdError(10107, std::nullopt), "find"),
       21,
       {},
       false,
       ProcessErrorResult::NoChange,
       0,
       false,
       false},
      {"write concern error anywhere in the chain",
       writeConcernError(10107, std::nullopt),
       21,
       {},
       false,
       ProcessErrorResult::ServerMarkedUnknown,
       0,
       true,
       true},
      {"network timeout",
       connError(netTimeout()),
       21,
       {},
       false,
       ProcessErrorResult::NoChange,
       0,
       false,
       false},
      {"cancelled context",
       connError(base::ErrCanceled),
       21,
       {},
       false,
       ProcessErrorResult::NoChange,
       0,
       false,
       false},
      {"expired deadline",
       connError(base::Wrap(base::ErrDeadlineExceeded, "read")),
       21,
       {},
       false,
       ProcessErrorResult::NoChange,
       0,
       false,
       false},
      {"connection reset",
       connError(base::New("reset")),
       21,
       {},
       false,
       ProcessErrorResult::ConnectionPoolCleared,
       1,
       true,
       false},
      {"labelled command error around a connection error",
       cmdError(0, std::nullopt, {"NetworkError"}, connError(base::New("reset"))),
       21,
       {},
       false,
       ProcessErrorResult::ConnectionPoolCleared,
       1,
       true,
       false},
      {"connection error wrapped once more",
       base::Wrap(connError(base::New("reset")), "op"),
       21,
       {},
       false,
       ProcessErrorResult::NoChange,
       0,
       false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With monitoring disabled no heartbeat replaces the description, and no monitor takes the
    // check request out of its queue before the test looks at it.
    auto srv = NewServer(address::Address("127.0.0.1:1"), pid(9), base::Duration(0),
                         {WithMonitoringDisabled(true)});
    // The null callback means that no topology has a say in the descriptions stored below.
    ASSERT_FALSE(srv->Connect(nullptr));
    description::Server d = description::NewDefaultServer(address::Address("127.0.0.1:1"));
    d.Kind = description::ServerKindRSPrimary;
    d.TopologyVersion = known;
    srv->updateDescription(d);

    fakeDescriber conn;
    conn.desc = d;
    // Replaces the version copied from d. In cases that give none, the error is therefore compared
    // with the version the server itself holds.
    conn.desc.TopologyVersion = c.connTV;
    if (c.wireMax) conn.desc.WireVersion = description::VersionRange{0, *c.wireMax};
    conn.stale = c.stale;

    EXPECT_EQ(c.result, srv->ProcessError(c.err, &conn));
    // std::nullopt asks for the generation that belongs to no particular service.
    EXPECT_EQ(c.generation, srv->connectionPool()->generation().getGeneration(std::nullopt).first);
    const description::Server now = srv->Description();
    if (c.markedUnknown) {
      EXPECT_EQ(description::ServerKind::Unknown, now.Kind);
      // The error is kept as it was passed in, with its ConnectionError around it;
      // ProcessHandshakeError keeps only the cause.
      EXPECT_EQ(c.err, now.LastError);
    } else {
      EXPECT_EQ(description::ServerKindRSPrimary, now.Kind);
      // An ignored error must not touch the stored version either, or later errors would be
      // compared with the wrong one.
      EXPECT_EQ(known, now.TopologyVersion);
    }
    EXPECT_EQ(c.checkRequested, srv->immediateCheckPendingForTest());
    ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
  }
}

// The Unknown description takes over the error's version, so that a later error reporting the same
// state change can be recognised as old. The server has no version of its own at first, so
// {pid(3), 8} is accepted.
TEST(ProcessError, StateChangeStoresTheErrorsTopologyVersion) {
  auto srv = NewServer(address::Address("127.0.0.1:1"), pid(9), base::Duration(0),
                       {WithMonitoringDisabled(true)});
  ASSERT_FALSE(srv->Connect(nullptr));
  fakeDescriber conn;
  conn.desc.WireVersion = description::VersionRange{0, 21};
  const description::TopologyVersion tv{pid(3), 8};
  EXPECT_EQ(ProcessErrorResult::ServerMarkedUnknown, srv->ProcessError(cmdError(10107, tv), &conn));
  EXPECT_EQ(tv, srv->Description().TopologyVersion);
  ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
}

// In the table a reset and code 91 both mark the server Unknown. Behind a load balancer the
// description has to survive them; the results are dropped because only the description is checked
// here.
TEST(ProcessError, LoadBalancedServerKeepsItsDescription) {
  auto srv = NewServer(address::Address("127.0.0.1:1"), pid(9), base::Duration(0),
                       {WithServerLoadBalanced(true)});
  ASSERT_FALSE(srv->Connect(nullptr));
  fakeDescriber conn;
  conn.desc.WireVersion = description::VersionRange{0, 21};
  (void)srv->ProcessError(connError(base::New("reset")), &conn);
  (void)srv->ProcessError(cmdError(91, std::nullopt), &conn);
  EXPECT_EQ(description::ServerKindLoadBalancer, srv->Description().Kind);
  ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
}

TEST(ProcessError, HandshakeErrors) {
  // Yields a connected server of kind Standalone, so that a change to Unknown is visible. The
  // lambda returns a value, so it has to use EXPECT: gtest's ASSERT macros work only in functions
  // returning void.
  auto fresh = [] {
    auto srv = NewServer(address::Address("127.0.0.1:1"), pid(9), base::Duration(0),
                         {WithMonitoringDisabled(true)});
    EXPECT_FALSE(srv->Connect(nullptr));
    description::Server d = description::NewDefaultServer(address::Address("127.0.0.1:1"));
    d.Kind = description::ServerKindStandalone;
    srv->updateDescription(d);
    return srv;
  };
  {
    auto srv = fresh();
    const base::Error inner = base::New("dial: refused");
    // The connection began at generation 0, which is still the pool's current one, so the failure
    // counts: the pool is cleared and its generation becomes 1.
    srv->ProcessHandshakeError(connError(inner), 0, std::nullopt);
    EXPECT_EQ(description::ServerKind::Unknown, srv->Description().Kind);
    // What is stored is the cause taken out of the ConnectionError, not the wrapper.
    EXPECT_EQ(inner, srv->Description().LastError);
    EXPECT_EQ(1u, srv->connectionPool()->generation().getGeneration(std::nullopt).first);
    // A connection started before that clear is of an old generation: ignored.
    srv->ProcessHandshakeError(connError(inner), 0, std::nullopt);
    // Had the second failure counted, the generation would be 2.
    EXPECT_EQ(1u, srv->connectionPool()->generation().getGeneration(std::nullopt).first);
    ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
  }
  {
    auto srv = fresh();
    // The "NetworkError" label around a ConnectionError is a shape that unwrapConnectionError
    // accepts, so it is the "SystemOverloadedError" label that must keep this failure from having
    // an effect.
    srv->ProcessHandshakeError(cmdError(0, std::nullopt, {"NetworkError", "SystemOverloadedError"},
                                        connError(base::New("refused"))),
                               0, std::nullopt);
    // Here unwrapConnectionError finds no connection failure and returns null.
    srv->ProcessHandshakeError(base::New("not a connection error"), 0, std::nullopt);
    EXPECT_EQ(description::ServerKindStandalone, srv->Description().Kind);
    // One look covers both calls, as either of them would have raised the generation.
    EXPECT_EQ(0u, srv->connectionPool()->generation().getGeneration(std::nullopt).first);
    ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
  }
}

TEST(Server, LifecycleSubscriptionsAndText) {
  auto srv = NewServer(address::Address("127.0.0.1:1"), pid(9), base::Duration(0),
                       {WithMonitoringDisabled(true)});
  // The round-trip times are left out of the text until the server is connected.
  EXPECT_EQ("Addr: 127.0.0.1:1, Type: Unknown, State: Disconnected", srv->String());
  EXPECT_EQ(ErrServerClosed, srv->Connection(base::Context::Background()).error());
  EXPECT_EQ(0, srv->OperationCount());
  // A server not yet connected refuses subscriptions with the same error as one that was closed;
  // Disconnect likewise answers ErrServerClosed.
  EXPECT_EQ(ErrSubscribeAfterClosed, srv->Subscribe().error());
  EXPECT_EQ(ErrServerClosed, srv->Disconnect(base::Context::Background()));

  int calls = 0;
  // Changes the description on its way through, so that the test can tell the callback's result
  // from the value passed to updateDescription.
  ASSERT_FALSE(srv->Connect([&](description::Server d) {
    ++calls;
    d.SetName = "seen by the topology";
    return d;
  }));
  // The refused second Connect must not replace the callback with null; the two calls counted
  // below show that the first one stayed.
  EXPECT_EQ(ErrServerConnected, srv->Connect(nullptr));
  EXPECT_EQ("Addr: 127.0.0.1:1, Type: Unknown, State: Connected, Average RTT: 0s, Min RTT: 0s",
            srv->String());

  auto sub = srv->Subscribe();
  ASSERT_TRUE(sub);
  // A new subscription already holds the current description, so nothing has to change before the
  // first receive. The received value is an optional within an optional, hence the test of both
  // levels before it is used.
  auto first = sub->C->TryRecv();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(description::ServerKind::Unknown, (*first)->Kind);

  // A slow subscriber only finds the newest description; what the topology returned is stored.
  for (auto kind : {description::ServerKindRSSecondary, description::ServerKindRSPrimary}) {
    description::Server d = description::NewDefaultServer(address::Address("127.0.0.1:1"));
    d.Kind = kind;
    // Nothing is received between the two updates, so RSPrimary must push the unread RSSecondary
    // out of the channel instead of blocking the sender.
    srv->updateDescription(d);
  }
  // Once for each updateDescription; neither Connect nor Subscribe went through the callback.
  EXPECT_EQ(2, calls);
  EXPECT_EQ("seen by the topology", srv->Description().SetName);
  auto newest = sub->C->TryRecv();
  ASSERT_TRUE(newest && *newest);
  EXPECT_EQ(description::ServerKindRSPrimary, (*newest)->Kind);
  EXPECT_FALSE(sub->C->TryRecv().has_value() && sub->C->TryRecv()->has_value());

  srv->RequestImmediateCheck();
  // The queue has room for one request. The second call has to return at once although nobody
  // empties the queue.
  srv->RequestImmediateCheck();
  EXPECT_TRUE(srv->immediateCheckPendingForTest());

  // A failed checkout leaves the operation count unchanged.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  // No server is expected on this port, so the checkout fails; the 5 s deadline bounds the wait if
  // connecting hangs instead of being refused.
  auto checkout = srv->Connection(ctx);
  cancel();
  EXPECT_FALSE(checkout);
  EXPECT_EQ(0, srv->OperationCount());

  EXPECT_FALSE(sub->Unsubscribe());
  EXPECT_TRUE(sub->C->Closed());
  ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
  EXPECT_EQ(srv->state(), Server::serverDisconnected);
}

// The client's command monitor rides on the connection options that the pool and the monitor
// share; the monitor's own connections (heartbeat and round trips) drop it, so monitoring shows
// up in no command events.
TEST(Server, MonitoringConnectionsCarryNoCommandMonitor) {
  auto monitor = std::make_shared<const event::CommandMonitor>();
  std::vector<ConnectionOption> shared;
  auto srv = NewServer(
      address::Address("127.0.0.1:1"), pid(9), base::Duration(0),
      {WithConnectionOptions([&](std::vector<ConnectionOption> opts) {
         opts.push_back(WithMonitor([monitor](auto) { return monitor; }));
         // Keeps a copy of the very options the server is configured with, for the comparison
         // below.
         shared = opts;
         return opts;
       }),
       WithMonitorCommands(monitortest::monitorCommandsForTest()), WithMonitoringDisabled(true)});
  // The control: these options do put the monitor on an ordinary connection, so the null below can
  // only come from what the server does to its monitoring connections.
  EXPECT_EQ(monitor,
            connection::New(address::Address("127.0.0.1:1"), shared)->commandMonitorForTest());
  auto monitoring = srv->monitoringConnectionForTest();
  EXPECT_EQ(nullptr, monitoring->commandMonitorForTest());
}

// The heartbeat against a live server, driven by a manual clock.
class HeartbeatMonitor : public ::testing::Test {
 protected:
  // Starts a server on a port of its own and turns each monitor event into one line of text, so
  // that tests can compare both the content and the order of events.
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    cluster_ = std::move(*server);
    address_ = "127.0.0.1:" + std::to_string(cluster_->port());
    monitor_ = std::make_shared<event::ServerMonitor>();
    monitor_->ServerHeartbeatStarted = [this](const event::ServerHeartbeatStartedEvent& e) {
      record("started " + e.ConnectionID + (e.Awaited ? " awaited" : ""));
    };
    monitor_->ServerHeartbeatSucceeded = [this](const event::ServerHeartbeatSucceededEvent& e) {
      record("succeeded " + e.Reply.Kind + (e.Awaited ? " awaited" : ""));
    };
    monitor_->ServerHeartbeatFailed = [this](const event::ServerHeartbeatFailedEvent& e) {
      // Keeps the message, so that a test can check which layer of the error was reported.
      record("failed " + e.Failure.Message());
    };
    monitor_->ServerOpening = [this](const event::ServerOpeningEvent& e) {
      record("opening " + e.Address.String());
    };
  }

  static monitorCommands commands() { return monitortest::monitorCommandsForTest(); }

  // Called from the server's threads while the test thread may be reading, hence the lock.
  void record(std::string e) {
    base::MutexLock lock(mu_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits (in real time, bounded) until n events were recorded; returns them.
  std::vector<std::string> waitEvents(size_t n) {
    base::MutexLock lock(mu_);
    // The outcome of the wait is not reported: after 10 s the caller gets whatever was recorded,
    // so it has to check the size before indexing. With n = 0 this is a plain snapshot.
    cv_.wait_for(lock, std::chrono::seconds(10),
                 [&]() REQUIRES(mu_) { return events_.size() >= n; });
    return events_;
  }

  std::unique_ptr<testcluster::Server> cluster_;
  std::string address_;
  std::shared_ptr<event::ServerMonitor> monitor_;
  // Must outlive the server that uses it. As a fixture member it does, because the servers are
  // locals of the test bodies.
  base::ManualClock clock_;
  base::Mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::string> events_ GUARDED_BY(mu_);
};

TEST_F(HeartbeatMonitor, PollingChecksAndImmediateRequests) {
  // Poll mode keeps the server from streaming, so no heartbeat is awaited and each check after the
  // first depends on the manual clock, which starts unmoved.
  auto srv = NewServer(address::Address(address_), pid(9), std::chrono::seconds(5),
                       {WithServerMonitoringMode("poll"), WithServerMonitor(monitor_),
                        WithMonitorCommands(commands()), WithServerClock(&clock_)});
  // The callback runs on the monitor's thread, while the test reads the list at the end.
  std::mutex updatesMu;
  std::vector<description::ServerKind> updates;
  ASSERT_FALSE(srv->Connect([&](description::Server d) {
    std::lock_guard lock(updatesMu);
    updates.push_back(d.Kind);
    return d;
  }));

  // The first check opens the heartbeat connection: connection id "0", not awaited.
  auto events = waitEvents(3);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ("opening " + address::Address(address_).String(), events[0]);
  EXPECT_EQ("started 0", events[1]);
  EXPECT_EQ("succeeded Standalone", events[2]);
  // The success event does not prove that the description is stored yet, so this polls instead of
  // looking once.
  ASSERT_TRUE(
      eventually([&] { return srv->Description().Kind == description::ServerKindStandalone; }));
  EXPECT_TRUE(srv->Description().AverageRTTSet);
  // No interval option was given, so this is the default of 10 s.
  EXPECT_EQ(std::chrono::seconds(10), srv->Description().HeartbeatInterval);

  // A request runs a check at once but not before the rate limiter's first 500 ms tick. (That
  // requests coalesce is the capacity-1 queue, checked in Server.LifecycleSubscriptionsAndText.)
  srv->RequestImmediateCheck();
  // Real time for the monitor to run a check too early. The manual clock stands still meanwhile,
  // so the three events must remain three.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(3u, waitEvents(0).size());
  clock_.Advance(std::chrono::milliseconds(500));
  // It polls on the same connection, not awaited.
  events = waitEvents(5);
  ASSERT_GE(events.size(), 5u);
  // rfind with position 0 matches only at the start of the text, so this tests the prefix.
  EXPECT_EQ(0u, events[3].rfind("started ", 0));
  // "0" was reported while there was no connection yet; this check names the open connection.
  EXPECT_NE("started 0", events[3]);
  EXPECT_EQ(std::string::npos, events[3].find("awaited"));
  EXPECT_EQ("succeeded Standalone", events[4]);

  // Without a request nothing runs until the heartbeat interval has passed.
  clock_.Advance(std::chrono::milliseconds(500));
  // The clock now reads 1 s: the rate limiter has ticked again, but without a request that alone
  // must not start a check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(5u, waitEvents(0).size());
  // 0.5 s + 0.5 s + 9 s makes 10 s, exactly the heartbeat interval, so the next check runs without
  // a request.
  clock_.Advance(std::chrono::seconds(9));
  events = waitEvents(7);
  ASSERT_GE(events.size(), 7u);
  EXPECT_EQ(events[3], events[5]);  // the same connection again

  ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
  std::lock_guard lock(updatesMu);
  // Three checks reported success, but only two updates are demanded, since the last event does
  // not show that its description has already passed through the callback.
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(description::ServerKindStandalone, updates[0]);
}

TEST_F(HeartbeatMonitor, UnreachableServerFailsAndSubscriptionsCloseAtTheEnd) {
  // A port that was free a moment ago: connecting is refused.
  const std::string address = address_;
  // Stopping the server first leaves its port closed, so the very first check fails.
  cluster_->Stop();
  auto srv = NewServer(address::Address(address), pid(9), std::chrono::seconds(5),
                       {WithServerMonitoringMode("poll"), WithServerMonitor(monitor_),
                        WithMonitorCommands(commands()), WithServerClock(&clock_)});
  // Connect succeeds even though nobody listens: an unreachable server shows up only through the
  // heartbeat.
  ASSERT_FALSE(srv->Connect(nullptr));
  auto sub = srv->Subscribe();
  ASSERT_TRUE(sub);
  auto events = waitEvents(3);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ("started 0", events[1]);
  // The events are the opening, the start and the failure; the text after the prefix depends on
  // the system, so it is not compared.
  EXPECT_EQ(0u, events[2].rfind("failed ", 0)) << events[2];
  // The failure is the cause inside the connection error.
  EXPECT_EQ(std::string::npos, events[2].find("connection(")) << events[2];
  // The kind is Unknown before the check as well as after it, so LastError is the sign that the
  // failure was stored.
  ASSERT_TRUE(eventually([&] { return srv->Description().LastError != nullptr; }));
  EXPECT_EQ(description::ServerKind::Unknown, srv->Description().Kind);
  ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
  // Disconnect closes the channel without an Unsubscribe, so a waiting subscriber learns that no
  // more descriptions will come.
  EXPECT_TRUE(sub->C->Closed());
  EXPECT_EQ(ErrSubscribeAfterClosed, srv->Subscribe().error());
}

}  // namespace server_test
}  // namespace quarro::topology
