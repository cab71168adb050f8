/*
 * Exercises the credential providers, both alone and inside the chain made by
 * NewAWSCredentialProvider, against loopback HTTP servers that record what they receive. The
 * fixture runs one server for each remote service, points the endpoints at them and clears the AWS
 * variables around every test. A test scripts a reply with Answer, calls a provider or a chain,
 * then checks the result and often the recorded requests. Expiry is judged on a manual clock that
 * tests advance instead of waiting. Environment and endpoints belong to the whole process, so
 * these tests must not run concurrently within one process.
 */
#include "quarro-driver/internal/credproviders/providers.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "quarro-driver/driver/auth/creds/awscreds.h"
#include "quarro-driver/internal/credproviders/closed_endpoints_for_test.h"
#include "quarro-driver/internal/credproviders/endpoints.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "testsupport/x509_for_test.h"

namespace quarro::credproviders {
namespace providers_test {

// Nothing in this binary may reach the real endpoints.
const bool kClosed = (UseClosedLoopbackEndpointsForTest(), true);

// The expiry window for providers that a test constructs itself; the chains are built without
// being given one here.
constexpr base::Duration kWindow = std::chrono::minutes(5);

// A copy of the parts of a request that tests inspect, since httplib's own request object is gone
// once the reply has been sent.
struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  httplib::Headers headers;
};

// A loopback stand-in for one endpoint: answers every request with handler and records it.
class FakeEndpoint {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP, or HTTPS with the given certificate files.
  explicit FakeEndpoint(const std::string& cert = "", const std::string& key = "") {
    // The certificate argument alone decides between the two kinds of server; without one, key is
    // ignored.
    if (cert.empty()) {
      server_ = std::make_unique<httplib::Server>();
    } else {
      server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    }
    // The callback holds this, so the endpoint has to stay at its address for as long as the
    // server runs.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      // The handler is copied under the lock and called after its release. A slow handler
      // therefore does not block seen() or Answer, and one that calls them does not deadlock.
      Handler h;
      {
        base::MutexLock lock(mu_);
        seen_.push_back({req.method, req.target, req.headers});
        h = handler_;
      }
      // A request that arrives before any Answer is recorded all the same.
      if (h) h(req, res);
    };
    // Any path, also one holding a decoded newline.
    const char* kAny = R"([\s\S]*)";
    // GET, PUT and POST are the methods the providers send, so only these are routed and recorded.
    server_->Get(kAny, record);
    server_->Put(kAny, record);
    server_->Post(kAny, record);
    // Binding in the constructor makes the port known before Base() is first called. The system
    // picks a free port, so several servers, and several test processes, can run side by side.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The wait that follows makes sure the server is running before the constructor returns, so
    // that neither a test's first request nor the destructor's stop() comes too early.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeEndpoint() {
    // stop() makes listen_after_bind return, which ends the thread. The join must come before the
    // members are destroyed, since the thread still uses server_.
    server_->stop();
    thread_.join();
  }

  // Applies to requests that arrive from now on. Handlers often capture a test's locals by
  // reference, so no request may arrive after those locals are gone.
  void Answer(Handler h) {
    base::MutexLock lock(mu_);
    handler_ = std::move(h);
  }
  // Returns a copy, so the caller can walk through it while the server goes on recording.
  std::vector<Seen> seen() {
    base::MutexLock lock(mu_);
    return seen_;
  }
  // The scheme is not derived from the server's kind: for an endpoint made with a certificate the
  // caller has to pass "https".
  std::string Base(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  // Holds either kind of server, as httplib's SSLServer derives from Server.
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  base::Mutex mu_;
  // The test's thread writes it through Answer while server threads read it, hence the lock.
  Handler handler_ GUARDED_BY(mu_);
  std::vector<Seen> seen_ GUARDED_BY(mu_);
};

// Token and role name go out as JSON type too, which does no harm: the providers do not look at
// the content type.
void Reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
}

