// The execution engine against the test cluster: each checkout dials a fresh connection (the
// handshake by the Hello builder), fail points make the server fail commands, and the command
// events tell how many attempts the server saw.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/description/server_selector.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/handshake/authenticator.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::driver {
namespace {

namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;
using testcluster::Arr;
using testcluster::D;
using testcluster::I;
using testcluster::Obj;
using testcluster::S;
using testcluster::Value;

// A checked-out connection: closing it closes the network connection.
class Dialed final : public qnet::ReadWriteCloser, public qnet::Describer, public qnet::Compressor {
 public:
  explicit Dialed(std::shared_ptr<topology::connection> c) : c_(std::move(c)) {}
  base::Result<Bytes> Read(const base::Context& ctx) override { return c_->readWireMessage(ctx); }
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> m) override {
    return c_->writeWireMessage(ctx, m);
  }
  base::Error Close() override { return c_->close(); }
  std::string Address() const override { return c_->addr().String(); }
  description::Server Description() const override { return c_->desc(); }
  int64_t DriverConnectionID() const override { return 1; }
  std::string ID() const override { return c_->id(); }
  uint64_t OIDCTokenGenID() const override { return 0; }
  std::optional<int64_t> ServerConnectionID() const override { return c_->serverConnectionID(); }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }
  base::Error CompressWireMessage(std::span<const uint8_t> src, Bytes& dst) override {
    return c_->CompressWireMessage(src, dst);
  }

 private:
  std::shared_ptr<topology::connection> c_;
};

class FixedRTT final : public RTTMonitor {
 public:
  base::Duration min{0};
  base::Duration EWMA() const override { return min; }
  base::Duration Min() const override { return min; }
  std::string Stats() const override { return "min RTT: " + std::to_string(min.count()); }
};

// One server of the test cluster, dialed anew for each checkout; also its own deployment.
class DialingServer final : public Deployment,
                            public Server,
                            public ErrorProcessor,
                            public std::enable_shared_from_this<DialingServer> {
 public:
  DialingServer(std::string addr, description::TopologyKind kind) : addr_(addr), kind_(kind) {}

  std::atomic<int> checkouts{0};
  std::atomic<int> processed{0};
  std::atomic<int> deprioritized_selections{0};
  std::function<void(int)> before_checkout;  // given the checkout's number, from 1
  FixedRTT rtt;

  base::Duration GetServerSelectionTimeout() const override { return 2s; }
  description::TopologyKind Kind() const override { return kind_; }
  base::Result<std::shared_ptr<Server>> SelectServer(
      const base::Context& ctx, const description::ServerSelector& selector) override {
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    if (dynamic_cast<const serverselector::Deprioritized*>(&selector)) ++deprioritized_selections;
    return std::shared_ptr<Server>(shared_from_this());
  }
  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context& ctx) override {
    const int n = ++checkouts;
    if (before_checkout) before_checkout(n);
    auto hello = std::make_shared<operation::Hello>();
    auto conn = topology::connection::New(
        address::Address(addr_),
        {topology::WithHandshaker(
            [hello](std::shared_ptr<topology::Handshaker>) { return hello; })});
    if (base::Error err = conn->connect(ctx)) return base::Unexpected(err);
    return qnet::NewConnection(
        std::static_pointer_cast<qnet::ReadWriteCloser>(std::make_shared<Dialed>(conn)));
  }
  const driver::RTTMonitor& RTTMonitor() const override { return rtt; }
  ProcessErrorResult ProcessError(const base::Error&, qnet::Describer*) override {
    ++processed;
    return ProcessErrorResult::NoChange;
  }

 private:
  std::string addr_;
  description::TopologyKind kind_;
};

class CountingAuth final : public auth::Authenticator {
 public:
  std::atomic<int> reauths{0};
  base::Error Auth(const base::Context&, const auth::AuthConfig&) override { return nullptr; }
  base::Error Reauth(const base::Context&, const auth::AuthConfig& cfg) override {
    EXPECT_NE(nullptr, cfg.Connection);
    ++reauths;
    return nullptr;
  }
};

