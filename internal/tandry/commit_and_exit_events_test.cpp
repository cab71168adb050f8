#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/erroranalysis/analysis.h"
#include "internal/tandry/analytics_endpoint_for_test.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/metrics/cluster_health_metrics.h"
#include "internal/tandry/metrics/health.h"
#include "internal/tandry/redact_error_text.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/telemetry/events.h"
#include "internal/tandry/telemetry_client.h"
#include "quarro-driver/bson/marshal.h"
#include "shared/labelederror/builder.h"

namespace tandry {
namespace commit_and_exit_events_test {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
using bson::A;
using bson::D;
using coordinator_fixture::Side;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using util::dbtypes::testing::Json;

// The storage the test server reports for the two source collections of Sync: one {_id, x: 1}
// document of 29 bytes each.
constexpr int64_t kSourceBytes = 58;
constexpr char kValueFailure[] =
    "Failed to collect value for telemetry event. "
    "This will not affect sync functionality.";
constexpr char kSendFailure[] =
    "Failed to send telemetry event. This will not affect sync functionality.";

std::pair<int32_t, int32_t> NoFailures(const quarrogo::clienttype::ClientType&) { return {0, 0}; }

class CommitAndExitEvents : public coordinator_fixture::CoordinatorTest {
 protected:
  void SetUp() override {
    metrics::initMetrics(ctx_);
    metrics::SrcClusterHealthMetrics()->ResetForTest(NoFailures);
    metrics::DstClusterHealthMetrics()->ResetForTest(NoFailures);
  }
  void TearDown() override {
    metrics::SrcClusterHealthMetrics()->ResetForTest();
    metrics::DstClusterHealthMetrics()->ResetForTest();
    CoordinatorTest::TearDown();
  }

  // Recorded clients on both sides, a sync whose global state has the commit time given (and
  // write blocking "destinationOnly"), statistics, and the two collections of kSourceBytes on
  // the source.
  void Sync(bool with_commit_ts, bool telemetry = false) {
    ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
    auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New({}));
    gs->Coordinator = "coordinator";
    gs->WriteBlockingMode = "destinationOnly";
    gs->VerificationMode = "disabled";
    if (with_commit_ts) gs->ChangeStreamCommitTs = bson::Timestamp{2'000'000'000, 1};
    td_->SetSyncedMetaData(
        coordinator_fixture::Holder("", resumedata::phase::CommitComplete, std::move(gs)));
    if (!td_->Stats) td_->Stats = statistics::NewStats(coordinator_fixture::QuickRetries());
    for (const char* coll : {"a", "b"}) {
      Run(src_, "app", D{{"insert", coll}, {"documents", A{D{{"x", 1}}}}});
    }
    if (telemetry) {
      td_->SetTelemetryForTest(
          analytics_endpoint::ConnectedTelemetryClient(endpoint_, ctx_.GetLogger()));
    }
  }

  static void FailCommand(const Side& s, const std::string& command, bool on) {
    Run(s, "admin",
        D{{"configureFailPoint", "failCommand"},
          {"mode", on ? "alwaysOn" : "off"},
          {"data", D{{"failCommands", A{command}}, {"errorCode", int32_t{8}}}}});
  }

  // The commands of the recorded clients that read cluster health.
  size_t HealthCommands() const {
    return Sent("dbStats").size() + Sent("serverStatus").size() + Sent("replSetGetStatus").size();
  }

  // Flushes the telemetry client; the properties of the events named name.
  std::vector<Json> Delivered(const std::string& name) {
    EXPECT_FALSE(td_->Telemetry()->Close());
    std::vector<Json> out;
    for (const analytics_endpoint::RecordedEvent& e : endpoint_.Named(name)) {
      out.push_back(e.properties);
    }
    return out;
  }

  static erroranalysis::Analysis Uncategorized() { return erroranalysis::MissingAnalysis(); }

