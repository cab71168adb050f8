// Destination initialization over 1,000 empty source collections between two in-process replica
// sets, beside a replay of the very commands it sends. BM_DestinationInit runs the coordinator's
// phase (listing, undo information, creation under temporary names, renames, index listing,
// statistics, UUID map entries) on a destination emptied with the clock stopped;
// BM_DestinationInitRawReplay sends the commands that a command monitor recorded during one such
// run (an untimed one before the table), in the same order and to the same cluster, through raw
// connections; the destination UUIDs and cursor ids of the recorded run are replaced by the ones
// the replay's own replies give, so that its renames and cursor reads do the same work. Both
// count collections per second; the summary prints the phase's rate as a share of the replay's.
// Then --rounds=N (default 5) interleaved rounds time one phase and one replay each, back to back
// and in alternating order, and print the median of the per-round ratios.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "bench/rate_report.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/options/client_options.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"
#include "shared/logger/logger.h"
#include "testcluster/cluster.h"
#include "testcluster/core/value.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace {

namespace tc = testcluster;
namespace smd = tandry::syncedmetadata;
using Bytes = std::vector<uint8_t>;

constexpr int kCollections = 1000;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "destination_init_bench: %s\n", what.c_str());
  std::exit(1);
}

class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

// One command as the monitor saw it, and its reply when it succeeded.
struct Recorded {
  bool to_source = false;
  std::string db;
  Bytes command;
  Bytes reply;
};

// Records the commands of both clients while on.
class CommandLog {
 public:
  std::shared_ptr<quarro::event::CommandMonitor> Monitor(bool source) {
    auto m = std::make_shared<quarro::event::CommandMonitor>();
    m->Started = [this, source](const base::Context&, const quarro::event::CommandStartedEvent& e) {
      base::MutexLock lock(mu_);
      if (!on_) return;
      by_request_[{source, e.RequestID}] = log_.size();
      log_.push_back({source, e.DatabaseName, e.Command, {}});
    };
    m->Succeeded = [this, source](const base::Context&,
                                  const quarro::event::CommandSucceededEvent& e) {
      base::MutexLock lock(mu_);
      auto it = by_request_.find({source, e.RequestID});
      if (on_ && it != by_request_.end()) log_[it->second].reply = e.Reply;
    };
    return m;
  }
  void Start() {
    base::MutexLock lock(mu_);
    log_.clear();
    by_request_.clear();
    on_ = true;
  }
  std::vector<Recorded> Stop() {
    base::MutexLock lock(mu_);
    on_ = false;
    by_request_.clear();
    return std::move(log_);
  }

 private:
  base::Mutex mu_;
  bool on_ GUARDED_BY(mu_) = false;
  std::vector<Recorded> log_ GUARDED_BY(mu_);
  std::map<std::pair<bool, int64_t>, size_t> by_request_ GUARDED_BY(mu_);
};

struct Side {
  std::unique_ptr<tc::Cluster> cluster;
  std::string uri;

  void Start(const std::string& name) {
    tc::ClusterOptions o;
    o.repl_set = name;
    o.members.resize(1);
    auto c = tc::Cluster::Start(std::move(o));
    if (!c) Die("cluster: " + c.error().Message());
    cluster = std::move(*c);
    uri = "quarrodb://" + cluster->MemberAddresses()[0] + "/?replicaSet=" + name;
  }
  tc::RawClient Raw() const {
    auto raw = tc::RawClient::Connect(cluster->member_port(0));
    if (!raw) Die("raw connect");
    return std::move(*raw);
  }
};

