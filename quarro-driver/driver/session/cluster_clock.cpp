#include "quarro-driver/driver/session/cluster_clock.h"

#include <utility>

#include "quarro-driver/bsoncore/document.h"

namespace quarro::session {
namespace {

std::pair<uint32_t, uint32_t> ClusterTimestamp(std::span<const uint8_t> ct) {
  if (ct.empty()) return {0, 0};
  const bsoncore::Value v = bsoncore::Document(ct).Lookup("$clusterTime", "clusterTime");
  auto ts = v.TimestampOK();
  if (!ts) return {0, 0};
  return {ts->t, ts->i};
}

}  // namespace

std::vector<uint8_t> MaxClusterTime(std::span<const uint8_t> ct1, std::span<const uint8_t> ct2) {
  const auto later = ClusterTimestamp(ct2) > ClusterTimestamp(ct1) ? ct2 : ct1;
  return std::vector<uint8_t>(later.begin(), later.end());
}

bool IsLaterClusterTime(std::span<const uint8_t> ct, std::span<const uint8_t> than) {
  return ClusterTimestamp(ct) > ClusterTimestamp(than);
}

std::vector<uint8_t> ClusterClock::GetClusterTime() const {
  base::MutexLock lock(mu_);
  return cluster_time_;
}

void ClusterClock::AdvanceClusterTime(std::span<const uint8_t> ct) {
  base::MutexLock lock(mu_);
  if (IsLaterClusterTime(ct, cluster_time_)) cluster_time_.assign(ct.begin(), ct.end());
}

}  // namespace quarro::session
