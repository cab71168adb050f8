// The restart road against two in-process test clusters: the sync's direction from the reversal
// counts, the old metadata database refused, the identity checks of a restarted coordinator, the
// persisted state acted on, the metadata drop on request, the destination's write block asserted
// again after a crash, and the metadata version check with the follower's wait for an upgrade.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/routinestate/routinestate.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/progress.h"
#include "internal/tandry/restart_errors.h"
#include "internal/tandry/statistics/stats.h"
#include "shared/labelederror/label.h"

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tandry {
namespace restart_road_test {

using coordinator_fixture::Holder;
using coordinator_fixture::QuickRetries;
using coordinator_fixture::Side;
namespace bson = quarro::bson;
namespace phase = resumedata::phase;
namespace lbl = shared::labelederror;
namespace tc = testcluster;

// The tests write raw documents here and expect the program to find them, so this literal has to
// equal the program's own metadata database name.
constexpr const char* kMetadataDB = "__qdb_internal_tandry";

// Shared base of both suites: it adds a start without delay and a raw listing of databases to the
// persisted-sync fixture.
class RestartFixture : public coordinator_fixture::PersistedSyncTest {
 protected:
  // With the delay at zero, a test that restarts a persisted sync does not sit through a waiting
  // period. A test that cares about the delay sets it again itself.
  void SetUp() override { hidden_->SyncStartDelay = base::Duration{0}; }

  // Asks the server directly with a raw command, so what a drop left behind is judged without the
  // code under test.
  std::vector<std::string> Databases(const Side& s) {
    tc::Document reply = Run(s, "admin", bson::D{{"listDatabases", int32_t{1}}});
    std::vector<std::string> out;
    for (const tc::Value* d : reply.Get("databases")->Items())
      out.push_back(d->doc.Get("name")->str);
    return out;
  }
};

// The two empty classes differ in name only and group the tests into two suites.
class RestartRoad : public RestartFixture {};
class MetadataVersion : public RestartFixture {};

// --- Direction -----------------------------------------------------------------------------------

TEST_F(RestartRoad, DirectionComesFromTheReversalCounts) {
  // A fatal assertion inside a helper leaves only that helper, so the wrapper is needed to end the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  struct Case {
    int64_t count0;
    int64_t count1;
    std::string source;  // "" none connected, "cluster0", "cluster1"
    std::string error;
  };
  // The side with the higher count is the destination, so the expected source is the other one: 2
  // and 1 expect cluster1. Equal counts are accepted at zero and refused above it.
  const Case cases[] = {
      {0, 0, "", ""},
      {1, 0, "cluster1", ""},
      {0, 1, "cluster0", ""},
      {2, 1, "cluster1", ""},
      {3, 3, "", "Both clusters have same version (3) stored"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count0 << "/" << c.count1);
    // Both sides are emptied, since counts add up across cases otherwise: after 1/0, the case 0/1
    // would look like 1/1 and be refused.
    DropMetadata(src_);
    DropMetadata(dst_);
    // A count of zero is represented by no document at all, as on a cluster that was never a
    // destination.
    if (c.count0 > 0) {
      // The document's identifier is the same one that is passed to MaybePopulateClientInfo below;
      // resume data is looked up by it.
      InsertRaw(src_, kMetadataDB, "resumeData",
                bson::D{{"_id", "coordinator"}, {"resumeDataReversalCount", c.count0}});
    }
    if (c.count1 > 0) {
      InsertRaw(dst_, kMetadataDB, "resumeData",
                bson::D{{"_id", "coordinator"}, {"resumeDataReversalCount", c.count1}});
    }
    // A new instance for each case, so clients connected in an earlier case cannot make the checks
    // below pass.
    ASSERT_NO_FATAL_FAILURE(Fresh());
    LabeledError err = td_->MaybePopulateClientInfo(ctx_, "coordinator");
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(c.error, err.Message());
      // A refused direction must not leave half-connected clients behind.
      EXPECT_FALSE(td_->GetSrcClient());
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // Checked even for 0/0, because the identifiers are fetched before the direction is decided.
    EXPECT_FALSE(td_->Cluster0ID.IsZero());
    EXPECT_FALSE(td_->Cluster1ID.IsZero());
    if (c.source.empty()) {
      EXPECT_FALSE(td_->GetSrcClient());
      EXPECT_FALSE(td_->GetDstClient());
      continue;
    }
    ASSERT_TRUE(td_->GetSrcClient());
    // src_ plays cluster0 and dst_ cluster1. For the case 1/0 the expected source is cluster1, so
    // SrcURI has to be the address of dst_.
    EXPECT_EQ(c.source == "cluster0" ? src_.uri : dst_.uri, td_->SrcURI());
    EXPECT_EQ(c.source == "cluster0" ? dst_.uri : src_.uri, td_->DstURI());
  }
}

TEST_F(RestartRoad, RefusesTheOldMetadataDatabaseOnEitherCluster) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  // Side 0 plants the old database on cluster0 and side 1 on cluster1; the number also goes into
  // the expected message.
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side);
    // Both clusters are cleared first. The check looks at cluster0 before cluster1, so a leftover
    // from side 0 would make side 1 report the wrong cluster.
    Run(src_, "tandry_reserved_for_internal_use", bson::D{{"dropDatabase", int32_t{1}}});
    Run(dst_, "tandry_reserved_for_internal_use", bson::D{{"dropDatabase", int32_t{1}}});
    InsertRaw(side == 0 ? src_ : dst_, "tandry_reserved_for_internal_use", "x",
              bson::D{{"_id", 1}});
    ASSERT_NO_FATAL_FAILURE(Fresh());
    LabeledError err = td_->MaybePopulateClientInfo(ctx_, "coordinator");
    ASSERT_TRUE(err);
    EXPECT_EQ(base::Sprintf("found \"tandry_reserved_for_internal_use\" database on cluster%d; "
                            "you must drop this database and restart the migration",
                            side),
              err.Message());
    // The labels matter as much as the text: they keep callers from retrying an error that needs a
    // manual drop.
    EXPECT_TRUE(err.Labels().Contains(lbl::kInvalidMetadataStateError));
    EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
  }
}

