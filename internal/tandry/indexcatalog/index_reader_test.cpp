/*
 * Tests index listing and spec sanitizing, partly on documents alone and mostly against clusters
 * started by the catalog fixture. One suite creates indexes, lists them through a reader and
 * inspects both the records and the commands sent; the other sanitizes source specs and looks at
 * the scratch collections left on the destination. The fixture's recorder collects commands as
 * they are sent, so tests clear it just before the step they measure. Tests that loop over server
 * versions tear the cluster down at the end of each round.
 */
#include "internal/tandry/indexcatalog/index_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/tandry/constants/constants.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "quarro-driver/bson/marshal.h"
#include "shared/labelederror/label.h"

namespace tandry::indexcatalog {
namespace index_reader_test {

namespace bson = quarro::bson;
using bson::A;
using bson::D;
using util::collectionutils::testing::CatalogFixture;
using util::dbtypes::testing::Json;
using util::dbtypes::testing::ToJson;

// Going through marshalled bytes compares what would be sent, types included: an int32 zero shows
// as {"$numberInt":"0"}. If marshalling fails, the expectation is recorded and a null value is
// returned, so the comparison fails too.
Json JsonOf(const D& doc) {
  auto bytes = bson::Marshal(doc);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? ToJson(*bytes) : Json();
}

// The relaxed text of a spec, for readable comparisons.
std::string Text(const D& spec) { return createExtJSONString(spec); }

// Keeps document order and duplicates, so a misplaced or repeated element is visible to the
// caller.
std::vector<std::string> Keys(const D& doc) {
  std::vector<std::string> out;
  for (const auto& e : doc) out.push_back(e.Key);
  return out;
}

// Canonical Extended JSON of the normalisation stage for field f (written out by hand).
std::string NormStage(const std::string& f) {
  // An absent option must stay absent, hence the $type test and $$REMOVE; converting it directly
  // would add a null option to the spec. For f "catalogEntry.spec" and opt "sparse" the path
  // tested is $catalogEntry.spec.sparse.
  auto cond = [&](const std::string& opt, const std::string& op) {
    return R"({"$cond":{"if":{"$eq":["missing",{"$type":"$)" + f + "." + opt +
           R"("}]},"then":"$$REMOVE","else":{")" + op + R"(":"$)" + f + "." + opt + R"("}}})";
  };
  return R"({"$set":{")" + f + R"(.sparse":)" + cond("sparse", "$toBool") + R"(,")" + f +
         R"(.expireAfterSeconds":)" + cond("expireAfterSeconds", "$toInt") + R"(,")" + f +
         R"(.bits":)" + cond("bits", "$toInt") + "}}";
}

// Spells out the expected expression independently of the production helper, so a change to the
// fold there makes the command comparison fail.
std::string InconsistentOptionsJson() {
  auto reduce = [](const char* op) {
    return std::string(R"({"$reduce":{"input":"$specs","initialValue":{"$arrayElemAt":["$specs",)"
                       R"({"$numberInt":"0"}]},"in":{")") +
           op + R"(":["$$value","$$this"]}}})";
  };
  return R"({"$setDifference":[)" + reduce("$setUnion") + "," + reduce("$setIntersection") + "]}";
}

