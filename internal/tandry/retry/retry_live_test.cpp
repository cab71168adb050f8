// The retry engine around a real client against the in-process test cluster: server failures
// injected with failCommand (codes, labels, write concern errors, closed connections, delays) and
// a primary that goes away. Waits are the 5 ms test waits on the real clock.

#include <gtest/gtest.h>

#include <thread>

#include "base/reflect/value.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/retry/test_support_test.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "shared/labelederror/labeled_error.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace tandry::retry {
namespace retry_live_test {

using namespace std::chrono_literals;
using shared::labelederror::LabeledError;
using testing::Json;
namespace labelederror = shared::labelederror;
namespace tc = testcluster;

class RetryerAgainstCluster : public ::testing::Test {
 protected:
  void Start(size_t members) {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(members);
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    std::string hosts;
    for (const std::string& h : cluster_->MemberAddresses())
      hosts += (hosts.empty() ? "" : ",") + h;
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + hosts +
                 "/?replicaSet=rs&retryWrites=false&retryReads=false&serverSelectionTimeoutMS=200&"
                 "heartbeatFrequencyMS=500");
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    // The first selection waits for the monitors' handshakes, which can take longer than the
    // 200 ms bound on a loaded machine: ping until the client has found the primary.
    base::Error found;
    for (int i = 0; i < 50; ++i) {
      found = client_->Ping(base::Context());
      if (!found) break;
    }
    ASSERT_FALSE(found) << found.Message();
  }
  void TearDown() override {
    if (client_) (void)client_->Disconnect(base::Context());
  }

  void FailCommand(const char* command, int times, tc::Document data_extra) {
    tc::Document data = tc::D({{"failCommands", tc::Arr({tc::S(command)})}});
    for (tc::Field& f : data_extra.fields()) data.Append(f.key, f.value);
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    ASSERT_TRUE(raw.has_value());
    auto r = raw->Command("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                                          {"mode", tc::Obj({{"times", tc::I(times)}})},
                                          {"data", tc::Value::Doc(std::move(data))}}));
    ASSERT_TRUE(r) << r.error().Message();
  }

  Retryer<> Quick() const {
    return New({}).WithClientTypeLogField(quarrogo::clienttype::Source).WithQuickRetryingForTest();
  }

  // A ping inside a run; the attempts it took.
  LabeledError PingRun(int* attempts) {
    return Quick().RunForTransientErrorsOnly(
        root_.ctx, "pinging the source", [&](const tdcontext::C& ctx, State&) {
          ++*attempts;
          return labelederror::NewFromDriverCommandError(client_->Ping(ctx));
        });
  }

  // Real clock: the waits are 5 ms.
  struct RealRoot {
    std::shared_ptr<testing::LinesWriter> writer = std::make_shared<testing::LinesWriter>();
    tdcontext::C ctx =
        tdcontext::New(base::Context(), {}, shared::logger::NewLogger(writer, eventlog::DebugLevel),
                       std::make_shared<const tdcontext::HiddenFlagValues>());
  } root_;
  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<quarro::Client> client_;
};

