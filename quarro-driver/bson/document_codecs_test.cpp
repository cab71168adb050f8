/*
 * Drives the BSON document codecs through a registry and checks the resulting bytes, Extended JSON
 * or error text. Small record types with marshalling hooks come first, then helpers that carry a
 * value through a writer or reader, then tests grouped by codec. Encoding tests wrap a value as
 * element "v" of a document; decoding tests build a document, step to its first element and hand
 * that element's reader to the decoder looked up for the target's type. The tests share one lazily
 * built registry, so a test that alters registrations makes its own. Whether a value is wrapped as
 * const or as addressable decides which hooks can run, and several expectations turn on that.
 */
#include "quarro-driver/bson/document_codecs.h"

#include <gtest/gtest.h>

#include <complex>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/decode_error.h"
#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bson/value.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/bsoncore/document.h"

namespace doccodectest {

using quarro::bsoncore::Type;

// Implements the value hook itself (both directions; decoding needs an addressable value).
struct ValueHook {
  int32_t n = 0;
  // Starts at a marker that no expectation uses as a delivered type, so finding 0xEE later shows
  // that the decoding hook never ran on this object.
  uint8_t got_type = 0xEE;
  std::vector<uint8_t> got_bytes;
  // Being const, this form can run on a value that has no address. It writes n into the low byte
  // of a little-endian int32, so n should stay within 0 to 255: 5 becomes 5, 0, 0, 0.
  base::Result<std::pair<Type, std::vector<uint8_t>>> MarshalBSONValue() const {
    ++calls;
    return std::pair{quarro::bsoncore::TypeInt32, std::vector<uint8_t>{uint8_t(n), 0, 0, 0}};
  }
  // Copies the span into a vector, so a test can compare the bytes after the reader and its source
  // document are gone.
  base::Error UnmarshalBSONValue(Type t, std::span<const uint8_t> b) {
    got_type = static_cast<uint8_t>(t);
    got_bytes.assign(b.begin(), b.end());
    return nullptr;
  }
  // Shared by all instances and never reset by the hook, so a test that counts calls has to set it
  // to zero first.
  static inline int calls = 0;
};
TANDRY_RECORD(ValueHook, "doccodectest.ValueHook");

// Only a pointer to it (an addressable value) implements the value hook.
struct AddrHook {
  // Non-const, so it needs an object it may modify. The bytes are one string value: length 2
  // counts 'p' and its terminating zero.
  base::Result<std::pair<Type, std::vector<uint8_t>>> MarshalBSONValue() {
    return std::pair{quarro::bsoncore::TypeString, std::vector<uint8_t>{2, 0, 0, 0, 'p', 0}};
  }
};
TANDRY_RECORD(AddrHook, "doccodectest.AddrHook");

// The document hook, both directions.
struct DocHook {
  std::vector<uint8_t> got;
  // Returns the smallest valid document: a four-byte length of 5, which counts itself, and the end
  // byte.
  base::Result<std::vector<uint8_t>> MarshalBSON() const {
    return std::vector<uint8_t>{5, 0, 0, 0, 0};
  }
  base::Error UnmarshalBSON(std::span<const uint8_t> b) {
    got.assign(b.begin(), b.end());
    return nullptr;
  }
};
TANDRY_RECORD(DocHook, "doccodectest.DocHook");

// Both encoding hooks: the value hook wins.
struct BothHooks {
  // Gives a boolean, while the other hook gives no bytes at all, so the output tells which of the
  // two was called.
  base::Result<std::pair<Type, std::vector<uint8_t>>> MarshalBSONValue() const {
    return std::pair{quarro::bsoncore::TypeBoolean, std::vector<uint8_t>{1}};
  }
  base::Result<std::vector<uint8_t>> MarshalBSON() const { return std::vector<uint8_t>{}; }
};
TANDRY_RECORD(BothHooks, "doccodectest.BothHooks");

// Hands back bytes that do not match what they declare.
struct BadHook {
  // Each test case sets the type and the bytes independently, which is how they can disagree. The
  // member order matters because the cases use brace initialization.
  Type type{};
  std::vector<uint8_t> bytes;
  base::Result<std::pair<Type, std::vector<uint8_t>>> MarshalBSONValue() const {
    return std::pair{type, bytes};
  }
};
TANDRY_RECORD(BadHook, "doccodectest.BadHook");

// The length prefix claims 9 bytes but 5 are returned, so the result is not one complete document.
struct BadDocHook {
  base::Result<std::vector<uint8_t>> MarshalBSON() const {
    return std::vector<uint8_t>{9, 0, 0, 0, 0};
  }
};
TANDRY_RECORD(BadDocHook, "doccodectest.BadDocHook");

// Puts an AddrHook behind a record field, so that the field is addressable exactly when the record
// holding it is.
struct Holder {
  AddrHook hook;
};
TANDRY_RECORD(Holder, "doccodectest.Holder", TANDRY_FIELD(hook, "bson:\"hook\""));

}  // namespace doccodectest

