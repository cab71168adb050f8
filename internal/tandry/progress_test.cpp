// The progress document per state, as the exact JSON the REST route answers with: before
// initialization, an instance without a sync, each persisted state, the stage of change event
// application, the verification block, the warnings, the direction mapping and the orchestrator's
// extra metrics.

#include "internal/tandry/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/manual_clock.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/oplogmonitor/oplog_monitor.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/verifier.h"
#include "internal/tandry/verifier_stub_for_test.h"
#include "internal/webserver/test_support_test.h"
#include "internal/webserver/webserver.h"
#include "shared/labelederror/builder.h"

namespace tandry {
namespace progress_test {

namespace bson = quarro::bson;
namespace phase = resumedata::phase;
using OrderedJson = nlohmann::ordered_json;

class FakeVerifier final : public verifier_stub::VerifierStub {
 public:
  VerifierProgress Progress() override { return progress; }
  VerifierProgress progress;
};

using Edit = std::function<void(resumedata::ResumeData&, globalstate::GlobalState&)>;

class ProgressDocument : public coordinator_fixture::CoordinatorTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Connect());
    td_->SetInitializedForTest(true);
    h0_ = RedactConnString(src_.uri);
    h1_ = RedactConnString(dst_.uri);
  }
  void TearDown() override {
    invariant::SetFatalFuncForTest(nullptr);
    CoordinatorTest::TearDown();
  }

  // This instance ("coordinator") in state and phase; verification disabled, no write blocking.
  void Metadata(const std::string& state, const phase::Phase& p, const Edit& edit = {}) {
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->Coordinator = "coordinator";
    gs->VerificationMode = "disabled";
    gs->WriteBlockingMode = "none";
    auto smd = coordinator_fixture::Holder("coordinator", p, gs);
    smd->CallWithWriteData([&](resumedata::ResumeData* rd, globalstate::GlobalState* g) {
      rd->CurrentState = state;
      if (edit) edit(*rd, *g);
    });
    td_->SetSyncedMetaData(smd);
  }

  std::string Build(const tdcontext::C& ctx) {
    auto [doc, err] = td_->GetProgressDoc(ctx);
    EXPECT_FALSE(err) << err.Message();
    return doc.JSON();
  }
  std::string Build() { return Build(ctx_); }

  // The keys every state but INITIALIZING and IDLE shares, from directionMapping to
  // coordinatorID, for a sync that copied nothing and applied no event.
  std::string Common() const {
    return base::Sprintf(
        R"("collectionCopy":{"estimatedTotalBytes":1,"estimatedCopiedBytes":0},)"
        R"("directionMapping":{"Source":"cluster0: %s","Destination":"cluster1: %s"},)"
        R"("totalEventsApplied":0,"tandryID":"coordinator","coordinatorID":"coordinator")",
        h0_, h1_);
  }
  static constexpr char kNoPings[] = R"("source":{"pingLatencyMs":null},)"
                                     R"("destination":{"pingLatencyMs":null}})";
  static constexpr char kNullLag[] =
      R"("lag":{"overallLagSeconds":null,"crudLagSeconds":null,"ddlLagSeconds":null})";

  std::string h0_, h1_;
};

TEST_F(ProgressDocument, BeforeInitializationExactlyElevenKeys) {
  td_->SetInitializedForTest(false);
  auto answer = td_->GetProgress(ctx_);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->json,
            R"({"state":"INITIALIZING","canCommit":false,"canWrite":false,"info":null,)"
            R"("lag":null,"lagTimeSeconds":null,"collectionCopy":null,"directionMapping":null,)"
            R"("tandryID":"coordinator","source":null,"destination":null})");
  EXPECT_EQ(OrderedJson::parse(answer->json).size(), 11u);
  EXPECT_EQ(lines_->WithMessage("getprogress handler called").size(), 1u);
}

