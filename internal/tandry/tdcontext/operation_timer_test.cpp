#include "internal/tandry/tdcontext/operation_timer.h"

#include <chrono>
#include <string>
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
  std::unique_ptr<OperationTimer> quick = ctx.NewOperationTimer();
  clock.Advance(seconds(59));
  quick->Stop(ctx);
  clock.Advance(seconds(10));
  EXPECT_TRUE(Warnings().empty()) << "stopped before the threshold";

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

TEST_F(OperationTimerTest, DestroyingAnUnstoppedTimerCancelsTheWarning) {
  const C ctx = root.WithTimedOp(CEADestinationWriteOperation);
  ctx.NewOperationTimer().reset();
  clock.Advance(seconds(120));
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(OperationTimerTest, UnknownKindIsAnInvariantFailure) {
  std::vector<std::string> failures;
  invariant::SetFatalFuncForTest([&](std::string_view msg) { failures.emplace_back(msg); });
  const C ctx = root.WithTimedOp(TimedOperation("bogus op"));
  std::unique_ptr<OperationTimer> timer = ctx.NewOperationTimer();
  timer->Stop(ctx);
  invariant::SetFatalFuncForTest(nullptr);
  ASSERT_EQ(failures.size(), 1u);
  bool logged = false;
  for (const auto& line : writer->Lines()) {
    logged |= line.dump().find("timedOp is an unknown operation, `bogus op`") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  EXPECT_EQ(TotalOperations(), 0);
}

}  // namespace operation_timer_test
}  // namespace tandry::tdcontext
