// The coordinator's sync-level readings and settings against two test clusters: commit and last
// operation times as the notes sent show them, byte and collection counts for progress, the shard
// count, the delay before a resumed or restarted sync (on a manual clock), the metadata clean-up
// test, capped handling and the CRUD stream count, and the collection copy's CPU count.

#include <thread>

#include "base/manual_clock.h"
#include "internal/routinestate/routinestate.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/fake_verifier_for_test.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/stats.h"

namespace tandry {
namespace sync_readings_test {

namespace bson = quarro::bson;
namespace phase = resumedata::phase;
namespace tc = testcluster;
using coordinator_fixture::CoordinatorTest;
using coordinator_fixture::Holder;
using coordinator_fixture::Json;
using coordinator_fixture::QuickRetries;

// Fixture for these tests. It adds two set-ups to the shared coordinator fixture: SetUpDelay for
// the delayed start and SetUpCrudStreams for the stream count. A test that needs neither calls
// MakeTandry or ConnectRecorded itself.
class SyncReadings : public CoordinatorTest {
 protected:
  // The fatal handler from SetUpCrudStreams captures this fixture, so it is removed before the
  // fixture goes away; left in place, a later invariant failure would write into a dead object.
  // Some tests also call TearDown by hand at the end of a loop pass, so it has to stay repeatable.
  void TearDown() override {
    invariant::SetFatalFuncForTest(nullptr);
    CoordinatorTest::TearDown();
  }

  // --- maybeDelaySync on a manual clock: which failpoint ran, and when the call returned ---
  void SetUpDelay() {
    ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
    // The context takes its time from clock_, so a delay measured through it moves only when a
    // test calls Advance. It is also given hidden_, whose SyncStartDelay the tests change after
    // this set-up.
    base::Context base_ctx = base::WithClock(base::Context(), clock_);
    auto [cctx, cancel] =
        tdcontext::New(base_ctx, {}, shared::logger::NewLogger(lines_, eventlog::TraceLevel),
                       hidden_)
            .WithCancel();
    clocked_ = std::make_unique<tdcontext::C>(cctx);
    cancel_ = cancel;
    // Each callback stores its failpoint's name, so the order in triggered_ is the order in which
    // they ran. The name is copied into the callback because it runs long after this loop, and the
    // lock is needed because maybeDelaySync may be running on a test's second thread.
    for (const char* name : {"ResumeDelay", "RestartDelay", "SyncWithoutDelay"}) {
      clocked_->EnableCallbackFailpoint(
          name, [this, n = std::string(name)](quarrogo::failpoints::Failpoint&) {
            base::MutexLock lock(mu_);
            triggered_.push_back(n);
          });
    }
  }
  // Returns a copy taken under the lock, so the caller can compare it without holding mu_.
  std::vector<std::string> Triggered() {
    base::MutexLock lock(mu_);
    return triggered_;
  }

  // --- The CRUD stream count: a holder with a start time, an empty UUID map, and invariant
  // failures caught ---
  void SetUpCrudStreams() {
    ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
    auto gs = std::make_shared<globalstate::GlobalState>();
    // This start time is the value that ChangingTheCountNeedsEmptyTokens later expects as the
    // minimum applied time, so the two must change together.
    gs->ChangeStreamStartAtTs = bson::Timestamp{42, 1};
    td_->SetSyncedMetaData(Holder("coordinator", phase::ChangeEventApplication, gs));
    td_->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));
    // The replacement handler records the message and returns, so the code under test carries on
    // past a failed invariant. Tests must therefore look at fatal_ and not rely on the call
    // stopping.
    invariant::SetFatalFuncForTest([this](std::string_view msg) { fatal_ = std::string(msg); });
  }
  // Replaces the whole list of resume entries. There is one entry per CRUD stream, so its length
  // should agree with the NumCRUDChangeStreams flag that a test sets.
  void SetResumeEntries(std::vector<resumedata::ChangeStreamResumeInfo> entries) {
    td_->GetSyncedMetaData()->CallWithWriteData(
        [&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
          rd->CRUDResumeInfo = entries;
        });
  }
  size_t ResumeEntries() {
    size_t n = 0;
    td_->GetSyncedMetaData()->CallWithReadData(
        [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
          n = rd->CRUDResumeInfo.size();
        });
    return n;
  }
  // Puts one capped collection into the current UUID map. SetUUIDMap must have been called before,
  // and replacing the map afterwards drops the entry.
  void AddCappedEntry() {
    globalstate::NewUUIDEntryOpts opts;
    opts.CappedSpec = quarrogo::option::Some(globalstate::CappedSpec{1000, std::nullopt});
    td_->GetUUIDMap()->InsertCachedEntry(
        ctx_, globalstate::NewUUIDEntryWithOpts("db", "c", "c", quarrogo::uuid::UUID::New(),
                                                quarrogo::uuid::UUID::New(), opts));
  }

