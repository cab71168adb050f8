// The coordinator's analytics events: every record it sends to the analytics service, with the
// field groups they share. Each record embeds MigrationProperties first, then its own fields under
// their "json" tags; embedded groups stand at the top level of the event's properties
// (shared/telemetry/properties.h has the rules). The coordinator fills them (internal/tandry,
// telemetry_events*.cpp); the cluster health monitor fills ClusterHealthDegradedEvent.
//
//   telemetry::PausedEvent e;
//   e.CommonProgressData::operator=(data);
//   if (base::Error err = client.Track(&e)) ...
//
// Plain values: copy and share them freely.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/reflect/type.h"
#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/document.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/telemetry/event.h"

namespace quarro::options {
class ClientOptions;
}  // namespace quarro::options

namespace tandry::telemetry {

using shared::telemetry::MigrationProperties;

// The kinds of the events built through the coordinator's shared-data path.
enum class EventWithCommonDataType : int {
  AllowedDstWrites = 1,
  Committed = 2,
  CEACaughtUp = 3,
  EnteredCC = 4,
  EnteredCEA = 5,
  ExitedWithError = 6,
  FinishedBuildingInitialIndexes = 7,
  Heartbeat = 8,
  Paused = 9,
  Resumed = 10,
  StartedCommit = 11,
  Reversed = 12,
};

// "AllowedDstWrites" ... "Reversed"; any other number "EventWithCommonDataType(<n>)".
std::string String(EventWithCommonDataType kind);

// Sync-wide data of the shared events. The last four keys are lower camel case.
struct CommonData {
  std::string TdCoordinatorID;
  bool SrcIsVantor = false;
  bool DstIsVantor = false;
  std::optional<int64_t> SrcEstimatedNumWrites;  // never filled by the shared path
  std::optional<int64_t> DstNumWrites;
  uint32_t NumTotalEventsApplied = 0;
  uint32_t NumTotalEventsReceived = 0;
  std::map<std::string, int64_t> NumTotalEventsReceivedPerOpType;
  std::map<std::string, std::map<std::string, int64_t>> NumTotalEventsReceivedPerCollAttrAndOpType;
  uint32_t ReversalCount = 0;
  std::string SrcStorageType;
  std::string DstStorageType;
  std::string VerificationMode;
  std::optional<uint64_t> SrcEstimatedDocumentCount;
  std::optional<uint64_t> DstEstimatedDocumentCount;
  std::optional<uint64_t> SrcHashedDocumentCount;
  std::optional<uint64_t> DstHashedDocumentCount;
};
TANDRY_DESCRIBED(CommonData);

struct CommonProgressData : CommonData {
  int64_t EstimatedCopiedBytes = 0;
};
TANDRY_DESCRIBED(CommonProgressData);

struct EventCoalescingFields {
  bool CoalescingEnabled = false;
  uint64_t CoalescingInputEvents = 0;
  uint64_t CoalescingOutputEvents = 0;
  uint64_t TotalEventsEliminated = 0;
  double CoalescingReductionPct = 0;
};
TANDRY_DESCRIBED(EventCoalescingFields);

// The destination's write queue (the server status poller's readings).
struct DstWriteQueueFields {
  int64_t DstGlobalLockQueueWriters = 0;
  std::optional<int64_t> DstWriteTimeQueuedMicrosDelta;
  std::optional<double> DstWriteQueueDeltaWindowSeconds;
  int64_t DstWriteTicketsOut = 0;
  int64_t DstWriteTicketsTotal = 0;
  int64_t DstWriteQueueLength = 0;
};
TANDRY_DESCRIBED(DstWriteQueueFields);

struct WriteQueueFields {
  int64_t GlobalLockQueueWriters = 0;
  std::optional<int64_t> WriteTimeQueuedMicrosDelta;
  std::optional<double> WriteQueueDeltaWindowSeconds;
  int64_t WriteTicketsOut = 0;
  int64_t WriteTicketsTotal = 0;
  int64_t WriteQueueLength = 0;
};
TANDRY_DESCRIBED(WriteQueueFields);

struct DstReplicationFields {
  std::optional<double> DstReplicationLagSeconds;
  int64_t DstUnhealthyDataBearingMembers = 0;
};
TANDRY_DESCRIBED(DstReplicationFields);

struct ReplicationFields {
  std::optional<double> ReplicationLagSeconds;
  int64_t UnhealthyDataBearingMembers = 0;
};
TANDRY_DESCRIBED(ReplicationFields);

struct DstWriteLatencyFields {
  std::optional<double> DstWriteCommandLatencyP99Ms;
};
TANDRY_DESCRIBED(DstWriteLatencyFields);

struct WriteLatencyFields {
  std::optional<double> WriteCommandLatencyP99Ms;
};
TANDRY_DESCRIBED(WriteLatencyFields);

// The last health sample of a cluster; usages are fractions from 0 to 1.
struct SrcClusterHealthFields {
  float SrcCPUUsage = 0;
  float SrcRAMUsage = 0;
  int32_t SrcConsecutivePingFailures = 0;
  int32_t SrcConsecutiveRetryFailures = 0;
};
TANDRY_DESCRIBED(SrcClusterHealthFields);

struct DstClusterHealthFields {
  float DstCPUUsage = 0;
  float DstRAMUsage = 0;
  int32_t DstConsecutivePingFailures = 0;
  int32_t DstConsecutiveRetryFailures = 0;
};
TANDRY_DESCRIBED(DstClusterHealthFields);

struct WriteConcern {
  std::string W;  // the w value as text; "<nil>" when it names none; empty without a concern
  bool J = false;
};
TANDRY_DESCRIBED(WriteConcern);

// One cluster client's settings; unset ones are empty or false.
struct ClientOptions {
  std::string ReadPreference;
  std::string ReadConcern;
  telemetry::WriteConcern WriteConcern;
};
TANDRY_DESCRIBED(ClientOptions);

// The read preference mode, the read concern level and the write concern of the options (null:
// nothing set).
ClientOptions NewClientOptionsFromClient(const quarro::options::ClientOptions* opts);

struct DetectRandomIdStats {
  base::Duration DetectRandomIdTotalTime{0};
  base::Duration DetectRandomIdMaxTime{0};
  int64_t TotalRandomIdColls = 0;
  double RandomIdMinRVal = 0;
  double RandomIdMaxRVal = 0;
  double RandomIdAvgRVal = 0;
};
TANDRY_DESCRIBED(DetectRandomIdStats);

struct PartitionCopyInNaturalOrderStats {
  int64_t TotalCollectionCountCopiedInNaturalOrder = 0;
  int64_t TotalCollectionSizeCopiedInNaturalOrder = 0;
  int64_t MaxCollectionSizeCopiedInNaturalOrder = 0;
  int64_t MinCollectionSizeCopiedInNaturalOrder = 0;
  int64_t TotalPartitionCopyInNaturalOrderDurationSec = 0;
  int64_t MaxPartitionCopyInNaturalOrderDurationSec = 0;
  int64_t MinPartitionCopyInNaturalOrderDurationSec = 0;
  int64_t TotalPartitionCopyInNaturalOrderRetries = 0;
};
TANDRY_DESCRIBED(PartitionCopyInNaturalOrderStats);

// The host platform of this process; the keys are the field names.
struct Platform {
  std::string Name;
  std::string Arch;
  std::string OS;
  std::string Pkg;
  std::optional<std::vector<std::string>> Repos;
  std::optional<std::vector<std::string>> BuildTags;
  std::string BinaryExt;
  bool DoRelease = false;
};
TANDRY_DESCRIBED(Platform);

// The selected fields of a server's host information (no host names).
struct HostSystemInfo {
  int32_t MemSizeMB = 0;
  int32_t MemLimitMB = 0;
  int32_t NumCores = 0;
  int32_t NumCoresAvailableToProcess = 0;
  int32_t NumPhysicalCores = 0;
  int32_t NumCPUSockets = 0;
  std::string CPUArch;
  bool NumaEnabled = false;
  int32_t NumNumaNodes = 0;
};
TANDRY_DESCRIBED(HostSystemInfo);

struct HostOSInfo {
  std::string Name;
  std::string Type;
  std::string Version;
};
TANDRY_DESCRIBED(HostOSInfo);

struct HostInfo {
  HostSystemInfo System;
  HostOSInfo Os;
};
TANDRY_DESCRIBED(HostInfo);

// The natural-order copy selection's counts.
struct CopyInNaturalOrderInternalStats {
  bool IsEverythingSelected = false;
  int64_t NumDatabaseFilters = 0;
  int64_t NumCollectionFilters = 0;
  int64_t NumDBFiltersWithAllColls = 0;
  int64_t MaxCollectionFiltersPerDB = 0;
  int64_t MinCollectionFiltersPerDB = 0;
};
TANDRY_DESCRIBED(CopyInNaturalOrderInternalStats);

// One slow partition sampling.
struct PartitionSamplingStats {
  quarrogo::uuid::UUID CollectionUUID;
  int64_t CollectionSizeBytes = 0;
  int64_t CollectionDocCount = 0;
  std::string SamplingType;
  std::optional<base::Duration> SamplingExecutionTime;
  std::optional<int64_t> SampleSize;  // left out when absent
};
TANDRY_DESCRIBED(PartitionSamplingStats);

// One of the largest collections; its UUID's key is "Uuid".
struct LargestCollectionStats {
  quarrogo::uuid::UUID Uuid;
  int64_t EstimatedTotalBytes = 0;
  int64_t EstimatedDocCount = 0;
  int32_t NumSrcIndexes = 0;
  int32_t NumHashedSrcIndexes = 0;
  int32_t NumUniqueSrcIndexes = 0;
  int32_t NumTTLSrcIndexes = 0;
  int32_t NumHiddenSrcIndexes = 0;
};
TANDRY_DESCRIBED(LargestCollectionStats);

// The event records. Each implements Name, UpdateMigrationProperties and Record alike.
#define TANDRY_TELEMETRY_EVENT_METHODS_(NAME)                                                      \
  std::string Name() const override { return NAME; }                                               \
  std::shared_ptr<const shared::telemetry::Event> UpdateMigrationProperties(MigrationProperties p) \
      const override;                                                                              \
  base::reflect::Value Record() const override

// "Initialized".
struct InitializedEvent final : shared::telemetry::Event, MigrationProperties {
  // The options with both connection strings "<REDACTED>", the hidden flags and load settings.
  quarro::bson::D TdRedactedOptions;
  Platform TdPlatform;
  uint64_t TdTotalMemory = 0;
  uint64_t TdFreeMemory = 0;
  int64_t TdNumCPUs = 0;
  std::string Cluster0ID;
  std::string Cluster0Hostnames;
  std::string Cluster1Hostnames;
  std::string Cluster1ID;
  std::string VerificationMode;

