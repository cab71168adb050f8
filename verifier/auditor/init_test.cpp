// The auditor's construction checks and initialization against an in-process cluster that is both
// the watched and (persistence on) the metadata cluster, with the real catalog initializer,
// last-op service and change stream reader: fresh starts, the persisted state without token, the
// order of the persisted records, the guardrails, the persistence client, the reader's inputs and
// the balancer checker choice. Then resumes: from each persisted phase, and runs stopped while
// writes go on (in this process, and as a child process killed with SIGKILL at and between
// checkpoints and during its start) whose last restart must end with the count and checksum of
// every collection that an auditor that never stopped has.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "shared/appendoplognote/appendoplognote.h"
#include "shared/labelederror/label.h"
#include "verifier/auditor/auditor_for_test.h"

// The process environment, which RunAndKillChild copies to the child it spawns.
extern char** environ;

namespace auditor_test {

// A name that counts as a temporary collection, so a destination has to hold it back from hashing
// while a source must not.
const std::string kTempColl = "tandry.tmp.0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

// Runs initialize() without the rest of Run and reads back what was persisted. A test that starts
// another auditor first cancels the context, drops the auditor and clears ctx_made_, so that the
// next start does not work under a context that has ended.
class InitFixture : public AuditorFixture {
 protected:
  // The order matters: ending the context lets the auditor's tasks stop, and only then does the
  // base class take things down. The fail point is cleared at the end.
  void TearDown() override {
    // The last-op service runs in the auditor's group until the context ends.
    if (ctx_made_) cancel_(base::New("test over"));
    AuditorFixture::TearDown();
    // The metadata cluster serves the whole suite: a fail point a test set on it must not fail
    // the next test's commands.
    auto off = cfortest::Raw(meta_->started.port, "admin",
                             testcluster::D({{"configureFailPoint", testcluster::S("failCommand")},
                                             {"mode", testcluster::S("off")}}));
    EXPECT_TRUE(off) << off.error().Message();
  }
  // Initialization alone, under a routine group of its own (Run's first step).
  base::Result<Timestamp> Init(Auditor& a) {
    // initialize() starts the last-op service on the auditor's group, so the group has to be in
    // place before the call. The group's own context is passed in, so the service and the wait for
    // it end together.
    auto made = vcontext::NewErrgroup(Ctx(), eventlog::Logger());
    a.MainForTest().eg = std::move(made.group);
    a.MainForTest().egCtx = made.ctx;
    return a.initialize(a.MainForTest().egCtx);
  }
  Auditor& MakePersisted(quarrogo::clienttype::ClientType side = quarrogo::clienttype::Source) {
    settings_.EnablePersistence = true;
    return Make(side);
  }
  // Wraps the one real connection in a client that claims the given server version, so version
  // rules can be checked without servers of those versions. Without options the client has no
  // connection string to offer.
  verifier::watcher::Client WatcherAt(quarrogo::versions::ServerVersion v,
                                      bool with_options = true) {
    std::shared_ptr<quarro::options::ClientOptions> opts;
    if (with_options) {
      opts = quarro::options::Client();
      opts->ApplyURI(meta_->started.uri);
    }
    return verifier::watcher::Client(meta_->raw, opts, v, quarrogo::clienttype::Source);
  }
  // Gives nullopt both for a missing record and for a failed read; the failed read also marks the
  // test as failed, so the two stay distinguishable.
  std::optional<verifier::persistence::VerifierStateDoc> StateDoc() {
    auto doc = meta_->client->VerifierStateDoc(meta_->ctx);
    EXPECT_TRUE(doc) << doc.error().Message();
    if (!doc || doc->IsNone()) return std::nullopt;
    return doc->MustGet();
  }