// --- Identity
// --------------------------------------------------------------------------------------

TEST_F(RestartRoad, IdentityChecksOfARestartedCoordinator) {
  // No cluster is started in this test. The strings are only reduced to their host lists,
  // h1:1,h2:2 and k1:1, and compared as text.
  const std::string c0 = "quarrodb://h1:1,h2:2/?replicaSet=a";
  const std::string c1 = "quarrodb://k1:1/?replicaSet=b";
  const bson::ObjectID id_a = bson::ObjectIDFromHex("0123456789abcdef01234567").value();
  const bson::ObjectID id_b = bson::ObjectIDFromHex("fedcba9876543210fedcba98").value();
  struct Case {
    std::string name;
    std::string cluster0;
    std::string cluster1;
    bool skip_hosts = false;
    bson::ObjectID saved_src;  // the current source is id_a, the destination id_b
    bson::ObjectID saved_dst;
    bool follower = false;
    std::string error;  // empty: passes
  };
  const std::string swapped =
      "the cluster0 and cluster1 connection strings appear to have been swapped relative to the "
      "previous run - to reverse the sync direction, use the /reverse API endpoint";
  // The saved hosts are the same for all cases; what varies is the current strings, the saved
  // identifiers, the skip flag and the role. The expected texts are complete, so they also fix
  // which check fires first.
  const std::vector<Case> cases = {
      {"the same clusters", c0, c1, false, id_a, id_b},
      {"unknown saved identifiers", c0, c1, false, {}, {}},
      {"swapped connection strings", c1, c0, false, id_a, id_b, false, swapped},
      {"the hosts listed in another order", "quarrodb://h2:2,h1:1/?replicaSet=a", c1, false, id_a,
       id_b, false,
       "the cluster0 connection string connects to a different cluster than in the previous run "
       "- changing clusters after /start is not supported (saved: h1:1,h2:2, current: "
       "h2:2,h1:1)"},
      {"another destination", c0, "quarrodb://k9:1/", false, id_a, id_b, false,
       "the cluster1 connection string connects to a different cluster than in the previous run "
       "- changing clusters after /start is not supported (saved: k1:1, current: k9:1)"},
      {"changed hosts with the check skipped", c1, c0, true, id_a, id_b},
      {"the check skipped still compares identifiers", c0, c1, true, id_b, id_b, false,
       "the saved source cluster ID (fedcba9876543210fedcba98) does not match the cluster ID of "
       "the current source cluster (0123456789abcdef01234567) at src-hosts - please ensure that "
       "you provided the correct connection strings when starting Tandry"},
      {"another destination identifier", c0, c1, false, id_a, id_a, false,
       "the saved destination cluster ID (0123456789abcdef01234567) does not match the cluster "
       "ID of the current destination cluster (fedcba9876543210fedcba98) at dst-hosts - please "
       "ensure that you provided the correct connection strings when starting Tandry"},
      {"a follower checks nothing", c1, c0, false, id_b, id_a, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MakeTandry(c.cluster0, c.cluster1));
    hidden_->SkipClusterHostsCheckOnResume = c.skip_hosts;
    auto gs = std::make_shared<globalstate::GlobalState>();
    // The role follows from this name: the holder created as coordinator matches it, the one
    // created as f1 does not and is a follower.
    gs->Coordinator = "coordinator";
    gs->Cluster0Hosts = "h1:1,h2:2";
    gs->Cluster1Hosts = "k1:1";
    gs->SourceClusterID = c.saved_src;
    gs->DestinationClusterID = c.saved_dst;
    // The follower case has swapped strings and swapped identifiers, each of which would fail for
    // a coordinator. It passes only because the check returns before comparing.
    td_->SetSyncedMetaData(
        Holder(c.follower ? "f1" : "coordinator", phase::ChangeEventApplication, gs));
    // Filled in by hand, in place of the connect step that normally provides the current
    // identifiers and redacted addresses.
    td_->SrcClusterID = id_a;
    td_->DstClusterID = id_b;
    td_->RedactedSrcURI = "src-hosts";
    td_->RedactedDstURI = "dst-hosts";
    LabeledError err = td_->CheckSavedClusterInfo(ctx_);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(c.error, err.Message());
  }
  hidden_->SkipClusterHostsCheckOnResume = false;
  // Two cases set the skip flag and each logs the warning once. The follower leaves before that
  // line and adds none.
  EXPECT_EQ(2u, lines_
                    ->WithMessage("Skipping cluster hosts check on resume because "
                                  "--skipClusterHostsCheckOnResume is set")
                    .size());
}

