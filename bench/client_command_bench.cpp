// Round trips of {ping: 1} through the public client (Client::Connect, Database::RunCommand: the
// option fold, the implicit session, server selection, pool checkout, the engine, the result)
// beside the same OP_MSG ping written by hand on a plain loopback socket to the same in-process
// test server, in the same run. Rates are round trips per second of wall-clock time (the server
// works on its own threads). The summaries give the client's share of the raw rate: the table's
// runs, then interleaved rounds of both (--rounds=N, --round_seconds=S), which hold up better on
// a loaded machine, then the same rounds again with every thread of the process on one CPU.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/reflect/value.h"
#include "bench/rate_report.h"
#include "quarro-driver/bsoncore/append.h"
#include "quarro-driver/quarro/client.h"
#include "quarro-driver/quarro/cursor.h"
#include "quarro-driver/quarro/database.h"
#include "testcluster/server.h"

namespace {

using Bytes = std::vector<uint8_t>;

testcluster::Server& TheServer() {
  static std::unique_ptr<testcluster::Server> server = [] {
    // ServerOptions(), not {}: g++ 12 warns falsely about a member-wise built temporary.
    auto s = testcluster::Server::Start(testcluster::ServerOptions());
    if (!s) std::abort();
    return std::move(*s);
  }();
  return *server;
}

void PutInt32(Bytes& b, int32_t v) {
  for (int i = 0; i < 4; ++i)
    b.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i)));
}

// OP_MSG {ping: 1, $db: "admin"} byte by byte: header (length, request id, response to, opcode
// 2013), flag bits 0, one body section (kind 0).
Bytes HandWrittenPing() {
  Bytes doc;
  PutInt32(doc, 0);
  doc.push_back(0x10);  // int32
  for (char c : std::string_view("ping")) doc.push_back(static_cast<uint8_t>(c));
  doc.push_back(0);
  PutInt32(doc, 1);
  doc.push_back(0x02);  // string
  for (char c : std::string_view("$db")) doc.push_back(static_cast<uint8_t>(c));
  doc.push_back(0);
  PutInt32(doc, 6);
  for (char c : std::string_view("admin")) doc.push_back(static_cast<uint8_t>(c));
  doc.push_back(0);
  doc.push_back(0);  // end of document
  const int32_t doc_len = static_cast<int32_t>(doc.size());
  std::memcpy(doc.data(), &doc_len, 4);

  Bytes msg;
  PutInt32(msg, 0);
  PutInt32(msg, 1);  // request id
  PutInt32(msg, 0);
  PutInt32(msg, 2013);
  PutInt32(msg, 0);  // flag bits
  msg.push_back(0);  // section kind 0: the body
  msg.insert(msg.end(), doc.begin(), doc.end());
  const int32_t len = static_cast<int32_t>(msg.size());
  std::memcpy(msg.data(), &len, 4);
  return msg;
}

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// One connection to the server on a plain socket, kept for the whole run.
class RawPinger {
 public:
  RawPinger() : msg_(HandWrittenPing()), reply_(1 << 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(TheServer().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) std::abort();
  }
  ~RawPinger() { ::close(fd_); }

  // One round trip: the message written, the whole reply read into the reused buffer. The first
  // read asks for as much as the buffer holds, so a reply that arrives whole costs one call, as
  // the client's read does; only a reply that arrives in parts is read on.
  void Ping() {
    if (::write(fd_, msg_.data(), msg_.size()) != static_cast<ssize_t>(msg_.size())) std::abort();
    size_t have = 0;
    while (have < 4) {
      const ssize_t got = ::read(fd_, reply_.data() + have, reply_.size() - have);
      if (got <= 0) std::abort();
      have += static_cast<size_t>(got);
    }
    int32_t len = 0;
    std::memcpy(&len, reply_.data(), 4);
    if (len < 16 || static_cast<size_t>(len) > reply_.size() || have > static_cast<size_t>(len) ||
        !ReadFull(fd_, reply_.data() + have, static_cast<size_t>(len) - have)) {
      std::abort();
    }
    benchmark::DoNotOptimize(reply_.data());
  }

 private:
  int fd_ = -1;
  const Bytes msg_;
  Bytes reply_;
};

// A client connected to the server, and the database the ping runs on.
class ClientPinger {
 public:
  ClientPinger() {
    auto co = quarro::options::Client();
    co->ApplyURI("quarrodb://" + TheServer().address() + "/");
    auto client = quarro::Client::Connect({co});
    if (!client) std::abort();
    client_ = std::move(*client);
    admin_ = std::make_unique<quarro::Database>(client_->Database("admin"));
    const int32_t at = quarro::bsoncore::AppendDocumentStart(ping_);
    quarro::bsoncore::AppendInt32Element(ping_, "ping", 1);
    (void)quarro::bsoncore::AppendDocumentEnd(ping_, at);
    // The first selection waits for the first heartbeat; it is not timed.
    Ping();
  }
  ~ClientPinger() { (void)client_->Disconnect(base::Context()); }

  void Ping() {
    quarro::SingleResult res = admin_->RunCommand(ctx_, base::reflect::Value::OfConst(ping_));
    if (base::Error err = res.Err()) {
      std::fprintf(stderr, "ping: %s\n", err.Message().c_str());
      std::abort();
    }
  }

 private:
  std::shared_ptr<quarro::Client> client_;
  std::unique_ptr<quarro::Database> admin_;  // a handle is made once and used for every call
  Bytes ping_;
  const base::Context ctx_;
};

// Moves every thread of this process (the server's, the client's monitors, this one) onto `cpu`;
// false when one of them could not be moved.
bool PinEveryThreadTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  bool all = true;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (::sched_setaffinity(tid, sizeof(set), &set) != 0) all = false;
  }
  return all;
}

}  // namespace

// The table and the round summary as the machine schedules the threads; then the same rounds
// with every thread on one CPU, where a round trip costs the work of both ends and the switches
// between them, not how soon the machine wakes a sleeping CPU (on some virtual machines that
// alone swings the raw rate by half from run to run).
int main(int argc, char** argv) {
  RawPinger raw;
  ClientPinger client;
  std::vector<char*> args(argv, argv + argc);
  int args_left = argc;
  const tandry_bench::RoundOptions options = tandry_bench::TakeRoundOptions(args_left, args.data());
  const std::vector<tandry_bench::RoundCase> cases = {
      {"BM_ClientRunCommandPing", [&client] { client.Ping(); }, 1},
      {"BM_RawPing", [&raw] { raw.Ping(); }, 1}};
  const std::vector<tandry_bench::RateComparison> pairs = {
      {"BM_ClientRunCommandPing", "BM_RawPing"}};
  const int status = tandry_bench::RunWithRoundReport(argc, argv, cases, pairs,
                                                      tandry_bench::RateUnit::kItemsPerSecond,
                                                      tandry_bench::RoundClock::kWall);
  if (status != 0 || options.rounds <= 0) return status;
  const int cpu = ::sched_getcpu();
  if (cpu < 0 || !PinEveryThreadTo(cpu)) {
    std::printf("\nboth ends on one CPU: could not move every thread\n");
    return status;
  }
  std::printf("\nboth ends on one CPU (CPU %d):", cpu);
  tandry_bench::PrintRoundSummary(cases, pairs, tandry_bench::RateUnit::kItemsPerSecond, options,
                                  tandry_bench::RoundClock::kWall);
  return status;
}
