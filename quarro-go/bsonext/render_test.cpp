#include "quarro-go/bsonext/render.h"

#include <gtest/gtest.h>

#include "base/panic_for_test.h"
#include "quarro-driver/bson/document.h"

namespace quarrogo::bsonext {
namespace render_test {

namespace bson = quarro::bson;

// A document whose text is exactly n bytes: {"s": "xxx..."} is 9 bytes plus the string.
std::vector<uint8_t> DocOfTextSize(size_t n) {
  auto bytes = bson::Marshal(bson::D{{"s", std::string(n - 9, 'x')}});
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<uint8_t>{});
}

TEST(BSONToShortRawJSON, CapsAt1024Bytes) {
  const auto exact = DocOfTextSize(1024);
  const quarro::bsoncore::Document doc(exact);
  ASSERT_EQ(BSONToJSONBytes(doc).size(), 1024u);
  EXPECT_EQ(BSONToShortRawJSON(doc), BSONToJSONBytes(doc));

  const auto over = DocOfTextSize(1025);
  const quarro::bsoncore::Document big(over);
  auto got = BSONToShortRawJSON(big);
  ASSERT_TRUE(got.has_value());
  const std::string text = BSONToJSONBytes(big);
  // The first 1024 bytes (the text up to its closing quote), escaped as a JSON string, then "...".
  std::string want = "{\"truncated\":\"{\\\"s\\\": \\\"" + std::string(1016, 'x') + "\\\"...\"}";
  EXPECT_EQ(*got, want);
}

TEST(BSONToShortRawJSON, CutCharacterBecomesReplacement) {
  // 1023 bytes of text, then a two-byte character that the cut splits.
  std::string s = std::string(1023 - 7, 'x') + "\xC3\xA9yy";
  auto bytes = bson::Marshal(bson::D{{"s", s}});
  ASSERT_TRUE(bytes.has_value());
  auto got = BSONToShortRawJSON(quarro::bsoncore::Document(*bytes));
  ASSERT_TRUE(got.has_value());
  EXPECT_NE(got->find("\\ufffd...\"}"), std::string::npos) << got->substr(got->size() - 20);
}

TEST(BSONToShortRawJSON, Values) {
  auto bytes = bson::MarshalValue(bson::Value(int32_t{5}));
  ASSERT_TRUE(bytes.has_value());
  const quarro::bsoncore::Value v{bytes->first, bytes->second};
  EXPECT_EQ(BSONToShortRawJSON(v), BSONToJSONBytes(v));
}

TEST(UnixToUTCTime, Seconds) {
  EXPECT_EQ(UnixToUTCTime(0).Unix(), 0);
  EXPECT_EQ(UnixToUTCTime(4294967295u).Unix(), 4294967295);
}

TEST(MustMarshal, EncodesOrStops) {
  bson::Raw raw = MustMarshal(bson::D{{"a", int32_t{1}}});
  EXPECT_EQ(raw.Lookup("a").Int32(), 1);
  bson::RawValue v = ConvertToRawValue(bson::Value("x"));
  EXPECT_EQ(v.StringValue(), "x");
  auto fatal = base::CatchFatalForTest([] { (void)MustMarshal(bson::D::Nil()); });
  ASSERT_TRUE(fatal.has_value());
  EXPECT_TRUE(fatal->message().starts_with("failed to marshal ")) << fatal->message();
}

}  // namespace render_test
}  // namespace quarrogo::bsonext
