/*
 * Checks how contexts derived from one another end and what they then report: error, cause,
 * deadline, stop token and values. Most tests derive a small tree, end one node by a cancel call
 * or by advancing a ManualClock, then read its relatives to see how far the end travelled.
 * WithClock puts the manual clock near the root so that derived deadlines run on it, and a test
 * can stop just short of a deadline without sleeping. That clock's PendingTimers() tells whether a
 * timer was armed or released. Threads and the real clock appear where blocking waits or races are
 * the subject.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/deadline_on_demand.h"
#include "base/manual_clock.h"

namespace base {
namespace context_test {

using std::chrono::milliseconds;
using std::chrono::seconds;

inline const ContextKey<std::string> kNameKey{"name"};
// Same value type as kNameKey, so a lookup that matched on type alone would confuse the two.
inline const ContextKey<std::string> kOtherNameKey{"other name"};
inline const ContextKey<int> kCountKey{"count"};

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_EQ(bg.Err(), nullptr);
  EXPECT_EQ(bg.Cause(), nullptr);
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Deadline().has_value());
  // Without a stop state, a callback registered on this token could never run.
  EXPECT_FALSE(bg.StopToken().stop_possible());
  EXPECT_EQ(bg.Value(kNameKey), nullptr);
  EXPECT_EQ(&bg.clock(), &RealClock());
  EXPECT_EQ(ErrCanceled.Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.Message(), "context deadline exceeded");
}

// The tree is parent -> child -> grandchild, with sibling also under parent. Sibling ends first
// with its own cause, so the later cancel of parent meets a descendant that has already ended.
TEST(Context, CancelPropagatesCauseToDescendantsOnly) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancelCause(parent);
  Context grandchild = WithValue(child, kCountKey, 7);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  const Error own = New("sibling done");
  cancel_sibling(own);
  // Err() stays the fixed ErrCanceled whatever error the cancel function was given; that error
  // shows up in Cause().
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  EXPECT_EQ(sibling.Cause(), own);
  EXPECT_FALSE(parent.Done()) << "cancelling a child must not reach its parent";
  EXPECT_FALSE(child.Done());

  const Error cause = New("shutting down");
  cancel_parent(cause);
  // The grandchild comes from WithValue and has no cancel function of its own, so the end has to
  // reach it through child.
  for (const Context* c : {&parent, &child, &grandchild}) {
    EXPECT_TRUE(c->Done());
    EXPECT_EQ(c->Err(), ErrCanceled);
    EXPECT_EQ(c->Cause(), cause);
    EXPECT_TRUE(c->StopToken().stop_requested());
  }
  EXPECT_EQ(sibling.Cause(), own) << "an ended context keeps its first cause";

  cancel_child(New("too late"));
  EXPECT_EQ(child.Cause(), cause);

  // A child of an ended context is ended from the start, with the parent's cause.
  auto [late, cancel_late] = WithCancel(grandchild);
  EXPECT_EQ(late.Err(), ErrCanceled);
  EXPECT_EQ(late.Cause(), cause);
  // Values stay readable through links that have ended.
  EXPECT_EQ(*late.Value(kCountKey), 7);
}

TEST(Context, CancelWithoutCauseReportsCanceled) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_EQ(ctx.Cause(), ErrCanceled);
}

TEST(Context, DeadlineRunsOnTheContextsClock) {
  ManualClock clock;
  Context root = WithClock(Context(), clock);
  auto [ctx, cancel] = WithTimeout(root, seconds(30));
  ASSERT_TRUE(ctx.Deadline().has_value());
  // Now() is read again here, so this comparison has to come before the clock moves.
  EXPECT_EQ(*ctx.Deadline(), clock.Now().Add(seconds(30)));

  // 29 s is one second short and the next step lands exactly on the deadline, so a deadline counts
  // as passed when now equals it.
  clock.Advance(seconds(29));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(seconds(1));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), ErrDeadlineExceeded);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  const Error cause = New("batch took too long");
  // The root did not end with its first child, so it can take another. The clock stands at 30 s,
  // which puts this deadline at 35 s; the custom error replaces the cause but not Err().
  auto [with_cause, cancel2] = WithTimeoutCause(root, seconds(5), cause);
  clock.Advance(seconds(5));
  EXPECT_EQ(with_cause.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(with_cause.Cause(), cause);

  // A deadline already past ends the context at once, without a timer.
  auto [past, cancel3] = WithDeadline(root, clock.Now().Add(-seconds(1)));
  EXPECT_EQ(past.Err(), ErrDeadlineExceeded);
  // The earlier timers have fired by now, so a pending one could only belong to this context.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// Under a parent ending at 10 s, a request for 60 s is cut to 10 s while one for 5 s is kept.
TEST(Context, ChildDeadlineNeverOutlivesParent) {
  ManualClock clock;
  auto [parent, cancel_parent] = WithTimeout(WithClock(Context(), clock), seconds(10));
  auto [later, cancel_later] = WithTimeout(parent, seconds(60));
  auto [earlier, cancel_earlier] = WithTimeout(parent, seconds(5));
  EXPECT_EQ(later.Deadline(), parent.Deadline());
  EXPECT_EQ(*earlier.Deadline(), clock.Now().Add(seconds(5)));
  // Deadlines carry through value links and plain cancel links.
  EXPECT_EQ(WithValue(earlier, kCountKey, 1).Deadline(), earlier.Deadline());
  EXPECT_EQ(WithCancel(later).ctx.Deadline(), parent.Deadline());

  clock.Advance(seconds(5));
  EXPECT_EQ(earlier.Err(), ErrDeadlineExceeded);
  // A child's deadline, like its cancellation, does not travel upwards.
  EXPECT_FALSE(parent.Done());
  clock.Advance(seconds(5));
  EXPECT_EQ(later.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(later.Cause(), ErrDeadlineExceeded);
}

TEST(Context, DroppedContextStopsItsTimer) {
  ManualClock clock;
  {
    // Both the context and its cancel function go away at the closing brace without a cancel call,
    // so releasing them has to be enough to stop the timer.
    auto [ctx, cancel] = WithTimeout(WithClock(Context(), clock), seconds(60));
    EXPECT_EQ(clock.PendingTimers(), 1u);
  }
  EXPECT_EQ(clock.PendingTimers(), 0u);
  auto [ctx, cancel] = WithTimeout(WithClock(Context(), clock), seconds(60));
  // Here ctx is still in scope, so the timer must be released by the cancel and not by
  // destruction.
  cancel();
  EXPECT_EQ(clock.PendingTimers(), 0u) << "an ended context has no use for its timer";
}

TEST(Context, OnDemandDeadlineEndsWhenRead) {
  ManualClock clock;
  const Context root = WithClock(Context(), clock);
  const Error cause = New("command took too long");
  auto [ctx, cancel] = WithDeadlineOnDemand(root, clock.Now().Add(seconds(30)), cause);
  ASSERT_TRUE(ctx.Deadline().has_value());
  EXPECT_EQ(*ctx.Deadline(), clock.Now().Add(seconds(30)));
  // A watch on the cancellation token arms nothing, and hears of the end whoever finds it.
  bool watched = false;
  // StopToken() would arm the timer here and spoil the checks below, which need the deadline to
  // pass with nothing running at it.
  std::stop_callback watch(CancellationToken(ctx), [&] { watched = true; });
  EXPECT_EQ(clock.PendingTimers(), 0u);

  clock.Advance(seconds(29));
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(ctx.Err(), nullptr);
  clock.Advance(seconds(1));
  EXPECT_FALSE(watched) << "no timer ran to end it";
  // This read finds the deadline passed, ends the context and thereby runs the watch callback. The
  // check that watched is still false must therefore come before any read of ctx.
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Cause(), cause);
  EXPECT_TRUE(watched);
  EXPECT_TRUE(ctx.StopToken().stop_requested());
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // A parent's earlier deadline wins, and its end reaches the child through the link.
  auto [parent, cancel_parent] = WithTimeout(root, seconds(10));
  // The clock is at 30 s, so parent ends at 40 s and the child's own 60 s would have meant 90 s.
  auto [child, cancel_child] = WithTimeoutOnDemand(parent, seconds(60));
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  clock.Advance(seconds(10));
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);

  // A cancellation before the deadline: the cancel's error and cause, and no timer left behind.
  auto [cancelled, cancel_it] = WithTimeoutOnDemand(root, seconds(30));
  (void)cancelled.StopToken();
  // The token above was discarded because asking for it is what arms the timer.
  EXPECT_EQ(clock.PendingTimers(), 1u);
  const Error gone = New("gone");
  cancel_it(gone);
  // Moving past the old deadline shows that it cannot replace the cancel's error and cause.
  clock.Advance(seconds(30));
  EXPECT_EQ(cancelled.Err(), ErrCanceled);
  EXPECT_EQ(cancelled.Cause(), gone);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Context, OnDemandDeadlineFiresForWhatWaitsOnIt) {
  // Each way of waiting for the context's end arms the timer, so the end comes at the deadline
  // without anyone reading the context.
  struct Case {
    const char* name;
    // Starts waiting on ctx; the returned check tells whether the wait has seen the end.
    std::function<std::function<bool()>(const Context& ctx)> wait;
  };
  // The returned checks look at the token, flag or child and not at ctx, because reading ctx past
  // its deadline could end it and hide a timer that never ran.
  const std::vector<Case> cases = {
      {"stop token",
       [](const Context& ctx) {
         auto token = std::make_shared<std::stop_token>(ctx.StopToken());
         return std::function<bool()>([token] { return token->stop_requested(); });
       }},
      {"after func",
       [](const Context& ctx) {
         // Shared by the callback and the returned check, since both outlive this lambda's locals.
         auto ran = std::make_shared<std::atomic<bool>>(false);
         std::shared_ptr<DoneRegistration> reg(
             new DoneRegistration(AfterFunc(ctx, [ran] { ran->store(true); })));
         // The check also holds reg: dropping the last registration handle would unregister the
         // callback before the deadline.
         return std::function<bool()>([ran, reg] { return ran->load(); });
       }},
      {"child context",
       [](const Context& ctx) {
         auto child = std::make_shared<CancelableContext>(WithCancel(ctx));
         return std::function<bool()>([child] { return child->ctx.Done(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock for each case keeps the timer count below to that case alone.
    ManualClock clock;
    auto [ctx, cancel] = WithTimeoutOnDemand(WithClock(Context(), clock), seconds(30));
    std::function<bool()> ended = c.wait(ctx);
    EXPECT_EQ(clock.PendingTimers(), 1u);
    clock.Advance(seconds(29));
    EXPECT_FALSE(ended());
    clock.Advance(seconds(1));
    EXPECT_TRUE(ended());
    EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  }

  // A condition wait on another thread wakes at the deadline.
  ManualClock clock;
  auto [ctx, cancel] = WithTimeoutOnDemand(WithClock(Context(), clock), seconds(30));
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate never holds, so the wait can return only because the context ended.
    EXPECT_EQ(WaitCondition(cv, lock, ctx, [] { return false; }), ErrDeadlineExceeded);
  });
  // The waiter arms the timer from its own thread. If the clock moved first, the waiter could find
  // the deadline already past and return without ever sleeping.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(30));
  waiter.join();
}

// The chain is c -> b -> a, and a lookup takes the nearest link that holds the key. Shadowing the
// name in c leaves a's value as it was.
TEST(Context, ValuesAreTypedAndShadowed) {
  Context a = WithValue(Context(), kNameKey, std::string("first"));
  Context b = WithValue(a, kCountKey, 3);
  Context c = WithValue(b, kNameKey, std::string("second"));
  ASSERT_NE(c.Value(kNameKey), nullptr);
  EXPECT_EQ(*c.Value(kNameKey), "second");
  EXPECT_EQ(*a.Value(kNameKey), "first");
  // The count is set one link up, in b, so c has to pass the lookup on.
  EXPECT_EQ(*c.Value(kCountKey), 3);
  EXPECT_EQ(c.Value(kOtherNameKey), nullptr) << "keys of the same type are distinct";
}

TEST(Context, WithoutCancelKeepsValuesAndClockOnly) {
  ManualClock clock;
  auto [parent, cancel] =
      WithTimeout(WithValue(WithClock(Context(), clock), kCountKey, 5), seconds(1));
  // Detached while parent is still live, so the cancel that follows would reach it if any link for
  // cancellation remained.
  Context detached = WithoutCancel(parent);
  cancel(New("gone"));
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(detached.Err(), nullptr);
  EXPECT_EQ(detached.Cause(), nullptr);
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(*detached.Value(kCountKey), 5);
  EXPECT_EQ(&detached.clock(), &clock);
  // Its own children can still be cancelled.
  auto [child, cancel_child] = WithCancel(detached);
  cancel_child();
  EXPECT_TRUE(child.Done());
}

TEST(Context, AfterFuncRunsOnceAndUnregisters) {
  auto [ctx, cancel] = WithCancel(Context());
  int runs = 0, stopped_runs = 0, dropped_runs = 0;
  DoneRegistration reg = AfterFunc(ctx, [&] {
    // Reading ctx inside its own callback requires the error to be stored before callbacks run.
    EXPECT_EQ(ctx.Err(), ErrCanceled) << "the error is visible to callbacks";
    ++runs;
  });
  DoneRegistration stopped = AfterFunc(ctx, [&] { ++stopped_runs; });
  // True means this call removed a callback that had not run; the second call finds nothing left
  // to remove.
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  {
    // Never stopped explicitly: leaving the block destroys the handle, which unregisters the
    // callback.
    DoneRegistration dropped = AfterFunc(ctx, [&] { ++dropped_runs; });
  }
  cancel();
  // The second cancel must do nothing, or runs would reach 2.
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(stopped_runs, 0);
  EXPECT_EQ(dropped_runs, 0);
  EXPECT_FALSE(reg.Stop()) << "already ran";

  // On an ended context the callback runs at once, on the registering thread.
  int late = 0;
  DoneRegistration late_reg = AfterFunc(ctx, [&] { ++late; });
  EXPECT_EQ(late, 1);

  // On a context that never ends it never runs.
  DoneRegistration never = AfterFunc(Context(), [] { ADD_FAILURE(); });
  // False although the callback never ran, so a false result from Stop() does not prove that it
  // did.
  EXPECT_FALSE(never.Stop());
}

TEST(Context, CallbackMayDropTheLastHandleToItsContext) {
  // Through a parent's cancel.
  auto [parent, cancel_parent] = WithCancel(Context());
  auto child = std::make_unique<CancelableContext>(WithCancel(parent));
  // The callback frees the child while the parent's cancel is still ending it, so propagation must
  // not depend on the caller's handle to keep the child alive.
  DoneRegistration reg = AfterFunc(child->ctx, [&] { child.reset(); });
  cancel_parent();
  EXPECT_EQ(child, nullptr);

  // Through its own CancelFunc, which the callback destroys while it runs.
  auto own = std::make_unique<CancelableContext>(WithCancel(Context()));
  DoneRegistration reg2 = AfterFunc(own->ctx, [&] { own.reset(); });
  // The function object being called is destroyed before the call returns, so the cancel must not
  // use its own members after running callbacks.
  own->cancel();
  EXPECT_EQ(own, nullptr);
}

TEST(Context, StopTokenWakesConditionWaits) {
  auto [ctx, cancel] = WithCancel(Context());
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread canceller([&] {
    // The pause makes it likely that the main thread is already waiting; the expected result is
    // the same if it is not.
    std::this_thread::sleep_for(milliseconds(2));
    cancel(New("stop"));
  });
  std::unique_lock<std::mutex> lock(mu);
  // Nobody notifies cv, so the wake has to come from the context's stop token. The result is
  // Err(), not the cause "stop".
  EXPECT_EQ(WaitCondition(cv, lock, ctx, [&] { return ready; }), ErrCanceled);
  lock.unlock();
  canceller.join();

  // A predicate that holds wins over an ended context.
  lock.lock();
  ready = true;
  EXPECT_EQ(WaitCondition(cv, lock, ctx, [&] { return ready; }), nullptr);
}

TEST(Context, RealClockTimeoutEndsWait) {
  auto [ctx, cancel] = WithTimeout(Context(), milliseconds(3));
  // Nothing cancels this context, so Wait() returns only if the real clock's timer ends it.
  ctx.Wait();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
}

TEST(Context, ConcurrentCancelAndDerive) {
  // Children are derived, dropped and cancelled while the root is cancelled from another thread;
  // the sanitizers catch any race between unlinking and propagation.
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel_root] = WithCancel(Context());
    std::atomic<int> ended{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread derives from its own copy of the root handle, while ended is shared by
      // reference.
      threads.emplace_back([&, root = root] {
        for (int i = 0; i < 50; ++i) {
          auto [child, cancel_child] = WithCancel(root);
          auto [grandchild, cancel_grandchild] = WithCancel(child);
          // On even rounds the grandchild is certain to have ended. On odd ones it has ended only
          // if the root's cancel got there first.
          if (i % 2 == 0) cancel_child();
          if (grandchild.Done()) ended.fetch_add(1);
        }
      });
    }
    // Not synchronised with the workers on purpose: it may land before, between or after their
    // derivations.
    cancel_root(New("round over"));
    for (auto& t : threads) t.join();
    auto [after, cancel_after] = WithCancel(root);
    EXPECT_EQ(after.Cause().Message(), "round over");
    // Four threads with 25 even rounds each give 100; odd rounds can raise the count to 200.
    EXPECT_GE(ended.load(), 100);  // at least every child cancelled by its own thread
  }
}

}  // namespace context_test
}  // namespace base
