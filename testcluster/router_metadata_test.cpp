// A router's config database over the one store: the shard list, the balancer and its rounds,
// and what the sharding commands record.

#include <gtest/gtest.h>

#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"

namespace testcluster {
namespace router_metadata_test {

// Checks, through a router's socket, that what the admin commands report agrees with what the
// config database stores about shards, the balancer, sharded collections and zones. SetUp builds a
// cluster of one replica-set member and one router at the version the test parameter gives, and
// connects a client to the router. A test sends commands through Ok, or through Run and Code where
// it expects a refusal, and then reads the stored documents back with Find. The cluster is new for
// each test, so exact counts of shards, rounds and tags can be asserted.
class RouterMetadata : public ::testing::TestWithParam<const char*> {
 protected:
  // An ASSERT that fails here makes gtest skip the test body, so the tests use cluster_ and
  // client_ without checking them.
  void SetUp() override {
    ClusterOptions o;
    o.server.log = log_.log();
    o.server.version = GetParam();
    o.repl_set = "rs0";
    o.members.resize(1);
    o.routers = 1;
    auto c = Cluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    auto client = RawClient::Connect(cluster_->router_port(0));
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  // Fails the test only when no reply arrives. A command the server refuses still yields a reply,
  // which is returned so that the caller can look at its code.
  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  Document Ok(std::string_view db, Document cmd) {
    Document r = Run(db, std::move(cmd));
    // A mismatch prints the whole reply, which puts the server's own error in the test output.
    EXPECT_EQ(1.0, r.Get("ok")->dbl) << ToDebugString(Value::Doc(r));
    return r;
  }
  // Gives 0 for a reply without a code, as when the command succeeded, so a test that expects a
  // refusal fails on the comparison and not on a null pointer.
  static int64_t Code(const Document& r) {
    const Value* c = r.Get("code");
    return c != nullptr ? c->num : 0;
  }
  // Reads just firstBatch and sends no getMore, so it suits results of a few documents. The
  // documents are copied out because Items() yields pointers and the reply ends with this call.
  std::vector<Document> Find(std::string_view coll, Document filter = {}) {
    Document r = Ok("config", D({{"find", S(coll)}, {"filter", Value::Doc(std::move(filter))}}));
    std::vector<Document> out;
    if (r.Get("cursor") == nullptr) return out;
    for (const Value* v : r.Get("cursor")->doc.Get("firstBatch")->Items()) out.push_back(v->doc);
    return out;
  }
  int64_t Rounds() {
    return Ok("admin", D({{"balancerStatus", I(1)}})).Get("numBalancerRounds")->num;
  }

  // Declared first so that it is destroyed last: the cluster was handed this log in SetUp, and
  // client_ and cluster_ are gone before it.
  CapturedLog log_;
  std::unique_ptr<Cluster> cluster_;
  std::optional<RawClient> client_;
};

TEST_P(RouterMetadata, ShardsVersionAndBalancer) {
  ASSERT_EQ(1u, Find("version").size());
  std::vector<Document> shards = Find("shards");
  ASSERT_EQ(1u, shards.size());
  Document listed = Ok("admin", D({{"listShards", I(1)}}));
  ASSERT_EQ(1u, listed.Get("shards")->Items().size());
  // The stored shard list and the listShards reply have to name the same shard.
  EXPECT_EQ(shards[0].Get("_id")->str, listed.Get("shards")->Items()[0]->doc.Get("_id")->str);

  Document status = Ok("admin", D({{"balancerStatus", I(1)}}));
  EXPECT_EQ("full", status.Get("mode")->str);
  // Booleans are read through num, where false is 0.
  EXPECT_FALSE(status.Get("inBalancerRound")->num);
  EXPECT_EQ(0, Rounds());
  // The count goes 0, 1 and, after the second tick, 2. These exact values hold only while nothing
  // but the tick command runs a round in this cluster.
  Ok("admin", D({{"testClusterBalancerTick", I(1)}}));
  EXPECT_EQ(1, Rounds());
  Ok("admin", D({{"balancerStop", I(1)}}));
  EXPECT_EQ("off", Ok("admin", D({{"balancerStatus", I(1)}})).Get("mode")->str);
  Ok("admin", D({{"testClusterBalancerTick", I(1)}}));
  EXPECT_EQ(2, Rounds()) << "rounds pass with the balancer off too";
  // Stopping is also stored, as stopped in the settings document with _id balancer, apart from the
  // mode that balancerStatus reports.
  std::vector<Document> settings = Find("settings", D({{"_id", S("balancer")}}));
  ASSERT_EQ(1u, settings.size());
  EXPECT_TRUE(settings[0].Get("stopped")->num);
  Ok("admin", D({{"balancerStart", I(1)}}));
  EXPECT_EQ("full", Ok("admin", D({{"balancerStatus", I(1)}})).Get("mode")->str);

  // A replica-set member has no such commands.
  auto member = RawClient::Connect(cluster_->member_port(0));
  ASSERT_TRUE(member);
  // The refusal is an ordinary reply, so the Result holds a value and the error is found in its
  // code.
  base::Result<Document> refused = member->Command("admin", D({{"balancerStatus", I(1)}}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(59, Code(*refused));
}

TEST_P(RouterMetadata, ShardingCommandsRecordMetadata) {
  Ok("admin", D({{"enableSharding", S("db")}}));
  ASSERT_EQ(1u, Find("databases", D({{"_id", S("db")}})).size());
  // Nothing has created db.c before this, so the command has to make the collection as well as
  // record it.
  Document sharded = Ok("admin", D({{"shardCollection", S("db.c")},
                                    {"key", Obj({{"k", S("hashed")}})},
                                    {"collation", Obj({{"locale", S("simple")}})},
                                    {"implicitlyCreateIndex", Value::Bool(false)},
                                    {"enforceUniquenessCheck", Value::Bool(false)}}));
  EXPECT_EQ("db.c", sharded.Get("collectionsharded")->str);
  std::vector<Document> colls = Find("collections", D({{"_id", S("db.c")}}));
  ASSERT_EQ(1u, colls.size());
  const Document& c = colls[0];
  EXPECT_EQ("hashed", c.Get("key")->doc.Get("k")->str);
  // The command gave neither unique nor noBalance, yet both are stored as false. An absent field
  // would make Get return null, as it does for permitMigrations below.
  EXPECT_FALSE(c.Get("unique")->num);
  EXPECT_FALSE(c.Get("noBalance")->num);
  EXPECT_EQ(Type::kBinary, c.Get("uuid")->type);
  // The binary value's bytes are compared through str: the reply and the stored document must
  // carry the same UUID.
  EXPECT_EQ(sharded.Get("collectionUUID")->str, c.Get("uuid")->str);
  EXPECT_FALSE(c.Get("implicitlyCreateIndex")->num);
  EXPECT_FALSE(c.Get("enforceUniquenessCheck")->num);
  EXPECT_NE(nullptr, c.Get("collation"));
  EXPECT_EQ(nullptr, c.Get("permitMigrations"));
  // The collection exists, with no index made for the key.
  Document indexes = Ok("db", D({{"listIndexes", S("c")}}));
  EXPECT_EQ(1u, indexes.Get("cursor")->doc.Get("firstBatch")->Items().size());

  Document ranged = Ok("admin", D({{"shardCollection", S("db.r")},
                                   {"key", Obj({{"a", I(1)}, {"b", I(1)}})},
                                   {"unique", Value::Bool(true)}}));
  Document r_indexes = Ok("db", D({{"listIndexes", S("r")}}));
  // Here implicitlyCreateIndex was not turned off, so the key gets an index beside the one on _id:
  // two, against one for db.c.
  EXPECT_EQ(2u, r_indexes.Get("cursor")->doc.Get("firstBatch")->Items().size());
  // A hashed key cannot be unique. The command goes through Run because Ok would fail the test on
  // a refusal.
  EXPECT_EQ(72, Code(Run("admin", D({{"shardCollection", S("db.h")},
                                     {"key", Obj({{"k", S("hashed")}})},
                                     {"unique", Value::Bool(true)}}))));
  // db.c is already sharded by a hashed k, so sharding it again by another key is refused.
  EXPECT_EQ(
      23, Code(Run("admin", D({{"shardCollection", S("db.c")}, {"key", Obj({{"other", I(1)}})}}))));

  // permitMigrations is stored only while migrations are forbidden: false writes it, and true
  // removes it again rather than storing true.
  Ok("admin", D({{"setAllowMigrations", S("db.c")}, {"allowMigrations", Value::Bool(false)}}));
  EXPECT_FALSE(Find("collections", D({{"_id", S("db.c")}}))[0].Get("permitMigrations")->num);
  Ok("admin", D({{"setAllowMigrations", S("db.c")}, {"allowMigrations", Value::Bool(true)}}));
  EXPECT_EQ(nullptr, Find("collections", D({{"_id", S("db.c")}}))[0].Get("permitMigrations"));

  Value min = Obj({{"a", I(0)}, {"b", I(0)}});
  Value max = Obj({{"a", I(10)}, {"b", I(0)}});
  // The order matters: no shard is in zone east yet, so the range is refused with 177. The same
  // command succeeds below, once addShardToZone has put the shard in the zone.
  EXPECT_EQ(177, Code(Run("admin", D({{"updateZoneKeyRange", S("db.r")},
                                      {"min", min},
                                      {"max", max},
                                      {"zone", S("east")}}))));
  std::string shard = Find("shards")[0].Get("_id")->str;
  Ok("admin", D({{"addShardToZone", S(shard)}, {"zone", S("east")}}));
  EXPECT_EQ(1u, Find("shards")[0].Get("tags")->Items().size());
  EXPECT_EQ(70, Code(Run("admin", D({{"addShardToZone", S("nope")}, {"zone", S("east")}}))));
  Ok("admin",
     D({{"updateZoneKeyRange", S("db.r")}, {"min", min}, {"max", max}, {"zone", S("east")}}));
  std::vector<Document> tags = Find("tags");
  ASSERT_EQ(1u, tags.size());
  EXPECT_EQ("db.r", tags[0].Get("ns")->str);
  EXPECT_EQ("east", tags[0].Get("tag")->str);
  // A null zone removes the range with these bounds, so min and max repeat the ones it was made
  // with.
  Ok("admin",
     D({{"updateZoneKeyRange", S("db.r")}, {"min", min}, {"max", max}, {"zone", Value::Null()}}));
  EXPECT_TRUE(Find("tags").empty());
}

TEST_P(RouterMetadata, PrimaryShardAndZoneRemoval) {
  std::string shard = Find("shards")[0].Get("_id")->str;
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S(shard)}}));
  EXPECT_EQ(shard, Find("databases", D({{"_id", S("db")}}))[0].Get("primary")->str);
  EXPECT_EQ(70,
            Code(Run("admin", D({{"enableSharding", S("other")}, {"primaryShard", S("nope")}}))));
  // The unknown primary shard is refused before anything is recorded, so no databases document is
  // left behind.
  EXPECT_TRUE(Find("databases", D({{"_id", S("other")}})).empty());

