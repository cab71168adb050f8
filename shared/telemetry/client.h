// Client is the one way the program sends telemetry: the coordinator holds one, hands it to the
// verifier and the cluster-health monitors, and every analytics event goes through its Track.
// SegmentTelemetry queues events on the analytics batch client (batch_client.h) under the build's
// write key; NoOperationTelemetry, chosen when telemetry is disabled or the build has no write
// key, does nothing. Telemetry never changes the course of a sync: failures are returned for the
// caller to log at debug level, and delivery failures are only logged. Every operation may be
// called from any thread.
//
//   auto client = std::make_shared<SegmentTelemetry>(std::string(build::SegmentWriteKey()),
//                                                     process_uuid, logger, props);
//   if (base::Error err = client->Connect()) log.Debug().Msg(err.Message());
//   if (base::Error err = client->Track(&event)) log.Debug().Msg(err.Message());

#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/logger.h"
#include "shared/telemetry/event.h"
#include "shared/telemetry/segment_logger.h"

namespace shared::telemetry {

class BatchClient;

class Client {
 public:
  virtual ~Client() = default;
  // Flushes what is queued and stops sending.
  [[nodiscard]] virtual base::Error Close() = 0;
  // Creates the connection to the analytics service (again at every resume).
  [[nodiscard]] virtual base::Error Connect() = 0;
  // True only for NoOperationTelemetry: callers skip collecting costly values then.
  virtual bool IsNoOp() const = 0;
  // Queues one event; success means queued, not delivered. event may be null (an error).
  [[nodiscard]] virtual base::Error Track(const Event* event) = 0;
  // The session UUID and both cluster identifiers of every later event.
  virtual void UpdateMigrationProperties(const quarrogo::uuid::UUID& session_uuid,
                                         const std::string& src_cluster_id,
                                         const std::string& dst_cluster_id) = 0;
};

class NoOperationTelemetry final : public Client {
 public:
  base::Error Close() override { return nullptr; }
  base::Error Connect() override { return nullptr; }
  bool IsNoOp() const override { return true; }
  base::Error Track(const Event*) override { return nullptr; }
  void UpdateMigrationProperties(const quarrogo::uuid::UUID&, const std::string&,
                                 const std::string&) override {}
};

// The analytics service's default endpoint, a build setting (TANDRY_TELEMETRY_DEFAULT_ENDPOINT).
std::string_view DefaultTelemetryEndpoint();

class SegmentTelemetry final : public Client {
 public:
  // What tests replace; the defaults serve the program.
  struct Settings {
    std::string DefaultEndpoint = std::string(DefaultTelemetryEndpoint());
    base::Clock* Clock = &base::RealClock();  // must outlive the client
  };

  // properties: TdID, TdVersion, VantorLiveMigrateID and Orchestrator filled, the rest empty.
  SegmentTelemetry(std::string write_key, quarrogo::uuid::UUID process_uuid,
                   const logger::Logger& logger, MigrationProperties properties);
  SegmentTelemetry(std::string write_key, quarrogo::uuid::UUID process_uuid,
                   const logger::Logger& logger, MigrationProperties properties, Settings settings);
  ~SegmentTelemetry() override;
  SegmentTelemetry(const SegmentTelemetry&) = delete;
  SegmentTelemetry& operator=(const SegmentTelemetry&) = delete;

  // "Segment could not close telemetry client: <cause>"; success when never connected.
  base::Error Close() override;
  // The endpoint is TANDRY_TELEMETRY_URL or the default; an unparsable one is logged and the
  // default used. A second Connect flushes and closes the earlier batch client. On failure:
  // "could not instantiate telemetry client: <cause>", and the earlier client stays.
  base::Error Connect() override;
  bool IsNoOp() const override { return false; }
  // In order: "telemetry client must be initialized first" (before a successful Connect, also
  // for a null event); "telemetry event cannot be nil"; "could not convert `<name>` telemetry
  // event to map: <cause>"; "Segment could not prepare `<name>` telemetry event: <cause>".
  base::Error Track(const Event* event) override;
  void UpdateMigrationProperties(const quarrogo::uuid::UUID& session_uuid,
                                 const std::string& src_cluster_id,
                                 const std::string& dst_cluster_id) override;

  const quarrogo::uuid::UUID& ProcessUUID() const { return processUUID_; }
  // A copy of the properties every event carries now.
  MigrationProperties Properties() const;

 private:
  // Constant after construction.
  const std::string writeKey_;  // a secret of the build: never logged, never a property
  const quarrogo::uuid::UUID processUUID_;
  const SegmentLogger logger_;
  const Callback callback_{logger_};
  const Settings settings_;

  mutable base::Mutex mu_;
  std::shared_ptr<BatchClient> client_ GUARDED_BY(mu_);  // null until Connect succeeds
  MigrationProperties properties_ GUARDED_BY(mu_);
};

}  // namespace shared::telemetry
