// The deployment a test server belongs to: a standalone, a router, or a replica set whose
// members share one Topology. It holds the set's configuration (members, set version), who is
// primary (and the term behind the election id), each member's state and replication lag, and
// the change count behind every member's topologyVersion counter. Every change that a monitor
// must see raises all counters and wakes the hellos waiting for one.
//
// Thread-safety: all members are safe for concurrent use; one mutex guards the state and a
// condition variable serves the waits.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "testcluster/core/value.h"

namespace testcluster {

enum class MemberState {
  kPrimary,
  kSecondary,
  kRecovering,
  kArbiter,
  kUninitialized,  // started without a configuration: answers hello as a ghost
  kRemoved,        // no longer in the configuration: answers hello as a ghost too
  kDown,           // not running (between the two halves of a restart)
};

// "PRIMARY", "SECONDARY", "RECOVERING", "ARBITER", "STARTUP", "REMOVED", "DOWN".
std::string_view MemberStateName(MemberState state);

// One member's entry in the replica set configuration.
struct MemberConfig {
  int id = 0;
  std::string host;
  bool arbiter_only = false;
  double priority = 1;  // 0: never primary, listed as a passive
  bool hidden = false;  // REQUIRES: priority 0; listed nowhere
  std::vector<std::pair<std::string, std::string>> tags;
  int votes = 1;
};

enum class DeploymentKind { kStandalone, kReplicaSet, kRouter };

// What one server reports of its deployment at one moment.
struct MemberView {
  DeploymentKind kind = DeploymentKind::kStandalone;
  MemberState state = MemberState::kPrimary;
  MemberConfig self;  // replica sets: this member's configuration
  std::string set_name;
  int64_t set_version = 0;
  int64_t term = 0;
  std::optional<Value> election_id;  // set on the primary only
  std::string primary;               // empty while there is none
  std::vector<std::string> hosts, passives, arbiters;
  int64_t counter = 0;  // this member's topologyVersion counter
  int64_t lag_ms = 0;
  int data_bearing = 1;  // configured members that are not arbiters
};

class Topology {
 public:
  Topology(DeploymentKind kind, std::string set_name);
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  DeploymentKind kind() const { return kind_; }
  const std::string& set_name() const { return set_name_; }

  // Adds a member while the deployment is being set up (the set version stays 1).
  // REQUIRES: a replica set, and a member id not yet used.
  void AddMember(MemberConfig config, MemberState state);
  // Makes the first electable member primary when none is; nothing when none is electable.
  void ElectInitialPrimary();

  // The view of member `id` (0 for a standalone or a router).
  MemberView View(int id) const;
  int64_t Counter(int id) const;
  std::vector<MemberConfig> Config() const;
  int64_t SetVersion() const;
  // The id of the member whose host is `host`, or nullopt.
  std::optional<int> FindMember(std::string_view host) const;

  // Blocks while member `id`'s counter still equals `counter`, until `deadline` or until `stop`
  // is set (Wake must follow setting it).
  void AwaitChange(int id, int64_t counter, std::chrono::steady_clock::time_point deadline,
                   const std::atomic<bool>& stop) const;
  void Wake() const;

  // Changes. Each raises every member's counter and wakes the waiting hellos.
  //
  // The primary `id` steps down and the next electable member (a secondary with priority above
  // 0, not hidden, by descending priority and then in configuration order after the old primary)
  // becomes primary in a new term. Errors: NotWritablePrimary (10107) when `id` is not primary;
  // ExceededTimeLimit (262) when nobody is electable, unless `force`, which leaves no primary.
  [[nodiscard]] base::Error StepDown(int id, bool force);
  // Makes secondary `id` primary in a new term; the old primary steps down.
  [[nodiscard]] base::Error Elect(int id);
  // replSetMaintenance: a secondary enters or leaves the recovering state.
  [[nodiscard]] base::Error SetMaintenance(int id, bool enable);
  void SetState(int id, MemberState state);
  // Replaces the configuration at `version` (0: one above the current). Members whose id is
  // gone become removed; new ones join as secondaries (arbiters as arbiters). Errors are the
  // server's configuration errors (93 InvalidReplicaSetConfig, 103
  // NewReplicaSetConfigurationIncompatible).
  [[nodiscard]] base::Error Reconfig(std::vector<MemberConfig> members, int64_t version);
  // The error Reconfig would give, without changing anything.
  [[nodiscard]] base::Error CheckReconfig(const std::vector<MemberConfig>& members,
                                          int64_t version) const;
  // The two halves of a restart: the member goes down (a primary is replaced when another
  // member is electable) and comes back as a secondary with its counter at 0.
  void MarkDown(int id);
  void MarkUp(int id);

  // Not a topology change: how far the member's last write trails the primary's.
  void SetLag(int id, int64_t ms);

 private:
  struct Member {
    MemberConfig config;
    MemberState state = MemberState::kSecondary;
    bool in_config = true;
    int64_t lag_ms = 0;
    uint64_t start_epoch = 0;  // the epoch at which the member's counter was 0
  };

  Member* Find(int id) REQUIRES(mu_);
  const Member* Find(int id) const REQUIRES(mu_);
  std::optional<size_t> PrimaryIndex() const REQUIRES(mu_);
  // The member to elect after `after` (an index, or none), or nullopt.
  std::optional<size_t> Electable(std::optional<size_t> after) const REQUIRES(mu_);
  void MakePrimary(size_t index) REQUIRES(mu_);
  base::Error CheckLocked(const std::vector<MemberConfig>& members, int64_t version) const
      REQUIRES(mu_);
  void Changed() REQUIRES(mu_);

  const DeploymentKind kind_;
  const std::string set_name_;

  mutable base::Mutex mu_;
  mutable std::condition_variable_any changed_;
  uint64_t epoch_ GUARDED_BY(mu_) = 0;  // the number of changes so far
  int64_t set_version_ GUARDED_BY(mu_) = 1;
  int64_t term_ GUARDED_BY(mu_) = 1;
  std::vector<Member> members_ GUARDED_BY(mu_);  // configuration order, removed ones last kept
};

// The election id of a term: 0x7fffffff then the term as 8 big-endian bytes, so that a later
// term's id compares greater.
Value ElectionId(int64_t term);

}  // namespace testcluster
