// TelemetryClient: what the coordinator needs of the analytics client (the exited-with-error
// event, the migration properties, the flush at exit). Only the no-op client exists in this
// build: the analytics client comes with the telemetry package, and the build's write key is
// empty by default. Implementations may be called from any thread.

#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace erroranalysis {
class Analysis;
}  // namespace erroranalysis

namespace tandry {

class TelemetryClient {
 public:
  virtual ~TelemetryClient() = default;
  // Later events carry the cluster identifiers (hexadecimal) and the session UUID.
  virtual void UpdateMigrationProperties(const std::string& src_cluster_id_hex,
                                         const std::string& dst_cluster_id_hex,
                                         const std::string& session_uuid) = 0;
  // The exited-with-error event; a failure is only logged.
  virtual void SendExitedWithErrorEvent(const tdcontext::C& ctx,
                                        const shared::labelederror::LabeledError& err,
                                        const erroranalysis::Analysis& analysis,
                                        uint64_t num_oplog_size_warnings) = 0;
  // Flushes queued events.
  [[nodiscard]] virtual base::Error Close() = 0;
};

// Does nothing and never fails.
std::shared_ptr<TelemetryClient> NewNoopTelemetryClient();

}  // namespace tandry