// --- The persisted state
// ---------------------------------------------------------------------------

TEST_F(RestartRoad, ActsOnEachPersistedState) {
  struct Case {
    std::string state;
    bool replicates;
    bool reverses;
    std::string error;
  };
  // Resting states start nothing, RUNNING and COMMITTING replicate, and REVERSING reverses. The
  // last state is refused although its name is well formed.
  const Case cases[] = {
      {"IDLE", false, false, ""},
      {"PAUSED", false, false, ""},
      {"COMMITTED", false, false, ""},
      {"RUNNING", true, false, ""},
      {"COMMITTING", true, false, ""},
      {"REVERSING", false, true, ""},
      {"ANALYZING_FAILED_VERIFICATION", false, false,
       "loaded an unknown state (ANALYZING_FAILED_VERIFICATION) during initialization"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
    // Atomic because the hooks count from background tasks while the test body runs on its own
    // thread.
    std::atomic<int> replicated{0};
    std::atomic<int> reversed{0};
    // The hooks stand in for the real replication and reversal, so no cluster is needed and just
    // the choice of work is tested.
    td_->ReplicateForTest = [&](const tdcontext::C&) -> LabeledError {
      ++replicated;
      return nullptr;
    };
    td_->PhaseWorkForTest.PerformReverseActions = [&](const tdcontext::C&) -> LabeledError {
      ++reversed;
      return nullptr;
    };
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->VerificationMode = "disabled";
    td_->SetSyncedMetaData(Holder("coordinator", phase::ChangeEventApplication, gs));
    LabeledError err = td_->runFromState(ctx_, c.state);
    // Has to come before the counters are read, and before the loop body ends, because the hooks
    // refer to its local variables.
    WaitForTasks();
    if (!c.error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(c.error, err.Message());
      EXPECT_TRUE(err.Labels().Contains(lbl::kInvalidInitialState));
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
    // Both counters are checked in each case, so work that starts twice or of the wrong kind is
    // caught too.
    EXPECT_EQ(c.replicates ? 1 : 0, replicated.load());
    EXPECT_EQ(c.reverses ? 1 : 0, reversed.load());
  }
}

TEST_F(RestartRoad, AFailedReverseEndsTheProcessWithOne) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  std::vector<int> exits;
  // Records the status in place of ending the test process. The vector needs no lock, since it is
  // read after the tasks have finished.
  td_->exitForFatalPath = [&](int status, std::string_view) { exits.push_back(status); };
  td_->PhaseWorkForTest.PerformReverseActions = [](const tdcontext::C&) {
    return lbl::Newf("reverse broke");
  };
  td_->SetSyncedMetaData(
      Holder("coordinator", phase::Reversing, std::make_shared<globalstate::GlobalState>()));
  // The call itself succeeds: the failure happens later, in the background task, and shows up only
  // as the exit status and the log line.
  ASSERT_FALSE(td_->runFromState(ctx_, "REVERSING"));
  WaitForTasks();
  EXPECT_EQ(std::vector<int>{1}, exits);
  EXPECT_EQ(1u, lines_->WithMessage("Got an error during reversing.").size());
}

// --- Whole initializations
// --------------------------------------------------------------------------

TEST_F(RestartRoad, AFirstRunConnectsNothingAndWaitsIdle) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  ASSERT_NO_FATAL_FAILURE(Fresh());
  // With an hour set, an initialization that did wait would hang here instead of passing
  // unnoticed.
  hidden_->SyncStartDelay = std::chrono::hours(1);  // a first run never waits
  LabeledError err = td_->InitializeAndRun(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(td_->IsInitialized());
  // The clusters are up and reachable, yet with no resume data on either there is no direction, so
  // neither client is set.
  EXPECT_FALSE(td_->GetSrcClient());
  EXPECT_FALSE(td_->GetDstClient());
  // Shows that the upgrade step was reached and left early for lack of a global state, not that it
  // was never called.
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Global state document does not exist in destination cluster. "
                                  "Skipping live upgrade.")
                    .size());
}

