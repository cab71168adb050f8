// Change streams over a real socket: the events, their resume tokens, resuming, the
// postBatchResumeToken and getMore's wait for data.

#include "testcluster/commands/change_stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testcluster/wire/wire.h"

namespace testcluster {
namespace change_stream_test {

// Opens change streams on a live server, writes through the same or other connections, and
// compares the events, tokens and error codes that come back. The fixture remembers one stream at
// a time: Take stores a reply's cursor id, namespace, post-batch token and events, and More sends
// a getMore for that stored cursor and takes the result again. Tests that follow two streams save
// the ids and put one back into id_ before More. Later helpers replay a history as bytes to
// compare two ways of making events. This function gives 0 for a reply without a code.
int32_t Code(const Document& r) {
  const Value* c = r.Get("code");
  return c != nullptr ? static_cast<int32_t>(c->num) : 0;
}

// An absent field and one that is not a string both give an empty string, so a comparison fails
// cleanly where a direct read of str would go through a null pointer.
std::string Str(const Document& d, std::string_view key) {
  const Value* v = d.Get(key);
  return v != nullptr && v->type == Type::kString ? v->str : "";
}

class ChangeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(ServerOptions()); }

  // (Re)starts the server with these options (and a one-member set) and connects to it.
  void Start(ServerOptions o) {
    // The old connection is closed before its server is stopped, and both are gone before the new
    // server starts. The remembered cursor, token and events are left alone, so a test that
    // restarts must open a new stream before calling More. repl_set is overwritten whatever the
    // caller passed, because change streams need a replica set.
    client_.reset();
    server_.reset();
    o.repl_set = "rs0";
    o.log = log_.log();
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    client_.emplace(Connect());
  }

  RawClient Connect() {
    auto c = RawClient::Connect(server_->port());
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  // Run for commands over many MiB, which take long on a loaded machine.
  Document RunLarge(std::string_view db, Document cmd) {
    // The message is put together by hand, so the database name travels as the $db field. Write
    // gives a value that is true on an error, which explains the EXPECT_FALSE. Every failure on
    // the way back ends in an empty document, and the caller's own checks then decide.
    cmd.Append("$db", Value::String(db));
    EXPECT_FALSE(client_->Write(BuildOpMsg(1000, 0, 0, EncodeDocument(cmd))));
    base::Result<std::vector<uint8_t>> reply = client_->Read(std::chrono::minutes(5));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return Document();
    base::Result<OpMsg> parsed = ParseOpMsg(*reply);
    EXPECT_TRUE(parsed) << parsed.error().Message();
    if (!parsed) return Document();
    base::Result<Document> body = ParseDocument(parsed->body);
    return body ? *body : Document();
  }

  // Opens a stream with these $changeStream options and further stages; the reply.
  Document Watch(std::string_view db, Value target, Document options,
                 std::vector<Value> more = {}) {
    // $changeStream has to be the first stage, so further stages go behind it. The reply is
    // returned without touching the fixture's state, which leaves the caller free to check an
    // error code or to hand the reply to Take.
    std::vector<Value> pipeline{Obj({{"$changeStream", Value::Doc(std::move(options))}})};
    for (Value& v : more) pipeline.push_back(std::move(v));
    return Run(db, D({{"aggregate", std::move(target)},
                      {"pipeline", Value::Array(std::move(pipeline))},
                      {"cursor", Obj({})}}));
  }
  // Opens a collection stream on db.c and remembers its cursor.
  void WatchC(Document options = {}) {
    Document r = Watch("db", S("c"), std::move(options));
    ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(r));
    Take(r, "firstBatch");
  }
  // Records the batch's events, cursor id and postBatchResumeToken.
  void Take(const Document& r, std::string_view key) {
    const Value* cursor = r.Get("cursor");
    ASSERT_NE(cursor, nullptr) << ToDebugString(Value::Doc(r));
    id_ = cursor->doc.Get("id")->num;
    // Cuts at the first dot, since the rest may hold dots itself: db.c gives c, and
    // db.$cmd.aggregate gives $cmd.aggregate, the name a getMore on a whole-database stream must
    // send.
    ns_coll_ = cursor->doc.Get("ns")->str.substr(cursor->doc.Get("ns")->str.find('.') + 1);
    const Value* pbrt = cursor->doc.Get("postBatchResumeToken");
    ASSERT_NE(pbrt, nullptr);
    pbrt_ = pbrt->doc;
    // Events are copied and replace those of the previous batch. The copy matters because r is
    // often a temporary, and a test that needs an earlier event or token must save it before the
    // next Take.
    events_.clear();
    for (const Value* e : cursor->doc.Get(key)->Items()) events_.push_back(e->doc);
  }
  // The short default wait suits tests that have written already: the events are there to be
  // returned, and an empty result costs about 10 ms. The database must be the one the stream was
  // opened on, admin for a deployment stream.
  void More(int64_t max_time_ms = 10, std::string_view db = "db") {
    Take(Run(db, D({{"getMore", Value::Int64(id_)},
                    {"collection", S(ns_coll_)},
                    {"maxTimeMS", Value::Int64(max_time_ms)}})),
         "nextBatch");
  }
  std::vector<std::string> Types() const {
    std::vector<std::string> out;
    for (const Document& e : events_) out.push_back(Str(e, "operationType"));
    return out;
  }
  void Insert(std::string_view coll, int32_t id, std::string_view db = "db") {
    Document r = Run(db, D({{"insert", S(coll)}, {"documents", Arr({Obj({{"_id", I(id)}})})}}));
    ASSERT_EQ(r.Get("n")->num, 1);
  }

  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
  // 0 means that there is no open cursor, which is also what the server returns once a stream has
  // been invalidated.
  int64_t id_ = 0;
  std::string ns_coll_;
  Document pbrt_;
  std::vector<Document> events_;
};

TEST_F(ChangeStreamTest, CollectionEventsEndWithInvalidate) {
  WatchC(D({{"fullDocument", S("updateLookup")}}));
  EXPECT_TRUE(events_.empty());
  ASSERT_NE(id_, 0);
  Insert("c", 1);
  Insert("other", 9);
  Run("db",
      D({{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(1)}})}, {"u", Obj({{"$set", Obj({{"a", I(5)}})}})}})})}}));
  // An update without operators replaces the whole document, so it is reported as a replace and
  // carries the new document itself, not a lookup.
  Run("db", D({{"update", S("c")},
               {"updates", Arr({Obj({{"q", Obj({{"_id", I(1)}})}, {"u", Obj({{"b", I(7)}})}})})}}));
  Run("db", D({{"delete", S("c")}, {"deletes", Arr({Obj({{"q", Obj({})}, {"limit", I(0)}})})}}));
  Run("db", D({{"drop", S("c")}}));
  More();
  EXPECT_EQ(Types(), (std::vector<std::string>{"insert", "update", "replace", "delete", "drop",
                                               "invalidate"}));
  EXPECT_EQ(id_, 0) << "an invalidated stream's cursor is closed";
  ASSERT_EQ(events_.size(), 6u);
  EXPECT_EQ(ToDebugString(*events_[0].Get("fullDocument")), ToDebugString(Obj({{"_id", I(1)}})));
  EXPECT_EQ(ToDebugString(*events_[0].Get("ns")),
            ToDebugString(Obj({{"db", S("db")}, {"coll", S("c")}})));
  EXPECT_EQ(ToDebugString(*events_[1].Get("documentKey")), ToDebugString(Obj({{"_id", I(1)}})));
  EXPECT_EQ(ToDebugString(*events_[1].Get("updateDescription")),
            ToDebugString(Obj({{"updatedFields", Obj({{"a", I(5)}})},
                               {"removedFields", Arr({})},
                               {"truncatedArrays", Arr({})}})));
  // updateLookup reads the document as it is now: already replaced, then deleted.
  EXPECT_EQ(events_[1].Get("fullDocument")->type, Type::kNull);
  EXPECT_EQ(ToDebugString(*events_[2].Get("fullDocument")),
            ToDebugString(Obj({{"_id", I(1)}, {"b", I(7)}})));
  EXPECT_EQ(events_[3].Get("fullDocument"), nullptr);
  for (const Document& e : events_) {
    EXPECT_EQ(e.Get("clusterTime")->type, Type::kTimestamp);
    EXPECT_EQ(e.Get("wallTime")->type, Type::kDateTime);
    // The token begins with the event's cluster time.
    const Value& ts = *e.Get("clusterTime");
    // A timestamp's num holds the seconds in its upper 32 bits and the increment in the lower,
    // which makes 16 hex digits; with the leading 82 that is the first 18 characters. The zero
    // padding and the fixed width are what let tokens be compared as strings, which the loop after
    // this one relies on.
    std::string want = fmt::format("82{:016X}", static_cast<uint64_t>(ts.num));
    EXPECT_EQ(Str(e.Get("_id")->doc, "_data").substr(0, 18), want);
  }
  // Tokens sort in event order.
  for (size_t i = 1; i < events_.size(); ++i) {
    EXPECT_LT(Str(events_[i - 1].Get("_id")->doc, "_data"),
              Str(events_[i].Get("_id")->doc, "_data"));
  }
}

TEST_F(ChangeStreamTest, ResumeAfterStartAfterAndStartAtOperationTime) {
  WatchC();
  Insert("c", 1);
  Document second = Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(2)}})})}}));
  Value second_time = *second.Get("operationTime");
  Run("db", D({{"drop", S("c")}}));
  Insert("c", 3);  // the collection again, after the invalidate
  More();
  ASSERT_EQ(Types(), (std::vector<std::string>{"insert", "insert", "drop", "invalidate"}));
  Value first_token = *events_[0].Get("_id");
  Value drop_token = *events_[2].Get("_id");
  Value invalidate_token = *events_[3].Get("_id");

  // Labels an event by its type and, where it has one, its document's _id: the insert of 2 becomes
  // insert2, while a drop has no documentKey and stays drop.
  auto ids = [&] {
    std::vector<std::string> out;
    for (const Document& e : events_) {
      out.push_back(
          Str(e, "operationType") +
          (e.Get("documentKey") ? ToDebugString(*e.Get("documentKey")->doc.Get("_id")) : ""));
    }
    return out;
  };
  Take(Watch("db", S("c"), D({{"resumeAfter", first_token}})), "firstBatch");
  EXPECT_EQ(ids(), (std::vector<std::string>{"insert2", "drop", "invalidate"}));
  // Resuming after the drop still reports the invalidate that follows it.
  Take(Watch("db", S("c"), D({{"resumeAfter", drop_token}})), "firstBatch");
  EXPECT_EQ(ids(), (std::vector<std::string>{"invalidate"}));
  // startAfter may pass an invalidate and go on with the collection created again under the same
  // name, so the insert of 3 appears and the cursor stays open. The same token given to
  // resumeAfter is refused with 260 at the end of the test.
  Take(Watch("db", S("c"), D({{"startAfter", invalidate_token}})), "firstBatch");
  EXPECT_EQ(ids(), (std::vector<std::string>{"insert3"}));
  EXPECT_NE(id_, 0);
  // The start time is inclusive, unlike a token: the insert made at second_time is the first
  // event.
  Take(Watch("db", S("c"), D({{"startAtOperationTime", second_time}})), "firstBatch");
  EXPECT_EQ(ids(), (std::vector<std::string>{"insert2", "drop", "invalidate"}));

  Document refused = Watch("db", S("c"), D({{"resumeAfter", invalidate_token}}));
  EXPECT_EQ(Code(refused), 260);
}

TEST_F(ChangeStreamTest, PostBatchResumeTokenAdvancesOnAnIdleCollection) {
  WatchC();
  std::string start = Str(pbrt_, "_data");
  // 18 bytes written as hex: one leading byte, 8 of timestamp, 8 of sequence number and one of
  // kind. There is no fragment number, which would add 8 digits.
  ASSERT_EQ(start.size(), 36u);
  // A write elsewhere gives this stream no event but still moves its position forward, so a client
  // that resumes from the token need not go through that part of the history again.
  Insert("other", 1);
  More();
  EXPECT_TRUE(events_.empty());
  EXPECT_GT(Str(pbrt_, "_data"), start);
  Document idle_token = pbrt_;
  Insert("c", 2);
  More();
  ASSERT_EQ(Types(), (std::vector<std::string>{"insert"}));
  // The token of an empty batch resumes after everything before it.
  Take(Watch("db", S("c"), D({{"resumeAfter", Value::Doc(idle_token)}})), "firstBatch");
  EXPECT_EQ(Types(), (std::vector<std::string>{"insert"}));
  // A batch cut by batchSize ends at its last event.
  Insert("c", 3);
  // The idle token lies before both inserts, so two events are waiting and a batchSize of 1 leaves
  // out the second. The token must then be that of the insert of 2; one that pointed further would
  // make a resuming client miss the insert of 3.
  Document r = Run(
      "db", D({{"aggregate", S("c")},
               {"pipeline",
                Arr({Obj({{"$changeStream", Obj({{"resumeAfter", Value::Doc(idle_token)}})}})})},
               {"cursor", Obj({{"batchSize", I(1)}})}}));
  Take(r, "firstBatch");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(ToDebugString(Value::Doc(pbrt_)), ToDebugString(*events_[0].Get("_id")));
}

