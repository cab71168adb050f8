// A SCRAM login on the pool's road, as the client makes it: the server's iteration count checked
// against the bounds before anything is hashed, a count at the bound logging in against a server
// that stores its keys with it, and a derivation under way ended by the connect timeout and by
// Disconnect (which cancels the pool's connects) instead of running for as long as the server
// asked.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/format.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/auth/mechanisms.h"
#include "quarro-driver/driver/auth/scram_client.h"
#include "quarro-driver/driver/auth/scram_peer_for_test.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/session/cluster_clock.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/driver/topology/topology_for_test.h"
#include "quarro-driver/driver/topology/topology_options.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "testcluster/auth/auth_server.h"
#include "testcluster/server.h"

namespace quarro::topology {
namespace scram_login_test {

using namespace std::chrono_literals;
using auth::ScramClient;
using auth::ScramPeerForTest;

// The errors of the connections the pool closed because their opening failed.
class ClosedConnections {
 public:
  std::shared_ptr<event::PoolMonitor> Monitor() {
    auto m = std::make_shared<event::PoolMonitor>();
    m->Event = [this](const event::PoolEvent& e) {
      if (e.Type != event::ConnectionClosed || !e.Error) return;
      std::lock_guard<std::mutex> lock(mu_);
      errors_.push_back(e.Error);
    };
    return m;
  }
  std::vector<base::Error> Get() {
    std::lock_guard<std::mutex> lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::vector<base::Error> errors_;
};

struct Client {
  std::shared_ptr<Topology> topology;
  ~Client() {
    if (topology) (void)topology->Disconnect(base::Context::Background());
  }
};

// A topology built the way the client builds it, from the connection string and a pool monitor.
std::unique_ptr<Client> Connect(const std::string& uri, ClosedConnections& closed) {
  auto co = options::Client();
  co->ApplyURI(uri);
  co->SetHeartbeatInterval(500ms).SetServerMonitoringMode("poll").SetServerSelectionTimeout(10s);
  co->SetPoolMonitor(closed.Monitor());
  auto cfg = NewConfig(co, std::make_shared<session::ClusterClock>());
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  if (!cfg) return nullptr;
  auto t = Topology::New(std::move(*cfg));
  EXPECT_TRUE(t.has_value()) << t.error().Message();
  if (!t) return nullptr;
  EXPECT_FALSE((*t)->Connect());
  auto client = std::make_unique<Client>();
  client->topology = *t;
  return client;
}

// Runs {ping: 1} on the topology within timeout: null, or the error.
base::Error Ping(const std::shared_ptr<Topology>& t, base::Duration timeout) {
  driver::Operation op;
  op.CommandFn = [](std::vector<uint8_t>& dst, const description::SelectedServer&) {
    bsoncore::AppendInt32Element(dst, "ping", 1);
    return base::Error(nullptr);
  };
  op.Database = "admin";
  op.Deployment = t;
  op.ProcessResponseFn = [](const base::Context&, std::span<const uint8_t>,
                            const driver::ResponseInfo&) { return base::Error(nullptr); };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
  base::Error err = op.Execute(ctx);
  cancel();
  return err;
}

std::string URI(const std::string& address, const std::string& extra = "") {
  return "quarrodb://ada:pencil@" + address + "/?serverSelectionTimeoutMS=10000" + extra;
}

// Restores the authenticators' bound when the test ends.
struct MaxIterations {
  explicit MaxIterations(int max) { auth::SetScramMaxIterationsForTest(max); }
  ~MaxIterations() { auth::SetScramMaxIterationsForTest(0); }
};

TEST(ScramLogin, ACountAboveTheBoundFailsTheLoginBeforeAnyHashing) {
  struct Case {
    const char* name;
    std::string count;
    bool speculate;
  } cases[] = {
      {"one past the bound", std::to_string(auth::kScramMaxIterations + 1), false},
      {"two thousand million", "2000000000", false},
      {"two thousand million, in the hello's answer", "2000000000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScramPeerForTest peer(std::stoll(c.count), c.speculate);
    ClosedConnections closed;
    const uint64_t derivations = ScramClient::DerivationsForTest();
    auto client = Connect(URI(peer.address()), closed);
    ASSERT_NE(client, nullptr);
    base::Error err = Ping(client->topology, 10s);
    ASSERT_TRUE(err);
    const std::string want =
        base::Sprintf("server requested iteration count %s, above the maximum %d", c.count,
                      auth::kScramMaxIterations);
    EXPECT_NE(err.Message().find(want), std::string::npos) << err.Message();
    EXPECT_NE(base::As<auth::Error>(err), nullptr) << err.Message();
    EXPECT_GE(peer.SaslStarts(), 1);
    EXPECT_EQ(peer.SpeculativeStarts() > 0, c.speculate);
    EXPECT_EQ(peer.SaslContinues(), 0);
    EXPECT_EQ(ScramClient::DerivationsForTest(), derivations);
  }
}

// A count at the bound is a count like any other: against a server whose keys are stored with it,
// the login succeeds; one below it the client refuses. The bound is lowered for the test, so the
// server's and the client's derivations stay cheap.
TEST(ScramLogin, ACountAtTheBoundLogsIn) {
  constexpr int kCount = 6000;
  testcluster::ServerOptions o;
  o.auth = true;
  o.auth_options.users = {.scram_sha1_iterations = kCount, .scram_sha256_iterations = kCount};
  auto server = testcluster::Server::Start(o);
  ASSERT_TRUE(server) << server.error().Message();
  ASSERT_FALSE((*server)->StateForTest().auth.users().Create(
      {.db = "admin", .name = "ada", .password = "pencil"}));
  const std::string address = "127.0.0.1:" + std::to_string((*server)->port());
  struct Case {
    int bound;
    std::string error;  // empty: logs in
  } cases[] = {
      {kCount, ""},
      {kCount - 1, base::Sprintf("server requested iteration count %d, above the maximum %d",
                                 kCount, kCount - 1)},
  };
  for (const char* mechanism : {"SCRAM-SHA-256", "SCRAM-SHA-1"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(base::Sprintf("%s, bound %d", mechanism, c.bound));
      MaxIterations bound(c.bound);
      ClosedConnections closed;
      auto client = Connect(URI(address, std::string("&authMechanism=") + mechanism), closed);
      ASSERT_NE(client, nullptr);
      base::Error err = Ping(client->topology, 10s);
      if (c.error.empty()) {
        EXPECT_FALSE(err) << err.Message();
      } else {
        ASSERT_TRUE(err);
        EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
      }
    }
  }
}

// A derivation at the bound takes seconds; the end of the connect's context stops it after at
// most one slice of rounds, and the connection closes with the derivation's error, which wraps
// the context's. Disconnect cancels the connects under way; a connect timeout ends them too.
TEST(ScramLogin, TheEndOfTheConnectStopsTheDerivation) {
  struct Case {
    const char* name;
    std::string uri_extra;
    bool disconnect;
    bool speculate;
    base::Error want;
  } cases[] = {
      {"Disconnect", "", true, false, base::ErrCanceled},
      {"Disconnect, the server-first message in the hello's answer", "", true, true,
       base::ErrCanceled},
      {"connect timeout", "&connectTimeoutMS=300", false, false, base::ErrDeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScramPeerForTest peer(auth::kScramMaxIterations, c.speculate);
    ClosedConnections closed;
    const uint64_t derivations = ScramClient::DerivationsForTest();
    auto client = Connect(URI(peer.address(), c.uri_extra), closed);
    ASSERT_NE(client, nullptr);
    std::jthread ping([&] { (void)Ping(client->topology, c.disconnect ? 60s : 2s); });
    if (c.disconnect) {
      ASSERT_TRUE(peer.WaitForSaslStarts(1));
      ASSERT_TRUE(
          testing::Eventually([&] { return ScramClient::DerivationsForTest() > derivations; }));
      EXPECT_FALSE(client->topology->Disconnect(base::Context::Background()));
    }
    ASSERT_TRUE(testing::Eventually([&] { return !closed.Get().empty(); }));
    const base::Error err = closed.Get().front();
    EXPECT_NE(err.Message().find("SCRAM key derivation stopped after "), std::string::npos)
        << err.Message();
    EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
    EXPECT_EQ(peer.SpeculativeStarts() > 0, c.speculate);
    EXPECT_EQ(peer.SaslContinues(), 0);
  }
}

}  // namespace scram_login_test
}  // namespace quarro::topology
