/*
 * Checks the pointer codec and the dynamic-value codec through a real registry, binary writer and
 * reader. Text encodes a value and compares it as canonical text; Doc builds input bytes from a D,
 * and Decode feeds them to the registry's decoder for the target type. Some tests also call a
 * codec directly, to reach handles and types that the registry would not route to it. The last
 * test builds very deep input for both directions and expects the depth error.
 */
#include "quarro-driver/bson/empty_interface_codec.h"

#include <complex>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/pointer_codec.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/document.h"

namespace ifacetest {

// The empty tags give the keys n and s, the field names in lower case, as the expected texts show.
struct Leaf {
  int32_t N = 0;
  std::string S;
};
TANDRY_RECORD(Leaf, "ifacetest.Leaf", TANDRY_FIELD(N, ""), TANDRY_FIELD(S, ""));

// P keeps its Leaf inline and Q shares one, so each pointer test covers both forms.
struct Holder {
  std::optional<Leaf> P;
  std::shared_ptr<Leaf> Q;
};
TANDRY_RECORD(Holder, "ifacetest.Holder", TANDRY_FIELD(P, ""), TANDRY_FIELD(Q, ""));

// Wraps a Value in a record, because a number or a null can be written as a document's element but
// not as a whole document.
struct Dyn {
  quarro::bson::Value V;
};
TANDRY_RECORD(Dyn, "ifacetest.Dyn", TANDRY_FIELD(V, ""));

}  // namespace ifacetest

