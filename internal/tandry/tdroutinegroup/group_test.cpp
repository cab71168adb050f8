/*
 * Exercises routine groups and the timed loop built on them: what a wait returns, which cause the
 * group's context ends with, what gets logged, and when callers block. The fixture gives each test
 * a root context over a manual clock and a logger that writes into memory, so a test drives time
 * by hand and then reads back parsed log lines. Routines run on real threads, so order is forced
 * with gates, cancelled contexts and waits for registered timers. On teardown the routine pool is
 * drained, as a dropped group leaves its routines running.
 */
#include "internal/tandry/tdroutinegroup/group.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/tdroutinegroup/timed_loop.h"
#include "quarro-go/routinepool/routinepool.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::tdroutinegroup {
namespace group_test {

namespace le = shared::labelederror;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Log sink that keeps the bytes of one Write call as one entry, which WithMessage later parses as
// one JSON object, so it fits a logger that hands over a whole line per call. The mutex is needed
// because routines log from their own threads while the test reads.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.begin(), p.end());
    return {p.size(), nullptr};
  }
  // The parsed lines whose message is msg.
  std::vector<nlohmann::json> WithMessage(std::string_view msg) {
    base::MutexLock lock(mu_);
    std::vector<nlohmann::json> found;
    for (const std::string& line : lines_) {
      nlohmann::json j = nlohmann::json::parse(line);
      // A line without a message field counts as having an empty message instead of throwing.
      if (j.value("message", "") == msg) found.push_back(std::move(j));
    }
    return found;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// Polls pred in real time; false after 10 s.
bool Eventually(const std::function<bool()>& pred) {
  // 10,000 sleeps of at least 1 ms make up the 10 s; the manual clock plays no part, because it
  // moves only when a test advances it.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return pred();
}

// A signal a routine blocks on until the test releases it.
struct Gate {
  // A cancellable context serves as a one-way latch: once cancelled it stays ended, so a Pass that
  // comes after Open returns at once. It has no tie to the group's context, so cancelling the
  // group does not free a routine blocked here.
  base::CancelableContext c = base::WithCancel(base::Context());
  void Open() const { c.cancel(); }
  void Pass() const { c.ctx.Wait(); }
};

class GroupTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals are gone but before the fixture's clock and writer are
  // destroyed, so routines still in the pool can log until the drain ends. The fatal hook is reset
  // because a test's hook refers to a vector on its own stack.
  void TearDown() override {
    invariant::SetFatalFuncForTest(nullptr);
    // Groups dropped without a wait hand their routines to the pool; none may outlive the test.
    quarrogo::routinepool::Pool().WaitForTest();
  }

  // The clock is attached to the base context, so what is derived from the returned context runs
  // on manual time. Trace level lets the debug lines that tests count reach the writer.
  tdcontext::C Root(const base::Context& ctx) {
    return tdcontext::New(base::WithClock(ctx, clock_), {},
                          shared::logger::NewLogger(out_, eventlog::TraceLevel),
                          std::make_shared<tdcontext::HiddenFlagValues>());
  }

  base::ManualClock clock_;
  std::shared_ptr<LinesWriter> out_ = std::make_shared<LinesWriter>();
  // Declared last because its initialiser calls Root, which uses clock_ and out_; members are
  // initialised in declaration order.
  tdcontext::C root_ = Root(base::Context());
};

// A routine that returns err (null: success).
Routine Returns(LabeledError err) {
  return [err](const tdcontext::C&) { return err; };
}

// A routine that stops with its context's error once the context ends.
Routine StopsOnCancel() {
  return [](const tdcontext::C& c) {
    c.Wait();
    return le::NewFromError(c.Err());
  };
}

TEST_F(GroupTest, WaitWithoutRoutinesSucceedsAndCancelsWithTheSuccessCause) {
  Group group = New(root_, "index builder");
  EXPECT_FALSE(group.Ctx().Done());
  EXPECT_EQ(group.Wait(), nullptr);

  ASSERT_TRUE(group.Ctx().Done());
  const base::Error cause = group.Ctx().Cause();
  EXPECT_EQ(cause.Message(),
            "context canceled: all `index builder` routines finished successfully");
  // The success cause also counts as a cancellation, so code that checks just for ErrCanceled sees
  // a normal end as a cancelled context and needs the As lookup to tell the two apart.
  EXPECT_TRUE(base::Is(cause, base::ErrCanceled));
  const auto* succeeded = base::As<AllRoutinesSucceededError>(cause);
  ASSERT_NE(succeeded, nullptr);
  EXPECT_EQ(succeeded->Name, "index builder");
  // The context's error names the cause; the parent is untouched.
  EXPECT_EQ(group.Ctx().Err().Message(), cause.Message());
  EXPECT_FALSE(root_.Done());
}

