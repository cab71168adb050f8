/*
 * Fills a client options record from a connection string, judges the finished record and merges
 * several records into one. ApplyURI parses the string, stores the parsed form in conn_string_ and
 * copies its settings into the fields, so a setter called later overrides the string. A failure is
 * kept in err_, where it turns later ApplyURI calls into no-ops and becomes the first thing
 * Validate returns. Validate applies the combination rules to the final values, whichever mix of
 * strings and setters produced them.
 */
#include "quarro-driver/quarro/options/client_options.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <openssl/crypto.h>

#include "base/format.h"
#include "base/strconv.h"
#include "quarro-driver/tag/tag.h"

namespace quarro::options {
namespace {

// The cast is required: tolower is undefined for the negative values a signed char holds for bytes
// above 127.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The read preference a connection string asks for: its mode, tag sets and staleness bound.
base::Result<std::shared_ptr<const readpref::ReadPref>> ReadPrefFrom(
    const connstring::ConnString& cs) {
  std::vector<tag::Set> sets;
  for (const connstring::StringMap& tags : cs.ReadPreferenceTagSets) {
    tag::Set set;
    for (const auto& [name, value] : tags) set.push_back(tag::Tag{name, value});
    sets.push_back(std::move(set));
  }
  // Options are passed on only when present, since primary mode refuses them. A staleness of 0 is
  // dropped, so maxStalenessSeconds=0 yields a preference without a bound.
  std::vector<readpref::Option> opts;
  if (!sets.empty()) opts.push_back(readpref::WithTagSets(std::move(sets)));
  if (cs.MaxStaleness != base::Duration{0}) {
    opts.push_back(readpref::WithMaxStaleness(cs.MaxStaleness));
  }
  // The mode text is empty when the string gave only tags or a staleness; the lookup then fails
  // and its error is returned.
  base::Result<readpref::Mode> mode = readpref::ModeFromString(cs.ReadPreference);
  if (!mode) return base::Unexpected(mode.error());
  return readpref::New(*mode, opts);
}

// Whether a field holds a value that merging copies over.
template <class T>
bool IsSet(const std::optional<T>& v) {
  return v.has_value();
}
// A null reference counts as unset, so a later record cannot clear an earlier record's field by
// holding null.
template <class T>
bool IsSet(const std::shared_ptr<T>& v) {
  return v != nullptr;
}
bool IsSet(const xoptions::Options& v) { return v.Values.has_value(); }

// Checks of the OIDC mechanism; `cred` names it exactly.
base::Error ValidateOIDC(const Credential& cred) {
  static const connstring::StringMap kNoProperties;
  const connstring::StringMap& props =
      cred.AuthMechanismProperties ? *cred.AuthMechanismProperties : kNoProperties;
  auto prop = [&](const char* name) -> const std::string* {
    auto it = props.find(name);
    return it == props.end() ? nullptr : &it->second;
  };
  const bool machine = static_cast<bool>(cred.OIDCMachineCallback);
  const bool human = static_cast<bool>(cred.OIDCHumanCallback);
  const std::string* environment = prop("ENVIRONMENT");
  const std::string* token_resource = prop("TOKEN_RESOURCE");
  const std::string* allowed_hosts = prop("ALLOWED_HOSTS");

  if (!cred.Password.empty()) {
    return base::Errorf("password must not be set for the %s auth mechanism", cred.AuthMechanism);
  }
  if (machine && human) {
    return base::New(
        "cannot set both OIDCMachineCallback and OIDCHumanCallback, only one may be specified");
  }
  if (!human && allowed_hosts != nullptr && !allowed_hosts->empty()) {
    return base::New("cannot specify ALLOWED_HOSTS without an OIDCHumanCallback");
  }
  // An empty ENVIRONMENT counts as missing here. Beside a callback it passes this test and is
  // refused by the final return instead, because the code there tests only for presence.
  if (!machine && !human && (environment == nullptr || environment->empty())) {
    return base::New(
        "must specify at least one of OIDCMachineCallback, OIDCHumanCallback, or ENVIRONMENT "
        "authMechanismProperty");
  }
  for (const auto& [name, value] : props) {
    if (name != "ENVIRONMENT" && name != "TOKEN_RESOURCE" && name != "ALLOWED_HOSTS") {
      return base::Errorf("auth mechanism property %q is not valid for QUARRODB-OIDC", name);
    }
  }
  if (environment == nullptr) return nullptr;
  const std::string& env = *environment;
  const bool has_token_resource = token_resource != nullptr && !token_resource->empty();
  // The token resource is tested before the callbacks, so azure with a machine callback and no
  // TOKEN_RESOURCE reports the missing resource. k8s is exempt from that rule: k8s alone passes,
  // azure alone does not.
  if (env == "azure" || env == "gcp" || env == "k8s") {
    if (env != "k8s" && !has_token_resource) {
      return base::Errorf("%q must be set for the %s %q", "TOKEN_RESOURCE", env, "ENVIRONMENT");
    }
    if (machine) {
      return base::Errorf("OIDCMachineCallback cannot be specified with the %s %q", env,
                          "ENVIRONMENT");
    }
    if (human) {
      return base::Errorf("OIDCHumanCallback cannot be specified with the %s %q", env,
                          "ENVIRONMENT");
    }
    return nullptr;
  }
  if (env == "test") {
    if (has_token_resource) {
      return base::Errorf("%q must not be set for the %s %q", "TOKEN_RESOURCE", env, "ENVIRONMENT");
    }
    if (!cred.Username.empty()) {
      return base::Errorf("must not specify username for %s %q", env, "ENVIRONMENT");
    }
    return nullptr;
  }
  return base::Errorf("the %s %q is not supported for QUARRODB-OIDC", env, "ENVIRONMENT");
}

}  // namespace

base::Result<httputil::Response> HTTPClient::Do(const base::Context& ctx,
                                                const httputil::Request& req) {
  return httputil::Do(ctx, req, transport_);
}

std::shared_ptr<HTTPClient> DefaultHTTPClient() {
  // Never destroyed: a library thread (a monitor, a pool) may use it while the process exits.
  static const auto& client = *new std::shared_ptr<HTTPClient>(std::make_shared<HTTPClient>());
  return client;
}

std::shared_ptr<ClientOptions> Client() {
  auto opts = std::make_shared<ClientOptions>();
  opts->HTTPClient = DefaultHTTPClient();
  return opts;
}

ClientOptions& ClientOptions::ApplyURI(std::string_view uri) {
  if (err_) return *this;
  base::Result<std::shared_ptr<const connstring::ConnString>> cs =
      connstring::ParseAndValidate(uri);
  if (!cs) {
    err_ = cs.error();
    return *this;
  }
  // Stored before the settings are copied, because ApplyConnString builds a pointer that shares
  // ownership with conn_string_; in the other order the credential would be tied to the previous
  // string or to none. GetURI therefore returns the new string even if copying then fails.
  conn_string_ = std::move(*cs);
  err_ = ApplyConnString(*conn_string_);
  return *this;
}

// Copies what the string sets, in field order; the first failure ends the application.
base::Error ClientOptions::ApplyConnString(const connstring::ConnString& cs) {
  if (!cs.AppName.empty()) AppName = cs.AppName;
  // The credential is built anew and replaces Auth entirely, callbacks included, so OIDC callbacks
  // have to be set after such a string is applied. When none of these conditions holds, Auth is
  // left alone.
  if (!cs.AuthMechanism.empty() || cs.AuthMechanismProperties || cs.UsernameSet || cs.PasswordSet) {
    Credential cred;
    cred.AuthMechanism = cs.AuthMechanism;
    cred.AuthSource = cs.AuthSource;
    cred.Username = cs.Username;
    cred.Password = cs.Password;
    cred.PasswordSet = cs.PasswordSet;
    // This pointer shares ownership of the whole parsed string while pointing at its map, so a
    // later ApplyURI that replaces conn_string_ cannot leave the map dangling.
    if (cs.AuthMechanismProperties) {
      // Refers into the applied string, which the record keeps alive.
      cred.AuthMechanismProperties =
          std::shared_ptr<const connstring::StringMap>(conn_string_, &*cs.AuthMechanismProperties);
    }
    Auth = std::make_shared<const Credential>(std::move(cred));
  }
  // directConnection is handled after connect and so overrides it. A connect value other than
  // SingleConnect sets Direct to false rather than leaving it unset.
  if (cs.ConnectSet) Direct = cs.Connect == connstring::SingleConnect;
  if (cs.DirectConnectionSet) Direct = cs.DirectConnection;
  if (cs.ConnectTimeoutSet) ConnectTimeout = cs.ConnectTimeout;
  // Level 6 is the starting value for a listed compressor, and the explicit levels near the end
  // must come later to overwrite it: compressors=zlib with zlibCompressionLevel=9 goes from 6 to
  // 9.
  if (!cs.Compressors.empty()) {
    Compressors = cs.Compressors;
    if (Contains(cs.Compressors, "zlib")) ZlibLevel = 6;
    if (Contains(cs.Compressors, "zstd")) ZstdLevel = 6;
  }
  if (cs.HeartbeatIntervalSet) HeartbeatInterval = cs.HeartbeatInterval;
  // Unconditional: a second string replaces the host list instead of extending it.
  Hosts = cs.Hosts;
  if (cs.LoadBalancedSet) LoadBalanced = cs.LoadBalanced;
  if (cs.LocalThresholdSet) LocalThreshold = cs.LocalThreshold;
  if (cs.MaxConnIdleTimeSet) MaxConnIdleTime = cs.MaxConnIdleTime;
  if (cs.MaxPoolSizeSet) MaxPoolSize = cs.MaxPoolSize;
  if (cs.MinPoolSizeSet) MinPoolSize = cs.MinPoolSize;
  if (cs.MaxConnectingSet) MaxConnecting = cs.MaxConnecting;
  if (!cs.ReadConcernLevel.empty()) {
    ReadConcern = std::make_shared<const readconcern::ReadConcern>(
        readconcern::ReadConcern{.Level = cs.ReadConcernLevel});
  }
  if (!cs.ReadPreference.empty() || !cs.ReadPreferenceTagSets.empty() || cs.MaxStalenessSet) {
    base::Result<std::shared_ptr<const readpref::ReadPref>> rp = ReadPrefFrom(cs);
    if (!rp) return rp.error();
    ReadPreference = std::move(*rp);
  }
  if (cs.RetryWritesSet) RetryWrites = cs.RetryWrites;
  if (cs.RetryReadsSet) RetryReads = cs.RetryReads;
  if (cs.MaxAdaptiveRetriesSet) MaxAdaptiveRetries = cs.MaxAdaptiveRetries;
  if (cs.EnableOverloadRetargetingSet) EnableOverloadRetargeting = cs.EnableOverloadRetargeting;
  if (!cs.ReplicaSet.empty()) ReplicaSet = cs.ReplicaSet;
  if (cs.ServerSelectionTimeoutSet) ServerSelectionTimeout = cs.ServerSelectionTimeout;
  if (cs.SRVMaxHosts != 0) SRVMaxHosts = cs.SRVMaxHosts;
  if (!cs.SRVServiceName.empty()) SRVServiceName = cs.SRVServiceName;

  // The configuration is built aside and stored in TLSConfig only after its files have loaded, so
  // a failure leaves the field as it was.
  if (cs.SSL) {
    auto config = std::make_shared<options::TLSConfig>();
    if (cs.SSLCaFileSet) {
      if (base::Error err = AddCACertFromFile(*config, cs.SSLCaFile)) return err;
    }
    if (cs.SSLInsecure) config->InsecureSkipVerify = true;
    std::string password;
    if (cs.SSLClientCertificateKeyPasswordSet && cs.SSLClientCertificateKeyPassword) {
      password = cs.SSLClientCertificateKeyPassword();
    }
    // Begins as a successful empty subject, so a configuration without a client certificate passes
    // the check below. A combined file takes precedence over separate ones.
    base::Result<std::string> subject = std::string();
    if (cs.SSLClientCertificateKeyFileSet) {
      subject =
          AddClientCertFromConcatenatedFile(*config, cs.SSLClientCertificateKeyFile, password);
    } else if (cs.SSLCertificateFileSet || cs.SSLPrivateKeyFileSet) {
      subject = AddClientCertFromSeparateFiles(*config, cs.SSLPrivateKeyFile, cs.SSLCertificateFile,
                                               password);
    }
    // Wiped before the result is tested, so the failing path clears it too. A plain memset on a
    // buffer about to die could be optimised away.
    OPENSSL_cleanse(password.data(), password.size());
    if (!subject) return subject.error();
    // Relies on the credential block above having run first. Only an empty user name is filled
    // from the certificate's subject; a given one is kept.
    if (Auth && Lower(Auth->AuthMechanism) == "quarrodb-x509" && Auth->Username.empty()) {
      // A fresh copy: a credential shared with the caller or another record stays unchanged.
      Credential cred = *Auth;
      cred.Username = ExtractX509UsernameFromSubject(*subject);
      Auth = std::make_shared<const Credential>(std::move(cred));
    }
    TLSConfig = std::move(config);
  }

  // Built whole, so a write concern set earlier is replaced, not amended. With only journal given,
  // W stays empty.
  if (cs.JSet || !cs.WString.empty() || cs.WNumberSet) {
    writeconcern::WriteConcern wc;
    if (!cs.WString.empty()) {
      wc.W = cs.WString;
    } else if (cs.WNumberSet) {
      wc.W = cs.WNumber;
    }
    if (cs.JSet) wc.Journal = cs.J;
    WriteConcern = std::make_shared<const writeconcern::WriteConcern>(std::move(wc));
  }
  if (cs.ZlibLevelSet) ZlibLevel = cs.ZlibLevel;
  if (cs.ZstdLevelSet) ZstdLevel = cs.ZstdLevel;
  if (cs.SSLDisableOCSPEndpointCheckSet) DisableOCSPEndpointCheck = cs.SSLDisableOCSPEndpointCheck;
  if (cs.TimeoutSet) Timeout = cs.Timeout;
  return nullptr;
}

std::string ClientOptions::GetURI() const {
  return conn_string_ ? conn_string_->Original : std::string();
}

base::Error ClientOptions::Validate() const {
  if (err_) return err_;
  // Unset flags count as false and unset Hosts as zero hosts, so an untouched record passes. The
  // first broken rule below is the one returned.
  const bool direct = Direct.value_or(false);
  const bool load_balanced = LoadBalanced.value_or(false);
  const size_t host_count = Hosts ? Hosts->size() : 0;
  if (direct) {
    if (host_count > 1) {
      return base::New("a direct connection cannot be made if multiple hosts are specified");
    }
    if (conn_string_ && conn_string_->Scheme == "quarrodb+srv") {
      return base::New("a direct connection cannot be made if an SRV URI is used");
    }
  }
  if (HeartbeatInterval && *HeartbeatInterval < std::chrono::milliseconds(500)) {
    return base::Errorf(
        "heartbeatFrequencyMS must exceed the minimum heartbeat interval of 500ms, got "
        "heartbeatFrequencyMS=%q",
        base::FormatDuration(*HeartbeatInterval));
  }
  // A maximum of 0 is exempt: 0 with a minimum of 10 passes, 5 with 10 fails, 10 with 10 passes.
  if (MaxPoolSize && MinPoolSize && *MaxPoolSize != 0 && *MaxPoolSize < *MinPoolSize) {
    return base::Errorf(
        "minPoolSize must be less than or equal to maxPoolSize, got minPoolSize=%d maxPoolSize=%d",
        *MinPoolSize, *MaxPoolSize);
  }
  if (ServerAPIOptions) {
    if (base::Error err = ServerAPIOptions->ServerAPIVersion.Validate()) return err;
  }
  // ReplicaSet is tested for presence, not for text, so a name set to the empty string breaks the
  // rule too.
  if (load_balanced) {
    if (host_count > 1) return connstring::ErrLoadBalancedWithMultipleHosts;
    if (ReplicaSet) return connstring::ErrLoadBalancedWithReplicaSet;
    if (direct) return connstring::ErrLoadBalancedWithDirectConnection;
  }
  if (SRVMaxHosts && *SRVMaxHosts > 0) {
    if (ReplicaSet) return connstring::ErrSRVMaxHostsWithReplicaSet;
    if (load_balanced) return connstring::ErrSRVMaxHostsWithLoadBalanced;
  }
  if (ServerMonitoringMode && *ServerMonitoringMode != "auto" &&
      *ServerMonitoringMode != "stream" && *ServerMonitoringMode != "poll") {
    return base::Errorf("invalid server monitoring mode: %q", *ServerMonitoringMode);
  }
  if (Timeout && *Timeout < base::Duration{0}) {
    return base::Errorf("invalid value %q for \"Timeout\": value must be positive",
                        base::FormatDuration(*Timeout));
  }
  // The name must match exactly, case included; another spelling gets none of the OIDC checks.
  if (Auth && Auth->AuthMechanism == "QUARRODB-OIDC") return ValidateOIDC(*Auth);
  return nullptr;
}

std::shared_ptr<ClientOptions> MergeClientOptions(
    std::span<const std::shared_ptr<ClientOptions>> records) {
  // The single record is not copied, so changes made through the result show in the caller's
  // record.
  if (records.size() == 1) return records[0] ? records[0] : Client();
  std::shared_ptr<ClientOptions> result = Client();
  for (const std::shared_ptr<ClientOptions>& record : records) {
    if (!record) continue;
// IsSet is chosen by the field's type: optional, shared pointer or xoptions::Options. A field of
// another type needs its own overload.
#define TANDRY_MERGE_FIELD_(Name, ...) \
  if (IsSet(record->Name)) result->Name = record->Name;
    TANDRY_CLIENT_OPTIONS(TANDRY_MERGE_FIELD_, TANDRY_MERGE_FIELD_)
#undef TANDRY_MERGE_FIELD_
    if (record->err_) result->err_ = record->err_;
    // Failure and string are taken over independently, so the result can carry one record's
    // failure beside another's string.
    if (record->conn_string_) result->conn_string_ = record->conn_string_;
  }
  return result;
}

}  // namespace quarro::options