TEST_F(RestartRoad, ARunningSyncContinuesInItsDirection) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  // Writes the state of a sync that was copying collections, as an earlier run would have left it;
  // the instance initialized below has to pick it up.
  ASSERT_NO_FATAL_FAILURE(PersistSync("RUNNING", phase::CollectionCopy));
  std::atomic<int> replicated{0};
  td_->ReplicateForTest = [&](const tdcontext::C&) -> LabeledError {
    ++replicated;
    return nullptr;
  };
  LabeledError err = td_->InitializeAndRun(ctx_);
  ASSERT_FALSE(err) << err.Message();
  WaitForTasks();
  // Exactly one start: initialization must resume replication, and must not launch it twice.
  EXPECT_EQ(1, replicated.load());
  EXPECT_EQ(src_.uri, td_->SrcURI());
  EXPECT_TRUE(td_->LastOpFetchingService != nullptr);
  EXPECT_EQ("collection copy", td_->getCurrentPhaseFromMetadata());
}

// A sync started ten minutes ago whose streams persisted their resume points three seconds
// ago, restarted into change event application while the source is quiet (no event arrives to
// move the applied times): the first lag known counts from the resume points, and a commit sent
// as soon as progress allows it is accepted.
TEST_F(RestartRoad, AfterARestartTheLagCountsFromTheResumePoints) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  const auto now = static_cast<uint32_t>(base::RealClock().Now().Unix());
  // The two times lie far apart, 600 and 3 seconds back, so the lag shows clearly which of them it
  // was counted from.
  const bson::Timestamp started{now - 600, 1};
  const bson::Timestamp resumed{now - 3, 1};
  globalstate::Options opts;
  opts.ChangeStreamStartAtTs = started;
  ASSERT_NO_FATAL_FAILURE(PersistSync("RUNNING", phase::ChangeEventApplication, opts));
  // Connected by hand because the next block writes statistics and resume data through the
  // destination client. This instance is replaced afterwards.
  ASSERT_FALSE(td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri,
                                                      "coordinator"));
  {
    // What the start left in the statistics, and the resume points of the last checkpoints.
    std::shared_ptr<statistics::Stats> stats = statistics::NewStats(QuickRetries());
    ASSERT_FALSE(stats->CreateStatsColl(ctx_, *td_->GetDstClient()));
    // Four streams here and four in the resume data below, so there is one resume point for each
    // applied time.
    stats->InitLastAppliedCrudTs(4, started);
    stats->SetLastAppliedDDLTs(ctx_, started);
    ASSERT_FALSE(stats->PersistLastAppliedTs(ctx_, "coordinator", *td_->GetDstClient()));
    resumedata::ResumeData rd = resumedata::NewResumeData("coordinator", 4);
    rd.CurrentState = resumedata::StateRunning;
    rd.SyncPhase = phase::ChangeEventApplication;
    // Only the resume points are recent; the statistics still hold the start time. That gap is
    // what RestoreStatistics has to close.
    for (resumedata::ChangeStreamResumeInfo& info : rd.CRUDResumeInfo) info.LastEventTs = resumed;
    rd.DDLResumeInfo.LastEventTs = resumed;
    ASSERT_FALSE(rd.Persist(ctx_, td_->GetDstClient(), td_->Retryer(), false));
  }
  // This is the restart: a new instance that knows nothing but what was persisted above.
  ASSERT_NO_FATAL_FAILURE(Fresh());
  std::atomic<int> generations{0};
  // Keeps replication in the phase without finishing it, so progress can be polled while the
  // source stays quiet.
  HoldReplicationInChangeEventApplication(&generations);
  LabeledError init = td_->InitializeAndRun(ctx_);
  ASSERT_FALSE(init) << init.Message();

  std::optional<uint32_t> first_lag;
  // Two levels: the outer one tells whether a commit was sent at all, the inner one whether the
  // lag was known at that moment.
  std::optional<std::optional<uint32_t>> lag_at_can_commit;
  std::optional<LabeledError> commit;
  // At most 1500 rounds with 20 ms of sleep, about 30 seconds plus the time of the calls. The loop
  // ends early once both the commit and a first lag are there.
  for (int i = 0; i < 1500 && !(commit && first_lag); ++i) {
    auto [doc, err] = td_->GetProgressDoc(ctx_);
    ASSERT_FALSE(err) << err.Message();
    // Kept from the first document that has a lag; later ones could already have been moved by
    // other progress and would hide a wrong starting point.
    if (!first_lag && doc.LagTimeSeconds) first_lag = doc.LagTimeSeconds;
    if (!commit && doc.CanCommit) {
      lag_at_can_commit = doc.LagTimeSeconds;
      // Sent in the same round that first allows it, so that no later progress can help it to be
      // accepted.
      commit = td_->Commit(ctx_);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Must be fatal, because the lines below read both optionals, and those are set together in the
  // loop.
  ASSERT_TRUE(commit.has_value()) << "progress never allowed the commit";
  EXPECT_TRUE(lag_at_can_commit->has_value()) << "canCommit while the lag was unknown";
  EXPECT_FALSE(*commit) << commit->Message();
  ASSERT_TRUE(first_lag.has_value());
  // Counted from the start, the lag would be at least 600; from the resume points it is 3 plus the
  // time the restart took. The limit of 30 separates the two and leaves room for a slow machine.
  EXPECT_LT(*first_lag, 30u);
  std::string state;
  td_->GetSyncedMetaData()->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        state = rd->CurrentState;
      });
  EXPECT_EQ(resumedata::StateCommitting, state);
}

