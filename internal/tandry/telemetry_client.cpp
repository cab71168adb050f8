/*
 * Adapts the shared analytics client to the interface the coordinator uses: properties, closing
 * and event access all go to one client held for the adapter's whole life. The no-op variant is
 * the same adapter over a no-op client.
 */
#include "internal/tandry/telemetry_client.h"

#include <utility>

#include "quarro-go/uuid/uuid.h"
#include "shared/telemetry/client.h"

namespace tandry {
namespace {

class eventTelemetryClient final : public TelemetryClient {
 public:
  explicit eventTelemetryClient(std::shared_ptr<shared::telemetry::Client> client)
      : client_(std::move(client)) {}

  void UpdateMigrationProperties(const std::string& src, const std::string& dst,
                                 const std::string& session_uuid) override {
    base::Result<quarrogo::uuid::UUID> session = quarrogo::uuid::UUID::Parse(session_uuid);
    // A text that fails to parse is not reported; the cluster identifiers are still passed on.
    client_->UpdateMigrationProperties(session.value_or(quarrogo::uuid::UUID()), src, dst);
  }
  base::Error Close() override { return client_->Close(); }
  std::shared_ptr<shared::telemetry::Client> EventClient() const override { return client_; }

 private:
  const std::shared_ptr<shared::telemetry::Client> client_;
};

}  // namespace

std::shared_ptr<shared::telemetry::Client> TelemetryClient::EventClient() const {
  // One instance serves every caller; initialisation of a function-local static is thread-safe.
  static const auto noop = std::make_shared<shared::telemetry::NoOperationTelemetry>();
  return noop;
}

std::shared_ptr<TelemetryClient> NewTelemetryClient(
    std::shared_ptr<shared::telemetry::Client> client) {
  return std::make_shared<eventTelemetryClient>(std::move(client));
}

std::shared_ptr<TelemetryClient> NewNoopTelemetryClient() {
  return NewTelemetryClient(std::make_shared<shared::telemetry::NoOperationTelemetry>());
}

}  // namespace tandry
