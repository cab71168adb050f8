/*
 * Runs aggregation stages over small in-memory documents and compares the outcome as text. Results
 * and failures both become strings, so one equality check covers either. The first tests build
 * stages from value helpers and run them twice, over trees and over stored documents, and the two
 * runs have to give the same text. The later tests write pipelines and documents as relaxed JSON,
 * run them over trees and compare error codes instead of messages. Some tests hold a fixed wanted
 * string, others use a second run as the reference. No state is carried from one case to the next,
 * since each run gets its own input.
 */
#include "testcluster/query/pipeline.h"

#include <gtest/gtest.h>

#include "testcluster/core/errors.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/query/json_for_test.h"

namespace testcluster {
namespace pipeline_test {

// The wanted strings of the Stages test depend on these values and their order. Three documents
// have k "a" and one has "b"; n is an integer, a double or missing. For "a", $sum of n gives 2 +
// 1.5 = 3.5, while $push gives two values for three documents, because document 4 has no n. $first
// gives 2 because document 1 comes first.
std::vector<Document> Sample() {
  return {D({{"_id", I(1)}, {"k", S("a")}, {"n", I(2)}, {"sub", Obj({{"x", I(1)}})}}),
          D({{"_id", I(2)}, {"k", S("b")}, {"n", I(5)}}),
          D({{"_id", I(3)}, {"k", S("a")}, {"n", Value::Double(1.5)}}),
          D({{"_id", I(4)}, {"k", S("a")}})};
}

// Wraps the documents in one array value, so their order is part of the text and an empty result
// still reads "[]". The vector is taken by value because its documents are moved out.
std::string Render(std::vector<Document> results) {
  std::vector<Value> docs;
  for (Document& d : results) docs.push_back(Value::Doc(std::move(d)));
  return ToDebugString(Value::Array(std::move(docs)));
}

// The default argument is evaluated at each call, so a run may consume its input without touching
// that of the next one.
std::string RunPipeline(const std::vector<Value>& stages, std::vector<Document> input = Sample()) {
  // RunStages takes pointers, so these point into the caller's vector, which has to stay alive and
  // unchanged until the call returns.
  std::vector<const Value*> ptrs;
  for (const Value& s : stages) ptrs.push_back(&s);
  base::Result<std::vector<Document>> r = RunStages(std::move(input), ptrs);
  // A rendered result starts with "[", so a failure with this prefix cannot be mistaken for one.
  if (!r) return "error: " + r.error().Message();
  return Render(std::move(*r));
}

// The same stages over the documents stored, as the aggregate command runs them.
std::string RunStoredPipeline(const std::vector<Value>& stages,
                              const std::vector<Document>& input = Sample()) {
  std::vector<const Value*> ptrs;
  for (const Value& s : stages) ptrs.push_back(&s);
  std::vector<DocPtr> stored;
  // The input is only read here, so a caller can pass the same documents to RunPipeline afterwards
  // and compare the two.
  for (const Document& d : input) stored.push_back(StoredDocument::FromTree(d));
  // No context is given, so the default one without a reader applies and a $unionWith would fail
  // here. Cases that need another collection go through RunJson.
  base::Result<std::vector<DocPtr>> r = RunStagesOverStored(std::move(stored), ptrs);
  if (!r) return "error: " + r.error().Message();
  // The stored results are turned back into trees to go through the same Render as the other
  // runner. A field lost, changed or reordered by storing would then show up as different text.
  std::vector<Document> trees;
  for (const DocPtr& d : *r) trees.push_back(d->tree());
  return Render(std::move(trees));
}

TEST(PipelineTest, Stages) {
  struct Case {
    const char* name;
    std::vector<Value> stages;
    // The rendered array, or "error: " and the full message. One string serves both runners, so
    // they have to agree on the wording of errors too.
    const char* want;
  };
  // In the first case $match keeps documents 1, 3 and 4, $sort turns them into 4, 3, 1, $skip
  // drops 4 and $limit leaves 3. In the dotted path case k holds the string "b", which k.y
  // replaces with a document at k's old place, while sub is new and goes to the end; gone.z is
  // removed before it exists, so no empty gone appears. Grouping everything sums the _id values: 1
  // + 2 + 3 + 4 = 10.
  const Case cases[] = {
      {"match, sort, skip, limit",
       {Obj({{"$match", Obj({{"k", S("a")}})}}), Obj({{"$sort", Obj({{"_id", I(-1)}})}}),
        Obj({{"$skip", I(1)}}), Obj({{"$limit", I(1)}})},
       "[ { _id: 3, k: \"a\", n: 1.5 } ]"},
      {"project inclusion and computed",
       {Obj({{"$match", Obj({{"_id", I(1)}})}}),
        Obj({{"$project",
              Obj({{"k", I(1)}, {"x", S("$sub.x")}, {"lit", Obj({{"$literal", S("$n")}})}})}})},
       "[ { _id: 1, k: \"a\", x: 1, lit: \"$n\" } ]"},
      {"project exclusion",
       {Obj({{"$match", Obj({{"_id", I(2)}})}}),
        Obj({{"$project", Obj({{"_id", I(0)}, {"n", I(0)}})}})},
       "[ { k: \"b\" } ]"},
      {"set and unset",
       {Obj({{"$match", Obj({{"_id", I(2)}})}}),
        Obj({{"$set", Obj({{"m", S("$n")}, {"k", S("z")}})}}), Obj({{"$unset", Arr({S("n")})}})},
       "[ { _id: 2, k: \"z\", m: 5 } ]"},
      {"set and remove at dotted paths",
       {Obj({{"$match", Obj({{"_id", I(2)}})}}),
        Obj({{"$set", Obj({{"sub.deep.x", S("$n")}, {"k.y", I(1)}, {"gone.z", S("$$REMOVE")}})}})},
       "[ { _id: 2, k: { y: 1 }, n: 5, sub: { deep: { x: 5 } } } ]"},
      {"group with sum, first and push",
       {Obj({{"$group", Obj({{"_id", S("$k")},
                             {"count", Obj({{"$sum", I(1)}})},
                             {"total", Obj({{"$sum", S("$n")}})},
                             {"first", Obj({{"$first", S("$n")}})},
                             {"ns", Obj({{"$push", S("$n")}})}})}})},
       "[ { _id: \"a\", count: 3, total: 3.5, first: 2, ns: [ 2, 1.5 ] }, "
       "{ _id: \"b\", count: 1, total: 5, first: 5, ns: [ 5 ] } ]"},
      {"group everything",
       {Obj({{"$group", Obj({{"_id", Value::Null()}, {"n", Obj({{"$sum", S("$_id")}})}})}})},
       "[ { _id: null, n: 10 } ]"},
      {"count",
       {Obj({{"$match", Obj({{"k", S("a")}})}}), Obj({{"$count", S("c")}})},
       "[ { c: 3 } ]"},
      {"count of nothing",
       {Obj({{"$match", Obj({{"k", S("q")}})}}), Obj({{"$count", S("c")}})},
       "[]"},
      {"unknown stage",
       {Obj({{"$lookup", Obj({})}})},
       "error: the aggregation stage '$lookup' is not implemented by the test cluster"},
      {"unknown accumulator",
       {Obj({{"$group", Obj({{"_id", I(1)}, {"a", Obj({{"$avg", S("$n")}})}})}})},
       "error: $group accumulator '$avg' is not implemented by the test cluster"},
      {"group without _id",
       {Obj({{"$group", Obj({})}})},
       "error: a group specification must include an _id"},
      {"negative skip",
       {Obj({{"$skip", I(-1)}})},
       "error: invalid argument to $skip stage: Expected a non-negative number in: $skip: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunPipeline(c.stages), c.want);
    EXPECT_EQ(RunStoredPipeline(c.stages), c.want) << "over stored documents";
  }
}

// The stored runner reads only the fields a $group, $count or $sort needs, and runs whole trees
// where a stage may read more: both give what the trees give.
TEST(PipelineTest, StoredDocumentsGiveWhatTreesGive) {
  // The field a comes as an array with its document first, an array with its document second, a
  // plain document, and missing. The paths a.b and a.0 therefore resolve differently from one
  // document to the next. The values of k alternate, so each group collects documents that are not
  // neighbours.
  const std::vector<Document> input = {
      D({{"_id", I(1)}, {"a", Arr({Obj({{"b", I(7)}}), I(3)})}, {"k", S("x")}}),
      D({{"_id", I(2)}, {"a", Arr({I(9), Obj({{"b", I(1)}})})}, {"k", S("y")}}),
      D({{"_id", I(3)}, {"a", Obj({{"b", I(4)}})}, {"k", S("x")}}),
      D({{"_id", I(4)}, {"k", S("y")}}),
  };
  // These pipelines are picked by the branch they take in the stored runner. "$a.b" makes a $group
  // read the whole top-level field a, and the "$a" inside $literal counts as a read of a as well,
  // which must not alter the result. $$ROOT cannot be put as a list of fields, so that $group runs
  // over whole trees. A $project with a dotted path, an exclusion, {_id: 0} alone or a computed
  // field is not a plain inclusion and gets each full document. Where k is named before a, the
  // output still follows the document's order.
  const std::vector<std::vector<Value>> pipelines = {
      {Obj({{"$sort", Obj({{"a.b", I(1)}, {"_id", I(-1)}})}})},
      {Obj({{"$sort", Obj({{"a.0", I(-1)}})}})},
      {Obj({{"$sort", Obj({{"a", I(1)}, {"a.b", I(-1)}})}}), Obj({{"$limit", I(3)}}),
       Obj({{"$skip", I(1)}})},
      {Obj({{"$group", Obj({{"_id", S("$k")}, {"bs", Obj({{"$push", S("$a.b")}})}})}})},
      {Obj({{"$group", Obj({{"_id", Obj({{"key", S("$k")}, {"lit", Obj({{"$literal", S("$a")}})}})},
                            {"n", Obj({{"$sum", I(1)}})}})}})},
      {Obj({{"$group", Obj({{"_id", S("$k")}, {"all", Obj({{"$push", S("$$ROOT")}})}})}})},
      {Obj({{"$project", Obj({{"k", I(1)}})}}), Obj({{"$group", Obj({{"_id", S("$a")}})}})},
      // Top-level inclusions read only the fields they name, in the documents' order.
      {Obj({{"$project", Obj({{"_id", I(1)}})}})},
      {Obj({{"$project", Obj({{"k", Value::Bool(true)}, {"a", Value::Double(1)}})}})},
      {Obj({{"$project", Obj({{"_id", I(0)}, {"a", I(1)}, {"missing", I(1)}})}})},
      {Obj({{"$project", Obj({{"a", I(1)}, {"_id", Value::Bool(false)}, {"k", I(1)}})}}),
       Obj({{"$match", Obj({{"k", S("x")}})}})},
      {Obj({{"$project", Obj({{"a.b", I(1)}})}})},
      {Obj({{"$project", Obj({{"a", I(0)}})}})},
      {Obj({{"$project", Obj({{"_id", I(0)}})}})},
      {Obj({{"$project", Obj({{"k", S("$a")}})}})},
      {Obj({{"$match", Obj({{"k", S("x")}})}}), Obj({{"$set", Obj({{"m", S("$a.b")}})}}),
       Obj({{"$sort", Obj({{"m", I(-1)}})}})},
      {Obj({{"$match", Obj({{"k", S("y")}})}}), Obj({{"$count", S("n")}})},
      {Obj({{"$lookup", Obj({})}}), Obj({{"$match", Obj({})}})},
  };
  for (const std::vector<Value>& p : pipelines) {
    // These cases have no names, so the rendered pipeline identifies the one that failed.
    SCOPED_TRACE(ToDebugString(Value::Array(p)));
    // The run over trees is the reference, so a new pipeline needs no wanted string. Errors are
    // compared as well: the one starting with $lookup has to stop with the same message in both
    // runs.
    EXPECT_EQ(RunStoredPipeline(p, input), RunPipeline(p, input));
  }
  // An empty collection still reports a stage's errors.
  const std::vector<Value> bad_limit = {Obj({{"$limit", I(0)}})};
  // The explicit {} is an empty input and keeps the default Sample() from being used. The stored
  // runner first runs each stage over no documents, which is how a limit of 0 is rejected with
  // nothing to cut.
  EXPECT_EQ(RunStoredPipeline(bad_limit, {}), "error: the limit must be positive");
}

}  // namespace pipeline_test
}  // namespace testcluster

namespace testcluster {
namespace pipeline_test {

// An error that is not a CommandError gives -1, so it reads "error -1" and matches none of the
// wanted codes.
int CodeOf(const base::Error& err) {
  const auto* ce = dynamic_cast<const CommandError*>(err.get());
  return ce ? ce->code() : -1;
}

// The pipeline (relaxed JSON) over docs (a JSON array), as a debug string or "error <code>";
// $unionWith reads "other" as two documents.
std::string RunJson(std::string_view pipeline, std::string_view docs) {
  std::vector<Document> input;
  Value given = J(docs);
  // Items() yields pointers, so the parsed array is kept in a named variable while its documents
  // are copied out. The same holds for stages, which has to outlive the RunStages call below.
  for (const Value* d : given.Items()) input.push_back(d->doc);
  Value stages = J(pipeline);
  StageContext context;
  // A name other than "other" gives an empty list and no error, as the context's contract asks for
  // a missing collection. The $unionWith case on "missing" relies on this and gets its input back
  // unchanged.
  context.read_collection = [](std::string_view coll) {
    std::vector<Document> out;
    if (coll == "other") out = {JD("{_id: 10}"), JD("{_id: 11}")};
    return base::Result<std::vector<Document>>(std::move(out));
  };
  base::Result<std::vector<Document>> r = RunStages(std::move(input), stages.Items(), context);
  if (!r) return "error " + std::to_string(CodeOf(r.error()));
  std::vector<Value> out;
  for (Document& d : *r) out.push_back(Value::Doc(std::move(d)));
  return ToDebugString(Value::Array(std::move(out)));
}

// Many error cases run over "[]", which shows that a malformed stage is refused before a document
// is seen. The $size errors need a document whose a is not an array, so those cases supply one.
TEST(PipelineTest, NewerStages) {
  struct Case {
    const char* pipeline;
    const char* docs;
    const char* want;
  };
  // Four values in two $bucketAuto buckets make two each: 1 and 2, then 3 and 4, and the last max
  // is the largest value itself. With 1, 1, 1, 2 an even share would also be two, but equal values
  // stay in one bucket, so the counts are 3 and 1. Five buckets over two documents give just two,
  // and an output document takes the place of the default count. $addToSet treats 1 and 1.0 as
  // equal and keeps the first. $sample returns documents in random order, so its case sorts them
  // before comparing.
  const Case cases[] = {
      // $unwind: arrays unwind; null, missing and empty arrays drop unless preserved.
      {"[{$unwind: \"$a\"}]",
       "[{_id: 1, a: [1, 2]}, {_id: 2, a: []}, {_id: 3, a: null}, {_id: 4}, "
       "{_id: 5, a: 7}]",
       "[ { _id: 1, a: 1 }, { _id: 1, a: 2 }, { _id: 5, a: 7 } ]"},
      {"[{$unwind: {path: \"$a\", preserveNullAndEmptyArrays: true}}]",
       "[{_id: 2, a: []}, {_id: 3, a: null}, {_id: 4}]",
       "[ { _id: 2 }, { _id: 3, a: null }, { _id: 4 } ]"},
      {"[{$unwind: {path: \"$s.a\", includeArrayIndex: \"i\"}}]", "[{s: {a: [\"x\", \"y\"]}}]",
       "[ { s: { a: \"x\" }, i: 0 }, { s: { a: \"y\" }, i: 1 } ]"},
      {"[{$unwind: \"a\"}]", "[]", "error 28818"},
      {"[{$unwind: {path: \"$a\", bad: 1}}]", "[]", "error 28811"},
      {"[{$unwind: 1}]", "[]", "error 15981"},
      // $replaceWith and $replaceRoot.
      {"[{$replaceWith: \"$s\"}]", "[{s: {x: 1}}]", "[ { x: 1 } ]"},
      {"[{$replaceRoot: {newRoot: {$mergeObjects: []}}}]", "[]", "error 238"},
      {"[{$replaceRoot: {newRoot: {y: \"$s.x\"}}}]", "[{s: {x: 1}}]", "[ { y: 1 } ]"},
      {"[{$replaceWith: \"$s\"}]", "[{s: 1}]", "error 40228"},
      {"[{$replaceWith: \"$nope\"}]", "[{s: 1}]", "error 40228"},
      // $group with a constant key, $push and $addToSet of whole documents.
      {"[{$group: {_id: \"null\", all: {$push: \"$$ROOT\"}, set: {$addToSet: \"$k\"}}}]",
       "[{k: 1}, {k: 1.0}, {k: 2}]",
       "[ { _id: \"null\", all: [ { k: 1 }, { k: 1.0 }, { k: 2 } ], set: [ 1, 2 ] } ]"},
      // $facet runs each pipeline over the same input.
      {"[{$facet: {a: [{$match: {k: 1}}], b: [{$count: \"n\"}]}}]", "[{k: 1}, {k: 2}]",
       "[ { a: [ { k: 1 } ], b: [ { n: 2 } ] } ]"},
      {"[{$facet: {a: [{$facet: {}}]}}]", "[]", "error 40600"},
      {"[{$facet: {a: 1}}]", "[]", "error 40170"},
      // $sample: at most size documents, each at most once.
      {"[{$sample: {size: 5}}, {$sort: {k: 1}}]", "[{k: 1}, {k: 2}]", "[ { k: 1 }, { k: 2 } ]"},
      {"[{$sample: {size: 0}}]", "[{k: 1}]", "[]"},
      {"[{$sample: {size: -1}}]", "[]", "error 28747"},
      {"[{$sample: {}}]", "[]", "error 28749"},
      {"[{$sample: {size: 1, x: 1}}]", "[]", "error 28748"},
      // $bucketAuto: even buckets in order; a bucket's max is the next one's min.
      {"[{$bucketAuto: {groupBy: \"$v\", buckets: 2}}]", "[{v: 3}, {v: 1}, {v: 4}, {v: 2}]",
       "[ { _id: { min: 1, max: 3 }, count: 2 }, { _id: { min: 3, max: 4 }, count: 2 } ]"},
      {"[{$bucketAuto: {groupBy: \"$v\", buckets: 2}}]", "[{v: 1}, {v: 1}, {v: 1}, {v: 2}]",
       "[ { _id: { min: 1, max: 2 }, count: 3 }, { _id: { min: 2, max: 2 }, count: 1 } ]"},
      {"[{$bucketAuto: {groupBy: \"$v\", buckets: 5, output: {s: {$sum: \"$v\"}}}}]",
       "[{v: 1}, {v: 2}]",
       "[ { _id: { min: 1, max: 2 }, s: 1 }, { _id: { min: 2, max: 2 }, s: 2 } ]"},
      {"[{$bucketAuto: {groupBy: \"$v\", buckets: 0}}]", "[]", "error 40243"},
      {"[{$bucketAuto: {groupBy: \"v\", buckets: 1}}]", "[]", "error 40239"},
      {"[{$bucketAuto: {buckets: 1}}]", "[]", "error 40246"},
      // $documents replaces the input; $unionWith appends another collection's documents.
      {"[{$documents: [{a: 1}, {a: {$sqrt: []}}]}]", "[]", "error 238"},
      {"[{$documents: [{a: 1}, {b: 2}]}]", "[{x: 1}]", "[ { a: 1 }, { b: 2 } ]"},
      {"[{$documents: 1}]", "[]", "error 5858203"},
      {"[{$unionWith: \"other\"}]", "[{_id: 1}]", "[ { _id: 1 }, { _id: 10 }, { _id: 11 } ]"},
      {"[{$unionWith: {coll: \"other\", pipeline: [{$match: {_id: 11}}]}}]", "[]",
       "[ { _id: 11 } ]"},
      {"[{$unionWith: \"missing\"}]", "[{_id: 1}]", "[ { _id: 1 } ]"},
      {"[{$unionWith: {coll: \"other\", pipeline: [{$out: \"x\"}]}}]", "[]", "error 31441"},
      // $match with $expr, and errors only a document raises.
      {"[{$match: {$expr: {$lt: [\"$a\", \"$b\"]}}}]", "[{a: 1, b: 2}, {a: 2, b: 1}]",
       "[ { a: 1, b: 2 } ]"},
      {"[{$match: {$expr: {$size: \"$a\"}}}]", "[{a: 1}]", "error 17124"},
      {"[{$set: {n: {$size: \"$a\"}}}]", "[{a: [1]}, {a: 1}]", "error 17124"},
  };
  for (const Case& c : cases) {
    // Some cases share a pipeline and differ only in their documents, so look at the wanted string
    // as well to find the one that failed.
    SCOPED_TRACE(c.pipeline);
    EXPECT_EQ(RunJson(c.pipeline, c.docs), c.want);
  }
}

// A stage adding one field changes each document in place; one adding more works on copies.
// A second field that adds nothing shows the two ways agree: on values computed from the
// document before it changes, on paths through documents, scalars and arrays, and on errors.
TEST(PipelineTest, OneAddedFieldAsMany) {
  // Over the five documents a is a number, an array, missing, null and a double, while b is a
  // document, a number, an array of documents, missing and a nested document. Each path below thus
  // meets existing parents, absent ones and values that are not documents.
  const char* docs =
      "[{_id: 1, a: 1, b: {c: 2}}, {_id: 2, a: [1, 2], b: 3}, {_id: 3, b: [{c: 1}]}, {_id: 4, a: "
      "null}, {_id: 5, a: 2.5, b: {c: {d: 1}}}]";
  // "$$ROOT" and "$b" show when the value is computed: x has to hold the document as it was before
  // x was added, and a has to get the old b. Setting a to "$a" covers a field assigned from
  // itself, including the document where a is missing.
  const char* fields[] = {
      "a: \"$b\"",
      "a: \"$a\"",
      "a: {$ifNull: [\"$a\", \"none\"]}",
      "b.c: \"$a\"",
      "b.c.d: \"$_id\"",
      "a: \"$$REMOVE\"",
      "b.c: \"$$REMOVE\"",
      "n.m: \"$$REMOVE\"",
      "x: {$abs: \"$a\"}",  // fails on the array
      "x: \"$$ROOT\"",
      "x: {$eq: [\"$a\", 1L]}",
      "$bad: 1",
      "x: {$toHashedIndexKey: \"$b\"}",
  };
  for (const char* stage : {"$addFields", "$set"}) {
    for (const char* f : fields) {
      SCOPED_TRACE(std::string(stage) + " " + f);
      const std::string one = "[{" + std::string(stage) + ": {" + f + "}}]";
      // No document in docs has a zz, so removing it changes nothing except the number of fields
      // in the stage. Keep that name out of docs and fields, or the two runs would differ for
      // another reason.
      const std::string many = "[{" + std::string(stage) + ": {" + f + ", zz: \"$$REMOVE\"}}]";
      // Failures are compared by code alone, so a field that fails has to fail with the same code
      // in both forms.
      EXPECT_EQ(RunJson(one, docs), RunJson(many, docs));
    }
  }
}

}  // namespace pipeline_test
}  // namespace testcluster
