// Client: the handle through which a program talks to one cluster. Connect makes it from client
// options and starts the topology (monitors, pools) and the server session pool; StartSession
// hands out explicit sessions; ListDatabases lists the cluster's databases; Disconnect ends the
// pooled server sessions on the server (10000 ids a command) and closes the topology.
//
//   auto client = quarro::Client::Connect({options::Client()->ApplyURI(uri)});
//   auto names = (*client)->ListDatabaseNames(ctx, filter);
//   (void)(*client)->Disconnect(ctx);   // a second Disconnect: ErrClientDisconnected
//
// Thread-safety: a client is shared by every task of the program; its settings are fixed once
// Connect returns, except the driver information, which is replaced atomically.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/reflect/value.h"
#include "base/thread_annotations.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-driver/quarro/options/collection_options.h"
#include "quarro-driver/quarro/options/lister.h"
#include "quarro-driver/quarro/options/read_options.h"
#include "quarro-driver/quarro/options/session_options.h"

namespace quarro::auth {
class Authenticator;
}
namespace quarro::driver {
class Crypt;
class Deployment;
struct ServerAPIOptions;
}  // namespace quarro::driver
namespace quarro::logger {
class Logger;
}
namespace quarro::options {
struct ChangeStreamOptions;
}
namespace base::reflect {
class Value;
}
namespace quarro::session {
class Client;
class ClusterClock;
class Pool;
}  // namespace quarro::session

namespace quarro::options {
struct ClientBulkWriteOptions;
}  // namespace quarro::options

namespace quarro::description {
class ServerSelector;
}  // namespace quarro::description

namespace quarro {

class ChangeStream;
class Collection;
class Database;
class Session;
struct ClientBulkWrite;
struct ClientBulkWriteResult;

struct DatabaseSpecification {
  std::string Name;
  int64_t SizeOnDisk = 0;
  bool Empty = false;
};

struct ListDatabasesResult {
  std::vector<DatabaseSpecification> Databases;
  int64_t TotalSize = 0;
};

inline constexpr std::size_t endSessionsBatchSize = 10000;
inline constexpr uint32_t defaultAdaptiveRetries = 2;

class Client : public std::enable_shared_from_this<Client> {
 public:
  using ListDatabasesBuilders = std::vector<const options::Lister<options::ListDatabasesOptions>*>;
  using SessionBuilders = std::vector<const options::Lister<options::SessionOptions>*>;

  // The merged options' client, connected; no client and the error on any failure.
  [[nodiscard]] static base::Result<std::shared_ptr<Client>> Connect(
      std::vector<std::shared_ptr<options::ClientOptions>> opts = {});

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the idle server sessions (errors ignored), then closes the deployment; a closed topology
  // gives ErrClientDisconnected.
  [[nodiscard]] base::Error Disconnect(const base::Context& ctx);

  // Runs {ping: 1} on "admin", selecting by rp, else by the client's read preference.
  [[nodiscard]] base::Error Ping(const base::Context& ctx,
                                 std::shared_ptr<const readpref::ReadPref> rp = nullptr);

  // The handle of database `name`; each setting of opts replaces the client's.
  quarro::Database Database(
      std::string name, std::vector<const options::Lister<options::DatabaseOptions>*> opts = {});

  [[nodiscard]] base::Result<std::shared_ptr<Session>> StartSession(SessionBuilders opts = {});
  // Starts a session, runs fn under a context carrying it, ends the session, returns fn's error.
  [[nodiscard]] base::Error UseSessionWithOptions(
      const base::Context& ctx, SessionBuilders opts,
      const std::function<base::Error(const base::Context&)>& fn);
  [[nodiscard]] base::Error UseSession(const base::Context& ctx,
                                       const std::function<base::Error(const base::Context&)>& fn);

  // filter: any value the client's registry encodes as a document (bson::D{} for every
  // database); an absent one fails with ErrNilDocument, raw bytes that are not one document
  // with their marshalling error. The handle views the caller's value for the call only.
  [[nodiscard]] base::Result<ListDatabasesResult> ListDatabases(const base::Context& ctx,
                                                                const base::reflect::Value& filter,
                                                                ListDatabasesBuilders opts = {});
  // ListDatabases with nameOnly forced to true.
  [[nodiscard]] base::Result<std::vector<std::string>> ListDatabaseNames(
      const base::Context& ctx, const base::reflect::Value& filter,
      ListDatabasesBuilders opts = {});

