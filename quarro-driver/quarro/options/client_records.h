// The plain records that hang off the client options: the declared server API, the client
// library's logger settings and the auto-encryption settings. Unlike the option builders they are
// changed in place by chained setters (`ServerAPI(ServerAPIVersion1).SetStrict(true)`). Built by
// one thread, then only read.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/quarro/options/any_value.h"
#include "quarro-driver/quarro/options/lister.h"

namespace quarro::options {

// Records of other layers that the auto-encryption settings refer to.
class ClientOptions;  // the client options record
struct TLSConfig;     // a TLS configuration made from the TLS files
class HTTPClient;     // an HTTP client

// The server API version a client declares; only "1" exists.
class ServerAPIVersion {
 public:
  ServerAPIVersion() = default;
  ServerAPIVersion(std::string version) : version_(std::move(version)) {}  // NOLINT: a text type
  const std::string& String() const { return version_; }

  // No error for exactly "1"; otherwise
  // `api version "<version>" not supported; this driver version only supports API version "1"`.
  [[nodiscard]] base::Error Validate() const;

  friend bool operator==(const ServerAPIVersion&, const ServerAPIVersion&) = default;

 private:
  std::string version_;
};
inline const ServerAPIVersion ServerAPIVersion1{"1"};

// Sent with every command as apiVersion, apiStrict and apiDeprecationErrors (the flags only when
// set). The version is given when the record is made and has no setter.
#define TANDRY_SERVER_API_OPTIONS(X, I)          \
  I(ServerAPIVersion, options::ServerAPIVersion) \
  X(Strict, kind::Scalar<bool>)                  \
  X(DeprecationErrors, kind::Scalar<bool>)
TANDRY_OPTIONS_PLAIN_RECORD(ServerAPIOptions, TANDRY_SERVER_API_OPTIONS)
ServerAPIOptions ServerAPI(ServerAPIVersion version);

// The parts of the client library that log.
enum LogComponent : int64_t {
  LogComponentAll = 0,
  LogComponentCommand = 1,
  LogComponentTopology = 2,
  LogComponentServerSelection = 3,
  LogComponentConnection = 4,
};
enum LogLevel : int64_t {
  LogLevelInfo = 1,
  LogLevelDebug = 2,
};

// Receives the client library's log messages in place of its own writer. keys_and_values
// alternate a text key and a value. Called from the client's threads, possibly several at once.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Error(const base::Error& err, const std::string& message,
                     const std::vector<AnyValue>& keys_and_values) = 0;
  virtual void Info(int level, const std::string& message,
                    const std::vector<AnyValue>& keys_and_values) = 0;
};

// A level set here for a component takes precedence over the client library's environment
// variables; with no level set here or there the client creates no logger at all.
// MaxDocumentLength 0 leaves the choice to the environment or the default of 1000.
struct LoggerOptions {
  std::optional<std::map<LogComponent, LogLevel>> ComponentLevels;
  std::shared_ptr<LogSink> Sink;
  uint64_t MaxDocumentLength = 0;

  // Creates the map when absent; a second call for a component replaces its level.
  LoggerOptions& SetComponentLevel(LogComponent component, LogLevel level);
  LoggerOptions& SetMaxDocumentLength(uint64_t length);
  LoggerOptions& SetSink(std::shared_ptr<LogSink> sink);
};
LoggerOptions Logger();

using KmsProviders = std::map<std::string, std::map<std::string, AnyValue>>;
using DocumentMap = std::map<std::string, AnyValue>;
using TLSConfigMap = std::map<std::string, std::shared_ptr<const TLSConfig>>;

// Client-side encryption settings. The client library has no encryption engine, so a client given
// these fails to be created; nothing in the sync sets them.
#define TANDRY_AUTO_ENCRYPTION_OPTIONS(X, I)                  \
  X(KeyVaultClientOptions, kind::Ref<options::ClientOptions>) \
  X(KeyVaultNamespace, kind::Plain<std::string>)              \
  X(KmsProviders, kind::Plain<options::KmsProviders>)         \
  X(SchemaMap, kind::Plain<DocumentMap>)                      \
  X(BypassAutoEncryption, kind::Scalar<bool>)                 \
  X(ExtraOptions, kind::Plain<DocumentMap>)                   \
  X(TLSConfig, kind::Plain<TLSConfigMap>)                     \
  I(HTTPClient, std::shared_ptr<options::HTTPClient>)         \
  X(EncryptedFieldsMap, kind::Plain<DocumentMap>)             \
  X(BypassQueryAnalysis, kind::Scalar<bool>)                  \
  X(KeyExpiration, kind::Scalar<base::Duration>)
TANDRY_OPTIONS_PLAIN_RECORD(AutoEncryptionOptions, TANDRY_AUTO_ENCRYPTION_OPTIONS)
AutoEncryptionOptions AutoEncryption();

}  // namespace quarro::options