TEST_F(ChangeStreamTest, GetMoreWaitsForAnInsert) {
  WatchC();
  auto t0 = std::chrono::steady_clock::now();
  More(150);
  EXPECT_TRUE(events_.empty());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(140));
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawClient other = Connect();
    ASSERT_TRUE(
        other.Command("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(1)}})})}})));
  });
  t0 = std::chrono::steady_clock::now();
  More(20000);
  writer.join();
  EXPECT_EQ(Types(), (std::vector<std::string>{"insert"}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// Streams that split one collection's events between them by _id, read while writers write:
// each gets exactly its own events, each once, in the order of their tokens, across batches cut
// by size and getMores that wait.
TEST_F(ChangeStreamTest, SeveralStreamsOverOneHistoryWhileItIsWritten) {
  // 900 inserts, _ids 0 to 899, are divided by _id mod 4, so each stream's share is 3 * 300 / 4 =
  // 225. The product must stay divisible by kStreams, because the check below expects the same
  // count from every stream.
  constexpr int32_t kStreams = 4, kWriters = 3, kEach = 300;
  auto open = [&](RawClient& c, int32_t part) {
    // {$expr: {$eq: [{$mod: ["$documentKey._id", kStreams]}, part]}}, after a $project and with
    // an $addFields, as the sync's readers shape theirs.
    Value slice =
        Obj({{"$eq", Arr({Obj({{"$mod", Arr({S("$documentKey._id"), I(kStreams)})}}), I(part)})}});
    std::vector<Value> pipeline{
        Obj({{"$changeStream", Obj({})}}), Obj({{"$project", Obj({{"wallTime", I(0)}})}}),
        Obj({{"$match", Obj({{"$expr", slice}, {"operationType", S("insert")}})}}),
        Obj({{"$addFields", Obj({{"part", I(part)}})}})};
    // A batchSize of 0 opens the cursor without returning any event. All streams are opened before
    // the first writer starts, so that no insert falls before a stream's beginning.
    base::Result<Document> r = c.Command("db", D({{"aggregate", S("c")},
                                                  {"pipeline", Value::Array(std::move(pipeline))},
                                                  {"cursor", Obj({{"batchSize", I(0)}})}}));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? r->Get("cursor")->doc.Get("id")->num : 0;
  };
  struct Seen {
    std::vector<int64_t> ids;
    std::vector<std::string> tokens;
    std::string error;
  };
  // Given its full size before the threads start, so that each reader can fill its own element
  // without a lock; the main thread looks at them after the joins. readers and cursors are also
  // complete before the first thread, so no reallocation moves an element in use.
  std::vector<Seen> seen(kStreams);
  std::vector<int64_t> cursors;
  std::vector<RawClient> readers;
  for (int32_t p = 0; p < kStreams; ++p) {
    readers.push_back(Connect());
    cursors.push_back(open(readers.back(), p));
  }
  constexpr size_t kPerStream = kWriters * kEach / kStreams;
  std::atomic<int32_t> writing{kWriters};
  std::vector<std::thread> threads;
  for (int32_t w = 0; w < kWriters; ++w) {
    threads.emplace_back([this, w, &writing] {
      RawClient c = Connect();
      for (int32_t i = 0; i < kEach; ++i) {
        // Each writer has its own range, so id / kEach names the writer again afterwards: writer
        // 1's sixth insert has _id 305, and 305 / 300 is 1.
        int32_t id = w * kEach + i;
        base::Result<Document> r =
            c.Command("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(id)}})})}}));
        EXPECT_TRUE(r && r->Get("n")->num == 1);
      }
      writing.fetch_sub(1);
    });
  }
  for (int32_t p = 0; p < kStreams; ++p) {
    threads.emplace_back([&, p] {
      Seen& out = seen[p];
      // Reads until it has its share or, once the writers are done, a getMore finds nothing.
      while (out.ids.size() < kPerStream) {
        // Read before the getMore, and the order matters. If the writers had finished by then, an
        // empty batch proves that nothing is left. Asked afterwards, the last insert could land
        // between the empty reply and the check, and the reader would stop without it.
        bool written = writing.load() == 0;
        base::Result<Document> r =
            readers[p].Command("db", D({{"getMore", Value::Int64(cursors[p])},
                                        {"collection", S("c")},
                                        {"batchSize", I(7)},
                                        {"maxTimeMS", I(200)}}));
        // The error is stored for the main thread, which reports it under the stream's number. The
        // return also keeps the code below from reading a cursor that an error reply lacks.
        if (!r || r->Get("ok")->AsDouble() != 1) {
          out.error = r ? ToDebugString(Value::Doc(*r)) : r.error().Message();
          return;
        }
        std::vector<const Value*> batch = r->Get("cursor")->doc.Get("nextBatch")->Items();
        if (batch.empty() && written) return;
        for (const Value* e : batch) {
          out.ids.push_back(e->doc.Get("documentKey")->doc.Get("_id")->num);
          out.tokens.push_back(Str(e->doc.Get("_id")->doc, "_data"));
          EXPECT_EQ(e->doc.Get("part")->num, p);
          EXPECT_EQ(e->doc.Get("wallTime"), nullptr);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int64_t> all;
  for (int32_t p = 0; p < kStreams; ++p) {
    SCOPED_TRACE(fmt::format("stream {}", p));
    ASSERT_EQ(seen[p].error, "");
    EXPECT_EQ(seen[p].ids.size(), kPerStream);
    for (int64_t id : seen[p].ids) EXPECT_EQ(id % kStreams, p);
    EXPECT_TRUE(std::is_sorted(seen[p].tokens.begin(), seen[p].tokens.end()));
    EXPECT_EQ(std::adjacent_find(seen[p].tokens.begin(), seen[p].tokens.end()),
              seen[p].tokens.end());
    // One writer's inserts reach every stream in the order it made them.
    for (int32_t w = 0; w < kWriters; ++w) {
      std::vector<int64_t> mine;
      for (int64_t id : seen[p].ids) {
        if (id / kEach == w) mine.push_back(id);
      }
      EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    }
    all.insert(all.end(), seen[p].ids.begin(), seen[p].ids.end());
  }
  // Across streams the order is not defined, so the ids are sorted first. Being 900 in number and
  // equal to their own index, they show that no insert was lost, repeated or given to two streams.
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kWriters * kEach));
  for (int32_t i = 0; i < kWriters * kEach; ++i) EXPECT_EQ(all[i], i);
}

// Getmores that wait while writers write: every write comes back once and in order, and each
// batch's postBatchResumeToken lies at or after its last event and before the next batch's first.
TEST_F(ChangeStreamTest, WaitingGetMoresReturnEveryWriteInOrderUnderTheirTokens) {
  constexpr int32_t kWriters = 2, kEach = 200;
  WatchC();
  std::atomic<int32_t> writing{kWriters};
  std::vector<std::thread> writers;
  for (int32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back([this, w, &writing] {
      RawClient c = Connect();
      for (int32_t i = 0; i < kEach; ++i) {
        base::Result<Document> r = c.Command(
            "db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(w * kEach + i)}})})}}));
        EXPECT_TRUE(r && r->Get("n")->num == 1);
      }
      writing.fetch_sub(1);
    });
  }
  std::vector<int64_t> ids;
  // Starts empty, and an empty string sorts before every token, so the comparisons in the first
  // round pass without a special case.
  std::string last_pbrt;  // of the batch before
  while (ids.size() < static_cast<size_t>(kWriters * kEach)) {
    // As in the test above, the flag is taken before the getMore so that an empty batch after it
    // really means the end. On a lost event the loop then breaks, the writers are joined and the
    // count check fails, instead of the loop running on.
    const bool written = writing.load() == 0;
    More(200);
    if (events_.empty() && written) break;
    const std::string pbrt = Str(pbrt_, "_data");
    EXPECT_GE(pbrt, last_pbrt);
    for (const Document& e : events_) {
      const std::string token = Str(e.Get("_id")->doc, "_data");
      // An event at or before the previous batch's token would be missed by a client that resumed
      // from that token. The check below guards the other side: the batch's token may not lie
      // before an event it carries, or a resume would repeat that event.
      EXPECT_GT(token, last_pbrt);
      EXPECT_LE(token, pbrt);
      ids.push_back(e.Get("documentKey")->doc.Get("_id")->num);
    }
    last_pbrt = pbrt;
  }
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kWriters * kEach));
  for (int32_t w = 0; w < kWriters; ++w) {
    std::vector<int64_t> mine;
    for (int64_t id : ids) {
      if (id / kEach == w) mine.push_back(id);
    }
    ASSERT_EQ(mine.size(), static_cast<size_t>(kEach));
    for (int32_t i = 0; i < kEach; ++i) EXPECT_EQ(mine[i], w * kEach + i);
  }
}

TEST_F(ChangeStreamTest, DatabaseAndDeploymentStreams) {
  Document db_stream = Watch("db", I(1), {});
  ASSERT_EQ(db_stream.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(db_stream));
  EXPECT_EQ(db_stream.Get("cursor")->doc.Get("ns")->str, "db.$cmd.aggregate");
  // Saved because the fixture holds one stream at a time. Both ids are put back into id_ in turn
  // below, with $cmd.aggregate as the collection name, since these streams belong to no single
  // collection.
  int64_t db_id = db_stream.Get("cursor")->doc.Get("id")->num;
  Document all = Watch("admin", I(1), D({{"allChangesForCluster", Value::Bool(true)}}));
  ASSERT_EQ(all.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(all));
  int64_t all_id = all.Get("cursor")->doc.Get("id")->num;

  Insert("a", 1);
  Insert("b", 2, "elsewhere");
  ASSERT_EQ(
      Run("admin", D({{"renameCollection", S("db.a")}, {"to", S("db.z")}})).Get("ok")->AsDouble(),
      1);
  Run("db", D({{"dropDatabase", I(1)}}));

  id_ = db_id;
  ns_coll_ = "$cmd.aggregate";
  // The insert into elsewhere is left out here and shows up in the deployment's list. dropDatabase
  // first reports the drop of the collection it removes, by then called z, and the database stream
  // closes with an invalidate.
  More();
  EXPECT_EQ(Types(),
            (std::vector<std::string>{"insert", "rename", "drop", "dropDatabase", "invalidate"}));
  ASSERT_GE(events_.size(), 2u);
  EXPECT_EQ(ToDebugString(*events_[1].Get("to")),
            ToDebugString(Obj({{"db", S("db")}, {"coll", S("z")}})));
  EXPECT_EQ(id_, 0);

  id_ = all_id;
  More(10, "admin");
  EXPECT_EQ(Types(),
            (std::vector<std::string>{"insert", "insert", "rename", "drop", "dropDatabase"}));
  EXPECT_NE(id_, 0) << "a deployment stream is never invalidated";
}

TEST_F(ChangeStreamTest, RefusesWhatItCannotServe) {
  struct Case {
    const char* name;
    std::string_view db;
    Value target;
    Document options;
    std::vector<Value> more;
    int32_t code;
  };
  // Has the length of a whole event's token, 36 digits. The case that uses it is refused for
  // naming two starting points at once; with Timestamp(1, 1) alone the last case gets 286, so the
  // conflict is noticed before the position is looked up.
  Value token = Obj({{"_data", S("82" + std::string(34, 'F'))}});
  const Case cases[] = {
      {"unknown field", "db", S("c"), D({{"bogus", I(1)}}), {}, 40415},
      {"fullDocument required", "db", S("c"), D({{"fullDocument", S("required")}}), {}, 238},
      {"fullDocument unknown", "db", S("c"), D({{"fullDocument", S("everything")}}), {}, 2},
      {"before-change images",
       "db",
       S("c"),
       D({{"fullDocumentBeforeChange", S("required")}}),
       {},
       238},
      {"expanded events not a bool", "db", S("c"), D({{"showExpandedEvents", I(1)}}), {}, 14},
      {"two resume options",
       "db",
       S("c"),
       D({{"startAtOperationTime", Value::Timestamp(1, 1)}, {"startAfter", token}}),
       {},
       40674},
      {"cluster stream off admin",
       "db",
       I(1),
       D({{"allChangesForCluster", Value::Bool(true)}}),
       {},
       73},
      {"database stream on admin", "admin", I(1), {}, {}, 73},
      {"a stage it lacks", "db", S("c"), {}, {Obj({{"$group", Obj({{"_id", I(1)}})}})}, 238},
      {"not first", "db", S("c"), {}, {Obj({{"$changeStream", Obj({})}})}, 40602},
      {"time before the history",
       "db",
       S("c"),
       D({{"startAtOperationTime", Value::Timestamp(1, 1)}}),
       {},
       286},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(Watch(c.db, c.target, c.options, c.more)), c.code);
  }
}

TEST_F(ChangeStreamTest, MalformedResumeTokensAreErrors) {
  Insert("c", 1);
  struct Case {
    const char* name;
    Value token;
    int32_t code;
  };
  // Two groups. Tokens that can't be decoded give 40647: a wrong container, a wrong length, digits
  // that are not hex, a first byte other than 82, an undefined kind, a fragment number of 0 or one
  // on an invalidate. Tokens that decode but point to a change the history doesn't have give 280.
  // An event token has 36 digits, one with a fragment 44, so 82 and 35 zeros fail for the odd
  // length.
  const Case cases[] = {
      {"not a document", S("abc"), 40647},
      {"no _data", Obj({}), 40647},
      {"_data not a string", Obj({{"_data", I(3)}}), 40647},
      {"short", Obj({{"_data", S("8211")}}), 40647},
      {"odd length", Obj({{"_data", S("82" + std::string(35, '0'))}}), 40647},
      {"not hex", Obj({{"_data", S("82" + std::string(34, 'Z'))}}), 40647},
      {"not a time", Obj({{"_data", S("81" + std::string(34, '0'))}}), 40647},
      {"unknown kind", Obj({{"_data", S("82" + std::string(32, '0') + "07")}}), 40647},
      {"fragment 0", Obj({{"_data", S("82" + std::string(32, '0') + "0000000000")}}), 40647},
      {"fragment of an invalidate", Obj({{"_data", S("82" + std::string(32, '0') + "0100000001")}}),
       40647},
      {"from the future", Obj({{"_data", S("82" + std::string(16, '0') + "00000000FFFFFFFF00")}}),
       280},
      {"time does not match",
       Obj({{"_data", S("82" + std::string(16, '0') + "000000000000000100")}}), 280},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(Watch("db", S("c"), D({{"resumeAfter", c.token}}))), c.code);
    EXPECT_EQ(Code(Watch("db", S("c"), D({{"startAfter", c.token}}))), c.code);
  }
}

TEST_F(ChangeStreamTest, StagesFilterEventsButKeepTheirToken) {
  Document r = Watch("db", S("c"), {}, {Obj({{"$match", Obj({{"operationType", S("delete")}})}})});
  Take(r, "firstBatch");
  Insert("c", 1);
  Run("db", D({{"delete", S("c")}, {"deletes", Arr({Obj({{"q", Obj({})}, {"limit", I(0)}})})}}));
  More();
  EXPECT_EQ(Types(), (std::vector<std::string>{"delete"}));

  Take(Watch("db", S("c"), {}, {Obj({{"$project", Obj({{"_id", I(0)}})}})}), "firstBatch");
  Insert("c", 2);
  // The stage above removed _id, where the event keeps its resume token. A stream without tokens
  // could not be resumed, so the getMore that meets such an event fails with 280; opening the
  // stream was still allowed.
  Document failed =
      Run("db", D({{"getMore", Value::Int64(id_)}, {"collection", S("c")}, {"maxTimeMS", I(10)}}));
  EXPECT_EQ(Code(failed), 280);
}

// A stage that fails on one event fails the getMore that reaches that event, not one whose
// batch ends before it, and the events before it go out; whether the stages name the token
// (so the stream runs them an event at a time) or not (the events read together in one run).
TEST_F(ChangeStreamTest, AStageFailsOnlyTheBatchThatReachesItsEvent) {
  for (bool name_the_token : {false, true}) {
    SCOPED_TRACE(name_the_token ? "stages naming _id" : "stages not naming _id");
    ASSERT_NO_FATAL_FAILURE(Start(ServerOptions()));
    // {$mod: [n, d]} fails for the document whose d is 0.
    Document match =
        D({{"$expr",
            Obj({{"$eq", Arr({Obj({{"$mod", Arr({S("$fullDocument.n"), S("$fullDocument.d")})}}),
                              I(0)})}})}});
    // True for every event, so the filter's result doesn't change. It is there to name _id, which
    // picks the one-at-a-time way described above.
    if (name_the_token) match.Append("_id", Obj({{"$exists", Value::Bool(true)}}));
    std::vector<Value> pipeline{Obj({{"$changeStream", Obj({})}}),
                                Obj({{"$match", Value::Doc(std::move(match))}})};
    Document r = Run("db", D({{"aggregate", S("c")},
                              {"pipeline", Value::Array(std::move(pipeline))},
                              {"cursor", Obj({{"batchSize", I(0)}})}}));
    ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(r));
    int64_t id = r.Get("cursor")->doc.Get("id")->num;
    // n = 2 * i with d = 2 matches; d = 3 for i = 2 drops that event; d = 0 for i = 4 fails.
    for (int32_t i = 1; i <= 5; ++i) {
      // What follows from these values: 2 mod 2 is 0 and matches, 4 mod 3 is 1 and is dropped, 6
      // mod 2 is 0 and matches, 8 mod 0 is an error. So the first getMore of one event gives 1,
      // the second passes over 2 and gives 3, and the third runs into 4.
      int32_t d = i == 4 ? 0 : i == 2 ? 3 : 2;
      Run("db", D({{"insert", S("c")},
                   {"documents", Arr({Obj({{"_id", I(i)}, {"n", I(2 * i)}, {"d", I(d)}})})}}));
    }
    auto more = [&](int32_t batch) {
      return Run("db", D({{"getMore", Value::Int64(id)},
                          {"collection", S("c")},
                          {"batchSize", I(batch)},
                          {"maxTimeMS", I(10)}}));
    };
    auto ids = [](const Document& reply) {
      std::vector<int64_t> out;
      for (const Value* e : reply.Get("cursor")->doc.Get("nextBatch")->Items()) {
        out.push_back(e->doc.Get("documentKey")->doc.Get("_id")->num);
      }
      return out;
    };
    Document first = more(1);
    ASSERT_EQ(first.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(first));
    EXPECT_EQ(ids(first), (std::vector<int64_t>{1}));
    Document second = more(1);
    ASSERT_EQ(second.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(second));
    EXPECT_EQ(ids(second), (std::vector<int64_t>{3})) << "the event of 2 is dropped";
    Document failed = more(10);
    EXPECT_EQ(Code(failed), 16610) << ToDebugString(Value::Doc(failed));
  }
}

TEST(ResumeToken, BytesMatchTheFixtures) {
  struct Case {
    const char* name;
    ResumePoint point;
    const char* data;
  };
  // The digits are laid out as 82, 8 of seconds, 8 of increment, 16 of sequence number, 2 of kind
  // (00 event, 01 invalidate, 02 high water) and, for a fragment, 8 of its number, all with the
  // highest byte first. The sequence number 77 is therefore 000000000000004D. Byte order and width
  // must stay as they are, because string order has to match event order.
  const Case cases[] = {
      {"an event",
       {Value::Timestamp(0x12345678, 9), 77, TokenKind::kEvent},
       "82"
       "12345678"
       "00000009"
       "000000000000004D"
       "00"},
      {"an invalidate",
       {Value::Timestamp(0x12345678, 9), 77, TokenKind::kInvalidate},
       "82"
       "12345678"
       "00000009"
       "000000000000004D"
       "01"},
      {"a high-water mark",
       {Value::Timestamp(0xFFFFFFFF, 0xABCDEF01), 0, TokenKind::kHighWater},
       "82"
       "FFFFFFFF"
       "ABCDEF01"
       "0000000000000000"
       "02"},
      {"the second fragment of an event",
       {Value::Timestamp(1, 2), 0x0102030405060708, TokenKind::kEvent, 2},
       "82"
       "00000001"
       "00000002"
       "0102030405060708"
       "00"
       "00000002"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document token = EncodeResumeToken(c.point);
    EXPECT_EQ(token.Get("_data")->str, c.data);
    base::Result<ResumePoint> back = DecodeResumeToken(Value::Doc(token));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(back->ts.num, c.point.ts.num);
    EXPECT_EQ(back->seq, c.point.seq);
    EXPECT_EQ(back->kind, c.point.kind);
    EXPECT_EQ(back->fragment, c.point.fragment);
  }
  // Lower-case digits are read too.
  EXPECT_TRUE(DecodeResumeToken(Obj({{"_data", S("82"
                                                 "1234567800000009000000000000004d00")}})));
}

// The same id on each call, so that commands sent separately belong to one session and the events
// can be compared with it.
Value Lsid() {
  uint8_t id[16] = {1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  return Obj({{"id", Value::Binary(4, id)}});
}

Value True() { return Value::Bool(true); }

// A missing field prints as (none) and a field holding null as null, a difference several tests
// below depend on.
std::string Dump(const Value* v) { return v != nullptr ? ToDebugString(*v) : "(none)"; }

TEST_F(ChangeStreamTest, TransactionAndRetryableWriteEventsNameTheirSession) {
  WatchC();
  Insert("c", 1);
  Document retryable = D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(2)}})})}});
  retryable.Append("lsid", Lsid()).Append("txnNumber", Value::Int64(1));
  ASSERT_EQ(Run("db", retryable).Get("n")->num, 1);
  for (int32_t id : {3, 4}) {
    Document in_txn = D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(id)}})})}});
    in_txn.Append("lsid", Lsid()).Append("txnNumber", Value::Int64(2));
    // Only the first statement starts the transaction; sending it again for 4 would ask for a new
    // one under the same number. The transaction uses number 2 because number 1 was spent on the
    // retryable write in the same session, and the numbers must rise.
    if (id == 3) in_txn.Append("startTransaction", True());
    in_txn.Append("autocommit", Value::Bool(false));
    ASSERT_EQ(Run("db", in_txn).Get("ok")->AsDouble(), 1);
  }
  Document commit = D({{"commitTransaction", I(1)}});
  commit.Append("lsid", Lsid())
      .Append("txnNumber", Value::Int64(2))
      .Append("autocommit", Value::Bool(false));
  ASSERT_EQ(Run("admin", commit).Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(commit));
  More();
  ASSERT_EQ(Types(), (std::vector<std::string>{"insert", "insert", "insert", "insert"}));
  EXPECT_EQ(events_[0].Get("lsid"), nullptr) << "a write outside a session names none";
  EXPECT_EQ(events_[0].Get("txnNumber"), nullptr);
  for (size_t i = 1; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Dump(events_[i].Get("lsid")), ToDebugString(Lsid()));
    ASSERT_NE(events_[i].Get("txnNumber"), nullptr);
    EXPECT_EQ(events_[i].Get("txnNumber")->type, Type::kInt64);
    // The event at 1 is the retryable insert with number 1; those at 2 and 3 come from the
    // transaction with number 2. The loop starts at 1 because the event at 0 was written without a
    // session.
    EXPECT_EQ(events_[i].Get("txnNumber")->num, i == 1 ? 1 : 2);
  }
  // The transaction's events share its commit's time and keep tokens of their own, in order.
  EXPECT_EQ(events_[2].Get("clusterTime")->num, events_[3].Get("clusterTime")->num);
  EXPECT_LT(Str(events_[2].Get("_id")->doc, "_data"), Str(events_[3].Get("_id")->doc, "_data"));
  EXPECT_EQ(Str(events_[2].Get("_id")->doc, "_data").substr(0, 18),
            Str(events_[3].Get("_id")->doc, "_data").substr(0, 18));
  // Resuming between them gives the second alone.
  Take(Watch("db", S("c"), D({{"resumeAfter", *events_[2].Get("_id")}})), "firstBatch");
  // The two inserts have one timestamp, so the position must come from the sequence number in the
  // token. A resume that went by time alone would repeat 3 or lose 4.
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(Dump(events_[0].Get("documentKey")), ToDebugString(Obj({{"_id", I(4)}})));
}

