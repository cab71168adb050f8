/*
 * Checks the encoding and decoding of single values against BSON bytes built by hand. The helpers
 * assemble those bytes from the inside out: a payload goes into an element, elements go into a
 * document, and a document can serve as the payload of another element. The tests pass one shared
 * registry to the marshal and unmarshal functions, or drive a Decoder or Encoder directly over a
 * reader or writer. Whole byte vectors are compared where the layout matters, and message text
 * where a particular refusal is expected.
 */
#include "legacybson/bson/marshal.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsonrw/value_reader.h"
#include "legacybson/bson/bsonrw/value_writer.h"
#include "legacybson/bson/encoder.h"
#include "legacybson/bson/primitive/primitive.h"
#include "legacybson/bson/raw.h"

namespace marshal_test {

struct Item {
  std::string Name;
  int32_t N = 0;
};
// The keys "name" and "n" given here, not the member names, are what the expected bytes and JSON
// below must contain.
TANDRY_RECORD(Item, "marshal_test.Item", TANDRY_FIELD(Name, "name"), TANDRY_FIELD(N, "n"));

}  // namespace marshal_test

namespace legacybson::bson {
namespace marshal_test {

using ::marshal_test::Item;
namespace reflect = base::reflect;

// Low byte first, as BSON stores integers: 258 (0x0102) gives 02 01 00 00. Each cast keeps eight
// bits, so -1 gives FF FF FF FF.
std::vector<uint8_t> I32(int32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}
// Type byte, key, zero terminator, then the payload as given: El(0x10, "n", I32(1)) is 10 6E 00 01
// 00 00 00. The key must not contain a zero byte, which would end it early, and the payload is not
// checked against the type.
std::vector<uint8_t> El(uint8_t t, std::string_view k, std::vector<uint8_t> v) {
  std::vector<uint8_t> b{t};
  b.insert(b.end(), k.begin(), k.end());
  b.push_back(0);
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
std::vector<uint8_t> Str(std::string_view s) {
  // The prefix counts the terminator but not itself, so "hi" gives 03 00 00 00 68 69 00.
  std::vector<uint8_t> b = I32(static_cast<int32_t>(s.size() + 1));
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return b;
}
std::vector<uint8_t> Doc(std::initializer_list<std::vector<uint8_t>> elems) {
  std::vector<uint8_t> body;
  for (const auto& e : elems) body.insert(body.end(), e.begin(), e.end());
  // The total includes its own four bytes and the closing zero, hence the 5: with no elements the
  // result is 05 00 00 00 00.
  std::vector<uint8_t> b = I32(static_cast<int32_t>(body.size() + 5));
  b.insert(b.end(), body.begin(), body.end());
  b.push_back(0);
  return b;
}

// A borrowed pointer: callers must not delete it, and it is good only while the default registry
// lives.
const bsoncodec::Registry* R() { return DefaultRegistry().get(); }

TEST(MarshalValue, ListsAndScalars) {
  std::vector<std::string> list{"a", "b"};
  auto out = MarshalValueWithRegistry(R(), reflect::Value::Of(list));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->first, TypeArray);
  // Array elements are keyed by their decimal index, so the two strings sit under "0" and "1".
  EXPECT_EQ(out->second, Doc({El(0x02, "0", Str("a")), El(0x02, "1", Str("b"))}));

  int32_t one = 1;
  out = MarshalValueWithRegistry(R(), reflect::Value::Of(one));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->first, TypeInt32);
  EXPECT_EQ(out->second, I32(1));

  std::vector<Item> items{{"x", 1}};
  out = MarshalValueWithRegistry(R(), reflect::Value::Of(items));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->second,
            Doc({El(0x03, "0", Doc({El(0x02, "name", Str("x")), El(0x10, "n", I32(1))}))}));
  // A null registry is an error; there is no fallback to the default one.
  EXPECT_FALSE(MarshalValueWithRegistry(nullptr, reflect::Value::Of(one)));
}

