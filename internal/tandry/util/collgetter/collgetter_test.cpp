/*
 * Creates a collection and a view on a test cluster and checks what the lookup returns for each,
 * and for a name that holds nothing.
 */
#include "internal/tandry/util/collgetter/collgetter.h"

#include <gtest/gtest.h>

#include "internal/tandry/util/collectionutils/catalog_fixture_for_test.h"
#include "quarro-driver/bson/document.h"

namespace tandry::util::collgetter {
namespace collgetter_test {

namespace bson = quarro::bson;

class Destination : public collectionutils::testing::CatalogFixture {
 protected:
  void SetUp() override { StartCluster(); }
};

TEST_F(Destination, TypeAndUUIDOfAName) {
  Create("d", "c");
  Create("d", "v", bson::D{{"viewOn", "c"}});
  auto [type, uuid, err] = GetCollectionUUID(ctx_, settings_, *dst_, "d", "c");
  EXPECT_FALSE(err);
  EXPECT_EQ(type.String(), "collection");
  // An empty optional never equals a UUID, so this also proves that one was returned.
  EXPECT_EQ(uuid, UUIDOf("d", "c"));
  auto [vtype, vuuid, verr] = GetCollectionUUID(ctx_, settings_, *dst_, "d", "v");
  EXPECT_FALSE(verr);
  EXPECT_EQ(vtype.String(), "view");
  EXPECT_FALSE(vuuid.has_value());
  auto [mtype, muuid, merr] = GetCollectionUUID(ctx_, settings_, *dst_, "d", "gone");
  ASSERT_TRUE(merr);
  EXPECT_EQ(merr.Message(), "no collection `d.gone` exists");
  // Callers recognize a missing name by this type, so it must be reachable through the labelled
  // error, with both name parts kept apart.
  const auto* missing = base::As<NoSuchCollectionError>(merr.ToError());
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Database, "d");
  EXPECT_EQ(missing->Collection, "gone");
}

}  // namespace collgetter_test
}  // namespace tandry::util::collgetter
