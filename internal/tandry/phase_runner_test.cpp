// The phase runner: the walk through the phase table with the phase work supplied by the test,
// a restart during commit that goes straight to commit completion or first finishes change event
// application, a follower that continues once the coordinator is ahead, the waits' single poll
// with no time limit, the automatic pause after initialization, and a phase without a row.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/routinestate/routinestate.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/restart_errors.h"
#include "internal/tandry/statistics/stats.h"
#include "shared/labelederror/label.h"

namespace tandry {
namespace phase_runner_test {

using coordinator_fixture::Holder;
using coordinator_fixture::QuickRetries;
namespace tc = testcluster;
namespace bson = quarro::bson;
namespace phase = resumedata::phase;
namespace lbl = shared::labelederror;

// Each piece of phase work appends its name to ran_, so the contents of ran_ show which work the
// runner started and in what order. The tests either call the runner directly or launch it and
// join it with WaitForTasks before they read the result.
class PhaseRunner : public coordinator_fixture::CoordinatorTest {
 protected:
  void TearDown() override {
    // The fatal handler goes first because a test may have installed one that writes to a local
    // variable of its own, which no longer exists by now.
    invariant::SetFatalFuncForTest(nullptr);
    // Routines are cancelled before the wait, so that one still running is told to stop instead of
    // holding up WaitForTasks. td_ is null when a test ended before making an instance.
    if (td_) td_->CancelAllRoutines(ctx_, errExitingReplicationNormally());
    WaitForTasks();
    CoordinatorTest::TearDown();
  }

  // The work of every phase counted under its name; commit completion ends the walk.
  void RecordPhaseWork() {
    // The inner lambda captures name by value, since the parameter is gone once record returns
    // while the stored work runs much later.
    auto record = [this](std::string name) {
      return [this, name](const tdcontext::C&) -> LabeledError {
        base::MutexLock lock(mu_);
        ran_.push_back(name);
        return nullptr;
      };
    };
    td_->PhaseWorkForTest.InitializeCollectionsAndIndexes = record("initialize");
    td_->PhaseWorkForTest.RunCollectionCopy = record("copy");
    td_->PhaseWorkForTest.RunChangeEventApplication = record("cea");
    // The inner scope releases mu_ once the name is recorded, so the lock is not held while the
    // phase is changed or persisted.
    td_->PhaseWorkForTest.FinishCommit = [this](const tdcontext::C& c) -> LabeledError {
      {
        base::MutexLock lock(mu_);
        ran_.push_back("finish");
      }
      // Tests that make an instance without connecting it have no destination to persist to, so
      // the phase changes only in the synced metadata. With a client it goes through persistPhase,
      // which lets a test read it back from the destination.
      if (!td_->GetDstClient()) {
        td_->GetSyncedMetaData()->CallWithWriteData(
            [&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
              rd->SyncPhase = phase::CommitComplete;
            });
        return nullptr;
      }
      return td_->persistPhase(c, phase::CommitComplete);
    };
  }
  // Returns a copy taken under the lock, so callers compare and print it without holding mu_.
  std::vector<std::string> Ran() {
    base::MutexLock lock(mu_);
    return ran_;
  }

  // A resume document for id in phase, written to the destination.
  void PersistResumeData(const std::string& id, const phase::Phase& p,
                         const std::string& state = "RUNNING") {
    // A failed ASSERT here returns from this helper alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    resumedata::ResumeData rd = resumedata::NewResumeData(id, 4);
    rd.SyncPhase = p;
    rd.CurrentState = state;
    LabeledError err = rd.Persist(ctx_, td_->GetDstClient(), td_->Retryer(), false);
    ASSERT_FALSE(err) << err.Message();
  }

  // A missing document yields an empty string and no failure of its own; the caller's comparison
  // with a phase name then fails.
  std::string PersistedPhase(const std::string& id) {
    auto [rd, err] = resumedata::GetResumeDataByTandryID(ctx_, QuickRetries(), td_->GetDstClient(),
                                                         id, base::Duration{0}, std::nullopt);
    EXPECT_FALSE(err) << err.Message();
    return rd ? rd->SyncPhase.String() : "";
  }

