/*
 * Makes the record of a collection whose two sides disagree and renders it as a sentence and as
 * log fields. The factory turns away pairs that agree, and String relies on that: once the
 * checksums prove equal, it reports the counts without looking further. MarshalEventObject puts
 * the same sentence beside the separate fields, so the log and the operator's text cannot drift
 * apart.
 */
#include "verifier/result/checksum_mismatch.h"

#include "base/format.h"
#include "eventlog/event.h"

namespace verifier::result {

std::optional<ChecksumMismatch> NewChecksumMismatch(shared::ns::Namespace ns,
                                                    hashcomp::Sum src_checksum,
                                                    hashcomp::Sum dst_checksum,
                                                    int64_t src_doc_count, int64_t dst_doc_count) {
  // Both parts must agree: equal checksums with counts 0 and 9 still make a mismatch.
  if (src_checksum == dst_checksum && src_doc_count == dst_doc_count) return std::nullopt;
  return ChecksumMismatch(std::move(ns), src_checksum, dst_checksum, src_doc_count, dst_doc_count);
}

std::string ChecksumMismatch::String() const {
  const std::string ns = namespace_.String();
  const bool sums_differ = srcChecksum_ != dstChecksum_;
  const bool counts_differ = srcDocCount_ != dstDocCount_;
  if (sums_differ && counts_differ) {
    return base::Sprintf(
        "source and destination collection %#q have different checksums (src: %s, dst: %s) and "
        "document counts (src: %d, dst: %d)",
        ns, srcChecksum_.String(), dstChecksum_.String(), srcDocCount_, dstDocCount_);
  }
  if (sums_differ) {
    return base::Sprintf(
        "source and destination collection %#q have different checksums (src: %s, dst: %s)", ns,
        srcChecksum_.String(), dstChecksum_.String());
  }
  // Here the checksums are equal, so the counts must differ, or the factory would have made no
  // record.
  return base::Sprintf(
      "source and destination collection %#q have different document counts (src: %d, dst: %d)", ns,
      srcDocCount_, dstDocCount_);
}

// The order of these calls is the order of the keys in the log line, which the result test checks.
void ChecksumMismatch::MarshalEventObject(eventlog::Event& e) const {
  e.Str("mismatchType", ChecksumMismatchType.String());
  e.Str("namespace", namespace_.String());
  e.Str("srcChecksum", srcChecksum_.String());
  e.Str("dstChecksum", dstChecksum_.String());
  e.Int64("srcDocCount", srcDocCount_);
  e.Int64("dstDocCount", dstDocCount_);
  e.Str("mismatchDetails", String());
}

}  // namespace verifier::result
