#include "quarro-driver/internal/bsonutil/bsonutil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/errors.h"

namespace quarro::bsonutil {
namespace bsonutil_test {

using Bytes = std::vector<uint8_t>;

// An array value built by fill, which appends the elements.
template <class Fill>
bson::RawValue ArrayValue(Fill fill) {
  Bytes bytes;
  const int32_t start = bsoncore::AppendArrayStart(bytes);
  fill(bytes);
  EXPECT_EQ(bsoncore::AppendArrayEnd(bytes, start), nullptr);
  return bson::RawValue(bson::TypeArray, bson::SharedBytes(std::move(bytes)));
}

TEST(StringSliceFromRawValue, ReadsStringsInOrder) {
  auto names = StringSliceFromRawValue("saslSupportedMechs", ArrayValue([](Bytes& b) {
                                         bsoncore::AppendStringElement(b, "0", "first");
                                         bsoncore::AppendStringElement(b, "1", "");
                                         bsoncore::AppendStringElement(b, "2", "third");
                                       }));
  ASSERT_TRUE(names.has_value()) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"first", "", "third"}));

  auto none = StringSliceFromRawValue("x", ArrayValue([](Bytes&) {}));
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
}

TEST(StringSliceFromRawValue, RejectsValueThatIsNotAnArray) {
  Bytes text;
  bsoncore::AppendString(text, "a");
  const bson::RawValue plain(bson::TypeString, bson::SharedBytes(std::move(text)));
  auto got = StringSliceFromRawValue("hosts", plain);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "expected 'hosts' to be an array but it's a BSON string");

  // A document is not an array even though its bytes look the same.
  Bytes doc;
  const int32_t start = bsoncore::AppendDocumentStart(doc);
  ASSERT_EQ(bsoncore::AppendDocumentEnd(doc, start), nullptr);
  auto from_doc = StringSliceFromRawValue(
      "hosts", bson::RawValue(bson::TypeEmbeddedDocument, bson::SharedBytes(std::move(doc))));
  ASSERT_FALSE(from_doc.has_value());
  EXPECT_EQ(from_doc.error().Message(),
            "expected 'hosts' to be an array but it's a BSON embedded document");
}

TEST(StringSliceFromRawValue, RejectsElementThatIsNotAString) {
  auto got = StringSliceFromRawValue("hosts", ArrayValue([](Bytes& b) {
                                       bsoncore::AppendStringElement(b, "0", "a");
                                       bsoncore::AppendInt32Element(b, "1", 7);
                                       bsoncore::AppendBooleanElement(b, "2", true);
                                     }));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "expected 'hosts' to be an array of strings, but found a BSON 32-bit integer");
}

TEST(StringSliceFromRawValue, PassesUnreadableElementsErrorThrough) {
  // A well-framed array whose only string claims more bytes than the array holds.
  const bson::RawValue bad(bson::TypeArray,
                           bson::SharedBytes(Bytes{0x0C, 0, 0, 0, 0x02, '0', 0, 0x40, 0, 0, 0, 0}));
  auto direct = bad.Array().Values();
  ASSERT_FALSE(direct.has_value());

  auto got = StringSliceFromRawValue("hosts", bad);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), direct.error().Message());
  EXPECT_EQ(got.error().TypeName(), direct.error().TypeName());
}

}  // namespace bsonutil_test
}  // namespace quarro::bsonutil
