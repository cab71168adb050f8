// The storage kind from a test server's storage statistics: attached by default and with no
// engine type, disaggregated for "layered"; and the result decoding.

#include "quarro-go/quarroext/serverstorage/cluster_storage_type.h"

#include <gtest/gtest.h>

#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client_for_test.h"

namespace quarrogo::quarroext::serverstorage {
namespace cluster_storage_type_test {

namespace tc = testcluster;

class ClusterStorage : public quarro::testing::ClientFixture {};

// One server serves all four cases, its reported engine type being changed before each call.
// "Layered" pins down that the match is case-sensitive.
TEST_F(ClusterStorage, EngineTypeDecidesTheKind) {
  Start("rs0");
  // A fatal assertion inside Start only leaves Start, so the test has to stop itself here.
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    const char* engine_type;  // "" leaves the type out
    StorageType want;
  } cases[] = {{"file", AttachedStorage},
               {"layered", DisaggregatedStorage},
               {"", AttachedStorage},
               {"Layered", AttachedStorage}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine_type);
    Admin(tc::D(
        {{"testClusterSetProbeFacts", tc::I(1)}, {"storageEngineType", tc::S(c.engine_type)}}));
    // Drops the commands recorded so far, so that the count of one below belongs to this case
    // alone.
    recorder_.Clear();
    base::Result<StorageType> got = ClusterStorageType(base::Context(), *client_);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(c.want, *got);
    ASSERT_EQ(1u, recorder_.Named("aggregate").size());
    EXPECT_EQ("admin", recorder_.Named("aggregate")[0].db);
  }
}

// Covers a failing command and an undecodable result, the second without a server call.
TEST_F(ClusterStorage, FailuresAreNamed) {
  Start("rs0");
  ASSERT_FALSE(HasFatalFailure());
  // The fail point fires once, on the aggregate command. The prefix checked below shows that the
  // error came from starting the aggregation, not from reading its cursor.
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"times", tc::I(1)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("aggregate")})},
                                 {"errorCode", tc::I(8)}})}}));
  base::Result<StorageType> got = ClusterStorageType(base::Context(), *client_);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Message().starts_with("fetch cluster storage type: "))
      << got.error().Message();

  // An int32 under "type" is a valid document but no string, so the error comes from the
  // conversion, not from validation.
  auto bytes = quarro::bson::Marshal(quarro::bson::D{{"type", int32_t{1}}});
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(DecodeEngineType(*bytes));
}

}  // namespace cluster_storage_type_test
}  // namespace quarrogo::quarroext::serverstorage
