// Cursor replies parsed on their own, and cursors over a pooled connection to the test cluster:
// find with a batch size, getMore until the server ends the cursor, killCursors on Close.

#include "quarro-driver/driver/batch_cursor.h"

#include <gtest/gtest.h>

#include <complex>

#include "base/format.h"
#include "base/manual_clock.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/topology/pool.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"
#include "quarro-driver/event/monitoring.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::driver {
namespace batch_cursor_test {

namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;
using testcluster::Arr;
using testcluster::D;
using testcluster::I;
using testcluster::Obj;
using testcluster::S;

// {"cursor": <fill>}
Bytes Reply(const std::function<void(Bytes&)>& fill) {
  Bytes b;
  // The start position is kept because a BSON document begins with its own length, which
  // AppendDocumentEnd can fill in only once fill has appended the elements.
  const int32_t at = bc::AppendDocumentStart(b);
  fill(b);
  // A base::Error tests true when it holds a failure, so EXPECT_FALSE and ASSERT_FALSE on a
  // returned error mean success here and in the tests below.
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// Feeds the parser one cursor document per row and compares either the split namespace or the
// exact error text. No server is involved: the rows that fail stop in NewCursorResponse, and the
// one that succeeds describes a cursor that has already ended.
TEST(CursorResponse, ParsingTable) {
  struct Case {
    const char* name;
    // Rows append just the elements that matter to them. The successful row has neither firstBatch
    // nor postBatchResumeToken, so the parser has to accept a document without either.
    std::function<void(Bytes&)> cursor;  // the elements of the cursor document
    // Empty means that parsing must succeed, and only then are db and coll compared.
    std::string want_error;
    std::string db = "";
    std::string coll = "";
  } cases[] = {
      {"namespace cut at the first dot",
       [](Bytes& b) {
         // The id has to be an int64, as the int32 row shows. Zero means the server holds no
         // cursor, so nothing is pinned and no follow-up command is due.
         bc::AppendInt64Element(b, "id", 0);
         // Only the first dot separates: "db.coll.sub" gives database "db" and collection
         // "coll.sub", since a collection name may contain dots itself.
         bc::AppendStringElement(b, "ns", "db.coll.sub");
       },
       "", "db", "coll.sub"},
      {"ns without a dot", [](Bytes& b) { bc::AppendStringElement(b, "ns", "nodot"); },
       "ns field must contain a valid namespace, but is missing '.'"},
      {"ns not a string", [](Bytes& b) { bc::AppendInt32Element(b, "ns", 1); },
       "ns should be a string but is a BSON 32-bit integer"},
      {"id as int32", [](Bytes& b) { bc::AppendInt32Element(b, "id", 7); },
       "id should be an int64 but it is a BSON 32-bit integer"},
      {"firstBatch not an array", [](Bytes& b) { bc::AppendInt32Element(b, "firstBatch", 1); },
       "firstBatch should be an array but is a BSON 32-bit integer"},
      {"token not a document",
       [](Bytes& b) { bc::AppendStringElement(b, "postBatchResumeToken", "x"); },
       "post batch resume token should be a document but it is a BSON string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply needs a name of its own because the cursor document extracted from it is a view
    // into these bytes and is still read by NewCursorResponse.
    Bytes reply = Reply([&](Bytes& b) {
      const int32_t at = bc::AppendDocumentElementStart(b, "cursor");
      c.cursor(b);
      // The inner document must be closed before Reply closes the outer one, or the outer length
      // would be taken over an unfinished element.
      EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
    });
    auto doc = ExtractCursorDocument(reply);
    ASSERT_TRUE(doc);
    // An empty ResponseInfo has no server or connection to offer, which is enough here because
    // parsing alone is under test and the successful row has id 0.
    auto resp = NewCursorResponse(*doc, ResponseInfo{});
    if (c.want_error.empty()) {
      ASSERT_TRUE(resp) << resp.error().Message();
      EXPECT_EQ(c.db, resp->Database);
      EXPECT_EQ(c.coll, resp->Collection);
      // Without firstBatch: the first Next is false, and with id 0 no getMore follows.
      auto cursor = NewBatchCursor(std::move(*resp), nullptr, nullptr, {});
      EXPECT_FALSE(cursor->Next(base::Context()));
      EXPECT_FALSE(cursor->Next(base::Context()));
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(c.want_error, resp.error().Message());
    }
  }
  // The reply is a temporary that is gone after this statement. That does no harm because only the
  // error is looked at, not a view into the bytes.
  auto none = ExtractCursorDocument(Reply([](Bytes& b) { bc::AppendInt32Element(b, "ok", 1); }));
  ASSERT_FALSE(none);
  // A missing cursor is reported by the ErrNoCursor value itself, so callers can compare against
  // it. A cursor field of the wrong type is a different error, told apart by its message below.
  EXPECT_EQ(ErrNoCursor, none.error());
  auto int_cursor =
      ExtractCursorDocument(Reply([](Bytes& b) { bc::AppendInt32Element(b, "cursor", 1); }));
  ASSERT_FALSE(int_cursor);
  EXPECT_EQ("cursor should be an embedded document but is BSON type 32-bit integer",
            int_cursor.error().Message());
}

// A server over a pool, each checkout handshaken by Hello.
class PoolServer final : public Server, public ErrorProcessor {
 public:
  explicit PoolServer(std::shared_ptr<topology::pool> p) : pool_(std::move(p)) {}
  // The checked-out connection is moved into a shared topology::Connection, which the returned
  // handle then owns, so its way back to the pool hangs on that handle. A failed checkout is
  // passed on as it is.
  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context& ctx) override {
    auto conn = pool_->checkOut(ctx);
    if (!conn) return base::Unexpected(conn.error());
    return qnet::NewConnection(std::shared_ptr<qnet::ReadWriteCloser>(
        std::make_shared<topology::Connection>(std::move(*conn))));
  }
  // Cursors opened over this server set no await time, so no measured round trip is needed to work
  // out a maxTimeMS.
  const driver::RTTMonitor& RTTMonitor() const override { return ZeroRTT(); }
  ProcessErrorResult ProcessError(const base::Error&, qnet::Describer*) override {
    return ProcessErrorResult::NoChange;
  }

 private:
  std::shared_ptr<topology::pool> pool_;
};

// Gives a test its own server holding five documents, a pool to reach it and a monitor that
// records command names. Find opens the cursor; the tests then drive it and compare the documents
// received with the commands recorded.
class Cursors : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    // The documents are inserted over a separate raw connection, outside the pool and the monitor,
    // so names_ starts with the find of the test.
    auto admin = testcluster::RawClient::Connect(server_->port());
    ASSERT_TRUE(admin);
    std::vector<testcluster::Value> docs;
    // Five documents with ids 0 to 4. With a batch size of 2 they arrive as 2, 2 and 1, which
    // makes a cursor outlive its find and need getMore.
    for (int i = 0; i < 5; ++i) docs.push_back(Obj({{"_id", I(i)}}));
    auto r = admin->Command("db", D({{"insert", S("c")}, {"documents", Arr(docs)}}));
    ASSERT_TRUE(r) << r.error().Message();

    topology::poolConfig cfg;
    cfg.Address = address::Address(server_->address());
    cfg.MaintainInterval = std::chrono::seconds(-1);
    // One Hello object is shared by the connections of the pool: the handshaker function ignores
    // its argument and returns the same object.
    auto hello = std::make_shared<operation::Hello>();
    pool_ = topology::pool::New(
        cfg, {topology::WithHandshaker([hello](std::shared_ptr<Handshaker>) { return hello; })});
    ASSERT_FALSE(pool_->ready());
    server_obj_ = std::make_shared<PoolServer>(pool_);
    monitor_ = std::make_shared<event::CommandMonitor>();
    // The callback captures the fixture. The cursors that fire it are locals of the test bodies,
    // so they are gone before the fixture is.
    monitor_->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      names_.push_back(e.CommandName);
    };
  }
  // Runs after the test body has destroyed its cursor. The pool is closed first, and then its
  // background work is waited for, so that none of it runs on into the next test.
  void TearDown() override {
    pool_->close(base::Context());
    topology::pool::WaitForBackgroundForTest();
  }

  // Runs a find through Operation and builds the cursor from its reply, with the same monitor for
  // the find and the follow-up commands. A limit of 0 leaves the field out. Returns null when no
  // response was parsed, which callers must check.
  std::unique_ptr<BatchCursor> Find(int32_t batch_size, int32_t limit) {
    Operation op;
    op.CommandFn = [&](Bytes& dst, const description::SelectedServer&) {
      bc::AppendStringElement(dst, "find", "c");
      bc::AppendInt32Element(dst, "batchSize", batch_size);
      // The limit goes into the find command only and not into CursorOptions, so it is the server
      // that counts and ends the cursor.
      if (limit > 0) bc::AppendInt32Element(dst, "limit", limit);
      return base::Error(nullptr);
    };
    op.Database = "db";
    op.Deployment = std::make_shared<SingleServerDeployment>(server_obj_);
    op.CommandMonitor = monitor_;
    std::optional<CursorResponse> resp;
    op.ProcessResponseFn = [&](const base::Context&, std::span<const uint8_t> reply,
                               const ResponseInfo& info) -> base::Error {
      auto doc = ExtractCursorDocument(reply);
      if (!doc) return doc.error();
      // The reply is a view lent to this callback. Without take_reply_buffer the first batch is
      // copied out of it, so the response can outlive the operation.
      auto r = NewCursorResponse(*doc, info);
      if (!r) return r.error();
      // The callback can return nothing but an error, so the parsed response leaves through the
      // captured optional, which stays empty on failure.
      resp = std::move(*r);
      return nullptr;
    };
    base::Error err = op.Execute(base::Context());
    EXPECT_FALSE(err) << err.Message();
    if (!resp) return nullptr;
    CursorOptions opts;
    // The batchSize in the find command covers the first batch alone; this one is sent with the
    // getMores that follow.
    opts.BatchSize = batch_size;
    opts.CommandMonitor = monitor_;
    return NewBatchCursor(std::move(*resp), nullptr, nullptr, opts);
  }

  // Counts by parsing the batch anew, independently of the cursor's own split, so that NumReturned
  // can be checked against it. A batch that does not parse counts as 0 and shows up as a wrong
  // total.
  static int Docs(std::span<const uint8_t> batch) {
    auto v = bc::Array(batch).Values();
    return v ? static_cast<int>(v->size()) : 0;
  }

  // Members are destroyed in reverse order, so the server declared first is the last to go, after
  // the fixture has let go of the pool that connects to it.
  std::unique_ptr<testcluster::Server> server_;
  std::shared_ptr<topology::pool> pool_;
  std::shared_ptr<PoolServer> server_obj_;
  std::shared_ptr<event::CommandMonitor> monitor_;
  std::vector<std::string> names_;
};

