// Command dispatch of the test cluster: the shared cluster state, the per-connection state,
// and RunCommand, which turns one request document into one reply document (ok as a double,
// `$clusterTime` and `operationTime` on every reply, `{ok: 0, errmsg, code, codeName}` errors).
//
// Thread-safety: ClusterState is shared by all connection threads and guards itself (the store
// through Store::mu, the rest through their own locks). A ConnState belongs to one connection.

#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testcluster/clock.h"
#include "testcluster/compression.h"
#include "testcluster/cursors.h"
#include "testcluster/failpoints.h"
#include "testcluster/growing_buffer.h"
#include "testcluster/options.h"
#include "testcluster/server_log.h"
#include "testcluster/store.h"
#include "testcluster/value.h"

namespace testcluster {

struct ClusterState {
  explicit ClusterState(ServerOptions opts);

  // Waits up to ms milliseconds; returns early (false) once Shutdown was called.
  bool SleepFor(int64_t ms);
  void Shutdown();
  bool shutting_down() const { return shutting_down_.load(); }

  const ServerOptions options;
  std::string me;  // "host:port", set once the listener is bound, before any connection
  Store store;
  ClusterClock clock;
  FailPoints failpoints;
  CursorManager cursors;
  Value process_id;   // ObjectId of this process, in topologyVersion
  Value election_id;  // ObjectId reported as electionId by a replica-set primary
  std::atomic<int64_t> next_connection_id{1};
  std::shared_ptr<ServerLog> log;  // never null
  BufferGauge incoming;            // bytes held by the buffers of incoming messages

 private:
  std::atomic<bool> shutting_down_{false};
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
};

struct ConnState {
  int64_t connection_id = 0;
  std::string app_name;                      // from hello's client.application.name
  std::vector<CompressorId> compressors;     // agreed in the handshake, client's order
};

struct Request {
  std::string db;
  Document body;      // command document with document sequences folded in as arrays
  bool legacy = false;  // arrived as OP_QUERY
  bool exhaust_allowed = false;
};

struct Outcome {
  Document reply;
  bool close_connection = false;
  bool more_to_come = false;  // a streamed hello: send with moreToCome and run again
};

// Runs one command. Never fails: every failure becomes an error reply.
Outcome RunCommand(ClusterState& state, ConnState& conn, const Request& request);

// The command name of a body: its first key.
std::string_view CommandName(const Document& body);

}  // namespace testcluster
