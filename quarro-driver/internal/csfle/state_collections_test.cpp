/*
 * Runs the name lookup on a document built with the append helpers and on two hand-written byte
 * arrays, covering a named, a mistyped, an absent and an unreadable key.
 */
#include "quarro-driver/internal/csfle/state_collections.h"

#include <gtest/gtest.h>

#include <vector>

#include "quarro-driver/bsoncore/append.h"

namespace quarro::csfle {
namespace state_collections_test {

namespace bc = quarro::bsoncore;

TEST(StateCollections, NamedDefaultedMistypedAndMalformed) {
  std::vector<uint8_t> fields;
  const int32_t at = bc::AppendDocumentStart(fields);
  bc::AppendInt32Element(fields, "escCollection", 3);
  bc::AppendStringElement(fields, "ecocCollection", "own.ecoc");
  ASSERT_FALSE(bc::AppendDocumentEnd(fields, at));

  auto ecoc = GetEncryptedStateCollectionName(fields, "orders", kEncryptedCompactionCollection);
  ASSERT_TRUE(ecoc);
  EXPECT_EQ("own.ecoc", *ecoc);
  auto esc = GetEncryptedStateCollectionName(fields, "orders", kEncryptedStateCollection);
  ASSERT_FALSE(esc);
  EXPECT_EQ("expected string for 'escCollection', got: 32-bit integer", esc.error().Message());

  // The smallest BSON document: a little-endian length of 5 that counts itself, then the closing
  // zero byte. It has no elements, so both kinds fall back.
  const std::vector<uint8_t> empty{5, 0, 0, 0, 0};
  EXPECT_EQ("enxcol_.orders.ecoc",
            GetEncryptedStateCollectionName(empty, "orders", "ecoc").value_or(""));
  EXPECT_EQ("enxcol_.orders.esc",
            GetEncryptedStateCollectionName(empty, "orders", "esc").value_or(""));

  // The length says 9 but the array holds 6 bytes, so the lookup's error is returned instead of
  // the default name.
  const std::vector<uint8_t> malformed{9, 0, 0, 0, 2, 'a'};
  EXPECT_FALSE(GetEncryptedStateCollectionName(malformed, "orders", "esc"));
}

}  // namespace state_collections_test
}  // namespace quarro::csfle