TEST_F(Cursors, GetMoreUntilTheServerEndsTheCursor) {
  auto cursor = Find(2, 0);
  ASSERT_TRUE(cursor);
  // Two of five documents fit into the first batch, so the server must have kept the cursor open.
  EXPECT_NE(0, cursor->ID());
  int total = 0;
  while (cursor->Next(base::Context())) total += Docs(cursor->Batch());
  EXPECT_FALSE(cursor->Err()) << cursor->Err().Message();
  EXPECT_EQ(5, total);
  // The count includes the batch that came with find: 2 + 2 + 1 = 5.
  EXPECT_EQ(5, cursor->NumReturned());
  EXPECT_EQ(0, cursor->ID());
  EXPECT_FALSE(cursor->Close(base::Context()));
  // find, getMores, and no killCursors for a cursor the server ended.
  EXPECT_EQ("find", names_.front());
  EXPECT_EQ(0, std::count(names_.begin(), names_.end(), "killCursors"));
  // Three documents are left after find, and at two per batch they take at least two getMores. A
  // server may use one more to report the end, hence the lower bound.
  EXPECT_GE(std::count(names_.begin(), names_.end(), "getMore"), 2);
  // Every connection went back to the pool.
  EXPECT_EQ(pool_->totalConnectionCount(), pool_->availableConnectionCount());
}

