// The collection copy's write path beside a raw loader, in the same run and against the same
// quarro-testd process: BM_BufferServiceInsert copies the 100k 1 KiB documents of the sample batch
// into pooled buffers with MakeCopyAndMaybeFlush and FinalizeCopy while RunForCollection's four
// inserters write the full buffers with the bulk inserter (retry engine, typed handles, the
// client's insert path); BM_RawInsertLoader4 sends the same document bytes as prebuilt insert
// messages of the same batch sizes (one buffer's documents each) over four raw connections, the
// messages taken in turn by four threads. Each iteration writes into a fresh collection (made and
// dropped with the clock stopped). Rates are document bytes per second of wall time; the summary
// prints the buffer service's rate as a share of the raw one, and interleaved rounds of the two
// (--rounds=N) the median of their per-round ratios.

#include <signal.h>

#include <algorithm>
#include <atomic>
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
#include "bench/sample_batch.h"
#include "internal/tandry/bufferservice/buffer_service.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/dbtypes/database.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/quarro/client.h"
#include "shared/logger/logger.h"
#include "tandry-cmd/process_for_test.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/wire/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using UUID = quarrogo::uuid::UUID;
namespace tc = testcluster;

constexpr size_t kDocuments = 100'000;
constexpr int kInserters = 4;
// The documents of one buffer: the document limit's default (10,000 1 KiB documents stay under
// the 15 MiB byte limit).
constexpr size_t kDocsPerBuffer = 10'000;
const double kBytes = static_cast<double>(kDocuments * tandry_bench::kSampleDocumentBytes);

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "buffer_service_bench: %s\n", what.c_str());
  std::abort();
}

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

struct Setup {
  std::unique_ptr<tandry::cmd::testing_support::Process> testd;
  uint16_t port = 0;
  std::string address;
  std::unique_ptr<tc::RawClient> admin;
  std::vector<std::unique_ptr<tc::RawClient>> raws;  // one per loader thread
  std::vector<Bytes> read_buffers;
  std::shared_ptr<quarro::Client> client;
  std::shared_ptr<const tandry::util::dbtypes::DestinationClient> dst;
  std::shared_ptr<tandry::globalstate::GlobalUUIDMap> uuid_map;
  std::optional<tandry::tdcontext::C> ctx;
  std::unique_ptr<tandry::bufferservice::BufferService> svc;
  Bytes sample;
  std::vector<std::span<const uint8_t>> documents;  // views of sample
  int64_t next_collection = 0;
  std::atomic<int32_t> next_request_id{1};

  static Setup& Get() {
    static Setup* s = [] {
      auto* s = new Setup;
      s->Start();
      return s;
    }();
    return *s;
  }

