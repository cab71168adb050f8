#include "quarro-driver/driver/topology/rtt_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "base/panic_for_test.h"
#include "quarro-driver/driver/topology/connection.h"
#include "testcluster/server.h"

namespace quarro::topology {
namespace rtt_monitor_test {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

rttConfig statsOnly() {
  rttConfig cfg;
  cfg.interval = std::chrono::seconds(10);
  return cfg;
}

TEST(RTTMonitor, StatisticsTable) {
  struct Case {
    const char* name;
    std::vector<base::Duration> samples;
    base::Duration ewma;
    base::Duration min;
  };
  const base::Duration zero{};
  const std::vector<Case> cases = {
      {"first sample is the average", {milliseconds(10)}, milliseconds(10), zero},
      {"later samples weigh 0.2",
       {milliseconds(10), milliseconds(20)},
       milliseconds(12),
       milliseconds(10)},
      {"min of two", {milliseconds(5), milliseconds(3)}, nanoseconds(4'600'000), milliseconds(3)},
      {"leading zero is replaced", {zero, milliseconds(4)}, nanoseconds(800'000), milliseconds(4)},
      {"trailing zero wins", {milliseconds(4), zero}, nanoseconds(3'200'000), zero},
      {"negative moves only the average",
       {milliseconds(5), milliseconds(-5), milliseconds(3)},
       milliseconds(3),
       milliseconds(3)},
      {"truncated toward zero", {nanoseconds(1), nanoseconds(2)}, nanoseconds(1), nanoseconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rttMonitor m(statsOnly());
    for (base::Duration s : c.samples) m.addSample(s);
    EXPECT_EQ(c.ewma, m.EWMA());
    EXPECT_EQ(c.min, m.Min());
  }
}

TEST(RTTMonitor, WindowAndDeviation) {
  {
    // Nine samples keep the deviation at 0; ten alternating 1 and 3 ms give 1 ms.
    rttMonitor m(statsOnly());
    for (int i = 0; i < 9; ++i) m.addSample(milliseconds(i % 2 == 0 ? 1 : 3));
    EXPECT_EQ(m.Stats(), "network round-trip time stats: moving avg: " +
                             base::FormatDuration(m.EWMA()) + ", min: 1ms, moving stddev: 0s");
    m.addSample(milliseconds(3));
    EXPECT_NE(std::string::npos, m.Stats().find("moving stddev: 1ms")) << m.Stats();
  }
  {
    rttMonitor m(statsOnly());
    for (int i = 0; i < 10; ++i) m.addSample(milliseconds(7));
    EXPECT_NE(std::string::npos, m.Stats().find("min: 7ms, moving stddev: 0s")) << m.Stats();
  }
  {
    // The eleventh sample pushes the first (the only 1 ms) out of the window.
    rttMonitor m(statsOnly());
    m.addSample(milliseconds(1));
    for (int i = 0; i < 9; ++i) m.addSample(milliseconds(5));
    EXPECT_EQ(milliseconds(1), m.Min());
    m.addSample(milliseconds(6));
    EXPECT_EQ(milliseconds(5), m.Min());
  }
}

TEST(RTTMonitor, ResetAndStatsText) {
  rttMonitor m(statsOnly());
  EXPECT_EQ("network round-trip time stats: moving avg: 0s, min: 0s, moving stddev: 0s", m.Stats());
  m.addSample(milliseconds(5));
  m.addSample(milliseconds(3));
  m.reset();
  EXPECT_EQ(base::Duration(0), m.EWMA());
  EXPECT_EQ(milliseconds(3), m.Min());  // kept until the next sample
  m.addSample(milliseconds(8));
  EXPECT_EQ(milliseconds(8), m.EWMA());  // the first sample after a reset is the average
  EXPECT_EQ(base::Duration(0), m.Min());
  m.addSample(milliseconds(9));
  EXPECT_EQ(milliseconds(8), m.Min());
}

TEST(RTTMonitor, NonPositiveIntervalPanics) {
  base::FatalThrowsForTest throws;
  rttConfig cfg;
  cfg.interval = base::Duration(0);
  try {
    rttMonitor m(cfg);
    FAIL() << "no panic";
  } catch (const base::FatalCallForTest& call) {
    EXPECT_EQ("RTT monitor interval must be greater than 0", call.message());
  }
}

TEST(RTTMonitor, DisconnectWithoutTaskReturns) {
  rttMonitor m(statsOnly());
  m.disconnect();
  m.disconnect();
}

TEST(RTTMonitor, TaskTimesHelloOncePerInterval) {
  auto server = testcluster::Server::Start({});
  ASSERT_TRUE(server) << server.error().Message();
  const std::string address = "127.0.0.1:" + std::to_string((*server)->port());

  base::ManualClock clock;
  std::atomic<int> hellos{0};
  std::atomic<int> connections{0};
  rttConfig cfg;
  cfg.interval = std::chrono::seconds(10);
  cfg.clock = &clock;
  cfg.connectTimeout = base::Duration(0);  // no bound
  cfg.createConnectionFn = [&] {
    ++connections;
    return connection::New(address::Address(address), {});
  };
  cfg.createOperationFn = [&](const base::Context&, const std::shared_ptr<connection>& conn) {
    EXPECT_TRUE(conn->alive());
    clock.Advance(milliseconds(3));  // the round trip, on the manual clock
    return ++hellos == 2 ? base::New("hello failed") : base::Error();
  };
  rttMonitor m(cfg);
  m.connect();
  m.connect();  // at most one task

  // The first hello runs one interval after connecting (the task's ticker and the hello loop's).
  ASSERT_TRUE(clock.WaitForTimers(2));
  EXPECT_EQ(0, hellos.load());
  clock.Advance(cfg.interval);
  while (hellos.load() < 1) std::this_thread::yield();
  // Wait until the sample is in: the hello loop schedules its next tick after it.
  while (m.EWMA() == base::Duration(0)) std::this_thread::yield();
  EXPECT_EQ(milliseconds(3), m.EWMA());

  // A failed hello ends the connection; the task then opens the next one after a tick.
  clock.Advance(cfg.interval);
  while (hellos.load() < 2) std::this_thread::yield();
  m.disconnect();
  EXPECT_GE(connections.load(), 1);
  EXPECT_EQ(2, hellos.load());
}

}  // namespace rtt_monitor_test
}  // namespace quarro::topology
