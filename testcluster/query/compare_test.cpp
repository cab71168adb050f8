/*
 * Checks the value order with three tests. The first compares each pair from a sorted list, the
 * second checks numbers of different types in both directions, and the third checks the order of
 * steps within documents. Results are reduced to their sign first where a table gives the expected
 * value, so the tests rely on the sign and not on the magnitude.
 */
#include "testcluster/query/compare.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace testcluster {
namespace compare_test {

// Sets nothing but the type, which suffices for MinKey and MaxKey because their comparison reads
// no contents.
Value Of(Type t) {
  Value v;
  v.type = t;
  return v;
}

// Builds types whose compared contents lie in str, such as symbol, ObjectId and JavaScript,
// without a dedicated factory.
Value Str(Type t, std::string s) {
  Value v;
  v.type = t;
  v.str = std::move(s);
  return v;
}

// 16-byte little-endian decimal128 with the given coefficient and exponent (positive, small).
Value Decimal(uint64_t coefficient, int exponent) {
  Value v;
  v.type = Type::kDecimal128;
  // Decimal128 stores the exponent with a bias of 6176, above the 49 upper bits of the
  // coefficient. Decimal(5, -1) therefore stores 6175 and means 0.5.
  uint64_t high = static_cast<uint64_t>(exponent + 6176) << 49;
  v.str.resize(16);
  for (int i = 0; i < 8; ++i) {
    // The low eight bytes take the coefficient and the next eight the exponent word, each with its
    // least significant byte first.
    v.str[i] = static_cast<char>(coefficient >> (8 * i));
    v.str[8 + i] = static_cast<char>(high >> (8 * i));
  }
  return v;
}

// Several neighbours pin down one rule each. Symbol "ab" lies between strings "a" and "b" because
// they share a rank; {a: 1, b: 1} precedes {b: 0} because the key decides before the value; the
// timestamp with its high bit set would come first if compared as signed.
TEST(CompareValues, FollowsTheServerOrderAcrossTypes) {
  // Each entry orders strictly before the next.
  std::vector<std::pair<const char*, Value>> order = {
      {"minKey", Of(Type::kMinKey)},
      {"null", Value::Null()},
      {"NaN", Value::Double(std::nan(""))},
      {"-inf", Value::Double(-INFINITY)},
      {"int32 -1", Value::Int32(-1)},
      {"decimal 0.5", Decimal(5, -1)},
      {"int64 1", Value::Int64(1)},
      {"double 1.5", Value::Double(1.5)},
      {"int64 2^53+1", Value::Int64((int64_t{1} << 53) + 1)},
      {"empty string", Value::String("")},
      {"string a", Value::String("a")},
      {"symbol ab", Str(Type::kSymbol, "ab")},
      {"string b", Value::String("b")},
      {"empty object", Value::Doc({})},
      {"object {a: 1}", Value::Doc(Document().Append("a", Value::Int32(1)))},
      {"object {a: 1, b: 1}",
       Value::Doc(Document().Append("a", Value::Int32(1)).Append("b", Value::Int32(1)))},
      {"object {b: 0}", Value::Doc(Document().Append("b", Value::Int32(0)))},
      {"array []", Value::Array({})},
      {"array [1]", Value::Array({Value::Int32(1)})},
      {"binary 1 byte subtype 0", Value::Binary(0, std::vector<uint8_t>{9})},
      {"binary 1 byte subtype 1", Value::Binary(1, std::vector<uint8_t>{0})},
      {"binary 2 bytes", Value::Binary(0, std::vector<uint8_t>{0, 0})},
      {"objectId", Str(Type::kObjectId, std::string(12, '\x01'))},
      {"false", Value::Bool(false)},
      {"true", Value::Bool(true)},
      {"date -1", Value::DateTime(-1)},
      {"date 5", Value::DateTime(5)},
      {"timestamp", Value::Timestamp(1, 0)},
      {"timestamp high bit", Value::Timestamp(0x80000000u, 0)},
      {"regex", Str(Type::kRegex, "a")},
      {"javascript", Str(Type::kJavaScript, "f")},
      {"maxKey", Of(Type::kMaxKey)},
  };
  for (size_t i = 0; i < order.size(); ++i) {
    // Going over the full square, not just neighbours, also checks that each entry equals itself,
    // that swapping operands flips the sign, and that the order holds over a distance.
    for (size_t j = 0; j < order.size(); ++j) {
      SCOPED_TRACE(std::string(order[i].first) + " vs " + order[j].first);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      int got = CompareValues(order[i].second, order[j].second);
      EXPECT_EQ((got > 0) - (got < 0), want);
    }
  }
}

TEST(CompareValues, NumbersAreEqualAcrossWidths) {
  struct Case {
    const char* name;
    Value a, b;
    int want;
  };
  const Case cases[] = {
      {"int32 vs double", Value::Int32(3), Value::Double(3.0), 0},
      {"int64 vs int32", Value::Int64(3), Value::Int32(3), 0},
      {"decimal vs int64", Decimal(30, -1), Value::Int64(3), 0},
      {"NaN vs NaN", Value::Double(std::nan("")), Value::Double(std::nan("")), 0},
      {"-0 vs 0", Value::Double(-0.0), Value::Int32(0), 0},
      // 2^53 + 1 has no double; a naive conversion would call these equal.
      {"int64 above 2^53 vs double", Value::Int64((int64_t{1} << 53) + 1),
       Value::Double(9007199254740992.0), 1},
      {"int64 max vs 2^63", Value::Int64(std::numeric_limits<int64_t>::max()),
       Value::Double(9223372036854775808.0), -1},
      {"int64 min vs -2^63", Value::Int64(std::numeric_limits<int64_t>::min()),
       Value::Double(-9223372036854775808.0), 0},
      {"int vs fraction above", Value::Int32(2), Value::Double(2.5), -1},
      {"negative int vs fraction below", Value::Int32(-2), Value::Double(-2.5), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int got = CompareValues(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.want);
    // The swapped call takes the other mixed-type branch of CompareNumbers, so a mistake in its
    // negation would show here.
    int back = CompareValues(c.b, c.a);
    EXPECT_EQ((back > 0) - (back < 0), -c.want);
  }
}

TEST(CompareDocuments, ComparesTypeRankBeforeKeys) {
  // {a: "x"} > {b: 1}: the string's rank beats the key order.
  Document a, b;
  a.Append("a", Value::String("x"));
  b.Append("b", Value::Int32(1));
  // The first fields have ranks 15 and 10, so the comparison ends before "a" and "b" are looked
  // at.
  EXPECT_GT(CompareDocuments(a, b), 0);
  // Numerically equal values with different types are equal documents.
  Document c, d;
  c.Append("n", Value::Int32(1));
  d.Append("n", Value::Double(1));
  EXPECT_EQ(CompareDocuments(c, d), 0);
}

}  // namespace compare_test
}  // namespace testcluster