  base::Mutex mu_;
  std::vector<std::string> ran_;
};

// Change event application runs again if a CRUD slot is behind the commit time, if there are no
// slots, or if the coordinator's DDL time is short or absent. With the commit at {100, 5}, a slot
// at {100, 4} is enough to need it, even though the DDL stream is at {200, 0}. A follower at {99,
// 9} for DDL still goes straight to the finish, because its DDL time does not count.
TEST_F(PhaseRunner, ACommitResumesAtCompletionOnlyOnceEveryStreamReachedTheCommitTime) {
  const bson::Timestamp commit{100, 5};
  const std::optional<bson::Timestamp> none;
  struct Case {
    std::string name;
    bool coordinator;
    // One entry for each CRUD slot; the length also sets how many slots the statistics get.
    std::vector<bson::Timestamp> crud;
    // Unset means that no DDL time is recorded at all, which differs from one that is too early.
    std::optional<bson::Timestamp> ddl;
    bool runs_cea;
  };
  const Case cases[] = {
      {"every stream at or past the commit time",
       true,
       {commit, {100, 6}, {101, 0}, commit},
       bson::Timestamp{100, 5},
       false},
      {"one CRUD stream an increment short",
       true,
       {commit, {100, 4}, commit, commit},
       bson::Timestamp{200, 0},
       true},
      {"no CRUD slots restored", false, {}, none, true},
      {"the DDL stream short on the coordinator", true, {commit}, bson::Timestamp{99, 9}, true},
      {"the DDL stream absent on the coordinator", true, {commit}, none, true},
      {"the DDL stream short on a follower", false, {commit}, bson::Timestamp{99, 9}, false},
  };
  // The captured log lines carry over from case to case, so the start line is expected once per
  // walk so far: three times after the third case.
  size_t walks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++walks;
    ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
    RecordPhaseWork();
    // The fixture is shared by all cases of this test, so names left by the previous case would
    // otherwise show up in this one.
    ran_.clear();
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->Coordinator = "coordinator";
    gs->ChangeStreamCommitTs = commit;
    td_->SetSyncedMetaData(
        Holder(c.coordinator ? "coordinator" : "f1", phase::WaitingForCommitComplete, gs));
    // The reset comes before the slots are set up, so that the absent DDL case does not see the
    // time that the case before it recorded.
    td_->Stats->ResetForTest();
    td_->Stats->InitLastAppliedCrudTs(static_cast<int>(c.crud.size()), commit);
    for (size_t i = 0; i < c.crud.size(); ++i) {
      td_->Stats->SetLastAppliedCrudTs(ctx_, static_cast<int>(i), c.crud[i]);
    }
    if (c.ddl) td_->Stats->SetLastAppliedDDLTs(ctx_, *c.ddl);

    // A normal end is also reported as an error, so a null result would mean that the walk did not
    // finish as expected.
    LabeledError err = td_->runFromCurrentPhase(ctx_);
    ASSERT_TRUE(err);
    EXPECT_EQ("replication finished normally", err.Message());
    const std::vector<std::string> want =
        c.runs_cea ? std::vector<std::string>{"cea", "finish"} : std::vector<std::string>{"finish"};
    EXPECT_EQ(want, Ran());
    EXPECT_EQ(walks, lines_->WithMessage("Starting waiting for commit to complete phase.").size());
  }
}

// The global state names a coordinator but has no ChangeStreamCommitTs, so there is nothing to
// compare the streams with. The walk has to fail before any work, not fall back to change event
// application.
TEST_F(PhaseRunner, AResumedCommitWithoutACommitTimeFails) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  RecordPhaseWork();
  auto gs = std::make_shared<globalstate::GlobalState>();
  gs->Coordinator = "coordinator";
  td_->SetSyncedMetaData(Holder("coordinator", phase::WaitingForCommitComplete, gs));
  LabeledError err = td_->runFromCurrentPhase(ctx_);
  ASSERT_TRUE(err);
  EXPECT_EQ("tandry attempted to resume commit but commitTs is not set", err.Message());
  EXPECT_TRUE(Ran().empty());
}

TEST_F(PhaseRunner, APhaseWithoutARowIsAnInvariantFailure) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  RecordPhaseWork();
  std::string fatal;
  // The replacement handler records the message and returns, so the test carries on past the
  // invariant failure and can check the text. It refers to the local string, and TearDown removes
  // it.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal = std::string(msg); });
  auto gs = std::make_shared<globalstate::GlobalState>();
  gs->Coordinator = "coordinator";
  td_->SetSyncedMetaData(Holder("coordinator", phase::Reversing, gs));
  (void)td_->runFromCurrentPhase(ctx_);
  EXPECT_THAT(fatal, testing::HasSubstr("unknown tandry phase `reversing`"));
}

