// A sharded deployment: replica-set shards on their own ports and stores behind routers, the
// config metadata that describes them, the initial chunks of shardCollection, and the routing of
// reads and writes by the shard key.

#include "testcluster/sharded_cluster.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "testcluster/commands/shard_routing.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/quarro_testd_for_test.h"
#include "testcluster/query/compare.h"
#include "testcluster/raw_client.h"

namespace testcluster {
namespace sharded_cluster_test {

Value MinKey() {
  Value v;
  v.type = Type::kMinKey;
  return v;
}
Value MaxKey() {
  Value v;
  v.type = Type::kMaxKey;
  return v;
}
Value L(int64_t v) { return Value::Int64(v); }

// Two shards of two members each behind two routers, with one client on the first router. The
// tests send commands through that client and then compare the replies with what the shards'
// stores hold, which OnShard and UuidOnShard read without going through a router.
class Sharded : public ::testing::Test {
 protected:
  void SetUp() override {
    ShardedClusterOptions o;
    o.server.log = log_.log();
    o.shards = 2;
    o.members = 2;
    o.routers = 2;
    auto c = ShardedCluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    auto client = RawClient::Connect(cluster_->router_port(0));
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  // Demands only that some reply came, so a test that expects a refusal uses this and reads the
  // code from the reply.
  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  // Demands ok: 1 as well. A write that failed for single documents still passes, because its
  // errors stand in writeErrors beside ok: 1; callers that care look there.
  Document Ok(std::string_view db, Document cmd) {
    Document r = Run(db, std::move(cmd));
    EXPECT_EQ(1.0, r.Get("ok") != nullptr ? r.Get("ok")->dbl : 0) << ToDebugString(Value::Doc(r));
    return r;
  }
  // Gives 0 for a reply without a code, which is how a success reads.
  static int64_t Code(const Document& r) {
    const Value* c = r.Get("code");
    return c != nullptr ? c->num : 0;
  }
  // Gives an empty list both for an empty batch and for a reply without a cursor, such as an
  // error. The replies of getMore need the key "nextBatch".
  static std::vector<Document> Batch(const Document& r, std::string_view key = "firstBatch") {
    std::vector<Document> out;
    const Value* c = r.Get("cursor");
    if (c == nullptr || c->doc.Get(key) == nullptr) return out;
    for (const Value* v : c->doc.Get(key)->Items()) out.push_back(v->doc);
    return out;
  }
  // Returns the first batch only and sends no getMore, so it suits results that fit in one batch.
  std::vector<Document> Find(std::string_view db, std::string_view coll, Document filter = {}) {
    return Batch(Ok(db, D({{"find", S(coll)}, {"filter", Value::Doc(std::move(filter))}})));
  }
  // The chunks are filed under the collection's UUID and not its namespace, so the UUID is fetched
  // from config.collections first. The sort by min lets tests compare chunks by position.
  std::vector<Document> Chunks(std::string_view ns) {
    std::vector<Document> colls = Find("config", "collections", D({{"_id", S(ns)}}));
    EXPECT_EQ(1u, colls.size());
    if (colls.empty()) return {};
    Document r = Ok("config", D({{"find", S("chunks")},
                                 {"filter", Obj({{"uuid", *colls[0].Get("uuid")}})},
                                 {"sort", Obj({{"min", I(1)}})}}));
    return Batch(r);
  }
  // The documents shard i holds of db.coll, read from its store directly.
  size_t OnShard(size_t i, std::string_view db, std::string_view coll) {
    Store& store = cluster_->shard(i).data().store;
    // The servers' threads use the same store, so its mutex is held for as long as the collection
    // is looked at. A shard that lacks the collection counts as 0.
    base::MutexLock lock(store.mu);
    Collection* c = store.GetCollection(db, coll);
    return c != nullptr ? c->size() : 0;
  }
  // The UUID comes as raw bytes, or as an empty string when the shard lacks the collection. Two
  // shards that both lack it therefore compare equal.
  std::string UuidOnShard(size_t i, std::string_view db, std::string_view coll) {
    Store& store = cluster_->shard(i).data().store;
    base::MutexLock lock(store.mu);
    Collection* c = store.GetCollection(db, coll);
    return c != nullptr ? c->uuid() : "";
  }
  void InsertMany(std::string_view db, std::string_view coll, std::vector<Value> docs) {
    Document r = Ok(db, D({{"insert", S(coll)}, {"documents", Arr(std::move(docs))}}));
    // An insert can answer ok: 1 and still have refused documents, so the absence of writeErrors
    // is checked too.
    EXPECT_EQ(nullptr, r.Get("writeErrors")) << ToDebugString(Value::Doc(r));
  }

  // Members are destroyed in reverse order: the client disconnects first, then the cluster stops
  // its servers, and the log they write to goes last. Keep this order when adding fields.
  CapturedLog log_;
  std::unique_ptr<ShardedCluster> cluster_;
  std::optional<RawClient> client_;
};

TEST_F(Sharded, ShardsAreReplicaSetsOnTheirOwnPortsBehindRouters) {
  Document listed = Ok("admin", D({{"listShards", I(1)}}));
  std::vector<const Value*> shards = listed.Get("shards")->Items();
  ASSERT_EQ(2u, shards.size());
  for (size_t i = 0; i < 2; ++i) {
    std::vector<std::string> members = cluster_->shard(i).MemberAddresses();
    ASSERT_EQ(2u, members.size());
    const Document& s = shards[i]->doc;
    EXPECT_EQ(ShardedCluster::ShardName(i), s.Get("_id")->str);
    // The host has the replica set form, name/member,member, with the members in the same order as
    // MemberAddresses gives them.
    EXPECT_EQ(fmt::format("shard{}/{},{}", i, members[0], members[1]), s.Get("host")->str);
    EXPECT_EQ(1, s.Get("state")->num);
    // Each member answers for its own replica set.
    auto direct = RawClient::Connect(cluster_->shard(i).member_port(1));
    ASSERT_TRUE(direct);
    base::Result<Document> hello = direct->Command("admin", D({{"hello", I(1)}}));
    ASSERT_TRUE(hello);
    EXPECT_EQ(ShardedCluster::ShardName(i), hello->Get("setName")->str);
  }
  Document map = Ok("admin", D({{"getShardMap", I(1)}}));
  ASSERT_NE(nullptr, map.Get("map"));
  EXPECT_NE(nullptr, map.Get("map")->doc.Get("shard1"));
  Document hello = Ok("admin", D({{"hello", I(1)}}));
  EXPECT_EQ("isdbgrid", hello.Get("msg")->str);

  // Both routers read one config store; writes on either shard move one cluster clock.
  auto second = RawClient::Connect(cluster_->router_port(1));
  ASSERT_TRUE(second);
  // This is written through the first router and read back through the second, so a router that
  // kept metadata of its own would fail here. Naming the primary also fixes the shard that takes
  // the insert into clockdb below.
  Ok("admin", D({{"enableSharding", S("clockdb")}, {"primaryShard", S("shard1")}}));
  base::Result<Document> dbs = second->Command(
      "config", D({{"find", S("databases")}, {"filter", Obj({{"_id", S("clockdb")}})}}));
  ASSERT_TRUE(dbs);
  ASSERT_EQ(1u, Batch(*dbs).size());
  EXPECT_EQ("shard1", Batch(*dbs)[0].Get("primary")->str);
  Value t1 = *Ok("a", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}))
                  .Get("operationTime");
  Value t2 = *Ok("clockdb", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}))
                  .Get("operationTime");
  // The second insert starts after the first was answered, and the comparison is strict: the clock
  // has to move for each write, even when both fall within one second.
  EXPECT_LT(CompareValues(t1, t2), 0) << "one clock stamps writes of both shards";
}