TEST_F(GroupTest, SuccessCancellationComesOnlyAfterTheLastRoutine) {
  Group group = New(root_, "g");
  Gate gate;
  group.NewRoutine("quick", Returns(nullptr));
  group.NewRoutine("slow", [&](const tdcontext::C&) -> LabeledError {
    gate.Pass();
    return nullptr;
  });
  // Once one name is left, "quick" has finished and "slow" is held at the gate, which is the state
  // the checks below need.
  ASSERT_TRUE(Eventually([&] { return group.PendingComponentsForTest().size() == 1; }));

  std::atomic<bool> waited{false};
  // Starts as a non-null error, so the later null check proves that Wait's result was stored.
  LabeledError result = le::Newf("not set");
  std::jthread waiter([&] {
    result = group.Wait();
    waited = true;
  });
  // Gives the waiter time to enter Wait, so a cancellation raised when waiting begins, and not
  // after the last routine, would show up here.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(group.Ctx().Done());
  EXPECT_FALSE(waited.load());
  gate.Open();
  waiter.join();
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(base::As<AllRoutinesSucceededError>(group.Ctx().Cause()) != nullptr);

  // Every routine's start and exit were logged under its own component name.
  auto started = out_->WithMessage("Quarro routine group started.");
  // No polling is needed: the exit lines have to be written before Wait returns.
  auto exited = out_->WithMessage("Quarro routine group exited.");
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(exited.size(), 2u);
  std::set<std::string> components;
  for (const auto& line : exited) {
    EXPECT_EQ(line["level"], "debug");
    EXPECT_FALSE(line.contains("handledError"));
    components.insert(line["componentNames"].dump());
  }
  EXPECT_EQ(components, (std::set<std::string>{R"(["g","quick"])", R"(["g","slow"])"}));
}

TEST_F(GroupTest, ARealFailureBeatsCancellationsThatReachedTheGroupFirst) {
  Group group = New(root_, "cea");
  // "reader" stops with a cancellation error at once; it is the first error the error group
  // sees, and its cancellation ends the group's context. Only then does "applier" fail.
  group.NewRoutine("reader", Returns(le::NewFromError(base::ErrCanceled)));
  // Waits for the cancellation that "reader" causes, so the real failure is bound to come second;
  // Wait must still prefer it.
  group.NewRoutine("applier", [](const tdcontext::C& c) {
    c.Wait();
    return le::Newf("duplicate key on %s", "db.coll");
  });
  group.NewRoutine("bystander", StopsOnCancel());

  LabeledError err = group.Wait();
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message(), "`applier` failed: duplicate key on db.coll");
  EXPECT_FALSE(base::Is(err, base::ErrCanceled));
  // The context's cause is the first cancellation, whatever it was.
  EXPECT_EQ(group.Ctx().Cause().Message(), "`reader` failed: context canceled");
  // The failure was logged as handled by the routine that had it.
  auto exited = out_->WithMessage("Quarro routine group exited.");
  int with_error = 0;
  for (const auto& line : exited) with_error += line.contains("handledError") ? 1 : 0;
  // Three, because the two cancellation errors are logged with their routines' exits just as the
  // real failure is.
  EXPECT_EQ(with_error, 3);
}

