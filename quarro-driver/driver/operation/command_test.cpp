// Command against the test cluster over one handshaken connection: the caller's document checked
// and sent as given, cursor commands turned into batch cursors, replies without a cursor.

#include "quarro-driver/driver/operation/command.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/driver/wire_request.h"
#include "quarro-driver/event/monitoring.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::operation {
namespace command_test {

namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;

Bytes Find(int32_t batch_size) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendStringElement(b, "find", "c");
  if (batch_size > 0) bc::AppendInt32Element(b, "batchSize", batch_size);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

Bytes Ping() {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendInt32Element(b, "ping", 1);
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

int Docs(std::span<const uint8_t> batch) {
  auto v = bc::Array(batch).Values();
  return v ? static_cast<int>(v->size()) : 0;
}

class CommandLive : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testcluster::Server::Start({});
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto admin = testcluster::RawClient::Connect(server_->port());
    ASSERT_TRUE(admin);
    std::vector<testcluster::Value> docs;
    for (int i = 0; i < 5; ++i) docs.push_back(testcluster::Obj({{"_id", testcluster::I(i)}}));
    auto r = admin->Command("db", testcluster::D({{"insert", testcluster::S("c")},
                                                  {"documents", testcluster::Arr(docs)}}));
    ASSERT_TRUE(r) << r.error().Message();

    auto hello = std::make_shared<Hello>();
    conn_ = topology::connection::New(
        address::Address(server_->address()),
        {topology::WithHandshaker(
            [hello](std::shared_ptr<topology::Handshaker>) { return hello; })});
    ASSERT_FALSE(conn_->connect(base::Context()));
    auto handle = qnet::NewConnection(std::static_pointer_cast<qnet::ReadWriteCloser>(
        std::make_shared<topology::initConnection>(conn_)));
    deployment_ = std::make_shared<driver::SingleConnectionDeployment>(handle);
    monitor_ = std::make_shared<event::CommandMonitor>();
    monitor_->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      names_.push_back(e.CommandName);
    };
  }
  void TearDown() override {
    if (conn_) (void)conn_->close();
  }

  std::unique_ptr<testcluster::Server> server_;
  std::shared_ptr<topology::connection> conn_;
  std::shared_ptr<driver::Deployment> deployment_;
  std::shared_ptr<event::CommandMonitor> monitor_;
  std::vector<std::string> names_;
};

// A find through NewCursorCommand gives a cursor that walks the rest with getMores; the builder
// keeps the first reply whole.
TEST_F(CommandLive, CursorCommandWalksEveryBatch) {
  driver::CursorOptions opts;
  opts.BatchSize = 2;
  opts.CommandMonitor = monitor_;
  opts.MaxAdaptiveRetries = 3;
  auto find = NewCursorCommand(Find(2), opts);
  const base::Context ctx;
  base::Error err =
      find.Database("db").Deployment(deployment_).CommandMonitor(monitor_).Execute(ctx);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(bc::Document(find.Result()).Lookup("cursor", "firstBatch").ArrayOK());
  auto cursor = find.ResultCursor();
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_NE(0, (*cursor)->ID());
  int total = 0;
  int batches = 0;
  while ((*cursor)->Next(ctx)) {
    total += Docs((*cursor)->Batch());
    ++batches;
  }
  EXPECT_FALSE((*cursor)->Err()) << (*cursor)->Err().Message();
  EXPECT_EQ(5, total);
  EXPECT_EQ(3, batches);
  EXPECT_EQ(0, (*cursor)->ID());
  EXPECT_EQ((std::vector<std::string>{"find", "getMore", "getMore"}), names_);
  EXPECT_FALSE((*cursor)->Close(ctx));
}