// Nobody names a primary for the first two databases. The first insert creates each of them, and
// the turn gives shard0 to "one" and shard1 to "two". The counts come from the stores, so they
// show where the documents are and not only that a router can find them.
TEST_F(Sharded, DatabasesTakePrimaryShardsInTurnAndHoldTheirUnshardedCollections) {
  InsertMany("one", "c", {Obj({{"_id", I(1)}}), Obj({{"_id", I(2)}})});
  InsertMany("two", "c", {Obj({{"_id", I(1)}})});
  std::vector<Document> one = Find("config", "databases", D({{"_id", S("one")}}));
  std::vector<Document> two = Find("config", "databases", D({{"_id", S("two")}}));
  ASSERT_EQ(1u, one.size());
  ASSERT_EQ(1u, two.size());
  EXPECT_EQ("shard0", one[0].Get("primary")->str);
  EXPECT_EQ("shard1", two[0].Get("primary")->str);
  EXPECT_EQ(2u, OnShard(0, "one", "c"));
  EXPECT_EQ(0u, OnShard(1, "one", "c"));
  EXPECT_EQ(1u, OnShard(1, "two", "c"));
  EXPECT_EQ(0u, OnShard(0, "two", "c"));
  EXPECT_EQ(2u, Find("one", "c").size());

  Document unknown =
      Run("admin", D({{"enableSharding", S("three")}, {"primaryShard", S("shard9")}}));
  // The refused command must not leave an entry for "three" behind, as the next one enables the
  // same database with shard1 as its primary.
  EXPECT_EQ(70, Code(unknown));
  Ok("admin", D({{"enableSharding", S("three")}, {"primaryShard", S("shard1")}}));
  InsertMany("three", "c", {Obj({{"_id", I(1)}})});
  EXPECT_EQ(1u, OnShard(1, "three", "c"));
  EXPECT_EQ(0u, OnShard(0, "three", "c"));

  // A cursor a shard holds is continued through the router.
  std::vector<Value> many;
  for (int i = 0; i < 5; ++i) many.push_back(Obj({{"_id", I(i)}}));
  InsertMany("three", "m", many);
  Document first = Ok("three", D({{"find", S("m")}, {"batchSize", I(2)}}));
  // Five documents with a batch size of 2 leave three for the getMore. An id of 0 would mean that
  // the cursor was already used up and there was nothing to continue.
  ASSERT_EQ(2u, Batch(first).size());
  int64_t id = first.Get("cursor")->doc.Get("id")->num;
  ASSERT_NE(0, id);
  Document more = Ok("three", D({{"getMore", L(id)}, {"collection", S("m")}}));
  EXPECT_EQ(3u, Batch(more, "nextBatch").size());
}

