/*
 * These tests feed status updates to the source and destination ClusterHealthMetrics and check
 * three outputs: the telemetry events caught by a recording client, the log lines kept by an
 * in-memory writer, and the points collected through a metrics reader. The two objects come from
 * free functions and not from the fixture, so the fixture resets them around each test and injects
 * the failure counts. Time comes from a manual clock carried by the context, which lets one test
 * walk through hours of cool-down.
 */
#include "internal/tandry/metrics/cluster_health_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/manual_clock.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/metricsdk/metricdata.h"
#include "internal/tandry/telemetry/events.h"
#include "shared/logger/logger.h"
#include "shared/telemetry/client.h"

namespace tandry::metrics {
namespace cluster_health_metrics_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The lines of a logger, as text.
class Lines final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override {
    std::lock_guard lock(mu_);
    // The bytes are copied into a string of their own, so a stored line does not depend on the
    // caller's buffer after Write returns.
    lines_.emplace_back(p.data(), p.size());
    return {p.size(), nullptr};
  }
  // Matches come back as copies in the order they were written, so front() is the oldest and
  // back() the newest; the cool-down test relies on that.
  std::vector<std::string> With(const std::string& text) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  // Mutable so that the const With can take the lock too.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Records every tracked event; fails Track while `fail` is set.
class RecordingClient final : public shared::telemetry::Client {
 public:
  base::Error Close() override { return nullptr; }
  base::Error Connect() override { return nullptr; }
  bool IsNoOp() const override { return false; }
  // The `fail` check comes first, so a failed send leaves `events` untouched. An event of another
  // type, or a null one, makes the cast yield null and is reported as an error instead of being
  // dropped silently.
  base::Error Track(const shared::telemetry::Event* event) override {
    if (fail) return base::New("the service is away");
    auto* health = dynamic_cast<const telemetry::ClusterHealthDegradedEvent*>(event);
    if (health == nullptr) return base::New("not a health event");
    events.push_back(*health);
    return nullptr;
  }
  void UpdateMigrationProperties(const quarrogo::uuid::UUID&, const std::string&,
                                 const std::string&) override {}

  bool fail = false;
  std::vector<telemetry::ClusterHealthDegradedEvent> events;
};

class ClusterHealthMetricsTest : public ::testing::Test {
 protected:
  // Zero failure counts keep the ping and retry reasons quiet, so a test that sets only CPU or RAM
  // sees only those reasons.
  void SetUp() override {
    initMetrics(ctx_);
    SetFailures(0, 0);
  }
  void TearDown() override {
    SrcClusterHealthMetrics()->ResetForTest();
    DstClusterHealthMetrics()->ResetForTest();
  }

