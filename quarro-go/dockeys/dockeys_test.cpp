#include "quarro-go/dockeys/dockeys.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"

namespace quarrogo::dockeys {
namespace dockeys_test {

namespace bson = quarro::bson;
using bson::A;
using bson::D;

std::vector<uint8_t> Bytes(const D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

shardkeys::Pattern PatternOf(const D& key) {
  auto p = shardkeys::Pattern::FromRaw(key.empty() ? std::vector<uint8_t>{} : Bytes(key));
  EXPECT_TRUE(p.has_value());
  return p.value_or(shardkeys::Pattern());
}

std::string KeyText(const std::vector<uint8_t>& key) {
  return quarro::bsoncore::Document(key).String();
}

TEST(ExtractDocumentKey, Keys) {
  struct Case {
    std::string name;
    D pattern, doc, want;
  };
  const Case cases[] = {
      {"empty pattern", D{}, D{{"x", int32_t{1}}, {"_id", int32_t{7}}}, D{{"_id", int32_t{7}}}},
      {"nested field and _id in the pattern", D{{"a.b", int32_t{1}}, {"_id", int32_t{1}}},
       D{{"_id", int32_t{7}}, {"a", D{{"b", int32_t{2}}}}, {"c", int32_t{3}}},
       D{{"a.b", int32_t{2}}, {"_id", int32_t{7}}}},
      {"a top-level dotted name wins", D{{"a.b", int32_t{1}}},
       D{{"_id", int32_t{7}}, {"a", D{{"b", int32_t{2}}}}, {"a.b", int32_t{5}}},
       D{{"a.b", int32_t{5}}, {"_id", int32_t{7}}}},
      {"array on the way", D{{"a.b", int32_t{1}}},
       D{{"_id", int32_t{7}}, {"a", A{D{{"b", int32_t{2}}}}}}, D{{"_id", int32_t{7}}}},
      {"scalar on the way", D{{"a.b", int32_t{1}}}, D{{"_id", int32_t{7}}, {"a", "s"}},
       D{{"_id", int32_t{7}}}},
      {"missing field", D{{"x", int32_t{1}}}, D{{"_id", "k"}, {"y", int32_t{1}}}, D{{"_id", "k"}}},
      {"pattern order, not document order", D{{"b", int32_t{1}}, {"a", "hashed"}},
       D{{"a", true}, {"_id", 1.5}, {"b", D{{"z", int32_t{1}}}}},
       D{{"b", D{{"z", int32_t{1}}}}, {"a", true}, {"_id", 1.5}}},
      {"deep path with dotted inner name", D{{"a.b.c", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"a", D{{"b.c", int32_t{9}}, {"b", D{{"c", int32_t{8}}}}}}},
       D{{"a.b.c", int32_t{9}}, {"_id", int32_t{1}}}},
      {"first of two equal keys", D{{"a", int32_t{1}}},
       D{{"_id", int32_t{1}}, {"a", int32_t{1}}, {"a", int32_t{2}}},
       D{{"a", int32_t{1}}, {"_id", int32_t{1}}}},
      {"_id in the pattern and absent from the document", D{{"_id", int32_t{1}}},
       D{{"x", int32_t{1}}}, D{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto doc = Bytes(c.doc);
    auto key = ExtractDocumentKey(PatternOf(c.pattern), quarro::bsoncore::Document(doc));
    ASSERT_TRUE(key.has_value()) << key.error().Message();
    EXPECT_TRUE(quarro::bsoncore::Document(*key).Validate().IsNil());
    EXPECT_EQ(*key, Bytes(c.want)) << KeyText(*key);
  }
}

TEST(ExtractDocumentKey, Failures) {
  const auto no_id = Bytes(D{{"x", int32_t{1}}});
  auto key = ExtractDocumentKey(PatternOf(D{{"x", int32_t{1}}}), quarro::bsoncore::Document(no_id));
  ASSERT_FALSE(key.has_value());
  EXPECT_EQ(key.error().Message(), "failed to get document _id: element not found");

  // An element that runs past the end of the document.
  std::vector<uint8_t> broken = Bytes(D{{"_id", int32_t{3}}, {"s", "text"}});
  broken[broken.size() - 10] = 0x7F;  // inside the string's length
  auto bad =
      ExtractDocumentKey(PatternOf(D{{"t", int32_t{1}}}), quarro::bsoncore::Document(broken));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to lookup path for t (_id: "))
      << bad.error().Message();

  const std::vector<uint8_t> tiny = {1, 2};
  auto tiny_key = ExtractDocumentKey(shardkeys::Pattern(), quarro::bsoncore::Document(tiny));
  ASSERT_FALSE(tiny_key.has_value());
  EXPECT_TRUE(tiny_key.error().Message().starts_with("failed to get document _id: "));
}

TEST(ExtractDocumentKey, ManyFields) {
  D pattern, doc{{"_id", int32_t{0}}}, want;
  for (int i = 0; i < 12; ++i) {
    pattern.push_back({"f" + std::to_string(i), int32_t{1}});
    doc.push_back({"f" + std::to_string(i), int32_t{i}});
    want.push_back({"f" + std::to_string(i), int32_t{i}});
  }
  want.push_back({"_id", int32_t{0}});
  const auto bytes = Bytes(doc);
  auto key = ExtractDocumentKey(PatternOf(pattern), quarro::bsoncore::Document(bytes));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, Bytes(want));
}

}  // namespace dockeys_test
}  // namespace quarrogo::dockeys
