// ConnString: a parsed connection string of the form
//   quarrodb://[user[:password]@]host1[:port1][,host2...][/[database]][?key=value[&key=value...]]
// or the seed-list form quarrodb+srv://<one DNS name>[/...][?...], whose hosts (and a few options)
// come from DNS. `Parse` fills the record, `Validate` checks the combination of options. A record
// is made by one parse and never changed afterwards, so it may be shared between threads; parsing
// shares no changeable state and may run on any number of threads at once.
//
//   auto cs = connstring::ParseAndValidate("quarrodb://db1:27017,db2/shop?replicaSet=rs0");
//   if (!cs) return cs.error();  // "error parsing uri: ..." or "error validating uri: ..."
//   (*cs)->Hosts;                // {"db1:27017", "db2"}
//
// Secrets (the password, the value of every option whose key holds "password", known or not, and
// the mechanism properties) never appear in the text forms or in error messages: `String()`
// redacts them, and a host's port text that is not a number (a password whose "@" is missing) is
// treated as one.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/driver/dns/dns.h"

namespace quarro::connstring {

enum class ConnectMode : uint8_t {
  AutoConnect = 0,
  SingleConnect = 1,
};
inline constexpr ConnectMode AutoConnect = ConnectMode::AutoConnect;
inline constexpr ConnectMode SingleConnect = ConnectMode::SingleConnect;

// "automatic", "direct", or "unknown" for values that are no mode.
std::string String(ConnectMode mode);

// Combinations that `Validate` (and the client options) refuse, returned by identity.
inline const base::Error& ErrLoadBalancedWithMultipleHosts =
    base::Sentinel(base::New("loadBalanced cannot be set to true if multiple hosts are specified"));
inline const base::Error& ErrLoadBalancedWithReplicaSet = base::Sentinel(
    base::New("loadBalanced cannot be set to true if a replica set name is specified"));
inline const base::Error& ErrLoadBalancedWithDirectConnection = base::Sentinel(
    base::New("loadBalanced cannot be set to true if the direct connection option is specified"));
inline const base::Error& ErrSRVMaxHostsWithReplicaSet = base::Sentinel(
    base::New("srvMaxHosts cannot be a positive value if a replica set name is specified"));
inline const base::Error& ErrSRVMaxHostsWithLoadBalanced = base::Sentinel(
    base::New("srvMaxHosts cannot be a positive value if loadBalanced is set to true"));

using StringMap = std::map<std::string, std::string>;
using OptionMap = std::map<std::string, std::vector<std::string>>;

// Every option that may be absent has a `...Set` companion that says whether the string gave it.
struct ConnString {
  std::string Original;  // the string exactly as given; holds secrets, never print it
  std::string AppName;
  std::string AuthMechanism;  // as written; compared case-insensitively where used
  std::optional<StringMap> AuthMechanismProperties;  // absent unless given (or GSSAPI defaults)
  bool AuthMechanismPropertiesSet = false;
  std::string AuthSource;
  bool AuthSourceSet = false;  // set only by the authSource option, not by the defaults
  std::vector<std::string> Compressors;
  ConnectMode Connect = AutoConnect;
  bool ConnectSet = false;
  bool DirectConnection = false;
  bool DirectConnectionSet = false;
  base::Duration ConnectTimeout{0};
  bool ConnectTimeoutSet = false;
  std::string Database;
  base::Duration HeartbeatInterval{0};
  bool HeartbeatIntervalSet = false;
  std::vector<std::string> Hosts;  // the seed list ("host[:port]"), from DNS for the SRV form
  bool J = false;
  bool JSet = false;
  bool LoadBalanced = false;
  bool LoadBalancedSet = false;
  base::Duration LocalThreshold{0};
  bool LocalThresholdSet = false;
  base::Duration MaxConnIdleTime{0};
  bool MaxConnIdleTimeSet = false;
  uint64_t MaxPoolSize = 0;
  bool MaxPoolSizeSet = false;
  uint64_t MinPoolSize = 0;
  bool MinPoolSizeSet = false;
  uint64_t MaxConnecting = 0;
  bool MaxConnectingSet = false;
  std::string Password;
  bool PasswordSet = false;  // the user information holds a ":" (even before an empty password)
  std::vector<std::string> RawHosts;  // the hosts as in the string (the DNS name for SRV)
  std::string ReadConcernLevel;
  std::string ReadPreference;
  std::vector<StringMap> ReadPreferenceTagSets;
  bool RetryWrites = false;
  bool RetryWritesSet = false;
  bool RetryReads = false;
  bool RetryReadsSet = false;
  uint64_t MaxAdaptiveRetries = 0;
  bool MaxAdaptiveRetriesSet = false;
  bool EnableOverloadRetargeting = false;
  bool EnableOverloadRetargetingSet = false;
  base::Duration MaxStaleness{0};
  bool MaxStalenessSet = false;
  std::string ReplicaSet;  // empty: not given
  std::string Scheme;      // "quarrodb" or "quarrodb+srv"
  std::string ServerMonitoringMode;
  base::Duration ServerSelectionTimeout{0};
  bool ServerSelectionTimeoutSet = false;
  base::Duration SocketTimeout{0};
  bool SocketTimeoutSet = false;
  int64_t SRVMaxHosts = 0;     // 0: no limit
  std::string SRVServiceName;  // empty: the default service name
  bool SSL = false;
  bool SSLSet = false;
  std::string SSLClientCertificateKeyFile;
  bool SSLClientCertificateKeyFileSet = false;
  std::function<std::string()> SSLClientCertificateKeyPassword;  // returns the key's password
  bool SSLClientCertificateKeyPasswordSet = false;
  std::string SSLCertificateFile;
  bool SSLCertificateFileSet = false;
  std::string SSLPrivateKeyFile;
  bool SSLPrivateKeyFileSet = false;
  bool SSLInsecure = false;
  bool SSLInsecureSet = false;
  std::string SSLCaFile;
  bool SSLCaFileSet = false;
  bool SSLDisableOCSPEndpointCheck = false;
  bool SSLDisableOCSPEndpointCheckSet = false;
  base::Duration Timeout{0};
  bool TimeoutSet = false;
  std::string WString;  // w when it is not an integer ("majority" or a tag-set name)
  int64_t WNumber = 0;
  bool WNumberSet = false;
  std::string Username;
  bool UsernameSet = false;  // the string has user information, even with an empty name
  int64_t ZlibLevel = 0;
  bool ZlibLevelSet = false;
  int64_t ZstdLevel = 0;
  bool ZstdLevelSet = false;
  OptionMap Options;         // every option applied: lower-cased key to its values in order
  OptionMap UnknownOptions;  // the options whose key is not recognised; secret values read "xxxxx"

