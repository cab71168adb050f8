// Update operators end to end over a real socket: through the update, findAndModify and
// bulkWrite commands, the document stored, the update event's description, and its raw delta,
// which applied to the document as it was must give the stored bytes exactly (a replica, or a
// sync writing the delta to another cluster, is left with nothing else). An operator update's
// delta carries the paths its operators wrote: an element an append added, a field set below
// a sub-document, an array that $pop, $pull or a $push with clauses rewrote, whole; a pipeline's
// is the diff of the two versions, with the lengths of shortened arrays.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/query/json_for_test.h"
#include "testcluster/query/update.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"

namespace testcluster {
namespace update_events_test {

// Gives each test its own server and one connected client, with helpers that send commands and
// read change streams through that connection.
class UpdateEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions o;
    // Change streams are available on replica sets, not on a standalone server.
    o.repl_set = "rs0";
    o.max_wire_version = 25;  // bulkWrite
    o.log = log_.log();
    auto s = Server::Start(o);
    // A fatal failure in SetUp keeps the test body from running, so the tests can use server_ and
    // client_ without checking them.
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto c = RawClient::Connect(server_->port());
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }

  // Uses EXPECT because gtest's ASSERT macros need a function that returns void. A write command
  // can answer ok: 1 although one of its statements failed, hence the separate look at
  // writeErrors.
  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      EXPECT_EQ(r->Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(*r));
      EXPECT_EQ(r->Get("writeErrors"), nullptr) << ToDebugString(Value::Doc(*r));
    }
    return r ? *r : Document();
  }

  // Opens a stream on db.c; returns its cursor id.
  int64_t Watch(Document options) {
    Document r =
        Run("db", D({{"aggregate", S("c")},
                     {"pipeline", Arr({Obj({{"$changeStream", Value::Doc(std::move(options))}})})},
                     {"cursor", Obj({})}}));
    return r.Get("cursor")->doc.Get("id")->num;
  }

  // The update events a stream returns from now, by the _id of their document.
  std::map<int32_t, Document> UpdateEvents(int64_t cursor) {
    // Sends a single getMore, so the events a test wants must fit in one batch, and they are
    // consumed: a second call continues after them. Keying by _id keeps one event per document,
    // the last one winning.
    std::map<int32_t, Document> out;
    Document r = Run("db", D({{"getMore", Value::Int64(cursor)},
                              {"collection", S("c")},
                              {"maxTimeMS", Value::Int64(10)}}));
    for (const Value* e : r.Get("cursor")->doc.Get("nextBatch")->Items()) {
      // The stream also carries the inserts that set up the documents; they are skipped here.
      if (e->doc.Get("operationType")->str != "update") continue;
      out[static_cast<int32_t>(e->doc.Get("documentKey")->doc.Get("_id")->num)] = e->doc;
    }
    return out;
  }

  // Members are destroyed in reverse order, client first, then server, then log, so the log handed
  // to the server outlives it.
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

// Puts the _id in front, where the server stores it; the comparisons below depend on field order.
Document WithId(int32_t id, const Document& rest) {
  Document d;
  d.Append("_id", I(id));
  for (const Field& f : rest.fields()) d.Append(f.key, f.value);
  return d;
}

