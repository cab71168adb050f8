/*
 * Describes the telemetry records to the reflection system and implements the event classes' part
 * of the shared Event interface. The record tables name fields and their JSON keys; groups of
 * values that several events need are records of their own, which the events embed. An event's
 * Record hands the object to reflection under its concrete type, and UpdateMigrationProperties
 * passes the event and the new properties to one shared helper. Two free functions stand apart:
 * one names the kinds of events that carry common data, the other reduces driver client options to
 * plain values for reporting.
 */
#include "internal/tandry/telemetry/events.h"

#include <utility>
#include <variant>

#include "base/format.h"
#include "base/reflect/describe.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-driver/quarro/readpref/mode.h"

namespace tandry::telemetry {

using shared::telemetry::WithMigrationProperties;

// The common counters, embedded directly in six events and through CommonProgressData, which adds
// the copied bytes, in six more. The tag text holds the JSON key, so renaming a member leaves the
// key as it is, while editing a tag changes it for twelve events at once. The keys do not follow
// one style: the four document counts use camelCase (srcEstimatedDocumentCount) where the fields
// before them use snake_case, so a key cannot be worked out from its neighbours.
TANDRY_DEFINE_RECORD(CommonData, "telemetry.CommonData",
                     TANDRY_FIELD(TdCoordinatorID, "json:\"td_coordinator_id\""),
                     TANDRY_FIELD(SrcIsVantor, "json:\"src_is_vantor\""),
                     TANDRY_FIELD(DstIsVantor, "json:\"dst_is_vantor\""),
                     TANDRY_FIELD(SrcEstimatedNumWrites, "json:\"src_estimated_num_writes\""),
                     TANDRY_FIELD(DstNumWrites, "json:\"dst_num_writes\""),
                     TANDRY_FIELD(NumTotalEventsApplied, "json:\"num_total_events_applied\""),
                     TANDRY_FIELD(NumTotalEventsReceived, "json:\"num_total_events_received\""),
                     TANDRY_FIELD(NumTotalEventsReceivedPerOpType,
                                  "json:\"num_total_events_received_per_optype\""),
                     TANDRY_FIELD(NumTotalEventsReceivedPerCollAttrAndOpType,
                                  "json:\"num_total_events_received_per_collattr_and_optype\""),
                     TANDRY_FIELD(ReversalCount, "json:\"reversal_count\""),
                     TANDRY_FIELD(SrcStorageType, "json:\"src_storage_type\""),
                     TANDRY_FIELD(DstStorageType, "json:\"dst_storage_type\""),
                     TANDRY_FIELD(VerificationMode, "json:\"verification_mode\""),
                     TANDRY_FIELD(SrcEstimatedDocumentCount, "json:\"srcEstimatedDocumentCount\""),
                     TANDRY_FIELD(DstEstimatedDocumentCount, "json:\"dstEstimatedDocumentCount\""),
                     TANDRY_FIELD(SrcHashedDocumentCount, "json:\"srcHashedDocumentCount\""),
                     TANDRY_FIELD(DstHashedDocumentCount, "json:\"dstHashedDocumentCount\""))

TANDRY_DEFINE_RECORD(CommonProgressData, "telemetry.CommonProgressData",
                     TANDRY_EMBED(CommonData, "CommonData", ""),
                     TANDRY_FIELD(EstimatedCopiedBytes, "json:\"estimated_copied_bytes\""))

TANDRY_DEFINE_RECORD(EventCoalescingFields, "telemetry.EventCoalescingFields",
                     TANDRY_FIELD(CoalescingEnabled, "json:\"coalescing_enabled\""),
                     TANDRY_FIELD(CoalescingInputEvents, "json:\"coalescing_input_events\""),
                     TANDRY_FIELD(CoalescingOutputEvents, "json:\"coalescing_output_events\""),
                     TANDRY_FIELD(TotalEventsEliminated, "json:\"total_events_eliminated\""),
                     TANDRY_FIELD(CoalescingReductionPct, "json:\"coalescing_reduction_pct\""))

TANDRY_DEFINE_RECORD(
    DstWriteQueueFields, "telemetry.DstWriteQueueFields",
    TANDRY_FIELD(DstGlobalLockQueueWriters, "json:\"dst_global_lock_queue_writers\""),
    TANDRY_FIELD(DstWriteTimeQueuedMicrosDelta, "json:\"dst_write_time_queued_micros_delta\""),
    TANDRY_FIELD(DstWriteQueueDeltaWindowSeconds, "json:\"dst_write_queue_delta_window_seconds\""),
    TANDRY_FIELD(DstWriteTicketsOut, "json:\"dst_write_tickets_out\""),
    TANDRY_FIELD(DstWriteTicketsTotal, "json:\"dst_write_tickets_total\""),
    TANDRY_FIELD(DstWriteQueueLength, "json:\"dst_write_queue_length\""))

TANDRY_DEFINE_RECORD(WriteQueueFields, "telemetry.WriteQueueFields",
                     TANDRY_FIELD(GlobalLockQueueWriters, "json:\"global_lock_queue_writers\""),
                     TANDRY_FIELD(WriteTimeQueuedMicrosDelta,
                                  "json:\"write_time_queued_micros_delta\""),
                     TANDRY_FIELD(WriteQueueDeltaWindowSeconds,
                                  "json:\"write_queue_delta_window_seconds\""),
                     TANDRY_FIELD(WriteTicketsOut, "json:\"write_tickets_out\""),
                     TANDRY_FIELD(WriteTicketsTotal, "json:\"write_tickets_total\""),
                     TANDRY_FIELD(WriteQueueLength, "json:\"write_queue_length\""))

TANDRY_DEFINE_RECORD(DstReplicationFields, "telemetry.DstReplicationFields",
                     TANDRY_FIELD(DstReplicationLagSeconds, "json:\"dst_replication_lag_seconds\""),
                     TANDRY_FIELD(DstUnhealthyDataBearingMembers,
                                  "json:\"dst_unhealthy_data_bearing_members\""))

TANDRY_DEFINE_RECORD(ReplicationFields, "telemetry.ReplicationFields",
                     TANDRY_FIELD(ReplicationLagSeconds, "json:\"replication_lag_seconds\""),
                     TANDRY_FIELD(UnhealthyDataBearingMembers,
                                  "json:\"unhealthy_data_bearing_members\""))

TANDRY_DEFINE_RECORD(DstWriteLatencyFields, "telemetry.DstWriteLatencyFields",
                     TANDRY_FIELD(DstWriteCommandLatencyP99Ms,
                                  "json:\"dst_write_command_latency_p99_ms\""))

TANDRY_DEFINE_RECORD(WriteLatencyFields, "telemetry.WriteLatencyFields",
                     TANDRY_FIELD(WriteCommandLatencyP99Ms,
                                  "json:\"write_command_latency_p99_ms\""))

TANDRY_DEFINE_RECORD(SrcClusterHealthFields, "telemetry.SrcClusterHealthFields",
                     TANDRY_FIELD(SrcCPUUsage, "json:\"src_cpu_usage\""),
                     TANDRY_FIELD(SrcRAMUsage, "json:\"src_ram_usage\""),
                     TANDRY_FIELD(SrcConsecutivePingFailures,
                                  "json:\"src_consecutive_ping_failures\""),
                     TANDRY_FIELD(SrcConsecutiveRetryFailures,
                                  "json:\"src_consecutive_retry_failures\""))

TANDRY_DEFINE_RECORD(DstClusterHealthFields, "telemetry.DstClusterHealthFields",
                     TANDRY_FIELD(DstCPUUsage, "json:\"dst_cpu_usage\""),
                     TANDRY_FIELD(DstRAMUsage, "json:\"dst_ram_usage\""),
                     TANDRY_FIELD(DstConsecutivePingFailures,
                                  "json:\"dst_consecutive_ping_failures\""),
                     TANDRY_FIELD(DstConsecutiveRetryFailures,
                                  "json:\"dst_consecutive_retry_failures\""))

TANDRY_DEFINE_RECORD(WriteConcern, "telemetry.WriteConcern", TANDRY_FIELD(W, "json:\"w\""),
                     TANDRY_FIELD(J, "json:\"j\""))

TANDRY_DEFINE_RECORD(ClientOptions, "telemetry.ClientOptions",
                     TANDRY_FIELD(ReadPreference, "json:\"read_preference\""),
                     TANDRY_FIELD(ReadConcern, "json:\"read_concern\""),
                     TANDRY_FIELD(WriteConcern, "json:\"write_concern\""))

TANDRY_DEFINE_RECORD(DetectRandomIdStats, "telemetry.DetectRandomIdStats",
                     TANDRY_FIELD(DetectRandomIdTotalTime, "json:\"detect_randomid_total_time\""),
                     TANDRY_FIELD(DetectRandomIdMaxTime, "json:\"detect_randomid_max_time\""),
                     TANDRY_FIELD(TotalRandomIdColls, "json:\"total_randomid_colls\""),
                     TANDRY_FIELD(RandomIdMinRVal, "json:\"randomid_min_rval\""),
                     TANDRY_FIELD(RandomIdMaxRVal, "json:\"randomid_max_rval\""),
                     TANDRY_FIELD(RandomIdAvgRVal, "json:\"randomid_avg_rval\""))

TANDRY_DEFINE_RECORD(
    PartitionCopyInNaturalOrderStats, "telemetry.PartitionCopyInNaturalOrderStats",
    TANDRY_FIELD(TotalCollectionCountCopiedInNaturalOrder,
                 "json:\"total_collection_count_copied_in_natural_order\""),
    TANDRY_FIELD(TotalCollectionSizeCopiedInNaturalOrder,
                 "json:\"total_collection_size_copied_in_natural_order\""),
    TANDRY_FIELD(MaxCollectionSizeCopiedInNaturalOrder,
                 "json:\"max_collection_size_copied_in_natural_order\""),
    TANDRY_FIELD(MinCollectionSizeCopiedInNaturalOrder,
                 "json:\"min_collection_size_copied_in_natural_order\""),
    TANDRY_FIELD(TotalPartitionCopyInNaturalOrderDurationSec,
                 "json:\"total_partition_copy_in_natural_order_duration_seconds\""),
    TANDRY_FIELD(MaxPartitionCopyInNaturalOrderDurationSec,
                 "json:\"max_partition_copy_in_natural_order_duration_seconds\""),
    TANDRY_FIELD(MinPartitionCopyInNaturalOrderDurationSec,
                 "json:\"min_partition_copy_in_natural_order_duration_seconds\""),
    TANDRY_FIELD(TotalPartitionCopyInNaturalOrderRetries,
                 "json:\"total_partition_copy_in_natural_order_retries\""))

TANDRY_DEFINE_RECORD(Platform, "telemetry.Platform", TANDRY_FIELD(Name, "json:\"Name\""),
                     TANDRY_FIELD(Arch, "json:\"Arch\""), TANDRY_FIELD(OS, "json:\"OS\""),
                     TANDRY_FIELD(Pkg, "json:\"Pkg\""), TANDRY_FIELD(Repos, "json:\"Repos\""),
                     TANDRY_FIELD(BuildTags, "json:\"BuildTags\""),
                     TANDRY_FIELD(BinaryExt, "json:\"BinaryExt\""),
                     TANDRY_FIELD(DoRelease, "json:\"DoRelease\""))

TANDRY_DEFINE_RECORD(
    HostSystemInfo, "telemetry.HostSystemInfo", TANDRY_FIELD(MemSizeMB, "json:\"memSizeMB\""),
    TANDRY_FIELD(MemLimitMB, "json:\"memLimitMB\""), TANDRY_FIELD(NumCores, "json:\"numCores\""),
    TANDRY_FIELD(NumCoresAvailableToProcess, "json:\"numCoresAvailableToProcess\""),
    TANDRY_FIELD(NumPhysicalCores, "json:\"numPhysicalCores\""),
    TANDRY_FIELD(NumCPUSockets, "json:\"numCpuSockets\""),
    TANDRY_FIELD(CPUArch, "json:\"cpuArch\""), TANDRY_FIELD(NumaEnabled, "json:\"numaEnabled\""),
    TANDRY_FIELD(NumNumaNodes, "json:\"numNumaNodes\""))

TANDRY_DEFINE_RECORD(HostOSInfo, "telemetry.HostOSInfo", TANDRY_FIELD(Name, "json:\"name\""),
                     TANDRY_FIELD(Type, "json:\"type\""), TANDRY_FIELD(Version, "json:\"version\""))

TANDRY_DEFINE_RECORD(HostInfo, "telemetry.HostInfo", TANDRY_FIELD(System, "json:\"system\""),
                     TANDRY_FIELD(Os, "json:\"os\""))

TANDRY_DEFINE_RECORD(
    CopyInNaturalOrderInternalStats, "telemetry.CopyInNaturalOrderInternalStats",
    TANDRY_FIELD(IsEverythingSelected, "json:\"is_everything_selected\""),
    TANDRY_FIELD(NumDatabaseFilters, "json:\"num_database_filters\""),
    TANDRY_FIELD(NumCollectionFilters, "json:\"num_collection_filters\""),
    TANDRY_FIELD(NumDBFiltersWithAllColls, "json:\"num_db_filters_with_all_colls\""),
    TANDRY_FIELD(MaxCollectionFiltersPerDB, "json:\"max_collection_filters_per_db\""),
    TANDRY_FIELD(MinCollectionFiltersPerDB, "json:\"min_collectionsfilters_per_db\""))

TANDRY_DEFINE_RECORD(PartitionSamplingStats, "telemetry.PartitionSamplingStats",
                     TANDRY_FIELD(CollectionUUID, "json:\"collectionUUID\""),
                     TANDRY_FIELD(CollectionSizeBytes, "json:\"collectionSizeBytes\""),
                     TANDRY_FIELD(CollectionDocCount, "json:\"collectionDocCount\""),
                     TANDRY_FIELD(SamplingType, "json:\"samplingType\""),
                     TANDRY_FIELD(SamplingExecutionTime, "json:\"samplingExecutionTime\""),
                     TANDRY_FIELD(SampleSize, "json:\"sampleSize,omitempty\""))

TANDRY_DEFINE_RECORD(LargestCollectionStats, "telemetry.LargestCollectionStats",
                     TANDRY_FIELD(Uuid, "json:\"Uuid\""),
                     TANDRY_FIELD(EstimatedTotalBytes, "json:\"estimated_total_bytes\""),
                     TANDRY_FIELD(EstimatedDocCount, "json:\"estimated_doc_count\""),
                     TANDRY_FIELD(NumSrcIndexes, "json:\"num_src_indexes\""),
                     TANDRY_FIELD(NumHashedSrcIndexes, "json:\"num_hashed_src_indexes\""),
                     TANDRY_FIELD(NumUniqueSrcIndexes, "json:\"num_unique_src_indexes\""),
                     TANDRY_FIELD(NumTTLSrcIndexes, "json:\"num_ttl_src_indexes\""),
                     TANDRY_FIELD(NumHiddenSrcIndexes, "json:\"num_hidden_src_indexes\""))

TANDRY_DEFINE_RECORD(InitializedEvent, "telemetry.InitializedEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_FIELD(TdRedactedOptions, "json:\"td_redacted_options\""),
                     TANDRY_FIELD(TdPlatform, "json:\"td_platform\""),
                     TANDRY_FIELD(TdTotalMemory, "json:\"td_total_memory\""),
                     TANDRY_FIELD(TdFreeMemory, "json:\"td_free_memory\""),
                     TANDRY_FIELD(TdNumCPUs, "json:\"td_num_cpus\""),
                     TANDRY_FIELD(Cluster0ID, "json:\"cluster0_id\""),
                     TANDRY_FIELD(Cluster0Hostnames, "json:\"cluster0_hostnames\""),
                     TANDRY_FIELD(Cluster1Hostnames, "json:\"cluster1_hostnames\""),
                     TANDRY_FIELD(Cluster1ID, "json:\"cluster1_id\""),
                     TANDRY_FIELD(VerificationMode, "json:\"verification_mode\""))