TEST_F(ChangeStreamTest, PostBatchTokensFollowTheClockAndNeverMoveBack) {
  Take(Watch("db", S("c"), {}, {Obj({{"$match", Obj({{"operationType", S("delete")}})}})}),
       "firstBatch");
  std::string last = Str(pbrt_, "_data");
  for (int32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Kept for its operationTime, which the batch token must reach exactly even though the filter
    // lets no event through.
    Document w = Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(i)}})})}}));
    More();
    EXPECT_TRUE(events_.empty()) << "the filter leaves the inserts out";
    std::string now = Str(pbrt_, "_data");
    // 0x82 and the time of the write just made: the position moved past it.
    EXPECT_EQ(now.substr(0, 18),
              fmt::format("82{:016X}", static_cast<uint64_t>(w.Get("operationTime")->num)));
    EXPECT_GT(now, last);
    last = now;
    More();
    EXPECT_GE(Str(pbrt_, "_data"), last) << "an idle batch's token never goes back";
  }
}

// The collection's UUID as listCollections reports it.
Value UuidOf(RawClient& client, std::string_view coll) {
  base::Result<Document> r =
      client.Command("db", D({{"listCollections", I(1)}, {"filter", Obj({{"name", S(coll)}})}}));
  if (!r) return Value::Null();
  for (const Value* c : r->Get("cursor")->doc.Get("firstBatch")->Items()) {
    // The filter on the exact name leaves at most one row, so the first is returned. No row, like
    // a failed command, gives null.
    return *c->doc.Get("info")->doc.Get("uuid");
  }
  return Value::Null();
}