// Named after the API: the suite is IndexReader, so the type is spelled indexcatalog::IndexReader
// inside.
class IndexReader : public CatalogFixture {
 protected:
  // The specs are plain documents, which lets a test give an option in a loose type, such as a
  // double expiry or sparse as 1.
  void CreateIndexes(const std::string& db, const std::string& coll, A specs) {
    Run(db, D{{"createIndexes", coll}, {"indexes", std::move(specs)}});
  }
  // The UUID is looked up by name at this moment, so the collection must already exist, and a test
  // about a rename or drop has to make its reader first.
  std::unique_ptr<indexcatalog::IndexReader> Reader(const std::string& db, const std::string& coll,
                                                    const util::dbtypes::UnsafeClient& client) {
    return NewIndexReader(client.UnsafeDatabase(db), coll, client.ClientType(), UUIDOf(db, coll),
                          settings_);
  }
  // The rows of the merge stages over per-shard catalog entries given as $documents.
  std::vector<IndexInfo> Merge(const A& entries, const std::optional<std::string>& name) {
    // Feeds hand-made entries to the real merge stages, so sharded input can be tested without a
    // sharded cluster. $literal keeps the server from evaluating anything inside the entries as an
    // expression.
    A pipeline{D{{"$documents", D{{"$literal", entries}}}}};
    for (D& s : ListCatalogMergeStages(name)) pipeline.emplace_back(std::move(s));
    // $documents has no source collection, which is why aggregate is given the number 1 and not a
    // name.
    auto [cursor, err] = src_->UnsafeDatabase("db")->RunCommandCursorWithoutCollectionUUID(
        ctx_, D{{"aggregate", int32_t{1}}, {"pipeline", std::move(pipeline)}, {"cursor", D{}}});
    EXPECT_FALSE(err) << err.Message();
    std::vector<IndexInfo> out;
    if (err) return out;
    while (cursor->Next(ctx_)) {
      auto info = DecodeIndexInfo(cursor->Current);
      EXPECT_TRUE(info.has_value()) << info.error().Message();
      if (info) out.push_back(std::move(*info));
    }
    EXPECT_FALSE(cursor->Err()) << cursor->Err().Message();
    (void)cursor->Close(ctx_);
    // $group promises no output order; sorting by name lets callers address the rows by position.
    std::sort(out.begin(), out.end(),
              [](const IndexInfo& a, const IndexInfo& b) { return a.Name < b.Name; });
    return out;
  }
  // Holds index builds unfinished until Release; the build runs on its own thread.
  void StartHeldBuild(const std::string& db, const std::string& coll, D spec) {
    Run(db, D{{"insert", coll}, {"documents", A{D{{"x", int32_t{1}}}}}});
    // Switched on before the thread starts, so the build cannot finish before the hold is in
    // place.
    Run("admin", D{{"configureFailPoint", "hangAfterStartingIndexBuild"}, {"mode", "alwaysOn"}});
    // createIndexes does not return while the build is held, so it needs its own thread and
    // connection. The arguments are captured by value because the caller's strings may be gone
    // while the thread still runs.
    builder_ = std::thread([this, db, coll, spec = std::move(spec)] {
      auto raw = testcluster::RawClient::Connect(raw_port_);
      // The thread reports no failure itself; a build that was not started shows up in the test as
      // an index that is not listed.
      if (!raw) return;
      auto bytes = bson::Marshal(D{{"createIndexes", coll}, {"indexes", A{spec}}});
      if (!bytes) return;
      auto doc = testcluster::ParseDocument(*bytes);
      if (doc) (void)raw->Command(db, std::move(*doc));
    });
  }
  void ReleaseHeldBuild() {
    // The hold has to be lifted before the join, which would otherwise wait for a build that
    // cannot finish.
    Run("admin", D{{"configureFailPoint", "hangAfterStartingIndexBuild"}, {"mode", "off"}});
    if (builder_.joinable()) builder_.join();
  }
  void TearDown() override {
    // A failed ASSERT can leave a test with the build still held. It is released while the cluster
    // is still up, since lifting the hold takes a command, and destroying a joinable std::thread
    // would end the process.
    if (builder_.joinable()) ReleaseHeldBuild();
    CatalogFixture::TearDown();
  }

  std::thread builder_;
};