// A test CA and a server certificate for 127.0.0.1 written to a temporary directory, for the STS
// stand-in; the client's HTTP client trusts that CA.
class TestPki {
 public:
  TestPki() {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/credproviders_test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    testsupport::CertAndKey ca = testsupport::MakeCertificate("Test CA", nullptr, 1);
    testsupport::CertAndKey leaf =
        testsupport::MakeCertificate("127.0.0.1", &ca, 2, {{"subjectAltName", "IP:127.0.0.1"}});
    Write("ca.pem", ca.CertPem());
    Write("server.pem", leaf.CertPem());
    Write("server.key", leaf.KeyPem());
  }
  // Also removes the token files that tests add through Write.
  ~TestPki() { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const {
    // The temporary stream is closed at the end of this statement, so the content can be read by
    // the time the path is returned.
    std::ofstream(Path(name), std::ios::binary) << content;
    return Path(name);
  }

 private:
  std::string dir_;
};

// Every variable the providers read by default. One that is added to a provider belongs here too,
// or a value inherited from the developer's shell could decide a test's outcome.
const char* const kAwsVariables[] = {"AWS_ACCESS_KEY_ID",
                                     "AWS_SECRET_ACCESS_KEY",
                                     "AWS_SESSION_TOKEN",
                                     "AWS_ROLE_ARN",
                                     "AWS_WEB_IDENTITY_TOKEN_FILE",
                                     "AWS_ROLE_SESSION_NAME",
                                     "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"};

class ProvidersTest : public ::testing::Test {
 protected:
  // Starts from an empty environment, whatever the process inherited, and replaces the closed
  // addresses with those of this fixture's servers.
  void SetUp() override {
    for (const char* v : kAwsVariables) unsetenv(v);
    SetEndpointsForTest(
        Endpoints{.STS = sts_.Base("https"), .ECS = ecs_.Base(), .EC2 = ec2_.Base()});
  }
  // The servers stop only when the fixture's members are destroyed, after this call, so the
  // endpoints are turned away from them first.
  void TearDown() override {
    for (const char* v : kAwsVariables) unsetenv(v);
    UseClosedLoopbackEndpointsForTest();
  }

  // Total over the three servers since this test began, as each test gets a new fixture with
  // servers of its own.
  size_t Requests() { return sts_.seen().size() + ecs_.seen().size() + ec2_.seen().size(); }

  // The chain as the AWS mechanism makes it, with a static provider of the given keys.
  base::Result<credentials::Value> FromChain(std::string id, std::string secret,
                                             std::string token = "") {
    // The static provider is put in even when its keys are incomplete; it then fails its check and
    // the chain moves on. Each call builds a new chain, so no cached credentials carry over from
    // an earlier one.
    auto static_provider =
        std::make_shared<StaticProvider>(credentials::Value{.AccessKeyID = std::move(id),
                                                            .SecretAccessKey = std::move(secret),
                                                            .SessionToken = std::move(token)});
    creds::AWSCredentialProvider p =
        creds::NewAWSCredentialProvider(http_, {static_provider}, clock_);
    return p.Cred->GetWithContext(base::Context());
  }

  // Container-style credentials expiring at `expires`.
  static std::string KeyedJSON(const std::string& id, base::Time expires) {
    // Secret and token are fixed, and only id and expiry vary. "Code" is a member that DecodeKeyed
    // does not read, which shows that extra members are tolerated. The id is inserted unescaped
    // and must not contain quotes.
    return R"({"AccessKeyId":")" + id + R"(","SecretAccessKey":"sk","Token":"tok","Expiration":")" +
           expires.FormatRFC3339() + R"(","Code":"Success"})";
  }

  // Must be declared before sts_ and http_: members are built in this order, and those two are
  // given the paths of certificate files that this constructor writes.
  TestPki pki_;
  FakeEndpoint sts_{pki_.Path("server.pem"), pki_.Path("server.key")};
  FakeEndpoint ecs_;
  FakeEndpoint ec2_;
  std::shared_ptr<options::HTTPClient> http_ =
      std::make_shared<options::HTTPClient>(httputil::Transport{.CAFile = pki_.Path("ca.pem")});
  // Begins at the present time, and tests then move it on with Advance.
  base::ManualClock clock_{base::Time::Now()};
};

