/*
 * Checks the extractors and comparators against values encoded with the driver's append functions,
 * plus a few byte sequences written by hand for malformed input. The helpers return an Owned,
 * which keeps the bytes alive while a view of them is read. The error texts are compared in full.
 */
#include "quarro-go/bsontools/bsontools.h"

#include <gtest/gtest.h>

#include <vector>

#include "quarro-driver/bsoncore/append.h"

namespace quarrogo::bsontools {
namespace bsontools_test {

namespace bc = quarro::bsoncore;

// Values own their bytes here so that each case's views stay valid.
struct Owned {
  Type type;
  std::vector<uint8_t> bytes;
  // The view points into bytes, so it must not outlive this object. Calling it on a temporary
  // works inside one expression, because the temporary lives until that expression ends.
  Value view() const { return Value{type, bytes}; }
};

// This and the next three helpers put just the payload in bytes; the type is kept beside it, as in
// a Value.
Owned Int64(int64_t v) {
  Owned o{bc::TypeInt64, {}};
  bc::AppendInt64(o.bytes, v);
  return o;
}
Owned Int32(int32_t v) {
  Owned o{bc::TypeInt32, {}};
  bc::AppendInt32(o.bytes, v);
  return o;
}
Owned String(std::string_view s) {
  Owned o{bc::TypeString, {}};
  bc::AppendString(o.bytes, s);
  return o;
}
Owned Binary(uint8_t subtype, std::vector<uint8_t> data) {
  Owned o{bc::TypeBinary, {}};
  bc::AppendBinary(o.bytes, subtype, data);
  return o;
}

TEST(RawValueToInt64, Extracts) {
  EXPECT_EQ(RawValueToInt64(Int64(-5).view()), -5);
  auto wrong = RawValueToInt64(Int32(5).view());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "cannot cast BSON 32-bit integer to 64-bit integer");
  // The type is right but three bytes cannot hold the integer, so extraction must fail.
  const std::vector<uint8_t> short_bytes = {1, 2, 3};
  EXPECT_FALSE(RawValueToInt64(Value{bc::TypeInt64, short_bytes}).has_value());
}

TEST(RawValueToBinary, Extracts) {
  // Kept in a variable because got->data is a view into its bytes and is read in later statements.
  const Owned b = Binary(5, {1, 2, 3});
  auto got = RawValueToBinary(b.view());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->subtype, 5);
  EXPECT_EQ(std::vector<uint8_t>(got->data.begin(), got->data.end()),
            (std::vector<uint8_t>{1, 2, 3}));
  auto wrong = RawValueToBinary(String("x").view());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Message(), "cannot cast BSON string to binary");
}

TEST(RawValueToStringBytes, Boundaries) {
  EXPECT_EQ(RawValueToStringBytes(String("ab").view()), "ab");
  // The empty string encodes to five bytes, the shortest length the extractor accepts.
  EXPECT_EQ(RawValueToStringBytes(String("").view()), "");
  struct Case {
    std::string name;
    Value value;
    std::string message;
  };
  // A complete header with no room for the terminator, one byte below the minimum.
  const std::vector<uint8_t> four = {0, 0, 0, 0};
  // The header claims 5 bytes, but only 3 follow it: 'a', 'b' and the terminator.
  const std::vector<uint8_t> wrong_header = {5, 0, 0, 0, 'a', 'b', 0};
  // Named because the case table stores a view of it that is read in the loop.
  const Owned i = Int32(1);
  const Case cases[] = {
      {"wrong type", i.view(), "expected BSON string but found 32-bit integer"},
      {"four bytes", Value{bc::TypeString, four}, "too few bytes (4) in BSON string"},
      {"header", Value{bc::TypeString, wrong_header},
       "BSON string header says 5 bytes but found 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RawValueToStringBytes(c.value);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

TEST(Comparators, Order) {
  EXPECT_EQ(CompareInt64s(Int64(1).view(), Int64(2).view()), -1);
  EXPECT_EQ(CompareInt64s(Int64(2).view(), Int64(2).view()), 0);
  EXPECT_EQ(CompareInt64s(Int64(3).view(), Int64(-2).view()), 1);
  EXPECT_EQ(CompareStrings(String("ab").view(), String("b").view()), -1);
  EXPECT_EQ(CompareStrings(String("ab").view(), String("a").view()), 1);
  EXPECT_EQ(CompareStrings(String("Z").view(), String("a").view()), -1);  // bytes, no collation
  // The shorter value sorts first although its subtype and its bytes are both higher.
  EXPECT_EQ(CompareBinaries(Binary(5, {9, 9, 9}).view(), Binary(0, {1, 1, 1, 1}).view()), -1);
  // With equal lengths the subtype decides, so 1 sorts after 0 even though the data byte 1 is
  // below 2.
  EXPECT_EQ(CompareBinaries(Binary(1, {1}).view(), Binary(0, {2}).view()), 1);
  // Length and subtype are equal here, so the second byte decides.
  EXPECT_EQ(CompareBinaries(Binary(0, {1, 3}).view(), Binary(0, {1, 2}).view()), 1);
  // Two empty binaries are equal, with no bytes to compare.
  EXPECT_EQ(CompareBinaries(Binary(0, {}).view(), Binary(0, {}).view()), 0);

  // The first value's error comes before the second value is read.
  auto both_wrong = CompareInt64s(Int32(1).view(), String("x").view());
  ASSERT_FALSE(both_wrong.has_value());
  EXPECT_EQ(both_wrong.error().Message(), "cannot cast BSON 32-bit integer to 64-bit integer");
  // The first value is a valid string, so the error reported is that of the second.
  auto second = CompareStrings(String("x").view(), Int64(1).view());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "expected BSON string but found 64-bit integer");

  EXPECT_EQ(ComparatorByType(bc::TypeInt64), &CompareInt64s);
  EXPECT_EQ(ComparatorByType(bc::TypeString), &CompareStrings);
  EXPECT_EQ(ComparatorByType(bc::TypeBinary), &CompareBinaries);
  // A 32-bit integer has no comparator of its own and does not fall back to the 64-bit one.
  EXPECT_EQ(ComparatorByType(bc::TypeInt32), nullptr);
}

}  // namespace bsontools_test
}  // namespace quarrogo::bsontools
