/*
 * Drives the Extended JSON value reader through its public calls and checks the values, errors and
 * positions it reports. A typical test builds a reader from text, opens the document, then
 * alternates between fetching an element and consuming its value until an end error (ErrEOD for a
 * document, ErrEOA for an array) closes that level. The document and array readers handed out
 * share one position with the reader they came from, so the order of calls matters: a value must
 * be read or skipped before its parent can advance. Beyond plain walking, the cases cover copying
 * to binary BSON, skipping, refused calls, broken input and nesting depth.
 */
#include "quarro-driver/bson/extjson_reader.h"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "quarro-driver/bson/copier.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/type.h"

namespace quarro::bson {
namespace extjson_reader_test {

// Failure to construct is recorded without stopping the test, and nullptr comes back, so callers
// assert on the result before they use it.
std::unique_ptr<ExtJSONValueReader> Reader(std::string_view text, bool canonical_only = false) {
  auto vr = NewExtJSONValueReader(text, canonical_only);
  EXPECT_TRUE(vr.has_value()) << text;
  return vr ? std::move(*vr) : nullptr;
}

// Gives success a printable form, so comparing with "<nil>" checks for no error and shows the real
// message when there is one.
std::string Msg(const base::Error& err) { return err ? err.Message() : "<nil>"; }

// Reads the next element and checks its key and type.
ValueReader* Element(DocumentReader& doc, std::string_view key, Type t) {
  // A failed read yields nullptr after recording the failure. The value pointer is only returned
  // here, not consumed: the caller must still read or skip it before asking for the next element.
  auto e = doc.ReadElement();
  EXPECT_TRUE(e.has_value()) << key << ": " << (e ? "" : Msg(e.error()));
  if (!e) return nullptr;
  EXPECT_EQ(e->key, key);
  EXPECT_EQ(e->value->Type(), t) << key;
  return e->value;
}

TEST(ExtJSONValueReader, WalksRelaxedDocument) {
  // Bare numbers get their type from form and range: 5 fits 32 bits, 5000000000 is above
  // 2147483647 and so becomes a 64-bit integer, and 1.5 has a fraction and becomes a double.
  auto vr = Reader(R"j({"s": "x", "i": 5, "l": 5000000000, "d": 1.5,
                       "o": {"b": true, "n": null}, "a": [1, "two", {"$numberLong": "3"}]})j");
  ASSERT_TRUE(vr);
  EXPECT_EQ(vr->ModeForTest(), Mode::kTopLevel);
  auto doc = vr->ReadDocument();
  ASSERT_TRUE(doc);
  // The first star on doc unwraps the result and the second follows the reader pointer; the star
  // in front of Element unwraps the value that was read.
  EXPECT_EQ(*Element(**doc, "s", TypeString)->ReadString(), "x");
  EXPECT_EQ(*Element(**doc, "i", TypeInt32)->ReadInt32(), 5);
  EXPECT_EQ(*Element(**doc, "l", TypeInt64)->ReadInt64(), 5000000000);
  EXPECT_EQ(*Element(**doc, "d", TypeDouble)->ReadDouble(), 1.5);

  auto sub = Element(**doc, "o", TypeEmbeddedDocument)->ReadDocument();
  ASSERT_TRUE(sub);
  EXPECT_EQ(*Element(**sub, "b", TypeBoolean)->ReadBoolean(), true);
  EXPECT_EQ(Msg(Element(**sub, "n", TypeNull)->ReadNull()), "<nil>");
  // Reading up to ErrEOD is what leaves the nested document. Without this call the outer document
  // could not move on to "a".
  EXPECT_TRUE(base::Is((*sub)->ReadElement().error(), ErrEOD));

