// The change event application driver against two in-process test clusters: the group shapes,
// the stream count decision, the components built for a coordinator, a follower and a pre-6.0
// source, the index checker start by build mode, the failures that end the run before any
// routine starts, a failing index checker service, the running sync's index checker service and
// its run at commit, and a run that applies inserts, updates and deletes until commit stops it.

#include "internal/tandry/change_event_application.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/cea/pipelines.h"
#include "internal/tandry/cea_test_applier_for_test.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "shared/labelederror/label.h"

namespace tandry {
namespace change_event_application_test {

namespace bson = quarro::bson;
namespace tc = testcluster;
namespace lbl = shared::labelederror;
using coordinator_fixture::QuickRetries;

// Checks how T applier threads and N streams become queue sizes. The expected reader capacity is
// 1000000 / N and the processor capacity 8000000 / T, so 128 threads give 62500 and 10 give
// 800000. The division uses the T asked for: with T=2 over four groups it stays 4000000, although
// four processors exist.
TEST(CEAGroupShape, Table) {
  struct Case {
    const char* name;
    int t, n;
    std::vector<int> processors;
    size_t reader_queue, processor_queue;
  };
  const Case cases[] = {
      {"defaults", 128, 4, {32, 32, 32, 32}, 250000, 62500},
      {"T=10 over N=4", 10, 4, {3, 3, 2, 2}, 250000, 800000},
      {"T=2 over N=4: at least one each", 2, 4, {1, 1, 1, 1}, 250000, 4000000},
      {"a single stream", 8, 1, {8}, 1000000, 1000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The group index matters when T does not divide evenly: 10 over 4 leaves a remainder of 2, so
    // groups 0 and 1 get 3 processors and groups 2 and 3 get 2.
    for (int g = 0; g < c.n; ++g) {
      const CEAGroupShape s = CRUDGroupShape(c.t, c.n, g);
      EXPECT_EQ(s.numProcessors, c.processors[static_cast<size_t>(g)]) << "group " << g;
      EXPECT_EQ(s.readerQueueCapacity, c.reader_queue);
      EXPECT_EQ(s.processorQueueCapacity, c.processor_queue);
    }
  }
  // The fields are reader capacity, processor count and processor capacity. The DDL group takes no
  // T or N, so its shape does not change with the settings.
  EXPECT_EQ(DDLGroupShape(), (CEAGroupShape{1000000, 1, 8000000}));
}

// Polls every 10 ms until pred holds or the limit has passed. The predicate is tested before the
// deadline, so a condition that becomes true during the last sleep still counts.
bool Eventually(const std::function<bool()>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Prepares a coordinator as it stands when this phase begins, without running the earlier phases.
// Tests call Start first, then AddCollection where they need data, and then either the whole run
// through RunCEA or one of its steps directly.
class ChangeEventApplication : public coordinator_fixture::CoordinatorTest {
 protected:
  // Both clusters (the destination reporting dst_cores CPUs), the coordinator connected, a
  // global state with the source's current time as start time, resume data with
  // persisted_streams empty CRUD entries, all persisted on the destination.
  void Start(int dst_cores = 8, int dst_cores_available = 0, size_t persisted_streams = 4,
             const std::string& id = "coordinator") {
    // The phase runs alone, outside a replication run, which would start the oplog monitor.
    hidden_->DisableOplogMonitor = true;
    // These host facts decide the stream count when no CPU number is passed in. The default of 8
    // cores is above the small-cluster threshold, so the configured count is kept.
    tc::ServerOptions dst;
    dst.host_info.num_cores = dst_cores;
    dst.host_info.num_cores_available = dst_cores_available;
    ASSERT_NO_FATAL_FAILURE(StartClusters(false, false, dst));
    ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
    ASSERT_FALSE(
        td_->createClientsAndConnectToClusters(ctx_, QuickRetries(), src_.uri, dst_.uri, id));
    td_->SetUUIDMap(std::make_shared<globalstate::GlobalUUIDMap>(QuickRetries()));
    // Spread over four streams, 8 threads give two processors per CRUD group.
    td_->LoadSettings->NumEventApplierThreads = 8;
    auto [ts, err] = td_->FetchSourceLastOpTimeForPartition(ctx_);
    ASSERT_FALSE(err) << err.Message();
    start_at_ = ts;
    globalstate::Options o;
    o.ChangeStreamStartAtTs = start_at_;
    // The coordinator's name is fixed while the replicator takes the given id. Passing another id,
    // such as "follower", thus makes this instance a follower.
    o.Coordinator = "coordinator";
    o.Replicators.push_back({id});
    o.BuildIndexes = build_indexes_;
    auto gs = std::make_shared<globalstate::GlobalState>(globalstate::New(o));
    (*gs->TandryIDToShardMap)[id] = {};
    auto smd = coordinator_fixture::Holder(id, resumedata::phase::ChangeEventApplication, gs);
    smd->CallWithWriteData([&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
      rd->CurrentState = resumedata::StateRunning;
      rd->DirectionMapping = {"cluster0", "cluster1"};
      // Resized entries are empty, which means no progress: the stream count may still be lowered
      // until one of them has a LastEventTs.
      rd->CRUDResumeInfo.resize(persisted_streams);
    });
    td_->SetSyncedMetaData(smd);
    // As the collection copy phase leaves them: one last applied time per persisted stream.
    td_->Stats->InitLastAppliedCrudTs(static_cast<int>(persisted_streams), start_at_);
    // Both parts are written to the destination as well as held in memory, so the phase starts
    // with persisted and in-memory state in agreement.
    ASSERT_FALSE(td_->PersistTandryDataForTest(
        ctx_, td_->GetDstClient(),
        syncedmetadata::InsertGlobalState | syncedmetadata::InsertResumeData, {}));
    // Without factories the run fails while building its groups, as FailuresBeforeAnyRoutineStarts
    // shows. They are set last, and a test may replace single entries afterwards.
    td_->CEAFactories = cea_test_applier::TestFactories();
  }

  // db.<coll> on both sides, in the UUID map.
  void AddCollection(const std::string& coll, bool capped = false) {
    // The collection is created separately on each side, so the two have UUIDs of their own. The
    // map entry ties the source UUID to the destination UUID and must be added after both creates.
    bson::D create{{"create", coll}};
    if (capped) {
      create.push_back({"capped", true});
      create.push_back({"size", int64_t{1 << 20}});
    }
    Run(src_, "db", create);
    Run(dst_, "db", create);
    globalstate::NewUUIDEntryOpts opts;
    if (capped) {
      // The same 1 MiB size as in the create command, so that the map entry describes the
      // collection that really exists.
      opts.CappedSpec = quarrogo::option::Some(globalstate::CappedSpec{int64_t{1 << 20}, {}});
    }
    ASSERT_TRUE(td_->GetUUIDMap()->InsertCachedEntry(
        ctx_, globalstate::NewUUIDEntryWithOpts("db", coll, coll, UUIDOf(src_, "db", coll),
                                                UUIDOf(dst_, "db", coll), opts)));
  }

  // Counts the resume entries held in the synced metadata. The size is copied out, so the resume
  // data is not touched after the read callback has ended.
  size_t PersistedStreams() {
    size_t n = 0;
    td_->GetSyncedMetaData()->CallWithReadData(
        [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
          n = rd->CRUDResumeInfo.size();
        });
    return n;
  }
  // The count covers all lines captured so far, not those since the last call, so a test with
  // several cases has to expect the sum.
  size_t Lines(const std::string& message) const { return lines_->WithMessage(message).size(); }

  // The documents of db.c on a side, as JSON text, by _id.
  std::vector<std::string> Docs(const coordinator_fixture::Side& s) {
    // Sorting by _id makes the two sides comparable as lists, whatever order the documents were
    // applied in. Just the first batch is read, so the collection must stay small; the tests here
    // use 20 documents at most.
    tc::Document reply =
        Run(s, "db", bson::D{{"find", "c"}, {"sort", bson::D{{"_id", int32_t{1}}}}});
    std::vector<std::string> out;
    for (const tc::Value* d : reply.Get("cursor")->doc.Get("firstBatch")->Items()) {
      out.push_back(tc::ToDebugString(*d));
    }
    return out;
  }

  void SetCommitting() {
    // The commit time is fetched before the write callback and covers the source writes already
    // made. State and timestamp are then set in one callback, so a reader going through the
    // metadata cannot see the committing state without its commit time.
    auto [commit, err] = td_->FetchSourceLastOpTimeForPartition(ctx_);
    ASSERT_FALSE(err) << err.Message();
    td_->GetSyncedMetaData()->CallWithWriteData(
        [&](resumedata::ResumeData* rd, globalstate::GlobalState* gs) {
          rd->CurrentState = resumedata::StateCommitting;
          gs->ChangeStreamCommitTs = commit;
        });
  }

  // The run on a phase context of its own: the side tasks it starts end with it.
  LabeledError RunCEA() { return td_->RunChangeEventApplication(phase_.ctx, nullptr); }
  // Cancels the phase context before the base class takes down what the side tasks use. It can run
  // more than once per test, because NoDDLGroupOnAFollowerOrBeforeSix calls it between its cases.
  void TearDown() override {
    phase_.cancel();
    CoordinatorTest::TearDown();
  }

  // Derived from the base class's ctx_, which is already constructed at this point. Several runs
  // in one test share it, so a failed run must not depend on its cancellation to be cleaned up.
  tdcontext::CancelableC phase_ = ctx_.WithCancel();

  bson::Timestamp start_at_{};
  std::optional<std::string> build_indexes_;
};

// Calls the decision step alone, with the boundary on both sides: up to 4 CPUs the four streams
// shrink to one, from 5 on they stay. The setting and the persisted list must change together,
// because a later mismatch between them ends the run with an error.
TEST_F(ChangeEventApplication, StreamCountDecision) {
  struct Case {
    const char* name;
    std::optional<int> cpus;  // none: the server's host facts (0 and 0)
    int want_n;
    size_t want_persisted;
  };
  const Case cases[] = {
      {"0 and 0 cores count as 1", std::nullopt, 1, 1},
      {"4 cores", 4, 1, 1},
      {"5 cores keep the setting", 5, 4, 4},
  };
  // Zero for both core facts, so the first case, which passes no CPU number, reaches the rule that
  // treats 0 as 1.
  ASSERT_NO_FATAL_FAILURE(Start(/*dst_cores=*/0, /*dst_cores_available=*/0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A previous case may have scaled down to 1, so both the setting and the resume entries go
    // back to 4 before each decision.
    hidden_->NumCRUDChangeStreams.Store(4);
    td_->GetSyncedMetaData()->CallWithWriteData(
        [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
          rd->CRUDResumeInfo.assign(4, {});
        });
    ASSERT_FALSE(td_->maybeReconfigureCSRParallelism(ctx_, c.cpus));
    EXPECT_EQ(hidden_->NumCRUDChangeStreams.Load(), c.want_n);
    EXPECT_EQ(PersistedStreams(), c.want_persisted);
  }
  // Two of the three cases scale down. The 5-core case must not log this line, or the count would
  // be 3.
  EXPECT_EQ(Lines("Automatically scaling down the number of CRUD streams for a small destination "
                  "cluster."),
            2u);
}

// Two cores alone would lead to one stream. Once a stream has recorded progress, dropping it would
// lose its position, so the setting follows the persisted length of 2.
TEST_F(ChangeEventApplication, PersistedProgressKeepsTheStreamCount) {
  ASSERT_NO_FATAL_FAILURE(Start(/*dst_cores=*/2, 0, /*persisted_streams=*/2));
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
        // Progress in one entry is enough, and it is put in the second one on purpose: a check of
        // the first entry alone would miss it.
        rd->CRUDResumeInfo[1].LastEventTs = bson::Timestamp{5, 1};
      });
  ASSERT_FALSE(td_->maybeReconfigureCSRParallelism(ctx_));
  EXPECT_EQ(hidden_->NumCRUDChangeStreams.Load(), 2);
  EXPECT_EQ(PersistedStreams(), 2u);
}

// Runs the phase repeatedly on one fixture, each time with a different obstacle. The order
// matters, because every step has to undo the state the previous one left before it can reach its
// own failure.
TEST_F(ChangeEventApplication, FailuresBeforeAnyRoutineStarts) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::string kUnsupported =
      "changing the number of CRUD Change Streams or enabling capped collection handling after "
      "tandry has already started Change Event Application is not supported; please cleanup the "
      "previous migration on destination and restart if you want to set "
      "--enableCappedCollectionHandling.";

  // The hidden count changed before any progress: the persisted list keeps its length.
  hidden_->NumCRUDChangeStreams.Store(2);
  LabeledError err = RunCEA();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), kUnsupported);
  EXPECT_TRUE(err.Labels().Contains(lbl::kUnsupportedTandryOperationError));
  auto warn = lines_->WithMessage("Detected a change in the number of CRUD Change Streams.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["prevNumCRUDStreams"], 4);
  EXPECT_EQ(warn[0]["newNumCRUDStreams"], 2);
  // The error has to come before the components start, so this start line must be missing.
  EXPECT_EQ(Lines("Starting CRUD Change Event Application components."), 0u);

  // A capped collection found after two streams persisted progress: the same error, no crash.
  hidden_->NumCRUDChangeStreams.Store(4);
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
        // Two entries, one of them with progress, stand for an earlier run with two streams that
        // can no longer be reshaped.
        rd->CRUDResumeInfo.assign(2, {});
        rd->CRUDResumeInfo[0].LastEventTs = bson::Timestamp{5, 1};
      });
  ASSERT_NO_FATAL_FAILURE(AddCollection("capped", /*capped=*/true));
  err = RunCEA();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), kUnsupported);
  // The run itself switched the option on after finding the capped collection in the UUID map.
  EXPECT_EQ(td_->Options.EnableCappedCollectionHandling, true);
  EXPECT_EQ(Lines("Capped collection handling is enabled automatically."), 1u);

  // Without appliers the run stops at building the groups.
  td_->Options.EnableCappedCollectionHandling.reset();
  td_->GetUUIDMap()->DeleteCachedEntry(UUIDOf(src_, "db", "capped"));
  td_->GetSyncedMetaData()->CallWithWriteData(
      [](resumedata::ResumeData* rd, globalstate::GlobalState*) {
        rd->CRUDResumeInfo.assign(4, {});
      });
  td_->CEAFactories.reset();
  err = RunCEA();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the CRUD change event applier is not built into this tandry");

  // The failpoint before the groups are built.
  td_->CEAFactories = cea_test_applier::TestFactories();
  // Factories are back in place, so the failpoint is now the one remaining reason to fail.
  ctx_.EnableFailpoint("BeforeMakeAllCEAComponentsFailpoint", {}, false,
                       base::New("failpoint error"));
  err = RunCEA();
  ASSERT_TRUE(err);
  // Searches for the text instead of comparing it whole, since the run may add context around the
  // error.
  EXPECT_NE(err.Message().find("failpoint error"), std::string::npos) << err.Message();
  ctx_.DisableFailpoint("BeforeMakeAllCEAComponentsFailpoint");
}

