// Comparisons and tests on descriptions: whether a server's description changed for discovery,
// which of two topology versions is newer, whether a server sits behind a load balancer, and
// whether a wire version lies in a range. Pure functions; callable from any thread.

#pragma once

#include <cstdint>
#include <optional>

#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/version.h"

namespace quarro::driverutil {

// True when a and b are the same for discovery: equal canonical CanonicalAddr, Arbiters, Hosts
// and Passives entry by entry, Primary, SetName, Kind, LastError (both absent or equal texts),
// WireVersion, Tags (same count, every tag of b among a's), SetVersion, ElectionID,
// SessionTimeoutMinutes and TopologyVersion. Round-trip times, update and write times, limits,
// Members and the other flags never count.
bool EqualServers(const description::Server& a, const description::Server& b);

// a is the version held, b the one just received: -1 when either is absent or their processes
// differ, else 0, -1 or 1 as a's counter is equal to, smaller or larger than b's.
int CompareTopologyVersions(const std::optional<description::TopologyVersion>& a,
                            const std::optional<description::TopologyVersion>& b);

// True for kind LoadBalancer or a description that carries a ServiceID.
bool IsServerLoadBalanced(const description::Server& s);

// Min <= v <= Max.
inline bool VersionRangeIncludes(const description::VersionRange& range, int32_t v) {
  return range.Min <= v && v <= range.Max;
}

}  // namespace quarro::driverutil
