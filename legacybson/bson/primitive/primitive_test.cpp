/*
 * Checks the value types through their public methods: DateTime's conversion to and from JSON, the
 * text forms, the comparison and zero tests, and D's conversion to M. In the DateTime test one
 * object takes a run of UnmarshalJSON calls, so an expectation there can depend on the calls
 * before it.
 */
#include "legacybson/bson/primitive/primitive.h"

#include <gtest/gtest.h>

namespace legacybson::primitive {
namespace primitive_test {

// Declares its own String, so ScopeText must use that text instead of the type's display name in
// braces.
struct Named {
  std::string String() const { return "named"; }
};
TANDRY_OPAQUE(Named, "primitive_test.Named", kStruct)

TEST(DateTime, TimeAndJson) {
  EXPECT_EQ(DateTime(-1).Time().FormatRFC3339Nano(), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(*DateTime(1500).MarshalJSON(), "\"1970-01-01T00:00:01.5Z\"");
  EXPECT_EQ(*DateTime(0).MarshalJSON(), "\"1970-01-01T00:00:00Z\"");
  // INT64_MAX milliseconds lies about 292 million years after 1970, far past year 9999, so no text
  // is produced.
  EXPECT_FALSE(DateTime(INT64_MAX).MarshalJSON());

  DateTime d(7);
  EXPECT_EQ(d.UnmarshalJSON("null"), nullptr);
  EXPECT_EQ(d.Milliseconds(), 7);
  EXPECT_EQ(d.UnmarshalJSON(R"("1970-01-01T00:00:01.5009Z")"), nullptr);
  EXPECT_EQ(d.Milliseconds(), 1500);
  // Half a millisecond before the epoch is -0.5 ms; rounding down gives -1, where cutting toward
  // zero would give 0.
  EXPECT_EQ(d.UnmarshalJSON(R"("1969-12-31T23:59:59.9995Z")"), nullptr);
  EXPECT_EQ(d.Milliseconds(), -1);
  EXPECT_TRUE(d.UnmarshalJSON("12"));
  EXPECT_TRUE(d.UnmarshalJSON(R"("yesterday")"));
  // Neither refused input touched the value, so the -1 from the last good call remains.
  EXPECT_EQ(d.Milliseconds(), -1);
  // The JSON string is decoded before it is parsed: escapes are the characters they stand for,
  // and text that only looks quoted is refused.
  EXPECT_EQ(d.UnmarshalJSON(R"("1970-01-01T00:00:0\u0032Z")"), nullptr);
  EXPECT_EQ(d.Milliseconds(), 2000);
  EXPECT_TRUE(d.UnmarshalJSON(R"("1970-01-01T00:00:03Z" "x")"));
  // In this raw literal the backslash escapes the last quote, so the JSON string never ends.
  EXPECT_TRUE(d.UnmarshalJSON(R"("1970-01-01T00:00:03Z\")"));
  EXPECT_EQ(d.Milliseconds(), 2000);
}

TEST(Primitive, TextForms) {
  EXPECT_EQ((Regex{"a\"b", "i"}).String(), R"({"pattern": "a"b", "options": "i"})");
  DBPointer p{"db.c", *ObjectIDFromHex("000000000000000000000001")};
  EXPECT_EQ(p.String(), R"x({"db": "db.c", "pointer": "ObjectID("000000000000000000000001")"})x");
  CodeWithScope cws{JavaScript("x()"), reflect::Any::Of(std::string("s"))};
  EXPECT_EQ(cws.String(), R"x({"code": "x()", "scope": s})x");
  cws.Scope = reflect::Any::Of(Named{});
  EXPECT_EQ(cws.String(), R"x({"code": "x()", "scope": named})x");
  cws.Scope = reflect::Any::Of(int32_t{-4});
  EXPECT_EQ(cws.String(), R"x({"code": "x()", "scope": -4})x");
}

TEST(Primitive, Comparisons) {
  // T decides before I: 5 beats 4 although 1 is less than 9.
  const Timestamp a{5, 1};
  const Timestamp b{4, 9};
  EXPECT_EQ(a.Compare(b), 1);
  EXPECT_EQ(b.Compare(a), -1);
  EXPECT_EQ(a.Compare(a), 0);
  EXPECT_TRUE(a.After(b));
  EXPECT_FALSE(a.Before(b));
  EXPECT_TRUE((Timestamp{5, 2}).After(a));
  EXPECT_TRUE(Timestamp{}.IsZero());

  EXPECT_TRUE((Binary{0, {}}).IsZero());
  EXPECT_FALSE((Binary{1, {}}).IsZero());
  EXPECT_TRUE((Binary{2, {1, 2}}).Equal(Binary{2, {1, 2}}));
  EXPECT_FALSE((Binary{2, {1, 2}}).Equal(Binary{3, {1, 2}}));
  EXPECT_TRUE((DBPointer{}).IsZero());
  EXPECT_FALSE((DBPointer{"a", {}}).IsZero());
  EXPECT_TRUE((Regex{}).IsZero());
}

TEST(D, MapKeepsLastValue) {
  D d{{"a", reflect::Any::Of(int32_t{1})},
      {"b", reflect::Any::Of(int32_t{3})},
      {"a", reflect::Any::Of(int32_t{2})}};
  M m = d.Map();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(*m["a"].As<int32_t>(), 2);
  EXPECT_EQ(*m["b"].As<int32_t>(), 3);
}

}  // namespace primitive_test
}  // namespace legacybson::primitive
