// The collection write calls against the test cluster: the ids an insert reports after write
// errors, unacknowledged writes, writes inside transactions, retries, upsert counts, the result a
// failed call still returns, argument errors, and inserts split by the server's limits.

#include <gtest/gtest.h>

#include "base/reflect/value.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/errors.h"
#include "quarro-driver/quarro/session.h"

namespace quarro {
namespace collection_write_test {

using testing::Bytes;
using testing::Sent;
namespace bc = bsoncore;
namespace tc = testcluster;
using tc::Arr;
using tc::I;
using tc::Obj;
using tc::S;

// Temporaries such as V(ID(1)) last until the end of the full expression, and so outlive the call
// they are passed to. A Value kept in a variable would need a named object behind it.
template <class T>
base::reflect::Value V(const T& v) {
  return base::reflect::Value::OfConst(v);
}
bson::D Doc(std::initializer_list<bson::E> elems) { return bson::D(elems); }
bson::D ID(int32_t id) { return Doc({{"_id", id}}); }

std::shared_ptr<const writeconcern::WriteConcern> W(int64_t w) {
  return std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{.W = w, .Journal = std::nullopt});
}

// This fixture has the same name as the class under test and hides it inside the tests, which is
// why the handles are spelled quarro::Collection.
class Collection : public testing::ClientFixture {
 protected:
  // A standalone, or a one-member replica set "rs", with the given server limits.
  void StartWith(bool repl_set, tc::ServerOptions server = {},
                 std::shared_ptr<options::ClientOptions> extra = nullptr, bool monitored = true) {
    tc::ClusterOptions o;
    o.server = std::move(server);
    if (repl_set) {
      o.repl_set = "rs";
      o.members.resize(1);
    }
    auto c = tc::Cluster::Start(std::move(o));
    // A failed ASSERT leaves only this helper, not the test that called it; the test then goes on
    // without a usable client_.
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    std::string uri = "quarrodb://" + cluster_->MemberAddresses()[0] + "/";
    // The name must equal the repl_set given to the cluster above, or the client does not accept
    // the member.
    if (repl_set) uri += "?replicaSet=rs";
    auto co = options::Client();
    co->ApplyURI(uri);
    // Without the monitor recorder_ sees no commands, so a test that passes false cannot count
    // what was sent.
    if (monitored) co->SetMonitor(recorder_.monitor());
    auto client = Client::Connect({co, extra});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
  }

  // Gives a new handle on db.c with each call. StoredIDs reads the same namespace, so both must
  // change together.
  quarro::Collection Coll(quarro::Collection::Builders opts = {}) {
    return client_->Database("db").Collection("c", std::move(opts));
  }

  // The stored _id values of db.c (int32 ids), in _id order.
  std::vector<int64_t> StoredIDs() {
    // Reads through a raw command rather than through the collection calls, so what is stored is
    // checked independently of the code under test.
    auto raw = Raw();
    if (!raw) return {};
    auto r = raw->Command("db", tc::D({{"find", S("c")}, {"sort", Obj({{"_id", I(1)}})}}));
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    std::vector<int64_t> ids;
    // Only the first batch is read and no getMore follows. The tests store at most ten documents,
    // which fit in it.
    const tc::Value* batch = r->Get("cursor")->doc.Get("firstBatch");
    for (const tc::Value* d : batch->Items()) {
      int64_t id = -1;
      d->doc.Get("_id")->AsInt64(&id);
      ids.push_back(id);
    }
    return ids;
  }

  // Arms the server's failCommand fail point for one command name. With times 1 it fires once, so
  // a retry of the same command goes through. `data_extra` says how to fail: closing the
  // connection, or adding a write concern error to the reply.
  void FailNext(const char* command, tc::Document data_extra) {
    tc::Document data = tc::D({{"failCommands", Arr({S(command)})}});
    for (tc::Field& f : data_extra.fields()) data.Append(f.key, f.value);
    Admin(tc::D({{"configureFailPoint", S("failCommand")},
                 {"mode", Obj({{"times", I(1)}})},
                 {"data", tc::Value::Doc(std::move(data))}}));
  }

