/*
 * Runs the default encoders through a real registry and compares the finished document byte for
 * byte. Each table or hook case goes through Fixture::EncodeAsV, which writes the value as the one
 * member "v" of a fresh document, so a test covers both the choice of encoder and its output. The
 * small records at the top differ in how they offer their encoding hooks, and that difference
 * decides which encoder runs. One case calls an encoder directly, to reach a refusal that the
 * registry's routing avoids.
 */
#include "legacybson/bson/bsoncodec/default_encoders.h"

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonnumber/json_number.h"
#include "base/panic_for_test.h"
#include "legacybson/bson/bsoncodec/codec_test_support.h"
#include "legacybson/bson/primitive/primitive.h"

namespace defaultencoders_test {

using legacybson::bsontype::Type;

// A value hook giving the bytes it is told to.
struct ValueHook {
  std::vector<uint8_t> bytes;
  // The type is Int32 whatever the bytes are, so their count alone decides the outcome: four make
  // a value, three must be refused.
  base::Result<std::pair<Type, std::vector<uint8_t>>> MarshalBSONValue() const {
    return std::pair<Type, std::vector<uint8_t>>{legacybson::bsontype::Int32, bytes};
  }
};
TANDRY_RECORD(ValueHook, "defaultencoders_test.ValueHook", TANDRY_FIELD(bytes, "-"));

// MarshalBSON only on the pointer (a non-const method).
struct PtrMarshal {
  int32_t N = 0;
  // A complete document {m: 1}: 4 bytes of length, 1 of type, 2 for the key "m", 4 for the number
  // and 1 terminator make 12. The record's own field is named "n", so the key in the output tells
  // whether this hook or the record codec ran.
  base::Result<std::vector<uint8_t>> MarshalBSON() {
    return std::vector<uint8_t>{12, 0, 0, 0, 0x10, 'm', 0, 1, 0, 0, 0, 0};
  }
};
TANDRY_RECORD(PtrMarshal, "defaultencoders_test.PtrMarshal", TANDRY_FIELD(N, "n"));

struct Holder {
  PtrMarshal P;
};
TANDRY_RECORD(Holder, "defaultencoders_test.Holder", TANDRY_FIELD(P, "p"));

struct Inner {
  int32_t X = 0;
};
TANDRY_RECORD(Inner, "defaultencoders_test.Inner", TANDRY_FIELD(X, "x"));

// Hands back whatever stand_in holds, so a test can choose an empty value, a record pointer or a
// null pointer.
struct Proxy {
  base::reflect::Any stand_in;
  base::Result<base::reflect::Any> ProxyBSON() const { return stand_in; }
};
TANDRY_RECORD(Proxy, "defaultencoders_test.Proxy", TANDRY_FIELD(stand_in, "-"));

}  // namespace defaultencoders_test

