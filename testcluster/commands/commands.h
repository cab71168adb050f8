// Command dispatch of the test cluster: the state of one server, the per-connection state, and
// RunCommand, which turns one request document into one reply document (ok as a double,
// `$clusterTime` and `operationTime` on every reply, `{ok: 0, errmsg, code, codeName}` errors).
//
// Thread-safety: ServerState is shared by the server's connection threads and guards itself
// (the store through Store::mu, the rest through their own locks). A ConnState belongs to one
// connection.

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "testcluster/commands/cursors.h"
#include "testcluster/commands/failpoints.h"
#include "testcluster/commands/options.h"
#include "testcluster/commands/reported_values.h"
#include "testcluster/commands/sessions.h"
#include "testcluster/commands/shard_identity.h"
#include "testcluster/commands/shard_registry.h"
#include "testcluster/core/clock.h"
#include "testcluster/core/growing_buffer.h"
#include "testcluster/core/server_log.h"
#include "testcluster/core/value.h"
#include "testcluster/storage/store.h"
#include "testcluster/topology/cluster_control.h"
#include "testcluster/topology/topology.h"
#include "testcluster/wire/compression.h"
#include "testcluster/wire/wire.h"

namespace testcluster {

namespace auth {
class AuthServer;
class AuthSession;
}  // namespace auth

class Workload;

// The data of one deployment: the store, the cluster clock, the logical sessions and the users
// that every member and router of it share.
struct ClusterData {
  // `wall_seconds` is the cluster clock's wall source (null: the system clock); `history` the
  // change history's bounds.
  explicit ClusterData(std::function<uint32_t()> wall_seconds = nullptr,
                       const HistoryBounds& history = {},
                       std::shared_ptr<ClusterClock> shared_clock = nullptr)
      : clock_owner(shared_clock != nullptr
                        ? std::move(shared_clock)
                        : std::make_shared<ClusterClock>(std::move(wall_seconds))),
        clock(*clock_owner) {
    store.changes().SetBounds(history);
    store.changes().StartAt(clock.Now());
  }

  Store store;
  // One clock for every replica set and router of a sharded deployment; its own otherwise.
  const std::shared_ptr<ClusterClock> clock_owner;
  ClusterClock& clock;
  // The shards behind a sharded deployment's routers (their store is the config store); null
  // elsewhere, where a router's config metadata describes the one replica set.
  std::shared_ptr<ShardRegistry> shards;
  // Set when this replica set is a shard of a sharded deployment; null elsewhere.
  std::shared_ptr<ShardIdentity> shard;
  SessionCatalog sessions;
  std::shared_ptr<auth::AuthServer> auth;  // set by the first Server::Start or Cluster::Start
  // setUserWriteBlockMode: user writes fail with 371 while set.
  std::atomic<bool> user_writes_blocked{false};
  Balancer balancer;  // what the routers report and change
  // What the cluster probes read that tests change (testClusterSetProbeFacts, probe_support.h).
  ReportedValues probe_facts;
  const Value replica_set_id = NewObjectId();  // replSetGetConfig's settings.replicaSetId
};

// Where a server stands in its deployment. Empty fields are filled by Server::Start: a store of
// its own, and a standalone (or, with ServerOptions::repl_set, a one-member set) topology.
struct ServerContext {
  std::shared_ptr<ClusterData> data;
  std::shared_ptr<Topology> topology;
  int member_id = 0;
  ClusterControl* control = nullptr;  // null outside a Cluster; outlives the server
};

struct ServerState {
  // REQUIRES: context.data and context.topology are set.
  ServerState(ServerOptions opts, ServerContext context);
  // Stops the background workload first: its thread runs commands on this state.
  ~ServerState();

  // Waits up to ms milliseconds; returns early (false) once Shutdown was called.
  bool SleepFor(int64_t ms);
  // Also stops the background workload (joining its thread).
  void Shutdown();
  bool shutting_down() const { return shutting_down_.load(); }
  const std::atomic<bool>& shutdown_flag() const { return shutting_down_; }

  // What this server reports of its deployment now.
  MemberView View() const { return topology->View(member_id); }
  // { processId, counter } as hello and the not-primary errors report it.
  Document TopologyVersion() const;

  const ServerOptions options;
  std::string me;  // "host:port" (or the socket path), set once bound, before any connection
  const std::shared_ptr<ClusterData> data;
  Store& store;
  ClusterClock& clock;
  auth::AuthServer& auth;
  const std::shared_ptr<Topology> topology;
  const int member_id;
  ClusterControl* const control;
  FailPoints failpoints;
  CursorManager cursors;
  const Value process_id;  // ObjectId of this server process, in topologyVersion and serviceId
  std::atomic<int64_t> next_connection_id{1};
  // The stored documents finds have matched against their filters (serverStatus's
  // metrics.queryExecutor.scannedObjects): a find by _id examines only the documents it looks up.
  std::atomic<int64_t> scanned_objects{0};
  std::shared_ptr<ServerLog> log;  // never null
  BufferGauge incoming;            // bytes held by the buffers of incoming messages
  ReportedValues reported;         // statistics a test set for this server
  // When this server process started (steady clock, ms): serverStatus's uptime.
  const int64_t started_ms;

  // The background write workload of testClusterWorkload (running or last stopped), or null.
  // Shutdown stops it.
  base::Mutex workload_mu;
  std::shared_ptr<Workload> workload GUARDED_BY(workload_mu);

 private:
  std::atomic<bool> shutting_down_{false};
  // Guards no member: held around the flag's store so that a sleeper cannot miss the wake-up.
  base::Mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
};

struct ConnState {
  int64_t connection_id = 0;
  std::string app_name;                   // from hello's client.application.name
  std::vector<CompressorId> compressors;  // agreed in the handshake, client's order
  // The subject of the client's TLS certificate in RFC 2253 form; empty without one.
  std::string peer_certificate_subject;
  // Who the connection is authenticated as and the conversation in progress; never null while
  // the connection runs commands.
  std::shared_ptr<auth::AuthSession> auth;
};

struct Request {
  std::string db;
  Document body;  // command document with document sequences folded in as arrays, except:
  // insert's "documents" sequence, kept as the checked bytes it arrived as (the spans view the
  // message, which outlives the command, or `slab`). Commands read it through InsertDocuments.
  std::vector<DocumentSequence> raw_sequences{};
  // A large "documents" sequence's copy, which its spans view and stored documents keep.
  std::shared_ptr<DocumentSlab> slab{};
  bool legacy = false;  // arrived as OP_QUERY
  bool exhaust_allowed = false;
  // Sent by a router to its shard after the fail points were consulted for it already (the
  // commit of a prepared transaction): the fail points are not consulted again.
  bool past_fail_points = false;
};

struct Outcome {
  Document reply;
  bool close_connection = false;
  bool more_to_come = false;          // a streamed hello: send with moreToCome and run again
  std::function<void()> after_reply;  // to run once the reply is sent (or could not be)
};

// Runs one command. Never fails: every failure becomes an error reply.
Outcome RunCommand(ServerState& state, ConnState& conn, const Request& request);

// The command name of a body: its first key.
std::string_view CommandName(const Document& body);

}  // namespace testcluster
