/*
 * Checks the text, unsigned integer, time and byte list codecs one at a time, then the registry
 * that hands them out. Encoding tests write a value into a one-element document and cut the
 * element's type and payload back out. Decoding tests go the other way: a helper builds a type and
 * payload pair, and a buffered reader feeds it to the codec. Most tests walk a table of cases in
 * which an empty expected value means that decoding must fail with the listed error. The tests
 * share no state, so they can run in any order.
 */
#include "quarro-driver/bson/string_codecs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "base/time.h"
#include "quarro-driver/bson/default_registry.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/scalar_codecs.h"
#include "quarro-driver/bson/value_reader.h"
#include "quarro-driver/bson/value_writer.h"
#include "quarro-driver/bsoncore/append.h"

namespace stringtest {
// A named text type and a named byte list.
struct Label : std::string {};
// Label is a type of its own but still of kind string. StringCodec goes by the kind, so it accepts
// a Label both as a source and as a target.
TANDRY_NAMED(Label, "stringtest.Label");
struct Blob : std::vector<uint8_t> {};
// Blob has the same contents as a std::vector<uint8_t> but is a different type. ByteSliceCodec
// compares the exact type, so it refuses a Blob, and the registry finds no encoder for it.
TANDRY_NAMED(Blob, "stringtest.Blob");
}  // namespace stringtest

