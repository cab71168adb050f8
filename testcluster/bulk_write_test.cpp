// The client bulkWrite command over a real socket, its "ops" and "nsInfo" sent as document
// sequences the way clients send them; and array filters through every command that takes them.

#include <gtest/gtest.h>

#include "testcluster/core/values_for_test.h"
#include "testcluster/log_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/replies_for_test.h"
#include "testcluster/server.h"

namespace testcluster {
namespace bulk_write_test {

// Sends bulkWrite and related commands to a server and checks both what the reply says and what
// the collections hold afterwards. The fixture opens one connection; Bulk() builds the message by
// hand and reads its reply, while Run() sends ordinary commands. Tests compare the counters at the
// top of the reply and the per-operation entries in its cursor, then read the data back with
// All(). A reply or entry without a code counts as 0, meaning success.
int32_t Code(const Document& r) {
  const Value* c = r.Get("code");
  return c != nullptr ? static_cast<int32_t>(c->num) : 0;
}

int64_t Num(const Document& r, std::string_view key) {
  const Value* v = r.Get(key);
  // A missing counter gives -1, so it can't pass for a real 0, for instance where nErrors must be
  // 0.
  return v != nullptr ? v->num : -1;
}

class BulkWriteTest : public ::testing::Test {
 protected:
  void Start(int32_t max_wire_version) {
    ServerOptions o;
    o.repl_set = "rs0";
    o.max_wire_version = max_wire_version;
    o.log = log_.log();
    auto s = Server::Start(o);
    ASSERT_TRUE(s) << s.error().Message();
    server_ = std::move(*s);
    auto c = RawClient::Connect(server_->port());
    ASSERT_TRUE(c) << c.error().Message();
    client_.emplace(std::move(*c));
  }
  // At wire version 25 the server knows bulkWrite; the last test shows 24 refusing it.
  void SetUp() override { Start(25); }

  Document Run(std::string_view db, Document cmd) {
    base::Result<Document> r = client_->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Document();
  }

  // bulkWrite with ops and nsInfo as document sequences and `extra` in the body.
  Document Bulk(const std::vector<Value>& ops, const std::vector<std::string>& namespaces,
                Document extra = {}, std::string_view db = "admin") {
    // The command name has to be the first field of the body, so it goes in before the extra
    // fields.
    Document body;
    body.Append("bulkWrite", I(1));
    for (Field& f : extra.fields()) body.Append(f.key, std::move(f.value));
    // An OP_MSG names its database inside the body, and this message is built without Command(),
    // so $db is added here.
    body.Append("$db", S(db));
    std::vector<std::vector<uint8_t>> bytes;
    // Both sequences are sent even when one is empty, which is how the "no operations" case
    // reaches the server.
    std::vector<DocumentSequence> sequences(2);
    sequences[0].identifier = "ops";
    sequences[1].identifier = "nsInfo";
    for (const Value& op : ops) bytes.push_back(EncodeDocument(op.doc));
    for (const std::string& ns : namespaces) bytes.push_back(EncodeDocument(D({{"ns", S(ns)}})));
    for (size_t i = 0; i < bytes.size(); ++i) {
      // bytes holds the operations first and the namespaces after them. With 3 operations and 1
      // namespace, indexes 0 to 2 go to "ops" and index 3 to "nsInfo".
      sequences[i < ops.size() ? 0 : 1].documents.push_back(bytes[i]);
    }
    std::vector<uint8_t> body_bytes = EncodeDocument(body);
    EXPECT_FALSE(client_->Write(BuildOpMsg(7, 0, 0, body_bytes, sequences)));
    base::Result<std::vector<uint8_t>> reply = client_->Read();
    EXPECT_TRUE(reply) << reply.error().Message();
    return reply ? Body(*reply) : Document();
  }

