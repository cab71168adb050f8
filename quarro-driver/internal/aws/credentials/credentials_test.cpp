/*
 * Checks the provider chain, the error texts of awserr and the credentials cache. Time comes from
 * a ManualClock that moves when a test advances it, and ScriptedProvider puts its round number
 * into the key it returns, so "AKID2" tells that a second refresh took place. The two threaded
 * tests hold the provider on a latch and wait until its round counter moves before they act, which
 * keeps the refresh in flight for as long as they need it.
 */
#include "quarro-driver/internal/aws/credentials/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/manual_clock.h"
#include "quarro-driver/internal/aws/awserr/awserr.h"

namespace quarro::credentials {
namespace credentials_test {

// A provider that counts its rounds, answers from a script and can be held inside Retrieve.
class ScriptedProvider final : public ProviderWithContext {
 public:
  explicit ScriptedProvider(base::Clock& clock) : clock_(clock) {}
  base::Result<Value> RetrieveWithContext(const base::Context& ctx) override {
    // Counted before the wait on the latch, so a test that sees the counter leave zero knows the
    // refresh has entered the provider.
    ++rounds;
    saw_endless_context = !ctx.Done() && !ctx.Deadline().has_value();
    if (hold != nullptr) hold->wait();
    if (fail) return std::unexpected(fail);
    // The clock is read after the latch opens, so the lifetime runs from the release and not from
    // the start of the round.
    expiration = clock_.Now().Add(lifetime);
    return Value{.AccessKeyID = "AKID" + std::to_string(rounds.load()),
                 .SecretAccessKey = "secret",
                 .ProviderName = "Scripted"};
  }
  // Strictly less: at the very instant of expiration the value still counts as valid.
  bool IsExpired() override { return expiration < clock_.Now(); }

  // Atomic because the threaded tests poll it while a refresh is running.
  std::atomic<int> rounds = 0;
  std::atomic<bool> saw_endless_context = false;
  // Null lets a round succeed; once set, each round fails with this error until it is cleared.
  base::Error fail;
  // Not owned: the latch sits on the test's stack and must outlive a round that waits on it.
  std::latch* hold = nullptr;
  base::Duration lifetime = std::chrono::hours(1);

 private:
  base::Clock& clock_;
  base::Time expiration;
};

class Failing final : public Provider {
 public:
  explicit Failing(std::string text) : err_(base::New(std::move(text))) {}
  bool IsExpired() override { return true; }
  base::Result<Value> Retrieve() override { return std::unexpected(err_); }

 private:
  base::Error err_;
};

TEST(ChainProvider, FirstSuccessWinsAndAllFailingIsBatched) {
  base::ManualClock clock;
  auto good = std::make_shared<ScriptedProvider>(clock);
  ChainProvider chain({std::make_shared<Failing>("first"), good, std::make_shared<Failing>("x")});
  EXPECT_TRUE(chain.IsExpired());  // nothing retrieved yet
  base::Result<Value> v = chain.Retrieve();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->ProviderName, "Scripted");
  EXPECT_FALSE(chain.IsExpired());  // asks the winner
  clock.Advance(std::chrono::hours(2));
  EXPECT_TRUE(chain.IsExpired());

  ChainProvider none({std::make_shared<Failing>("one"), std::make_shared<Failing>("two"),
                      std::make_shared<Failing>("three")});
  base::Result<Value> bad = none.Retrieve();
  ASSERT_FALSE(bad);
  // One line for each failed provider, in chain order, after a single "caused by".
  EXPECT_EQ(bad.error().Message(),
            "NoCredentialProviders: no valid providers in chain\ncaused by: one\ntwo\nthree");
  const awserr::Error* aerr = awserr::AsError(bad.error());
  ASSERT_NE(aerr, nullptr);
  EXPECT_EQ(aerr->Code(), "NoCredentialProviders");
  EXPECT_TRUE(none.IsExpired());

  // An empty chain fails as well, but with no causes the "caused by" part is left out.
  base::Result<Value> empty = ChainProvider({}).Retrieve();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "NoCredentialProviders: no valid providers in chain");
}

