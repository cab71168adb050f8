/*
 * Checks Latency, Write, Deprioritized and Composite on hand-built lists, by the addresses
 * returned and by whether an unfiltered result is the input list itself. For the two that call
 * other selectors, Recording serves as a nested one and notes the candidates of each call, so the
 * tests see how often and with what it was called. Composite is also run with real Write, Latency
 * and ReadPref selectors, to show results and errors passing along the chain.
 */
#include "quarro-driver/internal/serverselector/serverselector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "quarro-driver/internal/serverselector/readpref.h"
#include "quarro-driver/internal/serverselector/servers_for_test.h"

namespace quarro::serverselector {
namespace serverselector_test {

using namespace std::chrono_literals;
using namespace testing;  // the server builders
using description::TopologyKind;
using Strings = std::vector<std::string>;

// A server with a measured (or, for nullopt, unmeasured) round-trip time.
Server Timed(std::string addr, std::optional<base::Duration> rtt) {
  return Srv(std::move(addr), ServerKind::RSSecondary, [&](Server& s) {
    // For nullopt both fields stay as Srv left them; the rows for unmeasured servers need
    // AverageRTTSet to be false by default.
    if (rtt) {
      s.AverageRTT = *rtt;
      s.AverageRTTSet = true;
    }
  });
}

TEST(Latency, KeepsTheWindowAboveTheFastestMeasurement) {
  // The bound follows the fastest time wherever it stands in the list: with c last at 20ms it is
  // 35ms, so a at 30ms stays and b at 90ms goes.
  const struct {
    const char* name;
    std::vector<Server> candidates;
    // A window of -1ms turns the filter off. Added to the fastest time of 1ms it would give a
    // bound of 0ms and drop both servers, so that row tells the two apart. With the largest
    // window, the sum with 1ms has to stop at the maximum.
    base::Duration window;
    TopologyKind topology;
    Strings want;
  } cases[] = {
      {"no candidates", {}, 15ms, TopologyKind::ReplicaSetWithPrimary, {}},
      {"one candidate, whatever its time",
       {Timed("a", 900ms)},
       15ms,
       TopologyKind::ReplicaSetWithPrimary,
       {"a"}},
      {"10 and 25 ms in a 15 ms window",
       {Timed("a", 10ms), Timed("b", 25ms)},
       15ms,
       TopologyKind::ReplicaSetWithPrimary,
       {"a", "b"}},
      {"10 and 25.1 ms in a 15 ms window",
       {Timed("a", 10ms), Timed("b", 25100us)},
       15ms,
       TopologyKind::ReplicaSetWithPrimary,
       {"a"}},
      {"order kept, fastest last",
       {Timed("a", 30ms), Timed("b", 90ms), Timed("c", 20ms)},
       15ms,
       TopologyKind::ReplicaSetWithPrimary,
       {"a", "c"}},
      {"unmeasured drop out once one is measured",
       {Timed("a", std::nullopt), Timed("b", 40ms), Timed("c", std::nullopt)},
       15ms,
       TopologyKind::ReplicaSetWithPrimary,
       {"b"}},
      {"none measured: all kept",
       {Timed("a", std::nullopt), Timed("b", std::nullopt)},
       15ms,
       TopologyKind::ReplicaSetWithPrimary,
       {"a", "b"}},
      {"zero window keeps the ties",
       {Timed("a", 5ms), Timed("b", 5ms), Timed("c", 6ms)},
       0ms,
       TopologyKind::ReplicaSetWithPrimary,
       {"a", "b"}},
      {"negative window",
       {Timed("a", 1ms), Timed("b", 1s)},
       -1ms,
       TopologyKind::ReplicaSetWithPrimary,
       {"a", "b"}},
      {"load balanced",
       {Timed("a", 1ms), Timed("b", 1s)},
       15ms,
       TopologyKind::LoadBalanced,
       {"a", "b"}},
      {"largest window does not wrap",
       {Timed("a", 1ms), Timed("b", 1s)},
       base::Duration::max(),
       TopologyKind::Sharded,
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerList candidates = List(c.candidates);
    auto got = Latency(c.window).SelectServer(Topo(c.topology), candidates);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Addrs(*got), c.want);
    // Nothing filtered out: the candidate list itself, not a copy.
    EXPECT_EQ(got->SameAs(candidates), c.want.size() == c.candidates.size());
  }
}

TEST(Write, KeepsWhatTakesWritesOutsideSingleAndLoadBalanced) {
  const std::vector<Server> rs = {Srv("s1", ServerKind::RSSecondary),
                                  Srv("p", ServerKind::RSPrimary),
                                  Srv("s2", ServerKind::RSSecondary)};
  // The ghost and the arbiter are replica-set members that take no writes, so only q and x pass
  // the filter.
  const std::vector<Server> mixed = {
      Srv("q", ServerKind::Quarros), Srv("x", ServerKind::Standalone),
      Srv("g", ServerKind::RSGhost), Srv("r", ServerKind::RSArbiter)};
  // The single row expects the two secondaries as well, because Write does not look at server
  // kinds in that topology.
  const struct {
    const char* name;
    TopologyKind topology;
    std::vector<Server> candidates;
    Strings want;
  } cases[] = {
      {"replica set: the primary", TopologyKind::ReplicaSetWithPrimary, rs, {"p"}},
      {"no primary: none",
       TopologyKind::ReplicaSetNoPrimary,
       {Srv("s1", ServerKind::RSSecondary)},
       {}},
      {"routers and standalones", TopologyKind::Sharded, mixed, {"q", "x"}},
      {"single: every candidate", TopologyKind::Single, rs, {"s1", "p", "s2"}},
      {"load balanced: every candidate",
       TopologyKind::LoadBalanced,
       {Srv("lb", ServerKind::LoadBalancer)},
       {"lb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServerList candidates = List(c.candidates);
    auto got = Write().SelectServer(Topo(c.topology), candidates);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Addrs(*got), c.want);
    // The counts differ exactly when something was dropped, as Write keeps the order and adds
    // nothing; then a new list is expected, otherwise the input itself.
    EXPECT_EQ(got->SameAs(candidates), c.want.size() == c.candidates.size());
  }
}

// A selector for the tests of the combinators: records the candidates of each call and answers
// with `answer` (the primaries by default).
class Recording final : public description::ServerSelector {
 public:
  // An empty function selects the default answer, since answer_ is tested before it is called.
  explicit Recording(std::function<base::Result<ServerList>(const ServerList&)> answer = {})
      : answer_(std::move(answer)) {}

  base::Result<ServerList> SelectServer(const description::Topology&,
                                        const ServerList& candidates) const override {
    // Recorded before the answer is made, so a call that ends in an error is counted as well.
    calls.push_back(Addrs(candidates));
    if (answer_) return answer_(candidates);
    std::vector<Server> out;
    for (const Server& s : candidates) {
      if (s.Kind == ServerKind::RSPrimary) out.push_back(s);
    }
    return List(out);
  }

  mutable std::vector<Strings> calls;  // test-only; one thread

 private:
  std::function<base::Result<ServerList>(const ServerList&)> answer_;
};

TEST(Deprioritized, PrefersTheOthersAndFallsBackToEveryCandidate) {
  // Two primaries, so that one is left for the default answer when the other is deprioritized.
  const ServerList candidates =
      List({Srv("a:1", ServerKind::RSPrimary), Srv("b:1", ServerKind::RSPrimary),
            Srv("c:1", ServerKind::RSSecondary)});
  // Errors are compared with ==, so the same object is returned by the inner selector and expected
  // from the wrapper.
  const base::Error boom = base::New("inner failed");
  const struct {
    const char* name;
    // Their kind is Unknown while the candidates are primaries and a secondary: only the address
    // text is matched, and A:1 does not match a:1.
    std::vector<Server> deprioritized;
    std::function<base::Result<ServerList>(const ServerList&)> answer;
    // One entry per call of the inner selector. With a:1 and b:1 deprioritized it first sees c:1,
    // a secondary, answers with nothing, and is then asked again with all three.
    std::vector<Strings> want_calls;
    Strings want;
    bool want_error;
  } cases[] = {
      {"nothing deprioritized", {}, {}, {{"a:1", "b:1", "c:1"}}, {"a:1", "b:1"}, false},
      {"one deprioritized",
       {Srv("a:1", ServerKind::Unknown)},
       {},
       {{"b:1", "c:1"}},
       {"b:1"},
       false},
      {"addresses compare exactly",
       {Srv("A:1", ServerKind::Unknown)},
       {},
       {{"a:1", "b:1", "c:1"}},
       {"a:1", "b:1"},
       false},
      {"every candidate deprioritized",
       {Srv("c:1", ServerKind::Unknown), Srv("b:1", ServerKind::Unknown),
        Srv("a:1", ServerKind::Unknown)},
       {},
       {{"a:1", "b:1", "c:1"}},
       {"a:1", "b:1"},
       false},
      {"nothing suitable among the others",
       {Srv("a:1", ServerKind::Unknown), Srv("b:1", ServerKind::Unknown)},
       {},
       {{"c:1"}, {"a:1", "b:1", "c:1"}},
       {"a:1", "b:1"},
       false},
      {"an inner error on the others is final",
       {Srv("a:1", ServerKind::Unknown)},
       [&](const ServerList&) -> base::Result<ServerList> { return base::Unexpected(boom); },
       {{"b:1", "c:1"}},
       {},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Recording for each row, so calls starts empty.
    auto inner = std::make_shared<Recording>(c.answer);
    auto selector = NewDeprioritized(List(c.deprioritized), inner);
    auto got = selector->SelectServer(Topo(TopologyKind::ReplicaSetWithPrimary), candidates);
    EXPECT_EQ(inner->calls, c.want_calls);
    if (c.want_error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), boom);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(Addrs(*got), c.want);
    }
  }
}

TEST(Composite, ChainsResultsAndStopsAtTheFirstError) {
  const ServerList candidates = List({Srv("p", ServerKind::RSPrimary,
                                          [](Server& s) {
                                            s.AverageRTT = 1ms;
                                            s.AverageRTTSet = true;
                                          }),
                                      Srv("q", ServerKind::RSPrimary,
                                          [](Server& s) {
                                            s.AverageRTT = 50ms;
                                            s.AverageRTTSet = true;
                                          }),
                                      Srv("s", ServerKind::RSSecondary)});
  const auto topology = Topo(TopologyKind::ReplicaSetWithPrimary, candidates);

  // Write leaves p and q; the bound is then 1 + 15 = 16ms, which drops q at 50ms. The unmeasured s
  // is already gone by then.
  auto writes = Composite({std::make_shared<Write>(), std::make_shared<Latency>(15ms)});
  auto got = writes.SelectServer(topology, candidates);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(Addrs(*got), Strings{"p"});

  auto none = Composite({}).SelectServer(topology, candidates);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->SameAs(candidates));

  // New accepts 30s; the refusal comes from SelectServer, which makes it an error inside the
  // chain.
  auto stale = readpref::New(readpref::SecondaryMode, {readpref::WithMaxStaleness(30s)});
  ASSERT_TRUE(stale.has_value());
  auto after = std::make_shared<Recording>();
  auto failing = Composite({std::make_shared<ReadPref>(*stale), after});
  auto err = failing.SelectServer(topology, candidates);
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message(), "max staleness (30s) must be greater than or equal to 90s");
  // No recorded call shows that the chain stopped at the failing selector.
  EXPECT_TRUE(after->calls.empty());

  // An empty intermediate result is passed on like any other.
  auto empty_then = std::make_shared<Recording>();
  auto chain = Composite({std::make_shared<Write>(), empty_then});
  auto from_secondaries = chain.SelectServer(topology, List({Srv("s", ServerKind::RSSecondary)}));
  ASSERT_TRUE(from_secondaries.has_value());
  // One call with an empty list, which is different from no call: the expected value holds a
  // single empty Strings.
  EXPECT_EQ(empty_then->calls, std::vector<Strings>{Strings{}});
}

}  // namespace serverselector_test
}  // namespace quarro::serverselector
