/*
 * Checks that OrderedKey's bytes sort just as CompareValues orders the values themselves. Small
 * builders set up values by hand, and Table gathers them into named rows covering the edges of
 * each kind. Two tests run over the rows directly: one compares them pair by pair, the other holds
 * each key between the bounds of its rank. A third draws table rows as leaves of random nested
 * documents and arrays and compares those too. Expected results always come from CompareValues, so
 * what is tested is that the two orders agree.
 */
#include "testcluster/query/key_string.h"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "testcluster/core/value.h"
#include "testcluster/query/compare.h"

namespace testcluster {
namespace key_string_test {

// Sets the type tag and string payload directly, so that any kind can be made. Parts beyond str,
// such as str2 or doc, are filled in afterwards by the caller.
Value Of(Type t, std::string s = {}) {
  Value v;
  v.type = t;
  v.str = std::move(s);
  return v;
}

// 16-byte little-endian decimal128 with the given coefficient and exponent (positive, small).
Value Decimal(uint64_t coefficient, int exponent, bool negative = false) {
  Value v;
  v.type = Type::kDecimal128;
  // The exponent is stored with a bias of 6176 starting at bit 49 of the high word, so -1 is
  // stored as 6175. The coefficient has to fit in the low word, since nothing carries over into
  // the high one. Decimal(25, -1, true) is therefore -2.5.
  uint64_t high = static_cast<uint64_t>(exponent + 6176) << 49;
  if (negative) high |= uint64_t{1} << 63;
  v.str.resize(16);
  // Shifting the bytes out one at a time gives little-endian order whatever the byte order of the
  // host.
  for (int i = 0; i < 8; ++i) {
    v.str[i] = static_cast<char>(coefficient >> (8 * i));
    v.str[8 + i] = static_cast<char>(high >> (8 * i));
  }
  return v;
}

// Only the two end bytes vary, so 00..01 against 01..00 shows whether the first byte outweighs the
// last.
Value Oid(uint8_t first, uint8_t last) {
  std::array<uint8_t, 12> b{};
  b[0] = first;
  b[11] = last;
  return Value::ObjectId(b);
}

// Comparisons promise only the sign of their result, not its size; reducing it to -1, 0 or 1 lets
// two of them be tested for equality.
int Sign(int c) { return (c > 0) - (c < 0); }

// std::string compares its chars as unsigned bytes, so 0xFF sorts above 0x01 even where char is
// signed.
int KeySign(const Value& a, const Value& b) { return Sign(OrderedKey(a).compare(OrderedKey(b))); }

// The values that order the same under OrderedKey's bytes and CompareValues, equal ones included:
// every pair of the table is checked both ways.
std::vector<std::pair<std::string, Value>> Table() {
  const double kMinSub = std::numeric_limits<double>::denorm_min();
  // The 64-bit limits matter because a double cannot hold them all: as doubles, int64 max rounds
  // to 2^63 and 2^53 + 1 rounds to 2^53. A key made through double would wrongly merge such
  // neighbours.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  Value regex = Of(Type::kRegex, "a");
  regex.str2 = "i";
  Value code_scope = Of(Type::kCodeWithScope, "f");
  code_scope.doc.Append("x", Value::Int32(1));
  Value pointer = Of(Type::kDBPointer, "db.c");
  pointer.str2 = std::string(12, '\x01');
  // The position of a row is never tested, so a new row may go anywhere. Adding or moving one does
  // change which leaves the random test draws. Strings holding NUL need their explicit length,
  // since a plain literal would end at the first NUL.
  return {
      {"minKey", Of(Type::kMinKey)},
      {"undefined", Of(Type::kUndefined)},
      {"null", Value::Null()},
      {"NaN", Value::Double(std::nan(""))},
      {"decimal NaN", Of(Type::kDecimal128, std::string("\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x7c", 16))},
      {"-inf", Value::Double(-INFINITY)},
      {"-max double", Value::Double(-std::numeric_limits<double>::max())},
      {"int64 min", Value::Int64(kMin)},
      {"-2^63 double", Value::Double(-9223372036854775808.0)},
      {"int64 min + 1", Value::Int64(kMin + 1)},
      {"-2.5", Value::Double(-2.5)},
      {"decimal -2.5", Decimal(25, -1, true)},
      {"int32 -2", Value::Int32(-2)},
      {"int32 -1", Value::Int32(-1)},
      {"-min subnormal", Value::Double(-kMinSub)},
      {"-0.0", Value::Double(-0.0)},
      {"int32 0", Value::Int32(0)},
      {"int64 0", Value::Int64(0)},
      {"min subnormal", Value::Double(kMinSub)},
      {"double 0.1", Value::Double(0.1)},
      {"decimal 0.5", Decimal(5, -1)},
      {"double 0.5", Value::Double(0.5)},
      {"int32 1", Value::Int32(1)},
      {"int64 1", Value::Int64(1)},
      {"double 1", Value::Double(1)},
      {"double 1.5", Value::Double(1.5)},
      {"int32 3", Value::Int32(3)},
      {"decimal 3", Decimal(30, -1)},
      {"2^53 double", Value::Double(9007199254740992.0)},
      {"2^53 int64", Value::Int64(int64_t{1} << 53)},
      {"2^53 + 1 int64", Value::Int64((int64_t{1} << 53) + 1)},
      {"2^53 + 2 double", Value::Double(9007199254740994.0)},
      {"int64 max", Value::Int64(kMax)},
      {"2^63 double", Value::Double(9223372036854775808.0)},
      {"max double", Value::Double(std::numeric_limits<double>::max())},
      {"inf", Value::Double(INFINITY)},
      {"empty string", Value::String("")},
      {"string NUL", Value::String(std::string_view("\0", 1))},
      {"string NUL NUL", Value::String(std::string_view("\0\0", 2))},
      {"string NUL a", Value::String(std::string_view("\0a", 2))},
      {"string a", Value::String("a")},
      {"symbol a", Of(Type::kSymbol, "a")},
      {"string a NUL", Value::String(std::string_view("a\0", 2))},
      {"string ab", Value::String("ab")},
      {"string b", Value::String("b")},
      {"string xFF", Value::String("\xff")},
      {"empty object", Value::Doc({})},
      {"{a: MinKey}", Value::Doc(Document().Append("a", Of(Type::kMinKey)))},
      {"{a: 1}", Value::Doc(Document().Append("a", Value::Int32(1)))},
      {"{a: 1.0}", Value::Doc(Document().Append("a", Value::Double(1)))},
      {"{a: 1, b: 1}",
       Value::Doc(Document().Append("a", Value::Int32(1)).Append("b", Value::Int32(1)))},
      {"{a: 2}", Value::Doc(Document().Append("a", Value::Int32(2)))},
      {"{a: \"\"}", Value::Doc(Document().Append("a", Value::String("")))},
      {"{a: {}}", Value::Doc(Document().Append("a", Value::Doc({})))},
      {"{a NUL: 1}", Value::Doc(Document().Append(std::string_view("a\0", 2), Value::Int32(1)))},
      {"{b: 0}", Value::Doc(Document().Append("b", Value::Int32(0)))},
      {"array []", Value::Array({})},
      {"array [1]", Value::Array({Value::Int32(1)})},
      {"array [1, 1]", Value::Array({Value::Int32(1), Value::Int32(1)})},
      {"array [\"a\"]", Value::Array({Value::String("a")})},
      {"binary 1 byte subtype 0", Value::Binary(0, std::vector<uint8_t>{9})},
      {"binary 1 byte subtype 1", Value::Binary(1, std::vector<uint8_t>{0})},
      {"binary 2 bytes", Value::Binary(0, std::vector<uint8_t>{0, 0})},
      {"objectId 00..00", Oid(0, 0)},
      {"objectId 00..01", Oid(0, 1)},
      {"objectId 01..00", Oid(1, 0)},
      {"objectId FF..FF", Oid(0xff, 0xff)},
      {"false", Value::Bool(false)},
      {"true", Value::Bool(true)},
      {"date min", Value::DateTime(kMin)},
      {"date -1", Value::DateTime(-1)},
      {"date 5", Value::DateTime(5)},
      {"timestamp", Value::Timestamp(1, 0)},
      {"timestamp high bit", Value::Timestamp(0x80000000u, 0)},
      {"regex a", Of(Type::kRegex, "a")},
      {"regex a/i", regex},
      {"db pointer", pointer},
      {"javascript", Of(Type::kJavaScript, "f")},
      {"code with scope", code_scope},
      {"maxKey", Of(Type::kMaxKey)},
  };
}

TEST(OrderedKey, OrdersAsTheServerComparesEveryPair) {
  // The inner loop starts from the first row again, so each pair is seen in both orders and each
  // value also meets itself, where the keys must be equal.
  const auto table = Table();
  for (const auto& [a_name, a] : table) {
    for (const auto& [b_name, b] : table) {
      SCOPED_TRACE(a_name + " vs " + b_name);
      EXPECT_EQ(KeySign(a, b), Sign(CompareValues(a, b)));
    }
  }
}

TEST(OrderedKey, KindsLieBetweenTheirRankBounds) {
  for (const auto& [name, v] : Table()) {
    SCOPED_TRACE(name);
    const int rank = CanonicalRank(v.type);
    const std::string key = OrderedKey(v);
    // A bound is a single byte, the rank plus one. For rank 5, keys must lie from "\x06" up to but
    // not including "\x07"; the lower test allows equality because a key may be no more than its
    // rank byte.
    EXPECT_LE(OrderedKeyOfRank(rank), key);
    EXPECT_LT(key, OrderedKeyOfRank(rank + 1));
  }
}

// Nested documents and arrays built at random from the table's leaves, with a fixed seed: the
// bytes of each pair order as CompareValues orders them.
TEST(OrderedKey, NestedValuesOrderAsTheyCompare) {
  const auto table = Table();
  // The seed makes a failure repeatable with the same standard library. The distributions may give
  // other values under another library, since the standard does not fix their algorithms.
  std::mt19937 rng(81);
  std::function<Value(int)> make = [&](int depth) -> Value {
    // At depth 0 only kinds 0 and 1 remain, both leaves, which ends the recursion. Above that,
    // half of the draws make a container.
    std::uniform_int_distribution<int> kind(0, depth > 0 ? 3 : 1);
    switch (kind(rng)) {
      case 2:
      case 3: {
        std::vector<Value> items;
        Document d;
        const int n = std::uniform_int_distribution<int>(0, 3)(rng);
        for (int i = 0; i < n; ++i) {
          Value item = make(depth - 1);
          // With only the names a and b, repeated field names and shared prefixes are common:
          // three fields always repeat one. The item has to be appended here before the next line
          // moves it away.
          d.Append(std::string(1, static_cast<char>('a' + rng() % 2)), item);
          items.push_back(std::move(item));
        }
        return rng() % 2 == 0 ? Value::Doc(std::move(d)) : Value::Array(std::move(items));
      }
      default:
        return table[rng() % table.size()].second;
    }
  };
  std::vector<Value> values;
  // 300 values give 90,000 ordered pairs, each value paired with itself included.
  for (int i = 0; i < 300; ++i) values.push_back(make(3));
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      // ASSERT stops at the first mismatch and prints both values, where EXPECT could report
      // thousands of pairs.
      ASSERT_EQ(KeySign(values[i], values[j]), Sign(CompareValues(values[i], values[j])))
          << ToDebugString(values[i]) << " vs " << ToDebugString(values[j]);
    }
  }
}

}  // namespace key_string_test
}  // namespace testcluster
