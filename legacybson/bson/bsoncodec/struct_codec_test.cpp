// Record encoding and decoding: inline members and maps, omitempty, key matching, nulls, hidden
// members and the decode switches.

#include "legacybson/bson/bsoncodec/struct_codec.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "legacybson/bson/bsoncodec/codec_test_support.h"
#include "legacybson/bson/bsoncodec/decode_error.h"
#include "legacybson/bson/primitive/primitive.h"

namespace structcodec_test {

// Encodes and decodes small records and compares whole documents, target values and exact error
// texts. The records come first, each shaped for one rule of the codec, and most tests send them
// through the Encode and Decode helpers with the registry of a local CodecRegistry. Where an
// option matters, a test either passes a context holding the switch or builds another StructCodec
// and registers it for one record type. Two tests go below the helpers, calling the codec directly
// for argument errors and isEmpty directly for the emptiness rules.
struct Inner {
  int32_t X = 0;
  int32_t Y = 0;
};
TANDRY_RECORD(Inner, "structcodec_test.Inner", TANDRY_FIELD(X, "x"), TANDRY_FIELD(Y, "y"));

// An inline record reached through a pointer, between two direct members.
struct ViaPointer {
  int32_t A = 0;
  std::shared_ptr<Inner> In;
  int32_t Z = 0;
};
// In sits between A and Z so that the expected order a, x, y, z shows promoted members taking the
// place of the inline member rather than moving to the end.
TANDRY_RECORD(ViaPointer, "structcodec_test.ViaPointer", TANDRY_FIELD(A, "a"),
              TANDRY_FIELD(In, ",inline"), TANDRY_FIELD(Z, "z"));

// The map's entries share one document level with a, so an entry may collide with the member's own
// key.
struct WithMap {
  int32_t A = 0;
  std::map<std::string, int32_t> Rest;
};
TANDRY_RECORD(WithMap, "structcodec_test.WithMap", TANDRY_FIELD(A, "a"),
              TANDRY_FIELD(Rest, ",inline"));

struct Keys {
  int32_t Name = 0;
  int32_t Upper = 0;
};
// An empty tag gives the lower-cased member name, here name, while an explicit key is taken as
// written. NAME2 therefore stays in capitals in the description.
TANDRY_RECORD(Keys, "structcodec_test.Keys", TANDRY_FIELD(Name, ""), TANDRY_FIELD(Upper, "NAME2"));

// One omitempty member for each kind of value the emptiness test tells apart. Kept has no flag and
// so appears in every expected document, which keeps even the emptiest one from being blank.
struct Omit {
  int32_t I = 0;
  std::string S;
  std::map<std::string, int32_t> M;
  std::shared_ptr<int32_t> P;
  base::reflect::Any Dyn;
  Inner R;
  int32_t Kept = 0;
};
TANDRY_RECORD(Omit, "structcodec_test.Omit", TANDRY_FIELD(I, ",omitempty"),
              TANDRY_FIELD(S, ",omitempty"), TANDRY_FIELD(M, ",omitempty"),
              TANDRY_FIELD(P, ",omitempty"), TANDRY_FIELD(Dyn, ",omitempty"),
              TANDRY_FIELD(R, ",omitempty"), TANDRY_FIELD(Kept, "kept"));

struct hiddenBase {
  int32_t H = 0;
};
TANDRY_RECORD(hiddenBase, "structcodec_test.hiddenBase", TANDRY_FIELD(H, "h"));
struct WithHidden : hiddenBase {
  int32_t V = 0;
};
// The base takes part only when the codec describes embedded members that are not exported. Its
// tag is a full bson pair, and the inline flag in it lifts h to the level of v.
TANDRY_RECORD(WithHidden, "structcodec_test.WithHidden",
              TANDRY_HIDDEN_EMBED(hiddenBase, "hiddenBase", "bson:\",inline\""),
              TANDRY_FIELD(V, "v"));

// The registry has no encoder for a two-byte array. The description is still made, with a null
// encoder for Arr, and the failure shows when a value is encoded.
struct NoCodec {
  std::array<uint8_t, 2> Arr{};
};
TANDRY_RECORD(NoCodec, "structcodec_test.NoCodec", TANDRY_FIELD(Arr, "arr,omitempty"));

struct Nested {
  Inner R;
  int32_t N = 0;
};
// A record inside a record under its own key, so that a failure in the inner one has a path of two
// keys.
TANDRY_RECORD(Nested, "structcodec_test.Nested", TANDRY_FIELD(R, "r"), TANDRY_FIELD(N, "n"));

}  // namespace structcodec_test

