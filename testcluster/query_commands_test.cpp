// Expressions, regexes and the newer stages through the commands that carry them, over a real
// socket: find (filters and projections), count, distinct, update and delete filters, aggregate,
// and the listing commands' filters; finds, updates and deletes by _id through the _id table and
// its ordered form.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/query/json_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace query_commands_test {

// Each test gets its own freshly started server, one connected client and two small collections,
// so a test may update or delete documents without affecting another. Commands are written as JSON
// text, sent through Run, and their replies compared either field by field or, through Batch, as
// the debug string of the first batch. Most tests are tables of a command and its expected string,
// where a failed command reads as "error" and its code, so results and failures share one
// comparison. Later steps in the write tests depend on what earlier steps left in the collection.
class QueryCommandsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends SetUp and gtest then skips the test body, so tests can use server_
  // and client_ without checking them. The documents in "c" are chosen for their differences: a is
  // 1 as an int, a double and a long in the first three, and arr is filled in 1, empty in 3 and
  // absent in 2 and 4.
  void SetUp() override {
    ServerOptions o;
    o.log = log_.log();
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto c = RawClient::Connect(server_->port());
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
    Document r =
        Run("{insert: \"c\", documents: [{_id: 1, a: 1, s: \"abc\", arr: [1, 2]}, {_id: 2, a: 1.0, "
            "s: \"Xyz\"}, {_id: 3, a: 1L, s: \"xbc\", arr: []}, {_id: 4, a: 4, s: \"a.c\"}]}");
    ASSERT_EQ(r.Get("n")->AsDouble(), 4) << ToDebugString(r);
    Run("{insert: \"other\", documents: [{_id: 10, a: 10}, {_id: 11, a: 11}]}");
  }
  // Only a failure to get a reply fails the expectation and yields an empty document. A reply that
  // carries a command error is returned like any other, which is what lets tests expect error
  // codes through Code.
  Document Run(std::string_view cmd, std::string_view db = "db") {
    base::Result<Document> r = client_->Command(std::string(db), JD(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }
  // Returns 0 when the reply has no code field, so 0 stands for success in the checks below.
  static int32_t Code(const Document& r) {
    const Value* c = r.Get("code");
    return c != nullptr ? static_cast<int32_t>(c->num) : 0;
  }
  // The first batch as a debug string, or "error <code>".
  std::string Batch(std::string_view cmd, std::string_view db = "db") {
    // The error code is looked at before the cursor, since an error reply is expected in many
    // cases. A reply with neither comes back whole in the string, so the mismatch shows what the
    // server sent.
    Document r = Run(cmd, db);
    if (Code(r) != 0) return "error " + std::to_string(Code(r));
    const Value* cursor = r.Get("cursor");
    if (cursor == nullptr) return "no cursor: " + ToDebugString(r);
    return ToDebugString(*cursor->doc.Get("firstBatch"));
  }

  // Members are destroyed in reverse order: the client first, then the server, then the log. The
  // server is started with log_.log(), so log_ has to stay declared before server_.
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

TEST_F(QueryCommandsTest, FindFiltersAndProjections) {
  struct Case {
    const char* cmd;
    const char* want;
  };
  // $gt against 1 leaves only _id 4, because 1, 1.0 and 1L compare equal. With $ifNull a missing
  // arr counts as empty, so 2, 3 and 4 have size 0; without it $size meets a missing field in
  // document 2 and the whole find fails with 17124. In the quoted regex the dot between \Q and \E
  // is literal, so "a.c" matches and "abc" does not. A $sampleRate of 2 is rejected because a rate
  // must lie between 0 and 1.
  const Case cases[] = {
      {"{find: \"c\", filter: {$expr: {$gt: [\"$a\", 1]}}, projection: {_id: 1}}",
       "[ { _id: 4 } ]"},
      {"{find: \"c\", filter: {$expr: {$eq: [{$size: {$ifNull: [\"$arr\", []]}}, 0]}}, "
       "projection: {_id: 1}}",
       "[ { _id: 2 }, { _id: 3 }, { _id: 4 } ]"},
      {"{find: \"c\", filter: {$expr: {$size: \"$arr\"}}}", "error 17124"},
      {"{find: \"c\", filter: {$expr: {$nope: 1}}}", "error 238"},
      {"{find: \"c\", filter: {s: {$regex: \"^x\", $options: \"i\"}}, projection: {_id: 1}}",
       "[ { _id: 2 }, { _id: 3 } ]"},
      {"{find: \"c\", filter: {s: {$regex: \"^a\\\\Q.\\\\E\"}}, projection: {_id: 1}}",
       "[ { _id: 4 } ]"},
      {"{find: \"c\", filter: {s: {$regex: \"[\"}}}", "error 51091"},
      {"{find: \"c\", filter: {$sampleRate: 2}}", "error 2"},
      {"{find: \"c\", filter: {_id: 1}, projection: {s: 1, t: {$type: \"$nope\"}, "
       "u: {$toInt: \"7\"}}}",
       "[ { _id: 1, s: \"abc\", t: \"missing\", u: 7 } ]"},
      {"{find: \"c\", filter: {_id: 1}, projection: {n: {$size: \"$s\"}}}", "error 17124"},
  };
  for (const Case& c : cases) {
    // Adds the command to any failure message, since the loop's expectations all share one source
    // line.
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(Batch(c.cmd), c.want);
  }
}

TEST_F(QueryCommandsTest, HashedKeysAgreeAcrossNumericTypes) {
  // One hash per document for _id 1 to 3, taken from the key string of a. The fourth document is
  // left out because its a is 4 and would hash differently.
  std::string got = Batch(
      "{find: \"c\", filter: {_id: {$lt: 4}}, projection: {_id: 0, h: {$toHashedIndexKey: "
      "{$_internalKeyStringValue: {input: \"$a\"}}}}}");
  // The same agreement seen through $group: if the int, double and long 1 hash alike, the three
  // documents fall into a single group with n of 3.
  Document r =
      Run("{aggregate: \"c\", pipeline: [{$match: {_id: {$lt: 4}}}, {$group: {_id: "
          "{$toHashedIndexKey: \"$a\"}, n: {$sum: 1}}}], cursor: {}}");
  const Value* batch = r.Get("cursor")->doc.Get("firstBatch");
  ASSERT_EQ(batch->doc.size(), 1u) << ToDebugString(r);
  EXPECT_EQ(batch->doc.fields()[0].value.doc.Get("n")->AsDouble(), 3);
  // Batch returned text, so it is parsed back to an array to compare its elements. Had the find
  // failed, got would hold the error text, which the size assertion prints.
  Value hashes = J(got);
  std::vector<const Value*> hs = hashes.Items();
  ASSERT_EQ(hs.size(), 3u) << got;
  EXPECT_EQ(ToDebugString(*hs[0]), ToDebugString(*hs[1]));
  EXPECT_EQ(ToDebugString(*hs[0]), ToDebugString(*hs[2]));
}

TEST_F(QueryCommandsTest, ExprInCountDistinctUpdateAndDelete) {
  EXPECT_EQ(Run("{count: \"c\", query: {$expr: {$eq: [\"$a\", 1]}}}").Get("n")->AsDouble(), 3);
  // The constant 1 is not an array, so $size fails and the count reports the expression's error
  // rather than a number.
  EXPECT_EQ(Code(Run("{count: \"c\", query: {$expr: {$size: 1}}}")), 17124);
  EXPECT_EQ(ToDebugString(*Run("{distinct: \"c\", key: \"s\", query: {$expr: {$regexMatch: {input: "
                               "\"$s\", regex: /^x/i}}}}")
                               .Get("values")),
            "[ \"Xyz\", \"xbc\" ]");
  // Gives b to document 4 only. The pipeline update at the end of this test relies on 4 having b
  // and 3 lacking it.
  Document u =
      Run("{update: \"c\", updates: [{q: {$expr: {$eq: [\"$_id\", 4]}}, u: {$set: {b: true}}}]}");
  EXPECT_EQ(u.Get("nModified")->AsDouble(), 1) << ToDebugString(u);
  // A limit of 0 deletes every match, so documents 1 and 2 both go and the remaining steps see
  // only 3 and 4.
  Document d = Run("{delete: \"c\", deletes: [{q: {$expr: {$in: [\"$_id\", [1, 2]]}}, limit: 0}]}");
  EXPECT_EQ(d.Get("n")->AsDouble(), 2) << ToDebugString(d);
  EXPECT_EQ(Batch("{find: \"c\", projection: {b: 1}}"), "[ { _id: 3 }, { _id: 4, b: true } ]");
  // Update pipelines evaluate the same expressions.
  Document p =
      Run("{update: \"c\", updates: [{q: {}, u: [{$set: {b: {$cond: [{$eq: [{$type: \"$b\"}, "
          "\"missing\"]}, {$indexOfCP: [\"$s\", \"c\"]}, \"$$REMOVE\"]}}}], multi: true}]}");
  // Both documents change, in opposite ways. Document 3 has no b, so it gets the index of "c" in
  // "xbc", which is 2; document 4 has b, so $$REMOVE drops the field.
  EXPECT_EQ(p.Get("nModified")->AsDouble(), 2) << ToDebugString(p);
  EXPECT_EQ(Batch("{find: \"c\", projection: {b: 1}}"), "[ { _id: 3, b: 2 }, { _id: 4 } ]");
}

TEST_F(QueryCommandsTest, ListingFiltersTakeExprAndAfterClusterTime) {
  Document ping = Run("{ping: 1}");
  ASSERT_NE(ping.Get("operationTime"), nullptr);
  Document rc;
  // The time comes from a reply of this same server, so it is one the server has already reached
  // and the reads below need not wait for a future time.
  rc.Append("afterClusterTime", *ping.Get("operationTime"));
  Document cmd =
      JD("{listCollections: 1, filter: {$expr: {$regexMatch: {input: \"$name\", regex: {$literal: "
         "\"^O\"}, options: \"i\"}}}, nameOnly: true}");
  cmd.Append("readConcern", Value::Doc(rc));
  base::Result<Document> r = client_->Command("db", cmd);
  ASSERT_TRUE(r);
  ASSERT_EQ(Code(*r), 0) << ToDebugString(*r);
  std::vector<const Value*> colls = r->Get("cursor")->doc.Get("firstBatch")->Items();
  // The i option lets "^O" match "other", while "c" does not match, so exactly one collection is
  // listed.
  ASSERT_EQ(colls.size(), 1u) << ToDebugString(*r);
  EXPECT_EQ(colls[0]->doc.Get("name")->str, "other");

  Document dbs =
      JD("{listDatabases: 1, nameOnly: true, filter: {$expr: {$eq: [\"$name\", \"db\"]}}}");
  dbs.Append("readConcern", Value::Doc(rc));
  // listDatabases is sent to the admin database, and its answer is a plain databases array rather
  // than a cursor, so Batch can't be used here.
  base::Result<Document> l = client_->Command("admin", dbs);
  ASSERT_TRUE(l);
  ASSERT_EQ(Code(*l), 0) << ToDebugString(*l);
  EXPECT_EQ(ToDebugString(*l->Get("databases")), "[ { name: \"db\" } ]");
}

TEST_F(QueryCommandsTest, AggregateStages) {
  struct Case {
    const char* cmd;
    const char* want;
  };
  // Documents from $unionWith come after the pipeline's own and skip its earlier stages, so _id 11
  // keeps its a although $project ran before. A missing collection adds nothing as the union's
  // source and still lets the union run when it is the aggregate's target. $documents needs
  // aggregate: 1 (73 otherwise) and the first position (40602 otherwise). Both $facet branches
  // start from the same four documents, giving counts of 4 and 1. In the $addToSet case, 10 mod 2
  // is 0 and 11 mod 2 is 1.
  const Case cases[] = {
      {"{aggregate: \"c\", pipeline: [{$match: {_id: {$lt: 3}}}, {$project: {_id: 1}}, "
       "{$unionWith: {coll: \"other\", pipeline: [{$match: {a: 11}}]}}, {$unionWith: "
       "\"missing\"}], cursor: {}}",
       "[ { _id: 1 }, { _id: 2 }, { _id: 11, a: 11 } ]"},
      {"{aggregate: \"missing\", pipeline: [{$unionWith: \"other\"}], cursor: {}}",
       "[ { _id: 10, a: 10 }, { _id: 11, a: 11 } ]"},
      {"{aggregate: 1, pipeline: [{$documents: [{x: 1}, {x: 2}]}, {$match: {$expr: {$gt: "
       "[\"$x\", 1]}}}], cursor: {}}",
       "[ { x: 2 } ]"},
      {"{aggregate: \"c\", pipeline: [{$documents: [{x: 1}]}], cursor: {}}", "error 73"},
      {"{aggregate: \"c\", pipeline: [{$match: {}}, {$documents: [{x: 1}]}], cursor: {}}",
       "error 40602"},
      {"{aggregate: \"c\", pipeline: [{$facet: {all: [{$group: {_id: \"null\", n: {$sum: 1}}}], "
       "one: [{$match: {_id: 1}}, {$group: {_id: \"null\", n: {$sum: 1}}}]}}], cursor: {}}",
       "[ { all: [ { _id: \"null\", n: 4 } ], one: [ { _id: \"null\", n: 1 } ] } ]"},
      {"{aggregate: \"other\", pipeline: [{$group: {_id: null, docs: {$push: \"$$ROOT\"}, set: "
       "{$addToSet: {$mod: [\"$a\", 2]}}}}], cursor: {}}",
       "[ { _id: null, docs: [ { _id: 10, a: 10 }, { _id: 11, a: 11 } ], set: [ 0, 1 ] } ]"},
      {"{aggregate: \"c\", pipeline: [{$project: {_id: 1}}], hint: {$natural: -1}, cursor: {}}",
       "[ { _id: 4 }, { _id: 3 }, { _id: 2 }, { _id: 1 } ]"},
      {"{aggregate: \"c\", pipeline: [{$match: {_id: 1}}], hint: \"_id_\", cursor: {}}",
       "[ { _id: 1, a: 1, s: \"abc\", arr: [ 1, 2 ] } ]"},
      {"{aggregate: \"c\", pipeline: [], hint: {nope: 1}, cursor: {}}", "error 2"},
      {"{aggregate: \"c\", pipeline: [{$match: {$sampleRate: -1}}], cursor: {}}", "error 2"},
      {"{aggregate: \"c\", pipeline: [{$match: {$sampleRate: 0}}], cursor: {}}", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(Batch(c.cmd), c.want);
  }
}

// Sampling in _id order ($sort on _id, then $project and $match stages and a $sampleRate) draws
// before it reads the documents, and answers as the stages in their written order would: the
// range, the order either way, a $limit on either side, and the errors of the stages around it.
TEST_F(QueryCommandsTest, SampledIdOrderAggregates) {
  std::string docs = "{_id: \"a\", a: 1}, {_id: \"b\", a: 2}, {_id: 12.5, a: 3}";
  // Since a is i % 7, documents 7 and 14 get a of 0. The case that computes 5 mod a needs those
  // zeros to fail. With the three documents above, the collection holds 23.
  for (int i = 1; i <= 20; ++i) {
    docs += ", {_id: " + std::to_string(i) + ", a: " + std::to_string(i % 7) + "}";
  }
  Document r = Run("{insert: \"sampled\", documents: [" + docs + "]}");
  ASSERT_EQ(r.Get("n")->AsDouble(), 23) << ToDebugString(r);
  auto pipeline = [](const std::string& stages) {
    return "{aggregate: \"sampled\", pipeline: [" + stages + "], cursor: {}}";
  };
  // Matches 11, 12, 12.5, 13 and 14. Both bounds are exclusive, and the string ids stay out
  // because a range on numbers matches only numbers.
  const std::string range = "{$project: {_id: 1}}, {$match: {_id: {$gt: 10, $lt: 15}}}";
  struct Case {
    std::string stages;
    const char* want;
  };
  // A rate of 1 keeps every document and 0 keeps none, so these answers are exact despite the
  // sampling. Numbers sort before strings, which is why the descending order starts with "b" and
  // "a". In the $mod case a rate of 0 must not hide the division by zero in the stage before it.
  const Case cases[] = {
      {"{$sort: {_id: 1}}, " + range + ", {$match: {$sampleRate: 1}}",
       "[ { _id: 11 }, { _id: 12 }, { _id: 12.5 }, { _id: 13 }, { _id: 14 } ]"},
      {"{$sort: {_id: -1}}, " + range + ", {$match: {$sampleRate: 1.0}}",
       "[ { _id: 14 }, { _id: 13 }, { _id: 12.5 }, { _id: 12 }, { _id: 11 } ]"},
      {"{$sort: {_id: 1}}, " + range + ", {$match: {$sampleRate: 0}}", "[]"},
      {"{$sort: {_id: 1}}, {$project: {_id: 1}}, {$match: {$sampleRate: 1}}, {$limit: 2}",
       "[ { _id: 1 }, { _id: 2 } ]"},
      {"{$sort: {_id: -1}}, {$limit: 2}, {$project: {_id: 1}}, {$match: {$sampleRate: 1}}",
       "[ { _id: \"b\" }, { _id: \"a\" } ]"},
      {"{$sort: {_id: 1}}, {$match: {_id: {$type: \"string\"}}}, {$project: {a: 0}}, "
       "{$match: {$sampleRate: 1}}",
       "[ { _id: \"a\" }, { _id: \"b\" } ]"},
      // A stage that may fail on a document still sees every one.
      {"{$sort: {_id: 1}}, {$match: {$expr: {$eq: [{$mod: [5, \"$a\"]}, 0]}}}, "
       "{$match: {$sampleRate: 0}}",
       "error 16610"},
      {"{$sort: {_id: 1}}, " + range + ", {$match: {$sampleRate: 2}}", "error 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stages);
    EXPECT_EQ(Batch(pipeline(c.stages)), c.want);
  }

  // At a rate of one half each document is drawn on its own: every answer is an ordered part of
  // the range, and over twenty answers some differ.
  std::set<std::string> answers;
  // Five documents give 32 possible subsets, so twenty independent draws all agreeing has a chance
  // of 1 in 32 to the 19th power. That keeps the final check from failing by bad luck.
  for (int round = 0; round < 20; ++round) {
    Document got = Run(pipeline("{$sort: {_id: 1}}, " + range + ", {$match: {$sampleRate: 0.5}}"));
    const Value* batch = got.Get("cursor")->doc.Get("firstBatch");
    std::vector<double> ids;
    for (const Field& f : batch->doc.fields()) ids.push_back(f.value.doc.Get("_id")->AsDouble());
    // Also holds for an empty batch, which is a legitimate answer at this rate.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (double id : ids) EXPECT_TRUE(id > 10 && id < 15) << id;
    answers.insert(ToDebugString(*batch));
  }
  EXPECT_GT(answers.size(), 1u);
}

// A read by _id (an equality, $eq or $in over values) examines only the documents the _id table
// holds for those values, as a server's _id index does, and answers what a scan would; other
// filters scan. The count of examined documents is serverStatus's
// metrics.queryExecutor.scannedObjects.
TEST_F(QueryCommandsTest, ReadsByIdExamineOnlyTheDocumentsTheyLookUp) {
  std::string docs;
  for (int i = 0; i < 200; ++i)
    docs += "{_id: " + std::to_string(i) + ", a: " + std::to_string(i) + "}, ";
  // These three follow the 200 integers in insertion order: a string, an embedded document and a
  // fraction that falls between two integer ids. They have no a field, which matters for the $ne
  // case below.
  docs += "{_id: \"s\"}, {_id: {k: 1, d: \"x\"}}, {_id: 2.5}";
  Document r = Run("{insert: \"ids\", documents: [" + docs + "]}");
  ASSERT_EQ(r.Get("n")->AsDouble(), 203) << ToDebugString(r);
  // Reads the server's running total, so a single find's cost is the difference between a reading
  // before it and one after.
  auto scanned = [&] {
    Document status = Run("{serverStatus: 1}", "admin");
    const Value* n = status.Get("metrics")->doc.Get("queryExecutor")->doc.Get("scannedObjects");
    return static_cast<int64_t>(n->AsDouble());
  };
  struct Case {
    const char* find;
    const char* want;
    int64_t examined;
  };
  // The number 7 finds the same document as an int, a double or a long. For the list 12, 3, 3,
  // 500, "s", the repeated 3 is looked up once and 500 finds nothing, so 3 documents are examined,
  // and the answer does not follow the list's order. An embedded document matches only with its
  // fields in the same order. From 2 up to 4, ids 2, 2.5 and 3 are examined; a: {$ne: 3} then
  // drops 3 but keeps 2.5, which has no a.
  const Case cases[] = {
      {"filter: {_id: 7}", "[ { _id: 7 } ]", 1},
      {"filter: {_id: 7.0}", "[ { _id: 7 } ]", 1},
      {"filter: {_id: 7L}", "[ { _id: 7 } ]", 1},
      {"filter: {_id: {$eq: 9}}", "[ { _id: 9 } ]", 1},
      {"filter: {_id: {$in: [12, 3, 3, 500, \"s\"]}}",
       "[ { _id: 3 }, { _id: 12 }, { _id: \"s\" } ]", 3},
      {"filter: {_id: {$in: [5, 1, 3]}}, sort: {_id: -1}", "[ { _id: 5 }, { _id: 3 }, { _id: 1 } ]",
       3},
      {"filter: {_id: {$in: [5, 1, 3]}}, skip: 1, limit: 1", "[ { _id: 3 } ]", 3},
      {"filter: {_id: {$in: []}}", "[]", 0},
      {"filter: {_id: 500}", "[]", 0},
      {"filter: {_id: {k: 1, d: \"x\"}}", "[ { _id: { k: 1, d: \"x\" } } ]", 1},
      {"filter: {_id: {d: \"x\", k: 1}}", "[]", 0},
      // Bounds on _id read the ordered _id index; other conditions are matched on what it finds.
      {"filter: {_id: {$gt: 197}}", "[ { _id: 198 }, { _id: 199 } ]", 2},
      {"filter: {_id: 7, a: 7}", "[ { _id: 7 } ]", 1},
      {"filter: {_id: {$gte: 2, $lt: 4}, a: {$ne: 3}}", "[ { _id: 2 }, { _id: 2.5 } ]", 3},
      // These scan.
      {"filter: {$or: [{_id: 7}, {_id: 8}]}", "[ { _id: 7 }, { _id: 8 } ]", 203},
      {"filter: {_id: {$in: [1, /^s/]}}", "[ { _id: 1 }, { _id: \"s\" } ]", 203},
      {"filter: {_id: {$in: [1], $nin: [1]}}", "[]", 203},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.find);
    // Taken right before the find so that the setup insert and the earlier cases don't count
    // towards this one.
    const int64_t before = scanned();
    EXPECT_EQ(Batch(std::string("{find: \"ids\", projection: {_id: 1}, ") + c.find + "}"), c.want);
    EXPECT_EQ(scanned() - before, c.examined);
  }

  // Writes by _id keep their limits and sorts: one delete of the first in natural order, one
  // update of the first unless multi, findAndModify's sort.
  Document d = Run("{delete: \"ids\", deletes: [{q: {_id: {$in: [4, 2]}}, limit: 1}]}");
  EXPECT_EQ(d.Get("n")->AsDouble(), 1) << ToDebugString(d);
  // The delete took 2, although 4 comes first in the $in list, so only 4 is left.
  EXPECT_EQ(Batch("{find: \"ids\", filter: {_id: {$in: [2, 4]}}, projection: {_id: 1}}"),
            "[ { _id: 4 } ]");
  // Without multi only one document is updated: 10, the first in natural order, even though the
  // list names 11 first.
  Document one =
      Run("{update: \"ids\", updates: [{q: {_id: {$in: [11, 10]}}, u: {$set: {b: 1}}}]}");
  EXPECT_EQ(one.Get("nModified")->AsDouble(), 1) << ToDebugString(one);
  Document all =
      Run("{update: \"ids\", updates: [{q: {_id: {$in: [10, 11, 12]}}, u: {$set: {b: 1}}, multi: "
          "true}]}");
  EXPECT_EQ(all.Get("n")->AsDouble(), 3) << ToDebugString(all);
  // All three documents match, but 10 already has b of 1 from the update before, so only 11 and 12
  // count as modified.
  EXPECT_EQ(all.Get("nModified")->AsDouble(), 2) << ToDebugString(all);
  EXPECT_EQ(Batch("{find: \"ids\", filter: {b: 1}, projection: {_id: 1}}"),
            "[ { _id: 10 }, { _id: 11 }, { _id: 12 } ]");
  Document fam =
      Run("{findAndModify: \"ids\", query: {_id: {$in: [20, 21]}}, sort: {_id: -1}, update: {$set: "
          "{c: 1}}}");
  ASSERT_NE(fam.Get("value"), nullptr) << ToDebugString(fam);
  // The descending sort picks 21 over 20. An update with $set on c leaves _id alone, so this check
  // holds whether value is the document before or after the update.
  EXPECT_EQ(ToDebugString(*fam.Get("value")->doc.Get("_id")), "21");
}

}  // namespace query_commands_test
}  // namespace testcluster
