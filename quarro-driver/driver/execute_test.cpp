// The execution engine against the test cluster: each checkout dials a fresh connection (the
// handshake by the Hello builder), fail points make the server fail commands, and the command
// events tell how many attempts the server saw.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/description/server_selector.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/handshake/authenticator.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/end_transaction.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/session/session.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/driver/topology/net.h"
#include "quarro-driver/driver/topology/server.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/internal/serverselector/serverselector.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::driver {
namespace execute_test {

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
  // Shares ownership of the topology connection, so the socket's object lives as long as either
  // holder needs it. Close() is what ends the network connection; there is no pool to hand it back
  // to.
  explicit Dialed(std::shared_ptr<topology::connection> c) : c_(std::move(c)) {}
  base::Result<Bytes> Read(const base::Context& ctx) override { return c_->readWireMessage(ctx); }
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> m) override {
    return c_->writeWireMessage(ctx, m);
  }
  base::Error Close() override { return c_->close(); }
  std::string Address() const override { return c_->addr().String(); }
  description::Server Description() const override { return c_->desc(); }
  // The same number for each wrapper, so it cannot tell two dialed connections apart. ID() passes
  // the underlying connection's own id through and can.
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

// A round-trip monitor whose figures the test sets by hand. One field serves as both the average
// and the minimum, so a single assignment (10 s in the deadline test) is enough to make a deadline
// look too near.
class FixedRTT final : public RTTMonitor {
 public:
  base::Duration min{0};
  base::Duration EWMA() const override { return min; }
  base::Duration Min() const override { return min; }
  // The deadline test checks that the engine's error message ends with exactly this text, so a
  // change to the wording here needs no change there.
  std::string Stats() const override { return "min RTT: " + std::to_string(min.count()); }
};

// One server of the test cluster, dialed anew for each checkout; also its own deployment.
class DialingServer final : public Deployment,
                            public Server,
                            public ErrorProcessor,
                            public std::enable_shared_from_this<DialingServer> {
 public:
  DialingServer(std::string addr, description::TopologyKind kind) : addr_(addr), kind_(kind) {}

  // Counted before the hook runs and before dialing, so a checkout that fails is counted too. The
  // number only grows unless a test resets it, and before_checkout receives it as its argument.
  std::atomic<int> checkouts{0};
  // Calls to ProcessError, whether or not the error passed in is null.
  std::atomic<int> processed{0};
  std::atomic<int> deprioritized_selections{0};
  // Runs on the thread that asks for the connection, before it dials. A fail point changed here is
  // therefore in place before the command of checkout n is sent, and a clock moved here is seen by
  // that checkout's connect.
  std::function<void(int)> before_checkout;  // given the checkout's number, from 1
  FixedRTT rtt;
  // What each selection's context names for the selection's log.
  struct Selection {
    std::optional<std::string> operation;
    std::optional<int32_t> operationID;
  };
  // Returns a copy made under the lock, so the caller can read it while later selections append to
  // the log.
  std::vector<Selection> Selections() {
    std::lock_guard lock(mu_);
    return selections_;
  }

  base::Duration GetServerSelectionTimeout() const override { return 2s; }
  description::TopologyKind Kind() const override { return kind_; }
  // Hands out this object whatever the selector would prefer; the selector is only inspected for
  // its type. A context that has already ended gives its error first, and such a call leaves no
  // entry in the selection log.
  base::Result<std::shared_ptr<Server>> SelectServer(
      const base::Context& ctx, const description::ServerSelector& selector) override {
    if (base::Error err = ctx.Err()) return base::Unexpected(err);
    {
      std::lock_guard lock(mu_);
      Selection& sel = selections_.emplace_back();
      // A key missing from the context gives a null pointer, and the field then stays empty. That
      // lets a test tell "not named" from an empty name or an id of 0.
      if (const std::string* op = ctx.Value(kOperationLogKey)) sel.operation = *op;
      if (const int32_t* id = ctx.Value(kOperationIDLogKey)) sel.operationID = *id;
    }
    // Looks at the outermost selector only: a Deprioritized wrapped inside another selector would
    // not be counted.
    if (dynamic_cast<const serverselector::Deprioritized*>(&selector)) ++deprioritized_selections;
    // Needs the object to be owned by a shared_ptr already, which is why the tests create it with
    // make_shared and not on the stack.
    return std::shared_ptr<Server>(shared_from_this());
  }
  // Makes one checkout: takes the next number, runs the hook, dials with a handshake, and wraps
  // the result. Nothing is reused between calls, so the number of checkouts equals the number of
  // connection attempts.
  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context& ctx) override {
    const int n = ++checkouts;
    if (before_checkout) before_checkout(n);
    // A new builder for each connection. The option's lambda holds it by shared_ptr, so it
    // outlives this function for as long as the connection keeps its options. The handshaker
    // passed to the lambda is ignored and this one takes its place.
    auto hello = std::make_shared<operation::Hello>();
    auto conn = topology::connection::New(
        address::Address(addr_),
        {topology::WithHandshaker(
            [hello](std::shared_ptr<topology::Handshaker>) { return hello; })});
    // A failed dial or handshake, including one cut short by the context, reaches the engine as a
    // checkout error. No command has been started by then, so checkouts can exceed the started
    // events by one, as in the RetryContext test.
    if (base::Error err = conn->connect(ctx)) return base::Unexpected(err);
    return qnet::NewConnection(
        std::static_pointer_cast<qnet::ReadWriteCloser>(std::make_shared<Dialed>(conn)));
  }
  const driver::RTTMonitor& RTTMonitor() const override { return rtt; }
  // Reports that the error changed nothing about the server, so the retry tests see the engine's
  // own decisions and not the effects of a server marked unknown.
  ProcessErrorResult ProcessError(const base::Error&, qnet::Describer*) override {
    ++processed;
    return ProcessErrorResult::NoChange;
  }

 private:
  std::string addr_;
  description::TopologyKind kind_;
  std::mutex mu_;
  std::vector<Selection> selections_;
};