// Builds the components without starting them, to compare real queues and processors with the
// computed shapes: 128 threads over 4 streams is 32 processors per group.
TEST_F(ChangeEventApplication, DefaultShapesOnTheCoordinator) {
  ASSERT_NO_FATAL_FAILURE(Start());
  td_->LoadSettings->NumEventApplierThreads = 128;
  auto [cctx, cancel] = ctx_.WithCancel();
  auto [comps, err] = td_->makeAllCEAComponents(cctx);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(comps.crud.size(), 4u);
  for (const CEAComponentsPtr& g : comps.crud) {
    EXPECT_EQ(g->processors.size(), 32u);
    EXPECT_EQ(g->ReaderQueue().second, 250000u);
    EXPECT_EQ(g->ProcessorQueues().second, 62500u);
    ASSERT_NE(g->StatsGuard(), nullptr);
    // Each group's statistics are set up with the total of 128 appliers over all groups, not with
    // the group's own 32.
    g->StatsGuard()->Load(
        [](const cea::stats::PerGroupCRUDStats& s) { EXPECT_EQ(s.TotalAppliers(), 128); });
  }
  EXPECT_EQ(comps.crud[2]->reader->String(), "Change Stream Reader 2 (CRUD)");
  ASSERT_TRUE(comps.ddl);
  EXPECT_EQ(comps.ddl->processors.size(), 1u);
  EXPECT_EQ(comps.ddl->ReaderQueue().second, 1000000u);
  EXPECT_EQ(comps.ddl->ProcessorQueues().second, 8000000u);
  EXPECT_EQ(comps.ddl->reader->String(), "Change Stream Reader (DDL)");
  // 4 GiB, one limiter for the whole set of components and not one per group.
  EXPECT_EQ(comps.memoryLimiter->ByteLimit(), int64_t{4294967296});
  cancel();
}