namespace legacybson::bsoncodec {
namespace default_encoders_test {

using namespace testing;               // NOLINT: the test helpers
using namespace defaultencoders_test;  // NOLINT: the records above

// The eight bytes of v, lowest first, as BSON stores them. The cast to unsigned makes the shift
// work on the plain bit pattern for negative numbers too. 2147483648 gives 00 00 00 80 00 00 00
// 00.
std::vector<uint8_t> I64(int64_t v) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 8; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  return b;
}

struct Fixture {
  Fixture() {
    DefaultValueEncoders::RegisterDefaultEncoders(&b);
    r = b.Build();
  }
  // {v: value}, through the registry.
  base::Result<std::vector<uint8_t>> EncodeAsV(const reflect::Value& v, EncodeContext ec = {}) {
    // Overrides any registry the caller put in ec, so callers set only options such as MinSize,
    // and encoders that look up further types find the same registry.
    ec.Registry = r.get();
    bsonrw::SliceWriter sink;
    auto pool = bsonrw::NewBSONValueWriterPool();
    auto vw = pool->Get(&sink);
    auto dw = vw->WriteDocument();
    if (!dw) return std::unexpected(dw.error());
    // The value needs an element around it because the top level of a writer takes only a
    // document.
    auto ew = (*dw)->WriteDocumentElement("v");
    if (!ew) return std::unexpected(ew.error());
    auto enc = r->LookupEncoder(v.type());
    if (!enc) return std::unexpected(enc.error());
    if (base::Error err = (*enc)->EncodeValue(ec, **ew, v)) return std::unexpected(err);
    // The buffer is returned only after the document has been closed; an error at any earlier step
    // returns the error and not the partial bytes.
    if (base::Error err = (*dw)->WriteDocumentEnd()) return std::unexpected(err);
    return sink.buf;
  }
  RegistryBuilder b;
  // EncodeAsV passes this on as a raw pointer, so the fixture has to outlive each call.
  std::shared_ptr<Registry> r;
};

TEST(DefaultEncoders, IntegersAndJSONNumbers) {
  Fixture f;
  EncodeContext min;
  min.MinSize = true;
  int64_t i64 = 5;
  // 2147483648 is 2^31, one more than an int32 can hold, so it is the smallest positive value that
  // forces the 64-bit form.
  reflect::Int small = 5, big = 2147483648LL;
  int8_t i8 = -1;
  // 9223372036854775808 is 2^63, one past the largest int64. It is therefore written as a double,
  // whose bits are 0x43E0000000000000.
  base::JSONNumber n42{"42"}, n425{"42.5"}, huge{"9223372036854775808"}, abc{"abc"};
  struct Case {
    const char* name;
    reflect::Value v;
    EncodeContext ec;
    std::vector<uint8_t> want;
  };
  // An int64 keeps its eight bytes even for 5 unless MinSize is set, while a machine int picks the
  // width from its value without any option.
  const Case cases[] = {
      {"int64", reflect::Value::Of(i64), {}, El(0x12, "v", I64(5))},
      {"int64 under MinSize", reflect::Value::Of(i64), min, ElI32("v", 5)},
      {"machine int", reflect::Value::Of(small), {}, ElI32("v", 5)},
      {"machine int past 32 bits", reflect::Value::Of(big), {}, El(0x12, "v", I64(2147483648LL))},
      {"int8", reflect::Value::Of(i8), {}, ElI32("v", -1)},
      {"number 42", reflect::Value::Of(n42), {}, El(0x12, "v", I64(42))},
      {"number 42 under MinSize", reflect::Value::Of(n42), min, ElI32("v", 42)},
      {"number 42.5",
       reflect::Value::Of(n425),
       {},
       El(0x01, "v", {0, 0, 0, 0, 0, 0x40, 0x45, 0x40})},
      {"number past int64",
       reflect::Value::Of(huge),
       {},
       El(0x01, "v", {0, 0, 0, 0, 0, 0, 0xE0, 0x43})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = f.EncodeAsV(c.v, c.ec);
    ASSERT_TRUE(doc) << doc.error().Message();
    EXPECT_EQ(*doc, Doc({c.want}));
  }
  // Kept out of the table because it must fail. The text is no number at all, and the error that
  // comes back is the one from the float parse.
  auto err = f.EncodeAsV(reflect::Value::Of(abc));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "strconv.ParseFloat: parsing \"abc\": invalid syntax");
}

TEST(DefaultEncoders, FixedLengthArrays) {
  Fixture f;
  // An array of E is written as a document, not as a BSON array, and its members keep the order b,
  // a, c. The empty Any becomes null.
  std::array<primitive::E, 3> members{primitive::E{"b", reflect::Any::Of(int32_t{1})},
                                      primitive::E{"a", reflect::Any()},
                                      primitive::E{"c", reflect::Any::Of(std::string("s"))}};
  EXPECT_EQ(*f.EncodeAsV(reflect::Value::Of(members)),
            Doc({ElDoc("v", Doc({ElI32("b", 1), ElNull("a"), ElStr("c", "s")}))}));
  // Bytes become one binary value: the length 4 in four bytes, subtype 0, then the data.
  std::array<uint8_t, 4> bytes{1, 2, 3, 4};
  EXPECT_EQ(*f.EncodeAsV(reflect::Value::Of(bytes)),
            Doc({El(0x05, "v", {4, 0, 0, 0, 0, 1, 2, 3, 4})}));
  std::array<reflect::Any, 2> dyn{reflect::Any::Of(int32_t{7}), reflect::Any()};
  EXPECT_EQ(*f.EncodeAsV(reflect::Value::Of(dyn)),
            Doc({El(0x04, "v", Doc({ElI32("0", 7), ElNull("1")}))}));
}

TEST(DefaultEncoders, Hooks) {
  Fixture f;
  // A null pointer to a type whose own methods provide the hook: null, the hook not called.
  std::shared_ptr<ValueHook> null_hook;
  EXPECT_EQ(*f.EncodeAsV(reflect::Value::Of(null_hook)), Doc({ElNull("v")}));
  // The bytes 5, 0, 0, 0 are the int32 5 with its lowest byte first; the second hook is one byte
  // short.
  ValueHook good{{5, 0, 0, 0}}, bad{{5, 0, 0}};
  EXPECT_EQ(*f.EncodeAsV(reflect::Value::Of(good)), Doc({ElI32("v", 5)}));
  // Bytes that are not one value of the type fail instead of corrupting the document.
  auto err = f.EncodeAsV(reflect::Value::Of(bad));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "MarshalBSONValue gave 3 bytes that are not one 32-bit integer value");

