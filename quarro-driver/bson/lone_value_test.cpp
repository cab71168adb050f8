// A lone value through both writers: the binary writer's type and bytes, the Extended JSON
// writer's text, and the writes refused around it.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "quarro-driver/bson/extjson_writer.h"
#include "quarro-driver/bson/value_writer.h"

namespace quarro::bson {
namespace lone_value_test {

using WriteFn = std::function<base::Error(ValueWriter&)>;

// Lets an error be streamed into a failure message even when it is null.
std::string ErrText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

// Twelve different, rising bytes, a0 to ab, so that a swapped or dropped byte would show in the
// expected hex.
const ObjectID kOID = [] {
  ObjectID oid;
  for (size_t i = 0; i < oid.size(); ++i) oid[i] = static_cast<uint8_t>(0xa0 + i);
  return oid;
}();
// Has to match kOID byte for byte, since the expected bytes and texts below are built from it.
constexpr const char* kOIDHex = "a0a1a2a3a4a5a6a7a8a9aaab";

// Writes {key: 1} and returns the first error instead of asserting, so it can serve both as a
// case's write function and as a plain step in a test. The document is complete only after its end
// is written.
base::Error WriteIntDocument(ValueWriter& vw, std::string_view key) {
  auto dw = vw.WriteDocument();
  if (!dw) return dw.error();
  auto v = (*dw)->WriteDocumentElement(key);
  if (!v) return v.error();
  if (base::Error err = (*v)->WriteInt32(1)) return err;
  return (*dw)->WriteDocumentEnd();
}

// The write function runs once for each writer, so it must not keep state between calls. The hex
// covers the value alone, without the type byte and key that would precede it in a document.
struct LoneCase {
  const char* name;
  WriteFn write;
  bsoncore::Type type;
  std::string hex;   // the value's bytes
  std::string text;  // canonical Extended JSON
};

// Numbers are little-endian: 1500 is 0x05dc and starts dc05. String lengths count the closing zero
// byte, so "hi" has length 3. The timestamp with t 2 and i 1 stores i first, and the regex options
// xi come out sorted as ix.
std::vector<LoneCase> LoneCases() {
  return {
      {"int32", [](ValueWriter& w) { return w.WriteInt32(1); }, bsoncore::TypeInt32, "01000000",
       R"({"$numberInt":"1"})"},
      {"int64", [](ValueWriter& w) { return w.WriteInt64(-1); }, bsoncore::TypeInt64,
       "ffffffffffffffff", R"({"$numberLong":"-1"})"},
      {"double", [](ValueWriter& w) { return w.WriteDouble(1.5); }, bsoncore::TypeDouble,
       "000000000000f83f", R"({"$numberDouble":"1.5"})"},
      {"string", [](ValueWriter& w) { return w.WriteString("hi"); }, bsoncore::TypeString,
       "03000000686900", R"("hi")"},
      {"boolean", [](ValueWriter& w) { return w.WriteBoolean(true); }, bsoncore::TypeBoolean, "01",
       "true"},
      {"null", [](ValueWriter& w) { return w.WriteNull(); }, bsoncore::TypeNull, "", "null"},
      {"undefined", [](ValueWriter& w) { return w.WriteUndefined(); }, bsoncore::TypeUndefined, "",
       R"({"$undefined":true})"},
      {"min key", [](ValueWriter& w) { return w.WriteMinKey(); }, bsoncore::TypeMinKey, "",
       R"({"$minKey":1})"},
      {"max key", [](ValueWriter& w) { return w.WriteMaxKey(); }, bsoncore::TypeMaxKey, "",
       R"({"$maxKey":1})"},
      {"datetime", [](ValueWriter& w) { return w.WriteDateTime(1500); }, bsoncore::TypeDateTime,
       "dc05000000000000", R"({"$date":{"$numberLong":"1500"}})"},
      {"timestamp", [](ValueWriter& w) { return w.WriteTimestamp(2, 1); }, bsoncore::TypeTimestamp,
       "0100000002000000", R"({"$timestamp":{"t":2,"i":1}})"},
      {"objectID", [](ValueWriter& w) { return w.WriteObjectID(kOID); }, bsoncore::TypeObjectID,
       kOIDHex, std::string(R"({"$oid":")") + kOIDHex + R"("})"},
      {"binary",
       [](ValueWriter& w) {
         // The length of 2 counts the data alone; the subtype byte 00 stands between it and the
         // bytes 01 02.
         return w.WriteBinary(std::vector<uint8_t>{1, 2});
       },
       bsoncore::TypeBinary, "02000000000102", R"({"$binary":{"base64":"AQI=","subType":"00"}})"},
      {"regex", [](ValueWriter& w) { return w.WriteRegex("a", "xi"); }, bsoncore::TypeRegex,
       "6100697800", R"({"$regularExpression":{"pattern":"a","options":"ix"}})"},
      {"javascript", [](ValueWriter& w) { return w.WriteJavascript("f()"); },
       bsoncore::TypeJavaScript, "0400000066282900", R"js({"$code":"f()"})js"},
      {"symbol", [](ValueWriter& w) { return w.WriteSymbol("s"); }, bsoncore::TypeSymbol,
       "020000007300", R"({"$symbol":"s"})"},
      {"decimal128",
       [](ValueWriter& w) { return w.WriteDecimal128(Decimal128(0x3040000000000000, 1)); },
       bsoncore::TypeDecimal128, "01000000000000000000000000004030", R"({"$numberDecimal":"1"})"},
      {"DB pointer", [](ValueWriter& w) { return w.WriteDBPointer("ns", kOID); },
       bsoncore::TypeDBPointer, std::string("030000006e7300") + kOIDHex,
       std::string(R"({"$dbPointer":{"$ref":"ns","$id":{"$oid":")") + kOIDHex + R"("}}})"},
      {"document", [](ValueWriter& w) { return WriteIntDocument(w, "a"); },
       bsoncore::TypeEmbeddedDocument, "0c0000001061000100000000", R"({"a":{"$numberInt":"1"}})"},
      {"empty document",
       [](ValueWriter& w) {
         // Nothing but the 4-byte length and the end byte, hence a length of 5.
         auto dw = w.WriteDocument();
         return dw ? (*dw)->WriteDocumentEnd() : dw.error();
       },
       bsoncore::TypeEmbeddedDocument, "0500000000", "{}"},
      {"array holding an array",
       [](ValueWriter& w) -> base::Error {
         // The total is 0x11, or 17: 4 for the length, 4 for the boolean element, 8 for the empty
         // array element and 1 for the end. The keys 0 and 1 come from the writer, not from the
         // caller.
         auto aw = w.WriteArray();
         if (!aw) return aw.error();
         auto v0 = (*aw)->WriteArrayElement();
         if (!v0) return v0.error();
         if (base::Error err = (*v0)->WriteBoolean(true)) return err;
         auto v1 = (*aw)->WriteArrayElement();
         if (!v1) return v1.error();
         auto inner = (*v1)->WriteArray();
         if (!inner) return inner.error();
         // The inner array must be ended before the outer one, since both are written through the
         // same writer.
         if (base::Error err = (*inner)->WriteArrayEnd()) return err;
         return (*aw)->WriteArrayEnd();
       },
       bsoncore::TypeArray, "1100000008300001043100050000000000", "[true,[]]"},
      {"code with scope",
       [](ValueWriter& w) -> base::Error {
         // The total is 0x16, or 22: 4 for its own length, 6 for the code string and 12 for the
         // scope document.
         auto dw = w.WriteCodeWithScope("f");
         if (!dw) return dw.error();
         auto v = (*dw)->WriteDocumentElement("n");
         if (!v) return v.error();
         if (base::Error err = (*v)->WriteInt32(1)) return err;
         // Ending the scope document also completes the code value; there is no separate end call
         // for it.
         return (*dw)->WriteDocumentEnd();
       },
       bsoncore::TypeCodeWithScope,
       "16000000020000006600"
       "0c000000106e000100000000",
       R"({"$code":"f","$scope":{"n":{"$numberInt":"1"}}})"},
  };
}

// Runs each case through a fresh binary writer and a fresh Extended JSON writer, so that no case
// depends on what an earlier one left behind.
TEST(LoneValue, EveryKindThroughBothWriters) {
  for (const LoneCase& c : LoneCases()) {
    SCOPED_TRACE(c.name);
    BinaryValueWriter bw;
    auto bv = bw.WriteLoneValue();
    // The error is read only when the assertion fails, as the message is not evaluated otherwise.
    ASSERT_TRUE(bv.has_value()) << ErrText(bv.error());
    EXPECT_FALSE(bw.LoneValue().has_value()) << "no value yet";
    ASSERT_EQ(c.write(**bv), nullptr);
    const auto lone = bw.LoneValue();
    ASSERT_TRUE(lone.has_value());
    EXPECT_EQ(lone->first, c.type);
    EXPECT_EQ(base::HexEncode(lone->second), c.hex);
    // The writer's whole buffer equals the value's bytes, so no document header, type byte or key
    // was added; the type is available only through LoneValue.
    EXPECT_EQ(base::HexEncode(bw.Bytes()), c.hex) << "nothing around the value";

    SliceWriter sink;
    ExtJSONValueWriter xw(&sink, /*canonical=*/true, /*escape_html=*/false);
    auto xv = xw.WriteLoneValue();
    ASSERT_TRUE(xv.has_value()) << ErrText(xv.error());
    EXPECT_FALSE(xw.LoneValueText().has_value()) << "no value yet";
    ASSERT_EQ(c.write(**xv), nullptr);
    // Checked before the text is dereferenced on the next line, which needs a value to be there.
    ASSERT_TRUE(xw.LoneValueText().has_value());
    EXPECT_EQ(*xw.LoneValueText(), c.text);
    EXPECT_TRUE(sink.buf.empty()) << "a lone value is not handed to the sink";
  }
}

TEST(LoneValue, BinaryValueBytesAndAnOpenContainer) {
  BinaryValueWriter bw;
  ValueWriter* v = bw.WriteLoneValue().value_or(nullptr);
  ASSERT_NE(v, nullptr);
  const std::vector<uint8_t> int32{7, 0, 0, 0};
  // Ready-made value bytes go in through the BytesWriter interface, reached by a cast because the
  // lone value is handed out as a ValueWriter. The type is passed separately, as the bytes do not
  // carry it.
  ASSERT_EQ(dynamic_cast<BytesWriter*>(v)->WriteValueBytes(bsoncore::TypeInt32, int32), nullptr);
  ASSERT_TRUE(bw.LoneValue().has_value());
  EXPECT_EQ(bw.LoneValue()->first, bsoncore::TypeInt32);
  EXPECT_EQ(base::HexEncode(bw.LoneValue()->second), "07000000");

  // While the value's container is open the value is not complete.
  bw.Reset(nullptr);
  // The document is begun and deliberately not ended.
  auto dw = bw.WriteLoneValue().value()->WriteDocument();
  ASSERT_TRUE(dw.has_value());
  EXPECT_FALSE(bw.LoneValue().has_value());
}

// Every write after a complete lone value is refused and writes nothing, and a lone value is only
// taken by an empty writer at its top level; Reset makes the writer usable again.
TEST(LoneValue, RefusedWritesLeaveTheTextAndBytesAlone) {
  // Each write gets the same writer twice, as value writer and as document writer, because the
  // refused calls belong to both interfaces.
  const std::vector<
      std::pair<const char*, std::function<base::Error(ValueWriter&, DocumentWriter&)>>>
      after = {
          {"a second lone value",
           [](ValueWriter& w, DocumentWriter&) -> base::Error {
             // Starting a lone value is reached through the concrete writers. The pointer cast
             // gives null for the Extended JSON writer, which is then cast by reference; any third
             // writer type would make that cast throw.
             auto* b = dynamic_cast<BinaryValueWriter*>(&w);
             auto r =
                 b ? b->WriteLoneValue() : dynamic_cast<ExtJSONValueWriter&>(w).WriteLoneValue();
             return r ? nullptr : r.error();
           }},
          {"a scalar", [](ValueWriter& w, DocumentWriter&) { return w.WriteInt32(2); }},
          {"a document",
           [](ValueWriter& w, DocumentWriter&) {
             auto r = w.WriteDocument();
             return r ? nullptr : r.error();
           }},
          {"a bare element",
           [](ValueWriter&, DocumentWriter& d) {
             // No document is open at this point, so an element has nowhere to go.
             auto r = d.WriteDocumentElement("k");
             return r ? nullptr : r.error();
           }},
          {"a document end", [](ValueWriter&, DocumentWriter& d) { return d.WriteDocumentEnd(); }},
      };
  for (const auto& [name, write] : after) {
    SCOPED_TRACE(name);
    BinaryValueWriter bw;
    ASSERT_EQ(bw.WriteLoneValue().value()->WriteString("x"), nullptr);
    // A snapshot taken before the refused write, to compare with the buffer afterwards.
    const std::string bytes = base::HexEncode(bw.Bytes());
    EXPECT_NE(write(bw, bw), nullptr);
    EXPECT_EQ(base::HexEncode(bw.Bytes()), bytes);
    // The completed value can still be read after the refusal, with its type unchanged.
    EXPECT_EQ(bw.LoneValue()->first, bsoncore::TypeString);

    ExtJSONValueWriter xw;
    ASSERT_EQ(xw.WriteLoneValue().value()->WriteString("x"), nullptr);
    EXPECT_NE(write(xw, xw), nullptr);
    EXPECT_EQ(xw.Text(), R"("x")");
    EXPECT_EQ(xw.LoneValueText(), R"("x")");
  }

  // Only an empty writer at its top level starts a lone value.
  BinaryValueWriter bw;
  ASSERT_EQ(WriteIntDocument(bw, "a"), nullptr);  // no sink: the document stays in the buffer
  EXPECT_FALSE(bw.WriteLoneValue().has_value());
  bw.Reset(nullptr);
  // Leaves a document open on purpose: the writer is no longer at its top level, and the refusal
  // must hold with an element begun as well.
  ASSERT_TRUE(bw.WriteDocument().has_value());
  auto be = bw.WriteDocumentElement("a");
  ASSERT_TRUE(be.has_value());
  EXPECT_FALSE(bw.WriteLoneValue().has_value()) << "inside a document";
  bw.Reset(nullptr);
  ASSERT_TRUE(bw.WriteLoneValue().has_value()) << "Reset empties the writer";

  ExtJSONValueWriter xw;
  ASSERT_EQ(WriteIntDocument(xw, "a"), nullptr);
  EXPECT_FALSE(xw.WriteLoneValue().has_value());
  // The refused call must not have touched the finished document's text.
  EXPECT_EQ(xw.Text(), R"({"a":{"$numberInt":"1"}})");
  xw.Reset({}, nullptr, true, false);
  ASSERT_TRUE(xw.WriteDocument().has_value());
  EXPECT_FALSE(xw.WriteLoneValue().has_value()) << "inside a document";
  // Just the opening brace from WriteDocument: the refused lone value added nothing to the open
  // document.
  EXPECT_EQ(xw.Text(), "{");
}

}  // namespace lone_value_test
}  // namespace quarro::bson