TANDRY_DEFINE_RECORD(
    StartedEvent, "telemetry.StartedEvent",
    TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
    TANDRY_FIELD(TdCoordinatorID, "json:\"td_coordinator_id\""),
    TANDRY_FIELD(StartRequest, "json:\"start_request\""),
    TANDRY_FIELD(CopyInNaturalOrderInternalStats, "json:\"copy_in_natural_order_internal_stats\""),
    TANDRY_FIELD(SrcEstimatedNumWrites, "json:\"src_estimated_num_writes\""),
    TANDRY_FIELD(DstNumWrites, "json:\"dst_num_writes\""),
    TANDRY_FIELD(SrcVersion, "json:\"src_version\""),
    TANDRY_FIELD(DstVersion, "json:\"dst_version\""), TANDRY_FIELD(SrcFCV, "json:\"src_fcv\""),
    TANDRY_FIELD(DstFCV, "json:\"dst_fcv\""), TANDRY_FIELD(SrcIsVantor, "json:\"src_is_vantor\""),
    TANDRY_FIELD(DstIsVantor, "json:\"dst_is_vantor\""),
    TANDRY_FIELD(SrcRedactedHostInfo, "json:\"src_redacted_host_info\""),
    TANDRY_FIELD(DstRedactedHostInfo, "json:\"dst_redacted_host_info\""),
    TANDRY_FIELD(SrcNodeType, "json:\"src_node_type\""),
    TANDRY_FIELD(DstNodeType, "json:\"dst_node_type\""),
    TANDRY_FIELD(SrcNumShards, "json:\"src_num_shards\""),
    TANDRY_FIELD(DstNumShards, "json:\"dst_num_shards\""),
    TANDRY_FIELD(SrcRSNumMembersMap, "json:\"src_rs_num_members_map\""),
    TANDRY_FIELD(DstRsNumMembersMap, "json:\"dst_rs_num_members_map\""),
    TANDRY_FIELD(SrcClusterID, "json:\"src_cluster_id\""),
    TANDRY_FIELD(DstClusterID, "json:\"dst_cluster_id\""),
    TANDRY_FIELD(SrcClientOptions, "json:\"src_client_options\""),
    TANDRY_FIELD(DstClientOptions, "json:\"dst_client_options\""),
    TANDRY_FIELD(SrcHasAuthz, "json:\"src_has_authz\""),
    TANDRY_FIELD(DstHasAuthz, "json:\"dst_has_authz\""),
    TANDRY_FIELD(SrcOplogSize, "json:\"src_oplog_size\""),
    TANDRY_FIELD(DstOplogSize, "json:\"dst_oplog_size\""),
    TANDRY_FIELD(SrcUserRoles, "json:\"src_user_roles\""),
    TANDRY_FIELD(DstUserRoles, "json:\"dst_user_roles\""),
    TANDRY_FIELD(SrcUserPrivileges, "json:\"src_user_privileges\""),
    TANDRY_FIELD(DstUserPrivileges, "json:\"dst_user_privileges\""),
    TANDRY_FIELD(EnableCoalescing, "json:\"enable_coalescing\""))