// With batch size 2 and limit 3 the find returns 2 documents and a getMore the remaining 1,
// although the collection holds 5. The id is then 0 without a killCursors.
TEST_F(Cursors, TheServerLimitEndsTheCursorAcrossGetMores) {
  auto cursor = Find(2, 3);
  ASSERT_TRUE(cursor);
  int total = 0;
  while (cursor->Next(base::Context())) total += Docs(cursor->Batch());
  EXPECT_FALSE(cursor->Err());
  EXPECT_EQ(3, total);
  EXPECT_EQ(0, cursor->ID());
}

// A batch handed over, as bytes of its own or as its place in the kept reply, is the batch Next
// gave, whether it came with find (a buffer of its own) or with a getMore (the reply's buffer).
TEST_F(Cursors, TakenBatchesAreTheBatchesSeen) {
  auto cursor = Find(2, 0);
  ASSERT_TRUE(cursor);
  int n = 0;
  int total = 0;
  while (cursor->Next(base::Context())) {
    // Copied before the batch is taken, because Batch() is only a view and shows an empty array
    // afterwards.
    const Bytes seen(cursor->Batch().begin(), cursor->Batch().end());
    total += Docs(seen);
    // Even rounds use TakeBatch and odd ones TakeBatchBuffer. With batches of 2, 2 and 1, find's
    // batch is taken the first way and the first getMore's the second way.
    if (n++ % 2 == 0) {
      EXPECT_EQ(seen, cursor->TakeBatch());
    } else {
      BatchCursor::BatchBuffer taken = cursor->TakeBatchBuffer();
      EXPECT_EQ(seen, Bytes(taken.batch.begin(), taken.batch.end()));
      // The batch must point into the buffer returned with it. A view into the cursor's old
      // storage would have the right bytes now and dangle later.
      EXPECT_GE(taken.batch.data(), taken.buffer.data());
      EXPECT_LE(taken.batch.data() + taken.batch.size(), taken.buffer.data() + taken.buffer.size());
    }
    EXPECT_EQ(0, Docs(cursor->Batch()));
    // An empty BSON array still has 5 bytes, a four-byte length and the closing zero, so Batch()
    // can be parsed after a take and is not an empty span.
    EXPECT_EQ(5u, cursor->Batch().size());
  }
  EXPECT_FALSE(cursor->Err()) << cursor->Err().Message();
  EXPECT_EQ(5, total);
  EXPECT_GE(n, 3);
}