  // The uncompressed size of db.coll as the source's $collStats reports it.
  static int64_t SourceSize(const coordinator_fixture::Side& side, const std::string& db,
                            const std::string& coll) {
    tc::Document reply = Run(
        side, db,
        bson::D{
            {"aggregate", coll},
            {"pipeline", bson::A{bson::D{{"$collStats", bson::D{{"storageStats", bson::D{}}}}}}},
            {"cursor", bson::D{}}});
    auto items = reply.Get("cursor")->doc.Get("firstBatch")->Items();
    EXPECT_EQ(1u, items.size());
    // EXPECT_EQ does not stop the function, so this return keeps items[0] from being read on an
    // empty batch. The -1 cannot be mistaken for a real size.
    if (items.empty()) return -1;
    return static_cast<int64_t>(items[0]->doc.Get("storageStats")->doc.Get("size")->AsDouble());
  }

  // Declared before clocked_, so it is destroyed after the context that reads it.
  base::ManualClock clock_;
  std::unique_ptr<tdcontext::C> clocked_;
  // Ends clocked_ with the given error as the cause.
  std::function<void(base::Error)> cancel_;
  base::Mutex mu_;
  std::vector<std::string> triggered_ GUARDED_BY(mu_);
  // The last invariant message caught, or empty if there was none. A test that provokes one
  // failure and then expects none has to clear it in between.
  std::string fatal_;
};

// A replica set gives its commit time with a single note. A sharded source needs two: the time
// returned by the first is sent as maxClusterTime in the second, and it is that first time which
// the caller gets.
TEST_F(SyncReadings, CommitTimeFromOneNoteOrTwo) {
  for (bool sharded : {false, true}) {
    SCOPED_TRACE(sharded ? "sharded source" : "replica-set source");
    ASSERT_NO_FATAL_FAILURE(ConnectRecorded(sharded));
    auto [ts, err] = td_->GetCommitTsFromSource(ctx_);
    ASSERT_FALSE(err) << err.Message();
    std::vector<Json> notes = Sent("appendOplogNote");
    ASSERT_EQ(sharded ? 2u : 1u, notes.size());
    EXPECT_EQ("GetCommitTsFromSource_1", notes[0]["data"]["tandry"]);
    // The first note has no earlier time to pass on, so the field must be absent on both kinds of
    // source.
    EXPECT_FALSE(notes[0].contains("maxClusterTime"));
    if (sharded) {
      EXPECT_EQ("GetCommitTsFromSource_2", notes[1]["data"]["tandry"]);
      // The first time moves every shard's clock; the second note's own time is not used.
      EXPECT_EQ(ts.T, notes[1]["maxClusterTime"]["$timestamp"]["t"]);
      EXPECT_EQ(ts.I, notes[1]["maxClusterTime"]["$timestamp"]["i"]);
    }
    EXPECT_EQ("majority", notes[0]["writeConcern"]["w"]);
    // The second pass counts notes from zero and connects to a different kind of source, so both
    // the recording and the coordinator are dropped here.
    recorder_.Clear();
    TearDown();
  }
}

TEST_F(SyncReadings, DestinationLastOpTimeIsPersistedInTheGlobalState) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  auto gs = std::make_shared<globalstate::GlobalState>();
  gs->ID = "globalStateDoc";
  td_->SetSyncedMetaData(Holder("coordinator", phase::CommitComplete, gs));
  ASSERT_FALSE(td_->FetchAndPersistDestinationLastOpTime(ctx_));
  std::vector<Json> notes = Sent("appendOplogNote");
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ("FetchAndPersistDestinationLastOpTime", notes[0]["data"]["tandry"]);
  // Reads the document back from the destination instead of looking at gs, so a time that was set
  // only in memory would not pass.
  auto [stored, err] =
      globalstate::GetPersistedGlobalState(ctx_, QuickRetries(), td_->GetDstClient());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->DestinationLastOpTs.has_value());
  // The cluster chooses the actual time, so the test can only ask that its seconds part is set.
  EXPECT_NE(0u, stored->DestinationLastOpTs->T);
}

