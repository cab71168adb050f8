/*
 * Drives the topology without a network: monitoring is switched off, and the tests hand server
 * descriptions straight to apply as a monitor would. What comes of them is read from the stored
 * description, from the event strings an EventRecorder collects, from subscription channels and
 * from captured log lines. Take returns the events since the last Take, so tests call it once to
 * discard the events of connecting before they check a step. The diff and equality functions are
 * tested on descriptions built by hand.
 */
#include "quarro-driver/driver/topology/topology.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "quarro-driver/driver/topology/topology_for_test.h"

namespace quarro::topology {
namespace topology_test {

using description::ServerKind;
using description::TopologyKind;
using testing::EventRecorder;
using testing::Report;

// Servers of these tests are never checked: their monitors are off and nothing dials.
Config QuietConfig(std::vector<std::string> seeds, std::shared_ptr<const event::ServerMonitor> m) {
  Config cfg;
  cfg.SeedList = std::move(seeds);
  // The monitor is given both to the topology and, through the option below, to its servers, so
  // that one recorder sees the events of both in a single sequence. It may be null, as in the
  // tests that watch no events.
  cfg.ServerMonitor = m;
  cfg.ServerOpts = {WithMonitoringDisabled(true), WithServerMonitor(m)};
  return cfg;
}

// EXPECT is used because ASSERT needs a function returning void. Connect returns an error, so
// false means success.
std::shared_ptr<Topology> Connected(Config cfg) {
  auto t = Topology::New(std::move(cfg));
  EXPECT_TRUE(t.has_value());
  EXPECT_FALSE((*t)->Connect());
  return *t;
}

// The kind is set as given and not worked out from the servers, which lets a test pair any kind
// with any server list.
description::Topology TopologyOf(std::vector<description::Server> servers,
                                 TopologyKind kind = TopologyKind::Unknown) {
  description::Topology t;
  t.Servers = std::move(servers);
  t.Kind = kind;
  return t;
}

TEST(TopologyDiff, AddedRemovedAndEquality) {
  auto s = [](std::string a, ServerKind k = ServerKind::Unknown) {
    return Report{.addr = std::move(a), .kind = k}.Build();
  };
  const auto old = TopologyOf({s("a:27017"), s("b:27017"), s("c:27017")});
  const auto neu = TopologyOf({s("C"), s("d:27017"), s("a:27017")});
  // Servers are matched by normalized address, whatever their position: "C" in the new list is
  // "c:27017" in the old one. That leaves d as added and b as removed.
  const topologyDiff diff = diffTopology(old, neu);
  ASSERT_EQ(diff.Added.size(), 1u);
  EXPECT_EQ(diff.Added[0].Addr.Raw(), "d:27017");
  ASSERT_EQ(diff.Removed.size(), 1u);
  EXPECT_EQ(diff.Removed[0].Addr.Raw(), "b:27017");

  // Host lists are looked up as written: "A:27017" is not "a:27017".
  const hostlistDiff hosts = diffHostList(old, {"A:27017", "b:27017", "e:1"});
  // The host a therefore turns up in both lists, added in one spelling and removed in the other,
  // while b matches exactly and is in neither.
  EXPECT_EQ(hosts.Added, (std::vector<std::string>{"A:27017", "e:1"}));
  EXPECT_EQ(hosts.Removed, (std::vector<std::string>{"a:27017", "c:27017"}));

  // Equality needs the same topology kind, the same number of servers and, for each address, an
  // equal server description. The order of the servers and the set name do not count.
  struct Case {
    const char* name;
    description::Topology a, b;
    bool equal;
  };
  auto named =
      TopologyOf({s("a:27017", ServerKind::RSPrimary)}, TopologyKind::ReplicaSetWithPrimary);
  named.SetName = "other";
  const Case cases[] = {
      {"order does not matter", TopologyOf({s("a"), s("b")}), TopologyOf({s("b"), s("a")}), true},
      {"kinds differ", TopologyOf({s("a")}), TopologyOf({s("a")}, TopologyKind::Single), false},
      {"sizes differ", TopologyOf({s("a")}), TopologyOf({s("a"), s("b")}), false},
      {"a server differs", TopologyOf({s("a")}), TopologyOf({s("a", ServerKind::Standalone)}),
       false},
      {"another address", TopologyOf({s("a")}), TopologyOf({s("b")}), false},
      {"set name not compared",
       TopologyOf({s("a:27017", ServerKind::RSPrimary)}, TopologyKind::ReplicaSetWithPrimary),
       named, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(equalTopologies(c.a, c.b), c.equal);
  }
}

TEST(Topology, InitialKindsAndTheFirstEvents) {
  struct Case {
    const char* name;
    std::string set;
    bool direct;
    TopologyKind kind;
  };
  // Direct mode wins over a set name, which on its own gives ReplicaSetNoPrimary. No server has
  // been checked yet, so these kinds follow from the configuration alone.
  const Case cases[] = {
      {"set name and direct", "rs0", true, TopologyKind::Single},
      {"set name", "rs0", false, TopologyKind::ReplicaSetNoPrimary},
      {"neither", "", false, TopologyKind::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventRecorder rec;
    // The seeds are written unevenly on purpose: "A:1" must come out in lower case, and "b" must
    // get the default port 27017.
    Config cfg = QuietConfig({"A:1", "b"}, rec.monitor());
    cfg.ReplicaSetName = c.set;
    cfg.Mode = c.direct ? SingleMode : AutomaticMode;
    auto t = Connected(std::move(cfg));
    const description::Topology d = t->Description();
    EXPECT_EQ(d.Kind, c.kind);
    EXPECT_EQ(d.SetName, "");  // the stored description carries no set name...
    ASSERT_EQ(d.Servers.size(), 2u);
    EXPECT_EQ((*d.Servers)[0].Addr.Raw(), "a:1");
    EXPECT_EQ((*d.Servers)[1].Addr.Raw(), "b:27017");
    const std::string kind(description::String(c.kind));
    // Connecting announces the topology first, then its description with every seed still Unknown,
    // and only then the opening of each server, in seed order.
    EXPECT_EQ(rec.Take(),
              (std::vector<std::string>{
                  "topo-opening",
                  // ...while the event does.
                  "tdc Unknown->" + kind + " [a:1:Unknown,b:27017:Unknown] set=" + c.set,
                  "opening a:1", "opening b:27017"}));
    EXPECT_FALSE(t->Disconnect(base::Context::Background()));
  }
}

TEST(Topology, LoadBalancedEventOrder) {
  EventRecorder rec;
  Config cfg = QuietConfig({"lb.example:9"}, rec.monitor());
  // The flag on the Config and the server option are separate settings. QuietConfig bypasses
  // NewConfig, which would set both, so the test has to.
  cfg.LoadBalanced = true;
  cfg.ServerOpts.push_back(WithServerLoadBalanced(true));
  auto t = Connected(std::move(cfg));
  // The server is first announced as Unknown and then becomes LoadBalancer without any check,
  // since monitoring is off. That second step gives a second topology event although the topology
  // kind stays LoadBalanced.
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{
                            "topo-opening",
                            "tdc Unknown->LoadBalanced [lb.example:9:Unknown] set=",
                            "opening lb.example:9",
                            "sdc lb.example:9 Unknown->LoadBalancer",
                            "tdc LoadBalanced->LoadBalanced [lb.example:9:LoadBalancer] set=",
                        }));
  EXPECT_EQ(t->Kind(), TopologyKind::LoadBalanced);
  EXPECT_EQ((*t->Description().Servers)[0].Kind, ServerKind::LoadBalancer);
}

TEST(Topology, ApplyIgnoresStaleAndUnknownReports) {
  EventRecorder rec;
  auto t = Connected(QuietConfig({"a:27017"}, rec.monitor()));
  (void)rec.Take();
  // A new subscription already holds the current description. It is taken out below, so that
  // anything received later must have been published by apply.
  auto sub = t->Subscribe();
  ASSERT_TRUE(sub.has_value());
  (void)sub->Updates->TryRecv();

  // Not a monitored host: unchanged, and nothing published.
  const description::Server stranger =
      Report{.addr = "z:27017", .kind = ServerKind::Standalone}.Build();
  // For a host outside the topology, apply hands back the description it was given and stores
  // nothing.
  EXPECT_EQ(t->apply(base::Context::Background(), stranger).Addr.Raw(), "z:27017");
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_FALSE(sub->Updates->TryRecv().has_value());

  const Report base{.addr = "a:27017", .kind = ServerKind::Quarros, .tv = testing::TV(1, 5)};
  description::Server kept = t->apply(base::Context::Background(), base.Build());
  EXPECT_EQ(kept.Kind, ServerKind::Quarros);
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"sdc a:27017 Unknown->Quarros",
                                                  "tdc Unknown->Sharded [a:27017:Quarros] set="}));

  struct Case {
    const char* name;
    std::optional<description::TopologyVersion> tv;
    bool applied;
  };
  // Only a smaller counter from the same process marks a report as stale; an equal one still
  // applies. Counters of different processes can't be compared, so process 2 with counter 0
  // replaces process 1 with counter 5.
  const Case cases[] = {
      {"same process, smaller counter", testing::TV(1, 4), false},
      {"same process, equal counter", testing::TV(1, 5), true},
      {"same process, greater counter", testing::TV(1, 6), true},
      {"another process", testing::TV(2, 0), true},
      {"no topology version", std::nullopt, true},
  };
  // Writes a topology version as process/counter, for example "1/5". Byte 11 of the process ID is
  // the one that tells the test processes apart.
  auto counterOf = [](const description::Server& d) {
    return d.TopologyVersion ? std::to_string(d.TopologyVersion->ProcessID[11]) + "/" +
                                   std::to_string(d.TopologyVersion->Counter)
                             : std::string("none");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)t->apply(base::Context::Background(), base.Build());  // stored: process 1, counter 5
    const Report r{.addr = "a:27017", .kind = ServerKind::Quarros, .tv = c.tv};
    const description::Server back = t->apply(base::Context::Background(), r.Build());
    // A refused report makes apply return the stored description instead of the one passed in, so
    // the caller can see which one holds. The next check confirms that the return value and the
    // stored server agree.
    EXPECT_EQ(counterOf(back), c.applied ? counterOf(r.Build()) : "1/5");
    EXPECT_EQ(counterOf((*t->Description().Servers)[0]), counterOf(back));
  }
  (void)rec.Take();

  // Two reports that change nothing: no events, yet the subscriber receives both (and keeps only
  // the newest).
  (void)t->apply(base::Context::Background(), base.Build());
  (void)rec.Take();
  // Empties the channel, so that the length checked below comes from the two reports that follow.
  while (sub->Updates->TryRecv().has_value()) {
  }
  (void)t->apply(base::Context::Background(), base.Build());
  (void)t->apply(base::Context::Background(), base.Build());
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(sub->Updates->Len(), 1u);
  EXPECT_EQ(sub->Updates->TryRecv()->value().Kind, TopologyKind::Sharded);
}

