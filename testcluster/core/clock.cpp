/*
 * Keeps a logical time that moves strictly forward with each Tick, even when the wall clock stalls
 * or steps back. Now reads the last pair, Tick replaces it, and both hold mu_ so that seconds and
 * increment are seen together.
 */
#include "testcluster/core/clock.h"

#include <array>
#include <chrono>

namespace testcluster {

ClusterClock::ClusterClock(std::function<uint32_t()> wall_seconds)
    : wall_seconds_(std::move(wall_seconds)) {
  if (!wall_seconds_) {
    wall_seconds_ = [] {
      return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    };
  }
  seconds_ = wall_seconds_();
  increment_ = 1;
}

Value ClusterClock::Now() const {
  base::MutexLock lock(mu_);
  return Value::Timestamp(seconds_, increment_);
}

// With the last tick at (100, 3), a wall second of 100 or 99 gives (100, 4) and 101 gives (101,
// 1).
Value ClusterClock::Tick() {
  base::MutexLock lock(mu_);
  uint32_t wall = wall_seconds_();
  if (wall > seconds_) {
    seconds_ = wall;
    increment_ = 1;
  } else if (increment_ == UINT32_MAX) {
    // A full increment carries into the next second, ahead of the wall clock until that catches
    // up.
    ++seconds_;
    increment_ = 1;
  } else {
    ++increment_;
  }
  return Value::Timestamp(seconds_, increment_);
}

Document ClusterClock::ClusterTimeDocument(const Value& time) {
  static constexpr std::array<uint8_t, 20> kZeroHash{};
  // Every reply carries one: each list is sized once for its two fields.
  Document signature;
  signature.fields().reserve(2);
  signature.Append("hash", Value::Binary(0, kZeroHash)).Append("keyId", Value::Int64(0));
  Document doc;
  doc.fields().reserve(2);
  doc.Append("clusterTime", time).Append("signature", Value::Doc(std::move(signature)));
  return doc;
}

}  // namespace testcluster
