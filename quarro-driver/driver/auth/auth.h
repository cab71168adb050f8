// The client library's authentication interface: an Authenticator (one per client, shared by
// its connections) authenticates a connection after its handshake and again when a server
// demands it (code 391), given an AuthConfig. The mechanisms implement it; the connection layer
// calls Auth and the execution engine calls Reauth.
//
// Thread-safety: an Authenticator is called from many connections' tasks at once and must be
// safe for that; an AuthConfig is built for one call.

#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/topology/connection.h"

namespace quarro::session {
class ClusterClock;
}
namespace quarro::qnet {
class Connection;
}
namespace quarro::driver {
struct ServerAPIOptions;
}

namespace quarro::auth {

struct AuthConfig {
  // The connection's server description; filled for Reauth, empty during the handshake.
  description::Server Description{};
  // The connection to authenticate; lives for the call.
  qnet::Connection* Connection = nullptr;
  std::shared_ptr<session::ClusterClock> ClusterClock{};
  // The outcome of the connection's handshake (empty for Reauth).
  topology::HandshakeInformation HandshakeInfo{};
  std::shared_ptr<const driver::ServerAPIOptions> ServerAPI{};
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  [[nodiscard]] virtual base::Error Auth(const base::Context& ctx, const AuthConfig& cfg) = 0;
  [[nodiscard]] virtual base::Error Reauth(const base::Context& ctx, const AuthConfig& cfg) = 0;
};

}  // namespace quarro::auth
