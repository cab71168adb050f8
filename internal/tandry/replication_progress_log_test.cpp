// The replication progress log over two in-process clusters: the tick on the clock, the
// progress line and its rate, the stored pings and their instruments, the slow-operation, oplog
// and verifier warnings, the CRUD rate line and the caught-up event.

#include "internal/tandry/replication_progress_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "eventlog/event.h"
#include "eventlog/marshaler.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/oplogmonitor/oplog_monitor.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/tdcontext/op_time_stats.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/verifier.h"
#include "internal/tandry/verifier_stub_for_test.h"
#include "shared/logger/user_data.h"

namespace tandry {
namespace replication_progress_log_test {

namespace bson = quarro::bson;
namespace phase = resumedata::phase;
using ::testing::HasSubstr;

class LaggingVerifier final : public verifier_stub::VerifierStub {
 public:
  VerifierProgress Progress() override {
    VerifierProgress p;
    p.Src.Phase = p.Dst.Phase = "stream hashing";
    p.Src.LagTimeSeconds = src_lag;
    return p;
  }
  std::optional<int64_t> src_lag;
};

int64_t CounterValue(metricsdk::Reader& reader, const std::string& name) {
  metricsdk::ResourceMetrics rm;
  EXPECT_FALSE(reader.Collect(&rm));
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name == name && !m.points.empty()) return std::get<int64_t>(m.points[0].value);
    }
  }
  return 0;
}

class ReplicationProgressLog : public coordinator_fixture::CoordinatorTest {
 protected:
  void SetUp() override {
    shared::logger::SetCanLogUserDataForTest(true);
    ASSERT_NO_FATAL_FAILURE(Connect());
    td_->SetInitializedForTest(true);
    td_->LastOpFetchingService = lastop::NewService(coordinator_fixture::QuickRetries(), nullptr);
    metrics_ = createReplicationMetrics(ctx_);
  }

  void Metadata(const phase::Phase& p, const std::string& verification = "disabled",
                const std::string& coordinator = "coordinator") {
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->Coordinator = coordinator;
    gs->VerificationMode = verification;
    gs->ChangeStreamStartAtTs = bson::Timestamp{1000, 0};
    auto smd = coordinator_fixture::Holder("coordinator", p, gs);
    smd->CallWithWriteData([&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
      rd->CurrentState = "RUNNING";
    });
    td_->SetSyncedMetaData(smd);
  }

  // Source at src seconds, every stream applied up to applied seconds.
  void Lag(uint32_t src, uint32_t applied) {
    td_->LastOpFetchingService->SetLastOpTime(bson::Timestamp{src, 0});
    td_->Stats->InitLastAppliedCrudTs(1, bson::Timestamp{applied, 0});
  }

  void Tick() { td_->logReplicationProgress(ctx_, metrics_); }
  void Tick(const tdcontext::C& ctx) { td_->logReplicationProgress(ctx, metrics_); }

  std::vector<util::dbtypes::testing::Json> Lines(const std::string& message) const {
    return lines_->WithMessage(message);
  }
  // The raw text of the last line whose message is message.
  std::string RawLine(const std::string& message) const {
    std::string out;
    for (const std::string& l : lines_->Lines()) {
      if (l.find("\"message\":\"" + message + "\"") != std::string::npos) out = l;
    }
    return out;
  }

  replicationMetrics metrics_;
};

TEST_F(ReplicationProgressLog, TheLineAndTheRateOfAppliedEvents) {
  Metadata(phase::CollectionCopy);
  Tick();
  // Nothing applied and no lag known: the rate is 0 and every lag "<None>".
  const std::string first = RawLine("Replication progress.");
  EXPECT_THAT(first, HasSubstr(R"("phase":"collection copy","totalEventsApplied":0,)"
                               R"("lag":{"overallLagSeconds":"<None>","crudLagSeconds":"<None>",)"
                               R"("ddlLagSeconds":"<None>"},"eventApplicationRatePerSecond":0,)"
                               R"("estimatedOplogTimeRemaining":"not yet checked",)"
                               R"("lastAppliedCrudTs":"<None>","lastAppliedDDLTs":"<None>",)"
                               R"("ceaStage":"n/a")"));

  // The first tick with events has no previous total: rate 0; the next one (difference) / 30.
  td_->Stats->AddTotalEventsApplied(60);
  Tick();
  EXPECT_EQ(Lines("Replication progress.").back()["eventApplicationRatePerSecond"], 0);
  td_->Stats->AddTotalEventsApplied(100);  // 160
  Tick();
  EXPECT_EQ(Lines("Replication progress.").back()["eventApplicationRatePerSecond"], 3);
  EXPECT_EQ(Lines("Replication progress.").back()["totalEventsApplied"], 160);
  EXPECT_EQ(td_->Stats->GetPrevTotalEventsApplied(), 160u);

  // Known lags are numbers; the applied time shows as {T, I}.
  Lag(130, 100);
  Tick();
  const auto line = Lines("Replication progress.").back();
  EXPECT_EQ(line["lag"]["overallLagSeconds"], 30);
  EXPECT_EQ(line["lag"]["ddlLagSeconds"], "<None>");
  EXPECT_EQ(line["lastAppliedCrudTs"].dump(), R"({"T":100,"I":0})");
}

