// Test support for the cluster auditor's suites: an in-process test cluster holding the
// collections (also the metadata cluster when persistence is on), a scripted reader and last-op
// service that order runs of bundles, finish and times exactly, a balancer checker whose initial
// check never ends, a recorder of failed invariant checks, and the fixture that makes auditors
// over them. Not for production code.

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/metricsdk/metricdata.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client.h"
#include "verifier/auditor/auditor.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/persistence/noop_client.h"
#include "verifier/persistence/persistence_for_test.h"

namespace auditor_test {

namespace va = verifier::auditor;
namespace cs = verifier::auditor::collectionstate;
namespace phase = verifier::phase;
namespace pfortest = verifier::persistence::fortest;
namespace cfortest = verifier::clientutil::fortest;
namespace hashcontrol = verifier::hashcontrol;
namespace readerapi = verifier::auditor::readerapi;
namespace vcontext = verifier::vcontext;
namespace vsettings = verifier::vsettings;
namespace ignorechecker = verifier::auditor::ignorechecker;
using Auditor = verifier::auditor::ClusterAuditor;
using quarro::bson::D;
using quarro::bson::Timestamp;
using quarro::bson::Value;
using quarrogo::uuid::UUID;
using shared::ns::UUIDNamespace;

// A reader whose bundle runs the test hands over; Finish closes the queue and ends Run.
class ScriptedReader final : public readerapi::ChangeStreamReader {
 public:
  // Neither guard looks at a real stream: both report success at once. The metadata guard also
  // notes the time it was given and counts its calls, so a test can tell whether and from where it
  // was started.
  base::Error ErrorOnChangeEventsAfterClusterTime(const vcontext::Context&,
                                                  quarrogo::errgroup::Group&, Timestamp,
                                                  const readerapi::CollectionStates&) override {
    return nullptr;
  }
  base::Error ErrorOnChangeEventsOnMetadataDB(const vcontext::Context&, quarrogo::errgroup::Group&,
                                              Timestamp ts,
                                              const verifier::persistence::DBClient&) override {
    metadataGuardAt = ts;
    ++metadataGuardCalls;
    return nullptr;
  }
  base::Channel<readerapi::BundleRun>& EventBundleCh() override { return ch; }
  // The finish time is stored before the two closes, so a thread woken by either of them already
  // finds it. Closing the queue moves the auditor's loop on to its finish loop, and closing the
  // signal lets Run return without an error. A test may also call this itself, to play a reader
  // that reaches a persisted finish time.
  void Finish(Timestamp ts) override {
    finishedAt = ts;
    ++finishCalls;
    ch.Close();
    done.Close();
  }
  // Until a test sets a value this is {0, 0}, which the auditor's progress takes as nothing read
  // yet and so reports no lag.
  Timestamp LastOpTime() const override { return {lastT.load(), 0}; }
  // Produces no bundles of its own. It notes the start time, then blocks until Finish closes the
  // signal or the context ends, so the order of bundles and finish stays in the test's hands.
  base::Error Run(const vcontext::Context& ctx, Timestamp start) override {
    startedAt = start;
    return done.Wait(ctx);
  }

  base::Channel<readerapi::BundleRun> ch;
  va::Signal done;
  // The seconds of the last read time. It is atomic because the test's thread may change it while
  // the auditor's threads read it.
  std::atomic<uint32_t> lastT{0};
  Timestamp startedAt;
  Timestamp finishedAt;
  std::atomic<int> finishCalls{0};
  Timestamp metadataGuardAt;
  int metadataGuardCalls = 0;
};

// A last-op service whose time is set by the test and whose Run does nothing but wait for Shutdown
// or the end of the context. With the reader's time it gives the two ends of the lag: reader 100
// and last op 130 make 30 seconds.
class ScriptedLastOp final : public readerapi::LastOpService {
 public:
  bool IsShutdown() const override { return shut.IsClosed(); }
  quarrogo::option::Option<Timestamp> LastOpTime() const override {
    const uint32_t t = lastT.load();
    // Zero stands for a time not known yet and gives an empty option, which a caller must tell
    // apart from a real time. The increment of a real one is fixed, as the lag tests vary the
    // seconds alone.
    if (t == 0) return {};
    return quarrogo::option::Some(Timestamp{t, 7});
  }
  base::Error Run(const vcontext::Context& ctx) override { return shut.Wait(ctx); }
  void Shutdown() override { shut.Close(); }

