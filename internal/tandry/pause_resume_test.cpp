// Pause and resume: refused requests that change nothing, and a pause that ends one replication
// generation (with the request's trace identifier in the cause), drops the verifier and persists
// PAUSED, followed by a resume that persists RUNNING and starts the next generation.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/routinestate/routinestate.h"
#include "internal/tandry/commit_fixture_for_test.h"
#include "internal/tandry/fake_verifier_for_test.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/verifier.h"
#include "shared/logger/logger.h"

namespace tandry {
namespace pause_resume_test {

using commit_fixture::APIName;
namespace phase = resumedata::phase;

// The real clock with every wait a hundredth as long: a pause's waits for the tasks of its
// generation to end (each of which first gives the task a second) take milliseconds.
class HurriedClock final : public base::Clock {
 public:
  base::Time Now() const override { return base::RealClock().Now(); }
  base::MonotonicTime Monotonic() const override { return base::RealClock().Monotonic(); }
  base::TimerHandle Schedule(base::MonotonicTime when, std::function<void()> fn) override {
    const base::MonotonicTime now = Monotonic();
    const auto wait = when > now ? (when - now) / 100 : std::chrono::nanoseconds::zero();
    return base::RealClock().Schedule(now + wait, std::move(fn));
  }
};

class PauseResume : public commit_fixture::CommitFixture {
 protected:
  // PersistSync with the verifier on: v1 mode, the start request's direction, and fake verifiers
  // from the builder (the one each build made goes to *made when given).
  void PersistSyncWithVerifier(const std::string& state,
                               std::function<void(fake_verifier::FakeVerifier&)> made = nullptr) {
    globalstate::Options opts;
    opts.VerificationMode = "v1";
    ASSERT_NO_FATAL_FAILURE(PersistSync(state, phase::ChangeEventApplication, opts));
    Run(dst_, "__qdb_internal_tandry",
        quarro::bson::D{
            {"update", "resumeData"},
            {"updates",
             quarro::bson::A{quarro::bson::D{
                 {"q", quarro::bson::D{{"_id", "coordinator"}}},
                 {"u", quarro::bson::D{{"$set", quarro::bson::D{{"directionMapping",
                                                                 quarro::bson::D{
                                                                     {"source", "cluster0"},
                                                                     {"destination", "cluster1"},
                                                                 }}}}}}}}}});
    td_->VerifierBuilderFunc = [made](const tdcontext::C&, VerifierOptions) {
      auto v = std::make_shared<fake_verifier::FakeVerifier>();
      if (made) made(*v);
      return std::pair<std::shared_ptr<Verifier>, LabeledError>(v, nullptr);
    };
  }
};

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

// The verifier and replication tasks of a generation that a pause cancels right after a resume,
// held at each step of their way: before the replication task has started the last-operation
// service, in the verifier task before it looks at its context and after it has begun, and in the
// change event application phase. Each pause ends the generation and persists PAUSED; none ends
// the process or waits for a task that has exited.
TEST_F(PauseResume, APauseRightAfterAResumePausesAtEachStep) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };
  struct Step {
    std::string failpoint;
    routinestate::RoutineState& (Tandry::*routine)() const;  // held there until it is cancelled
  };
  const Step steps[] = {
      {"ReplicateError", &Tandry::MainRoutineState},
      {"VerifierLaunch", &Tandry::VerifierRoutineState},
      {"RunVerifierFailpoint", &Tandry::VerifierRoutineState},
      {"ChangeEventApplication", &Tandry::MainRoutineState},
  };
  // The pause's waits for the tasks to end, a hundredth as long.
  HurriedClock hurried;
  const tdcontext::C pause_ctx = ctx_.WithNewWrappedCtx(base::WithClock(base::Context(), hurried))
                                     .WithAPITraceID("right-after");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.failpoint);
    ASSERT_NO_FATAL_FAILURE(PersistSyncWithVerifier(resumedata::StatePaused));
    std::vector<int> exits;
    td_->exitForFatalPath = [&](int status, std::string_view) { exits.push_back(status); };
    const size_t fatal_lines = lines_->WithMessage("Got a fatal error running Tandry.").size();
    std::atomic<int> generations{0};
    HoldReplicationInChangeEventApplication(&generations);
    ASSERT_FALSE(td_->InitializeAndRun(ctx_));

    std::atomic<bool> reached{false};
    Tandry* td = td_.get();
    ctx_.EnableCallbackFailpoint(step.failpoint, [&, td](quarrogo::failpoints::Failpoint&) {
      reached = true;
      // Goes on only once the pause has cancelled the generation.
      for (int i = 0; i < 500 && (td->*step.routine)().GetState() != routinestate::kCanceled; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    LabeledError resumed = td_->Resume(ctx_);
    ASSERT_FALSE(resumed) << resumed.Message();
    ASSERT_TRUE(wait_for([&] { return reached.load(); }));
    LabeledError err = td_->Pause(pause_ctx);
    ctx_.DisableFailpoint(step.failpoint);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resumedata::StatePaused, Persisted().CurrentState);
    EXPECT_EQ(nullptr, td_->GetVerifier());
    EXPECT_FALSE(td_->LastOpFetchingService->IsRunning());
    WaitForTasks();
    EXPECT_TRUE(exits.empty());
    EXPECT_EQ(fatal_lines, lines_->WithMessage("Got a fatal error running Tandry.").size());
  }
}