TANDRY_DEFINE_RECORD(FinishedPartitionSamplingEvent, "telemetry.FinishedPartitionSamplingEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_FIELD(PartitionSamplingStats, "json:\"partition_sampling_stats\""))

TANDRY_DEFINE_RECORD(EnteredCCEvent, "telemetry.EnteredCCEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonProgressData, "CommonProgressData", ""),
                     TANDRY_FIELD(EstimatedTotalBytes, "json:\"estimated_total_bytes\""),
                     TANDRY_FIELD(NumCollections, "json:\"num_collections\""),
                     TANDRY_FIELD(NumSrcIndexes, "json:\"num_src_indexes\""),
                     TANDRY_FIELD(NumHashedSrcIndexes, "json:\"num_hashed_src_indexes\""),
                     TANDRY_FIELD(NumUniqueSrcIndexes, "json:\"num_unique_src_indexes\""),
                     TANDRY_FIELD(NumTTLSrcIndexes, "json:\"num_ttl_src_indexes\""),
                     TANDRY_FIELD(NumHiddenSrcIndexes, "json:\"num_hidden_src_indexes\""),
                     TANDRY_FIELD(NumParallelPartitions, "json:\"num_parallel_partitions\""),
                     TANDRY_FIELD(NumTotalInserters, "json:\"num_total_inserters\""),
                     TANDRY_FIELD(LargestCollectionStats, "json:\"largest_collection_stats\""))