TEST_F(ChangeStreamTest, CollectionUuidFromVersionSixOn) {
  struct Case {
    const char* version;
    bool uuid;
    int32_t expanded_code;  // of showExpandedEvents and showSystemEvents
  };
  // On 5.0.0 events lack collectionUUID and the three options tried at the end are unknown fields,
  // 40415. showRawUpdateDescription is accepted on all three versions, since the stream is opened
  // with it each time.
  const Case cases[] = {{"5.0.0", false, 40415}, {"6.0.0", true, 0}, {"7.0.0", true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    ServerOptions o;
    o.version = c.version;
    ASSERT_NO_FATAL_FAILURE(Start(o));
    WatchC(D({{"showRawUpdateDescription", True()}}));
    Insert("c", 1);
    // Taken before the rename, while the collection can still be found under the name c.
    Value uuid = UuidOf(*client_, "c");
    ASSERT_EQ(uuid.type, Type::kBinary);
    Run("admin", D({{"renameCollection", S("db.c")}, {"to", S("db.d")}}));
    More();
    ASSERT_EQ(Types(), (std::vector<std::string>{"insert", "rename", "invalidate"}));
    for (size_t i = 0; i < 2; ++i) {
      const Value* got = events_[i].Get("collectionUUID");
      EXPECT_EQ(Dump(got), c.uuid ? ToDebugString(uuid) : "(none)");
      if (got != nullptr) {
        EXPECT_EQ(got->subtype, 4);
      }
    }
    EXPECT_EQ(events_[2].Get("collectionUUID"), nullptr);
    for (const char* field :
         {"showExpandedEvents", "showSystemEvents", "matchCollectionUUIDForUpdateLookup"}) {
      SCOPED_TRACE(field);
      EXPECT_EQ(Code(Watch("db", S("c"), D({{field, True()}}))), c.expanded_code);
    }
  }
}

TEST_F(ChangeStreamTest, ExpandedEventsDescribeTheCatalogChanges) {
  Document expanded = Watch("db", I(1), D({{"showExpandedEvents", True()}}));
  ASSERT_EQ(expanded.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(expanded));
  int64_t expanded_id = expanded.Get("cursor")->doc.Get("id")->num;
  // Both streams are open before the first change and read the same history at the end, which
  // makes the difference between their lists the effect of the option.
  Document plain = Watch("db", I(1), {});
  int64_t plain_id = plain.Get("cursor")->doc.Get("id")->num;

  auto ok = [&](std::string_view db, Document cmd) {
    Document r = Run(db, cmd);
    ASSERT_EQ(r.Get("ok")->AsDouble(), 1)
        << ToDebugString(Value::Doc(cmd)) << " " << ToDebugString(Value::Doc(r));
  };
  ok("db", D({{"create", S("k")}, {"capped", True()}, {"size", I(4096)}, {"max", I(10)}}));
  // Must be read now: the rename below drops this collection, and its UUID is then needed to check
  // dropTarget in the rename's event.
  Value k_uuid = UuidOf(*client_, "k");
  Insert("i", 1);  // creates i
  Value i_uuid = UuidOf(*client_, "i");
  Value index =
      Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a_1")}, {"expireAfterSeconds", I(60)}});
  ok("db", D({{"createIndexes", S("i")}, {"indexes", Arr({index})}}));
  ok("db", D({{"dropIndexes", S("i")}, {"index", S("a_1")}}));
  // What a collMod records, written as it would write it.
  Value modified = Obj({{"index", Obj({{"name", S("_id_")}, {"hidden", True()}})}});
  {
    // Writes straight into the server's state rather than through a command. The change is
    // recorded and then stamped with a fresh clock tick, both while the store's mutex is held, so
    // that it gets its place in the history between the dropIndexes and the create of the view.
    ServerState& state = server_->StateForTest();
    base::MutexLock lock(state.store.mu);
    state.store.GetCollection("db", "i")->ReportCatalogChange(ChangeKind::kModify, modified.doc);
    state.store.changes().Stamp(state.clock.Tick());
  }
  ok("db", D({{"create", S("v")}, {"viewOn", S("i")}, {"pipeline", Arr({})}}));
  ok("admin", D({{"renameCollection", S("db.i")}, {"to", S("db.k")}, {"dropTarget", True()}}));
  ok("db", D({{"dropDatabase", I(1)}}));

  // The specification as events show it: the index sent to createIndexes with v: 2 put in front.
  // Field order counts, because documents are compared by their printed form.
  Value spec = Obj({{"v", I(2)},
                    {"key", Obj({{"a", I(1)}})},
                    {"name", S("a_1")},
                    {"expireAfterSeconds", I(60)}});
  struct Want {
    const char* type;
    const char* coll;
    Value uuid;
    const char* ns_type;
    Value description;
  };
  const Value none = Value::Null();
  // A null entry means the field must be absent, so the view v has no UUID. After the rename the
  // name k belongs to the former i, so the drop of k carries i_uuid, and k_uuid appears as the
  // rename's dropTarget. Dropping the database reports a drop for k and none for the view.
  const Want want[] = {
      {"create", "k", k_uuid, "collection",
       Obj({{"capped", True()}, {"size", I(4096)}, {"max", I(10)}})},
      {"create", "i", i_uuid, "collection", Obj({})},
      {"insert", "i", i_uuid, nullptr, none},
      {"createIndexes", "i", i_uuid, "collection", Obj({{"indexes", Arr({spec})}})},
      {"dropIndexes", "i", i_uuid, "collection", Obj({{"indexes", Arr({spec})}})},
      {"modify", "i", i_uuid, "collection", modified},
      {"create", "v", none, "view", Obj({{"viewOn", S("i")}, {"pipeline", Arr({})}})},
      {"rename", "i", i_uuid, "collection",
       Obj({{"to", Obj({{"db", S("db")}, {"coll", S("k")}})}, {"dropTarget", k_uuid}})},
      {"drop", "k", i_uuid, "collection", none},
      {"dropDatabase", nullptr, none, nullptr, none},
      {"invalidate", nullptr, none, nullptr, none},
  };
  id_ = expanded_id;
  ns_coll_ = "$cmd.aggregate";
  More();
  ASSERT_EQ(events_.size(), std::size(want)) << ToDebugString(Value::Array([&] {
    std::vector<Value> v;
    for (const Document& e : events_) v.push_back(Value::Doc(e));
    return v;
  }()));
  for (size_t i = 0; i < std::size(want); ++i) {
    const Want& w = want[i];
    const Document& e = events_[i];
    SCOPED_TRACE(fmt::format("{} {}", i, w.type));
    EXPECT_EQ(Str(e, "operationType"), w.type);
    if (w.coll != nullptr) {
      EXPECT_EQ(Dump(e.Get("ns")), ToDebugString(Obj({{"db", S("db")}, {"coll", S(w.coll)}})));
    }
    EXPECT_EQ(Dump(e.Get("collectionUUID")),
              w.uuid.type == Type::kNull ? "(none)" : ToDebugString(w.uuid));
    EXPECT_EQ(Dump(e.Get("nsType")), w.ns_type != nullptr ? ToDebugString(S(w.ns_type)) : "(none)");
    EXPECT_EQ(Dump(e.Get("operationDescription")),
              w.description.type == Type::kNull ? "(none)" : ToDebugString(w.description));
  }
  // Without the option the stream reports what it always did.
  id_ = plain_id;
  // Of the eleven changes the plain stream shows five: creates, index changes and the modify are
  // left out, and the rest lose their extra fields.
  More();
  EXPECT_EQ(Types(),
            (std::vector<std::string>{"insert", "rename", "drop", "dropDatabase", "invalidate"}));
  for (const Document& e : events_) {
    EXPECT_EQ(e.Get("operationDescription"), nullptr);
    EXPECT_EQ(e.Get("nsType"), nullptr);
  }
}

// A rename into another database reaches a stream as changes that each stay in one database:
// the copy's create and indexes and an insert per document in the target database, the copy's
// rename onto the target name (replacing a target that existed), and the source's drop. The
// documents, indexes and options arrive; the source is gone.
TEST_F(ChangeStreamTest, RenameIntoAnotherDatabaseIsACopyARenameAndADrop) {
  auto ok = [&](std::string_view db, Document cmd) {
    Document r = Run(db, cmd);
    ASSERT_EQ(r.Get("ok")->AsDouble(), 1)
        << ToDebugString(Value::Doc(cmd)) << " " << ToDebugString(Value::Doc(r));
  };
  for (bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists ? "onto an existing target" : "onto a new name");
    ASSERT_NO_FATAL_FAILURE(Start(ServerOptions()));
    ok("db", D({{"create", S("c")}, {"validator", Obj({{"a", Obj({{"$gte", I(0)}})}})}}));
    ok("db", D({{"createIndexes", S("c")},
                {"indexes", Arr({Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a_1")}})})}}));
    ok("db", D({{"insert", S("c")},
                {"documents",
                 Arr({Obj({{"_id", I(1)}, {"a", I(5)}}), Obj({{"_id", I(2)}, {"a", I(6)}})})}}));
    // Creates the target beforehand with a document of its own. Its absence from the result at the
    // end shows that the target was replaced, not merged into.
    if (target_exists) Insert("t", 9, "other");
    Value target_uuid = Value::Null();
    if (target_exists) {
      Document r = Run("other", D({{"listCollections", I(1)}}));
      target_uuid =
          *r.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc.Get("info")->doc.Get("uuid");
    }
    Document watch =
        Watch("admin", I(1), D({{"allChangesForCluster", True()}, {"showExpandedEvents", True()}}));
    ASSERT_EQ(watch.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(watch));
    Take(watch, "firstBatch");
    Document cmd = D({{"renameCollection", S("db.c")}, {"to", S("other.t")}});
    // Without dropTarget an existing target is refused before anything is copied.
    if (target_exists) {
      // The refused attempt must leave nothing behind in the stream either: the event list checked
      // below holds exactly the six events of the attempt that succeeds.
      EXPECT_EQ(Run("admin", cmd).Get("code")->num, 48);
      cmd.Append("dropTarget", True());
    }
    ok("admin", cmd);

    More(10, "admin");
    ASSERT_EQ(Types(), (std::vector<std::string>{"create", "createIndexes", "insert", "insert",
                                                 "rename", "drop"}))
        << ToDebugString(Value::Array([&] {
             std::vector<Value> v;
             for (const Document& e : events_) v.push_back(Value::Doc(e));
             return v;
           }()));
    // Points into events_, so it stays valid until the next Take. The temporary name is not
    // predicted, just required to be the same in the first five events and to differ from t. The
    // rename is among them because its ns is the name before the rename.
    const Value* temp = events_[0].Get("ns")->doc.Get("coll");
    for (size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(Str(events_[i].Get("ns")->doc, "db"), "other");
      EXPECT_EQ(Str(events_[i].Get("ns")->doc, "coll"), temp->str);
      EXPECT_EQ(Dump(events_[i].Get("collectionUUID")), Dump(events_[0].Get("collectionUUID")));
    }
    EXPECT_NE(temp->str, "t");
    EXPECT_EQ(Dump(events_[0].Get("operationDescription")->doc.Get("validator")),
              ToDebugString(Obj({{"a", Obj({{"$gte", I(0)}})}})));
    EXPECT_EQ(Dump(events_[3].Get("fullDocument")),
              ToDebugString(Obj({{"_id", I(2)}, {"a", I(6)}})));
    Document to = D({{"to", Obj({{"db", S("other")}, {"coll", S("t")}})}});
    // A rename that replaced something names the UUID of what it dropped; onto a new name the
    // field is absent, and the printed forms would differ if it were there.
    if (target_exists) to.Append("dropTarget", target_uuid);
    EXPECT_EQ(Dump(events_[4].Get("operationDescription")), ToDebugString(Value::Doc(to)));
    EXPECT_EQ(Dump(events_[5].Get("ns")), ToDebugString(Obj({{"db", S("db")}, {"coll", S("c")}})));

    Document found = Run("other", D({{"find", S("t")}}));
    EXPECT_EQ(found.Get("cursor")->doc.Get("firstBatch")->Items().size(), 2u);
    Document indexes = Run("other", D({{"listIndexes", S("t")}}));
    // The two are _id_ and a_1. The listing after it holds one collection, so the temporary name
    // is gone from the target database.
    EXPECT_EQ(indexes.Get("cursor")->doc.Get("firstBatch")->Items().size(), 2u);
    Document listed = Run("other", D({{"listCollections", I(1)}}));
    ASSERT_EQ(listed.Get("cursor")->doc.Get("firstBatch")->Items().size(), 1u);
    EXPECT_EQ(Dump(listed.Get("cursor")->doc.Get("firstBatch")->Items()[0]->doc.Get("options")),
              ToDebugString(Obj({{"validator", Obj({{"a", Obj({{"$gte", I(0)}})}})}})));
    EXPECT_EQ(Run("db", D({{"listCollections", I(1)}}))
                  .Get("cursor")
                  ->doc.Get("firstBatch")
                  ->Items()
                  .size(),
              0u);
  }
}

TEST_F(ChangeStreamTest, SystemCollectionsOnlyWithShowSystemEvents) {
  Document with = Watch("db", I(1), D({{"showSystemEvents", True()}}));
  int64_t with_id = with.Get("cursor")->doc.Get("id")->num;
  Document without = Watch("db", I(1), {});
  int64_t without_id = without.Get("cursor")->doc.Get("id")->num;
  Insert("system.js", 1);
  Insert("c", 2);
  ns_coll_ = "$cmd.aggregate";
  id_ = with_id;
  More();
  ASSERT_EQ(Types(), (std::vector<std::string>{"insert", "insert"}));
  EXPECT_EQ(Dump(events_[0].Get("ns")),
            ToDebugString(Obj({{"db", S("db")}, {"coll", S("system.js")}})));
  id_ = without_id;
  More();
  ASSERT_EQ(Types(), (std::vector<std::string>{"insert"}));
  EXPECT_EQ(Dump(events_[0].Get("ns")), ToDebugString(Obj({{"db", S("db")}, {"coll", S("c")}})));
}

TEST_F(ChangeStreamTest, UpdateLookupCanInsistOnTheEventsCollection) {
  Insert("c", 1);
  // Both streams look documents up when the event is read, not when it is made, so the test can
  // change the collection in between. c gets dropped and created again under a new UUID. Looking
  // up by name finds {_id: 1, b: 6}, which the updated document never was; insisting on the UUID
  // finds no collection and gives null.
  Document matching = Watch(
      "db", S("c"),
      D({{"fullDocument", S("updateLookup")}, {"matchCollectionUUIDForUpdateLookup", True()}}));
  int64_t matching_id = matching.Get("cursor")->doc.Get("id")->num;
  Document any = Watch("db", S("c"), D({{"fullDocument", S("updateLookup")}}));
  int64_t any_id = any.Get("cursor")->doc.Get("id")->num;
  Run("db",
      D({{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(1)}})}, {"u", Obj({{"$set", Obj({{"a", I(5)}})}})}})})}}));
  // The collection is dropped and made again with the same document before the streams read.
  Run("db", D({{"drop", S("c")}}));
  Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(1)}, {"b", I(6)}})})}}));
  ns_coll_ = "c";
  id_ = any_id;
  More();
  ASSERT_GE(events_.size(), 1u);
  EXPECT_EQ(Dump(events_[0].Get("fullDocument")), ToDebugString(Obj({{"_id", I(1)}, {"b", I(6)}})));
  id_ = matching_id;
  More();
  ASSERT_GE(events_.size(), 1u);
  EXPECT_EQ(Dump(events_[0].Get("fullDocument")), "null")
      << "the collection of that name is another one now";
}

