// The server options that carry client settings the monitored server only hands on: the declared
// server API, the application name, the outer library's information, the compressors offered in
// heartbeats, the pool's idle limit, the driver log and the cluster clock. The topology
// configuration (topology_options.h) builds them from client options; the other server options
// are in server.h.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "quarro-driver/driver/topology/server.h"

namespace quarro::topology {

ServerOption WithServerAPI(std::function<std::shared_ptr<const driver::ServerAPIOptions>(
                               std::shared_ptr<const driver::ServerAPIOptions>)>
                               fn);
ServerOption WithServerAppName(std::function<std::string(std::string)> fn);
ServerOption WithDriverInfo(std::shared_ptr<const DriverInfoHolder> holder);
ServerOption WithCompressionOptions(
    std::function<std::vector<std::string>(std::vector<std::string>)> fn);
ServerOption WithConnectionPoolMaxIdleTime(base::Duration d);
ServerOption withLogger(std::function<std::shared_ptr<const logger::Logger>()> fn);
ServerOption WithClock(std::shared_ptr<session::ClusterClock> clock);

}  // namespace quarro::topology
