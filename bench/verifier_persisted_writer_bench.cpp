// The verifier's persisted hash writer beside a replay of the very commands it sends, in the same
// run, against one quarro-testd process that the benchmark starts (a one-member replica set).
//
//   BM_PersistedWriter       a dbWriter with the default settings (50 buffers of 100 payloads, the
//                            shared writer limiter): Start, 200,000 payloads of ObjectId keys, and
//                            a final checkpoint; every payload a new document
//   BM_RawFlushTransactions  the commands a command monitor recorded from the writer's client
//                            during one such pass (notes, reads of the stored hashes and of the
//                            partial records, the transactions' writes and commits, the folds),
//                            sent again over 50 raw connections of the test cluster's client: the
//                            commands of one buffer's flushes in order on one connection, each
//                            flush under a fresh session id with its recorded transaction number,
//                            the writer's start before them and its checkpoint fold after them
//
// Each pass starts from the same empty metadata database (not timed), and every replayed reply
// must be ok. Rates are payloads per second of wall time; the summary prints the writer's rate as
// a share of the replay's. --rounds=N (default 1) adds N interleaved rounds of the two, best of
// three passes a side.

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "bench/rate_report.h"
#include "bench/testd_processes.h"
#include "quarro-driver/bson/marshal.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/event/monitoring.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/readconcern/readconcern.h"
#include "quarro-driver/quarro/readpref/readpref.h"
#include "quarro-driver/quarro/writeconcern/writeconcern.h"
#include "quarro-go/clientoptions/client_options.h"
#include "quarro-go/qsync/limiter.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/logger.h"
#include "tandry-cmd/process_for_test.h"
#include "testcluster/core/value.h"
#include "testcluster/raw_client.h"
#include "testcluster/wire/wire.h"
#include "verifier/aggregator/db_writer.h"
#include "verifier/clientutil/connect.h"
#include "verifier/clientutil/monitor.h"
#include "verifier/persistence/db_client.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"

namespace {

namespace tc = testcluster;
namespace agg = verifier::aggregator;
namespace hashcomp = verifier::hashcomp;
namespace persistence = verifier::persistence;
using Bytes = std::vector<uint8_t>;

constexpr int64_t kPayloads = 200'000;
constexpr size_t kReplayConnections = 50;

[[noreturn]] void Fail(const std::string& what) {
  tandry_bench::FailAndKillServers("verifier_persisted_writer_bench", what);
}

shared::logger::Logger QuietLogger() {
  return shared::logger::NewLogger(std::make_shared<tandry_bench::NullWriter>(),
                                   eventlog::WarnLevel);
}

// One command as the monitor saw it.
struct Recorded {
  std::string db;
  Bytes command;
};

// Records the commands the writer's client starts while on.
class CommandLog {
 public:
  void Add(const quarro::event::CommandStartedEvent& e) {
    if (!on_.load(std::memory_order_relaxed)) return;
    base::MutexLock lock(mu_);
    log_.push_back({e.DatabaseName, e.Command});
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
  std::atomic<bool> on_{false};
  base::Mutex mu_;
  std::vector<Recorded> log_ GUARDED_BY(mu_);
};

// A payload of a document that exists: its key and its sum.
class BenchPayload final : public hashcomp::Payload {
 public:
  BenchPayload(hashcomp::Key key, uint64_t sum) : key_(std::move(key)), sum_(sum) {}
  quarrogo::option::Option<hashcomp::Sum> Checksum() const override {
    return quarrogo::option::Some(sum_);
  }
  bool IsDelete() const override { return false; }
  const hashcomp::Key& Key() const override { return key_; }

