// Pause and resume: refused requests that change nothing, and a pause that ends one replication
// generation (with the request's trace identifier in the cause), drops the verifier and persists
// PAUSED, followed by a resume that persists RUNNING and starts the next generation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/routinestate/routinestate.h"
#include "internal/tandry/commit_fixture_for_test.h"
#include "internal/tandry/lastop/service.h"

namespace tandry {
namespace pause_resume_test {

using commit_fixture::APIName;
namespace phase = resumedata::phase;

class PauseResume : public commit_fixture::CommitFixture {};

TEST_F(PauseResume, RefusedRequestsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  struct Case {
    std::string name;
    bool resume;                       // else pause
    std::optional<std::string> state;  // none: no resume data yet
    std::string api_name;
    std::string message;
    bool initialized = true;
  };
  const std::string not_initialized =
      "tandry has not finished initializing; check /progress and retry when the state is not "
      "INITIALIZING";
  const Case cases[] = {
      {"pause while paused", false, resumedata::StatePaused, "InvalidStateTransition",
       "the current state: `PAUSED` is not equal to the expected current state: `RUNNING` or "
       "tandry cannot transition from: `PAUSED` to: `PAUSED`"},
      {"pause before any start", false, std::nullopt, "InvalidStateTransition",
       "the current state: `IDLE` is not equal to the expected current state: `RUNNING` or "
       "tandry cannot transition from: `IDLE` to: `PAUSED`"},
      // A restarted instance that has not yet read its resume data, or has read RUNNING but not
      // relaunched replication: too early, not idle.
      {"pause before initialization", false, std::nullopt, "TandryNotInitialized", not_initialized,
       false},
      {"pause of a running sync before initialization ended", false, resumedata::StateRunning,
       "TandryNotInitialized", not_initialized, false},
      {"resume while running", true, resumedata::StateRunning, "InvalidStateTransition", ""},
      {"resume before initialization", true, std::nullopt, "ResumeWhileInitializing",
       "Tandry is still initializing so it cannot resume. Please wait for initialization to "
       "complete. You can check the /progress endpoint - tandry will be in the PAUSED state when "
       "ready to resume.",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    td_->SetInitializedForTest(c.initialized);
    auto smd = std::make_shared<syncedmetadata::SyncedMetadata>();
    if (c.state) {
      smd = coordinator_fixture::Holder("coordinator", phase::ChangeEventApplication,
                                        std::make_shared<globalstate::GlobalState>());
      smd->CallWithWriteData([&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
        rd->CurrentState = *c.state;
      });
    }
    td_->SetSyncedMetaData(smd);
    LabeledError err = c.resume ? td_->Resume(ctx_) : td_->Pause(ctx_);
    ASSERT_TRUE(err);
    EXPECT_EQ(c.api_name, APIName(err));
    if (!c.message.empty()) {
      EXPECT_EQ(c.message, err.Message());
    }
    std::string after;
    smd->CallWithReadData([&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
      if (rd != nullptr) after = rd->CurrentState;
    });
    EXPECT_EQ(c.state.value_or(""), after);
  }
}

TEST_F(PauseResume, APauseEndsTheGenerationAndAResumeStartsTheNextOne) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  ASSERT_NO_FATAL_FAILURE(PersistSync(resumedata::StateRunning, phase::ChangeEventApplication));

  std::atomic<int> generations{0};
  base::Mutex mu;
  std::vector<std::string> causes;
  td_->PhaseWorkForTest.InitializeHotDocumentStates = [](const tdcontext::C&) {
    return LabeledError();
  };
  td_->PhaseWorkForTest.RunChangeEventApplication = [&](const tdcontext::C& c) -> LabeledError {
    ++generations;
    c.Wait();
    base::MutexLock lock(mu);
    causes.push_back(c.Err().Message());
    return shared::labelederror::NewFromError(c.Err());
  };
  auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };

  ASSERT_FALSE(td_->InitializeAndRun(ctx_));
  ASSERT_TRUE(wait_for([&] { return generations.load() == 1; }));

