#include "quarro-driver/driver/session/cluster_clock.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>

#include "quarro-driver/bsoncore/document.h"

namespace quarro::session {
namespace {

uint32_t U32At(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// {"$clusterTime": {"clusterTime": Timestamp(t, i), ...}, ...} with both keys first: the
// document's length, 0x03 "$clusterTime\0" (offset 4), the inner length (offset 18), 0x11
// "clusterTime\0" (offset 22), then the increment and the seconds (offsets 35 and 39). Accepted
// only when every length holds what it must (the inner element inside the inner document, that
// inside the outer one, that inside the bytes), which the lookup below would accept too.
constexpr std::string_view kOuterKey{"\x03$clusterTime\0", 14};
constexpr std::string_view kInnerKey{
    "\x11"
    "clusterTime\0",
    13};
constexpr size_t kInnerAt = 4 + kOuterKey.size();
constexpr size_t kTimestampAt = kInnerAt + 4 + kInnerKey.size();
constexpr size_t kInnerElementEnd = kTimestampAt + 8;
static_assert(kInnerAt == 18 && kTimestampAt == 35 && kInnerElementEnd == 43);

bool InPlace(std::span<const uint8_t> ct, std::pair<uint32_t, uint32_t>& out) {
  if (ct.size() < kInnerElementEnd + 2) return false;
  const uint32_t outer = U32At(ct, 0);
  if (outer < kInnerElementEnd + 2 || outer > ct.size() || outer > INT32_MAX) return false;
  if (std::memcmp(ct.data() + 4, kOuterKey.data(), kOuterKey.size()) != 0) return false;
  const uint32_t inner = U32At(ct, kInnerAt);
  // The inner document ends before the outer one's last byte; its first element before its own.
  if (inner > outer || kInnerAt + inner > outer - 1) return false;
  if (kInnerElementEnd > kInnerAt + inner - 1) return false;
  if (std::memcmp(ct.data() + kInnerAt + 4, kInnerKey.data(), kInnerKey.size()) != 0) {
    return false;
  }
  out = {U32At(ct, kTimestampAt + 4), U32At(ct, kTimestampAt)};
  return true;
}

}  // namespace

std::pair<uint32_t, uint32_t> ClusterTimestamp(std::span<const uint8_t> ct) {
  if (ct.empty()) return {0, 0};
  std::pair<uint32_t, uint32_t> in_place;
  if (InPlace(ct, in_place)) return in_place;
  const bsoncore::Value v = bsoncore::Document(ct).Lookup("$clusterTime", "clusterTime");
  auto ts = v.TimestampOK();
  if (!ts) return {0, 0};
  return {ts->t, ts->i};
}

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

void ClusterClock::GetClusterTime(std::vector<uint8_t>& out) const {
  base::MutexLock lock(mu_);
  out.assign(cluster_time_.begin(), cluster_time_.end());
}

void ClusterClock::AdvanceClusterTime(std::span<const uint8_t> ct) {
  const std::pair<uint32_t, uint32_t> ts = ClusterTimestamp(ct);
  const uint64_t packed = uint64_t{ts.first} << 32 | ts.second;
  // The stored time only grows, so one no later than what was seen stays no later under the lock.
  if (packed <= latest_.load(std::memory_order_acquire)) return;
  base::MutexLock lock(mu_);
  if (ts > timestamp_) {
    cluster_time_.assign(ct.begin(), ct.end());
    timestamp_ = ts;
    latest_.store(packed, std::memory_order_release);
  }
}

}  // namespace quarro::session