TEST_F(UpdateEventsTest, OperatorsStoreTheirResultAndDescribeIt) {
  // Each case inserts its own copy under its own _id, so no case sees the effect of another.
  const Document base = JD(R"({a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5,
                               o: {p: 1}, d: 0.0})");
  struct Case {
    const char* name;
    const char* command;  // "update", "findAndModify" or "bulkWrite"
    const char* query;    // added to {_id}
    const char* update;
    const char* filters;      // arrayFilters, or empty
    const char* want;         // the stored document without _id, or empty not to check
    const char* description;  // the event's updateDescription, or empty not to check
  };
  // Expected values follow from base. $push with $sort and $slice turns [3, 1, 2] plus 0 into [0,
  // 1, 2, 3] and keeps three; $bit gives 5 | 2 = 7; s.k: 1 matches the second element, so the
  // positional path becomes s.1.v. The pipeline case lists o.z but not o.p, which kept its value.
  // $currentDate depends on the clock, so that case has no expected text and is checked through
  // its delta.
  const Case cases[] = {
      {"$push appends an element", "update", "{}", "{$push: {a: 4}}", "",
       R"({a: [3, 1, 2, 4], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, o: {p: 1}, d: 0.0})",
       R"({updatedFields: {a.3: 4}, removedFields: [], truncatedArrays: []})"},
      {"$pop shortens the array", "update", "{}", "{$pop: {a: -1}}", "",
       R"({a: [1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, o: {p: 1}, d: 0.0})",
       R"({updatedFields: {a: [1, 2]}, removedFields: [], truncatedArrays: []})"},
      {"$pull of a document", "update", "{}", "{$pull: {s: {k: 2}}}", "",
       R"({a: [3, 1, 2], s: [{k: 1, v: "y"}], n: 5, o: {p: 1}, d: 0.0})",
       R"({updatedFields: {s: [{k: 1, v: "y"}]}, removedFields: [], truncatedArrays: []})"},
      {"$rename into a sub-document", "update", "{}", R"({$rename: {n: "o.r"}})", "",
       R"({a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], o: {p: 1, r: 5}, d: 0.0})",
       R"({updatedFields: {o.r: 5}, removedFields: ["n"], truncatedArrays: []})"},
      {"$unset and $set below", "update", "{}", R"({$unset: {o.p: ""}, $set: {o.q: [1]}})", "",
       R"({a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, o: {q: [1]}, d: 0.0})",
       R"({updatedFields: {o.q: [1]}, removedFields: ["o.p"], truncatedArrays: []})"},
      {"$mul to negative zero", "update", "{}", "{$mul: {d: -1, n: 2L}}", "",
       R"({a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 10L, o: {p: 1}, d: -0.0})",
       R"({updatedFields: {n: 10L, d: -0.0}, removedFields: [], truncatedArrays: []})"},
      {"$inc through $[]", "update", "{}", R"({$inc: {"a.$[]": 1}})", "",
       R"({a: [4, 2, 3], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, o: {p: 1}, d: 0.0})",
       R"({updatedFields: {a.0: 4, a.1: 2, a.2: 3}, removedFields: [], truncatedArrays: []})"},
      {"$set through $[<id>]", "update", "{}", R"({$set: {"s.$[e].w": true}})",
       R"([{e.k: {$lt: 2}}])",
       R"({a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y", w: true}], n: 5, o: {p: 1}, d: 0.0})",
       R"({updatedFields: {s.1.w: true}, removedFields: [], truncatedArrays: []})"},
      {"positional $ in findAndModify", "findAndModify", "{s.k: 1}", R"({$set: {s.$.v: "z"}})", "",
       R"({a: [3, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "z"}], n: 5, o: {p: 1}, d: 0.0})",
       R"({updatedFields: {s.1.v: "z"}, removedFields: [], truncatedArrays: []})"},
      {"$addToSet in bulkWrite", "bulkWrite", "{}", "{$addToSet: {a: {$each: [1, 9]}}}", "",
       R"({a: [3, 1, 2, 9], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, o: {p: 1}, d: 0.0})",
       R"({updatedFields: {a.3: 9}, removedFields: [], truncatedArrays: []})"},
      {"$push with $sort and $slice", "update", "{}",
       "{$push: {a: {$each: [0], $sort: 1, $slice: 3}}}", "",
       R"({a: [0, 1, 2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, o: {p: 1}, d: 0.0})",
       R"({updatedFields: {a: [0, 1, 2]}, removedFields: [], truncatedArrays: []})"},
      {"$pullAll, $bit, $min and $max", "update", "{}",
       "{$pullAll: {a: [1, 3]}, $bit: {n: {or: 2}}, $min: {o.p: 0}, $max: {o.m: 4}}", "",
       R"({a: [2], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 7, o: {p: 0, m: 4}, d: 0.0})",
       R"({updatedFields: {a: [2], n: 7, o.p: 0, o.m: 4}, removedFields: [],
           truncatedArrays: []})"},
      {"a pipeline's delta is the diff of the versions", "update", "{}",
       R"([{$set: {a: [1], o: {p: 1, z: 2}}}])", "",
       R"({a: [1], s: [{k: 2, v: "x"}, {k: 1, v: "y"}], n: 5, o: {p: 1, z: 2}, d: 0.0})",
       R"({updatedFields: {a.0: 1, o.z: 2}, removedFields: [],
           truncatedArrays: [{field: "a", newSize: 1}]})"},
      {"$currentDate and $setOnInsert of an update", "update", "{}",
       R"({$currentDate: {o.at: {$type: "timestamp"}, t: true}, $setOnInsert: {x: 1}})", "", "",
       ""},
  };
  // Both streams must be open before the first write, since a stream reports what happens after it
  // was opened. They watch the same writes and differ in how an update is described.
  const int64_t plain = Watch(Document());
  const int64_t raw = Watch(D({{"showRawUpdateDescription", Value::Bool(true)}}));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The case's index doubles as its _id, which links the stored document and both events back to
    // the case.
    const int32_t id = static_cast<int32_t>(i);
    Run("db", D({{"insert", S("c")}, {"documents", Arr({Value::Doc(WithId(id, base))})}}));
    // The _id pins the query to this case's document; the positional case adds s.k, giving {_id:
    // 8, s.k: 1}, because $ needs an array condition to match.
    Document q = WithId(id, JD(c.query));
    // Parsed as a value, not a document, because a pipeline update is an array.
    Value u = J(c.update);
    std::string command = c.command;
    if (command == "update") {
      Document statement = D({{"q", Value::Doc(q)}, {"u", u}});
      if (*c.filters) statement.Append("arrayFilters", J(c.filters));
      Document r =
          Run("db", D({{"update", S("c")}, {"updates", Arr({Value::Doc(std::move(statement))})}}));
      EXPECT_EQ(r.Get("nModified")->num, 1);
    } else if (command == "findAndModify") {
      Run("db", D({{"findAndModify", S("c")}, {"query", Value::Doc(q)}, {"update", u}}));
    } else {
      // bulkWrite runs against admin and names its collections in nsInfo; the 0 is an index into
      // that list. Failures of single operations are counted in nErrors, which Run does not look
      // at.
      Document op = D({{"update", I(0)}, {"filter", Value::Doc(q)}, {"updateMods", u}});
      Document r = Run("admin", D({{"bulkWrite", I(1)},
                                   {"ops", Arr({Value::Doc(std::move(op))})},
                                   {"nsInfo", Arr({Obj({{"ns", S("db.c")}})})}}));
      EXPECT_EQ(r.Get("nErrors")->num, 0) << ToDebugString(Value::Doc(r));
    }
  }
  std::map<int32_t, Document> described = UpdateEvents(plain);
  std::map<int32_t, Document> deltas = UpdateEvents(raw);
  // Sorting by _id puts case i at position i, and the batch size exceeds the number of cases, so
  // the first batch holds all the documents.
  Document found =
      Run("db", D({{"find", S("c")}, {"sort", Obj({{"_id", I(1)}})}, {"batchSize", I(100)}}));
  std::vector<const Value*> stored = found.Get("cursor")->doc.Get("firstBatch")->Items();
  // Fatal, because the loop below indexes stored by case number.
  ASSERT_EQ(stored.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const int32_t id = static_cast<int32_t>(i);
    const Document& now = stored[i]->doc;
    if (*c.want) {
      EXPECT_EQ(ToDebugString(Value::Doc(now)), ToDebugString(Value::Doc(WithId(id, JD(c.want)))));
    }
    // Checked before the lookups because operator[] on a map would insert an empty document for a
    // missing id and the Get calls after it would return null. It also shows that findAndModify,
    // whose reply is not examined above, did change its document.
    ASSERT_EQ(described.count(id), 1u);
    ASSERT_EQ(deltas.count(id), 1u);
    const Document& event = described[id];
    EXPECT_EQ(event.Get("rawUpdateDescription"), nullptr);
    if (*c.description) {
      // Comparing printed text makes the order of the fields count as well as their values.
      EXPECT_EQ(ToDebugString(*event.Get("updateDescription")), ToDebugString(J(c.description)));
    }
    const Value* delta = deltas[id].Get("rawUpdateDescription");
    ASSERT_NE(delta, nullptr);
    EXPECT_EQ(deltas[id].Get("updateDescription"), nullptr);
    // Replays the delta on the document as it was inserted. Comparing encoded bytes also catches
    // what a numeric comparison would miss: 10 stored as int32 instead of int64, or 0.0 instead of
    // -0.0.
    base::Result<Document> replayed = ApplyDeltaUpdate(WithId(id, base), *delta);
    ASSERT_TRUE(replayed) << replayed.error().Message();
    EXPECT_EQ(EncodeDocument(*replayed), EncodeDocument(now))
        << ToDebugString(*delta) << " gives " << ToDebugString(Value::Doc(*replayed));
  }
}

