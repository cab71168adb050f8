// What a retry run costs around the work it wraps. BM_RetryRunPing is a ping of a connected client
// to the in-process test server inside RunForTransientErrorsOnly, beside BM_ClientPing, the same
// ping of the same client bare, in the same run (rates of wall-clock round trips; the round
// summary interleaves the two). BM_RetryRunNoop is a run whose callback succeeds at once, with
// debug logging off, on one thread and on eight: a successful run writes no cache line that other
// runs share, so eight threads should come near eight times the rate of one.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/rate_report.h"
#include "eventlog/writer.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "shared/logger/logger.h"
#include "testcluster/server.h"

namespace {

using tandry::retry::LabeledError;
using tandry::retry::State;
using tandry::tdcontext::C;

class Discard final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

// The process's root context: debug lines filtered out, as in production.
const C& Root() {
  static const C* root = new C(tandry::tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<Discard>(), eventlog::InfoLevel),
      std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
  return *root;
}

const tandry::retry::Retryer<>& TheRetryer() {
  static const auto* r =
      new tandry::retry::Retryer<>(tandry::retry::New({})
                                       .WithClientTypeLogField(quarrogo::clienttype::Destination)
                                       .WithDatabaseLogField("db"));
  return *r;
}

testcluster::Server& TheServer() {
  static std::unique_ptr<testcluster::Server> server = [] {
    // ServerOptions(), not {}: g++ 12 warns falsely about a member-wise built temporary.
    auto s = testcluster::Server::Start(testcluster::ServerOptions());
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *server;
}

std::shared_ptr<quarro::Client> TheClient() {
  static std::shared_ptr<quarro::Client> client = [] {
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + TheServer().address() + "/");
    auto c = quarro::Client::Connect({co});
    if (!c) std::abort();
    // The first selection waits for the first heartbeat; it is not timed.
    if ((*c)->Ping(base::Context())) std::abort();
    return *c;
  }();
  return client;
}

void BarePing() {
  if (base::Error err = TheClient()->Ping(Root())) {
    std::fprintf(stderr, "ping: %s\n", err.Message().c_str());
    std::abort();
  }
}

void RetriedPing() {
  LabeledError err = TheRetryer().RunForTransientErrorsOnly(
      Root(), "pinging the destination", [](const C& ctx, State&) {
        return shared::labelederror::NewFromDriverCommandError(TheClient()->Ping(ctx));
      });
  if (err) {
    std::fprintf(stderr, "ping: %s\n", err.Message().c_str());
    std::abort();
  }
}

void BM_RetryRunNoop(benchmark::State& state) {
  for (auto _ : state) {
    LabeledError err = TheRetryer().RunForTransientErrorsOnly(
        Root(), "doing nothing", [](const C&, State&) { return LabeledError(); });
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RetryRunNoop)->Unit(benchmark::kMicrosecond)->UseRealTime()->Threads(1)->Threads(8);

}  // namespace

int main(int argc, char** argv) {
  (void)Root();
  (void)TheRetryer();
  (void)TheClient();
  const std::vector<tandry_bench::RoundCase> cases = {{"BM_RetryRunPing", RetriedPing, 1},
                                                      {"BM_ClientPing", BarePing, 1}};
  const std::vector<tandry_bench::RateComparison> pairs = {
      {"BM_RetryRunPing", "BM_ClientPing"},
      {"BM_RetryRunNoop/real_time/threads:8", "BM_RetryRunNoop/real_time/threads:1"}};
  return tandry_bench::RunWithRoundReport(argc, argv, cases, pairs,
                                          tandry_bench::RateUnit::kItemsPerSecond,
                                          tandry_bench::RoundClock::kWall);
}