namespace quarro::bson {
namespace document_codecs_test {

using doccodectest::AddrHook;
using doccodectest::BadDocHook;
using doccodectest::BadHook;
using doccodectest::BothHooks;
using doccodectest::DocHook;
using doccodectest::Holder;
using doccodectest::ValueHook;

// Built on first use and then kept for the whole run. Registering anything here would leak into
// other tests.
std::shared_ptr<Registry> Reg() {
  static std::shared_ptr<Registry> r = NewRegistry();
  return r;
}

// Encodes v as the value of element "v" of a document; returns the document's canonical
// Extended JSON, or the error text.
std::string EncodeAsElement(const reflect::Value& v, EncodeContext ec = {}) {
  // The context is taken by value, so filling in the default registry does not touch the caller's
  // copy.
  if (ec.registry == nullptr) ec.registry = Reg().get();
  BinaryValueWriter w;
  auto dw = w.WriteDocument();
  if (!dw) return dw.error().Message();
  auto vw = (*dw)->WriteDocumentElement("v");
  if (!vw) return vw.error().Message();
  auto enc = ec.LookupEncoder(v.type());
  if (!enc) return enc.error().Message();
  // Only a failure of the encoder itself gets the "error: " prefix; a failed lookup before it
  // returns its message bare. Expected strings can therefore tell where an error arose.
  if (base::Error err = (*enc)->EncodeValue(ec, **vw, v)) return "error: " + err.Message();
  if (base::Error err = (*dw)->WriteDocumentEnd()) return err.Message();
  return Raw(w.TakeBytes()).String();
}

// Encodes d as a top-level document and returns its bytes. Most decoding tests use this to build
// their input.
std::vector<uint8_t> Bytes(const D& d) {
  BinaryValueWriter w;
  D copy = d;
  auto enc = Reg()->LookupEncoder(reflect::TypeOf<D>());
  // An ASSERT macro returns without a value and would not compile in a function with a result, so
  // EXPECT is used.
  EXPECT_TRUE(enc.has_value());
  EXPECT_EQ((*enc)->EncodeValue(EncodeContext{Reg().get()}, w, reflect::Value::OfConst(copy)),
            nullptr);
  return w.TakeBytes();
}

// Decodes the value of the first element of doc into target with the registry's decoder for the
// target's type.
base::Error DecodeFirst(const std::vector<uint8_t>& doc, const reflect::Value& target,
                        DecodeContext dc = {}) {
  if (dc.registry == nullptr) dc.registry = Reg().get();
  auto vr = NewBufferedDocumentReader(doc);
  auto dr = vr->ReadDocument();
  if (!dr) return dr.error();
  // Only the first element is read, so whatever follows it in doc has no influence. The element
  // carries a reader already placed on its value.
  auto elem = (*dr)->ReadElement();
  if (!elem) return elem.error();
  auto dec = dc.LookupDecoder(target.type());
  if (!dec) return dec.error();
  return (*dec)->DecodeValue(dc, *elem->value, target);
}

// Turns a missing error into visible text, so an unexpected success shows up as a plain string
// mismatch.
std::string Text(const base::Error& err) { return err ? err.Message() : "<nil>"; }

// ---- D
// --------------------------------------------------------------------------------------------

TEST(DDecodeValue, EmptyNullAndOverwrite) {
  // The targets start filled, so a decoder that appended or left old elements behind would be
  // caught.
  D d{{"old", int32_t{1}}, {"older", int32_t{2}}};
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", D{}}}), reflect::Value::Of(d)), nullptr);
  EXPECT_TRUE(d.empty());
  EXPECT_FALSE(d.IsNil());

  D absent = D::Nil();
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", D{}}}), reflect::Value::Of(absent)), nullptr);
  EXPECT_FALSE(absent.IsNil()) << "an empty document is an empty, not absent, D";

  // A null or undefined value makes the target absent, unlike the empty document above, which
  // leaves it present.
  for (Value v : {Value(Null{}), Value(Undefined{})}) {
    D target{{"x", int32_t{1}}};
    ASSERT_EQ(DecodeFirst(Bytes(D{{"v", v}}), reflect::Value::Of(target)), nullptr);
    EXPECT_TRUE(target.IsNil());
  }

  // Going from three elements to one also shows that no tail of the longer old content survives.
  D target{{"a", 1.5}, {"b", 2.5}, {"c", 3.5}};
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", D{{"x", "y"}}}}), reflect::Value::Of(target)), nullptr);
  EXPECT_EQ(target, (D{{"x", "y"}}));
}

TEST(DDecodeValue, NestedValuesFollowTheTypeMap) {
  // The members are dynamic values, so the decoder picks their C++ types: a subdocument becomes D,
  // an array becomes A, and the two integer widths stay distinct.
  std::vector<uint8_t> doc = Bytes(D{{"sub", D{{"n", int32_t{7}}}}, {"arr", A{"s", int64_t{3}}}});
  D d;
  auto vr = NewBufferedDocumentReader(doc);
  ASSERT_EQ(DDecodeValue(DecodeContext{Reg().get()}, *vr, reflect::Value::Of(d)), nullptr);
  ASSERT_EQ(d.size(), 2u);
  const D* sub = d[0].Value.As<D>();
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(sub->size(), 1u);
  EXPECT_NE((*sub)[0].Value.As<int32_t>(), nullptr);
  const A* arr = d[1].Value.As<A>();
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(*arr, (A{"s", int64_t{3}}));
}

TEST(DDecodeValue, Refusals) {
  std::vector<uint8_t> doc = Bytes(D{{"v", "text"}});
  D d;
  EXPECT_EQ(Text(DecodeFirst(doc, reflect::Value::Of(d))), "cannot decode string into a D");

  // A wrong type and a const target produce the same sentence; the word "unsettable" marks the
  // second case, where the type itself is right.
  auto vr = NewBufferedDocumentReader(doc);
  A wrong;
  EXPECT_EQ(Text(DDecodeValue(DecodeContext{Reg().get()}, *vr, reflect::Value::Of(wrong))),
            "DDecodeValue can only decode valid and settable slice, but got bson.A");
  EXPECT_EQ(Text(DDecodeValue(DecodeContext{Reg().get()}, *vr, reflect::Value::OfConst(d))),
            "DDecodeValue can only decode valid and settable slice, but got unsettable bson.D");
}

// A failing element inside a D target reports the bare error; through DecodeD or a
// code-with-scope scope the key comes with it.
TEST(DDecodeValue, FailingElementKeys) {
  // A private registry, because the next line changes the type map and the shared one serves the
  // other tests.
  std::shared_ptr<Registry> r = NewRegistry();
  // A null entry leaves int32 with no target type, which makes any int32 decoded into a dynamic
  // value fail.
  r->RegisterTypeMapEntry(TypeInt32, nullptr);
  DecodeContext dc{r.get()};
  const std::string bare = "no type map entry found for 32-bit integer";
  // The good element comes first, so the failure strikes after one element has already been
  // decoded. Neither it nor the old "keep" element may remain in the target.
  std::vector<uint8_t> doc = Bytes(D{{"ok", "x"}, {"bad", int32_t{1}}});

  D d{{"keep", "me"}};
  auto vr = NewBufferedDocumentReader(doc);
  EXPECT_EQ(Text(DDecodeValue(dc, *vr, reflect::Value::Of(d))), bare);
  EXPECT_TRUE(d.empty()) << "the target was truncated before the loop";

  // The previous reader stopped partway through the document, so decoding again needs a new one.
  vr = NewBufferedDocumentReader(doc);
  auto elems = DecodeD(dc, *vr);
  ASSERT_FALSE(elems.has_value());
  EXPECT_EQ(Text(elems.error()), "error decoding key bad: " + bare);

  CodeWithScope cws{JavaScript{"f()"}, D{{"bad", int32_t{1}}}};
  std::vector<uint8_t> cdoc = Bytes(D{{"v", cws}});
  CodeWithScope out;
  EXPECT_EQ(Text(DecodeFirst(cdoc, reflect::Value::Of(out), dc)),
            "error decoding key bad: " + bare);
  // The failure in the scope leaves the whole target at its zero value; the code string, which
  // precedes the scope, is not stored either.
  EXPECT_EQ(out, CodeWithScope{});
}

TEST(DecodeD, RefusesWhatIsNotADocument) {
  std::vector<uint8_t> doc = Bytes(D{{"v", A{int32_t{1}}}});
  auto vr = NewBufferedDocumentReader(doc);
  // Steps down to the array value first, since at the top level the reader would present a
  // document and DecodeD would accept it.
  auto dr = vr->ReadDocument();
  ASSERT_TRUE(dr.has_value());
  auto elem = (*dr)->ReadElement();
  ASSERT_TRUE(elem.has_value());
  auto elems = DecodeD(DecodeContext{Reg().get()}, *elem->value);
  ASSERT_FALSE(elems.has_value());
  EXPECT_EQ(Text(elems.error()), "cannot decode array into a D");
}

// ---- Elements
// ------------------------------------------------------------------------------------

TEST(EncodeElement, NullForEmptyAndLookupErrorsWithoutKey) {
  BinaryValueWriter w;
  auto dw = w.WriteDocument();
  ASSERT_TRUE(dw.has_value());
  EncodeContext ec{Reg().get()};
  // EncodeElement writes a key and its value into an open document; the caller opens and ends that
  // document. An element with no content is written as null rather than refused.
  ASSERT_EQ(EncodeElement(ec, **dw, E{"a", Value()}), nullptr);
  ASSERT_EQ(EncodeElement(ec, **dw, E{"b", int32_t{2}}), nullptr);
  ASSERT_EQ((*dw)->WriteDocumentEnd(), nullptr);
  EXPECT_EQ(Raw(w.TakeBytes()).String(), R"({"a":null,"b":{"$numberInt":"2"}})");

  BinaryValueWriter w2;
  auto dw2 = w2.WriteDocument();
  ASSERT_TRUE(dw2.has_value());
  // The registry has no encoder for a complex number, so this element fails at the lookup. The
  // message names the type but not the key "c".
  Value odd = Value::Of(std::complex<double>(1, 2));
  EXPECT_EQ(Text(EncodeElement(ec, **dw2, E{"c", odd})), "no encoder found for complex128");
}

TEST(LookupElementEncoder, Cases) {
  EncodeContext ec{Reg().get()};
  // An int32 encoder is paired below with a value holding a string. It comes back regardless, so a
  // supplied encoder is not matched against the content.
  EncoderPtr given = *Reg()->LookupEncoder(reflect::TypeOf<int32_t>());
  int32_t n = 1;
  Value empty, held = "text";

  // An encoder given, or an element that is no dynamic value: returned as they are.
  ElementEncoder a = LookupElementEncoder(ec, given.get(), reflect::Value::Of(held));
  EXPECT_EQ(a.encoder, given.get());
  // The value is still the dynamic wrapper: with an encoder supplied, nothing is unwrapped.
  EXPECT_EQ(a.value.type(), reflect::TypeOf<Value>());
  ElementEncoder b = LookupElementEncoder(ec, nullptr, reflect::Value::Of(n));
  EXPECT_EQ(b.encoder, nullptr);
  EXPECT_EQ(b.err, nullptr);

  // A dynamic value: its content and the content's encoder, or ErrInvalidValue when empty.
  ElementEncoder c = LookupElementEncoder(ec, nullptr, reflect::Value::Of(held));
  EXPECT_EQ(c.value.type(), reflect::TypeOf<std::string>());
  // Compares encoder addresses, so this also relies on the registry giving the same encoder object
  // for repeated lookups of a type.
  EXPECT_EQ(c.encoder, Reg()->LookupEncoder(reflect::TypeOf<std::string>())->get());
  ElementEncoder d = LookupElementEncoder(ec, nullptr, reflect::Value::Of(empty));
  EXPECT_EQ(d.err, ErrInvalidValue);
  EXPECT_EQ(d.err.Message(), "cannot encode invalid element");
  EXPECT_FALSE(d.value.IsValid());
}

// ---- Hooks
// ---------------------------------------------------------------------------------------

TEST(ValueMarshalerEncodeValue, CallsTheHookAndHonoursNull) {
  // The counter is static and may hold calls from earlier tests, so it is cleared before the exact
  // counts below.
  ValueHook::calls = 0;
  ValueHook h;
  h.n = 5;
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(h)), R"({"v":{"$numberInt":"5"}})");
  EXPECT_EQ(ValueHook::calls, 1);

