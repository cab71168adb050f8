/*
 * Splits a write's documents into batches under a count and a byte limit, and writes each batch as
 * a document sequence or a BSON array. The appends start at offset_ and leave it alone, so
 * repeating one with the same limits before AdvanceBatches takes the same documents. The two
 * sequence forms have fitting count first and then write; the array form writes while it counts
 * and takes its start back when nothing fits.
 */
#include "quarro-driver/driver/batches.h"

#include <string>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/iterator.h"

namespace quarro::driver {

void Batches::AdvanceBatches(int64_t n) {
  const auto count = static_cast<int64_t>(total());
  // Compares n with what is left instead of adding first, so a huge n cannot overflow. With 2
  // documents and offset_ 1, n = 5 gives 5 >= 1 and offset_ becomes 2.
  offset_ = n >= count - offset_ ? count : offset_ + n;
}

int64_t Batches::Size() const {
  const auto count = static_cast<int64_t>(total());
  return offset_ >= count ? 0 : count - offset_;
}

std::pair<int64_t, std::size_t> Batches::fitting(std::size_t dst_size, std::size_t header,
                                                 int64_t max_count, int64_t total_size) const {
  // The bytes ahead of the documents count against the limit. With 10 in dst and a header of 15, a
  // total_size of 65 takes two 20-byte documents (45, then exactly 65) and refuses a third.
  auto running = static_cast<int64_t>(dst_size + header);
  std::size_t bytes = 0;
  int64_t count = 0;
  for (std::size_t i = static_cast<std::size_t>(offset_); i < total() && count < max_count; ++i) {
    const std::size_t n = at(i).size();
    // Stops at the first document that does not fit; skipping it for a smaller one would break the
    // statement order.
    if (running + static_cast<int64_t>(n) > total_size) break;
    running += static_cast<int64_t>(n);
    bytes += n;
    ++count;
  }
  return {count, bytes};
}

std::size_t Batches::appendSequenceStart(std::vector<uint8_t>& dst) const {
  dst.push_back(0x01);
  // Taken after the kind byte, which the section size does not count.
  const std::size_t size_index = dst.size();
  bsoncore::AppendInt32(dst, 0);
  dst.insert(dst.end(), Identifier.begin(), Identifier.end());
  dst.push_back(0x00);
  return size_index;
}

base::Result<int64_t> Batches::AppendBatchSequence(std::vector<uint8_t>& dst, int64_t max_count,
                                                   int64_t total_size) {
  if (Size() == 0) return std::unexpected(bsoncore::ErrEOF);
  const std::size_t start = dst.size();
  const std::size_t header = 1 + 4 + Identifier.size() + 1;
  // The documents that fit, counted first, so the message grows once (a batch can be tens of
  // megabytes; growing it document by document would copy it again at every doubling).
  const auto [count, bytes] = fitting(start, header, max_count, total_size);
  // Returns before dst is touched, as the caller expects of a count of 0.
  if (count == 0) return 0;
  dst.reserve(start + header + bytes);
  const std::size_t size_index = appendSequenceStart(dst);
  const auto end = static_cast<std::size_t>(offset_ + count);
  for (auto i = static_cast<std::size_t>(offset_); i < end; ++i) {
    const std::span<const uint8_t> doc = at(i);
    dst.insert(dst.end(), doc.begin(), doc.end());
  }
  const auto section_size = static_cast<int32_t>(dst.size() - size_index);
  bsoncore::UpdateLength(dst, static_cast<int32_t>(size_index), section_size);
  return count;
}

base::Result<int64_t> Batches::AppendBatchSequenceHeader(
    std::vector<uint8_t>& dst, std::vector<std::span<const uint8_t>>& documents, int64_t max_count,
    int64_t total_size) {
  if (Size() == 0) return std::unexpected(bsoncore::ErrEOF);
  const std::size_t header = 1 + 4 + Identifier.size() + 1;
  const auto [count, bytes] = fitting(dst.size(), header, max_count, total_size);
  if (count == 0) return 0;
  const std::size_t size_index = appendSequenceStart(dst);
  const auto end = static_cast<std::size_t>(offset_ + count);
  for (auto i = static_cast<std::size_t>(offset_); i < end; ++i) {
    const std::span<const uint8_t> doc = at(i);
    // Only a view starting exactly where the last one ends is merged, so the concatenated bytes
    // stay the same.
    if (!documents.empty() && documents.back().data() + documents.back().size() == doc.data()) {
      documents.back() =
          std::span<const uint8_t>(documents.back().data(), documents.back().size() + doc.size());
    } else {
      documents.push_back(doc);
    }
  }
  // The documents are not in dst here, so their bytes are added to the size.
  const auto section_size = static_cast<int32_t>(dst.size() - size_index + bytes);
  bsoncore::UpdateLength(dst, static_cast<int32_t>(size_index), section_size);
  return count;
}

base::Result<int64_t> Batches::AppendBatchArray(std::vector<uint8_t>& dst, int64_t max_count,
                                                int64_t total_size) {
  if (Size() == 0) return std::unexpected(bsoncore::ErrEOF);
  const std::size_t start = dst.size();
  const int32_t array_index = bsoncore::AppendArrayElementStart(dst, Identifier);

  auto running = static_cast<int64_t>(dst.size());
  int64_t count = 0;
  for (auto i = static_cast<std::size_t>(offset_); i < total() && count < max_count; ++i) {
    const std::span<const uint8_t> doc = at(i);
    running += static_cast<int64_t>(doc.size());
    if (running > total_size) break;
    // Keyed by count, not i, so keys restart at "0" in each batch.
    bsoncore::AppendDocumentElement(dst, std::to_string(count), doc);
    ++count;
  }
  if (count == 0) {
    // Takes back the array start written above, leaving dst as it came.
    dst.resize(start);
    return 0;
  }
  if (base::Error err = bsoncore::AppendArrayEnd(dst, array_index)) return std::unexpected(err);
  return count;
}

}  // namespace quarro::driver
