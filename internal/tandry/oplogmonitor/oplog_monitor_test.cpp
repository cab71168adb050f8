// The oplog window monitor against the in-process test cluster, whose change history keeps a
// window of cluster time that follows a wall clock the test owns: the estimate's table walk, the
// two lost-history codes, rollover, an outage at the required time, and Run's timing on a manual
// clock.

#include "internal/tandry/oplogmonitor/oplog_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/manual_clock.h"
#include "internal/tandry/tdcontext/test_support_test.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/label.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace tandry::oplogmonitor {
namespace oplog_monitor_test {

namespace tc = testcluster;
namespace bson = quarro::bson;
namespace le = shared::labelederror;

// Even the longest probe, 72 hours or 259,200 seconds before this, stays well above zero, so the
// cut-off at the epoch plays no part in the cluster tests.
constexpr uint32_t kWallStart = 1'700'000'000;

// Both limits are one second, so a failure that does not clear comes back to the test as an error
// instead of holding it up.
retry::Settings Quick() {
  retry::Settings s;
  s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(1);
  s.useQuickRetryingForTest = true;
  return s;
}

// Polls in real time, because the routine under test runs on its own thread and the manual clock
// says nothing about its progress. It allows 2000 pauses of 5 ms, about ten seconds, and asks once
// more at the end so that a change during the last pause still counts.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// A one-member set whose history keeps window_seconds of cluster time on the test's wall.
class OplogMonitorTest : public ::testing::Test {
 protected:
  // May be called several times in one test, as the table test does. The fatal assertions return
  // only from this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Start(uint32_t window_seconds, bool lost_as_capped = false) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    o.server.history.window_seconds = window_seconds;
    o.server.history_lost_as_capped = lost_as_capped;
    // The callback reads wall_ each time it is called, so adding to wall_ moves the cluster's time
    // without a restart.
    o.wall_seconds = [this] { return wall_.load(); };
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/?replicaSet=rs");
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client) << client.error().Message();
    client_ = std::move(*client);
    const quarrogo::versions::ServerVersion v{7, 0};
    src_ = util::dbtypes::NewSourceClient(
        {client_, co, v, util::dbtypes::CreatePerClientVersionFlags(v), {}});
  }
  // The table test also calls this after each row, so its last client gets another Disconnect from
  // the framework; the result is dropped. client_ is still null when Start failed before
  // connecting.
  void TearDown() override {
    if (client_) (void)client_->Disconnect(base::Context());
  }

  // Each command goes over its own raw connection to the member, apart from the client the monitor
  // uses. Failures are non-fatal checks and yield an empty document, since a fatal assertion
  // cannot be used in a function that returns a value.
  tc::Document Command(const std::string& db, tc::Document cmd) {
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    EXPECT_TRUE(raw);
    if (!raw) return {};
    auto r = raw->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : tc::Document();
  }
  // Inserts a document and returns the write's cluster time.
  bson::Timestamp Write() {
    tc::Document reply = Command(
        "db",
        tc::D({{"insert", tc::S("c")}, {"documents", tc::Arr({tc::Obj({{"x", tc::I(1)}})})}}));
    const tc::Value* t = reply.Get("operationTime");
    EXPECT_TRUE(t);
    if (!t) return {};
    // The cluster time arrives as one 64-bit number with the seconds in the upper half and the
    // increment in the lower: (100 << 32) | 3 becomes {100, 3}.
    const auto bits = static_cast<uint64_t>(t->num);
    return {static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits & 0xffffffff)};
  }
  // A write every 15 minutes of wall time for `hours`, then the required time: the history holds
  // entries across its whole window.
  bson::Timestamp History(int hours) {
    // Four writes an hour, 900 seconds apart: 100 hours make 400 writes and move the wall by
    // 360,000 seconds. The final write is made after the last move, so the time returned is at the
    // end of the history.
    for (int q = 0; q < 4 * hours; ++q) {
      Write();
      wall_ += 900;
    }
    return Write();
  }
  // Opening a change stream is an aggregate command, so this makes probes fail. The mode decides
  // which ones: {times: 1} refuses just the next one, while {skip: 6} lets six through and refuses
  // those after them until it is switched off.
  void FailAggregate(tc::Document mode, int code) {
    Command("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                            {"mode", tc::Value::Doc(std::move(mode))},
                            {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("aggregate")})},
                                              {"errorCode", tc::I(code)}})}}));
  }
  std::shared_ptr<Monitor> NewMonitor(bson::Timestamp required) {
    return New({.Client = src_, .RetrySettings = Quick(), .RequiredStartTs = required});
  }

  // The order of these members matters. ctx_ is built from root_'s logger, and cluster_ must be
  // destroyed before wall_, which its clock callback reads.
  std::atomic<uint32_t> wall_{kWallStart};
  tdcontext::testing::RootFixture root_;
  tdcontext::C ctx_ = tdcontext::New(base::Context(), {}, root_.logger,
                                     std::make_shared<const tdcontext::HiddenFlagValues>());
  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<quarro::Client> client_;
  std::shared_ptr<const util::dbtypes::SourceClient> src_;
};

