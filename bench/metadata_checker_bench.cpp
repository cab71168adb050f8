// The verifier's metadata checker between a source and a destination quarro-testd process that
// hold the same 1,000 collections (ten databases of 100) with three indexes each, beside the raw
// reads it cannot do without, in the same run: BM_MetadataChecker runs Checker::Run (topologies,
// both listings, both index tables, the per-namespace comparisons); BM_RawMetadataReads sends the
// same commands through the client: a hello to each side, then listDatabases, listCollections and
// $indexStats, ten at a time on each side, and decodes nothing. Rates are collections per second of
// wall time; the summary prints the checker's rate as a share of the raw one, and the interleaved
// rounds after it the median of per-round ratios.

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/rate_report.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-go/quarroext/index/index.h"
#include "shared/collectionnames/collectionnames.h"
#include "shared/logger/logger.h"
#include "tandry-cmd/process_for_test.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "verifier/metadatachecks/checker.h"

namespace {

namespace tc = testcluster;
namespace bson = quarro::bson;
namespace mc = verifier::metadatachecks;

constexpr int kDatabases = 10;
constexpr int kCollectionsPerDatabase = 100;
constexpr int kCollections = kDatabases * kCollectionsPerDatabase;
constexpr int kParallel = 10;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "metadata_checker_bench: %s\n", what.c_str());
  std::abort();
}

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

// A quarro-testd replica set of one member in its own process, and a client of it.
struct Testd {
  std::unique_ptr<tandry::cmd::testing_support::Process> process;
  std::string address;
  uint16_t port = 0;
  verifier::watcher::Client client;

  void Start(const std::string& repl_set, const quarrogo::clienttype::ClientType& type) {
    process = std::make_unique<tandry::cmd::testing_support::Process>(
        QUARRO_TESTD_PATH, std::vector<std::string>{QUARRO_TESTD_PATH, "--port", "0", "--replSet",
                                                    repl_set, "--members", "1"});
    if (!process->WaitForStdout("\"port\":")) Fail("quarro-testd did not start");
    const std::string out = process->Stdout();
    size_t at = out.find("\"address\":\"");
    if (at == std::string::npos) Fail("quarro-testd printed no address");
    at += std::strlen("\"address\":\"");
    address = out.substr(at, out.find('"', at) - at);
    port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

    auto raw = tc::RawClient::Connect(port);
    if (!raw) Fail("raw connect");
    for (int d = 0; d < kDatabases; ++d) {
      const std::string db = "bench" + std::to_string(d);
      for (int c = 0; c < kCollectionsPerDatabase; ++c) {
        const std::string coll = "c" + std::to_string(c);
        auto made = raw->Command(
            db,
            tc::D({{"createIndexes", tc::S(coll)},
                   {"indexes",
                    tc::Arr({tc::Obj({{"key", tc::Obj({{"a", tc::I(1)}})}, {"name", tc::S("a_1")}}),
                             tc::Obj({{"key", tc::Obj({{"b", tc::I(1)}, {"c", tc::I(-1)}})},
                                      {"name", tc::S("b_1_c_-1")}})})}}));
        if (!made || made->Get("errmsg") != nullptr) Fail("createIndexes");
      }
    }

    auto opts = quarro::options::Client();
    opts->ApplyURI("quarrodb://" + address + "/?replicaSet=" + repl_set);
    auto connected = quarro::Client::Connect({opts});
    if (!connected) Fail("connect: " + connected.error().Message());
    client =
        verifier::watcher::Client(*connected, opts, quarrogo::versions::ServerVersion(7, 0), type);
  }
  void Stop() {
    (void)client->Disconnect(base::Context());
    process->Signal(SIGTERM);
    (void)process->Wait(std::chrono::seconds(20));
  }
};

struct Setup {
  Testd src;
  Testd dst;
  verifier::vsettings::Settings settings = verifier::vsettings::Default();
  shared::logger::Logger logger =
      shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::InfoLevel);
  bson::Timestamp time{.T = 1, .I = 0};

  static Setup& Get() {
    static Setup* s = [] {
      auto* s = new Setup;
      s->src.Start("src", quarrogo::clienttype::Source);
      s->dst.Start("dst", quarrogo::clienttype::Destination);
      return s;
    }();
    return *s;
  }
};

// Runs work(i) for i in [0, n) on kParallel threads.
void Parallel(int n, const std::function<void(int)>& work) {
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kParallel; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < n; i = next++) work(i);
    });
  }
  for (std::thread& t : threads) t.join();
}

void Drain(std::unique_ptr<quarro::Cursor> cursor) {
  while (cursor->Next(base::Context())) {
  }
  if (base::Error err = cursor->Err()) Fail("cursor: " + err.Message());
  (void)cursor->Close(base::Context());
}