TEST(Awserr, TextsAndOrigErr) {
  EXPECT_EQ(awserr::SprintError("C", "m", "extra", base::New("cause")),
            "C: m\n\textra\ncaused by: cause");
  EXPECT_EQ(awserr::SprintError("C", "m", "", nullptr), "C: m");

  base::Error one = base::New("one");
  EXPECT_EQ(awserr::AsError(awserr::New("C", "m", nullptr))->OrigErr(), nullptr);
  EXPECT_EQ(awserr::AsError(awserr::New("C", "m", one))->OrigErr(), one);
  // A batch led by a plain error gets the heading "BatchedErrors". In the case below the first
  // error is an awserr one, so its own code and message become the heading and just the rest is
  // listed as the cause.
  base::Error plain_batch =
      awserr::AsError(awserr::NewBatchError("C", "m", {one, base::New("two")}))->OrigErr();
  EXPECT_EQ(plain_batch.Message(), "BatchedErrors: multiple errors occurred\ncaused by: one\ntwo");
  base::Error led_by_aws =
      awserr::AsError(
          awserr::NewBatchError("C", "m", {awserr::New("Inner", "first", nullptr), one}))
          ->OrigErr();
  EXPECT_EQ(led_by_aws.Message(), "Inner: first\ncaused by: one");
}

TEST(Credentials, CachesUntilTheProviderSaysExpired) {
  base::ManualClock clock;
  auto p = std::make_shared<ScriptedProvider>(clock);
  Credentials creds(p);
  EXPECT_EQ(creds.GetWithContext(base::Context())->AccessKeyID, "AKID1");
  EXPECT_EQ(creds.GetWithContext(base::Context())->AccessKeyID, "AKID1");
  EXPECT_EQ(p->rounds.load(), 1);
  EXPECT_TRUE(p->saw_endless_context.load());
  clock.Advance(std::chrono::minutes(61));
  EXPECT_EQ(creds.GetWithContext(base::Context())->AccessKeyID, "AKID2");

  // Credentials that are expired at once are fetched on every call.
  p->lifetime = -std::chrono::seconds(1);
  EXPECT_EQ(creds.GetWithContext(base::Context())->AccessKeyID, "AKID2");  // still cached
  // The clock now stands at 122 minutes, past the 121 set by round two. Round three sets an
  // expiration one second behind the clock, so its value is stale at once and the call after it
  // starts round four.
  clock.Advance(std::chrono::minutes(61));
  EXPECT_EQ(creds.GetWithContext(base::Context())->AccessKeyID, "AKID3");
  EXPECT_EQ(creds.GetWithContext(base::Context())->AccessKeyID, "AKID4");

  // A failed refresh returns its error and leaves the cached value in place.
  p->fail = base::New("endpoint down");
  base::Result<Value> bad = creds.GetWithContext(base::Context());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "endpoint down");
}

TEST(Credentials, ConcurrentCallersShareOneRefresh) {
  base::ManualClock clock;
  auto p = std::make_shared<ScriptedProvider>(clock);
  std::latch hold(1);
  p->hold = &hold;
  Credentials creds(p);
  std::vector<std::string> got(2);
  std::vector<std::thread> callers;
  for (int i = 0; i < 2; ++i) {
    callers.emplace_back([&, i] {
      base::Result<Value> v = creds.GetWithContext(base::Context());
      got[i] = v ? v->AccessKeyID : v.error().Message();
    });
  }
  while (p->rounds.load() == 0) std::this_thread::yield();
  // Give the second caller time to join the refresh in flight.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  hold.count_down();
  for (auto& t : callers) t.join();
  // Holds for a late second caller too: if it missed the refresh in flight, it finds "AKID1" in
  // the cache and starts no new round.
  EXPECT_EQ(p->rounds.load(), 1);
  EXPECT_EQ(got[0], "AKID1");
  EXPECT_EQ(got[1], "AKID1");
}

TEST(Credentials, ACancelledCallerLeavesTheRefreshToFinish) {
  base::ManualClock clock;
  auto p = std::make_shared<ScriptedProvider>(clock);
  std::latch hold(1);
  p->hold = &hold;
  Credentials creds(p);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::thread caller([&, ctx = ctx] {
    base::Result<Value> v = creds.GetWithContext(ctx);
    // A failed ASSERT returns from this lambda only, so the thread still ends and can be joined.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(),
              "RequestCanceled: request context canceled\ncaused by: context canceled");
    EXPECT_EQ(awserr::AsError(v.error())->Code(), "RequestCanceled");
  });
  while (p->rounds.load() == 0) std::this_thread::yield();
  cancel();
  // The join comes before the latch opens, so it can succeed only if the cancelled caller does not
  // wait for the provider.
  caller.join();
  hold.count_down();
  // The refresh stored its result: the next caller is served from the cache.
  p->hold = nullptr;
  base::Result<Value> v = creds.GetWithContext(base::Context());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AccessKeyID, "AKID1");
  EXPECT_EQ(p->rounds.load(), 1);
}

}  // namespace credentials_test
}  // namespace quarro::credentials
