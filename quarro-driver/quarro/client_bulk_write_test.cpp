// The client bulk write against the test cluster: the refusals before anything is sent, the
// command's body and its ops/nsInfo sequences, batches split by size, ordered and unordered
// failures, verbose results, unacknowledged writes, write concern errors and a retried batch.

#include "quarro-driver/quarro/client_bulk_write.h"

#include <gtest/gtest.h>

#include "base/reflect/describe.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bsoncore/array.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/errors.h"

namespace quarro {
namespace client_bulk_write_test {

using testing::Bytes;
namespace bc = bsoncore;
namespace tc = testing::tc;
using Write = quarro::ClientBulkWrite;
using Models = std::vector<Write>;

std::shared_ptr<ClientInsertOneModel> Ins(bson::D doc) {
  auto m = std::make_shared<ClientInsertOneModel>();
  m->Document = std::move(doc);
  return m;
}

std::shared_ptr<const writeconcern::WriteConcern> W0() {
  return std::make_shared<const writeconcern::WriteConcern>(
      writeconcern::WriteConcern{int64_t{0}, std::nullopt});
}

// The canonical text of an int32 _id, as Stored gives it.
std::string Int(int n) { return "{\"$numberInt\":\"" + std::to_string(n) + "\"}"; }

const ClientBulkWriteException* AsException(const base::Error& err) {
  return base::As<ClientBulkWriteException>(err);
}

class ClientBulkWrite : public testing::ClientFixture {
 protected:
  // A one-member replica set that knows bulkWrite; max_message 0 keeps the default limit.
  void StartCluster(int32_t max_message = 0) {
    tc::ClusterOptions o;
    o.server.max_wire_version = 25;
    if (max_message > 0) o.server.max_message_size_bytes = max_message;
    o.repl_set = "rs";
    o.members.resize(1);
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    auto co = options::Client();
    co->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs");
    co->SetMonitor(recorder_.monitor());
    co->SetHeartbeatInterval(std::chrono::milliseconds(500));
    auto client = Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
  }

  ClientBulkWriteOutcome Run(const Models& models, ClientBulkWriteBuilders opts = {},
                             const base::Context& ctx = base::Context()) {
    return client_->BulkWrite(ctx, models, opts);
  }

  // The _id values stored in db.coll, in _id order, as canonical text.
  std::vector<std::string> Stored(const std::string& db, const std::string& coll) {
    auto raw = Raw();
    std::vector<std::string> out;
    if (!raw) return out;
    auto r =
        raw->Command(db, tc::D({{"find", tc::S(coll)}, {"sort", tc::Obj({{"_id", tc::I(1)}})}}));
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    const tc::Value* batch = r->Get("cursor")->doc.Get("firstBatch");
    for (const tc::Value* d : batch->Items()) {
      Bytes bytes = tc::EncodeDocument(d->doc);
      out.push_back(bc::Document(bytes).Lookup("_id").String());
    }
    return out;
  }

