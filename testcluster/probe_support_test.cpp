// The facts the cluster probes read, over raw connections: getShardMap and getDefaultRWConcern,
// the index-build memory parameter in the type a test sets, memLimitMB apart from memSizeMB,
// build information without versionArray, the set's replicaSetId, and the $collStats of
// admin.system.version (its engine type) and local.oplog.rs (its maxSize), the feature
// compatibility document in transition, a proxy's vantorVersion and $querySettings.

#include <gtest/gtest.h>

#include "testcluster/cluster.h"
#include "testcluster/core/errors.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace testcluster {
namespace probe_support_test {

// Each test starts a three-member set with one router in front. Tests change what the servers
// report through SetFacts, which talks to member 0, and often read the result from another member
// or the router to show that the fact holds for the whole deployment.
class ProbeSupport : public ::testing::Test {
 protected:
  void SetUp() override {
    ClusterOptions o;
    o.repl_set = "rs0";
    o.members.resize(3);
    o.routers = 1;
    auto c = Cluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
  }

  // port 0: the router.
  Document Run(int member, std::string_view db, Document cmd) {
    // A negative member selects the router, any other value the set member with that index. The
    // connection is opened for this one command, so no state on it reaches the next.
    uint16_t port = member < 0 ? cluster_->router_port(0) : cluster_->member_port(member);
    auto client = RawClient::Connect(port);
    EXPECT_TRUE(client) << client.error().Message();
    if (!client) return {};
    base::Result<Document> r = client->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  // A reply without an ok field, such as the empty document Run returns on failure, counts as not
  // ok.
  static bool Ok(const Document& r) {
    const Value* ok = r.Get("ok");
    return ok != nullptr && ok->AsDouble() == 1;
  }
  // Gives 0 when the reply carries no code, so a test expecting a certain error also fails when
  // the command succeeds.
  static int64_t Code(const Document& r) {
    const Value* c = r.Get("code");
    return c != nullptr ? c->num : 0;
  }
  // The command name has to be the first field, so the facts are appended after it. A failed
  // ASSERT returns from this helper only and the calling test goes on. Facts that should be
  // refused are therefore sent with Run instead.
  void SetFacts(Document facts) {
    Document cmd = D({{"testClusterSetProbeFacts", I(1)}});
    for (Field& f : facts.fields()) cmd.Append(f.key, f.value);
    Document r = Run(0, "admin", std::move(cmd));
    ASSERT_TRUE(Ok(r)) << ToDebugString(Value::Doc(r));
  }
  // The first document of an aggregation on db.coll.
  Document FirstOf(int member, std::string_view db, std::string_view coll,
                   std::vector<Value> pipeline) {
    Document r = Run(
        member, db,
        D({{"aggregate", S(coll)}, {"pipeline", Arr(std::move(pipeline))}, {"cursor", Obj({})}}));
    EXPECT_TRUE(Ok(r)) << ToDebugString(Value::Doc(r));
    const Value* cursor = r.Get("cursor");
    // A refused aggregation has no cursor and an empty result has no first element. Both give an
    // empty document, on which the caller's Get finds nothing.
    if (cursor == nullptr) return {};
    const Value* batch = cursor->doc.Get("firstBatch");
    if (batch == nullptr || batch->doc.empty()) return {};
    // An array is held as a document whose fields are its elements, so the first field's value is
    // the first result.
    return batch->doc.fields()[0].value.doc;
  }

  std::unique_ptr<Cluster> cluster_;
};

TEST_F(ProbeSupport, ShardMapNamesEveryShardAndOnlyRoutersAnswer) {
  // The shards are made known by writing to config.shards through the router, here with b before
  // a; no such servers need to run.
  Document ins = Run(-1, "config",
                     D({{"insert", S("shards")},
                        {"documents", Arr({Obj({{"_id", S("b")}, {"host", S("b/h4:4")}}),
                                           Obj({{"_id", S("a")}, {"host", S("a/h1:1,h2:2")}})})}}));
  ASSERT_TRUE(Ok(ins)) << ToDebugString(Value::Doc(ins));
  Document r = Run(-1, "admin", D({{"getShardMap", I(1)}}));
  ASSERT_TRUE(Ok(r)) << ToDebugString(Value::Doc(r));
  // The reply holds three lookups: map goes from shard to connection string, hosts from a single
  // host to its shard, and connStrings from the full string back to the shard. The config entry is
  // there although the test never inserted it.
  const Document& map = r.Get("map")->doc;
  EXPECT_EQ("a/h1:1,h2:2", map.Get("a")->str);
  EXPECT_EQ("b/h4:4", map.Get("b")->str);
  EXPECT_NE(nullptr, map.Get("config"));
  const Document& hosts = r.Get("hosts")->doc;
  EXPECT_EQ("a", hosts.Get("h2:2")->str);
  EXPECT_EQ("b", hosts.Get("h4:4")->str);
  EXPECT_EQ("a", r.Get("connStrings")->doc.Get("a/h1:1,h2:2")->str);

  // A set member does not know the command and answers 59, command not found.
  EXPECT_EQ(59, Code(Run(0, "admin", D({{"getShardMap", I(1)}}))));
}

TEST_F(ProbeSupport, DefaultConcernsAreTheImplicitOnes) {
  for (int member : {0, -1}) {
    SCOPED_TRACE(member);
    Document r = Run(member, "admin", D({{"getDefaultRWConcern", I(1)}}));
    ASSERT_TRUE(Ok(r)) << ToDebugString(Value::Doc(r));
    EXPECT_EQ("local", r.Get("defaultReadConcern")->doc.Get("level")->str);
    EXPECT_EQ("majority", r.Get("defaultWriteConcern")->doc.Get("w")->str);
    EXPECT_EQ("implicit", r.Get("defaultWriteConcernSource")->str);
  }
  // The same command that member 0 answered on admin is refused with 13 on another database.
  EXPECT_EQ(13, Code(Run(0, "db", D({{"getDefaultRWConcern", I(1)}}))));
}

TEST_F(ProbeSupport, IndexBuildMemoryKeepsTheTypeATestSets) {
  Document cmd = D({{"getParameter", I(1)}, {"maxIndexBuildMemoryUsageMegabytes", I(1)}});
  Document r = Run(0, "admin", cmd);
  ASSERT_TRUE(Ok(r)) << ToDebugString(Value::Doc(r));
  const Value* v = r.Get("maxIndexBuildMemoryUsageMegabytes");
  ASSERT_NE(nullptr, v);
  EXPECT_EQ(Type::kInt32, v->type);
  EXPECT_EQ(200, v->num);
  EXPECT_EQ(nullptr, r.Get("logLevel"));  // only what was asked for

  struct Case {
    Value set;
    Type type;
  };
  // 200.9 must come back as a double and not be cut to 200, and even a string is handed out as it
  // was set. The fact goes in through member 0 and is read from member 1 and the router.
  for (const Case& c : {Case{Value::Double(200.9), Type::kDouble},
                        Case{Value::Int64(300), Type::kInt64}, Case{S("x"), Type::kString}}) {
    SCOPED_TRACE(ToDebugString(c.set));
    SetFacts(D({{"maxIndexBuildMemoryUsageMegabytes", c.set}}));
    for (int member : {1, -1}) {  // every server of the deployment
      Document got = Run(member, "admin", cmd);
      ASSERT_NE(nullptr, got.Get("maxIndexBuildMemoryUsageMegabytes"));
      EXPECT_EQ(c.type, got.Get("maxIndexBuildMemoryUsageMegabytes")->type);
    }
  }
  // Null takes the fact away again, which brings back the int32 default.
  SetFacts(D({{"maxIndexBuildMemoryUsageMegabytes", Value::Null()}}));
  EXPECT_EQ(Type::kInt32, Run(0, "admin", cmd).Get("maxIndexBuildMemoryUsageMegabytes")->type);
}

TEST_F(ProbeSupport, MemoryLimitIsApartFromMemorySize) {
  // The lambda returns a copy of the system document, because the reply it sits in is gone once
  // the call ends.
  auto system = [&] { return Run(0, "admin", D({{"hostInfo", I(1)}})).Get("system")->doc; };
  Document before = system();
  EXPECT_EQ(before.Get("memSizeMB")->num, before.Get("memLimitMB")->num);
  // Zero is reported as a real limit and not taken for unset, and memSizeMB has to stay as it was.
  SetFacts(D({{"memLimitMB", I(0)}}));
  Document after = system();
  EXPECT_EQ(0, after.Get("memLimitMB")->num);
  EXPECT_EQ(before.Get("memSizeMB")->num, after.Get("memSizeMB")->num);

  // Sent with Run because SetFacts would fail the test on a refusal; a string where a number
  // belongs gives 14, a type mismatch.
  Document wrong = Run(0, "admin", D({{"testClusterSetProbeFacts", I(1)}, {"memLimitMB", S("1")}}));
  EXPECT_EQ(14, Code(wrong));
}

TEST_F(ProbeSupport, BuildInfoCanLackItsVersionArray) {
  EXPECT_NE(nullptr, Run(0, "admin", D({{"buildInfo", I(1)}})).Get("versionArray"));
  // False leaves the field out of the reply, while version is still there. It is set on member 0
  // and checked through the router.
  SetFacts(D({{"versionArray", Value::Bool(false)}}));
  Document r = Run(-1, "admin", D({{"buildInfo", I(1)}}));
  ASSERT_TRUE(Ok(r));
  EXPECT_EQ(nullptr, r.Get("versionArray"));
  EXPECT_NE(nullptr, r.Get("version"));
}

TEST_F(ProbeSupport, EveryMemberReportsTheSameReplicaSetIdAndReconfigTakesItBack) {
  // This is a copy of the configuration, which the steps below edit and send back.
  Document config = Run(0, "admin", D({{"replSetGetConfig", I(1)}})).Get("config")->doc;
  const Value* id = config.Get("settings")->doc.Get("replicaSetId");
  ASSERT_NE(nullptr, id);
  EXPECT_EQ(Type::kObjectId, id->type);
  Document other = Run(2, "admin", D({{"replSetGetConfig", I(1)}})).Get("config")->doc;
  EXPECT_EQ(id->str, other.Get("settings")->doc.Get("replicaSetId")->str);

  // A reconfig needs a higher version than the current one. The rest goes back as it was read,
  // replicaSetId included, to show that the set accepts its own id.
  config.Set("version", I(config.Get("version")->num + 1));
  Document r = Run(0, "admin", D({{"replSetReconfig", Value::Doc(config)}}));
  EXPECT_TRUE(Ok(r)) << ToDebugString(Value::Doc(r));
  // Another set's id is refused.
  Document settings = config.Get("settings")->doc;
  settings.Set("replicaSetId", NewObjectId());
  config.Set("settings", Value::Doc(settings));
  // The version is raised once more, so that the refusal comes from the foreign id and not from a
  // stale version.
  config.Set("version", I(config.Get("version")->num + 1));
  EXPECT_FALSE(Ok(Run(0, "admin", D({{"replSetReconfig", Value::Doc(config)}}))));
}

TEST_F(ProbeSupport, SystemVersionReportsTheEngineType) {
  auto type = [&](int member) {
    Document d = FirstOf(member, "admin", "system.version",
                         {Obj({{"$collStats", Obj({{"storageStats", Obj({})}})}}),
                          Obj({{"$project", Obj({{"type", S("$storageStats.tessitor.type")}})}})});
    const Value* t = d.Get("type");
    return t != nullptr && t->type == Type::kString ? t->str : std::string("<none>");
  };
  EXPECT_EQ("file", type(0));
  SetFacts(D({{"storageEngineType", S("layered")}}));
  EXPECT_EQ("layered", type(0));
  EXPECT_EQ("layered", type(-1));
  SetFacts(D({{"storageEngineType", S("")}}));
  EXPECT_EQ("<none>", type(0));
}

TEST_F(ProbeSupport, OplogReportsItsMaxSizeOnMembersOnly) {
  auto max_size = [&] {
    Document d = FirstOf(0, "local", "oplog.rs",
                         {Obj({{"$collStats", Obj({{"storageStats", Obj({{"scale", I(1)}})}})}}),
                          Obj({{"$limit", I(1)}})});
    const Value* s = d.Get("storageStats");
    // Stays -1 when the reply has no maxSize, which no real size can be mistaken for.
    int64_t n = -1;
    if (s != nullptr && s->doc.Get("maxSize") != nullptr) s->doc.Get("maxSize")->AsInt64(&n);
    return n;
  };
  EXPECT_EQ(int64_t{1} << 30, max_size());
  // 5 << 30 is 5368709120, more than 32 bits hold, so this also checks that the size stays a
  // 64-bit number throughout.
  SetFacts(D({{"oplogMaxSizeBytes", Value::Int64(int64_t{5} << 30)}}));
  EXPECT_EQ(int64_t{5} << 30, max_size());

  // Goes through Run because FirstOf expects success; the router answers 26, namespace not found,
  // for the oplog.
  Document on_router =
      Run(-1, "local",
          D({{"aggregate", S("oplog.rs")},
             {"pipeline", Arr({Obj({{"$collStats", Obj({{"storageStats", Obj({})}})}})})},
             {"cursor", Obj({})}}));
  EXPECT_EQ(26, Code(on_router));
}

TEST_F(ProbeSupport, FeatureCompatibilityDocumentCanBeInTransition) {
  auto fcv = [&](int member) {
    Document r = Run(member, "admin",
                     D({{"find", S("system.version")},
                        {"filter", Obj({{"_id", S("featureCompatibilityVersion")}})}}));
    std::vector<const Value*> batch = r.Get("cursor")->doc.Get("firstBatch")->Items();
    // Prints the whole document, so a leftover targetVersion or previousVersion would be noticed;
    // anything but exactly one match gives "none".
    return batch.size() == 1 ? ToDebugString(*batch[0]) : std::string("none");
  };
  EXPECT_EQ(R"({ _id: "featureCompatibilityVersion", version: "7.0" })", fcv(0));
  SetFacts(D({{"fcvVersion", S("6.0")}, {"fcvTargetVersion", S("7.0")}}));
  for (int member : {0, -1}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(R"({ _id: "featureCompatibilityVersion", version: "6.0", targetVersion: "7.0" })",
              fcv(member));
  }
  // While the document is in transition, the parameter reports the version alone, without the
  // target.
  Document param =
      Run(0, "admin", D({{"getParameter", I(1)}, {"featureCompatibilityVersion", I(1)}}));
  EXPECT_EQ(R"({ version: "6.0" })", ToDebugString(*param.Get("featureCompatibilityVersion")));
  // Facts add up over calls: fcvVersion stays 6.0 from the earlier call, the target is removed by
  // null, and the previous version is new.
  SetFacts(D({{"fcvTargetVersion", Value::Null()}, {"fcvPreviousVersion", S("7.0")}}));
  EXPECT_EQ(R"({ _id: "featureCompatibilityVersion", version: "6.0", previousVersion: "7.0" })",
            fcv(0));
  // With both remaining facts cleared, the document is back to the one seen at the start.
  SetFacts(D({{"fcvVersion", Value::Null()}, {"fcvPreviousVersion", Value::Null()}}));
  EXPECT_EQ(R"({ _id: "featureCompatibilityVersion", version: "7.0" })", fcv(0));

  Document wrong = Run(0, "admin", D({{"testClusterSetProbeFacts", I(1)}, {"fcvVersion", I(6)}}));
  EXPECT_EQ(kTypeMismatch, Code(wrong));
}

TEST_F(ProbeSupport, VantorVersionIsAnsweredOnlyByAProxy) {
  for (int member : {0, -1}) {
    SCOPED_TRACE(member);
    EXPECT_EQ(kCommandNotFound, Code(Run(member, "admin", D({{"vantorVersion", I(1)}}))));
  }
  // Set on member 0 alone, yet the router answers as a proxy too; clearing it makes the command
  // unknown again.
  SetFacts(D({{"vantorProxy", Value::Bool(true)}}));
  for (int member : {0, -1}) {
    SCOPED_TRACE(member);
    EXPECT_TRUE(Ok(Run(member, "admin", D({{"vantorVersion", I(1)}}))));
  }
  SetFacts(D({{"vantorProxy", Value::Bool(false)}}));
  EXPECT_EQ(kCommandNotFound, Code(Run(0, "admin", D({{"vantorVersion", I(1)}}))));
}

// Does not use the fixture, since it needs two clusters of different versions, each with a single
// member and no router.
TEST(QuerySettings, ListsTheSettingsATestSetFromVersion8) {
  auto start = [](std::string version) {
    ClusterOptions o;
    o.server.version = std::move(version);
    o.repl_set = "rs0";
    o.members.resize(1);
    auto c = Cluster::Start(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    // Null on a failed start, which the ASSERT_TRUE after each call turns into the end of the
    // test.
    return c ? std::move(*c) : nullptr;
  };
  auto run = [](const Cluster& c, std::string_view db, Document cmd) {
    auto client = RawClient::Connect(c.member_port(0));
    EXPECT_TRUE(client) << client.error().Message();
    base::Result<Document> r = client->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  };
  // Aggregates on the database rather than a collection, hence the 1 in place of a name. $count
  // yields one document with the number, or no document at all when nothing reaches it.
  auto count = [&](const Cluster& c, std::string_view db) {
    return run(
        c, db,
        D({{"aggregate", I(1)},
           {"pipeline", Arr({Obj({{"$querySettings", Obj({})}}), Obj({{"$count", S("count")}})})},
           {"cursor", Obj({})}}));
  };
  auto code = [](const Document& r) {
    const Value* c = r.Get("code");
    return c != nullptr ? c->num : 0;
  };

  std::unique_ptr<Cluster> old = start("7.0.18");
  ASSERT_TRUE(old);
  // Version 7.0.18 does not know the stage and rejects the pipeline with 40324.
  EXPECT_EQ(40324, code(count(*old, "admin")));

  std::unique_ptr<Cluster> c = start("8.0.5");
  ASSERT_TRUE(c);
  Document none = count(*c, "admin");
  EXPECT_EQ(0, code(none));
  EXPECT_TRUE(none.Get("cursor")->doc.Get("firstBatch")->Items().empty());
  // From 8.0.5 on admin the stage works, but on any other database, here app, the namespace is
  // invalid.
  EXPECT_EQ(kInvalidNamespace, code(count(*c, "app")));

  Document set = run(*c, "admin",
                     D({{"testClusterSetProbeFacts", I(1)},
                        {"querySettings",
                         Arr({Obj({{"queryShapeHash", S("a")}}), Obj({{"queryShapeHash", S("b")}}),
                              Obj({{"queryShapeHash", S("c")}})})}}));
  ASSERT_EQ(0, code(set)) << ToDebugString(Value::Doc(set));
  Document three = count(*c, "admin");
  std::vector<const Value*> batch = three.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(1u, batch.size()) << ToDebugString(Value::Doc(three));
  EXPECT_EQ(3, batch[0]->doc.Get("count")->num);

  // The list must hold documents; a bare number in it is refused as a type mismatch.
  Document wrong =
      run(*c, "admin", D({{"testClusterSetProbeFacts", I(1)}, {"querySettings", Arr({I(1)})}}));
  EXPECT_EQ(kTypeMismatch, code(wrong));
}

}  // namespace probe_support_test
}  // namespace testcluster