TEST_F(Cursors, CloseSendsKillCursors) {
  auto cursor = Find(2, 0);
  ASSERT_TRUE(cursor);
  // This call hands out find's batch without a getMore. Three documents are still unread, so the
  // server's cursor is open and Close has something to kill.
  ASSERT_TRUE(cursor->Next(base::Context()));
  EXPECT_FALSE(cursor->Close(base::Context()));
  EXPECT_EQ(0, cursor->ID());
  EXPECT_EQ("killCursors", names_.back());
  EXPECT_FALSE(cursor->Next(base::Context()));
  const size_t sent = names_.size();
  EXPECT_FALSE(cursor->Close(base::Context()));  // id 0: nothing sent
  EXPECT_EQ(sent, names_.size());
}

namespace wm = quarro::driver::wiremessage;
using namespace std::chrono_literals;

// { cursor: { id: <id>, ns: "db.c", nextBatch: [ {} ] }, ok: 1 }
Bytes GetMoreReply(int64_t id) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  const int32_t cur = bc::AppendDocumentElementStart(b, "cursor");
  bc::AppendInt64Element(b, "id", id);
  bc::AppendStringElement(b, "ns", "db.c");
  // A getMore reply names its array nextBatch, where the reply to find says firstBatch.
  const int32_t batch = bc::AppendArrayElementStart(b, "nextBatch");
  // Array elements are keyed by their index. One empty document is enough to make the batch
  // non-empty, which is what lets Next return true.
  const int32_t doc = bc::AppendDocumentElementStart(b, "0");
  EXPECT_FALSE(bc::AppendDocumentEnd(b, doc));
  EXPECT_FALSE(bc::AppendArrayEnd(b, batch));
  EXPECT_FALSE(bc::AppendDocumentEnd(b, cur));
  bc::AppendDoubleElement(b, "ok", 1);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// A connection with no socket: it keeps the body of every command written to it and answers
// each with `reply` (or fails the read with `read_error`). It can be pinned, and its
// description is the test's.
class Scripted final : public qnet::ReadWriteCloser, public qnet::Describer, public qnet::Pinner {
 public:
  description::Server desc;
  // The id matches the cursor that ScriptedCursor opens, so the cursor stays open after a getMore
  // unless a test sets another reply.
  Bytes reply = GetMoreReply(7);
  // Fails the read only: the command has been written and recorded by then, as with a connection
  // that breaks while waiting for its answer.
  base::Error read_error;
  std::vector<Bytes> bodies;
  // A balance and not a total: pinning adds one and unpinning takes one away, so 0 at the end
  // means released, and a double release would show as -1.
  int pins = 0;
  int closes = 0;

  // Wraps the scripted body in an OP_MSG message marked as the answer to the last request written,
  // so a Write has to come before the Read that answers it.
  base::Result<Bytes> Read(const base::Context&) override {
    if (read_error) return base::Unexpected(read_error);
    Bytes m;
    const int32_t at =
        wm::AppendHeaderStart(m, wm::NextRequestID(), last_request_, wm::OpCode::OpMsg);
    wm::AppendMsgFlags(m, 0);
    wm::AppendMsgSectionType(m, wm::SectionType::SingleDocument);
    m.insert(m.end(), reply.begin(), reply.end());
    // The header is written before the size is known, so the message length is filled in last,
    // once the body has been appended.
    wm::PatchLength(m, at);
    return m;
  }
  base::Error Write(const base::Context&, std::span<const uint8_t> m) override {
    // Remembered so that the next Read can name this request in its header.
    last_request_ = wm::ReadHeader(m).value.request_id;
    // header, flags, section kind, then the body document
    auto doc = wm::ReadMsgSectionSingleDocument(m.subspan(wm::kHeaderSize + 5));
    EXPECT_TRUE(doc.ok);
    // The message is a view lent for this call, so its body is copied for the test to read later.
    bodies.emplace_back(doc.value.begin(), doc.value.end());
    return nullptr;
  }
  base::Error Close() override {
    ++closes;
    return nullptr;
  }
  std::string Address() const override { return "127.0.0.1:1"; }
  description::Server Description() const override { return desc; }
  int64_t DriverConnectionID() const override { return 1; }
  std::string ID() const override { return "scripted"; }
  uint64_t OIDCTokenGenID() const override { return 0; }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }
  base::Error PinToCursor() override {
    ++pins;
    return nullptr;
  }
  base::Error PinToTransaction() override { return nullptr; }
  base::Error UnpinFromCursor() override {
    --pins;
    return nullptr;
  }
  base::Error UnpinFromTransaction() override { return nullptr; }

 private:
  int32_t last_request_ = 0;
};

