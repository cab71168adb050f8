// A deployment of test servers in one process: a replica set of N members (or one standalone)
// and any number of routers, each on its own port, over one store and one cluster clock. Per
// member it keeps its own state, fail points and topology version, and it offers tests the
// changes a monitor must notice: step-down, elections, maintenance (recovering), replication
// lag, reconfiguration (members added and removed), and restarts that take a member away for a
// while and bring it back on the same port as a new process. The same changes reach the process
// through admin commands (replSetStepDown, replSetReconfig, replSetMaintenance,
// testClusterRestart, testClusterSetLag).
//
//   ClusterOptions o;
//   o.repl_set = "rs0";
//   o.members.resize(3);
//   auto cluster = testcluster::Cluster::Start(o);
//   (*cluster)->MemberAddresses();  // three "127.0.0.1:port" hosts; member 0 is primary
//   (*cluster)->StepDown();         // member 1 becomes primary in a new term
//
// Thread-safety: every member function may be called from any thread. Restart blocks for the
// time the member is away; Stop (also run by the destructor) ends restarts in progress and stops
// every server.

#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "testcluster/server.h"
#include "testcluster/topology/cluster_control.h"

namespace testcluster {

// One member of the replica set.
struct MemberOptions {
  bool arbiter_only = false;  // implies priority 0
  double priority = 1;        // 0: a passive member, never primary
  bool hidden = false;        // implies priority 0; listed in no member's hello
  std::vector<std::pair<std::string, std::string>> tags;
  int64_t lag_ms = 0;  // how far its last write trails the primary's
  // kSecondary (the usual start; the first electable member becomes primary), kRecovering, or
  // kUninitialized (a ghost without a configuration).
  MemberState start_state = MemberState::kSecondary;
  uint16_t port = 0;        // 0: any free port (the first member takes ServerOptions::port)
  std::string unix_socket;  // a socket of its own (the first member takes the shared option)
  // What this member differs in from the shared server options.
  std::optional<std::string> version;
  std::optional<int32_t> min_wire_version;
  std::optional<int32_t> max_wire_version;
  std::optional<bool> old_server;
};

struct ClusterOptions {
  // What every member and router shares: bind address, limits, versions, TLS, log. Its port and
  // unix_socket belong to the first member (or the first router when there are no members).
  ServerOptions server;
  std::string repl_set;                // empty: the members are one standalone (at most one member)
  std::vector<MemberOptions> members;  // with repl_set: at least one
  int routers = 0;                     // routers over the same store ("isdbgrid")
  bool load_balanced = false;          // the routers sit behind a load balancer
  // The cluster clock's wall source in Unix seconds (null: the system clock), so a test can
  // move cluster time by hours at once (the change history's window follows it).
  std::function<uint32_t()> wall_seconds;
  // Set by ShardedCluster: the clock every part of the deployment shares (null: one of its
  // own), and for its routers the shards they send commands to.
  std::shared_ptr<ClusterClock> clock;
  std::shared_ptr<ShardRegistry> shards;
  // Set by ShardedCluster for a shard's replica set: its place in the deployment.
  std::shared_ptr<ShardIdentity> shard;
};

class Cluster final : public ClusterControl {
 public:
  // Starts every member and router. Without members or routers, starts one standalone.
  [[nodiscard]] static base::Result<std::unique_ptr<Cluster>> Start(ClusterOptions options);

  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;
  ~Cluster() override;

  void Stop();

  size_t member_count() const;
  // The members' hosts (as hello reports them) in configuration order, removed ones included.
  std::vector<std::string> MemberAddresses() const;
  std::vector<std::string> RouterAddresses() const;
  uint16_t member_port(size_t i) const;
  uint16_t router_port(size_t i) const;

  // The replica set (or the standalone) and the data every server shares.
  Topology& topology() { return *topology_; }
  ClusterData& data() { return *data_; }
  // Null while the member is away in a restart. The pointer lives until the next restart of
  // the member or Stop.
  Server* member(size_t i);
  Server* router(size_t i);

  // Control calls; each raises every member's topologyVersion counter but SetLag.
  //
  // The primary steps down and the next electable member is elected.
  [[nodiscard]] base::Error StepDown();
  // Member i is elected (the primary, if any, steps down).
  [[nodiscard]] base::Error Elect(size_t i);
  // kRecovering, kSecondary, kUninitialized or kArbiter for member i.
  void SetState(size_t i, MemberState state);
  void SetLag(size_t i, int64_t lag_ms);
  // Stops member i (closing its connections), keeps it away for `options.away` and starts it
  // again on the same port with a new processId and counter 0. Blocks until it is back.
  [[nodiscard]] base::Error Restart(size_t i, RestartOptions options);
  // Starts a new member and adds it to the configuration (setVersion + 1); returns its index.
  [[nodiscard]] base::Result<size_t> AddMember(MemberOptions options);
  // Takes member i out of the configuration; its server stays up and answers as removed.
  [[nodiscard]] base::Error RemoveMember(size_t i);

  // ClusterControl, for the admin commands.
  [[nodiscard]] base::Error RestartLater(int member_id, RestartOptions options) override;
  [[nodiscard]] base::Error StartMembers(const std::vector<MemberConfig>& members) override;

 private:
  struct Slot {
    int id = 0;
    ServerOptions server_options;  // port fixed once the first start bound one
    std::string address;
    std::unique_ptr<Server> server;  // null while away
  };

  explicit Cluster(ClusterOptions options);
  base::Result<std::unique_ptr<Server>> StartServer(ServerOptions options, int member_id);
  ServerOptions MemberServerOptions(const MemberOptions& m, bool first) const;
  Slot* SlotOf(int member_id) REQUIRES(mu_);
  std::optional<int> IdOf(size_t i) const EXCLUDES(mu_);

  const ClusterOptions options_;
  const std::shared_ptr<ClusterData> data_;
  const std::shared_ptr<Topology> topology_;

  mutable base::Mutex mu_;
  std::condition_variable_any stopping_cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::vector<Slot> members_ GUARDED_BY(mu_);
  std::vector<Slot> routers_ GUARDED_BY(mu_);
  std::vector<std::thread> restarts_ GUARDED_BY(mu_);  // RestartLater's threads
};

}  // namespace testcluster
