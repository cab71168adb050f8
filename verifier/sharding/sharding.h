// Whether a watched cluster is sharded: the verifier asks hello once, inside its own retry loop,
// wherever the answer changes what it reads (catalog initializers, the persistence client, the
// metadata checker). Stateless; call from any thread.

#pragma once

#include "base/error.h"
#include "quarro-driver/quarro/client.h"
#include "shared/logger/logger.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier::sharding {

// True exactly when {hello: 1} on admin answers msg "isdbgrid" (a router). Failures: "error
// running hello command" around the loop's error (each attempt's failure is labelled
// failedDBOperationError, "failed to run the hello command"), or "error decoding hello response".
[[nodiscard]] base::Result<bool> IsClusterSharded(const vcontext::Context& ctx,
                                                  shared::logger::Logger logger,
                                                  quarro::Client& client,
                                                  const vsettings::Settings& settings);

}  // namespace verifier::sharding
