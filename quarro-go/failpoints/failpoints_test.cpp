/*
 * Checks the manager made by New, and the one from NewNoopManager, through their public calls.
 * Hanging triggers run on other threads through TriggerAsync; the test thread takes them from the
 * trigger queue, mostly with MustWait, lets them go by a signal, a clean-up or a cancelled
 * context, and then collects the trigger's error from the future. That order matters, because
 * get() on a trigger that still hangs blocks the test. The manager logs into a writer held in
 * memory, so tests can also look for the lines it wrote.
 */
#include "quarro-go/failpoints/failpoints.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "eventlog/writer.h"

namespace quarrogo::failpoints {
namespace failpoints_test {

using namespace std::chrono_literals;

// Keeps the log text in memory. The lock is needed because triggers log from their own threads
// while the test thread reads.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    text_.append(p.begin(), p.end());
    return {p.size(), nullptr};
  }
  // Returns a copy made under the lock, so the caller can search it while other threads go on
  // appending.
  std::string Text() {
    base::MutexLock lock(mu_);
    return text_;
  }

 private:
  base::Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

class FailpointsTest : public ::testing::Test {
 protected:
  // Triggers name on another thread; the future holds the trigger's error.
  std::future<base::Error> TriggerAsync(const std::string& name, base::Context ctx = {},
                                        std::optional<bool> do_not_log = {}) {
    // The lambda copies name, ctx and do_not_log because it runs after this call has returned. It
    // holds the fixture only by pointer. The destructor of a std::async future waits for its
    // thread, so a test must release its trigger before it ends or it will never finish.
    return std::async(std::launch::async, [this, name, ctx, do_not_log] {
      return mgr_->TriggerFailpoint(ctx, name, do_not_log);
    });
  }

  std::shared_ptr<Failpoint> MustWait(const std::string& name) {
    auto fp = mgr_->WaitForFailpoint(base::Context(), name, 10s, nullptr);
    // EXPECT is used because ASSERT macros need a function returning void. On failure the caller
    // gets null, which the tests check before using the pointer.
    EXPECT_TRUE(fp.has_value()) << fp.error().Message();
    return fp ? *fp : nullptr;
  }

  std::shared_ptr<LinesWriter> out_ = std::make_shared<LinesWriter>();
  // Must stay below out_: members are initialized in declaration order and this initializer reads
  // out_.
  std::shared_ptr<Manager> mgr_ = New(eventlog::New(out_));
  const base::Error boom_ = base::New("boom");
};

TEST_F(FailpointsTest, TriggerOfANameNotEnabledDoesNothing) {
  EXPECT_EQ(mgr_->TriggerFailpoint(base::Context(), "Absent"), nullptr);
  EXPECT_EQ(out_->Text(), "");
  // Waiting for a name that is not enabled is refused with an error of its own, not the timeout
  // error.
  auto waited = mgr_->WaitForFailpoint(base::Context(), "Absent", 10s, nullptr);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().Message(), "can't await failpoint `Absent` because it's not enabled");
}

TEST_F(FailpointsTest, NonHangingKindsReturnAtOnce) {
  mgr_->EnableSentinelFailpoint("Sentinel");
  // Nobody waits yet, and still the trigger returns: the queue has room for it, and MustWait picks
  // it up afterwards on the same thread.
  EXPECT_EQ(mgr_->TriggerFailpoint(base::Context(), "Sentinel"), nullptr);
  std::shared_ptr<Failpoint> fp = MustWait("Sentinel");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->GetName(), "Sentinel");
  EXPECT_FALSE(fp->Signal());  // never hung: false at once

  mgr_->EnableFailpoint("Erroring", nullptr, false, boom_);
  // This trigger is left in the queue on purpose; the WaitForAnyFailpoint call below must find it.
  EXPECT_EQ(mgr_->TriggerFailpoint(base::Context(), "Erroring"), boom_);

  int calls = 0;
  mgr_->EnableCallbackFailpoint("Callback", [&](Failpoint& f) {
    EXPECT_EQ(f.GetName(), "Callback");
    // A plain int is enough, as the callback runs on the triggering thread, which is the test's
    // own.
    ++calls;
  });
  EXPECT_EQ(mgr_->TriggerFailpoint(base::Context(), "Callback"), nullptr);
  EXPECT_EQ(calls, 1);

  // Only "Erroring" is still queued: callback-only triggers never reach the waiters.
  auto any = mgr_->WaitForAnyFailpoint(base::Context(), 10s);
  ASSERT_TRUE(any.has_value());
  EXPECT_EQ((*any)->GetName(), "Erroring");
  // The queue is empty by now, so this wait runs its full 20ms and reports the placeholder name
  // "Any".
  auto none = mgr_->WaitForAnyFailpoint(base::Context(), 20ms);
  ASSERT_FALSE(none.has_value());
  const auto* timeout = base::As<TimeoutWaitingForFailpointError>(none.error());
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->Failpoint(), "Any");
  EXPECT_EQ(none.error().Message(),
            "timed out while waiting for failpoint 'Any' after waiting 20ms");
}

