// Change streams of a sharded deployment: a router's stream merges every shard's history in
// (time, shard, place) order and waits for an idle shard until it notes a no-op; a shard's own
// stream shares its tokens; documentKey follows the shard key; one catalog operation is one
// event; and the appendOplogNote rules of shards and routers.

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "testcluster/commands/change_stream.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/query/compare.h"
#include "testcluster/raw_client.h"
#include "testcluster/sharded_cluster.h"

namespace testcluster {
namespace sharded_change_stream_test {

Value L(int64_t v) { return Value::Int64(v); }

uint64_t Bits(const Value& ts) { return static_cast<uint64_t>(ts.num); }

Value TsOf(uint64_t bits) {
  return Value::Timestamp(static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits));
}

std::string Data(const Value& token) { return token.doc.Get("_data")->str; }

class ShardedStreams : public ::testing::Test {
 protected:
  void Start(uint32_t noop_seconds = 0, std::function<uint32_t()> wall = nullptr) {
    ShardedClusterOptions o;
    o.server.log = log_.log();
    o.shards = 2;
    o.members = 1;
    o.routers = 1;
    o.noop_interval_seconds = noop_seconds;
    o.wall_seconds = std::move(wall);
    auto c = ShardedCluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    auto client = RawClient::Connect(cluster_->router_port(0));
    ASSERT_TRUE(client) << client.error().Message();
    router_.emplace(std::move(*client));
    for (size_t i = 0; i < 2; ++i) {
      auto direct = RawClient::Connect(cluster_->shard(i).member_port(0));
      ASSERT_TRUE(direct) << direct.error().Message();
      shards_.push_back(std::move(*direct));
    }
  }

