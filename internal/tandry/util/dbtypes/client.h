// The typed cluster clients: SourceClient and DestinationClient. Each wraps the connected library
// client of one cluster with what the sync knows about that cluster (its options, server version,
// feature flags and storage kind), labels every failure with its side, and hands out database
// handles and sessions of the same side. Code that works on either side takes UnsafeClient.
//
//   std::shared_ptr<const SourceClient> src = NewSourceClient({.client = lib, .opts = opts, ...});
//   SourceDatabase db = src->Database("app");
//   if (LabeledError err = src->Ping(ctx)) ...   // ClientType "source", FailedCommand "Ping"
//
// Thread-safety: the handles hold no locks. The cloud-service override and the destination's rate
// limiter are set during set-up, before the threads that read them start; every other field is
// constant after construction.

#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/token_bucket.h"
#include "internal/tandry/util/dbtypes/interfaces.h"

namespace tandry::util::dbtypes {

class SourceDatabase;
class DestinationDatabase;
class SourceSession;
class DestinationSession;

// What a client is made from.
struct ClientFields {
  std::shared_ptr<quarro::Client> client;  // connected; shared with every derived handle
  std::shared_ptr<quarro::options::ClientOptions> opts;
  quarrogo::versions::ServerVersion version;
  std::optional<PerClientVersionFlags> versionFlags;  // absent: no flag is enabled
  StorageKind storageType;
};

// The part common to both clients.
class sharedClient : public UnsafeClient {
 public:
  explicit sharedClient(ClientFields fields) : f_(std::move(fields)) {}

  LabeledError Disconnect(const C& ctx) const override;
  const std::shared_ptr<quarro::Client>& GetClient() const override { return f_.client; }
  const std::shared_ptr<quarro::options::ClientOptions>& GetClientOptions() const override {
    return f_.opts;
  }
  quarrogo::versions::ServerVersion GetVersion() const override { return f_.version; }
  WithError<std::vector<std::string>> ListDatabaseNames(
      const C& ctx, const base::reflect::Value& filter,
      quarro::Client::ListDatabasesBuilders opts = {}) const override;
  WithError<quarro::ListDatabasesResult> ListDatabases(
      const C& ctx, const base::reflect::Value& filter,
      quarro::Client::ListDatabasesBuilders opts = {}) const override;
  int64_t NumberSessionsInProgress() const override;
  LabeledError Ping(const C& ctx,
                    std::shared_ptr<const quarro::readpref::ReadPref> rp = nullptr) const override;
  StorageKind StorageType() const override { return f_.storageType; }
  std::optional<base::Duration> Timeout() const override;
  LabeledError UseSession(const C& ctx, const SessionFn& fn) const override;
  LabeledError UseSessionWithOptions(const C& ctx, quarro::Client::SessionBuilders opts,
                                     const SessionFn& fn) const override;
  bool VersionFlagIsEnabled(PerClientVersionFlag flag) const override;
  WithError<ChangeStreamPtr> Watch(const C& ctx, const base::reflect::Value& pipeline,
                                   ChangeStreamBuilders opts = {}) const override;

  // The cloud-service test: the override when set, else the connection string's host part.
  bool IsConnectedToVantor() const;
  // REQUIRES: set-up time (no thread reads the client yet).
  void SetIsVantor(bool v) const { isVantorOverride_ = v; }
  const std::optional<bool>& isVantorOverride() const { return isVantorOverride_; }

 protected:
  // The fields a client of the other side starts from: same library client, options, version
  // and storage, flags derived afresh from the version, no override.
  ClientFields ConvertedFields() const;

  ClientFields f_;
  // Written only during set-up (see the thread-safety note above).
  mutable std::optional<bool> isVantorOverride_;
};

class SourceClient final : public sharedClient, public std::enable_shared_from_this<SourceClient> {
 public:
  using sharedClient::sharedClient;

  std::shared_ptr<const DestinationClient> AsDestinationClient() const override;
  std::shared_ptr<const SourceClient> AsSourceClient() const override { return shared_from_this(); }
  Side ClientType() const override { return quarrogo::clienttype::Source; }
  UnsafeDatabasePtr UnsafeDatabase(std::string name,
                                   quarro::Database::Builders opts = {}) const override;

  SourceDatabase Database(std::string name, quarro::Database::Builders opts = {}) const;
  // Label "StartSession".
  WithError<std::shared_ptr<SourceSession>> StartSession(
      std::string identifier, quarro::Client::SessionBuilders opts = {}) const;
};

class DestinationClient final : public sharedClient,
                                public std::enable_shared_from_this<DestinationClient> {
 public:
  using sharedClient::sharedClient;

  std::shared_ptr<const DestinationClient> AsDestinationClient() const override {
    return shared_from_this();
  }
  std::shared_ptr<const SourceClient> AsSourceClient() const override;
  Side ClientType() const override { return quarrogo::clienttype::Destination; }
  UnsafeDatabasePtr UnsafeDatabase(std::string name,
                                   quarro::Database::Builders opts = {}) const override;

  DestinationDatabase Database(std::string name, quarro::Database::Builders opts = {}) const;
  // The caller's options, then default transaction options of read concern "snapshot" alone,
  // which replace any the caller gave. Label "StartSession".
  WithError<std::shared_ptr<DestinationSession>> StartSession(
      std::string identifier, quarro::Client::SessionBuilders opts = {}) const;

  // The collection-copy rate limiter (kilobytes per second), read by the copy's bulk inserter; no
  // operation of the handles consults it. REQUIRES for the setter: set-up time.
  void SetLimiterKBPerSec(std::shared_ptr<base::TokenBucket> limiter) const {
    limiterKBPerSec_ = std::move(limiter);
  }
  const std::shared_ptr<base::TokenBucket>& LimiterKBPerSec() const { return limiterKBPerSec_; }

 private:
  mutable std::shared_ptr<base::TokenBucket> limiterKBPerSec_;
};

std::shared_ptr<const SourceClient> NewSourceClient(ClientFields fields);
std::shared_ptr<const DestinationClient> NewDestinationClient(ClientFields fields);

// The cloud-service test of a client handle; a null handle answers false.
bool IsConnectedToVantor(const sharedClient* client);

// The connection-string test: lower-cased, parsed as a database URL (anything else answers
// false), and true when the host part contains one of the cloud service's domain names anywhere.
bool isVantor(std::string_view conn_string);

// Run by client creation once the main source and destination clients exist: when either is on
// disaggregated storage, both answer true to the cloud-service test from then on.
using ClientPairHook = void (*)(const SourceClient&, const DestinationClient&);
extern ClientPairHook newClientPairHook;

}  // namespace tandry::util::dbtypes