  std::atomic<uint32_t> lastT{0};
  va::Signal shut;
};

// A balancer checker whose initial check never ends.
class StuckBalancer final : public va::BalancerChecker {
 public:
  base::Error Run(const vcontext::Context& ctx, base::Duration) override { return done.Wait(ctx); }
  base::Error WaitForInitialCheck(const base::Context& ctx) override {
    // Closed before the wait starts, so a test that waits on this signal knows the run loop has
    // reached the balancer check before it cancels. No code closes the other signal, so the wait
    // ends through the context.
    waiting.Close();
    return never.Wait(ctx);
  }
  void CloseDone() override { done.Close(); }
  va::Signal done, never, waiting;
};

// Records the messages of failed invariant checks while alive.
class Fatals {
 public:
  Fatals() {
    // The handler records and returns, so the code under test runs on past a failed check and one
    // call can leave several messages. It captures this object, so the destructor has to remove it
    // before the list goes. The destructor sets null and not an earlier handler, so these
    // recorders must not be nested.
    tandry::invariant::SetFatalFuncForTest([this](std::string_view m) { got.emplace_back(m); });
  }
  ~Fatals() { tandry::invariant::SetFatalFuncForTest(nullptr); }
  bool Has(const std::string& part) const {
    for (const auto& g : got)
      if (g.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> got;
};

// Gives the marshalled bytes of a token document, in the form the auditor keeps and persists, so
// results can be compared byte for byte. For n = 5 the string is "821005"; adding 1000 keeps it at
// six characters for n from 0 to 8999, with a different value for each n.
inline std::vector<uint8_t> Token(int n) {
  auto b = quarro::bson::Marshal(D{{"_data", Value("82" + std::to_string(1000 + n))}});
  return *b;
}

// A bundle with token n; bad_entry adds an empty entry, which the dispatch refuses.
inline verifier::csevents::Bundle MakeBundle(int n, bool bad_entry = false) {
  // Without the bad entry the bundle has no events at all and carries just its token. Tests can so
  // follow how tokens advance without any document being hashed again.
  verifier::csevents::EventList events;
  if (bad_entry) events.push_back(nullptr);
  return verifier::csevents::Bundle(
      std::move(events),
      quarrogo::resumetoken::ResumeToken(quarro::bson::Raw(quarro::bson::SharedBytes(Token(n)))));
}

// Inserts, updates and deletes on the collections, one round every few milliseconds, until
// stopped (or after at most two minutes).
class Writer {
 public:
  Writer(std::shared_ptr<quarro::Client> client, std::vector<std::string> colls)
      : client_(std::move(client)), colls_(std::move(colls)) {
    // The thread is started in the constructor's body, when the members that the loop reads are
    // already built.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Writer() { Stop(); }
  // Returns after the round in progress has ended, so no write follows it. The joinable check lets
  // the destructor call it again after a test has stopped the writer itself.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Rounds() const { return rounds_.load(); }

 private:
  void Loop() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int32_t i = 0; !stop_ && std::chrono::steady_clock::now() < until; ++i) {
      for (const std::string& name : colls_) {
        auto coll = client_->Database("adb").Collection(name);
        const D ins{{"_id", Value(int32_t{1000 + i})}, {"v", Value(i)}};
        // Updates cycle through ids 0 to 19, the range where CreateColl puts its first documents,
        // while inserts start at 1000 and so stay clear of them. Round 25, for example, inserts
        // 1025 and sets v of document 5 to -25.
        const D upd_filter{{"_id", Value(int32_t{i % 20})}};
        const D upd{{"$set", Value(D{{"v", Value(int32_t{-i})}})}};
        // The target was inserted in round i / 2, so it exists if that insert worked. Deletes
        // happen in rounds 0, 3, 6, 9 and so on, which hit 1000, 1001, 1003, 1004; ids such as
        // 1002 and 1005 stay. Results of the writes are dropped, so a failed one does not end the
        // loop.
        const D del{{"_id", Value(int32_t{1000 + i / 2})}};
        (void)coll.InsertOne(base::Context(), base::reflect::Value::OfConst(ins));
        (void)coll.UpdateOne(base::Context(), base::reflect::Value::OfConst(upd_filter),
                             base::reflect::Value::OfConst(upd));
        if (i % 3 == 0) (void)coll.DeleteOne(base::Context(), base::reflect::Value::OfConst(del));
      }
      // Counted after the round has gone through all the collections, so a test that waits for a
      // higher count knows that each of them has had its turn.
      ++rounds_;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::shared_ptr<quarro::Client> client_;
  std::vector<std::string> colls_;
  std::atomic<bool> stop_{false};
  std::atomic<int> rounds_{0};
  std::thread thread_;
};

// A router over one shard, for the auditor's sharded paths: its client, watcher clients of it
// and the balancer switch.
struct TestRouter {
  std::unique_ptr<cfortest::StartedCluster> cluster;
  std::shared_ptr<quarro::Client> client;

  base::Error Start() {
    auto r = cfortest::Start(1);
    if (!r) return r.error();
    // The cluster is kept before the client is connected, because the client needs its address and
    // the cluster has to live as long as the client is in use.
    cluster = std::make_unique<cfortest::StartedCluster>(std::move(*r));
    auto opts = quarro::options::Client();
    opts->ApplyURI(cluster->uri);
    auto lib = quarro::Client::Connect({opts});
    if (!lib) return lib.error();
    client = *lib;
    return nullptr;
  }
  void Stop() {
    // Ends the client but leaves the cluster running until this object goes. The null check makes
    // it usable after a failed Start and for a second call.
    if (client) (void)client->Disconnect(base::Context());
    client.reset();
  }
  // The watcher shares the connected client and gets the same address in its options. Start must
  // have succeeded, since the cluster is dereferenced without a check.
  verifier::watcher::Client Watcher(quarrogo::clienttype::ClientType side) const {
    auto opts = quarro::options::Client();
    opts->ApplyURI(cluster->uri);
    return verifier::watcher::Client(client, opts, quarrogo::versions::ServerVersion(7, 0), side);
  }
  void Balancer(bool on) const {
    // The command goes straight to the router's port, not through the client. A failed assertion
    // in here leaves just this helper, so the calling test goes on.
    auto r = cfortest::Raw(
        cluster->port, "admin",
        cfortest::tc::D({{on ? "balancerStart" : "balancerStop", cfortest::tc::I(1)}}));
    ASSERT_TRUE(r) << r.error().Message();
  }
};

inline cs::Collection Rec(UUIDNamespace ns, const phase::Collection& p, int64_t attempts = 0,
                          std::vector<ignorechecker::ReasonType> reasons = {}) {
  cs::Collection c;
  c.Phase = p;
  c.Namespace = std::move(ns);
  c.HashingAttemptsCount = attempts;
  c.SkipReasons = std::move(reasons);
  // An ignored record without reasons is given the capped one. This shows up in totals: a test
  // with one capped record and one plain ignored record counts two capped collections.
  if (p == phase::Ignored && c.SkipReasons.empty())
    c.SkipReasons = {ignorechecker::CappedCollectionType};
  return c;
}

inline verifier::namespacefilter::Filter FilterOnX() {
  tandry::webserver::api::NamespaceFilterEntry e;
  e.Database = "x";
  return verifier::namespacefilter::Filter({e}, {});
}

// The UUID is fresh and nothing is created on the cluster. Use it for records that are not
// scanned, or whose scan is held by a failpoint.
inline UUIDNamespace FakeNS(std::string coll) {
  return {.DB = "adb", .Coll = std::move(coll), .UUID = UUID::New()};
}

// Holds what an auditor needs and two ways to drive it. Prepare fills in the state of a running
// loop so that the test's thread can call single operations, and StartLoop runs the real loop on a
// thread whose outcome RunResult collects. An auditor should be driven in one of the two ways,
// since both use the loop's own state.
class AuditorFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // An existing cluster is kept, so StartOwnCluster has to tear the old one down first;
    // otherwise this return would leave it in place.
    if (meta_ != nullptr) return;
    auto m = pfortest::StartMetadata();
    ASSERT_TRUE(m) << m.error().Message();
    meta_ = m->release();
  }
  // The clients' monitor threads must end before the process's static errors go.
  static void TearDownTestSuite() {
    delete meta_;
    meta_ = nullptr;
  }
  // A cluster of the test's own, for a suite whose tests each write the same collections and
  // persisted records: called before SetUp, it replaces the suite's cluster.
  static void StartOwnCluster() {
    TearDownTestSuite();
    SetUpTestSuite();
  }

  void SetUp() override {
    // A failed suite setup does not keep the tests from starting, so the pointer is checked before
    // it is used below.
    ASSERT_NE(meta_, nullptr);
    failpoints_ = quarrogo::failpoints::New(eventlog::Logger());
    settings_.Failpoints = failpoints_;
    // Short limits let an operation that keeps failing end within a test's patience. Tests that
    // need other settings change them after SetUp and before Make, which hands the settings over.
    settings_.RetryDurationLimit = settings_.LongRetryDurationLimit = std::chrono::seconds(5);
    settings_ = vsettings::New(settings_);
    auto opts = quarro::options::Client();
    opts->ApplyURI(meta_->started.uri);
    watcher_ = verifier::watcher::Client(meta_->raw, opts, quarrogo::versions::ServerVersion(7, 0),
                                         quarrogo::clienttype::Source);
  }
  void TearDown() override {
    // The order matters. Scans held by a failpoint are released first, then a loop the test left
    // running is cancelled and joined, and last the auditor is destroyed, because the run thread
    // holds a reference to it.
    failpoints_->DisableAllFailpoints();
    if (runner_.joinable()) {
      cancel_();
      runner_.join();
    }
    auditor_.reset();
  }

  vcontext::Context Ctx() {
    // The base context and its cancel function are made once, so cancel_ reaches all contexts
    // handed out. The settings are attached anew at each call and so follow later changes. Make
    // calls this first, so the run thread finds the context already made.
    if (!ctx_made_) {
      auto [c, cancel] = base::WithCancelCause(base::Context());
      base_ctx_ = c;
      cancel_ = cancel;
      ctx_made_ = true;
    }
    return vcontext::Wrap(base_ctx_).WithSettings(settings_);
  }

  Auditor& Make(quarrogo::clienttype::ClientType side = quarrogo::clienttype::Source) {
    auto a = Auditor::New(Ctx(), {.Logger = cfortest::TraceLogger(lines_),
                                  .WatcherClient = watcher_,
                                  .ClientType = side,
                                  .Settings = settings_,
                                  .BatchLimiter = limiter_,
                                  .mockClient = settings_.EnablePersistence ? meta_->raw : nullptr,
                                  .version = quarrogo::versions::ServerVersion(7, 0)});
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) std::abort();
    // The fixture owns one auditor at a time. Another Make destroys the one before, and references
    // to it must not be used afterwards.
    auditor_ = std::move(*a);
    return *auditor_;
  }