// A partition of db.<coll> with the given copied bytes and phase.
std::shared_ptr<partitions::Partition> Part(const std::string& coll, int64_t copied,
                                            std::string_view phase_name) {
  partitions::PartitionDocument doc;
  // Every partition gets its own UUID, even when two share a collection name. Tests that group
  // partitions by collection therefore depend on the namespace.
  doc.Key.SourceUUID = quarrogo::uuid::UUID::New();
  doc.Ns = {"db", coll};
  doc.Phase = std::string(phase_name);
  doc.CopiedByteCount = copied;
  // Total equals copied, so byte counts never make a partition look unfinished; only its phase
  // can.
  doc.TotalByteCount = copied;
  return partitions::Partition::FromDocument(std::move(doc));
}

// Pairs are total first, then copied. During the copy the total is the source estimate, raised to
// the copied bytes if these are larger: 100 estimated and 150 copied gives 150 and 150. After the
// copy the estimate is ignored, so 1000 estimated and 500 copied gives 500 and 500. A total of 0
// becomes 1, which keeps a progress division valid.
TEST_F(SyncReadings, ByteStatsNeverReportATotalOfZero) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  struct Case {
    std::string name;
    phase::Phase phase;
    int64_t source_size;
    std::vector<int64_t> copied;
    std::pair<int64_t, int64_t> want;
  };
  const std::vector<Case> cases = {
      {"copy of an empty source", phase::CollectionCopy, 0, {}, {1, 0}},
      {"during copy", phase::CollectionCopy, 1000, {200, 100}, {1000, 300}},
      {"copied past the estimate",
       phase::InitializingCollectionsAndIndexes,
       100,
       {150},
       {150, 150}},
      {"after the copy", phase::ChangeEventApplication, 1000, {500}, {500, 500}},
      {"after the copy of nothing", phase::ChangeEventApplication, 1000, {}, {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    td_->SetSyncedMetaData(
        Holder("coordinator", c.phase, std::make_shared<globalstate::GlobalState>()));
    // Fresh statistics for each case; otherwise the source sizes of earlier cases would still be
    // counted.
    td_->Stats = std::make_shared<statistics::Stats>(QuickRetries());
    if (c.source_size > 0) {
      td_->Stats->AddCollectionStats(
          statistics::NewCollectionStats(QuickRetries(), "coordinator", c.source_size, 1,
                                         quarrogo::uuid::UUID::New(), 1, 0, 0, 0, 0));
    }
    std::vector<std::shared_ptr<partitions::Partition>> parts;
    for (int64_t n : c.copied) parts.push_back(Part("c", n, partitions::PartitionPhaseDone));
    td_->SetPartitions(parts);
    EXPECT_EQ(c.want, td_->GetByteStats());
  }
}

TEST_F(SyncReadings, CollectionCountsWaitForPartitionInitialization) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  auto gs = std::make_shared<globalstate::GlobalState>();
  td_->SetSyncedMetaData(Holder("coordinator", phase::CollectionCopy, gs));
  td_->Stats->TotalEmptyCollections = 4;
  td_->SetPartitions(
      {Part("a", 1, partitions::PartitionPhaseDone), Part("a", 1, partitions::PartitionPhaseDone),
       Part("b", 1, partitions::PartitionPhaseDone), Part("c", 1, partitions::PartitionPhaseDone),
       Part("c", 0, partitions::PartitionPhaseInProgress)});
  // The partitions are already set, yet both counts stay at zero until the global state says that
  // initialization has finished, since a partial list would give a total that is too low.
  EXPECT_EQ((std::pair<int64_t, int64_t>{0, 0}), td_->GetTotalAndCopiedColls());
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData*, globalstate::GlobalState* g) {
        g->PartitionInitializationFinished = true;
      });
  // The five partitions belong to three collections, and the 4 empty ones are added: 3 + 4 = 7.
  // Empty collections count as copied, as do a and b, but c still has a partition in progress, so
  // 4 + 2 = 6.
  EXPECT_EQ((std::pair<int64_t, int64_t>{7, 6}), td_->GetTotalAndCopiedColls());
}