  auto arr = Element(**doc, "a", TypeArray)->ReadArray();
  ASSERT_TRUE(arr);
  auto v = (*arr)->ReadValue();
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->Type(), TypeInt32);
  EXPECT_EQ(*(*v)->ReadInt32(), 1);
  v = (*arr)->ReadValue();
  EXPECT_EQ(*(*v)->ReadString(), "two");
  v = (*arr)->ReadValue();
  // The $numberLong wrapper counts as one array value of its inner type, not as an embedded
  // document with one field.
  EXPECT_EQ((*v)->Type(), TypeInt64);
  EXPECT_EQ(*(*v)->ReadInt64(), 3);
  EXPECT_TRUE(base::Is((*arr)->ReadValue().error(), ErrEOA));

  EXPECT_TRUE(base::Is((*doc)->ReadElement().error(), ErrEOD));
  // The end of the document brings the reader back to its bottom frame. A further read there looks
  // for another top-level document, finds no more input and reports ErrEOF instead of ErrEOD.
  EXPECT_EQ(vr->FrameForTest(), 0);
  EXPECT_TRUE(base::Is((*doc)->ReadElement().error(), ErrEOF));
}

// A canonical document with every wrapper, copied into binary BSON, gives the bytes the raw
// appenders give for the same values.
TEST(ExtJSONValueReader, CopiesCanonicalDocumentToBinary) {
  auto vr = Reader(R"j({
    "dbl": {"$numberDouble": "-1.5"}, "inf": {"$numberDouble": "Infinity"},
    "str": "héllo", "doc": {"x": {"$numberInt": "1"}}, "emp": {},
    "arr": [{"$numberInt": "7"}, {}, []],
    "bin": {"$binary": {"base64": "AQID", "subType": "80"}},
    "uuid": {"$uuid": "00112233-4455-6677-8899-aabbccddeeff"},
    "und": {"$undefined": true}, "oid": {"$oid": "0102030405060708090a0b0c"},
    "t": true, "date": {"$date": {"$numberLong": "-5"}}, "nul": null,
    "re": {"$regularExpression": {"pattern": "a+", "options": "im"}},
    "ptr": {"$dbPointer": {"$ref": "db.c", "$id": {"$oid": "0102030405060708090a0b0c"}}},
    "js": {"$code": "f()"}, "sym": {"$symbol": "s"},
    "cws": {"$code": "g()", "$scope": {"y": {"$numberLong": "2"}}},
    "i32": {"$numberInt": "-7"}, "ts": {"$timestamp": {"t": 4294967295, "i": 1}},
    "i64": {"$numberLong": "9223372036854775807"}, "dec": {"$numberDecimal": "1.5"},
    "min": {"$minKey": 1}, "max": {"$maxKey": 1}})j");
  ASSERT_TRUE(vr);
  // The copier reads each value by its type, so this one call exercises the read path of all the
  // wrappers above.
  auto got = CopyDocumentToBytes(*vr);
  ASSERT_TRUE(got) << Msg(got.error());

  namespace bc = bsoncore;
  std::vector<uint8_t> want;
  // A BSON document begins with its own byte length, which is known only at the end. The start
  // position is therefore kept and handed to the matching end call. Elements must be appended in
  // the order of the JSON keys, because the final comparison is byte for byte.
  const int32_t start = bc::AppendDocumentStart(want);
  bc::AppendDoubleElement(want, "dbl", -1.5);
  bc::AppendDoubleElement(want, "inf", std::numeric_limits<double>::infinity());
  bc::AppendStringElement(want, "str", "héllo");
  {
    const int32_t d = bc::AppendDocumentElementStart(want, "doc");
    bc::AppendInt32Element(want, "x", 1);
    ASSERT_FALSE(bc::AppendDocumentEnd(want, d));
    const int32_t e = bc::AppendDocumentElementStart(want, "emp");
    ASSERT_FALSE(bc::AppendDocumentEnd(want, e));
  }
  {
    const int32_t a = bc::AppendArrayElementStart(want, "arr");
    // BSON stores an array as a document whose keys are the decimal indexes, hence "0", "1" and
    // "2".
    bc::AppendInt32Element(want, "0", 7);
    const int32_t e = bc::AppendDocumentElementStart(want, "1");
    ASSERT_FALSE(bc::AppendDocumentEnd(want, e));
    const int32_t ea = bc::AppendArrayElementStart(want, "2");
    ASSERT_FALSE(bc::AppendArrayEnd(want, ea));
    ASSERT_FALSE(bc::AppendArrayEnd(want, a));
  }
  const std::vector<uint8_t> bin{1, 2, 3};
  // The subType text is hexadecimal: "80" means 0x80, not decimal 80.
  bc::AppendBinaryElement(want, "bin", 0x80, bin);
  auto uuid = base::HexDecode("00112233445566778899aabbccddeeff");
  ASSERT_TRUE(uuid);
  // $uuid has no BSON type of its own; it becomes binary data of subtype 4, with the dashes
  // dropped from the text.
  bc::AppendBinaryElement(want, "uuid", 4, *uuid);
  bc::AppendUndefinedElement(want, "und");
  auto oid = ObjectIDFromHex("0102030405060708090a0b0c");
  ASSERT_TRUE(oid);
  bc::AppendObjectIDElement(want, "oid", *oid);
  bc::AppendBooleanElement(want, "t", true);
  bc::AppendDateTimeElement(want, "date", -5);
  bc::AppendNullElement(want, "nul");
  bc::AppendRegexElement(want, "re", "a+", "im");
  bc::AppendDBPointerElement(want, "ptr", "db.c", *oid);
  bc::AppendJavaScriptElement(want, "js", "f()");
  bc::AppendSymbolElement(want, "sym", "s");
  {
    // The scope is built in a buffer of its own because its size goes into the total length, which
    // is written before it.
    std::vector<uint8_t> scope;
    const int32_t s = bc::AppendDocumentStart(scope);
    bc::AppendInt64Element(scope, "y", 2);
    ASSERT_FALSE(bc::AppendDocumentEnd(scope, s));
    // int32 total length, counted string, scope document.
    const std::string code = "g()";
    bc::AppendHeader(want, TypeCodeWithScope, "cws");
    // The total counts itself (4), the string's length field (4), the code and its terminating
    // zero byte, then the scope. Here the scope takes 4 + 1 + 2 + 8 + 1 = 16 bytes, so the total
    // is 4 + 4 + 3 + 1 + 16 = 28.
    const int32_t total = static_cast<int32_t>(4 + 4 + code.size() + 1 + scope.size());
    uint8_t len[4];
    base::StoreLE32(len, static_cast<uint32_t>(total));
    want.insert(want.end(), len, len + 4);
    bc::AppendString(want, code);
    want.insert(want.end(), scope.begin(), scope.end());
  }
  bc::AppendInt32Element(want, "i32", -7);
  // The seconds are the largest unsigned 32-bit value, which a signed 32-bit conversion on the way
  // would not hold.
  bc::AppendTimestampElement(want, "ts", 4294967295u, 1);
  bc::AppendInt64Element(want, "i64", 9223372036854775807);
  auto dec = ParseDecimal128("1.5");
  ASSERT_TRUE(dec);
  bc::AppendDecimal128Element(want, "dec", dec->GetBytes().first, dec->GetBytes().second);
  bc::AppendMinKeyElement(want, "min");
  bc::AppendMaxKeyElement(want, "max");
  ASSERT_FALSE(bc::AppendDocumentEnd(want, start));

  // Comparing hex text makes a mismatch readable in the failure output.
  EXPECT_EQ(base::HexEncode(*got), base::HexEncode(want));
}

