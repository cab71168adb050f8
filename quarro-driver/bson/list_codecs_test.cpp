/*
 * Runs list and fixed-length array values through their codecs and compares the result as Extended
 * JSON text, error text or the target's contents. Encoded writes a value as the field v of a
 * document and renders the bytes. Decode goes the other way: DocOf turns a dynamic value into such
 * a document, and the element read back goes to the decoder registered for the target's type.
 * These helpers share one registry, while two tests also call a SliceCodec directly. The depth
 * test builds its input bytes by hand, because nesting that deep cannot be encoded either.
 */
#include "quarro-driver/bson/list_codecs.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/decode_error.h"
#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/value.h"

namespace listcodectest {

// A named byte list: goes to the list codec, not the byte-list codec.
struct Bytes : std::vector<uint8_t> {
  using std::vector<uint8_t>::vector;
};
TANDRY_NAMED(Bytes, "listcodectest.Bytes");

// A named list of E: written and read as a document.
struct Pairs : std::vector<quarro::bson::E> {
  using std::vector<quarro::bson::E>::vector;
};
TANDRY_NAMED(Pairs, "listcodectest.Pairs");

// The tags give the document keys n and s, which the expected texts and the decoded documents
// below rely on.
struct Rec {
  int32_t n = 0;
  std::string s;
};
TANDRY_RECORD(Rec, "listcodectest.Rec", TANDRY_FIELD(n, "bson:\"n\""),
              TANDRY_FIELD(s, "bson:\"s\""));

}  // namespace listcodectest