  // A null pointer to a type whose value form implements the hook: null, hook not called.
  std::optional<ValueHook> none;
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(none)), R"({"v":null})");
  std::shared_ptr<ValueHook> null_shared;
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(null_shared)), R"({"v":null})");
  // Still 1 after the two null pointers, which proves that neither of them reached the hook.
  EXPECT_EQ(ValueHook::calls, 1);

  // Both hooks: the value hook is tried first.
  BothHooks both;
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(both)), R"({"v":true})");

  // An invalid value is refused.
  BinaryValueWriter w;
  EXPECT_EQ(Text(ValueMarshalerEncodeValue(EncodeContext{Reg().get()}, w, reflect::Value())),
            "ValueMarshalerEncodeValue can only encode valid bson.ValueMarshaler, but got invalid");
}

TEST(ValueMarshalerEncodeValue, PointerOnlyHookNeedsAnAddress) {
  // Reached through a field of an addressable record: the hook runs.
  Holder holder;
  // The wrapper made by Of keeps the record addressable, and that carries over to its field;
  // OfConst below does not, though the object is the same.
  EXPECT_EQ(EncodeAsElement(reflect::Value::Of(holder)), R"({"v":{"hook":"p"}})");
  // By value (not addressable): the hook cannot run, the record codec writes it.
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(holder)), R"({"v":{"hook":{}}})");
  // A pointer whose pointee declares the mutable form only: the hook runs on the pointee; a null
  // one has no object to run on and is written as null.
  auto p = std::make_shared<AddrHook>();
  // Only the pointer is handed over as const. The object it points to stays modifiable, so the
  // non-const hook can still be called.
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(p)), R"({"v":"p"})");
  std::shared_ptr<AddrHook> null_p;
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(null_p)), R"({"v":null})");
  // Handed a non-addressable value directly, the codec refuses.
  AddrHook alone;
  BinaryValueWriter w;
  EXPECT_EQ(Text(ValueMarshalerEncodeValue(EncodeContext{Reg().get()}, w,
                                           reflect::Value::OfConst(alone))),
            "ValueMarshalerEncodeValue can only encode valid bson.ValueMarshaler, but got "
            "doccodectest.AddrHook");
}