namespace quarro::bson {
namespace string_codecs_test {

// One BSON value without its surroundings: the type is kept beside the payload because
// NewBufferedValueReader takes the two separately. No key and no document length are included.
struct In {
  Type type;
  std::vector<uint8_t> bytes;
};

// The appender's type is deduced from its address, so it has to be a function without overloads
// that takes the buffer and one value. Appenders with two values, as in Bin and TS, do not fit
// this call, and those helpers fill the In themselves.
template <class Append, class V>
In Make(Type t, Append append, const V& v) {
  In in{t, {}};
  append(in.bytes, v);
  return in;
}
In I32(int32_t v) { return Make(TypeInt32, &bsoncore::AppendInt32, v); }
In I64(int64_t v) { return Make(TypeInt64, &bsoncore::AppendInt64, v); }
In Dbl(double v) { return Make(TypeDouble, &bsoncore::AppendDouble, v); }
In Bool(bool v) { return Make(TypeBoolean, &bsoncore::AppendBoolean, v); }
In Str(std::string_view s) { return Make(TypeString, &bsoncore::AppendString, s); }
In Sym(std::string_view s) { return Make(TypeSymbol, &bsoncore::AppendSymbol, s); }
In JS(std::string_view s) { return Make(TypeJavaScript, &bsoncore::AppendJavaScript, s); }
In DT(int64_t ms) { return Make(TypeDateTime, &bsoncore::AppendDateTime, ms); }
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
// TimeCodec uses t as seconds and drops i: TS(10, 5) decodes to the instant 10 seconds after the
// epoch.
In TS(uint32_t t, uint32_t i) {
  In in{TypeTimestamp, {}};
  bsoncore::AppendTimestamp(in.bytes, t, i);
  return in;
}
// A BSON null has no payload, so the type alone describes it.
In NullIn() { return {TypeNull, {}}; }

struct Out {
  Type type;
  std::vector<uint8_t> bytes;
};

// Runs the encoder on the value of an element named "v", since the writer is opened here as a
// document. An encoder error is returned at once, and the half-written document goes away with the
// local writer.
base::Result<Out> Encode(const ValueEncoder& enc, const reflect::Value& v, EncodeContext ec = {}) {
  BinaryValueWriter w;
  auto dw = w.WriteDocument();
  auto vw = (*dw)->WriteDocumentElement("v");
  if (base::Error err = enc.EncodeValue(ec, **vw, v)) return std::unexpected(err);
  if (base::Error err = (*dw)->WriteDocumentEnd()) return std::unexpected(err);
  std::span<const uint8_t> b = w.Bytes();
  // The document starts with a 4-byte length, so the element type is at offset 4. The key "v" and
  // its zero byte take offsets 5 and 6, and the payload begins at 7. The last byte is the
  // document's terminator and is left off. A longer key would shift the 7.
  return Out{static_cast<Type>(b[4]), std::vector<uint8_t>(b.begin() + 7, b.end() - 1)};
}

// Goes through DecodeType, so the codec creates the result itself. Tests that care about an
// existing target, such as what remains in it after a failure, call DecodeValue directly instead.
base::Result<reflect::Value> DecodeAs(const TypeDecoder& dec, const In& in, const reflect::Type* t,
                                      DecodeContext dc = {}) {
  auto vr = NewBufferedValueReader(in.type, in.bytes);
  return dec.DecodeType(dc, *vr, t);
}

// Turns success into the text "<nil>", so one string comparison covers both outcomes and a failing
// assertion prints the actual message.
std::string ErrText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

std::vector<uint8_t> Int32Bytes(int32_t v) {
  std::vector<uint8_t> b;
  bsoncore::AppendInt32(b, v);
  return b;
}
std::vector<uint8_t> Int64Bytes(int64_t v) {
  std::vector<uint8_t> b;
  bsoncore::AppendInt64(b, v);
  return b;
}

TEST(UintCodec, EncodesToTheSmallestAllowedWidth) {
  struct Case {
    const char* name;
    reflect::Value v;
    bool min_size;
    bool codec_min_size;
    Type want_type;
    int64_t want;
  };
  // Both narrow values exceed the signed range of their own width (127 and 32767), so a
  // sign-extending read would show up as a negative number.
  uint8_t u8 = 200;
  uint16_t u16 = 60000;
  // 4000000000 fits uint32 but is larger than the int32 maximum of 2147483647, so it needs int64
  // even when minimum size is asked for.
  uint32_t u32 = 4000000000u, small32 = 5;
  reflect::Uint machine = 7;
  uint64_t u64 = 5;
  // The two flags are varied separately. The codec's own flag shrinks the uint32 value 5 to int32
  // but leaves the uint64 value 5 as int64; the context's min_size shrinks the uint64 as well.
  const Case cases[] = {
      {"uint8", reflect::Value::OfConst(u8), false, false, TypeInt32, 200},
      {"uint16", reflect::Value::OfConst(u16), false, false, TypeInt32, 60000},
      {"uint32 past int32", reflect::Value::OfConst(u32), false, false, TypeInt64, 4000000000},
      {"uint32 past int32, min size", reflect::Value::OfConst(u32), true, false, TypeInt64,
       4000000000},
      {"uint", reflect::Value::OfConst(machine), false, false, TypeInt64, 7},
      {"uint, min size", reflect::Value::OfConst(machine), true, false, TypeInt32, 7},
      {"uint32, codec min size", reflect::Value::OfConst(small32), false, true, TypeInt32, 5},
      {"uint64 ignores the codec flag", reflect::Value::OfConst(u64), false, true, TypeInt64, 5},
      {"uint64, context min size", reflect::Value::OfConst(u64), true, false, TypeInt32, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EncodeContext ec;
    ec.min_size = c.min_size;
    auto out = Encode(UintCodec(c.codec_min_size), c.v, ec);
    ASSERT_TRUE(out.has_value()) << ErrText(out.error());
    EXPECT_EQ(out->type, c.want_type);
    // Comparing payload bytes as well as the type catches a value written at the wrong width: 7 is
    // four bytes as int32 and eight as int64.
    EXPECT_EQ(out->bytes, c.want_type == TypeInt32 ? Int32Bytes(static_cast<int32_t>(c.want))
                                                   : Int64Bytes(c.want));
  }
  // 2^63 is one more than INT64_MAX, the smallest uint64 value that BSON's widest integer cannot
  // hold.
  uint64_t too_big = uint64_t{1} << 63;
  EXPECT_EQ(ErrText(Encode(UintCodec(), reflect::Value::OfConst(too_big)).error()),
            "9223372036854775808 overflows int64");
  int32_t signed_value = 1;
  auto refused = Encode(UintCodec(), reflect::Value::OfConst(signed_value));
  ASSERT_FALSE(refused.has_value());
  // base::As gives a null pointer when the error is of another type, so the pointer is checked
  // before its members are used.
  const auto* e = base::As<ValueEncoderError>(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Name(), "UintEncodeValue");
  // The vectors are compared in order, so reordering the codec's list of kinds breaks this check,
  // even with the same kinds in it.
  EXPECT_EQ(e->Kinds(), (std::vector<reflect::Kind>{reflect::Kind::kUint8, reflect::Kind::kUint16,
                                                    reflect::Kind::kUint32, reflect::Kind::kUint64,
                                                    reflect::Kind::kUint}));
}

TEST(UintCodec, DecodesAndRangeChecks) {
  struct Case {
    const char* name;
    In in;
    const reflect::Type* target;
    bool truncate;
    // A value means success with that result; nullopt means failure, and then `error` decides
    // which check runs.
    std::optional<uint64_t> want;
    std::string error;  // "truncate" for ErrCannotTruncate
  };
  const auto* u8 = reflect::TypeOf<uint8_t>();
  const auto* u16 = reflect::TypeOf<uint16_t>();
  const auto* u32 = reflect::TypeOf<uint32_t>();
  const auto* u64 = reflect::TypeOf<uint64_t>();
  const auto* machine = reflect::TypeOf<reflect::Uint>();
  // Doubles go through int64 before the target's range is checked. 1e19 would fit uint64 but not
  // int64, so the message names int64. With truncation -0.5 becomes 0 and is accepted, while -1.0
  // has no fraction to drop, stays negative and is refused. 4294967295 and 4294967296 sit on
  // either side of the uint32 limit.
  const Case cases[] = {
      {"negative into uint8", I32(-1), u8, false, std::nullopt, "-1 overflows uint8"},
      {"uint8 max", I32(255), u8, false, 255, ""},
      {"int64 into uint16", I64(70000), u16, false, std::nullopt, "70000 overflows uint16"},
      {"uint32 max", I64(4294967295), u32, false, 4294967295u, ""},
      {"uint32 over", I64(4294967296), u32, false, std::nullopt, "4294967296 overflows uint32"},
      {"uint64 negative", I64(-2), u64, false, std::nullopt, "-2 overflows uint64"},
      {"uint64 int64 max", I64(INT64_MAX), u64, false, uint64_t{INT64_MAX}, ""},
      {"integral double", Dbl(3.0), u16, false, 3, ""},
      {"fraction", Dbl(3.5), u16, false, std::nullopt, "truncate"},
      {"fraction truncated", Dbl(3.5), u16, true, 3, ""},
      {"small negative truncated to zero", Dbl(-0.5), machine, true, 0, ""},
      {"minus one", Dbl(-1.0), machine, false, std::nullopt, "-1 overflows uint"},
      {"1e19", Dbl(1e19), u64, false, std::nullopt, "1e+19 overflows int64"},
      {"true", Bool(true), u8, false, 1, ""},
      {"null", NullIn(), u32, false, 0, ""},
      {"string", Str("1"), u32, false, std::nullopt, "cannot decode string into an integer type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeContext dc;
    dc.truncate = c.truncate;
    auto got = DecodeAs(UintCodec(), c.in, c.target, dc);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << ErrText(got.error());
      EXPECT_EQ(got->Uint(), *c.want);
      // Type descriptors are compared by address: the result must carry the requested type, not
      // just a number that happens to match.
      EXPECT_EQ(got->type(), c.target);
    } else if (c.error == "truncate") {
      // This failure is identified by the error value ErrCannotTruncate, so the test does not
      // depend on its wording.
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), ErrCannotTruncate)) << ErrText(got.error());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(ErrText(got.error()), c.error);
    }
  }

