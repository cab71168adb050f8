/*
 * Folds one server description at a time into the topology description. apply() picks the session
 * timeout, copies the current list into servers_, has runHandler() change that copy along with the
 * topology's kind and set name, moves the copy back and then checks the wire versions of the
 * result. The handlers and their helpers work on servers_, which is filled only while an apply
 * runs, so they are of no use outside one. Reported primaries must also pass transferEVTuple(),
 * which holds them against the greatest election id and set version accepted so far.
 */
#include "quarro-driver/driver/topology/fsm.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_set>

namespace quarro::topology {
namespace {

using description::ServerKind;
using description::TopologyKind;

// The server kinds that hold data: their session timeouts decide the deployment's.
bool isServerDataBearing(ServerKind kind) {
  return kind == ServerKind::Standalone || kind == ServerKind::RSPrimary ||
         kind == ServerKind::RSSecondary || kind == ServerKind::Quarros;
}

// A three-way comparison that also orders absence: 0 when both are absent or equal, 2 when only a
// is present, -2 when only b is, else 1 or -1 as a is greater or smaller.
int compareTimeouts(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  if (a == b) return 0;
  if (!b) return 2;
  if (!a) return -2;
  return *a > *b ? 1 : -1;
}

// The blank description of addr carrying message as its error.
description::Server blankWithError(const address::Address& addr, std::string message) {
  description::Server blank = description::NewDefaultServer(addr);
  blank.LastError = base::New(std::move(message));
  return blank;
}

// Servers from wire version 17 on order primaries by election id first, then set version.
constexpr int32_t kElectionIdFirstWireVersion = 17;

bool ordersByElectionIdFirst(const description::Server& s) {
  return s.WireVersion && s.WireVersion->Max >= kElectionIdFirstWireVersion;
}

}  // namespace

std::pair<description::Topology, description::Server> fsm::apply(const description::Server& s) {
  // Comes first because it reads Topology as the previous apply left it, both the old timeout and
  // the old list.
  std::optional<int64_t> timeout = selectFSMSessionTimeout(s);
  servers_.assign(Topology.Servers.begin(), Topology.Servers.end());
  Topology.SessionTimeoutMinutes = timeout;
  Topology.CompatibilityErr = nullptr;

  if (!findServer(s.Addr).second) {
    Topology.Servers = std::move(servers_);
    // A moved-from vector is valid but its contents are unspecified; clearing it makes the working
    // list reliably empty between applies.
    servers_.clear();
    return {Topology, s};
  }

  description::Server reported = runHandler(s);
  Topology.Servers = std::move(servers_);
  servers_.clear();

  for (const description::Server& entry : Topology.Servers) {
    // Entries without a range have nothing to compare and pass. The first listed server out of
    // range ends the check, so its error is the one reported when several are.
    if (!entry.WireVersion) continue;
    base::Error err;
    if (entry.WireVersion->Max < SupportedWireVersions.Min) {
      err = base::New(fmt::format(
          "server at {} reports wire version {}, but this version of the driver requires at "
          "least {} (QuarroDB {})",
          entry.Addr.String(), entry.WireVersion->Max, SupportedWireVersions.Min,
          MinSupportedQuarroDBVersion));
    } else if (entry.WireVersion->Min > SupportedWireVersions.Max) {
      err = base::New(fmt::format(
          "server at {} requires wire version {}, but this version of the driver only supports up "
          "to {}",
          entry.Addr.String(), entry.WireVersion->Min, SupportedWireVersions.Max));
    }
    if (err) {
      compatible.store(false);
      compatibilityErr = err;
      Topology.CompatibilityErr = err;
      return {Topology, s};
    }
  }
  compatible.store(true);
  compatibilityErr = nullptr;
  return {Topology, reported};
}

std::optional<int64_t> fsm::selectFSMSessionTimeout(const description::Server& s) const {
  const std::optional<int64_t>& old = Topology.SessionTimeoutMinutes;
  if (isServerDataBearing(s.Kind)) {
    // With an old value of 30, a report of 20 compares as 1 and becomes the new value, an absent
    // one compares as 2 and makes the result absent, and 40 compares as -1 and leaves 30.
    const int c = compareTimeouts(old, s.SessionTimeoutMinutes);
    if (c == 1 || c == 2) return s.SessionTimeoutMinutes;
  }
  if (old) return old;
  // An absent timeout counts as the smallest: one data-bearing server without sessions makes the
  // deployment report none.
  std::optional<int64_t> running = s.SessionTimeoutMinutes;
  // Reached only when the old value is absent. Above 0 means the entry's timeout is smaller or
  // missing; once running is absent, the comparison yields 0 or -2, so no later entry can bring a
  // value back.
  for (const description::Server& entry : Topology.Servers) {
    if (isServerDataBearing(entry.Kind) &&
        compareTimeouts(running, entry.SessionTimeoutMinutes) > 0) {
      running = entry.SessionTimeoutMinutes;
    }
  }
  return running;
}

// Chooses the transition by the topology's kind first and the server's kind second. A pairing
// without a branch leaves list and kind as they are. The return value is s, except where a single
// topology stores a blank instead.
description::Server fsm::runHandler(const description::Server& s) {
  // Primaries and ghosts are left out because the branches below treat them separately.
  const bool member = s.Kind == ServerKind::RSMember || s.Kind == ServerKind::RSSecondary ||
                      s.Kind == ServerKind::RSArbiter;
  switch (Topology.Kind) {
    case TopologyKind::Unknown:
      if (s.Kind == ServerKind::Unknown || s.Kind == ServerKind::RSGhost) {
        replaceServer(s);
      } else if (s.Kind == ServerKind::Standalone) {
        updateUnknownWithStandalone(s);
      } else if (s.Kind == ServerKind::Quarros) {
        setKind(TopologyKind::Sharded);
        replaceServer(s);
      } else if (member) {
        setKind(TopologyKind::ReplicaSetNoPrimary);
        updateRSWithoutPrimary(s);
      } else if (s.Kind == ServerKind::RSPrimary) {
        // No setKind() is needed first: each path through updateRSFromPrimary() runs
        // checkIfHasPrimary(), which settles the kind.
        updateRSFromPrimary(s);
      }
      return s;

    case TopologyKind::Single:
      if (s.Kind == ServerKind::Unknown) {
        replaceServer(s);
      } else if (s.Kind == ServerKind::Standalone || s.Kind == ServerKind::Quarros) {
        // A standalone or router belongs to no replica set, so it cannot satisfy a configured set
        // name. Removing it can leave the list empty.
        if (!Topology.SetName.empty()) {
          removeServerByAddr(s.Addr);
        } else {
          replaceServer(s);
        }
      } else if (member || s.Kind == ServerKind::RSGhost || s.Kind == ServerKind::RSPrimary) {
        // A member of another set than the one configured is known only by its address.
        if (!Topology.SetName.empty() && Topology.SetName != s.SetName) {
          description::Server blank = description::NewDefaultServer(s.Addr);
          replaceServer(blank);
          return blank;
        }
        replaceServer(s);
      }
      return s;

    case TopologyKind::ReplicaSetNoPrimary:
      if (s.Kind == ServerKind::Unknown || s.Kind == ServerKind::RSGhost) {
        replaceServer(s);
      } else if (s.Kind == ServerKind::Standalone || s.Kind == ServerKind::Quarros) {
        removeServerByAddr(s.Addr);
      } else if (member) {
        updateRSWithoutPrimary(s);
      } else if (s.Kind == ServerKind::RSPrimary) {
        updateRSFromPrimary(s);
      }
      return s;

    case TopologyKind::ReplicaSetWithPrimary:
      if (s.Kind == ServerKind::Unknown || s.Kind == ServerKind::RSGhost) {
        replaceServer(s);
        // The server just replaced may have been the primary, so the kind has to be worked out
        // again from the list.
        checkIfHasPrimary();
      } else if (s.Kind == ServerKind::Standalone || s.Kind == ServerKind::Quarros) {
        removeServerByAddr(s.Addr);
        checkIfHasPrimary();
      } else if (member) {
        updateRSWithPrimaryFromMember(s);
      } else if (s.Kind == ServerKind::RSPrimary) {
        updateRSFromPrimary(s);
      }
      return s;

    case TopologyKind::Sharded:
      if (s.Kind == ServerKind::Unknown || s.Kind == ServerKind::Quarros) {
        replaceServer(s);
      } else if (member || s.Kind == ServerKind::RSGhost || s.Kind == ServerKind::Standalone ||
                 s.Kind == ServerKind::RSPrimary) {
        removeServerByAddr(s.Addr);
      }
      return s;

    default:  // load-balanced and kinds without a handler: nothing changes
      return s;
  }
}

// Only the argument is put in canonical form; entries are compared by their raw text. An address
// given as "A" therefore finds an entry "a:27017". The index means nothing when the flag is false.
std::pair<size_t, bool> fsm::findServer(const address::Address& addr) const {
  const std::string canonical = addr.String();
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i].Addr.Raw() == canonical) return {i, true};
  }
  return {0, false};
}