TEST_F(ProgressDocument, IdleWithoutAStartedSync) {
  // No resume data: IDLE with the empty coordinator identifier.
  EXPECT_EQ(Build(),
            R"({"state":"IDLE","canCommit":false,"canWrite":false,"info":null,"lag":null,)"
            R"("lagTimeSeconds":null,"collectionCopy":null,"directionMapping":null,)"
            R"("tandryID":"coordinator","coordinatorID":"","source":null,"destination":null})");

  // A persisted sync that this process has not started (no destination client): IDLE, the
  // phase dropped, what was read kept.
  ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
  td_->SetInitializedForTest(true);
  Metadata("RUNNING", phase::CollectionCopy);
  EXPECT_EQ(Build(), base::Sprintf(R"({"state":"IDLE","canCommit":false,"canWrite":false,)"
                                   R"("info":null,"lag":null,"lagTimeSeconds":null,)"
                                   R"("collectionCopy":null,"directionMapping":{"Source":)"
                                   R"("cluster0: %s","Destination":"cluster1: %s"},)"
                                   R"("tandryID":"coordinator","coordinatorID":"coordinator",)"
                                   R"("source":null,"destination":null})",
                                   h0_, h1_));
}

TEST_F(ProgressDocument, RunningBeforeAnyAppliedEvent) {
  Metadata("RUNNING", phase::CollectionCopy);
  EXPECT_EQ(Build(), std::string(R"({"state":"RUNNING","canCommit":false,"canWrite":false,)") +
                         R"("info":"collection copy",)" + kNullLag + R"(,"lagTimeSeconds":null,)" +
                         Common() + "," + kNoPings);
}

