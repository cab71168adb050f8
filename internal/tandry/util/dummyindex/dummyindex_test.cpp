/*
 * Checks the key and the creation rule as plain functions, and the create and drop paths against a
 * test cluster. The cluster tests look at three things: the indexes the server lists, the commands
 * the recorder saw, and the log lines the writer kept. Conflicts and failures are provoked with a
 * clashing index, a dropped collection or a fail point, and the exact log message then shows which
 * branch ran.
 */
#include "internal/tandry/util/dummyindex/dummyindex.h"

#include <gtest/gtest.h>

#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "internal/tandry/util/dbtypes/client.h"

namespace tandry::util::dummyindex {
namespace dummyindex_test {

namespace bson = quarro::bson;
using collectionutils::testing::CatalogFixture;
namespace tc = testcluster;
using dbtypes::testing::Json;
using dbtypes::testing::ToJson;

// The cases cover a key without _id, with _id alone, with only a dotted _id path, and with a
// hashed _id in last place. Comparing the string forms makes field order count as well as content.
TEST(DummyIndexKey, AppendsIDUnlessTheKeyHasATopLevelID) {
  struct Case {
    const char* name;
    bson::D shard_key;
    bson::D want;
  } cases[] = {
      {"hashed",
       {{"a", "hashed"}},
       {{"a", "hashed"}, {"_id", int32_t{1}}, {"tdry_key_reserved", int32_t{1}}}},
      {"_id itself",
       {{"_id", int32_t{1}}},
       {{"_id", int32_t{1}}, {"tdry_key_reserved", int32_t{1}}}},
      {"dotted _id.x keeps _id",
       {{"_id.x", int32_t{1}}},
       {{"_id.x", int32_t{1}}, {"_id", int32_t{1}}, {"tdry_key_reserved", int32_t{1}}}},
      {"compound with _id last",
       {{"a", int32_t{1}}, {"_id", "hashed"}},
       {{"a", int32_t{1}}, {"_id", "hashed"}, {"tdry_key_reserved", int32_t{1}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DummyIndexKey(c.shard_key).String(), c.want.String());
  }
  EXPECT_EQ(AllPossibleDummyIndexNames(), std::set<std::string>{"_tandry_dummy_shard_key_index"});
}

// The range key {a: 1} needs no dummy index by itself, so a true result for it comes from the
// option. The hashed keys are paired with options that do not decide, so there a true result comes
// from the key.
TEST(ShouldCreateDuringInitialization, FirstMatchingRuleDecides) {
  auto logger = shared::logger::NewLogger(std::make_shared<dbtypes::testing::LinesWriter>(),
                                          eventlog::TraceLevel);
  auto ctx = tdcontext::New(base::Context(), {}, logger,
                            std::make_shared<const tdcontext::HiddenFlagValues>());
  const bson::D range{{"a", int32_t{1}}};
  // The hashed field comes second, so a check of the first field alone would fail the case that
  // uses this key.
  const bson::D hashed_later{{"a", int32_t{1}}, {"b", "hashed"}};
  struct Case {
    const char* name;
    std::optional<constants::BuildIndexesEnum> option;
    bson::D key;
    bool want;
  } cases[] = {
      {"never, range key", constants::BuildIndexesNever, range, true},
      {"afterDataCopy", constants::BuildIndexesAfterDataCopy, range, true},
      {"excludeHashedAfterCopy", constants::BuildIndexesExcludeHashedAfterCopy, range, true},
      {"excludeHashed, range key", constants::BuildIndexesExcludeHashed, range, false},
      {"excludeHashed, hashed field not first", constants::BuildIndexesExcludeHashed, hashed_later,
       true},
      {"beforeDataCopy, range key", constants::BuildIndexesBeforeDataCopy, range, false},
      {"absent, range key", std::nullopt, range, false},
      {"absent, hashed key", std::nullopt, bson::D{{"a", "hashed"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldCreateDuringInitialization(ctx, c.option, c.key, "db", "c"), c.want);
  }
}

// Each test gets a freshly started cluster; the assertion in SetUp stops a test from running on
// clients that were not made.
class DummyIndexTest : public CatalogFixture {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartCluster()); }
  retry::Retryer<> Retryer() const { return retry::New(settings_); }

  // The indexes of db.coll as Extended JSON, by name.
  std::map<std::string, Json> Indexes(const std::string& db, const std::string& coll) {
    // Only the first batch of the cursor is read, which is enough for the few indexes these tests
    // make. A reply without a cursor gives an empty map.
    tc::Document reply = Run(db, bson::D{{"listIndexes", coll}});
    std::map<std::string, Json> out;
    const tc::Value* cursor = reply.Get("cursor");
    if (cursor == nullptr) return out;
    for (const tc::Value* spec : cursor->doc.Get("firstBatch")->Items()) {
      auto bytes = tc::EncodeDocument(spec->doc);
      Json j = ToJson(bytes);
      out[j["name"].get<std::string>()] = j;
    }
    return out;
  }
};

// Checks the result twice: the listing shows the key the server stored, and the recorded command
// shows what was asked for, such as the commit quorum.
TEST_F(DummyIndexTest, CreatesTheIndexWithSimpleCollationAndMajorityQuorum) {
  Create("db", "c");
  const auto uuid = UUIDOf("db", "c");
  ASSERT_FALSE(
      CreateDummyShardIndex(ctx_, Retryer(), "db", "c", uuid, bson::D{{"a", int32_t{1}}}, *dst_));
  auto indexes = Indexes("db", "c");
  ASSERT_TRUE(indexes.contains("_tandry_dummy_shard_key_index"));
  EXPECT_EQ(
      indexes["_tandry_dummy_shard_key_index"]["key"].dump(),
      R"({"a":{"$numberInt":"1"},"_id":{"$numberInt":"1"},"tdry_key_reserved":{"$numberInt":"1"}})");

  std::vector<quarro::testing::Sent> sent = recorder_.Named("createIndexes");
  // Exactly one command means the build went through on its first attempt.
  ASSERT_EQ(sent.size(), 1u);
  Json cmd = ToJson(sent[0].command);
  EXPECT_EQ(cmd["commitQuorum"], "majority");
  EXPECT_EQ(cmd["indexes"][0]["collation"].dump(), R"({"locale":"simple"})");
  // The field shows that the call took the branch that sends the collection UUID.
  EXPECT_TRUE(cmd.contains("collectionUUID"));
}

// The index made first has the dummy's name but the key {z: 1}, while the call asks for {a: 1,
// _id: 1, tdry_key_reserved: 1}, so the server answers with a conflict. The log line proves that
// this answer came and was swallowed.
TEST_F(DummyIndexTest, AConflictingIndexOfTheSameNameCountsAsSuccess) {
  Create("db", "c");
  Run("db", bson::D{{"createIndexes", "c"},
                    {"indexes", bson::A{bson::D{{"key", bson::D{{"z", int32_t{1}}}},
                                                {"name", "_tandry_dummy_shard_key_index"}}}}});
  EXPECT_FALSE(CreateDummyShardIndex(ctx_, Retryer(), "db", "c", UUIDOf("db", "c"),
                                     bson::D{{"a", int32_t{1}}}, *dst_));
  EXPECT_EQ(
      writer_
          ->WithMessage("Ignoring the index-conflict server response when creating the dummy shard "
                        "index.")
          .size(),
      1u);
}

// Drops three times: with the index present, with the index gone, and with the whole collection
// gone. None of them may end in the warning.
TEST_F(DummyIndexTest, DropTreatsAMissingIndexOrCollectionAsDone) {
  Create("db", "c");
  const auto uuid = UUIDOf("db", "c");
  ASSERT_FALSE(
      CreateDummyShardIndex(ctx_, Retryer(), "db", "c", uuid, bson::D{{"a", "hashed"}}, *dst_));
  DropDummyShardKeyIndex(ctx_, Retryer(), "db", "c", uuid, *dst_);
  EXPECT_FALSE(Indexes("db", "c").contains("_tandry_dummy_shard_key_index"));
  DropDummyShardKeyIndex(ctx_, Retryer(), "db", "c", uuid, *dst_);
  // A count of one belongs to the second drop; two would mean that the first had not found the
  // index either.
  EXPECT_EQ(writer_->WithMessage("Index did not exist. This is fine and expected.").size(), 1u);

  Run("db", bson::D{{"drop", "c"}});
  DropDummyShardKeyIndex(ctx_, Retryer(), "db", "c", uuid, *dst_);
  EXPECT_TRUE(
      writer_
          ->WithMessage("Failed to drop dummy shard key index. Proceeding with the remaining "
                        "commit actions. This will not impact sync functionality, but you SHOULD "
                        "drop this dummy index on the destination cluster after sync has been "
                        "committed.")
          .empty());
}

// No dummy index is created here, so without the fail point the drop would end quietly as a
// missing index. The fail point fires once only: had the error been retried, the second attempt
// would have ended without a warning, so the single warning also shows that code 2 is not retried.
TEST_F(DummyIndexTest, AFailedDropOnlyWarns) {
  Create("db", "c");
  const auto uuid = UUIDOf("db", "c");
  Run("admin", bson::D{{"configureFailPoint", "failCommand"},
                       {"mode", bson::D{{"times", int32_t{1}}}},
                       {"data", bson::D{{"failCommands", bson::A{"dropIndexes"}},
                                        {"errorCode", int32_t{2}}}}});
  DropDummyShardKeyIndex(ctx_, Retryer(), "db", "c", uuid, *dst_);
  // WithMessage compares the whole message, so this text has to change together with the one in
  // DropDummyShardKeyIndex.
  auto warned = writer_->WithMessage(
      "Failed to drop dummy shard key index. Proceeding with the remaining commit actions. This "
      "will not impact sync functionality, but you SHOULD drop this dummy index on the "
      "destination cluster after sync has been committed.");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["indexName"], "_tandry_dummy_shard_key_index");
  EXPECT_EQ(warned[0]["collectionUUID"], uuid.String());
}

}  // namespace dummyindex_test
}  // namespace tandry::util::dummyindex
