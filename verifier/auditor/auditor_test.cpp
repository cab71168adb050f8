// The cluster auditor against an in-process test cluster holding the collections (also the
// metadata cluster when persistence is on), with a scripted reader and last-op service that order
// runs of bundles, finish and times exactly: the run loop and its inputs, the finish map and the
// read operations, the clone, checkpoints, phase moves and hasher exits, scheduling, the finish
// protocol, and progress with commit readiness.
#include "verifier/auditor/auditor_for_test.h"

namespace auditor_test {

// The empty classes give the groups of tests their own suite names. As the suite hooks run once
// per suite and the teardown clears the pointer, each group also starts with a fresh cluster.
class ClusterAuditor : public AuditorFixture {};
class AuditorCheckpoint : public AuditorFixture {};
class PhaseMoves : public AuditorFixture {};
class InitialHashingScheduler : public AuditorFixture {};
class FinishHashing : public AuditorFixture {};
class AuditorProgress : public AuditorFixture {};

// --- ClusterAuditor -----------------------------------------------------------------------------

TEST_F(ClusterAuditor, ConstructionInvariantsAndIdentity) {
  {
    Fatals f;
    vsettings::Settings s = settings_;
    // Such a limit would let no scan start at all. The recorder keeps the failed check from ending
    // the process, and just the message is looked at, not the auditor that may come back.
    s.MaxNumInitialHashers = 0;
    auto a = Auditor::New(Ctx(), {.Logger = cfortest::TraceLogger(lines_),
                                  .ClientType = quarrogo::clienttype::Source,
                                  .Settings = s});
    EXPECT_TRUE(f.Has("must provide a non-zero MaxNumInitialHashers"));
  }
  {
    Fatals f;
    auto a = Auditor::New(
        Ctx(), {.Logger = cfortest::TraceLogger(lines_),
                .ClientType = quarrogo::clienttype::Source,
                .Settings = settings_,
                .persistenceClient = std::make_shared<verifier::persistence::NoopClient>()});
    EXPECT_TRUE(f.Has("persistenceClient cannot be provided when creating a new auditor"));
  }
  Auditor& src = Make();
  EXPECT_TRUE(src.IsForSource());
  EXPECT_FALSE(src.IsForDestination());
  EXPECT_FALSE(src.HasNamespaceFilter());
  // The channel has room for one exit event from each scan that may run at once, so a scan can
  // report its end while the loop is busy elsewhere.
  EXPECT_EQ(src.MainForTest().initialHasherExited->Cap(),
            static_cast<size_t>(settings_.MaxNumInitialHashers));
  // The type is compared exactly: with a capital letter it is neither source nor destination, and
  // construction still succeeds.
  auto other = Auditor::New(Ctx(), {.Logger = cfortest::TraceLogger(lines_),
                                    .WatcherClient = watcher_,
                                    .ClientType = quarrogo::clienttype::ClientType("Source"),
                                    .Settings = settings_});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_FALSE((*other)->IsForSource());
  EXPECT_FALSE((*other)->IsForDestination());
  // A failed initialization still stores its error for the finish protocol.
  auto [ended, end] = base::WithCancelCause(base::Context());
  // The context has ended before Run is called, so initialization fails. The loop must be marked
  // finished even then, or a caller waiting for it in the finish protocol would hang.
  end(base::New("stopped before start"));
  base::Error err = (*other)->Run(vcontext::Wrap(ended).WithSettings(settings_));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("failed to initialize cluster auditor"), std::string::npos);
  EXPECT_TRUE((*other)->SharedForTest().runLoopFinished.IsClosed());
}

// With no bundle sent there is no token, so a tick of the checkpoint timer must be skipped without
// failing the loop. FinishHashing then hands {9, 9} to the reader, whose closed queue sends the
// loop into its finish loop and to a clean end.
TEST_F(ClusterAuditor, NoTokenAtFirstCheckpointTickThenClosedQueueFinishes) {
  // Set before Make, which passes the settings to the auditor. At 20 ms the first tick comes long
  // before WaitForLine gives up.
  settings_.PeriodicCheckpointInterval = std::chrono::milliseconds(20);
  Auditor& a = Make();
  StartLoop(a, {});
  ASSERT_FALSE(a.WaitForRunLoop(Ctx()));
  ASSERT_TRUE(WaitForLine("Would do checkpoint, but we have no resume token, so skipping."));
  auto skipped =
      lines_->WithMessage("Would do checkpoint, but we have no resume token, so skipping.");
  EXPECT_EQ(skipped[0].value("resetInterval", ""), "20ms");
  EXPECT_FALSE(
      lines_->WithMessage("Starting a periodic checkpoint timer with an interval of 20ms").empty());
  EXPECT_EQ(reader_->startedAt, (Timestamp{5, 1}));
  // The progress timer fired at once: the first tick also computed the estimate.
  EXPECT_FALSE(a.FinishHashing(base::Context(), {9, 9}));
  EXPECT_FALSE(RunResult());
  EXPECT_EQ(lines_->WithMessage("Change stream reader closed; starting finish loop.").size(), 1u);
  EXPECT_EQ(reader_->finishedAt, (Timestamp{9, 9}));
}

