// Costs of the base values that every layer creates and inspects: errors, and a deadline armed
// and stopped a moment later (`BM_ArmAndStopDeadline`, on 1 thread as the reference for 16 threads
// at once, where a timer store behind one lock would make each thread wait its turn; a command's
// operation timeout arms none unless something waits on it, base/deadline_on_demand.h).

#include <benchmark/benchmark.h>

#include <chrono>

#include "base/context.h"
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

void BM_ArmAndStopDeadline(benchmark::State& state) {
  const base::Context parent;
  for (auto _ : state) {
    base::CancelableContext ctx = base::WithTimeout(parent, std::chrono::seconds(30));
    benchmark::DoNotOptimize(ctx.ctx.Err());
    ctx.cancel();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ArmAndStopDeadline)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace
