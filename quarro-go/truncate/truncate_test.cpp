#include "quarro-go/truncate/truncate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarro-driver/bsoncore/document_builder.h"

namespace quarrogo::truncate {
namespace truncate_test {

// A document {"s": "<n letters>"} whose canonical text is exactly text_size bytes long.
std::vector<uint8_t> DocumentWithTextSize(std::size_t text_size) {
  const std::size_t overhead =
      quarro::bsoncore::Document(
          quarro::bsoncore::NewDocumentBuilder().AppendString("s", "").Build())
          .String()
          .size();
  return quarro::bsoncore::NewDocumentBuilder()
      .AppendString("s", std::string(text_size - overhead, 'x'))
      .Build();
}

TEST(TruncateTest, TextAtAndPastTheThreshold) {
  struct Case {
    std::size_t size;
    bool cut;
  };
  for (const Case& c : {Case{0, false}, Case{1024, false}, Case{1025, true}, Case{5000, true}}) {
    SCOPED_TRACE(c.size);
    const std::string text(c.size, 'a');
    const std::string got = TruncateText(text);
    if (c.cut) {
      EXPECT_EQ(got, std::string(1024, 'a') + "...");
    } else {
      EXPECT_EQ(got, text);
    }
  }
}

TEST(TruncateTest, CutCountsBytesNotCharacters) {
  // 1023 ASCII bytes and then a two-byte character: the cut falls between its two bytes.
  const std::string text = std::string(1023, 'a') + "\xc3\xa9" + "tail";
  const std::string got = TruncateText(text);
  EXPECT_EQ(got.size(), 1027u);
  EXPECT_EQ(got, std::string(1023, 'a') + "\xc3" + "...");
}

TEST(TruncateTest, BSONRawAtAndPastTheThreshold) {
  for (std::size_t size : {std::size_t{1024}, std::size_t{1025}, std::size_t{3000}}) {
    SCOPED_TRACE(size);
    const std::vector<uint8_t> bytes = DocumentWithTextSize(size);
    const quarro::bsoncore::Document doc(bytes);
    const std::string full = doc.String();
    ASSERT_EQ(full.size(), size);
    const std::string got = TruncateBSONRaw(doc);
    if (size <= 1024) {
      EXPECT_EQ(got, full);
    } else {
      EXPECT_EQ(got, full.substr(0, 1024) + "...");
    }
  }
}

TEST(TruncateTest, BSONRawCutInsideACharacterKeepsItsFirstBytes) {
  // The rendering stops on character boundaries, but the cut itself counts bytes: a long run of
  // three-byte characters must still give exactly 1024 bytes before the marker.
  std::string text;
  for (int i = 0; i < 600; ++i) text += "\xe2\x82\xac";
  const std::vector<uint8_t> bytes =
      quarro::bsoncore::NewDocumentBuilder().AppendString("s", text).Build();
  const quarro::bsoncore::Document doc(bytes);
  const std::string full = doc.String();
  ASSERT_GT(full.size(), 1024u);
  EXPECT_EQ(TruncateBSONRaw(doc), full.substr(0, 1024) + "...");
}

TEST(TruncateTest, MalformedDocumentHasEmptyText) {
  const std::vector<uint8_t> bytes = {0x05, 0x00};
  EXPECT_EQ(TruncateBSONRaw(quarro::bsoncore::Document(bytes)), "");
}

TEST(TruncateTest, Bytes) {
  EXPECT_EQ(TruncateBytes(std::vector<uint8_t>{1, 2, 255}), "[1 2 255]");
  EXPECT_EQ(TruncateBytes({}), "[]");
  // 400 bytes of 255 give "[" + 399 * "255 " + "255]": 1601 bytes, cut to 1024.
  const std::vector<uint8_t> many(400, 255);
  std::string full = "[";
  for (std::size_t i = 0; i < many.size(); ++i) full += (i ? " 255" : "255");
  full += "]";
  EXPECT_EQ(TruncateBytes(many), full.substr(0, 1024) + "...");
  // A list whose text is exactly 1024 bytes, then 1025, around the closing bracket: "[" and
  // 255 * "1 " is 511 bytes; use two-digit numbers to land exactly.
  std::vector<uint8_t> exact(341, 10);  // "[" + 341*2 digits + 340 spaces + "]" = 1024
  EXPECT_EQ(TruncateBytes(exact).size(), 1024u);
  EXPECT_EQ(TruncateBytes(exact).back(), ']');
  exact.push_back(1);  // 1024 - 1 + 2 = 1026 bytes in full
  EXPECT_EQ(TruncateBytes(exact).size(), 1027u);
}

}  // namespace truncate_test
}  // namespace quarrogo::truncate
