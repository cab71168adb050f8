// A change stream's compiled stages against the interpreter: over a table of filters and of
// change events, the compiled filter must match what MatchesOrError matches and fail where it
// fails, with the same error; whole pipelines must give RunStages' documents byte for byte.

#include "testcluster/commands/stream_stages.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testcluster/query/json_for_test.h"
#include "testcluster/query/matcher.h"
#include "testcluster/query/pipeline.h"

namespace testcluster {
namespace stream_stages_test {

// Events as a stream builds them, and a few shapes no stream makes (wrong types, arrays where a
// path expects a document), which the filters must still treat as the interpreter does.
std::vector<Document> Events() {
  static constexpr std::string_view kEvents[] = {
      R"({_id: {_data: "01"}, operationType: "insert", clusterTime: 1,
          fullDocument: {_id: 1, a: 5, tags: [1, 2], sub: {x: "s"}, n: null},
          ns: {db: "db1", coll: "c"}, documentKey: {_id: 1}})",
      R"({_id: {_data: "02"}, operationType: "replace", clusterTime: 2,
          fullDocument: {_id: "k", a: 5.0, tags: [], sub: [{x: "s"}, {x: "t"}]},
          ns: {db: "db1", coll: "d"}, documentKey: {_id: "k"}})",
      R"({_id: {_data: "03"}, operationType: "delete", clusterTime: 3,
          ns: {db: "admin", coll: "system.views"}, documentKey: {_id: {k: 1, j: [1]}}})",
      R"({_id: {_data: "04"}, operationType: "update", clusterTime: 4,
          ns: {db: "__qdb_internal_x", coll: "c"}, documentKey: {_id: 2, sk: 7},
          updateDescription: {updatedFields: {a: 1}, removedFields: [], truncatedArrays: []}})",
      R"({_id: {_data: "05"}, operationType: "dropDatabase", clusterTime: 5, ns: {db: "db2"}})",
      R"({_id: {_data: "06"}, operationType: "create", clusterTime: 6,
          ns: {db: "db1", coll: "c"}, operationDescription: {}})",
      R"({_id: {_data: "07"}, operationType: 7, ns: "db1.c", documentKey: [{_id: 1}],
          fullDocument: null})",
      R"({_id: {_data: "08"}, operationType: ["insert", "delete"],
          ns: [{db: "db1", coll: "c"}, {db: "admin"}], documentKey: {_id: [1, 2]}})",
  };
  std::vector<Document> out;
  for (std::string_view e : kEvents) out.push_back(JD(e));
  // Strings the JSON cannot write: a stray continuation byte before the text (no code point
  // before it), and a two-byte code point before it.
  out[0].Get("fullDocument")->doc.Append("u", Value::String("\x80x"));
  out[1].Get("fullDocument")->doc.Append("u", Value::String("\xC3\xA9x"));
  return out;
}

// The namespace condition and the slice of a reader's stream, as the sync writes them.
constexpr std::string_view kUserNamespace =
    R"({$expr: {$and: [
         {$not: {$or: [{$in: ["$ns.db", ["admin", "config", "local"]]},
                       {$eq: [0, {$indexOfCP: ["$ns.db", "__qdb_internal", 0, 1]}]}]}},
         {$not: {$eq: [0, {$indexOfCP: ["$ns.coll", "system.", 0, 1]}]}}]}})";
constexpr std::string_view kSlice =
    R"({$expr: {$or: [
         {$eq: [{$abs: {$mod: [{$toHashedIndexKey: {$_internalKeyStringValue:
                  {input: "$documentKey._id"}}}, 4]}}, 1]},
         {$eq: ["$operationType", "create"]}]}})";

// A sync reader's whole pipeline: exclusion, the match, the dispatch hash.
std::string ReaderPipeline() {
  return R"([{$project: {lsid: 0, txnNumber: 0, wallTime: 0}},
           {$match: {$and: [)" +
         std::string(kSlice) + ", " + std::string(kUserNamespace) +
         R"(, {operationType: {$ne: "reshardBlockingWrites"}}]}},
           {$addFields: {_msh: {$toHashedIndexKey: {$_internalKeyStringValue:
              {input: "$documentKey._id"}}}}}])";
}

