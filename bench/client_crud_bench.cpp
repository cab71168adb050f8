// The client's insert path beside a raw loader, in the same run and against the same in-process
// test server: BM_ClientInsertMany inserts the 100k 1 KiB documents of the sample batch with
// Collection::InsertMany (encoding checks, _id bookkeeping, sessions, the engine's split into
// document-sequence messages, reply parsing), BM_RawInsertLoader sends the same document bytes
// as prebuilt insert messages with document sequences on a raw socket, split exactly as the
// client split them. Each iteration writes into a fresh collection (the old one is dropped with
// the clock stopped). Rates are document bytes per second of wall time, since the server's work
// happens on its own threads; the summary prints the client's rate as a share of the raw one, and
// interleaved rounds of the two (--rounds=N) the median of their per-round ratios.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/reflect/value.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/database.h"
#include "testcluster/raw_client.h"
#include "testcluster/server.h"
#include "testcluster/wire/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace tc = testcluster;

constexpr size_t kDocuments = 100'000;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "client_crud_bench: %s\n", what.c_str());
  std::abort();
}

struct Setup {
  std::unique_ptr<tc::Server> server;
  std::unique_ptr<tc::RawClient> raw;
  std::shared_ptr<quarro::Client> client;
  Bytes sample;
  std::vector<quarro::bson::Raw> documents;  // views of sample
  std::vector<size_t> split;                 // documents per insert message, as the client sent
  int64_t next_collection = 0;
  int32_t next_request_id = 1;

  static Setup& Get() {
    static Setup s = [] {
      Setup s;
      // ServerOptions(), not {}: g++ 12 warns falsely about a member-wise built temporary.
      auto server = tc::Server::Start(tc::ServerOptions());
      if (!server) Fail("server: " + server.error().Message());
      s.server = std::move(*server);
      auto raw = tc::RawClient::Connect(s.server->port());
      if (!raw) Fail("raw connect");
      s.raw = std::make_unique<tc::RawClient>(std::move(*raw));

      s.sample = tandry_bench::MakeSampleBatch(kDocuments * tandry_bench::kSampleDocumentBytes);
      auto shared = std::make_shared<const Bytes>(s.sample);
      for (size_t at = 0; at < shared->size(); at += tandry_bench::kSampleDocumentBytes) {
        s.documents.emplace_back(quarro::bson::SharedBytes(
            shared,
            std::span<const uint8_t>(shared->data() + at, tandry_bench::kSampleDocumentBytes)));
      }

      // A first insert through a monitored client tells how the engine splits the batch.
      auto monitor = std::make_shared<quarro::event::CommandMonitor>();
      std::vector<size_t>* split = &s.split;
      monitor->Started = [split](const base::Context&,
                                 const quarro::event::CommandStartedEvent& e) {
        if (e.CommandName != "insert") return;
        auto docs = quarro::bsoncore::Document(e.Command).Lookup("documents").Array().Values();
        if (docs) split->push_back(docs->size());
      };
      s.client = Connect(s.server->address(), monitor);
      s.InsertWithClient();
      (void)s.client->Disconnect(base::Context());
      size_t total = 0;
      for (size_t n : s.split) total += n;
      if (total != kDocuments) Fail("the client's split does not add up");
      s.client = Connect(s.server->address(), nullptr);
      return s;
    }();
    return s;
  }

  static std::shared_ptr<quarro::Client> Connect(
      const std::string& address, std::shared_ptr<quarro::event::CommandMonitor> monitor) {
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + address + "/");
    if (monitor) co->SetMonitor(std::move(monitor));
    auto c = quarro::Client::Connect({co});
    if (!c) Fail("client: " + c.error().Message());
    return std::move(*c);
  }

  std::string NextCollection() { return "c" + std::to_string(next_collection++); }

  void Drop(const std::string& coll) {
    tc::Document drop;
    drop.Append("drop", tc::Value::String(coll)).Append("$db", tc::Value::String("bench"));
    RoundTrip(tc::BuildOpMsg(next_request_id++, 0, 0, tc::EncodeDocument(drop), {}));
  }

  std::span<const uint8_t> RoundTrip(const Bytes& message) {
    if (raw->Write(message)) Fail("write");
    auto reply = raw->ReadInto(read_buffer, std::chrono::seconds(60));
    if (!reply) Fail("read");
    return *reply;
  }
  Bytes read_buffer;

  std::string InsertWithClient() {
    const std::string name = NextCollection();
    auto res = client->Database("bench").Collection(name).InsertMany(base::Context(), documents);
    if (res.err) Fail("InsertMany: " + res.err.Message());
    if (res.result->InsertedIDs.size() != kDocuments) Fail("InsertMany count");
    return name;
  }

  // The raw loader's messages for coll: the client's split, the same document bytes. Built into
  // buffers kept from load to load, as the client sends from the caller's long-lived bytes: on
  // this kind of virtual machine the kernel's first copy out of freshly mapped pages costs a
  // fault per page (some 60 ms per 48 MB message), which a loader building fresh messages every
  // time would pay in its timed sends and the client would not.
  const std::vector<Bytes>& RawMessages(const std::string& coll) {
    raw_messages.resize(split.size());
    size_t at = 0;
    for (size_t m = 0; m < split.size(); ++m) {
      tc::DocumentSequence seq;
      seq.identifier = "documents";
      for (size_t i = at; i < at + split[m]; ++i) seq.documents.push_back(documents[i].bytes());
      at += split[m];
      tc::Document body;
      body.Append("insert", tc::Value::String(coll))
          .Append("ordered", tc::Value::Bool(true))
          .Append("$db", tc::Value::String("bench"));
      const Bytes built = tc::BuildOpMsg(next_request_id++, 0, 0, tc::EncodeDocument(body), {seq});
      raw_messages[m].assign(built.begin(), built.end());  // keeps the buffer's pages
    }
    return raw_messages;
  }
  std::vector<Bytes> raw_messages;

  // One untimed load by each side, once: the first load on a new connection pays for buffers,
  // threads and pages that every later one finds ready.
  void WarmUp();
  bool warm = false;
};

