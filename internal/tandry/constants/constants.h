// Small shared vocabularies of the sync: collection types, timeouts, verification modes, index
// build options, the databases that are never migrated, the minimum supported feature
// compatibility version and named numeric limits. Everything here is fixed at start-up and only
// read afterwards; safe from any thread.

#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "quarro-go/versions/versions.h"

namespace tandry::constants {

// A catalog collection type text, such as "collection", "view" or "timeseries".
struct CollectionType {
  std::string value;
  const std::string& String() const { return value; }
  friend bool operator==(const CollectionType&, const CollectionType&) = default;
};

// When the embedded verifier runs: "disabled", "v1" (from the start of the initial copy) or
// "startAtCEA" (from the start of change event application).
struct VerificationModeEnum {
  std::string value;
  // True for every value but exactly "disabled".
  bool IsEnabled() const { return value != "disabled"; }
  friend bool operator==(const VerificationModeEnum&, const VerificationModeEnum&) = default;
};
inline const VerificationModeEnum VerificationModeDisabled{"disabled"};
inline const VerificationModeEnum VerificationModeV1{"v1"};
inline const VerificationModeEnum VerificationModeStartAtCEA{"startAtCEA"};

// The start request's buildIndexes option.
struct BuildIndexesEnum {
  std::string value;
  // One of the five options, compared exactly.
  bool IsValid() const;
  // "excludeHashed" or "excludeHashedAfterCopy".
  bool isExcludeHashedOption() const;
  // "afterDataCopy" or "excludeHashedAfterCopy".
  bool isAfterCopyOption() const;
  friend bool operator==(const BuildIndexesEnum&, const BuildIndexesEnum&) = default;
};
inline const BuildIndexesEnum BuildIndexesBeforeDataCopy{"beforeDataCopy"};
inline const BuildIndexesEnum BuildIndexesNever{"never"};
inline const BuildIndexesEnum BuildIndexesExcludeHashed{"excludeHashed"};
inline const BuildIndexesEnum BuildIndexesExcludeHashedAfterCopy{"excludeHashedAfterCopy"};
inline const BuildIndexesEnum BuildIndexesAfterDataCopy{"afterDataCopy"};

// The five option texts in ascending byte order; the same list on every call.
const std::vector<std::string>& AllBuildIndexesOptions();

// A timeout of the sync's waits, with its compact duration text.
struct Timeout {
  base::Duration value;
  std::string String() const { return base::FormatDuration(value); }
};
inline constexpr base::Duration kTimeoutNoneValue = base::Duration::max();
inline const Timeout TimeoutNone{kTimeoutNoneValue};  // about 292 years
inline const Timeout TimeoutSmall{std::chrono::seconds(1)};
inline const Timeout TimeoutShortToFail{std::chrono::minutes(1)};
inline const Timeout TimeoutMedium{std::chrono::minutes(5)};
inline const Timeout TimeoutLarge{std::chrono::minutes(20)};

// The destination database that holds the sync's own collections (resume data, global state, the
// UUID map, statistics).
inline constexpr std::string_view kMetadataDBName = "__qdb_internal_tandry";

// The metadata database, then the server's own databases: never migrated.
const std::vector<std::string>& ExcludedSystemDBList();

// Clusters whose feature compatibility version is below this are refused.
const quarrogo::versions::ServerVersion& MinimumSupportedFCV();

inline constexpr int64_t CappedCollectionMaxSize = 1125899906842624;  // 1 PiB
inline constexpr int64_t CappedCollectionMaxMax = 2147483647;
inline constexpr int64_t ExpireAfterSecondsMax = 2147483647;
inline constexpr int64_t CEAMaxMemoryMBForTest = 2097152000;
inline constexpr int64_t MinOplogMBForTest = 990;
inline constexpr base::Duration ResumeDataCheckInterval = std::chrono::milliseconds(200);
inline constexpr int64_t SampleMinNumDocs = 101;
inline constexpr int64_t MaxBSONSize = 16777216;  // 16 MiB
inline constexpr int64_t MaxNumDocsInBatch = 100000;
inline constexpr int64_t DefaultPartitionSizeInBytes = 104857600;  // 100 MiB
inline constexpr int DefaultDegreeOfParallelismDuringCommit = 10;
inline constexpr int MetricsWriterMaxSizeMB = 200;
inline constexpr int DefaultCreateIndexesBatchSize = 2;
inline constexpr int NumLargestCollectionsLimitForTelemetry = 10;
inline constexpr int NumLargestCollectionsForCollectionCopyMetrics = 10;
inline constexpr base::Duration MetricsAggregationInterval = std::chrono::seconds(30);
inline constexpr int DefaultMaxHotDocCount = 1000;
inline constexpr int CanCommitLagTimeThresholdSeconds = 30;
inline constexpr int DefaultLoadLevel = 3;
inline constexpr int DefaultLoadLevelWithPreExistingData = 2;
inline constexpr int DefaultMaxSizeGiBForCCPhaseWritesThrottle1To3Cores = 64;
inline constexpr int DefaultMaxSizeGiBForCCPhaseWritesThrottle4Cores = 1024;
inline constexpr int PersistCommitTsMaxAttemptCount = 5;
inline constexpr base::Duration SlownessLogInterval = std::chrono::seconds(10);

inline constexpr base::Duration PartitionSamplingMinExecutionTimeToTrack = std::chrono::seconds(10);
inline constexpr double TessitorSampleRateForChunking = 0.04;
inline constexpr base::Duration WaitForDisabledBalancerDuration = std::chrono::minutes(15);
inline constexpr int64_t MinRandomIdCollSize = 21474836480;  // 20 GiB
inline constexpr base::Duration OpTimeStatsWindowSize = std::chrono::seconds(30);
inline constexpr int DefaultIndexCheckingIntervalInSec = 60;

// The help pages that operator warnings point to, relative to the distribution's root.
inline constexpr char kOplogSizingDocPath[] = "docs/source-oplog-sizing.md";
inline constexpr char kUserWriteBlockingDocPath[] = "docs/user-write-blocking.md";
inline constexpr char kSlowOperationsDocPath[] = "docs/slow-operations.md";

}  // namespace tandry::constants