namespace quarro::bson {
namespace empty_interface_codec_test {

using ifacetest::Dyn;
using ifacetest::Holder;
using ifacetest::Leaf;

// Shared by the tests, so none may change it; the test that edits type map entries makes a
// registry of its own.
const std::shared_ptr<Registry>& Reg() {
  static const std::shared_ptr<Registry> r = NewRegistry();
  return r;
}

// Encodes v through `enc` (the registry's codec for T when null) and returns the canonical text
// of the document, or "error: " and the error's text.
template <class T>
std::string Text(const T& v, const ValueEncoder* enc = nullptr) {
  EncodeContext ec{Reg().get()};
  EncoderPtr found;
  if (enc == nullptr) {
    auto r = Reg()->LookupEncoder(reflect::TypeOf<T>());
    if (!r) return "error: " + r.error().Message();
    // found holds a share of the encoder while the plain pointer enc is in use.
    found = *r;
    enc = found.get();
  }
  BinaryValueWriter vw;
  if (base::Error err = enc->EncodeValue(ec, vw, reflect::Value::OfConst(v))) {
    return "error: " + err.Message();
  }
  return bsoncore::Document(vw.Bytes()).String();
}

std::vector<uint8_t> Doc(const D& d) {
  BinaryValueWriter vw;
  auto enc = Reg()->LookupEncoder(reflect::TypeOf<D>());
  EXPECT_TRUE(enc.has_value());
  EXPECT_EQ((*enc)->EncodeValue(EncodeContext{Reg().get()}, vw, reflect::Value::OfConst(d)),
            nullptr);
  auto b = vw.Bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

template <class T>
base::Error Decode(std::span<const uint8_t> b, T& out, DecodeContext dc = {}) {
  // Lets a test set just the options it cares about and leave the registry out.
  if (dc.registry == nullptr) dc.registry = Reg().get();
  auto dec = dc.registry->LookupDecoder(reflect::TypeOf<T>());
  if (!dec) return dec.error();
  auto vr = NewBufferedDocumentReader(b);
  return (*dec)->DecodeValue(dc, *vr, reflect::Value::Of(out));
}

TEST(PointerCodec, EncodesNullAndPointees) {
  EXPECT_EQ(Text(Holder{}), R"({"p": null,"q": null})");
  Holder h{Leaf{1, "a"}, std::make_shared<Leaf>(Leaf{2, "b"})};
  EXPECT_EQ(Text(h), R"({"p": {"n": {"$numberInt":"1"},"s": "a"},)"
                     R"("q": {"n": {"$numberInt":"2"},"s": "b"}})");

  // An invalid handle has no type to look up, so the codec is called directly. The null is written
  // as element x because it cannot stand at the top level.
  PointerCodec codec;
  BinaryValueWriter vw;
  ASSERT_TRUE(vw.WriteDocument().has_value());
  auto ew = vw.WriteDocumentElement("x");
  ASSERT_TRUE(ew.has_value());
  EXPECT_EQ(codec.EncodeValue(EncodeContext{Reg().get()}, **ew, reflect::Value()), nullptr);
  ASSERT_EQ(vw.WriteDocumentEnd(), nullptr);
  EXPECT_EQ(bsoncore::Document(vw.Bytes()).String(), R"({"x": null})");

  int32_t i = 0;
  BinaryValueWriter vw2;
  EXPECT_EQ(
      codec.EncodeValue(EncodeContext{Reg().get()}, vw2, reflect::Value::OfConst(i)).Message(),
      "PointerCodec.EncodeValue can only encode valid ptr, but got int32");
}

TEST(PointerCodec, DecodesNullUndefinedAndInPlace) {
  auto shared = std::make_shared<Leaf>(Leaf{1, "kept"});
  Holder h{Leaf{5, "x"}, shared};
  ASSERT_EQ(Decode(Doc(D{{"p", Null{}}, {"q", D{{"n", int32_t{9}}}}}), h), nullptr);
  EXPECT_FALSE(h.P.has_value());
  EXPECT_EQ(h.Q, shared);  // the existing record is filled in place
  EXPECT_EQ(shared->N, 9);
  EXPECT_EQ(shared->S, "kept");

  // The first decode left P empty, so this one has to create a Leaf for it, while Undefined clears
  // Q as Null would.
  ASSERT_EQ(Decode(Doc(D{{"q", Undefined{}}, {"p", D{{"s", "new"}}}}), h), nullptr);
  EXPECT_EQ(h.Q, nullptr);
  ASSERT_TRUE(h.P.has_value());
  EXPECT_EQ(h.P->S, "new");

  PointerCodec codec;
  std::optional<int32_t> p;
  std::vector<uint8_t> doc = Doc(D{});
  auto vr = NewBufferedDocumentReader(doc);
  // OfConst gives a handle that cannot be set, and the codec must refuse it.
  EXPECT_EQ(
      codec.DecodeValue(DecodeContext{Reg().get()}, *vr, reflect::Value::OfConst(p)).Message(),
      "PointerCodec.DecodeValue can only decode valid and settable ptr, but got "
      "unsettable *int32");
}

TEST(PointerCodec, MissingPointeeCodecIsReportedThenRemembered) {
  PointerCodec codec;
  EncodeContext ec{Reg().get()};
  std::optional<std::complex<float>> p = std::complex<float>(1, 2);
  // Both rounds use the same codec. The first fails looking up the pointee, complex64; the second
  // answers from what the codec remembered and so names the pointer type.
  std::vector<std::string> texts;
  for (int i = 0; i < 2; ++i) {
    BinaryValueWriter vw;
    texts.push_back(codec.EncodeValue(ec, vw, reflect::Value::OfConst(p)).Message());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"no encoder found for complex64",
                                             "no encoder found for *complex64"}));

