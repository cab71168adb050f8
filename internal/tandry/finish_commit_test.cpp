// Commit completion against two in-process clusters: the coordinator's road through the
// destination's final form under each write-blocking mode, a restart in the second phase, a
// follower that commits at once while the coordinator waits for it, a verification mismatch per
// report setting (and the exit code it gives the process), and a write on the source after the
// commit time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/tandry/commit_fixture_for_test.h"
#include "internal/tandry/statistics/stats.h"
#include "shared/labelederror/label.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry {
namespace finish_commit_test {

using commit_fixture::Seed;
using coordinator_fixture::QuickRetries;
namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace phase = resumedata::phase;

class FinishCommit : public commit_fixture::CommitFixture {
 protected:
  // The phases the constraint hooks were called in, as "index <phase>" and "validation <phase>".
  void RecordConstraintHooks() {
    td_->CommitHooks.ApplyIndexConstraints = [this](const tdcontext::C&, const phase::Phase& p) {
      base::MutexLock lock(mu_);
      hooks_.push_back("index " + p.String());
      return LabeledError();
    };
    td_->CommitHooks.ApplyValidationLevels = [this](const tdcontext::C&, const phase::Phase& p) {
      base::MutexLock lock(mu_);
      hooks_.push_back("validation " + p.String());
      return LabeledError();
    };
  }
  std::vector<std::string> Hooks() {
    base::MutexLock lock(mu_);
    return hooks_;
  }

  base::Mutex mu_;
  std::vector<std::string> hooks_;
};

TEST_F(FinishCommit, TheCoordinatorFinishesTheDestinationAndAllowsWritesThereLast) {
  for (const std::string mode : {"destinationOnly", "sourceAndDestination", "none"}) {
    SCOPED_TRACE(mode);
    ASSERT_NO_FATAL_FAILURE(SeedSync({.mode = mode}));
    Unblock(dst_);
    Run(dst_, "app2", bson::D{{"create", "tandry.tmp.0b1c"}});
    Run(dst_, "app2", bson::D{{"create", "kept"}}, false);
    if (writeblocking::Mode{mode}.IncludesDst()) Block(dst_);
    RecordConstraintHooks();
    auto verifier = InstallVerifier();

    LabeledError err = td_->FinishCommit(ctx_);
    ASSERT_FALSE(err) << err.Message();

    const resumedata::ResumeData rd = Persisted();
    EXPECT_EQ(resumedata::StateCommitted, rd.CurrentState);
    EXPECT_THAT(PhasesEntered(rd),
                testing::ElementsAre("waiting for index constraint enablement at the end of commit",
                                     "commit completed"));
    EXPECT_FALSE(WritesBlocked(dst_));
    EXPECT_EQ(mode == "sourceAndDestination", WritesBlocked(src_)) << "the source stays blocked";
    EXPECT_EQ(std::vector<std::string>{"kept"}, Names(dst_, "app2"));
    EXPECT_TRUE(PersistedGlobalState().DestinationLastOpTs.has_value());

    EXPECT_EQ((std::vector<std::string>{"CompareDocuments", "CompareMetadata", "FinalizeResult"}),
              verifier->Calls());
    EXPECT_EQ(commitTs_, verifier->ComparedAt().first);
    EXPECT_FALSE(verifier->ComparedAt().second.Before(commitTs_));
    EXPECT_EQ(true, td_->Stats->GetVerifierResultGenerationSuccess().MustGet());
    EXPECT_TRUE(td_->Stats->GetVerifierResultGenerationExecutionTime().IsSome());
    EXPECT_EQ(
        (std::vector<std::string>{
            "index waiting for commit to complete", "validation waiting for commit to complete",
            "index waiting for index constraint enablement at the end of commit",
            "validation waiting for index constraint enablement at the end of commit"}),
        Hooks());
    hooks_.clear();
  }
}

TEST_F(FinishCommit, ARestartInTheSecondPhaseOnlyFinishesIndexesAndTheState) {
  // The follower never commits: a wait for it would never end.
  ASSERT_NO_FATAL_FAILURE(
      SeedSync({.phase = phase::WaitingForIndexConstraintEnablement, .followers = {"f1"}}));
  Unblock(dst_);  // lifted before the restart
  RecordConstraintHooks();
  auto verifier = InstallVerifier();

  LabeledError err = td_->FinishCommit(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(resumedata::StateCommitted, Persisted().CurrentState);
  EXPECT_EQ("commit completed", Persisted().SyncPhase.String());
  EXPECT_TRUE(verifier->Calls().empty());
  EXPECT_EQ((std::vector<std::string>{
                "index waiting for index constraint enablement at the end of commit",
                "validation waiting for index constraint enablement at the end of commit"}),
            Hooks());
  EXPECT_FALSE(td_->Stats->GetVerifierResultGenerationSuccess().IsSome());
}

TEST_F(FinishCommit, AFollowerCommitsAtOnceAndTheCoordinatorWaitsForIt) {
  ASSERT_NO_FATAL_FAILURE(SeedSync({.followers = {"f1"}}));
  std::atomic<bool> finished{false};
  LabeledError coordinator_err;
  Tandry* const coordinator_td_ptr = td_.get();
  std::thread coordinator([&] {
    coordinator_err = coordinator_td_ptr->FinishCommit(ctx_);
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(finished.load()) << "the coordinator waits for the follower";
  EXPECT_EQ("waiting for commit to complete", Persisted().SyncPhase.String());

  // The follower, a process of its own over the same clusters.
  std::unique_ptr<Tandry> coordinator_td = std::move(td_);
  ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
  td_->Options.ID = "f1";
  ASSERT_FALSE(
      td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri, "f1"));
  auto gs = std::make_shared<globalstate::GlobalState>();
  coordinator_td->GetSyncedMetaData()->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* live) { *gs = *live; });
  td_->SetSyncedMetaData(coordinator_fixture::Holder("f1", phase::WaitingForCommitComplete, gs));
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
        rd->CurrentState = resumedata::StateCommitting;
      });
  LabeledError err = td_->FinishCommit(ctx_);
  ASSERT_FALSE(err) << err.Message();
  const resumedata::ResumeData follower = Persisted("f1");
  EXPECT_EQ(resumedata::StateCommitted, follower.CurrentState);
  EXPECT_THAT(PhasesEntered(follower), testing::ElementsAre("commit completed"));

  coordinator.join();
  ASSERT_FALSE(coordinator_err) << coordinator_err.Message();
  EXPECT_EQ(resumedata::StateCommitted, Persisted().CurrentState);
  EXPECT_FALSE(WritesBlocked(dst_)) << "the coordinator lifts the destination's block";
  td_->DisconnectSrcClients(ctx_);
  td_->DisconnectDstClients(ctx_);
  td_ = std::move(coordinator_td);
}