TEST_F(FailpointsTest, HangIsReleasedBySignal) {
  mgr_->EnableFailpoint("Hang", nullptr, true, boom_);
  auto trigger = TriggerAsync("Hang");
  std::shared_ptr<Failpoint> fp = MustWait("Hang");
  ASSERT_NE(fp, nullptr);
  // The wait has already received this trigger, yet it must still be blocked: announcing itself
  // does not end the hang.
  EXPECT_EQ(trigger.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(fp->Signal());
  EXPECT_EQ(trigger.get(), boom_);  // the failpoint's error, after the hang
  EXPECT_NE(out_->Text().find("no longer hanging because it received a signal"), std::string::npos);

  // Nobody hangs any more: the offer runs out after a second.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(fp->Signal());
  // The bound lies a little under the one second of kSignalTimeout, to leave room for timer
  // inaccuracy.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
}

TEST_F(FailpointsTest, DisablingReleasesEveryHangingTrigger) {
  mgr_->EnableFailpoint("Hang", nullptr, true, boom_);
  auto first = TriggerAsync("Hang");
  auto second = TriggerAsync("Hang");
  ASSERT_NE(MustWait("Hang"), nullptr);
  // Each wait takes one queued trigger, so two waits show that both threads have reached the
  // failpoint before it is disabled. One clean-up then frees both, where one Signal would free a
  // single trigger.
  ASSERT_NE(MustWait("Hang"), nullptr);
  mgr_->DisableFailpoint("Hang");
  EXPECT_EQ(first.get(), boom_);
  EXPECT_EQ(second.get(), boom_);
  EXPECT_EQ(mgr_->TriggerFailpoint(base::Context(), "Hang"), nullptr);  // disabled now
}

TEST_F(FailpointsTest, CancelledContextEndsTheHang) {
  mgr_->EnableHangFailpoint("Hang");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto trigger = TriggerAsync("Hang", ctx);
  // Waiting first makes sure the trigger has reached the failpoint before its context is
  // cancelled.
  ASSERT_NE(MustWait("Hang"), nullptr);
  cancel();
  EXPECT_TRUE(base::Is(trigger.get(), base::ErrCanceled));
  std::string text = out_->Text();
  EXPECT_NE(text.find("\"handledError\":"), std::string::npos) << text;
  EXPECT_NE(text.find("TriggerFailpoint on the Hang failpoint is no longer hanging."),
            std::string::npos)
      << text;

  // A wait whose context ends returns the context's error, not a timeout.
  auto [wctx, wcancel] = base::WithCancel(base::Context());
  wcancel();
  // "Hang" is still enabled here, so the error can only come from the context and not from a
  // missing name.
  auto waited = mgr_->WaitForFailpoint(wctx, "Hang", 10s, nullptr);
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(base::Is(waited.error(), base::ErrCanceled));
}

TEST_F(FailpointsTest, WaitingForOneSignalsTheOthers) {
  mgr_->EnableHangFailpoint("B");
  mgr_->EnableSentinelFailpoint("A");
  auto b = TriggerAsync("B");
  std::vector<std::string> others;
  // A is triggered only once the wait has received B, so B always comes first.
  auto fp = mgr_->WaitForFailpoint(base::Context(), "A", 10s, [&](Failpoint& f) {
    others.push_back(f.GetName());
    // Triggering from inside the wait's callback works because A does not hang and the queue has
    // room; a hanging A would block the very thread that waits for it.
    EXPECT_EQ(mgr_->TriggerFailpoint(base::Context(), "A"), nullptr);
  });
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ((*fp)->GetName(), "A");
  EXPECT_EQ(b.get(), nullptr);  // B was released by the wait
  EXPECT_EQ(others, std::vector<std::string>{"B"});

  // The queue is drained and A is still enabled, so the wait runs into its 30ms limit.
  auto timed_out = mgr_->WaitForFailpoint(base::Context(), "A", 30ms, nullptr);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().Message(),
            "timed out while waiting for failpoint 'A' after waiting 30ms");
}

