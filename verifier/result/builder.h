// Builder and Result: the verification result. A Builder gathers one comparison's findings (the
// counts of mismatches by type, the collections with document mismatches, both clusters' document
// totals); the final Result combines the builders of the document and the metadata comparisons.
// The verdict rests on the mismatch counts alone: different totals never fail a result by
// themselves, because each differing collection is already counted as a mismatch.
//
//   result::Builder docs;
//   docs.AddMismatches({mismatch}).SetSrcDocCount(10).SetDstDocCount(11);
//   result::Result r = result::Builder::Combine({&docs, &metadata});
//   if (!r.IsSuccess()) ...
//
// The namespace set may be filled from several tasks at once; the counts only by the task that
// owns the builder. A Result is an immutable value.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/thread_annotations.h"
#include "shared/namespace/namespace.h"
#include "verifier/result/mismatch.h"

namespace verifier::result {

using MismatchCounts = std::map<MismatchType, int64_t>;
using NamespaceSet = std::set<shared::ns::Namespace>;

class Result {
 public:
  Result() = default;
  Result(MismatchCounts reasons, uint64_t src_doc_count, uint64_t dst_doc_count,
         NamespaceSet colls_with_doc_mismatches);

  const MismatchCounts& MismatchReasons() const { return mismatchReasons_; }
  // The count of one type; 0 when none was found.
  int64_t MismatchCount(const MismatchType& type) const;
  uint64_t SrcDocCount() const { return srcDocCount_; }
  uint64_t DstDocCount() const { return dstDocCount_; }
  // True exactly when no mismatch of any type was counted.
  bool IsSuccess() const { return isSuccess_; }
  // The collections with at least one document mismatch, sorted.
  const NamespaceSet& CollsWithDocMismatches() const { return collsWithDocMismatches_; }

 private:
  MismatchCounts mismatchReasons_;
  uint64_t srcDocCount_ = 0;
  uint64_t dstDocCount_ = 0;
  bool isSuccess_ = true;
  NamespaceSet collsWithDocMismatches_;
};

class Builder {
 public:
  Builder() = default;
  Builder(const Builder& other);
  Builder& operator=(const Builder& other);
  Builder(Builder&& other) noexcept;
  Builder& operator=(Builder&& other) noexcept;

  // Counts each mismatch under its type and files the namespace of each one about documents. A
  // mismatch about documents that does not name its collection (no DocumentMismatch) is a
  // programming error.
  Builder& AddMismatches(const std::vector<std::shared_ptr<const Mismatch>>& mismatches);
  Builder& AddMismatch(const Mismatch& mismatch);
  Builder& SetSrcDocCount(uint64_t n);
  Builder& SetDstDocCount(uint64_t n);

  uint64_t SrcDocCount() const { return srcDocCount_; }
  uint64_t DstDocCount() const { return dstDocCount_; }
  const MismatchCounts& MismatchReasons() const { return mismatchReasons_; }
  NamespaceSet CollsWithDocMismatches() const EXCLUDES(mu_);

  // The result of this builder alone.
  Result Finalize() const;
  // One result of all the builders: totals and counts summed, namespace sets united. Null
  // entries are skipped.
  static Result Combine(const std::vector<const Builder*>& builders);

 private:
  uint64_t srcDocCount_ = 0;
  uint64_t dstDocCount_ = 0;
  MismatchCounts mismatchReasons_;
  mutable base::Mutex mu_;
  NamespaceSet collsWithDocMismatches_ GUARDED_BY(mu_);
};

}  // namespace verifier::result
