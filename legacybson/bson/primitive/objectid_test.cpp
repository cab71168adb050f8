/*
 * Checks the identifier's hexadecimal, text and JSON forms and its embedded time. Most failure
 * cases start from a known identifier and compare it again afterwards, because a refused input
 * must leave it unchanged.
 */
#include "legacybson/bson/primitive/objectid.h"

#include <gtest/gtest.h>

namespace legacybson::primitive {
namespace objectid_test {

constexpr std::string_view kHex = "5f1a2b3c4d5e6f7081920a1b";

TEST(ObjectID, HexStringAndTimestamp) {
  ObjectID id = *ObjectIDFromHex(kHex);
  EXPECT_EQ(id.Hex(), kHex);
  EXPECT_EQ(id.String(), "ObjectID(\"5f1a2b3c4d5e6f7081920a1b\")");
  EXPECT_EQ(id.MarshalText(), kHex);
  EXPECT_EQ(id.MarshalJSON(), "\"5f1a2b3c4d5e6f7081920a1b\"");
  EXPECT_FALSE(id.IsZero());
  EXPECT_TRUE(NilObjectID.IsZero());
  EXPECT_EQ(*ObjectIDFromHex("5F1A2B3C4D5E6F7081920A1B"), id);

  // 0xFFFFFFFF is 4294967295 seconds when read as unsigned, which falls in 2106; read as signed it
  // would be one second before 1970.
  ObjectID top = *ObjectIDFromHex("ffffffff0000000000000000");
  EXPECT_EQ(top.Timestamp().FormatRFC3339(), "2106-02-07T06:28:15Z");
}

TEST(ObjectIDFromHex, Errors) {
  // One digit short, then one too many. The digits themselves are valid, so only the length can
  // cause the error.
  EXPECT_EQ(ObjectIDFromHex(std::string(23, 'a')).error(), ErrInvalidHex);
  EXPECT_EQ(ObjectIDFromHex(std::string(25, 'a')).error(), ErrInvalidHex);
  base::Result<ObjectID> bad = ObjectIDFromHex("5f1a2b3c4d5e6f7081920a1g");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "encoding/hex: invalid byte: U+0067 'g'");
}

TEST(ObjectID, UnmarshalText) {
  ObjectID id = *ObjectIDFromHex(kHex);
  EXPECT_EQ(id.UnmarshalText(""), ErrInvalidHex);
  EXPECT_EQ(id.Hex(), kHex);
  // The right length with a bad first digit: the hexadecimal decoder refuses it, and the
  // identifier must survive.
  EXPECT_TRUE(id.UnmarshalText("zz1a2b3c4d5e6f7081920a1b"));
  EXPECT_EQ(id.Hex(), kHex);
  EXPECT_EQ(id.UnmarshalText("000000000000000000000001"), nullptr);
  EXPECT_EQ(id.Hex(), "000000000000000000000001");
}

TEST(ObjectID, UnmarshalJSON) {
  struct Case {
    std::string_view json;
    std::string_view hex;    // the identifier afterwards
    std::string_view error;  // empty: success
  };
  const std::string start(kHex);
  // kHex in the second column means the identifier did not change. In the raw twelve-byte row both
  // quotes are stored too, as the 22 at each end.
  const Case cases[] = {
      {"null", kHex, ""},
      {R"("000000000000000000000001")", "000000000000000000000001", ""},
      {R"({"$oid":"000000000000000000000002"})", "000000000000000000000002", ""},
      {R"("")", "000000000000000000000000", ""},
      // Twelve bytes are the identifier, before any JSON reading: a quoted 10-character string.
      {R"("abcdefghij")", "226162636465666768696a22", ""},
      {R"({"$oid":1})", kHex, "not an extended JSON ObjectID"},
      {R"({"$OID":"000000000000000000000002"})", kHex, "not an extended JSON ObjectID"},
      {"[1]", kHex, "not an extended JSON ObjectID"},
      {R"("abc")", kHex, "cannot unmarshal into an ObjectID, the length must be 24 but it is 3"},
      {R"("5f1a2b3c4d5e6f7081920a1g")", kHex, "encoding/hex: invalid byte: U+0067 'g'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Parsed anew for each case, so one row's result cannot leak into the next.
    ObjectID id = *ObjectIDFromHex(kHex);
    base::Error err = id.UnmarshalJSON(c.json);
    if (c.error.empty()) {
      EXPECT_EQ(err, nullptr) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
    EXPECT_EQ(id.Hex(), c.hex);
  }
  ObjectID id;
  // Five bytes, so the twelve-byte rule does not apply and the parser sees it.
  EXPECT_TRUE(id.UnmarshalJSON("{nope"));  // the JSON reader's error, unwrapped
}

}  // namespace objectid_test
}  // namespace legacybson::primitive