TEST(MarshalerEncodeValue, WritesAnEmbeddedDocument) {
  DocHook h;
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(h)), R"({"v":{}})");
}

// Bytes a hook hands over are checked before they reach the output.
TEST(ValueMarshalerEncodeValue, RefusesInconsistentHookBytes) {
  struct Case {
    const char* name;
    BadHook hook;
    const char* want;
  };
  // Each case breaks one rule. Type 0 names no type; an int32 needs exactly four bytes, so 2 and 5
  // both fail; and the string announces 9 bytes after its prefix when 2 are there.
  const std::vector<Case> cases = {
      {"no type",
       {Type{0}, {}},
       "error: MarshalBSONValue gave the type byte 0x0, which names no BSON type"},
      {"short int32",
       {TypeInt32, {1, 0}},
       "error: MarshalBSONValue gave 2 bytes that are not one 32-bit integer value"},
      {"long int32",
       {TypeInt32, {1, 0, 0, 0, 0}},
       "error: MarshalBSONValue gave 5 bytes that are not one 32-bit integer value"},
      {"string length",
       {TypeString, {9, 0, 0, 0, 'a', 0}},
       "error: MarshalBSONValue gave 6 bytes that are not one string value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(c.hook)), c.want);
  }
  BadDocHook doc;
  // The document hook goes through a similar check, and the message names that hook and an
  // embedded document.
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(doc)),
            "error: MarshalBSON gave 5 bytes that are not one embedded document value");
}

