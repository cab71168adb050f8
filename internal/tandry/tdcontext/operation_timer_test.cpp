/*
 * Exercises the timers made by C::NewOperationTimer against a manual clock, so every duration and
 * due time below is exact rather than approximate. A test starts a timer from a context, moves
 * time with clock.Advance, stops or destroys the timer, then reads the statistics held by root or
 * the log lines captured by writer. Checks made straight after an Advance rely on due warnings
 * having been logged by the time it returns. GoogleTest builds a new fixture for each test, so
 * counts start at zero.
 */
#include "internal/tandry/tdcontext/operation_timer.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/tdcontext/test_support_test.h"

namespace tandry::tdcontext {
namespace operation_timer_test {

using std::chrono::seconds;

class OperationTimerTest : public ::testing::Test, protected testing::RootFixture {
 protected:
  std::vector<nlohmann::json> Warnings() const {
    return writer->WithMessage(std::string(kSlowOperationMessage));
  }
  // Adds up the statistics of the seven kinds plus the destination write command latency, which no
  // kind in these tests feeds. Comparing the sum with the expected count exposes a record that
  // landed in the wrong statistic.
  int64_t TotalOperations() const {
    const OpTimeStats& s = *root.GetOpTimeStats();
    int64_t n = 0;
    for (const OpTimeStat* stat :
         {&s.CollectionCopySourceReadOpTimeStats, &s.CollectionCopyDestinationWriteOpTimeStats,
          &s.CEASourceReadOpTimeStats, &s.CEADestinationWriteOpTimeStats,
          &s.HotDocStatesReadOpTimeStats, &s.HotDocRefetchOpTimeStats, &s.HotDocApplyOpTimeStats,
          &s.DestinationWriteCommandLatencyOpTimeStats}) {
      n += stat->NumOperations();
    }
    return n;
  }
};

TEST_F(OperationTimerTest, NoKindTimesNothing) {
  std::unique_ptr<OperationTimer> timer = root.NewOperationTimer();
  // 90 s is past the 60 s threshold the other tests rely on, so a timer that did watch the
  // operation would have logged by now.
  clock.Advance(seconds(90));
  timer->Stop(root);
  EXPECT_EQ(TotalOperations(), 0);
  EXPECT_TRUE(writer->Lines().empty());
}

TEST_F(OperationTimerTest, EachKindFeedsItsOwnStatistic) {
  OpTimeStats& s = *root.GetOpTimeStats();
  const std::pair<const TimedOperation*, OpTimeStat*> kinds[] = {
      {&CollectionCopySourceReadOperation, &s.CollectionCopySourceReadOpTimeStats},
      {&CollectionCopyDestinationWriteOperation, &s.CollectionCopyDestinationWriteOpTimeStats},
      {&CEASourceReadOperation, &s.CEASourceReadOpTimeStats},
      {&CEADestinationWriteOperation, &s.CEADestinationWriteOpTimeStats},
      {&HotDocStatesReadOperation, &s.HotDocStatesReadOpTimeStats},
      {&HotDocRefetchOperation, &s.HotDocRefetchOpTimeStats},
      {&HotDocApplyOperation, &s.HotDocApplyOpTimeStats},
  };
  // The i-th kind runs for i ms, which gives each statistic its own expected maximum: the third
  // kind must show 3 ms. Since every kind records once, the total after it must be 3 as well.
  int64_t i = 0;
  for (const auto& [kind, stat] : kinds) {
    SCOPED_TRACE(kind->String());
    ++i;
    const C ctx = root.WithTimedOp(*kind);
    std::unique_ptr<OperationTimer> timer = ctx.NewOperationTimer();
    clock.Advance(std::chrono::milliseconds(i));
    timer->Stop(ctx);
    timer->Stop(ctx);  // a second Stop records nothing more
    EXPECT_EQ(stat->NumOperations(), 1);
    EXPECT_EQ(stat->AvgAndMaxDuration().second, std::chrono::milliseconds(i));
    EXPECT_EQ(TotalOperations(), i);
  }
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(OperationTimerTest, SlowOperationWarnsOnceAndIsRecordedInFull) {
  const C ctx = root.WithLoggerComponent("cea").WithTimedOp(CEASourceReadOperation);
  // Started at 0 s and stopped at 59 s; the clock then reaches 69 s, beyond the 60 s at which the
  // warning would have been due.
  std::unique_ptr<OperationTimer> quick = ctx.NewOperationTimer();
  clock.Advance(seconds(59));
  quick->Stop(ctx);
  clock.Advance(seconds(10));
  EXPECT_TRUE(Warnings().empty()) << "stopped before the threshold";

  // Starts at 69 s, so it is due at 129 s, and the advance to 130 s passes that by one second. The
  // statistic then holds 59 s and 61 s, and its maximum shows that time after the warning is still
  // counted.
  std::unique_ptr<OperationTimer> slow = ctx.NewOperationTimer();
  clock.Advance(seconds(61));
  ASSERT_EQ(Warnings().size(), 1u);
  const nlohmann::json w = Warnings()[0];
  EXPECT_EQ(w["level"], "warn");
  EXPECT_EQ(w["operationDescription"], CEASourceReadOperation.String());
  EXPECT_EQ(w["componentNames"], nlohmann::json::array({"cea"}));
  slow->Stop(ctx);
  EXPECT_EQ(root.GetOpTimeStats()->CEASourceReadOpTimeStats.AvgAndMaxDuration().second,
            seconds(61));
  clock.Advance(seconds(120));
  EXPECT_EQ(Warnings().size(), 1u) << "warned once only";
}

TEST_F(OperationTimerTest, ThresholdComesFromTheHiddenSettings) {
  // Both sides of the 5 ms limit are checked: silent at 4 ms, warned at exactly 5 ms.
  const C ctx = root.WithUpdatedHiddenFlags([](HiddenFlagValues& f) {
                      f.SlowOperationWarningThreshold = std::chrono::milliseconds(5);
                    })
                    .WithTimedOp(HotDocApplyOperation);
  std::unique_ptr<OperationTimer> timer = ctx.NewOperationTimer();
  clock.Advance(std::chrono::milliseconds(4));
  EXPECT_TRUE(Warnings().empty());
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Warnings().size(), 1u);
  timer->Stop(ctx);
}

// The operations of a thread share one warning timer: an operation due before the one set warns
// at its own time, each running operation warns once at its threshold whatever ran and ended
// before it, and an operation ended on another thread or after thousands of quick ones in a row
// warns not at all.
TEST_F(OperationTimerTest, OperationsOfAThreadWarnEachAtItsOwnThreshold) {
  const C slow_kind = root.WithTimedOp(CEADestinationWriteOperation);
  const C quick_kind = root.WithUpdatedHiddenFlags([](HiddenFlagValues& f) {
                             f.SlowOperationWarningThreshold = seconds(10);
                           })
                           .WithTimedOp(HotDocRefetchOperation);
  // Reads the log afresh on each call and keeps its order, so the comparisons check which warning
  // came first as well as how many there are.
  auto descriptions = [&] {
    std::vector<std::string> out;
    for (const nlohmann::json& w : Warnings()) out.push_back(w["operationDescription"]);
    return out;
  };
  const std::string slow = CEADestinationWriteOperation.String();
  const std::string quick = HotDocRefetchOperation.String();

  std::unique_ptr<OperationTimer> a = slow_kind.NewOperationTimer();  // due at 60 s
  clock.Advance(seconds(30));
  // This later start is due earlier (30 s + 10 s = 40 s), so the shared timer already set for 60 s
  // has to be brought forward. The checks then fall at 39 s, 40 s, 59 s and 60 s, one second
  // before and exactly at each due time.
  std::unique_ptr<OperationTimer> b = quick_kind.NewOperationTimer();  // due at 40 s
  clock.Advance(seconds(9));
  EXPECT_TRUE(Warnings().empty());
  clock.Advance(seconds(1));
  EXPECT_EQ(descriptions(), std::vector<std::string>{quick});
  clock.Advance(seconds(19));
  EXPECT_EQ(descriptions(), std::vector<std::string>{quick});
  clock.Advance(seconds(1));
  EXPECT_EQ(descriptions(), (std::vector<std::string>{quick, slow}));
  b->Stop(quick_kind);
  a->Stop(slow_kind);

  // 5000 operations of 100 ms move the clock by 500 s, many times both thresholds, while none of
  // them runs longer than 0.1 s. A shared timer that comes due for an operation already ended must
  // therefore log nothing.
  for (int i = 0; i < 5000; ++i) {
    std::unique_ptr<OperationTimer> t = (i % 2 ? slow_kind : quick_kind).NewOperationTimer();
    clock.Advance(std::chrono::milliseconds(100));
    t->Stop(i % 2 ? slow_kind : quick_kind);
  }
  std::unique_ptr<OperationTimer> elsewhere = slow_kind.NewOperationTimer();
  // The join completes the Stop before the clock moves, so the cancellation from another thread
  // cannot race with the warning here.
  std::thread([&] { elsewhere->Stop(slow_kind); }).join();
  clock.Advance(seconds(120));
  EXPECT_EQ(Warnings().size(), 2u) << "no operation ran past its threshold";

  // After all those ended operations, a new one on this thread must still warn exactly at its own
  // 60 s.
  std::unique_ptr<OperationTimer> c = slow_kind.NewOperationTimer();
  clock.Advance(seconds(60));
  EXPECT_EQ(descriptions(), (std::vector<std::string>{quick, slow, slow}));
  c->Stop(slow_kind);
  EXPECT_EQ(root.GetOpTimeStats()->CEADestinationWriteOpTimeStats.AvgAndMaxDuration().second,
            seconds(60));
}

TEST_F(OperationTimerTest, DestroyingAnUnstoppedTimerCancelsTheWarning) {
  const C ctx = root.WithTimedOp(CEADestinationWriteOperation);
  // The timer is destroyed without a Stop, so only its destructor can cancel the warning.
  ctx.NewOperationTimer().reset();
  clock.Advance(seconds(120));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(OperationTimerTest, UnknownKindIsAnInvariantFailure) {
  std::vector<std::string> failures;
  // The replacement returns instead of ending the process, which lets Stop carry on with no
  // statistic to record into. It holds a reference to failures, so it is removed before that
  // vector goes away, and before the first ASSERT, which could leave the test early.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { failures.emplace_back(msg); });
  const C ctx = root.WithTimedOp(TimedOperation("bogus op"));
  std::unique_ptr<OperationTimer> timer = ctx.NewOperationTimer();
  timer->Stop(ctx);
  invariant::SetFatalFuncForTest(nullptr);
  ASSERT_EQ(failures.size(), 1u);
  bool logged = false;
  for (const auto& line : writer->Lines()) {
    // Searches the whole serialized line, so the check does not depend on which field carries the
    // text.
    logged |= line.dump().find("timedOp is an unknown operation, `bogus op`") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(TotalOperations(), 0);
}

}  // namespace operation_timer_test
}  // namespace tandry::tdcontext
