/*
 * Turns a partly filled Settings into one whose numbers and durations are positive and whose
 * failpoint manager is set. Default sends an empty Settings through New, so both ways of making
 * settings end with the same guarantees.
 */
#include "verifier/vsettings/vsettings.h"

#include <utility>

namespace verifier::vsettings {

namespace {

template <class T>
void DefaultIfNotPositive(T& v, T fallback) {
  // T{} is zero for counts and durations alike, so -3 takes the fallback while 1 stays.
  if (v <= T{}) v = fallback;
}

}  // namespace

Settings New(Settings s) {
  DefaultIfNotPositive(s.MaxNumInitialHashers, kDefaultMaxNumInitialHashers);
  DefaultIfNotPositive(s.MaxNumParallelWriters, kDefaultMaxNumParallelWriters);
  DefaultIfNotPositive(s.NumWritersPerCollection, kDefaultNumWritersPerCollection);
  DefaultIfNotPositive(s.WriteBatchSize, kDefaultWriteBatchSize);
  DefaultIfNotPositive(s.RetryDurationLimit, kDefaultRetryDurationLimit);
  DefaultIfNotPositive(s.LongRetryDurationLimit, kDefaultLongRetryDurationLimit);
  DefaultIfNotPositive(s.PeriodicCheckpointInterval, kDefaultPeriodicCheckpointInterval);
  // Settings{} leaves this pointer null, so Default depends on this step too.
  if (s.Failpoints == nullptr) s.Failpoints = quarrogo::failpoints::NewNoopManager();
  return s;
}

Settings Default() { return New(Settings{}); }

}  // namespace verifier::vsettings