TEST_F(RestartRoad, TheDropOnRequestIsRefusedForAReversibleSync) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  // The same setup runs twice and differs only in the reversible option, so the refusal can come
  // from nothing else.
  for (bool reversible : {true, false}) {
    SCOPED_TRACE(reversible);
    globalstate::Options opts;
    opts.Reversible = reversible;
    ASSERT_NO_FATAL_FAILURE(PersistSync("RUNNING", phase::CollectionCopy, opts));
    // The verifier databases are planted by hand, as the drop could not be seen on databases that
    // never existed.
    InsertRaw(dst_, "__qdb_internal_tandry_verifier_src", "x", bson::D{{"_id", 1}});
    InsertRaw(dst_, "__qdb_internal_tandry_verifier_dst", "x", bson::D{{"_id", 1}});
    hidden_->DropMetadataInternalUseOnly = true;
    LabeledError err = td_->InitializeAndRun(ctx_);
    // Reset directly after the call, before an assertion can leave the test with the flag still
    // on.
    hidden_->DropMetadataInternalUseOnly = false;
    const std::vector<std::string> dbs = Databases(dst_);
    if (reversible) {
      ASSERT_TRUE(err);
      EXPECT_EQ("dropMetadataInternalUseOnly is disallowed when 'reversible = true'.",
                err.Message());
      // A refusal must come before any drop, so the databases have to be there untouched.
      EXPECT_THAT(dbs, testing::Contains(kMetadataDB));
      EXPECT_THAT(dbs, testing::Contains("__qdb_internal_tandry_verifier_src"));
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    // All three databases are checked, since the drop works through a list and could stop part of
    // the way.
    EXPECT_THAT(dbs, testing::Not(testing::Contains(kMetadataDB)));
    EXPECT_THAT(dbs, testing::Not(testing::Contains("__qdb_internal_tandry_verifier_src")));
    EXPECT_THAT(dbs, testing::Not(testing::Contains("__qdb_internal_tandry_verifier_dst")));
  }
}

