/*
 * Drives selection on topologies whose servers are not monitored, so the tests change descriptions
 * by applying reports. Several selectors count their calls, which lets a test tell a fresh choice
 * from a reused one. The tests of blocking selection read the captured log for its contents and,
 * where a second thread selects, as the signal that it has begun to wait. The TrySelectServer
 * tests build topologies without a logger and check when a choice is remembered, within one thread
 * and across threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "quarro-driver/driver/operation.h"
#include "quarro-driver/driver/topology/errors.h"
#include "quarro-driver/driver/topology/topology.h"
#include "quarro-driver/driver/topology/topology_for_test.h"
#include "quarro-driver/internal/rand/pcg.h"
#include "quarro-driver/internal/rand/rand.h"

namespace quarro::topology {
namespace selection_test {

using namespace std::chrono_literals;
using description::ServerKind;
using testing::CapturingSink;
using testing::FuncSelector;
using testing::Report;

// A connected topology of quiet servers (never checked) whose descriptions the test reports.
struct Fixture {
  explicit Fixture(std::vector<std::string> seeds, bool loadBalanced = false) {
    Config cfg;
    cfg.SeedList = std::move(seeds);
    cfg.ServerSelectionTimeout = 30s;
    cfg.LoadBalanced = loadBalanced;
    cfg.logger = testing::DebugLogger(sink);
    cfg.ServerOpts = {WithMonitoringDisabled(true), WithServerLoadBalanced(loadBalanced)};
    topo = *Topology::New(std::move(cfg));
    EXPECT_FALSE(topo->Connect());
  }
  // A seeded server that was not reported stays Unknown and, outside load-balanced mode, is not
  // offered to a selector; this report makes it selectable.
  void ReportRouter(const std::string& addr) {
    (void)topo->apply(base::Context::Background(),
                      Report{.addr = addr, .kind = ServerKind::Quarros}.Build());
  }
  std::string Selected(const base::Result<std::shared_ptr<driver::Server>>& r) const {
    if (!r) return "error: " + r.error().Message();
    auto* s = dynamic_cast<SelectedServer*>(r->get());
    return s == nullptr ? "?" : s->Server->Description().Addr.String();
  }

  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  std::shared_ptr<Topology> topo;
};

// An empty list is a success without a match, so a selection using it keeps waiting instead of
// failing.
FuncSelector Nothing() {
  return FuncSelector([](const description::Topology&, const description::ServerList&) {
    return base::Result<description::ServerList>(description::ServerList{});
  });
}

// The selector would fail the selection if asked, so both the result and the count show that it
// was left out. The kind checked at the end is the one SelectedServer adds to the server's
// description.
TEST(SelectServer, LoadBalancedReturnsItsServerWithoutTheSelector) {
  Fixture f({"lb:1"}, true);
  int calls = 0;
  FuncSelector refuse([&](const description::Topology&, const description::ServerList&) {
    ++calls;
    return base::Result<description::ServerList>(base::Unexpected(base::New("no")));
  });
  auto got = f.topo->SelectServer(base::Context::Background(), refuse);
  EXPECT_EQ(f.Selected(got), "lb:1");
  EXPECT_EQ(calls, 0);
  auto* s = dynamic_cast<SelectedServer*>(got->get());
  EXPECT_EQ(s->Description().Kind, description::TopologyKind::LoadBalanced);
}

TEST(SelectServer, CompatibilityErrorIsReturnedItself) {
  Fixture f({"a:27017"});
  (void)f.topo->apply(base::Context::Background(), Report{.addr = "a:27017",
                                                          .kind = ServerKind::Quarros,
                                                          .wire = description::VersionRange{0, 2}}
                                                       .Build());
  const base::Error compat = f.topo->Description().CompatibilityErr;
  ASSERT_TRUE(compat);
  // Nothing would keep the selection waiting on a background context, so returning at all shows
  // that the compatibility check comes first. The pointer comparison below shows that the error is
  // passed on unwrapped.
  auto got = f.topo->SelectServer(base::Context::Background(), Nothing());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().get(), compat.get());
  auto failed = f.sink->With("Server selection failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Get("failure"), compat.Message());
}

TEST(SelectServer, WaitsForUpdatesUntilTheDeadline) {
  Fixture f({"a:27017"});
  base::ManualClock clock;
  int calls = 0;
  // The first pass takes 10 ms and finds nothing, as does every later one.
  FuncSelector slow([&](const description::Topology&, const description::ServerList&) {
    // Only the first call moves the clock, so the elapsed time at the waiting message is exactly
    // 10 ms.
    if (calls++ == 0) clock.Advance(10ms);
    return base::Result<description::ServerList>(description::ServerList{});
  });
  base::Context ctx = base::WithClock(base::Context::Background(), clock);
  ctx = base::WithValue(ctx, driver::kOperationLogKey, std::string("find"));
  ctx = base::WithValue(ctx, driver::kOperationIDLogKey, int32_t{42});
  auto [bounded, cancel] = base::WithTimeout(ctx, 1s);
  base::Result<std::shared_ptr<driver::Server>> got;
  std::thread selecting([&] { got = f.topo->SelectServer(bounded, slow); });
  // The selecting thread logs this after its first pass, so the 10 ms have gone by and only this
  // thread moves the clock from here on.
  ASSERT_TRUE(testing::Eventually(
      [&] { return f.sink->With("Waiting for suitable server to become available").size() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(1));  // the deadline
  clock.Advance(1s);
  selecting.join();
  cancel();

  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrDeadlineExceeded));
  const auto* sse = base::As<ServerSelectionError>(got.error());
  ASSERT_NE(sse, nullptr);
  EXPECT_EQ(got.error().Message(),
            "server selection error: context deadline exceeded, current topology: { Type: "
            "Unknown, Servers: [{ Addr: a:27017, Type: Unknown }, ] }");
  // One call comes from the first pass, the next from a description received through the
  // subscription, though the test reported nothing.
  EXPECT_GE(calls, 2);

  const auto waiting = f.sink->With("Waiting for suitable server to become available");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].Keys(),
            (std::vector<std::string>{"selector", "operation", "topologyDescription", "operationId",
                                      "remainingTimeMS"}));
  // 30000 - 10: the configured timeout counts here, not the 1 s given to the context.
  EXPECT_EQ(waiting[0].Get("remainingTimeMS"), "29990");
  EXPECT_EQ(waiting[0].Get("operation"), "find");
  EXPECT_EQ(waiting[0].Get("operationId"), "42");
  EXPECT_EQ(f.sink->With("Server selection started").size(), 1u);
  EXPECT_EQ(f.sink->With("Server selection failed").size(), 1u);
}

TEST(SelectServer, UnknownServersAreNeverOffered) {
  Fixture f({"a:27017", "b:27017", "c:27017"});
  f.ReportRouter("a:27017");
  f.ReportRouter("c:27017");
  std::vector<std::string> offered;
  FuncSelector all([&](const description::Topology&, const description::ServerList& c) {
    for (const auto& s : c) offered.push_back(s.Addr.String());
    return base::Result<description::ServerList>(c);
  });
  auto got = f.topo->SelectServer(base::Context::Background(), all);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(offered, (std::vector<std::string>{"a:27017", "c:27017"}));
  const auto ok = f.sink->With("Server selection succeeded");
  ASSERT_EQ(ok.size(), 1u);
  // Either a or c may be drawn, so the log is compared with the server really returned.
  EXPECT_EQ(ok[0].Get("serverHost") + ":" + ok[0].Get("serverPort"), f.Selected(got));
}

TEST(SelectServer, EqualCountsGoToTheSecondPick) {
  Fixture f({"a:27017", "b:27017", "c:27017"});
  for (const char* a : {"a:27017", "b:27017", "c:27017"}) f.ReportRouter(a);
  FuncSelector all([](const description::Topology&, const description::ServerList& c) {
    return base::Result<description::ServerList>(c);
  });
  // The test runs no operations on these servers, so their counts are equal and choose returns its
  // second pick.
  for (uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    auto seeded = [seed] {
      auto src = std::make_unique<rand::PCGSource>();
      src->Seed(seed);
      return std::make_unique<rand::Rand>(std::move(src));
    };
    // What pick2 draws with this seed: i, the swap of i and the last, then j below the last.
    auto r = seeded();
    std::vector<std::string> list = {"a:27017", "b:27017", "c:27017"};
    // The bounds and order of the draws must match pick2 exactly. With i = 0 the list becomes c,
    // b, a, and a second draw of 1 predicts b.
    const int64_t i = r->Intn(3);
    std::swap(list[i], list[2]);
    const std::string second = list[r->Intn(2)];
    f.topo->setRandForTest(seeded());
    EXPECT_EQ(f.Selected(f.topo->SelectServer(base::Context::Background(), all)), second);
  }
}

TEST(SelectServer, AServerThatLeftMeansWaitingForTheNextDescription) {
  Fixture f({"a:27017", "b:27017"});
  f.ReportRouter("a:27017");
  f.ReportRouter("b:27017");
  int calls = 0;
  FuncSelector firstA([&](const description::Topology&, const description::ServerList& c) {
    std::vector<description::Server> out;
    for (const auto& s : c) {
      // Keeps a on the first call and every other server later, so the first pass offers a and the
      // next one b.
      if ((calls == 0) == (s.Addr.String() == "a:27017")) out.push_back(s);
    }
    // The report is applied after the list was built but before SelectServer looks the server up,
    // so choose finds a gone and returns null.
    if (calls++ == 0) {
      // a reports as a standalone: a sharded topology drops it before the selection finds it.
      (void)f.topo->apply(base::Context::Background(),
                          Report{.addr = "a:27017", .kind = ServerKind::Standalone}.Build());
    }
    return base::Result<description::ServerList>(description::ServerList(std::move(out)));
  });
  auto got = f.topo->SelectServer(base::Context::Background(), firstA);
  EXPECT_EQ(f.Selected(got), "b:27017");
  EXPECT_EQ(calls, 2);
}

// Picks the server named by *want and counts its calls; declares, as told, whether it reads only
// its arguments (here it does not, which shows when a remembered choice is reused).
class NamedPick final : public description::ServerSelector {
 public:
  // Holds addresses so that a test can change want while the selector stays the same object, and
  // so the same key for a remembered choice. Both variables must outlive the calls.
  NamedPick(const std::string* want, int* calls, bool declared)
      : want_(want), calls_(calls), declared_(declared) {}
  base::Result<description::ServerList> SelectServer(
      const description::Topology&, const description::ServerList& c) const override {
    ++*calls_;
    std::vector<description::Server> out;
    for (const auto& s : c) {
      if (s.Addr.String() == *want_) out.push_back(s);
    }
    return description::ServerList(std::move(out));
  }
  bool DependsOnArgumentsOnly() const override { return declared_; }

 private:
  const std::string* want_;
  int* calls_;
  bool declared_;
};

// The choice of a selector that reads only its arguments is reused for the same description,
// never for a newer one; any other selector chooses every time.
TEST(TrySelectServer, RemembersAChoiceForOneDescriptionOnly) {
  // Unlike in the fixture no logger is set: TrySelectServer returns null while selection is logged
  // at debug level.
  Config cfg;
  cfg.SeedList = {"a:27017", "b:27017"};
  cfg.ServerSelectionTimeout = 30s;
  cfg.ServerOpts = {WithMonitoringDisabled(true)};
  std::shared_ptr<Topology> topo = *Topology::New(std::move(cfg));
  ASSERT_FALSE(topo->Connect());
  auto report = [&](const char* addr, int32_t max_wire) {
    (void)topo->apply(
        base::Context::Background(),
        Report{.addr = addr, .kind = ServerKind::Quarros, .wire = {{8, max_wire}}}.Build());
  };
  report("a:27017", 21);
  report("b:27017", 21);
  auto name = [](const std::shared_ptr<driver::Server>& s) -> std::string {
    auto* selected = dynamic_cast<SelectedServer*>(s.get());
    return selected == nullptr ? "none" : selected->Server->Description().Addr.String();
  };
  // With declared true, calls goes 1, 1, 2: the changed want has no effect until a new description
  // arrives. With false it goes 1, 2, 3, as nothing is remembered. Each round makes its own
  // selector, so a choice from the first cannot match in the second.
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared);
    std::string want = "a:27017";
    int calls = 0;
    auto pick = std::make_shared<const NamedPick>(&want, &calls, declared);
    EXPECT_EQ(name(topo->TrySelectServer(pick)), "a:27017");
    want = "b:27017";
    EXPECT_EQ(name(topo->TrySelectServer(pick)), declared ? "a:27017" : "b:27017");
    EXPECT_EQ(calls, declared ? 1 : 2);
    // The report must differ from the one before: the upper bound goes from 21 to 20 in the first
    // round and back to 21 in the second.
    report("a:27017", declared ? 20 : 21);  // a new description
    EXPECT_EQ(name(topo->TrySelectServer(pick)), "b:27017");
    EXPECT_EQ(calls, declared ? 2 : 3);
  }
}

// A choice remembered by one thread serves another without choosing again, and a newer
// description makes every thread choose again, each once.
TEST(TrySelectServer, ThreadsShareTheChoiceOfOneDescription) {
  Config cfg;
  cfg.SeedList = {"a:27017", "b:27017"};
  cfg.ServerSelectionTimeout = 30s;
  cfg.ServerOpts = {WithMonitoringDisabled(true)};
  std::shared_ptr<Topology> topo = *Topology::New(std::move(cfg));
  ASSERT_FALSE(topo->Connect());
  auto report = [&](const char* addr, int32_t max_wire) {
    (void)topo->apply(
        base::Context::Background(),
        Report{.addr = addr, .kind = ServerKind::Quarros, .wire = {{8, max_wire}}}.Build());
  };
  report("a:27017", 21);
  report("b:27017", 21);
  auto name = [](const std::shared_ptr<driver::Server>& s) -> std::string {
    auto* selected = dynamic_cast<SelectedServer*>(s.get());
    return selected == nullptr ? "none" : selected->Server->Description().Addr.String();
  };
  std::string want = "a:27017";
  int calls = 0;
  auto pick = std::make_shared<const NamedPick>(&want, &calls, true);
  // Each thread selects twice; the threads run one after the other, so calls is not raced.
  auto on_thread = [&] {
    // A new thread starts without remembered entries, so its first selection needs remembered_ or
    // the selector; its second is served by its own entry.
    std::vector<std::string> got;
    std::thread([&] {
      for (int i = 0; i < 2; ++i) got.push_back(name(topo->TrySelectServer(pick)));
    }).join();
    return got;
  };
  const std::vector<std::string> both_a{"a:27017", "a:27017"};
  EXPECT_EQ(on_thread(), both_a);
  want = "b:27017";
  EXPECT_EQ(on_thread(), both_a) << "the first thread's choice, for the same description";
  // This thread has no entry for the topology yet either; it takes the shared choice and remembers
  // it under the current version.
  EXPECT_EQ(name(topo->TrySelectServer(pick)), "a:27017");
  EXPECT_EQ(calls, 1);
  report("a:27017", 20);  // a new description
  EXPECT_EQ(on_thread(), (std::vector<std::string>{"b:27017", "b:27017"}));
  // This thread's entry now has an old version and is passed over; the choice just made by the
  // other thread is taken from remembered_. That is why one new call is enough for both.
  EXPECT_EQ(name(topo->TrySelectServer(pick)), "b:27017");
  EXPECT_EQ(calls, 2);
}

TEST(SelectServer, DisconnectEndsAWaitingSelection) {
  Fixture f({"a:27017"});
  base::Result<std::shared_ptr<driver::Server>> got;
  const auto nothing = Nothing();
  // The background context has no deadline, so the disconnect has to end this wait.
  std::thread selecting([&] { got = f.topo->SelectServer(base::Context::Background(), nothing); });
  ASSERT_TRUE(testing::Eventually(
      [&] { return f.sink->With("Waiting for suitable server to become available").size() == 1; }));
  // The waiting message comes before Subscribe, so the pause gives the thread time to reach the
  // blocking receive.
  std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(f.topo->Disconnect(base::Context::Background()));
  selecting.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ErrTopologyClosed);
  EXPECT_EQ(f.sink->With("Server selection failed").back().Get("failure"), "topology is closed");
  // Not connected at all: closed at once.
  EXPECT_EQ(f.topo->SelectServer(base::Context::Background(), nothing).error(), ErrTopologyClosed);
}

}  // namespace selection_test
}  // namespace quarro::topology