// Each case sets its own environment, asks a new chain and compares the provider that answered
// together with its key id. The requests flag tells whether a server was contacted on the way.
TEST_F(ProvidersTest, ChainOrder) {
  // The container server answers in every case, so the first case, which sets the container
  // variable as well, would show a request if the chain went further than the static provider.
  ecs_.Answer([&](const httplib::Request&, httplib::Response& res) {
    Reply(res, 200, KeyedJSON("ECSKEY", clock_.Now().Add(std::chrono::hours(1))));
  });
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    std::string id, secret;
    std::string want;  // "<provider>/<key id>" or the error text
    bool requests;
  };
  std::vector<Case> cases = {
      {"connection keys: no variable read, no request",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"},
        {"AWS_SECRET_ACCESS_KEY", "s"},
        {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/c"}},
       "CONNKEY",
       "secret",
       "StaticProvider/CONNKEY",
       false},
      {"user without password falls through to the environment",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "CONNKEY",
       "",
       "EnvProvider/ENVKEY",
       false},
      {"password without user falls through too",
       {{"AWS_ACCESS_KEY_ID", "ENVKEY"}, {"AWS_SECRET_ACCESS_KEY", "s"}},
       "",
       "secret",
       "EnvProvider/ENVKEY",
       false},
      {"session token alone fails the environment check; the container answers",
       {{"AWS_SESSION_TOKEN", "t"}, {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "/c"}},
       "",
       "",
       "ECSProvider/ECSKEY",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Wipes what the previous case has set, so the cases do not depend on their order.
    for (const char* v : kAwsVariables) unsetenv(v);
    for (auto [k, v] : c.env) setenv(k, v, 1);
    // The servers keep counting across cases, so each case compares with the count at its own
    // start.
    size_t before = Requests();
    base::Result<credentials::Value> v = FromChain(c.id, c.secret);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->ProviderName + "/" + v->AccessKeyID, c.want);
    EXPECT_EQ(Requests() > before, c.requests);
  }
}

// With no usable source the chain tries every provider and lists their errors in order: static,
// environment, web identity, container, instance metadata. The first two lines are equal because
// both providers use verify.
TEST_F(ProvidersTest, NothingConfiguredEndsWithTheLoopbackTransportError) {
  // Takes the fixture's servers out of play, so that the instance provider, which needs no
  // variable, meets a refused connection.
  UseClosedLoopbackEndpointsForTest();
  // A session token without the two keys must not count as credentials.
  setenv("AWS_SESSION_TOKEN", "t", 1);
  base::Result<credentials::Value> v = FromChain("", "");
  ASSERT_FALSE(v);
  const std::string port = std::to_string(ClosedLoopbackPortForTest());
  EXPECT_EQ(v.error().Message(),
            "NoCredentialProviders: no valid providers in chain\n"
            "caused by: failed to retrieve ACCESS_KEY_ID and SECRET_ACCESS_KEY\n"
            "failed to retrieve ACCESS_KEY_ID and SECRET_ACCESS_KEY\n"
            "AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are missing\n"
            "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is missing\n"
            "Put \"http://127.0.0.1:" +
                port + "/latest/api/token\": Couldn't connect to server");
  // The fixture's servers are still running; zero shows that nothing was sent to them.
  EXPECT_EQ(Requests(), 0u);
}

// Eight threads race for the first Retrieve, once with complete keys and once without the secret.
// All must report the same result, good or bad.
TEST_F(ProvidersTest, StaticProviderChecksOnceUnderConcurrentFirstUse) {
  for (credentials::Value keys : {credentials::Value{.AccessKeyID = "a", .SecretAccessKey = "b"},
                                  credentials::Value{.AccessKeyID = "a"}}) {
    // Built anew for each set of keys, since one provider performs its check only once.
    StaticProvider p(keys);
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i] {
        base::Result<credentials::Value> v = p.Retrieve();
        // Each thread writes just its own element of a vector sized beforehand, so no lock is
        // needed; i is captured by value for the same reason.
        got[i] = v ? v->ProviderName : v.error().Message();
      });
    }
    for (auto& t : threads) t.join();
    for (const std::string& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(got[0], keys.SecretAccessKey.empty()
                          ? "failed to retrieve ACCESS_KEY_ID and SECRET_ACCESS_KEY"
                          : "StaticProvider");
    // Holds for the failed provider as well: static credentials do not expire.
    EXPECT_FALSE(p.IsExpired());
  }
}

