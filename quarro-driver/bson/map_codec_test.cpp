/*
 * Runs MapCodec directly and checks the documents it writes, the maps it fills and the errors it
 * returns; the default registry supplies the codecs for the entries. For encoding,
 * EncodeInDocument puts a map under the element "m" and KeysUnderM reads the key order back. For
 * decoding, Doc builds the input bytes and DecodeDocument reads them into the caller's map. The
 * codec has its default options throughout, so an option under test is set in the context. A
 * base::Error is true on failure, so ASSERT_FALSE on a call expects success.
 */
#include "quarro-driver/bson/map_codec.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "base/strconv.h"
#include "quarro-driver/bson/decode_error.h"
#include "quarro-driver/bson/decoder.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/encoder.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"

namespace maptest {

// A key that names itself through the key hooks: "x,y".
struct PointKey {
  int32_t x = 0;
  int32_t y = 0;
  base::Result<std::string> MarshalKey() const {
    return std::to_string(x) + "," + std::to_string(y);
  }
  // Splits at the first comma, so "-3,4" gives x = -3 and y = 4. Text without a comma fails before
  // either field is changed.
  base::Error UnmarshalKey(std::string_view text) {
    size_t comma = text.find(',');
    if (comma == std::string_view::npos) return base::New("no comma in " + std::string(text));
    x = static_cast<int32_t>(*base::Atoi(text.substr(0, comma)));
    y = static_cast<int32_t>(*base::Atoi(text.substr(comma + 1)));
    return nullptr;
  }
  // std::map needs an order for its keys. This one compares x first, then y, so {-3, 4} comes
  // before {1, 2}.
  friend auto operator<=>(const PointKey&, const PointKey&) = default;
};
TANDRY_RECORD(PointKey, "maptest.PointKey", TANDRY_FIELD(x, ""), TANDRY_FIELD(y, ""));

// A map type that can be null, as a nil map can.
class NilableMap : public std::map<std::string, int32_t> {
 public:
  static NilableMap Nil() {
    NilableMap m;
    m.nil_ = true;
    return m;
  }
  // A map from Nil() stops being null once it has an entry, and is null again if it is emptied,
  // because the flag stays set.
  bool IsNil() const { return nil_ && empty(); }

 private:
  bool nil_ = false;
};
TANDRY_NAMED(NilableMap, "maptest.NilableMap");

}  // namespace maptest

