// The status and maintenance commands: appendOplogNote and its clock, hostInfo, serverStatus and
// dbStats with the values a test sets, replSetGetStatus over the set's states and lag,
// connectionStatus, user write blocking and the feature compatibility document.

#include <unistd.h>

#include <gtest/gtest.h>

#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace admin_status_test {

// Each test starts its own server through Start and then talks to it over one raw connection. Run
// hands back a refusal as an ordinary reply document, so the tests read error codes from it with
// Code.
class AdminStatus : public ::testing::Test {
 protected:
  // Returns void because gtest's ASSERT macros return from the enclosing function. It has to come
  // before the first Run, which dereferences client_.
  void Start(ServerOptions o = {}) {
    // Replaces whatever log the caller put in the options, so the output lands in the fixture's
    // own capture.
    o.log = log_.log();
    auto server = Server::Start(o);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto client = RawClient::Connect(server_->port());
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  // A failed Result means no reply was obtained: it is reported here and becomes an empty
  // document. A command the server refuses still gives a Result with a document, which is why
  // callers can check its code.
  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }

  // A reply without a code field gives 0, so 0 stands for "not refused" in the checks below.
  static int64_t Code(const Document& r) {
    const Value* c = r.Get("code");
    return c != nullptr ? c->num : 0;
  }
  // BSON timestamps order as unsigned 64-bit numbers while num is signed, hence the cast before
  // callers compare times. A missing operationTime fails the test and reads as 0.
  static uint64_t Time(const Document& r) {
    const Value* t = r.Get("operationTime");
    EXPECT_NE(nullptr, t);
    return t != nullptr ? static_cast<uint64_t>(t->num) : 0;
  }

  // Members are destroyed in reverse order: the client goes first, then the server, and the log
  // last, since the server was given a pointer or handle from it. Keep this order.
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

TEST_F(AdminStatus, AppendOplogNoteTicksTheClockUnlessStale) {
  Start();
  Document first = Run("admin", D({{"appendOplogNote", I(1)}, {"data", Obj({{"n", S("a")}})}}));
  ASSERT_EQ(1.0, first.Get("ok")->dbl) << ToDebugString(Value::Doc(first));
  Document second = Run("admin", D({{"appendOplogNote", I(1)}, {"data", Obj({})}}));
  // An empty data document still counts as a note and moves the clock on.
  EXPECT_GT(Time(second), Time(first));

  // Below the newest time: 209, and the reply still tells the time.
  Value stale = Value::Timestamp(0, 1);
  // Timestamp(0, 1) merely gives the value its type; the number is replaced by the first note's
  // time, which the second note has already passed.
  stale.num = static_cast<int64_t>(Time(first));
  Document refused =
      Run("admin", D({{"appendOplogNote", I(1)}, {"data", Obj({})}, {"maxClusterTime", stale}}));
  EXPECT_EQ(209, Code(refused)) << ToDebugString(Value::Doc(refused));
  EXPECT_EQ("StaleClusterTime", refused.Get("codeName")->str);
  // The refused note must leave the clock where the second note put it, so equality is checked
  // here and not just "no earlier".
  EXPECT_EQ(Time(second), Time(refused));
  // At the newest time itself the note is written.
  Value current = stale;
  // Copied from stale to keep the timestamp type. This is the boundary case: a maxClusterTime
  // equal to the clock is accepted, one below it is refused.
  current.num = static_cast<int64_t>(Time(second));
  Document at =
      Run("admin", D({{"appendOplogNote", I(1)}, {"data", Obj({})}, {"maxClusterTime", current}}));
  EXPECT_EQ(1.0, at.Get("ok")->dbl) << ToDebugString(Value::Doc(at));
  EXPECT_GT(Time(at), Time(second));
  // In a session too.
  Document with_session =
      Run("admin", D({{"appendOplogNote", I(1)},
                      {"data", Obj({})},
                      {"lsid", Obj({{"id", Value::Binary(4, std::vector<uint8_t>(16, 7))}})}}));
  // The session id is binary subtype 4, a UUID, which needs exactly 16 bytes; their content does
  // not matter here.
  EXPECT_GT(Time(with_session), Time(at));

  // Outside the admin database the command is refused with 13. Without data it is refused too, and
  // the next check leaves the code open.
  EXPECT_EQ(13, Code(Run("db", D({{"appendOplogNote", I(1)}, {"data", Obj({})}}))));
  EXPECT_NE(0, Code(Run("admin", D({{"appendOplogNote", I(1)}}))));
}

TEST_F(AdminStatus, AppendOplogNoteIsNoChangeEvent) {
  Start();
  // The stream is opened before both writes, so neither can be missed merely for being too early.
  Document opened =
      Run("admin",
          D({{"aggregate", I(1)},
             {"pipeline",
              Arr({Obj({{"$changeStream", Obj({{"allChangesForCluster", Value::Bool(true)}})}})})},
             {"cursor", Obj({})}}));
  ASSERT_NE(nullptr, opened.Get("cursor")) << ToDebugString(Value::Doc(opened));
  int64_t id = opened.Get("cursor")->doc.Get("id")->num;
  Run("admin", D({{"appendOplogNote", I(1)}, {"data", Obj({})}}));
  Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}));
  // An aggregate on 1 names no collection, so getMore has to use the "$cmd.aggregate"
  // pseudo-collection. maxTimeMS bounds the wait for events to one second.
  Document more = Run("admin", D({{"getMore", Value::Int64(id)},
                                  {"collection", S("$cmd.aggregate")},
                                  {"maxTimeMS", I(1000)}}));
  ASSERT_NE(nullptr, more.Get("cursor")) << ToDebugString(Value::Doc(more));
  std::vector<const Value*> events = more.Get("cursor")->doc.Get("nextBatch")->Items();
  // The note was written before the insert, so if it did show up as an event it would add to this
  // count or take the first place.
  ASSERT_EQ(1u, events.size()) << ToDebugString(Value::Doc(more));
  EXPECT_EQ("insert", events[0]->doc.Get("operationType")->str);
}

