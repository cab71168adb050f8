// Capped collections and tailable cursors over a real socket.

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace capped_test {

// Drives a real server through one client connection and checks how capped collections evict,
// refuse and list their limits, and how tailable cursors follow them. SetUp starts a fresh server
// for each test, Run sends a command to the database db and hands back the reply, and helpers such
// as Ids and CursorId read that reply. A tailable test keeps the cursor id of its find and passes
// it to More, which reads the collection log, so such tests must use that name. This function
// reads a reply's error code and gives 0 where there is none, so 0 stands for success.
int32_t Code(const Document& r) {
  const Value* c = r.Get("code");
  return c != nullptr ? static_cast<int32_t>(c->num) : 0;
}

class CappedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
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
  // A failed exchange fails the test here, while a reply that carries a command error is returned
  // like any other. That is what lets callers wrap the result in Code and compare it with an
  // expected error. After a failed exchange the caller gets an empty document, whose fields all
  // read as absent.
  Document Run(Document cmd) {
    base::Result<Document> r = client_->Command("db", std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  // The pad makes every document the same size in BSON: 4 bytes of length, 9 for _id, 110 for pad
  // and a final zero, 124 in all. The size-limited test depends on it, since three documents take
  // 372 of 400 bytes and a fourth would need 496. The order of ids is the insertion order, which
  // the tests compare against.
  void Insert(std::string_view coll, std::vector<int32_t> ids) {
    std::vector<Value> docs;
    for (int32_t id : ids) docs.push_back(Obj({{"_id", I(id)}, {"pad", S(std::string(100, 'x'))}}));
    Document r = Run(D({{"insert", S(coll)}, {"documents", Value::Array(std::move(docs))}}));
    ASSERT_EQ(r.Get("n")->num, static_cast<int64_t>(ids.size())) << ToDebugString(Value::Doc(r));
  }
  // The _ids of a batch.
  static std::vector<int64_t> Ids(const Document& reply, std::string_view key) {
    std::vector<int64_t> out;
    for (const Value* d : reply.Get("cursor")->doc.Get(key)->Items())
      out.push_back(d->doc.Get("_id")->num);
    return out;
  }
  static int64_t CursorId(const Document& reply) { return reply.Get("cursor")->doc.Get("id")->num; }
  // A negative max_time_ms leaves maxTimeMS out of the command, whereas 0 would be sent. The field
  // has to be omitted for a cursor opened without awaitData, which refuses it.
  Document More(int64_t id, int64_t max_time_ms = -1) {
    Document cmd = D({{"getMore", Value::Int64(id)}, {"collection", S("log")}});
    if (max_time_ms >= 0) cmd.Append("maxTimeMS", Value::Int64(max_time_ms));
    return Run(std::move(cmd));
  }

  // Members are destroyed in reverse order, so the client goes first, then the server, and the log
  // that the server was given goes last.
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

TEST_F(CappedTest, KeepsTheNewestDocumentsInInsertionOrder) {
  ASSERT_EQ(Run(D({{"create", S("log")},
                   {"capped", Value::Bool(true)},
                   {"size", I(100000)},
                   {"max", I(3)}}))
                .Get("ok")
                ->AsDouble(),
            1);
  // With max 3 the fourth insert pushes out 5, the oldest, and the find returns 1, 4, 2: arrival
  // order, not the order of _id.
  Insert("log", {5, 1, 4, 2});
  EXPECT_EQ(Ids(Run(D({{"find", S("log")}})), "firstBatch"), (std::vector<int64_t>{1, 4, 2}));
  // By size: about 130 bytes a document, 400 bytes hold three.
  ASSERT_EQ(Run(D({{"create", S("small")}, {"capped", Value::Bool(true)}, {"size", I(400)}}))
                .Get("ok")
                ->AsDouble(),
            1);
  Insert("small", {1, 2, 3, 4, 5});
  EXPECT_EQ(Ids(Run(D({{"find", S("small")}})), "firstBatch"), (std::vector<int64_t>{3, 4, 5}));
  // A document may not change size.
  Document grown =
      Run(D({{"update", S("log")},
             {"updates", Arr({Obj({{"q", Obj({{"_id", I(1)}})},
                                   {"u", Obj({{"$set", Obj({{"more", I(1)}})}})}})})}}));
  ASSERT_NE(grown.Get("writeErrors"), nullptr) << ToDebugString(Value::Doc(grown));
  EXPECT_EQ(grown.Get("writeErrors")->Items()[0]->doc.Get("code")->num, 10003);
  EXPECT_EQ(Code(Run(D({{"create", S("nosize")}, {"capped", Value::Bool(true)}}))), 72);
}

TEST_F(CappedTest, TailableCursorFollowsInserts) {
  ASSERT_EQ(Run(D({{"create", S("log")}, {"capped", Value::Bool(true)}, {"size", I(100000)}}))
                .Get("ok")
                ->AsDouble(),
            1);
  Insert("log", {1, 2, 3});
  // A batchSize of 2 leaves document 3 for the first getMore. The next one finds nothing, yet the
  // cursor keeps its place after 3, and of the later 4, 5 and 6 it returns 4 and 6, because the
  // find's filter still applies to documents inserted after the cursor was opened.
  Document first = Run(D({{"find", S("log")},
                          {"tailable", Value::Bool(true)},
                          {"filter", Obj({{"_id", Obj({{"$ne", I(5)}})}})},
                          {"batchSize", I(2)}}));
  EXPECT_EQ(Ids(first, "firstBatch"), (std::vector<int64_t>{1, 2}));
  int64_t id = CursorId(first);
  ASSERT_NE(id, 0);
  EXPECT_EQ(Ids(More(id), "nextBatch"), (std::vector<int64_t>{3}));
  Document empty = More(id);
  EXPECT_TRUE(Ids(empty, "nextBatch").empty());
  EXPECT_EQ(CursorId(empty), id) << "a tailable cursor outlives an empty batch";
  Insert("log", {4, 5, 6});
  EXPECT_EQ(Ids(More(id), "nextBatch"), (std::vector<int64_t>{4, 6}));
  EXPECT_EQ(Code(More(id, 100)), 2) << "maxTimeMS needs awaitData";
}

TEST_F(CappedTest, AwaitDataGetMoreIsWokenByAnInsert) {
  ASSERT_EQ(Run(D({{"create", S("log")}, {"capped", Value::Bool(true)}, {"size", I(100000)}}))
                .Get("ok")
                ->AsDouble(),
            1);
  Document first = Run(
      D({{"find", S("log")}, {"tailable", Value::Bool(true)}, {"awaitData", Value::Bool(true)}}));
  int64_t id = CursorId(first);
  ASSERT_NE(id, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(Ids(More(id, 100), "nextBatch").empty());
  // The wait asked for is 100 ms; 90 is the lower bound so that small timer differences don't fail
  // the test.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(90));
  // The writer needs a connection of its own because client_ is occupied by the waiting getMore.
  // Its pause of 100 ms gives that getMore time to start waiting first.
  std::thread writer([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RawClient other = Connect();
    ASSERT_TRUE(
        other.Command("db", D({{"insert", S("log")}, {"documents", Arr({Obj({{"_id", I(7)}})})}})));
  });
  t0 = std::chrono::steady_clock::now();
  Document woken = More(id, 20000);
  writer.join();
  EXPECT_EQ(Ids(woken, "nextBatch"), (std::vector<int64_t>{7}));
  // Well under the 20 seconds the getMore was allowed, so the insert ended the wait, not the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  Run(D({{"drop", S("log")}}));
  EXPECT_EQ(Code(More(id, 10)), 175);
}

// The catalog keeps a capped size and count as numbers of one form whatever form they came in
// (an int32 up to 2^30, an int64 past it), so a collection made with an int32 size and one
// whose size a collMod set to the same number list the same options, as a sync's copy does.
TEST_F(CappedTest, LimitsAreListedInOneNumberForm) {
  auto options = [&](std::string_view coll) {
    Document r = Run(D({{"listCollections", I(1)}, {"filter", Obj({{"name", S(coll)}})}}));
    const std::vector<const Value*> batch = r.Get("cursor")->doc.Get("firstBatch")->Items();
    return batch.empty() ? Document() : batch[0]->doc.Get("options")->doc;
  };
  auto types = [](const Document& o) {
    std::string out;
    for (const char* key : {"size", "max"}) {
      const Value* v = o.Get(key);
      out += fmt::format("{}={} ", key, v != nullptr ? TypeName(v->type) : "none");
    }
    return out;
  };
  Run(D({{"create", S("a")}, {"capped", Value::Bool(true)}, {"size", I(8192)}, {"max", I(10)}}));
  Run(D({{"create", S("b")},
         {"capped", Value::Bool(true)},
         {"size", Value::Int64(4096)},
         {"max", Value::Double(10)}}));
  Run(D({{"collMod", S("b")}, {"cappedSize", Value::Int64(8192)}}));
  EXPECT_EQ(types(options("a")), "size=int max=int ");
  EXPECT_EQ(types(options("b")), "size=int max=int ");
  EXPECT_EQ(ToDebugString(Value::Doc(options("a"))), ToDebugString(Value::Doc(options("b"))));
  // 2^31 is one more than the largest int32, 2147483647, so the size must be listed as a long
  // while max keeps its int form.
  Run(D({{"collMod", S("b")}, {"cappedSize", Value::Int64(int64_t{1} << 31)}}));
  EXPECT_EQ(types(options("b")), "size=long max=int ");
}

TEST_F(CappedTest, RefusesTailableMisuse) {
  // This insert creates plain implicitly as an ordinary collection, which gives the first case
  // something that exists but is not capped.
  Insert("plain", {1});
  ASSERT_EQ(Run(D({{"create", S("log")}, {"capped", Value::Bool(true)}, {"size", I(100000)}}))
                .Get("ok")
                ->AsDouble(),
            1);
  struct Case {
    const char* name;
    Document cmd;
    int32_t code;
  };
  const Case cases[] = {
      {"not capped", D({{"find", S("plain")}, {"tailable", Value::Bool(true)}}), 2},
      {"awaitData alone", D({{"find", S("log")}, {"awaitData", Value::Bool(true)}}), 9},
      {"sorted",
       D({{"find", S("log")}, {"tailable", Value::Bool(true)}, {"sort", Obj({{"_id", I(1)}})}}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Code(Run(c.cmd)), c.code);
  }
}

TEST_F(CappedTest, TailableCursorLosesItsPlaceWhenOverwritten) {
  ASSERT_EQ(Run(D({{"create", S("log")},
                   {"capped", Value::Bool(true)},
                   {"size", I(100000)},
                   {"max", I(2)}}))
                .Get("ok")
                ->AsDouble(),
            1);
  Insert("log", {1, 2});
  Document first =
      Run(D({{"find", S("log")}, {"tailable", Value::Bool(true)}, {"batchSize", I(1)}}));
  int64_t id = CursorId(first);
  // With room for two documents, these three inserts leave 4 and 5. The cursor had returned 1 and
  // would continue at 2, but both are gone, so it cannot tell what it missed and the getMore fails
  // instead of skipping ahead.
  Insert("log", {3, 4, 5});
  EXPECT_EQ(Code(More(id)), 136);
}

// The limits are listed as the numbers the collection holds: a 32-bit integer when it fits,
// whichever type the create or the collMod that set them wrote. A copy created with another size
// and given the source's limits by a collMod lists the same options as the source.
TEST_F(CappedTest, ListsItsLimitsInOneFormHoweverTheyWereSet) {
  const Value big = Value::Int64(int64_t{1} << 50);
  struct Case {
    const char* name;
    Value size;
    std::optional<Value> max;
    Document mod;  // a collMod run after the create, when not empty
    Value want_size;
    std::optional<Value> want_max;
  };
  const Case cases[] = {
      {"int32 size", I(4194304), std::nullopt, {}, I(4194304), std::nullopt},
      {"int64 size and max", Value::Int64(4194304), Value::Int64(10), {}, I(4194304), I(10)},
      {"double size", Value::Double(4194304), std::nullopt, {}, I(4194304), std::nullopt},
      {"a size past 32 bits", big, std::nullopt, {}, big, std::nullopt},
      {"int64 limits set by collMod", big, std::nullopt,
       D({{"cappedSize", Value::Int64(4194304)}, {"cappedMax", Value::Int64(7)}}), I(4194304),
       I(7)},
      {"a collMod size past 32 bits", I(4096), I(3), D({{"cappedSize", big}}), big, I(3)},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "c" + std::to_string(n++);
    Document create = D({{"create", S(name)}, {"capped", Value::Bool(true)}, {"size", c.size}});
    if (c.max) create.Append("max", *c.max);
    ASSERT_EQ(Run(std::move(create)).Get("ok")->AsDouble(), 1);
    if (!c.mod.empty()) {
      Document mod = D({{"collMod", S(name)}});
      // The changes are appended behind the collMod field because the first field of a command
      // names it.
      for (const Field& f : c.mod.fields()) mod.Append(f.key, f.value);
      Document r = Run(std::move(mod));
      ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(r));
    }
    Document list = Run(D({{"listCollections", I(1)}, {"filter", Obj({{"name", S(name)}})}}));
    std::vector<const Value*> batch = list.Get("cursor")->doc.Get("firstBatch")->Items();
    ASSERT_EQ(batch.size(), 1u) << ToDebugString(Value::Doc(list));
    const Document& options = batch[0]->doc.Get("options")->doc;
    const Value* size = options.Get("size");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(ToDebugString(*size), ToDebugString(c.want_size));
    EXPECT_EQ(size->type, c.want_size.type);
    const Value* max = options.Get("max");
    // Presence is settled before the type and value are compared, because want_max is dereferenced
    // below whenever max is listed.
    ASSERT_EQ(max != nullptr, c.want_max.has_value());
    if (max != nullptr) EXPECT_EQ(max->type, c.want_max->type);
    if (max != nullptr) EXPECT_EQ(max->num, c.want_max->num);
  }
}

}  // namespace capped_test
}  // namespace testcluster
