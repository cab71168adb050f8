/*
 * Keeps the state that the members of a replica set share and answers each server's questions
 * about it under one mutex. A change that monitors must see edits the members, the term or the set
 * version and then calls `Changed`, which raises the epoch and wakes the threads blocked in
 * `AwaitChange`. A member's counter is not stored: it is the epoch minus the member's
 * `start_epoch`, so one increment moves all counters. After the first election a primary is
 * installed by `MakePrimary`, which opens a new term. Entries are never erased, so indexes into
 * `members_` survive a reconfiguration.
 */
#include "testcluster/topology/topology.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/panic.h"
#include "base/time.h"
#include "testcluster/core/errors.h"

namespace testcluster {
namespace {

// 93 rejects a configuration that is wrong in itself; 103 rejects one that is well formed but does
// not fit the set's current version, hosts or primary.
constexpr int32_t kInvalidReplicaSetConfig = 93;
constexpr int32_t kNewConfigIncompatible = 103;
constexpr int32_t kExceededTimeLimit = 262;

// Judges the configuration alone; callers check the member's state themselves. Inside `Topology`
// the method of the same name hides this function, hence the `testcluster::` prefix there.
bool Electable(const MemberConfig& c) {
  return !c.arbiter_only && !c.hidden && c.priority > 0 && c.votes > 0;
}

// Checks what can be judged without the current set, and returns the first error found. Null means
// valid.
base::Error ValidateConfig(const std::vector<MemberConfig>& members) {
  if (members.empty()) {
    return CmdError(kInvalidReplicaSetConfig,
                    "Replica set configuration contains 0 members, "
                    "but must have at least 1");
  }
  std::set<int> ids;
  std::set<std::string> hosts;
  bool any_electable = false;
  for (size_t i = 0; i < members.size(); ++i) {
    const MemberConfig& m = members[i];
    if (!ids.insert(m.id).second) {
      return CmdError(kInvalidReplicaSetConfig,
                      fmt::format("Found two member configurations with same _id field, "
                                  "_id == {}",
                                  m.id));
    }
    if (!hosts.insert(m.host).second) {
      return CmdError(kInvalidReplicaSetConfig,
                      fmt::format("Found two member configurations with same host field, "
                                  "host == {}",
                                  m.host));
    }
    // The `members.{}` in this message and the next is the position in the array, not the member's
    // id.
    if (m.hidden && m.priority != 0) {
      return CmdError(kInvalidReplicaSetConfig,
                      fmt::format("priority must be 0 when hidden=true (members.{})", i));
    }
    if (m.arbiter_only && m.priority != 0) {
      return CmdError(kInvalidReplicaSetConfig,
                      fmt::format("priority must be 0 when arbiterOnly=true (members.{})", i));
    }
    any_electable = any_electable || Electable(m);
  }
  // One member with priority 0, for instance, passes every check in the loop and is rejected here.
  if (!any_electable) {
    return CmdError(kInvalidReplicaSetConfig,
                    "Replica set configuration must contain at least one electable member");
  }
  return nullptr;
}

}  // namespace

std::string_view MemberStateName(MemberState state) {
  switch (state) {
    case MemberState::kPrimary:
      return "PRIMARY";
    case MemberState::kSecondary:
      return "SECONDARY";
    case MemberState::kRecovering:
      return "RECOVERING";
    case MemberState::kArbiter:
      return "ARBITER";
    case MemberState::kUninitialized:
      return "STARTUP";
    case MemberState::kRemoved:
      return "REMOVED";
    case MemberState::kDown:
      return "DOWN";
  }
  // Reached only by a value outside the enum. With no `default` above, compilers can warn when a
  // new state is left out of the switch.
  return "UNKNOWN";
}

// Term 2 gives 7fffffff followed by 0000000000000002. The term must be big-endian: byte order then
// agrees with numeric order, which a little-endian term would break at 256.
Value ElectionId(int64_t term) {
  uint8_t bytes[12] = {0x7f, 0xff, 0xff, 0xff};
  base::StoreBE64(bytes + 4, static_cast<uint64_t>(term));
  return Value::ObjectId(std::span<const uint8_t, 12>(bytes, 12));
}

Topology::Topology(DeploymentKind kind, std::string set_name)
    : kind_(kind), set_name_(std::move(set_name)) {}

Topology::Member* Topology::Find(int id) {
  for (Member& m : members_) {
    if (m.config.id == id) return &m;
  }
  return nullptr;
}

// The cast lets both overloads share one loop; the other overload only reads, and the result is
// const again here.
const Topology::Member* Topology::Find(int id) const {
  return const_cast<Topology*>(this)->Find(id);
}

std::optional<size_t> Topology::PrimaryIndex() const {
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].state == MemberState::kPrimary) return i;
  }
  return std::nullopt;
}