TEST_F(ProgressDocument, RunningInChangeEventApplication) {
  base::ManualClock clock;
  const tdcontext::C ctx =
      tdcontext::New(base::WithClock(base::Context(), clock), {}, ctx_.GetLogger(), hidden_);
  const auto now = static_cast<uint32_t>(clock.Now().Unix());
  Metadata("RUNNING", phase::ChangeEventApplication,
           [](resumedata::ResumeData& rd, globalstate::GlobalState& gs) {
             gs.VerificationMode = "v1";
             gs.WriteBlockingMode = "sourceAndDestination";
             rd.PhaseTransitions = {{"collection copy", {100, 0}},
                                    {"change event application", {140, 0}}};
             resumedata::ChangeStreamResumeInfo applied;
             applied.LastEventTs = bson::Timestamp{150, 0};
             rd.CRUDResumeInfo = {applied};
           });
  // 200 on the source, 150 applied everywhere: 50 s; 110 s half an hour ago... 600 s ago.
  td_->LastOpFetchingService = lastop::NewService(coordinator_fixture::QuickRetries(), nullptr);
  td_->LastOpFetchingService->SetLastOpTime(bson::Timestamp{200, 0});
  td_->Stats->InitLastAppliedCrudTs(1, bson::Timestamp{150, 0});
  td_->Stats->UpdateLagTimeSecondsAndTimestamps(110, bson::Timestamp{now - 600, 0});
  td_->Stats->AddTotalEventsApplied(7);
  td_->Stats->DstPingLatencyMs = -1;
  auto verifier = std::make_shared<FakeVerifier>();
  verifier->progress.Src = {.EstimatedDocumentCount = 12,
                            .HashedDocumentCount = 10,
                            .LagTimeSeconds = 3,
                            .Phase = "stream hashing",
                            .ScannedCollectionCount = 1,
                            .TotalCollectionCount = 2};
  verifier->progress.Dst.Phase = "initial hashing";
  verifier->progress.Analysis = VerifierAnalysisProgress{
      .CollectionsScanned = 2, .CollectionsToScan = 1, .DocumentsScanned = 4, .DocumentsToScan = 3};
  td_->SetVerifier(verifier);
  td_->ProgressWiring.CanCommit = [](const tdcontext::C&, std::optional<uint32_t>) -> LabeledError {
    return nullptr;
  };
  td_->ProgressWiring.IndexBuilding = [] {
    return std::optional<IndexBuildingProgress>(IndexBuildingProgress{5, 6, 1, 2});
  };
  auto monitor = oplogmonitor::New(
      {.Client = nullptr, .RetrySettings = {}, .RequiredStartTs = bson::Timestamp{140, 0}});
  monitor->SetOplogTimeRemainingForTest({1});
  td_->SetOplogMonitorForTest(monitor);
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  td_->registerPhaseAndStateGauges(ctx);

  const std::string want = base::Sprintf(
      R"({"state":"RUNNING","canCommit":true,"canWrite":false,)"
      R"("info":"change event application","ceaStage":"steady state",)"
      R"("lag":{"overallLagSeconds":50,"crudLagSeconds":50,"ddlLagSeconds":null},)"
      R"("lagTimeSeconds":50,)"
      R"("collectionCopy":{"estimatedTotalBytes":1,"estimatedCopiedBytes":0},)"
      R"("directionMapping":{"Source":"cluster0: %s","Destination":"cluster1: %s"},)"
      R"("totalEventsApplied":7,"tandryID":"coordinator","coordinatorID":"coordinator",)"
      R"("verification":{"source":{"scannedCollectionCount":1,"totalCollectionCount":2,)"
      R"("phase":"stream hashing","lagTimeSeconds":3,"hashedDocumentCount":10,)"
      R"("estimatedDocumentCount":12},"destination":{"phase":"initial hashing"},)"
      R"("mismatchAnalysis":{"collectionsToScan":1,"collectionsScanned":2,)"
      R"("documentsToScan":3,"documentsScanned":4}},)"
      R"("estimatedSecondsToCEACatchup":500,)"
      R"("indexBuilding":{"indexesBuilt":5,"totalIndexesToBuild":6,"collectionsFinished":1,)"
      R"("collectionsTotal":2},"warnings":[%s,%s],"estimatedOplogTimeRemaining":"1 hour",)"
      R"("source":{"pingLatencyMs":null},"destination":{"pingLatencyMs":-1}})",
      h0_, h1_, OrderedJson(SrcWritesBlockedWarning()).dump(),
      OrderedJson(SmallOplogWarning()).dump());
  EXPECT_EQ(Build(ctx), want);

  // The gauges show what the document cached.
  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  int64_t stage = -1;
  std::string cached_phase = "<none>";
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name == "tandry_cea_stage" && !m.points.empty()) {
        stage = std::get<int64_t>(m.points[0].value);
      }
      if (m.name == "tandry_phase" && !m.points.empty()) {
        cached_phase = m.points[0].attributes.Find("phase")->AsString();
      }
    }
  }
  EXPECT_EQ(stage, 2);
  EXPECT_EQ(cached_phase, "change event application");

  // A commit check that fails is logged, not returned; a monitor that has not checked yet adds
  // no warning.
  td_->ProgressWiring.CanCommit = [](const tdcontext::C&, std::optional<uint32_t>) -> LabeledError {
    return shared::labelederror::Newf("lag too high");
  };
  monitor->SetOplogTimeRemainingForTest({-1});
  const OrderedJson doc = OrderedJson::parse(Build(ctx));
  EXPECT_FALSE(doc["canCommit"].get<bool>());
  EXPECT_EQ(doc["warnings"], OrderedJson::array({SrcWritesBlockedWarning()}));
  EXPECT_EQ(doc["estimatedOplogTimeRemaining"], "not yet checked");
  auto debug = lines_->WithMessage("Setting `canCommit: false` in /progress response.");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_THAT(debug[0].dump(), ::testing::HasSubstr("lag too high"));

  // No prior lag sample: no estimate.
  td_->Stats = statistics::NewStats(coordinator_fixture::QuickRetries());
  td_->Stats->InitLastAppliedCrudTs(1, bson::Timestamp{150, 0});
  EXPECT_FALSE(OrderedJson::parse(Build(ctx)).contains("estimatedSecondsToCEACatchup"));
}

