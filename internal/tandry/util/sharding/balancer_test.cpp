/*
 * Exercises the balancer functions against a test cluster with a router, checking both their
 * results and the commands or documents they leave behind. The steps inside a test build on each
 * other, since switches and records persist in the cluster between calls. A second fixture without
 * a router covers the early returns, and the error types are tested with no cluster at all.
 */
#include "internal/tandry/util/sharding/balancer.h"

#include <gtest/gtest.h>

#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/sharding/test_support_for_test.h"
#include "quarro-go/quarroext/balancer.h"

namespace tandry::util::sharding {
namespace balancer_test {

using testing::Json;
using testing::ShardingFixture;
namespace bson = quarro::bson;
namespace ct = quarrogo::clienttype;
using bson::D;

class Balancer : public ShardingFixture {
 protected:
  // The router makes the cluster count as sharded; without it the window and collection listings
  // would return early.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartCluster("8.0.0", /*router=*/true)); }
};

TEST_F(Balancer, OnlyTheModeOffCountsAsOff) {
  // The binding called on holds the is-off answer, so false means the balancer is running.
  auto [on, err] = IsBalancerOff(ctx_, settings_, dst_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(on) << "the router starts with mode full";
  ASSERT_TRUE(DisableBalancer(ctx_, Retryer(), dst_).IsNil());
  auto [off, err2] = IsBalancerOff(ctx_, settings_, dst_);
  ASSERT_FALSE(err2);
  EXPECT_TRUE(off);
  ASSERT_TRUE(EnableBalancer(ctx_, Retryer(), dst_).IsNil());
  EXPECT_FALSE(IsBalancerOff(ctx_, settings_, dst_).first);
}

// Runs the same call twice, first with the balancer off and then on, and shows that only the
// second changes the collection.
TEST_F(Balancer, MigrationsAreForbiddenOnlyWhileTheBalancerIsOn) {
  Run("admin", D{{"shardCollection", "db.c"}, {"key", D{{"a", int32_t{1}}}}});
  ASSERT_TRUE(DisableBalancer(ctx_, Retryer(), dst_).IsNil());
  ASSERT_FALSE(MaybeDisableBalancerForCollection(ctx_, settings_, dst_, "db.c"));
  EXPECT_TRUE(Sent("setAllowMigrations").empty());

  ASSERT_TRUE(EnableBalancer(ctx_, Retryer(), dst_).IsNil());
  // The collection has to exist already, as its UUID is read from the cluster.
  const std::vector<quarrogo::uuid::UUID> uuids{UUIDOf("db", "c")};
  // Fails although MaybeDisableBalancerForCollection already ran: that call found the balancer off
  // and left the collection's setting alone.
  LabeledError before = EnsureBalancerIsOffPerCollection(ctx_, settings_, dst_, uuids);
  ASSERT_TRUE(before);
  EXPECT_TRUE(IsBalancerEnabledError(before.ToError()));

  ASSERT_FALSE(MaybeDisableBalancerForCollection(ctx_, settings_, dst_, "db.c"));
  // Checks the stored flag itself, not just that the command succeeded.
  EXPECT_EQ(Docs("config", "collections")[0]["permitMigrations"], false);
  EXPECT_FALSE(EnsureBalancerIsOffPerCollection(ctx_, settings_, dst_, uuids));
}

TEST_F(Balancer, ASwitchOfAnUnshardedCollectionFailsWithItsMessage) {
  // db.none was never sharded, so the command fails; passing true selects the word "enable" in the
  // message.
  LabeledError err = SetBalancerStatusForCollection(ctx_, Retryer(), dst_, "db.none", true);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with(
      "failed to enable balancer for collection db.none on the destination cluster: "))
      << err.Message();
}

TEST_F(Balancer, WindowMeansActiveWindowIsPresent) {
  EXPECT_FALSE(GetBalancingWindow(ctx_, settings_, dst_).first) << "no settings document";
  // Stopping the balancer leaves a settings document with no activeWindow, which separates this
  // case from the missing document above.
  ASSERT_TRUE(DisableBalancer(ctx_, Retryer(), dst_).IsNil());
  auto [none, err] = GetBalancingWindow(ctx_, settings_, dst_);
  ASSERT_TRUE(err.IsNil()) << err.Message();
  EXPECT_FALSE(none) << "a settings document without activeWindow";
  // There is no upsert, so this update relies on the document created by the stop above; $set adds
  // the window and keeps the other fields.
  Run("config",
      D{{"update", "settings"},
        {"updates",
         bson::A{D{
             {"q", D{{"_id", "balancer"}}},
             {"u", D{{"$set", D{{"activeWindow", D{{"start", "01:00"}, {"stop", "02:00"}}}}}}}}}}});
  EXPECT_TRUE(GetBalancingWindow(ctx_, settings_, dst_).first);
}

TEST_F(Balancer, TheRecordKeepsOneDocumentPerSide) {
  ASSERT_TRUE(CreateProactivelyDisabledBalancersCollection(ctx_, Retryer(), *dst_).IsNil());
  auto [empty, err0] = GetProactivelyDisabledBalancerClientTypes(ctx_, *dst_);
  ASSERT_FALSE(err0);
  EXPECT_TRUE(empty.empty());
  ASSERT_FALSE(PersistProactivelyDisabledBalancerMetadata(ctx_, Retryer(), ct::Source, *dst_));
  // The repeated write is deliberate: a plain insert would hit a duplicate _id here, while the
  // upsert leaves one document.
  ASSERT_FALSE(PersistProactivelyDisabledBalancerMetadata(ctx_, Retryer(), ct::Source, *dst_));
  auto [one, err1] = GetProactivelyDisabledBalancerClientTypes(ctx_, *dst_);
  ASSERT_FALSE(err1);
  EXPECT_EQ(one, (std::vector<ct::ClientType>{ct::Source}));
  ASSERT_FALSE(PersistProactivelyDisabledBalancerMetadata(ctx_, Retryer(), ct::Destination, *dst_));
  auto [both, err2] = GetProactivelyDisabledBalancerClientTypes(ctx_, *dst_);
  ASSERT_FALSE(err2);
  EXPECT_EQ(both, (std::vector<ct::ClientType>{ct::Source, ct::Destination}));

  // Inserted directly, since the persisting function takes a ClientType and is not used to write
  // an arbitrary name.
  Run("__qdb_internal_tandry", D{{"insert", "proactivelyDisabledBalancers"},
                                 {"documents", bson::A{D{{"_id", "sideways"}}}}});
  auto [bad, err3] = GetProactivelyDisabledBalancerClientTypes(ctx_, *dst_);
  ASSERT_TRUE(err3);
  // The two valid sides stored earlier must not come back alongside the error.
  EXPECT_TRUE(bad.empty());
  EXPECT_EQ(err3.Message(),
            "invalid client type 'sideways' found in disabled balancers collection");
}

TEST(BalancerErrors, MessagesAndRecognition) {
  const base::Error dst_on(std::make_shared<DestinationBalancerOnError>(ct::Destination));
  EXPECT_EQ(dst_on.Message(),
            std::string("detected unsupported balancer status: the destination cluster's "
                        "balancer is turned on. See ") +
                std::string(kBalancerDocsLink) +
                " for tandry's balancer requirements and limitations");
  const base::Error src_on(std::make_shared<SourceBalancerOnWithoutNamespaceFilterError>());
  EXPECT_TRUE(src_on.Message().starts_with(
      "detected unsupported balancer status: the source cluster's balancer is turned on and "
      "there is no namespace filter. See "));
  // The wrapped case proves that the chain is searched, the per-collection case with an empty map
  // that the type alone decides, and the last one that a null error is accepted and gives false.
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"wrapped destination error", base::Errorf("check failed: %w", dst_on), true},
      {"source without filter", src_on, true},
      {"per-collection",
       base::Error(std::make_shared<quarrogo::quarroext::BalancerOnForCollectionsError>(
           std::map<quarrogo::uuid::UUID, std::string>{})),
       true},
      {"network error", base::Errorf("connection reset by peer"), false},
      {"none", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsBalancerEnabledError(c.err), c.want);
  }
}

class BalancerOnAReplicaSet : public ShardingFixture {
 protected:
  // Started without the router argument, so the sharding check answers no.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(StartCluster()); }
};

TEST_F(BalancerOnAReplicaSet, NothingIsAskedOfConfig) {
  // A default UUID is enough, because the function returns before the list is used.
  const std::vector<quarrogo::uuid::UUID> uuids{quarrogo::uuid::UUID()};
  auto [table, err] = GetCollectionsWithBalancerEnabled(ctx_, settings_, src_, uuids);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(table.has_value());
  auto [window, werr] = GetBalancingWindow(ctx_, settings_, src_);
  ASSERT_TRUE(werr.IsNil());
  EXPECT_FALSE(window);
  // Finds on other databases are allowed; only config must stay untouched. An empty result alone
  // would not prove that the reads were skipped.
  for (const Json& find : Sent("find")) EXPECT_NE(find["$db"], "config");
  EXPECT_TRUE(Sent("aggregate").empty());
}

}  // namespace balancer_test
}  // namespace tandry::util::sharding