// One provider object first succeeds and then, with the secret unset, must fail instead of
// returning what it read before.
TEST_F(ProvidersTest, EnvironmentIsReadOnEveryRetrieve) {
  EnvProvider p;
  EXPECT_TRUE(p.IsExpired());
  setenv("AWS_ACCESS_KEY_ID", "k1", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "s1", 1);
  setenv("AWS_SESSION_TOKEN", "t1", 1);
  base::Result<credentials::Value> v = p.Retrieve();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (credentials::Value{.AccessKeyID = "k1",
                                    .SecretAccessKey = "s1",
                                    .SessionToken = "t1",
                                    .ProviderName = "EnvProvider"}));
  EXPECT_FALSE(p.IsExpired());
  unsetenv("AWS_SECRET_ACCESS_KEY");
  EXPECT_EQ(p.Retrieve().error().Message(),
            "failed to retrieve ACCESS_KEY_ID and SECRET_ACCESS_KEY");
  // The failed call has reset the flag that the successful one set.
  EXPECT_TRUE(p.IsExpired());
}

// Returns the value still encoded as sent, or "<absent>", which tells a missing parameter from an
// empty one. In "/?a=1&b=2" the name "a" is found at 2, its value starts at 4 and the '&' at 5
// ends it, giving "1". For the last parameter no '&' is found, and substr stops at the end of the
// text.
std::string QueryValue(const std::string& target, const std::string& name) {
  size_t at = target.find(name + "=");
  if (at == std::string::npos) return "<absent>";
  at += name.size() + 1;
  return target.substr(at, target.find('&', at) - at);
}