TEST(ExtJSONValueReader, TopLevelArrayAndScalar) {
  auto vr = Reader("[1, {}, 3]");
  ASSERT_TRUE(vr);
  // An array at the top starts directly in array mode, while a document starts in kTopLevel.
  EXPECT_EQ(vr->ModeForTest(), Mode::kArray);
  EXPECT_EQ(vr->Type(), TypeArray);
  // The refused call must leave the array untouched, since it is read right afterwards.
  auto doc = vr->ReadDocument();
  ASSERT_FALSE(doc);
  EXPECT_NE(base::As<TransitionError>(doc.error()), nullptr) << Msg(doc.error());
  auto arr = vr->ReadArray();
  ASSERT_TRUE(arr);
  // The array reader is the value reader itself, which is why Skip can be called on vr further
  // down for the element that arr has just fetched.
  EXPECT_EQ(*arr, vr.get());
  EXPECT_EQ(*(*(*arr)->ReadValue())->ReadInt32(), 1);
  ASSERT_TRUE((*arr)->ReadValue());
  EXPECT_FALSE(vr->Skip());  // the empty document between two elements
  EXPECT_EQ(*(*(*arr)->ReadValue())->ReadInt32(), 3);
  EXPECT_TRUE(base::Is((*arr)->ReadValue().error(), ErrEOA));
  // The value is used up; nothing more can be read, and nothing reads outside the frames.
  EXPECT_EQ(vr->FrameForTest(), -1);
  EXPECT_EQ(vr->Type(), Type{});
  // ErrEOA is reported once. After it the top-level array is finished, and a repeated read is a
  // wrong transition instead of a second end marker.
  EXPECT_NE(base::As<TransitionError>((*arr)->ReadValue().error()), nullptr);
  EXPECT_NE(base::As<TransitionError>(vr->Skip()), nullptr);
  EXPECT_NE(base::As<TransitionError>(vr->ReadArray().error()), nullptr);

  auto scalar = Reader(R"j("just text")j");
  ASSERT_TRUE(scalar);
  // A lone scalar has no enclosing document or array, so it can be read at once, and only once:
  // the second read finds no value to stand on.
  EXPECT_EQ(scalar->ModeForTest(), Mode::kValue);
  EXPECT_EQ(*scalar->ReadString(), "just text");
  EXPECT_EQ(Msg(scalar->ReadString().error()),
            "ReadString can only read while positioned on a Element or Value but is positioned "
            "on a Unknown");
}

