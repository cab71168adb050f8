/*
 * Checks named error groups through the log lines they write, the errors Wait returns and the
 * names reported as running. The fixture gives each group a manual clock and an in-memory writer,
 * so report times are exact and messages can be compared as parsed JSON. Functions still run
 * concurrently with the test: Gates hold them in place, and Eventually polls until the running set
 * reaches the expected state before a test advances the clock or adds a name again. A second suite
 * reuses the fixture for queued functions.
 */
#include "quarro-go/errgroup/errgroup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "base/panic_for_test.h"
#include "base/thread_annotations.h"

namespace quarrogo::errgroup {
namespace errgroup_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.push_back(nlohmann::json::parse(std::string(p.begin(), p.end())));
    return {p.size(), nullptr};
  }
  // Returns a copy, so a test can walk the lines while other threads still write.
  std::vector<nlohmann::json> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& j : Lines()) out.push_back(j.value("message", ""));
    return out;
  }

 private:
  base::Mutex mu_;
  std::vector<nlohmann::json> lines_ GUARDED_BY(mu_);
};

// A signal a function blocks on until the test releases it.
struct Gate {
  base::CancelableContext c = base::WithCancel(base::Context());
  void Open() const { c.cancel(); }
  void Pass() const { c.ctx.Wait(); }
};

// Polls in real time and gives up after 10000 sleeps of at least 1 ms, so about ten seconds or
// more. The last call to pred decides the result: a condition that comes true during the final
// sleep still counts.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 10000 && !pred(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return pred();
}

class ErrGroupTest : public ::testing::Test {
 protected:
  // The logger is built on the writer that out_ holds at this moment, so a test that wants fresh
  // lines replaces out_ before calling Make.
  GroupAndC Make() {
    return WithContext(base::WithClock(base::Context(), clock_),
                       eventlog::New(out_).Level(eventlog::TraceLevel));
  }

  base::ManualClock clock_;
  std::shared_ptr<LinesWriter> out_ = std::make_shared<LinesWriter>();
};

TEST_F(ErrGroupTest, AFailureIsNamedAndCancelsTheGroupsContext) {
  auto [group, ctx] = Make();
  const base::Error bad = base::New("checksum mismatch");
  group->Go("partition 7", [&] { return bad; });
  // This function ends because the other one's failure cancels ctx; without that cancellation Wait
  // would block. It returns no error itself, which leaves partition 7's as the one Wait reports.
  group->Go("partition 8", [ctx = ctx] {
    ctx.Wait();
    return base::Error();
  });
  base::Error err = group->Wait();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "partition 7: checksum mismatch");
  // Wrapping changes the message but keeps bad in the chain, so Is still finds it. The context's
  // cause is the wrapped error, not bad itself.
  EXPECT_TRUE(base::Is(err, bad));
  EXPECT_EQ(ctx.Cause(), err);
  EXPECT_EQ(ctx.Err().Message(), "context canceled: partition 7: checksum mismatch");

  int starts = 0;
  int finishes = 0;
  for (const auto& line : out_->Lines()) {
    const std::string msg = line.value("message", "");
    if (msg.starts_with("Starting goroutine for partition ")) ++starts;
    if (msg.starts_with("Finished goroutine for partition ")) ++finishes;
    if (msg.ends_with("goroutine for partition 7.")) {
      EXPECT_EQ(line["level"], "debug");
    }
  }
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(finishes, 2);
}

TEST_F(ErrGroupTest, LogLevelOfStartAndFinishLines) {
  struct Case {
    eventlog::Level level;
    size_t lines;
  };
  // Info expects two lines, start and finish, and Disabled none. Wait and its monitor write debug
  // lines in both cases, so the loop below counts by exact message.
  for (const Case& c : {Case{eventlog::InfoLevel, 2}, Case{eventlog::Disabled, 0}}) {
    SCOPED_TRACE(eventlog::String(c.level));
    out_ = std::make_shared<LinesWriter>();
    auto [group, ctx] = Make();
    group->GoWithLogLevel("indexes", c.level, [] { return base::Error(); });
    EXPECT_EQ(group->Wait(), nullptr);
    size_t found = 0;
    for (const auto& line : out_->Lines()) {
      const std::string msg = line.value("message", "");
      if (msg == "Starting goroutine for indexes." || msg == "Finished goroutine for indexes.") {
        ++found;
        EXPECT_EQ(line["level"], eventlog::String(c.level));
      }
    }
    EXPECT_EQ(found, c.lines);
  }
}