  void Start() {
    testd = std::make_unique<tandry::cmd::testing_support::Process>(
        QUARRO_TESTD_PATH, std::vector<std::string>{QUARRO_TESTD_PATH, "--port", "0"});
    if (!testd->WaitForStdout("\"port\":")) Fail("quarro-testd did not start");
    const std::string out = testd->Stdout();
    size_t at = out.find("\"address\":\"");
    if (at == std::string::npos) Fail("quarro-testd printed no address");
    at += std::strlen("\"address\":\"");
    address = out.substr(at, out.find('"', at) - at);
    port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    admin = Connect();
    for (int i = 0; i < kInserters; ++i) {
      raws.push_back(Connect());
      read_buffers.emplace_back();
    }

    auto opts = quarro::options::Client();
    opts->ApplyURI("quarrodb://" + address + "/");
    auto c = quarro::Client::Connect({opts});
    if (!c) Fail("client: " + c.error().Message());
    client = std::move(*c);
    dst = tandry::util::dbtypes::NewDestinationClient(
        {client, opts, {8, 0}, tandry::util::dbtypes::CreatePerClientVersionFlags({8, 0}), {}});
    uuid_map = std::make_shared<tandry::globalstate::GlobalUUIDMap>(tandry::retry::Settings{});
    ctx.emplace(tandry::tdcontext::New(
        base::Context(), {},
        shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::InfoLevel),
        std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
    svc = tandry::bufferservice::NewService(*ctx, tandry::retry::Settings{}, uuid_map, kInserters,
                                            {});

    sample = tandry_bench::MakeSampleBatch(kDocuments * tandry_bench::kSampleDocumentBytes);
    for (size_t at = 0; at < sample.size(); at += tandry_bench::kSampleDocumentBytes) {
      documents.emplace_back(sample.data() + at, tandry_bench::kSampleDocumentBytes);
    }
  }

  std::unique_ptr<tc::RawClient> Connect() {
    auto raw = tc::RawClient::Connect(port);
    if (!raw) Fail("raw connect");
    return std::make_unique<tc::RawClient>(std::move(*raw));
  }

  // A fresh collection and its UUID map entry: its name and source UUID.
  std::pair<std::string, UUID> Fresh() {
    const std::string name = "c" + std::to_string(next_collection++);
    auto created = admin->Command("bench", tc::D({{"create", tc::S(name)}}));
    if (!created) Fail("create");
    auto listed = admin->Command("bench", tc::D({{"listCollections", tc::I(1)},
                                                 {"filter", tc::Obj({{"name", tc::S(name)}})}}));
    if (!listed) Fail("listCollections");
    const tc::Value* uuid = listed->Get("cursor")
                                ->doc.Get("firstBatch")
                                ->doc.fields()[0]
                                .value.doc.Get("info")
                                ->doc.Get("uuid");
    UUID::Bytes bytes{};
    std::copy(uuid->str.begin(), uuid->str.end(), bytes.begin());
    const UUID dst_uuid(bytes);
    const UUID src_uuid = UUID::New();
    if (!uuid_map->InsertCachedEntry(*ctx, tandry::globalstate::NewUUIDEntryWithOpts(
                                               "bench", name, name, src_uuid, dst_uuid, {}))) {
      Fail("UUID map entry");
    }
    return {name, src_uuid};
  }

  int64_t Count(const std::string& coll) {
    auto r = admin->Command("bench", tc::D({{"count", tc::S(coll)}}));
    if (!r) Fail("count");
    int64_t n = 0;
    if (!r->Get("n")->AsInt64(&n)) Fail("count reply");
    return n;
  }

  void Drop(const std::string& coll) {
    if (!admin->Command("bench", tc::D({{"drop", tc::S(coll)}}))) Fail("drop");
  }

  // The raw loader's messages for coll: buffers' worth of the same document bytes, with the
  // fields the bulk inserter sends. Built into buffers kept from load to load, as the buffer
  // service's arenas are (first-touch page faults would otherwise burden one side only).
  const std::vector<Bytes>& RawMessages(const std::string& coll) {
    raw_messages.resize((kDocuments + kDocsPerBuffer - 1) / kDocsPerBuffer);
    for (size_t m = 0; m < raw_messages.size(); ++m) {
      tc::DocumentSequence seq;
      seq.identifier = "documents";
      const size_t end = std::min(kDocuments, (m + 1) * kDocsPerBuffer);
      for (size_t i = m * kDocsPerBuffer; i < end; ++i) seq.documents.push_back(documents[i]);
      tc::Document body;
      body.Append("insert", tc::Value::String(coll))
          .Append("ordered", tc::Value::Bool(false))
          .Append("bypassDocumentValidation", tc::Value::Bool(true))
          .Append("bypassEmptyTsReplacement", tc::Value::Bool(true))
          .Append("$db", tc::Value::String("bench"));
      const Bytes built = tc::BuildOpMsg(next_request_id++, 0, 0, tc::EncodeDocument(body), {seq});
      raw_messages[m].assign(built.begin(), built.end());
    }
    return raw_messages;
  }
  std::vector<Bytes> raw_messages;
};

// One pass of the buffer service into coll (the timed part).
void ServicePass(Setup& s, const std::string& coll, const UUID& src) {
  const tandry::util::dbtypes::DestinationDatabase db = s.dst->Database("bench");
  const shared::ns::Namespace ns{"bench", coll};
  std::future<shared::labelederror::LabeledError> run = std::async(
      std::launch::async, [&] { return s.svc->RunForCollection(*s.ctx, db, src, ns, false); });
  for (std::span<const uint8_t> doc : s.documents) {
    auto [flushed, err] = s.svc->MakeCopyAndMaybeFlush(*s.ctx, doc, src, ns);
    if (err) Fail("MakeCopyAndMaybeFlush: " + err.Message());
  }
  s.svc->FinalizeCopy(*s.ctx);
  if (auto err = run.get()) Fail("RunForCollection: " + err.Message());
}

// Sends the messages over the raw connections, each message taken by the next free thread.
void RawPass(Setup& s, const std::vector<Bytes>& messages) {
  std::atomic<size_t> next{0};
  std::atomic<int64_t> inserted{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kInserters; ++t) {
      threads.emplace_back([&, t] {
        for (size_t m = next++; m < messages.size(); m = next++) {
          if (s.raws[t]->Write(messages[m])) Fail("write");
          auto reply = s.raws[t]->ReadInto(s.read_buffers[t], std::chrono::seconds(60));
          if (!reply || reply->size() < 26) Fail("read");
          inserted += quarro::bsoncore::Document(reply->subspan(21)).Lookup("n").AsInt64();
        }
      });
    }
  }
  if (inserted != static_cast<int64_t>(kDocuments)) Fail("raw insert count");
}