// Two independent reasons leave out the DDL group: this instance is not the coordinator, or the
// source version rules DDL events out. Either one also keeps the index checker from starting,
// while the four CRUD groups are built as usual.
TEST_F(ChangeEventApplication, NoDDLGroupOnAFollowerOrBeforeSix) {
  struct Case {
    const char* name;
    std::string id;
    bool pre60;
  };
  const Case cases[] = {{"follower", "follower", false},
                        {"source before 6.0", "coordinator", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs another identity or context, so the fixture from the previous round is taken
    // down before Start builds a new one.
    TearDown();
    ASSERT_NO_FATAL_FAILURE(Start(8, 0, 4, c.id));
    tdcontext::C ctx = ctx_;
    if (c.pre60) {
      // The version restriction travels with the context, so the test clusters need not be of an
      // old version themselves.
      ctx = ctx_.WithVersionFlags(
          tdcontext::GlobalVersionFlags({tdcontext::GlobalVersionFlag::DoNotRunDDLEventApplier}));
    }
    auto [cctx, cancel] = ctx.WithCancel();
    auto [comps, err] = td_->makeAllCEAComponents(cctx);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(comps.crud.size(), 4u);
    EXPECT_FALSE(comps.ddl);
    // The group stays empty when the service is not started, and Wait then returns at once without
    // an error.
    tdroutinegroup::Group ic = tdroutinegroup::New(cctx, "Index Checker Service");
    ASSERT_FALSE(td_->MaybeStartIndexCheckerService(ic));
    ASSERT_FALSE(ic.Wait());
    cancel();
    EXPECT_GE(Lines("Tandry will not support DDL events."), 1u);
    EXPECT_GE(Lines("Not starting the Index Checker Service."), 1u);
  }
}

// An absent mode counts as building indexes, so "never" is the one mode here that keeps the
// service from starting. The two modes that build after the copy also turn on creation tracking
// and the building flag.
TEST_F(ChangeEventApplication, IndexCheckerStartByBuildMode) {
  struct Case {
    std::optional<std::string> mode;
    bool started;
    bool tracked;
  };
  const Case cases[] = {{std::nullopt, true, false},
                        {"beforeDataCopy", true, false},
                        {"never", false, false},
                        {"afterDataCopy", true, true},
                        {"excludeHashedAfterCopy", true, true}};
  ASSERT_NO_FATAL_FAILURE(Start());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.value_or("absent"));
    td_->GetSyncedMetaData()->CallWithWriteData(
        [&](resumedata::ResumeData*, globalstate::GlobalState* gs) { gs->BuildIndexes = c.mode; });
    // A tracked start sets this flag. Left on, it would make a following untracked case look as if
    // it were building.
    td_->BuildingIndexes.store(false);
    std::optional<IndexCheckerServiceArgs> got;
    bool building_when_started = false;
    // The stub captures variables of this loop pass by reference, so its routine must have ended
    // before the pass does; the Wait below sees to that.
    td_->CEAFactories->RunIndexCheckerService = [&](const tdcontext::C&,
                                                    const IndexCheckerServiceArgs& a) {
      got = a;
      // Read inside the service, which shows that the flag was already set when the service began
      // and not some time after.
      building_when_started = a.buildingIndexes->load();
      return LabeledError();
    };
    tdroutinegroup::Group ic = tdroutinegroup::New(ctx_, "Index Checker Service");
    ASSERT_FALSE(td_->MaybeStartIndexCheckerService(ic));
    // After Wait the routine is finished, so got and building_when_started can be read without a
    // lock.
    ASSERT_FALSE(ic.Wait());
    EXPECT_EQ(got.has_value(), c.started);
    if (got) {
      EXPECT_EQ(got->trackIndexCreation, c.tracked);
      EXPECT_EQ(building_when_started, c.tracked);
      EXPECT_FALSE(got->runsDuringCommit);
      // A new tracker per start, kept by the coordinator for the progress report.
      EXPECT_EQ(got->tracker != nullptr, c.tracked);
      EXPECT_EQ(td_->GetIndexCreationTracker(), got->tracker);
    }
  }
  EXPECT_EQ(Lines("Not starting the Index Checker Service."), 1u);
}

