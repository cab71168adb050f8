// A router over replica-set shards: the per-shard stages, chunk moves and shard key changes, key
// value changes that move a document (and how every change stream shows the move), the
// workload's moves, and sessions whose writes reach several shards.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testcluster/commands/shard_routing.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/query/compare.h"
#include "testcluster/raw_client.h"
#include "testcluster/sharded_cluster.h"
#include "testcluster/wire/wire.h"

namespace testcluster {
namespace sharded_router_test {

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

class Router : public ::testing::Test {
 protected:
  void Start(int shards) {
    ShardedClusterOptions o;
    o.server.log = log_.log();
    o.server.max_wire_version = 25;  // with bulkWrite
    o.shards = shards;
    auto c = ShardedCluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    auto client = RawClient::Connect(cluster_->router_port(0));
    ASSERT_TRUE(client) << client.error().Message();
    client_.emplace(std::move(*client));
  }

  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  Document Ok(std::string_view db, Document cmd) {
    Document r = Run(db, std::move(cmd));
    EXPECT_EQ(1.0, r.Get("ok") != nullptr ? r.Get("ok")->dbl : 0) << ToDebugString(Value::Doc(r));
    return r;
  }
  static int64_t Code(const Document& r) {
    const Value* c = r.Get("code");
    return c != nullptr ? c->num : 0;
  }
  static int64_t WriteErrorCode(const Document& r) {
    const Value* we = r.Get("writeErrors");
    return we != nullptr && !we->Items().empty() ? we->Items()[0]->doc.Get("code")->num : 0;
  }
  static std::vector<Document> Batch(const Document& r) {
    std::vector<Document> out;
    const Value* c = r.Get("cursor");
    if (c == nullptr || c->doc.Get("firstBatch") == nullptr) return out;
    for (const Value* v : c->doc.Get("firstBatch")->Items()) out.push_back(v->doc);
    return out;
  }
  std::vector<Document> Aggregate(std::string_view db, Value coll, std::vector<Value> stages) {
    return Batch(Ok(db, D({{"aggregate", std::move(coll)},
                           {"pipeline", Arr(std::move(stages))},
                           {"cursor", Obj({})}})));
  }
  std::vector<Document> Find(std::string_view db, std::string_view coll, Document filter = {}) {
    return Batch(Ok(db, D({{"find", S(coll)}, {"filter", Value::Doc(std::move(filter))}})));
  }
  std::vector<Document> Chunks(std::string_view ns) {
    std::vector<Document> colls = Find("config", "collections", D({{"_id", S(ns)}}));
    EXPECT_EQ(1u, colls.size());
    if (colls.empty()) return {};
    return Batch(Ok("config", D({{"find", S("chunks")},
                                 {"filter", Obj({{"uuid", *colls[0].Get("uuid")}})},
                                 {"sort", Obj({{"min", I(1)}})}})));
  }
  size_t OnShard(size_t i, std::string_view db, std::string_view coll) {
    Store& store = cluster_->shard(i).data().store;
    base::MutexLock lock(store.mu);
    Collection* c = store.GetCollection(db, coll);
    return c != nullptr ? c->size() : 0;
  }
  RawClient Direct(size_t shard) {
    auto c = RawClient::Connect(cluster_->shard(shard).member_port(0));
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }
  // The event types shard i's history holds for db.coll after `after`, read by a change stream
  // on that shard with the expanded events.
  std::vector<std::string> ShardEvents(size_t i, const Value& after) {
    RawClient direct = Direct(i);
    base::Result<Document> r = direct.Command(
        "db",
        D({{"aggregate", S("c")},
           {"pipeline", Arr({Obj({{"$changeStream", Obj({{"showExpandedEvents", Value::Bool(true)},
                                                         {"startAtOperationTime", after}})}})})},
           {"cursor", Obj({})}}));
    EXPECT_TRUE(r) << r.error().Message();
    std::vector<std::string> out;
    if (!r) return out;
    for (const Document& ev : Batch(*r)) out.push_back(ev.Get("operationType")->str);
    return out;
  }
  // A collection db.c on key {a: 1} with a chunk per range bound, range i on shard i.
  void ShardByRanges(std::vector<Value> bounds) {
    Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
    for (size_t i = 0; i + 1 < bounds.size(); ++i) {
      std::string zone = fmt::format("z{}", i);
      Ok("admin", D({{"addShardToZone", S(ShardedCluster::ShardName(i))}, {"zone", S(zone)}}));
      Ok("admin", D({{"updateZoneKeyRange", S("db.c")},
                     {"min", Obj({{"a", bounds[i]}})},
                     {"max", Obj({{"a", bounds[i + 1]}})},
                     {"zone", S(zone)}}));
    }
    Ok("admin", D({{"shardCollection", S("db.c")}, {"key", Obj({{"a", I(1)}})}}));
  }
  // The cluster time just after ts.
  static Value After(const Value& ts) {
    auto bits = static_cast<uint64_t>(ts.num);
    return Value::Timestamp(static_cast<uint32_t>(bits >> 32),
                            static_cast<uint32_t>(bits & 0xffffffffu) + 1);
  }
  // Inserts {_id: i, a: i} for i in [from, to) through the router; the write's operation time.
  Value InsertRange(int from, int to) {
    std::vector<Value> docs;
    for (int i = from; i < to; ++i) docs.push_back(Obj({{"_id", I(i)}, {"a", I(i)}}));
    Document r = Ok("db", D({{"insert", S("c")}, {"documents", Arr(std::move(docs))}}));
    EXPECT_EQ(nullptr, r.Get("writeErrors")) << ToDebugString(Value::Doc(r));
    return r.Get("operationTime") != nullptr ? *r.Get("operationTime") : Value::Null();
  }

