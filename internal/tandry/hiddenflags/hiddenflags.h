// The hidden tuning flags: their 66 command-line definitions (never listed in help), the record
// HiddenFlagValues made from them once per process, and its log form. The record is shared by
// every operation context and read without a lock; the only field written after start-up is
// NumCRUDChangeStreams (an atomic), set in place before the change stream readers start.
//
//   std::vector<cliapp::Flag> flags = HiddenFlagCLIDefinitions();
//   base::Result<HiddenFlagValues> v = NewHiddenFlagValues(parsed);

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "eventlog/marshaler.h"
#include "internal/tandry/hiddenflags/namespace_set.h"
#include "quarro-go/cliapp/context.h"
#include "quarro-go/cliapp/flag.h"

namespace tandry::hiddenflags {

// Who runs the process (the flag "orchestrator").
inline constexpr std::string_view kNoOrchestrator = "noOrchestrator";
inline constexpr std::string_view kVantorLiveMigrate = "vantorLiveMigrate";

// An int that routines may read while one of them writes it; copies take the current value.
class AtomicInt {
 public:
  AtomicInt(int v = 0) : v_(v) {}  // NOLINT: reads like the int it stands for
  AtomicInt(const AtomicInt& other) : v_(other.Load()) {}
  AtomicInt& operator=(const AtomicInt& other) {
    Store(other.Load());
    return *this;
  }
  AtomicInt& operator=(int v) {
    Store(v);
    return *this;
  }
  operator int() const { return Load(); }  // NOLINT
  int Load() const { return v_.load(std::memory_order_relaxed); }
  void Store(int v) { v_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<int> v_;
};

// The inputs of the load settings.
struct LoadArgs {
  int LoadLevel = 0;
  int NumParallelPartitions = 0;
  int NumTotalInserters = 0;
  int NumEventApplierThreads = 0;
  int MaxSizeGiBForCCPhaseWritesThrottle1To3Cores = 0;
  int MaxSizeGiBForCCPhaseWritesThrottle4Cores = 0;
};

// The values of the hidden flags; a default-constructed record holds every flag's default.
struct HiddenFlagValues final : eventlog::LogObjectMarshaler {
  int LoadLevel = 0;
  int NumParallelPartitions = 0;
  int NumTotalInserters = 0;
  int NumEventApplierThreads = 0;
  AtomicInt NumCRUDChangeStreams = 4;
  int PartitionSizeInBytes = 104857600;
  int DocBufferMaxNumDocs = 10000;
  int DocBufferFlushBytes = 15728640;
  int NumDocBuffersPerInserter = 2;
  int32_t PartitionCursorBatchSize = 10000;
  int MaxSizeGiBForCCPhaseWritesThrottle1To3Cores = 64;
  int MaxSizeGiBForCCPhaseWritesThrottle4Cores = 1024;
  bool EnableCoalescing = false;
  base::Duration CRUDEventBatchFlushInterval = std::chrono::milliseconds(100);
  int CEAMaxMemoryGB = 4;
  int MaxCRUDTransactionSize = 50;
  base::Duration SlowOperationWarningThreshold = std::chrono::seconds(60);
  std::string Orchestrator = std::string(kNoOrchestrator);
  bool AcceptRemoteAPIRequest = false;
  int TransactionLifetimeLimitSeconds = 60;
  base::Duration TandrySleepBeforeInitDuration = base::Duration(0);
  bool SkipSrcAndDstVersionsCheck = false;
  std::string FatalLogPath;
  std::string VantorLiveMigrateID;
  int VerifierNumInitialHashers = 0;
  int VerifierMaxNumParallelWriters = 0;
  int VerifierNumWritersPerCollection = 0;
  int VerifierWriteBatchSize = 0;
  base::Duration SyncStartDelay = std::chrono::seconds(120);
  int DispatcherCheckpointIntervalSecs = 5;
  bool DropMetadataInternalUseOnly = false;
  std::string VerifierVerbosity;
  int BaseMemoryRequirementGB = 10;
  double VerifierMemoryRateGBPerMillionDocs = 0.5;
  bool EnableVerifierPersistence = false;
  // True whenever verifier persistence is off.
  bool ReportVerificationDocumentMismatches = true;
  bool EnableTTLIndexVerification = false;
  NamespaceSet NssToSkipPresplitting;
  NamespaceSet NssToUseTessitorSamplingForPresplitting;
  NamespaceSet NssToUseIndexSamplingForPresplitting;
  int CopyInNaturalOrderClientTimeoutHours = 240;
  double RandomIdCorrelationCoefficient = 0.02;
  int RandomIdChunkSize = 5000;
  int RandomIdNumChunks = 4;
  int RandomIdSkip = 100000;
  int FatalErrorDelayBeforeExitSecs = 0;
  int NumParallelCollectionsDuringPartitionInitialization = 5;
  bool EnableCollectionCopyRateLimit = false;
  int CollectionCopyRateLimitMBPerSec = 0;
  int CollectionCopyBurstSizeMB = 0;
  int PresplitNumChunks = 90;
  int PresplitDocsSampledPerChunk = 10;
  bool DropDstCollInNaturalOrderPartitionCopyRetry = false;
  bool DisableCommitChangeStreamMonitor = false;
  int MaxHotDocCount = 1000;
  double OplogSizeWarningThresholdHours = 2.0;
  bool DisableOplogMonitor = false;
  bool DisableWriteBlocking = false;
  bool DisableIndexConflictCheckAtInitialization = false;
  bool EnableSearchIndexMigration = false;
  bool SkipClusterHostsCheckOnResume = false;
  bool DisableDSCClusterSizingCheck = false;
  bool DisableDSCGuardrails = false;
  bool EnableVantorInfiniteSupport = false;
  bool DisableClusterHealthTelemetry = false;
  base::Duration ClusterHealthCooldownPeriod = std::chrono::hours(3);
  // Present only when its flag was set.
  std::optional<int> NumParallelCreateIndexBatches;

  // An independent copy: the namespace sets cloned, NumCRUDChangeStreams at its current value.
  std::shared_ptr<HiddenFlagValues> DeepCopy() const {
    return std::make_shared<HiddenFlagValues>(*this);
  }

  LoadArgs CLILoadArgs() const;
  void SetNumCRUDChangeStreamsForCappedCollectionHandling() { NumCRUDChangeStreams = 1; }

  // Three groups, "collectionCopy", "cea" and "other"; some fields only when they differ from
  // what the reader would assume, and some not at all.
  void MarshalEventObject(eventlog::Event& e) const override;
};

// The 66 definitions in table order, each hidden from help, with its default and its check.
std::vector<quarrogo::cliapp::Flag> HiddenFlagCLIDefinitions();

// The record from the parsed command line (every check already ran); never fails.
[[nodiscard]] base::Result<HiddenFlagValues> NewHiddenFlagValues(
    const quarrogo::cliapp::Context& ctx);

}  // namespace tandry::hiddenflags