std::string Outcome(const base::Result<bool>& r) {
  if (!r) return "error: " + r.error().Message();
  return *r ? "match" : "no match";
}

TEST(CompiledFilterTest, MatchesAsTheInterpreterDoes) {
  const std::string user_namespace(kUserNamespace), slice(kSlice);
  const std::vector<std::string> filters = {
      // Equality and the operators on a path, through documents and into arrays.
      R"({operationType: "insert"})",
      R"({operationType: {$eq: "delete"}})",
      R"({operationType: {$ne: "reshardBlockingWrites"}})",
      R"({operationType: {$in: ["insert", "replace", "update", "delete"]}})",
      R"({operationType: {$nin: ["insert", "delete"]}})",
      R"({operationType: {$in: [/^ins/, "delete"]}})",
      R"({operationType: {$ne: "drop", $in: ["insert", "create"], $exists: true}})",
      R"({"ns.db": "db1", "ns.coll": "c"})",
      R"({"ns.db": {$in: ["admin", "config", "local"]}})",
      R"({"ns.coll": {$exists: false}})",
      R"({"ns.coll": {$exists: 1}})",
      R"({ns: {db: "db1", coll: "c"}})",
      R"({"ns.coll": /^system\./})",
      R"({"documentKey._id": 1})",
      R"({"documentKey._id": {$exists: true}})",
      R"({"documentKey._id.k": 1})",
      R"({"documentKey._id": [1, 2]})",
      R"({"documentKey.sk": {$in: [7, 8]}})",
      R"({"fullDocument.a": 5})",
      R"({"fullDocument.a": "5"})",
      R"({"fullDocument.a": {$gt: 3}})",
      R"({"fullDocument.tags": 2})",
      R"({"fullDocument.tags.0": 1})",
      R"({"fullDocument.sub.x": "s"})",
      R"({"fullDocument.sub.x.y": null})",
      R"({"fullDocument.n": null})",
      R"({"fullDocument.missing": null})",
      R"({"fullDocument.missing": {$ne: null}})",
      R"({"fullDocument.missing": {$nin: [null]}})",
      R"({fullDocument: null})",
      R"({"updateDescription.updatedFields.a": {$exists: true}})",
      // The logical operators, nested.
      R"({$or: [{operationType: "delete"}, {"fullDocument.a": 5}]})",
      R"({$and: [{operationType: {$in: ["insert", "replace"]}}, {$nor: [{"ns.db": "admin"}]}]})",
      R"({$nor: [{"ns.coll": /^system\./}, {operationType: "create"}]})",
      R"({$and: [{$or: [{"ns.coll": "c"}, {"ns.coll": "d"}]}, {$nor: [{"fullDocument.tags": 1}]}]})",
      R"({$comment: "x", operationType: "insert"})",
      // $expr: paths, constants, the logical operators, the comparisons and what is left to the
      // interpreter.
      R"({$expr: {$eq: ["$operationType", "insert"]}})",
      R"({$expr: {$ne: ["$ns.coll", "c"]}})",
      R"({$expr: {$lt: ["$fullDocument.a", 10]}})",
      R"({$expr: {$gte: ["$clusterTime", 4]}})",
      R"({$expr: {$eq: ["$fullDocument.missing", null]}})",
      R"({$expr: {$lte: ["$fullDocument.missing", null]}})",
      R"({$expr: {$eq: ["$fullDocument.sub.x", ["s", "t"]]}})",
      R"({$expr: {$eq: ["$documentKey._id.k", 1]}})",
      R"({$expr: {$and: ["$fullDocument.a", {$not: ["$fullDocument.n"]}]}})",
      R"({$expr: {$or: [false, "$fullDocument"]}})",
      R"({$expr: {$and: []}})",
      R"({$expr: {$or: [{$eq: ["$operationType", "create"]}, {$in: ["$ns.db", ["db2"]]}]}})",
      R"({$expr: {$not: "$fullDocument.tags"}})",
      R"({$expr: "$fullDocument.a"})",
      R"({$expr: {$eq: ["$$ROOT.operationType", "insert"]}})",
      // Prefix tests, including inputs that are not strings (null, missing, a number: the
      // interpreter's error) and strings that are not valid UTF-8.
      R"({$expr: {$eq: [0, {$indexOfCP: ["$ns.coll", "system.", 0, 1]}]}})",
      R"({$expr: {$eq: [{$indexOfCP: ["$ns.db", "db", 0, 1]}, 0]}})",
      R"({$expr: {$eq: [0, {$indexOfCP: ["$fullDocument.n", "x", 0, 1]}]}})",
      R"({$expr: {$eq: [0, {$indexOfCP: ["$fullDocument.a", "x", 0, 1]}]}})",
      R"({$expr: {$eq: [0, {$indexOfCP: ["$fullDocument.q", "x", 0, 1]}]}})",
      R"({$expr: {$eq: [0, {$indexOfCP: ["$fullDocument.u", "x", 0, 1]}]}})",
      R"({$expr: {$eq: [0, {$indexOfCP: ["$fullDocument.u", "x", 0, 1]}]}})",
      R"({$expr: {$eq: [0, {$indexOfCP: ["$ns.coll", "c", 1, 2]}]}})",
      user_namespace,
      slice,
      R"({$and: [)" + slice + ", " + user_namespace +
          R"(, {operationType: {$ne: "reshardBlockingWrites"}},
              {operationType: {$in: ["insert", "update", "replace", "delete"]}}]})",
      // Other operators over their arguments' values: constant arrays, $in, the arithmetic and
      // the hash, with missing and mistyped arguments; more than four arguments; and what stays
      // the interpreter's (a collation, an array of expressions).
      R"({$expr: {$in: ["$ns.db", ["db1", "db2"]]}})",
      R"({$expr: {$in: ["$fullDocument.missing", [null]]}})",
      R"({$expr: {$in: ["$operationType", "$ns"]}})",
      R"({$expr: {$in: ["$ns.db", ["$ns.db"]]}})",
      R"({$expr: {$in: ["$fullDocument.tags", [[1, 2], []]]}})",
      R"({$expr: {$eq: [{$abs: "$fullDocument.a"}, 5]}})",
      R"({$expr: {$eq: [{$abs: "$fullDocument.missing"}, null]}})",
      R"({$expr: {$eq: [{$mod: ["$fullDocument.a", 2]}, 1]}})",
      R"({$expr: {$eq: [{$mod: ["$documentKey._id", 2]}, 1]}})",
      R"({$expr: {$gt: [{$toHashedIndexKey: "$documentKey"}, 0]}})",
      R"({$expr: {$gt: [{$toHashedIndexKey: "$fullDocument.missing"}, 0]}})",
      R"({$expr: {$eq: [{$_internalKeyStringValue: {input: "$documentKey._id"}},
                        {$_internalKeyStringValue: {input: "$fullDocument._id"}}]}})",
      R"({$expr: {$eq: [{$_internalKeyStringValue: {input: "$ns.db",
                                                     collation: {locale: "simple"}}}, 1]}})",
      R"({$expr: {$eq: [{$type: "$documentKey._id"}, "int"]}})",
      R"({$expr: {$eq: [{$size: "$fullDocument.tags"}, 2]}})",
      R"({$expr: {$eq: [{$cmp: ["$clusterTime", 3]}, -1]}})",
      R"({$expr: {$eq: [{$setUnion: [[1], [2], [3], [4], ["$fullDocument.a"]]}, [1, 2, 3, 4, 5]]}})",
      R"({$expr: {$eq: [{$ifNull: ["$fullDocument.n", "$fullDocument.a"]}, 5]}})",
      R"({$expr: {$eq: [{$literal: "$x"}, "$x"]}})",
      // Errors: evaluation fails even where an earlier clause has already failed, and the first
      // error wins; the logical operators of $expr stop at their first deciding argument.
      R"({$expr: {$mod: ["$fullDocument.a", 0]}})",
      R"({operationType: "none", $expr: {$mod: [1, 0]}})",
      R"({$or: [{operationType: {$exists: true}}, {$expr: {$abs: "$ns.db"}}]})",
      R"({$expr: {$abs: "$ns.db"}, x: {$in: [1]}, $and: [{$expr: {$mod: [1, 0]}}]})",
      R"({$expr: {$and: [false, {$mod: [1, 0]}]}})",
      R"({$expr: {$or: ["$operationType", {$mod: [1, 0]}]}})",
      R"({$expr: {$eq: [{$mod: [1, 0]}, "$x"]}})",
  };
  const std::vector<Document> events = Events();
  for (const std::string& text : filters) {
    const Document filter = JD(text);
    std::unique_ptr<CompiledFilter> compiled = CompiledFilter::Compile(filter);
    ASSERT_NE(compiled, nullptr) << text;
    for (const Document& ev : events) {
      EXPECT_EQ(Outcome(compiled->Matches(ev)), Outcome(MatchesOrError(filter, ev)))
          << text << "\nover " << ToDebugString(Value::Doc(ev));
    }
  }
}

