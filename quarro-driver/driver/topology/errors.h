// The error kinds of the connection and server-selection layers: a failure on a connection to a
// server, and a server selection that gave up, with the topology it saw. Kept apart from the
// connection itself so that code which only inspects error chains needs no more than this.
//
// Thread-safety: both kinds are immutable values once built; share and read from any thread.

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/driver/description/topology.h"

namespace quarro::topology {

// A failure on a connection: establishing it, or a read or write.
class ConnectionError final : public base::ErrorImpl {
 public:
  std::string ConnectionID;
  base::Error Wrapped;
  bool init = false;
  std::string message;

  // "connection(<id>) <parts>" with the parts "error occurred during connection handshake" (init),
  // the message, "connection closed unexpectedly by the other side" (end of stream in the cause)
  // or "client timed out waiting for server response" (a socket timeout), and the cause's text,
  // joined by ": "; "connection(<id>)" without parts.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "quarro::topology::ConnectionError"; }
};

base::Error NewConnectionError(std::string id, base::Error wrapped, bool init, std::string message);

inline const base::Error& ErrConnectionClosed =
    base::Sentinel(NewConnectionError("<closed>", nullptr, false, "connection is closed"));

// A server selection that failed, with the topology it saw.
class ServerSelectionError final : public base::ErrorImpl {
 public:
  description::Topology Desc;
  base::Error Wrapped;

  // "server selection error: <cause>, current topology: { <Desc> }", or without a cause
  // "server selection error: current topology: { <Desc> }".
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "quarro::topology::ServerSelectionError"; }
};

}  // namespace quarro::topology
