// The cost of a counter Add with the process-wide attributes and one extra (clientType), as the
// verifier records for each change event, beside the same Add with an attribute set built once:
// the merge into the process-wide pair must cost little against the measurement itself.

#include <memory>

#include "bench/rate_report.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdotel/instruments.h"

namespace {

using namespace tandry;

constexpr int kAddsPerPass = 1000;

struct Fixture {
  Fixture() {
    tdotel::SetOTelGlobalAttributes("3f1c2a4e-0c1d-4a5b-9e8f-7a6b5c4d3e2f", "instance-1");
    counter = tdotel::Int64Counter(shared::logger::Logger(), "tandry_events_verified");
    prebuilt = tdotel::WithGlobalAttributes({metricsdk::String("clientType", "source")}).ToSet();
  }
  // Two readers, as the process has: the scrape page's and the metrics log's.
  std::shared_ptr<metricsdk::Reader> scrape = metricsdk::GlobalMeterProvider().NewReader();
  std::shared_ptr<metricsdk::Reader> file =
      metricsdk::GlobalMeterProvider().NewReader({.default_histogram_boundaries = false});
  metricsdk::Int64Counter counter;
  metricsdk::AttributeSet prebuilt;
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void AddWithGlobalAttributes() {
  const metricsdk::Int64Counter& counter = F().counter;
  for (int i = 0; i < kAddsPerPass; ++i) {
    counter.Add(1, tdotel::WithGlobalAttributes({metricsdk::String("clientType", "source")}));
  }
}

void AddWithPrebuiltSet() {
  const metricsdk::Int64Counter& counter = F().counter;
  const metricsdk::AttributeSet& attrs = F().prebuilt;
  for (int i = 0; i < kAddsPerPass; ++i) counter.Add(1, attrs);
}

}  // namespace

int main(int argc, char** argv) {
  (void)F();
  const std::vector<tandry_bench::RoundCase> cases = {
      {"BM_AddWithGlobalAttributes", AddWithGlobalAttributes, kAddsPerPass},
      {"BM_AddWithPrebuiltSet", AddWithPrebuiltSet, kAddsPerPass}};
  const std::vector<tandry_bench::RateComparison> pairs = {
      {"BM_AddWithGlobalAttributes", "BM_AddWithPrebuiltSet"}};
  return tandry_bench::RunWithRoundReport(argc, argv, cases, pairs,
                                          tandry_bench::RateUnit::kItemsPerSecond);
}
