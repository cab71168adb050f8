// One partition copied from a source quarro-testd process to a destination process beside a raw
// loader, in the same run: BM_PartitionCopy runs a partition copier of the coordinator over one
// partition holding the 100k 1 KiB documents of the sample batch (start time, persisted phases,
// the source cursor, the buffer service and its four inserters, the finish time);
// BM_RawInsertCeiling4 sends the same document bytes into the destination as prebuilt insert
// messages of one buffer's documents each over four raw connections. Each iteration writes into
// a fresh destination collection (made with the clock stopped). Rates are document bytes per
// second of wall time; the summary prints the copy's rate as a share of the raw one, and
// interleaved rounds of the two (--rounds=N) the median of their per-round ratios.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "internal/tandry/clusterload/settings.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/partitions/partition.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/collection_stats.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/bsonext/render.h"
#include "shared/logger/logger.h"
#include "tandry-cmd/process_for_test.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/wire/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using UUID = quarrogo::uuid::UUID;
namespace tc = testcluster;
namespace bson = quarro::bson;

constexpr size_t kDocuments = 100'000;
constexpr int kInserters = 4;
constexpr size_t kDocsPerBuffer = 10'000;
const double kBytes = static_cast<double>(kDocuments * tandry_bench::kSampleDocumentBytes);

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "collection_copy_bench: %s\n", what.c_str());
  std::abort();
}

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

// A quarro-testd replica set of one member in its own process.
struct Testd {
  std::unique_ptr<tandry::cmd::testing_support::Process> process;
  std::string address;
  uint16_t port = 0;

  void Start(const std::string& repl_set) {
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
  }
  std::unique_ptr<tc::RawClient> Connect() const {
    auto raw = tc::RawClient::Connect(port);
    if (!raw) Fail("raw connect");
    return std::make_unique<tc::RawClient>(std::move(*raw));
  }
  void Stop() {
    process->Signal(SIGTERM);
    (void)process->Wait(std::chrono::seconds(20));
  }
};

UUID UUIDOf(tc::RawClient& admin, const std::string& db, const std::string& coll) {
  auto listed = admin.Command(
      db, tc::D({{"listCollections", tc::I(1)}, {"filter", tc::Obj({{"name", tc::S(coll)}})}}));
  if (!listed) Fail("listCollections");
  const tc::Value* uuid = listed->Get("cursor")
                              ->doc.Get("firstBatch")
                              ->doc.fields()[0]
                              .value.doc.Get("info")
                              ->doc.Get("uuid");
  UUID::Bytes bytes{};
  std::copy(uuid->str.begin(), uuid->str.end(), bytes.begin());
  return UUID(bytes);
}

struct Setup {
  Testd src;
  Testd dst;
  std::unique_ptr<tc::RawClient> src_admin;
  std::unique_ptr<tc::RawClient> dst_admin;
  std::vector<std::unique_ptr<tc::RawClient>> raws;  // one per loader thread
  std::vector<Bytes> read_buffers;
  std::optional<tandry::tdcontext::C> ctx;
  std::unique_ptr<tandry::Tandry> td;
  Bytes sample;
  std::vector<std::span<const uint8_t>> documents;  // views of sample
  UUID src_uuid;
  std::atomic<int32_t> next_request_id{1};
  std::vector<Bytes> raw_messages;

  static Setup& Get() {
    static Setup* s = [] {
      auto* s = new Setup;
      s->Start();
      return s;
    }();
    return *s;
  }

