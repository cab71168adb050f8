/*
 * Checks the canonical and debug texts of Value, Element, Document and Array byte for byte, along
 * with the string escaping and number formatting they use. Most tests are tables: a loop renders
 * each row's raw bytes, usually at a byte limit, and compares text and truncation flag together,
 * so malformed input (empty, not truncated) stays distinct from a limit of 0 (empty, truncated).
 * The input is hand-written little-endian BSON whose length prefixes count their own four bytes,
 * so a changed row needs its lengths and its cut positions worked out again. The depth test
 * generates its input instead and renders it on a thread with a small stack.
 */
#include "quarro-driver/bsoncore/text.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/bsoncore/element.h"
#include "quarro-driver/bsoncore/value.h"

namespace quarro::bsoncore {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of TruncatedText; inside text_test it would not be found. A failed comparison then prints, for
// example, {"{", truncated}.
void PrintTo(const TruncatedText& t, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(t.text) << ", " << (t.truncated ? "truncated" : "whole")
      << "}";
}

namespace text_test {

using Bytes = std::vector<uint8_t>;

TruncatedText TT(std::string text, bool truncated) { return {std::move(text), truncated}; }

// {"a": int32 1, "b": true}, whose text is the 35 bytes {"a": {"$numberInt":"1"},"b": true}.
const Bytes kPair = {0x10, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0x08, 'b', 0, 1, 0};
// The cut tables count positions in this text: the value of a ends at byte 24, the comma is byte
// 25, "b" starts at byte 26, and the closing brace is byte 35.
constexpr std::string_view kPairText = R"({"a": {"$numberInt":"1"},"b": true})";

TEST(ValueText, EveryType) {
  struct Case {
    Type type;
    Bytes data;
    std::string_view text;
  };
  // Each row's data is the value alone, without the type byte and key that precede it inside a
  // document. Numbers are little-endian: F9 FF FF FF is -7. In the decimal row the coefficient is
  // 0x0F = 15 and the top bytes 30 3E hold the exponent, 0x303E >> 1 = 6175, less the bias 6176
  // gives -1, hence 1.5. A boolean byte other than 0 or 1 is expected to read as false.
  const Case cases[] = {
      {TypeDouble, {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}, R"({"$numberDouble":"1.0"})"},
      {TypeString, {4, 0, 0, 0, 'h', '<', 'i', 0}, R"("h\u003ci")"},
      {TypeEmbeddedDocument,
       {0x0C, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0},
       R"({"a": {"$numberInt":"1"}})"},
      {TypeArray, {0x09, 0, 0, 0, 0x08, '0', 0, 1, 0}, "[true]"},
      {TypeBinary, {3, 0, 0, 0, 0x00, 1, 2, 3}, R"({"$binary":{"base64":"AQID","subType":"00"}})"},
      // The old subtype shows the data inside its second length only.
      {TypeBinary,
       {7, 0, 0, 0, 0x02, 3, 0, 0, 0, 1, 2, 3},
       R"({"$binary":{"base64":"AQID","subType":"02"}})"},
      {TypeBinary, {1, 0, 0, 0, 0x80, 0xFF}, R"({"$binary":{"base64":"/w==","subType":"80"}})"},
      {TypeUndefined, {}, R"({"$undefined":true})"},
      {TypeObjectID,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x0A, 0xFB},
       R"({"$oid":"000102030405060708090afb"})"},
      {TypeBoolean, {1}, "true"},
      {TypeBoolean, {0}, "false"},
      {TypeBoolean, {2}, "false"},
      {TypeDateTime,
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       R"({"$date":{"$numberLong":"-1"}})"},
      {TypeNull, {}, "null"},
      {TypeRegex,
       {'a', '"', 'b', 0, 'm', 'i', 'x', 0},
       R"({"$regularExpression":{"pattern":"a\"b","options":"imx"}})"},
      {TypeDBPointer,
       {5, 0, 0, 0, 'd', 'b', '.', 'c', 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11},
       R"({"$dbPointer":{"$ref":"db.c","$id":{"$oid":"000102030405060708090a0b"}}})"},
      {TypeJavaScript, {2, 0, 0, 0, '&', 0}, R"({"$code":"\u0026"})"},
      {TypeSymbol, {2, 0, 0, 0, 's', 0}, R"({"$symbol":"s"})"},
      {TypeCodeWithScope,
       {0x0F, 0, 0, 0, 2, 0, 0, 0, 'f', 0, 5, 0, 0, 0, 0},
       R"({"$code":"f","$scope":{}})"},
      {TypeInt32, {0xF9, 0xFF, 0xFF, 0xFF}, R"({"$numberInt":"-7"})"},
      // Increment first on the wire; both print unsigned.
      {TypeTimestamp,
       {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
       R"({"$timestamp":{"t":4294967295,"i":1}})"},
      {TypeInt64, {0, 0, 0, 0, 0, 0, 0, 0x80}, R"({"$numberLong":"-9223372036854775808"})"},
      {TypeDecimal128,
       {0x0F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3E, 0x30},
       R"({"$numberDecimal":"1.5"})"},
      {TypeMaxKey, {}, R"({"$maxKey":1})"},
      {TypeMinKey, {}, R"({"$minKey":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const Value v{c.type, c.data};
    EXPECT_EQ(v.String(), c.text);
    // A negative limit must give the same text as String() and leave the truncation flag unset.
    EXPECT_EQ(v.StringN(-1), TT(std::string(c.text), false));
  }
}

// Unreadable bytes take precedence over the limit: even n = 0, which reports truncation for a good
// value, must give an untruncated empty text here.
TEST(ValueText, MalformedOrUnknownGivesEmptyUntruncated) {
  struct Case {
    const char* name;
    Type type;
    Bytes data;
  };
  // The rows cover types with no text form, fixed-size values with too few bytes, a missing
  // terminator, and lengths that disagree with the data. The last row declares 4 bytes, but the
  // smallest document takes 5: its length field and the closing 0x00.
  const Case cases[] = {
      {"unknown type", Type{0x20}, {1, 2, 3}},
      {"type zero", Type{0}, {}},
      {"short int32", TypeInt32, {1, 0}},
      {"short double", TypeDouble, {0, 0, 0}},
      {"string longer than data", TypeString, {9, 0, 0, 0, 'a', 0}},
      {"regex without options", TypeRegex, {'a', 0}},
      {"short object id", TypeObjectID, {1, 2, 3}},
      {"document length over data", TypeEmbeddedDocument, {9, 0, 0, 0, 0}},
      {"document length under 5", TypeEmbeddedDocument, {4, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value v{c.type, c.data};
    for (int64_t n : {-1, 0, 1, 5, 100}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(v.StringN(n), TT("", false));
    }
  }
}

TEST(ValueText, CutTable) {
  const Bytes five = {5, 0, 0, 0};  // {"$numberInt":"5"}, 18 bytes
  // "aéb" as a string value: "aéb" in quotes is 6 bytes, é is C3 A9.
  const Bytes accented = {5, 0, 0, 0, 'a', 0xC3, 0xA9, 'b', 0};
  struct Case {
    Type type;
    const Bytes* data;
    int64_t n;
    TruncatedText want;
  };
  // The quoted accented text has its quote at byte 1, a at 2, é at 3-4, b at 5 and the closing
  // quote at 6. A limit of 4 therefore ends on the second byte of é and gives only 2 bytes, while
  // a limit of 5 ends on b and keeps é.
  const Case cases[] = {
      {TypeInt32, &five, -1, TT(R"({"$numberInt":"5"})", false)},
      {TypeInt32, &five, 0, TT("", true)},
      {TypeInt32, &five, 1, TT("{", true)},
      {TypeInt32, &five, 10, TT(R"({"$numberI)", true)},
      {TypeInt32, &five, 17, TT(R"({"$numberInt":"5")", true)},
      {TypeInt32, &five, 18, TT(R"({"$numberInt":"5"})", false)},
      {TypeInt32, &five, 1000, TT(R"({"$numberInt":"5"})", false)},
      {TypeString, &accented, 5, TT("\"a\xC3\xA9\x62", true)},
      // The last kept byte would end é: the whole character goes.
      {TypeString, &accented, 4, TT("\"a", true)},
      // The last kept byte would start é.
      {TypeString, &accented, 3, TT("\"a", true)},
      {TypeString, &accented, 6, TT("\"a\xC3\xA9\x62\"", false)},
  };
  for (const Case& c : cases) {
    // The type byte is widened to int so that the trace shows a number; streamed as it is, it
    // would come out as a character.
    SCOPED_TRACE(::testing::Message() << "type " << int{Byte(c.type)} << " n " << c.n);
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // the comma inside Value{...} would otherwise split the macro's arguments.
    EXPECT_EQ((Value{c.type, *c.data}.StringN(c.n)), c.want);
  }
}

TEST(ElementText, CutTable) {
  // name: "x", whose full text is "name": "x" (11 bytes).
  const Bytes name_x = {0x02, 'n', 'a', 'm', 'e', 0, 2, 0, 0, 0, 'x', 0};
  // a: int32 1, whose full text is "a": {"$numberInt":"1"} (23 bytes).
  const Bytes a_one = {0x10, 'a', 0, 1, 0, 0, 0};
  // The key "aé" (3 bytes) with a null value.
  const Bytes accented_key = {0x0A, 'a', 0xC3, 0xA9, 0};
  // An array value is given the budget, as a string is: k: [1, 2].
  const Bytes list = {0x04, 'k', 0, 0x13, 0,   0, 0, 0x10, '0', 0, 1,
                      0,    0,   0, 0x10, '1', 0, 2, 0,    0,   0, 0};
  struct Case {
    const Bytes* element;
    int64_t n;
    TruncatedText want;
  };
  // The limit covers key and value together. For a_one, "a": and its space take 5 bytes, so a
  // limit of 10 leaves 5 for the value: {"$nu. The key rows differ from the string rows of
  // ValueText: with a limit of 4, the é that ends exactly at the limit is expected to stay in the
  // key; with 3 it would be split, so it goes.
  const Case cases[] = {
      {&name_x, -1, TT(R"("name": "x")", false)},
      {&name_x, 11, TT(R"("name": "x")", false)},
      {&name_x, 10, TT(R"("name": "x)", true)},
      {&name_x, 9, TT(R"("name": ")", true)},
      {&name_x, 8, TT(R"("name": )", true)},
      {&name_x, 7, TT(R"("name":)", true)},
      {&name_x, 6, TT(R"("name")", true)},
      {&name_x, 5, TT(R"("name)", true)},
      {&name_x, 3, TT(R"("na)", true)},
      {&name_x, 1, TT(R"(")", true)},
      {&name_x, 0, TT("", true)},
      {&a_one, 23, TT(R"("a": {"$numberInt":"1"})", false)},
      {&a_one, 10, TT(R"("a": {"$nu)", true)},
      {&accented_key, -1, TT("\"a\xC3\xA9\": null", false)},
      {&accented_key, 4, TT("\"a\xC3\xA9", true)},
      {&accented_key, 3, TT("\"a", true)},
      {&list, -1, TT(R"("k": [{"$numberInt":"1"},{"$numberInt":"2"}])", false)},
      {&list, 24, TT(R"("k": [{"$numberInt":"1"})", true)},
      {&list, 25, TT(R"("k": [{"$numberInt":"1"},)", true)},
      {&list, 26, TT(R"("k": [{"$numberInt":"1"},{)", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.want.text << " n " << c.n);
    EXPECT_EQ(Element(*c.element).StringN(c.n), c.want);
  }
}

TEST(ElementText, Malformed) {
  // An element without bytes has not even a type byte; it counts as malformed with or without a
  // limit.
  EXPECT_EQ(Element().StringN(-1), TT("", false));
  EXPECT_EQ(Element().StringN(5), TT("", false));
  // No 0x00 ends the key.
  EXPECT_EQ(Element(Bytes{0x02, 'a'}).StringN(-1), TT("", false));
  // The value cannot be split off: the key text is dropped too.
  EXPECT_EQ(Element(Bytes{0x10, 'a', 0, 1, 0}).StringN(-1), TT("", false));
  // String() has no flag to return, so a malformed element shows up only as an empty string.
  EXPECT_EQ(Element(Bytes{0x10, 'a', 0, 1, 0}).String(), "");
}

TEST(DocumentText, CutTable) {
  // The same five bytes serve as {} and as []: the bytes do not say which they are, so the
  // is_array column picks the class that reads them.
  const Bytes empty = {5, 0, 0, 0, 0};
  // An element with the empty key.
  const Bytes empty_key = {8, 0, 0, 0, 0x08, 0, 1, 0};
  // [1, "x"]
  const Bytes list = {0x15, 0, 0, 0, 0x10, '0', 0, 1, 0, 0, 0, 0x02, '1', 0, 2, 0, 0, 0, 'x', 0, 0};
  struct Case {
    const Bytes* bytes;
    bool is_array;
    int64_t n;
    TruncatedText want;
  };
  // A std::string rather than the string_view, because TT takes a std::string and a string_view
  // does not convert to one implicitly.
  const std::string pair(kPairText);
  // In the array [1, "x"] the bracket is byte 1, the first value ends at byte 19, the comma is
  // byte 20, "x" takes bytes 21-23 and the closing bracket is byte 24. Array keys are stored in
  // the bytes but do not appear in the text.
  const Case cases[] = {
      {&kPair, false, -1, TT(pair, false)},
      {&kPair, false, 35, TT(pair, false)},
      {&kPair, false, 1000, TT(pair, false)},
      {&kPair, false, 34, TT(pair.substr(0, 34), true)},
      // The first element fills the limit exactly: no comma.
      {&kPair, false, 24, TT(pair.substr(0, 24), true)},
      // Room for the comma only.
      {&kPair, false, 25, TT(pair.substr(0, 25), true)},
      {&kPair, false, 26, TT(pair.substr(0, 26), true)},
      {&kPair, false, 5, TT(R"({"a":)", true)},
      {&kPair, false, 1, TT("{", true)},
      {&kPair, false, 0, TT("", true)},
      {&empty, false, -1, TT("{}", false)},
      {&empty, false, 2, TT("{}", false)},
      {&empty, false, 1, TT("{", true)},
      {&empty, true, -1, TT("[]", false)},
      {&empty_key, false, -1, TT(R"({"": true})", false)},
      {&list, true, -1, TT(R"([{"$numberInt":"1"},"x"])", false)},
      {&list, true, 20, TT(R"([{"$numberInt":"1"},)", true)},
      {&list, true, 21, TT(R"([{"$numberInt":"1"},")", true)},
      {&list, true, 22, TT(R"([{"$numberInt":"1"},"x)", true)},
      {&list, true, 23, TT(R"([{"$numberInt":"1"},"x")", true)},
      {&list, true, 24, TT(R"([{"$numberInt":"1"},"x"])", false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.want.text << " n " << c.n);
    const TruncatedText got =
        c.is_array ? Array(*c.bytes).StringN(c.n) : Document(*c.bytes).StringN(c.n);
    EXPECT_EQ(got, c.want);
    // Only positive limits are compared with the size: -1 cast to size_t becomes the largest
    // value, so the check would pass for any text.
    if (c.n > 0) {
      EXPECT_LE(got.text.size(), static_cast<std::size_t>(c.n));
    }
  }
  EXPECT_EQ(Document(kPair).String(), kPairText);
  // An embedded document reached through Value must be cut exactly as Document cuts it.
  EXPECT_EQ((Value{TypeEmbeddedDocument, kPair}.StringN(34)), TT(pair.substr(0, 34), true));
}

TEST(DocumentText, MalformedGivesEmptyUntruncated) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool bad_length;  // found before the limit is looked at, so even n = 0 reports it
  };
  // The cut-short row declares 12 bytes but has 9, so its int32 has only 2 of 4 bytes. In the row
  // after it the int32 is complete in the buffer, yet the declared length of 8 ends after its
  // first byte: the declared length is the boundary, not the buffer. In the last row the first
  // element is fine and type 0x77 is unknown, so the text already produced must be dropped too.
  const Case cases[] = {
      {"three bytes", {5, 0, 0}, true},
      {"length under 5", {4, 0, 0, 0, 0}, true},
      {"negative length", {0xFF, 0xFF, 0xFF, 0xFF, 0}, true},
      {"element cut short", {0x0C, 0, 0, 0, 0x10, 'a', 0, 1, 0}, false},
      {"element past the declared length", {0x08, 0, 0, 0, 0x10, 'a', 0, 1, 0, 0, 0, 0}, false},
      {"second element unreadable",
       {0x10, 0, 0, 0, 0x08, 'a', 0, 1, 0x77, 'b', 0, 1, 0, 0, 0, 0},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With n = 0 the elements do not matter, so only a bad length field gives an untruncated
    // result. A length that merely exceeds the bytes present, such as 12 with 9 there, still
    // reports truncation.
    EXPECT_EQ(Document(c.bytes).StringN(0), TT("", !c.bad_length));
    for (int64_t n : {-1, 100}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(Document(c.bytes).StringN(n), TT("", false));
      EXPECT_EQ(Array(c.bytes).StringN(n), TT("", false));
    }
  }
}

// Values nested in other values: documents inside elements are rendered whole and then cut, code
// with scope closes its scope before it is cut, and the debug form nests arrays and scopes.
TEST(DocumentText, NestedValues) {
  // {d: {x: "abc"}}
  const Bytes doc = {0x18, 0, 0, 0, 0x03, 'd', 0,   0x10, 0,   0, 0, 0x02,
                     'x',  0, 4, 0, 0,    0,   'a', 'b',  'c', 0, 0, 0};
  const std::string doc_text = R"({"d": {"x": "abc"}})";
  ASSERT_EQ(Document(doc).String(), doc_text);
  // Byte 12 is the space after the inner key's colon, and byte 18 is the inner closing brace, so
  // the limit of 18 loses only the outer brace.
  EXPECT_EQ(Document(doc).StringN(12), TT(doc_text.substr(0, 12), true));
  EXPECT_EQ(Document(doc).StringN(18), TT(doc_text.substr(0, 18), true));
  EXPECT_EQ(Document(doc).StringN(19), TT(doc_text, false));

  // [code "f" with scope {a: 1}]
  const Bytes cws = {0x1E, 0, 0,    0, 0x0F, '0', 0,    0x16, 0, 0, 0, 2, 0, 0, 0,
                     'f',  0, 0x0C, 0, 0,    0,   0x10, 'a',  0, 1, 0, 0, 0, 0, 0};
  // The text is 50 bytes long: a limit of 10 stops after the colon of $code, and 49 loses only the
  // closing bracket. The wrapper keys $code and $scope have no space after the colon, while the
  // scope's own key a does.
  const std::string cws_text = R"([{"$code":"f","$scope":{"a": {"$numberInt":"1"}}}])";
  EXPECT_EQ(Array(cws).StringN(-1), TT(cws_text, false));
  EXPECT_EQ(Array(cws).StringN(10), TT(cws_text.substr(0, 10), true));
  EXPECT_EQ(Array(cws).StringN(49), TT(cws_text.substr(0, 49), true));
  EXPECT_EQ(Array(cws).StringN(50), TT(cws_text, false));

  // [[1], code "f" with scope {}]
  const Bytes mixed = {0x26, 0, 0, 0, 0x04, '0', 0,    0x0C, 0, 0,    0, 0x10, '0',
                       0,    1, 0, 0, 0,    0,   0x0F, '1',  0, 0x0F, 0, 0,    0,
                       2,    0, 0, 0, 'f',  0,   5,    0,    0, 0,    0, 0};
  // The numbers in parentheses are the declared byte lengths: 0x26 = 38 for the outer array, 0x0C
  // = 12 for the inner one and 5 for the empty scope.
  EXPECT_EQ(Array(mixed).DebugString(),
            R"(Array(38)[Array(12)[{"$numberInt":"1"}],{"$code":f,"$scope":Document(5){}}])");
  EXPECT_EQ(Array(mixed).String(), R"([[{"$numberInt":"1"}],{"$code":"f","$scope":{}}])");
}

TEST(EscapeString, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The control-character row passes its length explicitly, since a plain literal would end at its
  // first 0x00. "\xC3" and "A" are separate literals because A is a hex digit and would be read as
  // part of the escape. That row also shows that only the bad byte is replaced: the A after it
  // survives.
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a<b", R"("a\u003cb")"},
      {"&>", R"("\u0026\u003e")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},                  // é is copied
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // so is a 4-byte character
      {"\xFF", R"("\ufffd")"},
      {"\xC3", R"("\ufffd")"},
      {"\xC3"
       "A",
       R"("\ufffdA")"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", R"("\u2028|\u2029")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate half is not valid UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out));
    EXPECT_EQ(EscapeString(c.in), c.out);
  }
}

TEST(FormatDouble, Table) {
  struct Case {
    double in;
    std::string_view out;
  };
  // Rows sit on both sides of each change of notation: 123456.0 has decimal exponent 5 and stays
  // plain, 1000000.0 has 6 and becomes 1E+06; 0.0001 has -4 and stays plain, 0.00001 has -5 and
  // becomes 1E-05. E notation gets no ".0". The text is what tells -0.0 from 0.0, since the two
  // compare equal as numbers.
  const Case cases[] = {
      {1000000.0, "1E+06"},
      {1234567.0, "1.234567E+06"},
      {100000.0, "100000.0"},
      {123456.0, "123456.0"},
      {0.1, "0.1"},
      {0.0001, "0.0001"},
      {0.00001, "1E-05"},
      {1.5, "1.5"},
      {5.0, "5.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {-2.5e-7, "-2.5E-07"},
      {1e100, "1E+100"},
      {5e-324, "5E-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157E+308"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.out));
    EXPECT_EQ(FormatDouble(c.in), c.out);
  }
}

TEST(DebugText, Values) {
  EXPECT_EQ((Value{TypeString, Bytes{2, 0, 0, 0, '<', 0}}.DebugString()), R"("\u003c")");
  EXPECT_EQ((Value{TypeString, Bytes{9, 0, 0, 0}}.DebugString()), "<malformed>");
  EXPECT_EQ((Value{TypeEmbeddedDocument, Bytes{9, 0}}.DebugString()), "<malformed>");
  EXPECT_EQ((Value{TypeArray, Bytes{9, 0}}.DebugString()), "<malformed>");
  EXPECT_EQ((Value{TypeInt32, Bytes{1, 0}}.DebugString()), "<malformed>");
  EXPECT_EQ((Value{TypeInt32, Bytes{1, 0, 0, 0}}.DebugString()), R"({"$numberInt":"1"})");
  // Code with scope keeps its code unquoted and shows the scope's structure.
  const Bytes cws = {0x0F, 0, 0, 0, 2, 0, 0, 0, 'f', 0, 5, 0, 0, 0, 0};
  EXPECT_EQ((Value{TypeCodeWithScope, cws}.DebugString()), R"({"$code":f,"$scope":Document(5){}})");
  // Code with scope that cannot be split gives an empty debug text, unlike the malformed string,
  // document, array and int32 above, which give <malformed>.
  EXPECT_EQ((Value{TypeCodeWithScope, Bytes{1, 0}}.DebugString()), "");
}

TEST(DebugText, DocumentsArraysElements) {
  EXPECT_EQ(Document(Bytes{5, 0, 0}).DebugString(), "<malformed>");
  EXPECT_EQ(Document(Bytes{5, 0, 0, 0, 0}).DebugString(), "Document(5){}");
  EXPECT_EQ(Document(kPair).DebugString(),
            R"(Document(16){bson.Element{[32-bit integer]"a": {"$numberInt":"1"}})"
            R"(bson.Element{[boolean]"b": true}})");
  // The second element is cut short: 8 bytes of the declared length were left when it failed.
  const Bytes cut = {0x10, 0, 0, 0, 0x08, 'a', 0, 1, 0x10, 'b', 0, 1, 0};
  // The 8 is counted from the declared length: 16 less 4 length bytes less 4 for the first
  // element. Only 5 of those bytes are really there. Unlike the canonical text, the debug text
  // keeps the elements read before the failure.
  EXPECT_EQ(Document(cut).DebugString(),
            R"(Document(16){bson.Element{[boolean]"a": true}<malformed (8)>})");

  const Bytes list = {0x15, 0, 0, 0, 0x10, '0', 0, 1, 0, 0, 0, 0x02, '1', 0, 2, 0, 0, 0, 'x', 0, 0};
  EXPECT_EQ(Array(list).DebugString(), R"(Array(21)[{"$numberInt":"1"},"x"])");
  EXPECT_EQ(Array(Bytes{5, 0}).DebugString(), "<malformed>");
  EXPECT_EQ(Array(Bytes{5, 0, 0, 0, 0}).DebugString(), "Array(5)[]");

  // The debug text of an element shows as much as could be read: nothing without a type byte, the
  // type name alone when the key has no end, and type name and key when only the value is bad.
  EXPECT_EQ(Element().DebugString(), "<malformed>");
  EXPECT_EQ(Element(Bytes{0x02, 'a'}).DebugString(), "bson.Element{[string]<malformed>}");
  EXPECT_EQ(Element(Bytes{0x10, 'a', 0, 1}).DebugString(),
            R"(bson.Element{[32-bit integer]"a": <malformed>})");
  // The element's value is shown in its canonical form, not its debug form.
  const Bytes nested = {0x03, 'd', 0, 5, 0, 0, 0, 0};
  EXPECT_EQ(Element(nested).DebugString(), R"(bson.Element{[embedded document]"d": {}})");
}

// Runs fn on a thread with a 64 KiB stack, where unbounded recursion over deep input would crash.
void RunOnSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // A size below the platform's minimum is refused with an error code; asserting on it makes the
  // test fail instead of running on a default stack, where deep recursion might go unnoticed.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread_create expects, so fn
  // travels through the void* argument. The const_cast below only fits that parameter's type; the
  // trampoline restores the const before calling.
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, const_cast<std::function<void()>*>(&fn)), 0);
  // Joining before returning keeps fn, and the caller's locals that it captures by reference,
  // alive while the thread uses them.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attr);
}

// depth documents (or arrays) nested inside each other under the key "0", written from the outside
// in: each level is its length, the element header 03 '0' 00 (or 04), the level below, and 0x00.
Bytes Nested(int depth, Type type) {
  Bytes out;
  for (int level = 0; level < depth - 1; ++level) {
    // Each level adds 8 bytes to the one inside it: 4 for the length, 3 for the element header and
    // 1 for the closing 0x00. For depth 3 the lengths are 21, 13 and 5. The outermost level
    // carries no type of its own, so the caller chooses Document or Array to read it.
    const uint32_t length = 5 + 8 * static_cast<uint32_t>(depth - 1 - level);
    for (int shift = 0; shift < 32; shift += 8)
      out.push_back(static_cast<uint8_t>(length >> shift));
    out.insert(out.end(), {Byte(type), '0', 0});
  }
  out.insert(out.end(), {5, 0, 0, 0, 0});
  // The terminators of all outer levels lie next to each other at the end, so one insert closes
  // them. depth must be at least 1, because depth - 1 becomes an unsigned count.
  out.insert(out.end(), static_cast<std::size_t>(depth - 1), 0);
  return out;
}

TEST(TextDepth, DeepNestingIsMalformedNotACrash) {
  const Bytes deep_docs = Nested(100000, TypeEmbeddedDocument);
  const Bytes deep_arrays = Nested(100000, TypeArray);
  // Exactly kMaxTextDepth levels must still render and one more must not, which pins the limit
  // itself rather than just some large depth.
  const Bytes deepest_allowed = Nested(kMaxTextDepth, TypeEmbeddedDocument);
  const Bytes one_too_deep = Nested(kMaxTextDepth + 1, TypeEmbeddedDocument);
  RunOnSmallStack([&] {
    EXPECT_EQ(Document(deep_docs).StringN(-1), TT("", false));
    // At 6 bytes per opening level, 50 bytes are reached by the ninth level, yet the result must
    // be empty and untruncated: nesting that is too deep outweighs the limit.
    EXPECT_EQ(Document(deep_docs).StringN(50), TT("", false));
    EXPECT_EQ(Document(deep_docs).DebugString(), "<malformed>");
    EXPECT_EQ(Array(deep_arrays).StringN(-1), TT("", false));
    EXPECT_EQ(Array(deep_arrays).DebugString(), "<malformed>");
    EXPECT_EQ((Value{TypeEmbeddedDocument, deep_docs}.String()), "");
    // Skipping the 4 length bytes leaves a span that starts at the header 03 '0' 00, an element
    // whose value is 99,999 levels deep. Its debug text must be <malformed> as a whole, without
    // the type name and key that a merely short value keeps.
    EXPECT_EQ(Element(std::span(deep_docs).subspan(4)).StringN(-1), TT("", false));
    EXPECT_EQ(Element(std::span(deep_docs).subspan(4)).DebugString(), "<malformed>");

    const std::string text = Document(deepest_allowed).String();
    // Each of the 199 outer levels opens with the 6 bytes {"0": and a space, and closes with one
    // brace; the innermost is {}. That makes 6 * 199 + 2 + 199 = 1395 bytes.
    EXPECT_EQ(text.size(), 6 * static_cast<std::size_t>(kMaxTextDepth - 1) + 2 +
                               static_cast<std::size_t>(kMaxTextDepth - 1));
    EXPECT_EQ(text.substr(0, 8), R"({"0": {")");
    EXPECT_NE(Document(deepest_allowed).DebugString(), "<malformed>");
    EXPECT_EQ(Document(one_too_deep).String(), "");
  });
}

}  // namespace text_test
}  // namespace quarro::bsoncore
