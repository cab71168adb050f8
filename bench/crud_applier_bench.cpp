// One CRUD applier's batch road against a quarro-testd process started as 8.0, beside the same
// writes sent by hand in one transaction, in the same run. The process holds two collections of
// the same 10,000 distinct 1 KiB sample documents: one the applier writes, one the reference
// writes.
//
//   BM_ApplyEventsBatch     ApplyEventsBatch of 50 update events of distinct documents, each with
//                           its diff (a new value of one 64-bit field), coalescing off: the
//                           applier's snapshot transaction with its last-write snapshot read
//                           (a find and, beside it, an aggregate for the key strings), the 50
//                           updates, the last-write entries' bulk write and the commit
//   BM_RawTransactionBatch  the same 50 update commands (the applier's command shape) and the
//                           commit in one transaction on a testcluster::RawClient: 51 round trips
//
// Each batch moves on to the next 50 documents, with cluster times and new values that only grow,
// so every update changes its document and no event is older than its document's last write; one
// untimed pass over every document comes first, so each measured batch updates last-write entries
// that exist. Only the writes are timed (manual time): the events and messages are built before.
// Items are update events a second of wall time (the server works in another process). After the
// table, interleaved rounds (--rounds=N, default 5; --round_seconds=S a side, default 1) print the
// median of the per-round ratios; --command_times then prints the applier's commands per batch with
// their mean client-side latency.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bench/rate_report.h"
#include "bench/sample_batch.h"
#include "bench/testd_processes.h"
#include "internal/tandry/cea/crud_event_applier.h"
#include "internal/tandry/cea/last_write_states.h"
#include "internal/tandry/cea/payload/payload.h"
#include "internal/tandry/cea/processor.h"
#include "internal/tandry/cea/stats/crud_stats.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/versionflags/versionflags.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "shared/logger/logger.h"
#include "tandry-cmd/process_for_test.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/wire/wire.h"

namespace {

namespace bc = quarro::bsoncore;
namespace bson = quarro::bson;
namespace cea = tandry::cea;
namespace tc = testcluster;
using Bytes = std::vector<uint8_t>;
using UUID = quarrogo::uuid::UUID;

constexpr size_t kDocuments = 10'000;
constexpr size_t kBatch = 50;
constexpr char kDB[] = "app";
constexpr char kApplierColl[] = "c";
constexpr char kRawColl[] = "raw";

[[noreturn]] void Fail(const std::string& what) {
  tandry_bench::FailAndKillServers("crud_applier_bench", what);
}

Bytes Doc(const std::function<void(Bytes&)>& body) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  body(b);
  if (bc::AppendDocumentEnd(b, at)) Fail("document end");
  return b;
}

// The update's diff: field2 (a 64-bit integer of every sample document) set to v.
Bytes Diff(int64_t v) {
  return Doc([&](Bytes& b) {
    bc::AppendInt32Element(b, "$v", 2);
    bc::AppendDocumentElement(b, "diff", Doc([&](Bytes& d) {
                                bc::AppendDocumentElement(d, "u", Doc([&](Bytes& u) {
                                                            bc::AppendInt64Element(u, "field2", v);
                                                          }));
                              }));
  });
}

// {_id: <the document's ObjectId>}
Bytes KeyOf(std::span<const uint8_t> doc) {
  const bc::Value id = bc::Document(doc).Lookup("_id");
  return Doc([&](Bytes& b) { bc::AppendValueElement(b, "_id", id); });
}

