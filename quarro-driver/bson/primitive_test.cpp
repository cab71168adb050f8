/*
 * Checks the BSON value types at their edges: type bytes, ordering, zero tests, text and JSON
 * forms, then the generic Value and the document containers built on them. The tests share no
 * state and can run in any order. Type names and JSON output are driven by case tables, while the
 * UnmarshalJSON test carries one DateTime through its steps, so the order of its lines matters.
 */
#include "quarro-driver/bson/primitive.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/value.h"

namespace quarro::bson {
namespace primitive_test {

TEST(Type, IsValidAndName) {
  struct Case {
    uint8_t byte;
    bool valid;
    std::string_view name;
  };
  // Covers both ends of the contiguous range 0x01 to 0x13 with the bytes just outside it, and the
  // two valid bytes that stand apart from it.
  const Case cases[] = {
      {0x00, false, "invalid"},        {0x01, true, "double"},
      {0x13, true, "128-bit decimal"}, {0x14, false, "invalid"},
      {0x7F, true, "max key"},         {0x80, false, "invalid"},
      {0xFF, true, "min key"},         {0x03, true, "embedded document"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.byte);
    EXPECT_EQ(IsValid(Type{c.byte}), c.valid);
    EXPECT_EQ(String(Type{c.byte}), c.name);
  }
}

TEST(Timestamp, OrdersByTThenIUnsigned) {
  const Timestamp a{5, 1};
  EXPECT_TRUE(a.After(Timestamp{4, 9}));
  EXPECT_TRUE(a.Before(Timestamp{5, 2}));
  EXPECT_TRUE(a.Equal(Timestamp{5, 1}));
  EXPECT_EQ(a.Compare(Timestamp{5, 1}), 0);
  // 0x80000000 would be negative as a signed 32-bit number and sort before 1, so this and the next
  // check fail if either field is compared as signed.
  EXPECT_TRUE((Timestamp{0x80000000u, 0}).After(Timestamp{1, 0}));
  EXPECT_TRUE((Timestamp{1, 0x80000000u}).After(Timestamp{1, 1}));
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_FALSE((Timestamp{0, 1}).IsZero());
}

TEST(ZeroTests, BinaryRegexDBPointer) {
  EXPECT_TRUE((Binary{0, {}}).IsZero());
  EXPECT_FALSE((Binary{0, {1}}).IsZero());
  EXPECT_FALSE((Binary{4, {}}).IsZero());
  EXPECT_TRUE((Binary{4, {1, 2}}).Equal(Binary{4, {1, 2}}));
  EXPECT_FALSE((Binary{4, {1, 2}}).Equal(Binary{3, {1, 2}}));
  EXPECT_TRUE(Regex{}.IsZero());
  EXPECT_FALSE((Regex{"", "i"}).IsZero());
  EXPECT_TRUE(DBPointer{}.IsZero());
  ObjectID oid;
  // Only the last of the id's twelve bytes is set, so a zero test that stops early would be
  // caught.
  oid[11] = 1;
  EXPECT_FALSE((DBPointer{"", oid}).IsZero());
  EXPECT_FALSE((DBPointer{"x", ObjectID{}}).IsZero());
}

TEST(TextForms, RegexDBPointer) {
  // The quote inside the pattern is copied as it stands, so the result is not valid JSON.
  EXPECT_EQ((Regex{"a\"b", "i"}).String(), R"({"pattern": "a"b", "options": "i"})");
  // The expected text contains a parenthesis followed by a quote, which would end a plain raw
  // string early; hence the x delimiter.
  EXPECT_EQ((DBPointer{"x", ObjectID{}}).String(),
            R"x({"db": "x", "pointer": "ObjectID("000000000000000000000000")"})x");
}

TEST(DateTime, MarshalJSON) {
  struct Case {
    int64_t ms;
    std::string json;
  };
  const Case cases[] = {
      {0, "\"1970-01-01T00:00:00Z\""},
      {1234, "\"1970-01-01T00:00:01.234Z\""},
      {-1, "\"1969-12-31T23:59:59.999Z\""},
      {1500, "\"1970-01-01T00:00:01.5Z\""},
      {253402300799999, "\"9999-12-31T23:59:59.999Z\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    auto json = DateTime(c.ms).MarshalJSON();
    ASSERT_TRUE(json.has_value()) << json.error().Message();
    EXPECT_EQ(*json, c.json);
  }
  // One millisecond past the last case in the table, which is the final instant of year 9999.
  EXPECT_FALSE(DateTime(253402300800000).MarshalJSON().has_value());  // year 10000
}

TEST(DateTime, UnmarshalJSON) {
  DateTime dt(42);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here means that the call
  // succeeded.
  EXPECT_FALSE(dt.UnmarshalJSON("null"));
  EXPECT_EQ(dt.Millis(), 42);

  // Microseconds are dropped, not rounded.
  ASSERT_FALSE(dt.UnmarshalJSON("\"1970-01-01T00:00:01.234999Z\""));
  // One second gives 1000 and 234,999,000 ns ÷ 1,000,000 gives 234; rounding would have made 1235.
  EXPECT_EQ(dt.Millis(), 1234);
  ASSERT_FALSE(dt.UnmarshalJSON("\"1970-01-01T01:00:00+01:00\""));
  // 01:00 at offset +01:00 is midnight UTC, hence 0.
  EXPECT_EQ(dt.Millis(), 0);

  // A fresh value shows that failures leave it alone: 1234 is refused for lacking quotes,
  // "yesterday" by the time parser, both before the assignment.
  dt = DateTime(7);
  EXPECT_TRUE(dt.UnmarshalJSON("1234"));
  EXPECT_TRUE(dt.UnmarshalJSON("\"yesterday\""));
  EXPECT_EQ(dt.Millis(), 7);
}

TEST(DateTime, TimeBorrowsForNegativeMillis) {
  EXPECT_EQ(DateTime(-1).Time(), base::Time::Unix(-1, 999000000));
  // The way back from the borrowed second: -1 × 1000 + 999 = -1.
  EXPECT_EQ(NewDateTimeFromTime(base::Time::Unix(-1, 999000000)).Millis(), -1);
}

TEST(Value, KindsTypesAndEquality) {
  const Value empty;
  EXPECT_TRUE(empty.IsEmpty());
  // Type 0 is a byte that IsValid rejects, so an empty Value cannot be confused with a BSON null.
  EXPECT_EQ(empty.type(), Type{0});

  EXPECT_EQ(Value(int32_t{1}).type(), TypeInt32);
  EXPECT_EQ(Value(int64_t{1}).type(), TypeInt64);
  EXPECT_EQ(Value("x").type(), TypeString);
  EXPECT_EQ(Value(D{}).type(), TypeEmbeddedDocument);
  EXPECT_EQ(Value(M{}).type(), TypeEmbeddedDocument);
  EXPECT_EQ(Value(A{}).type(), TypeArray);
  EXPECT_EQ(Value(CodeWithScope{}).type(), TypeCodeWithScope);
  EXPECT_EQ(Value(MinKey{}).type(), TypeMinKey);

  // Same number, different kinds: not equal.
  EXPECT_NE(Value(int32_t{1}), Value(int64_t{1}));
  EXPECT_NE(Value(1.0), Value(int32_t{1}));
  EXPECT_NE(Value(JavaScript{"x"}), Value(Symbol{"x"}));
  // NaN is unequal to itself, and Value keeps that rule, so a Value holding NaN never equals its
  // own copy.
  EXPECT_NE(Value(std::numeric_limits<double>::quiet_NaN()),
            Value(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_EQ(Value(Null{}), Value(Null{}));
  EXPECT_NE(Value(Null{}), Value(Undefined{}));
}

TEST(Value, DeepCopyAndMove) {
  D inner{{"c", "x"}};
  Value v(D{{"a", int32_t{1}}, {"b", inner}});
  Value copy = v;
  // Stops the test here if the type is wrong, since the next line dereferences the result.
  ASSERT_NE(copy.As<D>(), nullptr);
  (*copy.As<D>())[0].Value = int32_t{2};
  EXPECT_NE(copy, v);  // the copy owns its own document
  EXPECT_EQ(*(*v.As<D>())[0].Value.As<int32_t>(), 1);

  Value moved = std::move(copy);
  EXPECT_EQ(*(*moved.As<D>())[0].Value.As<int32_t>(), 2);
  // D and M report the same BSON type, but As goes by the C++ type held, so asking a D for an M
  // gives null.
  EXPECT_EQ(v.As<M>(), nullptr);
  EXPECT_EQ(v.As<int32_t>(), nullptr);
}

TEST(DocumentTypes, Equality) {
  EXPECT_EQ((D{{"a", int32_t{1}}, {"b", "x"}}), (D{{"a", int32_t{1}}, {"b", "x"}}));
  // Order matters for D, not for M.
  EXPECT_NE((D{{"a", int32_t{1}}, {"b", "x"}}), (D{{"b", "x"}, {"a", int32_t{1}}}));
  EXPECT_EQ((M{{"a", int32_t{1}}, {"b", "x"}}), (M{{"b", "x"}, {"a", int32_t{1}}}));
  EXPECT_EQ((A{int32_t{1}, A{"x"}}), (A{int32_t{1}, A{"x"}}));
  EXPECT_NE((A{int32_t{1}, A{"x"}}), (A{int32_t{1}, A{"y"}}));
  // Absent and empty differ; adding an element makes an absent value present.
  EXPECT_NE(D::Nil(), D{});
  EXPECT_NE(A::Nil(), A{});
  D d = D::Nil();
  EXPECT_TRUE(d.IsNil());
  d.push_back({"k", Null{}});
  EXPECT_FALSE(d.IsNil());
  EXPECT_EQ((CodeWithScope{{"x"}, D{{"a", true}}}), (CodeWithScope{{"x"}, D{{"a", true}}}));
  // The code is the same and only the scope differs, so equality must compare the scope's contents
  // too.
  EXPECT_NE((CodeWithScope{{"x"}, D{{"a", true}}}), (CodeWithScope{{"x"}, D{{"a", false}}}));
}

}  // namespace primitive_test
}  // namespace quarro::bson
