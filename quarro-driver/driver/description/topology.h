// description::Topology: the client's view of the whole cluster, as the discovery state machine
// builds it from server descriptions. Like a server description it is never changed once
// published, and its server list is Shared between copies. Any thread may read any copy.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "quarro-driver/driver/description/kind.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/shared.h"

namespace quarro::description {

using ServerList = Shared<std::vector<Server>>;

struct Topology {
  // The member list, at most one entry per address text.
  ServerList Servers;
  // The replica set's name, when known.
  std::string SetName;
  TopologyKind Kind = TopologyKind::Unknown;
  // The deployment's logical session timeout as the discovery state machine chose it.
  std::optional<int64_t> SessionTimeoutMinutes;
  // Set when some server's wire-version range does not meet the supported one; selection refuses
  // to select while it is set.
  base::Error CompatibilityErr;

  // "Type: <kind>, Servers: [" then "{ <server text> }, " for each server, then "]".
  std::string String() const;
};

}  // namespace quarro::description
