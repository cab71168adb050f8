/*
 * Checks Iterator against hand-written byte arrays: well-formed, empty, too short, cut off and
 * with a negative length. The cases pin down which error ends a walk, that returned values point
 * into the source bytes, and that Count does not depend on how far Next has gone.
 */
#include "quarro-driver/bsoncore/iterator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace quarro::bsoncore {
namespace iterator_test {

using Bytes = std::vector<uint8_t>;

// [{"a": 1}, {}]
const Bytes kTwoDocuments = {
    0x1C, 0x00, 0x00, 0x00,  // 28 bytes
    0x03, '0',  0x00, 0x0C, 0x00, 0x00, 0x00, 0x10, 'a',  0x00, 0x01, 0x00,
    0x00, 0x00, 0x00, 0x03, '1',  0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00,
};

TEST(Iterator, WalksValuesThenEndsWithEOF) {
  Iterator it{Array(kTwoDocuments)};
  auto first = it.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->type, TypeEmbeddedDocument);
  // Offset 7 is the 4 length bytes plus type, '0' and the key's terminator.
  EXPECT_EQ(first->data.data(), kTwoDocuments.data() + 7);  // a view
  EXPECT_EQ(first->Document().Lookup("a").Int32(), 1);
  auto second = it.Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->data.size(), 5u);
  EXPECT_EQ(it.Next().error(), ErrEOF);
  // The end is sticky: asking again gives ErrEOF, not a failed read.
  EXPECT_EQ(it.Next().error(), ErrEOF);

  it.Reset();
  EXPECT_TRUE(it.Next().has_value());
  // One value has already been taken since Reset, yet Count still sees both.
  EXPECT_EQ(it.Count(), 2u);
  EXPECT_FALSE(it.Empty());
}

TEST(Iterator, EmptyShortAndCorruptLists) {
  const Bytes empty = {5, 0, 0, 0, 0};
  Iterator empty_it{Array(empty)};
  EXPECT_EQ(empty_it.Next().error(), ErrEOF);
  EXPECT_TRUE(empty_it.Empty());
  EXPECT_EQ(empty_it.Count(), 0u);
  // Empty looks only at the size, so six bytes are not empty although the declared length is 5.
  EXPECT_TRUE(Iterator{Array(Bytes{5, 0, 0, 0, 0, 0})}.Empty() == false);

  Iterator absent;
  // With no bytes at all the end check comes first, so this is ErrEOF, while the three-byte array
  // below is corrupt.
  EXPECT_EQ(absent.Next().error(), ErrEOF);
  EXPECT_EQ(absent.Count(), 0u);
  EXPECT_TRUE(absent.Documents()->empty());
  EXPECT_TRUE(absent.Empty());

  const Bytes three = {5, 0, 0};
  EXPECT_EQ(Iterator{Array(three)}.Next().error(), ErrCorruptedDocument);
  EXPECT_EQ(Iterator{Array(three)}.Count(), 0u);

  // The second element is cut short: Next fails there and stays put, Count gives 0.
  const Bytes truncated = {0x12, 0, 0, 0, 0x0A, '0', 0x00, 0x10, '1', 0x00, 0x01, 0x00};
  Iterator it{Array(truncated)};
  EXPECT_TRUE(it.Next().has_value());
  EXPECT_EQ(it.Next().error(), ErrCorruptedDocument);
  EXPECT_EQ(it.Next().error(), ErrCorruptedDocument);
  EXPECT_EQ(it.Count(), 0u);

  const Bytes negative = {0xFF, 0xFF, 0xFF, 0xFF, 0x0A, '0', 0x00, 0x00};
  // The length reads as -1, which Count rejects before it looks at the elements.
  EXPECT_EQ(Iterator{Array(negative)}.Count(), 0u);
}

TEST(IteratorDocuments, AllValuesMustBeDocuments) {
  auto docs = Iterator{Array(kTwoDocuments)}.Documents();
  ASSERT_TRUE(docs.has_value());
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].data(), kTwoDocuments.data() + 7);
  EXPECT_EQ((*docs)[1].size(), 5u);

  // Holds an empty document under "0" and an int32 under "1"; it splits properly, so only the type
  // check can fail.
  const Bytes mixed = {0x14, 0,    0,    0,   0x03, '0',  0x00, 0x05, 0, 0,
                       0,    0x00, 0x10, '1', 0x00, 0x01, 0,    0,    0, 0x00};
  auto err = Iterator{Array(mixed)}.Documents();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(),
            "invalid DocumentSequence: a non-document value was found in sequence");

  // The inner document declares 9 bytes but only 4 are present.
  const Bytes corrupt = {0x10, 0, 0, 0, 0x03, '0', 0x00, 0x09, 0, 0, 0};
  EXPECT_EQ(Iterator{Array(corrupt)}.Documents().error(), ErrCorruptedDocument);
}

}  // namespace iterator_test
}  // namespace quarro::bsoncore
