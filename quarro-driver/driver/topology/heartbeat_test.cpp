// Heartbeat scenarios against live test servers: monitoring modes and streaming, timed-out and
// failed heartbeats, immediate-check requests, state-change errors from the server, step-down and
// restart, and the events and log lines of the monitor. Tickers and heartbeat durations run on a
// manual clock; socket deadlines and the servers' waits are real.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/command.h"
#include "quarro-driver/driver/topology/pool.h"
#include "quarro-driver/driver/topology/server.h"
#include "quarro-driver/driver/topology/server_for_test.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/server.h"

namespace quarro::topology {
namespace {

using namespace std::chrono_literals;
using monitortest::Recorder;

description::ObjectID topologyID() {
  description::ObjectID id{};
  id[0] = 0xab;
  id[11] = 9;
  return id;
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.starts_with(prefix); }

// The environment variables that name a function-as-a-service platform, set to one platform or
// to none for the guard's life.
class FaasEnvironment {
 public:
  explicit FaasEnvironment(bool faas) {
    for (const char* name : kNames) {
      const char* v = std::getenv(name);
      saved_.push_back(v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      unsetenv(name);
    }
    if (faas) setenv("FUNCTIONS_WORKER_RUNTIME", "node", 1);
  }
  ~FaasEnvironment() {
    for (size_t i = 0; i < std::size(kNames); ++i) {
      if (saved_[i]) {
        setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        unsetenv(kNames[i]);
      }
    }
  }

 private:
  static constexpr const char* kNames[] = {
      "AWS_EXECUTION_ENV", "AWS_LAMBDA_RUNTIME_API", "FUNCTIONS_WORKER_RUNTIME",
      "K_SERVICE",         "FUNCTION_NAME",          "VERCEL"};
  std::vector<std::optional<std::string>> saved_;
};

// failCommand on the monitoring connections' hello (they introduce themselves as "monitor").
// Without onlyExisting, the handshakes of new connections block too (the server learns a
// connection's application name only from its handshake, so a filter by name spares them).
void failMonitorHello(testcluster::Server& server, int times, int blockMS,
                      bool onlyExisting = true) {
  using testcluster::Document;
  using testcluster::Value;
  Document mode;
  mode.Append("times", Value::Int32(times));
  Document data;
  if (onlyExisting) {
    data.Append("failCommands", Value::Array({Value::String("hello")}))
        .Append("appName", Value::String("monitor"));
  } else {
    // A new connection's handshake uses the legacy name.
    data.Append("failCommands", Value::Array({Value::String("hello"), Value::String("isMaster")}));
  }
  data.Append("blockConnection", Value::Bool(true)).Append("blockTimeMS", Value::Int32(blockMS));
  Document cmd;
  cmd.Append("configureFailPoint", Value::String("failCommand"))
      .Append("mode", Value::Doc(std::move(mode)))
      .Append("data", Value::Doc(std::move(data)));
  ASSERT_FALSE(server.StateForTest().failpoints.Configure(cmd));
}

void failCommandWithCode(testcluster::Server& server, const std::string& command, int32_t code) {
  using testcluster::Document;
  using testcluster::Value;
  Document mode;
  mode.Append("times", Value::Int32(1));
  Document data;
  data.Append("failCommands", Value::Array({Value::String(command)}))
      .Append("errorCode", Value::Int32(code));
  Document cmd;
  cmd.Append("configureFailPoint", Value::String("failCommand"))
      .Append("mode", Value::Doc(std::move(mode)))
      .Append("data", Value::Doc(std::move(data)));
  ASSERT_FALSE(server.StateForTest().failpoints.Configure(cmd));
}

int64_t connectionsOpened(testcluster::Server& server) {
  return server.StateForTest().next_connection_id.load() - 1;
}

// What each heartbeat on an existing connection asks for, and the time its context allows (exact:
// the manual clock stands still while a check runs). Shared with the monitor task, which may
// outlive a test body that an assertion ends early.
struct RequestLog {
  struct Entry {
    monitorHelloRequest req;
    std::optional<base::Duration> timeLeft;
  };
  std::vector<Entry> Get() {
    std::lock_guard lock(mu);
    return list;
  }
  std::mutex mu;
  std::vector<Entry> list;
};

monitorCommands recordingCommands(const std::shared_ptr<RequestLog>& log) {
  monitorCommands commands = monitortest::monitorCommandsForTest();
  commands.hello = [log, hello = commands.hello](const base::Context& ctx,
                                                 const std::shared_ptr<connection>& conn,
                                                 const monitorHelloRequest& req) {
    {
      std::lock_guard lock(log->mu);
      log->list.push_back({req, ctx.TimeLeft()});
    }
    return hello(ctx, conn, req);
  };
  return commands;
}

class HeartbeatScenario : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& srv : servers_) {
      if (srv->state() == Server::serverConnected) {
        EXPECT_FALSE(srv->Disconnect(base::Context::Background()));
      }
    }
    servers_.clear();
  }