// Uses the real service instead of a stub. The context is cancelled before the call, so the
// service logs its start, notices the cancellation and returns no error: a cancelled context is an
// ordinary end.
TEST_F(ChangeEventApplication, TheRunningSyncsIndexCheckerServiceEndsQuietlyWithItsContext) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto factories = NewCEAApplierFactories();
  ASSERT_TRUE(factories->RunIndexCheckerService);
  auto [cctx, cancel] = ctx_.WithCancel();
  cancel();
  const IndexCheckerServiceArgs args{.retrySettings = QuickRetries(),
                                     .srcClient = td_->GetSrcClient(),
                                     .dstClient = td_->GetDstClient(),
                                     .uuidMap = td_->GetUUIDMap(),
                                     .createIndexesBatchSize = 2,
                                     .stats = td_->Stats,
                                     .createIndexesDegreeOfParallelism = 1};
  EXPECT_FALSE(factories->RunIndexCheckerService(cctx, args));
  EXPECT_EQ(Lines("Service is starting."), 1u);
  EXPECT_EQ(Lines("Index Checker Service exiting due to a canceled context."), 1u);
}

// Drives the commit-time run directly, with one index correction pending. The index exists on the
// source alone, so the run has to create it on the destination and then mark the correction as
// done.
TEST_F(ChangeEventApplication, TheIndexCheckerAtCommitRunsPassesUntilNothingIsLeft) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddCollection("c"));
  Run(src_, "db",
      bson::D{{"createIndexes", "c"},
              {"indexes", bson::A{bson::D{{"key", bson::D{{"a", 1}}}, {"name", "a_1"}}}}});
  const indexcatalog::IndexCorrection catalog{.Client = td_->GetDstClient(),
                                              .RetrySettings = QuickRetries()};
  // The collection that holds the corrections must exist before an entry can be set in it.
  ASSERT_FALSE(catalog.CreateIndexCorrectionCollection(ctx_, *td_->GetDstClient()));
  // The key uses the source collection's UUID, not the destination's, because corrections are
  // recorded against the source.
  const indexcatalog::IndexCorrectionKey key{
      .SrcDBName = "db", .CollUUID = UUIDOf(src_, "db", "c"), .IndexName = "a_1"};
  // The required counter is 1 with nothing corrected so far, so the entry counts as pending until
  // its last corrected counter has caught up.
  ASSERT_FALSE(catalog.SetIndexCorrectionEntry(
      ctx_, indexcatalog::IndexCorrectionEntry{.ID = key, .ShouldCorrectCounter = 1}));

  // Never building indexes: nothing runs.
  td_->GetSyncedMetaData()->CallWithWriteData(
      [&](resumedata::ResumeData*, globalstate::GlobalState* gs) { gs->BuildIndexes = "never"; });
  ASSERT_FALSE(td_->runIndexCheckerWhenCommitting(ctx_));
  EXPECT_EQ(Lines("Index checker finished while committing."), 0u);

  td_->GetSyncedMetaData()->CallWithWriteData(
      [&](resumedata::ResumeData*, globalstate::GlobalState* gs) {
        gs->BuildIndexes = "afterDataCopy";
      });
  // Cleared here so that the check at the end reflects this run alone.
  td_->BuildingIndexes.store(false);
  LabeledError err = td_->runIndexCheckerWhenCommitting(ctx_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Lines("Starting index checker when committing."), 1u);
  EXPECT_EQ(Lines("Index checker finished while committing."), 1u);
  // Created in the first pass, finished in the second; the commit run keeps no building flag.
  auto [entry, get_err] = catalog.GetIndexCorrectionEntry(ctx_, key);
  ASSERT_FALSE(get_err);
  ASSERT_TRUE(entry.has_value());
  // Equal to the ShouldCorrectCounter of 1 set above, so no work is left for this index.
  EXPECT_EQ(entry->LastCorrectedCounter, 1);
  EXPECT_FALSE(td_->BuildingIndexes.load());
}