  // Looks at top-level fields only, which is where lsid, txnNumber and writeConcern stand in a
  // command.
  static bool Has(const Sent& s, std::string_view key) {
    return bc::Document(s.command).LookupErr(key).has_value();
  }
  // Accepts both integer widths, since an id may be held as either. The -1 for everything else is
  // distinct from the ids in these tests, none of which is negative.
  static int64_t IntIDOf(const bson::Value& v) {
    if (const auto* i = v.As<int32_t>()) return *i;
    if (const auto* l = v.As<int64_t>()) return *l;
    return -1;
  }
};

TEST_F(Collection, InsertOneReportsTheIDAndSendsItFirst) {
  StartWith(false);
  // The document has no _id, so the driver must generate an ObjectID and report the same one it
  // sends.
  auto fresh = Coll().InsertOne(base::Context(), V(Doc({{"a", int32_t{1}}})));
  ASSERT_FALSE(fresh.err) << fresh.err.Message();
  ASSERT_TRUE(fresh.result);
  const auto* oid = fresh.result->InsertedID.As<bson::ObjectID>();
  ASSERT_NE(oid, nullptr);
  EXPECT_TRUE(fresh.result->Acknowledged);
  const std::vector<Sent> sent = recorder_.Named("insert");
  ASSERT_EQ(sent.size(), 1u);
  // Read from the recorded command: "a" was the document's only field, and yet _id must stand
  // before it.
  auto first = bc::Document(sent[0].command).Lookup("documents").Array().Index(0).Document();
  EXPECT_EQ(first.Index(0).Key(), "_id");
  // Viewed as its twelve bytes, to compare with what the lower-level reader returns.
  const std::array<uint8_t, 12>& want = *oid;
  EXPECT_EQ(first.Index(0).Value().ObjectID(), want);

  auto given = Coll().InsertOne(base::Context(), V(ID(7)));
  ASSERT_FALSE(given.err) << given.err.Message();
  EXPECT_EQ(IntIDOf(given.result->InsertedID), 7);
}

// The ids of documents that failed are left out; an ordered insert stops at its first failure.
TEST_F(Collection, InsertManyIDsAfterWriteErrors) {
  struct Case {
    const char* name;
    bool ordered;
    std::vector<int32_t> existing;
    std::vector<int64_t> ids;
    std::vector<int64_t> error_indexes;
  };
  // Ids 0 to 4 are inserted over the existing ones. Unordered, 1 and 3 collide and 0, 2 and 4 go
  // in. Ordered, 2 collides, only 0 and 1 go in, and 3 and 4 are never attempted.
  const Case cases[] = {
      {"unordered, errors at 1 and 3", false, {1, 3}, {0, 2, 4}, {1, 3}},
      {"ordered, error at 2", true, {2}, {0, 1}, {2}},
  };
  StartWith(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty collection; documents left from the previous one would add
    // collisions.
    ASSERT_FALSE(client_->Database("db").Drop(base::Context()));
    for (int32_t id : c.existing) ASSERT_FALSE(Coll().InsertOne(base::Context(), V(ID(id))).err);
    const std::vector<bson::D> docs{ID(0), ID(1), ID(2), ID(3), ID(4)};
    auto opts = options::InsertMany().SetOrdered(c.ordered);
    auto res = Coll().InsertMany(base::Context(), docs, {&opts});
    // The result must be there although the call also returns an error.
    ASSERT_TRUE(res.result);
    std::vector<int64_t> ids;
    for (const bson::Value& v : res.result->InsertedIDs) ids.push_back(IntIDOf(v));
    EXPECT_EQ(ids, c.ids);
    const auto* bwe = base::As<BulkWriteException>(res.err);
    ASSERT_NE(bwe, nullptr) << (res.err ? res.err.Message() : "no error");
    std::vector<int64_t> indexes;
    for (const BulkWriteError& e : bwe->write_errors) {
      indexes.push_back(e.write_error.index);
      EXPECT_EQ(e.write_error.code, 11000);
      EXPECT_EQ(e.request, nullptr);
    }
    EXPECT_EQ(indexes, c.error_indexes);
    EXPECT_TRUE(IsDuplicateKeyError(res.err));
  }
}

// w 0 sends no session and gives results marked unacknowledged, with no error.
TEST_F(Collection, UnacknowledgedWritesSendNoSession) {
  // A replica set supports sessions and retryable writes, so the absence of lsid and txnNumber
  // below comes from w 0 and not from the kind of server.
  StartWith(true);
  const auto w0 = options::Collection().SetWriteConcern(W(0));
  const quarro::Collection coll = Coll({&w0});
  auto ins = coll.InsertOne(base::Context(), V(ID(1)));
  ASSERT_FALSE(ins.err) << ins.err.Message();
  ASSERT_TRUE(ins.result);
  EXPECT_FALSE(ins.result->Acknowledged);
  auto many = coll.InsertMany(base::Context(), std::vector<bson::D>{ID(2), ID(3)});
  ASSERT_FALSE(many.err) << many.err.Message();
  EXPECT_FALSE(many.result->Acknowledged);
  auto del = coll.DeleteMany(base::Context(), V(bson::D{}));
  ASSERT_FALSE(del.err) << del.err.Message();
  EXPECT_FALSE(del.result->Acknowledged);
  auto upd = coll.UpdateOne(base::Context(), V(ID(9)), V(Doc({{"$set", Doc({{"a", 1}})}})));
  ASSERT_FALSE(upd.err) << upd.err.Message();
  EXPECT_FALSE(upd.result->Acknowledged);
  for (const char* name : {"insert", "delete", "update"}) {
    SCOPED_TRACE(name);
    const std::vector<Sent> sent = recorder_.Named(name);
    ASSERT_FALSE(sent.empty());
    // Each recorded command is checked, so the insert pass covers both InsertOne and InsertMany.
    for (const Sent& s : sent) {
      EXPECT_FALSE(Has(s, "lsid"));
      EXPECT_FALSE(Has(s, "txnNumber"));
    }
  }
}

TEST_F(Collection, NoWriteConcernInsideATransaction) {
  // Transactions need a replica set; a standalone would refuse them.
  StartWith(true);
  auto opts = options::Collection().SetWriteConcern(W(1));
  const quarro::Collection coll = Coll({&opts});
  // Sent outside the transaction for comparison: it shows that this handle's write concern is sent
  // when no transaction is running.
  ASSERT_FALSE(coll.InsertOne(base::Context(), V(ID(1))).err);
  auto session = client_->StartSession();
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_FALSE((*session)->StartTransaction());
  // The session travels in the context, so the calls below join the transaction without an extra
  // argument.
  const base::Context in_txn = NewSessionContext(base::Context(), *session);
  ASSERT_FALSE(coll.InsertOne(in_txn, V(ID(2))).err);
  ASSERT_FALSE(coll.UpdateOne(in_txn, V(ID(2)), V(Doc({{"$set", Doc({{"a", 1}})}}))).err);
  ASSERT_FALSE(coll.DeleteOne(in_txn, V(ID(1))).err);
  ASSERT_FALSE((*session)->CommitTransaction(base::Context()));
  (*session)->EndSession(base::Context());

  const std::vector<Sent> inserts = recorder_.Named("insert");
  ASSERT_EQ(inserts.size(), 2u);
  // inserts[0] is the one from before the transaction and inserts[1] the one inside it.
  EXPECT_TRUE(Has(inserts[0], "writeConcern"));
  EXPECT_FALSE(Has(inserts[1], "writeConcern"));
  EXPECT_TRUE(Has(inserts[1], "txnNumber"));
  EXPECT_FALSE(Has(recorder_.Named("update").at(0), "writeConcern"));
  EXPECT_FALSE(Has(recorder_.Named("delete").at(0), "writeConcern"));
  // Document 1 was deleted and 2 inserted within the transaction, so finding just 2 shows that
  // both changes were committed.
  EXPECT_EQ(StoredIDs(), (std::vector<int64_t>{2}));
}

// A dropped connection is retried once by the single-document calls; the multi-document update
// and delete are never retried.
TEST_F(Collection, RetriesFollowTheCall) {
  StartWith(true);
  using Call = std::function<base::Error(const quarro::Collection&)>;
  const bson::D set = Doc({{"$set", Doc({{"a", 1}})}});
  struct Case {
    const char* name;
    const char* command;
    Call call;
    bool retried;
  };
  // The collection starts empty and most calls match nothing. That does not matter here, since the
  // command is still sent and only the number of attempts and the error are compared.
  const Case cases[] = {
      {"InsertOne", "insert",
       [](const quarro::Collection& c) { return c.InsertOne(base::Context(), V(ID(50))).err; },
       true},
      {"DeleteOne", "delete",
       [](const quarro::Collection& c) { return c.DeleteOne(base::Context(), V(ID(1))).err; },
       true},
      {"UpdateOne", "update",
       [&](const quarro::Collection& c) {
         return c.UpdateOne(base::Context(), V(ID(2)), V(set)).err;
       },
       true},
      {"ReplaceOne", "update",
       [](const quarro::Collection& c) {
         return c.ReplaceOne(base::Context(), V(ID(2)), V(Doc({{"b", 2}}))).err;
       },
       true},
      {"DeleteMany", "delete",
       [](const quarro::Collection& c) { return c.DeleteMany(base::Context(), V(ID(3))).err; },
       false},
      {"UpdateMany", "update",
       [&](const quarro::Collection& c) {
         return c.UpdateMany(base::Context(), V(ID(3)), V(set)).err;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for each case, because several cases share a command name and the counts would add
    // up.
    recorder_.Clear();
    FailNext(c.command, tc::D({{"closeConnection", tc::Value::Bool(true)}}));
    base::Error err = c.call(Coll());
    // The first attempt loses its connection and is still recorded, so a retried call shows two
    // commands and the others one.
    EXPECT_EQ(recorder_.Named(c.command).size(), c.retried ? 2u : 1u);
    if (c.retried) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Without a retry the network error itself reaches the caller, and its label identifies it.
      EXPECT_TRUE(ErrorHasLabel(err, "NetworkError")) << (err ? err.Message() : "no error");
    }
  }
}

// The fail point drops the reply after the insert was applied; the retry is recognised by its
// transaction number and stores nothing twice.
TEST_F(Collection, RetriedInsertAfterALostReplyStoresOneDocument) {
  // Recognising a repeated transaction number needs a replica set.
  StartWith(true);
  Admin(tc::D({{"configureFailPoint", S("onPrimaryTransactionalWrite")},
               {"mode", Obj({{"times", I(1)}})},
               {"data", Obj({{"closeConnection", tc::Value::Bool(true)}})}}));
  auto res = Coll().InsertMany(base::Context(), std::vector<bson::D>{ID(1), ID(2)});
  ASSERT_FALSE(res.err) << res.err.Message();
  EXPECT_EQ(res.result->InsertedIDs.size(), 2u);
  // Two commands with one stored copy of each document show that the insert was really sent again
  // and not applied again. A second application would have failed with duplicate keys.
  EXPECT_EQ(recorder_.Named("insert").size(), 2u);
  EXPECT_EQ(StoredIDs(), (std::vector<int64_t>{1, 2}));
}

TEST_F(Collection, UpdateCounts) {
  StartWith(false);
  ASSERT_FALSE(Coll()
                   .InsertMany(base::Context(), std::vector<bson::D>{Doc({{"_id", 1}, {"g", 1}}),
                                                                     Doc({{"_id", 2}, {"g", 1}}),
                                                                     Doc({{"_id", 3}, {"g", 2}})})
                   .err);
  // Named objects, because the cases pass their addresses and run later, in the loop.
  const auto upsert = options::UpdateOne().SetUpsert(true);
  const auto replace_upsert = options::Replace().SetUpsert(true);
  struct Case {
    const char* name;
    std::function<WriteReturn<UpdateResult>()> call;
    // An upserted_id of -1 means that no upsert is expected and that the result's id must be
    // empty.
    int64_t matched, modified, upserted, upserted_id;
  };
  const bson::D inc = Doc({{"$inc", Doc({{"n", 1}})}});
  // The cases run in order and depend on it: the first upserts document 9 and the second must find
  // it. UpdateMany matches 1 and 2, the two documents with g 1.
  const Case cases[] = {
      {"UpdateOne upserting",
       [&] { return Coll().UpdateOne(base::Context(), V(ID(9)), V(inc), {&upsert}); }, 0, 0, 1, 9},
      {"UpdateOne matching",
       [&] { return Coll().UpdateOne(base::Context(), V(ID(9)), V(inc), {&upsert}); }, 1, 1, 0, -1},
      {"UpdateMany",
       [&] {
         return Coll().UpdateMany(base::Context(), V(Doc({{"g", 1}})), V(inc));
       },
       2, 2, 0, -1},
      {"UpdateByID", [&] { return Coll().UpdateByID(base::Context(), V(int32_t{3}), V(inc)); }, 1,
       1, 0, -1},
      {"ReplaceOne upserting",
       [&] {
         // The replacement has no _id, so the new document takes 10 from the filter.
         return Coll().ReplaceOne(base::Context(), V(ID(10)), V(Doc({{"r", 1}})),
                                  {&replace_upsert});
       },
       0, 0, 1, 10},
      {"ReplaceOne matching nothing",
       [&] {
         return Coll().ReplaceOne(base::Context(), V(ID(11)), V(Doc({{"r", 1}})));
       },
       0, 0, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteReturn<UpdateResult> res = c.call();
    ASSERT_FALSE(res.err) << res.err.Message();
    ASSERT_TRUE(res.result);
    EXPECT_EQ(res.result->MatchedCount, c.matched);
    EXPECT_EQ(res.result->ModifiedCount, c.modified);
    EXPECT_EQ(res.result->UpsertedCount, c.upserted);
    if (c.upserted_id >= 0) {
      EXPECT_EQ(IntIDOf(res.result->UpsertedID), c.upserted_id);
    } else {
      EXPECT_TRUE(res.result->UpsertedID.IsEmpty());
    }
  }
  // Documents 9 and 10 come from the upserts. 11 is absent, because that replacement matched
  // nothing and did not ask for an upsert.
  EXPECT_EQ(StoredIDs(), (std::vector<int64_t>{1, 2, 3, 9, 10}));
  auto del = Coll().DeleteMany(base::Context(), V(Doc({{"g", 1}})));
  ASSERT_FALSE(del.err);
  // The updates only touched n, so documents 1 and 2 still have g 1.
  EXPECT_EQ(del.result->DeletedCount, 2);
  auto del_one = Coll().DeleteOne(base::Context(), V(bson::D{}));
  ASSERT_FALSE(del_one.err);
  // The empty filter matches the three documents left, yet DeleteOne removes a single one.
  EXPECT_EQ(del_one.result->DeletedCount, 1);
}

// A write concern error is a write failure: the multi-document calls keep their result beside
// it, the single-document calls return none.
TEST_F(Collection, WriteConcernErrorKeepsOnlyTheManyResults) {
  StartWith(true);
  ASSERT_FALSE(Coll().InsertMany(base::Context(), std::vector<bson::D>{ID(1), ID(2), ID(3)}).err);
  // Passed as fail point data, this makes the server apply the write and still report a write
  // concern error in its reply.
  const tc::Document wce =
      tc::D({{"writeConcernError", Obj({{"code", I(64)}, {"errmsg", S("waiting timed out")}})}});
  FailNext("delete", wce);
  auto one = Coll().DeleteOne(base::Context(), V(ID(1)));
  // The document was deleted all the same, as the count of the next delete shows; the caller
  // learns of the failure only through the error.
  EXPECT_FALSE(one.result);
  const auto* ex = base::As<WriteException>(one.err);
  ASSERT_NE(ex, nullptr);
  ASSERT_TRUE(ex->write_concern_error);
  EXPECT_EQ(ex->write_concern_error->code, 64);

  FailNext("delete", wce);
  auto many = Coll().DeleteMany(base::Context(), V(bson::D{}));
  ASSERT_TRUE(many.result);
  // Three were stored and DeleteOne removed one despite its error, so two remain to be counted.
  EXPECT_EQ(many.result->DeletedCount, 2);
  EXPECT_NE(base::As<WriteException>(many.err), nullptr);

  FailNext("insert", wce);
  auto ins = Coll().InsertMany(base::Context(), std::vector<bson::D>{ID(5), ID(6)});
  ASSERT_TRUE(ins.result);
  EXPECT_EQ(ins.result->InsertedIDs.size(), 2u);  // a write concern error alone removes nothing
  // The same kind of failure arrives as a bulk-write exception from InsertMany and as a plain
  // WriteException from the deletes.
  const auto* bwe = base::As<BulkWriteException>(ins.err);
  ASSERT_NE(bwe, nullptr);
  EXPECT_TRUE(bwe->write_concern_error);
}

// Arguments are refused before anything is sent.
TEST_F(Collection, ArgumentErrors) {
  StartWith(false);
  const bson::D set = Doc({{"$set", Doc({{"a", 1}})}});
  // A map has no fixed key order, so with two keys it cannot serve as a hint or a sort, where the
  // order matters.
  const bson::M two_keys{{"a", 1}, {"b", 1}};
  const auto hint_map = options::UpdateOne().SetHint(two_keys);
  const auto sort_map = options::UpdateOne().SetSort(two_keys);
  const auto delete_hint_map = options::DeleteOne().SetHint(two_keys);
  const int32_t not_a_list = 5;
  struct Case {
    const char* name;
    std::function<base::Error()> call;
    std::string message;
  };
  const Case cases[] = {
      {"UpdateByID without id",
       [&] { return Coll().UpdateByID(base::Context(), base::reflect::Value(), V(set)).err; },
       "invalid id: value is nil"},
      {"InsertMany of a number",
       [&] { return Coll().InsertMany(base::Context(), V(not_a_list)).err; },
       "invalid documents: must provide a non-empty slice"},
      {"InsertMany of nothing",
       [&] { return Coll().InsertMany(base::Context(), base::reflect::Value()).err; },
       "invalid documents: must provide a non-empty slice"},
      {"InsertMany of an empty list",
       [&] { return Coll().InsertMany(base::Context(), std::vector<bson::D>{}).err; },
       "invalid documents: must provide at least one element in input slice"},
      {"InsertOne without document",
       [&] { return Coll().InsertOne(base::Context(), base::reflect::Value()).err; },
       "document is nil"},
      {"DeleteOne without filter",
       [&] { return Coll().DeleteOne(base::Context(), base::reflect::Value()).err; },
       "document is nil"},
      {"UpdateOne without operators",
       [&] {
         return Coll().UpdateOne(base::Context(), V(ID(1)), V(Doc({{"a", 1}}))).err;
       },
       "update document must contain key beginning with '$'"},
      {"UpdateMany with an empty update",
       [&] { return Coll().UpdateMany(base::Context(), V(ID(1)), V(bson::D{})).err; },
       "update document must have at least one element"},
      {"ReplaceOne with operators",
       [&] { return Coll().ReplaceOne(base::Context(), V(ID(1)), V(set)).err; },
       "replacement document cannot contain keys beginning with '$'"},
      {"UpdateOne hint as a map",
       [&] { return Coll().UpdateOne(base::Context(), V(ID(1)), V(set), {&hint_map}).err; },
       "multi-key map passed in for ordered parameter hint"},
      {"UpdateOne sort as a map",
       [&] { return Coll().UpdateOne(base::Context(), V(ID(1)), V(set), {&sort_map}).err; },
       "multi-key map passed in for ordered parameter sort"},
      {"DeleteOne hint as a map",
       [&] { return Coll().DeleteOne(base::Context(), V(ID(1)), {&delete_hint_map}).err; },
       "multi-key map passed in for ordered parameter hint"},
  };
  // Drops what was recorded before the cases, so the empty checks at the end speak for these calls
  // alone.
  recorder_.Clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.call();
    ASSERT_TRUE(err);
    // The exact text is compared, so a change of wording in any of these errors has to be made
    // here too.
    EXPECT_EQ(err.Message(), c.message);
  }
  // One check after the loop covers all cases: none of the refused calls may have sent its
  // command.
  EXPECT_TRUE(recorder_.Named("insert").empty());
  EXPECT_TRUE(recorder_.Named("update").empty());
  EXPECT_TRUE(recorder_.Named("delete").empty());
}

// The engine splits by the server's batch count and message size; write-error indexes count from
// the start of the whole list.
// Unmonitored, the documents go out from the caller's bytes rather than copied into each
// message; raw documents adjacent in one buffer leave in one piece.
TEST_F(Collection, InsertsSplitByTheServersLimits) {
  struct Case {
    const char* name;
    int32_t max_batch;
    int32_t max_message;
    size_t commands;
    bool monitored;
    bool raw;
  };
  // Ten documents at three per command go as 3, 3, 3 and 1, so four commands. Each document takes
  // 4 + 9 + 410 + 1 = 424 bytes. Two come to 848, and with the command's own fields they do not
  // fit in 1000, so ten commands are expected. The unmonitored cases give their counts but do not
  // check them.
  const Case cases[] = {
      {"by count", 3, 48000000, 4, true, false},
      {"by size", 100000, 1000, 10, true, false},
      {"by count, unmonitored, raw", 3, 48000000, 4, false, true},
      {"by size, unmonitored, raw", 100000, 1000, 10, false, true},
      {"by size, unmonitored", 100000, 1000, 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tc::ServerOptions server;
    server.max_write_batch_size = c.max_batch;
    server.max_message_size_bytes = c.max_message;
    StartWith(false, server, nullptr, c.monitored);
    // This stored document makes the one at index 7 fail as a duplicate in each case.
    ASSERT_FALSE(Coll().InsertOne(base::Context(), V(ID(7))).err);
    // Keeps the insert above out of the command count.
    recorder_.Clear();
    std::vector<bson::D> docs;
    for (int32_t i = 0; i < 10; ++i)
      docs.push_back(Doc({{"_id", i}, {"pad", std::string(400, 'x')}}));
    // The same documents back to back in one buffer.
    auto shared = std::make_shared<std::vector<uint8_t>>();
    std::vector<size_t> starts;
    for (int32_t i = 0; i < 10; ++i) {
      // Offsets are kept rather than pointers, because the buffer may move while it grows.
      starts.push_back(shared->size());
      const int32_t at = bc::AppendDocumentStart(*shared);
      bc::AppendInt32Element(*shared, "_id", i);
      bc::AppendStringElement(*shared, "pad", std::string(400, 'x'));
      ASSERT_FALSE(bc::AppendDocumentEnd(*shared, at));
    }
    // The end of the buffer closes the list, so document i always runs from starts[i] to starts[i
    // + 1]; document 3, for example, covers bytes 1272 to 1696.
    starts.push_back(shared->size());
    std::vector<bson::Raw> raws;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
      // Built only after the buffer has reached its full size, since each Raw points into it. The
      // shared pointer keeps the bytes alive as long as a Raw uses them.
      raws.emplace_back(bson::SharedBytes(
          shared, std::span<const uint8_t>(shared->data() + starts[i], starts[i + 1] - starts[i])));
    }
    // Unordered, so that the batches after the failure are still sent and nine documents succeed.
    auto opts = options::InsertMany().SetOrdered(false);
    auto res = c.raw ? Coll().InsertMany(base::Context(), raws, {&opts})
                     : Coll().InsertMany(base::Context(), docs, {&opts});
    ASSERT_TRUE(res.result);
    EXPECT_EQ(res.result->InsertedIDs.size(), 9u);
    const auto* bwe = base::As<BulkWriteException>(res.err);
    ASSERT_NE(bwe, nullptr);
    ASSERT_EQ(bwe->write_errors.size(), 1u);
    // Split by three, this document is the second of the third command, where the server numbers
    // it 1. The reported index must be 7, with the six documents of the earlier commands added.
    EXPECT_EQ(bwe->write_errors[0].write_error.index, 7);
    if (c.monitored) {
      EXPECT_EQ(recorder_.Named("insert").size(), c.commands);
    }
    // All ten are stored, because the failed 7 was already there from the insert at the top.
    EXPECT_EQ(StoredIDs(), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    (void)client_->Disconnect(base::Context());
    // The client goes before the cluster it is connected to, and both are gone before the next
    // case starts new ones with other limits.
    client_.reset();
    cluster_.reset();
  }
}

}  // namespace collection_write_test
}  // namespace quarro
