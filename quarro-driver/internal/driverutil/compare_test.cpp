/*
 * Tests the description comparisons by starting from one well-filled server and changing it a
 * little at a time. The table for EqualServers pairs each change with whether the two servers
 * should still count as equal, which pins down both the fields that matter and those that must be
 * ignored. The remaining tests cover the ordering of topology versions, the load balancer test and
 * the version range. Every case works on its own copies, so the order of the rows does not matter.
 */
#include "quarro-driver/internal/driverutil/compare.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quarro::driverutil {
namespace compare_test {

using namespace std::chrono_literals;
using description::Server;
using description::ServerKind;
using description::TopologyVersion;

using Strings = std::vector<std::string>;

// Fills each field that EqualServers reads except LastError, so that a row can change or clear one
// and be sure the other side still holds a value. A field newly added to the comparison needs a
// value here and a row in the table below.
Server Base() {
  Server s;
  s.Addr = address::Address("a:1");
  s.CanonicalAddr = address::Address("a:1");
  s.Kind = ServerKind::RSPrimary;
  s.SetName = "rs0";
  s.Hosts = Strings{"a:1", "b:2"};
  s.Passives = Strings{"c:3"};
  s.Arbiters = Strings{"d:4"};
  s.Primary = address::Address("a:1");
  s.WireVersion = description::VersionRange{8, 25};
  s.Tags = tag::Set{{"dc", "east"}, {"rack", "1"}};
  s.SetVersion = 3;
  s.ElectionID[11] = 7;
  s.SessionTimeoutMinutes = 30;
  s.TopologyVersion = TopologyVersion{{1}, 5};
  return s;
}

// Rows marked true guard against needless change reports, and rows marked false against missed
// ones. Apart from the rows that group ignored fields, a row touches a single field, so a failure
// points at one comparison.
TEST(EqualServers, ComparesOnlyWhatDiscoveryReads) {
  const struct {
    const char* name;
    std::function<void(Server&)> change;
    bool equal;
  } cases[] = {
      {"unchanged", [](Server&) {}, true},
      {"round-trip time",
       [](Server& s) {
         s.AverageRTT = 5ms;
         s.AverageRTTSet = true;
       },
       true},
      {"update and write times",
       [](Server& s) {
         s.LastUpdateTime = base::Time::UnixMilli(5);
         s.LastWriteTime = base::Time::UnixMilli(6);
       },
       true},
      {"members",
       [](Server& s) { s.Members = std::vector<address::Address>{address::Address("z:9")}; }, true},
      {"tag order",
       [](Server& s) {
         // Same tags in another order: unlike the host lists, tags are matched by content and not
         // by position.
         s.Tags = tag::Set{{"rack", "1"}, {"dc", "east"}};
       },
       true},
      {"limits, flags and the monitored address",
       [](Server& s) {
         s.Addr = address::Address("other:1");
         s.MaxBatchCount = s.MaxDocumentSize = s.MaxMessageSize = 9;
         s.Compression = Strings{"zstd"};
         s.HeartbeatInterval = 10s;
         s.HelloOK = s.IsCryptd = s.Passive = s.ReadOnly = true;
         // A ServiceID makes IsServerLoadBalanced true, yet it plays no part in equality.
         s.ServiceID = description::ObjectID{};
       },
       true},
      {"canonical address in another case",
       [](Server& s) { s.CanonicalAddr = address::Address("A:1"); }, true},
      {"an error on one side", [](Server& s) { s.LastError = base::New("x"); }, false},
      {"canonical address", [](Server& s) { s.CanonicalAddr = address::Address("a:2"); }, false},
      {"hosts in another order",
       [](Server& s) {
         // The lists are compared entry by entry, so the same two hosts swapped count as a change.
         s.Hosts = Strings{"b:2", "a:1"};
       },
       false},
      {"passives", [](Server& s) { s.Passives = Strings{}; }, false},
      {"arbiters", [](Server& s) { s.Arbiters = Strings{"D:4"}; }, false},
      {"primary text", [](Server& s) { s.Primary = address::Address("A:1"); }, false},
      {"set name", [](Server& s) { s.SetName = "rs1"; }, false},
      {"kind", [](Server& s) { s.Kind = ServerKind::RSSecondary; }, false},
      {"wire version absent", [](Server& s) { s.WireVersion.reset(); }, false},
      {"wire version max", [](Server& s) { s.WireVersion->Max = 21; }, false},
      {"one tag fewer",
       [](Server& s) {
         // Caught by the tag count; in one of the two argument orders, containment alone would
         // accept it.
         s.Tags = tag::Set{{"dc", "east"}};
       },
       false},
      {"a tag's value",
       [](Server& s) {
         // The count stays at two, so only the containment check can notice this change.
         s.Tags = tag::Set{{"dc", "west"}, {"rack", "1"}};
       },
       false},
      {"set version", [](Server& s) { s.SetVersion = 4; }, false},
      {"election id", [](Server& s) { s.ElectionID[0] = 1; }, false},
      {"session timeout absent", [](Server& s) { s.SessionTimeoutMinutes.reset(); }, false},
      {"session timeout", [](Server& s) { s.SessionTimeoutMinutes = 31; }, false},
      {"topology version absent", [](Server& s) { s.TopologyVersion.reset(); }, false},
      {"topology version counter", [](Server& s) { s.TopologyVersion->Counter = 6; }, false},
      {"topology version process", [](Server& s) { s.TopologyVersion->ProcessID[0] = 2; }, false},
  };
  const Server a = Base();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each row keeps earlier changes from piling up.
    Server b = Base();
    c.change(b);
    EXPECT_EQ(EqualServers(a, b), c.equal);
    // The swapped call matters because the tag check looks in one direction only and the topology
    // comparison is not symmetric.
    EXPECT_EQ(EqualServers(b, a), c.equal);
  }

