/*
 * Builds a watcher Client in two steps, connecting first and then asking the connected cluster for
 * its version. A failure in either step yields an empty Client and a labelled error that wraps the
 * cause, while success pairs a filled Client with a null error. Callers should therefore test the
 * error before using the Client, since dereferencing an empty one panics.
 */
#include "verifier/watcher/client.h"

#include "base/panic.h"
#include "shared/labelederror/builder.h"
#include "verifier/clientutil/connect.h"

namespace verifier::watcher {

namespace labelederror = shared::labelederror;

Client::Client(std::shared_ptr<quarro::Client> client,
               std::shared_ptr<quarro::options::ClientOptions> opts,
               quarrogo::versions::ServerVersion version,
               quarrogo::clienttype::ClientType client_type)
    : client_(std::move(client)),
      opts_(std::move(opts)),
      version_(version),
      client_type_(std::move(client_type)) {
  // Tests the member, because the parameter has been moved from and is null by now.
  if (client_ == nullptr) base::Panic("a watcher client needs a connected client");
}

quarro::Client* Client::operator->() const {
  if (client_ == nullptr) base::Panic("watcher client used without a client");
  return client_.get();
}

// Unlike operator->, this accepts an empty Client, so a count can be read without checking IsEmpty
// first.
int64_t Client::NumberSessionsInProgress() const {
  return client_ == nullptr ? 0 : client_->NumberSessionsInProgress();
}

std::pair<Client, labelederror::LabeledError> NewClient(
    const vcontext::Context& ctx, shared::logger::Logger logger, std::string_view conn_string,
    const quarrogo::clienttype::ClientType& client_type) {
  // The logger is passed on without a move because the version step needs it again.
  auto connected = clientutil::Connect(ctx, conn_string, logger);
  if (!connected) {
    return {Client(), labelederror::NewBuilder("failed to connect to watched cluster")
                          .WithWrappedError(connected.error())
                          .WithClientType(client_type)
                          .WithLabels(labelederror::kFailedDBOperationError)
                          .Build()};
  }
  auto version = clientutil::Version(ctx, logger, *connected->client, ctx.Settings());
  // No Client will be returned to own this connection, so it is closed here. The result of
  // Disconnect is dropped so that the caller gets the version error.
  if (!version) {
    (void)connected->client->Disconnect(ctx);
    return {Client(), labelederror::NewBuilder("failed to get version from watched cluster")
                          .WithWrappedError(version.error())
                          .WithClientType(client_type)
                          .WithLabels(labelederror::kFailedDBOperationError)
                          .Build()};
  }
  return {
      Client(std::move(connected->client), std::move(connected->options), *version, client_type),
      nullptr};
}

}  // namespace verifier::watcher