 private:
  hashcomp::Key key_;
  hashcomp::Sum sum_;
};

// The first key of a command document ("update", "find", "commitTransaction", ...).
std::string CommandName(const tc::Document& d) {
  return d.fields().empty() ? std::string() : d.fields()[0].key;
}
const tc::Value* Field(const tc::Document& d, std::string_view key) {
  for (const tc::Field& f : d.fields()) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

// The recorded commands grouped for the replay. A unit is what one session ran from the end of
// its previous transaction to the end of its next one (a flush: its note, its reads and its
// transaction); it is sent under one fresh session id. Units that write a buffer's partial
// record are that buffer's flushes and keep their order on one connection.
struct ReplayPlan {
  struct Unit {
    std::vector<std::pair<std::string, tc::Document>> commands;  // db, command without lsid
    size_t first = 0;
    size_t last = 0;
    int writer = -1;  // the buffer whose partial record it writes, -1 for none
  };
  std::vector<Unit> before;               // the writer's start, in order
  std::vector<std::vector<Unit>> chains;  // per connection, in order
  std::vector<Unit> after;                // the checkpoint's fold, in order
  size_t commands = 0;
};

// The writer ID a command's write names, or -1 (a partial record's replacement holds it).
int WriterIDOf(const tc::Document& cmd) {
  const tc::Value* updates = Field(cmd, "updates");
  if (updates == nullptr) return -1;
  for (const tc::Value* u : updates->Items()) {
    for (const char* part : {"q", "u"}) {
      const tc::Value* d = Field(u->doc, part);
      if (d == nullptr || d->type != tc::Type::kDocument) continue;
      const tc::Value* w = Field(d->doc, "writerID");
      int64_t id = 0;
      if (w != nullptr && w->AsInt64(&id)) return static_cast<int>(id);
    }
  }
  return -1;
}

ReplayPlan Plan(const std::vector<Recorded>& recorded) {
  std::vector<ReplayPlan::Unit> units;
  std::map<std::string, size_t> open;  // a session id (as text) to the unit it is filling
  for (size_t i = 0; i < recorded.size(); ++i) {
    auto parsed = tc::ParseDocument(recorded[i].command);
    if (!parsed) Fail("a recorded command does not parse");
    const std::string name = CommandName(*parsed);
    // Cursor follow-ups name cursors of the recorded pass; sessions end when the client closes.
    if (name == "getMore" || name == "killCursors" || name == "endSessions") continue;
    const tc::Value* lsid = Field(*parsed, "lsid");
    const std::string session = lsid != nullptr ? tc::ToDebugString(*lsid) : std::string();
    tc::Document body;
    for (const tc::Field& f : parsed->fields()) {
      if (f.key == "$db" || f.key == "lsid" || f.key == "$clusterTime" ||
          f.key == "$readPreference") {
        continue;
      }
      body.Append(f.key, f.value);
    }
    auto it = open.find(session);
    if (it == open.end() || session.empty()) {
      units.emplace_back();
      units.back().first = i;
      it = open.insert_or_assign(session, units.size() - 1).first;
    }
    ReplayPlan::Unit& u = units[it->second];
    if (const int w = WriterIDOf(body); w >= 0 && u.writer < 0) u.writer = w;
    u.commands.push_back({recorded[i].db, std::move(body)});
    u.last = i;
    if (name == "commitTransaction" || name == "abortTransaction" || session.empty()) {
      open.erase(it);
    }
  }
  ReplayPlan plan;
  plan.chains.resize(kReplayConnections);
  size_t first_flush = recorded.size();
  size_t last_flush = 0;
  for (const ReplayPlan::Unit& u : units) {
    if (u.writer < 0) continue;
    first_flush = std::min(first_flush, u.first);
    last_flush = std::max(last_flush, u.last);
  }
  if (first_flush == recorded.size()) Fail("no flush was recorded");
  size_t spread = 0;
  for (ReplayPlan::Unit& u : units) {
    plan.commands += u.commands.size();
    if (u.writer >= 0) {
      plan.chains[static_cast<size_t>(u.writer) % kReplayConnections].push_back(std::move(u));
    } else if (u.last < first_flush) {
      plan.before.push_back(std::move(u));
    } else if (u.first > last_flush) {
      plan.after.push_back(std::move(u));
    } else {
      plan.chains[spread++ % kReplayConnections].push_back(std::move(u));
    }
  }
  return plan;
}

class Bench {
 public:
  void Setup() {
    testd_ = std::make_unique<tandry::cmd::testing_support::Process>(
        QUARRO_TESTD_PATH, std::vector<std::string>{QUARRO_TESTD_PATH, "--port", "0", "--replSet",
                                                    "rs", "--members", "1"});
    tandry_bench::StartedServers().push_back(testd_.get());
    if (!testd_->WaitForStdout("\"port\":")) Fail("quarro-testd did not start");
    const std::string out = testd_->Stdout();
    size_t at = out.find("\"address\":\"");
    if (at == std::string::npos) Fail("quarro-testd printed no address");
    at += std::strlen("\"address\":\"");
    const std::string address = out.substr(at, out.find('"', at) - at);
    port_ = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));

    settings_ = verifier::vsettings::New({});
    ctx_ = verifier::vcontext::Wrap(base::Context()).WithSettings(settings_);
    // The verifier's metadata client (as clientutil::Connect makes it), with the recorder beside
    // its logging monitor.
    const std::string uri =
        "quarrodb://" + address + "/?replicaSet=rs" + tandry_bench::WireOptions();
    auto created = quarrogo::clientoptions::CreateNewClientOptions(
        uri, std::string(verifier::clientutil::kAppName));
    if (!created) Fail("client options: " + created.error().Message());
    std::shared_ptr<quarro::options::ClientOptions> opts = *created;
    opts->WriteConcern = std::make_shared<const quarro::writeconcern::WriteConcern>(
        quarro::writeconcern::WriteConcern{.W = std::string("majority"), .Journal = std::nullopt});
    opts->ReadConcern = std::make_shared<const quarro::readconcern::ReadConcern>(
        quarro::readconcern::ReadConcern{.Level = "majority"});
    opts->ReadPreference = quarro::readpref::Primary();
    auto logging = verifier::clientutil::NewCommandMonitor(QuietLogger());
    auto monitor = std::make_shared<quarro::event::CommandMonitor>(*logging);
    monitor->Started = [this, logging](const base::Context& c,
                                       const quarro::event::CommandStartedEvent& e) {
      if (logging->Started) logging->Started(c, e);
      log_.Add(e);
    };
    opts->Monitor = monitor;
    auto client = quarro::Client::Connect({opts});
    if (!client) Fail("connect: " + client.error().Message());
    client_ = *client;
    auto version = verifier::clientutil::Version(ctx_, QuietLogger(), *client_, settings_);
    if (!version) Fail("version: " + version.error().Message());
    db_ = std::make_unique<persistence::DBClient>(
        QuietLogger(), client_, quarrogo::clienttype::Source, *version, settings_);
    limiter_ = std::make_shared<quarrogo::qsync::Limiter>(settings_.MaxNumParallelWriters);

    // New documents with ObjectId keys, as a collection's initial scan hands them over.
    std::mt19937_64 rng(20261218);
    payloads_.reserve(kPayloads);
    for (int64_t i = 0; i < kPayloads; ++i) {
      auto key = quarro::bson::Marshal(
          quarro::bson::D{{"_id", quarro::bson::Value(quarro::bson::NewObjectID())}});
      if (!key) Fail("key marshal");
      const uint64_t sum = rng();
      checksum_ ^= hashcomp::Sum(sum);
      payloads_.push_back(std::make_shared<BenchPayload>(hashcomp::Key(*std::move(key)), sum));
    }

    // One pass recorded: the replay's commands.
    Reset();
    log_.Start();
    (void)WriterRun();
    plan_ = Plan(log_.Stop());
    std::printf(
        "recorded %zu commands: %zu before the flushes, %zu on %zu connections, %zu "
        "after\n",
        plan_.commands, plan_.before.size(),
        [&] {
          size_t n = 0;
          for (const auto& c : plan_.chains) n += c.size();
          return n;
        }(),
        kReplayConnections, plan_.after.size());
    for (size_t i = 0; i < kReplayConnections; ++i) {
      auto raw = tc::RawClient::Connect(port_);
      if (!raw) Fail("raw connect: " + raw.error().Message());
      raws_.push_back(std::make_unique<tc::RawClient>(std::move(*raw)));
    }
  }

