// The balancer checker against a test router (balancerStart/Stop, a round counter the test
// advances, config.collections written by shardCollection and setAllowMigrations) with its timer
// and the round wait on a manual clock: the initial wait for the round counter, the first regular
// check at once and later ones a minute apart, a collection recorded meanwhile, a balancer
// switched on, a futile initial check, Shutdown (twice) and the end of the context.

#include "verifier/sharding/balancercheck/checker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "base/manual_clock.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-go/quarroext/balancer.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/persistence/noop_client.h"

namespace verifier::sharding::balancercheck {
namespace checker_test {

namespace tc = testcluster;
namespace fortest = clientutil::fortest;
namespace cs = auditor::collectionstate;
using quarro::bson::D;

// Waits (bounded, in real time) until cond holds.
bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class CheckerOnRouter : public ::testing::Test {
 protected:
  void SetUp() override {
    vsettings::Settings s;
    s.RetryDurationLimit = s.LongRetryDurationLimit = std::chrono::seconds(2);
    settings_ = vsettings::New(s);
    auto [ctx, cancel] = vcontext::WithCancelCause(
        vcontext::Wrap(base::WithClock(base::Context(), clock_)).WithSettings(settings_));
    ctx_.emplace(ctx);
    cancel_ = cancel;
    tc::ClusterOptions o;
    o.repl_set = "rs0";
    o.members.resize(1);
    o.routers = 1;
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c) << c.error().Message();
    cluster_ = std::move(*c);
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + cluster_->RouterAddresses()[0] + "/");
    auto lib = quarro::Client::Connect({co});
    ASSERT_TRUE(lib) << lib.error().Message();
    client_ = *lib;
    watcher_ = watcher::Client(client_, co, quarrogo::versions::ServerVersion(7, 0),
                               quarrogo::clienttype::Source);
    auto store =
        cs::State::New(shared::logger::Logger(), std::make_shared<persistence::NoopClient>(), {});
    ASSERT_TRUE(store);
    store_ = *store;
  }
  void TearDown() override {
    cancel_(base::New("test ended"));
    if (run_.valid()) (void)run_.get();
    if (client_) (void)client_->Disconnect(base::Context());
  }

