// Making watcher clients against the in-process test cluster: what a client carries, the empty
// client, and the labelled failures of its two steps.

#include "verifier/watcher/client.h"

#include <gtest/gtest.h>

#include "verifier/clientutil/cluster_for_test.h"

namespace verifier::watcher {
namespace client_test {

namespace fortest = clientutil::fortest;

// Cuts the retry limit from the default 600 seconds to 3, so a step that keeps failing cannot hold
// a test for minutes. LongRetryDurationLimit is not lowered and stays at 1800 seconds.
vcontext::Context ShortBudget() {
  vsettings::Settings s;
  s.RetryDurationLimit = std::chrono::seconds(3);
  return vcontext::Wrap(base::Context()).WithSettings(vsettings::New(s));
}

TEST(WatcherClient, CarriesClientOptionsVersionAndSide) {
  auto started = fortest::Start(0, "6.0.2");
  ASSERT_TRUE(started) << started.error().Message();
  auto [client, err] = NewClient(ShortBudget(), shared::logger::Logger(), started->uri,
                                 quarrogo::clienttype::Destination);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_FALSE(client.IsEmpty());
  // The cluster was started as 6.0.2, but the version's string form has only the major and minor
  // parts.
  EXPECT_EQ(client.Version().String(), "6.0");
  EXPECT_TRUE(client.ClientType().IsDestination());
  ASSERT_NE(client.Options(), nullptr);
  EXPECT_EQ(client.Options()->AppName.value_or(""), "Tandry embedded verifier");
  // The arrow reaches the library's client, whereas the dot calls above are on the handle itself.
  // A false result here means no error.
  EXPECT_FALSE(client->Ping(base::Context()));

  // Read before the test starts a session of its own.
  EXPECT_EQ(client.NumberSessionsInProgress(), 0);
  auto session = client->StartSession();
  ASSERT_TRUE(session) << session.error().Message();
  // A copy shares the one connected client.
  const Client copy = client;
  EXPECT_EQ(copy.RawClient(), client.RawClient());
  (void)client->Disconnect(base::Context());
}

// Uses only members that accept an empty Client; operator-> would panic here.
TEST(WatcherClient, Empty) {
  const Client none;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.RawClient(), nullptr);
  EXPECT_EQ(none.NumberSessionsInProgress(), 0);
}

TEST(WatcherClient, FailuresNameTheSide) {
  auto started = fortest::Start();
  ASSERT_TRUE(started) << started.error().Message();
  struct Case {
    const char* name;
    std::string uri;
    bool fail_build_info;
    std::string message;
  };
  // One case for each step of NewClient. The first fails while the options are built, since
  // maxPoolSize is not a number, so it needs no server at that address. The second uses the
  // running cluster's valid address, so it gets as far as the version step.
  const Case cases[] = {
      {"connect", "quarrodb://127.0.0.1:1/?maxPoolSize=x", false,
       "failed to connect to watched cluster: failed to create new client options: "},
      {"version", started->uri, true,
       "failed to get version from watched cluster: error getting cluster version: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Must be set up before NewClient, which connects and reads the version in a single call.
    if (c.fail_build_info) {
      ASSERT_TRUE(fortest::FailCommand(started->port, {"buildInfo"}, 1, 2));
    }
    auto [client, err] =
        NewClient(ShortBudget(), shared::logger::Logger(), c.uri, quarrogo::clienttype::Source);
    ASSERT_TRUE(err);
    EXPECT_TRUE(client.IsEmpty());
    // Only the start is compared, because the rest of the message comes from the wrapped error.
    EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
    // The side is checked on the error, as the Client returned with it is empty.
    EXPECT_EQ(err.ClientType(), "source");
    EXPECT_TRUE(err.Labels().Contains(shared::labelederror::kFailedDBOperationError));
  }
}

}  // namespace client_test
}  // namespace verifier::watcher
