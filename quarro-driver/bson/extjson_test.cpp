/*
 * Checks the conversions between documents and Extended JSON: MarshalExtJSON and String() write
 * text, and UnmarshalExtJSON reads it back into a D, a record or a Raw. The smaller tests pin
 * exact texts and kinds of failure for single calls. The last one sends a document with many value
 * types from BSON bytes to text and back, and compares both bytes and text. Marshalling takes its
 * writers from a pool shared between calls, so one test checks that a failed call leaves no trace
 * in the next.
 */
#include "quarro-driver/bson/extjson.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/extjson_parser.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/mode.h"
#include "quarro-driver/bson/raw.h"

namespace quarro::bson {
namespace extjson_test {

struct Shipment {
  std::string Name;
  int64_t Count = 0;
  std::vector<std::string> Tags;
  D Extra;

  friend bool operator==(const Shipment&, const Shipment&) = default;
};
// The tags, not the member names, give the keys in the text, so Count is written as count.
// omitempty drops Extra while it is empty, which is why the expected text for a Shipment ends with
// tags.
TANDRY_RECORD(Shipment, "bsontest.Shipment", TANDRY_FIELD(Name, "bson:\"name\""),
              TANDRY_FIELD(Count, "bson:\"count\""), TANDRY_FIELD(Tags, "bson:\"tags\""),
              TANDRY_FIELD(Extra, "bson:\"extra,omitempty\""));

// A value the default registry has no encoder for.
Value Unencodable() { return Value::Of(std::complex<double>(1, 2)); }

TEST(MarshalExtJSON, CanonicalRelaxedAndHTMLEscaping) {
  const D doc{{"a", int32_t{1}}, {"s", "<&>"}};
  EXPECT_EQ(MarshalExtJSON(doc, true, false).value(), R"({"a":{"$numberInt":"1"},"s":"<&>"})");
  EXPECT_EQ(MarshalExtJSON(doc, false, false).value(), R"({"a":1,"s":"<&>"})");
  EXPECT_EQ(MarshalExtJSON(doc, false, true).value(), R"({"a":1,"s":"\u003c\u0026\u003e"})");
  // An M is written in key order; a record under its tags.
  EXPECT_EQ(MarshalExtJSON(M{{"b", int64_t{2}}, {"a", true}}, true, false).value(),
            R"({"a":true,"b":{"$numberLong":"2"}})");
  EXPECT_EQ(MarshalExtJSON(Shipment{"x", 3, {"t"}, {}}, false, false).value(),
            R"({"name":"x","count":3,"tags":["t"]})");
}

TEST(MarshalExtJSON, ValuesWithoutADocumentFormFail) {
  auto plain = MarshalExtJSON(int32_t{1}, true, false);
  ASSERT_FALSE(plain.has_value());
  EXPECT_NE(base::As<TransitionError>(plain.error()), nullptr) << plain.error().Message();

  auto absent = MarshalExtJSON(D::Nil(), true, false);
  ASSERT_FALSE(absent.has_value());
  EXPECT_NE(base::As<TransitionError>(absent.error()), nullptr) << absent.error().Message();
}

TEST(MarshalExtJSON, FailureMidDocumentLeavesNothingForTheNextCall) {
  // The first call fails after its writer has begun the document; the pooled writer it gave back
  // must start the next text afresh.
  EXPECT_FALSE(MarshalExtJSON(D{{"a", int32_t{1}}, {"bad", Unencodable()}}, true, false));
  // The count shows that the writer came back to the pool although the call failed. Were its text
  // not cleared, the a already written would show up in front of b below.
  EXPECT_GE(IdleExtJSONWritersForTest(), 1u);
  EXPECT_EQ(MarshalExtJSON(D{{"b", true}}, false, false).value(), R"({"b":true})");
}

TEST(ExtJSONTextForms, DocumentsPrintCanonicalTextOrNothing) {
  // The extra parentheses keep the preprocessor from splitting the braced lists at their commas.
  EXPECT_EQ((D{{"a", int32_t{1}}}.String()), R"({"a":{"$numberInt":"1"}})");
  EXPECT_EQ((D{{"s", "<"}}.String()), R"({"s":"<"})");  // no HTML escaping
  EXPECT_EQ((M{{"x", 1.5}}.String()), R"({"x":{"$numberDouble":"1.5"}})");
  EXPECT_EQ(D{}.String(), "{}");
  // A failure gives an empty string, which differs from the {} of an empty document.
  EXPECT_EQ((D{{"bad", Unencodable()}}.String()), "");
  EXPECT_EQ((M{{"bad", Unencodable()}}.String()), "");
  EXPECT_EQ(D::Nil().String(), "");
}

TEST(ExtJSONTextForms, CodeWithScope) {
  struct Case {
    const char* name;
    Value scope;
    std::string want;
  };
  // The raw strings need the js delimiter: the text contains )" at the end of f(x), which would
  // close a plain R"( literal.
  const Case cases[] = {
      {"document", D{{"x", int32_t{1}}},
       R"js({"code": "f(x)", "scope": {"x":{"$numberInt":"1"}}})js"},
      {"unordered document", M{{"y", true}}, R"js({"code": "f(x)", "scope": {"y":true}})js"},
      {"none", Value(), R"js({"code": "f(x)", "scope": <nil>})js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((CodeWithScope{JavaScript{"f(x)"}, c.scope}).String(), c.want);
  }
}

TEST(UnmarshalExtJSON, ReadsTheFirstValueOnly) {
  D d;
  ASSERT_EQ(UnmarshalExtJSON(R"({"a": {"$numberInt": "1"}} {"b": 2} not json at all)", false, d),
            nullptr);
  EXPECT_EQ(d, (D{{"a", int32_t{1}}}));

  Shipment s;
  ASSERT_EQ(
      UnmarshalExtJSON(R"({"name":"n","count":{"$numberLong":"7"},"tags":["a","b"]})", true, s),
      nullptr);
  EXPECT_EQ(s, (Shipment{"n", 7, {"a", "b"}, {}}));
}

TEST(UnmarshalExtJSON, Errors) {
  D d;
  EXPECT_TRUE(base::Is(UnmarshalExtJSON("nope", false, d), ErrInvalidJSON));
  // The relaxed date form is refused when only canonical text is allowed.
  const std::string relaxed_date = R"({"t": {"$date": "1970-01-01T00:00:01Z"}})";
  EXPECT_EQ(UnmarshalExtJSON(relaxed_date, false, d), nullptr);
  // One second after the epoch is 1000 because DateTime counts milliseconds.
  EXPECT_EQ(d, (D{{"t", DateTime(1000)}}));
  EXPECT_NE(UnmarshalExtJSON(relaxed_date, true, d), nullptr);
  // A record field of the wrong type is the codec's error.
  Shipment s;
  base::Error err = UnmarshalExtJSON(R"({"name": true})", false, s);
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err.Message().find("name"), std::string::npos) << err.Message();
}

// Every BSON type, written as canonical text, read back to BSON and written again, must give the
// same bytes and the same text.
TEST(ExtJSONRoundTrip, CanonicalTextKeepsEveryByte) {
  ObjectID oid{};
  // Twelve bytes from 0x00 to 0xBB in steps of 0x11, all different, so a swapped or lost byte
  // shows.
  for (size_t i = 0; i < oid.size(); ++i) oid[i] = static_cast<uint8_t>(i * 17);
  // Several values sit where a text form could lose something: 2.0 must not come back as an
  // integer, -0.0 needs its sign, DateTime(-1) is before the epoch, and -1.050E+3 has a trailing
  // zero.
  const D doc{
      {"double", 1.5},
      {"whole", 2.0},
      {"negzero", -0.0},
      {"tiny", 5e-324},
      {"inf", std::numeric_limits<double>::infinity()},
      {"str", "tab\t quote\" bs\\ nul\x01 é \u2028"},
      {"doc", D{{"inner", A{int32_t{1}, "two", Null{}}}}},
      {"empty", D{}},
      {"bin", Binary{0x80, {0, 1, 2, 255}}},
      {"old", Binary{0x02, {9, 8}}},
      {"undef", Undefined{}},
      {"oid", oid},
      {"bool", false},
      {"date", DateTime(-1)},
      {"far", DateTime(std::numeric_limits<int64_t>::max())},
      {"null", Null{}},
      {"re", Regex{"a.*b", "mix"}},
      {"dbp", DBPointer{"db.c", oid}},
      {"js", JavaScript{"f()"}},
      {"sym", Symbol{"s"}},
      {"cws", CodeWithScope{JavaScript{"g(x)"}, D{{"x", int64_t{-5}}}}},
      {"i32", std::numeric_limits<int32_t>::min()},
      {"ts", Timestamp{4294967295u, 1}},
      {"i64", std::numeric_limits<int64_t>::min()},
      {"dec", ParseDecimal128("-1.050E+3").value()},
      {"min", MinKey{}},
      {"max", MaxKey{}},
  };
  const std::vector<uint8_t> bytes = Marshal(doc).value();
  // Raw is given a copy, so bytes stays intact as the reference for the comparisons below.
  const std::string text = MarshalExtJSON(Raw(std::vector<uint8_t>(bytes)), true, false).value();

  Raw back;
  ASSERT_EQ(UnmarshalExtJSON(text, /*canonical_only=*/true, back), nullptr) << text;
  EXPECT_EQ(std::vector<uint8_t>(back.bytes().begin(), back.bytes().end()), bytes) << text;
  EXPECT_EQ(MarshalExtJSON(back, true, false).value(), text);

  // The same text through a dynamic document.
  D d;
  ASSERT_EQ(UnmarshalExtJSON(text, true, d), nullptr);
  EXPECT_EQ(d.String(), text);
  // Equal bytes also need the D to keep the order of its keys and the exact type of its values,
  // such as int32_t against int64_t.
  EXPECT_EQ(Marshal(d).value(), bytes);
}

}  // namespace extjson_test
}  // namespace quarro::bson
