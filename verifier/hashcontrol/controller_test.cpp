// The hash controller with its real components against an in-process test cluster: a scan end to
// end with events held back and drained, the waits before a retry on a manual clock, a scan that
// timed out under a live context, cancellation during that wait, Drop waiting for both routines,
// the namespace after a rename, a resume without a scan, and the controller numbers.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/hashcomp/hash.h"
#include "verifier/hashcontrol/controller.h"
#include "verifier/persistence/noop_client.h"

namespace verifier::hashcontrol {
namespace controller_test {

namespace fortest = clientutil::fortest;
using hashcomp::Sum;
using quarro::bson::D;
using quarro::bson::Value;

// A bound on waits for another thread that only a hang reaches, on a busy machine too.
constexpr base::Duration kHang = std::chrono::seconds(60);

class ControllerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = fortest::Start();
    ASSERT_TRUE(started) << started.error().Message();
    cluster_ = new fortest::StartedCluster(std::move(*started));
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(cluster_, nullptr);
    auto opts = quarro::options::Client();
    opts->ApplyURI(cluster_->uri);
    opts->SetMonitor(recorder_.monitor());
    opts->SetServerSelectionTimeout(kHang);
    auto client = quarro::Client::Connect({opts});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    // The client has found the server before a test begins: an operation's server selection
    // would otherwise wait on the context's clock, which may be a test's manual one.
    base::Error ping = client_->Ping(base::Context());
    ASSERT_FALSE(ping) << ping.Message();
    watcher_ = watcher::Client(client_, opts, quarrogo::versions::ServerVersion(7, 0),
                               quarrogo::clienttype::Source);
    failpoints_ = quarrogo::failpoints::New(eventlog::Logger());
    settings_.Failpoints = failpoints_;
    settings_.RetryDurationLimit = settings_.LongRetryDurationLimit = std::chrono::seconds(5);
    settings_ = vsettings::New(settings_);
  }
  void TearDown() override {
    controllers_.clear();
    if (group_) (void)group_->Wait();
    if (client_) (void)client_->Disconnect(base::Context());
  }

  // The routine group over ctx (on clock when given).
  void StartGroup(base::Clock* clock = nullptr) {
    base::Context parent = clock ? base::WithClock(base::Context(), *clock) : base::Context();
    auto [ctx, cancel] = base::WithCancelCause(parent);
    cancel_ = cancel;
    auto [group, gctx] = quarrogo::errgroup::WithContext(ctx, eventlog::Logger());
    group_ = std::move(group);
    ctx_ = gctx.Context();
  }

  Controller& Make(shared::ns::UUIDNamespace ns, int attempts = 0) {
    controllers_.push_back(New({.Logger = fortest::TraceLogger(lines_),
                                .Namespace = std::move(ns),
                                .WatcherClient = watcher_,
                                .PersistenceClient = std::make_shared<persistence::NoopClient>(),
                                .Settings = settings_,
                                .HasherExitCh = exits_,
                                .AttemptsCount = attempts,
                                .Errgroup = group_.get()}));
    return *controllers_.back();
  }

  static shared::ns::UUIDNamespace NS(std::string coll) {
    return {.DB = "db", .Coll = std::move(coll), .UUID = quarrogo::uuid::UUID::New()};
  }

  HasherExitedEvent NextExit() {
    auto got = exits_->RecvFor(base::Context(), std::chrono::seconds(30));
    EXPECT_TRUE(got && *got);
    return got && *got ? **got : HasherExitedEvent();
  }

  static fortest::StartedCluster* cluster_;
  std::shared_ptr<quarro::Client> client_;
  quarro::testing::Recorder recorder_;
  watcher::Client watcher_;
  std::shared_ptr<quarrogo::failpoints::Manager> failpoints_;
  vsettings::Settings settings_;
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  std::shared_ptr<HasherExitChannel> exits_ = std::make_shared<HasherExitChannel>(1);
  // The group reads its context's clock: the clock outlives it.
  base::ManualClock clock_;
  std::unique_ptr<quarrogo::errgroup::Group> group_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::vector<std::unique_ptr<Controller>> controllers_;
};

fortest::StartedCluster* ControllerTest::cluster_ = nullptr;

