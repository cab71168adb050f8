// The lag rules (tsDiff, the catch-up estimate), the coordinator's lags over its statistics, and
// the phase, stage and host load gauges with their registrations.

#include "internal/tandry/lag.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "internal/tandry/coordinator_fixture_for_test.h"
#include "internal/tandry/lastop/service.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/statistics/stats.h"

namespace tandry {
namespace lag_test {

namespace bson = quarro::bson;
using std::nullopt;

const metricsdk::Metrics* FindMetric(const metricsdk::ResourceMetrics& rm,
                                     const std::string& name) {
  for (const auto& scope : rm.scopes) {
    for (const auto& m : scope.metrics) {
      if (m.name == name && m.HasPoints()) return &m;
    }
  }
  return nullptr;
}

std::string AttributeOf(const metricsdk::NumberDataPoint& p, const std::string& key) {
  const metricsdk::Value* v = p.attributes.Find(key);
  return v != nullptr ? v->AsString() : "<missing>";
}

class LagComputation : public coordinator_fixture::CoordinatorTest {};

TEST_F(LagComputation, TsDiffClampsAtZeroAndNeedsBothSides) {
  struct Case {
    std::optional<bson::Timestamp> a, b;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {bson::Timestamp{130, 0}, bson::Timestamp{100, 0}, 30},
      // The applied side ahead of the source: 0, not a negative or wrapped number.
      {bson::Timestamp{100, 0}, bson::Timestamp{130, 0}, 0},
      // Increments take no part.
      {bson::Timestamp{100, 9}, bson::Timestamp{100, 1}, 0},
      {bson::Timestamp{100, 1}, bson::Timestamp{100, 9}, 0},
      {bson::Timestamp{4294967295u, 0}, bson::Timestamp{0, 0}, 4294967295u},
      {bson::Timestamp{0, 0}, bson::Timestamp{4294967295u, 0}, 0},
      {nullopt, bson::Timestamp{100, 0}, nullopt},
      {bson::Timestamp{100, 0}, nullopt, nullopt},
      {nullopt, nullopt, nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.a ? c.a->T : -1) << " - " << (c.b ? c.b->T : -1));
    EXPECT_EQ(tsDiff(c.a, c.b), c.want);
  }
}

TEST_F(LagComputation, EstimateLagTimeToZero) {
  constexpr uint32_t t0 = 1000000;
  struct Case {
    const char* name;
    uint32_t prior;
    uint32_t prior_t;
    uint32_t current;
    uint32_t current_t;
    std::optional<uint32_t> want;
  };
  const Case cases[] = {
      {"120 s stored 600 s ago, 60 s now: -0.1/s", 120, t0, 60, t0 + 600, 600},
      {"growing", 60, t0, 120, t0 + 600, nullopt},
      {"unchanged", 60, t0, 60, t0 + 600, nullopt},
      {"same second: rate 0", 120, t0, 60, t0, nullopt},
      {"2.5 rounds away from zero", 9, t0, 5, t0 + 2, 3},
      {"already at zero", 30, t0, 0, t0 + 30, 0},
      // The elapsed time is an unsigned 32-bit difference, so a wrapped clock still counts 11 s.
      {"wrapped seconds", 22, 4294967290u, 11, 5, 11},
      // A tiny negative rate would give more seconds than 32 bits hold.
      {"capped", 4294967295u, 0, 4294967294u, 4294967295u, 4294967295u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(estimateLagTimeToZero(c.prior, {c.prior_t, 7}, c.current, {c.current_t, 0}), c.want);
  }
}

TEST_F(LagComputation, LagTimesAndZeroLagReadTheStatistics) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  statistics::Stats& stats = *td_->Stats;
  // Nothing applied yet: every lag unknown; zero lag has no DDL lag without a DDL time.
  EXPECT_EQ(td_->lagTimes(bson::Timestamp{130, 0}), (Lag{nullopt, nullopt, nullopt}));
  EXPECT_EQ(td_->zeroLag(), (Lag{0, 0, nullopt}));

  stats.InitLastAppliedCrudTs(2, bson::Timestamp{100, 0});
  stats.SetLastAppliedCrudTs(ctx_, 1, bson::Timestamp{110, 0});
  EXPECT_EQ(td_->lagTimes(bson::Timestamp{130, 0}), (Lag{30, 30, nullopt}));
  stats.SetLastAppliedDDLTs(ctx_, bson::Timestamp{90, 4});
  // Overall against the earlier of the CRUD minimum and the DDL time.
  EXPECT_EQ(td_->lagTimes(bson::Timestamp{130, 0}), (Lag{40, 30, 40}));
  EXPECT_EQ(td_->lagTimes(nullopt), (Lag{nullopt, nullopt, nullopt}));
  EXPECT_EQ(td_->zeroLag(), (Lag{0, 0, 0}));

  // The overall lag now needs the source's last operation time, known only once initialized.
  td_->LastOpFetchingService = lastop::NewService(coordinator_fixture::QuickRetries(), nullptr);
  td_->LastOpFetchingService->SetLastOpTime(bson::Timestamp{150, 0});
  EXPECT_EQ(td_->overallLagTime(ctx_), nullopt);
  td_->SetInitializedForTest(true);
  EXPECT_EQ(td_->overallLagTime(ctx_), 60u);
  EXPECT_EQ(overallLagFrom(bson::Timestamp{150, 0}, nullptr), nullopt);
}

TEST_F(LagComputation, PhaseAndStageGaugesReportTheCachedValues) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  td_->registerPhaseAndStateGauges(ctx_);
  td_->registerPhaseAndStateGauges(ctx_);  // once per coordinator

  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  const metricsdk::Metrics* phase = FindMetric(rm, "tandry_phase");
  const metricsdk::Metrics* stage = FindMetric(rm, "tandry_cea_stage");
  ASSERT_NE(phase, nullptr);
  ASSERT_NE(stage, nullptr);
  ASSERT_EQ(phase->points.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(phase->points[0].value), 1);
  EXPECT_EQ(AttributeOf(phase->points[0], "phase"), "");
  ASSERT_EQ(stage->points.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(stage->points[0].value), 0);