  // Applies the write models in order through bulkWrite commands (client_bulk_write.h). The
  // result is null when the call was refused before the run; it comes with the error otherwise.
  [[nodiscard]] std::pair<std::shared_ptr<ClientBulkWriteResult>, base::Error> BulkWrite(
      const base::Context& ctx, const std::vector<ClientBulkWrite>& writes,
      const std::vector<const options::Lister<options::ClientBulkWriteOptions>*>& opts = {});

  // A change stream over every database of the cluster ({aggregate: 1} on "admin" with
  // allChangesForCluster); pipeline: a list of stages after $changeStream. Defined with the
  // change stream (change_stream.cpp).
  [[nodiscard]] base::Result<std::unique_ptr<ChangeStream>> Watch(
      const base::Context& ctx, const base::reflect::Value& pipeline,
      std::vector<const options::Lister<options::ChangeStreamOptions>*> opts = {});

  // The checked-out server sessions.
  int64_t NumberSessionsInProgress() const;

  // Merges the outer library's name, version and platform into the handshake's record; a triple
  // seen before changes nothing. Concurrent calls all survive.
  void AppendDriverInfo(const options::DriverInfo& info);
  std::shared_ptr<const options::DriverInfo> CurrentDriverInfo() const;

  // Shared settings, read by databases, collections, cursors and sessions.
  const std::array<uint8_t, 16>& id() const { return id_; }
  const std::shared_ptr<driver::Deployment>& deployment() const { return deployment_; }
  base::Duration localThreshold() const { return localThreshold_; }
  // The read selector of the primary preference (readpref::Primary()) within this client's latency
  // window, built once: selectors never change, so every operation shares it.
  const std::shared_ptr<const description::ServerSelector>& primarySelector() const {
    return primarySelector_;
  }
  bool retryWrites() const { return retryWrites_; }
  bool retryReads() const { return retryReads_; }
  // maxAdaptiveRetries, or defaultAdaptiveRetries when unset.
  uint32_t adaptiveRetries() const;
  std::optional<uint64_t> maxAdaptiveRetries() const { return maxAdaptiveRetries_; }
  bool enableOverloadRetargeting() const { return enableOverloadRetargeting_; }
  const std::shared_ptr<session::ClusterClock>& clock() const { return clock_; }
  const std::shared_ptr<const readpref::ReadPref>& readPreference() const {
    return readPreference_;
  }
  const std::shared_ptr<const readconcern::ReadConcern>& readConcern() const {
    return readConcern_;
  }
  const std::shared_ptr<const writeconcern::WriteConcern>& writeConcern() const {
    return writeConcern_;
  }
  const std::shared_ptr<const event::CommandMonitor>& monitor() const { return monitor_; }
  const std::shared_ptr<const driver::ServerAPIOptions>& serverAPI() const { return serverAPI_; }
  const std::optional<base::Duration>& timeout() const { return timeout_; }
  const std::shared_ptr<const logger::Logger>& logger() const { return logger_; }
  const std::shared_ptr<auth::Authenticator>& authenticator() const { return authenticator_; }
  const std::shared_ptr<driver::Crypt>& crypt() const { return cryptFLE_; }
  session::Pool* sessionPool() const { return sessionPool_.get(); }
  // The merged options the client was made from (the pool size default applied).
  const std::shared_ptr<options::ClientOptions>& options() const { return opts_; }

  // The back-off factor source of WithTransaction: a uniform draw from [0, 1). Tests replace it.
  std::function<double()> jitter;

 private:
  // Reaches the set-up steps and fields in tests (client_test.cpp).
  friend class ClientTestPeer;

  Client();
  [[nodiscard]] static base::Result<std::shared_ptr<Client>> newClient(
      std::vector<std::shared_ptr<options::ClientOptions>> opts);
  [[nodiscard]] base::Error connect();
  void endSessions(const base::Context& ctx);

