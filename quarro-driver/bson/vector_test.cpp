/*
 * Checks bson::Vector in both directions: binary data is decoded, measured through the accessor of
 * its kind and encoded again, and malformed data must fail with an exact message. Constructors,
 * the optional accessors and the text of VectorTypeError are then checked directly. The fatal path
 * of a plain accessor comes last, with the panic text captured for matching.
 */
#include "quarro-driver/bson/vector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/panic_for_test.h"

namespace quarro::bson {
namespace vector_test {

// Message() is called only when err tests true; an empty error prints as "<nil>".
std::string ErrText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

TEST(NewVectorFromBinary, DecodesAndRoundTrips) {
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint8_t kind;
    size_t elements;  // int8 or float elements, or bit bytes
  };
  const Case cases[] = {
      {"empty int8", {0x03, 0x00}, Int8Vector, 0},
      {"int8", {0x03, 0x00, 0xff, 0x01}, Int8Vector, 2},
      {"empty float32", {0x27, 0x00}, Float32Vector, 0},
      {"two floats", {0x27, 0x00, 0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0}, Float32Vector, 2},
      {"empty bits", {0x10, 0x00}, PackedBitVector, 0},
      {"bits with padding 7", {0x10, 0x07, 0x80}, PackedBitVector, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Binary bin{TypeBinaryVector, c.data};
    auto v = NewVectorFromBinary(bin);
    ASSERT_TRUE(v.has_value()) << ErrText(v.error());
    EXPECT_EQ(v->Type(), c.kind);
    // The plain accessors end the process on a vector of another kind, so only the one for the
    // expected kind is called.
    size_t elements = 0;
    if (c.kind == Int8Vector) elements = v->Int8().size();
    if (c.kind == Float32Vector) elements = v->Float32().size();
    if (c.kind == PackedBitVector) elements = v->PackedBit().bits.size();
    EXPECT_EQ(elements, c.elements);
    auto back = v->Binary();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, bin);
  }
  // Pins the byte order, which a round trip alone could not: 00 00 80 3f is 0x3f800000, or 1.0,
  // and 00 00 00 c0 is 0xc0000000, or -2.0.
  auto floats = NewVectorFromBinary(Binary{9, {0x27, 0x00, 0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0}});
  EXPECT_EQ(std::vector<float>(floats->Float32().begin(), floats->Float32().end()),
            (std::vector<float>{1.0f, -2.0f}));
  auto int8 = NewVectorFromBinary(Binary{9, {0x03, 0x00, 0xff}});
  EXPECT_EQ(int8->Int8()[0], -1);
  // padding is a plain integer and can be read off a temporary vector; the bits span would dangle
  // after this statement.
  EXPECT_EQ(NewVectorFromBinary(Binary{9, {0x10, 0x07, 0x80}})->PackedBit().padding, 7);
}

TEST(NewVectorFromBinary, Errors) {
  struct Case {
    const char* name;
    Binary bin;
    std::string error;
  };
  // The "float32 tail" row has 6 bytes after the two leading ones, one float and a half. "bits
  // padding 8" supplies a bit byte, so the range rule fails rather than the rule for empty data.
  const Case cases[] = {
      {"not subtype 9", Binary{0, {0x03, 0x00}}, "not a vector"},
      {"one byte", Binary{9, {0x03}}, "insufficient data"},
      {"int8 padding", Binary{9, {0x03, 0x01, 0x05}}, "padding must be 0"},
      {"float32 padding", Binary{9, {0x27, 0x01}}, "padding must be 0"},
      {"float32 tail", Binary{9, {0x27, 0x00, 1, 2, 3, 4, 5, 6}}, "insufficient data"},
      {"bits padding without bytes", Binary{9, {0x10, 0x03}}, "padding must be 0"},
      {"bits padding 8", Binary{9, {0x10, 0x08, 0xff}}, "padding cannot be larger than 7"},
      {"unknown kind", Binary{9, {0x05, 0x00}}, "invalid Vector data type: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = NewVectorFromBinary(c.bin);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), c.error);
  }
  // The table compares texts only; this compares the error with the shared sentinel.
  EXPECT_EQ(NewVectorFromBinary(Binary{9, {0x03}}).error(), ErrInsufficientVectorData);
}

TEST(Vector, ConstructorsAndAccessors) {
  const std::vector<float> one{1.0f};
  auto bin = NewVector(one).Binary();
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(*bin, (Binary{9, {0x27, 0x00, 0x00, 0x00, 0x80, 0x3f}}));

  const std::vector<int8_t> ints{1, -1};
  const Vector v = NewVector(ints);
  EXPECT_TRUE(v.Int8OK().has_value());
  EXPECT_FALSE(v.Float32OK().has_value());
  EXPECT_FALSE(v.PackedBitOK().has_value());

  EXPECT_EQ(ErrText(Vector().Binary().error()), "invalid Vector data type: 0");
  // With no bytes there is no last byte whose bits could be unused, so even padding 1 is refused.
  EXPECT_EQ(NewPackedBitVector({}, 1).error(), ErrNonZeroVectorPadding);
  const std::vector<uint8_t> bits{0xf0};
  EXPECT_EQ(NewPackedBitVector(bits, 8).error(), ErrVectorPaddingTooLarge);
  EXPECT_EQ(VectorTypeError("bson.Vector.Float32", Int8Vector).Message(),
            "cannot call bson.Vector.Float32, on a type int8 vector");
  // 0x42 is none of the three kinds, so the message falls back to "invalid".
  EXPECT_EQ(VectorTypeError("bson.Vector.Int8", 0x42).Message(),
            "cannot call bson.Vector.Int8, on a type invalid vector");
}

TEST(VectorFatal, WrongKindAccessorIsFatal) {
  const std::vector<int8_t> ints{1};
  const Vector v = NewVector(ints);
  // Optional also requires that a panic happened at all; HasSubstr tolerates text around the
  // message.
  EXPECT_THAT(base::PanicMessageForTest([&] { (void)v.Float32(); }),
              testing::Optional(
                  testing::HasSubstr("cannot call bson.Vector.Float32, on a type int8 vector")));
}

}  // namespace vector_test
}  // namespace quarro::bson
