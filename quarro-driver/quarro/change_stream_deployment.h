// changeStreamDeployment: the deployment one run of a change stream's aggregate goes through. It
// holds one selected server and one checked-out connection and is itself the deployment, the
// server and the error processor of the run, so every retry of the run stays on that server;
// `reset` selects again and checks out a new connection. Not part of this library's interface.
//
// Thread-safety: used by the one task that drives its stream.

#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/deployment.h"

namespace quarro {

class changeStreamDeployment final : public driver::Deployment,
                                     public driver::Server,
                                     public driver::ErrorProcessor,
                                     public std::enable_shared_from_this<changeStreamDeployment> {
 public:
  description::TopologyKind topologyKind{};
  std::shared_ptr<driver::Server> server;  // the selected server
  std::shared_ptr<qnet::Connection> conn;  // the checked-out connection
  // Closes the held connection, selects a server and checks out a connection again.
  std::function<base::Error(const base::Context&)> reset;
  // Returns the held connection to its pool and releases the selection's bound.
  std::function<base::Error()> close;

  base::Duration GetServerSelectionTimeout() const override { return base::Duration(0); }
  description::TopologyKind Kind() const override { return topologyKind; }
  // The deployment itself; the selector is ignored.
  base::Result<std::shared_ptr<driver::Server>> SelectServer(
      const base::Context&, const description::ServerSelector&) override {
    return std::shared_ptr<driver::Server>(shared_from_this());
  }
  // The held connection while it is open; else a reset's new one (with the reset's error).
  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context& ctx) override;
  const driver::RTTMonitor& RTTMonitor() const override;
  // The held server's verdict when it processes errors; else no change.
  driver::ProcessErrorResult ProcessError(const base::Error& err, qnet::Describer* c) override;
};

}  // namespace quarro