TEST_F(Sharded, PassThroughToOneShardAndListDatabasesOverAll) {
  InsertMany("one", "c", {Obj({{"_id", I(1)}})});  // on shard0
  InsertMany("two", "c", {Obj({{"_id", I(1)}})});  // on shard1
  // This goes through Run because one call names a shard that does not exist and expects an error.
  // All calls read two.c, whose single document is on shard1: a count of 0 or 1 thus tells which
  // shard ran the pipeline, whatever the database's primary is.
  auto on = [&](const char* shard, Value pipeline) {
    return Run("two", D({{"aggregate", S("c")},
                         {"pipeline", std::move(pipeline)},
                         {"cursor", Obj({})},
                         {"$_passthroughToShard", Obj({{"shard", S(shard)}})}}));
  };
  EXPECT_EQ(0u, Batch(on("shard0", Arr({}))).size());
  EXPECT_EQ(1u, Batch(on("shard1", Arr({}))).size());
  EXPECT_EQ(70, Code(on("shard7", Arr({}))));

  // A change stream of one shard, its getMores through the router.
  Document stream = on("shard1", Arr({Obj({{"$changeStream", Obj({})}})}));
  ASSERT_EQ(1.0, stream.Get("ok")->dbl) << ToDebugString(Value::Doc(stream));
  int64_t id = stream.Get("cursor")->doc.Get("id")->num;
  ASSERT_NE(0, id);
  // The insert has to come after the stream was opened. A stream without a resume point reports
  // only later changes, so the document with _id 1 gives no event and exactly one is expected.
  InsertMany("two", "c", {Obj({{"_id", I(2)}})});
  std::vector<Document> events;
  // A getMore may return empty before the change is seen, so up to 20 are sent, and the loop ends
  // at the first batch that holds an event.
  for (int i = 0; i < 20 && events.empty(); ++i) {
    events = Batch(Ok("two", D({{"getMore", L(id)}, {"collection", S("c")}})), "nextBatch");
  }
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ("insert", events[0].Get("operationType")->str);
  EXPECT_EQ(2, events[0].Get("documentKey")->doc.Get("_id")->num);

  Document listed = Ok("admin", D({{"listDatabases", I(1)}}));
  std::vector<std::string> names;
  for (const Value* d : listed.Get("databases")->Items()) names.push_back(d->doc.Get("name")->str);
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "one"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "two"));
  // The local database belongs to each replica set and not to the deployment's data, so the merged
  // list must leave it out.
  EXPECT_EQ(names.end(), std::find(names.begin(), names.end(), "local"));
}

