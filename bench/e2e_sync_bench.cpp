// A whole sync between two quarro-testd processes, measured from outside: the source holds
// generated documents of 1 KiB (1,000,000 by default), and in the same run the destination takes
//   - the ceiling: the same document bytes in 48 MB insert messages over one raw socket,
//   - the naive copier: each batch of a client find on the source inserted with InsertMany,
//   - the sync, twice: `tandry` started from a YAML file and driven through its REST API, once
//     with the embedded verifier off and once with it on (the start request without a
//     "verification" field: tandry's default, the verifier from change event application on),
//     each timed from the start request until the progress says "change event application" (the
//     copy) and until it says canCommit: true, each on processes started for it (a fresh
//     destination, and for the second a fresh source loaded with the same documents);
// after each sync's canCommit a workload holds 5,000 writes a second on the source for 60 s while
// small probe documents, inserted on the source at a steady pace, are looked for on the
// destination: each one's lag is the time from its insert until it is visible there. It prints
// for each sync
//   copy [verifier off] X MB/s, ceiling Y MB/s, ratio R%, naive Z MB/s, speedup Sx
//   cea lag [verifier off] p50 A ms p99 B ms
// with a few lines about the run before them, among them the partitions tandry made and the
// largest one's share of the documents (the copy ends no sooner than one copier has copied it),
// the share of the CPUs the host took, and with the verifier on when each side's initial hashing
// began and ended; then the summary, the time to canCommit with the verifier on beside the same
// without it:
//   e2e_sync/verifier_on   T s   reference e2e_sync/verifier_off   U s   ratio Qx
// The ceiling and the naive copier send the documents uncompressed, and so does tandry here
// (compressors=none on both of its connection strings): the three then compare copiers, not a
// codec. tandry's default wire compression (zstd, which the test server takes) would make every
// insert of the copy pay it on the inserter's thread, over a loopback connection where it saves
// nothing; a line gives the rate at which it compresses the documents on one thread, and
// `--uriOptions=` runs the copy with it. MB are 10^6 bytes of documents.
//
//   E2E_SYNC_DOCS=200000 scripts/bench e2e_sync     # another size
//   build/release/bench/e2e_sync --docs=N --ceaSeconds=S --ceaRate=W --keepFiles
//       --verifier=off,on               # the syncs to run, in order (default off,on)
//       --uriOptions=OPTIONS            # tandry's connection string options in place of
//                                       # compressors=none (empty: tandry's default zstd)
//       --maxDestinationMB=M            # the lag run ends early past this destination memory
//       --testd=PATH --tandry=PATH      # other builds of the two programs (default: this build's)
//
// Everything listens on 127.0.0.1; the files (per sync the YAML file and tandry's logs) live in
// one temporary directory, removed at the end unless the run fails or --keepFiles is given. Each
// sync prints its tandry's pid, for a profiler to attach to.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/reflect/value.h"
#include "bench/cpu_steal.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-driver/driver/compression.h"
#include "quarro-driver/driver/wiremessage/wiremessage.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/collection.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "tandry-cmd/process_for_test.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"
#include "testcluster/wire/wire.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using Process = tandry::cmd::testing_support::Process;
namespace tc = testcluster;

constexpr size_t kMaxMessageBytes = 48'000'000;
constexpr size_t kMessageOverhead = 4096;  // header, command document, section framing
constexpr auto kProbeInterval = std::chrono::milliseconds(50);
constexpr auto kPollInterval = std::chrono::milliseconds(2);
constexpr double kMinAvailableMB = 1500;

std::filesystem::path g_dir;
bool g_keep_files = false;
// The programs the run starts: this build's by default, --testd=PATH and --tandry=PATH name others
// (a kept build, to compare two builds on the same harness).
std::string g_testd_path = QUARRO_TESTD_PATH;
std::string g_tandry_path = TANDRY_PATH;
std::vector<Process*> g_children;  // killed by Fail
// The same as pids, for a signal handler: SIGINT or SIGTERM kills the children too.
constexpr int kMaxChildren = 8;
volatile sig_atomic_t g_child_pids[kMaxChildren] = {};
volatile sig_atomic_t g_child_count = 0;

void OnSignal(int sig) {
  for (int i = 0; i < g_child_count; ++i) {
    if (g_child_pids[i] > 0) ::kill(static_cast<pid_t>(g_child_pids[i]), SIGKILL);
  }
  ::_exit(128 + sig);
}

// A child about to be stopped and reaped: its pid may be reused after that.
void Forget(Process* p) {
  for (int i = 0; i < g_child_count; ++i) {
    if (g_child_pids[i] == p->pid()) g_child_pids[i] = 0;
  }
  std::erase(g_children, p);
}

// A started child, remembered so that a failure kills it.
std::unique_ptr<Process> Spawn(const std::string& path, const std::vector<std::string>& args) {
  auto p = std::make_unique<Process>(path, args);
  if (!p->started()) {
    std::fprintf(stderr, "e2e_sync: could not start %s\n", path.c_str());
    std::_Exit(1);
  }
  g_children.push_back(p.get());
  if (g_child_count < kMaxChildren) {
    g_child_pids[g_child_count] = p->pid();
    g_child_count = g_child_count + 1;
  }
  return p;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "e2e_sync: %s\n", what.c_str());
  if (!g_dir.empty()) std::fprintf(stderr, "e2e_sync: files kept in %s\n", g_dir.c_str());
  std::fflush(stderr);
  for (Process* p : g_children) p->Signal(SIGKILL);
  std::_Exit(1);
}

// A process's resident memory in MB, from /proc (0 when unknown).
double ResidentMB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

// The machine's available memory in MB, from /proc (a large number when unknown).
double AvailableMB() {
  std::ifstream f("/proc/meminfo");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) return std::atof(line.c_str() + 13) / 1024;
  }
  return 1e12;
}

