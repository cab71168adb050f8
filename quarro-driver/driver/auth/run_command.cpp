// Authentication commands go through the execution engine like any other command, on the one
// connection being authenticated.

#include "quarro-driver/driver/auth/auth.h"
#include "quarro-driver/driver/deployment.h"
#include "quarro-driver/driver/operation/command.h"

namespace quarro::auth {

base::Result<std::vector<uint8_t>> RunCommand(const base::Context& ctx, const AuthConfig& cfg,
                                              std::string_view db,
                                              std::span<const uint8_t> command) {
  if (cfg.Connection == nullptr) return std::unexpected(base::New("no connection to authenticate"));
  // The deployment borrows the handle: the caller owns it and it outlives this command.
  auto deployment = std::make_shared<driver::SingleConnectionDeployment>(
      std::shared_ptr<qnet::Connection>(std::shared_ptr<void>(), cfg.Connection));
  operation::Command cmd(std::vector<uint8_t>(command.begin(), command.end()));
  cmd.Database(std::string(db))
      .Deployment(std::move(deployment))
      .ClusterClock(cfg.ClusterClock)
      .ServerAPI(cfg.ServerAPI);
  if (base::Error err = cmd.Execute(ctx)) return std::unexpected(err);
  return cmd.Result();
}

}  // namespace quarro::auth