  TANDRY_TELEMETRY_EVENT_METHODS_("Initialized");
};
TANDRY_DESCRIBED(InitializedEvent);

// "Started sync or migration". Its own cluster identifiers hide the migration properties' ones.
struct StartedEvent final : shared::telemetry::Event, MigrationProperties {
  std::string TdCoordinatorID;
  webserver::api::RedactedStartRequest StartRequest;
  telemetry::CopyInNaturalOrderInternalStats CopyInNaturalOrderInternalStats;
  int64_t SrcEstimatedNumWrites = 0;
  int64_t DstNumWrites = 0;
  std::string SrcVersion;
  std::string DstVersion;
  std::string SrcFCV;
  std::string DstFCV;
  bool SrcIsVantor = false;
  bool DstIsVantor = false;
  HostInfo SrcRedactedHostInfo;
  HostInfo DstRedactedHostInfo;
  std::string SrcNodeType;
  std::string DstNodeType;
  int64_t SrcNumShards = 0;
  int64_t DstNumShards = 0;
  std::optional<std::map<std::string, int64_t>> SrcRSNumMembersMap;
  std::optional<std::map<std::string, int64_t>> DstRsNumMembersMap;
  std::string SrcClusterID;
  std::string DstClusterID;
  ClientOptions SrcClientOptions;
  ClientOptions DstClientOptions;
  bool SrcHasAuthz = false;
  bool DstHasAuthz = false;
  std::optional<std::string> SrcOplogSize;
  std::optional<std::string> DstOplogSize;
  std::vector<std::string> SrcUserRoles;
  std::vector<std::string> DstUserRoles;
  std::optional<std::vector<std::string>> SrcUserPrivileges;  // null: none
  std::optional<std::vector<std::string>> DstUserPrivileges;
  bool EnableCoalescing = false;

