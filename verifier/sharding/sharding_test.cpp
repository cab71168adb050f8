// IsClusterSharded against the in-process test cluster as a replica set and as a router, and
// with hello failing.

#include "verifier/sharding/sharding.h"

#include <gtest/gtest.h>

#include "quarro-driver/quarro/options/client_options.h"
#include "shared/labelederror/labeled_error.h"
#include "verifier/clientutil/cluster_for_test.h"
#include "verifier/clientutil/connect.h"

namespace verifier::sharding {
namespace sharding_test {

namespace fortest = clientutil::fortest;

vsettings::Settings ShortBudget() {
  vsettings::Settings s;
  s.RetryDurationLimit = std::chrono::seconds(3);
  return vsettings::New(s);
}

TEST(IsClusterSharded, ReplicaSetAndRouter) {
  struct Case {
    const char* name;
    int routers;
    bool sharded;
  };
  const Case cases[] = {{"replica set", 0, false}, {"router", 1, true}};
  auto lines = std::make_shared<fortest::LogLines>();
  const vcontext::Context ctx = vcontext::Wrap(base::Context()).WithSettings(ShortBudget());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = fortest::Start(c.routers);
    ASSERT_TRUE(started) << started.error().Message();
    auto conn = clientutil::Connect(ctx, started->uri, fortest::TraceLogger(lines));
    ASSERT_TRUE(conn) << conn.error().Message();
    lines->Clear();
    auto sharded = IsClusterSharded(ctx, fortest::TraceLogger(lines), *conn->client, ShortBudget());
    ASSERT_TRUE(sharded) << sharded.error().Message();
    EXPECT_EQ(*sharded, c.sharded);
    auto tries = lines->WithMessage("Trying operation.");
    ASSERT_EQ(tries.size(), 1u);
    EXPECT_EQ(tries[0]["operation"], "running hello command");
    auto hellos = lines->ForCommand("Command started.", "hello");
    ASSERT_EQ(hellos.size(), 1u);
    EXPECT_EQ(hellos[0]["database"], "admin");
    (void)conn->client->Disconnect(base::Context());
  }
}

TEST(IsClusterSharded, FailedHelloIsLabelled) {
  auto started = fortest::Start();
  ASSERT_TRUE(started) << started.error().Message();
  // A client of its own name whose monitor sends no hello once it has found the server: it polls
  // (no awaited hellos, no round-trip-time monitor, whose first hello may come at any time) and
  // not again for ten minutes, so the fail point's one failure is the command's.
  auto o = quarro::options::Client();
  o->ApplyURI(started->uri +
              "&appName=hello-fails&heartbeatFrequencyMS=600000&serverMonitoringMode=poll");
  auto client = quarro::Client::Connect({o});
  ASSERT_TRUE(client) << client.error().Message();
  ASSERT_FALSE((*client)->Ping(base::Context()));
  ASSERT_TRUE(fortest::Raw(
      started->port, "admin",
      fortest::tc::D(
          {{"configureFailPoint", fortest::tc::S("failCommand")},
           {"mode", fortest::tc::Obj({{"times", fortest::tc::I(1)}})},
           {"data", fortest::tc::Obj({{"failCommands", fortest::tc::Arr({fortest::tc::S("hello")})},
                                      {"appName", fortest::tc::S("hello-fails")},
                                      {"errorCode", fortest::tc::I(2)}})}})));
  const vcontext::Context ctx = vcontext::Wrap(base::Context()).WithSettings(ShortBudget());
  auto sharded = IsClusterSharded(ctx, shared::logger::Logger(), **client, ShortBudget());
  ASSERT_FALSE(sharded);
  EXPECT_TRUE(sharded.error().Message().starts_with(
      "error running hello command: failed to run the hello command: "))
      << sharded.error().Message();
  auto labeled = shared::labelederror::LabeledError::FirstInChain(sharded.error());
  ASSERT_TRUE(labeled);
  EXPECT_TRUE(labeled.Labels().Contains(shared::labelederror::kFailedDBOperationError));
  (void)(*client)->Disconnect(base::Context());
}

}  // namespace sharding_test
}  // namespace verifier::sharding
