/*
 * Tests the batch holder by checking exact bytes, counts and remaining sizes. Most cases build
 * documents of known length with DocOfSize, so that section sizes and limits can be worked out by
 * hand. The multi-batch tests follow the order the holder needs: append, check, then
 * AdvanceBatches by the returned count. Two holders over the same documents are run side by side
 * where two ways of storing or writing a batch must agree.
 */
#include "quarro-driver/driver/batches.h"

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/iterator.h"
#include "quarro-driver/driver/docs_for_test.h"

namespace quarro::driver {
namespace batches_test {

// A document of exactly n bytes (n >= 13): one string element padded to length.
std::vector<uint8_t> DocOfSize(std::size_t n) {
  // The 13 bytes around the padding are document length 4, type 1, key "s" with NUL 2, string
  // length 4, string NUL 1 and document terminator 1. A smaller n would wrap the unsigned
  // subtraction.
  const std::string pad(n - 13, 'x');
  std::vector<uint8_t> d = testing::Doc(R"({"s": ")" + pad + R"("})");
  EXPECT_EQ(d.size(), n);
  return d;
}

Batches Make(std::string id, std::vector<std::vector<uint8_t>> docs = {},
             std::optional<bool> ordered = std::nullopt) {
  Batches b;
  b.Identifier = std::move(id);
  b.Documents = std::move(docs);
  b.Ordered = ordered;
  return b;
}

// Reads a little-endian int32, as BSON stores it. The top byte is widened to unsigned before its
// shift, so a set high bit does not shift into the sign of an int.
int32_t ReadInt32(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<int32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
                              (static_cast<uint32_t>(b[at + 3]) << 24));
}

TEST(Batches, NoDocuments) {
  Batches b = Make("documents");
  std::vector<uint8_t> dst = {1, 2, 3};
  EXPECT_EQ(b.Size(), 0);
  auto seq = b.AppendBatchSequence(dst, 10, 1000);
  ASSERT_FALSE(seq);
  EXPECT_TRUE(base::Is(seq.error(), bsoncore::ErrEOF));
  auto arr = b.AppendBatchArray(dst, 10, 1000);
  ASSERT_FALSE(arr);
  EXPECT_TRUE(base::Is(arr.error(), bsoncore::ErrEOF));
  // Neither failed append may leave a partial header behind.
  EXPECT_EQ(dst, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Batches, SequenceSectionSizeCountsItselfTheIdentifierAndTheDocuments) {
  Batches b = Make("documents", {DocOfSize(20), DocOfSize(30)});
  std::vector<uint8_t> dst(16, 0xAA);  // the message so far
  auto count = b.AppendBatchSequence(dst, 10, 1000);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(dst[16], 0x01);
  // 4 for the size itself, 10 for "documents" and its NUL, and 20 + 30 for the documents make 64.
  // The kind byte at 16 stays outside the size, hence the extra 1 in the total below.
  EXPECT_EQ(ReadInt32(dst, 17), 64);
  EXPECT_EQ(dst.size(), 16u + 1 + 64);
  // The identifier follows 16 earlier bytes, the kind byte and the 4-byte size: 16 + 1 + 4 = 21.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&dst[21]), 9), "documents");
  // Appending does not advance.
  EXPECT_EQ(b.Size(), 2);
}

// Views of documents kept elsewhere make the same sections and batches as owned documents.
TEST(Batches, ViewsActAsDocuments) {
  const std::vector<std::vector<uint8_t>> docs{DocOfSize(20), DocOfSize(30), DocOfSize(20)};
  Batches owned = Make("documents", docs);
  Batches viewed = Make("documents");
  // The views point into docs, which has to stay alive and unchanged for the whole test.
  for (const auto& d : docs) viewed.Views.emplace_back(d);
  EXPECT_EQ(viewed.Size(), 3);
  // Three documents at two per batch: the first round takes 2, the second the remaining 1.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint8_t> a(10, 0xAA);
    std::vector<uint8_t> b(10, 0xAA);
    auto na = owned.AppendBatchSequence(a, 2, 10000);
    auto nb = viewed.AppendBatchSequence(b, 2, 10000);
    ASSERT_TRUE(na && nb);
    EXPECT_EQ(*na, *nb);
    EXPECT_EQ(a, b);
    std::vector<uint8_t> arr_a;
    std::vector<uint8_t> arr_b;
    // Starts at the same document as the sequence append above, since nothing has advanced yet.
    ASSERT_TRUE(owned.AppendBatchArray(arr_a, 2, 10000));
    ASSERT_TRUE(viewed.AppendBatchArray(arr_b, 2, 10000));
    EXPECT_EQ(arr_a, arr_b);
    owned.AdvanceBatches(*na);
    viewed.AdvanceBatches(*nb);
  }
  EXPECT_EQ(viewed.Size(), 0);
}

// The message in parts (section header in dst, documents as views) is byte for byte the
// assembled one, batch after batch; views adjacent in memory come out as one part.
TEST(Batches, SequenceInPartsIsTheAssembledSequence) {
  std::vector<uint8_t> buffer;  // documents 0, 1, 3 and 4 back to back
  for (std::size_t n : {20, 30, 25, 40}) {
    const std::vector<uint8_t> d = DocOfSize(n);
    buffer.insert(buffer.end(), d.begin(), d.end());
  }
  const std::vector<uint8_t> apart = DocOfSize(22);
  // Taken once buffer is complete; a later insert could reallocate it and leave the views
  // dangling.
  const std::span<const uint8_t> all(buffer);
  // Views 0 and 1 touch, and so do 3 and 4, while view 2 lies in a buffer of its own and separates
  // the pairs.
  const std::vector<std::span<const uint8_t>> views{all.subspan(0, 20), all.subspan(20, 30), apart,
                                                    all.subspan(50, 25), all.subspan(75, 40)};
  const struct {
    const char* name;
    int64_t max_count;
    int64_t total_size;
    // By count, the batches are 0 and 1 (one part), 2 and 3 (two parts), then 4. By size, 20 + 30
    // = 50 and 30 + 22 = 52 both exceed 47, so 0 and 1 go alone; 22 + 25 = 47 just fits as two
    // parts, and 40 goes last.
    std::vector<std::size_t> parts_per_batch;  // besides dst
  } cases[] = {
      {"one batch", 10, 10000, {3}},
      {"by count", 2, 10000, {1, 2, 1}},
      // 25 bytes before the documents: a batch takes at most 47 bytes of them.
      {"by size", 10, 25 + 47, {1, 1, 2, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batches assembled = Make("documents");
    Batches in_parts = Make("documents");
    assembled.Views = views;
    in_parts.Views = views;
    for (std::size_t want_parts : c.parts_per_batch) {
      std::vector<uint8_t> whole(10, 0xAA);
      std::vector<uint8_t> head(10, 0xAA);
      std::vector<std::span<const uint8_t>> parts;
      auto n_whole = assembled.AppendBatchSequence(whole, c.max_count, c.total_size);
      auto n_parts = in_parts.AppendBatchSequenceHeader(head, parts, c.max_count, c.total_size);
      ASSERT_TRUE(n_whole && n_parts);
      EXPECT_EQ(*n_whole, *n_parts);
      EXPECT_EQ(parts.size(), want_parts);
      // Appending the parts to the header rebuilds the message as a sender would put it together.
      for (std::span<const uint8_t> p : parts) head.insert(head.end(), p.begin(), p.end());
      EXPECT_EQ(head, whole);
      assembled.AdvanceBatches(*n_whole);
      in_parts.AdvanceBatches(*n_parts);
    }
    // Shows that the listed batches covered every document.
    EXPECT_EQ(in_parts.Size(), 0);
  }
}

TEST(Batches, LimitsOfCountAndSize) {
  const std::vector<uint8_t> small = DocOfSize(20);
  const std::vector<uint8_t> big = DocOfSize(100);
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> docs;
    int64_t max_count;
    // In the size-limit case, 25 + 20 + 20 = 65 meets the limit exactly and still fits. In the
    // last case 25 + 100 = 125 exceeds 60, so the smaller second document is not tried.
    int64_t total_size;  // compared with the running size, which starts at dst's length (10)
    int64_t want;
  } cases[] = {
      {"max count 1", {small, big, small}, 1, 10000, 1},
      {"count limit", {small, small, small}, 2, 10000, 2},
      {"all fit", {small, small, small}, 10, 10000, 3},
      // Sequence: 10 + 1 + 4 + 10 ("documents" and NUL) = 25 before the documents.
      {"size limit", {small, small, small}, 10, 25 + 40, 2},
      {"first too large", {big, small}, 10, 60, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Batches b = Make("documents", c.docs);
    std::vector<uint8_t> dst(10, 0xAA);
    auto count = b.AppendBatchSequence(dst, c.max_count, c.total_size);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, c.want);
    // A count of 0 is a success with dst untouched, unlike the error given when no documents
    // remain.
    if (c.want == 0) {
      EXPECT_EQ(dst, std::vector<uint8_t>(10, 0xAA));
    }
  }
  // max count 1 takes one document per batch whatever its size.
  Batches one = Make("documents", {big, small, big});
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> dst;
    auto count = one.AppendBatchArray(dst, 1, 10000);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 1);
    one.AdvanceBatches(*count);
  }
  EXPECT_EQ(one.Size(), 0);
}

