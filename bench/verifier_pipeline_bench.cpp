// The verifier's per-collection hashing beside the client's plain read, in the same run:
// BM_InitialHashCollection is one hash controller's initial scan of the 100k 1 KiB documents of
// the sample batch (find, hashing a cursor batch at a time, the batches handed to the aggregator
// on the shared executor, the in-memory writer) on an in-process test cluster; BM_ClientFindScan
// reads the same collection with Collection::Find, touching each document through Next and
// Current. Rates are document bytes per second of wall time; the summary gives the ratio.
// --rounds=N (default 5) adds N interleaved rounds of the two, best of three passes a side, and
// the median of their ratios; --rounds=0 leaves them out, --rounds_only the table.
//
// After the table it prints two figures: "memory per document N B", the heap the in-memory
// writer holds for 1,000,000 ObjectId keys (measured with mallinfo2), and "controller threads N",
// the threads the process gained for 2,000 controllers in stream hashing.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "testcluster/cluster.h"
#include "testcluster/raw_client.h"
#include "testcluster/wire/wire.h"
#include "verifier/aggregator/executor.h"
#include "verifier/aggregator/memory_writer.h"
#include "verifier/hashcontrol/controller.h"
#include "verifier/initialhasher/initial_hasher.h"
#include "verifier/persistence/noop_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace tc = testcluster;
namespace hashcontrol = verifier::hashcontrol;

constexpr size_t kDocuments = 100'000;
constexpr size_t kDocsPerInsert = 46'000;  // about 47 MB: within a 48 MB message
constexpr const char* kDb = "bench";
constexpr const char* kColl = "hash";

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "verifier_pipeline_bench: %s\n", what.c_str());
  std::abort();
}

const Bytes& Sample() {
  static const Bytes batch = tandry_bench::MakeSampleBatch(kDocuments * 1024);
  return batch;
}

// A one-member replica set loaded once with the sample batch, and a client of it.
struct Setup {
  std::unique_ptr<tc::Cluster> cluster;
  std::shared_ptr<quarro::Client> client;
  std::shared_ptr<quarro::options::ClientOptions> options;
  verifier::watcher::Client watcher;
  shared::ns::UUIDNamespace ns;

  static Setup& Get() {
    static Setup* s = [] {
      auto* s = new Setup;
      tc::ClusterOptions o;
      o.server.version = "7.0.0";
      o.repl_set = "rs";
      o.members.resize(1);
      auto cluster = tc::Cluster::Start(std::move(o));
      if (!cluster) Fail("cluster: " + cluster.error().Message());
      s->cluster = std::move(*cluster);
      s->Load();
      s->options = quarro::options::Client();
      s->options->ApplyURI("quarrodb://" + s->cluster->MemberAddresses()[0] + "/?replicaSet=rs");
      auto client = quarro::Client::Connect({s->options});
      if (!client) Fail("client: " + client.error().Message());
      s->client = std::move(*client);
      s->watcher =
          verifier::watcher::Client(s->client, s->options, quarrogo::versions::ServerVersion(7, 0),
                                    quarrogo::clienttype::Source);
      s->ns = {.DB = kDb, .Coll = kColl, .UUID = s->ReadUUID()};
      return s;
    }();
    return *s;
  }

  void Load() {
    auto raw = tc::RawClient::Connect(cluster->member_port(0));
    if (!raw) Fail("connect");
    std::vector<std::span<const uint8_t>> docs;
    const Bytes& b = Sample();
    for (size_t at = 0; at < b.size(); at += tandry_bench::kSampleDocumentBytes) {
      docs.emplace_back(b.data() + at, tandry_bench::kSampleDocumentBytes);
    }
    Bytes read_buffer;
    int32_t request_id = 1;
    for (size_t at = 0; at < docs.size(); at += kDocsPerInsert) {
      tc::DocumentSequence seq;
      seq.identifier = "documents";
      seq.documents.assign(docs.begin() + at,
                           docs.begin() + std::min(docs.size(), at + kDocsPerInsert));
      tc::Document body;
      body.Append("insert", tc::Value::String(kColl));
      body.Append("$db", tc::Value::String(kDb));
      if (raw->Write(tc::BuildOpMsg(request_id++, 0, 0, tc::EncodeDocument(body), {seq}))) {
        Fail("write");
      }
      if (!raw->ReadInto(read_buffer, std::chrono::seconds(60))) Fail("read");
    }
  }

  quarrogo::uuid::UUID ReadUUID() {
    auto specs = client->Database(kDb).ListCollectionSpecifications(
        base::Context(), base::reflect::Value::OfConst(quarro::bson::D{}));
    if (!specs) Fail("listCollections: " + specs.error().Message());
    for (const auto& spec : *specs) {
      if (spec.Name != kColl || !spec.UUID || spec.UUID->Data.size() != 16) continue;
      quarrogo::uuid::UUID::Bytes bytes;
      std::copy(spec.UUID->Data.begin(), spec.UUID->Data.end(), bytes.begin());
      return quarrogo::uuid::UUID(bytes);
    }
    Fail("no collection UUID");
  }
};

// One controller: scan, switch to stream hashing, finish. The documents hashed.
size_t InitialHash() {
  Setup& s = Setup::Get();
  auto [group, gctx] = quarrogo::errgroup::WithContext(base::Context(), eventlog::Logger());
  auto exits = std::make_shared<hashcontrol::HasherExitChannel>(1);
  auto c =
      hashcontrol::New({.Namespace = s.ns,
                        .WatcherClient = s.watcher,
                        .PersistenceClient = std::make_shared<verifier::persistence::NoopClient>(),
                        .HasherExitCh = exits,
                        .Errgroup = group.get()});
  c->StartComponents(gctx, quarro::bson::Timestamp{1, 1});
  auto exit = exits->Recv(base::Context());
  if (!exit || !*exit || (*exit)->ExitCode != hashcontrol::HasherExitCode::ExitSuccess) {
    Fail("scan did not succeed");
  }
  if (c->StartStreamHashing(gctx)) Fail("stream hashing");
  c->FinishHashing();
  const auto n = static_cast<size_t>(c->Aggregator().DocumentCount());
  c.reset();
  if (group->Wait()) Fail("group");
  return n;
}