TEST_F(ReplicationProgressLog, TheFirstTickComesOneIntervalAfterTheStartAndTheRoutineEndsQuietly) {
  Metadata(phase::CollectionCopy);
  base::ManualClock clock;
  auto [ctx, cancel] =
      tdcontext::New(base::WithClock(base::Context(), clock), {}, ctx_.GetLogger(), hidden_)
          .WithCancel();
  tdroutinegroup::Group group = tdroutinegroup::New(ctx, "test replication");
  td_->startLoggingReplicationProgress(group.Ctx(), group, std::chrono::seconds(30));
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(29));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Lines("Replication progress.").empty());
  clock.Advance(std::chrono::seconds(1));
  // The tick wakes the routine; its lines follow on the routine's thread.
  for (int i = 0; i < 2000 && Lines("Recent operation duration stats.").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Lines("Replication progress.").size(), 1u);
  EXPECT_EQ(Lines("Recent operation duration stats.").size(), 1u);
  cancel(nullptr);
  EXPECT_FALSE(group.Wait());
}

TEST_F(ReplicationProgressLog, PingsAreStoredCountedAndShownInTheDocument) {
  Metadata(phase::CollectionCopy);
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  Tick();
  auto stats = Lines("Recent operation duration stats.").back();
  EXPECT_EQ(stats["interval"], "30s");
  EXPECT_NE(stats["sourcePingLatencyMs"], "unreachable");
  EXPECT_GE(td_->Stats->SrcPingLatencyMs.load(), 0);

  // The destination stops answering pings: -1 in the document, one count per tick.
  Run(dst_, "admin",
      bson::D{{"configureFailPoint", "failCommand"},
              {"mode", "alwaysOn"},
              {"data", bson::D{{"failCommands", bson::A{"ping"}}, {"errorCode", int32_t{2}}}}});
  Tick();
  Tick();
  stats = Lines("Recent operation duration stats.").back();
  EXPECT_EQ(stats["destinationPingLatencyMs"], "unreachable");
  EXPECT_EQ(td_->Stats->DstPingLatencyMs.load(), -1);
  EXPECT_EQ(CounterValue(*reader, "tandry_dst_unavailable"), 2);
  EXPECT_EQ(CounterValue(*reader, "tandry_src_unavailable"), 0);
  EXPECT_EQ(Lines("Client is temporarily unreachable.").size(), 2u);
  auto [doc, err] = td_->GetProgressDoc(ctx_);
  ASSERT_FALSE(err);
  ASSERT_TRUE(doc.Destination.has_value());
  EXPECT_EQ(doc.Destination->PingLatencyMs, -1);
}

TEST_F(ReplicationProgressLog, SlowOperationsWarnStrictlyAboveTheThreshold) {
  Metadata(phase::CollectionCopy);
  tdcontext::OpTimeStats& s = *ctx_.GetOpTimeStats();
  s.CEASourceReadOpTimeStats.UpdateWithNewOperationDuration(std::chrono::seconds(60));
  Tick();
  EXPECT_TRUE(Lines("Average server operation duration is higher than the threshold of 60.00s. "
                    "This may indicate network congestion or resource strain on the source or "
                    "destination. Please see docs/slow-operations.md for more details.")
                  .empty());

  s.CollectionCopyDestinationWriteOpTimeStats.UpdateWithNewOperationDuration(
      std::chrono::seconds(60) + std::chrono::microseconds(1));
  td_->LoadSettings.emplace(clusterload::NewSettings({.LoadLevel = 2}));
  Tick();
  auto warned = Lines(
      "Average server operation duration is higher than the threshold of 60.00s. This may "
      "indicate network congestion or resource strain on the source or destination. Please see "
      "docs/slow-operations.md for more details, and consider using a lower --loadLevel "
      "setting.");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["slow operations"].dump(),
            R"x(["CollectionCopyDestinationWrite (avg 60.00s)"])x");
}

TEST_F(ReplicationProgressLog, OplogWindowWarningAndItsCount) {
  Metadata(phase::ChangeEventApplication);
  Tick();  // no monitor: "not yet checked", no warning
  const std::string warning =
      "The amount of available oplog on the source cluster may be too small for tandry to "
      "complete successfully. See docs/source-oplog-sizing.md for more details on sizing the "
      "source oplog.";
  EXPECT_TRUE(Lines(warning).empty());
  auto monitor = oplogmonitor::New(
      {.Client = nullptr, .RetrySettings = {}, .RequiredStartTs = bson::Timestamp{1000, 0}});
  td_->SetOplogMonitorForTest(monitor);
  monitor->SetOplogTimeRemainingForTest({3});
  Tick();
  EXPECT_TRUE(Lines(warning).empty());
  monitor->SetOplogTimeRemainingForTest({0.5});
  Tick();
  ASSERT_EQ(Lines(warning).size(), 1u);
  EXPECT_EQ(Lines(warning)[0]["estimatedOplogTimeRemaining"], "30 minutes");
  EXPECT_EQ(Lines("Replication progress.").back()["estimatedOplogTimeRemaining"], "30 minutes");
  EXPECT_EQ(td_->GetNumOplogSizeWarnings(), 1u);
}

