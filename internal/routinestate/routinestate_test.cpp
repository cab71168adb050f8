/*
 * Drives a routine's state record through its transitions and checks the log lines they leave and
 * how WaitForDone returns, fails or times out. Time comes from a manual clock carried in the
 * context, so a waiter blocks on its own thread while the test thread moves the clock and makes
 * the transitions. The waiter's timer must be pending before the clock advances, or the step is
 * lost to a timer armed later. Log output goes to an in-memory writer that the tests read back.
 */
#include "internal/routinestate/routinestate.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "shared/labelederror/label.h"

namespace routinestate {
namespace routinestate_test {

namespace le = shared::labelederror;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tandry::tdcontext::C;

// Waiter threads log as well as the test thread, so both methods take mu_. One Write must carry
// exactly one whole JSON document: parse throws on a fragment or on two documents in one call.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.push_back(nlohmann::json::parse(std::string(p.begin(), p.end())));
    return {p.size(), nullptr};
  }
  // Returns copies, so a caller can inspect them without the lock while other threads still log.
  std::vector<nlohmann::json> WithMessage(std::string_view msg) {
    base::MutexLock lock(mu_);
    std::vector<nlohmann::json> found;
    for (const auto& j : lines_) {
      if (j.value("message", "") == msg) found.push_back(j);
    }
    return found;
  }

 private:
  base::Mutex mu_;
  std::vector<nlohmann::json> lines_ GUARDED_BY(mu_);
};

// Polls pred in real time, up to limit.
bool Eventually(const std::function<bool()>& pred, base::Duration limit = seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return pred();
}

class RoutineStateTest : public ::testing::Test {
 protected:
  // The clock and the writer both reach the code under test through this context: WaitForDone's
  // timers run on clock_, and its log lines land in out_.
  C Root(const base::Context& ctx) {
    return tandry::tdcontext::New(base::WithClock(ctx, clock_), {},
                                  shared::logger::NewLogger(out_, eventlog::TraceLevel),
                                  std::make_shared<tandry::tdcontext::HiddenFlagValues>());
  }

  base::ManualClock clock_;
  std::shared_ptr<LinesWriter> out_ = std::make_shared<LinesWriter>();
};

