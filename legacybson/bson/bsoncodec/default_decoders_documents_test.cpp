/*
 * Tests the structured-value decoders and the two self-decoding hooks on hand-built BSON bytes,
 * checking results and exact error texts. Fixture registers the decoders under test; its DecodeAs
 * stores the input, puts a reader over it, looks up the decoder by the target's type and runs it,
 * so the registry's choice is exercised too. The hook structs record what they are handed. Several
 * tests decode repeatedly into one target, and later expectations rest on what earlier calls left
 * there, so the order of calls matters.
 */
#include "legacybson/bson/bsoncodec/default_decoders.h"

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "legacybson/bson/bsoncodec/codec_test_support.h"
#include "legacybson/bson/bsoncodec/decode_error.h"
#include "legacybson/bson/bsoncodec/types.h"
#include "legacybson/bsoncore/document.h"

namespace docdecoders_test {

// Records each call of its value hook; only the pointer provides it.
struct ValueHook {
  int calls = 0;
  uint8_t type = 0;
  size_t size = 0;
  base::Error UnmarshalBSONValue(legacybson::bsontype::Type t, std::span<const uint8_t> b) {
    ++calls;
    type = t.code;
    // The span is only a view, so the length is kept and nothing points into the input after the
    // call.
    size = b.size();
    return nullptr;
  }
};
// The name given here is the one that appears at the end of the decoder's refusal message, so the
// two must change together.
TANDRY_OPAQUE(ValueHook, "docdecoders_test.ValueHook", kStruct)

struct BytesHook {
  int calls = 0;
  size_t size = 0;
  base::Error UnmarshalBSON(std::span<const uint8_t> b) {
    ++calls;
    size = b.size();
    return nullptr;
  }
};
TANDRY_OPAQUE(BytesHook, "docdecoders_test.BytesHook", kStruct)

struct WithArray {
  // Zeroed at the start, which lets a test see that a failed decode stored nothing.
  std::array<int32_t, 4> A{};
};
// The document key is the lower-case "a", so that is the key error paths carry, not the member
// name A.
TANDRY_RECORD(WithArray, "docdecoders_test.WithArray", TANDRY_FIELD(A, "a"));

}  // namespace docdecoders_test

namespace legacybson::bsoncodec {
namespace default_decoders_documents_test {

using namespace testing;  // NOLINT: the test helpers
using docdecoders_test::BytesHook;
using docdecoders_test::ValueHook;
using docdecoders_test::WithArray;
using DVD = DefaultValueDecoders;

// Adds the decoders under test to the registry r inherited from CodecRegistry. Integer, string and
// record decoding is not registered here and has to come from that base.
struct Fixture : CodecRegistry {
  Fixture() {
    r->RegisterTypeDecoder(tD(), DecoderOf(&DVD::DDecodeValue));
    // Registered by kind, so one entry serves std::array of integers, bytes and E alike; the
    // decoder itself tells them apart.
    r->RegisterKindDecoder(reflect::Kind::kArray, DecoderOf(&DVD::ArrayDecodeValue));
    r->RegisterTypeDecoder(tCoreDocument(), DecoderOf(&DVD::CoreDocumentDecodeValue));
    r->RegisterTypeDecoder(
        tCodeWithScope(), DecoderOf(&DVD::CodeWithScopeDecodeValue, &DVD::codeWithScopeDecodeType));
    r->RegisterInterfaceDecoder(tValueUnmarshaler(), DecoderOf(&DVD::ValueUnmarshalerDecodeValue));
    r->RegisterInterfaceDecoder(tUnmarshaler(), DecoderOf(&DVD::UnmarshalerDecodeValue));
    r->RegisterTypeMapEntry(bsontype::EmbeddedDocument, nullptr);  // documents follow Ancestor
  }
  // Decodes the value of type t held in bytes into v.
  base::Error DecodeAs(bsontype::Type t, std::vector<uint8_t> bytes, const reflect::Value& v) {
    // Stored in the fixture before the reader is built, so the bytes outlive this call and a test
    // can overwrite them afterwards.
    held = std::move(bytes);
    auto vr = bsonrw::NewBSONValueReader(t, held);
    auto dec = r->LookupDecoder(v.type());
    // A missing decoder comes back like a decoding error, so tests that expect success also fail
    // when the lookup finds nothing.
    if (!dec) return dec.error();
    return (*dec)->DecodeValue(DecodeContext{r.get()}, *vr, v);
  }
  // Input of the latest DecodeAs call; the next call replaces it.
  std::vector<uint8_t> held;
};

TEST(DDecodeValue, ElementsInOrderNestedDocumentsAsD) {
  Fixture f;
  // The old entry shows that decoding replaces the contents: appending would give four elements
  // instead of three.
  primitive::D d{{"old", reflect::Any::Of(int32_t{1})}};
  ASSERT_EQ(f.DecodeAs(bsontype::EmbeddedDocument,
                       Doc({ElI32("a", 1), ElDoc("b", Doc({ElI32("c", 2)})), ElI32("a", 3)}),
                       reflect::Value::Of(d)),
            nullptr);
  // Both elements keyed "a" survive, since D is an ordered list and does not merge duplicate keys.
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].Key, "a");
  EXPECT_EQ(d[2].Key, "a");
  const auto* inner = d[1].Value.As<primitive::D>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(*(*inner)[0].Value.As<int32_t>(), 2);