  CapturedLog log_;
  std::unique_ptr<ShardedCluster> cluster_;
  std::optional<RawClient> client_;
};

// $collStats, $indexStats and $listCatalog run on each shard holding the collection, each row
// naming its shard, and the router runs the rest of the pipeline over them.
TEST_F(Router, PerShardStagesNameTheirShards) {
  Start(3);
  ShardByRanges({MinKey(), I(10), I(30), MaxKey()});
  InsertRange(0, 60);
  Ok("db", D({{"insert", S("u")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}));

  std::vector<Document> stats = Aggregate(
      "db", S("c"),
      {Obj({{"$collStats", Obj({{"count", Obj({})}})}}), Obj({{"$sort", Obj({{"shard", I(1)}})}})});
  ASSERT_EQ(3u, stats.size());
  const int64_t want_counts[] = {10, 20, 30};
  for (size_t i = 0; i < stats.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ShardedCluster::ShardName(i), stats[i].Get("shard")->str);
    EXPECT_EQ(want_counts[i], stats[i].Get("count")->num);
    EXPECT_EQ("db.c", stats[i].Get("ns")->str);
  }
  std::vector<Document> total = Aggregate(
      "db", S("c"),
      {Obj({{"$collStats", Obj({{"count", Obj({})}})}}),
       Obj({{"$group", Obj({{"_id", Value::Null()}, {"n", Obj({{"$sum", S("$count")}})}})}})});
  ASSERT_EQ(1u, total.size());
  EXPECT_EQ(60, total[0].Get("n")->AsDouble());
  // An unsharded collection has one row, from its database's primary shard.
  std::vector<Document> unsharded =
      Aggregate("db", S("u"), {Obj({{"$collStats", Obj({{"count", Obj({})}})}})});
  ASSERT_EQ(1u, unsharded.size());
  EXPECT_EQ("shard0", unsharded[0].Get("shard")->str);

  // An index made on one shard directly shows on that shard's rows only, with its host.
  {
    RawClient direct = Direct(1);
    base::Result<Document> r = direct.Command(
        "db", D({{"createIndexes", S("c")},
                 {"indexes", Arr({Obj({{"key", Obj({{"b", I(1)}})}, {"name", S("b_1")}})})}}));
    ASSERT_TRUE(r);
    ASSERT_EQ(1.0, r->Get("ok")->dbl) << ToDebugString(Value::Doc(*r));
  }
  std::vector<Document> indexes = Aggregate("db", S("c"), {Obj({{"$indexStats", Obj({})}})});
  std::map<std::string, std::vector<std::string>> by_shard;
  for (const Document& row : indexes) {
    by_shard[row.Get("shard")->str].push_back(row.Get("name")->str);
    if (row.Get("name")->str == "b_1") {
      EXPECT_EQ(fmt::format("127.0.0.1:{}", cluster_->shard(1).member_port(0)),
                row.Get("host")->str);
    }
  }
  for (auto& [shard, names] : by_shard) std::sort(names.begin(), names.end());
  const std::map<std::string, std::vector<std::string>> want_indexes = {
      {"shard0", {"_id_", "a_1"}}, {"shard1", {"_id_", "a_1", "b_1"}}, {"shard2", {"_id_", "a_1"}}};
  EXPECT_EQ(want_indexes, by_shard);

  // The catalog: one entry per shard holding the collection, and at the deployment's level on
  // admin one per shard and collection.
  std::vector<Document> catalog = Aggregate("db", S("c"), {Obj({{"$listCatalog", Obj({})}})});
  ASSERT_EQ(3u, catalog.size());
  for (const Document& row : catalog) {
    ASSERT_NE(nullptr, row.Get("shard")) << ToDebugString(Value::Doc(row));
    size_t want = row.Get("shard")->str == "shard1" ? 3 : 2;
    EXPECT_EQ(want, row.Get("md")->doc.Get("indexes")->Items().size());
  }
  std::vector<Document> cluster_catalog =
      Aggregate("admin", I(1),
                {Obj({{"$listCatalog", Obj({})}}), Obj({{"$match", Obj({{"db", S("db")}})}}),
                 Obj({{"$sort", Obj({{"name", I(1)}, {"shard", I(1)}})}})});
  std::vector<std::string> seen;
  for (const Document& row : cluster_catalog) {
    seen.push_back(row.Get("name")->str + "@" + row.Get("shard")->str);
  }
  EXPECT_EQ((std::vector<std::string>{"c@shard0", "c@shard1", "c@shard2", "u@shard0"}), seen);
}

// moveRange and moveChunk carry documents between the shards without insert or delete events;
// the shard left without chunks records migrateLastChunkFromShard, the one gaining its first
// migrateChunkToNewShard.
TEST_F(Router, ChunkMovesCarryDocumentsWithoutWriteEvents) {
  Start(2);
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
  Ok("admin", D({{"shardCollection", S("db.c")}, {"key", Obj({{"a", I(1)}})}}));
  const Value before = After(InsertRange(0, 10));

  // Part of the only chunk: it splits at the range's bounds.
  Ok("admin", D({{"moveRange", S("db.c")},
                 {"min", Obj({{"a", I(5)}})},
                 {"max", Obj({{"a", I(8)}})},
                 {"toShard", S("shard1")}}));
  std::vector<Document> chunks = Chunks("db.c");
  ASSERT_EQ(3u, chunks.size());
  const char* const want_shards[] = {"shard0", "shard1", "shard0"};
  for (size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(want_shards[i], chunks[i].Get("shard")->str);
  EXPECT_EQ(7u, OnShard(0, "db", "c"));
  EXPECT_EQ(3u, OnShard(1, "db", "c"));
  EXPECT_EQ(10u, Find("db", "c").size());
  EXPECT_EQ(1u, Find("db", "c", D({{"a", I(6)}})).size()) << "targeted to its new shard";

  // The rest by moveChunk (find) and moveRange (a chunk's min): shard0 ends without chunks.
  Ok("admin", D({{"moveChunk", S("db.c")}, {"find", Obj({{"a", I(9)}})}, {"to", S("shard1")}}));
  Ok("admin",
     D({{"moveRange", S("db.c")}, {"min", Obj({{"a", MinKey()}})}, {"toShard", S("shard1")}}));
  EXPECT_EQ(0u, OnShard(0, "db", "c"));
  EXPECT_EQ(10u, OnShard(1, "db", "c"));
  EXPECT_EQ(10u, Find("db", "c").size());

  EXPECT_EQ((std::vector<std::string>{"migrateLastChunkFromShard"}), ShardEvents(0, before));
  EXPECT_EQ((std::vector<std::string>{"migrateChunkToNewShard"}), ShardEvents(1, before));

  struct Refused {
    const char* name;
    Document cmd;
    int64_t code;
  };
  const Refused refused[] = {
      {"unknown shard",
       D({{"moveRange", S("db.c")}, {"min", Obj({{"a", MinKey()}})}, {"toShard", S("shard9")}}),
       70},
      {"unsharded collection",
       D({{"moveRange", S("db.u")}, {"min", Obj({{"a", MinKey()}})}, {"toShard", S("shard0")}}),
       118},
      {"range across chunks",
       D({{"moveRange", S("db.c")},
          {"min", Obj({{"a", I(1)}})},
          {"max", Obj({{"a", I(7)}})},
          {"toShard", S("shard0")}}),
       2},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.code, Code(Run("admin", r.cmd)));
  }
  Ok("admin", D({{"setAllowMigrations", S("db.c")}, {"allowMigrations", Value::Bool(false)}}));
  EXPECT_EQ(117, Code(Run("admin", D({{"moveRange", S("db.c")},
                                      {"min", Obj({{"a", MinKey()}})},
                                      {"toShard", S("shard0")}}))));
  Ok("admin", D({{"setAllowMigrations", S("db.c")}, {"allowMigrations", Value::Bool(true)}}));
  Ok("admin",
     D({{"moveRange", S("db.c")}, {"min", Obj({{"a", MinKey()}})}, {"toShard", S("shard0")}}));
}

// refineCollectionShardKey extends the key and the chunk bounds; reshardCollection gives the
// collection a new key in one chunk on the primary shard, its documents brought there.
TEST_F(Router, ShardKeyChangesAreMetadataWithTheirEvents) {
  Start(2);
  ShardByRanges({MinKey(), I(5), MaxKey()});
  for (size_t i = 0; i < 2; ++i) {
    RawClient direct = Direct(i);
    ASSERT_TRUE(direct.Command(
        "db", D({{"createIndexes", S("c")},
                 {"indexes",
                  Arr({Obj({{"key", Obj({{"a", I(1)}, {"b", I(1)}})}, {"name", S("ab")}})})}})));
  }
  const Value before = After(InsertRange(0, 10));
  Ok("admin",
     D({{"refineCollectionShardKey", S("db.c")}, {"key", Obj({{"a", I(1)}, {"b", I(1)}})}}));
  std::vector<Document> chunks = Chunks("db.c");
  ASSERT_EQ(2u, chunks.size());
  EXPECT_EQ(0, CompareDocuments(D({{"a", I(5)}, {"b", MinKey()}}), chunks[0].Get("max")->doc));
  EXPECT_EQ(0, CompareDocuments(D({{"a", MaxKey()}, {"b", MaxKey()}}), chunks[1].Get("max")->doc));
  EXPECT_EQ(1u, Find("db", "c", D({{"a", I(7)}})).size());
  EXPECT_EQ(72, Code(Run("admin", D({{"refineCollectionShardKey", S("db.c")},
                                     {"key", Obj({{"b", I(1)}})}}))));

  Ok("admin", D({{"reshardCollection", S("db.c")}, {"key", Obj({{"b", I(1)}})}}));
  chunks = Chunks("db.c");
  ASSERT_EQ(1u, chunks.size());
  EXPECT_EQ("shard0", chunks[0].Get("shard")->str);
  EXPECT_EQ(10u, OnShard(0, "db", "c"));
  EXPECT_EQ(10u, Find("db", "c").size());
  EXPECT_EQ((std::vector<std::string>{"refineCollectionShardKey", "reshardCollection"}),
            ShardEvents(0, before));
  EXPECT_EQ(std::vector<std::string>{}, ShardEvents(1, before));
}

Value Lsid(uint8_t tag) {
  const uint8_t bytes[16] = {tag, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  return Obj({{"id", Value::Binary(4, bytes)}});
}

// A transaction whose writes reach two shards commits on both at one time, or on neither; a
// retried retryable write whose parts reach both shards is not applied twice.
TEST_F(Router, SessionsOverSeveralShards) {
  Start(2);
  ShardByRanges({MinKey(), I(0), MaxKey()});
  const Value lsid = Lsid(1);
  auto in_txn = [&](int64_t txn, bool start, std::vector<Value> docs) {
    Document cmd = D({{"insert", S("c")},
                      {"documents", Arr(std::move(docs))},
                      {"lsid", lsid},
                      {"txnNumber", Value::Int64(txn)},
                      {"autocommit", Value::Bool(false)}});
    if (start) cmd.Append("startTransaction", Value::Bool(true));
    return Run("db", std::move(cmd));
  };
  auto end = [&](std::string_view name, int64_t txn) {
    return Run("admin", D({{name, I(1)},
                           {"lsid", lsid},
                           {"txnNumber", Value::Int64(txn)},
                           {"autocommit", Value::Bool(false)}}));
  };
  const Value start =
      After(*Ok("db", D({{"insert", S("other")}, {"documents", Arr({Obj({{"_id", I(0)}})})}}))
                 .Get("operationTime"));

  EXPECT_EQ(1, in_txn(1, true, {Obj({{"_id", I(1)}, {"a", I(-1)}})}).Get("n")->num);
  EXPECT_EQ(1, in_txn(1, false, {Obj({{"_id", I(2)}, {"a", I(1)}})}).Get("n")->num);
  EXPECT_EQ(0u, Find("db", "c").size()) << "nothing is seen before the commit";
  EXPECT_EQ(1.0, end("commitTransaction", 1).Get("ok")->dbl);
  EXPECT_EQ(2u, Find("db", "c").size());
  EXPECT_EQ(1u, OnShard(0, "db", "c"));
  EXPECT_EQ(1u, OnShard(1, "db", "c"));
  EXPECT_EQ(1.0, end("commitTransaction", 1).Get("ok")->dbl) << "a repeated commit succeeds";
  // Both shards' insert events carry the one commit time.
  std::vector<Value> times;
  for (size_t i = 0; i < 2; ++i) {
    RawClient direct = Direct(i);
    base::Result<Document> r = direct.Command(
        "db", D({{"aggregate", S("c")},
                 {"pipeline", Arr({Obj({{"$changeStream", Obj({{"startAtOperationTime", start}})}}),
                                   Obj({{"$match", Obj({{"operationType", S("insert")}})}})})},
                 {"cursor", Obj({})}}));
    ASSERT_TRUE(r);
    std::vector<Document> events = Batch(*r);
    ASSERT_EQ(1u, events.size()) << ToDebugString(Value::Doc(*r));
    times.push_back(*events[0].Get("clusterTime"));
  }
  EXPECT_EQ(0, CompareValues(times[0], times[1]));

  // Aborted: neither shard keeps its part.
  EXPECT_EQ(1, in_txn(2, true, {Obj({{"_id", I(3)}, {"a", I(-3)}})}).Get("n")->num);
  EXPECT_EQ(1, in_txn(2, false, {Obj({{"_id", I(4)}, {"a", I(4)}})}).Get("n")->num);
  EXPECT_EQ(1.0, end("abortTransaction", 2).Get("ok")->dbl);
  EXPECT_EQ(2u, Find("db", "c").size());
  EXPECT_EQ(251, Code(end("commitTransaction", 2)));

  // A failed statement on one shard aborts the part already written on the other.
  EXPECT_EQ(1, in_txn(3, true, {Obj({{"_id", I(5)}, {"a", I(5)}})}).Get("n")->num);
  EXPECT_EQ(11000, WriteErrorCode(in_txn(3, false, {Obj({{"_id", I(1)}, {"a", I(-1)}})})));
  EXPECT_EQ(251, Code(end("commitTransaction", 3)));
  EXPECT_EQ(2u, Find("db", "c").size());

  // A retryable write whose parts run shard0, shard1, shard0: its retry is answered, not
  // applied again.
  Document retryable = D(
      {{"insert", S("c")},
       {"documents", Arr({Obj({{"_id", I(10)}, {"a", I(-10)}}), Obj({{"_id", I(11)}, {"a", I(11)}}),
                          Obj({{"_id", I(12)}, {"a", I(-12)}})})},
       {"lsid", lsid},
       {"txnNumber", Value::Int64(4)}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Document r = Ok("db", retryable);
    EXPECT_EQ(3, r.Get("n")->num);
    EXPECT_EQ(nullptr, r.Get("writeErrors")) << ToDebugString(Value::Doc(r));
  }
  EXPECT_EQ(5u, Find("db", "c").size());
  Document older = retryable;
  older.Set("txnNumber", Value::Int64(3));
  EXPECT_EQ(225, Code(Run("db", older)));

  // A snapshot read outside a transaction reads both shards at one time.
  Document snap = Ok("db", D({{"find", S("c")}, {"readConcern", Obj({{"level", S("snapshot")}})}}));
  EXPECT_EQ(5u, Batch(snap).size());
}

// A write in a transaction through the router that names a renamed unsharded collection's old
// name with its UUID fails with 361 naming the new name, as outside a transaction: the router
// starts the shard's part at the time it chose, and the shard still finds the UUID's name.
TEST_F(Router, ATransactionNamingARenamedCollectionLearnsItsNewName) {
  ASSERT_NO_FATAL_FAILURE(Start(2));
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard1")}}));
  Ok("db", D({{"insert", S("a")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}));
  std::vector<Document> listed =
      Batch(Ok("db", D({{"listCollections", I(1)}, {"filter", Obj({{"name", S("a")}})}})));
  ASSERT_EQ(1u, listed.size());
  const Value uuid = *listed[0].Get("info")->doc.Get("uuid");
  Ok("admin", D({{"renameCollection", S("db.a")}, {"to", S("db.b")}}));
  Document r = Run("db", D({{"insert", S("a")},
                            {"documents", Arr({Obj({{"_id", I(2)}})})},
                            {"collectionUUID", uuid},
                            {"lsid", Lsid(9)},
                            {"txnNumber", Value::Int64(1)},
                            {"startTransaction", Value::Bool(true)},
                            {"autocommit", Value::Bool(false)}}));
  const Value* errors = r.Get("writeErrors");
  ASSERT_NE(nullptr, errors) << ToDebugString(Value::Doc(r));
  ASSERT_EQ(1u, errors->Items().size());
  const Document& err = errors->Items()[0]->doc;
  EXPECT_EQ(361, err.Get("code")->num);
  ASSERT_NE(nullptr, err.Get("actualCollection")) << ToDebugString(Value::Doc(r));
  EXPECT_EQ(Type::kString, err.Get("actualCollection")->type) << ToDebugString(Value::Doc(r));
  EXPECT_EQ("b", err.Get("actualCollection")->str);
  EXPECT_EQ(1u, Find("db", "b").size());
}

// A transaction over two shards commits on both or on neither: a part the second shard cannot
// commit (a write to the same document committed there meanwhile, a duplicate key on a unique
// index, its commit fail point) leaves nothing of the transaction on the first, and the reply
// carries the refusal. A check that passed is not undone by its apply, which consults the fail
// point no second time.
// renameCollection goes to the source database's primary shard, which renames within a
// database in place and into another database of its own by a copy; a new target database is
// placed on that shard. Databases on different shards are refused.
TEST_F(Router, RenameRunsOnThePrimaryShard) {
  ASSERT_NO_FATAL_FAILURE(Start(2));
  Ok("admin", D({{"enableSharding", S("a")}, {"primaryShard", S("shard1")}}));
  Ok("admin", D({{"enableSharding", S("b")}, {"primaryShard", S("shard0")}}));
  Ok("a",
     D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(1)}}), Obj({{"_id", I(2)}})})}}));
  Ok("admin", D({{"renameCollection", S("a.c")}, {"to", S("a.d")}}));
  EXPECT_EQ(2u, OnShard(1, "a", "d"));
  Ok("admin", D({{"renameCollection", S("a.d")}, {"to", S("fresh.e")}}));
  EXPECT_EQ(2u, OnShard(1, "fresh", "e"));
  EXPECT_EQ(0u, OnShard(1, "a", "d"));
  EXPECT_EQ(2u, Find("fresh", "e").size());
  std::vector<Document> entry = Find("config", "databases", D({{"_id", S("fresh")}}));
  ASSERT_EQ(1u, entry.size());
  EXPECT_EQ("shard1", entry[0].Get("primary")->str);

  EXPECT_EQ(20, Code(Run("admin", D({{"renameCollection", S("fresh.e")}, {"to", S("b.e")}}))));
  EXPECT_EQ(2u, OnShard(1, "fresh", "e"));
}

