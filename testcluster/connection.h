// One client connection of the test cluster: reads whole wire messages from a socket, decodes
// OP_MSG, OP_QUERY and OP_COMPRESSED, runs each command and writes the reply (none for a
// moreToCome request; several for a streamed hello). Runs on the connection's own thread.

#pragma once

#include <atomic>
#include <cstdint>

#include "testcluster/commands.h"

namespace testcluster {

// Serves the connected socket fd until the peer closes it, a framing error, a fail point that
// drops the connection, or shutdown (the owner shuts the socket down to wake a blocked read).
// Does not close fd. `reply_ids` numbers the replies of the whole server.
void ServeConnection(ClusterState& state, int fd, std::atomic<int32_t>& reply_ids);

}  // namespace testcluster
