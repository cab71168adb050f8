// The probes against a three-member replica set and a router over the same store, read through
// typed clients whose commands are recorded; hostile replies through a scripted server; and the
// decoders and record operations as tables.

#include "internal/tandry/util/topologyutil/topologyutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/scripted_server_for_test.h"
#include "shared/logger/logger.h"

namespace tandry::util::topologyutil {
namespace topologyutil_test {

namespace lbl = shared::labelederror;
namespace tc = testcluster;
using quarro::bson::A;
using quarro::bson::D;
using Bytes = std::vector<uint8_t>;

// A marshalling failure is recorded as a non-fatal failure and yields empty bytes, so a helper
// that returns a value can still be used inside an expression and the test goes on, already marked
// as failed.
Bytes Enc(const D& d) {
  auto b = quarro::bson::Marshal(d);
  EXPECT_TRUE(b) << b.error().Message();
  return b ? *b : Bytes{};
}

// The logger has no writer and is disabled, and the hidden flags keep their defaults, so a probe
// under test runs without log output or special settings.
tdcontext::C Ctx() {
  return tdcontext::New(base::Context(), {}, shared::logger::NewLogger(nullptr, eventlog::Disabled),
                        std::make_shared<const tdcontext::HiddenFlagValues>());
}

// Both retry limits are cut to two seconds, so a probe whose failure counts as retryable gives up
// soon instead of holding up the test run.
retry::Settings Quick() {
  retry::Settings s;
  s.RetryDurationLimit = std::chrono::seconds(2);
  s.LongRetryDurationLimit = std::chrono::seconds(2);
  s.useQuickRetryingForTest = true;
  return s;
}

// --- Pure decoders and records ------------------------------------------------------------

TEST(Decode, NodeTypeFromHello) {
  // The rows fix the precedence. A set name or a host list wins over msg, a null setName counts as
  // absent, and a msg that is not a string is an error instead of falling through to standalone.
  struct Case {
    const char* name;
    D reply;
    std::string want;  // "error" for a decoding failure
  } cases[] = {
      {"set and router msg", D{{"setName", "rs0"}, {"msg", "isdbgrid"}}, "replset"},
      {"hosts without setName", D{{"hosts", A{"a:1"}}}, "replset"},
      {"router", D{{"msg", "isdbgrid"}}, "sharded"},
      {"empty", D{}, "standalone"},
      {"null setName", D{{"setName", quarro::bson::Value(quarro::bson::Null{})}}, "standalone"},
      {"msg of another type", D{{"msg", int32_t{3}}}, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<NodeType> got = DecodeNodeType(Enc(c.reply));
    EXPECT_EQ(c.want, got ? got->String() : std::string("error"));
  }
  // Three bytes cannot even hold the four-byte length that opens a BSON document, so the decoder
  // has to refuse them before it looks for any key.
  EXPECT_FALSE(DecodeNodeType(Bytes{1, 2, 3}));
}

// Sets just the state and the optime, in whole seconds since the epoch, so that a lag in the table
// is the plain difference of two arguments.
ReplSetMember Member(int32_t state, int64_t optime_s) {
  ReplSetMember m;
  m.State.value = state;
  m.OptimeDate = base::Time::Unix(optime_s, 0);
  return m;
}

// The lag is the primary's optime minus the oldest secondary's: 100 - 90 gives 10s, whatever the
// order of the members. A negative difference, 10 - 20, is reported as 0s. With two primaries the
// last one listed counts; taking the first would give 50 - 90 and so 0s instead of 10s. State 7 is
// neither primary nor secondary here, so it does not help the last row.
TEST(Decode, ReplicationLag) {
  struct Case {
    const char* name;
    std::vector<ReplSetMember> members;
    std::string want;  // the lag's text or the error
  } cases[] = {
      {"slowest secondary", {Member(1, 100), Member(2, 97), Member(2, 90)}, "10s"},
      {"secondaries listed before the primary",
       {Member(2, 90), Member(2, 97), Member(1, 100)},
       "10s"},
      {"a later primary replaces an earlier one",
       {Member(1, 50), Member(2, 90), Member(1, 100)},
       "10s"},
      {"primary behind every secondary", {Member(1, 10), Member(2, 20)}, "0s"},
      {"only secondaries", {Member(2, 1), Member(2, 2)}, "No primary found in replica set"},
      {"no secondary", {Member(1, 1), Member(7, 1)}, "No secondary found in replica set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplSetStatus s;
    s.Members = c.members;
    base::Result<base::Duration> lag = s.ReplicationLag();
    EXPECT_EQ(c.want, lag ? base::FormatDuration(*lag) : lag.error().Message());
  }
}

TEST(Decode, MemberStatesAndUnhealthyMembers) {
  ReplSetStatus s;
  for (int32_t state : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, -1, 11})
    s.Members.push_back(Member(state, 0));
  // 1, 2, 7 and 10 are healthy; the nine others (unnamed states too) are not.
  EXPECT_EQ(9, s.UnhealthyDataBearingMembers());
  // State 4 lies inside the range of named states but has no name of its own, so it prints as a
  // number in the same form as the out-of-range -1.
  struct Case {
    int32_t v;
    const char* text;
  } cases[] = {{4, "ReplSetMemberState(4)"},
               {7, "ArbiterState"},
               {-1, "ReplSetMemberState(-1)"},
               {10, "RemovedState"},
               {0, "StartupState"}};
  for (const Case& c : cases) EXPECT_EQ(c.text, (ReplSetMemberState{c.v}.String()));
}

TEST(Decode, ReplSetStatusRefusesMistypedMembers) {
  // The error has to carry the whole path, including the array index 0, so that the offending
  // member can be found in a long reply.
  auto bad = DecodeReplSetStatus(Enc(D{{"members", A{D{{"state", "PRIMARY"}}}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ("error decoding key members.0.state: cannot decode string into an int32",
            bad.error().Message());
  // Integer width is not held against a reply: the int64 state 2 lands in the member's state just
  // as an int32 would.
  auto good = DecodeReplSetStatus(Enc(D{{"members", A{D{{"state", int64_t{2}}, {"health", 1.0}}}},
                                        {"writableVotingMembersCount", int32_t{3}}}));
  ASSERT_TRUE(good) << good.error().Message();
  EXPECT_EQ(2, good->Members[0].State.value);
  EXPECT_EQ(3, good->WritableVotingMembersCount);
}

TEST(Decode, EffectiveCoresAndMemory) {
  // The steps build on one record, so their order matters. With no counts known the answer is 1; a
  // non-zero count available to the process (6) wins over the host's 16; setting it back to 0
  // brings the 16 back. Memory works alike: 8192 stands until a non-zero limit of 2048 replaces
  // it.
  HostInfo h;
  EXPECT_EQ(1, h.EffectiveNumCores());
  h.System.NumCores = 16;
  h.System.NumCoresAvailableToProcess = 6;
  EXPECT_EQ(6, h.EffectiveNumCores());
  h.System.NumCoresAvailableToProcess = 0;
  EXPECT_EQ(16, h.EffectiveNumCores());
  h.System.MemSizeMB = 8192;
  EXPECT_EQ(8192, h.EffectiveMemLimitMB());
  h.System.MemLimitMB = 2048;
  EXPECT_EQ(2048, h.EffectiveMemLimitMB());
  // 2^30 bytes divided by 2^20 is 1024, so the MB here are binary ones; a decimal divisor would
  // print 1073.74MB.
  EXPECT_EQ("1024.00MB", FormatOplogSizeMB(uint64_t{1} << 30));

  ServerStatus ss;
  // All three counters take part, 1 + 2 + 3 = 6, so leaving one out of the sum changes the result.
  ss.Opcounters = {.Update = 1, .Insert = 2, .Delete = 3};
  EXPECT_EQ(6, ss.NumWritesForCluster());
  // Counters from a server near the limit saturate instead of wrapping around.
  ss.Opcounters.Update = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(std::numeric_limits<int64_t>::max(), ss.NumWritesForCluster());
}

TEST(Decode, OplogRetention) {
  using namespace std::chrono_literals;
  // The decoder has three outcomes that must stay apart: a duration, no setting at all, and a
  // setting that cannot be used. A missing section and a missing key both count as no setting,
  // while NaN, infinity and a string are errors.
  struct Case {
    const char* name;
    D reply;
    std::string want;  // duration text, "none", or "error"
  } cases[] = {
      {"one and a half hours", D{{"oplogTruncation", D{{"oplogMinRetentionHours", 1.5}}}},
       "1h30m0s"},
      {"absent", D{{"oplogTruncation", D{}}}, "none"},
      {"no section", D{}, "none"},
      {"integer hours", D{{"oplogTruncation", D{{"oplogMinRetentionHours", int32_t{2}}}}},
       "2h0m0s"},
      {"NaN", D{{"oplogTruncation", D{{"oplogMinRetentionHours", std::nan("")}}}}, "error"},
      {"infinite",
       D{{"oplogTruncation",
          D{{"oplogMinRetentionHours", std::numeric_limits<double>::infinity()}}}},
       "error"},
      {"a string", D{{"oplogTruncation", D{{"oplogMinRetentionHours", "1"}}}}, "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeOplogRetention(Enc(c.reply));
    // The outer result is tested before the inner optional, since an error holds no optional to
    // look into. Only then does the double dereference reach the duration.
    std::string text = !got ? "error" : !*got ? "none" : base::FormatDuration(**got);
    EXPECT_EQ(c.want, text);
  }
  // Beyond the range of a duration: the largest one, not an undefined conversion.
  auto huge =
      DecodeOplogRetention(Enc(D{{"oplogTruncation", D{{"oplogMinRetentionHours", 1e300}}}}));
  // Two separate conditions: decoding succeeded, and it found a value. Both must hold before the
  // double dereference below.
  ASSERT_TRUE(huge && *huge);
  EXPECT_EQ(base::Duration::max(), **huge);
}

TEST(Decode, MaxIndexBuildMemory) {
  // The number's BSON type decides, not its size. A double is cut towards zero, so 200.9 becomes
  // 200, and an int32 is taken as it is, but an int64 is refused even though 300 would fit. NaN
  // has the accepted type and still fails, with a reason of its own.
  struct Case {
    const char* name;
    D reply;
    std::string want;  // the number or the error's text
  } cases[] = {
      {"double truncated", D{{"maxIndexBuildMemoryUsageMegabytes", 200.9}}, "200"},
      {"int32 as is", D{{"maxIndexBuildMemoryUsageMegabytes", int32_t{300}}}, "300"},
      {"int64 refused", D{{"maxIndexBuildMemoryUsageMegabytes", int64_t{300}}},
       "Failed to parse maxIndexBuildMemoryUsageMegabytes value 300 of type int64"},
      {"string refused", D{{"maxIndexBuildMemoryUsageMegabytes", "x"}},
       "Failed to parse maxIndexBuildMemoryUsageMegabytes value x of type string"},
      {"NaN refused", D{{"maxIndexBuildMemoryUsageMegabytes", std::nan("")}},
       "Failed to parse maxIndexBuildMemoryUsageMegabytes value NaN of type float64: not a finite "
       "number of megabytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeMaxIndexBuildMemory(Enc(c.reply));
    EXPECT_EQ(c.want, got ? std::to_string(*got) : got.error().Message());
  }
  // A reply without the key is an error and not a zero. Only the prefix is compared, which leaves
  // the wording of the lookup error open.
  auto missing = DecodeMaxIndexBuildMemory(Enc(D{{"ok", 1.0}}));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().Message().starts_with("failed to lookup maxIndexBuildMemoryUsageMegabytes: "))
      << missing.error().Message();
}

// --- Against a test cluster ----------------------------------------------------------------

class Probes : public ::testing::Test {
 protected:
  // Starts three members and one router, then opens one client on the set and one on the router. A
  // fatal failure here makes the test framework skip the test body, so the tests need not check
  // cluster_ for null.
  void SetUp() override {
    tc::ClusterOptions o;
    o.repl_set = "rs0";
    o.members.resize(3);
    o.routers = 1;
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    set_ = Connect("quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs0");
    router_ = Connect("quarrodb://" + cluster_->RouterAddresses()[0] + "/");
  }
  // Runs before the fixture's fields are destroyed, so the clients disconnect while the clusters
  // they talk to still exist.
  void TearDown() override {
    for (auto& c : libs_) (void)c->Disconnect(base::Context());
  }

  // Every client made here reports to the same recorder_, so counts cover the set's and the
  // router's clients together. The driver client is also kept in libs_, because TearDown has to
  // disconnect it. A failed connection is recorded and gives null.
  ClientPtr Connect(const std::string& uri) {
    auto co = quarro::options::Client();
    co->ApplyURI(uri);
    co->SetMonitor(recorder_.monitor());
    auto lib = quarro::Client::Connect({co});
    EXPECT_TRUE(lib) << lib.error().Message();
    if (!lib) return nullptr;
    libs_.push_back(*lib);
    return dbtypes::NewSourceClient({*lib, co, {8, 0}, std::nullopt, {}});
  }
  // Runs a command on one member, or on the router when member is negative. The raw connection is
  // opened without the recorder's monitor, so these commands do not show up in Sent. A failure is
  // recorded and gives an empty document.
  tc::Document Admin(int member, tc::Document cmd) {
    auto raw = tc::RawClient::Connect(member < 0 ? cluster_->router_port(0)
                                                 : cluster_->member_port(member));
    EXPECT_TRUE(raw);
    if (!raw) return {};
    auto r = raw->Command("admin", std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : tc::Document();
  }
  // Counts the recorded commands of this name since the last Clear, over all clients from Connect;
  // a test that expects an exact number therefore clears the recorder first.
  size_t Sent(const std::string& name) const { return recorder_.Named(name).size(); }

  // Declaration order matters, as fields are destroyed in reverse: the clients go first, then the
  // clusters, and the recorder that the clients' monitors come from goes last.
  quarro::testing::Recorder recorder_;
  std::unique_ptr<tc::Cluster> cluster_, other_;
  std::vector<std::shared_ptr<quarro::Client>> libs_;
  ClientPtr set_, router_;
  tdcontext::C ctx_ = Ctx();
};

TEST_F(Probes, NodeTypesAndTheCache) {
  EXPECT_EQ(NodeType::kReplSet, FetchNodeTypeForCluster(ctx_, Quick(), set_).first);
  EXPECT_EQ(NodeType::kSharded, FetchNodeTypeForCluster(ctx_, Quick(), router_).first);
  EXPECT_TRUE(IsShardedCluster(ctx_, Quick(), router_).first);

  NodeTypeCache cache(router_);
  // A failed first Get (the context is over) leaves the cache empty...
  tdcontext::CancelableC ended = ctx_.WithCancel();
  ended.cancel(base::New("stop"));
  auto [unknown, err] = cache.Get(ended.ctx, Quick());
  EXPECT_TRUE(err);
  EXPECT_EQ(NodeType::kUnknown, unknown);
  // The fetches above have already sent commands, so the count restarts here. It must reach 1
  // after the next Get and still be 1 after the one that follows, which shows that the second
  // answer came from memory.
  recorder_.Clear();
  // ...so the next one asks, and the one after that does not.
  EXPECT_EQ(NodeType::kSharded, cache.Get(ctx_, Quick()).first);
  EXPECT_EQ(1u, Sent("hello"));
  EXPECT_EQ(NodeType::kSharded, cache.Get(ctx_, Quick()).first);
  EXPECT_EQ(1u, Sent("hello"));
}

TEST_F(Probes, ClusterIdsOfASetAndARouter) {
  auto [set_id, err] = FetchClusterID(ctx_, Quick(), set_);
  ASSERT_FALSE(err) << err.Message();
  // The expected id is read from member 0 over a raw connection, independently of the probe. The
  // config is held by value because the reply itself is a temporary that ends with this statement.
  tc::Document config = Admin(0, tc::D({{"replSetGetConfig", tc::I(1)}})).Get("config")->doc;
  const std::string& want = config.Get("settings")->doc.Get("replicaSetId")->str;
  // An ObjectID is compared as its raw bytes, the form in which the test client holds the id in a
  // string.
  EXPECT_EQ(want, std::string(set_id.begin(), set_id.end()));

  auto [router_id, rerr] = FetchClusterID(ctx_, Quick(), router_);
  ASSERT_FALSE(rerr) << rerr.Message();
  // The probe must find a real id on the router too, and not the id of the set behind it, so both
  // the zero id and the set's id are ruled out.
  EXPECT_NE(quarro::bson::ObjectID(), router_id);
  EXPECT_NE(set_id, router_id);
}

TEST_F(Probes, StandaloneHasNoClusterId) {
  // Default options name no replica set and no router, which gives a plain server.
  auto standalone = tc::Cluster::Start({});
  ASSERT_TRUE(standalone);
  other_ = std::move(*standalone);  // outlives the client, which TearDown disconnects first
  ClientPtr client = Connect("quarrodb://" + other_->MemberAddresses()[0] + "/");
  auto [id, err] = FetchClusterID(ctx_, Quick(), client);
  ASSERT_TRUE(err);
  EXPECT_EQ("host is not a replica set or sharded cluster", err.Message());
  EXPECT_TRUE(err.Labels().Contains(lbl::kUnclassifiedError));
  EXPECT_EQ(quarro::bson::ObjectID(), id);
  EXPECT_EQ(NodeType::kStandalone, FetchNodeTypeForCluster(ctx_, Quick(), client).first);
  // A standalone is not an error for this probe, unlike for the cluster id: it returns no error
  // and an empty optional, so callers must check the optional before reading the map.
  auto [map, merr] = FetchNumDataBearingMembersMap(ctx_, NodeType::kStandalone, client, Quick());
  EXPECT_FALSE(merr);
  EXPECT_FALSE(map.has_value());
}

TEST_F(Probes, ShardsByNameAndMembersByCommas) {
  tc::Document ins;
  {
    // The shard entries are written straight into the config database through the router, over a
    // raw connection that is closed at the end of this block, before the probes read them.
    auto raw = tc::RawClient::Connect(cluster_->router_port(0));
    ASSERT_TRUE(raw);
    auto r = raw->Command(
        "config",
        tc::D({{"insert", tc::S("shards")},
               {"documents",
                tc::Arr({tc::Obj({{"_id", tc::S("b")}, {"host", tc::S("b/h4:4")}}),
                         tc::Obj({{"_id", tc::S("a")}, {"host", tc::S("a/h1:1,h2:2,h3:3")}})})}}));
    ASSERT_TRUE(r);
  }
  // The map's keys are made from positions in name order, not from the shard names: a becomes
  // shard0 and b becomes shard1. Members are the comma-separated hosts after the slash, so
  // a/h1:1,h2:2,h3:3 counts 3 and b/h4:4 counts 1.
  auto [map, err] = FetchSCShardNumDataBearingMembersMap(ctx_, Quick(), router_);
  ASSERT_FALSE(err) << err.Message();
  // Listed b first; keys follow the name order.
  EXPECT_EQ((std::map<std::string, int>{{"shard0", 3}, {"shard1", 1}}), map);
  EXPECT_EQ(2, FetchNumberOfShards(ctx_, Quick(), router_).first);

  // On a replica set the count is 0 together with a specific error value that callers can compare
  // against, so the 0 cannot be mistaken for a sharded cluster without shards.
  auto [n, not_sharded] = FetchNumberOfShards(ctx_, Quick(), set_);
  EXPECT_EQ(0, n);
  EXPECT_TRUE(not_sharded == ErrClusterNotSharded);

  // A replica set uses the same map shape with the single key "replset", so callers can treat both
  // cluster kinds alike.
  auto [set_map, serr] = FetchNumDataBearingMembersMap(ctx_, NodeType::kReplSet, set_, Quick());
  ASSERT_FALSE(serr) << serr.Message();
  EXPECT_EQ((std::map<std::string, int>{{"replset", 3}}), *set_map);
  // A node type outside the known ones has to fail with its own text in the message rather than be
  // handled as one of the others.
  auto [none, uerr] = FetchNumDataBearingMembersMap(ctx_, NodeType("odd"), set_, Quick());
  EXPECT_EQ("received unexpected node type odd", uerr.Message());
}

TEST_F(Probes, ServerReadingsSendOneCommandEach) {
  // SetUp and earlier steps may have sent commands, so the recorder is emptied before hostInfo is
  // counted.
  recorder_.Clear();
  auto [host, herr] = FetchHostInfo(ctx_, Quick(), set_);
  ASSERT_FALSE(herr) << herr.Message();
  EXPECT_GT(host.System.MemSizeMB, 0);
  EXPECT_EQ(1u, Sent("hostInfo"));

  // A limit of 0 means that none is set, so the effective limit falls back to the machine's memory
  // size. The change is made on member 0, and the fetch through set_ has to see it.
  Admin(0, tc::D({{"testClusterSetProbeFacts", tc::I(1)}, {"memLimitMB", tc::I(0)}}));
  host = FetchHostInfo(ctx_, Quick(), set_).first;
  EXPECT_EQ(0, host.System.MemLimitMB);
  EXPECT_EQ(host.System.MemSizeMB, host.EffectiveMemLimitMB());

  auto [status, serr] = FetchReplSetStatus(ctx_, Quick(), set_);
  ASSERT_FALSE(serr) << serr.Message();
  EXPECT_EQ(3u, status.Members.size());
  EXPECT_EQ(0, status.UnhealthyDataBearingMembers());

  auto [ss, sserr] = FetchServerStatus(ctx_, Quick(), set_);
  ASSERT_FALSE(sserr) << sserr.Message();
  EXPECT_GT(ss.Queues.Execution.Write.TotalTickets, 0);

  EXPECT_FALSE(FetchFilesystemDiskSpace(ctx_, Quick(), set_).second);
  auto [max, merr] = FetchOplogSize(ctx_, Quick(), set_);
  ASSERT_FALSE(merr) << merr.Message();
  EXPECT_EQ(uint64_t{1} << 30, max);

  // Without the setting the probe returns neither an error nor a value. The next step makes member
  // 0 report 1.5 hours, and the same call must then give 90 minutes, so the first answer was not
  // kept.
  auto [none, rerr] = FetchOplogRetentionTime(ctx_, Quick(), set_);
  ASSERT_FALSE(rerr) << rerr.Message();
  EXPECT_FALSE(none.has_value());
  Admin(0, tc::D({{"testClusterSetReported", tc::I(1)},
                  {"serverStatus",
                   tc::Obj({{"oplogTruncation",
                             tc::Obj({{"oplogMinRetentionHours", tc::Value::Double(1.5)}})}})}}));
  auto [hours, _] = FetchOplogRetentionTime(ctx_, Quick(), set_);
  ASSERT_TRUE(hours.has_value());
  EXPECT_EQ(std::chrono::minutes(90), *hours);

  auto [authn, aerr] = FetchAuthnInfo(ctx_, Quick(), set_);
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_TRUE(authn.contains("authenticatedUsers"));
  auto [concern, cerr] = FetchDefaultRWConcern(ctx_, Quick(), set_);
  ASSERT_FALSE(cerr) << cerr.Message();
  // The probe hands back raw BSON, so the bytes are wrapped in a document view before a key can be
  // looked up.
  EXPECT_TRUE(quarro::bsoncore::Document(concern).LookupErr("defaultWriteConcern"));
  auto [shard_map, smerr] = FetchShardMap(ctx_, Quick(), router_);
  ASSERT_FALSE(smerr) << smerr.Message();
  // Looks up a nested path, the key shard0 inside the map section, so an empty map would fail the
  // test.
  EXPECT_TRUE(quarro::bsoncore::Document(shard_map).LookupErr("map", "shard0"));
}

TEST_F(Probes, IndexBuildMemoryTypes) {
  // Replaces the parameter on member 0 with a value of a chosen BSON type, which lets the test see
  // how the type survives the way through server, driver and decoder.
  auto set = [&](tc::Value v) {
    Admin(0, tc::D({{"testClusterSetProbeFacts", tc::I(1)},
                    {"maxIndexBuildMemoryUsageMegabytes", std::move(v)}}));
  };
  EXPECT_EQ(200, FetchMaxIndexBuildMemoryUsageMegabytes(ctx_, Quick(), set_).first);
  set(tc::Value::Double(200.9));
  // Clearing after the change makes the count below cover just the next fetch, which must manage
  // with a single getParameter.
  recorder_.Clear();
  EXPECT_EQ(200, FetchMaxIndexBuildMemoryUsageMegabytes(ctx_, Quick(), set_).first);
  EXPECT_EQ(1u, Sent("getParameter"));
  set(tc::Value::Int64(300));
  // An int64 is refused here as in the decoder's table, and the value beside the error is 0. The
  // message is searched rather than compared whole, so text added around it does no harm.
  auto [zero, err] = FetchMaxIndexBuildMemoryUsageMegabytes(ctx_, Quick(), set_);
  EXPECT_EQ(0, zero);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos,
            err.Message().find("Failed to parse maxIndexBuildMemoryUsageMegabytes value 300 of "
                               "type int64"))
      << err.Message();
}

// --- Hostile replies ------------------------------------------------------------------------

class Hostile : public ::testing::Test {
 protected:
  // Makes a client whose commands are answered by reply, chosen by command name, instead of by the
  // address in the URI. Call it once per test: lib_ holds one client, and a second call would
  // replace the first before TearDown could disconnect it.
  ClientPtr Serve(std::function<D(const std::string&)> reply) {
    auto server = quarro::testing::ScriptedServer::New(
        [reply](const std::string& name, const Bytes&) { return Enc(reply(name)); });
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://127.0.0.1:1/");
    co->Deployment = server;
    auto c = quarro::Client::Connect({co});
    EXPECT_TRUE(c) << c.error().Message();
    lib_ = *c;
    return dbtypes::NewSourceClient({lib_, co, {8, 0}, std::nullopt, {}});
  }
  void TearDown() override {
    // A test that never called Serve leaves lib_ null.
    if (lib_) (void)lib_->Disconnect(base::Context());
  }
  std::shared_ptr<quarro::Client> lib_;
  tdcontext::C ctx_ = Ctx();
};

TEST_F(Hostile, ClusterIdOfAnotherTypeIsABSONFailure) {
  // The hello reply carries a setName, which sends the probe down the replica set path. Every
  // other command gets a config whose id is a string, so the failure can only come from reading
  // the id.
  ClientPtr client = Serve([](const std::string& name) {
    if (name == "hello") return D{{"setName", "rs0"}, {"ok", 1.0}};
    return D{{"config", D{{"settings", D{{"replicaSetId", "not an id"}}}}}, {"ok", 1.0}};
  });
  auto [id, err] = FetchClusterID(ctx_, Quick(), client);
  ASSERT_TRUE(err);
  EXPECT_NE(std::string::npos, err.Message().find("replicaSetId is of BSON type string"))
      << err.Message();
  // The label tells a malformed reply apart from a failed command, and the id stays zero so that
  // no half-read value gets out.
  EXPECT_TRUE(err.Labels().Contains(lbl::kFailedBSONOperationError));
  EXPECT_EQ(quarro::bson::ObjectID(), id);
}

TEST_F(Hostile, MistypedRepliesFailTheDecoding) {
  // Each reply says ok, so the commands themselves succeed and what fails is the decoding: an
  // array for msg, a string for the system section, and a negative fraction for the oplog's
  // maximum size.
  ClientPtr client = Serve([](const std::string& name) {
    if (name == "hello") return D{{"msg", A{}}, {"ok", 1.0}};
    if (name == "hostInfo") return D{{"system", "x"}, {"ok", 1.0}};
    if (name == "aggregate") {
      // The cursor is complete and its id is 0, meaning that no further batch exists. The driver
      // therefore accepts the reply, and the bad maxSize reaches the probe's own decoder.
      return D{{"cursor", D{{"firstBatch", A{D{{"storageStats", D{{"maxSize", -1.5}}}}}},
                            {"id", int64_t{0}},
                            {"ns", "local.oplog.rs"}}},
               {"ok", 1.0}};
    }
    return D{{"ok", 1.0}};
  });
  auto [kind, err] = FetchNodeTypeForCluster(ctx_, Quick(), client);
  EXPECT_EQ(NodeType::kUnknown, kind);
  EXPECT_TRUE(err);
  auto [host, herr] = FetchHostInfo(ctx_, Quick(), client);
  ASSERT_TRUE(herr);
  EXPECT_TRUE(herr.Message().starts_with("could not decode hostInfo response: ")) << herr.Message();
  auto [size, serr] = FetchOplogSize(ctx_, Quick(), client);
  ASSERT_TRUE(serr);
  EXPECT_TRUE(serr.Labels().Contains(lbl::kFailedBSONOperationError));
  EXPECT_TRUE(serr.Message().starts_with("decode oplog storageStats: ")) << serr.Message();
}

}  // namespace topologyutil_test
}  // namespace tandry::util::topologyutil
