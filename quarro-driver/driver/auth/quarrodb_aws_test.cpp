// QUARRODB-AWS: the conversation's checks of the server's message, the region rules, and whole
// authentications against the test cluster, which recomputes the signature.

#include "quarro-driver/driver/auth/quarrodb_aws.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/internal/aws/credentials/credentials.h"
#include "quarro-driver/internal/credproviders/closed_endpoints_for_test.h"
#include "quarro-driver/internal/credproviders/providers.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "testcluster/auth/auth_server.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace quarro::auth {
namespace quarrodb_aws_test {

// Nothing in this binary may reach the real credential endpoints.
const bool kClosed = (credproviders::UseClosedLoopbackEndpointsForTest(), true);

// Wraps fixed keys in Credentials with a single static provider, so the conversation tests do not
// depend on the environment. An empty token stands for long-term keys.
std::shared_ptr<credentials::Credentials> Keys(std::string id, std::string secret,
                                               std::string token = "") {
  return credentials::NewCredentials(std::make_shared<credproviders::StaticProvider>(
      credentials::Value{.AccessKeyID = std::move(id),
                         .SecretAccessKey = std::move(secret),
                         .SessionToken = std::move(token)}));
}

// Builds the server's first message with whatever nonce, subtype and host the case asks for, valid
// or not. The additional element shows that finalMsg skips keys it does not know.
std::vector<uint8_t> ServerFirst(std::span<const uint8_t> nonce, uint8_t subtype,
                                 const std::string& host) {
  std::vector<uint8_t> doc;
  int32_t at = bsoncore::AppendDocumentStart(doc);
  bsoncore::AppendBinaryElement(doc, "s", subtype, nonce);
  bsoncore::AppendStringElement(doc, "h", host);
  bsoncore::AppendInt32Element(doc, "extra", 1);  // ignored
  (void)bsoncore::AppendDocumentEnd(doc, at);
  return doc;
}

// The client nonce of a first message, after checking its form.
std::vector<uint8_t> ClientNonce(std::span<const uint8_t> first) {
  bsoncore::Document doc(first);
  // Validate returns an error that tests true when set, so EXPECT_FALSE here means the document is
  // well formed.
  EXPECT_FALSE(doc.Validate());
  EXPECT_EQ(doc.Lookup("p").AsInt64OK().value_or(0), 110);
  std::optional<bsoncore::BinaryParts> r = doc.Lookup("r").BinaryOK();
  // The helper returns a value, so it cannot use ASSERT macros. A missing "r" gives an empty nonce
  // instead of dereferencing an empty optional.
  if (!r) return {};
  EXPECT_EQ(r->subtype, 0);
  EXPECT_EQ(r->data.size(), 32u);
  return {r->data.begin(), r->data.end()};
}

// Each case spoils one property of the server's message and expects the error of the matching
// check in finalMsg; the good case shows that the unspoiled message passes.
TEST(QuarroDBAWS, ServerNonceAndHostChecks) {
  struct Case {
    const char* name;
    // A function rather than fixed bytes, because the client nonce is random and known only once
    // the first step has run.
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> nonce;  // from the client's
    uint8_t subtype;
    std::string host;
    std::string want;  // empty: success
  };
  auto extend = [](std::vector<uint8_t> n) {
    // Keeps the 32 client bytes and adds 32 bytes of 0xAB, giving the 64 that finalMsg requires.
    n.resize(64, 0xAB);
    return n;
  };
  std::vector<Case> cases = {
      {"good", extend, 0, "sts.amazonaws.com", ""},
      {"not extending",
       [&](std::vector<uint8_t> n) {
         // Flipping one bit changes the byte whatever its random value was. The length stays 64,
         // so the case gets past the length check and reaches the prefix comparison.
         n[0] ^= 1;
         return extend(n);
       },
       0, "sts.amazonaws.com", "server nonce did not extend client nonce"},
      {"63 bytes",
       [&](std::vector<uint8_t> n) {
         n = extend(n);
         // The prefix is still right at 63 bytes, so only the length can be the reason for the
         // refusal.
         n.pop_back();
         return n;
       },
       0, "sts.amazonaws.com", "server reply nonce was not 64 bytes"},
      {"subtype 4", extend, 4, "sts.amazonaws.com",
       "server reply contained unexpected binary subtype"},
      {"empty host", extend, 0, "", "invalid STS host: empty"},
      {"host with an empty part", extend, 0, "sts..example.com", "invalid STS host: empty part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A conversation cannot be rewound, so each case needs a new one.
    awsConversation conv(Keys("AKID", "secret"));
    base::Result<std::vector<uint8_t>> first = conv.Step({});
    ASSERT_TRUE(first);
    std::vector<uint8_t> nonce = ClientNonce(*first);
    base::Result<std::vector<uint8_t>> final =
        conv.Step(ServerFirst(c.nonce(nonce), c.subtype, c.host));
    if (c.want.empty()) {
      ASSERT_TRUE(final) << final.error().Message();
    } else {
      ASSERT_FALSE(final);
      EXPECT_EQ(final.error().Message(), c.want);
    }
    // Holds for good and bad cases alike: two steps never complete a conversation, since Done
    // needs the third.
    EXPECT_FALSE(conv.Done());
  }
}

// Walks one conversation through all its states, once without and once with a session token, and
// checks the shape of the signed message. The signature's value is not checked here; the live
// tests do that through the server.
TEST(QuarroDBAWS, FinalMessageAndStates) {
  for (std::string token : {"", "session-token"}) {
    SCOPED_TRACE(token);
    awsConversation conv(Keys("AKID", "secret", token));
    std::vector<uint8_t> nonce = ClientNonce(conv.Step({}).value());
    nonce.resize(64, 7);
    // The second label of this host, us-west-2, must turn up in the credential scope below.
    base::Result<std::vector<uint8_t>> final =
        conv.Step(ServerFirst(nonce, 0, "sts.us-west-2.example.com"));
    ASSERT_TRUE(final) << final.error().Message();
    bsoncore::Document doc(*final);
    ASSERT_FALSE(doc.Validate());
    std::vector<bsoncore::Element> elements = doc.Elements().value();
    // Without a token the "t" element is left out entirely, not sent empty.
    ASSERT_EQ(elements.size(), token.empty() ? 2u : 3u);
    EXPECT_EQ(elements[0].Key(), "a");
    EXPECT_EQ(elements[1].Key(), "d");
    std::string a = elements[0].Value().StringValue();
    std::string d = elements[1].Value().StringValue();
    // The scope's date is the first eight characters of "d": with 20240305T070809Z it starts
    // AKID/20240305/us-west-2. This ties the signing time to the header sent.
    EXPECT_TRUE(a.starts_with("AWS4-HMAC-SHA256 Credential=AKID/" + d.substr(0, 8) +
                              "/us-west-2/sts/aws4_request, SignedHeaders="))
        << a;
    // Signed header names are in lower case, sorted and joined by semicolons, so the token's
    // header falls between x-amz-date and the x-quarrodb names. A header missing from this list
    // would not be covered by the signature.
    std::string signed_list = token.empty() ? "content-length;content-type;host;x-amz-date;"
                                              "x-quarrodb-gs2-cb-flag;x-quarrodb-server-nonce"
                                            : "content-length;content-type;host;x-amz-date;"
                                              "x-amz-security-token;x-quarrodb-gs2-cb-flag;"
                                              "x-quarrodb-server-nonce";
    EXPECT_NE(a.find("SignedHeaders=" + signed_list + ", Signature="), std::string::npos) << a;
    // Eight digits of date, T, six digits of time and Z make 16.
    EXPECT_EQ(d.size(), 16u);
    if (!token.empty()) {
      EXPECT_EQ(elements[2].Value().StringValue(), token);
    }
    EXPECT_FALSE(conv.Done());
    // The third step succeeds even with an empty challenge, because its content is not looked at.
    base::Result<std::vector<uint8_t>> third = conv.Step({});
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->empty());
    EXPECT_TRUE(conv.Done());
    EXPECT_TRUE(conv.Valid());
    base::Result<std::vector<uint8_t>> fourth = conv.Step({});
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().Message(), "conversation already completed");
  }
}

