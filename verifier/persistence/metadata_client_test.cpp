// The metadata client's machinery against the in-process test cluster: names, collection
// creation, sharding on a router at 5.0 and 7.0, inserts after a lost reply, transactions that
// fail, dropping the database, and the no-op client.

#include <gtest/gtest.h>

#include <string>

#include "internal/tandry/invariant/invariant.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/quarroext/error_codes.h"
#include "verifier/persistence/db_client.h"
#include "verifier/persistence/noop_client.h"
#include "verifier/persistence/persistence_for_test.h"

namespace verifier::persistence {
namespace metadata_client_test {

using fortest::tc::D;
using fortest::tc::I;
using fortest::tc::Obj;
using fortest::tc::S;
using quarro::bson::Value;

// Exercises the client beneath the hash collections on freshly started metadata clusters, except
// for the names and the no-op client, which need none. Calls go through DBClient, some after
// FailNext has prepared one command to fail, and the outcome is then read with plain driver calls
// and from the commands and log lines the cluster recorded. Doc gives the encoded bytes that the
// insert test stores and compares, and Count the number of documents a step left behind.
std::vector<uint8_t> Doc(const quarro::bson::D& d) { return *quarro::bson::Marshal(d); }

// Gives -1 when the count itself fails, so a check for 0 documents cannot pass on an error.
int64_t Count(const quarro::Collection& c) {
  auto n = c.CountDocuments(base::Context(), base::reflect::Value::OfConst(quarro::bson::D{}));
  return n ? *n : -1;
}

TEST(MetadataClient, Names) {
  struct Case {
    const char* side;
    const char* db;
  };
  // Source and destination are shortened, while the sides of the last two rows are appended
  // unchanged, so the empty one leaves a name that ends in the underscore.
  for (const Case& c : {Case{"source", "__qdb_internal_tandry_verifier_src"},
                        Case{"destination", "__qdb_internal_tandry_verifier_dst"},
                        Case{"other", "__qdb_internal_tandry_verifier_other"},
                        Case{"", "__qdb_internal_tandry_verifier_"}}) {
    SCOPED_TRACE(c.side);
    EXPECT_EQ(DatabaseNameFor(c.side), c.db);
  }
  const auto target = quarrogo::uuid::UUID::New();
  const std::string a = NewDocHashCollectionName(target);
  const std::string b = NewDocHashCollectionName(target);
  // 11 characters of doc_hashes_, 36 of the hyphenated UUID, 1 underscore and 32 hex digits make
  // 80.
  EXPECT_EQ(a.size(), 80u);
  EXPECT_NE(a, b);
  const std::string prefix = "doc_hashes_" + target.String() + "_";
  ASSERT_TRUE(a.starts_with(prefix)) << a;
  EXPECT_EQ(a.substr(prefix.size()).find_first_not_of("0123456789abcdef"), std::string::npos) << a;
}

TEST(MetadataClient, CreateCollEmptiesAnExistingCollection) {
  auto m = fortest::StartMetadata();
  ASSERT_TRUE(m) << m.error().Message();
  DBClient& client = *(*m)->client;
  const quarro::Collection coll = client.DB().Collection("things");
  // Missing: the drop's NamespaceNotFound is no failure.
  ASSERT_FALSE(client.createColl((*m)->ctx, client.DBName(), "things", coll));
  ASSERT_FALSE(coll.InsertOne(base::Context(), base::reflect::Value::OfConst(
                                                   quarro::bson::D{{"_id", Value(int32_t{1})}}))
                   .err);
  ASSERT_EQ(Count(coll), 1);
  ASSERT_FALSE(client.createColl((*m)->ctx, client.DBName(), "things", coll));
  EXPECT_EQ(Count(coll), 0);
  auto tries = (*m)->lines->WithMessage("Trying operation.");
  ASSERT_FALSE(tries.empty());
  EXPECT_EQ(tries[0]["operation"],
            "dropping and creating collection __qdb_internal_tandry_verifier_src.things");
}

TEST(MetadataClient, ShardsOnlyOnARouterWithTheVersionsCommands) {
  struct Case {
    const char* name;
    int routers;
    const char* version;
    size_t enables;
    size_t shards;
  };
  // Each row creates two collections, so 2 means one command per creation. The router at 5.0 is
  // sent enableSharding as well as shardCollection, the one at 7.0 shardCollection alone, and the
  // replica set neither.
  const Case cases[] = {{"replica set", 0, "7.0.0", 0, 0},
                        {"router at 5.0", 1, "5.0.0", 2, 2},
                        {"router at 7.0", 1, "7.0.0", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = fortest::StartMetadata(c.routers, c.version);
    ASSERT_TRUE(m) << m.error().Message();
    DBClient& client = *(*m)->client;
    const auto target = quarrogo::uuid::UUID::New();
    // Two creations, not one: a single hello after both shows that the second used the stored
    // answer about sharding.
    for (int i = 0; i < 2; ++i) {
      const DocHashCollection coll = client.NewDocHashCollection(target);
      ASSERT_FALSE(coll.Create((*m)->ctx)) << i;
    }
    EXPECT_EQ((*m)->Started("hello"), 1u);
    EXPECT_EQ((*m)->Started("enableSharding"), c.enables);
    EXPECT_EQ((*m)->Started("shardCollection"), c.shards);
    auto sharded = client.IsSharded((*m)->ctx);
    ASSERT_TRUE(sharded);
    EXPECT_EQ(*sharded, c.routers > 0);
    EXPECT_EQ((*m)->Started("hello"), 1u);  // cached after the first answer
    if (c.shards > 0) {
      auto cmds = (*m)->lines->ForCommand("Command started.", "shardCollection");
      ASSERT_FALSE(cmds.empty());
      // The command is sent to admin although the collection lives in the client's own database.
      EXPECT_EQ(cmds[0]["database"], "admin");
    }
  }
}

TEST(MetadataClient, InsertAfterALostReply) {
  auto m = fortest::StartMetadata();
  ASSERT_TRUE(m) << m.error().Message();
  DBClient& client = *(*m)->client;
  const quarro::Collection coll = client.CollStatesCollection();
  const std::vector<uint8_t> doc = Doc({{"_id", Value(int32_t{7})}, {"phase", Value("one")}});

  // The insert is applied, its reply lost; the retry meets its own record.
  ASSERT_FALSE(fortest::FailNext(
      **m, {"insert"}, 1, D({{"closeConnectionAfterCommand", fortest::tc::Value::Bool(true)}})));
  // The first insert stores the document before the connection closes, so the second attempt fails
  // on the duplicate _id 7. The stored document is then compared with the one being inserted, and
  // as they match the call succeeds and logs that it ignored the error.
  ASSERT_FALSE(client.InsertOneAndHandleDupeKeyErr((*m)->ctx, coll, doc, "inserting seven"));
  EXPECT_EQ((*m)->lines
                ->WithMessage("Attempted to insert a doc, but an existing doc already exists "
                              "that matches the one being inserted. This sometimes happens when "
                              "the server successfully inserts a doc before reporting a transient "
                              "error because of an election. Ignoring duplicate key error.")
                .size(),
            1u);
  EXPECT_EQ((*m)->Started("insert"), 2u);

  // A different record under the same _id: refused, the stored one kept.
  const std::vector<uint8_t> other = Doc({{"_id", Value(int32_t{7})}, {"phase", Value("two")}});
  // Here the _id is the same but phase differs, so the duplicate is a real conflict: the call
  // returns an error and must not overwrite.
  base::Error err = client.InsertOneAndHandleDupeKeyErr((*m)->ctx, coll, other, "inserting again");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("attempted to insert doc: {")) << err.Message();
  for (const char* part :
       {"\"two\"", "in the `collection_states` collection, but an existing doc already exists: {",
        "\"one\"",
        "} and doesn't match the one being inserted; operation description: "
        "`inserting again`"}) {
    EXPECT_NE(err.Message().find(part), std::string::npos) << part << " in " << err.Message();
  }
  auto [stored, find_err] =
      coll.FindOne(base::Context(), base::reflect::Value::OfConst(quarro::bson::D{})).Raw();
  ASSERT_FALSE(find_err);
  EXPECT_EQ(stored, doc);
}

TEST(MetadataClient, FailingTransactionBodyLeavesNoOpenTransaction) {
  auto m = fortest::StartMetadata();
  ASSERT_TRUE(m) << m.error().Message();
  DBClient& client = *(*m)->client;
  const quarro::Collection coll = client.CollStatesCollection();
  // Starts from an empty collection, so the counts of 0 and 1 below come from the two transactions
  // alone.
  ASSERT_FALSE(client.createColl((*m)->ctx, client.DBName(), coll.Name(), coll));
  auto session = client.NewCausallyConsistentSession((*m)->ctx.Failpoints());
  ASSERT_TRUE(session) << session.error().Message();
  const base::Error boom = base::New("body failed");
  int runs = 0;
  auto r = client.runInTransaction<int>(
      (*m)->ctx, **session, [&](const vcontext::Context& tctx) -> base::Result<int> {
        ++runs;
        // The insert must use tctx, which carries the transaction; with the outer context it would
        // stand on its own and survive the abort.
        auto ins = coll.InsertOne(
            tctx, base::reflect::Value::OfConst(quarro::bson::D{{"_id", Value(int32_t{runs})}}));
        if (ins.err) return base::Unexpected(ins.err);
        // The error comes after a successful insert, so there is something for the abort to undo.
        return base::Unexpected(boom);
      });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), boom));
  // The body's own error is not a transient one: it is handed back after a single run instead of
  // being retried.
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE((*session)->Session()->TransactionRunning());
  EXPECT_EQ(Count(coll), 0);  // the insert went with the aborted transaction

  // Reuses the same session, which works only if the failed transaction was closed. The value the
  // body returns reaches the caller once the commit has succeeded.
  auto ok = client.runInTransaction<int>(
      (*m)->ctx, **session, [&](const vcontext::Context& tctx) -> base::Result<int> {
        auto ins = coll.InsertOne(
            tctx, base::reflect::Value::OfConst(quarro::bson::D{{"_id", Value(int32_t{9})}}));
        if (ins.err) return base::Unexpected(ins.err);
        return 42;
      });
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, 42);
  EXPECT_EQ(Count(coll), 1);
  (*session)->EndSession((*m)->ctx);
}