  // The verifier's routine of the generation, which ends once it is cancelled.
  td_->SetVerifier(std::make_shared<fake_verifier::FakeVerifier>());
  std::thread verifier_routine([&] {
    wait_for([&] { return td_->VerifierRoutineState().GetState() == routinestate::kCanceled; });
    td_->VerifierRoutineState().TransitionToDone(ctx_);
  });

  LabeledError err = td_->Pause(ctx_.WithAPITraceID("trace-7"));
  verifier_routine.join();
  ASSERT_FALSE(err) << err.Message();
  {
    base::MutexLock lock(mu);
    ASSERT_EQ(1u, causes.size());
    EXPECT_THAT(causes[0], testing::HasSubstr("pause was called (API trace ID: trace-7)"));
  }
  EXPECT_EQ(resumedata::StatePaused, Persisted().CurrentState);
  EXPECT_EQ("change event application", Persisted().SyncPhase.String());
  EXPECT_EQ(nullptr, td_->GetVerifier());
  EXPECT_EQ(nullptr, td_->OplogMonitor());
  EXPECT_FALSE(td_->LastOpFetchingService->IsRunning());
  EXPECT_NE(base::Time{}, td_->PausedAt);
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Pausing tandry. Verification will be restarted from scratch "
                                  "when tandry is resumed.")
                    .size());

  LabeledError again = td_->Pause(ctx_);
  ASSERT_TRUE(again);
  EXPECT_EQ("InvalidStateTransition", APIName(again));

  ASSERT_FALSE(td_->Resume(ctx_));
  ASSERT_TRUE(wait_for([&] { return generations.load() == 2; }));
  EXPECT_EQ(resumedata::StateRunning, Persisted().CurrentState);
  EXPECT_TRUE(td_->IsInitialized());
  EXPECT_TRUE(td_->LastOpFetchingService->IsRunning());
  // The hook reads this test's locals: the generation ends before they do.
  td_->CancelAllRoutines(ctx_, errExitingReplicationNormally());
  WaitForTasks();
}

// A pause sent while a restarted instance walks its restart road, whether before it has read the
// persisted RUNNING or after that but before replication is launched, is refused as too early and
// leaves RUNNING persisted, with replication launched as usual; once the instance is initialized,
// the same pause ends the generation and persists PAUSED.
TEST_F(PauseResume, APauseDuringARestartIsRefusedAsTooEarlyThenAcceptedOnceRunning) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  const std::string where[] = {"RestartDelay", "InitializationComplete"};
  for (const std::string& point : where) {
    SCOPED_TRACE(point);
    ASSERT_NO_FATAL_FAILURE(PersistSync(resumedata::StateRunning, phase::ChangeEventApplication));
    std::atomic<int> generations{0};
    HoldReplicationInChangeEventApplication(&generations);

    // The request arrives from the REST server's thread while the restart is held at the point.
    LabeledError early;
    bool progress_initializing = false;
    ctx_.EnableCallbackFailpoint(point, [&](quarrogo::failpoints::Failpoint&) {
      std::thread request([&] {
        early = td_->Pause(ctx_.WithAPITraceID("early"));
        progress_initializing = td_->GetProgress(ctx_)
                                    .value_or(webserver::api::Progress{})
                                    .json.find("\"state\":\"INITIALIZING\"") != std::string::npos;
      });
      request.join();
    });
    LabeledError init = td_->InitializeAndRun(ctx_);
    ctx_.DisableFailpoint(point);
    ASSERT_FALSE(init) << init.Message();
    ASSERT_TRUE(early);
    EXPECT_EQ("TandryNotInitialized", APIName(early));
    EXPECT_TRUE(progress_initializing);
    EXPECT_EQ(resumedata::StateRunning, Persisted().CurrentState);

    for (int i = 0; i < 500 && generations.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(1, generations.load());
    LabeledError err = td_->Pause(ctx_.WithAPITraceID("later"));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resumedata::StatePaused, Persisted().CurrentState);
    WaitForTasks();
    EXPECT_EQ(1, generations.load());
  }
}

}  // namespace pause_resume_test
}  // namespace tandry