  void Start() {
    src.Start("src");
    dst.Start("dst");
    src_admin = src.Connect();
    dst_admin = dst.Connect();
    for (int i = 0; i < kInserters; ++i) {
      raws.push_back(dst.Connect());
      read_buffers.emplace_back();
    }
    sample = tandry_bench::MakeSampleBatch(kDocuments * tandry_bench::kSampleDocumentBytes);
    for (size_t at = 0; at < sample.size(); at += tandry_bench::kSampleDocumentBytes) {
      documents.emplace_back(sample.data() + at, tandry_bench::kSampleDocumentBytes);
    }

    // The source collection, loaded once.
    if (!src_admin->Command("bench", tc::D({{"create", tc::S("src")}}))) Fail("create source");
    for (const Bytes& m : Messages(*src_admin, "src")) {
      if (src_admin->Write(m)) Fail("source write");
      Bytes buf;
      auto reply = src_admin->ReadInto(buf, std::chrono::seconds(60));
      if (!reply) Fail("source read");
    }
    src_uuid = UUIDOf(*src_admin, "bench", "src");

    const std::string src_uri = "quarrodb://" + src.address + "/?replicaSet=src";
    const std::string dst_uri = "quarrodb://" + dst.address + "/?replicaSet=dst";
    ctx.emplace(tandry::tdcontext::New(
        base::Context(), {},
        shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::InfoLevel),
        std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
    tandry::tdoptions::Options o;
    o.Cluster0 = src_uri;
    o.Cluster1 = dst_uri;
    o.Verbosity = "INFO";
    o.LogPath = (std::filesystem::temp_directory_path() / "collection_copy_bench").string();
    o.DisableTelemetry = true;
    auto [t, tctx, err] = tandry::NewTandry(*ctx, o);
    if (err) Fail("NewTandry: " + err.Message());
    td = std::move(t);
    if (auto cerr = td->createClientsAndConnectToClusters(*ctx, td->RetrySettings(), src_uri,
                                                          dst_uri, "coordinator")) {
      Fail("clients: " + cerr.Message());
    }
    td->LoadSettings->NumInsertersPerPartition = kInserters;
    td->SetUUIDMap(std::make_shared<tandry::globalstate::GlobalUUIDMap>(td->RetrySettings()));
    auto rd = std::make_shared<tandry::resumedata::ResumeData>();
    rd->TandryID = "coordinator";
    rd->SyncPhase = tandry::resumedata::phase::CollectionCopy;
    auto smd = std::make_shared<tandry::syncedmetadata::SyncedMetadata>();
    smd->ReplaceResumedata(rd);
    smd->ReplaceGlobalState(std::make_shared<tandry::globalstate::GlobalState>());
    td->SetSyncedMetaData(smd);
    td->Stats->AddCollectionStats(tandry::statistics::NewCollectionStats(
        td->RetrySettings(), "coordinator", static_cast<int64_t>(kBytes), kDocuments, src_uuid, 1,
        0, 0, 0, 0));
    if (!dst_admin->Command("bench", tc::D({{"create", tc::S("src")}}))) Fail("create dest");
    if (!td->GetUUIDMap()->InsertCachedEntry(
            *ctx, tandry::globalstate::NewUUIDEntryWithOpts(
                      "bench", "src", "src", src_uuid, UUIDOf(*dst_admin, "bench", "src"), {}))) {
      Fail("UUID map entry");
    }
  }

  // A fresh, empty destination collection under the source's name.
  void FreshDestination() {
    if (!dst_admin->Command("bench", tc::D({{"drop", tc::S("src")}}))) Fail("drop");
    if (!dst_admin->Command("bench", tc::D({{"create", tc::S("src")}}))) Fail("create");
    td->GetUUIDMap()->UpdateCachedDstUUID(*ctx, src_uuid, UUIDOf(*dst_admin, "bench", "src"));
  }

  int64_t Count() {
    auto r = dst_admin->Command("bench", tc::D({{"count", tc::S("src")}}));
    if (!r) Fail("count");
    int64_t n = 0;
    if (!r->Get("n")->AsInt64(&n)) Fail("count reply");
    return n;
  }

  // Insert messages of one buffer's documents each, with the fields the bulk inserter sends.
  std::vector<Bytes> Messages(tc::RawClient&, const std::string& coll) {
    std::vector<Bytes> out((kDocuments + kDocsPerBuffer - 1) / kDocsPerBuffer);
    for (size_t m = 0; m < out.size(); ++m) {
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
      out[m] = tc::BuildOpMsg(next_request_id++, 0, 0, tc::EncodeDocument(body), {seq});
    }
    return out;
  }
};

// One copier over one partition of the whole collection (the timed part).
void CopyPass(Setup& s) {
  const bson::RawValue lo = quarrogo::bsonext::ConvertToRawValue(bson::MinKey{});
  const bson::RawValue up = quarrogo::bsonext::ConvertToRawValue(bson::MaxKey{});
  tandry::partitions::NewPartitionArgs a;
  a.SourceUUID = s.src_uuid;
  a.TandryID = "coordinator";
  a.Lower = &lo;
  a.Upper = &up;
  a.NS = {"bench", "src"};
  a.Phase = std::string(tandry::partitions::PartitionPhaseNotStarted);
  a.PartitionSizeInBytes = static_cast<int64_t>(kBytes);
  tandry::PartitionPtr p = tandry::partitions::NewPartition(*s.ctx, a);
  tandry::PartitionQueue queue(0);
  std::atomic<int32_t> completed{0};
  tandry::LabeledError result;
  std::thread copier([&] { result = s.td->runPartitionCopier(*s.ctx, queue, completed, {}); });
  if (queue.Send(*s.ctx, p)) Fail("send");
  queue.Close();
  copier.join();
  if (result) Fail("copy: " + result.Message());
}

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

void Check(Setup& s) {
  if (s.Count() != static_cast<int64_t>(kDocuments)) Fail("destination count");
}

double CopyLoad(Setup& s) {
  s.FreshDestination();
  const auto start = std::chrono::steady_clock::now();
  CopyPass(s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Check(s);
  return seconds;
}

double RawLoad(Setup& s) {
  s.FreshDestination();
  const std::vector<Bytes> messages = s.Messages(*s.dst_admin, "src");
  const auto start = std::chrono::steady_clock::now();
  RawPass(s, messages);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Check(s);
  return seconds;
}

void BM_PartitionCopy(benchmark::State& state) {
  Setup& s = Setup::Get();
  for (auto _ : state) {
    state.PauseTiming();
    s.FreshDestination();
    state.ResumeTiming();
    CopyPass(s);
    state.PauseTiming();
    Check(s);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * kBytes));
}
BENCHMARK(BM_PartitionCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawInsertCeiling4(benchmark::State& state) {
  Setup& s = Setup::Get();
  for (auto _ : state) {
    state.PauseTiming();
    s.FreshDestination();
    const std::vector<Bytes> messages = s.Messages(*s.dst_admin, "src");
    state.ResumeTiming();
    RawPass(s, messages);
    state.PauseTiming();
    Check(s);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(static_cast<double>(state.iterations()) * kBytes));
}
BENCHMARK(BM_RawInsertCeiling4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// --rounds=N (default 3) interleaved rounds after the table; the benchmark library's flags.
int main(int argc, char** argv) {
  const int rounds = tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 3}).rounds;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // One untimed pass of each first: buffers, threads and pages that every later pass finds ready.
  Setup& s = Setup::Get();
  (void)RawLoad(s);
  (void)CopyLoad(s);
  tandry_bench::RateReporter reporter({{"BM_PartitionCopy", "BM_RawInsertCeiling4"}},
                                      tandry_bench::RateUnit::kMBPerSecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  tandry_bench::PrintBestOfThreeRounds(
      "PartitionCopy", "BM_PartitionCopy", "BM_RawInsertCeiling4", rounds, kBytes,
      [&s] { return CopyLoad(s); }, [&s] { return RawLoad(s); });
  benchmark::Shutdown();
  s.td->DisconnectSrcClients(*s.ctx);
  s.td->DisconnectDstClients(*s.ctx);
  s.src.Stop();
  s.dst.Stop();
  return 0;
}
