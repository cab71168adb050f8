// Commit completion against two in-process clusters: the coordinator's road through the
// destination's final form under each write-blocking mode, a restart in the second phase, a
// follower that commits only after the coordinator's checks have passed (and reports their
// failure), a verification mismatch per report setting (and the exit code it gives the process),
// and a write on the source after the commit time.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "internal/tandry/commit_fixture_for_test.h"
#include "internal/tandry/progress.h"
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

  // Another instance of the seeded sync over the same clusters, a process of its own, in
  // COMMITTING with phase "waiting for commit to complete".
  void MakeFollower(const std::string& id, std::unique_ptr<Tandry>* out) {
    std::unique_ptr<Tandry> coordinator = std::move(td_);
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
    std::unique_ptr<Tandry> follower = std::move(td_);
    td_ = std::move(coordinator);
    follower->Options.ID = id;
    follower->Options.IsMultipleReplicatorConfiguration = true;
    ASSERT_FALSE(
        follower->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri, id));
    auto gs = std::make_shared<globalstate::GlobalState>();
    td_->GetSyncedMetaData()->CallWithReadData(
        [&](const resumedata::ResumeData*, const globalstate::GlobalState* live) { *gs = *live; });
    follower->SetSyncedMetaData(
        coordinator_fixture::Holder(id, phase::WaitingForCommitComplete, gs));
    follower->GetSyncedMetaData()->CallWithWriteData(
        [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
          rd->CurrentState = resumedata::StateCommitting;
        });
    follower->SetInitializedForTest(true);
    *out = std::move(follower);
  }
  Progress FollowerProgress(Tandry& follower) {
    auto [doc, err] = follower.GetProgressDoc(ctx_);
    EXPECT_FALSE(err) << err.Message();
    return doc;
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

// The coordinator's checks held, then failing, then passing on a second attempt: the follower,
// whose part of the commit is done, says COMMITTING and that the destination takes no writes
// while the checks run (also after a restart of its own, which leaves the source's write block to
// the coordinator), reports the failure once they fail, and commits only after the coordinator.
TEST_F(FinishCommit, AFollowerCommitsOnlyOnceTheCoordinatorsChecksHavePassed) {
  // The failed attempt stays in the commit's first phase, so that a second one can follow.
  hidden_->ReportVerificationDocumentMismatches = false;
  ASSERT_NO_FATAL_FAILURE(SeedSync({.mode = "sourceAndDestination",
                                    .followers = {"f1"},
                                    .followerPhase = phase::WaitingForCommitComplete}));
  auto verifier = InstallVerifier();
  verifier->finalResult = {.MismatchReasons = {{"missing", 1}}, .Success = false};
  std::promise<void> comparing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  verifier->onCompareDocuments = [&] {
    comparing.set_value();
    released.wait();
  };
  std::unique_ptr<Tandry> follower;
  ASSERT_NO_FATAL_FAILURE(MakeFollower("f1", &follower));

  Tandry* const coordinator = td_.get();
  LabeledError coordinator_err;
  LabeledError follower_err;
  std::thread coordinator_thread;
  std::thread follower_thread;
  std::optional<tdcontext::CancelableC> follower_ctx;
  bool held = true;
  auto start_follower = [&] {
    follower_ctx.emplace(ctx_.WithCancel());
    follower_thread =
        std::thread([&, c = follower_ctx->ctx] { follower_err = follower->FinishCommit(c); });
  };
  auto stop_follower = [&] {
    follower_ctx->cancel(base::New("the follower stops"));
    follower_thread.join();
  };
  struct endOnExit {
    std::function<void()> end;
    ~endOnExit() { end(); }
  } end_threads{[&] {
    if (held) release.set_value();
    if (follower_thread.joinable()) stop_follower();
    if (coordinator_thread.joinable()) coordinator_thread.join();
  }};
  coordinator_thread = std::thread([&] { coordinator_err = coordinator->FinishCommit(ctx_); });
  start_follower();

  // The coordinator compares only once the follower has applied its events and stopped.
  ASSERT_EQ(std::future_status::ready, comparing.get_future().wait_for(std::chrono::minutes(1)));
  const Progress checking = FollowerProgress(*follower);
  EXPECT_EQ(resumedata::StateCommitting, checking.State);
  EXPECT_EQ("waiting for the coordinator to complete commit", checking.Info.value_or(""));
  EXPECT_FALSE(checking.CanWrite);
  EXPECT_TRUE(checking.Error.empty());
  EXPECT_EQ(resumedata::StateCommitting, Persisted("f1").CurrentState);
  EXPECT_TRUE(lines_->WithMessage("Commit completed.").empty());
  // Stopped and started again meanwhile, the follower lifts no write block and waits on.
  stop_follower();
  ASSERT_TRUE(follower_err);
  EXPECT_THAT(follower_err.Message(), testing::Not(testing::HasSubstr("unblock")));
  EXPECT_TRUE(WritesBlocked(src_));
  start_follower();

  release.set_value();
  held = false;
  coordinator_thread.join();
  ASSERT_TRUE(coordinator_err);
  EXPECT_TRUE(coordinator_err.Labels().Contains(lbl::kVerifierMismatch));
  Progress failed = checking;
  for (int i = 0; i < 3000 && failed.Error.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    failed = FollowerProgress(*follower);
  }
  EXPECT_EQ("CommitFailed", failed.Error);
  EXPECT_THAT(failed.ErrorDescription, testing::HasSubstr(coordinator_err.Message()));
  EXPECT_EQ(resumedata::StateCommitting, failed.State);
  EXPECT_FALSE(failed.CanWrite);
  EXPECT_EQ(resumedata::StateCommitting, Persisted("f1").CurrentState);
  EXPECT_TRUE(WritesBlocked(dst_));

  // A second attempt of the coordinator passes; the follower, still waiting, follows it.
  verifier->onCompareDocuments = nullptr;
  verifier->finalResult = {.Success = true};
  LabeledError retry_err = coordinator->FinishCommit(ctx_);
  ASSERT_FALSE(retry_err) << retry_err.Message();
  follower_thread.join();
  ASSERT_FALSE(follower_err) << follower_err.Message();
  EXPECT_EQ(resumedata::StateCommitted, Persisted().CurrentState);
  const resumedata::ResumeData f1 = Persisted("f1");
  EXPECT_EQ(resumedata::StateCommitted, f1.CurrentState);
  EXPECT_THAT(
      PhasesEntered(f1),
      testing::ElementsAre("waiting for the coordinator to complete commit", "commit completed"));
  const Progress done = FollowerProgress(*follower);
  EXPECT_EQ(resumedata::StateCommitted, done.State);
  EXPECT_TRUE(done.CanWrite);
  EXPECT_TRUE(done.Error.empty());
  EXPECT_FALSE(WritesBlocked(dst_));
  follower->DisconnectSrcClients(ctx_);
  follower->DisconnectDstClients(ctx_);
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
