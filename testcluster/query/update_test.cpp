/*
 * Checks what updates do to documents, and which errors bad ones give, by calling ApplyUpdate,
 * ParseArrayFilters and UpsertSeed on documents built in memory. Most tests are tables: one
 * original document, a list of cases, and a loop that runs each case and compares the printed
 * document or the error's code. ApplyUpdate returns a new document, so no row sees the result of
 * another and rows can be added or moved freely. Comparing printed text makes the order of fields
 * part of the expectation. Only the $currentDate test depends on the clock.
 */
#include "testcluster/query/update.h"

#include <gtest/gtest.h>

#include "testcluster/core/errors.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/query/json_for_test.h"

namespace testcluster {
namespace update_test {

// Covers replacement and the basic operators. A replacement drops the other fields but keeps _id
// and puts it first, even when the update lists it last. Fields that an operator creates go to the
// end of their document.
TEST(ApplyUpdate, Table) {
  // { _id: 1, a: 1, b: { c: 2 }, arr: [1, 2] }
  Document original = D(
      {{"_id", I(1)}, {"a", I(1)}, {"b", Obj({{"c", I(2)}})}, {"arr", Value::Array({I(1), I(2)})}});
  struct Case {
    const char* name;
    Document update;
    std::string want;
  };
  // Setting arr.3 on an array of two fills position 2 with null before 7 goes to position 3.
  // $unset of b.c leaves b behind as an empty document, and the missing zz in the same operator is
  // no error.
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
    // All rows fail at the same source line, so the trace adds the row's name to the message.
    SCOPED_TRACE(c.name);
    // The false says that nothing is being inserted, which is why the $setOnInsert row expects `a`
    // to stay 1.
    base::Result<Document> got = ApplyUpdate(original, c.update, false);
    // An assertion and not an expectation, because the next line reads the document, which a
    // failed result does not have. It also ends the test, so the rows after a failing one do not
    // run.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ToDebugString(*got), c.want);
  }
}

// Starts from the largest int32, so adding 1 gives 2147483648, which needs an int64 although both
// operands are int32.
TEST(ApplyUpdate, IncPromotesOnOverflow) {
  Document doc = D({{"_id", I(1)}, {"a", I(2147483647)}});
  base::Result<Document> got = ApplyUpdate(doc, D({{"$inc", Obj({{"a", I(1)}})}}), false);
  ASSERT_TRUE(got);
  // The type is checked by itself because the printed text does not tell the integer widths apart:
  // the table above expects an int64 4 to print as plain 4.
  EXPECT_EQ(got->Get("a")->type, Type::kInt64);
  EXPECT_EQ(got->Get("a")->num, 2147483648);
}

// Each row must fail with the listed code. Some are wrong in themselves, such as conflicting paths
// or an unknown modifier; others are wrong only for this document, such as $inc on the string s.
TEST(ApplyUpdate, Errors) {
  Document original =
      D({{"_id", I(1)}, {"s", Value::String("x")}, {"a", I(1)}, {"n", Value::Null()}});
  struct Case {
    const char* name;
    Document update;
    int32_t code;
  };
  // The stored null in n counts as an existing value, so $inc fails on it, whereas a missing field
  // would start from zero. In the last row the first key has no '$', which makes the update a
  // replacement, and $set is then refused as a field name. A path conflicts with itself under
  // another operator and also with a path below it.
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
      {"dollar field in replacement", D({{"a", I(1)}, {"$set", Obj({})}}),
       kDollarPrefixedFieldName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<Document> got = ApplyUpdate(original, c.update, false);
    ASSERT_FALSE(got);
    const CommandError* ce = base::As<CommandError>(got.error());
    // The cast gives null when the error is of another kind, so this must hold before the code is
    // read.
    ASSERT_NE(ce, nullptr) << got.error().Message();
    EXPECT_EQ(ce->code(), c.code) << got.error().Message();
  }
}

// Parses filters that a test expects to be well formed. ASSERT macros cannot be used in a function
// that returns a value, so a parse failure is recorded with EXPECT and an empty list is returned
// for the caller to go on with.
ArrayFilters Filters(std::vector<Value> items) {
  base::Result<ArrayFilters> f = ParseArrayFilters(Value::Array(std::move(items)));
  EXPECT_TRUE(f) << f.error().Message();
  return f ? *f : ArrayFilters();
}

// Covers $[] and $[<id>] paths. The original holds plain values, documents and nested arrays, so
// the parts are tried at the end of a path, in its middle and twice in one path.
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
  // The printed form of the fields that most rows leave alone, so that each expected text spells
  // out only what changes.
  const std::string g0 = "g: [ { v: 1, w: 0 }, { v: 7, w: 0 } ]";
  const std::string m0 = "m: [ [ 1, 2 ], [ 3 ] ]";
  // With x at least 5, [1, 5, 9] becomes [1, 0, 0]. The filter on e.v picks only the element whose
  // v is 7, and both operators of that row use it: w goes from 0 to 2 and `new` is created. In the
  // nested row $[] enters both inner arrays and y below 3 picks 1 and 2, giving 11 and 12, while 3
  // stays. $unset leaves a null so that later elements keep their positions. A filter that matches
  // nothing leaves the document unchanged and is no error.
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
    // The filters are parsed for each row, as a filter that no path uses is itself an error and
    // one shared list would fail.
    base::Result<Document> got = ApplyUpdate(original, c.update, false, Filters(c.filters));
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(ToDebugString(*got), c.want);
  }
}