TEST(ValueUnmarshalerDecodeValue, HandsOverTypeAndBytes) {
  ValueHook h;
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", "hi"}}), reflect::Value::Of(h)), nullptr);
  EXPECT_EQ(h.got_type, 0x02);
  // The bytes are the value alone, without type or key: length 3 for "hi" plus its terminating
  // zero, then those three bytes.
  EXPECT_EQ(h.got_bytes, (std::vector<uint8_t>{3, 0, 0, 0, 'h', 'i', 0}));

  // A non-pointer target meeting null gets type 0x0A and no bytes.
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", Null{}}}), reflect::Value::Of(h)), nullptr);
  EXPECT_EQ(h.got_type, 0x0A);
  EXPECT_TRUE(h.got_bytes.empty());

  // A pointer target meeting null becomes null without the hook being called.
  auto p = std::make_shared<ValueHook>();
  // A second owner keeps the old object alive after p is reset, so the test can still look into
  // it.
  auto seen = p;
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", Null{}}}), reflect::Value::Of(p)), nullptr);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(seen->got_type, 0xEE);
  // A null pointer target is given a fresh value that the hook fills.
  std::optional<ValueHook> o;
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", int32_t{4}}}), reflect::Value::Of(o)), nullptr);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->got_type, 0x10);

  // At the top level of a binary reader: type 0 and the whole document.
  std::vector<uint8_t> doc = Bytes(D{{"a", int32_t{1}}});
  // A top-level document has no type byte in front of it, which is why the hook sees type 0 here
  // and not the embedded document type.
  auto vr = NewBufferedDocumentReader(doc);
  ValueHook top;
  ASSERT_EQ(ValueUnmarshalerDecodeValue(DecodeContext{Reg().get()}, *vr, reflect::Value::Of(top)),
            nullptr);
  EXPECT_EQ(top.got_type, 0);
  EXPECT_EQ(top.got_bytes, doc);

  // vr has already given up its document, yet the error is about the target, which has no hook.
  int32_t plain = 0;
  EXPECT_EQ(
      Text(ValueUnmarshalerDecodeValue(DecodeContext{Reg().get()}, *vr, reflect::Value::Of(plain))),
      "ValueUnmarshalerDecodeValue can only decode valid and settable bson.ValueUnmarshaler, "
      "but got int32");
}

