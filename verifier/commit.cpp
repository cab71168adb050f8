// The facade's commit-time operations: the comparisons, the final result and the mismatch
// analysis of comparison.h and analysis.h over the pair of auditors published now. A comparison's
// builder crosses the coordinator's interface inside an opaque handle that only FinalizeResult
// opens again.

#include "base/error.h"
#include "verifier/analysis.h"
#include "verifier/comparison.h"
#include "verifier/verifier.h"

namespace verifier {

namespace lbl = shared::labelederror;

namespace {

class ComparisonHandle final : public tandry::VerifierComparisonResult {
 public:
  explicit ComparisonHandle(result::Builder b) : builder(std::move(b)) {}
  const result::Builder builder;
};

// The builder inside a handle this facade made; an empty builder for anything else (a comparison
// that returned none), so that FinalizeResult never reads a foreign handle.
const result::Builder& BuilderOf(const tandry::VerifierComparisonResultPtr& handle) {
  static const result::Builder kEmpty;
  const auto* h = dynamic_cast<const ComparisonHandle*>(handle.get());
  return h != nullptr ? h->builder : kEmpty;
}

std::pair<tandry::VerifierComparisonResultPtr, lbl::LabeledError> Handed(
    std::pair<result::Builder, base::Error> got) {
  return {std::make_shared<ComparisonHandle>(std::move(got.first)),
          got.second ? lbl::NewFromError(got.second) : nullptr};
}

}  // namespace

CommitParts Verifier::commitParts(const Sides& sides) const {
  std::optional<RunGroup> group = GetRunGroup();
  return CommitParts{.Src = sides.src.get(),
                     .Dst = sides.dst.get(),
                     .MetadataChecker = sides.metadataChecker.get(),
                     .Settings = settings_,
                     .Logger = logger_,
                     .RunGroup = group ? group->group.get() : nullptr};
}

std::pair<tandry::VerifierComparisonResultPtr, lbl::LabeledError> Verifier::CompareDocuments(
    const tandry::tdcontext::C& ctx, quarro::bson::Timestamp src_ts,
    quarro::bson::Timestamp dst_ts) {
  // The run group outlives the call: Run's group is kept until the next Run.
  const std::shared_ptr<const Sides> sides = CurrentSides();
  const vcontext::Context vctx = vcontext::Wrap(ctx).WithSettings(settings_);
  return Handed(verifier::CompareDocuments(vctx, commitParts(*sides), src_ts, dst_ts));
}

std::pair<tandry::VerifierComparisonResultPtr, lbl::LabeledError> Verifier::CompareMetadata(
    const tandry::tdcontext::C& ctx, quarro::bson::Timestamp src_ts,
    quarro::bson::Timestamp dst_ts) {
  const std::shared_ptr<const Sides> sides = CurrentSides();
  const vcontext::Context vctx = vcontext::Wrap(ctx).WithSettings(settings_);
  return Handed(verifier::CompareMetadata(vctx, commitParts(*sides), src_ts, dst_ts));
}

tandry::VerifierFinalResult Verifier::FinalizeResult(
    const tandry::VerifierComparisonResultPtr& documents,
    const tandry::VerifierComparisonResultPtr& metadata) {
  const std::shared_ptr<const Sides> sides = CurrentSides();
  const result::Result r =
      verifier::FinalizeResult(commitParts(*sides), BuilderOf(documents), BuilderOf(metadata));
  tandry::VerifierFinalResult out;
  for (const auto& [type, count] : r.MismatchReasons()) out.MismatchReasons[type.String()] = count;
  out.SrcDocCount = static_cast<int64_t>(r.SrcDocCount());
  out.DstDocCount = static_cast<int64_t>(r.DstDocCount());
  out.Success = r.IsSuccess();
  for (const shared::ns::Namespace& ns : r.CollsWithDocMismatches()) {
    out.CollectionsWithDocumentMismatches.push_back(ns.String());
  }
  return out;
}

lbl::LabeledError Verifier::AnalyzeDocumentMismatches(const tandry::tdcontext::C& ctx,
                                                      const tandry::VerifierFinalResult& final) {
  const std::shared_ptr<const Sides> sides = CurrentSides();
  const vcontext::Context vctx = vcontext::Wrap(ctx).WithSettings(settings_);
  fieldorder::Comparer& comparer = *fieldOrderComparer_;
  const FieldOrderSink sink{
      .Record = [&comparer](
                    const shared::ns::Namespace& ns,
                    const hashcomp::Key& key) { comparer.AddMismatchedID(ns.DB, ns.Coll, key); },
      .Check =
          [&comparer](const vcontext::Context& c) {
            return comparer.CheckForFieldOrderDifferences(c);
          }};
  base::Error err = verifier::AnalyzeDocumentMismatches(
      vctx, commitParts(*sides), analysisStats_,
      namespacesFromTexts(final.CollectionsWithDocumentMismatches), sink);
  return err ? lbl::NewFromError(err) : nullptr;
}

}  // namespace verifier