  // Outlives the auditor, whose group's ticker may run on it.
  base::ManualClock manualClock_;
};

class AuditorInitialization : public InitFixture {};

// Starts both sides over the same two collections. The sole expected difference is the temporary
// one: it is NotStarted on both sides, but just the source has it in its hashing queue.
TEST_F(AuditorInitialization, FreshStartListsTheCatalogAndHoldsBackDestinationTempCollections) {
  const UUIDNamespace plain = CreateColl("plain", 2);
  const UUIDNamespace temp = CreateColl(kTempColl, 1);
  for (auto side : {quarrogo::clienttype::Source, quarrogo::clienttype::Destination}) {
    SCOPED_TRACE(side.String());
    lines_->Clear();
    Auditor& a = Make(side);
    auto start = Init(a);
    ASSERT_TRUE(start) << start.error().Message();
    // The returned start time comes from a real note of the last-op service, so its seconds part
    // cannot be zero.
    EXPECT_GT(start->T, 0u);
    EXPECT_EQ(lines_->WithMessage("Initializing auditor from scratch.").size(), 1u);
    EXPECT_TRUE(lines_->WithMessage("Restoring auditor state from persisted metadata.").empty());
    auto& queue = a.MainForTest().initialHashingQueue;
    EXPECT_TRUE(queue.contains(plain.UUID));
    EXPECT_EQ(PhaseOf(a, temp.UUID), phase::NotStarted);
    // Both sides of the comparison are booleans: the temporary collection must be queued exactly
    // when the side is the source.
    EXPECT_EQ(queue.contains(temp.UUID), side == quarrogo::clienttype::Source);
    EXPECT_EQ(lines_
                  ->WithMessage("Found tandry temp collection during initialization; delaying "
                                "initial hashing until it is renamed.")
                  .size(),
              side == quarrogo::clienttype::Destination ? 1u : 0u);
    EXPECT_TRUE(a.SharedForTest().isInitialized);
    EXPECT_TRUE(a.SharedForTest().hasStreamReader);
    EXPECT_NE(a.SharedForTest().streamReader, nullptr);
    EXPECT_FALSE(a.SharedForTest().restartedDuringCommit);
    EXPECT_EQ(a.MainForTest().balanceChecker, nullptr);  // a replica set
    // The fixture leaves persistence off here, so the start goes through the no-op client and no
    // state doc is looked for.
    EXPECT_TRUE(a.SharedForTest().pclient->IsNoop());
    {
      // Collects the text of the failed invariant, so that a second initialize() can be checked
      // without ending the test process.
      Fatals f;
      (void)a.initialize(a.MainForTest().egCtx);
      EXPECT_TRUE(f.Has("must not call initialize() on an already-initialized auditor"));
    }
    // The context ends before the auditor is dropped, because its last-op service runs until then
    // and destroying the auditor waits for its group.
    cancel_(base::New("next side"));
    auditor_.reset();
    ctx_made_ = false;
  }
}

TEST_F(AuditorInitialization, StateWithoutTokenStartsOverAndTheStateRecordComesLast) {
  const UUIDNamespace coll = CreateColl("c", 3);
  // What a run that stopped before its first checkpoint left: a state record without token, and
  // stray data in the side's metadata database.
  ASSERT_FALSE(meta_->client->InitializeAndPersistVerifierStateDoc(meta_->ctx, {}));
  const D stray{{"_id", Value(1)}};
  // Evidence for the drop: this document has nothing to do with the verifier, so it can only
  // vanish if the whole metadata database was dropped.
  ASSERT_FALSE(meta_->client->DB()
                   .Collection("stray")
                   .InsertOne(base::Context(), base::reflect::Value::OfConst(stray))
                   .err);
  // The state record is written after everything else: stopped just before it, there is none.
  failpoints_->EnableFailpoint("BeforeVerifierStateDocPersisted", nullptr, false,
                               base::New("stopped before the state record"));
  Auditor& a = MakePersisted();
  auto start = Init(a);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "stopped before the state record");
  // Shows why the start was fresh: the record was found and turned down for lack of a token, and
  // not simply missed.
  EXPECT_EQ(lines_->WithMessage("Verifier state doc had no resume token; will not resume.").size(),
            1u);
  EXPECT_EQ(lines_->WithMessage("Initializing auditor from scratch.").size(), 1u);
  // The tokenless record written above went with the dropped database, and the failpoint stopped
  // the start before a new one was written.
  EXPECT_FALSE(StateDoc());
  auto names =
      meta_->client->DB().ListCollectionNames(base::Context(), base::reflect::Value::OfConst(D{}));
  ASSERT_TRUE(names);
  EXPECT_EQ(std::count(names->begin(), names->end(), "stray"), 0);
  auto stored = meta_->client->AllCollectionStateDocs(meta_->ctx);
  ASSERT_TRUE(stored);
  // The collection records are stored ahead of the state doc, so they are complete even though the
  // start failed.
  EXPECT_EQ(stored->size(), a.SharedForTest().collState->Len());
  EXPECT_TRUE(a.SharedForTest().collState->Load(coll.UUID).second);

  // Without the failpoint the next start again starts over and ends with the tokenless record.
  failpoints_->DisableAllFailpoints();
  cancel_(base::New("restart"));
  auditor_.reset();
  ctx_made_ = false;
  lines_->Clear();
  // This start finds collection records without a state doc. They must not be taken for something
  // to resume.
  Auditor& b = MakePersisted();
  ASSERT_TRUE(Init(b));
  EXPECT_EQ(lines_->WithMessage("Initializing auditor from scratch.").size(), 1u);
  auto doc = StateDoc();
  ASSERT_TRUE(doc);
  // Initialization writes the record without a token; the token is added by a later checkpoint.
  EXPECT_TRUE(doc->ResumeToken.IsNone());
}

// Uses Run and not Init, since the subject is what Run leaves behind when initialization fails
// after the service has started.
TEST_F(AuditorInitialization, FailedStartStopsItsLastOpService) {
  failpoints_->EnableFailpoint("BeforeVerifierStateDocPersisted", nullptr, false,
                               base::New("late failure"));
  Auditor& a = Make();
  base::Error err = a.Run(Ctx());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to initialize cluster auditor: late failure");
  // The group has nothing left running: the auditor goes without its context ending.
  auto gone = std::async(std::launch::async, [&] { auditor_.reset(); });
  // The destruction runs on another thread, so a hang shows as a missed ten-second limit and not
  // as a stuck test.
  const bool quick = gone.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A future from std::async waits for its task when it is destroyed. Ending the context here lets
  // a hanging destruction finish, so the test can report its failure.
  if (!quick) cancel_(base::New("unblocking the destruction"));
  EXPECT_TRUE(quick) << "the auditor waited for its context to end";
}

