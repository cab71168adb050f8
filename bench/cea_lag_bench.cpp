// End-to-end lag of change event application between two quarro-testd processes the benchmark
// starts. A load generator of 8 connections sends inserts, replaces and deletes of 1 KiB documents
// to the source, one write a command, each document carrying its send time on the monotonic clock.
// It first runs alone for --peakSeconds (20) as fast as it can: the source's peak write rate. Then
// change event application starts in this process (4 CRUD change streams, 128 applier threads,
// the destination process) and the generator holds that rate for --seconds (60), paced per
// connection. Every CRUD applier is wrapped so that, when a batch (or a single event) returns
// applied, it counts the batch's events and takes each insert's and replace's lag: the time of the
// return less the document's send time. After the paced writes the run waits up to 10 s for the
// appliers to apply every event written (what they apply later is neither counted nor timed), then
// prints
//
//   cea_lag peak P/s written W/s applied A/s written_pct X applied_pct Y p99_lag_ms L
//
// W is the writes acknowledged in the paced window over its length, A the events applied (by the
// end of the wait) over the same length, X = W / P and Y = applied / written in percent, L the 99th
// percentile of the lags. The appliers are the running sync's (`--appliers=real`, the default), the
// test applier of the change event application tests (`--appliers=test`), none at all
// (`--appliers=none`: each CRUD event is counted where an applier would take it and goes no
// further, which leaves what the change streams and the sync's reading cost the writers), or
// several one after the other, each on freshly started processes (`--appliers=real,none`); a line
// naming the appliers comes before each result. --rate=R holds R writes a second instead of the
// peak (written_pct still compares with the peak), to see the lag at a rate the appliers sustain.
// The run fails, killing its servers, once the machine's available memory falls below 1.5 GB.
//
// Then a line of CPU time per write (user and system, from /proc): the source process and the load
// generator's threads at the peak alone, and, while the sync runs, the source, the load generator,
// the rest of this process (the sync) and the destination, with what holding the peak with the
// sync attached would take of the CPUs the run may use: the run's own bound when that is more.
// A last line gives the share of those CPUs the host took ("stolen" time: a virtual CPU ready to
// run while the hypervisor ran something else), at the peak alone and with the sync, which moves a
// great deal between runs on a shared host and with it both rates, and the events an applier call
// carried on average.
// --cpus=S,T,D runs the three parties on CPUs of their own, as separate hosts would keep them
// apart: the source process and the load generator's threads on the first S of the allowed CPUs,
// this process's change event application on the next T, the destination process on the next D;
// the default, --cpus=shared, runs everything on every allowed CPU.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/cpu_steal.h"
#include "bench/testd_processes.h"
#include "internal/tandry/cea/change_event_applier.h"
#include "internal/tandry/cea/last_write_states.h"
#include "internal/tandry/cea_test_applier_for_test.h"
#include "internal/tandry/change_event_application.h"
#include "internal/tandry/clusterload/settings.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/globalstate/uuid_entry.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdoptions/tdoptions.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/bsoncore/document.h"
#include "shared/logger/logger.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/wire/wire.h"

