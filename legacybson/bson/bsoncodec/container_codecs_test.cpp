/*
 * Decodes small hand-written BSON values through the byte-list, empty-interface and pointer codecs
 * and checks both the stored result and the exact error text. Each test builds a Fixture for its
 * registry and a reader placed on one value, then calls the codec's DecodeValue directly with a
 * reflected target. The registry still matters, because the composite codecs look up the type or
 * codec of the inner value there. Targets often start with a non-default value, so that a clearing
 * null can be told from a decoder that did nothing.
 */
#include "legacybson/bson/bsoncodec/container_codecs.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/any.h"
#include "base/reflect/describe.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsonrw/value_reader.h"
#include "legacybson/bson/primitive/primitive.h"

namespace legacybson::bsoncodec {
namespace container_codecs_test {

// int32 through the few scalar codecs these tests need.
base::Error EncodeInt32(EncodeContext, bsonrw::ValueWriter& vw, const reflect::Value& v) {
  return vw.WriteInt32(static_cast<int32_t>(v.Int()));
}
base::Error DecodeInt32(DecodeContext, bsonrw::ValueReader& vr, const reflect::Value& v) {
  auto i = vr.ReadInt32();
  if (!i) return i.error();
  v.SetInt(*i);
  return nullptr;
}

// Holds a registry with just enough in it for these tests: int32, the empty interface, byte lists
// and pointers, plus one type-map entry. Tests rely on the gaps too: double has no decoder and the
// document codes have no type-map entry. The pointer codec is new in each Fixture, so its lookup
// tables start empty.
struct Fixture {
  Fixture() {
    r.RegisterTypeEncoder(reflect::TypeOf<int32_t>(), EncoderOf(&EncodeInt32));
    r.RegisterTypeDecoder(reflect::TypeOf<int32_t>(), DecoderOf(&DecodeInt32));
    r.RegisterTypeEncoder(tEmpty(), defaultEmptyInterfaceCodec());
    r.RegisterTypeDecoder(tEmpty(), defaultEmptyInterfaceCodec());
    r.RegisterTypeEncoder(reflect::TypeOf<std::vector<uint8_t>>(), defaultByteSliceCodec());
    r.RegisterTypeDecoder(reflect::TypeOf<std::vector<uint8_t>>(), defaultByteSliceCodec());
    r.RegisterKindEncoder(reflect::Kind::kPointer, ptr);
    r.RegisterKindDecoder(reflect::Kind::kPointer, ptr);
    r.RegisterTypeMapEntry(bsontype::Int32, reflect::TypeOf<int32_t>());
  }
  Registry r;
  std::shared_ptr<PointerCodec> ptr = std::make_shared<PointerCodec>();
};

// One value of type t from its bytes (no type code, no key).
std::unique_ptr<bsonrw::valueReader> ReaderOf(bsontype::Type t, std::vector<uint8_t>& bytes) {
  return bsonrw::NewBSONValueReader(t, bytes);
}

TEST(ByteSliceCodec, DecodesStringsBinariesAndNullsAndRefusesTheRest) {
  Fixture f;
  DecodeContext dc{&f.r};
  struct Case {
    const char* name;
    bsontype::Type type;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> want;
    std::string err;
  };
  // Bytes start with a little-endian length. The string's 4 counts "abc" and its terminator. The
  // 0x02 binary declares 5 bytes after the subtype, which are an inner length of 1 in four bytes
  // and then the single data byte 9, so the wanted result is {9} without the inner length.
  const Case cases[] = {
      {"string", bsontype::String, {4, 0, 0, 0, 'a', 'b', 'c', 0}, {'a', 'b', 'c'}, ""},
      {"binary 0x02", bsontype::Binary, {5, 0, 0, 0, 2, 1, 0, 0, 0, 9}, {9}, ""},
      {"binary 0x80",
       bsontype::Binary,
       {1, 0, 0, 0, 0x80, 9},
       {},
       "only binary values with subtype 0x00 or 0x02 can be decoded into []uint8, but got "
       "subtype 128"},
      {"null", bsontype::Null, {}, {}, ""},
      {"int32", bsontype::Int32, {1, 0, 0, 0}, {}, "cannot decode 32-bit integer into a []uint8"},
  };
  // The case is copied because cases is const and ReaderOf takes a non-const vector.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    auto vr = ReaderOf(c.type, c.bytes);
    // The 7 must be gone after a successful decode; for null this proves that the list is emptied
    // and not merely left alone.
    std::vector<uint8_t> out = {7};
    base::Error err = defaultByteSliceCodec()->DecodeValue(dc, *vr, reflect::Value::Of(out));
    if (c.err.empty()) {
      ASSERT_EQ(err, nullptr) << err.Message();
      EXPECT_EQ(out, c.want);
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), c.err);
    }
  }
}