TEST(MarshalExtJSON, DocumentsOnly) {
  int32_t one = 1;
  // Holds a result, not an error: it tests false because a bare int32 cannot stand at the top
  // level, where a document is required.
  auto err = MarshalExtJSONWithRegistry(R(), reflect::Value::Of(one), true, false);
  EXPECT_FALSE(err);
  Item item{"x", 2};
  auto text = MarshalExtJSONWithRegistry(R(), reflect::Value::Of(item), true, false);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(std::string(text->begin(), text->end()), R"({"name":"x","n":{"$numberInt":"2"}})");
}

TEST(UnmarshalValue, TargetsAndErrors) {
  // The second key is "7" on purpose. Elements are appended in the order they come and keys are
  // not used as positions, so the list ends with two entries rather than eight.
  const auto arr = Doc({El(0x02, "0", Str("a")), El(0x02, "7", Str("b"))});
  std::vector<std::string> list;
  ASSERT_EQ(UnmarshalValueWithRegistry(R(), TypeArray, arr, &list), nullptr);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));

  base::Error err = UnmarshalValueWithRegistry(R(), TypeArray, arr, reflect::Value::OfConst(list));
  ASSERT_NE(err, nullptr);
  // rfind with position 0 is a starts-with test; the rest of the message is left open.
  EXPECT_EQ(err.Message().rfind("argument to Decode must be a pointer or a map, but got ", 0), 0u)
      << err.Message();
  std::vector<std::string>* none = nullptr;
  // A typed null pointer passes as an argument but gives nothing to store into, so it has an error
  // of its own that callers can match with base::Is.
  err = UnmarshalValueWithRegistry(R(), TypeArray, arr, none);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "cannot Decode to nil value");
  EXPECT_TRUE(base::Is(err, ErrDecodeToNil));
}

TEST(Decoder, PendingSwitchesAndContext) {
  // The eight bytes are 3.5 as a little-endian double, 0x400C000000000000. The empty document
  // under "a" is there to show which type the decoder picks for nested documents.
  auto doc = Doc({El(0x03, "a", Doc({})), El(0x01, "d", {0, 0, 0, 0, 0, 0, 0x0C, 0x40})});
  // Both default-document switches: D wins.
  {
    auto vr = bsonrw::NewBSONValueReader(TypeEmbeddedDocument, doc);
    Decoder dec;
    (void)dec.Reset(vr.get());
    (void)dec.SetRegistry(R());
    dec.DefaultDocumentD();
    // Called after the D switch, so the outcome cannot be explained by the last call winning.
    dec.DefaultDocumentM();
    primitive::M m;
    ASSERT_EQ(dec.Decode(reflect::Value::Of(m)), nullptr);
    EXPECT_NE(m["a"].As<primitive::D>(), nullptr);
  }
  // Truncation set at once is undone by SetContext.
  std::vector<uint8_t> three_and_a_half = {0, 0, 0, 0, 0, 0, 0x0C, 0x40};  // 3.5
  int32_t n = 0;
  {
    auto vr = bsonrw::NewBSONValueReader(TypeDouble, three_and_a_half);
    Decoder dec;
    (void)dec.Reset(vr.get());
    dec.AllowTruncatingDoubles();
    bsoncodec::DecodeContext dc;
    dc.Registry = R();
    (void)dec.SetContext(dc);
    // 3.5 does not fit an int32 without losing its fraction, and the new context does not permit
    // that.
    EXPECT_NE(dec.Decode(reflect::Value::Of(n)), nullptr);
  }
  {
    auto vr = bsonrw::NewBSONValueReader(TypeDouble, three_and_a_half);
    Decoder dec;
    (void)dec.Reset(vr.get());
    (void)dec.SetRegistry(R());
    // No SetContext follows this time, so the switch holds and 3.5 is cut to 3.
    dec.AllowTruncatingDoubles();
    ASSERT_EQ(dec.Decode(reflect::Value::Of(n)), nullptr);
    EXPECT_EQ(n, 3);
  }
}

