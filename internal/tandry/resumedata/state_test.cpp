/*
 * Tests the state table, the record's own check of its current state, the recording of moves and
 * the stamping of phases. The table test compares validateStateTransition with a separately
 * written list of allowed pairs, so a change to the table needs the same change here. The other
 * tests work on a fresh InstanceProgress, pass a null context to skip logging, and use a manual
 * clock where time matters.
 */
#include "internal/tandry/resumedata/state.h"

#include <gtest/gtest.h>

#include "base/manual_clock.h"

namespace tandry::resumedata {
namespace state_test {

// The table test runs over this list squared, so a new state is covered only once it is added
// here.
const State kAll[] = {StateIdle,
                      StateRunning,
                      StatePaused,
                      StateCommitting,
                      StateCommitted,
                      StateReversing,
                      StateAnalyzingFailedVerification};

// Seven states give 49 ordered pairs, of which the 8 listed must pass and the other 41, self moves
// included, must be refused with the full error.
TEST(validateStateTransition, Table) {
  const std::vector<std::pair<State, State>> allowed = {
      {StateIdle, StateRunning},         {StateRunning, StatePaused},
      {StateRunning, StateCommitting},   {StatePaused, StateRunning},
      {StateCommitting, StateCommitted}, {StateCommitting, StateAnalyzingFailedVerification},
      {StateCommitted, StateReversing},  {StateReversing, StateRunning},
  };
  for (const State& from : kAll) {
    for (const State& to : kAll) {
      SCOPED_TRACE(from + " -> " + to);
      const bool want =
          std::find(allowed.begin(), allowed.end(), std::pair(from, to)) != allowed.end();
      shared::labelederror::LabeledError err = validateStateTransition(from, to);
      EXPECT_EQ(err.IsNil(), want);
      if (!want) {
        const auto* refused = base::As<InvalidStateTransitionError>(err.ToError());
        ASSERT_NE(refused, nullptr);
        EXPECT_EQ(refused->CurrentState(), from);
        EXPECT_EQ(refused->ExpectedCurrentState(), from);
        EXPECT_EQ(refused->TargetState(), to);
        EXPECT_FALSE(refused->Fatal());
      }
    }
  }
  // A text that is no state has no entry in the table, so no target is allowed from it.
  for (const State& to : kAll) EXPECT_FALSE(validateStateTransition("", to).IsNil());
  EXPECT_TRUE(ValidTargets(StateAnalyzingFailedVerification).empty());
}

TEST(ValidateStateTransition, ChecksTheCurrentStateFirst) {
  InstanceProgress p;
  p.CurrentState = StatePaused;
  // The move RUNNING -> PAUSED is in the table, so the refusal can come only from the mismatch
  // with the current state. The message therefore names PAUSED as current and RUNNING as expected.
  shared::labelederror::LabeledError err = p.ValidateStateTransition(StateRunning, StatePaused);
  ASSERT_FALSE(err.IsNil());
  EXPECT_EQ(err.Message(),
            "the current state: `PAUSED` is not equal to the expected current state: `RUNNING` or "
            "tandry cannot transition from: `PAUSED` to: `PAUSED`");
  EXPECT_TRUE(p.ValidateStateTransition(StatePaused, StateRunning).IsNil());
  EXPECT_FALSE(p.ValidateStateTransition(StatePaused, StatePaused).IsNil());
}

TEST(TransitionState, MovesAndRecords) {
  InstanceProgress p;
  p.TransitionState(nullptr, StateRunning);
  p.TransitionState(nullptr, StatePaused);
  EXPECT_EQ(p.CurrentState, StatePaused);
  EXPECT_EQ(p.StateTransitions, (std::vector<State>{StateRunning, StatePaused}));
}

TEST(TransitionState, RefusedMoveIsAnInvariantFailure) {
  std::vector<std::string> fatal;
  // The replacement records the message instead of ending the process. It captures a local by
  // reference, so it is removed below before that local goes out of scope.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal.emplace_back(msg); });
  InstanceProgress p;
  p.TransitionState(nullptr, StateCommitted);
  invariant::SetFatalFuncForTest(nullptr);
  ASSERT_EQ(fatal.size(), 1u);
}

// The changes fall at 0 s, 0.4 s, 1.1 s and 1.1 s after the start. The first two share a second
// and get increments 0 and 1, and the next two share the following second and get 0 and 1 again.
TEST(UpdatePhase, StampsCountWithinOneSecond) {
  base::ManualClock clock(base::Time::Unix(1'700'000'000, 0));
  InstanceProgress p;
  p.UpdatePhase(nullptr, phase::CollectionCopy, clock);
  clock.Advance(base::Duration(400'000'000));
  p.UpdatePhase(nullptr, phase::CollectionCopy, clock);  // the same phase is recorded again
  clock.Advance(base::Duration(700'000'000));
  p.UpdatePhase(nullptr, phase::ChangeEventApplication, clock);
  p.UpdatePhase(nullptr, phase::WaitingForCommitComplete, clock);
  EXPECT_EQ(p.SyncPhase, phase::WaitingForCommitComplete);
  EXPECT_TRUE(p.ValidatePhaseChange(phase::WaitingForCommitComplete));
  EXPECT_FALSE(p.ValidatePhaseChange(phase::CollectionCopy));
  EXPECT_EQ(p.PhaseTransitions, (std::vector<PhaseTransition>{
                                    {"collection copy", {1'700'000'000, 0}},
                                    {"collection copy", {1'700'000'000, 1}},
                                    {"change event application", {1'700'000'001, 0}},
                                    {"waiting for commit to complete", {1'700'000'001, 1}},
                                }));
  EXPECT_EQ(p.Failpoint(), "WaitingForCommitComplete");
  EXPECT_TRUE(p.IsBeforeCanWriteTrue());
}

}  // namespace state_test
}  // namespace tandry::resumedata
