/*
 * Pins the exact texts that kinds, servers and topologies print, and the sharing rules of the list
 * type inside descriptions. The kind tests run tables of raw numbers, listed and unlisted, through
 * String. The server and topology tests start from Described, fill in the fields under test and
 * compare whole strings, so a changed separator, order or unit shows up. The last test checks
 * identity apart from equality: copies hold the same list, while non-empty lists built separately
 * only compare equal.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quarro-driver/driver/description/kind.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/topology.h"

namespace quarro::description {
namespace description_test {

using namespace std::chrono_literals;

TEST(ServerKind, TextOfEveryValueInTheTableAndUnknownOtherwise) {
  // 3 and 14 are unions of listed values (1 | 2 and 6 | 10) and still print "Unknown": the text
  // goes by the exact value, not by its bits.
  const std::pair<uint32_t, std::string_view> cases[] = {
      {0, "Unknown"},        {1, "Standalone"}, {2, "RSOther"},  {6, "RSPrimary"},
      {10, "RSSecondary"},   {18, "RSArbiter"}, {34, "RSGhost"}, {256, "Quarros"},
      {512, "LoadBalancer"}, {3, "Unknown"},    {14, "Unknown"}, {0xFFFFFFFF, "Unknown"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(String(ServerKind{value}), text);
  }
  // Every replica-set member kind carries the member bit.
  for (ServerKind k : {ServerKindRSMember, ServerKindRSPrimary, ServerKindRSSecondary,
                       ServerKindRSArbiter, ServerKindRSGhost}) {
    // 6, 10, 18 and 34 are 4, 8, 16 and 32 plus 2, so one mask finds the whole family.
    EXPECT_NE(static_cast<uint32_t>(k) & 2, 0u) << String(k);
  }
}

TEST(TopologyKind, TextOfEveryValueInTheTableAndUnknownOtherwise) {
  const std::pair<uint32_t, std::string_view> cases[] = {
      {0, "Unknown"},
      {1, "Single"},
      {2, "ReplicaSet"},
      {6, "ReplicaSetNoPrimary"},
      {10, "ReplicaSetWithPrimary"},
      {256, "Sharded"},
      {512, "LoadBalanced"},
      {3, "Unknown"},
      {1024, "Unknown"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(String(TopologyKind{value}), text);
  }
}

Server Described(std::string addr, ServerKind kind) {
  Server s = NewDefaultServer(address::Address(std::move(addr)));
  s.Kind = kind;
  return s;
}

TEST(ServerString, AddsTagsRoundTripAndErrorOnlyWhenPresent) {
  Server full = Described("Alpha", ServerKindRSSecondary);
  full.Tags = tag::Set{{"dc", "east"}, {"rack", "1"}};
  // Prints as 1500000, because the text gives the count in nanoseconds: 1500 * 1000.
  full.AverageRTT = 1500us;
  full.AverageRTTSet = true;
  full.LastError = base::New("connection refused");

  Server rtt_unset = Described("b:1", ServerKindRSPrimary);
  rtt_unset.AverageRTT = 5ms;  // not a measurement while AverageRTTSet is false

  Server zero_rtt = Described("c:2", ServerKindStandalone);
  // The average itself stays 0, so this case shows that the flag, not a nonzero value, decides
  // whether it prints.
  zero_rtt.AverageRTTSet = true;

  const struct {
    const char* name;
    Server server;
    std::string want;
  } cases[] = {
      {"blank", Described("Alpha", ServerKind::Unknown), "Addr: alpha:27017, Type: Unknown"},
      {"socket path kept", Described("/tmp/Q.sock", ServerKindStandalone),
       "Addr: /tmp/Q.sock, Type: Standalone"},
      {"everything", full,
       "Addr: alpha:27017, Type: RSSecondary, Tag sets: dc=east,rack=1, Average RTT: 1500000, "
       "Last error: connection refused"},
      {"round trip not measured", rtt_unset, "Addr: b:1, Type: RSPrimary"},
      {"zero round trip measured", zero_rtt, "Addr: c:2, Type: Standalone, Average RTT: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.server.String(), c.want);
  }

  SelectedServer selected{full, TopologyKindReplicaSetWithPrimary};
  EXPECT_EQ(selected.String(), full.String());
  // SelectedServer declares its own Kind, which hides the server's; the inherited String still
  // reads the server's, so both texts above match.
  EXPECT_EQ(selected.Server::Kind, ServerKindRSSecondary);
}

TEST(TopologyString, EveryServerEndsWithACommaBeforeTheBracket) {
  Topology empty;
  EXPECT_EQ(empty.String(), "Type: Unknown, Servers: []");

  Topology two;
  two.Kind = TopologyKindReplicaSetWithPrimary;
  two.SetName = "rs0";  // not written
  two.SessionTimeoutMinutes = 30;
  two.CompatibilityErr = base::New("not written either");
  two.Servers = std::vector<Server>{Described("a:1", ServerKindRSPrimary),
                                    Described("B", ServerKindRSSecondary)};
  EXPECT_EQ(two.String(),
            "Type: ReplicaSetWithPrimary, Servers: [{ Addr: a:1, Type: RSPrimary }, "
            "{ Addr: b:27017, Type: RSSecondary }, ]");
}

TEST(Shared, CopiesShareOneImmutableListThatOutlivesTheOriginal) {
  StringList copy;
  {
    StringList hosts = std::vector<std::string>{"a:1", "b:2"};
    copy = hosts;
    EXPECT_TRUE(copy.SameAs(hosts));
    EXPECT_EQ(&*copy, &*hosts);
  }
  // hosts is gone by now; the pointer held by copy keeps the list alive.
  EXPECT_EQ(*copy, (std::vector<std::string>{"a:1", "b:2"}));

  // Equal contents compare equal without being the same list; every empty list is the same.
  const StringList other = std::vector<std::string>{"a:1", "b:2"};
  EXPECT_EQ(copy, other);
  EXPECT_FALSE(copy.SameAs(other));
  // An empty vector is stored as a null pointer, just as in a default-made list, so the two count
  // as identical.
  EXPECT_TRUE(StringList().SameAs(StringList(std::vector<std::string>{})));
  EXPECT_TRUE(StringList().empty());
  EXPECT_EQ(StringList().size(), 0u);
  // Dereferencing an empty Shared reaches a static empty value, so callers need no null check.
  EXPECT_TRUE(TagSet()->empty());

  // A description copy shares its lists.
  Server s = Described("a:1", ServerKindRSPrimary);
  s.Hosts = copy;
  const Server t = s;
  EXPECT_TRUE(t.Hosts.SameAs(copy));
}

}  // namespace description_test
}  // namespace quarro::description
