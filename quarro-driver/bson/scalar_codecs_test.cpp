/*
 * Runs the scalar codecs directly, one BSON value at a time, without going through a registry.
 * Decoder input is a BSON type plus raw value bytes behind a buffered reader. Encoder output is
 * written into a one-element document and cut back to the same type-and-bytes form, so it can be
 * fed straight to a decoder. Several tests walk a table of named cases and share one checker for
 * values, error texts and the truncation sentinel. Where it matters whether a refusal consumed the
 * value, the test keeps the reader and reads from it afterwards. The tests share no mutable state,
 * so they can run in any order.
 */
#include "quarro-driver/bson/scalar_codecs.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "base/strconv.h"
#include "base/url/url.h"
#include "quarro-driver/bson/decimal128.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"
#include "quarro-driver/bson/vector.h"
#include "quarro-driver/bsoncore/append.h"

namespace scalartest {
// The fixed underlying type lets the enum hold any int16_t, so storing -5 is well defined although
// no enumerator has that value.
enum class Level : int16_t { kLow = 0 };
TANDRY_ENUM(Level, "scalartest.Level");
}  // namespace scalartest

namespace quarro::bson {
namespace scalar_codecs_test {

// One BSON value: its type and the bytes of its value (no key).
struct In {
  Type type;
  // Empty for null and undefined, where the type alone is the whole value.
  std::vector<uint8_t> bytes;
};

In I32(int32_t v) {
  In in{TypeInt32, {}};
  bsoncore::AppendInt32(in.bytes, v);
  return in;
}
In I64(int64_t v) {
  In in{TypeInt64, {}};
  bsoncore::AppendInt64(in.bytes, v);
  return in;
}
In Dbl(double v) {
  In in{TypeDouble, {}};
  bsoncore::AppendDouble(in.bytes, v);
  return in;
}
In Bool(bool v) {
  In in{TypeBoolean, {}};
  bsoncore::AppendBoolean(in.bytes, v);
  return in;
}
// A BSON string value starts with a 32-bit length that counts the closing NUL: "s" becomes 02 00
// 00 00 73 00.
In Str(std::string_view s) {
  In in{TypeString, {}};
  bsoncore::AppendString(in.bytes, s);
  return in;
}
// The layout depends on the subtype: BSON's old binary form, 0x02, carries a second length inside
// its payload. The data therefore has to go through the appender and cannot simply be copied
// behind a header.
In Bin(uint8_t subtype, std::vector<uint8_t> data) {
  In in{TypeBinary, {}};
  bsoncore::AppendBinary(in.bytes, subtype, data);
  return in;
}
In Oid(const ObjectID& oid) {
  In in{TypeObjectID, {}};
  bsoncore::AppendObjectID(in.bytes, oid);
  return in;
}
In NullIn() { return {TypeNull, {}}; }
In UndefinedIn() { return {TypeUndefined, {}}; }

// What an encoder wrote: the element's type and its value bytes.
struct Out {
  Type type;
  std::vector<uint8_t> bytes;
};

// BSON has no bare top-level value, so the codec under test gets the writer of a single element
// inside a fresh document. An error from the codec is returned at once and the unfinished document
// is dropped. The key must stay one character long, because the slice below relies on fixed
// offsets.
base::Result<Out> Encode(EncodeFn fn, const reflect::Value& v, EncodeContext ec = {}) {
  BinaryValueWriter w;
  auto dw = w.WriteDocument();
  auto vw = (*dw)->WriteDocumentElement("v");
  if (base::Error err = fn(ec, **vw, v)) return std::unexpected(err);
  if (base::Error err = (*dw)->WriteDocumentEnd()) return std::unexpected(err);
  // Int32 5 gives the 12 bytes 0C 00 00 00, 10, 76 00, 05 00 00 00, 00: the type is b[4] and the
  // value is b[7] to b[10]. The result takes a copy, since the writer ends with this function.
  std::span<const uint8_t> b = w.Bytes();
  // length(4) type(1) "v\0"(2) value ... terminator(1)
  return Out{static_cast<Type>(b[4]), std::vector<uint8_t>(b.begin() + 7, b.end() - 1)};
}

// The reader is gone once this returns, so a test that asks whether the value was consumed has to
// build its own reader.
base::Result<reflect::Value> DecodeAs(DecodeTypeFn fn, const In& in, const reflect::Type* t,
                                      DecodeContext dc = {}) {
  auto vr = NewBufferedValueReader(in.type, in.bytes);
  return fn(dc, *vr, t);
}

// Mapping success to a fixed text lets a test compare with "<nil>" and see the real message when
// the comparison fails.
std::string ErrText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

// A wanted outcome: a value, an error text, or ErrCannotTruncate.
struct Want {
  // One double stands in for bool, integer and float results. Integers above 2^53 are exact here
  // only if they happen to be representable, as -2^63 is.
  std::optional<double> value;
  // Empty means that no error text is expected, so an error with an empty message could not be
  // asked for.
  std::string error;
  // Kept apart from the text because the sentinel is matched with base::Is, not by its message.
  bool cannot_truncate = false;
};
Want Val(double v) { return {v, "", false}; }
Want Err(std::string text) { return {std::nullopt, std::move(text), false}; }
const Want kTruncate{std::nullopt, "", true};

// The truncation flag is tested first, then the error text, and only then is the value
// dereferenced, so a Want with neither of the first two must hold a value. The ASSERT macros
// return from this function alone, which lets the caller's loop go on with its next case.
void Check(const base::Result<reflect::Value>& got, const Want& want,
           double (*read)(const reflect::Value&)) {
  if (want.cannot_truncate) {
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrCannotTruncate)) << ErrText(got.error());
  } else if (!want.error.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(ErrText(got.error()), want.error);
  } else {
    ASSERT_TRUE(got.has_value()) << ErrText(got.error());
    // Exact equality on doubles: a NaN result could never match, so no case may expect one as its
    // value.
    EXPECT_EQ(read(*got), *want.value);
  }
}

