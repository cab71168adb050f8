// The retry loop on a manual clock with constructed client-library errors: budgets, waits,
// classification, give-up texts, renames, metadata and log fields.

#include "internal/tandry/retry/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/retry/test_support_test.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/driver/topology/errors.h"
#include "shared/labelederror/builder.h"
#include "shared/logger/user_data.h"

namespace tandry::retry {
namespace retry_test {

using namespace std::chrono_literals;
using shared::labelederror::LabeledError;
using testing::Command;
using testing::DriveWaits;
using testing::Json;
using testing::Make;
using testing::Root;
namespace labelederror = shared::labelederror;
namespace qe = quarrogo::quarroext;

// Runs a callback scripted to fail in a chosen way through a Retryer and compares what comes back
// with the attempts, waits, error text and log lines expected. Root supplies the context, the log
// writer and the clock, Dst() the retryer, and DriveWaits() plays the waits through and returns
// them. Tests that care about the moment of an event run the loop in a thread instead and wait
// until a timer is armed before they move the clock or cancel. Metric counters and the count of
// consecutive failures outlive a test, so they are compared with a value read at the start.
LabeledError Transient(int32_t code = 189) {
  return labelederror::NewFromErrorWithMsg(Command(code, "primary stepped down"), "inserting")
      .WithLabels(labelederror::kServerError);
}

// The client type and database set here are what later tests expect as "destination" and "db" in
// errors and log lines. Limits are parameters so that a test can shrink the budget to a second or
// to nothing; the defaults equal the ones BuildersCopy checks on New({}).
Retryer<int> Dst(base::Duration limit = 600s, base::Duration long_limit = 1800s) {
  Settings settings;
  settings.RetryDurationLimit = limit;
  settings.LongRetryDurationLimit = long_limit;
  return New<int>(settings)
      .WithClientTypeLogField(quarrogo::clienttype::Destination)
      .WithDatabaseLogField("db");
}

// The keys of line among wanted, in the line's order.
std::string KeysOf(const Json& line, std::initializer_list<std::string> wanted) {
  std::string out;
  // Walks the line rather than the wanted list, so the result shows the order in which the fields
  // were written. A wanted key that the line lacks is dropped without notice and shows up as a
  // shorter string in the comparison.
  for (auto it = line.begin(); it != line.end(); ++it) {
    if (std::find(wanted.begin(), wanted.end(), it.key()) == wanted.end()) continue;
    if (!out.empty()) out += ' ';
    out += it.key();
  }
  return out;
}

// The total of a counter across its series, read from the process's meter.
int64_t CounterTotal(metricsdk::Reader& reader, const std::string& name) {
  metricsdk::ResourceMetrics rm;
  EXPECT_FALSE(reader.Collect(&rm));
  int64_t total = 0;
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      // A counter that has no series yet gives 0, so a reading taken before the first retry of the
      // process is still a usable starting value.
      if (m.name != name) continue;
      // Points are added over all their attribute sets, and each is cut to a whole number. A test
      // that needs the count of one series can't get it from here.
      for (const auto& p : m.points) total += static_cast<int64_t>(metricsdk::AsDouble(p.value));
    }
  }
  return total;
}

