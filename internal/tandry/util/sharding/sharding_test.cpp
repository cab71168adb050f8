/*
 * Runs the sharding functions against a test cluster behind a router and checks them from two
 * sides: the values and errors they return, and the traces they leave in the config database and
 * in the list of commands the client sent. The fixture tests get a new cluster from SetUp, so
 * shards, collections and fail points set by one do not reach the next. The tests of SpecChecker
 * and of the key texts work on plain values and need no cluster.
 */
#include "internal/tandry/util/sharding/sharding.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/sharding/test_support_for_test.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/label.h"

namespace tandry::util::sharding {
namespace sharding_test {

using testing::Json;
using testing::ShardingFixture;
namespace bson = quarro::bson;
using bson::D;

class ShardingBlocks : public ShardingFixture {
 protected:
  // A cluster that fails to start is a fatal failure here, so gtest skips the test body instead of
  // running it against nothing.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartCluster("8.0.0", /*router=*/true)); }
};

TEST_F(ShardingBlocks, GetShardIDsListsThemAscending) {
  // AddShards makes shard0's entry first and then inserts s2 before s1, so ascending order cannot
  // come from the order of insertion. "shard0" sorts last because the digits in "s1" and "s2" come
  // before the letter h.
  AddShards({"s2", "s1"});
  auto [ids, err] = GetShardIDs(ctx_, dst_, settings_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ids, (std::vector<std::string>{"s1", "s2", "shard0"}));
}

TEST_F(ShardingBlocks, GetShardIDsRefusesANonStringID) {
  AddShards({"s1"});
  // Inserted by hand because AddShards can only write string IDs.
  Run("config", D{{"insert", "shards"}, {"documents", bson::A{D{{"_id", int32_t{7}}}}}});
  auto [ids, err] = GetShardIDs(ctx_, dst_, settings_);
  ASSERT_TRUE(err);
  // The IDs that do convert, s1 and shard0, are not handed back as a partial list.
  EXPECT_TRUE(ids.empty());
  EXPECT_TRUE(err.Message().starts_with("failed to call find to get list of shard IDs: "))
      << err.Message();
  // The cause stays in the text behind the prefix, so both parts are checked.
  EXPECT_NE(err.Message().find("failed to convert shard ID to a string"), std::string::npos);
  EXPECT_TRUE(shared::labelederror::LabelsInChain(err.ToError())
                  .Contains(shared::labelederror::kUnclassifiedError));
}

TEST_F(ShardingBlocks, EnableShardingNamesThePrimaryShard) {
  AddShards({"s1"});
  ASSERT_FALSE(EnableShardingWithPrimaryShard(ctx_, Retryer(), "app", dst_, "s1"));
  ASSERT_FALSE(EnableShardingWithPrimaryShard(ctx_, Retryer(), "plain", dst_, std::nullopt));
  std::vector<Json> sent = Sent("enableSharding");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["primaryShard"], "s1");
  // Without a primary shard the field is left out altogether, not sent as null.
  EXPECT_FALSE(sent[1].contains("primaryShard"));
  EXPECT_EQ(Docs("config", "databases", D{{"_id", "app"}})[0]["primary"], "s1");

  // The server's code has to survive the retry engine, since callers decide by code which errors
  // they accept.
  LabeledError err = EnableShardingWithPrimaryShard(ctx_, Retryer(), "x", dst_, "missing");
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      quarrogo::quarroext::ErrorHasAnyCode(err.ToError(), {quarrogo::quarroext::ErrorCode{70}}));
}

