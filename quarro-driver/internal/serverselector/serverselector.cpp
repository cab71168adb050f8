/*
 * Narrows a candidate list by ability to take writes, by round-trip time, or by leaving out
 * servers given as deprioritized. Composite feeds each selector the list left by the one before
 * it, and Deprioritized wraps one inner selector and may ask it twice. Filter does the narrowing
 * for the others, and errors come only from nested selectors. Null selectors are refused on
 * construction, so selection calls them unchecked.
 */
#include "quarro-driver/internal/serverselector/serverselector.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/panic.h"
#include "quarro-driver/internal/serverselector/filter.h"

namespace quarro::serverselector {

using description::Server;
using description::ServerKind;
using description::ServerList;
using description::Topology;
using description::TopologyKind;
using internal_serverselector::Filter;

Composite::Composite(std::vector<SelectorPtr> selectors) : selectors_(std::move(selectors)) {
  for (const SelectorPtr& s : selectors_) {
    if (!s) base::Panic("serverselector: a Composite was given a null selector");
  }
}

bool Composite::DependsOnArgumentsOnly() const {
  for (const SelectorPtr& s : selectors_) {
    if (!s->DependsOnArgumentsOnly()) return false;
  }
  return true;
}

base::Result<ServerList> Composite::SelectServer(const Topology& topology,
                                                 const ServerList& candidates) const {
  ServerList current = candidates;
  for (const SelectorPtr& selector : selectors_) {
    // An empty list does not end the chain: later selectors still run on it.
    base::Result<ServerList> next = selector->SelectServer(topology, current);
    if (!next) return base::Unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

base::Result<ServerList> Write::SelectServer(const Topology& topology,
                                             const ServerList& candidates) const {
  // The kind check precedes the filter because in these topologies even a secondary is kept for
  // writes.
  if (topology.Kind == TopologyKind::Single || topology.Kind == TopologyKind::LoadBalanced) {
    return candidates;
  }
  return Filter(candidates, [](const Server& s) {
    return s.Kind == ServerKind::Standalone || s.Kind == ServerKind::RSPrimary ||
           s.Kind == ServerKind::Quarros;
  });
}

base::Result<ServerList> Latency::SelectServer(const Topology& topology,
                                               const ServerList& candidates) const {
  // Returning here for a negative window is also what keeps max() - latency_ below from
  // overflowing.
  if (latency_ < base::Duration(0) || topology.Kind == TopologyKind::LoadBalanced ||
      candidates.size() < 2) {
    return candidates;
  }
  std::optional<base::Duration> fastest;
  for (const Server& s : candidates) {
    if (s.AverageRTTSet && (!fastest || s.AverageRTT < *fastest)) fastest = s.AverageRTT;
  }
  if (!fastest) return candidates;
  // fastest + latency_, clamped: latency_ is not negative, so only the upper end can overflow.
  const base::Duration bound =
      *fastest > base::Duration::max() - latency_ ? base::Duration::max() : *fastest + latency_;
  // With a fastest time of 10ms and a 15ms window, bound is 25ms: 25ms stays and 25.1ms goes.
  return Filter(candidates,
                [bound](const Server& s) { return s.AverageRTTSet && s.AverageRTT <= bound; });
}

Deprioritized::Deprioritized(ServerList deprioritized, SelectorPtr inner)
    : deprioritized_servers_(std::move(deprioritized)), inner_selector_(std::move(inner)) {
  if (!inner_selector_) base::Panic("serverselector: Deprioritized needs an inner selector");
}

base::Result<ServerList> Deprioritized::SelectServer(const Topology& topology,
                                                     const ServerList& candidates) const {
  if (deprioritized_servers_.empty()) return inner_selector_->SelectServer(topology, candidates);
  const ServerList allowed = Filter(candidates, [this](const Server& s) {
    return std::none_of(deprioritized_servers_.begin(), deprioritized_servers_.end(),
                        [&](const Server& d) { return d.Addr.Raw() == s.Addr.Raw(); });
  });
  // With every candidate deprioritized the first try is skipped, and the inner selector runs once,
  // on the full list.
  if (!allowed.empty()) {
    base::Result<ServerList> picked = inner_selector_->SelectServer(topology, allowed);
    // An error ends the selection here, as does a non-empty list; only an empty list leads to the
    // second run, in which deprioritized servers may be picked.
    if (!picked || !picked->empty()) return picked;
  }
  return inner_selector_->SelectServer(topology, candidates);
}

std::shared_ptr<const Deprioritized> NewDeprioritized(ServerList deprioritized, SelectorPtr inner) {
  return std::make_shared<const Deprioritized>(std::move(deprioritized), std::move(inner));
}

}  // namespace quarro::serverselector
