// quarro-testd: the test cluster as a process, for the demo and the end-to-end tests.
//
//   quarro-testd --port 0 --replSet rs0
//   {"address":"127.0.0.1:40123","port":40123,"replSet":"rs0"}      (printed once ready)
//
// SIGTERM or SIGINT stops it cleanly with exit status 0.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "testcluster/server.h"
#include "testcluster/server_log.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quarro-testd [--port N] [--bind ADDR] [--replSet NAME] [--version X.Y.Z]\n"
    "                    [--minWireVersion N] [--maxWireVersion N] [--maxBsonObjectSize N]\n"
    "                    [--maxMessageSizeBytes N] [--maxWriteBatchSize N]\n"
    "                    [--logicalSessionTimeoutMinutes N] [--maxConns N]\n"
    "                    [--hostInfo KEY=VALUE]...  (hostname, cpuArch, numCores, memSizeMB,\n"
    "                                                osType, osName, osVersion)\n";

bool ParseInt(std::string_view text, int32_t* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

bool ApplyHostInfo(std::string_view kv, testcluster::HostInfo& h) {
  size_t eq = kv.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view key = kv.substr(0, eq);
  std::string value(kv.substr(eq + 1));
  if (key == "hostname")
    h.hostname = value;
  else if (key == "cpuArch")
    h.cpu_arch = value;
  else if (key == "osType")
    h.os_type = value;
  else if (key == "osName")
    h.os_name = value;
  else if (key == "osVersion")
    h.os_version = value;
  else if (key == "numCores")
    return ParseInt(value, &h.num_cores);
  else if (key == "memSizeMB")
    return ParseInt(value, &h.mem_size_mb);
  else
    return false;
  return true;
}

bool ParseFlags(int argc, char** argv, testcluster::ServerOptions& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string value;
    size_t eq = arg.find('=');
    std::string_view name = arg.substr(0, eq);
    if (eq != std::string_view::npos) {
      value = std::string(arg.substr(eq + 1));
    } else if (name == "--help" || name == "-h") {
      std::fputs(kUsage.data(), stdout);
      std::exit(0);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      std::fprintf(stderr, "quarro-testd: flag %s needs a value\n", argv[i]);
      return false;
    }
    int32_t n = 0;
    bool ok = true;
    if (name == "--port") {
      ok = ParseInt(value, &n) && n >= 0 && n <= 65535;
      o.port = static_cast<uint16_t>(n);
    } else if (name == "--bind") {
      o.bind = value;
    } else if (name == "--replSet") {
      o.repl_set = value;
    } else if (name == "--version") {
      o.version = value;
    } else if (name == "--minWireVersion") {
      ok = ParseInt(value, &o.min_wire_version);
    } else if (name == "--maxWireVersion") {
      ok = ParseInt(value, &o.max_wire_version);
    } else if (name == "--maxBsonObjectSize") {
      ok = ParseInt(value, &o.max_bson_object_size) && o.max_bson_object_size > 0;
    } else if (name == "--maxMessageSizeBytes") {
      ok = ParseInt(value, &o.max_message_size_bytes) && o.max_message_size_bytes > 0;
    } else if (name == "--maxWriteBatchSize") {
      ok = ParseInt(value, &o.max_write_batch_size) && o.max_write_batch_size > 0;
    } else if (name == "--logicalSessionTimeoutMinutes") {
      ok = ParseInt(value, &o.logical_session_timeout_minutes);
    } else if (name == "--maxConns") {
      int64_t conns = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), conns);
      ok = ec == std::errc() && p == value.data() + value.size() && conns > 0;
      o.max_conns = conns;
    } else if (name == "--hostInfo") {
      ok = ApplyHostInfo(value, o.host_info);
    } else {
      std::fprintf(stderr, "quarro-testd: unknown flag %.*s\n%s", static_cast<int>(name.size()),
                   name.data(), kUsage.data());
      return false;
    }
    if (!ok) {
      std::fprintf(stderr, "quarro-testd: invalid value for %.*s: %s\n",
                   static_cast<int>(name.size()), name.data(), value.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testcluster::ServerOptions options;
  if (!ParseFlags(argc, argv, options)) return 2;

  // Block the stop signals in every thread (the server's threads inherit the mask) and take
  // them synchronously below, so no handler runs inside a connection thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = testcluster::Server::Start(options);
  if (!server) {
    std::fprintf(stderr, "quarro-testd: %s\n", server.error().Message().c_str());
    return 1;
  }
  std::string line = fmt::format("{{\"address\":{},\"port\":{}",
                                 testcluster::JsonQuote((*server)->address()), (*server)->port());
  if (!options.repl_set.empty())
    line += fmt::format(",\"replSet\":{}", testcluster::JsonQuote(options.repl_set));
  line += "}\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  (*server)->Stop();
  return 0;
}
