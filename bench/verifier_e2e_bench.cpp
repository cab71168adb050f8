// The embedded verifier from Run to commit readiness beside the client's plain read of the same
// data, in the same run. A source and a destination quarro-testd process each hold the same four
// collections of 100,000 1 KiB documents (generated inside the servers from one seed, so both sides
// hold the same bytes). BM_VerifierToReady builds a verifier over the two (not timed), then times
// Run until IsReadyForTandryCommit succeeds: both auditors' metadata reads, the initial hashing of
// every collection on both clusters and the change streams they open. BM_ClientScanBoth scans the
// eight collections at once, one thread each, with Collection::Find, touching each document
// through Next and Current. Rates are document bytes of both clusters per second of wall time; the
// summary prints the verifier's rate as a share of the scan's. --rounds=N adds N interleaved
// rounds of the two (best of three passes a side).

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/rate_report.h"
#include "bench/testd_processes.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "shared/logger/logger.h"
#include "tandry-cmd/process_for_test.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "verifier/verifier.h"

namespace {

namespace tc = testcluster;

constexpr const char* kDb = "bench";
constexpr int kCollections = 4;
constexpr int64_t kDocumentsPerCollection = 100'000;
constexpr int64_t kDocumentBytes = 1024;
constexpr int64_t kSeed = 121;
// Document bytes of both clusters.
constexpr double kBytes = 2.0 * kCollections * kDocumentsPerCollection * kDocumentBytes;

[[noreturn]] void Fail(const std::string& what) {
  tandry_bench::FailAndKillServers("verifier_e2e_bench", what);
}

shared::logger::Logger QuietLogger() {
  return shared::logger::NewLogger(std::make_shared<tandry_bench::NullWriter>(),
                                   eventlog::WarnLevel);
}

std::string Collection(int c) { return "c" + std::to_string(c); }

// A quarro-testd replica set of one member in its own process, and a client of it.
struct Testd {
  std::unique_ptr<tandry::cmd::testing_support::Process> process;
  std::string uri;
  uint16_t port = 0;
  std::shared_ptr<quarro::Client> client;

