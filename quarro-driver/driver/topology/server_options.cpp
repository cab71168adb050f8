/*
 * Turns client settings into closures that write them into a serverConfig when they are applied.
 * Where the caller's function takes an argument, it gets the value set so far and its result is
 * stored, so the order of options matters; plain values replace what was there.
 */
#include "quarro-driver/driver/topology/server_options.h"

namespace quarro::topology {

ServerOption WithServerAPI(std::function<std::shared_ptr<const driver::ServerAPIOptions>(
                               std::shared_ptr<const driver::ServerAPIOptions>)>
                               fn) {
  return [fn = std::move(fn)](serverConfig& c) { c.serverAPI = fn(c.serverAPI); };
}

ServerOption WithServerAppName(std::function<std::string(std::string)> fn) {
  return [fn = std::move(fn)](serverConfig& c) { c.appname = fn(c.appname); };
}

ServerOption WithDriverInfo(std::shared_ptr<const DriverInfoHolder> holder) {
  return [holder = std::move(holder)](serverConfig& c) { c.driverInfo = holder; };
}

ServerOption WithCompressionOptions(
    std::function<std::vector<std::string>(std::vector<std::string>)> fn) {
  return [fn = std::move(fn)](serverConfig& c) { c.compressionOpts = fn(c.compressionOpts); };
}

ServerOption WithConnectionPoolMaxIdleTime(base::Duration d) {
  return [d](serverConfig& c) { c.poolMaxIdleTime = d; };
}

ServerOption withLogger(std::function<std::shared_ptr<const logger::Logger>()> fn) {
  // The function runs when the option is applied, not when it is built; an empty one clears the
  // logger.
  return [fn = std::move(fn)](serverConfig& c) { c.logger = fn ? fn() : nullptr; };
}

ServerOption WithClock(std::shared_ptr<session::ClusterClock> clock) {
  return [clock = std::move(clock)](serverConfig& c) { c.clusterClock = clock; };
}

}  // namespace quarro::topology
