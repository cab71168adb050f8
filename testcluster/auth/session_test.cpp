// A connection's authentication through AuthSession: PLAIN, X.509, speculation in hello,
// saslSupportedMechs, and what the session reports afterwards.

#include "testcluster/auth/session.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include "testcluster/auth/plain.h"
#include "testcluster/auth/sasl_for_test.h"

namespace testcluster::auth {
namespace session_test {

// Fixture with three users that cover the ways in: pat with a password on $external for PLAIN, a
// certificate subject without a password for X.509, and ada on "app" for SCRAM.
class AuthSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AuthOptions o;
    // The cost of deriving a credential grows with the count; 64 keeps SetUp, which runs before
    // each test, cheap.
    o.users = {.scram_sha1_iterations = 64, .scram_sha256_iterations = 64};
    auto s = AuthServer::Create(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_FALSE(users().Create({.db = "$external", .name = "pat", .password = "pat's secret"}));
    // The name must be spelled exactly as Rfc2253Subject writes the test certificate's subject, or
    // the X.509 lookup finds nobody.
    ASSERT_FALSE(users().Create({.db = "$external", .name = "CN=client,OU=tests,O=Tandry"}));
    // The explicit list restricts ada to SHA-256, which SupportedMechanismsOfAUser relies on.
    ASSERT_FALSE(users().Create({.db = "app",
                                 .name = "ada",
                                 .password = "pw",
                                 .mechanisms = std::vector<std::string>{"SCRAM-SHA-256"}}));
  }

  UserStore& users() { return server_->users(); }

  // Joins the three parts with NUL bytes: an empty authzid, "pat" and "x" give NUL, pat, NUL, x.
  // The separators are pushed as characters because appending the literal "\0" would add nothing.
  static std::string Plain(std::string_view authz, std::string_view user, std::string_view pw) {
    std::string m(authz);
    m.push_back('\0');
    m += user;
    m.push_back('\0');
    m += pw;
    return m;
  }

  std::unique_ptr<AuthServer> server_;
};

// PLAIN ends in a single step, so each case is one saslStart on a new session. Refused credentials
// give 18, while a malformed payload or an unsuitable database gives 17.
TEST_F(AuthSessionTest, PlainChecksThePasswordAgainstTheStoredKeys) {
  struct Case {
    const char* name;
    std::string payload;
    const char* db;
    // 0 stands for success, and the check on IsAuthenticated below relies on that.
    int32_t code;
  };
  // The payloads with an unusual number of separators are built with explicit lengths, 6 and 3,
  // since a plain C string would end at its first NUL.
  const Case cases[] = {
      {"right password", Plain("", "pat", "pat's secret"), "$external", 0},
      {"authzid equal to the user", Plain("pat", "pat", "pat's secret"), "$external", 0},
      {"wrong password", Plain("", "pat", "pat's secrex"), "$external", 18},
      {"another authzid", Plain("root", "pat", "pat's secret"), "$external", 18},
      {"unknown user", Plain("", "sam", "pat's secret"), "$external", 18},
      {"user without PLAIN", Plain("", "CN=client,OU=tests,O=Tandry", "x"), "$external", 18},
      {"ordinary database", Plain("", "ada", "pw"), "app", 17},
      {"one separator", std::string("pat\0pw", 6), "$external", 17},
      {"three separators", Plain("", "pat", std::string("a\0b", 3)), "$external", 17},
      {"empty user", Plain("", "", "pw"), "$external", 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthSession session(*server_);
    auto r = session.SaslStart(c.db, SaslStartCommand(kPlain, c.payload, false));
    EXPECT_EQ(CodeOf(r), c.code) << (r ? "accepted" : r.error().Message());
    EXPECT_EQ(session.IsAuthenticated(), c.code == 0);
    if (r) {
      EXPECT_TRUE(DoneOf(r));
      EXPECT_EQ(session.user()->name, "pat");
    } else {
      // "secre" is common to the right password and the wrong one, so this finds either of them if
      // an error message ever quotes it.
      EXPECT_EQ(r.error().Message().find("secre"), std::string::npos);
    }
  }
}

// A self-signed certificate whose subject is O=Tandry, OU=tests, CN=client.
std::unique_ptr<X509, decltype(&X509_free)> ClientCertificate() {
  // The owning pointers free key and certificate with OpenSSL's own functions; the certificate
  // passes to the caller.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  // This points into the certificate and must not be freed; entries added through it change the
  // subject directly.
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Entries are appended in the order O, OU, CN. RFC 2253 text lists them from last to first,
  // which gives "CN=client,OU=tests,O=Tandry".
  for (auto [field, value] : {std::pair{"O", "Tandry"}, {"OU", "tests"}, {"CN", "client"}}) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value), -1, -1, 0);
  }
  // Issuer equal to subject makes it self-signed. The name is copied, so it has to be complete by
  // now.
  X509_set_issuer_name(cert.get(), name);
  // Valid from now for 3600 seconds, one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers the names, dates and public key set above.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  return cert;
}

