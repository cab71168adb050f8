/*
 * Stops callers that ask for a database client where persistence is switched off.
 */
#include "verifier/persistence/noop_client.h"

#include "internal/tandry/invariant/invariant.h"

namespace verifier::persistence {

DBClient* NoopClient::AsDBClient() {
  tandry::invariant::Assert(nullptr, false, "must not call AsDBClient() on a NoopClient");
  return nullptr;
}

}  // namespace verifier::persistence