// The initial chunks: one on the primary, the hash space split over the shards, and zone ranges
// on their zones' shards with the gaps on the primary.
TEST_F(Sharded, ShardCollectionWritesInitialChunks) {
  // With shard1 as the primary, a chunk placed on the primary can be told from one that merely
  // went to the first shard.
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard1")}}));
  Ok("admin", D({{"shardCollection", S("db.ranged")}, {"key", Obj({{"a", I(1)}})}}));
  std::vector<Document> ranged = Chunks("db.ranged");
  ASSERT_EQ(1u, ranged.size());
  EXPECT_EQ("shard1", ranged[0].Get("shard")->str);
  EXPECT_EQ(Type::kMinKey, ranged[0].Get("min")->doc.Get("a")->type);
  EXPECT_EQ(Type::kMaxKey, ranged[0].Get("max")->doc.Get("a")->type);
  EXPECT_EQ(Type::kTimestamp, ranged[0].Get("lastmod")->type);

  Ok("admin", D({{"shardCollection", S("db.hashed")}, {"key", Obj({{"h", S("hashed")}})}}));
  std::vector<Document> hashed = Chunks("db.hashed");
  // Hashes are signed 64-bit numbers, so two shards split them at 0: MinKey to 0 on shard0 and 0
  // to MaxKey on shard1. The bounds are hash values and not values of h, and the order follows the
  // shards although shard1 is the primary.
  ASSERT_EQ(2u, hashed.size());
  EXPECT_EQ("shard0", hashed[0].Get("shard")->str);
  EXPECT_EQ("shard1", hashed[1].Get("shard")->str);
  EXPECT_EQ(0, CompareDocuments(hashed[0].Get("max")->doc, D({{"h", L(0)}})));
  EXPECT_EQ(0, CompareDocuments(hashed[1].Get("min")->doc, D({{"h", L(0)}})));
  EXPECT_EQ(UuidOnShard(0, "db", "hashed"), UuidOnShard(1, "db", "hashed"))
      << "one collection UUID on every shard";
  // Rules out that the comparison above passed with two empty strings because neither shard had
  // the collection.
  EXPECT_EQ(16u, UuidOnShard(0, "db", "hashed").size());

  // A collection with documents starts in one chunk on its primary, hashed or not.
  InsertMany("db", "full", {Obj({{"_id", I(1)}, {"h", I(1)}})});
  Ok("admin", D({{"shardCollection", S("db.full")}, {"key", Obj({{"h", S("hashed")}})}}));
  std::vector<Document> full = Chunks("db.full");
  // Compare db.hashed above, which has the same key pattern but was empty: there the hash space
  // was split, while here the one document keeps everything in a single chunk.
  ASSERT_EQ(1u, full.size());
  EXPECT_EQ("shard1", full[0].Get("shard")->str);

  // Three ranges bound to two shards' zones shape an empty collection's chunks; releasing the
  // ranges afterwards leaves the chunks as they are.
  Ok("admin", D({{"addShardToZone", S("shard0")}, {"zone", S("zA")}}));
  Ok("admin", D({{"addShardToZone", S("shard1")}, {"zone", S("zB")}}));
  // No shard belongs to zone zC, so its range is refused. The refusal must store nothing, since 0
  // to 5 would overlap the range 0 to 10 that zA takes below.
  EXPECT_EQ(177, Code(Run("admin", D({{"updateZoneKeyRange", S("db.zoned")},
                                      {"min", Obj({{"a", I(0)}})},
                                      {"max", Obj({{"a", I(5)}})},
                                      {"zone", S("zC")}}))));
  struct Range {
    int min, max;
    const char* zone;
  };
  // These ranges touch at 10 but leave 20 to 30 free, as well as everything below 0 and from 40
  // up, so that gaps in the middle and at both ends are covered.
  const Range ranges[] = {{0, 10, "zA"}, {10, 20, "zB"}, {30, 40, "zA"}};
  for (const Range& r : ranges) {
    Ok("admin", D({{"updateZoneKeyRange", S("db.zoned")},
                   {"min", Obj({{"a", I(r.min)}})},
                   {"max", Obj({{"a", I(r.max)}})},
                   {"zone", S(r.zone)}}));
  }
  Ok("admin", D({{"shardCollection", S("db.zoned")}, {"key", Obj({{"a", I(1)}})}}));
  // A null zone releases the range with these bounds. This must stay after shardCollection, which
  // needs the ranges in place to shape the chunks.
  for (const Range& r : ranges) {
    Ok("admin", D({{"updateZoneKeyRange", S("db.zoned")},
                   {"min", Obj({{"a", I(r.min)}})},
                   {"max", Obj({{"a", I(r.max)}})},
                   {"zone", Value::Null()}}));
  }
  std::vector<Document> zoned = Chunks("db.zoned");
  struct Want {
    Value min, max;
    const char* shard;
  };
  // Three ranges and three gaps make six chunks. Those from 10 to 20 and from 20 to 30 are both on
  // shard1, the first through zone zB and the second as a gap on the primary, and they are
  // expected to stay two chunks and not to be joined.
  const Want want[] = {{MinKey(), I(0), "shard1"}, {I(0), I(10), "shard0"},
                       {I(10), I(20), "shard1"},   {I(20), I(30), "shard1"},
                       {I(30), I(40), "shard0"},   {I(40), MaxKey(), "shard1"}};
  // The loop indexes want by the number of chunks found, so a different count has to end the test
  // here.
  ASSERT_EQ(std::size(want), zoned.size());
  for (size_t i = 0; i < zoned.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, CompareValues(want[i].min, *zoned[i].Get("min")->doc.Get("a")));
    EXPECT_EQ(0, CompareValues(want[i].max, *zoned[i].Get("max")->doc.Get("a")));
    EXPECT_EQ(want[i].shard, zoned[i].Get("shard")->str);
  }
  EXPECT_EQ(UuidOnShard(0, "db", "zoned"), UuidOnShard(1, "db", "zoned"));
}

// A collection split at a: 0 (below on shard0, from 0 on shard1) by a zone presplit.
class ShardedRouting : public Sharded {
 protected:
  void SetUp() override {
    Sharded::SetUp();
    // A failed ASSERT leaves only the base SetUp and not this one. Without this check the commands
    // below would use a client_ that may be empty.
    if (HasFatalFailure()) return;
    // The primary, shard0, gets the gap below 0, and the zone gives shard1 everything from 0 up.
    // Every count per shard in the tests below rests on this split, hence the check for two chunks
    // at the end.
    Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
    Ok("admin", D({{"addShardToZone", S("shard1")}, {"zone", S("high")}}));
    Ok("admin", D({{"updateZoneKeyRange", S("db.c")},
                   {"min", Obj({{"a", I(0)}})},
                   {"max", Obj({{"a", MaxKey()}})},
                   {"zone", S("high")}}));
    Ok("admin", D({{"shardCollection", S("db.c")}, {"key", Obj({{"a", I(1)}})}}));
    ASSERT_EQ(2u, Chunks("db.c").size());
  }
};