TEST(ExtJSONValueReader, ConstructionAndEmptyInput) {
  // An opening brace does not settle the type, because the first key may make it a wrapper. That
  // is why "{" and "{," already fail at construction.
  for (const char* text : {"]", "}", ":", "{,", "{", "tru", "\"open"}) {
    SCOPED_TRACE(text);
    auto vr = NewExtJSONValueReader(text, false);
    ASSERT_FALSE(vr);
    EXPECT_TRUE(base::Is(vr.error(), ErrInvalidJSON)) << Msg(vr.error());
  }
  // Only the first value's type is looked at: a fault after the first key shows up when read.
  auto late = Reader("{\"a\" 1}");
  ASSERT_TRUE(late);
  // ReadElement also works straight from the top level, without ReadDocument first.
  EXPECT_EQ(Msg(late->ReadElement().error()), "invalid JSON input: missing colon after key \"a\"");

  auto empty = Reader("");
  ASSERT_TRUE(empty);
  // Empty input is no construction error. The reader exists but has no valid type, so the
  // complaint comes from the first attempt to read.
  EXPECT_EQ(empty->Type(), Type{});
  EXPECT_EQ(Msg(empty->ReadDocument().error()),
            "positioned on invalid, but attempted to read embedded document");
}

TEST(ExtJSONValueReader, ModeAndTypeErrorsChangeNothing) {
  auto vr = Reader(R"j({"l": {"$numberLong": "5"}, "a": [true]})j");
  ASSERT_TRUE(vr);
  // At the top level only the document calls fit; the scalar, array-element, skip and array calls
  // below are refused, and ReadDocument must still succeed after them.
  EXPECT_EQ(Msg(vr->ReadInt32().error()),
            "ReadInt32 can only read while positioned on a Element or Value but is positioned "
            "on a TopLevel");
  EXPECT_NE(base::As<TransitionError>(vr->ReadValue().error()), nullptr);
  EXPECT_NE(base::As<TransitionError>(vr->Skip()), nullptr);
  EXPECT_NE(base::As<TransitionError>(vr->ReadArray().error()), nullptr);
  auto doc = vr->ReadDocument();
  ASSERT_TRUE(doc);
  ValueReader* l = Element(**doc, "l", TypeInt64);
  ASSERT_TRUE(l);
  // The type is checked before the value is consumed, so after two wrong guesses the 5 can still
  // be read below.
  EXPECT_EQ(Msg(l->ReadInt32().error()),
            "positioned on 64-bit integer, but attempted to read 32-bit integer");
  EXPECT_EQ(Msg(l->ReadDocument().error()),
            "positioned on 64-bit integer, but attempted to read embedded document");
  // The parent cannot advance past an element whose value is still pending; otherwise the value
  // would be lost without notice.
  EXPECT_EQ(Msg((*doc)->ReadElement().error()),
            "ReadElement can only read a Element while positioned on a TopLevel, Document, or "
            "CodeWithScope but is positioned on a Element with parent TopLevel");
  EXPECT_EQ(*l->ReadInt64(), 5);

  ValueReader* a = Element(**doc, "a", TypeArray);
  auto arr = a->ReadArray();
  ASSERT_TRUE(arr);
  // The same holds while a nested array is open: the outer document has to wait for ErrEOA.
  EXPECT_NE(base::As<TransitionError>((*doc)->ReadElement().error()), nullptr);
  auto v = (*arr)->ReadValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(Msg((*v)->ReadString().error()), "positioned on boolean, but attempted to read string");
  EXPECT_EQ(*(*v)->ReadBoolean(), true);
  EXPECT_TRUE(base::Is((*arr)->ReadValue().error(), ErrEOA));
  EXPECT_TRUE(base::Is((*doc)->ReadElement().error(), ErrEOD));
}