// A crash between the election's insert and its blocking call leaves the destination writable:
// the restarted coordinator blocks it again, unless blocking is off or the commit already lifted
// it.
TEST_F(RestartRoad, BlocksDestinationWritesAgainAfterACrash) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  // The restart checks the write-blocking permissions of the persisted mode: the sync logs in as
  // a user that holds them and may write through the block. Raw commands run without a user.
  AddSyncUser(src_);
  AddSyncUser(dst_);
  struct Case {
    std::string name;
    const phase::Phase* phase;
    std::string mode;
    bool disable;
    bool blocked;
  };
  // The first two cases need the block back. The others each have one reason against it: the mode,
  // the hidden flag, or a phase after the commit allowed writes.
  const Case cases[] = {
      {"destination only", &phase::InitializingCollectionsAndIndexes, "destinationOnly", false,
       true},
      {"both clusters, in commit", &phase::WaitingForCommitComplete, "sourceAndDestination", false,
       true},
      {"no blocking", &phase::CollectionCopy, "none", false, false},
      {"blocking disabled", &phase::CollectionCopy, "destinationOnly", true, false},
      {"the commit lifted it", &phase::WaitingForIndexConstraintEnablement, "destinationOnly",
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Lifts the block that an earlier case set again. Without this the case without blocking would
    // find the destination still blocked by the one before it.
    Run(dst_, "admin", bson::D{{"setUserWriteBlockMode", int32_t{1}}, {"global", false}});
    globalstate::Options opts;
    opts.WriteBlockingMode = c.mode;
    ASSERT_NO_FATAL_FAILURE(PersistSync("RUNNING", *c.phase, opts));
    // Confirms the starting point: the state on disk asks for blocking while the destination
    // accepts writes, as after the crash. Otherwise a block seen later would prove nothing.
    ASSERT_FALSE(WritesBlocked(dst_));
    // Replication is a stub that succeeds at once, so whatever block is found afterwards comes
    // from the initialization.
    td_->ReplicateForTest = [](const tdcontext::C&) { return LabeledError(); };
    hidden_->DisableWriteBlocking = c.disable;
    LabeledError err = td_->InitializeAndRun(ctx_);
    hidden_->DisableWriteBlocking = false;
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(c.blocked, WritesBlocked(dst_));
    // The restart sets the block on the destination alone, so the source stays writable even with
    // the mode sourceAndDestination.
    EXPECT_FALSE(WritesBlocked(src_));
  }
  Run(dst_, "admin", bson::D{{"setUserWriteBlockMode", int32_t{1}}, {"global", false}});
}

// --- Metadata version
// ---------------------------------------------------------------------------------

