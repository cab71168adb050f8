// Verifier: the coordinator's view of the embedded verifier, held in the coordinator's
// atomically replaced slot (Tandry::GetVerifier/SetVerifier). Only the coordinator instance
// builds one; followers never have one. The progress slots join with the verifier's
// orchestration. At commit the coordinator compares documents and then metadata at the commit
// time (source) and the destination's final time, combines both results into the final one and,
// when that one fails and the operator asked for it, has the document mismatches analysed.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/tandry/tdcontext/context.h"
#include "internal/webserver/api/web_api_error.h"
#include "quarro-driver/bson/primitive.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {

// The verifier does not allow a commit yet: one of its auditors (the source's or the
// destination's) has not reached stream hashing. Not fatal; a commit goes on past it.
class NotReadyForCommitError final : public webserver::api::WebAPIError {
 public:
  explicit NotReadyForCommitError(std::string auditor) : Auditor(std::move(auditor)) {}
  // "the <auditor> auditor has not reached the stream hashing phase"
  std::string Message() const override {
    return "the " + Auditor + " auditor has not reached the stream hashing phase";
  }
  std::string_view TypeName() const override { return "tandry.NotReadyForCommitError"; }
  bool Fatal() const override { return false; }

  const std::string Auditor;
};

// What one comparison of the verifier hands back; only the verifier that made it reads it
// again, in FinalizeResult.
class VerifierComparisonResult {
 public:
  virtual ~VerifierComparisonResult() = default;
};
using VerifierComparisonResultPtr = std::shared_ptr<const VerifierComparisonResult>;

// The combined outcome of the document and metadata comparisons.
struct VerifierFinalResult {
  // Mismatch reason -> how many mismatches of that reason were found.
  std::map<std::string, int64_t> MismatchReasons;
  int64_t SrcDocCount = 0;
  int64_t DstDocCount = 0;
  bool Success = false;
  // The namespaces ("db.coll") with at least one document mismatch.
  std::vector<std::string> CollectionsWithDocumentMismatches;
};

class Verifier {
 public:
  virtual ~Verifier() = default;

  // Runs verification until ctx ends or verification fails; a stop returns the cancellation.
  [[nodiscard]] virtual shared::labelederror::LabeledError Run(const tdcontext::C& ctx) = 0;
  // An error while the verifier does not yet allow a commit (NotReadyForCommitError while an
  // auditor has not reached stream hashing); null when it does.
  [[nodiscard]] virtual shared::labelederror::LabeledError IsReadyForTandryCommit() = 0;
  // Swaps source and destination after a completed run, for the reversed sync.
  virtual void PrepareForReverse() = 0;

  // The document comparison at src_ts on the source and dst_ts on the destination.
  [[nodiscard]] virtual std::pair<VerifierComparisonResultPtr, shared::labelederror::LabeledError>
  CompareDocuments(const tdcontext::C& ctx, quarro::bson::Timestamp src_ts,
                   quarro::bson::Timestamp dst_ts) = 0;
  // The metadata comparison at the same two times.
  [[nodiscard]] virtual std::pair<VerifierComparisonResultPtr, shared::labelederror::LabeledError>
  CompareMetadata(const tdcontext::C& ctx, quarro::bson::Timestamp src_ts,
                  quarro::bson::Timestamp dst_ts) = 0;
  // Combines the two results of this verifier's comparisons.
  virtual VerifierFinalResult FinalizeResult(const VerifierComparisonResultPtr& documents,
                                             const VerifierComparisonResultPtr& metadata) = 0;
  // Analyses and logs the document mismatches of a failed final result.
  [[nodiscard]] virtual shared::labelederror::LabeledError AnalyzeDocumentMismatches(
      const tdcontext::C& ctx, const VerifierFinalResult& result) = 0;
};

}  // namespace tandry
