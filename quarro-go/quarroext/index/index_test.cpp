/*
 * These tests feed literal index specifications to the comparison, conversion and version
 * functions and pin down both the resulting documents and the exact error texts. Most of them loop
 * over a table of named cases, with a scoped trace so that a failure reports its case. Functions
 * that change their argument run on a copy or a local document, which is then inspected together
 * with the returned flag. The aggregation stages are not executed; their rendered JSON is compared
 * as text instead, so a change in field order or number kind fails too.
 */
#include "quarro-go/quarroext/index/index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/reflect/any.h"
#include "base/reflect/type.h"
#include "quarro-driver/bson/decimal128.h"

namespace quarrogo::quarroext::index {
namespace index_test {

namespace bson = quarro::bson;
using bson::A;
using bson::D;

// A native integer is a kind of its own beside the 32-bit and 64-bit ones, and the functions treat
// it differently: it is accepted as `v` and as `sparse`, but refused for `bits`.
bson::Value NativeInt(long long v) { return bson::Value::Of(base::reflect::Int{v}); }
// Keeps the number in single precision, so that the conversion of `bits` is exercised for a float
// as well as for a double.
bson::Value NativeFloat(float v) { return bson::Value::Of(v); }

// Field order is ignored at the top level but counts inside `key` and `partialFilterExpression`.
// Options are compared after normalising: 3600.0 and a 64-bit 3600 both become a 32-bit 3600, and
// a `sparse` of 1 becomes true. In the legacy case the version-1 key {a: 0} is first modernised to
// {a: 1}, and dropping `v` then makes it equal to the version-2 specification.
TEST(AreSpecsEqual, Cases) {
  struct Case {
    std::string name;
    D a, b;
    bool equal;
  };
  const Case cases[] = {
      {"order and sparse kind",
       D{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}}}, {"name", "a_1"}, {"sparse", int32_t{1}}},
       D{{"name", "a_1"}, {"sparse", true}, {"key", D{{"a", int32_t{1}}}}, {"v", int32_t{2}}},
       true},
      {"key order counts",
       D{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}, {"b", int32_t{1}}}}, {"name", "x"}},
       D{{"v", int32_t{2}}, {"key", D{{"b", int32_t{1}}, {"a", int32_t{1}}}}, {"name", "x"}},
       false},
      {"partial filter order counts",
       D{{"v", int32_t{2}},
         {"key", D{{"a", int32_t{1}}}},
         {"partialFilterExpression", D{{"x", int32_t{1}}, {"y", int32_t{1}}}}},
       D{{"v", int32_t{2}},
         {"key", D{{"a", int32_t{1}}}},
         {"partialFilterExpression", D{{"y", int32_t{1}}, {"x", int32_t{1}}}}},
       false},
      {"expireAfterSeconds as double and as long",
       D{{"v", int32_t{2}}, {"key", D{{"t", int32_t{1}}}}, {"expireAfterSeconds", 3600.0}},
       D{{"v", int32_t{2}}, {"key", D{{"t", int32_t{1}}}}, {"expireAfterSeconds", int64_t{3600}}},
       true},
      {"key value kinds count", D{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}}}},
       D{{"v", int32_t{2}}, {"key", D{{"a", int64_t{1}}}}}, false},
      {"version does not count", D{{"v", int32_t{1}}, {"key", D{{"a", int32_t{1}}}}},
       D{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}}}}, true},
      {"legacy key values modernised", D{{"v", int32_t{1}}, {"key", D{{"a", int32_t{0}}}}},
       D{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}}}}, true},
      {"other option differs",
       D{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}}}, {"unique", true}},
       D{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, because the comparison normalises and strips specifications
    // internally and must do so on its own copies.
    const D a_before = c.a;
    auto eq = AreSpecsEqual(c.a, c.b);
    ASSERT_TRUE(eq.has_value()) << eq.error().Message();
    EXPECT_EQ(*eq, c.equal);
    EXPECT_EQ(c.a, a_before);  // the callers' specifications are not changed
  }
  // The keys agree, but the second specification has no `v`. Modernising needs it, so the outcome
  // is an error and not a plain true or false.
  auto missing_v = AreSpecsEqual(D{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}}}},
                                 D{{"key", D{{"a", int32_t{1}}}}});
  ASSERT_FALSE(missing_v.has_value());
  // Only the beginning of the message is fixed here; the detail that follows the colon is left
  // open.
  EXPECT_TRUE(
      missing_v.error().Message().starts_with("failed to look up and parse `v` from index spec: "))
      << missing_v.error().Message();
}