void CheckAndDrop(Setup& s, const std::string& coll) {
  if (s.Count(coll) != static_cast<int64_t>(kDocuments)) Fail("insert count of " + coll);
  s.Drop(coll);
}

// One pass of each into a fresh collection; the wall seconds of the timed part.
double ServiceLoad(Setup& s) {
  auto [coll, src] = s.Fresh();
  const auto start = std::chrono::steady_clock::now();
  ServicePass(s, coll, src);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CheckAndDrop(s, coll);
  return seconds;
}

double RawLoad(Setup& s) {
  auto [coll, src] = s.Fresh();
  const std::vector<Bytes>& messages = s.RawMessages(coll);
  const auto start = std::chrono::steady_clock::now();
  RawPass(s, messages);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  CheckAndDrop(s, coll);
  return seconds;
}

void BM_BufferServiceInsert(benchmark::State& state) {
  Setup& s = Setup::Get();
  for (auto _ : state) {
    state.PauseTiming();
    auto [coll, src] = s.Fresh();
    state.ResumeTiming();
    ServicePass(s, coll, src);
    state.PauseTiming();
    CheckAndDrop(s, coll);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * kBytes));
}
BENCHMARK(BM_BufferServiceInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawInsertLoader4(benchmark::State& state) {
  Setup& s = Setup::Get();
  for (auto _ : state) {
    state.PauseTiming();
    auto [coll, src] = s.Fresh();
    const std::vector<Bytes>& messages = s.RawMessages(coll);
    state.ResumeTiming();
    RawPass(s, messages);
    state.PauseTiming();
    CheckAndDrop(s, coll);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * kBytes));
}
BENCHMARK(BM_RawInsertLoader4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// --rounds=N (default 3) interleaved rounds after the table; the benchmark library's flags.
int main(int argc, char** argv) {
  const int rounds = tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 3}).rounds;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // One untimed pass of each first: buffers, threads and pages that every later pass finds ready.
  Setup& s = Setup::Get();
  (void)RawLoad(s);
  (void)ServiceLoad(s);
  tandry_bench::RateReporter reporter({{"BM_BufferServiceInsert", "BM_RawInsertLoader4"}},
                                      tandry_bench::RateUnit::kMBPerSecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  tandry_bench::PrintBestOfThreeRounds(
      "BufferService", "BM_BufferServiceInsert", "BM_RawInsertLoader4", rounds, kBytes,
      [&s] { return ServiceLoad(s); }, [&s] { return RawLoad(s); });
  benchmark::Shutdown();
  s.testd->Signal(SIGTERM);
  (void)s.testd->Wait(std::chrono::seconds(20));
  return 0;
}
