// Turns a server's hello (or legacy hello) reply into a description::Server, and reads the
// topology version a server reports. Every heartbeat and every connection handshake calls
// NewServerDescription. Pure functions of their arguments (and the clock); callable from any
// thread.
//
//   description::Server s = driverutil::NewServerDescription(addr, reply_bytes, clock);
//   if (s.LastError) ...   // a malformed reply, a wrong value type, or a reply that is not ok

#pragma once

#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "quarro-driver/driver/description/server.h"
#include "quarro-driver/driver/description/version.h"
#include "quarro-driver/quarro/address/address.h"

namespace quarro::driverutil {

// The description of the server at addr from its reply, a raw BSON document (only read during the
// call). Never fails: any bytes give a description, and a failure is its LastError. A value of the
// wrong type ends the reading at once (kind Unknown, no WireVersion, no Members, the fields read
// so far kept), except for "serviceId", whose fault is recorded while reading goes on.
// LastUpdateTime is clock.Now().
description::Server NewServerDescription(address::Address addr, std::span<const uint8_t> reply,
                                         const base::Clock& clock);
// As above with the real clock.
description::Server NewServerDescription(address::Address addr, std::span<const uint8_t> reply);

// The topology version of a "topologyVersion" document: "processId" must be an object identifier
// and "counter" a 64-bit integer; a missing key leaves its field zero, other keys are ignored.
[[nodiscard]] base::Result<description::TopologyVersion> NewTopologyVersion(
    std::span<const uint8_t> document);

}  // namespace quarro::driverutil