TEST_F(GroupTest, WaitResultTable) {
  struct Case {
    std::string name;
    std::function<void(Group&, base::CancelFunc&)> run;
    // More than one text is allowed where two routines race to be the first one cancelled.
    std::set<std::string> want;  // any of these texts; empty: no error
  };
  const base::Error parent_cause = base::New("caught signal");
  const std::vector<Case> cases = {
      {"all succeed",
       [](Group& g, base::CancelFunc&) {
         g.NewRoutine("a", Returns(nullptr));
         g.NewRoutine("b", Returns(nullptr));
       },
       {}},
      {"every routine cancelled: the first cancellation, wrapped with its name",
       [&](Group& g, base::CancelFunc& cancel_parent) {
         g.NewRoutine("a", StopsOnCancel());
         g.NewRoutine("b", StopsOnCancel());
         cancel_parent(parent_cause);
       },
       {"`a` failed: context canceled: caught signal",
        "`b` failed: context canceled: caught signal"}},
      {"a deadline error is a failure, not a cancellation",
       [](Group& g, base::CancelFunc&) {
         // The deadline error comes after the trigger's cancellation has ended the context, so it
         // would lose if it were classed as a cancellation too.
         g.NewRoutine("timer", [](const tdcontext::C& c) {
           c.Wait();
           return le::NewFromError(base::ErrDeadlineExceeded);
         });
         g.NewRoutine("cancelled", StopsOnCancel());
         g.NewRoutine("trigger", Returns(le::NewFromError(base::ErrCanceled)));
       },
       {"`timer` failed: context deadline exceeded"}},
      {"a routine name may be used twice",
       [](Group& g, base::CancelFunc&) {
         // Two routines under one name are tracked separately: the pending list checked after the
         // wait must have lost both entries, and the second one's error must not be hidden by the
         // first one's success.
         g.NewRoutine("twin", Returns(nullptr));
         g.NewRoutine("twin", Returns(le::Newf("second twin broke")));
       },
       {"`twin` failed: second twin broke"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::CancelableContext parent = base::WithCancel(base::Context());
    Group group = New(Root(parent.ctx), "g");
    c.run(group, parent.cancel);
    LabeledError err = group.Wait();
    if (c.want.empty()) {
      EXPECT_EQ(err, nullptr) << err.Message();
    } else {
      ASSERT_NE(err, nullptr);
      EXPECT_TRUE(c.want.contains(err.Message())) << err.Message();
    }
    EXPECT_TRUE(group.PendingComponentsForTest().empty());
    // A second wait gives the same answer.
    EXPECT_EQ(group.WaitWithoutLoggingSlowRoutines(), err);
  }
}

TEST_F(GroupTest, AddingARoutineOnceWaitingBeganIsAnInvariantFailure) {
  std::vector<std::string> fatal;
  // The hook records and returns, so NewRoutine itself comes back and the test can check that the
  // rejected call left nothing behind.
  invariant::SetFatalFuncForTest([&](std::string_view msg) { fatal.emplace_back(msg); });
  Group group = New(root_, "verifier");
  EXPECT_EQ(group.Wait(), nullptr);
  std::atomic<bool> ran{false};
  group.NewRoutine("late", [&](const tdcontext::C&) -> LabeledError {
    ran = true;
    return nullptr;
  });
  EXPECT_EQ(fatal, std::vector<std::string>{
                       "Add routine `late` to group `verifier`: group should be un-wait()ed"});
  EXPECT_FALSE(ran.load());
  EXPECT_TRUE(group.PendingComponentsForTest().empty());
}

TEST_F(GroupTest, SetLimitBlocksTheCallerWhileBothNamesArePending) {
  Group group = New(root_, "g");
  group.SetLimit(1);
  Gate gate;
  std::atomic<bool> second_ran{false};
  group.NewRoutine("first", [&](const tdcontext::C&) -> LabeledError {
    gate.Pass();
    return nullptr;
  });
  std::atomic<bool> added{false};
  // On its own thread, because NewRoutine blocks its caller while the limit is reached.
  std::jthread adder([&] {
    group.NewRoutine("second", [&](const tdcontext::C&) -> LabeledError {
      second_ran = true;
      return nullptr;
    });
    added = true;
  });
  // Two pending names show that "second" is registered before a slot is free for it, so added can
  // still be false here.
  ASSERT_TRUE(Eventually([&] { return group.PendingComponentsForTest().size() == 2; }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_FALSE(added.load());
  EXPECT_EQ(group.PendingComponentsForTest(), (std::vector<std::string>{"first", "second"}));
  gate.Open();
  // Joined before Wait, since adding a routine once waiting has begun is an invariant failure.
  adder.join();
  EXPECT_EQ(group.Wait(), nullptr);
  EXPECT_TRUE(second_ran.load());
}

TEST_F(GroupTest, CrossDependentGroupsShareFailureAndSuccess) {
  {
    auto [main, service] =
        NewCrossDependentGroups(root_, "Change Event Application", "Index Checker Service");
    // Ends only through the other group's failure; its own error is a cancellation, so main's wait
    // must report the checker's error instead.
    main.NewRoutine("applier", StopsOnCancel());
    service.NewRoutine("checker", Returns(le::Newf("index missing")));
    EXPECT_EQ(main.WaitWithoutLoggingSlowRoutines().Message(), "`checker` failed: index missing");
    EXPECT_EQ(main.Ctx().Cause().Message(), "`checker` failed: index missing");
    EXPECT_EQ(service.Wait().Message(), "`checker` failed: index missing");
  }
  {
    auto [main, service] =
        NewCrossDependentGroups(root_, "Change Event Application", "Index Checker Service");
    // A service that runs until its context ends.
    service.NewRoutine("checker", [](const tdcontext::C& c) {
      c.Wait();
      // A routine that runs until its context ends turns the success cause into null; returning
      // the context's error here would make the wait report a cancellation.
      return base::As<AllRoutinesSucceededError>(c.Cause()) != nullptr ? nullptr
                                                                       : le::NewFromError(c.Err());
    });
    main.NewRoutine("applier", Returns(nullptr));
    // The checker ends only when its context does, so this wait can return only if the success
    // cancellation comes once main's own routines are done, ahead of the wait for the service's.
    EXPECT_EQ(main.WaitWithoutLoggingSlowRoutines(), nullptr);
    ASSERT_TRUE(service.Ctx().Done());
    EXPECT_EQ(service.Ctx().Cause().Message(),
              "context canceled: all `Change Event Application` routines finished successfully");
    EXPECT_EQ(service.Wait(), nullptr);
  }
}

TEST_F(GroupTest, WaitLogsPendingRoutinesEveryIntervalOnceTheContextEnded) {
  base::CancelableContext parent = base::WithCancel(base::Context());
  Group group = New(Root(parent.ctx), "g");
  Gate gate;
  group.NewRoutine("stuck", [&](const tdcontext::C&) -> LabeledError {
    gate.Pass();  // ignores its context
    return nullptr;
  });
  LabeledError result = le::Newf("not set");
  std::jthread waiter([&] { result = group.Wait(); });

  const std::string msg = "Long-running operation after context cancellation.";
  clock_.Advance(seconds(60));  // a live context: nothing is logged however long the wait
  parent.cancel(base::New("pausing"));
  // The slow-wait timer is started on the waiter's thread after the cancellation; advancing the
  // clock before it is registered would put the ticks out of step with the times checked below.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(19));
  EXPECT_TRUE(out_->WithMessage(msg).empty());
  // 19 s + 21 s = 40 s after the cancellation, so this one step makes the ticks at 20 s and 40 s
  // due.
  clock_.Advance(seconds(21));
  auto lines = out_->WithMessage(msg);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["timeElapsedAfterCancellation"], "20s");
  EXPECT_EQ(lines[1]["timeElapsedAfterCancellation"], "40s");
  EXPECT_EQ(lines[0]["pendingComponents"], nlohmann::json::array({"stuck"}));
  EXPECT_EQ(lines[0]["operationDescription"], "waiting for all components to finish");

  gate.Open();
  waiter.join();
  EXPECT_EQ(result, nullptr);
  // Between 40 s and 100 s a ticker left running would fire at 60, 80 and 100 s; the count stays
  // at 2 because the wait has ended.
  clock_.Advance(seconds(60));
  EXPECT_EQ(out_->WithMessage(msg).size(), 2u);
}

TEST_F(GroupTest, RunTimedLoopReturnsAFailedRunAtOnceWithoutWaitingForTheGroup) {
  const base::Duration interval = seconds(60);
  base::CancelableContext parent = base::WithCancel(base::Context());
  tdcontext::C root = Root(parent.ctx);
  base::Channel<std::monostate> done;
  std::atomic<int> runs{0};
  std::atomic<bool> routine_ended{false};
  // Plain variables written on the loop's thread; they are read after loop.join(), which orders
  // the accesses.
  std::string group_name;
  base::MonotonicTime returned_at;
  LabeledError result;
  const base::MonotonicTime start = clock_.Monotonic();

  std::jthread loop([&] {
    result = RunTimedLoop(root, done, "metrics flush", interval,
                          [&](const tdcontext::C& c, const Group& g) -> LabeledError {
                            // The callback gets the loop's parent context: the group's own would
                            // have the group name among its logger components.
                            EXPECT_TRUE(c.GetLogger().GetComponents().empty());
                            if (++runs < 3) return nullptr;
                            group_name = g.Name();
                            // Outlives the loop: it owns the flag it sets (by reference to
                            // the test frame, which joins the pool before leaving).
                            g.NewRoutine("straggler", [&](const tdcontext::C& rc) {
                              rc.Wait();
                              routine_ended = true;
                              return le::NewFromError(rc.Err());
                            });
                            return le::Newf("flush failed on run %d", runs.load());
                          });
    returned_at = clock_.Monotonic();
  });
  for (int i = 0; i < 3; ++i) {
    // The loop's timer is one-shot and rearmed after a run, so each step waits for it to be armed
    // before moving the clock; otherwise an advance could pass unnoticed.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(interval);
  }
  loop.join();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result.Message(), "flush failed on run 3");
  // The runs come 60 s, 120 s and 180 s after the start, and the failed third one adds no further
  // interval.
  EXPECT_EQ(returned_at - start, 3 * interval);
  EXPECT_EQ(group_name, "metrics flush (every 1m0s)");
  EXPECT_EQ(out_->WithMessage("Running `metrics flush` every 1m0s.").size(), 1u);
  // The straggler was neither waited for nor cancelled; it ends with its parent.
  std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(routine_ended.load());
  // The group's context derives from the parent's, so this releases the straggler though its group
  // handle is gone.
  parent.cancel();
  quarrogo::routinepool::Pool().WaitForTest();
  EXPECT_TRUE(routine_ended.load());
}

TEST_F(GroupTest, RunTimedLoopEndsWithTheGroupsWait) {
  struct Case {
    std::string name;
    bool fail_routine;  // a routine of the group fails instead of done being closed
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"done closed", false, ""},
                                         {"a routine failed", true, "`r` failed: broken"}}) {
    SCOPED_TRACE(c.name);
    base::Channel<std::monostate> done;
    Gate ran;
    LabeledError result = le::Newf("not set");
    std::jthread loop([&] {
      result = RunTimedLoop(
          root_, done, "job", seconds(1), [&](const tdcontext::C&, const Group& g) -> LabeledError {
            g.NewRoutine("r", Returns(c.fail_routine ? le::Newf("broken") : nullptr));
            ran.Open();
            return nullptr;
          });
    });
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(seconds(1));
    // Waits until the routine has been added; closing done sooner could end the loop before its
    // first run.
    ran.Pass();
    // In the failing case done stays open, so the loop can end only because the routine's error
    // cancelled the group's context.
    if (!c.fail_routine) done.Close();
    loop.join();
    if (c.want.empty()) {
      EXPECT_EQ(result, nullptr) << result.Message();
    } else {
      ASSERT_NE(result, nullptr);
      EXPECT_EQ(result.Message(), c.want);
    }
  }
}

