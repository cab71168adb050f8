// TelemetryClient: what the coordinator needs of telemetry (the migration properties, the flush at
// exit) over the one analytics client every event goes through (shared/telemetry/client.h), which
// EventClient hands to the coordinator's senders, the verifier and the monitors.
// Implementations may be called from any thread.

#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace shared::telemetry {
class Client;
}  // namespace shared::telemetry

namespace tandry {

class TelemetryClient {
 public:
  virtual ~TelemetryClient() = default;
  // Later events carry the cluster identifiers (hexadecimal) and the session UUID (canonical
  // text; a text that is not a UUID gives the zero UUID).
  virtual void UpdateMigrationProperties(const std::string& src_cluster_id_hex,
                                         const std::string& dst_cluster_id_hex,
                                         const std::string& session_uuid) = 0;
  // Flushes queued events.
  [[nodiscard]] virtual base::Error Close() = 0;
  // The client every event is tracked through; a no-op one unless an implementation says
  // otherwise.
  virtual std::shared_ptr<shared::telemetry::Client> EventClient() const;
};

// Over client, which must not be null.
std::shared_ptr<TelemetryClient> NewTelemetryClient(
    std::shared_ptr<shared::telemetry::Client> client);

// Over the no-op analytics client: does nothing and never fails.
std::shared_ptr<TelemetryClient> NewNoopTelemetryClient();

}  // namespace tandry
