/*
 * Runs ReadPref over small hand-built server lists and compares the addresses it returns, in
 * order, or the exact error text. The tables cover modes, tag sets and staleness in replica sets,
 * the other topology kinds, output aggregations on old servers, and whether an unfiltered result
 * is the caller's own list. Pref builds the preference of a row, and Topo wraps the topology kind
 * with or without servers. That choice matters, because the heartbeat bound is read from the
 * topology's servers and not from the candidates.
 */
#include "quarro-driver/internal/serverselector/readpref.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "quarro-driver/internal/serverselector/servers_for_test.h"

namespace quarro::serverselector {
namespace readpref_test {

using namespace std::chrono_literals;
using namespace testing;  // the server builders
using description::TopologyKind;
using readpref::Mode;
using Strings = std::vector<std::string>;

// A fixed instant keeps every lag exact: no result depends on the clock of the machine.
const base::Time kNow = base::Time::Unix(1'700'000'000, 0);

// A replica-set member checked at kNow whose last write was `lag` before, with a heartbeat of
// 10 seconds, carrying the given tags.
Server Member(std::string addr, ServerKind kind, base::Duration lag = 0s,
              std::vector<tag::Tag> tags = {}) {
  return Srv(std::move(addr), kind, [&](Server& s) {
    // The same check time for every member leaves the lag as the one thing that differs in the
    // staleness estimate. A lag of 200s puts the last write at kNow - 200s.
    s.LastUpdateTime = kNow;
    s.LastWriteTime = kNow.Add(-lag);
    s.HeartbeatInterval = 10s;
    s.Tags = tag::Set(std::move(tags));
  });
}

// Builds the preference and reports a refused option as a test failure. New accepts a bound such
// as 1s or a mode such as 9, which the tests below rely on: both are judged only when a server is
// selected.
std::shared_ptr<const readpref::ReadPref> Pref(Mode mode, std::vector<readpref::Option> options) {
  auto rp = readpref::New(mode, options);
  EXPECT_TRUE(rp.has_value()) << rp.error().Message();
  return *rp;
}

// In the first test kEast marks only the primary and kWest both secondaries, so a result shows
// which tag set matched.
const tag::Tag kEast{"dc", "east"};
const tag::Tag kWest{"dc", "west"};

TEST(ReadPrefSelector, ModesTagSetsAndStalenessInAReplicaSet) {
  // Secondaries first in candidate order, so "primaries first" is visible in nearest.
  const std::vector<Server> set = {Member("s1", ServerKind::RSSecondary, 2s, {kWest}),
                                   Member("s2", ServerKind::RSSecondary, 200s, {kWest}),
                                   Member("p", ServerKind::RSPrimary, 1s, {kEast}),
                                   Member("a", ServerKind::RSArbiter)};
  // The newest write here is that of s1. Measured from it, s2 is 200 - 2 + 10 = 208s behind, so a
  // 90s bound drops it, while s1 itself counts as 10s behind.
  const std::vector<Server> no_primary = {Member("s1", ServerKind::RSSecondary, 2s),
                                          Member("s2", ServerKind::RSSecondary, 200s),
                                          Member("s3", ServerKind::RSSecondary, 82s)};
  const std::vector<Server> only_primary = {Member("p", ServerKind::RSPrimary)};
  const auto east = readpref::WithTagSets({tag::Set{kEast}});
  // No member carries this tag, so a preference with it matches nothing, except where the mode
  // skips tags or falls back to the primary.
  const auto north = readpref::WithTagSets({tag::Set{{"dc", "north"}}});
  // The smallest bound a replica set accepts with these members: 90s meets the fixed floor and
  // exceeds heartbeat plus idle write period, 10s + 10s = 20s. In set, s1 is 2 - 1 + 10 = 11s
  // behind and stays, s2 is 200 - 1 + 10 = 209s behind and goes.
  const auto stale90 = readpref::WithMaxStaleness(90s);

  const struct {
    const char* name;
    Mode mode;
    std::vector<readpref::Option> options;
    std::vector<Server> candidates;
    Strings want;
  } cases[] = {
      {"primary", readpref::PrimaryMode, {}, set, {"p"}},
      {"primary without one", readpref::PrimaryMode, {}, no_primary, {}},
      {"primaryPreferred with a primary ignores tags",
       readpref::PrimaryPreferredMode,
       {north},
       set,
       {"p"}},
      {"primaryPreferred without a primary",
       readpref::PrimaryPreferredMode,
       {},
       no_primary,
       {"s1", "s2", "s3"}},
      {"secondary", readpref::SecondaryMode, {}, set, {"s1", "s2"}},
      {"secondary with a tag set no one has", readpref::SecondaryMode, {north}, set, {}},
      {"secondaryPreferred falls back to the primary",
       readpref::SecondaryPreferredMode,
       {north},
       set,
       {"p"}},
      {"secondaryPreferred without secondaries",
       readpref::SecondaryPreferredMode,
       {},
       only_primary,
       {"p"}},
      {"nearest: primaries first", readpref::NearestMode, {}, set, {"p", "s1", "s2"}},
      {"nearest with tags filters the primary too", readpref::NearestMode, {east}, set, {"p"}},
      {"the first matching tag set wins",
       readpref::NearestMode,
       {readpref::WithTagSets({tag::Set{{"dc", "north"}}, tag::Set{kWest}, tag::Set{kEast}})},
       set,
       {"s1", "s2"}},
      {"an empty tag set matches everything",
       readpref::SecondaryMode,
       {readpref::WithTagSets({tag::Set{kEast}, tag::Set{}})},
       set,
       {"s1", "s2"}},
      {"every tag of a set must match",
       readpref::SecondaryMode,
       {readpref::WithTagSets({tag::Set{kWest, {"rack", "1"}}})},
       set,
       {}},
      // Staleness against the primary: (own lag) - (primary's lag of 1s) + 10s heartbeat.
      {"staleness drops the lagging secondary", readpref::SecondaryMode, {stale90}, set, {"s1"}},
      {"nearest with staleness keeps the primary",
       readpref::NearestMode,
       {stale90},
       set,
       {"p", "s1"}},
      {"nearest with staleness, then tags",
       readpref::NearestMode,
       {stale90, readpref::WithTagSets({tag::Set{kWest}})},
       set,
       {"s1"}},
      // Without a primary the latest secondary write is the base: s3 is 80s + 10s = 90s behind.
      {"staleness without a primary, bound inclusive",
       readpref::SecondaryMode,
       {stale90},
       no_primary,
       {"s1", "s3"}},
      {"staleness never applies to primaries",
       readpref::PrimaryPreferredMode,
       {stale90},
       {Member("p", ServerKind::RSPrimary, 1000s)},
       {"p"}},
  };
  // Both kinds must give the same answers, even where the kind contradicts the list: whether there
  // is a primary is decided by the candidates and not by topology.Kind.
  for (TopologyKind kind :
       {TopologyKind::ReplicaSetWithPrimary, TopologyKind::ReplicaSetNoPrimary}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::string(description::String(kind)));
      const ServerList candidates = List(c.candidates);
      auto got = ReadPref(Pref(c.mode, c.options)).SelectServer(Topo(kind, candidates), candidates);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(Addrs(*got), c.want);
    }
  }
}

TEST(ReadPrefSelector, OtherTopologies) {
  // The standalone sits between the routers, so the sharded row shows both that it is dropped and
  // that the routers keep their order.
  const ServerList candidates =
      List({Srv("q1", ServerKind::Quarros), Srv("x", ServerKind::Standalone),
            Srv("q2", ServerKind::Quarros)});
  const auto secondary = Pref(readpref::SecondaryMode, {readpref::WithMaxStaleness(1s)});
  // A plain ReplicaSet kind gives an empty list and no error, although the 1s bound is under the
  // 90s floor. It is thus not handled like the kinds with and without a primary, which check the
  // bound.
  const struct {
    TopologyKind kind;
    Strings want;
  } cases[] = {
      {TopologyKind::Sharded, {"q1", "q2"}},
      {TopologyKind::Single, {"q1", "x", "q2"}},
      {TopologyKind::LoadBalanced, {"q1", "x", "q2"}},
      {TopologyKind::Unknown, {}},
      {TopologyKind::ReplicaSet, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(description::String(c.kind));
    // No staleness check outside replica sets, even for a bound that a replica set refuses.
    auto got = ReadPref(secondary).SelectServer(Topo(c.kind, candidates), candidates);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(Addrs(*got), c.want);
  }
}

TEST(ReadPrefSelector, StalenessBoundsAndUnsupportedModes) {
  const auto heartbeat = [](base::Duration d) {
    return [d](Server& s) { s.HeartbeatInterval = d; };
  };
  // Only the first server's heartbeat counts. Its 85s plus 10s makes the limit 95s, so 90s fails
  // and 95s just passes; with the second server's 10s the limit would be 20s and 90s would pass.
  const ServerList candidates = List({Srv("p", ServerKind::RSPrimary, heartbeat(85s)),
                                      Srv("s", ServerKind::RSSecondary, heartbeat(10s))});
  const auto topology = Topo(TopologyKind::ReplicaSetWithPrimary, candidates);
  const struct {
    const char* name;
    base::Duration max_staleness;
    std::string want_error;
  } cases[] = {
      {"89s", 89s, "max staleness (1m29s) must be greater than or equal to 90s"},
      {"90s is below the first server's heartbeat plus 10s", 90s,
       "max staleness (1m30s) must be greater than or equal to the heartbeat interval (1m25s) "
       "plus idle write period (10s)"},
      {"95s", 95s, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadPref(Pref(readpref::NearestMode, {readpref::WithMaxStaleness(c.max_staleness)}))
                   .SelectServer(topology, candidates);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.want_error);
    }
  }

  // Without servers in the description only the 90-second floor applies.
  auto no_servers = ReadPref(Pref(readpref::NearestMode, {readpref::WithMaxStaleness(90s)}))
                        .SelectServer(Topo(TopologyKind::ReplicaSetNoPrimary), candidates);
  // The candidates still hold the 85s heartbeat, which would refuse 90s, so success means the
  // limit comes from topology.Servers.
  EXPECT_TRUE(no_servers.has_value());

  auto odd = ReadPref(Pref(Mode{9}, {})).SelectServer(topology, candidates);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(), "unsupported mode: 9");
}