TANDRY_DEFINE_RECORD(EnteredCEAEvent, "telemetry.EnteredCEAEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonProgressData, "CommonProgressData", ""),
                     TANDRY_FIELD(NaturalOrderStats, "json:\",inline\""),
                     TANDRY_FIELD(DetectRandomIdStats, "json:\",inline\""))

TANDRY_DEFINE_RECORD(CEACaughtUpEvent, "telemetry.CEACaughtUpEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonData, "CommonData", ""))

TANDRY_DEFINE_RECORD(StartedCommitEvent, "telemetry.StartedCommitEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonData, "CommonData", ""))

TANDRY_DEFINE_RECORD(ReversedEvent, "telemetry.ReversedEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonData, "CommonData", ""))

TANDRY_DEFINE_RECORD(HeartbeatEvent, "telemetry.HeartbeatEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonProgressData, "CommonProgressData", ""))

TANDRY_DEFINE_RECORD(PausedEvent, "telemetry.PausedEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonProgressData, "CommonProgressData", ""))

TANDRY_DEFINE_RECORD(ResumedEvent, "telemetry.ResumedEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonProgressData, "CommonProgressData", ""))

TANDRY_DEFINE_RECORD(SustainedHighSpreadDisparityEvent,
                     "telemetry.SustainedHighSpreadDisparityEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(EventCoalescingFields, "EventCoalescingFields", ""),
                     TANDRY_FIELD(SustainedDurationSeconds, "json:\"sustained_duration_seconds\""))

TANDRY_DEFINE_RECORD(FinishedBuildingInitialIndexesEvent,
                     "telemetry.FinishedBuildingInitialIndexesEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonData, "CommonData", ""),
                     TANDRY_FIELD(IndexesBuilt, "json:\"indexes_built\""))

TANDRY_DEFINE_RECORD(AllowedDstWritesEvent, "telemetry.AllowedDstWritesEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonData, "CommonData", ""),
                     TANDRY_FIELD(EstimatedTotalBytes, "json:\"estimated_total_bytes\""),
                     TANDRY_FIELD(NumCollections, "json:\"num_collections\""),
                     TANDRY_FIELD(VerifierResultGenerationSuccess,
                                  "json:\"verifier_result_generation_success\""),
                     TANDRY_FIELD(VerifierResultGenerationExecutionTime,
                                  "json:\"verifier_result_generation_execution_time\""))

TANDRY_DEFINE_RECORD(CommittedEvent, "telemetry.CommittedEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonData, "CommonData", ""),
                     TANDRY_FIELD(EstimatedTotalBytes, "json:\"estimated_total_bytes\""),
                     TANDRY_FIELD(VerifierResultGenerationSuccess,
                                  "json:\"verifier_result_generation_success\""),
                     TANDRY_FIELD(VerifierResultGenerationExecutionTime,
                                  "json:\"verifier_result_generation_execution_time\""),
                     TANDRY_FIELD(SrcUsedGiB, "json:\"src_fs_used_gib\""),
                     TANDRY_FIELD(SrcTotalGiB, "json:\"src_fs_total_gib\""),
                     TANDRY_FIELD(DstUsedGiB, "json:\"dst_fs_used_gib\""),
                     TANDRY_FIELD(DstTotalGiB, "json:\"dst_fs_total_gib\""),
                     TANDRY_EMBED(DstWriteQueueFields, "DstWriteQueueFields", ""),
                     TANDRY_EMBED(DstReplicationFields, "DstReplicationFields", ""),
                     TANDRY_EMBED(DstWriteLatencyFields, "DstWriteLatencyFields", ""),
                     TANDRY_EMBED(SrcClusterHealthFields, "SrcClusterHealthFields", ""),
                     TANDRY_EMBED(DstClusterHealthFields, "DstClusterHealthFields", ""),
                     TANDRY_EMBED(EventCoalescingFields, "EventCoalescingFields", ""))

TANDRY_DEFINE_RECORD(ExitedWithErrorEvent, "telemetry.ExitedWithErrorEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_EMBED(CommonProgressData, "CommonProgressData", ""),
                     TANDRY_FIELD(EstimatedTotalBytes, "json:\"estimated_total_bytes\""),
                     TANDRY_FIELD(ErrorMessage, "json:\"error_message\""),
                     TANDRY_FIELD(ErrorCause, "json:\"error_cause\""),
                     TANDRY_FIELD(ErrorDiagnostics, "json:\"error_diagnostics\""),
                     TANDRY_FIELD(IsUserError, "json:\"is_user_error\""),
                     TANDRY_FIELD(ErrorLabels, "json:\"error_labels\""),
                     TANDRY_FIELD(ClientType, "json:\"client_type\""),
                     TANDRY_FIELD(FailedCommand, "json:\"failed_command\""),
                     TANDRY_FIELD(FailedRunCommandName,
                                  "json:\"failed_run_command_name,omitempty\""),
                     TANDRY_FIELD(VerifierResultGenerationSuccess,
                                  "json:\"verifier_result_generation_success\""),
                     TANDRY_FIELD(VerifierResultGenerationExecutionTime,
                                  "json:\"verifier_result_generation_execution_time\""),
                     TANDRY_FIELD(NumOplogSizeWarnings, "json:\"num_oplog_size_warning\""),
                     TANDRY_FIELD(SrcVersion, "json:\"src_version\""),
                     TANDRY_FIELD(DstVersion, "json:\"dst_version\""),
                     TANDRY_FIELD(SrcNumShards, "json:\"src_num_shards\""),
                     TANDRY_FIELD(DstNumShards, "json:\"dst_num_shards\""),
                     TANDRY_FIELD(SrcNodeType, "json:\"src_node_type\""),
                     TANDRY_FIELD(DstNodeType, "json:\"dst_node_type\""),
                     TANDRY_FIELD(SrcRedactedHostInfo, "json:\"src_redacted_host_info\""),
                     TANDRY_FIELD(DstRedactedHostInfo, "json:\"dst_redacted_host_info\""),
                     TANDRY_FIELD(SrcClientOptions, "json:\"src_client_options\""),
                     TANDRY_FIELD(DstClientOptions, "json:\"dst_client_options\""),
                     TANDRY_FIELD(StartRequest, "json:\"start_request\""),
                     TANDRY_FIELD(SrcUserRoles, "json:\"src_user_roles\""),
                     TANDRY_FIELD(DstUserRoles, "json:\"dst_user_roles\""),
                     TANDRY_FIELD(SrcUserPrivileges, "json:\"src_user_privileges\""),
                     TANDRY_FIELD(DstUserPrivileges, "json:\"dst_user_privileges\""),
                     TANDRY_FIELD(WriteBlockingMode, "json:\"write_blocking_mode\""),
                     TANDRY_FIELD(EnableCoalescing, "json:\"enable_coalescing\""),
                     TANDRY_FIELD(SrcUsedGiB, "json:\"src_fs_used_gib\""),
                     TANDRY_FIELD(SrcTotalGiB, "json:\"src_fs_total_gib\""),
                     TANDRY_FIELD(DstUsedGiB, "json:\"dst_fs_used_gib\""),
                     TANDRY_FIELD(DstTotalGiB, "json:\"dst_fs_total_gib\""),
                     TANDRY_EMBED(DstWriteQueueFields, "DstWriteQueueFields", ""),
                     TANDRY_EMBED(DstReplicationFields, "DstReplicationFields", ""),
                     TANDRY_EMBED(DstWriteLatencyFields, "DstWriteLatencyFields", ""),
                     TANDRY_EMBED(SrcClusterHealthFields, "SrcClusterHealthFields", ""),
                     TANDRY_EMBED(DstClusterHealthFields, "DstClusterHealthFields", ""))

TANDRY_DEFINE_RECORD(ClusterHealthDegradedEvent, "telemetry.ClusterHealthDegradedEvent",
                     TANDRY_EMBED(MigrationProperties, "MigrationProperties", ""),
                     TANDRY_FIELD(ClusterType, "json:\"cluster_type\""),
                     TANDRY_FIELD(TriggerReasons, "json:\"trigger_reasons\""),
                     TANDRY_FIELD(CPUUsage, "json:\"cpu_usage\""),
                     TANDRY_FIELD(RAMUsage, "json:\"ram_usage\""),
                     TANDRY_FIELD(ConsecutivePingFailures, "json:\"consecutive_ping_failures\""),
                     TANDRY_FIELD(ConsecutiveRetryFailures, "json:\"consecutive_retry_failures\""),
                     TANDRY_FIELD(FsUsedGiB, "json:\"fs_used_gib\""),
                     TANDRY_FIELD(FsTotalGiB, "json:\"fs_total_gib\""),
                     TANDRY_EMBED(WriteQueueFields, "WriteQueueFields", ""),
                     TANDRY_EMBED(ReplicationFields, "ReplicationFields", ""),
                     TANDRY_EMBED(WriteLatencyFields, "WriteLatencyFields", ""))

std::shared_ptr<const shared::telemetry::Event> InitializedEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  // *this has the concrete event type here, so the helper gets the whole event and not just its
  // Event base; that is why the same line stands in each event class and cannot be written once in
  // the base. The method is const and returns a pointer to const, so the caller has to use the
  // returned event to see the new properties. p is taken by value and moved on, which spares a
  // second copy.
  return WithMigrationProperties(*this, std::move(p));
}
// *this is a const InitializedEvent, so the value is made for that type; in a shared base the same
// call would see only the base type. The record holds options, platform, memory, CPU count,
// verification mode and both clusters' ids and host names beside the embedded migration
// properties. It embeds no CommonData, so the write and event counters are absent.
base::reflect::Value InitializedEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event> StartedEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  // The new properties belong in the MigrationProperties part that each event table here embeds
  // first; a new event type needs that part as well before the same body can serve it.
  return WithMigrationProperties(*this, std::move(p));
}
// StartedEvent lists the coordinator id, the two write counts and the two Vantor flags as fields
// of its own, under the same JSON keys that CommonData uses, instead of embedding CommonData. A
// key changed in one table therefore has to be changed in the other for the two to stay
// comparable. The natural-order filter counts have a key of their own,
// copy_in_natural_order_internal_stats, and so sit one level down.
base::reflect::Value StartedEvent::Record() const { return base::reflect::Value::OfConst(*this); }

std::shared_ptr<const shared::telemetry::Event>
FinishedPartitionSamplingEvent::UpdateMigrationProperties(MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// The sampling numbers stay together under partition_sampling_stats, as the field is a plain one
// and not an embed. Inside it SampleSize is tagged omitempty: by the usual meaning of that tag an
// empty or zero value leaves the key out, so a reader has to take a missing sampleSize as empty
// and not as an error.
base::reflect::Value FinishedPartitionSamplingEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event> EnteredCCEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// CommonData reaches this event in two steps: the event embeds CommonProgressData, which embeds
// CommonData. The index counts and estimated_total_bytes appear under the same keys twice, once
// for the event itself and once in the LargestCollectionStats record. The separate key
// largest_collection_stats keeps the two sets apart, so that field cannot be turned into an embed
// without clashes.
base::reflect::Value EnteredCCEvent::Record() const { return base::reflect::Value::OfConst(*this); }

std::shared_ptr<const shared::telemetry::Event> EnteredCEAEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// NaturalOrderStats and DetectRandomIdStats are named fields and not embeds, but their tags give
// no key and say inline, unlike the embeds, whose tag is empty. Parts without a key of their own
// must not repeat a key of their siblings; those of the DetectRandomIdStats record, such as
// detect_randomid_max_time, match none in CommonProgressData. A field added to either side has to
// keep it that way.
base::reflect::Value EnteredCEAEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event> CEACaughtUpEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// Carries two embedded parts and no field of its own, as do StartedCommitEvent and ReversedEvent.
// The three tables differ only in their names, such as "telemetry.CEACaughtUpEvent", so the
// concrete type passed here is what tells these events apart.
base::reflect::Value CEACaughtUpEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event> StartedCommitEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// Embeds CommonData directly, so unlike the progress events it has no estimated_copied_bytes.
base::reflect::Value StartedCommitEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event> ReversedEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// The number of reversals comes from reversal_count in the embedded CommonData and not from a
// field of this event, so the other events with CommonData have that key as well.
base::reflect::Value ReversedEvent::Record() const { return base::reflect::Value::OfConst(*this); }

std::shared_ptr<const shared::telemetry::Event> HeartbeatEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// Has the same parts as PausedEvent and ResumedEvent: migration properties plus
// CommonProgressData. A field added to CommonProgressData shows up in these three and also in
// EnteredCCEvent, EnteredCEAEvent and ExitedWithErrorEvent, the other events that embed it.
base::reflect::Value HeartbeatEvent::Record() const { return base::reflect::Value::OfConst(*this); }

std::shared_ptr<const shared::telemetry::Event> PausedEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
base::reflect::Value PausedEvent::Record() const { return base::reflect::Value::OfConst(*this); }

std::shared_ptr<const shared::telemetry::Event> ResumedEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
base::reflect::Value ResumedEvent::Record() const { return base::reflect::Value::OfConst(*this); }

std::shared_ptr<const shared::telemetry::Event>
SustainedHighSpreadDisparityEvent::UpdateMigrationProperties(MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// One of the five events without CommonData, so String below has no case for it. The coalescing
// figures come from EventCoalescingFields, which CommittedEvent embeds too, so both use identical
// keys for them, coalescing_reduction_pct among others. Only sustained_duration_seconds is a field
// of its own.
base::reflect::Value SustainedHighSpreadDisparityEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event>
FinishedBuildingInitialIndexesEvent::UpdateMigrationProperties(MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// Adds just indexes_built to CommonData. EnteredCCEvent counts source indexes under
// num_src_indexes, a different key, so the two figures cannot be matched by name.
base::reflect::Value FinishedBuildingInitialIndexesEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event> AllowedDstWritesEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// Shares three keys with CommittedEvent and ExitedWithErrorEvent: estimated_total_bytes and the
// success and execution time of the verifier result. They are separate fields in the three tables
// and not one embedded part, so a renamed key has to be changed in all three.
base::reflect::Value AllowedDstWritesEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event> CommittedEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// The event with the most embedded parts: write queue, replication and write latency of the
// destination, health of both clusters, and coalescing. The cluster parts carry src_ or dst_ in
// their keys and so can lie side by side without clashing; the coalescing keys have no such
// prefix. The file system sizes are fields of the event itself, and their keys contain fs
// (src_fs_used_gib) though the members do not (SrcUsedGiB).
base::reflect::Value CommittedEvent::Record() const { return base::reflect::Value::OfConst(*this); }

std::shared_ptr<const shared::telemetry::Event> ExitedWithErrorEvent::UpdateMigrationProperties(
    MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// Repeats much of StartedEvent under the same keys: versions, shard counts, node types, host info,
// client options, roles, privileges and the start request. A failure can thus be read without its
// start event, but a key changed in one table must be changed in the other.
// failed_run_command_name is tagged omitempty and may be missing, while failed_command has no such
// tag. Of coalescing it holds only the enable_coalescing setting, not the figures that
// CommittedEvent embeds.
base::reflect::Value ExitedWithErrorEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

std::shared_ptr<const shared::telemetry::Event>
ClusterHealthDegradedEvent::UpdateMigrationProperties(MigrationProperties p) const {
  return WithMigrationProperties(*this, std::move(p));
}
// Describes one cluster per event, told by cluster_type, so it embeds the variants without a
// prefix: WriteQueueFields, ReplicationFields and WriteLatencyFields. What CommittedEvent calls
// dst_replication_lag_seconds is replication_lag_seconds here. CPU, RAM and the failure counts are
// fields of its own instead of coming from one of the two cluster health parts. A metric added to
// a Dst record needs adding to its counterpart as well if both events are to report it.
base::reflect::Value ClusterHealthDegradedEvent::Record() const {
  return base::reflect::Value::OfConst(*this);
}

// Gives the event's name without the Event suffix of its class: "Committed" for CommittedEvent.
// The twelve cases match the twelve events that carry CommonData, directly or through
// CommonProgressData. There is no default label, so a compiler with switch warnings on can point
// out an enumerator that was added without a name.
std::string String(EventWithCommonDataType kind) {
  switch (kind) {
    case EventWithCommonDataType::AllowedDstWrites:
      return "AllowedDstWrites";
    case EventWithCommonDataType::Committed:
      return "Committed";
    case EventWithCommonDataType::CEACaughtUp:
      return "CEACaughtUp";
    case EventWithCommonDataType::EnteredCC:
      return "EnteredCC";
    case EventWithCommonDataType::EnteredCEA:
      return "EnteredCEA";
    case EventWithCommonDataType::ExitedWithError:
      return "ExitedWithError";
    case EventWithCommonDataType::FinishedBuildingInitialIndexes:
      return "FinishedBuildingInitialIndexes";
    case EventWithCommonDataType::Heartbeat:
      return "Heartbeat";
    case EventWithCommonDataType::Paused:
      return "Paused";
    case EventWithCommonDataType::Resumed:
      return "Resumed";
    case EventWithCommonDataType::StartedCommit:
      return "StartedCommit";
    case EventWithCommonDataType::Reversed:
      return "Reversed";
  }
  // Reached for a value outside the named enumerators, such as one made by a cast: 99 gives
  // "EventWithCommonDataType(99)", so an unknown kind stays recognisable in the output.
  return base::Sprintf("EventWithCommonDataType(%d)", static_cast<int>(kind));
}

// Reduces the driver's client options to the few values the event reports: read preference mode,
// read concern level and write concern. The options are only read, and their other settings are
// not looked at. An option that is not set leaves the matching member of the result at its
// default.
ClientOptions NewClientOptionsFromClient(const quarro::options::ClientOptions* opts) {
  ClientOptions out;
  // A null pointer is accepted and gives the same result as options with nothing set.
  if (opts == nullptr) return out;
  // The test comes first because the mode is reached through a member that may be unset. Only the
  // mode's text is kept, so two read preferences that differ in other settings but share a mode
  // look the same in the event.
  if (opts->ReadPreference)
    out.ReadPreference = quarro::readpref::String(opts->ReadPreference->Mode());
  // Takes the level and nothing else of the read concern.
  if (opts->ReadConcern) out.ReadConcern = opts->ReadConcern->Level;
  // Binds a reference, so the write concern is not copied, and tests it in the same step. With
  // none set, W and J both keep their defaults, which differs from a write concern that has no w
  // value: that one gets the nil marker below.
  if (const auto& wc = opts->WriteConcern) {
    // std::visit needs one return type for all alternatives; the explicit std::string provides it,
    // since the branches return literals, a number's text and a string. Whatever kind of w the
    // driver holds thus becomes text: the number 1 gives "1", and the string "majority" stays
    // "majority".
    out.WriteConcern.W = std::visit(
        [](const auto& w) -> std::string {
          using W = std::decay_t<decltype(w)>;
          // W in this lambda is the held type with const and reference stripped; without the
          // stripping none of these comparisons would match. The chain is settled at compile time
          // for each alternative, so std::to_string is not compiled for a string, which would be
          // an error.
          if constexpr (std::is_same_v<W, std::monostate>) {
            return "<nil>";
          } else if constexpr (std::is_same_v<W, int64_t>) {
            // int64_t is matched exactly, so an alternative of another integer type would end up
            // in the last branch. A number and a string of the same digits come out alike: 2 and
            // "2" both give "2".
            return std::to_string(w);
          } else if constexpr (std::is_same_v<W, std::string>) {
            // A named w is passed on unchanged, so a custom name appears in the event just as it
            // was configured.
            return w;
          } else {
            // Catches an alternative with no branch of its own, so a type added to the variant
            // still compiles and shows up as the invalid marker.
            return "<invalid>";
          }
        },
        wc->W);
    // An unset journal flag and an explicit false both become false, so the event cannot tell them
    // apart.
    out.WriteConcern.J = wc->Journal.value_or(false);
  }
  return out;
}

}  // namespace tandry::telemetry