  analytics_endpoint::RecordingEndpoint endpoint_;
};

TEST_F(CommitAndExitEvents, AllowedWritesReadsTheSizeAtTheCommitTimeOrNow) {
  ASSERT_NO_FATAL_FAILURE(Sync(false));
  // No commit time: one failure line, and the size as of now.
  telemetry::AllowedDstWritesEvent e = td_->createAllowedDstWritesEvent(ctx_, {});
  std::vector<Json> failed = lines_->WithMessage(kSendFailure);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["eventName"], "AllowedDstWrites");
  EXPECT_THAT(failed[0].dump(), HasSubstr("failed to get commitTs since it is None"));
  EXPECT_EQ(e.EstimatedTotalBytes, kSourceBytes);
  EXPECT_EQ(e.NumCollections, 2);

  // The verifier's result outcome comes from the statistics.
  td_->Stats->SetVerifierResultGenerationSuccess(true);
  td_->Stats->SetVerifierResultGenerationExecutionTime(std::chrono::seconds(3));
  e = td_->createAllowedDstWritesEvent(ctx_, {});
  EXPECT_EQ(e.VerifierResultGenerationSuccess, true);
  EXPECT_EQ(e.VerifierResultGenerationExecutionTime, base::Duration(std::chrono::seconds(3)));

  // A failed size read: both numbers 0, with its own failure line.
  FailCommand(src_, "aggregate", true);
  e = td_->createAllowedDstWritesEvent(ctx_, {});
  FailCommand(src_, "aggregate", false);
  EXPECT_EQ(e.EstimatedTotalBytes, 0);
  EXPECT_EQ(e.NumCollections, 0);
  // Each event without a commit time wrote its line; the last one a second.
  failed = lines_->WithMessage(kSendFailure);
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_EQ(failed[3]["eventName"], "AllowedDstWrites");
  EXPECT_THAT(failed[3].dump(),
              HasSubstr("failed to get src estimated total bytes and number of collections"));
}

TEST_F(CommitAndExitEvents, CommittedWithTelemetryOffReadsNoHealthFromTheClusters) {
  ASSERT_NO_FATAL_FAILURE(Sync(true));
  // Figures the poller left behind still come from the monitors, which cost no
  // call.
  metrics::SrcClusterHealthMetrics()->OnClusterStatusUpdate(ctx_, nullptr, std::nullopt,
                                                            std::nullopt, {.CPUUsage = 0.25F});
  const size_t before = HealthCommands();
  telemetry::CommittedEvent e = td_->createCommittedEvent(ctx_, {});
  EXPECT_EQ(HealthCommands(), before);
  EXPECT_EQ(e.EstimatedTotalBytes, kSourceBytes);
  EXPECT_EQ(e.SrcUsedGiB, 0);
  EXPECT_EQ(e.SrcTotalGiB, 0);
  EXPECT_EQ(e.DstUsedGiB, 0);
  EXPECT_EQ(e.DstTotalGiB, 0);
  EXPECT_EQ(e.DstWriteTicketsTotal, 0);
  EXPECT_EQ(e.DstWriteTimeQueuedMicrosDelta, std::nullopt);
  EXPECT_EQ(e.DstReplicationLagSeconds, std::nullopt);
  EXPECT_EQ(e.DstUnhealthyDataBearingMembers, 0);
  EXPECT_EQ(e.DstWriteCommandLatencyP99Ms, std::nullopt);
  EXPECT_EQ(e.SrcCPUUsage, 0.25F);
}

TEST_F(CommitAndExitEvents, CommittedWithTelemetryOnReadsTheDestinationsHealth) {
  ASSERT_NO_FATAL_FAILURE(Sync(true, true));
  td_->TelemetryClusterInfo.DstNodeType = "replset";
  Run(src_, "admin",
      D{{"testClusterSetReported", int32_t{1}},
        {"dbStats", D{{"fsUsedSize", int64_t{2} << 30}, {"fsTotalSize", int64_t{8} << 30}}}});
  Run(dst_, "admin",
      D{{"testClusterSetReported", int32_t{1}},
        {"dbStats", D{{"fsUsedSize", int64_t{1} << 30}, {"fsTotalSize", int64_t{4} << 30}}}});
  // The poller's previous sample: a fresh status is compared with it and does
  // not replace it.
  metrics::writeQueueTracker& tracker = metrics::DstClusterHealthMetrics()->WriteQueue();
  (void)tracker.UpdateWriteQueueStats({.TimeQueuedMicros = 100, .UptimeMillis = 1});
  const D normal{{"totalTimeQueuedMicros", int64_t{700}}};
  const D write{{"out", int32_t{5}}, {"normalPriority", normal}};
  const D queues{{"execution", D{{"write", write}}}};
  Run(dst_, "admin",
      D{{"testClusterSetReported", int32_t{1}}, {"serverStatus", D{{"queues", queues}}}});

  telemetry::CommittedEvent e = td_->createCommittedEvent(ctx_, {});
  EXPECT_EQ(e.SrcUsedGiB, 2);
  EXPECT_EQ(e.SrcTotalGiB, 8);
  EXPECT_EQ(e.DstUsedGiB, 1);
  EXPECT_EQ(e.DstTotalGiB, 4);
  EXPECT_EQ(e.DstWriteTicketsOut, 5);
  EXPECT_EQ(e.DstWriteTimeQueuedMicrosDelta, 600);
  EXPECT_EQ(tracker.LastWriteQueueStats().TimeQueuedMicrosDelta, std::nullopt);
  EXPECT_EQ(e.DstUnhealthyDataBearingMembers, 0);
  EXPECT_EQ(Sent("replSetGetStatus").size(), 1u);

  // A destination status that cannot be read gives the monitor's last statistics.
  FailCommand(dst_, "serverStatus", true);
  e = td_->createCommittedEvent(ctx_, {});
  FailCommand(dst_, "serverStatus", false);
  EXPECT_EQ(e.DstWriteTimeQueuedMicrosDelta, std::nullopt);
  EXPECT_EQ(e.DstWriteTicketsOut, 0);
  std::vector<Json> failed = lines_->WithMessage(kValueFailure);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["valueName"], "dstWriteQueueStats");

