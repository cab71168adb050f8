// The instance states that the operator's requests move (start, pause, resume, commit, reverse),
// the one table of allowed moves, and the in-memory record of an instance's state and phase with
// the operations that change them. Persisting a change is the caller's: it changes the record
// inside a write callback of the synced-metadata holder and names the fields in the write mask.
// The table is constant; a record is changed only under the holder's write lock.

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/reflect/type.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/webserver/api/web_api_error.h"
#include "quarro-driver/bson/primitive.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::resumedata {

// Persisted as written, in the resume document's "state".
using State = std::string;
inline const State StateIdle = "IDLE";
inline const State StateRunning = "RUNNING";
inline const State StatePaused = "PAUSED";
inline const State StateCommitting = "COMMITTING";
inline const State StateCommitted = "COMMITTED";
inline const State StateReversing = "REVERSING";
inline const State StateAnalyzingFailedVerification = "ANALYZING_FAILED_VERIFICATION";

// The states `from` may move to; empty for a state without moves and for a text that is no state.
// No state may move to itself.
const std::vector<State>& ValidTargets(std::string_view from);

// A refused move. Not fatal: the REST layer answers it and the process goes on.
class InvalidStateTransitionError final : public webserver::api::WebAPIError {
 public:
  InvalidStateTransitionError(State current, State target, State expected_current)
      : current_(std::move(current)),
        target_(std::move(target)),
        expected_current_(std::move(expected_current)) {}
  // "the current state: `RUNNING` is not equal to the expected current state: `PAUSED` or tandry
  // cannot transition from: `RUNNING` to: `RUNNING`"
  std::string Message() const override;
  std::string_view TypeName() const override { return "resumedata.InvalidStateTransitionError"; }
  bool Fatal() const override { return false; }
  const State& CurrentState() const { return current_; }
  const State& TargetState() const { return target_; }
  const State& ExpectedCurrentState() const { return expected_current_; }

 private:
  State current_;
  State target_;
  State expected_current_;
};

// None when the table allows from -> to; otherwise an InvalidStateTransitionError (current and
// expected both `from`) as a labeled error without labels.
shared::labelederror::LabeledError validateStateTransition(std::string_view from,
                                                           std::string_view to);

// One entry of the phase history ("phaseTransitions"): the phase entered and when, as (Unix
// seconds, n) where n counts the changes within that second from 0.
struct PhaseTransition {
  std::string Phase;           // "phase"
  quarro::bson::Timestamp Ts;  // "ts"
  friend bool operator==(const PhaseTransition&, const PhaseTransition&) = default;
};
TANDRY_DESCRIBED(PhaseTransition);

// The state and phase of an instance with their histories, as the resume document carries them.
// StateTransitions lists the states moved to since the document was loaded and is never persisted.
struct InstanceProgress {
  State CurrentState = StateIdle;                 // "state"
  phase::Phase SyncPhase = phase::Uninitialized;  // "syncPhase"
  std::vector<PhaseTransition> PhaseTransitions;  // "phaseTransitions"
  std::vector<State> StateTransitions;            // in memory only

  // When the current state is not `from`: InvalidStateTransitionError (current, to, expected
  // `from`). Otherwise validateStateTransition(from, to).
  shared::labelederror::LabeledError ValidateStateTransition(std::string_view from,
                                                             std::string_view to) const;

  // Moves to `to` and records it. REQUIRES: the move is allowed (callers validate first); a
  // refused move is an invariant failure that ends the process.
  void TransitionState(const invariant::HasLogger* ctx, std::string_view to);

  // Sets the phase and appends it to the history stamped with `clock`'s wall time, also when the
  // phase does not change; no order of phases is checked.
  void UpdatePhase(const invariant::HasLogger* ctx, const phase::Phase& next,
                   const base::Clock& clock = base::RealClock());

  bool ValidatePhaseChange(const phase::Phase& expected) const { return SyncPhase == expected; }

  // The phase operations, on the current phase.
  std::string_view Failpoint() const { return SyncPhase.Failpoint(); }
  bool IsDuringOrAfterCEA() const { return SyncPhase.IsDuringOrAfterCEA(); }
  bool IsBeforeCanWriteTrue() const { return SyncPhase.IsBeforeCanWriteTrue(); }
};

}  // namespace tandry::resumedata
