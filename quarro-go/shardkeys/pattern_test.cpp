/*
 * Checks that a shard-key pattern keeps its document's bytes, fields and paths, recognises a
 * top-level _id and refuses malformed input. Keys are built as real BSON, by hand in the first
 * test and through Key in later ones. The empty pattern is tested beside the others because it
 * succeeds without holding a document.
 */
#include "quarro-go/shardkeys/pattern.h"

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/append.h"

namespace quarrogo::shardkeys {
namespace pattern_test {

namespace bc = quarro::bsoncore;

TEST(Pattern, FromRaw) {
  std::vector<uint8_t> key;
  const int32_t start = bc::AppendDocumentStart(key);
  // The dot is part of one top-level field name, so the path comes back as "a.b" and counts as one
  // element.
  bc::AppendInt32Element(key, "a.b", 1);
  bc::AppendStringElement(key, "_id", "hashed");
  ASSERT_TRUE(bc::AppendDocumentEnd(key, start).IsNil());
  auto p = Pattern::FromRaw(key);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_FALSE(p->IsEmpty());
  EXPECT_TRUE(p->ContainsID());
  EXPECT_EQ(p->FieldPaths(), (std::vector<std::string>{"a.b", "_id"}));
  ASSERT_EQ(p->Elements().size(), 2u);
  const Pattern copy = *p;
  // The copy has its own list of elements, but they still view the buffer that both patterns
  // share.
  EXPECT_EQ(copy.Elements()[1].Value().StringValue(), "hashed");
  EXPECT_EQ(std::vector<uint8_t>(copy.Raw().begin(), copy.Raw().end()), key);

  auto empty = Pattern::FromRaw({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_FALSE(empty->ContainsID());
  EXPECT_TRUE(empty->Elements().empty());

  // The prefix declares nine bytes where five are given, so validation fails.
  EXPECT_FALSE(Pattern::FromRaw({9, 0, 0, 0, 0}).has_value());
}

// Builds a key with int32 values and keeps the fields in the order given, which the path checks
// rely on.
std::vector<uint8_t> Key(std::initializer_list<std::pair<std::string, int32_t>> fields) {
  std::vector<uint8_t> key;
  const int32_t start = bc::AppendDocumentStart(key);
  for (const auto& [name, v] : fields) bc::AppendInt32Element(key, name, v);
  EXPECT_TRUE(bc::AppendDocumentEnd(key, start).IsNil());
  return key;
}

TEST(Pattern, ContainsIDOnlyForATopLevelID) {
  struct Case {
    const char* name;
    std::vector<uint8_t> key;
    bool empty;
    bool has_id;
  } cases[] = {
      {"zero bytes", {}, true, false},
      {"_id among others", Key({{"a", 1}, {"_id", 1}}), false, true},
      {"dotted _id.x", Key({{"_id.x", 1}}), false, false},
      {"no _id", Key({{"a", 1}}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = NewPattern(c.key);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(p->IsEmpty(), c.empty);
    EXPECT_EQ(p->ContainsID(), c.has_id);
  }
}

TEST(Pattern, InvalidDocumentIsRefusedWithTheValidationMessage) {
  std::vector<uint8_t> truncated = Key({{"a", 1}});
  // Removing the closing zero leaves 11 bytes under a prefix that still says 12.
  truncated.pop_back();
  auto p = NewPattern(truncated);
  ASSERT_FALSE(p.has_value());
  // Only the pattern's own prefix is compared, leaving the validator's wording open.
  EXPECT_TRUE(p.error().Message().starts_with("failed to validate shard key pattern: "))
      << p.error().Message();
}

TEST(Pattern, StringAndBSONRoundTrip) {
  const std::vector<uint8_t> key = Key({{"a", 1}, {"b", 1}});
  auto p = NewPattern(key);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->String(), R"({"a": {"$numberInt":"1"},"b": {"$numberInt":"1"}})");

  auto bytes = p->MarshalBSON();
  ASSERT_TRUE(bytes.has_value());
  // The bytes must come back identical, not merely as an equivalent document.
  EXPECT_EQ(*bytes, key);

  Pattern back;
  ASSERT_TRUE(back.UnmarshalBSON(*bytes).IsNil());
  EXPECT_EQ(back.FieldPaths(), (std::vector<std::string>{"a", "b"}));

  // A failed decode leaves the pattern as it was.
  const std::vector<uint8_t> bad{9, 0, 0, 0, 0};
  EXPECT_FALSE(back.UnmarshalBSON(bad).IsNil());
  // The paths from the earlier successful decode must still be there.
  EXPECT_EQ(back.FieldPaths(), (std::vector<std::string>{"a", "b"}));

  // The empty pattern writes a readable empty document and has no text.
  auto empty = Pattern().MarshalBSON();
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (std::vector<uint8_t>{5, 0, 0, 0, 0}));
  EXPECT_EQ(Pattern().String(), "");
}

}  // namespace pattern_test
}  // namespace quarrogo::shardkeys
