// The analysis of document mismatches after a failed verification. The result names only the
// collections whose checksums or counts differ; for each of them the analysis walks the document
// hashes both auditors hold (in memory, or in the metadata database with persistence), looks each
// key up on the other side and logs every document that one side lacks or that differs. Without
// persistence the differing documents also go to the field-order check, which tells apart those
// that differ only in the order of their fields. Meanwhile both auditors' metadata databases are
// guarded: a change there would make the stored hashes unreliable.
//
//   verifier::AnalysisStats stats;           // lives in the verifier; Progress reads it
//   base::Error err = verifier::AnalyzeDocumentMismatches(ctx, parts, stats,
//                                                         result.CollsWithDocMismatches(), sink);
//
// Runs on the caller's task after FinalizeResult, when both auditors have finished and their
// aggregators no longer change; per collection its two passes run as two routines.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "shared/namespace/namespace.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/comparison.h"
#include "verifier/hashcomp/key.h"
#include "verifier/result/builder.h"

namespace verifier {

// The analysis's progress counters, each kept atomically; read from any task.
class AnalysisStats {
 public:
  struct Snapshot {
    int32_t CollectionsScanned = 0;
    int32_t CollectionsToScan = 0;
    int64_t DocumentsScanned = 0;
    int64_t DocumentsToScan = 0;
  };

  // Set once an analysis has started; never cleared.
  bool IsActive() const { return isActive.load(); }
  // The four counters (each read on its own) while active; none before.
  std::optional<Snapshot> Progress() const;

  std::atomic<bool> isActive{false};
  std::atomic<int32_t> collsToScan{0};
  std::atomic<int32_t> collsScanned{0};
  std::atomic<int64_t> docsToScan{0};
  std::atomic<int64_t> docsScanned{0};
};

// The field-order comparer as the analysis uses it. Both are called only with persistence off.
struct FieldOrderSink {
  // Files a document whose hashes differ under the source collection's namespace.
  std::function<void(const shared::ns::Namespace&, const hashcomp::Key&)> Record;
  // Refetches and compares the filed documents; a failure is only logged.
  std::function<base::Error(const vcontext::Context&)> Check;
};

// Analyses every namespace of namespaces (the result's collections with document mismatches).
// Nothing to analyse: an info line and no error. Otherwise the first failure: a guard that could
// not be opened or that saw a change, a walk or lookup failure, or a collection whose hashes agree
// on both sides one by one although its checksums differ. parts.MetadataChecker and
// parts.RunGroup are not used.
[[nodiscard]] base::Error AnalyzeDocumentMismatches(const base::Context& ctx,
                                                    const CommitParts& parts, AnalysisStats& stats,
                                                    const result::NamespaceSet& namespaces,
                                                    const FieldOrderSink& field_order);

// The collections of a final result given as texts ("db.coll"); the database name ends at the
// first dot.
result::NamespaceSet namespacesFromTexts(const std::vector<std::string>& texts);

// One collection: both aggregators prepared, both passes, the verdict.
[[nodiscard]] base::Error analyzeNamespace(const vcontext::Context& ctx, const CommitParts& parts,
                                           AnalysisStats& stats, aggregator::HashAggregator& src,
                                           aggregator::HashAggregator& dst,
                                           const FieldOrderSink& field_order);

}  // namespace verifier