struct Fixture {
  Fixture() {
    src.Start("src");
    dst.Start("dst");
    tc::RawClient raw = src.Raw();
    for (int i = 0; i < kCollections; ++i) {
      if (!raw.Command("bench", tc::D({{"create", tc::S("c" + std::to_string(i))}}))) {
        Die("create source collection");
      }
    }
    ctx.emplace(tandry::tdcontext::New(
        base::Context(), {},
        shared::logger::NewLogger(std::make_shared<NullWriter>(), eventlog::InfoLevel),
        std::make_shared<const tandry::tdcontext::HiddenFlagValues>()));
    tandry::tdoptions::Options o;
    o.Cluster0 = src.uri;
    o.Cluster1 = dst.uri;
    o.Verbosity = "INFO";
    o.LogPath = (std::filesystem::temp_directory_path() / "destination_init_bench").string();
    o.DisableTelemetry = true;
    auto [t, tctx, err] = tandry::NewTandry(*ctx, o);
    if (err) Die("NewTandry: " + err.Message());
    td = std::move(t);
    td->SetSrcClient(tandry::util::dbtypes::NewSourceClient(Fields(src, true)));
    td->SetDstClient(tandry::util::dbtypes::NewDestinationClient(Fields(dst, false)));
    auto [ts, terr] = td->FetchSourceLastOpTimeForPartition(*ctx);
    if (terr) Die("start time: " + terr.Message());
    start_at = ts;
  }

  tandry::util::dbtypes::ClientFields Fields(const Side& s, bool source) {
    auto co = quarro::options::Client();
    co->ApplyURI(s.uri);
    co->SetReadConcern(std::make_shared<const quarro::readconcern::ReadConcern>(
        quarro::readconcern::ReadConcern{.Level = "majority"}));
    co->SetWriteConcern(std::make_shared<const quarro::writeconcern::WriteConcern>(
        quarro::writeconcern::WriteConcern{.W = std::string("majority"), .Journal = true}));
    co->SetReadPreference(quarro::readpref::Primary());
    co->SetMonitor(log.Monitor(source));
    auto client = quarro::Client::Connect({co});
    if (!client) Die("connect: " + client.error().Message());
    return {*client, co, {8, 0}, tandry::util::dbtypes::CreatePerClientVersionFlags({8, 0}), {}};
  }

  // An empty destination and a new attempt's metadata, persisted.
  void Reset() {
    tc::RawClient raw = dst.Raw();
    for (const char* db : {"bench", "__qdb_internal_tandry"}) {
      if (!raw.Command(db, tc::D({{"dropDatabase", tc::I(1)}}))) Die("drop destination");
    }
    tandry::globalstate::Options o;
    o.ChangeStreamStartAtTs = start_at;
    o.Coordinator = "coordinator";
    o.Replicators.push_back({"coordinator"});
    auto gs = std::make_shared<tandry::globalstate::GlobalState>(tandry::globalstate::New(o));
    auto rd = std::make_shared<tandry::resumedata::ResumeData>();
    rd->TandryID = "coordinator";
    rd->SyncPhase = tandry::resumedata::phase::InitializingCollectionsAndIndexes;
    auto holder = std::make_shared<smd::SyncedMetadata>();
    holder->ReplaceResumedata(rd);
    holder->ReplaceGlobalState(gs);
    td->SetSyncedMetaData(holder);
    if (auto err = td->PersistTandryDataForTest(
            *ctx, td->GetDstClient(), smd::InsertGlobalState | smd::InsertResumeData, {})) {
      Die("metadata: " + err.Message());
    }
  }

  void RunPhase() {
    if (auto err = td->InitializeCollectionsAndIndexes(*ctx)) Die("phase: " + err.Message());
  }

  // One untimed run of the phase whose commands the replay sends.
  void Record() {
    Reset();
    log.Start();
    RunPhase();
    recorded = log.Stop();
  }

  Side src;
  Side dst;
  CommandLog log;
  std::optional<tandry::tdcontext::C> ctx;
  std::unique_ptr<tandry::Tandry> td;
  quarro::bson::Timestamp start_at;
  std::vector<Recorded> recorded;
};

Fixture& TheFixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// The recorded command as a raw client sends it: without the fields that belong to the
// recording client's connection and session.
tc::Document ForReplay(const Recorded& r) {
  auto parsed = tc::ParseDocument(r.command);
  if (!parsed) Die("recorded command");
  tc::Document out;
  for (const tc::Field& f : parsed->fields()) {
    if (f.key == "$db" || f.key == "lsid" || f.key == "$clusterTime" || f.key == "txnNumber" ||
        f.key == "$readPreference") {
      continue;
    }
    out.Append(f.key, f.value);
  }
  return out;
}