  TANDRY_TELEMETRY_EVENT_METHODS_("Started sync or migration");
};
TANDRY_DESCRIBED(StartedEvent);

// "Finished partition sampling": at most 100 samplings, slowest first.
struct FinishedPartitionSamplingEvent final : shared::telemetry::Event, MigrationProperties {
  std::vector<telemetry::PartitionSamplingStats> PartitionSamplingStats;

  TANDRY_TELEMETRY_EVENT_METHODS_("Finished partition sampling");
};
TANDRY_DESCRIBED(FinishedPartitionSamplingEvent);

// "Entered collection copy".
struct EnteredCCEvent final : shared::telemetry::Event, MigrationProperties, CommonProgressData {
  int64_t EstimatedTotalBytes = 0;
  int64_t NumCollections = 0;
  int32_t NumSrcIndexes = 0;
  int32_t NumHashedSrcIndexes = 0;
  int32_t NumUniqueSrcIndexes = 0;
  int32_t NumTTLSrcIndexes = 0;
  int32_t NumHiddenSrcIndexes = 0;
  int64_t NumParallelPartitions = 0;
  int64_t NumTotalInserters = 0;
  // The 10 largest collections, largest first; null when there are none.
  std::optional<std::vector<telemetry::LargestCollectionStats>> LargestCollectionStats;

