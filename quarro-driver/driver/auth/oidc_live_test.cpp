// QUARRODB-OIDC against the test cluster's server side: the machine flow, reauthentication after
// code 391, a rejected cached token, and the human flow's two steps and its refresh.

#include <gtest/gtest.h>

#include <mutex>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/auth/handshaker.h"
#include "quarro-driver/driver/auth/live_connection_for_test.h"
#include "quarro-driver/driver/auth/oidc.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation/command.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "testcluster/auth/auth_server.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/server.h"

namespace quarro::auth {
namespace oidc_live_test {

using CallbackResult = base::Result<std::optional<OIDCCredential>>;

// What a callback saw, call by call.
struct Calls {
  std::mutex mu;
  std::vector<OIDCArgs> args;
  size_t count() {
    std::lock_guard lock(mu);
    return args.size();
  }
};

// Hands out "token-1", "token-2", ... (with refresh tokens "refresh-1", ...).
OIDCCallback Issuing(Calls& calls) {
  return [&calls](const base::Context& ctx, const OIDCArgs& args) -> CallbackResult {
    EXPECT_TRUE(ctx.Deadline().has_value()) << "callbacks run under a timeout";
    std::lock_guard lock(calls.mu);
    calls.args.push_back(args);
    std::string n = std::to_string(calls.args.size());
    return OIDCCredential{.AccessToken = "token-" + n, .RefreshToken = "refresh-" + n};
  };
}

class OIDCLive : public ::testing::Test {
 protected:
  void SetUp() override {
    testcluster::ServerOptions o;
    o.auth = true;
    o.auth_options.oidc = testcluster::auth::OidcOptions{
        .issuer = "https://idp.example.test",
        .client_id = "tandry-client",
        .request_scopes = {"openid", "db"},
        .tokens = {{"token-1", "ann"}, {"token-2", "ann"}, {"token-3", "ann"}}};
    auto s = testcluster::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_FALSE(server_->StateForTest().auth.users().Create({.db = "$external", .name = "ann"}));
  }

  std::shared_ptr<OIDCAuthenticator> Make(Cred cred) {
    auto a = NewOIDCAuthenticator(cred, options::DefaultHTTPClient());
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : nullptr;
  }

  static std::vector<uint8_t> Find() {
    std::vector<uint8_t> cmd;
    int32_t at = bsoncore::AppendDocumentStart(cmd);
    bsoncore::AppendStringElement(cmd, "find", "coll");
    (void)bsoncore::AppendDocumentEnd(cmd, at);
    return cmd;
  }

  // Runs find on conn through the execution engine, which reauthenticates on 391.
  static base::Error RunFind(qnet::Connection* conn, std::shared_ptr<Authenticator> a) {
    auto deployment = std::make_shared<driver::SingleConnectionDeployment>(
        std::shared_ptr<qnet::Connection>(std::shared_ptr<void>(), conn));
    operation::Command cmd(Find());
    cmd.Database("app").Deployment(std::move(deployment)).Authenticator(std::move(a));
    return cmd.Execute(base::Context());
  }

  static base::Error AuthOn(Authenticator& a, qnet::Connection* conn) {
    AuthConfig cfg;
    cfg.Connection = conn;
    return a.Auth(base::Context(), cfg);
  }

  void Fail391Once() {
    using testcluster::I, testcluster::Obj, testcluster::S;
    ASSERT_FALSE(server_->StateForTest().failpoints.Configure(testcluster::D(
        {{"configureFailPoint", S("failCommand")},
         {"mode", Obj({{"times", I(1)}})},
         {"data",
          Obj({{"failCommands", testcluster::Arr({S("find")})}, {"errorCode", I(391)}})}})));
  }