TEST_F(GroupTest, StressTwoHundredRoutinesWithRandomCancellation) {
  // The fixed seed repeats the same kinds, spins and delays from run to run; only thread timing
  // differs.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    base::CancelableContext parent = base::WithCancel(base::Context());
    Group group = New(Root(parent.ctx), "stress");
    std::atomic<int> real_failures{0};
    for (int i = 0; i < 200; ++i) {
      // Kind 0 fails for real, 1 to 4 wait for the cancellation and 5 to 9 succeed, roughly 10, 40
      // and 50 percent.
      const int kind = static_cast<int>(rng() % 10);
      const int spin = static_cast<int>(rng() % 2000);
      // 200 routines share 37 names, so one name can be pending for up to six routines at once.
      // kind and spin are copied because they end with the iteration; what is captured by
      // reference outlives the routines, since the round waits for them.
      group.NewRoutine("r" + std::to_string(i % 37), [&, kind, spin](const tdcontext::C& c) {
        for (int k = 0; k < spin && !c.Done(); ++k) std::this_thread::yield();
        if (kind == 0) {
          ++real_failures;
          return le::Newf("routine failed");
        }
        if (kind < 5) {
          c.Wait();  // bounded: the parent is cancelled below
          return le::NewFromError(c.Err());
        }
        return LabeledError();
      });
    }
    std::jthread canceller([&, delay = rng() % 3000] {
      for (unsigned k = 0; k < delay; ++k) std::this_thread::yield();
      parent.cancel(base::New("random cancellation"));
    });
    LabeledError err = group.Wait();
    canceller.join();
    ASSERT_NE(err, nullptr);  // some routines wait for the cancellation
    // A kind 0 routine returns its own error even after the context has ended, so the wait's error
    // is a cancellation exactly when no such routine was made.
    EXPECT_EQ(real_failures.load() > 0, !base::Is(err, base::ErrCanceled)) << err.Message();
    EXPECT_TRUE(group.PendingComponentsForTest().empty());
    EXPECT_TRUE(group.Ctx().Done());
  }
}

}  // namespace group_test
}  // namespace tandry::tdroutinegroup