// A run is one message with several bundles, and the kept token must follow the last bundle that
// was dispatched. In the middle case bundle 0 works and bundle 1 fails, so token 0 stays and
// bundle 2 is not reached. A token past the failure would claim events that were not processed.
TEST_F(ClusterAuditor, RunOfBundlesKeepsTokensInOrderAndStopsAtFailure) {
  struct Case {
    std::string name;
    std::vector<bool> bad_entry;  // per bundle of the run
    int want_token;               // index of the last kept token, -1 for none
    bool want_err;
  };
  const std::vector<Case> cases = {
      {"all good", {false, false, false}, 2, false},
      {"middle fails", {false, true, false}, 0, true},
      {"first fails", {true, false}, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new reader and a new promise: the old queue may be closed, and the old
    // promise already has its value.
    reader_ = std::make_shared<ScriptedReader>();
    run_err_ = std::promise<base::Error>();
    Auditor& a = Make();
    StartLoop(a, {});
    ASSERT_FALSE(a.WaitForRunLoop(Ctx()));
    readerapi::BundleRun run;
    for (size_t i = 0; i < c.bad_entry.size(); ++i)
      run.push_back(MakeBundle(int(i), c.bad_entry[i]));
    ASSERT_FALSE(reader_->ch.Send(Ctx(), std::move(run)));
    if (!c.want_err) {
      EXPECT_FALSE(a.FinishHashing(base::Context(), {9, 9}));
      EXPECT_FALSE(RunResult());
    } else {
      base::Error err = RunResult();
      ASSERT_TRUE(err);
      // Just the start of the message is compared, because the description of the refused event
      // follows it.
      EXPECT_EQ(err.Message().rfind(
                    "failed to dispatch event: got an event that cannot be processed: ", 0),
                0u)
          << err.Message();
      // The finish protocol reports the same failure.
      base::Error fin = a.FinishHashing(base::Context(), {9, 9});
      ASSERT_TRUE(fin);
      EXPECT_EQ(fin.Message(), err.Message());
    }
    // The token belongs to the run loop; it can be read here because RunResult has joined that
    // thread in both branches.
    const auto& tok = a.MainForTest().lastResumeToken;
    if (c.want_token < 0) {
      EXPECT_TRUE(tok.empty());
    } else {
      EXPECT_EQ(tok, Token(c.want_token));
    }
    auditor_.reset();
  }
}

TEST_F(ClusterAuditor, ContextEndingInBalancerWaitEndsRunBeforeTheLoop) {
  Auditor& a = Make();
  auto balancer = std::make_shared<StuckBalancer>();
  StartLoop(a, {}, {5, 1}, balancer);
  // Without this wait the cancel could come before the loop reaches the balancer check, and the
  // test would show some other way out.
  ASSERT_FALSE(balancer->waiting.Wait(Ctx()));
  cancel_(base::New("test over"));
  base::Error err = RunResult();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  // The loop proper never began, so the start signal stays open, while the finished signal is
  // closed all the same to release those who wait for the end.
  EXPECT_FALSE(a.SharedForTest().runStarted.IsClosed());
  EXPECT_TRUE(a.SharedForTest().runLoopFinished.IsClosed());
  EXPECT_FALSE(lines_->WithMessage("Waiting for initial balancer check to finish.").empty());
}

// Three records share one collection name under different UUIDs, as happens when a collection is
// dropped and created again. Lookups by name must find the live one, while skip reasons and
// skipped counts also take in the ignored records.
TEST_F(ClusterAuditor, FinishMapSkipReasonsAndSkippedCounts) {
  Auditor& a = Make();
  const UUIDNamespace live = CreateColl(Unique("live"), 3);
  UUIDNamespace dropped_old = FakeNS(live.Coll);
  dropped_old.UUID = UUID::New();
  UUIDNamespace ignored_same = FakeNS(live.Coll);
  const UUIDNamespace ttl = FakeNS("ttl");
  const UUIDNamespace capped = FakeNS("capped");
  const UUIDNamespace notcoll = FakeNS("view");
  Prepare(a, {Rec(dropped_old, phase::Dropped), Rec(ignored_same, phase::Ignored),
              Rec(live, phase::NotStarted),
              Rec(ttl, phase::Ignored, 0,
                  {ignorechecker::TTLCollectionType, ignorechecker::TTLIndexType}),
              Rec(capped, phase::Ignored, 0,
                  {ignorechecker::CappedCollectionType, ignorechecker::NonSimpleCollationType}),
              Rec(notcoll, phase::Ignored, 0, {ignorechecker::NotCollectionType})});
  // Holds the scan at its start, so the controller exists and the phase stays at initial hashing
  // through the checks below. Without it the scan could end at any time.
  failpoints_->EnableHangFailpoint("StartInitialHashing");
  ASSERT_FALSE(a.enqueueAndMaybeStartInitialHashing(a.MainForTest().egCtx, live.UUID));

  // The live collection wins over the dropped and the ignored ones of the same name.
  auto [agg, ok] = a.HashAggregatorForCollection(live.Namespace());
  ASSERT_TRUE(ok);
  EXPECT_EQ(agg->CollectionUUID(), live.UUID);
  EXPECT_FALSE(a.HashAggregatorForCollection({"adb", "nothere"}).second);
  EXPECT_FALSE(a.HashAggregatorForCollection(ttl.Namespace()).second);
  EXPECT_TRUE(a.SkipReasonsForColl("adb.nothere").empty());
  EXPECT_EQ(a.SkipReasonsForColl("adb.ttl").size(), 2u);
  const va::SkippedCollStats s = a.SkippedCollections();
  // Reasons are counted, not collections: the one ttl record carries two TTL reasons and adds two.
  // In the same way the capped record adds one to the capped count and one to the collated count.
  EXPECT_EQ(s.NumTTLColls, 2);
  EXPECT_EQ(s.NumCappedColls, 2);  // the capped record plus the ignored one of the live name
  EXPECT_EQ(s.NumCollatedColls, 1);

  // ForEachController never reaches dropped or ignored collections.
  int seen = 0;
  EXPECT_FALSE(a.ForEachController(
      [&](const UUIDNamespace& ns, const phase::Collection& p, hashcontrol::Controller&) {
        ++seen;
        EXPECT_EQ(ns.UUID, live.UUID);
        EXPECT_EQ(p, phase::InitialHashing);
        return base::Error();
      }));
  EXPECT_EQ(seen, 1);
  // An empty list of reasons means a drop, and a list with reasons means ignore. Either way the
  // collection must no longer be reached by the walk over the controllers.
  ASSERT_FALSE(a.dropOrIgnoreCollection(a.MainForTest().egCtx, {}, live.UUID));
  seen = 0;
  EXPECT_FALSE(a.ForEachController(
      [&](const UUIDNamespace&, const phase::Collection&, hashcontrol::Controller&) {
        ++seen;
        return base::Error();
      }));
  EXPECT_EQ(seen, 0);
}

// A clone for the reverse direction is allowed from a finished auditor with an empty queue and no
// namespace filter. The first two blocks break these conditions, and the last part clones a
// properly finished auditor.
TEST_F(ClusterAuditor, CloneForReverse) {
  {
    Fatals f;
    Auditor& a = Make();
    Prepare(a, {});
    // The queued UUID breaks one condition and the missing finish time another. Both messages can
    // be seen after a single call because the recorder lets the code run on past the first.
    a.MainForTest().initialHashingQueue.insert(UUID::New());
    (void)a.CloneForReverse();
    EXPECT_TRUE(f.Has("initial hashing queue is not empty"));
    EXPECT_TRUE(f.Has("has not finished yet"));
  }
  {
    Fatals f;
    auto a = Auditor::New(Ctx(), {.Logger = cfortest::TraceLogger(lines_),
                                  .WatcherClient = watcher_,
                                  .ClientType = quarrogo::clienttype::Source,
                                  .NamespaceFilter = quarrogo::option::Some(FilterOnX()),
                                  .Settings = settings_});
    ASSERT_TRUE(a);
    EXPECT_TRUE((*a)->HasNamespaceFilter());
    (*a)->SharedForTest().collState = Store({});
    {
      // With the finish time set, the filter is what the clone must object to. The time is guarded
      // by the mutex, so it is taken even though no loop is running.
      base::MutexLock lock((*a)->SharedForTest().mu);
      (*a)->SharedForTest().finishAtTs = Timestamp{3, 3};
    }
    (void)(*a)->CloneForReverse();
    EXPECT_TRUE(f.Has("has a namespace filter"));
  }
  // A finished source auditor with one collection in stream hashing.
  Auditor& a = Make();
  const UUIDNamespace ns = CreateColl(Unique("clone"), 4);
  Prepare(a, {Rec(ns, phase::NotStarted)});
  ASSERT_FALSE(a.enqueueAndMaybeStartInitialHashing(a.MainForTest().egCtx, ns.UUID));
  ASSERT_FALSE(a.handleHasherExitedEvent(a.MainForTest().egCtx, NextExit(a)));
  ASSERT_EQ(PhaseOf(a, ns.UUID), phase::StreamHashing);
  // Does by hand what the finish loop does to the controllers, so that the auditor counts as
  // finished once the time below is set.
  a.MainForTest().controllers.at(ns.UUID)->FinishHashing();
  {
    base::MutexLock lock(a.SharedForTest().mu);
    a.SharedForTest().finishAtTs = Timestamp{77, 2};
  }
  auto [clone, wclient] = a.CloneForReverse();
  ASSERT_NE(clone, nullptr);
  EXPECT_TRUE(clone->IsForDestination());
  // The clone starts at the time where the source auditor finished, {77, 2}, so the two leave no
  // gap between them. It takes over the controller as well, which is why it knows the 4 documents
  // without a scan of its own.
  EXPECT_EQ(clone->MainForTest().startAtTs, (Timestamp{77, 2}));
  EXPECT_EQ(clone->MainForTest().controllers.size(), 1u);
  EXPECT_TRUE(clone->SharedForTest().pclient->IsNoop());
  // The clone shares the records.
  EXPECT_EQ(clone->ReadOnlyCollectionState().AllUUIDs().size(), 1u);
  EXPECT_EQ(clone->DocumentCount(), 4u);
  EXPECT_FALSE(lines_->WithMessage("Cloning auditor for reverse.").empty());
}

// --- AuditorCheckpoint --------------------------------------------------------------------------

TEST_F(AuditorCheckpoint, PersistenceOffWritesOnlyTheTraceLine) {
  Auditor& a = Make();
  Prepare(a, {});
  // Stopped first, so that a later firing could come just from a restart inside doCheckpoint. With
  // persistence off the call must return before it touches the timer or the kept token.
  a.MainForTest().periodicCheckpointTimer->Stop();
  EXPECT_FALSE(a.doCheckpoint(Ctx(), Token(1), "periodic checkpoint"));
  auto l = lines_->WithMessage("Skipping checkpoint because persistence is not enabled.");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].value("checkpointReason", ""), "periodic checkpoint");
  EXPECT_TRUE(lines_->WithMessage("Doing checkpoint.").empty());
  EXPECT_TRUE(a.MainForTest().lastResumeToken.empty());
  // The timer was not restarted: it never fires.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(a.MainForTest().periodicCheckpointTimer->Fired());
}