  // MarshalBSON only on the pointer: a member reached through an addressable record uses it, a
  // value without an address goes to the record codec.
  Holder h;
  ASSERT_TRUE(f.EncodeAsV(reflect::Value::Of(h)));
  EXPECT_EQ(*f.EncodeAsV(reflect::Value::Of(h)),
            Doc({ElDoc("v", Doc({ElDoc("p", Doc({ElI32("m", 1)}))}))}));
  PtrMarshal p;
  EXPECT_EQ(*f.EncodeAsV(reflect::Value::OfConst(p)), Doc({ElDoc("v", Doc({ElI32("n", 0)}))}));
  bsonrw::SliceWriter sink;
  auto pool = bsonrw::NewBSONValueWriterPool();
  auto vw = pool->Get(&sink);
  // Called directly because the registry would send this value to the record codec. Without an
  // address the pointer-only method cannot be used, so the encoder refuses.
  base::Error direct = DefaultValueEncoders::MarshalerEncodeValue(EncodeContext{f.r.get()}, *vw,
                                                                  reflect::Value::OfConst(p));
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct.Message(),
            "MarshalerEncodeValue can only encode valid bsoncodec.Marshaler, but got "
            "defaultencoders_test.PtrMarshal");

  // A proxy giving nothing fails; one giving a pointer to a record encodes the record.
  Proxy nothing;
  err = f.EncodeAsV(reflect::Value::Of(nothing));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "no encoder found for <nil>");
  Proxy to_record{reflect::Any::Of(std::make_shared<Inner>(Inner{3}))};
  EXPECT_EQ(*f.EncodeAsV(reflect::Value::Of(to_record)), Doc({ElDoc("v", Doc({ElI32("x", 3)}))}));
  // Unlike the empty proxy, this one has a type but points at no record, and it must fail as well.
  Proxy to_null{reflect::Any::Of(std::shared_ptr<Inner>())};
  EXPECT_FALSE(f.EncodeAsV(reflect::Value::Of(to_null)));
}

TEST(DefaultEncoders, CodeWithScope) {
  Fixture f;
  primitive::CodeWithScope empty{primitive::JavaScript("f()"), reflect::Any()};
  auto err = f.EncodeAsV(reflect::Value::Of(empty));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "no encoder found for <nil>");

  primitive::CodeWithScope with_d{
      primitive::JavaScript("f()"),
      reflect::Any::Of(primitive::D{{"x", reflect::Any::Of(int32_t{1})}})};
  auto doc = f.EncodeAsV(reflect::Value::Of(with_d));
  ASSERT_TRUE(doc) << doc.error().Message();
  // The expected value is a total length, the code string and the scope document. "f()" takes 8
  // bytes and {x: 1} takes 12; the length field counts its own 4 bytes, so it reads 24.
  std::vector<uint8_t> cws = Str("f()");
  const auto scope = Doc({ElI32("x", 1)});
  cws.insert(cws.end(), scope.begin(), scope.end());
  std::vector<uint8_t> value;
  Put32(value, static_cast<int32_t>(cws.size() + 4));
  value.insert(value.end(), cws.begin(), cws.end());
  EXPECT_EQ(*doc, Doc({El(0x0F, "v", value)}));

  // A scope has to encode as a document, so a plain text is refused although it has an encoder of
  // its own.
  primitive::CodeWithScope with_text{primitive::JavaScript("f()"),
                                     reflect::Any::Of(std::string("not a document"))};
  EXPECT_FALSE(f.EncodeAsV(reflect::Value::Of(with_text)));
}

TEST(DefaultEncoders, RegistrationNeedsABuilder) {
  // A null builder ends in a fatal stop and not in a returned error, so the call has to run inside
  // the catcher for its message to be read.
  auto fatal =
      base::CatchFatalForTest([] { DefaultValueEncoders::RegisterDefaultEncoders(nullptr); });
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->message(), "argument to RegisterDefaultEncoders must not be nil");
}

}  // namespace default_encoders_test
}  // namespace legacybson::bsoncodec
