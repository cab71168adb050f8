/*
 * Turns a load level, optional overrides and a throttle decision into the counts used for
 * collection copy and event application. updateAndValidateLoadValues is where the counts are
 * written: it starts from a table row, lays the throttle or the overrides over it and ends in
 * validate. SetIgnorePreExistingData and MaybeSetCCPhaseWritesThrottle change private inputs and
 * then run it again, so no result builds on earlier counts. The counts are zero until a derivation
 * has run, and one must succeed before they are used.
 */
#include "internal/tandry/clusterload/settings.h"

#include <array>
#include <limits>

#include "base/format.h"
#include "eventlog/event.h"

namespace tandry::clusterload {

namespace le = shared::labelederror;

namespace {

struct LevelRow {
  int64_t numParallelPartitions;
  int64_t numTotalInserters;
  int64_t numEventApplierThreads;
};

// Levels 1 to 4; the inserters per partition are derived.
constexpr std::array<LevelRow, 4> kLevels = {{
    {1, 1, 8},
    {2, 4, 48},
    {defaultNumParallelPartitions, defaultNumTotalInserters, defaultNumEventApplierThreads},
    {8, 64, 256},
}};

// gib x 2^30, saturating: a huge flag value must not wrap into a small (or negative) limit.
int64_t GiBToBytes(int64_t gib) {
  // The quotient is 2^33 - 1. That many GiB still fits, while 2^33 GiB would be 2^63 bytes, one
  // more than the type holds.
  if (gib > std::numeric_limits<int64_t>::max() / bytesPerGiB) {
    return std::numeric_limits<int64_t>::max();
  }
  // Here the quotient is exactly -2^33, whose product is the minimum itself, so only smaller
  // values saturate.
  if (gib < std::numeric_limits<int64_t>::min() / bytesPerGiB) {
    return std::numeric_limits<int64_t>::min();
  }
  return gib * bytesPerGiB;
}

}  // namespace

Settings NewSettings(CLILoadArgs args) { return Settings(args); }

int Settings::LoadLevel() const {
  if (CLIArgs.LoadLevel != 0) {
    // Out-of-range levels stay out of range (the derivation refuses them) without narrowing
    // into a valid one.
    if (CLIArgs.LoadLevel > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (CLIArgs.LoadLevel < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    // The cast keeps the value, since both bounds were checked; a bare cast could turn 2^32 + 3
    // into level 3.
    return static_cast<int>(CLIArgs.LoadLevel);
  }
  return ignorePreExistingData_ ? 2 : 3;
}

LabeledError Settings::SetIgnorePreExistingData(bool ignore) {
  ignorePreExistingData_ = ignore;
  return updateAndValidateLoadValues();
}

LabeledError Settings::updateAndValidateLoadValues() {
  const int level = LoadLevel();
  // Refused before a count is written, so the old counts survive a bad level. A failure in
  // validate comes later and leaves the refused counts in place.
  if (level < 1 || level > 4) {
    return le::Newf("loadLevel must be an integer between 1 and 4 (inclusive)");
  }
  const LevelRow& row = kLevels[level - 1];
  NumParallelPartitions = row.numParallelPartitions;
  NumTotalInserters = row.numTotalInserters;
  NumEventApplierThreads = row.numEventApplierThreads;

  // The two throttle values are set and cleared together, zero meaning no throttle. When set they
  // replace the copy overrides, but the applier override below still applies.
  if (throttledNumParallelPartitions_ != 0 && throttledNumTotalInserters_ != 0) {
    NumParallelPartitions = throttledNumParallelPartitions_;
    NumTotalInserters = throttledNumTotalInserters_;
  } else {
    if (CLIArgs.NumParallelPartitions > 0) NumParallelPartitions = CLIArgs.NumParallelPartitions;
    if (CLIArgs.NumTotalInserters > 0) NumTotalInserters = CLIArgs.NumTotalInserters;
  }
  // The divisor is at least 1, as rows, throttle and accepted overrides are all positive. The
  // division truncates: 10 inserters over 4 partitions store 2 before validate refuses the
  // remainder.
  NumInsertersPerPartition = NumTotalInserters / NumParallelPartitions;
  if (CLIArgs.NumEventApplierThreads > 0) NumEventApplierThreads = CLIArgs.NumEventApplierThreads;
  return validate();
}

LabeledError Settings::validate() const {
  const std::string prefix = base::Sprintf("options for load level %v are not valid", LoadLevel());
  if (NumTotalInserters > maxAllowedTotalInserters) {
    return le::Newf("%s: numTotalInserters (%v) cannot be greater than %d", prefix,
                    NumTotalInserters, maxAllowedTotalInserters);
  }
  // A total below the partition count would fail the multiple check too; testing it first gives
  // the more exact message.
  if (NumTotalInserters < NumParallelPartitions) {
    return le::Newf("%s: numTotalInserters (%v) cannot be less than numParallelPartitions (%v)",
                    prefix, NumTotalInserters, NumParallelPartitions);
  }
  if (NumTotalInserters % NumParallelPartitions != 0) {
    return le::Newf("%s: numTotalInserters (%v) must be a multiple of numParallelPartitions (%v)",
                    prefix, NumTotalInserters, NumParallelPartitions);
  }
  return nullptr;
}

LabeledError Settings::MaybeSetCCPhaseWritesThrottle(int64_t total_size_bytes,
                                                     int32_t dst_cpu_count) {
  // Forgets the previous decision first, so that each early return below leaves unthrottled
  // counts.
  throttledNumParallelPartitions_ = 0;
  throttledNumTotalInserters_ = 0;
  if (LabeledError err = updateAndValidateLoadValues()) return err;
  if (CLIArgs.LoadLevel > 0) return nullptr;

  if (dst_cpu_count >= 1 && dst_cpu_count <= 3) {
    // The limit is inclusive: with the default of 64, exactly 64 GiB is throttled and one byte
    // more is not.
    if (total_size_bytes > GiBToBytes(CLIArgs.MaxSizeGiBForCCPhaseWritesThrottle1To3Cores)) {
      return nullptr;
    }
    throttledNumParallelPartitions_ = 1;
    throttledNumTotalInserters_ = 1;
  } else if (dst_cpu_count == 4) {
    if (total_size_bytes > GiBToBytes(CLIArgs.MaxSizeGiBForCCPhaseWritesThrottle4Cores)) {
      return nullptr;
    }
    throttledNumParallelPartitions_ = 2;
    throttledNumTotalInserters_ = 4;
  } else {
    // Five or more cores, and counts of zero or less, leave the copy unthrottled.
    return nullptr;
  }
  return updateAndValidateLoadValues();
}

void Settings::MarshalEventObject(eventlog::Event& e) const {
  // wasProvided tells a level 3 that was asked for from the default 3, which would otherwise log
  // the same.
  e.Dict(
      "loadLevel",
      eventlog::Dict().Bool("wasProvided", CLIArgs.LoadLevel != 0).Int("loadLevel", LoadLevel()));
  e.Dict("collectionCopy", eventlog::Dict()
                               .Int("numParallelPartitions", NumParallelPartitions)
                               .Int("numInsertersPerPartition", NumInsertersPerPartition));
  e.Dict("cea", eventlog::Dict().Int("numEventApplierThreads", NumEventApplierThreads));
}

}  // namespace tandry::clusterload