  std::shared_ptr<Server> start(Recorder& rec, const std::string& address, std::string mode,
                                std::vector<ServerOption> extra = {},
                                base::Duration connectTimeout = 5s,
                                updateTopologyCallback update = nullptr) {
    std::vector<ServerOption> opts = {WithServerMonitoringMode(std::move(mode)),
                                      WithServerMonitor(rec.Monitor()),
                                      WithConnectionPoolMonitor(rec.PoolMonitor()),
                                      WithMonitorCommands(monitortest::monitorCommandsForTest()),
                                      WithServerClock(&clock_),
                                      monitortest::withHandshakingPool()};
    for (auto& o : extra) opts.push_back(std::move(o));
    auto srv = NewServer(address::Address(address), topologyID(), connectTimeout, std::move(opts));
    EXPECT_FALSE(srv->Connect(std::move(update)));
    servers_.push_back(srv);
    return srv;
  }

  // Waits (in real time) for the first three events of a server: opening, the first check on a
  // new connection, and its success with the given kind.
  static void expectFirstCheck(Recorder& rec, const std::string& kind) {
    auto events = rec.WaitEvents(3);
    ASSERT_GE(events.size(), 3u);
    EXPECT_TRUE(startsWith(events[0], "opening ")) << events[0];
    EXPECT_EQ("started 0", events[1]);
    EXPECT_EQ("succeeded " + kind, events[2]);
  }

  // Nothing more is recorded for a while (real time).
  static void expectQuiet(Recorder& rec, size_t n) {
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(n, rec.Events().size());
  }

  // Recorders outlive the servers that publish into them.
  Recorder& newRecorder() { return recorders_.emplace_back(); }

  base::ManualClock clock_;
  std::list<Recorder> recorders_;
  std::vector<std::shared_ptr<Server>> servers_;
};

TEST_F(HeartbeatScenario, MonitoringModeDecidesWhetherToStream) {
  struct Case {
    const char* mode;
    bool faas;
    bool streams;
    base::Duration connectTimeout;
    // What the first heartbeat on the existing connection may take; none: no bound.
    std::optional<base::Duration> helloTimeout;
  };
  const Case cases[] = {
      {"poll", false, false, 5s, 5s},
      {"auto", false, true, 5s, 15s},
      {"auto", true, false, 5s, 5s},
      {"stream", true, true, 0s, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.faas ? " in a FaaS environment" : ""));
    FaasEnvironment env(c.faas);
    auto cluster = testcluster::Server::Start({});
    ASSERT_TRUE(cluster);
    Recorder& rec = newRecorder();
    auto requests = std::make_shared<RequestLog>();
    auto srv = start(rec, "127.0.0.1:" + std::to_string((*cluster)->port()), c.mode,
                     {WithMonitorCommands(recordingCommands(requests))}, c.connectTimeout);
    expectFirstCheck(rec, "Standalone");
    if (c.streams) {
      // The server reports a topology version: the awaitable hello follows at once, and the
      // round-trip monitor opens a connection of its own.
      auto events = rec.WaitEvents(4);
      ASSERT_GE(events.size(), 4u);
      EXPECT_TRUE(startsWith(events[3], "started ") && events[3].ends_with(" awaited"))
          << events[3];
      EXPECT_NE("started 0 awaited", events[3]);
      ASSERT_TRUE(rec.WaitFor([&](auto&) { return connectionsOpened(**cluster) == 2; }));
    } else {
      // Polling: the next check waits for the heartbeat interval and is not awaited.
      expectQuiet(rec, 3);
      clock_.Advance(10s);
      auto events = rec.WaitEvents(5);
      ASSERT_GE(events.size(), 5u);
      EXPECT_TRUE(startsWith(events[3], "started ")) << events[3];
      EXPECT_FALSE(events[3].ends_with("awaited")) << events[3];
      EXPECT_EQ("succeeded Standalone", events[4]);
      EXPECT_EQ(1, connectionsOpened(**cluster));
    }
    ASSERT_TRUE(rec.WaitFor([&](auto&) { return !requests->Get().empty(); }));
    const auto first = requests->Get()[0];
    EXPECT_EQ(c.streams, first.req.topologyVersion.has_value());
    EXPECT_EQ(c.helloTimeout, first.timeLeft);
    // Disconnect aborts a check in flight, an awaitable hello included.
    ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
  }
}