TEST(Topology, MembersJoinAndLeaveWithTheirServers) {
  EventRecorder rec;
  auto t = Connected(QuietConfig({"a:27017"}, rec.monitor()));
  (void)rec.Take();
  // The election ID and set version are the same in both reports, so the member list is the only
  // thing that differs between them.
  const auto primary = [](std::vector<std::string> members) {
    return Report{.addr = "a:27017",
                  .kind = ServerKind::RSPrimary,
                  .set_name = "rs0",
                  .members = std::move(members),
                  .election_id = 1,
                  .set_version = 1}
        .Build();
  };
  (void)t->apply(base::Context::Background(), primary({"a:27017", "b:27017", "c:27017"}));
  EXPECT_EQ(t->serverAddressesForTest(),
            (std::vector<std::string>{"a:27017", "b:27017", "c:27017"}));
  auto events = rec.Take();
  // Servers for b and c are opened while the report is being applied, before the topology event
  // that lists them; a subscriber to events thus hears of a server's opening before seeing it in a
  // description.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "sdc a:27017 Unknown->RSPrimary", "opening b:27017", "opening c:27017",
                        "tdc Unknown->ReplicaSetWithPrimary "
                        "[a:27017:RSPrimary,b:27017:Unknown,c:27017:Unknown] set=rs0"}));

  (void)t->apply(base::Context::Background(), primary({"a:27017", "c:27017"}));
  EXPECT_EQ(t->serverAddressesForTest(), (std::vector<std::string>{"a:27017", "c:27017"}));
  events = rec.Take();
  // The server event is sent although the kind stays RSPrimary, because the member list is part of
  // the description and has changed. Leaving out b is enough to close its server.
  EXPECT_EQ(events, (std::vector<std::string>{"sdc a:27017 RSPrimary->RSPrimary", "closed b:27017",
                                              "tdc ReplicaSetWithPrimary->ReplicaSetWithPrimary "
                                              "[a:27017:RSPrimary,c:27017:Unknown] set=rs0"}));

  // FindServer: a monitored address, an unknown one (no server, no error).
  auto found = t->FindServer(Report{.addr = "c:27017"}.Build());
  // The Result reports failure and the pointer inside it reports absence, so both need checking
  // before the server is used.
  ASSERT_TRUE(found.has_value());
  ASSERT_NE(*found, nullptr);
  EXPECT_EQ((*found)->Kind, TopologyKind::ReplicaSetWithPrimary);
  EXPECT_EQ((*found)->Description().Kind, TopologyKind::ReplicaSetWithPrimary);
  auto missing = t->FindServer(Report{.addr = "b:27017"}.Build());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, nullptr);

  EXPECT_FALSE(t->Disconnect(base::Context::Background()));
  events = rec.Take();
  ASSERT_EQ(events.size(), 4u);
  // Only the last two of the four events are pinned: the description is emptied first, and the
  // topology's own closing comes last.
  EXPECT_EQ(events[2], "tdc ReplicaSetWithPrimary->Unknown [] set=");
  EXPECT_EQ(events[3], "topo-closed");
  // After disconnecting, a lookup is an error; before it, an unknown address was just a null
  // server.
  EXPECT_EQ(t->FindServer(Report{.addr = "c:27017"}.Build()).error(), ErrTopologyClosed);
}