const double kBytes = static_cast<double>(kDocuments * tandry_bench::kSampleDocumentBytes);

void BM_ClientInsertMany(benchmark::State& state) {
  Setup& s = Setup::Get();
  s.WarmUp();
  for (auto _ : state) {
    const std::string coll = s.InsertWithClient();
    state.PauseTiming();
    s.Drop(coll);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * kBytes));
}
BENCHMARK(BM_ClientInsertMany)->Unit(benchmark::kMillisecond)->UseRealTime();

// One raw load of the sample batch into a fresh collection; its messages are built untimed.
// Returns the wall seconds of the round trips.
double RawLoad(Setup& s) {
  const std::string coll = s.NextCollection();
  const std::vector<Bytes>& messages = s.RawMessages(coll);
  const auto start = std::chrono::steady_clock::now();
  int64_t inserted = 0;
  for (const Bytes& m : messages) {
    std::span<const uint8_t> reply = s.RoundTrip(m);
    if (reply.size() < 26) Fail("short reply");
    inserted += quarro::bsoncore::Document(reply.subspan(21)).Lookup("n").AsInt64();
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (inserted != static_cast<int64_t>(kDocuments)) Fail("raw insert count");
  s.Drop(coll);
  return seconds;
}

// One InsertMany into a fresh collection; the wall seconds of the call.
double ClientLoad(Setup& s) {
  const auto start = std::chrono::steady_clock::now();
  const std::string coll = s.InsertWithClient();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s.Drop(coll);
  return seconds;
}

void Setup::WarmUp() {
  if (warm) return;
  warm = true;
  (void)RawLoad(*this);
  (void)ClientLoad(*this);
}

void BM_RawInsertLoader(benchmark::State& state) {
  Setup& s = Setup::Get();
  s.WarmUp();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string coll = s.NextCollection();
    const std::vector<Bytes>& messages = s.RawMessages(coll);
    state.ResumeTiming();
    int64_t inserted = 0;
    for (const Bytes& m : messages) {
      std::span<const uint8_t> reply = s.RoundTrip(m);
      if (reply.size() < 26) Fail("short reply");
      inserted += quarro::bsoncore::Document(reply.subspan(21)).Lookup("n").AsInt64();
    }
    state.PauseTiming();
    if (inserted != static_cast<int64_t>(kDocuments)) Fail("raw insert count");
    s.Drop(coll);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * kBytes));
}
BENCHMARK(BM_RawInsertLoader)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rounds of the raw and the client load back to back (their order swapped every other round),
// each side the best of three passes; the per-round ratios and their median.
void PrintRounds(int rounds) {
  if (rounds <= 0) return;
  Setup& s = Setup::Get();
  tandry_bench::PrintBestOfThreeRounds(
      "InsertMany", "BM_ClientInsertMany", "BM_RawInsertLoader", rounds, kBytes,
      [&s] { return ClientLoad(s); }, [&s] { return RawLoad(s); });
}

}  // namespace

// --rounds=N (default 3) interleaved rounds after the table; the benchmark library's flags.
int main(int argc, char** argv) {
  const int rounds = tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 3}).rounds;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The reporter pairs wall-clock cases by their plain names.
  tandry_bench::RateReporter reporter({{"BM_ClientInsertMany", "BM_RawInsertLoader"}},
                                      tandry_bench::RateUnit::kMBPerSecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  PrintRounds(rounds);
  benchmark::Shutdown();
  return 0;
}