TEST_F(ErrGroupTest, ANameMayBeReusedOnlyOnceItsFunctionFinished) {
  auto [group, ctx] = Make();
  Gate first;
  group->Go("scan", [&] {
    first.Pass();
    return base::Error();
  });
  ASSERT_TRUE(Eventually([&] { return group->RunningForTest().size() == 1; }));
  first.Open();
  ASSERT_TRUE(Eventually([&] { return group->RunningForTest().empty(); }));

  Gate second;
  group->Go("scan", [&] {
    second.Pass();
    return base::Error();
  });
  // Without this wait the second function might not have started, and the duplicate check would
  // find no running "scan" to stop at.
  ASSERT_TRUE(Eventually([&] { return group->RunningForTest().size() == 1; }));
  EXPECT_THAT(
      base::PanicMessageForTest([&] { group->Go("scan", [] { return base::Error(); }); }),
      testing::Optional(testing::HasSubstr("Cannot use the same goroutine name twice - scan")));
  second.Open();
  EXPECT_EQ(group->Wait(), nullptr);
}

TEST_F(ErrGroupTest, WaitReportsTheRunningNamesEveryTickerLength) {
  auto [group, ctx] = Make();
  Gate gate;
  for (const char* name : {"verify b", "verify a"}) {
    group->Go(name, [&] {
      gate.Pass();
      return base::Error();
    });
  }
  // Both functions must be in the set before Wait starts, or the first report would count fewer
  // than 2 and not match the message looked for below.
  ASSERT_TRUE(Eventually([&] { return group->RunningForTest().size() == 2; }));
  std::jthread waiter([&] { EXPECT_EQ(group->Wait(), nullptr); });
  // Wait runs on another thread, so the clock may move once the monitor has armed its timer, not
  // before. Twelve seconds then cover the reports at 5 and 10 but not the one at 15, which with
  // the immediate report makes three.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(12));

  std::vector<nlohmann::json> reports;
  for (const auto& line : out_->Lines()) {
    if (line.value("message", "") == "Waiting for 2 goroutines to finish.") reports.push_back(line);
  }
  ASSERT_EQ(reports.size(), 3u);
  const std::vector<std::string> times = {"0s", "5s", "10s"};
  for (size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i]["waitTime"], times[i]);
    EXPECT_EQ(reports[i]["goroutines"], nlohmann::json::array({"verify a", "verify b"}));
    EXPECT_EQ(reports[i]["level"], "debug");
  }

  gate.Open();
  waiter.join();
  const auto messages = out_->Messages();
  EXPECT_EQ(messages.back(), "All goroutines have finished.");
  clock_.Advance(seconds(30));  // the monitor stopped with the wait
  EXPECT_EQ(out_->Messages().size(), messages.size());
}

TEST_F(ErrGroupTest, WaitWithNothingRunningSaysSo) {
  auto [group, ctx] = Make();
  group->SetTickerLength(seconds(1));
  EXPECT_EQ(group->Wait(), nullptr);
  // The monitor's line comes first because Wait starts the monitor before it writes its own.
  EXPECT_EQ(out_->Messages(),
            (std::vector<std::string>{"All routines are finished so Wait() should return "
                                      "immediately.",
                                      "Waiting for all goroutines to finish.",
                                      "All goroutines have finished."}));
  EXPECT_TRUE(ctx.Done());
}

}  // namespace errgroup_test
}  // namespace quarrogo::errgroup

namespace quarrogo::errgroup {
namespace errgroup_enqueue_test {

using ErrGroupEnqueue = errgroup_test::ErrGroupTest;

// Queued functions are added without waiting for a slot, then run one after another under the
// limit, each with its start and finish lines and its name on its error.
TEST_F(ErrGroupEnqueue, QueuedFunctionsAreNamedAndKeepTheLimit) {
  auto [group, ctx] = Make();
  group->SetLimit(1);
  errgroup_test::Gate gate;
  group->EnqueueWithLogLevel("first", eventlog::InfoLevel, [&] {
    gate.Pass();
    return base::Error();
  });
  // The slot is taken: these are queued while the first still runs.
  group->EnqueueWithLogLevel("second", eventlog::InfoLevel,
                             [] { return base::New("no such collection"); });
  // By the time this runs, the second function has failed and cancelled ctx, so it returns the
  // cancellation. Wait still gives the second function's error because that one came first.
  group->EnqueueWithLogLevel("third", eventlog::InfoLevel, [ctx = ctx] { return ctx.Err(); });
  ASSERT_TRUE(errgroup_test::Eventually([&] { return !group->RunningForTest().empty(); }));
  // Queued names are absent: a name enters the running set when its function starts, not when it
  // is added.
  EXPECT_THAT(group->RunningForTest(), testing::ElementsAre("first"));
  gate.Open();
  base::Error err = group->Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "second: no such collection");
  EXPECT_EQ(ctx.Cause(), err);
  std::vector<std::string> lines;
  for (const std::string& m : out_->Messages()) {
    if (m.starts_with("Starting goroutine") || m.starts_with("Finished goroutine")) {
      lines.push_back(m);
    }
  }
  EXPECT_THAT(lines, testing::ElementsAre(
                         "Starting goroutine for first.", "Finished goroutine for first.",
                         "Starting goroutine for second.", "Finished goroutine for second.",
                         "Starting goroutine for third.", "Finished goroutine for third."));
}

}  // namespace errgroup_enqueue_test
}  // namespace quarrogo::errgroup