TEST_F(ShardedRouting, WritesGoToTheChunkOwnerAndReadsMerge) {
  std::vector<Value> docs;
  // Keys -3 to -1 belong to shard0 and 0 to 4 to shard1. With the document without a key, shard0
  // holds 3 + 1 = 4 documents and shard1 holds 5.
  for (int i = -3; i < 5; ++i) docs.push_back(Obj({{"_id", I(100 + i)}, {"a", I(i)}}));
  docs.push_back(Obj({{"_id", I(200)}}));  // no key: null sorts below 0
  InsertMany("db", "c", docs);
  EXPECT_EQ(4u, OnShard(0, "db", "c"));
  EXPECT_EQ(5u, OnShard(1, "db", "c"));

  // Broadcast with sort, skip and limit applied after the merge; a getMore through the router.
  Document sorted = Ok("db", D({{"find", S("c")},
                                {"filter", Obj({{"a", Obj({{"$exists", Value::Bool(true)}})}})},
                                {"sort", Obj({{"a", I(-1)}})},
                                {"skip", I(1)},
                                {"limit", I(5)},
                                {"batchSize", I(3)}}));
  // In falling order the keys are 4, 3, 2, 1, 0, -1, -2, -3. Skipping one and taking five gives 3,
  // 2, 1, 0, -1, sent as batches of three and two. Had each shard skipped one itself, 4 and -1
  // would be gone and the last result would be -2, so the check of the final key catches that.
  std::vector<Document> got = Batch(sorted);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(3, got[0].Get("a")->num);
  EXPECT_EQ(1, got[2].Get("a")->num);
  int64_t id = sorted.Get("cursor")->doc.Get("id")->num;
  ASSERT_NE(0, id);
  std::vector<Document> rest =
      Batch(Ok("db", D({{"getMore", L(id)}, {"collection", S("c")}})), "nextBatch");
  ASSERT_EQ(2u, rest.size());
  EXPECT_EQ(0, rest[0].Get("a")->num);
  EXPECT_EQ(-1, rest[1].Get("a")->num);

  // A stray document on the wrong shard shows which shards a read reached.
  {
    // A member's own port takes the document without regard to the chunks. Through the router, a:
    // -10 would have gone to shard0.
    auto direct = RawClient::Connect(cluster_->shard(1).member_port(0));
    ASSERT_TRUE(direct);
    base::Result<Document> r = direct->Command(
        "db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(999)}, {"a", I(-10)}})})}}));
    ASSERT_TRUE(r);
  }
  struct Case {
    const char* name;
    Document filter;
    size_t want;  // matches seen
  };
  // The stray matches three of these filters on its key, and a result of 0 shows that shard1 was
  // not asked. The range from -20 up to 1 does reach shard1: it finds -3, -2, -1 and 0 in their
  // places and the stray, which makes 5.
  const Case cases[] = {
      {"equality targets shard0", D({{"a", I(-10)}}), 0},
      {"$in on shard1 only", D({{"a", Obj({{"$in", Arr({I(1), I(2)})}})}}), 2},
      {"range below 0 targets shard0", D({{"a", Obj({{"$lt", I(-5)}})}}), 0},
      {"range reaching shard1", D({{"a", Obj({{"$lt", I(1)}, {"$gte", I(-20)}})}}), 5},
      {"no key: every shard", D({{"_id", I(999)}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Find("db", "c", c.filter).size());
  }
  EXPECT_EQ(1, Ok("db", D({{"count", S("c")}, {"query", Obj({{"_id", I(999)}})}})).Get("n")->num);
  // The shards now hold 4 and 6 documents, the stray included. Skipping 2 of these 10 leaves 8,
  // below the limit of 20. If each shard skipped 2 on its own, the sum would be 2 + 4 = 6.
  Document counted = Ok("db", D({{"count", S("c")}, {"skip", I(2)}, {"limit", I(20)}}));
  EXPECT_EQ(8, counted.Get("n")->num);
  // An aggregate over both shards: the router groups and sorts what they matched.
  Document grouped =
      Ok("db",
         D({{"aggregate", S("c")},
            {"pipeline",
             Arr({Obj({{"$match", Obj({{"a", Obj({{"$gte", I(-10)}})}})}}),
                  Obj({{"$group", Obj({{"_id", Value::Null()}, {"n", Obj({{"$sum", I(1)}})}})}})})},
            {"cursor", Obj({})}}));
  // One group must come back and not one for each shard. The match drops the document without a
  // key, so the eight keys from -3 to 4 and the stray are counted.
  ASSERT_EQ(1u, Batch(grouped).size());
  EXPECT_EQ(9, Batch(grouped)[0].Get("n")->num);
  Document distinct = Ok("db", D({{"distinct", S("c")}, {"key", S("a")}}));
  EXPECT_EQ(9u, distinct.Get("values")->Items().size());  // -10, -3..4; the null is not listed
}

TEST_F(ShardedRouting, UpdatesAndDeletesByTheKey) {
  std::vector<Value> docs;
  // Documents 8 and 9 have the keys -2 and -1 on shard0, and 10 and 11 the keys 0 and 1 on shard1.
  // All four have k: 1, so a filter on k matches on both shards and names no shard key.
  for (int i = -2; i < 2; ++i) docs.push_back(Obj({{"_id", I(10 + i)}, {"a", I(i)}, {"k", I(1)}}));
  InsertMany("db", "c", docs);

  // multi reaches every shard; a single update without the key changes one document only.
  Document multi = Ok("db", D({{"update", S("c")},
                               {"updates", Arr({Obj({{"q", Obj({{"k", I(1)}})},
                                                     {"u", Obj({{"$set", Obj({{"m", I(1)}})}})},
                                                     {"multi", Value::Bool(true)}})})}}));
  // Both counts are sums over the shards, two documents from each.
  EXPECT_EQ(4, multi.Get("n")->num);
  EXPECT_EQ(4, multi.Get("nModified")->num);
  Document one = Ok(
      "db",
      D({{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"k", I(1)}})}, {"u", Obj({{"$set", Obj({{"o", I(1)}})}})}})})}}));
  // The filter matches two documents on each shard, so an update simply sent to both would change
  // two. The search for the new field confirms the count from the data itself.
  EXPECT_EQ(1, one.Get("n")->num);
  EXPECT_EQ(1u, Find("db", "c", D({{"o", I(1)}})).size());

  // An upsert needs the full key; with it the new document lands on the key's shard.
  Document no_key = Ok("db", D({{"update", S("c")},
                                {"updates", Arr({Obj({{"q", Obj({{"k", I(7)}})},
                                                      {"u", Obj({{"$set", Obj({{"z", I(1)}})}})},
                                                      {"upsert", Value::Bool(true)}})})}}));
  // The command itself answers ok: 1 and the refusal stands in writeErrors under its statement.
  // The findAndModify below has only one operation, so there the same code 61 is the code of the
  // whole reply.
  ASSERT_NE(nullptr, no_key.Get("writeErrors"));
  EXPECT_EQ(61, no_key.Get("writeErrors")->Items()[0]->doc.Get("code")->num);
  Document upsert = Ok("db", D({{"update", S("c")},
                                {"updates", Arr({Obj({{"q", Obj({{"a", I(50)}})},
                                                      {"u", Obj({{"$set", Obj({{"z", I(1)}})}})},
                                                      {"upsert", Value::Bool(true)}})})}}));
  ASSERT_NE(nullptr, upsert.Get("upserted"));
  EXPECT_EQ(0, upsert.Get("upserted")->Items()[0]->doc.Get("index")->num);
  // The keys 0 and 1 were there, and the upsert adds 50. The $set does not mention a, so the key
  // can only have come from the equality in the filter.
  EXPECT_EQ(3u, OnShard(1, "db", "c"));
  Document fam = Run("db", D({{"findAndModify", S("c")},
                              {"query", Obj({{"k", I(9)}})},
                              {"update", Obj({{"$set", Obj({{"z", I(2)}})}})},
                              {"upsert", Value::Bool(true)}}));
  EXPECT_EQ(61, Code(fam));
  // Without upsert the key may be missing from the filter: document 11 is found by its _id alone,
  // although only shard1 has it.
  Document found = Ok("db", D({{"findAndModify", S("c")},
                               {"query", Obj({{"_id", I(11)}})},
                               {"update", Obj({{"$set", Obj({{"f", I(1)}})}})}}));
  EXPECT_EQ(1, found.Get("lastErrorObject")->doc.Get("n")->num);

  // A key change needs the full key in the filter; a change that would take the document to
  // another shard needs a transaction or a retryable write; one within the shard goes through.
  auto set_a = [&](Document q, int a) {
    // A plain single update without a transaction or a txnNumber, so that a change of shard has to
    // be refused.
    return Ok("db", D({{"update", S("c")},
                       {"updates", Arr({Obj({{"q", Value::Doc(std::move(q))},
                                             {"u", Obj({{"$set", Obj({{"a", I(a)}})}})}})})}}));
  };
  // Gives the code of the first failed statement, or 0 when none failed.
  auto code_of = [](const Document& r) -> int64_t {
    const Value* we = r.Get("writeErrors");
    return we != nullptr ? we->Items()[0]->doc.Get("code")->num : 0;
  };
  // The new key does not matter here, as the filter on k fails first for want of the shard key.
  EXPECT_EQ(31025, code_of(set_a(D({{"k", I(1)}}), 100)));
  // Both -2 and -5 lie below 0, so the document stays on shard0 and the key simply changes.
  Document within = set_a(D({{"a", I(-2)}}), -5);
  EXPECT_EQ(0, code_of(within));
  EXPECT_EQ(1, within.Get("nModified")->num);
  // The document now has the key -5, and 7 belongs to shard1. The refusal must leave it whole on
  // shard0, which the search for -5 that follows confirms.
  EXPECT_EQ(20, code_of(set_a(D({{"a", I(-5)}}), 7)));
  EXPECT_EQ(1u, Find("db", "c", D({{"a", I(-5)}})).size());

  // limit 1 deletes one document across shards; limit 0 every match.
  Document del_one =
      Ok("db", D({{"delete", S("c")},
                  {"deletes", Arr({Obj({{"q", Obj({{"k", I(1)}})}, {"limit", I(1)}})})}}));
  // Documents with k: 1 remain on both shards, so a limit applied by each shard would delete two.
  EXPECT_EQ(1, del_one.Get("n")->num);
  Document del_all =
      Ok("db", D({{"delete", S("c")},
                  {"deletes", Arr({Obj({{"q", Obj({{"k", I(1)}})}, {"limit", I(0)}})})}}));
  // Four documents had k: 1 and one is already deleted, which leaves three. The document that the
  // upsert made with a: 50 has no k, so it survives and is the one counted below.
  EXPECT_EQ(3, del_all.Get("n")->num);
  EXPECT_EQ(1u, OnShard(0, "db", "c") + OnShard(1, "db", "c"));
}