// Needs no cluster: the two builders are compared with commands written out by hand.
TEST_F(IndexReader, CommandsForBothServers) {
  const bson::Timestamp ts{5, 1};
  const std::string spec = "catalogEntry.md.indexes.spec";
  const std::string list_catalog =
      R"({"aggregate":"orders","pipeline":[{"$listCatalog":{}},)"
      R"({"$group":{"_id":null,"catalogEntry":{"$push":"$$ROOT"},"allShards":{"$addToSet":"$shard"}}},)"
      R"({"$unwind":{"path":"$catalogEntry"}},{"$unwind":{"path":"$catalogEntry.md.indexes"}},)"
      R"({"$unset":["catalogEntry.md.indexes.spec.ns","catalogEntry.md.indexes.spec.background"]},)" +
      NormStage(spec) +
      R"(,{"$group":{"_id":"$catalogEntry.md.indexes.spec.name","shards":{"$push":"$catalogEntry.shard"},)"
      R"("specs":{"$push":{"$objectToArray":{"$ifNull":["$catalogEntry.md.indexes.spec",{}]}}},)"
      R"("allShards":{"$first":"$allShards"},"shardReadyStatuses":{"$push":"$catalogEntry.md.indexes.ready"}}},)"
      R"({"$match":{"_id":"a_1"}},)"
      R"({"$project":{"numShards":{"$size":"$allShards"},"missingFromShards":{"$setDifference":["$allShards","$shards"]},)"
      R"("spec":{"$arrayToObject":{"$first":"$specs"}},"inconsistentOptions":)" +
      InconsistentOptionsJson() +
      R"(,"ready":{"$allElementsTrue":"$shardReadyStatuses"}}}],)"
      R"("cursor":{},"readConcern":{"level":"majority","afterClusterTime":{"$timestamp":{"t":5,"i":1}}}})";
  EXPECT_EQ(JsonOf(ListCatalogCommand("orders", ts, "a_1")), Json::parse(list_catalog));

  // Without an index name there is no $match; without a time only the level.
  Json all = JsonOf(ListCatalogCommand("orders", std::nullopt, std::nullopt));
  // Eight stages are $listCatalog and the seven merge stages; the $match for a name would be the
  // ninth.
  EXPECT_EQ(all["pipeline"].size(), 8u);
  for (const Json& stage : all["pipeline"]) EXPECT_FALSE(stage.contains("$match"));
  EXPECT_EQ(all["readConcern"], Json::parse(R"({"level":"majority"})"));

  // Differs from the other command in several places: ready is derived from the absence of a
  // building field, one $unwind is enough because a row already describes a single index, and the
  // first group's _id is the string "null", a constant that still puts all rows in one group. The
  // read concern has no level.
  const std::string index_stats =
      R"({"aggregate":"orders","pipeline":[{"$indexStats":{}},)"
      R"({"$set":{"ready":{"$cond":{"if":{"$eq":["missing",{"$type":"$building"}]},"then":true,"else":false}}}},)"
      R"({"$group":{"_id":"null","catalogEntry":{"$push":"$$ROOT"},"allShards":{"$addToSet":"$shard"}}},)"
      R"({"$unwind":{"path":"$catalogEntry"}},)"
      R"({"$unset":["catalogEntry.spec.ns","catalogEntry.spec.background"]},)" +
      NormStage("catalogEntry.spec") +
      R"(,{"$group":{"_id":"$catalogEntry.name","shards":{"$push":"$catalogEntry.shard"},)"
      R"("specs":{"$push":{"$objectToArray":{"$ifNull":["$catalogEntry.spec",{}]}}},)"
      R"("allShards":{"$first":"$allShards"},"shardReadyStatuses":{"$push":"$catalogEntry.ready"}}},)"
      R"({"$match":{"_id":"a_1"}},)"
      R"({"$project":{"ready":{"$allElementsTrue":"$shardReadyStatuses"},"numShards":{"$size":"$allShards"},)"
      R"("missingFromShards":{"$setDifference":["$allShards","$shards"]},)"
      R"("spec":{"$arrayToObject":{"$arrayElemAt":["$specs",{"$numberInt":"0"}]}},"inconsistentOptions":)" +
      InconsistentOptionsJson() +
      R"(}}],"cursor":{},"readConcern":{"afterClusterTime":{"$timestamp":{"t":5,"i":1}}}})";
  EXPECT_EQ(JsonOf(IndexStatsCommand("orders", ts, "a_1")), Json::parse(index_stats));
  // Without a time the key is left out altogether, not sent as an empty document.
  EXPECT_FALSE(JsonOf(IndexStatsCommand("orders", std::nullopt, "a_1")).contains("readConcern"));
}

TEST_F(IndexReader, ExtJSONRenderingIsRelaxed) {
  // Both integer widths print as plain numbers, so comparisons made with Text cannot tell a 32-bit
  // value from a 64-bit one.
  EXPECT_EQ(createExtJSONString(D{{"v", int32_t{2}}, {"key", D{{"a", int64_t{1}}}}}),
            R"({"v":2,"key":{"a":1}})");
}

