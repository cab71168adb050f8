// The authenticating handshaker on real connections to a test replica set (a primary and an
// arbiter) with access control: speculation answered, not answered, answered by an arbiter or
// without a conversation; the default mechanism; the nested error texts; many connections at
// once; and a SCRAM-SHA-256 handshake that never sends saslStart.

#include "quarro-driver/driver/auth/handshaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/auth/auth.h"
#include "quarro-driver/driver/auth/mechanisms.h"
#include "quarro-driver/driver/auth/scram_client.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/topology/connection.h"
#include "testcluster/auth/auth_server.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"

namespace quarro::auth {
namespace handshaker_test {

namespace bc = quarro::bsoncore;
using Bytes = std::vector<uint8_t>;

// Leaves Source empty; for the SCRAM mechanisms the conversation then runs against "admin", where
// ada and old are created.
Cred C(std::string user, std::string password) {
  Cred c;
  c.Username = std::move(user);
  c.Password = std::move(password);
  c.PasswordSet = true;
  return c;
}

// Encodes the one-element command {name: 1}.
Bytes Ping(std::string_view name) {
  Bytes d;
  const int32_t at = bc::AppendDocumentStart(d);
  bc::AppendInt32Element(d, name, 1);
  EXPECT_FALSE(bc::AppendDocumentEnd(d, at));
  return d;
}

// Where the first document of an OP_MSG (its body) or an OP_QUERY (its query) starts.
size_t FirstDocumentAt(std::span<const uint8_t> m) {
  // The message header is four 32-bit integers: length, request id, response id and opcode, so the
  // opcode is at offset 12.
  int32_t opcode = 0;
  std::memcpy(&opcode, m.data() + 12, 4);
  // OP_MSG: 16 bytes of header, 4 of flags and 1 for the kind of the first section make 21.
  if (opcode == 2013) return 21;
  size_t at = 20;  // OP_QUERY: flags, then the collection name, skip and return counts
  while (m[at] != 0) ++at;
  // Steps over the name's terminating zero and two 32-bit counts. For "admin.$cmd", ten characters
  // from offset 20, the zero is at 30 and the document starts at 39.
  return at + 1 + 8;
}

// Forwards the handshake's reads and writes to the real connection, keeping the first document
// of every message it writes; can add one element to the hello on its way out.
class Recorder final : public qnet::ReadWriteCloser, public qnet::Describer {
 public:
  // hello_extra is one encoded element without a document around it; empty means that messages
  // pass through unchanged.
  explicit Recorder(qnet::Connection& inner, Bytes hello_extra)
      : inner_(&inner), hello_extra_(std::move(hello_extra)) {}
  // The two halves of a handshake may be given different connection objects. Switching the target
  // keeps one recorder, and so one list of sent commands, for both.
  void Rebind(qnet::Connection& inner) { inner_ = &inner; }

  base::Result<Bytes> Read(const base::Context& ctx) override { return inner_->Read(ctx); }
  base::Error Write(const base::Context& ctx, std::span<const uint8_t> m) override {
    const size_t at = FirstDocumentAt(m);
    int32_t len = 0;
    // A BSON document starts with its own length, which gives the end of the copy without parsing
    // the contents.
    std::memcpy(&len, m.data() + at, 4);
    Bytes doc(m.begin() + at, m.begin() + at + len);
    // The first key of a command document is the command's name.
    const std::string name(bc::Document(doc).Elements()->front().Key());
    // The handshake's hello may go out under either name.
    if (!hello_extra_.empty() && (name == "hello" || name == "isMaster")) {
      // The new element has to go before the document's closing zero, so that byte is taken off
      // and put back. A 50-byte document with a 30-byte element becomes 49, then 79, then 80
      // bytes, and 80 is written as its length.
      doc.pop_back();
      doc.insert(doc.end(), hello_extra_.begin(), hello_extra_.end());
      doc.push_back(0);
      bc::UpdateLength(doc, 0, static_cast<int32_t>(doc.size()));
      Bytes out(m.begin(), m.begin() + at);
      out.insert(out.end(), doc.begin(), doc.end());
      out.insert(out.end(), m.begin() + at + len, m.end());
      // The whole message also starts with its length, which has to grow by the same amount or the
      // server would misread where the message ends.
      bc::UpdateLength(out, 0, static_cast<int32_t>(out.size()));
      // Keeps the changed hello, so tests see what really went to the server.
      sent.push_back(doc);
      return inner_->Write(ctx, out);
    }
    // Recorded before the write, so a command whose write fails is in the list too.
    sent.push_back(std::move(doc));
    return inner_->Write(ctx, m);
  }
  // The real connection belongs to the topology connection, which closes it; the recorder just
  // borrows it.
  base::Error Close() override { return nullptr; }