// Without a user the command leaves the field out altogether, so the session goes by the
// certificate's subject alone.
Document X509Command(std::optional<std::string> user = std::nullopt) {
  Document d;
  d.Append("authenticate", Value::Int32(1));
  d.Append("mechanism", Value::String(kX509));
  if (user) d.Append("user", Value::String(*user));
  return d;
}

// Uses one session for the refusals and then the login, which also shows that failed attempts do
// not stand in the way of a later good one.
TEST_F(AuthSessionTest, X509AuthenticatesTheCertificateSubject) {
  auto cert = ClientCertificate();
  base::Result<std::string> subject = Rfc2253Subject(cert.get());
  ASSERT_TRUE(subject);
  EXPECT_EQ(*subject, "CN=client,OU=tests,O=Tandry");

  AuthSession session(*server_);
  EXPECT_EQ(CodeOf(session.Authenticate("$external", X509Command())), 18);  // no certificate
  ASSERT_FALSE(session.SetPeerCertificate(cert.get()));
  // The certificate is in place now, so it is the name in the command, differing from the subject,
  // that causes the refusal.
  EXPECT_EQ(CodeOf(session.Authenticate("$external", X509Command("CN=other,O=Tandry"))), 18);
  // Database "admin" fails with 17 although certificate and user are fine.
  EXPECT_EQ(CodeOf(session.Authenticate("admin", X509Command())), 17);
  EXPECT_FALSE(session.IsAuthenticated());

  auto r = session.Authenticate("$external", X509Command(*subject));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ToDebugString(*r), "{ dbname: \"$external\", user: \"CN=client,OU=tests,O=Tandry\" }");
  EXPECT_TRUE(session.IsAuthenticated());

  // A subject with no user is refused like any unknown user.
  AuthSession stranger(*server_);
  stranger.SetPeerSubject("CN=stranger,O=Tandry");
  EXPECT_EQ(CodeOf(stranger.Authenticate("$external", X509Command())), 18);
}

// Covers a SCRAM start that is carried on by an ordinary saslContinue, an X.509 login completed
// within the hello, and the inputs that must give no reply.
TEST_F(AuthSessionTest, SpeculationAnswersInTheHelloOrStaysSilent) {
  ScramClientForTest client{Hash::kSha256, "ada", "pw"};
  Document spec = SaslStartCommand(kScramSha256, client.First());
  // The speculative document has to name its database itself, as Speculate is given no other.
  spec.Append("db", Value::String("app"));

  AuthSession session(*server_);
  std::optional<Document> reply = session.Speculate(Value::Doc(spec));
  ASSERT_TRUE(reply);
  // Speculation only saves the first round trip for SCRAM; the client still has to send its proof.
  EXPECT_FALSE(DoneOf(*reply));
  std::string server_final;
  std::string final = client.Final(PayloadOf(*reply), &server_final);
  // The conversation started by speculation is an ordinary one, with id 1 and tied to "app".
  auto done = session.SaslContinue("app", SaslContinueCommand(1, final));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(PayloadOf(done), server_final);
  EXPECT_TRUE(session.IsAuthenticated());

  AuthSession x509(*server_);
  x509.SetPeerSubject("CN=client,OU=tests,O=Tandry");
  // This command has no db field, so the login depends on Speculate filling in $external.
  Document x509_spec = X509Command();
  std::optional<Document> x509_reply = x509.Speculate(Value::Doc(x509_spec));
  ASSERT_TRUE(x509_reply);
  EXPECT_EQ(x509_reply->Get("user")->str, "CN=client,OU=tests,O=Tandry");
  EXPECT_TRUE(x509.IsAuthenticated());

  // Failures leave the hello without the field and the connection unauthenticated.
  Document no_db = SaslStartCommand(kScramSha256, client.First());
  ScramClientForTest stranger{Hash::kSha256, "nobody", "pw"};
  Document unknown = SaslStartCommand(kScramSha256, stranger.First());
  unknown.Append("db", Value::String("app"));
  // In order: a saslStart without db, an unknown user, X.509 on a session without a peer subject,
  // a value that is no document, and an empty document.
  for (const Value& v : {Value::Doc(no_db), Value::Doc(unknown), Value::Doc(X509Command()),
                         Value::String("saslStart"), Value::Doc({})}) {
    AuthSession s(*server_);
    EXPECT_FALSE(s.Speculate(v)) << ToDebugString(v);
    EXPECT_FALSE(s.IsAuthenticated());
  }
}

