// The retry loop around a real client against the in-process test cluster: server failures
// injected with failCommand (codes, labels, closed connections) reach the loop as the client
// reports them. The sleeps are real (one second each), so every case fails at most once.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "eventlog/writer.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "verifier/retryer/retryer.h"

namespace verifier::retryer {
namespace retryer_live_test {

namespace tc = testcluster;

// Reports each write as complete and keeps nothing, so the logger has somewhere to write without
// filling the test output.
class CountingWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

// Gives a test its own one-member replica set and a client connected to it.
class RetryerAgainstCluster : public ::testing::Test {
 protected:
  void SetUp() override {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    auto c = tc::Cluster::Start(std::move(o));
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
    auto co = quarro::options::Client();
    // The client's own retries are turned off, so a failed ping reaches the loop at once and the
    // attempts counted are the loop's alone.
    co->ApplyURI(
        "quarrodb://" + cluster_->MemberAddresses()[0] +
        "/?replicaSet=rs&retryWrites=false&retryReads=false&serverSelectionTimeoutMS=2000");
    auto client = quarro::Client::Connect({co});
    ASSERT_TRUE(client.has_value()) << client.error().Message();
    client_ = std::move(*client);
    // An error converts to true, so this demands a ping that works. It runs before a failure is
    // injected and so cannot use one up.
    ASSERT_FALSE(client_->Ping(base::Context()));
  }
  // Also runs after a SetUp that stopped early, when there may be no client yet.
  void TearDown() override {
    if (client_) (void)client_->Disconnect(base::Context());
  }

  // Makes the server fail the next ping once, in the way data_extra describes. With "times" at 1
  // the first attempt uses up the failure and a second one succeeds. The command goes over a
  // separate raw connection, not through the client under test.
  void FailPing(tc::Document data_extra) {
    tc::Document data = tc::D({{"failCommands", tc::Arr({tc::S("ping")})}});
    for (tc::Field& f : data_extra.fields()) data.Append(f.key, f.value);
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    ASSERT_TRUE(raw.has_value());
    auto r = raw->Command("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                                          {"mode", tc::Obj({{"times", tc::I(1)}})},
                                          {"data", tc::Value::Doc(std::move(data))}}));
    ASSERT_TRUE(r) << r.error().Message();
  }

  std::unique_ptr<tc::Cluster> cluster_;
  std::shared_ptr<quarro::Client> client_;
};

TEST_F(RetryerAgainstCluster, InjectedPingFailures) {
  struct Case {
    const char* name;
    tc::Document data;
    bool include_code_2;
    int attempts;
    bool ok;
  };
  // Code 2 appears three times to separate the causes: alone it ends the run after one attempt,
  // while a retryable label or an explicit inclusion brings a second, successful one.
  const Case cases[] = {
      {"transient code", tc::D({{"errorCode", tc::I(91)}}), false, 2, true},
      {"transient label",
       tc::D({{"errorCode", tc::I(2)}, {"errorLabels", tc::Arr({tc::S("RetryableWriteError")})}}),
       false, 2, true},
      {"closed connection", tc::D({{"closeConnection", tc::Value::Bool(true)}}), false, 2, true},
      {"not transient", tc::D({{"errorCode", tc::I(2)}}), false, 1, false},
      {"an included code", tc::D({{"errorCode", tc::I(2)}}), true, 2, true},
  };
  const shared::logger::Logger logger =
      shared::logger::NewLogger(std::make_shared<CountingWriter>(), eventlog::DebugLevel);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case pings at least once and so consumes its single failure, leaving none for the next
    // case.
    FailPing(c.data);
    Retryer r = New(logger, vsettings::Default());
    if (c.include_code_2) r = r.WithErrorCodes({quarrogo::quarroext::ErrorCode(2)});
    int attempts = 0;
    base::Error err = r.Run(vcontext::Wrap(base::Context()), "pinging",
                            [&](const vcontext::Context& ctx, State&) {
                              ++attempts;
                              // Returns the client's error unchanged, so the loop classifies
                              // exactly what the client reports.
                              return client_->Ping(ctx);
                            });
    // Two attempts mean one failure, the first sleep of one second and a success.
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(err.IsNil(), c.ok) << (err ? err.Message() : "");
    if (!c.ok) {
      ASSERT_TRUE(err);
      // The error that was not retried must still carry its server code, and no other.
      EXPECT_EQ(quarrogo::quarroext::ErrorCodesFromError(err),
                quarrogo::quarroext::ErrorCodeSet({quarrogo::quarroext::ErrorCode(2)}));
    }
  }
}

}  // namespace retryer_live_test
}  // namespace verifier::retryer