  void Start(const std::string& repl_set) {
    process = std::make_unique<tandry::cmd::testing_support::Process>(
        QUARRO_TESTD_PATH, std::vector<std::string>{QUARRO_TESTD_PATH, "--port", "0", "--replSet",
                                                    repl_set, "--members", "1"});
    tandry_bench::StartedServers().push_back(process.get());
    if (!process->WaitForStdout("\"port\":")) Fail("quarro-testd did not start");
    const std::string out = process->Stdout();
    size_t at = out.find("\"address\":\"");
    if (at == std::string::npos) Fail("quarro-testd printed no address");
    at += std::strlen("\"address\":\"");
    const std::string address = out.substr(at, out.find('"', at) - at);
    port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    uri = "quarrodb://" + address + "/?replicaSet=" + repl_set + tandry_bench::WireOptions();
    auto opts = quarro::options::Client();
    opts->ApplyURI(uri);
    auto connected = quarro::Client::Connect({opts});
    if (!connected) Fail("connect: " + connected.error().Message());
    client = *connected;
  }
  // The collection's documents, made inside the server.
  void Generate(int c) const {
    auto raw = tc::RawClient::Connect(port);
    if (!raw) Fail("raw connect: " + raw.error().Message());
    auto reply = raw->Command(kDb, tc::D({{"testClusterGenerate", tc::S(Collection(c))},
                                          {"count", tc::Value::Int64(kDocumentsPerCollection)},
                                          {"size", tc::Value::Int64(kDocumentBytes)},
                                          {"seed", tc::Value::Int64(kSeed)}}));
    if (!reply) Fail("testClusterGenerate: " + reply.error().Message());
    const tc::Value* inserted = reply->Get("inserted");
    if (inserted == nullptr || inserted->num != kDocumentsPerCollection) {
      Fail("testClusterGenerate inserted too few documents");
    }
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

  static Setup& Get() {
    static Setup* s = [] {
      auto* s = new Setup;
      s->src.Start("src");
      s->dst.Start("dst");
      std::vector<std::thread> loaders;
      for (const Testd* side : {&s->src, &s->dst}) {
        for (int c = 0; c < kCollections; ++c) {
          loaders.emplace_back([side, c] { side->Generate(c); });
        }
      }
      for (std::thread& t : loaders) t.join();
      return s;
    }();
    return *s;
  }
};

// One verifier over the two clusters from Run until it is ready to commit; the seconds that took.
double VerifierPass() {
  Setup& s = Setup::Get();
  verifier::Options o;
  o.Logger = QuietLogger();
  o.SrcClusterURI = s.src.uri;
  o.DstClusterURI = s.dst.uri;
  auto made = verifier::New(base::Context(), o);
  if (!made) Fail("New: " + made.error().Message());
  std::shared_ptr<verifier::Verifier> v = *std::move(made);
  auto [ctx, cancel] = base::WithCancelCause(base::Context());
  const tandry::tdcontext::C tctx = tandry::tdcontext::New(
      ctx, {}, QuietLogger(), std::make_shared<tandry::hiddenflags::HiddenFlagValues>());

  const auto start = std::chrono::steady_clock::now();
  std::future<shared::labelederror::LabeledError> run =
      std::async(std::launch::async, [&v, &tctx] { return v->Run(tctx); });
  while (v->IsReadyForTandryCommit()) {
    if (run.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
      const shared::labelederror::LabeledError err = run.get();
      Fail("Run ended before the verifier was ready: " + (err ? err.Message() : "no error"));
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  cancel(base::New("benchmark pass over"));
  (void)run.get();
  v.reset();
  return seconds;
}

// Find over one collection, Next and Current only; the documents read.
int64_t ScanCollection(quarro::Client& client, int c) {
  const base::Context ctx;
  static const quarro::bson::D everything;
  auto cur = client.Database(kDb)
                 .Collection(Collection(c))
                 .Find(ctx, base::reflect::Value::OfConst(everything));
  if (!cur) Fail("find: " + cur.error().Message());
  int64_t n = 0;
  size_t bytes = 0;
  while ((*cur)->Next(ctx)) {
    bytes += (*cur)->Current.size();
    ++n;
  }
  if ((*cur)->Err()) Fail("next: " + (*cur)->Err().Message());
  benchmark::DoNotOptimize(bytes);
  (void)(*cur)->Close(ctx);
  return n;
}

// The eight collections of both clusters scanned at once; the seconds that took.
double ScanPass() {
  Setup& s = Setup::Get();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> scans;
  for (const Testd* side : {&s.src, &s.dst}) {
    for (int c = 0; c < kCollections; ++c) {
      scans.emplace_back([side, c] {
        if (ScanCollection(*side->client, c) != kDocumentsPerCollection) Fail("short scan");
      });
    }
  }
  for (std::thread& t : scans) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Run(benchmark::State& state, double (*pass)()) {
  Setup::Get();
  for (auto _ : state) state.SetIterationTime(pass());
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * kBytes));
}

void BM_VerifierToReady(benchmark::State& state) { Run(state, VerifierPass); }
void BM_ClientScanBoth(benchmark::State& state) { Run(state, ScanPass); }

BENCHMARK(BM_VerifierToReady)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientScanBoth)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const tandry_bench::RoundOptions rounds =
      tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 0});
  const int rc = tandry_bench::RunWithRateReport(
      argc, argv, {{"BM_VerifierToReady/iterations:3", "BM_ClientScanBoth/iterations:3"}},
      tandry_bench::RateUnit::kMBPerSecond);
  tandry_bench::PrintBestOfThreeRounds("verifier to ready / both clusters scanned",
                                       "BM_VerifierToReady", "BM_ClientScanBoth", rounds.rounds,
                                       kBytes, VerifierPass, ScanPass);
  Setup& s = Setup::Get();
  s.src.Stop();
  s.dst.Stop();
  return rc;
}