TEST(TimeRemaining, TextAndThreshold) {
  struct Case {
    double hours;
    const char* text;
    bool below_two;
  };
  // 71.9 shows that hours are truncated and not rounded, and 2 shows that the threshold is strict.
  // 72 reads as "more than" because it is the table's last entry, so the real figure may be
  // larger.
  const Case cases[] = {
      {-1, "not yet checked", false}, {0, "less than 15 minutes", true},
      {0.25, "15 minutes", true},     {0.5, "30 minutes", true},
      {0.75, "45 minutes", true},     {1, "1 hour", true},
      {2, "2 hours", false},          {35, "35 hours", false},
      {71.9, "71 hours", false},      {72, "more than 72 hours", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hours);
    EXPECT_EQ(TimeRemaining{c.hours}.String(), c.text);
    EXPECT_EQ(TimeRemaining{c.hours}.LessThan(2.0), c.below_two);
  }
  EXPECT_FALSE(TimeRemaining{}.LessThan(1e9)) << "not yet checked is never below a threshold";
}

TEST(TimesToCheck, SeventySixValuesAndTheProbeTimes) {
  const std::vector<double>& t = TimesToCheck();
  // Four entries below one hour plus 72 whole hours. A whole hour n therefore sits at index n + 3,
  // which gives 35 at index 38 and 72 at index 75.
  ASSERT_EQ(t.size(), 76u);
  EXPECT_EQ(t[0], 0);
  EXPECT_EQ(t[3], 0.75);
  EXPECT_EQ(t[4], 1);
  EXPECT_EQ(t[38], 35) << "the first probe of a check";
  EXPECT_EQ(t[75], 72);

  tdcontext::testing::RootFixture root;
  // The increment is 9 so that the expected 1 proves it is replaced and not carried over.
  const bson::Timestamp r{kWallStart, 9};
  EXPECT_EQ(hoursBeforeStart(root.root, r, 0), (bson::Timestamp{kWallStart, 1}));
  EXPECT_EQ(hoursBeforeStart(root.root, r, 0.25), (bson::Timestamp{kWallStart - 900, 1}));
  EXPECT_EQ(hoursBeforeStart(root.root, r, 35), (bson::Timestamp{kWallStart - 35 * 3600, 1}));
  // Before the epoch: the earliest time, never one wrapped into the future.
  EXPECT_EQ(hoursBeforeStart(root.root, bson::Timestamp{100, 1}, 1), (bson::Timestamp{0, 1}));
}