// Records the command events.
struct Events {
  std::vector<Bytes> started;
  std::vector<std::string> names;
  std::vector<Bytes> replies;
  int failed = 0;
  std::shared_ptr<event::CommandMonitor> Monitor() {
    auto m = std::make_shared<event::CommandMonitor>();
    m->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      started.push_back(e.Command);
      names.push_back(e.CommandName);
    };
    m->Succeeded = [this](const base::Context&, const event::CommandSucceededEvent& e) {
      replies.push_back(e.Reply);
    };
    m->Failed = [this](const base::Context&, const event::CommandFailedEvent&) { ++failed; };
    return m;
  }
};

CommandFunc Cmd(std::string_view name, std::string_view coll) {
  return [n = std::string(name), c = std::string(coll)](Bytes& dst,
                                                        const description::SelectedServer&) {
    bc::AppendStringElement(dst, n, c);
    return base::Error(nullptr);
  };
}

class Engine : public testing::Test {
 protected:
  void Start(testcluster::ServerOptions options = {}) {
    if (options.repl_set.empty()) options.repl_set = "rs";
    auto server = testcluster::Server::Start(options);
    ASSERT_TRUE(server) << server.error().Message();
    server_ = std::move(*server);
    auto admin = testcluster::RawClient::Connect(server_->port());
    ASSERT_TRUE(admin) << admin.error().Message();
    admin_ = std::make_unique<testcluster::RawClient>(std::move(*admin));
    deployment_ = std::make_shared<DialingServer>(server_->address(),
                                                  description::TopologyKind::ReplicaSetWithPrimary);
  }
  void SetUp() override { Start(); }

  void FailPoint(testcluster::Value mode, testcluster::Document data) {
    auto r = admin_->Command("admin", D({{"configureFailPoint", S("failCommand")},
                                         {"mode", mode},
                                         {"data", Value::Doc(std::move(data))}}));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(1.0, r->Get("ok")->dbl) << testcluster::ToDebugString(*r);
  }

  Operation Op(std::string_view name, std::string_view coll, Type type) {
    Operation op;
    op.CommandFn = Cmd(name, coll);
    op.Database = "db";
    op.Deployment = deployment_;
    op.Type = type;
    op.CommandMonitor = events_.Monitor();
    return op;
  }

  std::shared_ptr<session::Client> Session() {
    auto s = session::NewClientSession(&pool_, {}, {});
    EXPECT_TRUE(s);
    return *s;
  }

  std::unique_ptr<testcluster::Server> server_;
  std::unique_ptr<testcluster::RawClient> admin_;
  std::shared_ptr<DialingServer> deployment_;
  session::Pool pool_{nullptr};
  Events events_;
};

std::vector<std::string> Labels(const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) return e->labels;
  return {};
}

std::shared_ptr<Batches> OneDocument(int32_t id) {
  auto batches = std::make_shared<Batches>();
  batches->Identifier = "documents";
  Bytes doc;
  const int32_t at = bc::AppendDocumentStart(doc);
  bc::AppendInt32Element(doc, "_id", id);
  EXPECT_FALSE(bc::AppendDocumentEnd(doc, at));
  batches->Documents = {doc};
  return batches;
}

bool Has(const std::vector<std::string>& labels, std::string_view l) {
  return std::find(labels.begin(), labels.end(), l) != labels.end();
}