// What the checker has to read of one side, sent as plain commands: the listings with the
// checker's filters (user databases and collections, no temporary collections), at the time.
void RawReads(const Testd& side, bson::Timestamp time) {
  const bson::D read_concern{{"afterClusterTime", time}};
  const bson::D list_databases{
      {"listDatabases", 1},
      {"filter", bson::D{{"$expr", shared::collectionnames::IsAllowedUserDBNameAgg("$name")}}},
      {"readConcern", read_concern}};
  auto dbs = side.client->Database("admin").RunCommand(
      base::Context(), base::reflect::Value::OfConst(list_databases));
  if (auto [doc, err] = dbs.Raw(); err) Fail("listDatabases: " + err.Message());
  const bson::D collections_filter{
      {"$and",
       bson::A{bson::D{{"$expr", shared::collectionnames::IsAllowedUserCollectionNameAgg("$name")}},
               bson::D{{"options.temp", bson::D{{"$exists", false}}}}}}};
  Parallel(kDatabases, [&](int d) {
    const bson::D cmd{
        {"listCollections", 1}, {"filter", collections_filter}, {"readConcern", read_concern}};
    auto cursor = side.client->Database("bench" + std::to_string(d))
                      .RunCommandCursor(base::Context(), base::reflect::Value::OfConst(cmd));
    if (!cursor) Fail("listCollections: " + cursor.error().Message());
    Drain(*std::move(cursor));
  });
  Parallel(kCollections, [&](int i) {
    bson::A pipeline{bson::D{{"$indexStats", bson::D{}}}};
    for (bson::D& stage : quarrogo::quarroext::index::IndexStatsPipeline(std::nullopt)) {
      pipeline.push_back(std::move(stage));
    }
    const bson::D cmd{{"aggregate", "c" + std::to_string(i % kCollectionsPerDatabase)},
                      {"pipeline", std::move(pipeline)},
                      {"cursor", bson::D{}},
                      {"readConcern", bson::D{{"level", "majority"}, {"afterClusterTime", time}}}};
    auto cursor = side.client->Database("bench" + std::to_string(i / kCollectionsPerDatabase))
                      .RunCommandCursor(base::Context(), base::reflect::Value::OfConst(cmd));
    if (!cursor) Fail("aggregate: " + cursor.error().Message());
    Drain(*std::move(cursor));
  });
}

// One checker run; the catalogs must match.
void CheckerPass(mc::Checker& checker, const verifier::vcontext::Context& ctx, const Setup& s) {
  auto [mismatches, err] = checker.Run(ctx, s.time, s.time);
  if (err) Fail("Run: " + err.Message());
  if (!mismatches.empty()) Fail("the two catalogs differ");
}

// The hello the checker sends to each side, one after the other, to learn whether it is sharded.
void Hello(const Testd& side) {
  const bson::D hello{{"hello", int32_t{1}}};
  auto reply = side.client->Database("admin").RunCommand(base::Context(),
                                                         base::reflect::Value::OfConst(hello));
  if (auto [doc, err] = reply.Raw(); err) Fail("hello: " + err.Message());
}

void RawPass(const Setup& s) {
  Hello(s.src);
  Hello(s.dst);
  std::thread src([&] { RawReads(s.src, s.time); });
  RawReads(s.dst, s.time);
  src.join();
}

struct CheckerAndContext {
  mc::Checker checker;
  verifier::vcontext::Context ctx;
  explicit CheckerAndContext(const Setup& s)
      : checker(s.settings, s.logger, s.src.client, s.dst.client,
                verifier::namespacefilter::Filter()),
        ctx(verifier::vcontext::Wrap(base::Context()).WithSettings(s.settings)) {}
};

void BM_MetadataChecker(benchmark::State& state) {
  Setup& s = Setup::Get();
  CheckerAndContext c(s);
  for (auto _ : state) CheckerPass(c.checker, c.ctx, s);
  state.SetItemsProcessed(state.iterations() * kCollections);
}
BENCHMARK(BM_MetadataChecker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawMetadataReads(benchmark::State& state) {
  Setup& s = Setup::Get();
  for (auto _ : state) RawPass(s);
  state.SetItemsProcessed(state.iterations() * kCollections);
}
BENCHMARK(BM_RawMetadataReads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// After the table, --rounds=N (default 15) interleaved rounds of one checker run and one raw pass
// on the wall clock, back to back in alternating order; --rounds_only leaves out the table.
int main(int argc, char** argv) {
  const tandry_bench::RoundOptions rounds = tandry_bench::TakeRoundOptions(argc, argv);
  const std::vector<tandry_bench::RateComparison> pairs = {
      {"BM_MetadataChecker", "BM_RawMetadataReads"}};
  int rc = 0;
  if (rounds.table) {
    rc =
        tandry_bench::RunWithRateReport(argc, argv, pairs, tandry_bench::RateUnit::kItemsPerSecond);
  }
  Setup& s = Setup::Get();
  if (rc == 0 && rounds.rounds > 0) {
    CheckerAndContext c(s);
    const std::vector<tandry_bench::RoundCase> cases = {
        {"BM_MetadataChecker", [&] { CheckerPass(c.checker, c.ctx, s); }, kCollections},
        {"BM_RawMetadataReads", [&] { RawPass(s); }, kCollections}};
    tandry_bench::PrintRoundSummary(cases, pairs, tandry_bench::RateUnit::kItemsPerSecond, rounds,
                                    tandry_bench::RoundClock::kWall);
  }
  s.src.Stop();
  s.dst.Stop();
  return rc;
}