// WaitForDone first pauses for a second, then waits up to the timeout. The elapsed values show it:
// a timeout of 2s gives up at 3s, and a context that ended beforehand is reported at 1s, after the
// pause. A routine already done skips both.
TEST_F(RoutineStateTest, WaitForDoneTable) {
  constexpr int kNever = -1;
  struct Case {
    std::string name{};
    std::function<void(RoutineState&, const C&)> setup{};
    bool ctx_ended_before = false;
    base::Duration timeout = seconds(10);
    int done_at = kNever;        // manual seconds after the start when the routine exits
    int cancel_ctx_at = kNever;  // ... when the waiter's context ends
    std::string want{};          // the error text; empty: no error
    const le::Label* label = nullptr;
    base::Duration elapsed{};
  };
  // The returned function keeps its own copy of states, because it runs in the loop below, after
  // the argument is gone.
  auto to = [](std::vector<State> states) {
    return [states](RoutineState& rs, const C& ctx) {
      for (State s : states) {
        if (s == kRunning) {
          EXPECT_EQ(rs.TransitionToRunning(ctx), nullptr);
        }
        if (s == kDone) rs.TransitionToDone(ctx);
        if (s == kCanceled) rs.TransitionToCanceled(ctx);
        if (s == kUnstarted) rs.TransitionToUnstarted(ctx);
      }
    };
  };
  const std::string timed_out =
      "goroutine timed out: failed to exit main replication goroutine within 2s";
  const std::vector<Case> cases = {
      {.name = "already done: at once, no pause",
       .setup = to({kRunning, kDone}),
       .elapsed = seconds(0)},
      {.name = "running, exits after 3s",
       .setup = to({kRunning}),
       .done_at = 3,
       .elapsed = seconds(3)},
      {.name = "exits during the pause",
       .setup = to({kRunning}),
       .done_at = 1,
       .elapsed = seconds(1)},
      {.name = "running past the timeout, which counts after the pause",
       .setup = to({kRunning}),
       .timeout = seconds(2),
       .want = timed_out,
       .label = &le::kGoroutineTimedOutError,
       .elapsed = seconds(3)},
      {.name = "cancelled with a live context: still waited for until it exits",
       .setup = to({kRunning, kCanceled}),
       .done_at = 4,
       .elapsed = seconds(4)},
      {.name = "cancelled with a live context, never exits: times out",
       .setup = to({kRunning, kCanceled}),
       .timeout = seconds(2),
       .want = timed_out,
       .label = &le::kGoroutineTimedOutError,
       .elapsed = seconds(3)},
      {.name = "cancelled, and the waiter's context has ended",
       .setup = to({kRunning, kCanceled}),
       .ctx_ended_before = true,
       .want = "goroutine state is canceled: context canceled: pausing",
       .label = &le::kGoroutineCanceledError,
       .elapsed = seconds(1)},
      {.name = "the waiter's context ends while waiting",
       .setup = to({kRunning}),
       .cancel_ctx_at = 4,
       .want = "context was canceled: context canceled: pausing",
       .label = &le::kGoroutineCanceledError,
       .elapsed = seconds(4)},
      // The cancel woke the routine, which exited before the canceller recorded it.
      {.name = "done before the cancellation is recorded: at once",
       .setup = to({kRunning, kDone, kCanceled}),
       .elapsed = seconds(0)},
      {.name = "a restarted record waits for the next exit",
       .setup = to({kRunning, kDone, kUnstarted, kRunning}),
       .done_at = 5,
       .elapsed = seconds(5)},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh parent for the case, so a cancellation does not reach the next one. The text given
    // to cancel shows up in the error, as in "context canceled: pausing".
    base::CancelableContext parent = base::WithCancel(base::Context());
    const C ctx = Root(parent.ctx);
    RoutineState rs("main replication goroutine");
    c.setup(rs, ctx);
    if (c.ctx_ended_before) parent.cancel(base::New("pausing"));
    const size_t waiting_lines = out_->WithMessage("Waiting for goroutine to exit.").size();

    const base::MonotonicTime start = clock_.Monotonic();
    std::atomic<bool> finished{false};
    LabeledError err;
    base::Duration elapsed{};
    // err and elapsed are plain variables, so the test reads them after the join. finished is
    // atomic because the loop polls it while the waiter runs.
    std::jthread waiter([&] {
      err = rs.WaitForDone(ctx, c.timeout);
      elapsed = clock_.Monotonic() - start;
      finished = true;
    });
    // For an exit at 3, step 1 ends the pause, step 2 passes within the timeout, and step 3 moves
    // the clock to 3s and then records Done, so elapsed is 3s. Twenty steps outlast the longest
    // wait, 1s of pause plus the default 10s.
    for (int t = 1; t <= 20; ++t) {
      // Move time only while the waiter sleeps on the clock (the pause or its timeout).
      ASSERT_TRUE(Eventually([&] { return finished || clock_.PendingTimers() > 0; }));
      if (finished) break;
      clock_.Advance(seconds(1));
      if (t == c.done_at) rs.TransitionToDone(ctx);
      if (t == c.cancel_ctx_at) parent.cancel(base::New("pausing"));
      if (t == c.done_at || t == c.cancel_ctx_at) {
        // The timeout's timer may still be pending after the event, which would let the next round
        // advance the clock before the waiter wakes and make elapsed too long.
        ASSERT_TRUE(Eventually([&] { return finished.load(); }));
      }
    }
    waiter.join();

    EXPECT_EQ(elapsed, c.elapsed);
    if (c.want.empty()) {
      EXPECT_EQ(err, nullptr) << err.Message();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_EQ(err.Message(), c.want);
      EXPECT_TRUE(err.Labels().Contains(*c.label));
    }
    const size_t waited_lines =
        out_->WithMessage("Waiting for goroutine to exit.").size() - waiting_lines;
    EXPECT_EQ(waited_lines, c.elapsed == seconds(0) ? 0u : 1u);
  }
}

