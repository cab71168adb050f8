// NewConnectedClient: a library client made from the sync's options and proved with a ping of
// the deployment inside the retry engine. Authentication failures end the retries at once.

#pragma once

#include <memory>
#include <utility>

#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::clientutil {

// The connected client, or "could not connect to QuarroDB Server" (creation failed, no ping), or
// "failed to connect to server" wrapping the ping's last failure.
[[nodiscard]] std::pair<std::shared_ptr<quarro::Client>, shared::labelederror::LabeledError>
NewConnectedClient(const tdcontext::C& ctx,
                   const std::shared_ptr<quarro::options::ClientOptions>& opts,
                   const retry::Retryer<>& retryer);

}  // namespace tandry::clientutil