  // The values the progress document caches (its tests build the document itself).
  struct Case {
    std::optional<std::string> stage;
    int64_t value;
  };
  for (const Case& c : {Case{"steady state", 2}, Case{"collection copy drain", 1}, Case{"other", 0},
                        Case{nullopt, 0}}) {
    EXPECT_EQ(ceaStageMetricValue(c.stage), c.value) << c.stage.value_or("<none>");
  }
}

TEST_F(LagComputation, OneHostLoadRegistrationAfterThreeLaunches) {
  ASSERT_NO_FATAL_FAILURE(MakeTandry("quarrodb://a:1/", "quarrodb://b:2/"));
  td_->ReplicateForTest = [](const tdcontext::C&) -> LabeledError { return nullptr; };
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  for (int i = 0; i < 3; ++i) {
    td_->launchReplicationRoutines(ctx_);
    WaitForTasks();
  }
  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  // One callback: one one-second CPU sample per collection, not one per launch.
  EXPECT_EQ(lines_->WithMessage("Current CPU usage on host system.").size(), 1u);
  EXPECT_EQ(lines_->WithMessage("Current memory usage on host system.").size(), 1u);
  for (const char* name : {"tandry_host_cpu_usage", "tandry_host_memory_percent_used"}) {
    const metricsdk::Metrics* m = FindMetric(rm, name);
    ASSERT_NE(m, nullptr) << name;
    EXPECT_EQ(m->unit, "%");
    ASSERT_EQ(m->points.size(), 1u);
    const int64_t pct = std::get<int64_t>(m->points[0].value);
    EXPECT_GE(pct, 0);
    EXPECT_LE(pct, 100);
  }

  // Gone with the coordinator.
  td_.reset();
  metricsdk::ResourceMetrics after;
  ASSERT_FALSE(reader->Collect(&after));
  EXPECT_EQ(FindMetric(after, "tandry_host_cpu_usage"), nullptr);
}

TEST_F(LagComputation, ReplicationInstrumentsAreMadeWithTheirUnitsAndBuckets) {
  std::shared_ptr<metricsdk::Reader> reader = metricsdk::GlobalMeterProvider().NewReader();
  const replicationMetrics m = createReplicationMetrics(ctx_);
  m.overallLagGauge.Record(5);
  m.srcPingLatencyMs.Record(30);
  m.dstUnavailableCount.Add(1);
  metricsdk::ResourceMetrics rm;
  ASSERT_FALSE(reader->Collect(&rm));
  const metricsdk::Metrics* lag = FindMetric(rm, "tandry_overall_lag_seconds");
  ASSERT_NE(lag, nullptr);
  EXPECT_EQ(lag->unit, "s");
  const metricsdk::Metrics* ping = FindMetric(rm, "tandry_src_ping_latency");
  ASSERT_NE(ping, nullptr);
  EXPECT_EQ(ping->unit, "ms");
  ASSERT_EQ(ping->histogram_points.size(), 1u);
  EXPECT_EQ(ping->histogram_points[0].bounds, (std::vector<double>{25, 100, 250, 500, 1000}));
  EXPECT_NE(FindMetric(rm, "tandry_dst_unavailable"), nullptr);
}

}  // namespace lag_test
}  // namespace tandry
