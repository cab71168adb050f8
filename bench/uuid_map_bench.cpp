// The UUID map's lookups, which every copied batch and applied change event makes, beside a
// plain std::unordered_map from UUID to entry pointer filled once and read without any
// synchronisation (the fastest a map can be when nothing ever changes it): random keys among
// 10,000 entries, the same with one more thread renaming entries by copy and swap without pause,
// and every thread on one hot entry. Each lookup reads the entry's destination UUID and name.
// Before the table, the program counts the heap allocations of a million lookups (operator new
// is replaced to count them) and prints "allocations per lookup" for them.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/allocation_counter.h"
#include "bench/rate_report.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "shared/logger/logger.h"

namespace {

using tandry::globalstate::GlobalUUIDMap;
using tandry::globalstate::UUID;
using tandry::globalstate::UUIDEntry;
using tandry::globalstate::UUIDHash;

constexpr size_t kEntries = 10000;
constexpr size_t kKeyMask = (1u << 16) - 1;  // each thread walks 65,536 pre-drawn keys

const tandry::tdcontext::C& Root() {
  static const tandry::tdcontext::C root = tandry::tdcontext::New(
      base::Context(), {}, shared::logger::NewLogger(nullptr, eventlog::InfoLevel),
      std::make_shared<const tandry::tdcontext::HiddenFlagValues>());
  return root;
}

struct Fixture {
  Fixture() : map({}) {
    for (size_t i = 0; i < kEntries; ++i) {
      auto e = tandry::globalstate::NewUUIDEntryWithOpts("db", "collection" + std::to_string(i),
                                                         "collection" + std::to_string(i),
                                                         UUID::New(), UUID::New(), {});
      ids.push_back(e->SrcUUID);
      plain.emplace(e->SrcUUID, e.get());
      owned.push_back(e);
      (void)map.InsertCachedEntry(Root(), e);
    }
  }
  // 65,536 random keys for thread t.
  std::vector<UUID> Keys(int t) const {
    std::mt19937_64 rng(t + 1);
    std::vector<UUID> keys(kKeyMask + 1);
    for (UUID& k : keys) k = ids[rng() % ids.size()];
    return keys;
  }
  std::vector<UUID> ids;
  std::vector<std::shared_ptr<UUIDEntry>> owned;
  std::unordered_map<UUID, const UUIDEntry*, UUIDHash> plain;
  GlobalUUIDMap map;
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// What a caller reads of the entry it looked up.
inline void Use(const UUIDEntry* e) {
  benchmark::DoNotOptimize(e->DstUUID.bytes()[0]);
  benchmark::DoNotOptimize(e->DstCollName.size());
}

void MapLoop(benchmark::State& state, const std::vector<UUID>& keys) {
  const GlobalUUIDMap& map = TheFixture().map;
  size_t i = 0;
  for (auto _ : state) Use(map.GetCachedEntry(keys[i++ & kKeyMask]));
  state.SetItemsProcessed(state.iterations());
}

void PlainLoop(benchmark::State& state, const std::vector<UUID>& keys) {
  const auto& plain = TheFixture().plain;
  size_t i = 0;
  for (auto _ : state) Use(plain.find(keys[i++ & kKeyMask])->second);
  state.SetItemsProcessed(state.iterations());
}

void BM_UUIDMapLookup(benchmark::State& state) {
  MapLoop(state, TheFixture().Keys(state.thread_index()));
}
void BM_UnorderedMapLookup(benchmark::State& state) {
  PlainLoop(state, TheFixture().Keys(state.thread_index()));
}

// One renaming thread runs for as long as the readers do. Thread 0 starts it before the timing
// and stops it after; the library's barrier keeps the other threads' loops inside that span.
std::atomic<bool> stop_writer{false};
std::unique_ptr<std::thread> writer;

void BM_UUIDMapLookupWithWriter(benchmark::State& state) {
  if (state.thread_index() == 0) {
    stop_writer = false;
    writer = std::make_unique<std::thread>([] {
      Fixture& f = TheFixture();
      std::mt19937_64 rng(99);
      // Two names taken in turn: every rename changes the entry and publishes a copy.
      const std::string names[2] = {"renamedA", "renamedB"};
      for (size_t n = 0; !stop_writer.load(std::memory_order_relaxed); ++n) {
        f.map.UpdateCachedDstCollName(Root(), f.ids[rng() % f.ids.size()], names[n & 1]);
      }
    });
  }
  MapLoop(state, TheFixture().Keys(state.thread_index()));
  if (state.thread_index() == 0) {
    stop_writer = true;
    writer->join();
    writer.reset();
  }
}

void BM_UUIDMapHotKey(benchmark::State& state) {
  MapLoop(state, std::vector<UUID>(kKeyMask + 1, TheFixture().ids[0]));
}
void BM_UnorderedMapHotKey(benchmark::State& state) {
  PlainLoop(state, std::vector<UUID>(kKeyMask + 1, TheFixture().ids[0]));
}

BENCHMARK(BM_UUIDMapLookup)->Threads(8);
BENCHMARK(BM_UnorderedMapLookup)->Threads(8);
// Every rename keeps the entry it replaced alive for the map's lifetime (global_uuid_map.h), and
// this writer renames millions of times a second: a short run bounds what it keeps.
BENCHMARK(BM_UUIDMapLookupWithWriter)->Threads(8)->MinTime(0.2);
BENCHMARK(BM_UUIDMapHotKey)->Threads(8);
BENCHMARK(BM_UnorderedMapHotKey)->Threads(8);

void PrintAllocationsPerLookup() {
  Fixture& f = TheFixture();
  const std::vector<UUID> keys = f.Keys(0);
  constexpr size_t kLookups = 1000000;
  const size_t before = tandry_bench::AllocationCount();
  for (size_t i = 0; i < kLookups; ++i) Use(f.map.GetCachedEntry(keys[i & kKeyMask]));
  const size_t after = tandry_bench::AllocationCount();
  std::printf("allocations per lookup %g\n", static_cast<double>(after - before) / kLookups);
}

}  // namespace

int main(int argc, char** argv) {
  (void)TheFixture();
  PrintAllocationsPerLookup();
  return tandry_bench::RunWithRateReport(
      argc, argv,
      {{"BM_UUIDMapLookup/threads:8", "BM_UnorderedMapLookup/threads:8"},
       {"BM_UUIDMapLookupWithWriter/min_time:0.200/threads:8", "BM_UnorderedMapLookup/threads:8"},
       {"BM_UUIDMapHotKey/threads:8", "BM_UnorderedMapHotKey/threads:8"}},
      tandry_bench::RateUnit::kItemsPerSecond);
}
