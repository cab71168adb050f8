// The appliers' statistics updates while the statistics are persisted, beside the same updates
// with nothing persisting, in one run. Per batch each of 8 threads adds coalescing totals and CRUD
// events, moves its own last applied slot, and looks up one of 1,000 collections and adds copied
// bytes to it. Meanwhile, against the in-process test cluster with every write (update) held 20 ms
// by failCommand's blockConnection, a persister thread loops the coalescing document, the last
// applied timestamps and one collection document after another, and a follower take-over of the
// coordinator's 1,000 collection documents starts every second, each on a thread of its own (its
// 1,000 Persists at 20 ms take about 20 s). The take-over replaces the map of a second Stats, the
// one the appliers look collections up in: a take-over resets the CRUD slots, which the appliers'
// Stats must keep. After the table the program prints the longest single batch of each case,
// "longest update N us": persistence must never block the applier path. Then both cases' batches
// by window of 256 (stall_windows.h): the longest batch in windows where the applier thread had no
// context switch and kept its CPU, the longest where the virtual machine's host took the CPU, the
// longest where the kernel preempted it, and the windows where it slept, which a batch that waited
// for persistence would show. Last, the same windows for BM_MachineAlone, the same threads and loop
// with the statistics calls replaced by adds to a cache line of the thread's own: what the machine
// alone (interrupts, the host, the scheduler) does to a loop that shares nothing, against which
// the updates' quiet windows are read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/rate_report.h"
#include "bench/stall_windows.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "shared/logger/logger.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace {

namespace tc = testcluster;
using tandry::statistics::CollectionStats;
using tandry::statistics::NewCollectionStats;
using tandry::statistics::NewStats;
using tandry::statistics::Stats;
using tandry::statistics::UUID;

constexpr int kThreads = 8;
constexpr size_t kCollections = 1000;
constexpr int kWriteDelayMs = 20;

const tandry::tdcontext::C& Root() {
  static const tandry::tdcontext::C root = tandry::tdcontext::New(
      base::Context(), {}, shared::logger::NewLogger(nullptr, eventlog::InfoLevel),
      std::make_shared<const tandry::tdcontext::HiddenFlagValues>());
  return root;
}

struct Fixture {
  Fixture() {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    auto c = tc::Cluster::Start(std::move(o));
    if (!c) Die("cluster: " + c.error().Message());
    cluster = std::move(*c);
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + cluster->MemberAddresses()[0] + "/?replicaSet=rs");
    auto client = quarro::Client::Connect({co});
    if (!client) Die("connect: " + client.error().Message());
    dst = tandry::util::dbtypes::NewDestinationClient(
        {*client, co, {8, 0}, tandry::util::dbtypes::CreatePerClientVersionFlags({8, 0}), {}});

    applied = NewStats({});
    applied->InitLastAppliedCrudTs(kThreads, {1, 0});
    lookups = NewStats({});
    for (size_t i = 0; i < kCollections; ++i) {
      auto cs = NewCollectionStats({}, "coordinator", 1 << 20, 1000, UUID::New(), 2, 0, 1, 0, 0);
      uuids.push_back(cs->GetUUID());
      owned.push_back(cs);
      lookups->AddCollectionStats(cs);
      // The coordinator's documents the take-overs read, written before writes are held.
      if (auto err = cs->Persist(Root(), *dst)) Die("persist: " + err.Message());
    }
  }

  [[noreturn]] static void Die(const std::string& what) {
    std::fprintf(stderr, "statistics_bench: %s\n", what.c_str());
    std::exit(1);
  }

  void HoldWrites(bool on) {
    auto raw = tc::RawClient::Connect(cluster->member_port(0));
    if (!raw) Die("raw client");
    tc::Document cmd =
        on ? tc::D({{"configureFailPoint", tc::S("failCommand")},
                    {"mode", tc::S("alwaysOn")},
                    {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("update")})},
                                      {"blockConnection", tc::Value::Bool(true)},
                                      {"blockTimeMS", tc::I(kWriteDelayMs)}})}})
           : tc::D({{"configureFailPoint", tc::S("failCommand")}, {"mode", tc::S("off")}});
    if (auto r = raw->Command("admin", std::move(cmd)); !r)
      Die("failCommand: " + r.error().Message());
  }

  std::unique_ptr<tc::Cluster> cluster;
  std::shared_ptr<const tandry::util::dbtypes::DestinationClient> dst;
  std::shared_ptr<Stats> applied;  // counters, coalescing totals, CRUD slots
  std::shared_ptr<Stats> lookups;  // the collection map the take-overs replace
  std::vector<UUID> uuids;
  std::vector<std::shared_ptr<CollectionStats>> owned;
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// Per case: the longest single batch in nanoseconds, the batches over 1 ms, and all batches. Read
// after the run, once every thread has added its share.
struct Longest {
  std::atomic<int64_t> ns{0};
  std::atomic<int64_t> slow{0};
  std::atomic<int64_t> batches{0};
  tandry_bench::StallTotals windows;
};
Longest with_persistence;
Longest alone;
Longest machine;