  // Makes both clusters report the same pair, ping failures first and retry failures second,
  // whatever client type is asked for. It works through ResetForTest, so it also drops the last
  // readings and the running cool-down; call it before the updates whose results a test wants to
  // read.
  void SetFailures(int32_t ping, int32_t retries) {
    // Captured by value, because the lambda is called after this function has returned.
    auto counts = [ping, retries](const quarrogo::clienttype::ClientType&) {
      return std::pair<int32_t, int32_t>{ping, retries};
    };
    SrcClusterHealthMetrics()->ResetForTest(counts);
    DstClusterHealthMetrics()->ResetForTest(counts);
  }

  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  // Shared with the context, so a test can change a flag between two updates and the next update
  // sees it.
  std::shared_ptr<tdcontext::HiddenFlagValues> flags_ =
      std::make_shared<tdcontext::HiddenFlagValues>();
  base::ManualClock clock_;
  // Members are initialised in declaration order, so this must stay below the lines, flags and
  // clock that its initialiser uses.
  tdcontext::C ctx_ =
      tdcontext::New(base::WithClock(base::Context(), clock_), {},
                     shared::logger::NewLogger(lines_, eventlog::DebugLevel), flags_);
  RecordingClient client_;
};

// Each row is a single update with the reasons it should give; an empty list means that no event
// is sent. Thresholds are inclusive: a source CPU of 0.59 gives nothing and 0.60 gives a reason,
// while the destination already reacts at 0.40. Two ping and two retry failures stay below the
// limit of 3.
TEST_F(ClusterHealthMetricsTest, ReasonsAgainstEachClustersThresholds) {
  struct Case {
    const char* name;
    bool dst;
    ClusterStatus status;
    int32_t ping, retries;
    std::vector<std::string> want;
  } cases[] = {
      {"destination CPU at its threshold", true, {.CPUUsage = 0.40F}, 0, 0, {"cpu_usage >= 0.40"}},
      {"source CPU just below its threshold", false, {.CPUUsage = 0.59F}, 0, 0, {}},
      {"source CPU at its threshold", false, {.CPUUsage = 0.60F}, 0, 0, {"cpu_usage >= 0.60"}},
      {"source RAM below, destination RAM at", false, {.RAMUsage = 0.69F}, 0, 0, {}},
      {"destination RAM at", true, {.RAMUsage = 0.5F}, 0, 0, {"ram_usage >= 0.50"}},
      {"three ping failures", false, {}, 3, 0, {"consecutive_ping_failures >= 3"}},
      {"two ping failures", false, {}, 2, 2, {}},
      {"every reason, in order",
       true,
       {.CPUUsage = 0.9F, .RAMUsage = 0.9F},
       4,
       3,
       {"cpu_usage >= 0.40", "ram_usage >= 0.50", "consecutive_ping_failures >= 3",
        "consecutive_retry_failures >= 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset inside is needed per row: the clock stands still in this loop, so the cool-down of
    // an earlier event would otherwise swallow the next one for the same cluster.
    SetFailures(c.ping, c.retries);
    client_.events.clear();
    ClusterHealthMetrics* m = c.dst ? DstClusterHealthMetrics() : SrcClusterHealthMetrics();
    m->OnClusterStatusUpdate(ctx_, &client_, std::nullopt, std::nullopt, c.status);
    if (c.want.empty()) {
      EXPECT_THAT(client_.events, IsEmpty());
      continue;
    }
    // An assertion that ends the test, since the next line indexes the first event.
    ASSERT_EQ(client_.events.size(), 1u);
    const telemetry::ClusterHealthDegradedEvent& e = client_.events[0];
    EXPECT_EQ(e.TriggerReasons, c.want);
    EXPECT_EQ(e.ClusterType, c.dst ? "destination" : "source");
    EXPECT_EQ(e.CPUUsage, c.status.CPUUsage);
    EXPECT_EQ(e.RAMUsage, c.status.RAMUsage);
    EXPECT_EQ(e.ConsecutivePingFailures, c.ping);
    EXPECT_EQ(e.ConsecutiveRetryFailures, c.retries);
  }
}

// One timeline for the destination: an event at 0 h, none at 2 h, the second at 3 h, a failed and
// then a successful send at 6 h, and none at 10 h with telemetry disabled.
TEST_F(ClusterHealthMetricsTest, OneEventPerCooldownAndNoneWhenDisabled) {
  ClusterHealthMetrics* dst = DstClusterHealthMetrics();
  // Above the destination's 0.40, so every call has a reason, and only the cool-down, the client
  // and the flags decide whether an event goes out.
  const ClusterStatus hot{.CPUUsage = 0.8F};
  auto degrade = [&] {
    dst->OnClusterStatusUpdate(ctx_, &client_, std::nullopt, std::nullopt, hot);
  };
  // This text is common to the enabled and the disabled form of the warning, so searching for it
  // finds both.
  const std::string line = "Health warning is triggered for the destination cluster";

  degrade();
  EXPECT_EQ(client_.events.size(), 1u);
  clock_.Advance(std::chrono::hours(2));
  degrade();  // logged, not sent
  EXPECT_EQ(client_.events.size(), 1u);
  // Two lines for one event: the cool-down holds back the send but not the warning.
  EXPECT_EQ(lines_->With(line).size(), 2u);
  clock_.Advance(std::chrono::hours(1));
  degrade();  // three hours after the sent one
  // Exactly three hours is enough; the end of the cool-down is inclusive.
  EXPECT_EQ(client_.events.size(), 2u);

  // A failed send starts no cool-down: the next poll tries again at once, and
  // warns with the event's fields and the cause.
  clock_.Advance(std::chrono::hours(3));
  client_.fail = true;
  degrade();
  // ElementsAre with one matcher also requires that there is exactly one such line.
  EXPECT_THAT(lines_->With("Failed to track telemetry event"),
              ElementsAre(AllOf(HasSubstr("the service is away"), HasSubstr("\"cause\""),
                                HasSubstr("ClusterType:destination"))));
  client_.fail = false;
  degrade();
  EXPECT_EQ(client_.events.size(), 3u);

  // Disabled: the line says so, nothing is sent even past the cool-down.
  flags_->DisableClusterHealthTelemetry = true;
  clock_.Advance(std::chrono::hours(4));
  degrade();
  EXPECT_EQ(client_.events.size(), 3u);
  std::vector<std::string> logged = lines_->With(line);
  ASSERT_FALSE(logged.empty());
  EXPECT_THAT(logged.back(), HasSubstr("(telemetry disabled)"));
  EXPECT_THAT(logged.back(), HasSubstr("\"reasons\":\"cpu_usage >= 0.40\""));
  EXPECT_THAT(logged.front(), HasSubstr("(telemetry enabled)"));

  // A configured cool-down replaces the three hours.
  flags_->DisableClusterHealthTelemetry = false;
  flags_->ClusterHealthCooldownPeriod = std::chrono::minutes(10);
  clock_.Advance(std::chrono::minutes(10));
  degrade();
  EXPECT_EQ(client_.events.size(), 4u);
}

// A metric that exists but has no points counts as not found, which is how the test below checks
// that a gauge was never recorded. The result points into rm, so it must not be used after rm is
// filled again.
const metricsdk::Metrics* Find(const metricsdk::ResourceMetrics& rm, const std::string& name) {
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name == name && m.HasPoints()) return &m;
    }
  }
  return nullptr;
}

