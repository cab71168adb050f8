/*
 * Checks the functions that encode BSON into a caller's byte vector, comparing their output with
 * byte lists worked out by hand. A table covers the element appenders one by one, then separate
 * tests cover bare values, nested documents whose length is filled in at the end, and the builders
 * that wrap finished pieces. Start calls return an offset that the matching End call needs, and
 * inner levels are closed before outer ones. The last tests cover refusals: an End call with a bad
 * offset returns an error and leaves the bytes as they were, while a zero byte inside a key or
 * regex panics.
 */
#include "quarro-driver/bsoncore/append.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/panic_for_test.h"
#include "quarro-driver/bsoncore/document_builder.h"

namespace quarro::bsoncore {
namespace append_test {

using ::testing::ElementsAreArray;
using Bytes = std::vector<uint8_t>;

// Every element appender against bytes written out by hand. Each case appends to a list that
// already holds one byte, to show that appenders leave earlier bytes alone.
TEST(AppendElement, WritesTheDocumentedBytes) {
  const ObjectIDBytes oid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // The wanted bytes leave out the leading 0x99, which the loop below puts in front of both sides.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> append;
    Bytes want;
  };
  // The object id and db pointer lambdas capture oid by reference, so oid has to outlive this
  // table.
  const Case cases[] = {
      {"double 1.0",
       [](Bytes& d) { AppendDoubleElement(d, "a", 1.0); },
       {0x01, 'a', 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F}},
      {"string",
       [](Bytes& d) { AppendStringElement(d, "a", "bc"); },
       {0x02, 'a', 0x00, 0x03, 0x00, 0x00, 0x00, 'b', 'c', 0x00}},
      {"string holding 0x00",
       [](Bytes& d) { AppendStringElement(d, "", std::string("x\0y", 3)); },
       {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 'x', 0x00, 'y', 0x00}},
      {"document",
       [](Bytes& d) {
         // The five bytes are a complete empty document, its own length field and terminator
         // included, so the appender adds only the header and no second length.
         AppendDocumentElement(d, "d", Bytes{5, 0, 0, 0, 0});
       },
       {0x03, 'd', 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}},
      {"array",
       [](Bytes& d) {
         AppendArrayElement(d, "r", Bytes{5, 0, 0, 0, 0});
       },
       {0x04, 'r', 0x00, 0x05, 0x00, 0x00, 0x00, 0x00}},
      {"binary",
       [](Bytes& d) {
         // The length 2 counts the data alone; the subtype byte 0x80 that follows it is not
         // included.
         AppendBinaryElement(d, "b", 0x80, Bytes{0xAA, 0xBB});
       },
       {0x05, 'b', 0x00, 0x02, 0x00, 0x00, 0x00, 0x80, 0xAA, 0xBB}},
      {"binary old subtype",
       [](Bytes& d) {
         // Subtype 0x02 carries a second length inside the payload. Three data bytes give an inner
         // length of 3 and an outer length of 4 + 3 = 7.
         AppendBinaryElement(d, "b", 0x02, Bytes{0xAA, 0xBB, 0xCC});
       },
       {0x05, 'b', 0x00, 0x07, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}},
      {"undefined", [](Bytes& d) { AppendUndefinedElement(d, "u"); }, {0x06, 'u', 0x00}},
      {"object id",
       [&](Bytes& d) { AppendObjectIDElement(d, "_id", oid); },
       {0x07, '_', 'i', 'd', 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {"boolean true",
       [](Bytes& d) { AppendBooleanElement(d, "t", true); },
       {0x08, 't', 0x00, 0x01}},
      {"boolean false",
       [](Bytes& d) { AppendBooleanElement(d, "f", false); },
       {0x08, 'f', 0x00, 0x00}},
      {"datetime -1",
       [](Bytes& d) { AppendDateTimeElement(d, "t", -1); },
       {0x09, 't', 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"null", [](Bytes& d) { AppendNullElement(d, "n"); }, {0x0A, 'n', 0x00}},
      {"regex options unsorted",
       [](Bytes& d) { AppendRegexElement(d, "r", "a.b", "xi"); },
       {0x0B, 'r', 0x00, 'a', '.', 'b', 0x00, 'x', 'i', 0x00}},
      {"db pointer",
       [&](Bytes& d) { AppendDBPointerElement(d, "p", "db.c", oid); },
       {0x0C, 'p', 0x00, 0x05, 0x00, 0x00, 0x00, 'd', 'b', '.', 'c', 0x00,
        1,    2,   3,    4,    5,    6,    7,    8,   9,   10,  11,  12}},
      {"javascript",
       [](Bytes& d) { AppendJavaScriptElement(d, "j", "f()"); },
       {0x0D, 'j', 0x00, 0x04, 0x00, 0x00, 0x00, 'f', '(', ')', 0x00}},
      {"symbol",
       [](Bytes& d) { AppendSymbolElement(d, "s", ""); },
       {0x0E, 's', 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}},
      {"int32 -2",
       [](Bytes& d) { AppendInt32Element(d, "i", -2); },
       {0x10, 'i', 0x00, 0xFE, 0xFF, 0xFF, 0xFF}},
      {"timestamp increment first",
       [](Bytes& d) { AppendTimestampElement(d, "ts", 1, 2); },
       {0x11, 't', 's', 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"int64",
       [](Bytes& d) { AppendInt64Element(d, "l", 0x0102030405060708); },
       {0x12, 'l', 0x00, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}},
      {"decimal128 low word first",
       [](Bytes& d) { AppendDecimal128Element(d, "m", 0x3040000000000000, 0x01); },
       {0x13, 'm', 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x40, 0x30}},
      {"min key", [](Bytes& d) { AppendMinKeyElement(d, "k"); }, {0xFF, 'k', 0x00}},
      {"max key", [](Bytes& d) { AppendMaxKeyElement(d, "k"); }, {0x7F, 'k', 0x00}},
      {"value element copies type and data",
       [](Bytes& d) {
         // A named vector, because Value holds a view of these bytes and they must still exist
         // when the appender reads them.
         const Bytes seven = {0x07, 0x00, 0x00, 0x00};
         AppendValueElement(d, "v", Value{TypeInt32, seven});
       },
       {0x10, 'v', 0x00, 0x07, 0x00, 0x00, 0x00}},
      {"empty key",
       [](Bytes& d) { AppendInt32Element(d, "", 1); },
       {0x10, 0x00, 0x01, 0x00, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    // Adds the case name to a failure message, since the cases share one assertion.
    SCOPED_TRACE(c.name);
    Bytes dst = {0x99};
    c.append(dst);
    Bytes want = {0x99};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_THAT(dst, ElementsAreArray(want));
  }
}

// The value forms are the element forms without the header; spot-check the ones without an
// element case above and the shared header.
TEST(AppendValue, WritesValueBytesOnly) {
  Bytes dst;
  AppendHeader(dst, TypeString, "k");
  // An empty string still has length 1, because the length counts the terminating zero.
  AppendString(dst, "");
  // Negative zero compares equal to 0.0, so only the sign bit, 0x80 in the last byte, shows that
  // the bits were copied unchanged.
  AppendDouble(dst, -0.0);
  AppendTimestamp(dst, 0x01020304, 0x0A0B0C0D);
  // The arguments are high word 2, then low word 1, the reverse of the order in which they are
  // written.
  AppendDecimal128(dst, 2, 1);
  AppendType(dst, TypeNull);
  // The element type is spelled out because the list mixes int and char literals, from which it
  // could not be deduced.
  EXPECT_THAT(dst, ElementsAreArray<uint8_t>({
                       0x02, 'k',  0x00,                                // header
                       0x01, 0x00, 0x00, 0x00, 0x00,                    // ""
                       0,    0,    0,    0,    0,    0,    0,    0x80,  // -0.0
                       0x0D, 0x0C, 0x0B, 0x0A, 0x04, 0x03, 0x02, 0x01,  // i, then t
                       1,    0,    0,    0,    0,    0,    0,    0,
                       2,    0,    0,    0,    0,    0,    0,    0,  // low, then high
                       0x0A,
                   }));
}

TEST(AppendDocument, StartAndEndBackPatchTheLength) {
  Bytes dst = {0xEE, 0xEE};
  // The result is the offset of the four length bytes, here 2 because two bytes were already in
  // the list. An offset stays valid when the vector reallocates, where a pointer would not.
  const int32_t outer = AppendDocumentStart(dst);
  EXPECT_EQ(outer, 2);
  AppendInt32Element(dst, "a", 1);
  // The offset returned is that of the array's length, after its header: 2 + 4 + 7 + 3 = 16.
  const int32_t inner = AppendArrayElementStart(dst, "r");
  AppendBooleanElement(dst, "0", true);
  // Closing adds the terminator and writes the distance from the offset to the end of the list, so
  // the array must be closed before anything follows it: 4 + 4 + 1 = 9.
  ASSERT_EQ(AppendArrayEnd(dst, inner), nullptr);
  const int32_t sub = AppendDocumentElementStart(dst, "d");
  ASSERT_EQ(AppendDocumentEnd(dst, sub), nullptr);
  // Closed last, so its length takes in both nested values: 4 + 7 + (3 + 9) + (3 + 5) + 1 = 32.
  // The two leading 0xEE bytes are not counted.
  ASSERT_EQ(AppendDocumentEnd(dst, outer), nullptr);
  EXPECT_THAT(dst, ElementsAreArray<uint8_t>({
                       0xEE, 0xEE, 0x20, 0x00, 0x00, 0x00,              // 32 bytes
                       0x10, 'a',  0x00, 0x01, 0x00, 0x00, 0x00,        // a: 1
                       0x04, 'r',  0x00, 0x09, 0x00, 0x00, 0x00,        // r: [ (9 bytes)
                       0x08, '0',  0x00, 0x01, 0x00,                    //   true ]
                       0x03, 'd',  0x00, 0x05, 0x00, 0x00, 0x00, 0x00,  // d: {}
                       0x00,
                   }));
}

TEST(AppendDocument, EmptyDocumentIsFiveBytes) {
  Bytes dst;
  const int32_t index = AppendDocumentStart(dst);
  ASSERT_EQ(AppendDocumentEnd(dst, index), nullptr);
  EXPECT_THAT(dst, ElementsAreArray<uint8_t>({0x05, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(dst.size(), static_cast<size_t>(EmptyDocumentLength));
}

TEST(AppendDocumentEnd, RejectsAnIndexWithoutRoomForTheLength) {
  struct Case {
    const char* name;
    int32_t index;
    bool ok;
  };
  // dst holds 8 bytes: an index up to 4 leaves room for the 4-byte length.
  const Case cases[] = {
      {"4 bytes before the end", 4, true},
      {"3 bytes before the end", 5, false},
      {"past the end", 9, false},
      {"negative", -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Parentheses matter: this makes eight bytes of 0xAB, while braces would make a list of two.
    Bytes dst(8, 0xAB);
    base::Error err = AppendDocumentEnd(dst, c.index);
    if (c.ok) {
      EXPECT_EQ(err, nullptr);
      // The terminator makes the list 9 bytes long, so the length written at offset 4 is 9 - 4 =
      // 5.
      EXPECT_THAT(dst, ElementsAreArray<uint8_t>({0xAB, 0xAB, 0xAB, 0xAB, 5, 0, 0, 0, 0}));
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), "not enough bytes available after index to write length");
      // Holds only if the offset is checked before the terminator is added.
      EXPECT_EQ(dst, Bytes(8, 0xAB));  // unchanged
    }
  }
  // The array form has the same check: one byte at offset 0 cannot hold a four-byte length.
  Bytes tiny = {0x01};
  EXPECT_NE(AppendArrayEnd(tiny, 0), nullptr);
}

TEST(BuildDocument, ConcatenatesElementsInOrder) {
  const Bytes a = {0x0A, 'a', 0x00};
  const Bytes b = {0x08, 'b', 0x00, 0x01};
  Bytes dst = {0x77};
  // The elements are already encoded, so only the length and terminator are new: 4 + 3 + 4 + 1 =
  // 12, or 0x0C.
  BuildDocument(dst, {a, b});
  EXPECT_THAT(dst, ElementsAreArray<uint8_t>(
                       {0x77, 0x0C, 0, 0, 0, 0x0A, 'a', 0x00, 0x08, 'b', 0x00, 0x01, 0x00}));
  Bytes same;
  BuildDocumentFromElements(same, {a, b});
  // Skips the 0x77 prefix, as this list started out empty.
  EXPECT_EQ(same, Bytes(dst.begin() + 1, dst.end()));
}

TEST(BuildArray, KeysArePositionsInDecimal) {
  const Bytes one = {0x01, 0x00, 0x00, 0x00};
  // Eleven values take the positions up to 10, the first key with two digits. They all view the
  // same four bytes.
  std::vector<Value> values(11, Value{TypeInt32, one});
  values[0] = Value{TypeNull, {}};
  Bytes dst;
  BuildArray(dst, values);
  Bytes want = {0x00, 0x00, 0x00, 0x00, 0x0A, '0', 0x00};
  for (char k = '1'; k <= '9'; ++k) want.insert(want.end(), {0x10, uint8_t(k), 0x00, 1, 0, 0, 0});
  want.insert(want.end(), {0x10, '1', '0', 0x00, 1, 0, 0, 0, 0x00});
  // The total is 4 + 3 + 9 * 7 + 8 + 1 = 79, which fits in the lowest length byte; the other three
  // stay zero.
  want[0] = static_cast<uint8_t>(want.size());
  EXPECT_THAT(dst, ElementsAreArray(want));

  Bytes element;
  // The first byte of the int32, 0x01, serves as the one-byte boolean true.
  BuildArrayElement(element, "xs", {Value{TypeBoolean, std::span(one).first(1)}});
  EXPECT_THAT(element, ElementsAreArray<uint8_t>(
                           {0x04, 'x', 's', 0x00, 0x09, 0, 0, 0, 0x08, '0', 0x00, 0x01, 0x00}));
}

TEST(DocumentBuilder, ChainsAndCloses) {
  const Bytes ten = {0x0A, 0, 0, 0};
  Bytes doc = NewDocumentBuilder()
                  .AppendString("s", "x")
                  .AppendInt32("i", 7)
                  .AppendValue("v", Value{TypeInt32, ten})
                  .Build();
  // The length is 4 + 9 + 7 + 7 + 1 = 28, or 0x1C, terminator included.
  EXPECT_THAT(doc, ElementsAreArray<uint8_t>({0x1C, 0,   0,    0,                         //
                                              0x02, 's', 0x00, 0x02, 0, 0, 0, 'x', 0x00,  //
                                              0x10, 'i', 0x00, 0x07, 0, 0, 0,             //
                                              0x10, 'v', 0x00, 0x0A, 0, 0, 0,             //
                                              0x00}));
}

TEST(AppendHeaderFatal, KeyWithZeroByteEndsTheProcessBeforeAppending) {
  Bytes dst;
  // The explicit length 3 keeps the zero byte in the view; built from the literal alone, it would
  // end after "a".
  EXPECT_THAT(
      base::PanicMessageForTest([&] { AppendHeader(dst, TypeInt32, std::string_view("a\0b", 3)); }),
      testing::Optional(testing::HasSubstr("BSON element keys cannot contain null bytes")));
  EXPECT_THAT(base::PanicMessageForTest([&] { AppendRegex(dst, "a", std::string_view("\0", 1)); }),
              testing::Optional(testing::HasSubstr("BSON regex values cannot contain null bytes")));
  // The zero byte is in the options this time, with a valid key and an empty pattern.
  EXPECT_THAT(base::PanicMessageForTest(
                  [&] { AppendRegexElement(dst, "k", "", std::string_view("\0", 1)); }),
              testing::Optional(testing::HasSubstr("BSON regex values cannot contain null bytes")));
  // One list serves all three calls, so this also shows that the regex element left no header
  // behind and the bare regex no pattern.
  EXPECT_TRUE(dst.empty());
}

}  // namespace append_test
}  // namespace quarro::bsoncore
