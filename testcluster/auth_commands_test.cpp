// Authentication through the server's commands over real connections: access control
// (13 Unauthorized until a conversation succeeds), SCRAM, PLAIN and X.509 conversations, the
// speculative first step in hello, saslSupportedMechs, the user commands across a replica set,
// and quarro-testd with --auth and --user as its --help describes them.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "testcluster/auth/auth_server.h"
#include "testcluster/auth/crypto.h"
#include "testcluster/auth/sasl_for_test.h"
#include "testcluster/cluster.h"
#include "testcluster/core/errors.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/quarro_testd_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testsupport/pki_for_test.h"

namespace testcluster {
namespace auth_commands_test {

using auth::ScramClientForTest;

// The minimum that user_store.h gives for clients, so derivation is as fast as a conforming client
// allows.
constexpr int32_t kIterations = 4096;

// The error code of a reply, or 0 when it has none, as in a successful reply.
int64_t CodeOf(const Document& reply) {
  const Value* c = reply.Get("code");
  return c == nullptr ? 0 : c->num;
}

std::string CodeNameOf(const Document& reply) {
  const Value* c = reply.Get("codeName");
  return c == nullptr ? "" : c->str;
}

// Joins the captured lines so that a single search covers the whole log.
std::string Joined(CapturedLog& log) {
  std::string all;
  for (const std::string& line : log.Lines()) all += line + "\n";
  return all;
}

// A reply without an ok field counts as failed, which includes the empty document Command returns
// after a transport error.
bool Ok(const Document& reply) {
  const Value* ok = reply.Get("ok");
  return ok != nullptr && ok->dbl == 1;
}

// Empty when there is no payload, for instance in an error reply.
std::string PayloadText(const Document& reply) {
  const Value* p = reply.Get("payload");
  return p == nullptr ? "" : p->str;
}

// Sends one command and fails the test only when no reply arrives. An error sent by the server is
// still a reply and comes back for the caller to inspect.
Document Command(RawClient& c, std::string_view db, Document cmd) {
  base::Result<Document> r = c.Command(db, std::move(cmd));
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : Document();
}

// Prepares the client side of a conversation to match what the store derives: for SHA-1 the
// password becomes the MD5 text of "user:quarro:password", as in UserStore::Build. For SHA-256 it
// is passed unchanged, which is enough for the plain ASCII passwords used here, as SASLprep leaves
// them alone.
ScramClientForTest Scram(std::string_view mechanism, std::string user, std::string password) {
  bool sha1 = mechanism == auth::kScramSha1;
  return ScramClientForTest{
      .hash = sha1 ? auth::Hash::kSha1 : auth::Hash::kSha256,
      .user = user,
      .password = sha1 ? auth::Md5Hex(user + ":quarro:" + password) : password};
}

// Runs saslStart and saslContinue; returns the last reply (an error reply when one failed).
Document RunScram(RawClient& c, std::string_view db, std::string_view mechanism,
                  const ScramClientForTest& client) {
  Document first = Command(c, db, auth::SaslStartCommand(mechanism, client.First()));
  // Without a successful start there is no conversation id to continue with.
  if (!Ok(first)) return first;
  std::string server_final;
  // Builds the client's proof from the server's first message and also fills in the final message
  // the server is expected to send.
  std::string final_message = client.Final(PayloadText(first), &server_final);
  Document last =
      Command(c, db,
              auth::SaslContinueCommand(static_cast<int32_t>(first.Get("conversationId")->num),
                                        final_message));
  // SCRAM authenticates both sides: the server's final message proves that it holds the user's
  // ServerKey. Failed logins skip this, since callers check their code instead.
  if (Ok(last)) {
    EXPECT_EQ(PayloadText(last), server_final);
    // The conversation must end here, with no further empty exchange.
    EXPECT_TRUE(last.Get("done")->num);
  }
  return last;
}

// Gives each test a server that has the user ada and a log that can be searched for leaked
// passwords.
class AuthCommandsTest : public ::testing::Test {
 protected:
  // Starts a server with or without access control and returns null after recording a failure, so
  // callers assert on the result before using it.
  std::unique_ptr<Server> Start(bool auth, TlsOptions tls = {}) {
    ServerOptions o;
    o.auth = auth;
    o.auth_options.users = {.scram_sha1_iterations = kIterations,
                            .scram_sha256_iterations = kIterations};
    o.tls = std::move(tls);
    o.log = log_.log();
    auto s = Server::Start(o);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return nullptr;
    // ada administers the deployment; roles are enforced, and her commands must all pass.
    EXPECT_FALSE((*s)->StateForTest().auth.users().Create(
        {.db = "admin", .name = "ada", .password = "pencil", .roles = {{"root", "admin"}}}));
    return std::move(*s);
  }