TEST_F(ShardedRouting, InsertErrorsMapBackToTheirPositions) {
  // Each shard knows only its own _ids, so the repeats below carry the same key, a: 5. That takes
  // them to shard1, where _id 1 already exists and the duplicate is noticed.
  InsertMany("db", "c", {Obj({{"_id", I(1)}, {"a", I(5)}})});
  // Ordered: the documents run shard0, shard1 (a duplicate), shard0; the third is never sent.
  Document ordered = Ok(
      "db",
      D({{"insert", S("c")},
         {"documents", Arr({Obj({{"_id", I(2)}, {"a", I(-1)}}), Obj({{"_id", I(1)}, {"a", I(5)}}),
                            Obj({{"_id", I(3)}, {"a", I(-2)}})})}}));
  // Only the document before the failure counts. The duplicate was the first one sent to shard1,
  // yet its index must be 1, its position in the client's list.
  EXPECT_EQ(1, ordered.Get("n")->num);
  ASSERT_NE(nullptr, ordered.Get("writeErrors"));
  ASSERT_EQ(1u, ordered.Get("writeErrors")->Items().size());
  EXPECT_EQ(1, ordered.Get("writeErrors")->Items()[0]->doc.Get("index")->num);
  EXPECT_EQ(11000, ordered.Get("writeErrors")->Items()[0]->doc.Get("code")->num);
  Document unordered = Ok(
      "db",
      D({{"insert", S("c")},
         {"ordered", Value::Bool(false)},
         {"documents", Arr({Obj({{"_id", I(4)}, {"a", I(-1)}}), Obj({{"_id", I(1)}, {"a", I(5)}}),
                            Obj({{"_id", I(5)}, {"a", I(6)}})})}}));
  // Without order the failure stops nothing: _id 4 goes to shard0 and _id 5 to shard1. Among the
  // documents meant for shard1 the duplicate comes first, so the index 1 again has to be mapped
  // back from the shard's own numbering.
  EXPECT_EQ(2, unordered.Get("n")->num);
  ASSERT_EQ(1u, unordered.Get("writeErrors")->Items().size());
  EXPECT_EQ(1, unordered.Get("writeErrors")->Items()[0]->doc.Get("index")->num);
  // Shard0 has _id 2 and 4, and shard1 has _id 1 and 5. The absence of _id 3 is the proof that the
  // ordered insert ended at its error.
  EXPECT_EQ(2u, OnShard(0, "db", "c"));
  EXPECT_EQ(2u, OnShard(1, "db", "c"));
}