TEST_F(AdminStatus, HostInfoServerStatusAndDbStatsReportWhatTheTestSet) {
  ServerOptions o;
  o.host_info.num_cores = 16;
  o.host_info.num_cores_available = 3;
  // Sizes are in bytes. The used size is overridden later by testClusterSetReported while the
  // total is not, which shows that the two are kept apart.
  o.reported_sizes.fs_used_size = 40 << 20;
  o.reported_sizes.fs_total_size = 100 << 20;
  Start(o);
  Document host = Run("admin", D({{"hostInfo", I(1)}}));
  EXPECT_EQ(16, host.Get("system")->doc.Get("numCores")->num);
  EXPECT_EQ(3, host.Get("system")->doc.Get("numCoresAvailableToProcess")->num);

  Document status = Run("admin", D({{"serverStatus", I(1)}}));
  ASSERT_EQ(1.0, status.Get("ok")->dbl) << ToDebugString(Value::Doc(status));
  // Absent until a test sets it, unlike the sections checked next, which a fresh server already
  // reports.
  EXPECT_EQ(nullptr, status.Get("oplogTruncation"));
  for (const char* field : {"opcounters", "extra_info", "mem", "globalLock", "queues"}) {
    EXPECT_NE(nullptr, status.Get(field)) << field;
  }
  // Sets a few nested fields and leaves their siblings out on purpose. The checks that follow look
  // for both, to show that values are merged at depth and not swapped in by section.
  Document set = Run(
      "admin",
      D({{"testClusterSetReported", I(1)},
         {"serverStatus",
          Obj({{"opcounters", Obj({{"insert", Value::Int64(7)}})},
               {"extra_info", Obj({{"user_time_us", Value::Int64(11)}})},
               {"mem", Obj({{"resident", I(512)}})},
               {"globalLock", Obj({{"currentQueue", Obj({{"writers", I(4)}})}})},
               {"queues",
                Obj({{"execution",
                      Obj({{"write", Obj({{"out", I(5)},
                                          {"totalTickets", I(9)},
                                          {"normalPriority", Obj({{"totalTimeQueuedMicros",
                                                                   Value::Int64(99)}})}})}})}})},
               {"oplogTruncation", Obj({{"oplogMinRetentionHours", Value::Double(2)}})}})},
         {"dbStats", Obj({{"fsUsedSize", Value::Int64(3 << 20)}})}}));
  ASSERT_EQ(1.0, set.Get("ok")->dbl) << ToDebugString(Value::Doc(set));
  status = Run("admin", D({{"serverStatus", I(1)}}));
  EXPECT_EQ(7, status.Get("opcounters")->doc.Get("insert")->num);
  EXPECT_NE(nullptr, status.Get("opcounters")->doc.Get("update")) << "merged, not replaced";
  EXPECT_EQ(11, status.Get("extra_info")->doc.Get("user_time_us")->num);
  EXPECT_NE(nullptr, status.Get("extra_info")->doc.Get("system_time_us"));
  EXPECT_EQ(512, status.Get("mem")->doc.Get("resident")->num);
  EXPECT_EQ(4, status.Get("globalLock")->doc.Get("currentQueue")->doc.Get("writers")->num);
  // A reference into status, so status must not be assigned again while write is in use.
  const Document& write = status.Get("queues")->doc.Get("execution")->doc.Get("write")->doc;
  EXPECT_EQ(5, write.Get("out")->num);
  EXPECT_EQ(9, write.Get("totalTickets")->num);
  // Not among the values set above, so it keeps its own 0 beside the overridden out and
  // totalTickets.
  EXPECT_EQ(0, write.Get("queueLength")->num);
  EXPECT_EQ(99, write.Get("normalPriority")->doc.Get("totalTimeQueuedMicros")->num);
  EXPECT_EQ(2, status.Get("oplogTruncation")->doc.Get("oplogMinRetentionHours")->dbl);

  Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"s", S(std::string(1000, 'x'))}})})}}));
  Document stats = Run("db", D({{"dbStats", I(1)}}));
  EXPECT_EQ(1, stats.Get("objects")->num);
  EXPECT_EQ(1, stats.Get("collections")->num);
  // With an ObjectId _id added, the document takes 1030 BSON bytes: 4 for the length, 17 for _id,
  // 1008 for s and 1 for the terminator.
  EXPECT_GT(stats.Get("dataSize")->dbl, 1000);
  EXPECT_EQ(3 << 20, stats.Get("fsUsedSize")->dbl);
  EXPECT_EQ(100 << 20, stats.Get("fsTotalSize")->dbl);
  // Scale divides the sizes: 3 << 20 bytes over 1024 is 3072, or 3 * 1024. Likewise 1030 bytes of
  // data come to exactly 1, so the fraction is dropped.
  Document scaled = Run("db", D({{"dbStats", I(1)}, {"scale", I(1024)}}));
  EXPECT_EQ(3 * 1024, scaled.Get("fsUsedSize")->dbl);
  EXPECT_EQ(100 * 1024, scaled.Get("fsTotalSize")->dbl);
  EXPECT_EQ(1024, scaled.Get("scaleFactor")->num);
  EXPECT_EQ(1, scaled.Get("dataSize")->dbl) << "1 KiB and a few bytes, in KiB";
  // A scale of zero cannot divide anything and is refused with code 2.
  EXPECT_EQ(2, Code(Run("db", D({{"dbStats", I(1)}, {"scale", I(0)}}))));
}