TEST_F(AuthSessionTest, SupportedMechanismsOfAUser) {
  AuthSession session(*server_);
  auto ada = session.SupportedMechanisms(Value::String("app.ada"));
  // Two layers are checked: the outer result says the request was well formed, the inner optional
  // that the user exists.
  ASSERT_TRUE(ada && *ada);
  EXPECT_EQ(ToDebugString(**ada), "[ \"SCRAM-SHA-256\" ]");
  // Only mechanisms the server accepts: this one has no Kerberos, AWS or OIDC settings.
  auto cert = session.SupportedMechanisms(Value::String("$external.CN=client,OU=tests,O=Tandry"));
  ASSERT_TRUE(cert && *cert);
  EXPECT_EQ(ToDebugString(**cert), "[ \"QUARRODB-X509\" ]");
  // An unknown user is no error, only a result with nothing in it.
  auto unknown = session.SupportedMechanisms(Value::String("app.nobody"));
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
  // No dot, nothing before it, nothing after it, and a value that is not a string.
  for (const Value& bad :
       {Value::String("nodot"), Value::String(".ada"), Value::String("app."), Value::Int32(1)}) {
    EXPECT_EQ(CodeOf(session.SupportedMechanisms(bad)), 2) << ToDebugString(bad);
  }
}

// First the commands that must be refused for their shape or mechanism, then how a login ends, by
// logout and by dropping the user.
TEST_F(AuthSessionTest, CommandShapesAndAfterwards) {
  AuthSession session(*server_);
  Document no_payload;
  no_payload.Append("saslStart", Value::Int32(1)).Append("mechanism", Value::String(kPlain));
  // Copied before a payload is added, so that no_payload itself stays without one.
  Document string_payload = no_payload;
  string_payload.Append("payload", Value::String(Plain("", "pat", "pat's secret")));
  // One byte over the limit, the smallest payload that is too long.
  Document big = SaslStartCommand(kPlain, std::string(kMaxSaslPayload + 1, 'x'));
  Document bad_options = SaslStartCommand(kPlain, Plain("", "pat", "pat's secret"), false);
  // Mechanism and payload are good in this command, so the error can only come from the type of
  // options.
  bad_options.Append("options", Value::Int32(1));
  Document no_mechanism;
  no_mechanism.Append("saslStart", Value::Int32(1));
  struct Case {
    const char* name;
    const Document* cmd;
    int32_t code;
  };
  Document unknown = SaslStartCommand("CRAM-MD5", "x");
  Document not_enabled = SaslStartCommand(kAws, "x");
  Document x509 = SaslStartCommand(kX509, "x");
  // Faults in the command's fields give 17. A mechanism that the server cannot run as SASL gives
  // 334, whether it is unknown, not configured, or X.509, which belongs to the authenticate
  // command.
  const Case cases[] = {
      {"no payload", &no_payload, 17},
      {"string payload", &string_payload, 17},
      {"oversized payload", &big, 17},
      {"options not a document", &bad_options, 17},
      {"no mechanism", &no_mechanism, 17},
      {"unknown mechanism", &unknown, 334},
      {"mechanism not configured", &not_enabled, 334},
      {"X.509 is no SASL mechanism", &x509, 334},
  };
  // One session serves all cases, since a refused start leaves no conversation behind.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodeOf(session.SaslStart("$external", *c.cmd)), c.code);
  }
  // PLAIN is a known mechanism, but authenticate takes only X.509 and answers with BadValue, 2.
  EXPECT_EQ(CodeOf(session.Authenticate("$external", SaslStartCommand(kPlain, ""))), 2);

  ASSERT_TRUE(
      session.SaslStart("$external", SaslStartCommand(kPlain, Plain("", "pat", "pat's secret"))));
  EXPECT_TRUE(session.IsAuthenticated());
  session.Logout();
  EXPECT_FALSE(session.IsAuthenticated());

  // Logging in again on the same session shows that Logout leaves it usable.
  ASSERT_TRUE(
      session.SaslStart("$external", SaslStartCommand(kPlain, Plain("", "pat", "pat's secret"))));
  // The session itself is not touched; the next IsAuthenticated no longer finds pat in the store,
  // and user() returns null with it.
  ASSERT_FALSE(users().Drop("$external", "pat"));
  EXPECT_FALSE(session.IsAuthenticated());
  EXPECT_EQ(session.user(), nullptr);
}

}  // namespace session_test
}  // namespace testcluster::auth