TEST_F(Router, SeveralShardsCommitAllOrNone) {
  Start(2);
  ShardByRanges({MinKey(), I(0), MaxKey()});  // a < 0 on shard0, the rest on shard1
  Ok("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(1)}, {"a", I(1)}})})}}));
  Ok("db", D({{"createIndexes", S("c")},
              {"indexes", Arr({Obj({{"key", Obj({{"u", I(1)}})},
                                    {"name", S("u_1")},
                                    {"unique", Value::Bool(true)}})})}}));
  const Value lsid = Lsid(3);
  auto session = [&](Document cmd, int64_t txn) {
    cmd.Append("lsid", lsid)
        .Append("txnNumber", Value::Int64(txn))
        .Append("autocommit", Value::Bool(false));
    return cmd;
  };
  // Sets v (and u) of the shard1 document {_id: 1, a: 1}.
  auto set_v = [](std::string_view v, int u) {
    return D({{"update", S("c")},
              {"updates", Arr({Obj({{"q", Obj({{"a", I(1)}})},
                                    {"u", Obj({{"$set", Obj({{"v", S(v)}, {"u", I(u)}})}})}})})}});
  };
  auto v_on_shard1 = [&]() -> std::string {
    RawClient direct = Direct(1);
    base::Result<Document> r =
        direct.Command("db", D({{"find", S("c")}, {"filter", Obj({{"_id", I(1)}})}}));
    EXPECT_TRUE(r);
    std::vector<Document> docs = r ? Batch(*r) : std::vector<Document>();
    EXPECT_EQ(1u, docs.size());
    const Value* v = docs.empty() ? nullptr : docs[0].Get("v");
    return v != nullptr ? v->str : "";
  };
  auto fail_point = [&](Value mode) {
    RawClient direct = Direct(1);
    base::Result<Document> r =
        direct.Command("admin", D({{"configureFailPoint", S("failCommand")},
                                   {"mode", std::move(mode)},
                                   {"data", Obj({{"failCommands", Arr({S("commitTransaction")})},
                                                 {"errorCode", I(50)}})}}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(1.0, r->Get("ok")->dbl) << ToDebugString(Value::Doc(*r));
  };

  enum class Meanwhile { kNothing, kSameDocument, kSameUniqueKey };
  struct Case {
    std::string_view name;
    Meanwhile meanwhile;             // committed on shard1 after the transaction's write there
    std::optional<Value> fail_mode;  // shard1's commitTransaction fail point (errorCode 50)
    int64_t code;                    // the commit's error, 0 when it commits
    bool transient;                  // the error carries TransientTransactionError
  };
  const Case cases[] = {
      {"a write to the same document", Meanwhile::kSameDocument, std::nullopt, 112, true},
      {"a document with the same unique key", Meanwhile::kSameUniqueKey, std::nullopt, 11000,
       false},
      {"commit fail point", Meanwhile::kNothing, Obj({{"times", I(1)}}), 50, false},
      {"the fail point's one skip is the check's", Meanwhile::kNothing, Obj({{"skip", I(1)}}), 0,
       false},
      {"ordinary commit", Meanwhile::kNothing, std::nullopt, 0, false},
  };
  int txn = 0;
  size_t on_shard0 = 0, on_shard1 = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++txn;
    const int id = -100 - txn;
    Document start =
        session(D({{"insert", S("c")},
                   {"documents", Arr({Obj({{"_id", I(id)}, {"a", I(id)}, {"u", I(id)}})})}}),
                txn);
    start.Append("startTransaction", Value::Bool(true));
    EXPECT_EQ(1, Ok("db", std::move(start)).Get("n")->num);
    const std::string mine = fmt::format("txn{}", txn);
    EXPECT_EQ(1, Ok("db", session(set_v(mine, txn), txn)).Get("nModified")->num);
    if (c.meanwhile == Meanwhile::kSameDocument) Ok("db", set_v("outside", 0));
    if (c.meanwhile == Meanwhile::kSameUniqueKey) {
      Ok("db",
         D({{"insert", S("c")},
            {"documents", Arr({Obj({{"_id", I(1000 + txn)}, {"a", I(2)}, {"u", I(txn)}})})}}));
      ++on_shard1;
    }
    if (c.fail_mode) fail_point(*c.fail_mode);
    const std::string before = v_on_shard1();

    Document r = Run("admin", session(D({{"commitTransaction", I(1)}}), txn));
    EXPECT_EQ(c.code, Code(r)) << ToDebugString(Value::Doc(r));
    const Value* labels = r.Get("errorLabels");
    bool transient = false;
    if (labels != nullptr && labels->type == Type::kArray) {
      for (const Value* l : labels->Items()) {
        transient = transient || l->str == "TransientTransactionError";
      }
    }
    EXPECT_EQ(c.transient, transient) << ToDebugString(Value::Doc(r));
    if (c.code != 0) {
      EXPECT_EQ(0u, Find("db", "c", D({{"_id", I(id)}})).size()) << "shard0's part is not seen";
      EXPECT_EQ(before, v_on_shard1()) << "shard1's part is not applied";
      EXPECT_EQ(251, Code(Run("admin", session(D({{"commitTransaction", I(1)}}), txn))))
          << "the transaction is over on the router";
    } else {
      ++on_shard0;
      EXPECT_EQ(1u, Find("db", "c", D({{"_id", I(id)}})).size());
      EXPECT_EQ(mine, v_on_shard1());
    }
    EXPECT_EQ(on_shard0, OnShard(0, "db", "c"));
    EXPECT_EQ(on_shard1, OnShard(1, "db", "c"));
    if (c.fail_mode) fail_point(S("off"));
  }
}

// A key value change that takes its document to another shard moves it within the retryable
// write or the transaction; a retry of the retryable one is answered without a second move.
TEST_F(Router, KeyChangesMoveTheDocument) {
  Start(2);
  ShardByRanges({MinKey(), I(0), MaxKey()});
  InsertRange(-1, 0);
  const Value lsid = Lsid(2);
  auto set_a = [&](int from, int to, int64_t txn, bool in_txn) {
    Document cmd = D(
        {{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"a", I(from)}})}, {"u", Obj({{"$set", Obj({{"a", I(to)}})}})}})})},
         {"lsid", lsid},
         {"txnNumber", Value::Int64(txn)}});
    if (in_txn) {
      cmd.Append("autocommit", Value::Bool(false)).Append("startTransaction", Value::Bool(true));
    }
    return Ok("db", std::move(cmd));
  };
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    Document r = set_a(-1, 5, 1, false);
    EXPECT_EQ(1, r.Get("nModified")->num) << ToDebugString(Value::Doc(r));
    EXPECT_EQ(0u, OnShard(0, "db", "c"));
    EXPECT_EQ(1u, OnShard(1, "db", "c"));
  }
  EXPECT_EQ(1u, Find("db", "c", D({{"a", I(5)}})).size());

  EXPECT_EQ(1, set_a(5, -7, 2, true).Get("nModified")->num);
  EXPECT_EQ(1u, Find("db", "c", D({{"a", I(5)}})).size()) << "not moved before the commit";
  EXPECT_EQ(1.0, Ok("admin", D({{"commitTransaction", I(1)},
                                {"lsid", lsid},
                                {"txnNumber", Value::Int64(2)},
                                {"autocommit", Value::Bool(false)}}))
                     .Get("ok")
                     ->dbl);
  EXPECT_EQ(1u, OnShard(0, "db", "c"));
  EXPECT_EQ(0u, OnShard(1, "db", "c"));
  std::vector<Document> moved = Find("db", "c", D({{"a", I(-7)}}));
  ASSERT_EQ(1u, moved.size());
  EXPECT_EQ(-1, moved[0].Get("_id")->num);

  // findAndModify alike, answering with the new version when asked.
  Document fam = Ok("db", D({{"findAndModify", S("c")},
                             {"query", Obj({{"a", I(-7)}})},
                             {"update", Obj({{"$set", Obj({{"a", I(9)}})}})},
                             {"new", Value::Bool(true)},
                             {"lsid", lsid},
                             {"txnNumber", Value::Int64(3)}}));
  EXPECT_EQ(9, fam.Get("value")->doc.Get("a")->num) << ToDebugString(Value::Doc(fam));
  EXPECT_EQ(0u, OnShard(0, "db", "c"));
  EXPECT_EQ(1u, OnShard(1, "db", "c"));
  EXPECT_EQ(20, Code(Run("db", D({{"findAndModify", S("c")},
                                  {"query", Obj({{"a", I(9)}})},
                                  {"update", Obj({{"$set", Obj({{"a", I(-9)}})}})}}))))
      << "outside a transaction or retryable write";
}