TEST_F(HeartbeatScenario, StreamingFollowsStepDownAndRestart) {
  testcluster::ClusterOptions o;
  o.repl_set = "rs0";
  o.members.resize(2);
  auto cluster = testcluster::Cluster::Start(o);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  Recorder& rec = newRecorder();
  auto requests = std::make_shared<RequestLog>();
  monitorCommands commands = recordingCommands(requests);
  auto srv =
      start(rec, (*cluster)->MemberAddresses()[0], "stream", {WithMonitorCommands(commands)});
  expectFirstCheck(rec, "RSPrimary");
  auto events = rec.WaitEvents(4);
  ASSERT_GE(events.size(), 4u);
  const std::string awaitedStart = events[3];
  ASSERT_TRUE(awaitedStart.ends_with(" awaited")) << awaitedStart;
  const auto before = srv->Description().TopologyVersion;
  ASSERT_TRUE(before.has_value());

  // The server answers the awaitable hello when its topology changes, then keeps pushing replies
  // on the same connection: every check from now on is awaited and on that connection.
  auto awaitedOnly = [&](const std::vector<std::string>& e) {
    for (size_t i = 3; i < e.size(); ++i) {
      if (e[i] != awaitedStart && !(startsWith(e[i], "succeeded ") && e[i].ends_with(" awaited"))) {
        return false;
      }
    }
    return true;
  };
  ASSERT_FALSE((*cluster)->StepDown());
  ASSERT_TRUE(rec.WaitFor([&](const std::vector<std::string>& e) {
    return std::find(e.begin(), e.end(), "succeeded RSSecondary awaited") != e.end() &&
           srv->Description().Kind == description::ServerKindRSSecondary;
  }));
  EXPECT_TRUE(awaitedOnly(rec.Events()));
  EXPECT_EQ(description::ServerKindRSSecondary, srv->Description().Kind);
  EXPECT_EQ(before->ProcessID, srv->Description().TopologyVersion->ProcessID);
  EXPECT_GT(srv->Description().TopologyVersion->Counter, before->Counter);

  ASSERT_FALSE((*cluster)->Elect(0));
  // The next check reads the next pushed reply on the same connection.
  ASSERT_TRUE(rec.WaitFor([&](const std::vector<std::string>& e) {
    auto found = std::find(e.begin(), e.end(), "succeeded RSPrimary awaited");
    return found != e.end() && found + 1 != e.end() && *(found + 1) == awaitedStart;
  }));
  EXPECT_TRUE(awaitedOnly(rec.Events()));
  {
    // One awaitable hello with the version first seen and the interval as the await time; every
    // later check read a pushed reply.
    // Each may take the connect timeout plus the interval.
    const auto list = requests->Get();
    ASSERT_GE(list.size(), 2u);
    EXPECT_FALSE(list[0].req.streamRead);
    EXPECT_EQ(before, list[0].req.topologyVersion);
    EXPECT_EQ(10000, list[0].req.maxAwaitTimeMS);
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(i > 0, list[i].req.streamRead) << i;
      EXPECT_EQ(std::optional<base::Duration>(15s), list[i].timeLeft) << i;
    }
  }

  // A restart closes the streaming connection: the awaited check fails, the pool is cleared, and
  // the server comes back as a new process.
  testcluster::RestartOptions restart;
  restart.away = 200ms;
  ASSERT_FALSE((*cluster)->Restart(0, restart));
  ASSERT_TRUE(rec.WaitFor([](const std::vector<std::string>& e) {
    return std::find(e.begin(), e.end(), "cleared") != e.end();
  }));
  events = rec.Events();
  const auto cleared = std::find(events.begin(), events.end(), "cleared");
  EXPECT_EQ("failed awaited", *(cleared - 1));
  EXPECT_TRUE(awaitedOnly(std::vector<std::string>(events.begin(), cleared - 1)));
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    const auto tv = srv->Description().TopologyVersion;
    back = srv->Description().Kind != description::ServerKind::Unknown && tv &&
           tv->ProcessID != before->ProcessID;
    if (!back) {
      clock_.Advance(10s);
      std::this_thread::sleep_for(100ms);
    }
  }
  EXPECT_TRUE(back);
}