TEST(UnmarshalerDecodeValue, NullishValuesAndBytes) {
  for (Value v : {Value(Null{}), Value(Undefined{}), Value(MinKey{}), Value(MaxKey{})}) {
    // A fresh object on each pass, so p can only be null because this decode cleared it. Min key
    // and max key clear the pointer just as null does.
    auto p = std::make_unique<DocHook>();
    ASSERT_EQ(DecodeFirst(Bytes(D{{"v", v}}), reflect::Value::Of(p)), nullptr);
    EXPECT_EQ(p, nullptr);
  }
  DocHook h;
  // Filled beforehand, so an empty vector afterwards shows that the hook did run and was given
  // nothing.
  h.got = {1};
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", Null{}}}), reflect::Value::Of(h)), nullptr);
  EXPECT_TRUE(h.got.empty()) << "a non-pointer target is called with no bytes";
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", "ab"}}), reflect::Value::Of(h)), nullptr);
  EXPECT_EQ(h.got, (std::vector<uint8_t>{3, 0, 0, 0, 'a', 'b', 0})) << "the type byte is dropped";
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", D{}}}), reflect::Value::Of(h)), nullptr);
  EXPECT_EQ(h.got, (std::vector<uint8_t>{5, 0, 0, 0, 0}));
}

// ---- Raw codecs
// ----------------------------------------------------------------------------------