TEST_F(SyncReadings, ShardCountOfEachKindOfCluster) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded(false, true));
  auto [replset, rerr] = td_->GetShardCount(ctx_, td_->GetSrcClient());
  EXPECT_FALSE(rerr);
  // A replica set reports 0 without an error, which keeps it distinct from a cluster with a single
  // shard, checked below.
  EXPECT_EQ(0, replset);
  auto [sharded, serr] = td_->GetShardCount(ctx_, td_->GetDstClient());
  EXPECT_FALSE(serr);
  EXPECT_EQ(1, sharded);
}

TEST_F(SyncReadings, NoDelayStillRunsTheMatchingFailpoint) {
  ASSERT_NO_FATAL_FAILURE(SetUpDelay());
  hidden_->SyncStartDelay = base::Duration(0);
  ASSERT_FALSE(td_->maybeDelaySync(*clocked_, true));
  ASSERT_FALSE(td_->maybeDelaySync(*clocked_, false));
  // Without a PausedAt the call with true counts as a restart, and the call with false as a plain
  // start. The next test sets PausedAt and gets ResumeDelay instead.
  EXPECT_EQ((std::vector<std::string>{"RestartDelay", "SyncWithoutDelay"}), Triggered());
  EXPECT_EQ(0u, clock_.PendingTimers());
}

TEST_F(SyncReadings, AResumeWaitsTheWholeDelayEvenAfterALongPause) {
  ASSERT_NO_FATAL_FAILURE(SetUpDelay());
  hidden_->SyncStartDelay = std::chrono::seconds(120);
  // The pause is far longer than the delay. If paused time were deducted, nothing would be left to
  // wait for and no timer would appear.
  td_->PausedAt = clock_.Now().Add(-std::chrono::hours(5));
  LabeledError result;
  // Atomic because it is read while the thread may still run. The result is a plain value and is
  // read only after join.
  std::atomic<bool> done{false};
  std::thread t([&] {
    result = td_->maybeDelaySync(*clocked_, true);
    done = true;
  });
  // The timer must exist before the clock moves. If Advance came first, the delay would be counted
  // from the later time and join would never return.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  // 119 of 120 seconds must not end the wait; the one further second does.
  clock_.Advance(std::chrono::seconds(119));
  EXPECT_FALSE(done.load());
  clock_.Advance(std::chrono::seconds(1));
  t.join();
  EXPECT_FALSE(result);
  EXPECT_EQ((std::vector<std::string>{"ResumeDelay"}), Triggered());
  EXPECT_EQ(1u, lines_
                    ->WithMessage(
                        "Pause on resume/restart is over. Calls to `/start` will now be accepted.")
                    .size());
}

TEST_F(SyncReadings, TheContextsEndCutsTheDelayShort) {
  ASSERT_NO_FATAL_FAILURE(SetUpDelay());
  LabeledError result;
  std::thread t([&] { result = td_->maybeDelaySync(*clocked_, true); });
  // Cancelling only once the timer is pending makes sure that the wait itself is interrupted, not
  // a call that has yet to reach it.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel_(base::New("stopping"));
  t.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(base::Is(result.ToError(), base::ErrCanceled)) << result.Message();
  // The failpoint belongs to a wait that ran to its end, so a cancelled one leaves the list empty.
  EXPECT_TRUE(Triggered().empty());
  EXPECT_EQ(1u, lines_->WithMessage("Aborting delayed resume/restart.").size());
}