class FixedRTT final : public RTTMonitor {
 public:
  base::Duration min{0};
  base::Duration EWMA() const override { return min; }
  base::Duration Min() const override { return min; }
  // This text ends up in the error of a getMore that has no time left, where
  // NoTimeLeftSendsNothing looks for it.
  std::string Stats() const override { return "min RTT: " + base::FormatDuration(min); }
};

// Hands out handles over one scripted connection.
class ScriptedServer final : public Server, public ErrorProcessor {
 public:
  explicit ScriptedServer(std::shared_ptr<Scripted> c) : conn_(std::move(c)) {}
  FixedRTT rtt;
  // Returns a new handle over the same scripted connection at each checkout, so the commands of a
  // cursor are collected in one list, in order.
  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context&) override {
    return qnet::NewConnection(std::shared_ptr<qnet::ReadWriteCloser>(conn_));
  }
  const driver::RTTMonitor& RTTMonitor() const override { return rtt; }
  ProcessErrorResult ProcessError(const base::Error&, qnet::Describer*) override {
    return ProcessErrorResult::NoChange;
  }

 private:
  std::shared_ptr<Scripted> conn_;
};

struct ScriptedCursor {
  std::shared_ptr<Scripted> conn = std::make_shared<Scripted>();
  // Built from conn, which therefore has to be declared before it.
  std::shared_ptr<ScriptedServer> server = std::make_shared<ScriptedServer>(conn);
  std::unique_ptr<BatchCursor> cursor;

  // Opens cursor 7 on db.c, pinned when `load_balanced`, with an empty first batch.
  explicit ScriptedCursor(int32_t max_wire, bool load_balanced, const CursorOptions& opts,
                          description::ServerKind kind = description::ServerKind::Quarros) {
    // The description must be complete before it is copied into the response below, because the
    // cursor works from that copy.
    conn->desc.Kind = kind;
    conn->desc.WireVersion = description::VersionRange{0, max_wire};
    if (load_balanced) {
      // Overrides the kind passed in: a pinned cursor is one behind a load balancer.
      conn->desc.Kind = description::ServerKind::LoadBalancer;
      conn->desc.ServiceID = description::ObjectID{1};
    }
    CursorResponse resp;
    resp.Server = server;
    resp.Desc = conn->desc;
    resp.Database = "db";
    resp.Collection = "c";
    resp.ID = 7;
    if (load_balanced) {
      // The response is put together by hand here and does not pass through NewCursorResponse,
      // which would pin the connection, so the pin the cursor later releases is taken explicitly.
      EXPECT_FALSE(conn->PinToCursor());
      resp.ErrorProcessor = server;
      resp.Connection = qnet::NewConnection(std::shared_ptr<qnet::ReadWriteCloser>(conn));
    }
    cursor = NewBatchCursor(std::move(resp), nullptr, nullptr, opts);
    // Uses up the missing first batch without sending anything. The next call to Next in a test is
    // thus the first getMore, and bodies is still empty before it.
    EXPECT_FALSE(cursor->Next(base::Context()));  // the (empty) first batch
  }
};

