// Settings: the load level (1 = least parallel ... 4 = most parallel) turned into the parallelism
// of the two phases that move data: partitions copied at once and bulk inserters (in all and per
// partition) during collection copy, and event applier threads during change event application.
// Hidden flags override each derived count, and a throttle lowers the copy parallelism on
// destinations with few cores and little data to receive.
//
//   Settings s = NewSettings({.LoadLevel = 0, .MaxSizeGiBForCCPhaseWritesThrottle1To3Cores = 64,
//                             .MaxSizeGiBForCCPhaseWritesThrottle4Cores = 1024});
//   if (LabeledError err = s.updateAndValidateLoadValues()) ...
//   if (LabeledError err = s.MaybeSetCCPhaseWritesThrottle(total_bytes, dst_cpus)) ...
//   StartCopiers(s.NumParallelPartitions, s.NumInsertersPerPartition);
//
// Thread-safety: none. The coordinator writes the value during start-up, start requests and the
// steps before collection copy, one at a time and before the routines that read the counts start.

#pragma once

#include <cstdint>

#include "eventlog/marshaler.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::clusterload {

using shared::labelederror::LabeledError;

inline constexpr int64_t defaultNumParallelPartitions = 4;
inline constexpr int64_t defaultNumTotalInserters = 16;
inline constexpr int64_t defaultNumEventApplierThreads = 128;
inline constexpr int64_t maxAllowedTotalInserters = 512;
inline constexpr int64_t bytesPerGiB = int64_t{1} << 30;
static_assert(bytesPerGiB == 1073741824);

// The raw inputs; 0 means not given.
struct CLILoadArgs {
  int64_t LoadLevel = 0;
  int64_t NumParallelPartitions = 0;
  int64_t NumTotalInserters = 0;
  int64_t NumEventApplierThreads = 0;
  int64_t MaxSizeGiBForCCPhaseWritesThrottle1To3Cores = 64;
  int64_t MaxSizeGiBForCCPhaseWritesThrottle4Cores = 1024;
};

class Settings final : public eventlog::LogObjectMarshaler {
 public:
  explicit Settings(CLILoadArgs args) : CLIArgs(args) {}

  // Set at creation, never changed.
  const CLILoadArgs CLIArgs;

  // The derived counts (valid after a successful derivation).
  int64_t NumParallelPartitions = 0;
  int64_t NumInsertersPerPartition = 0;
  int64_t NumTotalInserters = 0;
  int64_t NumEventApplierThreads = 0;

  // CLIArgs.LoadLevel when given; else 2 when pre-existing destination data was declared, else 3.
  int LoadLevel() const;

  // Stores the flag and re-derives.
  [[nodiscard]] LabeledError SetIgnorePreExistingData(bool ignore);

  // Decides the throttle afresh from the total size of the migrated collections and the
  // destination's CPU count, then re-derives. An explicit load level is never throttled; 1 to 3
  // cores with at most MaxSizeGiBForCCPhaseWritesThrottle1To3Cores GiB give 1 partition and 1
  // inserter, 4 cores with at most MaxSizeGiBForCCPhaseWritesThrottle4Cores GiB give 2 and 4.
  [[nodiscard]] LabeledError MaybeSetCCPhaseWritesThrottle(int64_t total_size_bytes,
                                                           int32_t dst_cpu_count);

  // Derives the counts from the effective level, the throttle and the overrides, then validates.
  [[nodiscard]] LabeledError updateAndValidateLoadValues();
  // The first of the three checks on the derived counts that fails.
  [[nodiscard]] LabeledError validate() const;

  // {"loadLevel": {wasProvided, loadLevel}, "collectionCopy": {numParallelPartitions,
  // numInsertersPerPartition}, "cea": {numEventApplierThreads}}.
  void MarshalEventObject(eventlog::Event& e) const override;

 private:
  bool ignorePreExistingData_ = false;
  int64_t throttledNumParallelPartitions_ = 0;
  int64_t throttledNumTotalInserters_ = 0;
};

// A Settings over args, not yet derived.
Settings NewSettings(CLILoadArgs args);

}  // namespace tandry::clusterload