  static std::string Entries(const Document& reply) {
    return ToDebugString(*reply.Get("cursor")->doc.Get("firstBatch"));
  }
  // Reads only the first batch, enough for the few documents these tests leave. The result is
  // compared as text, so field order and document order count.
  std::string All(std::string_view db, std::string_view coll) {
    Document r = Run(db, D({{"find", S(coll)}}));
    return ToDebugString(*r.Get("cursor")->doc.Get("firstBatch"));
  }

  // Declared before server_ and so destroyed after it: the server is given this log in Start() and
  // must not outlive it.
  CapturedLog log_;
  std::unique_ptr<Server> server_;
  std::optional<RawClient> client_;
};

// ns is an index into the namespaces passed to Bulk(), not a name. The document holds just its
// _id, so repeating an id in one namespace causes a duplicate key.
Value InsertOp(int32_t ns, int32_t id) {
  return Obj({{"insert", I(ns)}, {"document", Obj({{"_id", I(id)}})}});
}

TEST_F(BulkWriteTest, WritesTwoNamespacesAndReportsTheErrorsOfBoth) {
  // Index 0 is db.a and index 1 is other.b. Order matters: the insert of _id 1 into db.a comes
  // before its duplicate and before the delete that removes it.
  std::vector<Value> ops = {
      InsertOp(0, 1),
      InsertOp(0, 1),  // duplicate in db.a
      InsertOp(1, 1),
      Obj({{"update", I(1)},
           {"filter", Obj({{"_id", I(1)}})},
           {"updateMods", Obj({{"$set", Obj({{"x", I(5)}})}})}}),
      Obj({{"update", I(1)}, {"filter", Obj({})}, {"updateMods", Obj({{"$bogus", Obj({})}})}}),
      Obj({{"update", I(0)},
           {"filter", Obj({{"_id", I(9)}})},
           {"updateMods", Obj({{"$set", Obj({{"y", I(1)}})}})},
           {"upsert", Value::Bool(true)}}),
      Obj({{"delete", I(0)}, {"filter", Obj({{"_id", I(1)}})}}),
      Obj({{"delete", I(1)}, {"filter", Obj({})}, {"hint", S("nope_1")}}),  // unknown hint
  };
  // Unordered, so the operations after the duplicate at index 1 still run and all eight get an
  // entry.
  Document r = Bulk(ops, {"db.a", "other.b"}, D({{"ordered", Value::Bool(false)}}));
  ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(r));
  // The failures are index 1 (duplicate), 4 (unknown modifier) and 7 (unknown hint).
  EXPECT_EQ(Num(r, "nErrors"), 3);
  EXPECT_EQ(Num(r, "nInserted"), 2);
  // Only the $set on other.b matches a document. The upsert matches none and is counted in
  // nUpserted instead.
  EXPECT_EQ(Num(r, "nMatched"), 1);
  EXPECT_EQ(Num(r, "nModified"), 1);
  EXPECT_EQ(Num(r, "nUpserted"), 1);
  EXPECT_EQ(Num(r, "nDeleted"), 1);
  const Document& cursor = r.Get("cursor")->doc;
  EXPECT_EQ(cursor.Get("ns")->str, "admin.$cmd.bulkWrite");
  EXPECT_EQ(cursor.Get("id")->num, 0);
  std::vector<const Value*> entries = cursor.Get("firstBatch")->Items();
  ASSERT_EQ(entries.size(), ops.size()) << Entries(r);
  struct Want {
    double ok;
    int32_t code;
    int64_t n;
  };
  // One row per operation, in order. The upsert at index 5 has n 1 although it adds nothing to
  // nMatched.
  const Want want[] = {{1, 0, 1}, {0, 11000, 0}, {1, 0, 1}, {1, 0, 1},
                       {0, 9, 0}, {1, 0, 1},     {1, 0, 1}, {0, 2, 0}};
  for (size_t i = 0; i < entries.size(); ++i) {
    const Document& e = entries[i]->doc;
    SCOPED_TRACE(ToDebugString(*entries[i]));
    EXPECT_EQ(e.Get("idx")->num, static_cast<int64_t>(i));
    EXPECT_EQ(e.Get("ok")->AsDouble(), want[i].ok);
    EXPECT_EQ(Code(e), want[i].code);
    EXPECT_EQ(Num(e, "n"), want[i].n);
    if (want[i].ok == 0) {
      EXPECT_NE(e.Get("errmsg"), nullptr);
    }
  }
  EXPECT_NE(entries[1]->doc.Get("keyValue"), nullptr);  // a duplicate names its key
  EXPECT_EQ(ToDebugString(*entries[5]->doc.Get("upserted")), "{ _id: 9 }");
  EXPECT_EQ(Num(entries[3]->doc, "nModified"), 1);
  // _id 1 was inserted and deleted again, which leaves the upserted document.
  EXPECT_EQ(All("db", "a"), "[ { _id: 9, y: 1 } ]");
  EXPECT_EQ(All("other", "b"), "[ { _id: 1, x: 5 } ]");
}

TEST_F(BulkWriteTest, OrderedStopsAtTheFirstErrorAndErrorsOnlyListsOnlyErrors) {
  // The second insert fails, and since "ordered" is not given the run stops there, so _id 2 is
  // never written.
  std::vector<Value> ops = {InsertOp(0, 1), InsertOp(0, 1), InsertOp(0, 2)};
  Document r = Bulk(ops, {"db.a"}, D({{"errorsOnly", Value::Bool(true)}}));
  EXPECT_EQ(Num(r, "nInserted"), 1);
  EXPECT_EQ(Num(r, "nErrors"), 1);
  std::vector<const Value*> entries = r.Get("cursor")->doc.Get("firstBatch")->Items();
  ASSERT_EQ(entries.size(), 1u) << Entries(r);
  // idx is the position in the operations sent, not in the batch: the only entry listed still says
  // 1.
  EXPECT_EQ(entries[0]->doc.Get("idx")->num, 1);
  EXPECT_EQ(All("db", "a"), "[ { _id: 1 } ]");
}

TEST_F(BulkWriteTest, MultiUpdatesAndDeletesAndTheCursorGoesOnWithGetMore) {
  // The $inc gives all three documents v: 1, the update sorted by _id descending changes only _id
  // 3, and the delete then removes _id 1 and 2.
  std::vector<Value> ops = {
      InsertOp(0, 1),
      InsertOp(0, 2),
      InsertOp(0, 3),
      Obj({{"update", I(0)},
           {"filter", Obj({})},
           {"updateMods", Obj({{"$inc", Obj({{"v", I(1)}})}})},
           {"multi", Value::Bool(true)}}),
      Obj({{"update", I(0)},
           {"filter", Obj({})},
           {"updateMods", Obj({{"$set", Obj({{"first", Value::Bool(true)}})}})},
           {"sort", Obj({{"_id", I(-1)}})}}),
      Obj({{"delete", I(0)},
           {"filter", Obj({{"_id", Obj({{"$lt", I(3)}})}})},
           {"multi", Value::Bool(true)}}),
  };
  // Six entries with a batch size of 2 leave four for getMore. No operation uses the variable x;
  // let, comment and bypassDocumentValidation only have to be accepted.
  Document r = Bulk(ops, {"db.a"},
                    D({{"cursor", Obj({{"batchSize", I(2)}})},
                       {"let", Obj({{"x", I(1)}})},
                       {"comment", S("why")},
                       {"bypassDocumentValidation", Value::Bool(true)}}));
  ASSERT_EQ(r.Get("ok")->AsDouble(), 1) << ToDebugString(Value::Doc(r));
  // Three from the multi update and one from the sorted update.
  EXPECT_EQ(Num(r, "nMatched"), 4);
  EXPECT_EQ(Num(r, "nModified"), 4);
  EXPECT_EQ(Num(r, "nDeleted"), 2);
  const Document& cursor = r.Get("cursor")->doc;
  ASSERT_EQ(cursor.Get("firstBatch")->Items().size(), 2u);
  int64_t id = cursor.Get("id")->num;
  // A nonzero id means entries are left to fetch; the first test gets 0 because everything fits in
  // one batch.
  ASSERT_NE(id, 0);
  Document more =
      Run("admin", D({{"getMore", Value::Int64(id)}, {"collection", S("$cmd.bulkWrite")}}));
  std::vector<const Value*> rest = more.Get("cursor")->doc.Get("nextBatch")->Items();
  ASSERT_EQ(rest.size(), 4u) << ToDebugString(Value::Doc(more));
  // The first batch took indexes 0 and 1, so rest[1] is operation 3 and rest[3] is operation 5.
  EXPECT_EQ(Num(rest[1]->doc, "n"), 3);  // the multi update
  EXPECT_EQ(Num(rest[3]->doc, "n"), 2);  // the multi delete
  EXPECT_EQ(All("db", "a"), "[ { _id: 3, v: 1, first: true } ]");
}

TEST_F(BulkWriteTest, MalformedCommandsFailWhole) {
  struct Case {
    const char* name;
    std::vector<Value> ops;
    std::vector<std::string> namespaces;
    std::string db;
    int32_t code;
  };
  // Several rows pair the mistake with an insert that could run by itself, such as the valid first
  // operation before the bad index. Had the server begun writing before checking the whole
  // command, db.a would not be empty at the end.
  const Case cases[] = {
      {"not on admin", {InsertOp(0, 1)}, {"db.a"}, "db", 13},
      {"nsInfo index out of range", {InsertOp(0, 1), InsertOp(1, 2)}, {"db.a"}, "admin", 2},
      {"unknown operation", {Obj({{"replace", I(0)}})}, {"db.a"}, "admin", 9},
      {"unknown entry field",
       {Obj({{"insert", I(0)}, {"document", Obj({})}, {"x", I(1)}})},
       {"db.a"},
       "admin",
       40415},
      {"no operations", {}, {"db.a"}, "admin", 16},
      {"namespace without a collection", {InsertOp(0, 1)}, {"db"}, "admin", 73},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document r = Bulk(c.ops, c.namespaces, {}, c.db);
    // The command itself fails here. When single operations fail, as in the first test, the
    // top-level ok stays 1 and the errors are in the entries.
    EXPECT_EQ(r.Get("ok")->AsDouble(), 0);
    EXPECT_EQ(Code(r), c.code) << ToDebugString(Value::Doc(r));
  }
  EXPECT_EQ(All("db", "a"), "[]");  // nothing ran
}

TEST_F(BulkWriteTest, RetriedBulkWriteIsAnsweredFromItsFirstReply) {
  uint8_t uuid[16] = {1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  // The session id and transaction number together identify the write, so sending both again marks
  // the second call as a retry.
  Document session =
      D({{"lsid", Obj({{"id", Value::Binary(4, uuid)}})}, {"txnNumber", Value::Int64(1)}});
  Document first = Bulk({InsertOp(0, 1), InsertOp(1, 1)}, {"db.a", "db.b"}, session);
  Document again = Bulk({InsertOp(0, 1), InsertOp(1, 1)}, {"db.a", "db.b"}, session);
  EXPECT_EQ(Num(first, "nInserted"), 2);
  // Running the inserts again would hit the duplicate _id 1 and give nInserted 0 with one error.
  // Seeing 2 and no errors shows that the first outcome was returned.
  EXPECT_EQ(Num(again, "nInserted"), 2);
  EXPECT_EQ(Num(again, "nErrors"), 0);
  EXPECT_EQ(All("db", "a"), "[ { _id: 1 } ]");
  EXPECT_EQ(All("db", "b"), "[ { _id: 1 } ]");
}

// The same array filters through the three commands that take them.
TEST_F(BulkWriteTest, ArrayFiltersInUpdateFindAndModifyAndBulkWrite) {
  Run("db", D({{"insert", S("a")},
               {"documents", Arr({Obj({{"_id", I(1)}, {"v", Arr({I(1), I(5), I(9)})}})})}}));
  // x stands for the array elements that are at least 5. The first update therefore turns [1, 5,
  // 9] into [1, 6, 10], and nModified counts the one document, not the two elements.
  Value filters = Arr({Obj({{"x", Obj({{"$gte", I(5)}})}})});
  Document r = Run("db", D({{"update", S("a")},
                            {"updates", Arr({Obj({{"q", Obj({})},
                                                  {"u", Obj({{"$inc", Obj({{"v.$[x]", I(1)}})}})},
                                                  {"arrayFilters", filters}})})}}));
  EXPECT_EQ(Num(r, "nModified"), 1) << ToDebugString(Value::Doc(r));
  // v.$[] alone would set every element of v to 0, but the missing w makes the whole update fail.
  // The next result proves that v was left alone.
  r = Run("db", D({{"findAndModify", S("a")},
                   {"query", Obj({})},
                   {"update", Obj({{"$set", Obj({{"v.$[]", I(0)}, {"w.$[x]", I(0)}})}})},
                   {"arrayFilters", filters},
                   {"new", Value::Bool(true)}}));
  EXPECT_EQ(Code(r), 2) << ToDebugString(Value::Doc(r));  // w is missing
  r = Run("db", D({{"findAndModify", S("a")},
                   {"query", Obj({})},
                   {"update", Obj({{"$inc", Obj({{"v.$[x]", I(100)}})}})},
                   {"arrayFilters", filters},
                   {"new", Value::Bool(true)}}));
  // 6 + 100 and 10 + 100; the 1 does not pass the filter.
  EXPECT_EQ(ToDebugString(*r.Get("value")), "{ _id: 1, v: [ 1, 106, 110 ] }");
  // Only 110 is above 108, so the first operation changes just the last element. The second uses
  // an identifier without a filter and must fail without touching v.
  r = Bulk({Obj({{"update", I(0)},
                 {"filter", Obj({})},
                 {"updateMods", Obj({{"$set", Obj({{"v.$[big]", I(-1)}})}})},
                 {"arrayFilters", Arr({Obj({{"big", Obj({{"$gt", I(108)}})}})})}}),
            Obj({{"update", I(0)},
                 {"filter", Obj({})},
                 {"updateMods", Obj({{"$set", Obj({{"v.$[nope]", I(-1)}})}})}})},
           {"db.a"}, D({{"ordered", Value::Bool(false)}}));
  EXPECT_EQ(Num(r, "nModified"), 1);
  EXPECT_EQ(Num(r, "nErrors"), 1);  // no filter for "nope"
  EXPECT_EQ(All("db", "a"), "[ { _id: 1, v: [ 1, 106, -1 ] } ]");
}

// Stands outside the fixture because SetUp() there always starts a server at version 25.
TEST(BulkWriteVersionTest, IsUnknownBelowWireVersion25) {
  ServerOptions o;
  o.max_wire_version = 24;
  auto s = Server::Start(o);
  ASSERT_TRUE(s) << s.error().Message();
  auto c = RawClient::Connect((*s)->port());
  ASSERT_TRUE(c);
  // Plain arrays in the body are enough here, since the command is refused as unknown.
  base::Result<Document> r = c->Command("admin", D({{"bulkWrite", I(1)},
                                                    {"ops", Arr({InsertOp(0, 1)})},
                                                    {"nsInfo", Arr({Obj({{"ns", S("db.a")}})})}}));
  // The exchange itself succeeds; the refusal arrives as an error code inside the reply.
  ASSERT_TRUE(r);
  EXPECT_EQ(Code(*r), 59) << ToDebugString(Value::Doc(*r));
}

}  // namespace bulk_write_test
}  // namespace testcluster
