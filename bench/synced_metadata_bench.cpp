// Reads of the synced-metadata holder while it persists, beside the same reads under a plain
// std::shared_mutex that nothing writes. Eight readers copy the change stream start time and
// whether a namespace filter is set; in the holder's case two more threads persist the resume
// stream info back to back against the in-process server, whose failCommand point holds every
// such write for 20 ms, so one persisting call is always in flight and another waiting its turn.
// Every read is timed in both cases (the same loop), and after the table the program prints the
// longest read ("longest read N us") and the longest time a persisting call waited for the write
// lock ("longest write-lock wait N us"), with the longest read of the plain case beside them.
// Then both cases' reads by window of 1,024 (stall_windows.h): the longest read in windows where
// the reader had no context switch and kept its CPU, the longest where the virtual machine's host
// took the CPU, the longest where the kernel preempted it, and the windows where it slept, which a
// read that waited for a write would show.

#include <benchmark/benchmark.h>

// The fixture names only the options it sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "bench/rate_report.h"
#include "bench/stall_windows.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "shared/logger/logger.h"
#include "testcluster/cluster.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace {

namespace tc = testcluster;
namespace sm = tandry::syncedmetadata;
using Clock = std::chrono::steady_clock;

const tandry::tdcontext::C& Root() {
  static const tandry::tdcontext::C root = tandry::tdcontext::New(
      base::Context(), {}, shared::logger::NewLogger(nullptr, eventlog::WarnLevel),
      std::make_shared<const tandry::tdcontext::HiddenFlagValues>());
  return root;
}

struct Fixture {
  Fixture() {
    tc::ClusterOptions o;
    o.repl_set = "rs";
    o.members.resize(1);
    cluster = std::move(*tc::Cluster::Start(std::move(o)));
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + cluster->MemberAddresses()[0] + "/?replicaSet=rs");
    client = std::move(*quarro::Client::Connect({co}));
    dst = tandry::util::dbtypes::NewDestinationClient({client, co, {8, 0}, std::nullopt, {}});
    tandry::retry::Settings settings;
    retryer = std::make_unique<tandry::retry::Retryer<>>(tandry::retry::New(settings));
    (void)tandry::resumedata::CreateResumeDataColl(Root(), dst, *retryer);
    holder.ReplaceResumedata(
        std::make_shared<sm::ResumeData>(tandry::resumedata::NewResumeData("coordinator", 4)));
    holder.ReplaceGlobalState(std::make_shared<sm::GlobalState>(
        tandry::globalstate::New({.ChangeStreamStartAtTs = {100, 1}, .Coordinator = "c"})));
    (void)holder.CallWithWriteDataAndPersist(
        Root(), sm::UpdateResumeData, dst, *retryer,
        [](const tandry::tdcontext::C&, sm::ResumeData*, sm::GlobalState*) -> sm::LabeledError {
          return nullptr;
        });
    auto raw = tc::RawClient::Connect(cluster->member_port(0));
    (void)raw->Command("admin",
                       tc::D({{"configureFailPoint", tc::S("failCommand")},
                              {"mode", tc::S("alwaysOn")},
                              {"data", tc::Obj({{"failCommands", tc::Arr({tc::S("findAndModify")})},
                                                {"blockConnection", tc::Value::Bool(true)},
                                                {"blockTimeMS", tc::I(20)}})}}));
  }
  std::unique_ptr<tc::Cluster> cluster;
  std::shared_ptr<quarro::Client> client;
  sm::DstClient dst;
  std::unique_ptr<tandry::retry::Retryer<>> retryer;
  sm::SyncedMetadata holder;
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

std::atomic<int64_t> longest_read_ns{0};
std::atomic<int64_t> longest_plain_read_ns{0};
std::atomic<int64_t> longest_write_lock_wait_ns{0};
std::atomic<int64_t> writes{0};

