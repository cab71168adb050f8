/*
 * Sorts the server errors of an insert by their codes. An error made up wholly of
 * document-constraint codes is logged and reported as handled, duplicate-key exceptions are folded
 * into one accumulated error, and an exception holding both kinds is divided so that each half can
 * go down its own path. The split and the index lookup answer with no value when the error does
 * not have the shape they need. The constraint code set is the only shared state, and it is built
 * once.
 */
#include "internal/tandry/bulkinserter/write_errors.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-go/quarroext/error_codes.h"
#include "quarro-go/truncate/truncate.h"
#include "shared/logger/user_data.h"
#include "shared/tderror/tderror.h"

namespace tandry::bulkinserter {

namespace {

namespace qe = quarrogo::quarroext;

const qe::ErrorCodeSet& ConstraintCodes() {
  // Built on first use, under the language's guarantee for static locals, and never freed, so it
  // stays readable during process exit.
  static const auto* codes = [] {
    std::vector<qe::ErrorCode> list = shared::tderror::DocumentConstraintErrorCodes();
    return new qe::ErrorCodeSet(list.begin(), list.end());
  }();
  return *codes;
}

// An empty exception, printed for its type name in the invariant messages.
const base::Error& BulkWriteExceptionKind() {
  static const auto* kind = new base::Error(std::make_shared<quarro::BulkWriteException>());
  return *kind;
}

bool IsConstraintCode(int64_t code) { return ConstraintCodes().contains(qe::ErrorCode(code)); }

// err's labels and metadata over bwe.
LabeledError Over(const LabeledError& err, quarro::BulkWriteException bwe) {
  // Wraps the new exception directly, so err's labels and metadata carry over but its chain of
  // wrapped errors does not.
  return shared::labelederror::MakeLabeledError(
      base::Error(std::make_shared<quarro::BulkWriteException>(std::move(bwe))), err.Labels(),
      err.GetMetadata());
}

// The _id texts of the documents the write errors name, for the log line.
std::vector<std::string> DroppedIDs(const quarro::BulkWriteException& bwe,
                                    std::span<const quarro::bson::Raw> batch) {
  std::vector<std::string> ids;
  for (const quarro::BulkWriteError& e : bwe.write_errors) {
    const int64_t at = e.write_error.index;
    // An index outside batch is skipped, so an empty batch yields no ids and the list may be
    // shorter than the dropped count.
    if (at < 0 || static_cast<size_t>(at) >= batch.size()) continue;
    quarro::bson::RawValue id = batch[static_cast<size_t>(at)].Lookup("_id");
    ids.push_back(quarrogo::truncate::TruncateText(id.String()));
  }
  return ids;
}

}  // namespace

bool findAndHandleSimpleDocConstraintErr(const tdcontext::C& ctx, const std::string& db_name,
                                         const std::string& coll_name, const LabeledError& err,
                                         std::span<const quarro::bson::Raw> batch) {
  if (!err || !shared::tderror::IsServerError(err)) return false;
  const qe::ErrorCodeSet codes = qe::ErrorCodesFromError(err);
  // Without this check an error with no codes would pass the loop below and be dropped.
  if (codes.empty()) return false;
  for (const qe::ErrorCode& c : codes) {
    // One foreign code is enough to keep the whole error: 16755 beside 11000 returns false, and
    // nothing is logged.
    if (!ConstraintCodes().contains(c)) return false;
  }
  // Warn, not debug: the documents are left out of the destination.
  shared::logger::Event e = ctx.GetLogger().Warn();
  e.Database(db_name).Collection(coll_name).HandledError(err);
  if (const auto* bwe = base::As<quarro::BulkWriteException>(err)) {
    e.Int("numDroppedDocuments", static_cast<int64_t>(bwe->write_errors.size()));
    if (shared::logger::CanLogUserData()) {
      std::vector<std::string> ids = DroppedIDs(*bwe, batch);
      if (!ids.empty()) e.Strs("droppedDocumentIDs", ids);
    }
  }
  e.Msg("Ignoring document constraint during bulk insertion.");
  return true;
}

LabeledError appendDuplicateKeyErrors(const tdcontext::C& ctx, const LabeledError& accumulated,
                                      const LabeledError& new_err) {
  const auto* added = base::As<quarro::BulkWriteException>(new_err);
  // Checked before the empty-accumulator case, so even the first error of a run must be a bulk
  // write exception.
  if (added == nullptr) {
    invariant::Assert(&ctx, false, "new duplicate key error (%+v) must be a %T, not a %T",
                      new_err.ToError(), BulkWriteExceptionKind(), new_err.Cause());
    return new_err;
  }
  if (!accumulated) return new_err;
  const auto* held = base::As<quarro::BulkWriteException>(accumulated);
  if (held == nullptr) {
    invariant::Assert(&ctx, false, "accumulated duplicate key error (%+v) must be a %T, not a %T",
                      accumulated.ToError(), BulkWriteExceptionKind(), accumulated.Cause());
    return new_err;
  }
  // Errors are immutable values: the merged exception is a new one.
  quarro::BulkWriteException merged = *held;
  // Indexes are copied as they are, each relative to its own batch: merging index 0 with indexes 0
  // and 1 gives 0, 0, 1. They no longer point into any single batch.
  merged.write_errors.insert(merged.write_errors.end(), added->write_errors.begin(),
                             added->write_errors.end());
  // This changes the error behind the caller's accumulated handle, so the caller sees the merged
  // list there as well as in the return value.
  accumulated.WithError(base::Error(std::make_shared<quarro::BulkWriteException>(merged)));
  return accumulated;
}

std::optional<MixedWriteErrors> SplitDuplicateAndConstraintErrors(const LabeledError& err) {
  const auto* bwe = err ? base::As<quarro::BulkWriteException>(err) : nullptr;
  // Both halves start as copies of the exception, so a write concern error would end up in each of
  // them; such an error is not split.
  if (bwe == nullptr || bwe->write_concern_error || bwe->write_errors.empty()) return std::nullopt;
  quarro::BulkWriteException dups = *bwe;
  quarro::BulkWriteException constraints = *bwe;
  dups.write_errors.clear();
  constraints.write_errors.clear();
  for (const quarro::BulkWriteError& e : bwe->write_errors) {
    (IsConstraintCode(e.write_error.code) ? constraints : dups).write_errors.push_back(e);
  }
  // Codes 11000, 16755, 11000 give duplicates with indexes 0 and 2 and constraints with index 1.
  // If either side is empty there is no mix to split.
  if (dups.write_errors.empty() || constraints.write_errors.empty()) return std::nullopt;
  MixedWriteErrors out{Over(err, std::move(dups)), Over(err, std::move(constraints))};
  // The duplicates side took every code that is not a constraint, so this check turns away a mix
  // that holds a third kind.
  if (!shared::tderror::IsSimpleDuplicateKeyError(out.duplicates)) return std::nullopt;
  return out;
}

std::optional<size_t> FirstWriteErrorIndex(const LabeledError& err) {
  const auto* bwe = err ? base::As<quarro::BulkWriteException>(err) : nullptr;
  if (bwe == nullptr || bwe->write_errors.empty()) return std::nullopt;
  const int64_t at = bwe->write_errors.front().write_error.index;
  // A negative index would become a huge value in the cast to size_t.
  if (at < 0) return std::nullopt;
  return static_cast<size_t>(at);
}

}  // namespace tandry::bulkinserter