namespace {

namespace bc = quarro::bsoncore;
namespace cea = tandry::cea;
namespace tc = testcluster;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using UUID = quarrogo::uuid::UUID;

constexpr int kConnections = 8;
constexpr int kAppliers = 128;
constexpr int kStreams = 4;
constexpr size_t kDocumentBytes = 1024;
// Each connection deletes the document it inserted this many inserts before.
constexpr int64_t kLiveWindow = 2000;
constexpr auto kDrainLimit = std::chrono::seconds(10);
constexpr double kMinAvailableMB = 1500;
constexpr char kDB[] = "db";
constexpr char kColl[] = "c";
constexpr char kTandryID[] = "coordinator";

constexpr std::string_view kBench = "cea_lag_bench";

[[noreturn]] void Fail(const std::string& what) { tandry_bench::FailAndKillServers(kBench, what); }

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

double AvailableMB() {
  std::ifstream f("/proc/meminfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) return std::atof(line.c_str() + 13) / 1024;
  }
  return 1e12;
}

Bytes Doc(const std::function<void(Bytes&)>& body) {
  Bytes b;
  const int32_t at = bc::AppendDocumentStart(b);
  body(b);
  if (bc::AppendDocumentEnd(b, at)) Fail("document end");
  return b;
}

// The body of an OP_MSG reply (a view into reply).
bc::Document ReplyBody(std::span<const uint8_t> reply) {
  if (reply.size() <= 21 || reply[20] != 0) Fail("unexpected reply framing");
  int32_t len = 0;
  std::memcpy(&len, reply.data() + 21, 4);
  return bc::Document(reply.subspan(21, static_cast<size_t>(len)));
}

UUID UUIDOf(tc::RawClient& admin) {
  return tandry_bench::CollectionUUID(kBench, admin, kDB, kColl);
}

// What the wrapped appliers saw: events applied and the lags of those that carry a send time.
struct Applied {
  std::atomic<int64_t> events{0};
  std::atomic<int64_t> calls{0};  // the applier calls that returned applied
  // Set at the end of the wait: what is applied later is neither counted nor timed.
  std::atomic<bool> closed{false};
  std::mutex mu;
  // One list per applier, each written by its applier's thread. They live here, not in the
  // appliers, which the end of the phase may destroy before the lists are read.
  std::deque<std::vector<int64_t>> lag_lists;
};

// A CRUD applier that passes everything to the applier it wraps and, after each success, counts
// the events and takes the lag of each event whose full document has a send time.
class TimingApplier final : public cea::ChangeEventApplier, public cea::LockTimeoutCounter {
 public:
  // drop: the events go no further (the inner applier is never called), so that the run shows
  // what reading and handing out the events costs alone.
  TimingApplier(std::shared_ptr<cea::ChangeEventApplier> inner, Applied* applied, bool drop)
      : inner_(std::move(inner)), applied_(applied), drop_(drop) {
    std::lock_guard lock(applied_->mu);
    lags_ = &applied_->lag_lists.emplace_back();
  }
  cea::LabeledError ApplyEvent(const tandry::tdcontext::C& ctx,
                               const cea::ApplyEventPtr& event) override {
    cea::LabeledError err = drop_ ? cea::LabeledError() : inner_->ApplyEvent(ctx, event);
    if (!err) Took(NowNs(), {event});
    return err;
  }
  cea::LabeledError ApplyEventsBatch(const tandry::tdcontext::C& ctx,
                                     const std::vector<cea::ApplyEventPtr>& events) override {
    cea::LabeledError err = drop_ ? cea::LabeledError() : inner_->ApplyEventsBatch(ctx, events);
    if (!err) Took(NowNs(), events);
    return err;
  }
  std::string String() const override { return inner_->String(); }
  int64_t GetAndResetLockTimeoutCount() override {
    auto* c = dynamic_cast<cea::LockTimeoutCounter*>(inner_.get());
    return c != nullptr ? c->GetAndResetLockTimeoutCount() : 0;
  }

 private:
  void Took(int64_t now, const std::vector<cea::ApplyEventPtr>& events) {
    if (applied_->closed.load()) return;
    for (const cea::ApplyEventPtr& ev : events) {
      const bc::Document event(ev->Event.bytes());
      std::optional<bc::Document> full = event.Lookup("fullDocument").DocumentOK();
      if (!full) continue;
      std::optional<int64_t> sent = full->Lookup("sent").Int64OK();
      if (sent) lags_->push_back(now - *sent);
    }
    applied_->events.fetch_add(static_cast<int64_t>(events.size()), std::memory_order_relaxed);
    applied_->calls.fetch_add(1, std::memory_order_relaxed);
  }