namespace legacybson::bsoncodec {
namespace struct_codec_test {

using namespace structcodec_test;  // NOLINT: the records above
using namespace testing;           // NOLINT: the test helpers

TEST(StructCodec, InlineRecordThroughANullPointer) {
  CodecRegistry f;
  // With In null there is no record to read x and y from, and both keys are left out rather than
  // written as null or zero.
  ViaPointer v{1, nullptr, 3};
  auto doc = Encode(*f.r, reflect::Value::Of(v));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc, Doc({ElI32("a", 1), ElI32("z", 3)}));

  v.In = std::make_shared<Inner>(Inner{4, 5});
  doc = Encode(*f.r, reflect::Value::Of(v));
  EXPECT_EQ(*doc, Doc({ElI32("a", 1), ElI32("x", 4), ElI32("y", 5), ElI32("z", 3)}));

  // In starts null here. The key y makes the decoder point it at a new zero Inner before storing
  // 9, which is why X reads 0 afterwards. The unknown key is passed over without an error.
  ViaPointer out;
  ASSERT_EQ(Decode(*f.r, Doc({ElI32("y", 9), ElI32("unknown", 2)}), reflect::Value::Of(out)),
            nullptr);
  ASSERT_NE(out.In, nullptr);
  EXPECT_EQ(out.In->Y, 9);
  EXPECT_EQ(out.In->X, 0);
}

TEST(StructCodec, InlineMapComesLastAndMayNotShadowAMember) {
  CodecRegistry f;
  WithMap v{1, {{"b", 2}}};
  auto doc = Encode(*f.r, reflect::Value::Of(v));
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc, Doc({ElI32("a", 1), ElI32("b", 2)}));

  // Writing this entry would put the key a into the document twice, so encoding fails instead.
  v.Rest["a"] = 3;
  doc = Encode(*f.r, reflect::Value::Of(v));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "Key a of inlined map conflicts with a struct field name");

  // A key that names a member goes to that member, and one that names none lands in the inline
  // map: a fills A, c becomes an entry of Rest.
  WithMap out;
  ASSERT_EQ(Decode(*f.r, Doc({ElI32("a", 5), ElI32("c", 6)}), reflect::Value::Of(out)), nullptr);
  EXPECT_EQ(out.A, 5);
  EXPECT_EQ(out.Rest, (std::map<std::string, int32_t>{{"c", 6}}));
  // A text into the map of integers fails with that decoder's error, without a key path.
  base::Error err = Decode(*f.r, Doc({ElStr("d", "x")}), reflect::Value::Of(out));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(base::As<DecodeError>(err), nullptr) << err.Message();
}

TEST(StructCodec, KeysMatchExactlyThenInLowerCase) {
  CodecRegistry f;
  Keys k;
  // Only the incoming key is lowered for the second lookup, never the described one. NAME becomes
  // name and matches; name2 is already lower case, finds nothing and is dropped without an error.
  ASSERT_EQ(Decode(*f.r, Doc({ElI32("NAME", 1), ElI32("name2", 2)}), reflect::Value::Of(k)),
            nullptr);
  EXPECT_EQ(k.Name, 1);   // NAME falls back to name
  EXPECT_EQ(k.Upper, 0);  // name2 never reaches the key NAME2
  ASSERT_EQ(Decode(*f.r, Doc({ElI32("NAME2", 3)}), reflect::Value::Of(k)), nullptr);
  EXPECT_EQ(k.Upper, 3);
}

TEST(StructCodec, OmitEmpty) {
  CodecRegistry f;
  Omit empty;
  auto doc = Encode(*f.r, reflect::Value::Of(empty));
  ASSERT_TRUE(doc) << doc.error().Message();
  // A record member counts as empty only with the zero-record switch.
  EXPECT_EQ(*doc, Doc({ElDoc("r", Doc({ElI32("x", 0), ElI32("y", 0)})), ElI32("kept", 0)}));
  // The zero-record switch travels in the context, so the same codec and the same kept description
  // give a different document for the same value.
  EncodeContext ec;
  ec.OmitZeroStruct();
  EXPECT_EQ(*Encode(*f.r, reflect::Value::Of(empty), ec), Doc({ElI32("kept", 0)}));

  Omit full;
  full.I = 1;
  full.S = "s";
  full.M = {{"k", 2}};
  // A pointer is empty only when null and a dynamic value only when it holds nothing, so the zeros
  // behind P and Dyn are written as p and dyn.
  full.P = std::make_shared<int32_t>(0);
  full.Dyn = reflect::Any::Of(int32_t{0});
  // One non-zero member keeps the whole record even with the switch on, and its x is written too
  // although it is 0.
  full.R.Y = 1;
  doc = Encode(*f.r, reflect::Value::Of(full), ec);
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc, Doc({ElI32("i", 1), ElStr("s", "s"), ElDoc("m", Doc({ElI32("k", 2)})),
                       ElI32("p", 0), ElI32("dyn", 0),
                       ElDoc("r", Doc({ElI32("x", 0), ElI32("y", 1)})), ElI32("kept", 0)}));

  // A member without encoder fails even when it would be omitted.
  NoCodec nc;
  auto failed = Encode(*f.r, reflect::Value::Of(nc));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "no encoder found for [2]uint8");
}

