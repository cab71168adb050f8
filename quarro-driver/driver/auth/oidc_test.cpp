// The OIDC mechanism without a server: the factory's checks, the allowed hosts, the token cache
// and its generations, the refresh attempt, the built-in provider choice, and the built-in
// callbacks against loopback metadata servers.

#include "quarro-driver/driver/auth/oidc.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/thread_annotations.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/options/client_options.h"

namespace quarro::auth {
namespace oidc_test {

using CallbackResult = base::Result<std::optional<OIDCCredential>>;

// A handle with an address and a token generation, and no wire: only paths that fail or finish
// before any command reach it.
class FakeConn final : public qnet::ReadWriteCloser, public qnet::Describer {
 public:
  explicit FakeConn(std::string address) : address_(std::move(address)) {}
  // Read and Write both fail with a plain error, so a path that does reach the wire ends in an
  // error a test can see, not in a wait.
  base::Result<std::vector<uint8_t>> Read(const base::Context&) override {
    return std::unexpected(base::New("no wire"));
  }
  base::Error Write(const base::Context&, std::span<const uint8_t>) override {
    return base::New("no wire");
  }
  base::Error Close() override { return nullptr; }
  std::string Address() const override { return address_; }
  description::Server Description() const override { return {}; }
  int64_t DriverConnectionID() const override { return 0; }
  // The address doubles as the ID, so handles made with the same address differ only in their
  // token generation.
  std::string ID() const override { return address_; }
  uint64_t OIDCTokenGenID() const override { return gen_; }
  std::optional<int64_t> ServerConnectionID() const override { return std::nullopt; }
  void SetOIDCTokenGenID(uint64_t id) override { gen_ = id; }
  bool Stale() const override { return false; }

 private:
  std::string address_;
  // 0 marks a handle that never fetched a token. A callback run through getAccessToken stamps a
  // generation here, and a successful invalidation puts it back to 0.
  uint64_t gen_ = 0;
};

// The default address is one that the default allowed hosts accept, so tests about other matters
// are not refused for their host.
std::shared_ptr<qnet::Connection> Conn(std::string address = "localhost:27017") {
  return qnet::NewConnection(std::make_shared<FakeConn>(std::move(address)));
}

// A function that returns a value cannot use ASSERT, so a failed creation is recorded and the
// caller gets null.
std::shared_ptr<OIDCAuthenticator> Make(Cred cred) {
  auto a = NewOIDCAuthenticator(cred, options::DefaultHTTPClient());
  EXPECT_TRUE(a) << a.error().Message();
  return a ? *a : nullptr;
}

// The token is copied into the callback, but the counter is held by pointer and must outlive it.
// Pass no counter when the number of runs does not matter.
OIDCCallback Returning(std::string token, int* calls = nullptr) {
  return [token, calls](const base::Context&, const OIDCArgs&) -> CallbackResult {
    if (calls != nullptr) ++*calls;
    return OIDCCredential{.AccessToken = token};
  };
}

TEST(OIDCFactory, ChecksTheCredential) {
  const OIDCCallback cb = Returning("t");
  struct Case {
    const char* name;
    std::string source;
    std::string password;
    std::map<std::string, std::string> props;
    bool callback;
    // Empty means creation must succeed. Otherwise this is a prefix of the message, so the regexp
    // row need not pin the text that the regexp library adds.
    std::string error;
  };
  // The rows pin two rules about ENVIRONMENT: these checks ignore its case, and the message quotes
  // it as the user wrote it, so "Azure" and "GCP" come back with their capitals. A value outside
  // the known ones, such as "aws", passes here even with a callback.
  const Case cases[] = {
      {"external source", "$external", "", {}, true, ""},
      {"other source", "admin", "", {}, true, "QUARRODB-OIDC source must be empty or $external"},
      {"password", "", "pw", {}, true, "password cannot be specified for \"QUARRODB-OIDC\""},
      {"azure without resource",
       "",
       "",
       {{"ENVIRONMENT", "azure"}},
       false,
       R"("TOKEN_RESOURCE" must be specified for "azure" "ENVIRONMENT")"},
      {"Azure written with a capital",
       "",
       "",
       {{"ENVIRONMENT", "Azure"}},
       false,
       R"("TOKEN_RESOURCE" must be specified for "Azure" "ENVIRONMENT")"},
      {"gcp with an empty resource",
       "",
       "",
       {{"ENVIRONMENT", "gcp"}, {"TOKEN_RESOURCE", ""}},
       false,
       ""},
      {"gcp with a callback",
       "",
       "",
       {{"ENVIRONMENT", "GCP"}, {"TOKEN_RESOURCE", "r"}},
       true,
       R"(OIDC callbacks are not allowed for "GCP" "ENVIRONMENT")"},
      {"k8s with a callback",
       "",
       "",
       {{"ENVIRONMENT", "k8s"}},
       true,
       R"(OIDC callbacks are not allowed for "k8s" "ENVIRONMENT")"},
      {"test with a callback",
       "",
       "",
       {{"ENVIRONMENT", "test"}},
       true,
       R"(OIDC callbacks are not allowed for "test" "ENVIRONMENT")"},
      {"another environment is not examined", "", "", {{"ENVIRONMENT", "aws"}}, true, ""},
      {"an allowed host that does not compile",
       "",
       "",
       {{"ALLOWED_HOSTS", "a,(b"}},
       true,
       "error parsing regexp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cred cred;
    cred.Source = c.source;
    cred.Password = c.password;
    cred.Props = c.props;
    if (c.callback) cred.OIDCHumanCallback = cb;
    // Goes through the factory by mechanism name, not straight to NewOIDCAuthenticator as Make
    // does, so the name itself must be known there too.
    auto a = CreateAuthenticator("QUARRODB-OIDC", cred, options::DefaultHTTPClient());
    if (c.error.empty()) {
      EXPECT_TRUE(a) << a.error().Message();
    } else {
      // This must stop the test on failure, because the lines below read the error, which a
      // successful result does not have.
      ASSERT_FALSE(a);
      EXPECT_TRUE(a.error().Message().starts_with(c.error)) << a.error().Message();
      // Comparing for equality checks both directions: the "admin" row must carry the auth Error
      // type, and a password, environment or regexp failure that gained it would fail as well.
      bool typed = base::As<Error>(a.error()) != nullptr;
      EXPECT_EQ(typed, c.source == "admin") << "only the source error is an auth error";
    }
  }
}

TEST(OIDCAllowedHosts, GlobsAndDefaults) {
  struct Case {
    const char* allowed;  // null: the defaults
    const char* address;
    bool ok;
  };
  // A glob turns into an anchored pattern: "*.example.quarrodb.com" becomes
  // ^.*[.]example[.]quarrodb[.]com(:\d+)?$. So "sub.example.quarrodb.com:27017" matches,
  // "example.quarrodb.com" lacks the dot before "example", ":270x" fails at the x, and
  // "subXexample..." shows that a dot matches only a dot. A comma separates patterns, and one
  // match is enough.
  const Case cases[] = {
      {"*.example.quarrodb.com", "sub.example.quarrodb.com", true},
      {"*.example.quarrodb.com", "sub.example.quarrodb.com:27017", true},
      {"*.example.quarrodb.com", "example.quarrodb.com", false},
      {"*.example.quarrodb.com", "sub.example.quarrodb.com:270x", false},
      {"*.example.quarrodb.com", "subXexample.quarrodb.com.evil.test", false},
      {"a.test,b.test", "b.test:1", true},
      {"a.test", "aXtest", false},
      {"", "", true},
      {nullptr, "localhost:27017", true},
      {nullptr, "127.0.0.1", true},
      {nullptr, "[::1]:27017", true},
      {nullptr, "::1", true},
      {nullptr, "db.cluster.quarrodb.net:27017", true},
      {nullptr, "db.quarrodbgov.net", true},
      {nullptr, "db.quarrodb.com", true},
      {nullptr, "quarrodb.net", false},
      {nullptr, "db.example.test:27017", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allowed ? c.allowed : "(defaults)") + " " + c.address);
    Cred cred;
    // Leaving the property out selects the default list, which is not the same as setting it, so
    // null must not be stored as a value.
    if (c.allowed) cred.Props["ALLOWED_HOSTS"] = c.allowed;
    cred.OIDCHumanCallback = Returning("t");
    auto a = Make(cred);
    auto conn = Conn(c.address);
    // The method returns an error, and no error means the address is allowed, hence the negation.
    EXPECT_EQ(!a->validateConnectionAddressWithAllowedHosts(conn.get()), c.ok);
  }
}

TEST(OIDCAllowedHosts, TheHumanFlowRefusesBeforeTheCallback) {
  int calls = 0;
  Cred cred;
  cred.Props["ALLOWED_HOSTS"] = "*.example.quarrodb.com";
  cred.OIDCHumanCallback = Returning("t", &calls);
  auto a = Make(cred);
  // The bare domain is the near miss: the glob asks for something and a dot in front of "example",
  // and the port does not help.
  auto conn = Conn("example.quarrodb.com:27017");
  AuthConfig cfg;
  cfg.Connection = conn.get();
  base::Error err = a->Auth(base::Context(), cfg);
  ASSERT_TRUE(err);
  // The message lists the compiled patterns, not the globs the user wrote, so a change to the glob
  // translation changes this text too.
  EXPECT_EQ(err.Message(),
            R"(address "example.quarrodb.com:27017" not allowed by "ALLOWED_HOSTS": )"
            R"([^.*[.]example[.]quarrodb[.]com(:\d+)?$])");
  EXPECT_NE(base::As<Error>(err), nullptr);
  // The host check has to come before the callback, or a token would be requested on behalf of a
  // host that is not allowed.
  EXPECT_EQ(calls, 0);
}

// One cache is taken through two generations by three handles. Each step relies on the state the
// step before it left, so the order of the blocks matters.
TEST(OIDCTokenCache, GenerationsDecideWhoMayInvalidate) {
  int calls = 0;
  Cred cred;
  cred.OIDCMachineCallback = [&calls](const base::Context&, const OIDCArgs&) -> CallbackResult {
    ++calls;
    return OIDCCredential{.AccessToken = "token-" + std::to_string(calls)};
  };
  auto a = Make(cred);
  auto c1 = Conn(), c2 = Conn(), fresh = Conn();
  // Calls getAccessToken directly because a full Auth would go on to send the token, and these
  // handles have no wire.
  auto get = [&](qnet::Connection* c) {
    auto t = a->getAccessToken(base::Context(), c, OIDCArgs{}, cred.OIDCMachineCallback);
    EXPECT_TRUE(t);
    return t ? *t : "";
  };

  EXPECT_EQ(get(c1.get()), "token-1");
  EXPECT_EQ(c1->describer()->OIDCTokenGenID(), 1u);
  EXPECT_EQ(get(c2.get()), "token-1") << "a cached token is handed out without a callback";
  // A cache hit does not stamp the handle. Only the handle whose call ran the callback gets the
  // new generation, so c2 still counts as one that never fetched.
  EXPECT_EQ(c2->describer()->OIDCTokenGenID(), 0u);

  // A handle that never fetched (generation 0) clears the cache.
  a->invalidateAccessToken(fresh.get());
  EXPECT_EQ(a->AccessTokenForTest(), "");
  // The cache is empty now, so this call runs the callback a second time, and this time c2 is the
  // handle that gets stamped.
  EXPECT_EQ(get(c2.get()), "token-2");
  EXPECT_EQ(c2->describer()->OIDCTokenGenID(), 2u);

  // c1 fetched an older token: it leaves the newer one alone.
  a->invalidateAccessToken(c1.get());
  // c1 holds generation 1 and the cache is at 2. Without this comparison, a late failure on an old
  // connection would throw away a token that another one has just fetched.
  EXPECT_EQ(a->AccessTokenForTest(), "token-2");
  EXPECT_EQ(c1->describer()->OIDCTokenGenID(), 1u);

  // c2 fetched the current one: it clears it and its generation returns to 0.
  a->invalidateAccessToken(c2.get());
  EXPECT_EQ(a->AccessTokenForTest(), "");
  EXPECT_EQ(c2->describer()->OIDCTokenGenID(), 0u);
  // Clearing the cache does not turn the counter back. If it did, a new token could get a number
  // that an older handle still holds, and that handle could then clear it.
  EXPECT_EQ(a->TokenGenIDForTest(), 2u);
  EXPECT_EQ(calls, 2);

  // SetAccessToken fills the cache without a new generation.
  a->SetAccessToken("stored");
  // The stored token is served as a cache hit: the callback does not run, so the counter stays at
  // 2.
  EXPECT_EQ(get(c1.get()), "stored");
  EXPECT_EQ(a->TokenGenIDForTest(), 2u);
}

TEST(OIDCTokenCache, AFailedRefreshFallsBackSilently) {
  std::vector<std::optional<std::string>> seen;
  // The scripted answers, in call order: the refresh attempt is refused, then the plain attempt
  // succeeds.
  const std::vector<CallbackResult> answers = {
      std::unexpected(base::New("refresh refused")),
      OIDCCredential{.AccessToken = "fresh", .RefreshToken = "r2"},
  };
  OIDCCallback cb = [&](const base::Context&, const OIDCArgs& args) -> CallbackResult {
    seen.push_back(args.RefreshToken);
    // The push comes first, so the first call sees size 1 and takes answer 0, and the second sees
    // size 2 and takes answer 1.
    return answers[seen.size() - 1];
  };
  Cred cred;
  cred.OIDCHumanCallback = cb;
  auto a = Make(cred);
  auto conn = Conn();
  // The refresh token is passed in by hand, which gives the state of a later human login without
  // having to run a first one.
  auto token =
      a->getAccessToken(base::Context(), conn.get(),
                        OIDCArgs{.Version = 1, .IDPInfo = IDPInfo{}, .RefreshToken = "r1"}, cb);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(*token, "fresh");
  // The second call must come without the refresh token, otherwise the callback would be asked to
  // repeat the attempt that has just failed.
  EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"r1", std::nullopt}));
  // Two callback runs but one generation: the counter moves when a token is obtained, not when the
  // callback is called.
  EXPECT_EQ(conn->describer()->OIDCTokenGenID(), 1u);
}

