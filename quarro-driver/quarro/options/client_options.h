// ClientOptions: the one record a database client is made from: every connection, pool,
// monitoring, retry, timeout, authentication, TLS, encoding and logging setting, each optional.
// Setters never check their argument and chain; `ApplyURI` stores its failure instead of
// returning it, and `Validate` reports it first. Built by one thread, then only read.
//
//   auto opts = options::Client();
//   opts->ApplyURI("quarrodb://db1,db2/?replicaSet=rs0").SetAppName("sync");
//   if (base::Error err = opts->Validate()) return err;

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/driver/connstring/connstring.h"
#include "quarro-driver/internal/httputil/http.h"
#include "quarro-driver/quarro/options/bson_options.h"
#include "quarro-driver/quarro/options/client_records.h"
#include "quarro-driver/quarro/options/internal_options.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/options/tls_files.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"

// Types of layers that are not part of the options; the options only hold references to them.
namespace quarro::event {
class CommandMonitor;  // command started / succeeded / failed callbacks
class PoolMonitor;     // connection pool events
class ServerMonitor;   // server and topology description events, heartbeats
}  // namespace quarro::event
namespace quarro::driver {
class Crypt;       // client-side encryption hook
class Deployment;  // a ready-made deployment used in place of the client's own cluster monitor
}  // namespace quarro::driver
namespace quarro::topology {
class Dialer;  // opens a connection's byte stream (driver/topology/net.h)
}  // namespace quarro::topology

namespace quarro::options {

// Opens network connections in place of the platform's dialer. It is the connection layer's own
// dialer interface; the options only hold one.
using ContextDialer = topology::Dialer;

// The HTTP client that authentication and certificate-status checks use; the options carry one
// shared instance. The default sends requests with httputil::Do (http and https only); a
// subclass may send them another way. Do may be called from many threads at once.
class HTTPClient {
 public:
  // transport: how the default Do connects (the system's roots unless it names others).
  explicit HTTPClient(httputil::Transport transport = {}) : transport_(std::move(transport)) {}
  virtual ~HTTPClient() = default;
  [[nodiscard]] virtual base::Result<httputil::Response> Do(const base::Context& ctx,
                                                            const httputil::Request& req);

