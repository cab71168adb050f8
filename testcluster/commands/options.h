// How one test server presents itself: listen addresses (TCP, a Unix socket, TLS), standalone or
// one-member replica set, version and wire versions, size and connection limits, the old-server
// and load-balanced modes, authentication and the host facts hostInfo reports. Plain values, but
// for the shared log and the test hook at the end.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "testcluster/auth/auth_options.h"
#include "testcluster/storage/change_log.h"
#include "testcluster/wire/tls_transport.h"

namespace testcluster {

struct HostInfo {
  std::string hostname = "localhost";
  std::string cpu_arch = "x86_64";
  int32_t num_cores = 4;
  int32_t mem_size_mb = 8192;
  std::string os_type = "Linux";
  std::string os_name = "Debian GNU/Linux";
  std::string os_version = "12";
  // system.numCoresAvailableToProcess; 0 reports num_cores.
  int32_t num_cores_available = 0;
};

// Sizes the statistics commands report instead of measuring them, so that thresholds (a
// collection of 20 GiB, a nearly full disk) can be tested without the data. Zero: measured.
struct ReportedSizes {
  int64_t fs_used_size = 0;   // dbStats fsUsedSize (bytes)
  int64_t fs_total_size = 0;  // dbStats fsTotalSize (bytes)
  // "db.coll" -> the size and storageSize $collStats reports for it (bytes).
  std::map<std::string, int64_t> collections;
};

struct ServerOptions {
  std::string bind = "127.0.0.1";
  uint16_t port = 0;  // 0 picks a free port; Server::port() tells which
  bool tcp = true;    // false: listen on the Unix socket only
  // A Unix socket path to listen on as well (or instead): created owner-only, never in place of
  // a file that is not a socket, removed on stop. Clients dial it as an address ending in "sock".
  std::string unix_socket;
  TlsOptions tls;
  std::string repl_set;  // empty: standalone; otherwise the primary of a one-member set
                         // (a Cluster gives its members their places instead)
  std::string version = "7.0.18";
  int32_t min_wire_version = 0;
  int32_t max_wire_version = 21;
  int32_t max_bson_object_size = 16 * 1024 * 1024;
  int32_t max_message_size_bytes = 48000000;
  int32_t max_write_batch_size = 100000;
  int32_t logical_session_timeout_minutes = 30;
  // A transaction running longer than this is aborted (the server's
  // transactionLifetimeLimitSeconds).
  int32_t transaction_lifetime_limit_seconds = 60;
  // Connections beyond this many open ones are refused (closed at once, with a log line). A real
  // server's default: idle connections are allowed and only this number bounds them.
  int64_t max_conns = 1000000;
  // An old server: no hello command (isMaster only), no helloOk, no topologyVersion, so clients
  // take the legacy handshake and poll.
  bool old_server = false;
  // A router behind a load balancer: every hello must say loadBalanced: true, and replies carry
  // a serviceId.
  bool load_balanced = false;
  HostInfo host_info;
  ReportedSizes reported_sizes;
  // On a router, the balancer finishes a round every this many milliseconds, on or off (0: only
  // when testClusterBalancerTick asks).
  int64_t balancer_tick_ms = 0;
  // The accepted mechanisms and their settings. The servers of one deployment share one set of
  // users, made from the options of the server that starts first (a Cluster: its shared options).
  auth::AuthOptions auth_options;
  // Access control: commands other than the handshake and the authentication conversation fail
  // with 13 Unauthorized until the connection has authenticated. Off: authentication is still
  // answered, but nothing needs it.
  bool auth = false;

  // Change streams. The history's bounds, for a deployment this server starts (a Cluster takes
  // its shared options'); with history_lost_as_capped a stream whose place left the history
  // fails with 136 CappedPositionLost instead of 286 ChangeStreamHistoryLost. An event above
  // split_event_bytes is cut into fragments by $changeStreamSplitLargeEvent (tests lower it to
  // split small events); refuse_split_stage refuses that stage with 7182803.
  HistoryBounds history;
  bool history_lost_as_capped = false;
  size_t split_event_bytes = size_t{16} << 20;
  bool refuse_split_stage = false;

  // The status every listed search index reports ($listSearchIndexes); an index is queryable only
  // when it is "READY". Tests set "BUILDING" or "FAILED" to see a caller wait or refuse.
  std::string search_index_status = "READY";

  // Where log lines go; null: a log of the server's own on standard error.
  std::shared_ptr<class ServerLog> log;
  // Starts a connection's thread; tests replace it to make a start fail (by throwing
  // std::system_error, as std::thread does when the system has no thread to give).
  std::function<std::thread(std::function<void()>)> start_thread_for_test;
};

}  // namespace testcluster