TEST_F(ProgressDocument, StageFromThePhaseHistoryAndTheCRUDStreams) {
  const std::optional<bson::Timestamp> none;
  struct Case {
    const char* name;
    std::vector<resumedata::PhaseTransition> history;
    std::vector<std::optional<bson::Timestamp>> streams;
    std::optional<std::string> want;
  };
  const std::vector<resumedata::PhaseTransition> cea_at_140 = {
      {"collection copy", {100, 0}}, {"change event application", {140, 5}}};
  const Case cases[] = {
      {"no change event application entry", {{"collection copy", {100, 0}}}, {}, std::nullopt},
      {"every stream applied since",
       cea_at_140,
       {bson::Timestamp{150, 0}, bson::Timestamp{140, 5}},
       kCEAStageSteadyState},
      {"no CRUD streams", cea_at_140, {}, kCEAStageSteadyState},
      {"one stream without an event",
       cea_at_140,
       {bson::Timestamp{150, 0}, none},
       kCEAStageCollectionCopyDrain},
      {"same second, lower increment",
       cea_at_140,
       {bson::Timestamp{140, 4}},
       kCEAStageCollectionCopyDrain},
      {"the newest entry counts",
       {{"change event application", {100, 0}}, {"change event application", {200, 0}}},
       {bson::Timestamp{150, 0}},
       kCEAStageCollectionCopyDrain},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    resumedata::ResumeData rd;
    rd.PhaseTransitions = c.history;
    for (const auto& ts : c.streams) {
      resumedata::ChangeStreamResumeInfo info;
      info.LastEventTs = ts;
      rd.CRUDResumeInfo.push_back(info);
    }
    EXPECT_EQ(computeCEAStage(rd), c.want);
  }

  // The document names the stage only in change event application.
  Metadata("RUNNING", phase::ChangeEventApplication, [&](resumedata::ResumeData& rd, auto&) {
    rd.PhaseTransitions = cea_at_140;
    rd.CRUDResumeInfo.resize(1);
  });
  EXPECT_EQ(OrderedJson::parse(Build())["ceaStage"], kCEAStageCollectionCopyDrain);
  Metadata("RUNNING", phase::WaitingForCommitComplete,
           [&](resumedata::ResumeData& rd, auto&) { rd.PhaseTransitions = cea_at_140; });
  EXPECT_FALSE(OrderedJson::parse(Build()).contains("ceaStage"));
}

TEST_F(ProgressDocument, CommittedHasZeroLag) {
  Metadata("COMMITTED", phase::CommitComplete);
  const std::string head = R"({"state":"COMMITTED","canCommit":false,"canWrite":true,)"
                           R"("info":"commit completed",)";
  EXPECT_EQ(Build(), head +
                         R"("lag":{"overallLagSeconds":0,"crudLagSeconds":0,)"
                         R"("ddlLagSeconds":null},"lagTimeSeconds":0,)" +
                         Common() + "," + kNoPings);
  td_->Stats->SetLastAppliedDDLTs(ctx_, bson::Timestamp{90, 0});
  EXPECT_EQ(OrderedJson::parse(Build())["lag"].dump(),
            R"({"overallLagSeconds":0,"crudLagSeconds":0,"ddlLagSeconds":0})");

  // Any other phase in COMMITTED is a broken invariant.
  std::vector<std::string> fatal;
  invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal.emplace_back(msg); });
  Metadata("COMMITTED", phase::ChangeEventApplication);
  (void)Build();
  EXPECT_THAT(fatal, ::testing::ElementsAre(::testing::HasSubstr(
                         "Tandry state is `COMMITTED`, but phase (`change event application`) "
                         "is invalid.")));
}