TEST(CompiledFilterTest, LeavesAMalformedFilterToTheInterpreter) {
  for (std::string_view text : {R"({$or: []})", R"({a: {$in: 1}})", R"({$expr: {$eq: [1]}})",
                                R"({$bogus: 1})", R"({$expr: "$$nope"})"}) {
    EXPECT_EQ(CompiledFilter::Compile(JD(text)), nullptr) << text;
  }
}

std::vector<uint8_t> Bytes(const std::vector<Document>& docs) {
  std::vector<uint8_t> out;
  for (const Document& d : docs) AppendDocument(out, d);
  return out;
}

TEST(StreamStagesTest, RunGivesWhatRunStagesGives) {
  struct Case {
    std::string pipeline;
    size_t compiled;  // how many of its $match stages run compiled
  };
  const std::vector<Case> cases = {
      // A sync reader's stream: exclusion, the match, the dispatch hash.
      {ReaderPipeline(), 1},
      {R"([{$match: {operationType: "insert"}}, {$match: {"fullDocument.a": {$gt: 1}}}])", 2},
      {R"([{$addFields: {flag: {$eq: ["$ns.coll", "c"]}}}, {$match: {flag: true}},
           {$project: {flag: 0}}])",
       1},
      // A match the interpreter rejects, and one that fails on some events: the same error.
      {R"([{$project: {fullDocument: 0}}, {$match: {$or: []}}])", 0},
      {R"([{$match: {"ns.db": "db1"}}, {$match: {$expr: {$abs: "$operationType"}}}])", 2},
      {R"([{$match: {$expr: {$abs: "$operationType"}}}, {$bogusStage: {}}])", 1},
  };
  for (const Case& c : cases) {
    const Value pipeline = J(c.pipeline);
    std::vector<Value> stages;
    std::vector<const Value*> ptrs;
    for (const Value* s : pipeline.Items()) stages.push_back(*s);
    for (const Value& s : stages) ptrs.push_back(&s);
    const StreamStages compiled(stages);
    EXPECT_EQ(compiled.compiled(), c.compiled) << c.pipeline;
    // Every event at once (as a stream runs the events it read together) and one at a time.
    std::vector<std::vector<Document>> inputs = {Events()};
    for (Document& ev : Events()) inputs.push_back({std::move(ev)});
    for (const std::vector<Document>& in : inputs) {
      base::Result<std::vector<Document>> got = compiled.Run(in);
      base::Result<std::vector<Document>> want = RunStages(in, ptrs);
      ASSERT_EQ(got.has_value(), want.has_value())
          << c.pipeline << (want ? "" : "\n" + want.error().Message());
      if (!want) {
        EXPECT_EQ(got.error().Message(), want.error().Message()) << c.pipeline;
        continue;
      }
      EXPECT_EQ(got->size(), want->size()) << c.pipeline;
      EXPECT_EQ(Bytes(*got), Bytes(*want)) << c.pipeline;
    }
  }
}

