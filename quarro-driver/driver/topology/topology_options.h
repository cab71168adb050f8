// The topology configuration from client options: the Config, its ordered server options for
// every monitored server and, nested in them, the ordered connection options for every
// connection, the handshaker each connection gets (authenticating or a plain hello), and the
// driver log.
//
//   auto cfg = NewConfig(clientOptions, clusterClock);   // or NewAuthenticatorConfig(a, {...})
//   auto topo = Topology::New(std::move(*cfg));
//
// Pure functions of their inputs; callable from any thread. The returned configuration shares the
// option records' referenced objects (monitors, dialer, TLS settings, HTTP client).

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/driver/auth/handshaker.h"
#include "quarro-driver/driver/topology/server.h"
#include "quarro-driver/driver/topology/topology.h"

namespace quarro::auth {
struct Cred;
}  // namespace quarro::auth
namespace quarro::options {
class ClientOptions;
struct Credential;
struct LoggerOptions;
}  // namespace quarro::options

namespace quarro::topology {

// The inputs of NewAuthenticatorConfig.
struct authConfigOptions {
  std::shared_ptr<session::ClusterClock> clock;
  std::shared_ptr<const options::ClientOptions> opts;
  std::shared_ptr<const DriverInfoHolder> driverInfo;
};
using AuthConfigOption = std::function<void(authConfigOptions&)>;
AuthConfigOption WithAuthConfigClock(std::shared_ptr<session::ClusterClock> clock);
AuthConfigOption WithAuthConfigClientOptions(std::shared_ptr<const options::ClientOptions> opts);
AuthConfigOption WithAuthConfigDriverInfo(std::shared_ptr<const DriverInfoHolder> holder);

// With a credential in the options, the authenticator of its mechanism ("error creating
// authenticator: %w"); then NewAuthenticatorConfig with the clock and the options. Null options
// are empty ones.
[[nodiscard]] base::Result<Config> NewConfig(std::shared_ptr<const options::ClientOptions> co,
                                             std::shared_ptr<session::ClusterClock> clock);

// The options validated (their error unchanged), then the Config with its option lists.
// `authenticator` may be null: connections then open with a plain hello.
[[nodiscard]] base::Result<Config> NewAuthenticatorConfig(
    std::shared_ptr<auth::Authenticator> authenticator, const std::vector<AuthConfigOption>& opts);

// The driver's credential for the authenticator factory; none for none.
std::optional<auth::Cred> ConvertCreds(const options::Credential* cred);

// The driver log for the client's logger options (null: empty ones). "error creating logger: %w".
[[nodiscard]] base::Result<std::shared_ptr<const logger::Logger>> newLogger(
    const options::LoggerOptions* opts);

// The driver's form of the options' declared server API; null when none is declared.
std::shared_ptr<const driver::ServerAPIOptions> driverServerAPI(const options::ClientOptions& co);

// The handshake options of an authenticating connection, before the outer library's values
// (which each new handshaker reads from the driver information holder).
auth::HandshakeOptions authHandshakeOptions(const options::ClientOptions& co,
                                            std::shared_ptr<auth::Authenticator> authenticator,
                                            std::shared_ptr<session::ClusterClock> clock);

// NewAuthenticatorConfig together with the names of the server and connection options it put
// into the lists, in their order (tests compare them).
struct namedConfig {
  Config cfg;
  std::vector<std::string_view> serverOptions;
  std::vector<std::string_view> connectionOptions;
};
[[nodiscard]] base::Result<namedConfig> newNamedAuthenticatorConfig(
    std::shared_ptr<auth::Authenticator> authenticator, const std::vector<AuthConfigOption>& opts);

}  // namespace quarro::topology
