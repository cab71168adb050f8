// The deployment layer over real sockets: replica-set members and routers in one process, each
// answering hello for itself, refusing what it cannot serve, and telling monitors of every
// change at once.

#include "testcluster/cluster.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testcluster/core/errors.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/replies_for_test.h"
#include "testcluster/wire/wire.h"

namespace testcluster {
namespace cluster_test {

using std::chrono::milliseconds;

// A missing field gives an empty list, so a comparison fails with a readable message instead of a
// crash.
std::vector<std::string> Strings(const Value* v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (const Value* item : v->Items()) out.push_back(item->str);
  return out;
}

// A port nothing listens on right now.
uint16_t FreePort() {
  // The port in addr is left at 0, which makes the kernel choose a free one; getsockname then
  // reads it back. Closing the socket releases the port for the server that is to use it, so
  // nothing reserves it in between.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Owns one cluster per test and talks to it over real connections. A test builds the cluster with
// StartSet or Start, then uses Run or Hello with a member's index. Run opens a new connection for
// each command, so no connection state carries over from one to the next.
class ClusterTest : public ::testing::Test {
 protected:
  // Starts a replica set "rs0" of these members.
  void StartSet(std::vector<MemberOptions> members) {
    ClusterOptions o;
    o.repl_set = "rs0";
    o.members = std::move(members);
    Start(std::move(o));
  }

  void Start(ClusterOptions o) {
    o.server.log = log_.log();
    // The result is stored in cluster_ and not returned, because ASSERT_TRUE works only in
    // functions that return void.
    auto c = Cluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
  }

  RawClient Connect(size_t member) {
    // Looks the port up at each call and takes the member's index, not its _id.
    auto c = RawClient::Connect(cluster_->member_port(member));
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  // The reply to one command on a fresh connection to the member.
  Document Run(size_t member, std::string_view db, Document cmd) {
    RawClient c = Connect(member);
    base::Result<Document> r = c.Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    // An exchange that fails marks the test as failed and gives an empty document, in which every
    // field is missing.
    return r ? *r : Document();
  }

  Document Hello(size_t member) { return Run(member, "admin", D({{"hello", I(1)}})); }

  // Tells whether the command itself succeeded: a missing "ok" counts as failure, while a write
  // concern error still comes with ok: 1.
  static bool IsOk(const Document& r) {
    const Value* ok = r.Get("ok");
    return ok != nullptr && ok->dbl == 1;
  }

  // Declared before cluster_ and so destroyed after it: the servers must have stopped before the
  // log they write to goes away.
  CapturedLog log_;
  std::unique_ptr<Cluster> cluster_;
};

// One member of each kind: 0 is primary, 1 a tagged secondary that lags, 2 passive, 3 hidden and 4
// an arbiter. Each reply must show the member's own role and the same view of the set.
TEST_F(ClusterTest, HelloDescribesEachMemberOfTheSet) {
  std::vector<MemberOptions> m(5);
  m[1].tags = {{"dc", "east"}};
  m[1].lag_ms = 3000;
  m[2].priority = 0;
  m[3].hidden = true;
  m[4].arbiter_only = true;
  StartSet(m);
  std::vector<std::string> a = cluster_->MemberAddresses();
  ASSERT_EQ(a.size(), 5u);

  Document primary = Hello(0);
  EXPECT_TRUE(primary.Get("isWritablePrimary")->num);
  EXPECT_FALSE(primary.Get("secondary")->num);
  // Members 0 and 1 have priority 1 and are listed as hosts. Member 2 moves to passives for its
  // priority 0, the arbiter has a list of its own, and hidden member 3 appears in none.
  EXPECT_EQ(Strings(primary.Get("hosts")), (std::vector<std::string>{a[0], a[1]}));
  EXPECT_EQ(Strings(primary.Get("passives")), std::vector<std::string>{a[2]});
  EXPECT_EQ(Strings(primary.Get("arbiters")), std::vector<std::string>{a[4]});
  EXPECT_EQ(primary.Get("setName")->str, "rs0");
  EXPECT_EQ(primary.Get("setVersion")->num, 1);
  EXPECT_EQ(primary.Get("primary")->str, a[0]);
  EXPECT_EQ(primary.Get("me")->str, a[0]);
  EXPECT_EQ(primary.Get("electionId")->type, Type::kObjectId);
  // Adding the members and electing the first primary do not count as changes; tests that expect
  // counter 1 after one step-down build on this.
  EXPECT_EQ(primary.Get("topologyVersion")->doc.Get("counter")->num, 0);

  Document tagged = Hello(1);
  EXPECT_FALSE(tagged.Get("isWritablePrimary")->num);
  EXPECT_TRUE(tagged.Get("secondary")->num);
  EXPECT_EQ(tagged.Get("me")->str, a[1]);
  EXPECT_EQ(tagged.Get("primary")->str, a[0]);
  // Only the primary reports the election it won.
  EXPECT_EQ(tagged.Get("electionId"), nullptr);
  EXPECT_EQ(ToDebugString(*tagged.Get("tags")), "{ dc: \"east\" }");
  // Both dates are in milliseconds, so a lag of 3000 should show as about 3000. The two replies
  // are made at different moments, hence the margin of 500 either way.
  int64_t lag = primary.Get("lastWrite")->doc.Get("lastWriteDate")->num -
                tagged.Get("lastWrite")->doc.Get("lastWriteDate")->num;
  EXPECT_GE(lag, 2500);
  EXPECT_LE(lag, 3500);
  // Distinct processes: every member has its own processId.
  EXPECT_NE(primary.Get("topologyVersion")->doc.Get("processId")->str,
            tagged.Get("topologyVersion")->doc.Get("processId")->str);

  Document passive = Hello(2);
  EXPECT_TRUE(passive.Get("passive")->num);
  EXPECT_TRUE(passive.Get("secondary")->num);
  // Priority 0 alone makes a member passive, not hidden.
  EXPECT_EQ(passive.Get("hidden"), nullptr);

  Document hidden = Hello(3);
  EXPECT_TRUE(hidden.Get("hidden")->num);
  EXPECT_TRUE(hidden.Get("passive")->num);
  EXPECT_TRUE(hidden.Get("secondary")->num);
  // A hidden member does not list itself either, so its hosts equal the primary's.
  EXPECT_EQ(Strings(hidden.Get("hosts")), (std::vector<std::string>{a[0], a[1]}));

  Document arbiter = Hello(4);
  EXPECT_TRUE(arbiter.Get("arbiterOnly")->num);
  EXPECT_FALSE(arbiter.Get("secondary")->num);
  EXPECT_FALSE(arbiter.Get("isWritablePrimary")->num);
  // An arbiter holds no data and has no last write to report.
  EXPECT_EQ(arbiter.Get("lastWrite"), nullptr);
}

// Member 0 keeps the usual start state and becomes primary. The other two are neither primary nor
// secondary, but differ in whether they know the set.
TEST_F(ClusterTest, GhostsAndRecoveringMembersAnswerAsSuch) {
  std::vector<MemberOptions> m(3);
  m[1].start_state = MemberState::kUninitialized;
  m[2].start_state = MemberState::kRecovering;
  StartSet(m);

  Document ghost = Hello(1);
  // With isreplicaset and no set name or hosts, a client can tell that the server belongs to a set
  // it has no configuration for.
  EXPECT_TRUE(ghost.Get("isreplicaset")->num);
  EXPECT_FALSE(ghost.Get("isWritablePrimary")->num);
  EXPECT_FALSE(ghost.Get("secondary")->num);
  EXPECT_EQ(ghost.Get("setName"), nullptr);
  EXPECT_EQ(ghost.Get("hosts"), nullptr);

  Document recovering = Hello(2);
  // A recovering member knows its configuration and still names the set; it just claims no role.
  EXPECT_EQ(recovering.Get("setName")->str, "rs0");
  EXPECT_FALSE(recovering.Get("secondary")->num);
  EXPECT_FALSE(recovering.Get("isWritablePrimary")->num);
}

// Runs a table of commands against a primary, a secondary and a recovering member. A refusal must
// bring the right code, its name, the message and the member's current topologyVersion.
TEST_F(ClusterTest, MembersRefuseWhatTheyCannotServeWithTheirTopologyVersion) {
  std::vector<MemberOptions> m(3);
  m[2].start_state = MemberState::kRecovering;
  StartSet(m);
  Value secondary_ok = Obj({{"mode", S("secondaryPreferred")}});
  Value primary_only = Obj({{"mode", S("primary")}});
  struct Case {
    const char* name;
    size_t member;
    Document cmd;
    int32_t code;  // 0: served
    const char* errmsg;
  };
  // Writes away from the primary give 10107. Reads on a secondary give 13435 unless the read
  // preference allows one, and having no preference counts as asking for the primary. The
  // recovering member refuses even an allowed read, with 13436.
  const Case cases[] = {
      {"write on a secondary", 1, D({{"insert", S("c")}, {"documents", Arr({Obj({})})}}), 10107,
       "not primary"},
      {"DDL on a secondary", 1, D({{"create", S("d")}}), 10107, "not primary"},
      {"read on a secondary", 1, D({{"find", S("c")}}), 13435, "not primary and secondaryOk=false"},
      {"primary read on a secondary", 1, D({{"count", S("c")}, {"$readPreference", primary_only}}),
       13435, "not primary and secondaryOk=false"},
      {"listing on a secondary", 1, D({{"listDatabases", I(1)}}), 13435,
       "not primary and secondaryOk=false"},
      {"secondary read on a secondary", 1, D({{"find", S("c")}, {"$readPreference", secondary_ok}}),
       0, ""},
      {"ping on a secondary", 1, D({{"ping", I(1)}}), 0, ""},
      {"read on a recovering member", 2, D({{"find", S("c")}, {"$readPreference", secondary_ok}}),
       13436, "node is not in primary or recovering state"},
      {"write on a recovering member", 2, D({{"delete", S("c")}, {"deletes", Arr({})}}), 10107,
       "not primary"},
      {"write on the primary", 0, D({{"insert", S("c")}, {"documents", Arr({Obj({})})}}), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first field of a command is its name. listDatabases has to run against the admin
    // database; the others use a plain one.
    std::string db = c.cmd.fields()[0].key == "listDatabases" ? "admin" : "db";
    Document r = Run(c.member, db, c.cmd);
    if (c.code == 0) {
      EXPECT_TRUE(IsOk(r)) << ToDebugString(r);
      continue;
    }
    ASSERT_FALSE(IsOk(r)) << ToDebugString(r);
    EXPECT_EQ(r.Get("code")->num, c.code);
    EXPECT_EQ(r.Get("codeName")->str, CodeName(c.code));
    EXPECT_EQ(r.Get("errmsg")->str, c.errmsg);
    ASSERT_NE(r.Get("topologyVersion"), nullptr);
    // Nothing changes the topology between the refusal and this hello, so the two versions must be
    // the same down to the counter.
    EXPECT_EQ(ToDebugString(*r.Get("topologyVersion")),
              ToDebugString(*Hello(c.member).Get("topologyVersion")));
  }

  // A retryable write refused by a secondary carries the label a client retries on.
  Document retryable = Run(1, "db",
                           D({{"insert", S("c")},
                              {"documents", Arr({Obj({})})},
                              {"lsid", Obj({{"id", I(1)}})},
                              {"txnNumber", Value::Int64(1)}}));
  // Compares the whole array, so an additional label would fail the test as well. The lsid and
  // txnNumber make this insert a retryable write.
  EXPECT_EQ(ToDebugString(*retryable.Get("errorLabels")), "[ \"RetryableWriteError\" ]");
}

// The document is written through member 0 and read through member 1 without waiting, which works
// because all members use the same data and nothing has to be copied.
TEST_F(ClusterTest, MembersShareOneStore) {
  StartSet(std::vector<MemberOptions>(2));
  ASSERT_TRUE(
      IsOk(Run(0, "db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(7)}})})}}))));
  Document found =
      Run(1, "db", D({{"find", S("c")}, {"$readPreference", Obj({{"mode", S("secondary")}})}}));
  EXPECT_EQ(ToDebugString(*found.Get("cursor")->doc.Get("firstBatch")), "[ { _id: 7 } ]");
}

// Three members with one arbiter leave two that can acknowledge a write, so w: 2 and "majority"
// can be met and w: 3 cannot.
TEST_F(ClusterTest, AWriteConcernTheSetCannotMeetIsAWriteConcernError) {
  std::vector<MemberOptions> m(3);
  m[2].arbiter_only = true;  // two data-bearing members
  StartSet(m);
  // Takes a Value because w can be a number or a string.
  auto insert = [&](Value w) {
    return Run(0, "db",
               D({{"insert", S("c")},
                  {"documents", Arr({Obj({})})},
                  {"writeConcern", Obj({{"w", std::move(w)}})}}));
  };
  Document three = insert(I(3));
  EXPECT_TRUE(IsOk(three));
  EXPECT_EQ(three.Get("n")->num, 1);  // the write itself happened
  const Value* wce = three.Get("writeConcernError");
  ASSERT_NE(wce, nullptr) << ToDebugString(three);
  EXPECT_EQ(wce->doc.Get("code")->num, 100);
  EXPECT_EQ(wce->doc.Get("codeName")->str, "UnsatisfiableWriteConcern");
  EXPECT_EQ(wce->doc.Get("errmsg")->str, "Not enough data-bearing nodes");

  EXPECT_EQ(insert(I(2)).Get("writeConcernError"), nullptr);
  EXPECT_EQ(insert(S("majority")).Get("writeConcernError"), nullptr);
  // No mode named "dc" is defined for this set, which is a different error from having too few
  // members.
  EXPECT_EQ(insert(S("dc")).Get("writeConcernError")->doc.Get("code")->num, 79);
}

// One request is answered by a stream of replies, one per change. The loop causes two step-downs
// and reads one reply after each without sending anything more.
TEST_F(ClusterTest, AStreamedHelloAnswersEachChangeAtOnce) {
  StartSet(std::vector<MemberOptions>(3));
  RawClient c = Connect(1);
  // Fetched over a second connection. It has to be the current version, since a stale one would be
  // answered at once instead of waiting for the change.
  Document first = Hello(1);
  Document streaming = D({{"hello", I(1)},
                          {"topologyVersion", *first.Get("topologyVersion")},
                          {"maxAwaitTimeMS", I(60000)},
                          {"$db", S("admin")}});
  // The request has id 9, and its flag permits the server to keep replying. Write returns an error
  // that is false on success, hence ASSERT_FALSE.
  ASSERT_FALSE(c.Write(BuildOpMsg(9, 0, kMsgExhaustAllowed, EncodeDocument(streaming))));
  int32_t previous = 9;
  for (int change = 1; change <= 2; ++change) {
    SCOPED_TRACE(change);
    std::this_thread::sleep_for(milliseconds(30));  // let the server wait for a change
    ASSERT_FALSE(cluster_->StepDown());
    // Well before maxAwaitTimeMS: the reply answers the change, not the timeout.
    base::Result<std::vector<uint8_t>> reply = c.Read(std::chrono::seconds(20));
    ASSERT_TRUE(reply) << reply.error().Message();
    // Each reply answers the one before it: the first names request 9, the second names the id of
    // the first reply.
    EXPECT_EQ(ReadHeader(*reply).response_to, previous);
    // The server announces a further reply each time, so the client must not send another request
    // to go on.
    EXPECT_EQ(Flags(*reply) & kMsgMoreToCome, kMsgMoreToCome);
    Document r = Body(*reply);
    // A step-down and the election that follows raise the counter by one together, so it equals
    // the number of the pass.
    EXPECT_EQ(r.Get("topologyVersion")->doc.Get("counter")->num, change);
    // The first step-down elects member 1, the second member 2.
    EXPECT_EQ(r.Get("isWritablePrimary")->num, change == 1);
    // Pass 1 makes member 1 primary and pass 2 member 2, so the number of the pass is also the new
    // primary's index.
    EXPECT_EQ(r.Get("primary")->str, cluster_->MemberAddresses()[static_cast<size_t>(change)]);
    previous = ReadHeader(*reply).request_id;
  }
}

// A client whose version does not match the server's must not be kept waiting. The test tries both
// ways to differ: another process id and a lower counter.
TEST_F(ClusterTest, AnAwaitableHelloWithAStaleVersionIsAnsweredAtOnce) {
  StartSet(std::vector<MemberOptions>(2));
  Document tv = Hello(1).Get("topologyVersion")->doc;
  ASSERT_FALSE(cluster_->StepDown());  // counter 1 now
  Document other_process = tv;
  // Keeps counter 0 and changes only the process, as if the client had last heard from an earlier
  // run of the server.
  other_process.Set("processId", NewObjectId());
  Document old_counter = tv;  // counter 0
  for (const Document& seen : {other_process, old_counter}) {
    Document r = Run(
        1, "admin",
        D({{"hello", I(1)}, {"topologyVersion", Value::Doc(seen)}, {"maxAwaitTimeMS", I(60000)}}));
    // The 10 s read deadline of Run is far below maxAwaitTimeMS: an answer means "at once".
    EXPECT_TRUE(IsOk(r)) << ToDebugString(r);
    EXPECT_EQ(r.Get("topologyVersion")->doc.Get("counter")->num, 1);
  }
}

// Restarts member 2 directly and member 1 through the admin command. Each must come back on its
// port with a new processId.
TEST_F(ClusterTest, ARestartBringsTheMemberBackAsANewProcess) {
  StartSet(std::vector<MemberOptions>(3));
  Document before = Hello(2);
  // Taken before the restart, because what matters below is how far the counter has moved.
  int64_t others_before = Hello(0).Get("topologyVersion")->doc.Get("counter")->num;
  RawClient open = Connect(2);
  // The ping proves that the server has accepted this connection; only then does its closing say
  // anything about the restart.
  ASSERT_TRUE(open.Command("admin", D({{"ping", I(1)}})));

  RestartOptions restart;
  restart.away = milliseconds(200);
  restart.max_wire_version = 13;
  // Restart blocks until the member is back, so it runs on a thread of its own while the test
  // watches the open connection break.
  std::thread restarting([&] { EXPECT_FALSE(cluster_->Restart(2, restart)); });
  base::Result<std::vector<uint8_t>> cut = open.Read(std::chrono::seconds(10));
  ASSERT_FALSE(cut);
  // It must be a closed connection and not a read that timed out.
  EXPECT_TRUE(base::Is(cut.error(), ErrConnectionClosed)) << cut.error().Message();
  restarting.join();

  Document after = Hello(2);
  EXPECT_NE(after.Get("topologyVersion")->doc.Get("processId")->str,
            before.Get("topologyVersion")->doc.Get("processId")->str);
  // The counter starts anew with the process, so a client has to compare processId before counter.
  EXPECT_EQ(after.Get("topologyVersion")->doc.Get("counter")->num, 0);
  // The override given with the restart takes effect in the new server.
  EXPECT_EQ(after.Get("maxWireVersion")->num, 13);
  EXPECT_EQ(after.Get("me")->str, before.Get("me")->str);  // the same port
  // Going away and coming back are two changes for every other member.
  EXPECT_EQ(Hello(0).Get("topologyVersion")->doc.Get("counter")->num, others_before + 2);

  // The same through the admin command: the reply comes first, then the member goes away.
  std::string old_pid = Hello(1).Get("topologyVersion")->doc.Get("processId")->str;
  RawClient admin = Connect(1);
  base::Result<Document> ok =
      admin.Command("admin", D({{"testClusterRestart", I(1)}, {"awayMS", I(100)}}));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(IsOk(*ok));
  bool back = false;
  // Polls up to 400 times at 25 ms, about 10 seconds of sleep, since the command returns before
  // the restart and nothing signals its end.
  for (int i = 0; i < 400 && !back; ++i) {
    std::this_thread::sleep_for(milliseconds(25));
    auto c = RawClient::Connect(cluster_->member_port(1));
    if (!c) continue;  // away
    base::Result<Document> h = c->Command("admin", D({{"hello", I(1)}}));
    // The first polls may still reach the old server, so a good reply is not enough; the processId
    // must have changed.
    back = h && IsOk(*h) && h->Get("topologyVersion")->doc.Get("processId")->str != old_pid;
  }
  EXPECT_TRUE(back);
}

// Drives a reconfiguration through the admin command: the member with _id 1 leaves and one with
// _id 5 comes in on a given port.
TEST_F(ClusterTest, ReconfigAddsAndRemovesMembers) {
  StartSet(std::vector<MemberOptions>(2));
  std::vector<std::string> a = cluster_->MemberAddresses();
  Document config = Run(0, "admin", D({{"replSetGetConfig", I(1)}})).Get("config")->doc;
  EXPECT_EQ(config.Get("_id")->str, "rs0");
  EXPECT_EQ(config.Get("version")->num, 1);
  ASSERT_EQ(config.Get("members")->doc.size(), 2u);

  // A new member on a port of our choosing, and member 1 gone.
  std::string added = fmt::format("127.0.0.1:{}", FreePort());
  // Keeps the first member's entry as the server reported it and leaves out the second, which is
  // what removes it.
  config.Set("members",
             Arr({config.Get("members")->doc.fields()[0].value,
                  Obj({{"_id", I(5)}, {"host", S(added)}, {"tags", Obj({{"dc", S("west")}})}})}));
  // The set is at version 1, so the new configuration has to carry a higher one to be accepted.
  config.Set("version", I(2));
  Document r = Run(0, "admin", D({{"replSetReconfig", Value::Doc(config)}}));
  ASSERT_TRUE(IsOk(r)) << ToDebugString(r);

  Document primary = Hello(0);
  EXPECT_EQ(primary.Get("setVersion")->num, 2);
  EXPECT_EQ(Strings(primary.Get("hosts")), (std::vector<std::string>{a[0], added}));
  // The removed member keeps its slot, which makes three. The new one is therefore at index 2
  // although its _id is 5.
  ASSERT_EQ(cluster_->member_count(), 3u);
  Document fresh = Hello(2);
  EXPECT_EQ(fresh.Get("me")->str, added);
  EXPECT_TRUE(fresh.Get("secondary")->num);
  EXPECT_EQ(ToDebugString(*fresh.Get("tags")), "{ dc: \"west\" }");
  Document removed = Hello(1);
  // A removed member keeps running and answers hello like a ghost: part of a replica set, but with
  // no set name.
  EXPECT_TRUE(removed.Get("isreplicaset")->num);
  EXPECT_EQ(removed.Get("setName"), nullptr);

  // Reconfiguration is the primary's; an old version is refused.
  Document stale = Run(0, "admin", D({{"replSetReconfig", Value::Doc(config)}}));
  // The document still says version 2, which the set has by now, so sending it again is refused.
  EXPECT_EQ(stale.Get("code")->num, 103);
  Document on_secondary = Run(2, "admin", D({{"replSetReconfig", Value::Doc(config)}}));
  // The same stale document sent to a secondary gives "not primary": its role is checked before
  // the version.
  EXPECT_EQ(on_secondary.Get("code")->num, 10107);
}

// The order matters: the first step-down turns member 0 into a secondary, and the maintenance
// steps then act on it in that role.
TEST_F(ClusterTest, StepDownAndMaintenanceThroughAdminCommands) {
  StartSet(std::vector<MemberOptions>(2));
  std::string old_election = Hello(0).Get("electionId")->str;
  EXPECT_TRUE(IsOk(Run(0, "admin", D({{"replSetStepDown", I(60)}}))));
  Document elected = Hello(1);
  EXPECT_TRUE(elected.Get("isWritablePrimary")->num);
  // Object ids are compared byte by byte here, so a greater one means a later election. Clients
  // depend on this order to recognize an old primary.
  EXPECT_GT(elected.Get("electionId")->str, old_election);
  // Member 0 has no primary role left to give up.
  EXPECT_EQ(Run(0, "admin", D({{"replSetStepDown", I(60)}})).Get("code")->num, 10107);

  EXPECT_TRUE(IsOk(Run(0, "admin", D({{"replSetMaintenance", Value::Bool(true)}}))));
  EXPECT_FALSE(Hello(0).Get("secondary")->num);
  // "nearest" accepts any member that can serve reads, so a refusal shows that maintenance blocks
  // reads whatever the preference.
  EXPECT_EQ(Run(0, "db", D({{"find", S("c")}, {"$readPreference", Obj({{"mode", S("nearest")}})}}))
                .Get("code")
                ->num,
            13436);
  // Leaving maintenance makes it a secondary again; it does not get its primary role back.
  EXPECT_TRUE(IsOk(Run(0, "admin", D({{"replSetMaintenance", Value::Bool(false)}}))));
  EXPECT_TRUE(Hello(0).Get("secondary")->num);
}

// Forces an insert to fail with each code in turn and checks code name, error label and
// topologyVersion. It then checks that given labels win over the default and that a fail point
// stays with its member.
TEST_F(ClusterTest, FailPointsArePerMemberAndRetryableWritesGetTheLabel) {
  StartSet(std::vector<MemberOptions>(2));
  struct Case {
    int32_t code;
    std::string_view name;
    bool retryable;
  };
  // The flag says whether a retryable write that fails with the code must carry the label. 50 and
  // 391 are the two that must not.
  const Case cases[] = {
      {6, "HostUnreachable", true},
      {7, "HostNotFound", true},
      {50, "MaxTimeMSExpired", false},
      {89, "NetworkTimeout", true},
      {91, "ShutdownInProgress", true},
      {189, "PrimarySteppedDown", true},
      {262, "ExceededTimeLimit", true},
      {391, "ReauthenticationRequired", false},
      {9001, "SocketException", true},
      {10107, "NotWritablePrimary", true},
      {11600, "InterruptedAtShutdown", true},
      {11602, "InterruptedDueToReplStateChange", true},
      {13435, "NotPrimaryNoSecondaryOk", true},
      {13436, "NotPrimaryOrSecondary", true},
  };
  // The lsid and txnNumber are what make the insert retryable. Every pass can send the same ones
  // because the fail point refuses the insert each time.
  Document retryable_insert = D({{"insert", S("c")},
                                 {"documents", Arr({Obj({})})},
                                 {"lsid", Obj({{"id", I(1)}})},
                                 {"txnNumber", Value::Int64(3)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting failCommand again replaces the setting of the previous pass, so only the latest code
    // is in force.
    ASSERT_TRUE(IsOk(
        Run(0, "admin",
            D({{"configureFailPoint", S("failCommand")},
               {"mode", S("alwaysOn")},
               {"data", Obj({{"failCommands", Arr({S("insert")})}, {"errorCode", I(c.code)}})}}))));
    Document r = Run(0, "db", retryable_insert);
    EXPECT_EQ(r.Get("code")->num, c.code);
    EXPECT_EQ(r.Get("codeName")->str, c.name);
    EXPECT_EQ(r.Get("errorLabels") != nullptr, c.retryable) << ToDebugString(r);
    // Not every code comes with a topologyVersion; the expected answer is taken from the function
    // that decides it.
    EXPECT_EQ(r.Get("topologyVersion") != nullptr, CarriesTopologyVersion(c.code));
    // Not a retryable write: no label.
    Document plain = Run(0, "db", D({{"insert", S("c")}, {"documents", Arr({Obj({})})}}));
    EXPECT_EQ(plain.Get("errorLabels"), nullptr);
  }
  // Labels given are the labels sent, even none.
  ASSERT_TRUE(IsOk(Run(0, "admin",
                       D({{"configureFailPoint", S("failCommand")},
                          {"mode", S("alwaysOn")},
                          {"data", Obj({{"failCommands", Arr({S("insert")})},
                                        {"errorCode", I(91)},
                                        {"errorLabels", Arr({})}})}}))));
  // Code 91 got the label in the loop above. The empty list given now replaces that default, so
  // the field is left out.
  EXPECT_EQ(Run(0, "db", retryable_insert).Get("errorLabels"), nullptr);
  // Each member has fail points of its own.
  ASSERT_TRUE(
      IsOk(Run(1, "admin",
               D({{"configureFailPoint", S("failCommand")},
                  {"mode", S("alwaysOn")},
                  {"data", Obj({{"failCommands", Arr({S("ping")})}, {"errorCode", I(6)}})}}))));
  // The ping fails on member 1 only. Member 0 still has its own fail point for insert, which does
  // not touch ping.
  EXPECT_EQ(Run(1, "admin", D({{"ping", I(1)}})).Get("code")->num, 6);
  EXPECT_TRUE(IsOk(Run(0, "admin", D({{"ping", I(1)}}))));
}

// One member and two routers over the same data. The second router is used, which also shows that
// each listens on a port of its own.
TEST_F(ClusterTest, RoutersAnswerAsRoutersOverTheSameStore) {
  ClusterOptions o;
  o.repl_set = "rs0";
  o.members.resize(1);
  o.routers = 2;
  Start(std::move(o));
  ASSERT_EQ(cluster_->RouterAddresses().size(), 2u);
  auto c = RawClient::Connect(cluster_->router_port(1));
  ASSERT_TRUE(c);
  base::Result<Document> hello = c->Command("admin", D({{"hello", I(1)}}));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->Get("msg")->str, "isdbgrid");
  // A router accepts writes and says so, but names no set and no hosts: a client must not take it
  // for a member.
  EXPECT_TRUE(hello->Get("isWritablePrimary")->num);
  EXPECT_EQ(hello->Get("setName"), nullptr);
  EXPECT_EQ(hello->Get("hosts"), nullptr);
  EXPECT_NE(hello->Get("topologyVersion"), nullptr);
  ASSERT_TRUE(
      c->Command("db", D({{"insert", S("r")}, {"documents", Arr({Obj({{"_id", I(1)}})})}})));
  // The insert went through the router and the count goes to the member, so finding 1 proves that
  // both use the same data.
  Document seen = Run(0, "db", D({{"count", S("r")}}));
  EXPECT_EQ(seen.Get("n")->num, 1);
}

// There are no members here, so the only router takes the shared port options.
TEST_F(ClusterTest, LoadBalancedRoutersRequireTheModeAndSendAServiceId) {
  ClusterOptions o;
  o.routers = 1;
  o.load_balanced = true;
  Start(std::move(o));
  auto c = RawClient::Connect(cluster_->router_port(0));
  ASSERT_TRUE(c);
  base::Result<Document> refused = c->Command("admin", D({{"hello", I(1)}}));
  // The exchange itself succeeds; the refusal is inside the reply, as code 354.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Get("code")->num, 354);
  EXPECT_EQ(refused->Get("errmsg")->str,
            "The server is being accessed through a load balancer, but this driver does not have "
            "load balancing enabled");
  // Uses the same connection again: the refusal must not have closed it.
  base::Result<Document> hello =
      c->Command("admin", D({{"hello", I(1)}, {"loadBalanced", Value::Bool(true)}}));
  ASSERT_TRUE(hello);
  EXPECT_TRUE(IsOk(*hello)) << ToDebugString(*hello);
  // The id lets a client behind the load balancer tell which server it has reached.
  EXPECT_EQ(hello->Get("serviceId")->type, Type::kObjectId);
  EXPECT_EQ(hello->Get("msg")->str, "isdbgrid");
}

// Covers two things: a hello with many optional fields is still answered with success, and version
// overrides apply to one member alone.
TEST_F(ClusterTest, HelloTakesEveryHandshakeFieldAndPerMemberVersions) {
  std::vector<MemberOptions> m(2);
  m[1].max_wire_version = 17;
  m[1].version = "6.0.0";
  StartSet(m);
  // The saslStart document is incomplete on purpose for this check: the speculative login cannot
  // succeed with it, yet the hello must.
  Document r = Run(0, "admin",
                   D({{"hello", I(1)},
                      {"helloOk", Value::Bool(true)},
                      {"backpressure", Value::Bool(true)},
                      {"saslSupportedMechs", S("admin.user")},
                      {"speculativeAuthenticate", Obj({{"saslStart", I(1)}})},
                      {"compression", Arr({S("zstd")})},
                      {"client", Obj({{"driver", Obj({{"name", S("x")}, {"version", S("1")}})}})},
                      {"apiVersion", S("1")}}));
  EXPECT_TRUE(IsOk(r)) << ToDebugString(r);
  EXPECT_TRUE(r.Get("helloOk")->num);
  EXPECT_EQ(Hello(1).Get("maxWireVersion")->num, 17);
  EXPECT_EQ(Run(1, "admin", D({{"buildInfo", I(1)}})).Get("version")->str, "6.0.0");
  // Member 0 keeps the shared default, which shows that the override for member 1 did not leak
  // into it.
  EXPECT_EQ(Hello(0).Get("maxWireVersion")->num, 21);
}

// An old server knows only isMaster and has to ignore newer fields instead of failing on them.
TEST_F(ClusterTest, AnOldServerHasNoHelloAndNoTopologyVersion) {
  std::vector<MemberOptions> m(1);
  m[0].old_server = true;
  m[0].max_wire_version = 8;
  StartSet(m);
  Document hello = Hello(0);
  // The client sees an unknown command, which tells it to fall back to isMaster.
  EXPECT_EQ(hello.Get("code")->num, 59);
  EXPECT_EQ(hello.Get("errmsg")->str, "no such command: 'hello'");
  // Sends fields of a waiting hello to a server that does not know them. It must answer at once,
  // without waiting for the 60 seconds.
  Document legacy =
      Run(0, "admin",
          D({{"isMaster", I(1)},
             {"helloOk", Value::Bool(true)},
             {"topologyVersion", Obj({{"processId", NewObjectId()}, {"counter", Value::Int64(0)}})},
             {"maxAwaitTimeMS", I(60000)}}));
  EXPECT_TRUE(IsOk(legacy)) << ToDebugString(legacy);
  EXPECT_TRUE(legacy.Get("ismaster")->num);
  // Without helloOk in the reply, a client has to stay with isMaster on this server.
  EXPECT_EQ(legacy.Get("helloOk"), nullptr);
  EXPECT_EQ(legacy.Get("topologyVersion"), nullptr);
  // Apart from that it is a full member and still names its set.
  EXPECT_EQ(legacy.Get("setName")->str, "rs0");
}

}  // namespace cluster_test
}  // namespace testcluster