// The getMore's fields from the await time, the context's deadline and the server's minimum
// round-trip time, and the comment by wire version. The deadline counts on a manual clock that
// never moves, so "100 ms away" stays exact.
TEST(BatchCursorGetMore, CommandFieldsTable) {
  RawValue comment;
  comment.type = bc::TypeString;
  // Only the value is stored, a length-prefixed BSON string; its type travels beside it in the
  // RawValue.
  bc::AppendString(comment.data, "why");
  struct Case {
    const char* name;
    std::optional<base::Duration> await;
    std::optional<base::Duration> deadline_in;
    base::Duration rtt_min{0};
    int32_t batch_size = 0;
    int32_t max_wire = 21;
    // Milliseconds, or nullopt when the field must be absent. With a deadline it is the smaller of
    // the await time and the time left less the minimum round trip: 100 - 10 = 90 beats 1 s, but
    // 50 ms beats 90. Time left rounds up, 20.1 ms to 21, while an await time is cut, 1.5 ms to 1
    // and 0.9 ms to no field at all.
    std::optional<int64_t> want_max_time;
    // The comment is sent from wire version 9 on; at 8 it is dropped silently and the getMore
    // still succeeds.
    bool want_comment = true;
  } cases[] = {
      {"no await time: no maxTimeMS", std::nullopt, std::nullopt, 0ms, 0, 21, std::nullopt},
      {"1.5 ms without a deadline", std::chrono::microseconds(1500), std::nullopt, 0ms, 0, 21, 1},
      {"under 1 ms: no maxTimeMS", std::chrono::microseconds(900), std::nullopt, 0ms, 0, 21,
       std::nullopt},
      {"deadline 100 ms, RTT 10 ms, await 1 s", 1s, 100ms, 10ms, 0, 21, 90},
      {"deadline 100 ms, RTT 10 ms, await 50 ms", 50ms, 100ms, 10ms, 0, 21, 50},
      {"time left rounds up", 1s, std::chrono::microseconds(20'100), 0ms, 0, 21, 21},
      {"deadline without await time", std::nullopt, 100ms, 10ms, 0, 21, std::nullopt},
      {"batch size and wire 9 comment", std::nullopt, std::nullopt, 0ms, 3, 9, std::nullopt, true},
      {"wire 8 leaves the comment out", std::nullopt, std::nullopt, 0ms, 0, 8, std::nullopt, false},
  };
  base::ManualClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CursorOptions opts;
    opts.BatchSize = c.batch_size;
    opts.Comment = comment;
    opts.MaxAwaitTime = c.await;
    ScriptedCursor sc(c.max_wire, false, opts);
    sc.server->rtt.min = c.rtt_min;
    base::CancelableContext ctx{base::WithClock(base::Context::Background(), clock), {}};
    if (c.deadline_in) ctx = base::WithTimeout(ctx.ctx, *c.deadline_in);
    ASSERT_TRUE(sc.cursor->Next(ctx.ctx)) << sc.cursor->Err().Message();
    ctx.cancel();
    ASSERT_EQ(1u, sc.conn->bodies.size());
    const bc::Document cmd(sc.conn->bodies[0]);
    auto elems = cmd.Elements();
    ASSERT_TRUE(elems);
    // getMore and collection lead, in that order.
    ASSERT_GE(elems->size(), 2u);
    EXPECT_EQ("getMore", (*elems)[0].Key());
    // A field of another type falls back to 0, which differs from the id 7 and fails the
    // comparison.
    EXPECT_EQ(7, (*elems)[0].Value().Int64OK().value_or(0));
    EXPECT_EQ("collection", (*elems)[1].Key());
    const bc::Value bs = cmd.Lookup("batchSize");
    if (c.batch_size > 0) {
      EXPECT_EQ(c.batch_size, bs.Int32OK().value_or(-1));
    } else {
      // Looking up a missing key gives a value of type 0, which tells an absent field from one
      // sent as zero.
      EXPECT_EQ(bc::Type{}, bs.type);
    }
    const bc::Value mt = cmd.Lookup("maxTimeMS");
    if (c.want_max_time) {
      ASSERT_EQ(bc::TypeInt64, mt.type);
      EXPECT_EQ(*c.want_max_time, mt.Int64OK().value_or(-1));
    } else {
      EXPECT_EQ(bc::Type{}, mt.type);
    }
    const bc::Value cm = cmd.Lookup("comment");
    if (c.want_comment) {
      EXPECT_EQ("why", cm.StringValueOK().value_or(""));
    } else {
      EXPECT_EQ(bc::Type{}, cm.type);
    }
  }
}

TEST(BatchCursorGetMore, NoTimeLeftSendsNothing) {
  base::ManualClock clock;
  CursorOptions opts;
  opts.MaxAwaitTime = 1s;
  ScriptedCursor sc(21, false, opts);
  sc.server->rtt.min = 10ms;
  // The deadline equals the minimum round trip, so 10 - 10 leaves 0 ms for the server, and the
  // getMore has to fail before it is written.
  auto [ctx, cancel] = base::WithTimeout(base::WithClock(base::Context::Background(), clock), 10ms);
  EXPECT_FALSE(sc.cursor->Next(ctx));
  cancel();
  EXPECT_TRUE(sc.conn->bodies.empty());
  ASSERT_TRUE(sc.cursor->Err());
  EXPECT_TRUE(base::Is(sc.cursor->Err(), ErrDeadlineWouldBeExceeded)) << sc.cursor->Err().Message();
  EXPECT_NE(std::string::npos,
            sc.cursor->Err().Message().find(
                "calculated server-side timeout (0 ms) is less than or equal to 0 (min RTT: 10ms)"))
      << sc.cursor->Err().Message();
  EXPECT_EQ(7, sc.cursor->ID());  // kept: Close still kills it
}

// A network error on a pinned cursor's getMore ends the cursor there: no killCursors goes over
// the broken connection, and the pin is released. Unpinned, the cursor keeps its id.
TEST(BatchCursorGetMore, NetworkErrorOnAPinnedCursor) {
  for (const bool pinned : {true, false}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    ScriptedCursor sc(21, pinned, {});
    EXPECT_EQ(pinned ? 1 : 0, sc.conn->pins);
    sc.conn->read_error = base::New("connection reset by peer");
    EXPECT_FALSE(sc.cursor->Next(base::Context()));
    const auto* err = dynamic_cast<const Error*>(sc.cursor->Err().get());
    ASSERT_NE(nullptr, err) << sc.cursor->Err().Message();
    EXPECT_TRUE(err->HasErrorLabel(NetworkError));
    EXPECT_EQ(1u, sc.conn->bodies.size());  // the getMore was not retried
    // The pinned cursor gives up its id because its one connection is broken. The other can still
    // be killed over a new checkout, so it has to remember 7.
    EXPECT_EQ(pinned ? 0 : 7, sc.cursor->ID());
    sc.conn->read_error = nullptr;
    // With the read error cleared, the unpinned cursor's killCursors can be answered. The answer
    // is the scripted getMore reply, whose ok: 1 is all that Close needs here.
    EXPECT_FALSE(sc.cursor->Close(base::Context()));
    const size_t sent = sc.conn->bodies.size();
    // One body is the getMore alone, two are the getMore and the killCursors.
    EXPECT_EQ(pinned ? 1u : 2u, sent);
    if (!pinned) {
      EXPECT_EQ("killCursors", bc::Document(sc.conn->bodies[1]).Elements()->front().Key());
    }
    EXPECT_EQ(0, sc.conn->pins);
  }
}

// A comment set on the cursor is any value, marshalled for each getMore; one that cannot be
// marshalled fails the getMore before anything is sent.
TEST(BatchCursorGetMore, CommentsOfAnyValue) {
  {
    ScriptedCursor sc(21, false, {});
    sc.cursor->SetComment(base::reflect::Any::Of(std::string("why")));
    ASSERT_TRUE(sc.cursor->Next(base::Context())) << sc.cursor->Err().Message();
    // Changed between two getMores to show that the comment is marshalled at each one and not once
    // when it is set.
    sc.cursor->SetComment(base::reflect::Any::Of(int32_t{5}));
    sc.conn->reply = GetMoreReply(7);
    ASSERT_TRUE(sc.cursor->Next(base::Context())) << sc.cursor->Err().Message();
    ASSERT_EQ(2u, sc.conn->bodies.size());
    EXPECT_EQ("why", bc::Document(sc.conn->bodies[0]).Lookup("comment").StringValue());
    EXPECT_EQ(5, bc::Document(sc.conn->bodies[1]).Lookup("comment").Int32());
  }
  ScriptedCursor sc(21, false, {});
  // A complex number has no BSON form, so encoding it fails.
  sc.cursor->SetComment(base::reflect::Any::Of(std::complex<double>(1, 2)));
  EXPECT_FALSE(sc.cursor->Next(base::Context()));
  EXPECT_TRUE(sc.conn->bodies.empty());
  ASSERT_TRUE(sc.cursor->Err());
  // Position 0 checks the prefix only; the rest of the message comes from the encoder.
  EXPECT_EQ(0u, sc.cursor->Err().Message().find("error marshaling comment as a BSON value: "))
      << sc.cursor->Err().Message();
}

// getMore and killCursors run over a deployment of their own: a single-server one, whose kind is
// Single, so a replica-set member is asked with {mode: "primaryPreferred"} (a secondary would
// otherwise refuse the getMore of a cursor it holds), while a router, a standalone and a pinned
// load-balanced connection get no read preference.
TEST(BatchCursorGetMore, ReadPreferenceByServerKind) {
  using description::ServerKind;
  struct Case {
    const char* name;
    ServerKind kind;
    bool load_balanced;
    bool want_primary_preferred;
  } cases[] = {
      {"secondary", ServerKind::RSSecondary, false, true},
      {"primary", ServerKind::RSPrimary, false, true},
      {"router", ServerKind::Quarros, false, false},
      {"standalone", ServerKind::Standalone, false, false},
      {"load balancer", ServerKind::LoadBalancer, true, false},
  };
  const Bytes primary_preferred =
      Reply([](Bytes& b) { bc::AppendStringElement(b, "mode", "primaryPreferred"); });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCursor sc(21, c.load_balanced, {}, c.kind);
    ASSERT_TRUE(sc.cursor->Next(base::Context())) << sc.cursor->Err().Message();
    // The scripted reply leaves id 7 open, so Close sends killCursors and gives the loop below a
    // second command to check.
    EXPECT_FALSE(sc.cursor->Close(base::Context()));
    ASSERT_EQ(2u, sc.conn->bodies.size());
    for (const Bytes& body : sc.conn->bodies) {
      const bc::Document cmd(body);
      SCOPED_TRACE(cmd.Elements()->front().Key());
      const bc::Value rp = cmd.Lookup("$readPreference");
      if (c.want_primary_preferred) {
        ASSERT_EQ(bc::TypeEmbeddedDocument, rp.type);
        // Compared byte for byte, so a further field beside mode would fail too.
        EXPECT_EQ(primary_preferred, Bytes(rp.data.begin(), rp.data.end()));
      } else {
        EXPECT_EQ(bc::Type{}, rp.type);
      }
    }
  }
}