  // One writer's pass from an empty metadata database; the seconds it took.
  double WriterPass() {
    Reset();
    return WriterRun();
  }

  // The recorded commands sent again from the same empty metadata database; the seconds it took.
  double ReplayPass() {
    Reset();
    // The messages, each unit under a session id of its own (not timed).
    auto build = [&](const std::vector<ReplayPlan::Unit>& units) {
      std::vector<Bytes> messages;
      for (const ReplayPlan::Unit& u : units) {
        const quarrogo::uuid::UUID session = quarrogo::uuid::UUID::New();
        tc::Document lsid;
        lsid.Append("id", tc::Value::Binary(4, session.bytes()));
        for (const auto& [db, cmd] : u.commands) {
          tc::Document body = cmd;
          body.Append("lsid", tc::Value::Doc(lsid));
          body.Append("$db", tc::Value::String(db));
          messages.push_back(tc::BuildOpMsg(next_id_++, 0, 0, tc::EncodeDocument(body)));
        }
      }
      return messages;
    };
    const std::vector<Bytes> before = build(plan_.before);
    const std::vector<Bytes> after = build(plan_.after);
    std::vector<std::vector<Bytes>> chains;
    for (const auto& c : plan_.chains) chains.push_back(build(c));

    const auto start = std::chrono::steady_clock::now();
    std::atomic<int64_t> failed{0};
    auto send = [&failed](tc::RawClient& raw, const std::vector<Bytes>& messages, Bytes& buf) {
      for (const Bytes& m : messages) {
        if (raw.Write(m)) Fail("replay write");
        auto reply = raw.ReadInto(buf, std::chrono::seconds(60));
        if (!reply) Fail("replay read: " + reply.error().Message());
        if (!ReplyOK(*reply)) failed.fetch_add(1);
      }
    };
    Bytes buf;
    send(*raws_[0], before, buf);
    {
      std::vector<std::jthread> threads;
      for (size_t c = 0; c < chains.size(); ++c) {
        threads.emplace_back([&, c] {
          Bytes b;
          send(*raws_[c], chains[c], b);
        });
      }
    }
    send(*raws_[0], after, buf);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed.load() != 0) Fail(std::to_string(failed.load()) + " replayed commands failed");
    return seconds;
  }

