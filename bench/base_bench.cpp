// Costs of the base error values that every layer creates and inspects.

#include <benchmark/benchmark.h>

#include "base/error.h"

namespace {

const base::Error kSentinel = base::New("sentinel");

void BM_WrapAndIs(benchmark::State& state) {
  for (auto _ : state) {
    base::Error err = base::Wrap(base::Wrap(kSentinel, "inner"), "outer");
    benchmark::DoNotOptimize(base::Is(err, kSentinel));
  }
}
BENCHMARK(BM_WrapAndIs);

}  // namespace