// Takes one provider through missing variables, success, expiry, renewal, bad replies, an
// unreachable endpoint and a missing token file. Later steps build on the variables and the
// request count left by earlier ones, so their order matters.
TEST_F(ProvidersTest, WebIdentity) {
  // The added 0.75 checks that a fractional expiry is accepted. std::to_string writes six decimals
  // and no exponent, so the number enters the JSON in plain form.
  const double expires = static_cast<double>(clock_.Now().Unix() + 3600) + 0.75;
  sts_.Answer([&](const httplib::Request&, httplib::Response& res) {
    Reply(
        res, 200,
        R"({"AssumeRoleWithWebIdentityResponse":{"AssumeRoleWithWebIdentityResult":{"Credentials":)"
        R"({"AccessKeyId":"WIKEY","SecretAccessKey":"wisk","SessionToken":"wit","Expiration":)" +
            std::to_string(expires) + "}}}}");
  });
  // Missing variables, each combination.
  AssumeRoleProvider p(http_, kWindow, clock_);
  EXPECT_EQ(p.Retrieve().error().Message(),
            "AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN are missing");
  // The "&x=1" in the role is deliberate: unencoded, it would arrive as a separate parameter x,
  // which is checked for below.
  setenv("AWS_ROLE_ARN", "arn:aws:iam::1:role/r&x=1", 1);
  EXPECT_EQ(p.Retrieve().error().Message(),
            "AWS_ROLE_ARN is set, but AWS_WEB_IDENTITY_TOKEN_FILE is missing");
  unsetenv("AWS_ROLE_ARN");
  // The space and the newline in the token show that the file's content is sent whole and encoded,
  // as "tok%20en%0A".
  setenv("AWS_WEB_IDENTITY_TOKEN_FILE", pki_.Write("token", "tok en\n").c_str(), 1);
  EXPECT_EQ(p.Retrieve().error().Message(),
            "AWS_WEB_IDENTITY_TOKEN_FILE is set, but AWS_ROLE_ARN is missing");
  setenv("AWS_ROLE_ARN", "arn:aws:iam::1:role/r&x=1", 1);
  // The failed attempts have not set an expiry, so the provider is still at the zero time.
  EXPECT_TRUE(p.IsExpired());

  base::Result<credentials::Value> v = p.Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(*v, (credentials::Value{.AccessKeyID = "WIKEY",
                                    .SecretAccessKey = "wisk",
                                    .SessionToken = "wit",
                                    .ProviderName = "AssumeRoleProvider"}));
  EXPECT_FALSE(p.IsExpired());
  // An hour to the stated expiry less the window of five minutes leaves 55 minutes; one second
  // more is past that point.
  clock_.Advance(std::chrono::minutes(55) + std::chrono::seconds(1));  // inside the window
  EXPECT_TRUE(p.IsExpired());
  ASSERT_TRUE(p.Retrieve());

  std::vector<Seen> seen = sts_.seen();
  // The three calls with missing variables sent nothing, so only the two successful ones are on
  // record.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].headers.find("Accept")->second, "application/json");
  // Values are percent-encoded: they cannot add parameters, and the newline travels as %0A.
  EXPECT_EQ(QueryValue(seen[0].target, "Action"), "AssumeRoleWithWebIdentity");
  EXPECT_EQ(QueryValue(seen[0].target, "RoleArn"), "arn%3Aaws%3Aiam%3A%3A1%3Arole%2Fr%26x%3D1");
  EXPECT_EQ(QueryValue(seen[0].target, "WebIdentityToken"), "tok%20en%0A");
  EXPECT_EQ(QueryValue(seen[0].target, "Version"), "2011-06-15");
  EXPECT_EQ(QueryValue(seen[0].target, "x"), "<absent>");
  // Without a session name, a new UUID each time.
  std::string first = QueryValue(seen[0].target, "RoleSessionName");
  std::string second = QueryValue(seen[1].target, "RoleSessionName");
  // The text form of a UUID has 32 hex digits and four hyphens.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_NE(first, second);
  setenv("AWS_ROLE_SESSION_NAME", "mine", 1);
  ASSERT_TRUE(p.Retrieve());
  EXPECT_EQ(QueryValue(sts_.seen()[2].target, "RoleSessionName"), "mine");

  // One bad reply and the error expected for it. An empty want accepts any message, for the case
  // where the JSON parser supplies the wording.
  struct Bad {
    int status;
    std::string body;
    std::string want;
  };
  for (const Bad& b : std::vector<Bad>{
           {403, "{}", "response failure: 403 Forbidden"},
           {200, "{}", "failed to retrieve web identity keys"},
           {200, "not json", ""},
       }) {
    SCOPED_TRACE(b.body);
    sts_.Answer(
        [&](const httplib::Request&, httplib::Response& res) { Reply(res, b.status, b.body); });
    base::Result<credentials::Value> bad = p.Retrieve();
    ASSERT_FALSE(bad);
    if (!b.want.empty()) {
      EXPECT_EQ(bad.error().Message(), b.want);
    }
  }
  // A transport error names the URL without the token.
  SetEndpointsForTest(ClosedLoopbackEndpointsForTest());
  base::Result<credentials::Value> unreachable = p.Retrieve();
  ASSERT_FALSE(unreachable);
  // The search is for the encoded form, as the token stands in the URL. The '&' after REDACTED in
  // the next check shows that just the value was replaced and the following parameter is intact.
  EXPECT_EQ(unreachable.error().Message().find("tok%20en"), std::string::npos)
      << unreachable.error().Message();
  EXPECT_NE(unreachable.error().Message().find("WebIdentityToken=REDACTED&"), std::string::npos)
      << unreachable.error().Message();
  // The file is opened before any request is made, so the closed endpoint plays no part in this
  // error.
  setenv("AWS_WEB_IDENTITY_TOKEN_FILE", pki_.Path("no-such-file").c_str(), 1);
  EXPECT_EQ(p.Retrieve().error().Message(),
            "open " + pki_.Path("no-such-file") + ": No such file or directory");
}

