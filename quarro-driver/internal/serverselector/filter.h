// The one way the selectors narrow a candidate list: nothing is copied when every candidate is
// kept, and otherwise the kept descriptions are copied once into a list of exactly their number.
// Not part of this library's interface. A pure function; callable from any thread.

#pragma once

#include <cstddef>
#include <vector>

#include "quarro-driver/driver/description/topology.h"

namespace quarro::serverselector::internal_serverselector {

// The candidates for which keep(server) holds, in order: the candidate list itself when all are
// kept. keep is called twice per candidate (once to count, once to copy) and must give the same
// answer both times.
template <class Keep>
description::ServerList Filter(const description::ServerList& candidates, const Keep& keep) {
  size_t kept = 0;
  for (const description::Server& s : candidates) {
    if (keep(s)) ++kept;
  }
  if (kept == candidates.size()) return candidates;
  if (kept == 0) return description::ServerList();
  std::vector<description::Server> out;
  out.reserve(kept);
  for (const description::Server& s : candidates) {
    if (keep(s)) out.push_back(s);
  }
  return out;
}

// The candidates of one server kind, in order.
inline description::ServerList OfKind(const description::ServerList& candidates,
                                      description::ServerKind kind) {
  return Filter(candidates, [kind](const description::Server& s) { return s.Kind == kind; });
}

}  // namespace quarro::serverselector::internal_serverselector