  Ok("admin", D({{"addShardToZone", S(shard)}, {"zone", S("east")}}));
  Ok("admin", D({{"addShardToZone", S(shard)}, {"zone", S("west")}}));
  Ok("admin", D({{"removeShardFromZone", S(shard)}, {"zone", S("east")}}));
  // East and west were added and east removed, so west alone must remain. The tags pointer below
  // reaches into this vector, which has to stay alive while it is used.
  std::vector<Document> shards = Find("shards");
  const Value* tags = shards[0].Get("tags");
  ASSERT_EQ(1u, tags->Items().size());
  EXPECT_EQ("west", tags->Items()[0]->str);
  Ok("admin", D({{"removeShardFromZone", S(shard)}, {"zone", S("east")}}));  // already gone
  // A zone the shard no longer has is no error, but an unknown shard is, even for a removal.
  EXPECT_EQ(70, Code(Run("admin", D({{"removeShardFromZone", S("nope")}, {"zone", S("west")}}))));
  // shardCollection checks a collection UUID it is given.
  Ok("db", D({{"create", S("u")}}));
  // Sixteen bytes with the UUID subtype: well formed, but not the UUID db.u was created with, so
  // the mismatch itself is what gets refused.
  Value wrong = Value::Binary(4, std::vector<uint8_t>(16, 7));
  EXPECT_EQ(361, Code(Run("admin", D({{"shardCollection", S("db.u")},
                                      {"key", Obj({{"a", I(1)}})},
                                      {"collectionUUID", wrong}}))));
  EXPECT_TRUE(Find("collections", D({{"_id", S("db.u")}})).empty());
  // With the zone gone, binding a range to it fails as for any unknown zone.
  EXPECT_EQ(177, Code(Run("admin", D({{"updateZoneKeyRange", S("db.r")},
                                      {"min", Obj({{"a", I(0)}})},
                                      {"max", Obj({{"a", I(1)}})},
                                      {"zone", S("east")}}))));
}

// Every test in the suite runs once per version, and none branches on it, so each expectation has
// to hold for both.
INSTANTIATE_TEST_SUITE_P(Versions, RouterMetadata, ::testing::Values("7.0.0", "5.0.0"));

}  // namespace router_metadata_test
}  // namespace testcluster
