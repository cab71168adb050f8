// What a server may ask of the deployment around it for the commands that change it: restarting
// a member and starting servers for members a new configuration adds. Implemented by Cluster;
// calls may come from any connection thread.

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/topology/topology.h"

namespace testcluster {

// How a restarted member comes back: after `away`, on the same port, with a new processId and
// counter 0, and with these versions when given.
struct RestartOptions {
  std::chrono::milliseconds away{0};
  std::optional<std::string> version;
  std::optional<int32_t> min_wire_version;
  std::optional<int32_t> max_wire_version;
  std::optional<bool> old_server;
};

class ClusterControl {
 public:
  virtual ~ClusterControl() = default;

  // Restarts member `member_id` on a thread of the cluster's own; returns at once.
  [[nodiscard]] virtual base::Error RestartLater(int member_id, RestartOptions options) = 0;
  // Starts a server, listening on the member's host, for every member of `members` that has
  // none yet; fails when a host cannot be bound.
  [[nodiscard]] virtual base::Error StartMembers(const std::vector<MemberConfig>& members) = 0;
};

}  // namespace testcluster
