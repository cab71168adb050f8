// How one test cluster presents itself: listen address, standalone or one-member replica set,
// version and wire versions, size limits and the host facts hostInfo reports. Plain values.

#pragma once

#include <cstdint>
#include <string>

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
  HostInfo host_info;
};

}  // namespace testcluster