  ASSERT_EQ(f.DecodeAs(bsontype::Null, {}, reflect::Value::Of(d)), nullptr);
  EXPECT_TRUE(d.empty());
  // Undefined is refused here although null is accepted; the two are not interchangeable for D.
  base::Error err = f.DecodeAs(bsontype::Undefined, {}, reflect::Value::Of(d));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "cannot decode undefined into a primitive.D");

  // An element without a type for it: the error comes back bare and the target is left empty.
  d = {{"old", reflect::Any::Of(int32_t{1})}};
  // Type byte 0x08 is a boolean, for which this registry has no type-map entry. Element "a"
  // decodes first, so the empty target afterwards shows that no partial result is kept.
  err = f.DecodeAs(bsontype::EmbeddedDocument, Doc({ElI32("a", 1), El(0x08, "b", {1})}),
                   reflect::Value::Of(d));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "no type map entry found for boolean");
  EXPECT_TRUE(d.empty());
}

TEST(ArrayDecodeValue, ListsDocumentsAndBinaries) {
  Fixture f;
  struct Case {
    const char* name;
    bsontype::Type type;
    std::vector<uint8_t> bytes;
    std::string err;
  };
  // The nines mark positions that no decode has written.
  std::array<int64_t, 4> ints{9, 9, 9, 9};
  // The first row must stay first: it is the only one that succeeds, and it sets the contents the
  // failing rows must leave alone.
  const Case int_cases[] = {
      {"two of four", bsontype::Array, Doc({ElI32("0", 1), ElI32("1", 2)}), ""},
      {"five into four", bsontype::Array,
       Doc({ElI32("0", 1), ElI32("1", 1), ElI32("2", 1), ElI32("3", 1), ElI32("4", 1)}),
       "more elements returned in array than can fit inside [4]int64, got 5 elements"},
      {"a document", bsontype::EmbeddedDocument, Doc({}), "cannot decode document into [4]int64"},
      {"a binary",
       bsontype::Binary,
       {1, 0, 0, 0, 0, 7},
       "ArrayDecodeValue can only be used to decode binary into a byte array, got binary"},
      {"a string", bsontype::String, Str("x"), "cannot decode string into an array"},
  };
  for (const Case& c : int_cases) {
    SCOPED_TRACE(c.name);
    base::Error err = f.DecodeAs(c.type, c.bytes, reflect::Value::Of(ints));
    if (c.err.empty()) {
      ASSERT_EQ(err, nullptr) << err.Message();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), c.err);
    }
    // Holds after every row: the first stores 1 and 2 and keeps the last two nines, and the four
    // failures change nothing. Five elements are refused as a whole, not cut to four.
    EXPECT_EQ(ints, (std::array<int64_t, 4>{1, 2, 9, 9}));
  }

  std::array<uint8_t, 4> bytes{0, 0, 0, 8};
  // The payload is a little-endian length of 3, subtype 0 and then the bytes 1, 2, 3. The fourth
  // position keeps its 8.
  ASSERT_EQ(f.DecodeAs(bsontype::Binary, {3, 0, 0, 0, 0, 1, 2, 3}, reflect::Value::Of(bytes)),
            nullptr);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{1, 2, 3, 8}));
  base::Error err = f.DecodeAs(bsontype::Binary, {1, 0, 0, 0, 4, 1}, reflect::Value::Of(bytes));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(),
            "ArrayDecodeValue can only be used to decode subtype 0x00 or 0x02 for binary, got 4");
  // Null zeroes the whole array, unlike a short binary, which leaves the tail as it was.
  ASSERT_EQ(f.DecodeAs(bsontype::Null, {}, reflect::Value::Of(bytes)), nullptr);
  EXPECT_EQ(bytes, (std::array<uint8_t, 4>{}));

  std::array<primitive::E, 2> members;
  ASSERT_EQ(
      f.DecodeAs(bsontype::EmbeddedDocument, Doc({ElI32("x", 1)}), reflect::Value::Of(members)),
      nullptr);
  EXPECT_EQ(members[0].Key, "x");
  // For an array of E the rule is reversed: a document fills it, while a BSON array is refused.
  err = f.DecodeAs(bsontype::Array, Doc({ElI32("0", 1)}), reflect::Value::Of(members));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "cannot decode array into a D");
}

