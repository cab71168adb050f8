// The server-side time limit ("maxTimeMS") to send with a command, from the operation's deadline
// and the server's smallest round-trip time. A pure function of its arguments and the context's
// clock; callable from any thread.

#pragma once

#include <cstdint>
#include <utility>

#include "base/context.h"
#include "base/duration.h"

namespace quarro::driverutil {

// (milliseconds, true) with the time left until ctx's deadline less rtt_min, any positive fraction
// of a millisecond counting as a whole one; (0, true) when ctx has no deadline or the value is
// above 2147483647 (no limit is sent; the client-side timeout acts); (0, false) when no time is
// left, which the caller reports as a timeout that would be exceeded.
std::pair<int64_t, bool> CalculateMaxTimeMS(const base::Context& ctx, base::Duration rtt_min);

}  // namespace quarro::driverutil