TEST(ExtJSONValueReader, CodeWithScopeThenNextField) {
  auto vr = Reader(R"j({"c": {"$code": "f()", "$scope": {"x": 1, "y": {}}}, "after": 2})j");
  ASSERT_TRUE(vr);
  auto doc = vr->ReadDocument();
  ASSERT_TRUE(doc);
  // The code string is returned at once, while the scope comes back as a reader that must be
  // walked to its end before the outer document continues.
  auto cws = Element(**doc, "c", TypeCodeWithScope)->ReadCodeWithScope();
  ASSERT_TRUE(cws) << Msg(cws.error());
  EXPECT_EQ(cws->code, "f()");
  EXPECT_EQ(vr->ModeForTest(), Mode::kCodeWithScope);
  EXPECT_EQ(*Element(*cws->scope, "x", TypeInt32)->ReadInt32(), 1);
  EXPECT_FALSE(Element(*cws->scope, "y", TypeEmbeddedDocument)->Skip());
  // The input has two closing braces here, one for the scope and one for the wrapper. The caller
  // sees a single ErrEOD and can go straight on to "after".
  EXPECT_TRUE(base::Is(cws->scope->ReadElement().error(), ErrEOD));
  EXPECT_EQ(*Element(**doc, "after", TypeInt32)->ReadInt32(), 2);
  EXPECT_TRUE(base::Is((*doc)->ReadElement().error(), ErrEOD));
}

TEST(ExtJSONValueReader, SkipConsumesExactlyOneValue) {
  struct Case {
    const char* text;
    const char* next;  // the key after the skipped "a"; "" for the end of the document
  };
  // The cases mix deep nesting, empty containers and wrappers, with "a" both in the middle and
  // last. Taking one closing brace too few or too many would show up as a wrong next key or a
  // wrong end.
  const Case cases[] = {
      {R"j({"a": {"b": [1, [2, {"c": {"$numberLong": "3"}}]], "d": {"$oid":
          "0102030405060708090a0b0c"}, "e": {"$code": "x", "$scope": {"f": []}}}, "z": 1})j",
       "z"},
      {R"j({"a": {}, "z": 1})j", "z"},
      {R"j({"a": {}})j", ""},
      {R"j({"a": [], "z": 1})j", "z"},
      {R"j({"a": [{}], "z": 1})j", "z"},
      {R"j({"a": {"$date": "2020-01-01T00:00:00Z"}, "z": 1})j", "z"},
      {R"j({"a": {"$code": "x", "$scope": {}}, "z": 1})j", "z"},
      {R"j({"a": {"$code": "x"}})j", ""},
      {R"j({"a": "s"})j", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto vr = Reader(c.text);
    ASSERT_TRUE(vr);
    auto doc = vr->ReadDocument();
    ASSERT_TRUE(doc);
    // Read directly instead of through Element, because the type of "a" differs from case to case.
    auto a = (*doc)->ReadElement();
    ASSERT_TRUE(a) << Msg(a.error());
    EXPECT_EQ(Msg(a->value->Skip()), "<nil>");
    auto next = (*doc)->ReadElement();
    if (*c.next == '\0') {
      EXPECT_TRUE(base::Is(next.error(), ErrEOD)) << (next ? next->key : Msg(next.error()));
    } else {
      ASSERT_TRUE(next) << Msg(next.error());
      EXPECT_EQ(next->key, c.next);
      EXPECT_EQ(*next->value->ReadInt32(), 1);
    }
  }
}

