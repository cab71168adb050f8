// ServerSelector: narrows a list of candidate servers to those suitable for one operation. The
// implementations live in quarro-driver/internal/serverselector/. Selectors are immutable and may
// be used by any number of threads at once.

#pragma once

#include "base/error.h"
#include "quarro-driver/driver/description/topology.h"

namespace quarro::description {

class ServerSelector {
 public:
  virtual ~ServerSelector() = default;

  // The suitable servers among candidates, in candidate order (possibly none, which is not an
  // error). A selector that filters nothing out returns the candidate list itself.
  [[nodiscard]] virtual base::Result<ServerList> SelectServer(
      const Topology& topology, const ServerList& candidates) const = 0;
  // True when SelectServer reads nothing but its arguments (and this selector, which never
  // changes), so that its result for one stored topology description may be reused for the same
  // description. A selector that looks at anything else (a session, a clock) keeps the default.
  virtual bool DependsOnArgumentsOnly() const { return false; }
};

}  // namespace quarro::description