// A change of the shard key follows one rule whatever form the update takes (a replacement,
// operators, or a pipeline of $set, $replaceWith or a replica's delta; through update,
// findAndModify or bulkWrite): without the full key in the filter it is refused with 31025,
// outside a transaction or retryable write with 20, and otherwise the document moves to the shard
// that owns its new key. Each case is judged by the answer and by what each shard holds.
TEST_F(Router, EveryUpdateFormChangesTheShardKeyByOneRule) {
  Start(2);
  ShardByRanges({MinKey(), I(0), MaxKey()});
  struct Form {
    const char* name;
    Value (*update)(int32_t a);
  };
  const Form forms[] = {
      {"replacement",
       [](int32_t a) {
         return Obj({{"a", I(a)}, {"replaced", Value::Bool(true)}});
       }},
      {"operators",
       [](int32_t a) {
         return Obj({{"$set", Obj({{"a", I(a)}})}});
       }},
      {"pipeline $set",
       [](int32_t a) {
         return Arr({Obj({{"$set", Obj({{"a", I(a)}})}})});
       }},
      {"pipeline $replaceWith",
       [](int32_t a) {
         return Arr({Obj({{"$replaceWith", Obj({{"a", I(a)}, {"replaced", Value::Bool(true)}})}})});
       }},
      {"pipeline delta",
       [](int32_t a) {
         return Arr(
             {Obj({{"$_internalApplyOplogUpdate",
                    Obj({{"oplogUpdate",
                          Obj({{"$v", I(2)}, {"diff", Obj({{"u", Obj({{"a", I(a)}})}})}})}})}})});
       }},
  };
  enum class Via { kUpdate, kFindAndModify, kBulkWrite };
  enum class Context { kNone, kRetryable, kTransaction };
  struct Case {
    const char* name;
    bool by_key;  // the filter names the full shard key, else the _id alone
    Context context;
    int64_t code;  // 0: the document moves
  };
  const Case cases[] = {
      {"by _id", false, Context::kNone, 31025},
      {"by _id, retryable", false, Context::kRetryable, 31025},
      {"by key, no session", true, Context::kNone, 20},
      {"by key, retryable", true, Context::kRetryable, 0},
      {"by key, in a transaction", true, Context::kTransaction, 0},
  };
  const Value lsid = Lsid(5);
  int64_t txn_number = 0;
  int32_t id = 0;
  // The document _id as each shard holds it, read from the shards' own stores.
  auto placed = [&](int32_t doc_id) {
    std::vector<std::optional<Document>> out;
    for (size_t i = 0; i < 2; ++i) {
      Store& store = cluster_->shard(i).data().store;
      base::MutexLock lock(store.mu);
      Collection* c = store.GetCollection("db", "c");
      std::optional<int64_t> rid = c != nullptr ? c->FindById(I(doc_id)) : std::nullopt;
      out.push_back(rid ? c->ParseRecord(*rid) : std::nullopt);
    }
    return out;
  };
  for (const Form& form : forms) {
    for (Via via : {Via::kUpdate, Via::kFindAndModify, Via::kBulkWrite}) {
      for (const Case& k : cases) {
        ++id;
        SCOPED_TRACE(fmt::format("{} by {}, {}", form.name,
                                 via == Via::kUpdate          ? "update"
                                 : via == Via::kFindAndModify ? "findAndModify"
                                                              : "bulkWrite",
                                 k.name));
        // On shard0 (a < 0); the update would take it to shard1 (a > 0).
        Ok("db",
           D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(id)}, {"a", I(-id)}})})}}));
        const Value filter = k.by_key ? Obj({{"a", I(-id)}}) : Obj({{"_id", I(id)}});
        Document cmd;
        std::string_view db = "db";
        switch (via) {
          case Via::kUpdate:
            cmd = D({{"update", S("c")},
                     {"updates", Arr({Obj({{"q", filter}, {"u", form.update(id)}})})}});
            break;
          case Via::kFindAndModify:
            cmd = D({{"findAndModify", S("c")},
                     {"query", filter},
                     {"update", form.update(id)},
                     {"new", Value::Bool(true)}});
            break;
          case Via::kBulkWrite:
            db = "admin";
            cmd =
                D({{"bulkWrite", I(1)},
                   {"ops",
                    Arr({Obj(
                        {{"update", I(0)}, {"filter", filter}, {"updateMods", form.update(id)}})})},
                   {"nsInfo", Arr({Obj({{"ns", S("db.c")}})})}});
            break;
        }
        if (k.context != Context::kNone) {
          cmd.Append("lsid", lsid).Append("txnNumber", Value::Int64(++txn_number));
        }
        if (k.context == Context::kTransaction) {
          cmd.Append("autocommit", Value::Bool(false))
              .Append("startTransaction", Value::Bool(true));
        }
        const Document reply = Run(db, std::move(cmd));
        int64_t code = Code(reply);
        int64_t n = 0;
        if (via == Via::kUpdate) {
          code = code != 0 ? code : WriteErrorCode(reply);
          n = reply.Get("n") != nullptr ? reply.Get("n")->num : 0;
        } else if (via == Via::kFindAndModify) {
          const Value* leo = reply.Get("lastErrorObject");
          n = leo != nullptr ? leo->doc.Get("n")->num : 0;
          if (code == 0) {
            const Value* value = reply.Get("value");
            ASSERT_TRUE(value != nullptr && value->type == Type::kDocument)
                << ToDebugString(Value::Doc(reply));
            EXPECT_EQ(id, value->doc.Get("a")->num) << "the new version";
          }
        } else {
          std::vector<Document> entries = Batch(reply);
          ASSERT_EQ(1u, entries.size()) << ToDebugString(Value::Doc(reply));
          if (code == 0 && entries[0].Get("code") != nullptr) code = entries[0].Get("code")->num;
          n = entries[0].Get("n")->num;
        }
        EXPECT_EQ(k.code, code) << ToDebugString(Value::Doc(reply));
        if (k.context == Context::kTransaction && code == 0) {
          Ok("admin", D({{"commitTransaction", I(1)},
                         {"lsid", lsid},
                         {"txnNumber", Value::Int64(txn_number)},
                         {"autocommit", Value::Bool(false)}}));
        }
        std::vector<std::optional<Document>> on = placed(id);
        if (k.code != 0) {
          EXPECT_EQ(0, n);
          ASSERT_TRUE(on[0].has_value()) << "left where it was";
          EXPECT_EQ(-id, on[0]->Get("a")->num) << "unchanged";
          EXPECT_FALSE(on[1].has_value());
        } else {
          EXPECT_EQ(1, n) << ToDebugString(Value::Doc(reply));
          EXPECT_FALSE(on[0].has_value()) << "gone from the shard that no longer owns it";
          ASSERT_TRUE(on[1].has_value()) << "on the shard that owns its new key";
          EXPECT_EQ(id, on[1]->Get("a")->num);
        }
      }
    }
  }
}

// A document moved by a change of its key, in each form a client has (a retryable update, a
// retryable findAndModify, a transaction), is on every change stream the sync and the verifier
// open a delete under its old key and an insert under its new one (with the document), never an
// update: the router's stream of the whole deployment as the verifier opens it (the documents
// looked up, the update descriptions projected out), each shard's through the router as the sync
// opens it (raw update descriptions, its own stages), the router's stream of the collection, and
// each shard's own stream.
TEST_F(Router, AMovedDocumentIsADeleteAndAnInsertOnEveryStream) {
  Start(2);
  ShardByRanges({MinKey(), I(0), MaxKey()});
  InsertRange(-3, 0);  // {_id: i, a: i} for i in -3..-1, on shard0
  const Value start =
      After(*Ok("admin", D({{"appendOplogNote", I(1)}, {"data", Obj({})}})).Get("operationTime"));
  const Value lsid = Lsid(7);
  auto q = [](int32_t id) { return Obj({{"_id", I(id)}, {"a", I(id)}}); };
  auto set = [](int32_t id) { return Obj({{"$set", Obj({{"a", I(-id)}})}}); };
  // _id -1 by a retryable update, -2 by a retryable findAndModify, -3 in a transaction.
  Document moved = Ok("db", D({{"update", S("c")},
                               {"updates", Arr({Obj({{"q", q(-1)}, {"u", set(-1)}})})},
                               {"lsid", lsid},
                               {"txnNumber", Value::Int64(1)}}));
  EXPECT_EQ(1, moved.Get("nModified")->num) << ToDebugString(Value::Doc(moved));
  Document found = Ok("db", D({{"findAndModify", S("c")},
                               {"query", q(-2)},
                               {"update", set(-2)},
                               {"lsid", lsid},
                               {"txnNumber", Value::Int64(2)}}));
  EXPECT_EQ(Type::kDocument, found.Get("value")->type) << ToDebugString(Value::Doc(found));
  Ok("db", D({{"update", S("c")},
              {"updates", Arr({Obj({{"q", q(-3)}, {"u", set(-3)}})})},
              {"lsid", lsid},
              {"txnNumber", Value::Int64(3)},
              {"startTransaction", Value::Bool(true)},
              {"autocommit", Value::Bool(false)}}));
  Ok("admin", D({{"commitTransaction", I(1)},
                 {"lsid", lsid},
                 {"txnNumber", Value::Int64(3)},
                 {"autocommit", Value::Bool(false)}}));
  ASSERT_EQ(0u, OnShard(0, "db", "c"));
  ASSERT_EQ(3u, OnShard(1, "db", "c"));
  // Past every shard's moves, so the routers' merged streams let them out.
  Ok("admin", D({{"appendOplogNote", I(1)}, {"data", Obj({})}}));

  const Value from = Obj({{"startAtOperationTime", start}});
  const Value verifier_spec = Obj({{"allChangesForCluster", Value::Bool(true)},
                                   {"fullDocument", S("updateLookup")},
                                   {"matchCollectionUUIDForUpdateLookup", Value::Bool(true)},
                                   {"showExpandedEvents", Value::Bool(true)},
                                   {"startAtOperationTime", start}});
  const Value sync_spec = Obj({{"allChangesForCluster", Value::Bool(true)},
                               {"showRawUpdateDescription", Value::Bool(true)},
                               {"showExpandedEvents", Value::Bool(true)},
                               {"showSystemEvents", Value::Bool(true)},
                               {"startAtOperationTime", start}});
  const std::vector<Value> sync_stages = {
      Obj({{"$project", Obj({{"updateDescription", I(0)}})}}),
      Obj({{"$match", Obj({{"operationType", Obj({{"$ne", S("reshardBlockingWrites")}})}})}}),
      Obj({{"$addFields", Obj({{"_msh", I(1)}})}})};
  struct Stream {
    const char* name;
    std::optional<size_t> direct;  // a shard's own port, else the router
    std::string db;
    Document command;
    std::vector<int32_t> deleted;   // the _ids whose delete (under {a: _id}) it shows
    std::vector<int32_t> inserted;  // and whose insert (under {a: -_id})
  };
  auto aggregate = [](Value target, Value spec, std::vector<Value> rest = {}) {
    std::vector<Value> stages = {Obj({{"$changeStream", std::move(spec)}})};
    for (Value& v : rest) stages.push_back(std::move(v));
    return D({{"aggregate", std::move(target)},
              {"pipeline", Arr(std::move(stages))},
              {"cursor", Obj({})}});
  };
  auto through_router_to = [&](const char* shard) {
    Document cmd = aggregate(I(1), sync_spec, sync_stages);
    cmd.Append("$_passthroughToShard", Obj({{"shard", S(shard)}}));
    return cmd;
  };
  const std::vector<int32_t> all = {-1, -2, -3};
  std::vector<Stream> streams;
  streams.push_back(
      {"the verifier's, through the router", std::nullopt, "admin",
       aggregate(I(1), verifier_spec, {Obj({{"$project", Obj({{"updateDescription", I(0)}})}})}),
       all, all});
  streams.push_back({"the sync's of shard0, through the router",
                     std::nullopt,
                     "admin",
                     through_router_to("shard0"),
                     all,
                     {}});
  streams.push_back({"the sync's of shard1, through the router",
                     std::nullopt,
                     "admin",
                     through_router_to("shard1"),
                     {},
                     all});
  streams.push_back(
      {"the router's of the collection", std::nullopt, "db", aggregate(S("c"), from), all, all});
  streams.push_back({"shard0's own", 0, "db", aggregate(S("c"), from), all, {}});
  streams.push_back({"shard1's own", 1, "db", aggregate(S("c"), from), {}, all});

  for (Stream& st : streams) {
    SCOPED_TRACE(st.name);
    std::optional<RawClient> direct;
    if (st.direct) direct.emplace(Direct(*st.direct));
    RawClient& client = direct ? *direct : *client_;
    const size_t want = st.deleted.size() + st.inserted.size();
    std::vector<Document> events;
    base::Result<Document> opened = client.Command(st.db, st.command);
    ASSERT_TRUE(opened) << opened.error().Message();
    ASSERT_EQ(1.0, opened->Get("ok")->dbl) << ToDebugString(Value::Doc(*opened));
    const Value* cursor = opened->Get("cursor");
    int64_t id = cursor->doc.Get("id")->num;
    std::string coll = cursor->doc.Get("ns")->str.substr(st.db.size() + 1);
    auto take = [&](const Value& batch) {
      for (const Value* v : batch.Items()) {
        const Value* ns = v->doc.Get("ns");
        const Value* c = ns != nullptr ? ns->doc.Get("coll") : nullptr;
        if (c != nullptr && c->str == "c") events.push_back(v->doc);
      }
    };
    take(*cursor->doc.Get("firstBatch"));
    for (int i = 0; i < 100 && events.size() < want && id != 0; ++i) {
      base::Result<Document> more = client.Command(
          st.db,
          D({{"getMore", Value::Int64(id)}, {"collection", S(coll)}, {"maxTimeMS", I(200)}}));
      ASSERT_TRUE(more) << more.error().Message();
      ASSERT_EQ(1.0, more->Get("ok")->dbl) << ToDebugString(Value::Doc(*more));
      id = more->Get("cursor")->doc.Get("id")->num;
      take(*more->Get("cursor")->doc.Get("nextBatch"));
    }
    std::vector<int32_t> deleted, inserted;
    for (const Document& ev : events) {
      const std::string& type = ev.Get("operationType")->str;
      const Document& key = ev.Get("documentKey")->doc;
      const auto doc_id = static_cast<int32_t>(key.Get("_id")->num);
      if (type == "delete") {
        EXPECT_EQ(0, CompareDocuments(key, D({{"a", I(doc_id)}, {"_id", I(doc_id)}})))
            << ToDebugString(Value::Doc(ev));
        deleted.push_back(doc_id);
      } else if (type == "insert") {
        EXPECT_EQ(0, CompareDocuments(key, D({{"a", I(-doc_id)}, {"_id", I(doc_id)}})))
            << ToDebugString(Value::Doc(ev));
        const Value* full = ev.Get("fullDocument");
        ASSERT_NE(nullptr, full) << ToDebugString(Value::Doc(ev));
        EXPECT_EQ(-doc_id, full->doc.Get("a")->num);
        inserted.push_back(doc_id);
      } else {
        ADD_FAILURE() << "a " << type << " event: " << ToDebugString(Value::Doc(ev));
      }
    }
    std::sort(deleted.begin(), deleted.end(), std::greater<>());
    std::sort(inserted.begin(), inserted.end(), std::greater<>());
    EXPECT_EQ(st.deleted, deleted);
    EXPECT_EQ(st.inserted, inserted);
  }
}

