// Server and topology monitoring: the application's callbacks for a topology's and its servers'
// opening, closing and description changes, and for each heartbeat of a monitored server. The
// topology and its servers call them synchronously on the task that raises the event; a callback
// must not call back into the topology's locking operations.

#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/quarro/address/address.h"
#include "quarro-driver/tag/tag.h"

namespace quarro::event {

// A server description as events show it: no round-trip time, heartbeat interval, last error or
// update time; the wire versions and topology version flattened (0 and the zero id when absent).
struct ServerDescription {
  address::Address Addr;
  std::vector<std::string> Arbiters;
  std::vector<std::string> Compression;
  address::Address CanonicalAddr;
  ObjectID ElectionID{};
  bool IsCryptd = false;
  bool HelloOK = false;
  std::vector<std::string> Hosts;
  std::string Kind;
  base::Time LastWriteTime;
  uint32_t MaxBatchCount = 0;
  uint32_t MaxDocumentSize = 0;
  uint32_t MaxMessageSize = 0;
  int32_t MaxWireVersion = 0;
  int32_t MinWireVersion = 0;
  std::vector<address::Address> Members;
  std::vector<std::string> Passives;
  bool Passive = false;
  address::Address Primary;
  bool ReadOnly = false;
  std::optional<ObjectID> ServiceID;
  std::optional<int64_t> SessionTimeoutMinutes;
  std::string SetName;
  uint32_t SetVersion = 0;
  tag::Set Tags;
  ObjectID TopologyVersionProcessID{};
  int64_t TopologyVersionCounter = 0;
};

// A topology description as events show it.
struct TopologyDescription {
  std::vector<ServerDescription> Servers;
  std::string SetName;
  std::string Kind;
  std::optional<int64_t> SessionTimeoutMinutes;
  base::Error CompatibilityErr;
};

struct ServerDescriptionChangedEvent {
  address::Address Address;
  ObjectID TopologyID{};
  ServerDescription PreviousDescription;
  ServerDescription NewDescription;
};

struct ServerOpeningEvent {
  address::Address Address;
  ObjectID TopologyID{};
};

struct ServerClosedEvent {
  address::Address Address;
  ObjectID TopologyID{};
};

struct TopologyDescriptionChangedEvent {
  ObjectID TopologyID{};
  TopologyDescription PreviousDescription;
  TopologyDescription NewDescription;
};

struct TopologyOpeningEvent {
  ObjectID TopologyID{};
};

struct TopologyClosedEvent {
  ObjectID TopologyID{};
};

struct ServerHeartbeatStartedEvent {
  std::string ConnectionID;
  // Whether the check waits for the server to push a change (a streaming check).
  bool Awaited = false;
};

struct ServerHeartbeatSucceededEvent {
  base::Duration Duration{0};
  ServerDescription Reply;
  std::string ConnectionID;
  bool Awaited = false;
};

struct ServerHeartbeatFailedEvent {
  base::Duration Duration{0};
  base::Error Failure;
  std::string ConnectionID;
  bool Awaited = false;
};

// Each callback is optional; an absent one means the event is not delivered.
class ServerMonitor {
 public:
  std::function<void(const ServerDescriptionChangedEvent&)> ServerDescriptionChanged;
  std::function<void(const ServerOpeningEvent&)> ServerOpening;
  std::function<void(const ServerClosedEvent&)> ServerClosed;
  std::function<void(const TopologyDescriptionChangedEvent&)> TopologyDescriptionChanged;
  std::function<void(const TopologyOpeningEvent&)> TopologyOpening;
  std::function<void(const TopologyClosedEvent&)> TopologyClosed;
  std::function<void(const ServerHeartbeatStartedEvent&)> ServerHeartbeatStarted;
  std::function<void(const ServerHeartbeatSucceededEvent&)> ServerHeartbeatSucceeded;
  std::function<void(const ServerHeartbeatFailedEvent&)> ServerHeartbeatFailed;
};

}  // namespace quarro::event