  // Declared in the fixture so that it outlives the servers that tests hold as local variables and
  // that write to it.
  CapturedLog log_;
};

// Walks one connection per mechanism through refusal, login, use and logout.
TEST_F(AuthCommandsTest, CommandsNeedAuthenticationUntilAConversationSucceeds) {
  auto server = Start(true);
  ASSERT_NE(server, nullptr);
  for (std::string_view mechanism : {auth::kScramSha1, auth::kScramSha256}) {
    SCOPED_TRACE(mechanism);
    // Authentication belongs to the connection, so the second mechanism needs a fresh one to start
    // out unauthenticated.
    auto c = RawClient::Connect(server->port());
    ASSERT_TRUE(c);
    // hello must work before login, as clients learn from it how to authenticate.
    EXPECT_TRUE(Ok(Command(*c, "admin", D({{"hello", I(1)}}))));
    Document refused = Command(*c, "test", D({{"find", S("coll")}}));
    EXPECT_EQ(CodeOf(refused), kUnauthorized);
    EXPECT_EQ(CodeNameOf(refused), "Unauthorized");
    EXPECT_EQ(refused.Get("errmsg")->str, "Command find requires authentication");
    // Even a harmless ping is refused, so the later tests use it as their probe for whether a
    // connection is authenticated.
    EXPECT_EQ(CodeOf(Command(*c, "admin", D({{"ping", I(1)}}))), kUnauthorized);

    Document done = RunScram(*c, "admin", mechanism, Scram(mechanism, "ada", "pencil"));
    ASSERT_TRUE(Ok(done)) << ToDebugString(done);
    EXPECT_TRUE(Ok(Command(*c, "test", D({{"find", S("coll")}}))));

    EXPECT_TRUE(Ok(Command(*c, "admin", D({{"logout", I(1)}}))));
    // logout takes the connection back to where it began, while the connection itself stays open.
    EXPECT_EQ(CodeOf(Command(*c, "admin", D({{"ping", I(1)}}))), kUnauthorized);
  }
  // Without access control the same server answers without authentication.
  auto open = Start(false);
  ASSERT_NE(open, nullptr);
  auto c = RawClient::Connect(open->port());
  ASSERT_TRUE(c);
  EXPECT_TRUE(Ok(Command(*c, "test", D({{"find", S("coll")}}))));
}

// Runs each kind of failed authentication on its own connection and checks the code, its name, the
// message and that no password text shows up in the reply or the log.
TEST_F(AuthCommandsTest, RefusalsCarryTheirCodesAndNoSecret) {
  auto server = Start(true);
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string name;
    // Returns the reply that should carry the refusal; for SCRAM that may be the first or the last
    // one.
    std::function<Document(RawClient&)> run;
    int32_t code;
    std::string code_name;
  };
  // The wrong passwords and junk payloads all contain "pencil", as does ada's real password, so
  // one search for that word finds a leak of any of them.
  const Case cases[] = {
      {"wrong password",
       [](RawClient& c) {
         return RunScram(c, "admin", auth::kScramSha256,
                         Scram(auth::kScramSha256, "ada", "not-the-pencil"));
       },
       18, "AuthenticationFailed"},
      {"wrong SHA-1 password",
       [](RawClient& c) {
         return RunScram(c, "admin", auth::kScramSha1,
                         Scram(auth::kScramSha1, "ada", "not-the-pencil"));
       },
       18, "AuthenticationFailed"},
      {"unknown user",
       [](RawClient& c) {
         return RunScram(c, "admin", auth::kScramSha256,
                         Scram(auth::kScramSha256, "nobody", "not-the-pencil"));
       },
       18, "AuthenticationFailed"},
      {"unknown mechanism",
       [](RawClient& c) {
         return Command(c, "admin", auth::SaslStartCommand("NOT-A-MECHANISM", "x"));
       },
       334, "MechanismUnavailable"},
      {"continue without a start",
       [](RawClient& c) {
         // No conversation was started on this connection, so id 1 refers to nothing.
         return Command(c, "admin", auth::SaslContinueCommand(1, "not-the-pencil"));
       },
       17, "ProtocolError"},
      {"malformed client-first",
       [](RawClient& c) {
         // The header "n,," is well formed, but the user name and nonce attributes that SCRAM
         // requires after it are absent.
         return Command(c, "admin",
                        auth::SaslStartCommand(auth::kScramSha256, "n,,not-the-pencil"));
       },
       17, "ProtocolError"},
      {"X.509 without a certificate",
       [](RawClient& c) {
         // These connections are made without TLS, so there is no client certificate to take a
         // name from.
         return Command(c, "$external", D({{"authenticate", I(1)}, {"mechanism", S(auth::kX509)}}));
       },
       18, "AuthenticationFailed"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RawClient::Connect(server->port());
    ASSERT_TRUE(c);
    Document reply = tc.run(*c);
    EXPECT_EQ(CodeOf(reply), tc.code) << ToDebugString(reply);
    EXPECT_EQ(CodeNameOf(reply), tc.code_name);
    // A wrong password and an unknown user must read exactly alike, or the reply would reveal
    // which names exist.
    if (tc.code == 18 && tc.name != "X.509 without a certificate") {
      EXPECT_EQ(reply.Get("errmsg")->str, "Authentication failed.");
    }
    EXPECT_EQ(ToDebugString(reply).find("pencil"), std::string::npos);
    // The connection stays usable and unauthenticated.
    EXPECT_EQ(CodeOf(Command(*c, "admin", D({{"ping", I(1)}}))), kUnauthorized);
  }
  // Checked once at the end, when the log covers every case above.
  EXPECT_EQ(Joined(log_).find("pencil"), std::string::npos);
}

// A hello can carry the first SCRAM message, which saves a round trip: the reply already holds the
// server's first message and the client goes straight to saslContinue.
TEST_F(AuthCommandsTest, HelloCarriesSpeculativeScramAndSupportedMechanisms) {
  auto server = Start(true);
  ASSERT_NE(server, nullptr);
  auto c = RawClient::Connect(server->port());
  ASSERT_TRUE(c);
  ScramClientForTest client = Scram(auth::kScramSha256, "ada", "pencil");
  Document speculative = auth::SaslStartCommand(auth::kScramSha256, client.First());
  // The embedded command names its own database, unlike a separate saslStart, which is sent to
  // one.
  speculative.Append("db", S("admin"));
  Document hello = Command(*c, "admin",
                           D({{"hello", I(1)},
                              {"saslSupportedMechs", S("admin.ada")},
                              {"speculativeAuthenticate", Value::Doc(speculative)}}));
  ASSERT_TRUE(Ok(hello)) << ToDebugString(hello);
  // The mechanisms come in the order stored with the user.
  EXPECT_EQ(ToDebugString(*hello.Get("saslSupportedMechs")),
            R"([ "SCRAM-SHA-1", "SCRAM-SHA-256" ])");
  const Value* spec = hello.Get("speculativeAuthenticate");
  ASSERT_NE(spec, nullptr);
  std::string server_final;
  // The same client object must finish the exchange, because its proof covers the nonce sent in
  // First.
  std::string final_message = client.Final(PayloadText(spec->doc), &server_final);
  Document last =
      Command(*c, "admin",
              auth::SaslContinueCommand(static_cast<int32_t>(spec->doc.Get("conversationId")->num),
                                        final_message));
  ASSERT_TRUE(Ok(last)) << ToDebugString(last);
  EXPECT_EQ(PayloadText(last), server_final);
  EXPECT_TRUE(Ok(Command(*c, "admin", D({{"ping", I(1)}}))));

  // An unknown user gets no list; a failing speculation leaves the field out, not the hello.
  auto other = RawClient::Connect(server->port());
  ASSERT_TRUE(other);
  Document bad = auth::SaslStartCommand("NOT-A-MECHANISM", "x");
  bad.Append("db", S("admin"));
  Document plain = Command(*other, "admin",
                           D({{"hello", I(1)},
                              {"saslSupportedMechs", S("admin.nobody")},
                              {"speculativeAuthenticate", Value::Doc(bad)}}));
  // The hello itself succeeds although both extra requests in it came to nothing.
  EXPECT_TRUE(Ok(plain));
  EXPECT_EQ(plain.Get("saslSupportedMechs"), nullptr);
  EXPECT_EQ(plain.Get("speculativeAuthenticate"), nullptr);
  // "x" has no dot to separate database and user, so this request is malformed and fails the whole
  // hello, unlike the unknown but well-formed name above.
  EXPECT_EQ(CodeOf(Command(*other, "admin", D({{"hello", I(1)}, {"saslSupportedMechs", S("x")}}))),
            kBadValue);
}

// Exercises the two $external mechanisms over TLS, each block on its own connection so that no
// login carries over to the next.
TEST_F(AuthCommandsTest, PlainAndX509OnExternal) {
  const testsupport::PkiForTest* pki = testsupport::PkiForTest::Get();
  ASSERT_NE(pki, nullptr);
  TlsOptions tls;
  tls.certificate_key_file = pki->Path("server.pem");
  tls.ca_file = pki->Path("ca.pem");
  // Lets the clients without a certificate finish the TLS handshake; PLAIN and the failing X.509
  // case depend on it.
  tls.allow_connections_without_certificates = true;
  auto server = Start(true, tls);
  ASSERT_NE(server, nullptr);
  auth::UserStore& users = server->StateForTest().auth.users();
  ASSERT_FALSE(users.Create({.db = "$external", .name = "pat", .password = "pat-pw"}));
  // The user name has to equal the RFC 2253 text of the subject in client.pem, character for
  // character.
  ASSERT_FALSE(users.Create({.db = "$external", .name = "CN=client,OU=unit,O=org"}));

  TlsClientOptions with_cert;
  with_cert.ca_file = pki->Path("ca.pem");
  with_cert.certificate_key_file = pki->Path("client.pem");
  // Keeps the CA file, which the client still needs to verify the server, and drops just its own
  // certificate.
  TlsClientOptions without_cert = with_cert;
  without_cert.certificate_key_file.clear();

  {  // PLAIN: authzid, user and password in one message.
    auto c = RawClient::ConnectTls(server->port(), without_cert);
    ASSERT_TRUE(c) << c.error().Message();
    // The length is spelled out because the text starts with a zero byte: 1 for the empty
    // authzid's terminator, 3 for "pat", 1 for the second zero and 6 for "pat-pw" make 11.
    std::string message("\0pat\0pat-pw", 11);
    Document r = Command(*c, "$external", auth::SaslStartCommand(auth::kPlain, message));
    ASSERT_TRUE(Ok(r)) << ToDebugString(r);
    // PLAIN is finished after one message, so no saslContinue follows.
    EXPECT_TRUE(r.Get("done")->num);
    EXPECT_TRUE(Ok(Command(*c, "admin", D({{"ping", I(1)}}))));
  }
  {  // X.509 with the authenticate command.
    auto c = RawClient::ConnectTls(server->port(), with_cert);
    ASSERT_TRUE(c) << c.error().Message();
    Document r =
        Command(*c, "$external", D({{"authenticate", I(1)}, {"mechanism", S(auth::kX509)}}));
    ASSERT_TRUE(Ok(r)) << ToDebugString(r);
    // The command names no user; the server takes it from the certificate and reports it back.
    EXPECT_EQ(r.Get("user")->str, "CN=client,OU=unit,O=org");
    EXPECT_TRUE(Ok(Command(*c, "admin", D({{"ping", I(1)}}))));
  }
  {  // X.509 speculatively in the hello.
    auto c = RawClient::ConnectTls(server->port(), with_cert);
    ASSERT_TRUE(c) << c.error().Message();
    // The hello goes to admin, so the embedded command has to name $external itself.
    Document hello = Command(*c, "admin",
                             D({{"hello", I(1)},
                                {"speculativeAuthenticate", Obj({{"authenticate", I(1)},
                                                                 {"mechanism", S(auth::kX509)},
                                                                 {"db", S("$external")}})}}));
    const Value* spec = hello.Get("speculativeAuthenticate");
    ASSERT_NE(spec, nullptr) << ToDebugString(hello);
    EXPECT_EQ(spec->doc.Get("user")->str, "CN=client,OU=unit,O=org");
    EXPECT_TRUE(Ok(Command(*c, "admin", D({{"ping", I(1)}}))));
  }
  {  // Without a certificate X.509 fails, also speculatively.
    auto c = RawClient::ConnectTls(server->port(), without_cert);
    ASSERT_TRUE(c) << c.error().Message();
    Document hello = Command(*c, "admin",
                             D({{"hello", I(1)},
                                {"speculativeAuthenticate",
                                 Obj({{"authenticate", I(1)}, {"mechanism", S(auth::kX509)}})}}));
    // A failed speculation only leaves the field out; the explicit command below is what returns
    // the error.
    EXPECT_EQ(hello.Get("speculativeAuthenticate"), nullptr);
    Document r =
        Command(*c, "$external", D({{"authenticate", I(1)}, {"mechanism", S(auth::kX509)}}));
    EXPECT_EQ(CodeOf(r), 18);
    EXPECT_EQ(CodeOf(Command(*c, "admin", D({{"ping", I(1)}}))), kUnauthorized);
  }
}

// Users belong to the deployment: made on the primary, they authenticate on every member.
// A cursor belongs to the user and the session that opened it: another user is refused with 13
// whatever session it names, the owner in another session or in none with 50738 and 50737, and
// none of the refusals takes a document from the cursor.
TEST_F(AuthCommandsTest, CursorsBelongToTheirUserAndSession) {
  auto server = Start(true);
  ASSERT_NE(server, nullptr);
  ASSERT_FALSE(server->StateForTest().auth.users().Create(
      {.db = "admin", .name = "bea", .password = "crayon"}));
  // Two connections, because each one carries a single user's login for the rest of the test.
  auto ada = RawClient::Connect(server->port());
  auto bea = RawClient::Connect(server->port());
  ASSERT_TRUE(ada && bea);
  const std::string_view mech = auth::kScramSha256;
  ASSERT_TRUE(Ok(RunScram(*ada, "admin", mech, Scram(mech, "ada", "pencil"))));
  ASSERT_TRUE(Ok(RunScram(*bea, "admin", mech, Scram(mech, "bea", "crayon"))));
  // Two documents with a batch size of 1 leave exactly one on the server, which keeps the cursor
  // open and gives the final check something to fetch.
  ASSERT_TRUE(Ok(Command(
      *ada, "test",
      D({{"insert", S("c")}, {"documents", Arr({Obj({{"_id", I(1)}}), Obj({{"_id", I(2)}})})}}))));
  // Builds a session id as a 16-byte UUID (binary subtype 4) with the tag in every byte, so equal
  // tags name the same session and different tags different ones.
  auto lsid = [](uint8_t tag) {
    return Obj({{"id", Value::Binary(4, std::vector<uint8_t>(16, tag))}});
  };
  Document found =
      Command(*ada, "test", D({{"find", S("c")}, {"batchSize", I(1)}, {"lsid", lsid('a')}}));
  ASSERT_TRUE(Ok(found)) << ToDebugString(found);
  const int64_t id = found.Get("cursor")->doc.Get("id")->num;
  // An id of 0 would mean that the cursor is already exhausted, and the refusals below would test
  // nothing.
  ASSERT_NE(id, 0);
  // With nullopt the lsid field is left out entirely, which is the case of a command outside any
  // session.
  auto get_more = [&](std::optional<uint8_t> session) {
    Document cmd = D({{"getMore", Value::Int64(id)}, {"collection", S("c")}});
    if (session) cmd.Append("lsid", lsid(*session));
    return cmd;
  };
  auto kill = [&](uint8_t session) {
    return D(
        {{"killCursors", S("c")}, {"cursors", Arr({Value::Int64(id)})}, {"lsid", lsid(session)}});
  };

  struct Refusal {
    const char* name;
    RawClient* by;
    Document command;
    int64_t code;
  };
  // All cases aim at the same cursor and run before its owner reads on. The user is checked ahead
  // of the session: bea gets 13 even when she names the right one, while ada gets the session
  // codes.
  const Refusal refusals[] = {
      {"another user, the same session", &*bea, get_more('a'), kUnauthorized},
      {"another user, another session", &*bea, get_more('b'), kUnauthorized},
      {"another user, no session", &*bea, get_more(std::nullopt), kUnauthorized},
      {"another user kills", &*bea, kill('a'), kUnauthorized},
      {"the owner in another session", &*ada, get_more('b'), 50738},
      {"the owner without a session", &*ada, get_more(std::nullopt), 50737},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // The command is copied, as the table is const.
    Document reply = Command(*r.by, "test", r.command);
    EXPECT_FALSE(Ok(reply));
    EXPECT_EQ(CodeOf(reply), r.code) << ToDebugString(reply);
    // Only the refusals for a foreign user have their text compared, which names the cursor id.
    if (r.code == kUnauthorized) {
      EXPECT_EQ(reply.Get("errmsg")->str,
                "cursor id " + std::to_string(id) + " was not created by the authenticated user");
    }
  }

  // The owner in the right session still receives document 2, so no refused command advanced the
  // cursor and bea's killCursors did not close it.
  Document more = Command(*ada, "test", get_more('a'));
  ASSERT_TRUE(Ok(more)) << ToDebugString(more);
  const Value& next = *more.Get("cursor")->doc.Get("nextBatch");
  ASSERT_EQ(next.doc.size(), 1u);
  EXPECT_EQ(next.doc.fields()[0].value.doc.Get("_id")->num, 2);
}

// Runs the user commands against the primary and checks their effect on the secondary. Access
// control is off, so no login is needed to manage users, yet SCRAM conversations still work and
// serve to test passwords.
TEST(AuthUserCommands, ManageUsersAcrossTheReplicaSet) {
  CapturedLog log;
  ClusterOptions o;
  o.repl_set = "rs0";
  // Member 0 is used as the primary and member 1 as the secondary.
  o.members.resize(2);
  o.server.log = log.log();
  o.server.auth_options.users = {.scram_sha1_iterations = kIterations,
                                 .scram_sha256_iterations = kIterations};
  auto cluster = Cluster::Start(o);
  ASSERT_TRUE(cluster) << cluster.error().Message();
  auto primary = RawClient::Connect((*cluster)->member_port(0));
  auto secondary = RawClient::Connect((*cluster)->member_port(1));
  ASSERT_TRUE(primary && secondary);

  // A role given as a bare string belongs to the database the command runs on, so "readWrite" is
  // reported below with db "app", while the document form names its own.
  Document create = D({{"createUser", S("bob")},
                       {"pwd", S("bob-pw")},
                       {"roles", Arr({S("readWrite"), Obj({{"role", S("read")}, {"db", S("x")}})})},
                       {"customData", Obj({{"team", S("blue")}})}});
  EXPECT_TRUE(Ok(Command(*primary, "app", create)));
  Document again = Command(*primary, "app", create);
  EXPECT_EQ(CodeOf(again), 51003);
  EXPECT_EQ(CodeNameOf(again), "UserAlreadyExists");
  // User commands are writes, so a secondary refuses them even for a user that exists already.
  EXPECT_EQ(CodeOf(Command(*secondary, "app", create)), kNotWritablePrimary);
  // The roles field is missing, which is an error even though an empty array is accepted further
  // down. Since eve is refused, the counts below see just bob.
  EXPECT_EQ(CodeOf(Command(*primary, "app", D({{"createUser", S("eve")}, {"pwd", S("p")}}))),
            40414);

  Document info = Command(*primary, "app", D({{"usersInfo", S("bob")}}));
  ASSERT_TRUE(Ok(info)) << ToDebugString(info);
  EXPECT_EQ(
      ToDebugString(*info.Get("users")),
      R"([ { _id: "app.bob", user: "bob", db: "app", roles: [ { role: "readWrite", db: "app" }, { role: "read", db: "x" } ], mechanisms: [ "SCRAM-SHA-1", "SCRAM-SHA-256" ], customData: { team: "blue" } } ])");
  // The argument 1 asks for all users of the command's database, and forAllDBs in the next check
  // widens that to the deployment.
  EXPECT_EQ(Command(*primary, "app", D({{"usersInfo", I(1)}})).Get("users")->doc.size(), 1u);
  EXPECT_EQ(Command(*primary, "admin", D({{"usersInfo", Obj({{"forAllDBs", Value::Bool(true)}})}}))
                .Get("users")
                ->doc.size(),
            1u);
  // Asking for credentials gets an explicit error instead of a reply that silently lacks them.
  EXPECT_EQ(CodeOf(Command(*primary, "app",
                           D({{"usersInfo", I(1)}, {"showCredentials", Value::Bool(true)}}))),
            kNotImplemented);

  // The secondary knows the user at once; a new password replaces the old one everywhere.
  ASSERT_TRUE(Ok(
      RunScram(*secondary, "app", auth::kScramSha256, Scram(auth::kScramSha256, "bob", "bob-pw"))));
  EXPECT_TRUE(Ok(Command(*primary, "app", D({{"updateUser", S("bob")}, {"pwd", S("new-pw")}}))));
  // A fresh connection, because the earlier one is already logged in as bob.
  auto fresh = RawClient::Connect((*cluster)->member_port(1));
  ASSERT_TRUE(fresh);
  // Tried with SHA-1 although the earlier login used SHA-256: a new password has to replace the
  // keys of both mechanisms.
  EXPECT_EQ(
      CodeOf(RunScram(*fresh, "app", auth::kScramSha1, Scram(auth::kScramSha1, "bob", "bob-pw"))),
      18);
  // The same connection can start a new conversation after the failed one.
  EXPECT_TRUE(
      Ok(RunScram(*fresh, "app", auth::kScramSha1, Scram(auth::kScramSha1, "bob", "new-pw"))));
  // An update that names nothing to change is refused.
  EXPECT_EQ(CodeOf(Command(*primary, "app", D({{"updateUser", S("bob")}}))), kBadValue);

  EXPECT_TRUE(Ok(Command(*primary, "app", D({{"dropUser", S("bob")}}))));
  Document gone = Command(*primary, "app", D({{"dropUser", S("bob")}}));
  // The first drop removed bob, so the second finds no one.
  EXPECT_EQ(CodeOf(gone), 11);
  EXPECT_EQ(CodeNameOf(gone), "UserNotFound");
  // Once the user is gone the hello leaves the field out, just as for a name that was never there.
  EXPECT_EQ(Command(*primary, "app", D({{"hello", I(1)}, {"saslSupportedMechs", S("app.bob")}}))
                .Get("saslSupportedMechs"),
            nullptr);
  EXPECT_TRUE(Ok(
      Command(*primary, "app", D({{"createUser", S("c1")}, {"pwd", S("p")}, {"roles", Arr({})}}))));
  // c1 is the only user left in "app": bob was dropped and eve was never created. A count of 1
  // also shows that a database other than $external can be emptied this way.
  EXPECT_EQ(Command(*primary, "app", D({{"dropAllUsersFromDatabase", I(1)}})).Get("n")->num, 1);
  EXPECT_EQ(Joined(log).find("bob-pw"), std::string::npos);
}

// Opens a hundred connections, logs each one in through its hello and keeps them all, to show that
// logins on separate connections do not disturb one another.
TEST_F(AuthCommandsTest, AHundredAuthenticatedConnectionsStayOpen) {
  auto server = Start(true);
  ASSERT_NE(server, nullptr);
  ScramClientForTest client = Scram(auth::kScramSha256, "ada", "pencil");
  std::vector<RawClient> pool;
  for (int i = 0; i < 100; ++i) {
    auto c = RawClient::Connect(server->port());
    ASSERT_TRUE(c);
    // Each connection gets a copy with its index appended to the nonce, so the hundred nonces
    // differ although user and password are the same.
    ScramClientForTest one = client;
    one.client_nonce += std::to_string(i);
    Document speculative = auth::SaslStartCommand(auth::kScramSha256, one.First());
    speculative.Append("db", S("admin"));
    Document hello = Command(
        *c, "admin", D({{"hello", I(1)}, {"speculativeAuthenticate", Value::Doc(speculative)}}));
    const Value* spec = hello.Get("speculativeAuthenticate");
    // Asserted before use, because a failed speculation would leave this pointer null.
    ASSERT_NE(spec, nullptr);
    std::string server_final;
    Document last = Command(
        *c, "admin",
        auth::SaslContinueCommand(static_cast<int32_t>(spec->doc.Get("conversationId")->num),
                                  one.Final(PayloadText(spec->doc), &server_final)));
    ASSERT_TRUE(Ok(last));
    // Moving the client into the pool keeps its connection open past this iteration.
    pool.push_back(std::move(*c));
  }
  // Each conversation had its own nonce and all hundred stay authenticated at once; how long
  // they took is the auth benchmark's business, not a test's.
  for (RawClient& c : pool) {
    EXPECT_TRUE(Ok(Command(c, "admin", D({{"ping", I(1)}}))));
  }
}

#ifdef QUARRO_TESTD_PATH
// As a new user would start it from --help: a replica set with access control and one user.
TEST(QuarroTestdAuth, ReplicaSetWithAuthAndAUser) {
  // The --user value has the form database.name:password, so this makes ada in admin with the
  // password pencil. The iteration option sets the SHA-256 count, matching the mechanism used to
  // log in below.
  QuarroTestdChild child =
      StartQuarroTestd(QUARRO_TESTD_PATH, {"--replSet", "rs0", "--members", "3", "--auth", "--user",
                                           "admin.ada:pencil", "--scramSha256Iterations", "4096"});
  // Without a ready line there is no port to connect to.
  ASSERT_FALSE(child.ready_line.empty());
  pid_t pid = child.pid;
  std::string text = child.ready_line;
  size_t at = text.find("\"port\":");
  ASSERT_NE(at, std::string::npos) << text;
  // The key with its quotes and colon is 7 characters long, so at + 7 is where the number starts;
  // stoi stops at the first character after its digits.
  uint16_t port = static_cast<uint16_t>(std::stoi(text.substr(at + 7)));

  auto c = RawClient::Connect(port);
  ASSERT_TRUE(c) << c.error().Message();
  // Shows that --auth took effect before the login is tried.
  EXPECT_EQ(CodeOf(Command(*c, "admin", D({{"ping", I(1)}}))), kUnauthorized);
  Document done =
      RunScram(*c, "admin", auth::kScramSha256, Scram(auth::kScramSha256, "ada", "pencil"));
  EXPECT_TRUE(Ok(done)) << ToDebugString(done);
  EXPECT_TRUE(Ok(Command(*c, "admin", D({{"ping", I(1)}}))));

  // Ends the server the way a user or a service manager would.
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  // Waits for the child, which also reaps it, so that its exit status can be examined.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // True only if the process returned by itself; death by the signal would make this false, so the
  // server has to handle SIGTERM and shut down in order.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace auth_commands_test
}  // namespace testcluster
