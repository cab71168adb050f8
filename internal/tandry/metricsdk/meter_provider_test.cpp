/*
 * Checks the meter provider by recording on instruments and comparing the snapshots that a reader
 * collects. The fixture attaches a reader before a test body runs, because measurements made while
 * no reader is attached are not kept. Time comes from a manual clock that moves only when a test
 * advances it, so start and collection times can be compared exactly. Sums are cumulative, so
 * several collections in one test build on each other, and each one also runs the callbacks
 * registered at that moment.
 */
#include "internal/tandry/metricsdk/meter_provider.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include "base/manual_clock.h"

namespace tandry::metricsdk {
namespace meter_provider_test {

using namespace std::chrono_literals;

// Member order matters: provider_ is built on clock_, and reader_ and meter_ come from provider_,
// so each is declared after what it needs and destroyed before it.
class MeterProviderTest : public ::testing::Test {
 protected:
  // Collects with reader (the fixture's own when null) and returns the named metric.
  Metrics Collect(const std::string& name, Reader* reader = nullptr) {
    // Each call is a complete collection, whatever name is asked for: it runs the registered
    // callbacks again and overwrites last_error_. Tests that count callback runs must count calls
    // of this helper.
    ResourceMetrics rm;
    last_error_ = (reader ? reader : reader_.get())->Collect(&rm);
    for (const ScopeMetrics& scope : rm.scopes) {
      for (const Metrics& m : scope.metrics) {
        if (m.name == name) return m;
      }
    }
    // The failure is not fatal, so the caller goes on with an empty Metrics; at(0) on its points
    // then throws instead of reading past the end.
    ADD_FAILURE() << "no metric " << name;
    return {};
  }

  // The result points into m, so a temporary m is good only until the end of the full expression.
  // Null means that no point has exactly this attribute set.
  static const NumberDataPoint* Point(const Metrics& m, const AttributeSet& attrs) {
    for (const NumberDataPoint& p : m.points) {
      if (p.attributes == attrs) return &p;
    }
    return nullptr;
  }