  static Document Run(RawClient& client, std::string_view db, Document cmd) {
    base::Result<Document> r = client.Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  static Document Ok(RawClient& client, std::string_view db, Document cmd) {
    Document r = Run(client, db, std::move(cmd));
    EXPECT_EQ(1.0, r.Get("ok") != nullptr ? r.Get("ok")->dbl : 0) << ToDebugString(Value::Doc(r));
    return r;
  }
  Document Ok(std::string_view db, Document cmd) { return Ok(*router_, db, std::move(cmd)); }
  static int64_t Code(const Document& r) {
    const Value* c = r.Get("code");
    return c != nullptr ? c->num : 0;
  }

  // Inserts one document directly on shard i; returns its write's time.
  uint64_t InsertOn(size_t i, std::string_view coll, Value doc) {
    Document r = Ok(shards_[i], "db", D({{"insert", S(coll)}, {"documents", Arr({doc})}}));
    return Bits(*r.Get("operationTime"));
  }

  struct Stream {
    Stream(RawClient* c, std::string d, std::string n)
        : client(c), db(std::move(d)), coll(std::move(n)) {}
    RawClient* client;
    std::string db;
    std::string coll;  // "$cmd.aggregate" for a database's stream
    int64_t id = 0;
    std::vector<Document> events;
    std::vector<std::string> post_batch_tokens;
  };

  static void TakeBatch(Stream& s, const Document& reply, std::string_view key) {
    const Value* cursor = reply.Get("cursor");
    ASSERT_NE(nullptr, cursor) << ToDebugString(Value::Doc(reply));
    s.id = cursor->doc.Get("id")->num;
    for (const Value* v : cursor->doc.Get(key)->Items()) s.events.push_back(v->doc);
    s.post_batch_tokens.push_back(Data(*cursor->doc.Get("postBatchResumeToken")));
  }

  static Stream Watch(RawClient& client, std::string_view db, std::string_view coll,
                      Document spec = {}) {
    Stream s(&client, std::string(db), coll.empty() ? "$cmd.aggregate" : std::string(coll));
    Value target = coll.empty() ? I(1) : S(coll);
    Document reply =
        Ok(client, db,
           D({{"aggregate", target},
              {"pipeline", Arr({Obj({{"$changeStream", Value::Doc(std::move(spec))}})})},
              {"cursor", Obj({})}}));
    TakeBatch(s, reply, "firstBatch");
    return s;
  }

  // One getMore, waiting up to wait_ms for events.
  static void More(Stream& s, int32_t wait_ms) {
    Document reply =
        Ok(*s.client, s.db,
           D({{"getMore", L(s.id)}, {"collection", S(s.coll)}, {"maxTimeMS", I(wait_ms)}}));
    TakeBatch(s, reply, "nextBatch");
  }
  // getMores until the stream holds n events (or many tries pass).
  static void MoreUntil(Stream& s, size_t n) {
    for (int i = 0; i < 100 && s.events.size() < n && s.id != 0; ++i) More(s, 200);
    ASSERT_EQ(n, s.events.size());
  }

  Value Note() {
    return *Ok("admin", D({{"appendOplogNote", I(1)}, {"data", Obj({{"t", S("x")}})}}))
                .Get("operationTime");
  }

  CapturedLog log_;
  std::unique_ptr<ShardedCluster> cluster_;
  std::optional<RawClient> router_;
  std::vector<RawClient> shards_;
};

TEST_F(ShardedStreams, MergedStreamWaitsForEveryShardAndKeepsTimeOrder) {
  Start();
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
  Stream s = Watch(*router_, "db", "c");

  // Shard1 has written nothing since: its history has not been read past shard0's writes.
  uint64_t a = InsertOn(0, "c", Obj({{"_id", I(1)}}));
  uint64_t b = InsertOn(0, "c", Obj({{"_id", I(2)}}));
  More(s, 100);
  EXPECT_TRUE(s.events.empty()) << "an idle shard holds the stream back";

  Note();
  MoreUntil(s, 2);
  EXPECT_EQ(a, Bits(*s.events[0].Get("clusterTime")));
  EXPECT_EQ(b, Bits(*s.events[1].Get("clusterTime")));

  // Interleaved writes come in time order, each only once the other shard has passed it.
  uint64_t c = InsertOn(1, "c", Obj({{"_id", I(3)}}));
  uint64_t d = InsertOn(0, "c", Obj({{"_id", I(4)}}));
  uint64_t e = InsertOn(1, "c", Obj({{"_id", I(5)}}));
  MoreUntil(s, 4);
  More(s, 100);
  ASSERT_EQ(4u, s.events.size()) << "shard0 was read only up to its write at d, before e";
  Note();
  MoreUntil(s, 5);
  std::vector<uint64_t> want = {a, b, c, d, e};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i], Bits(*s.events[i].Get("clusterTime"))) << i;
    EXPECT_EQ(static_cast<int>(i + 1), s.events[i].Get("documentKey")->doc.Get("_id")->num);
  }
  // Tokens rise with the merge, and every post-batch token is at or after the events before it.
  for (size_t i = 1; i < s.events.size(); ++i) {
    EXPECT_LT(Data(*s.events[i - 1].Get("_id")), Data(*s.events[i].Get("_id"))) << i;
  }
  for (size_t i = 1; i < s.post_batch_tokens.size(); ++i) {
    EXPECT_LE(s.post_batch_tokens[i - 1], s.post_batch_tokens[i]) << i;
  }
  EXPECT_LE(Data(*s.events.back().Get("_id")), s.post_batch_tokens.back());

  // A resume after the second event gives the rest, in the same order; one after the last
  // post-batch token gives nothing old.
  Stream resumed = Watch(*router_, "db", "c", D({{"resumeAfter", *s.events[1].Get("_id")}}));
  MoreUntil(resumed, 3);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(Data(*s.events[i + 2].Get("_id")), Data(*resumed.events[i].Get("_id"))) << i;
  }
  Document high;
  high.Append("_data", S(s.post_batch_tokens.back()));
  Stream after = Watch(*router_, "db", "c", D({{"startAfter", Value::Doc(high)}}));
  uint64_t f = InsertOn(1, "c", Obj({{"_id", I(6)}}));
  Note();
  MoreUntil(after, 1);
  EXPECT_EQ(f, Bits(*after.events[0].Get("clusterTime")));

  // startAtOperationTime places every shard's start by time.
  Stream from = Watch(*router_, "db", "c", D({{"startAtOperationTime", TsOf(c)}}));
  MoreUntil(from, 4);
  EXPECT_EQ(c, Bits(*from.events[0].Get("clusterTime")));
}

