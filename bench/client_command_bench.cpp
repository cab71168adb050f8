// Round trips of {ping: 1} through the public client (Client::Connect, Database::RunCommand: the
// option fold, the implicit session, server selection, pool checkout, the engine, the result)
// beside the same OP_MSG ping written by hand on a plain loopback socket to the same in-process
// test server, in the same run. Rates are round trips per second of wall-clock time (the server
// works on its own threads); the summary line gives the client's share of the raw rate.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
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
    auto s = testcluster::Server::Start({});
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

void BM_RawPing(benchmark::State& state) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(TheServer().port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    state.SkipWithError("connect");
    ::close(fd);
    return;
  }
  const Bytes msg = HandWrittenPing();
  Bytes reply(1 << 16);
  for (auto _ : state) {
    if (::write(fd, msg.data(), msg.size()) != static_cast<ssize_t>(msg.size())) {
      state.SkipWithError("write");
      break;
    }
    int32_t len = 0;
    if (!ReadFull(fd, reply.data(), 4)) {
      state.SkipWithError("read");
      break;
    }
    std::memcpy(&len, reply.data(), 4);
    if (len < 16 || static_cast<size_t>(len) > reply.size() ||
        !ReadFull(fd, reply.data() + 4, static_cast<size_t>(len) - 4)) {
      state.SkipWithError("reply");
      break;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
}

void BM_ClientRunCommandPing(benchmark::State& state) {
  auto co = quarro::options::Client();
  co->ApplyURI("quarrodb://" + TheServer().address() + "/");
  auto client = quarro::Client::Connect({co});
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return;
  }
  Bytes ping;
  const int32_t at = quarro::bsoncore::AppendDocumentStart(ping);
  quarro::bsoncore::AppendInt32Element(ping, "ping", 1);
  (void)quarro::bsoncore::AppendDocumentEnd(ping, at);
  quarro::Database admin = (*client)->Database("admin");
  const base::reflect::Value cmd = base::reflect::Value::OfConst(ping);
  const base::Context ctx;
  // The first selection waits for the first heartbeat; it is not timed.
  if (base::Error err = admin.RunCommand(ctx, cmd).Err()) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  for (auto _ : state) {
    quarro::SingleResult res = admin.RunCommand(ctx, cmd);
    if (base::Error err = res.Err()) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  (void)(*client)->Disconnect(ctx);
}

BENCHMARK(BM_RawPing)->UseRealTime();
BENCHMARK(BM_ClientRunCommandPing)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tandry_bench::RunWithRateReport(
      argc, argv, {{"BM_ClientRunCommandPing/real_time", "BM_RawPing/real_time"}},
      tandry_bench::RateUnit::kItemsPerSecond);
}
