// Telemetry events: the records the program reports to the analytics service. Every event record
// embeds MigrationProperties as its first base, then its own fields, each with a "json" tag that
// names its property; the record is described (base/reflect) so the client can turn it into
// properties (properties.h). Events are immutable values: build one, hand it to Client::Track, and
// share it freely between threads.
//
//   struct PausedEvent final : telemetry::Event, telemetry::MigrationProperties {
//     int64_t NumPauses = 0;
//     std::string Name() const override { return "Paused"; }
//     std::shared_ptr<const Event> UpdateMigrationProperties(
//         telemetry::MigrationProperties p) const override {
//       return telemetry::WithMigrationProperties(*this, std::move(p));
//     }
//     base::reflect::Value Record() const override;  // Value::OfConst(*this), in the .cpp
//   };
//   TANDRY_DESCRIBED(PausedEvent);
//   // in the .cpp: TANDRY_DEFINE_RECORD(PausedEvent, "telemetry.PausedEvent",
//   //   TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
//   //   TANDRY_FIELD(NumPauses, "json:\"num_pauses\""));

#pragma once

#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/reflect/type.h"
#include "base/reflect/value.h"

namespace shared::telemetry {

// The per-sync properties every event carries; each is always sent, empty when unset.
struct MigrationProperties {
  std::string TdID{};                 // td_id: the instance identifier (--id)
  std::string TdVersion{};            // td_version: the program version
  std::string SessionUUID{};          // session_uuid: canonical text; empty until a sync starts
  std::string SrcClusterID{};         // src_cluster_id: 24 lower-case hexadecimal digits
  std::string DstClusterID{};         // dst_cluster_id
  std::string VantorLiveMigrateID{};  // vantor_live_migrate_id: the hidden flag
  std::string Orchestrator{};         // orchestrator: the hidden flag

  friend bool operator==(const MigrationProperties&, const MigrationProperties&) = default;
};
TANDRY_DESCRIBED(MigrationProperties);

class Event {
 public:
  virtual ~Event() = default;

  // The name the service records the event under.
  virtual std::string Name() const = 0;

  // A copy of this event whose MigrationProperties are replaced whole by props; this event is
  // not changed.
  virtual std::shared_ptr<const Event> UpdateMigrationProperties(
      MigrationProperties props) const = 0;

  // A read-only handle on the event's described record, valid as long as this event.
  virtual base::reflect::Value Record() const = 0;
};

// The usual UpdateMigrationProperties of an event record E.
template <class E>
std::shared_ptr<const Event> WithMigrationProperties(const E& event, MigrationProperties props) {
  static_assert(std::is_base_of_v<Event, E> && std::is_base_of_v<MigrationProperties, E>,
                "an event record is an Event that embeds MigrationProperties");
  auto copy = std::make_shared<E>(event);
  static_cast<MigrationProperties&>(*copy) = std::move(props);
  return copy;
}

}  // namespace shared::telemetry