TEST_F(ShardedStreams, ShardStreamTokensShareTheRoutersOrder) {
  Start();
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
  Stream merged = Watch(*router_, "db", "c");
  Stream direct = Watch(shards_[1], "db", "c");
  Stream passed(&*router_, "db", "c");
  {
    // The same stream of shard1 alone, through the router.
    Document reply = Ok("db", D({{"aggregate", S("c")},
                                 {"pipeline", Arr({Obj({{"$changeStream", Obj({})}})})},
                                 {"cursor", Obj({})},
                                 {"$_passthroughToShard", Obj({{"shard", S("shard1")}})}}));
    TakeBatch(passed, reply, "firstBatch");
  }
  InsertOn(1, "c", Obj({{"_id", I(1)}}));
  InsertOn(0, "c", Obj({{"_id", I(2)}}));
  Note();
  MoreUntil(direct, 1);
  MoreUntil(passed, 1);
  MoreUntil(merged, 2);
  std::string token = Data(*direct.events[0].Get("_id"));
  EXPECT_EQ(40u, token.size());
  EXPECT_EQ("0001", token.substr(18, 4)) << "the shard's number follows the time";
  EXPECT_EQ(token, Data(*passed.events[0].Get("_id")));
  EXPECT_EQ(token, Data(*merged.events[0].Get("_id")));
  EXPECT_EQ("0000", Data(*merged.events[1].Get("_id")).substr(18, 4));

  // A shard's token resumes the router's stream, and a router's the shard's.
  Stream from_shard =
      Watch(*router_, "db", "c", D({{"resumeAfter", *direct.events[0].Get("_id")}}));
  MoreUntil(from_shard, 1);
  EXPECT_EQ(2, from_shard.events[0].Get("documentKey")->doc.Get("_id")->num);
  Stream on_shard0 =
      Watch(shards_[0], "db", "c", D({{"resumeAfter", *direct.events[0].Get("_id")}}));
  MoreUntil(on_shard0, 1);
  EXPECT_EQ(Data(*merged.events[1].Get("_id")), Data(*on_shard0.events[0].Get("_id")));

  // Tokens of a replica set of its own keep the shorter form.
  ResumePoint plain{Value::Timestamp(5, 1), 3, TokenKind::kEvent};
  EXPECT_EQ(36u, EncodeResumeToken(plain).Get("_data")->str.size());
  for (int32_t shard : {-1, 0, 7, kRouterShard}) {
    for (uint32_t fragment : {0u, 2u}) {
      ResumePoint p{Value::Timestamp(5, 1), 3, TokenKind::kEvent, fragment, shard};
      base::Result<ResumePoint> back = DecodeResumeToken(Value::Doc(EncodeResumeToken(p)));
      ASSERT_TRUE(back) << shard;
      EXPECT_EQ(shard, back->shard);
      EXPECT_EQ(fragment, back->fragment);
      EXPECT_EQ(3u, back->seq);
    }
  }
}

