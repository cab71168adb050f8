// description::Server: what the client knows about one server, made from its hello reply (see
// quarro-driver/internal/driverutil/server_description.h) or, by the monitor, from a failed check.
// SelectedServer is a server together with the kind of the topology it was selected from.
//
// A description is a value that is never changed once published: it is copied into topology
// descriptions, subscriber queues and selector results, and its lists are Shared, so the copies
// share them. Any thread may read any copy.

#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "quarro-driver/driver/description/kind.h"
#include "quarro-driver/driver/description/shared.h"
#include "quarro-driver/driver/description/version.h"
#include "quarro-driver/quarro/address/address.h"
#include "quarro-driver/tag/tag.h"

namespace quarro::description {

using StringList = Shared<std::vector<std::string>>;
using AddressList = Shared<std::vector<address::Address>>;
using TagSet = Shared<tag::Set>;

struct Server {
  // The address under which the server is monitored, as it came (seed list, host list, SRV).
  address::Address Addr;
  // The reply's "arbiters", as written.
  StringList Arbiters;
  // The round-trip monitor's average, filled by the monitor; meaningful when AverageRTTSet.
  base::Duration AverageRTT{0};
  bool AverageRTTSet = false;
  // The reply's "compression".
  StringList Compression;
  // The canonical form of the reply's "me"; without "me", the parser's address unchanged.
  address::Address CanonicalAddr;
  // The reply's "electionId"; all zero when absent.
  ObjectID ElectionID{};
  // The monitor's heartbeat interval, filled by the monitor.
  base::Duration HeartbeatInterval{0};
  bool HelloOK = false;
  // The reply's "hosts", as written.
  StringList Hosts;
  bool IsCryptd = false;
  // Why the description is not a usable one (malformed reply, wrong value type, not ok, failed
  // heartbeat); null otherwise.
  base::Error LastError;
  // When the description was made (UTC).
  base::Time LastUpdateTime;
  // The reply's "lastWrite"."lastWriteDate" (millisecond precision); zero when absent.
  base::Time LastWriteTime;
  // The reply's size limits; 0 when the server reported none (no defaults are applied).
  uint32_t MaxBatchCount = 0;
  uint32_t MaxDocumentSize = 0;
  uint32_t MaxMessageSize = 0;
  // Every entry of Hosts, then Passives, then Arbiters, in canonical form.
  AddressList Members;
  // The reply's "passives", as written.
  StringList Passives;
  bool Passive = false;
  // The reply's "primary", as written.
  address::Address Primary;
  bool ReadOnly = false;
  // The reply's "serviceId" (load-balanced deployments).
  std::optional<ObjectID> ServiceID;
  std::optional<int64_t> SessionTimeoutMinutes;
  std::string SetName;
  uint32_t SetVersion = 0;
  // The reply's "tags", one tag per name, in no defined order.
  TagSet Tags;
  std::optional<description::TopologyVersion> TopologyVersion;
  ServerKind Kind = ServerKind::Unknown;
  // The reply's "minWireVersion" and "maxWireVersion"; absent when parsing failed.
  std::optional<VersionRange> WireVersion;

  // "Addr: <canonical Addr>, Type: <kind>", then ", Tag sets: <name=value,...>" when there are
  // tags, ", Average RTT: <nanoseconds>" when AverageRTTSet, ", Last error: <message>" when
  // LastError is set.
  std::string String() const;
};

// The Unknown description of addr: every field empty but Addr.
inline Server NewDefaultServer(address::Address addr) {
  Server s;
  s.Addr = std::move(addr);
  return s;
}

// A server together with the kind of the topology it was selected from, as handed to command
// builders. `Kind` here is the topology's kind; the server's own is `Server::Kind`. Prints as its
// server.
struct SelectedServer : Server {
  TopologyKind Kind = TopologyKind::Unknown;
};

}  // namespace quarro::description
