// The event forms of server and topology descriptions, as the monitoring callbacks receive them.

#pragma once

#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/topology.h"
#include "quarro-driver/event/server_events.h"

namespace quarro::topology {

// Every field of the same name copied; Kind as the kind's name; the wire versions from the range
// (0 without one); the topology version's process id and counter (the zero id and 0 without one).
event::ServerDescription newEventServerDescription(const description::Server& srv);

// Each server converted in order; SetName, SessionTimeoutMinutes and CompatibilityErr copied.
event::TopologyDescription newEventServerTopology(const description::Topology& topo);

}  // namespace quarro::topology