  void Router(std::string_view db, tc::Document cmd) {
    auto raw = tc::RawClient::Connect(cluster_->router_port(0));
    ASSERT_TRUE(raw);
    auto r = raw->Command(db, std::move(cmd));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Shards db.coll and records it in the store.
  void ShardAndRecord(const std::string& coll, bool migrations) {
    Router("db",
           tc::D({{"insert", tc::S(coll)}, {"documents", tc::Arr({tc::Obj({{"x", tc::I(1)}})})}}));
    Router("admin", tc::D({{"shardCollection", tc::S("db." + coll)},
                           {"key", tc::Obj({{"_id", tc::I(1)}})}}));
    if (!migrations) {
      Router("admin", tc::D({{"setAllowMigrations", tc::S("db." + coll)},
                             {"allowMigrations", tc::Value::Bool(false)}}));
    }
    auto specs = client_->Database("db").ListCollectionSpecifications(
        base::Context(), base::reflect::Value::OfConst(D{{"name", coll}}));
    ASSERT_TRUE(specs && specs->size() == 1 && (*specs)[0].UUID);
    quarrogo::uuid::UUID::Bytes b{};
    std::copy_n((*specs)[0].UUID->Data.begin(), 16, b.begin());
    ASSERT_FALSE(
        store_->HandleCreateCollection(*ctx_, {"db", coll, quarrogo::uuid::UUID(b)}, {}).second);
  }

  void Start(bool per_collection) {
    checker_ = std::make_unique<Checker>(settings_, fortest::TraceLogger(lines_), watcher_,
                                         per_collection, store_->AsReadOnly());
    run_ = std::async(std::launch::async, [this] { return checker_->Run(*ctx_); });
  }
  // The initial round wait has gone to sleep: its line is written and its ticker is set.
  void AwaitRoundWait() {
    ASSERT_TRUE(Eventually([&] { return Count(lines_->All(), "rounds to change") >= 1; }));
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }
  // Moves the round counter and lets the initial wait see it.
  void FinishInitialCheck() {
    AwaitRoundWait();
    Router("admin", tc::D({{"testClusterBalancerTick", tc::I(1)}}));
    clock_.Advance(quarrogo::quarroext::waitTick);
    ASSERT_FALSE(checker_->WaitForInitialCheck(*ctx_));
  }
  size_t Checks(const std::string& line) { return Count(lines_->All(), line); }
  bool Finished() { return run_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<quarro::Client> client_;
  watcher::Client watcher_;
  vsettings::Settings settings_;
  base::ManualClock clock_;
  std::optional<vcontext::Context> ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<fortest::LogLines> lines_ = std::make_shared<fortest::LogLines>();
  std::shared_ptr<cs::State> store_;
  std::unique_ptr<Checker> checker_;
  std::future<base::Error> run_;
};

TEST_F(CheckerOnRouter, WholeClusterChecksFollowAtOnceThenEveryMinute) {
  Router("admin", tc::D({{"balancerStop", tc::I(1)}}));
  Start(false);
  FinishInitialCheck();
  EXPECT_NE(Count(lines_->All(), "Waiting to ensure that balancer is off."), 0u);

  // The first regular check comes at once; its timer is set when it has ended.
  const std::string status = "Current balancer status.";
  ASSERT_TRUE(Eventually([&] { return Checks(status) == 1; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  auto lines = lines_->WithMessage(status);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["balancerMode"], "off");
  EXPECT_TRUE(lines[0]["numBalancerRounds"].is_number()) << lines[0].dump();
  EXPECT_EQ(lines[0]["inBalancerRound"], false);
  clock_.Advance(kTickInterval - std::chrono::seconds(1));
  EXPECT_EQ(Checks(status), 1u);  // not yet due
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(Eventually([&] { return Checks(status) == 2; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));

  // Shutdown before the next tick ends Run without error; a second one does nothing more.
  checker_->Shutdown();
  checker_->Shutdown();
  EXPECT_EQ(run_.get(), nullptr);
  EXPECT_EQ(Checks(status), 2u);
  EXPECT_EQ(clock_.PendingTimers(), 0u);  // the tick timer was stopped
}

TEST_F(CheckerOnRouter, ABalancerSwitchedOnFailsRun) {
  Router("admin", tc::D({{"balancerStop", tc::I(1)}}));
  Start(false);
  FinishInitialCheck();
  ASSERT_TRUE(Eventually([&] { return Checks("Current balancer status.") == 1; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  Router("admin", tc::D({{"balancerStart", tc::I(1)}}));
  clock_.Advance(kTickInterval);
  base::Error err = run_.get();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(base::Is(err, quarrogo::quarroext::ErrBalancerEnabled)) << err.Message();
}

TEST_F(CheckerOnRouter, PerCollectionChecksReadTheRecordedCollectionsAfresh) {
  // The cluster's balancer stays on; the recorded collections have migrations off.
  ShardAndRecord("a", false);
  ShardAndRecord("b", false);
  Start(true);
  FinishInitialCheck();
  EXPECT_NE(
      Count(lines_->All(), "Waiting to ensure that balancer is off for migrated collections."), 0u);
  const std::string ok = "Balancer is disabled for all migrated collections.";
  ASSERT_TRUE(Eventually([&] { return Checks(ok) == 1; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));

  // A collection recorded meanwhile, with migrations on, fails the next check.
  ShardAndRecord("c", true);
  EXPECT_FALSE(Finished());
  clock_.Advance(kTickInterval);
  base::Error err = run_.get();
  auto* on = base::As<quarrogo::quarroext::BalancerOnForCollectionsError>(err);
  ASSERT_NE(on, nullptr) << (err ? err.Message() : "no error");
  ASSERT_EQ(on->Collections().size(), 1u);
  EXPECT_EQ(on->Collections().begin()->second, "db.c");
  EXPECT_EQ(Checks(ok), 1u);
}

TEST_F(CheckerOnRouter, AFailedInitialCheckStillReleasesTheWaiter) {
  // Mode "full": the whole-cluster wait is futile at once.
  Start(false);
  EXPECT_EQ(checker_->WaitForInitialCheck(*ctx_), nullptr);
  base::Error err = run_.get();
  ASSERT_NE(err, nullptr);
  EXPECT_TRUE(base::Is(err, quarrogo::quarroext::ErrBalancerEnabled)) << err.Message();
}

TEST_F(CheckerOnRouter, TheContextsEndEndsRun) {
  Router("admin", tc::D({{"balancerStop", tc::I(1)}}));
  Start(false);
  FinishInitialCheck();
  ASSERT_TRUE(Eventually([&] { return Checks("Current balancer status.") == 1; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel_(base::New("auditor stopping"));
  base::Error err = run_.get();
  ASSERT_NE(err, nullptr);
  EXPECT_NE(err.Message().find("auditor stopping"), std::string::npos) << err.Message();
  // A waiter whose context has ended gets its error.
  Checker idle(settings_, shared::logger::Logger(), watcher_, false, store_->AsReadOnly());
  EXPECT_NE(idle.WaitForInitialCheck(*ctx_), nullptr);
}

TEST(BalancerChecker, ConcurrentShutdownsCloseOnce) {
  Checker idle(vsettings::New(vsettings::Settings()), shared::logger::Logger(), watcher::Client(),
               false, cs::ReadOnlyState());
  std::thread a([&] { idle.Shutdown(); });
  std::thread b([&] { idle.Shutdown(); });
  a.join();
  b.join();
  idle.Shutdown();
  EXPECT_TRUE(idle.CollectionState().AllUUIDs().empty());
}

}  // namespace checker_test
}  // namespace verifier::sharding::balancercheck
