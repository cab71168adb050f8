/*
 * Checks both conversions on descriptions built by hand, with no server or monitor running. One
 * test converts a single server, first bare and then filled in; the other converts a topology of
 * two servers and then a default one.
 */
#include "quarro-driver/driver/topology/monitor_events.h"

#include <gtest/gtest.h>

namespace quarro::topology {
namespace monitor_events_test {

TEST(TopologyEvents, ServerDescriptionForm) {
  description::Server srv = description::NewDefaultServer(address::Address("a:27017"));
  {
    // No wire range, no topology version: zeros.
    const event::ServerDescription ev = newEventServerDescription(srv);
    EXPECT_EQ("Unknown", ev.Kind);
    EXPECT_EQ(0, ev.MaxWireVersion);
    EXPECT_EQ(0, ev.MinWireVersion);
    EXPECT_EQ(description::ObjectID{}, ev.TopologyVersionProcessID);
    EXPECT_EQ(0, ev.TopologyVersionCounter);
  }
  // A non-zero byte sets this id apart from the zero id expected above, so a conversion that
  // dropped the id would fail the later comparison.
  description::ObjectID pid{};
  pid[11] = 7;
  srv.Kind = description::ServerKindRSPrimary;
  // The bounds differ so that swapping them in the conversion would show: 6 must arrive as the
  // minimum and 21 as the maximum.
  srv.WireVersion = description::VersionRange{6, 21};
  srv.TopologyVersion = description::TopologyVersion{pid, 4};
  srv.Hosts = description::StringList(std::vector<std::string>{"a:27017", "b:27017"});
  srv.Members = description::AddressList(
      std::vector<address::Address>{address::Address("a:27017"), address::Address("b:27017")});
  srv.SetName = "rs";
  srv.SetVersion = 3;
  srv.Primary = address::Address("a:27017");
  srv.SessionTimeoutMinutes = 30;
  srv.MaxMessageSize = 48'000'000;
  // The conversion reads neither the round-trip time nor the error; they are set so that the
  // checks below run on a server that has them.
  srv.AverageRTT = std::chrono::milliseconds(5);
  srv.AverageRTTSet = true;
  srv.LastError = base::New("not carried");
  const event::ServerDescription ev = newEventServerDescription(srv);
  EXPECT_EQ("RSPrimary", ev.Kind);
  EXPECT_EQ(21, ev.MaxWireVersion);
  EXPECT_EQ(6, ev.MinWireVersion);
  EXPECT_EQ(pid, ev.TopologyVersionProcessID);
  EXPECT_EQ(4, ev.TopologyVersionCounter);
  EXPECT_EQ((std::vector<std::string>{"a:27017", "b:27017"}), ev.Hosts);
  ASSERT_EQ(2u, ev.Members.size());
  EXPECT_EQ("b:27017", ev.Members[1].String());
  EXPECT_EQ("rs", ev.SetName);
  EXPECT_EQ(3u, ev.SetVersion);
  EXPECT_EQ("a:27017", ev.Primary.String());
  EXPECT_EQ(std::optional<int64_t>(30), ev.SessionTimeoutMinutes);
  EXPECT_EQ(48'000'000u, ev.MaxMessageSize);

  // Kinds whose event name needs pinning: RSMember is reported as "RSOther", and the raw value 3
  // comes out as "Unknown".
  const std::vector<std::pair<description::ServerKind, const char*>> kinds = {
      {description::ServerKindQuarros, "Quarros"},
      {description::ServerKindRSMember, "RSOther"},
      {description::ServerKindLoadBalancer, "LoadBalancer"},
      {static_cast<description::ServerKind>(3), "Unknown"},
  };
  for (const auto& [kind, name] : kinds) {
    srv.Kind = kind;
    EXPECT_EQ(name, newEventServerDescription(srv).Kind);
  }
}

TEST(TopologyEvents, TopologyDescriptionForm) {
  description::Topology topo;
  // The two servers differ in address and kind, so a changed order would fail the checks on
  // Servers[0] and Servers[1].
  description::Server a = description::NewDefaultServer(address::Address("a:1"));
  a.Kind = description::ServerKindRSSecondary;
  description::Server b = description::NewDefaultServer(address::Address("b:2"));
  topo.Servers = description::ServerList(std::vector<description::Server>{a, b});
  topo.SetName = "rs";
  topo.Kind = description::TopologyKindReplicaSetNoPrimary;
  topo.SessionTimeoutMinutes = 10;
  topo.CompatibilityErr = base::New("too old");
  const event::TopologyDescription ev = newEventServerTopology(topo);
  ASSERT_EQ(2u, ev.Servers.size());
  EXPECT_EQ("a:1", ev.Servers[0].Addr.String());
  EXPECT_EQ("RSSecondary", ev.Servers[0].Kind);
  EXPECT_EQ("Unknown", ev.Servers[1].Kind);
  EXPECT_EQ("rs", ev.SetName);
  EXPECT_EQ("ReplicaSetNoPrimary", ev.Kind);
  EXPECT_EQ(std::optional<int64_t>(10), ev.SessionTimeoutMinutes);
  // Asserted first, so that a lost error ends the test here instead of reaching the Message()
  // call.
  ASSERT_NE(nullptr, ev.CompatibilityErr);
  EXPECT_EQ("too old", ev.CompatibilityErr.Message());
  // The conversion dereferences Servers unconditionally, so this also covers a topology whose
  // server list was never assigned.
  EXPECT_EQ("Unknown", newEventServerTopology(description::Topology{}).Kind);
}

}  // namespace monitor_events_test
}  // namespace quarro::topology