TEST_F(SyncReadings, MetadataCleanupTest) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  EXPECT_FALSE(td_->isMetadataCleanupProhibited(ctx_)) << "no global state allows it";
  // Stores a global state with the given flag and number of map entries. The callback changes
  // nothing; the call is made for its write to the destination. An ASSERT in a lambda leaves only
  // the lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  auto persist = [&](bool reversible, size_t instances) {
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->ID = "globalStateDoc";
    gs->Reversible = reversible;
    globalstate::TandryIDToShardMap map;
    for (size_t i = 0; i < instances; ++i) map["id" + std::to_string(i)] = {};
    gs->TandryIDToShardMap = map;
    td_->SetSyncedMetaData(Holder("coordinator", phase::ChangeEventApplication, gs));
    ASSERT_FALSE(td_->GetSyncedMetaData()->CallWithWriteDataAndPersist(
        ctx_, syncedmetadata::UpdateGlobalState, td_->GetDstClient(), td_->Retryer(),
        [](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState*) {
          return LabeledError();
        }));
  };
  struct Case {
    bool reversible;
    size_t instances;
    std::string want;  // empty: allowed
  };
  // The second case breaks both rules, being reversible and having two instances, and expects the
  // message about reversible, which fixes the order of the two checks.
  const std::vector<Case> cases = {
      {false, 1, ""},
      {true, 2, "dropMetadataInternalUseOnly is disallowed when 'reversible = true'."},
      {false, 2,
       "dropMetadataInternalUseOnly is disallowed when tandry in multi-tandry configuration."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_NO_FATAL_FAILURE(persist(c.reversible, c.instances));
    LabeledError err = td_->isMetadataCleanupProhibited(ctx_);
    EXPECT_EQ(c.want, err ? err.Message() : "");
  }
  // Runs after the loop because the persisted state it left behind is what makes this count as a
  // restart.
  auto [restarting, rerr] = td_->isRestarting(ctx_);
  EXPECT_FALSE(rerr);
  EXPECT_TRUE(restarting);
}

// Only an unset option together with a capped collection changes anything: the option becomes true
// and the streams drop from 4 to 1. An explicit true keeps its 4 streams.
TEST_F(SyncReadings, CappedHandlingNeverOverridesAnExplicitChoice) {
  ASSERT_NO_FATAL_FAILURE(SetUpCrudStreams());
  struct Case {
    std::string name;
    std::optional<bool> option;
    bool capped;
    std::optional<bool> want_option;
    int want_streams;
  };
  const std::vector<Case> cases = {
      {"unset with a capped collection", std::nullopt, true, true, 1},
      {"explicit false", false, true, false, 4},
      {"explicit true stays", true, true, true, 4},
      {"unset without capped collections", std::nullopt, false, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new map for each case, so that a capped entry from an earlier one does not turn handling
    // on.
    td_->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));
    if (c.capped) AddCappedEntry();
    // The entries have no LastEventTs, which the drop to one stream requires. Entries and flag are
    // both set back to 4 because the first case leaves them at 1.
    SetResumeEntries(std::vector<resumedata::ChangeStreamResumeInfo>(4));
    hidden_->NumCRUDChangeStreams = 4;
    td_->Options.EnableCappedCollectionHandling = c.option;
    ASSERT_FALSE(td_->maybeEnableCappedCollectionHandlingAndPersist(ctx_));
    EXPECT_EQ(c.want_option, td_->Options.EnableCappedCollectionHandling);
    EXPECT_EQ(c.want_streams, ctx_.HiddenFlags()->NumCRUDChangeStreams.Load());
    // The flag and the number of resume entries have to move together, or streams and saved
    // positions would no longer match.
    EXPECT_EQ(static_cast<size_t>(c.want_streams), ResumeEntries());
  }
}

TEST_F(SyncReadings, ChangingTheCountNeedsEmptyTokens) {
  ASSERT_NO_FATAL_FAILURE(SetUpCrudStreams());
  resumedata::ChangeStreamResumeInfo with_time;
  with_time.LastEventTs = bson::Timestamp{5, 1};
  // One entry with a time among four is enough to trip the invariant.
  SetResumeEntries({with_time, {}, {}, {}});
  (void)td_->updateNumCRUDStreamsAndPersist(ctx_, 1);
  EXPECT_EQ(
      "changing the number of CRUD Change Stream Resume Tokens requires LastEventTs to be empty",
      fatal_);

  fatal_.clear();
  SetResumeEntries(std::vector<resumedata::ChangeStreamResumeInfo>(4));
  ASSERT_FALSE(td_->updateNumCRUDStreamsAndPersist(ctx_, 1));
  EXPECT_EQ("", fatal_);
  EXPECT_EQ(1u, ResumeEntries());
  EXPECT_EQ(1, ctx_.HiddenFlags()->NumCRUDChangeStreams.Load());
  // No applied time yet: the one slot starts at the change stream start.
  auto [min_ts, ok] = td_->Stats->GetMinimumLastAppliedCrudTs().Get();
  ASSERT_TRUE(ok);
  EXPECT_EQ((bson::Timestamp{42, 1}), min_ts);
}