// An authenticator that succeeds without talking to the server. Whether the command works after a
// re-authentication is thus decided by the fail point alone, and the counter tells how often the
// engine asked.
class CountingAuth final : public auth::Authenticator {
 public:
  std::atomic<int> reauths{0};
  base::Error Auth(const base::Context&, const auth::AuthConfig&) override { return nullptr; }
  base::Error Reauth(const base::Context&, const auth::AuthConfig& cfg) override {
    // The engine must pass the connection to re-authenticate in the config; a real authenticator
    // would have nothing to talk over without it.
    EXPECT_NE(nullptr, cfg.Connection);
    ++reauths;
    return nullptr;
  }
};

// Records the command events.
struct Events {
  // started, names, connections and requestIDs grow together, one entry for each started event, so
  // the same index in all four describes one command.
  std::vector<Bytes> started;
  std::vector<std::string> names;
  std::vector<std::string> connections;  // the started events' connection ids
  std::vector<int64_t> requestIDs;       // the started events' request ids
  // Filled by succeeded events only, so its indexes do not match those of started once a command
  // has failed.
  std::vector<Bytes> replies;
  int failed = 0;
  // The callbacks hold a pointer to this object, which must therefore stay at its address while a
  // monitor is in use. Assigning Events{} to it clears the records in place, and monitors made
  // earlier go on recording into it. The callbacks take no lock, so commands that share an Events
  // must run one after another.
  std::shared_ptr<event::CommandMonitor> Monitor() {
    auto m = std::make_shared<event::CommandMonitor>();
    m->Started = [this](const base::Context&, const event::CommandStartedEvent& e) {
      started.push_back(e.Command);
      names.push_back(e.CommandName);
      connections.push_back(e.ConnectionID);
      requestIDs.push_back(e.RequestID);
    };
    m->Succeeded = [this](const base::Context&, const event::CommandSucceededEvent& e) {
      replies.push_back(e.Reply);
    };
    m->Failed = [this](const base::Context&, const event::CommandFailedEvent&) { ++failed; };
    return m;
  }
};

// Builds a command function that appends one string element: Cmd("find", "c") writes find: "c",
// and Cmd("ping", "1") writes the string "1", not a number. The views are copied into strings
// because the function is called later, when the caller's buffers may be gone.
CommandFunc Cmd(std::string_view name, std::string_view coll) {
  return [n = std::string(name), c = std::string(coll)](Bytes& dst,
                                                        const description::SelectedServer&) {
    bc::AppendStringElement(dst, n, c);
    return base::Error(nullptr);
  };
}

// Gives each test a server of its own, a deployment that dials it, and a raw admin client. Fail
// points go through the admin client, past the engine, so setting one adds nothing to events_ or
// to the checkout count.
class Engine : public ::testing::Test {
 protected:
  // SetUp calls this with default options; a test that needs others calls it again, which replaces
  // the server, the admin client and the deployment together. A failing ASSERT here returns from
  // this function only, not from the test that called it.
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

  // Sets the failCommand fail point on the server. The mode is {times: n} for the next n matching
  // commands, "alwaysOn", or "off"; data says which commands fail and how. A new call replaces the
  // earlier setting, which the hooks use to give a second attempt a different error.
  void FailPoint(testcluster::Value mode, testcluster::Document data) {
    auto r = admin_->Command("admin", D({{"configureFailPoint", S("failCommand")},
                                         {"mode", mode},
                                         {"data", Value::Doc(std::move(data))}}));
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(1.0, r->Get("ok")->dbl) << testcluster::ToDebugString(*r);
  }

  // A bare operation: no retry mode, no session, no batches and no write concern. Each test adds
  // just what it is about, so a behaviour seen without such an addition is the engine's default.
  Operation Op(std::string_view name, std::string_view coll, Type type) {
    Operation op;
    op.CommandFn = Cmd(name, coll);
    op.Database = "db";
    op.Deployment = deployment_;
    op.Type = type;
    op.CommandMonitor = events_.Monitor();
    return op;
  }

