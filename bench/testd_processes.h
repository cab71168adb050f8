// What the benchmarks that start quarro-testd processes share: the connection strings'
// compression option, the list of started servers, a failure that kills them first so that none
// outlives the benchmark, one server process with its address and raw connections, and the UUID
// of a collection read on a raw connection. A benchmark's main thread uses these; nothing here is
// locked.

#pragma once

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "eventlog/writer.h"
#include "quarro-go/uuid/uuid.h"
#include "tandry-cmd/process_for_test.h"
#include "testcluster/core/values_for_test.h"
#include "testcluster/raw_client.h"

namespace tandry_bench {

// The compression of a benchmark's connection strings ("&compressors=..."): none unless
// TANDRY_BENCH_COMPRESSORS names compressors. The raw references send uncompressed messages over
// loopback, and the clients' default list, zstd first, costs more CPU per byte than the work
// measured.
inline std::string WireOptions() {
  const char* c = std::getenv("TANDRY_BENCH_COMPRESSORS");
  return std::string("&compressors=") + (c != nullptr && *c != 0 ? c : "noop");
}

// The server processes a benchmark started, killed by FailAndKillServers.
inline std::vector<tandry::cmd::testing_support::Process*>& StartedServers() {
  static std::vector<tandry::cmd::testing_support::Process*> servers;
  return servers;
}

// Prints "<bench>: <what>", kills every started server and aborts.
[[noreturn]] inline void FailAndKillServers(std::string_view bench, const std::string& what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(bench.size()), bench.data(), what.c_str());
  for (tandry::cmd::testing_support::Process* p : StartedServers()) p->Signal(SIGKILL);
  std::abort();
}

// A quarro-testd replica set of one member in its own process, started from `binary` (the
// benchmark's QUARRO_TESTD_PATH). A failure names `bench`, kills every started server and aborts.
class TestdProcess {
 public:
  TestdProcess(std::string_view bench, std::string binary)
      : bench_(bench), binary_(std::move(binary)) {}

  // Starts the server as the replica set `repl_set`, with the extra arguments, and waits for the
  // address it prints.
  void Start(const std::string& repl_set, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{binary_, "--port", "0", "--replSet", repl_set, "--members", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = std::make_unique<tandry::cmd::testing_support::Process>(binary_, args);
    StartedServers().push_back(process_.get());
    if (!process_->WaitForStdout("\"port\":")) Fail("quarro-testd did not start");
    const std::string out = process_->Stdout();
    constexpr std::string_view kKey = "\"address\":\"";
    size_t at = out.find(kKey);
    if (at == std::string::npos) Fail("quarro-testd printed no address");
    at += kKey.size();
    address_ = out.substr(at, out.find('"', at) - at);
    port_ = static_cast<uint16_t>(std::stoi(address_.substr(address_.rfind(':') + 1)));
  }

  // A raw connection to the server.
  std::unique_ptr<testcluster::RawClient> Connect() const {
    auto raw = testcluster::RawClient::Connect(port_);
    if (!raw) Fail("raw connect");
    return std::make_unique<testcluster::RawClient>(std::move(*raw));
  }

  // Ends the server (SIGTERM, then at most 20 seconds) and forgets it; nothing when none runs.
  void Stop() {
    if (!process_) return;
    process_->Signal(SIGTERM);
    (void)process_->Wait(std::chrono::seconds(20));
    auto& started = StartedServers();
    started.erase(std::remove(started.begin(), started.end(), process_.get()), started.end());
    process_.reset();
  }

  // "host:port", once started.
  const std::string& address() const { return address_; }
  // The server's process id, or -1 before it starts.
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  uint16_t port() const { return port_; }

 private:
  [[noreturn]] void Fail(const std::string& what) const { FailAndKillServers(bench_, what); }

  std::string_view bench_;
  std::string binary_;
  std::unique_ptr<tandry::cmd::testing_support::Process> process_;
  std::string address_;
  uint16_t port_ = 0;
};

// The UUID of db.coll, listed on a raw connection; a failure names `bench` as FailAndKillServers
// does.
inline quarrogo::uuid::UUID CollectionUUID(std::string_view bench, testcluster::RawClient& admin,
                                           const std::string& db, const std::string& coll) {
  namespace tc = testcluster;
  auto listed = admin.Command(
      db, tc::D({{"listCollections", tc::I(1)}, {"filter", tc::Obj({{"name", tc::S(coll)}})}}));
  if (!listed) FailAndKillServers(bench, "listCollections");
  const tc::Value* uuid = listed->Get("cursor")
                              ->doc.Get("firstBatch")
                              ->doc.fields()[0]
                              .value.doc.Get("info")
                              ->doc.Get("uuid");
  quarrogo::uuid::UUID::Bytes bytes{};
  std::copy(uuid->str.begin(), uuid->str.end(), bytes.begin());
  return quarrogo::uuid::UUID(bytes);
}

// A log writer that drops every line.
class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

}  // namespace tandry_bench
