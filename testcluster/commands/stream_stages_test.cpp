// A change stream's compiled stages against the interpreter: over a table of filters and of
// change events, the compiled filter must match what MatchesOrError matches and fail where it
// fails, with the same error; whole pipelines must give RunStages' documents byte for byte.

#include "testcluster/commands/stream_stages.h"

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
  const std::string user_namespace(kUserNamespace), slice(kSlice);
  const std::vector<Case> cases = {
      // A sync reader's stream: exclusion, the match, the dispatch hash.
      {R"([{$project: {lsid: 0, txnNumber: 0, wallTime: 0}},
           {$match: {$and: [)" +
           slice + ", " + user_namespace + R"(, {operationType: {$ne: "reshardBlockingWrites"}}]}},
           {$addFields: {_msh: {$toHashedIndexKey: {$_internalKeyStringValue:
              {input: "$documentKey._id"}}}}}])",
       1},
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

}  // namespace stream_stages_test
}  // namespace testcluster
