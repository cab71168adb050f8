// Destination initialization over 1,000 empty source collections between two in-process replica
// sets, beside a replay of the very commands it sends. BM_DestinationInit runs the coordinator's
// phase (listing, undo information, creation under temporary names, renames, index listing,
// statistics, UUID map entries) on a destination emptied with the clock stopped;
// BM_DestinationInitRawReplay sends the commands that a command monitor recorded during one such
// run, in the same order and to the same cluster, through raw connections. Both count collections
// per second; the summary prints the phase's rate as a share of the replay's.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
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

// One command as the monitor saw it.
struct Recorded {
  bool to_source = false;
  std::string db;
  Bytes command;
};

// Records the commands of both clients while on.
class CommandLog {
 public:
  std::shared_ptr<quarro::event::CommandMonitor> Monitor(bool source) {
    auto m = std::make_shared<quarro::event::CommandMonitor>();
    m->Started = [this, source](const base::Context&, const quarro::event::CommandStartedEvent& e) {
      base::MutexLock lock(mu_);
      if (on_) log_.push_back({source, e.DatabaseName, e.Command});
    };
    return m;
  }
  void Start() {
    base::MutexLock lock(mu_);
    log_.clear();
    on_ = true;
  }
  std::vector<Recorded> Stop() {
    base::MutexLock lock(mu_);
    on_ = false;
    return std::move(log_);
  }

 private:
  base::Mutex mu_;
  bool on_ GUARDED_BY(mu_) = false;
  std::vector<Recorded> log_ GUARDED_BY(mu_);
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

void BM_DestinationInit(benchmark::State& state) {
  Fixture& f = TheFixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.Reset();
    const bool record = f.recorded.empty();
    if (record) f.log.Start();
    state.ResumeTiming();
    f.RunPhase();
    if (record) {
      state.PauseTiming();
      f.recorded = f.log.Stop();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * kCollections);
}

void BM_DestinationInitRawReplay(benchmark::State& state) {
  Fixture& f = TheFixture();
  if (f.recorded.empty()) {
    f.Reset();
    f.log.Start();
    f.RunPhase();
    f.recorded = f.log.Stop();
  }
  std::vector<std::pair<bool, std::pair<std::string, tc::Document>>> commands;
  for (const Recorded& r : f.recorded) {
    // Cursor follow-ups name cursors of the recorded run.
    auto parsed = tc::ParseDocument(r.command);
    if (parsed && !parsed->fields().empty() &&
        (parsed->fields()[0].key == "getMore" || parsed->fields()[0].key == "killCursors")) {
      continue;
    }
    commands.push_back({r.to_source, {r.db, ForReplay(r)}});
  }
  tc::RawClient src = f.src.Raw();
  tc::RawClient dst = f.dst.Raw();
  for (auto _ : state) {
    state.PauseTiming();
    f.Reset();
    state.ResumeTiming();
    for (const auto& [to_source, cmd] : commands) {
      tc::RawClient& raw = to_source ? src : dst;
      benchmark::DoNotOptimize(raw.Command(cmd.first, cmd.second));
    }
  }
  state.SetItemsProcessed(state.iterations() * kCollections);
}

BENCHMARK(BM_DestinationInit)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);
BENCHMARK(BM_DestinationInitRawReplay)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

int main(int argc, char** argv) {
  Fixture& f = TheFixture();
  const int rc = tandry_bench::RunWithRateReport(
      argc, argv,
      {{"BM_DestinationInit/min_time:5.000", "BM_DestinationInitRawReplay/min_time:5.000"}},
      tandry_bench::RateUnit::kItemsPerSecond);
  // The clients' background work ends before the process tears down what it uses.
  f.td->DisconnectSrcClients(*f.ctx);
  f.td->DisconnectDstClients(*f.ctx);
  tandry::WaitForTasks();
  return rc;
}
