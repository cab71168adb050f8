// A scriptable Verifier for the coordinator's tests: readiness, the two comparisons, the final
// result and the analysis answer what the test set, and every call is recorded. Only the tests
// include it. Calls may come from any thread; the script is set before the verifier is used.

#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "internal/tandry/verifier.h"

namespace tandry::fake_verifier {

class FakeVerifier final : public Verifier {
 public:
  // --- The script -------------------------------------------------------------------------------
  LabeledError runErr;
  bool exitAtOnce = false;  // Run returns at once without an error, as a finished verifier does
  LabeledError notReady;    // what IsReadyForTandryCommit answers
  LabeledError compareDocumentsErr;
  LabeledError compareMetadataErr;
  LabeledError analyzeErr;
  // Runs first in CompareDocuments, on the committing thread: a test may hold the comparison.
  std::function<void()> onCompareDocuments;
  VerifierFinalResult finalResult = [] {
    VerifierFinalResult r;
    r.Success = true;
    return r;
  }();

  // --- The calls seen ---------------------------------------------------------------------------
  std::vector<std::string> Calls() const {
    base::MutexLock lock(mu_);
    return calls_;
  }
  // The (source, destination) times of the last comparison.
  std::pair<quarro::bson::Timestamp, quarro::bson::Timestamp> ComparedAt() const {
    base::MutexLock lock(mu_);
    return compared_at_;
  }

  LabeledError Run(const tdcontext::C& ctx) override {
    record("Run");
    if (runErr) return runErr;
    if (exitAtOnce) return nullptr;
    ctx.Wait();
    return shared::labelederror::NewFromError(ctx.Err());
  }
  LabeledError IsReadyForTandryCommit() override {
    record("IsReadyForTandryCommit");
    return notReady;
  }
  void PrepareForReverse() override { record("PrepareForReverse"); }
  VerifierProgress Progress() override { return {}; }
  std::pair<VerifierComparisonResultPtr, LabeledError> CompareDocuments(
      const tdcontext::C&, quarro::bson::Timestamp src_ts,
      quarro::bson::Timestamp dst_ts) override {
    record("CompareDocuments", src_ts, dst_ts);
    if (onCompareDocuments) onCompareDocuments();
    if (compareDocumentsErr) return {nullptr, compareDocumentsErr};
    return {std::make_shared<VerifierComparisonResult>(), nullptr};
  }
  std::pair<VerifierComparisonResultPtr, LabeledError> CompareMetadata(
      const tdcontext::C&, quarro::bson::Timestamp src_ts,
      quarro::bson::Timestamp dst_ts) override {
    record("CompareMetadata", src_ts, dst_ts);
    if (compareMetadataErr) return {nullptr, compareMetadataErr};
    return {std::make_shared<VerifierComparisonResult>(), nullptr};
  }
  VerifierFinalResult FinalizeResult(const VerifierComparisonResultPtr&,
                                     const VerifierComparisonResultPtr&) override {
    record("FinalizeResult");
    return finalResult;
  }
  LabeledError AnalyzeDocumentMismatches(const tdcontext::C&, const VerifierFinalResult&) override {
    record("AnalyzeDocumentMismatches");
    return analyzeErr;
  }

 private:
  void record(std::string call, quarro::bson::Timestamp src = {},
              quarro::bson::Timestamp dst = {}) {
    base::MutexLock lock(mu_);
    calls_.push_back(std::move(call));
    if (src.T != 0 || dst.T != 0) compared_at_ = {src, dst};
  }

  mutable base::Mutex mu_;
  std::vector<std::string> calls_;
  std::pair<quarro::bson::Timestamp, quarro::bson::Timestamp> compared_at_;
};

}  // namespace tandry::fake_verifier
