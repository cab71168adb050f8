// Cursor replies parsed on their own, and cursors over a pooled connection to the test cluster:
// find with a batch size, getMore until the server ends the cursor, killCursors on Close.

#include "quarro-driver/driver/batch_cursor.h"

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/topology/pool.h"
#include "quarro-driver/event/monitoring.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testcluster/values_for_test.h"

namespace quarro::driver {
namespace {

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
  const int32_t at = bc::AppendDocumentStart(b);
  fill(b);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

TEST(CursorResponse, ParsingTable) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> cursor;  // the elements of the cursor document
    std::string want_error;
    std::string db = "";
    std::string coll = "";
  } cases[] = {
      {"namespace cut at the first dot",
       [](Bytes& b) {
         bc::AppendInt64Element(b, "id", 0);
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
    Bytes reply = Reply([&](Bytes& b) {
      const int32_t at = bc::AppendDocumentElementStart(b, "cursor");
      c.cursor(b);
      EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
    });
    auto doc = ExtractCursorDocument(reply);
    ASSERT_TRUE(doc);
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
  auto none = ExtractCursorDocument(Reply([](Bytes& b) { bc::AppendInt32Element(b, "ok", 1); }));
  ASSERT_FALSE(none);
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
  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context& ctx) override {
    auto conn = pool_->checkOut(ctx);
    if (!conn) return base::Unexpected(conn.error());
    return qnet::NewConnection(std::shared_ptr<qnet::ReadWriteCloser>(
        std::make_shared<topology::Connection>(std::move(*conn))));
  }
  const driver::RTTMonitor& RTTMonitor() const override { return ZeroRTT(); }
  ProcessErrorResult ProcessError(const base::Error&, qnet::Describer*) override {
    return ProcessErrorResult::NoChange;
  }

 private:
  std::shared_ptr<topology::pool> pool_;
};

class Cursors : public testing::Test {
 protected:
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto admin = testcluster::RawClient::Connect(server_->port());
    ASSERT_TRUE(admin);
    std::vector<testcluster::Value> docs;
    for (int i = 0; i < 5; ++i) docs.push_back(Obj({{"_id", I(i)}}));
    auto r = admin->Command("db", D({{"insert", S("c")}, {"documents", Arr(docs)}}));
    ASSERT_TRUE(r) << r.error().Message();

    topology::poolConfig cfg;
    cfg.Address = address::Address(server_->address());
    cfg.MaintainInterval = std::chrono::seconds(-1);
    auto hello = std::make_shared<operation::Hello>();
    pool_ = topology::pool::New(
        cfg, {topology::WithHandshaker([hello](std::shared_ptr<Handshaker>) { return hello; })});
    ASSERT_FALSE(pool_->ready());
    server_obj_ = std::make_shared<PoolServer>(pool_);
    monitor_ = std::make_shared<event::CommandMonitor>();
    monitor_->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      names_.push_back(e.CommandName);
    };
  }
  void TearDown() override {
    pool_->close(base::Context());
    topology::pool::WaitForBackgroundForTest();
  }

  std::unique_ptr<BatchCursor> Find(int32_t batch_size, int32_t limit) {
    Operation op;
    op.CommandFn = [&](Bytes& dst, const description::SelectedServer&) {
      bc::AppendStringElement(dst, "find", "c");
      bc::AppendInt32Element(dst, "batchSize", batch_size);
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
      auto r = NewCursorResponse(*doc, info);
      if (!r) return r.error();
      resp = std::move(*r);
      return nullptr;
    };
    base::Error err = op.Execute(base::Context());
    EXPECT_FALSE(err) << err.Message();
    if (!resp) return nullptr;
    CursorOptions opts;
    opts.BatchSize = batch_size;
    opts.CommandMonitor = monitor_;
    return NewBatchCursor(std::move(*resp), nullptr, nullptr, opts);
  }

  static int Docs(std::span<const uint8_t> batch) {
    auto v = bc::Array(batch).Values();
    return v ? static_cast<int>(v->size()) : 0;
  }

  std::unique_ptr<testcluster::Server> server_;
  std::shared_ptr<topology::pool> pool_;
  std::shared_ptr<PoolServer> server_obj_;
  std::shared_ptr<event::CommandMonitor> monitor_;
  std::vector<std::string> names_;
};

TEST_F(Cursors, GetMoreUntilTheServerEndsTheCursor) {
  auto cursor = Find(2, 0);
  ASSERT_TRUE(cursor);
  EXPECT_NE(0, cursor->ID());
  int total = 0;
  while (cursor->Next(base::Context())) total += Docs(cursor->Batch());
  EXPECT_FALSE(cursor->Err()) << cursor->Err().Message();
  EXPECT_EQ(5, total);
  EXPECT_EQ(5, cursor->NumReturned());
  EXPECT_EQ(0, cursor->ID());
  EXPECT_FALSE(cursor->Close(base::Context()));
  // find, getMores, and no killCursors for a cursor the server ended.
  EXPECT_EQ("find", names_.front());
  EXPECT_EQ(0, std::count(names_.begin(), names_.end(), "killCursors"));
  EXPECT_GE(std::count(names_.begin(), names_.end(), "getMore"), 2);
  // Every connection went back to the pool.
  EXPECT_EQ(pool_->totalConnectionCount(), pool_->availableConnectionCount());
}

TEST_F(Cursors, TheServerLimitEndsTheCursorAcrossGetMores) {
  auto cursor = Find(2, 3);
  ASSERT_TRUE(cursor);
  int total = 0;
  while (cursor->Next(base::Context())) total += Docs(cursor->Batch());
  EXPECT_FALSE(cursor->Err());
  EXPECT_EQ(3, total);
  EXPECT_EQ(0, cursor->ID());
}

TEST_F(Cursors, CloseSendsKillCursors) {
  auto cursor = Find(2, 0);
  ASSERT_TRUE(cursor);
  ASSERT_TRUE(cursor->Next(base::Context()));
  EXPECT_FALSE(cursor->Close(base::Context()));
  EXPECT_EQ(0, cursor->ID());
  EXPECT_EQ("killCursors", names_.back());
  EXPECT_FALSE(cursor->Next(base::Context()));
  const size_t sent = names_.size();
  EXPECT_FALSE(cursor->Close(base::Context()));  // id 0: nothing sent
  EXPECT_EQ(sent, names_.size());
}

}  // namespace
}  // namespace quarro::driver
