// What keying a document costs: ExtractDocumentKey over the 1 KiB documents of the sample batch,
// with the pattern {a: 1} (a field the documents lack, so the key is the _id alone, found after a
// miss) and with the empty pattern (an unsharded collection: the _id alone), beside a raw lookup
// of _id in the same documents, which is the least any key extraction must read. The verifier
// keys every document it hashes, so the extraction must stay near that lookup and allocate
// nothing but the key's own bytes; the allocations per key are counted by a replaced global
// operator new and printed after the table.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/dockeys/dockeys.h"
#include "quarro-go/shardkeys/pattern.h"

namespace {

namespace bc = quarro::bsoncore;
using quarrogo::shardkeys::Pattern;

constexpr size_t kBatchBytes = 16u << 20;

const std::vector<uint8_t>& Batch() {
  static const auto* batch = new std::vector<uint8_t>(tandry_bench::MakeSampleBatch(kBatchBytes));
  return *batch;
}

// The documents split once, as a reply's batch is split before its documents are keyed.
const std::vector<bc::Document>& Documents() {
  static const auto* docs = [] {
    auto* out = new std::vector<bc::Document>();
    tandry_bench::ForEachSampleDocument(Batch(), [&](bc::Document doc) { out->push_back(doc); });
    return out;
  }();
  return *docs;
}

Pattern MakePattern(bool with_field) {
  if (!with_field) return Pattern();
  std::vector<uint8_t> key;
  const int32_t start = bc::AppendDocumentStart(key);
  bc::AppendInt32Element(key, "a", 1);
  if (bc::AppendDocumentEnd(key, start)) std::abort();
  auto p = Pattern::FromRaw(std::move(key));
  if (!p) std::abort();
  return *std::move(p);
}

const Pattern& FieldPattern() {
  static const auto* p = new Pattern(MakePattern(true));
  return *p;
}
const Pattern& EmptyPattern() {
  static const auto* p = new Pattern(MakePattern(false));
  return *p;
}

void RawIdLookupPass() {
  size_t found = 0;
  for (const bc::Document& doc : Documents()) found += doc.Lookup("_id").type != bc::Type{};
  if (found != Documents().size()) std::abort();
  benchmark::DoNotOptimize(found);
}

template <const Pattern& (*kPattern)()>
void ExtractPass() {
  size_t key_bytes = 0;
  for (const bc::Document& doc : Documents()) {
    auto key = quarrogo::dockeys::ExtractDocumentKey(kPattern(), doc);
    if (!key) std::abort();
    key_bytes += key->size();
  }
  benchmark::DoNotOptimize(key_bytes);
}

void SetRate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Batch().size()));
}

void BM_RawIdLookup(benchmark::State& state) {
  for (auto _ : state) RawIdLookupPass();
  SetRate(state);
}
BENCHMARK(BM_RawIdLookup)->Unit(benchmark::kMillisecond);

void BM_ExtractDocumentKey(benchmark::State& state) {
  const bool with_field = state.range(0) != 0;
  for (auto _ : state) {
    if (with_field) {
      ExtractPass<FieldPattern>();
    } else {
      ExtractPass<EmptyPattern>();
    }
  }
  SetRate(state);
}
BENCHMARK(BM_ExtractDocumentKey)
    ->ArgName("pattern_a")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond);

// Heap allocations per extracted key, over one pass of the batch.
template <const Pattern& (*kPattern)()>
double AllocationsPerKey() {
  const size_t before = tandry_bench::AllocationCount();
  ExtractPass<kPattern>();
  const size_t used = tandry_bench::AllocationCount() - before;
  return static_cast<double>(used) / static_cast<double>(Documents().size());
}

}  // namespace

int main(int argc, char** argv) {
  (void)Documents();
  (void)FieldPattern();
  (void)EmptyPattern();
  const double bytes = static_cast<double>(Batch().size());
  std::printf("sample batch: %zu documents, %zu bytes\n", Documents().size(), Batch().size());
  std::printf("allocations per key: pattern {a: 1} %.2f, empty pattern %.2f\n",
              AllocationsPerKey<FieldPattern>(), AllocationsPerKey<EmptyPattern>());
  return tandry_bench::RunWithRoundReport(
      argc, argv,
      {{"BM_RawIdLookup", RawIdLookupPass, bytes},
       {"BM_ExtractDocumentKey/pattern_a:1", ExtractPass<FieldPattern>, bytes},
       {"BM_ExtractDocumentKey/pattern_a:0", ExtractPass<EmptyPattern>, bytes}},
      {{"BM_ExtractDocumentKey/pattern_a:1", "BM_RawIdLookup"},
       {"BM_ExtractDocumentKey/pattern_a:0", "BM_RawIdLookup"}},
      tandry_bench::RateUnit::kGBPerSecond);
}