TEST(EmptyInterfaceCodec, ChoosesTheTargetType) {
  Fixture f;
  std::vector<uint8_t> one = {1, 0, 0, 0};
  std::vector<uint8_t> empty_doc = {5, 0, 0, 0, 0};
  {
    auto vr = ReaderOf(bsontype::Int32, one);
    reflect::Any out;
    ASSERT_EQ(defaultEmptyInterfaceCodec()->DecodeValue(DecodeContext{&f.r}, *vr,
                                                        reflect::Value::Of(out)),
              nullptr);
    // As<int32_t> gives a pointer only for the exact type held, so this checks the type-map choice
    // before the value is read.
    ASSERT_NE(out.As<int32_t>(), nullptr);
    EXPECT_EQ(*out.As<int32_t>(), 1);
  }
  {
    std::vector<uint8_t> none;
    auto vr = ReaderOf(bsontype::Null, none);
    reflect::Any out = reflect::Any::Of(int32_t{3});
    ASSERT_EQ(defaultEmptyInterfaceCodec()->DecodeValue(DecodeContext{&f.r}, *vr,
                                                        reflect::Value::Of(out)),
              nullptr);
    EXPECT_FALSE(out.HasValue());
  }
  {
    // No document entry, no default, no ancestor: the legacy decoder fails with the second
    // lookup's error (the top-level code 0).
    auto vr = ReaderOf(bsontype::EmbeddedDocument, empty_doc);
    reflect::Any out;
    base::Error err = defaultEmptyInterfaceCodec()->DecodeValue(DecodeContext{&f.r}, *vr,
                                                                reflect::Value::Of(out));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err.Message(), "no type map entry found for invalid");
  }
}

// The target's pointee is created before its codec is looked up, so the optional holds a value
// even though decoding fails. The second round uses the same codec instance and must give the same
// error, which covers the path where a failed lookup is already in the table.
TEST(PointerCodec, PointeeWithoutCodecFailsEveryTimeAndLeavesAZeroPointee) {
  Fixture f;
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<uint8_t> bytes = {5, 0, 0, 0, 0};
    auto vr = ReaderOf(bsontype::EmbeddedDocument, bytes);
    std::optional<double> target;
    base::Error err = f.ptr->DecodeValue(DecodeContext{&f.r}, *vr, reflect::Value::Of(target));
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err.Message(), "no decoder found for float64");
    EXPECT_TRUE(target.has_value());
  }
}

// One target goes from 4 to empty through null, then from empty to 7, so the second decode has to
// create a pointee before the int32 decoder can fill it.
TEST(PointerCodec, NullAndValue) {
  Fixture f;
  std::vector<uint8_t> none;
  auto vr = ReaderOf(bsontype::Null, none);
  std::optional<int32_t> target = 4;
  ASSERT_EQ(f.ptr->DecodeValue(DecodeContext{&f.r}, *vr, reflect::Value::Of(target)), nullptr);
  EXPECT_FALSE(target.has_value());
  std::vector<uint8_t> seven = {7, 0, 0, 0};
  vr = ReaderOf(bsontype::Int32, seven);
  ASSERT_EQ(f.ptr->DecodeValue(DecodeContext{&f.r}, *vr, reflect::Value::Of(target)), nullptr);
  EXPECT_EQ(target, 7);
}

// A plain int32 is settable but not a pointer, and the codec must refuse it even though the null
// on the reader would need no pointee codec.
TEST(PointerCodec, ArgumentErrors) {
  Fixture f;
  int32_t not_ptr = 0;
  std::vector<uint8_t> none;
  auto vr = ReaderOf(bsontype::Null, none);
  base::Error err = f.ptr->DecodeValue(DecodeContext{&f.r}, *vr, reflect::Value::Of(not_ptr));
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(),
            "PointerCodec.DecodeValue can only decode valid and settable ptr, but got int32");
}

}  // namespace container_codecs_test
}  // namespace legacybson::bsoncodec