// One more than INT64_MAX and exactly representable as a double, while INT64_MAX itself rounds up
// to it. That is why the upper bound for a double must exclude this value, whereas -2^63 is still
// allowed.
constexpr double kTwo63 = 9223372036854775808.0;

// A double passes two gates: first it must become an int64, then that integer must fit the target
// kind. The error text tells which gate refused it: 200.0 into int8 reports "200 overflows int8",
// while 2^63 reports an int64 overflow with the double's own text.
TEST(IntDecodeType, ConvertsAndRangeChecks) {
  struct Case {
    const char* name;
    In in;
    const reflect::Type* target;
    bool truncate;
    Want want;
  };
  const auto* i8 = reflect::TypeOf<int8_t>();
  const auto* i16 = reflect::TypeOf<int16_t>();
  const auto* i32 = reflect::TypeOf<int32_t>();
  const auto* i64 = reflect::TypeOf<int64_t>();
  // reflect::Int is a kind of its own beside int64, so it needs its own cases.
  const auto* machine = reflect::TypeOf<reflect::Int>();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Integrality is tested before range. NaN is not integral, so it is a truncation error by
  // default and an int64 overflow only once truncation is allowed. Infinity passes the integrality
  // test and overflows even without truncation. Truncation goes toward zero, so -3.7 gives -3 and
  // not -4. Null and undefined give 0.
  const Case cases[] = {
      {"int8 overflow", I32(300), i8, false, Err("300 overflows int8")},
      {"int8 max", I32(127), i8, false, Val(127)},
      {"int8 min", I32(-128), i8, false, Val(-128)},
      {"int8 under", I32(-129), i8, false, Err("-129 overflows int8")},
      {"int16 overflow", I32(32768), i16, false, Err("32768 overflows int16")},
      {"int32 overflow", I64(int64_t{1} << 31), i32, false, Err("2147483648 overflows int32")},
      {"int64 from int64", I64(INT64_MIN), i64, false, Val(static_cast<double>(INT64_MIN))},
      {"integral double", Dbl(3.0), i32, false, Val(3)},
      {"fraction refused", Dbl(3.5), i32, false, kTruncate},
      {"fraction truncated", Dbl(3.5), i32, true, Val(3)},
      {"negative toward zero", Dbl(-3.7), machine, true, Val(-3)},
      {"2^63 overflows", Dbl(kTwo63), i64, false, Err("9.223372036854776e+18 overflows int64")},
      {"-2^63 fits", Dbl(-kTwo63), i64, false, Val(-kTwo63)},
      {"-1e19 overflows", Dbl(-1e19), i64, false, Err("-1e+19 overflows int64")},
      {"infinity overflows", Dbl(inf), i64, false, Err("+Inf overflows int64")},
      {"NaN cannot truncate", Dbl(nan), i64, false, kTruncate},
      {"NaN truncated overflows", Dbl(nan), i64, true, Err("NaN overflows int64")},
      {"double into int8 range", Dbl(200), i8, false, Err("200 overflows int8")},
      {"true", Bool(true), i16, false, Val(1)},
      {"false", Bool(false), i16, false, Val(0)},
      {"null", NullIn(), machine, false, Val(0)},
      {"undefined", UndefinedIn(), i8, false, Val(0)},
      {"string", Str("1"), i32, false, Err("cannot decode string into an integer type")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeContext dc;
    dc.truncate = c.truncate;
    auto got = DecodeAs(&IntDecodeType, c.in, c.target, dc);
    Check(got, c.want, [](const reflect::Value& v) { return static_cast<double>(v.Int()); });
    // The result has the target kind's base type.
    if (got) {
      EXPECT_EQ(got->type(), c.target);
    }
  }
}

// The integer decoder looks at the target kind only after reading, unlike the boolean decoder
// further down, which refuses first. A caller cannot retry the same value with another decoder
// after this error.
TEST(IntDecodeType, WrongKindIsReportedAfterTheValueIsRead) {
  In in = I32(7);
  auto vr = NewBufferedValueReader(in.type, in.bytes);
  auto got = IntDecodeType({}, *vr, reflect::TypeOf<std::string>());
  ASSERT_FALSE(got.has_value());
  const auto* e = base::As<ValueDecoderError>(got.error());
  ASSERT_NE(e, nullptr);
  // Errors carry the name of the DecodeValue function even when DecodeType was called directly.
  EXPECT_EQ(e->Name(), "IntDecodeValue");
  // The comparison is ordered, so the kinds must be reported in this sequence, with Int last.
  EXPECT_EQ(e->Kinds(), (std::vector<reflect::Kind>{reflect::Kind::kInt8, reflect::Kind::kInt16,
                                                    reflect::Kind::kInt32, reflect::Kind::kInt64,
                                                    reflect::Kind::kInt}));
  EXPECT_TRUE(e->Types().empty());
  EXPECT_EQ(e->Received().type, reflect::TypeOf<std::string>());
  // DecodeType is given a type and no target, so there is nothing settable to report.
  EXPECT_FALSE(e->Received().settable);
  EXPECT_FALSE(vr->ReadInt32().has_value());  // consumed
}

TEST(IntDecodeValue, StoresIntoNamedTypesAndRefusesUnsettableTargets) {
  In in = I32(-5);
  scalartest::Level level = scalartest::Level::kLow;
  auto vr = NewBufferedValueReader(in.type, in.bytes);
  // The int32 -5 is decoded as int16_t, the enum's base type, and then stored into the enum
  // through the settable handle.
  ASSERT_EQ(ErrText(IntDecodeValue({}, *vr, reflect::Value::Of(level))), "<nil>");
  EXPECT_EQ(static_cast<int>(level), -5);

  // A read-only target is refused before anything is read.
  auto vr2 = NewBufferedValueReader(in.type, in.bytes);
  base::Error err = IntDecodeValue({}, *vr2, reflect::Value::OfConst(level));
  const auto* e = base::As<ValueDecoderError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->Received().settable);
  // The fallback 0 differs from the stored -5, so a reader that had already been consumed would
  // fail here.
  EXPECT_EQ(vr2->ReadInt32().value_or(0), -5);
}

