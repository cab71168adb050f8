// Verifier: the coordinator's view of the embedded verifier, held in the coordinator's
// atomically replaced slot (Tandry::GetVerifier/SetVerifier). Only the coordinator instance
// builds one; followers never have one. The comparison and progress slots join with the
// verifier's orchestration; the slots below need nothing beyond the operation context.

#pragma once

#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

class Verifier {
 public:
  virtual ~Verifier() = default;

  // Runs verification until ctx ends or verification fails; a stop returns the cancellation.
  [[nodiscard]] virtual shared::labelederror::LabeledError Run(const tdcontext::C& ctx) = 0;
  // An error while the verifier does not yet allow a commit; null when it does.
  [[nodiscard]] virtual shared::labelederror::LabeledError IsReadyForTandryCommit() = 0;
  // Swaps source and destination after a completed run, for the reversed sync.
  virtual void PrepareForReverse() = 0;
};

}  // namespace tandry
