/*
 * Pins the JSON that telemetry events become, together with two smaller conversions: enum values
 * to words, and driver client options to plain strings and a flag. Event tests build an event,
 * pass it with one fixed set of migration properties through ConvertEventToSegmentProperties, and
 * look at the resulting object. One test compares the full key set of default-constructed events,
 * and a second changes single fields to reach keys and values that defaults do not show. The
 * remaining two tests are tables of input and expected output and use none of the event helpers.
 * The fixed properties and key list are constants, so the tests can run in any order.
 */
#include "internal/tandry/telemetry/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/mode.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"
#include "shared/telemetry/properties_json.h"

namespace tandry::telemetry {
namespace events_test {

using Json = nlohmann::json;

// Passed to each conversion by PropertiesOf. The two cluster ids differ from each other in their
// last three characters, so swapped source and destination values can be told apart, and they
// differ from the ids set in KeyQuirks, so that test can tell whose value reached the output. The
// designated initializers have to stay in the declaration order of MigrationProperties, or this
// does not compile.
const MigrationProperties kProps{.TdID = "td1",
                                 .TdVersion = "1.2.3",
                                 .SessionUUID = "",
                                 .SrcClusterID = "000000000000000000000aaa",
                                 .DstClusterID = "000000000000000000000bbb",
                                 .VantorLiveMigrateID = "",
                                 .Orchestrator = "noOrchestrator"};

// The JSON names under which kProps appears. The list is used in two opposite ways: NamesAndKeys
// requires each name to be present, and OwnKeys removes each name. A new migration property
// therefore needs its key here, otherwise it shows up as an unexpected extra key in each row of
// the NamesAndKeys table.
const std::vector<std::string> kMigrationKeys = {"td_id",          "td_version",
                                                 "session_uuid",   "src_cluster_id",
                                                 "dst_cluster_id", "vantor_live_migrate_id",
                                                 "orchestrator"};

// Converts one event and hands back its own Json value, so a caller can change the event and
// convert it again without touching an earlier result. A failed conversion is recorded as a
// non-fatal failure and yields an empty object, which lets the caller go on to its remaining
// checks. An ASSERT macro would not compile here, because it returns without a value and this
// function returns Json.
Json PropertiesOf(const shared::telemetry::Event& e) {
  auto p = shared::telemetry::ConvertEventToSegmentProperties(e, kProps);
  // The error is read only in the branch where there is no value, so the message is never taken
  // from a successful result.
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? *p : Json::object();
}

// Reduces a converted event to the keys it contributes beyond the migration ones, ignoring values,
// so a key holding null still counts. For an object with td_id, orchestrator and indexes_built the
// result is just indexes_built. A name that both the event and the migration properties write is
// removed too: that is why the StartedEvent row lists neither src_cluster_id nor dst_cluster_id,
// although the event has both.
std::set<std::string> OwnKeys(const Json& j) {
  std::set<std::string> out;
  for (const auto& [k, v] : j.items()) out.insert(k);
  // Erasing a key that is not in the set does nothing, so a missing migration key passes unnoticed
  // here and has to be checked separately by the caller.
  for (const std::string& k : kMigrationKeys) out.erase(k);
  return out;
}

// Every record's keys: the seven migration keys, the groups lifted to the top level, and the
// record's own keys, nothing else (optional values present as null).
TEST(EventRecords, NamesAndKeys) {
  // One row per event type. The event is held through a pointer to the base class so that one
  // table can mix types, and the pointer is shared because a braced vector initializer copies its
  // elements, which unique_ptr does not allow. The keys are the expected result of OwnKeys, so
  // they leave out the migration names.
  struct Case {
    std::shared_ptr<shared::telemetry::Event> event;
    std::string name;
    std::set<std::string> keys;
  };
  // Events are default-constructed, so the rows show what is sent when nothing has been filled in.
  // Keys that depend on a value are absent and are covered by KeyQuirks, for example
  // failed_run_command_name. The rows for CEACaughtUpEvent, StartedCommitEvent and ReversedEvent
  // hold the same 17 keys, and those 17 also occur in nine other rows, matching the twelve kinds
  // named in the Words test. A key added to that common part has to be added to twelve rows.
  // Spelling matters: dstEstimatedDocumentCount is camel case while its neighbours use
  // underscores.
  const std::vector<Case> cases = {
      {std::make_shared<InitializedEvent>(),
       "Initialized",
       {"cluster0_hostnames", "cluster0_id", "cluster1_hostnames", "cluster1_id", "td_free_memory",
        "td_num_cpus", "td_platform", "td_redacted_options", "td_total_memory",
        "verification_mode"}},
      {std::make_shared<StartedEvent>(),
       "Started sync or migration",
       {"copy_in_natural_order_internal_stats",
        "dst_client_options",
        "dst_fcv",
        "dst_has_authz",
        "dst_is_vantor",
        "dst_node_type",
        "dst_num_shards",
        "dst_num_writes",
        "dst_oplog_size",
        "dst_redacted_host_info",
        "dst_rs_num_members_map",
        "dst_user_privileges",
        "dst_user_roles",
        "dst_version",
        "enable_coalescing",
        "src_client_options",
        "src_estimated_num_writes",
        "src_fcv",
        "src_has_authz",
        "src_is_vantor",
        "src_node_type",
        "src_num_shards",
        "src_oplog_size",
        "src_redacted_host_info",
        "src_rs_num_members_map",
        "src_user_privileges",
        "src_user_roles",
        "src_version",
        "start_request",
        "td_coordinator_id"}},
      {std::make_shared<FinishedPartitionSamplingEvent>(),
       "Finished partition sampling",
       {"partition_sampling_stats"}},
      {std::make_shared<EnteredCCEvent>(),
       "Entered collection copy",
       {"dstEstimatedDocumentCount",
        "dstHashedDocumentCount",
        "dst_is_vantor",
        "dst_num_writes",
        "dst_storage_type",
        "estimated_copied_bytes",
        "estimated_total_bytes",
        "largest_collection_stats",
        "num_collections",
        "num_hashed_src_indexes",
        "num_hidden_src_indexes",
        "num_parallel_partitions",
        "num_src_indexes",
        "num_total_events_applied",
        "num_total_events_received",
        "num_total_events_received_per_collattr_and_optype",
        "num_total_events_received_per_optype",
        "num_total_inserters",
        "num_ttl_src_indexes",
        "num_unique_src_indexes",
        "reversal_count",
        "srcEstimatedDocumentCount",
        "srcHashedDocumentCount",
        "src_estimated_num_writes",
        "src_is_vantor",
        "src_storage_type",
        "td_coordinator_id",
        "verification_mode"}},
      {std::make_shared<EnteredCEAEvent>(),
       "Entered change event application and can commit",
       {"detect_randomid_max_time",
        "detect_randomid_total_time",
        "dstEstimatedDocumentCount",
        "dstHashedDocumentCount",
        "dst_is_vantor",
        "dst_num_writes",
        "dst_storage_type",
        "estimated_copied_bytes",
        "num_total_events_applied",
        "num_total_events_received",
        "num_total_events_received_per_collattr_and_optype",
        "num_total_events_received_per_optype",
        "randomid_avg_rval",
        "randomid_max_rval",
        "randomid_min_rval",
        "reversal_count",
        "srcEstimatedDocumentCount",
        "srcHashedDocumentCount",
        "src_estimated_num_writes",
        "src_is_vantor",
        "src_storage_type",
        "td_coordinator_id",
        "total_randomid_colls",
        "verification_mode"}},
      {std::make_shared<CEACaughtUpEvent>(),
       "Change event application caught up",
       {"dstEstimatedDocumentCount", "dstHashedDocumentCount", "dst_is_vantor", "dst_num_writes",
        "dst_storage_type", "num_total_events_applied", "num_total_events_received",
        "num_total_events_received_per_collattr_and_optype", "num_total_events_received_per_optype",
        "reversal_count", "srcEstimatedDocumentCount", "srcHashedDocumentCount",
        "src_estimated_num_writes", "src_is_vantor", "src_storage_type", "td_coordinator_id",
        "verification_mode"}},
      {std::make_shared<StartedCommitEvent>(),
       "Started committing to destination",
       {"dstEstimatedDocumentCount", "dstHashedDocumentCount", "dst_is_vantor", "dst_num_writes",
        "dst_storage_type", "num_total_events_applied", "num_total_events_received",
        "num_total_events_received_per_collattr_and_optype", "num_total_events_received_per_optype",
        "reversal_count", "srcEstimatedDocumentCount", "srcHashedDocumentCount",
        "src_estimated_num_writes", "src_is_vantor", "src_storage_type", "td_coordinator_id",
        "verification_mode"}},
      {std::make_shared<ReversedEvent>(),
       "Reversed",
       {"dstEstimatedDocumentCount", "dstHashedDocumentCount", "dst_is_vantor", "dst_num_writes",
        "dst_storage_type", "num_total_events_applied", "num_total_events_received",
        "num_total_events_received_per_collattr_and_optype", "num_total_events_received_per_optype",
        "reversal_count", "srcEstimatedDocumentCount", "srcHashedDocumentCount",
        "src_estimated_num_writes", "src_is_vantor", "src_storage_type", "td_coordinator_id",
        "verification_mode"}},
      {std::make_shared<HeartbeatEvent>(),
       "Sent heartbeat",
       {"dstEstimatedDocumentCount", "dstHashedDocumentCount", "dst_is_vantor", "dst_num_writes",
        "dst_storage_type", "estimated_copied_bytes", "num_total_events_applied",
        "num_total_events_received", "num_total_events_received_per_collattr_and_optype",
        "num_total_events_received_per_optype", "reversal_count", "srcEstimatedDocumentCount",
        "srcHashedDocumentCount", "src_estimated_num_writes", "src_is_vantor", "src_storage_type",
        "td_coordinator_id", "verification_mode"}},
      {std::make_shared<PausedEvent>(),
       "Paused",
       {"dstEstimatedDocumentCount", "dstHashedDocumentCount", "dst_is_vantor", "dst_num_writes",
        "dst_storage_type", "estimated_copied_bytes", "num_total_events_applied",
        "num_total_events_received", "num_total_events_received_per_collattr_and_optype",
        "num_total_events_received_per_optype", "reversal_count", "srcEstimatedDocumentCount",
        "srcHashedDocumentCount", "src_estimated_num_writes", "src_is_vantor", "src_storage_type",
        "td_coordinator_id", "verification_mode"}},
      {std::make_shared<ResumedEvent>(),
       "Resumed",
       {"dstEstimatedDocumentCount", "dstHashedDocumentCount", "dst_is_vantor", "dst_num_writes",
        "dst_storage_type", "estimated_copied_bytes", "num_total_events_applied",
        "num_total_events_received", "num_total_events_received_per_collattr_and_optype",
        "num_total_events_received_per_optype", "reversal_count", "srcEstimatedDocumentCount",
        "srcHashedDocumentCount", "src_estimated_num_writes", "src_is_vantor", "src_storage_type",
        "td_coordinator_id", "verification_mode"}},
      {std::make_shared<SustainedHighSpreadDisparityEvent>(),
       "Sustained high spread disparity",
       {"coalescing_enabled", "coalescing_input_events", "coalescing_output_events",
        "coalescing_reduction_pct", "sustained_duration_seconds", "total_events_eliminated"}},
      {std::make_shared<FinishedBuildingInitialIndexesEvent>(),
       "Index checker service finished building initial indexes",
       {"dstEstimatedDocumentCount", "dstHashedDocumentCount", "dst_is_vantor", "dst_num_writes",
        "dst_storage_type", "indexes_built", "num_total_events_applied",
        "num_total_events_received", "num_total_events_received_per_collattr_and_optype",
        "num_total_events_received_per_optype", "reversal_count", "srcEstimatedDocumentCount",
        "srcHashedDocumentCount", "src_estimated_num_writes", "src_is_vantor", "src_storage_type",
        "td_coordinator_id", "verification_mode"}},
      {std::make_shared<AllowedDstWritesEvent>(),
       "Allowed writes to destination",
       {"dstEstimatedDocumentCount",
        "dstHashedDocumentCount",
        "dst_is_vantor",
        "dst_num_writes",
        "dst_storage_type",
        "estimated_total_bytes",
        "num_collections",
        "num_total_events_applied",
        "num_total_events_received",
        "num_total_events_received_per_collattr_and_optype",
        "num_total_events_received_per_optype",
        "reversal_count",
        "srcEstimatedDocumentCount",
        "srcHashedDocumentCount",
        "src_estimated_num_writes",
        "src_is_vantor",
        "src_storage_type",
        "td_coordinator_id",
        "verification_mode",
        "verifier_result_generation_execution_time",
        "verifier_result_generation_success"}},
      {std::make_shared<CommittedEvent>(),
       "Committed",
       {"coalescing_enabled",
        "coalescing_input_events",
        "coalescing_output_events",
        "coalescing_reduction_pct",
        "dstEstimatedDocumentCount",
        "dstHashedDocumentCount",
        "dst_consecutive_ping_failures",
        "dst_consecutive_retry_failures",
        "dst_cpu_usage",
        "dst_fs_total_gib",
        "dst_fs_used_gib",
        "dst_global_lock_queue_writers",
        "dst_is_vantor",
        "dst_num_writes",
        "dst_ram_usage",
        "dst_replication_lag_seconds",
        "dst_storage_type",
        "dst_unhealthy_data_bearing_members",
        "dst_write_command_latency_p99_ms",
        "dst_write_queue_delta_window_seconds",
        "dst_write_queue_length",
        "dst_write_tickets_out",
        "dst_write_tickets_total",
        "dst_write_time_queued_micros_delta",
        "estimated_total_bytes",
        "num_total_events_applied",
        "num_total_events_received",
        "num_total_events_received_per_collattr_and_optype",
        "num_total_events_received_per_optype",
        "reversal_count",
        "srcEstimatedDocumentCount",
        "srcHashedDocumentCount",
        "src_consecutive_ping_failures",
        "src_consecutive_retry_failures",
        "src_cpu_usage",
        "src_estimated_num_writes",
        "src_fs_total_gib",
        "src_fs_used_gib",
        "src_is_vantor",
        "src_ram_usage",
        "src_storage_type",
        "td_coordinator_id",
        "total_events_eliminated",
        "verification_mode",
        "verifier_result_generation_execution_time",
        "verifier_result_generation_success"}},
      {std::make_shared<ExitedWithErrorEvent>(),
       "Exited with error",
       {"client_type",
        "dstEstimatedDocumentCount",
        "dstHashedDocumentCount",
        "dst_client_options",
        "dst_consecutive_ping_failures",
        "dst_consecutive_retry_failures",
        "dst_cpu_usage",
        "dst_fs_total_gib",
        "dst_fs_used_gib",
        "dst_global_lock_queue_writers",
        "dst_is_vantor",
        "dst_node_type",
        "dst_num_shards",
        "dst_num_writes",
        "dst_ram_usage",
        "dst_redacted_host_info",
        "dst_replication_lag_seconds",
        "dst_storage_type",
        "dst_unhealthy_data_bearing_members",
        "dst_user_privileges",
        "dst_user_roles",
        "dst_version",
        "dst_write_command_latency_p99_ms",
        "dst_write_queue_delta_window_seconds",
        "dst_write_queue_length",
        "dst_write_tickets_out",
        "dst_write_tickets_total",
        "dst_write_time_queued_micros_delta",
        "enable_coalescing",
        "error_cause",
        "error_diagnostics",
        "error_labels",
        "error_message",
        "estimated_copied_bytes",
        "estimated_total_bytes",
        "failed_command",
        "is_user_error",
        "num_oplog_size_warning",
        "num_total_events_applied",
        "num_total_events_received",
        "num_total_events_received_per_collattr_and_optype",
        "num_total_events_received_per_optype",
        "reversal_count",
        "srcEstimatedDocumentCount",
        "srcHashedDocumentCount",
        "src_client_options",
        "src_consecutive_ping_failures",
        "src_consecutive_retry_failures",
        "src_cpu_usage",
        "src_estimated_num_writes",
        "src_fs_total_gib",
        "src_fs_used_gib",
        "src_is_vantor",
        "src_node_type",
        "src_num_shards",
        "src_ram_usage",
        "src_redacted_host_info",
        "src_storage_type",
        "src_user_privileges",
        "src_user_roles",
        "src_version",
        "start_request",
        "td_coordinator_id",
        "verification_mode",
        "verifier_result_generation_execution_time",
        "verifier_result_generation_success",
        "write_blocking_mode"}},
      {std::make_shared<ClusterHealthDegradedEvent>(),
       "Database Cluster System Health Degraded",
       {"cluster_type", "consecutive_ping_failures", "consecutive_retry_failures", "cpu_usage",
        "fs_total_gib", "fs_used_gib", "global_lock_queue_writers", "ram_usage",
        "replication_lag_seconds", "trigger_reasons", "unhealthy_data_bearing_members",
        "write_command_latency_p99_ms", "write_queue_delta_window_seconds", "write_queue_length",
        "write_tickets_out", "write_tickets_total", "write_time_queued_micros_delta"}},
  };
  for (const Case& c : cases) {
    // Puts the event's name into each failure message below, including one raised inside
    // PropertiesOf.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event->Name(), c.name);
    // Not const, because indexing a const Json with a missing key is undefined, while a mutable
    // one inserts the key with null.
    Json j = PropertiesOf(*c.event);
    // This has to run before the indexing below, which would itself add a missing key. It is also
    // the only check in this loop that all seven migration keys are there, since OwnKeys strips
    // them.
    for (const std::string& k : kMigrationKeys) EXPECT_TRUE(j.contains(k)) << k;
    EXPECT_EQ(j["td_id"], "td1");
    EXPECT_EQ(j["session_uuid"], "");  // present also when empty
    // Set equality fails in both directions, on a key that went missing and on one that was added,
    // and it does not depend on the order in which the keys were written.
    EXPECT_EQ(OwnKeys(j), c.keys);
  }
}

// Covers keys whose presence or value depends on the event's content, which a comparison of
// default key sets cannot show. Each block uses its own event, so the blocks do not affect each
// other.
TEST(EventRecords, KeyQuirks) {
  // The started event's own cluster identifiers hide the migration properties' ones.
  StartedEvent started;
  // Had the migration properties won, the output would show the ids ending in aaa and bbb from
  // kProps instead of these two.
  started.SrcClusterID = "5f0000000000000000000001";
  started.DstClusterID = "5f0000000000000000000002";
  Json s = PropertiesOf(started);
  EXPECT_EQ(s["src_cluster_id"], "5f0000000000000000000001");
  EXPECT_EQ(s["dst_cluster_id"], "5f0000000000000000000002");
  // Unset roles are sent as an empty list while unset privileges are sent as null, so the two must
  // not be brought into line with each other without changing the output.
  EXPECT_EQ(s["src_user_roles"], Json::array());
  // Indexing turns an absent key into null, so this line alone checks the value. That the key is
  // really sent is established by the StartedEvent row in NamesAndKeys.
  EXPECT_TRUE(s["src_user_privileges"].is_null());
  EXPECT_TRUE(s["src_rs_num_members_map"].is_null());
  // The statistics object is filled with its keys even though the event was given none, and
  // collectionsfilters is written as one word.
  EXPECT_TRUE(s["copy_in_natural_order_internal_stats"].contains("min_collectionsfilters_per_db"));

  // The natural-order keys appear only with the statistics; the random-id keys always.
  EnteredCEAEvent cea;
  // Converted while NaturalOrderStats is still unset. The result is kept as the baseline for the
  // comparison of sizes further down.
  Json without = PropertiesOf(cea);
  EXPECT_FALSE(without.contains("total_collection_count_copied_in_natural_order"));
  EXPECT_EQ(without["total_randomid_colls"], 0);
  // A default-constructed object is enough to switch the keys on: what counts is that the pointer
  // is set, not what the statistics contain.
  cea.NaturalOrderStats = std::make_shared<PartitionCopyInNaturalOrderStats>();
  cea.NaturalOrderStats->MaxPartitionCopyInNaturalOrderDurationSec = 7;
  Json with = PropertiesOf(cea);
  // The default event has 24 keys of its own, as listed in its NamesAndKeys row, so 32 are
  // expected here. Only one statistic was given a value, which means the other seven keys are sent
  // with their defaults. A new natural-order statistic changes the 8.
  EXPECT_EQ(OwnKeys(with).size(), OwnKeys(without).size() + 8);
  EXPECT_EQ(with["max_partition_copy_in_natural_order_duration_seconds"], 7);

  // The failed command's name only when there is one; the cause an empty object.
  ExitedWithErrorEvent exited;
  Json plain = PropertiesOf(exited);
  EXPECT_FALSE(plain.contains("failed_run_command_name"));
  // The cause is an object even when nothing is known about it, unlike the host information
  // checked next, which is null when unset.
  EXPECT_EQ(plain["error_cause"], Json::object());
  EXPECT_TRUE(plain["src_redacted_host_info"].is_null());
  exited.FailedRunCommandName = "insert";
  // The field name is plural but the key is singular. The key is also sent without a warning count
  // being set, as the ExitedWithErrorEvent row shows, so only its value changes here.
  exited.NumOplogSizeWarnings = 3;
  Json named = PropertiesOf(exited);
  EXPECT_EQ(named["failed_run_command_name"], "insert");
  EXPECT_EQ(named["num_oplog_size_warning"], 3);

  // The largest collections' UUID key, and the list null when there are none.
  EnteredCCEvent cc;
  EXPECT_TRUE(PropertiesOf(cc)["largest_collection_stats"].is_null());
  // The parsed UUID is dereferenced without a check, so the literal has to stay well formed.
  cc.LargestCollectionStats = std::vector<LargestCollectionStats>{
      {.Uuid = *quarrogo::uuid::UUID::Parse("0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b"),
       .EstimatedTotalBytes = 10}};
  // Copies the element out. PropertiesOf returns a temporary that is gone at the end of this
  // statement, so binding a reference to the element would leave it dangling.
  Json largest = PropertiesOf(cc)["largest_collection_stats"][0];
  // This key starts with a capital letter, while the size next to it uses lower case and
  // underscores.
  EXPECT_EQ(largest["Uuid"], "0f4e3c2a-9b1d-4e2f-8a3b-1c2d3e4f5a6b");
  EXPECT_EQ(largest["estimated_total_bytes"], 10);

  // A sampling without a size leaves the key out; one without a time sends null.
  FinishedPartitionSamplingEvent sampling;
  // Two default entries, each then filled differently: the first gets a type but neither size nor
  // time, the second gets a size and a time.
  sampling.PartitionSamplingStats.resize(2);
  sampling.PartitionSamplingStats[0].SamplingType = "indexSampler";
  sampling.PartitionSamplingStats[1].SamplingExecutionTime = std::chrono::seconds(2);
  sampling.PartitionSamplingStats[1].SampleSize = 5;
  Json list = PropertiesOf(sampling)["partition_sampling_stats"];
  EXPECT_FALSE(list[0].contains("sampleSize"));
  EXPECT_TRUE(list[0]["samplingExecutionTime"].is_null());
  // The duration is sent as a count of nanoseconds: 2 seconds times 1,000,000,000 gives 2e9. The
  // comparison holds whether the number is stored as an integer or as floating point, since Json
  // compares numbers across the two kinds.
  EXPECT_EQ(list[1]["samplingExecutionTime"], 2e9);
  EXPECT_EQ(list[1]["sampleSize"], 5);
}

// Fixes both the number and the word of each kind, so reordering the enum breaks this test. The
// words are not the names returned by Name(): kind 1 gives AllowedDstWrites, whereas its event is
// called "Allowed writes to destination".
TEST(EventWithCommonDataType, Words) {
  struct Case {
    // A plain int, so the table can also hold numbers that have no named kind. Named kinds run
    // from 1 to 12. The values on either side, 0 and 13, and the negative -1 fall back to the type
    // name with the number in brackets, so a zero-initialized kind prints as
    // EventWithCommonDataType(0).
    int kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, "EventWithCommonDataType(0)"},
      {1, "AllowedDstWrites"},
      {2, "Committed"},
      {3, "CEACaughtUp"},
      {4, "EnteredCC"},
      {5, "EnteredCEA"},
      {6, "ExitedWithError"},
      {7, "FinishedBuildingInitialIndexes"},
      {8, "Heartbeat"},
      {9, "Paused"},
      {10, "Resumed"},
      {11, "StartedCommit"},
      {12, "Reversed"},
      {13, "EventWithCommonDataType(13)"},
      {-1, "EventWithCommonDataType(-1)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(String(static_cast<EventWithCommonDataType>(c.kind)), c.want) << c.kind;
  }
}

// Checks how the driver's options are flattened into three strings and a flag, including what
// stands in for settings that were not made.
TEST(NewClientOptionsFromClient, Cases) {
  namespace wc = quarro::writeconcern;
  // The rows are filled by position, and three neighbouring members are strings, so a swapped pair
  // would still compile. The order is read preference, read concern, w.
  struct Case {
    std::string name;
    std::shared_ptr<quarro::options::ClientOptions> opts;
    std::string read_preference, read_concern, w;
    // False stands both for a journal setting that is off and for one that was never made; the
    // result does not keep the two apart.
    bool j;
  };
  auto all = std::make_shared<quarro::options::ClientOptions>();
  all->ReadPreference = *quarro::readpref::New(quarro::readpref::SecondaryPreferredMode);
  all->ReadConcern = std::make_shared<const quarro::readconcern::ReadConcern>(
      quarro::readconcern::ReadConcern{.Level = "majority"});
  // The number is spelled as int64_t so that W holds its integer form, which is expected back as
  // the text "2".
  all->WriteConcern =
      std::make_shared<const wc::WriteConcern>(wc::WriteConcern{.W = int64_t{2}, .Journal = true});
  // Here w is text and is passed through unchanged. Journal is left without a value, which has to
  // come out as false.
  auto tag = std::make_shared<quarro::options::ClientOptions>();
  tag->WriteConcern = std::make_shared<const wc::WriteConcern>(
      wc::WriteConcern{.W = std::string("majority"), .Journal = std::nullopt});
  // A write concern that exists but says nothing about w. It must give "<nil>", which differs from
  // having no write concern at all, where the text is empty.
  auto no_w = std::make_shared<quarro::options::ClientOptions>();
  no_w->WriteConcern = std::make_shared<const wc::WriteConcern>(
      wc::WriteConcern{.W = std::monostate{}, .Journal = false});
  // The first two rows expect the same result, so a null pointer is a permitted argument and
  // counts as options with nothing set.
  const std::vector<Case> cases = {
      {"no options", nullptr, "", "", "", false},
      {"nothing set", std::make_shared<quarro::options::ClientOptions>(), "", "", "", false},
      {"everything set", all, "secondaryPreferred", "majority", "2", true},
      {"a tag, journal unset", tag, "", "", "majority", false},
      {"a concern naming no w", no_w, "", "", "<nil>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The unqualified ClientOptions is the telemetry type with plain members, not the driver type
    // of the same name used in the table. The row keeps ownership of the driver options, and get()
    // passes null for the first row.
    ClientOptions got = NewClientOptionsFromClient(c.opts.get());
    EXPECT_EQ(got.ReadPreference, c.read_preference);
    EXPECT_EQ(got.ReadConcern, c.read_concern);
    EXPECT_EQ(got.WriteConcern.W, c.w);
    EXPECT_EQ(got.WriteConcern.J, c.j);
  }
}

}  // namespace events_test
}  // namespace tandry::telemetry