TEST_F(IndexReader, ReplicaSetOnBothServers) {
  for (const char* version : {"8.0.0", "5.0.0"}) {
    SCOPED_TRACE(version);
    StartCluster(version);
    // The second spec uses a double expiry and a numeric sparse on purpose, so the expected text
    // below depends on the normalisation.
    CreateIndexes("db", "c",
                  A{D{{"key", D{{"a", int32_t{1}}}}, {"name", "a_1"}, {"unique", true}},
                    D{{"key", D{{"t", int32_t{1}}}},
                      {"name", "t_1"},
                      {"expireAfterSeconds", double{3600}},
                      {"sparse", int32_t{1}}}});
    recorder_.Clear();
    auto reader = Reader("db", "c", *src_);
    auto [infos, err] = reader->ListIndexes(ctx_, bson::Timestamp{1, 1});
    ASSERT_FALSE(err) << err.Message();
    // The two created indexes and the _id index that the server makes itself.
    ASSERT_EQ(infos.size(), 3u);
    std::map<std::string, IndexInfoPtr> by_name;
    for (const IndexInfoPtr& i : infos) by_name[i->Name] = i;
    ASSERT_EQ(by_name.count("a_1"), 1u);
    const IndexInfo& a = *by_name["a_1"];
    // Rows from a replica set name no shard, so the set of shards is empty and its size is 0, not
    // 1.
    EXPECT_EQ(a.NumShards, 0);
    EXPECT_TRUE(a.MissingFromShards.empty());
    EXPECT_TRUE(a.InconsistentOptions.empty());
    EXPECT_TRUE(a.Ready);
    // The simple collation is named explicitly.
    EXPECT_EQ(
        Text(a.Spec),
        R"({"v":2,"key":{"a":1},"name":"a_1","unique":true,"collation":{"locale":"simple"}})");
    // The normalisation stage: the expiry as an integer, sparse as a boolean.
    EXPECT_EQ(Text(by_name["t_1"]->Spec),
              R"({"v":2,"key":{"t":1},"name":"t_1","expireAfterSeconds":3600,"sparse":true,)"
              R"("collation":{"locale":"simple"}})");

    auto sent = recorder_.Named("aggregate");
    // Checked before the ListIndex calls below, each of which sends an aggregate of its own.
    ASSERT_EQ(sent.size(), 1u);
    Json cmd = ToJson(sent[0].command);
    const bool older = std::string(version) == "5.0.0";
    EXPECT_EQ(cmd["pipeline"][0].begin().key(), older ? "$indexStats" : "$listCatalog");
    // Only $listCatalog is sent with the collection UUID; the $indexStats path runs without it
    // even though the reader holds one.
    EXPECT_EQ(cmd.contains("collectionUUID"), !older);

    auto [missing, merr] = reader->ListIndex(ctx_, std::nullopt, "no_such_index");
    EXPECT_FALSE(merr) << merr.Message();
    EXPECT_EQ(missing, nullptr);
    auto [one, oerr] = reader->ListIndex(ctx_, std::nullopt, "t_1");
    ASSERT_FALSE(oerr) << oerr.Message();
    ASSERT_NE(one, nullptr);
    EXPECT_EQ(one->Name, "t_1");
    // Called by hand so that the next version starts from nothing. The framework calls it again
    // after the test body, so it has to tolerate a second run, and the client is released before
    // the cluster it talks to.
    TearDown();
    client_.reset();
    cluster_.reset();
  }
}