// A diff applier of the test's own: d removes, u sets in place, i appends (in place of a field
// of that name), s<field> applies a nested diff; an array diff ({a: true}) cuts to l, then sets
// u<index> (growing the array) and applies s<index>.
Document ApplyDiff(Document doc, const Document& diff);

Value ApplyNested(Value v, const Document& diff) {
  // The a field marks an array diff; without it v is treated as a document. For an array the cut
  // by l comes first, then the numbered entries: [1, 2, 3] with {a: true, l: 1} becomes [1], and
  // with {a: true, u3: 4} becomes [1, 2, 3, 4]. Cutting afterwards could remove elements just set.
  if (diff.Get("a") == nullptr) {
    v.doc = ApplyDiff(std::move(v.doc), diff);
    return v;
  }
  std::vector<Value> items;
  for (const Value* item : v.Items()) items.push_back(*item);
  if (const Value* l = diff.Get("l")) items.resize(static_cast<size_t>(l->num));
  for (const Field& f : diff.fields()) {
    if (f.key == "a" || f.key == "l") continue;
    // The first character is the kind of change and the rest the index, so u12 sets element 12. An
    // index past the end fills the gap with nulls before the element is written.
    size_t at = std::stoul(f.key.substr(1));
    if (items.size() <= at) items.resize(at + 1, Value::Null());
    items[at] = f.key[0] == 'u' ? f.value : ApplyNested(items[at], f.value.doc);
  }
  return Value::Array(std::move(items));
}

Document ApplyDiff(Document doc, const Document& diff) {
  // The sections are applied in the order the diff lists them. Field order is part of the result:
  // u writes through the pointer from Get and leaves a field where it is, so it may name only
  // fields the document has, while i removes and appends, which moves an existing field to the
  // end. With {_id: 1, a: 1, b: 2} the diff {i: {a: 1}} gives {_id: 1, b: 2, a: 1}.
  for (const Field& f : diff.fields()) {
    if (f.key == "d") {
      for (const Field& d : f.value.doc.fields()) doc.Remove(d.key);
    } else if (f.key == "u") {
      for (const Field& u : f.value.doc.fields()) *doc.Get(u.key) = u.value;
    } else if (f.key == "i") {
      for (const Field& i : f.value.doc.fields()) {
        doc.Remove(i.key);
        doc.Append(i.key, i.value);
      }
    } else if (f.key[0] == 's') {
      Value* at = doc.Get(f.key.substr(1));
      *at = ApplyNested(*at, f.value.doc);
    }
  }
  return doc;
}

TEST(UpdateDiff, AppliedToTheBeforeImageGivesTheAfterImage) {
  struct Case {
    const char* name;
    Document before;
    Document after;
    std::string diff;
  };
  // An insertion goes to the end, so a field that is new at the front forces every later one to be
  // inserted again: n, _id and a in the second case. In the third, s1 cuts the inner [2, 3] to
  // length 1 and u2 adds 9 as a third element. The fourth shows that 1 and 1.0 count as different
  // although they are numerically equal.
  const Case cases[] = {
      {"moved fields are inserted again", D({{"_id", I(1)}, {"a", I(1)}, {"b", I(2)}}),
       D({{"_id", I(1)}, {"b", I(2)}, {"a", I(1)}}), "{ i: { a: 1 } }"},
      {"a new field first", D({{"_id", I(1)}, {"a", I(1)}}),
       D({{"n", I(0)}, {"_id", I(1)}, {"a", I(1)}}), "{ i: { n: 0, _id: 1, a: 1 } }"},
      {"an array grown and cut in one", D({{"_id", I(1)}, {"x", Arr({I(1), Arr({I(2), I(3)})})}}),
       D({{"_id", I(1)}, {"x", Arr({I(1), Arr({I(2)}), I(9)})}}),
       "{ sx: { a: true, s1: { a: true, l: 1 }, u2: 9 } }"},
      {"a number of another type is a change", D({{"_id", I(1)}, {"a", I(1)}}),
       D({{"_id", I(1)}, {"a", Value::Double(1)}}), "{ u: { a: 1.0 } }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document diff = UpdateDiff(c.before, c.after);
    EXPECT_EQ(ToDebugString(diff), c.diff);
    // Matching the expected text shows the form of the diff; applying it to the before image shows
    // that it is complete, and the result must match in field order too.
    EXPECT_EQ(ToDebugString(ApplyDiff(c.before, diff)), ToDebugString(c.after));
  }
}

TEST_F(ChangeStreamTest, RawUpdateDescriptionsOfUpdateOperatorsAndPipelines) {
  WatchC(D({{"showRawUpdateDescription", True()}}));
  Value before = Obj({{"a", I(1)},
                      {"b", S("x")},
                      {"o", Obj({{"x", I(1)}, {"y", Obj({{"z", I(2)}})}})},
                      {"arr", Arr({I(1), I(2), I(3)})},
                      {"docs", Arr({Obj({{"k", I(1)}}), Obj({{"k", I(2)}})})}});
  struct Case {
    const char* name;
    Value update;  // operators, or an array: a pipeline
    std::string diff;
  };
  // Each diff is relative to the same starting document. For example $inc of a by 2 with $set of
  // o.x to 10 turns a: 1 into 3, written under u, and changes x inside o, written under so.
  // $setOnInsert leaves no trace because the update matches a document. Pipelines are described by
  // the same kind of diff: an array set to [1] appears as a cut to length 1.
  const Case cases[] = {
      {"$set in place", Obj({{"$set", Obj({{"a", I(5)}})}}), "{ u: { a: 5 } }"},
      {"$set of a new field", Obj({{"$set", Obj({{"c", I(3)}})}}), "{ i: { c: 3 } }"},
      {"$unset", Obj({{"$unset", Obj({{"b", S("")}})}}), "{ d: { b: false } }"},
      {"$inc nested", Obj({{"$inc", Obj({{"o.x", I(1)}})}}), "{ so: { u: { x: 2 } } }"},
      {"$set deeper", Obj({{"$set", Obj({{"o.y.w", I(7)}})}}), "{ so: { sy: { i: { w: 7 } } } }"},
      {"$set of an element past the end", Obj({{"$set", Obj({{"arr.3", I(4)}})}}),
       "{ sarr: { a: true, u3: 4 } }"},
      {"$set of an element", Obj({{"$set", Obj({{"arr.0", I(9)}})}}),
       "{ sarr: { a: true, u0: 9 } }"},
      {"$set in an array's document", Obj({{"$set", Obj({{"docs.1.k", I(5)}})}}),
       "{ sdocs: { a: true, s1: { u: { k: 5 } } } }"},
      {"$set of another type", Obj({{"$set", Obj({{"o", S("flat")}})}}), "{ u: { o: \"flat\" } }"},
      {"$inc and $set together",
       Obj({{"$inc", Obj({{"a", I(2)}})}, {"$set", Obj({{"o.x", I(10)}})}}),
       "{ u: { a: 3 }, so: { u: { x: 10 } } }"},
      {"$unset nested and $setOnInsert",
       Obj({{"$unset", Obj({{"o.y", S("")}})}, {"$setOnInsert", Obj({{"never", I(1)}})}}),
       "{ so: { d: { y: false } } }"},
      {"a pipeline cutting an array",
       Arr({Obj({{"$set", Obj({{"arr", Obj({{"$literal", Arr({I(1)})}})}})}})}),
       "{ sarr: { a: true, l: 1 } }"},
      {"a pipeline",
       Arr({Obj({{"$set", Obj({{"n", Obj({{"$literal", I(1)}})}})}}), Obj({{"$unset", S("b")}})}),
       "{ d: { b: false }, i: { n: 1 } }"},
      {"a pipeline setting a sub-document",
       Arr({Obj({{"$set", Obj({{"o", Obj({{"$literal",
                                           Obj({{"x", I(1)}, {"y", Obj({{"z", I(3)}})}})}})}})}})}),
       "{ so: { sy: { u: { z: 3 } } } }"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Document doc = before.doc;
    // The _id is the case's number and goes in front, so that each case has its own document. The
    // update that follows gives two events per case, the insert at 2 * i and the update at 2 * i +
    // 1.
    doc.fields().insert(doc.fields().begin(), Field{"_id", I(static_cast<int32_t>(i))});
    Run("db", D({{"insert", S("c")}, {"documents", Arr({Value::Doc(doc)})}}));
    Document r =
        Run("db", D({{"update", S("c")},
                     {"updates", Arr({Obj({{"q", Obj({{"_id", I(static_cast<int32_t>(i))}})},
                                           {"u", cases[i].update}})})}}));
    ASSERT_EQ(r.Get("nModified")->num, 1) << cases[i].name << " " << ToDebugString(Value::Doc(r));
  }
  Document found = Run("db", D({{"find", S("c")}, {"batchSize", I(1000)}}));
  std::vector<const Value*> after = found.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(after.size(), std::size(cases));
  // Sent by hand rather than through More to ask for up to 1000 events, so that all 28 of the 14
  // cases come in one batch.
  Take(Run("db", D({{"getMore", Value::Int64(id_)},
                    {"collection", S("c")},
                    {"batchSize", I(1000)},
                    {"maxTimeMS", I(10)}})),
       "nextBatch");
  ASSERT_EQ(events_.size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Document& insert = events_[2 * i];
    const Document& update = events_[2 * i + 1];
    ASSERT_EQ(Str(update, "operationType"), "update");
    EXPECT_EQ(update.Get("updateDescription"), nullptr);
    const Value* raw = update.Get("rawUpdateDescription");
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(Dump(raw->doc.Get("$v")), "2");
    const Value* diff = raw->doc.Get("diff");
    ASSERT_NE(diff, nullptr);
    EXPECT_EQ(ToDebugString(*diff), c.diff);
    // Three accounts have to agree: the insert's fullDocument, the diff applied to it, and the
    // document that find returned after the updates. Taking after[i] for case i relies on find
    // returning the documents in insertion order.
    EXPECT_EQ(ToDebugString(ApplyDiff(insert.Get("fullDocument")->doc, diff->doc)),
              ToDebugString(*after[i]));
  }
}

Value SplitStage() { return Obj({{"$changeStreamSplitLargeEvent", Obj({})}}); }
Value OnlyUpdates() { return Obj({{"$match", Obj({{"operationType", S("update")}})}}); }
Value OnlyInsertsAndReplaces() {
  return Obj(
      {{"$match", Obj({{"operationType", Obj({{"$in", Arr({S("insert"), S("replace")})}})}})}});
}

// An update event over 16 MiB through two fields: the document key (a large _id) and the
// description of the large value set.
TEST_F(ChangeStreamTest, LargeEventsSplitOnlyWithTheStage) {
  // Both streams let updates through and nothing else. The insert's event has to stay out because
  // it would carry the 8 MiB _id twice as well, in documentKey and in fullDocument. They are
  // opened before the writes, so each starts ahead of the update.
  Take(Watch("db", S("c"), {}, {OnlyUpdates(), SplitStage()}), "firstBatch");
  int64_t split_id = id_;
  Take(Watch("db", S("c"), {}, {OnlyUpdates()}), "firstBatch");
  int64_t plain_id = id_;
  // The document stays within 16 MiB; its update's event, with the _id again in documentKey and
  // the value in updateDescription, does not.
  Value big_id = S(std::string((size_t{8} << 20) - 32, 'k'));
  // In numbers: the _id and the value are 8 MiB - 32 bytes each, and with 23 bytes of BSON around
  // them the updated document ends 41 bytes short of 16 MiB. The event's token, times and
  // namespace need more room than that.
  RunLarge("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", big_id}})})}}));
  Document r = RunLarge(
      "db",
      D({{"update", S("c")},
         {"updates", Arr({Obj({{"q", Obj({{"_id", big_id}})},
                               {"u", Obj({{"$set", Obj({{"a", S(std::string((size_t{8} << 20) - 32,
                                                                            'v'))}})}})}})})}}));
  ASSERT_EQ(r.Get("nModified")->num, 1);

  Document failed = RunLarge(
      "db", D({{"getMore", Value::Int64(plain_id)}, {"collection", S("c")}, {"maxTimeMS", I(10)}}));
  EXPECT_EQ(Code(failed), 10334);

  // Each fragment is a batch of its own: two would pass the batch's 16 MiB.
  id_ = split_id;
  std::vector<Document> fragments;
  for (int i = 0; i < 2; ++i) {
    Take(RunLarge("db", D({{"getMore", Value::Int64(id_)},
                           {"collection", S("c")},
                           {"maxTimeMS", Value::Int64(10)}})),
         "nextBatch");
    ASSERT_EQ(events_.size(), 1u);
    fragments.push_back(events_[0]);
    if (i == 0) {  // a batch cut inside the event ends at its fragment
      EXPECT_EQ(ToDebugString(Value::Doc(pbrt_)), Dump(events_[0].Get("_id")));
    }
  }
  std::vector<std::string> keys[2];
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Dump(fragments[i].Get("splitEvent")),
              ToDebugString(Obj({{"fragment", I(i + 1)}, {"of", I(2)}})));
    EXPECT_LE(EncodeDocument(fragments[i]).size(), size_t{16} << 20);
    for (const Field& f : fragments[i].fields()) keys[i].push_back(f.key);
  }
  // Fields keep their order and fill the first fragment up to the one that no longer fits,
  // updateDescription, which goes to the second. _id and splitEvent lead both fragments.
  EXPECT_EQ(keys[0], (std::vector<std::string>{"_id", "splitEvent", "operationType", "clusterTime",
                                               "wallTime", "collectionUUID", "ns", "documentKey"}));
  EXPECT_EQ(keys[1], (std::vector<std::string>{"_id", "splitEvent", "updateDescription"}));
}

