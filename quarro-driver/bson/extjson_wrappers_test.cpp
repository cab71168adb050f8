/*
 * Checks the wrapper conversions by rendering each outcome, value or error, as one string and
 * comparing it with an expected text. Small builders make ExtJSONValue inputs by hand, and
 * adapters with one common signature call a conversion and format its result, so that a table can
 * mix conversions and RunCases can walk it. Hand-built values reach inputs such as duplicate keys
 * and mismatched types directly. The last test starts from JSON text instead and passes it through
 * ExtJSONParser, which checks that the parser's output fits what the conversions expect.
 */
#include "quarro-driver/bson/extjson_wrappers.h"

#include <bit>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/strconv.h"
#include "quarro-driver/bson/byte_source.h"

namespace quarro::bson {
namespace extjson_wrappers_test {

// ---- Building values as the parser hands them out ----

ExtJSONValue S(std::string s) { return {TypeString, std::move(s)}; }
// The two integer builders are kept apart because the conversions are strict about width: I32(5)
// is refused by ParseInt64 and I64(5) by ParseInt32, although the number is the same.
ExtJSONValue I32(int32_t i) { return {TypeInt32, i}; }
ExtJSONValue I64(int64_t i) { return {TypeInt64, i}; }
ExtJSONValue Dbl(double d) { return {TypeDouble, d}; }
ExtJSONValue Bool(bool b) { return {TypeBoolean, b}; }
// Null carries no data, so monostate is the alternative that goes with its type code.
ExtJSONValue Nul() { return {TypeNull, std::monostate{}}; }
// Takes a list of pairs rather than a map so that input order and repeated keys survive; the
// duplicate, reversed and first-failure cases depend on both.
ExtJSONValue Obj(std::initializer_list<std::pair<std::string, ExtJSONValue>> pairs) {
  auto obj = std::make_shared<ExtJSONObject>();
  // Each pair adds one key and one value, so the two lists have equal length and WalkPairs sees
  // every pair.
  for (const auto& [k, v] : pairs) {
    obj->keys.push_back(k);
    obj->values.push_back(v);
  }
  // The object is complete before it is handed over as a pointer to const, so values copied into
  // the case tables can share it without one case changing another's input.
  return {TypeEmbeddedDocument, std::shared_ptr<const ExtJSONObject>(std::move(obj))};
}

// ---- Showing results as text, "error: <message>" on failure ----

template <class T, class Show>
std::string Text(const base::Result<T>& r, Show show) {
  // The prefix lets one expected string stand for either outcome: a conversion that fails where a
  // value was wanted, or the reverse, shows up as a plain text mismatch with the message in it.
  if (!r) return "error: " + r.error().Message();
  return show(*r);
}
// For the conversions that only check and yield no value, ParseMinMaxKey and ParseUndefined;
// success is shown as "ok".
std::string Text(const base::Error& err) { return err ? "error: " + err.Message() : "ok"; }

// Serves as the formatter for the date, int32 and int64 adapters; an int32 result widens to int64
// without changing its value.
std::string Num(int64_t n) { return fmt::format("{}", n); }

using Conv = std::string (*)(const ExtJSONValue&);

// Shows the subtype as two hex digits, a colon, then the data in hex. "AQI=" with subtype "80"
// gives "80:0102", and empty data leaves nothing after the colon, as in "ff:".
std::string BinaryOf(const ExtJSONValue& v) {
  return Text(ParseBinary(v), [](const Binary& b) {
    return fmt::format("{:02x}:{}", b.Subtype, base::HexEncode(b.Data));
  });
}
std::string DBPointerOf(const ExtJSONValue& v) {
  return Text(ParseDBPointer(v), [](const DBPointer& p) { return p.DB + "/" + p.Pointer.Hex(); });
}
std::string DateTimeOf(const ExtJSONValue& v) { return Text(ParseDateTime(v), Num); }
std::string DecimalOf(const ExtJSONValue& v) {
  return Text(ParseDecimal128(v), [](const Decimal128& d) { return d.String(); });
}
// Infinities print as "+Inf" and "-Inf" here, not in the JSON spelling, and the sign of a negative
// zero stays visible, which a comparison of doubles with == would miss.
std::string DoubleOf(const ExtJSONValue& v) {
  return Text(ParseDouble(v), [](double d) { return base::FormatFloat(d, 'g', -1, 64); });
}
std::string Int32Of(const ExtJSONValue& v) { return Text(ParseInt32(v), Num); }
std::string Int64Of(const ExtJSONValue& v) { return Text(ParseInt64(v), Num); }
std::string CodeOf(const ExtJSONValue& v) {
  return Text(ParseJavascript(v), [](const std::string& s) { return s; });
}
std::string SymbolOf(const ExtJSONValue& v) {
  return Text(ParseSymbol(v), [](const std::string& s) { return s; });
}
// Fixes the second argument, so that a two-argument conversion fits the one-argument Conv
// signature; MaxKeyOf does the same for "max".
std::string MinKeyOf(const ExtJSONValue& v) { return Text(ParseMinMaxKey(v, "min")); }
std::string MaxKeyOf(const ExtJSONValue& v) { return Text(ParseMinMaxKey(v, "max")); }
std::string ObjectIDOf(const ExtJSONValue& v) {
  return Text(ParseObjectID(v), [](const ObjectID& id) { return id.Hex(); });
}
std::string RegexOf(const ExtJSONValue& v) {
  return Text(ParseRegex(v), [](const Regex& r) { return r.Pattern + "/" + r.Options; });
}
std::string TimestampOf(const ExtJSONValue& v) {
  return Text(ParseTimestamp(v),
              [](const Timestamp& ts) { return fmt::format("{},{}", ts.T, ts.I); });
}
std::string UndefinedOf(const ExtJSONValue& v) { return Text(ParseUndefined(v)); }

// One table row. The converter is a plain function pointer, which lets rows for different wrappers
// share a vector, and `want` holds either the formatted value or "error: " and the full message.
struct Case {
  const char* name;
  Conv conv;
  ExtJSONValue in;
  std::string want;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Adds the row's name to a failure, since all rows report from the same line. EXPECT_EQ does
    // not stop the loop, so one bad row leaves the others tested.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.conv(c.in));
  }
}

// Twenty-four digits, so twelve bytes. It serves both as input and as expected output, which is
// why it is written in lower case, the form Hex() prints.
constexpr const char* kHex = "0123456789abcdef01234567";

// Each wrapper's rows follow the steps of the walk: valid input, keys reversed where order could
// matter, a value that is not an object, an unknown key, a key given twice, a value of the wrong
// type, and missing keys. An empty object pins which missing key is named first, and that is the
// order of the key list in the conversion. Error texts are compared in full, so a changed message
// must be changed here too.
TEST(ExtJSONWrappers, ObjectWrappers) {
  // The limits are tested from both sides. Subtype "0000ff" is 255 and passes, while "100" is 256
  // and fails; $timestamp accepts 4294967295 and refuses 4294967296 and -1. Base64 "AQI" fails
  // because its padding is absent. For a bad $id the expected text is taken from ObjectIDFromHex
  // itself, so the row checks that the error is passed on unchanged, not how it is worded.
  RunCases({
      // $binary
      {"binary", BinaryOf, Obj({{"base64", S("AQI=")}, {"subType", S("00")}}), "00:0102"},
      {"binary keys reversed", BinaryOf, Obj({{"subType", S("80")}, {"base64", S("AQI=")}}),
       "80:0102"},
      {"binary empty data", BinaryOf, Obj({{"base64", S("")}, {"subType", S("ff")}}), "ff:"},
      {"binary subtype padded", BinaryOf, Obj({{"base64", S("")}, {"subType", S("0000ff")}}),
       "ff:"},
      {"binary subtype one digit", BinaryOf, Obj({{"base64", S("")}, {"subType", S("4")}}), "04:"},
      {"binary not object", BinaryOf, S("AQI="),
       "error: $binary value should be object, but instead is string"},
      {"binary bad key", BinaryOf, Obj({{"base64", S("")}, {"type", S("00")}}),
       "error: invalid key in $binary object: type"},
      {"binary duplicate base64", BinaryOf, Obj({{"base64", S("")}, {"base64", S("")}}),
       "error: duplicate base64 key in $binary"},
      {"binary duplicate subType", BinaryOf, Obj({{"subType", S("0")}, {"subType", S("0")}}),
       "error: duplicate subType key in $binary"},
      {"binary base64 not string", BinaryOf, Obj({{"base64", I32(1)}, {"subType", S("00")}}),
       "error: $binary base64 value should be string, but instead is 32-bit integer"},
      {"binary base64 invalid", BinaryOf, Obj({{"base64", S("AQI")}, {"subType", S("00")}}),
       "error: invalid $binary base64 string: AQI"},
      {"binary subType not string", BinaryOf, Obj({{"base64", S("")}, {"subType", I32(0)}}),
       "error: $binary subType value should be string, but instead is 32-bit integer"},
      {"binary subType too big", BinaryOf, Obj({{"base64", S("")}, {"subType", S("100")}}),
       "error: invalid $binary subType string: \"100\": strconv.ParseUint: parsing \"100\": "
       "value out of range"},
      {"binary subType empty", BinaryOf, Obj({{"base64", S("")}, {"subType", S("")}}),
       "error: invalid $binary subType string: \"\": strconv.ParseUint: parsing \"\": "
       "invalid syntax"},
      {"binary subType with prefix", BinaryOf, Obj({{"base64", S("")}, {"subType", S("0x4")}}),
       "error: invalid $binary subType string: \"0x4\": strconv.ParseUint: parsing \"0x4\": "
       "invalid syntax"},
      {"binary subType signed", BinaryOf, Obj({{"base64", S("")}, {"subType", S("+4")}}),
       "error: invalid $binary subType string: \"+4\": strconv.ParseUint: parsing \"+4\": "
       "invalid syntax"},
      {"binary missing base64 first", BinaryOf, Obj({}),
       "error: missing base64 field in $binary object"},
      {"binary missing subType", BinaryOf, Obj({{"base64", S("")}}),
       "error: missing subType field in $binary object"},

      // $dbPointer
      {"dbPointer", DBPointerOf, Obj({{"$ref", S("db.c")}, {"$id", S(kHex)}}),
       std::string("db.c/") + kHex},
      {"dbPointer keys reversed", DBPointerOf, Obj({{"$id", S(kHex)}, {"$ref", S("x")}}),
       std::string("x/") + kHex},
      {"dbPointer not object", DBPointerOf, Nul(),
       "error: $dbPointer value should be object, but instead is null"},
      {"dbPointer bad key", DBPointerOf, Obj({{"ref", S("x")}}),
       "error: invalid key in $dbPointer object: ref"},
      {"dbPointer duplicate $ref", DBPointerOf, Obj({{"$ref", S("x")}, {"$ref", S("y")}}),
       "error: duplicate $ref key in $dbPointer"},
      {"dbPointer duplicate $id", DBPointerOf, Obj({{"$id", S(kHex)}, {"$id", S(kHex)}}),
       "error: duplicate $id key in $dbPointer"},
      {"dbPointer $ref not string", DBPointerOf, Obj({{"$ref", Bool(true)}, {"$id", S(kHex)}}),
       "error: $dbPointer $ref value should be string, but instead is boolean"},
      {"dbPointer $id not string", DBPointerOf, Obj({{"$ref", S("x")}, {"$id", I64(1)}}),
       "error: $dbPointer $id value should be string, but instead is 64-bit integer"},
      {"dbPointer $id not hex", DBPointerOf, Obj({{"$ref", S("x")}, {"$id", S("zz")}}),
       "error: " + ObjectIDFromHex("zz").error().Message()},
      {"dbPointer missing $ref first", DBPointerOf, Obj({}),
       "error: missing $ref field in $dbPointer object"},
      {"dbPointer missing $id", DBPointerOf, Obj({{"$ref", S("x")}}),
       "error: missing $id field in $dbPointer object"},

      // $regularExpression
      {"regex options kept as given", RegexOf,
       Obj({{"options", S("xsmi")}, {"pattern", S("^a.*")}}), "^a.*/xsmi"},
      {"regex not object", RegexOf, I32(1),
       "error: $regularExpression value should be object, but instead is 32-bit integer"},
      {"regex bad key", RegexOf, Obj({{"flags", S("")}}),
       "error: invalid key in $regularExpression object: flags"},
      {"regex duplicate pattern", RegexOf, Obj({{"pattern", S("")}, {"pattern", S("")}}),
       "error: duplicate pattern key in $regularExpression"},
      {"regex duplicate options", RegexOf, Obj({{"options", S("")}, {"options", S("")}}),
       "error: duplicate options key in $regularExpression"},
      {"regex pattern not string", RegexOf, Obj({{"pattern", I32(1)}, {"options", S("")}}),
       "error: $regularExpression pattern value should be string, but instead is 32-bit integer"},
      {"regex options not string", RegexOf, Obj({{"pattern", S("")}, {"options", Nul()}}),
       "error: $regularExpression options value should be string, but instead is null"},
      {"regex missing pattern first", RegexOf, Obj({}),
       "error: missing pattern field in $regularExpression object"},
      {"regex missing options", RegexOf, Obj({{"pattern", S("a")}}),
       "error: missing options field in $regularExpression object"},

      // $timestamp
      {"timestamp", TimestampOf, Obj({{"t", I32(5)}, {"i", I32(1)}}), "5,1"},
      {"timestamp largest t", TimestampOf, Obj({{"i", I32(0)}, {"t", I64(4294967295)}}),
       "4294967295,0"},
      {"timestamp negative t", TimestampOf, Obj({{"t", I32(-1)}, {"i", I32(0)}}),
       "error: $timestamp t number should be uint32: -1"},
      {"timestamp t past uint32", TimestampOf, Obj({{"t", I64(4294967296)}, {"i", I32(0)}}),
       "error: $timestamp t number should be uint32: 4294967296"},
      {"timestamp negative int64 i", TimestampOf, Obj({{"t", I32(0)}, {"i", I64(-5000000000)}}),
       "error: $timestamp i number should be uint32: -5000000000"},
      {"timestamp double t", TimestampOf, Obj({{"t", Dbl(1.0)}, {"i", I32(0)}}),
       "error: $timestamp t value should be uint32, but instead is double"},
      {"timestamp string i", TimestampOf, Obj({{"t", I32(0)}, {"i", S("1")}}),
       "error: $timestamp i value should be uint32, but instead is string"},
      {"timestamp key case matters", TimestampOf, Obj({{"T", I32(1)}, {"i", I32(0)}}),
       "error: invalid key in $timestamp object: T"},
      {"timestamp duplicate t", TimestampOf, Obj({{"t", I32(1)}, {"t", I32(2)}}),
       "error: duplicate t key in $timestamp"},
      {"timestamp duplicate i", TimestampOf, Obj({{"i", I32(1)}, {"i", I32(2)}}),
       "error: duplicate i key in $timestamp"},
      {"timestamp missing t first", TimestampOf, Obj({}),
       "error: missing t field in $timestamp object"},
      {"timestamp missing i", TimestampOf, Obj({{"t", I32(1)}}),
       "error: missing i field in $timestamp object"},
      {"timestamp not object", TimestampOf, S("x"),
       "error: $timestamp value should be object, but instead is string"},
      // The first failure ends the walk, even when a later pair is also wrong.
      {"first failure wins", TimestampOf, Obj({{"t", Dbl(1)}, {"x", I32(0)}}),
       "error: $timestamp t value should be uint32, but instead is double"},
  });
}

// Covers the accepted forms of $date, text, object and plain integer, together with the refusals.
// The zone rows fix the sign: midnight at +0100 is 23:00 UTC on the day before, so the result is
// -3600000, and half a second past midnight at -0030 is 30 minutes and 500 ms after the epoch,
// 1800500.
TEST(ExtJSONWrappers, DateTime) {
  // Rounding is checked on both sides of the epoch. After it, 999999999 ns divide down to 999 ms;
  // before it, 23:59:59.9999 is second -1 plus 999 ms, which is -1 and not 0. The row ending in
  // ".1234" guards the colon rewrite, which must see the point and not treat four final digits as
  // an offset.
  RunCases({
      {"utc", DateTimeOf, S("1970-01-01T00:00:01.234Z"), "1234"},
      {"before epoch rounds to the past", DateTimeOf, S("1969-12-31T23:59:59.999Z"), "-1"},
      {"sub-millisecond before epoch", DateTimeOf, S("1969-12-31T23:59:59.9999Z"), "-1"},
      {"nanosecond fraction dropped", DateTimeOf, S("1970-01-01T00:00:00.999999999Z"), "999"},
      {"offset with colon", DateTimeOf, S("1970-01-01T01:00:00+01:00"), "0"},
      {"offset without colon", DateTimeOf, S("1970-01-01T00:00:00+0100"), "-3600000"},
      {"negative offset without colon", DateTimeOf, S("1970-01-01T00:00:00.5-0030"), "1800500"},
      {"year 9999", DateTimeOf, S("9999-12-31T23:59:59.999Z"), "253402300799999"},
      {"lower-case z", DateTimeOf, S("1970-01-01T00:00:00z"),
       "error: invalid $date value string: 1970-01-01T00:00:00z"},
      {"no zone", DateTimeOf, S("1970-01-01T00:00:00"),
       "error: invalid $date value string: 1970-01-01T00:00:00"},
      {"fraction digits mistaken for offset", DateTimeOf, S("1970-01-01T00:00:00.1234"),
       "error: invalid $date value string: 1970-01-01T00:00:00.1234"},
      {"short offset", DateTimeOf, S("1970-01-01T00:00:00+01"),
       "error: invalid $date value string: 1970-01-01T00:00:00+01"},
      {"plain int32", DateTimeOf, I32(-5), "-5"},
      {"plain int64", DateTimeOf, I64(1700000000000), "1700000000000"},
      {"double refused", DateTimeOf, Dbl(1.5),
       "error: $date value should be string or object, but instead is double"},
      {"null refused", DateTimeOf, Nul(),
       "error: $date value should be string or object, but instead is null"},
      {"numberLong object", DateTimeOf, Obj({{"$numberLong", S("-62135596800000")}}),
       "-62135596800000"},
      {"numberLong not string", DateTimeOf, Obj({{"$numberLong", I64(5)}}),
       "error: $date $numberLong field should be string, but instead is 64-bit integer"},
      {"numberLong not a number", DateTimeOf, Obj({{"$numberLong", S("5x")}}),
       "error: strconv.ParseInt: parsing \"5x\": invalid syntax"},
      {"object bad key", DateTimeOf, Obj({{"$numberInt", S("5")}}),
       "error: invalid key in $date object: $numberInt"},
      {"object duplicate key", DateTimeOf, Obj({{"$numberLong", S("5")}, {"$numberLong", S("6")}}),
       "error: duplicate $numberLong key in $date"},
      {"object empty", DateTimeOf, Obj({}), "error: missing $numberLong field in $date object"},
  });
}

// Checks that each number conversion takes its own plain type and its text form and nothing else.
// Plain numbers of a neighbouring type are refused even when the value would fit, such as an int64
// 5 for $numberInt.
TEST(ExtJSONWrappers, Numbers) {
  // Int32 has two different overflow errors: 2147483648 still fits 64 bits and gets the $numberInt
  // message, while 9223372036854775808 fails in the conversion itself. The smallest int64 is
  // written as a subtraction because its positive digits do not fit a signed 64-bit literal.
  // "0x1.8p1" is 1.5 times 2, so 3. "1.050E+3" is 1050 with a final exponent of 0, so the decimal
  // keeps its last zero and prints as "1050".
  RunCases({
      {"double plain", DoubleOf, Dbl(2.5), "2.5"},
      {"double text", DoubleOf, S("1e300"), "1e+300"},
      {"double negative zero", DoubleOf, S("-0"), "-0"},
      {"double infinity", DoubleOf, S("Infinity"), "+Inf"},
      {"double negative infinity", DoubleOf, S("-Infinity"), "-Inf"},
      {"double hexadecimal", DoubleOf, S("0x1.8p1"), "3"},
      {"double lower-case words", DoubleOf, S("-inf"), "-Inf"},
      {"double bad text", DoubleOf, S("1.2.3"),
       "error: strconv.ParseFloat: parsing \"1.2.3\": invalid syntax"},
      {"double out of range", DoubleOf, S("1e400"),
       "error: strconv.ParseFloat: parsing \"1e400\": value out of range"},
      {"double plain int32 refused", DoubleOf, I32(1),
       "error: $numberDouble value should be string, but instead is 32-bit integer"},

      {"int32 plain", Int32Of, I32(-7), "-7"},
      {"int32 text with plus", Int32Of, S("+5"), "5"},
      {"int32 smallest", Int32Of, S("-2147483648"), "-2147483648"},
      {"int32 past range", Int32Of, S("2147483648"),
       "error: $numberInt value should be int32 but instead is int64: 2147483648"},
      {"int32 past int64", Int32Of, S("9223372036854775808"),
       "error: strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"int32 not decimal", Int32Of, S("0x10"),
       "error: strconv.ParseInt: parsing \"0x10\": invalid syntax"},
      {"int32 plain int64 refused", Int32Of, I64(5),
       "error: $numberInt value should be string, but instead is 64-bit integer"},

      {"int64 plain", Int64Of, I64(-9223372036854775807 - 1), "-9223372036854775808"},
      {"int64 text", Int64Of, S("9223372036854775807"), "9223372036854775807"},
      {"int64 text bad", Int64Of, S(""), "error: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"int64 plain int32 refused", Int64Of, I32(5),
       "error: $numberLong value should be string, but instead is 32-bit integer"},

      {"decimal", DecimalOf, S("1.050E+3"), "1050"},
      {"decimal not exact", DecimalOf, S("1x"), "error: $invalid $numberDecimal string: 1x"},
      {"decimal not string", DecimalOf, Dbl(1),
       "error: $numberDecimal value should be string, but instead is double"},
  });
}

TEST(ExtJSONWrappers, NaNHasTheQuietBitPattern) {
  // Compares bits instead of values, because a NaN is unequal to itself and an ordinary comparison
  // would fail even for the right result.
  auto d = ParseDouble(S("NaN"));
  // ASSERT rather than EXPECT, since the next line dereferences the result.
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(uint64_t{0x7FF8000000000001}, std::bit_cast<uint64_t>(*d));
  // Other spellings go through the general conversion and still give a NaN.
  auto lower = ParseDouble(S("nan"));
  ASSERT_TRUE(lower.has_value());
  // Only NaN-ness is required of this spelling; the exact bit pattern is pinned for "NaN" alone.
  EXPECT_TRUE(std::isnan(*lower));
}

// Covers the wrappers whose value is one text, handed back unchanged for $code and $symbol and
// decoded for $oid, and the markers, which have exactly one valid value.
TEST(ExtJSONWrappers, TextsAndMarkers) {
  // The markers are strict in two steps, type and then value: an int64 1 or the text "1" fails on
  // type, while an int32 2 or 0 fails on value. As with $dbPointer, the expected text for a bad
  // $oid comes from ObjectIDFromHex, so only the passing on is pinned.
  RunCases({
      {"code", CodeOf, S("function() {}"), "function() {}"},
      {"code not string", CodeOf, I32(1),
       "error: $code value should be string, but instead is 32-bit integer"},
      {"symbol", SymbolOf, S("sym"), "sym"},
      {"symbol not string", SymbolOf, Bool(false),
       "error: $symbol value should be string, but instead is boolean"},
      {"oid", ObjectIDOf, S(kHex), kHex},
      {"oid not string", ObjectIDOf, I32(1),
       "error: $oid value should be string, but instead is 32-bit integer"},
      {"oid bad hex", ObjectIDOf, S("12"), "error: " + ObjectIDFromHex("12").error().Message()},
      {"minKey", MinKeyOf, I32(1), "ok"},
      {"minKey of 2", MinKeyOf, I32(2), "error: $minKey value must be 1, but instead is 2"},
      {"maxKey of 0", MaxKeyOf, I32(0), "error: $maxKey value must be 1, but instead is 0"},
      {"maxKey int64", MaxKeyOf, I64(1),
       "error: $maxKey value should be int32, but instead is 64-bit integer"},
      {"minKey string", MinKeyOf, S("1"),
       "error: $minKey value should be int32, but instead is string"},
      {"undefined", UndefinedOf, Bool(true), "ok"},
      {"undefined false", UndefinedOf, Bool(false),
       "error: $undefined balue boolean should be true, but instead is false"},
      {"undefined not boolean", UndefinedOf, I32(1),
       "error: undefined value should be boolean, but instead is 32-bit integer"},
  });
}

// A value whose type code and held alternative disagree (never made by the parser) is refused
// with the type message rather than read as the wrong alternative.
TEST(ExtJSONWrappers, MismatchedValueIsRefused) {
  // The message names the type code and not what is held, which is why one row reads "should be
  // string, but instead is string". The object row borrows the string alternative from S("x"). If
  // a conversion trusted the code alone, std::get_if would return null here and be dereferenced.
  RunCases({
      {"string code without text", CodeOf, ExtJSONValue{TypeString, int32_t{1}},
       "error: $code value should be string, but instead is string"},
      {"object code without pairs", BinaryOf, ExtJSONValue{TypeEmbeddedDocument, S("x").v},
       "error: $binary value should be object, but instead is embedded document"},
      {"int32 code holding int64", Int32Of, ExtJSONValue{TypeInt32, int64_t{1}},
       "error: $numberInt value should be string, but instead is 32-bit integer"},
  });
}

// Parses {"v": <json>} and converts the value of v, as the Extended JSON reader does.
template <class Convert>
std::string ParseAndConvert(const std::string& json, Type want, Convert convert) {
  // The value sits under a key because ReadKey has to run before ReadValue: the text 7 becomes
  // {"v": 7}.
  std::istringstream in("{\"v\": " + json + "}");
  IstreamByteStream stream(in);
  // The table contains relaxed forms such as 7, 0.5 and a $date text, so the parser is not limited
  // to canonical input.
  ExtJSONParser p(stream, /*canonical_only=*/false);
  auto kt = p.ReadKey();
  if (!kt) return "read key: " + kt.error().Message();
  // ReadKey reports the type it found for the value. A wrong one returns a text that matches no
  // expected result, so it shows as a failed comparison instead of running the wrong conversion.
  if (kt->type != want) return fmt::format("type {}", bsoncore::String(kt->type));
  // Takes the type from ReadKey, so the two calls must stay in this order.
  auto v = p.ReadValue(kt->type);
  if (!v) return "read value: " + v.error().Message();
  return convert(*v);
}

// Joins parser and conversions: several spellings in JSON have to arrive in the one shape a
// conversion accepts, which hand-built values cannot show.
TEST(ExtJSONWrappers, FromParsedText) {
  // Unlike Case, a row has its JSON text as its name and also states the type ReadKey must report.
  struct TextCase {
    const char* json;
    Type type;
    Conv conv;
    std::string want;
  };
  // A std::string copy, because the $dbPointer row joins it to a literal with +, which two
  // character pointers do not allow.
  const std::string oid = kHex;
  // The $binary row with a separate $type and the $uuid row both end in BinaryOf, so the parser
  // must have turned them into base64 and subType pairs; the UUID comes out as subtype 04 with its
  // sixteen bytes, dashes gone. The nested $oid under $id must arrive as plain text. The
  // timestamp's 4294967295 is past int32, so it exercises the int64 branch of the range check.
  const TextCase cases[] = {
      {R"({"$binary": {"base64": "AQI=", "subType": "05"}})", TypeBinary, BinaryOf, "05:0102"},
      {R"({"$binary": "AQI=", "$type": "80"})", TypeBinary, BinaryOf, "80:0102"},
      {R"({"$uuid": "01234567-89ab-cdef-0123-456789abcdef"})", TypeBinary, BinaryOf,
       "04:0123456789abcdef0123456789abcdef"},
      {R"({"$dbPointer": {"$ref": "db.c", "$id": {"$oid": "0123456789abcdef01234567"}}})",
       TypeDBPointer, DBPointerOf, "db.c/" + oid},
      {R"({"$date": {"$numberLong": "-1"}})", TypeDateTime, DateTimeOf, "-1"},
      {R"({"$date": "1970-01-01T00:00:00.001+00:00"})", TypeDateTime, DateTimeOf, "1"},
      {R"({"$date": 42})", TypeDateTime, DateTimeOf, "42"},
      {R"({"$date": 4.5})", TypeDateTime, DateTimeOf,
       "error: $date value should be string or object, but instead is double"},
      {R"({"$timestamp": {"t": 4294967295, "i": 7}})", TypeTimestamp, TimestampOf, "4294967295,7"},
      {R"({"$regularExpression": {"pattern": "a\"b", "options": "i"}})", TypeRegex, RegexOf,
       "a\"b/i"},
      {R"({"$numberInt": "-12"})", TypeInt32, Int32Of, "-12"},
      {"7", TypeInt32, Int32Of, "7"},
      {R"({"$numberLong": "12345678901"})", TypeInt64, Int64Of, "12345678901"},
      {"12345678901", TypeInt64, Int64Of, "12345678901"},
      {R"({"$numberDouble": "-Infinity"})", TypeDouble, DoubleOf, "-Inf"},
      {"0.5", TypeDouble, DoubleOf, "0.5"},
      {R"({"$numberDecimal": "-0.00"})", TypeDecimal128, DecimalOf, "-0.00"},
      {R"({"$oid": "0123456789abcdef01234567"})", TypeObjectID, ObjectIDOf, oid},
      {R"({"$symbol": "s"})", TypeSymbol, SymbolOf, "s"},
      {R"({"$minKey": 1})", TypeMinKey, MinKeyOf, "ok"},
      {R"({"$maxKey": 1})", TypeMaxKey, MaxKeyOf, "ok"},
      {R"({"$undefined": true})", TypeUndefined, UndefinedOf, "ok"},
  };
  for (const TextCase& c : cases) {
    // The JSON text identifies the failing row.
    SCOPED_TRACE(c.json);
    // A failure to read the key or the value also comes back as text, so it lands in this
    // comparison with its message.
    EXPECT_EQ(c.want, ParseAndConvert(c.json, c.type, c.conv));
  }
}

}  // namespace extjson_wrappers_test
}  // namespace quarro::bson