TEST_F(ShardedRouting, IndexCommandsAndDropReachEveryShardHoldingTheCollection) {
  Ok("db", D({{"createIndexes", S("c")},
              {"indexes", Arr({Obj({{"key", Obj({{"b", I(1)}})}, {"name", S("b_1")}})})}}));
  // Looks in the shard's store by key pattern. It is false when the index is missing and also when
  // the whole collection is gone, which is what the checks after the drop rely on.
  auto indexes_on = [&](size_t shard) {
    Store& store = cluster_->shard(shard).data().store;
    base::MutexLock lock(store.mu);
    Collection* c = store.GetCollection("db", "c");
    return c != nullptr && c->FindIndexByKey(D({{"b", I(1)}})) != nullptr;
  };
  EXPECT_TRUE(indexes_on(0));
  EXPECT_TRUE(indexes_on(1));
  Ok("db", D({{"drop", S("c")}}));
  EXPECT_EQ(0u, Find("config", "collections", D({{"_id", S("db.c")}})).size());
  // No filter is needed, as db.c is the only sharded collection in this test: a chunk left behind
  // by the drop would show up here.
  EXPECT_EQ(0u, Find("config", "chunks").size());
  EXPECT_FALSE(indexes_on(0));
  EXPECT_FALSE(indexes_on(1));
}