  std::string Address() const override { return inner_->describer()->Address(); }
  // Has to be the real description: the handshaker reads the server kind from it to decide whether
  // to authenticate.
  description::Server Description() const override { return inner_->describer()->Description(); }
  int64_t DriverConnectionID() const override { return 0; }
  std::string ID() const override { return inner_->describer()->ID(); }
  uint64_t OIDCTokenGenID() const override { return 0; }
  std::optional<int64_t> ServerConnectionID() const override {
    return inner_->describer()->ServerConnectionID();
  }
  void SetOIDCTokenGenID(uint64_t) override {}
  bool Stale() const override { return false; }

  // In the order of writing. With a handshaker the hello is at index 0; on a directly
  // authenticated connection it is the first SASL command.
  std::vector<Bytes> sent;

 private:
  // Borrowed; it has to stay valid for as long as the recorder is read from or written to.
  qnet::Connection* inner_;
  Bytes hello_extra_;
};

// Runs a handshaker over a Recorder and keeps what the handshake learned.
class Spy final : public driver::Handshaker {
 public:
  Spy(std::shared_ptr<driver::Handshaker> inner, Bytes hello_extra)
      : inner_(std::move(inner)), hello_extra_(std::move(hello_extra)) {}
  base::Result<driver::HandshakeInformation> GetHandshakeInformation(
      const base::Context& ctx, const address::Address& addr, qnet::Connection& conn) override {
    // A new recorder for each handshake, so the list starts empty.
    recorder_ = std::make_shared<Recorder>(conn, hello_extra_);
    // Kept as a member because FinishHandshake goes on with the same handle after this call has
    // returned.
    handle_ = qnet::NewConnection(recorder_);
    auto r = inner_->GetHandshakeInformation(ctx, addr, *handle_);
    // After a failed hello info keeps its default value.
    if (r) info = *r;
    return r;
  }
  base::Error FinishHandshake(const base::Context& ctx, qnet::Connection& conn) override {
    // Has to come before the inner call, which asks the recorder for the server's description and
    // gets the answer of the connection bound here.
    recorder_->Rebind(conn);
    // Passes the recording handle on instead of conn; otherwise the SASL commands would go round
    // the recorder and be missing from Commands().
    return inner_->FinishHandshake(ctx, *handle_);
  }

  // The names of the commands the handshake sent, in order.
  std::vector<std::string> Commands() const {
    // The recorder exists once GetHandshakeInformation has been called, so this is for connections
    // that got as far as the hello.
    std::vector<std::string> names;
    for (const Bytes& d : recorder_->sent) {
      names.emplace_back(bc::Document(d).Elements()->front().Key());
    }
    return names;
  }
  bc::Document Sent(size_t i) const { return bc::Document(recorder_->sent.at(i)); }

  driver::HandshakeInformation info;

 private:
  std::shared_ptr<driver::Handshaker> inner_;
  Bytes hello_extra_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<qnet::Connection> handle_;
};

// The outcome of one attempt. The connection and the spy are kept on failure as well, so a test
// can look at what was sent and at the state the connection was left in.
struct Opened {
  std::shared_ptr<topology::connection> conn;
  std::shared_ptr<Spy> spy;
  base::Error err;
};

class AuthHandshake : public ::testing::Test {
 protected:
  void SetUp() override {
    testcluster::ClusterOptions o;
    o.server.auth = true;
    o.server.auth_options.users = {.scram_sha1_iterations = 4096, .scram_sha256_iterations = 4096};
    o.repl_set = "rs";
    testcluster::MemberOptions arbiter;
    arbiter.arbiter_only = true;
    // Member 0 is the data-bearing member and member 1 the arbiter; tests choose between them by
    // these indexes.
    o.members = {testcluster::MemberOptions(), arbiter};
    auto c = testcluster::Cluster::Start(o);
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    auto& users = cluster_->data().auth->users();
    ASSERT_FALSE(users.Create({.db = "admin", .name = "ada", .password = "pencil"}));
    // This user lacks SCRAM-SHA-256, which makes the server leave a speculative SCRAM-SHA-256
    // start unanswered.
    ASSERT_FALSE(users.Create({.db = "admin",
                               .name = "old",
                               .password = "quill",
                               .mechanisms = std::vector<std::string>{"SCRAM-SHA-1"}}));
    ASSERT_FALSE(users.Create({.db = "$external", .name = "pat", .password = "pat-pw"}));
  }