// Does nothing for an address that is not listed. The entry takes over the address of s too,
// spelling included.
void fsm::replaceServer(const description::Server& s) {
  if (auto [i, found] = findServer(s.Addr); found) servers_[i] = s;
}

void fsm::removeServerByAddr(const address::Address& addr) {
  if (auto [i, found] = findServer(addr); found) removeServer(i);
}

std::pair<size_t, bool> fsm::findPrimary() const {
  for (size_t i = 0; i < servers_.size(); ++i) {
    if (servers_[i].Kind == ServerKind::RSPrimary) return {i, true};
  }
  return {0, false};
}

void fsm::checkIfHasPrimary() {
  setKind(findPrimary().second ? TopologyKind::ReplicaSetWithPrimary
                               : TopologyKind::ReplicaSetNoPrimary);
}

void fsm::addServer(const address::Address& addr) {
  // Stored in canonical form, because findServer() compares canonical text with the raw text of
  // the entry.
  servers_.push_back(description::NewDefaultServer(address::Address(addr.String())));
}

void fsm::setServer(size_t i, description::Server s) { servers_[i] = std::move(s); }

// Later entries move down by one, so indices found before this call no longer hold.
void fsm::removeServer(size_t i) { servers_.erase(servers_.begin() + static_cast<ptrdiff_t>(i)); }

