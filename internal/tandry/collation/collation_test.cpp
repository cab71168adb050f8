#include "internal/tandry/collation/collation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/marshal.h"

namespace tandry::collation {
namespace collation_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;
using util::collectionutils::testing::CatalogFixture;

bson::Raw RawOf(const bson::D& d) {
  auto bytes = bson::Marshal(d);
  EXPECT_TRUE(bytes.has_value());
  return bson::Raw(bson::SharedBytes(*bytes));
}

class Translation : public CatalogFixture {
 protected:
  void SetUp() override { StartCluster(); }
};

TEST_F(Translation, NoInputSendsNothing) {
  CollationTranslation t(settings_, dst_);
  recorder_.Clear();
  auto [keys, err] = t.Translate(ctx_, {});
  EXPECT_FALSE(err);
  EXPECT_TRUE(keys.empty());
  EXPECT_TRUE(recorder_.Named("aggregate").empty());
}

TEST_F(Translation, OneKeyPerInputInOrder) {
  CollationTranslation t(settings_, dst_);
  const bson::D strength1{{"locale", "en"}, {"strength", int32_t{1}}};
  std::vector<IndexKeyStringSpec> inputs = {
      {bson::Value("Abc"), std::nullopt},
      {bson::Value("abc"), strength1},
      {bson::Value("ABC"), strength1},
  };
  auto [keys, err] = t.Translate(ctx_, inputs);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(keys.size(), 3u);
  // Case is ignored at strength 1 and kept by the simple collation.
  EXPECT_TRUE(keys[1].Equal(keys[2]));
  EXPECT_FALSE(keys[0].Equal(keys[1]));
  auto [simple, err2] = t.Translate(ctx_, {{bson::Value("abc"), std::nullopt}});
  ASSERT_FALSE(err2);
  EXPECT_FALSE(simple[0].Equal(keys[0]));
  auto sent = recorder_.Named("aggregate");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().db, "__qdb_internal_tandry");
  auto cmd = util::dbtypes::testing::ToJson(sent.back().command);
  EXPECT_EQ(cmd["readConcern"], util::dbtypes::testing::Json::parse(R"({"level":"available"})"));
  EXPECT_EQ(cmd["$readPreference"]["mode"], "nearest");
}

TEST(KeyCount, TwoResultsForThreeInputsFail) {
  LabeledError err = internal_collation::CheckKeyCount(3, 2);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "need 3 translated key strings but got 2");
  EXPECT_FALSE(internal_collation::CheckKeyCount(3, 3));
}

class ShardedCollation : public CatalogFixture {};

TEST_F(ShardedCollation, RefusedOnlyForCollectionsOnAShardedSource) {
  const bson::Raw collection = RawOf(bson::D{{"collation", bson::D{{"locale", "fr"}}}});
  const bson::Raw view = RawOf(bson::D{{"viewOn", "c"}, {"collation", bson::D{{"locale", "fr"}}}});
  const bson::Raw plain = RawOf(bson::D{{"capped", false}});
  for (bool router : {false, true}) {
    SCOPED_TRACE(router ? "router" : "replica set");
    StartCluster("8.0.0", router);
    util::topologyutil::NodeTypeCache cache(src_);
    EXPECT_FALSE(ForbidShardedSpecialCollation(ctx_, settings_, &cache, "d.v", view));
    EXPECT_FALSE(ForbidShardedSpecialCollation(ctx_, settings_, &cache, "d.p", plain));
    LabeledError err = ForbidShardedSpecialCollation(ctx_, settings_, &cache, "d.c", collection);
    if (!router) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(),
                "namespace `d.c` uses a non-default collation ([{locale fr}]), which tandry cannot "
                "migrate reliably from sharded clusters; try excluding this namespace");
      EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));
      EXPECT_TRUE(err.Labels().Contains(le::kUnsupportedCollectionTypeError));
      EXPECT_EQ(err.Database(), "d");
      EXPECT_EQ(err.Collection(), "c");
    }
    TearDown();
    client_.reset();
    cluster_.reset();
  }
}

}  // namespace collation_test
}  // namespace tandry::collation