class Bench {
 public:
  void Setup(bool command_times) {
    process_ = std::make_unique<tandry::cmd::testing_support::Process>(
        QUARRO_TESTD_PATH, std::vector<std::string>{QUARRO_TESTD_PATH, "--port", "0", "--replSet",
                                                    "rs", "--members", "1", "--version", "8.0.0"});
    tandry_bench::StartedServers().push_back(process_.get());
    if (!process_->WaitForStdout("\"port\":")) Fail("quarro-testd did not start");
    const std::string out = process_->Stdout();
    size_t at = out.find("\"address\":\"");
    if (at == std::string::npos) Fail("quarro-testd printed no address");
    at += std::strlen("\"address\":\"");
    const std::string address = out.substr(at, out.find('"', at) - at);
    const auto port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto raw = tc::RawClient::Connect(port);
    if (!raw) Fail("raw connect");
    raw_ = std::make_unique<tc::RawClient>(std::move(*raw));

    sample_ = tandry_bench::MakeSampleBatch(kDocuments * tandry_bench::kSampleDocumentBytes);
    for (size_t i = 0; i < kDocuments; ++i) {
      keys_.push_back(KeyOf(std::span<const uint8_t>(sample_).subspan(
          i * tandry_bench::kSampleDocumentBytes, tandry_bench::kSampleDocumentBytes)));
    }
    for (const char* coll : {kApplierColl, kRawColl}) Load(coll);
    const UUID uuid = UUIDOf(kApplierColl);
    uuid_ = std::make_shared<const UUID>(uuid);

    ctx_ = std::make_unique<tandry::tdcontext::C>(tandry::tdcontext::New(
        base::Context(), {},
        shared::logger::NewLogger(std::make_shared<tandry_bench::NullWriter>(),
                                  eventlog::InfoLevel),
        std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + address + "/?replicaSet=rs" + tandry_bench::WireOptions());
    if (command_times) {
      auto monitor = std::make_shared<quarro::event::CommandMonitor>();
      monitor->Succeeded = [this](const base::Context&,
                                  const quarro::event::CommandSucceededEvent& e) {
        std::lock_guard lock(times_mu_);
        auto& [n, seconds] = times_[e.CommandName];
        ++n;
        seconds += std::chrono::duration<double>(e.Duration).count();
      };
      co->SetMonitor(monitor);
    }
    auto client = quarro::Client::Connect({co});
    if (!client) Fail("client did not connect");
    client_ = std::move(*client);
    namespace dbt = tandry::util::dbtypes;
    const quarrogo::versions::ServerVersion v{8, 0};
    // One process is both sides: no event here makes the applier read the source.
    auto src = dbt::NewSourceClient({client_, co, v, dbt::CreatePerClientVersionFlags(v), {}});
    auto dst = dbt::NewDestinationClient({client_, co, v, dbt::CreatePerClientVersionFlags(v), {}});
    auto uuid_map = std::make_shared<tandry::globalstate::GlobalUUIDMap>(tandry::retry::Settings{});
    if (!uuid_map->InsertCachedEntry(*ctx_, tandry::globalstate::NewUUIDEntryWithOpts(
                                                kDB, kApplierColl, kApplierColl, uuid, uuid, {}))) {
      Fail("UUID map entry");
    }
    applier_ = cea::NewCRUDEventApplier(
        *ctx_, cea::Options{.ThreadNum = 0,
                            .GroupID = 0,
                            .SrcClient = src,
                            .DstClient = dst,
                            .Stats = nullptr,
                            .UuidMap = uuid_map,
                            .TransactionLifetimeLimitSeconds = 60,
                            .RetrySettings = tandry::retry::Settings{},
                            .HotDocStates = nullptr,
                            .CRUDStatsGuard = std::make_shared<cea::GroupCRUDStatsGuard>(
                                cea::stats::PerGroupCRUDStats(1)),
                            .HandleCappedCollections = false,
                            .CEAGroupIDAttr = cea::CreateCEAGroupIDAttribute("crud", 0)});
    if (auto err = applier_->LWS()->CreateLastWriteStatesCollection(*ctx_, kDB)) {
      Fail("last write states collection: " + err.Message());
    }
    for (uint8_t& b : lsid_) b = static_cast<uint8_t>(0xA0 + (&b - lsid_.data()));
    // One pass over every document first, so that each has its last-write entry and every
    // measured batch updates entries rather than inserting them.
    for (size_t i = 0; i < kDocuments / kBatch; ++i) (void)ApplierBatch();
    std::lock_guard lock(times_mu_);
    times_.clear();
    applier_batches_ = 0;
  }

  // With --command_times: the applier's commands by name, their count and mean latency per batch.
  void PrintCommandTimes() {
    std::lock_guard lock(times_mu_);
    if (times_.empty() || applier_batches_ == 0) return;
    std::printf("\napplier commands per batch (%lld batches, client-side latency):\n",
                static_cast<long long>(applier_batches_));
    for (const auto& [name, t] : times_) {
      std::printf("  %-20s %6.2f commands %8.1f us\n", name.c_str(),
                  static_cast<double>(t.first) / static_cast<double>(applier_batches_),
                  t.second * 1e6 / static_cast<double>(applier_batches_));
    }
  }

  // One applier batch: the next 50 documents' update events, built untimed; the seconds the
  // call took.
  double ApplierBatch() {
    std::vector<cea::ApplyEventPtr> events;
    events.reserve(kBatch);
    for (size_t i = 0; i < kBatch; ++i) {
      const size_t doc = (applier_next_ + i) % kDocuments;
      ++applier_seq_;
      Bytes ev = Doc([&](Bytes& b) {
        bc::AppendDocumentElement(b, "_id", Doc([&](Bytes& t) {
                                    bc::AppendStringElement(t, "_data",
                                                            "82" + std::to_string(applier_seq_));
                                  }));
        bc::AppendStringElement(b, "operationType", "update");
        bc::AppendTimestampElement(b, "clusterTime", 1'800'000'000,
                                   static_cast<uint32_t>(applier_seq_));
        bc::AppendDocumentElement(b, "ns", Doc([&](Bytes& n) {
                                    bc::AppendStringElement(n, "db", kDB);
                                    bc::AppendStringElement(n, "coll", kApplierColl);
                                  }));
        bc::AppendDocumentElement(b, "documentKey", keys_[doc]);
        bc::AppendDocumentElement(b, "rawUpdateDescription", Diff(applier_seq_));
      });
      events.push_back(std::make_shared<const cea::payload::ApplyEvent>(
          bson::Raw(bson::SharedBytes(std::move(ev))), uuid_, 0));
    }
    applier_next_ = (applier_next_ + kBatch) % kDocuments;
    ++applier_batches_;
    const double start = tandry_bench::ClockSeconds(tandry_bench::RoundClock::kWall);
    if (auto err = applier_->ApplyEventsBatch(*ctx_, events)) {
      Fail("ApplyEventsBatch: " + err.Message());
    }
    return tandry_bench::ClockSeconds(tandry_bench::RoundClock::kWall) - start;
  }

  // The reference batch: the same 50 update commands and the commit in one transaction, built
  // untimed; the seconds their round trips took.
  double RawBatch() {
    ++txn_number_;
    std::vector<Bytes> messages;
    messages.reserve(kBatch + 1);
    for (size_t i = 0; i < kBatch; ++i) {
      const size_t doc = (raw_next_ + i) % kDocuments;
      ++raw_seq_;
      Bytes body = Doc([&](Bytes& b) {
        bc::AppendStringElement(b, "update", kRawColl);
        const int32_t updates = bc::AppendArrayElementStart(b, "updates");
        bc::AppendDocumentElement(
            b, "0", Doc([&](Bytes& s) {
              bc::AppendDocumentElement(s, "q", keys_[doc]);
              const int32_t u = bc::AppendArrayElementStart(s, "u");
              bc::AppendDocumentElement(
                  s, "0", Doc([&](Bytes& stage) {
                    bc::AppendDocumentElement(
                        stage, "$_internalApplyOplogUpdate", Doc([&](Bytes& a) {
                          bc::AppendDocumentElement(a, "oplogUpdate", Diff(raw_seq_));
                        }));
                  }));
              if (bc::AppendArrayEnd(s, u)) Fail("array end");
              bc::AppendBooleanElement(s, "multi", false);
              bc::AppendBooleanElement(s, "upsert", false);
              bc::AppendDocumentElement(s, "collation", Doc([](Bytes& c) {
                                          bc::AppendStringElement(c, "locale", "simple");
                                        }));
            }));
        if (bc::AppendArrayEnd(b, updates)) Fail("array end");
        bc::AppendBooleanElement(b, "bypassDocumentValidation", true);
        bc::AppendBooleanElement(b, "bypassEmptyTsReplacement", true);
        AppendTransactionFields(b, i == 0);
        bc::AppendStringElement(b, "$db", kDB);
      });
      messages.push_back(tc::BuildOpMsg(next_request_id_++, 0, 0, body));
    }
    raw_next_ = (raw_next_ + kBatch) % kDocuments;
    Bytes commit = Doc([&](Bytes& b) {
      bc::AppendInt32Element(b, "commitTransaction", 1);
      AppendTransactionFields(b, false);
      bc::AppendStringElement(b, "$db", "admin");
    });
    messages.push_back(tc::BuildOpMsg(next_request_id_++, 0, 0, commit));

    const double start = tandry_bench::ClockSeconds(tandry_bench::RoundClock::kWall);
    for (size_t i = 0; i < messages.size(); ++i) {
      if (raw_->Write(messages[i])) Fail("raw write");
      auto reply = raw_->ReadInto(read_buffer_);
      if (!reply) Fail("raw read");
      const bc::Document body = ReplyBody(*reply);
      if (body.Lookup("ok").AsInt64OK().value_or(0) != 1) Fail("raw transaction command failed");
      if (i < kBatch && body.Lookup("nModified").AsInt64OK().value_or(0) != 1) {
        Fail("raw update changed no document");
      }
    }
    return tandry_bench::ClockSeconds(tandry_bench::RoundClock::kWall) - start;
  }

 private:
  // The body of an OP_MSG reply (a view into reply).
  static bc::Document ReplyBody(std::span<const uint8_t> reply) {
    if (reply.size() <= 21 || reply[20] != 0) Fail("unexpected reply framing");
    int32_t len = 0;
    std::memcpy(&len, reply.data() + 21, 4);
    return bc::Document(reply.subspan(21, static_cast<size_t>(len)));
  }

  // lsid, txnNumber, the first statement's startTransaction and snapshot read concern, autocommit.
  void AppendTransactionFields(Bytes& b, bool first) const {
    bc::AppendDocumentElement(b, "lsid",
                              Doc([&](Bytes& l) { bc::AppendBinaryElement(l, "id", 4, lsid_); }));
    bc::AppendInt64Element(b, "txnNumber", txn_number_);
    if (first) {
      bc::AppendBooleanElement(b, "startTransaction", true);
      bc::AppendDocumentElement(
          b, "readConcern", Doc([](Bytes& r) { bc::AppendStringElement(r, "level", "snapshot"); }));
    }
    bc::AppendBooleanElement(b, "autocommit", false);
  }

  // db.coll created and loaded with the sample documents in one insert message.
  void Load(const char* coll) {
    if (!raw_->Command(kDB, tc::D({{"create", tc::S(coll)}}))) Fail("create");
    Bytes body = Doc([&](Bytes& b) {
      bc::AppendStringElement(b, "insert", coll);
      bc::AppendStringElement(b, "$db", kDB);
    });
    tc::DocumentSequence seq;
    seq.identifier = "documents";
    for (size_t i = 0; i < kDocuments; ++i) {
      seq.documents.push_back(std::span<const uint8_t>(sample_).subspan(
          i * tandry_bench::kSampleDocumentBytes, tandry_bench::kSampleDocumentBytes));
    }
    if (raw_->Write(tc::BuildOpMsg(next_request_id_++, 0, 0, body, {seq}))) Fail("load write");
    auto reply = raw_->ReadInto(read_buffer_, std::chrono::seconds(60));
    if (!reply) Fail("load read");
    if (ReplyBody(*reply).Lookup("n").AsInt64OK().value_or(0) != static_cast<int64_t>(kDocuments)) {
      Fail("load inserted too few documents");
    }
  }

  UUID UUIDOf(const char* coll) {
    auto listed = raw_->Command(
        kDB, tc::D({{"listCollections", tc::I(1)}, {"filter", tc::Obj({{"name", tc::S(coll)}})}}));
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

  std::unique_ptr<tandry::cmd::testing_support::Process> process_;
  std::unique_ptr<tc::RawClient> raw_;
  Bytes read_buffer_;
  int32_t next_request_id_ = 1;
  Bytes sample_;
  std::vector<Bytes> keys_;  // {_id: ...} of each sample document
  std::shared_ptr<const UUID> uuid_;
  std::unique_ptr<tandry::tdcontext::C> ctx_;
  std::shared_ptr<quarro::Client> client_;
  std::shared_ptr<cea::CRUDEventApplier> applier_;
  size_t applier_next_ = 0;
  int64_t applier_seq_ = 0;
  size_t raw_next_ = 0;
  int64_t raw_seq_ = 0;
  int64_t txn_number_ = 0;
  std::array<uint8_t, 16> lsid_{};
  std::mutex times_mu_;
  std::map<std::string, std::pair<int64_t, double>> times_;  // name: count, seconds
  int64_t applier_batches_ = 0;
};

bool g_command_times = false;

Bench& TheBench() {
  static Bench* b = [] {
    auto* b = new Bench;
    b->Setup(g_command_times);
    return b;
  }();
  return *b;
}

void BM_ApplyEventsBatch(benchmark::State& state) {
  Bench& b = TheBench();
  for (auto _ : state) state.SetIterationTime(b.ApplierBatch());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void BM_RawTransactionBatch(benchmark::State& state) {
  Bench& b = TheBench();
  for (auto _ : state) state.SetIterationTime(b.RawBatch());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

BENCHMARK(BM_ApplyEventsBatch)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawTransactionBatch)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Rounds of both sides back to back, their order swapped every other round; each side's share of
// a round is the batches that fill `seconds` of timed writes.
void PrintRounds(const tandry_bench::RoundOptions& o) {
  if (o.rounds <= 0) return;
  Bench& b = TheBench();
  auto side = [&](bool applier) {
    double timed = 0;
    int batches = 0;
    while (timed < o.seconds) {
      timed += applier ? b.ApplierBatch() : b.RawBatch();
      ++batches;
    }
    return static_cast<double>(batches) * kBatch / timed;
  };
  std::vector<double> applier, raw, ratio;
  for (int r = 0; r < o.rounds; ++r) {
    double a = 0;
    double w = 0;
    if (r % 2 == 0) {
      a = side(true);
      w = side(false);
    } else {
      w = side(false);
      a = side(true);
    }
    applier.push_back(a);
    raw.push_back(w);
    ratio.push_back(a / w);
  }
  const auto [lo, hi] = std::minmax_element(ratio.begin(), ratio.end());
  std::printf(
      "\nround summary (%d interleaved rounds, wall clock, medians, decimal units):\n"
      "  %-36s %9.3f k/s   reference %-30s %9.3f k/s   ratio %7.1f%% (%.1f..%.1f%%)\n",
      o.rounds, "BM_ApplyEventsBatch", tandry_bench::Median(applier) / 1e3,
      "BM_RawTransactionBatch", tandry_bench::Median(raw) / 1e3,
      100.0 * tandry_bench::Median(ratio), 100.0 * *lo, 100.0 * *hi);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int out = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--command_times") {
      g_command_times = true;
    } else {
      argv[out++] = argv[i];
    }
  }
  argc = out;
  const tandry_bench::RoundOptions o =
      tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 5, .seconds = 1.0, .table = true});
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)TheBench();
  if (o.table) {
    tandry_bench::RateReporter reporter({{"BM_ApplyEventsBatch", "BM_RawTransactionBatch"}},
                                        tandry_bench::RateUnit::kItemsPerSecond);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  PrintRounds(o);
  TheBench().PrintCommandTimes();
  benchmark::Shutdown();
  for (tandry::cmd::testing_support::Process* p : tandry_bench::StartedServers()) {
    p->Signal(SIGTERM);
    (void)p->Wait(std::chrono::seconds(20));
  }
  return 0;
}