// Scans once round the ring starting behind `after`, or from index 0 without it. With three
// secondaries of equal priority and `after` = 1 the order is 2, 0, so 2 wins.
std::optional<size_t> Topology::Electable(std::optional<size_t> after) const {
  std::optional<size_t> best;
  size_t n = members_.size();
  size_t start = after ? *after + 1 : 0;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    const Member& m = members_[i];
    // The last step of the ring comes back to the old primary, which may already be marked
    // secondary and must not succeed itself.
    if (after && i == *after) continue;
    if (!m.in_config || m.state != MemberState::kSecondary || !testcluster::Electable(m.config)) {
      continue;
    }
    // Strictly greater, so among equal priorities the first one met in ring order stays the
    // choice.
    if (!best || m.config.priority > members_[*best].config.priority) best = i;
  }
  return best;
}

// Demotes before promoting, which keeps at most one primary and also works when `index` is the
// current primary: it ends as primary, in a new term. Callers still have to call `Changed`.
void Topology::MakePrimary(size_t index) {
  if (std::optional<size_t> old = PrimaryIndex()) members_[*old].state = MemberState::kSecondary;
  ++term_;
  members_[index].state = MemberState::kPrimary;
}

// Call it last, with the new state in place and `mu_` held; waiters get the mutex only after the
// caller releases it, so they never see a half-made change.
void Topology::Changed() {
  ++epoch_;
  changed_.notify_all();
}

void Topology::AddMember(MemberConfig config, MemberState state) {
  base::MutexLock lock(mu_);
  if (kind_ != DeploymentKind::kReplicaSet) base::Panic("Topology::AddMember: not a replica set");
  if (Find(config.id) != nullptr) base::Panic("Topology::AddMember: member id in use");
  Member m;
  m.config = std::move(config);
  m.state = state;
  // The counter starts at 0. Setup does not call `Changed`, so adding further members leaves it
  // there.
  m.start_epoch = epoch_;
  members_.push_back(std::move(m));
}

void Topology::ElectInitialPrimary() {
  base::MutexLock lock(mu_);
  if (PrimaryIndex()) return;
  // `MakePrimary` is not used because it would raise the term to 2.
  if (std::optional<size_t> i = Electable(std::nullopt)) {
    // The first election of the set happens in term 1.
    members_[*i].state = MemberState::kPrimary;
  }
}

MemberView Topology::View(int id) const {
  base::MutexLock lock(mu_);
  MemberView v;
  v.kind = kind_;
  v.set_name = set_name_;
  v.set_version = set_version_;
  v.term = term_;
  v.counter = static_cast<int64_t>(epoch_);
  // A standalone or a router keeps the view's defaults: state primary, one data-bearing member,
  // and the raw epoch as its counter.
  if (kind_ != DeploymentKind::kReplicaSet) return v;
  v.data_bearing = 0;
  for (const Member& m : members_) {
    if (!m.in_config) continue;
    const MemberConfig& c = m.config;
    // Counted before the hidden check below, since a hidden member holds data although it is
    // listed nowhere.
    if (!c.arbiter_only) ++v.data_bearing;
    if (m.state == MemberState::kPrimary) v.primary = c.host;
    if (c.hidden) continue;
    if (c.arbiter_only) {
      v.arbiters.push_back(c.host);
    } else if (c.priority == 0) {
      v.passives.push_back(c.host);
    } else {
      v.hosts.push_back(c.host);
    }
  }
  const Member* self = Find(id);
  if (self == nullptr) {
    // A server whose member is not yet configured: it has no configuration of its own.
    v.state = MemberState::kUninitialized;
    v.counter = 0;
    return v;
  }
  v.self = self->config;
  v.state = self->state;
  v.lag_ms = self->lag_ms;
  // For example, a member restarted at epoch 7 reports 2 once the epoch is 9.
  v.counter = static_cast<int64_t>(epoch_ - self->start_epoch);
  if (self->state == MemberState::kPrimary) v.election_id = ElectionId(term_);
  return v;
}

int64_t Topology::Counter(int id) const {
  base::MutexLock lock(mu_);
  const Member* m = Find(id);
  // Without a member entry the raw epoch is the counter, which matches `View` for a standalone or
  // a router.
  return static_cast<int64_t>(m == nullptr ? epoch_ : epoch_ - m->start_epoch);
}

std::vector<MemberConfig> Topology::Config() const {
  base::MutexLock lock(mu_);
  std::vector<MemberConfig> out;
  for (const Member& m : members_) {
    if (m.in_config) out.push_back(m.config);
  }
  return out;
}

int64_t Topology::SetVersion() const {
  base::MutexLock lock(mu_);
  return set_version_;
}

