#include "internal/tandry/util/slowness/slowness.h"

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
namespace {

using std::chrono::seconds;

constexpr char kLongRunning[] = "Long-running operation.";
constexpr char kAfterCancel[] = "Long-running operation after context cancellation.";

// What the routine groups hand in: an object that writes its own fields.
class Pending final : public eventlog::LogObjectMarshaler {
 public:
  void MarshalEventObject(eventlog::Event& e) const override { e.Str("pendingComponents", "a,b"); }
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

TEST(RunAndDetectRealClock, TicksFromTheTimerThread) {
  auto writer = std::make_shared<tdcontext::testing::LinesWriter>();
  shared::logger::Logger logger = shared::logger::NewLogger(writer, eventlog::DebugLevel);
  RunAndDetect(logger, std::chrono::milliseconds(5), "sleeping",
               [] { std::this_thread::sleep_for(std::chrono::milliseconds(60)); });
  const size_t seen = writer->WithMessage(kLongRunning).size();
  EXPECT_GE(seen, 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(writer->WithMessage(kLongRunning).size(), seen) << "nothing after the call returned";
}

// Cancellations from another thread racing the start and the end of the call: the monitor must
// never touch the caller's object after the call returns (ASan reports it if it does).
TEST(RunAndDetectAfterCtxDoneRealClock, CancellationRacesTheEndOfTheCall) {
  auto writer = std::make_shared<tdcontext::testing::LinesWriter>();
  shared::logger::Logger logger = shared::logger::NewLogger(writer, eventlog::DebugLevel);
  const tdcontext::C root = tdcontext::New(base::Context(), {}, logger,
                                           std::make_shared<const tdcontext::HiddenFlagValues>());
  for (int i = 0; i < 40; ++i) {
    auto [ctx, cancel] = root.WithCancel();
    auto pending = std::make_unique<Pending>();
    std::jthread canceller([&cancel, i] {
      std::this_thread::sleep_for(std::chrono::microseconds(100 * (i % 7)));
      cancel(base::New("stop"));
    });
    RunAndDetectAfterCtxDone(ctx, std::chrono::microseconds(200), "racing", pending.get(), [i] {
      std::this_thread::sleep_for(std::chrono::microseconds(150 * (i % 5)));
    });
    pending.reset();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (const auto& line : writer->WithMessage(kAfterCancel)) {
    EXPECT_EQ(line.value("pendingComponents", ""), "a,b");
  }
}

}  // namespace
}  // namespace tandry::util::slowness
