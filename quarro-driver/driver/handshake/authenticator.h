// What every connection of a client is authenticated with: the Authenticator (one per client,
// shared by its connections) authenticates a connection after its handshake and again when a
// server demands it (code 391), given an AuthConfig built for that one call. The mechanisms
// (quarro-driver/driver/auth/) implement it; the connection layer calls Auth and the execution
// engine calls Reauth, so the interface sits below all three.
//
// Thread-safety: an Authenticator is called from many connections' tasks at once and must be safe
// for that.

#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/handshake/handshake.h"

namespace quarro::session {
class ClusterClock;
}  // namespace quarro::session
namespace quarro::qnet {
class Connection;
}  // namespace quarro::qnet
namespace quarro::driver {
struct ServerAPIOptions;
}  // namespace quarro::driver

namespace quarro::auth {

struct AuthConfig {
  // The connection's server description; filled for Reauth, empty during the handshake.
  description::Server Description;
  qnet::Connection* Connection = nullptr;  // the connection to authenticate; outlives the call
  std::shared_ptr<session::ClusterClock> ClusterClock;  // passed to every authentication command
  // The outcome of the connection's handshake (empty for Reauth).
  driver::HandshakeInformation HandshakeInfo;
  std::shared_ptr<const driver::ServerAPIOptions> ServerAPI;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  [[nodiscard]] virtual base::Error Auth(const base::Context& ctx, const AuthConfig& cfg) = 0;
  [[nodiscard]] virtual base::Error Reauth(const base::Context& ctx, const AuthConfig& cfg) = 0;
};

}  // namespace quarro::auth