TEST_F(ClusterHealthMetricsTest, GaugesWithoutAttributesAndTheEventsFields) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  ClusterHealthMetrics* dst = DstClusterHealthMetrics();
  ClusterHealthMetrics* src = SrcClusterHealthMetrics();
  const WriteQueueSample first{.GlobalLockQueueWriters = 2,
                               .TimeQueuedMicros = 1'000,
                               .TicketsOut = 7,
                               .TotalTickets = 128,
                               .QueueLength = 3,
                               .UptimeMillis = 10'000};
  // Against the first sample this is 1'500 - 1'000 = 500 µs more queued time, over 14'000 - 10'000
  // ms = 4 s.
  WriteQueueSample second = first;
  second.TimeQueuedMicros = 1'500;
  second.UptimeMillis = 14'000;
  // Both the queued time and the uptime fall below the second sample's, as they do when the server
  // process starts anew.
  WriteQueueSample restarted = second;
  restarted.TimeQueuedMicros = 10;
  restarted.UptimeMillis = 100;

  dst->OnClusterStatusUpdate(ctx_, &client_, first, ReplicationStats{2.5, 1}, {.CPUUsage = 0.1F});
  // The RAM of 0.6 is the only reading in this test that reaches a threshold. The lag is absent
  // here, after a first update that gave 2.5.
  dst->OnClusterStatusUpdate(ctx_, &client_, second, ReplicationStats{std::nullopt, 0},
                             {.CPUUsage = 0.2F, .RAMUsage = 0.6F, .FsUsedGiB = 3, .FsTotalGiB = 9});
  src->OnClusterStatusUpdate(ctx_, &client_, std::nullopt, std::nullopt,
                             {.CPUUsage = 0.3F, .RAMUsage = 0.25F});

  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  struct Want {
    const char* name;
    // The CPU and RAM rows are float literals widened to double. 0.2F widened is not the double
    // 0.2, so writing them without the F would fail the comparison.
    double value;
  } wants[] = {
      {"tandry_dst_cpu_usage", 0.2F},
      {"tandry_dst_ram_usage", 0.6F},
      {"tandry_src_cpu_usage", 0.3F},
      {"tandry_src_ram_usage", 0.25F},
      {"tandry_dst_global_lock_queue_writers", 2},
      {"tandry_dst_write_tickets_out", 7},
      {"tandry_dst_write_tickets_total", 128},
      {"tandry_dst_write_queue_length", 3},
      {"tandry_dst_write_time_queued_micros_total", 500},
      // The lag gauge keeps the last lag that was known.
      {"tandry_dst_replication_lag_seconds", 2.5},
      {"tandry_dst_unhealthy_data_bearing_members", 0},
      {"tandry_src_unhealthy_data_bearing_members", 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    const metricsdk::Metrics* m = Find(rm, w.name);
    ASSERT_NE(m, nullptr);
    // A second point would mean that the gauge was recorded under more than one attribute set.
    ASSERT_EQ(m->points.size(), 1u);
    EXPECT_TRUE(m->points[0].attributes.empty());
    EXPECT_DOUBLE_EQ(metricsdk::AsDouble(m->points[0].value), w.value);
  }
  // The source was given neither a write queue sample nor replication statistics, so these two
  // have no point, although its unhealthy member gauge above shows 0.
  EXPECT_EQ(Find(rm, "tandry_src_write_queue_length"), nullptr);
  EXPECT_EQ(Find(rm, "tandry_src_replication_lag_seconds"), nullptr);
  // The loop has already asserted that this gauge is found, so the result can be dereferenced.
  EXPECT_THAT(Find(rm, "tandry_dst_cpu_usage")->description,
              HasSubstr("Fraction of CPU in use on the dst cluster"));
  EXPECT_THAT(Find(rm, "tandry_src_unhealthy_data_bearing_members")->description,
              HasSubstr("on the src cluster that are neither PRIMARY nor SECONDARY"));

  // A restarted server's queued time went down: no delta, nothing added to the
  // counter.
  dst->OnClusterStatusUpdate(ctx_, &client_, restarted, std::nullopt, {});
  ASSERT_FALSE(reader->Collect(&rm));
  EXPECT_DOUBLE_EQ(
      metricsdk::AsDouble(Find(rm, "tandry_dst_write_time_queued_micros_total")->points[0].value),
      500);
  EXPECT_EQ(dst->WriteQueue().LastWriteQueueStats().TimeQueuedMicrosDelta, std::nullopt);
  reader->Shutdown();

  // The RAM of the second update crossed the destination's threshold: its event
  // carries the queue, replication and disk figures of that update.
  ASSERT_EQ(client_.events.size(), 1u);
  const telemetry::ClusterHealthDegradedEvent& e = client_.events[0];
  EXPECT_EQ(e.TriggerReasons, std::vector<std::string>{"ram_usage >= 0.50"});
  EXPECT_EQ(e.FsUsedGiB, 3);
  EXPECT_EQ(e.FsTotalGiB, 9);
  EXPECT_EQ(e.WriteTimeQueuedMicrosDelta, 500);
  EXPECT_EQ(e.WriteQueueDeltaWindowSeconds, 4.0);
  EXPECT_EQ(e.WriteTicketsOut, 7);
  // The event carries the absent lag of its own update, while the gauge still shows the earlier
  // 2.5.
  EXPECT_EQ(e.ReplicationLagSeconds, std::nullopt);
  EXPECT_EQ(e.UnhealthyDataBearingMembers, 0);

  // Read before SetFailures, whose reset clears the source's readings as well.
  EXPECT_EQ(src->LastHealthStats(), (ClusterHealthStats{.CPUUsage = 0.3F, .RAMUsage = 0.25F}));
  SetFailures(4, 1);
  // No update has followed the reset, so CPU and RAM are back at 0, yet the new failure counts
  // already show.
  EXPECT_EQ(dst->LastHealthStats(),
            (ClusterHealthStats{.ConsecutivePingFailures = 4, .ConsecutiveRetryFailures = 1}));
}

}  // namespace cluster_health_metrics_test
}  // namespace tandry::metrics
