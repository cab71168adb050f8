/*
 * Checks the text that ExtJSONValueWriter produces, and the calls it refuses, by comparing it with
 * literal Extended JSON. Two routes feed the writer: raw BSON documents built with the append
 * functions and sent through CopyDocumentFromBytes, and direct calls on the writer for one value,
 * a key, or a sequence that must fail. Small helpers build the input and cut out the text of one
 * value, so the tables hold little more than input and expected output. Further tests read
 * canonical text back into bytes, compare doubles with the raw layer's formatter, and watch how
 * finished documents reach a sink.
 */
#include "quarro-driver/bson/extjson_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bson/extjson_reader.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/text.h"

namespace quarro::bson {
namespace extjson_writer_test {

using Bytes = std::vector<uint8_t>;
using ElementFn = std::function<void(Bytes&)>;

// A null error has no message to ask for, so it is shown as <nil>; this keeps the helper usable in
// failure output whether or not there is an error.
std::string ErrText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

// A document holding the elements that fill appends.
Bytes Doc(const ElementFn& fill) {
  Bytes out;
  // The offset returned here marks where the document's length belongs. AppendDocumentEnd needs
  // the same offset once the elements are in, because the length is not known before then.
  const int32_t start = bsoncore::AppendDocumentStart(out);
  fill(out);
  // EXPECT rather than ASSERT, since a fatal assertion expands to a plain return and this function
  // returns a value.
  EXPECT_EQ(bsoncore::AppendDocumentEnd(out, start), nullptr);
  return out;
}

// A code-with-scope element: int32 total length (itself included), the code as a counted string,
// the scope document.
void AppendCodeWithScopeElement(Bytes& dst, std::string_view key, std::string_view code,
                                const Bytes& scope) {
  bsoncore::AppendHeader(dst, bsoncore::TypeCodeWithScope, key);
  // Remembers where the total length goes; it can be filled in only after the code and the scope
  // have been appended.
  const int32_t start = bsoncore::ReserveLength(dst);
  bsoncore::AppendString(dst, code);
  dst.insert(dst.end(), scope.begin(), scope.end());
  // Measured from start, so the four length bytes count too. Code "x" with an empty scope gives 4
  // + 6 (string length, 'x', 0x00) + 5 = 15.
  bsoncore::UpdateLength(dst, start, static_cast<int32_t>(dst.size()) - start);
}

// The raw document written through the copier as Extended JSON, or the error text.
std::string Text(const Bytes& doc, bool canonical, bool escape_html = false) {
  // With a sink in place the result is what was handed over at the document's end, not what
  // happens to lie in the writer's buffer.
  SliceWriter sink;
  ExtJSONValueWriter vw(&sink, canonical, escape_html);
  // A failure comes back as ordinary text, so a caller's comparison with the expected JSON fails
  // and shows the message.
  if (base::Error err = CopyDocumentFromBytes(vw, doc)) return "error: " + err.Message();
  EXPECT_TRUE(vw.Bytes().empty()) << "the finished document stays in the buffer";
  return std::string(sink.buf.begin(), sink.buf.end());
}

// The bytes mix decimal digits with the letters a to f, so the expected hex text also shows that
// letters come out in lower case.
constexpr bsoncore::ObjectIDBytes kOID = {0x5f, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e,
                                          0x6f, 0x70, 0x81, 0x92, 0xa3, 0xff};
// The last millisecond of 9999-12-31 UTC. It is the upper end of the range the relaxed form writes
// as a date string; one millisecond more falls back to $numberLong.
constexpr int64_t kLastMilliOf9999 = 253402300799999;

TEST(ExtJSONValueWriter, EveryTypeCanonicalAndRelaxed) {
  struct Case {
    const char* name;
    ElementFn value;  // appends the element under the key "k"
    std::string canonical;
    std::string relaxed;  // empty: the same as canonical
  };
  // The case lambdas hold inner and scope by reference and run only in the loop below, so both
  // must live as long as the table.
  const Bytes inner = Doc([](Bytes& d) { bsoncore::AppendBooleanElement(d, "t", true); });
  const Bytes scope = Doc([](Bytes& d) { bsoncore::AppendInt32Element(d, "n", 5); });
  const Case cases[] = {
      {"double", [](Bytes& d) { bsoncore::AppendDoubleElement(d, "k", 2.5); },
       R"({"$numberDouble":"2.5"})", "2.5"},
      {"string", [](Bytes& d) { bsoncore::AppendStringElement(d, "k", "hi"); }, R"("hi")", ""},
      {"document", [&](Bytes& d) { bsoncore::AppendDocumentElement(d, "k", inner); },
       R"({"t":true})", ""},
      {"array",
       [](Bytes& d) {
         // BSON arrays carry their indexes as keys. "0" and "1" are needed in the bytes but must
         // not show up in the text, which is [3,"x"] in relaxed form.
         const int32_t start = bsoncore::AppendArrayElementStart(d, "k");
         bsoncore::AppendInt64Element(d, "0", 3);
         bsoncore::AppendStringElement(d, "1", "x");
         EXPECT_EQ(bsoncore::AppendArrayEnd(d, start), nullptr);
       },
       R"([{"$numberLong":"3"},"x"])", R"([3,"x"])"},
      {"binary",
       [](Bytes& d) {
         bsoncore::AppendBinaryElement(d, "k", 0x04, Bytes{1, 2, 3});
       },
       R"({"$binary":{"base64":"AQID","subType":"04"}})", ""},
      {"binary old form shows its inner data",
       [](Bytes& d) { bsoncore::AppendBinaryElement(d, "k", 0x02, Bytes{0xff}); },
       R"({"$binary":{"base64":"/w==","subType":"02"}})", ""},
      {"binary 0x80 without data",
       [](Bytes& d) { bsoncore::AppendBinaryElement(d, "k", 0x80, Bytes{}); },
       R"({"$binary":{"base64":"","subType":"80"}})", ""},
      {"undefined", [](Bytes& d) { bsoncore::AppendUndefinedElement(d, "k"); },
       R"({"$undefined":true})", ""},
      {"objectID", [](Bytes& d) { bsoncore::AppendObjectIDElement(d, "k", kOID); },
       R"({"$oid":"5f1a2b3c4d5e6f708192a3ff"})", ""},
      {"boolean", [](Bytes& d) { bsoncore::AppendBooleanElement(d, "k", false); }, "false", ""},
      {"datetime", [](Bytes& d) { bsoncore::AppendDateTimeElement(d, "k", 1500); },
       R"({"$date":{"$numberLong":"1500"}})", R"({"$date":"1970-01-01T00:00:01.5Z"})"},
      {"null", [](Bytes& d) { bsoncore::AppendNullElement(d, "k"); }, "null", ""},
      {"regex", [](Bytes& d) { bsoncore::AppendRegexElement(d, "k", "a\"b", "smix"); },
       R"({"$regularExpression":{"pattern":"a\"b","options":"imsx"}})", ""},
      {"dbPointer", [](Bytes& d) { bsoncore::AppendDBPointerElement(d, "k", "db.c", kOID); },
       R"({"$dbPointer":{"$ref":"db.c","$id":{"$oid":"5f1a2b3c4d5e6f708192a3ff"}}})", ""},
      {"javascript", [](Bytes& d) { bsoncore::AppendJavaScriptElement(d, "k", "f(\"x\")"); },
       R"j({"$code":"f(\"x\")"})j", ""},
      {"symbol", [](Bytes& d) { bsoncore::AppendSymbolElement(d, "k", "sym"); },
       R"({"$symbol":"sym"})", ""},
      {"code with scope", [&](Bytes& d) { AppendCodeWithScopeElement(d, "k", "g()", scope); },
       R"j({"$code":"g()","$scope":{"n":{"$numberInt":"5"}}})j",
       R"j({"$code":"g()","$scope":{"n":5}})j"},
      {"code with empty scope",
       [](Bytes& d) {
         // Five bytes are the smallest BSON document: the int32 length 5, little-endian, and the
         // 0x00 end byte.
         AppendCodeWithScopeElement(d, "k", "x", Bytes{5, 0, 0, 0, 0});
       },
       R"({"$code":"x","$scope":{}})", ""},
      {"int32", [](Bytes& d) { bsoncore::AppendInt32Element(d, "k", -7); },
       R"({"$numberInt":"-7"})", "-7"},
      {"timestamp", [](Bytes& d) { bsoncore::AppendTimestampElement(d, "k", 4294967295u, 1); },
       R"({"$timestamp":{"t":4294967295,"i":1}})", ""},
      {"int64",
       [](Bytes& d) { bsoncore::AppendInt64Element(d, "k", std::numeric_limits<int64_t>::min()); },
       R"({"$numberLong":"-9223372036854775808"})", "-9223372036854775808"},
      {"decimal128",  // 15 x 10^-1
       [](Bytes& d) { bsoncore::AppendDecimal128Element(d, "k", 0x303E000000000000, 15); },
       R"({"$numberDecimal":"1.5"})", ""},
      {"min key", [](Bytes& d) { bsoncore::AppendMinKeyElement(d, "k"); }, R"({"$minKey":1})", ""},
      {"max key", [](Bytes& d) { bsoncore::AppendMaxKeyElement(d, "k"); }, R"({"$maxKey":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes doc = Doc(c.value);
    // Each value stands alone in a document under "k", so the text around it is fixed and the
    // closing brace must have replaced the comma written after the value.
    EXPECT_EQ(Text(doc, true), R"({"k":)" + c.canonical + "}");
    // An empty relaxed column stands for a type whose text does not depend on the form, and the
    // canonical text is then expected again.
    EXPECT_EQ(Text(doc, false), R"({"k":)" + (c.relaxed.empty() ? c.canonical : c.relaxed) + "}");
  }
}

// Each value is followed by a comma, and a closing bracket goes over the last one. These documents
// put scalars, empty containers and runs of closes next to each other, where a comma could be lost
// or left behind.
TEST(ExtJSONValueWriter, NestingAndSeparators) {
  // {a: int32 1, b: [int64 2, null], c: {}}
  const Bytes doc = Doc([](Bytes& d) {
    bsoncore::AppendInt32Element(d, "a", 1);
    const int32_t arr = bsoncore::AppendArrayElementStart(d, "b");
    bsoncore::AppendInt64Element(d, "0", 2);
    bsoncore::AppendNullElement(d, "1");
    // The array has to be ended before "c" is appended, because its length is taken from where the
    // bytes stop at this call.
    EXPECT_EQ(bsoncore::AppendArrayEnd(d, arr), nullptr);
    bsoncore::AppendDocumentElement(d, "c", Bytes{5, 0, 0, 0, 0});
  });
  EXPECT_EQ(Text(doc, true), R"({"a":{"$numberInt":"1"},"b":[{"$numberLong":"2"},null],"c":{}})");
  EXPECT_EQ(Text(doc, false), R"({"a":1,"b":[2,null],"c":{}})");

  // With no element there is no trailing comma for the closing brace to replace, so the opening
  // brace must survive.
  EXPECT_EQ(Text(Bytes{5, 0, 0, 0, 0}, true), "{}");

  // {e: [], s: code with scope {d: {x: [[true]]}}, z: "end"}: closes of every kind in a row.
  const Bytes scope = Doc([](Bytes& d) {
    const int32_t x = bsoncore::AppendDocumentElementStart(d, "d");
    const int32_t outer = bsoncore::AppendArrayElementStart(d, "x");
    const int32_t in = bsoncore::AppendArrayElementStart(d, "0");
    bsoncore::AppendBooleanElement(d, "0", true);
    // Containers are ended from the inside out. Each end call completes the length at its own
    // offset, and an outer length is right only when everything within it is already finished.
    EXPECT_EQ(bsoncore::AppendArrayEnd(d, in), nullptr);
    EXPECT_EQ(bsoncore::AppendArrayEnd(d, outer), nullptr);
    EXPECT_EQ(bsoncore::AppendDocumentEnd(d, x), nullptr);
  });
  const Bytes mixed = Doc([&](Bytes& d) {
    bsoncore::AppendArrayElement(d, "e", Bytes{5, 0, 0, 0, 0});
    AppendCodeWithScopeElement(d, "s", "c", scope);
    // An element after the code with scope shows that closing the scope also closes the object
    // around $code and leaves exactly one comma before "z".
    bsoncore::AppendStringElement(d, "z", "end");
  });
  EXPECT_EQ(Text(mixed, false),
            R"({"e":[],"s":{"$code":"c","$scope":{"d":{"x":[[true]]}}},"z":"end"})");
}

// Canonical text reads back, through the Extended JSON reader and the copier, as the same bytes.
TEST(ExtJSONValueWriter, CanonicalTextRoundTrips) {
  // The scope's string holds a control byte and a quote, so escaping is also exercised inside a
  // nested document on the way out and back.
  const Bytes scope = Doc([](Bytes& d) { bsoncore::AppendStringElement(d, "q", "\x01\"<"); });
  const Bytes doc = Doc([&](Bytes& d) {
    bsoncore::AppendDoubleElement(d, "d", 0.1);
    bsoncore::AppendDoubleElement(d, "big", 1.7976931348623157e308);
    // Comparing bytes rather than numbers matters here: -0.0 equals 0.0 as a double, but its sign
    // bit differs and would be seen if it got lost.
    bsoncore::AppendDoubleElement(d, "neg0", -0.0);
    bsoncore::AppendDoubleElement(d, "inf", -std::numeric_limits<double>::infinity());
    bsoncore::AppendStringElement(d, "s", "tab\tq\"\\ \xe2\x80\xa8 \xf0\x9f\x98\x80");
    bsoncore::AppendBinaryElement(d, "b", 0x05, Bytes{0, 1, 2, 250});
    bsoncore::AppendUndefinedElement(d, "u");
    bsoncore::AppendObjectIDElement(d, "o", kOID);
    bsoncore::AppendBooleanElement(d, "t", true);
    // Midnight on 1 January of the year 1, far below the relaxed date range. The canonical form
    // carries it as a plain count of milliseconds, so nothing is lost.
    bsoncore::AppendDateTimeElement(d, "dt", -62135596800000);
    bsoncore::AppendNullElement(d, "n");
    // The options are already in sorted order. The writer sorts them, so "xmi" here would read
    // back as "imx" and the bytes would differ.
    bsoncore::AppendRegexElement(d, "re", "^a.*", "imx");
    bsoncore::AppendDBPointerElement(d, "p", "db.coll", kOID);
    bsoncore::AppendJavaScriptElement(d, "js", "return 1;");
    bsoncore::AppendSymbolElement(d, "sy", "S");
    AppendCodeWithScopeElement(d, "cws", "f()", scope);
    bsoncore::AppendInt32Element(d, "i", std::numeric_limits<int32_t>::min());
    bsoncore::AppendTimestampElement(d, "ts", 7, 8);
    bsoncore::AppendInt64Element(d, "l", std::numeric_limits<int64_t>::max());
    bsoncore::AppendDecimal128Element(d, "dec", 0x3040000000000000, 12345);
    bsoncore::AppendMinKeyElement(d, "min");
    bsoncore::AppendMaxKeyElement(d, "max");
    bsoncore::AppendStringElement(d, "k\"\n\x7f", "key escaped");
  });
  const std::string text = Text(doc, true);
  // The reader is told to accept canonical text only, so a value written in relaxed form by
  // mistake is not quietly taken.
  auto vr = NewExtJSONValueReader(text, /*canonical_only=*/true);
  ASSERT_TRUE(vr.has_value()) << ErrText(vr.error());
  auto back = CopyDocumentToBytes(**vr);
  ASSERT_TRUE(back.has_value()) << ErrText(back.error()) << "\n" << text;
  // Hex strings make a mismatch readable and show where the bytes part; the JSON text is added to
  // tell which element that is.
  EXPECT_EQ(base::HexEncode(*back), base::HexEncode(doc)) << text;
}

// Runs write on the slot of a single element and returns only that value's text, or the error text
// when the call is refused.
std::string WriteOne(const std::function<base::Error(ValueWriter&)>& write, bool canonical,
                     bool escape_html = false) {
  ExtJSONValueWriter vw(nullptr, canonical, escape_html);
  auto dw = vw.WriteDocument();
  EXPECT_TRUE(dw.has_value());
  auto v = (*dw)->WriteDocumentElement("v");
  EXPECT_TRUE(v.has_value());
  if (base::Error err = write(**v)) return "error: " + err.Message();
  // The document must be ended before the text is cut, because the end replaces the comma after
  // the value with the closing brace.
  EXPECT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  // Without a sink the text stays in the buffer: {"v":VALUE}
  const std::string_view t = vw.Text();
  // Drops the five characters {"v": in front and the brace behind, six in all. From {"v":1.0},
  // nine characters long, substr(5, 3) leaves 1.0.
  return std::string(t.substr(5, t.size() - 6));
}

std::string Double(double f, bool canonical) {
  return WriteOne([f](ValueWriter& w) { return w.WriteDouble(f); }, canonical);
}

TEST(ExtJSONValueWriter, Doubles) {
  struct Case {
    double f;
    std::string relaxed;
  };
  // The table brackets both switches to exponent form: 123456.0 is plain and 1000000.0 becomes
  // 1E+06, 0.0001 is plain and 0.00001 becomes 1E-05. Whole numbers in plain form keep a ".0", and
  // exponents have a sign and at least two digits.
  const Case cases[] = {
      {1.0, "1.0"},
      {1000000.0, "1E+06"},
      {123456.0, "123456.0"},
      {123456.7, "123456.7"},
      {1234567.0, "1.234567E+06"},
      {100000.0, "100000.0"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1E-05"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e21, "1E+21"},
      {5e-324, "5E-324"},
      {1.7976931348623157e308, "1.7976931348623157E+308"},
      {-1.5e-7, "-1.5E-07"},
      {std::nan(""), R"({"$numberDouble":"NaN"})"},
      {std::numeric_limits<double>::infinity(), R"({"$numberDouble":"Infinity"})"},
      {-std::numeric_limits<double>::infinity(), R"({"$numberDouble":"-Infinity"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relaxed);
    EXPECT_EQ(Double(c.f, false), c.relaxed);
    // NaN and the infinities are already wrapped in the relaxed form. Skipping the 18 characters
    // {"$numberDouble":" and the two at the end leaves the bare text, so NaN's 23 characters give
    // the 3 of NaN, which the next check wraps again.
    const std::string plain =
        c.relaxed[0] == '{' ? c.relaxed.substr(18, c.relaxed.size() - 20) : c.relaxed;
    EXPECT_EQ(Double(c.f, true), R"({"$numberDouble":")" + plain + R"("})");
  }
}

// The writer lays doubles out itself (no allocation per value); the raw layer's text of a double
// follows the same rule, so the two must agree on every value.
TEST(ExtJSONValueWriter, DoublesAgreeWithTheRawLayersText) {
  // A fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns reach the whole range of doubles, both signs, very large and very small
    // exponents included.
    const uint64_t bits = rng();
    // Half of the cases near the plain/exponent thresholds, where layout mistakes show.
    double f = std::bit_cast<double>(bits);
    // The top 53 bits scaled by 2^-53 give a number from 0 up to, but not including, 1. Only even
    // i come here, so i % 14 - 6 runs through -6, -4, ... 6: i = 0 scales by 10^-6 and i = 12 by
    // 10^6.
    if (i % 2 == 0)
      f = std::ldexp(static_cast<double>(bits >> 11), -53) * std::pow(10.0, i % 14 - 6);
    // Random bits can also form NaN or an infinity. The relaxed form writes those as a
    // $numberDouble object instead of bare digits, so they do not belong in this comparison.
    if (!std::isfinite(f)) continue;
    // Stops at the first mismatch and prints the value in hexadecimal floating point, which
    // identifies the double exactly.
    ASSERT_EQ(Double(f, false), bsoncore::FormatDouble(f)) << std::hexfloat << f;
  }
}

TEST(ExtJSONValueWriter, DatesInRelaxedForm) {
  struct Case {
    int64_t ms;
    std::string relaxed;
  };
  // The fraction drops its trailing zeros, and disappears when it is zero: 1500 ms ends in 01.5Z,
  // 120 ms in 00.12Z, 5 ms in 00.005Z. Negative times and times after the year 9999 keep the
  // number form even in relaxed text.
  const Case cases[] = {
      {0, R"({"$date":"1970-01-01T00:00:00Z"})"},
      {1500, R"({"$date":"1970-01-01T00:00:01.5Z"})"},
      {5, R"({"$date":"1970-01-01T00:00:00.005Z"})"},
      {120, R"({"$date":"1970-01-01T00:00:00.12Z"})"},
      {951782400000, R"({"$date":"2000-02-29T00:00:00Z"})"},  // a leap day of a 400-year
      {1709251199999, R"({"$date":"2024-02-29T23:59:59.999Z"})"},
      {4107542400000, R"({"$date":"2100-03-01T00:00:00Z"})"},  // 2100 is no leap year
      {kLastMilliOf9999, R"({"$date":"9999-12-31T23:59:59.999Z"})"},
      {-1, R"({"$date":{"$numberLong":"-1"}})"},
      {kLastMilliOf9999 + 1, R"({"$date":{"$numberLong":"253402300800000"}})"},
      {std::numeric_limits<int64_t>::min(), R"({"$date":{"$numberLong":"-9223372036854775808"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    EXPECT_EQ(WriteOne([&](ValueWriter& w) { return w.WriteDateTime(c.ms); }, false), c.relaxed);
    // The canonical form has no date range: every row must give the same $numberLong shape, the
    // ones with a relaxed date string included.
    EXPECT_EQ(WriteOne([&](ValueWriter& w) { return w.WriteDateTime(c.ms); }, true),
              R"({"$date":{"$numberLong":")" + std::to_string(c.ms) + R"("}})");
  }
}

TEST(ExtJSONValueWriter, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string plain;
    std::string html;  // empty: the same as plain
  };
  const Case cases[] = {
      {"tab, 0x01 and DEL", "\t\x01\x7f",
       R"("\t\u0001)"
       "\x7f\"",
       ""},
      {"every named escape", "\b\f\n\r\"\\", R"("\b\f\n\r\"\\")", ""},
      {"other control bytes", std::string("\0\x1f", 2), R"("\u0000\u001f")", ""},
      {"html characters", "a<b&c>", R"("a<b&c>")", R"("a\u003cb\u0026c\u003e")"},
      {"line and paragraph separators", "x\xe2\x80\xa8\xe2\x80\xa9y", R"("x\u2028\u2029y")", ""},
      {"valid characters are copied", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd",
       "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\"", ""},
      {"a lone 0xFF", "\xff", R"("\ufffd")", ""},
      {"each byte of a broken sequence", "a\xe2\x82z", R"("a\ufffd\ufffdz")", ""},
      {"overlong encoding", "\xc0\x80", R"("\ufffd\ufffd")", ""},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", ""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")", ""},
      {"empty", "", R"("")", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes doc = Doc([&](Bytes& d) { bsoncore::AppendStringElement(d, "k", c.in); });
    EXPECT_EQ(Text(doc, true), R"({"k":)" + c.plain + "}");
    // With HTML escaping on, only <, > and & change; rows with an empty html column must come out
    // exactly as before.
    EXPECT_EQ(Text(doc, true, true), R"({"k":)" + (c.html.empty() ? c.plain : c.html) + "}");
    // A key is escaped exactly like a string value.
    ExtJSONValueWriter vw(nullptr, true, false);
    ASSERT_TRUE(vw.WriteDocument().has_value());
    // The key goes straight to the writer rather than through a BSON document, where a key ends at
    // its first 0x00 byte and the row with that byte would be cut short.
    auto v = vw.WriteDocumentElement(c.in);
    ASSERT_TRUE(v.has_value());
    ASSERT_EQ((*v)->WriteNull(), nullptr);
    ASSERT_EQ(vw.WriteDocumentEnd(), nullptr);
    EXPECT_EQ(vw.Text(), "{" + c.plain + ":null}");
  }
  // Code, symbols, patterns, options and namespaces go through the same escaper.
  EXPECT_EQ(WriteOne([](ValueWriter& w) { return w.WriteSymbol("<\n>"); }, true, true),
            R"({"$symbol":"\u003c\n\u003e"})");
  // Options are sorted first and escaped afterwards. x, ", i sort as " (0x22), i (0x69), x (0x78),
  // and only then does the quote get its backslash; escaping first would let the backslash be
  // sorted away from its quote.
  EXPECT_EQ(WriteOne([](ValueWriter& w) { return w.WriteRegex("a\\d\xff", "x\"i"); }, true),
            R"({"$regularExpression":{"pattern":"a\\d\ufffd","options":"\"ix"}})");
  EXPECT_EQ(WriteOne([](ValueWriter& w) { return w.WriteDBPointer("d\tb", ObjectID{}); }, true),
            R"({"$dbPointer":{"$ref":"d\tb","$id":{"$oid":"000000000000000000000000"}}})");
}

