// The server status poller of the replication task and the destination health readings that the
// commit and exit telemetry events take: every 15 minutes both clusters' server status and host
// information become CPU, RAM, write queue and replication figures in the cluster health
// monitors (internal/tandry/metrics/), which raise the health-degraded event when a cluster
// crosses a threshold. Nothing here fails the sync: every failure is logged and the work goes on.

#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "base/format.h"
#include "base/ticker.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/metrics/cluster_health_metrics.h"
#include "internal/tandry/metrics/health.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/telemetry_client.h"
#include "internal/tandry/telemetry_events.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "shared/telemetry/client.h"

namespace tandry {
namespace topo = util::topologyutil;
namespace lbl = shared::labelederror;

namespace {

// Flags may be absent from the context, and absent flags leave the telemetry on.
bool disableClusterHealthTelemetry(const tdcontext::C& ctx) {
  return ctx.HiddenFlags() && ctx.HiddenFlags()->DisableClusterHealthTelemetry;
}

}  // namespace

// Null when there is no telemetry, and pollServerStatusOnce hands that null on to the monitors as
// it is.
std::shared_ptr<shared::telemetry::Client> Tandry::telemetryEventClient() const {
  if (!telemetry_) return nullptr;
  return telemetry_->EventClient();
}

// Finds the topology that decides whether replication figures are read. An empty result, from a
// failed lookup or an unknown type, makes fetchReplicationStats skip its read, so a failure here
// costs the poll only those figures.
std::optional<std::string> Tandry::pollerNodeType(const tdcontext::C& ctx, bool src) {
  if (src) {
    // Without a topology cache the type recorded for telemetry is used, which may itself be empty.
    if (!srcTopologyCache_) return TelemetryClusterInfo.SrcNodeType;
    auto [type, err] = srcTopologyCache_->Get(ctx, retrySettings_);
    if (err) return std::nullopt;
    return type.String();
  }
  // A recorded destination type saves a round trip. With neither a recorded type nor a client,
  // this returns the empty value.
  if (TelemetryClusterInfo.DstNodeType || !dstClient_) return TelemetryClusterInfo.DstNodeType;
  auto [type, err] = topo::FetchNodeTypeForCluster(ctx, retrySettings_, dstClient_);
  if (err) return std::nullopt;
  return type.String();
}

// The routine captures this, so the Tandry must outlive the group's routine. The CPU snapshots
// live inside the routine, so each call starts with none.
void Tandry::startPollingServerStatus(const tdcontext::C& ctx, tdroutinegroup::Group& group) {
  (void)ctx;
  group.NewRoutine("server status poller", [this](const tdcontext::C& rctx) -> LabeledError {
    // A run's first poll has no CPU snapshot to compare with, so it reports a CPU use of 0.
    metrics::ClustersState state;
    // The ticker runs on the routine context's clock, which lets a manual clock drive it. The
    // first poll comes one full interval after the start.
    base::Ticker ticker(rctx.clock(), kServerStatusPollInterval);
    while (true) {
      // The end of the context ends the wait, and returning null makes that a normal finish rather
      // than an error of the group.
      auto fired = ticker.C().Recv(rctx);
      if (!fired || !*fired) return nullptr;
      // The poll runs on this same routine, so two polls of a run never overlap and the state
      // needs no lock.
      pollServerStatusOnce(rctx, state);
    }
  });
}

// Gives all or nothing: the two outputs are written only after both reads succeed. On false the
// reason has been logged and the outputs are still as the caller passed them, so they must not be
// used.
bool Tandry::fetchClusterPollInputs(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    std::string_view label, topo::ServerStatus* status, topo::HostInfo* host) {
  auto fail = [&](const LabeledError& err, std::string_view what) {
    ctx.GetLogger().Warn().Err(err).Msg(base::Sprintf(
        "Failed to fetch the %s of the %s cluster. This will not impact sync functionality but "
        "likely indicates a problem reading from the %s cluster.",
        what, label, label));
    return false;
  };
  // A missing client takes the same path as a failed read, with an error made up for the log line.
  if (!client) return fail(lbl::Newf("there is no %s client", label), "server status");
  auto [s, serr] = topo::FetchServerStatus(ctx, retrySettings_, client);
  if (serr) return fail(serr, "server status");
  if (!s.Unreadable.empty()) {
    // Those figures count as 0: the health they feed reads low rather than not at all.
    ctx.GetLogger()
        .Debug()
        .Strs("fields", s.Unreadable)
        .Msg(base::Sprintf(
            "The server status of the %s cluster lacks health figures; they are recorded as 0.",
            label));
  }
  auto [h, herr] = topo::FetchHostInfo(ctx, retrySettings_, client);
  if (herr) return fail(herr, "host info");
  *status = std::move(s);
  *host = std::move(h);
  return true;
}

// Empty for a missing client, a type that is unknown or not a replica set, or a failed command.
// Callers choose what that means: the poller passes the gap on, while the telemetry reading turns
// it into default figures.
std::optional<metrics::ReplicationStats> Tandry::fetchReplicationStats(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    const std::optional<std::string>& node_type, std::string_view label) {
  // Decided before any command is sent, so a sharded cluster is not asked for a replica set
  // status.
  if (!client || !node_type || *node_type != topo::NodeType::kReplSet.String()) {
    return std::nullopt;
  }
  auto [status, err] = topo::FetchReplSetStatus(ctx, retrySettings_, client);
  if (err) {
    // Logged lower than a failed server status, since the poll goes on without these figures.
    ctx.GetLogger().Debug().Err(err).Msg(base::Sprintf(
        "Failed to fetch %s cluster replica set status. This will not impact sync functionality.",
        label));
    return std::nullopt;
  }
  return metrics::ReplicationStatsFromStatus(ctx, status, label);
}

// Reads both clusters first and only then touches the CPU state and the monitors, so a poll
// updates both sides or neither.
void Tandry::pollServerStatusOnce(const tdcontext::C& ctx, metrics::ClustersState& state) {
  topo::ServerStatus src_status, dst_status;
  topo::HostInfo src_host, dst_host;
  // A failed read on either side returns before the snapshots move. After one missed poll, the
  // next CPU figure is therefore measured against the last complete poll, about 30 minutes back
  // instead of 15.
  if (!fetchClusterPollInputs(ctx, srcClient_, "source", &src_status, &src_host)) return;
  if (!fetchClusterPollInputs(ctx, dstClient_, "destination", &dst_status, &dst_host)) return;

  ctx.GetLogger()
      .Info()
      .Int64("EstimatedNumWritesOnSourceCluster", src_status.NumWritesForCluster())
      .Int64("NumWritesOnDestinationCluster", dst_status.NumWritesForCluster())
      .Msg("Write Stats to Source and Destination Clusters.");

  // Missing disk sizes do not end the poll. They stay 0 when the read fails or telemetry is off.
  const metrics::ClusterDiskSpace disk = fetchClusterDiskSpaceForTelemetry(ctx);
  // Compares with the snapshot in the state and leaves the new one there, so each side must keep
  // to its own half of the state.
  const metrics::ClusterStatus src = metrics::computeClusterHealthStatus(
      ctx, src_status, src_host, {.UsedGiB = disk.SrcUsedGiB, .TotalGiB = disk.SrcTotalGiB},
      &state.Src);
  const metrics::ClusterStatus dst = metrics::computeClusterHealthStatus(
      ctx, dst_status, dst_host, {.UsedGiB = disk.DstUsedGiB, .TotalGiB = disk.DstTotalGiB},
      &state.Dst);

  // Held in a local so that the raw pointer given to both monitors stays valid until the second
  // update is done.
  std::shared_ptr<shared::telemetry::Client> client = telemetryEventClient();
  metrics::initMetrics(ctx);
  std::optional<metrics::ReplicationStats> src_repl =
      fetchReplicationStats(ctx, srcClient_, pollerNodeType(ctx, true), "source");
  // The source passes no write queue sample, as only the destination's queue is tracked.
  metrics::SrcClusterHealthMetrics()->OnClusterStatusUpdate(ctx, client.get(), std::nullopt,
                                                            src_repl, src);

  metrics::initMetrics(ctx);
  // Built from the status already fetched, so the queue and the CPU figures of a poll describe the
  // same moment.
  const metrics::WriteQueueSample sample = metrics::WriteQueueSampleFromServerStatus(dst_status);
  std::optional<metrics::ReplicationStats> dst_repl =
      fetchReplicationStats(ctx, dstClient_, pollerNodeType(ctx, false), "destination");
  metrics::DstClusterHealthMetrics()->OnClusterStatusUpdate(ctx, client.get(), sample, dst_repl,
                                                            dst);
}

// --- Destination health readings for telemetry ---------------------------------------------------

metrics::ClusterDiskSpace Tandry::readClusterDiskSpace(const tdcontext::C& ctx) {
  // Each side is read on its own: a failure leaves that side's pair at 0 and the other side is
  // still tried.
  metrics::ClusterDiskSpace out;
  auto read = [&](const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
                  std::string_view label, double* used, double* total) {
    if (!client) return;
    auto [space, err] = topo::FetchFilesystemDiskSpace(ctx, retrySettings_, client);
    if (err) {
      ctx.GetLogger().Debug().Err(err).Msg(
          base::Sprintf("Failed to fetch %s cluster filesystem disk space for telemetry.", label));
      return;
    }
    // One bad figure drops both, so a used size is never paired with a total that was thrown away.
    if (!std::isfinite(space.UsedGiB) || !std::isfinite(space.TotalGiB)) {
      // The analytics client refuses an event holding a number that is not finite.
      ctx.GetLogger()
          .Debug()
          .Float64("usedGiB", space.UsedGiB)
          .Float64("totalGiB", space.TotalGiB)
          .Msg(base::Sprintf(
              "The %s cluster reported a filesystem size that is not a finite number; it is "
              "recorded as 0.",
              label));
      return;
    }
    *used = space.UsedGiB;
    *total = space.TotalGiB;
  };
  read(srcClient_, "source", &out.SrcUsedGiB, &out.SrcTotalGiB);
  read(dstClient_, "destination", &out.DstUsedGiB, &out.DstTotalGiB);
  return out;
}

// Checked before any read, so with the hidden flag set or telemetry off the clusters get no extra
// command and the sizes are 0.
metrics::ClusterDiskSpace Tandry::fetchClusterDiskSpaceForTelemetry(const tdcontext::C& ctx) {
  if (disableClusterHealthTelemetry(ctx) || telemetryIsNoOp(telemetry_)) return {};
  return readClusterDiskSpace(ctx);
}

// Works on the tracker of the same monitor that the poller feeds, so events and polls share one
// history of samples. No telemetry or no client gives default figures.
metrics::WriteQueueStats Tandry::fetchDstWriteQueueStatsForTelemetry(const tdcontext::C& ctx) {
  if (telemetryIsNoOp(telemetry_) || !dstClient_) return {};
  metrics::initMetrics(ctx);
  metrics::writeQueueTracker& tracker = metrics::DstClusterHealthMetrics()->WriteQueue();
  auto [status, err] = topo::FetchServerStatus(ctx, retrySettings_, dstClient_);
  if (err) {
    logValueCollectionError(ctx, "dstWriteQueueStats", err);
    // A failed read falls back on the last derived figures instead of blanking them, so the event
    // may carry older values.
    return tracker.LastWriteQueueStats();
  }
  return tracker.DeriveWriteQueueStats(metrics::WriteQueueSampleFromServerStatus(status));
}

// Uses only the recorded node type. Unlike the poller it does not ask the cluster when none is
// recorded, and the figures are then the defaults.
metrics::ReplicationStats Tandry::fetchDstReplicationStatsForTelemetry(const tdcontext::C& ctx) {
  if (telemetryIsNoOp(telemetry_) || !dstClient_) return {};
  return fetchReplicationStats(ctx, dstClient_, TelemetryClusterInfo.DstNodeType, "destination")
      .value_or(metrics::ReplicationStats{});
}

// Needs no client: the latency comes from the metrics package, so no command is sent from here.
std::optional<double> Tandry::fetchDstWriteLatencyStatsForTelemetry(const tdcontext::C& ctx) {
  if (telemetryIsNoOp(telemetry_)) return std::nullopt;
  return metrics::DstWriteLatencyStats(ctx);
}

}  // namespace tandry