void RaiseTo(std::atomic<int64_t>& max, int64_t v) {
  int64_t cur = max.load(std::memory_order_relaxed);
  while (v > cur && !max.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

tandry_bench::StallTotals holder_windows;
tandry_bench::StallTotals plain_windows;

template <class Read>
void ReadLoop(benchmark::State& state, Read&& read, std::atomic<int64_t>* longest,
              tandry_bench::StallTotals& windows) {
  int64_t local_max = 0;
  tandry_bench::StallWindows stalls(1024);
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    read();
    const int64_t ns = (Clock::now() - start).count();
    if (ns > local_max) local_max = ns;
    stalls.Record(ns);
  }
  if (longest) RaiseTo(*longest, local_max);
  stalls.Merge(windows);
  state.SetItemsProcessed(state.iterations());
}

std::atomic<bool> stop_writers{false};
std::vector<std::thread> writers;

void BM_SyncedMetadataRead(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (state.thread_index() == 0) {
    stop_writers = false;
    for (int w = 0; w < 2; ++w) {
      writers.emplace_back([&f] {
        while (!stop_writers.load(std::memory_order_relaxed)) {
          const Clock::time_point called = Clock::now();
          (void)f.holder.CallWithWriteDataAndPersist(
              Root(), sm::UpdateResumeStreamInfo, f.dst, *f.retryer,
              [&](const tandry::tdcontext::C&, sm::ResumeData* rd,
                  sm::GlobalState*) -> sm::LabeledError {
                RaiseTo(longest_write_lock_wait_ns, (Clock::now() - called).count());
                rd->DDLResumeInfo.LastEventTs =
                    quarro::bson::Timestamp{static_cast<uint32_t>(writes.fetch_add(1) + 1), 0};
                return nullptr;
              });
        }
      });
    }
  }
  ReadLoop(
      state,
      [&f] {
        quarro::bson::Timestamp ts;
        bool filtered = false;
        f.holder.CallWithReadData([&](const sm::ResumeData*, const sm::GlobalState* gs) {
          ts = gs->ChangeStreamStartAtTs;
          filtered = gs->NamespaceFilter.has_value();
        });
        benchmark::DoNotOptimize(ts);
        benchmark::DoNotOptimize(filtered);
      },
      &longest_read_ns, holder_windows);
  if (state.thread_index() == 0) {
    stop_writers = true;
    for (std::thread& t : writers) t.join();
    writers.clear();
  }
}

struct Plain {
  std::shared_mutex mu;
  tandry::globalstate::GlobalState gs =
      tandry::globalstate::New({.ChangeStreamStartAtTs = {100, 1}});
};

void BM_SharedMutexRead(benchmark::State& state) {
  static Plain* plain = new Plain();
  ReadLoop(
      state,
      [] {
        quarro::bson::Timestamp ts;
        bool filtered = false;
        {
          std::shared_lock lock(plain->mu);
          ts = plain->gs.ChangeStreamStartAtTs;
          filtered = plain->gs.NamespaceFilter.has_value();
        }
        benchmark::DoNotOptimize(ts);
        benchmark::DoNotOptimize(filtered);
      },
      &longest_plain_read_ns, plain_windows);
}

BENCHMARK(BM_SyncedMetadataRead)->Threads(8);
BENCHMARK(BM_SharedMutexRead)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  (void)TheFixture();
  const int rc = tandry_bench::RunWithRateReport(
      argc, argv, {{"BM_SyncedMetadataRead/threads:8", "BM_SharedMutexRead/threads:8"}},
      tandry_bench::RateUnit::kItemsPerSecond);
  std::printf("persisting calls %lld\n", static_cast<long long>(writes.load()));
  std::printf("longest read %lld us\n", static_cast<long long>(longest_read_ns.load() / 1000));
  // The same loop with nothing writing: what the machine's scheduling alone costs a read.
  std::printf("longest plain read %lld us\n",
              static_cast<long long>(longest_plain_read_ns.load() / 1000));
  std::printf("longest write-lock wait %lld us\n",
              static_cast<long long>(longest_write_lock_wait_ns.load() / 1000));
  holder_windows.Print("holder reads");
  plain_windows.Print("plain reads");
  return rc;
}
