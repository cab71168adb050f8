// The coordinator's oplog monitor slot: which phases start a monitor and from which required time,
// the disabled flag, a second start while one is installed, and the updater that moves the
// installed monitor's required time to the oldest applied event every 120 seconds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/oplogmonitor/oplog_monitor.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tdroutinegroup/group.h"

namespace tandry {
namespace oplog_monitor_slot_test {

namespace bson = quarro::bson;
namespace phase = resumedata::phase;

// Lies before each applied time in the tests, so a monitor expected at {10, 1} can only have taken
// the stream start time.
constexpr bson::Timestamp kStreamStart{10, 1};
// Repeats the text logged by maybeStartOplogMonitor; the two must change together or the counts
// below stay at zero.
constexpr char kNotNecessary[] =
    "Not starting oplog monitor because it is not necessary in the current phase.";

// Polls for what another thread does: up to 2000 sleeps of 5 ms, so about ten seconds before it
// gives up. cond runs once more for the result, so it must be repeatable.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class OplogMonitorSlot : public coordinator_fixture::CoordinatorTest {
 protected:
  // maybeStartOplogMonitor returns before it looks at the phase when srcClient_ is null, so the
  // tests need the connection first.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Connect()); }
  void TearDown() override {
    // Comes first because a test's replacement captures a local vector by reference, and that
    // vector is gone by now.
    invariant::SetFatalFuncForTest(nullptr);
    // The monitor's loop does not end by itself while its context lives, so waiting on the group
    // before cancelling would block.
    cancel_();
    if (group_) (void)group_->Wait();
    WaitForTasks();
    CoordinatorTest::TearDown();
  }

  // Resume data in p whose CRUD streams (and the DDL stream, when given) last applied at the
  // given times; the global state's change stream start time is kStreamStart.
  void Metadata(const phase::Phase& p, const std::vector<std::optional<bson::Timestamp>>& crud,
                std::optional<bson::Timestamp> ddl = std::nullopt) {
    auto gs = std::make_shared<globalstate::GlobalState>();
    gs->ChangeStreamStartAtTs = kStreamStart;
    auto smd = coordinator_fixture::Holder("coordinator", p, gs);
    smd->CallWithWriteData([&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
      // One entry makes one CRUD stream; an absent time is a stream that has applied nothing yet.
      for (const auto& ts : crud) {
        resumedata::ChangeStreamResumeInfo info;
        info.LastEventTs = ts;
        rd->CRUDResumeInfo.push_back(info);
      }
      rd->DDLResumeInfo.LastEventTs = ddl;
    });
    td_->SetSyncedMetaData(smd);
  }

  // Starts the slot's routine in a fresh group of a cancellable child of ctx_.
  void Start(const tdcontext::C& ctx) {
    // Cancelling the child ends this run's routine and leaves ctx_ usable for the next Start.
    auto [c, cancel] = ctx.WithCancel();
    cancel_ = cancel;
    group_.emplace(tdroutinegroup::New(c, "test replication"));
    // The slot is filled before this call returns, so tests can read OplogMonitor() straight away
    // without polling.
    td_->maybeStartOplogMonitor(group_->Ctx(), *group_);
  }

  // Counts over the whole test, so a test that logs the same message repeatedly must compare with
  // an earlier count.
  size_t Count(const std::string& message) const { return lines_->WithMessage(message).size(); }