TEST(RawCodecs, DocumentsAndArrays) {
  std::vector<uint8_t> inner = Bytes(D{{"x", int32_t{1}}});
  Raw raw(inner);
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(raw)), R"({"v":{"x":{"$numberInt":"1"}}})");
  // This is a view into inner and not a copy, so inner must outlive it and must not be resized
  // meanwhile.
  bsoncore::Document core(inner);
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(core)), R"({"v":{"x":{"$numberInt":"1"}}})");

  // An array read into a Raw is a document keyed "0", "1", ...
  Raw out;
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", A{"a", "b"}}}), reflect::Value::Of(out)), nullptr);
  EXPECT_EQ(out.String(), R"({"0":"a","1":"b"})");
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", Null{}}}), reflect::Value::Of(out)), nullptr);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(Text(DecodeFirst(Bytes(D{{"v", 1.5}}), reflect::Value::Of(out))),
            "cannot decode double into a bson.Raw");

  // The views cannot own what they would be given.
  bsoncore::Document view(inner);
  // The encoded document is a temporary that dies with this statement, so a view pointing into it
  // would dangle. Decoding reports an error instead.
  base::Error err = DecodeFirst(Bytes(D{{"v", D{}}}), reflect::Value::Of(view));
  EXPECT_TRUE(base::Is(err, ErrDecodeIntoView)) << Text(err);
  EXPECT_EQ(view.bytes().data(), inner.data()) << "the target is unchanged";
  // Undefined carries no bytes that would need an owner, so a view can accept it and simply become
  // empty.
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", Undefined{}}}), reflect::Value::Of(view)), nullptr);
  EXPECT_TRUE(view.empty());
  bsoncore::Array array_view;
  // The kind of the value is checked before ownership: a document for an array view reports the
  // mismatch, and only a real array gets as far as the view error.
  EXPECT_EQ(Text(DecodeFirst(Bytes(D{{"v", D{}}}), reflect::Value::Of(array_view))),
            "cannot decode embedded document into a bsoncore.Array");
  EXPECT_TRUE(base::Is(DecodeFirst(Bytes(D{{"v", A{}}}), reflect::Value::Of(array_view)),
                       ErrDecodeIntoView));

  int32_t n = 0;
  BinaryValueWriter w;
  EXPECT_EQ(Text(RawEncodeValue(EncodeContext{Reg().get()}, w, reflect::Value::Of(n))),
            "RawEncodeValue can only encode valid bson.Raw, but got int32");
}

TEST(RawCodecs, RawValue) {
  RawValue unset;
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(unset)),
            "error: the RawValue Type specifies an invalid BSON type: 0x0");
  // The type is valid, but an int64 takes eight bytes and two are supplied, so encoding stops
  // before writing an inconsistent value.
  RawValue bad(TypeInt64, SharedBytes(std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(bad)),
            "error: the RawValue gave 2 bytes that are not one 64-bit integer value");

  RawValue rv;
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", int32_t{9}}}), reflect::Value::Of(rv)), nullptr);
  EXPECT_EQ(rv.Type(), TypeInt32);
  // The source document was a temporary and is already gone, so rv must hold on to its bytes
  // itself.
  EXPECT_EQ(rv.Int32(), 9);
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(rv)), R"({"v":{"$numberInt":"9"}})");
}

// ---- Code with scope
// -----------------------------------------------------------------------------

