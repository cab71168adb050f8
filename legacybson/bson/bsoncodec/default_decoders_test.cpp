// The scalar decoder pairs and the registration table of the default decoders.

#include "legacybson/bson/bsoncodec/default_decoders.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/jsonnumber/json_number.h"
#include "base/panic_for_test.h"
#include "base/strconv.h"
#include "base/url/url.h"
#include "legacybson/bson/bsoncodec/codec_test_support.h"
#include "legacybson/bson/bsoncodec/registry.h"
#include "legacybson/bson/bsoncodec/types.h"

namespace legacybson::bsoncodec {
namespace default_decoders_test {

using namespace testing;  // NOLINT: the test helpers
using DVD = DefaultValueDecoders;

// Little-endian bytes as BSON stores them. The value is shifted as unsigned, so negative numbers
// give their two's complement bytes: -1 becomes eight times 0xFF.
std::vector<uint8_t> I64(int64_t v) {
  std::vector<uint8_t> b;
  for (int i = 0; i < 8; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
  return b;
}
std::vector<uint8_t> F64(double f) {
  // The bit pattern is copied, not converted, so NaN, infinity and -0.0 reach the decoder
  // unchanged.
  int64_t bits;
  std::memcpy(&bits, &f, 8);
  return I64(bits);
}

// One row of a decoder table. The flag fails decides how want is read, so a row that expects an
// error must set it as well as give the text.
struct Case {
  const char* name;
  bsontype::Type type;
  std::vector<uint8_t> bytes;
  const reflect::Type* target;
  bool truncate;
  std::string want;  // the decoded value's text form, or the error text
  bool fails;
};

// The decoded value in a comparable text form.
std::string Text(const reflect::Value& v) {
  switch (v.kind()) {
    case reflect::Kind::kBool:
      return v.Bool() ? "true" : "false";
    case reflect::Kind::kFloat32:
    case reflect::Kind::kFloat64:
      // Formatted with 64-bit precision even for a float32, so the rounding stays visible: 0.1
      // stored as float32 prints as 0.10000000149011612.
      return base::FormatFloat(v.Float(), 'g', -1, 64);
    case reflect::Kind::kString:
      return v.String();
    default:
      break;
  }
  // Relies on the signed integer kinds being consecutive in the enumeration, from kInt to kInt64.
  if (v.kind() >= reflect::Kind::kInt && v.kind() <= reflect::Kind::kInt64) {
    return std::to_string(v.Int());
  }
  if (const auto* oid = v.As<primitive::ObjectID>()) return oid->Hex();
  if (const auto* n = v.As<base::JSONNumber>()) return n->text;
  if (const auto* u = v.As<base::URL>()) return u->String();
  // For other types the text is just the type's name, so such rows check which type came back and
  // not its contents.
  return v.type()->name;
}

// Runs one row through the type form of a decoder, without a registry: the context carries only
// the truncation flag. A failed ASSERT leaves only this function, so the caller's remaining rows
// still run.
void RunCase(const Case& c, DecodeTypeFn fn) {
  SCOPED_TRACE(c.name);
  // A local copy declared before the reader, so the bytes outlive it.
  std::vector<uint8_t> bytes = c.bytes;
  auto vr = bsonrw::NewBSONValueReader(c.type, bytes);
  DecodeContext dc;
  dc.Truncate = c.truncate;
  auto v = fn(dc, *vr, c.target);
  if (c.fails) {
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.want);
    return;
  }
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(Text(*v), c.want);
}

TEST(IntDecodeType, DoublesWidthsAndWrongTypes) {
  // Infinity is reported as an overflow and not as a loss of precision.
  const double inf = std::numeric_limits<double>::infinity();
  // The rows sit on the edges of each range. 2^63 is one above the largest int64 and overflows,
  // while -2^63 is exactly the smallest and passes; 128 is one too many for int8, -128 just fits.
  // A fraction needs the truncation flag and is then cut toward zero, so -3.5 gives -3. The last
  // row has a readable value but a target of the wrong kind, and the message names the target.
  const Case cases[] = {
      {"3.0 into int8", bsontype::Double, F64(3.0), reflect::TypeOf<int8_t>(), false, "3", false},
      {"3.5", bsontype::Double, F64(3.5), reflect::TypeOf<int32_t>(), false,
       "float64 can only be truncated to a lower precision type when truncation is enabled", true},
      {"3.5 truncated", bsontype::Double, F64(3.5), reflect::TypeOf<int64_t>(), true, "3", false},
      {"-3.5 truncated", bsontype::Double, F64(-3.5), reflect::TypeOf<reflect::Int>(), true, "-3",
       false},
      {"2^63", bsontype::Double, F64(9223372036854775808.0), reflect::TypeOf<int64_t>(), false,
       "9.223372036854776e+18 overflows int64", true},
      {"+inf", bsontype::Double, F64(inf), reflect::TypeOf<int64_t>(), false,
       "+Inf overflows int64", true},
      {"-2^63", bsontype::Double, F64(-9223372036854775808.0), reflect::TypeOf<int64_t>(), false,
       "-9223372036854775808", false},
      {"-1e19", bsontype::Double, F64(-1e19), reflect::TypeOf<int64_t>(), false,
       "-1e+19 overflows int64", true},
      {"128 into int8", bsontype::Int64, I64(128), reflect::TypeOf<int8_t>(), false,
       "128 overflows int8", true},
      {"-128 into int8", bsontype::Int32, I32(-128), reflect::TypeOf<int8_t>(), false, "-128",
       false},
      {"true", bsontype::Boolean, {1}, reflect::TypeOf<int16_t>(), false, "1", false},
      {"null", bsontype::Null, {}, reflect::TypeOf<int32_t>(), false, "0", false},
      {"string", bsontype::String, Str("1"), reflect::TypeOf<int32_t>(), false,
       "cannot decode string into an integer type", true},
      {"text target", bsontype::Int32, I32(1), reflect::TypeOf<std::string>(), false,
       "IntDecodeValue can only decode valid and settable int8, int16, int32, int64, int, but got "
       "string",
       true},
  };
  for (const Case& c : cases) RunCase(c, &DVD::intDecodeType);
}

TEST(FloatAndBooleanDecodeType, Rules) {
  const double nan = std::nan("");
  // A float32 target takes a double without the flag only if nothing is lost: 0.5 is exact, 0.1 is
  // not, and NaN is refused as well. The integer row differs: 2^53+1 has no exact double and
  // silently becomes 9007199254740992, with no flag needed.
  const Case floats[] = {
      {"0.1 into float32", bsontype::Double, F64(0.1), reflect::TypeOf<float>(), false,
       "float64 can only be truncated to a lower precision type when truncation is enabled", true},
      {"0.1 truncated", bsontype::Double, F64(0.1), reflect::TypeOf<float>(), true,
       "0.10000000149011612", false},
      {"0.5 into float32", bsontype::Double, F64(0.5), reflect::TypeOf<float>(), false, "0.5",
       false},
      {"NaN into float32", bsontype::Double, F64(nan), reflect::TypeOf<float>(), false,
       "float64 can only be truncated to a lower precision type when truncation is enabled", true},
      {"2^53+1 into float64", bsontype::Int64, I64(9007199254740993), reflect::TypeOf<double>(),
       false, "9.007199254740992e+15", false},
      {"true", bsontype::Boolean, {1}, reflect::TypeOf<double>(), false, "1", false},
  };
  for (const Case& c : floats) RunCase(c, &DVD::floatDecodeType);
  // Numbers turn into a boolean by comparison with zero, so NaN counts as true.
  const Case bools[] = {
      {"NaN", bsontype::Double, F64(nan), reflect::TypeOf<bool>(), false, "true", false},
      {"int32 0", bsontype::Int32, I32(0), reflect::TypeOf<bool>(), false, "false", false},
      {"string", bsontype::String, Str("t"), reflect::TypeOf<bool>(), false,
       "cannot decode string into a boolean", true},
  };
  for (const Case& c : bools) RunCase(c, &DVD::booleanDecodeType);
}

TEST(ExactTypeDecoders, ObjectIDsSymbolsNumbersAndURLs) {
  // Length decides how a string is read: 24 hex digits are parsed, and 12 characters are taken as
  // raw bytes, so "abcdefghijkl" becomes 61 62 up to 6c. A string of 24 characters that is not hex
  // gets the same length error as one of 5.
  const Case oids[] = {
      {"hex", bsontype::String, Str("5f1a2b3c4d5e6f7081920a1b"), tOID(), false,
       "5f1a2b3c4d5e6f7081920a1b", false},
      {"12 bytes", bsontype::String, Str("abcdefghijkl"), tOID(), false, "6162636465666768696a6b6c",
       false},
      {"5 bytes", bsontype::String, Str("abcde"), tOID(), false,
       "an ObjectID string must be exactly 12 bytes long (got 5)", true},
      {"24 non-hex", bsontype::String, Str("zzzzzzzzzzzzzzzzzzzzzzzz"), tOID(), false,
       "an ObjectID string must be exactly 12 bytes long (got 24)", true},
      {"int32", bsontype::Int32, I32(1), tOID(), false,
       "cannot decode 32-bit integer into an ObjectID", true},
  };
  for (const Case& c : oids) RunCase(c, &DVD::objectIDDecodeType);
  // Subtype 0x80 is refused for a symbol, and the message prints it in decimal as 128. The Binary
  // row further down accepts the same subtype.
  const Case symbols[] = {
      {"binary 0x80",
       bsontype::Binary,
       {1, 0, 0, 0, 0x80, 'x'},
       tSymbol(),
       false,
       "only binary values with subtype 0x00 or 0x02 can be decoded into primitive.Symbol, but got "
       "subtype 128",
       true},
      {"string", bsontype::String, Str("s"), tSymbol(), false, "s", false},
  };
  for (const Case& c : symbols) RunCase(c, &DVD::symbolDecodeType);
  // The double 1e21 must come out as plain digits, without an exponent. A string is refused even
  // when its text is a number.
  const Case numbers[] = {
      {"1e21", bsontype::Double, F64(1e21), tJSONNumber(), false, "1000000000000000000000", false},
      {"-7", bsontype::Int32, I32(-7), tJSONNumber(), false, "-7", false},
      {"string", bsontype::String, Str("1"), tJSONNumber(), false,
       "cannot decode string into a json.Number", true},
  };
  for (const Case& c : numbers) RunCase(c, &DVD::jsonNumberDecodeType);
  // Null gives an empty URL, whose text form is the empty string, and not an error.
  const Case urls[] = {
      {"null", bsontype::Null, {}, tURL(), false, "", false},
      {"a URL", bsontype::String, Str("https://a.example/x?y=1"), tURL(), false,
       "https://a.example/x?y=1", false},
      {"int32", bsontype::Int32, I32(1), tURL(), false,
       "cannot decode 32-bit integer into a *url.URL", true},
  };
  for (const Case& c : urls) RunCase(c, &DVD::urlDecodeType);
  // Each of these rows needs a different decoder, so they are run one by one by index; reordering
  // them would pair a row with the wrong function.
  const Case others[] = {
      {"null into undefined",
       bsontype::Null,
       {},
       tUndefined(),
       false,
       "primitive.Undefined",
       false},
      {"binary 0x80 into Binary",
       bsontype::Binary,
       {1, 0, 0, 0, 0x80, 1},
       tBinary(),
       false,
       "primitive.Binary",
       false},
      {"wrong requested type", bsontype::Null, {}, tNull(), false, "primitive.Null", false},
  };
  RunCase(others[0], &DVD::undefinedDecodeType);
  RunCase(others[1], &DVD::binaryDecodeType);
  RunCase(others[2], &DVD::nullDecodeType);
  std::vector<uint8_t> none;
  auto vr = bsonrw::NewBSONValueReader(bsontype::Undefined, none);
  // The null decoder takes undefined as well as null, and the undefined decoder above takes null.
  EXPECT_TRUE(DVD::nullDecodeType(DecodeContext{}, *vr, tNull()));
}

TEST(RegisterDefaultDecoders, TableAndTypeMap) {
  RegistryBuilder b;
  DVD::RegisterDefaultDecoders(&b);
  auto r = b.Build();
  // Null has no type-map entry; documents become D, arrays A.
  auto null_entry = r->LookupTypeMapEntry(bsontype::Null);
  // The missing entry is an error from the lookup, so a caller cannot mistake it for a type.
  ASSERT_FALSE(null_entry);
  EXPECT_EQ(null_entry.error().Message(), "no type map entry found for null");
  EXPECT_EQ(*r->LookupTypeMapEntry(bsontype::Type{0}), tD());
  EXPECT_EQ(*r->LookupTypeMapEntry(bsontype::Array), tA());

  // A document into an empty interface gives D, its nested array A holding int32 and text.
  const auto doc = Doc({El(0x04, "a", Doc({ElI32("0", 1), ElStr("1", "x")})), ElNull("n")});
  reflect::Any out;
  // The target starts without a value or a type of its own, so the types found below come from the
  // registered type map.
  ASSERT_EQ(Decode(*r, doc, reflect::Value::Of(out)), nullptr);
  const auto* d = out.As<primitive::D>();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->size(), 2u);
  const auto* a = (*d)[0].Value.As<primitive::A>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*(*a)[0].As<int32_t>(), 1);
  EXPECT_EQ(*(*a)[1].As<std::string>(), "x");
  // The null element is kept as a member without a value. As null has no type-map entry, decoding
  // it into an interface must not depend on that lookup.
  EXPECT_FALSE((*d)[1].Value.HasValue());

  // A null builder ends in the fatal path and not in a returned error, so the test has to catch it
  // to read the message.
  auto fatal = base::CatchFatalForTest([] { DVD::RegisterDefaultDecoders(nullptr); });
  ASSERT_TRUE(fatal);
  EXPECT_EQ(fatal->message(), "argument to RegisterDefaultDecoders must not be nil");
}

}  // namespace default_decoders_test
}  // namespace legacybson::bsoncodec