TEST(ArrayDecodeValue, AFailingElementCarriesItsPosition) {
  Fixture f;
  WithArray w;
  // Element "2" is a string where an int32 is needed, so the failure happens after two good
  // elements and inside a record field.
  base::Error err =
      f.DecodeAs(bsontype::EmbeddedDocument,
                 Doc({El(0x04, "a", Doc({ElI32("0", 1), ElI32("1", 2), ElStr("2", "x")}))}),
                 reflect::Value::Of(w));
  ASSERT_NE(err, nullptr);
  const auto* de = base::As<DecodeError>(err);
  ASSERT_NE(de, nullptr);
  // Keys run from the outside in: the record's field first, then the position in the array.
  EXPECT_EQ(de->Keys(), (std::vector<std::string>{"a", "2"}));
  // Elements 0 and 1 had already decoded to 1 and 2, so the zeros show that storing waits until
  // the whole list has decoded.
  EXPECT_EQ(w.A, (std::array<int32_t, 4>{}));  // the array keeps its contents
}

TEST(HookDecoders, NullsPointersAndAddresses) {
  Fixture f;
  // Value hook: null leaves a null pointer alone; undefined allocates and calls the hook.
  std::shared_ptr<ValueHook> vp;
  ASSERT_EQ(f.DecodeAs(bsontype::Null, {}, reflect::Value::Of(vp)), nullptr);
  EXPECT_EQ(vp, nullptr);
  ASSERT_EQ(f.DecodeAs(bsontype::Undefined, {}, reflect::Value::Of(vp)), nullptr);
  ASSERT_NE(vp, nullptr);
  EXPECT_EQ(vp->calls, 1);
  EXPECT_EQ(vp->type, 0x06);
  EXPECT_EQ(vp->size, 0u);

  // Byte hook: every value without bytes makes a pointer null, even a set one.
  for (bsontype::Type t : {bsontype::Null, bsontype::Undefined, bsontype::MinKey}) {
    SCOPED_TRACE(std::string(t.String()));
    // Made anew for each type, so every round starts from a set pointer and the null result is the
    // decoder's doing.
    auto bp = std::make_shared<BytesHook>();
    ASSERT_EQ(f.DecodeAs(t, {}, reflect::Value::Of(bp)), nullptr);
    EXPECT_EQ(bp, nullptr);
  }
  BytesHook b;
  // A plain value cannot be made null, so here the hook does run, with an empty span.
  ASSERT_EQ(f.DecodeAs(bsontype::Null, {}, reflect::Value::Of(b)), nullptr);
  EXPECT_EQ(b.calls, 1);
  EXPECT_EQ(b.size, 0u);
  ASSERT_EQ(f.DecodeAs(bsontype::Int32, I32(5), reflect::Value::Of(b)), nullptr);
  EXPECT_EQ(b.size, 4u);

  // Only the pointer provides the hooks: a value without an address is refused, the byte hook
  // after reading the value, the value hook before.
  // (Through the registry such a value goes to the record codec instead: condAddrDecoder.)
  DecodeContext dc{f.r.get()};
  std::vector<uint8_t> five = I32(5);
  auto vr = bsonrw::NewBSONValueReader(bsontype::Int32, five);
  // OfConst gives a value that cannot be addressed, so the pointer's hook is out of reach. The
  // decoder is called directly because the lookup would pick another codec.
  base::Error err = DVD::UnmarshalerDecodeValue(dc, *vr, reflect::Value::OfConst(b));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(),
            "UnmarshalerDecodeValue can only decode valid and settable bsoncodec.Unmarshaler, but "
            "got docdecoders_test.BytesHook");
  EXPECT_NE(vr->Type(), bsontype::Int32);  // consumed
  ValueHook v;
  // A new reader is needed, as the previous call consumed the value.
  vr = bsonrw::NewBSONValueReader(bsontype::Int32, five);
  err = DVD::ValueUnmarshalerDecodeValue(dc, *vr, reflect::Value::OfConst(v));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(),
            "ValueUnmarshalerDecodeValue can only decode valid and settable "
            "bsoncodec.ValueUnmarshaler, but got docdecoders_test.ValueHook");
  EXPECT_EQ(vr->Type(), bsontype::Int32);
}

