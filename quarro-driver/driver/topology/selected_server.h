// SelectedServer: a monitored server as server selection hands it to an operation, together with
// the kind of the topology it was selected from. Everything but the description's kind goes to
// the server itself (connections, the round-trip monitor, error processing, the operation count).
//
// Immutable; any thread may use it. The server it refers to stays alive while it does.

#pragma once

#include <memory>

#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/description/kind.h"
#include "quarro-driver/driver/topology/server.h"

namespace quarro::topology {

class SelectedServer final : public driver::Server, public driver::ErrorProcessor {
 public:
  // REQUIRES: server is not null.
  SelectedServer(std::shared_ptr<topology::Server> server, description::TopologyKind kind)
      : server_(std::move(server)), kind_(kind) {}

  const std::shared_ptr<topology::Server>& server() const { return server_; }
  description::TopologyKind Kind() const { return kind_; }

  // The server's current description with the topology kind of the selection.
  description::SelectedServer Description() const {
    description::SelectedServer s;
    static_cast<description::Server&>(s) = server_->Description();
    s.Kind = kind_;
    return s;
  }
  int64_t OperationCount() const { return server_->OperationCount(); }

  base::Result<std::shared_ptr<qnet::Connection>> Connection(const base::Context& ctx) override {
    return server_->Connection(ctx);
  }
  const driver::RTTMonitor& RTTMonitor() const override { return server_->RTTMonitor(); }
  driver::ProcessErrorResult ProcessError(const base::Error& err, qnet::Describer* conn) override {
    return server_->ProcessError(err, conn);
  }

 private:
  const std::shared_ptr<topology::Server> server_;
  const description::TopologyKind kind_;
};

}  // namespace quarro::topology
