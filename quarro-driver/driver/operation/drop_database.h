// DropDatabase: the dropDatabase command, exactly {dropDatabase: 1} before the engine's fields.
// The reply is not read.
//
//   operation::DropDatabase drop;
//   base::Error err = drop.Database("db").Deployment(d).WriteConcern(wc).Execute(ctx);
//
// Thread-safety: one caller uses a builder at a time.

#pragma once

#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/operation/builder.h"

namespace quarro::operation {

class DropDatabase : private Builder<DropDatabase> {
  friend class Builder<DropDatabase>;

 public:
  using Builder::Authenticator;
  using Builder::ClusterClock;
  using Builder::CommandMonitor;
  using Builder::Crypt;
  using Builder::Database;
  using Builder::Deployment;
  using Builder::ServerAPI;
  using Builder::ServerSelector;
  using Builder::Session;
  using Builder::WriteConcern;

  // Fails with "the DropDatabase operation must have a Deployment set before Execute can be
  // called" without a deployment; otherwise the engine's error unchanged.
  [[nodiscard]] base::Error Execute(const base::Context& ctx);

  [[nodiscard]] base::Error command(std::vector<uint8_t>& dst,
                                    const description::SelectedServer& server) const;
};

inline DropDatabase NewDropDatabase() { return DropDatabase(); }

}  // namespace quarro::operation