  void Stop() {
    raws_.clear();
    (void)client_->Disconnect(base::Context());
    testd_->Signal(SIGTERM);
    (void)testd_->Wait(std::chrono::seconds(20));
  }

 private:
  // ok: 1 in an OP_MSG reply's body, and no write errors.
  static bool ReplyOK(std::span<const uint8_t> reply) {
    if (reply.size() <= 21 || reply[20] != 0) return false;
    int32_t len = 0;
    std::memcpy(&len, reply.data() + 21, 4);
    const auto body = reply.subspan(21, static_cast<size_t>(len));
    auto ok = tc::FindTopLevel(body, "ok");
    if (!ok || ok->value.AsDouble() != 1) return false;
    return !tc::FindTopLevel(body, "writeErrors") && !tc::FindTopLevel(body, "writeConcernError");
  }

  // An empty metadata database with the collection's document hash collection (not timed).
  void Reset() {
    if (base::Error err = db_->DropMetadataDatabase(ctx_)) Fail("drop: " + err.Message());
    if (base::Error err = db_->CreateCollStateCollections(ctx_)) {
      Fail("create: " + err.Message());
    }
    coll_ = db_->NewDocHashCollection(uuid_);
    if (base::Error err = coll_.Create(ctx_)) Fail("create hashes: " + err.Message());
  }