  std::shared_ptr<cea::ChangeEventApplier> inner_;
  Applied* applied_;
  const bool drop_;
  std::vector<int64_t>* lags_;  // in applied_->lag_lists
};

// One connection of the load generator. Its writes cycle insert, replace, delete: the insert of a
// new document, the replace of that document, the delete of the document inserted kLiveWindow
// inserts before (when this phase inserted it). Document ids are the connection's number in the
// top bits and a count below.
class Writer {
 public:
  Writer(int n, std::unique_ptr<tc::RawClient> raw) : n_(n), raw_(std::move(raw)) {}

  // Writes until `until`, at `rate` writes a second when rate > 0, else as fast as the replies
  // come. Returns the writes acknowledged.
  int64_t Run(Clock::time_point until, double rate) {
    first_of_phase_ = next_;
    int64_t done = 0;
    const Clock::time_point start = Clock::now();
    for (int64_t k = 0;; ++k) {
      if (rate > 0) {
        const auto at = start + std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(static_cast<double>(k) / rate));
        // A writer behind its schedule sends at once, but never past the end of the window.
        if (at >= until || Clock::now() >= until) break;
        if (at > Clock::now()) std::this_thread::sleep_until(at);
      } else if (Clock::now() >= until) {
        break;
      }
      if (Write()) ++done;
    }
    return done;
  }

 private:
  int64_t Id(int64_t count) const { return (static_cast<int64_t>(n_) << 40) | count; }

  // The document with _id id, its send time at *sent_at (patched just before the write).
  void AppendDocument(Bytes& b, std::string_view key, int64_t id, size_t* sent_at) {
    const size_t begin = b.size();
    const int32_t at = bc::AppendDocumentElementStart(b, key);
    bc::AppendInt64Element(b, "_id", id);
    bc::AppendInt64Element(b, "sent", 0);
    *sent_at = b.size() - 8;
    const size_t used = b.size() - begin;
    // "p" string element: header 3 bytes, length 4, text, NUL; then the document's own NUL.
    const size_t pad = kDocumentBytes - (used - key.size() - 2) - 3 - 4 - 1 - 1;
    bc::AppendStringElement(b, "p", std::string(pad, static_cast<char>('a' + n_)));
    if (bc::AppendDocumentEnd(b, at)) Fail("document end");
  }

  // One write; true when the server acknowledged it.
  bool Write() {
    size_t sent_at = 0;
    Bytes body;
    const int32_t top = bc::AppendDocumentStart(body);
    switch (step_++ % 3) {
      case 0: {
        bc::AppendStringElement(body, "insert", kColl);
        const int32_t docs = bc::AppendArrayElementStart(body, "documents");
        AppendDocument(body, "0", Id(next_), &sent_at);
        if (bc::AppendArrayEnd(body, docs)) Fail("array end");
        last_ = next_++;
        break;
      }
      case 1: {
        bc::AppendStringElement(body, "update", kColl);
        const int32_t ups = bc::AppendArrayElementStart(body, "updates");
        const int32_t s = bc::AppendDocumentElementStart(body, "0");
        bc::AppendDocumentElement(
            body, "q", Doc([&](Bytes& q) { bc::AppendInt64Element(q, "_id", Id(last_)); }));
        AppendDocument(body, "u", Id(last_), &sent_at);
        if (bc::AppendDocumentEnd(body, s)) Fail("document end");
        if (bc::AppendArrayEnd(body, ups)) Fail("array end");
        break;
      }
      default: {
        const int64_t victim = last_ - kLiveWindow;
        if (victim < first_of_phase_) return Write();  // nothing of this phase to delete yet
        bc::AppendStringElement(body, "delete", kColl);
        const int32_t dels = bc::AppendArrayElementStart(body, "deletes");
        bc::AppendDocumentElement(
            body, "0", Doc([&](Bytes& d) {
              bc::AppendDocumentElement(
                  d, "q", Doc([&](Bytes& q) { bc::AppendInt64Element(q, "_id", Id(victim)); }));
              bc::AppendInt32Element(d, "limit", 1);
            }));
        if (bc::AppendArrayEnd(body, dels)) Fail("array end");
        break;
      }
    }
    bc::AppendStringElement(body, "$db", kDB);
    if (bc::AppendDocumentEnd(body, top)) Fail("document end");
    Bytes msg = tc::BuildOpMsg(request_id_++, 0, 0, body);
    if (sent_at != 0) {
      // The body follows the 16-byte header, the flags and the section kind byte.
      const int64_t now = NowNs();
      std::memcpy(msg.data() + 21 + sent_at, &now, 8);
    }
    if (raw_->Write(msg)) Fail("source write");
    auto reply = raw_->ReadInto(buffer_, std::chrono::seconds(120));
    if (!reply) Fail("source read: " + reply.error().Message());
    const bc::Document r = ReplyBody(*reply);
    return r.Lookup("ok").AsInt64OK().value_or(0) == 1 && !r.Lookup("writeErrors").DocumentOK();
  }

