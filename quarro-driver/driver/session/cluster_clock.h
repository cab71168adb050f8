// The highest "$clusterTime" a client has seen, and the comparison of two cluster-time documents.
// The clock is shared by every operation of a client and guarded by its own mutex.

#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace quarro::session {

// Of two documents of the form {"$clusterTime": {"clusterTime": Timestamp, ...}}, the one with the
// later timestamp (seconds, then increment); ct1 on a tie. A document that is empty, lacks the
// path or holds there something other than a timestamp counts as timestamp (0, 0).
std::vector<uint8_t> MaxClusterTime(std::span<const uint8_t> ct1, std::span<const uint8_t> ct2);
// The timestamp those comparisons use: "$clusterTime"."clusterTime" as (seconds, increment), or
// (0, 0). The layout every reply and every stored cluster time has ("$clusterTime" the first key,
// "clusterTime" the first key inside) is read in place; anything else is looked up.
std::pair<uint32_t, uint32_t> ClusterTimestamp(std::span<const uint8_t> ct);
// True when ct's "$clusterTime"."clusterTime" is later than that of `than` (so MaxClusterTime
// of the two would give ct). Lets a holder skip the copy when nothing changes.
bool IsLaterClusterTime(std::span<const uint8_t> ct, std::span<const uint8_t> than);

class ClusterClock {
 public:
  // The stored document; empty before the first advance.
  std::vector<uint8_t> GetClusterTime() const;
  // The same into out (replacing what it held), which keeps its capacity.
  void GetClusterTime(std::vector<uint8_t>& out) const;
  // Keeps the later of the stored document and ct.
  void AdvanceClusterTime(std::span<const uint8_t> ct);

 private:
  mutable base::Mutex mu_;
  std::vector<uint8_t> cluster_time_ GUARDED_BY(mu_);
  std::pair<uint32_t, uint32_t> timestamp_ GUARDED_BY(mu_){0, 0};  // ClusterTimestamp of it
  // timestamp_ as last stored (seconds in the high half), so that an advance to a time no later
  // than the stored one, what most replies bring, returns without the lock.
  std::atomic<uint64_t> latest_{0};
};

}  // namespace quarro::session
