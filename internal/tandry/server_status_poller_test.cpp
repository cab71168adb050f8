/*
 * Runs the poller against test clusters whose server status, host facts and failures are set by
 * command. One test drives the real routine on a manual clock, while the others call
 * pollServerStatusOnce directly and carry the CPU snapshots from poll to poll in the fixture.
 * Results are read back from the captured log, the monitors' last readings, the exported metrics
 * and the events an analytics endpoint records. The monitors are shared between tests, so the
 * fixture resets them before and after each one. Both clusters must be connected before a test
 * reports figures or polls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/analytics_endpoint_for_test.h"
#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/metrics/cluster_health_metrics.h"
#include "internal/tandry/metrics/health.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/metricsdk/metricdata.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/telemetry_client.h"

namespace tandry {
namespace server_status_poller_test {

namespace bson = quarro::bson;
namespace tc = testcluster;
using bson::A;
using bson::D;
using coordinator_fixture::Side;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using util::dbtypes::testing::Json;

// The poller logs this once both clusters have been read, so the number of such lines is the
// number of polls that got past their reads.
constexpr char kWriteStats[] = "Write Stats to Source and Destination Clusters.";
constexpr char kHealthEvent[] = "Database Cluster System Health Degraded";

bool Eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Eventually, for a routine that runs on the manual clock: a retry that sleeps on that clock after
// the test's last advance would wait for ever, so any timer beside the poller's ticker is brought
// due by a second at a time, never far enough to reach the ticker's next period.
bool EventuallyOnClock(base::ManualClock& clock, const std::function<bool()>& cond) {
  // Up to 2000 tries 5 ms apart, about 10 seconds. The sleep is real time even though the clock is
  // manual, because the routine needs a chance to run on its own thread. One last check follows
  // the final sleep.
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    if (clock.PendingTimers() > 1) clock.Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Gives the monitors zero failures whatever the client type, which is why the health event below
// carries 0 consecutive ping failures.
std::pair<int32_t, int32_t> NoFailures(const quarrogo::clienttype::ClientType&) { return {0, 0}; }

// A metric that exists but has no points counts as missing, so null means nothing was recorded.
// The result points into the collected data, which must outlive it.
const metricsdk::Metrics* Find(const metricsdk::ResourceMetrics& rm, const std::string& name) {
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name == name && m.HasPoints()) return &m;
    }
  }
  return nullptr;
}

// The reporting helpers change what a side's server answers from then on, so a test sets the
// figures first and polls afterwards.
class ServerStatusPoller : public coordinator_fixture::CoordinatorTest {
 protected:
  // The metrics are set up before the reset because the reset goes through the monitors, the same
  // order the poller keeps.
  void SetUp() override {
    metrics::initMetrics(ctx_);
    ResetHealth();
  }
  // The monitors outlive the test, so readings left in them could otherwise show up in the next
  // one.
  void TearDown() override {
    ResetHealth();
    CoordinatorTest::TearDown();
  }
  static void ResetHealth() {
    metrics::SrcClusterHealthMetrics()->ResetForTest(NoFailures);
    metrics::DstClusterHealthMetrics()->ResetForTest(NoFailures);
  }

  // What the side's server reports in serverStatus from now on (merged into
  // what was set).
  static void Report(const Side& s, D status) {
    Run(s, "admin", D{{"testClusterSetReported", int32_t{1}}, {"serverStatus", std::move(status)}});
  }
  // All the time is booked as user time and none as system time, so the total the poller computes
  // is exactly the number passed in.
  static void ReportCPU(const Side& s, int64_t cpu_us, int64_t uptime_ms) {
    Report(s, D{{"extra_info", D{{"user_time_us", cpu_us}, {"system_time_us", int64_t{0}}}},
                {"uptimeMillis", uptime_ms}});
  }
  // Sets the same uptime field as ReportCPU, and the later call wins. Calls that prepare one poll
  // must therefore pass the same uptime for a side.
  static void ReportQueued(const Side& s, int64_t queued_us, int64_t uptime_ms) {
    Report(s, D{{"queues",
                 D{{"execution",
                    D{{"write", D{{"normalPriority", D{{"totalTimeQueuedMicros", queued_us}}}}}}}}},
                {"uptimeMillis", uptime_ms}});
  }
  // The failure stays on through retries and later polls until it is switched off with a second
  // call.
  static void FailCommand(const Side& s, const std::string& command, bool on) {
    Run(s, "admin",
        D{{"configureFailPoint", "failCommand"},
          {"mode", on ? "alwaysOn" : "off"},
          {"data", D{{"failCommands", A{command}}, {"errorCode", int32_t{8}}}}});
  }

  std::vector<Json> Lines(const std::string& message) const { return lines_->WithMessage(message); }

  // Plays the part of the routine's own state: it starts without a CPU snapshot and is then
  // carried through the test's polls.
  metrics::ClustersState state_;
};

TEST_F(ServerStatusPoller, PollsEveryFifteenMinutesUntilTheContextEnds) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The source's writes add up to 5 + 3 + 2 = 10. The 100 queries are there to show that reads are
  // not counted.
  Report(src_, D{{"opcounters", D{{"insert", int64_t{5}},
                                  {"update", int64_t{3}},
                                  {"delete", int64_t{2}},
                                  {"query", int64_t{100}}}}});
  Report(dst_, D{{"opcounters", D{{"insert", int64_t{7}}}}});

  base::ManualClock clock;
  // A context of its own gives the run the manual clock and a cancel, while keeping the fixture's
  // logger so that its lines can be found.
  auto [run_ctx, cancel] =
      tdcontext::New(base::WithClock(base::Context(), clock), {}, ctx_.GetLogger(), hidden_)
          .WithCancel();
  tdroutinegroup::Group group = tdroutinegroup::New(run_ctx, "replication under test");
  td_->startPollingServerStatus(group.Ctx(), group);
  // Waits until the routine has made its ticker. Advancing the clock earlier would start the 15
  // minutes late, and the exact timings below would not hold.
  ASSERT_TRUE(clock.WaitForTimers(1));

  // Nothing at the start, nor just before the first period has passed.
  clock.Advance(std::chrono::minutes(15) - std::chrono::seconds(1));
  EXPECT_TRUE(Lines(kWriteStats).empty());
  clock.Advance(std::chrono::seconds(1));
  // The tick is delivered to another thread, so the line is waited for rather than expected at
  // once.
  ASSERT_TRUE(EventuallyOnClock(clock, [&] { return Lines(kWriteStats).size() == 1; }));
  Json line = Lines(kWriteStats)[0];
  EXPECT_EQ(line["EstimatedNumWritesOnSourceCluster"], 10);
  EXPECT_EQ(line["NumWritesOnDestinationCluster"], 7);
  EXPECT_EQ(line["level"], "info");

  // A transient failure of the next poll's read is retried within that poll; its wait runs on the
  // run's clock.
  Run(src_, "admin",
      D{{"configureFailPoint", "failCommand"},
        {"mode", D{{"times", int32_t{1}}}},
        {"data", D{{"failCommands", A{"serverStatus"}}, {"errorCode", int32_t{91}}}}});
  // The read fails once and then works, so this poll must still end in a second line. The helper
  // moves the clock on while the retry is waiting, as nothing else would.
  clock.Advance(std::chrono::minutes(15));
  ASSERT_TRUE(EventuallyOnClock(clock, [&] { return Lines(kWriteStats).size() == 2; }));

  // The end of the run's context ends the routine without an error.
  cancel(base::New("replication ends"));
  // Waiting for the group first makes sure that the routine has ended before the clock moves
  // again.
  EXPECT_FALSE(group.Wait());
  // Two more periods pass, and a count still at 2 shows that no poll ran after the cancel.
  clock.Advance(std::chrono::minutes(30));
  EXPECT_EQ(Lines(kWriteStats).size(), 2u);
}

TEST_F(ServerStatusPoller, CPURAMAndWriteQueueFromSuccessivePolls) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Made before the first poll so that the counter it collects at the end covers all four.
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  // The source host reports no memory limit of its own: its 8192 MB count, and
  // 4096 resident is half. Both hosts have 4 cores.
  Run(src_, "admin", D{{"testClusterSetProbeFacts", int32_t{1}}, {"memLimitMB", int32_t{0}}});
  Report(src_, D{{"mem", D{{"resident", int32_t{4096}}}}});
  // 1024 of 8192 MB gives the destination's RAM figure of 0.125. The queue figures are set once
  // here and survive the later reports, which merge into them.
  Report(dst_, D{{"mem", D{{"resident", int32_t{1024}}}},
                 {"globalLock", D{{"currentQueue", D{{"writers", int32_t{4}}}}}},
                 {"queues", D{{"execution", D{{"write", D{{"out", int32_t{3}},
                                                          {"totalTickets", int32_t{128}},
                                                          {"queueLength", int64_t{2}}}}}}}}});
  ReportCPU(src_, 100'000'000, 1'000'000);
  ReportCPU(dst_, 50'000'000, 2'000'000);
  ReportQueued(dst_, 1'000, 2'000'000);
  metrics::ClusterHealthMetrics* src = metrics::SrcClusterHealthMetrics();
  metrics::ClusterHealthMetrics* dst = metrics::DstClusterHealthMetrics();

  // CPU and queued times are in microseconds, uptimes in milliseconds. In the third row the uptime
  // falls from 1900000 to 5000, so no CPU use is computed although the CPU time has grown, and the
  // queued time falls from 1500 to 10, which gives no delta. The last row has 90 s of CPU in 900 s
  // over 4 cores, 90 / 3600 = 0.025, and a queue delta of 40 - 10 = 30.
  struct Poll {
    const char* name;
    int64_t src_cpu, src_uptime, dst_cpu, dst_uptime, dst_queued;
    float want_src_cpu, want_dst_cpu;
    // Empty means there was no earlier sample to subtract, or the counter went back. It is kept
    // apart from 0, which would mean that nothing queued.
    std::optional<int64_t> want_delta;
  } polls[] = {
      {"the first poll of a run has no CPU to compare with", 100'000'000, 1'000'000, 50'000'000,
       2'000'000, 1'000, 0, 0, std::nullopt},
      // 360 s of CPU in 900 s over 4 cores.
      {"the next one averages the 15 minutes", 460'000'000, 1'900'000, 410'000'000, 2'900'000,
       1'500, 0.1F, 0.1F, 500},
      {"restarted servers report 0 once", 470'000'000, 5'000, 420'000'000, 3'000, 10, 0, 0,
       std::nullopt},
      {"and count again after", 560'000'000, 905'000, 510'000'000, 903'000, 40, 0.025F, 0.025F, 30},
  };
  // The rows are successive polls of one run, each measured against the row before it, so their
  // order matters.
  for (const Poll& p : polls) {
    SCOPED_TRACE(p.name);
    ReportCPU(src_, p.src_cpu, p.src_uptime);
    ReportCPU(dst_, p.dst_cpu, p.dst_uptime);
    ReportQueued(dst_, p.dst_queued, p.dst_uptime);
    td_->pollServerStatusOnce(ctx_, state_);
    metrics::ClusterHealthStats s = src->LastHealthStats();
    metrics::ClusterHealthStats d = dst->LastHealthStats();
    EXPECT_FLOAT_EQ(s.CPUUsage, p.want_src_cpu);
    EXPECT_FLOAT_EQ(d.CPUUsage, p.want_dst_cpu);
    // RAM needs no earlier poll, so it holds from the first row on, unlike the CPU figures.
    EXPECT_FLOAT_EQ(s.RAMUsage, 0.5F);
    EXPECT_FLOAT_EQ(d.RAMUsage, 0.125F);
    metrics::WriteQueueStats q = dst->WriteQueue().LastWriteQueueStats();
    EXPECT_EQ(q.TimeQueuedMicrosDelta, p.want_delta);
    // These are readings of the moment rather than differences, so they stay the same even in the
    // restart row.
    EXPECT_EQ(q.GlobalLockQueueWriters, 4);
    EXPECT_EQ(q.TicketsOut, 3);
    EXPECT_EQ(q.TotalTickets, 128);
    EXPECT_EQ(q.QueueLength, 2);
  }
  // The snapshot is replaced at every poll, so after the last row it holds that row's uptime.
  EXPECT_EQ(state_.Src.UptimeMS, 905'000);

  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  const metricsdk::Metrics* queued = Find(rm, "tandry_dst_write_time_queued_micros_total");
  ASSERT_NE(queued, nullptr);
  ASSERT_EQ(queued->points.size(), 1u);
  EXPECT_TRUE(queued->points[0].attributes.empty());
  // The counter sums the deltas, 500 + 30. The two polls without a delta add nothing.
  EXPECT_EQ(metricsdk::AsDouble(queued->points[0].value), 530);
  const metricsdk::Metrics* ram = Find(rm, "tandry_src_ram_usage");
  ASSERT_NE(ram, nullptr);
  EXPECT_TRUE(ram->points[0].attributes.empty());
  EXPECT_DOUBLE_EQ(metricsdk::AsDouble(ram->points[0].value), 0.5);
  reader->Shutdown();
  EXPECT_EQ(Lines(kWriteStats).size(), 4u);
}

// Fails one command at a time, in the order in which a poll sends them.
TEST_F(ServerStatusPoller, AFailedReadEndsThePollForBothClusters) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The expected text is only the start of the warning. The rest is the same for each case except
  // for the cluster's name.
  struct Case {
    bool on_src;
    const char* command;
    const char* want;
  } cases[] = {
      {true, "serverStatus", "Failed to fetch the server status of the source cluster."},
      {true, "hostInfo", "Failed to fetch the host info of the source cluster."},
      {false, "serverStatus", "Failed to fetch the server status of the destination cluster."},
      {false, "hostInfo", "Failed to fetch the host info of the destination cluster."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.on_src ? "source " : "destination ") + c.command);
    const Side& side = c.on_src ? src_ : dst_;
    const std::string cluster = c.on_src ? "source" : "destination";
    const std::string message = std::string(c.want) +
                                " This will not impact sync functionality but "
                                "likely indicates a problem reading from "
                                "the " +
                                cluster + " cluster.";
    // Switched off again right after the poll, so that the next case fails on its own command and
    // not on this one.
    FailCommand(side, c.command, true);
    td_->pollServerStatusOnce(ctx_, state_);
    FailCommand(side, c.command, false);
    std::vector<Json> warned = Lines(message);
    // The text differs from case to case, so warnings of earlier cases do not count here.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0]["level"], "warn");
    EXPECT_THAT(warned[0].dump(), HasSubstr("\"error\""));
    EXPECT_TRUE(Lines(kWriteStats).empty());
    // The destination's monitor must not have been fed. This also covers the last case, where its
    // server status was read before the host information failed.
    EXPECT_EQ(metrics::DstClusterHealthMetrics()->WriteQueue().LastWriteQueueStats(),
              metrics::WriteQueueStats{});
  }
  // The next poll tries again.
  td_->pollServerStatusOnce(ctx_, state_);
  // With the failures off, the same state and monitors complete a poll, so the failed ones left
  // nothing that blocks it.
  EXPECT_EQ(Lines(kWriteStats).size(), 1u);
}

// A server that leaves out (or mistypes) a health section still gets polled: those figures are
// 0, and a debug line names them.
TEST_F(ServerStatusPoller, HealthFiguresAServerLacksCountAsZero) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Both values have the wrong type: text in place of a whole section, and text in place of one
  // number.
  Report(dst_, D{{"queues", "not reported"}, {"extra_info", D{{"user_time_us", "soon"}}}});
  ReportCPU(src_, 100'000'000, 1'000'000);
  td_->pollServerStatusOnce(ctx_, state_);
  EXPECT_EQ(Lines(kWriteStats).size(), 1u);
  std::vector<Json> lacking = Lines(
      "The server status of the destination cluster lacks health figures; they are recorded as "
      "0.");
  ASSERT_EQ(lacking.size(), 1u);
  // A single figure is named by its dotted path, while a section that is unusable as a whole is
  // named once.
  EXPECT_EQ(lacking[0]["fields"], Json::array({"extra_info.user_time_us", "queues"}));
  // The unreadable CPU time enters the snapshot as 0, and the source's snapshot is unaffected.
  EXPECT_EQ(state_.Dst.TotalCPUTimeUS, 0);
  EXPECT_EQ(state_.Src.TotalCPUTimeUS, 100'000'000);
  EXPECT_EQ(metrics::DstClusterHealthMetrics()->WriteQueue().LastWriteQueueStats().TotalTickets, 0);
}

// The destination's replication figures by its topology.
TEST_F(ServerStatusPoller, ReplicationStatisticsOnlyForAKnownReplicaSet) {
  // A destination of a primary, a secondary 2 s behind and a recovering member.
  tc::ClusterOptions o;
  o.repl_set = "rs";
  o.members.resize(3);
  // The delay is set in milliseconds and comes back as a lag of 2.0 seconds.
  o.members[1].lag_ms = 2000;
  o.members[2].start_state = tc::MemberState::kRecovering;
  o.members[2].priority = 0;
  auto three = tc::Cluster::Start(std::move(o));
  ASSERT_TRUE(three.has_value()) << three.error().Message();
  // Only the source comes from the fixture's own start. The destination's cluster, address and
  // port are filled in by hand, and this must be done before the Tandry is made from the two
  // addresses.
  ASSERT_NO_FATAL_FAILURE(StartSide(src_, false));
  dst_.cluster = std::move(*three);
  dst_.uri = "quarrodb://" + dst_.cluster->MemberAddresses()[0] + "/?replicaSet=rs";
  dst_.raw_port = dst_.cluster->member_port(0);
  ASSERT_NO_FATAL_FAILURE(MakeTandry(src_.uri, dst_.uri));
  ASSERT_FALSE(td_->createClientsAndConnectToClusters(ctx_, coordinator_fixture::QuickRetries(),
                                                      src_.uri, dst_.uri, "coordinator"));

  // The one unhealthy member is the recovering one. The sharded row changes only the recorded
  // type: the cluster is still a replica set, so its missing figures show that the type is checked
  // before anything is asked.
  struct Case {
    const char* name;
    std::optional<std::string> node_type;
    std::optional<double> want_lag;
    int64_t want_unhealthy;
  } cases[] = {
      {"a replica set", "replset", 2.0, 1},
      {"a sharded cluster has none", "sharded", std::nullopt, 0},
      // Telemetry off caches nothing; the poller asks the cluster itself.
      {"not cached", std::nullopt, 2.0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made before the poll so that it sees what this case records.
    std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
    // An empty value makes the poller look the type up on the cluster, which finds the replica set
    // and gives the figures of the first row.
    td_->TelemetryClusterInfo.DstNodeType = c.node_type;
    td_->pollServerStatusOnce(ctx_, state_);
    metricsdk::ResourceMetrics rm;
    ASSERT_FALSE(reader->Collect(&rm));
    reader->Shutdown();
    const metricsdk::Metrics* unhealthy = Find(rm, "tandry_dst_unhealthy_data_bearing_members");
    ASSERT_NE(unhealthy, nullptr);
    EXPECT_EQ(metricsdk::AsDouble(unhealthy->points[0].value), c.want_unhealthy);
    const metricsdk::Metrics* lag = Find(rm, "tandry_dst_replication_lag_seconds");
    // An unknown lag must be absent rather than 0, which would read as a secondary that keeps up.
    // The count of unhealthy members, by contrast, is present as 0.
    if (c.want_lag) {
      ASSERT_NE(lag, nullptr);
      EXPECT_NEAR(metricsdk::AsDouble(lag->points[0].value), *c.want_lag, 0.001);
    } else {
      EXPECT_EQ(lag, nullptr);
    }
  }
  EXPECT_EQ(Lines(kWriteStats).size(), 3u);
}

TEST_F(ServerStatusPoller, ADegradedClusterIsReportedToTheAnalyticsService) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  analytics_endpoint::RecordingEndpoint endpoint;
  // With a connected client telemetry is no longer off, so the poll also reads the disk sizes and
  // can send the event.
  td_->SetTelemetryForTest(
      analytics_endpoint::ConnectedTelemetryClient(endpoint, ctx_.GetLogger()));
  td_->TelemetryClusterInfo.DstNodeType = "replset";
  // The destination holds 60% of its 8192 MB, on a disk of 9 GiB with 3 used.
  Report(dst_, D{{"mem", D{{"resident", int32_t{4915}}}}});
  // The sizes are set in bytes: 3 shifted left by 30 is 3 GiB. They must reach the event as 3 and
  // 9.
  Run(dst_, "admin",
      D{{"testClusterSetReported", int32_t{1}},
        {"dbStats", D{{"fsUsedSize", int64_t{3} << 30}, {"fsTotalSize", int64_t{9} << 30}}}});

  td_->pollServerStatusOnce(ctx_, state_);
  // Within the cool-down: logged, not sent again.
  td_->pollServerStatusOnce(ctx_, state_);
  // Closed before the endpoint is read, since an event may still be on its way until then.
  ASSERT_FALSE(td_->Telemetry()->Close());

  std::vector<Json> warned = Lines(
      "Health warning is triggered for the "
      "destination cluster (telemetry enabled)");
  // Both polls warn, as the log is not subject to the cool-down that holds back the second event.
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(warned[0]["reasons"], "ram_usage >= 0.50");
  std::vector<analytics_endpoint::RecordedEvent> sent = endpoint.Named(kHealthEvent);
  ASSERT_EQ(sent.size(), 1u);
  const Json& p = sent[0].properties;
  EXPECT_EQ(p["cluster_type"], "destination");
  EXPECT_EQ(p["trigger_reasons"], Json::array({"ram_usage >= 0.50"}));
  EXPECT_NEAR(p["ram_usage"].get<double>(), 4915.0 / 8192, 1e-6);
  // The event sent comes from the first poll, which has no earlier snapshot, so CPU use is 0 and
  // RAM is the only reason given.
  EXPECT_EQ(p["cpu_usage"], 0);
  EXPECT_EQ(p["fs_used_gib"], 3);
  EXPECT_EQ(p["fs_total_gib"], 9);
  EXPECT_EQ(p["consecutive_ping_failures"], 0);
  EXPECT_EQ(p["td_id"], "td-test");
  // A one-member set has no secondary to measure the lag against.
  EXPECT_TRUE(p["replication_lag_seconds"].is_null());
  EXPECT_EQ(p["unhealthy_data_bearing_members"], 0);
  // Null for the same reason: the first sample has nothing to be subtracted from.
  EXPECT_TRUE(p["write_time_queued_micros_delta"].is_null());
  EXPECT_EQ(p["write_tickets_total"], 128);
  EXPECT_TRUE(p.contains("write_command_latency_p99_ms"));
  // The names carry no side, and the cluster type property tells which cluster the figures belong
  // to.
  EXPECT_FALSE(p.contains("dst_cpu_usage"));
  EXPECT_TRUE(endpoint.Named("Database Cluster System Health Degraded").size() == 1);
}

}  // namespace server_status_poller_test
}  // namespace tandry
