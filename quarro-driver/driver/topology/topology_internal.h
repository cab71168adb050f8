// Small helpers that the connection, pool, server and round-trip monitor files share. Internal to
// quarro-driver/driver/topology/.

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "quarro-driver/driver/errors.h"
#include "quarro-driver/driver/topology/net.h"

namespace quarro::topology::internal_topology {

// The error itself is a socket error reporting a timeout.
inline bool IsSocketTimeout(const base::Error& err) {
  const auto* s = dynamic_cast<const driver::SocketError*>(err.get());
  return s != nullptr && s->Timeout();
}

// Reads exactly buf.size() bytes; returns how many arrived and the failure, if any.
inline std::pair<size_t, base::Error> ReadFull(NetConn& nc, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = nc.Read(buf.subspan(got));
    if (!n) return {got, n.error()};
    got += *n;
  }
  return {got, nullptr};
}

// A child of parent bounded by timeout; a timeout of 0 or less means no bound.
inline base::CancelableContext boundedContext(const base::Context& parent, base::Duration timeout) {
  if (timeout <= base::Duration::zero()) return base::WithCancel(parent);
  return base::WithTimeout(parent, timeout);
}

}  // namespace quarro::topology::internal_topology
