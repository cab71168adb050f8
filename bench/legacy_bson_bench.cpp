// The structural check of the older BSON library kept for the set container, beside the current
// library's check over the same 16 MiB sample batch of 1 KiB documents in the same run. The older
// library is only reached through the set container, so half the current rate is the target.
//
// The batch is the sample batch of bench/sample_batch.h.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "legacybson/bsoncore/document.h"
#include "quarro-driver/bsoncore/document.h"

namespace {

constexpr size_t kBatchBytes = 16u << 20;

const std::vector<uint8_t>& Batch() {
  static const std::vector<uint8_t> batch = tandry_bench::MakeSampleBatch(kBatchBytes);
  return batch;
}

// Calls f with the bytes of each document of the batch.
template <class F>
void ForEachDocument(std::span<const uint8_t> batch, F&& f) {
  size_t offset = 0;
  while (offset < batch.size()) {
    int32_t length = 0;
    std::memcpy(&length, batch.data() + offset, 4);
    f(batch.subspan(offset, static_cast<size_t>(length)));
    offset += static_cast<size_t>(length);
  }
}

template <class Document>
void RunValidate(benchmark::State& state) {
  const std::vector<uint8_t>& batch = Batch();
  for (auto _ : state) {
    size_t failures = 0;
    ForEachDocument(batch, [&](std::span<const uint8_t> bytes) {
      failures += Document(bytes).Validate() != nullptr;
    });
    if (failures != 0) state.SkipWithError("the batch did not validate");
    benchmark::DoNotOptimize(failures);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(batch.size()));
}

void BM_LegacyValidate(benchmark::State& state) {
  RunValidate<legacybson::bsoncore::Document>(state);
}
BENCHMARK(BM_LegacyValidate);

void BM_CurrentValidate(benchmark::State& state) { RunValidate<quarro::bsoncore::Document>(state); }
BENCHMARK(BM_CurrentValidate);

}  // namespace

int main(int argc, char** argv) {
  return tandry_bench::RunWithRateReport(argc, argv, {{"BM_LegacyValidate", "BM_CurrentValidate"}},
                                         tandry_bench::RateUnit::kGBPerSecond);
}