TEST_F(ShardedStreams, DocumentKeyHoldsTheShardKeyInPatternOrder) {
  Start();
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
  struct Case {
    const char* coll;
    Document key;
    Value doc;
    Document document_key;
  };
  std::vector<Case> cases = {
      {"ranged", D({{"a", I(1)}}), Obj({{"_id", I(1)}, {"b", I(2)}, {"a", I(5)}}),
       D({{"a", I(5)}, {"_id", I(1)}})},
      {"hashed", D({{"a", S("hashed")}}), Obj({{"_id", I(2)}, {"a", S("v")}}),
       D({{"a", S("v")}, {"_id", I(2)}})},
      {"dotted", D({{"x.y", I(1)}, {"_id", I(1)}}),
       Obj({{"_id", I(3)}, {"x", Obj({{"z", I(0)}, {"y", I(7)}})}}),
       D({{"x.y", I(7)}, {"_id", I(3)}})},
  };
  for (const Case& c : cases) {
    Ok("admin",
       D({{"shardCollection", S(std::string("db.") + c.coll)}, {"key", Value::Doc(c.key)}}));
  }
  Stream s = Watch(*router_, "db", "", D({{"fullDocument", S("updateLookup")}}));
  for (const Case& c : cases) {
    Ok("db", D({{"insert", S(c.coll)}, {"documents", Arr({c.doc})}}));
  }
  Note();
  MoreUntil(s, cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Value* key = s.events[i].Get("documentKey");
    ASSERT_NE(nullptr, key) << cases[i].coll;
    EXPECT_EQ(EncodeDocument(cases[i].document_key), EncodeDocument(key->doc))
        << cases[i].coll << ": " << ToDebugString(*key);
  }

  // updateLookup finds the document through the router by that key; a delete's key comes from
  // the document as it was.
  Ok("db", D({{"update", S("dotted")},
              {"updates", Arr({Obj({{"q", Obj({{"_id", I(3)}, {"x.y", I(7)}})},
                                    {"u", Obj({{"$set", Obj({{"n", I(1)}})}})}})})}}));
  Ok("db", D({{"delete", S("ranged")},
              {"deletes", Arr({Obj({{"q", Obj({{"a", I(5)}})}, {"limit", I(1)}})})}}));
  Note();
  MoreUntil(s, cases.size() + 2);
  const Document& update = s.events[cases.size()];
  ASSERT_EQ("update", update.Get("operationType")->str);
  const Value* full = update.Get("fullDocument");
  ASSERT_NE(nullptr, full);
  ASSERT_EQ(Type::kDocument, full->type) << ToDebugString(Value::Doc(update));
  EXPECT_EQ(1, full->doc.Get("n")->num);
  const Document& removal = s.events[cases.size() + 1];
  EXPECT_EQ("delete", removal.Get("operationType")->str);
  EXPECT_EQ(EncodeDocument(cases[0].document_key), EncodeDocument(removal.Get("documentKey")->doc));
}

TEST_F(ShardedStreams, OneCatalogOperationIsOneEvent) {
  Start();
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
  Stream db = Watch(*router_, "db", "", D({{"showExpandedEvents", Value::Bool(true)}}));
  Ok("admin", D({{"shardCollection", S("db.h")}, {"key", Obj({{"k", S("hashed")}})}}));
  Stream coll = Watch(*router_, "db", "h");
  Ok("db", D({{"createIndexes", S("h")},
              {"indexes", Arr({Obj({{"key", Obj({{"x", I(1)}})}, {"name", S("x_1")}})})}}));
  Ok("db", D({{"drop", S("h")}}));
  Note();
  MoreUntil(db, 3);
  More(db, 100);  // and nothing more of them
  std::vector<std::string> types;
  for (const Document& ev : db.events) {
    const Value* ns = ev.Get("ns");
    if (ns != nullptr && ns->doc.Get("coll") != nullptr && ns->doc.Get("coll")->str == "h") {
      types.push_back(ev.Get("operationType")->str);
    }
  }
  EXPECT_EQ((std::vector<std::string>{"create", "createIndexes", "drop"}), types);

  // A collection's stream: the drop once, then its invalidate ends it.
  MoreUntil(coll, 2);
  EXPECT_EQ("drop", coll.events[0].Get("operationType")->str);
  EXPECT_EQ("invalidate", coll.events[1].Get("operationType")->str);
  EXPECT_EQ(0, coll.id);
}

// The changes of one commit on two shards share its time: they come together, in shard order,
// and not before both shards have them (a commit seen on one shard only is held back).
TEST_F(ShardedStreams, OneCommitTimeOnTwoShardsComesTogether) {
  Start();
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
  Stream s = Watch(*router_, "db", "c");
  Store& store0 = cluster_->shard(0).data().store;
  Store& store1 = cluster_->shard(1).data().store;
  auto txn = std::make_shared<const ChangeTxn>(
      ChangeTxn{Obj({{"id", Value::Binary(4, std::vector<uint8_t>(16, 7))}}), 3});
  auto add = [](Store& store, int id) {
    Change c;
    c.ns = MakeNamespace("db", "c");
    c.record_id = id;
    c.after = StoredDocument::FromTree(D({{"_id", I(id)}}));
    store.changes().Add(std::move(c));
  };
  Value ts;
  {
    // The commit reaches shard1 first; shard0, where nothing else is written meanwhile, takes
    // it once the stream has looked.
    base::MutexLock lock0(store0.mu);
    base::MutexLock lock1(store1.mu);
    ts = cluster_->config().clock.Tick();
    add(store1, 2);
    store1.changes().Stamp(ts, txn);
  }
  More(s, 100);
  EXPECT_TRUE(s.events.empty()) << "shard0 has not been read past the commit";
  {
    base::MutexLock lock0(store0.mu);
    add(store0, 1);
    store0.changes().Stamp(ts, txn);
  }
  MoreUntil(s, 2);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(Bits(ts), Bits(*s.events[i].Get("clusterTime"))) << i;
    EXPECT_EQ(static_cast<int>(i + 1), s.events[i].Get("documentKey")->doc.Get("_id")->num);
    ASSERT_NE(nullptr, s.events[i].Get("txnNumber"));
    EXPECT_EQ(3, s.events[i].Get("txnNumber")->num);
  }
  EXPECT_LT(Data(*s.events[0].Get("_id")), Data(*s.events[1].Get("_id")));
}

TEST_F(ShardedStreams, OplogNoteRulesOnShardsAndRouters) {
  Start();
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
  uint64_t a = InsertOn(0, "c", Obj({{"_id", I(1)}}));
  uint64_t b = InsertOn(1, "c", Obj({{"_id", I(2)}}));
  ASSERT_LT(a, b);
  auto note = [](RawClient& client, uint64_t max) {
    return Run(client, "admin",
               D({{"appendOplogNote", I(1)}, {"data", Obj({})}, {"maxClusterTime", TsOf(max)}}));
  };
  // A shard compares with its own newest entry, not with the clock another shard moved.
  Document at_newest = note(shards_[0], a);
  EXPECT_EQ(1.0, at_newest.Get("ok")->dbl) << ToDebugString(Value::Doc(at_newest));
  uint64_t n0 = Bits(*at_newest.Get("operationTime"));
  EXPECT_GT(n0, b);
  Document below = note(shards_[0], n0 - 1);
  EXPECT_EQ(209, Code(below));
  EXPECT_EQ(n0, Bits(*below.Get("operationTime"))) << "the refusal tells the newest entry";

  // The router refuses only when every shard did, with the highest time.
  uint64_t n1 = Bits(*note(shards_[1], b).Get("operationTime"));
  ASSERT_GT(n1, n0);
  Document partly = note(*router_, n0);  // shard0 takes it, shard1 refuses
  EXPECT_EQ(1.0, partly.Get("ok")->dbl) << ToDebugString(Value::Doc(partly));
  uint64_t noted = Bits(*partly.Get("operationTime"));
  EXPECT_GT(noted, n1);
  Document refused = note(*router_, n0);  // now below both
  EXPECT_EQ(209, Code(refused)) << ToDebugString(Value::Doc(refused));
  EXPECT_EQ(noted, Bits(*refused.Get("operationTime")));
  Document taken = note(*router_, noted);
  EXPECT_EQ(1.0, taken.Get("ok")->dbl) << ToDebugString(Value::Doc(taken));
}

TEST_F(ShardedStreams, PeriodicNoopsReleaseAnIdleShard) {
  std::atomic<uint32_t> wall{1'900'000'000};
  Start(1, [&wall] { return wall.load(); });
  Ok("admin", D({{"enableSharding", S("db")}, {"primaryShard", S("shard0")}}));
  Stream s = Watch(*router_, "db", "c");
  uint64_t a = InsertOn(0, "c", Obj({{"_id", I(1)}}));
  // Shard1's newest entry is older than the interval once cluster time moves on.
  wall += 5;
  MoreUntil(s, 1);
  EXPECT_EQ(a, Bits(*s.events[0].Get("clusterTime")));
}

}  // namespace sharded_change_stream_test
}  // namespace testcluster