void fsm::addMissingMembers(const description::Server& s) {
  // The texts present so far, so that a long member list costs one pass.
  std::unordered_set<std::string> present;
  present.reserve(servers_.size() + s.Members.size());
  for (const description::Server& entry : servers_) present.insert(entry.Addr.Raw());
  for (const address::Address& m : s.Members) {
    // insert() reports true only for a text not seen yet, so a member named twice is added once.
    if (present.insert(m.String()).second) addServer(m);
  }
}

// From wire version 17 the set version counts only between equal ids: against maxima of id 2 and
// version 5, a primary with id 1 and version 9 is stale. Below 17 a lower value in either is
// enough: against id 2 and version 3, id 3 with version 2 is stale.
bool fsm::hasStalePrimary(const description::Server& s) const {
  const auto cmp = s.ElectionID <=> maxElectionID;  // byte by byte, unsigned
  if (ordersByElectionIdFirst(s)) {
    return cmp < 0 || (cmp == 0 && s.SetVersion < maxSetVersion);
  }
  return cmp < 0 || s.SetVersion < maxSetVersion;
}

// Returns whether s is accepted as primary. On false the list and kind are already settled and the
// caller must stop there.
bool fsm::transferEVTuple(const description::Server& s) {
  const bool stale = hasStalePrimary(s);
  if (ordersByElectionIdFirst(s)) {
    if (stale) {
      checkIfHasPrimary();
      return false;
    }
    // Both are overwritten together, so the set version may go down: id 1 with version 5 followed
    // by id 2 with version 2 leaves 2 and 2.
    maxElectionID = s.ElectionID;
    maxSetVersion = s.SetVersion;
    return true;
  }
  // The pair is judged only if both halves are set. Otherwise the primary is accepted, the
  // greatest id stays, and the set version can only rise.
  if (s.SetVersion != 0 && s.ElectionID != description::ObjectID{}) {
    if (stale) {
      replaceServer(
          blankWithError(s.Addr, "was a primary, but its set version or election id is stale"));
      checkIfHasPrimary();
      return false;
    }
    maxElectionID = s.ElectionID;
  }
  if (s.SetVersion > maxSetVersion) maxSetVersion = s.SetVersion;
  return true;
}

void fsm::updateRSFromPrimary(const description::Server& s) {
  if (Topology.SetName.empty()) {
    Topology.SetName = s.SetName;
  } else if (Topology.SetName != s.SetName) {
    removeServerByAddr(s.Addr);
    checkIfHasPrimary();
    return;
  }
  if (!transferEVTuple(s)) return;

  // The old primary is blanked before s is stored; the other way round, the search could find s
  // itself and blank it. If the same server reports again, its blank is overwritten at once.
  if (auto [i, found] = findPrimary(); found) {
    setServer(i,
              blankWithError(servers_[i].Addr, "was a primary, but a new primary was discovered"));
  }
  replaceServer(s);

  // The new primary's member list is the set: entries it does not name (as exact texts) go.
  std::unordered_set<std::string_view> members;
  members.reserve(s.Members.size());
  for (const address::Address& m : s.Members) members.insert(m.Raw());
  std::erase_if(servers_, [&](const description::Server& entry) {
    return !members.contains(entry.Addr.Raw());
  });

  addMissingMembers(s);
  // Looks at the list instead of assuming a primary, since a primary missing from its own member
  // list was just dropped.
  checkIfHasPrimary();
}

// While a primary is known, a member's own list is not used to add servers. A member that gives
// another set name, or calls itself by another address than the one it was reached at, is removed.
void fsm::updateRSWithPrimaryFromMember(const description::Server& s) {
  if (Topology.SetName != s.SetName || s.Addr.Raw() != s.CanonicalAddr.Raw()) {
    removeServerByAddr(s.Addr);
    checkIfHasPrimary();
    return;
  }
  replaceServer(s);
  if (!findPrimary().second) setKind(TopologyKind::ReplicaSetNoPrimary);
}

void fsm::updateRSWithoutPrimary(const description::Server& s) {
  if (Topology.SetName.empty()) {
    Topology.SetName = s.SetName;
  } else if (Topology.SetName != s.SetName) {
    removeServerByAddr(s.Addr);
    return;
  }
  // Must precede the address check, so that a server reached under another name still contributes
  // its members: a:1 calling itself a.example:1 and naming b:1 leaves only b:1.
  addMissingMembers(s);
  if (s.Addr.Raw() != s.CanonicalAddr.Raw()) {
    removeServerByAddr(s.Addr);
    return;
  }
  replaceServer(s);
}

void fsm::updateUnknownWithStandalone(const description::Server& s) {
  // With several servers listed, a standalone cannot be the whole deployment; it is dropped and
  // the kind stays Unknown.
  if (servers_.size() > 1) {
    removeServerByAddr(s.Addr);
    return;
  }
  setKind(TopologyKind::Single);
  replaceServer(s);
}

}  // namespace quarro::topology