  int n_;
  std::unique_ptr<tc::RawClient> raw_;
  Bytes buffer_;
  int32_t request_id_ = 1;
  int64_t step_ = 0;
  int64_t next_ = 0;
  int64_t last_ = 0;
  int64_t first_of_phase_ = 0;
};

// The CPUs of each party; all three hold every allowed CPU when shared.
struct CpuSplit {
  cpu_set_t all;  // every CPU the run may use
  cpu_set_t source;
  cpu_set_t sync;
  cpu_set_t destination;
};

CpuSplit g_cpus;

std::string CpuList(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ",";
    out += std::to_string(c);
    if (last > c) out += "-" + std::to_string(last);
    c = last;
  }
  return out;
}

// Splits the CPUs this process may use into parts of the given sizes (each at least 1), in order;
// every part is all of them when sizes is empty.
void SplitCpus(const std::vector<int>& sizes) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) Fail("sched_getaffinity");
  g_cpus = {allowed, allowed, allowed, allowed};
  if (sizes.empty()) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  if (sizes[0] + sizes[1] + sizes[2] > static_cast<int>(cpus.size())) {
    Fail("--cpus asks for more CPUs than the " + std::to_string(cpus.size()) + " allowed");
  }
  cpu_set_t* parts[] = {&g_cpus.source, &g_cpus.sync, &g_cpus.destination};
  size_t next = 0;
  for (int i = 0; i < 3; ++i) {
    CPU_ZERO(parts[i]);
    for (int n = 0; n < sizes[i]; ++n) CPU_SET(cpus[next++], parts[i]);
  }
}

void PinThisThread(const cpu_set_t& set) {
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0) Fail("pthread_setaffinity_np");
}

// Runs f on a thread of its own on the given CPUs: a process it starts inherits them.
template <class F>
void RunOnCpus(const cpu_set_t& set, F&& f) {
  std::thread t([&] {
    PinThisThread(set);
    f();
  });
  t.join();
}

// The CPU time a process has used (user and system), from /proc/PID/stat; 0 when unreadable.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The fields after the command's closing parenthesis; utime and stime are the 14th and 15th.
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < line.size()) {
    const size_t space = line.find(' ', at);
    fields.push_back(line.substr(at, space - at));
    if (space == std::string::npos) break;
    at = space + 1;
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) / ticks;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The load generator's CPU time over its last RunWriters, summed over its threads.
std::atomic<int64_t> g_writers_cpu_ns{0};