TEST(Retryer, ThreeTransientFailuresThenTheValue) {
  // The meter provider belongs to the process, so other tests may already have raised these
  // counters. Reading them before and after and comparing the difference keeps the test
  // independent of the order in which tests run.
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  const int64_t retries_before = CounterTotal(*reader, "tandry_retry_count");
  const int64_t failures_before = CounterTotal(*reader, "tandry_dst_retry_failures");
  // The side's count lives for the process: runs of earlier tests that gave up leave it raised,
  // and only a success clears it.
  const int start = GetConsecutiveRetryFailures(quarrogo::clienttype::Destination);
  Root root;
  std::vector<int> attempts, consecutive;
  int retried = 0;
  std::pair<int, LabeledError> got;
  std::vector<base::Duration> waits = DriveWaits(root, [&] {
    got = Dst()
              .WithOnRetry([&](const LabeledError&) { ++retried; })
              .RunForTransientErrorsOnlyWithValue(
                  root.ctx, "inserting documents",
                  [&](const tdcontext::C&, State& s) -> std::pair<int, LabeledError> {
                    attempts.push_back(s.GetAttemptNumber());
                    // Read inside the callback, so it shows the count as it stands before this
                    // attempt's own result. The four readings are start, start + 1, start + 2 and
                    // start + 3, and the success that follows clears it to 0.
                    consecutive.push_back(
                        GetConsecutiveRetryFailures(quarrogo::clienttype::Destination));
                    // Attempts 0, 1 and 2 fail and attempt 3 succeeds, which gives three waits of
                    // 1 s, 2 s and 4 s and three calls of the OnRetry hook. The final success adds
                    // no wait and no hook call.
                    if (s.GetAttemptNumber() < 3) return {0, Transient()};
                    return {42, nullptr};
                  });
  });
  ASSERT_FALSE(got.second) << got.second.Message();
  EXPECT_EQ(got.first, 42);
  EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(waits, (std::vector<base::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(retried, 3);
  EXPECT_EQ(consecutive, (std::vector<int>{start, start + 1, start + 2, start + 3}));
  EXPECT_EQ(GetConsecutiveRetryFailures(quarrogo::clienttype::Destination), 0);
  // Counts are kept per client type: the failures above were booked on the destination and must
  // not show under another type.
  EXPECT_EQ(GetConsecutiveRetryFailures(quarrogo::clienttype::ClientType("other")), 0);
  EXPECT_EQ(CounterTotal(*reader, "tandry_retry_count") - retries_before, 3);
  EXPECT_EQ(CounterTotal(*reader, "tandry_dst_retry_failures") - failures_before, 3);

  // The run's fields, then the attempt's, in order.
  std::vector<Json> tries = root.writer->WithMessage("Trying operation.");
  ASSERT_EQ(tries.size(), 4u);
  EXPECT_EQ(KeysOf(tries[2], {"operationID", "operationDescription", "clientType", "database",
                              "attemptNumber", "totalTimeSpent", "retryAttemptDurationSoFarSecs",
                              "retryAttemptDurationLimitSecs", "shouldResetDuration", "message"}),
            "operationID operationDescription clientType database attemptNumber totalTimeSpent "
            "retryAttemptDurationSoFarSecs retryAttemptDurationLimitSecs shouldResetDuration "
            "message");
  EXPECT_EQ(tries[2]["level"], "debug");
  EXPECT_EQ(tries[2]["operationID"].get<std::string>().size(), 8u);
  EXPECT_EQ(tries[2]["operationDescription"], "inserting documents");
  EXPECT_EQ(tries[2]["clientType"], "destination");
  EXPECT_EQ(tries[2]["attemptNumber"], 2);
  // The two times differ by the free first wait. Before attempt 2 the run has waited 1 s + 2 s = 3
  // s in total, but the wait after the first failure isn't charged, so 2 s stand against the
  // budget of 600 s.
  EXPECT_EQ(tries[2]["totalTimeSpent"], "3s");
  EXPECT_EQ(tries[2]["retryAttemptDurationSoFarSecs"], 2);
  EXPECT_EQ(tries[2]["retryAttemptDurationLimitSecs"], 600);
  // The first attempt starts with the flag set, and by attempt 2 it is cleared, so that the
  // charged time can add up over a streak of failures.
  EXPECT_EQ(tries[0]["shouldResetDuration"], true);
  EXPECT_EQ(tries[2]["shouldResetDuration"], false);
  std::vector<Json> waiting = root.writer->WithMessage("Waiting 1s to retry");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0]["transientReason"],
            "error has transient error code (189): PrimarySteppedDown");
  EXPECT_EQ(waiting[0]["message"], "Waiting 1s to retry operation after transient error.");
  EXPECT_TRUE(waiting[0].contains("handledError"));
}

// The budget is checked at the top of an iteration; the first failure of a streak costs nothing.
TEST(Retryer, GivesUpOnceTheChargedTimeExceedsTheLimit) {
  // The number of waits equals the number of attempts, not one less: the budget is checked after
  // the wait, at the top of the next iteration, so the last wait is spent before the run gives up.
  // With limit 10 s the charged waits are 2 + 4 = 6, still within it, then 6 + 8 = 14, which ends
  // the run after four attempts. With limit 120 s they reach 110 after ten waits and 126 after the
  // eleventh.
  struct Case {
    const char* name;
    base::Duration limit;
    int attempts;
    std::vector<base::Duration> waits;
    std::string over;  // the charged time in the message
  };
  const Case cases[] = {
      {"limit 0: two attempts", 0s, 2, {1s, 2s}, " over 2.00 second(s)"},
      {"limit 10 s", 10s, 4, {1s, 2s, 4s, 8s}, " over 14.00 second(s)"},
      {"limit 120 s: only the newest ten reasons",
       120s,
       11,
       {1s, 2s, 4s, 8s, 16s, 16s, 16s, 16s, 16s, 16s, 16s},
       " over 126.00 second(s)"},
  };
  // Each attempt fails with a transient code of its own, so the reasons tell them apart.
  const std::vector<int32_t> codes = {6, 7, 43, 50, 63, 64, 70, 89, 90, 91, 94, 112};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    LabeledError err;
    std::vector<base::Duration> waits = DriveWaits(root, [&] {
      err = Dst(c.limit).RunForTransientErrorsOnly(
          root.ctx, "copying",
          [&](const tdcontext::C&, State& s) { return Transient(codes[s.GetAttemptNumber()]); });
    });
    EXPECT_EQ(waits, c.waits);
    ASSERT_TRUE(err);
    std::vector<std::string> reasons;
    // Builds the expected reasons from the newest to the oldest and stops at ten. In the case with
    // 11 attempts that covers codes[10] down to codes[1], and the reason of the very first attempt
    // falls out.
    for (int i = c.attempts - 1; i >= 0 && reasons.size() < 10; --i) {
      qe::ErrorCode code(codes[i]);
      reasons.push_back(
          base::Sprintf("error has transient error code (%d): %s", code.Int64(), code.String()));
    }
    // The text of the last error appears twice in the expected message: once in the sentence about
    // the last seen error, and once at the end as the wrapped cause.
    const std::string last = Transient(codes[c.attempts - 1]).Message();
    const std::string want =
        base::Sprintf("retryable function for `copying` did not succeed after %d attempt(s)",
                      c.attempts) +
        c.over + " with a last seen error: " + last +
        base::Sprintf(", retry reasons: %#q", reasons) + ": " + last;
    EXPECT_EQ(err.Message(), want);
    EXPECT_TRUE(err.Labels().Contains(labelederror::kServerError));
    EXPECT_EQ(err.Database(), "db");
    EXPECT_EQ(err.ClientType(), "destination");
    EXPECT_EQ(err.OperationDescription(), "copying");
  }
}