TEST(StructCodec, IsEmptyByKindAndHook) {
  // Values are held as Any so that one table can mix types; each row gives the switch and the
  // expected answer.
  struct Case {
    const char* name;
    reflect::Any value;
    bool omit_zero_struct;
    bool want;
  };
  // Arrays are judged by length, so two zeros are not empty, whereas a lone zero integer is. The
  // zero record changes its answer with the switch alone.
  const Case cases[] = {
      {"zero int", reflect::Any::Of(int32_t{0}), false, true},
      {"false", reflect::Any::Of(false), false, true},
      {"empty text", reflect::Any::Of(std::string()), false, true},
      {"empty list", reflect::Any::Of(std::vector<int32_t>{}), false, true},
      {"array of zeros", reflect::Any::Of(std::array<int32_t, 2>{}), false, false},
      {"null pointer", reflect::Any::Of(std::shared_ptr<int32_t>()), false, true},
      {"pointer to zero", reflect::Any::Of(std::make_shared<int32_t>(0)), false, false},
      {"zero record", reflect::Any::Of(Inner{}), false, false},
      {"zero record, switch on", reflect::Any::Of(Inner{}), true, true},
      {"record, switch on", reflect::Any::Of(Inner{0, 1}), true, false},
      {"zero time", reflect::Any::Of(base::Time()), false, true},
      {"zero ObjectID", reflect::Any::Of(primitive::ObjectID()), false, true},
      {"ObjectID", reflect::Any::Of(primitive::ObjectID({1})), false, false},
      {"binary", reflect::Any::Of(primitive::Binary{0, {1}}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isEmpty(c.value.value(), c.omit_zero_struct), c.want);
  }
  // An invalid handle counts as empty, so a caller may ask without checking validity first.
  EXPECT_TRUE(isEmpty(reflect::Value(), false));
}

TEST(StructCodec, CodecZeroerDecidesFirst) {
  // Implementing both interfaces lets one object be registered as an encoder and also be asked
  // about emptiness. Treating 7 as zero makes its answer differ from the generic test, which would
  // keep a 7.
  class ZeroIsSeven final : public ValueEncoder, public CodecZeroer {
   public:
    base::Error EncodeValue(EncodeContext ec, bsonrw::ValueWriter& vw,
                            const reflect::Value& v) const override {
      return EncodeInt32(ec, vw, v);
    }
    bool IsTypeZero(const reflect::Value& v) const override { return v.Int() == 7; }
  };
  CodecRegistry f;
  // This has to precede the first encoding of Omit: its description keeps the encoders found when
  // it is made, and a later registration would not reach member I.
  f.r->RegisterTypeEncoder(reflect::TypeOf<int32_t>(), std::make_shared<ZeroIsSeven>());
  Omit v;
  v.I = 7;
  v.Kept = 7;
  // The switch is needed to drop R. Its members are judged by the generic test, which asks no
  // encoder, so their zeros count as empty even though this encoder calls only 7 zero.
  auto doc = Encode(*f.r, reflect::Value::Of(v), [] {
    EncodeContext ec;
    ec.OmitZeroStruct();
    return ec;
  }());
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(*doc, Doc({ElI32("kept", 7)}));  // i is 7, "zero" to its encoder
}

TEST(StructCodec, NullsWrongTypesAndArgumentErrors) {
  CodecRegistry f;
  DecodeContext dc{f.r.get()};
  Inner v{1, 2};
  std::vector<uint8_t> none, text = Str("x");
  auto vr = bsonrw::NewBSONValueReader(bsontype::Null, none);
  // A BSON null resets the record to its zero value instead of leaving the old members in place,
  // so X goes from 1 to 0.
  ASSERT_EQ(f.structs->DecodeValue(dc, *vr, reflect::Value::Of(v)), nullptr);
  EXPECT_EQ(v.X, 0);

  vr = bsonrw::NewBSONValueReader(bsontype::String, text);
  base::Error err = f.structs->DecodeValue(dc, *vr, reflect::Value::Of(v));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "cannot decode string into a structcodec_test.Inner");

  // OfConst gives a handle that cannot be set. The reader still holds a text, yet the message is
  // about the target, so the target is checked before the type of the incoming value.
  err = f.structs->DecodeValue(dc, *vr, reflect::Value::OfConst(v));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(),
            "StructCodec.DecodeValue can only decode valid and settable struct, but got "
            "structcodec_test.Inner");
  // The sink and pool only supply a writer for the call; the invalid handle is what makes it fail.
  bsonrw::SliceWriter sink;
  auto pool = bsonrw::NewBSONValueWriterPool();
  auto vw = pool->Get(&sink);
  err = f.structs->EncodeValue(EncodeContext{f.r.get()}, *vw, reflect::Value());
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "StructCodec.EncodeValue can only encode valid struct, but got invalid");
}

