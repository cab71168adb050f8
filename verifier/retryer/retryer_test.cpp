// The retry loop on a manual clock with constructed client-library errors: budgets, waits, the
// order of the retry decision, the give-up text and the log lines.

#include "verifier/retryer/retryer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "eventlog/writer.h"
#include "quarro-driver/driver/description/topology.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/quarro/errors.h"

namespace verifier::retryer {
namespace retryer_test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Keeps each logged line as text so that a test can query the lines after a run. One Write call is
// taken as one complete JSON line. mu_ guards lines_ because the run logs from the thread that
// DriveSleeps starts.
class LinesWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    base::MutexLock lock(mu_);
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  // The lines whose message starts with prefix.
  std::vector<Json> WithMessage(const std::string& prefix) const {
    base::MutexLock lock(mu_);
    std::vector<Json> out;
    for (const std::string& l : lines_) {
      Json j = Json::parse(l);
      // Starting rfind at position 0 makes this a prefix test. A line without a message counts as
      // having an empty one, which matches no non-empty prefix.
      if (j.value("message", "").rfind(prefix, 0) == 0) out.push_back(std::move(j));
    }
    return out;
  }

 private:
  mutable base::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// A manual clock that records the delay of every timer scheduled on it: the sleeps of a run.
class RecordingClock final : public base::Clock {
 public:
  base::Time Now() const override { return inner_.Now(); }
  base::MonotonicTime Monotonic() const override { return inner_.Monotonic(); }
  base::TimerHandle Schedule(base::MonotonicTime when, std::function<void()> fn) override {
    {
      base::MutexLock lock(mu_);
      // Records the delay from now, not the deadline: a timer due at 7s, set when the clock shows
      // 3s, is stored as 4s. mu_ is released before inner_ gets the timer, so for a moment a delay
      // can be visible whose timer is not pending yet.
      delays_.push_back(when - inner_.Monotonic());
    }
    return inner_.Schedule(when, std::move(fn));
  }
  // The delay of the n-th timer (from 0) once it is scheduled and pending; nullopt when done()
  // holds first (or after a bounded real-time wait).
  std::optional<base::Duration> WaitForDelay(size_t n, const std::function<bool()>& done) {
    // 20000 polls with a 1ms sleep bound the wait to roughly 20 seconds or more of real time.
    // After that the test fails instead of polling forever.
    for (int i = 0; i < 20000; ++i) {
      {
        base::MutexLock lock(mu_);
        // Both conditions are needed. Going by the number of delays alone, the caller could
        // advance the clock before there is a timer for it to fire.
        if (delays_.size() > n && inner_.PendingTimers() > 0) return delays_[n];
      }
      if (done()) return std::nullopt;
      std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "no sleep and no end of the run";
    return std::nullopt;
  }
  void Advance(base::Duration d) { inner_.Advance(d); }

 private:
  base::ManualClock inner_;
  base::Mutex mu_;
  std::vector<base::Duration> delays_ GUARDED_BY(mu_);
};

// A verifier context on a recording clock, cancellable, and a logger into a line writer.
struct Root {
  // Members are initialised in declaration order, so clock must stay before cc and writer before
  // logger, which are built from them.
  RecordingClock clock;
  std::shared_ptr<LinesWriter> writer = std::make_shared<LinesWriter>();
  // Trace level is needed for the "Trying operation." lines, which a retryer logs at trace unless
  // it is told otherwise.
  shared::logger::Logger logger = shared::logger::NewLogger(writer, eventlog::TraceLevel);
  vcontext::CancelableContext cc =
      vcontext::WithCancelCause(base::WithClock(base::Context(), clock));
};

// Runs fn on a thread and drives the clock through every sleep of the run; returns the sleeps in
// order. When cancel_at_sleep is n > 0, the n-th sleep is cut by cancelling the context with
// cause instead.
std::vector<base::Duration> DriveSleeps(Root& root, const std::function<void()>& fn,
                                        size_t cancel_at_sleep = 0, base::Error cause = nullptr) {
  // Set by the run's thread once fn has returned and polled by this one, hence atomic. It ends the
  // loop when no further sleep comes.
  std::atomic<bool> finished{false};
  std::jthread run([&] {
    fn();
    finished = true;
  });
  std::vector<base::Duration> sleeps;
  while (true) {
    // The number of sleeps already driven is the index of the next one: after two sleeps this asks
    // for delay 2, the third. Any other timer set on this clock would be counted as a sleep too.
    std::optional<base::Duration> d =
        root.clock.WaitForDelay(sleeps.size(), [&] { return finished.load(); });
    if (!d) break;
    // With cancel_at_sleep 9 this holds once eight sleeps are recorded, and the ninth, cut short,
    // is left out of the result. The default 0 can't match, since the left side is at least 1.
    if (sleeps.size() + 1 == cancel_at_sleep) {
      root.cc.cancel(cause);
      break;
    }
    // Advancing by exactly the recorded delay makes the run's elapsed time the sum of its sleeps.
    // The seconds in the give-up texts depend on that.
    root.clock.Advance(*d);
    sleeps.push_back(*d);
  }
  // Joining here lets callers read the variables that fn wrote, such as err and attempts, without
  // a race.
  run.join();
  return sleeps;
}

// T can't be deduced from a lambda, so callers name it, which in turn lets them pass a generic
// one. fill runs before the object is wrapped as an error.
template <class T>
base::Error Make(std::function<void(T&)> fill) {
  auto e = std::make_shared<T>();
  fill(*e);
  return base::Error(e);
}

// The tests rely on how the retryer sorts these codes: 189 and 91 are transient, 26 is not.
base::Error Command(int32_t code) {
  return Make<quarro::CommandError>([&](auto& e) {
    e.code = code;
    e.message = "failed with " + std::to_string(code);
  });
}

// A server selection failure with no primary in the topology: the error that moves a run to the
// long budget.
base::Error NoPrimary() {
  return Make<quarro::topology::ServerSelectionError>(
      [](auto& e) { e.Desc.Kind = quarro::description::TopologyKind::ReplicaSetNoPrimary; });
}

// All other settings keep their defaults. BuildersReturnCopies expects the default long_limit of
// 1800s back.
Retryer Limits(const Root& root, base::Duration limit, base::Duration long_limit = 1800s) {
  vsettings::Settings s = vsettings::Default();
  s.RetryDurationLimit = limit;
  s.LongRetryDurationLimit = long_limit;
  return New(root.logger, s);
}

// Attempts 1 to 6 fail and the seventh returns 42. The sleeps add up to 47s, well inside the 600s
// budget, so they show the delay doubling up to 16s and then staying there.
TEST(Retryer, SucceedsAfterTransientFailuresWithDoublingSleeps) {
  Root root;
  int attempts = 0;
  base::Result<int> got = 0;
  const std::vector<base::Duration> sleeps = DriveSleeps(root, [&] {
    got = Limits(root, 600s)
              .RunWithValue<int>(root.cc.ctx, "listing collections",
                                 [&](const vcontext::Context&, State&) -> base::Result<int> {
                                   if (++attempts < 7) return base::Unexpected(Command(189));
                                   return 42;
                                 });
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, 42);
  EXPECT_EQ(sleeps, (std::vector<base::Duration>{1s, 2s, 4s, 8s, 16s, 16s}));

  std::vector<Json> tries = root.writer->WithMessage("Trying operation.");
  ASSERT_EQ(tries.size(), 7u);
  EXPECT_EQ(tries[0]["level"], "trace");
  EXPECT_EQ(tries[0]["operation"], "listing collections");
  // Seven attempts give six waits, because nothing is waited for after the success.
  std::vector<Json> waits = root.writer->WithMessage("Waiting ");
  ASSERT_EQ(waits.size(), 6u);
  EXPECT_EQ(waits[0]["message"], "Waiting 1s to retry operation after transient error.");
  EXPECT_EQ(waits[5]["message"], "Waiting 16s to retry operation after transient error.");
  EXPECT_EQ(waits[0]["level"], "debug");
  EXPECT_EQ(waits[0]["description"], "listing collections");
  EXPECT_EQ(waits[0]["transientReason"],
            "error has transient error code (189): PrimarySteppedDown");
  EXPECT_TRUE(waits[0].contains("transientError"));
}

// The budget ends a run after a sleep, not before it. With 10s, the fourth attempt fails at 7s,
// which is still inside, so the 8s sleep is taken and the run gives up at 15s without a fifth
// attempt. Even a zero budget therefore allows one attempt and one sleep of 1s.
TEST(Retryer, ASpentBudgetWrapsTheLastError) {
  struct Case {
    const char* name;
    base::Duration limit;
    std::vector<base::Duration> sleeps;
    std::string text;
  };
  const Case cases[] = {
      {"zero budget", 0s, {1s}, "after 1 attempt(s) over 1.00 second(s)"},
      {"negative budget acts as zero", -5s, {1s}, "after 1 attempt(s) over 1.00 second(s)"},
      {"ten seconds", 10s, {1s, 2s, 4s, 8s}, "after 4 attempt(s) over 15.00 second(s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    const base::Error last = Command(91);
    base::Error err;
    const std::vector<base::Duration> sleeps = DriveSleeps(root, [&] {
      err =
          Limits(root, c.limit).Run(root.cc.ctx, "pinging", [&](const vcontext::Context&, State&) {
            return last;
          });
    });
    EXPECT_EQ(sleeps, c.sleeps);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "retryable function for `pinging` did not succeed " + c.text + ": " + last.Message());
    // Tests for the wrapped error itself, which a matching text alone would not prove.
    EXPECT_TRUE(base::Is(err, last));
  }
}

// With a zero budget a run would normally give up after one attempt. Reporting IterationSuccess
// before each failure keeps it going, but does not set the delay back to 1s: the sleeps still grow
// to 16s.
TEST(Retryer, IterationSuccessOnEveryAttemptRetriesUntilCancelled) {
  Root root;
  int attempts = 0;
  base::Error err;
  const base::Error cause = base::New("verifier paused");
  const std::vector<base::Duration> sleeps = DriveSleeps(
      root,
      [&] {
        err = Limits(root, 0s).Run(root.cc.ctx, "reading change events",
                                   [&](const vcontext::Context&, State& s) {
                                     ++attempts;
                                     s.IterationSuccess();
                                     return Command(189);
                                   });
      },
      /*cancel_at_sleep=*/9, cause);
  EXPECT_EQ(sleeps, (std::vector<base::Duration>{1s, 2s, 4s, 8s, 16s, 16s, 16s, 16s}));
  // The ninth attempt fails as well and leads into the ninth sleep, the one that is cancelled.
  EXPECT_EQ(attempts, 9);
  ASSERT_TRUE(err);
  // The context's error with its cause, not the give-up text.
  EXPECT_EQ(err.Message(), "context canceled: verifier paused");
  EXPECT_TRUE(base::Is(err, cause));
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  EXPECT_EQ(root.writer->WithMessage("Context was canceled. Aborting retry loop.").size(), 1u);
}

// Only the first error is a missing primary, yet the 100s budget holds for the later 189 errors
// too. Six sleeps make 63s, still inside; the seventh, of 60s, makes 123s and ends the run. Delays
// may also pass 16s here, as 32s and 60s show.
TEST(Retryer, AServerAvailabilityErrorKeepsTheLongBudgetForTheRun) {
  Root root;
  int attempts = 0;
  base::Error err;
  const Retryer r = Limits(root, 10s, 100s);
  const std::vector<base::Duration> sleeps = DriveSleeps(root, [&] {
    err = r.Run(root.cc.ctx, "finding shards", [&](const vcontext::Context&, State&) {
      return ++attempts == 1 ? NoPrimary() : Command(189);
    });
  });
  EXPECT_EQ(sleeps, (std::vector<base::Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s}));
  ASSERT_TRUE(err);
  EXPECT_TRUE(
      err.Message().starts_with("retryable function for `finding shards` did not "
                                "succeed after 7 attempt(s) over 123.00 second(s): "))
      << err.Message();

  // The next run starts again from the ordinary budget.
  Root again;
  // Without a missing primary the 10s budget applies, so the sleeps stop at 15s in total.
  const std::vector<base::Duration> next = DriveSleeps(again, [&] {
    err = Limits(again, 10s, 100s)
              .Run(again.cc.ctx, "finding shards",
                   [&](const vcontext::Context&, State&) { return Command(189); });
  });
  EXPECT_EQ(next, (std::vector<base::Duration>{1s, 2s, 4s, 8s}));
}

// The decision, in its order: the test sentinel, excluded codes, included codes, transience.
TEST(Retryer, DecisionOrderAndItsLogLines) {
  struct Case {
    const char* name;
    std::function<Retryer(Retryer)> build;
    base::Error err;
    bool retried;
    const char* message;
    const char* error_key;
  };
  // Wraps both errors, so it carries code 189 and the sentinel at once. The first case needs both
  // to show which one is looked at first.
  const base::Error forced = base::Errorf("%w: %w", Command(189), ErrRetryableForTest);
  const Case cases[] = {
      {"sentinel beats exclusion",
       [](Retryer r) { return r.WithoutErrorCodes({quarrogo::quarroext::ErrorCode(189)}); }, forced,
       true, "Waiting 1s to retry operation after forced retryable error.", nullptr},
      {"a code in both sets is not retried",
       [](Retryer r) {
         return r.WithErrorCodes({quarrogo::quarroext::ErrorCode(189)})
             .WithoutErrorCodes({quarrogo::quarroext::ErrorCode(189)});
       },
       Command(189), false, "Not retrying on error because it is in our excluded codes list.",
       "excludedError"},
      {"an included code that is not transient",
       [](Retryer r) { return r.WithErrorCodes({quarrogo::quarroext::ErrorCode(26)}); },
       Command(26), true, "Retrying on error because it is in our included codes list.",
       "retryableError"},
      {"not transient", [](Retryer r) { return r; }, Command(26), false,
       "Not retrying on error because it is not transient.", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    int attempts = 0;
    base::Error err;
    const Retryer r = c.build(Limits(root, 600s));
    // The sleeps are not compared, but a retried case waits 1s on the manual clock and would not
    // reach its second attempt unless the clock is driven.
    DriveSleeps(root, [&] {
      err = r.Run(root.cc.ctx, "listing", [&](const vcontext::Context&, State&) -> base::Error {
        return ++attempts == 1 ? c.err : nullptr;
      });
    });
    // The second attempt returns no error, so a retried case takes exactly two attempts.
    EXPECT_EQ(attempts, c.retried ? 2 : 1);
    if (c.retried) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      // Returned as the operation gave it.
      EXPECT_TRUE(err == c.err);
    }
    std::vector<Json> lines = root.writer->WithMessage(c.message);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "debug");
    EXPECT_EQ(lines[0]["description"], "listing");
    if (c.error_key != nullptr) {
      EXPECT_TRUE(lines[0].contains(c.error_key)) << lines[0].dump();
    }
  }
}

TEST(Retryer, BuildersReturnCopies) {
  Root root;
  const Retryer base_retryer = Limits(root, 600s);
  const Retryer shorter = base_retryer.WithRetryLimit(5s);
  EXPECT_EQ(base_retryer.RetryLimit(), 600s);
  EXPECT_EQ(shorter.RetryLimit(), 5s);
  // WithRetryLimit changes the ordinary limit and leaves the long one alone.
  EXPECT_EQ(shorter.LongRetryLimit(), 1800s);

  // The shared retryer keeps no included codes from a copy.
  const Retryer with_code = base_retryer.WithErrorCodes({quarrogo::quarroext::ErrorCode(26)});
  int attempts = 0;
  // Run is called directly, without DriveSleeps, because neither run in this test should sleep.
  // Code 26 is returned after one attempt; if it were retried, the wait would hang on a clock that
  // nobody advances.
  base::Error err = base_retryer.Run(root.cc.ctx, "op", [&](const vcontext::Context&, State&) {
    ++attempts;
    return Command(26);
  });
  EXPECT_EQ(attempts, 1);

  // The attempt line follows the level it is given.
  err = base_retryer.WithOperationLogLevel(eventlog::InfoLevel)
            .Run(root.cc.ctx, "op", [](const vcontext::Context&, State&) { return base::Error(); });
  EXPECT_FALSE(err);
  // One line from each of the two runs, in the order they were written.
  std::vector<Json> tries = root.writer->WithMessage("Trying operation.");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[0]["level"], "trace");
  EXPECT_EQ(tries[1]["level"], "info");
}

}  // namespace retryer_test
}  // namespace verifier::retryer