// The cores of this machine (at least 1).
unsigned MachineCores() { return std::max(1u, std::thread::hardware_concurrency()); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Options {
  int64_t docs = 1'000'000;
  int cea_seconds = 60;
  int cea_rate = 5000;
  std::string uri_options = "compressors=none";  // appended to both of tandry's connection strings
  double max_dst_mb = 4000;  // the destination's resident memory that ends the lag run early
  // The syncs to run, in order, each over the same documents and with the same workload: false
  // with the embedded verifier off, true with it on (tandry's default).
  std::vector<bool> verifier_runs = {false, true};
};

// "off,on", "on", "off": the --verifier list.
std::vector<bool> ParseVerifierRuns(const std::string& list) {
  std::vector<bool> out;
  size_t at = 0;
  while (at <= list.size()) {
    const size_t comma = std::min(list.find(',', at), list.size());
    const std::string item = list.substr(at, comma - at);
    if (item == "on") {
      out.push_back(true);
    } else if (item == "off") {
      out.push_back(false);
    } else {
      Fail("--verifier takes a list of on and off, not " + list);
    }
    at = comma + 1;
  }
  return out;
}

// --docs=N, --ceaSeconds=S, --ceaRate=W, --verifier=off,on, --keepFiles, --testd=PATH,
// --tandry=PATH; E2E_SYNC_DOCS sets the size too (for scripts/bench, which passes only the
// benchmark library's flags, ignored here).
Options ParseOptions(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("E2E_SYNC_DOCS"); env != nullptr && *env != '\0') {
    o.docs = std::atoll(env);
  }
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const std::string& flag) -> std::optional<std::string> {
      if (a.rfind(flag + "=", 0) == 0) return a.substr(flag.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--docs")) {
      o.docs = std::atoll(v->c_str());
    } else if (auto v = value("--ceaSeconds")) {
      o.cea_seconds = std::atoi(v->c_str());
    } else if (auto v = value("--ceaRate")) {
      o.cea_rate = std::atoi(v->c_str());
    } else if (auto v = value("--maxDestinationMB")) {
      o.max_dst_mb = std::atof(v->c_str());
    } else if (auto v = value("--verifier")) {
      o.verifier_runs = ParseVerifierRuns(*v);
    } else if (auto v = value("--uriOptions")) {
      o.uri_options = *v;
    } else if (auto v = value("--testd")) {
      g_testd_path = *v;
    } else if (auto v = value("--tandry")) {
      g_tandry_path = *v;
    } else if (a == "--keepFiles") {
      g_keep_files = true;
    } else if (a.rfind("--benchmark_", 0) != 0) {
      Fail("unknown argument " + a);
    }
  }
  if (o.docs < 1000) Fail("the size must be at least 1000 documents");
  if (o.cea_seconds < 1 || o.cea_rate < 1) Fail("--ceaSeconds and --ceaRate must be positive");
  return o;
}

// ---- the servers ----

// A password made for this run: letters and digits, so it needs no escaping in a URI.
std::string NewPassword() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 24; ++i) out += kChars[rd() % (sizeof kChars - 1)];
  return out;
}

// A quarro-testd replica set of one member in its own process. It has the users the sync needs
// ("ada", every privilege; "wes", reads and writes) without requiring authentication, so the
// harness's own raw connections need none while tandry signs in as ada. It reports this machine's
// cores, as a server would: the test server's default of 4 makes tandry take the destination for
// a small one and copy with 2 partitions and 4 inserters at a time.
struct Testd {
  std::unique_ptr<Process> process;
  std::string address;
  std::string password = NewPassword();
  uint16_t port = 0;

  void Start(const std::string& repl_set) {
    process =
        Spawn(g_testd_path,
              std::vector<std::string>{
                  g_testd_path, "--port", "0", "--replSet", repl_set, "--members", "1", "--version",
                  "8.0.5", "--maxWireVersion", "25", "--user", "admin.ada:" + password, "--user",
                  "admin.wes:" + password, "--userRoles", "admin.wes=readWriteAnyDatabase@admin",
                  "--hostInfo", "numCores=" + std::to_string(MachineCores())});
    if (!process->WaitForStdout("\"address\":")) Fail("quarro-testd did not start");
    const std::string out = process->Stdout();
    size_t at = out.find("\"address\":\"");
    if (at == std::string::npos) Fail("quarro-testd printed no address");
    at += std::strlen("\"address\":\"");
    address = out.substr(at, out.find('"', at) - at);
    port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  }
  std::unique_ptr<tc::RawClient> Connect() const {
    auto raw = tc::RawClient::Connect(port);
    if (!raw) Fail("raw connect: " + raw.error().Message());
    return std::make_unique<tc::RawClient>(std::move(*raw));
  }
  void Stop() {
    Forget(process.get());
    process->Signal(SIGTERM);
    (void)process->Wait(std::chrono::seconds(30));
  }
};

// One command that must succeed, its reply within timeout (the raw client's 10 s was too short for
// the workload's start on a busy machine).
tc::Document Must(tc::RawClient& c, std::string_view db, tc::Document cmd, const char* what,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  auto bytes = c.CommandBytes(db, std::move(cmd), timeout);
  if (!bytes) Fail(std::string(what) + ": " + bytes.error().Message());
  auto reply = tc::ParseDocument(*bytes);
  if (!reply) Fail(std::string(what) + ": " + reply.error().Message());
  const tc::Value* ok = reply->Get("ok");
  if (ok == nullptr || !ok->IsNumber() || ok->AsDouble() != 1) {
    const tc::Value* msg = reply->Get("errmsg");
    Fail(std::string(what) + " failed" + (msg != nullptr ? ": " + msg->str : std::string()));
  }
  return std::move(*reply);
}

int64_t Count(tc::RawClient& c, const std::string& db, const std::string& coll) {
  tc::Document r = Must(c, db, tc::D({{"count", tc::S(coll)}}), "count");
  int64_t n = 0;
  if (!r.Get("n")->AsInt64(&n)) Fail("count reply");
  return n;
}

// The reply body of a raw message round trip with a long deadline (the body follows the 16-byte
// header, the flags and the section kind).
std::span<const uint8_t> RoundTrip(tc::RawClient& c, const Bytes& message, Bytes& buf) {
  if (base::Error e = c.Write(message)) Fail("write: " + e.Message());
  auto reply = c.ReadInto(buf, std::chrono::seconds(300));
  if (!reply) Fail("read: " + reply.error().Message());
  if (reply->size() < 26) Fail("short reply");
  return reply->subspan(21);
}

