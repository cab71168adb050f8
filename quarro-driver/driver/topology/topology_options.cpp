/*
 * Turns client options into the Config from which a topology is built: seeds, mode, timeouts and
 * an ordered list of server options. NewConfig first makes an authenticator if there is a
 * credential, then goes through NewAuthenticatorConfig to newNamedAuthenticatorConfig, which
 * validates the options and translates them step by step. Connection options are gathered in a
 * list of their own, which enters the server options as the last entry, so they must be complete
 * by then. Handshakers and heartbeat commands are closures that run later, for connections opened
 * after the configuration is done; they keep what they need by value or shared pointer.
 */
#include "quarro-driver/driver/topology/topology_options.h"

#include <string>

#include "base/format.h"
#include "quarro-driver/driver/auth/auth.h"
#include "quarro-driver/driver/auth/handshaker.h"
#include "quarro-driver/driver/auth/oidc.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/ocsp/cache.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/operation/hello.h"
#include "quarro-driver/driver/topology/connection.h"
#include "quarro-driver/driver/topology/server_options.h"
#include "quarro-driver/internal/logger/logger.h"
#include "quarro-driver/quarro/options/client_options.h"

namespace quarro::topology {

namespace {

using namespace std::chrono_literals;

// Stands only while the options name no hosts; a non-empty host list replaces it rather than
// adding to it.
constexpr std::string_view kDefaultSeed = "localhost:27017";

// The outer library's information as the holder has it now (null: none).
std::shared_ptr<const options::DriverInfo> currentDriverInfo(
    const std::shared_ptr<const DriverInfoHolder>& holder) {
  // Callers load at handshake time, not at configuration time, so information put into the holder
  // later reaches the connections opened after that.
  return holder ? holder->load() : nullptr;
}

// The plain hello every connection of a client without credentials opens with, and every
// monitoring connection.
std::shared_ptr<operation::Hello> plainHello(
    const std::string& appName, const std::vector<std::string>& compressors,
    const std::shared_ptr<session::ClusterClock>& clock,
    const std::shared_ptr<const driver::ServerAPIOptions>& api, bool loadBalanced,
    const std::shared_ptr<const DriverInfoHolder>& info) {
  // A fresh hello for every call, so no two connections share the state of one handshake.
  auto hello = operation::NewHello();
  hello->AppName(appName)
      .Compressors(compressors)
      .ClusterClock(clock)
      .ServerAPI(api)
      .LoadBalanced(loadBalanced);
  // One load serves all three fields, so name, version and platform come from the same snapshot
  // even if the holder changes meanwhile.
  if (auto di = currentDriverInfo(info)) {
    hello->OuterLibraryName(di->Name)
        .OuterLibraryVersion(di->Version)
        .OuterLibraryPlatform(di->Platform);
  }
  return hello;
}

// The monitor's commands: a plain handshake on each monitoring connection and the heartbeat
// hello (awaitable when the request carries a topology version, or a read of the next pushed
// reply). Neither carries the client's cluster clock, so monitoring never gossips it nor
// advances it from its replies.
monitorCommands newMonitorCommands(std::string appName, std::vector<std::string> compressors,
                                   std::shared_ptr<const driver::ServerAPIOptions> api,
                                   bool loadBalanced,
                                   std::shared_ptr<const DriverInfoHolder> info) {
  monitorCommands c;
  // Captures copies because the closure outlives this call. The nullptr stands in the clock's
  // place, which is what keeps gossip out of monitoring.
  c.handshaker = [=]() -> std::shared_ptr<Handshaker> {
    return plainHello(appName, compressors, nullptr, api, loadBalanced, info);
  };
  c.hello = [api](const base::Context& ctx, const std::shared_ptr<connection>& conn,
                  const monitorHelloRequest& req) -> base::Result<description::Server> {
    // The hello operation works on a qnet::Connection, so the topology's own connection is wrapped
    // in an initConnection first.
    auto handle = qnet::NewConnection(
        std::static_pointer_cast<qnet::ReadWriteCloser>(std::make_shared<initConnection>(conn)));
    operation::Hello hello;
    hello.OmitMaxTimeMS(true).ServerAPI(api);
    base::Error err;
    // A stream read sends no command, so it has nothing to carry a topology version or await time;
    // those are set only on the branch that executes a hello.
    if (req.streamRead) {
      err = hello.StreamResponse(ctx, *handle);
    } else {
      hello.TopologyVersion(req.topologyVersion).MaxAwaitTimeMS(req.maxAwaitTimeMS);
      // Ties the operation to this one connection, so the heartbeat goes to the server being
      // monitored and not through server selection.
      hello.Deployment(std::make_shared<driver::SingleConnectionDeployment>(handle));
      err = hello.Execute(ctx);
    }
    if (err) return base::Unexpected(err);
    // The description is made under the address of the connection the reply came over.
    return hello.Result(conn->addr());
  };
  return c;
}

}  // namespace

// Null means that no API was declared, and callers pass that on. Strict and DeprecationErrors are
// copied only when set; otherwise they keep the defaults of driver::ServerAPIOptions.
std::shared_ptr<const driver::ServerAPIOptions> driverServerAPI(const options::ClientOptions& co) {
  if (!co.ServerAPIOptions) return nullptr;
  auto api = std::make_shared<driver::ServerAPIOptions>();
  api->ServerAPIVersion = co.ServerAPIOptions->ServerAPIVersion.String();
  if (co.ServerAPIOptions->Strict) api->Strict = *co.ServerAPIOptions->Strict;
  if (co.ServerAPIOptions->DeprecationErrors) {
    api->DeprecationErrors = *co.ServerAPIOptions->DeprecationErrors;
  }
  return api;
}

// Collects the part of the handshake that is the same for every connection. The outer library's
// fields are left out here, because the handshaker closure fills them in per connection.
auth::HandshakeOptions authHandshakeOptions(const options::ClientOptions& co,
                                            std::shared_ptr<auth::Authenticator> authenticator,
                                            std::shared_ptr<session::ClusterClock> clock) {
  auth::HandshakeOptions o;
  o.AppName = co.AppName.value_or("");
  o.Authenticator = std::move(authenticator);
  if (co.Compressors) o.Compressors = *co.Compressors;
  // Set only when no mechanism was named. AuthSource "admin" with Username "app" gives
  // "admin.app"; with a mechanism named, DBUser stays as it was.
  if (co.Auth && co.Auth->AuthMechanism.empty()) {
    o.DBUser = co.Auth->AuthSource + "." + co.Auth->Username;
  }
  // Only the boolean true counts; the text "true" leaves the handshaker's own rule.
  const options::AnyValue* any = co.Custom.Get("authenticateToAnything");
  // A missing key, a value of another type and a plain false all fall through, and
  // PerformAuthentication stays unset.
  if (any != nullptr && any->As<bool>() != nullptr && *any->As<bool>()) {
    // The server's description is ignored, so the answer is yes for every kind of server.
    o.PerformAuthentication = [](const description::Server&) { return true; };
  }
  o.ClusterClock = std::move(clock);
  o.ServerAPI = driverServerAPI(co);
  o.LoadBalanced = co.LoadBalanced.value_or(false);
  return o;
}

// These options only store a value in authConfigOptions; if one is given twice, the later one
// overwrites the earlier.
AuthConfigOption WithAuthConfigClock(std::shared_ptr<session::ClusterClock> clock) {
  return [clock = std::move(clock)](authConfigOptions& o) { o.clock = clock; };
}
// A null pointer is allowed here: newNamedAuthenticatorConfig then works from default client
// options.
AuthConfigOption WithAuthConfigClientOptions(std::shared_ptr<const options::ClientOptions> opts) {
  return [opts = std::move(opts)](authConfigOptions& o) { o.opts = opts; };
}
// Stores the holder, not its present content, so that later changes stay visible to the
// handshakers.
AuthConfigOption WithAuthConfigDriverInfo(std::shared_ptr<const DriverInfoHolder> holder) {
  return [holder = std::move(holder)](authConfigOptions& o) { o.driverInfo = holder; };
}

// Gives nullopt only for a null credential; NewConfig relies on this when it dereferences the
// result without a test.
std::optional<auth::Cred> ConvertCreds(const options::Credential* cred) {
  if (cred == nullptr) return std::nullopt;
  auth::Cred c;
  c.Source = cred->AuthSource;
  c.Username = cred->Username;
  c.Password = cred->Password;
  // Carried apart from the text, so an empty password that was given differs from none at all.
  c.PasswordSet = cred->PasswordSet;
  if (cred->AuthMechanismProperties) {
    c.Props.insert(cred->AuthMechanismProperties->begin(), cred->AuthMechanismProperties->end());
  }
  // An unset callback is not converted, so the credential's field stays empty and still reads as
  // not given.
  if (cred->OIDCMachineCallback) {
    c.OIDCMachineCallback = auth::ConvertOIDCCallback(cred->OIDCMachineCallback);
  }
  if (cred->OIDCHumanCallback) {
    c.OIDCHumanCallback = auth::ConvertOIDCCallback(cred->OIDCHumanCallback);
  }
  return c;
}

base::Result<std::shared_ptr<const logger::Logger>> newLogger(const options::LoggerOptions* opts) {
  // Stands in for null options, so a client without logger settings still gets a logger, made from
  // the default sink, length and levels. It is static because lo only refers to it.
  static const options::LoggerOptions empty;
  const options::LoggerOptions& lo = opts != nullptr ? *opts : empty;
  auto log = logger::Logger::New(lo.Sink, lo.MaxDocumentLength, lo.ComponentLevels);
  // Wrapping with %w adds context and keeps the cause reachable in the error chain.
  if (!log) return base::Unexpected(base::Errorf("error creating logger: %w", log.error()));
  return std::shared_ptr<const logger::Logger>(std::move(*log));
}

base::Result<Config> NewConfig(std::shared_ptr<const options::ClientOptions> co,
                               std::shared_ptr<session::ClusterClock> clock) {
  if (!co) co = options::Client();
  std::shared_ptr<auth::Authenticator> authenticator;
  // Runs before the options are validated, so a credential that cannot be used is reported ahead
  // of any other invalid option. Without a credential the authenticator stays null, which later
  // selects the plain hello.
  if (co->Auth) {
    const std::optional<auth::Cred> cred = ConvertCreds(co->Auth.get());
    auto a = auth::CreateAuthenticator(co->Auth->AuthMechanism, *cred, co->HTTPClient);
    if (!a) return base::Unexpected(base::Errorf("error creating authenticator: %w", a.error()));
    authenticator = std::move(*a);
  }
  // No driver information holder is passed on this path, so hellos configured here carry no outer
  // library fields. A caller that has one must use NewAuthenticatorConfig with
  // WithAuthConfigDriverInfo.
  return NewAuthenticatorConfig(
      std::move(authenticator),
      {WithAuthConfigClock(std::move(clock)), WithAuthConfigClientOptions(std::move(co))});
}

base::Result<Config> NewAuthenticatorConfig(std::shared_ptr<auth::Authenticator> authenticator,
                                            const std::vector<AuthConfigOption>& opts) {
  // The named form does the work; the lists of option names are dropped here and only the Config
  // goes on.
  auto named = newNamedAuthenticatorConfig(std::move(authenticator), opts);
  if (!named) return base::Unexpected(named.error());
  return std::move(named->cfg);
}

// Translates the options in a fixed order and records the name of each server and connection
// option as it is added, so the order can be read back from the result.
base::Result<namedConfig> newNamedAuthenticatorConfig(
    std::shared_ptr<auth::Authenticator> authenticator, const std::vector<AuthConfigOption>& opts) {
  authConfigOptions in;
  for (const AuthConfigOption& opt : opts) {
    // Empty functions in the list are skipped, since calling one would throw.
    if (opt) opt(in);
  }
  if (!in.opts) in.opts = std::make_shared<const options::ClientOptions>();
  const options::ClientOptions& co = *in.opts;
  // Comes before anything is built, so the steps below read only options that passed, and a
  // failure leaves nothing to undo.
  if (base::Error err = co.Validate()) return base::Unexpected(err);

  namedConfig out;
  Config& cfg = out.cfg;
  cfg.Timeout = co.Timeout;
  // Defaults; the steps below overwrite them only where the client set a value.
  cfg.ServerSelectionTimeout = 30s;
  cfg.ConnectTimeout = 30s;
  cfg.SeedList = {std::string(kDefaultSeed)};
  cfg.Mode = AutomaticMode;

  std::vector<ServerOption> serverOpts;
  std::vector<ConnectionOption> connOpts;
  // Name and option are pushed together, which keeps the two lists equal in length and order. Add
  // through this helper and not to serverOpts directly. The names are string literals, so the
  // stored views stay valid.
  auto addServer = [&](std::string_view name, ServerOption o) {
    out.serverOptions.push_back(name);
    serverOpts.push_back(std::move(o));
  };
  auto addConn = [&](std::string_view name, ConnectionOption o) {
    out.connectionOptions.push_back(name);
    connOpts.push_back(std::move(o));
  };

  // 1. The declared server API.
  const std::shared_ptr<const driver::ServerAPIOptions> serverAPI = driverServerAPI(co);
  // The same object serves the server option, the plain handshake and the heartbeat, so all three
  // declare the same API.
  if (serverAPI) {
    addServer("WithServerAPI", WithServerAPI([serverAPI](auto) { return serverAPI; }));
  }
  // 2 to 4. The connection string and the SRV settings.
  cfg.URI = co.GetURI();
  if (co.SRVServiceName) cfg.SRVServiceName = *co.SRVServiceName;
  if (co.SRVMaxHosts) cfg.SRVMaxHosts = *co.SRVMaxHosts;
  // 5. The application name.
  std::string appName;
  // Without a name appName stays empty, and the plain hello and the heartbeat are still given that
  // empty text.
  if (co.AppName) {
    appName = *co.AppName;
    addServer("WithServerAppName", WithServerAppName([appName](auto) { return appName; }));
  }
  // 6. The outer library's information.
  if (in.driverInfo) addServer("WithDriverInfo", WithDriverInfo(in.driverInfo));
  // 7. Compression.
  std::vector<std::string> compressors;
  // An empty list counts as no compression: neither option is added.
  if (co.Compressors && !co.Compressors->empty()) {
    compressors = *co.Compressors;
    addServer("WithCompressionOptions", WithCompressionOptions([compressors](auto names) {
                // Appends to the names it receives instead of replacing them, unlike most closures
                // here, which ignore their argument.
                names.insert(names.end(), compressors.begin(), compressors.end());
                return names;
              }));
    addConn("WithCompressors", WithCompressors([compressors](auto names) {
              names.insert(names.end(), compressors.begin(), compressors.end());
              return names;
            }));
    // Levels follow the chosen compressors: with {"zstd"} only WithZstdLevel is added, and a
    // ZlibLevel that is set has no effect. An unset level is passed as nullopt.
    for (const std::string& name : compressors) {
      if (name == "zlib") {
        std::optional<int> level;
        if (co.ZlibLevel) level = static_cast<int>(*co.ZlibLevel);
        addConn("WithZlibLevel", WithZlibLevel([level](auto) { return level; }));
      } else if (name == "zstd") {
        std::optional<int> level;
        if (co.ZstdLevel) level = static_cast<int>(*co.ZstdLevel);
        addConn("WithZstdLevel", WithZstdLevel([level](auto) { return level; }));
      }
    }
  }
  const bool loadBalanced = co.LoadBalanced.value_or(false);
  // 8. A new handshaker for every connection.
  {
    std::shared_ptr<const DriverInfoHolder> info = in.driverInfo;
    std::shared_ptr<session::ClusterClock> clock = in.clock;
    // Both branches install a closure that makes a new handshaker when called; the choice between
    // them is fixed here for the whole client.
    if (authenticator) {
      const auth::HandshakeOptions base = authHandshakeOptions(co, authenticator, clock);
      addConn("WithHandshaker", WithHandshaker([base, info](std::shared_ptr<Handshaker>) {
                // Works on a copy because base is shared by all later calls; only the outer
                // library's fields are read anew.
                auth::HandshakeOptions o = base;
                if (auto di = currentDriverInfo(info)) {
                  o.OuterLibraryName = di->Name;
                  o.OuterLibraryVersion = di->Version;
                  o.OuterLibraryPlatform = di->Platform;
                }
                return auth::NewAuthHandshaker(nullptr, std::move(o));
              }));
    } else {
      // Unlike the monitor's hello, this one gets the client's cluster clock, so ordinary
      // connections take part in gossiping it.
      addConn("WithHandshaker", WithHandshaker([=](std::shared_ptr<Handshaker>) {
                return std::shared_ptr<Handshaker>(
                    plainHello(appName, compressors, clock, serverAPI, loadBalanced, info));
              }));
    }
  }
  // 9. The dialer.
  if (co.Dialer) {
    std::shared_ptr<Dialer> dialer = co.Dialer;
    addConn("WithDialer", WithDialer([dialer](auto) { return dialer; }));
  }
  // 10. Direct connection.
  if (co.Direct.value_or(false)) cfg.Mode = SingleMode;
  // 11. The heartbeat interval.
  if (co.HeartbeatInterval) {
    const base::Duration d = *co.HeartbeatInterval;
    addServer("WithHeartbeatInterval", WithHeartbeatInterval([d](auto) { return d; }));
  }
  // 12. The seed list.
  if (co.Hosts && !co.Hosts->empty()) cfg.SeedList = *co.Hosts;
  // 13 to 17. The pool.
  if (co.MaxConnIdleTime) {
    addServer("WithConnectionPoolMaxIdleTime", WithConnectionPoolMaxIdleTime(*co.MaxConnIdleTime));
  }
  if (co.MaxPoolSize) addServer("WithMaxConnections", WithMaxConnections(*co.MaxPoolSize));
  if (co.MinPoolSize) addServer("WithMinConnections", WithMinConnections(*co.MinPoolSize));
  if (co.MaxConnecting) addServer("WithMaxConnecting", WithMaxConnecting(*co.MaxConnecting));
  if (co.PoolMonitor) {
    addServer("WithConnectionPoolMonitor", WithConnectionPoolMonitor(co.PoolMonitor));
  }
  // 18. The command monitor.
  if (co.Monitor) {
    std::shared_ptr<const event::CommandMonitor> monitor = co.Monitor;
    addConn("WithMonitor", WithMonitor([monitor](auto) { return monitor; }));
  }
  // 19. The server monitor.
  if (co.ServerMonitor) {
    // Set in two places: the option hands the monitor to the servers, and the Config field hands
    // it to the topology.
    addServer("WithServerMonitor", WithServerMonitor(co.ServerMonitor));
    cfg.ServerMonitor = co.ServerMonitor;
  }
  // 20 to 22.
  if (co.ReplicaSet) cfg.ReplicaSetName = *co.ReplicaSet;
  // Replaces the 30 seconds set at the top, as does the connect timeout below.
  if (co.ServerSelectionTimeout) cfg.ServerSelectionTimeout = *co.ServerSelectionTimeout;
  if (co.ConnectTimeout) cfg.ConnectTimeout = *co.ConnectTimeout;
  // 23 to 26. TLS and certificate status.
  if (co.TLSConfig) {
    std::shared_ptr<const options::TLSConfig> tls = co.TLSConfig;
    addConn("WithTLSConfig", WithTLSConfig([tls](auto) { return tls; }));
  }
  if (co.HTTPClient) {
    std::shared_ptr<options::HTTPClient> http = co.HTTPClient;
    addConn("WithHTTPClient", WithHTTPClient([http](auto) { return http; }));
  }
  {
    // Made once per configuration and captured, so all connections share it. Created inside the
    // closure, it would start empty each time and save no lookups.
    std::shared_ptr<ocsp::Cache> cache = ocsp::NewCache();
    addConn("WithOCSPCache", WithOCSPCache([cache](auto) { return cache; }));
  }
  if (co.DisableOCSPEndpointCheck) {
    const bool disable = *co.DisableOCSPEndpointCheck;
    addConn("WithDisableOCSPEndpointCheck",
            WithDisableOCSPEndpointCheck([disable](bool) { return disable; }));
  }
  // 27. Load balancing.
  if (co.LoadBalanced) {
    cfg.LoadBalanced = loadBalanced;
    addServer("WithServerLoadBalanced", WithServerLoadBalanced(loadBalanced));
    addConn("WithConnectionLoadBalanced",
            WithConnectionLoadBalanced([loadBalanced](bool) { return loadBalanced; }));
  }
  // 28. The driver log.
  auto log = newLogger(co.LoggerOptions.get());
  if (!log) return base::Unexpected(log.error());
  cfg.logger = *log;
  // Servers get the same logger object as the Config, so both write to one sink at the same
  // levels.
  addServer("withLogger", withLogger([l = *log] { return l; }));
  // 29. The monitoring mode.
  addServer("withServerMonitoringMode",
            WithServerMonitoringMode(co.ServerMonitoringMode.value_or("auto")));
  // 30. The cluster clock.
  addServer("WithClock", WithClock(in.clock));
  // The heartbeat's commands, made from the same settings as the connections' handshakes.
  addServer("WithMonitorCommands",
            WithMonitorCommands(
                newMonitorCommands(appName, compressors, serverAPI, loadBalanced, in.driverInfo)));
  // 31. The connection options.
  addServer("WithConnectionOptions",
            WithConnectionOptions([connOpts](std::vector<ConnectionOption>) { return connOpts; }));
  // The closure above has already copied connOpts, so a connection option added from here on would
  // be listed by name but never reach a server.
  cfg.ServerOpts = std::move(serverOpts);
  return out;
}

}  // namespace quarro::topology
