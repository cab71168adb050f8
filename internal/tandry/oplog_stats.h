// A cluster's oplog statistics for the coordinator's cluster information line: the oplog's
// configured maximum size and the server's minimum retention time, either of which may be
// unknown (Tandry::getOplogStats reads them).
//
//   auto [stats, err] = td->getOplogStats(ctx, client);
//   topology.Object("oplogStats", stats);   // {"maxSize": "1.00GB", "minRetentionTime": "<none>"}

#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/duration.h"
#include "eventlog/marshaler.h"

namespace tandry {

struct clusterOplogStats final : eventlog::LogObjectMarshaler {
  // Absent when the connected user may not read the oplog's size.
  std::optional<uint64_t> maxSize;
  // Absent when the server sets no minimum retention.
  std::optional<base::Duration> retentionTime;

  // "maxSize" (byteSizeText, or "<unavailable>") and "minRetentionTime" (the duration as text,
  // or "<none>").
  void MarshalEventObject(eventlog::Event& e) const override;
};

// Two decimals and the largest of B, KB, MB, GB, TB, PB and EB (steps of 1024) that keeps the
// number at least 1: 1536 gives "1.50KB", 0 gives "0.00B".
std::string byteSizeText(uint64_t bytes);

}  // namespace tandry