  // The session gets a pointer to pool_, so it must be gone before the fixture is. Sessions held
  // in a test body's locals meet this, since those die before the fixture's members.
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

// Gives an empty list both for success and for an error that is not a driver Error, so a check for
// a label fails cleanly in either case.
std::vector<std::string> Labels(const base::Error& err) {
  if (const Error* e = base::As<Error>(err)) return e->labels;
  return {};
}

// Builds a batch holding the single document {_id: id}. AppendDocumentStart leaves room for the
// length and returns its position; AppendDocumentEnd fills it in there. Inserts that succeed in
// the same collection need different ids, or the later one hits a duplicate key.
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

// Runs one operation for each row and compares the number of attempts and the final error. The
// rows share one server and one collection, so the recorded events, the checkout count and the
// fail point are set anew for each.
TEST_F(Engine, RetryTable) {
  struct Case {
    std::string name;
    std::string command;  // "find", "insert" or "ping"
    // Empty leaves the operation's mode unset, which is a different input from RetryNone; the
    // table has a read for each, and both end after one attempt.
    std::optional<RetryMode> mode;
    bool session;
    // Retries allowed for overload errors, counted apart from mode: the ping rows retry with no
    // mode set at all.
    uint32_t max_adaptive;
    int times;  // fail point activations
    testcluster::Document data;
    int attempts;    // commands the server saw
    int error_code;  // -1: success; 0: network error
    // Labels that must be on the error. Others may be there too; the check does not refuse them.
    std::vector<std::string> labels;
  };
  // Fail point data that makes cmd return code. The errorLabels field is left out when no labels
  // are given, so the server then decides by itself which labels the error carries.
  auto fail = [](std::string cmd, int code, std::vector<Value> labels = {}) {
    testcluster::Document d = D({{"failCommands", Arr({S(cmd)})}, {"errorCode", I(code)}});
    if (!labels.empty()) d.Append("errorLabels", Arr(std::move(labels)));
    return d;
  };
  // Fail point data that drops the connection in place of a reply, which the engine sees as a
  // network error with code 0.
  auto close = [](std::string cmd) {
    return D({{"failCommands", Arr({S(cmd)})}, {"closeConnection", Value::Bool(true)}});
  };
  const std::vector<Value> overload = {S("SystemOverloadedError"), S("RetryableError")};
  // Both successful and failed inserts go to collection "c", so each insert row takes the next id.
  // With a fixed id, a row could fail on a document left by an earlier one.
  int next_id = 1;
  // In the first row the find fails twice: attempt 1 uses one activation, the single retry uses
  // the other, and 91 comes back after 2 attempts. In the second row only attempt 1 fails, so
  // attempt 2 succeeds. The overload rows set 5 activations, more than they can use, so it is the
  // retry budget that ends them: two adaptive retries make 1 + 2 = 3 attempts.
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
    // ping is given neither the read nor the write type, so the rows that use it show that
    // adaptive retries do not depend on the read and write retry rules.
    const Type type = c.command == "insert" ? Type::Write
                      : c.command == "find" ? Type::Read
                                            : Type::None;
    Operation op = Op(c.command, c.command == "ping" ? "1" : "c", type);
    if (c.command == "ping") op.Database = "admin";
    op.RetryMode = c.mode;
    op.MaxAdaptiveRetries = c.max_adaptive;
    // The session is what makes a write retryable here: the two rows with a closed connection on
    // insert differ only in this, and give 1 attempt without it and 2 with it.
    if (c.session) op.Client = Session();
    if (type == Type::Write) op.Batches = OneDocument(next_id++);
    base::Error err = op.Execute(base::Context());
    // The events count the commands and the deployment counts the connections. Both must equal the
    // attempts, because each attempt, the first included, checks out a connection of its own.
    EXPECT_EQ(c.attempts, static_cast<int>(events_.started.size()));
    EXPECT_EQ(c.attempts, deployment_->checkouts.load());
    if (c.error_code < 0) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // The ASSERT guards the reads of e below: a null here means the call succeeded or returned
      // an error of another type, and the message shows which.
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
    // A row can leave activations over: three overloaded pings use 3 of 5. Turning the fail point
    // off keeps the rest from failing anything after this row.
    FailPoint(S("off"), D({}));
  }
  // Every round trip was handed to the server's error processing.
  EXPECT_GT(deployment_->processed.load(), 0);
}

// Below wire version 9 servers put no RetryableWriteError label on their errors: the engine
// labels a retryable write error itself, and so retries it.
TEST_F(Engine, RetryableWriteLabelBelowWireVersion9) {
  testcluster::ServerOptions o;
  // The limit is a start option, so the server made by SetUp is replaced through a second Start.
  // The fail point below gives no errorLabels, which leaves the engine as the source of the label
  // checked at the end.
  o.max_wire_version = 8;
  Start(o);
  FailPoint(Obj({{"times", I(2)}}),
            D({{"failCommands", Arr({S("insert")})}, {"errorCode", I(91)}}));
  Operation op = Op("insert", "c", Type::Write);
  // With two activations the retry fails as well, so the labelled error is returned and can be
  // looked at. With one, the retry would succeed and only the event count would show that it
  // happened.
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
  // 50 and 91 must be labelled and 2 must not, so the loop covers both sides of the rule. No retry
  // mode is set, so a single activation is enough for each code.
  for (const int code : {50, 91, 2}) {
    SCOPED_TRACE(code);
    FailPoint(Obj({{"times", I(1)}}),
              D({{"failCommands", Arr({S("commitTransaction")})}, {"errorCode", I(code)}}));
    Operation op = Op("commitTransaction", "1", Type::None);
    op.Database = "admin";
    std::shared_ptr<session::Client> sess = Session();
    // No transaction is started on this session; the flag is set by hand to put it in the state of
    // a commit being sent. The fail point answers the command, so the server needs no transaction
    // to commit either.
    sess->Committing = true;
    op.Client = sess;
    const base::Error err = op.Execute(base::Context());
    const Error* e = base::As<Error>(err);
    ASSERT_NE(nullptr, e) << (err ? err.Message() : "no error");
    EXPECT_EQ(code, e->code);
    // Compares two truth values, so it demands the label for 50 and 91 and its absence for 2 in
    // one line.
    EXPECT_EQ(code != 2, Has(e->labels, "UnknownTransactionCommitResult"));
    FailPoint(S("off"), D({}));
  }
}

TEST_F(Engine, ReauthenticatesOnceOn391WithoutRetryMode) {
  auto authenticator = std::make_shared<CountingAuth>();
  // One activation: the first find gets 391, the engine re-authenticates, and the second find
  // succeeds. That makes two started events and one re-authentication although op has no retry
  // mode.
  FailPoint(Obj({{"times", I(1)}}), D({{"failCommands", Arr({S("find")})}, {"errorCode", I(391)}}));
  Operation op = Op("find", "c", Type::Read);
  op.Authenticator = authenticator;
  EXPECT_FALSE(op.Execute(base::Context()));
  EXPECT_EQ(1, authenticator->reauths.load());
  EXPECT_EQ(2u, events_.started.size());

  // A server that keeps demanding it gets one re-authentication, then its error back.
  events_ = Events{};
  // The same operation is run again. Its monitor still records into events_, which was cleared in
  // place, so the event count starts from zero while the authenticator's counter carries on.
  FailPoint(S("alwaysOn"), D({{"failCommands", Arr({S("find")})}, {"errorCode", I(391)}}));
  base::Error err = op.Execute(base::Context());
  ASSERT_TRUE(base::As<Error>(err));
  EXPECT_EQ(391, base::As<Error>(err)->code);
  // One from the first run and one from this one. A second re-authentication in this run would
  // make it 3.
  EXPECT_EQ(2, authenticator->reauths.load());
  EXPECT_EQ(2u, events_.started.size());
}

