/*
 * Checks the Extended JSON writer and its pool by driving them through the value, document and
 * array writer interfaces and comparing exact text. The usual path takes a writer from a pool with
 * a slice as its destination, opens a top-level document, writes into it, closes it and then reads
 * the slice, because text is handed over when the top-level document closes. Other tests cover
 * refused calls, a destination that fails, slice storage given back for an unclosed document, and
 * one pool shared by threads.
 */
#include "legacybson/bson/bsonrw/extjson_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "legacybson/bson/bsonrw/copier.h"
#include "legacybson/bson/bsonrw/value_writer.h"

namespace legacybson::bsonrw {
namespace extjson_writer_test {

// A null error becomes "<nil>", so a call that wrongly succeeds shows up as a readable mismatch
// and Message is not called on an empty error.
std::string Text(const base::Error& err) { return err ? err.Message() : std::string("<nil>"); }

// Copies by explicit length, so zero bytes do not cut the text short and the result outlives
// changes to the buffer.
std::string AsString(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The text of a one-member document {"v": <value>} written by write, in either mode.
std::string One(bool canonical, const std::function<base::Error(ValueWriter&)>& write,
                bool escapeHTML = false) {
  ExtJSONValueWriterPool pool;
  // Declared before the writer, so on the early error returns the writer is destroyed before the
  // sink it points at.
  SliceWriter sink;
  auto vw = pool.Get(&sink, canonical, escapeHTML);
  auto dw = vw->WriteDocument();
  auto ew = (*dw)->WriteDocumentElement("v");
  // An error comes back as text, so the caller's comparison prints it where the JSON was expected.
  if (base::Error err = write(**ew)) return "error: " + err.Message();
  if (base::Error err = (*dw)->WriteDocumentEnd()) return "error: " + err.Message();
  EXPECT_TRUE(pool.Put(vw));
  return AsString(sink.buf);
}

// The cases sit on both sides of each switch to E notation: 100000 has exponent 5 and stays
// "100000.0", 1000000 has exponent 6 and becomes "1E+06"; 0.0001 stays positional, 0.00001 becomes
// "1E-05". Negative zero must keep its sign.
TEST(FormatDouble, Texts) {
  struct Case {
    double value;
    const char* want;
  };
  const Case cases[] = {
      {1, "1.0"},
      {0.5, "0.5"},
      {100000, "100000.0"},
      {123456.5, "123456.5"},
      {1000000, "1E+06"},
      {0.0001, "0.0001"},
      {0.00001, "1E-05"},
      {1e100, "1E+100"},
      {-0.0, "-0.0"},
      {0, "0.0"},
      {1.5e300, "1.5E+300"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDouble(c.value), c.want) << c.value;
}

TEST(ExtJSONValueWriter, ValuesInBothModes) {
  primitive::ObjectID oid;
  // Distinct bytes 1 to 12 give the hex text 01 to 0c, so a swapped or lost byte, or an upper-case
  // digit, would show.
  for (size_t i = 0; i < oid.size(); ++i) oid[i] = static_cast<uint8_t>(i + 1);
  struct Case {
    const char* name;
    std::function<base::Error(ValueWriter&)> write;
    const char* canonical;
    const char* relaxed;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through double would
  // change it. Relaxed dates are ISO text from 1970 to the last millisecond of 9999; -1 and
  // 253402300800000 lie just outside and keep the number form. Fractions lose trailing zeros (1500
  // ms gives "01.5"), and regex options come out sorted, "xsmi" as "imsx".
  const Case cases[] = {
      {"int32", [](ValueWriter& w) { return w.WriteInt32(5); }, R"({"$numberInt":"5"})", "5"},
      {"int64", [](ValueWriter& w) { return w.WriteInt64(9007199254740993); },
       R"({"$numberLong":"9007199254740993"})", "9007199254740993"},
      {"double", [](ValueWriter& w) { return w.WriteDouble(1000000.0); },
       R"({"$numberDouble":"1E+06"})", "1E+06"},
      {"nan", [](ValueWriter& w) { return w.WriteDouble(std::nan("")); },
       R"({"$numberDouble":"NaN"})", R"({"$numberDouble":"NaN"})"},
      {"negative zero", [](ValueWriter& w) { return w.WriteDouble(-0.0); },
       R"({"$numberDouble":"-0.0"})", "-0.0"},
      {"date 0", [](ValueWriter& w) { return w.WriteDateTime(0); },
       R"({"$date":{"$numberLong":"0"}})", R"({"$date":"1970-01-01T00:00:00Z"})"},
      {"date 1500", [](ValueWriter& w) { return w.WriteDateTime(1500); },
       R"({"$date":{"$numberLong":"1500"}})", R"({"$date":"1970-01-01T00:00:01.5Z"})"},
      {"date 1234", [](ValueWriter& w) { return w.WriteDateTime(1234); },
       R"({"$date":{"$numberLong":"1234"}})", R"({"$date":"1970-01-01T00:00:01.234Z"})"},
      {"date -1", [](ValueWriter& w) { return w.WriteDateTime(-1); },
       R"({"$date":{"$numberLong":"-1"}})", R"({"$date":{"$numberLong":"-1"}})"},
      {"last ms of 9999", [](ValueWriter& w) { return w.WriteDateTime(253402300799999); },
       R"({"$date":{"$numberLong":"253402300799999"}})", R"({"$date":"9999-12-31T23:59:59.999Z"})"},
      {"first ms of 10000", [](ValueWriter& w) { return w.WriteDateTime(253402300800000); },
       R"({"$date":{"$numberLong":"253402300800000"}})",
       R"({"$date":{"$numberLong":"253402300800000"}})"},
      {"leap day", [](ValueWriter& w) { return w.WriteDateTime(951782400000); },
       R"({"$date":{"$numberLong":"951782400000"}})", R"({"$date":"2000-02-29T00:00:00Z"})"},
      {"binary 80",
       [](ValueWriter& w) {
         // Two bytes need one padding character in base64, and the subtype is printed as two hex
         // digits without a prefix.
         return w.WriteBinaryWithSubtype({{1, 2}}, 0x80);
       },
       R"({"$binary":{"base64":"AQI=","subType":"80"}})",
       R"({"$binary":{"base64":"AQI=","subType":"80"}})"},
      {"binary 0", [](ValueWriter& w) { return w.WriteBinary({}); },
       R"({"$binary":{"base64":"","subType":"00"}})",
       R"({"$binary":{"base64":"","subType":"00"}})"},
      {"regex", [](ValueWriter& w) { return w.WriteRegex("a\"b", "xsmi"); },
       R"({"$regularExpression":{"pattern":"a\"b","options":"imsx"}})",
       R"({"$regularExpression":{"pattern":"a\"b","options":"imsx"}})"},
      {"oid", [oid](ValueWriter& w) { return w.WriteObjectID(oid); },
       R"({"$oid":"0102030405060708090a0b0c"})", R"({"$oid":"0102030405060708090a0b0c"})"},
      {"db pointer", [oid](ValueWriter& w) { return w.WriteDBPointer("db.c", oid); },
       R"({"$dbPointer":{"$ref":"db.c","$id":{"$oid":"0102030405060708090a0b0c"}}})",
       R"({"$dbPointer":{"$ref":"db.c","$id":{"$oid":"0102030405060708090a0b0c"}}})"},
      {"timestamp", [](ValueWriter& w) { return w.WriteTimestamp(4294967295u, 1); },
       R"({"$timestamp":{"t":4294967295,"i":1}})", R"({"$timestamp":{"t":4294967295,"i":1}})"},
      {"decimal",
       [](ValueWriter& w) {
         return w.WriteDecimal128(primitive::Decimal128(0x3040000000000000, 1));
       },
       R"({"$numberDecimal":"1"})", R"({"$numberDecimal":"1"})"},
      {"js", [](ValueWriter& w) { return w.WriteJavascript("f()"); }, R"j({"$code":"f()"})j",
       R"j({"$code":"f()"})j"},
      {"symbol", [](ValueWriter& w) { return w.WriteSymbol("s"); }, R"({"$symbol":"s"})",
       R"({"$symbol":"s"})"},
      {"keys", [](ValueWriter& w) { return w.WriteMinKey(); }, R"({"$minKey":1})",
       R"({"$minKey":1})"},
      {"max key", [](ValueWriter& w) { return w.WriteMaxKey(); }, R"({"$maxKey":1})",
       R"({"$maxKey":1})"},
      {"undefined", [](ValueWriter& w) { return w.WriteUndefined(); }, R"({"$undefined":true})",
       R"({"$undefined":true})"},
      {"null", [](ValueWriter& w) { return w.WriteNull(); }, "null", "null"},
      {"empty document",
       [](ValueWriter& w) { return w.WriteDocument().value()->WriteDocumentEnd(); }, "{}", "{}"},
      {"empty array", [](ValueWriter& w) { return w.WriteArray().value()->WriteArrayEnd(); }, "[]",
       "[]"},
      {"code with scope",
       [](ValueWriter& w) {
         // The returned writer stands in the scope document. Its single WriteDocumentEnd closes
         // both the scope and the object around it, leaving the writer in the outer document that
         // One closes.
         auto scope = w.WriteCodeWithScope("c");
         auto e = (*scope)->WriteDocumentElement("x");
         if (base::Error err = (*e)->WriteBoolean(true)) return err;
         return (*scope)->WriteDocumentEnd();
       },
       R"({"$code":"c","$scope":{"x":true}})", R"({"$code":"c","$scope":{"x":true}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each mode gets its own pool and sink, so nothing carries over; the expected value is wrapped
    // in the same "v" member that One writes.
    EXPECT_EQ(One(true, c.write), std::string(R"({"v":)") + c.canonical + "}");
    EXPECT_EQ(One(false, c.write), std::string(R"({"v":)") + c.relaxed + "}");
  }
}

TEST(ExtJSONValueWriter, Escaping) {
  const std::string s = "\t\x01<>&\xE2\x80\xA8\xFF\x7F\xEF\xBF\xBD";
  auto write = [&](ValueWriter& w) { return w.WriteString(s); };
  EXPECT_EQ(One(false, write, false), "{\"v\":\"\\t\\u0001<>&\\u2028\\ufffd\x7F\xEF\xBF\xBD\"}");
  // The flag changes only <, > and &; U+2028 is escaped with or without it.
  EXPECT_EQ(One(false, write, true),
            "{\"v\":\"\\t\\u0001\\u003c\\u003e\\u0026\\u2028\\ufffd\x7F\xEF\xBF\xBD\"}");
}

TEST(ExtJSONValueWriter, DocumentsWithoutSeparatorsToSpare) {
  ExtJSONValueWriterPool pool;
  SliceWriter sink;
  auto vw = pool.Get(&sink, false, false);
  auto dw = vw->WriteDocument();
  (void)(*dw)->WriteDocumentElement("a");
  // The writer returned for the element is ignored because vw itself now stands on that element.
  ASSERT_EQ(vw->WriteInt32(1), nullptr);
  (void)(*dw)->WriteDocumentElement("b");
  ASSERT_EQ(vw->WriteBoolean(true), nullptr);
  (void)(*dw)->WriteDocumentElement("c");
  auto aw = vw->WriteArray();
  for (int i = 0; i < 2; ++i) {
    auto v = (*aw)->WriteArrayElement();
    auto inner = (*v)->WriteDocument();
    ASSERT_EQ((*inner)->WriteDocumentEnd(), nullptr);
  }
  // Closing must leave no comma after the last element: two empty documents give "[{},{}]".
  ASSERT_EQ((*aw)->WriteArrayEnd(), nullptr);
  ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  // A second document through the same writer is a second write after the first.
  auto dw2 = vw->WriteDocument();
  ASSERT_EQ((*dw2)->WriteDocumentEnd(), nullptr);
  EXPECT_EQ(AsString(sink.buf), R"({"a":1,"b":true,"c":[{},{}]}{})");
  EXPECT_TRUE(pool.Put(vw));
  // Put must neither repeat nor drop text that was already handed over.
  EXPECT_EQ(AsString(sink.buf), R"({"a":1,"b":true,"c":[{},{}]}{})");
}

TEST(ExtJSONValueWriter, RefusalsAndWrongEnds) {
  ExtJSONValueWriterPool pool;
  // No destination is needed, since only the error texts are checked.
  auto vw = pool.Get(nullptr, true, false);
  EXPECT_EQ(Text(vw->WriteInt32(1)),
            "WriteInt32 can only write while positioned on a Element or Value but is positioned on "
            "a TopLevel");
  auto dw = vw->WriteDocument();
  // The cast works because one object implements all the writer interfaces. The reported mode is
  // still TopLevel: opening the top-level document enters no Document frame.
  EXPECT_EQ(Text(dynamic_cast<ArrayWriter&>(**dw).WriteArrayEnd()),
            "incorrect mode to end array: TopLevel");
  auto ew = (*dw)->WriteDocumentElement("d");
  auto inner = (*ew)->WriteDocument();
  // A nested document, unlike the top-level one, does have its own frame.
  EXPECT_EQ(Text(dynamic_cast<ArrayWriter&>(**inner).WriteArrayEnd()),
            "incorrect mode to end array: DocumentMode");
  auto ew2 = (*inner)->WriteDocumentElement("a");
  auto aw = (*ew2)->WriteArray();
  EXPECT_EQ(Text(dynamic_cast<DocumentWriter&>(**aw).WriteDocumentEnd()),
            "incorrect mode to end document: ArrayMode");
  // Wrong ends name the frame "ArrayMode", while transition errors call it "Array" and add the
  // parent, here the element "a" that holds the array.
  EXPECT_EQ(Text(dynamic_cast<DocumentWriter&>(**aw).WriteDocumentElement("x").error()),
            "WriteDocumentElement can only write a Element while positioned on a Document, "
            "TopLevel, or CodeWithScope but is positioned on a Array with parent Element");
  // A writer can be given back with containers still open.
  EXPECT_TRUE(pool.Put(vw));
}

// A sink that fails, to show the text stays in the buffer.
class FailingSink final : public ByteSink {
 public:
  base::Result<size_t> Write(std::span<const uint8_t>) override {
    return base::Unexpected(base::New("sink is full"));
  }
};

TEST(ExtJSONValueWriter, FailedHandOverKeepsTheText) {
  ExtJSONValueWriterPool pool;
  FailingSink sink;
  auto vw = pool.Get(&sink, true, false);
  auto dw = vw->WriteDocument();
  // Closing the top-level document is what writes to the sink, so the sink's error surfaces here.
  EXPECT_EQ(Text((*dw)->WriteDocumentEnd()), "sink is full");
  EXPECT_EQ(AsString(dynamic_cast<extJSONValueWriter&>(*vw).Bytes()), "{}");
  EXPECT_TRUE(pool.Put(vw));
}

TEST(ExtJSONValueWriterPool, SliceStorageIsGivenBack) {
  ExtJSONValueWriterPool pool;
  SliceWriter sink;
  // Content present beforehand lets the test tell the slice's own bytes from the writer's text.
  sink.buf = {'x'};
  auto vw = pool.Get(&sink, true, false);
  auto dw = vw->WriteDocument();
  (void)(*dw)->WriteDocumentElement("a");
  // Not closed: Put gives the slice back as it was.
  EXPECT_TRUE(pool.Put(vw));
  EXPECT_EQ(AsString(sink.buf), "x");

  auto again = pool.Get(&sink, true, false);
  // The writer builds in the slice's storage, so the slice's own byte is already in its buffer
  // before anything is written, and nothing of the dropped document remains.
  ASSERT_TRUE(AsString(dynamic_cast<extJSONValueWriter&>(*again).Bytes()) == "x");
  auto dw2 = again->WriteDocument();
  ASSERT_EQ((*dw2)->WriteDocumentEnd(), nullptr);
  EXPECT_TRUE(pool.Put(again));
  EXPECT_EQ(AsString(sink.buf), "x{}");

  BSONValueWriterPool binary;
  std::unique_ptr<ValueWriter> bvw = binary.Get(nullptr);
  // A writer of another kind is refused and stays with the caller, so it can still go back to its
  // own pool on the next line.
  EXPECT_FALSE(pool.Put(bvw));
  EXPECT_TRUE(binary.Put(bvw));
}

TEST(ExtJSONValueWriterPool, SharedByEightThreads) {
  ExtJSONValueWriterPool pool;
  // A 12-byte document: little-endian length 12, type 0x10 (int32), key "a" with its terminator,
  // the value 7 in four bytes, and the closing zero.
  const std::vector<uint8_t> doc = {0x0C, 0, 0, 0, 0x10, 'a', 0, 7, 0, 0, 0, 0};
  // One counter per thread, so the threads need no lock to record failures.
  std::vector<int> failures(8, 0);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop variable changes while the threads
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        SliceWriter sink;
        // Alternating modes means a reused writer that kept its earlier setting would produce the
        // wrong text.
        const bool canonical = i % 2 == 0;
        auto vw = pool.Get(&sink, canonical, false);
        base::Error err = Copier{}.CopyDocumentFromBytes(*vw, doc);
        const std::string want = canonical ? R"({"a":{"$numberInt":"7"}})" : R"({"a":7})";
        // The sink is read before Put, which works because closing the document has already handed
        // the text over. After an error or a mismatch Put is skipped and the writer is simply
        // destroyed.
        if (err || AsString(sink.buf) != want || !pool.Put(vw)) {
          ++failures[static_cast<size_t>(t)];
        }
      }
    });
  }
  // Destroying a jthread joins it, so all counters are final before they are compared.
  threads.clear();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace extjson_writer_test
}  // namespace legacybson::bsonrw
