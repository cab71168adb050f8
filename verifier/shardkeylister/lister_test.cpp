// ListShardKeys against a router of the in-process test cluster: sharded collections with their
// keys and UUIDs, an unsplittable entry left out, a namespace with two dots, the find it sends,
// and an entry without a dot.

#include "verifier/shardkeylister/lister.h"

#include <gtest/gtest.h>

#include "shared/logger/user_data.h"
#include "verifier/clientutil/cluster_for_test.h"

namespace verifier::shardkeylister {
namespace lister_test {

namespace fortest = clientutil::fortest;
namespace tc = testcluster;
namespace bson = quarro::bson;

// Gives each test its own cluster with one router, and the client that the lister reads through.
// Tests fill config.collections by sharding a collection or by writing entries directly, which
// allows rows that shardCollection would not produce. The client and the lister log into the same
// lines_, so a test that counts lines has to clear it first.
class ListShardKeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fortest::Start(1);
    ASSERT_TRUE(started) << started.error().Message();
    started_ = std::move(*started);
    vsettings::Settings s;
    s.RetryDurationLimit = std::chrono::seconds(3);
    settings_ = vsettings::New(s);
    // The context and NewLister use the same settings, so the three-second retry limit is the same
    // in both.
    ctx_ = vcontext::Wrap(base::Context()).WithSettings(settings_);
    auto [client, err] = watcher::NewClient(ctx_, fortest::TraceLogger(lines_), started_.uri,
                                            quarrogo::clienttype::Source);
    ASSERT_FALSE(err) << err.Message();
    client_ = std::move(client);
  }
  void TearDown() override {
    // The flag belongs to the logger, not to the fixture, and would otherwise stay on for the next
    // test.
    shared::logger::SetCanLogUserDataForTest(false);
    // TearDown runs even when SetUp stopped at a failed assertion, and client_ may then still be
    // empty.
    if (!client_.IsEmpty()) (void)client_->Disconnect(base::Context());
  }
  void Admin(std::string_view db, tc::Document cmd) {
    auto r = fortest::Raw(started_.port, db, std::move(cmd));
    ASSERT_TRUE(r) << r.error().Message();
    // A reply can arrive and still report a failed command, so both are checked. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_EQ(r->Get("errmsg"), nullptr) << tc::ToDebugString(tc::Value::Doc(*r));
  }
  void Shard(std::string ns, tc::Document key) {
    Admin("admin",
          tc::D({{"shardCollection", tc::S(ns)}, {"key", tc::Value::Doc(std::move(key))}}));
  }
  Lister NewLister() { return Lister(settings_, fortest::TraceLogger(lines_), client_); }

  fortest::StartedCluster started_;
  vsettings::Settings settings_;
  vcontext::Context ctx_;
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  watcher::Client client_;
};

TEST_F(ListShardKeysTest, ShardedCollectionsOnly) {
  Shard("db.c", tc::D({{"a", tc::I(1)}, {"b", tc::I(1)}}));
  // With two dots the split has to fall on the first: database a, collection b.c.
  Shard("a.b.c", tc::D({{"_id", tc::S("hashed")}}));
  Shard("db.u", tc::D({{"x", tc::I(1)}}));
  // db.u was sharded like the others and has a key and a UUID, so only the find's filter can keep
  // it out of the result.
  Admin("config",
        tc::D({{"update", tc::S("collections")},
               {"updates",
                tc::Arr({tc::Obj(
                    {{"q", tc::Obj({{"_id", tc::S("db.u")}})},
                     {"u", tc::Obj({{"$set",
                                     tc::Obj({{"unsplittable", tc::Value::Bool(true)}})}})}})})}}));
  // The sent find is read back from its log line further down, so user data is let into the log.
  shared::logger::SetCanLogUserDataForTest(true);
  // Drops what SetUp logged, so the counts below cover this one call.
  lines_->Clear();
  auto keys = NewLister().ListShardKeys(ctx_, bson::Timestamp{.T = 1, .I = 0});
  ASSERT_TRUE(keys) << keys.error().Message();

  std::map<std::string, std::string> by_ns;
  for (const auto& [ns, key] : *keys) {
    EXPECT_FALSE(ns.UUID.IsEmpty()) << ns.NS();
    // Joined with a bar because a dot would hide a wrong split: "a|b.c" and "a.b|c" would both
    // read a.b.c.
    by_ns[ns.DB + "|" + ns.Coll] = key.String();
  }
  EXPECT_EQ(by_ns, (std::map<std::string, std::string>{
                       {"db|c", R"({"a":{"$numberInt":"1"},"b":{"$numberInt":"1"}})"},
                       {"a|b.c", R"({"_id":"hashed"})"}}));

  auto tries = lines_->WithMessage("Trying operation.");
  // One try means that the listing succeeded without a retry.
  ASSERT_EQ(tries.size(), 1u);
  EXPECT_EQ(tries[0]["operation"], "Retrieving shard keys for collections");
  auto finds = lines_->ForCommand("Command started.", "find");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0]["database"], "config");
  const std::string sent = finds[0]["command"];
  // The timestamp {1, 0} passed above comes back as t 1 and i 0, inside the same readConcern as
  // the majority level.
  EXPECT_NE(sent.find(R"("find": "collections","filter": {"$expr": {"$not": "$unsplittable"}},)"
                      R"("readConcern": {"level": "majority","afterClusterTime": {"$timestamp":)"
                      R"({"t":1,"i":0}}})"),
            std::string::npos)
      << sent;
}

// The entry has a valid UUID and key, so it gets through row decoding and fails only at the
// namespace split.
TEST_F(ListShardKeysTest, NamespaceWithoutDot) {
  Admin("config",
        tc::D({{"insert", tc::S("collections")},
               {"documents",
                tc::Arr({tc::Obj({{"_id", tc::S("nodot")},
                                  {"uuid", tc::Value::Binary(4, std::vector<uint8_t>(16, 7))},
                                  {"key", tc::Obj({{"a", tc::I(1)}})}})})}}));
  auto keys = NewLister().ListShardKeys(ctx_, bson::Timestamp{.T = 1, .I = 0});
  ASSERT_FALSE(keys);
  // The whole message is compared: an error of the split carries no "failed to list shard keys"
  // prefix.
  EXPECT_EQ(keys.error().Message(), "expected 2 namespace fields in [`nodot`], but got 1");
}

TEST_F(ListShardKeysTest, FailedFindIsLabelledWithTheCommand) {
  ASSERT_TRUE(fortest::FailCommand(started_.port, {"find"}, 1, 2));
  auto keys = NewLister().ListShardKeys(ctx_, bson::Timestamp{.T = 1, .I = 0});
  ASSERT_FALSE(keys);
  // The two prefixes show the layers: the wrap added after the loop, then the attempt's own
  // message.
  EXPECT_TRUE(keys.error().Message().starts_with(
      "failed to list shard keys: failed to run command cursor for all collections in database: "))
      << keys.error().Message();
  auto labeled = shared::labelederror::LabeledError::FirstInChain(keys.error());
  ASSERT_TRUE(labeled);
  EXPECT_TRUE(labeled.Labels().Contains(shared::labelederror::kFailedDBOperationError));
  EXPECT_EQ(labeled.FailedCommand(), "find");
  // The label alone would not show what was sent; the marshalled find has to travel with the error
  // too.
  EXPECT_FALSE(labeled.FailedRunCommand().empty());
}

}  // namespace lister_test
}  // namespace verifier::shardkeylister