TEST(CoreDocumentDecodeValue, OwnsTheDocumentAndRefusesOtherValues) {
  Fixture f;
  bsoncore::Document doc;
  const auto bytes = Doc({ElI32("a", 1)});
  ASSERT_EQ(f.DecodeAs(bsontype::EmbeddedDocument, bytes, reflect::Value::Of(doc)), nullptr);
  // Comparing with the separate copy in bytes would fail here if the document merely pointed into
  // held.
  f.held.assign(f.held.size(), 0xEE);  // the reader's bytes are gone; the document keeps its own
  EXPECT_EQ(std::vector<uint8_t>(doc.bytes().begin(), doc.bytes().end()), bytes);
  base::Error err = f.DecodeAs(bsontype::String, Str("abc"), reflect::Value::Of(doc));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "cannot decode string into a bsoncore.Document");
  EXPECT_EQ(doc.bytes().size(), bytes.size());
  ASSERT_EQ(f.DecodeAs(bsontype::Null, {}, reflect::Value::Of(doc)), nullptr);
  EXPECT_TRUE(doc.bytes().empty());
}

TEST(CodeWithScopeDecodeValue, ScopeAsD) {
  Fixture f;
  auto cws = [](std::string_view code, std::vector<uint8_t> scope) {
    std::vector<uint8_t> s = Str(code);
    s.insert(s.end(), scope.begin(), scope.end());
    std::vector<uint8_t> b;
    // The leading length counts itself, hence the 4. For "f()" with an empty scope: 8 bytes of
    // string (length, three characters, terminator), 5 of document and 4 here make 17.
    Put32(b, static_cast<int32_t>(s.size() + 4));
    b.insert(b.end(), s.begin(), s.end());
    return b;
  };
  primitive::CodeWithScope out;
  ASSERT_EQ(f.DecodeAs(bsontype::CodeWithScope, cws("f()", Doc({})), reflect::Value::Of(out)),
            nullptr);
  EXPECT_EQ(out.Code, "f()");
  // An empty scope is still a D without elements; only null, further down, leaves Scope with no
  // value at all.
  ASSERT_NE(out.Scope.As<primitive::D>(), nullptr);
  EXPECT_TRUE(out.Scope.As<primitive::D>()->empty());
  ASSERT_EQ(
      f.DecodeAs(bsontype::CodeWithScope, cws("g", Doc({ElI32("x", 1)})), reflect::Value::Of(out)),
      nullptr);
  EXPECT_EQ(out.Scope.As<primitive::D>()->at(0).Key, "x");

  ASSERT_EQ(f.DecodeAs(bsontype::Null, {}, reflect::Value::Of(out)), nullptr);
  EXPECT_TRUE(out.Code.empty());
  EXPECT_FALSE(out.Scope.HasValue());
  base::Error err = f.DecodeAs(bsontype::Int32, I32(1), reflect::Value::Of(out));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "cannot decode 32-bit integer into a primitive.CodeWithScope");
}

}  // namespace default_decoders_documents_test
}  // namespace legacybson::bsoncodec