TEST_F(ReplicationProgressLog, VerifierLagWarnsOnlyWhileTheSyncIsNotBehind) {
  Metadata(phase::ChangeEventApplication, "v1");
  auto verifier = std::make_shared<LaggingVerifier>();
  td_->SetVerifier(verifier);
  const std::string message =
      "Tandry lag is low but verifier lag is high. Commit may be blocked on verifier.";
  struct Case {
    uint32_t lag;
    std::optional<int64_t> verifier_lag;
    bool warns;
  };
  size_t seen = 0;
  for (const Case& c :
       {Case{9, 10, true}, Case{10, 10, false}, Case{9, 9, false}, Case{9, std::nullopt, false}}) {
    SCOPED_TRACE(c.lag);
    Lag(1000 + c.lag, 1000);
    verifier->src_lag = c.verifier_lag;
    Tick();
    const auto lines = Lines(message);
    ASSERT_EQ(lines.size(), seen + (c.warns ? 1 : 0));
    if (c.warns) {
      EXPECT_EQ(lines.back()["tandryLagTimeSeconds"], 9);
      EXPECT_EQ(lines.back()["verifierSrcLagTimeSeconds"], 10);
      EXPECT_EQ(lines.back()["verifierDstLagTimeSeconds"], 0);
    }
    seen = lines.size();
  }
}

TEST_F(ReplicationProgressLog, TheCaughtUpEventIsSentOncePerProcess) {
  int sent = 0;
  td_->ProgressWiring.SendCEACaughtUpEvent = [&](const tdcontext::C&) { ++sent; };
  Metadata(phase::CollectionCopy);
  Tick();
  EXPECT_EQ(sent, 0) << "only in change event application";

  Metadata(phase::ChangeEventApplication);
  // The failpoint forces a lag above the limit.
  ctx_.EnableFailpoint("ForceTDLagTimeHighFailpoint", nullptr, false, base::New("forced"));
  Tick();
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(Lines("Forced tandry lag time to be high due to failpoint for test.").size(), 1u);
  ctx_.DisableFailpoint("ForceTDLagTimeHighFailpoint");

  Lag(1031, 1000);
  Tick();
  EXPECT_EQ(sent, 0) << "31 s is not caught up";
  // An unknown lag counts as 0.
  td_->LastOpFetchingService->UnsetLastOpTime();
  Tick();
  EXPECT_EQ(sent, 1);
  // A pause and resume makes new instruments; the event is not sent again.
  metrics_ = createReplicationMetrics(ctx_);
  Lag(1030, 1000);
  Tick();
  EXPECT_EQ(sent, 1);
}

TEST_F(ReplicationProgressLog, CRUDRateIndexProgressAndFailedDocuments) {
  Metadata(phase::ChangeEventApplication);
  // No applied event time yet: no rate line.
  Tick();
  EXPECT_TRUE(Lines("Estimated average rate of CRUD events on the source.").empty());
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
        resumedata::ChangeStreamResumeInfo a, b;
        a.LastEventTs = bson::Timestamp{1010, 0};
        b.LastEventTs = bson::Timestamp{1030, 3};
        rd->CRUDResumeInfo = {a, b};
      });
  td_->Stats->AddTotalEventsApplied(100);
  struct oneBuilt final : eventlog::LogObjectMarshaler {
    void MarshalEventObject(eventlog::Event& e) const override { e.Int64("indexesBuilt", 1); }
  };
  td_->ProgressWiring.IndexCreationProgress = [] { return std::make_shared<const oneBuilt>(); };
  Tick();
  auto rate = Lines("Estimated average rate of CRUD events on the source.");
  ASSERT_EQ(rate.size(), 1u);
  EXPECT_EQ(rate[0]["averageDuration"], "20.00");
  EXPECT_EQ(rate[0]["srcCRUDEventsPerSec"], "5.00");
  auto index = Lines("Index creation progress.");
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index[0]["indexCreationProgress"]["indexesBuilt"], 1);

  // A document that cannot be built warns and ends the tick; a cancelled one ends it silently.
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData* rd, globalstate::GlobalState*) { rd->CurrentState = "BOGUS"; });
  const size_t lines_before = Lines("Replication progress.").size();
  Tick();
  auto failed = Lines(
      "Failed to get the replication progress to log. This will not impact sync functionality but "
      "indicates that an invalid tandry state was reached.");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed[0].dump(), HasSubstr("Unknown state: BOGUS"));
  auto [cancelled, cancel] = ctx_.WithCancel();
  cancel(nullptr);
  Tick(cancelled);
  EXPECT_EQ(failed.size(), Lines("Failed to get the replication progress to log. This will not "
                                 "impact sync functionality but indicates that an invalid tandry "
                                 "state was reached.")
                               .size());
  EXPECT_EQ(Lines("Replication progress.").size(), lines_before);
}

}  // namespace replication_progress_log_test
}  // namespace tandry