TEST_F(ProgressDocument, CommittingWritesOnlyInTheLastTwoPhasesAndLagsFromTheCommitTime) {
  td_->Stats->InitLastAppliedCrudTs(1, bson::Timestamp{150, 0});
  struct Case {
    const char* state;
    const phase::Phase* phase;
    bool can_write;
  };
  const Case cases[] = {
      {"COMMITTING", &phase::WaitingForCommitComplete, false},
      {"COMMITTING", &phase::WaitingForCoordinatorCommit, false},
      {"COMMITTING", &phase::WaitingForIndexConstraintEnablement, true},
      {"COMMITTING", &phase::CommitComplete, true},
      {"ANALYZING_FAILED_VERIFICATION", &phase::AnalyzingDocumentMismatches, false},
      {"ANALYZING_FAILED_VERIFICATION", &phase::CommitComplete, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.phase->String());
    Metadata(c.state, *c.phase, [](auto&, globalstate::GlobalState& gs) {
      gs.ChangeStreamCommitTs = bson::Timestamp{180, 0};
      gs.VerificationMode = "v1";
    });
    const OrderedJson doc = OrderedJson::parse(Build());
    EXPECT_EQ(doc["canWrite"].get<bool>(), c.can_write);
    EXPECT_FALSE(doc["canCommit"].get<bool>());
    EXPECT_EQ(doc["lag"].dump(),
              R"({"overallLagSeconds":30,"crudLagSeconds":30,"ddlLagSeconds":null})");
    EXPECT_EQ(doc["lagTimeSeconds"], 30);
    EXPECT_EQ(doc["verification"]["source"].dump(), R"({"phase":"not started"})");
  }
  // No commit time stored yet: every lag null.
  Metadata("COMMITTING", phase::WaitingForCommitComplete);
  const OrderedJson doc = OrderedJson::parse(Build());
  EXPECT_EQ(doc["lag"].dump(), std::string(kNullLag).substr(6));
  EXPECT_TRUE(doc["lagTimeSeconds"].is_null());
  EXPECT_FALSE(doc.contains("error"));

  // The coordinator's commit failed: said while committing, not once committed.
  for (const char* state : {"COMMITTING", "ANALYZING_FAILED_VERIFICATION", "COMMITTED"}) {
    SCOPED_TRACE(state);
    const phase::Phase& p = std::string(state) == "COMMITTED" ? phase::CommitComplete
                                                              : phase::WaitingForCoordinatorCommit;
    Metadata(state, p, [](auto&, globalstate::GlobalState& gs) {
      gs.CommitFailure = "failed to finish commit: the verifier found mismatches";
    });
    const OrderedJson failed = OrderedJson::parse(Build());
    if (std::string(state) == "COMMITTED") {
      EXPECT_FALSE(failed.contains("error"));
      continue;
    }
    EXPECT_EQ(failed["error"], "CommitFailed");
    EXPECT_EQ(failed["errorDescription"], "failed to finish commit: the verifier found mismatches");
    EXPECT_FALSE(failed["canWrite"].get<bool>());
  }
}

TEST_F(ProgressDocument, PausedAndReversingKeepToTheCommonKeys) {
  Metadata("PAUSED", phase::CollectionCopy,
           [](auto&, globalstate::GlobalState& gs) { gs.VerificationMode = "v1"; });
  EXPECT_EQ(Build(), std::string(R"({"state":"PAUSED","canCommit":false,"canWrite":false,)") +
                         R"("info":"collection copy","lag":null,"lagTimeSeconds":null,)" +
                         Common() + "," + kNoPings);
  Metadata("REVERSING", phase::Reversing,
           [](auto&, globalstate::GlobalState& gs) { gs.VerificationMode = "v1"; });
  EXPECT_EQ(Build(), std::string(R"({"state":"REVERSING","canCommit":false,"canWrite":false,)") +
                         R"("info":"reversing","lag":{"overallLagSeconds":0,"crudLagSeconds":0,)" +
                         R"("ddlLagSeconds":null},"lagTimeSeconds":0,)" + Common() + "," +
                         kNoPings);
}

TEST_F(ProgressDocument, AnUnknownStateFailsWithThePartialDocument) {
  Metadata("BOGUS", phase::CollectionCopy);
  auto [doc, err] = td_->GetProgressDoc(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Unknown state: BOGUS");
  EXPECT_EQ(doc.State, "BOGUS");
  EXPECT_TRUE(doc.CollectionCopy.has_value());
  auto answer = td_->GetProgress(ctx_);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().Message(), "Unknown state: BOGUS");
}

