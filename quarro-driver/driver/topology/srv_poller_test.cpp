/*
 * Runs the SRV polling loop against a scripted resolver and a hand-moved clock. Each test connects
 * a topology, changes the answer, advances the clock and then checks events, monitored addresses
 * or the number of lookups. That number rises when a lookup begins, before the poller acts on the
 * result, so effects need either a further lookup or a wait with Eventually. Since the loop
 * handles one answer before it asks again, a second lookup proves that the first was fully
 * processed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/manual_clock.h"
#include "base/thread_annotations.h"
#include "quarro-driver/driver/dns/dns.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/driver/topology/topology_for_test.h"

namespace quarro::topology {
namespace srv_poller_test {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::Eventually;

// H(1) is "h1.test.example:27017": lower case and with a port, the form in which events and
// addresses are compared.
std::string H(int i) { return "h" + std::to_string(i) + ".test.example:27017"; }

// Answers the SRV lookups of "cluster.test.example" from a list the test changes; no query leaves
// the process.
class FakeDNS {
 public:
  FakeDNS() {
    // The lambda captures this, so the FakeDNS must outlive the topology that polls through it.
    resolver.LookupSRV = [this](std::string_view, std::string_view,
                                std::string_view) -> base::Result<dns::SRVLookup> {
      base::MutexLock lock(mu_);
      // Counted before the failure check, because Tick waits for failed lookups too.
      ++calls_;
      if (fail_) return base::Unexpected(base::New("lookup failed"));
      dns::SRVLookup l;
      for (const std::string& h : answer_) {
        // "h1.test.example:27017" becomes target "h1.test.example." and port 27017; DNS targets
        // are absolute names, hence the final dot.
        const size_t colon = h.rfind(':');
        l.Records.push_back(
            {h.substr(0, colon) + ".", static_cast<uint16_t>(std::stoi(h.substr(colon + 1)))});
      }
      return l;
    };
    resolver.LookupTXT = [](std::string_view) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{};
    };
  }

  // Also ends an earlier Fail. An empty list gives a successful lookup without records.
  void Answer(std::vector<std::string> hosts) {
    base::MutexLock lock(mu_);
    answer_ = std::move(hosts);
    fail_ = false;
  }
  void Fail() {
    base::MutexLock lock(mu_);
    fail_ = true;
  }
  int calls() {
    base::MutexLock lock(mu_);
    return calls_;
  }

  dns::Resolver resolver;

 private:
  // The poller's thread runs the lookup while the test thread changes the answer.
  base::Mutex mu_;
  std::vector<std::string> answer_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
  int calls_ GUARDED_BY(mu_) = 0;
};

class SRVPolling : public ::testing::Test {
 protected:
  // The answer doubles as the seed list, so polling finds no difference until the test changes it.
  std::shared_ptr<Topology> Start(std::vector<std::string> answer, int64_t maxHosts = 0) {
    dns_.Answer(answer);
    Config cfg;
    cfg.URI = "quarrodb+srv://cluster.test.example/";
    cfg.SeedList = answer;
    cfg.SRVMaxHosts = maxHosts;
    cfg.ServerMonitor = rec_.monitor();
    cfg.ServerOpts = {WithMonitoringDisabled(true), WithServerClock(&clock_),
                      WithServerMonitor(rec_.monitor())};
    auto t = Topology::NewWithResolver(std::move(cfg), dns_.resolver);
    EXPECT_TRUE(t.has_value()) << t.error().Message();
    EXPECT_FALSE((*t)->Connect());
    // If the clock moved before the ticker existed, that tick would be lost and Tick would wait in
    // vain.
    EXPECT_TRUE(clock_.WaitForTimers(1));  // the poller waits for its first tick
    (void)rec_.Take();
    return *t;
  }

  // One tick of d and the lookup it causes.
  void Tick(base::Duration d) {
    const int before = dns_.calls();
    clock_.Advance(d);
    // Expects exactly one more lookup, so d must complete one period of the interval now in force.
    EXPECT_TRUE(Eventually([&] { return dns_.calls() == before + 1; }));
  }
  // A tick after which the poller has finished with the previous one: the lookup of the next.
  void Settle(base::Duration d) { Tick(d); }

  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }

  base::ManualClock clock_;
  FakeDNS dns_;
  EventRecorder rec_;
};

TEST_F(SRVPolling, EqualAnswerPublishesNothing) {
  auto t = Start({H(1), H(2)});
  auto sub = *t->Subscribe();
  (void)sub.Updates->TryRecv();
  Tick(60s);
  Settle(60s);
  // An empty diff makes processSRVResults return before it stores, publishes or notifies.
  EXPECT_TRUE(rec_.Take().empty());
  EXPECT_EQ(sub.Updates->Len(), 0u);
  EXPECT_FALSE(t->Disconnect(base::Context::Background()));
}

TEST_F(SRVPolling, AddsAndRemovesRouters) {
  struct Case {
    const char* name;
    int64_t maxHosts;
    // The seed list, and the answer that replaces it before the first tick.
    std::vector<std::string> known, answer;
    size_t monitored;
    std::vector<std::string> mustHave;  // among the monitored servers
    std::vector<std::string> events;    // empty: not checked
  };
  // In the limit 2 case h1 goes, leaving one server and three new hosts. As 2 < 1 + 3, these are
  // shuffled and one is added, so only h2 is certain and the events are not checked. The second
  // lookup finds the limit reached and adds none.
  const Case cases[] = {
      {"no limit: every new host, in answer order",
       0,
       {H(1), H(2)},
       {H(2), H(3), H(4), H(5)},
       4,
       {H(2), H(3), H(4), H(5)},
       {"closed " + H(1), "opening " + H(3), "opening " + H(4), "opening " + H(5),
        "tdc Unknown->Unknown [" + H(2) + ":Unknown," + H(3) + ":Unknown," + H(4) + ":Unknown," +
            H(5) + ":Unknown] set="}},
      {"limit 2: one dropped, one of three added",
       2,
       {H(1), H(2)},
       {H(2), H(3), H(4), H(5)},
       2,
       {H(2)},
       {}},
      {"another letter case is a new host",
       0,
       {H(1), H(2)},
       {"H1.test.example:27017", H(2)},
       2,
       {H(1), H(2)},
       // Each of the two lookups replaces the server; the description stays equal, so no
       // topology event.
       {"closed " + H(1), "opening " + H(1), "closed " + H(1), "opening " + H(1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Start(c.known, c.maxHosts);
    dns_.Answer(c.answer);
    Tick(60s);
    Settle(60s);
    const std::vector<std::string> monitored = t->serverAddressesForTest();
    EXPECT_EQ(monitored.size(), c.monitored);
    for (const std::string& h : c.mustHave) {
      EXPECT_TRUE(std::find(monitored.begin(), monitored.end(), h) != monitored.end()) << h;
    }
    // The settling lookup was made, but the server changes it causes may still be under way.
    std::vector<std::string> events = rec_.Take();
    if (!c.events.empty()) {
      (void)Eventually([&] {
        // Batches are appended because Take empties the recorder. A timeout shows up in the
        // comparison below as missing events.
        std::vector<std::string> more = rec_.Take();
        events.insert(events.end(), more.begin(), more.end());
        return events.size() >= c.events.size();
      });
      EXPECT_EQ(events, c.events);
    }
    // The description lists what is monitored.
    std::vector<std::string> described;
    for (const auto& s : t->Description().Servers) described.push_back(s.Addr.String());
    // Sorted because the description puts kept servers before added ones, while the monitored list
    // may have another order.
    EXPECT_EQ(Sorted(described), Sorted(monitored));
    EXPECT_FALSE(t->Disconnect(base::Context::Background()));
  }
}

TEST_F(SRVPolling, FailureSwitchesToTheHeartbeatIntervalAndBack) {
  auto t = Start({H(1)});
  dns_.Fail();
  Tick(60s);
  // The poller resets the ticker before it sets this flag, so once the flag is seen the 10 s
  // period is running.
  EXPECT_TRUE(Eventually([&] { return t->pollHeartbeatTimeForTest(); }));
  Tick(10s);  // still failing: still every 10 s
  EXPECT_TRUE(t->pollHeartbeatTimeForTest());
  dns_.Answer({});  // an empty answer counts as a failure
  Tick(10s);
  EXPECT_TRUE(t->pollHeartbeatTimeForTest());
  // A failed or empty lookup skips processSRVResults, so the known servers stay.
  EXPECT_EQ(t->serverAddressesForTest(), std::vector<std::string>{H(1)});

  dns_.Answer({H(1), H(2)});
  Tick(10s);  // good again: processed at once, and back to 60 s
  EXPECT_TRUE(Eventually([&] { return !t->pollHeartbeatTimeForTest(); }));
  EXPECT_TRUE(Eventually([&] { return t->serverAddressesForTest().size() == 2; }));
  const int calls = dns_.calls();
  // The good answer restarted the 60 s period: 10 s must cause no lookup, and the 50 s below
  // complete it.
  clock_.Advance(10s);
  // A lookup that should not happen cannot be waited for, so the poller gets real time in which to
  // make one.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dns_.calls(), calls);
  Tick(50s);
  EXPECT_FALSE(t->Disconnect(base::Context::Background()));
}

TEST_F(SRVPolling, StopsOnceTheTopologyIsAReplicaSet) {
  auto t = Start({H(1)});
  const description::Server primary = testing::Report{.addr = H(1),
                                                      .kind = description::ServerKind::RSPrimary,
                                                      .set_name = "rs0",
                                                      .members = {H(1)},
                                                      .election_id = 1,
                                                      .set_version = 1}
                                          .Build();
  (void)t->apply(base::Context::Background(), primary);
  ASSERT_EQ(t->Kind(), description::TopologyKind::ReplicaSetWithPrimary);
  const int calls = dns_.calls();
  // On this tick the poller sees the new kind and leaves its loop before any lookup; the second
  // advance checks that it stays out.
  clock_.Advance(60s);
  std::this_thread::sleep_for(50ms);
  clock_.Advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dns_.calls(), calls);
  // The idle poller still takes Disconnect's stop signal.
  EXPECT_FALSE(t->Disconnect(base::Context::Background()));
}

}  // namespace srv_poller_test
}  // namespace quarro::topology
