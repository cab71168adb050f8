/*
 * Holds the table of allowed state moves and applies it to an InstanceProgress record. The checks
 * return a refused move as a labeled InvalidStateTransitionError, while TransitionState treats the
 * same refusal as a broken invariant, so a caller runs ValidateStateTransition first and
 * TransitionState after it. Both paths end in validateStateTransition, which keeps the table the
 * single source of the rules. Phase changes bypass the table and are just recorded with a
 * timestamp.
 */
#include "internal/tandry/resumedata/state.h"

#include <map>

#include "base/format.h"

namespace tandry::resumedata {
namespace le = shared::labelederror;

namespace {

const std::map<State, std::vector<State>, std::less<>>& ValidStateTransitions() {
  // Built at the first call and never deleted, so references handed out by ValidTargets stay valid
  // until the process ends.
  static const auto* table = new std::map<State, std::vector<State>, std::less<>>{
      {StateIdle, {StateRunning}},
      {StateRunning, {StatePaused, StateCommitting}},
      {StatePaused, {StateRunning}},
      {StateCommitting, {StateCommitted, StateAnalyzingFailedVerification}},
      {StateCommitted, {StateReversing}},
      {StateReversing, {StateRunning}},
      {StateAnalyzingFailedVerification, {}},
  };
  return *table;
}

// Copies the three views into owned strings, so the error may outlive the arguments.
le::LabeledError Refused(std::string_view current, std::string_view target,
                         std::string_view expected) {
  return le::NewFromError(
      base::MakeError<InvalidStateTransitionError>(State(current), State(target), State(expected)));
}

}  // namespace

const std::vector<State>& ValidTargets(std::string_view from) {
  // A static empty list, because the function returns a reference and needs an object that
  // outlives the call.
  static const std::vector<State> kNone;
  const auto& table = ValidStateTransitions();
  // The map's std::less<> compares a string_view with the keys directly, so the lookup builds no
  // temporary string.
  auto it = table.find(from);
  return it == table.end() ? kNone : it->second;
}

std::string InvalidStateTransitionError::Message() const {
  return base::Sprintf(
      "the current state: %#q is not equal to the expected current state: %#q or tandry cannot "
      "transition from: %#q to: %#q",
      current_, expected_current_, current_, target_);
}

le::LabeledError validateStateTransition(std::string_view from, std::string_view to) {
  for (const State& target : ValidTargets(from)) {
    if (target == to) return nullptr;
  }
  return Refused(from, to, from);
}

le::LabeledError InstanceProgress::ValidateStateTransition(std::string_view from,
                                                           std::string_view to) const {
  // A stale `from` is refused even when the table allows from -> to: with PAUSED current, a
  // request for RUNNING -> COMMITTING fails here.
  if (CurrentState != from) return Refused(CurrentState, to, from);
  return validateStateTransition(from, to);
}

void InstanceProgress::TransitionState(const invariant::HasLogger* ctx, std::string_view to) {
  if (ctx != nullptr) {
    if (auto log = ctx->Logger()) {
      log->Debug()
          .Str("oldState", CurrentState)
          .Str("newState", to)
          .Msg("Transitioning the state.");
    }
  }
  // Checks against the actual current state, and before either field changes.
  le::LabeledError err = validateStateTransition(CurrentState, to);
  invariant::Assert(ctx, err.IsNil(),
                    "Failed to perform state transition from %s to %s, caller should validate "
                    "state transition.",
                    CurrentState, to);
  CurrentState = State(to);
  StateTransitions.push_back(CurrentState);
}

void InstanceProgress::UpdatePhase(const invariant::HasLogger* ctx, const phase::Phase& next,
                                   const base::Clock& clock) {
  if (ctx != nullptr) {
    if (auto log = ctx->Logger()) {
      log->Debug().Msg(base::Sprintf("Updating the in-memory phase from %#q to %#q.",
                                     SyncPhase.String(), next.String()));
    }
  }
  SyncPhase = next;
  const uint32_t now = static_cast<uint32_t>(clock.Now().Unix());
  uint32_t increment = 0;
  // Compares with the last entry alone. Two changes in second 100 become (100, 0) and (100, 1),
  // and one in second 101 starts again at (101, 0).
  if (!PhaseTransitions.empty() && PhaseTransitions.back().Ts.T == now) {
    increment = PhaseTransitions.back().Ts.I + 1;
  }
  PhaseTransitions.push_back(
      PhaseTransition{next.String(), quarro::bson::Timestamp{now, increment}});
}

}  // namespace tandry::resumedata