// A log on a slow disk: the line that a new generation's verifier task writes first takes a few
// milliseconds to write, as it may on a loaded host; every line still reaches the test's sink.
class SlowLaunchLineWriter final : public eventlog::Writer {
 public:
  explicit SlowLaunchLineWriter(std::shared_ptr<eventlog::Writer> sink) : sink_(std::move(sink)) {}
  eventlog::WriteResult Write(std::span<const char> p) override {
    if (std::string_view(p.data(), p.size()).find("Launching the verifier task.") !=
        std::string_view::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    return sink_->Write(p);
  }

 private:
  std::shared_ptr<eventlog::Writer> sink_;
};

// Resumes each followed at once, or after a few milliseconds, by a pause, as an operator's
// script sends them one after the other, with the verifier and the oplog monitor on: the pauses
// land in the new generation's launch (the verifier's task not yet at its first step), in its
// start and in change event application, and none of them ends the process.
TEST_F(PauseResume, AStormOfPausesAndResumesWithTheVerifierOnNeverEndsTheProcess) {
  hidden_->DisableOplogMonitor = false;
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  ASSERT_NO_FATAL_FAILURE(PersistSyncWithVerifier(resumedata::StatePaused));
  std::vector<int> exits;
  td_->exitForFatalPath = [&](int status, std::string_view) { exits.push_back(status); };
  std::atomic<int> generations{0};
  HoldReplicationInChangeEventApplication(&generations);
  ASSERT_FALSE(td_->InitializeAndRun(ctx_));

  const tdcontext::C resume_ctx =
      tdcontext::New(base::Context(), {},
                     shared::logger::NewLogger(std::make_shared<SlowLaunchLineWriter>(lines_),
                                               eventlog::TraceLevel),
                     hidden_);
  // Each pause waits for the generation's tasks to end; a hurried clock keeps those waits short.
  HurriedClock hurried;
  const tdcontext::C pause_ctx =
      ctx_.WithNewWrappedCtx(base::WithClock(base::Context(), hurried)).WithAPITraceID("storm");
  const int delays_ms[] = {0, 6, 0, 2, 0};
  for (int delay : delays_ms) {
    SCOPED_TRACE(delay);
    LabeledError resumed = td_->Resume(resume_ctx);
    ASSERT_FALSE(resumed) << resumed.Message();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    LabeledError paused = td_->Pause(pause_ctx);
    ASSERT_FALSE(paused) << paused.Message();
    EXPECT_EQ(resumedata::StatePaused, Persisted().CurrentState);
    EXPECT_EQ(nullptr, td_->GetVerifier());
  }
  WaitForTasks();
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(lines_->WithMessage("Got a fatal error running Tandry.").empty());
}

// A pause during change event application with the verifier on, ten times in a row, each
// followed by a resume: the verifier's task either still runs when the pause cancels it, or has
// already finished (and a cancellation recorded after its exit must not make the pause wait for
// an exit that has happened).
TEST_F(PauseResume, TenPausesDuringChangeEventApplicationWithTheVerifierOn) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  std::atomic<int> built{0};
  base::Mutex mu;
  fake_verifier::FakeVerifier* current = nullptr;  // owned by the coordinator while it runs
  ASSERT_NO_FATAL_FAILURE(
      PersistSyncWithVerifier(resumedata::StateRunning, [&](fake_verifier::FakeVerifier& v) {
        v.exitAtOnce = built++ % 2 == 1;
        base::MutexLock lock(mu);
        current = &v;
      }));
  std::atomic<int> generations{0};
  HoldReplicationInChangeEventApplication(&generations);
  auto wait_for = [](const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  };

  LabeledError init = td_->InitializeAndRun(ctx_);
  ASSERT_FALSE(init) << init.Message();
  for (int round = 1; round <= 10; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_for([&] { return generations.load() == round; }));
    ASSERT_TRUE(wait_for([&] {
      base::MutexLock lock(mu);
      const std::vector<std::string> calls = current->Calls();
      return std::find(calls.begin(), calls.end(), "Run") != calls.end();
    }));
    const bool finished = round % 2 == 0;
    if (finished) {
      ASSERT_TRUE(
          wait_for([&] { return td_->VerifierRoutineState().GetState() == routinestate::kDone; }));
    }
    LabeledError err = td_->Pause(ctx_.WithAPITraceID("round"));
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(resumedata::StatePaused, Persisted().CurrentState);
    EXPECT_EQ(nullptr, td_->GetVerifier());
    if (round < 10) {
      LabeledError resumed = td_->Resume(ctx_);
      ASSERT_FALSE(resumed) << resumed.Message();
    }
  }
  EXPECT_EQ(10, built.load());
  WaitForTasks();
}

}  // namespace pause_resume_test
}  // namespace tandry