// The service runs beside the appliers, and its error has to end the whole phase although no
// commit was requested. The closing line is still logged, exactly once, on this failing way out.
TEST_F(ChangeEventApplication, AFailingIndexCheckerServiceFailsThePhase) {
  ASSERT_NO_FATAL_FAILURE(Start());
  td_->CEAFactories->RunIndexCheckerService = [](const tdcontext::C&,
                                                 const IndexCheckerServiceArgs&) {
    return lbl::Newf("index key conflict");
  };
  LabeledError err = RunCEA();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("index key conflict"), std::string::npos) << err.Message();
  EXPECT_EQ(Lines("Finished change event application phase."), 1u);
}

// Runs the phase on a thread of its own, since it does not return before commit, and writes to the
// source meanwhile. A hot document lookup that fails is added on purpose: it must be logged but
// must not become the result of the phase.
TEST_F(ChangeEventApplication, AppliesUntilCommitThenReturnsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(AddCollection("c"));
  std::atomic<bool> hot_docs_ran{false};
  // Returns a group whose routine fails, with no error from the call itself. That separates a
  // failure found during the lookup from a failure to start it.
  td_->CEAFactories->FlagNonExistentHotDocs = [&](const tdcontext::C& ctx, bson::Timestamp) {
    tdroutinegroup::Group g = tdroutinegroup::New(ctx, "hot docs");
    g.NewRoutine("lookup", [&](const tdcontext::C&) {
      hot_docs_ran = true;
      return lbl::Newf("lookup failed");
    });
    return std::pair<std::optional<tdroutinegroup::Group>, LabeledError>(g, nullptr);
  };

  // The driver thread writes result before it sets done, and the test reads result after join, so
  // a plain variable is enough here.
  LabeledError result;
  std::atomic<bool> done{false};
  std::thread driver([&] {
    result = RunCEA();
    done = true;
  });
  // Waits for the start line so that the writes below happen while the phase is processing, not
  // while it is still being set up.
  ASSERT_TRUE(Eventually([&] {
    return Lines("Started all Change Event Application components. Processing change events.") == 1;
  }));
  bson::A docs;
  for (int i = 0; i < 20; ++i) docs.push_back(bson::D{{"_id", int32_t{i}}, {"v", int32_t{0}}});
  Run(src_, "db", bson::D{{"insert", "c"}, {"documents", docs}});
  Run(src_, "db",
      bson::D{{"update", "c"},
              {"updates", bson::A{bson::D{{"q", bson::D{{"_id", int32_t{3}}}},
                                          {"u", bson::D{{"$set", bson::D{{"v", int32_t{7}}}}}}}}}});
  Run(src_, "db",
      bson::D{{"delete", "c"},
              {"deletes",
               bson::A{bson::D{{"q", bson::D{{"_id", int32_t{5}}}}, {"limit", int32_t{1}}}}}});
  // Applying lags behind the source, so the two sides are compared again and again until they
  // agree, including the changed v of document 3 and the missing document 5.
  EXPECT_TRUE(Eventually([&] { return Docs(dst_) == Docs(src_); }))
      << "destination never caught up";
  // 20 inserts less one delete.
  EXPECT_EQ(Docs(dst_).size(), 19u);

  ASSERT_NO_FATAL_FAILURE(SetCommitting());
  // The run ends by itself once it has reached the commit time, hence the longer limit of 60
  // seconds.
  ASSERT_TRUE(Eventually([&] { return done.load(); }, std::chrono::seconds(60)));
  driver.join();
  EXPECT_FALSE(result) << result.Message();

  EXPECT_EQ(Lines("Starting DDL Change Event Application components."), 1u);
  EXPECT_EQ(Lines("All Processors have stopped."), 5u);  // 4 CRUD groups and the DDL group
  EXPECT_TRUE(hot_docs_ran);
  // The lookup's failure shows up here as one log line, while the result above stayed free of
  // errors.
  EXPECT_EQ(Lines("Hot doc id validation failed"), 1u);
  auto end = lines_->WithMessage("Finished change event application phase.");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_FALSE(end[0].contains("error"));
  // 20 inserts, 1 update and 1 delete make 22. The checks use a lower bound, so further events do
  // not break them.
  EXPECT_GE(end[0]["eventsApplied"], 22);
  EXPECT_GE(end[0]["eventsReceived"], 22);
  EXPECT_GE(end[0]["eventsReceivedPerOpType"]["insert"], 20);
}

}  // namespace change_event_application_test