TEST_F(OplogMonitorTest, TheEstimateIsTheLargestProbeStillInTheWindow) {
  struct Case {
    const char* name;
    uint32_t window_seconds;
    bool capped;
    double hours;
  };
  // Each result is the largest table entry that fits in the window. Fifty minutes is 3000 seconds:
  // 0.75 hours (2700) fits and 1 hour (3600) does not. 9000 seconds holds 2 hours (7200) but not 3
  // (10,800), and the table has nothing between them.
  const Case cases[] = {
      {"a window of days", 100 * 3600, false, 72},
      {"ten minutes", 600, false, 0},
      {"fifty minutes", 50 * 60, false, 0.75},
      {"two and a half hours", 9000, false, 2},
      {"two and a half hours, lost as capped", 9000, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // History moved the wall in the previous row, so it goes back before the new cluster starts.
    wall_ = kWallStart;
    ASSERT_NO_FATAL_FAILURE(Start(c.window_seconds, c.capped));
    const bson::Timestamp required = History(100);  // the sync has been running for days
    auto [estimate, err] = NewMonitor(required)->checkOplogWindow(ctx_);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(estimate.Hours, c.hours);
    // Disconnects this row's client while its cluster is still there; the next Start replaces
    // both.
    TearDown();
  }
  // Entry 38 of 76 is the middle of the table, so the first message logged shows that the search
  // does not begin at an end.
  EXPECT_EQ(
      root_.writer->WithMessage("Attempting to open change stream to check for oplog rollover.")
          .front()["deltaHours"],
      35.0);
}

TEST_F(OplogMonitorTest, LostRequiredHistoryIsARolloverUnlessTheZeroProbeLiesBeforeIt) {
  ASSERT_NO_FATAL_FAILURE(Start(3600));
  const bson::Timestamp written = Write();
  // Two hours pass in a window of one hour, which leaves the first write outside it. The next
  // write gives the history an entry at the new time.
  wall_ += 2 * 3600;
  Write();

  // The required time itself (increment 1) can no longer be read.
  auto [estimate, err] = NewMonitor({written.T, 1})->checkOplogWindow(ctx_);
  ASSERT_TRUE(err);
  const RolloverError* rollover = base::As<RolloverError>(err);
  ASSERT_NE(rollover, nullptr) << err.Message();
  EXPECT_EQ(err.Message(),
            base::Sprintf("required oplog time ({T:%d I:1}) is no longer available", written.T));
  EXPECT_TRUE(err.Labels().Contains(kOplogRollover));
  EXPECT_TRUE(err.Labels().Contains(le::kNonTransientError));

  // With a larger increment the 0-hour probe is earlier than the required time: lost history
  // there only says that no time is left.
  auto [later, later_err] = NewMonitor({written.T, 2})->checkOplogWindow(ctx_);
  ASSERT_FALSE(later_err) << later_err.Message();
  // hoursBeforeStart sets the increment to 1, so the probe is made at {T, 1}, one step below the
  // required {T, 2}. The result is an estimate of 0, not an error.
  EXPECT_EQ(later.Hours, 0);
}

TEST_F(OplogMonitorTest, AnOutageIsAFailedCheckNotARollover) {
  ASSERT_NO_FATAL_FAILURE(Start(600));
  const bson::Timestamp required = History(2);
  // Before the required time: a non-transient refusal fails the check.
  FailAggregate(tc::D({{"times", tc::I(1)}}), 8000);
  auto [e1, refused] = NewMonitor(required)->checkOplogWindow(ctx_);
  // The fail point refuses a single aggregate, so a retry would have succeeded. An error here
  // shows that the refusal was neither retried nor taken for lost history.
  ASSERT_TRUE(refused);
  EXPECT_EQ(base::As<RolloverError>(refused), nullptr) << refused.Message();
  EXPECT_TRUE(quarrogo::quarroext::ErrorHasCode(refused, quarrogo::quarroext::ErrorCode(8000)));

  // Six probes before the required time find lost history; the seventh, at the required time,
  // meets a server that keeps shutting down until the retry budget is spent.
  FailAggregate(tc::D({{"skip", tc::I(6)}}), 91);
  // Index 38 halved with truncation goes to 19, 9, 4, 2, 1 and then 0, so skipping six aggregates
  // puts the failure on the required time.
  auto [e2, outage] = NewMonitor(required)->checkOplogWindow(ctx_);
  // The skip mode does not run out by itself as {times: 1} does, so it has to be switched off.
  Command("admin", tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}}));
  ASSERT_TRUE(outage);
  EXPECT_EQ(base::As<RolloverError>(outage), nullptr) << outage.Message();
  EXPECT_FALSE(outage.Labels().Contains(kOplogRollover));
}