const tc::Value* Path(const tc::Document& doc, std::initializer_list<std::string_view> keys) {
  const tc::Document* at = &doc;
  const tc::Value* v = nullptr;
  for (std::string_view k : keys) {
    if (at == nullptr) return nullptr;
    v = at->Get(k);
    if (v == nullptr) return nullptr;
    at = (v->type == tc::Type::kDocument || v->type == tc::Type::kArray) ? &v->doc : nullptr;
  }
  return v;
}

// The cursor id of a reply, or 0.
int64_t CursorID(const tc::Document& reply) {
  const tc::Value* id = Path(reply, {"cursor", "id"});
  return id == nullptr ? 0 : id->num;
}

// The UUID of the one collection a listCollections reply names, or empty.
std::string ListedUUID(const tc::Document& reply) {
  const tc::Value* batch = Path(reply, {"cursor", "firstBatch"});
  if (batch == nullptr || batch->doc.fields().size() != 1) return {};
  const tc::Value* uuid = Path(batch->doc.fields()[0].value.doc, {"info", "uuid"});
  return uuid == nullptr ? std::string() : uuid->str;
}

// Replaces every occurrence of the 16 bytes of a recorded UUID by the replay's.
void ReplaceUUIDs(Bytes& bytes, const std::map<std::string, std::string>& uuids) {
  if (uuids.empty()) return;
  // A UUID value is its length (16), the subtype (4) and the bytes.
  static constexpr uint8_t kHead[] = {16, 0, 0, 0, 4};
  for (size_t i = 0; i + sizeof(kHead) + 16 <= bytes.size(); ++i) {
    if (std::memcmp(&bytes[i], kHead, sizeof(kHead)) != 0) continue;
    const std::string old(reinterpret_cast<const char*>(&bytes[i + sizeof(kHead)]), 16);
    auto it = uuids.find(old);
    if (it != uuids.end()) std::memcpy(&bytes[i + sizeof(kHead)], it->second.data(), 16);
  }
}

// The recorded commands, ready to send, with what the replay rewrites in them.
struct Replay {
  struct Command {
    bool to_source = false;
    std::string db;
    Bytes bytes;                // the command without the session's fields
    std::string recorded_uuid;  // the destination UUID its recorded reply named
    int64_t recorded_cursor = 0;
    bool get_more = false;
  };
  std::vector<Command> commands;

  explicit Replay(const std::vector<Recorded>& recorded) {
    for (const Recorded& r : recorded) {
      Command c;
      c.to_source = r.to_source;
      c.db = r.db;
      const tc::Document cmd = ForReplay(r);
      c.get_more = !cmd.fields().empty() && cmd.fields()[0].key == "getMore";
      if (!cmd.fields().empty() && cmd.fields()[0].key == "killCursors") continue;
      c.bytes = tc::EncodeDocument(cmd);
      if (!r.reply.empty()) {
        auto reply = tc::ParseDocument(r.reply);
        if (!reply) Die("recorded reply");
        c.recorded_cursor = CursorID(*reply);
        if (!r.to_source && cmd.fields()[0].key == "listCollections") {
          c.recorded_uuid = ListedUUID(*reply);
        }
      }
      commands.push_back(std::move(c));
    }
  }

  // Sends every command once, rewriting the recorded run's UUIDs and cursor ids.
  void Run(tc::RawClient& src, tc::RawClient& dst) const {
    std::map<std::string, std::string> uuids;
    std::unordered_map<int64_t, int64_t> cursors;
    for (const Command& c : commands) {
      tc::RawClient& raw = c.to_source ? src : dst;
      auto cmd = [&]() -> base::Result<tc::Document> {
        if (uuids.empty() && !c.get_more) return tc::ParseDocument(c.bytes);
        Bytes bytes = c.bytes;
        ReplaceUUIDs(bytes, uuids);
        auto doc = tc::ParseDocument(bytes);
        if (doc && c.get_more) {
          tc::Value& id = doc->fields()[0].value;
          auto it = cursors.find(id.num);
          if (it != cursors.end()) id.num = it->second;
        }
        return doc;
      }();
      if (!cmd) Die("replayed command");
      auto reply = raw.Command(c.db, *std::move(cmd));
      if (!reply) continue;
      if (c.recorded_cursor != 0) cursors[c.recorded_cursor] = CursorID(*reply);
      if (!c.recorded_uuid.empty()) {
        const std::string now = ListedUUID(*reply);
        if (now.size() == 16) uuids[c.recorded_uuid] = now;
      }
      benchmark::DoNotOptimize(reply);
    }
  }
};