  TANDRY_TELEMETRY_EVENT_METHODS_("Entered collection copy");
};
TANDRY_DESCRIBED(EnteredCCEvent);

// "Entered change event application and can commit". The natural-order keys appear only when
// NaturalOrderStats is set; the random-id keys always (zeros when detection is off).
struct EnteredCEAEvent final : shared::telemetry::Event, MigrationProperties, CommonProgressData {
  std::shared_ptr<PartitionCopyInNaturalOrderStats> NaturalOrderStats;
  std::shared_ptr<telemetry::DetectRandomIdStats> DetectRandomIdStats =
      std::make_shared<telemetry::DetectRandomIdStats>();

  TANDRY_TELEMETRY_EVENT_METHODS_("Entered change event application and can commit");
};
TANDRY_DESCRIBED(EnteredCEAEvent);

struct CEACaughtUpEvent final : shared::telemetry::Event, MigrationProperties, CommonData {
  TANDRY_TELEMETRY_EVENT_METHODS_("Change event application caught up");
};
TANDRY_DESCRIBED(CEACaughtUpEvent);

struct StartedCommitEvent final : shared::telemetry::Event, MigrationProperties, CommonData {
  TANDRY_TELEMETRY_EVENT_METHODS_("Started committing to destination");
};
TANDRY_DESCRIBED(StartedCommitEvent);

struct ReversedEvent final : shared::telemetry::Event, MigrationProperties, CommonData {
  TANDRY_TELEMETRY_EVENT_METHODS_("Reversed");
};
TANDRY_DESCRIBED(ReversedEvent);

struct HeartbeatEvent final : shared::telemetry::Event, MigrationProperties, CommonProgressData {
  TANDRY_TELEMETRY_EVENT_METHODS_("Sent heartbeat");
};
TANDRY_DESCRIBED(HeartbeatEvent);

struct PausedEvent final : shared::telemetry::Event, MigrationProperties, CommonProgressData {
  TANDRY_TELEMETRY_EVENT_METHODS_("Paused");
};
TANDRY_DESCRIBED(PausedEvent);

struct ResumedEvent final : shared::telemetry::Event, MigrationProperties, CommonProgressData {
  TANDRY_TELEMETRY_EVENT_METHODS_("Resumed");
};
TANDRY_DESCRIBED(ResumedEvent);

// "Sustained high spread disparity": no common data.
struct SustainedHighSpreadDisparityEvent final : shared::telemetry::Event,
                                                 MigrationProperties,
                                                 EventCoalescingFields {
  int64_t SustainedDurationSeconds = 0;  // whole seconds, truncated

  TANDRY_TELEMETRY_EVENT_METHODS_("Sustained high spread disparity");
};
TANDRY_DESCRIBED(SustainedHighSpreadDisparityEvent);

struct FinishedBuildingInitialIndexesEvent final : shared::telemetry::Event,
                                                   MigrationProperties,
                                                   CommonData {
  int64_t IndexesBuilt = 0;

  TANDRY_TELEMETRY_EVENT_METHODS_("Index checker service finished building initial indexes");
};
TANDRY_DESCRIBED(FinishedBuildingInitialIndexesEvent);

struct AllowedDstWritesEvent final : shared::telemetry::Event, MigrationProperties, CommonData {
  int64_t EstimatedTotalBytes = 0;
  int64_t NumCollections = 0;
  std::optional<bool> VerifierResultGenerationSuccess;
  std::optional<base::Duration> VerifierResultGenerationExecutionTime;