// The workload's moves: documents of a collection sharded by a range of seq go, in turn by a
// retryable update, a retryable findAndModify and a transaction, from the first shard to a chunk
// of the other, each once; the replaces beside them keep each document's seq (a replace that
// changed it without the whole key in its filter would fail). A workload asked to move documents
// where no collection is range-sharded on a field besides _id is refused.
TEST_F(Router, TheWorkloadMovesDocumentsBetweenShardsInEveryForm) {
  Start(2);
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
  Ok("db", D({{"testClusterGenerate", S("m")}, {"count", I(200)}, {"size", I(200)}}));
  Ok("db", D({{"createIndexes", S("m")},
              {"indexes", Arr({Obj({{"key", Obj({{"seq", I(1)}})}, {"name", S("seq_1")}})})}}));
  Ok("admin", D({{"shardCollection", S("db.m")}, {"key", Obj({{"seq", I(1)}})}}));
  Ok("admin", D({{"split", S("db.m")}, {"middle", Obj({{"seq", I(100)}})}}));
  Ok("admin", D({{"moveChunk", S("db.m")}, {"find", Obj({{"seq", I(150)}})}, {"to", S("shard1")}}));
  Ok("db", D({{"create", S("plain")}}));
  ASSERT_EQ(100u, OnShard(0, "db", "m"));

  Document refused = Run("admin", D({{"testClusterWorkload", S("start")},
                                     {"namespaces", Arr({S("db.plain")})},
                                     {"move", I(1)}}));
  EXPECT_EQ(2, Code(refused)) << ToDebugString(Value::Doc(refused));
  EXPECT_NE(std::string::npos, refused.Get("errmsg")->str.find("testClusterWorkload.move needs"));

  Ok("admin", D({{"testClusterWorkload", S("start")},
                 {"namespaces", Arr({S("db.m"), S("db.plain")})},
                 {"rate", I(400)},
                 {"insert", I(0)},
                 {"update", I(0)},
                 {"delete", I(0)},
                 {"replace", I(1)},
                 {"move", I(1)}}));
  auto forms_done = [](const Document& status) {
    const Value* forms = status.Get("moveForms");
    if (forms == nullptr) return false;
    for (const char* f : {"update", "findAndModify", "transaction"}) {
      if (forms->doc.Get(f) == nullptr || forms->doc.Get(f)->num < 3) return false;
    }
    return status.Get("replaces")->num >= 3;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!forms_done(Ok("admin", D({{"testClusterWorkload", S("status")}}))) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Document stopped = Ok("admin", D({{"testClusterWorkload", S("stop")}}));
  ASSERT_TRUE(forms_done(stopped)) << ToDebugString(Value::Doc(stopped));
  EXPECT_EQ(0, stopped.Get("errors")->num) << ToDebugString(Value::Doc(stopped));
  const Value* forms = stopped.Get("moveForms");
  const int64_t moves = stopped.Get("moves")->num;
  EXPECT_EQ(moves, forms->doc.Get("update")->num + forms->doc.Get("findAndModify")->num +
                       forms->doc.Get("transaction")->num);

  // Each move took one document of shard0 to shard1, under a seq of shard1's chunk.
  EXPECT_EQ(static_cast<size_t>(100 - moves), OnShard(0, "db", "m"));
  EXPECT_EQ(static_cast<size_t>(100 + moves), OnShard(1, "db", "m"));
  int64_t moved = 0;
  for (const Document& d :
       Batch(Ok("db", D({{"find", S("m")}, {"filter", Obj({})}, {"batchSize", I(1000)}})))) {
    const int64_t id = d.Get("_id")->num, seq = d.Get("seq")->num;
    if (id < 100 && seq != id) {
      EXPECT_GE(seq, 100) << ToDebugString(Value::Doc(d));
      ++moved;
    } else {
      EXPECT_EQ(seq, id) << ToDebugString(Value::Doc(d));
    }
  }
  EXPECT_EQ(moves, moved);
}

// Through a router a getMore keeps to the session its cursor was opened in as on a member, and
// any mismatch is refused with 13 naming both sides: on the router's own cursor (a sharded
// collection's documents gathered from both shards) and on one a shard holds (an unsharded
// collection's), whose refused getMore never reaches the shard and leaves its next document.
TEST_F(Router, GetMoreKeepsToTheSessionThatOpenedTheCursor) {
  Start(2);
  ShardByRanges({MinKey(), I(0), MaxKey()});
  InsertRange(-2, 2);
  Ok("db",
     D({{"insert", S("u")},
        {"documents", Arr({Obj({{"_id", I(1)}}), Obj({{"_id", I(2)}}), Obj({{"_id", I(3)}})})}}));
  auto name = [](std::optional<uint8_t> tag) {
    return tag ? fmt::format("{:02x}010203-0405-0607-0809-0a0b0c0d0e0f", *tag)
               : std::string("none");
  };
  auto with_session = [](Document cmd, std::optional<uint8_t> tag) {
    if (tag) cmd.Append("lsid", Lsid(*tag));
    return cmd;
  };
  struct Case {
    const char* name;
    std::optional<uint8_t> opened_in, by;
    bool served;
  };
  const Case cases[] = {
      {"no session, getMore without one", std::nullopt, std::nullopt, true},
      {"no session, getMore in one", std::nullopt, 0x0b, false},
      {"a session, getMore without one", 0x0a, std::nullopt, false},
      {"a session, getMore in another", 0x0a, 0x0b, false},
      {"a session, getMore in it", 0x0a, 0x0a, true},
  };
  for (std::string_view coll : {"c", "u"}) {
    for (const Case& k : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", coll, k.name));
      Document found =
          Ok("db", with_session(D({{"find", S(coll)}, {"batchSize", I(1)}}), k.opened_in));
      const int64_t id = found.Get("cursor")->doc.Get("id")->num;
      ASSERT_NE(id, 0);
      auto get_more = [&](std::optional<uint8_t> tag) {
        return with_session(
            D({{"getMore", Value::Int64(id)}, {"collection", S(coll)}, {"batchSize", I(1)}}), tag);
      };
      if (!k.served) {
        Document refused = Run("db", get_more(k.by));
        EXPECT_EQ(13, Code(refused)) << ToDebugString(Value::Doc(refused));
        ASSERT_NE(nullptr, refused.Get("errmsg"));
        EXPECT_EQ(fmt::format("Cursor session id ({}) is not the same as the operation context's "
                              "session id ({})",
                              name(k.opened_in), name(k.by)),
                  refused.Get("errmsg")->str);
      }
      Document more = Ok("db", get_more(k.opened_in));
      const Value* batch = more.Get("cursor")->doc.Get("nextBatch");
      EXPECT_EQ(1u, batch->Items().size()) << ToDebugString(Value::Doc(more));
      Ok("db", with_session(D({{"killCursors", S(coll)}, {"cursors", Arr({Value::Int64(id)})}}),
                            k.opened_in));
    }
  }
}

// An insert sent as a document sequence, as drivers send them: the parts run on the shards at
// once, and an ordered insert still ends at its first failure on whichever shard it is.
TEST_F(Router, SequenceInsertsSplitPerShard) {
  Start(2);
  ShardByRanges({MinKey(), I(0), MaxKey()});
  InsertRange(-1, 0);  // _id -1 on shard0
  auto insert = [&](std::vector<Document> docs, bool ordered) {
    std::vector<std::vector<uint8_t>> bytes;
    for (const Document& d : docs) bytes.push_back(EncodeDocument(d));
    DocumentSequence seq;
    seq.identifier = "documents";
    for (const std::vector<uint8_t>& b : bytes) seq.documents.emplace_back(b);
    std::vector<uint8_t> body = EncodeDocument(
        D({{"insert", S("c")}, {"ordered", Value::Bool(ordered)}, {"$db", S("db")}}));
    EXPECT_FALSE(client_->Write(BuildOpMsg(7, 0, 0, body, {seq})));
    base::Result<std::vector<uint8_t>> reply = client_->Read();
    EXPECT_TRUE(reply);
    base::Result<OpMsg> msg = ParseOpMsg(*reply);
    EXPECT_TRUE(msg);
    base::Result<Document> parsed = ParseDocument(msg->body);
    EXPECT_TRUE(parsed);
    return *parsed;
  };
  auto doc = [](int id, int a) { return D({{"_id", I(id)}, {"a", I(a)}}); };
  auto error_indexes = [](const Document& r) {
    std::vector<int64_t> out;
    if (const Value* we = r.Get("writeErrors")) {
      for (const Value* e : we->Items()) out.push_back(e->doc.Get("index")->num);
    }
    return out;
  };

  // Ordered: positions 0 (shard1), 1 (shard0), 2 (shard0, a duplicate), 3 (shard1), 4 (shard0).
  Document ordered = insert({doc(1, 1), doc(2, -2), doc(-1, -1), doc(3, 3), doc(4, -4)}, true);
  EXPECT_EQ(2, ordered.Get("n")->num) << ToDebugString(Value::Doc(ordered));
  EXPECT_EQ(std::vector<int64_t>{2}, error_indexes(ordered));
  std::vector<int64_t> ids;
  for (const Document& d : Find("db", "c")) ids.push_back(d.Get("_id")->num);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ((std::vector<int64_t>{-1, 1, 2}), ids) << "nothing past the failure stays";

  Document unordered = insert({doc(5, 5), doc(-1, -1), doc(6, -6), doc(1, 1)}, false);
  EXPECT_EQ(2, unordered.Get("n")->num);
  EXPECT_EQ((std::vector<int64_t>{1, 3}), error_indexes(unordered));
  EXPECT_EQ(3u, OnShard(0, "db", "c"));
  EXPECT_EQ(2u, OnShard(1, "db", "c"));
}

// Client bulkWrite splits its entries per shard and namespace, with their positions, errors and
// counts mapped back.
TEST_F(Router, BulkWriteSplitsPerShard) {
  Start(2);
  ShardByRanges({MinKey(), I(0), MaxKey()});
  InsertRange(-2, 2);  // -2, -1 on shard0; 0, 1 on shard1
  auto bulk = [&](std::vector<Value> ops, bool ordered) {
    return Ok("admin", D({{"bulkWrite", I(1)},
                          {"ops", Arr(std::move(ops))},
                          {"nsInfo", Arr({Obj({{"ns", S("db.c")}}), Obj({{"ns", S("db.u")}})})},
                          {"ordered", Value::Bool(ordered)}}));
  };
  auto entries = [&](const Document& r) {
    std::vector<std::pair<int64_t, int64_t>> out;  // (idx, code or 0)
    for (const Document& e : Batch(r)) {
      out.emplace_back(e.Get("idx")->num, e.Get("code") != nullptr ? e.Get("code")->num : 0);
    }
    return out;
  };
  Document r = bulk({Obj({{"insert", I(0)}, {"document", Obj({{"_id", I(10)}, {"a", I(10)}})}}),
                     Obj({{"insert", I(1)}, {"document", Obj({{"_id", I(1)}})}}),
                     Obj({{"insert", I(0)}, {"document", Obj({{"_id", I(-10)}, {"a", I(-10)}})}}),
                     Obj({{"update", I(0)},
                          {"filter", Obj({{"_id", Obj({{"$gte", I(-2)}})}})},
                          {"updateMods", Obj({{"$set", Obj({{"one", I(1)}})}})}}),
                     Obj({{"update", I(0)},
                          {"filter", Obj({{"z", I(1)}})},
                          {"updateMods", Obj({{"$set", Obj({{"z", I(2)}})}})},
                          {"upsert", Value::Bool(true)}}),
                     Obj({{"delete", I(0)}, {"filter", Obj({{"a", I(1)}})}}),
                     Obj({{"insert", I(0)}, {"document", Obj({{"_id", I(0)}, {"a", I(0)}})}}),
                     Obj({{"delete", I(0)},
                          {"filter", Obj({{"a", Obj({{"$lt", I(100)}})}})},
                          {"multi", Value::Bool(true)}})},
                    false);
  const std::vector<std::pair<int64_t, int64_t>> want = {{0, 0},  {1, 0}, {2, 0},     {3, 0},
                                                         {4, 61}, {5, 0}, {6, 11000}, {7, 0}};
  EXPECT_EQ(want, entries(r)) << ToDebugString(Value::Doc(r));
  EXPECT_EQ(3, r.Get("nInserted")->num);
  EXPECT_EQ(1, r.Get("nMatched")->num) << "one document for an update without the key";
  EXPECT_EQ(2, r.Get("nErrors")->num);
  EXPECT_EQ(6, r.Get("nDeleted")->num);  // a: 1, then the five left
  EXPECT_EQ(0u, OnShard(0, "db", "c") + OnShard(1, "db", "c"));
  EXPECT_EQ(1u, OnShard(0, "db", "u")) << "the unsharded namespace on its primary shard";

  // Ordered: stops at the first error, on whichever shard.
  Document stopped =
      bulk({Obj({{"insert", I(0)}, {"document", Obj({{"_id", I(5)}, {"a", I(5)}})}}),
            Obj({{"insert", I(1)}, {"document", Obj({{"_id", I(1)}})}}),
            Obj({{"insert", I(0)}, {"document", Obj({{"_id", I(-5)}, {"a", I(-5)}})}})},
           true);
  EXPECT_EQ((std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 11000}}), entries(stopped));
  EXPECT_EQ(1u, OnShard(1, "db", "c"));
  EXPECT_EQ(0u, OnShard(0, "db", "c"));
}