TEST_F(HeartbeatScenario, TimeoutIsRetriedOnceBeforeThePoolIsCleared) {
  struct Case {
    const char* name;
    int failures;  // heartbeats that time out
    std::vector<std::string> after;
    std::vector<description::ServerKind> kinds;
  };
  const Case cases[] = {
      {"timeout then success",
       1,
       {"failed", "started", "succeeded Standalone"},
       {description::ServerKindStandalone, description::ServerKind::Unknown,
        description::ServerKindStandalone}},
      {"timeout then failure",
       2,
       {"failed", "started", "failed", "cleared interrupting"},
       {description::ServerKindStandalone, description::ServerKind::Unknown,
        description::ServerKind::Unknown}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cluster = testcluster::Server::Start({});
    ASSERT_TRUE(cluster);
    Recorder& rec = newRecorder();
    struct Kinds {
      std::mutex mu;
      std::vector<description::ServerKind> list;
    };
    auto kinds = std::make_shared<Kinds>();
    auto srv = start(rec, "127.0.0.1:" + std::to_string((*cluster)->port()), "poll", {}, 1s,
                     [kinds](description::Server d) {
                       std::lock_guard lock(kinds->mu);
                       kinds->list.push_back(d.Kind);
                       return d;
                     });
    expectFirstCheck(rec, "Standalone");
    // No pooled or round-trip connections exist: only the heartbeat's hellos block.
    failMonitorHello(**cluster, c.failures, 3000, false);
    srv->RequestImmediateCheck();
    clock_.Advance(500ms);
    const size_t want = 4 + c.after.size();
    auto entries = rec.WaitEvents(want);
    ASSERT_EQ(want, entries.size()) << ::testing::PrintToString(entries);
    EXPECT_TRUE(startsWith(entries[3], "started ")) << entries[3];
    for (size_t i = 0; i < c.after.size(); ++i) {
      EXPECT_TRUE(startsWith(entries[4 + i], c.after[i])) << entries[4 + i];
    }
    ASSERT_TRUE(rec.WaitFor([&](auto&) {
      std::lock_guard lock(kinds->mu);
      return kinds->list.size() >= c.kinds.size();
    }));
    {
      std::lock_guard lock(kinds->mu);
      EXPECT_EQ(c.kinds, kinds->list);
    }
    expectQuiet(rec, want);  // no late pool clear
    ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
  }
}

TEST_F(HeartbeatScenario, RequestsDuringACheckCauseOneCheckAfterTheNextTick) {
  auto cluster = testcluster::Server::Start({});
  ASSERT_TRUE(cluster);
  Recorder& rec = newRecorder();
  auto srv = start(rec, "127.0.0.1:" + std::to_string((*cluster)->port()), "poll");
  expectFirstCheck(rec, "Standalone");
  failMonitorHello(**cluster, 1, 400);
  srv->RequestImmediateCheck();
  clock_.Advance(500ms);
  ASSERT_EQ(4u, rec.WaitEvents(4).size());
  // Two requests while the check blocks on the server.
  srv->RequestImmediateCheck();
  srv->RequestImmediateCheck();
  ASSERT_EQ(5u, rec.WaitEvents(5).size());
  // The next check waits for the rate limiter's tick; a request made meanwhile stays pending.
  expectQuiet(rec, 5);
  srv->RequestImmediateCheck();
  clock_.Advance(500ms);
  ASSERT_EQ(7u, rec.WaitEvents(7).size());
  expectQuiet(rec, 7);
  clock_.Advance(500ms);
  ASSERT_EQ(9u, rec.WaitEvents(9).size());
  // Nothing is pending any more.
  clock_.Advance(500ms);
  expectQuiet(rec, 9);
  const auto events = rec.Events();
  for (size_t i : {5u, 7u}) {
    EXPECT_TRUE(startsWith(events[i], "started ")) << events[i];
    EXPECT_EQ("succeeded Standalone", events[i + 1]);
  }
}

// A ping through the execution engine over the selected server, answered by the server with a
// state-change error that carries its (newer) topology version.
TEST_F(HeartbeatScenario, StateChangeErrorsFromTheServer) {
  testcluster::ClusterOptions o;
  o.repl_set = "rs0";
  o.members.resize(2);
  auto cluster = testcluster::Cluster::Start(o);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  struct Case {
    int32_t code;
    bool newerVersion;  // the server's topology changed since the last heartbeat
    bool markedUnknown;
    bool cleared;
  };
  const Case cases[] = {
      {10107, true, true, false}, {13435, true, true, false}, {189, true, true, false},
      {11600, true, true, true},  {91, true, true, true},     {10107, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + (c.newerVersion ? "" : " of the known version"));
    Recorder& rec = newRecorder();
    auto srv = start(rec, (*cluster)->MemberAddresses()[0], "poll");
    expectFirstCheck(rec, "RSPrimary");
    std::vector<uint8_t> ping;
    const int32_t at = bsoncore::AppendDocumentStart(ping);
    bsoncore::AppendInt32Element(ping, "ping", 1);
    ASSERT_FALSE(bsoncore::AppendDocumentEnd(ping, at));
    auto selected =
        std::make_shared<SelectedServer>(srv, description::TopologyKind::ReplicaSetWithPrimary);
    auto runPing = [&] {
      operation::Command cmd(ping);
      cmd.Database("admin").Deployment(std::make_shared<driver::SingleServerDeployment>(selected));
      return cmd.Execute(base::Context::Background());
    };
    // The pooled connection learns the topology version before it changes.
    ASSERT_FALSE(runPing());
    if (c.newerVersion) (*cluster)->SetState(1, testcluster::MemberState::kSecondary);
    failCommandWithCode(*(*cluster)->member(0), "ping", c.code);
    EXPECT_TRUE(runPing());

    const description::Server d = srv->Description();
    if (!c.markedUnknown) {
      EXPECT_EQ(description::ServerKindRSPrimary, d.Kind);
      clock_.Advance(500ms);
      expectQuiet(rec, 3);
    } else {
      EXPECT_EQ(description::ServerKind::Unknown, d.Kind);
      const auto* err = base::As<driver::Error>(d.LastError);
      ASSERT_NE(nullptr, err);
      EXPECT_EQ(c.code, err->code);
      ASSERT_TRUE(d.TopologyVersion.has_value());
      EXPECT_EQ(err->topology_version, d.TopologyVersion);
      // The server asked for a heartbeat: it runs at the rate limiter's next tick.
      clock_.Advance(500ms);
      auto events = rec.WaitEvents(c.cleared ? 6 : 5);
      ASSERT_GE(events.size(), 5u);
      EXPECT_NE(events.end(), std::find(events.begin() + 3, events.end(), "succeeded RSPrimary"));
      EXPECT_EQ(c.cleared ? 1 : 0, std::count(events.begin(), events.end(), "cleared"));
    }
    ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
  }
}

TEST_F(HeartbeatScenario, EventsAndLogLinesInOrder) {
  auto cluster = testcluster::Server::Start({});
  ASSERT_TRUE(cluster);
  const uint16_t port = (*cluster)->port();
  Recorder& rec = newRecorder();
  // Each heartbeat on an existing connection takes 1.9 ms on the manual clock.
  monitorCommands commands = monitortest::monitorCommandsForTest();
  auto hello = commands.hello;
  commands.hello = [this, hello](const base::Context& ctx, const std::shared_ptr<connection>& conn,
                                 const monitorHelloRequest& req) {
    clock_.Advance(1900us);
    return hello(ctx, conn, req);
  };
  auto srv = start(rec, "127.0.0.1:" + std::to_string(port), "poll",
                   {WithMonitorCommands(commands), WithLogger([&rec] { return rec.Logger(); })});
  ASSERT_TRUE(rec.WaitFor([](auto& e) { return e.size() >= 6; }));
  clock_.Advance(10s);
  ASSERT_TRUE(rec.WaitFor([](auto& e) { return e.size() >= 10; }));
  (*cluster)->Stop();
  srv->RequestImmediateCheck();
  clock_.Advance(500ms);
  ASSERT_TRUE(rec.WaitFor([](auto& e) { return e.size() >= 15; }));

  // Each event is followed by its log line; a failed heartbeat's pool clear comes after both.
  const auto entries = rec.Entries();
  const std::vector<std::string> want = {"opening 127.0.0.1:" + std::to_string(port),
                                         "log: Starting server monitoring",
                                         "started 0",
                                         "log: Server heartbeat started",
                                         "succeeded Standalone",
                                         "log: Server heartbeat succeeded",
                                         "started",
                                         "log: Server heartbeat started",
                                         "succeeded Standalone",
                                         "log: Server heartbeat succeeded",
                                         "started",
                                         "log: Server heartbeat started",
                                         "failed",
                                         "log: Server heartbeat failed",
                                         "cleared"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(startsWith(entries[i], want[i])) << i << ": " << entries[i];
  }

  const auto lines = rec.Lines();
  ASSERT_GE(lines.size(), 6u);
  for (const auto& line : lines) {
    SCOPED_TRACE(line.message);
    ASSERT_NE(nullptr, line.Get("driverConnectionId"));
    EXPECT_EQ(0, *line.Get("driverConnectionId")->As<int64_t>());
    EXPECT_EQ("ab0000000000000000000009", *line.Get("topologyId")->As<std::string>());
    EXPECT_EQ("127.0.0.1", *line.Get("serverHost")->As<std::string>());
    ASSERT_NE(nullptr, line.Get("serverPort")->As<int32_t>());
    EXPECT_EQ(port, *line.Get("serverPort")->As<int32_t>());
    EXPECT_EQ(line.message, *line.Get("message")->As<std::string>());
  }
  EXPECT_EQ(nullptr, lines[0].Get("awaited"));
  EXPECT_EQ(nullptr, lines[0].Get("serverConnectionId"));
  // The second check runs on a connection the server numbered.
  ASSERT_NE(nullptr, lines[3].Get("serverConnectionId"));
  EXPECT_EQ(false, *lines[3].Get("awaited")->As<bool>());
  const auto& succeeded = lines[4];
  EXPECT_EQ("Server heartbeat succeeded", succeeded.message);
  EXPECT_EQ(1, *succeeded.Get("durationMS")->As<int64_t>());
  const std::string reply = *succeeded.Get("reply")->As<std::string>();
  EXPECT_TRUE(startsWith(reply, "{\"addr\": \"127.0.0.1:")) << reply;
  EXPECT_NE(std::string::npos, reply.find("\"lasterror\": null")) << reply;
  EXPECT_TRUE(reply.ends_with("\"ok\": {\"$numberInt\":\"1\"}}")) << reply;
  const auto& failed = lines[6];
  EXPECT_EQ("Server heartbeat failed", failed.message);
  EXPECT_FALSE(failed.Get("failure")->As<std::string>()->empty());
  EXPECT_EQ(false, *failed.Get("awaited")->As<bool>());
}

TEST(SelectedServer, CarriesTheSelectionsTopologyKind) {
  auto srv = NewServer(address::Address("127.0.0.1:1"), topologyID(), base::Duration(0),
                       {WithMonitoringDisabled(true)});
  ASSERT_FALSE(srv->Connect(nullptr));
  description::Server d = description::NewDefaultServer(address::Address("127.0.0.1:1"));
  d.Kind = description::ServerKindRSSecondary;
  srv->updateDescription(d);
  SelectedServer selected(srv, description::TopologyKind::ReplicaSetWithPrimary);
  EXPECT_EQ(description::TopologyKind::ReplicaSetWithPrimary, selected.Description().Kind);
  EXPECT_EQ(description::ServerKindRSSecondary,
            static_cast<const description::Server&>(selected.Description()).Kind);
  EXPECT_EQ(description::TopologyKind::Single, srv->SelectedDescription().Kind);
  EXPECT_EQ(&srv->RTTMonitor(), &selected.RTTMonitor());
  EXPECT_EQ(0, selected.OperationCount());
  ASSERT_FALSE(srv->Disconnect(base::Context::Background()));
  EXPECT_EQ(ErrServerClosed, selected.Connection(base::Context::Background()).error());
}

}  // namespace
}  // namespace quarro::topology
