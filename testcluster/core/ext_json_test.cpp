// The Extended JSON reader and writer: every wrapper form read to the right type and bytes, the
// forms that must fail, and the round trip of canonical output.

#include "testcluster/core/ext_json.h"

#include <cmath>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "testcluster/core/values_for_test.h"

namespace testcluster {
namespace ext_json_test {

// The one field "v" of {"v": <text>}, in canonical form: types and bytes both show.
std::string Canonical(std::string_view value_text) {
  // fmt prints a doubled brace as one literal brace, so the input "1" becomes {"v": 1}. The
  // wrapping lets scalars and arrays go through ParseExtendedJson, which takes nothing but an
  // object at the top.
  base::Result<Document> d = ParseExtendedJson(fmt::format("{{\"v\": {}}}", value_text));
  // A failed parse returns text that no expected row equals, so the table test reports the
  // reader's own message instead of dereferencing a result that holds no document.
  if (!d) return "error: " + d.error().Message();
  return ToExtendedJson(*d->Get("v"), true);
}

// Each row passes through the reader and then the canonical writer, so the wrapper in the output
// shows which type the reader chose. The number rows sit on the borders: 2147483648 is one past
// the int32 maximum and becomes int64, while 9223372036854775808 is one past the int64 maximum and
// becomes a double.
TEST(ExtendedJson, ReadsEachFormToItsType) {
  struct Case {
    const char* in;
    const char* canonical;
  };
  // Some rows change spelling on the way. 12:00 at +01:00 is 11:00 UTC, hence 1709204400000 ms;
  // the older "$type" of "0" comes back as the two-digit "00"; a "$uuid" comes back as a binary of
  // subtype 04.
  const Case cases[] = {
      {"1", R"({"$numberInt":"1"})"},
      {"-2147483648", R"({"$numberInt":"-2147483648"})"},
      {"2147483648", R"({"$numberLong":"2147483648"})"},
      {"9223372036854775808", R"({"$numberDouble":"9223372036854775808.0"})"},
      {"1.5", R"({"$numberDouble":"1.5"})"},
      {"1e3", R"({"$numberDouble":"1000.0"})"},
      {"-0.0", R"({"$numberDouble":"-0.0"})"},
      {R"({"$numberInt": "-7"})", R"({"$numberInt":"-7"})"},
      {R"({"$numberLong": "42"})", R"({"$numberLong":"42"})"},
      {R"({"$numberDouble": "NaN"})", R"({"$numberDouble":"NaN"})"},
      {R"({"$numberDouble": "-Infinity"})", R"({"$numberDouble":"-Infinity"})"},
      {R"({"$numberDouble": "1.0E+300"})", R"({"$numberDouble":"1E+300"})"},
      {R"({"$numberDecimal": "1.50"})", R"({"$numberDecimal":"1.50"})"},
      {R"({"$numberDecimal": "-0"})", R"({"$numberDecimal":"-0"})"},
      {R"({"$numberDecimal": "1E+3"})", R"({"$numberDecimal":"1E+3"})"},
      {R"({"$numberDecimal": "0.000001234"})", R"({"$numberDecimal":"0.000001234"})"},
      {R"({"$numberDecimal": "1.234E-7"})", R"({"$numberDecimal":"1.234E-7"})"},
      {R"({"$numberDecimal": "Infinity"})", R"({"$numberDecimal":"Infinity"})"},
      {R"({"$numberDecimal": "NaN"})", R"({"$numberDecimal":"NaN"})"},
      {R"({"$oid": "0123456789abcdef01234567"})", R"({"$oid":"0123456789abcdef01234567"})"},
      {R"({"$date": "1970-01-01T00:00:01.5Z"})", R"({"$date":{"$numberLong":"1500"}})"},
      {R"({"$date": "2024-02-29T12:00:00+01:00"})", R"({"$date":{"$numberLong":"1709204400000"}})"},
      {R"({"$date": {"$numberLong": "-1"}})", R"({"$date":{"$numberLong":"-1"}})"},
      {R"({"$date": 86400000})", R"({"$date":{"$numberLong":"86400000"}})"},
      {R"({"$binary": {"base64": "AQID", "subType": "80"}})",
       R"({"$binary":{"base64":"AQID","subType":"80"}})"},
      {R"({"$binary": "AQID", "$type": "0"})", R"({"$binary":{"base64":"AQID","subType":"00"}})"},
      {R"({"$uuid": "00112233-4455-6677-8899-aabbccddeeff"})",
       R"({"$binary":{"base64":"ABEiM0RVZneImaq7zN3u/w==","subType":"04"}})"},
      {R"({"$timestamp": {"t": 4294967295, "i": 1}})", R"({"$timestamp":{"t":4294967295,"i":1}})"},
      {R"({"$regularExpression": {"pattern": "^a\\d", "options": "i"}})",
       R"({"$regularExpression":{"pattern":"^a\\d","options":"i"}})"},
      {R"({"$minKey": 1})", R"({"$minKey":1})"},
      {R"({"$maxKey": 1})", R"({"$maxKey":1})"},
      {R"({"$undefined": true})", R"({"$undefined":true})"},
      {R"({"$symbol": "s"})", R"({"$symbol":"s"})"},
      {R"({"$code": "go"})", R"({"$code":"go"})"},
      {R"({"$code": "go", "$scope": {"x": 1}})",
       R"({"$code":"go","$scope":{"x":{"$numberInt":"1"}}})"},
      {R"({"$dbPointer": {"$ref": "db.c", "$id": {"$oid": "0123456789abcdef01234567"}}})",
       R"({"$dbPointer":{"$ref":"db.c","$id":{"$oid":"0123456789abcdef01234567"}}})"},
      {R"("a\"\\\/\u00e9\ud83d\ude00")", "\"a\\\"\\\\/\u00e9\U0001F600\""},
      {"[1, [true, null], {}]", R"([{"$numberInt":"1"},[true,null],{}])"},
      // "$"-keys that are no wrapper stay fields: query operators and the older regex form.
      {R"({"$gt": 1})", R"({"$gt":{"$numberInt":"1"}})"},
      {R"({"$regex": "^a", "$options": "i"})", R"({"$regex":"^a","$options":"i"})"},
      {"{a: {$in: [1]}}", R"({"a":{"$in":[{"$numberInt":"1"}]}})"},
  };
  // A mismatch doesn't end the loop, and the streamed input tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(c.canonical, Canonical(c.in)) << c.in;
}

TEST(ExtendedJson, RefusesMalformedInputWithItsOffset) {
  // The first rows break JSON itself, the later ones are sound JSON with a bad wrapper. Several
  // sit just past a limit: 2147483648 for "$numberInt", 35 significant digits for a decimal with
  // no trailing zero to drop, and February 29 in 2023, which is no leap year. 1E+7000 fails
  // because even 33 zeros moved into the coefficient leave an exponent of 6967, above the highest,
  // 6111.
  const char* cases[] = {
      "",
      "{",
      R"({"a": 1,})",
      R"({"a" 1})",
      R"({"a": 01})",
      R"({"a": 1.})",
      R"({"a": "x)",
      "{\"a\": \"tab\there\"}",
      R"({"a": "\x"})",
      R"({"a": "\ud800"})",
      R"({"a": "\u12g4"})",
      R"({"a": "\u12"})",
      R"({"a": tru})",
      R"({"a": 1} x)",
      R"({"$oid": "0123"})",
      R"({"$oid": "0123456789abcdef0123456z"})",
      R"({"$oid": "0123456789abcdef01234567", "x": 1})",
      R"({"$numberInt": "2147483648"})",
      R"({"$numberInt": 1})",
      R"({"$numberLong": "1.5"})",
      R"({"$numberDouble": "abc"})",
      R"({"$numberDecimal": "1.2.3"})",
      R"({"$numberDecimal": "12345678901234567890123456789012345"})",
      R"({"$numberDecimal": "1E+7000"})",
      R"({"$date": "2023-02-29T00:00:00Z"})",
      R"({"$date": "2023-01-01"})",
      R"({"$date": 1.5})",
      R"({"$binary": {"base64": "!!", "subType": "00"}})",
      R"({"$binary": {"base64": "AQID", "subType": "100"}})",
      R"({"$binary": {"base64": "AQID"}})",
      R"({"$uuid": "00112233445566778899aabbccddeeff"})",
      R"({"$timestamp": {"t": -1, "i": 0}})",
      R"({"$timestamp": {"t": 1}})",
      R"({"$regularExpression": {"pattern": "a"}})",
      R"({"$minKey": 0})",
      R"({"$undefined": false})",
      R"({"$code": "f", "$scope": 1})",
  };
  for (const char* c : cases) {
    base::Result<Document> d = ParseExtendedJson(c);
    EXPECT_FALSE(d) << c << " read as " << (d ? ToExtendedJson(*d) : "");
    // The error is read only in this branch, since a row that parsed by mistake holds a document
    // instead.
    if (!d) {
      EXPECT_NE(std::string::npos, d.error().Message().find("extended JSON")) << c;
    }
  }
  // Offset 14 is the opening brace of the "$oid" object, counting from 0 at the outer brace. A
  // wrapper with a bad payload is thus reported where the wrapper starts, not at the string "12"
  // inside it.
  base::Result<Document> at = ParseExtendedJson(R"({"a": 1, "b": {"$oid": "12"}})");
  ASSERT_FALSE(at);
  EXPECT_NE(std::string::npos, at.error().Message().find("offset 14")) << at.error().Message();
  EXPECT_FALSE(ParseExtendedJson("[1]")) << "a command is an object";
  // The 300 brackets are balanced and the call accepts a value of any kind, so nesting depth is
  // the one reason left to refuse this text.
  std::string deep(300, '[');
  EXPECT_FALSE(ParseExtendedJsonValue(deep + std::string(300, ']')));
}

