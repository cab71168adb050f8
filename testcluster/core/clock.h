// The cluster clock: one monotonic logical time (seconds and an increment, as a BSON timestamp)
// shared by every reply of one test cluster. Writes tick it; every reply reports its value as
// `$clusterTime` and `operationTime`. Safe for concurrent use.

#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "base/thread_annotations.h"
#include "testcluster/core/value.h"

namespace testcluster {

class ClusterClock {
 public:
  // `wall_seconds` gives the current Unix time in seconds; injectable for tests.
  explicit ClusterClock(std::function<uint32_t()> wall_seconds = nullptr);

  // The time of the latest tick (starts at the wall clock's second, increment 1).
  Value Now() const;
  // Advances the clock for a write and returns the new time: the wall second when it has moved
  // past the last tick, otherwise the last tick's second with the next increment.
  Value Tick();

  // { clusterTime: <time>, signature: { hash: BinData(0, 20 zero bytes), keyId: Int64(0) } }
  static Document ClusterTimeDocument(const Value& time);

 private:
  std::function<uint32_t()> wall_seconds_;
  mutable base::Mutex mu_;
  uint32_t seconds_ GUARDED_BY(mu_);
  uint32_t increment_ GUARDED_BY(mu_);
};

}  // namespace testcluster
