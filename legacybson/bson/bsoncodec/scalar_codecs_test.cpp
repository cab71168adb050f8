/*
 * Runs the string, time and unsigned integer codecs against hand-built BSON bytes. Encoding tests
 * pass a value through EncodeOne and compare the finished document byte for byte. Decoding tests
 * are tables: each case opens a reader of the given type over raw bytes and expects either a value
 * or an exact error text, where an empty text means success. Most cases sit on an edge, such as
 * truncation, sign, overflow, binary subtypes or instants before the epoch.
 */
#include "legacybson/bson/bsoncodec/scalar_codecs.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.h"
#include "legacybson/bson/bsoncodec/codec_test_support.h"
#include "legacybson/bson/bsoncodec/types.h"

namespace legacybson::bsoncodec {
namespace scalar_codecs_test {

using namespace testing;  // NOLINT: the test helpers

// Little-endian, as BSON stores integers: 300 becomes 2c 01 and six zero bytes. The shift is done
// on the unsigned form, so -1 gives eight ff bytes.
std::vector<uint8_t> I64(int64_t v) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 8; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  return b;
}
std::vector<uint8_t> F64(double f) {
  uint64_t bits;
  // Copies the bit pattern instead of converting the number, so 3.5 keeps its IEEE 754 form and is
  // not turned into 3.
  std::memcpy(&bits, &f, 8);
  return I64(static_cast<int64_t>(bits));
}

// The one value a codec wrote at the top of an array, as (type code, bytes).
template <class Codec>
base::Result<std::vector<uint8_t>> EncodeOne(const Codec& c, const reflect::Value& v,
                                             EncodeContext ec = {}) {
  bsonrw::SliceWriter sink;
  auto pool = bsonrw::NewBSONValueWriterPool();
  auto vw = pool->Get(&sink);
  // A value needs a place inside a document, so it is written as the single element "v". The bytes
  // returned are the whole document, which is why callers compare them with Doc.
  auto dw = vw->WriteDocument();
  if (!dw) return std::unexpected(dw.error());
  auto ew = (*dw)->WriteDocumentElement("v");
  if (!ew) return std::unexpected(ew.error());
  if (base::Error err = c.EncodeValue(ec, **ew, v)) return std::unexpected(err);
  // The document must be ended before the buffer is taken, since that completes its bytes.
  if (base::Error err = (*dw)->WriteDocumentEnd()) return std::unexpected(err);
  return sink.buf;
}

TEST(UIntCodec, EncodesByWidthAndMinSize) {
  UIntCodec plain, min;
  min.EncodeToMinSize = true;
  EncodeContext min_ec;
  min_ec.MinSize = true;
  uint32_t u32 = 5;
  uint64_t u64 = 5, big = uint64_t{1} << 63;
  uint16_t u16 = 7;
  // Type 0x12 is int64, the default for a uint32 however small the number.
  EXPECT_EQ(*EncodeOne(plain, reflect::Value::Of(u32)), Doc({El(0x12, "v", I64(5))}));
  EXPECT_EQ(*EncodeOne(min, reflect::Value::Of(u32)), Doc({ElI32("v", 5)}));
  // The codec's option does not reach uint64, so 5 stays an int64 here; the next line shows the
  // context's flag shrinking the same value.
  EXPECT_EQ(*EncodeOne(min, reflect::Value::Of(u64)), Doc({El(0x12, "v", I64(5))}));
  EXPECT_EQ(*EncodeOne(plain, reflect::Value::Of(u64), min_ec), Doc({ElI32("v", 5)}));
  EXPECT_EQ(*EncodeOne(plain, reflect::Value::Of(u16)), Doc({ElI32("v", 7)}));
  // big is 2^63, one more than the largest int64.
  auto err = EncodeOne(plain, reflect::Value::Of(big));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "9223372036854775808 overflows int64");
  // A signed integer is refused by kind, even though 0 would fit.
  int32_t wrong = 0;
  err = EncodeOne(plain, reflect::Value::Of(wrong));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(),
            "UintEncodeValue can only encode valid uint8, uint16, uint32, uint64, uint, but got "
            "int32");
}