TEST_F(IndexReader, ShardEntriesMergeIntoOneRowPerIndex) {
  StartCluster();
  // Builds just the parts of a $listCatalog row that the merge stages read: the shard name and
  // md.indexes.
  auto entry = [](const char* shard, A indexes) {
    return D{{"shard", shard}, {"md", D{{"indexes", std::move(indexes)}}}};
  };
  auto index = [](D spec, bool ready = true) {
    return D{{"spec", std::move(spec)}, {"ready", ready}};
  };
  auto id = [&] {
    return index(D{{"v", int32_t{2}}, {"key", D{{"_id", int32_t{1}}}}, {"name", "_id_"}});
  };
  // The ns field is there to be removed by the merge, and the expiry's type is left to the caller
  // so that each shard can store it differently.
  auto ttl = [&](bson::Value expiry) {
    return index(D{{"v", int32_t{2}},
                   {"key", D{{"t", int32_t{1}}}},
                   {"name", "ttl"},
                   {"ns", "db.c"},
                   {"expireAfterSeconds", std::move(expiry)}});
  };
  auto opt = [&](bool unique, bool ready) {
    return index(
        D{{"v", int32_t{2}}, {"key", D{{"o", int32_t{1}}}}, {"name", "opt"}, {"unique", unique}},
        ready);
  };
  // s3 has no "opt" index, and s1 and s2 disagree on its unique option and its readiness; the
  // other two indexes are on all three shards.
  const A entries{
      entry("s1", A{id(), ttl(double{3600}), opt(true, true)}),
      entry("s2", A{id(), ttl(int32_t{3600}), opt(false, false)}),
      entry("s3", A{id(), ttl(int64_t{3600})}),
  };
  std::vector<IndexInfo> rows = Merge(entries, std::nullopt);
  // Nine entries would be three shards times three indexes; here eight merge into three rows,
  // which sort as _id_, opt, ttl.
  ASSERT_EQ(rows.size(), 3u);
  const IndexInfo& id_row = rows[0];
  EXPECT_EQ(id_row.Name, "_id_");
  EXPECT_EQ(id_row.NumShards, 3);
  EXPECT_TRUE(id_row.MissingFromShards.empty());
  EXPECT_TRUE(id_row.InconsistentOptions.empty());
  EXPECT_TRUE(id_row.Ready);

  // On two of three shards, with a differing option and one shard still building.
  const IndexInfo& opt_row = rows[1];
  EXPECT_EQ(opt_row.Name, "opt");
  EXPECT_EQ(opt_row.MissingFromShards, std::vector<std::string>{"s3"});
  // The statuses pushed for this index are true from s1 and false from s2, and one false is
  // enough. The missing shard s3 contributes no status.
  EXPECT_FALSE(opt_row.Ready);
  // The union of the two specs holds v, key, name, unique false and unique true; the intersection
  // holds v, key and name, which leaves both unique pairs. They are sorted because a set result
  // has no fixed order.
  std::vector<std::string> pairs;
  for (const D& p : opt_row.InconsistentOptions) pairs.push_back(Text(p));
  std::sort(pairs.begin(), pairs.end());
  EXPECT_EQ(pairs, (std::vector<std::string>{R"({"k":"unique","v":false})",
                                             R"({"k":"unique","v":true})"}));

  // A double, a 32-bit and a 64-bit expiry are one spec once normalised; ns is gone.
  const IndexInfo& ttl_row = rows[2];
  EXPECT_EQ(ttl_row.Name, "ttl");
  EXPECT_TRUE(ttl_row.InconsistentOptions.empty()) << Text(ttl_row.InconsistentOptions[0]);
  EXPECT_TRUE(ttl_row.MissingFromShards.empty());
  // No collation appears here, unlike in a reader's listing, because Merge stops at the decoded
  // rows and skips the adjustments made on the client.
  EXPECT_EQ(Text(ttl_row.Spec), R"({"v":2,"key":{"t":1},"name":"ttl","expireAfterSeconds":3600})");

  std::vector<IndexInfo> only = Merge(entries, "opt");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].Name, "opt");
}

TEST_F(IndexReader, FollowsARenameAndKeepsTheNewName) {
  StartCluster();
  CreateIndexes("db", "old", A{D{{"key", D{{"a", int32_t{1}}}}, {"name", "a_1"}}});
  auto reader = Reader("db", "old", *dst_);
  // Done after the reader was made, so the reader holds the old name with a UUID that is still
  // valid.
  Run("admin", D{{"renameCollection", "db.old"}, {"to", "db.new"}});
  auto [info, err] = reader->ListIndex(ctx_, std::nullopt, "a_1");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Name, "a_1");
  EXPECT_EQ(reader->CollName(), "new");
  recorder_.Clear();
  auto [again, err2] = reader->ListIndexes(ctx_, std::nullopt);
  ASSERT_FALSE(err2) << err2.Message();
  // The _id index and a_1, both carried along by the rename.
  EXPECT_EQ(again.size(), 2u);
  auto sent = recorder_.Named("aggregate");
  ASSERT_EQ(sent.size(), 1u);  // straight to the new name
  EXPECT_EQ(ToJson(sent[0].command)["aggregate"], "new");
}