// The machine case's counters, one cache line per thread: its batches write nothing another
// thread reads or writes.
struct alignas(64) OwnLine {
  std::atomic<uint64_t> input{0};
  std::atomic<uint64_t> output{0};
  std::atomic<uint64_t> ts{0};
  std::atomic<int64_t> bytes{0};
};
OwnLine own_lines[kThreads];

// One applier's batch: the statistics updates under test.
struct StatsBatch {
  void operator()(Fixture& f, int slot, const UUID& uuid, uint32_t ts) const {
    f.applied->AddEventCoalescingStats(100, 70);
    f.applied->AddTotalCRUDEventsApplied(100);
    f.applied->SetLastAppliedCrudTs(Root(), slot, {ts, 0});
    auto [cs, ok] = f.lookups->GetCollectionStats(uuid);
    if (ok) cs->UpdateStats(4096);
  }
};

// The same shape of batch on the thread's own line: the UUID hashed as a lookup hashes it, and four
// atomic writes.
struct OwnLineBatch {
  void operator()(Fixture&, int slot, const UUID& uuid, uint32_t ts) const {
    OwnLine& line = own_lines[slot];
    line.input.fetch_add(100);
    line.output.fetch_add(70);
    line.ts.store(ts, std::memory_order_release);
    size_t h = std::hash<UUID>{}(uuid);
    benchmark::DoNotOptimize(h);
    line.bytes.fetch_add(4096);
  }
};

template <class Batch>
void ApplierLoop(benchmark::State& state, Longest& out, const Batch& batch) {
  Fixture& f = TheFixture();
  const int slot = state.thread_index();
  std::mt19937_64 rng(static_cast<uint64_t>(slot) + 1);
  uint32_t ts = 2;
  int64_t longest = 0;
  int64_t slow = 0;
  // Made at the first batch: the library's starting barrier, where the thread sleeps, comes
  // before it and does not file the first window as slept.
  std::optional<tandry_bench::StallWindows> stalls;
  // An applier has allocated (its batch, the coalesced operations) before its first statistics
  // update, but this thread is new and has not: its first allocation sets up its malloc arena
  // (mmap, munmap and page faults under the process's memory-map lock, milliseconds when the
  // case's threads start together), which is made here instead of inside the first timed update.
  void* first = std::malloc(64);
  benchmark::DoNotOptimize(first);
  std::free(first);
  for (auto _ : state) {
    if (!stalls) stalls.emplace(256);
    const UUID& uuid = f.uuids[rng() % kCollections];
    const auto start = std::chrono::steady_clock::now();
    batch(f, slot, uuid, ts++);
    const auto took = std::chrono::steady_clock::now() - start;
    const int64_t ns = std::chrono::nanoseconds(took).count();
    longest = std::max(longest, ns);
    if (ns > 1000000) ++slow;
    stalls->Record(ns);
  }
  // The last window, partial, also holds the library's closing barrier, where the thread sleeps.
  if (stalls) {
    stalls->DropOpenWindow();
    stalls->Merge(out.windows);
  }
  out.slow += slow;
  out.batches += static_cast<int64_t>(state.iterations());
  int64_t seen = out.ns.load();
  while (longest > seen && !out.ns.compare_exchange_weak(seen, longest)) {
  }
  state.SetItemsProcessed(state.iterations());
}