TEST(UIntCodec, DecodesNumbersWithTheWidthCheck) {
  struct Case {
    const char* name;
    bsontype::Type type;
    std::vector<uint8_t> bytes;
    const reflect::Type* target;
    bool truncate;
    uint64_t want;
    std::string err;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // -0.5 is cut toward zero and passes as 0. 1e19 is a whole number, so it gets past the
  // truncation check and fails on range. Negative infinity is first turned into the lowest int64,
  // which is why that number appears in its error text.
  const Case cases[] = {
      {"3.5 without truncation", bsontype::Double, F64(3.5), reflect::TypeOf<uint8_t>(), false, 0,
       "float64 can only be truncated to a lower precision type when truncation is enabled"},
      {"3.5 truncated", bsontype::Double, F64(3.5), reflect::TypeOf<uint8_t>(), true, 3, ""},
      {"-0.5 truncated", bsontype::Double, F64(-0.5), reflect::TypeOf<uint8_t>(), true, 0, ""},
      {"1e19", bsontype::Double, F64(1e19), reflect::TypeOf<uint64_t>(), false, 0,
       "1e+19 overflows int64"},
      {"-inf", bsontype::Double, F64(-inf), reflect::TypeOf<uint16_t>(), false, 0,
       "-9223372036854775808 overflows uint16"},
      {"-1 into uint16", bsontype::Int32, I32(-1), reflect::TypeOf<uint16_t>(), false, 0,
       "-1 overflows uint16"},
      {"300 into uint8", bsontype::Int64, I64(300), reflect::TypeOf<uint8_t>(), false, 0,
       "300 overflows uint8"},
      {"true into uint", bsontype::Boolean, {1}, reflect::TypeOf<reflect::Uint>(), false, 1, ""},
      {"null", bsontype::Null, {}, reflect::TypeOf<uint32_t>(), false, 0, ""},
      {"text", bsontype::String, Str("1"), reflect::TypeOf<uint32_t>(), false, 0,
       "cannot decode string into an integer type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.bytes;
    auto vr = bsonrw::NewBSONValueReader(c.type, bytes);
    DecodeContext dc;
    dc.Truncate = c.truncate;
    auto v = defaultUIntCodec()->decodeType(dc, *vr, c.target);
    if (!c.err.empty()) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(v) << v.error().Message();
    // The result has the requested type, not a general 64-bit one.
    EXPECT_EQ(v->type(), c.target);
    EXPECT_EQ(v->Uint(), c.want);
  }
}

TEST(StringCodec, DecodesTextsObjectIDsAndBinaries) {
  StringCodec raw;
  raw.DecodeObjectIDAsHex = false;
  std::vector<uint8_t> oid = {0x5f, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e,
                              0x6f, 0x70, 0x81, 0x92, 0x0a, 0x1b};
  struct Case {
    const char* name;
    const StringCodec* codec;
    bsontype::Type type;
    std::vector<uint8_t> bytes;
    std::string want;
    std::string err;
  };
  // In the 0x02 case the outer length 5 covers a second, inner length of 1 and the one data byte;
  // the text is just "z", so the inner length must not leak into it. The 0x04 case has no inner
  // length.
  const Case cases[] = {
      {"objectID as hex", defaultStringCodec().get(), bsontype::ObjectID, oid,
       "5f1a2b3c4d5e6f7081920a1b", ""},
      {"objectID as bytes", &raw, bsontype::ObjectID, oid, std::string(oid.begin(), oid.end()), ""},
      {"symbol", &raw, bsontype::Symbol, Str("sym"), "sym", ""},
      {"binary 0x02", &raw, bsontype::Binary, {5, 0, 0, 0, 2, 1, 0, 0, 0, 'z'}, "z", ""},
      {"binary 0x04",
       &raw,
       bsontype::Binary,
       {1, 0, 0, 0, 4, 'z'},
       "",
       "only binary values with subtype 0x00 or 0x02 can be decoded into string, but got subtype "
       "4"},
      {"int32", &raw, bsontype::Int32, I32(1), "",
       "cannot decode 32-bit integer into a string type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.bytes;
    auto vr = bsonrw::NewBSONValueReader(c.type, bytes);
    // Starts non-empty so that the check after a failure can show the target was left alone.
    std::string out = "old";
    base::Error err = c.codec->DecodeValue(DecodeContext{}, *vr, reflect::Value::Of(out));
    if (!c.err.empty()) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), c.err);
      EXPECT_EQ(out, "old");
      continue;
    }
    ASSERT_EQ(err, nullptr) << err.Message();
    EXPECT_EQ(out, c.want);
  }
}