TEST(ExtJSONValueReader, SkipEmptyDocumentsInArrays) {
  auto vr = Reader(R"j({"a": [{}, {}, 5, {}], "b": [{}]})j");
  ASSERT_TRUE(vr);
  auto doc = vr->ReadDocument();
  ASSERT_TRUE(doc);
  auto arr = Element(**doc, "a", TypeArray)->ReadArray();
  ASSERT_TRUE(arr);
  // Two empty documents in a row check that a skip takes just its own closing brace. The array
  // then goes skip, skip, 5, skip, ErrEOA.
  for (int i = 0; i < 2; ++i) {
    auto v = (*arr)->ReadValue();
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)->Type(), TypeEmbeddedDocument);
    EXPECT_FALSE((*v)->Skip());
  }
  EXPECT_EQ(*(*(*arr)->ReadValue())->ReadInt32(), 5);
  EXPECT_FALSE((*(*arr)->ReadValue())->Skip());
  EXPECT_TRUE(base::Is((*arr)->ReadValue().error(), ErrEOA));
  // The same empty document read rather than skipped.
  auto b = Element(**doc, "b", TypeArray)->ReadArray();
  ASSERT_TRUE(b);
  auto inner = (*(*b)->ReadValue())->ReadDocument();
  ASSERT_TRUE(inner);
  // Three ends follow in order from the inside out: the empty document, the array, then the outer
  // document.
  EXPECT_TRUE(base::Is((*inner)->ReadElement().error(), ErrEOD));
  EXPECT_TRUE(base::Is((*b)->ReadValue().error(), ErrEOA));
  EXPECT_TRUE(base::Is((*doc)->ReadElement().error(), ErrEOD));
}

TEST(ExtJSONValueReader, BrokenInputStopsTheSkipAndLaterReads) {
  // The texts break off inside an array, hold a bad literal, or leave arrays unclosed. In the
  // second, a well-formed "c" follows the fault, so a reader that carried on after the error would
  // find it.
  for (const char* text :
       {R"j({"a": {"b": [1, 2)j", R"j({"a": {"b": [1, tru]}, "c": 1})j", R"j({"a": [[[[)j"}) {
    SCOPED_TRACE(text);
    auto vr = Reader(text);
    ASSERT_TRUE(vr);
    auto doc = vr->ReadDocument();
    ASSERT_TRUE(doc);
    auto a = (*doc)->ReadElement();
    ASSERT_TRUE(a);
    const base::Error err = a->value->Skip();
    ASSERT_TRUE(err);
    // The parser stays invalid: the next read reports an error instead of reading on.
    auto next = (*doc)->ReadElement();
    ASSERT_FALSE(next);
    // ErrEOD here would make truncated input look like a document that ended normally.
    EXPECT_FALSE(base::Is(next.error(), ErrEOD)) << Msg(next.error());
  }
}

TEST(ExtJSONValueReader, ConversionErrorsConsumeTheValue) {
  auto vr = Reader(R"j({"a": {"$numberInt": "99999999999"}, "b": {"$oid": "zz"}, "c": 1})j");
  ASSERT_TRUE(vr);
  auto doc = vr->ReadDocument();
  ASSERT_TRUE(doc);
  // The wrapper alone decides the type, so this is a 32-bit integer even though 99999999999 is
  // above 2147483647; the range is checked on reading.
  auto a = Element(**doc, "a", TypeInt32)->ReadInt32();
  ASSERT_FALSE(a);
  EXPECT_NE(Msg(a.error()).find("99999999999"), std::string::npos) << Msg(a.error());
  EXPECT_FALSE(Element(**doc, "b", TypeObjectID)->ReadObjectID());
  // Unlike a type mismatch, a failed conversion uses up its value, so the fields after it stay
  // reachable.
  EXPECT_EQ(*Element(**doc, "c", TypeInt32)->ReadInt32(), 1);
}

TEST(ExtJSONValueReader, CanonicalOnlyRefusesRelaxedDates) {
  const char* text = R"j({"d": {"$date": "2020-01-01T00:00:00Z"}})j";
  {
    auto vr = Reader(text, /*canonical_only=*/true);
    ASSERT_TRUE(vr);
    auto doc = vr->ReadDocument();
    ASSERT_TRUE(doc);
    // Construction and the type check still succeed in canonical mode. The string form of the date
    // is refused only on reading, where an object is required.
    EXPECT_EQ(Msg(Element(**doc, "d", TypeDateTime)->ReadDateTime().error()),
              "invalid JSON input; expected {");
  }
  auto vr = Reader(text);
  ASSERT_TRUE(vr);
  auto doc = vr->ReadDocument();
  ASSERT_TRUE(doc);
  // Milliseconds since 1970: 18262 days of 86400000 milliseconds each.
  EXPECT_EQ(*Element(**doc, "d", TypeDateTime)->ReadDateTime(), 1577836800000);
}

TEST(ExtJSONValueReader, ConsecutiveTopLevelDocuments) {
  auto vr = Reader("{\"a\": 1}\n{\"b\": \"x\"}\n");
  ASSERT_TRUE(vr);
  auto doc = vr->ReadDocument();
  ASSERT_TRUE(doc);
  EXPECT_EQ(*Element(**doc, "a", TypeInt32)->ReadInt32(), 1);
  // The first document must be read to ErrEOD before ReadDocument can open the next one.
  EXPECT_TRUE(base::Is((*doc)->ReadElement().error(), ErrEOD));
  doc = vr->ReadDocument();
  ASSERT_TRUE(doc);
  EXPECT_EQ(*Element(**doc, "b", TypeString)->ReadString(), "x");
  EXPECT_TRUE(base::Is((*doc)->ReadElement().error(), ErrEOD));
  // At the end of input ReadDocument still succeeds; ErrEOF comes from the first ReadElement, so a
  // loop over documents has to look for it there.
  EXPECT_TRUE(base::Is(vr->ReadDocument().value()->ReadElement().error(), ErrEOF));
}

// The reader goes as deep as the parser allows, and the parser's limit ends deeper input.
TEST(ExtJSONValueReader, DeepNestingIsBounded) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "{\"a\": ";
  deep += "1";
  for (int i = 0; i < 300; ++i) deep += "}";
  // Construction looks no further than the first value, so the excessive depth is found only while
  // descending.
  auto vr = Reader(deep);
  ASSERT_TRUE(vr);
  auto doc = vr->ReadDocument();
  ASSERT_TRUE(doc);
  base::Error err;
  // Each level is read through the same doc pointer, which works because the nested readers share
  // one position. The loop stops at the first error.
  for (int i = 0; i < 300 && !err; ++i) {
    auto e = (*doc)->ReadElement();
    if (!e) {
      err = e.error();
      break;
    }
    auto d = e->value->ReadDocument();
    if (!d) err = d.error();
  }
  // All 300 levels must not open: an error has to come first.
  EXPECT_TRUE(err);
  // Only a lower bound is checked, so the test rules out giving up early without depending on the
  // exact limit.
  EXPECT_GT(vr->FrameForTest(), 100);
}

}  // namespace extjson_reader_test
}  // namespace quarro::bson