TEST(ExtJSONValueWriter, RegexOptionsAreSortedByCodePoint) {
  struct Case {
    std::string options;
    std::string want;
  };
  // Sorting works on characters, not bytes: byte order would turn C3 A9 61 into 61 A9 C3 and break
  // the é. The literals are split because a hex escape would otherwise take the following 'a' as
  // another digit.
  const Case cases[] = {
      {"smix", "imsx"},
      {"xmi", "imx"},
      {"", ""},
      {"\xc3\xa9"
       "a",
       "a\xc3\xa9"},  // U+00E9 after 'a'
      {"z\xff"
       "a",
       "az\xef\xbf\xbd"},  // an invalid byte becomes U+FFFD, which sorts last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(WriteOne([&](ValueWriter& w) { return w.WriteRegex("p", c.options); }, false),
              R"({"$regularExpression":{"pattern":"p","options":")" + c.want + R"("}})");
  }
}

// Reduces a result to its error, null on success, so calls that return a nested writer fit the
// same table as calls that return only an error.
template <class T>
base::Error err_of(const base::Result<T>& result) {
  return result ? base::Error() : result.error();
}

TEST(ExtJSONValueWriter, RefusedPositionsWriteNothing) {
  using Op = std::function<base::Error(ExtJSONValueWriter&)>;
  struct Case {
    const char* name;
    Op setup;  // brings the writer to the position under test
    Op op;
    std::string want;
  };
  const Op top = [](ExtJSONValueWriter&) { return base::Error(); };
  // Leaves the writer just after {"a":[ so the current frame is an array whose parent is the
  // element "a", as the expected messages say.
  const Op in_array = [](ExtJSONValueWriter& w) {
    (void)w.WriteDocument();
    auto v = w.WriteDocumentElement("a");
    return v ? base::Error(err_of((*v)->WriteArray())) : v.error();
  };
  // Leaves the writer just after {"a":{ with the inner document as the current frame.
  const Op in_document = [](ExtJSONValueWriter& w) {
    (void)w.WriteDocument();
    auto v = w.WriteDocumentElement("a");
    return v ? base::Error(err_of((*v)->WriteDocument())) : v.error();
  };
  // The wording is compared in full. A transition message names the call, the mode it wanted, the
  // modes it is allowed in, and the current mode with its parent if there is one; the two end
  // calls report in their own words.
  const Case cases[] = {
      {"int32 at the top level", top, [](ExtJSONValueWriter& w) { return w.WriteInt32(1); },
       "WriteInt32 can only write while positioned on a Element or Value but is positioned on a "
       "TopLevel"},
      {"array at the top level", top, [](ExtJSONValueWriter& w) { return err_of(w.WriteArray()); },
       "WriteArray can only write a Array while positioned on a Element or Value but is "
       "positioned on a TopLevel"},
      {"binary reports under its delegate's name", top,
       [](ExtJSONValueWriter& w) { return w.WriteBinary(Bytes{1}); },
       "WriteBinaryWithSubtype can only write while positioned on a Element or Value but is "
       "positioned on a TopLevel"},
      {"code with scope inside a document", in_document,
       [](ExtJSONValueWriter& w) { return err_of(w.WriteCodeWithScope("x")); },
       "WriteCodeWithScope can only write a CodeWithScope while positioned on a Element or Value "
       "but is positioned on a Document with parent Element"},
      {"document inside an array", in_array,
       [](ExtJSONValueWriter& w) { return err_of(w.WriteDocument()); },
       "WriteDocument can only write a Document while positioned on a Element, Value, or "
       "TopLevel but is positioned on a Array with parent Element"},
      {"element inside an array", in_array,
       [](ExtJSONValueWriter& w) { return err_of(w.WriteDocumentElement("k")); },
       "WriteDocumentElement can only write a Element while positioned on a Document, TopLevel, "
       "or CodeWithScope but is positioned on a Array with parent Element"},
      {"array element in a document", in_document,
       [](ExtJSONValueWriter& w) { return err_of(w.WriteArrayElement()); },
       "WriteArrayElement can only write a Value while positioned on a Array but is positioned "
       "on a Document with parent Element"},
      {"document end inside an array", in_array,
       [](ExtJSONValueWriter& w) { return w.WriteDocumentEnd(); },
       "incorrect mode to end document: Array"},
      {"array end inside a document", in_document,
       [](ExtJSONValueWriter& w) { return w.WriteArrayEnd(); },
       "incorrect mode to end array: Document"},
      {"array end at the top level", top, [](ExtJSONValueWriter& w) { return w.WriteArrayEnd(); },
       "incorrect mode to end array: TopLevel"},
      {"document end with nothing begun", top,
       [](ExtJSONValueWriter& w) { return w.WriteDocumentEnd(); },
       "no document to end: WriteDocument was not called"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExtJSONValueWriter vw;
    ASSERT_EQ(c.setup(vw), nullptr);
    // A copy, since the view returned by Text is valid only until the next write.
    const std::string before(vw.Text());
    const Mode mode = vw.ModeForTest();
    base::Error err = c.op(vw);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err.Message(), c.want);
    // Only refusals worded this way are checked for the TransitionError type; the failures of the
    // end calls are checked by message alone.
    if (c.want.find("can only write") != std::string::npos) {
      EXPECT_NE(base::As<TransitionError>(err), nullptr);
    }
    // A refusal must come before any output or change of frame, otherwise half a value would be
    // left in the text.
    EXPECT_EQ(vw.Text(), before);
    EXPECT_EQ(vw.ModeForTest(), mode);
  }
}

