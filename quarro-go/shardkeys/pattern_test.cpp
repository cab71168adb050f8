#include "quarro-go/shardkeys/pattern.h"

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/append.h"

namespace quarrogo::shardkeys {
namespace pattern_test {

namespace bc = quarro::bsoncore;

TEST(Pattern, FromRaw) {
  std::vector<uint8_t> key;
  const int32_t start = bc::AppendDocumentStart(key);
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
  EXPECT_EQ(copy.Elements()[1].Value().StringValue(), "hashed");
  EXPECT_EQ(std::vector<uint8_t>(copy.Raw().begin(), copy.Raw().end()), key);

  auto empty = Pattern::FromRaw({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsEmpty());
  EXPECT_FALSE(empty->ContainsID());
  EXPECT_TRUE(empty->Elements().empty());

  EXPECT_FALSE(Pattern::FromRaw({9, 0, 0, 0, 0}).has_value());
}

}  // namespace pattern_test
}  // namespace quarrogo::shardkeys