TEST_F(RetryerAgainstCluster, ServerFailuresOfPing) {
  Start(1);
  struct Case {
    const char* name;
    int times;
    tc::Document data;
    int attempts;
    std::string reason;  // of the first retry; empty: not retried
  };
  const Case cases[] = {
      {"transient code", 2, tc::D({{"errorCode", tc::I(91)}}), 3,
       "error has transient error code (91): ShutdownInProgress"},
      {"transient label", 1,
       tc::D({{"errorCode", tc::I(2)}, {"errorLabels", tc::Arr({tc::S("RetryableWriteError")})}}),
       2, "error has transient error label: RetryableWriteError"},
      {"closed connection", 1, tc::D({{"closeConnection", tc::Value::Bool(true)}}), 2, "*"},
      {"not transient", 1, tc::D({{"errorCode", tc::I(2)}}), 1, ""},
      {"13 outside a handshake", 1, tc::D({{"errorCode", tc::I(13)}}), 1, ""},
      {"excluded by nobody but interrupted", 1, tc::D({{"errorCode", tc::I(11601)}}), 2,
       "error has transient error code (11601): Interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = RealRoot();
    FailCommand("ping", c.times, c.data);
    int attempts = 0;
    LabeledError err = PingRun(&attempts);
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(err.IsNil(), !c.reason.empty()) << (err ? err.Message() : "");
    std::vector<Json> waits = root_.writer->WithMessage("Waiting ");
    if (c.reason.empty()) {
      EXPECT_TRUE(waits.empty());
      ASSERT_TRUE(err);
      EXPECT_EQ(err.ClientType(), "source");
      EXPECT_TRUE(err.Labels().Contains(labelederror::kServerError));
    } else {
      ASSERT_FALSE(waits.empty());
      if (c.reason != "*") {
        EXPECT_EQ(waits[0]["transientReason"], c.reason);
      }
    }
  }
}

TEST_F(RetryerAgainstCluster, WriteConcernErrorOfAnInsert) {
  Start(1);
  FailCommand(
      "insert", 1,
      tc::D({{"writeConcernError",
              tc::Obj({{"code", tc::I(64)}, {"errmsg", tc::S("waiting for replication")}})}}));
  quarro::Collection coll = client_->Database("db").Collection("c");
  int attempts = 0;
  LabeledError err = Quick().RunForTransientErrorsOnly(
      root_.ctx, "inserting", [&](const tdcontext::C& ctx, State&) {
        ++attempts;
        quarro::bson::D doc({{"_id", int32_t{attempts}}});
        return labelederror::NewFromError(
            coll.InsertOne(ctx, base::reflect::Value::OfConst(doc)).err);
      });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(attempts, 2);
  std::vector<Json> waits = root_.writer->WithMessage("Waiting ");
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(waits[0]["transientReason"], "error has transient error code (64): WriteConcernFailed");
}

// A server that answers too late for the attempt's own deadline: a network timeout, so the rest
// of the run uses the long limit.
TEST_F(RetryerAgainstCluster, DelayedReplyPastTheAttemptDeadline) {
  Start(1);
  FailCommand("ping", 1,
              tc::D({{"blockConnection", tc::Value::Bool(true)}, {"blockTimeMS", tc::I(500)}}));
  int attempts = 0;
  LabeledError err =
      Quick().RunForTransientErrorsOnly(root_.ctx, "pinging", [&](const tdcontext::C& ctx, State&) {
        ++attempts;
        // Only the first attempt is cut short: a busy machine must not make the second one, which
        // dials a new connection, miss a deadline meant for the blocked reply.
        auto [attempt_ctx, cancel] =
            ctx.WithTimeout(attempts == 1 ? 100ms : 30s, base::New("ping took too long"));
        LabeledError e = labelederror::NewFromDriverCommandError(client_->Ping(attempt_ctx));
        cancel(nullptr);
        return e;
      });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(attempts, 2);
  std::vector<Json> tries = root_.writer->WithMessage("Trying operation.");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[0]["retryAttemptDurationLimitSecs"], 600);
  EXPECT_EQ(tries[1]["retryAttemptDurationLimitSecs"], 1800);
}

// The primary of a three-member replica set goes away while the run pings: each attempt fails
// (a closed connection, or no primary to select) until the client has found the new primary or
// the old one is back, and the run succeeds meanwhile.
TEST_F(RetryerAgainstCluster, StoppedPrimary) {
  Start(3);
  std::jthread restart;
  int attempts = 0;
  bool away_during_success = false;
  LabeledError err = Quick().RunForTransientErrorsOnly(
      root_.ctx, "pinging the source", [&](const tdcontext::C& ctx, State& s) {
        ++attempts;
        if (s.GetAttemptNumber() == 0) {
          restart = std::jthread([&] {
            tc::RestartOptions away;
            away.away = std::chrono::milliseconds(5000);
            EXPECT_FALSE(cluster_->Restart(0, away));
          });
          for (int i = 0; i < 2000 && cluster_->member(0) != nullptr; ++i) {
            std::this_thread::sleep_for(1ms);
          }
        }
        LabeledError e = labelederror::NewFromDriverCommandError(client_->Ping(ctx));
        if (!e) away_during_success = cluster_->member(0) == nullptr;
        return e;
      });
  restart.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_GE(attempts, 1);
  EXPECT_TRUE(away_during_success);
  EXPECT_EQ(GetConsecutiveRetryFailures(quarrogo::clienttype::Source), 0);
}

}  // namespace retry_live_test
}  // namespace tandry::retry