  // The kind is checked after the value has been read.
  In in = I32(1);
  auto vr = NewBufferedValueReader(in.type, in.bytes);
  auto wrong = UintCodec().DecodeType({}, *vr, reflect::TypeOf<int32_t>());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(base::As<ValueDecoderError>(wrong.error())->Name(), "UintDecodeValue");
  // The failed DecodeType has already consumed the 1, so a second read finds nothing. If the kind
  // were checked first, this read would succeed.
  EXPECT_FALSE(vr->ReadInt32().has_value());

  // DecodeValue stores into the target's own width.
  uint16_t target = 0;
  // 65535 is the largest uint16, so it passes the range check and fills both bytes of the target.
  In v = I32(65535);
  auto vr2 = NewBufferedValueReader(v.type, v.bytes);
  ASSERT_EQ(ErrText(UintCodec().DecodeValue({}, *vr2, reflect::Value::Of(target))), "<nil>");
  EXPECT_EQ(target, 65535);
}

TEST(TimeCodec, DecodesEachAcceptedType) {
  struct Case {
    const char* name;
    In in;
    std::optional<base::Time> want;
    std::string error;
  };
  // 1500 ms is 1 second and 500'000'000 ns, and -1 ms falls in the last second of 1969. The +01:00
  // offset is subtracted, so 03:04:05 becomes 02:04:05 UTC. An int64 counts as milliseconds, but
  // an int32 is refused.
  const Case cases[] = {
      {"datetime", DT(1500), base::Time::Unix(1, 500'000'000), ""},
      {"negative datetime", DT(-1), base::Time::Date(1969, 12, 31, 23, 59, 59, 999'000'000), ""},
      {"int64 milliseconds", I64(1500), base::Time::Unix(1, 500'000'000), ""},
      {"timestamp seconds", TS(10, 5), base::Time::Unix(10, 0), ""},
      {"text with offset", Str("2020-01-02T03:04:05.123456+01:00"),
       base::Time::Date(2020, 1, 2, 2, 4, 5, 123'456'000), ""},
      {"text with comma fraction", Str("2020-01-02T03:04:05,5Z"),
       base::Time::Date(2020, 1, 2, 3, 4, 5, 500'000'000), ""},
      {"null", NullIn(), base::Time(), ""},
      {"bad text", Str("2020-13-02T03:04:05Z"), std::nullopt,
       "parsing time \"2020-13-02T03:04:05Z\": month out of range"},
      {"int32", I32(1), std::nullopt, "cannot decode 32-bit integer into a base.Time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeAs(TimeCodec(), c.in, reflect::TypeOf<base::Time>());
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << ErrText(got.error());
      EXPECT_EQ(*got->As<base::Time>(), *c.want) << got->As<base::Time>()->String();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(ErrText(got.error()), c.error);
    }
  }
  // Asking for a local reading keeps the instant (base::Time has no zones).
  DecodeContext local;
  local.use_local_time_zone = true;
  EXPECT_EQ(
      *DecodeAs(TimeCodec(), DT(1500), reflect::TypeOf<base::Time>(), local)->As<base::Time>(),
      base::Time::Unix(1, 500'000'000));
}

