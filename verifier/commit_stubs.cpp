// The commit-time operations of the verifier facade, until they are built: each refuses with
// "not built yet" (FinalizeResult with an unsuccessful result), so that a commit with
// verification on fails loudly instead of passing unverified.

#include "verifier/verifier.h"

namespace verifier {

namespace lbl = shared::labelederror;

std::pair<tandry::VerifierComparisonResultPtr, lbl::LabeledError> Verifier::CompareDocuments(
    const tandry::tdcontext::C&, quarro::bson::Timestamp, quarro::bson::Timestamp) {
  return {nullptr, lbl::Newf("comparing documents at commit is not built yet")};
}

std::pair<tandry::VerifierComparisonResultPtr, lbl::LabeledError> Verifier::CompareMetadata(
    const tandry::tdcontext::C&, quarro::bson::Timestamp, quarro::bson::Timestamp) {
  return {nullptr, lbl::Newf("comparing metadata at commit is not built yet")};
}

tandry::VerifierFinalResult Verifier::FinalizeResult(const tandry::VerifierComparisonResultPtr&,
                                                     const tandry::VerifierComparisonResultPtr&) {
  tandry::VerifierFinalResult unsuccessful;
  unsuccessful.Success = false;
  return unsuccessful;
}

lbl::LabeledError Verifier::AnalyzeDocumentMismatches(const tandry::tdcontext::C&,
                                                      const tandry::VerifierFinalResult&) {
  return lbl::Newf("analyzing document mismatches is not built yet");
}

}  // namespace verifier