  // The timed part of a writer's pass.
  double WriterRun() {
    const base::Context ctx;
    const auto start = std::chrono::steady_clock::now();
    {
      agg::dbWriter w(agg::dbWriterOptions{.Logger = QuietLogger(),
                                           .Settings = settings_,
                                           .Client = db_.get(),
                                           .DocHashCollection = coll_,
                                           .CollectionUUID = uuid_,
                                           .BatchLimiter = limiter_});
      if (base::Error err = w.Start(ctx)) Fail("Start: " + err.Message());
      for (const auto& p : payloads_) w.HandleSharedPayload(ctx, p);
      if (base::Error err = w.HandleCheckpoint(ctx)) Fail("checkpoint: " + err.Message());
      if (w.DocumentCount() != kPayloads || w.Checksum() != checksum_) {
        Fail("the writer ended with another checksum or count");
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  std::unique_ptr<tandry::cmd::testing_support::Process> testd_;
  uint16_t port_ = 0;
  verifier::vsettings::Settings settings_;
  verifier::vcontext::Context ctx_;
  std::shared_ptr<quarro::Client> client_;
  std::unique_ptr<persistence::DBClient> db_;
  std::shared_ptr<quarrogo::qsync::Limiter> limiter_;
  const quarrogo::uuid::UUID uuid_ = quarrogo::uuid::UUID::New();
  persistence::DocHashCollection coll_{quarrogo::uuid::UUID()};
  std::vector<std::shared_ptr<const hashcomp::Payload>> payloads_;
  hashcomp::Sum checksum_;
  CommandLog log_;
  ReplayPlan plan_;
  std::vector<std::unique_ptr<tc::RawClient>> raws_;
  int32_t next_id_ = 1 << 24;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = tandry_bench::TakeRoundOptions(argc, argv, {.rounds = 1}).rounds;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Bench b;
  b.Setup();
  struct Case {
    const char* name;
    std::function<double()> pass;
  };
  const Case cases[] = {
      {"BM_PersistedWriter", [&] { return b.WriterPass(); }},
      {"BM_RawFlushTransactions", [&] { return b.ReplayPass(); }},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.name,
                                 [&c](benchmark::State& state) {
                                   for (auto _ : state) state.SetIterationTime(c.pass());
                                   state.SetItemsProcessed(state.iterations() * kPayloads);
                                 })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime();
  }
  tandry_bench::RateReporter reporter({{"BM_PersistedWriter", "BM_RawFlushTransactions"}},
                                      tandry_bench::RateUnit::kItemsPerSecond);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (rounds > 0) {
    std::printf("\nPersistedWriter rounds (wall time, best of 3 passes per side):\n");
    std::vector<double> ratios;
    for (int r = 0; r < rounds; ++r) {
      double writer = 1e9;
      double raw = 1e9;
      for (int pass = 0; pass < 3; ++pass) {
        if ((r + pass) % 2 == 0) {
          raw = std::min(raw, cases[1].pass());
          writer = std::min(writer, cases[0].pass());
        } else {
          writer = std::min(writer, cases[0].pass());
          raw = std::min(raw, cases[1].pass());
        }
      }
      ratios.push_back(raw / writer);
      std::printf("  round %d: writer %8.1f k/s   raw %8.1f k/s   ratio %6.1f%%\n", r + 1,
                  kPayloads / writer / 1e3, kPayloads / raw / 1e3, 100.0 * raw / writer);
    }
    std::printf("  median ratio BM_PersistedWriter / BM_RawFlushTransactions: %.1f%%\n",
                100.0 * tandry_bench::Median(ratios));
    std::fflush(stdout);
  }
  benchmark::Shutdown();
  b.Stop();
  return 0;
}
