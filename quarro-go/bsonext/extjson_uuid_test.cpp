/*
 * Checks the UUID rewriting by comparing whole output texts. Binary() builds the compact form of
 * one binary value, which serves as input and also as the match expected inside error messages.
 * The inputs range from texts to rewrite or leave alone, through values that do not give 16 bytes,
 * to a text of several megabytes.
 */
#include "quarro-go/bsonext/extjson_uuid.h"

#include <gtest/gtest.h>

namespace quarrogo::bsonext {
namespace extjson_uuid_test {

// 16 bytes 00 11 22 ... ff.
constexpr std::string_view kUUIDBase64 = "ABEiM0RVZneImaq7zN3u/w==";
constexpr std::string_view kUUIDText = "00112233-4455-6677-8899-aabbccddeeff";

std::string Binary(std::string_view b64, std::string_view subtype) {
  return "{\"$binary\":{\"base64\":\"" + std::string(b64) + "\",\"subType\":\"" +
         std::string(subtype) + "\"}}";
}

TEST(FixUUIDsInExtJSON, Rewrites) {
  const std::string uuid = "{\"$uuid\":\"" + std::string(kUUIDText) + "\"}";
  struct Case {
    std::string name, in, want;
  };
  // In the spaced row the blank before the last brace survives because it lies outside the match.
  // The unclosed row has no closing quote after AAAA, so the matcher gives up and the text is
  // copied as it is.
  const Case cases[] = {
      {"one", "{\"ui\":" + Binary(kUUIDBase64, "04") + "}", "{\"ui\":" + uuid + "}"},
      {"spaced",
       "{\"ui\": { \"$binary\" :\n{ \"base64\" : \"" + std::string(kUUIDBase64) +
           "\" , \"subType\" : \"04\" } } }",
       "{\"ui\": " + uuid + " }"},
      {"two", "[" + Binary(kUUIDBase64, "04") + "," + Binary(kUUIDBase64, "04") + "]",
       "[" + uuid + "," + uuid + "]"},
      {"subtype 03 stays", "{\"x\":" + Binary(kUUIDBase64, "03") + "}",
       "{\"x\":" + Binary(kUUIDBase64, "03") + "}"},
      {"nothing to do", "{\"a\":1}", "{\"a\":1}"},
      {"empty", "", ""},
      {"unclosed", "{\"$binary\":{\"base64\":\"AAAA", "{\"$binary\":{\"base64\":\"AAAA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedExtJSON got = FixUUIDsInExtJSON(c.in);
    EXPECT_TRUE(got.err.IsNil()) << got.err.Message();
    EXPECT_EQ(got.text, c.want);
  }
}

TEST(FixUUIDsInExtJSON, BadValuesAreRemovedAndReported) {
  // 15 bytes, then a good one after it.
  const std::string short_b64 = "AAECAwQFBgcICQoLDA0O";
  const std::string in = "[" + Binary(short_b64, "04") + "," + Binary(kUUIDBase64, "04") + "]";
  FixedExtJSON got = FixUUIDsInExtJSON(in);
  // The bad value goes as a whole, but the comma after it is outside the match and stays.
  EXPECT_EQ(got.text, "[,{\"$uuid\":\"" + std::string(kUUIDText) + "\"}]");
  ASSERT_FALSE(got.err.IsNil());
  EXPECT_TRUE(
      got.err.Message().starts_with("failed to replace base64 UUID (" + Binary(short_b64, "04") +
                                    "): failed to parse base64 (" + short_b64 + ") as UUID"))
      << got.err.Message();

  // Two undecodable values with nothing between them, so removing both leaves an empty text.
  FixedExtJSON bad = FixUUIDsInExtJSON(Binary("!!!!", "04") + Binary("AA", "04"));
  EXPECT_EQ(bad.text, "");
  ASSERT_FALSE(bad.err.IsNil());
  // The last failure is the one reported.
  EXPECT_TRUE(bad.err.Message().starts_with("failed to replace base64 UUID (" + Binary("AA", "04") +
                                            "): failed to decode base64 (AA): "))
      << bad.err.Message();
}

TEST(FixUUIDsInExtJSON, LargeTextsInLinearTime) {
  // Megabytes of near-matches and nesting: a backtracking matcher or one recursing per character
  // would not finish or would exhaust the stack.
  std::string in;
  // Each copy matches as far as "0 and then meets an opening brace where the 4 should be, so the
  // matcher fails late every time.
  for (int i = 0; i < 100000; ++i) in += "{\"$binary\":{\"base64\":\"AAAA\",\"subType\":\"0";
  in += std::string(2 << 20, '{');
  in += "{\"$binary\":{\"base64\":\"" + std::string(1 << 20, 'A');
  // The 2,097,152 braces each start an attempt that ends at once, and the final value of 1,048,576
  // characters has no closing quote.
  FixedExtJSON got = FixUUIDsInExtJSON(in);
  EXPECT_TRUE(got.err.IsNil());
  EXPECT_EQ(got.text, in);
}

}  // namespace extjson_uuid_test
}  // namespace quarrogo::bsonext
