// The cost of a large namespace filter in a start request. BM_StartWithIncludeList/N runs the
// coordinator's whole start (checks, connections, the filter's folding and its checks on the
// source, the destination checks, the persisted state, the launch) with an include list of N
// whole databases (about 25 bytes each, so 100,000 are the 2.5 MB of a large request) between two
// in-process replica sets, each round on fresh clusters and a fresh coordinator; /0, a start
// without a filter, is the reference: what every start costs. Wall-clock milliseconds per start,
// with the time over the reference per 1,000 entries as a counter, so that growth faster than
// linear shows as a rising figure. BM_NewFilter/N and BM_FilterFragments/N time the filter alone:
// the folding of the entries, and the persisted form with the catalog and change-event matches.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/tandry.h"
#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/marshal.h"
#include "shared/logger/logger.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"

namespace {

namespace tc = testcluster;
namespace api = tandry::webserver::api;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "start_filter_bench: %s\n", what.c_str());
  std::exit(1);
}

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

std::vector<api::NamespaceFilterEntry> IncludeList(int64_t n) {
  std::vector<api::NamespaceFilterEntry> out(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)].Database = "db" + std::to_string(i);
  return out;
}

tandry::tdcontext::C RootContext() {
  return tandry::tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::InfoLevel),
      std::make_shared<const tandry::tdcontext::HiddenFlagValues>());
}

std::unique_ptr<tc::Cluster> ReplicaSet(const std::string& name) {
  tc::ClusterOptions o;
  o.repl_set = name;
  o.members.resize(1);
  auto c = tc::Cluster::Start(std::move(o));
  if (!c) Die("cluster: " + c.error().Message());
  return std::move(*c);
}

// The sync's user on the cluster (a start blocks user writes, which takes a user to exist), and
// the address with its credentials.
std::string AddSyncUserAndURI(const tc::Cluster& c, const std::string& name) {
  auto raw = tc::RawClient::Connect(c.member_port(0));
  if (!raw) Die("raw connect");
  const quarro::bson::A roles{quarro::bson::D{{"role", "restore"}, {"db", "admin"}},
                              quarro::bson::D{{"role", "clusterManager"}, {"db", "admin"}},
                              quarro::bson::D{{"role", "clusterMonitor"}, {"db", "admin"}},
                              quarro::bson::D{{"role", "dbAdminAnyDatabase"}, {"db", "admin"}}};
  auto bytes = quarro::bson::Marshal(
      quarro::bson::D{{"createUser", "tandry"}, {"pwd", "pw"}, {"roles", roles}});
  if (!bytes) Die("createUser: " + bytes.error().Message());
  auto cmd = tc::ParseDocument(*bytes);
  if (!cmd || !raw->Command("admin", std::move(*cmd))) Die("createUser");
  return "quarrodb://tandry:pw@" + c.MemberAddresses()[0] + "/?replicaSet=" + name;
}

// Milliseconds of the reference (/0) start, for the per-entry counter of the others.
double& ReferenceMillis() {
  static double ms = 0;
  return ms;
}

void BM_StartWithIncludeList(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<api::NamespaceFilterEntry> include = IncludeList(n);
  double total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto src = ReplicaSet("src");
    auto dst = ReplicaSet("dst");
    const tandry::tdcontext::C root = RootContext();
    tandry::tdoptions::Options o;
    o.Cluster0 = AddSyncUserAndURI(*src, "src");
    o.Cluster1 = AddSyncUserAndURI(*dst, "dst");
    o.Verbosity = "INFO";
    o.LogPath = (std::filesystem::temp_directory_path() / "start_filter_bench").string();
    o.DisableTelemetry = true;
    auto [td, ctx, err] = tandry::NewTandry(root, o);
    if (err) Die("NewTandry: " + err.Message());
    // A new instance over empty clusters: what the restart road finds is nothing to restore.
    td->SetInitializedForTest(true);
    // The answer is what is timed: the replication task it launches only waits to be ended.
    td->ReplicateForTest = [](const tandry::tdcontext::C& c) {
      c.Wait();
      return shared::labelederror::NewFromError(c.Err());
    };
    api::StartRequest request;
    request.Source = "cluster0";
    request.Destination = "cluster1";
    if (n > 0) request.IncludeNamespaces = include;
    state.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    shared::labelederror::LabeledError serr = td->Start(ctx, std::move(request));
    const auto t1 = std::chrono::steady_clock::now();

    state.PauseTiming();
    if (serr) Die("start: " + serr.Message());
    total_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    td->CancelAllRoutines(ctx, tandry::errExitingReplicationNormally());
    tandry::WaitForTasks();
    td.reset();
    state.ResumeTiming();
  }
  const double ms = total_ms / static_cast<double>(state.iterations());
  state.counters["ms_per_start"] = ms;
  if (n == 0) {
    ReferenceMillis() = ms;
  } else {
    state.counters["ms_over_reference_per_1000"] =
        (ms - ReferenceMillis()) * 1000.0 / static_cast<double>(n);
  }
}
BENCHMARK(BM_StartWithIncludeList)
    ->Arg(0)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_NewFilter(benchmark::State& state) {
  const std::vector<api::NamespaceFilterEntry> include = IncludeList(state.range(0));
  const std::optional<std::vector<api::NamespaceFilterEntry>> none;
  for (auto _ : state) {
    auto [filter, err] = tandry::namespacefilter::NewFilter(include, none);
    if (err) Die("filter: " + err.Message());
    benchmark::DoNotOptimize(filter);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_NewFilter)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_FilterFragments(benchmark::State& state) {
  const std::vector<api::NamespaceFilterEntry> include = IncludeList(state.range(0));
  auto [filter, err] = tandry::namespacefilter::NewFilter(include, std::nullopt);
  if (err) Die("filter: " + err.Message());
  for (auto _ : state) {
    auto bytes = filter->MarshalBSON();
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(filter->CreateMatchStageForInitialization());
    benchmark::DoNotOptimize(filter->Clone()->CreateMatchStageForChangeEventApplication());
    benchmark::DoNotOptimize(filter->CreateDatabaseFilterForInitialization());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FilterFragments)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
