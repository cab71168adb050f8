/*
 * Checks how D is written to plain JSON and read back from it, working directly on D without a
 * registry. The encoding tests compare exact text, including line breaks that appear only at the
 * outermost level, and cover values that JSON cannot express. The decoding tests look at the
 * returned error and also at what is left in the target, because a type mismatch and a syntax
 * error treat the old content differently. The last test covers both directions near the nesting
 * limit.
 */
#include "quarro-driver/bson/document.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace quarro::bson {
namespace document_test {

std::string ErrText(const base::Error& err) { return err ? err.Message() : "<nil>"; }

// A break follows each top-level key and each top-level value, while the nested document stays
// compact. With no elements there is nothing to break after, so an empty D is just {}.
TEST(DMarshalJSON, NewlinesAtTopLevelOnly) {
  const D d{{"a", int32_t{1}}, {"b", D{{"c", "x"}}}};
  auto json = d.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, "{\"a\"\n:1\n,\"b\"\n:{\"c\":\"x\"}\n}");
  EXPECT_EQ(D{}.MarshalJSON().value_or(""), "{}");
  EXPECT_EQ(D::Nil().MarshalJSON().value_or(""), "null");
}

TEST(DMarshalJSON, ValueForms) {
  struct Case {
    const char* name;
    Value value;
    std::string json;
  };
  ObjectID oid;
  oid[0] = 0xab;
  // Some results are derived: 1234 milliseconds is 1.234 seconds after the epoch, the single byte
  // 0xff is "/w==" in base64, and the ObjectID is ab followed by eleven zero bytes. M is listed as
  // b, a but written in key order.
  const Case cases[] = {
      {"html escaped", Value("<&>\"\\\n\x01"), R"("\u003c\u0026\u003e\"\\\n\u0001")"},
      {"invalid utf-8", Value("a\xff"), R"("a\ufffd")"},
      {"line separator", Value("\u2028é"), "\"\\u2028é\""},
      {"integral double", Value(100.0), "100"},
      {"fraction", Value(0.5), "0.5"},
      {"large double", Value(1e21), "1e+21"},
      {"small double", Value(1e-7), "1e-7"},
      {"int64", Value(int64_t{-5}), "-5"},
      {"bool", Value(true), "true"},
      {"empty value", Value(), "null"},
      {"M sorted", Value(M{{"b", int32_t{2}}, {"a", int32_t{1}}}), R"({"a":1,"b":2})"},
      {"A", Value(A{int32_t{1}, "x", A::Nil()}), R"([1,"x",null])"},
      {"nested D", Value(D{{"z", D{}}}), R"({"z":{}})"},
      {"datetime", Value(DateTime(1234)), R"("1970-01-01T00:00:01.234Z")"},
      {"objectid", Value(oid), R"("ab0000000000000000000000")"},
      {"decimal", Value(Decimal128(0x3040000000000000ull, 15)), R"("15")"},
      {"binary", Value(Binary{4, {0xff}}), R"({"Subtype":4,"Data":"/w=="})"},
      {"timestamp", Value(Timestamp{1, 2}), R"({"T":1,"I":2})"},
      {"regex", Value(Regex{"a", "i"}), R"({"Pattern":"a","Options":"i"})"},
      {"javascript", Value(JavaScript{"f()"}), "\"f()\""},
      {"minkey", Value(MinKey{}), "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto json = D{{"k", c.value}}.MarshalJSON();
    // The streamed part is evaluated only when the assertion fails, so error() is not called on a
    // successful result.
    ASSERT_TRUE(json.has_value()) << ErrText(json.error());
    EXPECT_EQ(*json, "{\"k\"\n:" + c.json + "\n}");
  }
}

TEST(DMarshalJSON, UnsupportedValuesFailWithNoBytes) {
  auto nan = D{{"k", std::numeric_limits<double>::quiet_NaN()}}.MarshalJSON();
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  // The infinity sits inside an array, so this also shows that a nested failure reaches the top
  // and discards the text already begun.
  auto inf = D{{"k", A{-std::numeric_limits<double>::infinity()}}}.MarshalJSON();
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().Message(), "json: unsupported value: -Inf");
  // This is the first millisecond of the year 10000, one past the last four-digit year.
  const D far_future{{"k", DateTime(253402300800000)}};
  EXPECT_FALSE(far_future.MarshalJSON().has_value());
}

