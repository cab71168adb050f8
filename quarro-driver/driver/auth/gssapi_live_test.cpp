// GSSAPI against the test cluster with a Kerberos realm made for this run on loopback: a user
// with a password, the process's ticket cache, and the authenticator's own checks.

#include "quarro-driver/driver/auth/gssapi.h"

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/auth/live_connection_for_test.h"
#include "testcluster/auth/auth_server.h"
#include "testcluster/server.h"
#include "testsupport/kerberos_for_test.h"

namespace quarro::auth {
namespace gssapi_live_test {

class GSSAPILive : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::KerberosRealmForTest& realm = testsupport::KerberosRealmForTest::Get();
    ASSERT_EQ(realm.error, "");
    testcluster::ServerOptions o;
    o.auth = true;
    o.auth_options.gssapi = testcluster::auth::GssapiOptions{realm.service_keytab};
    auto s = testcluster::Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto& users = server_->StateForTest().auth.users();
    ASSERT_FALSE(users.Create({.db = "$external", .name = "alice@TANDRY.TEST"}));
    ASSERT_FALSE(users.Create({.db = "$external", .name = "carol@TANDRY.TEST"}));
  }

  // Authenticates a connection that calls itself host:port, then runs a command needing it.
  base::Error AuthOn(const Cred& cred, const std::string& host = "localhost") {
    auto a = CreateAuthenticator("GSSAPI", cred, nullptr);
    if (!a) return a.error();
    auto conn = ConnectForTest(server_->port(), host);
    if (!conn) return base::New("no connection");
    AuthConfig cfg;
    cfg.Connection = conn.get();
    if (base::Error err = (*a)->Auth(base::Context(), cfg)) return err;
    std::vector<uint8_t> cmd;
    int32_t at = bsoncore::AppendDocumentStart(cmd);
    bsoncore::AppendInt32Element(cmd, "listDatabases", 1);
    (void)bsoncore::AppendDocumentEnd(cmd, at);
    auto r = RunCommand(base::Context(), cfg, "admin", cmd);
    return r ? nullptr : r.error();
  }

  std::unique_ptr<testcluster::Server> server_;
};

TEST_F(GSSAPILive, AuthenticatesWithAPasswordAndWithTheTicketCache) {
  testsupport::KerberosRealmForTest& realm = testsupport::KerberosRealmForTest::Get();
  Cred with_password;
  with_password.Username = "alice@TANDRY.TEST";
  with_password.Password = realm.alice_password;
  with_password.PasswordSet = true;
  base::Error err = AuthOn(with_password);
  EXPECT_FALSE(err) << err.Message();

  ASSERT_TRUE(realm.KinitCarol());
  err = AuthOn(Cred{});  // no user: the ticket cache's principal
  EXPECT_FALSE(err) << err.Message();
  Cred named;
  named.Username = "carol@TANDRY.TEST";  // a user without a password: the cache's credential
  err = AuthOn(named);
  EXPECT_FALSE(err) << err.Message();
  // SERVICE_HOST names the service while the connection goes to the address.
  Cred service_host;
  service_host.Props["SERVICE_HOST"] = "localhost";
  err = AuthOn(service_host, "127.0.0.1");
  EXPECT_FALSE(err) << err.Message();
  realm.Kdestroy();
}

TEST_F(GSSAPILive, FailuresAreNamed) {
  testsupport::KerberosRealmForTest& realm = testsupport::KerberosRealmForTest::Get();
  Cred wrong;
  wrong.Username = "alice@TANDRY.TEST";
  wrong.Password = "not-" + realm.alice_password;
  wrong.PasswordSet = true;
  base::Error err = AuthOn(wrong);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "unable to authenticate using mechanism \"GSSAPI\": unable to initialize client: "))
      << err.Message();
  EXPECT_EQ(err.Message().find(wrong.Password), std::string::npos);

  Cred canonicalize;
  canonicalize.Props["CANONICALIZE_HOST_NAME"] = "false";
  err = AuthOn(canonicalize);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "error creating gssapi: CANONICALIZE_HOST_NAME is not supported when using gssapi on "
            "linux");

  Cred other_source;
  other_source.Source = "admin";
  err = AuthOn(other_source);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "GSSAPI source must be empty or $external");

  auto a = NewGSSAPIAuthenticator(Cred{});
  ASSERT_TRUE(a);
  AuthConfig cfg;
  EXPECT_EQ((*a)->Reauth(base::Context(), cfg).Message(),
            "GSSAPI does not support reauthentication");
  // An address that does not split.
  auto conn = qnet::NewConnection(std::make_shared<LiveConnForTest>(
      std::move(*testcluster::RawClient::Connect(server_->port())), "fe80::1"));
  cfg.Connection = conn.get();
  EXPECT_EQ((*a)->Auth(base::Context(), cfg).Message(),
            "invalid endpoint (fe80::1) specified: address fe80::1: too many colons in address");

  // An IPv6 literal loses its brackets in the service principal, for which the realm has no key.
  ASSERT_TRUE(realm.KinitCarol());
  err = AuthOn(Cred{}, "[::1]");
  realm.Kdestroy();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("quarrodb/::1@"), std::string::npos) << err.Message();
}

}  // namespace gssapi_live_test
}  // namespace quarro::auth
