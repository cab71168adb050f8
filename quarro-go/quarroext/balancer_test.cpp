// The balancer layer against a test router (balancerStart/Stop, a round counter the test
// advances, config.collections written by shardCollection and setAllowMigrations) with the waits
// on a manual clock; odd modes and reply keys through a scripted server.

#include "quarro-go/quarroext/balancer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "base/manual_clock.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/quarro/client_for_test.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/scripted_server_for_test.h"

namespace quarrogo::quarroext {
namespace balancer_test {

namespace tc = testcluster;
using quarro::bson::D;

// Counts the log lines that tell the wait is about to sleep until its next tick, so that a test
// moves the clock only while the wait sleeps (no command in flight).
class ParkedLines final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    std::string line(p.data(), p.size());
    if (line.find("Waiting for the number of rounds to change") != std::string::npos ||
        line.find("Will try again in") != std::string::npos) {
      std::lock_guard lock(mu_);
      ++parked_;
      cv_.notify_all();
    }
    return {p.size(), nullptr};
  }
  // Blocks until the wait has gone to sleep n times.
  void AwaitParked(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return parked_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int parked_ = 0;
};

uuid::UUID Id(uint8_t n) {
  uuid::UUID::Bytes b{};
  b[15] = n;
  return uuid::UUID(b);
}

TEST(Balancer, ErrorNamesFiveCollectionsInByteOrder) {
  std::map<uuid::UUID, std::string> seven;
  const char* names[] = {"db.g", "db.B", "db.c", "db.a", "db.f", "db.e", "db.d"};
  for (uint8_t i = 0; i < 7; ++i) seven[Id(i)] = names[i];
  BalancerOnForCollectionsError many(seven);
  EXPECT_EQ(
      "if the source balancer is enabled on the cluster level, it must be disabled for all "
      "collections within the namespace filter. Collections with balancer enabled: db.B (UUID: " +
          Id(1).String() + "), db.a (UUID: " + Id(3).String() + "), db.c (UUID: " + Id(2).String() +
          "), db.d (UUID: " + Id(6).String() + "), db.e (UUID: " + Id(5).String() +
          "), ... and 2 more",
      many.Message());
  BalancerOnForCollectionsError one({{Id(9), "db.x"}});
  EXPECT_TRUE(one.Message().ends_with(
      "Collection with balancer enabled: db.x (UUID: " + Id(9).String() + ")"))
      << one.Message();
}

TEST(Balancer, StatusKeysMatchWithoutRegardToCase) {
  auto bytes = quarro::bson::Marshal(
      D{{"MODE", "off"}, {"InBalancerRound", true}, {"numbalancerrounds", int64_t{12}}});
  ASSERT_TRUE(bytes);
  base::Result<BalancerStatus> s = DecodeBalancerStatus(*bytes);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ("off", s->Mode);
  EXPECT_TRUE(s->InBalancerRound);
  EXPECT_EQ(12, s->NumBalancerRounds);
  auto wrong = quarro::bson::Marshal(D{{"mode", int32_t{1}}});
  EXPECT_FALSE(DecodeBalancerStatus(*wrong));
}

class BalancerOnRouter : public ::testing::Test {
 protected:
  void SetUp() override {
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
  }
  void TearDown() override {
    if (client_) (void)client_->Disconnect(base::Context());
  }
  tc::Document Router(std::string_view db, tc::Document cmd) {
    auto raw = tc::RawClient::Connect(cluster_->router_port(0));
    EXPECT_TRUE(raw);
    if (!raw) return {};
    auto r = raw->Command(db, std::move(cmd));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : tc::Document();
  }
  // A sharded collection's UUID.
  uuid::UUID Shard(const std::string& coll) {
    Router("db",
           tc::D({{"insert", tc::S(coll)}, {"documents", tc::Arr({tc::Obj({{"x", tc::I(1)}})})}}));
    Router("admin", tc::D({{"shardCollection", tc::S("db." + coll)},
                           {"key", tc::Obj({{"_id", tc::I(1)}})}}));
    auto specs = client_->Database("db").ListCollectionSpecifications(
        base::Context(), base::reflect::Value::OfConst(D{{"name", coll}}));
    EXPECT_TRUE(specs && specs->size() == 1 && (*specs)[0].UUID);
    if (!specs || specs->empty() || !(*specs)[0].UUID) return {};
    uuid::UUID::Bytes b{};
    std::copy_n((*specs)[0].UUID->Data.begin(), 16, b.begin());
    return uuid::UUID(b);
  }

  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<quarro::Client> client_;
  // The wait has gone to sleep n times: its line is written and its ticker is set (the line of
  // the first sleep comes just before the ticker is made).
  void Parked(int n) {
    lines_->AwaitParked(n);
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }

  std::shared_ptr<ParkedLines> lines_ = std::make_shared<ParkedLines>();
  eventlog::Logger logger_ = eventlog::Logger().Output(lines_).Level(eventlog::DebugLevel);
  base::ManualClock clock_;
  base::Context ctx_ = base::WithClock(base::Context(), clock_);
};

TEST_F(BalancerOnRouter, CollectionsWithBalancingOn) {
  uuid::UUID a = Shard("a"), b = Shard("b");
  Router("admin", tc::D({{"setAllowMigrations", tc::S("db.b")},
                         {"allowMigrations", tc::Value::Bool(false)}}));
  const uuid::UUID both[] = {a, b};
  auto on = GetCollectionsWithBalancerEnabled(ctx_, logger_, *client_, both);
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_EQ((std::map<uuid::UUID, std::string>{{a, "db.a"}}), *on);
  base::Error err = EnsureBalancerIsDisabledForCollections(ctx_, logger_, *client_, both);
  ASSERT_NE(nullptr, base::As<BalancerOnForCollectionsError>(err));

  // With the balancer off nothing is listed and the mode check passes.
  Router("admin", tc::D({{"balancerStop", tc::I(1)}}));
  on = GetCollectionsWithBalancerEnabled(ctx_, logger_, *client_, both);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->empty());
  EXPECT_FALSE(CheckBalancerModeIsOff(ctx_, *client_).second);
}

TEST_F(BalancerOnRouter, FullModeIsFutileAtOnce) {
  base::Error err = WaitToEnsureBalancerIsOff(ctx_, logger_, *client_);
  EXPECT_TRUE(base::Is(err, ErrBalancerEnabled));
  EXPECT_EQ(
      "awaiting balancer disablement is futile: expected balancer to be disabled, but it is not",
      err.Message());
}

TEST_F(BalancerOnRouter, WaitEndsWhenTheRoundCounterMoves) {
  Router("admin", tc::D({{"balancerStop", tc::I(1)}}));

  auto wait = std::async(std::launch::async,
                         [&] { return WaitToEnsureBalancerIsOff(ctx_, logger_, *client_); });
  Parked(1);
  Router("admin", tc::D({{"testClusterBalancerTick", tc::I(1)}}));
  clock_.Advance(waitTick);
  EXPECT_EQ(nullptr, wait.get());
}

TEST_F(BalancerOnRouter, WaitGivesUpAfterItsTimeout) {
  Router("admin", tc::D({{"balancerStop", tc::I(1)}}));
  auto wait = std::async(std::launch::async,
                         [&] { return WaitToEnsureBalancerIsOff(ctx_, logger_, *client_); });
  // Sixty ticks find the counter unchanged; the one after them is past the deadline.
  for (int tick = 1; tick <= 61; ++tick) {
    Parked(tick);
    clock_.Advance(waitTick);
  }
  base::Error err = wait.get();
  ASSERT_NE(nullptr, err);
  EXPECT_EQ("waited 1m0s for the balancer to stop running but it never did", err.Message());
}

TEST_F(BalancerOnRouter, ContextEndCutsTheWaitShort) {
  Router("admin", tc::D({{"balancerStop", tc::I(1)}}));
  auto [ctx, cancel] = base::WithCancelCause(ctx_);
  auto wait = std::async(std::launch::async,
                         [&, c = ctx] { return WaitToEnsureBalancerIsOff(c, logger_, *client_); });
  Parked(1);
  cancel(base::New("shutting down"));
  EXPECT_EQ("shutting down", wait.get().Message());
}

TEST(BalancerScripted, AnotherModeFailsAtTheFirstTick) {
  auto server =
      quarro::testing::ScriptedServer::New([](const std::string&, const std::vector<uint8_t>&) {
        return *quarro::bson::Marshal(
            D{{"mode", "autoSplitOnly"}, {"numBalancerRounds", int64_t{1}}, {"ok", 1.0}});
      });
  auto co = quarro::options::Client();
  co->ApplyURI("quarrodb://127.0.0.1:1/");
  co->Deployment = server;
  auto lib = quarro::Client::Connect({co});
  ASSERT_TRUE(lib);
  base::ManualClock clock;
  base::Context ctx = base::WithClock(base::Context(), clock);
  eventlog::Logger logger;
  auto wait =
      std::async(std::launch::async, [&] { return WaitToEnsureBalancerIsOff(ctx, logger, **lib); });
  // The first pending timer need not be the wait's ticker (the ticker may be armed only after an
  // earlier timer was seen), so tick until the wait has ended, a bounded number of times.
  for (int i = 0;
       i < 50 && wait.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; ++i) {
    if (clock.WaitForTimers(1, std::chrono::seconds(1))) clock.Advance(waitTick);
  }
  EXPECT_TRUE(base::Is(wait.get(), ErrBalancerEnabled));
  (void)(*lib)->Disconnect(base::Context());
}

}  // namespace balancer_test
}  // namespace quarrogo::quarroext