  std::shared_ptr<cs::State> Store(const std::vector<cs::Collection>& recs) {
    // The no-op client keeps the records in memory, so phase changes are not written to the
    // cluster even when the test has persistence on.
    auto s = cs::State::New(cfortest::TraceLogger(lines_),
                            std::make_shared<verifier::persistence::NoopClient>(), recs);
    EXPECT_TRUE(s) << s.error().Message();
    return *s;
  }

  // The auditor as the run loop has it, for calling its operations from the test's thread.
  void Prepare(Auditor& a, const std::vector<cs::Collection>& recs) {
    // Neither the hashing queue nor the controllers are filled here: a test inserts UUIDs itself
    // or calls the enqueue operation. The calling thread then stands in for the run loop and has
    // to take exit events with NextExit and hand them to the auditor.
    auto& sh = a.SharedForTest();
    auto& m = a.MainForTest();
    sh.collState = Store(recs);
    sh.streamReader = reader_;
    sh.hasStreamReader = true;
    sh.lastOpService = last_op_;
    sh.isInitialized = true;
    auto made = vcontext::NewErrgroup(Ctx(), eventlog::Logger());
    m.eg = std::move(made.group);
    m.egCtx = made.ctx;
    m.periodicCheckpointTimer = std::make_unique<va::loopTimer>(base::RealClock(), m.waker);
  }