// The persister and the take-overs, from thread 0's start to its end of the timed case; the
// library's barriers keep the other threads' loops inside that span.
struct Background {
  void Start() {
    Fixture& f = TheFixture();
    f.HoldWrites(true);
    auto [c, cancel_fn] = Root().WithCancel();
    ctx = std::make_unique<tandry::tdcontext::C>(c);
    cancel = std::move(cancel_fn);
    persister = std::thread([this, &f] {
      for (size_t k = 0; !ctx->Done(); ++k) {
        (void)f.applied->PersistEventCoalescingStats(*ctx, "coordinator", *f.dst);
        (void)f.applied->PersistLastAppliedTs(*ctx, "coordinator", *f.dst);
        (void)f.owned[k % kCollections]->Persist(*ctx, *f.dst);
        ++persist_rounds;
      }
    });
    starter = std::thread([this, &f] {
      while (!ctx->Done()) {
        ++takeovers_started;
        takeovers.emplace_back([this, &f] {
          // Ends early with the context's error when the case ends mid-way.
          (void)f.lookups->PopulateCollectionStatsFromCoordinator(*ctx, *f.dst, "coordinator",
                                                                  "follower");
        });
        (void)Root().clock().SleepFor(*ctx, std::chrono::seconds(1));
      }
    });
  }
  void Stop() {
    cancel(base::New("benchmark case ended"));
    starter.join();
    persister.join();
    for (std::thread& t : takeovers) t.join();
    takeovers.clear();
    TheFixture().HoldWrites(false);
  }

  std::unique_ptr<tandry::tdcontext::C> ctx;
  base::CancelFunc cancel;
  std::thread persister;
  std::thread starter;
  std::vector<std::thread> takeovers;  // written by the starter only, joined after it
  std::atomic<int64_t> persist_rounds{0};
  std::atomic<int64_t> takeovers_started{0};
};
Background background;

void BM_StatsApplierUpdates(benchmark::State& state) {
  if (state.thread_index() == 0) background.Start();
  ApplierLoop(state, with_persistence, StatsBatch{});
  if (state.thread_index() == 0) {
    background.Stop();
    state.counters["persist_rounds"] = static_cast<double>(background.persist_rounds.load());
  }
}

void BM_StatsApplierUpdatesAlone(benchmark::State& state) {
  ApplierLoop(state, alone, StatsBatch{});
}

void BM_MachineAlone(benchmark::State& state) { ApplierLoop(state, machine, OwnLineBatch{}); }

// Three seconds each unless --benchmark_min_time says otherwise (main), so that several
// take-overs start during the case.
BENCHMARK(BM_StatsApplierUpdates)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_StatsApplierUpdatesAlone)->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_MachineAlone)->Threads(kThreads)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  (void)TheFixture();
  std::vector<char*> args(argv, argv + argc);
  bool has_min_time = false;
  for (char* a : args)
    has_min_time = has_min_time || std::string(a).starts_with("--benchmark_min_time");
  std::string min_time = "--benchmark_min_time=3";
  if (!has_min_time) args.push_back(min_time.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tandry_bench::RateReporter reporter({{"BM_StatsApplierUpdates/real_time/threads:8",
                                        "BM_StatsApplierUpdatesAlone/real_time/threads:8"}},
                                      tandry_bench::RateUnit::kItemsPerSecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The longest batch of the case with persistence is the figure; the case without it shows
  // how long the machine alone (scheduling, other processes) can hold a batch.
  std::printf("longest update %lld us\n",
              static_cast<long long>(with_persistence.ns.load() / 1000));
  std::printf(
      "  batches over 1 ms: %lld of %lld; nothing persisting: longest update %lld us, "
      "%lld of %lld over 1 ms; take-overs started %lld\n",
      static_cast<long long>(with_persistence.slow.load()),
      static_cast<long long>(with_persistence.batches.load()),
      static_cast<long long>(alone.ns.load() / 1000), static_cast<long long>(alone.slow.load()),
      static_cast<long long>(alone.batches.load()),
      static_cast<long long>(background.takeovers_started.load()));
  with_persistence.windows.Print("updates while persisting");
  alone.windows.Print("updates, nothing persisting");
  machine.windows.Print("the machine alone, own-line batches");
  benchmark::Shutdown();
  return 0;
}
