/*
 * Collects mismatches and document counts while an audit runs and turns one or several builders
 * into a single Result. AddMismatch counts by type and notes the namespaces whose documents
 * differ; Combine sums the counts and unites the namespaces, and Finalize is Combine over one
 * builder. The lock covers only the namespace set, while the counts are read and written without
 * it.
 */
#include "verifier/result/builder.h"

#include <utility>

#include "internal/tandry/invariant/invariant.h"
#include "verifier/result/checksum_mismatch.h"

namespace verifier::result {

// Success means that no mismatch type was recorded; differing document counts alone, say 3 and 2,
// do not change it. The test reads the member because the parameter has already been moved from,
// so mismatchReasons_ must stay declared before isSuccess_.
Result::Result(MismatchCounts reasons, uint64_t src_doc_count, uint64_t dst_doc_count,
               NamespaceSet colls_with_doc_mismatches)
    : mismatchReasons_(std::move(reasons)),
      srcDocCount_(src_doc_count),
      dstDocCount_(dst_doc_count),
      isSuccess_(mismatchReasons_.empty()),
      collsWithDocMismatches_(std::move(colls_with_doc_mismatches)) {}

int64_t Result::MismatchCount(const MismatchType& type) const {
  auto it = mismatchReasons_.find(type);
  return it == mismatchReasons_.end() ? 0 : it->second;
}

Builder::Builder(const Builder& other)
    : srcDocCount_(other.srcDocCount_),
      dstDocCount_(other.dstDocCount_),
      mismatchReasons_(other.mismatchReasons_),
      collsWithDocMismatches_(other.CollsWithDocMismatches()) {}

Builder& Builder::operator=(const Builder& other) {
  if (this == &other) return *this;
  // The other set is copied before this builder's lock is taken, so the two locks are never held
  // together and two builders assigned to each other cannot deadlock.
  NamespaceSet set = other.CollsWithDocMismatches();
  srcDocCount_ = other.srcDocCount_;
  dstDocCount_ = other.dstDocCount_;
  mismatchReasons_ = other.mismatchReasons_;
  base::MutexLock lock(mu_);
  collsWithDocMismatches_ = std::move(set);
  return *this;
}

Builder::Builder(Builder&& other) noexcept
    : srcDocCount_(other.srcDocCount_),
      dstDocCount_(other.dstDocCount_),
      mismatchReasons_(std::move(other.mismatchReasons_)) {
  base::MutexLock lock(other.mu_);
  collsWithDocMismatches_ = std::move(other.collsWithDocMismatches_);
}

Builder& Builder::operator=(Builder&& other) noexcept {
  if (this == &other) return *this;
  NamespaceSet set;
  {
    base::MutexLock lock(other.mu_);
    set = std::move(other.collsWithDocMismatches_);
  }
  srcDocCount_ = other.srcDocCount_;
  dstDocCount_ = other.dstDocCount_;
  mismatchReasons_ = std::move(other.mismatchReasons_);
  base::MutexLock lock(mu_);
  collsWithDocMismatches_ = std::move(set);
  return *this;
}

Builder& Builder::AddMismatch(const Mismatch& mismatch) {
  ++mismatchReasons_[mismatch.GetMismatchType()];
  if (!mismatch.HasDocumentMismatches()) return *this;
  const auto* about_docs = dynamic_cast<const DocumentMismatch*>(&mismatch);
  tandry::invariant::Assert(nullptr, about_docs != nullptr,
                            "mismatch of type %s has document mismatches but names no namespace",
                            mismatch.GetMismatchType().String());
  // The mismatch has already been counted by now; only its namespace is left out.
  if (about_docs == nullptr) return *this;
  base::MutexLock lock(mu_);
  collsWithDocMismatches_.insert(about_docs->Namespace());
  return *this;
}

Builder& Builder::AddMismatches(const std::vector<std::shared_ptr<const Mismatch>>& mismatches) {
  for (const auto& m : mismatches) {
    if (m) AddMismatch(*m);
  }
  return *this;
}

Builder& Builder::SetSrcDocCount(uint64_t n) {
  srcDocCount_ = n;
  return *this;
}

Builder& Builder::SetDstDocCount(uint64_t n) {
  dstDocCount_ = n;
  return *this;
}

NamespaceSet Builder::CollsWithDocMismatches() const {
  base::MutexLock lock(mu_);
  return collsWithDocMismatches_;
}

Result Builder::Finalize() const { return Combine({this}); }

Result Builder::Combine(const std::vector<const Builder*>& builders) {
  MismatchCounts reasons;
  uint64_t src = 0;
  uint64_t dst = 0;
  NamespaceSet colls;
  for (const Builder* b : builders) {
    if (b == nullptr) continue;
    src += b->srcDocCount_;
    dst += b->dstDocCount_;
    // Counts of the same type add up: 2 in one builder and 3 in another give 5.
    for (const auto& [type, n] : b->mismatchReasons_) reasons[type] += n;
    // Each call returns a new copy, so one copy is kept to make begin and end belong to the same
    // set.
    NamespaceSet mine = b->CollsWithDocMismatches();
    colls.insert(mine.begin(), mine.end());
  }
  return Result(std::move(reasons), src, dst, std::move(colls));
}

}  // namespace verifier::result