TEST(ExtendedJson, RelaxedOutputAndCanonicalRoundTrip) {
  // Each field picks a branch of the relaxed writer. The double 2 prints as 2.0, so it doesn't
  // read back as an int32; NaN has no JSON number and keeps its wrapper; -1 ms falls before 1970,
  // outside the years written as ISO text, so it stays a wrapped number.
  Document d = D({{"i", I(1)},
                  {"l", Value::Int64(1LL << 40)},
                  {"d", Value::Double(2)},
                  {"nan", Value::Double(std::nan(""))},
                  {"date", Value::DateTime(1500)},
                  {"old", Value::DateTime(-1)},
                  {"s", S("line\nbreak")},
                  {"arr", Arr({I(1), S("x")})}});
  // The comparison is on exact text, so it also fixes the field order, the lack of blanks and the
  // three-digit milliseconds.
  EXPECT_EQ(R"({"i":1,"l":1099511627776,"d":2.0,"nan":{"$numberDouble":"NaN"},)"
            R"("date":{"$date":"1970-01-01T00:00:01.500Z"},"old":{"$date":{"$numberLong":"-1"}},)"
            R"("s":"line\nbreak","arr":[1,"x"]})",
            ToExtendedJson(d));
  // Canonical text reads back to the same bytes, whatever the types.
  const char* text =
      R"({"a":{"$numberLong":"5"},"b":{"$numberDouble":"5.0"},"c":{"$numberDecimal":"5.00"},)"
      R"("t":{"$timestamp":{"t":1,"i":2}},"r":{"$regularExpression":{"pattern":"x","options":""}},)"
      R"("m":{"$maxKey":1},"bin":{"$binary":{"base64":"","subType":"05"}}})";
  base::Result<Document> parsed = ParseExtendedJson(text);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  // Text equality works only because the input is already spelled as the writer spells it. The
  // decimal 5.00 must keep both zeros, and the empty pattern options and empty binary must survive
  // as empty strings.
  EXPECT_EQ(text, ToExtendedJson(*parsed, true));
  base::Result<Document> again = ParseExtendedJson(ToExtendedJson(*parsed, true));
  ASSERT_TRUE(again);
  // Comparing the encoded documents checks the stored types and bytes directly, without relying on
  // the writer to show a difference.
  EXPECT_EQ(EncodeDocument(*parsed), EncodeDocument(*again));
}