TEST_F(IndexReader, DroppedCollectionListsNothing) {
  StartCluster();
  CreateIndexes("db", "c", A{D{{"key", D{{"a", int32_t{1}}}}, {"name", "a_1"}}});
  auto reader = Reader("db", "c", *src_);
  // The reader was made first, while the collection's UUID could still be looked up. Its listings
  // must then come back empty without an error.
  Run("db", D{{"drop", "c"}});
  auto [infos, err] = reader->ListIndexes(ctx_, std::nullopt);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(infos.empty());
  auto [one, err2] = reader->ListIndex(ctx_, std::nullopt, "a_1");
  EXPECT_FALSE(err2) << err2.Message();
  EXPECT_EQ(one, nullptr);
}

TEST_F(IndexReader, HeldBuildIsNotReadyOnBothServers) {
  for (const char* version : {"5.0.0", "8.0.0"}) {
    SCOPED_TRACE(version);
    StartCluster(version);
    // The collection is created before Reader asks for its UUID, and the reader is ready before
    // the build is started.
    auto reader = [&] {
      Create("db", "c");
      return Reader("db", "c", *src_);
    }();
    StartHeldBuild("db", "c", D{{"key", D{{"x", int32_t{1}}}}, {"name", "x_1"}});
    IndexInfoPtr info;
    // The build starts on another thread, so the index may not be listed at first. The loop sleeps
    // 5 ms after each miss, about 10 seconds in total over 2000 tries, before the assertion below
    // gives up.
    for (int i = 0; i < 2000 && info == nullptr; ++i) {
      auto [found, err] = reader->ListIndex(ctx_, std::nullopt, "x_1");
      ASSERT_FALSE(err) << err.Message();
      info = found;
      if (info == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(info, nullptr);
    EXPECT_FALSE(info->Ready);
    // This also joins the thread, so createIndexes has returned before the next listing and the
    // index must then be ready.
    ReleaseHeldBuild();
    auto [done, err] = reader->ListIndex(ctx_, std::nullopt, "x_1");
    ASSERT_FALSE(err) << err.Message();
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(done->Ready);
    TearDown();
    client_.reset();
    cluster_.reset();
  }
}

TEST_F(IndexReader, GivingUpNamesTheCommand) {
  StartCluster();
  Create("db", "c");
  auto reader = Reader("db", "c", *src_);
  // The command fails just once, so a second attempt would succeed; getting an error back shows
  // that this one is not retried.
  Run("admin", D{{"configureFailPoint", "failCommand"},
                 {"mode", D{{"times", int32_t{1}}}},
                 {"data", D{{"failCommands", A{"aggregate"}}, {"errorCode", int32_t{2}}}}});
  auto [infos, err] = reader->ListIndexes(ctx_, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(infos.empty());
  EXPECT_TRUE(err.Message().starts_with(
      "failed to iterate cursor to list indexes with command: $listCatalog: "))
      << err.Message();
  // The client type and database given to the retryer as log fields can be read back from the
  // error.
  EXPECT_EQ(err.ClientType(), "source");
  EXPECT_EQ(err.Database(), "db");
}

TEST_F(IndexReader, NoCollectionNameSendsNothing) {
  StartCluster();
  // The UUID is a fresh non-zero one so that the factory's check passes and the empty name alone
  // is what stops the listing.
  auto reader = NewIndexReader(src_->UnsafeDatabase("db"), "", src_->ClientType(),
                               quarrogo::uuid::UUID::New(), settings_);
  recorder_.Clear();
  auto [infos, err] = reader->ListIndexes(ctx_, std::nullopt);
  EXPECT_FALSE(err);
  EXPECT_TRUE(infos.empty());
  EXPECT_TRUE(recorder_.Named("aggregate").empty());
}

TEST_F(IndexReader, ZeroUUIDIsAProgrammingError) {
  std::vector<std::string> fatal;
  // Replaces the handler that would end the process. The factory then carries on and builds a
  // reader, which is why a null database will do: it is stored and not used.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal.emplace_back(msg); });
  (void)NewIndexReader(nullptr, "c", quarrogo::clienttype::Source, quarrogo::uuid::UUID(), {});
  // Restored before the assertions, because the handler refers to the local vector and a failed
  // ASSERT returns at once.
  invariant::SetFatalFuncForTest(nullptr);
  ASSERT_EQ(fatal.size(), 1u);
  EXPECT_NE(fatal[0].find("Use NewIndexReaderWithoutUUID if that's what you really want."),
            std::string::npos)
      << fatal[0];
}

// --- SanitizeSpec ---------------------------------------------------------------------------

// The suite is SanitizeSpec, so the function is spelled indexcatalog::SanitizeSpec inside.
class SanitizeSpec : public CatalogFixture {
 protected:
  // Fills Name from the spec's own name element, since the record holds the name twice and a real
  // listing has the two in agreement. A name that is present must be a string.
  static IndexInfo Source(D spec) {
    IndexInfo info;
    for (const auto& e : spec) {
      if (e.Key == "name") info.Name = *e.Value.As<std::string>();
    }
    info.Spec = std::move(spec);
    info.Ready = true;
    return info;
  }
  // The metadata collections left behind by sanitizing.
  std::vector<std::string> ScratchCollections() {
    // An empty filter lists every collection of the metadata database; the prefix then separates
    // the scratch collections from the rest.
    D filter;
    auto [names, err] = dst_->UnsafeDatabase(std::string(constants::kMetadataDBName))
                            ->ListCollectionNames(ctx_, base::reflect::Value::Of(filter));
    EXPECT_FALSE(err);
    std::vector<std::string> out;
    for (const std::string& n : names) {
      if (n.starts_with(kSanitizationCollectionPrefix)) out.push_back(n);
    }
    return out;
  }
};

TEST_F(SanitizeSpec, TextIndexComesBackWithTheDestinationsDefaults) {
  StartCluster();
  recorder_.Clear();
  auto [spec, err] = indexcatalog::SanitizeSpec(
      ctx_, settings_, *dst_,
      Source(D{{"v", int32_t{2}}, {"key", D{{"title", "text"}}}, {"name", "title_text"}}));
  ASSERT_FALSE(err) << err.Message();
  // The destination rewrites a text key into _fts and _ftsx and adds weights, languages and a
  // version, none of which the source spec had. This is the form a later comparison with a
  // destination index needs.
  EXPECT_EQ(Text(spec),
            R"({"v":2,"key":{"_fts":"text","_ftsx":1},"name":"title_text","weights":{"title":1},)"
            R"("default_language":"english","language_override":"language","textIndexVersion":3,)"
            R"("collation":{"locale":"simple"}})");
  auto created = recorder_.Named("createIndexes");
  ASSERT_EQ(created.size(), 1u);
  Json cmd = ToJson(created[0].command);
  const std::string scratch = cmd["createIndexes"];
  EXPECT_TRUE(scratch.starts_with("index-sanitization-"));
  // 36 is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(scratch.size(), std::string("index-sanitization-").size() + 36);
  EXPECT_EQ(created[0].db, constants::kMetadataDBName);
  EXPECT_EQ(cmd["ignoreUnknownIndexOptions"], true);
  EXPECT_FALSE(cmd.contains("collectionUUID"));
  EXPECT_TRUE(ScratchCollections().empty());
}

TEST_F(SanitizeSpec, SourceCollationKeepsItsPlace) {
  StartCluster();
  // Gives only two collation fields, so any default filled in by the destination would make the
  // text differ.
  const D french{{"locale", "fr"}, {"strength", int32_t{2}}};
  auto [spec, err] = indexcatalog::SanitizeSpec(ctx_, settings_, *dst_,
                                                Source(D{{"v", int32_t{2}},
                                                         {"key", D{{"a", int32_t{1}}}},
                                                         {"name", "a_1"},
                                                         {"collation", french},
                                                         {"sparse", true}}));
  ASSERT_FALSE(err) << err.Message();
  // Exactly the source's element, in the place of the read-back's simple collation (which the
  // listing appends), and no second one.
  EXPECT_EQ(Keys(spec), (std::vector<std::string>{"v", "key", "name", "sparse", "collation"}))
      << Text(spec);
  for (const auto& e : spec) {
    if (e.Key == "collation") {
      EXPECT_EQ(Text(*e.Value.As<D>()), Text(french));
    }
  }
  // The collation was not part of the build: the destination would have filled in its defaults.
  auto created = recorder_.Named("createIndexes");
  ASSERT_EQ(created.size(), 1u);
  // Shows that the collation was taken out before the build, so the one in the result can only
  // come from the source record.
  EXPECT_FALSE(ToJson(created[0].command)["indexes"][0].contains("collation"));
  EXPECT_TRUE(ScratchCollections().empty());
}

TEST_F(SanitizeSpec, FailuresAndTheScratchCollection) {
  StartCluster();
  {
    SCOPED_TRACE("the build fails: nothing to drop");
    recorder_.Clear();
    // An empty key pattern is refused by the server, so createIndexes fails and no drop is
    // expected afterwards.
    auto [spec, err] = indexcatalog::SanitizeSpec(
        ctx_, settings_, *dst_, Source(D{{"v", int32_t{2}}, {"key", D{}}, {"name", "empty"}}));
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(
        "failed to create index on the destination for sanitization ({Name:empty Spec:[{Key:v "
        "Value:2} {Key:key Value:[]} {Key:name Value:empty}] NumShards:0 Ready:true "
        "MissingFromShards:[] InconsistentOptions:[]}): "))
        << err.Message();
    EXPECT_EQ(err.IndexName(), "empty");
    EXPECT_TRUE(err.Collection().starts_with("index-sanitization-"));
    EXPECT_TRUE(recorder_.Named("drop").empty());
  }
  {
    SCOPED_TRACE("the read-back lists no index of the name");
    // Counted relative to the state before the block, so the check does not depend on what other
    // blocks leave behind.
    const size_t left_before = ScratchCollections().size();
    IndexInfo odd = Source(D{{"v", int32_t{2}}, {"key", D{{"a", int32_t{1}}}}, {"name", "a_1"}});
    // The index is built from the spec as a_1 but looked up by the record's name, so the read-back
    // finds nothing and the missing-index error is reached.
    odd.Name = "listed_elsewhere";
    auto [spec, err] = indexcatalog::SanitizeSpec(ctx_, settings_, *dst_, odd);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(
        "the index \"listed_elsewhere\" created for sanitization is not listed in "
        "__qdb_internal_tandry.index-sanitization-"))
        << err.Message();
    EXPECT_EQ(err.IndexName(), "listed_elsewhere");
    // The error comes after the collection was created, so the drop must still have happened.
    EXPECT_EQ(ScratchCollections().size(), left_before);
  }
  {
    SCOPED_TRACE("a failed drop is only logged");
    const size_t left_before = ScratchCollections().size();
    // Only the first drop fails. The collection is still there at the end of the block, so the
    // drop is not tried a second time.
    Run("admin", D{{"configureFailPoint", "failCommand"},
                   {"mode", D{{"times", int32_t{1}}}},
                   {"data", D{{"failCommands", A{"drop"}}, {"errorCode", int32_t{2}}}}});
    auto [spec, err] = indexcatalog::SanitizeSpec(
        ctx_, settings_, *dst_,
        Source(D{{"v", int32_t{2}}, {"key", D{{"b", int32_t{1}}}}, {"name", "b_1"}}));
    // The spec had already been read back when the drop failed, so the caller still gets its
    // result.
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Text(spec), R"({"v":2,"key":{"b":1},"name":"b_1","collation":{"locale":"simple"}})");
    auto lines = writer_->WithMessage(
        "Failed to drop the temporary metadata collection. This collection will get cleaned up "
        "along with the other metadata collections if /commit is called.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "debug");
    EXPECT_EQ(lines[0]["clientType"], "destination");
    EXPECT_EQ(lines[0]["database"], "__qdb_internal_tandry");
    EXPECT_TRUE(lines[0]["collection"].get<std::string>().starts_with("index-sanitization-"));
    EXPECT_TRUE(lines[0].contains("handledError"));
    // Exactly one more than before: the collection whose drop was made to fail.
    EXPECT_EQ(ScratchCollections().size(), left_before + 1);
  }
}

}  // namespace index_reader_test
}  // namespace tandry::indexcatalog