TEST_F(AdminStatus, UserWritesBlockedButNotNotesOrInternalDatabases) {
  Start();
  // A write can answer ok: 1 and still carry per-document failures in writeErrors, so both are
  // checked.
  auto ok = [](const Document& r) {
    return r.Get("ok")->dbl == 1 && r.Get("writeErrors") == nullptr;
  };
  ASSERT_TRUE(
      ok(Run("admin", D({{"setUserWriteBlockMode", I(1)}, {"global", Value::Bool(true)}}))));
  Document insert = Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"x", I(1)}})})}}));
  // The block refuses the command as a whole: the code sits at the top of the reply, not inside
  // writeErrors.
  EXPECT_EQ(371, Code(insert)) << ToDebugString(Value::Doc(insert));
  EXPECT_EQ("UserWritesBlocked", insert.Get("codeName")->str);
  EXPECT_EQ(371, Code(Run("db", D({{"create", S("d")}}))));
  // Collection c does not exist, since the insert was blocked, yet the delete is refused all the
  // same and not answered with zero deletions.
  EXPECT_EQ(371, Code(Run("db", D({{"delete", S("c")},
                                   {"deletes", Arr({Obj({{"q", Obj({})}, {"limit", I(0)}})})}}))));
  EXPECT_TRUE(ok(Run("admin", D({{"appendOplogNote", I(1)}, {"data", Obj({})}}))));
  EXPECT_TRUE(ok(Run("config", D({{"insert", S("x")}, {"documents", Arr({Obj({{"x", I(1)}})})}}))));
  EXPECT_TRUE(ok(Run("db", D({{"find", S("c")}}))));  // reads go on
  ASSERT_TRUE(
      ok(Run("admin", D({{"setUserWriteBlockMode", I(1)}, {"global", Value::Bool(false)}}))));
  // The same insert that was refused above now succeeds, so lifting the block takes effect on the
  // open connection.
  EXPECT_TRUE(ok(Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"x", I(1)}})})}}))));
  EXPECT_EQ(13,
            Code(Run("db", D({{"setUserWriteBlockMode", I(1)}, {"global", Value::Bool(true)}}))));
}