// An update that changes nothing ($pull of what is not there, $addToSet of what is) stores
// nothing and makes no event.
TEST_F(UpdateEventsTest, NoOpOperatorsMakeNoEvent) {
  const int64_t plain = Watch(Document());
  Run("db", D({{"insert", S("c")}, {"documents", Arr({Value::Doc(JD("{_id: 1, a: [1, 2]}"))})}}));
  // 5 is not in a, 2 already is, b and zz do not exist, and [1, 2] already sorts above [0] because
  // 1 > 0. As nothing changes, all the updates can share one document.
  for (const char* u : {"{$pull: {a: 5}}", "{$addToSet: {a: 2}}", "{$pop: {b: 1}}",
                        R"({$rename: {zz: "yy"}})", "{$max: {a: [0]}}"}) {
    SCOPED_TRACE(u);
    Document r =
        Run("db", D({{"update", S("c")},
                     {"updates", Arr({Obj({{"q", Obj({{"_id", I(1)}})}, {"u", J(u)}})})}}));
    // The document was matched but not modified, which tells a no-op from a query that found
    // nothing.
    EXPECT_EQ(r.Get("n")->num, 1);
    EXPECT_EQ(r.Get("nModified")->num, 0);
  }
  EXPECT_TRUE(UpdateEvents(plain).empty());
}

}  // namespace update_events_test
}  // namespace testcluster
