// VerifierStub: a Verifier whose every call succeeds at once (Run returns, the verifier is ready,
// the comparisons find nothing, the final result is a success). Tests derive from it and override
// only what they script. Only the tests include it.

#pragma once

#include <memory>
#include <utility>

#include "internal/tandry/verifier.h"

namespace tandry::verifier_stub {

class VerifierStub : public Verifier {
 public:
  shared::labelederror::LabeledError Run(const tdcontext::C&) override { return nullptr; }
  shared::labelederror::LabeledError IsReadyForTandryCommit() override { return nullptr; }
  VerifierProgress Progress() override { return {}; }
  void PrepareForReverse() override {}
  std::pair<VerifierComparisonResultPtr, shared::labelederror::LabeledError> CompareDocuments(
      const tdcontext::C&, quarro::bson::Timestamp, quarro::bson::Timestamp) override {
    return {std::make_shared<VerifierComparisonResult>(), nullptr};
  }
  std::pair<VerifierComparisonResultPtr, shared::labelederror::LabeledError> CompareMetadata(
      const tdcontext::C&, quarro::bson::Timestamp, quarro::bson::Timestamp) override {
    return {std::make_shared<VerifierComparisonResult>(), nullptr};
  }
  VerifierFinalResult FinalizeResult(const VerifierComparisonResultPtr&,
                                     const VerifierComparisonResultPtr&) override {
    VerifierFinalResult r;
    r.Success = true;
    return r;
  }
  shared::labelederror::LabeledError AnalyzeDocumentMismatches(
      const tdcontext::C&, const VerifierFinalResult&) override {
    return nullptr;
  }
};

}  // namespace tandry::verifier_stub
