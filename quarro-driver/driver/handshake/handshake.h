// What a connection's handshake learns about its server, and the Handshaker that runs it (the
// hello command, or the authenticating handshaker around it). Kept below both the connection
// layer, which calls handshakers, and the authentication layer, which reads what they learned.
//
// Thread-safety: a Handshaker may run on many connections at once; HandshakeInformation is a
// plain value.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/qnet/connection.h"
#include "quarro-driver/quarro/address/address.h"

namespace quarro::driver {

struct HandshakeInformation {
  description::Server Description;
  std::vector<uint8_t> SpeculativeAuthenticate;  // a BSON document; empty when not answered
  std::optional<int64_t> ServerConnectionID;
  std::vector<std::string> SaslSupportedMechs;
};

// Runs the handshake over a connection that is dialed but not yet usable by operations.
class Handshaker {
 public:
  virtual ~Handshaker() = default;
  [[nodiscard]] virtual base::Result<HandshakeInformation> GetHandshakeInformation(
      const base::Context& ctx, const address::Address& addr, qnet::Connection& conn) = 0;
  [[nodiscard]] virtual base::Error FinishHandshake(const base::Context& ctx,
                                                    qnet::Connection& conn) = 0;
};

}  // namespace quarro::driver
