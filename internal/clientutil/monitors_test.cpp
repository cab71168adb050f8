// The three monitors fed events directly (what they log, at which level, what they record), and
// the heartbeat counts of a live replica set whose member is kept away.

#include "internal/clientutil/monitors.h"

#include <gtest/gtest.h>

#include <span>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "internal/clientutil/options.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/errors.h"
#include "shared/logger/logger.h"
#include "shared/logger/user_data.h"
#include "testcluster/cluster.h"

namespace tandry::clientutil {
namespace monitors_test {

using Json = nlohmann::ordered_json;
using quarrogo::clienttype::Destination;
using quarrogo::clienttype::Source;
namespace ev = quarro::event;

// Keeps the log output in memory. The lock matters because a live client logs from the library's
// threads while the test thread reads.
class Lines final : public eventlog::Writer {
 public:
  // Copies the bytes, since the span belongs to the caller, and reports the full size with no
  // error.
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  // Parses each stored write as a JSON document of its own, so it relies on the logger passing one
  // whole line per Write. Text that isn't JSON makes parse throw and fails the test.
  std::vector<Json> All() const {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const std::string& l : lines_) out.push_back(Json::parse(l));
    return out;
  }
  void Clear() {
    base::MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  // Mutable so that the const All() can lock it.
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Gives each test a fresh log and context. The failure counts are process-wide and are not renewed
// with them, so tests that read those reset them first.
class Monitors : public ::testing::Test {
 protected:
  // Must be declared before ctx_, whose initializer passes it to the logger; members are
  // initialized in declaration order. The logger is opened at trace level so that the lowest lines
  // the monitors write arrive here too.
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  tdcontext::C ctx_ =
      tdcontext::New(base::Context(), {}, shared::logger::NewLogger(lines_, eventlog::TraceLevel),
                     std::make_shared<const tdcontext::HiddenFlagValues>());
};

// Builds {abortTransaction: 1, lsid: {id: "x"}}. The two start calls return positions that the end
// calls need, and the inner document has to be closed before the outer one.
std::vector<uint8_t> WithLSID() {
  std::vector<uint8_t> b;
  const int32_t at = quarro::bsoncore::AppendDocumentStart(b);
  quarro::bsoncore::AppendInt32Element(b, "abortTransaction", 1);
  const int32_t l = quarro::bsoncore::AppendDocumentElementStart(b, "lsid");
  quarro::bsoncore::AppendStringElement(b, "id", "x");
  (void)quarro::bsoncore::AppendDocumentEnd(b, l);
  (void)quarro::bsoncore::AppendDocumentEnd(b, at);
  return b;
}

// A command error with a chosen code, wrapped as the driver's own type so that the monitor's check
// for the code can find it.
base::Error Coded(int32_t code, std::string message) {
  auto e = std::make_shared<quarro::CommandError>();
  e->code = code;
  e->message = std::move(message);
  return base::Error(e);
}

// Sends the same start and success for four names. The two transaction ends must give two lines,
// the others none, although all events carry documents here.
TEST_F(Monitors, CommandStartedAndSucceeded) {
  auto m = createCommandMonitor(ctx_, Source);
  struct Case {
    std::string name;
    bool logged;
  };
  for (const Case& c : std::vector<Case>{{"abortTransaction", true},
                                         {"endSessions", true},
                                         {"commitTransaction", false},
                                         {"find", false}}) {
    SCOPED_TRACE(c.name);
    // The lines below read the command and the reply: the client library must keep them in
    // exactly these commands' events.
    EXPECT_EQ(m->ShowsDocumentsOf(c.name), c.logged);
    lines_->Clear();
    ev::CommandStartedEvent s;
    s.CommandName = c.name;
    s.DatabaseName = "admin";
    s.Command = WithLSID();
    s.RequestID = 7;
    s.ConnectionID = "h:1-1";
    m->Started(base::Context(), s);
    ev::CommandSucceededEvent done;
    done.CommandName = c.name;
    done.Reply = WithLSID();
    m->Succeeded(base::Context(), done);
    std::vector<Json> all = lines_->All();
    // ASSERT rather than EXPECT, because the checks below index the vector and must not run on a
    // shorter one.
    ASSERT_EQ(all.size(), c.logged ? 2u : 0u);
    if (!c.logged) continue;
    EXPECT_EQ(all[0]["message"], "Command started.");
    EXPECT_EQ(all[0]["level"], "debug");
    EXPECT_EQ(all[0]["database"], "admin");
    EXPECT_EQ(all[0]["driverCommand"], c.name);
    EXPECT_EQ(all[0]["requestID"], 7);
    EXPECT_EQ(all[0]["lsid"], R"({"id": "x"})");
    // The event leaves ServerConnectionID unset, so this proves that an absent value is omitted
    // and not written as zero or null.
    EXPECT_FALSE(all[0].contains("serverConnectionID"));
    EXPECT_EQ(all[1]["message"], "Command succeeded.");
    EXPECT_TRUE(all[1]["reply"].is_object());
  }
}

// Covers the level, the dropped command and the cut of duplicate key text. An empty level in the
// table means that no line is expected.
TEST_F(Monitors, CommandFailed) {
  auto m = createCommandMonitor(ctx_, Destination);
  // With user data allowed the duplicate key text would pass through whole, and the check for
  // "_id: 1" below would fail.
  shared::logger::SetCanLogUserDataForTest(false);
  struct Case {
    std::string name;
    base::Error failure;
    std::string level;  // empty: not logged
    std::string failure_text;
  };
  const Case cases[] = {
      {"insert", Coded(112, "write conflict"), "debug", "write conflict"},
      {"update", Coded(24, "lock timeout"), "trace", "lock timeout"},
      {"appendOplogNote", Coded(2, "bad"), "", ""},
      {"insert",
       Coded(11000, "E11000 duplicate key error collection: d.c index: _id_ dup key: { _id: 1 }"),
       "debug", "E11000 duplicate key error collection: d.c index: _id_ dup key:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.level);
    lines_->Clear();
    ev::CommandFailedEvent e;
    e.CommandName = c.name;
    e.Failure = c.failure;
    // Only the first byte is given; the other eleven are zero, which yields the 24 digits expected
    // below.
    e.ServiceID = ev::ObjectID{0xab};
    m->Failed(base::Context(), e);
    std::vector<Json> all = lines_->All();
    ASSERT_EQ(all.size(), c.level.empty() ? 0u : 1u);
    if (c.level.empty()) continue;
    EXPECT_EQ(all[0]["message"], "Command failed.");
    EXPECT_EQ(all[0]["level"], c.level);
    EXPECT_NE(all[0]["failure"].get<std::string>().find(c.failure_text), std::string::npos);
    // Together with the check above this shows that the text is kept up to "dup key:" while the
    // key's value is gone.
    EXPECT_EQ(all[0]["failure"].get<std::string>().find("_id: 1"), std::string::npos);
    EXPECT_EQ(all[0]["serviceID"], "ab0000000000000000000000");
  }
}

// Pairs side, command and outcome. A failed write on the destination must be recorded like a
// successful one, while "find" and all source commands must not.
TEST_F(Monitors, DestinationWriteLatency) {
  struct Case {
    quarrogo::clienttype::ClientType side;
    std::string command;
    bool failed;
    bool recorded;
  };
  const Case cases[] = {
      {Destination, "insert", false, true},    {Destination, "update", true, true},
      {Destination, "bulkWrite", false, true}, {Destination, "delete", true, true},
      {Destination, "find", false, false},     {Source, "insert", false, false},
      {Source, "update", true, false},
  };
  // A reference into the shared context, so it sees the updates of every monitor created in the
  // loop.
  tdcontext::OpTimeStat& stat = ctx_.GetOpTimeStats()->DestinationWriteCommandLatencyOpTimeStats;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.side.String() + " " + c.command);
    auto m = createCommandMonitor(ctx_, c.side);
    // The statistic accumulates over the cases, so each one is judged by its difference from this
    // reading: 1 when recorded, otherwise 0.
    const int64_t before = stat.NumOperations();
    if (c.failed) {
      ev::CommandFailedEvent e;
      e.CommandName = c.command;
      e.Duration = std::chrono::milliseconds(3);
      e.Failure = Coded(2, "x");
      m->Failed(base::Context(), e);
    } else {
      ev::CommandSucceededEvent e;
      e.CommandName = c.command;
      e.Duration = std::chrono::milliseconds(3);
      m->Succeeded(base::Context(), e);
    }
    EXPECT_EQ(stat.NumOperations() - before, c.recorded ? 1 : 0);
  }
}

// Checks the filter and the handler against the same table, so a type added to one of them but not
// the other fails here.
TEST_F(Monitors, PoolTable) {
  auto m = createPoolMonitor(ctx_);
  struct Case {
    std::string type;
    std::string level;  // empty: not logged
    std::string message;
  };
  const Case cases[] = {
      {ev::ConnectionClosed, "trace", "Pool connection closed."},
      {ev::ConnectionPoolCreated, "trace", "Pool created."},
      {ev::ConnectionCreated, "trace", "Pool event."},
      {ev::ConnectionPoolReady, "trace", "Pool event."},
      {ev::ConnectionPoolCleared, "trace", "Pool event."},
      {ev::ConnectionCheckOutFailed, "debug", "Pool event."},
      {ev::ConnectionCheckOutStarted, "", ""},
      {ev::ConnectionCheckedOut, "", ""},
      {ev::ConnectionCheckedIn, "", ""},
      {ev::ConnectionReady, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // The monitor takes exactly the types it logs: the pool builds no other event for it.
    EXPECT_EQ(m->TakesType(c.type), !c.level.empty());
    lines_->Clear();
    ev::PoolEvent e;
    e.Type = c.type;
    e.Address = "127.0.0.1:1";
    e.ConnectionID = 4;
    e.Reason = "why";
    // Set on all events, though only the pool-created branch reads it.
    e.PoolOptions = ev::MonitorPoolOptions{512, 0, 10};
    m->Event(e);
    std::vector<Json> all = lines_->All();
    ASSERT_EQ(all.size(), c.level.empty() ? 0u : 1u);
    if (c.level.empty()) continue;
    EXPECT_EQ(all[0]["level"], c.level);
    EXPECT_EQ(all[0]["message"], c.message);
    EXPECT_EQ(all[0]["isDriverLog"], true);
    EXPECT_EQ(all[0]["address"], "127.0.0.1:1");
    if (c.type == ev::ConnectionPoolCreated) {
      // Compared as text, which also pins the order of the keys; the ordered JSON type keeps them
      // as they were logged.
      EXPECT_EQ(all[0]["poolOptions"].dump(),
                R"({"maxPoolSize":512,"minPoolSize":0,"maxIdleTimeMS":10})");
    } else if (c.message == "Pool event.") {
      EXPECT_EQ(all[0]["type"], c.type);
      EXPECT_EQ(all[0]["reason"], "why");
    }
  }
}

// Two source monitors stand for two clients of one side. Their three failures add up to 3, the
// destination's success leaves that untouched, and a success on the second source monitor brings
// it to 0.
TEST_F(Monitors, HeartbeatCountsPerSide) {
  // The counts live for the whole process, so an earlier test may have left them above zero.
  ResetConsecutivePingFailuresForTest();
  auto src1 = createServerMonitor(ctx_, Source);
  auto src2 = createServerMonitor(ctx_, Source);
  auto dst = createServerMonitor(ctx_, Destination);
  ev::ServerHeartbeatFailedEvent failed;
  failed.ConnectionID = "h:1";
  failed.Failure = base::New("refused");
  src1->ServerHeartbeatFailed(failed);
  src2->ServerHeartbeatFailed(failed);
  src1->ServerHeartbeatFailed(failed);
  EXPECT_EQ(ConsecutivePingFailures(Source), 3);
  EXPECT_EQ(ConsecutivePingFailures(Destination), 0);
  dst->ServerHeartbeatSucceeded({});
  EXPECT_EQ(ConsecutivePingFailures(Source), 3);
  src2->ServerHeartbeatSucceeded({});  // any client of the side clears the side's count
  EXPECT_EQ(ConsecutivePingFailures(Source), 0);

  std::vector<Json> all = lines_->All();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all[0]["level"], "trace");
  // The first line comes from the first failure. Unset fields are printed too, here a duration of
  // 0s and Awaited as false.
  EXPECT_EQ(all[0]["message"],
            "source cluster server heartbeat failed: {Duration:0s Failure:refused "
            "ConnectionID:h:1 Awaited:false}");
  lines_->Clear();
  ev::ServerOpeningEvent opening;
  dst->ServerOpening(opening);
  EXPECT_TRUE(lines_->All()[0]["message"].get<std::string>().starts_with(
      "destination cluster server opening: {Address:"));
}

// Runs a real client against a one-member replica set, so the heartbeats come from the library's
// own threads.
TEST_F(Monitors, LiveHeartbeatsOfAMemberKeptAway) {
  ResetConsecutivePingFailuresForTest();
  testcluster::ClusterOptions o;
  o.repl_set = "rs";
  o.members.resize(1);
  auto cluster = testcluster::Cluster::Start(std::move(o));
  ASSERT_TRUE(cluster.has_value()) << cluster.error().Message();
  auto co = quarro::options::Client();
  // A heartbeat every 500 ms and a connect time-out of 200 ms let several failures fit into the
  // 6000 ms absence set below.
  co->ApplyURI("quarrodb://" + (*cluster)->MemberAddresses()[0] +
               "/?replicaSet=rs&heartbeatFrequencyMS=500&connectTimeoutMS=200");
  co->SetServerMonitor(createServerMonitor(ctx_, Source));
  auto client = quarro::Client::Connect({co});
  ASSERT_TRUE(client.has_value());
  // Ping returns an error that is false on success, so this makes sure the client has reached the
  // member before it is taken away.
  ASSERT_FALSE((*client)->Ping(base::Context()));

  // The restart runs on a second thread so that this one can watch the count while the member is
  // away.
  std::thread away([&] {
    testcluster::RestartOptions ro;
    ro.away = std::chrono::milliseconds(6000);
    (void)(*cluster)->Restart(0, ro);
  });
  // The member is away long enough for several heartbeats; wait for three, then for its return.
  int32_t peak = 0;
  // Tracks the highest value seen, because the count drops to zero at the first success. The limit
  // is 600 rounds of 20 ms, about 12 seconds, after which the check below fails and the test goes
  // on.
  for (int i = 0; i < 600 && peak < 3; ++i) {
    peak = std::max(peak, ConsecutivePingFailures(Source));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // EXPECT, not ASSERT: returning here would destroy a thread that has not been joined, which ends
  // the process.
  EXPECT_GE(peak, 3);
  away.join();
  // Starts at a value the count cannot have, so that the loop reads it at least once. It allows
  // about 30 seconds for a heartbeat to succeed again.
  int32_t now = -1;
  for (int i = 0; i < 1500 && now != 0; ++i) {
    now = ConsecutivePingFailures(Source);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(now, 0);
  // The only monitor attached was made for the source, so nothing may have reached the other
  // side's count.
  EXPECT_EQ(ConsecutivePingFailures(Destination), 0);
  (void)(*client)->Disconnect(base::Context());
}

}  // namespace monitors_test
}  // namespace tandry::clientutil
