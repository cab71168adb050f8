// Test-only: short builders of server descriptions and candidate lists for the selector tests,
// and the addresses of a result, so a table row reads like the servers it stands for.

#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "quarro-driver/driver/description/topology.h"

namespace quarro::serverselector::testing {

using description::Server;
using description::ServerKind;
using description::ServerList;

// A server of kind `kind` at addr (with a wire range of 0..21), changed by `more` if given.
inline Server Srv(std::string addr, ServerKind kind, std::function<void(Server&)> more = {}) {
  Server s = description::NewDefaultServer(address::Address(std::move(addr)));
  s.Kind = kind;
  s.WireVersion = description::VersionRange{0, 21};
  if (more) more(s);
  return s;
}

inline ServerList List(std::vector<Server> servers) { return servers; }

inline std::vector<std::string> Addrs(const ServerList& list) {
  std::vector<std::string> out;
  for (const Server& s : list) out.push_back(s.Addr.Raw());
  return out;
}

inline description::Topology Topo(description::TopologyKind kind, ServerList servers = {}) {
  description::Topology t;
  t.Kind = kind;
  t.Servers = std::move(servers);
  return t;
}

}  // namespace quarro::serverselector::testing