  // The sent bulkWrite commands.
  std::vector<testing::Sent> Sent() { return recorder_.Named("bulkWrite"); }
};

struct SentBatch {
  std::vector<Bytes> ops;
  std::vector<std::string> ns;
};

SentBatch Decode(const testing::Sent& s) {
  SentBatch out;
  bc::Document cmd(s.command);
  auto ops = cmd.Lookup("ops").Array().Values();
  auto ns = cmd.Lookup("nsInfo").Array().Values();
  EXPECT_TRUE(ops && ns);
  if (!ops || !ns) return out;
  for (const auto& v : *ops) {
    auto d = v.Document();
    out.ops.emplace_back(d.bytes().begin(), d.bytes().end());
  }
  for (const auto& v : *ns) out.ns.push_back(v.Document().Lookup("ns").StringValue());
  return out;
}

// The first key of each element of a document, in order.
std::vector<std::string> Keys(std::span<const uint8_t> doc) {
  std::vector<std::string> keys;
  auto elements = bc::Document(doc).Elements();
  EXPECT_TRUE(elements);
  if (!elements) return keys;
  for (const auto& e : *elements) keys.push_back(e.Key());
  return keys;
}

// Every refusal before anything is sent, one check at a time, and which check wins when two
// apply (the order of the checks).
TEST_F(ClientBulkWrite, ChecksInOrder) {
  StartCluster();
  auto other_opts = options::Client();
  other_opts->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/");
  auto other = Client::Connect({other_opts});
  ASSERT_TRUE(other) << other.error().Message();
  auto foreign = (*other)->StartSession();
  ASSERT_TRUE(foreign);
  auto own = client_->StartSession();
  ASSERT_TRUE(own);
  ASSERT_FALSE((*own)->StartTransaction());

  const Write ok{"db", "c", Ins({{"x", 1}})};
  const Write dotted{"a.b", "c", Ins({{"x", 1}})};
  auto w0 = options::ClientBulkWrite().SetWriteConcern(W0());
  auto w0_verbose =
      options::ClientBulkWrite().SetWriteConcern(W0()).SetOrdered(false).SetVerboseResults(true);
  auto w1 =
      options::ClientBulkWrite().SetWriteConcern(std::make_shared<const writeconcern::WriteConcern>(
          writeconcern::WriteConcern{int64_t{1}, std::nullopt}));
  struct Case {
    const char* name;
    Models models;
    ClientBulkWriteBuilders opts;
    base::Context ctx;
    std::string want;
    bool with_result;
  };
  const base::Context bg;
  const std::vector<Case> cases = {
      {"empty list",
       {},
       {},
       bg,
       "invalid writes: must provide at least one element in input slice",
       false},
      {"dotted database at index 2",
       {ok, ok, dotted, {"d.e", "c", ok.Model}},
       {},
       bg,
       "invalid database name \"a.b\" in write 2: database names cannot contain '.'",
       false},
      {"dotted database before unacknowledged ordered",
       {dotted},
       {&w0},
       bg,
       "invalid database name \"a.b\" in write 0: database names cannot contain '.'",
       false},
      {"session of another client",
       {ok},
       {},
       NewSessionContext(bg, *foreign),
       "session was not created by this client",
       false},
      {"write concern inside a transaction",
       {ok},
       {&w1},
       NewSessionContext(bg, *own),
       "cannot set write concern after starting a transaction",
       false},
      {"unacknowledged and ordered by default",
       {ok, {"db", "c", nullptr}},
       {&w0},
       bg,
       "cannot request unacknowledged write concern and ordered writes",
       false},
      {"unacknowledged and verbose",
       {ok},
       {&w0_verbose},
       bg,
       "cannot request unacknowledged write concern and verbose results",
       false},
      {"absent model",
       {ok, {"db", "c", nullptr}},
       {},
       bg,
       "error from model at index 1: document is nil",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [res, err] = Run(c.models, c.opts, c.ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(c.want, err.Message());
    EXPECT_EQ(c.with_result, res != nullptr);
  }
  EXPECT_TRUE(base::Is(Run({}).second, ErrEmptySlice));
  EXPECT_TRUE(base::Is(Run({{"db", "c", nullptr}}).second, ErrNilDocument));
  EXPECT_TRUE(Sent().empty());
  (*own)->EndSession(base::Context());
  (*foreign)->EndSession(base::Context());
  (void)(*other)->Disconnect(base::Context());
}

// Three models on A, B, A make one command: nsInfo A then B, namespace indexes 0, 1, 0, the body
// in its fixed order and each operation document in its own.
TEST_F(ClientBulkWrite, OneCommandNamespacesAndFieldOrder) {
  StartCluster();
  auto upd = std::make_shared<ClientUpdateOneModel>();
  upd->SetFilter(bson::D{{"_id", 1}})
      .SetUpdate(bson::D{{"$set", bson::D{{"y", 2}}}})
      .SetUpsert(true)
      .SetHint(bson::D{{"_id", 1}})
      .SetSort(bson::D{{"_id", -1}});
  auto del = std::make_shared<ClientDeleteManyModel>();
  del->Filter = bson::D{{"gone", true}};
  auto opts = options::ClientBulkWrite().SetComment(std::string("note")).SetLet(bson::D{{"v", 1}});
  // A dot in a collection name is kept in the namespace.
  auto [res, err] =
      Run({{"db", "a", Ins({{"_id", 1}})}, {"db", "b.x", upd}, {"db", "a", del}}, {&opts});
  ASSERT_FALSE(err) << err.Message();
  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ("admin", sent[0].db);
  const std::vector<std::string> keys = Keys(sent[0].command);
  ASSERT_GE(keys.size(), 5u);
  const std::vector<std::string> head(keys.begin(), keys.begin() + 5);
  EXPECT_EQ((std::vector<std::string>{"bulkWrite", "errorsOnly", "comment", "ordered", "let"}),
            head);
  SentBatch b = Decode(sent[0]);
  EXPECT_EQ((std::vector<std::string>{"db.a", "db.b.x"}), b.ns);
  ASSERT_EQ(3u, b.ops.size());
  EXPECT_EQ(0, bc::Document(b.ops[0]).Lookup("insert").Int32());
  EXPECT_EQ(1, bc::Document(b.ops[1]).Lookup("update").Int32());
  EXPECT_EQ(0, bc::Document(b.ops[2]).Lookup("delete").Int32());
  EXPECT_EQ((std::vector<std::string>{"insert", "document"}), Keys(b.ops[0]));
  EXPECT_EQ((std::vector<std::string>{"update", "filter", "updateMods", "multi", "upsert", "hint",
                                      "sort"}),
            Keys(b.ops[1]));
  EXPECT_EQ((std::vector<std::string>{"delete", "filter", "multi"}), Keys(b.ops[2]));
  EXPECT_TRUE(bc::Document(b.ops[2]).Lookup("multi").Boolean());
  EXPECT_EQ(1, res->InsertedCount);
  EXPECT_EQ(1, res->UpsertedCount);
  EXPECT_FALSE(res->InsertResults || res->UpdateResults || res->DeleteResults);
  EXPECT_EQ((std::vector<std::string>{Int(1)}), Stored("db", "b.x"));
}

// A small message size splits the models into several commands; each command names its
// namespaces from index 0 in first-use order. An unordered failure in a later command is keyed
// by its model index while its Index counts within the command. A model too large for any
// command fails the call.
TEST_F(ClientBulkWrite, BatchesSplitBySize) {
  StartCluster(3000);
  const std::string pad(400, 'p');
  Models models;
  std::vector<std::string> want_ns;
  for (int i = 0; i < 9; ++i) {
    const std::string coll = (i % 3 == 1) ? "b" : "a";
    // Model 6 repeats model 0's _id in the same collection.
    models.push_back({"db", coll, Ins({{"_id", i == 6 ? 0 : i}, {"pad", pad}})});
    want_ns.push_back("db." + coll);
  }
  auto unordered = options::ClientBulkWrite().SetOrdered(false);
  auto [res, err] = Run(models, {&unordered});
  const auto* e = AsException(err);
  ASSERT_NE(nullptr, e) << (err ? err.Message() : "no error");
  auto sent = Sent();
  ASSERT_GT(sent.size(), 1u);
  size_t model = 0;
  int64_t offset_of_6 = -1;
  for (const auto& s : sent) {
    SentBatch b = Decode(s);
    ASSERT_FALSE(b.ops.empty());
    int32_t next_new = 0;
    for (const Bytes& op : b.ops) {
      const int32_t idx = bc::Document(op).Lookup("insert").Int32();
      ASSERT_LE(idx, next_new) << "indexes follow first use";
      if (idx == next_new) ++next_new;
      EXPECT_EQ(want_ns[model], b.ns[idx]);
      if (model == 6) offset_of_6 = static_cast<int64_t>(model) - (&op - b.ops.data());
      ++model;
    }
    EXPECT_EQ(static_cast<size_t>(next_new), b.ns.size());
  }
  EXPECT_EQ(models.size(), model);
  ASSERT_EQ(1u, e->write_errors.size());
  ASSERT_EQ(1u, e->write_errors.count(6));
  EXPECT_GT(offset_of_6, 0);
  EXPECT_EQ(11000, e->write_errors.at(6).code);
  EXPECT_EQ(6 - offset_of_6, e->write_errors.at(6).index);
  EXPECT_EQ(8, res->InsertedCount);
  EXPECT_EQ(res, e->partial_result);

  recorder_.Clear();
  auto [big_res, big_err] = Run({{"db", "a", Ins({{"pad", std::string(2500, 'x')}})}});
  ASSERT_TRUE(big_err);
  EXPECT_EQ("an inserted document is too large", big_err.Message());
  EXPECT_NE(nullptr, big_res);
  EXPECT_TRUE(Sent().empty());
}

// A duplicate key stops an ordered call and not an unordered one; a first model that fails
// leaves no partial result.
TEST_F(ClientBulkWrite, OrderedStopsUnorderedContinues) {
  StartCluster();
  auto unordered = options::ClientBulkWrite().SetOrdered(false);
  struct Case {
    const char* name;
    std::string coll;
    std::vector<int> ids;
    bool ordered;
    int64_t inserted;
    int64_t failed_at;
    bool partial;
  };
  const Case cases[] = {
      {"ordered stops", "o", {1, 1, 2}, true, 1, 1, true},
      {"unordered continues", "u", {1, 1, 2}, false, 2, 1, true},
      {"ordered first fails", "f", {5, 6}, true, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Models models;
    if (std::string(c.name) == "ordered first fails") {
      ASSERT_FALSE(Run({{"db", c.coll, Ins({{"_id", 5}})}}).second);
    }
    for (int id : c.ids) models.push_back({"db", c.coll, Ins({{"_id", id}})});
    auto [res, err] =
        Run(models, c.ordered ? ClientBulkWriteBuilders{} : ClientBulkWriteBuilders{&unordered});
    const auto* e = AsException(err);
    ASSERT_NE(nullptr, e) << (err ? err.Message() : "no error");
    ASSERT_EQ(1u, e->write_errors.size());
    EXPECT_EQ(1u, e->write_errors.count(c.failed_at));
    EXPECT_EQ(c.inserted, res->InsertedCount);
    EXPECT_EQ(c.partial, e->partial_result != nullptr);
    EXPECT_FALSE(e->write_error);
    EXPECT_NE(std::string::npos, err.Message().find("write errors: [")) << err.Message();
  }
  EXPECT_EQ((std::vector<std::string>{Int(1)}), Stored("db", "o"));
  EXPECT_EQ((std::vector<std::string>{Int(1), Int(2)}), Stored("db", "u"));
}

// With verbose results every model index has an entry in its kind's map: the generated _id of an
// insert (the one stored), the counts of updates, the upserted _id, the deleted counts.
TEST_F(ClientBulkWrite, VerboseResults) {
  StartCluster();
  ASSERT_FALSE(
      Run({{"db", "v", Ins({{"_id", 10}, {"k", 1}})}, {"db", "v", Ins({{"_id", 11}, {"k", 1}})}})
          .second);
  auto upsert = std::make_shared<ClientUpdateOneModel>();
  upsert->SetFilter(bson::D{{"_id", 20}})
      .SetUpdate(bson::D{{"$set", bson::D{{"k", 2}}}})
      .SetUpsert(true);
  auto many = std::make_shared<ClientUpdateManyModel>();
  many->Filter = bson::D{{"k", 1}};
  many->Update = bson::D{{"$set", bson::D{{"m", true}}}};
  auto replace = std::make_shared<ClientReplaceOneModel>();
  replace->Filter = bson::D{{"_id", 10}};
  replace->Replacement = bson::D{{"r", 1}};
  auto del_one = std::make_shared<ClientDeleteOneModel>();
  del_one->Filter = bson::D{{"_id", 11}};
  auto del_many = std::make_shared<ClientDeleteManyModel>();
  del_many->Filter = bson::D{{"none", true}};
  auto verbose = options::ClientBulkWrite().SetVerboseResults(true);
  auto [res, err] = Run({{"db", "v", Ins({{"x", 1}})},
                         {"db", "v", upsert},
                         {"db", "v", many},
                         {"db", "v", replace},
                         {"db", "v", del_one},
                         {"db", "v", del_many}},
                        {&verbose});
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res->HasVerboseResults);
  EXPECT_TRUE(res->Acknowledged);
  EXPECT_EQ(1, res->InsertedCount);
  EXPECT_EQ(1, res->UpsertedCount);
  EXPECT_EQ(3, res->MatchedCount);
  EXPECT_EQ(3, res->ModifiedCount);
  EXPECT_EQ(1, res->DeletedCount);
  ASSERT_TRUE(res->InsertResults && res->UpdateResults && res->DeleteResults);
  ASSERT_EQ(1u, res->InsertResults->count(0));
  const bson::ObjectID* id = res->InsertResults->at(0).InsertedID.As<bson::ObjectID>();
  ASSERT_NE(nullptr, id);
  const auto stored = Stored("db", "v");
  EXPECT_NE(stored.end(),
            std::find(stored.begin(), stored.end(), "{\"$oid\":\"" + id->Hex() + "\"}"));
  ASSERT_EQ(3u, res->UpdateResults->size());
  // The server counts the upserted document in the entry's n.
  EXPECT_EQ(1, res->UpdateResults->at(1).MatchedCount);
  ASSERT_NE(nullptr, res->UpdateResults->at(1).UpsertedID.As<int32_t>());
  EXPECT_EQ(20, *res->UpdateResults->at(1).UpsertedID.As<int32_t>());
  EXPECT_EQ(2, res->UpdateResults->at(2).MatchedCount);
  EXPECT_EQ(2, res->UpdateResults->at(2).ModifiedCount);
  EXPECT_TRUE(res->UpdateResults->at(2).UpsertedID.IsEmpty());
  EXPECT_EQ(1, res->UpdateResults->at(3).ModifiedCount);
  EXPECT_EQ(1, res->DeleteResults->at(4).DeletedCount);
  EXPECT_EQ(0, res->DeleteResults->at(5).DeletedCount);
  EXPECT_FALSE(bc::Document(Sent().back().command).Lookup("errorsOnly").Boolean());
}

// w:0 with ordering off runs without a session and reports nothing but Acknowledged false.
TEST_F(ClientBulkWrite, UnacknowledgedUnordered) {
  StartCluster();
  auto opts = options::ClientBulkWrite().SetWriteConcern(W0()).SetOrdered(false);
  auto [res, err] = Run({{"db", "w", Ins({{"_id", 1}})}}, {&opts});
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(nullptr, res);
  EXPECT_FALSE(res->Acknowledged);
  EXPECT_EQ(0, res->InsertedCount);
  EXPECT_FALSE(res->InsertResults);
  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_FALSE(bc::Document(sent[0].command).LookupErr("lsid"));
  EXPECT_EQ(0, client_->NumberSessionsInProgress());
}

// A write concern error is kept per command and returned with the counters; the other commands
// still run.
TEST_F(ClientBulkWrite, WriteConcernErrors) {
  StartCluster();
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"times", tc::I(1)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("bulkWrite")})},
                                 {"writeConcernError",
                                  tc::Obj({{"code", tc::I(64)},
                                           {"codeName", tc::S("WriteConcernFailed")},
                                           {"errmsg", tc::S("waiting for replication")}})}})}}));
  auto [res, err] = Run({{"db", "c", Ins({{"_id", 1}})}});
  const auto* e = AsException(err);
  ASSERT_NE(nullptr, e) << (err ? err.Message() : "no error");
  ASSERT_EQ(1u, e->write_concern_errors.size());
  EXPECT_EQ(64, e->write_concern_errors[0].code);
  EXPECT_TRUE(e->write_errors.empty());
  EXPECT_EQ(1, res->InsertedCount);
  EXPECT_EQ(res, e->partial_result);
  EXPECT_EQ((std::vector<int64_t>{64}), e->ErrorCodes());
  EXPECT_NE(std::string::npos,
            err.Message().find("result: {1 0 0 0 0 map[] map[] map[] true false}"))
      << err.Message();
}