  std::unique_ptr<testcluster::Server> server_;
};

TEST_F(OIDCLive, MachineFlowReauthenticatesAfter391) {
  Calls calls;
  Cred cred;
  cred.Username = "ann";
  cred.OIDCMachineCallback = Issuing(calls);
  auto a = Make(cred);
  auto c1 = ConnectForTest(server_->port());
  auto c2 = ConnectForTest(server_->port());
  ASSERT_TRUE(c1 && c2);

  base::Error err = AuthOn(*a, c1.get());
  ASSERT_FALSE(err) << err.Message();
  err = AuthOn(*a, c2.get());  // the cached token, no callback
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(calls.count(), 1u);
  EXPECT_EQ(calls.args[0].Version, 1);
  EXPECT_FALSE(calls.args[0].IDPInfo);
  EXPECT_FALSE(calls.args[0].RefreshToken);

  // The server demands reauthentication: c2 never fetched a token, so it clears the cache and the
  // callback runs again; the command is then retried and succeeds.
  Fail391Once();
  err = RunFind(c2.get(), a);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(calls.count(), 2u);
  EXPECT_EQ(a->AccessTokenForTest(), "token-2");
  EXPECT_EQ(c2->describer()->OIDCTokenGenID(), 2u);
  // The machine flow checks no hosts: these connections call themselves localhost, but another
  // name would do as well.
  auto elsewhere = ConnectForTest(server_->port(), "db.example.test");
  a->invalidateAccessToken(elsewhere.get());
  err = AuthOn(*a, elsewhere.get());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(calls.count(), 3u);
}

TEST_F(OIDCLive, ARejectedCachedTokenIsReplacedUnreported) {
  Calls calls;
  Cred cred;
  cred.OIDCMachineCallback = Issuing(calls);
  auto a = Make(cred);
  a->SetAccessToken("not-a-token-the-server-knows");
  auto conn = ConnectForTest(server_->port());
  ASSERT_TRUE(conn);
  base::Error err = AuthOn(*a, conn.get());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(calls.count(), 1u);
  EXPECT_EQ(a->AccessTokenForTest(), "token-1");

  // A callback whose token the server refuses: the failure is the server's, without the token.
  Cred bad;
  bad.OIDCMachineCallback = [](const base::Context&, const OIDCArgs&) -> CallbackResult {
    return OIDCCredential{.AccessToken = "forged-secret"};
  };
  auto b = Make(bad);
  auto other = ConnectForTest(server_->port());
  err = AuthOn(*b, other.get());
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "unable to authenticate using mechanism \"QUARRODB-OIDC\": (AuthenticationFailed)"))
      << err.Message();
  EXPECT_EQ(err.Message().find("forged-secret"), std::string::npos);
}

TEST_F(OIDCLive, TheTestEnvironmentNeedsAStoredToken) {
  Cred cred;
  cred.Props["ENVIRONMENT"] = "test";
  auto a = Make(cred);
  auto conn = ConnectForTest(server_->port());
  base::Error err = AuthOn(*a, conn.get());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "error getting built-in OIDC provider: \"ENVIRONMENT\" \"test\" not supported for "
            "QUARRODB-OIDC");
  a->SetAccessToken("token-3");
  err = AuthOn(*a, conn.get());
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(OIDCLive, HumanFlowAsksThePrincipalThenRefreshes) {
  Calls calls;
  Cred cred;
  cred.Username = "ann";
  cred.OIDCHumanCallback = Issuing(calls);
  auto a = Make(cred);
  auto c1 = ConnectForTest(server_->port());
  ASSERT_TRUE(c1);
  base::Error err = AuthOn(*a, c1.get());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(calls.count(), 1u);
  ASSERT_TRUE(calls.args[0].IDPInfo);
  EXPECT_EQ(calls.args[0].IDPInfo->Issuer, "https://idp.example.test");
  EXPECT_EQ(calls.args[0].IDPInfo->ClientID, "tandry-client");
  EXPECT_EQ(calls.args[0].IDPInfo->RequestScopes, (std::vector<std::string>{"openid", "db"}));
  EXPECT_FALSE(calls.args[0].RefreshToken);

  // Reauth on a fresh handle: the cache is cleared, and with the identity provider known the
  // callback is asked to refresh, and the token goes out in one step.
  auto c2 = ConnectForTest(server_->port());
  AuthConfig cfg;
  cfg.Connection = c2.get();
  err = a->Reauth(base::Context(), cfg);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(calls.count(), 2u);
  EXPECT_EQ(calls.args[1].RefreshToken, "refresh-1");
  ASSERT_TRUE(calls.args[1].IDPInfo);
  EXPECT_EQ(calls.args[1].IDPInfo->Issuer, "https://idp.example.test");
  EXPECT_EQ(a->AccessTokenForTest(), "token-2");

  // An empty user name sends the principal step as {}; the server still answers with the IdP.
  Calls anonymous_calls;
  Cred anonymous;
  anonymous.OIDCHumanCallback = Issuing(anonymous_calls);
  auto b = Make(anonymous);
  auto c3 = ConnectForTest(server_->port());
  err = AuthOn(*b, c3.get());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(anonymous_calls.count(), 1u);
  EXPECT_TRUE(anonymous_calls.args[0].IDPInfo);
}