// Each find has its connection closed, so no attempt can succeed and only the context can stop the
// loop. The network error of the last attempt must come back, not the context's own error.
TEST_F(Engine, RetryContextKeepsRetryingUntilTheContextEnds) {
  FailPoint(S("alwaysOn"),
            D({{"failCommands", Arr({S("find")})}, {"closeConnection", Value::Bool(true)}}));
  Operation op = Op("find", "c", Type::Read);
  op.RetryMode = RetryMode::RetryContext;
  op.OmitMaxTimeMS = true;  // so that the end of the context is met by selection or checkout
  // The deadline runs on a clock of the test's own, so however slowly the machine goes, the
  // context ends exactly when the fourth checkout moves the clock past it.
  base::ManualClock clock;
  // The clock goes into the context first and the timeout is laid over it, so that the hour is
  // counted on the manual clock. In the other order the deadline would be taken from the real
  // clock.
  auto ctx = base::WithTimeout(base::WithClock(base::Context(), clock), 1h);
  // Checkouts 1 to 3 leave the clock alone. The fourth moves it 2 h, past the 1 h deadline, before
  // dialing, so its connect fails and no fourth find is sent. The hook refers to the local clock,
  // so nothing may check out a connection once this test body has ended.
  deployment_->before_checkout = [&](int n) {
    if (n == 4) clock.Advance(2h);
  };
  base::Error err = op.Execute(ctx.ctx);
  ctx.cancel();
  // Four checkouts but three commands: the started event comes only after a connection has been
  // obtained.
  EXPECT_EQ(3u, events_.started.size());
  EXPECT_TRUE(Has(Labels(err), "NetworkError")) << err.Message();
}