// Collection::Find, Next and Current only: the documents read.
size_t ClientScan() {
  Setup& s = Setup::Get();
  const base::Context ctx;
  static const quarro::bson::D everything;
  auto cur = s.client->Database(kDb).Collection(kColl).Find(
      ctx, base::reflect::Value::OfConst(everything));
  if (!cur) Fail("find: " + cur.error().Message());
  size_t n = 0;
  size_t bytes = 0;
  while ((*cur)->Next(ctx)) {
    bytes += (*cur)->Current.size();
    ++n;
  }
  if ((*cur)->Err()) Fail("next: " + (*cur)->Err().Message());
  benchmark::DoNotOptimize(bytes);
  return n;
}

// One pass of scan, which must see every document.
void CheckedPass(size_t (*scan)()) {
  if (scan() != kDocuments) Fail("short scan");
}

void Run(benchmark::State& state, size_t (*scan)()) {
  Setup::Get();
  for (auto _ : state) CheckedPass(scan);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sample().size()));
}

void BM_InitialHashCollection(benchmark::State& state) { Run(state, InitialHash); }
void BM_ClientFindScan(benchmark::State& state) { Run(state, ClientScan); }

BENCHMARK(BM_InitialHashCollection)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientFindScan)->UseRealTime()->Unit(benchmark::kMillisecond);

// The heap the in-memory writer holds for n ObjectId keys, per key.
void PrintMemoryPerDocument(size_t n) {
  const size_t before = mallinfo2().uordblks;
  auto writer = std::make_unique<verifier::aggregator::memoryWriter>(shared::logger::Logger(),
                                                                     quarrogo::clienttype::Source);
  const base::Context ctx;
  for (size_t i = 0; i < n; ++i) {
    quarro::bson::D key{{"_id", quarro::bson::Value(quarro::bson::NewObjectID())}};
    verifier::initialhasher::InitialPayload p(verifier::hashcomp::Key(*quarro::bson::Marshal(key)),
                                              verifier::hashcomp::Sum(i * 0x9e3779b97f4a7c15ull));
    writer->HandlePayload(ctx, p);
  }
  const size_t after = mallinfo2().uordblks;
  if (writer->DocumentCount() != static_cast<int64_t>(n)) Fail("memory writer count");
  // The heap's own count, or (under an allocator that keeps none, as the sanitizers' do) the
  // bytes the writer's table and arena hold.
  const size_t heap = after > before ? after - before : 0;
  const size_t held = std::max(heap, writer->MemoryUsage());
  std::printf("memory per document %zu B\n", held / n);
}

size_t ProcessThreads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The threads 2,000 controllers in stream hashing add to the process.
void PrintControllerThreads(size_t n) {
  Setup& s = Setup::Get();
  auto [group, gctx] = quarrogo::errgroup::WithContext(base::Context(), eventlog::Logger());
  auto exits = std::make_shared<hashcontrol::HasherExitChannel>(1);
  std::vector<std::unique_ptr<hashcontrol::Controller>> controllers;
  // The executor's threads made by earlier runs serve these controllers too: they count.
  const size_t executor_before = verifier::aggregator::SharedExecutor().Threads();
  const size_t before = ProcessThreads();
  for (size_t i = 0; i < n; ++i) {
    shared::ns::UUIDNamespace ns{
        .DB = kDb, .Coll = "c" + std::to_string(i), .UUID = quarrogo::uuid::UUID::New()};
    controllers.push_back(hashcontrol::New(
        {.Namespace = ns,
         .WatcherClient = s.watcher,
         .PersistenceClient = std::make_shared<verifier::persistence::NoopClient>(),
         .HasherExitCh = exits,
         .Errgroup = group.get()}));
    controllers.back()->ResumeComponents(gctx);
    if (controllers.back()->StartStreamHashing(gctx)) Fail("stream hashing");
  }
  for (auto& c : controllers) {
    if (c->Aggregator().DoCheckpoint(gctx)) Fail("checkpoint");
  }
  const size_t after = ProcessThreads();
  std::printf("controller threads %zu\n", after - before + executor_before);
  for (auto& c : controllers) c->FinishHashing();
  controllers.clear();
  if (group->Wait()) Fail("group");
}

}  // namespace

int main(int argc, char** argv) {
  const tandry_bench::RoundOptions rounds =
      tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 5});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tandry_bench::RateReporter reporter({{"BM_InitialHashCollection", "BM_ClientFindScan"}},
                                      tandry_bench::RateUnit::kMBPerSecond);
  if (rounds.table) benchmark::RunSpecifiedBenchmarks(&reporter);
  tandry_bench::PrintBestOfThreeRounds(
      "initial hashing / client find scan", "BM_InitialHashCollection", "BM_ClientFindScan",
      rounds.rounds, static_cast<double>(Sample().size()),
      [] { return tandry_bench::WallSeconds([] { CheckedPass(InitialHash); }); },
      [] { return tandry_bench::WallSeconds([] { CheckedPass(ClientScan); }); });
  PrintMemoryPerDocument(1'000'000);
  PrintControllerThreads(2'000);
  benchmark::Shutdown();
  return 0;
}