namespace quarro::bson {
namespace list_codecs_test {

using listcodectest::Bytes;
using listcodectest::Pairs;
using listcodectest::Rec;

// Built on the first call and kept until the program ends, so the raw registry pointers placed in
// the encode and decode contexts stay valid.
std::shared_ptr<Registry> Reg() {
  static std::shared_ptr<Registry> r = NewRegistry();
  return r;
}

// The canonical Extended JSON of {"v": <v>}, or "error: " and the error text.
std::string Encoded(const reflect::Value& v, EncodeContext ec = {}) {
  // The context is the caller's copy with its flags intact; just the registry is filled in here.
  ec.registry = Reg().get();
  BinaryValueWriter w;
  auto dw = w.WriteDocument();
  auto vw = (*dw)->WriteDocumentElement("v");
  // Looked up by the value's own type, so the registry's choice of codec is tested along with the
  // codec.
  auto enc = ec.LookupEncoder(v.type());
  if (!enc) return "error: " + enc.error().Message();
  if (base::Error err = (*enc)->EncodeValue(ec, **vw, v)) return "error: " + err.Message();
  if (base::Error err = (*dw)->WriteDocumentEnd()) return "error: " + err.Message();
  return Raw(w.TakeBytes()).String();
}

// Encodes through the codec for D, so the decode tests get real BSON bytes without spelling them
// out. A failed encode is recorded as a test failure here rather than returned.
std::vector<uint8_t> DocOf(const Value& v) {
  D d{{"v", v}};
  BinaryValueWriter w;
  auto enc = Reg()->LookupEncoder(reflect::TypeOf<D>());
  EXPECT_EQ((*enc)->EncodeValue(EncodeContext{Reg().get()}, w, reflect::Value::OfConst(d)),
            nullptr);
  return w.TakeBytes();
}

// Decodes the value v of {"v": v} into target; the error text, or "" on success.
std::string Decode(const Value& v, const reflect::Value& target) {
  // Kept in a local so that the bytes outlive the reader and the element taken from it.
  std::vector<uint8_t> doc = DocOf(v);
  auto vr = NewBufferedDocumentReader(doc);
  auto dr = vr->ReadDocument();
  auto elem = (*dr)->ReadElement();
  // The target's type picks the decoder, not the BSON type of the input; a mismatch between the
  // two is for the decoder to report.
  auto dec = Reg()->LookupDecoder(target.type());
  if (!dec) return dec.error().Message();
  base::Error err = (*dec)->DecodeValue(DecodeContext{Reg().get()}, *elem->value, target);
  return err ? err.Message() : "";
}

TEST(SliceCodec, Encoding) {
  EncodeContext nil_as_empty;
  nil_as_empty.nil_slice_as_empty = true;
  // An absent list is not the same as an empty one: it gives null by default, and the context flag
  // turns it into an empty container. For a list of E that container is a document, hence {} and
  // not [].
  A nil_a = A::Nil();
  D nil_d = D::Nil();
  EXPECT_EQ(Encoded(reflect::Value::OfConst(nil_a)), R"({"v":null})");
  EXPECT_EQ(Encoded(reflect::Value::OfConst(nil_a), nil_as_empty), R"({"v":[]})");
  EXPECT_EQ(Encoded(reflect::Value::OfConst(nil_d)), R"({"v":null})");
  EXPECT_EQ(Encoded(reflect::Value::OfConst(nil_d), nil_as_empty), R"({"v":{}})");

  A mixed{int32_t{1}, Value(), "s"};
  EXPECT_EQ(Encoded(reflect::Value::OfConst(mixed)), R"({"v":[{"$numberInt":"1"},null,"s"]})");
  // Two raw bytes, 01 02, become the base64 text AQI=. As a plain list of numbers they would have
  // been an array.
  Bytes named{1, 2};
  EXPECT_EQ(Encoded(reflect::Value::OfConst(named)),
            R"({"v":{"$binary":{"base64":"AQI=","subType":"00"}}})");
  // The keys are deliberately out of alphabetical order: a document keeps the order of the list
  // and is not sorted.
  Pairs pairs{{"b", true}, {"a", "x"}};
  EXPECT_EQ(Encoded(reflect::Value::OfConst(pairs)), R"({"v":{"b":true,"a":"x"}})");
  std::vector<int32_t> ints{3, 4};
  EXPECT_EQ(Encoded(reflect::Value::OfConst(ints)),
            R"({"v":[{"$numberInt":"3"},{"$numberInt":"4"}]})");
  std::vector<Rec> recs{{1, "a"}};
  EXPECT_EQ(Encoded(reflect::Value::OfConst(recs)), R"({"v":[{"n":{"$numberInt":"1"},"s":"a"}]})");

  // The codec instance's own option acts like the context flag.
  SliceCodec always_empty(/*encode_nil_as_empty=*/true);
  // Written out by hand because Encoded would look up the registry's codec and never reach this
  // instance with its option set.
  BinaryValueWriter w;
  auto dw = w.WriteDocument();
  auto vw = (*dw)->WriteDocumentElement("v");
  ASSERT_EQ(
      always_empty.EncodeValue(EncodeContext{Reg().get()}, **vw, reflect::Value::OfConst(nil_a)),
      nullptr);
  ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  EXPECT_EQ(Raw(w.TakeBytes()).String(), R"({"v":[]})");

  int32_t n = 0;
  // An int32 is no list, so the codec itself must refuse it; the registry would not normally pair
  // the two.
  EXPECT_EQ(
      always_empty.EncodeValue(EncodeContext{Reg().get()}, w, reflect::Value::OfConst(n)).Message(),
      "SliceEncodeValue can only encode valid slice, but got int32");
}

TEST(ArrayEncodeValue, Encoding) {
  // One initializer for three slots leaves two elements with an empty key and an empty value. Both
  // are still written, as "":null, even though their keys are equal.
  std::array<E, 3> pairs{E{"k", int32_t{1}}};
  EXPECT_EQ(Encoded(reflect::Value::OfConst(pairs)),
            R"({"v":{"k":{"$numberInt":"1"},"":null,"":null}})");
  std::array<uint8_t, 2> bytes{7, 8};
  EXPECT_EQ(Encoded(reflect::Value::OfConst(bytes)),
            R"({"v":{"$binary":{"base64":"Bwg=","subType":"00"}}})");
  std::array<std::string, 2> texts{"a", "b"};
  EXPECT_EQ(Encoded(reflect::Value::OfConst(texts)), R"({"v":["a","b"]})");
}

TEST(SliceCodec, DecodingErrors) {
  struct Case {
    const char* name;
    Value input;
    reflect::Value target;
    std::string want;
  };
  // The cases hold handles on these lists, not copies, so the lists must live as long as the
  // table.
  static Pairs pairs;
  static Bytes bytes;
  static std::vector<int32_t> ints;
  // The two binary rows fail for different reasons: subtype 0 is accepted but int32 is no byte
  // element, while 0x80, printed as 128, is refused although the target holds bytes.
  const std::vector<Case> cases = {
      {"array into pairs", A{int32_t{1}}, reflect::Value::Of(pairs),
       "cannot decode array into a D"},
      {"document into ints", D{}, reflect::Value::Of(ints), "cannot decode document into []int32"},
      {"string into ints", "abc", reflect::Value::Of(ints),
       "SliceDecodeValue can only decode a string into a byte array, got int32"},
      {"binary into ints", Binary{0, {1}}, reflect::Value::Of(ints),
       "SliceDecodeValue can only decode a binary into a byte array, got binary"},
      {"user subtype", Binary{0x80, {1}}, reflect::Value::Of(bytes),
       "SliceDecodeValue can only be used to decode subtype 0x00 or 0x02 for binary, got 128"},
      {"double", 1.5, reflect::Value::Of(ints), "cannot decode double into a slice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.input, c.target), c.want);
  }

  // A failing element reports its position.
  std::vector<int32_t> target{9};
  // The first two elements decode and the third, at position 2, does not. Had the codec stored
  // elements as it went, the target would now start with 1.
  std::string err = Decode(A{int32_t{1}, int32_t{2}, "x"}, reflect::Value::Of(target));
  // Searching backwards from position 0 can match only at the start, so this checks the prefix and
  // leaves the inner error's wording open.
  EXPECT_EQ(err.rfind("error decoding key 2: ", 0), 0u) << err;
  EXPECT_EQ(target, std::vector<int32_t>{9}) << "the list is unchanged on failure";
}

TEST(SliceCodec, Decoding) {
  Bytes bytes;
  ASSERT_EQ(Decode("abc", reflect::Value::Of(bytes)), "");
  EXPECT_EQ(bytes, (Bytes{'a', 'b', 'c'}));
  // The list still holds three bytes from the string, so a result of exactly two shows that the
  // old tail is dropped.
  ASSERT_EQ(Decode(Binary{0, {4, 5}}, reflect::Value::Of(bytes)), "");
  EXPECT_EQ(bytes, (Bytes{4, 5}));

  // Fewer elements than the list holds: exactly those, in the same storage.
  std::vector<int32_t> ints{1, 2, 3, 4, 5};
  // Taken before decoding, to prove that shrinking from five elements to two does not reallocate.
  const int32_t* storage = ints.data();
  ASSERT_EQ(Decode(A{int32_t{8}, int32_t{9}}, reflect::Value::Of(ints)), "");
  EXPECT_EQ(ints, (std::vector<int32_t>{8, 9}));
  EXPECT_EQ(ints.data(), storage);

  Pairs pairs{{"old", 1.0}};
  ASSERT_EQ(Decode(D{{"a", int32_t{1}}, {"b", "x"}}, reflect::Value::Of(pairs)), "");
  EXPECT_EQ(pairs, (Pairs{{"a", int32_t{1}}, {"b", "x"}}));

  A a{"x"};
  ASSERT_EQ(Decode(Null{}, reflect::Value::Of(a)), "");
  EXPECT_TRUE(a.IsNil());
  // Starts from the absent list left by the null above, so the decoder has to make the list
  // present even with no elements to store.
  ASSERT_EQ(Decode(A{}, reflect::Value::Of(a)), "");
  EXPECT_FALSE(a.IsNil()) << "an empty array gives an empty, present list";
}

// Dynamic-value slots keep the type they hold; a pointer slot is filled in place.
TEST(SliceCodec, ReusesDynamicValueSlots) {
  // The slot shares this object, so what the decoder writes through the slot's pointer is visible
  // in rec.
  auto rec = std::make_shared<Rec>();
  A a{int64_t{0}, Value::Of(rec)};
  // Four inputs meet two slots. The int32 5 is stored as int64 in the first, the document fills
  // rec through the second, and the last two have no slot to follow.
  ASSERT_EQ(Decode(A{int32_t{5}, D{{"n", int32_t{6}}, {"s", "t"}}, int32_t{7}, Value()},
                   reflect::Value::Of(a)),
            "");
  ASSERT_EQ(a.size(), 4u);
  ASSERT_NE(a[0].As<int64_t>(), nullptr) << "the slot's int64 type is kept";
  EXPECT_EQ(*a[0].As<int64_t>(), 5);
  EXPECT_EQ(rec->n, 6);
  EXPECT_EQ(rec->s, "t");
  ASSERT_NE(a[2].As<int32_t>(), nullptr) << "past the old length the type map decides";
  EXPECT_TRUE(a[3].IsEmpty());

  // A non-null pointer slot meeting null becomes an empty value; the object is left alone.
  A b{Value::Of(rec)};
  ASSERT_EQ(Decode(A{Null{}}, reflect::Value::Of(b)), "");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(b[0].IsEmpty());
  // Still 6 from the first decode: null empties the slot and does not write through the pointer.
  EXPECT_EQ(rec->n, 6);
}

TEST(ArrayDecodeValue, Decoding) {
  std::array<int32_t, 3> three{7, 8, 9};
  // One input element for three slots: 7 becomes 1, while 8 and 9 stay.
  ASSERT_EQ(Decode(A{int32_t{1}}, reflect::Value::Of(three)), "");
  EXPECT_EQ(three, (std::array<int32_t, 3>{1, 8, 9}));

  std::array<int32_t, 2> two{1, 2};
  EXPECT_EQ(Decode(A{int32_t{1}, int32_t{2}, int32_t{3}}, reflect::Value::Of(two)),
            "more elements returned in array than can fit inside [2]int32, got 3 elements");
  EXPECT_EQ(two, (std::array<int32_t, 2>{1, 2}));

  ASSERT_EQ(Decode(Null{}, reflect::Value::Of(three)), "");
  EXPECT_EQ(three, (std::array<int32_t, 3>{}));

  std::array<uint8_t, 3> bytes{1, 1, 1};
  // Binary follows the same rule as arrays: two bytes overwrite the first two slots and the third
  // keeps its 1. The overflow text for binary carries no element count.
  ASSERT_EQ(Decode(Binary{0, {5, 6}}, reflect::Value::Of(bytes)), "");
  EXPECT_EQ(bytes, (std::array<uint8_t, 3>{5, 6, 1}));
  EXPECT_EQ(Decode(Binary{0, {1, 2, 3, 4}}, reflect::Value::Of(bytes)),
            "more elements returned in array than can fit inside [3]uint8");

  std::array<E, 2> pairs;
  ASSERT_EQ(Decode(D{{"a", true}}, reflect::Value::Of(pairs)), "");
  EXPECT_EQ(pairs[0], (E{"a", true}));
  EXPECT_EQ(Decode("s", reflect::Value::Of(three)), "cannot decode string into an array");
  EXPECT_EQ(Decode(Binary{0, {1}}, reflect::Value::Of(three)),
            "ArrayDecodeValue can only be used to decode binary into a byte array, got binary");

  // A zero fixed array of dynamic values: every slot is empty and decoded by the type map.
  std::array<Value, 2> dyn;
  ASSERT_EQ(Decode(A{"x", int32_t{1}}, reflect::Value::Of(dyn)), "");
  EXPECT_EQ(dyn[0], Value("x"));
  EXPECT_EQ(dyn[1], Value(int32_t{1}));
}

// Arrays nested 10,000 deep fail with the nesting error in both directions.
TEST(ListCodecs, DeepNestingIsAnError) {
  constexpr int kDepth = 10000;
  // {"v":[[[...]]]}: each level adds length, type byte, key "0", key end and end byte.
  std::vector<uint8_t> doc;
  for (int i = 0; i <= kDepth; ++i) {
    // The innermost level is an empty container of 5 bytes: 4 for the length and 1 for the end.
    // Each level around it adds 8, so the outermost length is 5 + 8 * 10000 = 80005.
    const auto total = static_cast<uint32_t>(5 + 8 * (kDepth - i));
    // BSON lengths are little-endian, so the lowest byte goes first.
    for (int b = 0; b < 4; ++b) doc.push_back(static_cast<uint8_t>(total >> (8 * b)));
    // Type 0x04 is an array. The outermost level is the document with key v, the levels below are
    // arrays with key 0, and the innermost has no element.
    if (i < kDepth) doc.insert(doc.end(), {0x04, i == 0 ? uint8_t{'v'} : uint8_t{'0'}, 0});
  }
  // The levels all close at the very end, one zero byte for each of the kDepth + 1 containers.
  doc.insert(doc.end(), kDepth + 1, 0);
  auto vr = NewBufferedDocumentReader(doc);
  auto dr = vr->ReadDocument();
  ASSERT_TRUE(dr.has_value());
  auto elem = (*dr)->ReadElement();
  ASSERT_TRUE(elem.has_value());
  A a;
  base::Error err =
      SliceCodec().DecodeValue(DecodeContext{Reg().get()}, *elem->value, reflect::Value::Of(a));
  // Reported with the positions that led there ("0.0.0...").
  EXPECT_TRUE(base::Is(err, ErrMaxNestingDepth)) << (err ? err.Message() : "<nil>");
  EXPECT_TRUE(a.empty());

  A root;
  A* cur = &root;
  // Each list gets exactly one element, so the pointer to that element is not invalidated by later
  // growth.
  for (int i = 0; i < kDepth; ++i) {
    cur->push_back(A{});
    cur = cur->back().As<A>();
  }
  // The whole text is compared: unlike decoding, encoding adds no positions to the nesting error.
  EXPECT_EQ(Encoded(reflect::Value::OfConst(root)), "error: " + ErrMaxNestingDepth.Message());
  // Taken apart level by level, so that destruction does not recurse 10,000 deep.
  A next = std::move(root);
  while (!next.empty()) {
    // The inner list is moved out before the assignment releases its parent, which then has only a
    // moved-from element to destroy.
    A inner = std::move(*next.back().As<A>());
    next = std::move(inner);
  }
}

}  // namespace list_codecs_test
}  // namespace quarro::bson