TEST_F(ChangeStreamTest, FragmentsHaveTokensOfTheirOwn) {
  ServerOptions o;
  // Lowers the splitting limit to 1000 bytes, so that a 500-byte _id and a 500-byte value already
  // need two fragments.
  o.split_event_bytes = 1000;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  Take(Watch("db", S("c"), {}, {OnlyUpdates(), SplitStage()}), "firstBatch");
  Value id = S(std::string(500, 'k'));
  Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", id}})})}}));
  auto set = [&](size_t n) {
    Run("db", D({{"update", S("c")},
                 {"updates",
                  Arr({Obj({{"q", Obj({{"_id", id}})},
                            {"u", Obj({{"$set", Obj({{"a", S(std::string(n, 'v'))}})}})}})})}}));
  };
  set(500);
  More();
  ASSERT_EQ(events_.size(), 2u);
  std::string first = Str(events_[0].Get("_id")->doc, "_data");
  std::string second = Str(events_[1].Get("_id")->doc, "_data");
  // The 36 digits of an event's token plus 8 for the fragment number. The first 36 agree between
  // fragments of one change, and the rest count 1, 2, so fragments sort in order within the
  // change.
  ASSERT_EQ(first.size(), 44u);
  EXPECT_EQ(first.substr(0, 36), second.substr(0, 36)) << "one change's fragments";
  EXPECT_EQ(first.substr(36), "00000001");
  EXPECT_EQ(second.substr(36), "00000002");
  for (const Document& e : events_) EXPECT_LE(EncodeDocument(e).size(), 1000u);
  Value after_first = *events_[0].Get("_id");
  Value after_second = *events_[1].Get("_id");

  // Resuming inside the event gives its rest; after its last fragment, what follows.
  set(10);
  // The position lies between the two fragments, so the server has to split the same event again
  // in the same way and start with its second part. The update of 10 bytes follows, 500 bytes of
  // _id and little else, which needs no splitting and has no splitEvent.
  Take(Watch("db", S("c"), D({{"resumeAfter", after_first}}), {OnlyUpdates(), SplitStage()}),
       "firstBatch");
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(Str(events_[0].Get("_id")->doc, "_data"), second);
  EXPECT_EQ(events_[1].Get("splitEvent"), nullptr) << "a small event stays whole";
  Take(Watch("db", S("c"), D({{"startAfter", after_second}}), {OnlyUpdates(), SplitStage()}),
       "firstBatch");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Get("splitEvent"), nullptr);

  // One field that cannot fit in any fragment ends the cursor.
  set(1200);
  Document failed =
      Run("db", D({{"getMore", Value::Int64(id_)}, {"collection", S("c")}, {"maxTimeMS", I(10)}}));
  // Splitting happens between top-level fields, so an updateDescription of over 1200 bytes fits no
  // fragment of 1000. The cursor doesn't survive this error: the same getMore again gives 43,
  // cursor not found.
  EXPECT_EQ(Code(failed), 7182500) << ToDebugString(Value::Doc(failed));
  Document gone =
      Run("db", D({{"getMore", Value::Int64(id_)}, {"collection", S("c")}, {"maxTimeMS", I(10)}}));
  EXPECT_EQ(Code(gone), 43);
}

TEST_F(ChangeStreamTest, SplitStageWhereItIsKnown) {
  struct Case {
    const char* name;
    std::string version;
    bool refuse;
    std::vector<Value> stages;
    int32_t code;
  };
  // The stage must be the last one, may be switched off by refuse_split_stage, and is unknown to
  // 6.0. Each of these refusals has its own code, and 40324 is the one for an unrecognized stage.
  const Case cases[] = {
      {"7.0, last", "7.0.0", false, {OnlyUpdates(), SplitStage()}, 0},
      {"7.0, not last", "7.0.0", false, {SplitStage(), OnlyUpdates()}, 7182802},
      {"7.0, refused", "7.0.0", true, {SplitStage()}, 7182803},
      {"6.0", "6.0.0", false, {SplitStage()}, 40324},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.version = c.version;
    o.refuse_split_stage = c.refuse;
    ASSERT_NO_FATAL_FAILURE(Start(o));
    EXPECT_EQ(Code(Watch("db", S("c"), {}, c.stages)), c.code);
  }
}

// What one stream gave, batch by batch, as the replies carried it: each batch's array element
// byte for byte, and its postBatchResumeToken (a high-water token, which follows the clock, by
// its kind alone); an error ends it (its code and message).
struct StreamBytes {
  std::vector<std::vector<uint8_t>> batches;
  std::vector<std::string> tokens;
  std::string error;
};

// The bytes of a field of an encoded document: its whole element (type, key and value).
std::vector<uint8_t> ElementBytes(std::span<const uint8_t> doc, std::string_view key) {
  std::optional<TopLevelElement> e = FindTopLevel(doc, key);
  // A missing key gives an empty vector. Otherwise the bytes are copied, because the reply buffer
  // does not outlive a round of ReadStream.
  if (!e) return {};
  return {doc.begin() + static_cast<std::ptrdiff_t>(e->begin),
          doc.begin() + static_cast<std::ptrdiff_t>(e->end)};
}

// Reads a stream opened with `options` and `stages` from `start` on, batchSize `batch`, until a
// batch comes back empty or the stream ends or fails.
StreamBytes ReadStream(RawClient& client, std::string_view db, Value target, Document options,
                       std::vector<Value> stages, const Value& start, int32_t batch) {
  StreamBytes out;
  // Each read replays the history from the same fixed time rather than following live changes,
  // which is what makes two reads comparable. options and stages are taken by value and used up
  // here.
  options.Append("startAtOperationTime", start);
  std::vector<Value> pipeline{Obj({{"$changeStream", Value::Doc(std::move(options))}})};
  for (Value& v : stages) pipeline.push_back(std::move(v));
  Document cmd = D({{"aggregate", std::move(target)},
                    {"pipeline", Value::Array(std::move(pipeline))},
                    {"cursor", Obj({{"batchSize", I(batch)}})}});
  std::string_view key = "firstBatch";
  std::string coll;
  for (int round = 0; round < 1000; ++round) {
    cmd.Append("$db", S(db));
    EXPECT_FALSE(client.Write(BuildOpMsg(round + 1, 0, 0, EncodeDocument(cmd))));
    base::Result<std::vector<uint8_t>> reply = client.Read(std::chrono::minutes(5));
    EXPECT_TRUE(reply) << reply.error().Message();
    if (!reply) return out;
    base::Result<OpMsg> msg = ParseOpMsg(*reply);
    EXPECT_TRUE(msg) << msg.error().Message();
    if (!msg) return out;
    base::Result<Document> body = ParseDocument(msg->body);
    if (!body || body->Get("ok")->AsDouble() != 1) {
      out.error = body ? fmt::format("{} {}", Code(*body), Str(*body, "errmsg")) : "unparsed";
      return out;
    }
    const Document& cursor = body->Get("cursor")->doc;
    std::optional<TopLevelElement> raw_cursor = FindTopLevel(msg->body, "cursor");
    // The cursor document begins after the element's type byte and "cursor\0".
    std::span<const uint8_t> cursor_bytes =
        msg->body.subspan(raw_cursor->begin + 8, raw_cursor->end - raw_cursor->begin - 8);
    out.batches.push_back(ElementBytes(cursor_bytes, key));
    base::Result<ResumePoint> token = DecodeResumeToken(*cursor.Get("postBatchResumeToken"));
    EXPECT_TRUE(token);
    // A high-water token depends on the moment of the read, so two correct reads would differ in
    // it. An event's token is kept in full.
    out.tokens.push_back(token && token->kind == TokenKind::kHighWater
                             ? "high water"
                             : ToDebugString(*cursor.Get("postBatchResumeToken")));
    int64_t id = cursor.Get("id")->num;
    // An empty batch ends the reading because the tests make no writes meanwhile: nothing further
    // is going to come. An id of 0 means that the stream was closed, as by an invalidate.
    if (id == 0 || cursor.Get(key)->Items().empty()) return out;
    if (coll.empty()) coll = cursor.Get("ns")->str.substr(cursor.Get("ns")->str.find('.') + 1);
    key = "nextBatch";
    cmd = D({{"getMore", Value::Int64(id)},
             {"collection", S(coll)},
             {"batchSize", I(batch)},
             {"maxTimeMS", I(1)}});
  }
  ADD_FAILURE() << "the stream did not reach the present";
  return out;
}

