// GSSAPI against a real Kerberos realm (testsupport/kerberos_for_test.h: a realm in a temporary
// directory, krb5kdc on a free loopback port); the test acts as the client with the GSSAPI library
// directly (a password-acquired ticket, gss_init_sec_context, gss_wrap).

#include "testcluster/auth/gssapi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>

#include <gtest/gtest.h>

#include "testcluster/auth/sasl_for_test.h"
#include "testcluster/auth/session.h"
#include "testsupport/kerberos_for_test.h"

namespace testcluster::auth {
namespace gssapi_test {

using testsupport::KerberosRealmForTest;

// The client's side, with the GSSAPI library directly.
class KerberosClient {
 public:
  // The acquisition status is kept in major_ rather than checked here, so a test can assert
  // has_credential() before it starts. The user name is released once the credential has been
  // requested, while the target name lives on, because every Negotiate call passes it.
  KerberosClient(const std::string& principal, const std::string& password) {
    gss_name_t name = Import(principal, GSS_C_NT_USER_NAME);
    gss_buffer_desc pw{password.size(), const_cast<char*>(password.data())};
    OM_uint32 minor = 0;
    major_ = gss_acquire_cred_with_password(&minor, name, &pw, GSS_C_INDEFINITE, GSS_C_NO_OID_SET,
                                            GSS_C_INITIATE, &cred_, nullptr, nullptr);
    gss_release_name(&minor, &name);
    target_ = Import("quarrodb@localhost", GSS_C_NT_HOSTBASED_SERVICE);
  }
  ~KerberosClient() {
    OM_uint32 minor = 0;
    if (ctx_ != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &ctx_, GSS_C_NO_BUFFER);
    if (cred_ != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred_);
    if (target_ != GSS_C_NO_NAME) gss_release_name(&minor, &target_);
  }

  bool has_credential() const { return !GSS_ERROR(major_); }
  bool complete() const { return complete_; }

