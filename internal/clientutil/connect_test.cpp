// NewConnectedClient against the test cluster: a ping that fails with an authentication code
// ends at once, a transient one is retried, and a client that cannot be made is not pinged.

#include "internal/clientutil/connect.h"

#include <gtest/gtest.h>

#include "quarro-driver/quarro/client_for_test.h"
#include "shared/logger/logger.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace tandry::clientutil {
namespace connect_test {

namespace tc = testcluster;

// Each test gets its own cluster. recorder_ watches the client under test, while fail points are
// armed over a separate raw connection that the recorder does not see.
class Connect : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = tc::Cluster::Start({});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    cluster_ = std::move(*c);
  }
  // Makes the next `times` pings on the first member fail with `code`; after that the server
  // answers normally again. A failed ASSERT in here leaves only this helper, not the calling test.
  void FailPing(int times, int code) {
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    ASSERT_TRUE(raw.has_value());
    auto r =
        raw->Command("admin", tc::D({{"configureFailPoint", tc::S("failCommand")},
                                     {"mode", tc::Obj({{"times", tc::I(times)}})},
                                     {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("ping")})},
                                                       {"errorCode", tc::I(code)}})}}));
    ASSERT_TRUE(r) << r.error().Message();
  }
  // Fresh options on every call, aimed at the first member, where FailPing arms its failures, and
  // with the recorder attached so that pings can be counted.
  std::shared_ptr<quarro::options::ClientOptions> Options() {
    auto o = quarro::options::Client();
    o->ApplyURI("quarrodb://" + cluster_->MemberAddresses()[0] + "/");
    o->SetMonitor(recorder_.monitor());
    return o;
  }

  quarro::testing::Recorder recorder_;
  std::unique_ptr<tc::Cluster> cluster_;
  tdcontext::C ctx_ =
      tdcontext::New(base::Context(), {}, shared::logger::NewLogger(nullptr, eventlog::InfoLevel),
                     std::make_shared<const tdcontext::HiddenFlagValues>());
  retry::Retryer<> retryer_ = retry::New({}).WithQuickRetryingForTest();
};

TEST_F(Connect, PingFailures) {
  // want_pings counts attempts, not failures: two armed failures plus the ping that succeeds make
  // 3, whereas five armed authentication failures must still show just 1.
  struct Case {
    std::string name;
    int times;
    int code;
    size_t want_pings;
    bool want_error;
  };
  const Case cases[] = {
      {"no failure", 0, 0, 1, false},
      {"a transient failure is retried", 2, 91, 3, false},
      {"authentication failed ends at once", 5, 18, 1, true},
      {"unauthorized ends at once", 5, 13, 1, true},
      {"user not found ends at once", 5, 11, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one recorder, so pings left from the previous case would spoil the count.
    recorder_.Clear();
    if (c.times > 0) FailPing(c.times, c.code);
    auto [client, err] = NewConnectedClient(ctx_, Options(), retryer_);
    EXPECT_EQ(recorder_.Named("ping").size(), c.want_pings);
    if (!c.want_error) {
      ASSERT_FALSE(err) << err.Message();
      ASSERT_NE(client, nullptr);
      (void)client->Disconnect(base::Context());
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(client, nullptr);
    EXPECT_TRUE(err.Message().starts_with("failed to connect to server: ")) << err.Message();
    EXPECT_NE(err.Message().find("could not ping QuarroDB Server"), std::string::npos);
    // An authentication case uses up one of its five armed failures and leaves four. Turning the
    // fail point off keeps them from reaching a later case that arms none itself, as one with
    // times 0 would.
    auto raw = tc::RawClient::Connect(cluster_->member_port(0));
    ASSERT_TRUE(raw.has_value());
    (void)raw->Command(
        "admin", tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}}));
  }
}

TEST_F(Connect, AClientThatCannotBeMadeIsNotPinged) {
  auto o = quarro::options::Client();
  // The pool size is not a number. The error is not checked here; it must come out of
  // NewConnectedClient as a creation failure.
  o->ApplyURI("quarrodb://127.0.0.1:1/?maxPoolSize=x");
  o->SetMonitor(recorder_.monitor());
  auto [client, err] = NewConnectedClient(ctx_, o, retryer_);
  ASSERT_TRUE(err);
  EXPECT_EQ(client, nullptr);
  EXPECT_TRUE(err.Message().starts_with("could not connect to QuarroDB Server: ")) << err.Message();
  EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kFailedDBOperationError));
  // The monitor was attached above, so a ping sent in spite of the failure would show up here.
  EXPECT_TRUE(recorder_.Named("ping").empty());
}

}  // namespace connect_test
}  // namespace tandry::clientutil
