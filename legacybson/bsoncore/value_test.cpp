/*
 * Pins how one BSON value is read, converted, printed and validated, using byte buffers written
 * out by hand or by three small builders. The tests wrap such bytes in a Value with a type code
 * and compare the results with literals. Plain accessors given a wrong type or short data are run
 * as death tests, in a child process, so the fatal path does not end the test run.
 */
#include "legacybson/bsoncore/value.h"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "legacybson/bsoncore/errors.h"

namespace legacybson::bsoncore {
namespace value_test {

using B = std::vector<uint8_t>;

B F64(double d) {
  B b(8);
  base::StoreLE64(b.data(), std::bit_cast<uint64_t>(d));
  return b;
}
B I64(int64_t v) {
  B b(8);
  base::StoreLE64(b.data(), static_cast<uint64_t>(v));
  return b;
}
// The length prefix counts the closing zero byte but not itself: "hi" becomes 3, 0, 0, 0, 'h',
// 'i', 0.
B Str(std::string_view s) {
  B b(4);
  base::StoreLE32(b.data(), static_cast<uint32_t>(s.size() + 1));
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0);
  return b;
}

TEST(ValueAccessors, RaisingAndOkForms) {
  const B four = {1, 0, 0, 0};
  EXPECT_EQ((Value{bsontype::Int32, four}).Int32(), 1);
  const Value as_int64{bsontype::Int64, I64(5)};
  EXPECT_FALSE(as_int64.Int32OK());
  EXPECT_DEATH(as_int64.Int32(), "Call of bsoncore.Value.Int32 on 64-bit integer type");
  const B three = {1, 0, 0};
  EXPECT_DEATH((Value{bsontype::Int32, three}).Int32(), "too few bytes to read next component");

  // The dereference tests the bool inside the optional: byte 2 is readable and gives false, which
  // is not the same as nullopt.
  EXPECT_FALSE(*(Value{bsontype::Boolean, B{2}}).BooleanOK());
  EXPECT_TRUE(*(Value{bsontype::Boolean, B{1}}).BooleanOK());
  EXPECT_DEATH((Value{bsontype::Boolean, B{}}).Boolean(), "too few bytes");

  // The first four bytes hold i and the next four hold t, so this is i = 1, t = 2, although the
  // text prints t first.
  const B ts = {1, 0, 0, 0, 2, 0, 0, 0};
  TimestampValue t = (Value{bsontype::Timestamp, ts}).Timestamp();
  EXPECT_EQ(t.t, 2u);
  EXPECT_EQ(t.i, 1u);
  EXPECT_EQ((Value{bsontype::Timestamp, ts}).String(), R"({"$timestamp":{"t":2,"i":1}})");

  EXPECT_EQ((Value{bsontype::DateTime, I64(-1)}).Time().FormatRFC3339Nano(),
            "1969-12-31T23:59:59.999Z");
  EXPECT_EQ((Value{bsontype::String, Str("hi")}).StringValue(), "hi");
}

TEST(ValueConversions, AsInt) {
  struct Case {
    bsontype::Type type;
    // Owned by the table, so the Value built in the loop views bytes that outlive it.
    B data;
    int32_t as32;
    int64_t as64;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A double outside the target's range gives that target's minimum, so 3e10 is INT32_MIN in 32
  // bits yet exact in 64. An Int64 wraps instead: 4294967297 is 2^32 + 1, whose low 32 bits are 1.
  const Case cases[] = {
      {bsontype::Double, F64(3.9), 3, 3},
      {bsontype::Double, F64(-3.9), -3, -3},
      {bsontype::Double, F64(3e10), INT32_MIN, 30000000000},
      {bsontype::Double, F64(nan), INT32_MIN, INT64_MIN},
      {bsontype::Double, F64(1e300), INT32_MIN, INT64_MIN},
      {bsontype::Int64, I64(4294967297), 1, 4294967297},
      {bsontype::Int32, B{0xFF, 0xFF, 0xFF, 0xFF}, -1, -1},
  };
  for (const Case& c : cases) {
    const Value v{c.type, c.data};
    EXPECT_EQ(v.AsInt32(), c.as32);
    EXPECT_EQ(v.AsInt64(), c.as64);
  }
  const B dec(16, 0);
  const Value d{bsontype::Decimal128, dec};
  EXPECT_TRUE(d.IsNumber());
  EXPECT_FALSE(d.AsInt32OK());
  EXPECT_DEATH(d.AsInt32(), "Call of bsoncore.Value.AsInt32 on 128-bit decimal type");
  EXPECT_FALSE((Value{bsontype::Int64, B{1, 2}}).AsInt64OK());
}

TEST(ValueString, Texts) {
  struct Case {
    const char* name;
    Value value;
    std::string text;
  };
  const B escaped = Str("a\n\"\\<\xE2\x80\xA8");
  const B bad_utf8 = Str("\xFFz");
  const B regex = {'a', 0, 'x', 'm', 'i', 0};
  const B binary = {3, 0, 0, 0, 0x80, 'a', 'b', 'c'};
  // code "x" with the empty document as scope
  const B cws = {0x0F, 0, 0, 0, 2, 0, 0, 0, 'x', 0, 5, 0, 0, 0, 0};
  // The total 0x0F counts itself: 4 for the total, 4 for the string length, 2 for the code and its
  // zero, 5 for the empty document.
  const B cws_quote = {0x0F, 0, 0, 0, 2, 0, 0, 0, '"', 0, 5, 0, 0, 0, 0};
  const B seven(7, 0);
  const B dbp = [] {
    B b = Str("db.c");
    b.insert(b.end(), 12, 0xAB);
    return b;
  }();
  // Named because the table's Values only view these bytes, which must live until the loop ends.
  // The numbers straddle the switch to exponent form: 100000 prints plainly, 1e6 as "1E+06" plus
  // ".0", while 1.234567E+06 already has a point and gets no suffix.
  const B f1 = F64(1), f1e6 = F64(1e6), f1em5 = F64(0.00001), f1234567 = F64(1234567),
          inf = F64(INFINITY), negzero = F64(-0.0), f100000 = F64(100000);
  const Case cases[] = {
      {"string escapes", {bsontype::String, escaped}, R"("a\n\"\\\u003c\u2028")"},
      {"invalid utf-8", {bsontype::String, bad_utf8}, R"("\ufffdz")"},
      {"regex sorts options",
       {bsontype::Regex, regex},
       R"({"$regularExpression":{"pattern":"a","options":"imx"}})"},
      {"binary", {bsontype::Binary, binary}, R"({"$binary":{"base64":"YWJj","subType":"80"}})"},
      {"double 1", {bsontype::Double, f1}, R"({"$numberDouble":"1.0"})"},
      {"double 1e6", {bsontype::Double, f1e6}, R"({"$numberDouble":"1E+06.0"})"},
      {"double 1e-5", {bsontype::Double, f1em5}, R"({"$numberDouble":"1E-05.0"})"},
      {"double 1234567", {bsontype::Double, f1234567}, R"({"$numberDouble":"1.234567E+06"})"},
      {"double 100000", {bsontype::Double, f100000}, R"({"$numberDouble":"100000.0"})"},
      {"double inf", {bsontype::Double, inf}, R"({"$numberDouble":"Infinity"})"},
      {"double -0", {bsontype::Double, negzero}, R"({"$numberDouble":"-0.0"})"},
      {"code with scope", {bsontype::CodeWithScope, cws}, R"({"$code":x,"$scope":{}})"},
      {"code unescaped", {bsontype::CodeWithScope, cws_quote}, R"({"$code":","$scope":{}})"},
      {"db pointer",
       {bsontype::DBPointer, dbp},
       R"({"$dbPointer":{"$ref":"db.c","$id":{"$oid":"abababababababababababab"}}})"},
      {"zero value", {}, ""},
      {"short int64", {bsontype::Int64, seven}, ""},
      {"min key", {bsontype::MinKey, {}}, R"({"$minKey":1})"},
      {"undefined", {bsontype::Undefined, {}}, R"({"$undefined":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.String(), c.text);
  }
}

TEST(ValueDebugString, MalformedForms) {
  const B seven(7, 0);
  EXPECT_EQ(Value{}.DebugString(), "<malformed>");
  EXPECT_EQ((Value{bsontype::Int64, seven}).DebugString(), "<malformed>");
  // An unreadable code with scope is expected to give the empty string, not the marker the other
  // types give.
  EXPECT_EQ((Value{bsontype::CodeWithScope, seven}).DebugString(), "");
  EXPECT_EQ((Value{bsontype::EmbeddedDocument, B{1}}).DebugString(), "<malformed>");
  const B cws = {0x0F, 0, 0, 0, 2, 0, 0, 0, 'x', 0, 5, 0, 0, 0, 0};
  EXPECT_EQ((Value{bsontype::CodeWithScope, cws}).DebugString(),
            R"({"$code":x,"$scope":Document(5){}})");
}

TEST(ValueValidate, DeclaredLengthOnly) {
  // The declared length 5 matches the five bytes, and that is enough: the last byte is 0xAA where
  // a document ends in zero, but contents are not walked.
  EXPECT_EQ((Value{bsontype::EmbeddedDocument, B{5, 0, 0, 0, 0xAA}}).Validate(), nullptr);
  base::Error err = (Value{bsontype::EmbeddedDocument, B{5, 0, 0, 0}}).Validate();
  EXPECT_NE(base::As<InsufficientBytesError>(err), nullptr);
  EXPECT_TRUE(Value{}.Validate());
  EXPECT_TRUE((Value{bsontype::Type{0x20}, B{1}}).Validate());
  const B same = {1, 0, 0, 0};
  EXPECT_FALSE((Value{bsontype::Int32, same}).Equal(Value{bsontype::Symbol, same}));
  EXPECT_TRUE((Value{bsontype::Int32, same}).Equal(Value{bsontype::Int32, same}));
}

}  // namespace value_test
}  // namespace legacybson::bsoncore