TEST_F(ShardingBlocks, ConfigCollectionsEntryOfASharededCollection) {
  Run("admin", D{{"shardCollection", "db.c"}, {"key", D{{"a", int32_t{1}}}}, {"unique", true}});
  // A collection that exists but was never sharded, for the lookup below that finds nothing.
  Create("db", "plain");
  const auto uuid = UUIDOf("db", "c");
  const bson::Timestamp after{1, 0};
  auto [entry, err] = GetConfigCollectionsEntry(ctx_, settings_, src_, uuid, after);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->ID, "db.c");
  EXPECT_EQ(entry->Key, (D{{"a", int32_t{1}}}));
  EXPECT_TRUE(entry->Unique);
  Json find = Sent("find").back();
  EXPECT_EQ(find["readConcern"]["level"], "majority");
  EXPECT_TRUE(find["readConcern"].contains("afterClusterTime"));

  auto [none, err2] =
      GetConfigCollectionsEntry(ctx_, settings_, src_, UUIDOf("db", "plain"), std::nullopt);
  ASSERT_FALSE(err2);
  EXPECT_FALSE(none.has_value());
  // Comparing the whole text proves that no afterClusterTime is sent when no time is given.
  EXPECT_EQ(Sent("find").back()["readConcern"].dump(), R"({"level":"majority"})");

  // A tracked but unsharded collection's entry does not count.
  Run("config", D{{"update", "collections"},
                  {"updates", bson::A{D{{"q", D{{"_id", "db.c"}}},
                                        {"u", D{{"$set", D{{"unsplittable", true}}}}}}}}});
  // The same UUID found its entry above, so only the unsplittable flag can make it absent now.
  auto [tracked, err3] = GetConfigCollectionsEntry(ctx_, settings_, src_, uuid, std::nullopt);
  ASSERT_FALSE(err3);
  EXPECT_FALSE(tracked.has_value());
}

TEST_F(ShardingBlocks, ShardCollectionGenericSendsItsSixKeysAndRetries51) {
  Create("db", "c");
  const auto uuid = UUIDOf("db", "c");
  // Only one failure is armed: the first attempt gets code 51 and the second goes through, which
  // makes the two sent commands counted below.
  FailNext("shardCollection", 51);
  ASSERT_FALSE(ShardCollectionGeneric(ctx_, Retryer(), dst_, "db", "c", uuid, D{{"a", "hashed"}},
                                      false, D{{"locale", "simple"}}, false));
  std::vector<Json> sent = Sent("shardCollection");
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> keys;
  // The keys are gathered in document order, because a command's name must be its first key.
  for (auto it = sent[1].begin(); it != sent[1].end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want{
      "shardCollection",        "key",      "unique", "implicitlyCreateIndex",
      "enforceUniquenessCheck", "collation"};
  // Keeps keys.begin() + 6 below within the vector if the command is shorter than expected.
  ASSERT_GE(keys.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 6), want);
  EXPECT_TRUE(sent[1].contains("collectionUUID"));
  EXPECT_EQ(sent[1]["shardCollection"], "db.c");
  EXPECT_EQ(Docs("config", "collections")[0]["_id"], "db.c");
}

TEST_F(ShardingBlocks, ShardCollectionGenericFollowsARename) {
  Create("db", "old");
  const auto uuid = UUIDOf("db", "old");
  // The rename keeps the UUID, so the call below passes a stale name with a UUID that is still
  // right. The entry for db.new shows that the UUID decided.
  Run("admin", D{{"renameCollection", "db.old"}, {"to", "db.new"}});
  ASSERT_FALSE(ShardCollectionGeneric(ctx_, Retryer(), dst_, "db", "old", uuid,
                                      D{{"a", int32_t{1}}}, false, D{{"locale", "simple"}}, true));
  EXPECT_EQ(Docs("config", "collections")[0]["_id"], "db.new");
}

TEST(SpecChecker, ReportsTheEntriesNoCollectionUsed) {
  std::map<std::string, std::map<std::string, int>> entries{{"a", {{"x", 0}, {"y", 0}}},
                                                            {"b", {{"z", 0}}}};
  SpecChecker checker = NewSpecChecker(entries);
  checker.Remove("a", "x");
  checker.Remove("c", "x");  // a database without entries
  std::vector<std::string> left = checker.GetNamespaces();
  // GetNamespaces promises no order, so the result is sorted before it is compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a.y", "b.z"}));
  // Once its last collection is removed, a database adds nothing to the result, not even its bare
  // name.
  checker.Remove("a", "y");
  checker.Remove("b", "z");
  EXPECT_TRUE(checker.GetNamespaces().empty());
}

TEST(KeyText, PlainAndDetailedForms) {
  // One number and one string, since the forms differ on strings: the plain one prints hashed
  // bare, the detailed one puts it in quotes.
  const D key{{"a", int32_t{1}}, {"b", "hashed"}};
  EXPECT_EQ(KeyPlainText(key), "[{a 1} {b hashed}]");
  EXPECT_EQ(KeyDetailedText(key), R"([{Key:"a" Value:1} {Key:"b" Value:"hashed"}])");
  EXPECT_EQ(ZoneName("s0"), "tandry-internal--s0");
}

}  // namespace sharding_test
}  // namespace tandry::util::sharding