class PersistedCheckpoint : public AuditorCheckpoint {
 protected:
  void SetUp() override {
    AuditorCheckpoint::SetUp();
    // Changed after the base SetUp, which builds the settings, and before a test calls Make. The
    // state document is then written, because StoredToken expects to find one.
    settings_.EnablePersistence = true;
    settings_.PeriodicCheckpointInterval = std::chrono::milliseconds(30);
    ASSERT_FALSE(meta_->client->InitializeAndPersistVerifierStateDoc(meta_->ctx, {}));
  }
  Auditor& MakePersisted() {
    Auditor& a = Make();
    // The client is put in after construction, since a new auditor refuses one among its options.
    a.SharedForTest().pclient = meta_->client;
    return a;
  }
  std::vector<uint8_t> StoredToken() {
    auto doc = meta_->client->VerifierStateDoc(meta_->ctx);
    EXPECT_TRUE(doc && doc->IsSome());
    if (!doc || doc->IsNone()) return {};
    return doc->MustGet().ResumeToken.OrZero();
  }
  void ScanToStreamHashing(Auditor& a, const UUIDNamespace& ns) {
    // Plays the run loop for one scan: start it, take its exit, handle the exit. It needs a
    // prepared auditor with a free hasher slot. A failed assertion leaves just this helper, not
    // the calling test.
    ASSERT_FALSE(a.enqueueAndMaybeStartInitialHashing(a.MainForTest().egCtx, ns.UUID));
    ASSERT_FALSE(a.handleHasherExitedEvent(a.MainForTest().egCtx, NextExit(a)));
    ASSERT_EQ(PhaseOf(a, ns.UUID), phase::StreamHashing);
  }
};