TEST(Batches, ArrayKeysRestartInEachBatch) {
  std::vector<std::vector<uint8_t>> docs;
  for (int i = 0; i < 5; ++i) docs.push_back(testing::Doc(R"({"i": )" + std::to_string(i) + "}"));
  Batches b = Make("updates", docs, true);
  EXPECT_EQ(b.IsOrdered(), true);

  std::vector<uint8_t> first;
  // AppendBatchArray writes a field, so the test opens and closes the document around it.
  int32_t start = bsoncore::AppendDocumentStart(first);
  ASSERT_EQ(*b.AppendBatchArray(first, 2, 10000), 2);
  ASSERT_EQ(bsoncore::AppendDocumentEnd(first, start), nullptr);
  EXPECT_EQ(testing::Text(first),
            R"({"updates":[{"i":{"$numberInt":"0"}},{"i":{"$numberInt":"1"}}]})");
  b.AdvanceBatches(2);

  std::vector<uint8_t> second;
  start = bsoncore::AppendDocumentStart(second);
  // The limit of 10 exceeds what is left, so the batch takes documents 2 to 4, under keys that
  // start at "0" again.
  ASSERT_EQ(*b.AppendBatchArray(second, 10, 10000), 3);
  ASSERT_EQ(bsoncore::AppendDocumentEnd(second, start), nullptr);
  EXPECT_EQ(
      testing::Text(second),
      R"({"updates":[{"i":{"$numberInt":"2"}},{"i":{"$numberInt":"3"}},{"i":{"$numberInt":"4"}}]})");

  // The array form counts only the documents' own bytes after the array start.
  std::vector<uint8_t> tight;
  start = bsoncore::AppendDocumentStart(tight);
  // The opened document is 4 bytes; type byte, "updates", NUL and array length add 1 + 7 + 1 + 4,
  // giving 17. Each document is 12 bytes, so the limit is 17 + 24 = 41: two fit although their
  // type bytes and keys also take space, and a third would reach 53.
  const auto after_start = static_cast<int64_t>(tight.size() + 1 + 7 + 1 + 4);
  ASSERT_EQ(*b.AppendBatchArray(tight, 10, after_start + 2 * static_cast<int64_t>(docs[2].size())),
            2);
}

TEST(Batches, AdvancePastTheEnd) {
  Batches b = Make("deletes", {DocOfSize(20), DocOfSize(20)});
  b.AdvanceBatches(1);
  EXPECT_EQ(b.Size(), 1);
  // More than the one document left, so the position stops at the end.
  b.AdvanceBatches(5);
  EXPECT_EQ(b.Size(), 0);
  // Advancing when already at the end changes nothing.
  b.AdvanceBatches(1);
  EXPECT_EQ(b.Size(), 0);
  std::vector<uint8_t> dst;
  EXPECT_FALSE(b.AppendBatchSequence(dst, 10, 1000));
}

}  // namespace batches_test
}  // namespace quarro::driver
