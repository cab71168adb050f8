/*
 * Checks the last-write store from two sides: the commands it sends, which a recorder captures,
 * and the entries left in the metadata database afterwards. Tests that need a server call Start
 * first, which builds the store from the settings and destination of that moment, so changes to
 * the settings must come before it. Snapshot tests then open a transaction, fetch a snapshot for a
 * list of operations, read or change entries in it, and hand the changed ones back to the store
 * for writing. Clearing the recorder between the setup and the transaction keeps the setup's
 * commands out of the counts.
 */
#include "internal/tandry/cea/last_write_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tandry/cea/last_write_snapshot.h"
#include "internal/tandry/cea/lws_fixture_for_test.h"
#include "internal/tandry/cea/processor.h"
#include "quarro-driver/bson/marshal.h"
#include "shared/logger/user_data.h"

namespace tandry::cea {
namespace last_write_states_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using quarrogo::uuid::UUID;
using testing::DestinationFixture;
using testing::InsertOp;
using testing::NewUUID;
using testing::RawOf;
using WriteOps = std::vector<std::shared_ptr<writeop::WriteOp>>;

// Stored reads the collections of this database directly instead of asking the store, so the name
// must stay equal to the one the store writes to.
constexpr const char* kMeta = "__qdb_internal_tandry";

// The time t becomes the seconds and the increment is fixed at 1, so Entry(coll, id, 12) is
// compared with {12, 1} and can never look like the zero timestamp of an unrecorded document. The
// key is newly allocated on every call, which satisfies the store's demand for a non-null Key.
LastWriteEntry Entry(const UUID& coll, const bson::Value& id, uint32_t t, bool refetch = false) {
  return LastWriteEntry{
      .Key = std::make_shared<LastWriteKey>(LastWriteKey{.CollUUID = coll, .DocID = RawOf(id)}),
      .TsOfLastApply = {t, 1},
      .LastApplyWasRefetch = refetch};
}

class LWSBase : public DestinationFixture {
 protected:
  void Start(const std::string& version = "8.0.0", bool router = false) {
    StartCluster(version, router);
    // A failed ASSERT inside StartCluster returns only from StartCluster. Without this check the
    // store would be built on a destination that may not have been set up.
    if (HasFatalFailure()) return;
    lws_ = NewLastWriteStates(ctx_, settings_, dst_);
  }
  // The stored entries of db, decoded.
  std::vector<LastWriteEntry> Stored(const std::string& db) {
    std::vector<LastWriteEntry> out;
    for (const bson::Raw& doc : Docs(kMeta, LastWriteStatesCollName(db))) {
      auto [e, err] = DecodeLastWriteEntry(doc);
      // A decoding failure is reported without ending the loop, and the entry is still appended,
      // so the size of the result stays the number of stored documents.
      EXPECT_FALSE(err) << (err ? err.Message() : "");
      out.push_back(std::move(e));
    }
    return out;
  }

