// The retried storage-kind reading through a typed client of a test replica set.

#include "internal/tandry/util/serverstorage/serverstorage.h"

#include <gtest/gtest.h>

#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "shared/logger/logger.h"

namespace tandry::util::serverstorage {
namespace serverstorage_test {

namespace tc = testcluster;

class RetriedStorage : public quarro::testing::ClientFixture {};

TEST_F(RetriedStorage, LayeredIsDisaggregatedAndTransientFailuresAreRetried) {
  Start("rs0");
  ASSERT_FALSE(HasFatalFailure());
  auto ctx =
      tdcontext::New(base::Context(), {}, shared::logger::NewLogger(nullptr, eventlog::Disabled),
                     std::make_shared<const tdcontext::HiddenFlagValues>());
  auto client = dbtypes::NewDestinationClient({client_, nullptr, {8, 0}, std::nullopt, {}});
  auto [kind, err] = ClusterStorageType(ctx, *client);
  ASSERT_FALSE(err) << err.Message();
  // Baseline: the replica set as started is not disaggregated, so the later true must come from
  // the engine type set below.
  EXPECT_FALSE(kind.IsDisagg());

  Admin(tc::D({{"testClusterSetProbeFacts", tc::I(1)}, {"storageEngineType", tc::S("layered")}}));
  // One transient failure (HostUnreachable) first: the run waits and asks again.
  Admin(tc::D({{"configureFailPoint", tc::S("failCommand")},
               {"mode", tc::Obj({{"times", tc::I(1)}})},
               {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("aggregate")})},
                                 {"errorCode", tc::I(6)}})}}));
  // Drops the aggregate of the first reading, so that the count at the end covers the second call
  // alone.
  recorder_.Clear();
  // Assigns over the earlier kind and err, replacing the false reading.
  std::tie(kind, err) = ClusterStorageType(ctx, *client);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(kind.IsDisagg());
  // The fail point fires once: aggregate one fails with code 6, aggregate two gets the answer. A
  // count of 1 would mean the failure was not hit, 3 an extra retry.
  EXPECT_EQ(2u, recorder_.Named("aggregate").size());
}

}  // namespace serverstorage_test
}  // namespace tandry::util::serverstorage