// The lengths 255 and 256 sit on either side of the limit. The string of 255 letters has no dot,
// so it also takes the default region.
TEST(QuarroDBAWS, Region) {
  struct Case {
    std::string host;
    std::string want;  // the region, or the error text
  } cases[] = {
      {"", "invalid STS host: empty"},
      {std::string(256, 'a'), "invalid STS host: too large"},
      {std::string(255, 'a'), "us-east-1"},
      {"sts.amazonaws.com", "us-east-1"},
      {"localhost", "us-east-1"},
      {"sts.us-west-2.amazonaws.com", "us-west-2"},
      {"first.second", "second"},
      {".sts.example.com", "invalid STS host: empty part"},
      {"sts.example.com.", "invalid STS host: empty part"},
      {"sts..example.com", "invalid STS host: empty part"},
  };
  for (const Case& c : cases) {
    // Cuts the trace text so that the hosts of about 256 letters do not flood a failure report.
    SCOPED_TRACE(c.host.substr(0, 40));
    base::Result<std::string> r = getRegion(c.host);
    // Compares the region on success and the message on failure, so a case that ends the wrong way
    // also shows up as a mismatch.
    EXPECT_EQ(r ? *r : r.error().Message(), c.want);
  }
}

// Goes through CreateAuthenticator, so it also covers the lookup by mechanism name and not only
// QuarroDBAWSAuthenticator::New.
TEST(QuarroDBAWS, Construction) {
  auto http = std::make_shared<options::HTTPClient>();
  for (const char* source : {"", "$external"}) {
    Cred c;
    c.Source = source;
    EXPECT_TRUE(CreateAuthenticator("QUARRODB-AWS", c, http)) << source;
  }
  Cred admin;
  admin.Source = "admin";
  auto refused = CreateAuthenticator("QUARRODB-AWS", admin, http);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "QUARRODB-AWS source must be empty or $external");
  // The refusal must be an auth Error, which callers can find by type, and not just a plain error
  // with the same text.
  EXPECT_NE(base::As<Error>(refused.error()), nullptr);
  // A default Cred passes the source check, which runs first, so the null client is what gets
  // refused.
  auto no_http = CreateAuthenticator("QUARRODB-AWS", Cred(), nullptr);
  ASSERT_FALSE(no_http);
  EXPECT_EQ(no_http.error().Message(), "httpClient must not be nil");
  EXPECT_EQ((*CreateAuthenticator("QUARRODB-AWS", Cred(), http))
                ->Reauth(base::Context(), AuthConfig())
                .Message(),
            "AWS authentication does not support reauthentication");
}