// The flag follows the printed text, not the kind: a 64-bit 60 and a 32-bit 60 both print as 60,
// so that case reports no change, while 59.9 becoming 59 does. `sparse` is truncated before it is
// tested, so 0.5 gives false and 1.5 gives true; NaN and values at or beyond the 64-bit limits
// give true. A 32-bit `bits` of 33 stays, since the bound of 32 is applied to values that need
// converting.
TEST(NormalizeTypesInSpec, Conversions) {
  struct Case {
    std::string name;
    D in, want;
    // The expected return value, kept apart from the documents because `in` and `want` can differ
    // while no change is reported.
    bool changed;
  };
  const Case cases[] = {
      {"64-bit to 32-bit is no change", D{{"expireAfterSeconds", int64_t{60}}},
       D{{"expireAfterSeconds", int32_t{60}}}, false},
      {"double to integer, truncated", D{{"expireAfterSeconds", 59.9}, {"x", int32_t{1}}},
       D{{"expireAfterSeconds", int32_t{59}}, {"x", int32_t{1}}}, true},
      {"negative double", D{{"expireAfterSeconds", -1.5}}, D{{"expireAfterSeconds", int32_t{-1}}},
       true},
      {"single-precision float", D{{"bits", NativeFloat(26.0f)}}, D{{"bits", int32_t{26}}}, true},
      {"32-bit bits at the bound stay", D{{"bits", int32_t{33}}}, D{{"bits", int32_t{33}}}, false},
      {"sparse numbers", D{{"sparse", int32_t{0}}}, D{{"sparse", false}}, true},
      {"sparse long", D{{"sparse", int64_t{7}}}, D{{"sparse", true}}, true},
      {"sparse native", D{{"sparse", NativeInt(0)}}, D{{"sparse", false}}, true},
      {"sparse 0.5", D{{"sparse", 0.5}}, D{{"sparse", false}}, true},
      {"sparse 1.5", D{{"sparse", 1.5}}, D{{"sparse", true}}, true},
      {"sparse NaN", D{{"sparse", std::nan("")}}, D{{"sparse", true}}, true},
      {"sparse beyond 64 bits", D{{"sparse", 1e300}}, D{{"sparse", true}}, true},
      {"sparse -2^63", D{{"sparse", -9223372036854775808.0}}, D{{"sparse", true}}, true},
      {"sparse bool", D{{"sparse", true}}, D{{"sparse", true}}, false},
      {"positions kept",
       D{{"a", int32_t{1}}, {"sparse", 2.0}, {"expireAfterSeconds", 1.0}, {"b", int32_t{2}}},
       D{{"a", int32_t{1}},
         {"sparse", true},
         {"expireAfterSeconds", int32_t{1}},
         {"b", int32_t{2}}},
       true},
      {"nothing to convert", D{{"name", "x"}}, D{{"name", "x"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is constant and the function rewrites its argument, so each case works on a copy.
    D spec = c.in;
    auto changed = NormalizeTypesInSpec(&spec);
    ASSERT_TRUE(changed.has_value()) << changed.error().Message();
    EXPECT_EQ(*changed, c.changed);
    // Checked besides the flag, because a false flag does not mean an untouched document: a 64-bit
    // 60 has become a 32-bit one.
    EXPECT_EQ(spec, c.want) << spec.String();
  }
}

// The bound has to be tested before narrowing: 4294967296 is 2^32, whose low 32 bits are all zero,
// so a later test would see 0 and accept it. Infinities are reported as bound violations, whereas
// NaN, which is neither above nor below a bound, has its own message. A null already fails in the
// lookup, hence its different wording.
TEST(NormalizeTypesInSpec, Refusals) {
  struct Case {
    std::string name;
    D in;
    // Compared in full, so the number format counts too: integers print plainly, doubles with six
    // decimals.
    std::string message;
  };
  const Case cases[] = {
      {"long above the bound", D{{"expireAfterSeconds", int64_t{4294967296}}},
       "`expireAfterSeconds` value (4294967296) cannot be greater than 2147483647"},
      {"long below the lower bound", D{{"expireAfterSeconds", int64_t{-2147483649}}},
       "`expireAfterSeconds` value (-2147483649) cannot be less than -2147483648"},
      {"double above the bound", D{{"expireAfterSeconds", 3e9}},
       "`expireAfterSeconds` value (3000000000.000000) cannot be greater than 2147483647"},
      {"double below the lower bound", D{{"expireAfterSeconds", -3e9}},
       "`expireAfterSeconds` value (-3000000000.000000) cannot be less than -2147483648"},
      {"NaN", D{{"expireAfterSeconds", std::nan("")}},
       "`expireAfterSeconds` value (NaN) cannot be converted to an integer"},
      {"infinity", D{{"expireAfterSeconds", std::numeric_limits<double>::infinity()}},
       "`expireAfterSeconds` value (+Inf) cannot be greater than 2147483647"},
      {"minus infinity", D{{"bits", -std::numeric_limits<double>::infinity()}},
       "`bits` value (-Inf) cannot be less than -2147483648"},
      {"bits long above 32", D{{"bits", int64_t{33}}},
       "`bits` value (33) cannot be greater than 32"},
      {"bits double above 32", D{{"bits", 33.0}},
       "`bits` value (33.000000) cannot be greater than 32"},
      {"string", D{{"bits", "26"}},
       "expected `bits` value to be convertible to an integer; value is a string"},
      {"native integer", D{{"bits", NativeInt(26)}},
       "expected `bits` value to be convertible to an integer; value is a int"},
      {"null", D{{"expireAfterSeconds", bson::Null{}}},
       "failed to look up and parse `expireAfterSeconds` key from index spec: the value for the "
       "requested path cannot be cast from a `null` to `interface {}` - path = "
       "[expireAfterSeconds], value = null"},
      {"sparse string", D{{"sparse", "yes"}},
       "expected `sparse` value to be an integer or a bool; value is a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Its state after the call is not checked, since steps that ran before the failing one may
    // already have changed it.
    D spec = c.in;
    auto changed = NormalizeTypesInSpec(&spec);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().Message(), c.message);
  }
}

// One key pattern holds every kind of value at once. Zeros are replaced whatever their kind, sign
// or exponent, so -0.0 and the decimals 0E+10 and -0.000 go, as do the empty text, the boolean,
// the null and the empty document. NaN, 0.5, 2 and -1 are numbers other than zero and stay, like
// the non-empty texts.
TEST(ModernizeSpec, Version1KeyPatterns) {
  D spec{{"v", int32_t{1}},
         {"key", D{{"a", int32_t{0}},
                   {"b", ""},
                   {"c", true},
                   {"d", int32_t{-1}},
                   {"e", "2d"},
                   {"f", bson::Null{}},
                   {"g", int64_t{0}},
                   {"h", -0.0},
                   {"i", D{}},
                   {"j", *bson::ParseDecimal128("0E+10")},
                   {"k", *bson::ParseDecimal128("-0.000")},
                   {"l", *bson::ParseDecimal128("NaN")},
                   {"m", *bson::ParseDecimal128("2")},
                   {"n", 0.5},
                   {"o", std::nan("")},
                   {"p", NativeInt(0)},
                   {"q", "hashed"}}},
         {"name", "legacy"}};
  auto changed = ModernizeSpec(&spec);
  ASSERT_TRUE(changed.has_value()) << changed.error().Message();
  EXPECT_TRUE(*changed);
  // Reads the pattern by position: `key` is the second field, and modernising replaces values in
  // place without moving fields.
  const D& key = *spec[1].Value.As<D>();
  const std::vector<std::string> replaced = {"a", "b", "c", "f", "g", "h", "i", "j", "k", "p"};
  for (const bson::E& e : key) {
    SCOPED_TRACE(e.Key);
    const bool want_one = std::find(replaced.begin(), replaced.end(), e.Key) != replaced.end();
    // Tests both directions: the ten listed fields must now hold a 32-bit 1, and the other seven
    // must not.
    EXPECT_EQ(e.Value == bson::Value(int32_t{1}), want_one);
  }
  // The loop only shows that kept values are not 1, so two of them, `d` and `e`, are compared
  // exactly.
  EXPECT_EQ(key[3].Value, bson::Value(int32_t{-1}));
  EXPECT_EQ(key[4].Value, bson::Value("2d"));
  // Values are replaced, and no field is dropped or added.
  EXPECT_EQ(key.size(), 17u);

  // Nothing left to change the second time.
  auto again = ModernizeSpec(&spec);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST(ModernizeSpec, OtherVersionsAndShapes) {
  // The same zero that version 1 would have replaced; under version 2 it must survive.
  D v2{{"v", int32_t{2}}, {"key", D{{"a", int32_t{0}}}}};
  const D v2_before = v2;
  EXPECT_EQ(ModernizeSpec(&v2), false);
  EXPECT_EQ(v2, v2_before);

  // A native 1 is recognised as version 1 just like a 32-bit 1, so the empty text in the key is
  // replaced.
  D native{{"v", NativeInt(1)}, {"key", D{{"a", ""}}}};
  EXPECT_EQ(ModernizeSpec(&native), true);

  // Without a key pattern there is nothing to modernise, which is no error, unlike a missing `v`.
  D no_key{{"v", int32_t{1}}};
  EXPECT_EQ(ModernizeSpec(&no_key), false);

  // A `key` that is present must be a document; the message shows the offending value and its
  // type.
  D bad_key{{"v", int32_t{1}}, {"key", "a"}};
  auto bad = ModernizeSpec(&bad_key);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "index key element (\"a\") is of type string, not bson.D");

  // The key needs no change, yet the call fails, because `v` is read to decide whether to look at
  // the key at all.
  D no_v{{"key", D{{"a", int32_t{1}}}}};
  auto missing = ModernizeSpec(&no_v);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(
      missing.error().Message().starts_with("failed to look up and parse `v` from index spec"));
}

// The kind of `v` matters as well as its number: 2.0 and a 64-bit 2 are refused although both
// equal 2. A specification without `v` passes here, while ModernizeSpec rejects it.
TEST(ValidateIndexVersion, Versions) {
  struct Case {
    std::string name;
    D spec;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"1", D{{"v", int32_t{1}}}, ""},
      {"2", D{{"v", int32_t{2}}}, ""},
      {"native 2", D{{"v", NativeInt(2)}}, ""},
      {"absent", D{{"name", "x"}}, ""},
      {"3", D{{"v", int32_t{3}}},
       "only index versions 1 and 2 are supported: index has an unexpected `v` value: 3"},
      {"double", D{{"v", 2.0}},
       "only index versions 1 and 2 are supported: expected index `v` to be an int or int32; value "
       "is a float64"},
      {"long", D{{"v", int64_t{2}}},
       "only index versions 1 and 2 are supported: expected index `v` to be an int or int32; value "
       "is a int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = ValidateIndexVersion(c.spec);
    if (c.message.empty()) {
      EXPECT_TRUE(err.IsNil()) << err.Message();
    } else {
      ASSERT_FALSE(err.IsNil());
      EXPECT_EQ(err.Message(), c.message);
      // A wrong number and a wrong kind wrap the same error, so a caller can recognise either
      // without reading the text.
      EXPECT_TRUE(base::Is(err, ErrUnexpectedIndexVersion));
    }
  }
}

TEST(OmitVersionFromIndexSpec, RemovesEveryV) {
  // Two top-level versions and, inside `key`, an indexed field that happens to be called `v`. Only
  // the former may go, since removing the latter would change which fields are indexed.
  D spec{{"v", int32_t{2}}, {"key", D{{"v", int32_t{1}}}}, {"v", int32_t{1}}};
  ASSERT_TRUE(OmitVersionFromIndexSpec(&spec).IsNil());
  EXPECT_EQ(spec, (D{{"key", D{{"v", int32_t{1}}}}}));
  // With no `v` left, a further call succeeds and removes nothing.
  ASSERT_TRUE(OmitVersionFromIndexSpec(&spec).IsNil());
  EXPECT_EQ(spec.size(), 1u);
}

// The stages as canonical Extended JSON, which writes every number with its kind, so each text
// pins the stage's fields, their order and their types.
TEST(IndexStatsPipeline, Stages) {
  // The first $group gathers the shards of all rows and $unwind restores the rows, each now
  // carrying that full list. Specifications are normalised before they are compared, so a `sparse`
  // of 1 on one shard and true on another count as equal. `inconsistentOptions` is the union of
  // the key-value pairs minus their intersection: expireAfterSeconds 60 on one shard and 3600 on
  // another lists both pairs. With shards s1, s2 and s3 and an index on s1 and s2 only,
  // `numShards` is 3 and `missingFromShards` holds s3.
  const std::vector<std::string> want = {
      R"({"$set":{"ready":{"$cond":{"if":{"$eq":["missing",{"$type":"$building"}]},"then":true,"else":false}}}})",
      R"({"$group":{"_id":"null","catalogEntry":{"$push":"$$ROOT"},"allShards":{"$addToSet":"$shard"}}})",
      R"({"$unwind":{"path":"$catalogEntry"}})",
      R"({"$unset":["catalogEntry.spec.ns","catalogEntry.spec.background"]})",
      R"({"$set":{"catalogEntry.spec.sparse":{"$cond":{"if":{"$eq":["missing",{"$type":"$catalogEntry.spec.sparse"}]},"then":"$$REMOVE","else":{"$toBool":"$catalogEntry.spec.sparse"}}},"catalogEntry.spec.expireAfterSeconds":{"$cond":{"if":{"$eq":["missing",{"$type":"$catalogEntry.spec.expireAfterSeconds"}]},"then":"$$REMOVE","else":{"$toInt":"$catalogEntry.spec.expireAfterSeconds"}}},"catalogEntry.spec.bits":{"$cond":{"if":{"$eq":["missing",{"$type":"$catalogEntry.spec.bits"}]},"then":"$$REMOVE","else":{"$toInt":"$catalogEntry.spec.bits"}}}}})",
      R"({"$group":{"_id":"$catalogEntry.name","shards":{"$push":"$catalogEntry.shard"},"specs":{"$push":{"$objectToArray":{"$ifNull":["$catalogEntry.spec",{}]}}},"allShards":{"$first":"$allShards"},"shardReadyStatuses":{"$push":"$catalogEntry.ready"}}})",
      R"({"$project":{"ready":{"$allElementsTrue":"$shardReadyStatuses"},"numShards":{"$size":"$allShards"},"missingFromShards":{"$setDifference":["$allShards","$shards"]},"spec":{"$arrayToObject":{"$arrayElemAt":["$specs",{"$numberInt":"0"}]}},"inconsistentOptions":{"$setDifference":[{"$reduce":{"input":"$specs","initialValue":{"$arrayElemAt":["$specs",{"$numberInt":"0"}]},"in":{"$setUnion":["$$value","$$this"]}}},{"$reduce":{"input":"$specs","initialValue":{"$arrayElemAt":["$specs",{"$numberInt":"0"}]},"in":{"$setIntersection":["$$value","$$this"]}}}]}}})",
  };
  const std::vector<D> stages = IndexStatsPipeline(std::nullopt);
  // Must hold before the loop, which uses the same index for the expected texts.
  ASSERT_EQ(stages.size(), 7u);
  for (size_t i = 0; i < stages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stages[i].String(), want[i]);
  }
  const std::vector<D> named = IndexStatsPipeline("x_1");
  ASSERT_EQ(named.size(), 8u);
  // The filter comes after the second $group, where `_id` has become the index name. Placed before
  // the first $group, it would reduce `allShards` to the shards that have this index, and
  // `missingFromShards` would always be empty.
  EXPECT_EQ(named[6].String(), R"({"$match":{"_id":"x_1"}})");
  EXPECT_EQ(named[7].String(), want[6]);
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(named[i].String(), want[i]);
}

// The dotted path appears in two roles: as the name of the field being set and, with a leading
// dollar sign, as the expression that is read.
TEST(NormalizeIndexDefinitionsStage, FieldPath) {
  const D stage = NormalizeIndexDefinitionsStage("catalogEntry.md.indexes.spec");
  const std::string text = stage.String();
  EXPECT_TRUE(text.starts_with(R"({"$set":{"catalogEntry.md.indexes.spec.sparse":{"$cond":)"))
      << text;
  EXPECT_NE(text.find(R"({"$toInt":"$catalogEntry.md.indexes.spec.bits"})"), std::string::npos);
  // The body of $set has exactly three entries, one each for `sparse`, `expireAfterSeconds` and
  // `bits`.
  ASSERT_EQ(stage[0].Value.As<D>()->size(), 3u);
}

}  // namespace index_test
}  // namespace quarrogo::quarroext::index
