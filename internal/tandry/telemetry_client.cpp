#include "internal/tandry/telemetry_client.h"

namespace tandry {
namespace {

class noopTelemetryClient final : public TelemetryClient {
 public:
  void UpdateMigrationProperties(const std::string&, const std::string&,
                                 const std::string&) override {}
  void SendExitedWithErrorEvent(const tdcontext::C&, const shared::labelederror::LabeledError&,
                                const erroranalysis::Analysis&, uint64_t) override {}
  base::Error Close() override { return nullptr; }
};

}  // namespace

std::shared_ptr<TelemetryClient> NewNoopTelemetryClient() {
  return std::make_shared<noopTelemetryClient>();
}

}  // namespace tandry