  // Errors count by their text, not by their identity.
  Server x = Base();
  // The two errors are made by separate calls, so only their texts can make them equal.
  Server y = Base();
  x.LastError = base::New("connection refused");
  y.LastError = base::New("connection refused");
  EXPECT_TRUE(EqualServers(x, y));
  y.LastError = base::New("timed out");
  EXPECT_FALSE(EqualServers(x, y));

  // Neither has a topology version: equal.
  x = Base();
  y = Base();
  // CompareTopologyVersions returns -1 for this pair, so equality here depends on EqualServers
  // checking presence before it calls that function.
  x.TopologyVersion.reset();
  y.TopologyVersion.reset();
  EXPECT_TRUE(EqualServers(x, y));
}

// In the "other process" row the held counter is 9 and the received one 5, so comparing counters
// alone would give 1; the differing process must win and give -1.
TEST(CompareTopologyVersions, OnlyTheSameProcessOrders) {
  const TopologyVersion p1_5{{1}, 5};
  const TopologyVersion p1_6{{1}, 6};
  const TopologyVersion p2_9{{2}, 9};
  const struct {
    const char* name;
    std::optional<TopologyVersion> a, b;
    int want;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, -1},
      {"held absent", std::nullopt, p1_5, -1},
      {"received absent", p1_5, std::nullopt, -1},
      {"other process", p2_9, p1_5, -1},
      {"equal", p1_5, p1_5, 0},
      {"held older", p1_5, p1_6, -1},
      {"held newer", p1_6, p1_5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompareTopologyVersions(c.a, c.b), c.want);
  }
}

TEST(IsServerLoadBalanced, ByKindOrServiceId) {
  Server s;
  EXPECT_FALSE(IsServerLoadBalanced(s));
  s.Kind = ServerKind::LoadBalancer;
  EXPECT_TRUE(IsServerLoadBalanced(s));
  // Puts the kind back to one that is not a load balancer, so the ServiceID alone has to give the
  // true result.
  s.Kind = ServerKind::Standalone;
  s.ServiceID = description::ObjectID{};
  EXPECT_TRUE(IsServerLoadBalanced(s));
}

TEST(VersionRangeIncludes, BothEndsInclusive) {
  const description::VersionRange r{8, 25};
  for (int32_t v : {8, 17, 25}) EXPECT_TRUE(VersionRangeIncludes(r, v)) << v;
  // 7 and 26 lie one step outside the range, so an off-by-one at either end shows.
  for (int32_t v : {7, 26, -1}) EXPECT_FALSE(VersionRangeIncludes(r, v)) << v;
}

}  // namespace compare_test
}  // namespace quarro::driverutil
