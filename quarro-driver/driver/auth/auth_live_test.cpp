// The mechanisms against the test cluster's server side, their commands run by the execution
// engine over a raw connection.

#include <gtest/gtest.h>

#include <thread>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/auth/auth.h"
#include "quarro-driver/driver/auth/mechanisms.h"
#include "testcluster/auth/auth_server.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testsupport/pki_for_test.h"

namespace quarro::auth {
namespace auth_live_test {

Cred C(std::string user, std::string password, std::string source = "") {
  Cred c;
  c.Source = std::move(source);
  c.Username = std::move(user);
  c.Password = std::move(password);
  c.PasswordSet = true;
  return c;
}

// A connection component over a test-cluster raw client.
class RawComponent final : public qnet::ReadWriteCloser {
 public:
  explicit RawComponent(testcluster::RawClient c) : client_(std::move(c)) {}
  base::Result<std::vector<uint8_t>> Read(const base::Context&) override { return client_.Read(); }
  base::Error Write(const base::Context&, std::span<const uint8_t> m) override {
    return client_.Write(m);
  }
  // Reports success without touching the client, which stays open until the component is
  // destroyed.
  base::Error Close() override { return nullptr; }

 private:
  testcluster::RawClient client_;
};

// Gives each test its own TLS server with access control and the four users the mechanisms need;
// the client side presents client.pem on every connection.
class AuthLiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const testsupport::PkiForTest* pki = testsupport::PkiForTest::Get();
    ASSERT_NE(pki, nullptr);
    testcluster::ServerOptions o;
    o.auth = true;
    o.auth_options.users = {.scram_sha1_iterations = 4096, .scram_sha256_iterations = 4096};
    o.tls.certificate_key_file = pki->Path("server.pem");
    o.tls.ca_file = pki->Path("ca.pem");
    o.tls.allow_connections_without_certificates = true;
    auto s = testcluster::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto& users = server_->StateForTest().auth.users();
    ASSERT_FALSE(users.Create({.db = "admin", .name = "ada", .password = "pencil"}));
    // The comma and the equals sign are separators in SCRAM messages. A SCRAM password goes into
    // the key derivation and not into a message, so it has to work unescaped. The user lives in
    // "app", so its case passes only if the source is honoured.
    ASSERT_FALSE(users.Create({.db = "app", .name = "bob", .password = "pa,ss=word"}));
    ASSERT_FALSE(users.Create({.db = "$external", .name = "pat", .password = "pat-pw"}));
    // The X.509 user has no password. The test logs in with the name "ignored", so the identity
    // has to come from the client certificate.
    ASSERT_FALSE(users.Create({.db = "$external", .name = "CN=client,OU=unit,O=org"}));
    tls_.ca_file = pki->Path("ca.pem");
    tls_.certificate_key_file = pki->Path("client.pem");
  }

  // Gives null after recording the failure, so callers must check before they use the connection.
  std::unique_ptr<qnet::Connection> Connect() {
    auto c = testcluster::RawClient::ConnectTls(server_->port(), tls_);
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    return std::make_unique<qnet::Connection>(std::make_shared<RawComponent>(std::move(*c)));
  }
  // Authenticates a fresh connection, then checks that a command needing it now runs.
  base::Error AuthOn(Authenticator& a, std::vector<std::string> mechs = {}) {
    // cfg holds a plain pointer to this connection, so conn has to outlive both the authentication
    // and the command after it.
    std::unique_ptr<qnet::Connection> conn = Connect();
    if (!conn) return base::New("no connection");
    AuthConfig cfg;
    cfg.Connection = conn.get();
    // No hello runs on this raw connection. The list stands for what one would have reported, and
    // the default mechanism chooses from it.
    cfg.HandshakeInfo.SaslSupportedMechs = std::move(mechs);
    if (base::Error err = a.Auth(base::Context(), cfg)) return err;
    std::vector<uint8_t> ping;
    int32_t at = bsoncore::AppendDocumentStart(ping);
    bsoncore::AppendInt32Element(ping, "listDatabases", 1);
    (void)bsoncore::AppendDocumentEnd(ping, at);
    // Auth returning no error proves just the client's view; listDatabases on the same connection
    // shows that the server accepted the user too.
    base::Result<std::vector<uint8_t>> r = RunCommand(base::Context(), cfg, "admin", ping);
    return r ? nullptr : r.error();
  }
  // A failed construction is recorded here and gives null, which callers that dereference the
  // result at once do not check.
  std::shared_ptr<Authenticator> Make(std::string_view mech, Cred cred) {
    auto a = CreateAuthenticator(mech, cred, nullptr);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : nullptr;
  }

  std::unique_ptr<testcluster::Server> server_;
  testcluster::TlsClientOptions tls_;
};

