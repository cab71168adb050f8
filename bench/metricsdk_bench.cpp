// The cost of recording a measurement (the hot path every component pays) and of encoding a
// collection as Prometheus text (paid every 30 seconds and per scrape).

#include <benchmark/benchmark.h>

#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/metricsdk/prometheus_text.h"

namespace tandry::metricsdk {
namespace {

const AttributeSet kAttrs{String("tandry.id", "instance-1"),
                          String("tandry.session_uuid", "3f1c2a4e-0c1d-4a5b-9e8f-7a6b5c4d3e2f"),
                          String("clientType", "source")};

struct Fixture {
  MeterProvider provider;
  std::shared_ptr<Reader> prometheus = provider.NewReader();
  std::shared_ptr<Reader> file = provider.NewReader({.default_histogram_boundaries = false});
  Meter meter = provider.GetMeter("tandry");
};

void BM_CounterAdd(benchmark::State& state) {
  Fixture f;
  auto counter = f.meter.Int64Counter("tandry_events_applied");
  for (auto _ : state) counter.Add(1, kAttrs);
}
BENCHMARK(BM_CounterAdd)->Threads(1)->Threads(4);

void BM_HistogramRecord(benchmark::State& state) {
  Fixture f;
  auto hist = f.meter.Float64Histogram("tandry_batch_seconds",
                                       {.bucket_boundaries = {0.01, 0.1, 1, 10, 100}});
  double v = 0;
  for (auto _ : state) hist.Record(v += 0.37, kAttrs);
}
BENCHMARK(BM_HistogramRecord);

// 50 instruments with 20 attribute sets each, collected and encoded.
void BM_CollectAndEncode(benchmark::State& state) {
  Fixture f;
  for (int i = 0; i < 50; ++i) {
    auto counter = f.meter.Int64Counter("tandry_metric_" + std::to_string(i));
    for (int j = 0; j < 20; ++j) counter.Add(j, AttributeSet({Int64("shard", j)}));
  }
  for (auto _ : state) {
    ResourceMetrics rm;
    (void)f.file->Collect(&rm);
    benchmark::DoNotOptimize(EncodePrometheusText(rm, {.with_timestamps = true}));
  }
}
BENCHMARK(BM_CollectAndEncode);

}  // namespace
}  // namespace tandry::metricsdk