TEST(Encoder, MinSizeSurvivesSetContext) {
  bsonrw::SliceWriter sink;
  auto pool = bsonrw::NewBSONValueWriterPool();
  // Element mode lets a bare integer be written with no document around it, which puts its type
  // byte first in the buffer.
  auto vw = pool->GetAtModeElement(&sink);
  Encoder enc;
  (void)enc.Reset(vw.get());
  // Set before SetContext, as truncation was in the decoder test, but here the setting must
  // outlast the call. The int64 5 fits 32 bits, so it is written as an int32.
  enc.IntMinSize();
  bsoncodec::EncodeContext ec;
  ec.Registry = R();
  (void)enc.SetContext(ec);
  int64_t five = 5;
  ASSERT_EQ(enc.Encode(reflect::Value::Of(five)), nullptr);
  ASSERT_EQ(vw->Flush(), nullptr);
  ASSERT_FALSE(sink.buf.empty());
  EXPECT_EQ(sink.buf[0], TypeInt32.code);
  pool->Put(vw);
}

TEST(Raw, ViewsValuesAndTexts) {
  Raw empty;
  auto elems = empty.Elements();
  ASSERT_TRUE(elems);
  EXPECT_TRUE(elems->empty());
  // Listing the elements of zero bytes succeeds with none, yet they do not validate: even an empty
  // document takes five bytes.
  EXPECT_NE(empty.Validate(), nullptr);

  Raw doc(Doc({El(0x10, "a", I32(1))}));
  EXPECT_TRUE(doc.Lookup({"missing"}).IsZero());
  RawValue a = doc.Lookup({"a"});
  EXPECT_EQ(a.Int32(), 1);
  // No widening: a stored int32 is a number but does not answer as an int64.
  EXPECT_FALSE(a.Int64OK());
  EXPECT_TRUE(a.IsNumber());
  // Same payload, different type: equality needs both to match.
  EXPECT_FALSE(a.Equal(RawValue{TypeInt64, a.Value}));
  int32_t n = 0;
  ASSERT_EQ(a.UnmarshalWithRegistry(R(), &n), nullptr);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(a.UnmarshalWithRegistry(nullptr, &n).Message(), "Registry cannot be nil");

  EXPECT_EQ(doc.Index(0).String(), R"({"a":{"$numberInt":"1"}})");
  // An int32 element with two of its four payload bytes. String gives a placeholder instead of
  // failing.
  RawElement cut(std::vector<uint8_t>{0x10, 'a', 0, 1, 0});
  EXPECT_EQ(cut.String(), "<malformed>");
}

TEST(PrimitiveCodecs, RawValuesAndRaws) {
  RawValue bad{bsontype::Type{0}, {}};
  auto out = MarshalValueWithRegistry(R(), reflect::Value::Of(bad));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "the RawValue Type specifies an invalid BSON type: 0x0");
  RawValue s{TypeString, Str("hi")};
  out = MarshalValueWithRegistry(R(), reflect::Value::Of(s));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->first, TypeString);
  EXPECT_EQ(out->second, Str("hi"));
  // Bytes that are not one value of the type are refused, not copied.
  RawValue short_string{TypeString, {9, 0, 0, 0, 'h'}};
  EXPECT_FALSE(MarshalValueWithRegistry(R(), reflect::Value::Of(short_string)));

  const auto bytes = Doc({El(0x10, "a", I32(1))});
  Raw raw;
  ASSERT_EQ(UnmarshalValueWithRegistry(R(), TypeEmbeddedDocument, bytes, &raw), nullptr);
  // Raw takes the document whole, with its length prefix and closing zero.
  EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.end()), bytes);
  base::Error err = UnmarshalValueWithRegistry(R(), TypeString, Str("x"), &raw);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "cannot decode string into a bson.Raw");
  // Unlike Raw, a RawValue accepts a scalar and keeps the type beside the payload.
  RawValue rv;
  ASSERT_EQ(UnmarshalValueWithRegistry(R(), TypeInt32, I32(7), &rv), nullptr);
  EXPECT_EQ(rv.Type, TypeInt32);
  EXPECT_EQ(rv.Int32(), 7);
}

}  // namespace marshal_test
}  // namespace legacybson::bson