TEST_F(AdminStatus, ConnectionStatusAndFeatureCompatibilityDocument) {
  ServerOptions o;
  o.version = "6.0.4";
  Start(o);
  Document plain = Run("admin", D({{"connectionStatus", I(1)}}));
  const Document& info = plain.Get("authInfo")->doc;
  // An array's elements are held in doc, so empty() here means no entries: this client never
  // logged in.
  EXPECT_TRUE(info.Get("authenticatedUsers")->doc.empty());
  EXPECT_TRUE(info.Get("authenticatedUserRoles")->doc.empty());
  // Privileges are left out unless showPrivileges asks for them, as the next command does.
  EXPECT_EQ(nullptr, info.Get("authenticatedUserPrivileges"));
  Document shown =
      Run("admin", D({{"connectionStatus", I(1)}, {"showPrivileges", Value::Bool(true)}}));
  EXPECT_NE(nullptr, shown.Get("authInfo")->doc.Get("authenticatedUserPrivileges"));

  Document fcv = Run("admin", D({{"find", S("system.version")},
                                 {"filter", Obj({{"_id", S("featureCompatibilityVersion")}})}}));
  std::vector<const Value*> batch = fcv.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(1u, batch.size()) << ToDebugString(Value::Doc(fcv));
  // The compatibility version keeps just the first two parts of the server version: "6.0.4" gives
  // "6.0".
  EXPECT_EQ("6.0", batch[0]->doc.Get("version")->str);
}

