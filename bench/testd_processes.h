// What the benchmarks that start quarro-testd processes share: the connection strings'
// compression option, the list of started servers, and a failure that kills them first so that
// none outlives the benchmark. A benchmark's main thread uses these; nothing here is locked.

#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "eventlog/writer.h"
#include "tandry-cmd/process_for_test.h"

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

// A log writer that drops every line.
class NullWriter final : public eventlog::Writer {
 public:
  eventlog::WriteResult Write(std::span<const char> p) override { return {p.size(), nullptr}; }
};

}  // namespace tandry_bench
