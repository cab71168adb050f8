// How one test cluster presents itself: listen address, standalone or one-member replica set,
// version and wire versions, size and connection limits and the host facts hostInfo reports.
// Plain values, but for the shared log and the test hook at the end.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace testcluster {

struct HostInfo {
  std::string hostname = "localhost";
  std::string cpu_arch = "x86_64";
  int32_t num_cores = 4;
  int32_t mem_size_mb = 8192;
  std::string os_type = "Linux";
  std::string os_name = "Debian GNU/Linux";
  std::string os_version = "12";
};

struct ServerOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 0;           // 0 picks a free port; Server::port() tells which
  std::string repl_set;        // empty: standalone; otherwise the primary of a one-member set
  std::string version = "7.0.0";
  int32_t min_wire_version = 0;
  int32_t max_wire_version = 21;
  int32_t max_bson_object_size = 16 * 1024 * 1024;
  int32_t max_message_size_bytes = 48000000;
  int32_t max_write_batch_size = 100000;
  int32_t logical_session_timeout_minutes = 30;
  // Connections beyond this many open ones are refused (closed at once, with a log line). A real
  // server's default: idle connections are allowed and only this number bounds them.
  int64_t max_conns = 1000000;
  HostInfo host_info;

  // Where log lines go; null: a log of the server's own on standard error.
  std::shared_ptr<class ServerLog> log;
  // Starts a connection's thread; tests replace it to make a start fail (by throwing
  // std::system_error, as std::thread does when the system has no thread to give).
  std::function<std::thread(std::function<void()>)> start_thread_for_test;
};

}  // namespace testcluster