TEST_F(ProvidersTest, WebIdentityTrustsOnlyTheConfiguredRoots) {
  setenv("AWS_ROLE_ARN", "arn", 1);
  setenv("AWS_WEB_IDENTITY_TOKEN_FILE", pki_.Write("token", "t").c_str(), 1);
  // This client is not given the test CA, so it cannot verify the server's certificate and the TLS
  // handshake fails.
  AssumeRoleProvider p(std::make_shared<options::HTTPClient>(), kWindow, clock_);
  base::Result<credentials::Value> v = p.Retrieve();
  ASSERT_FALSE(v);
  // The handshake fails before any HTTP data is sent, so the server never sees the token in the
  // URL.
  EXPECT_EQ(sts_.seen().size(), 0u);
}

// Runs one provider through good and bad replies from the container server, then checks the form
// of the first request.
TEST_F(ProvidersTest, Container) {
  ECSProvider p(http_, kWindow, clock_);
  EXPECT_EQ(p.Retrieve().error().Message(), "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI is missing");
  // The value has no leading slash but does have a query string: the provider must add the one and
  // leave the other unencoded.
  setenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "v2/credentials/abc?x=1", 1);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want;  // key id, or the error text; "*" for any error
  };
  const base::Time later = clock_.Now().Add(std::chrono::hours(1));
  std::vector<Case> cases = {
      {"good", 200, KeyedJSON("ECSKEY", later), "ECSKEY"},
      {"404", 404, "", "response failure: 404 Not Found"},
      {"empty", 200, "", "*"},
      {"bad JSON", 200, "{\"AccessKeyId\":", "*"},
      {"no keys", 200, "{}", "failed to retrieve ECS keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ecs_.Answer(
        [&](const httplib::Request&, httplib::Response& res) { Reply(res, c.status, c.body); });
    base::Result<credentials::Value> v = p.Retrieve();
    // A case that expects an error also fails here if the call succeeds, because its want is not
    // the key id.
    if (v) {
      EXPECT_EQ(v->AccessKeyID, c.want);
      EXPECT_EQ(v->SessionToken, "tok");
      EXPECT_EQ(v->ProviderName, "ECSProvider");
    } else if (c.want != "*") {
      EXPECT_EQ(v.error().Message(), c.want);
    } else {
      EXPECT_FALSE(v.error().Message().empty());
    }
  }
  // The base address, "/" and the variable exactly.
  Seen first = ecs_.seen().front();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/v2/credentials/abc?x=1");
  EXPECT_EQ(first.headers.find("Accept")->second, "application/json");
}

// Plays the metadata service's three steps, first with good replies and then with one thing wrong
// at a time.
TEST_F(ProvidersTest, InstanceMetadata) {
  // The trailing newline has to reach the server as %0A in the last request, since the name is
  // sent exactly as received.
  std::string role = "my-role\n";
  std::string creds_body;
  int token_status = 200;
  std::string token = "TOKEN";
  // The handler reads the locals above by reference at each request, so a case changes the replies
  // by assigning to them. Retrieve waits for its replies, so the assignments fall between
  // requests.
  ec2_.Answer([&](const httplib::Request& req, httplib::Response& res) {
    if (req.method == "PUT" && req.path == "/latest/api/token") {
      return Reply(res, token_status, token);
    }
    // Past the token step, a request without the right token gets 401, so a success proves that
    // both later requests carried it.
    if (req.get_header_value("X-aws-ec2-metadata-token") != "TOKEN") return Reply(res, 401, "");
    if (req.path == "/latest/meta-data/iam/security-credentials/") return Reply(res, 200, role);
    // Compares target, the undecoded form, because path would hold a real newline and could not
    // show how the name was sent.
    if (req.target == "/latest/meta-data/iam/security-credentials/my-role%0A") {
      return Reply(res, 200, creds_body);
    }
    Reply(res, 404, "");
  });
  EC2Provider p(http_, kWindow, clock_);
  creds_body = KeyedJSON("EC2KEY", clock_.Now().Add(std::chrono::hours(1)));
  base::Result<credentials::Value> v = p.Retrieve();
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->AccessKeyID, "EC2KEY");
  EXPECT_EQ(v->ProviderName, "EC2Provider");
  std::vector<Seen> seen = ec2_.seen();
  // One request for each step: token, role name, credentials.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers.find("X-aws-ec2-metadata-token-ttl-seconds")->second, "30");

  const std::string base = ec2_.Base();
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string want;  // "*" for any error
  };
  // Each set() spoils one step. A role called "other" matches no branch of the handler and so gets
  // its final 404.
  std::vector<Case> cases = {
      {"token refused", [&] { token_status = 404; },
       "PUT " + base + "/latest/api/token failed: 404 Not Found"},
      {"empty token", [&] { token = ""; }, "unable to retrieve token from EC2 metadata"},
      {"empty role", [&] { role = ""; }, "unable to retrieve role_name from EC2 metadata"},
      {"role not found", [&] { role = "other"; },
       "GET " + base + "/latest/meta-data/iam/security-credentials/other failed: 404 Not Found"},
      {"bad JSON", [&] { creds_body = "[1,"; }, "*"},
      {"no keys", [&] { creds_body = "{\"Token\":\"t\"}"; }, "failed to retrieve EC2 keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts back the good replies before set() changes one of them, so that each case has a single
    // cause of failure.
    role = "my-role\n";
    token = "TOKEN";
    token_status = 200;
    creds_body = KeyedJSON("EC2KEY", clock_.Now().Add(std::chrono::hours(1)));
    c.set();
    base::Result<credentials::Value> bad = p.Retrieve();
    ASSERT_FALSE(bad);
    if (c.want != "*") {
      EXPECT_EQ(bad.error().Message(), c.want);
    }
  }
}

