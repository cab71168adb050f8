// The QUARRODB-OIDC conversation: the principal step answered with the identity provider, the
// JWT step checked against the configured tokens.

#include "testcluster/auth/oidc.h"

#include <gtest/gtest.h>

#include "testcluster/auth/sasl_for_test.h"
#include "testcluster/auth/session.h"

namespace testcluster::auth {
namespace oidc_test {

// Returns raw BSON bytes held in a string, the form in which SaslStartCommand and
// SaslContinueCommand take a payload.
std::string Jwt(std::string_view token) {
  Document d;
  d.Append("jwt", Value::String(token));
  return BsonText(d);
}

// Without a name the document is empty; it does not hold an empty n. That gives the tests both
// shapes of principal step.
std::string Principal(std::optional<std::string> name) {
  Document d;
  if (name) d.Append("n", Value::String(*name));
  return BsonText(d);
}

// The fixture configures two tokens but creates only the user idp/ada. The token eyJ.gone.sig is
// therefore known to the server while the user it names is not in the store, which one of the
// refusal cases needs.
class OidcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AuthOptions o;
    o.oidc = OidcOptions{.issuer = "https://idp.quarrodb.test",
                         .client_id = "tandry-tests",
                         .request_scopes = {"openid", "sync"},
                         .tokens = {{"eyJ.ada.sig", "idp/ada"}, {"eyJ.gone.sig", "idp/gone"}}};
    auto s = AuthServer::Create(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    // Create's result tests true when it holds an error, so ASSERT_FALSE here means the user was
    // added.
    ASSERT_FALSE(server_->users().Create({.db = "$external", .name = "idp/ada"}));
  }

  std::unique_ptr<AuthServer> server_;
};

TEST_F(OidcTest, PrincipalStepThenJwt) {
  // Both rounds must end the same way, because the name in the principal step is optional and does
  // not decide who is logged in.
  for (std::optional<std::string> name :
       {std::optional<std::string>("ada"), std::optional<std::string>()}) {
    SCOPED_TRACE(name.value_or("(no name)"));
    AuthSession session(*server_);
    auto info = session.SaslStart("$external", SaslStartCommand(kOidc, Principal(name), false));
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_FALSE(DoneOf(info));
    base::Result<Document> idp = ParseDocument(AsBytes(PayloadOf(info)));
    ASSERT_TRUE(idp);
    // Comparing the printed document checks the order of the fields as well as their values.
    EXPECT_EQ(ToDebugString(*idp),
              "{ issuer: \"https://idp.quarrodb.test\", clientId: \"tandry-tests\", "
              "requestScopes: [ \"openid\", \"sync\" ] }");
    auto done = session.SaslContinue("$external", SaslContinueCommand(1, Jwt("eyJ.ada.sig")));
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_TRUE(DoneOf(done));
    // The user comes from the token's entry in the configuration: the principal step said "ada" or
    // nothing, yet the session holds "idp/ada".
    EXPECT_EQ(session.user()->name, "idp/ada");
  }
}

TEST_F(OidcTest, OneStepJwtAlsoSpeculatively) {
  AuthSession session(*server_);
  auto done = session.SaslStart("$external", SaslStartCommand(kOidc, Jwt("eyJ.ada.sig"), false));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(DoneOf(done));
  EXPECT_TRUE(session.IsAuthenticated());

  Document spec = SaslStartCommand(kOidc, Jwt("eyJ.ada.sig"), false);
  // The embedded command carries its database in a db field, since Speculate takes no database
  // argument as SaslStart does.
  spec.Append("db", Value::String("$external"));
  AuthSession speculative(*server_);
  std::optional<Document> reply = speculative.Speculate(Value::Doc(spec));
  ASSERT_TRUE(reply);
  EXPECT_TRUE(DoneOf(*reply));
  EXPECT_TRUE(speculative.IsAuthenticated());
}

TEST_F(OidcTest, RefusesUnknownTokensAndMalformedSteps) {
  Document two;
  two.Append("n", Value::String("ada")).Append("jwt", Value::String("eyJ.ada.sig"));
  Document twice;
  // Relies on Append keeping both fields of the same name, so that the encoded payload really
  // repeats jwt.
  twice.Append("jwt", Value::String("a")).Append("jwt", Value::String("b"));
  Document number;
  number.Append("jwt", Value::Int32(1));
  Document extra;
  extra.Append("jwt", Value::String("eyJ.ada.sig")).Append("x", Value::Int32(1));
  struct Case {
    const char* name;
    std::string payload;
    int32_t code;
  };
  // Code 18 is expected where the step is well formed but the token or its user is refused, and 17
  // where the payload is not a valid step at all. The prefix case drops only the last letter of a
  // configured token, so a match on part of a token would show up here.
  const Case cases[] = {
      {"unknown token", Jwt("eyJ.mallory.sig"), 18},
      {"token prefix", Jwt("eyJ.ada.si"), 18},
      {"token of a user not in the store", Jwt("eyJ.gone.sig"), 18},
      {"not BSON", "jwt", 17},
      {"principal and jwt at once", BsonText(two), 17},
      {"repeated field", BsonText(twice), 17},
      {"token not a string", BsonText(number), 17},
      {"unknown field", BsonText(extra), 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session for each case keeps a refused conversation from affecting the next one.
    AuthSession session(*server_);
    auto r = session.SaslStart("$external", SaslStartCommand(kOidc, c.payload, false));
    EXPECT_EQ(CodeOf(r), c.code) << (r ? "accepted" : r.error().Message());
    EXPECT_FALSE(session.IsAuthenticated());
    if (!r) {
      // The tokens in these cases begin with eyJ, so finding that text in the message would mean
      // the error quotes the token.
      EXPECT_EQ(r.error().Message().find("eyJ"), std::string::npos);
    }
  }
  // After the principal step only a JWT step may come.
  AuthSession session(*server_);
  ASSERT_TRUE(session.SaslStart("$external", SaslStartCommand(kOidc, Principal("ada"), false)));
  // The same payload was accepted as the first step, so the refusal depends on where the
  // conversation stands and not on the payload's form.
  EXPECT_EQ(CodeOf(session.SaslContinue("$external", SaslContinueCommand(1, Principal("ada")))),
            17);
}

// With no scopes configured the reply has no requestScopes field, as opposed to one holding an
// empty array.
TEST(OidcSettings, RequestScopesLeftOutWhenNoneAreConfigured) {
  AuthOptions o;
  o.oidc = OidcOptions{.issuer = "https://idp.quarrodb.test", .client_id = "c"};
  auto server = AuthServer::Create(o);
  ASSERT_TRUE(server);
  AuthSession session(**server);
  auto info =
      session.SaslStart("$external", SaslStartCommand(kOidc, Principal(std::nullopt), false));
  ASSERT_TRUE(info);
  EXPECT_EQ(ToDebugString(*ParseDocument(AsBytes(PayloadOf(info)))),
            "{ issuer: \"https://idp.quarrodb.test\", clientId: \"c\" }");
}

}  // namespace oidc_test
}  // namespace testcluster::auth