TEST(ReplSetGetStatus, FollowsStatesAndLag) {
  // Declared before the cluster that uses it, so it is destroyed after it.
  CapturedLog log;
  ClusterOptions o;
  o.server.log = log.log();
  o.repl_set = "rs0";
  o.members.resize(3);
  o.members[1].lag_ms = 5000;
  o.members[2].arbiter_only = true;
  auto cluster = Cluster::Start(std::move(o));
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto client = RawClient::Connect((*cluster)->member_port(0));
  ASSERT_TRUE(client) << client.error().Message();
  base::Result<Document> r = client->Command("admin", D({{"replSetGetStatus", I(1)}}));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(1.0, r->Get("ok")->dbl) << ToDebugString(Value::Doc(*r));
  // The arbiter votes but cannot take writes, so three members give 2.
  EXPECT_EQ(2, r->Get("writableVotingMembersCount")->num);
  std::vector<const Value*> members = r->Get("members")->Items();
  ASSERT_EQ(3u, members.size());
  // Indexed like o.members: the test relies on member 0 being the primary, 1 the lagging secondary
  // and 2 the arbiter.
  const char* states[] = {"PRIMARY", "SECONDARY", "ARBITER"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Document& m = members[i]->doc;
    EXPECT_EQ((*cluster)->MemberAddresses()[i], m.Get("name")->str);
    EXPECT_EQ(states[i], m.Get("stateStr")->str);
    EXPECT_EQ(1, m.Get("health")->dbl);
    EXPECT_NE(nullptr, m.Get("state"));
  }
  int64_t primary_date = members[0]->doc.Get("optimeDate")->num;
  int64_t secondary_date = members[1]->doc.Get("optimeDate")->num;
  // Dates are in milliseconds, so the configured lag_ms of 5000 shows up directly as the
  // difference. It is a lower bound, as the gap may be larger.
  EXPECT_GE(primary_date - secondary_date, 5000);
  // An arbiter holds no data and so has no optime to report.
  EXPECT_EQ(nullptr, members[2]->doc.Get("optimeDate"));

  CapturedLog alone_log;
  ServerOptions so;
  so.log = alone_log.log();
  auto alone = Server::Start(so);
  ASSERT_TRUE(alone);
  auto ac = RawClient::Connect((*alone)->port());
  ASSERT_TRUE(ac);
  base::Result<Document> refused = ac->Command("admin", D({{"replSetGetStatus", I(1)}}));
  ASSERT_TRUE(refused);
  // A server outside a replica set still answers, but with code 76 in place of a status.
  EXPECT_EQ(76, refused->Get("code")->num);
}

TEST(ServerStatus, UptimeStartsAgainAfterARestart) {
  CapturedLog log;
  ClusterOptions o;
  o.server.log = log.log();
  o.repl_set = "rs0";
  o.members.resize(2);
  auto cluster = Cluster::Start(std::move(o));
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto admin = RawClient::Connect((*cluster)->member_port(1));
  ASSERT_TRUE(admin);
  // 2^40 milliseconds is almost 35 years, which no real uptime in this test can reach, so the
  // value marks the process from before the restart.
  constexpr int64_t kLong = int64_t{1} << 40;
  ASSERT_TRUE(
      admin->Command("admin", D({{"testClusterSetReported", I(1)},
                                 {"serverStatus", Obj({{"uptimeMillis", Value::Int64(kLong)}})}})));
  base::Result<Document> before = admin->Command("admin", D({{"serverStatus", I(1)}}));
  ASSERT_TRUE(before);
  // Confirms the override is in effect; without it the loop below could not tell the old process
  // from the new one.
  EXPECT_EQ(kLong, before->Get("uptimeMillis")->num);
  ASSERT_TRUE(admin->Command("admin", D({{"testClusterRestart", I(1)}, {"awayMS", I(50)}})));
  // The old process answers until it has stopped; the new one reports its own uptime.
  base::Result<Document> after;
  // Sleeps for up to 500 times 20 ms, about ten seconds, before giving up.
  for (int i = 0; i < 500; ++i) {
    // Connects anew on each try, because a connection to the old process does not survive it.
    // While nothing listens, the connect fails and the loop simply tries again.
    auto again = RawClient::Connect((*cluster)->member_port(1));
    if (again) after = again->Command("admin", D({{"serverStatus", I(1)}}));
    // Checking again as well keeps a reply left over from an earlier try from being read when this
    // connect failed.
    const Value* up = again && after ? after->Get("uptimeMillis") : nullptr;
    if (up != nullptr && up->num != kLong) break;
    usleep(20000);
  }
  ASSERT_TRUE(after) << after.error().Message();
  ASSERT_NE(nullptr, after->Get("uptimeMillis")) << ToDebugString(Value::Doc(*after));
  // Also catches the loop running out while the old process still answers, since the uptime would
  // then equal kLong.
  EXPECT_LT(after->Get("uptimeMillis")->num, kLong);
}

}  // namespace admin_status_test
}  // namespace testcluster