// With a limit of 1 s, the second wait of an ordinary streak (2 s) would already exceed the
// budget. Eight failures in a row get through because each callback reports progress before it
// fails, which makes the next failure count as the first of a new streak.
TEST(Retryer, IterationSuccessRenewsTheBudget) {
  Root root;
  LabeledError err;
  DriveWaits(root, [&] {
    err = Dst(1s).RunForTransientErrorsOnly(root.ctx, "reading a stream",
                                            [&](const tdcontext::C&, State& s) -> LabeledError {
                                              if (s.GetAttemptNumber() == 8) return nullptr;
                                              // Must come before the failing return: the state is
                                              // read by the loop after the callback has ended, and
                                              // this call is what tells it to start the charged
                                              // time afresh.
                                              s.IterationSuccess();
                                              return Transient();
                                            });
  });
  EXPECT_FALSE(err) << err.Message();
}

// Builds a server selection error whose topology is a replica set without a primary, the form the
// next test uses for a server that can't be reached for the moment.
base::Error NoPrimary() {
  return Make<quarro::topology::ServerSelectionError>(
      [](auto& e) { e.Desc.Kind = quarro::description::TopologyKind::ReplicaSetNoPrimary; });
}

// A server-availability error raises the cap to 60 s and the budget to the long limit for the
// rest of the run; an inner deadline of the callback counts as one.
TEST(Retryer, ServerAvailabilitySwitchesToTheLongLimit) {
  // The short limit is 10 s and the long one 1000 s, so finishing at attempt 8 proves that the
  // long one applied. In the first case the charged waits are 2 + 4 + 8 + 16 + 32 + 60 + 60 = 182
  // s. In the second they are 2 + 4 + 8 + 4 × 16 = 78 s: one early availability error is enough to
  // keep the long budget, though the waits after ordinary errors level off at 16 s.
  struct Case {
    const char* name;
    std::function<base::Error(int attempt)> error;
    std::vector<base::Duration> waits;
  };
  const Case cases[] = {
      {"no primary, every time",
       [](int) { return NoPrimary(); },
       {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
      {"no primary once, then ordinary errors",
       [](int a) { return a == 0 ? NoPrimary() : Command(189); },
       {1s, 2s, 4s, 8s, 16s, 16s, 16s, 16s}},
      {"the callback's own deadline",
       [](int) { return base::Wrap(base::ErrDeadlineExceeded, "find"); },
       {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    LabeledError err;
    std::vector<base::Duration> waits = DriveWaits(root, [&] {
      err = Dst(10s, 1000s)
                .RunForTransientErrorsOnly(
                    root.ctx, "pinging", [&](const tdcontext::C&, State& s) -> LabeledError {
                      if (s.GetAttemptNumber() == 8) return nullptr;
                      return labelederror::NewFromError(c.error(s.GetAttemptNumber()));
                    });
    });
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(waits, c.waits);
  }
}

// Classification: excluded codes first, then cancellation, 11601, the transient test, the
// additional codes, the duplicate-key line and the exit line.
TEST(Retryer, ClassifiesFailures) {
  const std::string dup_text =
      "E11000 duplicate key error collection: db.c index: _id_ dup key: { _id: 7 }";
  // Returns a fresh error on each call. The code is a plain write error inside a WriteException,
  // so the classifier has to look into the exception's list to find 11000.
  auto duplicate = [&] {
    return labelederror::NewFromError(Make<quarro::WriteException>([&](auto& e) {
      quarro::WriteError we;
      we.code = 11000;
      we.message = dup_text;
      e.write_errors.errors = {we};
    }));
  };
  // A case with 2 attempts was retried and then succeeded; a case with 1 attempt left the loop
  // with its error. The line is the beginning of a message, not all of it, so a case can name just
  // the part that tells its branch from the others.
  struct Case {
    const char* name;
    std::function<Retryer<int>(Retryer<int>)> configure;
    std::function<LabeledError()> error;  // fails every attempt
    int attempts;                         // until the run stopped (at most 2)
    std::string line;                     // a line the run wrote
  };
  const Case cases[] = {
      {"excluded beats transient",
       [](auto r) { return r.WithoutErrorCodes({qe::PrimarySteppedDown}); },
       [] { return Transient(); }, 1,
       "Not retrying on error because it is in our excluded codes list."},
      {"interrupted warns, then retries", [](auto r) { return r; }, [] { return Transient(11601); },
       2, "An operation was interrupted by the server."},
      {"additional codes", [](auto r) { return r.WithErrorCodes({qe::LockTimeout}); },
       [] { return Transient(24); }, 2,
       "Waiting 1s to retry operation after an error because it is in our additional codes list."},
      {"more codes keep the old ones",
       [](auto r) {
         // Code 24 comes from the first call. If WithMoreErrorCodes() replaced the list instead of
         // adding to it, the run would stop after one attempt.
         return r.WithErrorCodes({qe::LockTimeout}).WithMoreErrorCodes({qe::IllegalOperation});
       },
       [] { return Transient(24); }, 2, "Waiting 1s to retry operation after an error"},
      {"duplicate key without the message", [](auto r) { return r; }, duplicate, 1,
       "Exiting retry loop because the error is not transient nor is it in our additional codes "
       "list."},
      {"duplicate key with the message",
       [](auto r) { return r.WithDuplicateKeyErrorLogMessage("copying a partition"); }, duplicate,
       1,
       "Ignoring duplicate key conflicts. This is expected in the context of copying a partition."},
      {"not transient", [](auto r) { return r; }, [] { return Transient(2); }, 1,
       "Exiting retry loop because the error is not transient"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    int attempts = 0;
    LabeledError err;
    DriveWaits(root, [&] {
      err = c.configure(Dst()).RunForTransientErrorsOnly(
          root.ctx, "op", [&](const tdcontext::C&, State&) -> LabeledError {
            // The second attempt succeeds whatever the case, so a retried error can't run on and
            // attempts never exceeds 2.
            return ++attempts == 2 ? nullptr : c.error();
          });
    });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(err.IsNil(), c.attempts == 2);
    EXPECT_EQ(root.writer->WithMessage(c.line).size(), 1u);
  }
  // The additional codes give their reason; the duplicate-key line lists the keys, without
  // their values unless user data may be logged.
  Root root;
  LabeledError err;
  // Set explicitly because the flag is global to the process and decides what the log line may
  // hold. The returned error still has the full text with the value 7, whereas the logged key
  // below ends before "dup key:".
  shared::logger::SetCanLogUserDataForTest(false);
  err = Dst().WithDuplicateKeyErrorLogMessage("x").RunForTransientErrorsOnly(
      root.ctx, "op", [&](const tdcontext::C&, State&) { return duplicate(); });
  EXPECT_NE(err.Message().find(dup_text), std::string::npos) << err.Message();
  std::vector<Json> lines = root.writer->WithMessage("Ignoring duplicate key conflicts.");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["ignoredDuplicateKeys"], Json::array({"collection: db.c index: _id_ "}));
}

// The limit is 0 s, so a single charged wait would end the run. The callback asks for an immediate
// repeat 49 times and succeeds on call 50, and the attempt number stays 0 throughout. No
// DriveWaits() is needed, as this path sets no wait; if it did, the test would block on the manual
// clock.
TEST(Retryer, RetryImmediatelyChargesNothing) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  const int64_t before = CounterTotal(*reader, "tandry_retry_count");
  Root root;
  int calls = 0, retried = 0;
  std::vector<int> attempts;
  LabeledError err =
      Dst(0s)
          .WithOnRetry([&](const LabeledError&) { ++retried; })
          .RunForTransientErrorsOnly(root.ctx, "op", [&](const tdcontext::C&, State& s) {
            attempts.push_back(s.GetAttemptNumber());
            if (++calls == 50) return LabeledError();
            // Wrapped with a message on purpose: the loop must recognise the request anywhere in
            // the error chain, not by comparing the outermost error.
            return labelederror::NewFromErrorWithMsg(ErrRetryImmediately, "again");
          });
  EXPECT_FALSE(err);
  EXPECT_EQ(attempts, std::vector<int>(50, 0));
  EXPECT_EQ(retried, 0);
  EXPECT_EQ(CounterTotal(*reader, "tandry_retry_count"), before);
  // Its kind and text are its identity.
  EXPECT_EQ(ErrRetryImmediately.Message(), "Retry immediately");
}

// A callback that asks for immediate repeats forever still ends with the run's context.
TEST(Retryer, RetryImmediatelyStopsWithTheContext) {
  Root root;
  auto [ctx, cancel] = root.ctx.WithCancel();
  int calls = 0;
  LabeledError err = Dst().RunForTransientErrorsOnly(ctx, "op", [&](const tdcontext::C&, State&) {
    // Cancels from inside the third call, which then still asks for a repeat. The loop has to look
    // at the context before it calls again, so the count stays at 3 and the context's error with
    // its cause is returned.
    if (++calls == 3) cancel(base::New("shutting down"));
    return labelederror::NewFromError(ErrRetryImmediately);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(err.Message(), "context canceled: shutting down");
}

TEST(Retryer, CancellationDuringAWaitReturnsTheContextError) {
  Root root;
  auto [ctx, cancel] = root.ctx.WithCancel();
  LabeledError err;
  std::jthread run([&] {
    err = Dst().RunForTransientErrorsOnly(ctx, "op",
                                          [](const tdcontext::C&, State&) { return Transient(); });
  });
  // The log line alone doesn't prove that the loop is asleep, so the test also waits for the
  // timer. Cancelling earlier could hit the loop before its wait, and the test would then exercise
  // another path.
  ASSERT_FALSE(root.writer->WaitForNth("Waiting ", 1, [] { return false; }).empty());
  ASSERT_TRUE(root.clock.WaitForTimers(1));
  cancel(base::New("operator stop"));
  // err is written by the thread, so it may be read only after the join.
  run.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "context canceled: operator stop");
  // The transient error carried the server label. Its absence shows that the context's error is
  // returned in place of the last failure, not wrapped around it.
  EXPECT_FALSE(err.Labels().Contains(labelederror::kServerError));
  EXPECT_EQ(root.writer->WithMessage("Aborting retry loop.").size(), 1u);
}

TEST(Retryer, ANestedRunEndsTheProcess) {
  Root root;
  std::vector<std::string> fatal;
  // Replaces the fatal handler so that the violated invariant is recorded and the test goes on.
  // The handler refers to a local vector, so it has to be taken out again before the test returns.
  invariant::SetFatalFuncForTest([&](std::string_view m) { fatal.emplace_back(m); });
  LabeledError inner;
  LabeledError outer =
      Dst().RunForTransientErrorsOnly(root.ctx, "outer", [&](const tdcontext::C& ctx, State&) {
        // Uses the callback's ctx, not root.ctx: the context handed to a callback is marked as
        // being inside a retryer, and that mark is how the inner run can be refused. The outer
        // callback keeps the inner error to itself, so the outer run still succeeds.
        inner = Dst().RunForTransientErrorsOnly(
            ctx, "inner", [](const tdcontext::C&, State&) { return LabeledError(); });
        return LabeledError();
      });
  invariant::SetFatalFuncForTest(nullptr);
  EXPECT_FALSE(outer);
  ASSERT_EQ(fatal.size(), 1u);
  ASSERT_TRUE(inner);
  EXPECT_TRUE(base::Is(inner, ErrCannotNestRetry));
  EXPECT_EQ(ErrCannotNestRetry.Message(),
            "you cannot retry in a retry: you'll break the space-time continuum");
}

// What the retryer sets replaces the callback's metadata; what it leaves unset keeps it.
TEST(Retryer, MetadataOfTheRetryerWins) {
  Root root;
  const auto uuid = quarrogo::uuid::UUID::New();
  LabeledError err =
      Dst().WithCollectionUUIDLogField(uuid).WithIndexNameLogField("a_1").RunForTransientErrorsOnly(
          root.ctx, "building an index", [](const tdcontext::C&, State&) {
            // Code 2 isn't transient, so the error comes back after one attempt and no clock has
            // to be driven. Database and client type are set on both sides and the retryer's
            // values win; Dst() sets no collection, so "callback_coll" survives.
            return labelederror::NewFromError(Command(2))
                .WithDatabase("callback_db")
                .WithCollection("callback_coll")
                .WithClientType(quarrogo::clienttype::Source);
          });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Database(), "db");
  EXPECT_EQ(err.Collection(), "callback_coll");
  EXPECT_EQ(err.ClientType(), "destination");
  EXPECT_EQ(err.CollectionUUID(), uuid.String());
  EXPECT_EQ(err.IndexName(), "a_1");
  EXPECT_EQ(err.OperationDescription(), "building an index");
}

TEST(Retryer, BuildersCopy) {
  Retryer<int> base = Dst().WithErrorCodes({qe::LockTimeout});
  Retryer<int> more = base.WithMoreErrorCodes({qe::IllegalOperation});
  Retryer<int> without = base.WithoutErrorCodes({qe::HostUnreachable});
  // base is checked after the other two were derived from it. A builder that changed its source
  // would show 2 additional codes or a non-empty excluded list here.
  EXPECT_EQ(base.ConfigForTest().additional->size(), 1u);
  EXPECT_EQ(more.ConfigForTest().additional->size(), 2u);
  EXPECT_TRUE(base.ConfigForTest().excluded->empty());
  EXPECT_EQ(without.ConfigForTest().excluded->size(), 1u);
  EXPECT_EQ(base.WithoutOperationLogging().ConfigForTest().loggingMetadata.operationLogLevel,
            std::nullopt);
  EXPECT_EQ(base.ConfigForTest().loggingMetadata.operationLogLevel, eventlog::DebugLevel);
  EXPECT_EQ(New({}).ConfigForTest().retryLimit, 600s);
  EXPECT_EQ(New({}).ConfigForTest().longRetryLimit, 1800s);
}

// The long-running-operation line comes every interval of the clock while an attempt runs.
TEST(Retryer, LongRunningOperationLine) {
  Root root;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::jthread run([&] {
    (void)Dst().RunForTransientErrorsOnly(root.ctx, "listing collections",
                                          [&](const tdcontext::C&, State&) {
                                            released.wait();
                                            return LabeledError();
                                          });
  });
  // The timer must exist before the clock moves; time advanced earlier would not count towards it.
  ASSERT_TRUE(root.clock.WaitForTimers(1));
  root.clock.Advance(20s);
  root.clock.Advance(20s);
  // Released after both steps, so the attempt is still running when each line falls due. The
  // callback would otherwise end the attempt and with it the reporting.
  release.set_value();
  run.join();
  std::vector<Json> lines = root.writer->WithMessage("Long-running operation.");
  ASSERT_EQ(lines.size(), 2u);
  // The elapsed time is counted from the start of the attempt, not from the previous line: 20 s on
  // the first, 40 s on the second.
  EXPECT_EQ(lines[1]["timeElapsed"], "40s");
  EXPECT_EQ(lines[1]["operationDescription"], "listing collections");
  EXPECT_EQ(lines[1]["attemptNumber"], 0);
}

// A callback may keep its context after the run: the copy holds what it uses, and its lines
// carry the run's and the attempt's fields.
TEST(Retryer, ACallbackContextOutlivesTheRun) {
  Root root;
  std::optional<tdcontext::C> kept;
  ASSERT_FALSE(Dst().RunForTransientErrorsOnly(root.ctx, "keeping the context",
                                               [&](const tdcontext::C& ctx, State&) {
                                                 // Copies the context out of the callback; the
                                                 // reference itself would be of no use once the run
                                                 // has returned.
                                                 kept = ctx;
                                                 return LabeledError();
                                               }));
  EXPECT_TRUE(kept->InRetryer());
  kept->GetLogger().Info().Msg("later");
  const Json later = root.writer->WithMessage("later").at(0);
  const Json tried = root.writer->WithMessage("Trying operation.").at(0);
  EXPECT_EQ(later["operationID"], tried["operationID"]);
  EXPECT_EQ(later["operationDescription"], "keeping the context");
  EXPECT_EQ(later["database"], "db");
  EXPECT_EQ(later["attemptNumber"], 0);
}

// Every run has an operation id of its own, 8 lowercase hexadecimal digits, also across threads.
TEST(Retryer, OperationIDsDifferBetweenRuns) {
  Root root;
  constexpr int kThreads = 4;
  constexpr int kRuns = 250;
  {
    // The inner block ends the threads' lifetime: destroying a jthread joins it, so all 1,000 runs
    // are finished before the lines are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kRuns; ++i) {
          (void)Dst().RunForTransientErrorsOnly(
              root.ctx, "counting", [](const tdcontext::C&, State&) { return LabeledError(); });
        }
      });
    }
  }
  std::set<std::string> ids;
  for (const Json& line : root.writer->WithMessage("Trying operation.")) {
    const std::string id = line["operationID"].get<std::string>();
    EXPECT_EQ(id.size(), 8u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  // 1,000 random 32-bit ids collide with a chance of about one in 10,000.
  EXPECT_GE(ids.size(), kThreads * kRuns - 1u);
}

TEST(Retryer, RetryRandomlyRepeatsSomeSuccesses) {
  for (bool randomly : {false, true}) {
    SCOPED_TRACE(randomly);
    tdcontext::C ctx = tdcontext::New(base::Context(), {}, shared::logger::Logger(),
                                      std::make_shared<const tdcontext::HiddenFlagValues>());
    // The context is built by hand without Root, so nothing drives a clock in this test, and quick
    // retrying keeps 2,000 runs short.
    Retryer<int> r = NewWithRandomlyRetries<int>(600s, 1800s, randomly).WithQuickRetryingForTest();
    int repeated = 0;
    for (int i = 0; i < 2000; ++i) {
      LabeledError err = r.RunForTransientErrorsOnly(ctx, "op", [&](const tdcontext::C&, State& s) {
        // The callback never fails, so an attempt number above 0 can come only from a success that
        // was repeated at random.
        if (s.GetAttemptNumber() > 0) ++repeated;
        return LabeledError();
      });
      ASSERT_FALSE(err);
    }
    if (randomly) {
      // The bounds are loose because the outcome is random: at least one repeat shows that the
      // feature is on, and fewer than 200 in 2,000 runs that it stays rare.
      EXPECT_GT(repeated, 0);
      EXPECT_LT(repeated, 200);
    } else {
      EXPECT_EQ(repeated, 0);
    }
  }
}

// A mismatch reply naming actual (null for a dropped collection, absent when nullopt).
LabeledError MismatchNaming(std::optional<std::optional<std::string>> actual) {
  namespace bc = quarro::bsoncore;
  std::vector<uint8_t> raw;
  auto start = bc::AppendDocumentStart(raw);
  bc::AppendInt32Element(raw, "code", 361);
  // The two optional layers mean different things. An empty std::optional<std::string> fills the
  // outer layer and leaves the inner one empty, which writes a null; std::nullopt empties the
  // outer layer, and the field is left out. Passing nullopt for a dropped collection would
  // therefore test the wrong reply.
  if (actual) {
    if (*actual) {
      bc::AppendStringElement(raw, "actualCollection", **actual);
    } else {
      bc::AppendNullElement(raw, "actualCollection");
    }
  }
  (void)bc::AppendDocumentEnd(raw, start);
  return labelederror::NewFromError(Command(361, "Collection UUID does not match", raw));
}

TEST(Retryer, FollowsRenames) {
  struct Case {
    // The answer depends on the name as well as the attempt, so a loop that kept using the old
    // name would receive the mismatch again instead of success.
    const char* name;
    // The error for an attempt under a name (null: success).
    std::function<LabeledError(const std::string& name, int attempt)> answer;
    // Compared in full, so both a skipped and a repeated attempt show up.
    std::vector<std::string> names;  // the names the attempts used
    std::string final_name;
    std::string err_text;  // empty: no error
  };
  const Case cases[] = {
      {"renamed once",
       [](const std::string& n, int) {
         return n == "a" ? MismatchNaming(std::optional<std::string>("b")) : LabeledError();
       },
       {"a", "b"},
       "b",
       ""},
      {"renamed twice, with a transient failure between",
       [](const std::string& n, int attempt) -> LabeledError {
         if (n == "a") return MismatchNaming(std::optional<std::string>("b"));
         // A rename retry takes an attempt number too: "a" is attempt 0, so "b" is first tried as
         // attempt 1 and fails there. Attempt 2 still uses "b", since a transient failure keeps
         // the name, and its mismatch leads to "c" as attempt 3.
         if (n == "b" && attempt == 1) return Transient();
         if (n == "b") return MismatchNaming(std::optional<std::string>("c"));
         return nullptr;
       },
       {"a", "b", "b", "c"},
       "c",
       ""},
      {"dropped",
       [](const std::string&, int) { return MismatchNaming(std::optional<std::string>()); },
       {"a"},
       "",
       ""},
      {"no name in the reply",
       [](const std::string&, int) { return MismatchNaming(std::nullopt); },
       {"a"},
       "",
       "failed to look up the actual collection name: "},
      {"another error",
       [](const std::string&, int) { return Transient(2); },
       {"a"},
       "a",
       "inserting: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root;
    std::vector<std::string> names;
    std::pair<std::string, LabeledError> got;
    DriveWaits(root, [&] {
      got = Dst().RunForUUIDAndTransientErrors(
          root.ctx, "counting", "a", [&](const tdcontext::C&, State& s, const std::string& name) {
            names.push_back(name);
            return c.answer(name, s.GetAttemptNumber());
          });
    });
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(got.first, c.final_name);
    if (c.err_text.empty()) {
      EXPECT_FALSE(got.second) << got.second.Message();
    } else {
      ASSERT_TRUE(got.second);
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      EXPECT_EQ(got.second.Message().rfind(c.err_text, 0), 0u) << got.second.Message();
    }
  }
}

// A dropped collection ends a run with an empty name and no error. Feeding that name into another
// run must then do nothing: the callback isn't called, and the value is the type's zero.
TEST(Retryer, EmptyExpectedNameStartsNothing) {
  Root root;
  bool called = false;
  auto [value, name, err] = Dst().RunForUUIDAndTransientErrorsWithValue(
      root.ctx, "op", "", [&](const tdcontext::C&, State&, const std::string&) {
        called = true;
        return std::pair<int, LabeledError>(1, nullptr);
      });
  EXPECT_FALSE(called);
  EXPECT_EQ(value, 0);
  EXPECT_EQ(name, "");
  EXPECT_FALSE(err);
}

// Five mismatches naming the collection just used end the run after four 1-second waits.
TEST(Retryer, SameNameMismatchesGiveUpAtFive) {
  Root root;
  int calls = 0;
  std::pair<std::string, LabeledError> got;
  std::jthread run([&] {
    got = Dst().RunForUUIDAndTransientErrors(
        root.ctx, "op", "a", [&](const tdcontext::C&, State&, const std::string& name) {
          ++calls;
          // Names the collection just tried, so following the rename would lead nowhere and the
          // loop must wait instead of repeating at once.
          return MismatchNaming(std::optional<std::string>(name));
        });
  });
  // Each round waits for the nth line, then for the timer, and only then advances by exactly 1 s.
  // These waits don't double as those for transient errors do; a longer one would leave the loop
  // asleep and the test stuck. The fifth mismatch has no wait, so there is no fifth round.
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_EQ(root.writer->WaitForNth("The server indicated", n, [] { return false; }),
              "The server indicated that the given collection name and UUID don't match, but the "
              "name the server expects the UUID to match is the same name as the current name. "
              "This can happen in some cases with sharded clusters.Will retry with the same name.");
    ASSERT_TRUE(root.clock.WaitForTimers(1));
    root.clock.Advance(1s);
  }
  run.join();
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(got.first, "");
  ASSERT_TRUE(got.second);
  EXPECT_EQ(got.second.Message(),
            "received too many (5) collection UUID mismatch errors where the actual & last-used "
            "names matched (a): " +
                Command(361, "Collection UUID does not match").Message());
  std::vector<Json> lines = root.writer->WithMessage("The server indicated");
  ASSERT_EQ(lines.size(), 5u);
  // The part up to "clusters." was compared in the loop above; only the ending of the fifth line
  // differs, so the comparison starts there.
  EXPECT_EQ(lines[4]["message"].get<std::string>().substr(
                lines[4]["message"].get<std::string>().find("clusters.")),
            "clusters.This has happened 5 times, so won't retry any further.");
  EXPECT_EQ(lines[4]["previousCollectionName"], "a");
  EXPECT_EQ(lines[4]["actualCollectionName"], "a");
}

// From the tenth rename retry on, each one warns.
TEST(Retryer, ManyRenamesWarn) {
  Root root;
  auto [name, err] = Dst().RunForUUIDAndTransientErrors(
      root.ctx, "op", "c0", [&](const tdcontext::C&, State& s, const std::string&) {
        // The count of rename retries so far also picks the next name: 0 retries answers "c1", 10
        // retries "c11", and at 11 the callback succeeds. Since each new name differs from the
        // last, no wait arises and the clock needs no driving. Retries 10 and 11 warn, hence two
        // lines.
        int n = s.GetNumCollectionUUIDMismatchRetries();
        return n == 11 ? LabeledError()
                       : MismatchNaming(std::optional<std::string>("c" + std::to_string(n + 1)));
      });
  EXPECT_FALSE(err);
  EXPECT_EQ(name, "c11");
  std::vector<Json> warnings = root.writer->WithMessage("Got an unexpectedly high number");
  ASSERT_EQ(warnings.size(), 2u);
  // The warning names the collection by the name the run was started with, not the one in use at
  // that moment, which is already "c10".
  EXPECT_EQ(warnings[0]["collection"], "c0");
  EXPECT_EQ(warnings[1]["message"],
            "Got an unexpectedly high number of server responses where the given collection name "
            "and UUID don't match. Retried 11 times so far for collection with the expected "
            "name.");
}

TEST(Retryer, RenamesNeedTheExpectedNameNotTheCollectionField) {
  Root root;
  std::vector<std::string> fatal;
  invariant::SetFatalFuncForTest([&](std::string_view m) { fatal.emplace_back(m); });
  // Combining a fixed collection field with a run that follows renames is refused, since the name
  // can change during the run. The fatal handler is replaced here, so the run carries on to return
  // an error that the test can check.
  auto [name, err] = Dst().WithCollectionLogField("c").RunForUUIDAndTransientErrors(
      root.ctx, "op", "c",
      [](const tdcontext::C&, State&, const std::string&) { return LabeledError(); });
  invariant::SetFatalFuncForTest(nullptr);
  EXPECT_EQ(fatal.size(), 1u);
  EXPECT_TRUE(err);
  std::vector<Json> lines = root.writer->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().dump().find("cannot call WithCollectionLogField()"), std::string::npos);
}

}  // namespace retry_test
}  // namespace tandry::retry
