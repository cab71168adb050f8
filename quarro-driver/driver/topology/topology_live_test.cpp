// The topology against the test cluster: discovery of a replica set from one seed, step-down and
// a removed member, routers and their load, a load balancer, and the whole lower half of the
// client (client options, topology, selection, pool, engine) running commands.

#include <gtest/gtest.h>

#include <algorithm>

#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/session/cluster_clock.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/driver/topology/topology_for_test.h"
#include "quarro-driver/driver/topology/topology_options.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "testcluster/cluster.h"

namespace quarro::topology {
namespace topology_live_test {

using namespace std::chrono_literals;
using description::ServerKind;
using description::TopologyKind;
using testing::EventRecorder;
using testing::Eventually;
using testing::FuncSelector;
namespace bc = bsoncore;

std::unique_ptr<testcluster::Cluster> StartCluster(testcluster::ClusterOptions o) {
  auto c = testcluster::Cluster::Start(std::move(o));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? std::move(*c) : nullptr;
}

std::unique_ptr<testcluster::Cluster> StartReplicaSet(size_t members) {
  testcluster::ClusterOptions o;
  o.repl_set = "rs0";
  o.members.resize(members);
  return StartCluster(std::move(o));
}

// A topology built the way the client builds it: client options, NewConfig, New, Connect.
std::shared_ptr<Topology> FromOptions(std::shared_ptr<options::ClientOptions> co) {
  auto cfg = NewConfig(co, std::make_shared<session::ClusterClock>());
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  if (!cfg) return nullptr;
  auto t = Topology::New(std::move(*cfg));
  EXPECT_TRUE(t.has_value()) << t.error().Message();
  if (!t) return nullptr;
  EXPECT_FALSE((*t)->Connect());
  return *t;
}

std::shared_ptr<options::ClientOptions> Options(const std::string& uri, EventRecorder* rec) {
  auto co = options::Client();
  co->ApplyURI(uri);
  co->SetHeartbeatInterval(500ms).SetServerMonitoringMode("poll").SetServerSelectionTimeout(10s);
  if (rec != nullptr) {
    co->SetServerMonitor(std::const_pointer_cast<event::ServerMonitor>(rec->monitor()));
  }
  return co;
}

// Kind of each described server, by address.
std::map<std::string, ServerKind> Kinds(const description::Topology& t) {
  std::map<std::string, ServerKind> out;
  for (const auto& s : t.Servers) out[s.Addr.String()] = s.Kind;
  return out;
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), ::tolower);
  return s;
}

// Runs one command through the engine on the topology; the reply's text, or the error's.
std::string RunCommand(const std::shared_ptr<Topology>& t, const std::string& db,
                       const std::function<void(std::vector<uint8_t>&)>& body) {
  driver::Operation op;
  op.CommandFn = [&](std::vector<uint8_t>& dst, const description::SelectedServer&) {
    body(dst);
    return base::Error(nullptr);
  };
  op.Database = db;
  op.Deployment = t;
  std::string reply;
  op.ProcessResponseFn = [&](const base::Context&, std::span<const uint8_t> r,
                             const driver::ResponseInfo&) {
    reply = bc::Document(r).String();
    return base::Error(nullptr);
  };
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
  base::Error err = op.Execute(ctx);
  cancel();
  return err ? "error: " + err.Message() : reply;
}

TEST(Topology, DiscoversTheReplicaSetAndFollowsItsChanges) {
  auto cluster = StartReplicaSet(3);
  ASSERT_NE(cluster, nullptr);
  const auto members = cluster->MemberAddresses();
  const std::string m0 = Lower(members[0]), m1 = Lower(members[1]), m2 = Lower(members[2]);
  EventRecorder rec;
  auto t = FromOptions(Options("quarrodb://" + members[0] + "/?replicaSet=rs0", &rec));
  ASSERT_NE(t, nullptr);

  // One seed finds all three.
  ASSERT_TRUE(Eventually([&] {
    return Kinds(t->Description()) ==
           std::map<std::string, ServerKind>{{m0, ServerKind::RSPrimary},
                                             {m1, ServerKind::RSSecondary},
                                             {m2, ServerKind::RSSecondary}};
  })) << t->Description().String();
  EXPECT_EQ(t->Kind(), TopologyKind::ReplicaSetWithPrimary);
  EXPECT_EQ(t->serverAddressesForTest().size(), 3u);

  // Step-down: member 1 is the new primary; member 0 is no primary any more.
  (void)rec.Take();
  ASSERT_FALSE(cluster->StepDown());
  ASSERT_TRUE(Eventually([&] {
    auto k = Kinds(t->Description());
    return k[m1] == ServerKind::RSPrimary && k[m0] == ServerKind::RSSecondary;
  })) << t->Description().String();
  const auto events = rec.Take();
  // Either the new primary reported first, and the old one was blanked to Unknown until it
  // reported as a secondary, or the old one reported its step-down first.
  const bool blanked = std::any_of(events.begin(), events.end(), [&](const std::string& e) {
    return e.starts_with("tdc ") && e.find(m0 + ":Unknown") != std::string::npos &&
           e.find(m1 + ":RSPrimary") != std::string::npos;
  });
  const std::string to = blanked ? "Unknown->RSSecondary" : "RSPrimary->RSSecondary";
  EXPECT_TRUE(std::find(events.begin(), events.end(), "sdc " + m0 + " " + to) != events.end())
      << ::testing::PrintToString(events);
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const std::string& e) {
    return e.starts_with("sdc " + m1 + " RSSecondary->RSPrimary");
  }));

  // A member dropped from the set leaves the topology with its server.
  ASSERT_FALSE(cluster->RemoveMember(2));
  ASSERT_TRUE(Eventually([&] { return t->serverAddressesForTest().size() == 2; }))
      << t->Description().String();
  EXPECT_FALSE(Kinds(t->Description()).contains(m2));
  EXPECT_TRUE(rec.WaitFor([&](const std::vector<std::string>& e) {
    return std::find(e.begin(), e.end(), "closed " + m2) != e.end();
  }));

  EXPECT_FALSE(t->Disconnect(base::Context::Background()));
  EXPECT_TRUE(t->Description().Servers.empty());
}