// A batch whose reply was lost is sent again with the same txnNumber and the same generated
// _id: the server recognises it, one document is stored and the result names it. A batch with a
// multi-document write goes out without txnNumber and is not retried.
TEST_F(ClientBulkWrite, RetriedBatchAfterLostReply) {
  StartCluster();
  const auto lose_one_reply = [&] {
    Admin(tc::D({{"configureFailPoint", tc::S("onPrimaryTransactionalWrite")},
                 {"mode", tc::Obj({{"times", tc::I(1)}})},
                 {"data", tc::Obj({{"closeConnection", tc::Value::Bool(true)}})}}));
  };
  lose_one_reply();
  auto verbose = options::ClientBulkWrite().SetVerboseResults(true);
  auto [res, err] = Run({{"db", "r", Ins({{"x", 1}})}}, {&verbose});
  ASSERT_FALSE(err) << err.Message();
  auto sent = Sent();
  ASSERT_EQ(2u, sent.size());
  const auto txn = [](const testing::Sent& s) {
    return bc::Document(s.command).Lookup("txnNumber").Int64();
  };
  EXPECT_EQ(txn(sent[0]), txn(sent[1]));
  EXPECT_EQ(Decode(sent[0]).ops[0], Decode(sent[1]).ops[0]);
  const auto stored = Stored("db", "r");
  ASSERT_EQ(1u, stored.size());
  const bson::ObjectID* id = res->InsertResults->at(0).InsertedID.As<bson::ObjectID>();
  ASSERT_NE(nullptr, id);
  EXPECT_EQ("{\"$oid\":\"" + id->Hex() + "\"}", stored[0]);
  EXPECT_EQ(1, res->InsertedCount);

  // Multi-document writes are never retried, so their batch has no txnNumber and the lost
  // reply's failure point, which only retryable writes meet, lets the reply through.
  lose_one_reply();
  recorder_.Clear();
  auto many = std::make_shared<ClientUpdateManyModel>();
  many->Filter = bson::D{};
  many->Update = bson::D{{"$set", bson::D{{"m", 1}}}};
  auto [res2, err2] = Run({{"db", "r", many}});
  ASSERT_FALSE(err2) << err2.Message();
  sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_FALSE(bc::Document(sent[0].command).LookupErr("txnNumber"));
  EXPECT_EQ(1, res2->ModifiedCount);
  Admin(tc::D(
      {{"configureFailPoint", tc::S("onPrimaryTransactionalWrite")}, {"mode", tc::S("off")}}));
}

// A client that does not retry writes sends every batch without txnNumber.
TEST_F(ClientBulkWrite, NoTxnNumberWithoutRetryWrites) {
  StartCluster();
  auto co = options::Client();
  co->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs");
  co->SetMonitor(recorder_.monitor());
  co->SetRetryWrites(false);
  auto other = Client::Connect({co});
  ASSERT_TRUE(other) << other.error().Message();
  auto [res, err] = (*other)->BulkWrite(base::Context(), {{"db", "n", Ins({{"_id", 1}})}});
  ASSERT_FALSE(err) << err.Message();
  auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_TRUE(bc::Document(sent[0].command).LookupErr("lsid"));
  EXPECT_FALSE(bc::Document(sent[0].command).LookupErr("txnNumber"));
  (void)(*other)->Disconnect(base::Context());
}

}  // namespace client_bulk_write_test
}  // namespace quarro
