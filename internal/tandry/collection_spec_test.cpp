/*
 * Runs both catalog reads against the fixture's cluster, for collections that exist, are missing
 * or are views. A test starts the cluster first, then creates its collections and only then calls,
 * since the clients it uses come from the fixture.
 */
#include "internal/tandry/collection_spec.h"

#include <gtest/gtest.h>

#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "quarro-driver/bson/document.h"

namespace tandry {
namespace collection_spec_test {

namespace bson = quarro::bson;
namespace le = shared::labelederror;

class CollectionSpec : public util::collectionutils::testing::CatalogFixture {};

TEST_F(CollectionSpec, DestinationUUID) {
  StartCluster();
  Create("d", "c");
  Create("d", "v", bson::D{{"viewOn", "c"}});
  auto db = dst_->UnsafeDatabase("d");
  auto [uuid, err] = GetCollectionUUID(ctx_, settings_, *db, "destination", "c");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(uuid, UUIDOf("d", "c"));
  auto [none, err2] = GetCollectionUUID(ctx_, settings_, *db, "destination", "missing");
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(), "number of matching destination collections should be 1 but it was 0");
  // A view read from the cluster is refused, not fatal.
  auto [view, err3] = GetCollectionUUID(ctx_, settings_, *db, "destination", "v");
  ASSERT_TRUE(err3);
  EXPECT_EQ(err3.Message(),
            "Collection has nil UUID (the collection is most likely a view): d.v of type view");
  EXPECT_TRUE(err3.Labels().Contains(le::kNonTransientError));
  EXPECT_EQ(err3.Collection(), "v");
}

TEST_F(CollectionSpec, OneCollectionOnBothRoads) {
  // The client's flag follows the server version, so 8.0.0 takes the collection-level read and
  // 5.0.0 the filtered listing; both have to give the same answers.
  for (const char* version : {"8.0.0", "5.0.0"}) {
    SCOPED_TRACE(version);
    StartCluster(version);
    Create("d", "c");
    Create("d", "c2");
    const quarrogo::uuid::UUID uuid = UUIDOf("d", "c");
    auto [spec, err] = getCollectionSpec(ctx_, settings_, *src_, "d", "c", uuid, std::nullopt);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ((*spec)->Ns, "d.c");
    EXPECT_EQ((*spec)->UUIDOpt, uuid);
    // A fresh UUID and an unused name, so neither road has anything to match; the result is empty
    // without an error.
    auto [missing, err2] = getCollectionSpec(ctx_, settings_, *src_, "d", "gone",
                                             quarrogo::uuid::UUID::New(), std::nullopt);
    EXPECT_FALSE(err2) << err2.Message();
    EXPECT_FALSE(missing.has_value());
    // Each round needs a cluster of its own, so the fixture is taken down by hand here. The
    // framework calls TearDown again after the test, so it has to bear being run twice.
    TearDown();
    client_.reset();
    cluster_.reset();
  }
}

}  // namespace collection_spec_test
}  // namespace tandry
