// ChecksumMismatch: a collection whose checksum or document count differs between the two
// clusters at commit. It is the only mismatch about documents, so the result builder files its
// namespace among those the mismatch analysis walks. Made only through NewChecksumMismatch, which
// refuses a pair that agrees.

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "shared/namespace/namespace.h"
#include "verifier/hashcomp/sum.h"
#include "verifier/result/mismatch.h"

namespace verifier::result {

inline const MismatchType ChecksumMismatchType{"ChecksumMismatch"};

// What a mismatch about documents offers beside the Mismatch interface: the collection it
// concerns. Every mismatch whose HasDocumentMismatches is true implements it.
class DocumentMismatch {
 public:
  virtual ~DocumentMismatch() = default;
  virtual shared::ns::Namespace Namespace() const = 0;
};

class ChecksumMismatch final : public Mismatch, public DocumentMismatch {
 public:
  MismatchType GetMismatchType() const override { return ChecksumMismatchType; }
  bool HasDocumentMismatches() const override { return true; }
  // mismatchType, namespace, srcChecksum, dstChecksum, srcDocCount, dstDocCount, mismatchDetails.
  void MarshalEventObject(eventlog::Event& e) const override;
  void IsMismatch() const override {}
  // Names what differs: the checksums, the document counts, or both.
  std::string String() const override;
  shared::ns::Namespace Namespace() const override { return namespace_; }

  hashcomp::Sum SrcChecksum() const { return srcChecksum_; }
  hashcomp::Sum DstChecksum() const { return dstChecksum_; }
  int64_t SrcDocCount() const { return srcDocCount_; }
  int64_t DstDocCount() const { return dstDocCount_; }

 private:
  friend std::optional<ChecksumMismatch> NewChecksumMismatch(shared::ns::Namespace ns,
                                                             hashcomp::Sum src_checksum,
                                                             hashcomp::Sum dst_checksum,
                                                             int64_t src_doc_count,
                                                             int64_t dst_doc_count);
  ChecksumMismatch(shared::ns::Namespace ns, hashcomp::Sum src_checksum, hashcomp::Sum dst_checksum,
                   int64_t src_doc_count, int64_t dst_doc_count)
      : namespace_(std::move(ns)),
        srcChecksum_(src_checksum),
        dstChecksum_(dst_checksum),
        srcDocCount_(src_doc_count),
        dstDocCount_(dst_doc_count) {}

  shared::ns::Namespace namespace_;
  hashcomp::Sum srcChecksum_;
  hashcomp::Sum dstChecksum_;
  int64_t srcDocCount_ = 0;
  int64_t dstDocCount_ = 0;
};

// The mismatch of a collection whose sides differ; none when checksums and counts both agree.
std::optional<ChecksumMismatch> NewChecksumMismatch(shared::ns::Namespace ns,
                                                    hashcomp::Sum src_checksum,
                                                    hashcomp::Sum dst_checksum,
                                                    int64_t src_doc_count, int64_t dst_doc_count);

}  // namespace verifier::result