// These checks cover the bit layout and the exponent limits. In the last one, 12 followed by 34
// zeros has 36 digits, two too many; dropping two zeros raises the exponent from -31 to -29, which
// prints as 12000 with 29 decimals.
TEST(ExtendedJson, DecimalBytesFollowTheStandardLayout) {
  // 1 with exponent 0: coefficient 1 in the low word, biased exponent 6176 << 49 in the high.
  base::Result<std::string> one = ParseDecimal128("1");
  ASSERT_TRUE(one);
  // 6176 << 49 is 0x3040000000000000, so in little-endian order the last two bytes are 40 30.
  EXPECT_EQ("01000000000000000000000000004030",
            base::HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(one->data()),
                                                     one->size())));
  // The largest coefficient and the clamped forms.
  EXPECT_EQ("9.999999999999999999999999999999999E+6144",
            FormatDecimal128(*ParseDecimal128("9999999999999999999999999999999999E+6111")));
  // An exponent of 6144 is above the highest, 6111, so the coefficient takes 33 zeros to make up
  // the difference, and they show in the output.
  EXPECT_EQ("1." + std::string(33, '0') + "E+6144", FormatDecimal128(*ParseDecimal128("1E+6144")));
  // Zero has no digits to lose, so its exponent is moved up to the lowest one, -6176, instead of
  // failing.
  EXPECT_EQ("0E-6176", FormatDecimal128(*ParseDecimal128("0E-7000")));
  // Zeros beyond 34 digits go into the exponent.
  EXPECT_EQ("12000." + std::string(29, '0'),
            FormatDecimal128(*ParseDecimal128("120000000000000000000000000000000000E-31")));
}

}  // namespace ext_json_test
}  // namespace testcluster