TEST(ReadPrefSelector, OutputAggregationOnOldServersGoesToThePrimary) {
  const auto wire = [](int32_t max) {
    return [max](Server& s) { s.WireVersion = description::VersionRange{0, max}; };
  };
  // The mode is secondary in every row, so a result of p shows the output rule overriding the
  // mode. One candidate at 12 is enough: s1 at 13 is passed over too. The reset row works because
  // Srv sets its 0..21 range before it runs the callback.
  const struct {
    const char* name;
    std::vector<Server> candidates;
    bool output_aggregate;
    Strings want;
  } cases[] = {
      {"one candidate on wire 12",
       {Srv("s1", ServerKind::RSSecondary, wire(13)), Srv("p", ServerKind::RSPrimary, wire(13)),
        Srv("s2", ServerKind::RSSecondary, wire(12))},
       true,
       {"p"}},
      {"all on wire 13",
       {Srv("s1", ServerKind::RSSecondary, wire(13)), Srv("p", ServerKind::RSPrimary, wire(13))},
       true,
       {"s1"}},
      {"not an output aggregation",
       {Srv("s1", ServerKind::RSSecondary, wire(12)), Srv("p", ServerKind::RSPrimary, wire(12))},
       false,
       {"s1"}},
      {"a candidate without a range counts as old",
       {Srv("s1", ServerKind::RSSecondary, [](Server& s) { s.WireVersion.reset(); }),
        Srv("p", ServerKind::RSPrimary, wire(21))},
       true,
       {"p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerList candidates = List(c.candidates);
    auto got = ReadPref(Pref(readpref::SecondaryMode, {}), c.output_aggregate)
                   .SelectServer(Topo(TopologyKind::ReplicaSetWithPrimary, candidates), candidates);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Addrs(*got), c.want);
  }
}

TEST(ReadPrefSelector, UnfilteredResultsAreTheCandidateListItself) {
  const ServerList secondaries = List({Member("s1", ServerKind::RSSecondary, 1s, {kEast}),
                                       Member("s2", ServerKind::RSSecondary, 1s, {kEast})});
  const ServerList primaries = List({Member("p", ServerKind::RSPrimary)});
  const ServerList routers = List({Srv("q", ServerKind::Quarros)});
  // The single row pairs the primary mode with secondaries: the whole list must still come back,
  // as the mode is not applied there.
  const struct {
    const char* name;
    TopologyKind kind;
    Mode mode;
    std::vector<readpref::Option> options;
    ServerList candidates;
  } cases[] = {
      {"secondaries", TopologyKind::ReplicaSetNoPrimary, readpref::SecondaryMode, {}, secondaries},
      {"fresh and tagged secondaries",
       TopologyKind::ReplicaSetNoPrimary,
       readpref::NearestMode,
       {readpref::WithMaxStaleness(90s), readpref::WithTagSets({tag::Set{kEast}})},
       secondaries},
      {"primaries", TopologyKind::ReplicaSetWithPrimary, readpref::PrimaryMode, {}, primaries},
      {"routers", TopologyKind::Sharded, readpref::SecondaryMode, {}, routers},
      {"single", TopologyKind::Single, readpref::PrimaryMode, {}, secondaries},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadPref(Pref(c.mode, c.options)).SelectServer(Topo(c.kind), c.candidates);
    ASSERT_TRUE(got.has_value());
    // Equal addresses would not be enough: a rebuilt list must fail, so the selector has to hand
    // back its input when it drops nothing.
    EXPECT_TRUE(got->SameAs(c.candidates));
  }
}

}  // namespace readpref_test
}  // namespace quarro::serverselector