// Lets qnet::Connection run over the test cluster's raw client. Contexts are ignored, so a
// cancelled context does not interrupt a read or write here.
class RawComponent final : public qnet::ReadWriteCloser {
 public:
  explicit RawComponent(testcluster::RawClient c) : client_(std::move(c)) {}
  base::Result<std::vector<uint8_t>> Read(const base::Context&) override { return client_.Read(); }
  base::Error Write(const base::Context&, std::span<const uint8_t> m) override {
    return client_.Write(m);
  }
  base::Error Close() override { return nullptr; }

 private:
  testcluster::RawClient client_;
};

// The STS host the server names: a regional one, and the global one, whose signing region is
// "us-east-1" on both sides (the host is never contacted).
class QuarroDBAWSLive : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // Keys set on the machine running the tests would otherwise be found by the provider chain,
    // and the "nothing configured" case would not fail as expected.
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
      unsetenv(v);
    }
    testcluster::ServerOptions o;
    o.auth = true;
    // Two identities: AKIDPERM with long-term keys, and AKIDTEMP, which also needs its session
    // token. Each user name must match an account created below.
    o.auth_options.aws = testcluster::auth::AwsOptions{
        .sts_host = GetParam(),
        .keys = {{.access_key_id = "AKIDPERM", .secret_access_key = "perm-secret", .user = "perm"},
                 {.access_key_id = "AKIDTEMP",
                  .secret_access_key = "temp-secret",
                  .session_token = "temp-token",
                  .user = "temp"}}};
    auto s = testcluster::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto& users = server_->StateForTest().auth.users();
    for (const char* name : {"perm", "temp"}) {
      // Create returns an error, so false means the account was made. The accounts live in
      // $external, the database the mechanism authenticates against.
      ASSERT_FALSE(users.Create({.db = "$external",
                                 .name = name,
                                 .mechanisms = std::vector<std::string>{"QUARRODB-AWS"}}));
    }
  }
  void TearDown() override {
    // Environment variables belong to the whole process, so the ones set by Authenticates would
    // leak into later tests.
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN"}) {
      unsetenv(v);
    }
  }

  // Authenticates a fresh connection, then checks that a command needing it runs.
  base::Error AuthOn(Authenticator& a) {
    // Opens a connection of its own on each call, so several threads can run this at once with one
    // authenticator.
    auto c = testcluster::RawClient::Connect(server_->port());
    if (!c) return c.error();
    qnet::Connection conn(std::make_shared<RawComponent>(std::move(*c)));
    AuthConfig cfg;
    // A borrowed pointer to a local: conn must stay alive until the last RunCommand below has
    // returned.
    cfg.Connection = &conn;
    if (base::Error err = a.Auth(base::Context(), cfg)) return err;
    std::vector<uint8_t> ping;
    int32_t at = bsoncore::AppendDocumentStart(ping);
    // Auth returning no error is not enough; this command shows that the server now treats the
    // connection as authenticated.
    bsoncore::AppendInt32Element(ping, "listDatabases", 1);
    (void)bsoncore::AppendDocumentEnd(ping, at);
    base::Result<std::vector<uint8_t>> r = RunCommand(base::Context(), cfg, "admin", ping);
    return r ? nullptr : r.error();
  }
  std::shared_ptr<Authenticator> Make(std::string user, std::string password,
                                      std::string token = "") {
    Cred c;
    c.Username = std::move(user);
    c.Password = std::move(password);
    c.PasswordSet = !c.Password.empty();
    // The property is left out when there is no token, as it would be for a connection without
    // one.
    if (!token.empty()) c.Props["AWS_SESSION_TOKEN"] = token;
    auto a = CreateAuthenticator("QUARRODB-AWS", c, std::make_shared<options::HTTPClient>());
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : nullptr;
  }

  std::unique_ptr<testcluster::Server> server_;
};

