// Reverse against two in-process test clusters: the refusals that change nothing, the
// coordinator's whole reversal (clients swapped, metadata moved to the new destination and
// dropped on the old one, the UUID map reversed, change streams restarting at the old
// destination's last operation time, a new generation launched), a follower that waits for its
// coordinator, and a restart in "waiting for reverse to complete" that skips the cluster-wide
// steps.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/tandry/client_creation.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/uuid_map_persisted_data.h"
#include "shared/labelederror/label.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry {
namespace reverse_test {

using coordinator_fixture::Holder;
using coordinator_fixture::KindName;
using coordinator_fixture::QuickRetries;
using coordinator_fixture::Side;
namespace bson = quarro::bson;
namespace phase = resumedata::phase;
namespace lbl = shared::labelederror;
namespace smd = syncedmetadata;

// Lets the tests look at the metadata collections of either cluster directly, whichever role it
// has at the time.
constexpr const char* kMetadataDB = "__qdb_internal_tandry";

// Supplies committed starting points, counters in place of the heavy work, and clients that keep
// pointing at one cluster while the instance under test swaps its own.
class Reverse : public coordinator_fixture::CoordinatorTest {
 protected:
  void SetUp() override {
    // With no start delay the tests do not sit through a wait before replication.
    hidden_->SyncStartDelay = base::Duration{0};
    // A broken invariant fails the test instead of ending the process.
    invariant::SetFatalFuncForTest(
        [](std::string_view msg) { ADD_FAILURE() << "invariant failure: " << msg; });
  }
  void TearDown() override {
    invariant::SetFatalFuncForTest(nullptr);
    // Routines are cancelled and awaited before any client is disconnected, since they may still
    // be using the clusters. A test that failed early may have no td_.
    if (td_) td_->CancelAllRoutines(ctx_, errExitingReplicationNormally());
    WaitForTasks();
    for (auto& c : extra_) {
      (void)c->Disconnect(ctx_);
    }
    CoordinatorTest::TearDown();
  }

  // Counts the generations the reversal launches and the relaxing of index constraints.
  void CountWork() {
    // Takes the place of real replication: it counts the launch and returns at once, so the
    // launched task ends by itself and WaitForTasks can finish.
    td_->ReplicateForTest = [this](const tdcontext::C&) -> LabeledError {
      ++replicated_;
      return nullptr;
    };
    // performReverseActions prefers this hook over the real index work. Only its coordinator
    // branch calls it, so the count also shows whether that branch ran.
    td_->PhaseWorkForTest.DoCollModForAllIndexesWithConstraints =
        [this](const tdcontext::C&) -> LabeledError {
      ++relaxed_;
      return nullptr;
    };
  }

  // A committed reversible sync's global state of this coordinator.
  std::shared_ptr<globalstate::GlobalState> CommittedGlobalState() {
    // RedactConnString gives the host fields the form without secrets that the metadata keeps.
    auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New({
        .Coordinator = "coordinator",
        .Reversible = true,
        .WriteBlockingMode = "none",
        .Cluster0Hosts = RedactConnString(src_.uri),
        .Cluster1Hosts = RedactConnString(dst_.uri),
        .VerificationMode = "disabled",
    }));
    // Start and commit times differ from each other, so a test can tell a replaced start time from
    // one left alone and see that the commit time was cleared.
    gs->ChangeStreamStartAtTs = bson::Timestamp{10, 1};
    gs->ChangeStreamCommitTs = bson::Timestamp{20, 1};
    return gs;
  }

  // id's holder in COMMITTED, "commit completed", syncing cluster0 -> cluster1.
  void UseCommitted(const std::string& id, std::shared_ptr<globalstate::GlobalState> gs) {
    auto holder = Holder(id, phase::CommitComplete, std::move(gs));
    // Holder sets only the phase here, while Reverse also checks the state, so COMMITTED is filled
    // in by hand. All of this stays in memory until a test persists it.
    holder->CallWithWriteData([](resumedata::ResumeData* rd, globalstate::GlobalState*) {
      rd->CurrentState = resumedata::StateCommitted;
      rd->DirectionMapping = {.Source = "cluster0", .Destination = "cluster1"};
      // Four entries, the same number as the resume data that the tests build with NewResumeData.
      rd->CRUDResumeInfo.assign(4, resumedata::ChangeStreamResumeInfo{});
    });
    td_->SetSyncedMetaData(holder);
  }