// Checks through the whole chain how the cache and the expiry window work together, counting
// requests to see when credentials are fetched again.
TEST_F(ProvidersTest, ExpiryWindowOnTheClock) {
  setenv("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "c", 1);
  std::string body;
  ecs_.Answer([&](const httplib::Request&, httplib::Response& res) { Reply(res, 200, body); });
  // There are no static keys and only the container variable is set, so the container provider is
  // the one that answers.
  auto chain = [&] { return creds::NewAWSCredentialProvider(http_, {}, clock_); };

  // An hour ahead: served from the cache until 5 minutes before it.
  body = KeyedJSON("K", clock_.Now().Add(std::chrono::hours(1)));
  creds::AWSCredentialProvider p = chain();
  ASSERT_TRUE(p.Cred->GetWithContext(base::Context()));
  // The second call is served from the cache, which is why just one request is on record
  // afterwards.
  ASSERT_TRUE(p.Cred->GetWithContext(base::Context()));
  EXPECT_EQ(ecs_.seen().size(), 1u);
  // After 54 minutes the limit of 55, an hour less the window, has not been reached, so the cache
  // still answers.
  clock_.Advance(std::chrono::minutes(54));
  ASSERT_TRUE(p.Cred->GetWithContext(base::Context()));
  EXPECT_EQ(ecs_.seen().size(), 1u);
  // Now 56 minutes have passed and the next call fetches again. The reply still carries the old
  // expiry, four minutes ahead, and its credentials are accepted all the same.
  clock_.Advance(std::chrono::minutes(2));
  ASSERT_TRUE(p.Cred->GetWithContext(base::Context()));
  EXPECT_EQ(ecs_.seen().size(), 2u);

  // Less than 5 minutes ahead, or no Expiration at all: expired at once, every call refreshes.
  for (std::string b : {KeyedJSON("K", clock_.Now().Add(std::chrono::minutes(4))),
                        std::string(R"({"AccessKeyId":"K","SecretAccessKey":"s"})")}) {
    body = b;
    // A new chain for each body, so nothing cached earlier can answer.
    creds::AWSCredentialProvider q = chain();
    size_t before = ecs_.seen().size();
    ASSERT_TRUE(q.Cred->GetWithContext(base::Context()));
    ASSERT_TRUE(q.Cred->GetWithContext(base::Context()));
    // Both calls went to the server. Four minutes less a window of five lies one minute in the
    // past, and without an Expiration the zero time lies further back still.
    EXPECT_EQ(ecs_.seen().size(), before + 2);
  }
}

}  // namespace providers_test
}  // namespace quarro::credproviders