TEST(OIDCTokenCache, CallbackFailuresAreReturnedWithoutTheToken) {
  Cred cred;
  // A credential with no callback and no environment can still be created. The callback is handed
  // to getAccessToken below instead.
  auto a = Make(cred);
  auto conn = Conn();
  // This callback reports success yet holds no credential, a case that must become an error and
  // not an empty token.
  OIDCCallback none = [](const base::Context&, const OIDCArgs&) -> CallbackResult {
    return std::nullopt;
  };
  auto t = a->getAccessToken(base::Context(), conn.get(), OIDCArgs{}, none);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "OIDC callback returned nil credential with no specified error");
  base::Error cause = base::New("provider down");
  OIDCCallback failing = [cause](const base::Context&, const OIDCArgs&) -> CallbackResult {
    return std::unexpected(cause);
  };
  t = a->getAccessToken(base::Context(), conn.get(), OIDCArgs{}, failing);
  ASSERT_FALSE(t);
  // Is looks for the cause inside the error, so the callback's own failure must stay reachable
  // even if text is wrapped around it.
  EXPECT_TRUE(base::Is(t.error(), cause));
  // Neither failure may advance the counter, since no token was obtained.
  EXPECT_EQ(a->TokenGenIDForTest(), 0u);
}

TEST(OIDCProvider, TheEnvironmentChoosesTheBuiltInCallback) {
  struct Case {
    std::map<std::string, std::string> props;
    std::string error;
  };
  // "Azure" gets past the factory, whose check ignores case, but the choice of provider is
  // case-sensitive, so it ends as not supported. The "test" environment likewise passes the
  // factory and has no built-in provider.
  const Case cases[] = {
      {{}, "no OIDC callback provided"},
      {{{"ENVIRONMENT", "Azure"}, {"TOKEN_RESOURCE", "r"}},
       R"(error getting built-in OIDC provider: "ENVIRONMENT" "Azure" not supported for QUARRODB-OIDC)"},
      {{{"ENVIRONMENT", "test"}},
       R"(error getting built-in OIDC provider: "ENVIRONMENT" "test" not supported for QUARRODB-OIDC)"},
      {{{"ENVIRONMENT", "k8s"}}, R"(error reading OIDC token from "/nonexistent/token": )"},
  };
  // Points the k8s row at a file that does not exist. The path in its error then proves both that
  // the k8s callback was chosen and that it read this variable.
  setenv("AZURE_FEDERATED_TOKEN_FILE", "/nonexistent/token", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Cred cred;
    cred.Props = c.props;
    auto a = Make(cred);
    auto conn = Conn();
    AuthConfig cfg;
    cfg.Connection = conn.get();
    // Each row must fail before a command is sent, otherwise the error would be the handle's "no
    // wire".
    base::Error err = a->Auth(base::Context(), cfg);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.error)) << err.Message();
  }
  unsetenv("AZURE_FEDERATED_TOKEN_FILE");
}