  // And a failed size read is 0 in the event, after a line naming the event.
  FailCommand(src_, "aggregate", true);
  e = td_->createCommittedEvent(ctx_, {});
  FailCommand(src_, "aggregate", false);
  EXPECT_EQ(e.EstimatedTotalBytes, 0);
  failed = lines_->WithMessage(kValueFailure);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["valueName"], "Committed");
  EXPECT_THAT(failed[1].dump(), HasSubstr("failed to get src estimated total bytes"));
}

TEST_F(CommitAndExitEvents, DiskSpaceForTheMonitorsOnlyWithClusterHealthTelemetry) {
  ASSERT_NO_FATAL_FAILURE(Sync(true));
  struct Case {
    const char* name;
    bool telemetry_on, health_disabled;
    bool want_reads;
  } cases[] = {
      {"telemetry off", false, false, false},
      {"cluster health telemetry disabled", true, true, false},
      {"both on", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    td_->SetTelemetryForTest(
        c.telemetry_on ? analytics_endpoint::ConnectedTelemetryClient(endpoint_, ctx_.GetLogger())
                       : NewNoopTelemetryClient());
    hidden_->DisableClusterHealthTelemetry = c.health_disabled;
    const size_t before = Sent("dbStats").size();
    metrics::ClusterDiskSpace disk = td_->fetchClusterDiskSpaceForTelemetry(ctx_);
    EXPECT_EQ(Sent("dbStats").size() - before, c.want_reads ? 2u : 0u);
    if (c.want_reads) {
      EXPECT_GT(disk.DstTotalGiB, 0);
    } else {
      EXPECT_EQ(disk, metrics::ClusterDiskSpace{});
    }
    (void)td_->Telemetry()->Close();
  }
  hidden_->DisableClusterHealthTelemetry = false;

  // A side that cannot be read is 0 and 0, after its own debug line.
  td_->SetTelemetryForTest(
      analytics_endpoint::ConnectedTelemetryClient(endpoint_, ctx_.GetLogger()));
  FailCommand(src_, "dbStats", true);
  metrics::ClusterDiskSpace disk = td_->fetchClusterDiskSpaceForTelemetry(ctx_);
  FailCommand(src_, "dbStats", false);
  EXPECT_EQ(disk.SrcUsedGiB, 0);
  EXPECT_EQ(disk.SrcTotalGiB, 0);
  EXPECT_GT(disk.DstTotalGiB, 0);
  EXPECT_EQ(lines_
                ->WithMessage("Failed to fetch source cluster filesystem disk "
                              "space for telemetry.")
                .size(),
            1u);
}

lbl::LabeledError CommandError(const D& command) {
  auto bytes = bson::Marshal(command);
  EXPECT_TRUE(bytes.has_value());
  lbl::LabeledError err = lbl::Newf("the command failed");
  if (bytes) err.WithFailedRunCommand(std::vector<uint8_t>(bytes->begin(), bytes->end()));
  return err;
}

TEST_F(CommitAndExitEvents, FailedRunCommandNameSkipsItsBookkeepingKeys) {
  ASSERT_NO_FATAL_FAILURE(Sync(true));
  struct Case {
    const char* name;
    D command;
    std::string want;
  } cases[] = {
      {"after $db and lsid", D{{"$db", "app"}, {"lsid", D{{"id", 1}}}, {"insert", "c"}}, "insert"},
      {"the first key", D{{"find", "c"}, {"$db", "app"}}, "find"},
      {"only bookkeeping keys", D{{"$db", "app"}, {"lsid", D{{"id", 1}}}, {"$clusterTime", 1}}, ""},
      {"no command", D{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    telemetry::ExitedWithErrorEvent e =
        td_->createExitedWithErrorEvent(ctx_, {}, CommandError(c.command), Uncategorized());
    EXPECT_EQ(e.FailedRunCommandName, c.want);
  }
}

TEST_F(CommitAndExitEvents, ExitedWithErrorCarriesTheErrorAndTheSyncsSetting) {
  ASSERT_NO_FATAL_FAILURE(Sync(true, true));
  td_->SetNumOplogSizeWarnings(3);
  hidden_->EnableCoalescing = true;
  lbl::LabeledError err = lbl::Newf(
      "could not reach quarrodb://admin:s3cret@db1:27017,db2:27017/"
      "?replicaSet=rs&tlsCertificateKeyFilePassword=pem-pass: timeout");
  err.WithLabels(lbl::Label("transientError"), lbl::Label("networkError"))
      .WithClientType(quarrogo::clienttype::Destination);
  err.WithFailedCommand("insert");
  td_->sendExitedWithErrorEvent(ctx_, err, Uncategorized());

  std::vector<Json> sent = Delivered("Exited with error");
  ASSERT_EQ(sent.size(), 1u);
  const Json& p = sent[0];
  const std::string message = p["error_message"];
  EXPECT_THAT(message, Not(HasSubstr("s3cret")));
  EXPECT_THAT(message, Not(HasSubstr("admin")));
  EXPECT_THAT(message, Not(HasSubstr("pem-pass")));
  EXPECT_THAT(message, HasSubstr("could not reach quarrodb://db1:27017,db2:27017/"));
  EXPECT_THAT(message, HasSubstr(" timeout"));
  EXPECT_THAT(p["error_labels"].get<std::vector<std::string>>(),
              UnorderedElementsAre("transientError", "networkError"));
  EXPECT_EQ(p["client_type"], "destination");
  EXPECT_EQ(p["failed_command"], "insert");
  EXPECT_FALSE(p.contains("failed_run_command_name"));
  EXPECT_EQ(p["error_cause"], Json::object());
  EXPECT_EQ(p["error_diagnostics"], Json::array({"missing-analysis"}));
  EXPECT_EQ(p["is_user_error"], false);
  EXPECT_EQ(p["num_oplog_size_warning"], 3);
  EXPECT_EQ(p["write_blocking_mode"], "destinationOnly");
  EXPECT_EQ(p["enable_coalescing"], true);
  EXPECT_EQ(p["estimated_total_bytes"], kSourceBytes);
  EXPECT_FALSE(p["src_version"].get<std::string>().empty());
  EXPECT_GT(p["dst_fs_total_gib"].get<double>(), 0);
  EXPECT_TRUE(p.contains("dst_write_queue_length"));
  EXPECT_TRUE(p.contains("src_cpu_usage"));
  EXPECT_FALSE(p.contains("coalescing_enabled"));
  // Connected, but the cluster information was never cached: nulls.
  for (const char* key : {"dst_node_type", "src_num_shards", "dst_num_shards",
                          "src_redacted_host_info", "dst_redacted_host_info"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(p.contains(key));
    EXPECT_TRUE(p[key].is_null());
  }
  EXPECT_EQ(p["src_node_type"], "replset");
  // The clients connected without a user: no roles, and no privileges at all.
  EXPECT_EQ(p["src_user_roles"], Json::array());
  EXPECT_TRUE(p["dst_user_privileges"].is_null());
}

TEST_F(CommitAndExitEvents, ExitedWithErrorWithoutTheSourcesSize) {
  ASSERT_NO_FATAL_FAILURE(Sync(true, true));
  FailCommand(src_, "aggregate", true);
  td_->sendExitedWithErrorEvent(ctx_, lbl::Newf("fatal"), Uncategorized());
  FailCommand(src_, "aggregate", false);
  std::vector<Json> sent = Delivered("Exited with error");
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].contains("estimated_total_bytes"));
  EXPECT_TRUE(sent[0]["estimated_total_bytes"].is_null());
  EXPECT_EQ(lines_
                ->WithMessage("Failed to get src estimated total bytes while "
                              "sending exited with error "
                              "event.")
                .size(),
            1u);
}

TEST_F(CommitAndExitEvents, NoExitedWithErrorBeforeTheDestinationClient) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://127.0.0.1:1/", "quarrodb://127.0.0.1:2/"));
  td_->SetTelemetryForTest(
      analytics_endpoint::ConnectedTelemetryClient(endpoint_, ctx_.GetLogger()));
  td_->sendExitedWithErrorEvent(ctx_, lbl::Newf("fatal before connecting"), Uncategorized());
  EXPECT_TRUE(Delivered("Exited with error").empty());
}

TEST(RedactConnectionStringsInText, LeavesNoCredentials) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"no connection string here", "no connection string here"},
      {"dial quarrodb://u:p@h1:1,h2:2/db?replicaSet=rs failed",
       "dial quarrodb://h1:1,h2:2/db?replicaSet=rs failed"},
      {"\"quarrodb+srv://user:pw@cluster.example.net/\" refused",
       "\"quarrodb+srv://cluster.example.net/\" refused"},
      {"quarrodb://h:1/?proxyPassword=secret", "quarrodb://h:1/?proxyPassword=<REDACTED>"},
      {"a quarrodb://u:p@a:1 and quarrodb://v:q@b:2 end",
       "a quarrodb://a:1 and quarrodb://b:2 end"},
      {"quarrodb://user@h:1/", "quarrodb://h:1/"},
      {"quarrodb://u:p/w@h:1/", "quarrodb://<unparsable connection string>"},
      {"the identifier 'quarrodb://eve:pre PW@127.0.0.1:1/' is unknown",
       "the identifier 'quarrodb://127.0.0.1:1/' is unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RedactConnectionStringsInText(c.text), c.want);
  }
}

}  // namespace commit_and_exit_events_test
}  // namespace tandry