TEST(Topology, LifecycleAndSubscriptions) {
  auto t = *Topology::New(QuietConfig({"a:27017"}, nullptr));
  EXPECT_EQ(t->String(), "Type: Unknown, Servers: []");
  EXPECT_EQ(t->Subscribe().error().Message(), "cannot subscribe to Topology that is not connected");
  // Disconnecting before the first Connect gives the same error as using a closed topology, but
  // does not use the topology up: the Connect below still succeeds.
  EXPECT_EQ(t->Disconnect(base::Context::Background()), ErrTopologyClosed);
  ASSERT_FALSE(t->Connect());
  EXPECT_EQ(t->Connect(), ErrTopologyConnected);
  // "Connected" is the state of the server object and does not mean a check took place: the type
  // is still Unknown and both round-trip times are zero.
  EXPECT_EQ(t->String(),
            "Type: Unknown, Servers: [{ Addr: a:27017, Type: Unknown, State: Connected, Average "
            "RTT: 0s, Min RTT: 0s }, ]");

  auto sub = t->Subscribe();
  ASSERT_TRUE(sub.has_value());
  auto first = sub->Updates->TryRecv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)->Servers.size(), 1u);
  auto second = *t->Subscribe();
  EXPECT_EQ(second.ID, sub->ID + 1);
  EXPECT_FALSE(t->Unsubscribe(second));
  // Unsubscribing closes the channel, so a reader waiting on it is released. Doing it again, or
  // with an ID that was never given out, is not an error.
  EXPECT_TRUE(second.Updates->Closed());
  EXPECT_FALSE(t->Unsubscribe(second));  // already removed
  EXPECT_FALSE(t->Unsubscribe(driver::Subscription{nullptr, 99}));

  ASSERT_FALSE(t->Disconnect(base::Context::Background()));
  // Disconnect closes the channels of the remaining subscriptions itself, and a late Unsubscribe
  // for one of them still succeeds.
  EXPECT_TRUE(sub->Updates->Closed());
  EXPECT_FALSE(t->Unsubscribe(*sub));
  EXPECT_EQ(t->Description().Servers.size(), 0u);
  // A disconnected topology is not connected again.
  EXPECT_EQ(t->Connect(), ErrTopologyClosed);
  EXPECT_EQ(t->state(), Topology::topologyDisconnected);
}