TEST(OIDCSpeculation, OnlyWithACachedToken) {
  Cred cred;
  cred.OIDCMachineCallback = Returning("t");
  auto a = Make(cred);
  auto none = a->CreateSpeculativeConversation();
  ASSERT_TRUE(none);
  // A successful result holding null means there is nothing to speculate with. It is not a
  // failure, so the caller can go on without speculation.
  EXPECT_EQ(*none, nullptr);

  a->SetAccessToken("cached");
  auto conv = a->CreateSpeculativeConversation();
  ASSERT_TRUE(conv && *conv);
  auto first = (*conv)->FirstMessage();
  ASSERT_TRUE(first);
  // The expected message is built by hand and compared byte by byte, so the order of the fields
  // counts as well as their values.
  std::vector<uint8_t> want;
  int32_t at = bsoncore::AppendDocumentStart(want);
  bsoncore::AppendInt32Element(want, "saslStart", 1);
  bsoncore::AppendStringElement(want, "mechanism", "QUARRODB-OIDC");
  bsoncore::AppendBinaryElement(want, "payload", 0x00, jwtStepRequest("cached"));
  bsoncore::AppendStringElement(want, "db", "$external");
  (void)bsoncore::AppendDocumentEnd(want, at);
  EXPECT_EQ(*first, want);
  // {} for an empty user name.
  EXPECT_EQ(principalStepRequest(""), (std::vector<uint8_t>{5, 0, 0, 0, 0}));
}