TEST_F(SyncReadings, WriteThrottleCountsTheDestinationsCores) {
  struct Case {
    int32_t cores;
    int64_t want;
  };
  for (const Case& c : {Case{2, 2}, Case{0, 1}}) {
    SCOPED_TRACE(c.cores);
    tc::ServerOptions server;
    server.host_info.num_cores = c.cores;
    // With no available cores reported, the expected 2 can come only from num_cores. When that is
    // 0 as well, the count is 1, never 0.
    server.host_info.num_cores_available = 0;
    ASSERT_NO_FATAL_FAILURE(ConnectRecorded(false, false, server));
    ASSERT_FALSE(td_->MaybeUpdateCCPhaseWriteParallelism(ctx_));
    // The text is built from the settings as they stand after the call, so the line is found only
    // if it logged the values that were really stored.
    std::vector<Json> line = lines_->WithMessage(base::Sprintf(
        "Post CC phase throttle check: number of parallel partitions: %d, total inserters: %d",
        td_->LoadSettings->NumParallelPartitions, td_->LoadSettings->NumTotalInserters));
    ASSERT_FALSE(line.empty());
    // The default of -1 makes a missing field fail the comparison.
    EXPECT_EQ(c.want, line.back().value("dstCPUCount", int64_t{-1}));
    // A small source on one to three cores copies one partition with one inserter.
    EXPECT_EQ(1, td_->LoadSettings->NumParallelPartitions);
    TearDown();
  }
}

TEST_F(SyncReadings, AReverseDoesNotWaitForAReplicationRoutineThatIsNotRunning) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  // Unstarted: a reverse goes on at once; a pause would wait, and a done routine ends its wait.
  EXPECT_FALSE(td_->waitForReplicationRoutineToExit(ctx_, std::chrono::hours(1), true));
  // The last argument is now false, the pause case, which does wait for the routine. Marking it
  // done first lets the call return well before the one-hour limit.
  td_->MainRoutineState().TransitionToDone(ctx_);
  EXPECT_FALSE(td_->waitForReplicationRoutineToExit(ctx_, std::chrono::hours(1), false));
}

TEST_F(SyncReadings, SourceSizeSumsTheFilteredCollectionsAndLeavesViewsOut) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  // The long string makes a larger than b, so the two sizes differ and one cannot stand in for the
  // other in the sums below.
  Run(src_, "db",
      bson::D{{"insert", "a"},
              {"documents",
               bson::A{bson::D{{"_id", 1}, {"x", std::string(300, 'a')}}, bson::D{{"_id", 2}}}}});
  Run(src_, "db", bson::D{{"insert", "b"}, {"documents", bson::A{bson::D{{"_id", 1}}}}});
  Run(src_, "other", bson::D{{"insert", "c"}, {"documents", bson::A{bson::D{{"_id", 1}}}}});
  // The view is a fourth name in the source, but the expected count stays at 3 and its size is not
  // added.
  Run(src_, "db", bson::D{{"create", "v"}, {"viewOn", "a"}, {"pipeline", bson::A{}}});
  const int64_t a = SourceSize(src_, "db", "a");
  const int64_t b = SourceSize(src_, "db", "b");
  const int64_t c = SourceSize(src_, "other", "c");
  ASSERT_GT(a, b);

  auto [all_bytes, all_colls, err] =
      td_->GetSrcEstimatedTotalBytesAndNumCollections(ctx_, std::nullopt, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(a + b + c, all_bytes);
  EXPECT_EQ(3, all_colls);

  webserver::api::NamespaceFilterEntry only_db;
  // An entry with only a database selects all its collections, so a and b remain and other.c drops
  // out.
  only_db.Database = "db";
  auto [filter, ferr] = namespacefilter::NewFilter(
      std::vector<webserver::api::NamespaceFilterEntry>{only_db}, std::nullopt);
  ASSERT_FALSE(ferr) << ferr.Message();
  auto [db_bytes, db_colls, derr] =
      td_->GetSrcEstimatedTotalBytesAndNumCollections(ctx_, std::nullopt, filter.get());
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_EQ(a + b, db_bytes);
  EXPECT_EQ(2, db_colls);
}