TEST(DUnmarshalJSON, Objects) {
  D d;
  // An error converts to true, so ASSERT_FALSE means success. The input shows that numbers become
  // double, key order and the repeated key "a" are kept, an empty array becomes an absent A, and
  // text after the closing brace is ignored.
  ASSERT_FALSE(d.UnmarshalJSON(R"({"a": 1, "b": 2.5, "c": {"y": true, "x": null},
                                   "a": "dup", "e": [], "f": [1, [2], {"g": "h"}]} trailing)"));
  const D want{{"a", 1.0},   {"b", 2.5},      {"c", D{{"y", true}, {"x", Value()}}},
               {"a", "dup"}, {"e", A::Nil()}, {"f", A{1.0, A{2.0}, D{{"g", "h"}}}}};
  EXPECT_EQ(d, want);
  EXPECT_FALSE(d.IsNil());

  ASSERT_FALSE(d.UnmarshalJSON("{}"));
  EXPECT_EQ(d, D{});
  EXPECT_FALSE(d.IsNil());

  ASSERT_FALSE(d.UnmarshalJSON(" null"));
  EXPECT_TRUE(d.IsNil());
}

TEST(DUnmarshalJSON, NonObjectsAndSyntaxErrors) {
  struct Case {
    const char* json;
    std::string kind;
    int64_t offset;
  };
  // The offset is the position just past the part that settled the mismatch. For an array that is
  // the opening bracket, so two spaces and a bracket give 3 and the unclosed array is not a syntax
  // error; scalars count to their end, without the trailing space.
  const Case cases[] = {
      {"[1, 2]", "array", 1},  {"  [", "array", 3},  {"\"a\\\"b\" ", "string", 6},
      {"12.5e3", "number", 6}, {"false", "bool", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    D d{{"keep", int32_t{1}}};
    base::Error err = d.UnmarshalJSON(c.json);
    const auto* mismatch = base::As<JSONUnmarshalTypeError>(err);
    ASSERT_NE(mismatch, nullptr) << ErrText(err);
    EXPECT_EQ(mismatch->Value(), c.kind);
    EXPECT_EQ(mismatch->Type(), "quarro::bson::D");
    EXPECT_EQ(mismatch->Offset(), c.offset);
    // A value of the wrong kind is refused before the target is touched.
    EXPECT_EQ(d, (D{{"keep", int32_t{1}}}));
  }
  EXPECT_EQ(ErrText(D().UnmarshalJSON("[")),
            "json: cannot unmarshal array into value of type quarro::bson::D");

  // Here the object has begun before the input breaks off, so the old content is lost and the
  // target ends up absent.
  D broken{{"keep", int32_t{1}}};
  EXPECT_TRUE(broken.UnmarshalJSON(R"({"a": )"));
  EXPECT_TRUE(broken.IsNil());
  EXPECT_TRUE(D().UnmarshalJSON(""));
  EXPECT_TRUE(D().UnmarshalJSON("nul"));
}

TEST(DUnmarshalJSON, NestingIsBounded) {
  std::string deep = "{\"a\":" + std::string(2000, '[') + std::string(2000, ']') + "}";
  D d;
  EXPECT_EQ(ErrText(d.UnmarshalJSON(deep)), "exceeded max depth");
  EXPECT_TRUE(d.IsNil());

  // Just inside the bound: decodes, encodes back and is destroyed without exhausting the stack.
  const std::string allowed = "{\"a\":" + std::string(998, '[') + "1" + std::string(998, ']') + "}";
  ASSERT_FALSE(d.UnmarshalJSON(allowed));
  auto json = d.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  // The sizes match otherwise because the 1, decoded as a double, is written back without a
  // fraction.
  EXPECT_EQ(json->size(), allowed.size() + 2);  // the two top-level line breaks
}

}  // namespace document_test
}  // namespace quarro::bson