  // Automatic encryption. The library has no encryption engine, so configureAutoEncryption runs
  // the set-up steps (the auxiliary clients, the checks of the settings) and then always fails
  // with quarrocrypt::kNotSupportedMessage. co: the merged options, before the pool default.
  [[nodiscard]] base::Error configureAutoEncryption(
      const std::shared_ptr<options::ClientOptions>& co);
  [[nodiscard]] base::Error configureKeyVaultClientFLE(
      const std::shared_ptr<options::ClientOptions>& co);
  [[nodiscard]] base::Error configureMetadataClientFLE(
      const std::shared_ptr<options::ClientOptions>& co);
  // The shared internal auxiliary client, made on first use from a copy of co without the
  // encryption settings and with a minimum pool size of 0.
  [[nodiscard]] base::Result<std::shared_ptr<Client>> getOrCreateInternalClient(
      const std::shared_ptr<options::ClientOptions>& co);
  // The checks of the schema map, encrypted-fields map, KMS providers and extra options.
  [[nodiscard]] base::Error newQuarroCrypt(const options::AutoEncryptionOptions& ae,
                                           const options::ClientOptions& co);
  // This client as an auxiliary client of itself: a handle that does not own it.
  std::shared_ptr<Client> self() {
    return std::shared_ptr<Client>(std::shared_ptr<Client>(), this);
  }
  // The auxiliary clients that exist, in the order they are connected and disconnected.
  std::vector<Client*> auxiliaryClients() const;

  std::array<uint8_t, 16> id_{};
  std::shared_ptr<driver::Deployment> deployment_;
  base::Duration localThreshold_{0};
  std::shared_ptr<const description::ServerSelector> primarySelector_;
  bool retryWrites_ = true;
  bool retryReads_ = true;
  std::optional<uint64_t> maxAdaptiveRetries_;
  bool enableOverloadRetargeting_ = false;
  std::shared_ptr<session::ClusterClock> clock_;
  std::shared_ptr<const readpref::ReadPref> readPreference_;
  std::shared_ptr<const readconcern::ReadConcern> readConcern_;
  std::shared_ptr<const writeconcern::WriteConcern> writeConcern_;
  std::shared_ptr<const event::CommandMonitor> monitor_;
  std::shared_ptr<const event::ServerMonitor> serverMonitor_;
  std::shared_ptr<const driver::ServerAPIOptions> serverAPI_;
  std::unique_ptr<session::Pool> sessionPool_;
  std::optional<base::Duration> timeout_;
  std::shared_ptr<options::HTTPClient> httpClient_;
  std::shared_ptr<const logger::Logger> logger_;
  // The record the handshake of every new connection reads.
  std::shared_ptr<std::atomic<std::shared_ptr<const options::DriverInfo>>> currentDriverInfo_;
  mutable base::Mutex seenMu_;
  std::set<std::tuple<std::string, std::string, std::string>> seenDriverInfo_ GUARDED_BY(seenMu_);
  bool isAutoEncryptionSet_ = false;
  // The auxiliary clients of automatic encryption; each may be null, or this client itself (a
  // handle without ownership, see self()).
  std::shared_ptr<Client> keyVaultClientFLE_;
  std::shared_ptr<Client> metadataClientFLE_;
  std::shared_ptr<Client> internalClientFLE_;
  // The key-vault collection: the key-vault namespace split at its first "." on
  // keyVaultClientFLE_, with read concern "majority" and write concern w "majority".
  std::unique_ptr<quarro::Collection> keyVaultCollFLE_;
  options::DocumentMap encryptedFieldsMap_;
  std::shared_ptr<driver::Crypt> cryptFLE_;
  std::shared_ptr<auth::Authenticator> authenticator_;
  std::shared_ptr<options::ClientOptions> opts_;
};

// The logger the client gets: none unless the options give component levels or one of the
// QUARRODB_LOG_* variables holds a non-empty value.
[[nodiscard]] base::Result<std::shared_ptr<const logger::Logger>> newLogger(
    const options::LoggerOptions* opts);

}  // namespace quarro
