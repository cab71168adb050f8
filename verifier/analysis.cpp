/*
 * Explains a failed comparison document by document. The entry point pairs the source and
 * destination aggregators of the reported collections, publishes the totals, opens a guard on both
 * metadata databases and then walks the pairs one after another. For a pair, two concurrent passes
 * look up one side's keys on the other side, log what is missing or different and raise the shared
 * counters. The guards have to be open before the first walk and are stopped after the last one,
 * because their result decides whether the analysis can be relied on.
 */
#include "verifier/analysis.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-go/dockeys/document_key_id.h"
#include "verifier/phase/phase.h"

namespace verifier {

namespace {

namespace bson = quarro::bson;

// Copies the key's bytes into a buffer the returned value owns, so it does not depend on the key's
// storage once this function returns.
quarrogo::dockeys::DocumentKeyID IDOf(const hashcomp::Key& key) {
  const quarro::bsoncore::Value v = key.ID();
  return quarrogo::dockeys::DocumentKeyID(bson::RawValue(
      v.type, bson::SharedBytes(std::vector<uint8_t>(v.data.begin(), v.data.end()))));
}

// Counts one document of the counted side as scanned when its handling ends, however it ends.
struct ScanCounter {
  AnalysisStats& stats;
  // The two passes over a collection are given opposite values, so a document present on both
  // sides is counted once.
  bool counted;
  ~ScanCounter() {
    if (counted) stats.docsScanned.fetch_add(1);
  }
};

// Stops the guards the way the comparisons stop theirs.
base::Error StopGuards(const CommitParts& parts, vcontext::CancelableContext& guarded,
                       quarrogo::errgroup::Group& group, const std::string& reason) {
  (void)guarded.ctx.clock().SleepFor(base::Context(), kChangeStreamExitDelay);
  parts.Logger.Debug().Msg(
      base::Sprintf("Canceling both change stream watchers because %s.", reason));
  // The cancel has to come before the Wait below: the guards run in this group, and Wait returns
  // only when its routines have ended.
  guarded.cancel(base::New(base::Sprintf("canceling change stream watchers because %s", reason)));
  // A clean stop yields no error here. Any other result means a guard failed, for instance because
  // it saw a write, and the caller returns it even when the walks themselves succeeded.
  base::Error err = group.Wait();
  if (err) {
    parts.Logger.Warn()
        .AnErr("unexpectedError", err)
        .Msg(
            "Got an unexpected error from the change stream readers that were watching for "
            "unsupported events.");
  } else {
    parts.Logger.Debug().Msg(
        "Canceled change stream readers that were watching for unsupported events. Got no error, "
        "which is expected.");
  }
  return err;
}

}  // namespace

// The totals are stored just after isActive, so a snapshot taken right at the start may still show
// 0 to scan; do not divide by them unchecked.
std::optional<AnalysisStats::Snapshot> AnalysisStats::Progress() const {
  if (!isActive.load()) return std::nullopt;
  return Snapshot{.CollectionsScanned = collsScanned.load(),
                  .CollectionsToScan = collsToScan.load(),
                  .DocumentsScanned = docsScanned.load(),
                  .DocumentsToScan = docsToScan.load()};
}

// Splitting at the first dot keeps later dots in the collection name: "db.a.b" becomes database
// "db" and collection "a.b". A text without a dot, such as "db", gets an empty collection name.
// Repeated texts collapse into one entry.
result::NamespaceSet namespacesFromTexts(const std::vector<std::string>& texts) {
  result::NamespaceSet out;
  for (const std::string& t : texts) {
    const size_t dot = t.find('.');
    if (dot == std::string::npos) {
      out.insert({t, ""});
    } else {
      out.insert({t.substr(0, dot), t.substr(dot + 1)});
    }
  }
  return out;
}

// The source pass reports documents that are missing on the destination or differ; the destination
// pass reports only those missing on the source. Together they cover all three cases without
// logging a differing document twice. Both passes can clear auditors_match, hence the atomic.
base::Error analyzeNamespace(const vcontext::Context& ctx, const CommitParts& parts,
                             AnalysisStats& stats, aggregator::HashAggregator& src,
                             aggregator::HashAggregator& dst, const FieldOrderSink& field_order) {
  std::atomic<bool> auditors_match{true};
  // The destructor counts the collection on every way out, so one whose analysis failed also shows
  // up as scanned.
  struct Scanned {
    AnalysisStats& stats;
    ~Scanned() { stats.collsScanned.fetch_add(1); }
  } scanned{stats};

  const shared::ns::Namespace ns = src.Namespace();
  const shared::ns::Namespace dst_ns = dst.Namespace();
  if (ns != dst_ns) {
    tandry::invariant::Assert(
        nullptr, false,
        "cannot analyze document mismatches for different namespaces (ha0=%s, ha1=%s)", ns.String(),
        dst_ns.String());
    return base::New("cannot analyze document mismatches for different namespaces");
  }
  const shared::logger::Logger logger =
      parts.Logger.WithComponent("document mismatch analyzer")
          .WithSubLogger([&](const eventlog::Logger& l) {
            return l.With()
                .Str("database", ns.DB)
                .Str("collection", ns.Coll)
                .Str("srcCollectionUUID", src.CollectionUUID().String())
                .Str("dstCollectionUUID", dst.CollectionUUID().String())
                .Logger();
          });

  // Both sides are prepared before either pass starts, since each pass walks one aggregator and
  // looks keys up in the other.
  src.PrepareForDocumentComparison();
  dst.PrepareForDocumentComparison();
  if (base::Error err = ctx.Failpoints()->TriggerFailpoint(ctx, "BeforeMismatchDocIteration")) {
    return err;
  }

  // A failure in one pass ends gctx and so stops the other pass too. Both lambdas hold references
  // to locals of this function, so Wait must be reached once they have been started.
  auto [group, gctx] = vcontext::NewErrgroup(ctx, parts.Logger.CoreLogger());
  // The side with more documents is the counted one, and a tie goes to the source. With 10 and 10
  // the source adds 10; with 4 and 6 the destination adds 6, which matches the larger count used
  // for docsToScan.
  const bool count_source = src.DocumentCount() >= dst.DocumentCount();
  const bool persisted = parts.Settings.EnablePersistence;

  group->Go(base::Sprintf("iterate documents from src aggregator for %s (UUID: %s) for document "
                          "comparison",
                          ns.String(), src.CollectionUUID().String()),
            [&, gctx = gctx]() -> base::Error {
              return src.ForEachDocument(
                  gctx, [&](const hashcomp::Key& key, hashcomp::Sum sum) -> base::Error {
                    // Created before the lookup so that the early returns below, a failed lookup
                    // included, still count the document.
                    ScanCounter counter{stats, count_source};
                    auto other = dst.ChecksumForKey(gctx, key);
                    if (!other) return other.error();
                    // A missing document is not handed to field_order, as there is no second
                    // version whose fields could be compared.
                    if (other->IsNone()) {
                      auditors_match = false;
                      logger.Warn().EmbedObject(IDOf(key)).Msg(
                          "The source collection has a document that does not exist in the "
                          "destination collection.");
                      return nullptr;
                    }
                    const hashcomp::Sum dst_sum = other->MustGet();
                    if (dst_sum == sum) return nullptr;
                    auditors_match = false;
                    logger.Warn()
                        .EmbedObject(IDOf(key))
                        .Str("srcChecksum", sum.String())
                        .Str("dstChecksum", dst_sum.String())
                        .Msg(std::string(
                                 "The source and destination clusters have different contents for "
                                 "this document.") +
                             (persisted ? " Note: the contents may differ solely on field-order."
                                        : " If this mismatch is purely based on field-order "
                                          "differences, this may be warn-logged later."));
                    // Only this pass files differing documents; the destination pass ignores them,
                    // so they are not filed a second time.
                    if (!persisted && field_order.Record) field_order.Record(ns, key);
                    return nullptr;
                  });
            });
  group->Go(base::Sprintf("iterate documents from dst aggregator for %s (UUID: %s) for document "
                          "comparison",
                          ns.String(), dst.CollectionUUID().String()),
            [&, gctx = gctx]() -> base::Error {
              return dst.ForEachDocument(
                  gctx, [&](const hashcomp::Key& key, hashcomp::Sum) -> base::Error {
                    ScanCounter counter{stats, !count_source};
                    auto other = src.ChecksumForKey(gctx, key);
                    if (!other) return other.error();
                    // A key found with another hash is passed over here, because the source pass
                    // already reports it.
                    if (other->IsNone()) {
                      auditors_match = false;
                      logger.Warn().EmbedObject(IDOf(key)).Msg(
                          "The destination collection has a document that does not exist in the "
                          "source collection.");
                    }
                    return nullptr;
                  });
            });
  if (base::Error err = group->Wait()) {
    return base::Wrap(err, "failed to iterate and compare aggregators");
  }
  // The result flagged this collection, yet neither pass found a difference, so its checksums and
  // its document hashes contradict each other. The error ends the whole analysis, and collections
  // later in the set are not walked.
  if (auditors_match) {
    logger.Info().Msg(
        "Every document in the collection matches, but the checksums do not. This indicates an "
        "internal problem in the verifier.");
    return base::New(
        "hash aggregators for collection seem to match, even though their checksums "
        "do not");
  }
  return nullptr;
}

base::Error AnalyzeDocumentMismatches(const base::Context& ctx, const CommitParts& parts,
                                      AnalysisStats& stats, const result::NamespaceSet& namespaces,
                                      const FieldOrderSink& field_order) {
  // Returns before any phase is forced or isActive is set, so Progress keeps reporting that no
  // analysis runs.
  if (namespaces.empty()) {
    parts.Logger.Info().Msg("Skipping analysis for document mismatches because there are none.");
    return nullptr;
  }
  ForceBothPhases(parts, phase::AnalyzingMismatches);
  struct Pair {
    shared::ns::Namespace ns;
    aggregator::HashAggregator* src;
    aggregator::HashAggregator* dst;
  };
  std::vector<Pair> pairs;
  int64_t docs_to_scan = 0;
  // All pairs are resolved before a guard opens. A missing aggregator thus fails early, and the
  // totals are complete before the first walk. The returns after Assert cover the case that it
  // does not stop the program.
  for (const shared::ns::Namespace& ns : namespaces) {
    auto [src, src_ok] = parts.Src->HashAggregatorForCollection(ns);
    auto [dst, dst_ok] = parts.Dst->HashAggregatorForCollection(ns);
    if (!src_ok || src == nullptr) {
      tandry::invariant::Assert(
          nullptr, false,
          "source hash aggregator must exist for namespace %#q with document mismatches",
          ns.String());
      return base::New("source hash aggregator is missing");
    }
    if (!dst_ok || dst == nullptr) {
      tandry::invariant::Assert(
          nullptr, false,
          "destination hash aggregator must exist for namespace %#q with document mismatches",
          ns.String());
      return base::New("destination hash aggregator is missing");
    }
    // Uses the same larger-side rule as analyzeNamespace. Collections with 10 and 10, then 4 and 6
    // documents, give 10 + 6 = 16.
    docs_to_scan += std::max(src->DocumentCount(), dst->DocumentCount());
    pairs.push_back({ns, src, dst});
  }
  stats.isActive = true;
  stats.collsToScan = static_cast<int32_t>(pairs.size());
  stats.docsToScan = docs_to_scan;

  auto [group, gctx] = vcontext::NewErrgroup(vcontext::Wrap(ctx), parts.Logger.CoreLogger());
  vcontext::CancelableContext child = vcontext::WithCancelCause(gctx);
  // Declared after group and child, so it runs before they are destroyed and ends the guards on
  // any early return. After StopGuards the group has already been waited for, and this cancel has
  // nothing left to stop.
  struct CancelOnExit {
    vcontext::CancelableContext& c;
    ~CancelOnExit() { c.cancel(base::New("document mismatch analysis completed prematurely")); }
  } cancel_on_exit{child};

  // Both guards open before the first document is read, so that a change made during the walks is
  // noticed.
  if (base::Error err = parts.Src->RejectNewMetadataEvents(child.ctx, *group)) {
    return base::Wrap(err, "error while opening the change stream on the source metadata database");
  }
  if (base::Error err = parts.Dst->RejectNewMetadataEvents(child.ctx, *group)) {
    return base::Wrap(err,
                      "error while opening the change stream on the destination metadata database");
  }
  if (base::Error err = child.ctx.Failpoints()->TriggerFailpoint(
          child.ctx, "AfterDocumentMismatchAnalysisStarted")) {
    return err;
  }
  parts.Logger.Info().Msg("Analyzing document mismatches for a failed migration.");
  for (const Pair& p : pairs) {
    if (base::Error err = analyzeNamespace(child.ctx, parts, stats, *p.src, *p.dst, field_order)) {
      // A guard that saw a change ends the group's context, and the walk then fails only with
      // the cancellation; the guard's failure is what tells the operator why.
      if (gctx.Done() && !ctx.Done()) {
        child.cancel(base::New("document mismatch analysis completed prematurely"));
        // The guard's error replaces the one from the walk. If Wait reports none, the walk's own
        // error is kept.
        if (base::Error guard = group->Wait()) err = guard;
      }
      return base::Wrap(
          err,
          base::Sprintf("failed to analyze document mismatches for namespace: %#q", p.ns.String()));
    }
  }
  // Runs once all walks have filed their documents, and before StopGuards cancels child.ctx, the
  // context it uses.
  if (!parts.Settings.EnablePersistence && field_order.Check) {
    if (base::Error err = field_order.Check(child.ctx)) {
      parts.Logger.Warn().Err(err).Msg("Could not check for field order differences.");
    }
  }
  return StopGuards(parts, child, *group, "document mismatch analysis completed");
}

}  // namespace verifier