TEST_F(OIDCLive, ManyConnectionsShareOneCallbackRun) {
  Calls calls;
  Cred cred;
  cred.OIDCMachineCallback = Issuing(calls);
  auto a = Make(cred);
  std::vector<std::shared_ptr<qnet::Connection>> conns;
  for (int i = 0; i < 6; ++i) conns.push_back(ConnectForTest(server_->port()));
  std::vector<base::Error> errs(conns.size());
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < conns.size(); ++i) {
      threads.emplace_back([&, i] { errs[i] = AuthOn(*a, conns[i].get()); });
    }
  }
  for (const base::Error& e : errs) EXPECT_FALSE(e) << e.Message();
  EXPECT_EQ(calls.count(), 1u);
}

TEST_F(OIDCLive, TheHandshakeSpeculatesOnlyWithACachedToken) {
  Calls calls;
  Cred cred;
  cred.OIDCMachineCallback = Issuing(calls);
  auto a = Make(cred);
  HandshakeOptions o;
  o.Authenticator = a;
  auto open = [&] {
    auto conn = topology::connection::New(
        address::Address("127.0.0.1:" + std::to_string(server_->port())),
        {topology::WithHandshaker([o](auto) { return NewAuthHandshaker(nullptr, o); })});
    base::Error err = conn->connect(base::Context::Background());
    if (err) return err;
    auto handle = qnet::NewConnection(std::make_shared<topology::initConnection>(conn));
    AuthConfig cfg;
    cfg.Connection = handle.get();
    auto r = RunCommand(base::Context::Background(), cfg, "app", Find());
    return r ? nullptr : r.error();
  };
  // Nothing cached: no speculation, the full conversation with a callback run.
  base::Error err = open();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(calls.count(), 1u);

  // With the token cached, the hello carries it: every saslStart now fails, yet the handshake
  // succeeds without another callback.
  using testcluster::I, testcluster::Obj, testcluster::S;
  ASSERT_FALSE(server_->StateForTest().failpoints.Configure(testcluster::D(
      {{"configureFailPoint", S("failCommand")},
       {"mode", S("alwaysOn")},
       {"data",
        Obj({{"failCommands", testcluster::Arr({S("saslStart")})}, {"errorCode", I(18)}})}})));
  err = open();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(calls.count(), 1u);
  // The fail point is live: an authenticator without a cached token cannot get through.
  Calls other_calls;
  Cred other;
  other.OIDCMachineCallback = Issuing(other_calls);
  o.Authenticator = Make(other);
  EXPECT_TRUE(open());
  EXPECT_EQ(other_calls.count(), 1u);
}

}  // namespace oidc_live_test
}  // namespace quarro::auth
