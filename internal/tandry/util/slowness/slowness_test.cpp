#include "internal/tandry/util/slowness/slowness.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventlog/event.h"
#include "internal/tandry/tdcontext/test_support_test.h"

namespace tandry::util::slowness {
namespace slowness_test {

using std::chrono::seconds;

constexpr char kLongRunning[] = "Long-running operation.";
constexpr char kAfterCancel[] = "Long-running operation after context cancellation.";

// What the routine groups hand in: an object that writes its own fields.
class Pending final : public eventlog::LogObjectMarshaler {
 public:
  void MarshalEventObject(eventlog::Event& e) const override {
    e.Str("pendingComponents", "a,b");
    ++written;
  }
  // Lines that carried the object; read by tests while the timer side writes.
  mutable std::atomic<int> written = 0;
};

class SlownessTest : public ::testing::Test, protected tdcontext::testing::RootFixture {
 protected:
  std::vector<std::string> Field(const char* message, const char* key) const {
    std::vector<std::string> out;
    for (const auto& l : writer->WithMessage(message)) out.push_back(l.value(key, "?"));
    return out;
  }
};

TEST_F(SlownessTest, RunAndDetectLogsEveryIntervalUntilTheCallbackReturns) {
  RunAndDetect(
      logger, seconds(20), "retrying find", [&] { clock.Advance(seconds(65)); }, clock);
  EXPECT_EQ(Field(kLongRunning, "timeElapsed"), (std::vector<std::string>{"20s", "40s", "1m0s"}));
  EXPECT_EQ(Field(kLongRunning, "operationDescription"),
            std::vector<std::string>(3, "retrying find"));
  EXPECT_EQ(writer->WithMessage(kLongRunning)[0]["level"], "info");
  clock.Advance(seconds(100));
  EXPECT_EQ(writer->WithMessage(kLongRunning).size(), 3u) << "nothing after the call returned";
}

TEST_F(SlownessTest, RunAndDetectStopsWhenTheCallbackThrows) {
  EXPECT_THROW(RunAndDetect(
                   logger, seconds(20), "op",
                   [&] {
                     clock.Advance(seconds(25));
                     throw std::runtime_error("unwinding");
                   },
                   clock),
               std::runtime_error);
  clock.Advance(seconds(100));
  EXPECT_EQ(writer->WithMessage(kLongRunning).size(), 1u);
}

TEST_F(SlownessTest, AfterCtxDoneIsSilentWhileTheContextIsLive) {
  auto [ctx, cancel] = root.WithCancel();
  Pending pending;
  RunAndDetectAfterCtxDone(ctx, seconds(20), "waiting for all components to finish", &pending,
                           [&] { clock.Advance(seconds(200)); });
  cancel();
  clock.Advance(seconds(200));
  EXPECT_TRUE(writer->Lines().empty());
}

TEST_F(SlownessTest, AfterCtxDoneReportsFromTheCancellation) {
  auto [ctx, cancel] = root.WithLoggerComponent("group").WithCancel();
  Pending pending;
  RunAndDetectAfterCtxDone(ctx, seconds(20), "waiting for all components to finish", &pending, [&] {
    clock.Advance(seconds(10));
    cancel(base::New("stop"));
    clock.Advance(seconds(19));
    EXPECT_TRUE(writer->Lines().empty());
    clock.Advance(seconds(26));
  });
  clock.Advance(seconds(100));
  const auto lines = writer->WithMessage(kAfterCancel);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["timeElapsedAfterCancellation"], "20s");
  EXPECT_EQ(lines[1]["timeElapsedAfterCancellation"], "40s");
  EXPECT_EQ(lines[0]["pendingComponents"], "a,b");
  EXPECT_EQ(lines[0]["operationDescription"], "waiting for all components to finish");
  EXPECT_EQ(lines[0]["componentNames"], nlohmann::json::array({"group"}));
}

TEST_F(SlownessTest, AfterCtxDoneOnAnEndedContextStartsAtOnce) {
  auto [ctx, cancel] = root.WithCancel();
  cancel();
  RunAndDetectAfterCtxDone(ctx, seconds(5), "draining", nullptr,
                           [&] { clock.Advance(seconds(11)); });
  EXPECT_EQ(Field(kAfterCancel, "timeElapsedAfterCancellation"),
            (std::vector<std::string>{"5s", "10s"}));
}

// The timers of the process clock, which calls leave armed when they end before their report.
class LingeringSlownessTest : public SlownessTest {
 protected:
  LingeringSlownessTest() { KeepTimersArmedForTest(true); }
  ~LingeringSlownessTest() override { KeepTimersArmedForTest(false); }
};

// Calls that return before their first report share the thread's one timer: a thousand of them
// leave at most one callback pending, and none of them is ever reported.
TEST_F(LingeringSlownessTest, QuickCallsScheduleAtMostOneTimer) {
  for (int i = 0; i < 1000; ++i) {
    RunAndDetect(
        logger, seconds(20), "quick", [&] { clock.Advance(std::chrono::milliseconds(1)); }, clock);
  }
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(seconds(100));
  EXPECT_TRUE(writer->WithMessage(kLongRunning).empty());
  EXPECT_EQ(clock.PendingTimers(), 0u) << "an empty slot stays unarmed";
}

// A call is reported one interval after its own start, whatever timer earlier calls left armed,
// and calls nested on one thread keep their own intervals.
TEST_F(LingeringSlownessTest, EachCallIsReportedOnItsOwnSchedule) {
  RunAndDetect(
      logger, seconds(20), "earlier", [] {}, clock);  // arms a timer due at 20s
  clock.Advance(seconds(15));
  RunAndDetect(
      logger, seconds(20), "outer",
      [&] {
        clock.Advance(seconds(10));
        RunAndDetect(
            logger, seconds(7), "inner", [&] { clock.Advance(seconds(16)); }, clock);
        clock.Advance(seconds(20));
      },
      clock);
  // outer: 15s..61s, reports at 35s and 55s; inner: 25s..41s, reports at 32s and 39s.
  EXPECT_EQ(Field(kLongRunning, "operationDescription"),
            (std::vector<std::string>{"inner", "outer", "inner", "outer"}));
  EXPECT_EQ(Field(kLongRunning, "timeElapsed"),
            (std::vector<std::string>{"7s", "20s", "14s", "40s"}));
  clock.Advance(seconds(100));
  EXPECT_EQ(writer->WithMessage(kLongRunning).size(), 4u);
}

// On a manual clock a call's timer is pending exactly while it runs, as tests that wait for a
// sleeper count them.
TEST_F(SlownessTest, ATestClockHasNoTimerLeftOnceTheCallsEnd) {
  RunAndDetect(
      logger, seconds(20), "outer",
      [&] {
        EXPECT_EQ(clock.PendingTimers(), 1u);
        RunAndDetect(
            logger, seconds(5), "inner", [] {}, clock);
        EXPECT_EQ(clock.PendingTimers(), 1u);
        clock.Advance(seconds(21));
      },
      clock);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  EXPECT_EQ(Field(kLongRunning, "operationDescription"), std::vector<std::string>{"outer"});
}

// Calls on two threads at once, on one clock, are each reported through their own logger.
TEST_F(SlownessTest, CallsOnOtherThreadsAreReportedToo) {
  std::atomic<int> started = 0;
  std::atomic<bool> release = false;
  auto call = [&](const char* description) {
    RunAndDetect(
        logger, seconds(20), description,
        [&] {
          ++started;
          release.wait(false);
        },
        clock);
  };
  std::jthread a(call, "on a");
  std::jthread b(call, "on b");
  while (started.load() < 2) std::this_thread::yield();
  clock.Advance(seconds(45));
  release = true;
  release.notify_all();
  a.join();
  b.join();
  std::vector<std::string> reported = Field(kLongRunning, "operationDescription");
  std::sort(reported.begin(), reported.end());
  EXPECT_EQ(reported, (std::vector<std::string>{"on a", "on a", "on b", "on b"}));
}

// The callback blocks the calling thread; the ticks come from the thread that runs the clock's
// timers (the timer service with the real clock, here the thread that advances).
TEST_F(SlownessTest, TicksComeFromTheClockWhileTheCallerIsBlocked) {
  std::atomic<bool> release = false;
  std::jthread timers([&] {
    ASSERT_TRUE(clock.WaitForTimers(1));
    for (int i = 0; i < 3; ++i) clock.Advance(std::chrono::milliseconds(5));
    release = true;
    release.notify_all();
  });
  RunAndDetect(
      logger, std::chrono::milliseconds(5), "sleeping", [&] { release.wait(false); }, clock);
  timers.join();
  EXPECT_EQ(Field(kLongRunning, "timeElapsed"), (std::vector<std::string>{"5ms", "10ms", "15ms"}));
  clock.Advance(seconds(1));
  EXPECT_EQ(writer->WithMessage(kLongRunning).size(), 3u) << "nothing after the call returned";
}

// Cancellations and ticks from another thread racing the start and the end of the call: the
// monitor must never touch the caller's object after the call returns (ASan reports it if it
// does). The racing thread cancels after a varying number of yields and then keeps the clock
// moving until the call has returned, so every call that saw its cancellation also ticks.
TEST_F(SlownessTest, AfterCtxDoneCancellationRacesTheEndOfTheCall) {
  constexpr auto kInterval = std::chrono::microseconds(200);
  for (int i = 0; i < 40; ++i) {
    auto [ctx, cancel] = root.WithCancel();
    auto pending = std::make_unique<Pending>();
    std::atomic<bool> returned = false;
    std::jthread racer([&, cancel = cancel, i] {
      for (int y = 0; y < i % 7; ++y) std::this_thread::yield();
      cancel(base::New("stop"));
      while (!returned.load()) clock.Advance(kInterval);
    });
    // Every fourth call waits until it has been reported once; the others end after a few yields.
    RunAndDetectAfterCtxDone(ctx, kInterval, "racing", pending.get(), [&, i] {
      if (i % 4 == 0) {
        while (pending->written.load() == 0) std::this_thread::yield();
      }
      for (int y = 0; y < i % 5; ++y) std::this_thread::yield();
    });
    pending.reset();
    returned = true;
  }
  const auto lines = writer->WithMessage(kAfterCancel);
  ASSERT_GE(lines.size(), 10u) << "every fourth call is reported at least once";
  for (const auto& line : lines) {
    EXPECT_EQ(line.value("pendingComponents", ""), "a,b");
    EXPECT_EQ(line.value("operationDescription", ""), "racing");
  }
}

}  // namespace slowness_test
}  // namespace tandry::util::slowness
