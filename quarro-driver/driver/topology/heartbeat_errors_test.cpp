// The monitored server against live test servers: state-change errors that commands meet, the
// monitor's events and log lines, and the selected-server wrapper.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/command.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/driver/topology/heartbeat_for_test.h"
#include "quarro-driver/driver/topology/net.h"
#include "quarro-driver/driver/topology/server_options.h"
#include "testcluster/cluster.h"
#include "testcluster/server.h"

namespace quarro::topology {
namespace heartbeat_errors_test {

using namespace std::chrono_literals;
using namespace monitortest;
using HeartbeatErrors = HeartbeatFixture;
using ServerLog = HeartbeatFixture;

TEST_F(HeartbeatErrors, StateChangeErrorsFromTheServer) {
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

TEST_F(ServerLog, EventsAndLogLinesInOrder) {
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
                   {WithMonitorCommands(commands), withLogger([&rec] { return rec.Logger(); })});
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

// The handle an operation checks out answers for every capability of the pooled connection:
// one left out silently sends the operation down a slower road (a batch's documents copied into
// the message instead of written from where they are kept).
TEST_F(HeartbeatErrors, ACheckedOutHandleOffersEveryCapability) {
  auto cluster = testcluster::Server::Start({});
  ASSERT_TRUE(cluster);
  Recorder& rec = newRecorder();
  auto srv = start(rec, "127.0.0.1:" + std::to_string((*cluster)->port()), "stream");
  expectFirstCheck(rec, "Standalone");
  auto conn = srv->Connection(base::Context::Background());
  ASSERT_TRUE(conn) << conn.error().Message();
  EXPECT_NE(nullptr, (*conn)->describer());
  EXPECT_NE(nullptr, (*conn)->streamer());
  EXPECT_NE(nullptr, (*conn)->compressor());
  EXPECT_NE(nullptr, (*conn)->pinner());
  ASSERT_NE(nullptr, (*conn)->partsWriter());
  EXPECT_TRUE((*conn)->partsWriter()->GathersWrites());  // a plain socket
  (void)(*conn)->Close();
}

// A connection failure that an operation meets clears the pool and aborts the heartbeat in
// flight (here an awaitable hello the server would hold for the whole interval).
TEST_F(HeartbeatErrors, NetworkErrorAbortsTheCheckInFlight) {
  auto cluster = testcluster::Server::Start({});
  ASSERT_TRUE(cluster);
  Recorder& rec = newRecorder();
  auto srv = start(rec, "127.0.0.1:" + std::to_string((*cluster)->port()), "stream");
  expectFirstCheck(rec, "Standalone");
  ASSERT_EQ(4u, rec.WaitEvents(4).size());
  auto conn = srv->Connection(base::Context::Background());
  ASSERT_TRUE(conn) << conn.error().Message();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(driver::ProcessErrorResult::ConnectionPoolCleared,
            srv->ProcessError(NewConnectionError("c1", base::New("connection reset"), false, ""),
                              (*conn)->describer()));
  EXPECT_EQ(description::ServerKind::Unknown, srv->Description().Kind);
  auto events = rec.WaitEvents(6);
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ("cleared", events[4]);
  EXPECT_EQ("failed awaited", events[5]);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  (void)(*conn)->Close();

  // The next check opens a new connection and finds the server again.
  bool back = false;
  for (int i = 0; i < 50 && !back; ++i) {
    back = srv->Description().Kind == description::ServerKindStandalone;
    if (!back) {
      clock_.Advance(500ms);
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_TRUE(back);
}

// Dials as its script says, one step per dial (refused once the script ends): through to the
// address, held until the dial's context ends, or refused. Each stream dialed through counts the
// reads begun on it and notes when it is closed.
class ScriptedDialer final : public Dialer {
 public:
  enum Step { kThrough, kHold, kRefuse };
  struct Stream {
    std::atomic<int> reads{0};
    std::atomic<bool> closed{false};
  };

  explicit ScriptedDialer(std::vector<Step> steps) : steps_(std::move(steps)) {
    for (size_t i = 0; i < steps_.size(); ++i) streams_.push_back(std::make_shared<Stream>());
  }

  base::Result<std::unique_ptr<NetConn>> DialContext(const base::Context& ctx,
                                                     std::string_view network,
                                                     std::string_view address) override {
    const size_t n = dials_.fetch_add(1);
    const Step step = n < steps_.size() ? steps_[n] : kRefuse;
    if (step == kThrough) {
      auto nc = DefaultDialer()->DialContext(ctx, network, address);
      if (!nc) return nc;
      return std::unique_ptr<NetConn>(std::make_unique<Tracked>(std::move(*nc), streams_[n]));
    }
    if (step == kHold) {
      holding_.store(true);
      ctx.Wait();
      holding_.store(false);
      return base::Unexpected(ctx.Err());
    }
    return base::Unexpected(base::New("refused by the test dialer"));
  }

  const Stream& stream(size_t dial) const { return *streams_[dial]; }
  bool holding() const { return holding_.load(); }

 private:
  class Tracked final : public NetConn {
   public:
    Tracked(std::unique_ptr<NetConn> inner, std::shared_ptr<Stream> stream)
        : inner_(std::move(inner)), stream_(std::move(stream)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override {
      ++stream_->reads;
      return inner_->Read(buf);
    }
    base::Error Write(std::span<const uint8_t> buf) override { return inner_->Write(buf); }
    bool GathersWrites() const override { return inner_->GathersWrites(); }
    base::Error WriteParts(std::span<const std::span<const uint8_t>> parts) override {
      return inner_->WriteParts(parts);
    }
    base::Error Close() override {
      stream_->closed.store(true);
      return inner_->Close();
    }
    std::string LocalAddr() const override { return inner_->LocalAddr(); }
    base::Error SetReadDeadline(std::optional<base::Time> deadline) override {
      return inner_->SetReadDeadline(deadline);
    }
    base::Error SetWriteDeadline(std::optional<base::Time> deadline) override {
      return inner_->SetWriteDeadline(deadline);
    }

   private:
    std::unique_ptr<NetConn> inner_;
    std::shared_ptr<Stream> stream_;
  };

  const std::vector<Step> steps_;
  std::vector<std::shared_ptr<Stream>> streams_;
  std::atomic<size_t> dials_{0};
  std::atomic<bool> holding_{false};
};

// A stop of the listener during a reconnect marks the connection the stopped check began on,
// not the replacement it was setting up. So once a stopped heartbeat was retried at once as a
// first timeout, and the retry's reconnect was stopped too (a cancelled check: nothing stored),
// the next replacement that fails is stored and clears the pool with in-use connections
// interrupted.
TEST_F(HeartbeatErrors, StopDuringAReconnectLeavesTheNextFailureToClearThePoolHard) {
  auto cluster = testcluster::Server::Start({});
  ASSERT_TRUE(cluster);
  using Step = ScriptedDialer::Step;
  // The heartbeat connection, the pooled one, the reconnect, the next replacement.
  auto dialer = std::make_shared<ScriptedDialer>(
      std::vector<Step>{Step::kThrough, Step::kThrough, Step::kHold, Step::kRefuse});
  Recorder& rec = newRecorder();
  auto srv = start(rec, "127.0.0.1:" + std::to_string((*cluster)->port()), "poll",
                   {WithConnectionOptions([dialer](std::vector<ConnectionOption> opts) {
                     opts.push_back(WithDialer([dialer](auto) { return dialer; }));
                     return opts;
                   })},
                   base::Duration(0));
  expectFirstCheck(rec, "Standalone");
  auto in_use = srv->Connection(base::Context::Background());
  ASSERT_TRUE(in_use) << in_use.error().Message();
  const base::Error reset = NewConnectionError("c1", base::New("connection reset"), false, "");

  // The server holds the next heartbeat; an operation's network error stops it while it reads.
  failMonitorHello(**cluster, 1, 10000);
  const int reads = dialer->stream(0).reads.load();
  srv->RequestImmediateCheck();
  clock_.Advance(500ms);
  ASSERT_TRUE(rec.WaitFor([&](auto&) { return dialer->stream(0).reads.load() > reads; }));
  EXPECT_EQ(driver::ProcessErrorResult::ConnectionPoolCleared, srv->ProcessError(reset, nullptr));
  // Retried at once on a new connection, whose dial the next stop cancels.
  ASSERT_TRUE(rec.WaitFor([&](auto&) { return dialer->holding(); }));
  EXPECT_EQ(driver::ProcessErrorResult::ConnectionPoolCleared, srv->ProcessError(reset, nullptr));
  ASSERT_EQ(8u, rec.WaitEvents(8).size());

  srv->RequestImmediateCheck();
  clock_.Advance(500ms);
  ASSERT_TRUE(rec.WaitFor([&](auto&) { return dialer->stream(1).closed.load(); }))
      << ::testing::PrintToString(rec.Events());
  const auto events = rec.Events();
  ASSERT_EQ(10u, events.size()) << ::testing::PrintToString(events);
  const std::vector<std::string> want = {"started ", "cleared",  "failed", "started ",
                                         "failed",   "started ", "failed"};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_TRUE(startsWith(events[3 + i], want[i])) << 3 + i << ": " << events[3 + i];
  }
  const auto failures = rec.Failures();
  ASSERT_EQ(3u, failures.size());
  EXPECT_TRUE(base::Is(failures[0], base::ErrCanceled)) << failures[0].Message();
  EXPECT_TRUE(base::Is(failures[1], base::ErrCanceled)) << failures[1].Message();
  EXPECT_TRUE(failures[2].Message().ends_with("refused by the test dialer"))
      << failures[2].Message();
  const description::Server d = srv->Description();
  EXPECT_EQ(description::ServerKind::Unknown, d.Kind);
  EXPECT_EQ(failures[2].Message(), d.LastError ? d.LastError.Message() : "");
  (void)(*in_use)->Close();
}

// A stop of the listener while a heartbeat reads ends the check's context, and the check may be
// over, its listener released, before the stop has done the rest of its work. The connection the
// check began on is marked cancelled all the same: the immediate retry (the stopped heartbeat is
// a first timeout) that replaces it and fails stores nothing, and only the failure after that is
// stored, clearing the pool with in-use connections interrupted.
TEST_F(HeartbeatErrors, ACheckOverBeforeItsStopReturnsStillLeavesACancelledCheck) {
  auto cluster = testcluster::Server::Start({});
  ASSERT_TRUE(cluster);
  using Step = ScriptedDialer::Step;
  // The heartbeat connection and the pooled one; every replacement is refused.
  auto dialer = std::make_shared<ScriptedDialer>(std::vector<Step>{Step::kThrough, Step::kThrough});
  Recorder& rec = newRecorder();
  // The seam: the held heartbeat's context gets a callback that keeps the stopping thread, once
  // the read is aborted (callbacks registered later run first), until the monitor task has
  // finished that check. Registrations live as long as the server, so the task never waits for
  // the callback.
  auto checksEnded = std::make_shared<std::atomic<int>>(0);
  auto holdNext = std::make_shared<std::atomic<bool>>(false);
  struct Hold {
    Hold(const base::Context& ctx, std::function<void()> fn) : reg(base::AfterFunc(ctx, fn)) {}
    base::DoneRegistration reg;
  };
  auto holds = std::make_shared<std::vector<std::unique_ptr<Hold>>>();  // the task's
  monitorCommands commands = monitortest::monitorCommandsForTest();
  commands.hello = [&rec, checksEnded, holdNext, holds, hello = commands.hello](
                       const base::Context& ctx, const std::shared_ptr<connection>& conn,
                       const monitorHelloRequest& req) {
    if (holdNext->exchange(false)) {
      const int over = checksEnded->load() + 1;
      holds->push_back(std::make_unique<Hold>(ctx, [&rec, checksEnded, over] {
        EXPECT_TRUE(rec.WaitFor([&](auto&) { return checksEnded->load() >= over; }));
      }));
    }
    return hello(ctx, conn, req);
  };
  // The failure of each description stored ("" for none).
  struct Stored {
    std::vector<std::string> Get() {
      base::MutexLock lock(mu);
      return failures;
    }
    base::Mutex mu;
    std::vector<std::string> failures GUARDED_BY(mu);
  };
  auto stored = std::make_shared<Stored>();
  auto srv = start(
      rec, "127.0.0.1:" + std::to_string((*cluster)->port()), "poll",
      {WithMonitorCommands(commands), WithCheckEndedHookForTest([checksEnded] { ++*checksEnded; }),
       WithConnectionOptions([dialer](std::vector<ConnectionOption> opts) {
         opts.push_back(WithDialer([dialer](auto) { return dialer; }));
         return opts;
       })},
      base::Duration(0), [stored](description::Server d) {
        base::MutexLock lock(stored->mu);
        stored->failures.push_back(d.LastError ? d.LastError.Message() : "");
        return d;
      });
  expectFirstCheck(rec, "Standalone");
  auto in_use = srv->Connection(base::Context::Background());
  ASSERT_TRUE(in_use) << in_use.error().Message();

  // The server holds the next heartbeat (until it stops); an operation's network error stops it
  // while it reads.
  failMonitorHello(**cluster, 1, 3600 * 1000);
  const int reads = dialer->stream(0).reads.load();
  holdNext->store(true);
  srv->RequestImmediateCheck();
  clock_.Advance(500ms);
  ASSERT_TRUE(rec.WaitFor([&](auto&) { return dialer->stream(0).reads.load() > reads; }));
  EXPECT_EQ(driver::ProcessErrorResult::ConnectionPoolCleared,
            srv->ProcessError(NewConnectionError("c1", base::New("connection reset"), false, ""),
                              nullptr));
  EXPECT_EQ(1u, holds->size());
  // A check after the cancelled one: its failure is stored and interrupts the pooled connection.
  srv->RequestImmediateCheck();
  clock_.Advance(500ms);
  ASSERT_TRUE(rec.WaitFor([&](auto& e) {
    return e.size() >= 10 && dialer->stream(1).closed.load();
  })) << ::testing::PrintToString(rec.Events());
  const auto events = rec.Events();
  const std::vector<std::string> want = {"started ", "cleared",  "failed", "started ",
                                         "failed",   "started ", "failed"};
  ASSERT_EQ(10u, events.size()) << ::testing::PrintToString(events);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i], events[3 + i].substr(0, want[i].size()))
        << 3 + i << ": " << ::testing::PrintToString(events);
  }
  const auto failures = rec.Failures();
  ASSERT_EQ(3u, failures.size());
  EXPECT_TRUE(base::Is(failures[0], base::ErrCanceled)) << failures[0].Message();
  EXPECT_TRUE(failures[1].Message().ends_with("refused by the test dialer"))
      << failures[1].Message();
  // Stored: the first check, the operation's error, the stopped heartbeat, the last failure.
  const std::vector<std::string> want_stored = {"", "connection(c1) connection reset",
                                                failures[0].Message(), failures[2].Message()};
  EXPECT_EQ(want_stored, stored->Get());
  (void)(*in_use)->Close();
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

}  // namespace heartbeat_errors_test
}  // namespace quarro::topology