  // Checks the combination of options; returns the first failure. The five Err... values above
  // are returned as they are.
  [[nodiscard]] base::Error Validate() const;

  // True when a mechanism, mechanism properties, a user name or a password was given.
  bool HasAuthParameters() const;

  // The original string as `Redact` gives it.
  std::string String() const;
};

// Parses with the system's DNS resolver. Every failure reads "error parsing uri: <cause>" (the
// cause stays reachable through Unwrap) and gives no record.
[[nodiscard]] base::Result<std::shared_ptr<const ConnString>> Parse(std::string_view text);

// As Parse, with the seed-list lookups answered by `resolver`, which must outlive the call.
[[nodiscard]] base::Result<std::shared_ptr<const ConnString>> ParseWithResolver(
    std::string_view text, const dns::Resolver& resolver);

// Parse, then Validate; a validation failure reads "error validating uri: <cause>".
[[nodiscard]] base::Result<std::shared_ptr<const ConnString>> ParseAndValidate(
    std::string_view text);

// The connection string `text` with its password, secret option values (every key holding
// "password", mechanism properties) and host port texts that are not numbers replaced by "xxxxx".
// The user information ends where the parser would end it, at the last "@" before the hosts. Safe
// for any text, parseable or not.
std::string Redact(std::string_view text);

}  // namespace quarro::connstring
