// The coordinator's balancer policy against test routers: what passes and what fails the
// checks, proactive disabling at start with its record and its 15-minute wait on a manual clock,
// re-enabling at a commit that cannot be reversed, and balancing windows.

#include <thread>

#include "base/manual_clock.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/util/sharding/balancer.h"

namespace tandry {
namespace balancer_policy_test {

namespace bson = quarro::bson;
namespace nf = namespacefilter;
namespace sh = util::sharding;
namespace phase = resumedata::phase;
using bson::D;
using coordinator_fixture::CoordinatorTest;
using coordinator_fixture::Holder;
using coordinator_fixture::Json;
using coordinator_fixture::Side;

// Only db.c: the filter the start request would give.
std::shared_ptr<nf::Filter> FilterOnDbC() {
  nf::Table include = {
      nf::TableEntry{nf::RegexOrString::String("db"),
                     std::vector<nf::RegexOrString>{nf::RegexOrString::String("c")}}};
  return std::make_shared<nf::Filter>(include, std::nullopt);
}

// Two sharded test clusters and one coordinator, td_. Tests of the plain checks call ShardedBoth
// and use ctx_. Tests of the long wait call SetUpClock, which calls ShardedBoth itself and adds
// clocked_, a context on the manual clock; the wait then runs on a second thread while the test
// thread advances clock_.
class BalancerPolicy : public CoordinatorTest {
 protected:
  // Both sides' routers, db.c sharded on each; migrations allowed unless said otherwise.
  void ShardedBoth(bool src_migrations = true) {
    ASSERT_NO_FATAL_FAILURE(ConnectRecorded(true, true));
    for (const Side* s : {&src_, &dst_}) {
      Run(*s, "admin", D{{"shardCollection", "db.c"}, {"key", D{{"_id", int32_t{1}}}}});
    }
    if (!src_migrations) {
      // The source's balancer stays on and db.c alone forbids migrations, so a check with the
      // filter passes and one without it fails.
      Run(src_, "admin", D{{"setAllowMigrations", "db.c"}, {"allowMigrations", false}});
    }
    auto gs = std::make_shared<globalstate::GlobalState>();
    // Matches the first argument of Holder below, which makes td_ the coordinator.
    // AFollowerLeavesTheBalancersAlone puts another name here to get a follower.
    gs->Coordinator = "coordinator";
    td_->SetSyncedMetaData(Holder("coordinator", phase::InitializingCollectionsAndIndexes, gs));
  }
  std::string Mode(const Side& s) {
    return Run(s, "admin", D{{"balancerStatus", int32_t{1}}}).Get("mode")->str;
  }
  // Reads through ctx_ rather than clocked_, so it does not depend on the manual clock while the
  // wait is in progress.
  std::vector<std::string> Records() {
    auto [types, err] = sh::GetProactivelyDisabledBalancerClientTypes(ctx_, *td_->GetDstClient());
    EXPECT_FALSE(err) << err.Message();
    std::vector<std::string> out;
    for (const auto& t : types) out.push_back(t.String());
    return out;
  }

