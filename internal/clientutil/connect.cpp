/*
 * Creates a driver client and hands it out only after the deployment has answered a ping. Creation
 * and ping fail with different messages. The ping runs under a retryer derived from the caller's,
 * so transient trouble is retried while authentication failures end the attempt.
 */
#include "internal/clientutil/connect.h"

#include "quarro-go/quarroext/redact.h"
#include "quarro-go/quarroext/transient.h"
#include "shared/labelederror/builder.h"

namespace tandry::clientutil {

namespace labelederror = shared::labelederror;
using labelederror::LabeledError;

std::pair<std::shared_ptr<quarro::Client>, LabeledError> NewConnectedClient(
    const tdcontext::C& ctx, const std::shared_ptr<quarro::options::ClientOptions>& opts,
    const retry::Retryer<>& retryer) {
  auto client = quarro::Client::Connect({opts});
  if (!client) {
    return {nullptr, labelederror::NewBuilder("could not connect to QuarroDB Server")
                         .WithWrappedError(client.error())
                         .WithLabels(labelederror::kFailedDBOperationError)
                         .Build()};
  }
  std::shared_ptr<quarro::Client> c = std::move(*client);

  // A wrong password or a missing user does not get better by waiting.
  retry::Retryer<>::Codes auth;
  for (quarrogo::quarroext::ErrorCode code : quarrogo::quarroext::HandshakeAuthErrCodes()) {
    auth.push_back(code);
  }
  const retry::Retryer<> r =
      retryer.WithoutErrorCodes(auth).WithOperationLogLevel(eventlog::InfoLevel);
  // The URI may carry a password and this text is handed on to the retryer, so it is redacted
  // first. Null options give an empty address.
  const std::string description = base::Sprintf(
      "Pinging deployment at %s to establish initial connection.",
      quarrogo::quarroext::RedactPasswordsInURI(opts == nullptr ? "" : opts->GetURI()));
  LabeledError err = r.RunForTransientErrorsOnly(
      ctx, description, [&](const tdcontext::C& actx, retry::State&) -> LabeledError {
        // After a successful ping the wrapped error is empty, Build then yields no error, and the
        // run ends.
        return labelederror::NewBuilder("could not ping QuarroDB Server")
            .WithWrappedError(c->Ping(actx, c->readPreference()))
            .WithLabels(labelederror::kFailedDBOperationError)
            .Build();
      });
  // The caller gets a null client here and could not close this one. Its disconnect error is
  // dropped in favour of the ping's.
  if (err) {
    (void)c->Disconnect(ctx);
    return {nullptr, labelederror::Wrap(err, "failed to connect to server")};
  }
  return {c, nullptr};
}

}  // namespace tandry::clientutil