  TANDRY_TELEMETRY_EVENT_METHODS_("Allowed writes to destination");
};
TANDRY_DESCRIBED(AllowedDstWritesEvent);

struct CommittedEvent final : shared::telemetry::Event,
                              MigrationProperties,
                              CommonData,
                              DstWriteQueueFields,
                              DstReplicationFields,
                              DstWriteLatencyFields,
                              SrcClusterHealthFields,
                              DstClusterHealthFields,
                              EventCoalescingFields {
  int64_t EstimatedTotalBytes = 0;
  std::optional<bool> VerifierResultGenerationSuccess;
  std::optional<base::Duration> VerifierResultGenerationExecutionTime;
  double SrcUsedGiB = 0;
  double SrcTotalGiB = 0;
  double DstUsedGiB = 0;
  double DstTotalGiB = 0;

  TANDRY_TELEMETRY_EVENT_METHODS_("Committed");
};
TANDRY_DESCRIBED(CommittedEvent);

struct ExitedWithErrorEvent final : shared::telemetry::Event,
                                    MigrationProperties,
                                    CommonProgressData,
                                    DstWriteQueueFields,
                                    DstReplicationFields,
                                    DstWriteLatencyFields,
                                    SrcClusterHealthFields,
                                    DstClusterHealthFields {
  std::optional<int64_t> EstimatedTotalBytes;
  std::string ErrorMessage;
  quarro::bson::D ErrorCause;  // both cause kinds carry no fields: {}
  std::vector<std::string> ErrorDiagnostics;
  std::optional<bool> IsUserError;
  std::vector<std::string> ErrorLabels;
  std::string ClientType;
  std::string FailedCommand;
  std::string FailedRunCommandName;  // left out when empty
  std::optional<bool> VerifierResultGenerationSuccess;
  std::optional<base::Duration> VerifierResultGenerationExecutionTime;
  uint64_t NumOplogSizeWarnings = 0;
  std::string SrcVersion;
  std::string DstVersion;
  std::optional<int64_t> SrcNumShards;
  std::optional<int64_t> DstNumShards;
  std::optional<std::string> SrcNodeType;
  std::optional<std::string> DstNodeType;
  std::optional<HostInfo> SrcRedactedHostInfo;
  std::optional<HostInfo> DstRedactedHostInfo;
  ClientOptions SrcClientOptions;
  ClientOptions DstClientOptions;
  webserver::api::RedactedStartRequest StartRequest;
  std::vector<std::string> SrcUserRoles;
  std::vector<std::string> DstUserRoles;
  std::optional<std::vector<std::string>> SrcUserPrivileges;
  std::optional<std::vector<std::string>> DstUserPrivileges;
  std::string WriteBlockingMode;
  bool EnableCoalescing = false;
  double SrcUsedGiB = 0;
  double SrcTotalGiB = 0;
  double DstUsedGiB = 0;
  double DstTotalGiB = 0;

  TANDRY_TELEMETRY_EVENT_METHODS_("Exited with error");
};
TANDRY_DESCRIBED(ExitedWithErrorEvent);

// "Database Cluster System Health Degraded", from a cluster health monitor.
struct ClusterHealthDegradedEvent final : shared::telemetry::Event,
                                          MigrationProperties,
                                          WriteQueueFields,
                                          ReplicationFields,
                                          WriteLatencyFields {
  std::string ClusterType;  // "source" or "destination"
  std::vector<std::string> TriggerReasons;
  float CPUUsage = 0;
  float RAMUsage = 0;
  int32_t ConsecutivePingFailures = 0;
  int32_t ConsecutiveRetryFailures = 0;
  double FsUsedGiB = 0;
  double FsTotalGiB = 0;

  TANDRY_TELEMETRY_EVENT_METHODS_("Database Cluster System Health Degraded");
};
TANDRY_DESCRIBED(ClusterHealthDegradedEvent);

#undef TANDRY_TELEMETRY_EVENT_METHODS_

}  // namespace tandry::telemetry
