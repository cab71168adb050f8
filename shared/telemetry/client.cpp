/*
 * Connects the program's telemetry events to a BatchClient. Connect picks the endpoint and
 * installs a fresh client, Track turns an event plus the current migration properties into a
 * message for it, and Close flushes it. mu_ guards just the client pointer and the properties:
 * methods copy or swap them under the lock and do the slow work outside it. Connect has to succeed
 * before Track can queue anything.
 */
#include "shared/telemetry/client.h"

#include <cstdlib>
#include <utility>

#include "base/format.h"
#include "base/url/url.h"
#include "shared/telemetry/batch_client.h"
#include "shared/telemetry/properties_json.h"

#ifndef TANDRY_TELEMETRY_DEFAULT_ENDPOINT
#define TANDRY_TELEMETRY_DEFAULT_ENDPOINT ""
#endif

namespace shared::telemetry {

std::string_view DefaultTelemetryEndpoint() { return TANDRY_TELEMETRY_DEFAULT_ENDPOINT; }

SegmentTelemetry::SegmentTelemetry(std::string write_key, quarrogo::uuid::UUID process_uuid,
                                   const logger::Logger& logger, MigrationProperties properties)
    : SegmentTelemetry(std::move(write_key), process_uuid, logger, std::move(properties),
                       Settings()) {}

SegmentTelemetry::SegmentTelemetry(std::string write_key, quarrogo::uuid::UUID process_uuid,
                                   const logger::Logger& logger, MigrationProperties properties,
                                   Settings settings)
    : writeKey_(std::move(write_key)),
      processUUID_(process_uuid),
      logger_(logger),
      settings_(std::move(settings)),
      properties_(std::move(properties)) {}

// Close joins the sender thread before the members go, because the delivery callbacks capture this
// and use callback_.
SegmentTelemetry::~SegmentTelemetry() { (void)Close(); }

base::Error SegmentTelemetry::Connect() {
  // The endpoint: the environment's, else the default; the parsed URL written back out.
  const char* from_env = std::getenv("TANDRY_TELEMETRY_URL");
  std::string endpoint;
  // A variable that is set takes precedence. If it does not parse, the default is tried; if that
  // fails too, endpoint stays empty and the raw default is passed on below, so BatchClient::New
  // returns the error.
  base::Result<base::URL> parsed =
      base::URL::Parse(from_env != nullptr ? std::string_view(from_env)
                                           : std::string_view(settings_.DefaultEndpoint));
  if (!parsed) {
    logger_.Errorf("could not parse telemetry endpoint URL %s; falling back to default",
                   parsed.error().Message());
    parsed = base::URL::Parse(settings_.DefaultEndpoint);
    if (!parsed) {
      logger_.Errorf("could not parse default telemetry endpoint URL %s", parsed.error().Message());
    }
  }
  if (parsed) endpoint = parsed->String();
  // An empty endpoint means the batch client's own default.
  if (endpoint.empty()) endpoint = settings_.DefaultEndpoint;

  // A batch size of 1 gives each event its own request. The queue bound and the close timeout keep
  // their defaults of 1000 messages and 10 seconds.
  base::Result<std::unique_ptr<BatchClient>> fresh = BatchClient::New(
      writeKey_, BatchClientConfig{
                     .Endpoint = endpoint,
                     .BatchSize = 1,
                     .OnSuccess = [this](const TrackMessage& m) { callback_.Success(m); },
                     .OnFailure = [this](const TrackMessage& m,
                                         const base::Error& err) { callback_.Failure(m, err); },
                     .Logger = &logger_,
                     .Clock = settings_.Clock,
                 });
  // Returning before the swap leaves the earlier client in use.
  if (!fresh) return base::Errorf("could not instantiate telemetry client: %w", fresh.error());

  std::shared_ptr<BatchClient> earlier;
  {
    base::MutexLock lock(mu_);
    earlier = std::exchange(client_, std::shared_ptr<BatchClient>(std::move(*fresh)));
  }
  // Each resume connects again: the earlier client's queue is flushed and its sender stopped
  // rather than left behind.
  if (earlier) {
    // Closed outside the lock, since the flush may last up to the close timeout and Track needs
    // mu_. Events tracked meanwhile already go to the new client.
    if (base::Error err = earlier->Close()) {
      logger_.Errorf("could not close the earlier telemetry client: %s", err.Message());
    }
  }
  return nullptr;
}

base::Error SegmentTelemetry::Track(const Event* event) {
  std::shared_ptr<BatchClient> client;
  MigrationProperties props;
  {
    // The copied shared pointer keeps this client alive even if Connect replaces it meanwhile;
    // Enqueue then returns an error once that client is closing.
    base::MutexLock lock(mu_);
    client = client_;
    props = properties_;
  }
  if (!client) return base::New("telemetry client must be initialized first");
  if (event == nullptr) return base::New("telemetry event cannot be nil");
  const std::string name = event->Name();
  base::Result<telemetry::Properties> converted = ConvertEventToSegmentProperties(*event, props);
  if (!converted) {
    return base::Errorf("could not convert `%s` telemetry event to map: %w", name,
                        converted.error());
  }
  TrackMessage message;
  message.AnonymousID = processUUID_.String();
  message.Event = name;
  // Invalid UTF-8 in a property is replaced, where the default handler would throw into the
  // caller.
  message.PropertiesJSON =
      converted->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (base::Error err = client->Enqueue(std::move(message))) {
    return base::Errorf("Segment could not prepare `%s` telemetry event: %w", name, err);
  }
  return nullptr;
}

void SegmentTelemetry::UpdateMigrationProperties(const quarrogo::uuid::UUID& session_uuid,
                                                 const std::string& src_cluster_id,
                                                 const std::string& dst_cluster_id) {
  // One lock covers all three fields, so Track never copies a new session together with old
  // cluster identifiers.
  base::MutexLock lock(mu_);
  properties_.SessionUUID = session_uuid.String();
  properties_.SrcClusterID = src_cluster_id;
  properties_.DstClusterID = dst_cluster_id;
}

MigrationProperties SegmentTelemetry::Properties() const {
  base::MutexLock lock(mu_);
  return properties_;
}

base::Error SegmentTelemetry::Close() {
  std::shared_ptr<BatchClient> client;
  {
    base::MutexLock lock(mu_);
    // client_ stays set after Close, so a later Track fails in Enqueue as closed rather than as
    // uninitialized, until Connect installs a new client.
    client = client_;
  }
  if (!client) return nullptr;
  if (base::Error err = client->Close()) {
    return base::Errorf("Segment could not close telemetry client: %w", err);
  }
  return nullptr;
}

}  // namespace shared::telemetry