// Has two tables: the first for filters that parse but do not suit the update or the document, the
// second for arrayFilters values that do not parse.
TEST(ApplyUpdate, ArrayFilterErrors) {
  Document original = D({{"_id", I(1)}, {"a", Arr({I(1), S("s")})}, {"n", I(3)}});
  struct Case {
    const char* name;
    Document update;
    std::vector<Value> filters;
    int32_t code;
  };
  // Identifiers and filters must agree both ways: a path part without a filter fails, and so does
  // a filter without a path. A replacement has no paths, so it cannot use a filter. $[] does not
  // create an array where the field is missing. One bad element fails the whole $inc: the number 1
  // in `a` could be raised, but the string beside it cannot.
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
  // The identifier is the part of a key before its first dot, so {x: 1} and {x.a: 2} both name x
  // and count as the same identifier given twice. A single filter that names both x and y is
  // refused as well.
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

// Follows an upsert's two steps: a seed is made from the filter, and the update is then applied to
// it.
TEST(UpsertSeed, TakesEqualitiesFromTheFilter) {
  // One condition of each kind: plain equality, a dotted path, $eq, a range and an $and clause.
  Document filter = D({{"_id", I(7)},
                       {"a.b", I(1)},
                       {"c", Obj({{"$eq", I(2)}})},
                       {"d", Obj({{"$gt", I(3)}})},
                       {"$and", Value::Array({Obj({{"e", I(4)}})})}});
  base::Result<Document> seed = UpsertSeed(filter);
  ASSERT_TRUE(seed);
  // The $gt condition on d fixes no single value, so d is absent. The path a.b becomes a document
  // within a document, and e is lifted out of its $and clause to the top level.
  EXPECT_EQ(ToDebugString(*seed), "{ _id: 7, a: { b: 1 }, c: 2, e: 4 }");
  // With true for the insert, $setOnInsert takes effect; the first table shows the same operator
  // ignored with false.
  base::Result<Document> inserted =
      ApplyUpdate(*seed, D({{"$setOnInsert", Obj({{"f", I(5)}})}}), true);
  ASSERT_TRUE(inserted);
  EXPECT_EQ(inserted->Get("f")->num, 5);
}

// The operators over one document: each case's update (with its array filters and query) and
// the whole document it leaves.
TEST(ApplyUpdate, OperatorTable) {
  // The $push rows can be traced on a = [3, 1, 2]. Position 1 puts 8 and 9 after the 3, and
  // position -1 puts 8 before the last element. Adding 0 and sorting downwards gives [3, 2, 1, 0],
  // of which a slice of -2 keeps [1, 0]. In s, adding k 0 and sorting by k gives 0, 1, 2, and a
  // slice of 2 drops the element with k 2.
  const Document original = JD(
      R"({_id: 1, a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5, o: {p: 1},
          t: ["u", "v", "u"]})");
  struct Case {
    const char* name;
    const char* update;
    const char* filters;  // the arrayFilters array, or empty
    const char* query;    // the update's query, or empty
    const char* want;
  };
  // $addToSet treats 2.0 as the 2 already stored, adds 5 once, and leaves the repeated "u" in t.
  // $rename onto `a` replaces the array where it stands. $mul gives 5 * 2147483647 = 10737418235,
  // and zero for the missing o.z. $min with 9 leaves 1.5 alone. $bit takes 5 and 4 to 4, then or 8
  // to 12; 1 xor 3 is 2, and the missing m starts from 0. The $pull under $[] finds no h in either
  // element and creates none.
  const Case cases[] = {
      {"$push appends", "{$push: {a: 4}}", "", "",
       R"({_id: 1, a: [3, 1, 2, 4], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5, o: {p: 1},
           t: ["u", "v", "u"]})"},
      {"$push creates the array", "{$push: {o.q: 7}}", "", "",
       R"({_id: 1, a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5,
           o: {p: 1, q: [7]}, t: ["u", "v", "u"]})"},
      {"$push $each at $position", "{$push: {a: {$each: [8, 9], $position: 1}}}", "", "",
       R"({_id: 1, a: [3, 8, 9, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5,
           o: {p: 1}, t: ["u", "v", "u"]})"},
      {"$push negative $position", "{$push: {a: {$each: [8], $position: -1}}}", "", "",
       R"({_id: 1, a: [3, 1, 8, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5, o: {p: 1},
           t: ["u", "v", "u"]})"},
      {"$push $sort then $slice from the end", "{$push: {a: {$each: [0], $sort: -1, $slice: -2}}}",
       "", "",
       R"({_id: 1, a: [1, 0], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5, o: {p: 1},
           t: ["u", "v", "u"]})"},
      {"$push $sort by a field, $slice 0 keeps nothing",
       "{$push: {s: {$each: [{k: 0}], $sort: {k: 1}, $slice: 2}, a: {$each: [], $slice: 0}}}", "",
       "",
       R"({_id: 1, a: [], s: [{k: 0}, {k: 1, v: "y"}], n: 5, d: 1.5, o: {p: 1},
           t: ["u", "v", "u"]})"},
      {"$addToSet adds what is missing, once",
       "{$addToSet: {a: {$each: [2, 5, 5, 2.0]}, t: \"v\"}}", "", "",
       R"({_id: 1, a: [3, 1, 2, 5], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5, o: {p: 1},
           t: ["u", "v", "u"]})"},
      {"$pop first and last", "{$pop: {a: -1, t: 1, missing: 1}}", "", "",
       R"({_id: 1, a: [1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5, o: {p: 1},
           t: ["u", "v"]})"},
      {"$pull a value, a condition and a document filter",
       R"({$pull: {t: "u", a: {$gte: 2}, s: {k: 1}}})", "", "",
       R"({_id: 1, a: [1], s: [{k: 2, v: "x"}], n: 5, d: 1.5, o: {p: 1}, t: ["v"]})"},
      {"$pullAll", R"({$pullAll: {a: [3, 2], t: ["v"]}})", "", "",
       R"({_id: 1, a: [1], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5, o: {p: 1},
           t: ["u", "u"]})"},
      {"$rename moves and replaces", "{$rename: {n: \"o.r\", d: \"a\"}}", "", "",
       R"({_id: 1, a: 1.5, s: [{k: 2, v: "x"}, {k: 1, v: "y"}], o: {p: 1, r: 5},
           t: ["u", "v", "u"]})"},
      {"$rename of a missing field", "{$rename: {zz: \"yy\"}}", "", "",
       R"({_id: 1, a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5, o: {p: 1},
           t: ["u", "v", "u"]})"},
      {"$mul widens and creates zero", "{$mul: {n: 2147483647L, d: 2, o.z: 3.5}}", "", "",
       R"({_id: 1, a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 10737418235L, d: 3.0,
           o: {p: 1, z: 0.0}, t: ["u", "v", "u"]})"},
      {"$min and $max", "{$min: {n: 2, d: 9}, $max: {o.p: 3, new: 1}}", "", "",
       R"({_id: 1, a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 2, d: 1.5, o: {p: 3},
           t: ["u", "v", "u"], new: 1})"},
      {"$bit and, or, xor", "{$bit: {n: {and: 4, or: 8}, o.p: {xor: 3L}, m: {or: 2}}}", "", "",
       R"({_id: 1, a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 12, d: 1.5, o: {p: 2L},
           t: ["u", "v", "u"], m: 2})"},
      {"positional $ names the matched element", "{$set: {s.$.v: \"z\"}, $inc: {a.$: 10}}", "",
       "{_id: 1, s.k: 1, a: {$lt: 2}}",
       R"({_id: 1, a: [3, 11, 2], s: [{k: 2, v: "x"}, {k: 1, v: "z"}], n: 5, d: 1.5, o: {p: 1},
           t: ["u", "v", "u"]})"},
      {"positional $ with $push into the element", "{$push: {s.$.w: 1}}", "",
       "{$and: [{s.v: \"x\"}]}",
       R"({_id: 1, a: [3, 1, 2], s: [{k: 2, v: "x", w: [1]}, {k: 1, v: "y"}], n: 5, d: 1.5,
           o: {p: 1}, t: ["u", "v", "u"]})"},
      {"$[] and $[<id>] with array operators",
       R"({$push: {"s.$[e].h": {$each: [1, 2], $slice: -1}}, $mul: {"a.$[]": 2}})",
       R"([{e.k: {$gt: 1}}])", "",
       R"({_id: 1, a: [6, 2, 4], s: [{k: 2, v: "x", h: [2]}, {k: 1, v: "y"}], n: 5, d: 1.5,
           o: {p: 1}, t: ["u", "v", "u"]})"},
      {"$pull under $[] leaves missing arrays alone", R"({$pull: {"s.$[].h": 1}})", "", "",
       R"({_id: 1, a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, d: 1.5, o: {p: 1},
           t: ["u", "v", "u"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The query gives $ its position, found separately for each array: s.k equal to 1 holds first
    // at position 1 of s, and `a` below 2 first holds at position 1 of `a`, where 1 becomes 11. A
    // condition inside $and counts too, as the row with s.v shows.
    Document query = *c.query ? JD(c.query) : Document();
    ArrayFilters filters;
    if (*c.filters) {
      // Kept in a named variable because Items() hands out pointers, which the loop below copies
      // from.
      Value list = J(c.filters);
      std::vector<Value> items;
      for (const Value* v : list.Items()) items.push_back(*v);
      filters = Filters(std::move(items));
    }
    // A row without a query passes a null pointer, not an empty document, so it runs as an update
    // that has no query. The query is a local of the loop body and so outlives the call, as
    // ApplyUpdate requires.
    base::Result<Document> got =
        ApplyUpdate(original, JD(c.update), false, filters, *c.query ? &query : nullptr);
    ASSERT_TRUE(got) << got.error().Message();
    // The expected text is parsed and printed again, so spaces and line breaks in the raw strings
    // do not matter.
    EXPECT_EQ(ToDebugString(Value::Doc(*got)), ToDebugString(J(c.want)));
  }
}