TEST(CodeWithScopeCodec, RoundTripAndEdges) {
  CodeWithScope cws{JavaScript{"f(x)"}, D{{"x", int32_t{1}}}};
  std::vector<uint8_t> doc = Bytes(D{{"v", cws}});
  // The js delimiter is needed because the text contains a parenthesis followed by a quote, after
  // f(x, which would end a plain raw string early.
  EXPECT_EQ(Raw(doc).String(), R"js({"v":{"$code":"f(x)","$scope":{"x":{"$numberInt":"1"}}}})js");
  CodeWithScope out;
  ASSERT_EQ(DecodeFirst(doc, reflect::Value::Of(out)), nullptr);
  EXPECT_EQ(out, cws);

  // An empty scope decodes to an empty, present D; null to the zero value.
  ASSERT_EQ(
      DecodeFirst(Bytes(D{{"v", CodeWithScope{JavaScript{"g"}, D{}}}}), reflect::Value::Of(out)),
      nullptr);
  ASSERT_NE(out.Scope.As<D>(), nullptr);
  EXPECT_FALSE(out.Scope.As<D>()->IsNil());
  ASSERT_EQ(DecodeFirst(Bytes(D{{"v", Null{}}}), reflect::Value::Of(out)), nullptr);
  EXPECT_EQ(out, CodeWithScope{});
  EXPECT_EQ(Text(DecodeFirst(Bytes(D{{"v", "s"}}), reflect::Value::Of(out))),
            "cannot decode string into a CodeWithScope");

  // An empty dynamic value has no type to look up. The "error: " prefix shows that the lookup
  // failed inside the codec and not in the helper.
  CodeWithScope no_scope{JavaScript{"h"}, Value()};
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(no_scope)),
            "error: no encoder found for <nil>");
  // An int32 does have an encoder, but it cannot be written where a scope document is due. Only
  // the prefix is checked, so the wording may change freely.
  CodeWithScope int_scope{JavaScript{"h"}, int32_t{3}};
  EXPECT_NE(EncodeAsElement(reflect::Value::OfConst(int_scope)).find("error: "), std::string::npos);

  // The reader stands on a plain document, which is no code with scope either, yet the requested
  // type is what gets reported: it is checked first.
  auto wrong = CodeWithScopeDecodeType(DecodeContext{Reg().get()}, *NewBufferedDocumentReader(doc),
                                       reflect::TypeOf<int32_t>());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(Text(wrong.error()),
            "CodeWithScopeDecodeValue can only decode valid and settable bson.CodeWithScope, but "
            "got unsettable int32");
}

// ---- Depth
// ---------------------------------------------------------------------------------------

// Nested documents 10,000 deep: both directions fail with the nesting error instead of running
// out of stack.
TEST(DocumentCodecs, DeepNestingIsAnError) {
  constexpr int kDepth = 10000;
  // {"a":{"a":...{}}} built directly as bytes.
  // Each level adds its length, type byte, key "a", key end and end byte: 8 bytes.
  std::vector<uint8_t> doc;
  for (int i = 0; i < kDepth; ++i) {
    // The length covers everything from this level inward: 8 bytes for each level still to come,
    // this one included, plus 5 for the innermost empty document. The first is 80005, the last 13.
    const auto total = static_cast<uint32_t>(5 + 8 * (kDepth - i));
    // Emits the length as four bytes, lowest first, as BSON requires.
    for (int b = 0; b < 4; ++b) doc.push_back(static_cast<uint8_t>(total >> (8 * b)));
    doc.insert(doc.end(), {0x03, 'a', 0});
  }
  doc.insert(doc.end(), {5, 0, 0, 0, 0});
  // One end byte for each of the open levels, which can only follow once the innermost document is
  // complete.
  doc.insert(doc.end(), kDepth, 0);
  D d;
  auto vr = NewBufferedDocumentReader(doc);
  EXPECT_EQ(DDecodeValue(DecodeContext{Reg().get()}, *vr, reflect::Value::Of(d)),
            ErrMaxNestingDepth);

  // The same nesting as program values, built and taken apart without recursion.
  D root;
  D* cur = &root;
  for (int i = 0; i < kDepth; ++i) {
    // Each D gets exactly one element, and cur moves on at once. No later push_back can reallocate
    // the storage that cur points into.
    cur->push_back(E{"a", D{}});
    cur = cur->back().Value.As<D>();
  }
  EXPECT_EQ(EncodeAsElement(reflect::Value::OfConst(root)),
            "error: " + ErrMaxNestingDepth.Message());
  std::vector<D> parts;
  // Destroying root as it stands would recurse once per level. Each pass moves the inner D out
  // first, then clears the emptied outer one, so no destructor meets more than one level. The loop
  // ends at the innermost D, which is empty.
  D next = std::move(root);
  while (!next.empty()) {
    D inner = std::move(*next.back().Value.As<D>());
    parts.push_back(std::move(next));
    parts.back().clear();
    next = std::move(inner);
  }
}

}  // namespace document_codecs_test
}  // namespace quarro::bson