namespace change_event_application_test {

// An applier that only counts lock timeouts.
class LockTimeoutApplier final : public cea::ChangeEventApplier, public cea::LockTimeoutCounter {
 public:
  LabeledError ApplyEvent(const tdcontext::C&, const cea::ApplyEventPtr&) override {
    return nullptr;
  }
  LabeledError ApplyEventsBatch(const tdcontext::C&,
                                const std::vector<cea::ApplyEventPtr>&) override {
    return nullptr;
  }
  std::string String() const override { return "Change Event Applier 0 (CRUD)"; }
  // Reads and clears in one atomic step, so a timeout counted at the same moment falls into this
  // interval or the next but is never lost.
  int64_t GetAndResetLockTimeoutCount() override { return count.exchange(0); }
  std::atomic<int64_t> count{0};
};

class LockTimeoutSummaryTest : public coordinator_fixture::CoordinatorTest {};

// Tests the periodic summary by itself: no cluster is started, and time moves when the test
// advances its clock. Two processors in one group show that the line carries the sum over appliers
// and not one line for each.
TEST_F(LockTimeoutSummaryTest, SumsAndResetsEveryTenSeconds) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://127.0.0.1:1/", "quarrodb://127.0.0.1:2/"));
  base::ManualClock clock;
  // Puts the manual clock into the context, which is how the summary's timer comes to follow the
  // test's time.
  auto [ctx, cancel] = ctx_.WithNewWrappedCtx(base::WithClock(base::Context(), clock)).WithCancel();
  auto limiter = std::make_shared<cea::CEAMemoryLimiter>(1 << 20);
  std::vector<std::shared_ptr<LockTimeoutApplier>> appliers;
  auto group = std::make_shared<ceaComponentsObject>();
  for (int i = 0; i < 2; ++i) {
    appliers.push_back(std::make_shared<LockTimeoutApplier>());
    // The processor gets no events here. It is needed as the path from the group to its applier,
    // where the counts are kept.
    group->processors.push_back(std::make_shared<cea::ChangeEventProcessor>(
        ctx, cea::ProcessorParams{.stats = nullptr,
                                  .payloadCh = std::make_shared<cea::ProcessorQueue>(8),
                                  .threadID = i,
                                  .applier = appliers.back(),
                                  .batchBoundaryBarriers = std::make_shared<cea::BarrierMap>(),
                                  .ceaMemoryLimiter = limiter,
                                  .maxFlushInterval = std::chrono::milliseconds(100),
                                  .maxCRUDTransactionSize = 50,
                                  .ceaGroupIDAttr = cea::CreateCEAGroupIDAttribute("crud", 0)}));
  }
  // Returns while the logging goes on in the background until the context is cancelled at the end
  // of the test.
  td_->periodicallyLogLockTimeoutSummary(ctx, {group});
  // The timer must exist before the clock moves. Advancing earlier would pass the ten seconds
  // unnoticed, and the line would not come.
  ASSERT_TRUE(clock.WaitForTimers(1));
  const std::string kLine =
      "Encountered 5 LockTimeout errors in the last 10s of change event application. This is "
      "expected during index builds on the destination cluster and does not indicate a problem.";
  appliers[0]->count = 2;
  appliers[1]->count = 3;
  clock.Advance(std::chrono::seconds(10));
  // The line is written on another thread, so the test waits for it. Building the sum of 2 + 3 = 5
  // already clears both counters, so they can be checked right after.
  EXPECT_TRUE(Eventually([&] { return lines_->WithMessage(kLine).size() == 1; }));
  EXPECT_EQ(appliers[0]->count.load(), 0);
  EXPECT_EQ(appliers[1]->count.load(), 0);
  cancel();
}

}  // namespace change_event_application_test
}  // namespace tandry