TEST_F(OplogMonitorTest, RunChecksAfterFifteenSecondsThenEveryFiveMinutes) {
  ASSERT_NO_FATAL_FAILURE(Start(9000));
  const bson::Timestamp required = History(4);
  std::shared_ptr<Monitor> m = NewMonitor(required);
  auto [ctx, cancel] = root_.root.WithCancel();
  // A plain variable that the routine writes; it may be read only after join.
  LabeledError result;
  std::atomic<bool> ended{false};
  std::thread routine([&, c = ctx] {
    result = m->Run(c);
    ended = true;
  });
  const std::string probe = "Attempting to open change stream to check for oplog rollover.";
  // Waits until Run has set its timer. Advancing the clock earlier would leave the timer counting
  // from the later time.
  ASSERT_TRUE(Eventually([&] { return root_.clock.PendingTimers() >= 1; }));
  EXPECT_EQ(m->OplogTimeRemaining().Hours, -1);
  EXPECT_EQ(m->OplogTimeRemaining().String(), "not yet checked");
  root_.clock.Advance(std::chrono::seconds(14));
  EXPECT_TRUE(root_.writer->WithMessage(probe).empty());
  root_.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return m->OplogTimeRemaining().Hours == 2; }));
  EXPECT_EQ(m->OplogTimeRemaining().String(), "2 hours");
  const size_t probes = root_.writer->WithMessage(probe).size();
  // A binary search over 76 entries needs at most seven probes, since 2^7 is 128.
  EXPECT_LE(probes, 7u);

  // The next check waits 300 s from the end of this one, and probes from the moved required time.
  m->SetRequiredTimestamp({required.T - 3600, required.I});
  // Once the estimate is stored, the only timer left is the monitor's own.
  ASSERT_TRUE(Eventually([&] { return root_.clock.PendingTimers() == 1; }));
  // 299 seconds is one short of tickInterval, so no probe may be logged until the next second is
  // added.
  root_.clock.Advance(std::chrono::seconds(299));
  EXPECT_EQ(root_.writer->WithMessage(probe).size(), probes);
  root_.clock.Advance(std::chrono::seconds(1));
  // Moving the required time back 3600 seconds leaves 5400 of the 9000-second window. One hour
  // fits and two (7200) do not, so the change from 2 to 1 proves that the new time was used.
  ASSERT_TRUE(Eventually([&] { return m->OplogTimeRemaining().Hours == 1; }));
  EXPECT_EQ(m->OplogTimeRemaining().String(), "1 hour");

  m->Stop();
  // The second call must do nothing; the single shutdown message checked below belongs to the
  // first.
  m->Stop();
  routine.join();
  EXPECT_FALSE(result);
  EXPECT_EQ(
      root_.writer->WithMessage("Oplog monitor shutting down because it was explicitly stopped.")
          .size(),
      1u);
  cancel(base::New("test ended"));
}

TEST_F(OplogMonitorTest, StopOrCancelEndsAWaitWithoutACheck) {
  ASSERT_NO_FATAL_FAILURE(Start(3600));
  const bson::Timestamp required = Write();
  {
    std::shared_ptr<Monitor> m = NewMonitor(required);
    // The signal stays raised, so Run can be called on this thread and returns without the clock
    // moving.
    m->Stop();  // before Run starts
    EXPECT_FALSE(m->Run(root_.root));
  }
  {
    std::shared_ptr<Monitor> m = NewMonitor(required);
    auto [ctx, cancel] = root_.root.WithCancel();
    std::thread routine([&, c = ctx] { EXPECT_FALSE(m->Run(c)); });
    // Makes sure that the cancel interrupts a wait already begun, not a Run that has yet to start.
    ASSERT_TRUE(Eventually([&] { return root_.clock.PendingTimers() >= 1; }));
    cancel(base::New("paused"));
    routine.join();
  }
  // Just one message, because the first monitor ended through Stop and logged the other text.
  EXPECT_EQ(
      root_.writer->WithMessage("Oplog monitor shutting down because context was canceled.").size(),
      1u);
  EXPECT_TRUE(
      root_.writer->WithMessage("Attempting to open change stream to check for oplog rollover.")
          .empty());
}

TEST_F(OplogMonitorTest, RunEndsWithTheRollover) {
  ASSERT_NO_FATAL_FAILURE(Start(3600));
  const bson::Timestamp written = Write();
  wall_ += 2 * 3600;
  Write();
  // Increment 1 makes the 0-hour probe equal to the required time, which is what turns lost
  // history into a rollover.
  std::shared_ptr<Monitor> m = NewMonitor({written.T, 1});
  LabeledError result;
  std::thread routine([&] { result = m->Run(root_.root); });
  ASSERT_TRUE(Eventually([&] { return root_.clock.PendingTimers() >= 1; }));
  root_.clock.Advance(initialTickTime);
  // Nobody calls Stop or cancels here: join returns only because Run ends by itself.
  routine.join();
  ASSERT_TRUE(result);
  EXPECT_NE(base::As<RolloverError>(result), nullptr) << result.Message();
  EXPECT_EQ(m->OplogTimeRemaining().Hours, -1) << "a rollover stores no estimate";
}

}  // namespace oplog_monitor_test
}  // namespace tandry::oplogmonitor