  base::ManualClock clock_;
  MeterProvider provider_{clock_};
  std::shared_ptr<Reader> reader_ = provider_.NewReader();
  Meter meter_ = provider_.GetMeter("tandry");
  base::Error last_error_;
};

InstrumentOptions Options(std::string unit, std::string description,
                          std::vector<double> bounds = {}) {
  InstrumentOptions opts;
  opts.unit = std::move(unit);
  opts.description = std::move(description);
  opts.bucket_boundaries = std::move(bounds);
  return opts;
}

// Both sets share one key, so their values decide the order: "destination" sorts before "source",
// which puts kDest first in collected points.
const AttributeSet kSource{String("clientType", "source")};
const AttributeSet kDest{String("clientType", "destination")};

TEST_F(MeterProviderTest, SumsAndGaugesAggregatePerAttributeSet) {
  auto counter = meter_.Int64Counter("tandry_events", Options("{event}", "d"));
  auto updown = meter_.Float64UpDownCounter("tandry_inflight");
  auto gauge = meter_.Int64Gauge("tandry_phase");
  // kSource ends at 2 + 3 = 5 and kDest at 7; had the -5 below been applied, kSource would read 0.
  counter.Add(2, kSource);
  counter.Add(3, kSource);
  counter.Add(7, kDest);
  counter.Add(-5, kSource);  // a counter never goes down: dropped
  updown.Add(1.5, kSource);
  updown.Add(-4, kSource);
  // A gauge keeps the last value, so kSource reads 1 and not 3 or 4. Recording without attributes
  // makes a separate point under the empty set, hence two points.
  gauge.Record(3, kSource);
  gauge.Record(1, kSource);
  gauge.Record(9);

  // The clock has not moved since the fixture attached its reader, so this is also the start time
  // of the series.
  const base::Time start = clock_.Now();
  clock_.Advance(10s);
  const Metrics c = Collect("tandry_events");
  EXPECT_EQ(c.data_kind, DataKind::kSum);
  EXPECT_TRUE(c.is_monotonic);
  EXPECT_EQ(c.unit, "{event}");
  EXPECT_EQ(c.description, "d");
  ASSERT_EQ(c.points.size(), 2u);
  // Points come ordered by attribute set.
  EXPECT_EQ(c.points[0].attributes, kDest);
  EXPECT_EQ(std::get<int64_t>(c.points[0].value), 7);
  EXPECT_EQ(std::get<int64_t>(c.points[1].value), 5);
  EXPECT_EQ(c.points[1].start_time, start);
  EXPECT_EQ(c.points[1].time, start.Add(10s));

  const Metrics u = Collect("tandry_inflight");
  EXPECT_FALSE(u.is_monotonic);
  ASSERT_NE(Point(u, kSource), nullptr);
  EXPECT_EQ(std::get<double>(Point(u, kSource)->value), -2.5);

  const Metrics g = Collect("tandry_phase");
  EXPECT_EQ(g.data_kind, DataKind::kGauge);
  ASSERT_EQ(g.points.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(Point(g, kSource)->value), 1);
  EXPECT_EQ(std::get<int64_t>(Point(g, {})->value), 9);

  // Cumulative: a later collection still holds the totals.
  counter.Add(1, kDest);
  EXPECT_EQ(std::get<int64_t>(Point(Collect("tandry_events"), kDest)->value), 8);
}

TEST_F(MeterProviderTest, AMergedViewRecordsIntoTheSeriesOfTheEqualSet) {
  // side spells out in one flat set what base merged with clientType=source should equal; the test
  // passes only if both forms reach the same series.
  const AttributeSet base({String("tandry.id", "a"), String("tandry.session_uuid", "u")});
  const AttributeSet side({String("clientType", "source"), String("tandry.id", "a"),
                           String("tandry.session_uuid", "u")});
  auto counter = meter_.Int64Counter("tandry_events");
  auto hist = meter_.Int64Histogram("tandry_sizes", {.bucket_boundaries = {10}});
  auto gauge = meter_.Int64ObservableGauge("tandry_phase");
  Registration reg = meter_.RegisterCallback(
      [&](Observer& o) {
        o.ObserveInt64(gauge, 1, MeasurementAttributes(base, {String("phase", "copy")}));
        return base::Error();
      },
      {gauge});
  // The amounts are powers of two, so a total shows which calls reached it: side must hold 1 + 2 +
  // 4 = 7 and base alone 8.
  counter.Add(1, MeasurementAttributes(base, {String("clientType", "source")}));  // new series
  counter.Add(2, side);
  counter.Add(4, MeasurementAttributes(base, {String("clientType", "source")}));
  counter.Add(8, MeasurementAttributes(base));
  hist.Record(3, MeasurementAttributes(base, {String("clientType", "source")}));

  const Metrics m = Collect("tandry_events");
  ASSERT_EQ(m.points.size(), 2u);
  ASSERT_NE(Point(m, side), nullptr);
  EXPECT_EQ(std::get<int64_t>(Point(m, side)->value), 7);
  ASSERT_NE(Point(m, base), nullptr);
  EXPECT_EQ(std::get<int64_t>(Point(m, base)->value), 8);
  EXPECT_EQ(Collect("tandry_sizes").histogram_points.at(0).attributes, side);
  EXPECT_EQ(Collect("tandry_phase").points.at(0).attributes.ToString(),
            "phase=copy,tandry.id=a,tandry.session_uuid=u");
  // The callback captures gauge and base by reference, so it is taken off before they leave scope.
  reg.Unregister();
}

TEST_F(MeterProviderTest, IntegerSumsSaturateInsteadOfWrapping) {
  auto updown = meter_.Int64UpDownCounter("tandry_big");
  // One more than this maximum has no int64 value, and plain signed addition would be undefined
  // behaviour; the sum must stay at the maximum.
  updown.Add(std::numeric_limits<int64_t>::max());
  updown.Add(1);
  EXPECT_EQ(std::get<int64_t>(Collect("tandry_big").points.at(0).value),
            std::numeric_limits<int64_t>::max());
}

// Feeds the same runs to two histograms with equal bounds, one through RecordTimes and one through
// a loop of Record, and requires every field but the times and bounds to agree.
TEST_F(MeterProviderTest, RecordTimesIsThatManyRecordsOfOneValue) {
  struct Case {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> runs;  // value, times
  };
  // Half the maximum, rounded down: two of these add up to the maximum less one, so the third
  // record of the run is the one that saturates.
  const int64_t big = std::numeric_limits<int64_t>::max() / 2;
  // With bounds 1 and 10 the first case fills the buckets with 1, 6 and 5: the 0, then four 3s and
  // two 10s, then five 11s. In the second case a run of none must leave max at 2, not 7.
  const Case cases[] = {
      {"runs in several buckets, one on a boundary", {{3, 4}, {10, 2}, {11, 5}, {0, 1}}},
      {"a run of none records nothing", {{7, 0}, {2, 3}}},
      {"an integer sum saturates as one Record at a time does", {{big, 3}}},
  };
  // Numbers the names, because asking again for a name and kind returns the existing instrument
  // and the cases would then add up. Only the second name advances n, so both names of a case
  // carry the same number.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at_once = "tandry_at_once_" + std::to_string(n);
    const std::string one_by_one = "tandry_one_by_one_" + std::to_string(n++);
    auto a = meter_.Int64Histogram(at_once, {.bucket_boundaries = {1, 10}});
    auto b = meter_.Int64Histogram(one_by_one, {.bucket_boundaries = {1, 10}});
    // Gives each histogram a second series beside the one without attributes, so both ways of
    // passing attributes are compared.
    const MeasurementAttributes side(kSource, {String("side", "x")});
    for (const auto& [value, times] : c.runs) {
      a.RecordTimes(value, times);
      a.RecordTimes(value, times, side);
      for (uint64_t i = 0; i < times; ++i) {
        b.Record(value);
        b.Record(value, side);
      }
    }
    const Metrics ma = Collect(at_once);
    const Metrics mb = Collect(one_by_one);
    ASSERT_EQ(ma.histogram_points.size(), 2u);
    ASSERT_EQ(mb.histogram_points.size(), 2u);
    // Points are ordered by attribute set, so the same index means the same series in both
    // snapshots.
    for (size_t i = 0; i < 2; ++i) {
      const HistogramDataPoint& pa = ma.histogram_points[i];
      const HistogramDataPoint& pb = mb.histogram_points[i];
      EXPECT_EQ(pa.attributes, pb.attributes);
      EXPECT_EQ(pa.count, pb.count);
      EXPECT_EQ(pa.bucket_counts, pb.bucket_counts);
      EXPECT_EQ(pa.sum, pb.sum);
      EXPECT_EQ(pa.min, pb.min);
      EXPECT_EQ(pa.max, pb.max);
    }
  }
}

TEST_F(MeterProviderTest, HistogramValueOnABoundaryFallsInThatBucket) {
  auto hist = meter_.Int64Histogram("tandry_ping", Options("", "", {25, 100, 250, 500, 1000}));
  // Upper bounds are inclusive: 20 and 25 fall in the first bucket, 26 and 100 in the second, none
  // in (100, 250], then 300, 1000 and 1001 in one bucket each. The last is above every bound,
  // which is why five bounds give six counts.
  for (int64_t v : {20, 25, 26, 100, 300, 1000, 1001}) hist.Record(v);
  const Metrics m = Collect("tandry_ping");
  ASSERT_EQ(m.histogram_points.size(), 1u);
  const HistogramDataPoint& p = m.histogram_points[0];
  EXPECT_EQ(p.bounds, (std::vector<double>{25, 100, 250, 500, 1000}));
  EXPECT_EQ(p.bucket_counts, (std::vector<uint64_t>{2, 2, 0, 1, 1, 1}));
  EXPECT_EQ(p.count, 7u);
  EXPECT_EQ(std::get<int64_t>(p.sum), 2472);
  EXPECT_EQ(std::get<int64_t>(*p.min), 20);
  EXPECT_EQ(std::get<int64_t>(*p.max), 1001);
}

TEST_F(MeterProviderTest, EachReaderChoosesBoundariesForAHistogramThatDeclaresNone) {
  // Both readers are attached before anything is recorded, so one Record feeds both, and each
  // aggregates it under its own configuration.
  auto single = provider_.NewReader({.default_histogram_boundaries = false});
  auto hist = meter_.Float64Histogram("tandry_batch");
  hist.Record(7.5);
  hist.Record(std::numeric_limits<double>::quiet_NaN());  // dropped
  const Metrics with_defaults = Collect("tandry_batch");
  EXPECT_EQ(with_defaults.histogram_points.at(0).bounds, kDefaultHistogramBoundaries);
  EXPECT_EQ(with_defaults.histogram_points.at(0).bucket_counts.at(2), 1u);  // (5, 10]

  const Metrics one_bucket = Collect("tandry_batch", single.get());
  const HistogramDataPoint& p = one_bucket.histogram_points.at(0);
  EXPECT_TRUE(p.bounds.empty());
  EXPECT_EQ(p.bucket_counts, std::vector<uint64_t>{1});
  // A NaN that had been added would make the sum NaN, so this equality also shows that it was
  // dropped.
  EXPECT_EQ(std::get<double>(p.sum), 7.5);
}

TEST_F(MeterProviderTest, InvalidBoundariesAreRepairedAndReported) {
  base::Error err;
  // An error does not mean an unusable instrument: the bounds are put in order, the repeated 5 is
  // kept once and the NaN is left out, which gives {5, 10}.
  auto hist = meter_.Float64Histogram(
      "tandry_bad", Options("", "", {10, 5, 5, std::numeric_limits<double>::quiet_NaN()}), &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "invalid histogram boundaries for tandry_bad: they must be finite and strictly "
            "ascending");
  hist.Record(6);
  const Metrics m = Collect("tandry_bad");
  const HistogramDataPoint& p = m.histogram_points.at(0);
  EXPECT_EQ(p.bounds, (std::vector<double>{5, 10}));
  EXPECT_EQ(p.bucket_counts, (std::vector<uint64_t>{0, 1, 0}));
}

TEST_F(MeterProviderTest, NamesAreValidatedAndDuplicatesShareOneInstrument) {
  struct Case {
    const char* name;
    bool valid;
  };
  // A name must start with a letter; digits, '_', '.', '-' and '/' are accepted after it, while a
  // space or a byte outside ASCII is refused.
  const Case cases[] = {{"tandry_ok", true},      {"verifier.a-b/c_1", true}, {"", false},
                        {"1tandry", false},       {"_tandry", false},         {"tandry ok", false},
                        {"tandry\xc3\xa9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err;
    auto counter = meter_.Int64Counter(c.name, {}, &err);
    EXPECT_EQ(!err, c.valid);
    EXPECT_NE(counter.core(), nullptr);  // an instrument is returned all the same
  }
  // Names are matched without regard to case, but the kind is part of the identity: an up-down
  // counter of the same name gets a core of its own.
  auto a = meter_.Int64Counter("tandry_dup");
  auto b = meter_.Int64Counter("TANDRY_DUP");
  auto other_kind = meter_.Int64UpDownCounter("tandry_dup");
  EXPECT_EQ(a.core(), b.core());
  EXPECT_NE(a.core(), other_kind.core());
}

TEST_F(MeterProviderTest, InstrumentsRecordOnlyOnceAReaderIsAttached) {
  // Uses a provider of its own, since the fixture's already has a reader.
  base::ManualClock clock;
  MeterProvider provider(clock);
  auto counter = provider.GetMeter("tandry").Int64Counter("tandry_early");
  counter.Add(5);  // no reader yet: not kept
  // Separates the making of the instrument from the attaching of the reader by a minute, so the
  // start time checked below can only be the later one.
  clock.Advance(1min);
  auto reader = provider.NewReader();
  counter.Add(2);
  const Metrics m = Collect("tandry_early", reader.get());
  ASSERT_EQ(m.points.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(m.points[0].value), 2);
  EXPECT_EQ(m.points[0].start_time, clock.Now());

  reader->Shutdown();
  ResourceMetrics rm;
  EXPECT_EQ(reader->Collect(&rm), ErrReaderShutdown);
}

TEST_F(MeterProviderTest, ObservableCallbacksRunAtEveryCollection) {
  auto gauge = meter_.Int64ObservableGauge("tandry_lag");
  auto counter = meter_.Float64ObservableCounter("tandry_bytes");
  auto stray = meter_.Int64ObservableGauge("tandry_stray");
  // Counts callback runs. The first observes under kSource and later ones under kDest, so the set
  // seen in a collection tells whether an earlier observation was kept.
  int calls = 0;
  int64_t lag = 40;
  base::Error err;
  Registration reg = meter_.RegisterCallback(
      [&](Observer& o) {
        ++calls;
        o.ObserveInt64(gauge, lag, calls == 1 ? kSource : kDest);
        o.ObserveFloat64(counter, 1.5);
        o.ObserveFloat64(counter, 2.0);  // observations of one collection add up
        return base::Error();
      },
      {gauge, counter}, &err);
  ASSERT_FALSE(err);
  EXPECT_EQ(calls, 0);

  Metrics g = Collect("tandry_lag");
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(g.points.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(Point(g, kSource)->value), 40);
  // This is the second run of the callback. It gives 1.5 + 2.0 = 3.5 again and not 7, because
  // observations add up within a collection but not across collections.
  EXPECT_EQ(std::get<double>(Collect("tandry_bytes").points.at(0).value), 3.5);

  // A set not observed again is gone; the total of a counter is what the callback says.
  lag = 7;
  g = Collect("tandry_lag");
  ASSERT_EQ(g.points.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(Point(g, kDest)->value), 7);
  EXPECT_EQ(std::get<double>(Collect("tandry_bytes").points.at(0).value), 3.5);

  reg.Unregister();
  const int before = calls;
  // The instrument outlives its callback: the metric is still listed, only without points, or
  // Collect would report a failure.
  EXPECT_TRUE(Collect("tandry_lag").points.empty());
  EXPECT_EQ(calls, before);

  // Observing an instrument the callback was not registered for, and a failing callback.
  const base::Error boom = base::New("boom");
  // Registered for gauge alone, so observing stray must yield no point. The callback also fails,
  // and that one collection has to report both errors.
  Registration bad = meter_.RegisterCallback(
      [&](Observer& o) {
        o.ObserveInt64(stray, 1);
        return boom;
      },
      {gauge}, &err);
  ASSERT_FALSE(err);
  EXPECT_TRUE(Collect("tandry_stray").points.empty());
  EXPECT_TRUE(base::Is(last_error_, boom));
  EXPECT_TRUE(base::Is(last_error_, ErrUnregisteredObserver));
  bad.Unregister();
}

TEST_F(MeterProviderTest, RegisterCallbackRefusesWhatCannotBeObserved) {
  auto sync = meter_.Int64Counter("tandry_sync");
  // Three refusals: no instruments at all, an instrument that is recorded directly and not
  // observed, and an empty handle.
  const std::vector<std::vector<internal_metricsdk::InstrumentHandle>> cases = {
      {}, {sync}, {internal_metricsdk::InstrumentHandle()}};
  for (const auto& instruments : cases) {
    SCOPED_TRACE(instruments.size());
    base::Error err;
    Registration reg =
        meter_.RegisterCallback([](Observer&) { return base::Error(); }, instruments, &err);
    EXPECT_TRUE(err);
    reg.Unregister();  // harmless on a refused registration
  }
}

TEST_F(MeterProviderTest, ConcurrentRecordingLosesNothing) {
  auto counter = meter_.Int64Counter("tandry_concurrent");
  auto hist = meter_.Float64Histogram("tandry_concurrent_hist", Options("", "", {1}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; the rest is captured by reference and
    // stays alive until the joins below.
    threads.emplace_back([&, t] {
      // Four threads share two series, so two threads contend for each, and each series must end
      // at 2 × 1000 = 2000.
      const AttributeSet attrs{Int64("t", t % 2)};
      for (int i = 0; i < 1000; ++i) {
        counter.Add(1, attrs);
        hist.Record(0.5, attrs);
      }
    });
  }
  // Collections running beside the writers see consistent, growing totals.
  for (int i = 0; i < 20; ++i) (void)Collect("tandry_concurrent");
  // The exact totals hold only once every writer has finished, so the joins come before the last
  // collections.
  for (auto& th : threads) th.join();
  const Metrics m = Collect("tandry_concurrent");
  ASSERT_EQ(m.points.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(m.points[0].value), 2000);
  EXPECT_EQ(std::get<int64_t>(m.points[1].value), 2000);
  EXPECT_EQ(Collect("tandry_concurrent_hist").histogram_points.at(0).count, 2000u);
}

// Compares addresses, so two equal but distinct providers would not pass.
TEST(GlobalMeterProvider, IsOneProcessWideProvider) {
  EXPECT_EQ(&GlobalMeterProvider(), &GlobalMeterProvider());
}

}  // namespace meter_provider_test
}  // namespace tandry::metricsdk
