// The server selectors that do not read a read preference: Composite (a chain), Write (servers
// that take writes), Latency (the latency window) and Deprioritized (prefers the servers that did
// not fail earlier attempts). ReadPref is in readpref.h.
//
//   reads:  Composite({ReadPref(rp), Latency(15ms)})
//   writes: Composite({Write(), Latency(15ms)})
//
// Selectors are immutable values; any number of threads may use one at once. Each keeps the
// candidates' order and returns the candidate list itself when it filters nothing out.

#pragma once

#include <memory>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/driver/description/server_selector.h"
#include "quarro-driver/driver/description/topology.h"

namespace quarro::serverselector {

using SelectorPtr = std::shared_ptr<const description::ServerSelector>;

// Runs each selector on the previous one's result (the first on the candidates) and returns the
// last result; the first error ends the chain with that error. No selectors: the candidates.
class Composite final : public description::ServerSelector {
 public:
  // REQUIRES: no selector is null.
  explicit Composite(std::vector<SelectorPtr> selectors);

  [[nodiscard]] base::Result<description::ServerList> SelectServer(
      const description::Topology& topology,
      const description::ServerList& candidates) const override;
  // When every selector of the chain does.
  bool DependsOnArgumentsOnly() const override;

 private:
  std::vector<SelectorPtr> selectors_;
};

// The candidates that take writes (standalones, primaries, routers); every candidate in a single
// or load-balanced topology.
class Write final : public description::ServerSelector {
 public:
  [[nodiscard]] base::Result<description::ServerList> SelectServer(
      const description::Topology& topology,
      const description::ServerList& candidates) const override;
  bool DependsOnArgumentsOnly() const override { return true; }
};

// The candidates whose average round-trip time is at most the smallest measured one plus the
// window (inclusive). Once any candidate has a measurement, the unmeasured ones drop out. Keeps
// everything for a negative window, a load-balanced topology, fewer than two candidates, or when
// none has a measurement.
class Latency final : public description::ServerSelector {
 public:
  explicit Latency(base::Duration latency) : latency_(latency) {}

  [[nodiscard]] base::Result<description::ServerList> SelectServer(
      const description::Topology& topology,
      const description::ServerList& candidates) const override;
  bool DependsOnArgumentsOnly() const override { return true; }

 private:
  base::Duration latency_;
};

// Runs the inner selector on the candidates whose Addr text (compared exactly, not in canonical
// form) is not among the deprioritized servers'. When that leaves no candidate, or the inner
// selector finds none among them, the inner selector runs on every candidate. An inner error on
// the remaining candidates is returned at once.
class Deprioritized final : public description::ServerSelector {
 public:
  // REQUIRES: inner is not null.
  Deprioritized(description::ServerList deprioritized, SelectorPtr inner);

  [[nodiscard]] base::Result<description::ServerList> SelectServer(
      const description::Topology& topology,
      const description::ServerList& candidates) const override;

 private:
  description::ServerList deprioritized_servers_;
  SelectorPtr inner_selector_;
};

// The servers that failed earlier attempts of an operation around that operation's selector.
// REQUIRES: inner is not null.
std::shared_ptr<const Deprioritized> NewDeprioritized(description::ServerList deprioritized,
                                                      SelectorPtr inner);

}  // namespace quarro::serverselector