// Keeps each write as a separate string, so a test sees how many writes there were and where one
// ended, which a sink that joins all bytes would hide.
class RecordingSink final : public ByteSink {
 public:
  base::Error Write(std::span<const uint8_t> p) override {
    // Refuses before recording, so a failed write leaves no entry and the count of writes stays a
    // count of successful ones.
    if (fail) return fail;
    // The bytes are copied because the span shows the writer's own buffer, which is emptied and
    // reused after a successful write.
    writes.emplace_back(p.begin(), p.end());
    return nullptr;
  }
  std::vector<std::string> writes;
  // Null accepts every write; once set, it is returned from each write until it is cleared.
  base::Error fail;
};

// Writes {"n":n} as one whole top-level document and stops at the first error. The sink is reached
// only in the last call, so its error is what that call returns.
base::Error WriteIntDocument(ExtJSONValueWriter& vw, int32_t n) {
  auto dw = vw.WriteDocument();
  if (!dw) return dw.error();
  auto v = (*dw)->WriteDocumentElement("n");
  if (!v) return v.error();
  if (base::Error err = (*v)->WriteInt32(n)) return err;
  return (*dw)->WriteDocumentEnd();
}

TEST(ExtJSONValueWriter, EachTopLevelDocumentReachesTheSinkInOneWrite) {
  RecordingSink sink;
  ExtJSONValueWriter vw(&sink, false, false);
  ASSERT_EQ(WriteIntDocument(vw, 1), nullptr);
  ASSERT_EQ(WriteIntDocument(vw, 2), nullptr);
  EXPECT_EQ(sink.writes, (std::vector<std::string>{R"({"n":1})", R"({"n":2})"}));
  EXPECT_TRUE(vw.Bytes().empty());
  EXPECT_EQ(vw.ModeForTest(), Mode::kTopLevel);
  // A document end right after a hand-over has no document to close.
  EXPECT_NE(vw.WriteDocumentEnd(), nullptr);

  vw.SetNewlines(true);
  ASSERT_EQ(WriteIntDocument(vw, 3), nullptr);
  EXPECT_EQ(sink.writes.back(), "{\"n\":3}\n");

  // The sink's error comes back as it is, and the text stays for another try.
  const base::Error refused = base::New("disk full");
  sink.fail = refused;
  vw.SetNewlines(false);
  // The document itself is complete and only its delivery fails, so the whole text {"n":4} is
  // still in the buffer afterwards.
  EXPECT_EQ(WriteIntDocument(vw, 4), refused);
  EXPECT_EQ(vw.Text(), R"({"n":4})");
  // Still the three writes for 1, 2 and 3; the refused document was not recorded.
  EXPECT_EQ(sink.writes.size(), 3u);
}