std::optional<int> Topology::FindMember(std::string_view host) const {
  base::MutexLock lock(mu_);
  for (const Member& m : members_) {
    // Entries of removed members are kept, so their hosts match as well.
    if (m.config.host == host) return m.config.id;
  }
  return std::nullopt;
}

// Returns nothing about why it ended: change, deadline and stop look alike, so the caller has to
// read the state again.
void Topology::AwaitChange(int id, int64_t counter, std::chrono::steady_clock::time_point deadline,
                           const std::atomic<bool>& stop) const {
  base::MutexLock lock(mu_);
  const Member* m = Find(id);
  uint64_t base = m == nullptr ? 0 : m->start_epoch;
  // The caller's counter is already out of date, so there is something new to report and waiting
  // could miss it.
  if (static_cast<int64_t>(epoch_ - base) != counter) return;
  // Waits on the epoch rather than the counter, because a restart of this member sets its counter
  // back to 0 and could make it equal to the old value again.
  uint64_t seen = epoch_;
  changed_.wait_until(lock, deadline,
                      [&]() REQUIRES(mu_) { return epoch_ != seen || stop.load(); });
}

// Taking the mutex closes the gap between a waiter's check of `stop` and its going to sleep;
// without it the notification could fall in between and be lost.
void Topology::Wake() const {
  base::MutexLock lock(mu_);
  changed_.notify_all();
}

base::Error Topology::StepDown(int id, bool force) {
  base::MutexLock lock(mu_);
  Member* m = Find(id);
  if (m == nullptr || m->state != MemberState::kPrimary) {
    return CmdError(kNotWritablePrimary, "not primary so can't step down");
  }
  size_t index = static_cast<size_t>(m - members_.data());
  // Looked up before anything changes, so a refused step-down leaves the primary, the term and the
  // counters as they were.
  std::optional<size_t> next = Electable(index);
  if (!next && !force) {
    return CmdError(kExceededTimeLimit,
                    fmt::format("No electable secondaries caught up as of {}. Please use the "
                                "replSetStepDown command with the argument {{force: true}} to "
                                "force node to step down.",
                                base::Time::Now().FormatRFC3339()));
  }
  // Needed for the forced case: with no successor `MakePrimary` is not called, the set has no
  // primary, and the term stays the same.
  m->state = MemberState::kSecondary;
  if (next) MakePrimary(*next);
  Changed();
  return nullptr;
}

base::Error Topology::Elect(int id) {
  base::MutexLock lock(mu_);
  Member* m = Find(id);
  // Priority is not compared with that of other members, so a low-priority secondary can be
  // elected. The current primary fails the state check and gets the error too.
  if (m == nullptr || !m->in_config || m->state != MemberState::kSecondary ||
      !testcluster::Electable(m->config)) {
    return CmdError(kNotWritablePrimary,
                    fmt::format("member {} is not an electable secondary", id));
  }
  MakePrimary(static_cast<size_t>(m - members_.data()));
  Changed();
  return nullptr;
}

base::Error Topology::SetMaintenance(int id, bool enable) {
  base::MutexLock lock(mu_);
  Member* m = Find(id);
  if (m == nullptr) return CmdError(kNotWritablePrimary, "not a member of the replica set");
  if (m->state == MemberState::kPrimary) {
    return CmdError(kIllegalOperation, "primaries can't modify maintenance mode");
  }
  MemberState want = enable ? MemberState::kRecovering : MemberState::kSecondary;
  MemberState from = enable ? MemberState::kSecondary : MemberState::kRecovering;
  // Entering requires a secondary and leaving a recovering member, so repeating a request fails,
  // as does a request on an arbiter.
  if (m->state != from) {
    return CmdError(kIllegalOperation,
                    fmt::format("cannot {} maintenance mode while in state {}",
                                enable ? "enter" : "leave", MemberStateName(m->state)));
  }
  m->state = want;
  Changed();
  return nullptr;
}

// Forces a state without the checks of `Elect` and `SetMaintenance`. Only primary goes through
// `MakePrimary`, for the new term; taking the primary out of its state this way elects no
// successor.
void Topology::SetState(int id, MemberState state) {
  base::MutexLock lock(mu_);
  Member* m = Find(id);
  if (m == nullptr) return;
  if (state == MemberState::kPrimary) {
    MakePrimary(static_cast<size_t>(m - members_.data()));
  } else {
    m->state = state;
  }
  Changed();
}

// The lock is released on return, so the answer can be outdated by the time `Reconfig` runs; that
// is why `Reconfig` checks again under its own lock.
base::Error Topology::CheckReconfig(const std::vector<MemberConfig>& members,
                                    int64_t version) const {
  base::MutexLock lock(mu_);
  return CheckLocked(members, version == 0 ? set_version_ + 1 : version);
}