TEST(MetadataClient, DropMetadataDatabaseRetriesDropPending) {
  auto m = fortest::StartMetadata();
  ASSERT_TRUE(m) << m.error().Message();
  DBClient& client = *(*m)->client;
  // Gives the database collections to lose, so that the empty list at the end means something.
  ASSERT_FALSE(client.CreateCollStateCollections((*m)->ctx));
  ASSERT_FALSE(fortest::FailNext(**m, {"dropDatabase"}, 1, D({{"errorCode", I(215)}})));
  ASSERT_FALSE(client.DropMetadataDatabase((*m)->ctx));
  // One attempt refused with error 215, and the one that dropped the database.
  EXPECT_EQ((*m)->Started("dropDatabase"), 2u);
  auto names = client.DB().ListCollectionNames(base::Context(),
                                               base::reflect::Value::OfConst(quarro::bson::D{}));
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

TEST(MetadataClient, NoopClientStoresNothing) {
  NoopClient noop;
  const vcontext::Context ctx;
  EXPECT_TRUE(noop.IsNoop());
  EXPECT_FALSE(noop.IsEmpty());
  EXPECT_FALSE(noop.CreateCollStateCollections(ctx));
  EXPECT_FALSE(noop.DropMetadataDatabase(ctx));
  EXPECT_FALSE(noop.InitializeAndPersistVerifierStateDoc(ctx, {}));
  EXPECT_FALSE(noop.UpdateFinishAtTs(ctx, {1, 2}));
  const std::vector<uint8_t> token{5, 0, 0, 0, 0};
  EXPECT_FALSE(noop.UpdateResumeToken(ctx, token));
  // No stored state is a success without a value, not an error.
  auto state = noop.VerifierStateDoc(ctx);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->IsNone());
  const auto target = quarrogo::uuid::UUID::New();
  // Both ways to get a handle give the UUID-only form: even the name passed to the second is
  // dropped, and Create and DeleteChecksumData succeed without a client.
  for (const DocHashCollection& coll :
       {noop.NewDocHashCollection(target), noop.DocHashCollectionFromName(target, "recorded")}) {
    EXPECT_EQ(coll.TargetUUID(), target);
    EXPECT_EQ(coll.Name(), "");
    EXPECT_EQ(coll.Collection(), nullptr);
    EXPECT_EQ(coll.Client(), nullptr);
    EXPECT_FALSE(coll.Create(ctx));
    EXPECT_FALSE(noop.DeleteChecksumData(ctx, coll));
  }
  std::vector<std::string> fatal;
  // The replacement records the message and returns, so AsDBClient runs on and yields null.
  tandry::invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal.emplace_back(msg); });
  EXPECT_EQ(noop.AsDBClient(), nullptr);
  // Must be undone before the test ends, as the lambda refers to the local fatal.
  tandry::invariant::SetFatalFuncForTest(nullptr);
  EXPECT_EQ(fatal, std::vector<std::string>{"must not call AsDBClient() on a NoopClient"});
}

}  // namespace metadata_client_test
}  // namespace verifier::persistence