  // The leading :: is deliberate: this namespace declares a fixture also called LastWriteStates
  // further down, and after that point the unqualified name means the fixture and not the store.
  std::shared_ptr<::tandry::cea::LastWriteStates> lws_;
  // This pair is what the metric checks below look for as "cea_group_id=crud_87"; changing either
  // argument means changing those strings too.
  metricsdk::KeyValue attr_ = CreateCEAGroupIDAttribute("crud", 87);
};

// The store's own operations, and the snapshot of a batch.
class LastWriteStates : public LWSBase {};
class LastWriteSnapshot : public LWSBase {};

// The documents the batch's bulk write and snapshot find send, built as bytes, are the encodings
// of the documents' trees, for ids of several types and both flag values.
TEST(LastWriteEntryDocuments, BytesAreTheTreesEncodings) {
  const struct {
    const char* name;
    // The ids differ in BSON type because the type decides the element's tag byte and length, the
    // parts that hand-built bytes can get wrong. The text with a dollar sign must come through as
    // plain data.
    bson::Value id;
    bool refetch;
  } cases[] = {
      {"int32 id", bson::Value(int32_t{7}), false},
      {"string id after a refetch", bson::Value("$dollar text"), true},
      {"document id", bson::Value(bson::D{{"a", 1}, {"b", bson::A{1, "x"}}}), false},
      {"object id", bson::Value(bson::ObjectID{}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LastWriteEntry entry = Entry(NewUUID(9), c.id, 1'800'000'000, c.refetch);
    auto filter = bson::Marshal(bson::D{{"_id", entry.Key->ToDocument()}});
    ASSERT_TRUE(filter.has_value());
    const bson::Raw got_filter = entry.Key->IDFilter();
    // Comparing whole byte vectors also pins field order, type tags and length prefixes, which a
    // comparison of decoded fields could miss.
    EXPECT_EQ(std::vector<uint8_t>(got_filter.bytes().begin(), got_filter.bytes().end()), *filter);
    auto stage =
        bson::Marshal(bson::D{{"$replaceWith", bson::D{{"$literal", entry.ToDocument()}}}});
    ASSERT_TRUE(stage.has_value());
    const bson::Raw got_stage = entry.ReplaceWithStage();
    EXPECT_EQ(std::vector<uint8_t>(got_stage.bytes().begin(), got_stage.bytes().end()), *stage);
  }
  // The find's filter over every case's key, in order, and over none.
  std::vector<LastWriteKey> keys;
  // The key is copied into the vector while the temporary entry that owns it is still alive;
  // keeping a reference to it would dangle after this statement.
  for (const auto& c : cases) keys.push_back(*Entry(NewUUID(3), c.id, 1).Key);
  // With n = 4 the filter holds all the keys in case order; with n = 0 it must still be a
  // well-formed {_id: {$in: []}}, which matches nothing.
  for (size_t n : {keys.size(), size_t{0}}) {
    SCOPED_TRACE(n);
    const std::vector<LastWriteKey> some(keys.begin(), keys.begin() + static_cast<ptrdiff_t>(n));
    bson::A in;
    for (const LastWriteKey& key : some) in.push_back(key.ToDocument());
    auto filter = bson::Marshal(bson::D{{"_id", bson::D{{"$in", std::move(in)}}}});
    ASSERT_TRUE(filter.has_value());
    const bson::Raw got = EntriesInFilter(some);
    EXPECT_EQ(std::vector<uint8_t>(got.bytes().begin(), got.bytes().end()), *filter);
  }
}

TEST_F(LastWriteStates, CreateIsIdempotentAndShardsOnlyWhenAsked) {
  Start();
  ASSERT_FALSE(lws_->CreateAndShardLastWriteStatesCollection(ctx_, false, "app"));
  ASSERT_FALSE(lws_->CreateAndShardLastWriteStatesCollection(ctx_, false, "app"));
  // Two calls send two creates: the store does not look first whether the collection exists, it
  // sends the command and accepts the answer that it is already there.
  EXPECT_EQ(recorder_.Named("create").size(), 2u);
  EXPECT_TRUE(recorder_.Named("enableSharding").empty());
  EXPECT_TRUE(recorder_.Named("shardCollection").empty());
  auto sent = util::dbtypes::testing::ToJson(recorder_.Named("create").back().command);
  EXPECT_EQ(sent["create"], "lastWriteStates.app");
  EXPECT_EQ(sent["collation"], util::dbtypes::testing::Json::parse(R"({"locale":"simple"})"));
  EXPECT_FALSE(sent.contains("collectionUUID"));
}

TEST_F(LastWriteStates, CreateRetriesNamespaceNotFoundUntilTheBudgetEnds) {
  // Set before Start because the store receives its settings when it is built. The short limit
  // makes the retries run out in a fraction of a second.
  settings_.RetryDurationLimit = std::chrono::milliseconds(200);
  Start();
  FailCommand("create", 0, bson::D{{"errorCode", int32_t{26}}});
  LabeledError err = lws_->CreateLastWriteStatesCollection(ctx_, "app");
  // The fail point goes off before the first ASSERT, since a failing ASSERT leaves the test at
  // once and would skip this line.
  FailPointOff();
  ASSERT_TRUE(err);
  // The exact number of attempts depends on timing within the 200 ms, so the test asks only for
  // more than two, enough to show that NamespaceNotFound was retried.
  EXPECT_GT(recorder_.Named("create").size(), 2u);
  EXPECT_TRUE(quarrogo::quarroext::ErrorHasAnyCode(err, {quarrogo::quarroext::NamespaceNotFound}))
      << err.Message();
}

TEST_F(LastWriteStates, ShardsOnARouterOnEveryCall) {
  Start("8.0.0", /*router=*/true);
  for (int i = 0; i < 2; ++i) {
    LabeledError err = lws_->CreateAndShardLastWriteStatesCollection(ctx_, true, "app");
    ASSERT_FALSE(err) << err.Message();
  }
  // Two calls give two of each command, so the second call repeats both on a collection that is
  // already sharded and must still succeed.
  ASSERT_EQ(recorder_.Named("enableSharding").size(), 2u);
  ASSERT_EQ(recorder_.Named("shardCollection").size(), 2u);
  auto enable = util::dbtypes::testing::ToJson(recorder_.Named("enableSharding")[0].command);
  EXPECT_EQ(enable["enableSharding"], kMeta);
  auto shard = util::dbtypes::testing::ToJson(recorder_.Named("shardCollection")[0].command);
  // shardCollection is an admin command, so the database is not implied by where it runs and the
  // next check expects the full namespace, database and collection.
  EXPECT_EQ(recorder_.Named("shardCollection")[0].db, "admin");
  EXPECT_EQ(shard["shardCollection"], "__qdb_internal_tandry.lastWriteStates.app");
  EXPECT_EQ(shard["key"], util::dbtypes::testing::Json::parse(R"({"_id":"hashed"})"));
  EXPECT_EQ(shard["collation"], util::dbtypes::testing::Json::parse(R"({"locale":"simple"})"));
}

TEST_F(LastWriteStates, OneEntryRoundTrip) {
  // The reader exists before the store does, so the reads and writes counted at the end all fall
  // within its life.
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  Start();
  ASSERT_FALSE(lws_->CreateLastWriteStatesCollection(ctx_, "app"));
  const UUID coll = NewUUID(1);
  // A text id that begins with a dollar sign is a plain value here.
  for (const bson::Value& id : {bson::Value(int32_t{7}), bson::Value("$notAnOperator")}) {
    SCOPED_TRACE(RawOf(id).String());
    auto [missing, err] = lws_->GetLastWriteEntry(ctx_, "app", coll, RawOf(id), attr_);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(missing.has_value());
    ASSERT_FALSE(lws_->SetLastWriteEntry(ctx_, "app", Entry(coll, id, 10), attr_));
    // The second write goes to the same key and must replace the first: the time moves from {10,
    // 1} to {12, 1} and the flag from false to true.
    ASSERT_FALSE(lws_->SetLastWriteEntry(ctx_, "app", Entry(coll, id, 12, true), attr_));
    auto [found, err2] = lws_->GetLastWriteEntry(ctx_, "app", coll, RawOf(id), attr_);
    ASSERT_FALSE(err2) << err2.Message();
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->TsOfLastApply, (bson::Timestamp{12, 1}));
    EXPECT_TRUE(found->LastApplyWasRefetch);
    EXPECT_TRUE(found->Key->DocID.Equal(RawOf(id)));
    EXPECT_EQ(found->Key->CollUUID, coll);
  }
  // Four writes leave two documents, one per id, while the log below has a line for each of the
  // four writes.
  EXPECT_EQ(Stored("app").size(), 2u);
  EXPECT_EQ(writer_->WithMessage("Updating lastWriteEntry for document.").size(), 4u);

  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  // Every read is recorded, the two that found nothing too.
  EXPECT_EQ(testing::HistogramCount(rm, "tandry_cea_crud_applier_lws_get_entry_duration",
                                    {"cea_group_id=crud_87"}),
            4u);
  // Two ids with two writes each make 4, just as two ids with a read before and a read after the
  // writes make 4 above.
  EXPECT_EQ(testing::HistogramCount(rm, "tandry_cea_crud_applier_lws_set_entry_duration",
                                    {"cea_group_id=crud_87", "tandry.id="}),
            4u);
}

TEST_F(LastWriteStates, ErrorTextsShowDocIDsOnlyWithUserData) {
  Start();
  ASSERT_FALSE(lws_->CreateLastWriteStatesCollection(ctx_, "app"));
  const UUID coll = NewUUID(2);
  for (bool user_data : {false, true}) {
    SCOPED_TRACE(user_data);
    shared::logger::SetCanLogUserDataForTest(user_data);
    // With user data allowed, the expected text is the id's Extended JSON, so a string id keeps
    // its quotes: "secret" and not secret.
    const std::string id = user_data ? R"("secret")" : "<redacted>";
    // One failure is enough to reach the caller, because the read has no retry of its own.
    FailCommand("find", 1, bson::D{{"errorCode", int32_t{2}}});
    auto [e, get_err] = lws_->GetLastWriteEntry(ctx_, "app", coll, RawOf("secret"), attr_);
    ASSERT_TRUE(get_err);
    // Only the prefix is compared, as the text after the last colon comes from the underlying
    // error.
    EXPECT_TRUE(get_err.Message().starts_with(
        "failed to fetch last write state from destination cluster for document in DB: app, "
        "collection UUID: " +
        coll.String() + ", docID: " + id + ": "))
        << get_err.Message();
    FailCommand("update", 1, bson::D{{"errorCode", int32_t{2}}});
    LabeledError set_err = lws_->SetLastWriteEntry(ctx_, "app", Entry(coll, "secret", 1), attr_);
    ASSERT_TRUE(set_err);
    // This message writes "docID " without a colon, unlike the "docID: " of the read error above;
    // the two texts are checked separately.
    EXPECT_TRUE(
        set_err.Message().starts_with("failed to replace last write states entry for "
                                      "collUUID: " +
                                      coll.String() + ", docID " + id + ": "))
        << set_err.Message();
  }
  // The setting is not part of the fixture and outlives the test, so it is put back to false for
  // the tests that run later in the process.
  shared::logger::SetCanLogUserDataForTest(false);
}

TEST_F(LastWriteStates, TruncatedDocIDForLogging) {
  // A text of 1023 characters is 1025 characters of Extended JSON with its quotes.
  LastWriteEntry e = Entry(NewUUID(3), std::string(1023, 'x'), 1);
  // The cut keeps the first 1024 of the 1025 characters, the opening quote and all 1023 letters;
  // only the closing quote is lost before "..." is added.
  const std::string text = e.GetTruncatedDocIDForLogging();
  EXPECT_EQ(text, "\"" + std::string(1023, 'x') + "...");
  LastWriteEntry short_id = Entry(NewUUID(3), int32_t{5}, 1);
  EXPECT_EQ(short_id.GetTruncatedDocIDForLogging(), R"({"$numberInt":"5"})");
}

// --- Snapshots ----------------------------------------------------------------------------------

TEST_F(LastWriteSnapshot, ReadsEachDatabaseOnceBesideOneTranslation) {
  Start();
  const UUID a = NewUUID(4), b = NewUUID(5);
  for (const char* db : {"da", "db"}) ASSERT_FALSE(lws_->CreateLastWriteStatesCollection(ctx_, db));
  ASSERT_FALSE(lws_->SetLastWriteEntry(ctx_, "da", Entry(a, int32_t{1}, 50), attr_));
  ASSERT_FALSE(lws_->SetLastWriteEntry(ctx_, "db", Entry(b, "k", 60, true), attr_));
  // The same id in both databases is translated once.
  const WriteOps ops = {InsertOp("da", a, int32_t{1}), InsertOp("da", a, int32_t{2}),
                        InsertOp("db", b, "k"), InsertOp("db", b, int32_t{1})};
  recorder_.Clear();
  // Checks inside the callback use EXPECT because ASSERT expands to a plain return, which does not
  // compile in a function that returns a LabeledError.
  LabeledError err = InTxn([&](const tdcontext::C& tctx) -> LabeledError {
    auto [snap, ferr] = lws_->FetchSnapshot(tctx, ops, attr_);
    if (ferr) return ferr;
    LastWriteEntryPtr stored = snap->Get("da", a, RawOf(int32_t{1}));
    EXPECT_EQ(stored->TsOfLastApply, (bson::Timestamp{50, 1}));
    LastWriteEntryPtr other = snap->Get("db", b, RawOf("k"));
    EXPECT_EQ(other->TsOfLastApply, (bson::Timestamp{60, 1}));
    EXPECT_TRUE(other->LastApplyWasRefetch);
    // A document without an entry gets a zero one, the same object every time.
    LastWriteEntryPtr fresh = snap->Get("da", a, RawOf(int32_t{2}));
    EXPECT_EQ(fresh->TsOfLastApply, (bson::Timestamp{0, 0}));
    EXPECT_FALSE(fresh->LastApplyWasRefetch);
    // This compares pointers, not contents: a second Get must hand back the entry created by the
    // first one.
    EXPECT_EQ(fresh, snap->Get("da", a, RawOf(int32_t{2})));
    EXPECT_TRUE(snap->GetKeyString(RawIDKey(RawOf("k"))).has_value());
    EXPECT_FALSE(snap->GetKeyString(RawIDKey(RawOf("absent"))).has_value());
    // Looking entries up, even one created as a zero entry, does not mark them as changed, so a
    // batch that only reads has nothing to write back.
    EXPECT_TRUE(snap->UpdatedEntries().empty());
    return nullptr;
  });
  ASSERT_FALSE(err) << err.Message();
  auto finds = recorder_.Named("find");
  ASSERT_EQ(finds.size(), 2u);
  auto first = util::dbtypes::testing::ToJson(finds[0].command);
  EXPECT_EQ(first["find"], "lastWriteStates.da");
  // The server returns the whole stored document under "entry" together with the key string of its
  // docID, so entries can be matched by the server's notion of equal ids. The outer _id is dropped
  // because "entry" already contains it.
  EXPECT_EQ(first["projection"],
            util::dbtypes::testing::Json::parse(
                R"({"entry":"$$ROOT","docIDKeyString":{"$_internalKeyStringValue":)"
                R"({"input":"$_id.docID"}},"_id":{"$numberInt":"0"}})"));
  // The filter carries only the ids of this database's operations, 1 and 2, and not "k", which
  // belongs to the other one.
  EXPECT_EQ(first["filter"]["_id"]["$in"].size(), 2u);
  EXPECT_TRUE(first.contains("lsid"));
  auto aggs = recorder_.Named("aggregate");
  ASSERT_EQ(aggs.size(), 1u);
  auto agg = util::dbtypes::testing::ToJson(aggs[0].command);
  EXPECT_FALSE(agg.contains("txnNumber"));  // the translation runs outside the transaction
  // Four operations hold three distinct ids, 1, 2 and "k", because 1 occurs in both databases.
  EXPECT_EQ(agg["pipeline"][0]["$documents"]["$literal"].size(), 3u);
}

TEST_F(LastWriteSnapshot, OfNoOperationsSendsNothing) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  Start();
  recorder_.Clear();
  LabeledError err = InTxn([&](const tdcontext::C& tctx) -> LabeledError {
    auto [snap, ferr] = lws_->FetchSnapshot(tctx, {}, attr_);
    if (ferr) return ferr;
    EXPECT_TRUE(snap->UpdatedEntries().empty());
    EXPECT_EQ(snap->NumEntriesForTest("app"), 0u);
    // Nothing changed: nothing is written and nothing recorded.
    return lws_->PersistEntries(tctx, snap->UpdatedEntries(), attr_);
  });
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(recorder_.Named("find").empty());
  EXPECT_TRUE(recorder_.Named("aggregate").empty());
  EXPECT_TRUE(recorder_.Named("bulkWrite").empty());
  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  EXPECT_EQ(testing::HistogramCount(rm, "tandry_cea_crud_applier_lws_snapshot_persist_duration",
                                    {"cea_group_id=crud_87"}),
            0u);
  // The fetch is timed even when it has nothing to read, whereas the empty persist above leaves no
  // measurement.
  EXPECT_EQ(testing::HistogramCount(rm, "tandry_cea_crud_applier_lws_snapshot_read_duration",
                                    {"cea_group_id=crud_87"}),
            1u);
}

// Both roads: the client-level bulk write on 8.0, one collection bulk write per database on 7.0.
TEST_F(LastWriteSnapshot, PersistsOneEntryPerDocumentOnBothRoads) {
  for (const std::string version : {"8.0.0", "7.0.0"}) {
    SCOPED_TRACE(version);
    // A new reader for each round keeps the counts apart: 1 is expected for 8.0.0 and 2 for 7.0.0,
    // not a running total of 3.
    std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
    Start(version);
    const bool client_road = version == "8.0.0";
    const UUID a = NewUUID(6), b = NewUUID(7);
    for (const char* db : {"da", "db"}) {
      ASSERT_FALSE(lws_->CreateLastWriteStatesCollection(ctx_, db));
    }
    // With an entry already stored at {5, 1}, the persist of this document has to replace one,
    // while the document in "db" has none and is inserted.
    ASSERT_FALSE(lws_->SetLastWriteEntry(ctx_, "da", Entry(a, int32_t{1}, 5), attr_));
    const WriteOps ops = {InsertOp("da", a, int32_t{1}), InsertOp("da", a, int32_t{1}),
                          InsertOp("db", b, "$dollar")};
    recorder_.Clear();
    LabeledError err = InTxn([&](const tdcontext::C& tctx) -> LabeledError {
      auto [snap, ferr] = lws_->FetchSnapshot(tctx, ops, attr_);
      if (ferr) return ferr;
      EXPECT_EQ(snap->Get("da", a, RawOf(int32_t{1})), snap->Get("da", a, RawOf(int32_t{1})));
      snap->SetUpdated("da", Entry(a, int32_t{1}, 20));
      // The later change to a document wins over the earlier one, 21 over 20, and only one entry
      // is left. That matters because the bulk write is unordered: two updates of one document in
      // it would have no guaranteed order.
      snap->SetUpdated("da", Entry(a, int32_t{1}, 21, true));
      snap->SetUpdated("db", Entry(b, "$dollar", 30));
      LastWriteEntriesByDB changed = snap->UpdatedEntries();
      EXPECT_EQ(changed["da"].size(), 1u);
      EXPECT_EQ(changed["db"].size(), 1u);
      if (client_road) return lws_->PersistEntries(tctx, changed, attr_);
      // On this road each database needs its own call, so two databases give two update commands
      // and two measurements of the persist time.
      for (const auto& [db, entries] : changed) {
        if (LabeledError perr = lws_->PersistEntriesForDB(tctx, db, entries, attr_)) return perr;
      }
      return nullptr;
    });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(recorder_.Named("bulkWrite").size(), client_road ? 1u : 0u);
    EXPECT_EQ(recorder_.Named("update").size(), client_road ? 0u : 2u);

    std::vector<LastWriteEntry> da = Stored("da");
    ASSERT_EQ(da.size(), 1u);
    EXPECT_EQ(da[0].TsOfLastApply, (bson::Timestamp{21, 1}));
    EXPECT_TRUE(da[0].LastApplyWasRefetch);
    std::vector<LastWriteEntry> dbs = Stored("db");
    ASSERT_EQ(dbs.size(), 1u);
    EXPECT_TRUE(dbs[0].Key->DocID.Equal(RawOf("$dollar")));  // stored verbatim

    metricsdk::ResourceMetrics rm;
    ASSERT_FALSE(reader->Collect(&rm));
    EXPECT_EQ(testing::HistogramCount(rm, "tandry_cea_crud_applier_lws_snapshot_persist_duration",
                                      {"cea_group_id=crud_87", "hadError=false"}),
              client_road ? 1u : 2u);
    // The cluster is taken down by hand so that the next round can start another version. The test
    // framework calls TearDown once more after the last round, so it must cope with client_ and
    // cluster_ being null.
    TearDown();
    client_.reset();
    cluster_.reset();
  }
}

TEST_F(LastWriteSnapshot, MatchesIdsTheServerHoldsEqual) {
  Start();
  ASSERT_FALSE(lws_->CreateLastWriteStatesCollection(ctx_, "app"));
  const UUID coll = NewUUID(8);
  // The entry is stored under the double 1.0 while the event below carries the int32 1. Their
  // bytes differ but the server holds them equal, so a lookup by bytes alone would miss the entry
  // and take the document for one never written.
  ASSERT_FALSE(lws_->SetLastWriteEntry(ctx_, "app", Entry(coll, 1.0, 40), attr_));
  const WriteOps ops = {InsertOp("app", coll, int32_t{1})};
  LabeledError err = InTxn([&](const tdcontext::C& tctx) -> LabeledError {
    auto [snap, ferr] = lws_->FetchSnapshot(tctx, ops, attr_);
    if (ferr) return ferr;
    LastWriteEntryPtr e = snap->Get("app", coll, RawOf(int32_t{1}));
    EXPECT_EQ(e->TsOfLastApply, (bson::Timestamp{40, 1}));
    EXPECT_EQ(e->Key->DocID.Type(), bson::TypeDouble);  // the stored entry itself
    EXPECT_EQ(snap->GetKeyString(RawIDKey(RawOf(1.0))),
              snap->GetKeyString(RawIDKey(RawOf(int32_t{1}))));
    snap->SetUpdated("app", Entry(coll, int32_t{1}, 41));
    LastWriteEntriesByDB changed = snap->UpdatedEntries();
    EXPECT_EQ(changed["app"].size(), 1u);
    EXPECT_EQ(changed["app"][0]->Key->DocID.Type(), bson::TypeInt32);  // the event's key
    return lws_->PersistEntries(tctx, changed, attr_);
  });
  ASSERT_FALSE(err) << err.Message();
  std::vector<LastWriteEntry> stored = Stored("app");
  // The write under the int32 key must land on the document stored under 1.0. A second document
  // here would mean two competing times for what the server sees as one id.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].TsOfLastApply, (bson::Timestamp{41, 1}));
}

TEST_F(LastWriteSnapshot, ChangesGoWithAnAbortedTransaction) {
  Start();
  ASSERT_FALSE(lws_->CreateLastWriteStatesCollection(ctx_, "app"));
  const UUID coll = NewUUID(9);
  const WriteOps ops = {InsertOp("app", coll, int32_t{3})};
  LabeledError err = InTxn([&](const tdcontext::C& tctx) -> LabeledError {
    auto [snap, ferr] = lws_->FetchSnapshot(tctx, ops, attr_);
    if (ferr) return ferr;
    snap->SetUpdated("app", Entry(coll, int32_t{3}, 9));
    if (LabeledError perr = lws_->PersistEntries(tctx, snap->UpdatedEntries(), attr_)) return perr;
    // The persist has already succeeded when this error ends the callback, so the transaction is
    // aborted with the entry written inside it.
    return le::Newf("the batch failed after persisting");
  });
  ASSERT_TRUE(err);
  // No entry existed before the batch, so an empty collection proves the write was part of the
  // transaction. An entry that survived would claim that an event was applied although its batch
  // was rolled back.
  EXPECT_TRUE(Stored("app").empty());
}

}  // namespace last_write_states_test
}  // namespace tandry::cea