namespace quarro::bson {
namespace map_codec_test {

using maptest::NilableMap;
using maptest::PointKey;

// Encodes v as the value of element "m" of a document, through the codec alone for the map and
// the default registry for its entries.
base::Result<std::vector<uint8_t>> EncodeInDocument(const reflect::Value& v,
                                                    EncodeContext ec = {}) {
  if (ec.registry == nullptr) ec.registry = DefaultRegistry().get();
  SliceWriter sink;
  auto vw = NewDocumentWriter(sink);
  auto dw = vw->WriteDocument();
  if (!dw) return base::Unexpected(dw.error());
  auto ew = (*dw)->WriteDocumentElement("m");
  if (!ew) return base::Unexpected(ew.error());
  if (base::Error err = MapCodec().EncodeValue(ec, **ew, v)) return base::Unexpected(err);
  // The outer document has to be closed before sink.buf is read, since the buffer receives the
  // finished document.
  if (base::Error err = (*dw)->WriteDocumentEnd()) return base::Unexpected(err);
  return sink.buf;
}

// The keys of the document under "m", in order.
std::vector<std::string> KeysUnderM(const std::vector<uint8_t>& doc) {
  // The value bytes of "m" are a whole document, length prefix included, so they can be wrapped in
  // a Document again.
  bsoncore::Value m = bsoncore::Document(doc).Lookup("m");
  std::vector<std::string> keys;
  auto elems = bsoncore::Document(m.data).Elements();
  if (!elems) return {"<malformed>"};
  for (const auto& e : *elems) keys.push_back(e.Key());
  return keys;
}

// Decodes the document `doc` into the map v with the codec and the default registry.
base::Error DecodeDocument(const std::vector<uint8_t>& doc, const reflect::Value& v,
                           DecodeContext dc = {}) {
  if (dc.registry == nullptr) dc.registry = DefaultRegistry().get();
  auto vr = NewBufferedDocumentReader(doc);
  return MapCodec().DecodeValue(dc, *vr, v);
}

std::vector<uint8_t> Doc(const std::function<void(std::vector<uint8_t>&)>& body) {
  std::vector<uint8_t> d;
  // AppendDocumentEnd needs this position to fill in the length once body has appended its
  // elements. One int32 element with the key "1.5" gives 4 + 1 + 4 + 4 + 1 = 14 bytes.
  int32_t start = bsoncore::AppendDocumentStart(d);
  body(d);
  // EXPECT and not ASSERT, because a failed ASSERT returns without a value and this function has
  // to return a vector.
  EXPECT_FALSE(bsoncore::AppendDocumentEnd(d, start));
  return d;
}

TEST(MapCodecEncode, KeysAreTextInAscendingKeyOrder) {
  std::map<reflect::Int, int32_t> ints{{1, 10}, {-2, 20}, {10, 30}};
  // uint8_t is commonly a character type, so this case checks that the key is written as the
  // digits "200" and not as one character.
  std::map<uint8_t, int32_t> bytes{{200, 1}};
  std::unordered_map<std::string, int32_t> unordered;
  for (int i = 0; i < 20; ++i) unordered["k" + std::to_string(i)] = i;
  std::map<PointKey, int32_t> hooked{{PointKey{1, 2}, 1}, {PointKey{-3, 4}, 2}};
  // There is no PointKey behind this key to call MarshalKey on; the expected text is empty.
  std::map<std::shared_ptr<PointKey>, int32_t> null_pointer_key{{nullptr, 7}};

  std::vector<std::string> sorted_unordered;
  for (auto& [k, v] : unordered) sorted_unordered.push_back(k);
  // Byte order, not number order: "k10" to "k19" come between "k1" and "k2".
  std::sort(sorted_unordered.begin(), sorted_unordered.end());

  struct Case {
    const char* name;
    reflect::Value map;
    std::vector<std::string> keys;
  } cases[] = {
      {"signed keys in numeric order", reflect::Value::OfConst(ints), {"-2", "1", "10"}},
      {"uint8 key", reflect::Value::OfConst(bytes), {"200"}},
      {"unordered map sorted", reflect::Value::OfConst(unordered), sorted_unordered},
      {"MarshalKey hook", reflect::Value::OfConst(hooked), {"-3,4", "1,2"}},
      {"null pointer key with MarshalKey", reflect::Value::OfConst(null_pointer_key), {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = EncodeInDocument(c.map);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    EXPECT_EQ(KeysUnderM(*doc), c.keys);
  }
  // The values travel with their keys.
  auto doc = EncodeInDocument(reflect::Value::OfConst(ints));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(bsoncore::Document(*doc).Lookup("m", "-2").Int32(), 20);
}

TEST(MapCodecEncode, FloatKeysNeedStringify) {
  // These values tell numeric order from text order: sorted as text they would come out as "1.5",
  // "1e+06", "1e-05". 1000000.0 also lies exactly where the exponent form begins.
  std::map<double, int32_t> floats{{1.5, 1}, {1000000.0, 2}, {0.00001, 3}};
  auto plain = EncodeInDocument(reflect::Value::OfConst(floats));
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Message(), "unsupported key type: float64");

  EncodeContext ec;
  ec.stringify_map_keys_with_fmt = true;
  auto shown = EncodeInDocument(reflect::Value::OfConst(floats), ec);
  ASSERT_TRUE(shown.has_value()) << shown.error().Message();
  EXPECT_EQ(KeysUnderM(*shown), (std::vector<std::string>{"1e-05", "1.5", "1e+06"}));

  // The stringified keys do not come back as floats.
  std::map<double, int32_t> back;
  // "1.5" would parse as a double; it is the key type that is refused, with the same message as on
  // encoding.
  base::Error err = DecodeDocument(Doc([](auto& d) { bsoncore::AppendInt32Element(d, "1.5", 1); }),
                                   reflect::Value::Of(back));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unsupported key type: float64");
}

TEST(MapCodecEncode, NullMapIsNullInsideAndEmptyAtTopLevel) {
  NilableMap nil_map = NilableMap::Nil();
  auto inside = EncodeInDocument(reflect::Value::OfConst(nil_map));
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(bsoncore::Document(*inside).Lookup("m").type, bsoncore::TypeNull);

  EncodeContext as_empty;
  as_empty.nil_map_as_empty = true;
  auto empty = EncodeInDocument(reflect::Value::OfConst(nil_map), as_empty);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(bsoncore::Document(*empty).Lookup("m").type, bsoncore::TypeEmbeddedDocument);

  // The top level takes only a document: the refused null becomes {}.
  SliceWriter sink;
  // WriteDocument is not called here, unlike in EncodeInDocument, so the codec meets the writer at
  // its top level and has to produce the document itself.
  auto vw = NewDocumentWriter(sink);
  EncodeContext ec;
  ec.registry = DefaultRegistry().get();
  ASSERT_FALSE(MapCodec().EncodeValue(ec, *vw, reflect::Value::OfConst(nil_map)));
  // An empty document takes five bytes: the little-endian length 5, which counts itself, and the
  // closing zero.
  EXPECT_EQ(sink.buf, (std::vector<uint8_t>{5, 0, 0, 0, 0}));
}

TEST(MapCodecEncode, InlineKeyCollidingWithAFieldFails) {
  std::map<std::string, int32_t> inline_map{{"extra", 1}, {"name", 2}};
  SliceWriter sink;
  auto vw = NewDocumentWriter(sink);
  auto dw = vw->WriteDocument();
  ASSERT_TRUE(dw.has_value());
  EncodeContext ec;
  ec.registry = DefaultRegistry().get();
  // "extra" comes first in key order and does not collide; "name" does, and the message below
  // quotes it as the key text.
  base::Error err = MapCodec().EncodeMapElements(ec, **dw, reflect::Value::OfConst(inline_map),
                                                 [](std::string_view k) { return k == "name"; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Key name of inlined map conflicts with a struct field name");
}

TEST(MapCodecEncode, RefusesANonMap) {
  int32_t n = 1;
  auto doc = EncodeInDocument(reflect::Value::OfConst(n));
  ASSERT_FALSE(doc.has_value());
  const auto* e = base::As<ValueEncoderError>(doc.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "MapEncodeValue");
}

TEST(MapCodecDecode, KeyTextsTurnBackIntoKeys) {
  std::map<int8_t, int32_t> small;
  std::map<reflect::Uint, int32_t> unsigned_keys;
  std::map<reflect::Int, int32_t> signed_keys;
  std::map<PointKey, int32_t> hooked;
  // int8_t holds -128 to 127, so "300" is a number that does not fit, while "-128" is the lowest
  // that does. "+7" is accepted and becomes the key 7, but "1.0" is refused although its value is
  // whole.
  struct Case {
    const char* name;
    // Decoding writes through this handle into one of the maps above, which is why their contents
    // can be checked after the loop.
    reflect::Value target;
    std::string key;
    std::string error;  // empty: success
  } cases[] = {
      {"int8 out of range", reflect::Value::Of(small), "300", "failed to unmarshal number key 300"},
      {"int8 in range", reflect::Value::Of(small), "-128", ""},
      {"uint with sign", reflect::Value::Of(unsigned_keys), "-1",
       "failed to unmarshal number key -1"},
      {"int with fraction", reflect::Value::Of(signed_keys), "1.0",
       "failed to unmarshal number key 1.0"},
      {"int with plus sign", reflect::Value::Of(signed_keys), "+7", ""},
      {"hook error", reflect::Value::Of(hooked), "nocomma", "no comma in nocomma"},
      {"hook", reflect::Value::Of(hooked), "-3,4", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err =
        DecodeDocument(Doc([&](auto& d) { bsoncore::AppendInt32Element(d, c.key, 5); }), c.target);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), c.error);
    }
  }
  EXPECT_EQ(small.at(-128), 5);
  EXPECT_EQ(signed_keys.at(7), 5);
  EXPECT_EQ(hooked.at(PointKey{-3, 4}), 5);
}

TEST(MapCodecDecode, ExistingEntriesStayUnlessZeroMaps) {
  auto doc = Doc([](auto& d) {
    bsoncore::AppendInt32Element(d, "a", 1);
    bsoncore::AppendInt32Element(d, "b", 2);
    bsoncore::AppendInt32Element(d, "a", 3);  // the later value wins
  });
  // "b" starts at 0 to show that a decoded entry overwrites it; "old" is not in the document, so
  // it has to stay.
  std::map<std::string, int32_t> kept{{"old", 9}, {"b", 0}};
  ASSERT_FALSE(DecodeDocument(doc, reflect::Value::Of(kept)));
  EXPECT_EQ(kept, (std::map<std::string, int32_t>{{"a", 3}, {"b", 2}, {"old", 9}}));

  std::map<std::string, int32_t> zeroed{{"old", 9}};
  DecodeContext dc;
  // The map is emptied once, before the entries are read: "old" goes, while "a" and "b" from the
  // same document are both kept.
  dc.zero_maps = true;
  ASSERT_FALSE(DecodeDocument(doc, reflect::Value::Of(zeroed), dc));
  EXPECT_EQ(zeroed, (std::map<std::string, int32_t>{{"a", 3}, {"b", 2}}));
}

TEST(MapCodecDecode, NullEmptiesTheMapAndOtherTypesFail) {
  DecodeContext dc;
  dc.registry = DefaultRegistry().get();
  for (bsoncore::Type t : {bsoncore::TypeNull, bsoncore::TypeUndefined}) {
    SCOPED_TRACE(std::string(bsoncore::String(t)));
    std::map<std::string, int32_t> m{{"a", 1}};
    auto vr = NewBufferedValueReader(t, {});
    ASSERT_FALSE(MapCodec().DecodeValue(dc, *vr, reflect::Value::Of(m)));
    EXPECT_TRUE(m.empty());
  }
  // A map given read-only cannot be replaced by a null one.
  std::map<std::string, int32_t> m{{"a", 1}};
  auto null_reader = NewBufferedValueReader(bsoncore::TypeNull, {});
  base::Error refused = MapCodec().DecodeValue(dc, *null_reader, reflect::Value::OfConst(m));
  ASSERT_NE(base::As<ValueDecoderError>(refused), nullptr);
  EXPECT_EQ(m.size(), 1u);

  // An empty array and an empty document have the same bytes in BSON. Here they are refused
  // because the type is array; further down they are read as a valid document, so that the failure
  // comes from the int32_t target.
  std::vector<uint8_t> arr{5, 0, 0, 0, 0};
  auto array_reader = NewBufferedValueReader(bsoncore::TypeArray, arr);
  base::Error err = MapCodec().DecodeValue(dc, *array_reader, reflect::Value::Of(m));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "cannot decode array into a map[string]int32");

  int32_t not_a_map = 0;
  auto vr = NewBufferedDocumentReader(arr);
  base::Error wrong = MapCodec().DecodeValue(dc, *vr, reflect::Value::Of(not_a_map));
  const auto* e = base::As<ValueDecoderError>(wrong);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "MapDecodeValue");
}

TEST(MapCodecDecode, ElementErrorsCarryTheKeyAndKeepEarlierEntries) {
  auto doc = Doc([](auto& d) {
    bsoncore::AppendInt32Element(d, "ok", 1);
    // A string does not fit an int32_t, so decoding stops here: "ok" is already stored and "later"
    // is not reached.
    bsoncore::AppendStringElement(d, "bad", "text");
    bsoncore::AppendInt32Element(d, "later", 2);
  });
  std::map<std::string, int32_t> m;
  base::Error err = DecodeDocument(doc, reflect::Value::Of(m));
  const auto* de = base::As<DecodeError>(err);
  ASSERT_NE(de, nullptr) << err.Message();
  EXPECT_EQ(de->Keys(), (std::vector<std::string>{"bad"}));
  EXPECT_EQ(m, (std::map<std::string, int32_t>{{"ok", 1}}));
}

TEST(MapCodec, RoundTripsThroughTheRegistry) {
  // The inner maps go through the registry's codec, with integer keys. "y" checks that an empty
  // inner map still comes back as an entry.
  std::map<std::string, std::map<reflect::Int, std::string>> nested{
      {"x", {{3, "three"}, {-1, "minus one"}}}, {"y", {}}};
  auto doc = EncodeInDocument(reflect::Value::OfConst(nested));
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  bsoncore::Value m = bsoncore::Document(*doc).Lookup("m");
  std::vector<uint8_t> inner(m.data.begin(), m.data.end());
  std::map<std::string, std::map<reflect::Int, std::string>> back;
  ASSERT_FALSE(DecodeDocument(inner, reflect::Value::Of(back)));
  EXPECT_EQ(back, nested);
}

// {"a": {"a": ... {} ...}} nested `depth` levels below the top.
std::vector<uint8_t> DeepDocument(int depth) {
  std::vector<uint8_t> d;
  // Each level adds 8 bytes around the one inside it: 4 for the length, 1 for the type, 2 for "a"
  // and its zero, 1 for the closing zero. The innermost empty document adds 5. Depth 1 gives 13
  // bytes: 13 0 0 0, 3 'a' 0, 5 0 0 0 0, 0.
  d.reserve(static_cast<size_t>(depth) * 8 + 5);
  // Goes from the outermost document inwards, so the lengths shrink by 8 at each step.
  for (int i = depth; i >= 1; --i) {
    uint32_t len = 5 + 8u * static_cast<uint32_t>(i);
    // Lowest byte first: the outermost length for depth 10000 is 80005, or 0x13885, written as 85
    // 38 01 00 in hex.
    for (int b = 0; b < 4; ++b) d.push_back(static_cast<uint8_t>(len >> (8 * b)));
    d.insert(d.end(), {0x03, 'a', 0});
  }
  d.insert(d.end(), {5, 0, 0, 0, 0});
  d.insert(d.end(), static_cast<size_t>(depth), 0);
  return d;
}

TEST(MapCodec, DeepNestingFailsInsteadOfOverflowingTheStack) {
  std::vector<uint8_t> deep = DeepDocument(10000);
  // The bytes are well formed, so the error expected below is due to the depth and not to a
  // malformed document.
  ASSERT_FALSE(bsoncore::Document(deep).Validate());
  M m;
  DecodeContext dc;
  dc.registry = DefaultRegistry().get();
  dc.default_document_type = reflect::TypeOf<M>();
  base::Error err = DecodeDocument(deep, reflect::Value::Of(m), dc);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrMaxNestingDepth)) << err.Message();

  // An M nested as deep encodes to an error too.
  M root;
  // Points at the innermost M so far. Each step stores an empty M and moves on to the stored one,
  // so the chain grows at its far end and no deep value is copied while building.
  M* cur = &root;
  for (int i = 0; i < 10000; ++i) {
    (*cur)["a"] = Value(M{});
    cur = (*cur)["a"].As<M>();
  }
  auto doc = EncodeInDocument(reflect::Value::OfConst(root));
  ASSERT_FALSE(doc.has_value());
  EXPECT_TRUE(base::Is(doc.error(), ErrMaxNestingDepth)) << doc.error().Message();
}

}  // namespace map_codec_test
}  // namespace quarro::bson