TEST_F(MetadataVersion, OnlyTheProgramsVersionIsAccepted) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  struct Case {
    std::optional<int64_t> version;  // none: the field removed
    std::string prefix;              // empty: accepted
  };
  // The program's version is 16. One above is refused as a downgrade, one below as too old, and a
  // missing field is read as 0 and refused in the same way as 15.
  const Case cases[] = {
      {16, ""},
      {17,
       "Live downgrade is not supported. Persisted metadata version: 17 is greater than the "
       "global metadata version: 16."},
      {15,
       "Cannot live upgrade from this tandry version. Persisted metadata version: 15 is "
       "lower"},
      {std::nullopt,
       "Cannot live upgrade from this tandry version. Persisted metadata version: 0 is lower"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version ? std::to_string(*c.version) : "absent");
    ASSERT_NO_FATAL_FAILURE(PersistSync("RUNNING", phase::CollectionCopy));
    // An absent version is made by removing the field from a complete document, so everything else
    // in the global state stays valid.
    bson::D update = c.version ? bson::D{{"$set", bson::D{{"metadataVersion", *c.version}}}}
                               : bson::D{{"$unset", bson::D{{"metadataVersion", ""}}}};
    Run(dst_, kMetadataDB,
        bson::D{{"update", "globalState"},
                {"updates",
                 bson::A{bson::D{{"q", bson::D{{"_id", "globalStateDoc"}}}, {"u", update}}}}});
    // Creates the collection so that its removal can be observed in the accepted case.
    Run(dst_, kMetadataDB, bson::D{{"create", "upgradeProgress"}});
    ASSERT_FALSE(td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri,
                                                        "coordinator"));
    // Called directly instead of through the whole initialization, so an error can come only from
    // the version check and its clean-up.
    LabeledError err = td_->MaybeLiveUpgrade(ctx_);
    if (c.prefix.empty()) {
      ASSERT_FALSE(err) << err.Message();
      // The coordinator drops the receipts a live upgrade may have left.
      EXPECT_THAT(Names(dst_, kMetadataDB), testing::Not(testing::Contains("upgradeProgress")));
      continue;
    }
    ASSERT_TRUE(err);
    // Compares the beginning only, since the full text may go on after the prefix.
    EXPECT_THAT(err.Message(), testing::StartsWith(c.prefix));
    EXPECT_TRUE(err.Labels().Contains(lbl::kNonTransientError));
  }
}

TEST_F(MetadataVersion, AFollowerKeepsTheReceiptsAndAFollowerWaitPolls) {
  ASSERT_NO_FATAL_FAILURE(StartClusters());
  ASSERT_NO_FATAL_FAILURE(PersistSync("RUNNING", phase::CollectionCopy));
  Run(dst_, kMetadataDB, bson::D{{"create", "upgradeProgress"}});
  // The state was persisted for the coordinator; an instance named f1 is therefore a follower and
  // must leave the collection to it.
  ASSERT_NO_FATAL_FAILURE(Fresh("f1"));
  ASSERT_FALSE(
      td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri, "f1"));
  ASSERT_FALSE(td_->MaybeLiveUpgrade(ctx_));
  EXPECT_THAT(Names(dst_, kMetadataDB), testing::Contains("upgradeProgress"));

  // The follower's wait for an upgrade: a read, a second one at once, then one every 5 s.
  auto set_version = [&](int64_t v) {
    Run(dst_, kMetadataDB,
        bson::D{{"update", "globalState"},
                {"updates",
                 bson::A{bson::D{{"q", bson::D{{"_id", "globalStateDoc"}}},
                                 {"u", bson::D{{"$set", bson::D{{"metadataVersion", v}}}}}}}}});
  };
  // One below the program's 16, so the waiter started below has something to wait for.
  set_version(15);
  // Reads the version back through the program's own path. If the raw update had missed the
  // document, the wait would end at once and the log counts would mean nothing.
  auto [stored, serr] =
      globalstate::GetPersistedBootstrapData(ctx_, QuickRetries(), td_->GetDstClient());
  ASSERT_FALSE(serr) << serr.Message();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(15, stored->MetadataVersion);

  // Written by the thread and read after the join, so it needs no lock.
  LabeledError result;
  std::thread waiter([&] { result = td_->WaitForMetadataVersionToBeUpdated(ctx_); });
  const std::string waiting =
      "Waiting for the persisted metadata version: 15 to be updated to the global metadata "
      "version: 16";
  // The info line, then the poll that follows the first read at once.
  for (int i = 0; i < 200 && lines_->WithMessage(waiting).size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Not a fatal assertion on purpose: leaving the test here would destroy a thread that has not
  // been joined, which ends the whole process.
  EXPECT_EQ(2u, lines_->WithMessage(waiting).size());
  // Raised only after the second read was seen, so that it is a later poll that finds 16 and ends
  // the wait.
  set_version(16);
  // Can take about 5 seconds, the pause until the next poll.
  waiter.join();
  ASSERT_FALSE(result) << result.Message();
  EXPECT_EQ(1u, lines_->WithMessage("Persisted metadata version has been updated.").size());
}

}  // namespace restart_road_test
}  // namespace tandry