// "" when two streams gave the same batches and tokens; else where they first part, with the
// batch shown both ways (a byte-by-byte listing of megabytes would bury it).
std::string Difference(const StreamBytes& a, const StreamBytes& b) {
  // Compared from coarse to fine, and the count of batches before the loop, which indexes b with
  // a's positions. Within a batch the token comes first, because its text is short and shows at a
  // glance where the streams stood.
  if (a.error != b.error) return fmt::format("errors '{}' and '{}'", a.error, b.error);
  if (a.batches.size() != b.batches.size()) {
    return fmt::format("{} and {} batches", a.batches.size(), b.batches.size());
  }
  auto shown = [](const std::vector<uint8_t>& element) {
    // The array follows the element's type byte and key.
    auto key_end = std::find(element.begin(), element.end(), uint8_t{0});
    std::span<const uint8_t> array(element);
    // An array element begins with a type byte, its key and a zero, for example 11 bytes for
    // nextBatch; what follows is a BSON document with index numbers as keys, so ParseDocument can
    // read it.
    array = array.subspan(static_cast<size_t>(key_end - element.begin()) + 1);
    base::Result<Document> d = ParseDocument(array);
    return d ? ToDebugString(Value::Doc(*d)).substr(0, 4000) : "(unparsed)";
  };
  for (size_t i = 0; i < a.batches.size(); ++i) {
    if (a.tokens[i] != b.tokens[i]) {
      return fmt::format("batch {}: tokens {} and {}", i, a.tokens[i], b.tokens[i]);
    }
    if (a.batches[i] != b.batches[i]) {
      return fmt::format("batch {} ({} and {} bytes):\n{}\n{}", i, a.batches[i].size(),
                         b.batches[i].size(), shown(a.batches[i]), shown(b.batches[i]));
    }
  }
  return "";
}

// Stages that read an event's fullDocument and let every event through, so that the stream
// parses each document into its event's tree.
std::vector<std::vector<Value>> ReadTheFullDocument() {
  // These conditions hold for every event: none has a field fullDocument.absent, and $$ROOT is the
  // event itself and never null. What counts is that each stage mentions fullDocument or the whole
  // event.
  return {
      {Obj({{"$match", Obj({{"fullDocument.absent", Obj({{"$exists", Value::Bool(false)}})}})}})},
      {Obj({{"$match", Obj({{"$expr", Obj({{"$ne", Arr({S("$$ROOT"), Value::Null()})}})}})}})},
      {Obj({{"$project", Obj({{"fullDocument.absent", I(0)}})}})},
  };
}

// Stages that let every event through unchanged, so that a stream with one of them builds its
// events as value trees and runs them (the fullDocument as the stored image where no stage can
// read it, parsed where one can), while a stream with none writes them straight into the reply.
std::vector<std::vector<Value>> PassEverything(bool split_stage) {
  // The second entry adds a field and takes it away again, so the event ends up as before after
  // going through three stages. The split stage is added on request, since older versions don't
  // know it; at the usual limit it leaves small events alone.
  std::vector<std::vector<Value>> out{
      {Obj({{"$match", Obj({{"operationType", Obj({{"$exists", True()}})}})}})},
      {Obj({{"$project", Obj({{"absent", I(0)}})}}),
       Obj({{"$addFields", Obj({{"t", S("$operationType")}})}}), Obj({{"$unset", S("t")}})},
      {Obj({{"$match", Obj({})}})}};
  for (std::vector<Value>& stages : ReadTheFullDocument()) out.push_back(std::move(stages));
  if (split_stage) out.push_back({SplitStage()});
  return out;
}

// Filters that read a few top-level fields of an event (some of them left out by a $project of
// wallTime and lsid before them): a reader's share by the hash of the document's key, in user
// namespaces; namespaces and kinds; the session, the rename's target and the descriptions.
std::vector<Value> FiltersOfAFewFields() {
  auto starts = [](std::string_view path, std::string_view prefix) {
    // A prefix test: the search covers just the start position 0, so $indexOfCP gives 0 where the
    // string begins with the prefix and -1 elsewhere. For an event without the field it gives
    // null, which doesn't equal 0 either.
    return Obj(
        {{"$eq", Arr({I(0), Obj({{"$indexOfCP", Arr({S(path), S(prefix), I(0), I(1)})}})})}});
  };
  Value hash =
      Obj({{"$toHashedIndexKey",
            Obj({{"$_internalKeyStringValue", Obj({{"input", S("$documentKey._id")}})}})}});
  // Takes one of three shares. $mod keeps the sign of a negative hash, so $abs maps a remainder of
  // -1 to 1 as well; creates pass whatever their key.
  Value share = Obj(
      {{"$expr",
        Obj({{"$or",
              Arr({Obj({{"$eq", Arr({Obj({{"$abs", Obj({{"$mod", Arr({hash, I(3)})}})}}), I(1)})}}),
                   Obj({{"$eq", Arr({S("$operationType"), S("create")})}})})}})}});
  Value user =
      Obj({{"$expr",
            Obj({{"$and",
                  Arr({Obj({{"$not",
                             Obj({{"$or", Arr({Obj({{"$in", Arr({S("$ns.db"),
                                                                 Arr({S("admin"), S("local")})})}}),
                                               starts("$ns.db", "__qdb_internal")})}})}}),
                       Obj({{"$not", starts("$ns.coll", "system.")}})})}})}});
  // The third filter also names wallTime and lsid, which the $project in front has removed, so
  // those branches must not match although the event had the fields before. The first and the last
  // hash the document key, one by its _id and one as a whole.
  return {
      Obj({{"$and", Arr({share, user,
                         Obj({{"operationType", Obj({{"$ne", S("reshardBlockingWrites")}})}})})}}),
      Obj({{"ns.coll", S("c")},
           {"operationType", Obj({{"$in", Arr({S("insert"), S("update")})}})}}),
      Obj({{"$or", Arr({Obj({{"txnNumber", Value::Int64(2)}}), Obj({{"to.coll", S("d")}}),
                        Obj({{"operationDescription.indexes", Obj({{"$exists", True()}})}}),
                        Obj({{"wallTime", Obj({{"$exists", True()}})}}),
                        Obj({{"lsid", Obj({{"$exists", True()}})}})})}}),
      Obj({{"$expr",
            Obj({{"$eq", Arr({Obj({{"$mod",
                                    Arr({Obj({{"$toHashedIndexKey", S("$documentKey")}}), I(2)})}}),
                              I(0)})}})}}),
  };
}

// Every kind of event a stream reports, read with and without stages that keep them as they
// are: the replies carry the same bytes, batch cuts and post-batch tokens.
TEST_F(ChangeStreamTest, EventsWrittenDirectlyEqualThoseBuiltAsTrees) {
  for (const char* version : {"5.0.0", "7.0.18"}) {
    SCOPED_TRACE(version);
    bool modern = version[0] != '5';
    ServerOptions o;
    o.version = version;
    ASSERT_NO_FATAL_FAILURE(Start(o));
    // A ping writes nothing, but its reply still has the current operationTime, a point before all
    // writes of the test from which every stream starts.
    Value start = *Run("admin", D({{"ping", I(1)}})).Get("operationTime");
    auto ok = [&](std::string_view db, Document cmd) {
      // A write error arrives in a reply whose ok is 1, so both are checked; a write that failed
      // unnoticed would remove a kind of event from the comparison.
      Document r = Run(db, cmd);
      ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(r));
      ASSERT_EQ(r.Get("writeErrors"), nullptr) << ToDebugString(Value::Doc(r));
    };
    auto insert = [&](std::string_view coll, Value doc) {
      ok("db", D({{"insert", S(coll)}, {"documents", Arr({std::move(doc)})}}));
    };
    auto update = [&](std::string_view coll, Value q, Value u) {
      ok("db", D({{"update", S(coll)}, {"updates", Arr({Obj({{"q", q}, {"u", u}})})}}));
    };
    // The _ids cover an int, a string, a document and a double, since an event repeats the _id in
    // documentKey and both ways of making events must encode it alike.
    insert("c", Obj({{"_id", I(1)}, {"a", S("x")}, {"arr", Arr({I(1), I(2)})}}));
    insert("c", Obj({{"_id", S("s")}, {"sub", Obj({{"k", I(1)}})}}));
    insert("c", Obj({{"_id", Obj({{"a", I(1)}, {"b", Arr({I(1), I(2)})}})}, {"v", I(1)}}));
    insert("c", Obj({{"_id", Value::Double(2.5)}}));
    update(
        "c", Obj({{"_id", I(1)}}),
        Obj({{"$set", Obj({{"a", S("y")}, {"sub.t", I(3)}})}, {"$unset", Obj({{"arr", I(1)}})}}));
    update("c", Obj({{"_id", I(1)}}), Arr({Obj({{"$set", Obj({{"n", I(5)}})}})}));
    update("c", Obj({{"_id", S("s")}}), Obj({{"w", I(2)}}));  // a replacement
    ok("db",
       D({{"delete", S("c")},
          {"deletes", Arr({Obj({{"q", Obj({{"_id", Value::Double(2.5)}})}, {"limit", I(1)}})})}}));
    // A retryable write, then a transaction's insert and update.
    Document retryable = D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(10)}})})}});
    retryable.Append("lsid", Lsid()).Append("txnNumber", Value::Int64(1));
    ok("db", retryable);
    Document in_txn = D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(11)}})})}});
    in_txn.Append("lsid", Lsid())
        .Append("txnNumber", Value::Int64(2))
        .Append("startTransaction", True())
        .Append("autocommit", Value::Bool(false));
    ok("db", in_txn);
    Document txn_update = D(
        {{"update", S("c")},
         {"updates",
          Arr({Obj({{"q", Obj({{"_id", I(10)}})}, {"u", Obj({{"$set", Obj({{"x", I(1)}})}})}})})}});
    txn_update.Append("lsid", Lsid())
        .Append("txnNumber", Value::Int64(2))
        .Append("autocommit", Value::Bool(false));
    ok("db", txn_update);
    Document commit = D({{"commitTransaction", I(1)}});
    commit.Append("lsid", Lsid())
        .Append("txnNumber", Value::Int64(2))
        .Append("autocommit", Value::Bool(false));
    ok("admin", commit);
    // Catalog changes, and a collection whose documents are there to be looked up.
    ok("db", D({{"createIndexes", S("c")},
                {"indexes", Arr({Obj({{"key", Obj({{"a", I(1)}})}, {"name", S("a_1")}})})}}));
    ok("db", D({{"create", S("v")}, {"viewOn", S("c")}, {"pipeline", Arr({})}}));
    // c is renamed and dropped before anything is read, so a lookup there finds nothing. keep
    // stays, which gives the updateLookup case an update whose document is found.
    insert("keep", Obj({{"_id", I(1)}, {"n", I(0)}}));
    update("keep", Obj({{"_id", I(1)}}), Obj({{"$inc", Obj({{"n", I(1)}})}}));
    ok("db2", D({{"insert", S("gone")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}));
    ok("db2", D({{"dropDatabase", I(1)}}));
    // Ends the stream on c with an invalidate; the delete and drop after it happen to d and reach
    // just the wider streams.
    ok("admin", D({{"renameCollection", S("db.c")}, {"to", S("db.d")}}));
    ok("db", D({{"delete", S("d")},
                {"deletes", Arr({Obj({{"q", Obj({{"_id", I(1)}})}, {"limit", I(1)}})})}}));
    ok("db", D({{"drop", S("d")}}));

    struct Case {
      const char* name;
      std::string_view db;
      Value target;
      Document options;
    };
    std::vector<Case> cases = {
        {"cluster", "admin", I(1), D({{"allChangesForCluster", True()}})},
        {"raw update description", "admin", I(1),
         D({{"allChangesForCluster", True()}, {"showRawUpdateDescription", True()}})},
        {"update lookup", "admin", I(1),
         D({{"allChangesForCluster", True()}, {"fullDocument", S("updateLookup")}})},
        {"collection, to its invalidate", "db", S("c"), {}},
        {"database", "db", I(1), {}},
    };
    if (modern) {
      cases.push_back({"expanded and system events", "db", I(1),
                       D({{"showExpandedEvents", True()}, {"showSystemEvents", True()}})});
    }
    for (const Case& c : cases) {
      for (int32_t batch : {3, 1000}) {
        SCOPED_TRACE(fmt::format("{}, batchSize {}", c.name, batch));
        StreamBytes direct = ReadStream(*client_, c.db, c.target, c.options, {}, start, batch);
        ASSERT_TRUE(direct.error.empty()) << direct.error;
        size_t read = 0;
        for (const std::vector<uint8_t>& b : direct.batches) read += b.size();
        // Guards against a hollow pass: two streams that both returned nothing would also compare
        // equal.
        ASSERT_GT(read, 2000u) << "the events are there";
        for (std::vector<Value> stages : PassEverything(modern)) {
          SCOPED_TRACE(ToDebugString(stages[0]));
          StreamBytes general =
              ReadStream(*client_, c.db, c.target, c.options, std::move(stages), start, batch);
          EXPECT_EQ(Difference(general, direct), "");
        }
        // A filter that a few fields of each event decide keeps the same events, in the same
        // batches, as the filter made to read the whole event ($$ROOT).
        for (const Value& filter : FiltersOfAFewFields()) {
          SCOPED_TRACE(ToDebugString(filter));
          // Removes two fields that the filters name, so a filter evaluated on chosen fields has
          // to respect the $project before it.
          Value leave_out = Obj({{"$project", Obj({{"wallTime", I(0)}, {"lsid", I(0)}})}});
          StreamBytes few = ReadStream(*client_, c.db, c.target, c.options,
                                       {leave_out, Obj({{"$match", filter}})}, start, batch);
          // The added condition is true for every event and refers to $$ROOT, so it changes how
          // the filter is evaluated but not what it keeps.
          Value whole_event =
              Obj({{"$and",
                    Arr({filter,
                         Obj({{"$expr", Obj({{"$ne", Arr({S("$$ROOT"), Value::Null()})}})}})})}});
          StreamBytes whole = ReadStream(*client_, c.db, c.target, c.options,
                                         {leave_out, Obj({{"$match", whole_event}})}, start, batch);
          EXPECT_EQ(Difference(few, whole), "");
          EXPECT_NE(few.batches, direct.batches) << "the filter drops some events";
        }
      }
    }
  }
}