// A metadata endpoint on 127.0.0.1 that records each request's target and headers.
class MetadataServer {
 public:
  struct Seen {
    std::string target;
    httplib::Headers headers;
  };
  // Binding before the thread starts makes the port known before URL() is used, and waiting for
  // is_running keeps a test from sending a request or stopping the server too early. Both base
  // URLs then point here, for Azure and GCP alike, and the destructor does not put them back.
  MetadataServer() {
    // The pattern takes any path, so a wrongly built target is recorded and shows up in the test's
    // comparison instead of as a 404.
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // Handlers run on the server's own threads while the test thread calls Answer and seen, so
      // the answer and the record share one lock.
      base::MutexLock lock(mu_);
      seen_.push_back({req.target, req.headers});
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    SetOIDCMetadataBaseURLsForTest(URL(), URL());
  }
  ~MetadataServer() {
    // stop makes listen_after_bind return, which lets join finish. Both must happen before the
    // members that the handler uses are destroyed.
    server_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The answer stays in force for later requests until it is replaced. Status and body change
  // under one lock, so a request cannot get the old one with the new other.
  void Answer(int status, std::string body) {
    base::MutexLock lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy, so the caller can walk through it without holding the lock.
  std::vector<Seen> seen() {
    base::MutexLock lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  base::Mutex mu_;
  int status_ GUARDED_BY(mu_) = 200;
  std::string body_ GUARDED_BY(mu_);
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

std::string HeaderOf(const httplib::Headers& h, const std::string& name) {
  auto it = h.find(name);
  return it == h.end() ? "<none>" : it->second;
}

TEST(OIDCBuiltIn, AzureEscapesEveryTimeAndReadsTheExpiry) {
  MetadataServer server;
  server.Answer(200, R"({"access_token":"az-token","expires_on":"1700000000","x":1})");
  // Both arguments hold characters with a meaning in a query: an unescaped "&x=1" would add a
  // parameter of its own, and "?" and the space need escaping too.
  OIDCCallback cb = getAzureOIDCCallback("id&x=1", "api://res/a b?c", options::DefaultHTTPClient());
  // The same callback runs twice, because a value that was escaped in place would be escaped
  // again: "%3A" would turn into "%253A" in the second target.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    CallbackResult r = cb(base::Context(), OIDCArgs{});
    ASSERT_TRUE(r && *r) << (r ? "no credential" : r.error().Message());
    EXPECT_EQ((*r)->AccessToken, "az-token");
    ASSERT_TRUE((*r)->ExpiresAt);
    // The server sends expires_on as a string of Unix seconds, and the callback has to turn it
    // into a time.
    EXPECT_EQ((*r)->ExpiresAt->Unix(), 1700000000);
  }
  std::vector<MetadataServer::Seen> seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.target,
              "/metadata/identity/oauth2/token?api-version=2018-02-01"
              "&resource=api%3A%2F%2Fres%2Fa+b%3Fc&client_id=id%26x%3D1");
    EXPECT_EQ(HeaderOf(s.headers, "Metadata"), "true");
    EXPECT_EQ(HeaderOf(s.headers, "Accept"), "application/json");
  }
  // Without a user name there is no client_id.
  CallbackResult r =
      getAzureOIDCCallback("", "r", options::DefaultHTTPClient())(base::Context(), {});
  ASSERT_TRUE(r);
  // This is the third request recorded, after the two from the loop, so only the last entry is
  // looked at.
  EXPECT_EQ(server.seen().back().target,
            "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=r");
}

TEST(OIDCBuiltIn, AzureFailuresNeverShowTheBody) {
  MetadataServer server;
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // The rows go from the outside in: a bad status, a number where a string is wanted, a string
  // that is no integer, and JSON without its closing brace. Every body holds "secret-token".
  const Case cases[] = {
      {500, "secret-token",
       "failed to get a valid response from Azure Identity Provider, http code: 500"},
      {200, R"({"access_token":"secret-token","expires_on":17})",
       "failed parsing result from Azure Identity Provider: expires_on is not a string"},
      {200, R"({"access_token":"secret-token","expires_on":"soon"})",
       "failed parsing result from Azure Identity Provider: expires_on is not an integer"},
      {200, R"({"access_token":"secret-token")",
       "failed parsing result from Azure Identity Provider: the body is not valid JSON"},
  };
  OIDCCallback cb = getAzureOIDCCallback("", "r", options::DefaultHTTPClient());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    server.Answer(c.status, c.body);
    CallbackResult r = cb(base::Context(), OIDCArgs{});
    ASSERT_FALSE(r);
    // The exact comparison is what keeps the body out of the message; a prefix check would let a
    // token appended at the end go unnoticed.
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_NE(base::As<Error>(r.error()), nullptr);
  }
  // Moves the endpoint to a port where no listener is expected, so the request itself fails and no
  // status arrives. The callback made before this is not reused.
  SetOIDCMetadataBaseURLsForTest("http://127.0.0.1:1", "http://127.0.0.1:1");
  CallbackResult r =
      getAzureOIDCCallback("", "r", options::DefaultHTTPClient())(base::Context(), {});
  ASSERT_FALSE(r);
  // Only the prefix is fixed, since the rest describes the connection failure.
  EXPECT_TRUE(
      r.error().Message().starts_with("error getting access token from Azure Identity Provider: "))
      << r.error().Message();
}

