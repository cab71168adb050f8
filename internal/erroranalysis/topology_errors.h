// The two error kinds the fatal-error analysis looks for in an error chain: a failure on a
// connection to a server and a failed server selection with the topology it saw. They carry only
// the fields the analysis reads; the topology kind is the description layer's.
//
// Thread-safety: both kinds are immutable values once built; share and read from any thread.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "quarro-driver/driver/description/kind.h"

namespace erroranalysis {

// The kind of a topology as server selection saw it.
using TopologyKind = quarro::description::TopologyKind;

// What server selection knew about the deployment when it gave up.
struct TopologyDescription {
  TopologyKind kind = TopologyKind::Unknown;
  // The description's text form, as it appears inside "current topology: { ... }".
  std::string text;
};

// A failure on a connection to a server: establishing it, its handshake, reading or writing.
class ConnectionError final : public base::ErrorImpl {
 public:
  std::string connection_id;
  base::Error wrapped;  // the cause; may be null
  bool init = false;    // the failure happened while establishing the connection
  std::string message;

  // "connection(<id>) <parts>" with the parts "error occurred during connection handshake" (when
  // init is set), the message (when not empty) and the cause's text, joined by ": ";
  // "connection(<id>)" when there are no parts.
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "erroranalysis::ConnectionError"; }
};

// A server selection that found no suitable server before its time ran out.
class ServerSelectionError final : public base::ErrorImpl {
 public:
  TopologyDescription desc;
  base::Error wrapped;  // may be null

  // "server selection error: <cause>, current topology: { <desc> }", or without a cause
  // "server selection error: current topology: { <desc> }".
  std::string Message() const override;
  std::vector<base::Error> Unwrap() const override;
  std::string_view TypeName() const override { return "erroranalysis::ServerSelectionError"; }
};

}  // namespace erroranalysis