TEST_F(ControllerTest, ScanThenStreamHashingEndToEnd) {
  StartGroup();
  auto coll = client_->Database("db").Collection("e2e");
  Sum want;
  std::vector<D> docs;
  for (int32_t i = 0; i < 150; ++i) {
    D d{{"_id", Value(i)}, {"v", Value(i * 3)}};
    if (i != 7)
      want ^=
          hashcomp::HashDocument({}, quarro::bsoncore::Document(*quarro::bson::Marshal(d)))->sum;
    docs.push_back(std::move(d));
  }
  ASSERT_FALSE(coll.InsertMany(base::Context(), docs).err);
  // The collection's UUID as the server has it, so the find's collectionUUID matches.
  auto specs = client_->Database("db").ListCollectionSpecifications(
      base::Context(), base::reflect::Value::OfConst(D{{"name", Value("e2e")}}));
  ASSERT_TRUE(specs && specs->size() == 1 && (*specs)[0].UUID);
  quarrogo::uuid::UUID::Bytes bytes;
  std::copy((*specs)[0].UUID->Data.begin(), (*specs)[0].UUID->Data.end(), bytes.begin());
  shared::ns::UUIDNamespace ns{.DB = "db", .Coll = "e2e", .UUID = quarrogo::uuid::UUID(bytes)};

  // The scan waits at its failpoint until events have been handed over, so they are held back.
  failpoints_->EnableHangFailpoint("StartInitialHashing");
  Controller& c = Make(ns);
  c.StartComponents(ctx_, quarro::bson::Timestamp{1, 1});
  ASSERT_TRUE(failpoints_->WaitForFailpoint(base::Context(), "StartInitialHashing",
                                            std::chrono::seconds(30), nullptr));
  csevents::CRUDEvent del;
  del.Type = csevents::CRUDType::Delete;
  del.Key = hashcomp::Key(*quarro::bson::Marshal(D{{"_id", Value(int32_t{7})}}));
  ASSERT_FALSE(c.HandleCRUDEvent(ctx_, del));
  failpoints_->DisableFailpoint("StartInitialHashing");
  // (A disabled hang failpoint lets its waiter go.)
  const HasherExitedEvent exit = NextExit();
  EXPECT_EQ(exit.ExitCode, HasherExitCode::ExitSuccess);
  EXPECT_EQ(exit.ControllerID, c.ControllerID);
  EXPECT_EQ(exit.CollUUID, ns.UUID);
  ASSERT_FALSE(c.StartStreamHashing(ctx_));
  ASSERT_FALSE(c.Aggregator().DoCheckpoint(ctx_));
  EXPECT_EQ(c.Aggregator().DocumentCount(), 149);
  EXPECT_EQ(c.Aggregator().Checksum(), want);
  EXPECT_FALSE(c.IsFinished());
  c.FinishHashing();
  EXPECT_TRUE(c.IsFinished());
  // The scan's routine has done its work; the group counts it out once its function has returned.
  for (int i = 0; i < 3000 && !group_->RunningForTest().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(group_->RunningForTest().empty());
}

TEST_F(ControllerTest, FailedScanWaitsBeforeAskingForARetry) {
  struct Case {
    int attempts;
    base::Duration wait;
  };
  for (const Case& tc : {Case{0, std::chrono::seconds(2)}, Case{3, std::chrono::seconds(5)},
                         Case{8, std::chrono::seconds(10)}, Case{20, std::chrono::seconds(10)}}) {
    SCOPED_TRACE(tc.attempts);
    StartGroup(&clock_);
    failpoints_->EnableFailpoint("StartInitialHashing", nullptr, false, base::New("scan failed"));
    Controller& c = Make(NS("retry"), tc.attempts);
    c.StartComponents(ctx_, {});
    ASSERT_TRUE(clock_.WaitForTimers(1, kHang));
    clock_.Advance(tc.wait - std::chrono::milliseconds(1));
    auto early = exits_->TryRecv();
    EXPECT_FALSE(early && *early) << "an exit event came before the wait was over";
    clock_.Advance(std::chrono::milliseconds(1));
    const HasherExitedEvent exit = NextExit();
    EXPECT_EQ(exit.ExitCode, HasherExitCode::ExitWithRetry);
    c.Shutdown("test end");
    controllers_.clear();
    cancel_(nullptr);
    ASSERT_FALSE(group_->Wait());
    group_.reset();
  }
  failpoints_->DisableFailpoint("StartInitialHashing");
  auto sleeping =
      lines_->WithMessage("Sleeping for 2s before sending ExitWithRetry initial hasher message.");
  ASSERT_EQ(sleeping.size(), 1u);
  EXPECT_EQ(sleeping[0]["retryableErr"]["message"], "scan failed");
}

TEST_F(ControllerTest, ScanTimedOutUnderALiveContextAsksForARetry) {
  StartGroup(&clock_);
  // The server ends the scan's find on its time limit (code 50), which the client reads as a
  // deadline exceeded. A timeout counts against the budget for an unavailable server: with that
  // budget a millisecond, the scan's retry loop gives up after one wait.
  ASSERT_TRUE(fortest::FailCommand(cluster_->port, {"find"}, 1, 50));
  settings_.RetryDurationLimit = settings_.LongRetryDurationLimit = std::chrono::milliseconds(1);
  Controller& c = Make(NS("timedout"));
  c.StartComponents(ctx_, {});
  // Time moves a second at a time (the scan's own waits) until the scan has failed.
  const std::string sleeping =
      "Sleeping for 2s before sending ExitWithRetry initial hasher message.";
  for (int i = 0; i < 20 && lines_->CountMessage(sleeping) == 0 && clock_.WaitForTimers(1, kHang);
       ++i) {
    clock_.Advance(std::chrono::seconds(1));
  }
  // The scan failed while its context lives: the controller waits (at most a second of the wait
  // has passed here) before asking for a retry.
  ASSERT_EQ(lines_->CountMessage(sleeping), 1u) << "the timed-out scan was reported without a wait";
  ASSERT_TRUE(clock_.WaitForTimers(1, kHang));
  auto early = exits_->TryRecv();
  EXPECT_FALSE(early && *early) << "an exit event came before the wait was over";
  clock_.Advance(std::chrono::seconds(2));
  EXPECT_EQ(NextExit().ExitCode, HasherExitCode::ExitWithRetry);
  const auto line = lines_->WithMessage(sleeping);
  ASSERT_EQ(line.size(), 1u);
  const std::string why = line[0]["retryableErr"]["message"];
  EXPECT_NE(why.find("did not succeed after 1 attempt(s)"), std::string::npos) << why;
  EXPECT_NE(why.find("(MaxTimeMSExpired)"), std::string::npos) << why;
  c.Shutdown("test end");
}

TEST_F(ControllerTest, CancellationDuringTheRetryWaitReportsExitFromCancel) {
  StartGroup(&clock_);
  failpoints_->EnableFailpoint("StartInitialHashing", nullptr, false, base::New("scan failed"));
  Controller& c = Make(NS("cancelwait"));
  c.StartComponents(ctx_, {});
  ASSERT_TRUE(clock_.WaitForTimers(1, kHang));
  cancel_(base::New("auditor stopping"));
  // The exit queue has room, so the event of the cancelled scan gets through.
  const HasherExitedEvent exit = NextExit();
  EXPECT_EQ(exit.ExitCode, HasherExitCode::ExitFromCancel);
  EXPECT_EQ(lines_
                ->WithMessage("Context was canceled. Sending ExitFromCancel instead of "
                              "ExitWithRetry.")
                .size(),
            1u);
  failpoints_->DisableFailpoint("StartInitialHashing");
}

TEST_F(ControllerTest, DropReturnsAfterBothRoutinesEnded) {
  StartGroup();
  failpoints_->EnableHangFailpoint("StartInitialHashing");
  Controller& c = Make(NS("dropped"));
  c.StartComponents(ctx_, {});
  ASSERT_TRUE(failpoints_->WaitForFailpoint(base::Context(), "StartInitialHashing",
                                            std::chrono::seconds(30), nullptr));
  // The scan is a routine of the group; the aggregator a task of the executor.
  EXPECT_EQ(group_->RunningForTest().size(), 1u);
  c.Drop();
  // Both routines have done their work by now: the aggregator finished under the ended context,
  // and the scan reported ExitFromCancel or gave up sending it.
  EXPECT_EQ(lines_
                ->WithMessage("Finishing hash aggregation for this collection because of context "
                              "cancellation.")
                .size(),
            1u);
  auto got = exits_->TryRecv();
  if (got && *got) {
    EXPECT_EQ((*got)->ExitCode, HasherExitCode::ExitFromCancel);
  } else {
    EXPECT_EQ(lines_->WithMessage("failed to send hasher exit event; controller is shutting down.")
                  .size(),
              1u);
  }
  EXPECT_EQ(lines_->WithMessage("Canceling all components because collection was dropped.").size(),
            1u);
  failpoints_->DisableFailpoint("StartInitialHashing");
  // The aggregator ended without error: the group has nothing to report.
  cancel_(nullptr);
  EXPECT_FALSE(group_->Wait());
  group_.reset();
}

TEST_F(ControllerTest, LinesAndScanErrorsCarryTheNamespaceAfterRename) {
  StartGroup(&clock_);
  failpoints_->EnableFailpoint("ScanAndHashCollection", nullptr, false, base::New("no scan"));
  shared::ns::UUIDNamespace ns = NS("before");
  Controller& c = Make(ns);
  c.Rename({.DB = "newdb", .Coll = "after", .UUID = ns.UUID});
  c.StartComponents(ctx_, {});
  ASSERT_TRUE(clock_.WaitForTimers(1, kHang));
  auto sleeping =
      lines_->WithMessage("Sleeping for 2s before sending ExitWithRetry initial hasher message.");
  ASSERT_EQ(sleeping.size(), 1u);
  EXPECT_EQ(sleeping[0]["database"], "newdb");
  EXPECT_EQ(sleeping[0]["collection"], "after");
  EXPECT_EQ(sleeping[0]["collectionUUID"], ns.UUID.String());
  EXPECT_EQ(sleeping[0]["controllerID"], c.ControllerID.String());
  EXPECT_EQ(sleeping[0]["retryableErr"]["message"],
            "failed to scan and hash collection newdb.after: no scan");
  // Lines of the components too (the checkpoint returns after the aggregator's first turn).
  ASSERT_FALSE(c.Aggregator().DoCheckpoint(ctx_));
  auto aggregating = lines_->WithMessage("Starting hash aggregation for this collection.");
  ASSERT_EQ(aggregating.size(), 1u);
  EXPECT_EQ(aggregating[0]["collection"], "after");
  c.Shutdown("test end");
  failpoints_->DisableFailpoint("ScanAndHashCollection");
  EXPECT_EQ(lines_
                ->WithMessage("Canceling all components because shutdown was requested after "
                              "test end.")
                .size(),
            1u);
}

TEST_F(ControllerTest, ResumeStartsNoScanAndSendsNoExitEvent) {
  StartGroup();
  recorder_.Clear();
  Controller& c = Make(NS("resumed"));
  c.ResumeComponents(ctx_);
  ASSERT_FALSE(c.StartStreamHashing(ctx_));
  csevents::CRUDEvent ins;
  ins.Type = csevents::CRUDType::Insert;
  ins.Key = hashcomp::Key(*quarro::bson::Marshal(D{{"_id", Value(int32_t{1})}}));
  ins.Hash = Sum(0x42);
  ASSERT_FALSE(c.HandleCRUDEvent(ctx_, ins));
  c.FinishHashing();
  EXPECT_EQ(c.Aggregator().Checksum(), Sum(0x42));
  auto got = exits_->TryRecv();
  EXPECT_FALSE(got && *got);
  EXPECT_TRUE(recorder_.Named("find").empty());
}

TEST_F(ControllerTest, ConsecutiveControllersHaveConsecutiveIDs) {
  StartGroup();
  shared::ns::UUIDNamespace ns = NS("ids");
  Controller& a = Make(ns);
  Controller& b = Make(ns);
  EXPECT_EQ(b.ControllerID.Value(), a.ControllerID.Value() + 1);
  EXPECT_NE(a.FullID(), b.FullID());
  EXPECT_EQ(a.FullID(), ns.UUID.String() + " / " + a.ControllerID.String());
}

TEST(HasherExitCode, Text) {
  EXPECT_EQ(String(HasherExitCode::ExitSuccess), "ExitSuccess");
  EXPECT_EQ(String(HasherExitCode::ExitWithRetry), "ExitWithRetry");
  EXPECT_EQ(String(HasherExitCode::ExitFromCancel), "ExitFromCancel");
  EXPECT_EQ(String(static_cast<HasherExitCode>(5)), "HasherExitCode(5)");
}

}  // namespace controller_test
}  // namespace verifier::hashcontrol
