#include "testcluster/query/update.h"

#include <gtest/gtest.h>

#include "testcluster/core/errors.h"
#include "testcluster/core/values_for_test.h"

namespace testcluster {
namespace update_test {

TEST(ApplyUpdate, Table) {
  // { _id: 1, a: 1, b: { c: 2 }, arr: [1, 2] }
  Document original = D(
      {{"_id", I(1)}, {"a", I(1)}, {"b", Obj({{"c", I(2)}})}, {"arr", Value::Array({I(1), I(2)})}});
  struct Case {
    const char* name;
    Document update;
    std::string want;
  };
  const Case cases[] = {
      {"replacement keeps _id first", D({{"x", I(9)}}), "{ _id: 1, x: 9 }"},
      {"replacement with the same _id", D({{"x", I(9)}, {"_id", I(1)}}), "{ _id: 1, x: 9 }"},
      {"$set existing", D({{"$set", Obj({{"a", I(5)}})}}),
       "{ _id: 1, a: 5, b: { c: 2 }, arr: [ 1, 2 ] }"},
      {"$set creates nested path", D({{"$set", Obj({{"x.y", I(3)}})}}),
       "{ _id: 1, a: 1, b: { c: 2 }, arr: [ 1, 2 ], x: { y: 3 } }"},
      {"$set array element", D({{"$set", Obj({{"arr.1", I(7)}})}}),
       "{ _id: 1, a: 1, b: { c: 2 }, arr: [ 1, 7 ] }"},
      {"$set pads an array with nulls", D({{"$set", Obj({{"arr.3", I(7)}})}}),
       "{ _id: 1, a: 1, b: { c: 2 }, arr: [ 1, 2, null, 7 ] }"},
      {"$unset", D({{"$unset", Obj({{"b.c", Value::String("")}, {"zz", I(1)}})}}),
       "{ _id: 1, a: 1, b: {}, arr: [ 1, 2 ] }"},
      {"$inc int32", D({{"$inc", Obj({{"a", I(2)}})}}),
       "{ _id: 1, a: 3, b: { c: 2 }, arr: [ 1, 2 ] }"},
      {"$inc creates", D({{"$inc", Obj({{"n", Value::Int64(4)}})}}),
       "{ _id: 1, a: 1, b: { c: 2 }, arr: [ 1, 2 ], n: 4 }"},
      {"$inc with double", D({{"$inc", Obj({{"a", Value::Double(0.5)}})}}),
       "{ _id: 1, a: 1.5, b: { c: 2 }, arr: [ 1, 2 ] }"},
      {"$setOnInsert ignored without insert", D({{"$setOnInsert", Obj({{"a", I(9)}})}}),
       "{ _id: 1, a: 1, b: { c: 2 }, arr: [ 1, 2 ] }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Document> got = ApplyUpdate(original, c.update, false);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ToDebugString(*got), c.want);
  }
}

TEST(ApplyUpdate, IncPromotesOnOverflow) {
  Document doc = D({{"_id", I(1)}, {"a", I(2147483647)}});
  base::Result<Document> got = ApplyUpdate(doc, D({{"$inc", Obj({{"a", I(1)}})}}), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Get("a")->type, Type::kInt64);
  EXPECT_EQ(got->Get("a")->num, 2147483648);
}

TEST(ApplyUpdate, Errors) {
  Document original =
      D({{"_id", I(1)}, {"s", Value::String("x")}, {"a", I(1)}, {"n", Value::Null()}});
  struct Case {
    const char* name;
    Document update;
    int32_t code;
  };
  const Case cases[] = {
      {"replacement changes _id", D({{"_id", I(2)}}), kImmutableField},
      {"$set changes _id", D({{"$set", Obj({{"_id", I(2)}})}}), kImmutableField},
      {"$inc on a string", D({{"$inc", Obj({{"s", I(1)}})}}), kTypeMismatch},
      {"$inc on a null", D({{"$inc", Obj({{"n", I(1)}})}}), kTypeMismatch},
      {"$inc by a string", D({{"$inc", Obj({{"a", Value::String("1")}})}}), kTypeMismatch},
      {"$set through a scalar", D({{"$set", Obj({{"a.b", I(1)}})}}), 28},
      {"conflicting paths", D({{"$set", Obj({{"a", I(1)}})}, {"$inc", Obj({{"a", I(1)}})}}),
       kConflictingUpdateOperators},
      {"parent and child paths", D({{"$set", Obj({{"a", I(1)}, {"a.b", I(1)}})}}),
       kConflictingUpdateOperators},
      {"unknown modifier", D({{"$frob", Obj({{"a", I(1)}})}}), kFailedToParse},
      {"unsupported modifier", D({{"$push", Obj({{"a", I(1)}})}}), kNotImplemented},
      {"dollar field in replacement", D({{"a", I(1)}, {"$set", Obj({})}}),
       kDollarPrefixedFieldName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Document> got = ApplyUpdate(original, c.update, false);
    ASSERT_FALSE(got);
    const CommandError* ce = base::As<CommandError>(got.error());
    ASSERT_NE(ce, nullptr) << got.error().Message();
    EXPECT_EQ(ce->code(), c.code) << got.error().Message();
  }
}

ArrayFilters Filters(std::vector<Value> items) {
  base::Result<ArrayFilters> f = ParseArrayFilters(Value::Array(std::move(items)));
  EXPECT_TRUE(f) << f.error().Message();
  return f ? *f : ArrayFilters();
}

TEST(ApplyUpdate, ArrayFilters) {
  // { _id: 1, a: [1, 5, 9], g: [{v: 1, w: 0}, {v: 7, w: 0}], m: [[1, 2], [3]] }
  Document original =
      D({{"_id", I(1)},
         {"a", Arr({I(1), I(5), I(9)})},
         {"g", Arr({Obj({{"v", I(1)}, {"w", I(0)}}), Obj({{"v", I(7)}, {"w", I(0)}})})},
         {"m", Arr({Arr({I(1), I(2)}), Arr({I(3)})})}});
  struct Case {
    const char* name;
    Document update;
    std::vector<Value> filters;
    std::string want;
  };
  const std::string g0 = "g: [ { v: 1, w: 0 }, { v: 7, w: 0 } ]";
  const std::string m0 = "m: [ [ 1, 2 ], [ 3 ] ]";
  const Case cases[] = {
      {"$[] sets every element",
       D({{"$set", Obj({{"a.$[]", I(0)}})}}),
       {},
       "{ _id: 1, a: [ 0, 0, 0 ], " + g0 + ", " + m0 + " }"},
      {"$[x] sets the matching elements",
       D({{"$set", Obj({{"a.$[x]", I(0)}})}}),
       {Obj({{"x", Obj({{"$gte", I(5)}})}})},
       "{ _id: 1, a: [ 1, 0, 0 ], " + g0 + ", " + m0 + " }"},
      {"$[e] on a field of matching documents, created below",
       D({{"$inc", Obj({{"g.$[e].w", I(2)}})}, {"$set", Obj({{"g.$[e].new", I(1)}})}}),
       {Obj({{"e.v", Obj({{"$gt", I(3)}})}})},
       "{ _id: 1, a: [ 1, 5, 9 ], g: [ { v: 1, w: 0 }, { v: 7, w: 2, new: 1 } ], " + m0 + " }"},
      {"nested $[] and $[y]",
       D({{"$inc", Obj({{"m.$[].$[y]", I(10)}})}}),
       {Obj({{"y", Obj({{"$lt", I(3)}})}})},
       "{ _id: 1, a: [ 1, 5, 9 ], " + g0 + ", m: [ [ 11, 12 ], [ 3 ] ] }"},
      {"$unset leaves nulls",
       D({{"$unset", Obj({{"a.$[x]", S("")}})}}),
       {Obj({{"x", I(5)}})},
       "{ _id: 1, a: [ 1, null, 9 ], " + g0 + ", " + m0 + " }"},
      {"no element matches",
       D({{"$set", Obj({{"a.$[x]", I(0)}})}}),
       {Obj({{"x", I(100)}})},
       "{ _id: 1, a: [ 1, 5, 9 ], " + g0 + ", " + m0 + " }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Document> got = ApplyUpdate(original, c.update, false, Filters(c.filters));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ToDebugString(*got), c.want);
  }
}

TEST(ApplyUpdate, ArrayFilterErrors) {
  Document original = D({{"_id", I(1)}, {"a", Arr({I(1), S("s")})}, {"n", I(3)}});
  struct Case {
    const char* name;
    Document update;
    std::vector<Value> filters;
    int32_t code;
  };
  const Case cases[] = {
      {"identifier without a filter", D({{"$set", Obj({{"a.$[x]", I(0)}})}}), {}, kBadValue},
      {"filter not used",
       D({{"$set", Obj({{"a.$[]", I(0)}})}}),
       {Obj({{"x", I(1)}})},
       kFailedToParse},
      {"not an array", D({{"$set", Obj({{"n.$[]", I(0)}})}}), {}, kBadValue},
      {"missing array", D({{"$set", Obj({{"zz.$[]", I(0)}})}}), {}, kBadValue},
      {"$inc on a string element", D({{"$inc", Obj({{"a.$[]", I(1)}})}}), {}, kTypeMismatch},
      {"filters with a replacement", D({{"b", I(1)}}), {Obj({{"x", I(1)}})}, kFailedToParse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Document> got = ApplyUpdate(original, c.update, false, Filters(c.filters));
    ASSERT_FALSE(got);
    const CommandError* ce = base::As<CommandError>(got.error());
    ASSERT_NE(ce, nullptr) << got.error().Message();
    EXPECT_EQ(ce->code(), c.code) << got.error().Message();
  }
  struct FilterCase {
    const char* name;
    Value filters;
    int32_t code;
  };
  const FilterCase bad[] = {
      {"not an array", Obj({}), kTypeMismatch},
      {"empty filter", Arr({Obj({})}), kFailedToParse},
      {"two identifiers", Arr({Obj({{"x", I(1)}, {"y", I(2)}})}), kFailedToParse},
      {"uppercase identifier", Arr({Obj({{"X", I(1)}})}), kBadValue},
      {"identifier twice", Arr({Obj({{"x", I(1)}}), Obj({{"x.a", I(2)}})}), kFailedToParse},
  };
  for (const FilterCase& c : bad) {
    SCOPED_TRACE(c.name);
    base::Result<ArrayFilters> got = ParseArrayFilters(c.filters);
    ASSERT_FALSE(got);
    EXPECT_EQ(base::As<CommandError>(got.error())->code(), c.code) << got.error().Message();
  }
}

TEST(UpsertSeed, TakesEqualitiesFromTheFilter) {
  Document filter = D({{"_id", I(7)},
                       {"a.b", I(1)},
                       {"c", Obj({{"$eq", I(2)}})},
                       {"d", Obj({{"$gt", I(3)}})},
                       {"$and", Value::Array({Obj({{"e", I(4)}})})}});
  base::Result<Document> seed = UpsertSeed(filter);
  ASSERT_TRUE(seed);
  EXPECT_EQ(ToDebugString(*seed), "{ _id: 7, a: { b: 1 }, c: 2, e: 4 }");
  base::Result<Document> inserted =
      ApplyUpdate(*seed, D({{"$setOnInsert", Obj({{"f", I(5)}})}}), true);
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->Get("f")->num, 5);
}

}  // namespace update_test
}  // namespace testcluster
