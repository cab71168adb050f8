// The coordinator's index-build sizing against test clusters: the order of the batch-size rules
// (explicit option, disaggregated storage, the computed size, the default with its debug line)
// and the degree of parallelism from what the coordinator knows of the destination.

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/util/dbtypes/client.h"

namespace tandry {
namespace index_build_sizing_test {

namespace phase = resumedata::phase;
namespace tc = testcluster;
namespace storage = quarrogo::quarroext::serverstorage;
using coordinator_fixture::CoordinatorTest;
using coordinator_fixture::Holder;

class IndexBuildSizing : public CoordinatorTest {
 protected:
  // The coordinator's destination client again, with storage kind and cloud test as given.
  void Destination(storage::StorageType kind, bool in_cloud) {
    // The new client keeps the connection, options and version of the old one, so only the storage
    // kind and the cloud mark differ. They are read from the old client before SetDstClient
    // replaces it.
    const auto& old = td_->GetDstClient();
    util::dbtypes::ClientFields f{old->GetClient(), old->GetClientOptions(), old->GetVersion(),
                                  util::dbtypes::CreatePerClientVersionFlags(old->GetVersion()),
                                  kind};
    auto dst = util::dbtypes::NewDestinationClient(std::move(f));
    dst->SetIsVantor(in_cloud);
    td_->SetDstClient(dst);
  }
  // Replaces the whole global state, so a value set for an earlier case does not carry over.
  void PreExistingData(bool ignore) {
    auto gs = std::make_shared<globalstate::GlobalState>();
    if (ignore) gs->DestinationDataHandling = "ignorePreExistingNamespaces";
    td_->SetSyncedMetaData(Holder("coordinator", phase::ChangeEventApplication, gs));
  }
};

TEST_F(IndexBuildSizing, BatchSizeRulesInOrder) {
  struct Case {
    std::string name;
    std::optional<int> explicit_size;
    storage::StorageType kind;
    bool in_cloud;
    bool sharded;
    int want;
    std::string want_message;
  };
  // The first case would give 1 if storage were checked before the option. The second is marked as
  // in the cloud, so it is the storage rule, not the fallback, that decides.
  const std::vector<Case> cases = {
      {"explicit wins over disaggregated storage", 64, storage::DisaggregatedStorage, true, false,
       64, "Using explicit createIndexes batch size: 64"},
      {"disaggregated storage", std::nullopt, storage::DisaggregatedStorage, true, false, 1,
       "Destination cluster uses disaggregated storage (DSC); disabling batched index builds."},
      {"computed for a sharded cloud destination of 8 cores", std::nullopt,
       storage::AttachedStorage, true, true, 5, "Computed createIndexes batch size: 5"},
      {"outside the cloud service", std::nullopt, storage::AttachedStorage, false, false, 2,
       "Non-Vantor destination cluster detected; using default createIndexes batch size: 2."},
  };
  tc::ServerOptions eight_cores;
  eight_cores.host_info.num_cores = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets new clusters, because the sharded setting is fixed at connection.
    ASSERT_NO_FATAL_FAILURE(ConnectRecorded(false, c.sharded, eight_cores));
    Destination(c.kind, c.in_cloud);
    td_->Options.CreateIndexesBatchSize = c.explicit_size;
    EXPECT_EQ(c.want, td_->ResolveCreateIndexesBatchSize(ctx_));
    // The message shows which rule gave the number; the number alone could match by chance.
    EXPECT_EQ(1u, lines_->WithMessage(c.want_message).size());
    // Ends this case's clusters before the next connects. The test framework calls TearDown again
    // after the body, so it has to stand being called twice.
    TearDown();
  }
}

TEST_F(IndexBuildSizing, AFailedComputationFallsBackToTwo) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  Destination(storage::AttachedStorage, true);
  // Makes getParameter fail up to 100 times, so that retries keep failing as well. The destination
  // is marked as in the cloud, so the fallback comes from the failed command and not from the kind
  // of destination.
  Run(dst_, "admin",
      quarro::bson::D{{"configureFailPoint", "failCommand"},
                      {"mode", quarro::bson::D{{"times", int32_t{100}}}},
                      {"data", quarro::bson::D{{"failCommands", quarro::bson::A{"getParameter"}},
                                               {"errorCode", int32_t{8}}}}});
  EXPECT_EQ(2, td_->ResolveCreateIndexesBatchSize(ctx_));
  auto line = lines_->WithMessage(
      "Failed to compute createIndexes batch size; using default createIndexes batch size: 2.");
  ASSERT_EQ(1u, line.size());
  EXPECT_EQ("debug", line[0].value("level", ""));
  // The attached error sets this line apart from the one for a destination outside the cloud,
  // which also ends in 2.
  EXPECT_TRUE(line[0].contains("handledError"));
}

TEST_F(IndexBuildSizing, ParallelismFromWhatIsKnownOfTheDestination) {
  struct Case {
    std::string name;
    bool in_cloud;
    bool pre_existing;
    storage::StorageType kind;
    std::optional<int> flag;
    int want;
  };
  // The first two cases differ only in the cloud mark: the same flag of 6 gives 1 outside and 6
  // inside. Without a flag, disaggregated storage gives 1 and attached storage 12.
  const std::vector<Case> cases = {
      {"outside the cloud with data of its own ignores the flag", false, true,
       storage::AttachedStorage, 6, 1},
      {"in the cloud the flag is used", true, true, storage::AttachedStorage, 6, 6},
      {"disaggregated storage", true, false, storage::DisaggregatedStorage, std::nullopt, 1},
      {"default", false, false, storage::AttachedStorage, std::nullopt, 12},
  };
  // One connection serves all cases, since the client, the global state and the flag are each set
  // anew on every pass.
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Destination(c.kind, c.in_cloud);
    PreExistingData(c.pre_existing);
    // Assigned even when empty, so that the 6 of the first two cases does not reach the later
    // ones.
    hidden_->NumParallelCreateIndexBatches = c.flag;
    EXPECT_EQ(c.want, td_->resolveCreateIndexesDegreeOfParallelism(ctx_));
  }
}

}  // namespace index_build_sizing_test
}  // namespace tandry
