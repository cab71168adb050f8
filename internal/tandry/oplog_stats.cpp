/*
 * Gathers two facts about a cluster's oplog and turns them into log fields. getOplogStats reads
 * the size and then the retention time, and MarshalEventObject later writes them, with a
 * placeholder for an absent value.
 */
#include "internal/tandry/oplog_stats.h"

#include "base/format.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-go/quarroext/error_codes.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace lbl = shared::labelederror;

std::string byteSizeText(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KB", "MB", "GB", "TB", "PB", "EB"};
  auto value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stopping at the last unit keeps the index in range: UINT64_MAX gives "16.00EB". Rounding comes
  // afterwards, so 1048575 bytes print as "1024.00KB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  return base::Sprintf("%.2f%s", value, kUnits[unit]);
}

void clusterOplogStats::MarshalEventObject(eventlog::Event& e) const {
  e.Str("maxSize", maxSize ? byteSizeText(*maxSize) : std::string("<unavailable>"));
  e.Str("minRetentionTime",
        retentionTime ? base::Sprintf("%v", *retentionTime) : std::string("<none>"));
}

std::pair<clusterOplogStats, LabeledError> Tandry::getOplogStats(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client) {
  clusterOplogStats stats;
  auto [size, size_err] = util::topologyutil::FetchOplogSize(ctx, retrySettings_, client);
  if (size_err) {
    // Only a missing privilege is tolerated: maxSize stays absent and the retention time is still
    // read.
    if (!quarrogo::quarroext::ErrorHasCode(size_err, quarrogo::quarroext::Unauthorized)) {
      return {stats, lbl::Wrap(size_err, "get oplog max size")};
    }
    ctx.GetLogger().Debug().AnErr("handledError", size_err).Msg("Failed to retrieve oplog size.");
  } else {
    stats.maxSize = size;
  }
  auto [retention, retention_err] =
      util::topologyutil::FetchOplogRetentionTime(ctx, retrySettings_, client);
  if (retention_err) return {stats, lbl::Wrap(retention_err, "get oplog retention time")};
  stats.retentionTime = retention;
  return {stats, nullptr};
}

}  // namespace tandry