// ---- the source's documents, read once ----

struct SourceDocs {
  Bytes arena;                                  // every document, back to back
  std::vector<std::span<const uint8_t>> views;  // into arena
};

// Reads every document of db.coll with find and getMore on a raw socket.
SourceDocs ReadAll(tc::RawClient& c, const std::string& db, const std::string& coll,
                   size_t expected) {
  SourceDocs out;
  out.arena.reserve(expected * 1100);
  std::vector<size_t> offsets;
  offsets.reserve(expected + 1);
  Bytes buf;
  int32_t request_id = 1'000'000;
  auto message = [&](const tc::Document& body) {
    tc::Document b = body;
    b.Append("$db", tc::Value::String(db));
    return tc::BuildOpMsg(request_id++, 0, 0, tc::EncodeDocument(b));
  };
  int64_t id = 0;
  auto take = [&](std::span<const uint8_t> body) {
    const quarro::bsoncore::Document reply(body);
    auto cursor_value = reply.LookupErr("cursor");
    if (!cursor_value) Fail("find failed");
    const quarro::bsoncore::Document cursor = cursor_value->Document();
    id = cursor.Lookup("id").AsInt64();
    auto batch = cursor.LookupErr("firstBatch");
    if (!batch) batch = cursor.LookupErr("nextBatch");
    if (!batch) Fail("no batch");
    const std::span<const uint8_t> arr = batch->data;
    size_t at = 4;
    while (at < arr.size() && arr[at] != 0) {
      at += 1;
      at += std::strlen(reinterpret_cast<const char*>(arr.data() + at)) + 1;
      int32_t length = 0;
      std::memcpy(&length, arr.data() + at, 4);
      offsets.push_back(out.arena.size());
      out.arena.insert(out.arena.end(), arr.data() + at, arr.data() + at + length);
      at += static_cast<size_t>(length);
    }
  };
  take(RoundTrip(c, message(tc::D({{"find", tc::S(coll)}})), buf));
  while (id != 0) {
    take(RoundTrip(
        c, message(tc::D({{"getMore", tc::Value::Int64(id)}, {"collection", tc::S(coll)}})), buf));
  }
  offsets.push_back(out.arena.size());
  for (size_t i = 0; i + 1 < offsets.size(); ++i) {
    out.views.emplace_back(out.arena.data() + offsets[i], offsets[i + 1] - offsets[i]);
  }
  return out;
}

// ---- what tandry's default wire compression costs ----

// tandry's connections offer zstd first (at level 6) unless the connection strings name other
// compressors, and the test server takes it: every insert the copy sends is compressed on the
// inserter's thread. The rate, in MB of documents a second on one thread, at which the client's
// codec compresses the first 100 MB of the documents as ten-thousand-document messages.
double ZstdRateOneThread(const SourceDocs& docs) {
  constexpr size_t kDocsPerMessage = 10'000;
  const size_t n = std::min(docs.views.size(), 10 * kDocsPerMessage);
  quarro::driver::CompressionOpts opts;
  opts.Compressor = quarro::driver::wiremessage::CompressorID::CompressorZstd;
  opts.ZstdLevel = quarro::driver::wiremessage::DefaultZstdLevel;
  double bytes = 0;
  const auto start = Clock::now();
  for (size_t i = 0; i < n; i += kDocsPerMessage) {
    const size_t end = std::min(n, i + kDocsPerMessage);
    const uint8_t* first = docs.views[i].data();
    const uint8_t* last = docs.views[end - 1].data() + docs.views[end - 1].size();
    const std::span<const uint8_t> body(first, static_cast<size_t>(last - first));
    if (!quarro::driver::CompressPayload(body, opts)) Fail("zstd compression");
    bytes += static_cast<double>(body.size());
  }
  return bytes / 1e6 / Seconds(Clock::now() - start);
}

// ---- the ceiling: 48 MB insert messages over one raw socket ----

// The documents as insert messages of at most max_bytes each, into db.docs.
std::vector<Bytes> InsertMessages(const SourceDocs& docs, size_t max_bytes, const char* db) {
  std::vector<Bytes> messages;
  int32_t request_id = 1;
  for (size_t i = 0; i < docs.views.size();) {
    tc::DocumentSequence seq;
    seq.identifier = "documents";
    size_t bytes = 0;
    for (; i < docs.views.size() && bytes + docs.views[i].size() + kMessageOverhead <= max_bytes;
         ++i) {
      seq.documents.push_back(docs.views[i]);
      bytes += docs.views[i].size();
    }
    tc::Document body;
    body.Append("insert", tc::Value::String("docs"))
        .Append("ordered", tc::Value::Bool(false))
        .Append("bypassDocumentValidation", tc::Value::Bool(true))
        .Append("$db", tc::Value::String(db));
    messages.push_back(tc::BuildOpMsg(request_id++, 0, 0, tc::EncodeDocument(body), {seq}));
  }
  return messages;
}

double CeilingSeconds(Testd& dst, const SourceDocs& docs) {
  auto raw = dst.Connect();
  Must(*raw, "ceiling", tc::D({{"create", tc::S("docs")}}), "create the ceiling collection");
  const std::vector<Bytes> messages = InsertMessages(docs, kMaxMessageBytes, "ceiling");
  Bytes buf;
  int64_t inserted = 0;
  const auto start = Clock::now();
  for (const Bytes& m : messages) {
    inserted += quarro::bsoncore::Document(RoundTrip(*raw, m, buf)).Lookup("n").AsInt64();
  }
  const double seconds = Seconds(Clock::now() - start);
  if (inserted != static_cast<int64_t>(docs.views.size())) Fail("the ceiling inserted too few");
  if (Count(*raw, "ceiling", "docs") != inserted) Fail("the ceiling's count is off");
  Must(*raw, "ceiling", tc::D({{"dropDatabase", tc::I(1)}}), "drop the ceiling database");
  return seconds;
}