TEST(TimeCodec, EncodesMillisecondsFlooringSubMillisecondParts) {
  struct Case {
    const char* name;
    base::Time t;
    int64_t want;
  };
  // The cases before the epoch tell flooring from plain division: -0.5 ms must become -1, where
  // rounding toward zero would give 0. In the last case 6'000'000 ns supplies the final 006 of the
  // millisecond count.
  const Case cases[] = {
      {"1.9 ms after the epoch", base::Time::Unix(0, 1'900'000), 1},
      {"0.5 ms before the epoch", base::Time::Unix(0, -500'000), -1},
      {"one second before", base::Time::Unix(-1, 0), -1000},
      {"2020", base::Time::Date(2020, 1, 2, 3, 4, 5, 6'000'000), 1577934245006},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Encode(TimeCodec(), reflect::Value::OfConst(c.t));
    ASSERT_TRUE(out.has_value()) << ErrText(out.error());
    EXPECT_EQ(out->type, TypeDateTime);
    EXPECT_EQ(out->bytes, Int64Bytes(c.want));
  }
  // An instant whose millisecond count does not fit in 64 bits is refused, not wrapped.
  base::Time far = base::Time::Date(400'000'000, 1, 1);
  // The year 400'000'000 lies about 1.26e19 ms after the epoch, past the int64 maximum of about
  // 9.22e18, although its count of seconds still fits.
  auto out = Encode(TimeCodec(), reflect::Value::OfConst(far));
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(ErrText(out.error()).find("overflows int64"), std::string::npos)
      << ErrText(out.error());
}

TEST(StringCodec, DecodesTextLikeValues) {
  const ObjectID oid = *ObjectIDFromHex("5f2d0c1e9b1e8a0012345678");
  struct Case {
    const char* name;
    In in;
    bool hex_ids;
    std::optional<std::string> want;
    std::string error;
  };
  // The byte 0xff is not valid UTF-8 and must come through unchanged. Its literal is split because
  // a hex escape takes in every hex digit that follows, so "\xffa" would be read as one escape.
  const Case cases[] = {
      {"string", Str("héllo"), false, "héllo", ""},
      {"symbol", Sym("sym"), false, "sym", ""},
      {"generic binary, bytes unchecked", Bin(0x00, {0xff, 'a'}), false,
       std::string("\xff"
                   "a"),
       ""},
      {"old binary", Bin(0x02, {'o', 'k'}), false, "ok", ""},
      {"uuid binary", Bin(0x04, {1}), false, std::nullopt,
       "only binary values with subtype 0x00 or 0x02 can be decoded into string, but got subtype "
       "4"},
      {"object id without the flag", Oid(oid), false, std::nullopt,
       "decoding an object ID into a string is not supported by default (set "
       "Decoder.ObjectIDAsHexString to enable decoding as a hexadecimal string)"},
      {"object id as hex", Oid(oid), true, "5f2d0c1e9b1e8a0012345678", ""},
      {"null", NullIn(), false, "", ""},
      {"javascript", JS("f()"), false, std::nullopt, "cannot decode javascript into a string type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeContext dc;
    dc.object_id_as_hex_string = c.hex_ids;
    stringtest::Label label;
    // Starting from "old" makes two things visible: null has to replace the text with an empty
    // one, and a failed decode has to leave it alone.
    label.assign("old");
    auto vr = NewBufferedValueReader(c.in.type, c.in.bytes);
    base::Error err = StringCodec().DecodeValue(dc, *vr, reflect::Value::Of(label));
    if (c.want) {
      ASSERT_EQ(ErrText(err), "<nil>");
      EXPECT_EQ(static_cast<const std::string&>(label), *c.want);
    } else {
      EXPECT_EQ(ErrText(err), c.error);
      EXPECT_EQ(static_cast<const std::string&>(label), "old");  // unchanged
    }
  }
  // Without the flag the identifier is left unread.
  In id = Oid(oid);
  auto vr = NewBufferedValueReader(id.type, id.bytes);
  std::string s;
  EXPECT_NE(ErrText(StringCodec().DecodeValue({}, *vr, reflect::Value::Of(s))), "<nil>");
  // If the identifier had been consumed, value_or would supply a default ObjectID, and the
  // comparison would fail without reading an empty result.
  EXPECT_EQ(vr->ReadObjectID().value_or(ObjectID()), oid);
}

TEST(StringCodec, EncodesAnyTextKindOnly) {
  stringtest::Label label;
  label.assign("ab");
  auto out = Encode(StringCodec(), reflect::Value::OfConst(label));
  ASSERT_TRUE(out.has_value());
  std::vector<uint8_t> want;
  bsoncore::AppendString(want, "ab");
  EXPECT_EQ(out->type, TypeString);
  EXPECT_EQ(out->bytes, want);
  int32_t n = 1;
  auto refused = Encode(StringCodec(), reflect::Value::OfConst(n));
  EXPECT_EQ(base::As<ValueEncoderError>(refused.error())->Name(), "StringEncodeValue");
  std::string target;
  In in = Str("x");
  auto vr = NewBufferedValueReader(in.type, in.bytes);
  // The input and the kind both fit here; the decode is refused because a handle made with OfConst
  // cannot be written through.
  base::Error err = StringCodec().DecodeValue({}, *vr, reflect::Value::OfConst(target));
  EXPECT_EQ(base::As<ValueDecoderError>(err)->Name(), "StringDecodeValue");
}

TEST(ByteSliceCodec, EncodesAsGenericBinary) {
  std::vector<uint8_t> empty, some = {1, 2};
  for (bool as_empty : {false, true}) {
    SCOPED_TRACE(as_empty);
    EncodeContext ec;
    ec.nil_byte_slice_as_empty = as_empty;
    // The list type cannot be null: an empty list is binary with no data either way.
    auto out = Encode(ByteSliceCodec(), reflect::Value::OfConst(empty), ec);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->type, TypeBinary);
    // Four length bytes and the subtype byte, all zero, with no data after them.
    EXPECT_EQ(out->bytes, (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  }
  auto out = Encode(ByteSliceCodec(), reflect::Value::OfConst(some));
  // The length 2 is little-endian and counts the data alone; the subtype byte 0 stands between it
  // and the bytes 1 and 2.
  EXPECT_EQ(out->bytes, (std::vector<uint8_t>{2, 0, 0, 0, 0, 1, 2}));
  stringtest::Blob blob;
  auto refused = Encode(ByteSliceCodec(), reflect::Value::OfConst(blob));
  EXPECT_EQ(base::As<ValueEncoderError>(refused.error())->Name(), "ByteSliceEncodeValue");
}

TEST(ByteSliceCodec, DecodesBinaryAndTexts) {
  const ObjectID oid = *ObjectIDFromHex("5f2d0c1e9b1e8a0012345678");
  struct Case {
    const char* name;
    In in;
    std::optional<std::vector<uint8_t>> want;
    std::string error;
  };
  // BSON's subtype 0x02 puts a second length in front of its data, and the expected {7} is the
  // payload without it. The refused subtype 0x80 appears in the message in decimal, as 128.
  const Case cases[] = {
      {"string", Str("ab"), std::vector<uint8_t>{0x61, 0x62}, ""},
      {"symbol", Sym("c"), std::vector<uint8_t>{'c'}, ""},
      {"generic binary", Bin(0x00, {9, 8}), std::vector<uint8_t>{9, 8}, ""},
      {"old binary payload", Bin(0x02, {7}), std::vector<uint8_t>{7}, ""},
      {"user binary", Bin(0x80, {1}), std::nullopt,
       "only binary values with subtype 0x00 or 0x02 can be decoded into []uint8, but got subtype "
       "128"},
      {"null", NullIn(), std::vector<uint8_t>{}, ""},
      {"object id", Oid(oid), std::nullopt, "cannot decode objectID into a []uint8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xAA byte must be gone after a successful decode, including null, which gives an empty
    // list, and must still be there after a failure.
    std::vector<uint8_t> target = {0xAA};
    auto vr = NewBufferedValueReader(c.in.type, c.in.bytes);
    base::Error err = ByteSliceCodec().DecodeValue({}, *vr, reflect::Value::Of(target));
    if (c.want) {
      ASSERT_EQ(ErrText(err), "<nil>");
      EXPECT_EQ(target, *c.want);
    } else {
      EXPECT_EQ(ErrText(err), c.error);
      EXPECT_EQ(target, std::vector<uint8_t>{0xAA});
    }
  }
}

TEST(RegisterScalarCodecs, ServesExactTypesAndKinds) {
  Registry r;
  RegisterScalarCodecs(r);
  // One unsigned codec per direction serves all five unsigned kinds.
  auto u8 = r.LookupEncoder(reflect::TypeOf<uint8_t>());
  ASSERT_TRUE(u8.has_value());
  // The lookup returns the general encoder interface, so a dynamic_cast is needed to see which
  // codec class was registered.
  EXPECT_NE(dynamic_cast<const UintCodec*>(u8->get()), nullptr);
  for (const reflect::Type* t : {reflect::TypeOf<uint16_t>(), reflect::TypeOf<uint32_t>(),
                                 reflect::TypeOf<uint64_t>(), reflect::TypeOf<reflect::Uint>()}) {
    SCOPED_TRACE(t->name);
    // Compares the handles themselves: the wider kinds must get the very object that uint8 gets,
    // not another UintCodec with equal settings.
    EXPECT_EQ(*r.LookupEncoder(t), *u8);
    EXPECT_EQ(*r.LookupDecoder(t), *r.LookupDecoder(reflect::TypeOf<uint8_t>()));
  }
  // Rules out a null handle, since two null decoders would have passed the equality check in the
  // loop above.
  EXPECT_NE(*r.LookupDecoder(reflect::TypeOf<uint8_t>()), nullptr);
  EXPECT_NE(static_cast<const void*>(r.LookupDecoder(reflect::TypeOf<uint8_t>())->get()),
            static_cast<const void*>(u8->get()));

  // The unnamed byte list has its own codec; a named one does not get it.
  EXPECT_NE(dynamic_cast<const ByteSliceCodec*>(
                r.LookupEncoder(reflect::TypeOf<std::vector<uint8_t>>())->get()),
            nullptr);
  EXPECT_FALSE(r.LookupEncoder(reflect::TypeOf<stringtest::Blob>()).has_value());
  EXPECT_NE(dynamic_cast<const TimeCodec*>(r.LookupDecoder(reflect::TypeOf<base::Time>())->get()),
            nullptr);
  // Named texts go to the string kind; complex numbers have no codec.
  EXPECT_NE(dynamic_cast<const StringCodec*>(
                r.LookupDecoder(reflect::TypeOf<stringtest::Label>())->get()),
            nullptr);
  EXPECT_FALSE(r.LookupEncoder(reflect::TypeOf<std::complex<double>>()).has_value());
  EXPECT_FALSE(r.LookupDecoder(reflect::TypeOf<std::complex<float>>()).has_value());

  // Exact-type decoders answer DecodeType, so a named type over a served one converts.
  for (const reflect::Type* t :
       {reflect::TypeOf<ObjectID>(), reflect::TypeOf<DateTime>(), reflect::TypeOf<JSONNumber>(),
        reflect::TypeOf<Timestamp>(), reflect::TypeOf<bool>(), reflect::TypeOf<int16_t>(),
        reflect::TypeOf<float>()}) {
    SCOPED_TRACE(t->name);
    auto dec = r.LookupDecoder(t);
    ASSERT_TRUE(dec.has_value());
    // The codecs list ValueDecoder and TypeDecoder as separate bases, so this cast crosses from
    // one to the other at run time and gives null for a decoder that lacks the second.
    EXPECT_NE(dynamic_cast<const TypeDecoder*>(dec->get()), nullptr);
    EXPECT_TRUE(r.LookupEncoder(t).has_value());
  }

  // Through the registry: an int8 decodes from a double via DecodeTypeOrValueWithInfo.
  In in = Dbl(-3);
  auto vr = NewBufferedValueReader(in.type, in.bytes);
  // The first star opens the lookup result and the second the handle inside it; neither is
  // checked, so a missing int8 decoder must not get this far. -3.0 has no fraction, so the default
  // context without truncation is enough.
  auto v = DecodeTypeOrValueWithInfo(**r.LookupDecoder(reflect::TypeOf<int8_t>()), {}, *vr,
                                     reflect::TypeOf<int8_t>());
  ASSERT_TRUE(v.has_value()) << ErrText(v.error());
  EXPECT_EQ(v->Int(), -3);
}

}  // namespace string_codecs_test
}  // namespace quarro::bson