TEST(TimeCodec, MillisecondsTimestampsAndTexts) {
  struct Case {
    const char* name;
    bsontype::Type type;
    std::vector<uint8_t> bytes;
    base::Time want;
    std::string err;
  };
  // The timestamp bytes hold the increment 5 first and then the seconds, 1; only the seconds reach
  // the result. The text's 05:06:07 at +02:00 is 03:06:07 UTC, and its microseconds survive
  // because text is not cut to milliseconds.
  const Case cases[] = {
      {"datetime -1", bsontype::DateTime, I64(-1), base::Time::UnixMilli(-1), ""},
      {"timestamp", bsontype::Timestamp, {5, 0, 0, 0, 1, 0, 0, 0}, base::Time::Unix(1, 0), ""},
      {"null", bsontype::Null, {}, base::Time(), ""},
      {"RFC 3339 with offset", bsontype::String, Str("2021-03-04T05:06:07.123456+02:00"),
       base::Time::Date(2021, 3, 4, 3, 6, 7, 123456000), ""},
      {"int32", bsontype::Int32, I32(1), base::Time(),
       "cannot decode 32-bit integer into a base.Time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.bytes;
    auto vr = bsonrw::NewBSONValueReader(c.type, bytes);
    base::Time out;
    base::Error err =
        defaultTimeCodec()->DecodeValue(DecodeContext{}, *vr, reflect::Value::Of(out));
    if (!c.err.empty()) {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), c.err);
      continue;
    }
    ASSERT_EQ(err, nullptr) << err.Message();
    EXPECT_EQ(out, c.want);
  }
  // Without a zone offset the text names no definite instant and is not valid RFC 3339, so it is
  // refused.
  std::vector<uint8_t> no_offset = Str("2021-03-04T05:06:07");
  auto vr = bsonrw::NewBSONValueReader(bsontype::String, no_offset);
  base::Time out;
  EXPECT_NE(defaultTimeCodec()->DecodeValue(DecodeContext{}, *vr, reflect::Value::Of(out)),
            nullptr);

  // Half a millisecond before the epoch is -1; an instant whose milliseconds overflow is refused.
  base::Time before = base::Time::Unix(-1, 999'500'000);
  // -1 s is -1000 ms, and the 999.5 ms fraction adds 999 after its half is dropped, giving -1.
  // Type 0x09 is the BSON datetime.
  EXPECT_EQ(*EncodeOne(*defaultTimeCodec(), reflect::Value::Of(before)),
            Doc({El(0x09, "v", I64(-1))}));
  // A hundredth of the largest int64 in seconds is about ten times too large once multiplied by
  // 1000.
  base::Time far = base::Time::Unix(std::numeric_limits<int64_t>::max() / 100, 0);
  EXPECT_FALSE(EncodeOne(*defaultTimeCodec(), reflect::Value::Of(far)));
}

}  // namespace scalar_codecs_test
}  // namespace legacybson::bsoncodec