TEST_F(FailpointsTest, ChildTriggersReachTheParentsWaitersWithTheChildsId) {
  std::shared_ptr<Manager> child = mgr_->NewManager();
  child->EnableSentinelFailpoint("Shared");
  // Both managers enable the same name in their separate registries, so only the manager id can
  // tell the child's trigger from one of the parent's.
  mgr_->EnableSentinelFailpoint("Shared");
  EXPECT_EQ(child->TriggerFailpoint(base::Context(), "Shared"), nullptr);
  // The parent sees the child's trigger but does not take it for its own.
  auto waited = mgr_->WaitForFailpoint(base::Context(), "Shared", 50ms, nullptr);
  EXPECT_FALSE(waited.has_value());
  EXPECT_NE(out_->Text().find("Received Shared failpoint while waiting for Shared failpoint."),
            std::string::npos);
}

TEST_F(FailpointsTest, ReplaceHangFailpointsKeepsExactlyTheGivenNames) {
  mgr_->EnableHangFailpoint("C");
  auto c = TriggerAsync("C");
  ASSERT_NE(MustWait("C"), nullptr);
  mgr_->ReplaceHangFailpoints({"A", "B"});
  EXPECT_EQ(c.get(), nullptr);  // released by the clean-up
  EXPECT_NE(out_->Text().find("Replaced enabled failpoints with [A B] failpoints"),
            std::string::npos)
      << out_->Text();
  // Runs on the test thread and would block here if C were still enabled as a hang failpoint.
  EXPECT_EQ(mgr_->TriggerFailpoint(base::Context(), "C"), nullptr);

  // Each name must really hang and then take a signal, which shows that both were enabled as hang
  // failpoints and not merely registered.
  for (const std::string name : {"A", "B"}) {
    SCOPED_TRACE(name);
    auto hung = TriggerAsync(name);
    std::shared_ptr<Failpoint> fp = MustWait(name);
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(hung.wait_for(20ms), std::future_status::timeout);
    EXPECT_TRUE(fp->Signal());
    EXPECT_EQ(hung.get(), nullptr);
  }
  mgr_->DisableAllFailpoints();
  EXPECT_EQ(mgr_->TriggerFailpoint(base::Context(), "A"), nullptr);
  EXPECT_FALSE(mgr_->WaitForFailpoint(base::Context(), "A", 10s, nullptr).has_value());
}

TEST_F(FailpointsTest, DoNotLogSilencesEveryLineOfTheTrigger) {
  mgr_->EnableHangFailpoint("Quiet");
  auto trigger = TriggerAsync("Quiet", base::Context(), true);
  std::shared_ptr<Failpoint> fp = MustWait("Quiet");
  ASSERT_NE(fp, nullptr);
  EXPECT_TRUE(fp->Signal());
  EXPECT_EQ(trigger.get(), nullptr);
  // Looks for the trigger's own word and not for empty output, since do_not_log covers the trigger
  // alone and not the other calls on the manager.
  EXPECT_EQ(out_->Text().find("TriggerFailpoint"), std::string::npos) << out_->Text();
}

TEST(NoopManager, DoesNothing) {
  std::shared_ptr<Manager> noop = NewNoopManager();
  noop->EnableHangFailpoint("Hang");
  // A hang that took effect would block the test thread here.
  EXPECT_EQ(noop->TriggerFailpoint(base::Context(), "Hang"), nullptr);
  auto any = noop->WaitForAnyFailpoint(base::Context(), 10s);
  ASSERT_TRUE(any.has_value());
  // The wait succeeds but carries a null pointer, so code that may run with this manager has to
  // check the pointer as well as the result.
  EXPECT_EQ(*any, nullptr);
  auto one = noop->NewManager()->WaitForFailpoint(base::Context(), "Hang", 10s, nullptr);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, nullptr);
}

}  // namespace failpoints_test
}  // namespace quarrogo::failpoints