 private:
  httputil::Transport transport_;
};

// The process-wide default HTTP client that `Client()` puts in every record. Never null.
std::shared_ptr<HTTPClient> DefaultHTTPClient();

// What the identity provider tells a client about itself, as the server sends it.
struct IDPInfo {
  std::string Issuer{};
  std::string ClientID{};
  std::vector<std::string> RequestScopes{};
};

// What an OIDC callback is asked: the callback API version (always 1), the identity provider's
// details when the server sent them (human flow), and the refresh token of the last credential.
struct OIDCArgs {
  int Version = 1;
  std::optional<options::IDPInfo> IDPInfo{};
  std::optional<std::string> RefreshToken{};
};

// What an OIDC callback returns. The access token is a secret: never print it.
struct OIDCCredential {
  std::string AccessToken{};
  std::optional<base::Time> ExpiresAt{};
  std::optional<std::string> RefreshToken{};
};

// Obtains an access token for the OIDC mechanism. A result holding nullopt means "no credential
// and no error", which the mechanism reports as a failure. Called with the client's mutex for
// tokens held, so at most one runs at a time per client; it must honour ctx's deadline.
using OIDCCallback = std::function<base::Result<std::optional<OIDCCredential>>(
    const base::Context& ctx, const OIDCArgs& args)>;

struct Credential {
  std::string AuthMechanism;
  // Shared with the caller (or with the applied connection string); null when not given.
  std::shared_ptr<const connstring::StringMap> AuthMechanismProperties;
  std::string AuthSource;
  std::string Username;
  std::string Password;  // never printed
  bool PasswordSet = false;
  OIDCCallback OIDCMachineCallback;
  OIDCCallback OIDCHumanCallback;
};

// Name, version and platform of a library that wraps the client, added to the handshake.
struct DriverInfo {
  std::string Name;
  std::string Version;
  std::string Platform;
};

// The fields in order: X(Name, Kind) has the setter SetName; I(Name, Type) has none. Merging
// walks both.
#define TANDRY_CLIENT_OPTIONS(X, I)                                    \
  X(AppName, kind::Scalar<std::string>)                                \
  X(Auth, kind::CopiedRef<Credential>)                                 \
  X(AutoEncryptionOptions, kind::Ref<options::AutoEncryptionOptions>)  \
  X(ConnectTimeout, kind::Scalar<base::Duration>)                      \
  X(Compressors, kind::Scalar<std::vector<std::string>>)               \
  X(Dialer, kind::Plain<std::shared_ptr<ContextDialer>>)               \
  X(Direct, kind::Scalar<bool>)                                        \
  X(DisableOCSPEndpointCheck, kind::Scalar<bool>)                      \
  X(DriverInfo, kind::Ref<options::DriverInfo>)                        \
  X(HeartbeatInterval, kind::Scalar<base::Duration>)                   \
  X(Hosts, kind::Scalar<std::vector<std::string>>)                     \
  X(HTTPClient, kind::Plain<std::shared_ptr<options::HTTPClient>>)     \
  X(LoadBalanced, kind::Scalar<bool>)                                  \
  X(LocalThreshold, kind::Scalar<base::Duration>)                      \
  X(LoggerOptions, kind::Ref<options::LoggerOptions>)                  \
  X(MaxConnIdleTime, kind::Scalar<base::Duration>)                     \
  X(MaxPoolSize, kind::Scalar<uint64_t>)                               \
  X(MinPoolSize, kind::Scalar<uint64_t>)                               \
  X(MaxConnecting, kind::Scalar<uint64_t>)                             \
  X(PoolMonitor, kind::Plain<std::shared_ptr<event::PoolMonitor>>)     \
  X(Monitor, kind::Plain<std::shared_ptr<event::CommandMonitor>>)      \
  X(ServerMonitor, kind::Plain<std::shared_ptr<event::ServerMonitor>>) \
  X(ReadConcern, kind::Ref<readconcern::ReadConcern>)                  \
  X(ReadPreference, kind::Ref<readpref::ReadPref>)                     \
  X(BSONOptions, kind::Ref<options::BSONOptions>)                      \
  X(Registry, kind::Ref<bson::Registry>)                               \
  X(ReplicaSet, kind::Scalar<std::string>)                             \
  X(RetryReads, kind::Scalar<bool>)                                    \
  X(RetryWrites, kind::Scalar<bool>)                                   \
  X(ServerAPIOptions, kind::Ref<options::ServerAPIOptions>)            \
  X(ServerMonitoringMode, kind::Scalar<std::string>)                   \
  X(ServerSelectionTimeout, kind::Scalar<base::Duration>)              \
  X(SRVMaxHosts, kind::Scalar<int64_t>)                                \
  X(SRVServiceName, kind::Scalar<std::string>)                         \
  X(Timeout, kind::Scalar<base::Duration>)                             \
  X(TLSConfig, kind::Ref<options::TLSConfig>)                          \
  X(WriteConcern, kind::Ref<writeconcern::WriteConcern>)               \
  X(ZlibLevel, kind::Scalar<int64_t>)                                  \
  X(ZstdLevel, kind::Scalar<int64_t>)                                  \
  X(MaxAdaptiveRetries, kind::Scalar<uint64_t>)                        \
  X(EnableOverloadRetargeting, kind::Scalar<bool>)                     \
  I(Crypt, std::shared_ptr<driver::Crypt>)                             \
  I(Deployment, std::shared_ptr<driver::Deployment>)                   \
  I(Custom, xoptions::Options)

class ClientOptions {
 public:
  // Public fields (unset: empty optional / null reference) and their chaining setters. Scalars
  // and lists are copied; references are stored as given; `SetAuth` stores a copy of the
  // credential whose properties map and callbacks stay shared with the caller.
  TANDRY_CLIENT_OPTIONS(TANDRY_OPTIONS_FIELD_, TANDRY_OPTIONS_BARE_FIELD_)
  TANDRY_CLIENT_OPTIONS(TANDRY_OPTIONS_PLAIN_SETTER_, TANDRY_OPTIONS_NO_FIELD_)

  // Applies a connection string on top of the record; does nothing when the record already holds
  // a failure. The outcome is stored and reported by `Validate`; fields set before a failing step
  // keep their new values. Loads the TLS files the string names.
  ClientOptions& ApplyURI(std::string_view uri);

  // The applied connection string exactly as given (it may hold a password: never log it);
  // empty when none was applied.
  std::string GetURI() const;

  // The first failure among the stored `ApplyURI` failure and the combination rules; the shared
  // errors of the connection string layer are returned by identity.
  [[nodiscard]] base::Error Validate() const;

  // The applied connection string, or null.
  const std::shared_ptr<const connstring::ConnString>& ConnStringForTest() const {
    return conn_string_;
  }

 private:
  friend std::shared_ptr<ClientOptions> MergeClientOptions(
      std::span<const std::shared_ptr<ClientOptions>>);

  base::Error ApplyConnString(const connstring::ConnString& cs);

  std::shared_ptr<const connstring::ConnString> conn_string_;
  base::Error err_;
};

// A new record with every field unset except `HTTPClient`, the shared default client.
std::shared_ptr<ClientOptions> Client();

// One record: that record itself (a new `Client()` for null). Otherwise a new `Client()` record
// over which every set field of each non-null record is copied in order, so the last record
// that sets a field wins; a stored failure and an applied connection string are taken over too.
// Referenced objects are shared, not copied.
std::shared_ptr<ClientOptions> MergeClientOptions(
    std::span<const std::shared_ptr<ClientOptions>> records);
inline std::shared_ptr<ClientOptions> MergeClientOptions(
    std::initializer_list<std::shared_ptr<ClientOptions>> records) {
  return MergeClientOptions(std::span(records.begin(), records.size()));
}

}  // namespace quarro::options