// A first batch of more than a pooled reply buffer's worth is read where it lies in the reply,
// whose buffer the cursor takes (so the builder keeps no copy of the reply), and the cursor goes on
// with getMores as usual.
TEST_F(CommandLive, ALargeFirstBatchStaysInItsReply) {
  auto admin = testcluster::RawClient::Connect(server_->port());
  ASSERT_TRUE(admin);
  const std::string filler(600'000, 'f');
  std::vector<testcluster::Value> docs;
  for (int i = 0; i < 3; ++i) {
    docs.push_back(testcluster::Obj({{"_id", testcluster::I(i)}, {"f", testcluster::S(filler)}}));
  }
  auto r = admin->Command("db", testcluster::D({{"insert", testcluster::S("big")},
                                                {"documents", testcluster::Arr(docs)}}));
  ASSERT_TRUE(r) << r.error().Message();
  Bytes find_big;
  const int32_t at = bc::AppendDocumentStart(find_big);
  bc::AppendStringElement(find_big, "find", "big");
  bc::AppendInt32Element(find_big, "batchSize", 2);
  ASSERT_FALSE(bc::AppendDocumentEnd(find_big, at));

  auto find = NewCursorCommand(find_big, {});
  const base::Context ctx;
  ASSERT_FALSE(find.Database("db").Deployment(deployment_).Execute(ctx));
  EXPECT_TRUE(find.Result().empty());
  auto cursor = find.ResultCursor();
  ASSERT_TRUE(cursor && *cursor);
  ASSERT_TRUE((*cursor)->Next(ctx));
  std::vector<int32_t> ids;
  auto check_batch = [&] {
    const std::vector<std::span<const uint8_t>>* batch = (*cursor)->Documents();
    ASSERT_NE(nullptr, batch);
    for (std::span<const uint8_t> d : *batch) {
      const bc::Document doc(d);
      ids.push_back(doc.Lookup("_id").Int32());
      EXPECT_EQ(filler, doc.Lookup("f").StringValue());
    }
  };
  check_batch();
  driver::BatchCursor::BatchBuffer first = (*cursor)->TakeBatchBuffer();
  // The reply's whole buffer: the batch starts past the reply's header and command fields.
  EXPECT_GE(first.buffer.capacity(), driver::ReplyBufferPool::kMinBytes);
  EXPECT_TRUE(base::Within(first.batch, first.buffer));
  EXPECT_GT(first.batch.data(), first.buffer.data());
  ASSERT_TRUE((*cursor)->Next(ctx));
  check_batch();
  EXPECT_FALSE((*cursor)->Next(ctx));
  EXPECT_FALSE((*cursor)->Err());
  EXPECT_EQ((std::vector<int32_t>{0, 1, 2}), ids);
}

// With the whole result in the first reply the server ends the cursor at once: one batch, no
// getMore.
TEST_F(CommandLive, CursorWithIdZeroEndsAfterItsBatch) {
  driver::CursorOptions opts;
  opts.CommandMonitor = monitor_;
  auto find = NewCursorCommand(Find(0), opts);
  const base::Context ctx;
  ASSERT_FALSE(find.Database("db").Deployment(deployment_).CommandMonitor(monitor_).Execute(ctx));
  auto cursor = find.ResultCursor();
  ASSERT_TRUE(cursor && *cursor);
  EXPECT_EQ(0, (*cursor)->ID());
  ASSERT_TRUE((*cursor)->Next(ctx));
  EXPECT_EQ(5, Docs((*cursor)->Batch()));
  EXPECT_FALSE((*cursor)->Next(ctx));
  EXPECT_FALSE((*cursor)->Err());
  EXPECT_EQ((std::vector<std::string>{"find"}), names_);
}

// A cursor command whose reply has no cursor fails with the no-cursor error by identity, keeps
// the reply and makes no cursor; a plain builder refuses to hand out a cursor.
TEST_F(CommandLive, NoCursorAndPlainBuilders) {
  const base::Context ctx;
  auto ping = NewCursorCommand(Ping(), {});
  base::Error err = ping.Database("admin").Deployment(deployment_).Execute(ctx);
  EXPECT_TRUE(base::Is(err, driver::ErrNoCursor)) << err.Message();
  EXPECT_EQ(1.0, bc::Document(ping.Result()).Lookup("ok").AsFloat64OK().value_or(0));
  auto none = ping.ResultCursor();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  Command plain(Find(0));
  ASSERT_FALSE(plain.Database("db").Deployment(deployment_).Execute(ctx));
  auto refused = plain.ResultCursor();
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      "command operation was not configured to create a cursor, but a result cursor was "
      "requested",
      refused.error().Message());
}

// A document whose length prefix disagrees with its bytes, that is too short or that lacks its
// terminator is refused before anything is sent.
TEST_F(CommandLive, MalformedDocumentsAreNotSent) {
  Bytes long_prefix = Ping();
  long_prefix[0] = static_cast<uint8_t>(long_prefix[0] + 16);
  Bytes short_prefix = Ping();
  short_prefix[0] = 5;
  Bytes no_terminator = Ping();
  no_terminator.back() = 1;
  const std::pair<const char*, Bytes> cases[] = {
      {"long prefix", long_prefix},
      {"short prefix", short_prefix},
      {"no terminator", no_terminator},
      {"four bytes", Bytes{4, 0, 0, 0}},
      {"empty", Bytes{}},
  };
  for (const auto& [name, doc] : cases) {
    SCOPED_TRACE(name);
    Command cmd(doc);
    EXPECT_TRUE(cmd.Database("admin")
                    .Deployment(deployment_)
                    .CommandMonitor(monitor_)
                    .Execute(base::Context()));
    EXPECT_TRUE(cmd.Result().empty());
  }
  EXPECT_TRUE(names_.empty());
}

// Authentication commands sent through Command reach command events with nothing of their
// content, whatever the server answers; the builder still keeps the reply for its caller.
TEST_F(CommandLive, AuthenticationCommandsAreRedactedInEvents) {
  std::vector<Bytes> shown;
  monitor_->Started = [&](const base::Context&, const event::CommandStartedEvent& e) {
    shown.push_back(e.Command);
  };
  monitor_->Succeeded = [&](const base::Context&, const event::CommandSucceededEvent& e) {
    shown.push_back(e.Reply);
  };
  for (const char* name : {"saslStart", "saslContinue", "authenticate"}) {
    SCOPED_TRACE(name);
    shown.clear();
    Bytes doc;
    const int32_t at = bc::AppendDocumentStart(doc);
    bc::AppendInt32Element(doc, name, 1);
    bc::AppendStringElement(doc, "mechanism", "SCRAM-SHA-256");
    bc::AppendStringElement(doc, "payload", "secret-proof");
    ASSERT_FALSE(bc::AppendDocumentEnd(doc, at));
    Command cmd(doc);
    (void)cmd.Database("admin")
        .Deployment(deployment_)
        .CommandMonitor(monitor_)
        .Execute(base::Context());
    EXPECT_FALSE(cmd.Result().empty());
    ASSERT_FALSE(shown.empty());
    for (const Bytes& b : shown) {
      EXPECT_TRUE(b.empty() || b.size() == 5u) << b.size();
    }
  }
}

}  // namespace command_test
}  // namespace quarro::operation