TEST_F(Engine, RetryTable) {
  struct Case {
    std::string name;
    std::string command;  // "find", "insert" or "ping"
    std::optional<RetryMode> mode;
    bool session;
    uint32_t max_adaptive;
    int times;  // fail point activations
    testcluster::Document data;
    int attempts;    // commands the server saw
    int error_code;  // -1: success; 0: network error
    std::vector<std::string> labels;
  };
  auto fail = [](std::string cmd, int code, std::vector<Value> labels = {}) {
    testcluster::Document d = D({{"failCommands", Arr({S(cmd)})}, {"errorCode", I(code)}});
    if (!labels.empty()) d.Append("errorLabels", Arr(std::move(labels)));
    return d;
  };
  auto close = [](std::string cmd) {
    return D({{"failCommands", Arr({S(cmd)})}, {"closeConnection", Value::Bool(true)}});
  };
  const std::vector<Value> overload = {S("SystemOverloadedError"), S("RetryableError")};
  int next_id = 1;
  const Case cases[] = {
      {"read 91 twice: one retry, second failure returned",
       "find",
       RetryMode::RetryOnce,
       false,
       0,
       2,
       fail("find", 91),
       2,
       91,
       {}},
      {"read 91 once: retried to success",
       "find",
       RetryMode::RetryOnce,
       false,
       0,
       1,
       fail("find", 91),
       2,
       -1,
       {}},
      {"read without retry mode: not retried",
       "find",
       std::nullopt,
       false,
       0,
       1,
       fail("find", 91),
       1,
       91,
       {}},
      {"read 11600 with RetryNone",
       "find",
       RetryMode::RetryNone,
       false,
       0,
       1,
       fail("find", 11600),
       1,
       11600,
       {}},
      {"write without session: network error not retried",
       "insert",
       RetryMode::RetryOnce,
       false,
       0,
       1,
       close("insert"),
       1,
       0,
       {"NetworkError"}},
      {"write with session: network error retried once",
       "insert",
       RetryMode::RetryOnce,
       true,
       0,
       1,
       close("insert"),
       2,
       -1,
       {}},
      {"write with session: 10107 twice, labelled",
       "insert",
       RetryMode::RetryOnce,
       true,
       0,
       2,
       fail("insert", 10107),
       2,
       10107,
       {"RetryableWriteError"}},
      {"overload, two adaptive retries",
       "ping",
       std::nullopt,
       false,
       2,
       5,
       fail("ping", 189, overload),
       3,
       189,
       {"SystemOverloadedError", "RetryableError"}},
      {"overload with adaptive retries off",
       "ping",
       std::nullopt,
       false,
       0,
       5,
       fail("ping", 189, overload),
       1,
       189,
       {"SystemOverloadedError", "RetryableError"}},
      {"overload on a read: budget of its own",
       "find",
       RetryMode::RetryOnce,
       false,
       1,
       5,
       fail("find", 189, overload),
       2,
       189,
       {"SystemOverloadedError", "RetryableError"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_ = Events{};
    deployment_->checkouts = 0;
    FailPoint(Obj({{"times", I(c.times)}}), c.data);
    const Type type = c.command == "insert" ? Type::Write
                      : c.command == "find" ? Type::Read
                                            : Type::None;
    Operation op = Op(c.command, c.command == "ping" ? "1" : "c", type);
    if (c.command == "ping") op.Database = "admin";
    op.RetryMode = c.mode;
    op.MaxAdaptiveRetries = c.max_adaptive;
    if (c.session) op.Client = Session();
    if (type == Type::Write) op.Batches = OneDocument(next_id++);
    base::Error err = op.Execute(base::Context());
    EXPECT_EQ(c.attempts, static_cast<int>(events_.started.size()));
    EXPECT_EQ(c.attempts, deployment_->checkouts.load());
    if (c.error_code < 0) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      const Error* e = base::As<Error>(err);
      ASSERT_NE(nullptr, e) << (err ? err.Message() : "no error");
      EXPECT_EQ(c.error_code, e->code);
      for (const std::string& l : c.labels) EXPECT_TRUE(Has(e->labels, l)) << l;
    }
    if (c.session && events_.started.size() == 2) {
      // A retried write repeats its transaction number.
      EXPECT_EQ(bc::Document(events_.started[0]).Lookup("txnNumber").Int64OK(),
                bc::Document(events_.started[1]).Lookup("txnNumber").Int64OK());
    }
    FailPoint(S("off"), D({}));
  }
  // Every round trip was handed to the server's error processing.
  EXPECT_GT(deployment_->processed.load(), 0);
}

// Below wire version 9 servers put no RetryableWriteError label on their errors: the engine
// labels a retryable write error itself, and so retries it.
TEST_F(Engine, RetryableWriteLabelBelowWireVersion9) {
  testcluster::ServerOptions o;
  o.max_wire_version = 8;
  Start(o);
  FailPoint(Obj({{"times", I(2)}}),
            D({{"failCommands", Arr({S("insert")})}, {"errorCode", I(91)}}));
  Operation op = Op("insert", "c", Type::Write);
  op.RetryMode = RetryMode::RetryOnce;
  op.Client = Session();
  op.Batches = OneDocument(1);
  const base::Error err = op.Execute(base::Context());
  const Error* e = base::As<Error>(err);
  ASSERT_NE(nullptr, e) << (err ? err.Message() : "no error");
  EXPECT_EQ(91, e->code);
  EXPECT_TRUE(Has(e->labels, "RetryableWriteError"));
  EXPECT_EQ(2u, events_.started.size());
}

// A commit that fails with a retryable error or with code 50 (the server's time limit) may have
// committed: it is labelled UnknownTransactionCommitResult; another failure is not.
TEST_F(Engine, CommitFailureLabels) {
  for (const int code : {50, 91, 2}) {
    SCOPED_TRACE(code);
    FailPoint(Obj({{"times", I(1)}}),
              D({{"failCommands", Arr({S("commitTransaction")})}, {"errorCode", I(code)}}));
    Operation op = Op("commitTransaction", "1", Type::None);
    op.Database = "admin";
    std::shared_ptr<session::Client> sess = Session();
    sess->Committing = true;
    op.Client = sess;
    const base::Error err = op.Execute(base::Context());
    const Error* e = base::As<Error>(err);
    ASSERT_NE(nullptr, e) << (err ? err.Message() : "no error");
    EXPECT_EQ(code, e->code);
    EXPECT_EQ(code != 2, Has(e->labels, "UnknownTransactionCommitResult"));
    FailPoint(S("off"), D({}));
  }
}

TEST_F(Engine, ReauthenticatesOnceOn391WithoutRetryMode) {
  auto authenticator = std::make_shared<CountingAuth>();
  FailPoint(Obj({{"times", I(1)}}), D({{"failCommands", Arr({S("find")})}, {"errorCode", I(391)}}));
  Operation op = Op("find", "c", Type::Read);
  op.Authenticator = authenticator;
  EXPECT_FALSE(op.Execute(base::Context()));
  EXPECT_EQ(1, authenticator->reauths.load());
  EXPECT_EQ(2u, events_.started.size());

  // A server that keeps demanding it gets one re-authentication, then its error back.
  events_ = Events{};
  FailPoint(S("alwaysOn"), D({{"failCommands", Arr({S("find")})}, {"errorCode", I(391)}}));
  base::Error err = op.Execute(base::Context());
  ASSERT_TRUE(base::As<Error>(err));
  EXPECT_EQ(391, base::As<Error>(err)->code);
  EXPECT_EQ(2, authenticator->reauths.load());
  EXPECT_EQ(2u, events_.started.size());
}

TEST_F(Engine, RetryContextKeepsRetryingUntilTheContextEnds) {
  FailPoint(S("alwaysOn"),
            D({{"failCommands", Arr({S("find")})}, {"closeConnection", Value::Bool(true)}}));
  Operation op = Op("find", "c", Type::Read);
  op.RetryMode = RetryMode::RetryContext;
  op.OmitMaxTimeMS = true;  // so that the end of the context is met by selection or checkout
  auto ctx = base::WithTimeout(base::Context(), 300ms);
  // The fourth checkout meets the end of the context.
  deployment_->before_checkout = [&](int n) {
    if (n == 4) ctx.ctx.Wait();
  };
  base::Error err = op.Execute(ctx.ctx);
  ctx.cancel();
  EXPECT_EQ(3u, events_.started.size());
  EXPECT_TRUE(Has(Labels(err), "NetworkError")) << err.Message();
}

TEST_F(Engine, NoWritesPerformedReportsTheFirstError) {
  FailPoint(Obj({{"times", I(1)}}), D({{"failCommands", Arr({S("insert")})},
                                       {"errorCode", I(91)},
                                       {"errorLabels", Arr({S("RetryableWriteError")})}}));
  deployment_->before_checkout = [this](int n) {
    if (n == 2) {
      FailPoint(Obj({{"times", I(1)}}), D({{"failCommands", Arr({S("insert")})},
                                           {"errorCode", I(2)},
                                           {"errorLabels", Arr({S("NoWritesPerformed")})}}));
    }
  };
  Operation op = Op("insert", "c", Type::Write);
  op.Batches = OneDocument(1);
  op.RetryMode = RetryMode::RetryOnce;
  op.Client = Session();
  base::Error err = op.Execute(base::Context());
  ASSERT_TRUE(base::As<Error>(err));
  EXPECT_EQ(91, base::As<Error>(err)->code);
  EXPECT_EQ(2u, events_.started.size());
}

TEST_F(Engine, ShardedAndRetargetedRetriesDeprioritizeTheServer) {
  struct Case {
    description::TopologyKind kind;
    bool retarget;
    int deprioritized;
  };
  for (const Case& c : {Case{description::TopologyKind::ReplicaSetWithPrimary, false, 0},
                        Case{description::TopologyKind::ReplicaSetWithPrimary, true, 1},
                        Case{description::TopologyKind::Sharded, false, 1}}) {
    deployment_ = std::make_shared<DialingServer>(server_->address(), c.kind);
    FailPoint(Obj({{"times", I(1)}}),
              D({{"failCommands", Arr({S("ping")})},
                 {"errorCode", I(189)},
                 {"errorLabels", Arr({S("SystemOverloadedError"), S("RetryableError")})}}));
    Operation op = Op("ping", "1", Type::None);
    op.Database = "admin";
    op.MaxAdaptiveRetries = 1;
    op.EnableOverloadRetargeting = c.retarget;
    EXPECT_FALSE(op.Execute(base::Context()));
    EXPECT_EQ(c.deprioritized, deployment_->deprioritized_selections.load());
  }
}

TEST_F(Engine, UnacknowledgedWrite) {
  Operation op = Op("insert", "c", Type::Write);
  op.Batches = OneDocument(1);
  auto wc = std::make_shared<writeconcern::WriteConcern>();
  wc->W = int64_t{0};
  op.WriteConcern = wc;
  EXPECT_TRUE(base::Is(op.Execute(base::Context()), ErrUnacknowledgedWrite));
  ASSERT_EQ(1u, events_.replies.size());
  EXPECT_EQ(1, bc::Document(events_.replies[0]).Lookup("ok").Int32OK().value_or(0));

  // The same write concern with a session fails validation; with j: true it is acknowledged.
  op.Client = Session();
  EXPECT_EQ("session provided for an unacknowledged write", op.Validate().Message());
  wc->Journal = true;
  EXPECT_FALSE(op.Validate());
}

TEST_F(Engine, ValidationSelectionAndDeadline) {
  Operation empty;
  EXPECT_EQ("the CommandFn field must be set on Operation",
            empty.Execute(base::Context()).Message());
  empty.CommandFn = Cmd("ping", "1");
  EXPECT_EQ("the Deployment field must be set on Operation", empty.Validate().Message());
  empty.Deployment = deployment_;
  EXPECT_TRUE(base::Is(empty.Validate(), ErrDatabaseNameEmpty));

  // A deadline nearer than the smallest round trip: nothing is sent, the finished event is
  // still published, and the error names the monitor's figures.
  deployment_->rtt.min = 10s;
  Operation op = Op("find", "c", Type::Read);
  op.OmitMaxTimeMS = true;
  auto ctx = base::WithTimeout(base::Context(), 1s);
  base::Error err = op.Execute(ctx.ctx);
  ctx.cancel();
  EXPECT_TRUE(base::Is(err, ErrDeadlineWouldBeExceeded));
  EXPECT_TRUE(err.Message().ends_with(deployment_->rtt.Stats())) << err.Message();
  EXPECT_EQ(1, events_.failed);
  deployment_->rtt.min = base::Duration(0);

  // The command name replaces the operation's.
  events_ = Events{};
  Operation named = Op("find", "c", Type::Read);
  named.Name = "Find";
  EXPECT_FALSE(named.Execute(base::Context()));
  EXPECT_EQ(std::vector<std::string>{"find"}, events_.names);

  // Selection failing inside a running transaction is transient for the transaction.
  class Failing final : public Deployment {
   public:
    base::Duration GetServerSelectionTimeout() const override { return base::Duration(0); }
    description::TopologyKind Kind() const override {
      return description::TopologyKind::ReplicaSetNoPrimary;
    }
    base::Result<std::shared_ptr<Server>> SelectServer(
        const base::Context&, const description::ServerSelector&) override {
      return base::Unexpected(base::New("no primary"));
    }
  };
  Operation tx = Op("find", "c", Type::Read);
  tx.Deployment = std::make_shared<Failing>();
  EXPECT_EQ("no primary", tx.Execute(base::Context()).Message());
  tx.Client = Session();
  ASSERT_FALSE(tx.Client->StartTransaction(nullptr));
  err = tx.Execute(base::Context());
  EXPECT_EQ(std::vector<std::string>{"TransientTransactionError"}, Labels(err));
}

TEST_F(Engine, ExhaustNeedsAStreamingConnection) {
  auto conn = deployment_->Connection(base::Context());
  ASSERT_TRUE(conn);
  Operation op = Op("hello", "1", Type::None);
  EXPECT_EQ("exhaust read must be done with a connection that is currently streaming",
            op.ExecuteExhaust(base::Context(), **conn).Message());
  (void)(*conn)->Close();
}

// 250000 documents in batches of 100000; the second batch's fourth document collides.
TEST_F(Engine, SplitInsertWithAWriteErrorInTheSecondBatch) {
  for (bool ordered : {false, true}) {
    SCOPED_TRACE(ordered ? "ordered" : "unordered");
    auto clear = admin_->Command("db", D({{"drop", S("big")}}));
    ASSERT_TRUE(clear);
    auto pre = admin_->Command(
        "db", D({{"insert", S("big")}, {"documents", Arr({Obj({{"_id", I(100003)}})})}}));
    ASSERT_TRUE(pre);
    auto batches = std::make_shared<Batches>();
    batches->Identifier = "documents";
    batches->Ordered = ordered;
    for (int i = 0; i < 250000; ++i) {
      Bytes doc;
      const int32_t at = bc::AppendDocumentStart(doc);
      bc::AppendInt32Element(doc, "_id", i);
      ASSERT_FALSE(bc::AppendDocumentEnd(doc, at));
      batches->Documents.push_back(std::move(doc));
    }
    events_ = Events{};
    Operation op = Op("insert", "big", Type::Write);
    op.Batches = batches;
    op.CommandMonitor = nullptr;
    int messages = 0;
    op.ProcessResponseFn = [&](const base::Context&, std::span<const uint8_t>,
                               const ResponseInfo&) {
      ++messages;
      return base::Error(nullptr);
    };
    base::Error err = op.Execute(base::Context());
    const auto* wce = base::As<WriteCommandError>(err);
    ASSERT_NE(nullptr, wce) << (err ? err.Message() : "no error");
    ASSERT_EQ(1u, wce->write_errors.errors.size());
    EXPECT_EQ(100003, wce->write_errors.errors[0].index);
    EXPECT_EQ(ordered ? 2 : 3, messages);
    EXPECT_EQ(1, deployment_->checkouts.load() - (ordered ? 1 : 0));
  }
}

}  // namespace
}  // namespace quarro::driver