TEST_F(RoutineStateTest, TimeoutErrorCarriesTheNameAndTheTimeout) {
  const C ctx = Root(base::Context());
  RoutineState rs("verifier goroutine");
  EXPECT_EQ(rs.TransitionToRunning(ctx), nullptr);
  LabeledError err;
  std::jthread waiter([&] { err = rs.WaitForDone(ctx, seconds(2)); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(1));
  // The pause has fired, and the timeout's timer must be armed before the clock moves again.
  // Otherwise the two seconds would pass unnoticed and the waiter would sleep on.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() > 0; }));
  clock_.Advance(seconds(2));
  waiter.join();
  // The typed error sits beneath the label, so its own message lacks the "goroutine timed out: "
  // prefix that the table above expects.
  const auto* timeout = base::As<WaitForRoutineDoneTimeoutError>(err);
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->Name, "verifier goroutine");
  EXPECT_EQ(timeout->Timeout, seconds(2));
  EXPECT_EQ(timeout->Message(), "failed to exit verifier goroutine within 2s");
}

TEST_F(RoutineStateTest, TransitionsAreLoggedAndRunningTwiceIsRefused) {
  const C ctx = Root(base::Context());
  RoutineState rs("main replication goroutine");
  EXPECT_EQ(rs.GetState(), kUnstarted);
  EXPECT_EQ(rs.TransitionToRunning(ctx), nullptr);
  LabeledError again = rs.TransitionToRunning(ctx);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again.Message(), "this goroutine is already in the running state");
  EXPECT_TRUE(again.Labels().Contains(le::kInvariantError));
  EXPECT_EQ(rs.GetState(), kRunning);

  rs.TransitionToDone(ctx);
  rs.TransitionToDone(ctx);  // Done to Done changes nothing
  EXPECT_EQ(rs.GetState(), kDone);
  // Called on the test thread with nobody to advance the clock, so it can return just because a
  // finished routine needs no pause.
  EXPECT_EQ(rs.WaitForDone(ctx, seconds(1)), nullptr);

  auto lines = out_->WithMessage("Transitioning goroutine state.");
  ASSERT_EQ(lines.size(), 3u);  // the refused transition logs nothing
  EXPECT_EQ(lines[0]["goroutine"], "main replication goroutine");
  EXPECT_EQ(lines[0]["currentState"], "Unstarted");
  EXPECT_EQ(lines[0]["newState"], "Running");
  EXPECT_EQ(lines[2]["currentState"], "Done");
  EXPECT_EQ(lines[2]["newState"], "Done");
}

TEST_F(RoutineStateTest, ManyWaitersAreReleasedByOneExit) {
  const C ctx = Root(base::Context());
  RoutineState rs("main replication goroutine");
  EXPECT_EQ(rs.TransitionToRunning(ctx), nullptr);
  std::atomic<int> released{0};
  {
    // Leaving the inner scope destroys the vector and joins the threads, so released is final when
    // it is read.
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        if (rs.WaitForDone(ctx, seconds(30)) == nullptr) ++released;
      });
    }
    ASSERT_TRUE(clock_.WaitForTimers(4));  // all in their pause
    clock_.Advance(seconds(1));
    ASSERT_TRUE(clock_.WaitForTimers(4));  // all waiting with their timeout
    // The clock stands at 1s, far from the 30s timeout, so a null result can come from this
    // transition alone.
    rs.TransitionToDone(ctx);
  }
  EXPECT_EQ(released.load(), 4);
}

}  // namespace routinestate_test
}  // namespace routinestate