// Events split into fragments: an insert's fullDocument goes into its fragment the same whether
// a stage reads it (the tree is parsed) or none can (the stored image goes as it is).
TEST_F(ChangeStreamTest, SplitFragmentsAreTheSameWhetherTheDocumentIsParsedOrNot) {
  ServerOptions o;
  o.split_event_bytes = 1000;
  ASSERT_NO_FATAL_FAILURE(Start(o));
  Value start = *Run("admin", D({{"ping", I(1)}})).Get("operationTime");
  for (int32_t i = 0; i < 6; ++i) {
    // The pad grows from 600 to 700 bytes over the six documents, so the events approach the limit
    // of 1000 at different sizes.
    Document doc = D({{"_id", I(i)}, {"pad", S(std::string(600 + 20 * i, 'p'))}});
    doc.Append("list", Arr({I(i), Obj({{"k", S("v")}})}));
    Run("db", D({{"insert", S("c")}, {"documents", Arr({Value::Doc(std::move(doc))})}}));
    Run("db", D({{"update", S("c")},
                 {"updates", Arr({Obj({{"q", Obj({{"_id", I(i)}})},
                                       {"u", Obj({{"pad", S(std::string(700, 'r'))}})}})})}}));
  }
  for (int32_t batch : {1, 3, 100}) {
    SCOPED_TRACE(fmt::format("batchSize {}", batch));
    StreamBytes stored = ReadStream(*client_, "db", S("c"), {},
                                    {OnlyInsertsAndReplaces(), SplitStage()}, start, batch);
    ASSERT_TRUE(stored.error.empty()) << stored.error;
    size_t read = 0;
    for (const std::vector<uint8_t>& b : stored.batches) read += b.size();
    // Six inserts and six replaces, each with at least 600 bytes of pad, make more than 7200
    // bytes.
    ASSERT_GT(read, 12 * 600u) << "every insert's and replace's event is there";
    for (std::vector<Value> stages : ReadTheFullDocument()) {
      SCOPED_TRACE(ToDebugString(stages[0]));
      stages.insert(stages.begin(), OnlyInsertsAndReplaces());
      stages.push_back(SplitStage());
      StreamBytes parsed = ReadStream(*client_, "db", S("c"), {}, std::move(stages), start, batch);
      EXPECT_EQ(Difference(parsed, stored), "");
    }
  }
}

// Large events: a batch goes on past 16 MiB only by the event that crossed it, and an event
// over 16 MiB fails the getMore, whichever way the events are made.
TEST_F(ChangeStreamTest, EventsWrittenDirectlyKeepTheBatchLimits) {
  Value start = *Run("admin", D({{"ping", I(1)}})).Get("operationTime");
  // Three documents of 6 MiB: after two the batch has 12 MiB and may go on, the third takes it
  // past 16 and still belongs to it. That makes 18 MiB in the first batch, the small insert in the
  // second and an empty third.
  for (int i = 0; i < 3; ++i) {
    RunLarge("db",
             D({{"insert", S("c")},
                {"documents",
                 Arr({Obj({{"_id", I(i)}, {"pad", S(std::string(size_t{6} << 20, 'p'))}})})}}));
  }
  Insert("c", 3);
  StreamBytes direct[2];
  StreamBytes general[2];
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "within the limit" : "with an event over it");
    if (round == 1) {  // the document fits; its event, with the fields around it, does not
      // With 22 bytes of BSON around the pad the document ends 42 bytes below 16 MiB, and the
      // fields of the event push it over.
      std::string pad((size_t{16} << 20) - 64, 'q');
      RunLarge("db",
               D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(4)}, {"p", S(pad)}})})}}));
    }
    direct[round] = ReadStream(*client_, "db", S("c"), {}, {}, start, 1000);
    general[round] = ReadStream(*client_, "db", S("c"), {}, PassEverything(false)[0], start, 1000);
    EXPECT_EQ(Difference(general[round], direct[round]), "");
  }
  // The implicit create is no event here: the three large inserts, then the small one.
  ASSERT_EQ(direct[0].batches.size(), 3u);
  ASSERT_TRUE(direct[0].error.empty());
  EXPECT_GT(direct[0].batches[0].size(), size_t{18} << 20);
  EXPECT_LT(direct[0].batches[1].size(), size_t{1} << 10);
  // One batch, not two: the first still returns its 18 MiB, while the second would hold the small
  // insert and then the oversized event, and fails as a whole.
  EXPECT_TRUE(direct[1].batches.size() == 1 && direct[1].error.starts_with("10334 "))
      << direct[1].error;
}

TEST_F(ChangeStreamTest, TruncatedHistoryIsLost) {
  for (bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "as CappedPositionLost" : "as ChangeStreamHistoryLost");
    int32_t lost = capped ? 136 : 286;
    ServerOptions o;
    o.history_lost_as_capped = capped;
    ASSERT_NO_FATAL_FAILURE(Start(o));
    WatchC();
    // Two cursors on the same collection, one of which reads before the truncation and one of
    // which does not, so that both outcomes can be checked on one history.
    int64_t reader = id_;
    WatchC();
    int64_t idle = id_;
    Value t1 = *Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}))
                    .Get("operationTime");
    Value t2 = *Run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(2)}})})}}))
                    .Get("operationTime");
    id_ = reader;
    More();
    ASSERT_EQ(events_.size(), 2u);
    Value token1 = *events_[0].Get("_id");
    Value token2 = *events_[1].Get("_id");
    // Drops what lies before t2, leaving the second insert itself, so a stream may start at t2 but
    // not at t1.
    Document truncated = Run("admin", D({{"testClusterTruncateHistory", I(1)}, {"before", t2}}));
    ASSERT_EQ(truncated.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(truncated));
    EXPECT_EQ(truncated.Get("dropped")->num, 2) << "the implicit create and the first insert";

    Document failed = Run(
        "db", D({{"getMore", Value::Int64(idle)}, {"collection", S("c")}, {"maxTimeMS", I(10)}}));
    EXPECT_EQ(Code(failed), lost) << "a stream that had not read past them";
    EXPECT_EQ(Code(Watch("db", S("c"), D({{"startAtOperationTime", t1}}))), lost);
    // token1's own change is gone, and that is enough to refuse it, although the change after it
    // is still held. token2's change is there, and nothing follows it, so resuming from it gives
    // an empty batch.
    EXPECT_EQ(Code(Watch("db", S("c"), D({{"resumeAfter", token1}}))), lost);
    Take(Watch("db", S("c"), D({{"startAtOperationTime", t2}})), "firstBatch");
    EXPECT_EQ(Types(), (std::vector<std::string>{"insert"}));
    Take(Watch("db", S("c"), D({{"resumeAfter", token2}})), "firstBatch");
    EXPECT_TRUE(events_.empty());
    // The stream that had read past them goes on.
    id_ = reader;
    Insert("c", 3);
    More();
    EXPECT_EQ(Types(), (std::vector<std::string>{"insert"}));
    EXPECT_EQ(Code(Run("admin", D({{"testClusterTruncateHistory", I(1)}, {"before", I(1)}}))), 14);
  }
}

// A cluster whose clock reads a wall the test moves: hours pass at once, the history's window
// follows, and an idle stream's token follows the clock.
TEST(ChangeStreamHistory, TheWindowFollowsAReplacedWallClock) {
  CapturedLog log;
  // Atomic because the test thread moves it while the server may read it from another thread
  // through the callback. It and the log are declared before the cluster, so they outlive it.
  std::atomic<uint32_t> wall{1'700'000'000};
  ClusterOptions o;
  o.repl_set = "rs0";
  o.members.resize(1);
  o.server.log = log.log();
  o.server.history.window_seconds = 3600;
  o.wall_seconds = [&wall] { return wall.load(); };
  auto cluster = Cluster::Start(o);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto client = RawClient::Connect((*cluster)->member_port(0));
  ASSERT_TRUE(client) << client.error().Message();
  auto run = [&](std::string_view db, Document cmd) {
    base::Result<Document> r = client->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  };
  auto watch = [&](std::string_view coll, Document options) {
    return run("db", D({{"aggregate", S(coll)},
                        {"pipeline", Arr({Obj({{"$changeStream", Value::Doc(options)}})})},
                        {"cursor", Obj({})}}));
  };
  auto more = [&](int64_t id, std::string_view coll) {
    return run("db",
               D({{"getMore", Value::Int64(id)}, {"collection", S(coll)}, {"maxTimeMS", I(10)}}));
  };
  // Both streams start together. idle is read once more before the clock moves, stream is not, and
  // this decides which of them survives.
  int64_t stream = watch("c", {}).Get("cursor")->doc.Get("id")->num;
  int64_t idle = watch("idle", {}).Get("cursor")->doc.Get("id")->num;
  Value t1 = *run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(1)}})})}}))
                  .Get("operationTime");
  EXPECT_EQ(t1.num >> 32, 1'700'000'000);
  more(idle, "idle");  // the idle stream has read up to the present
  // Two hours against a window of one. The insert after it is made at the new time, and the first
  // insert, now 7200 seconds old, leaves the history.
  wall += 2 * 3600;
  Value t2 = *run("db", D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(2)}})})}}))
                  .Get("operationTime");
  EXPECT_EQ(t2.num >> 32, 1'700'000'000 + 2 * 3600);

  EXPECT_EQ(Code(more(stream, "c")), 286) << "its place left the window";
  EXPECT_EQ(Code(watch("c", D({{"startAtOperationTime", t1}}))), 286);
  Document from_t2 = watch("c", D({{"startAtOperationTime", t2}}));
  EXPECT_EQ(from_t2.Get("cursor")->doc.Get("firstBatch")->Items().size(), 1u);
  Document idle_batch = more(idle, "idle");
  std::string token = Str(idle_batch.Get("cursor")->doc.Get("postBatchResumeToken")->doc, "_data");
  // The write went to another collection, yet the idle stream's token starts with its time: 82 and
  // the timestamp t2 in 16 digits.
  EXPECT_EQ(token.substr(0, 18), fmt::format("82{:016X}", static_cast<uint64_t>(t2.num)));
}

}  // namespace change_stream_test
}  // namespace testcluster