// The first insert fails with 91 and is retried; the retry fails with code 2 and the label
// NoWritesPerformed. Since the retry wrote nothing, its error says less than the first one, and
// the caller must get 91.
TEST_F(Engine, NoWritesPerformedReportsTheFirstError) {
  FailPoint(Obj({{"times", I(1)}}), D({{"failCommands", Arr({S("insert")})},
                                       {"errorCode", I(91)},
                                       {"errorLabels", Arr({S("RetryableWriteError")})}}));
  // The first activation is used up by attempt 1, so the second error can be set up just before
  // attempt 2 connects. The admin client is not a checkout of the deployment, so this call does
  // not trigger the hook again.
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

// Each row fails one ping with an overload error and lets its retry succeed, so there are two
// selections. Only the second can avoid the server that failed, hence the expected count of 0 or
// 1.
TEST_F(Engine, ShardedAndRetargetedRetriesDeprioritizeTheServer) {
  struct Case {
    description::TopologyKind kind;
    bool retarget;
    int deprioritized;
  };
  for (const Case& c : {Case{description::TopologyKind::ReplicaSetWithPrimary, false, 0},
                        Case{description::TopologyKind::ReplicaSetWithPrimary, true, 1},
                        Case{description::TopologyKind::Sharded, false, 1}}) {
    // A new deployment for each row, because the topology kind is fixed at construction and the
    // count of deprioritized selections must start from 0. The server behind it stays a replica
    // set member even for the Sharded row; only what the deployment reports differs.
    deployment_ = std::make_shared<DialingServer>(server_->address(), c.kind);
    FailPoint(Obj({{"times", I(1)}}),
              D({{"failCommands", Arr({S("ping")})},
                 {"errorCode", I(189)},
                 {"errorLabels", Arr({S("SystemOverloadedError"), S("RetryableError")})}}));
    Operation op = Op("ping", "1", Type::None);
    op.Database = "admin";
    // Without this budget the overload error would be returned after the first attempt and no
    // second selection would take place.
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
  // W is set to the 64-bit number 0, which asks the server for no acknowledgement.
  wc->W = int64_t{0};
  op.WriteConcern = wc;
  // The write is not reported as a plain success: the caller gets this error value, so it can tell
  // a sent write from a confirmed one.
  EXPECT_TRUE(base::Is(op.Execute(base::Context()), ErrUnacknowledgedWrite));
  // The command still ends with a succeeded event, and its reply holds ok: 1 as a 32-bit integer,
  // so listeners that pair started and finished events are not left waiting.
  ASSERT_EQ(1u, events_.replies.size());
  EXPECT_EQ(1, bc::Document(events_.replies[0]).Lookup("ok").Int32OK().value_or(0));

  // The same write concern with a session fails validation; with j: true it is acknowledged.
  op.Client = Session();
  EXPECT_EQ("session provided for an unacknowledged write", op.Validate().Message());
  // The operation shares wc, so changing it here changes what op validates. The session that was
  // refused a line above is accepted as soon as the write is acknowledged.
  wc->Journal = true;
  EXPECT_FALSE(op.Validate());
}

TEST_F(Engine, ValidationSelectionAndDeadline) {
  // The checks run in a fixed order: command function, deployment, database name. Each assignment
  // below mends one fault and so uncovers the next; a reordered Validate would give a different
  // message at these steps.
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
  // 1 s is left and the minimum round trip is 10 s, so the engine can tell before sending that no
  // reply could arrive in time.
  auto ctx = base::WithTimeout(base::Context(), 1s);
  base::Error err = op.Execute(ctx.ctx);
  ctx.cancel();
  EXPECT_TRUE(base::Is(err, ErrDeadlineWouldBeExceeded));
  EXPECT_TRUE(err.Message().ends_with(deployment_->rtt.Stats())) << err.Message();
  EXPECT_EQ(1, events_.failed);
  // Put back to zero because the operations that follow use the same deployment.
  deployment_->rtt.min = base::Duration(0);

  // The command name replaces the operation's.
  events_ = Events{};
  Operation named = Op("find", "c", Type::Read);
  // The event carries "find", the first element of the command document, and not the "Find" given
  // here.
  named.Name = "Find";
  EXPECT_FALSE(named.Execute(base::Context()));
  EXPECT_EQ(std::vector<std::string>{"find"}, events_.names);

  // Selection failing inside a running transaction is transient for the transaction.
  class Failing final : public Deployment {
   public:
    // A deployment on which selection fails at once, so the operation ends before there is a
    // connection or a command.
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
  // Without a session the selection error passes through unchanged. This is the control for the
  // second run, where the only difference is the running transaction.
  EXPECT_EQ("no primary", tx.Execute(base::Context()).Message());
  tx.Client = Session();
  ASSERT_FALSE(tx.Client->StartTransaction(nullptr));
  err = tx.Execute(base::Context());
  // Compares the whole list, so a further label, such as one that would make the caller retry by
  // another rule, also fails the test.
  EXPECT_EQ(std::vector<std::string>{"TransientTransactionError"}, Labels(err));
}

// The selection's context names the operation and the request id of its command for the
// topology's log, also when the operation has no logger of its own.
TEST_F(Engine, SelectionNamesTheOperationWithoutALoggerOfItsOwn) {
  Operation op = Op("find", "c", Type::Read);
  op.Name = "find";
  // A precondition, not a result: if Op() came to set a logger, the rest would no longer show that
  // the names are passed on without one.
  ASSERT_EQ(nullptr, op.Logger);
  ASSERT_FALSE(op.Execute(base::Context()));
  const auto selections = deployment_->Selections();
  ASSERT_EQ(1u, selections.size());
  EXPECT_EQ("find", selections[0].operation.value_or("<none>"));
  ASSERT_EQ(1u, events_.requestIDs.size());
  ASSERT_TRUE(selections[0].operationID.has_value());
  // The two ids have different widths, 64 bits in the event and 32 in the context, and must still
  // hold the same value so that log lines and events can be matched.
  EXPECT_EQ(events_.requestIDs[0], *selections[0].operationID);
}

TEST_F(Engine, ExhaustNeedsAStreamingConnection) {
  // Asked of the deployment directly and not through an operation, so the test owns the connection
  // and has to close it itself. It has only done its handshake, and so is not streaming.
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
    // The collection outlives a pass of the loop, so it is dropped before each. Only the arrival
    // of a reply is checked and not its ok field, since on the first pass there is nothing to
    // drop.
    auto clear = admin_->Command("db", D({{"drop", S("big")}}));
    ASSERT_TRUE(clear);
    // Batch one holds ids 0 to 99999 and batch two starts at 100000, so 100003 sits at position 3
    // of the second batch.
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
    // Without a monitor, the commands, each carrying up to 100000 documents, are not copied into
    // events_. Progress is counted through the response callback below.
    op.CommandMonitor = nullptr;
    int messages = 0;
    // Called once for each batch's reply, including the one that carries the write error, so
    // messages equals the number of batches that were sent and answered.
    op.ProcessResponseFn = [&](const base::Context&, std::span<const uint8_t>,
                               const ResponseInfo&) {
      ++messages;
      return base::Error(nullptr);
    };
    base::Error err = op.Execute(base::Context());
    const auto* wce = base::As<WriteCommandError>(err);
    ASSERT_NE(nullptr, wce) << (err ? err.Message() : "no error");
    ASSERT_EQ(1u, wce->write_errors.errors.size());
    // The index counts from the start of the caller's documents: 100000 from the first batch plus
    // 3 within the second. The server itself knows only the 3.
    EXPECT_EQ(100003, wce->write_errors.errors[0].index);
    // An ordered insert stops at the batch with the error, so two replies arrive. An unordered one
    // still sends the last 50000 documents, which makes three.
    EXPECT_EQ(ordered ? 2 : 3, messages);
    // The counter is not reset between passes. The unordered pass runs first and leaves it at 1,
    // the ordered one brings it to 2, and taking off 1 shows that each pass sent all its batches
    // over a single checkout.
    EXPECT_EQ(1, deployment_->checkouts.load() - (ordered ? 1 : 0));
  }
}

// A retried commit asks for a majority acknowledgement with a time limit, whatever write concern
// its first attempt carried; when the retry fails with code 50 the commit's outcome is unknown.
TEST_F(Engine, RetriedCommitAsksForMajorityWithATimeLimit) {
  std::shared_ptr<session::Client> sess = Session();
  ASSERT_FALSE(sess->StartTransaction(nullptr));
  // The insert opens the transaction on the server, so there is something to commit, and it must
  // succeed before the fail point for the commit is set.
  Operation insert = Op("insert", "c", Type::Write);
  insert.Batches = OneDocument(1);
  insert.Client = sess;
  ASSERT_FALSE(insert.Execute(base::Context()));

  FailPoint(Obj({{"times", I(1)}}),
            D({{"failCommands", Arr({S("commitTransaction")})}, {"errorCode", I(91)}}));
  // The insert has already used a checkout. Starting again from 0 makes n == 2 in the hook below
  // the commit's retry and not its first attempt.
  deployment_->checkouts = 0;
  deployment_->before_checkout = [this](int n) {
    if (n == 2) {
      FailPoint(Obj({{"times", I(1)}}),
                D({{"failCommands", Arr({S("commitTransaction")})}, {"errorCode", I(50)}}));
    }
  };
  events_ = Events{};
  auto w1 = std::make_shared<writeconcern::WriteConcern>();
  w1->W = int64_t{1};
  operation::CommitTransaction commit;
  commit.Session(sess)
      .Database("admin")
      .Deployment(deployment_)
      .CommandMonitor(events_.Monitor())
      .WriteConcern(w1)
      .Retry(RetryMode::RetryOnce);
  // Raised only around the call: the engine must see the session as committing for both attempts,
  // and the flag is lowered whatever the outcome.
  sess->Committing = true;
  const base::Error err = commit.Execute(base::Context());
  sess->Committing = false;

  ASSERT_EQ(2u, events_.started.size());
  const bc::Document first(events_.started[0]);
  EXPECT_EQ(1, first.Lookup("writeConcern", "w").AsInt64OK().value_or(0));
  // Together with the line above, this shows that the first attempt carries the caller's write
  // concern untouched: w is 1 and there is no time limit.
  EXPECT_FALSE(first.LookupErr("writeConcern", "wtimeout"));
  const bc::Document retried(events_.started[1]);
  EXPECT_EQ("majority", retried.Lookup("writeConcern", "w").StringValueOK().value_or(""));
  // wtimeout is in milliseconds, so the retry may wait 10 s for the majority.
  EXPECT_EQ(10000, retried.Lookup("writeConcern", "wtimeout").AsInt64OK().value_or(0));
  // The retry must name the same transaction, or the server would take it for a commit of another
  // one.
  EXPECT_EQ(first.Lookup("txnNumber").Int64OK(), retried.Lookup("txnNumber").Int64OK());

  const Error* e = base::As<Error>(err);
  ASSERT_NE(nullptr, e) << (err ? err.Message() : "no error");
  // The retry's error is the one returned. The 91 of the first attempt was only the reason to try
  // again.
  EXPECT_EQ(50, e->code);
  EXPECT_TRUE(Has(e->labels, "UnknownTransactionCommitResult"));
}

// Dials as the platform does, counting the connections, and notes the op code of every message
// written: 2012 for OP_COMPRESSED, 2013 for OP_MSG.
class OpCodeDialer final : public topology::Dialer {
 public:
  // Raised after a successful dial only, so it counts connections that were really opened.
  std::atomic<int> dials{0};

  base::Result<std::unique_ptr<topology::NetConn>> DialContext(const base::Context& ctx,
                                                               std::string_view network,
                                                               std::string_view address) override {
    auto c = topology::DefaultDialer()->DialContext(ctx, network, address);
    if (!c) return c;
    ++dials;
    // The wrapper keeps a plain pointer to this dialer, which must therefore outlive the
    // connections it opened. The load balancer test holds it in a local shared_ptr, and the
    // connection options hold it too.
    return std::unique_ptr<topology::NetConn>(std::make_unique<Noting>(std::move(*c), this));
  }
  int Count(uint32_t op_code) const {
    base::MutexLock lock(mu_);
    return static_cast<int>(std::count(op_codes_.begin(), op_codes_.end(), op_code));
  }

 private:
  // Passes each call on to the real connection unchanged and only looks at what is written, so
  // wrapping does not alter the traffic being measured.
  class Noting final : public topology::NetConn {
   public:
    Noting(std::unique_ptr<topology::NetConn> c, OpCodeDialer* d) : c_(std::move(c)), d_(d) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
    base::Error Write(std::span<const uint8_t> buf) override {
      d_->Note(buf);
      return c_->Write(buf);
    }
    // Passes the real connection's answer on, so the caller picks the same write path as it would
    // without the wrapper. For that reason both Write and WriteParts have to note the op code.
    bool GathersWrites() const override { return c_->GathersWrites(); }
    base::Error WriteParts(std::span<const std::span<const uint8_t>> parts) override {
      // The header stands at the front of the message, so the first part is enough. Noting the
      // later parts would read op codes out of body bytes.
      if (!parts.empty()) d_->Note(parts[0]);
      return c_->WriteParts(parts);
    }
    base::Error Close() override { return c_->Close(); }
    std::string LocalAddr() const override { return c_->LocalAddr(); }
    base::Error SetReadDeadline(std::optional<base::Time> d) override {
      return c_->SetReadDeadline(d);
    }
    base::Error SetWriteDeadline(std::optional<base::Time> d) override {
      return c_->SetWriteDeadline(d);
    }

   private:
    std::unique_ptr<topology::NetConn> c_;
    OpCodeDialer* d_;
  };

  // A message starts with its header: length, request id, response to, op code.
  void Note(std::span<const uint8_t> m) {
    // The op code ends at byte 16, so a shorter buffer has none to read.
    if (m.size() < 16) return;
    base::MutexLock lock(mu_);
    // Bytes 0 to 3 hold the length, 4 to 7 the request id, 8 to 11 the id answered, and 12 to 15
    // the op code, all little-endian.
    op_codes_.push_back(base::LoadLE32(m.data() + 12));
  }

  // Mutable so that the const Count can lock it. The guard covers connections that write from
  // different threads.
  mutable base::Mutex mu_;
  std::vector<uint32_t> op_codes_ GUARDED_BY(mu_);
};

// One monitored server behind a load balancer.
class LoadBalancedDeployment final : public Deployment {
 public:
  explicit LoadBalancedDeployment(std::shared_ptr<topology::Server> s) : s_(std::move(s)) {}
  base::Duration GetServerSelectionTimeout() const override { return 5s; }
  description::TopologyKind Kind() const override {
    return description::TopologyKind::LoadBalanced;
  }
  // There is one server to choose, so neither the selector nor the state of the context is looked
  // at.
  base::Result<std::shared_ptr<Server>> SelectServer(const base::Context&,
                                                     const description::ServerSelector&) override {
    return std::shared_ptr<Server>(s_);
  }

 private:
  std::shared_ptr<topology::Server> s_;
};

// Behind a load balancer a transaction keeps the connection its first command used: its later
// commands go out on it, compressed as the first was, while a command outside the transaction
// needs a connection of its own.
TEST(EngineLoadBalanced, TransactionPinsItsConnectionAndCompressesEveryCommand) {
  testcluster::ClusterOptions co;
  co.routers = 1;
  co.load_balanced = true;
  auto cluster = testcluster::Cluster::Start(co);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto dialer = std::make_shared<OpCodeDialer>();
  auto hello = std::make_shared<operation::Hello>();
  // Compression has to be offered in the handshake here and also allowed on the connection by
  // WithCompressors below; both name zstd.
  hello->LoadBalanced(true).Compressors({"zstd"});
  auto srv = topology::NewServer(
      address::Address((*cluster)->RouterAddresses()[0]), description::ObjectID{}, 5s,
      {topology::WithServerLoadBalanced(true),
       topology::WithConnectionOptions([dialer, hello](std::vector<topology::ConnectionOption> o) {
         // The lambdas return the same dialer and the same handshaker for each connection of the
         // server, so one dialer's counters cover all its traffic.
         o.push_back(topology::WithDialer([dialer](auto) { return dialer; }));
         o.push_back(topology::WithHandshaker([hello](auto) { return hello; }));
         o.push_back(
             topology::WithCompressors([](auto) { return std::vector<std::string>{"zstd"}; }));
         o.push_back(topology::WithConnectionLoadBalanced([](bool) { return true; }));
         return o;
       })});
  ASSERT_FALSE(srv->Connect(nullptr));
  auto deployment = std::make_shared<LoadBalancedDeployment>(srv);

  session::Pool pool(nullptr);
  auto made = session::NewClientSession(&pool, {}, {});
  ASSERT_TRUE(made);
  std::shared_ptr<session::Client> sess = *made;
  ASSERT_FALSE(sess->StartTransaction(nullptr));
  Events events;
  // Runs one command and gives back "ok" or the error's message, so that a failing ASSERT_EQ
  // prints the reason. A null session puts the command outside the transaction.
  auto run = [&](std::string_view name, std::string_view db, Type type,
                 std::shared_ptr<session::Client> s) {
    Operation op;
    op.CommandFn = Cmd(name, name == "insert" || name == "find" ? "c" : "1");
    op.Database = std::string(db);
    op.Deployment = deployment;
    op.Type = type;
    op.CommandMonitor = events.Monitor();
    op.Client = std::move(s);
    if (name == "insert") op.Batches = OneDocument(1);
    const base::Error err = op.Execute(base::Context());
    return err ? err.Message() : std::string("ok");
  };

  ASSERT_EQ("ok", run("insert", "db", Type::Write, sess));
  // The first command of the transaction has left its connection on the session. It stays checked
  // out, which is why the ping below cannot have it.
  ASSERT_TRUE(sess->PinnedConnection);
  ASSERT_EQ("ok", run("find", "db", Type::Read, sess));
  ASSERT_EQ("ok", run("ping", "admin", Type::None, nullptr));
  sess->Committing = true;
  ASSERT_EQ("ok", run("commitTransaction", "admin", Type::Write, sess));
  sess->Committing = false;
  // The command went out through run, which knows nothing of transaction states, so the session's
  // own state is moved on here.
  ASSERT_FALSE(sess->CommitTransaction());

  ASSERT_EQ((std::vector<std::string>{"insert", "find", "ping", "commitTransaction"}),
            events.names);
  // The indexes follow the order of the names above: 0 insert, 1 find, 2 ping, 3
  // commitTransaction. The ping ran in between, so the commit shows that the pin survives other
  // traffic.
  EXPECT_EQ(events.connections[0], events.connections[1]);
  EXPECT_EQ(events.connections[0], events.connections[3]);
  EXPECT_NE(events.connections[0], events.connections[2]);
  // One for the transaction and one for the ping.
  EXPECT_EQ(2, dialer->dials.load());
  // Only the two handshakes went out uncompressed.
  EXPECT_EQ(4, dialer->Count(2012));
  // Six messages in all: four compressed commands, and one plain hello for each of the two
  // connections, sent before the two sides had agreed on a compressor.
  EXPECT_EQ(2, dialer->Count(2013));

  // The session still holds its connection after the commit, so it is released before the server
  // is disconnected.
  ASSERT_FALSE(sess->ClearPinnedResources());
  EXPECT_FALSE(srv->Disconnect(base::Context()));
}

// An in-memory server that answers every command with the same reply body, counting them.
class AnsweringServer final : public Deployment,
                              public Server,
                              public std::enable_shared_from_this<AnsweringServer> {
 public:
  explicit AnsweringServer(Bytes reply) : reply_(std::move(reply)) {}

  // Raised when a request is written, not when its reply is read.
  std::atomic<int> commands{0};

  base::Duration GetServerSelectionTimeout() const override { return 1s; }
  description::TopologyKind Kind() const override {
    return description::TopologyKind::ReplicaSetWithPrimary;
  }
  base::Result<std::shared_ptr<Server>> SelectServer(const base::Context&,
                                                     const description::ServerSelector&) override {
    return std::shared_ptr<Server>(shared_from_this());
  }
  // Chosen and connected at once, so that the engine makes no selection deadline (whose timer
  // would run on the test's clock).
  std::shared_ptr<Server> TrySelectServer(const serverselector::SelectorPtr&) override {
    return shared_from_this();
  }
  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context&) override {
    return TryConnection();
  }
  // Gives a new connection object for each call. It keeps a plain pointer to this server, so the
  // server must outlive the connections; the backoff test holds it in a shared_ptr across the
  // call.
  std::shared_ptr<qnet::Connection> TryConnection() override {
    return qnet::NewConnection(
        std::static_pointer_cast<qnet::ReadWriteCloser>(std::make_shared<Conn>(this)));
  }
  const driver::RTTMonitor& RTTMonitor() const override { return rtt_; }

 private:
  // A written request makes the reply the next read returns.
  class Conn final : public qnet::ReadWriteCloser, public qnet::Describer {
   public:
    explicit Conn(AnsweringServer* s) : s_(s) {}
    // Hands the reply over once and leaves the buffer empty, so a second read without a write in
    // between is an error and not a repeated reply.
    base::Result<Bytes> Read(const base::Context&) override {
      if (pending_.empty()) return base::Unexpected(base::New("nothing to read"));
      return std::exchange(pending_, {});
    }
    base::Error Write(const base::Context&, std::span<const uint8_t> m) override {
      if (m.size() < 16) return base::New("not a message");
      ++s_->commands;
      // The reply's header (length, request id, response to, OP_MSG), no flags, one body.
      pending_.assign(16, 0);
      // The reply names the request it answers: the request id from bytes 4 to 7 of the message
      // goes into bytes 8 to 11 of the reply.
      base::StoreLE32(pending_.data() + 8, base::LoadLE32(m.data() + 4));
      base::StoreLE32(pending_.data() + 12, 2013);
      // Four bytes of flags and one byte for the section kind; kind 0 means that a single document
      // follows.
      pending_.insert(pending_.end(), {0, 0, 0, 0, 0});
      pending_.insert(pending_.end(), s_->reply_.begin(), s_->reply_.end());
      // Written last, since the total is known only now: 16 bytes of header, 5 of flags and kind,
      // and the reply document.
      base::StoreLE32(pending_.data(), static_cast<uint32_t>(pending_.size()));
      return nullptr;
    }
    base::Error Close() override { return nullptr; }
    std::string Address() const override { return "127.0.0.1:1"; }
    // There is no handshake to learn from, so the description is made up: a primary with sessions
    // and with size limits large enough that the small ping is sent as it is.
    description::Server Description() const override {
      description::Server d = description::NewDefaultServer(address::Address("127.0.0.1:1"));
      d.Kind = description::ServerKindRSPrimary;
      d.WireVersion = description::VersionRange{0, 21};
      d.SessionTimeoutMinutes = 30;
      d.MaxBatchCount = 100000;
      d.MaxDocumentSize = 16 * 1024 * 1024;
      d.MaxMessageSize = 48000000;
      return d;
    }
    int64_t DriverConnectionID() const override { return 1; }
    std::string ID() const override { return "answering-1"; }
    uint64_t OIDCTokenGenID() const override { return 0; }
    std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
    void SetOIDCTokenGenID(uint64_t) override {}
    bool Stale() const override { return false; }

   private:
    AnsweringServer* s_;
    Bytes pending_;
  };

  Bytes reply_;
  FixedRTT rtt_;
};

// The body of a failed reply with code 189 and both overload labels. BSON arrays are documents
// keyed "0", "1" and so on. The array has to be ended before the document around it, because each
// end writes a length that covers what was appended since its start.
Bytes OverloadedReply() {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  bc::AppendDoubleElement(b, "ok", 0);
  bc::AppendInt32Element(b, "code", 189);
  bc::AppendStringElement(b, "errmsg", "overloaded");
  const int32_t labels = bc::AppendArrayElementStart(b, "errorLabels");
  bc::AppendStringElement(b, "0", "SystemOverloadedError");
  bc::AppendStringElement(b, "1", "RetryableError");
  EXPECT_FALSE(bc::AppendArrayEnd(b, labels));
  EXPECT_FALSE(bc::AppendDocumentEnd(b, at));
  return b;
}

// The backoff after an overload error sleeps on the context's clock: with time to spare each
// sleep ends and the command is sent again; with a deadline nearer than the drawn sleep the call
// ends at once with the overload error, before its deadline and without sleeping. A watcher
// thread ends any sleep it sees by moving the clock on.
TEST(EngineBackoff, SleepsWithinTheDeadlineAndNeverPastIt) {
  // With an hour left, both adaptive retries are used: 1 + 2 = 3 commands with a sleep before each
  // retry. With 1 ns left, the first backoff would overrun the deadline, so the single command's
  // error comes back.
  struct Case {
    const char* name;
    base::Duration time_left;
    int commands;  // how many the server saw
    bool slept;    // whether the watcher saw the call sleep
  };
  // With 1 ns left, every sleep but one of 0 (drawn with a chance of 10^-8) is longer.
  for (const Case& c : {Case{"an hour left: sleeps, then sends again", 1h, 3, true},
                        Case{"one nanosecond left: no sleep", 1ns, 1, false}}) {
    SCOPED_TRACE(c.name);
    auto server = std::make_shared<AnsweringServer>(OverloadedReply());
    base::ManualClock clock;
    auto timed = base::WithTimeout(base::WithClock(base::Context(), clock), c.time_left);
    const size_t idle_timers = clock.PendingTimers();  // the deadline's own
    Operation op;
    op.CommandFn = Cmd("ping", "1");
    op.Database = "admin";
    op.Deployment = server;
    op.MaxAdaptiveRetries = 2;
    op.OmitMaxTimeMS = true;

    // Atomic because both threads use it. sleeps needs no such care: only the watcher writes it,
    // and it is read after the join.
    std::atomic<bool> done{false};
    int sleeps = 0;
    std::thread watcher([&] {
      // Each backoff is below 200 ms here, so moving the clock 200 ms ends it (one move may end
      // the next sleep as well, when that is due within the same 200 ms).
      while (clock.WaitForTimers(idle_timers + 1) && !done) {
        ++sleeps;
        clock.Advance(200ms);
      }
    });
    const base::Error err = op.Execute(timed.ctx);
    // Read before cancel() below, which would itself put an error on the context.
    const base::Error ctx_err = timed.ctx.Err();
    // Must come before the timer on the next line. That timer wakes the watcher, which then has to
    // find done set; otherwise it would count a sleep that did not happen and move the clock.
    done = true;
    // Brings the number of pending timers to the idle_timers + 1 the watcher waits for. It lies 24
    // h ahead on a clock that no longer moves, so its empty callback does not run.
    base::TimerHandle wake = clock.Schedule(clock.Monotonic() + 24h, [] {});  // frees the watcher
    watcher.join();
    wake.Stop();
    timed.cancel();

    EXPECT_EQ(c.commands, server->commands.load());
    EXPECT_EQ(c.slept, sleeps > 0);
    // The call has to return while its context is still live. In the first row the clock moves
    // only in steps of 200 ms, far short of the hour; in the second it does not move at all.
    EXPECT_FALSE(ctx_err) << ctx_err.Message();
    const Error* e = base::As<Error>(err);
    ASSERT_NE(nullptr, e) << (err ? err.Message() : "no error");
    EXPECT_EQ(189, e->code);
  }
}

}  // namespace execute_test
}  // namespace quarro::driver