// One coordinator walks from initialization to commit completion: every phase persisted in turn,
// each phase's work run once, and the generation ends normally.
TEST_F(PhaseRunner, ACoordinatorWalksEveryPhaseToCommitCompletion) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  RecordPhaseWork();
  // Global state and resume document are both written to the destination before the launch, and
  // the synced metadata is given the same phase, so memory and destination agree when the walk
  // begins.
  globalstate::Options opts;
  opts.Coordinator = "coordinator";
  auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New(opts));
  ASSERT_FALSE(gs->Persist(ctx_, td_->GetDstClient(), td_->Retryer(), false));
  ASSERT_NO_FATAL_FAILURE(
      PersistResumeData("coordinator", phase::InitializingCollectionsAndIndexes));
  td_->SetSyncedMetaData(Holder("coordinator", phase::InitializingCollectionsAndIndexes, gs));
  td_->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));

  td_->launchReplicationRoutines(ctx_);
  // The walk runs in launched routines; joining them here means the checks below see its final
  // state.
  WaitForTasks();

  EXPECT_EQ((std::vector<std::string>{"initialize", "copy", "cea", "finish"}), Ran());
  EXPECT_EQ("commit completed", PersistedPhase("coordinator"));
  // Waiting to start change event application logs a start line but has no recorded work, so it
  // appears in this list and not in Ran().
  for (const char* p : {"initializing collections and indexes", "collection copy",
                        "waiting to start change event application", "change event application"}) {
    EXPECT_EQ(1u, lines_->WithMessage(std::string("Starting ") + p + " phase.").size()) << p;
  }
  EXPECT_EQ(1u, lines_->WithMessage("Exiting replication normally.").size());
  // The end of the generation must also move the main routine out of its running state, not just
  // log the exit.
  EXPECT_NE(routinestate::kRunning, td_->MainRoutineState().GetState());
}

// The injected error has to come out as the final error with its message intact and with both the
// non-transient and the server error label.
TEST_F(PhaseRunner, TheReplicateErrorFailpointEndsTheGenerationWithAServerError) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  td_->SkipFatalErr = true;
  // The failpoint is enabled on a derived context with its own set of failpoints, so ctx_, which
  // TearDown uses, is not the one it is set on.
  tdcontext::C ctx = ctx_.WithNewFailpoints();
  ctx.EnableFailpoint("ReplicateError", nullptr, false, base::New("injected"));
  td_->launchReplicationRoutines(ctx);
  WaitForTasks();
  // The final error may be wrapped, so the labeled error is taken from its chain before message
  // and labels are compared.
  LabeledError kept = LabeledError::FirstInChain(td_->GetFinalError());
  ASSERT_TRUE(kept);
  EXPECT_EQ("injected", kept.Message());
  EXPECT_TRUE(kept.Labels().Contains(lbl::kNonTransientError));
  EXPECT_TRUE(kept.Labels().Contains(lbl::kServerError));
}

// Calls the coordinator's initialization phase directly, so the returned error is the pause itself
// and no later phase runs.
TEST_F(PhaseRunner, InitializationPausesWhenPresplittingIsSkipped) {
  // A source that can persist query settings is asked for them first.
  tc::ServerOptions v80;
  v80.version = "8.0.5";
  ASSERT_NO_FATAL_FAILURE(StartSide(src_, false, v80));
  ASSERT_NO_FATAL_FAILURE(StartSide(dst_, false, v80));
  ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
  LabeledError connect_err = td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri,
                                                                    dst_.uri, "coordinator");
  ASSERT_FALSE(connect_err) << connect_err.Message();
  RecordPhaseWork();
  globalstate::Options opts;
  opts.Coordinator = "coordinator";
  auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New(opts));
  ASSERT_FALSE(gs->Persist(ctx_, td_->GetDstClient(), td_->Retryer(), false));
  ASSERT_NO_FATAL_FAILURE(
      PersistResumeData("coordinator", phase::InitializingCollectionsAndIndexes));
  td_->SetSyncedMetaData(Holder("coordinator", phase::InitializingCollectionsAndIndexes, gs));
  td_->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));
  // A single namespace on the skip list is enough to cause the pause.
  hidden_->NssToSkipPresplitting.Add("db.coll");

  LabeledError err = td_->runInitializingCollectionsAndIndexesPhaseForCoordinator(ctx_);
  EXPECT_TRUE(base::Is(err, errAutomaticPause())) << (err ? err.Message() : "no error");
  // The next phase is already persisted when the pause is returned, so the resume document points
  // at collection copy and not at initialization again.
  EXPECT_EQ("collection copy", PersistedPhase("coordinator"));
  EXPECT_EQ(1u, lines_->WithMessage("Source contains no persisted query settings.").size());
}