Replay& TheReplay() {
  static Replay* r = new Replay(TheFixture().recorded);
  return *r;
}

double Seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void BM_DestinationInit(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.Reset();
    state.ResumeTiming();
    f.RunPhase();
  }
  state.SetItemsProcessed(state.iterations() * kCollections);
}

void BM_DestinationInitRawReplay(benchmark::State& state) {
  Fixture& f = TheFixture();
  const Replay& replay = TheReplay();
  tc::RawClient src = f.src.Raw();
  tc::RawClient dst = f.dst.Raw();
  for (auto _ : state) {
    state.PauseTiming();
    f.Reset();
    state.ResumeTiming();
    replay.Run(src, dst);
  }
  state.SetItemsProcessed(state.iterations() * kCollections);
}

// Rounds of one phase and one replay back to back (order swapped every other round), so both
// sides of a ratio meet the same load on the shared machine.
void PrintRounds(int rounds) {
  if (rounds <= 0) return;
  Fixture& f = TheFixture();
  const Replay& replay = TheReplay();
  tc::RawClient src = f.src.Raw();
  tc::RawClient dst = f.dst.Raw();
  auto phase = [&] {
    f.Reset();
    const double start = Seconds();
    f.RunPhase();
    return Seconds() - start;
  };
  auto raw = [&] {
    f.Reset();
    const double start = Seconds();
    replay.Run(src, dst);
    return Seconds() - start;
  };
  std::printf("\nround summary (%d interleaved rounds, wall clock):\n", rounds);
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double tp = 0;
    double tr = 0;
    if (r % 2 == 0) {
      tp = phase();
      tr = raw();
    } else {
      tr = raw();
      tp = phase();
    }
    ratios.push_back(tr / tp);
    std::printf("  round %d: phase %8.1f/s   replay %8.1f/s   ratio %6.1f%%\n", r + 1,
                kCollections / tp, kCollections / tr, 100.0 * tr / tp);
    std::fflush(stdout);
  }
  std::sort(ratios.begin(), ratios.end());
  const size_t mid = ratios.size() / 2;
  const double median = ratios.size() % 2 == 1 ? ratios[mid] : (ratios[mid - 1] + ratios[mid]) / 2;
  std::printf(
      "  median ratio BM_DestinationInit / BM_DestinationInitRawReplay: %.1f%% (%.1f..%.1f%%)\n",
      100.0 * median, 100.0 * ratios.front(), 100.0 * ratios.back());
  std::fflush(stdout);
}

BENCHMARK(BM_DestinationInit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_DestinationInitRawReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

int main(int argc, char** argv) {
  tandry_bench::RoundOptions defaults;
  defaults.rounds = 5;
  const tandry_bench::RoundOptions rounds = tandry_bench::TakeRoundOptions(argc, argv, defaults);
  Fixture& f = TheFixture();
  f.Record();
  int rc = 0;
  if (rounds.table) {
    rc = tandry_bench::RunWithRateReport(
        argc, argv,
        {{"BM_DestinationInit/min_time:5.000", "BM_DestinationInitRawReplay/min_time:5.000"}},
        tandry_bench::RateUnit::kItemsPerSecond);
  }
  if (rc == 0) PrintRounds(rounds.rounds);
  // The clients' background work ends before the process tears down what it uses.
  f.td->DisconnectSrcClients(*f.ctx);
  f.td->DisconnectDstClients(*f.ctx);
  tandry::WaitForTasks();
  return rc;
}