  // Runs the run loop on a thread of its own.
  void StartLoop(Auditor& a, const std::vector<cs::Collection>& recs, Timestamp start = {5, 1},
                 std::shared_ptr<va::BalancerChecker> balancer = nullptr) {
    // The store is built on the test's thread, where a failed expectation shows before the loop
    // starts. The thread captures the auditor by reference, so it must outlive the loop.
    auto store = Store(recs);
    runner_ = std::thread([this, &a, store, start, balancer] {
      // A promise takes one value. A test that starts a second loop has to assign a new promise
      // first.
      run_err_.set_value(a.StartRunLoopForTest(Ctx(), store, reader_, last_op_, start, balancer));
    });
  }
  base::Error RunResult() {
    auto f = run_err_.get_future();
    // The limit of 60 seconds just records a failure; the get below still waits for the loop. Once
    // the thread is joined, the test may read the loop's own state without a race.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    base::Error err = f.get();
    runner_.join();
    return err;
  }

  // A collection of n documents on the cluster, with its UUID as the server has it.
  UUIDNamespace CreateColl(const std::string& name, int n) {
    auto coll = meta_->raw->Database("adb").Collection(name);
    std::vector<D> docs;
    for (int32_t i = 0; i < n; ++i) docs.push_back(D{{"_id", Value(i)}, {"v", Value(i)}});
    EXPECT_FALSE(coll.InsertMany(base::Context(), docs).err);
    // The server picks the UUID, so it is read back from the listing. The auditor finds
    // collections by UUID, and a made-up one would not match.
    auto specs = meta_->raw->Database("adb").ListCollectionSpecifications(
        base::Context(), base::reflect::Value::OfConst(D{{"name", Value(name)}}));
    EXPECT_TRUE(specs && specs->size() == 1 && (*specs)[0].UUID);
    quarrogo::uuid::UUID::Bytes bytes{};
    std::copy((*specs)[0].UUID->Data.begin(), (*specs)[0].UUID->Data.end(), bytes.begin());
    return {.DB = "adb", .Coll = name, .UUID = UUID(bytes)};
  }
  std::string Unique(const std::string& base) {
    // The counter is shared by the whole process and the test's name is added, so collections of
    // tests on one cluster do not collide, nor do those of several cases in one test.
    return base + std::to_string(counter_++) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  hashcontrol::HasherExitedEvent NextExit(Auditor& a) {
    // Takes the event out of the channel that the run loop would read, so it is for prepared
    // auditors and not for started ones. A timeout records a failure and gives a default event.
    auto got =
        a.MainForTest().initialHasherExited->RecvFor(base::Context(), std::chrono::seconds(30));
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : hashcontrol::HasherExitedEvent();
  }
  phase::Collection PhaseOf(Auditor& a, const UUID& u) {
    return a.SharedForTest().collState->Load(u).first.Phase;
  }
  bool WaitForLine(const std::string& msg) {
    // Polls 3000 times at 10 ms, so it gives up after about 30 seconds.
    for (int i = 0; i < 3000; ++i) {
      if (!lines_->WithMessage(msg).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static inline pfortest::Metadata* meta_ = nullptr;
  static inline int counter_ = 0;
  std::shared_ptr<cfortest::LogLines> lines_ = std::make_shared<cfortest::LogLines>();
  std::shared_ptr<quarrogo::failpoints::Manager> failpoints_;
  vsettings::Settings settings_;
  verifier::watcher::Client watcher_;
  std::shared_ptr<quarrogo::qsync::Limiter> limiter_ =
      std::make_shared<quarrogo::qsync::Limiter>(100);
  std::shared_ptr<ScriptedReader> reader_ = std::make_shared<ScriptedReader>();
  std::shared_ptr<ScriptedLastOp> last_op_ = std::make_shared<ScriptedLastOp>();
  base::Context base_ctx_;
  base::CancelFunc cancel_;
  bool ctx_made_ = false;
  std::unique_ptr<Auditor> auditor_;
  std::thread runner_;
  std::promise<base::Error> run_err_;
};

}  // namespace auditor_test