// A follower restarted while waiting to start change event application goes on once the
// coordinator is in change event application or already committing.
TEST_F(PhaseRunner, AFollowerContinuesOnceTheCoordinatorIsAhead) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Each turn overwrites both resume documents and puts the follower back into its waiting phase,
  // so the second turn does not start from the end of the first.
  for (const phase::Phase* ahead :
       {&phase::ChangeEventApplication, &phase::WaitingForCommitComplete}) {
    SCOPED_TRACE(ahead->String());
    RecordPhaseWork();
    ran_.clear();
    ASSERT_NO_FATAL_FAILURE(PersistResumeData("coordinator", *ahead));
    ASSERT_NO_FATAL_FAILURE(PersistResumeData("f1", phase::WaitingToStartChangeEventApplication));
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->Coordinator = "coordinator";
    td_->SetSyncedMetaData(Holder("f1", phase::WaitingToStartChangeEventApplication, gs));
    // Replaces the work installed by RecordPhaseWork, in order to read the follower's document at
    // the moment the commit is finished.
    td_->PhaseWorkForTest.FinishCommit = [this](const tdcontext::C&) -> LabeledError {
      {
        base::MutexLock lock(mu_);
        ran_.push_back("finish");
      }
      // What the follower persisted before change event application.
      EXPECT_EQ("change event application", PersistedPhase("f1"));
      // The phase is completed in memory only, which is enough to end the walk and leaves the
      // follower's document as the runner wrote it.
      td_->GetSyncedMetaData()->CallWithWriteData(
          [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
            rd->SyncPhase = phase::CommitComplete;
          });
      return nullptr;
    };

    LabeledError err = td_->runFromCurrentPhase(ctx_);
    ASSERT_TRUE(err);
    EXPECT_EQ("replication finished normally", err.Message());
    // The walk starts at the waiting phase, so neither initialization nor collection copy may
    // appear.
    EXPECT_EQ((std::vector<std::string>{"cea", "finish"}), Ran());
  }
}

TEST_F(PhaseRunner, AWaitPollsOnceWithAZeroLimitAndNamesThePhasesInItsTimeout) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  ASSERT_NO_FATAL_FAILURE(PersistResumeData("coordinator", phase::CollectionCopy));
  // Counted as a baseline, so that finds sent during setup do not distort the count for the wait.
  const size_t finds_before = Sent("find").size();

  LabeledError err =
      td_->WaitForTandryToReachAnyPhase(ctx_, td_->GetDstClient(), "coordinator", base::Duration{0},
                                        {phase::ChangeEventApplication, phase::CommitComplete});
  ASSERT_TRUE(err);
  // The limit is checked after the poll and the sleep, so even a zero limit looks exactly once.
  EXPECT_EQ(finds_before + 1, Sent("find").size());
  const auto* timeout = base::As<TimeoutWaitingForPhasesError>(err.ToError());
  ASSERT_NE(timeout, nullptr) << err.Message();
  EXPECT_EQ("coordinator", timeout->tandryID);
  EXPECT_EQ(2u, timeout->Phases().size());
  EXPECT_THAT(err.Message(),
              testing::StartsWith("timed out while waiting for tandry with id 'coordinator' to "
                                  "reach phases [change event application commit completed] "
                                  "after waiting "));
  EXPECT_TRUE(err.Message().ends_with(" "));
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Waiting for tandry with id 'coordinator' to reach phases "
                                  "[`change event application` `commit completed`].")
                    .size());

  // A reached phase ends the wait at the first poll; the largest limit never logs progress.
  ASSERT_FALSE(td_->WaitForTandryToReachAnyPhase(ctx_, td_->GetDstClient(), "coordinator",
                                                 base::Duration::max(), {phase::CollectionCopy}));
  // This scans the lines of both waits. The zero limit must stay silent too: its progress periods
  // are zero, and a period of zero disables the line.
  for (const auto& line : lines_->Lines()) {
    EXPECT_THAT(line, testing::Not(testing::HasSubstr("so far. Current phase is")));
  }
}

}  // namespace phase_runner_test
}  // namespace tandry