// A getMore's batch is split into its documents once, when it arrives: the count and the batch
// handed over come from that one walk. A batch whose elements do not split (a document running
// past the array) is handed over unsplit and not counted, for the reader to find the fault.
TEST(BatchCursorGetMore, BatchesAreSplitOnceOnArrival) {
  // { cursor: { id: 7, ns: "db.c", nextBatch: <docs under keys> }, ok: 1 }
  auto reply = [](const std::vector<std::pair<std::string, int32_t>>& docs, bool cut) {
    Bytes b;
    const int32_t at = bc::AppendDocumentStart(b);
    const int32_t cur = bc::AppendDocumentElementStart(b, "cursor");
    bc::AppendInt64Element(b, "id", 7);
    bc::AppendStringElement(b, "ns", "db.c");
    const int32_t batch = bc::AppendArrayElementStart(b, "nextBatch");
    for (const auto& [key, v] : docs) {
      const int32_t doc = bc::AppendDocumentElementStart(b, key);
      bc::AppendInt32Element(b, "_id", v);
      EXPECT_FALSE(bc::AppendDocumentEnd(b, doc));
    }
    if (cut) {
      // A last document that claims more bytes than the array holds.
      b.push_back(static_cast<uint8_t>(bc::TypeEmbeddedDocument));
      // Key "9" with its closing zero, then the little-endian length 100 with no content after it.
      // The enclosing lengths are filled in correctly afterwards, so the reply itself parses and
      // only the walk over the batch runs into the overlong document.
      b.insert(b.end(), {'9', 0, 100, 0, 0, 0});
    }
    EXPECT_FALSE(bc::AppendArrayEnd(b, batch));
    EXPECT_FALSE(bc::AppendDocumentEnd(b, cur));
    bc::AppendDoubleElement(b, "ok", 1);
    EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
    return b;
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int32_t>> docs;
    bool cut;
    bool split;
    int32_t returned_before = 0;  // the count before the getMore
    // A batch that does not split adds 0. In the last row INT32_MAX - 1 plus 3 documents would
    // overflow, so the count stops at INT32_MAX.
    int32_t returned_after = 0;
  } cases[] = {
      {"three documents", {{"0", 10}, {"1", 11}, {"2", 12}}, false, true, 0, 3},
      {"a document past the end", {{"0", 10}}, true, false, 0, 0},
      // The count of a long-lived cursor stays at the top of its range.
      {"past the largest count",
       {{"0", 10}, {"1", 11}, {"2", 12}},
       false,
       true,
       INT32_MAX - 1,
       INT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCursor sc(21, false, {});
    sc.cursor->SetNumReturnedForTest(c.returned_before);
    sc.conn->reply = reply(c.docs, c.cut);
    // True even for the batch that does not split: Next asks for a non-empty batch only, and no
    // error is set on the cursor.
    ASSERT_TRUE(sc.cursor->Next(base::Context()));
    ASSERT_FALSE(sc.cursor->Err()) << sc.cursor->Err().Message();
    const int32_t want = c.split ? static_cast<int32_t>(c.docs.size()) : 0;
    EXPECT_EQ(c.returned_after, sc.cursor->NumReturned());
    // The length is that of this batch and is not capped with the running count: the last row
    // still expects 3 although NumReturned rises by 1.
    EXPECT_EQ(want, sc.cursor->BatchLength());
    const Bytes seen(sc.cursor->Batch().begin(), sc.cursor->Batch().end());
    BatchCursor::BatchBuffer taken = sc.cursor->TakeBatchBuffer();
    EXPECT_EQ(c.split, taken.split);
    EXPECT_EQ(seen, Bytes(taken.batch.begin(), taken.batch.end()));
    EXPECT_EQ(0, sc.cursor->BatchLength());
    if (!c.split) {
      // It is all or nothing: the intact document before the overlong one is not handed over
      // either.
      EXPECT_TRUE(taken.documents.empty());
      continue;
    }
    ASSERT_EQ(c.docs.size(), taken.documents.size());
    for (size_t i = 0; i < c.docs.size(); ++i) {
      const std::span<const uint8_t> doc = taken.documents[i];
      // Views into the buffer handed over, not copies.
      EXPECT_GE(doc.data(), taken.buffer.data());
      EXPECT_LE(doc.data() + doc.size(), taken.buffer.data() + taken.buffer.size());
      // Read after the buffer has changed hands. The views still hold because moving a vector
      // keeps its storage in place.
      EXPECT_EQ(c.docs[i].second, bc::Document(doc).Lookup("_id").Int32());
    }
  }
}

}  // namespace batch_cursor_test
}  // namespace quarro::driver