// Uses both operand forms in one update: true writes a date, and $type "timestamp" writes a
// timestamp.
TEST(ApplyUpdate, CurrentDateWritesTheClock) {
  base::Result<Document> got = ApplyUpdate(
      JD("{_id: 1}"), JD("{$currentDate: {d: true, t: {$type: \"timestamp\"}}}"), false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Get("d")->type, Type::kDateTime);
  // A lower bound in milliseconds, since the exact time is not known. A value in seconds would be
  // a thousand times smaller and fail here.
  EXPECT_GT(got->Get("d")->num, 1'600'000'000'000);
  EXPECT_EQ(got->Get("t")->type, Type::kTimestamp);
}

// Checks part of the message besides the code, because most rows share kBadValue and the code
// alone would not show which check refused the update.
TEST(ApplyUpdate, OperatorErrors) {
  // The field big holds the largest int64, so multiplying it by 2 overflows and reaches the error
  // in $mul. The array `a` mixes a number and a document for the rows whose paths lead through it.
  const Document original =
      JD(R"({_id: 1, a: [1, {b: 1}], n: 5, s: "x", d: 1.5, big: 9223372036854775807L})");
  struct Case {
    const char* name;
    const char* update;
    const char* query;
    int32_t code;
    const char* message;  // a part of the error's text
  };
  // Rows about an operand's shape fail whatever the document holds; those such as $push to n
  // depend on the stored value. $bit refuses 1.0 although it is whole. $rename to n.m fails
  // because the target lies below its own source, and a.1.b because the path passes through an
  // array. The target of a $rename counts as a written path, so setting m as well is a conflict. A
  // query for a equal to 7 matches no element, so $ has no position to stand for.
  const Case cases[] = {
      {"$push to a non-array", "{$push: {n: 1}}", "", kBadValue,
       "The field 'n' must be an array but is of type int in document {_id: 1}"},
      {"$push $each not an array", "{$push: {a: {$each: 1}}}", "", kBadValue,
       "The argument to $each in $push must be an array"},
      {"$push unknown clause", "{$push: {a: {$each: [], $frob: 1}}}", "", kBadValue,
       "Unrecognized clause in $push: $frob"},
      {"$push $slice not an integer", "{$push: {a: {$each: [], $slice: 1.5}}}", "", kBadValue,
       "The value for $slice must be an integer value"},
      {"$push $sort of 2", "{$push: {a: {$each: [], $sort: 2}}}", "", kBadValue,
       "The $sort element value must be either 1 or -1"},
      {"$addToSet to a non-array", "{$addToSet: {s: 1}}", "", kBadValue,
       "Cannot apply $addToSet to non-array field. Field named 's' has non-array type string"},
      {"$pop of 2", "{$pop: {a: 2}}", "", kFailedToParse, "$pop expects 1 or -1, found: 2"},
      {"$pop of a non-array", "{$pop: {n: 1}}", "", kTypeMismatch,
       "Path 'n' contains an element of non-array type 'int'"},
      {"$pull from a non-array", "{$pull: {n: 1}}", "", kBadValue,
       "Cannot apply $pull to a non-array value"},
      {"$pullAll without an array", "{$pullAll: {a: 1}}", "", kBadValue,
       "$pullAll requires an array argument but was given a int"},
      {"$mul by a string", R"({$mul: {n: "2"}})", "", kTypeMismatch,
       "Cannot multiply with non-numeric argument: {n: \"2\"}"},
      {"$mul of a string", "{$mul: {s: 2}}", "", kTypeMismatch,
       "Cannot apply $mul to a value of non-numeric type. {_id: 1} has the field 's' of "
       "non-numeric type string"},
      {"$mul past int64", "{$mul: {big: 2}}", "", kBadValue, "Failed to apply $mul operations"},
      {"$bit of a double", "{$bit: {d: {and: 1}}}", "", kBadValue,
       "Cannot apply $bit to a value of non-integral type"},
      {"$bit with a double", "{$bit: {n: {and: 1.0}}}", "", kBadValue,
       "The $bit modifier field must be an Integer(32/64 bit)"},
      {"$bit unknown operator", "{$bit: {n: {nand: 1}}}", "", kBadValue,
       "The $bit modifier only supports 'and', 'or', and 'xor', not 'nand'"},
      {"$currentDate of a number", "{$currentDate: {t: 1}}", "", kBadValue,
       "is not valid type for $currentDate"},
      {"$currentDate of another type", R"({$currentDate: {t: {$type: "string"}}})", "", kBadValue,
       "The '$type' string field is required to be 'date' or 'timestamp'"},
      {"$rename to a number", "{$rename: {n: 1}}", "", kBadValue,
       "The 'to' field for $rename must be a string"},
      {"$rename onto itself", R"({$rename: {n: "n"}})", "", kBadValue,
       "The source and target field for $rename must differ"},
      {"$rename on its own path", R"({$rename: {n: "n.m"}})", "", kBadValue,
       "must not be on the same path"},
      {"$rename of an array element", R"({$rename: {a.1.b: "c"}})", "", kBadValue,
       "The source field cannot be an array element, 'a.1.b' in doc with _id: 1 has an array "
       "field called 'a'"},
      {"$rename into an array", R"({$rename: {n: "a.5"}})", "", kBadValue,
       "The destination field cannot be an array element"},
      {"$rename dynamic", R"({$rename: {"a.$[]": "c"}})", "", kBadValue,
       "The source field for $rename may not be dynamic"},
      {"$rename target conflicts", R"({$rename: {n: "m"}, $set: {m: 1}})", "",
       kConflictingUpdateOperators, "Updating the path 'm' would create a conflict at 'm'"},
      {"positional without a query", "{$set: {a.$: 1}}", "", kBadValue,
       "The positional operator did not find the match needed from the query."},
      {"positional not matched", "{$set: {a.$: 1}}", "{a: 7}", kBadValue,
       "The positional operator did not find the match needed from the query."},
      {"positional twice", "{$set: {a.$.b.$: 1}}", "{a.b: 1}", kBadValue,
       "Too many positional (i.e. '$') elements found in path 'a.$.b.$'"},
      {"positional first", R"({$set: {"$.b": 1}})", "{a: 1}", kBadValue,
       "Cannot have positional (i.e. '$') element in the first position"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document query = *c.query ? JD(c.query) : Document();
    base::Result<Document> got =
        ApplyUpdate(original, JD(c.update), false, {}, *c.query ? &query : nullptr);
    // When an update succeeds against expectation, the message shows the document it made; this
    // text is built only in that case, when the result does hold one.
    ASSERT_FALSE(got) << ToDebugString(Value::Doc(*got));
    const CommandError* ce = base::As<CommandError>(got.error());
    ASSERT_NE(ce, nullptr) << got.error().Message();
    EXPECT_EQ(ce->code(), c.code) << got.error().Message();
    // Looks for a part of the text, so a row can leave out the ending of a long message.
    EXPECT_NE(got.error().Message().find(c.message), std::string::npos) << got.error().Message();
  }
}

// A query is given, so the failure does not come from a missing one. The document is being
// inserted, so $ has no matched element to stand for and the update must fail, not write
// somewhere.
TEST(ApplyUpdate, PositionalOnUpsertInsertFails) {
  Document query = JD("{_id: 3, a: 1}");
  base::Result<Document> got =
      ApplyUpdate(JD("{_id: 3, a: 1}"), JD("{$set: {a.$: 2}}"), true, {}, &query);
  ASSERT_FALSE(got);
  EXPECT_EQ(base::As<CommandError>(got.error())->code(), kBadValue);
}

}  // namespace update_test
}  // namespace testcluster