// The token is persisted last, after the aggregators. Were it stored first and an aggregator then
// failed, a restart would resume beyond events whose effect on the hashes was never saved. The
// timer has to run again after success and failure alike, or one failed checkpoint would be the
// last.
TEST_F(PersistedCheckpoint, TokenOnlyAfterEveryAggregatorAndTimerRestartedOnEveryWayOut) {
  Auditor& a = MakePersisted();
  const UUIDNamespace ns = CreateColl(Unique("ckpt"), 5);
  // This collection is not started and has no controller, so it must be left out of the
  // checkpoint. That is why one goroutine line is expected below, not two.
  const UUIDNamespace waiting = CreateColl(Unique("wait"), 1);
  Prepare(a, {Rec(ns, phase::NotStarted), Rec(waiting, phase::NotStarted)});
  ScanToStreamHashing(a, ns);

  // Nothing in stream hashing but a healthy one: the token is persisted.
  a.MainForTest().periodicCheckpointTimer->Stop();
  ASSERT_FALSE(a.doCheckpoint(Ctx(), Token(1), "periodic checkpoint"));
  EXPECT_EQ(StoredToken(), Token(1));
  EXPECT_EQ(a.MainForTest().lastResumeToken, Token(1));
  auto routines = lines_->WithMessage("Starting goroutine for checkpoint hash aggregator for adb." +
                                      ns.Coll + ".");
  EXPECT_EQ(routines.size(), 1u);
  // The timer runs again after the checkpoint.
  for (int i = 0; i < 500 && !a.MainForTest().periodicCheckpointTimer->Fired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(a.MainForTest().periodicCheckpointTimer->Fired());

  // A failing aggregator checkpoint leaves the stored token and the error names the routine.
  failpoints_->EnableFailpoint("HandleCheckpointAfterFlush", nullptr, false,
                               base::New("flush refused"));
  a.MainForTest().periodicCheckpointTimer->Stop();
  base::Error err = a.doCheckpoint(Ctx(), Token(2), "periodic checkpoint");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "failed to checkpoint aggregators for a checkpoint triggered by periodic checkpoint: "
            "checkpoint hash aggregator for adb." +
                ns.Coll + ": flush refused");
  EXPECT_EQ(StoredToken(), Token(1));
  EXPECT_EQ(a.MainForTest().lastResumeToken, Token(1));
  for (int i = 0; i < 500 && !a.MainForTest().periodicCheckpointTimer->Fired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(a.MainForTest().periodicCheckpointTimer->Fired());

  // A finished controller is not checkpointed even in stream hashing.
  a.MainForTest().controllers.at(ns.UUID)->FinishHashing();
  ASSERT_FALSE(a.doCheckpoint(Ctx(), Token(3), "finishing hashing"));
  EXPECT_EQ(StoredToken(), Token(3));
}

TEST_F(PersistedCheckpoint, LoopCheckpointsKeptTokensAndFinishPersistsTheFinishTime) {
  Auditor& a = MakePersisted();
  const UUIDNamespace ns = CreateColl(Unique("loop"), 3);
  // Queued before the loop starts, because the queue belongs to the run loop afterwards.
  a.MainForTest().initialHashingQueue.insert(ns.UUID);
  StartLoop(a, {Rec(ns, phase::NotStarted)});
  ASSERT_FALSE(a.WaitForRunLoop(Ctx()));
  // The scan's exit is handled by the loop: the collection reaches stream hashing.
  for (int i = 0; i < 3000 && PhaseOf(a, ns.UUID) != phase::StreamHashing; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(PhaseOf(a, ns.UUID), phase::StreamHashing);
  // Two bundles in one run: the periodic checkpoint must store token 5, the last of the run. The
  // good bundles hold no events, so the collection's hashes play no part here.
  readerapi::BundleRun run;
  run.push_back(MakeBundle(4));
  run.push_back(MakeBundle(5));
  ASSERT_FALSE(reader_->ch.Send(Ctx(), std::move(run)));
  // The periodic checkpoint stores the run's last token.
  for (int i = 0; i < 3000 && StoredToken() != Token(5); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(StoredToken(), Token(5));
  EXPECT_FALSE(a.FinishHashing(base::Context(), {12, 3}));
  EXPECT_FALSE(RunResult());
  auto doc = meta_->client->VerifierStateDoc(meta_->ctx);
  ASSERT_TRUE(doc && doc->IsSome());
  // The finish time has to be persisted together with the finish, so that an auditor restarted
  // during commit can take it up again and not wait for a new one.
  EXPECT_EQ(doc->MustGet().FinishAtTs.OrZero(), (Timestamp{12, 3}));
  EXPECT_EQ(lines_->WithMessage("Doing checkpoint.").empty(), false);
}

// With persistence on, finishing also makes a checkpoint. When no bundle has come there is no
// token to store, and the finish must still succeed and leave the token empty.
TEST_F(PersistedCheckpoint, FinishBeforeAnyBundleSkipsTheTokenlessCheckpoint) {
  Auditor& a = MakePersisted();
  StartLoop(a, {});
  ASSERT_FALSE(a.WaitForRunLoop(Ctx()));
  EXPECT_FALSE(a.FinishHashing(base::Context(), {12, 4}));
  EXPECT_FALSE(RunResult());
  EXPECT_TRUE(a.MainForTest().lastResumeToken.empty());
}

// --- PhaseMoves ---------------------------------------------------------------------------------

TEST_F(PhaseMoves, GuardedChangesTable) {
  struct Case {
    phase::Collection from;
    phase::Collection to;
    phase::Collection want;
    std::string line;  // expected debug message, empty for a change
  };
  // A dropped collection stays dropped whatever comes later, and an ignored one can still be
  // dropped but cannot return to hashing. A refused change is no error: the call succeeds, keeps
  // the phase and writes one debug line.
  const std::vector<Case> cases = {
      {phase::Dropped, phase::NotStarted, phase::Dropped,
       "Collection has been dropped so it will not proceed to not started."},
      {phase::Dropped, phase::Ignored, phase::Dropped,
       "Collection has been dropped so it will not proceed to ignored."},
      {phase::Ignored, phase::StreamHashing, phase::Ignored,
       "Collection has been ignored so it will not proceed to stream hashing."},
      {phase::Ignored, phase::Dropped, phase::Dropped, ""},
      {phase::NotStarted, phase::Dropped, phase::Dropped, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from.Text() + " -> " + c.to.Text());
    // The log is shared by all cases, so it is emptied for the exact counts below to hold.
    lines_->Clear();
    Auditor& a = Make();
    const UUIDNamespace ns = FakeNS("g");
    Prepare(a, {Rec(ns, c.from)});
    std::vector<ignorechecker::ReasonType> reasons;
    if (c.to == phase::Ignored) reasons = {ignorechecker::CappedCollectionType};
    ASSERT_FALSE(a.updatePhaseForCollection(Ctx(), c.to, reasons, ns.UUID));
    EXPECT_EQ(PhaseOf(a, ns.UUID), c.want);
    if (!c.line.empty()) {
      EXPECT_EQ(lines_->WithMessage(c.line).size(), 1u);
    }
    // Skip reasons belong to the ignored phase. The record began with the capped reason that Rec
    // fills in, and the drop must clear it.
    if (c.want == phase::Dropped && c.from == phase::Ignored) {
      EXPECT_TRUE(a.SharedForTest().collState->Load(ns.UUID).first.SkipReasons.empty());
    }
    auditor_.reset();
  }
}

// Covers collections without a controller: one waits in the queue, the other is recorded as being
// scanned though nothing runs for it. Dropping the first must also take it out of the queue, or
// the scheduler would come across it later.
TEST_F(PhaseMoves, DropOfQueuedOnlyAndRequeueWithoutController) {
  Auditor& a = Make();
  const UUIDNamespace q = FakeNS("queued");
  const UUIDNamespace r = FakeNS("requeued");
  Prepare(a, {Rec(q, phase::NotStarted), Rec(r, phase::InitialHashing)});
  a.MainForTest().initialHashingQueue.insert(q.UUID);
  ASSERT_FALSE(a.dropOrIgnoreCollection(Ctx(), {}, q.UUID));
  EXPECT_EQ(PhaseOf(a, q.UUID), phase::Dropped);
  EXPECT_TRUE(a.MainForTest().initialHashingQueue.empty());

  // Requeue without a controller: "not started", nothing deleted, queued; with the hang failpoint
  // the scheduler starts it and it stays in the scan.
  failpoints_->EnableHangFailpoint("StartInitialHashing");
  ASSERT_FALSE(a.requeueCollectionForInitialHashing(Ctx(), "testing", r.UUID));
  EXPECT_FALSE(
      lines_->WithMessage("Requeuing collection for initial hashing because testing.").empty());
  // The phase is the same as at the start, so it alone would prove nothing. The attempts going
  // from 0 to 1 and the one active hasher show that the collection was really started again.
  EXPECT_EQ(PhaseOf(a, r.UUID), phase::InitialHashing);
  EXPECT_EQ(a.SharedForTest().collState->Load(r.UUID).first.HashingAttemptsCount, 1);
  EXPECT_EQ(a.MainForTest().activeInitialHashers.size(), 1u);
}

// An exit event moves a collection on just when it comes from the current controller and the phase
// still allows it. Success leads to stream hashing, retry to a new scan, and cancel leaves the
// phase alone. An event from an older controller, or one after the collection was ignored, must
// change no phase.
TEST_F(PhaseMoves, HasherExitsByCodeAndFromReplacedController) {
  struct Case {
    std::string name;
    hashcontrol::HasherExitCode code;
    bool replaced;
    phase::Collection meanwhile;  // phase set by "a DDL event" before the exit; empty: none
    phase::Collection want;
    bool controller_kept;
  };
  const std::vector<Case> cases = {
      {"success", hashcontrol::HasherExitCode::ExitSuccess, false, {}, phase::StreamHashing, true},
      {"retry", hashcontrol::HasherExitCode::ExitWithRetry, false, {}, phase::InitialHashing, true},
      {"cancel",
       hashcontrol::HasherExitCode::ExitFromCancel,
       false,
       {},
       phase::InitialHashing,
       true},
      {"replaced", hashcontrol::HasherExitCode::ExitSuccess, true, {}, phase::InitialHashing, true},
      {"success after ignore", hashcontrol::HasherExitCode::ExitSuccess, false, phase::Ignored,
       phase::Ignored, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines_->Clear();
    Auditor& a = Make();
    const UUIDNamespace ns = CreateColl(Unique("exit"), 2);
    Prepare(a, {Rec(ns, phase::NotStarted)});
    ASSERT_FALSE(a.enqueueAndMaybeStartInitialHashing(a.MainForTest().egCtx, ns.UUID));
    // The real exit is taken and not handled, which leaves the collection in initial hashing with
    // its key still active. The test can then hand in an event with the exit code of its choice.
    hashcontrol::HasherExitedEvent real = NextExit(a);
    ASSERT_EQ(real.ExitCode, hashcontrol::HasherExitCode::ExitSuccess);
    const auto first_id = a.MainForTest().controllers.at(ns.UUID)->ControllerID;
    if (!c.meanwhile.Text().empty()) {
      // Changes the phase alone and leaves the controller and the active key in place, as if the
      // collection had been ignored between the end of the scan and the handling of its exit.
      ASSERT_FALSE(a.updatePhaseForCollection(Ctx(), c.meanwhile,
                                              {ignorechecker::CappedCollectionType}, ns.UUID));
    }
    hashcontrol::HasherExitedEvent ev(ns.UUID, first_id, c.code);
    if (c.replaced) {
      // An exit of a superseded controller: its key goes, the live controller's stays.
      ev.ControllerID = verifier::components::ControllerID(first_id.Value() - 1);
      // Now two keys are active for one collection. Handling the event must remove just the older
      // one; removing by UUID alone would free the slot of the current controller too.
      a.MainForTest().activeInitialHashers.insert({ns.UUID, ev.ControllerID});
    }
    ASSERT_FALSE(a.handleHasherExitedEvent(a.MainForTest().egCtx, ev));
    EXPECT_EQ(PhaseOf(a, ns.UUID), c.want);
    ASSERT_EQ(a.MainForTest().controllers.count(ns.UUID), c.controller_kept ? 1u : 0u);
    const auto now_id = a.MainForTest().controllers.at(ns.UUID)->ControllerID;
    if (c.code == hashcontrol::HasherExitCode::ExitWithRetry) {
      // Requeued and started again under a new controller, one attempt more.
      EXPECT_NE(now_id, first_id);
      // The first start counted as one attempt and the retry as the second. The exit of the new
      // scan is awaited further down, so that the auditor is not destroyed under a running scan.
      EXPECT_EQ(a.SharedForTest().collState->Load(ns.UUID).first.HashingAttemptsCount, 2);
      EXPECT_EQ(lines_
                    ->WithMessage("Requeuing collection for initial hashing because initial "
                                  "hasher exited with ExitWithRetry.")
                    .size(),
                1u);
      (void)NextExit(a);
    } else {
      EXPECT_EQ(now_id, first_id);
    }
    if (c.replaced) {
      EXPECT_EQ(lines_
                    ->WithMessage("Ignoring an ExitSuccess event for the collection's initial "
                                  "hasher from a different controller.")
                    .size(),
                1u);
    }
    if (!c.meanwhile.Text().empty()) {
      EXPECT_EQ(lines_
                    ->WithMessage("Not moving collection to stream hashing in response to hasher "
                                  "exited event because its phase is `ignored`.")
                    .size(),
                1u);
    }
    const auto& active = a.MainForTest().activeInitialHashers;
    if (c.code == hashcontrol::HasherExitCode::ExitWithRetry) {
      EXPECT_EQ(active.size(), 1u);  // the new scan
    } else if (c.replaced) {
      // The current controller's key remains because its own exit was taken by the test and never
      // handled.
      EXPECT_EQ(active, (std::set<va::initialHasherKey>{{ns.UUID, first_id}}));
    } else {
      EXPECT_TRUE(active.empty());
    }
    auditor_.reset();
  }
}

// --- InitialHashingScheduler --------------------------------------------------------------------

TEST_F(InitialHashingScheduler, OneHasherAtATimeAndDroppedSkipped) {
  // With one slot the collections must be scanned one after another, and each handled exit is what
  // starts the next scan.
  settings_.MaxNumInitialHashers = 1;
  Auditor& a = Make();
  const UUIDNamespace c1 = CreateColl(Unique("s"), 3);
  const UUIDNamespace c2 = CreateColl(Unique("s"), 4);
  const UUIDNamespace gone = FakeNS("gone");
  Prepare(a, {Rec(c1, phase::NotStarted), Rec(c2, phase::NotStarted), Rec(gone, phase::Dropped)});
  last_op_->lastT = 42;
  auto& m = a.MainForTest();
  // The queue is ordered by UUID and the UUIDs are random, so the dropped collection may come up
  // first, in the middle or last. The checks hold in all of these orders.
  m.initialHashingQueue = {c1.UUID, c2.UUID, gone.UUID};
  ASSERT_FALSE(a.maybeStartInitialHashing(m.egCtx));
  ASSERT_EQ(m.activeInitialHashers.size(), 1u);
  // Holds even if the dropped collection was first in line: it is skipped without getting a
  // controller and without using up the slot.
  ASSERT_EQ(m.controllers.size(), 1u);
  ASSERT_FALSE(a.handleHasherExitedEvent(m.egCtx, NextExit(a)));
  // The exit freed the slot; the second (or the dropped one, skipped) comes next.
  size_t rounds = 0;
  // One exit has been handled above, so one more is expected. The bound of three rounds ends the
  // test if the scheduler should start the same scans over and over.
  while (!m.activeInitialHashers.empty() && rounds++ < 3) {
    ASSERT_FALSE(a.handleHasherExitedEvent(m.egCtx, NextExit(a)));
  }
  EXPECT_TRUE(m.initialHashingQueue.empty());
  EXPECT_EQ(PhaseOf(a, c1.UUID), phase::StreamHashing);
  EXPECT_EQ(PhaseOf(a, c2.UUID), phase::StreamHashing);
  EXPECT_EQ(PhaseOf(a, gone.UUID), phase::Dropped);
  EXPECT_EQ(lines_->WithMessage("Not starting hashing for dropped collection.").size(), 1u);
  EXPECT_EQ(m.controllers.count(gone.UUID), 0u);
  // 3 documents of the first collection and 4 of the second; the dropped one adds nothing.
  EXPECT_EQ(a.DocumentCount(), 7u);
}

// The limit is checked before a scan starts. A record with 49 attempts may begin its fiftieth,
// while one with 50 makes the auditor fail. The scans are held by the failpoint, as these
// collections do not exist on the cluster.
TEST_F(InitialHashingScheduler, FiftyAttemptsFailTheAuditor) {
  Auditor& a = Make();
  const UUIDNamespace ns = FakeNS("tired");
  const UUIDNamespace ok = FakeNS("fresh");
  Prepare(a, {Rec(ns, phase::NotStarted, va::CollectionHashingAttemptsMax),
              Rec(ok, phase::NotStarted, va::CollectionHashingAttemptsMax - 1)});
  failpoints_->EnableHangFailpoint("StartInitialHashing");
  ASSERT_FALSE(a.enqueueAndMaybeStartInitialHashing(a.MainForTest().egCtx, ok.UUID));
  EXPECT_EQ(PhaseOf(a, ok.UUID), phase::InitialHashing);
  base::Error err = a.enqueueAndMaybeStartInitialHashing(a.MainForTest().egCtx, ns.UUID);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "reached 50 hashing attempt(s) for the collection");
  // The collection that hit the limit has been taken off the queue although its scan was refused.
  EXPECT_TRUE(a.MainForTest().initialHashingQueue.empty());
  EXPECT_EQ(lines_->WithMessage("Reached 50 hashing attempt(s) for the collection.").size(), 1u);
}

// --- FinishHashing ------------------------------------------------------------------------------

TEST_F(FinishHashing, BeforeRunTwiceAndAfterRestartDuringCommit) {
  Auditor& a = Make();
  // Nothing would ever answer the call before Run, so it has to fail at once and not wait.
  base::Error before = a.FinishHashing(base::Context(), {1, 1});
  ASSERT_TRUE(before);
  EXPECT_EQ(before.Message(), "FinishHashing called before Run");

  StartLoop(a, {});
  ASSERT_FALSE(a.WaitForRunLoop(Ctx()));
  EXPECT_FALSE(a.FinishHashing(base::Context(), {9, 1}));
  EXPECT_FALSE(RunResult());
  // A second call gets an error naming both times, even though the auditor has already finished.
  // The reader must not be told again, so its count stays at one.
  base::Error twice = a.FinishHashing(base::Context(), {9, 2});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice.Message(),
            "FinishHashing called more than once: oldTime={T:9 I:1}, newTime={T:9 I:2}");
  EXPECT_EQ(reader_->finishCalls.load(), 1);

  // Restarted during commit: the persisted finish time stands; the call only waits.
  reader_ = std::make_shared<ScriptedReader>();
  run_err_ = std::promise<base::Error>();
  Auditor& b = Make();
  // Sets up the state that a restart would restore: the flag and the persisted time {4, 4}. With
  // both set, FinishHashing does not complain about a second call, and its own argument {8, 8} is
  // not used.
  b.SharedForTest().restartedDuringCommit = true;
  {
    base::MutexLock lock(b.SharedForTest().mu);
    b.SharedForTest().finishAtTs = Timestamp{4, 4};
  }
  StartLoop(b, {});
  ASSERT_FALSE(b.WaitForRunLoop(Ctx()));
  // The call blocks until the loop ends, so it runs on another thread. That it is still waiting
  // after 100 ms, with the reader's count at zero, shows that it did not finish the reader itself.
  auto fin = std::async(std::launch::async, [&] {
    return b.FinishHashing(base::Context(), {8, 8});
  });
  EXPECT_EQ(fin.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_EQ(reader_->finishCalls.load(), 0);
  reader_->Finish({4, 4});  // what the restored reader does at the persisted time
  EXPECT_FALSE(fin.get());
  EXPECT_FALSE(RunResult());
  // The one call counted is the test's own from a few lines above.
  EXPECT_EQ(reader_->finishCalls.load(), 1);
}

TEST_F(FinishHashing, FinishLoopWaitsForScansFinishesControllersAndChecksCounts) {
  Auditor& a = Make();
  const UUIDNamespace ns = CreateColl(Unique("fin"), 6);
  // The record is not started, but its UUID was put in no queue, so no scan is ever begun for it
  // and the finish loop has nothing to wait for.
  StartLoop(a, {Rec(ns, phase::NotStarted)});
  ASSERT_FALSE(a.WaitForRunLoop(Ctx()));
  // Nothing queued or scanning: the finish loop goes straight to the controllers.
  EXPECT_FALSE(a.FinishHashing(base::Context(), {9, 9}));
  EXPECT_FALSE(RunResult());
  EXPECT_EQ(lines_->WithMessage("Initial hashing for all collections is done.").size(), 1u);
  // The finish must also stop the last-op service, or its Run would go on blocking after the
  // auditor is done.
  EXPECT_TRUE(last_op_->IsShutdown());
}

// A scan is held at its start while the finish is asked for. The finish loop must wait for it,
// handle its exit and just then finish the controllers; otherwise the collection would end without
// complete hashes.
TEST_F(FinishHashing, QueuedScanIsAwaitedBeforeControllersFinish) {
  Auditor& a = Make();
  const UUIDNamespace ns = CreateColl(Unique("q"), 6);
  a.MainForTest().initialHashingQueue.insert(ns.UUID);
  failpoints_->EnableHangFailpoint("StartInitialHashing");
  StartLoop(a, {Rec(ns, phase::NotStarted)});
  ASSERT_FALSE(a.WaitForRunLoop(Ctx()));
  // Makes sure the scan has started before the finish is requested, so the finish loop finds one
  // active hasher and not a queued one.
  ASSERT_TRUE(failpoints_->WaitForFailpoint(base::Context(), "StartInitialHashing",
                                            std::chrono::seconds(30), nullptr));
  auto fin = std::async(std::launch::async, [&] {
    return a.FinishHashing(base::Context(), {9, 9});
  });
  ASSERT_TRUE(WaitForLine("Waiting for 1 initial hashers to finish."));
  auto waiting = lines_->WithMessage("Waiting for 1 initial hashers to finish.");
  // The waiting line also lists the scans still running, which tells a reader of the log which
  // collection holds up the finish.
  ASSERT_TRUE(waiting[0].contains("running"));
  EXPECT_EQ(waiting[0]["running"][0].value("collectionUUID", ""), ns.UUID.String());
  failpoints_->DisableFailpoint("StartInitialHashing");
  EXPECT_FALSE(fin.get());
  EXPECT_FALSE(RunResult());
  EXPECT_EQ(PhaseOf(a, ns.UUID), phase::StreamHashing);
  EXPECT_TRUE(a.MainForTest().controllers.at(ns.UUID)->IsFinished());
  EXPECT_EQ(a.DocumentCount(), 6u);
  // Three separate counts have to agree on the 6 documents: the total over the controllers, the
  // counter raised while hashing, and the estimate shown as progress.
  EXPECT_EQ(a.SharedForTest().numDocsHashed.load(), 6u);
  EXPECT_EQ(a.SharedForTest().estimatedDocCount.load(), 6u);
}

// --- AuditorProgress ----------------------------------------------------------------------------

TEST_F(AuditorProgress, PhaseCountsTable) {
  struct Case {
    std::string name;
    std::vector<phase::Collection> phases;
    std::string want_phase;
    int64_t total, scanned;
  };
  // Dropped and ignored collections are left out of the total, and stream hashing counts as
  // scanned. In the mixed case 2 collections remain and 1 is scanned, so the overall phase is
  // initial hashing. With no collections at all the phase reads as not started.
  const std::vector<Case> cases = {
      {"none", {}, "not started", 0, 0},
      {"all not started", {phase::NotStarted, phase::NotStarted}, "not started", 2, 0},
      {"all stream hashing",
       {phase::StreamHashing, phase::StreamHashing, phase::Dropped},
       "stream hashing",
       2,
       2},
      {"mix", {phase::NotStarted, phase::StreamHashing, phase::Ignored}, "initial hashing", 2, 1},
      {"initial", {phase::InitialHashing}, "initial hashing", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Auditor& a = Make();
    EXPECT_EQ(va::PhaseText(a.GetProgress().Phase()), "not started");
    // Before Prepare the auditor is not initialized. The counts are then empty, not zero, and a
    // commit is refused, so that an auditor without data does not look like one with nothing to
    // do.
    EXPECT_TRUE(a.GetProgress().TotalCollectionCount().IsNone());
    EXPECT_FALSE(a.CanCommit());
    std::vector<cs::Collection> recs;
    for (size_t i = 0; i < c.phases.size(); ++i)
      recs.push_back(Rec(FakeNS("p" + std::to_string(i)), c.phases[i]));
    Prepare(a, recs);
    const va::Progress p = a.GetProgress();
    EXPECT_EQ(va::PhaseText(p.Phase()), c.want_phase);
    EXPECT_EQ(p.TotalCollectionCount().OrZero(), c.total);
    EXPECT_EQ(p.ScannedCollectionCount().OrZero(), c.scanned);
    EXPECT_EQ(a.CachedPhaseForMetrics(), c.want_phase);
    // No time has been read in these cases, so lag plays no part and the scanned count decides.
    // With no collections 0 equals 0, and the commit is allowed.
    EXPECT_EQ(a.CanCommit(), c.total == c.scanned);
    auditor_.reset();
  }
}

// Besides the scans, a commit depends on how far the reader is behind the cluster's last op. The
// temporary collection tests the one exception: it may be not started, but it may not be in the
// middle of a scan.
TEST_F(AuditorProgress, ForcedPhaseLagAndCommitReadiness) {
  Auditor& a = Make();
  EXPECT_EQ(a.CachedPhaseForMetrics(), "");
  const UUIDNamespace tmp{
      .DB = "adb", .Coll = "tandry.tmp." + UUID::New().String(), .UUID = UUID::New()};
  Prepare(a, {Rec(FakeNS("s"), phase::StreamHashing), Rec(tmp, phase::NotStarted)});
  // Nothing read yet: no lag, read as 0 by CanCommit; a temporary name not started passes.
  EXPECT_TRUE(a.GetProgress().LagTimeSeconds().IsNone());
  EXPECT_TRUE(a.CanCommit());

  struct Lag {
    uint32_t reader, last_op;
    std::optional<int64_t> want;
    bool can_commit;
  };
  // A lag of 30 seconds still passes and 31 does not. A reader ahead of the last op, 100 against
  // 90, counts as 0 and not as -10. With no last op the lag is unknown, which does not block the
  // commit.
  const std::vector<Lag> lags = {{100, 130, 30, true},
                                 {100, 131, 31, false},
                                 {100, 90, 0, true},
                                 {100, 0, std::nullopt, true}};
  for (const Lag& l : lags) {
    reader_->lastT = l.reader;
    last_op_->lastT = l.last_op;
    auto got = a.GetProgress().LagTimeSeconds();
    EXPECT_EQ(got.IsSome() ? std::optional<int64_t>(got.MustGet()) : std::nullopt, l.want);
    EXPECT_EQ(a.CanCommit(), l.can_commit) << l.last_op;
  }
  // This gives a lag of 31 seconds, so the empty lag below comes from the forced phase and not
  // from missing times.
  last_op_->lastT = 131;
  a.ForcePhase(phase::GeneratingResult);
  const va::Progress forced = a.GetProgress();
  EXPECT_EQ(va::PhaseText(forced.Phase()), "generating result");
  EXPECT_TRUE(forced.LagTimeSeconds().IsNone());
  EXPECT_EQ(a.CachedPhaseForMetrics(), "generating result");

  // The temporary collection in initial hashing blocks the commit.
  last_op_->lastT = 100;
  ASSERT_FALSE(a.updatePhaseForCollection(Ctx(), phase::InitialHashing, {}, tmp.UUID));
  EXPECT_FALSE(a.CanCommit());
}

// A manual clock moves through the 300 seconds between two estimates. A failed count must neither
// clear the last sum nor be tried again at the next tick.
TEST_F(AuditorProgress, EstimatesEveryFiveMinutesAndAFailureKeepsTheOldSum) {
  Auditor& a = Make();
  const UUIDNamespace ns = CreateColl(Unique("est"), 3);
  Prepare(a, {Rec(ns, phase::NotStarted), Rec(FakeNS("gone"), phase::Dropped)});
  base::ManualClock clock;
  // The context carries the manual clock, so the updater measures time by it, and it can be
  // cancelled to make a count fail.
  auto [cctx, cancel] = base::WithCancelCause(base::WithClock(base::Context(), clock));
  const vcontext::Context ctx = vcontext::Wrap(cctx).WithSettings(settings_);
  va::progressStatsUpdater u;
  u.timer = std::make_unique<va::loopTimer>(clock, a.MainForTest().waker);
  // The first update counts at once without waiting for an interval. The dropped record has no
  // collection behind it and adds nothing to the 3.
  u.UpdateStats(ctx, a);
  EXPECT_EQ(a.SharedForTest().estimatedDocCount.load(), 3u);

  // Adds a fourth document, so that a new count can be told from the kept one: 3 means the old sum
  // and 4 a fresh estimate.
  ASSERT_FALSE(meta_->raw->Database("adb")
                   .Collection(ns.Coll)
                   .InsertMany(base::Context(), std::vector<D>{D{{"_id", Value(100)}}})
                   .err);
  clock.Advance(std::chrono::seconds(10));
  EXPECT_TRUE(u.timer->TakeFired());
  u.UpdateStats(ctx, a);
  EXPECT_EQ(a.SharedForTest().estimatedDocCount.load(), 3u);  // not due yet

  // 10 + 291 makes 301 seconds since the first count, just past the 300, so this update does try
  // to count. The cancelled context makes it fail.
  clock.Advance(std::chrono::seconds(291));
  cancel(base::New("stop counting"));
  u.UpdateStats(ctx, a);  // due, but fails: the old sum stays
  EXPECT_EQ(a.SharedForTest().estimatedDocCount.load(), 3u);
  EXPECT_EQ(lines_
                ->WithMessage("Will not update cached document count because context was "
                              "canceled.")
                .size(),
            1u);

  // The failed attempt counts as the update: the next one only after another 300 seconds.
  const vcontext::Context live =
      vcontext::Wrap(base::WithClock(base::Context(), clock)).WithSettings(settings_);
  // 311 seconds have passed since the last good count but 10 since the failed one, so nothing is
  // counted. After 300 more it is 310 since the failure, and the fourth document appears.
  clock.Advance(std::chrono::seconds(10));
  u.UpdateStats(live, a);
  EXPECT_EQ(a.SharedForTest().estimatedDocCount.load(), 3u);
  clock.Advance(std::chrono::seconds(300));
  u.UpdateStats(live, a);
  EXPECT_EQ(a.SharedForTest().estimatedDocCount.load(), 4u);
}

// The metrics must cover dropped and ignored collections too, unlike the progress totals, which
// leave them out.
TEST_F(AuditorProgress, MetricsRecordEveryPhaseWithDroppedAndIgnored) {
  static std::shared_ptr<tandry::metricsdk::Reader> reader =
      tandry::metricsdk::GlobalMeterProvider().NewReader();
  Auditor& a = Make(quarrogo::clienttype::Destination);
  Prepare(a, {Rec(FakeNS("a"), phase::StreamHashing), Rec(FakeNS("b"), phase::Dropped),
              Rec(FakeNS("c"), phase::Dropped), Rec(FakeNS("d"), phase::Ignored)});
  a.SharedForTest().numDocsHashed = 11;
  a.recordMetrics(Ctx());
  tandry::metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  std::map<std::string, int64_t> by_phase;
  // Starts at a value the metric cannot have here, so a missing metric shows as -1 and is not
  // mistaken for a count.
  int64_t hashed = -1;
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      for (const auto& p : m.points) {
        const auto* ct = p.attributes.Find("clientType");
        // The meter provider is shared by the whole process, so auditors of other tests may have
        // recorded as well. Taking just the points of the destination side picks out this
        // auditor's.
        if (ct == nullptr || ct->AsString() != "destination") continue;
        if (m.name == "verifier_auditor_collections_by_phase") {
          by_phase[p.attributes.Find("phase")->AsString()] = std::get<int64_t>(p.value);
        } else if (m.name == "verifier_auditor_num_docs_hashed") {
          hashed = std::get<int64_t>(p.value);
        }
      }
    }
  }
  // Phases without collections must be reported as 0 and not left out. As the whole maps are
  // compared, a missing phase fails the test just as an extra one does.
  const std::map<std::string, int64_t> want = {{"not started", 0},
                                               {"initial hashing", 0},
                                               {"stream hashing", 1},
                                               {"dropped", 2},
                                               {"ignored", 1}};
  EXPECT_EQ(by_phase, want);
  EXPECT_EQ(hashed, 11);
}

}  // namespace auditor_test