  std::shared_ptr<Authenticator> Make(std::string_view mech, Cred cred) {
    auto a = CreateAuthenticator(mech, cred, nullptr);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : nullptr;
  }

  // Opens a connection to member i through an authenticating handshaker.
  Opened Open(HandshakeOptions o, size_t member = 0,
              std::shared_ptr<driver::Handshaker> wrapped = nullptr, Bytes hello_extra = {}) {
    // The spy is outermost, so it records what the authenticating handshaker sends as well as the
    // hello of a wrapped one.
    auto spy = std::make_shared<Spy>(NewAuthHandshaker(std::move(wrapped), std::move(o)),
                                     std::move(hello_extra));
    // The option's callback ignores the handshaker it is offered and gives the spy, which the test
    // also keeps for its checks.
    auto conn = topology::connection::New(
        address::Address("127.0.0.1:" + std::to_string(cluster_->member_port(member))),
        {topology::WithHandshaker([spy](auto) { return spy; })});
    base::Error err = conn->connect(base::Context::Background());
    return {conn, spy, err};
  }

  // Runs a command that needs authentication on an opened connection.
  static base::Error Authorized(const Opened& o) {
    // Builds a new handle straight on the connection, past the spy, so this command does not show
    // up in Commands().
    auto handle = qnet::NewConnection(std::make_shared<topology::initConnection>(o.conn));
    AuthConfig cfg;
    cfg.Connection = handle.get();
    // The test server refuses even ping to an unauthenticated connection, so success means that
    // the handshake logged in.
    auto r = RunCommand(base::Context::Background(), cfg, "admin", Ping("ping"));
    return r ? nullptr : r.error();
  }

  // failCommand on the primary for these commands: the first `skip` pass, every later one fails
  // with 18 AuthenticationFailed.
  void FailAfter(int skip, std::vector<std::string> commands) {
    std::vector<testcluster::Value> names;
    for (const std::string& c : commands) names.push_back(testcluster::S(c));
    using testcluster::I, testcluster::Obj, testcluster::S;
    // The mode has a skip count and no limit on failures. With skip 1 the first listed command
    // passes, and the second and later ones fail until FailOff.
    ASSERT_FALSE(cluster_->member(0)->StateForTest().failpoints.Configure(testcluster::D(
        {{"configureFailPoint", S("failCommand")},
         {"mode", Obj({{"skip", I(skip)}})},
         {"data", Obj({{"failCommands", testcluster::Arr(names)}, {"errorCode", I(18)}})}})));
  }
  void FailOff() {
    ASSERT_FALSE(cluster_->member(0)->StateForTest().failpoints.Configure(testcluster::D(
        {{"configureFailPoint", testcluster::S("failCommand")}, {"mode", testcluster::S("off")}})));
  }