// The two cases without a mechanism name differ only in the mechanism list, so both branches of
// the default mechanism run for the same user.
TEST_F(AuthLiveTest, EveryMechanismAuthenticates) {
  struct Case {
    const char* mech;
    Cred cred;
    std::vector<std::string> mechs;
  } cases[] = {
      {"SCRAM-SHA-1", C("ada", "pencil"), {}},
      {"SCRAM-SHA-256", C("ada", "pencil"), {}},
      {"SCRAM-SHA-256", C("bob", "pa,ss=word", "app"), {}},
      {"", C("ada", "pencil"), {"SCRAM-SHA-256"}},
      {"", C("ada", "pencil"), {"SCRAM-SHA-1"}},
      {"PLAIN", C("pat", "pat-pw"), {}},
      {"QUARRODB-X509", C("ignored", ""), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mech) + " " + c.cred.Username);
    std::shared_ptr<Authenticator> a = Make(c.mech, c.cred);
    ASSERT_NE(a, nullptr);
    base::Error err = AuthOn(*a, c.mechs);
    EXPECT_FALSE(err) << err.Message();
  }
}

TEST_F(AuthLiveTest, AWrongPasswordNestsTheTextsAndNeverShowsTheSecret) {
  const std::string secret = "wrong-Secret-9";
  for (const char* mech : {"SCRAM-SHA-1", "SCRAM-SHA-256", "PLAIN"}) {
    SCOPED_TRACE(mech);
    std::string user = std::string(mech) == "PLAIN" ? "pat" : "ada";
    // The temporary shared_ptr lives to the end of the full expression, so the authenticator
    // outlasts the call.
    base::Error err = AuthOn(*Make(mech, C(user, secret)));
    ASSERT_TRUE(err);
    // A full SCRAM conversation adds an outer layer to the error text that PLAIN does not have.
    std::string prefix = std::string(mech) == "PLAIN" ? "" : "sasl conversation error: ";
    EXPECT_TRUE(err.Message().starts_with(prefix + "unable to authenticate using mechanism \"" +
                                          mech + "\": "))
        << err.Message();
    EXPECT_EQ(err.Message().find(secret), std::string::npos);
    // SCRAM-SHA-1 uses this digest in place of the password, so showing it would be as bad as
    // showing the password itself.
    EXPECT_EQ(err.Message().find(quarroPasswordDigest(user, secret)), std::string::npos);
    EXPECT_NE(base::As<Error>(err), nullptr);
  }
}

TEST_F(AuthLiveTest, ManyConnectionsShareOneScramClient) {
  std::shared_ptr<Authenticator> a = Make("SCRAM-SHA-256", C("ada", "pencil"));
  // One slot per thread, sized before the threads start: no two threads write the same element and
  // the vector does not move, so no lock is needed.
  std::vector<base::Error> errs(8);
  {
    // The jthreads join when this block ends, so the errors are read after the last write.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < errs.size(); ++i) {
      threads.emplace_back([&, i] { errs[i] = AuthOn(*a); });
    }
  }
  for (const base::Error& err : errs) EXPECT_FALSE(err) << err.Message();
}

TEST_F(AuthLiveTest, TheTableRefusesWhatItDoesNotKnow) {
  // The removed mechanism is recognised in any of these spellings and reported in upper case,
  // while the lookup below shows that other names are case-sensitive.
  for (const char* name : {"QUARRODB-CR", "quarrodb-cr", "QuarroDB-Cr"}) {
    auto a = CreateAuthenticator(name, Cred(), nullptr);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(),
              "auth mechanism \"QUARRODB-CR\" is no longer available in any supported version of "
              "QuarroDB");
  }
  auto lower = CreateAuthenticator("scram-sha-256", Cred(), nullptr);
  ASSERT_FALSE(lower);
  EXPECT_EQ(lower.error().Message(), "unknown authenticator: scram-sha-256");
  // A password SASLprep refuses (a prohibited control character) fails at construction, also
  // for the default mechanism, and the text does not show it.
  Cred bad = C("ada", "zqk\x07xyv");
  auto scram = CreateAuthenticator("SCRAM-SHA-256", bad, nullptr);
  ASSERT_FALSE(scram);
  EXPECT_TRUE(scram.error().Message().starts_with("error SASLprepping password: "));
  EXPECT_EQ(scram.error().Message().find("zqk"), std::string::npos);
  // The default mechanism prepares its SCRAM part at construction, so the bad password surfaces
  // here with one more prefix rather than at the first connection.
  auto def = CreateAuthenticator("", bad, nullptr);
  ASSERT_FALSE(def);
  EXPECT_TRUE(def.error().Message().starts_with(
      "failed to create internal authenticator: error SASLprepping password: "));
  for (auto [mech, text] : {std::pair{"SCRAM-SHA-1", "SCRAM does not support reauthentication"},
                            {"PLAIN", "Plain authentication does not support reauthentication"},
                            {"QUARRODB-X509", "X509 does not support reauthentication"},
                            {"", "DefaultAuthenticator does not support reauthentication"}}) {
    // The config has no connection, so the refusal has to come before any use of it.
    EXPECT_EQ(Make(mech, C("u", "p"))->Reauth(base::Context(), AuthConfig()).Message(), text);
  }
}

}  // namespace auth_live_test
}  // namespace quarro::auth