TEST_P(QuarroDBAWSLive, Authenticates) {
  base::Error perm = AuthOn(*Make("AKIDPERM", "perm-secret"));
  EXPECT_FALSE(perm) << perm.Message();
  base::Error temp = AuthOn(*Make("AKIDTEMP", "temp-secret", "temp-token"));
  EXPECT_FALSE(temp) << temp.Message();

  // Keys from the environment when the connection gives none.
  setenv("AWS_ACCESS_KEY_ID", "AKIDTEMP", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "temp-secret", 1);
  setenv("AWS_SESSION_TOKEN", "temp-token", 1);
  base::Error env = AuthOn(*Make("", ""));
  EXPECT_FALSE(env) << env.Message();
}

TEST_P(QuarroDBAWSLive, ManyConnectionsShareOneAuthenticator) {
  std::shared_ptr<Authenticator> a = Make("AKIDPERM", "perm-secret");
  // Sized before the threads start: each one writes only its own slot and the vector never
  // reallocates, so no lock is needed.
  std::vector<base::Error> errs(8);
  {
    std::vector<std::jthread> threads;
    // The index is captured by value because the loop goes on changing it. The jthreads join at
    // the closing brace, before errs is read.
    for (size_t i = 0; i < errs.size(); ++i) threads.emplace_back([&, i] { errs[i] = AuthOn(*a); });
  }
  for (const base::Error& err : errs) EXPECT_FALSE(err) << err.Message();
}

TEST_P(QuarroDBAWSLive, Failures) {
  // Two layers add to this text: Auth puts "sasl conversation error" in front, and
  // saslConversation::Fail adds the mechanism.
  const std::string prefix =
      "sasl conversation error: unable to authenticate using mechanism \"QUARRODB-AWS\": ";
  struct Case {
    const char* name;
    std::shared_ptr<Authenticator> a;
    std::string want_after_prefix;  // the start of the text after the prefix
  };
  // The first two cases are refused by the server after a signed message; the last fails in the
  // client, when finalMsg asks for credentials and no provider has any.
  std::vector<Case> cases = {
      {"wrong secret", Make("AKIDPERM", "not-the-secret"), "(AuthenticationFailed)"},
      {"missing token", Make("AKIDTEMP", "temp-secret"), "(AuthenticationFailed)"},
      {"nothing configured", Make("", ""),
       "NoCredentialProviders: no valid providers in chain\ncaused by: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = AuthOn(*c.a);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(prefix + c.want_after_prefix)) << err.Message();
    // An error message may reach logs, so it must not carry the secret key.
    EXPECT_EQ(err.Message().find("not-the-secret"), std::string::npos);
  }
}

// Runs each live test twice: the first host signs for eu-north-1, the second for us-east-1. The
// names below go by index, so they depend on the order of these values.
INSTANTIATE_TEST_SUITE_P(StsHosts, QuarroDBAWSLive,
                         ::testing::Values("sts.eu-north-1.example.com", "sts.amazonaws.com"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return info.index == 0 ? std::string("Regional") : std::string("Global");
                         });

}  // namespace quarrodb_aws_test
}  // namespace quarro::auth