// The probe of an opening $match: which fields it names (none where the outcome could depend on
// others), and over every event, a document of those fields alone that the match rejects is an
// event the whole stages drop, without an error; one it takes comes out of the stages the same
// when they skip the match.
TEST(StreamStagesTest, AProbeRejectsOnlyWhatTheStagesDrop) {
  struct Case {
    std::string pipeline;
    std::vector<std::string> fields;  // empty: no probe
  };
  const std::vector<Case> cases = {
      {ReaderPipeline(), {"documentKey", "ns", "operationType"}},
      // A field the projects leave out is missing for the match too.
      {R"([{$project: {ns: 0}}, {$project: {clusterTime: false}},
           {$match: {$or: [{"ns.db": "db1"}, {clusterTime: {$exists: true}},
                           {"fullDocument.a": 5}]}}])",
       {"fullDocument"}},
      {R"([{$match: {"fullDocument.sub.x": "s"}}, {$project: {fullDocument: 0}}])",
       {"fullDocument"}},
      {R"([{$match: {$expr: {$lt: ["$clusterTime", {$abs: -4}]}}}])", {"clusterTime"}},
      // No probe: the match is not first, reads the whole event, has a clause the interpreter
      // takes, or the projects do more than leave top-level fields out.
      {R"([{$addFields: {t: 1}}, {$match: {operationType: "insert"}}])", {}},
      {R"([{$match: {$expr: {$eq: ["$$ROOT.operationType", "insert"]}}}])", {}},
      {R"([{$match: {"ns.coll": /^c/}}])", {}},
      {R"([{$match: {$expr: {$in: ["$ns.db", ["$ns.coll"]]}}}])", {}},
      {R"([{$project: {"ns.coll": 0}}, {$match: {"ns.db": "db1"}}])", {}},
      {R"([{$project: {ns: 1}}, {$match: {"ns.db": "db1"}}])", {}},
      {R"([{$project: {}}, {$match: {"ns.db": "db1"}}])", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pipeline);
    const Value pipeline = J(c.pipeline);
    std::vector<Value> stages;
    for (const Value* s : pipeline.Items()) stages.push_back(*s);
    const StreamStages compiled(stages);
    const std::vector<std::string>* fields = compiled.ProbeFields();
    if (c.fields.empty()) {
      EXPECT_EQ(fields, nullptr);
      continue;
    }
    ASSERT_NE(fields, nullptr);
    EXPECT_EQ(*fields, c.fields);
    size_t rejected = 0;
    for (const Document& ev : Events()) {
      Document probe;
      for (const Field& f : ev.fields()) {
        if (std::find(fields->begin(), fields->end(), f.key) != fields->end()) {
          probe.Append(f.key, f.value);
        }
      }
      base::Result<bool> passes = compiled.ProbePasses(probe);
      if (!passes) continue;
      base::Result<std::vector<Document>> whole = compiled.Run({ev});
      if (*passes) {
        // The stages need not match it again.
        base::Result<std::vector<Document>> probed = compiled.Run({ev}, true);
        ASSERT_EQ(probed.has_value(), whole.has_value());
        if (whole) EXPECT_EQ(Bytes(*probed), Bytes(*whole));
        continue;
      }
      ++rejected;
      ASSERT_TRUE(whole) << whole.error().Message();
      EXPECT_TRUE(whole->empty()) << ToDebugString(Value::Doc(ev));
    }
    EXPECT_GT(rejected, 0u) << "some event is rejected";
  }
}

}  // namespace stream_stages_test
}  // namespace testcluster