TEST_F(ProgressDocument, ACluster1SourceIsNamedFirstWithoutCredentials) {
  td_->Options.Cluster0 = "quarrodb://user:secret@h0.example:27017/admin?tls=true";
  td_->Options.Cluster1 = "quarrodb+srv://other:pw@h1a:1,h1b:2/?authSource=admin";
  Metadata("PAUSED", phase::CollectionCopy,
           [](resumedata::ResumeData& rd, auto&) { rd.DirectionMapping.Source = "cluster1"; });
  const std::string out = Build();
  EXPECT_EQ(OrderedJson::parse(out)["directionMapping"].dump(),
            R"({"Source":"cluster1: h1a:1,h1b:2","Destination":"cluster0: h0.example:27017"})");
  for (const char* secret : {"secret", "user", "pw", "authSource", "tls"}) {
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr(secret)));
  }
}

TEST_F(ProgressDocument, VerificationOnlyOnTheCoordinatorWithVerificationEnabled) {
  struct Case {
    const char* mode;
    const char* coordinator;
    bool verifier;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"disabled", "coordinator", false, std::nullopt},
      {"v1", "someone else", false, std::nullopt},
      {"v1", "coordinator", false,
       R"({"source":{"phase":"not started"},"destination":{"phase":"not started"}})"},
      {"v1", "coordinator", true,
       R"({"source":{"phase":"stream hashing"},"destination":{"phase":"stream hashing"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.coordinator);
    Metadata("COMMITTED", phase::CommitComplete, [&](auto&, globalstate::GlobalState& gs) {
      gs.VerificationMode = c.mode;
      gs.Coordinator = c.coordinator;
    });
    std::shared_ptr<FakeVerifier> v;
    if (c.verifier) {
      v = std::make_shared<FakeVerifier>();
      v->progress.Src.Phase = v->progress.Dst.Phase = "stream hashing";
    }
    td_->SetVerifier(v);
    const OrderedJson doc = OrderedJson::parse(Build());
    if (c.want) {
      EXPECT_EQ(doc["verification"].dump(), *c.want);
    } else {
      EXPECT_FALSE(doc.contains("verification"));
    }
  }
}

TEST_F(ProgressDocument, TheOrchestratorsMetricsOnlyUnderItsName) {
  Metadata("PAUSED", phase::CollectionCopy, [](resumedata::ResumeData& rd, auto&) {
    rd.PhaseTransitions = {{"collection copy", {100, 2}}};
  });
  EXPECT_FALSE(OrderedJson::parse(Build()).contains("vantorLiveMigrateMetrics"));
  hidden_->Orchestrator = "vantorLiveMigrate";
  td_->Stats->AddTotalCRUDEventsApplied(4);
  const OrderedJson doc = OrderedJson::parse(Build());
  EXPECT_EQ(doc["vantorLiveMigrateMetrics"].dump(),
            R"({"initialNumCollectionsTotal":0,"initialNumCollectionsCopied":0,)"
            R"("PhaseTransitions":[{"Phase":"collection copy","Ts":{"T":100,"I":2}}],)"
            R"("totalCRUDEventsApplied":4,"totalDDLEventsApplied":0})");
}

TEST_F(ProgressDocument, TheRESTRouteAnswersTheDocumentOrTheError) {
  Metadata("PAUSED", phase::CollectionCopy);
  webserver::WebServerOptions options;
  options.port = 0;
  webserver::WebServer server(options, *td_);
  auto [ctx, stop] = ctx_.WithCancel();
  std::thread serving([&, ctx = ctx] { (void)server.Run(ctx); });
  ASSERT_FALSE(server.WaitForReady(base::Context()));
  webserver::testing::Client client(server.BoundPort());

  webserver::testing::HTTPResponse r = client.Do("GET", "/api/v1/progress");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"progress":)" + Build() + R"(,"success":true})");

  Metadata("BOGUS", phase::CollectionCopy);
  r = client.Do("GET", "/api/v1/progress");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(
      r.body,
      R"({"success":false,"error":"ProgressError","errorDescription":"Unknown state: BOGUS"})");
  stop(nullptr);
  serving.join();
}

}  // namespace progress_test
}  // namespace tandry