TEST(StructCodec, MemberFailuresCarryTheirKey) {
  CodecRegistry f;
  Nested n;
  // The order of the elements matters: n comes first and is already stored when r.y fails, and
  // nothing is rolled back.
  base::Error err =
      Decode(*f.r, Doc({ElI32("n", 1), ElDoc("r", Doc({ElStr("y", "x")}))}), reflect::Value::Of(n));
  ASSERT_NE(err, nullptr);
  const auto* de = base::As<DecodeError>(err);
  ASSERT_NE(de, nullptr);
  // The path runs from the outermost key inwards, ending at the member whose value could not be
  // decoded.
  EXPECT_EQ(de->Keys(), (std::vector<std::string>{"r", "y"}));
  EXPECT_EQ(n.N, 1);  // members decoded before the failure stay
}

TEST(StructCodec, HiddenMembersAreReadButNeverWritten) {
  CodecRegistry f;
  WithHidden v;
  v.H = 4;
  v.V = 5;
  // Not described without the switch.
  EXPECT_EQ(*Encode(*f.r, reflect::Value::Of(v)), Doc({ElI32("v", 5)}));

  bsonoptions::StructCodecOptions allow;
  allow.SetAllowUnexportedFields(true);
  // A second codec is needed because the switches are fixed at construction, and the shared one
  // has already described WithHidden without its base.
  auto codec = NewStructCodec(&DefaultStructTagParser, {&allow});
  ASSERT_TRUE(codec);
  f.r->RegisterTypeEncoder(reflect::TypeOf<WithHidden>(), *codec);
  f.r->RegisterTypeDecoder(reflect::TypeOf<WithHidden>(), *codec);
  EXPECT_EQ(*Encode(*f.r, reflect::Value::Of(v)), Doc({ElI32("h", 4), ElI32("v", 5)}));
  // The key h is matched, since the member is described now, but a member reached through a hidden
  // base cannot be set. The error carries the key and H keeps its 4.
  base::Error err = Decode(*f.r, Doc({ElI32("h", 1)}), reflect::Value::Of(v));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "error decoding key h: field 4 is not settable");
  EXPECT_EQ(v.H, 4);
}

TEST(StructCodec, DecodeSwitchesResetTheTarget) {
  CodecRegistry f;
  bsonoptions::StructCodecOptions zero, deep;
  zero.SetDecodeZeroStruct(true);
  deep.SetDecodeDeepZeroInline(true);
  // Both switches must give the same visible result. Each round builds its own codec and registers
  // it over the previous one for ViaPointer.
  for (const auto* opts : {&zero, &deep}) {
    auto codec = NewStructCodec(&DefaultStructTagParser, {opts});
    ASSERT_TRUE(codec);
    f.r->RegisterTypeDecoder(reflect::TypeOf<ViaPointer>(), *codec);
    ViaPointer v{1, std::make_shared<Inner>(Inner{2, 3}), 4};
    // Only x arrives, so every other member shows the reset: without it A would stay 1, Z would
    // stay 4 and In->Y would stay 3.
    ASSERT_EQ(Decode(*f.r, Doc({ElI32("x", 9)}), reflect::Value::Of(v)), nullptr);
    EXPECT_EQ(v.A, 0);
    EXPECT_EQ(v.Z, 0);
    ASSERT_NE(v.In, nullptr);
    EXPECT_EQ(v.In->X, 9);
    EXPECT_EQ(v.In->Y, 0);
  }
  // The context switch does the same for the shared codec.
  Inner in{1, 2};
  // The codec behind this call has the switch off; the context alone clears X before y is stored.
  DecodeContext dc;
  dc.ZeroStructs();
  ASSERT_EQ(Decode(*f.r, Doc({ElI32("y", 7)}), reflect::Value::Of(in), dc), nullptr);
  EXPECT_EQ(in.X, 0);
  EXPECT_EQ(in.Y, 7);

  // deepZero returns a handle to a new record, read here through As. For a type that is not a
  // record it returns the invalid handle rather than failing.
  reflect::Value z = deepZero(reflect::TypeOf<Nested>());
  ASSERT_NE(z.As<Nested>(), nullptr);
  EXPECT_EQ(z.As<Nested>()->R.X, 0);
  EXPECT_FALSE(deepZero(reflect::TypeOf<int32_t>()).IsValid());
}

}  // namespace struct_codec_test
}  // namespace legacybson::bsoncodec
