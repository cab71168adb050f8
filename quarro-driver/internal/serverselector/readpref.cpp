/*
 * Narrows a list of candidate servers to those that a read preference allows. SelectServer
 * branches on the topology kind, and only replica sets go on to SelectForReplicaSet, which
 * validates the staleness limit, then handles output aggregates, then applies the mode.
 * Secondaries pass through EligibleSecondaries before FilterByTagSets, so a tag set is matched
 * only against servers that are fresh enough. An empty list is an ordinary result meaning that no
 * candidate fits; errors are kept for preferences that cannot be honoured.
 */
#include "quarro-driver/internal/serverselector/readpref.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/panic.h"
#include "quarro-driver/internal/serverselector/filter.h"

namespace quarro::serverselector {
namespace {

using description::Server;
using description::ServerKind;
using description::ServerList;
using description::Topology;
using description::TopologyKind;
using internal_serverselector::Filter;
using internal_serverselector::OfKind;

// Holds sums and differences of 64-bit nanosecond counts without overflow.
__extension__ typedef __int128 Int128;

constexpr base::Duration kMinMaxStaleness = std::chrono::seconds(90);
// How often an idle primary writes, so that a secondary's lag can be told from its last write.
constexpr base::Duration kIdleWritePeriod = std::chrono::seconds(10);
// Servers below this maximum wire version run an aggregation that writes only on a primary.
constexpr int32_t kOutputAggregateOnSecondariesWireVersion = 13;

ServerList Primaries(const ServerList& candidates) {
  return OfKind(candidates, ServerKind::RSPrimary);
}

// a then b; either one itself when the other is empty.
ServerList Concat(const ServerList& a, const ServerList& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  std::vector<Server> out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// t - u in nanoseconds (saturated as Time::Sub saturates), widened so that the sums below cannot
// wrap.
Int128 Since(base::Time t, base::Time u) { return t.Sub(u).count(); }

}  // namespace

ReadPref::ReadPref(std::shared_ptr<const readpref::ReadPref> read_pref, bool is_output_aggregate)
    : read_pref_(std::move(read_pref)), is_output_aggregate_(is_output_aggregate) {
  // Tests the member, since the parameter has been moved from by now.
  if (!read_pref_) base::Panic("serverselector: ReadPref needs a read preference");
}

base::Result<ServerList> ReadPref::SelectServer(const Topology& topology,
                                                const ServerList& candidates) const {
  switch (topology.Kind) {
    case TopologyKind::Single:
    case TopologyKind::LoadBalanced:
      // Mode, tags and staleness play no part for these two kinds, nor for a sharded topology
      // below.
      return candidates;
    case TopologyKind::ReplicaSetNoPrimary:
    case TopologyKind::ReplicaSetWithPrimary:
      return SelectForReplicaSet(topology, candidates);
    case TopologyKind::Sharded:
      return OfKind(candidates, ServerKind::Quarros);
    default:
      return ServerList();
  }
}

base::Result<ServerList> ReadPref::SelectForReplicaSet(const Topology& topology,
                                                       const ServerList& candidates) const {
  const auto [max_staleness, staleness_set] = read_pref_->MaxStaleness();
  // This runs before the mode is looked at, so a limit that is too small fails even for
  // PrimaryMode.
  if (staleness_set) {
    if (max_staleness < kMinMaxStaleness) {
      return base::Unexpected(
          base::New(fmt::format("max staleness ({}) must be greater than or equal to 90s",
                                base::FormatDuration(max_staleness))));
    }
    if (!topology.Servers.empty()) {
      const base::Duration heartbeat = (*topology.Servers)[0].HeartbeatInterval;
      // Matters once the heartbeat exceeds 80s, as the limit is already at least 90s: with a
      // heartbeat of 85s, a limit of 90s is below 95s and is refused. The first server's interval
      // stands for the whole topology.
      if (static_cast<Int128>(max_staleness.count()) <
          static_cast<Int128>(heartbeat.count()) + kIdleWritePeriod.count()) {
        return base::Unexpected(base::New(fmt::format(
            "max staleness ({}) must be greater than or equal to the heartbeat interval ({}) plus "
            "idle write period ({})",
            base::FormatDuration(max_staleness), base::FormatDuration(heartbeat),
            base::FormatDuration(kIdleWritePeriod))));
      }
    }
  }

  if (is_output_aggregate_) {
    // One old candidate of any kind is enough to send the aggregate to the primary, whatever the
    // mode and tags say. Without a primary among the candidates the result is then empty.
    for (const Server& s : candidates) {
      // A candidate whose range is unknown is treated as one too old to run it elsewhere.
      if (!s.WireVersion || s.WireVersion->Max < kOutputAggregateOnSecondariesWireVersion) {
        return Primaries(candidates);
      }
    }
  }

  switch (read_pref_->Mode()) {
    case readpref::PrimaryMode:
      return Primaries(candidates);
    case readpref::PrimaryPreferredMode: {
      ServerList primaries = Primaries(candidates);
      if (!primaries.empty()) return primaries;
      // Tags and staleness limit only the fallback; a primary is returned without either check.
      return FilterByTagSets(EligibleSecondaries(candidates));
    }
    case readpref::SecondaryMode:
      return FilterByTagSets(EligibleSecondaries(candidates));
    case readpref::SecondaryPreferredMode: {
      ServerList secondaries = FilterByTagSets(EligibleSecondaries(candidates));
      if (!secondaries.empty()) return secondaries;
      return Primaries(candidates);
    }
    case readpref::NearestMode:
      // The one mode in which the primary has to match the tag sets too. Staleness still applies
      // to secondaries alone.
      return FilterByTagSets(Concat(Primaries(candidates), EligibleSecondaries(candidates)));
    default:
      return base::Unexpected(
          base::New(fmt::format("unsupported mode: {}", static_cast<int>(read_pref_->Mode()))));
  }
}

ServerList ReadPref::EligibleSecondaries(const ServerList& candidates) const {
  ServerList secondaries = OfKind(candidates, ServerKind::RSSecondary);
  const auto [max_staleness, staleness_set] = read_pref_->MaxStaleness();
  // The code below reads the first secondary, so an empty list has to leave here.
  if (secondaries.empty() || !staleness_set) return secondaries;

  const Int128 limit = max_staleness.count();
  for (const Server& p : candidates) {
    if (p.Kind != ServerKind::RSPrimary) continue;
    // The primary's own lag between its last write and its last check is the baseline.
    const Int128 primary_lag = Since(p.LastUpdateTime, p.LastWriteTime);
    // Returning inside the loop means the first primary found sets the baseline. With a secondary
    // lag of 100s, a primary lag of 20s and a heartbeat of 10s, the estimate is 90s, which a limit
    // of 90s still admits.
    return Filter(secondaries, [&](const Server& s) {
      return Since(s.LastUpdateTime, s.LastWriteTime) - primary_lag + s.HeartbeatInterval.count() <=
             limit;
    });
  }
  // With no primary to compare against, the most recent write among the secondaries is the
  // reference. A secondary whose last write is 85s behind it, with a 10s heartbeat, counts as 95s
  // stale and is dropped at a limit of 90s.
  base::Time latest = (*secondaries)[0].LastWriteTime;
  for (const Server& s : secondaries) {
    if (s.LastWriteTime > latest) latest = s.LastWriteTime;
  }
  return Filter(secondaries, [&](const Server& s) {
    return Since(latest, s.LastWriteTime) + s.HeartbeatInterval.count() <= limit;
  });
}

// Sets are tried in order and the first one with a match decides; matches of later sets are not
// added. An empty set placed last therefore acts as a fallback to any candidate, while without one
// the result can be empty.
ServerList ReadPref::FilterByTagSets(const ServerList& candidates) const {
  const std::vector<tag::Set>& sets = read_pref_->TagSets();
  if (sets.empty()) return candidates;
  for (const tag::Set& set : sets) {
    if (set.empty()) return candidates;  // matches every candidate
    ServerList matched =
        Filter(candidates, [&](const Server& s) { return s.Tags->ContainsAll(set.Tags()); });
    if (!matched.empty()) return matched;
  }
  return ServerList();
}

}  // namespace quarro::serverselector