// Key values and targets over routing tables of several shapes, without servers.
TEST(ShardRoutingTable, KeyValuesAndTargets) {
  // The same split as a real hashed collection gets on two shards, with bounds that are hashes and
  // not values of h.
  RoutingTable hashed;
  hashed.key = D({{"h", S("hashed")}});
  hashed.chunks = {{D({{"h", MinKey()}}), D({{"h", L(0)}}), "shard0"},
                   {D({{"h", L(0)}}), D({{"h", MaxKey()}}), "shard1"}};
  hashed.shards = {"shard0", "shard1"};
  // The key value of a hashed field is the 64-bit hash, so that it can be compared with the chunk
  // bounds. Fields outside the pattern play no part, and the same h without an _id therefore gives
  // the same key.
  Document kv = ShardKeyOf(hashed.key, D({{"_id", I(1)}, {"h", S("x")}}));
  EXPECT_EQ(Type::kInt64, kv.Get("h")->type);
  EXPECT_EQ(0, CompareDocuments(kv, ShardKeyOf(hashed.key, D({{"h", S("x")}}))));
  bool full = false;
  std::vector<std::string> one = TargetShards(hashed, D({{"h", S("x")}}), &full);
  EXPECT_TRUE(full);
  ASSERT_EQ(1u, one.size());
  // The owner depends on the hash of "x", so the expected shard is taken from ChunkFor and not
  // written out as a name.
  EXPECT_EQ(ChunkFor(hashed, kv)->shard, one[0]);
  // Hashing does not keep the order of values, so a bound of 5 rules out no chunk. The flag is
  // still true from the call before and has to be set back to false.
  EXPECT_EQ(2u, TargetShards(hashed, D({{"h", Obj({{"$gt", I(5)}})}}), &full).size())
      << "a range on a hashed key reaches every shard";
  EXPECT_FALSE(full);

  RoutingTable compound;
  compound.key = D({{"x.y", I(1)}, {"_id", I(1)}});
  // The chunks meet at x.y 10 with _id MinKey. A full key with x.y 10 belongs to the second chunk,
  // since no _id sorts below MinKey.
  compound.chunks = {
      {D({{"x.y", MinKey()}, {"_id", MinKey()}}), D({{"x.y", I(10)}, {"_id", MinKey()}}), "shard0"},
      {D({{"x.y", I(10)}, {"_id", MinKey()}}), D({{"x.y", MaxKey()}, {"_id", MaxKey()}}),
       "shard1"}};
  compound.shards = {"shard0", "shard1"};
  Document nested = ShardKeyOf(compound.key, D({{"_id", I(3)}, {"x", Obj({{"y", I(12)}})}}));
  EXPECT_EQ(12, nested.Get("x.y")->num) << "a dotted path is followed";
  EXPECT_EQ("shard1", ChunkFor(compound, nested)->shard);
  Document missing = ShardKeyOf(compound.key, D({{"_id", I(3)}}));
  EXPECT_EQ(Type::kNull, missing.Get("x.y")->type) << "a missing field keys as null";
  // Null sorts after MinKey and before every number, so it falls in the chunk below 10.
  EXPECT_EQ("shard0", ChunkFor(compound, missing)->shard);
  struct Case {
    const char* name;
    Document filter;
    std::vector<std::string> want;
    bool full;
  };
  // A prefix without _id is enough to target when it lies clear of the bound: 20, or 11 and up,
  // reach shard1 alone. At exactly 10 both shards are expected, which costs a needless read at
  // most, while a shard left out would lose results. An equality on x as a whole document is not
  // read as one on the path x.y, so it reaches both shards too.
  const Case cases[] = {
      {"full key", D({{"x.y", I(3)}, {"_id", I(1)}}), {"shard0"}, true},
      {"prefix equality", D({{"x.y", I(20)}}), {"shard1"}, false},
      {"prefix on the boundary", D({{"x.y", I(10)}}), {"shard0", "shard1"}, false},
      {"prefix range", D({{"x.y", Obj({{"$gte", I(11)}})}}), {"shard1"}, false},
      {"_id only", D({{"_id", I(1)}}), {"shard0", "shard1"}, false},
      {"nested form is not the key", D({{"x", Obj({{"y", I(3)}})}}), {"shard0", "shard1"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as true so that the cases expecting false also show that TargetShards sets the flag.
    bool f = true;
    EXPECT_EQ(c.want, TargetShards(compound, c.filter, &f));
    EXPECT_EQ(c.full, f);
  }
}

#ifdef QUARRO_TESTD_PATH
// The binary with --shards: its ready line names the router and each shard's members, and the
// router lists those shards.
TEST(QuarroTestdSharded, StartsShardsBehindARouter) {
  // Port 0 lets the system choose a free port, so the test has to learn the router's port from the
  // ready line.
  QuarroTestdChild child =
      StartQuarroTestd(QUARRO_TESTD_PATH, {"--port", "0", "--shards", "2", "--members", "2"});
  // Without a ready line there is no server to talk to and nothing below can work.
  ASSERT_FALSE(child.ready_line.empty());
  pid_t pid = child.pid;
  std::string text = child.ready_line;
  size_t at = text.find("\"port\":");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("\"shards\":[{\"name\":\"shard0\",\"members\":[\"127.0.0.1:"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("{\"name\":\"shard1\""), std::string::npos) << text;
  // The first "port": in the line is taken as the router's. The key with its quotes and colon is 7
  // characters long, and stoi stops at the first character after the digits.
  auto port = static_cast<uint16_t>(std::stoi(text.substr(at + 7)));
  auto c = RawClient::Connect(port);
  ASSERT_TRUE(c) << c.error().Message();
  base::Result<Document> hello = c->Command("admin", D({{"hello", I(1)}}));
  ASSERT_TRUE(hello);
  EXPECT_EQ("isdbgrid", hello->Get("msg")->str);
  base::Result<Document> shards = c->Command("admin", D({{"listShards", I(1)}}));
  ASSERT_TRUE(shards);
  ASSERT_EQ(2u, shards->Get("shards")->Items().size());
  EXPECT_EQ(2u, std::count(shards->Get("shards")->Items()[1]->doc.Get("host")->str.begin(),
                           shards->Get("shards")->Items()[1]->doc.Get("host")->str.end(), ':'));
  // The process has to handle the signal and end by itself with status 0. Had SIGTERM killed it,
  // WIFEXITED would be false. Waiting for it also keeps it from staying behind as a zombie.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace sharded_cluster_test
}  // namespace testcluster