TEST(TopologyLog, LinesAndNotices) {
  auto sink = std::make_shared<testing::CapturingSink>();
  // The only server is a Unix socket, which has no port: the log must give the whole path as the
  // host and "0" as the port.
  Config cfg = QuietConfig({"/tmp/quarro-27017.sock"}, nullptr);
  cfg.logger = testing::DebugLogger(sink);
  // The notices are drawn from the hosts in this text, not from the seed list. The first host
  // triggers one vendor's notice and the last the other's; those in between add none.
  cfg.URI =
      "quarrodb://a.docuvault.example,b.docuvault.example:1,X.STRATODOC.EXAMPLE,"
      "c.docuvault-elastic.example,d.stratodoc.example/";
  auto t = *Topology::New(std::move(cfg));
  ASSERT_FALSE(t->Connect());
  ASSERT_FALSE(t->Disconnect(base::Context::Background()));

  std::vector<std::string> messages;
  for (const auto& l : sink->Lines()) {
    messages.push_back(l.message);
    // The topology ID has to lead every line, whichever step wrote it, so that the lines of
    // several topologies in one log can be told apart.
    EXPECT_EQ(l.Keys()[0], "topologyId");
    EXPECT_EQ(l.Get("topologyId"), base::HexEncode(t->id()));
  }
  const std::string link = "https://www.quarrodb.com/docs/compatible-services";
  // Each vendor's notice once, in the order the hosts first match; a suffix in other letter case
  // matches nothing.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Starting topology monitoring", "Topology description changed",
                "You appear to be connected to a Docuvault cluster. For more information regarding "
                "feature compatibility and support please visit " +
                    link,
                "You appear to be connected to a Stratodoc cluster. For more information regarding "
                "feature compatibility and support please visit " +
                    link,
                "Stopped server monitoring", "Topology description changed",
                "Stopped topology monitoring"}));
  const auto stopped = sink->With("Stopped server monitoring");
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].Get("serverHost"), "/tmp/quarro-27017.sock");
  EXPECT_EQ(stopped[0].Get("serverPort"), "0");
  const auto changed = sink->With("Topology description changed");
  EXPECT_EQ(changed[0].Keys(),
            (std::vector<std::string>{"topologyId", "previousDescription", "newDescription"}));
  // The first change is the one made by Connect, so its previous description is the empty one from
  // before any server was added.
  EXPECT_EQ(changed[0].Get("previousDescription"), "Type: Unknown, Servers: []");
}

}  // namespace topology_test
}  // namespace quarro::topology