TEST_F(AuditorInitialization, PostConnectGuardrails) {
  namespace vv = quarrogo::versions;
  struct Case {
    std::string name;
    vv::ServerVersion version;
    quarrogo::clienttype::ClientType side;
    bool with_options;
    std::string err;  // empty: no error
  };
  const std::string unsupported =
      "the embedded verifier does not support the provided QuarroDB server version";
  // Each minimum is tried at its edge: 4.4 against 5.0 for a source, 6.0 against 7.0 for a
  // destination. The same 6.0 that a destination refuses would pass for a source.
  const std::vector<Case> cases = {
      {"source 4.4", vv::ServerVersion(4, 4), quarrogo::clienttype::Source, true,
       "source cluster version must be at least 5.0: " + unsupported},
      {"source 5.0", vv::ServerVersion(5, 0), quarrogo::clienttype::Source, true, ""},
      {"destination 6.0", vv::ServerVersion(6, 0), quarrogo::clienttype::Destination, true,
       "destination cluster version must be at least 7.0: " + unsupported},
      {"destination 7.0", vv::ServerVersion(7, 0), quarrogo::clienttype::Destination, true, ""},
      {"destination 8.0", vv::ServerVersion(8, 0), quarrogo::clienttype::Destination, true, ""},
      {"no connection string", vv::ServerVersion(7, 0), quarrogo::clienttype::Source, false,
       "failed to parse and validate connection string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = va::checkPostConnectGuardrails(WatcherAt(c.version, c.with_options), c.side);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err);
    // rfind with position 0 matches at the start of the text only. That is enough for the
    // connection string case, whose message goes on with the parser's own words.
    EXPECT_EQ(err.Message().rfind(c.err, 0), 0u) << err.Message();
    // The sentinel must be in the chain exactly for the version cases, so a connection string
    // error cannot pass for an unsupported version.
    EXPECT_EQ(base::Is(err, va::errUnsupportedServerVersion),
              c.err.find(unsupported) != c.err.npos);
  }
  {
    // An empty client type counts as a programming error and is reported through the invariant.
    // Version 7.0 and a valid connection string make sure that no other check answers first.
    Fatals f;
    (void)va::checkPostConnectGuardrails(WatcherAt(vv::ServerVersion(7, 0)),
                                         quarrogo::clienttype::ClientType(""));
    EXPECT_TRUE(f.Has("a ClientType option must be provided when creating a new auditor"));
  }
  // New refuses a source that is too old.
  watcher_ = WatcherAt(vv::ServerVersion(4, 4));
  auto a = Auditor::New(Ctx(), {.Logger = cfortest::TraceLogger(lines_),
                                .WatcherClient = watcher_,
                                .ClientType = quarrogo::clienttype::Source,
                                .Settings = settings_});
  ASSERT_FALSE(a);
  EXPECT_TRUE(base::Is(a.error(), va::errUnsupportedServerVersion));
}

// Walks through the choices of persistenceClientFromOpts by changing one set of options step by
// step: no-op, real connection, refused connection, mock client without a version.
TEST_F(AuditorInitialization, PersistenceClientFromOptions) {
  const shared::logger::Logger l = cfortest::TraceLogger(lines_);
  va::Options o{.Logger = l, .ClientType = quarrogo::clienttype::Source, .Settings = settings_};
  auto noop = va::persistenceClientFromOpts(Ctx(), l, o);
  ASSERT_TRUE(noop);
  EXPECT_TRUE((*noop)->IsNoop());

  o.Settings.EnablePersistence = true;
  o.Settings.RetryDurationLimit = std::chrono::seconds(1);
  o.MetadataConnString = meta_->started.uri;
  auto db = va::persistenceClientFromOpts(Ctx(), l, o);
  ASSERT_TRUE(db) << db.error().Message();
  EXPECT_FALSE((*db)->IsNoop());
  // The client made from the connection string must work on the same metadata database as the
  // suite's own client for that side, or the other tests would read back the wrong place.
  EXPECT_EQ((*db)->AsDBClient()->DBName(), meta_->client->DBName());
  (void)(*db)->AsDBClient()->RawClient()->Disconnect(base::Context());

  // The two limits of 200 ms keep the failing connection attempt short.
  o.MetadataConnString =
      "quarrodb://127.0.0.1:1/?serverSelectionTimeoutMS=200&connectTimeoutMS=200";
  auto refused = va::persistenceClientFromOpts(Ctx(), l, o);
  ASSERT_FALSE(refused);
  const std::string refused_text = refused.error().Message();
  EXPECT_EQ(refused_text.rfind("could not create persistence client: ", 0), 0u) << refused_text;
  EXPECT_NE(refused_text.find("failed to connect to metadata cluster"), std::string::npos);
  // The label was put on the inner error and the outer wrap carries none, so this finds it only by
  // walking the chain.
  auto labeled = shared::labelederror::LabeledError::FirstInChain(refused.error());
  ASSERT_TRUE(labeled);
  EXPECT_TRUE(labeled.Labels().Contains(shared::labelederror::kFailedDBOperationError));

  Fatals f;
  // The mock client is looked at first, so the unreachable connection string still in o plays no
  // part. o.version was not set, and that is what must be reported.
  o.mockClient = meta_->raw;
  (void)va::persistenceClientFromOpts(Ctx(), l, o);
  EXPECT_TRUE(f.Has("You must provide opts.version if you provide opts.mockClient."));
}

TEST_F(AuditorInitialization, ReaderNamespaceMapBeforeSixAndBalancerCheckerChoice) {
  Auditor& a = Make();
  const UUIDNamespace first = FakeNS("same");
  // Shares its name with first but has a UUID of its own, like a collection created again under an
  // old name.
  UUIDNamespace later = FakeNS("same");
  const UUIDNamespace dropped = FakeNS("dropped");
  const std::vector<cs::Collection> recs = {
      Rec(first, phase::StreamHashing), Rec(dropped, phase::Dropped), Rec(later, phase::Ignored)};
  // Swapping the watcher client is enough to change the version that makeUUIDMapForStreamReader
  // sees; no reader is built here.
  a.SharedForTest().wclient = WatcherAt(quarrogo::versions::ServerVersion(5, 0));
  auto m = a.makeUUIDMapForStreamReader(recs);
  ASSERT_TRUE(m);
  // Three records give two entries: later comes after first in the list and takes over adb.same.
  // The dropped collection keeps its entry, as the phase plays no part.
  const std::map<std::string, UUID> want = {{"adb.same", later.UUID},
                                            {"adb.dropped", dropped.UUID}};
  EXPECT_EQ(*m, want);
  for (auto v :
       {quarrogo::versions::ServerVersion(6, 0), quarrogo::versions::ServerVersion(7, 0)}) {
    a.SharedForTest().wclient = WatcherAt(v);
    EXPECT_FALSE(a.makeUUIDMapForStreamReader(recs));
  }

  struct Choice {
    bool sharded, source, filter;
    va::balancerCheckerChoice want;
  };
  // The default {} stands for no checker. On a sharded cluster the filter works differently on
  // each side: a source goes per collection, a destination goes without.
  const std::vector<Choice> choices = {
      {false, true, false, {}},
      {false, false, false, {}},
      {true, true, false, {.make = true, .perCollection = false}},
      {true, true, true, {.make = true, .perCollection = true}},
      {true, false, false, {.make = true, .perCollection = false}},
      {true, false, true, {}},
  };
  for (const Choice& c : choices) {
    EXPECT_EQ(va::chooseBalancerChecker(c.sharded, c.source, c.filter), c.want)
        << c.sharded << c.source << c.filter;
  }
}

// Asks a real router, so the sharded answer comes from the initializer and not from a value handed
// in. Covers a filtered source, an unfiltered destination and a filtered destination, of which the
// last gets no checker.
TEST_F(AuditorInitialization, BalancerCheckerOnARouter) {
  TestRouter router;
  ASSERT_FALSE(router.Start());
  struct Case {
    quarrogo::clienttype::ClientType side;
    bool filter;
    bool want;
  };
  for (const Case& c : {Case{quarrogo::clienttype::Source, true, true},
                        Case{quarrogo::clienttype::Destination, false, true},
                        Case{quarrogo::clienttype::Destination, true, false}}) {
    SCOPED_TRACE(c.side.String() + (c.filter ? " with filter" : ""));
    auto a = Auditor::New(
        Ctx(), {.Logger = cfortest::TraceLogger(lines_),
                .WatcherClient = router.Watcher(c.side),
                .ClientType = c.side,
                .NamespaceFilter =
                    c.filter ? quarrogo::option::Some(FilterOnX())
                             : quarrogo::option::Option<verifier::namespacefilter::Filter>(),
                .Settings = settings_});
    ASSERT_TRUE(a) << a.error().Message();
    auditor_ = std::move(*a);
    auto start = Init(*auditor_);
    ASSERT_TRUE(start) << start.error().Message();
    EXPECT_EQ(auditor_->MainForTest().balanceChecker != nullptr, c.want);
    // Takes a reference of its own to the checker, so the checker stays alive while the thread
    // below uses it.
    if (std::shared_ptr<va::BalancerChecker> checker = auditor_->MainForTest().balanceChecker) {
      // The checker's lines name it once after the auditor's own components.
      lines_->Clear();
      std::thread run([&] { (void)checker->Run(Ctx(), std::chrono::minutes(1)); });
      std::vector<nlohmann::ordered_json> tried;
      // Waits up to 30 seconds, 3000 rounds of 10 ms, for a line about a balancer operation. Lines
      // without an operation give the empty default and are passed over.
      for (int i = 0; i < 3000 && tried.empty(); ++i) {
        for (auto& j : lines_->WithMessage("Trying operation.")) {
          if (j.value("operation", "").find("balancer") != std::string::npos) tried.push_back(j);
        }
        if (tried.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Both ways of stopping the checker are used, and the thread is joined before the
      // assertions. An assertion that returned with the thread still joinable would end the whole
      // process.
      checker->CloseDone();
      cancel_(base::New("checked the lines"));
      run.join();
      ASSERT_FALSE(tried.empty());
      const auto& names = tried[0]["componentNames"];
      ASSERT_TRUE(names.is_array()) << tried[0].dump();
      EXPECT_EQ(std::count(names.begin(), names.end(), "BalancerChecker"), 1) << names.dump();
      // The name has to come last as well as once: the logger handed to the checker already
      // carries the auditor's component names, and the checker adds its own after them.
      EXPECT_EQ(names.back(), "BalancerChecker") << names.dump();
    }
    cancel_(base::New("next case"));
    auditor_.reset();
    ctx_made_ = false;
  }
  router.Stop();
}

TEST_F(AuditorInitialization, NoFirstOperationTimeWithinAMinuteFailsTheStart) {
  // Every note of the last-op service fails, so it never has a time.
  ASSERT_TRUE(cfortest::FailCommand(meta_->started.port, {"appendOplogNote"}, 100000, 91));
  Auditor& a = Make();
  base::ManualClock& clock = manualClock_;
  // Built by hand instead of through Init, because the startup timeout must run on the manual
  // clock. A minute then passes in steps of Advance and not in real time.
  const vcontext::Context ctx =
      vcontext::Wrap(base::WithClock(base_ctx_, clock)).WithSettings(settings_);
  auto made = vcontext::NewErrgroup(ctx, eventlog::Logger());
  a.MainForTest().eg = std::move(made.group);
  a.MainForTest().egCtx = made.ctx;
  // initialize() blocks until the clock moves, and the clock is moved from this thread, so the
  // call needs a thread of its own.
  auto init = std::async(std::launch::async, [&] { return a.initialize(a.MainForTest().egCtx); });
  constexpr const char* kWaitLine =
      "Waiting 1s for the last op time service to provide an initial op time";
  // The timeout needs 60 steps; 200 leaves room for steps that the waiting loop misses. The 20 ms
  // wait gives that loop time to look at the clock and ends the stepping as soon as initialize()
  // returns.
  for (int i = 0;
       i < 200 && init.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready; ++i) {
    // Each second of the clock has its line before the next one passes: on a loaded machine two
    // seconds could otherwise pass between two looks of the waiting loop.
    for (int t = 0; t < 40 && lines_->CountMessage(kWaitLine) < static_cast<size_t>(i) + 1 &&
                    init.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready;
         ++t) {
    }
    // At step i the loop above waits for i + 1 lines, but for no more than about 200 ms, so a
    // missing line slows the test down without blocking it.
    clock.Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(init.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto got = init.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "timed out after 1m0s during startup while waiting for last op service to provide an "
            "op time; this may indicate a connectivity or load problem with the cluster");
  const auto waits = lines_->WithMessage(kWaitLine);
  // One line at second 0 and one for each second up to 59 make 60; one more or less is allowed for
  // the moment at which the loop looks at the clock.
  EXPECT_GE(waits.size(), 59u);
  EXPECT_LE(waits.size(), 61u);
  EXPECT_FALSE(a.SharedForTest().isInitialized);
}

// --- AuditorResume ------------------------------------------------------------------------------

// A run of an auditor on a thread of its own; destroying it ends the run.
struct RunningAuditor {
  std::unique_ptr<Auditor> a;
  base::CancelFunc stop;
  std::thread t;
  // Written by the thread when Run returns, so it may be read only after the join.
  base::Error err;
  // The thread uses the auditor and err until Run returns, so it is ended and joined before the
  // members go away; destroying a joinable std::thread would end the process. After
  // FinishAndCompare or an explicit join there is nothing left to stop.
  ~RunningAuditor() {
    if (!t.joinable()) return;
    stop(base::New("test over"));
    t.join();
  }
};

class AuditorResume : public InitFixture {
 protected:
  // Every test writes r1 and r2 and its own persisted state: each has a cluster of its own.
  void SetUp() override {
    StartOwnCluster();
    InitFixture::SetUp();
    // A short interval, so a resume token is stored soon after a start and a test can stop an
    // auditor between two checkpoints without a long wait.
    settings_.PeriodicCheckpointInterval = std::chrono::milliseconds(300);
    (void)Ctx();
    colls_ = {CreateColl("r1", 40), CreateColl("r2", 25)};
  }
  // A source auditor over the cluster, run from Run; persisted: on the cluster's metadata.
  std::unique_ptr<RunningAuditor> Start(bool persisted) {
    // A copy, so that persistence can differ between two auditors running side by side over the
    // same collections.
    vsettings::Settings s = settings_;
    s.EnablePersistence = persisted;
    auto made = Auditor::New(Ctx(), {.Logger = cfortest::TraceLogger(lines_),
                                     .WatcherClient = watcher_,
                                     .ClientType = quarrogo::clienttype::Source,
                                     .Settings = s,
                                     .BatchLimiter = limiter_,
                                     .mockClient = persisted ? meta_->raw : nullptr,
                                     .version = quarrogo::versions::ServerVersion(7, 0)});
    EXPECT_TRUE(made) << made.error().Message();
    // A fatal assertion cannot be used in a function that returns a value, and going on would
    // dereference a failed result.
    if (!made) std::abort();
    auto r = std::make_unique<RunningAuditor>();
    r->a = std::move(*made);
    // Each run gets its own cancel function under the shared base context, so stopping one auditor
    // leaves the reference running.
    auto [c, cancel] = base::WithCancelCause(base_ctx_);
    r->stop = cancel;
    // The thread gets the plain pointer because r is handed to the caller. The object stays at its
    // address when the unique_ptr moves, and its destructor joins the thread.
    RunningAuditor* raw = r.get();
    r->t = std::thread([raw, c, s] { raw->err = raw->a->Run(vcontext::Wrap(c).WithSettings(s)); });
    return r;
  }
  bool WaitForStoredToken() {
    // Gives up after about 30 seconds, 600 rounds of 50 ms. Waiting for the token and not just for
    // the record matters: a record without a token would make the next start a fresh one.
    for (int i = 0; i < 600; ++i) {
      auto doc = StateDoc();
      if (doc && doc->ResumeToken.IsSome()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::vector<std::string> CollNames() const { return {colls_[0].Coll, colls_[1].Coll}; }
  // Both auditors finish at the cluster's current time; every collection then has the same count
  // and checksum in both, and the count is the collection's.
  void FinishAndCompare(RunningAuditor& reference, RunningAuditor& resumed) {
    // The note adds an entry to the oplog, and its time serves as the finish time for both
    // auditors. The writer must have stopped before this, or later writes would count in
    // CountDocuments but lie past the finish time.
    const quarro::bson::D note{{"test", Value("finish")}};
    auto [finish, nerr] = shared::appendoplognote::RunCommand(
        base::Context(), meta_->raw->Database("admin"), std::nullopt, note);
    ASSERT_FALSE(nerr);
    for (RunningAuditor* r : {&reference, &resumed}) {
      base::Error err = r->a->FinishHashing(base::Context(), finish);
      EXPECT_FALSE(err) << err.Message();
      // Joined without a call to stop: after FinishHashing, Run is expected to end by itself once
      // it has reached the finish time.
      r->t.join();
    }
    for (const UUIDNamespace& ns : colls_) {
      SCOPED_TRACE(ns.Coll);
      auto [want, ok_want] = reference.a->HashAggregatorForCollection(ns.Namespace());
      auto [got, ok_got] = resumed.a->HashAggregatorForCollection(ns.Namespace());
      ASSERT_TRUE(ok_want && ok_got);
      const D all{};
      auto n = meta_->raw->Database("adb").Collection(ns.Coll).CountDocuments(
          base::Context(), base::reflect::Value::OfConst(all));
      ASSERT_TRUE(n);
      // Two empty collections would agree without proving anything.
      EXPECT_GT(*n, 0);
      // The reference is checked against the server first, so the resumed auditor is not compared
      // with a count that is itself wrong.
      EXPECT_EQ(want->DocumentCount(), *n);
      EXPECT_EQ(got->DocumentCount(), want->DocumentCount());
      EXPECT_EQ(got->Checksum().String(), want->Checksum().String());
    }
  }

  std::vector<UUIDNamespace> colls_;
};

// Writes by hand the metadata of an earlier run with one collection for each way through
// resumeCollections, and two for InitialHashing: scan_data has a checksum doc and a hash
// collection, scan_bare has neither.
TEST_F(AuditorResume, EachPersistedPhaseResumesItsOwnWay) {
  namespace pst = verifier::persistence;
  const UUIDNamespace queued = CreateColl("queued", 1);
  const UUIDNamespace scan_bare = CreateColl("scanbare", 1);
  const UUIDNamespace scan_data = CreateColl("scandata", 1);
  const UUIDNamespace streaming = CreateColl("streaming", 4);
  // These two exist only as records; a resume passes over both phases without touching their
  // collections.
  const UUIDNamespace dropped = FakeNS("dropped");
  const UUIDNamespace ignored = FakeNS("ignored");
  // The persisted state of an earlier run, resumable: it has a token and was stopped at commit.
  ASSERT_FALSE(meta_->client->CreateCollStateCollections(meta_->ctx));
  ASSERT_FALSE(meta_->client->InitializeAndPersistVerifierStateDoc(
      meta_->ctx, quarrogo::option::Some(FilterOnX())));
  // The token is what makes this state resumable, and the update needs the state doc created just
  // before. The finish time then marks a run that had already been told where to end.
  ASSERT_FALSE(meta_->client->UpdateResumeToken(meta_->ctx, Token(3)));
  ASSERT_FALSE(meta_->client->UpdateFinishAtTs(meta_->ctx, {44, 4}));
  auto earlier = cs::State::New(
      cfortest::TraceLogger(lines_), meta_->client,
      {Rec(queued, phase::NotStarted), Rec(scan_bare, phase::InitialHashing, 3),
       Rec(scan_data, phase::InitialHashing, 2), Rec(streaming, phase::StreamHashing, 1),
       Rec(dropped, phase::Dropped), Rec(ignored, phase::Ignored)});
  ASSERT_TRUE(earlier);
  ASSERT_FALSE((*earlier)->Persist(meta_->ctx));
  // Stands for the partial result of the interrupted scan: a hash collection plus a checksum doc
  // that names it. Both have to be gone after the resume.
  const pst::DocHashCollection partial = meta_->client->NewDocHashCollection(scan_data.UUID);
  ASSERT_FALSE(partial.Create(meta_->ctx));
  ASSERT_FALSE(meta_->client->ReplaceCollectionChecksumDoc(
      meta_->ctx, {scan_data.UUID, verifier::hashcomp::Sum(9), 1, partial.Name()}));
  // A count of 4 and a sum of 0x55 are arbitrary, so finding them in the controller later shows
  // that they were read from this doc and not computed again.
  ASSERT_FALSE(meta_->client->ReplaceCollectionChecksumDoc(
      meta_->ctx, {streaming.UUID, verifier::hashcomp::Sum(0x55), 4, "streamingHashes"}));

  Auditor& a = MakePersisted();
  auto start = Init(a);
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(lines_->WithMessage("Restoring auditor state from persisted metadata.").size(), 1u);
  EXPECT_TRUE(lines_->WithMessage("Initializing auditor from scratch.").empty());
  EXPECT_EQ(a.MainForTest().lastResumeToken, Token(3));
  // No filter is set up for this auditor by the test, so the filter can only come from the state
  // doc.
  EXPECT_TRUE(a.HasNamespaceFilter());
  EXPECT_TRUE(a.SharedForTest().restartedDuringCommit);
  {
    base::MutexLock lock(a.SharedForTest().mu);
    EXPECT_EQ(a.SharedForTest().finishAtTs, (Timestamp{44, 4}));
  }
  // Both interrupted scans are queued next to the collection that had not started. The streaming,
  // dropped and ignored ones must be absent.
  const std::set<UUID> want_queue = {queued.UUID, scan_bare.UUID, scan_data.UUID};
  EXPECT_EQ(a.MainForTest().initialHashingQueue, want_queue);
  auto rec_bare = a.SharedForTest().collState->Load(scan_bare.UUID).first;
  EXPECT_EQ(rec_bare.Phase, phase::NotStarted);
  // Going back to NotStarted keeps the number of attempts: the record was stored with 3, so a
  // restart does not reset the count.
  EXPECT_EQ(rec_bare.HashingAttemptsCount, 3);
  EXPECT_EQ(PhaseOf(a, scan_data.UUID), phase::NotStarted);
  // The interrupted scan's data is gone; the stream-hashing collection keeps its checksum.
  auto sums = meta_->client->AllCollectionChecksumDocs(meta_->ctx);
  ASSERT_TRUE(sums);
  ASSERT_EQ(sums->size(), 1u);
  EXPECT_EQ((*sums)[0].UUID, streaming.UUID);
  auto names =
      meta_->client->DB().ListCollectionNames(base::Context(), base::reflect::Value::OfConst(D{}));
  ASSERT_TRUE(names);
  EXPECT_EQ(std::count(names->begin(), names->end(), partial.Name()), 0);
  // Only the streaming collection gets a controller during the resume; the queued ones have none
  // at this point.
  ASSERT_EQ(a.MainForTest().controllers.size(), 1u);
  auto& ctrl = *a.MainForTest().controllers.at(streaming.UUID);
  EXPECT_EQ(ctrl.Aggregator().DocumentCount(), 4);
  EXPECT_EQ(ctrl.Aggregator().Checksum(), verifier::hashcomp::Sum(0x55));
  EXPECT_EQ(PhaseOf(a, dropped.UUID), phase::Dropped);
  EXPECT_EQ(PhaseOf(a, ignored.UUID), phase::Ignored);
  // The restored phases were written through.
  auto stored =
      cs::State::NewFromPersistedData(meta_->ctx, cfortest::TraceLogger(lines_), meta_->client);
  ASSERT_TRUE(stored);
  // Read through a second state loaded from the metadata, so the check does not depend on what the
  // auditor holds in memory.
  EXPECT_EQ((*stored)->Load(scan_data.UUID).first.Phase, phase::NotStarted);
}

// Has a token, so the start takes the resume path, and one StreamHashing record whose checksum doc
// was not written. The start has to fail and not continue with a count of zero.
TEST_F(AuditorResume, StreamHashingWithoutChecksumRecordFails) {
  const UUIDNamespace streaming = FakeNS("streaming");
  ASSERT_FALSE(meta_->client->CreateCollStateCollections(meta_->ctx));
  ASSERT_FALSE(meta_->client->InitializeAndPersistVerifierStateDoc(meta_->ctx, {}));
  ASSERT_FALSE(meta_->client->UpdateResumeToken(meta_->ctx, Token(1)));
  auto earlier = cs::State::New(cfortest::TraceLogger(lines_), meta_->client,
                                {Rec(streaming, phase::StreamHashing)});
  ASSERT_TRUE(earlier);
  ASSERT_FALSE((*earlier)->Persist(meta_->ctx));
  Auditor& a = MakePersisted();
  auto start = Init(a);
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().Message(), "no checksum doc found for StreamHashing collection " +
                                         streaming.UUID.String() + " during resume");
  EXPECT_FALSE(a.SharedForTest().isInitialized);
}

TEST_F(AuditorResume, RunStoppedMidwayAndRestartedEndsWithTheSumsOfAnUninterruptedRun) {
  // The reference keeps nothing and runs from before the first write to the end, so its sums are
  // those of an auditor without a restart.
  auto reference = Start(false);
  auto first = Start(true);
  Writer writer(meta_->raw, CollNames());
  ASSERT_TRUE(WaitForStoredToken());
  // Stopped between two checkpoints, without a last one: the restart reads again what came after
  // the stored token.
  std::this_thread::sleep_for(std::chrono::milliseconds(450));
  first->stop(base::New("process stopped"));
  first->t.join();
  // Run has to report the stop as an error; a null error here would mean that it took the stop for
  // a normal finish.
  ASSERT_TRUE(first->err);
  first.reset();
  // The writer kept going while no persisted auditor was running, so the restart has to catch up
  // on changes made in between as well as on those after the last token.
  auto second = Start(true);
  // Another 100 rounds of writes after the restart make sure that the resumed auditor also handles
  // live changes and not just the backlog.
  const int rounds = writer.Rounds();
  while (writer.Rounds() < rounds + 100) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writer.Stop();
  // Without this the test could pass for the wrong reason: a second start from scratch would reach
  // the same sums.
  ASSERT_TRUE(WaitForLine("Restoring auditor state from persisted metadata."));
  FinishAndCompare(*reference, *second);
}

// --- Killed with SIGKILL ------------------------------------------------------------------------

constexpr const char* kKillChildEnv = "TANDRY_AUDITOR_KILL_CHILD";
// Sets the reports apart from the test framework's own output, which goes to the same stream.
constexpr std::string_view kKillMarker = "AUDITORPOINT ";

// Writes straight to the descriptor in one call. Text held in a stdio buffer would reach the
// parent late, or be lost when the child is killed.
void Report(std::string_view point) {
  const std::string line = std::string(kKillMarker) + std::string(point) + "\n";
  (void)!::write(STDOUT_FILENO, line.data(), line.size());
}

// The child: a persisted source auditor over the cluster at the connection string in the
// environment, run until it is killed. It reports where it is on its standard output.
TEST(AuditorKillChild, DISABLED_RunsAnAuditor) {
  // Doubles as the switch: without the variable, a run that includes disabled tests skips this one
  // instead of starting an auditor that does not end.
  const char* uri = std::getenv(kKillChildEnv);
  if (uri == nullptr) GTEST_SKIP() << "run by AuditorResume only";
  auto failpoints = quarrogo::failpoints::New(eventlog::Logger());
  vsettings::Settings s;
  s.Failpoints = failpoints;
  s.EnablePersistence = true;
  s.PeriodicCheckpointInterval = std::chrono::milliseconds(300);
  s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(5);
  s = vsettings::New(s);
  const vcontext::Context ctx = vcontext::Wrap(base::Context()).WithSettings(s);
  // The log goes to a LogLines object and not to standard output, which the parent reads for the
  // markers.
  const shared::logger::Logger logger =
      shared::logger::NewLogger(std::make_shared<cfortest::LogLines>(), eventlog::InfoLevel);
  auto [watched, werr] =
      verifier::watcher::NewClient(ctx, logger, uri, quarrogo::clienttype::Source);
  ASSERT_FALSE(werr) << werr.ToError().Message();
  // Reports every time the checkpoint failpoint is reached, so the parent can count checkpoints
  // and pick the one at which it kills.
  failpoints->EnableCallbackFailpoint("AfterCheckpoint", [](auto&) { Report("CHECKPOINT"); });
  // No mock client is given, unlike in Start: the metadata connection is made from the connection
  // string, as it is outside tests.
  auto a = Auditor::New(ctx, {.Logger = logger,
                              .WatcherClient = watched,
                              .MetadataConnString = uri,
                              .ClientType = quarrogo::clienttype::Source,
                              .Settings = s,
                              .BatchLimiter = std::make_shared<quarrogo::qsync::Limiter>(100)});
  ASSERT_TRUE(a) << a.error().Message();
  // Sent after construction and before Run, so a delay counted from here falls into initialization
  // or what follows it.
  Report("STARTED");
  base::Error err = (*a)->Run(ctx);
  // Reached only if Run returns. The process then ends, and the parent sees the end of the pipe
  // and reports that the child was not killed.
  FAIL() << "the auditor ended: " << err.Message();
}

// Runs the child until the after-th report of point, then after delay kills it with SIGKILL; or
// kills it once limit has passed. True when it was killed (and not ended by itself).
bool RunAndKillChild(const std::string& uri, const std::string& point, int after,
                     std::chrono::milliseconds delay, std::chrono::seconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the write end of the pipe. The two original descriptors
  // are closed after the duplication, so the child holds just that one copy.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // The second flag is needed because the child's test carries the DISABLED_ prefix and the filter
  // alone would not run it.
  std::vector<std::string> args = {"auditor-kill-child", "--gtest_filter=AuditorKillChild.*",
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env = {std::string(kKillChildEnv) + "=" + uri};
  // The child receives exactly the list it is given, so the parent's variables have to be copied
  // in next to the added one.
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // The pointers lead into the strings themselves, so args and env must stay unchanged until the
  // spawn has returned. The closing null ends the list, as the call requires.
  auto pointers = [](std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (std::string& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
  };
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env);
  // The child is this same test binary, found through the Linux proc file system, so it does not
  // depend on the working directory or the path.
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  // The parent's write end is closed right after this. While it stayed open, read would not report
  // the end of the pipe when the child exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string want = std::string(kKillMarker) + point;
  std::string pending;
  int seen = 0;
  bool reached = false;
  bool ended = false;
  while (!reached && !ended) {
    // Computed again for each round, so the limit covers the whole wait and not each single poll.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupted poll just goes round again; the check of the remaining time
    // above ends the loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fds[0], chunk, sizeof(chunk));
    // Zero bytes mean that the write end is closed, so the child ended by itself. A read error is
    // treated the same way.
    if (n <= 0) {
      ended = true;
      break;
    }
    // A read may stop in the middle of a line, so the rest is kept in pending until its line break
    // arrives.
    pending.append(chunk, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      // Compares the whole line, so a longer report that merely begins with the wanted one does
      // not count. The counter goes up only on a match: with after = 2, the second CHECKPOINT line
      // ends the wait.
      if (pending.compare(0, nl, want) == 0 && ++seen == after) reached = true;
      pending.erase(0, nl + 1);
    }
  }
  if (reached) std::this_thread::sleep_for(delay);
  // Also reached when the limit has passed. A child that ended by itself is not signalled, but it
  // is still waited for below so that no zombie stays behind.
  if (!ended) ::kill(pid, SIGKILL);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checks the signal as well, because the child may have exited by itself during the delay, after
  // its marker was seen.
  return !ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// Kills four processes one after the other over the same metadata while writes go on. The first
// starts from scratch, and each later one picks up what the killed ones had stored.
TEST_F(AuditorResume, SurvivesSigkillAtAndBetweenCheckpoints) {
  auto reference = Start(false);
  Writer writer(meta_->raw, CollNames());
  // Seeded differently on each run, so the kills fall at changing moments. The trace text below
  // names the drawn values, so a failure shows which ones led to it.
  std::mt19937 rng(std::random_device{}());
  struct Kill {
    std::string point;
    int max_after;
    int max_delay_ms;
  };
  // Right after a checkpoint stored its token, at a random moment between two checkpoints (300 ms
  // apart), at a random moment of the start (initialization or initial hashing), and at a later
  // checkpoint.
  const std::vector<Kill> kills = {
      {"CHECKPOINT", 2, 0}, {"CHECKPOINT", 3, 250}, {"STARTED", 1, 1500}, {"CHECKPOINT", 4, 0}};
  for (size_t run = 0; run < kills.size(); ++run) {
    const Kill& k = kills[run];
    // Gives 1 up to max_after: for 3, the remainders 0, 1 and 2 become the first, second or third
    // report.
    const int after = 1 + static_cast<int>(rng() % static_cast<uint32_t>(k.max_after));
    // Zero is handled apart, since a remainder by zero is undefined. Otherwise the delay stays
    // below the maximum: 250 gives 0 to 249 ms.
    const auto delay = std::chrono::milliseconds(
        k.max_delay_ms == 0 ? 0 : rng() % static_cast<uint32_t>(k.max_delay_ms));
    SCOPED_TRACE("run " + std::to_string(run) + " killed at " + k.point + " #" +
                 std::to_string(after) + " + " + std::to_string(delay.count()) + "ms");
    ASSERT_TRUE(
        RunAndKillChild(meta_->started.uri, k.point, after, delay, std::chrono::seconds(60)))
        << "the child ended by itself";
  }
  // The last process runs here and finishes at the cluster time reached once writes stop.
  auto last = Start(true);
  // Waits for 50 more rounds, so the last auditor sees live writes before the writer stops.
  const int rounds = writer.Rounds();
  while (writer.Rounds() < rounds + 50) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writer.Stop();
  // Makes sure that the writer was busy during the kills; with few writes, equal sums would say
  // little.
  EXPECT_GT(writer.Rounds(), 100);
  FinishAndCompare(*reference, *last);
}

}  // namespace auditor_test