  // The next context token, answering `input` (empty for the first).
  std::string Negotiate(const std::string& input) {
    // The first call has no context yet and creates ctx_; later calls pass it back in and advance
    // it. Asking for mutual authentication makes the server prove itself with a token of its own,
    // which leads the mechanism through its kOffer state.
    gss_buffer_desc in{input.size(), const_cast<char*>(input.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    OM_uint32 major = gss_init_sec_context(
        &minor, cred_, &ctx_, target_, GSS_C_NO_OID, GSS_C_MUTUAL_FLAG | GSS_C_SEQUENCE_FLAG, 0,
        GSS_C_NO_CHANNEL_BINDINGS, &in, nullptr, &out, nullptr, nullptr);
    EXPECT_FALSE(GSS_ERROR(major)) << "gss_init_sec_context " << major << "/" << minor;
    // Only the exact complete status counts. A continue-needed status is no error either, but
    // leaves this false, so Run keeps negotiating.
    complete_ = major == GSS_S_COMPLETE;
    return Take(out);
  }

  std::string Unwrap(const std::string& wrapped) {
    gss_buffer_desc in{wrapped.size(), const_cast<char*>(wrapped.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    EXPECT_FALSE(GSS_ERROR(gss_unwrap(&minor, ctx_, &in, &out, nullptr, nullptr)));
    return Take(out);
  }

  // Uses the same settings as the server's own wrap: no confidentiality and the default
  // protection. It needs a context that Negotiate has completed.
  std::string Wrap(const std::string& message) {
    gss_buffer_desc in{message.size(), const_cast<char*>(message.data())};
    gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
    OM_uint32 minor = 0;
    EXPECT_FALSE(GSS_ERROR(gss_wrap(&minor, ctx_, 0, GSS_C_QOP_DEFAULT, &in, nullptr, &out)));
    return Take(out);
  }

 private:
  // The caller owns the returned name and must release it.
  static gss_name_t Import(const std::string& text, gss_OID type) {
    gss_buffer_desc b{text.size(), const_cast<char*>(text.data())};
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 minor = 0;
    EXPECT_FALSE(GSS_ERROR(gss_import_name(&minor, &b, type, &name)));
    return name;
  }
  // The text is copied out before the release, which frees the library's memory behind the buffer.
  static std::string Take(gss_buffer_desc& b) {
    std::string s(static_cast<const char*>(b.value), b.length);
    OM_uint32 minor = 0;
    gss_release_buffer(&minor, &b);
    return s;
  }

  OM_uint32 major_ = 0;
  gss_cred_id_t cred_ = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t ctx_ = GSS_C_NO_CONTEXT;
  gss_name_t target_ = GSS_C_NO_NAME;
  bool complete_ = false;
};

// Gives each test a fresh server that uses the shared realm's service keytab and knows a single
// user, alice. Bob can get a ticket from the realm but has no user here, which the refusal cases
// rely on.
class GssapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KerberosRealmForTest& realm = KerberosRealmForTest::Get();
    // A realm that failed to start is reported here with its own error text, rather than later as
    // a puzzling login failure.
    ASSERT_EQ(realm.error, "");
    AuthOptions o;
    o.gssapi = GssapiOptions{realm.service_keytab};
    auto s = AuthServer::Create(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // Create returns an error value, so false means that the user was made.
    ASSERT_FALSE(server_->users().Create({.db = "$external", .name = "alice@TANDRY.TEST"}));
  }

  // Runs the exchange as the client does: context tokens until the context is established,
  // then the wrapped answer to the server's security-layer offer, built by `answer` from the
  // unwrapped offer. Returns the last reply.
  base::Result<Document> Run(AuthSession& session, KerberosClient& client,
                             const std::function<std::string(const std::string&)>& answer) {
    auto reply = session.SaslStart("$external", SaslStartCommand(kGssapi, client.Negotiate("")));
    // A typical run: the first reply carries the server's context token, Negotiate consumes it and
    // completes with an empty response, the server answers that with its offer, and the wrapped
    // answer ends the exchange. The loop stops on an error or a done reply, and the limit of 10
    // rounds keeps a conversation that never finishes from hanging the test.
    for (int round = 0; reply && !DoneOf(reply) && round < 10; ++round) {
      std::string payload = PayloadOf(reply);
      std::string response;
      // Tested before the payload is used: until the client's context is complete the payload is a
      // context token, afterwards it is the wrapped offer.
      if (!client.complete()) {
        response = client.Negotiate(payload);
      } else {
        response = client.Wrap(answer(client.Unwrap(payload)));
      }
      int32_t id = static_cast<int32_t>(reply->Get("conversationId")->num);
      reply = session.SaslContinue("$external", SaslContinueCommand(id, response));
    }
    return reply;
  }

  std::unique_ptr<AuthServer> server_;
};

std::string Answer(std::string_view offer, std::string_view authz, uint8_t layer = 1) {
  EXPECT_EQ(offer, std::string("\x01\x00\x00\x00", 4));
  std::string m(1, static_cast<char>(layer));
  m += std::string("\x00\x00\x00", 3);
  m += authz;
  return m;
}

TEST_F(GssapiTest, AuthenticatesTheTicketsPrincipal) {
  KerberosClient client("alice@TANDRY.TEST", KerberosRealmForTest::Get().alice_password);
  ASSERT_TRUE(client.has_credential());
  AuthSession session(*server_);
  auto done = Run(session, client,
                  [](const std::string& offer) { return Answer(offer, "alice@TANDRY.TEST"); });
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(DoneOf(done));
  ASSERT_TRUE(session.IsAuthenticated());
  EXPECT_EQ(session.user()->name, "alice@TANDRY.TEST");
  EXPECT_EQ(session.user()->db, "$external");
}

// Each case completes a real Kerberos context and varies only what comes after it, so a refusal
// comes from the server's checks on the answer or the user and not from a bad ticket.
TEST_F(GssapiTest, RefusesWhatTheContextDoesNotVouchFor) {
  struct Case {
    const char* name;
    const char* principal;
    const char* authz;
    uint8_t layer;
    int32_t code;
  };
  // The last column is the expected error code, with 0 for success. Code 18 is the authentication
  // failure, for a foreign identity or a missing user; 17 is the protocol error, here for layer
  // byte 4 where only 1 was offered.
  const Case cases[] = {
      {"empty authorization identity", "alice", "", 1, 0},
      {"authorization identity of another user", "alice", "bob@TANDRY.TEST", 1, 18},
      {"principal without a user", "bob", "bob@TANDRY.TEST", 1, 18},
      {"a security layer the server did not offer", "alice", "alice@TANDRY.TEST", 4, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string principal = std::string(c.principal) + "@TANDRY.TEST";
    KerberosClient client(principal, c.principal == std::string("alice")
                                         ? KerberosRealmForTest::Get().alice_password
                                         : KerberosRealmForTest::Get().bob_password);
    ASSERT_TRUE(client.has_credential());
    // A new session for each case, so that an earlier login cannot make a later one look
    // authenticated.
    AuthSession session(*server_);
    auto r = Run(session, client,
                 [&](const std::string& offer) { return Answer(offer, c.authz, c.layer); });
    EXPECT_EQ(CodeOf(r), c.code) << (r ? "accepted" : r.error().Message());
    EXPECT_EQ(session.IsAuthenticated(), c.code == 0);
  }

  // A token that is no Kerberos token, and a wrapped answer that was never wrapped.
  AuthSession session(*server_);
  // The text is not empty, so it passes the mechanism's own check and is refused by the library,
  // hence 18 and not 17. The same session then starts a new conversation below.
  EXPECT_EQ(CodeOf(session.SaslStart("$external", SaslStartCommand(kGssapi, "not a token"))), 18);
  KerberosClient client("alice@TANDRY.TEST", KerberosRealmForTest::Get().alice_password);
  auto reply = session.SaslStart("$external", SaslStartCommand(kGssapi, client.Negotiate("")));
  ASSERT_TRUE(reply) << reply.error().Message();
  // The returned token is ignored: the call is made only to complete the client's context with the
  // server's token. The server is then sent the empty message it expects.
  client.Negotiate(PayloadOf(reply));
  ASSERT_TRUE(client.complete());
  auto offer = session.SaslContinue("$external", SaslContinueCommand(2, ""));
  ASSERT_TRUE(offer) << offer.error().Message();
  // These are the right four bytes for an answer, but sent without Wrap. They must fail at
  // unwrapping with 18, before the layer byte is looked at.
  EXPECT_EQ(CodeOf(session.SaslContinue(
                "$external", SaslContinueCommand(2, std::string("\x01\x00\x00\x00", 4)))),
            18);
}

// The path names no file, and the refusal must come from Create itself, before any client
// connects. No realm is needed, so this test does without the fixture.
TEST(GssapiSettings, AKeytabWithoutKeysIsRefusedAtStart) {
  AuthOptions o;
  o.gssapi = GssapiOptions{"/nonexistent/service.keytab"};
  EXPECT_FALSE(AuthServer::Create(o));
}

}  // namespace gssapi_test
}  // namespace testcluster::auth