base::Error Topology::CheckLocked(const std::vector<MemberConfig>& members, int64_t version) const {
  // The version comes first, so an old version gives 103 even when the member list is invalid too.
  if (version <= set_version_) {
    return CmdError(kNewConfigIncompatible,
                    fmt::format("New replica set configuration version must be greater than "
                                "old, but {} is not greater than {} for replica set {}",
                                version, set_version_, set_name_));
  }
  if (base::Error err = ValidateConfig(members)) return err;
  for (const MemberConfig& c : members) {
    const Member* old = Find(c.id);
    // Only current members are tied to their host; a removed id may come back on another one.
    if (old != nullptr && old->in_config && old->config.host != c.host) {
      return CmdError(kNewConfigIncompatible, fmt::format("member _id {} cannot move from {} to {}",
                                                          c.id, old->config.host, c.host));
    }
  }
  std::optional<size_t> primary = PrimaryIndex();
  if (primary) {
    int pid = members_[*primary].config.id;
    bool kept = std::any_of(members.begin(), members.end(),
                            [&](const MemberConfig& c) { return c.id == pid; });
    if (!kept) {
      return CmdError(kNewConfigIncompatible,
                      fmt::format("The primary {} cannot remove itself from the configuration",
                                  members_[*primary].config.host));
    }
  }
  return nullptr;
}

base::Error Topology::Reconfig(std::vector<MemberConfig> members, int64_t version) {
  base::MutexLock lock(mu_);
  if (version == 0) version = set_version_ + 1;
  if (base::Error err = CheckLocked(members, version)) return err;
  // Held as an index because the `push_back` below may move the array and leave pointers into it
  // dangling.
  std::optional<size_t> primary = PrimaryIndex();
  for (Member& m : members_) {
    bool kept = std::any_of(members.begin(), members.end(),
                            [&](const MemberConfig& c) { return c.id == m.config.id; });
    if (!kept && m.in_config) {
      m.in_config = false;
      // A member that is down stays down, since its server is not running; `MarkUp` turns it into
      // a removed one later.
      if (m.state != MemberState::kDown) m.state = MemberState::kRemoved;
    }
  }
  for (MemberConfig& c : members) {
    Member* m = Find(c.id);
    if (m == nullptr) {
      Member fresh;
      fresh.state = c.arbiter_only ? MemberState::kArbiter : MemberState::kSecondary;
      fresh.start_epoch = epoch_ + 1;  // its counter is 0 once this change is made
      members_.push_back(std::move(fresh));
      m = &members_.back();
    } else if (!m->in_config) {
      m->in_config = true;
      if (m->state == MemberState::kRemoved) {
        m->state = c.arbiter_only ? MemberState::kArbiter : MemberState::kSecondary;
      }
    }
    // Moves from `c`, so it has to come after the reads of `c.id` and `c.arbiter_only`.
    m->config = std::move(c);
  }
  set_version_ = version;
  // A primary that the new configuration makes unelectable steps down.
  if (primary && !testcluster::Electable(members_[*primary].config)) {
    // `CheckLocked` made sure the primary is still configured, so only its electability can have
    // changed. If no electable member is a running secondary, the set is left without a primary.
    members_[*primary].state = MemberState::kSecondary;
    if (std::optional<size_t> next = Electable(primary)) MakePrimary(*next);
  }
  Changed();
  return nullptr;
}

void Topology::MarkDown(int id) {
  base::MutexLock lock(mu_);
  Member* m = Find(id);
  if (m == nullptr) return;
  size_t index = static_cast<size_t>(m - members_.data());
  bool was_primary = m->state == MemberState::kPrimary;
  // Set before the election: `MakePrimary` turns a member still marked primary into a secondary,
  // which would overwrite the down state.
  m->state = MemberState::kDown;
  if (was_primary) {
    if (std::optional<size_t> next = Electable(index)) MakePrimary(*next);
  }
  Changed();
}

void Topology::MarkUp(int id) {
  base::MutexLock lock(mu_);
  Member* m = Find(id);
  if (m == nullptr) return;
  if (!m->in_config) {
    m->state = MemberState::kRemoved;
  } else {
    m->state = m->config.arbiter_only ? MemberState::kArbiter : MemberState::kSecondary;
    // A returning member does not displace a primary. When there is none, the election covers all
    // members, so another one with a higher priority may win.
    if (!PrimaryIndex()) {
      if (std::optional<size_t> next = Electable(std::nullopt)) MakePrimary(*next);
    }
  }
  Changed();
  // Must follow `Changed`: taken before it, the restarted member's counter would read 1 instead of
  // 0.
  m->start_epoch = epoch_;
}

void Topology::SetLag(int id, int64_t ms) {
  base::MutexLock lock(mu_);
  // No `Changed` here, so lag neither moves counters nor wakes waiting hellos.
  if (Member* m = Find(id)) m->lag_ms = ms;
}

}  // namespace testcluster