TEST_F(FinishCommit, AMismatchFailsBeforeWritesAreAllowedAndIsAnalysedOnRequest) {
  struct Case {
    std::string name;
    bool report;
    bool unblock_fails;
    std::string state;
    std::string phase;
  };
  const Case cases[] = {
      {"reported", true, false, "ANALYZING_FAILED_VERIFICATION", "analyzing document mismatches"},
      {"not reported", false, false, "COMMITTING", "waiting for commit to complete"},
      {"not reported, the source's block stays", false, true, "COMMITTING",
       "waiting for commit to complete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SeedSync({.mode = "sourceAndDestination"}));
    hidden_->ReportVerificationDocumentMismatches = c.report;
    auto verifier = InstallVerifier();
    verifier->finalResult = {.MismatchReasons = {{"missing", 2}, {"different", 1}},
                             .Success = false};
    tdcontext::C ctx = ctx_.WithNewFailpoints();
    if (c.unblock_fails) {
      ctx.EnableFailpoint("UnblockSrcWritesOnCommitFailure", nullptr, false,
                          base::New("unblocking refused"));
    }

    LabeledError err = td_->FinishCommit(ctx);
    hidden_->ReportVerificationDocumentMismatches = true;
    ASSERT_TRUE(err);
    const std::string mismatch =
        "map[different:1 missing:2]: failed to commit because the verifier found one or more "
        "mismatches between the source and destination; please see verifier warn-level logs for "
        "additional details";
    const std::string hint =
        c.unblock_fails
            ? "; please manually unblock writes on the source cluster with `setUserWriteBlockMode` "
              "- https://www.quarrodb.com/docs/manual/reference/command/setUserWriteBlockMode/"
            : "";
    EXPECT_EQ("failed to finish commit" + hint + ": " + mismatch, err.Message());
    EXPECT_TRUE(err.Labels().Contains(lbl::kVerifierMismatch));
    EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
    EXPECT_EQ(c.report, verifier->Calls().back() == "AnalyzeDocumentMismatches");
    EXPECT_EQ(c.state, Persisted().CurrentState);
    EXPECT_EQ(c.phase, Persisted().SyncPhase.String());
    EXPECT_TRUE(WritesBlocked(dst_));
    EXPECT_EQ(c.unblock_fails, WritesBlocked(src_));
  }
}

TEST_F(FinishCommit, AVerifierFailureEndsTheProcessWithOneAndAMismatchWithTwo) {
  for (const bool mismatch : {true, false}) {
    SCOPED_TRACE(mismatch ? "mismatch" : "comparison failed");
    ASSERT_NO_FATAL_FAILURE(SeedSync({}));
    auto verifier = InstallVerifier();
    if (mismatch) {
      verifier->finalResult = {.MismatchReasons = {{"missing", 1}}, .Success = false};
    } else {
      verifier->compareDocumentsErr = lbl::Newf("lost the source");
    }
    std::vector<int> exits;
    td_->exitForFatalPath = [&](int status, std::string_view) { exits.push_back(status); };
    td_->PhaseWorkForTest.InitializeHotDocumentStates = [](const tdcontext::C&) {
      return LabeledError();
    };
    td_->PhaseWorkForTest.RunChangeEventApplication = [](const tdcontext::C&) {
      return LabeledError();
    };

    td_->launchReplicationRoutines(ctx_);
    WaitForTasks();
    // One ending: the verifier routine that replication's failure cancels adds no second one.
    EXPECT_EQ(std::vector<int>{mismatch ? 2 : 1}, exits);
    EXPECT_EQ(resumedata::StateAnalyzingFailedVerification == Persisted().CurrentState, mismatch);
  }
}

TEST_F(FinishCommit, AWriteOnTheSourceAfterTheCommitTimeFailsTheCommit) {
  ASSERT_NO_FATAL_FAILURE(SeedSync({}));
  Run(src_, "app", bson::D{{"insert", "late"}, {"documents", bson::A{bson::D{{"_id", 1}}}}});

  LabeledError err = td_->FinishCommit(ctx_);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Labels().Contains(lbl::kChangeStreamMonitorTriggeredError)) << err.Message();
  EXPECT_EQ(resumedata::StateCommitting, Persisted().CurrentState);
}

}  // namespace finish_commit_test
}  // namespace tandry