// Not a reference, a bound to read the others against: the same bytes in 4 MB insert messages
// over `sockets` raw connections at once, each taking the next message when its last is answered.
// What a copier of any width could get into this destination.
double WideCeilingSeconds(Testd& dst, const SourceDocs& docs, int sockets) {
  auto admin = dst.Connect();
  Must(*admin, "wide", tc::D({{"create", tc::S("docs")}}), "create the wide ceiling collection");
  const std::vector<Bytes> messages = InsertMessages(docs, 4'000'000, "wide");
  std::vector<std::unique_ptr<tc::RawClient>> conns;
  for (int i = 0; i < sockets; ++i) conns.push_back(dst.Connect());
  std::atomic<size_t> next{0};
  std::atomic<int64_t> inserted{0};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < sockets; ++i) {
    threads.emplace_back([&, i] {
      Bytes buf;
      for (size_t m = next++; m < messages.size(); m = next++) {
        inserted +=
            quarro::bsoncore::Document(RoundTrip(*conns[static_cast<size_t>(i)], messages[m], buf))
                .Lookup("n")
                .AsInt64();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = Seconds(Clock::now() - start);
  if (inserted != static_cast<int64_t>(docs.views.size()))
    Fail("the wide ceiling inserted too few");
  Must(*admin, "wide", tc::D({{"dropDatabase", tc::I(1)}}), "drop the wide ceiling database");
  return seconds;
}

// ---- the naive copier: find, then InsertMany of each batch, through the client ----

std::shared_ptr<quarro::Client> ConnectClient(const Testd& t, const std::string& repl_set) {
  auto co = quarro::options::Client();
  co->ApplyURI("quarrodb://" + t.address + "/?replicaSet=" + repl_set);
  auto c = quarro::Client::Connect({co});
  if (!c) Fail("client: " + c.error().Message());
  return std::move(*c);
}

double NaiveSeconds(Testd& src, Testd& dst, int64_t expected) {
  auto from = ConnectClient(src, "src");
  auto to = ConnectClient(dst, "dst");
  const base::Context ctx;
  quarro::Collection in = from->Database("bench").Collection("docs");
  quarro::Collection out = to->Database("naive").Collection("docs");
  static const quarro::bson::D everything;
  int64_t copied = 0;
  const auto start = Clock::now();
  auto cur = in.Find(ctx, base::reflect::Value::OfConst(everything));
  if (!cur) Fail("find: " + cur.error().Message());
  std::vector<quarro::bson::Raw> batch;
  const std::vector<uint8_t>* batch_buffer = nullptr;
  auto flush = [&] {
    if (batch.empty()) return;
    auto res = out.InsertMany(ctx, batch);
    if (res.err) Fail("InsertMany: " + res.err.Message());
    copied += static_cast<int64_t>(res.result->InsertedIDs.size());
    batch.clear();
  };
  while ((*cur)->Next(ctx)) {
    auto buffer = (*cur)->CurrentBuffer();
    if (buffer.get() != batch_buffer) {  // a new batch from the server: insert the last one
      flush();
      batch_buffer = buffer.get();
    }
    batch.emplace_back(quarro::bson::SharedBytes(buffer, (*cur)->Current));
  }
  if ((*cur)->Err()) Fail("next: " + (*cur)->Err().Message());
  flush();
  const double seconds = Seconds(Clock::now() - start);
  if (copied != expected) Fail("the naive copier copied too few");
  (void)to->Database("naive").Drop(ctx);
  (void)from->Disconnect(ctx);
  (void)to->Disconnect(ctx);
  return seconds;
}

// ---- tandry and its REST API ----

// The body of one HTTP/1.1 request to 127.0.0.1:port, or nothing.
std::optional<std::string> Http(int port, const std::string& method, const std::string& path,
                                const std::string& body = "") {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string req = method + " " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return std::nullopt;
  }
  std::string answer;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  std::string head = answer.substr(0, head_end);
  std::string rest = answer.substr(head_end + 4);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (head.find("transfer-encoding: chunked") == std::string::npos) return rest;
  std::string out;
  for (size_t at = 0; at < rest.size();) {
    const size_t eol = rest.find("\r\n", at);
    if (eol == std::string::npos) break;
    const size_t len = std::strtoul(rest.substr(at, eol - at).c_str(), nullptr, 16);
    if (len == 0) break;
    out += rest.substr(eol + 2, len);
    at = eol + 2 + len + 2;
  }
  return out;
}

struct Tandry {
  std::unique_ptr<Process> process;
  int port = 0;

  // Starts tandry from a YAML file in dir; retries on another port when the one found free was
  // taken before tandry bound it.
  void Start(const std::filesystem::path& dir, const Testd& src, const Testd& dst,
             const std::string& uri_options) {
    const std::string extra = uri_options.empty() ? "" : "&" + uri_options;
    for (int attempt = 0; attempt < 3; ++attempt) {
      port = tandry::cmd::testing_support::FreeLoopbackPort();
      const std::filesystem::path yaml = dir / "tandry.yaml";
      {
        std::ofstream f(yaml);
        f << "cluster0: \"quarrodb://ada:" << src.password << "@" << src.address
          << "/?replicaSet=src" << extra << "\"\n"
          << "cluster1: \"quarrodb://ada:" << dst.password << "@" << dst.address
          << "/?replicaSet=dst" << extra << "\"\n"
          << "port: " << port << "\n"
          << "logPath: \"" << (dir / "logs").string() << "\"\n"
          << "metricsLogPath: \"" << (dir / "logs").string() << "\"\n"
          << "disableTelemetry: true\n";
      }
      std::filesystem::permissions(
          yaml, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
      process =
          Spawn(g_tandry_path, std::vector<std::string>{g_tandry_path, "--config", yaml.string()});
      for (int i = 0; i < 300; ++i) {
        if (Http(port, "GET", "/api/v1/progress")) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      Forget(process.get());
      process->Signal(SIGKILL);
      (void)process->Wait(std::chrono::seconds(10));
      std::fprintf(stderr, "e2e_sync: tandry's output: %s%s\n", process->Stdout().c_str(),
                   process->Stderr().c_str());
    }
    Fail("tandry did not serve its API");
  }

  nlohmann::json Progress() const {
    auto body = Http(port, "GET", "/api/v1/progress");
    if (!body) Fail("GET /api/v1/progress failed");
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded() || !j.contains("progress")) Fail("progress answer: " + *body);
    return j["progress"];
  }

  // Polls the progress until pred holds; fails on an error state, an exit or the limit.
  template <typename Pred>
  nlohmann::json WaitFor(const char* what, std::chrono::seconds limit, Pred pred,
                         std::chrono::milliseconds every = std::chrono::milliseconds(100)) const {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      nlohmann::json p = Progress();
      if (pred(p)) return p;
      const std::string state = p.value("state", "");
      if (state == "ERROR" || state == "FAILED") Fail(std::string("tandry failed: ") + p.dump());
      if (Clock::now() > deadline) Fail(std::string("waited too long for ") + what);
      std::this_thread::sleep_for(every);
    }
  }

  void Stop() {
    Forget(process.get());
    process->Signal(SIGTERM);
    auto code = process->Wait(std::chrono::seconds(60));
    if (!code || *code != 0) std::fprintf(stderr, "e2e_sync: tandry did not exit cleanly\n");
  }
};

std::string Info(const nlohmann::json& p) {
  return p.contains("info") && p["info"].is_string() ? p["info"].get<std::string>() : "";
}

// How the sync split bench.docs, from its partition records on the destination: the number of
// partitions and the largest one's share of the documents. Each partition is copied by one copier,
// and the bounds come from a random sample of _ids, so a run whose largest partition holds a third
// of the documents ends no sooner than one copier takes that third: read the copy figure with it.
struct PartitionSplit {
  size_t partitions = 0;
  double largest_share = 0;  // of the documents, 0 to 1
};

PartitionSplit SplitOfDocs(tc::RawClient& dst) {
  tc::Document r =
      Must(dst, "__qdb_internal_tandry",
           tc::D({{"find", tc::S("partitions")},
                  {"filter",
                   tc::Obj({{"namespace.coll", tc::S("docs")}, {"namespace.db", tc::S("bench")}})},
                  {"projection", tc::Obj({{"docCount", tc::I(1)}})},
                  {"batchSize", tc::I(100000)}}),
           "read the partition records");
  PartitionSplit out;
  int64_t total = 0;
  int64_t largest = 0;
  for (const tc::Value* d : r.Get("cursor")->doc.Get("firstBatch")->Items()) {
    int64_t n = 0;
    const tc::Value* count = d->doc.Get("docCount");
    if (count == nullptr || !count->AsInt64(&n)) Fail("a partition record without docCount");
    ++out.partitions;
    total += n;
    largest = std::max(largest, n);
  }
  if (total > 0) out.largest_share = static_cast<double>(largest) / static_cast<double>(total);
  return out;
}

// ---- lag under a write workload ----

struct ProbeResult {
  std::vector<double> lag_ms;  // one per probe sent
  size_t unseen = 0;           // probes not seen in the end: their lag is a floor
  double stopped_at_mb = 0;    // the destination's resident memory when it ended the run early
};

// Probe documents {_id: k} inserted on the source every kProbeInterval for `seconds`, and looked
// for on the destination every kPollInterval: the milliseconds from each insert's send until it
// was seen. A probe still missing `grace` after the last one was sent counts with its lag so far.
// on_last_sent runs once the last probe is in (the workload stops there). When the destination's
// resident memory passes max_dst_mb, or the machine's available memory falls below
// kMinAvailableMB, the probes stop at once and the missing ones count with their
// lag so far: a server that outgrows the machine would otherwise be killed, or kill a neighbour.
template <typename F>
ProbeResult ProbeLags(Testd& src, Testd& dst, int seconds, std::chrono::seconds grace,
                      double max_dst_mb, F on_last_sent) {
  const size_t probes = static_cast<size_t>(std::chrono::seconds(seconds) / kProbeInterval);
  std::vector<Clock::time_point> sent(probes);
  ProbeResult out;
  out.lag_ms.assign(probes, -1);
  std::vector<double>& lag = out.lag_ms;
  std::atomic<size_t> sent_count{0};
  std::atomic<bool> stop_writing{false};
  std::atomic<bool> writer_done{false};

  std::thread writer([&] {
    auto raw = src.Connect();
    const auto start = Clock::now();
    for (size_t k = 0; k < probes && !stop_writing.load(); ++k) {
      std::this_thread::sleep_until(start + k * kProbeInterval);
      sent[k] = Clock::now();
      Must(*raw, "bench",
           tc::D({{"insert", tc::S("probe")},
                  {"documents",
                   tc::Arr({tc::Obj({{"_id", tc::Value::Int64(static_cast<int64_t>(k))}})})}}),
           "probe insert");
      sent_count.store(k + 1, std::memory_order_release);
    }
    on_last_sent();
    writer_done.store(true, std::memory_order_release);
  });

  auto raw = dst.Connect();
  size_t first_missing = 0;
  std::optional<Clock::time_point> deadline;
  auto last_memory_check = Clock::now();
  for (;;) {
    const bool done = writer_done.load(std::memory_order_acquire);
    const size_t known = sent_count.load(std::memory_order_acquire);
    if (done && first_missing >= known) break;
    if (done && !deadline) deadline = Clock::now() + grace;
    if (Clock::now() - last_memory_check > std::chrono::milliseconds(100)) {
      last_memory_check = Clock::now();
      const double mb = ResidentMB(dst.process->pid());
      if ((mb > max_dst_mb || AvailableMB() < kMinAvailableMB) && out.stopped_at_mb == 0) {
        out.stopped_at_mb = mb;
        stop_writing = true;
        writer.join();
        deadline = Clock::now();
      }
    }
    if (deadline && Clock::now() >= *deadline) break;
    tc::Document r = Must(
        *raw, "bench",
        tc::D({{"find", tc::S("probe")},
               {"filter", tc::Obj({{"_id", tc::Obj({{"$gte", tc::Value::Int64(static_cast<int64_t>(
                                                                 first_missing))}})}})},
               {"projection", tc::Obj({{"_id", tc::I(1)}})},
               {"batchSize", tc::I(100000)}}),
        "probe find");
    const auto seen = Clock::now();
    for (const tc::Value* d : r.Get("cursor")->doc.Get("firstBatch")->Items()) {
      int64_t k = -1;
      if (!d->doc.Get("_id")->AsInt64(&k) || k < 0 || static_cast<size_t>(k) >= known) continue;
      if (lag[k] < 0) lag[k] = std::chrono::duration<double, std::milli>(seen - sent[k]).count();
    }
    while (first_missing < known && lag[first_missing] >= 0) ++first_missing;
    std::this_thread::sleep_for(kPollInterval);
  }
  if (writer.joinable()) writer.join();
  lag.resize(sent_count.load());
  const auto now = Clock::now();
  for (size_t k = 0; k < lag.size(); ++k) {
    if (lag[k] >= 0) continue;
    lag[k] = std::chrono::duration<double, std::milli>(now - sent[k]).count();
    ++out.unseen;
  }
  return out;
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
}

// ---- one sync, start to canCommit, then the lag under the workload ----

// The source's documents: generated inside the server in chunks, each from a seed of its own, so
// that a source started again holds the same bytes; and the probe collection, made before the
// sync starts so that the probes travel as plain inserts.
void LoadSource(Testd& src, int64_t docs) {
  auto raw = src.Connect();
  constexpr int64_t kGenerateChunk = 50'000;
  for (int64_t done = 0; done < docs; done += kGenerateChunk) {
    const int64_t n = std::min(kGenerateChunk, docs - done);
    Must(*raw, "bench",
         tc::D({{"testClusterGenerate", tc::S("docs")},
                {"count", tc::Value::Int64(n)},
                {"size", tc::I(1024)},
                {"seed", tc::Value::Int64(1 + done)}}),
         "generate", std::chrono::seconds(300));  // a busy machine takes more than 10 s a chunk
  }
  Must(*raw, "bench", tc::D({{"create", tc::S("probe")}}), "create the probe collection");
  if (Count(*raw, "bench", "docs") != docs) Fail("the source has the wrong count");
}

// What the references took, for the lines printed beside a sync's copy.
struct References {
  double bytes = 0;  // of the documents
  double ceiling_s = 0;
  double wide_s = 0;
  int wide_sockets = 0;
  double naive_s = 0;
};

struct SyncFigures {
  bool verifier = false;
  double copy_s = 0;    // from the start request until "change event application"
  double commit_s = 0;  // from the start request until the progress says canCommit: true
  double copy_steal = 0;
  double commit_steal = 0;  // the host's share of the CPUs from the start request to canCommit
  double lag_p50_ms = 0;
  double lag_p99_ms = 0;
  std::string lag_floors;  // the note when some probes were never seen
};

const char* RunName(bool verifier) { return verifier ? "verifier on" : "verifier off"; }

// The first time (from t0) at which pred held of the verifier's progress of both sides.
void NoteVerifierSides(const nlohmann::json& p, Clock::time_point t0,
                       std::optional<double> (&at)[2],
                       const std::function<bool(const std::string&)>& pred) {
  if (!p.contains("verification") || !p["verification"].is_object()) return;
  const char* sides[2] = {"source", "destination"};
  for (int i = 0; i < 2; ++i) {
    const nlohmann::json& v = p["verification"];
    if (at[i] || !v.contains(sides[i]) || !v[sides[i]].is_object()) continue;
    if (pred(v[sides[i]].value("phase", ""))) at[i] = Seconds(Clock::now() - t0);
  }
}

// One whole sync into the (fresh) destination: tandry started in dir, the start request with the
// embedded verifier off or on, the copy, the wait for canCommit, then the lag under the workload.
SyncFigures RunSync(Testd& src, Testd& dst, const Options& opt, bool verifier,
                    const std::filesystem::path& dir, const References& refs,
                    const cpu_set_t& cpus) {
  const char* name = RunName(verifier);
  std::filesystem::create_directories(dir / "logs");
  auto src_admin = src.Connect();
  auto dst_admin = dst.Connect();
  SyncFigures f;
  f.verifier = verifier;

  Tandry td;
  td.Start(dir, src, dst, opt.uri_options);
  std::printf("e2e_sync [%s]: tandry pid %d\n", name, static_cast<int>(td.process->pid()));
  std::fflush(stdout);
  td.WaitFor("state IDLE", std::chrono::seconds(120),
             [](const nlohmann::json& p) { return p.value("state", "") == "IDLE"; });
  const auto start = Clock::now();
  tandry_bench::CpuTicks ticks = tandry_bench::ReadCpuTicks(cpus);
  // Without a "verification" field the start request runs tandry's default: the embedded
  // verifier, from change event application on.
  const std::string body = verifier ? R"({"source": "cluster0", "destination": "cluster1"})"
                                    : R"({"source": "cluster0", "destination": "cluster1",)"
                                      R"( "verification": {"enabled": false}})";
  auto answer = Http(td.port, "POST", "/api/v1/start", body);
  if (!answer) Fail("POST /api/v1/start failed");
  if (auto j = nlohmann::json::parse(*answer, nullptr, false);
      j.is_discarded() || j.value("success", false) != true) {
    Fail("start refused: " + *answer);
  }
  std::optional<Clock::time_point> copy_step_start;
  std::optional<Clock::time_point> copy_end;
  tandry_bench::CpuTicks copy_ticks{};
  // From the start request: when each side's verifier began hashing, and when it reached stream
  // hashing (its initial scan done).
  std::optional<double> hashing_from[2];
  std::optional<double> hashed_at[2];
  const nlohmann::json ready = td.WaitFor(
      "canCommit", std::chrono::seconds(3600),
      [&](const nlohmann::json& p) {
        const std::string info = Info(p);
        if (!copy_step_start && info == "collection copy") copy_step_start = Clock::now();
        if (!copy_end && info == "change event application") {
          copy_end = Clock::now();
          copy_ticks = tandry_bench::ReadCpuTicks(cpus);
        }
        NoteVerifierSides(p, start, hashing_from,
                          [](const std::string& ph) { return !ph.empty() && ph != "not started"; });
        NoteVerifierSides(p, start, hashed_at,
                          [](const std::string& ph) { return ph == "stream hashing"; });
        return copy_end && p.value("canCommit", false);
      },
      std::chrono::milliseconds(20));
  const auto commit_at = Clock::now();
  f.commit_steal = tandry_bench::StealPct(ticks, tandry_bench::ReadCpuTicks(cpus));
  f.copy_steal = tandry_bench::StealPct(ticks, copy_ticks);
  f.copy_s = Seconds(*copy_end - start);
  f.commit_s = Seconds(commit_at - start);
  if (verifier != ready.contains("verification")) {
    Fail(std::string("the progress ") + (verifier ? "has no" : "has a") + " verification field");
  }
  if (Count(*dst_admin, "bench", "docs") != opt.docs) Fail("the destination has the wrong count");
  std::printf(
      "e2e_sync [%s]: tandry copy %.2f s from the start request (%.2f s in collection copy); "
      "canCommit %.2f s from the start request, %.2f s after the copy\n",
      name, f.copy_s, copy_step_start ? Seconds(*copy_end - *copy_step_start) : f.copy_s,
      f.commit_s, Seconds(commit_at - *copy_end));
  if (verifier) {
    auto at = [](const std::optional<double>& s) {
      if (!s) return std::string("-");
      char text[32];
      std::snprintf(text, sizeof text, "%.2f s", *s);
      return std::string(text);
    };
    std::printf(
        "e2e_sync [%s]: from the start request, the verifier began hashing at %s (source) and "
        "%s (destination), and finished its initial hashing at %s (source) and %s "
        "(destination)\n",
        name, at(hashing_from[0]).c_str(), at(hashing_from[1]).c_str(), at(hashed_at[0]).c_str(),
        at(hashed_at[1]).c_str());
  }
  const PartitionSplit split = SplitOfDocs(*dst_admin);
  std::printf("e2e_sync [%s]: %zu partitions, the largest %.1f%% of the documents\n", name,
              split.partitions, 100 * split.largest_share);
  // One copier takes a partition: the copy lasts at least as long as its largest partition takes
  // one copier, so at the naive copier's rate the speedup cannot pass 1 / that share.
  std::printf(
      "e2e_sync [%s]: the largest partition alone at the naive copier's rate takes %.2f s, %.0f%% "
      "of tandry's copy (a speedup of at most %.2fx at that rate)\n",
      name, split.largest_share * refs.naive_s, 100 * split.largest_share * refs.naive_s / f.copy_s,
      split.largest_share > 0 ? 1 / split.largest_share : 0.0);
  std::printf(
      "e2e_sync [%s]: steal: the host took %.1f%% of the CPUs during tandry's copy, %.1f%% from "
      "the start request to canCommit\n",
      name, f.copy_steal, f.commit_steal);
  const double copy_rate = refs.bytes / 1e6 / f.copy_s;
  const double ceiling_rate = refs.bytes / 1e6 / refs.ceiling_s;
  const double naive_rate = refs.bytes / 1e6 / refs.naive_s;
  // What the destination took over the raw sockets in this run: about the most a copier of any
  // width gets into it here.
  const double wide_rate = refs.bytes / 1e6 / refs.wide_s;
  std::printf(
      "e2e_sync [%s]: tandry's copy is %.0f%% of what the destination took over %d raw sockets, "
      "which is %.2fx the naive copier\n",
      name, 100 * copy_rate / wide_rate, refs.wide_sockets, wide_rate / naive_rate);
  std::printf(
      "copy [%s] %.1f MB/s, ceiling %.1f MB/s, ratio %.1f%%, naive %.1f MB/s, speedup %.2fx\n",
      name, copy_rate, ceiling_rate, 100 * copy_rate / ceiling_rate, naive_rate,
      copy_rate / naive_rate);
  std::fflush(stdout);

  // Change event application under the workload.
  Must(*src_admin, "admin",
       tc::D({{"testClusterWorkload", tc::S("start")},
              {"namespaces", tc::Arr({tc::S("bench.docs")})},
              {"rate", tc::I(opt.cea_rate)},
              {"size", tc::I(1024)}}),
       "start the workload");
  const auto load_start = Clock::now();
  tc::Document counts;
  double load_s = 0;
  const ProbeResult probes =
      ProbeLags(src, dst, opt.cea_seconds, std::chrono::seconds(60), opt.max_dst_mb, [&] {
        counts = Must(*src_admin, "admin", tc::D({{"testClusterWorkload", tc::S("stop")}}),
                      "stop the workload");
        load_s = Seconds(Clock::now() - load_start);
      });
  const std::vector<double>& lags = probes.lag_ms;
  int64_t writes = 0;
  for (const char* k : {"inserts", "updates", "deletes"}) {
    int64_t n = 0;
    if (const tc::Value* v = counts.Get(k); v != nullptr && v->AsInt64(&n)) writes += n;
  }
  int64_t errors = 0;
  if (const tc::Value* v = counts.Get("errors"); v != nullptr) (void)v->AsInt64(&errors);
  nlohmann::json p = td.Progress();
  if (Info(p) != "change event application") Fail("tandry left change event application");
  std::printf(
      "e2e_sync [%s]: workload %lld writes in %.1f s (%.0f a second, %lld errors), %zu probes "
      "(%zu not seen in the end: counted with their lag so far); lag reported by tandry %s s\n",
      name, static_cast<long long>(writes), load_s, static_cast<double>(writes) / load_s,
      static_cast<long long>(errors), lags.size(), probes.unseen,
      p.contains("lagTimeSeconds") ? p["lagTimeSeconds"].dump().c_str() : "-");
  std::printf(
      "e2e_sync [%s]: resident memory: source %.0f MB, destination %.0f MB, tandry %.0f MB\n", name,
      ResidentMB(src.process->pid()), ResidentMB(dst.process->pid()),
      ResidentMB(td.process->pid()));
  if (probes.stopped_at_mb > 0) {
    std::printf(
        "e2e_sync [%s]: the lag run ended early: the destination reached %.0f MB "
        "(--maxDestinationMB) or the machine ran short of memory\n",
        name, probes.stopped_at_mb);
  }
  if (lags.empty()) Fail("no probe was sent");
  f.lag_floors = probes.unseen == 0 ? std::string()
                                    : " (lower bounds: " + std::to_string(probes.unseen) + " of " +
                                          std::to_string(lags.size()) + " probes not seen)";
  f.lag_p50_ms = Percentile(lags, 0.50);
  f.lag_p99_ms = Percentile(lags, 0.99);
  std::printf("cea lag [%s] p50 %.0f ms p99 %.0f ms%s\n", name, f.lag_p50_ms, f.lag_p99_ms,
              f.lag_floors.c_str());
  std::fflush(stdout);
  td.Stop();
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = ParseOptions(argc, argv);
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  char tmpl[] = "/tmp/e2e_sync.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Fail("mkdtemp");
  g_dir = tmpl;
  std::printf("e2e_sync: %lld documents of 1 KiB; files in %s\n", static_cast<long long>(opt.docs),
              g_dir.c_str());
  std::fflush(stdout);

  Testd src;
  Testd dst;
  src.Start("src");
  dst.Start("dst");

  // The share of the machine's CPUs the host took during each timed copy: a figure taken while
  // the host took much more than the others were is the machine's, not the copier's.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0) Fail("sched_getaffinity");

  References refs;
  {
    const auto gen_start = Clock::now();
    LoadSource(src, opt.docs);
    auto src_admin = src.Connect();
    // The documents, read once for the references; freed before the syncs.
    const SourceDocs docs = ReadAll(*src_admin, "bench", "docs", static_cast<size_t>(opt.docs));
    if (docs.views.size() != static_cast<size_t>(opt.docs)) {
      Fail("read the wrong number of documents");
    }
    refs.bytes = static_cast<double>(docs.arena.size());
    std::printf("e2e_sync: source ready in %.1f s: %.1f MB of documents\n",
                Seconds(Clock::now() - gen_start), refs.bytes / 1e6);
    std::fflush(stdout);

    tandry_bench::CpuTicks ticks = tandry_bench::ReadCpuTicks(cpus);
    refs.ceiling_s = CeilingSeconds(dst, docs);
    const double ceiling_steal = tandry_bench::StealPct(ticks, tandry_bench::ReadCpuTicks(cpus));
    std::printf("e2e_sync: ceiling %.2f s\n", refs.ceiling_s);
    std::fflush(stdout);
    refs.wide_sockets = 16;
    refs.wide_s = WideCeilingSeconds(dst, docs, refs.wide_sockets);
    std::printf("e2e_sync: the destination takes %.1f MB/s over %d raw sockets at once\n",
                refs.bytes / 1e6 / refs.wide_s, refs.wide_sockets);
    std::fflush(stdout);
    const double zstd_rate = ZstdRateOneThread(docs);
    std::printf(
        "e2e_sync: tandry's default zstd (level 6) compresses the documents at %.1f MB/s on one "
        "thread: %.1f CPU seconds for all of them (this run: --uriOptions=%s)\n",
        zstd_rate, refs.bytes / 1e6 / zstd_rate, opt.uri_options.c_str());
    std::fflush(stdout);
    ticks = tandry_bench::ReadCpuTicks(cpus);
    refs.naive_s = NaiveSeconds(src, dst, opt.docs);
    const double naive_steal = tandry_bench::StealPct(ticks, tandry_bench::ReadCpuTicks(cpus));
    std::printf("e2e_sync: naive copier %.2f s\n", refs.naive_s);
    std::printf(
        "e2e_sync: steal: the host took %.1f%% of the CPUs during the ceiling, %.1f%% "
        "during the naive copier\n",
        ceiling_steal, naive_steal);
    std::fflush(stdout);
  }

  // Each sync runs on processes started for it: a fresh destination, so that the earlier writes
  // (dropped, but still in the server's history) do not weigh on it, and after the first a fresh
  // source loaded with the same documents, since the workload of the sync before changed them.
  std::vector<SyncFigures> runs;
  for (size_t i = 0; i < opt.verifier_runs.size(); ++i) {
    const bool verifier = opt.verifier_runs[i];
    if (i > 0) {
      src.Stop();
      src.Start("src");
      const auto gen_start = Clock::now();
      LoadSource(src, opt.docs);
      std::printf("e2e_sync: source loaded again in %.1f s\n", Seconds(Clock::now() - gen_start));
      std::fflush(stdout);
    }
    dst.Stop();
    dst.Start("dst");
    runs.push_back(RunSync(
        src, dst, opt, verifier,
        g_dir / (verifier ? "verifier-on" : "verifier-off") / std::to_string(i + 1), refs, cpus));
  }

  // The time to canCommit with the verifier on beside the same without it. The copy's length moves
  // from sync to sync with the random partition bounds and the machine's load; what the verifier
  // adds is the time from the copy's end to canCommit beside the same without it.
  std::printf("\nsummary (wall time from the start request until canCommit, same run):\n");
  for (const SyncFigures& r : runs) {
    std::printf(
        "  %-36s %9.2f s   copy %7.2f s   after the copy %6.2f s   steal %5.1f%%   cea lag p50 "
        "%5.0f ms p99 %5.0f ms%s\n",
        r.verifier ? "e2e_sync/verifier_on" : "e2e_sync/verifier_off", r.commit_s, r.copy_s,
        r.commit_s - r.copy_s, r.commit_steal, r.lag_p50_ms, r.lag_p99_ms, r.lag_floors.c_str());
  }
  const auto off =
      std::find_if(runs.begin(), runs.end(), [](const SyncFigures& r) { return !r.verifier; });
  for (const SyncFigures& r : runs) {
    if (!r.verifier || off == runs.end()) continue;
    std::printf("  %-36s %9.2f s   reference %-30s %9.2f s   ratio %5.2fx\n",
                "e2e_sync/verifier_on", r.commit_s, "e2e_sync/verifier_off", off->commit_s,
                r.commit_s / off->commit_s);
  }
  std::fflush(stdout);

  src.Stop();
  dst.Stop();
  if (!g_keep_files) std::filesystem::remove_all(g_dir);
  return 0;
}