  base::CancelFunc cancel_;
  // Empty until Start builds a group, and reset between runs in a test that starts several.
  std::optional<tdroutinegroup::Group> group_;
};

TEST_F(OplogMonitorSlot, EachPhaseStartsFromItsRequiredTimeOrNotAtAll) {
  const std::optional<bson::Timestamp> none;
  struct Case {
    const phase::Phase* phase;
    std::vector<std::optional<bson::Timestamp>> crud;
    std::optional<bson::Timestamp> ddl;
    std::optional<bson::Timestamp> required;  // absent: no monitor
  };
  // In the third case {40, 2} is the oldest of {50, 1}, {40, 2} and the DDL stream's {45, 0}. In
  // the fifth no stream has applied anything, so the start falls back to the stream start time.
  const Case cases[] = {
      // Before change event application the applied times are not the history the sync needs.
      {&phase::InitializingCollectionsAndIndexes, {bson::Timestamp{50, 1}}, none, kStreamStart},
      {&phase::CollectionCopy, {bson::Timestamp{50, 1}}, none, kStreamStart},
      {&phase::WaitingToStartChangeEventApplication,
       {bson::Timestamp{50, 1}, bson::Timestamp{40, 2}},
       bson::Timestamp{45, 0},
       bson::Timestamp{40, 2}},
      {&phase::ChangeEventApplication,
       {bson::Timestamp{50, 1}},
       bson::Timestamp{40, 1},
       bson::Timestamp{40, 1}},
      {&phase::ChangeEventApplication, {none, none}, none, kStreamStart},
      {&phase::WaitingForCommitComplete, {bson::Timestamp{60, 0}}, none, bson::Timestamp{60, 0}},
      {&phase::Uninitialized, {}, none, none},
      {&phase::WaitingForIndexConstraintEnablement, {bson::Timestamp{60, 0}}, none, none},
      {&phase::CommitComplete, {}, none, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase->String());
    Metadata(*c.phase, c.crud, c.ddl);
    const size_t skipped = Count(kNotNecessary);
    Start(ctx_);
    std::shared_ptr<oplogmonitor::Monitor> m = td_->OplogMonitor();
    if (c.required) {
      ASSERT_NE(m, nullptr);
      EXPECT_EQ(m->RequiredTimestampForTest(), *c.required);
      EXPECT_THAT(group_->PendingComponentsForTest(), ::testing::Contains("oplog monitor"));
    } else {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(Count(kNotNecessary), skipped + 1);
    }
    // The order matters: cancel so that Run returns, wait to see that it returned no error, then
    // empty the slot. Run leaves the slot as it is, and the next start asserts that it is empty.
    cancel_(nullptr);
    EXPECT_FALSE(group_->Wait());
    group_.reset();
    td_->ClearOplogMonitor();
  }
}

TEST_F(OplogMonitorSlot, TheHiddenFlagDisablesTheMonitorAndItsUpdater) {
  // This phase would start a monitor without the flag, so the empty slot below is the flag's
  // doing.
  Metadata(phase::ChangeEventApplication, {bson::Timestamp{50, 1}});
  tdcontext::C disabled = ctx_.WithUpdatedHiddenFlags(
      [](hiddenflags::HiddenFlagValues& h) { h.DisableOplogMonitor = true; });
  Start(disabled);
  EXPECT_EQ(td_->OplogMonitor(), nullptr);
  EXPECT_EQ(Count("Not starting oplog monitor because it was explicitly disabled."), 1u);
  // The slot is empty here, yet no invariant fails, because the updater looks at the flag before
  // it loads the monitor.
  td_->periodicallyUpdateOplogMonitor(disabled);
  EXPECT_EQ(
      Count("Will not start updating oplog monitor timestamp because it was explicitly disabled."),
      1u);
}

TEST_F(OplogMonitorSlot, ASecondStartOrAnUpdaterWithoutAMonitorIsAnInvariantFailure) {
  std::vector<std::string> fatal;
  // This replacement returns, so the code under test carries on after a failed assertion.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal.emplace_back(msg); });
  // Must run before Start, while the slot is still empty. The updater records the failure and then
  // leaves at its null check.
  td_->periodicallyUpdateOplogMonitor(ctx_);
  Metadata(phase::CollectionCopy, {});
  Start(ctx_);
  ASSERT_NE(td_->OplogMonitor(), nullptr);
  // After the recorded failure this call goes on to install a second monitor and stop the first;
  // both routines end when TearDown cancels the group.
  td_->maybeStartOplogMonitor(group_->Ctx(), *group_);
  EXPECT_THAT(fatal,
              ::testing::ElementsAre(::testing::HasSubstr("got to CEA without an oplog monitor"),
                                     ::testing::HasSubstr("tried to start oplog monitor when "
                                                          "we already have one")));
}

TEST_F(OplogMonitorSlot, TheUpdaterMovesTheRequiredTimeEvery120SecondsUntilItsContextEnds) {
  Metadata(phase::ChangeEventApplication, {bson::Timestamp{40, 2}});
  Start(ctx_);
  std::shared_ptr<oplogmonitor::Monitor> m = td_->OplogMonitor();
  ASSERT_NE(m, nullptr);

  // Only the updater runs on this clock. The monitor was started from ctx_, so the timers counted
  // here are the updater's alone.
  base::ManualClock clock;
  auto [phase_ctx, end_phase] = tdcontext::New(base::WithClock(base::Context(), clock), {},
                                               ctx_.GetLogger(), ctx_.HiddenFlags())
                                    .WithCancel();
  td_->periodicallyUpdateOplogMonitor(phase_ctx);
  // The ticker is created inside the started task; advancing the clock before it exists would not
  // count towards its first tick.
  ASSERT_TRUE(clock.WaitForTimers(1));

  // Writes to the same metadata holder the task kept, so the next tick reads the new time.
  auto apply = [&](std::optional<bson::Timestamp> ts) {
    td_->GetSyncedMetaData()->CallWithWriteData(
        [&](resumedata::ResumeData* rd, globalstate::GlobalState*) {
          rd->CRUDResumeInfo[0].LastEventTs = ts;
        });
  };
  apply(bson::Timestamp{70, 0});
  // One second short of the interval, so the required time must still be the one from the start.
  clock.Advance(std::chrono::seconds(119));
  EXPECT_EQ(m->RequiredTimestampForTest(), (bson::Timestamp{40, 2}));
  clock.Advance(std::chrono::seconds(1));
  // The tick is handled by the task and not by Advance, so the result has to be polled for.
  EXPECT_TRUE(Eventually([&] { return m->RequiredTimestampForTest() == bson::Timestamp{70, 0}; }));

  // No applied time leaves the required time as it was; the next one moves it again.
  apply(std::nullopt);
  clock.Advance(std::chrono::seconds(120));
  // A change that must not happen cannot be polled for; the pause gives the task time to handle
  // the tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(m->RequiredTimestampForTest(), (bson::Timestamp{70, 0}));
  apply(bson::Timestamp{80, 0});
  clock.Advance(std::chrono::seconds(120));
  EXPECT_TRUE(Eventually([&] { return m->RequiredTimestampForTest() == bson::Timestamp{80, 0}; }));

  // The task ends with its context, and a cancelled context starts none.
  end_phase(nullptr);
  // Once this returns the updater has left its loop, so the 240 seconds below, two intervals long,
  // cannot move the time to {90, 0}.
  WaitForTasks();
  apply(bson::Timestamp{90, 0});
  clock.Advance(std::chrono::seconds(240));
  EXPECT_EQ(m->RequiredTimestampForTest(), (bson::Timestamp{80, 0}));
  td_->periodicallyUpdateOplogMonitor(phase_ctx);
  EXPECT_EQ(
      Count("Will not start updating oplog monitor timestamp because context has been canceled."),
      1u);
  // The first ticker is gone with its task, and the second call returned before it made one.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace oplog_monitor_slot_test
}  // namespace tandry
