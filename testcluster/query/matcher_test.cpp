/*
 * Exercises filter validation, filter matching and path lookup, mostly with tables whose rows run
 * one after another inside a single test. The first half builds filters from value helpers and
 * runs them against one shared fixture document. The second half parses filter and document from
 * text and folds every outcome into one string, so that a rejected filter, a failure during
 * matching and a plain result can share one expected column. Both tables validate a filter before
 * matching with it, in the order a caller would. The closing tests cover what a table cannot: a
 * random operator and filters nested very deeply.
 */
#include "testcluster/query/matcher.h"

#include <gtest/gtest.h>

#include "testcluster/core/errors.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/query/json_for_test.h"

namespace testcluster {
namespace matcher_test {

// { _id: 1, a: 5, s: "x", n: null, sub: { b: 2, c: [1, 2] }, arr: [1, 7, { k: 3 }],
//   docs: [{ k: 1 }, { k: 2 }], l: Int64(5), d: 5.0 }
Document Sample() {
  // Rows in several tests depend on these exact values. The number five is stored under three
  // numeric types (a, l, d), n is a stored null while zz and missing are absent, and arr mixes
  // scalars with a document where docs holds documents alone. Adding a field named zz or missing
  // would turn the missing-field rows into something else.
  return D({{"_id", I(1)},
            {"a", I(5)},
            {"s", S("x")},
            {"n", Value::Null()},
            {"sub", Obj({{"b", I(2)}, {"c", Arr({I(1), I(2)})}})},
            {"arr", Arr({I(1), I(7), Obj({{"k", I(3)}})})},
            {"docs", Arr({Obj({{"k", I(1)}}), Obj({{"k", I(2)}})})},
            {"l", Value::Int64(5)},
            {"d", Value::Double(5)}});
}

TEST(Matches, Table) {
  struct Case {
    const char* name;
    Document filter;
    bool want;
  };
  // Array rows follow the rule that one matching element is enough: arr with $gt 6 is true because
  // of the 7 alone. $ne and $nin negate that whole answer, so $ne 7 on arr is false although its
  // other elements differ from 7. Equality with null, $gte null and $in with null accept the
  // absent zz or missing, but $type "null" does not, since an absent field has no type.
  const Case cases[] = {
      {"empty filter", D({}), true},
      {"equality", D({{"a", I(5)}}), true},
      {"equality across numeric types", D({{"a", Value::Double(5)}, {"l", I(5)}, {"d", Value::Int64(5)}}), true},
      {"inequality", D({{"a", I(6)}}), false},
      {"embedded document equality", D({{"sub", Obj({{"b", I(2)}, {"c", Arr({I(1), I(2)})}})}}), true},
      {"embedded document field order matters", D({{"sub", Obj({{"c", Arr({I(1), I(2)})}, {"b", I(2)}})}}), false},
      {"dotted path", D({{"sub.b", I(2)}}), true},
      {"array element equality", D({{"arr", I(7)}}), true},
      {"whole array equality", D({{"sub.c", Arr({I(1), I(2)})}}), true},
      {"array index in path", D({{"arr.1", I(7)}}), true},
      {"path through array of documents", D({{"docs.k", I(2)}}), true},
      {"path through mixed array", D({{"arr.k", I(3)}}), true},
      {"null matches missing", D({{"missing", Value::Null()}}), true},
      {"null matches null", D({{"n", Value::Null()}}), true},
      {"null does not match value", D({{"a", Value::Null()}}), false},
      {"$eq", D({{"s", Obj({{"$eq", S("x")}})}}), true},
      {"$ne on a value", D({{"a", Obj({{"$ne", I(5)}})}}), false},
      {"$ne on missing", D({{"zz", Obj({{"$ne", I(5)}})}}), true},
      {"$ne against array element", D({{"arr", Obj({{"$ne", I(7)}})}}), false},
      {"$gt", D({{"a", Obj({{"$gt", I(4)}})}}), true},
      {"$gt equal fails", D({{"a", Obj({{"$gt", I(5)}})}}), false},
      {"$gte", D({{"a", Obj({{"$gte", Value::Double(5)}})}}), true},
      {"$lt", D({{"a", Obj({{"$lt", Value::Int64(6)}})}}), true},
      {"$lte", D({{"a", Obj({{"$lte", I(4)}})}}), false},
      {"range", D({{"a", Obj({{"$gt", I(1)}, {"$lt", I(9)}})}}), true},
      {"$gt does not cross types", D({{"s", Obj({{"$gt", I(1)}})}}), false},
      {"$lt string", D({{"s", Obj({{"$lt", S("y")}})}}), true},
      {"$gt on array elements", D({{"arr", Obj({{"$gt", I(6)}})}}), true},
      {"$gte null matches missing", D({{"zz", Obj({{"$gte", Value::Null()}})}}), true},
      {"$gt minKey matches any type", D({{"s", Obj({{"$gt", [] { Value v; v.type = Type::kMinKey; return v; }()}})}}), true},
      {"$in", D({{"a", Obj({{"$in", Arr({I(1), I(5)})}})}}), true},
      {"$in with null matches missing", D({{"zz", Obj({{"$in", Arr({Value::Null()})}})}}), true},
      {"$in none", D({{"a", Obj({{"$in", Arr({I(1), I(2)})}})}}), false},
      {"$nin", D({{"a", Obj({{"$nin", Arr({I(1), I(2)})}})}}), true},
      {"$nin array element", D({{"arr", Obj({{"$nin", Arr({I(7)})}})}}), false},
      {"$exists true", D({{"n", Obj({{"$exists", Value::Bool(true)}})}}), true},
      {"$exists false", D({{"zz", Obj({{"$exists", I(0)}})}}), true},
      {"$exists dotted", D({{"sub.b", Obj({{"$exists", Value::Bool(false)}})}}), false},
      {"$type alias", D({{"l", Obj({{"$type", S("long")}})}}), true},
      {"$type number", D({{"d", Obj({{"$type", S("number")}})}}), true},
      {"$type code", D({{"s", Obj({{"$type", I(2)}})}}), true},
      {"$type list", D({{"a", Obj({{"$type", Arr({S("string"), S("int")})}})}}), true},
      {"$type array", D({{"arr", Obj({{"$type", S("array")}})}}), true},
      {"$type null", D({{"n", Obj({{"$type", S("null")}})}}), true},
      {"$type missing", D({{"zz", Obj({{"$type", S("null")}})}}), false},
      {"$not", D({{"a", Obj({{"$not", Obj({{"$gt", I(6)}})}})}}), true},
      {"$not on missing", D({{"zz", Obj({{"$not", Obj({{"$gt", I(6)}})}})}}), true},
      {"$and", D({{"$and", Arr({Obj({{"a", I(5)}}), Obj({{"s", S("x")}})})}}), true},
      {"$and fails", D({{"$and", Arr({Obj({{"a", I(5)}}), Obj({{"s", S("y")}})})}}), false},
      {"$or", D({{"$or", Arr({Obj({{"a", I(9)}}), Obj({{"s", S("x")}})})}}), true},
      {"$nor", D({{"$nor", Arr({Obj({{"a", I(9)}}), Obj({{"s", S("y")}})})}}), true},
      {"$nor fails", D({{"$nor", Arr({Obj({{"a", I(5)}})})}}), false},
      {"$comment ignored", D({{"$comment", S("hi")}, {"a", I(5)}}), true},
      {"implicit and of fields", D({{"a", I(5)}, {"s", S("y")}}), false},
  };
  Document doc = Sample();
  for (const Case& c : cases) {
    // Adds the row's name to a failure reported inside this iteration; the line number alone is
    // the same for all rows.
    SCOPED_TRACE(c.name);
    // An ASSERT returns from the test function, so one rejected filter also skips the rows after
    // it, while the EXPECT below lets them run. The streamed message is evaluated only on failure,
    // which means Message() is called only when there is an error.
    ASSERT_FALSE(ValidateFilter(c.filter)) << ValidateFilter(c.filter).Message();
    EXPECT_EQ(Matches(c.filter, doc), c.want);
  }
}

// Pins the code and the exact text of each error, so rewording a message in the validator breaks
// rows here. The two codes separate a filter that is malformed or uses an unknown operator
// (kBadValue, as for $foo) from an operator the validator knows by name but does not support
// (kNotImplemented, as for $elemMatch).
TEST(ValidateFilter, ReportsTheFirstFault) {
  struct Case {
    const char* name;
    Document filter;
    int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {"unknown operator", D({{"a", Obj({{"$foo", I(1)}})}}), kBadValue, "unknown operator: $foo"},
      {"unknown top level", D({{"$foo", I(1)}}), kBadValue, "unknown top level operator: $foo"},
      {"$in needs an array", D({{"a", Obj({{"$in", I(1)}})}}), kBadValue, "$in needs an array"},
      {"empty $or", D({{"$or", Arr({})}}), kBadValue, "$and/$or/$nor must be a nonempty array"},
      {"$and not an array", D({{"$and", I(1)}}), kBadValue, "$and must be an array"},
      {"$type alias", D({{"a", Obj({{"$type", S("nope")}})}}), kBadValue,
       "Unknown type name alias: nope"},
      {"$not scalar", D({{"a", Obj({{"$not", I(1)}})}}), kBadValue,
       "$not needs a regex or a document"},
      // A fault in a later $or branch is found even though an earlier branch could decide it.
      {"fault after a deciding branch",
       D({{"$or", Arr({Obj({}), Obj({{"a", Obj({{"$bad", I(1)}})}})})}}), kBadValue,
       "unknown operator: $bad"},
      {"unsupported operator", D({{"a", Obj({{"$elemMatch", Obj({})}})}}), kNotImplemented,
       "query operator $elemMatch is not implemented by the test cluster"},
      {"unsupported top level", D({{"$where", S("1")}}), kNotImplemented,
       "query operator $where is not implemented by the test cluster"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidateFilter(c.filter);
    ASSERT_TRUE(err);
    const CommandError* ce = base::As<CommandError>(err);
    // The cast gives null for an error of another kind, and stopping here keeps the code() call
    // below from dereferencing it.
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->code(), c.code);
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(ResolvePath, FansOutThroughArrays) {
  Document doc = Sample();
  std::vector<const Value*> v = ResolvePath(doc, "docs.k");
  std::vector<int64_t> nums;
  for (const Value* p : v) {
    // ResolvePath can return null entries for places where the path finds nothing, as the a.b
    // lookup below shows, so they are skipped before reading num.
    if (p != nullptr) nums.push_back(p->num);
  }
  EXPECT_EQ(nums, (std::vector<int64_t>{1, 2}));
  // The path tries to step into the scalar 5, and the result is one null entry instead of an empty
  // list. The size is asserted first because indexing an empty vector with [0] would be undefined.
  ASSERT_EQ(ResolvePath(doc, "a.b").size(), 1u);
  EXPECT_EQ(ResolvePath(doc, "a.b")[0], nullptr);
  // The component 2 picks the third element of arr, the document { k: 3 }. Index 9 lies past the
  // end of its three elements and gives null.
  ASSERT_NE(LookupPath(doc, "arr.2.k"), nullptr);
  EXPECT_EQ(LookupPath(doc, "arr.2.k")->num, 3);
  EXPECT_EQ(LookupPath(doc, "arr.9"), nullptr);
}

}  // namespace matcher_test
}  // namespace testcluster

namespace testcluster {
namespace matcher_test {

// Gives 0 for no error and -1 for an error that is not a CommandError, so neither can be mistaken
// for the positive codes the tables expect. A dynamic_cast of a null pointer yields null, which
// lets the cast come before the check of err.
int CodeOf(const base::Error& err) {
  const auto* ce = dynamic_cast<const CommandError*>(err.get());
  return err ? (ce ? ce->code() : -1) : 0;
}

// "true", "false", "invalid <code>" (ValidateFilter) or "error <code>" (matching).
std::string MatchText(std::string_view filter, std::string_view doc) {
  Document f = JD(filter);
  // Validation sees the filter without a document, so {$expr: {$eq: [1]}} reads "invalid 16020"
  // whatever it is matched against. A filter that passes can still fail on a document: $size of a
  // field holding 1 reads "error 17124".
  if (base::Error err = ValidateFilter(f)) return "invalid " + std::to_string(CodeOf(err));
  base::Result<bool> r = MatchesOrError(f, JD(doc));
  if (!r) return "error " + std::to_string(CodeOf(r.error()));
  return *r ? "true" : "false";
}

TEST(Matches, ExprRegexAndEmbeddedDocuments) {
  struct Case {
    const char* filter;
    const char* doc;
    const char* want;
  };
  // Backslashes are unescaped twice, by the compiler and by the text parser, so four in the source
  // reach the regex as one. That makes \Q.*\E a literal: "a.*" matches and "abc" does not. The row
  // with the long run of a's uses a pattern that can split them in exponentially many ways, and
  // expects an error in place of an endless search.
  const Case cases[] = {
      {"{$expr: {$eq: [\"$a\", \"$b\"]}}", "{a: 1, b: 1.0}", "true"},
      {"{$expr: {$lt: [\"$a\", \"$b\"]}}", "{a: MinKey, b: null}", "true"},
      {"{$expr: {$gt: [\"$a\", 5]}}", "{a: MaxKey}", "true"},
      {"{$expr: \"$a\"}", "{a: 0}", "false"},
      {"{$expr: \"$none\"}", "{}", "false"},
      {"{$expr: [1]}", "{}", "true"},
      {"{$and: [{a: 1}, {$expr: {$in: [\"$a\", [1, 2]]}}]}", "{a: 1}", "true"},
      {"{$expr: {$size: \"$a\"}}", "{a: 1}", "error 17124"},  // raised only by a document
      {"{$expr: {$nope: 1}}", "{}", "invalid 238"},
      {"{$expr: {$eq: [1]}}", "{}", "invalid 16020"},
      {"{$expr: {$regexMatch: {input: \"$name\", regex: {$literal: \"^x\"}, options: \"i\"}}}",
       "{name: \"Xy\"}", "true"},
      {"{s: /^ab/}", "{s: \"abc\"}", "true"},
      {"{s: /^AB/i}", "{s: [\"x\", \"abc\"]}", "true"},
      {"{s: /^ab/}", "{s: 1}", "false"},
      {"{s: /^ab/}", "{s: /^ab/}", "true"},
      {"{s: {$regex: \"^a\\\\Q.*\\\\E$\"}}", "{s: \"a.*\"}", "true"},
      {"{s: {$regex: \"^a\\\\Q.*\\\\E$\"}}", "{s: \"abc\"}", "false"},
      {"{s: {$regex: \"^A.C$\", $options: \"is\"}}", "{s: \"a\\nc\"}", "true"},
      {"{s: {$regex: /^A/, $options: \"i\"}}", "{s: \"a\"}", "true"},
      {"{s: {$regex: /^A/m, $options: \"i\"}}", "{s: \"a\"}", "invalid 51074"},
      {"{s: {$options: \"i\"}}", "{s: \"a\"}", "invalid 2"},
      {"{s: {$regex: \"(\"}}", "{s: \"a\"}", "invalid 51091"},
      {"{s: {$regex: \"a\", $options: \"z\"}}", "{s: \"a\"}", "invalid 2"},
      {"{s: {$regex: 1}}", "{s: \"a\"}", "invalid 2"},
      {"{s: {$not: /^a/}}", "{s: \"b\"}", "true"},
      {"{s: {$in: [/^z/, \"b\"]}}", "{s: \"b\"}", "true"},
      {"{s: {$in: [/^z/, /b$/]}}", "{s: \"ab\"}", "true"},
      {"{s: {$eq: /^a/}}", "{s: \"a\"}", "false"},  // $eq compares the regex as a value
      {"{s: {$regex: \"^(a|a?)+$\"}}", "{s: \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab\"}",
       "error 51156"},
      {"{d: {$in: [{k: 1, v: 2}, {k: 3}]}}", "{d: {k: 1, v: 2}}", "true"},
      {"{d: {$in: [{k: 1, v: 2}]}}", "{d: {v: 2, k: 1}}", "false"},
      {"{d: {$in: [{k: 1}]}}", "{d: [{k: 2}, {k: 1}]}", "true"},
      {"{\"d.k\": {$in: [{x: 1}]}}", "{d: {k: {x: 1.0}}}", "true"},
      {"{d: {$nin: [{k: 1}]}}", "{d: {k: 1}}", "false"},
      {"{$sampleRate: 1}", "{}", "true"},
      {"{$sampleRate: 0}", "{}", "false"},
      {"{$sampleRate: 1.5}", "{}", "invalid 2"},
      {"{$sampleRate: -0.1}", "{}", "invalid 2"},
      {"{$sampleRate: NaN}", "{}", "invalid 2"},
      {"{$sampleRate: \"x\"}", "{}", "invalid 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(MatchText(c.filter, c.doc), c.want);
  }
}

TEST(Matches, SampleRateKeepsAboutItsShare) {
  Document f = JD("{$sampleRate: 0.5}");
  int kept = 0;
  // Every call draws again, and the empty document plays no part in the outcome. With 2000 draws
  // at 0.5 the standard deviation is about 22, so the bounds, 300 away from the mean, lie more
  // than 13 deviations out.
  for (int i = 0; i < 2000; ++i) kept += Matches(f, Document()) ? 1 : 0;
  EXPECT_GT(kept, 700);  // 1000 expected; far outside any plausible draw
  EXPECT_LT(kept, 1300);
}

TEST(Matches, DeepFiltersFailInsteadOfRecursingWithoutBound) {
  Document f = JD("{a: 1}");
  // Each round wraps the previous filter in a one-element $and, leaving 150 levels around {a: 1}.
  // Each level is well formed, so the depth is what the expected error must come from.
  for (int i = 0; i < 150; ++i) {
    Document outer;
    outer.Append("$and", Value::Array({Value::Doc(std::move(f))}));
    f = std::move(outer);
  }
  EXPECT_EQ(CodeOf(ValidateFilter(f)), kBadValue);
  // The seed has to be an operator document. $not over a bare number is rejected with the same
  // kBadValue, and the test would then pass without reaching the depth limit. $not nests below a
  // field, whereas $and nests whole filters, so both ways of going deeper are covered.
  Value n = J("{$eq: 1}");
  for (int i = 0; i < 150; ++i) n = Value::Doc(D({{"$not", std::move(n)}}));
  EXPECT_EQ(CodeOf(ValidateFilter(D({{"a", n}}))), kBadValue);
}

}  // namespace matcher_test
}  // namespace testcluster
