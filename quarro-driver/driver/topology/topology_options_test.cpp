/*
 * Tests that turn client options into a topology Config and look at the result from two sides: the
 * names of the options put into the lists, in order, and the serverConfig or connectionConfig that
 * comes out when those options are run. The lists hold functions, which can't be compared, so two
 * helpers replay them into plain records. One test opens real connections to a test server to see
 * which handshake moves the cluster clock; the others only inspect values. The last tests cover
 * the handshake options for authentication, the error texts and the conversion of credentials.
 */
#include "quarro-driver/driver/topology/topology_options.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "quarro-driver/driver/auth/auth.h"
#include "quarro-driver/driver/auth/handshaker.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/session/cluster_clock.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "testcluster/server.h"

namespace quarro::topology {
namespace topology_options_test {

using namespace std::chrono_literals;
using Names = std::vector<std::string_view>;

// The password is fixed, and PasswordSet has to be set with it because the two are separate
// fields, both of which ConvertCreds must carry over.
options::Credential Cred(std::string mechanism, std::string source, std::string user) {
  options::Credential c;
  c.AuthMechanism = std::move(mechanism);
  c.AuthSource = std::move(source);
  c.Username = std::move(user);
  c.Password = "pw";
  c.PasswordSet = true;
  return c;
}

// Runs the server options through newServerConfig, starting from the configuration's connect
// timeout, so that a test can read what a server would get.
serverConfig ServerConfigOf(const Config& cfg) {
  return newServerConfig(cfg.ConnectTimeout, cfg.ServerOpts);
}

// The connection options are nested in the server options, so the serverConfig is built first and
// its connectionOpts are then applied, in list order, to a fresh connectionConfig. Each call
// replays the whole list and so stands for one new connection: two calls on one Config give two
// handshakers but one OCSP cache.
connectionConfig ConnectionConfigOf(const Config& cfg) {
  connectionConfig c;
  for (const ConnectionOption& o : ServerConfigOf(cfg).connectionOpts) o(c);
  return c;
}

TEST(NewConfig, EmptyOptions) {
  auto built = newNamedAuthenticatorConfig(nullptr, {});
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  const Config& cfg = built->cfg;
  EXPECT_EQ(cfg.SeedList, std::vector<std::string>{"localhost:27017"});
  EXPECT_EQ(cfg.ServerSelectionTimeout, 30s);
  EXPECT_EQ(cfg.ConnectTimeout, 30s);
  EXPECT_EQ(cfg.Mode, AutomaticMode);
  EXPECT_EQ(cfg.SRVMaxHosts, 0);
  // An unset timeout stays empty instead of becoming zero, so the two can be told apart.
  EXPECT_FALSE(cfg.Timeout.has_value());
  EXPECT_NE(cfg.logger, nullptr);
  // These rows are present although the client set nothing. WithHTTPClient is absent from the
  // connection rows below because no options object was given at all; CompressorLevels passes one
  // from options::Client() and does get that row.
  EXPECT_EQ(built->serverOptions, (Names{"withLogger", "withServerMonitoringMode", "WithClock",
                                         "WithMonitorCommands", "WithConnectionOptions"}));
  EXPECT_EQ(built->connectionOptions, (Names{"WithHandshaker", "WithOCSPCache"}));
  const serverConfig sc = ServerConfigOf(cfg);
  EXPECT_EQ(sc.serverMonitoringMode, "auto");
  EXPECT_EQ(sc.heartbeatInterval, 10s);
  EXPECT_EQ(sc.logger, cfg.logger);
  EXPECT_TRUE(sc.commands.handshaker && sc.commands.hello);
}

TEST(NewConfig, EveryRowInItsOrder) {
  auto co = options::Client();
  // The URI supplies the hosts and the set name, the setters everything else. Both sources must
  // end up in the one Config, and the URI text itself is kept in cfg.URI.
  co->ApplyURI("quarrodb://h1:1,h2:2/?replicaSet=rs0");
  co->SetAppName("sync")
      .SetCompressors({"zlib", "snappy", "zstd"})
      .SetZlibLevel(6)
      .SetDialer(DefaultDialer())
      .SetHeartbeatInterval(2s)
      .SetMaxConnIdleTime(5s)
      .SetMaxPoolSize(7)
      .SetMinPoolSize(1)
      .SetMaxConnecting(3)
      .SetPoolMonitor(std::make_shared<event::PoolMonitor>())
      .SetMonitor(std::make_shared<event::CommandMonitor>())
      .SetServerMonitor(std::make_shared<event::ServerMonitor>())
      .SetServerSelectionTimeout(4s)
      .SetConnectTimeout(3s)
      .SetTLSConfig(std::make_shared<options::TLSConfig>())
      .SetDisableOCSPEndpointCheck(true)
      .SetServerMonitoringMode("poll")
      .SetSRVServiceName("svc")
      .SetTimeout(9s)
      .SetServerAPIOptions(std::make_shared<options::ServerAPIOptions>(
          options::ServerAPI(options::ServerAPIVersion1)));
  // The holder is still empty here. The WithDriverInfo row appears all the same, because the
  // holder itself is handed on and not a value read from it; the pointer comparison on
  // sc.driverInfo further down relies on that.
  auto holder = std::make_shared<DriverInfoHolder>();
  auto clock = std::make_shared<session::ClusterClock>();
  auto built = newNamedAuthenticatorConfig(
      nullptr, {WithAuthConfigClientOptions(co), WithAuthConfigClock(clock),
                WithAuthConfigDriverInfo(holder)});
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  // Comparing whole vectors fixes the order as well as the set of rows, so a new option needs its
  // name added here at its exact place. Settings such as the seed list, the SRV service name and
  // the selection timeout are plain Config fields and have no row.
  EXPECT_EQ(built->serverOptions,
            (Names{"WithServerAPI", "WithServerAppName", "WithDriverInfo", "WithCompressionOptions",
                   "WithHeartbeatInterval", "WithConnectionPoolMaxIdleTime", "WithMaxConnections",
                   "WithMinConnections", "WithMaxConnecting", "WithConnectionPoolMonitor",
                   "WithServerMonitor", "withLogger", "withServerMonitoringMode", "WithClock",
                   "WithMonitorCommands", "WithConnectionOptions"}));
  // WithZstdLevel is listed although no zstd level was set: the row comes with the zstd compressor
  // and carries an empty value, which the check on cc.zstdLevel confirms.
  EXPECT_EQ(built->connectionOptions,
            (Names{"WithCompressors", "WithZlibLevel", "WithZstdLevel", "WithHandshaker",
                   "WithDialer", "WithMonitor", "WithTLSConfig", "WithHTTPClient", "WithOCSPCache",
                   "WithDisableOCSPEndpointCheck"}));
  const Config& cfg = built->cfg;
  EXPECT_EQ(cfg.URI, "quarrodb://h1:1,h2:2/?replicaSet=rs0");
  EXPECT_EQ(cfg.SeedList, (std::vector<std::string>{"h1:1", "h2:2"}));
  EXPECT_EQ(cfg.ReplicaSetName, "rs0");
  EXPECT_EQ(cfg.SRVServiceName, "svc");
  EXPECT_EQ(cfg.ServerSelectionTimeout, 4s);
  EXPECT_EQ(cfg.ConnectTimeout, 3s);
  EXPECT_EQ(cfg.Timeout, std::optional<base::Duration>(9s));
  EXPECT_EQ(cfg.ServerMonitor, co->ServerMonitor);

  const serverConfig sc = ServerConfigOf(cfg);
  EXPECT_EQ(sc.appname, "sync");
  EXPECT_EQ(sc.compressionOpts, (std::vector<std::string>{"zlib", "snappy", "zstd"}));
  EXPECT_EQ(sc.heartbeatInterval, 2s);
  EXPECT_EQ(sc.poolMaxIdleTime, 5s);
  EXPECT_EQ(sc.maxConns, 7u);
  EXPECT_EQ(sc.minConns, 1u);
  EXPECT_EQ(sc.maxConnecting, 3u);
  EXPECT_EQ(sc.serverMonitoringMode, "poll");
  EXPECT_EQ(sc.clusterClock, clock);
  EXPECT_EQ(sc.driverInfo, holder);
  ASSERT_NE(sc.serverAPI, nullptr);
  EXPECT_EQ(sc.serverAPI->ServerAPIVersion, "1");
  const connectionConfig cc = ConnectionConfigOf(cfg);
  EXPECT_EQ(cc.compressors, (std::vector<std::string>{"zlib", "snappy", "zstd"}));
  EXPECT_EQ(cc.zlibLevel, std::optional<int>(6));
  EXPECT_EQ(cc.zstdLevel, std::nullopt);  // unset: the connection's default
  EXPECT_TRUE(cc.disableOCSPEndpointCheck);
  // Compared by identity with the client's object: the connection shares the TLS settings, as it
  // does the command monitor.
  EXPECT_EQ(cc.tlsConfig, co->TLSConfig);
  EXPECT_EQ(cc.cmdMonitor, co->Monitor);

  // Load balancing (refused with several hosts) adds its three effects.
  auto lb = options::Client();
  lb->SetHosts({"lb:1"}).SetLoadBalanced(true);
  auto lbBuilt = newNamedAuthenticatorConfig(nullptr, {WithAuthConfigClientOptions(lb)});
  ASSERT_TRUE(lbBuilt.has_value()) << lbBuilt.error().Message();
  EXPECT_TRUE(lbBuilt->cfg.LoadBalanced);
  // The server row goes to the front of its list and the connection row to the very end of the
  // other; the third effect is the flag on the Config itself.
  EXPECT_EQ(lbBuilt->serverOptions[0], "WithServerLoadBalanced");
  EXPECT_EQ(lbBuilt->connectionOptions.back(), "WithConnectionLoadBalanced");
  EXPECT_TRUE(ServerConfigOf(lbBuilt->cfg).loadBalanced);
  EXPECT_TRUE(ConnectionConfigOf(lbBuilt->cfg).loadBalanced);
}

// With snappy and zstd requested, the list gets a zstd level row but no zlib one, and snappy adds
// no row of its own.
TEST(NewConfig, CompressorLevels) {
  auto co = options::Client();
  co->SetCompressors({"snappy", "zstd"});
  auto built = newNamedAuthenticatorConfig(nullptr, {WithAuthConfigClientOptions(co)});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->connectionOptions, (Names{"WithCompressors", "WithZstdLevel", "WithHandshaker",
                                             "WithHTTPClient", "WithOCSPCache"}));
}

TEST(NewConfig, HandshakersAndTheOCSPCache) {
  auto holder = std::make_shared<DriverInfoHolder>();
  auto co = options::Client();
  co->SetAppName("app");
  auto cfg = NewAuthenticatorConfig(
      nullptr, {WithAuthConfigClientOptions(co), WithAuthConfigDriverInfo(holder)});
  ASSERT_TRUE(cfg.has_value());
  // Taken while the holder is still empty. The same cfg is replayed after the store, so a
  // difference between the two hellos can only come from the holder.
  const connectionConfig a = ConnectionConfigOf(*cfg);
  // The holder's value is read when a handshaker is made.
  holder->store(
      std::make_shared<const options::DriverInfo>(options::DriverInfo{"outerlib", "1", ""}));
  const connectionConfig b = ConnectionConfigOf(*cfg);
  ASSERT_NE(a.handshaker, nullptr);
  EXPECT_NE(a.handshaker, b.handshaker);  // a new one per connection
  // Without an authenticator the handshaker is a plain operation::Hello, and the cast gives access
  // to the metadata it would send.
  auto helloA = std::dynamic_pointer_cast<operation::Hello>(a.handshaker);
  auto helloB = std::dynamic_pointer_cast<operation::Hello>(b.handshaker);
  ASSERT_TRUE(helloA && helloB);
  // Looks for the text as raw bytes in the encoded document, which saves decoding it; the field
  // the text sits in is not checked.
  auto contains = [](const std::vector<uint8_t>& doc, std::string_view text) {
    return std::search(doc.begin(), doc.end(), text.begin(), text.end()) != doc.end();
  };
  EXPECT_FALSE(contains(helloA->encodeClientMetadata(), "outerlib"));
  EXPECT_TRUE(contains(helloB->encodeClientMetadata(), "outerlib"));
  EXPECT_TRUE(contains(helloB->encodeClientMetadata(), "app"));
  // One cache per configuration, shared by its connections.
  EXPECT_EQ(a.ocspCache, b.ocspCache);
  // Built from the same client options, yet with a cache of its own: sharing ends at the Config.
  auto other = NewAuthenticatorConfig(nullptr, {WithAuthConfigClientOptions(co)});
  EXPECT_NE(ConnectionConfigOf(*other).ocspCache, a.ocspCache);

  // With an authenticator, the authenticating handshaker.
  auth::Cred user;
  user.Username = "u";
  auto scram = auth::CreateAuthenticator("SCRAM-SHA-256", user, nullptr);
  ASSERT_TRUE(scram.has_value());
  auto authCfg = NewAuthenticatorConfig(*scram, {WithAuthConfigClientOptions(co)});
  ASSERT_TRUE(authCfg.has_value());
  EXPECT_NE(
      std::dynamic_pointer_cast<auth::authHandshaker>(ConnectionConfigOf(*authCfg).handshaker),
      nullptr);
}

// The monitor's handshake runs without the client's cluster clock, so its reply (which carries
// the server's cluster time) leaves the clock where it was; the pooled connections' handshake,
// made from the same configuration, advances it.
TEST(NewConfig, MonitoringHandshakeLeavesTheClusterClockAlone) {
  // A real handshake is needed here, since the clock moves only when a server reply is processed.
  auto server = testcluster::Server::Start({});
  ASSERT_TRUE(server) << server.error().Message();
  auto clock = std::make_shared<session::ClusterClock>();
  auto built = newNamedAuthenticatorConfig(nullptr, {WithAuthConfigClock(clock)});
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  // An ASSERT inside this lambda returns from the lambda only, so after a failed handshake the
  // test goes on to its clock checks.
  auto handshakeWith = [&](std::shared_ptr<Handshaker> handshaker) {
    ASSERT_NE(nullptr, handshaker);
    // The handshaker callback ignores the one it is passed and returns the given one, so the
    // connection runs exactly the handshake under test.
    auto conn = connection::New(address::Address((*server)->address()),
                                {WithHandshaker([handshaker](auto) { return handshaker; })});
    ASSERT_FALSE(conn->connect(base::Context::Background()));
    (void)conn->close();
  };
  // The monitor's handshake has to come first, while the clock is empty. In the other order the
  // clock would already hold a time and the check below would fail whatever the monitor did.
  handshakeWith(ServerConfigOf(built->cfg).commands.handshaker());
  EXPECT_TRUE(clock->GetClusterTime().empty());
  handshakeWith(ConnectionConfigOf(built->cfg).handshaker);
  EXPECT_FALSE(clock->GetClusterTime().empty());
}

// DBUser is filled only when no mechanism is named: source "db" and user "ada" give "db.ada".
// PerformAuthentication is set only when authenticateToAnything holds the boolean true; false, the
// text "true" and a missing entry all leave it empty.
TEST(NewConfig, AuthenticationHandshakeOptions) {
  struct Case {
    const char* name;
    std::string mechanism;
    std::optional<options::AnyValue> anything;
    std::string dbUser;
    bool acceptsEverything;
  };
  const Case cases[] = {
      {"no mechanism: the server is asked for the user's", "", std::nullopt, "db.ada", false},
      {"a mechanism", "SCRAM-SHA-1", std::nullopt, "", false},
      {"authenticateToAnything true", "SCRAM-SHA-1", options::AnyValue(true), "", true},
      {"authenticateToAnything false", "SCRAM-SHA-1", options::AnyValue(false), "", false},
      {"authenticateToAnything as text", "SCRAM-SHA-1", options::AnyValue(std::string("true")), "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto co = options::Client();
    co->SetAuth(Cred(c.mechanism, "db", "ada"));
    if (c.anything) co->Custom.Set("authenticateToAnything", *c.anything);
    const auth::HandshakeOptions o = authHandshakeOptions(*co, nullptr, nullptr);
    EXPECT_EQ(o.DBUser, c.dbUser);
    EXPECT_EQ(static_cast<bool>(o.PerformAuthentication), c.acceptsEverything);
    if (o.PerformAuthentication) {
      // An empty function could not be called, so the predicate is tried only where the case
      // expects one; it must accept even an arbiter.
      description::Server arbiter;
      arbiter.Kind = description::ServerKind::RSArbiter;
      EXPECT_TRUE(o.PerformAuthentication(arbiter));
    }
  }
}

TEST(NewConfig, Failures) {
  // Validation: its error unchanged, nothing built.
  auto direct = options::Client();
  // Two hosts contradict a direct connection, so validation refuses the options before anything is
  // built.
  direct->SetHosts({"a", "b"}).SetDirect(true);
  auto v = NewAuthenticatorConfig(nullptr, {WithAuthConfigClientOptions(direct)});
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Message(), direct->Validate().Message());

  // The authenticator.
  auto bogus = options::Client();
  // This case goes through NewConfig because that is where the authenticator is created from the
  // credential; NewAuthenticatorConfig takes one ready-made.
  bogus->SetAuth(Cred("BOGUS", "", "u"));
  auto a = NewConfig(bogus, nullptr);
  ASSERT_FALSE(a.has_value());
  EXPECT_TRUE(a.error().Message().starts_with("error creating authenticator: "))
      << a.error().Message();

  // The driver log: a log file that cannot be opened.
  ::setenv("QUARRODB_LOG_PATH", "/nonexistent-dir/tandry.log", 1);
  auto logged = options::Client();
  auto lo = std::make_shared<options::LoggerOptions>();
  lo->SetComponentLevel(options::LogComponentTopology, options::LogLevelDebug);
  logged->SetLoggerOptions(lo);
  auto l = NewAuthenticatorConfig(nullptr, {WithAuthConfigClientOptions(logged)});
  ::unsetenv("QUARRODB_LOG_PATH");
  // The variable belongs to the whole process, so it is unset before the first assertion: an early
  // return from here can't leave it behind for later tests.
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(l.error().Message().starts_with("error creating logger: unable to open log file: "))
      << l.error().Message();
}

TEST(NewConfig, ConvertCreds) {
  EXPECT_FALSE(ConvertCreds(nullptr).has_value());
  // Counts calls of the client's callback, to show that the converted one really forwards to it.
  int machine = 0;
  options::Credential cred = Cred("X", "src", "u");
  cred.Password = "p";
  cred.AuthMechanismProperties =
      std::make_shared<const connstring::StringMap>(connstring::StringMap{{"SERVICE_NAME", "svc"}});
  cred.OIDCMachineCallback =
      [&](const base::Context&,
          const options::OIDCArgs& args) -> base::Result<std::optional<options::OIDCCredential>> {
    ++machine;
    // The driver-side arguments below carry no refresh token. If the conversion turned that into a
    // token that is present but empty, this branch would fail the call.
    if (args.RefreshToken) return std::unexpected(base::New("unexpected refresh token"));
    return options::OIDCCredential{.AccessToken = "tok"};
  };
  const auto c = ConvertCreds(&cred);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->Source, "src");
  EXPECT_EQ(c->Username, "u");
  EXPECT_EQ(c->Password, "p");
  EXPECT_TRUE(c->PasswordSet);
  EXPECT_EQ(c->Props.at("SERVICE_NAME"), "svc");
  ASSERT_TRUE(c->OIDCMachineCallback);
  auto got = c->OIDCMachineCallback(base::Context::Background(), auth::OIDCArgs{});
  ASSERT_TRUE(got.has_value());
  // Two layers are unwrapped: the Result says whether the callback failed, the optional whether it
  // supplied a credential.
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->AccessToken, "tok");
  EXPECT_EQ(machine, 1);
  // The client set no human callback, so the converted one must be empty too. A wrapper around an
  // empty function would test as true and look like a usable callback.
  EXPECT_FALSE(c->OIDCHumanCallback);
}

}  // namespace topology_options_test
}  // namespace quarro::topology