TEST(Topology, RoutersAndTheLessBusyOfTwo) {
  testcluster::ClusterOptions o;
  o.routers = 2;
  auto cluster = StartCluster(std::move(o));
  ASSERT_NE(cluster, nullptr);
  const auto routers = cluster->RouterAddresses();
  auto t = FromOptions(Options("quarrodb://" + routers[0] + "," + routers[1] + "/", nullptr));
  ASSERT_NE(t, nullptr);
  ASSERT_TRUE(Eventually([&] {
    auto k = Kinds(t->Description());
    return k.size() == 2 && k[Lower(routers[0])] == ServerKind::Quarros &&
           k[Lower(routers[1])] == ServerKind::Quarros;
  })) << t->Description().String();
  EXPECT_EQ(t->Kind(), TopologyKind::Sharded);

  // Three operations in progress on the first router, five on the second.
  auto find = [&](const std::string& addr) {
    description::Server d;
    d.Addr = address::Address(Lower(addr));
    return *t->FindServer(d);
  };
  std::vector<std::shared_ptr<qnet::Connection>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(*find(routers[0])->Connection(base::Context::Background()));
  for (int i = 0; i < 5; ++i)
    held.push_back(*find(routers[1])->Connection(base::Context::Background()));
  EXPECT_EQ(find(routers[0])->OperationCount(), 3);
  EXPECT_EQ(find(routers[1])->OperationCount(), 5);
  FuncSelector all([](const description::Topology&, const description::ServerList& c) {
    return base::Result<description::ServerList>(c);
  });
  for (int i = 0; i < 20; ++i) {
    auto got = t->SelectServer(base::Context::Background(), all);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(dynamic_cast<SelectedServer*>(got->get())->Server->Description().Addr.String(),
              Lower(routers[0]));
  }
  for (auto& c : held) (void)c->Close();
  EXPECT_NE(
      RunCommand(t, "admin", [](auto& d) { bc::AppendInt32Element(d, "ping", 1); }).find("\"ok\""),
      std::string::npos);
}

TEST(Topology, BehindALoadBalancer) {
  testcluster::ClusterOptions o;
  o.routers = 1;
  o.load_balanced = true;
  auto cluster = StartCluster(std::move(o));
  ASSERT_NE(cluster, nullptr);
  auto t = FromOptions(
      Options("quarrodb://" + cluster->RouterAddresses()[0] + "/?loadBalanced=true", nullptr));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Kind(), TopologyKind::LoadBalanced);
  ASSERT_EQ(t->Description().Servers.size(), 1u);
  EXPECT_EQ((*t->Description().Servers)[0].Kind, ServerKind::LoadBalancer);
  const std::string reply =
      RunCommand(t, "admin", [](auto& d) { bc::AppendInt32Element(d, "ping", 1); });
  EXPECT_NE(reply.find("\"ok\""), std::string::npos) << reply;
}

// What a new user does: client options from a connection string naming one member of the set,
// then commands through the topology.
TEST(FullStack, PingInsertAndFindFromAConnectionString) {
  auto cluster = StartReplicaSet(3);
  ASSERT_NE(cluster, nullptr);
  auto co = options::Client();
  co->ApplyURI("quarrodb://" + cluster->MemberAddresses()[1] + "/?replicaSet=rs0");
  auto t = FromOptions(co);
  ASSERT_NE(t, nullptr);

  const std::string ping =
      RunCommand(t, "admin", [](auto& d) { bc::AppendInt32Element(d, "ping", 1); });
  EXPECT_NE(ping.find("\"ok\": {\"$numberDouble\":\"1.0\"}"), std::string::npos) << ping;

  const std::string inserted = RunCommand(t, "shop", [](auto& d) {
    bc::AppendStringElement(d, "insert", "items");
    const int32_t arr = bc::AppendArrayElementStart(d, "documents");
    const int32_t doc = bc::AppendDocumentElementStart(d, "0");
    bc::AppendInt32Element(d, "_id", 7);
    bc::AppendStringElement(d, "name", "lamp");
    (void)bc::AppendDocumentEnd(d, doc);
    (void)bc::AppendArrayEnd(d, arr);
  });
  EXPECT_NE(inserted.find("\"n\""), std::string::npos) << inserted;

  const std::string found = RunCommand(t, "shop", [](auto& d) {
    bc::AppendStringElement(d, "find", "items");
    bc::AppendInt32Element(d, "limit", 1);
  });
  EXPECT_NE(found.find("\"name\": \"lamp\""), std::string::npos) << found;
  // Selection found the primary, which the seed (a secondary) named.
  EXPECT_EQ(t->Kind(), TopologyKind::ReplicaSetWithPrimary);
  EXPECT_FALSE(t->Disconnect(base::Context::Background()));
}

}  // namespace topology_live_test
}  // namespace quarro::topology
