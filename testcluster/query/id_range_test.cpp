/*
 * Checks IdRangeOf by comparing it with the matcher. For a given filter the range is derived, then
 * the sample _ids go both through Matches, as the _id of a small document, and through Contains,
 * as an OrderedKey. A match outside the range would be a lost result, and a miss inside an exact
 * range a wrong one. One test pins the expected flags for a table of written filters, the other
 * generates filters, and both share the samples and the agreement check.
 */
#include "testcluster/query/id_range.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "testcluster/core/value.h"
#include "testcluster/query/json_for_test.h"
#include "testcluster/query/key_string.h"
#include "testcluster/query/matcher.h"

namespace testcluster {
namespace id_range_test {

// Only the two end bytes vary and the ten between stay zero, so bytewise Oid(0, 1) < Oid(0, 2) <
// Oid(9, 0).
Value Oid(uint8_t first, uint8_t last) {
  std::array<uint8_t, 12> b{};
  b[0] = first;
  b[11] = last;
  return Value::ObjectId(b);
}

// _ids of every kind a copy meets: numbers of each width (equal ones too), strings, ObjectIds,
// documents and the extremes.
std::vector<Value> Ids() {
  // These kinds carry no payload, so setting the type on a default Value is enough.
  Value min_key, max_key, undef;
  min_key.type = Type::kMinKey;
  max_key.type = Type::kMaxKey;
  undef.type = Type::kUndefined;
  // The large numbers sit where doubles stop telling integers apart: 2^53 + 1 has no double of its
  // own, and 9007199254740994.0 is 2^53 + 2. A key that rounded int64 through double would put
  // neighbours together and disagree with the matcher here.
  return {min_key,
          undef,
          Value::Null(),
          Value::Double(std::nan("")),
          Value::Double(-INFINITY),
          Value::Int64(-5),
          Value::Double(-2.5),
          Value::Int32(0),
          Value::Double(0.5),
          Value::Int32(1),
          Value::Int64(1),
          Value::Double(1),
          Value::Int32(2),
          Value::Int64(int64_t{1} << 53),
          Value::Int64((int64_t{1} << 53) + 1),
          Value::Double(9007199254740994.0),
          Value::String(""),
          Value::String("a"),
          Value::String("ab"),
          Value::String("b"),
          Value::Doc(Document().Append("a", Value::Int32(1))),
          Value::Doc(Document().Append("b", Value::String("x"))),
          Oid(0, 1),
          Oid(0, 2),
          Oid(9, 0),
          Value::Bool(true),
          Value::DateTime(7),
          max_key};
}

// The field a is 1 in each document, so filters on a and expressions reading "$a" have something
// to work on.
Document WithId(const Value& id) {
  Document d;
  d.Append("_id", id);
  d.Append("a", Value::Int32(1));
  return d;
}

// Whether the documents outside the range never match, and (when exact) the ones inside all do.
void ExpectRangeAgreesWithMatcher(const Document& filter, const std::vector<Value>& ids) {
  // IdRangeOf requires a validated filter. A failed ASSERT returns from this helper only, so the
  // calling loop goes on with its next filter.
  ASSERT_FALSE(ValidateFilter(filter)) << ToDebugString(filter);
  std::optional<IdRange> range = IdRangeOf(filter);
  for (const Value& id : ids) {
    const bool matches = Matches(filter, WithId(id));
    // No range means no bound, so such an _id counts as inside and the first expectation holds of
    // itself.
    const bool inside = !range || range->Contains(OrderedKey(id));
    if (matches) {
      EXPECT_TRUE(inside) << ToDebugString(filter) << " matches _id " << ToDebugString(id)
                          << " outside its range";
    }
    // Only an exact range promises that being inside is enough; otherwise a miss inside is
    // legitimate, as the filter still decides.
    if (range && range->exact && inside) {
      EXPECT_TRUE(matches) << ToDebugString(filter) << " does not match _id " << ToDebugString(id)
                           << " inside its exact range";
    }
    if (range && range->Empty()) {
      EXPECT_FALSE(inside) << ToDebugString(filter);
    }
  }
}

TEST(IdRangeOf, ReadsTheFormsCopiesSend) {
  struct Case {
    const char* filter;
    bool bounded;
    // Compared only when a range comes back; the unbounded rows just hold false.
    bool exact;
  };
  // A range may be empty and still exact, as for $gt 5 with $lt 3. With the constant on the left,
  // {$lte: [2, "$_id"]} is read as _id $gte 2.
  const Case cases[] = {
      {"{$and: [{$expr: {$gte: [\"$_id\", {$literal: 1}]}}, {$expr: {$lte: [\"$_id\", "
       "{$literal: \"b\"}]}}]}",
       true, true},
      {"{$and: [{$expr: {$gte: [\"$_id\", {$literal: 1}]}}, {$expr: {$lt: [\"$_id\", "
       "{$literal: MaxKey}]}}]}",
       true, true},
      {"{$expr: {$and: [{$gt: [\"$_id\", 0]}, {$lt: [\"$_id\", \"ab\"]}]}}", true, true},
      {"{$expr: {$lte: [{$literal: 2}, \"$_id\"]}}", true, true},
      {"{_id: {$gte: 1, $lt: 2}}", true, true},
      {"{_id: {$gt: MinKey}}", true, true},
      {"{_id: {$lte: \"a\"}}", true, true},
      {"{_id: 1}", true, true},
      {"{_id: {$eq: {a: 1}}}", true, true},
      {"{_id: {$gt: 5, $lt: 3}}", true, true},
      {"{_id: {$gte: 1, $lt: 1}}", true, true},
      {"{$expr: {$and: [{$gt: [\"$_id\", 1]}, {$lt: [\"$_id\", 1]}]}}", true, true},
      // A bound with other conditions: the filter still decides.
      {"{_id: {$gte: 1}, a: 1}", true, false},
      {"{_id: {$gte: 1, $ne: 2}}", true, false},
      {"{$and: [{_id: {$lt: 2}}, {$expr: {$eq: [\"$a\", 1]}}]}", true, false},
      {"{$expr: {$and: [{$gt: [\"$_id\", 0]}, {$lt: [\"$_id\", \"$a\"]}]}}", true, false},
      // No bound on _id: a scan.
      {"{}", false, false},
      {"{a: 1}", false, false},
      {"{_id: null}", false, false},
      {"{_id: {$in: [1, 2]}}", false, false},
      {"{$or: [{_id: 1}, {_id: 2}]}", false, false},
      {"{$expr: {$gt: [\"$_id\", \"$a\"]}}", false, false},
      {"{_id: {$not: {$gt: 1}}}", false, false},
  };
  const std::vector<Value> ids = Ids();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    const Document filter = JD(c.filter);
    std::optional<IdRange> range = IdRangeOf(filter);
    // Stops the whole test at the first row that differs, which SCOPED_TRACE names.
    ASSERT_EQ(range.has_value(), c.bounded);
    if (range) {
      EXPECT_EQ(range->exact, c.exact);
    }
    ExpectRangeAgreesWithMatcher(filter, ids);
  }
}

// Filters made at random from the plain and $expr comparisons over mixed-kind bounds, with a
// fixed seed, each checked against the matcher over every _id.
TEST(IdRangeOf, AgreesWithTheMatcherOnRandomFilters) {
  const std::vector<Value> ids = Ids();
  std::mt19937 rng(8180);
  const char* ops[] = {"$gt", "$gte", "$lt", "$lte", "$eq"};
  auto pick_op = [&] { return std::string(ops[rng() % 5]); };
  auto pick_id = [&] { return ids[rng() % ids.size()]; };
  // The wrapper makes a drawn document count as a constant; bare, it would be read as an
  // expression and leave the range inexact.
  auto literal = [](Value v) { return Value::Doc(Document().Append("$literal", std::move(v))); };
  auto plain = [&] {
    Document ops_doc;
    // With two draws the same operator can come up twice; the range builder goes field by field,
    // so both conditions count.
    const int n = 1 + static_cast<int>(rng() % 2);
    for (int i = 0; i < n; ++i) ops_doc.Append(pick_op(), pick_id());
    return Document().Append("_id", Value::Doc(std::move(ops_doc)));
  };
  auto comparison = [&] {
    std::vector<Value> args = {Value::String("$_id"), literal(pick_id())};
    // About one comparison in three has its constant on the left, which exercises the mirrored
    // operators.
    if (rng() % 3 == 0) std::swap(args[0], args[1]);
    return Value::Doc(Document().Append(pick_op(), Value::Array(std::move(args))));
  };
  int exact = 0;
  for (int round = 0; round < 400; ++round) {
    Document filter;
    switch (rng() % 5) {
      case 0:
        filter = plain();
        break;
      case 1:
        filter.Append("$expr", comparison());
        break;
      case 2:
        filter.Append("$and", Value::Array({Value::Doc(Document().Append("$expr", comparison())),
                                            Value::Doc(Document().Append("$expr", comparison()))}));
        break;
      case 3:
        filter.Append("$expr", Value::Doc(Document().Append(
                                   "$and", Value::Array({comparison(), comparison()}))));
        break;
      default:
        // The plain condition and the $expr sit side by side in one filter, so both must narrow
        // the same range.
        filter = plain();
        filter.Append("$expr", comparison());
        break;
    }
    std::optional<IdRange> range = IdRangeOf(filter);
    if (range && range->exact) ++exact;
    ExpectRangeAgreesWithMatcher(filter, ids);
  }
  // The generator must reach the exact ranges, not only the ones the filter narrows.
  EXPECT_GT(exact, 100);
}

}  // namespace id_range_test
}  // namespace testcluster