// Readers through the router while documents change shards: a chunk moving to and fro, and
// transactions writing a pair of documents across both shards. No read sees a document on two
// shards or on none, or one half of a pair.
TEST_F(Router, ReadersNeverSeeHalfAMove) {
  Start(2);
  ShardByRanges({MinKey(), I(0), MaxKey()});
  InsertRange(-20, 20);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::vector<size_t> seen;
  std::thread reader([&] {
    auto c = RawClient::Connect(cluster_->router_port(0));
    ASSERT_TRUE(c);
    while (!done.load()) {
      base::Result<Document> r = c->Command("db", D({{"find", S("c")}, {"batchSize", I(1000)}}));
      ASSERT_TRUE(r);
      seen.push_back(Batch(*r).size());
      reads.fetch_add(1);
    }
  });
  // The moves start once the reader reads: they can end before a late reader's first find.
  for (int i = 0; i < 10000 && reads.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const Value lsid = Lsid(3);
  for (int round = 0; round < 10; ++round) {
    Ok("admin", D({{"moveRange", S("db.c")},
                   {"min", Obj({{"a", MinKey()}})},
                   {"toShard", S(round % 2 == 0 ? "shard1" : "shard0")}}));
    const int64_t txn = round + 1;
    Ok("db", D({{"insert", S("c")},
                {"documents", Arr({Obj({{"_id", I(100 + round)}, {"a", I(-100 - round)}}),
                                   Obj({{"_id", I(200 + round)}, {"a", I(200 + round)}})})},
                {"lsid", lsid},
                {"txnNumber", Value::Int64(txn)},
                {"autocommit", Value::Bool(false)},
                {"startTransaction", Value::Bool(true)}}));
    Ok("admin", D({{"commitTransaction", I(1)},
                   {"lsid", lsid},
                   {"txnNumber", Value::Int64(txn)},
                   {"autocommit", Value::Bool(false)}}));
  }
  done = true;
  reader.join();
  ASSERT_FALSE(seen.empty());
  for (size_t n : seen) {
    EXPECT_TRUE(n >= 40 && n <= 60 && n % 2 == 0) << n << " documents seen";
  }
  EXPECT_EQ(60u, Find("db", "c").size());
}

// A sharded collection is renamed on every shard holding it and its routing entry follows; the
// collection UUID check and the missing source are the shards' answers.
TEST_F(Router, ShardedRenamesReachEveryShardHoldingTheCollection) {
  Start(2);
  ShardByRanges({MinKey(), I(5), MaxKey()});
  InsertRange(0, 10);
  std::vector<Document> listed =
      Batch(Ok("db", D({{"listCollections", I(1)}, {"filter", Obj({{"name", S("c")}})}})));
  ASSERT_EQ(1u, listed.size());
  const Value uuid = *listed[0].Get("info")->doc.Get("uuid");
  const std::vector<uint8_t> other(16, 7);
  Document wrong = Run("admin", D({{"renameCollection", S("db.c")},
                                   {"to", S("db.c2")},
                                   {"collectionUUID", Value::Binary(4, other)}}));
  EXPECT_EQ(361, Code(wrong)) << ToDebugString(Value::Doc(wrong));
  EXPECT_EQ(20, Code(Run("admin", D({{"renameCollection", S("db.c")}, {"to", S("other.c")}}))));

  Ok("admin", D({{"renameCollection", S("db.c")}, {"to", S("db.c2")}, {"collectionUUID", uuid}}));
  EXPECT_EQ(5u, OnShard(0, "db", "c2"));
  EXPECT_EQ(5u, OnShard(1, "db", "c2"));
  EXPECT_EQ(2u, Chunks("db.c2").size());
  EXPECT_TRUE(Find("config", "collections", D({{"_id", S("db.c")}})).empty());
  EXPECT_EQ(1u, Find("db", "c2", D({{"a", I(7)}})).size()) << "routed by the moved entry";
  EXPECT_EQ(26, Code(Run("admin", D({{"renameCollection", S("db.c")}, {"to", S("db.c3")}}))));

  // Onto a sharded target: refused without dropTarget; with it the target's routing goes too.
  Ok("admin", D({{"shardCollection", S("db.t")}, {"key", Obj({{"_id", I(1)}})}}));
  EXPECT_EQ(48, Code(Run("admin", D({{"renameCollection", S("db.c2")}, {"to", S("db.t")}}))));
  Ok("admin",
     D({{"renameCollection", S("db.c2")}, {"to", S("db.t")}, {"dropTarget", Value::Bool(true)}}));
  EXPECT_EQ(10u, Find("db", "t").size());
  EXPECT_EQ(2u, Chunks("db.t").size());
}

// split cuts the chunk holding the point in two on its shard; a point at a chunk's min leaves
// it as it is, and an unsharded collection is refused.
TEST_F(Router, SplitCutsTheChunkHoldingThePoint) {
  Start(2);
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
  Ok("admin", D({{"shardCollection", S("db.c")}, {"key", Obj({{"a", I(1)}})}}));
  InsertRange(0, 10);
  Ok("admin", D({{"split", S("db.c")}, {"middle", Obj({{"a", I(4)}})}}));
  Ok("admin", D({{"split", S("db.c")}, {"middle", Obj({{"a", I(4)}})}}));
  std::vector<Document> chunks = Chunks("db.c");
  ASSERT_EQ(2u, chunks.size());
  EXPECT_EQ(4, chunks[0].Get("max")->doc.Get("a")->num);
  EXPECT_EQ(4, chunks[1].Get("min")->doc.Get("a")->num);
  Ok("admin", D({{"moveChunk", S("db.c")}, {"find", Obj({{"a", I(7)}})}, {"to", S("shard1")}}));
  EXPECT_EQ(4u, OnShard(0, "db", "c"));
  EXPECT_EQ(6u, OnShard(1, "db", "c"));
  Ok("db", D({{"create", S("plain")}}));
  EXPECT_EQ(118, Code(Run("admin", D({{"split", S("db.plain")}, {"middle", Obj({{"a", I(1)}})}}))));
}

}  // namespace sharded_router_test
}  // namespace testcluster
