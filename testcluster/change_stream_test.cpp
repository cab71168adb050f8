// Change streams over a real socket: the events, their resume tokens, resuming, the
// postBatchResumeToken and getMore's wait for data.

#include "testcluster/commands/change_stream.h"

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace {

int32_t Code(const Document& r) {
  const Value* c = r.Get("code");
  return c != nullptr ? static_cast<int32_t>(c->num) : 0;
}

std::string Str(const Document& d, std::string_view key) {
  const Value* v = d.Get(key);
  return v != nullptr && v->type == Type::kString ? v->str : "";
}

class ChangeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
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

  // Opens a stream with these $changeStream options and further stages; the reply.
  Document Watch(std::string_view db, Value target, Document options,
                 std::vector<Value> more = {}) {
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
    ns_coll_ = cursor->doc.Get("ns")->str.substr(cursor->doc.Get("ns")->str.find('.') + 1);
    const Value* pbrt = cursor->doc.Get("postBatchResumeToken");
    ASSERT_NE(pbrt, nullptr);
    pbrt_ = pbrt->doc;
    events_.clear();
    for (const Value* e : cursor->doc.Get(key)->Items()) events_.push_back(e->doc);
  }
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
    std::string want = fmt::format("{:016X}", static_cast<uint64_t>(ts.num));
    EXPECT_EQ(Str(e.Get("_id")->doc, "_data").substr(0, 16), want);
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
  Take(Watch("db", S("c"), D({{"startAfter", invalidate_token}})), "firstBatch");
  EXPECT_EQ(ids(), (std::vector<std::string>{"insert3"}));
  EXPECT_NE(id_, 0);
  Take(Watch("db", S("c"), D({{"startAtOperationTime", second_time}})), "firstBatch");
  EXPECT_EQ(ids(), (std::vector<std::string>{"insert2", "drop", "invalidate"}));

  Document refused = Watch("db", S("c"), D({{"resumeAfter", invalidate_token}}));
  EXPECT_EQ(Code(refused), 260);
}

TEST_F(ChangeStreamTest, PostBatchResumeTokenAdvancesOnAnIdleCollection) {
  WatchC();
  std::string start = Str(pbrt_, "_data");
  ASSERT_EQ(start.size(), 34u);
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

TEST_F(ChangeStreamTest, DatabaseAndDeploymentStreams) {
  Document db_stream = Watch("db", I(1), {});
  ASSERT_EQ(db_stream.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(db_stream));
  EXPECT_EQ(db_stream.Get("cursor")->doc.Get("ns")->str, "db.$cmd.aggregate");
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
  Value token = Obj({{"_data", S(std::string(34, 'F'))}});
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
      {"expanded events", "db", S("c"), D({{"showExpandedEvents", Value::Bool(true)}}), {}, 238},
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
  const Case cases[] = {
      {"not a document", S("abc"), 40647},
      {"no _data", Obj({}), 40647},
      {"_data not a string", Obj({{"_data", I(3)}}), 40647},
      {"short", Obj({{"_data", S("0011")}}), 40647},
      {"not hex", Obj({{"_data", S(std::string(34, 'Z'))}}), 40647},
      {"unknown kind", Obj({{"_data", S(std::string(32, '0') + "07")}}), 40647},
      {"from the future", Obj({{"_data", S(std::string(16, '0') + "00000000FFFFFFFF00")}}), 280},
      {"time does not match", Obj({{"_data", S(std::string(16, '0') + "000000000000000100")}}),
       280},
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
  Document failed =
      Run("db", D({{"getMore", Value::Int64(id_)}, {"collection", S("c")}, {"maxTimeMS", I(10)}}));
  EXPECT_EQ(Code(failed), 280);
}

TEST(ResumeToken, RoundTrips) {
  ResumePoint p{Value::Timestamp(0x12345678, 9), 77, TokenKind::kInvalidate};
  Document token = EncodeResumeToken(p);
  EXPECT_EQ(token.Get("_data")->str, "1234567800000009000000000000004D01");
  base::Result<ResumePoint> back = DecodeResumeToken(Value::Doc(token));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ts.num, p.ts.num);
  EXPECT_EQ(back->seq, 77u);
  EXPECT_EQ(back->kind, TokenKind::kInvalidate);
}

}  // namespace
}  // namespace testcluster