  // --- Proactive disabling on a manual clock ---
  void SetUpClock() {
    ASSERT_NO_FATAL_FAILURE(ShardedBoth());
    auto [cctx, cancel] =
        tdcontext::New(base::WithClock(base::Context(), clock_), {},
                       shared::logger::NewLogger(lines_, eventlog::TraceLevel), hidden_)
            .WithCancel();
    clocked_ = std::make_unique<tdcontext::C>(cctx);
    cancel_ = cancel;
    // The remaining time in the log is computed from GetTimeNow, while the timers run on the
    // context's clock. Both must be clock_, or Ticks would not find the texts it looks for.
    td_->GetTimeNow = [this] { return clock_.Now(); };
  }
  // Counts exact texts on the 30-second grid from 15m0s down to 0s: after two ticks it finds
  // 14m30s and 14m0s and returns 2. A remaining time off that grid is not counted.
  size_t Ticks() {
    size_t n = 0;
    for (int s = 0; s <= 900; s += 30) {
      n += lines_
               ->WithMessage("Waiting after disabling balancer(s). Time remaining: " +
                             base::FormatDuration(std::chrono::seconds(900 - s)))
               .size();
    }
    return n;
  }
  // Advances 30 seconds and waits (bounded, in real time) until the waiting task logged one more
  // tick.
  void AdvanceOneTick() {
    // Read before the advance, since the tick may be logged at once. Steps go one at a time
    // because the task reads the clock when it handles a tick, and a further advance before that
    // would change the logged time. If no tick comes within about 5 seconds this returns quietly,
    // and the caller's count shows it.
    const size_t before = Ticks();
    clock_.Advance(std::chrono::seconds(30));
    for (int i = 0; i < 500 && Ticks() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // True once the 15-minute wait has logged its start and armed its ticker and timer.
  bool WaitBegun() {
    const std::string begun =
        "Waiting for 15m0s after disabling balancer(s) to ensure no chunk migrations occur while "
        "tandry is running.";
    for (int i = 0; i < 1000 && lines_->WithMessage(begun).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The start line is logged before the ticker and the timer are created, so the line alone is
    // not enough: an advance made before they are armed would not count towards the wait.
    return !lines_->WithMessage(begun).empty() && clock_.WaitForTimers(2);
  }

  // Ends a waiting thread when a test stops early, so that no thread outlives it.
  struct JoinOnExit {
    // Must be declared after the thread it refers to. It is then destroyed first and joins before
    // the destructor of std::thread, which terminates the process if the thread is still joinable.
    // The cancellation ends the wait, since nobody advances the clock any more.
    std::function<void(base::Error)> cancel;
    std::thread& t;
    ~JoinOnExit() {
      if (!t.joinable()) return;
      cancel(base::New("test ended"));
      t.join();
    }
  };

  // Declared before clocked_, so it is destroyed after the context that runs on it.
  base::ManualClock clock_;
  std::unique_ptr<tdcontext::C> clocked_;
  std::function<void(base::Error)> cancel_;
};

// Replica sets are not sharded, so the check ends before it asks for the balancer's state.
TEST_F(BalancerPolicy, ReplicaSetsPassWithoutAStatusCommand) {
  ASSERT_NO_FATAL_FAILURE(ConnectRecorded());
  EXPECT_FALSE(
      td_->EnsureBothBalancersAreOffForShardedClusters(ctx_, nullptr, false, std::nullopt));
  EXPECT_FALSE(td_->EnsureNoBalancingWindowsConfigured(ctx_));
  EXPECT_TRUE(Sent("balancerStatus").empty());
}

// Both balancers run in both rows. In the first, either side would fail, and the error is the
// destination's because it is checked first. In the second, the source would pass, as db.c forbids
// migrations there, but the filter is not applied to the destination without ignored pre-existing
// data.
TEST_F(BalancerPolicy, WhatTheChecksOfASyncInProgressAccept) {
  struct Case {
    std::string name;
    bool src_migrations;
    bool with_filter;
    bool ignore_pre_existing;
    std::string want_prefix;  // empty: passes
    std::string want_type;
  };
  const std::vector<Case> cases = {
      {"source on without a filter", true, false, true,
       "failed to confirm that the destination\u2019s shard balancer", ""},
      {"destination on, filter ignored without pre-existing data", false, true, false,
       "failed to confirm that the destination\u2019s shard balancer does not affect migrated "
       "collections: detected unsupported balancer status: the destination cluster's balancer is "
       "turned on.",
       "sharding.DestinationBalancerOnError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ShardedBoth(c.src_migrations));
    auto filter = c.with_filter ? FilterOnDbC() : nullptr;
    LabeledError err = td_->EnsureBothBalancersAreOffForShardedClusters(
        ctx_, filter.get(), c.ignore_pre_existing, std::nullopt);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(c.want_prefix)) << err.Message();
    EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kNonTransientError));
    EXPECT_TRUE(sh::IsBalancerEnabledError(err));
    // The next ShardedBoth connects afresh, so the fixture is taken down by hand here. The
    // framework's own call to TearDown covers the connection made after the loop.
    TearDown();
  }

  // The destination's balancer off: a source whose filtered collections forbid migrations
  // passes, one without a filter does not.
  ASSERT_NO_FATAL_FAILURE(ShardedBoth(false));
  Run(dst_, "admin", D{{"balancerStop", int32_t{1}}});
  auto filter = FilterOnDbC();
  EXPECT_FALSE(
      td_->EnsureBothBalancersAreOffForShardedClusters(ctx_, filter.get(), false, std::nullopt));
  LabeledError err =
      td_->EnsureBothBalancersAreOffForShardedClusters(ctx_, nullptr, false, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Message().starts_with("failed to confirm that the source\u2019s shard balancer "
                                "does not affect migrated collections: detected "
                                "unsupported balancer status: the source cluster's "
                                "balancer is turned on and there is no namespace filter."))
      << err.Message();
  EXPECT_NE(nullptr, base::As<sh::SourceBalancerOnWithoutNamespaceFilterError>(err.ToError()));
}

TEST_F(BalancerPolicy, ProactiveDisablingRecordsStopsAndWaitsFifteenMinutes) {
  ASSERT_NO_FATAL_FAILURE(SetUpClock());
  auto filter = FilterOnDbC();
  LabeledError result;
  std::atomic<bool> done{false};
  // The call blocks until the clock has moved 15 minutes, so it needs its own thread. result is
  // read after the join; done is atomic because it is read while the thread runs.
  std::thread t([&] {
    result = td_->maybeDisableBalancers(*clocked_, filter.get(), false, std::nullopt);
    done = true;
  });
  JoinOnExit join{cancel_, t};
  ASSERT_TRUE(WaitBegun());
  // Both were recorded, source first, and stopped before the wait began.
  EXPECT_EQ((std::vector<std::string>{"source", "destination"}), Records());
  EXPECT_EQ("off", Mode(src_));
  EXPECT_EQ("off", Mode(dst_));
  EXPECT_EQ(1u,
            lines_
                ->WithMessage("Waiting for 15m0s after disabling balancer(s) to ensure no chunk "
                              "migrations occur while tandry is running.")
                .size());
  // Twenty-nine steps of 30s make 870s of the 900s: the logged times run from 14m30s down to 30s,
  // and the wait is not over yet.
  for (int i = 0; i < 29; ++i) AdvanceOneTick();
  EXPECT_EQ(29u, Ticks());
  EXPECT_EQ(
      1u,
      lines_->WithMessage("Waiting after disabling balancer(s). Time remaining: 14m30s").size());
  EXPECT_FALSE(done.load());
  // A plain advance instead of AdvanceOneTick: the timer falls due together with the thirtieth
  // tick and may end the loop before that tick is logged.
  clock_.Advance(std::chrono::seconds(30));
  t.join();
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(1u, lines_
                    ->WithMessage("Done waiting to ensure in-flight chunk migrations have "
                                  "completed; continuing migration.")
                    .size());
}

TEST_F(BalancerPolicy, TheContextsEndCutsTheWaitShort) {
  ASSERT_NO_FATAL_FAILURE(SetUpClock());
  auto filter = FilterOnDbC();
  LabeledError result;
  std::thread t(
      [&] { result = td_->maybeDisableBalancers(*clocked_, filter.get(), false, std::nullopt); });
  JoinOnExit join{cancel_, t};
  ASSERT_TRUE(WaitBegun());
  // The clock has not moved, so the wait can end through this cancellation alone.
  cancel_(base::New("operator stopped the start"));
  t.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(base::Is(result.ToError(), base::ErrCanceled)) << result.Message();
}

TEST_F(BalancerPolicy, AFollowerLeavesTheBalancersAlone) {
  ASSERT_NO_FATAL_FAILURE(SetUpClock());
  auto gs = std::make_shared<globalstate::GlobalState>();
  gs->Coordinator = "another";
  td_->SetSyncedMetaData(Holder("coordinator", phase::InitializingCollectionsAndIndexes, gs));
  // Runs on the test thread with nobody to advance the clock, so it would hang if a follower went
  // on to the wait.
  EXPECT_FALSE(td_->maybeDisableBalancers(*clocked_, nullptr, false, std::nullopt));
  EXPECT_EQ("full", Mode(src_));
  // Mode has just sent a balancerStatus through Run, so this relies on Sent not listing the
  // commands that Run sends.
  EXPECT_TRUE(Sent("balancerStatus").empty());
}

TEST_F(BalancerPolicy, ReenablingAtCommitFollowsTheRecord) {
  ASSERT_NO_FATAL_FAILURE(ShardedBoth());
  // The records and the stopped balancers are set up by hand, as a start would leave them, which
  // spares this test the long wait.
  ASSERT_FALSE(
      sh::CreateProactivelyDisabledBalancersCollection(ctx_, td_->Retryer(), *td_->GetDstClient()));
  for (const auto& t : {quarrogo::clienttype::Source, quarrogo::clienttype::Destination}) {
    ASSERT_FALSE(sh::PersistProactivelyDisabledBalancerMetadata(ctx_, td_->Retryer(), t,
                                                                *td_->GetDstClient()));
  }
  for (const Side* s : {&src_, &dst_}) Run(*s, "admin", D{{"balancerStop", int32_t{1}}});

  // A reversible sync leaves them stopped.
  ASSERT_FALSE(td_->maybeReenableBalancers(ctx_, true));
  EXPECT_EQ("off", Mode(src_));
  EXPECT_TRUE(Sent("balancerStart").empty());

  // The first failure ends the re-enabling: the destination is not tried.
  Run(src_, "admin",
      D{{"configureFailPoint", "failCommand"},
        {"mode", D{{"times", int32_t{1}}}},
        {"data", D{{"failCommands", bson::A{"balancerStart"}}, {"errorCode", int32_t{8}}}}});
  // The fail point fails one balancerStart and is then spent. A second attempt would succeed, so
  // the expected error also shows that Retryer does not repeat this one.
  LabeledError err = td_->maybeReenableBalancers(ctx_, false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed to re-enable source balancer: ")) << err.Message();
  EXPECT_EQ("off", Mode(dst_));

  // The records are still there, so this call begins with the source again and now reaches the
  // destination too.
  ASSERT_FALSE(td_->maybeReenableBalancers(ctx_, false));
  EXPECT_EQ("full", Mode(src_));
  EXPECT_EQ("full", Mode(dst_));
  EXPECT_EQ((std::vector<std::string>{"source", "destination"}), Records()) << "records stay";
}

TEST_F(BalancerPolicy, BalancingWindows) {
  struct Case {
    bool src_window, dst_window;
    std::string want;
  };
  const std::string tail =
      "; Please ensure there is no balancing window configured on either cluster before running "
      "tandry again";
  const std::vector<Case> cases = {
      {false, false, ""},
      {true, true, "balancing window is configured on the source and destination clusters" + tail},
      {false, true, "balancing window is configured on the destination cluster" + tail},
  };
  ASSERT_NO_FATAL_FAILURE(ShardedBoth());
  // The rows share one pair of clusters, so a row sets or unsets the window on both sides and
  // inherits nothing from the row before. The upsert creates the settings document where it is
  // missing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    for (auto [side, on] :
         {std::pair<const Side*, bool>{&src_, c.src_window}, {&dst_, c.dst_window}}) {
      D update = on ? D{{"$set", D{{"activeWindow", D{{"start", "01:00"}, {"stop", "02:00"}}}}}}
                    : D{{"$unset", D{{"activeWindow", ""}}}};
      Run(*side, "config",
          D{{"update", "settings"},
            {"updates",
             bson::A{D{{"q", D{{"_id", "balancer"}}}, {"u", update}, {"upsert", true}}}}});
    }
    LabeledError err = td_->EnsureNoBalancingWindowsConfigured(ctx_);
    EXPECT_EQ(c.want, err ? err.Message() : "");
  }
}

}  // namespace balancer_policy_test
}  // namespace tandry