  // Decoding again names the pointee first, which shows that the failed encodes above are not
  // remembered for decoders.
  DecodeContext dc{Reg().get()};
  std::vector<uint8_t> doc = Doc(D{});
  for (std::string_view want :
       {"no decoder found for complex64", "no decoder found for *complex64"}) {
    auto vr = NewBufferedDocumentReader(doc);
    EXPECT_EQ(codec.DecodeValue(dc, *vr, reflect::Value::Of(p)).Message(), want);
  }
}

TEST(EmptyInterfaceCodec, EncodesWhatItHolds) {
  EXPECT_EQ(Text(Dyn{}), R"({"v": null})");
  EXPECT_EQ(Text(Dyn{int32_t{3}}), R"({"v": {"$numberInt":"3"}})");
  EXPECT_EQ(Text(Dyn{Value::Of(Leaf{4, "l"})}), R"({"v": {"n": {"$numberInt":"4"},"s": "l"}})");
  EXPECT_EQ(Text(Dyn{Value::Of(std::shared_ptr<Leaf>())}), R"({"v": null})");

  EmptyInterfaceCodec codec;
  int32_t i = 0;
  BinaryValueWriter vw;
  EXPECT_EQ(codec.EncodeValue(EncodeContext{Reg().get()}, vw, reflect::Value::OfConst(i)).Message(),
            "EmptyInterfaceEncodeValue can only encode valid interface {}, but got int32");
  std::vector<uint8_t> doc = Doc(D{});
  auto vr = NewBufferedDocumentReader(doc);
  // DecodeType receives a type and no target, so its error describes a zero value made from that
  // type; hence the word unsettable.
  EXPECT_EQ(codec.DecodeType(DecodeContext{Reg().get()}, *vr, reflect::TypeOf<int32_t>())
                .error()
                .Message(),
            "EmptyInterfaceDecodeValue can only decode valid and settable interface {}, but got "
            "unsettable int32");
}

TEST(EmptyInterfaceCodec, DocumentsBecomeTheConfiguredDocumentType) {
  std::vector<uint8_t> doc = Doc(D{{"a", D{{"b", int32_t{1}}}}, {"n", Null{}}, {"s", "t"}});

  Value d;
  ASSERT_EQ(Decode(doc, d), nullptr);
  // The Null put in comes back as an empty Value, because the type map has no entry for null and
  // the codec then leaves its result empty.
  EXPECT_EQ(d, Value(D{{"a", D{{"b", int32_t{1}}}}, {"n", Value()}, {"s", "t"}}));

  DecodeContext as_m;
  as_m.default_document_type = reflect::TypeOf<M>();
  Value m;
  ASSERT_EQ(Decode(doc, m, as_m), nullptr);
  EXPECT_EQ(m, Value(M{{"a", M{{"b", int32_t{1}}}}, {"n", Value()}, {"s", "t"}}));

  using Map = std::map<std::string, Value>;
  DecodeContext as_map;
  as_map.default_document_type = reflect::TypeOf<Map>();
  Value mp;
  ASSERT_EQ(Decode(doc, mp, as_map), nullptr);
  // Value has no kind of its own for this map, so it sits inside an Any: the first As reaches the
  // holder, the second the map.
  const reflect::Any* any = mp.As<reflect::Any>();
  ASSERT_NE(any, nullptr);
  const Map* top = any->As<Map>();
  ASSERT_NE(top, nullptr);
  ASSERT_TRUE(top->contains("a"));
  const reflect::Any* inner = top->at("a").As<reflect::Any>();
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(inner->As<Map>(), nullptr);  // nested documents follow the same choice
}

TEST(EmptyInterfaceCodec, TypeMapChoicesForDocuments) {
  auto r = NewRegistry();
  DecodeContext dc{r.get()};
  auto pick = [&](Type t) {
    auto got = GetEmptyInterfaceDecodeType(dc, t);
    return got ? (*got)->name : "error: " + got.error().Message();
  };
  EXPECT_EQ(pick(TypeEmbeddedDocument), "bson.D");
  r->RegisterTypeMapEntry(TypeEmbeddedDocument, reflect::TypeOf<M>());
  EXPECT_EQ(pick(TypeEmbeddedDocument), "bson.M");
  // M is registered for embedded documents, yet type 0 still gives D. A fresh registry has its own
  // entry for type 0, and the other byte's entry is consulted just when the type's own is missing.
  EXPECT_EQ(pick(Type{0}), "bson.D");
  // Registering a null type removes the entry, so the next lookup for an embedded document has to
  // fall back.
  r->RegisterTypeMapEntry(TypeEmbeddedDocument, nullptr);
  r->RegisterTypeMapEntry(Type{0}, reflect::TypeOf<M>());
  EXPECT_EQ(pick(TypeEmbeddedDocument), "bson.M");  // the other document byte's entry
  r->RegisterTypeMapEntry(Type{0}, nullptr);
  EXPECT_EQ(pick(TypeEmbeddedDocument), "bson.D");
  // Null is not a document, so it gets neither the other byte's entry nor D, and the map's error
  // comes through.
  EXPECT_EQ(pick(TypeNull), "error: no type map entry found for null");
  // Both document entries are gone by now, so without this setting the answer would be D.
  dc.default_document_type = reflect::TypeOf<M>();
  EXPECT_EQ(pick(Type{0}), "bson.M");
}

TEST(EmptyInterfaceCodec, BinaryAsSlice) {
  // One binary of a subtype that is converted and one of a subtype that is not, so the option is
  // seen to act on each element separately.
  std::vector<uint8_t> doc = Doc(D{{"g", Binary{0x00, {1, 2}}}, {"u", Binary{0x04, {3}}}});
  DecodeContext dc;
  dc.binary_as_slice = true;
  Value v;
  ASSERT_EQ(Decode(doc, v, dc), nullptr);
  const D* d = v.As<D>();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->size(), 2u);
  const reflect::Any* g = (*d)[0].Value.As<reflect::Any>();
  ASSERT_NE(g, nullptr);
  ASSERT_NE(g->As<std::vector<uint8_t>>(), nullptr);
  EXPECT_EQ(*g->As<std::vector<uint8_t>>(), (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ((*d)[1].Value, Value(Binary{0x04, {3}}));
}

TEST(EmptyInterfaceCodec, DeepNestingFailsInsteadOfOverflowing) {
  // A dynamic value holding a pointer to a dynamic value, 10,000 times.
  std::vector<std::shared_ptr<Value>> links;
  links.push_back(std::make_shared<Value>(int32_t{1}));
  // The vector keeps a second reference to each link. Popping from the back therefore frees one
  // link at a time, where dropping the outermost last would run 10,000 destructors inside one
  // another.
  for (int i = 1; i < 10000; ++i) links.push_back(std::make_shared<Value>(Value::Of(links.back())));
  auto enc = Reg()->LookupEncoder(EmptyInterfaceType());
  ASSERT_TRUE(enc.has_value());
  BinaryValueWriter vw;
  base::Error err =
      (*enc)->EncodeValue(EncodeContext{Reg().get()}, vw, reflect::Value::OfConst(*links.back()));
  EXPECT_TRUE(base::Is(err, ErrMaxNestingDepth)) << (err ? err.Message() : "no error");
  while (!links.empty()) links.pop_back();

  // 10,000 nested documents decoded into a dynamic value.
  std::vector<uint8_t> b;
  // BSON lengths are little-endian: 13 becomes 0D 00 00 00.
  auto put32 = [&b](int32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  const int n = 10000;
  for (int k = n; k >= 1; --k) {
    // An empty document takes 5 bytes: a length of 4 and a closing zero. Each document around it
    // adds 8: its length (4), the type byte, the key a with its zero, and the closing zero. With k
    // = 1 that is 13, with k = 10,000 it is 80,005.
    put32(5 + 8 * k);
    b.insert(b.end(), {0x03, 'a', 0});
  }
  put32(5);
  b.push_back(0);
  // Closes the n outer documents; the zero pushed just before closed the innermost one.
  b.insert(b.end(), static_cast<size_t>(n), 0);
  Value v;
  err = Decode(b, v);
  EXPECT_TRUE(base::Is(err, ErrMaxNestingDepth)) << (err ? err.Message() : "no error");
}

}  // namespace empty_interface_codec_test
}  // namespace quarro::bson
