// One client connection of the test cluster: reads whole wire messages from a socket, decodes
// OP_MSG, OP_QUERY and OP_COMPRESSED, runs each command and writes the reply (none for a
// moreToCome request; several for a streamed hello). Runs on the connection's own thread.

#pragma once

#include <atomic>
#include <cstdint>

#include <string>

#include "testcluster/commands/commands.h"
#include "testcluster/wire/transport.h"

namespace testcluster {

// Who is at the other end of a connection.
struct ConnectionInfo {
  std::string remote;                    // the peer as log lines name it
  std::string peer_certificate_subject;  // RFC 2253 subject of a TLS client certificate, or ""
};

// Serves the connection until the peer closes it, a framing error, a fail point that drops the
// connection, or shutdown (the owner shuts the socket down to wake a blocked read). `reply_ids`
// numbers the replies of the whole server. Framing errors, unknown opcodes and compressed sizes
// the data does not bear out are logged before the connection ends.
void ServeConnection(ServerState& state, Transport& transport, const ConnectionInfo& info,
                     std::atomic<int32_t>& reply_ids);

}  // namespace testcluster
