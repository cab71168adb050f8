/*
 * Chooses what to do with one index through a fixed sequence of early returns over the two sides'
 * listings, where the first rule that matches wins. Both state strings and the first spec
 * comparison are filled in before any rule runs, so each result carries them, even one returned
 * beside an error. A running destination build and a defective source are dealt with first. The
 * costly step, a round trip to the destination that normalises the source spec, is reached only
 * when both sides exist and their plain comparison failed.
 */
#include "internal/tandry/indexcatalog/index_checker_decision.h"

#include "base/format.h"
#include "internal/tandry/indexcatalog/index_reader.h"
#include "internal/tandry/indexcatalog/value_text.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "shared/labelederror/label.h"

namespace tandry::indexcatalog {

namespace le = shared::labelederror;
using Category = IndexCheckerDecisionCategory;

// GetIndexDecision wraps these sentinels with the details of the index, so callers must look for
// them in the chain with base::Is and not compare the message.
const LabeledError ErrPartialIndexes =
    le::Newf(
        "tandry does not support indexes that are missing on some shards; please restart the "
        "migration after fixing the issue")
        .WithLabels(le::kNonTransientError);
const LabeledError ErrInconsistentIndexes =
    le::Newf(
        "tandry does not support indexes that have inconsistent specs across shards; please "
        "restart the migration after fixing the issue")
        .WithLabels(le::kNonTransientError);

namespace {

const char* boolYN(bool b) { return b ? "yes" : "no"; }

// Drop a destination copy when there is one; otherwise the entry is finished as dropped.
Category DropOrDoneDrop(const IndexInfo* destination) {
  return destination != nullptr ? Category::Drop : Category::DoneDrop;
}

}  // namespace

std::string String(IndexCheckerDecisionCategory category) {
  switch (category) {
    case Category::Create:
      return "Create";
    case Category::Drop:
      return "Drop";
    case Category::DoneCreate:
      return "DoneCreate";
    case Category::DoneDrop:
      return "DoneDrop";
    case Category::RetryLater:
      return "RetryLater";
  }
  return "Undefined index checker decision";
}

// The order of the tests is the precedence: an index missing on a shard and also not ready reads
// as "incomplete". The text only describes; GetIndexDecision tests the IndexInfo itself, so a
// destination shown as incomplete can still get RetryLater because its build is running.
IndexState GetIndexState(const IndexInfo* info) {
  if (info == nullptr) return IndexState(kIndexStateNonexistent);
  if (info->PartiallyExists()) return IndexState(kIndexStateIncomplete);
  if (info->HasInconsistentSpecs()) return IndexState(kIndexStateInconsistent);
  if (info->Ready) return IndexState(kIndexStateFullyExists);
  return IndexState(kIndexStateNotReady);
}

std::string IndexCheckerDecision::String() const {
  return base::Sprintf("%s (source state: %s; destination state: %s; specs match? %s)",
                       indexcatalog::String(Category), SourceState, DestinationState,
                       boolYN(SpecsMatch));
}

std::pair<IndexCheckerDecision, LabeledError> IndexDecider::GetIndexDecision(
    const tdcontext::C& ctx, const IndexInfo* source, const IndexInfo* destination) const {
  IndexCheckerDecision d;
  d.SourceState = GetIndexState(source);
  d.DestinationState = GetIndexState(destination);
  // With either side absent SpecsMatch keeps its default, so "specs match? no" then means that
  // nothing was compared.
  if (source != nullptr && destination != nullptr) {
    d.SpecsMatch = destination->SameSpecsWithoutCollModOptions(ctx, *source);
  }
  // Captures d by reference, so a category decided after sanitizing goes out with the updated
  // SpecsMatch. The error returns bypass it and leave Category at its default, Create, which is
  // why a decision that comes with an error must not be applied.
  auto decided = [&](Category c) -> std::pair<IndexCheckerDecision, LabeledError> {
    d.Category = c;
    return {d, nullptr};
  };

  // A build still running on the destination is left alone, whatever the source holds.
  if (destination != nullptr && !destination->Ready) return decided(Category::RetryLater);
  // From here on the destination copy is absent or ready, so no Drop below can hit a running
  // build.
  if (source == nullptr) return decided(DropOrDoneDrop(destination));

  if (source->PartiallyExists()) {
    // Outside commit a source index that only some shards hold is treated like one that is gone: a
    // destination copy is dropped, and without one the entry ends as DoneDrop.
    if (!DuringCommit) return decided(DropOrDoneDrop(destination));
    LabeledError err = le::Wrapf(
        ErrPartialIndexes, "index %#q (%s) is missing from shards on the source: %s", source->Name,
        internal::DocText(source->Spec, false), internal::StringsText(source->MissingFromShards));
    err.WithIndexName(source->Name);
    return {d, err};
  }
  // Tested after the missing shards, so an index with both defects is reported as partial.
  if (source->HasInconsistentSpecs()) {
    if (!DuringCommit) return decided(DropOrDoneDrop(destination));
    LabeledError err =
        le::Wrapf(ErrInconsistentIndexes,
                  "some specs for index are inconsistent across shards on the source (specs: %s)",
                  internal::DocsText(source->InconsistentOptions, false));
    err.WithIndexName(source->Name);
    return {d, err};
  }

  // The source's Ready flag is not consulted: an index still building there is created on the
  // destination all the same.
  if (destination == nullptr) return decided(Category::Create);
  // Comes before the spec comparison, so a copy whose listed spec happens to match is dropped too.
  if (destination->HasInconsistentSpecs()) return decided(Category::Drop);

  // A difference in the listing need not be a real one: a source key {title: "text"} is stored by
  // the destination as {_fts: "text", _ftsx: 1} with weights and a version added. Building the
  // source spec there and reading it back gives both sides the stored form before the verdict.
  if (!d.SpecsMatch) {
    ctx.GetLogger()
        .Info()
        .IndexName(source->Name)
        .Str("srcSpec", internal::DocText(source->Spec, false))
        .Str("dstSpec", internal::DocText(destination->Spec, false))
        .Msg(
            "The destination's index mismatches the source's specifications. Sanitizing the "
            "source's index specifications to double-check the mismatch.");
    invariant::Assert(&ctx, Destination != nullptr,
                      "the index checker has no destination client to sanitize with");
    auto [sanitized, err] = SanitizeSpec(ctx, RetrySettings, *Destination, *source);
    if (err) {
      LabeledError wrapped = le::Wrapf(err, "failed to sanitize index specification (%s)",
                                       internal::IndexInfoPlusText(*source));
      wrapped.WithIndexName(source->Name);
      return {d, wrapped};
    }
    ctx.GetLogger()
        .Info()
        .IndexName(source->Name)
        .Str("origSrcSpec", internal::DocText(source->Spec, false))
        .Str("sanitizedSrcSpec", internal::DocText(sanitized, false))
        .Msg(
            "Fetched sanitized source index by 1) creating the index in a dummy collection on "
            "the destination then 2) reading the index back.");
    // The caller's info is const and stays as listed; only the copy gets the sanitized spec.
    IndexInfo sanitized_source = *source;
    sanitized_source.Spec = std::move(sanitized);
    d.SpecsMatch = destination->SameSpecsWithoutCollModOptions(ctx, sanitized_source);
    if (!d.SpecsMatch) return decided(Category::Drop);
  }

  // The specs match by now, so a copy missing on some shards is completed by another Create and
  // not dropped first.
  if (destination->PartiallyExists()) return decided(Category::Create);
  return decided(Category::DoneCreate);
}

}  // namespace tandry::indexcatalog