  std::unique_ptr<testcluster::Cluster> cluster_;
};

// Each round sets the fail point anew, which gives it one fresh pass, and then opens a connection
// whose single SASL command may use it.
TEST_F(AuthHandshake, AnsweredSpeculationNeedsNoSaslStart) {
  struct Case {
    const char* mech;
    std::string db_user;
  } cases[] = {{"SCRAM-SHA-256", ""}, {"SCRAM-SHA-1", ""}, {"", "admin.ada"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mech);
    // The server lets one of saslStart and saslContinue through and fails every later one: the
    // handshake succeeds only when the hello took the first step and the server's first answer
    // to the client-final message already said done.
    FailAfter(1, {"saslStart", "saslContinue"});
    HandshakeOptions o;
    o.Authenticator = Make(c.mech, C("ada", "pencil"));
    // For the default mechanism this makes the hello ask for the user's mechanisms as well; the
    // named ones leave it empty.
    o.DBUser = c.db_user;
    Opened opened = Open(o);
    ASSERT_FALSE(opened.err) << opened.err.Message();
    EXPECT_EQ(opened.spy->Commands(), (std::vector<std::string>{"isMaster", "saslContinue"}));
    bc::Document spec = opened.spy->Sent(0).Lookup("speculativeAuthenticate").Document();
    // An empty name is the default mechanism, which speculates with SCRAM-SHA-256.
    EXPECT_EQ(spec.Lookup("mechanism").StringValue(), c.mech[0] ? c.mech : "SCRAM-SHA-256");
    // The hello carries the first SASL step, so the step has to name its database itself; the
    // empty source has become "admin".
    EXPECT_EQ(spec.Lookup("db").StringValue(), "admin");
    // This option lets the server finish in its answer to the client-final message. Without it an
    // empty extra round would follow, and that second saslContinue would hit the fail point.
    EXPECT_TRUE(spec.Lookup("options", "skipEmptyExchange").Boolean());
    // A non-empty answer is what sends the handshaker to the conversation's Finish instead of the
    // authenticator's Auth.
    EXPECT_FALSE(opened.spy->info.SpeculativeAuthenticate.empty());
    base::Error authorized = Authorized(opened);
    EXPECT_FALSE(authorized) << authorized.Message();
    // The fail point is still on: a handshake that needs a saslStart now fails.
    HandshakeOptions plain_hello;
    plain_hello.Authenticator = o.Authenticator;
    // The wrapped hello replaces the speculating one, so authentication begins with saslStart. The
    // earlier saslContinue has used up the one pass, so this command fails.
    EXPECT_TRUE(Open(plain_hello, 0, operation::NewHello()).err);
    // The next round sets its own fail point, with its own pass.
    FailOff();
  }
}

TEST_F(AuthHandshake, UnansweredSpeculationFallsBackToTheFullConversation) {
  // The default mechanism speculates with SCRAM-SHA-256, which this user does not have: the
  // server leaves the answer out, lists SCRAM-SHA-1 alone, and the conversation runs with it.
  HandshakeOptions o;
  o.Authenticator = Make("", C("old", "quill"));
  o.DBUser = "admin.old";
  Opened opened = Open(o);
  ASSERT_FALSE(opened.err) << opened.err.Message();
  // The empty answer makes the handshaker call Auth, which then picks from the mechanisms reported
  // by the same hello.
  EXPECT_TRUE(opened.spy->info.SpeculativeAuthenticate.empty());
  EXPECT_EQ(opened.spy->info.SaslSupportedMechs, (std::vector<std::string>{"SCRAM-SHA-1"}));
  EXPECT_EQ(opened.spy->Sent(0).Lookup("saslSupportedMechs").StringValue(), "admin.old");
  // The full conversation continues on the same connection without a second hello.
  EXPECT_EQ(opened.spy->Commands(),
            (std::vector<std::string>{"isMaster", "saslStart", "saslContinue"}));
  EXPECT_EQ(opened.spy->Sent(1).Lookup("mechanism").StringValue(), "SCRAM-SHA-1");
  EXPECT_FALSE(Authorized(opened));
}

// Covers the choice alone: SCRAM-SHA-256 wins when listed, even in second place, and otherwise
// SCRAM-SHA-1 is used, also for an empty list. The lower-case entry does not match, so it too ends
// in SCRAM-SHA-1.
TEST_F(AuthHandshake, TheDefaultMechanismFollowsSaslSupportedMechs) {
  struct Case {
    std::vector<std::string> mechs;
    const char* want;
  } cases[] = {
      {{"SCRAM-SHA-1", "SCRAM-SHA-256"}, "SCRAM-SHA-256"},
      {{"SCRAM-SHA-1"}, "SCRAM-SHA-1"},
      {{}, "SCRAM-SHA-1"},
      {{"scram-sha-256"}, "SCRAM-SHA-1"},
  };
  // One authenticator serves all the cases, so the choice has to be made on each call and not
  // remembered from the previous list.
  std::shared_ptr<Authenticator> a = Make("", C("ada", "pencil"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want + std::string(" from ") + std::to_string(c.mechs.size()));
    // A connection without a handshaker, authenticated directly.
    auto conn = topology::connection::New(
        address::Address("127.0.0.1:" + std::to_string(cluster_->member_port(0))), {});
    ASSERT_FALSE(conn->connect(base::Context::Background()));
    auto inner = qnet::NewConnection(std::make_shared<topology::initConnection>(conn));
    // Without a handshaker there is no spy either, so the recorder is put between the
    // authenticator and the connection by hand.
    auto recorder = std::make_shared<Recorder>(*inner, Bytes{});
    auto handle = qnet::NewConnection(recorder);
    AuthConfig cfg;
    cfg.Connection = handle.get();
    // Takes the place of the list a hello would have brought.
    cfg.HandshakeInfo.SaslSupportedMechs = c.mechs;
    base::Error err = a->Auth(base::Context::Background(), cfg);
    ASSERT_FALSE(err) << err.Message();
    // No hello passes through this recorder, so the first document is the saslStart with the
    // chosen mechanism.
    EXPECT_EQ(bc::Document(recorder->sent.at(0)).Lookup("mechanism").StringValue(), c.want);
  }
}

TEST_F(AuthHandshake, ArbitersAreAuthenticatedOnlyWhenAsked) {
  for (bool everything : {false, true}) {
    SCOPED_TRACE(everything ? "authenticateToAnything" : "default");
    HandshakeOptions o;
    o.Authenticator = Make("SCRAM-SHA-256", C("ada", "pencil"));
    // Replaces the default rule, which leaves arbiters out.
    if (everything) o.PerformAuthentication = [](const description::Server&) { return true; };
    Opened opened = Open(o, /*member=*/1);
    ASSERT_FALSE(opened.err) << opened.err.Message();
    EXPECT_EQ(opened.conn->desc().Kind, description::ServerKindRSArbiter);
    // The arbiter answered the speculation either way.
    EXPECT_FALSE(opened.spy->info.SpeculativeAuthenticate.empty());
    if (everything) {
      EXPECT_EQ(opened.spy->Commands(), (std::vector<std::string>{"isMaster", "saslContinue"}));
      EXPECT_FALSE(Authorized(opened));
    } else {
      // FinishHandshake drops the conversation unfinished, so no saslContinue follows the answered
      // hello.
      EXPECT_EQ(opened.spy->Commands(), (std::vector<std::string>{"isMaster"}));
      // The first SASL step taken in the hello gives the connection no rights; its commands are
      // still refused.
      base::Error refused = Authorized(opened);
      ASSERT_TRUE(refused);
      EXPECT_NE(refused.Message().find("requires authentication"), std::string::npos)
          << refused.Message();
    }
  }
}

TEST_F(AuthHandshake, WithoutAnAuthenticatorItIsAPlainHandshake) {
  Opened opened = Open(HandshakeOptions{});
  ASSERT_FALSE(opened.err) << opened.err.Message();
  EXPECT_EQ(opened.spy->Commands(), (std::vector<std::string>{"isMaster"}));
  // Looking up a missing element gives a value with the default type, so this checks that the
  // hello carries no speculation.
  EXPECT_EQ(opened.spy->Sent(0).Lookup("speculativeAuthenticate").type, bc::Type{});
  // Expects an error: the connection opens, but nobody is logged in on it.
  EXPECT_TRUE(Authorized(opened));
}

TEST_F(AuthHandshake, AnAnswerToNoSpeculationFails) {
  // PLAIN does not speculate; the hello is made to carry a SCRAM first step all the same.
  Bytes first;
  const int32_t at = bc::AppendDocumentStart(first);
  bc::AppendInt32Element(first, "saslStart", 1);
  bc::AppendStringElement(first, "mechanism", "SCRAM-SHA-256");
  // A SCRAM client-first message: "n,," says that there is no channel binding, then come the user
  // name and the client's nonce.
  const std::string client_first = "n,,n=ada,r=fyko+d2lbbFgONRv9qkxdawL";
  bc::AppendBinaryElement(first, "payload", 0, Bytes(client_first.begin(), client_first.end()));
  bc::AppendStringElement(first, "db", "admin");
  ASSERT_FALSE(bc::AppendDocumentEnd(first, at));
  Bytes extra;
  // Encoded as a bare element, the form the recorder splices into the hello.
  bc::AppendDocumentElement(extra, "speculativeAuthenticate", first);

  HandshakeOptions o;
  o.Authenticator = Make("PLAIN", C("pat", "pat-pw"));
  Opened opened = Open(o, 0, nullptr, extra);
  ASSERT_TRUE(opened.err);
  EXPECT_EQ(opened.err.Message(),
            "connection() error occurred during connection handshake: auth error: speculative "
            "auth was not attempted but the server included a response");
  // The unexpected answer ends the handshake before PLAIN sends its own saslStart.
  EXPECT_EQ(opened.spy->Commands(), (std::vector<std::string>{"isMaster"}));
}

// The answered speculation lacks the "sasl conversation error" layer because Finish resumes the
// exchange there, while the other two cases run a full conversation through Auth.
TEST_F(AuthHandshake, AWrongPasswordNestsTheTextsAndHidesTheSecret) {
  const std::string secret = "wrong-Secret-9";
  const std::string server = "(AuthenticationFailed) Authentication failed.";
  struct Case {
    const char* name;
    const char* mech;
    const char* user;
    bool wrapped;  // a plain hello in place of the handshaker's own: no speculation
    std::string want;
  } cases[] = {
      {"speculation answered", "SCRAM-SHA-256", "ada", false,
       "auth error: unable to authenticate using mechanism \"SCRAM-SHA-256\": " + server},
      {"no speculation", "SCRAM-SHA-256", "ada", true,
       "auth error: sasl conversation error: unable to authenticate using mechanism "
       "\"SCRAM-SHA-256\": " +
           server},
      {"default, speculation not answered", "", "old", false,
       "auth error: sasl conversation error: unable to authenticate using mechanism "
       "\"SCRAM-SHA-1\": " +
           server},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeOptions o;
    o.Authenticator = Make(c.mech, C(c.user, secret));
    // Asks for the user's mechanisms just in the default case. For old the answer lists
    // SCRAM-SHA-1, which is why that name is in the expected text.
    if (std::string(c.mech).empty()) o.DBUser = std::string("admin.") + c.user;
    Opened opened = Open(o, 0, c.wrapped ? operation::NewHello() : nullptr);
    ASSERT_TRUE(opened.err);
    const std::string text = opened.err.Message();
    EXPECT_EQ(text, "connection() error occurred during connection handshake: " + c.want);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(quarroPasswordDigest(c.user, secret)), std::string::npos);
    // Searches the nested errors for the server's own, so code 18 has to survive all the wrapping
    // for callers to react to it.
    const auto* server_err = base::As<driver::Error>(opened.err);
    ASSERT_NE(server_err, nullptr);
    EXPECT_EQ(server_err->code, 18);
    // A failed handshake must not leave a connection that could still be used.
    EXPECT_FALSE(opened.conn->alive());
  }
}

TEST_F(AuthHandshake, ManyConnectionsShareOneScramClient) {
  // Made directly instead of through the table, because the test needs the concrete type to reach
  // its client.
  auto scram = ScramAuthenticator::New(C("ada", "pencil"), /*sha256=*/true);
  ASSERT_TRUE(scram);
  // Atomic because the generator is called from all the opening threads at once; each call has to
  // give a different nonce.
  std::atomic<int> nonces{0};
  (*scram)->client().SetNonceGeneratorForTest(
      [&] { return "nonce-" + std::to_string(nonces.fetch_add(1)) + "-rOprNGfwEbeRWgbNEkqO"; });
  HandshakeOptions o;
  o.Authenticator = *scram;
  constexpr int kConnections = 12;
  // Sized before the threads start, so each one writes to its own element without a lock.
  std::vector<Opened> opened(kConnections);
  {
    // Leaving this block joins the threads, so the results and the counter are final when they are
    // checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kConnections; ++i) threads.emplace_back([&, i] { opened[i] = Open(o); });
  }
  for (const Opened& one : opened) {
    ASSERT_FALSE(one.err) << one.err.Message();
    EXPECT_FALSE(Authorized(one));
  }
  // A speculation that fell back to a full conversation would draw a second nonce and push the
  // count past 12.
  EXPECT_EQ(nonces.load(), kConnections);  // one conversation per connection, all of one client
}

}  // namespace handshaker_test
}  // namespace quarro::auth