  // A destination-side client of the side, disconnected at the end of the test.
  DstClientPtr ClientOf(const Side& s) {
    // The client is separate from those of td_, so it still reaches the same cluster after a
    // reversal. TearDown disconnects it through extra_.
    auto [client, err] = createDstClientFromURI(ctx_, QuickRetries(), s.uri, std::nullopt, "test",
                                                quarrogo::uuid::UUID::New());
    EXPECT_FALSE(err) << err.Message();
    if (client) extra_.push_back(client);
    return client;
  }

  // Reads with a zero wait and returns empty both for an absent document and for a failed read, so
  // a caller that needs the document asserts on the result first.
  std::optional<resumedata::ResumeData> ResumeDataOn(const DstClientPtr& client,
                                                     const std::string& id) {
    auto [rd, err] = resumedata::GetResumeDataByTandryID(ctx_, QuickRetries(), client, id,
                                                         base::Duration{0}, std::nullopt);
    if (err) return std::nullopt;
    return rd;
  }

  // The launch happens on another task, so the counter may still be 0 when Reverse returns. This
  // polls for at most 500 times 10 ms, about 5 seconds, and does not fail by itself; the later
  // check of replicated_ does.
  void WaitForReplication() {
    for (int i = 0; i < 500 && replicated_.load() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    WaitForTasks();
  }

  // Atomic because the hooks may run on a launched task while the test thread polls.
  std::atomic<int> replicated_{0};
  std::atomic<int> relaxed_{0};
  std::vector<DstClientPtr> extra_;
};

// --- Refusals ------------------------------------------------------------------------------------

TEST_F(Reverse, RefusalsChangeNothing) {
  struct Case {
    std::string name;
    bool reversible;
    std::string state;
    phase::Phase phase;
    std::string kind;
    std::string message;
  };
  // The second case pins the order of the checks, reversibility before phase. The last passes the
  // phase check but fails on the state, which yields a different error kind from the third.
  const Case cases[] = {
      {"not reversible", false, "RUNNING", phase::ChangeEventApplication, "ReverseNotEnabled",
       "reversing is only allowed if tandry was started with 'reversible': true"},
      {"not reversible, though committed", false, "COMMITTED", phase::CommitComplete,
       "ReverseNotEnabled",
       "reversing is only allowed if tandry was started with 'reversible': true"},
      {"not committed yet", true, "RUNNING", phase::ChangeEventApplication, "InvalidPhaseChange",
       "We can only start the reverse process if tandry has committed"},
      {"the phase without the state", true, "COMMITTING", phase::CommitComplete,
       "InvalidStateTransition",
       "the current state: `COMMITTING` is not equal to the expected current state: `COMMITTED` "
       "or tandry cannot transition from: `COMMITTING` to: `REVERSING`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These hosts need not exist: each refusal is decided from the metadata in memory, before
    // Reverse uses a client.
    ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->Coordinator = "coordinator";
    gs->Reversible = c.reversible;
    td_->SetSyncedMetaData(Holder("coordinator", c.phase, gs));
    // The state is set separately from the phase so that the last case can combine COMMITTING with
    // a completed commit.
    td_->GetSyncedMetaData()->CallWithWriteData(
        [&](resumedata::ResumeData* rd, globalstate::GlobalState*) { rd->CurrentState = c.state; });
    LabeledError err = td_->Reverse(ctx_);
    ASSERT_TRUE(err);
    EXPECT_EQ(c.kind, KindName(err));
    EXPECT_EQ(c.message, err.Message());
    // The count matters as much as state and phase: 1 is its starting value, so a refusal that had
    // got as far as updateMetadataForReverse would show 2.
    td_->GetSyncedMetaData()->CallWithReadData(
        [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
          EXPECT_EQ(c.state, rd->CurrentState);
          EXPECT_EQ(c.phase, rd->SyncPhase);
          EXPECT_EQ(1, rd->ResumeDataReversalCount);
        });
  }
}

// --- The coordinator -----------------------------------------------------------------------------

TEST_F(Reverse, TheCoordinatorReversesTheSyncAndReplicatesTheOtherWay) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  CountWork();
  // The same collection exists on both clusters, but each has its own UUID there, which is what
  // makes a reversed map entry distinguishable from the original.
  Run(src_, "app", bson::D{{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", 1}}}}});
  Run(dst_, "app", bson::D{{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", 1}}}}});
  const quarrogo::uuid::UUID src_uuid = UUIDOf(src_, "app", "c");
  const quarrogo::uuid::UUID dst_uuid = UUIDOf(dst_, "app", "c");
  auto map = std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries());
  ASSERT_TRUE(map->InsertCachedEntry(
      ctx_, globalstate::NewUUIDEntryWithOpts("app", "c", "c", src_uuid, dst_uuid, {})));
  td_->SetUUIDMap(map);
  // Taken before the reversal, because the instance then swaps its clusters and the checks below
  // need to know which ID belonged to which side.
  const bson::ObjectID src_id = td_->SrcClusterID;
  const bson::ObjectID dst_id = td_->DstClusterID;
  auto gs = CommittedGlobalState();
  gs->SourceClusterID = src_id;
  gs->DestinationClusterID = dst_id;
  UseCommitted("coordinator", gs);
  const uuidMapPersistedData map_data(map);
  // Puts the sync's metadata on the old destination, so that the later check for an empty metadata
  // database proves that it was dropped.
  ASSERT_FALSE(td_->PersistTandryDataForTest(
      ctx_, td_->GetDstClient(), smd::InsertResumeData | smd::UpdateGlobalState, {&map_data}));
  // performReverseActions asserts that the global state has this time, so it must be fetched
  // before the reversal.
  ASSERT_FALSE(td_->FetchAndPersistDestinationLastOpTime(ctx_));
  // Kept in a local because the reversal clears the field, while the check below compares it with
  // the new start time.
  std::optional<bson::Timestamp> old_dst_last_op;
  td_->GetSyncedMetaData()->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* g) {
        old_dst_last_op = g->DestinationLastOpTs;
      });
  ASSERT_TRUE(old_dst_last_op);
  // One entry is enough to show that the list is cleared; an empty list would pass the later check
  // without any work.
  td_->Options.HotDocIDs.emplace_back();

  LabeledError err = td_->Reverse(ctx_);
  ASSERT_FALSE(err) << err.Message();
  // Needed before the counters are read, since Reverse returns once replication is launched and
  // not when it has run.
  WaitForReplication();

  // The clients point the other way.
  EXPECT_EQ(dst_.uri, td_->SrcURI());
  EXPECT_EQ(src_.uri, td_->DstURI());
  // The old destination keeps no metadata of the sync.
  EXPECT_THAT(Names(dst_, kMetadataDB), testing::IsEmpty());
  // The new destination holds the reversed sync.
  std::optional<resumedata::ResumeData> rd = ResumeDataOn(td_->GetDstClient(), "coordinator");
  ASSERT_TRUE(rd);
  EXPECT_EQ("RUNNING", rd->CurrentState);
  EXPECT_EQ(phase::ChangeEventApplication, rd->SyncPhase);
  // One reversal takes the count from 1 to 2.
  EXPECT_EQ(2, rd->ResumeDataReversalCount);
  EXPECT_EQ((resumedata::DirectionMapping{.Source = "cluster1", .Destination = "cluster0"}),
            rd->DirectionMapping);
  auto [persisted, gerr] =
      globalstate::GetPersistedGlobalState(ctx_, QuickRetries(), td_->GetDstClient());
  ASSERT_FALSE(gerr) << gerr.Message();
  ASSERT_TRUE(persisted);
  // The start time was {10, 1} before the reversal, so equality with the saved time shows that it
  // was really replaced.
  EXPECT_EQ(*old_dst_last_op, persisted->ChangeStreamStartAtTs);
  EXPECT_FALSE(persisted->ChangeStreamCommitTs);
  EXPECT_FALSE(persisted->DestinationLastOpTs);
  // The IDs are swapped exactly once: the former destination is now the source. A second swap in
  // the later steps would bring the old order back and fail here.
  EXPECT_EQ(dst_id, persisted->SourceClusterID);
  EXPECT_EQ(src_id, persisted->DestinationClusterID);
  // The UUID map is keyed by the old destination's collections, restored from the new
  // destination.
  std::vector<const globalstate::UUIDEntry*> entries = td_->GetUUIDMap()->GetAllCachedEntries();
  ASSERT_EQ(1u, entries.size());
  // The entry was inserted as source src_uuid and destination dst_uuid; both sides must have
  // changed places.
  EXPECT_EQ(dst_uuid, entries[0]->SrcUUID);
  EXPECT_EQ(src_uuid, entries[0]->DstUUID);
  // The name comes from database "app", which performReverseActions finds on the old destination
  // and creates a collection for on the new one.
  EXPECT_THAT(Names(src_, kMetadataDB), testing::Contains("lastWriteStates.app"));
  EXPECT_THAT(Names(src_, kMetadataDB), testing::Contains("uuidMap"));
  // The work of the new direction.
  EXPECT_EQ(1, relaxed_.load());
  EXPECT_EQ(1, replicated_.load());
  EXPECT_TRUE(td_->Options.HotDocIDs.empty());
  // The hot document states belonged to the old source and must be gone along with the IDs.
  EXPECT_EQ(nullptr, td_->GetHotDocStates());
  EXPECT_EQ(1u,
            lines_->WithMessage("Finished reversing, launching the replication process.").size());
}

// --- A follower ----------------------------------------------------------------------------------

TEST_F(Reverse, AFollowerReversesOnlyAfterItsCoordinatorCommitted) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
  // The global state names "coordinator" as its coordinator, so an instance with the ID "f1" takes
  // the follower branches.
  td_->Options.ID = "f1";
  td_->Options.IsMultipleReplicatorConfiguration = true;
  ASSERT_FALSE(
      td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri, "f1"));
  CountWork();
  auto gs = CommittedGlobalState();
  UseCommitted("f1", gs);
  // Only the follower's own resume data is stored. Its document has to be on the old destination
  // for the later check that the reversal deleted it.
  ASSERT_FALSE(td_->PersistTandryDataForTest(ctx_, td_->GetDstClient(), smd::InsertResumeData, {}));
  // b stays on the old destination and a on the new one for the whole test, whatever roles the
  // clients of td_ have.
  const DstClientPtr b = ClientOf(dst_);
  const DstClientPtr a = ClientOf(src_);
  ASSERT_TRUE(a && b);
  // The coordinator is played by documents alone. This one, on the old destination, is one phase
  // short of the completed commit that Reverse demands of it.
  resumedata::ResumeData coordinator = resumedata::NewResumeData("coordinator", 4);
  coordinator.CurrentState = resumedata::StateCommitting;
  coordinator.SyncPhase = phase::WaitingForCommitComplete;
  ASSERT_FALSE(coordinator.Persist(ctx_, b, td_->Retryer(), false));

  LabeledError refused = td_->Reverse(ctx_);
  ASSERT_TRUE(refused);
  EXPECT_EQ("InvalidPhaseChange", KindName(refused));
  EXPECT_EQ("We can only start the reverse process if all tandrys have been committed",
            refused.Message());
  EXPECT_EQ(0, replicated_.load());
  // The refusal came before the client swap, so the source is still the original one.
  EXPECT_EQ(src_.uri, td_->SrcURI());

  // The coordinator has committed and, on the new destination, finished its cluster-wide steps.
  coordinator.CurrentState = resumedata::StateCommitted;
  coordinator.SyncPhase = phase::CommitComplete;
  // Replaces the earlier document on the old destination, so the next request passes the
  // coordinator check.
  ASSERT_FALSE(coordinator.Persist(ctx_, b, td_->Retryer(), false));
  // No coordinator process runs here, and the follower waits without limit for this phase on the
  // new destination. Writing the document beforehand makes that wait succeed.
  resumedata::ResumeData reversed = resumedata::NewResumeData("coordinator", 4);
  reversed.CurrentState = resumedata::StateReversing;
  reversed.SyncPhase = phase::WaitingForReverseComplete;
  reversed.ResumeDataReversalCount = 2;
  ASSERT_FALSE(reversed.Persist(ctx_, a, td_->Retryer(), false));
  // The follower reloads the global state from the new destination, so the coordinator's result
  // must be there as well. The copy gets a last operation time first because UpdateForReverse
  // turns it into the start time, here {30, 1}.
  globalstate::GlobalState new_gs = *gs;
  new_gs.DestinationLastOpTs = bson::Timestamp{30, 1};
  new_gs.UpdateForReverse(ctx_);
  ASSERT_FALSE(new_gs.Persist(ctx_, a, td_->Retryer(), false));

  // The same instance can ask again because the refusal left it committed and its clients
  // unswapped.
  LabeledError err = td_->Reverse(ctx_);
  ASSERT_FALSE(err) << err.Message();
  WaitForReplication();

  // The follower's document left the old destination and stands on the new one.
  EXPECT_FALSE(ResumeDataOn(b, "f1"));
  std::optional<resumedata::ResumeData> rd = ResumeDataOn(a, "f1");
  ASSERT_TRUE(rd);
  EXPECT_EQ("RUNNING", rd->CurrentState);
  EXPECT_EQ(phase::ChangeEventApplication, rd->SyncPhase);
  // The follower counts its own reversal, from 1 to 2, independently of the document written for
  // the coordinator.
  EXPECT_EQ(2, rd->ResumeDataReversalCount);
  EXPECT_EQ("cluster1", rd->DirectionMapping.Source);
  // A follower runs none of the coordinator's steps.
  EXPECT_EQ(0, relaxed_.load());
  EXPECT_EQ(1, replicated_.load());
  // The coordinator's documents on the old destination are left to the coordinator.
  EXPECT_TRUE(ResumeDataOn(b, "coordinator"));
}

// --- A restart -----------------------------------------------------------------------------------

TEST_F(Reverse, ARestartWaitingForReverseToCompleteSkipsTheClusterWideSteps) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  // After the reverse the sync runs from cluster1 (dst_) to cluster0 (src_), whose metadata says
  // the coordinator had finished the cluster-wide steps. The old destination still holds
  // something of the metadata database, which only those steps would drop.
  const DstClientPtr a = ClientOf(src_);
  ASSERT_TRUE(a);
  // Builds by hand what the coordinator persists at the end of its "reversing" steps, with {30, 1}
  // as the new start time, and stores it on the new destination.
  globalstate::GlobalState gs = *CommittedGlobalState();
  gs.DestinationLastOpTs = bson::Timestamp{30, 1};
  gs.UpdateForReverse(ctx_);
  ASSERT_FALSE(gs.Persist(ctx_, a, retry::New<>(QuickRetries()), false));
  resumedata::ResumeData rd = resumedata::NewResumeData("coordinator", 4);
  rd.CurrentState = resumedata::StateReversing;
  rd.SyncPhase = phase::WaitingForReverseComplete;
  rd.ResumeDataReversalCount = 2;
  // Still the old direction on purpose: the mapping is swapped only in the write that leaves this
  // phase, so the restart has that left to do.
  rd.DirectionMapping = {.Source = "cluster0", .Destination = "cluster1"};
  // A token that is not empty, so that the check after the run can show it was cleared.
  rd.CRUDResumeInfo[0].ChangeStreamResumeToken =
      bson::Raw{bson::SharedBytes(std::vector<uint8_t>{5, 0, 0, 0, 0})};
  ASSERT_FALSE(rd.Persist(ctx_, a, retry::New<>(QuickRetries()), false));
  // Serves as a marker: if the restart repeated the coordinator's first block, the drop of the old
  // metadata would remove it.
  Run(dst_, kMetadataDB,
      bson::D{{"insert", "leftover"}, {"documents", bson::A{bson::D{{"_id", 1}}}}});

  // The connection strings are given in their original order, as before the reversal. The instance
  // has to learn from the metadata that the direction has changed.
  ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
  CountWork();
  // Enters through the normal start instead of Reverse, so the persisted phase alone leads it into
  // performReverseActions.
  LabeledError err = td_->InitializeAndRun(ctx_);
  ASSERT_FALSE(err) << err.Message();
  WaitForReplication();

  // src_ was passed as the source, so finding it as the destination shows that the start took up
  // the reversed roles.
  EXPECT_EQ(src_.uri, td_->DstURI());
  std::optional<resumedata::ResumeData> after = ResumeDataOn(a, "coordinator");
  ASSERT_TRUE(after);
  EXPECT_EQ("RUNNING", after->CurrentState);
  EXPECT_EQ(phase::ChangeEventApplication, after->SyncPhase);
  // The mapping was stored unswapped, so this shows that the restart performed the swap, and did
  // so once.
  EXPECT_EQ((resumedata::DirectionMapping{.Source = "cluster1", .Destination = "cluster0"}),
            after->DirectionMapping);
  EXPECT_TRUE(after->CRUDResumeInfo[0].ChangeStreamResumeToken.empty());
  EXPECT_THAT(Names(dst_, kMetadataDB), testing::Contains("leftover"));
  // The hook was installed but not called, which together with the surviving marker shows that the
  // "reversing" block was skipped.
  EXPECT_EQ(0, relaxed_.load());
  EXPECT_EQ(1, replicated_.load());
  EXPECT_EQ(1u, lines_->WithMessage("Waiting for reverse to complete").size());
}

}  // namespace reverse_test
}  // namespace tandry