TEST_F(SyncReadings, SourceSizeFailsWholeWhenAReadFails) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  Run(src_, "db", bson::D{{"insert", "a"}, {"documents", bson::A{bson::D{{"_id", 1}}}}});
  // Both commands fail on every attempt, so retrying does not help. The source holds a document,
  // so the zeros below come from the failure and not from an empty source.
  Run(src_, "admin",
      bson::D{{"configureFailPoint", "failCommand"},
              {"mode", "alwaysOn"},
              {"data", bson::D{{"failCommands", bson::A{"aggregate", "listCollections"}},
                               {"errorCode", int32_t{8}}}}});
  auto [bytes, colls, err] =
      td_->GetSrcEstimatedTotalBytesAndNumCollections(ctx_, std::nullopt, nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(0, bytes);
  EXPECT_EQ(0, colls);
}

TEST_F(SyncReadings, TheVerifierWaitNeedsAVerifier) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  // No verifier: nothing to wait for, although its routine never ran.
  EXPECT_FALSE(td_->waitForVerifierRoutineToExit(ctx_, std::chrono::hours(1)));
  td_->SetVerifier(std::make_shared<fake_verifier::FakeVerifier>());
  // A verifier whose routine has not ended: the time-out ends the wait with an error.
  EXPECT_TRUE(td_->waitForVerifierRoutineToExit(ctx_, std::chrono::milliseconds(1)));
  // The same verifier no longer holds the wait up once its routine is done, even with an hour
  // allowed.
  td_->VerifierRoutineState().TransitionToDone(ctx_);
  EXPECT_FALSE(td_->waitForVerifierRoutineToExit(ctx_, std::chrono::hours(1)));
  td_->SetVerifier(nullptr);
  EXPECT_EQ(nullptr, td_->GetVerifier());
}

// Extra persisted data that records its writes.
class CountingData final : public syncedmetadata::PersistedData {
 public:
  // Persist is const, which is why the counter is mutable. The nullptr result means success.
  LabeledError Persist(const tdcontext::C&, const syncedmetadata::DstClient&) const override {
    ++writes;
    return nullptr;
  }
  mutable int writes = 0;
};

TEST_F(SyncReadings, TestSupportCreatesTheMetadataCollectionsAndPersists) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  auto gs = std::make_shared<globalstate::GlobalState>();
  gs->ID = "globalStateDoc";
  gs->ChangeStreamStartAtTs = bson::Timestamp{7, 3};
  td_->SetSyncedMetaData(Holder("coordinator", phase::CollectionCopy, gs));
  td_->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));
  CountingData extra;
  // Passes a bare pointer to a local object, which has to outlive the call. The two flags ask for
  // both the resume data and the global state to be inserted.
  ASSERT_FALSE(td_->PersistTandryDataForTest(
      ctx_, td_->GetDstClient(),
      syncedmetadata::InsertResumeData | syncedmetadata::InsertGlobalState, {&extra}));
  EXPECT_EQ(1, extra.writes);
  std::vector<std::string> names = Names(dst_, std::string(constants::kMetadataDBName));
  // The UUID map has no entries here, yet its collection must exist as well.
  for (const char* want : {"globalState", "resumeData", "uuidMap"}) {
    EXPECT_NE(names.end(), std::find(names.begin(), names.end(), want)) << want;
  }
  auto [stored, err] =
      globalstate::GetPersistedGlobalState(ctx_, QuickRetries(), td_->GetDstClient());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((bson::Timestamp{7, 3}), stored->ChangeStreamStartAtTs);
  tc::Document rd =
      Run(dst_, std::string(constants::kMetadataDBName),
          bson::D{{"find", "resumeData"}, {"filter", bson::D{{"_id", "coordinator"}}}});
  // The id is the one given to Holder above, and exactly one resume document may carry it.
  EXPECT_EQ(1u, rd.Get("cursor")->doc.Get("firstBatch")->Items().size());
}

}  // namespace sync_readings_test
}  // namespace tandry
