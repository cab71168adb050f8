// fsm: the discovery state machine. It holds the topology description the client believes in and
// changes it one server description at a time: the topology kind, the replica set's name and
// member list, which primary is current (by election id and set version), the deployment's
// session timeout, and whether every server speaks a supported wire-version range.
//
//   fsm machine;                       // then seed Topology: one blank description per seed
//   auto [topology, reported] = machine.apply(new_description);
//
// Not safe for concurrent use: the topology calls it under its servers lock. `compatible` alone
// may be read from any thread. Every apply builds a new server list, so a list handed out earlier
// is never modified.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/topology.h"
#include "quarro-driver/driver/description/version.h"
#include "quarro-driver/quarro/address/address.h"

namespace quarro::topology {

// The wire-version range this client speaks, both ends inclusive.
inline constexpr description::VersionRange SupportedWireVersions{description::MinWireVersion,
                                                                 description::MaxWireVersion};
// The server release that speaks wire version MinWireVersion.
inline constexpr std::string_view MinSupportedQuarroDBVersion = "4.2";

class fsm {
 public:
  fsm() = default;
  fsm(const fsm&) = delete;
  fsm& operator=(const fsm&) = delete;

  // Folds s, the new description of one server, into the topology. Returns the new topology
  // description (with its own server list) and the description the reporting server is to keep:
  // s itself, or the blank description a single-server topology stores for a member of another
  // set. An address the machine does not list changes nothing but the session timeout.
  std::pair<description::Topology, description::Server> apply(const description::Server& s);

  // The topology as the last apply left it (or as seeded). Seeding sets Servers, SetName and Kind
  // before the first apply.
  description::Topology Topology;
  // The greatest election id and set version accepted from a primary.
  description::ObjectID maxElectionID{};
  uint32_t maxSetVersion = 0;
  // False after an apply that found a server outside SupportedWireVersions.
  std::atomic<bool> compatible{true};
  // The incompatibility error of the last apply (the same as Topology.CompatibilityErr).
  base::Error compatibilityErr;

 private:
  // The list an apply works on; moved into Topology.Servers when the apply ends.
  using List = std::vector<description::Server>;

  std::optional<int64_t> selectFSMSessionTimeout(const description::Server& s) const;
  // What the handler of the topology's kind reports for s.
  description::Server runHandler(const description::Server& s);

  std::pair<size_t, bool> findServer(const address::Address& addr) const;
  void replaceServer(const description::Server& s);
  void removeServerByAddr(const address::Address& addr);
  std::pair<size_t, bool> findPrimary() const;
  void checkIfHasPrimary();
  void addServer(const address::Address& addr);
  void setServer(size_t i, description::Server s);
  void removeServer(size_t i);
  void setKind(description::TopologyKind kind) { Topology.Kind = kind; }
  // Adds a blank entry for each member the list does not hold yet, in member order.
  void addMissingMembers(const description::Server& s);

  bool hasStalePrimary(const description::Server& s) const;
  bool transferEVTuple(const description::Server& s);
  void updateRSFromPrimary(const description::Server& s);
  void updateRSWithPrimaryFromMember(const description::Server& s);
  void updateRSWithoutPrimary(const description::Server& s);
  void updateUnknownWithStandalone(const description::Server& s);

  // The working list of the current apply.
  List servers_;
};

}  // namespace quarro::topology
