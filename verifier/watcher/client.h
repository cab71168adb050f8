// Client: the verifier's client of one watched cluster (or its metadata cluster) together with
// the options it was made from, the cluster's server version and the side it serves. A cheap
// handle: copies share the one connected client, which is safe for concurrent use, so an
// auditor's tasks, the metadata checker and the field-order comparer all read the same Client.
// The default-constructed Client stands for "no client" (IsEmpty).
//
//   auto [src, err] = watcher::NewClient(vctx, logger, conn_string, clienttype::Source);
//   src->Database("db").Collection("c");      // the client library's operations, directly

#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/versions/versions.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/logger/logger.h"
#include "verifier/vcontext/vcontext.h"

namespace verifier::watcher {

class Client {
 public:
  // No client.
  Client() = default;
  // REQUIRES: client is connected (non-null).
  Client(std::shared_ptr<quarro::Client> client,
         std::shared_ptr<quarro::options::ClientOptions> opts,
         quarrogo::versions::ServerVersion version, quarrogo::clienttype::ClientType client_type);

  bool IsEmpty() const { return client_ == nullptr; }

  // Every operation of the client library's client (Database, Watch, ListDatabases, StartSession,
  // UseSession, BulkWrite, Ping, Disconnect, ...). REQUIRES: !IsEmpty().
  quarro::Client* operator->() const;
  // The client library's client; null when IsEmpty.
  const std::shared_ptr<quarro::Client>& RawClient() const { return client_; }
  const std::shared_ptr<quarro::options::ClientOptions>& Options() const { return opts_; }
  const quarrogo::versions::ServerVersion& Version() const { return version_; }
  const quarrogo::clienttype::ClientType& ClientType() const { return client_type_; }
  // The client library's count of server sessions in use; 0 for no client.
  int64_t NumberSessionsInProgress() const;

 private:
  std::shared_ptr<quarro::Client> client_;
  std::shared_ptr<quarro::options::ClientOptions> opts_;
  quarrogo::versions::ServerVersion version_;
  quarrogo::clienttype::ClientType client_type_;
};

// Connects conn_string (clientutil::Connect) and reads the cluster's version with the context's
// settings. Failures carry the client type and failedDBOperationError: "failed to connect to
// watched cluster" or "failed to get version from watched cluster" (the client is disconnected
// first).
[[nodiscard]] std::pair<Client, shared::labelederror::LabeledError> NewClient(
    const vcontext::Context& ctx, shared::logger::Logger logger, std::string_view conn_string,
    const quarrogo::clienttype::ClientType& client_type);

}  // namespace verifier::watcher