TEST(ExtJSONValueWriter, ResetAppendsToTheGivenBytesAndBareElementsAtTheTop) {
  ExtJSONValueWriter vw;
  const std::string prefix = "log: ";
  // The given bytes stay in front and the document is added behind them. Without a sink nothing is
  // handed over, so prefix and document can be read together.
  vw.Reset(Bytes(prefix.begin(), prefix.end()), nullptr, /*canonical=*/true, false);
  ASSERT_EQ(WriteIntDocument(vw, 9), nullptr);
  EXPECT_EQ(vw.Text(), R"(log: {"n":{"$numberInt":"9"}})");

  // An element at the top level without a document around it is written bare.
  vw.Reset({}, nullptr, /*canonical=*/false, false);
  auto v = vw.WriteDocumentElement("x");
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ((*v)->WriteDouble(0.5), nullptr);
  // The comma remains because no closing brace follows to replace it; whoever takes bare elements
  // has to deal with the last one.
  EXPECT_EQ(vw.Text(), R"("x":0.5,)");
  // Finishing the value leads back to the top level, not into a document frame, since none was
  // opened.
  EXPECT_EQ(vw.ModeForTest(), Mode::kTopLevel);
}

// The copier passes a writer's refusal back unchanged; a binary-only capability is not assumed.
TEST(ExtJSONValueWriter, CopierErrorsOnMalformedInput) {
  ExtJSONValueWriter vw;
  // The first four bytes declare 12 bytes (0x0C) but only 9 are given. The length is what gets
  // reported, although the int32 under "a" is cut short as well, with two of its four bytes
  // present.
  const base::Error err = CopyDocumentFromBytes(vw, Bytes{0x0C, 0, 0, 0, 0x10, 'a', 0, 1, 0});
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "length read exceeds number of bytes available. length=12 bytes=9");
}

}  // namespace extjson_writer_test
}  // namespace quarro::bson
