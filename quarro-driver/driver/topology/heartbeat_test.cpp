// Heartbeat scenarios against live test servers: monitoring modes and streaming, step-down and
// restart, timed-out heartbeats and immediate-check requests. Tickers and heartbeat durations run
// on a manual clock; socket deadlines and the servers' waits are real.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarro-driver/driver/topology/heartbeat_for_test.h"
#include "testcluster/cluster.h"
#include "testcluster/server.h"

namespace quarro::topology {
namespace heartbeat_test {

using namespace std::chrono_literals;
using namespace monitortest;
using HeartbeatScenario = HeartbeatFixture;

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
}  // namespace heartbeat_test
}  // namespace quarro::topology