// Runs every writer until `seconds` from now at `total_rate` (0: unpaced); the writes acknowledged.
int64_t RunWriters(std::vector<std::unique_ptr<Writer>>& writers, double seconds,
                   double total_rate) {
  const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                     std::chrono::duration<double>(seconds));
  g_writers_cpu_ns = 0;
  std::vector<int64_t> done(writers.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < writers.size(); ++i) {
    threads.emplace_back([&, i] {
      PinThisThread(g_cpus.source);
      const double cpu_before = ThreadCpuSeconds();
      done[i] = writers[i]->Run(until, total_rate / static_cast<double>(writers.size()));
      g_writers_cpu_ns += static_cast<int64_t>((ThreadCpuSeconds() - cpu_before) * 1e9);
    });
  }
  std::atomic<bool> stop{false};
  std::thread memory_watch([&] {
    while (!stop && Clock::now() < until) {
      if (AvailableMB() < kMinAvailableMB) {
        Fail("available memory below " + std::to_string(static_cast<int>(kMinAvailableMB)) + " MB");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  for (std::thread& t : threads) t.join();
  stop = true;
  memory_watch.join();
  int64_t sum = 0;
  for (int64_t d : done) sum += d;
  return sum;
}

struct Result {
  double peak = 0, written = 0, applied = 0, written_pct = 0, applied_pct = 0, p99_ms = 0;
  // CPU microseconds a write: the source and the load generator at the peak alone, then the
  // source, the load generator, this process but the load generator (the sync) and the
  // destination while the sync runs.
  double peak_source_us = 0, peak_writers_us = 0;
  double source_us = 0, writers_us = 0, sync_us = 0, destination_us = 0;
  // The share of the run's CPUs the host took, at the peak alone and while the sync runs.
  double peak_steal_pct = 0, steal_pct = 0;
  // The events an applier call carried on average over the run.
  double events_per_call = 0;
};

// The CRUD appliers a run drives.
enum class Appliers { kReal, kTest, kNone };

// rate > 0 holds that rate in the second phase instead of the peak.
Result RunOnce(Appliers kind, double peak_seconds, double seconds, double rate) {
  tandry_bench::TestdProcess src(kBench, QUARRO_TESTD_PATH);
  tandry_bench::TestdProcess dst(kBench, QUARRO_TESTD_PATH);
  // Both report version 8.0.5. The source's history keeps the last 4 GiB of images, about a minute
  // of peak writes: change event application reads close behind the writes, and the deletes keep
  // the live documents few. The destination reports this machine's cores, so that the CRUD events
  // go over four streams.
  RunOnCpus(g_cpus.source, [&] {
    src.Start("src", {"--version", "8.0.5", "--historyMaxChanges", "8388608", "--historyMaxBytes",
                      "4294967296", "--historyWindowSeconds", "86400"});
  });
  RunOnCpus(g_cpus.destination, [&] {
    dst.Start("dst",
              {"--version", "8.0.5", "--hostInfo",
               "numCores=" + std::to_string(std::max(8u, std::thread::hardware_concurrency()))});
  });
  // Every thread change event application starts descends from this one.
  cpu_set_t before_run;
  CPU_ZERO(&before_run);
  if (pthread_getaffinity_np(pthread_self(), sizeof before_run, &before_run) != 0) {
    Fail("pthread_getaffinity_np");
  }
  PinThisThread(g_cpus.sync);
  auto src_admin = src.Connect();
  auto dst_admin = dst.Connect();
  for (tc::RawClient* admin : {src_admin.get(), dst_admin.get()}) {
    if (!admin->Command(kDB, tc::D({{"create", tc::S(kColl)}}))) Fail("create");
  }

  std::vector<std::unique_ptr<Writer>> writers;
  for (int i = 0; i < kConnections; ++i) {
    writers.push_back(std::make_unique<Writer>(i + 1, src.Connect()));
  }
  Result r;
  const double src_cpu_at_start = ProcessCpuSeconds(src.pid());
  const tandry_bench::CpuTicks peak_ticks = tandry_bench::ReadCpuTicks(g_cpus.all);
  const int64_t peak_writes = RunWriters(writers, peak_seconds, 0);
  r.peak_steal_pct = tandry_bench::StealPct(peak_ticks, tandry_bench::ReadCpuTicks(g_cpus.all));
  r.peak = static_cast<double>(peak_writes) / peak_seconds;
  if (peak_writes > 0) {
    r.peak_source_us =
        (ProcessCpuSeconds(src.pid()) - src_cpu_at_start) * 1e6 / static_cast<double>(peak_writes);
    r.peak_writers_us =
        static_cast<double>(g_writers_cpu_ns.load()) / 1e3 / static_cast<double>(peak_writes);
  }

  // Change event application from the source's time after the peak writes.
  auto hidden = std::make_shared<tandry::hiddenflags::HiddenFlagValues>();
  hidden->DisableOplogMonitor = true;  // the phase runs alone, outside a replication run
  const tandry::tdcontext::C ctx = tandry::tdcontext::New(
      base::Context(), {},
      shared::logger::NewLogger(std::make_shared<tandry_bench::NullWriter>(), eventlog::WarnLevel),
      hidden);
  const std::string src_uri =
      "quarrodb://" + src.address() + "/?replicaSet=src" + tandry_bench::WireOptions();
  const std::string dst_uri =
      "quarrodb://" + dst.address() + "/?replicaSet=dst" + tandry_bench::WireOptions();
  tandry::tdoptions::Options o;
  o.Cluster0 = src_uri;
  o.Cluster1 = dst_uri;
  o.Verbosity = "WARN";
  o.LogPath = (std::filesystem::temp_directory_path() / "cea_lag_bench").string();
  o.DisableTelemetry = true;
  auto [td, tctx, err] = tandry::NewTandry(ctx, o);
  if (err) Fail("NewTandry: " + err.Message());
  if (auto cerr = td->createClientsAndConnectToClusters(ctx, td->RetrySettings(), src_uri, dst_uri,
                                                        kTandryID)) {
    Fail("clients: " + cerr.Message());
  }
  auto uuid_map = std::make_shared<tandry::globalstate::GlobalUUIDMap>(td->RetrySettings());
  td->SetUUIDMap(uuid_map);
  if (!uuid_map->InsertCachedEntry(
          ctx, tandry::globalstate::NewUUIDEntryWithOpts(kDB, kColl, kColl, UUIDOf(*src_admin),
                                                         UUIDOf(*dst_admin), {}))) {
    Fail("UUID map entry");
  }
  if (!td->LoadSettings) Fail("no load settings");
  td->LoadSettings->NumEventApplierThreads = kAppliers;
  hidden->NumCRUDChangeStreams.Store(kStreams);
  auto [start_at, terr] = td->FetchSourceLastOpTimeForPartition(ctx);
  if (terr) Fail("source time: " + terr.Message());
  tandry::globalstate::Options gso;
  gso.ChangeStreamStartAtTs = start_at;
  gso.Coordinator = kTandryID;
  gso.Replicators.push_back({kTandryID});
  auto gs = std::make_shared<tandry::globalstate::GlobalState>(tandry::globalstate::New(gso));
  (*gs->TandryIDToShardMap)[kTandryID] = {};
  auto rd = std::make_shared<tandry::resumedata::ResumeData>();
  rd->TandryID = kTandryID;
  rd->SyncPhase = tandry::resumedata::phase::ChangeEventApplication;
  rd->CurrentState = tandry::resumedata::StateRunning;
  rd->DirectionMapping = {"cluster0", "cluster1"};
  rd->CRUDResumeInfo.resize(kStreams);
  auto smd = std::make_shared<tandry::syncedmetadata::SyncedMetadata>();
  smd->ReplaceResumedata(rd);
  smd->ReplaceGlobalState(gs);
  td->SetSyncedMetaData(smd);
  td->Stats->InitLastAppliedCrudTs(kStreams, start_at);
  if (auto perr = td->PersistTandryDataForTest(
          ctx, td->GetDstClient(),
          tandry::syncedmetadata::InsertGlobalState | tandry::syncedmetadata::InsertResumeData,
          {})) {
    Fail("persist: " + perr.Message());
  }
  // As the collection copy leaves it: the destination database's last-write states collection.
  if (auto lerr = cea::NewLastWriteStates(ctx, td->RetrySettings(), td->GetDstClient())
                      ->CreateLastWriteStatesCollection(ctx, kDB)) {
    Fail("last write states: " + lerr.Message());
  }

  Applied applied;
  std::shared_ptr<tandry::CEAComponentFactories> factories =
      kind == Appliers::kTest ? tandry::cea_test_applier::TestFactories()
                              : tandry::NewCEAApplierFactories();
  auto make_crud = factories->NewCRUDApplier;
  factories->NewCRUDApplier = [make_crud, &applied, kind](const tandry::tdcontext::C& c,
                                                          const tandry::CRUDApplierArgs& args) {
    return std::make_shared<TimingApplier>(make_crud(c, args), &applied, kind == Appliers::kNone);
  };
  td->CEAFactories = factories;

  tandry::tdcontext::CancelableC phase = ctx.WithCancel();
  cea::LabeledError cea_err;
  std::atomic<bool> cea_done{false};
  std::thread driver([&] {
    cea_err = td->RunChangeEventApplication(phase.ctx, nullptr);
    cea_done = true;
  });
  // Started once a probe insert comes through.
  {
    Writer probe(0, src.Connect());
    const auto limit = Clock::now() + std::chrono::seconds(60);
    (void)probe.Run(Clock::now() + std::chrono::milliseconds(1), 1000);
    while (applied.events.load() == 0) {
      if (cea_done) Fail("change event application ended: " + cea_err.Message());
      if (Clock::now() > limit) Fail("change event application applied no probe");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  const int64_t before = applied.events.load();
  const int64_t calls_before = applied.calls.load();
  {
    std::lock_guard lock(applied.mu);
    // The probe's lag. The lists belong to the applier threads, idle until the writers start.
    for (std::vector<int64_t>& l : applied.lag_lists) l.clear();
  }
  const double src_cpu_before = ProcessCpuSeconds(src.pid());
  const double dst_cpu_before = ProcessCpuSeconds(dst.pid());
  const double self_cpu_before = ProcessCpuSeconds(getpid());
  const tandry_bench::CpuTicks ticks_before = tandry_bench::ReadCpuTicks(g_cpus.all);
  const int64_t written = RunWriters(writers, seconds, rate > 0 ? rate : r.peak);
  r.steal_pct = tandry_bench::StealPct(ticks_before, tandry_bench::ReadCpuTicks(g_cpus.all));
  if (written > 0) {
    const double n = static_cast<double>(written);
    r.source_us = (ProcessCpuSeconds(src.pid()) - src_cpu_before) * 1e6 / n;
    r.destination_us = (ProcessCpuSeconds(dst.pid()) - dst_cpu_before) * 1e6 / n;
    const double writers_s = static_cast<double>(g_writers_cpu_ns.load()) / 1e9;
    r.writers_us = writers_s * 1e6 / n;
    r.sync_us = (ProcessCpuSeconds(getpid()) - self_cpu_before - writers_s) * 1e6 / n;
  }
  const auto drain_end = Clock::now() + kDrainLimit;
  while (applied.events.load() - before < written && Clock::now() < drain_end && !cea_done) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  applied.closed = true;
  const int64_t got = applied.events.load() - before;
  if (const int64_t calls = applied.calls.load() - calls_before; calls > 0) {
    r.events_per_call = static_cast<double>(got) / static_cast<double>(calls);
  }
  phase.cancel();
  driver.join();

  std::vector<int64_t> lags;
  {
    std::lock_guard lock(applied.mu);
    for (const std::vector<int64_t>& l : applied.lag_lists)
      lags.insert(lags.end(), l.begin(), l.end());
  }
  std::sort(lags.begin(), lags.end());
  r.written = static_cast<double>(written) / seconds;
  r.applied = static_cast<double>(got) / seconds;
  r.written_pct = r.peak > 0 ? 100.0 * r.written / r.peak : 0;
  r.applied_pct = written > 0 ? 100.0 * static_cast<double>(got) / static_cast<double>(written) : 0;
  if (!lags.empty()) {
    const size_t at =
        std::min(lags.size() - 1,
                 static_cast<size_t>(std::ceil(0.99 * static_cast<double>(lags.size()))) - 1);
    r.p99_ms = static_cast<double>(lags[at]) / 1e6;
  }
  td.reset();
  src.Stop();
  dst.Stop();
  PinThisThread(before_run);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  double peak_seconds = 20;
  double seconds = 60;
  std::string appliers = "real";
  double rate = 0;
  std::string cpus = "shared";
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a.starts_with("--peakSeconds=")) {
      peak_seconds = std::atof(argv[i] + std::strlen("--peakSeconds="));
    } else if (a.starts_with("--seconds=")) {
      seconds = std::atof(argv[i] + std::strlen("--seconds="));
    } else if (a.starts_with("--rate=")) {
      rate = std::atof(argv[i] + std::strlen("--rate="));
    } else if (a.starts_with("--cpus=")) {
      cpus = std::string(a.substr(std::strlen("--cpus=")));
    } else if (a.starts_with("--appliers=")) {
      appliers = std::string(a.substr(std::strlen("--appliers=")));
    } else if (a.starts_with("--benchmark_")) {
      // scripts/bench passes the benchmark library's flags to every program.
    } else {
      std::fprintf(stderr,
                   "usage: cea_lag_bench [--peakSeconds=S] [--seconds=S] "
                   "[--appliers=real|test|none|real,test,...] [--rate=R] [--cpus=S,T,D|shared]\n");
      return 2;
    }
  }
  std::vector<int> sizes;
  if (cpus != "shared") {
    int a = 0, b = 0, c = 0;
    char tail = 0;
    if (std::sscanf(cpus.c_str(), "%d,%d,%d%c", &a, &b, &c, &tail) != 3 || a < 1 || b < 1 ||
        c < 1) {
      std::fprintf(stderr, "--cpus wants three counts S,T,D of at least 1, or shared\n");
      return 2;
    }
    sizes = {a, b, c};
  }
  struct Kind {
    std::string_view name;
    Appliers appliers;
    const char* text;
  };
  const Kind kinds[] = {
      {"real", Appliers::kReal, "the running sync's CRUD appliers"},
      {"test", Appliers::kTest, "the test applier"},
      {"none", Appliers::kNone,
       "none: every CRUD event is counted and dropped where an applier would take it"}};
  if (std::ranges::none_of(
          kinds, [&](const Kind& k) { return appliers.find(k.name) != std::string::npos; })) {
    std::fprintf(stderr, "--appliers names none of real, test and none\n");
    return 2;
  }
  SplitCpus(sizes);
  const int allowed_cpus = CPU_COUNT(&g_cpus.all);
  std::printf("cpus: source and its writers %s, the sync %s, the destination %s\n",
              CpuList(g_cpus.source).c_str(), CpuList(g_cpus.sync).c_str(),
              CpuList(g_cpus.destination).c_str());
  for (const Kind& kind : kinds) {
    if (appliers.find(kind.name) == std::string::npos) continue;
    std::printf("appliers: %s\n", kind.text);
    std::fflush(stdout);
    const Result r = RunOnce(kind.appliers, peak_seconds, seconds, rate);
    std::printf(
        "cea_lag peak %.0f/s written %.0f/s applied %.0f/s written_pct %.1f applied_pct %.1f "
        "p99_lag_ms %.0f\n",
        r.peak, r.written, r.applied, r.written_pct, r.applied_pct, r.p99_ms);
    // What holding the peak with the sync attached would take of the run's CPUs.
    const double per_write = r.source_us + r.writers_us + r.sync_us + r.destination_us;
    std::printf(
        "cpu per write: at the peak alone source %.1f us, writers %.1f us; with the sync source "
        "%.1f us, writers %.1f us, sync %.1f us, destination %.1f us; the peak with the sync "
        "needs %.1f CPUs, the run has %d\n",
        r.peak_source_us, r.peak_writers_us, r.source_us, r.writers_us, r.sync_us, r.destination_us,
        r.peak * per_write / 1e6, allowed_cpus);
    std::printf(
        "steal: the host took %.1f%% of the run's CPUs at the peak alone, %.1f%% with the sync; "
        "%.1f events an applier call\n",
        r.peak_steal_pct, r.steal_pct, r.events_per_call);
    std::fflush(stdout);
  }
  return 0;
}
