// ReadPref: the server selector of a read preference. In a replica set it applies the mode, the
// tag sets and the maximum staleness; in a sharded cluster it keeps the routers (which apply the
// preference themselves); a single or load-balanced topology keeps every candidate.
//
//   serverselector::ReadPref select(readpref::Primary());
//
// Immutable; any number of threads may use one at once.

#pragma once

#include <memory>

#include "base/error.h"
#include "quarro-driver/driver/description/server_selector.h"
#include "quarro-driver/driver/description/topology.h"
#include "quarro-driver/quarro/readpref/readpref.h"

namespace quarro::serverselector {

class ReadPref final : public description::ServerSelector {
 public:
  // is_output_aggregate: the operation is an aggregation that writes its output, which servers of
  // maximum wire version below 13 run only on a primary.
  // REQUIRES: read_pref is not null.
  explicit ReadPref(std::shared_ptr<const readpref::ReadPref> read_pref,
                    bool is_output_aggregate = false);

  // Errors (replica sets only): "max staleness (%s) must be greater than or equal to 90s",
  // "max staleness (%s) must be greater than or equal to the heartbeat interval (%s) plus idle
  // write period (%s)" (the first server's heartbeat interval and 10s), "unsupported mode: %d".
  [[nodiscard]] base::Result<description::ServerList> SelectServer(
      const description::Topology& topology,
      const description::ServerList& candidates) const override;
  bool DependsOnArgumentsOnly() const override { return true; }

 private:
  [[nodiscard]] base::Result<description::ServerList> SelectForReplicaSet(
      const description::Topology& topology, const description::ServerList& candidates) const;
  description::ServerList EligibleSecondaries(const description::ServerList& candidates) const;
  description::ServerList FilterByTagSets(const description::ServerList& candidates) const;

  std::shared_ptr<const readpref::ReadPref> read_pref_;
  bool is_output_aggregate_;
};

}  // namespace quarro::serverselector