TEST(OIDCBuiltIn, GCPEscapesEveryTimeAndTakesTheBodyAsTheToken) {
  MetadataServer server;
  server.Answer(200, "gcp.token.value");
  OIDCCallback cb =
      getGCPOIDCCallback("https://aud.example.test/x?y=1", options::DefaultHTTPClient());
  // Two runs for the same reason as with Azure: the audience must be escaped afresh from its
  // original form each time.
  for (int i = 0; i < 2; ++i) {
    CallbackResult r = cb(base::Context(), OIDCArgs{});
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->AccessToken, "gcp.token.value");
    // The body is the bare token with no expiry beside it, so none may be reported.
    EXPECT_FALSE((*r)->ExpiresAt);
  }
  for (const auto& s : server.seen()) {
    EXPECT_EQ(s.target,
              "/computeMetadata/v1/instance/service-accounts/default/identity"
              "?audience=https%3A%2F%2Faud.example.test%2Fx%3Fy%3D1");
    EXPECT_EQ(HeaderOf(s.headers, "Metadata-Flavor"), "Google");
  }
  // The same callback now meets a failure. Its body must not be taken for a token, nor appear in
  // the error.
  server.Answer(404, "secret");
  CallbackResult r = cb(base::Context(), OIDCArgs{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to get a valid response from GCP Identity Provider, http code: 404");
}

TEST(OIDCBuiltIn, KubernetesReadsTheFirstNamedFileUntrimmed) {
  // The process ID in the name keeps test processes running at the same time out of each other's
  // files.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tandry-oidc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // file before the callback reads them. The newline is there to show that it is not trimmed.
  std::ofstream(dir / "azure") << "azure-token\n";
  std::ofstream(dir / "aws") << "aws-token";
  struct Case {
    const char* azure;
    const char* aws;
    std::string token;
  };
  // These strings must outlive the table below, which keeps only pointers into them.
  const std::string az = (dir / "azure").string(), aw = (dir / "aws").string();
  const Case cases[] = {
      {az.c_str(), aw.c_str(), "azure-token\n"},
      {"", aw.c_str(), "aws-token"},
  };
  for (const Case& c : cases) {
    setenv("AZURE_FEDERATED_TOKEN_FILE", c.azure, 1);
    setenv("AWS_WEB_IDENTITY_TOKEN_FILE", c.aws, 1);
    CallbackResult r = k8sOIDCCallback(base::Context(), OIDCArgs{});
    ASSERT_TRUE(r && *r) << (r ? "" : r.error().Message());
    EXPECT_EQ((*r)->AccessToken, c.token);
  }
  // The Azure variable keeps its value from the last row, so the AWS path is the one that is read
  // and named in the error.
  setenv("AWS_WEB_IDENTITY_TOKEN_FILE", (dir / "missing").c_str(), 1);
  CallbackResult r = k8sOIDCCallback(base::Context(), OIDCArgs{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "error reading OIDC token from \"" + (dir / "missing").string() +
                                     "\": open " + (dir / "missing").string() +
                                     ": No such file or directory");
  // The environment belongs to the whole process, so both variables are removed before another
  // test can pick them up.
  unsetenv("AZURE_FEDERATED_TOKEN_FILE");
  unsetenv("AWS_WEB_IDENTITY_TOKEN_FILE");
  std::filesystem::remove_all(dir);
}

TEST(OIDCConvert, TheClientCallbackSeesTheSameArgumentsAndResult) {
  std::optional<options::OIDCArgs> seen;
  ClientOIDCCallback client =
      [&](const base::Context&,
          const options::OIDCArgs& args) -> base::Result<std::optional<options::OIDCCredential>> {
    seen = args;
    return options::OIDCCredential{
        .AccessToken = "t", .ExpiresAt = base::Time::Unix(5, 0), .RefreshToken = "r"};
  };
  // The wrapper copies arguments one way and the result the other. Each field below has its own
  // value, so two fields swapped in the conversion would show.
  OIDCCallback cb = ConvertOIDCCallback(client);
  CallbackResult r =
      cb(base::Context(),
         OIDCArgs{.Version = 1,
                  .IDPInfo = IDPInfo{.Issuer = "i", .ClientID = "c", .RequestScopes = {"s"}},
                  .RefreshToken = "old"});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->AccessToken, "t");
  EXPECT_EQ((*r)->ExpiresAt->Unix(), 5);
  EXPECT_EQ((*r)->RefreshToken, "r");
  ASSERT_TRUE(seen && seen->IDPInfo);
  EXPECT_EQ(seen->Version, 1);
  EXPECT_EQ(seen->IDPInfo->Issuer, "i");
  EXPECT_EQ(seen->IDPInfo->ClientID, "c");
  EXPECT_EQ(seen->IDPInfo->RequestScopes, std::vector<std::string>{"s"});
  EXPECT_EQ(seen->RefreshToken, "old");
  // No client callback must convert to no callback. A wrapper around nothing would look like a
  // configured callback and fail only when called.
  EXPECT_FALSE(ConvertOIDCCallback(nullptr));
}

}  // namespace oidc_test
}  // namespace quarro::auth