// A float32 target must hold the number exactly unless truncation is on; a float64 target takes
// the nearest double without complaint.
TEST(FloatDecodeType, ConvertsAndChecksPrecision) {
  struct Case {
    const char* name;
    In in;
    const reflect::Type* target;
    bool truncate;
    Want want;
  };
  const auto* f32 = reflect::TypeOf<float>();
  const auto* f64 = reflect::TypeOf<double>();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 16777217 is 2^24 + 1, one bit more than a float32 significand holds, so it is refused, or
  // rounded to 16777216 under truncation. 1e300 then becomes infinity and not an error. For
  // float64, 2^53 + 1 silently becomes 2^53 even with truncation off.
  const Case cases[] = {
      {"int32 past float32 precision", I32(16777217), f32, false, kTruncate},
      {"rounded under truncate", I32(16777217), f32, true, Val(16777216)},
      {"0.1 into float32", Dbl(0.1), f32, false, kTruncate},
      {"0.1 into float32 truncated", Dbl(0.1), f32, true, Val(static_cast<double>(0.1f))},
      {"NaN into float32", Dbl(nan), f32, false, kTruncate},
      {"beyond float32 range truncated", Dbl(1e300), f32, true,
       Val(std::numeric_limits<double>::infinity())},
      {"exact float32", Dbl(0.5), f32, false, Val(0.5)},
      {"0.1 into float64", Dbl(0.1), f64, false, Val(0.1)},
      {"int64 nearest double", I64((int64_t{1} << 53) + 1), f64, false, Val(9007199254740992.0)},
      {"true", Bool(true), f64, false, Val(1)},
      {"null", NullIn(), f32, false, Val(0)},
      {"undefined", UndefinedIn(), f64, false, Val(0)},
      {"string", Str("1.5"), f64, false,
       Err("cannot decode string into a float32 or float64 type")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeContext dc;
    dc.truncate = c.truncate;
    auto got = DecodeAs(&FloatDecodeType, c.in, c.target, dc);
    Check(got, c.want, [](const reflect::Value& v) { return v.Float(); });
  }
  auto wrong = DecodeAs(&FloatDecodeType, Dbl(1), reflect::TypeOf<int32_t>());
  ASSERT_FALSE(wrong.has_value());
  ASSERT_NE(base::As<ValueDecoderError>(wrong.error()), nullptr);
  EXPECT_EQ(base::As<ValueDecoderError>(wrong.error())->Name(), "FloatDecodeValue");
}

// Truth is a comparison with zero: NaN differs from zero and is true, while -0.0 equals it and is
// false. The string "true" is not parsed.
TEST(BooleanDecodeType, ReadsNumbersAndBooleans) {
  struct Case {
    const char* name;
    In in;
    Want want;
  };
  const Case cases[] = {
      {"NaN is true", Dbl(std::numeric_limits<double>::quiet_NaN()), Val(1)},
      {"negative zero is false", Dbl(-0.0), Val(0)},
      {"0.5 is true", Dbl(0.5), Val(1)},
      {"int64 zero is false", I64(0), Val(0)},
      {"int32 five is true", I32(5), Val(1)},
      {"boolean", Bool(true), Val(1)},
      {"null", NullIn(), Val(0)},
      {"string", Str("true"), Err("cannot decode string into a boolean")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAs(&BooleanDecodeType, c.in, reflect::TypeOf<bool>());
    Check(got, c.want, [](const reflect::Value& v) { return v.Bool() ? 1.0 : 0.0; });
  }

  // A target of another kind is refused before the value is read.
  In in = Bool(true);
  auto vr = NewBufferedValueReader(in.type, in.bytes);
  auto got = BooleanDecodeType({}, *vr, reflect::TypeOf<int32_t>());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(base::As<ValueDecoderError>(got.error())->Name(), "BooleanDecodeValue");
  // Reading the boolean now still succeeds, which shows that the kind check came before the read.
  EXPECT_EQ(vr->ReadBoolean().value_or(false), true);
}

// The width depends on the kind first and the value second. An Int shrinks to int32 whenever it
// fits, an int64_t only under min_size, and the narrow kinds are int32 in either case.
TEST(IntEncodeValue, ChoosesTheElementWidth) {
  struct Case {
    const char* name;
    reflect::Value v;
    bool min_size;
    Type want_type;
    int64_t want;
  };
  // The four values sit on both sides of each int32 limit: 2147483647 and -2147483648 still fit,
  // 2147483648 and -2147483649 need an int64 element.
  reflect::Int int_max = INT32_MAX, int_min = INT32_MIN, int_over = int64_t{INT32_MAX} + 1,
               int_under = int64_t{INT32_MIN} - 1;
  int64_t five = 5, big = int64_t{1} << 40;
  int8_t small = -1;
  int16_t medium = 300;
  int32_t word = -7;
  const Case cases[] = {
      {"Int fits", reflect::Value::OfConst(int_max), false, TypeInt32, INT32_MAX},
      {"Int min fits", reflect::Value::OfConst(int_min), false, TypeInt32, INT32_MIN},
      {"Int over", reflect::Value::OfConst(int_over), false, TypeInt64, int_over},
      {"Int under", reflect::Value::OfConst(int_under), false, TypeInt64, int_under},
      {"int64", reflect::Value::OfConst(five), false, TypeInt64, 5},
      {"int64 min size", reflect::Value::OfConst(five), true, TypeInt32, 5},
      {"int64 min size too big", reflect::Value::OfConst(big), true, TypeInt64, big},
      {"int8", reflect::Value::OfConst(small), false, TypeInt32, -1},
      {"int16", reflect::Value::OfConst(medium), false, TypeInt32, 300},
      {"int32", reflect::Value::OfConst(word), true, TypeInt32, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeContext ec;
    ec.min_size = c.min_size;
    auto out = Encode(&IntEncodeValue, c.v, ec);
    ASSERT_TRUE(out.has_value()) << ErrText(out.error());
    EXPECT_EQ(out->type, c.want_type);
    std::vector<uint8_t> want;
    if (c.want_type == TypeInt32) {
      bsoncore::AppendInt32(want, static_cast<int32_t>(c.want));
    } else {
      bsoncore::AppendInt64(want, c.want);
    }
    EXPECT_EQ(out->bytes, want);
  }
  // Unsigned kinds are refused even when the value, here 1, would fit.
  uint32_t unsigned_value = 1;
  auto refused = Encode(&IntEncodeValue, reflect::Value::OfConst(unsigned_value));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::As<ValueEncoderError>(refused.error())->Name(), "IntEncodeValue");
  // An empty handle has no type to look at and must give an error like any other wrong kind.
  EXPECT_FALSE(Encode(&IntEncodeValue, reflect::Value()).has_value());
}

TEST(FloatEncodeValue, WidensFloat32Exactly) {
  float f = 0.1f;
  auto out = Encode(&FloatEncodeValue, reflect::Value::OfConst(f));
  ASSERT_TRUE(out.has_value());
  std::vector<uint8_t> want;
  // Widening 0.1f gives about 0.10000000149, not the double 0.1. The expected bytes must therefore
  // start from the float literal.
  bsoncore::AppendDouble(want, static_cast<double>(0.1f));
  EXPECT_EQ(out->type, TypeDouble);
  EXPECT_EQ(out->bytes, want);
  bool b = true;
  auto bool_out = Encode(&BooleanEncodeValue, reflect::Value::OfConst(b));
  ASSERT_TRUE(bool_out.has_value());
  EXPECT_EQ(bool_out->type, TypeBoolean);
  EXPECT_FALSE(Encode(&FloatEncodeValue, reflect::Value::OfConst(b)).has_value());
}

// The spelling decides the type, not the numeric value: "42" is an integer but "42.0" and "1e3"
// are doubles. "9223372036854775808" is one past INT64_MAX, so it falls back to a double, which
// holds 2^63 exactly. min_size narrows "42" to int32.
TEST(JSONNumber, EncodesIntegersAndDoubles) {
  struct Case {
    std::string text;
    bool min_size;
    Type want_type;
    double want;
  };
  const Case cases[] = {
      {"42", false, TypeInt64, 42},     {"42", true, TypeInt32, 42},
      {"-7", false, TypeInt64, -7},     {"42.0", false, TypeDouble, 42},
      {"1e3", false, TypeDouble, 1000}, {"9223372036854775808", false, TypeDouble, kTwo63},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JSONNumber n{c.text};
    EncodeContext ec;
    ec.min_size = c.min_size;
    auto out = Encode(&JSONNumberEncodeValue, reflect::Value::OfConst(n), ec);
    ASSERT_TRUE(out.has_value()) << ErrText(out.error());
    EXPECT_EQ(out->type, c.want_type);
    std::vector<uint8_t> want;
    if (c.want_type == TypeInt32) bsoncore::AppendInt32(want, static_cast<int32_t>(c.want));
    if (c.want_type == TypeInt64) bsoncore::AppendInt64(want, static_cast<int64_t>(c.want));
    if (c.want_type == TypeDouble) bsoncore::AppendDouble(want, c.want);
    EXPECT_EQ(out->bytes, want);
  }
  // "abc" is no number at all, while "1e400" is well formed but beyond the range of a double. Both
  // end as a NumError, and neither is written as infinity.
  for (const char* bad : {"abc", "1e400"}) {
    SCOPED_TRACE(bad);
    JSONNumber n{bad};
    auto out = Encode(&JSONNumberEncodeValue, reflect::Value::OfConst(n));
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(base::As<base::NumError>(out.error()), nullptr) << ErrText(out.error());
  }
}

// Doubles are written without an exponent, so 1e21 comes out as 22 digits, and the sign of -0.0 is
// kept. Infinity becomes "-Inf", which is not valid JSON number text. Null gives the empty text,
// not "0".
TEST(JSONNumber, DecodesNumbersToText) {
  struct Case {
    const char* name;
    In in;
    std::string want;
  };
  const Case cases[] = {
      {"1e21", Dbl(1e21), "1000000000000000000000"},
      {"0.1", Dbl(0.1), "0.1"},
      {"negative zero", Dbl(-0.0), "-0"},
      {"infinity", Dbl(-std::numeric_limits<double>::infinity()), "-Inf"},
      {"int32", I32(-5), "-5"},
      {"int64", I64(INT64_MAX), "9223372036854775807"},
      {"null", NullIn(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAs(&JSONNumberDecodeType, c.in, reflect::TypeOf<JSONNumber>());
    ASSERT_TRUE(got.has_value()) << ErrText(got.error());
    EXPECT_EQ(got->As<JSONNumber>()->text, c.want);
  }
  auto refused = DecodeAs(&JSONNumberDecodeType, Str("1"), reflect::TypeOf<JSONNumber>());
  EXPECT_EQ(ErrText(refused.error()), "cannot decode string into a json.Number");
}

// A string is tried as 24 hex digits and otherwise taken as 12 raw bytes. Any other string fails
// with the length message, which is why 24 characters that are not hex are reported as a wrong
// length and not as bad hex.
TEST(ObjectIDDecodeType, AcceptsHexTwelveByteTextsAndIdentifiers) {
  const ObjectID hex_oid = *ObjectIDFromHex("5f2d0c1e9b1e8a0012345678");
  ObjectID raw_oid;
  // Copies exactly the 12 characters and leaves out the literal's closing NUL.
  std::memcpy(raw_oid.data(), "abcdefghijkl", 12);
  ObjectID hexlike;
  // These 12 characters are also valid hex digits, yet they must be kept as raw bytes and not
  // decoded into six.
  std::memcpy(hexlike.data(), "0123456789ab", 12);
  struct Case {
    const char* name;
    In in;
    // Empty when the case expects the error text instead.
    std::optional<ObjectID> want;
    std::string error;
  };
  const Case cases[] = {
      {"24 hex digits", Str("5f2d0c1e9b1e8a0012345678"), hex_oid, ""},
      {"12 bytes", Str("abcdefghijkl"), raw_oid, ""},
      {"12 hex characters are bytes", Str("0123456789ab"), hexlike, ""},
      {"24 characters, not hex", Str("zzzzzzzzzzzzzzzzzzzzzzzz"), std::nullopt,
       "an ObjectID string must be exactly 12 bytes long (got 24)"},
      {"identifier", Oid(hex_oid), hex_oid, ""},
      {"null", NullIn(), ObjectID(), ""},
      {"int32", I32(1), std::nullopt, "cannot decode 32-bit integer into an ObjectID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAs(&ObjectIDDecodeType, c.in, reflect::TypeOf<ObjectID>());
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << ErrText(got.error());
      EXPECT_EQ(*got->As<ObjectID>(), *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(ErrText(got.error()), c.error);
    }
  }
}

TEST(TextTypeDecoders, SymbolsJavaScriptAndBinarySubtypes) {
  const auto* sym = reflect::TypeOf<Symbol>();
  // The old binary subtype is accepted as text, and the result must be just "hi", without the
  // inner length.
  auto from_old_binary = DecodeAs(&SymbolDecodeType, Bin(0x02, {'h', 'i'}), sym);
  ASSERT_TRUE(from_old_binary.has_value()) << ErrText(from_old_binary.error());
  EXPECT_EQ(from_old_binary->As<Symbol>()->symbol, "hi");
  EXPECT_EQ(DecodeAs(&SymbolDecodeType, Str("s"), sym)->As<Symbol>()->symbol, "s");

  // Subtype 4 is neither 0x00 nor 0x02, so the bytes are not treated as text. The typed error
  // keeps the subtype and the target name apart from the message, so a caller need not parse it.
  auto uuid = DecodeAs(&SymbolDecodeType, Bin(0x04, {1, 2}), sym);
  ASSERT_FALSE(uuid.has_value());
  const auto* e = base::As<DecodeBinaryError>(uuid.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->subtype(), 4);
  EXPECT_EQ(e->type_name(), "Symbol");
  EXPECT_EQ(ErrText(uuid.error()),
            "only binary values with subtype 0x00 or 0x02 can be decoded into Symbol, but got "
            "subtype 4");

  // A symbol can be decoded from a plain string, but JavaScript cannot.
  auto js = DecodeAs(&JavaScriptDecodeType, Str("x()"), reflect::TypeOf<JavaScript>());
  EXPECT_EQ(ErrText(js.error()), "cannot decode string into a JavaScript");
}

TEST(BinaryAndVector, DecodeFromBinaryOnly) {
  auto null_binary = DecodeAs(&BinaryDecodeType, NullIn(), reflect::TypeOf<Binary>());
  ASSERT_TRUE(null_binary.has_value());
  EXPECT_EQ(*null_binary->As<Binary>(), Binary{});
  auto uuid = DecodeAs(&BinaryDecodeType, Bin(0x04, {9}), reflect::TypeOf<Binary>());
  // Decoding into Binary keeps the subtype; the text restriction to 0x00 and 0x02 does not apply
  // here.
  EXPECT_EQ(*uuid->As<Binary>(), (Binary{0x04, {9}}));

  const auto* vec = reflect::TypeOf<Vector>();
  // For Binary, null is the empty value with subtype 0. Vector has no such reading of null and
  // refuses it with the same text as a real subtype 0 binary.
  EXPECT_EQ(ErrText(DecodeAs(&VectorDecodeType, NullIn(), vec).error()), "not a vector");
  EXPECT_EQ(ErrText(DecodeAs(&VectorDecodeType, Bin(0, {1}), vec).error()), "not a vector");
  // The message names Binary, not Vector, so code that matches on this text must not expect the
  // target's own name.
  EXPECT_EQ(ErrText(DecodeAs(&VectorDecodeType, Str("v"), vec).error()),
            "cannot decode string into a Binary");

  // A vector round-trips through its subtype-9 form; the zero vector has none and writes nothing.
  const int8_t elems[] = {1, -2, 3};
  Vector v = NewVector(std::span<const int8_t>(elems));
  auto out = Encode(&VectorEncodeValue, reflect::Value::OfConst(v));
  ASSERT_TRUE(out.has_value()) << ErrText(out.error());
  EXPECT_EQ(out->type, TypeBinary);
  // The bytes cut out of the document are used as they are, so this checks the encoder and the
  // decoder against each other and not against fixed bytes.
  auto back = DecodeAs(&VectorDecodeType, In{TypeBinary, out->bytes}, vec);
  ASSERT_TRUE(back.has_value()) << ErrText(back.error());
  EXPECT_EQ(*back->As<Vector>(), v);
  // A default Vector has no valid element type to write, so encoding it is an error and not an
  // empty binary.
  Vector zero;
  EXPECT_EQ(ErrText(Encode(&VectorEncodeValue, reflect::Value::OfConst(zero)).error()),
            "invalid Vector data type: 0");
}

// Encodes `value` with `enc`, decodes the bytes with `dec`, and checks the value comes back; also
// that null decodes to T{}.
template <class T>
void RoundTrip(const T& value, EncodeFn enc, DecodeFn dec, Type want_type) {
  auto out = Encode(enc, reflect::Value::OfConst(value));
  ASSERT_TRUE(out.has_value()) << ErrText(out.error());
  // For types without content, such as MinKey, the equality checks below hold trivially, so this
  // type check is the one that tells their encoders apart.
  EXPECT_EQ(out->type, want_type);
  T got{};
  auto vr = NewBufferedValueReader(out->type, out->bytes);
  ASSERT_EQ(ErrText(dec({}, *vr, reflect::Value::Of(got))), "<nil>");
  EXPECT_TRUE(got == value);

  // Starts from the sample and not from T{}, so a decoder that leaves its target untouched on null
  // is caught whenever the sample differs from the zero value.
  T from_null = value;
  auto null_reader = NewBufferedValueReader(TypeNull, {});
  ASSERT_EQ(ErrText(dec({}, *null_reader, reflect::Value::Of(from_null))), "<nil>");
  EXPECT_TRUE(from_null == T{});
}

// Every block passes a matching encoder, decoder and BSON type. A fatal failure inside RoundTrip
// returns from that call only, so the remaining types are still checked, and the scoped trace
// names the one that failed.
TEST(ValueTypeCodecs, RoundTripAndNullGivesTheZeroValue) {
  {
    SCOPED_TRACE("DateTime");
    // A negative count is a moment before 1970 and must keep its sign.
    RoundTrip(DateTime(-1234), &DateTimeEncodeValue, &DateTimeDecodeValue, TypeDateTime);
  }
  {
    SCOPED_TRACE("Regex");
    RoundTrip(Regex{"^a.*", "im"}, &RegexEncodeValue, &RegexDecodeValue, TypeRegex);
  }
  {
    SCOPED_TRACE("DBPointer");
    RoundTrip(DBPointer{"db.coll", *ObjectIDFromHex("5f2d0c1e9b1e8a0012345678")},
              &DBPointerEncodeValue, &DBPointerDecodeValue, TypeDBPointer);
  }
  {
    SCOPED_TRACE("Timestamp");
    RoundTrip(Timestamp{7, 9}, &TimestampEncodeValue, &TimestampDecodeValue, TypeTimestamp);
  }
  {
    SCOPED_TRACE("Decimal128");
    RoundTrip(Decimal128(0x3040000000000000, 15), &Decimal128EncodeValue, &Decimal128DecodeValue,
              TypeDecimal128);
  }
  {
    SCOPED_TRACE("Binary");
    RoundTrip(Binary{0x80, {1, 2, 3}}, &BinaryEncodeValue, &BinaryDecodeValue, TypeBinary);
  }
  {
    SCOPED_TRACE("JavaScript");
    RoundTrip(JavaScript{"f()"}, &JavaScriptEncodeValue, &JavaScriptDecodeValue, TypeJavaScript);
  }
  {
    SCOPED_TRACE("Symbol");
    RoundTrip(Symbol{"sym"}, &SymbolEncodeValue, &SymbolDecodeValue, TypeSymbol);
  }
  {
    SCOPED_TRACE("MinKey");
    RoundTrip(MinKey{}, &MinKeyEncodeValue, &MinKeyDecodeValue, TypeMinKey);
  }
  {
    SCOPED_TRACE("MaxKey");
    RoundTrip(MaxKey{}, &MaxKeyEncodeValue, &MaxKeyDecodeValue, TypeMaxKey);
  }
  {
    SCOPED_TRACE("Undefined");
    RoundTrip(Undefined{}, &UndefinedEncodeValue, &UndefinedDecodeValue, TypeUndefined);
  }
  {
    SCOPED_TRACE("Null");
    RoundTrip(Null{}, &NullEncodeValue, &NullDecodeValue, TypeNull);
  }
  {
    SCOPED_TRACE("URL");
    // The sample has user, host with port, path, query and fragment, so losing any one of them in
    // the text form would break the comparison.
    RoundTrip(*base::URL::Parse("https://u@h:1/p?q=1#f"), &URLEncodeValue, &URLDecodeValue,
              TypeString);
  }
  // Undefined also gives the zero Decimal128, both words 0.
  auto d = DecodeAs(&Decimal128DecodeType, UndefinedIn(), reflect::TypeOf<Decimal128>());
  ASSERT_TRUE(d.has_value());
  // Compares the raw words because decimal zero has many encodings, one for each exponent; only
  // the all-zero one is wanted here.
  EXPECT_EQ(d->As<Decimal128>()->GetBytes(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(TimestampCodec, WritesTheIncrementBeforeTheSeconds) {
  // On the wire a timestamp is one little-endian 64-bit word: the increment in the low half, the
  // seconds in the high half.
  Timestamp ts{0x01020304, 0x0A0B0C0D};
  // All eight bytes differ, so swapped halves and a wrong byte order would both show. With the
  // halves swapped the output would begin with 04 03 02 01 in place of 0D 0C 0B 0A.
  auto out = Encode(&TimestampEncodeValue, reflect::Value::OfConst(ts));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->bytes, (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0A, 0x04, 0x03, 0x02, 0x01}));
  auto back =
      DecodeAs(&TimestampDecodeType, In{TypeTimestamp, out->bytes}, reflect::TypeOf<Timestamp>());
  // Checked field by field, since an encoder and decoder that both swapped the halves would still
  // agree with each other.
  EXPECT_EQ(back->As<Timestamp>()->T, 0x01020304u);
  EXPECT_EQ(back->As<Timestamp>()->I, 0x0A0B0C0Du);
  // And the decoded order is the type's own: by seconds first.
  EXPECT_TRUE((Timestamp{2, 0}).After(Timestamp{1, 0xFFFFFFFF}));
}

TEST(ValueTypeCodecs, RefusedTargetsAndTypesLeaveTheReaderAlone) {
  DateTime dt;
  // An unsettable target: nothing is read.
  In in = Str("x");
  // The same reader goes through both refusals below and is read last. If either one had consumed
  // the string, that final read would give "" instead of "x".
  auto vr = NewBufferedValueReader(in.type, in.bytes);
  base::Error err = DateTimeDecodeValue({}, *vr, reflect::Value::OfConst(dt));
  const auto* e = base::As<ValueDecoderError>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "DateTimeDecodeValue");
  EXPECT_EQ(e->Types(), std::vector<const reflect::Type*>{reflect::TypeOf<DateTime>()});
  // An unaccepted BSON type: the reader still stands on it.
  EXPECT_EQ(ErrText(DateTimeDecodeValue({}, *vr, reflect::Value::Of(dt))),
            "cannot decode string into a DateTime");
  EXPECT_EQ(vr->ReadString().value_or(""), "x");

  // An exact-type decoder refuses another type without reading.
  auto vr2 = NewBufferedValueReader(in.type, in.bytes);
  // The type check comes before the BSON type check: the error is a ValueDecoderError about the
  // target, although a string could not be decoded into a Regex either.
  auto wrong = RegexDecodeType({}, *vr2, reflect::TypeOf<std::string>());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(base::As<ValueDecoderError>(wrong.error())->Name(), "RegexDecodeValue");
  EXPECT_EQ(vr2->ReadString().value_or(""), "x");

  // Encoders take exactly their type.
  int64_t millis = 5;
  // A plain int64_t is not accepted in place of a DateTime, even though both can carry a
  // millisecond count.
  auto refused = Encode(&DateTimeEncodeValue, reflect::Value::OfConst(millis));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(base::As<ValueEncoderError>(refused.error())->Name(), "DateTimeEncodeValue");
}

TEST(URLCodec, ParsesStringsAndPassesParseErrorsOn) {
  auto got = DecodeAs(&URLDecodeType, Str("quarro://a:1,b:2/db?x=y"), reflect::TypeOf<base::URL>());
  ASSERT_TRUE(got.has_value()) << ErrText(got.error());
  // A host list separated by commas stays whole in Host; splitting it is left to the caller.
  EXPECT_EQ(got->As<base::URL>()->Host, "a:1,b:2");
  auto bad = DecodeAs(&URLDecodeType, Str("http://h/%zz"), reflect::TypeOf<base::URL>());
  // The parser's message arrives unchanged, with no prefix from the codec.
  EXPECT_EQ(ErrText(bad.error()), "parse \"http://h/%zz\": invalid URL escape \"%zz\"");
  auto refused = DecodeAs(&URLDecodeType, I32(1), reflect::TypeOf<base::URL>());
  // A wrong BSON type is reported in the codec's own words, so it can be told from a string that
  // failed to parse.
  EXPECT_EQ(ErrText(refused.error()), "cannot decode 32-bit integer into a url.URL");
}

}  // namespace scalar_codecs_test
}  // namespace quarro::bson
