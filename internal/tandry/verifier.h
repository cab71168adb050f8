// Verifier: the coordinator's view of the embedded verifier, held in the coordinator's
// atomically replaced slot (Tandry::GetVerifier/SetVerifier). Only the coordinator instance
// builds one; followers never have one. The comparison and progress slots join with the
// verifier's orchestration; the slots below need nothing beyond the operation context.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "internal/tandry/tdcontext/context.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

// One side's verification progress as the verifier reports it; absent values are unknown.
struct VerifierClusterProgress {
  std::optional<uint64_t> EstimatedDocumentCount;
  std::optional<uint64_t> HashedDocumentCount;
  std::optional<int64_t> LagTimeSeconds;
  std::string Phase;
  std::optional<int64_t> ScannedCollectionCount;
  std::optional<int64_t> TotalCollectionCount;
};

// The counters of a running document mismatch analysis.
struct VerifierAnalysisProgress {
  int64_t CollectionsScanned = 0;
  int64_t CollectionsToScan = 0;
  int64_t DocumentsScanned = 0;
  int64_t DocumentsToScan = 0;
};

struct VerifierProgress {
  VerifierClusterProgress Src;
  VerifierClusterProgress Dst;
  // Present once a mismatch analysis has started.
  std::optional<VerifierAnalysisProgress> Analysis;
};

class Verifier {
 public:
  virtual ~Verifier() = default;

  // Runs verification until ctx ends or verification fails; a stop returns the cancellation.
  [[nodiscard]] virtual shared::labelederror::LabeledError Run(const tdcontext::C& ctx) = 0;
  // An error while the verifier does not yet allow a commit; null when it does.
  [[nodiscard]] virtual shared::labelederror::LabeledError IsReadyForTandryCommit() = 0;
  // Both sides' progress now; any thread.
  [[nodiscard]] virtual VerifierProgress Progress() = 0;
  // Swaps source and destination after a completed run, for the reversed sync.
  virtual void PrepareForReverse() = 0;
};

}  // namespace tandry
