// The records of the three events that end a sync's story: "Allowed writes to
// destination" and "Committed" at the end of commit, and "Exited with error"
// when a fatal error ends the process. The shared dispatch
// (telemetry_events.cpp) collects the common data and tracks what these build.
// Nothing here fails the caller: a value that cannot be read is logged at debug
// level and sent at its zero or absent form.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "internal/erroranalysis/analysis.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/lastop/lastop.h"
#include "internal/tandry/metrics/cluster_health_metrics.h"
#include "internal/tandry/metrics/health.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/redact_error_text.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/telemetry/events.h"
#include "internal/tandry/telemetry_events.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "quarro-driver/bsoncore/document.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry {
namespace lbl = shared::labelederror;

namespace {

// What the size and write-blocking readings take from the global state in one
// read callback.
struct globalStateReadings {
  std::optional<quarro::bson::Timestamp> CommitTs;
  std::shared_ptr<namespacefilter::Filter> Filter;  // null: the whole source
  std::string WriteBlockingMode;
};

globalStateReadings readGlobalState(const syncedmetadata::SyncedMetadata* smd) {
  globalStateReadings out;
  std::optional<quarro::bson::Raw> raw;
  if (smd != nullptr) {
    smd->CallWithReadData([&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
      if (gs == nullptr) return;
      out.CommitTs = gs->ChangeStreamCommitTs;
      out.WriteBlockingMode = gs->WriteBlockingMode;
      raw = gs->NamespaceFilter;
    });
  }
  if (raw && !raw->empty()) {
    auto filter = std::make_shared<namespacefilter::Filter>();
    // The stored filter was checked before it was persisted; an unreadable one
    // reads as none.
    if (!filter->UnmarshalBSON(raw->bytes())) out.Filter = std::move(filter);
  }
  return out;
}

template <class T>
std::optional<T> toOptional(const quarrogo::option::Option<T>& o) {
  auto [v, ok] = o.Get();
  if (!ok) return std::nullopt;
  return v;
}

// The key of the first element of the command document that is not empty, does
// not start with
// "$" and is not "lsid"; empty when there is none (or the bytes are no
// document).
std::string failedRunCommandName(const std::vector<uint8_t>& command) {
  if (command.empty()) return "";
  quarro::bsoncore::Document doc{std::span<const uint8_t>(command)};
  base::Result<std::vector<quarro::bsoncore::Element>> elements = doc.Elements();
  if (!elements) return "";
  for (const quarro::bsoncore::Element& e : *elements) {
    std::string key = e.Key();
    if (key.empty() || key.starts_with("$") || key == "lsid") continue;
    return key;
  }
  return "";
}

}  // namespace

void Tandry::installCommitAndExitEventBuilders() {
  SharedEventBuilders.AllowedDstWrites = [this](const tdcontext::C& ctx,
                                                const telemetry::CommonData& data) {
    return std::pair<std::shared_ptr<const shared::telemetry::Event>, base::Error>{
        std::make_shared<telemetry::AllowedDstWritesEvent>(createAllowedDstWritesEvent(ctx, data)),
        nullptr};
  };
  SharedEventBuilders.Committed = [this](const tdcontext::C& ctx,
                                         const telemetry::CommonData& data) {
    return std::pair<std::shared_ptr<const shared::telemetry::Event>, base::Error>{
        std::make_shared<telemetry::CommittedEvent>(createCommittedEvent(ctx, data)), nullptr};
  };
  SharedEventBuilders.ExitedWithError =
      [this](const tdcontext::C& ctx, const telemetry::CommonProgressData& data,
             const LabeledError& err, const erroranalysis::Analysis& analysis) {
        return std::pair<std::shared_ptr<const shared::telemetry::Event>, base::Error>{
            std::make_shared<telemetry::ExitedWithErrorEvent>(
                createExitedWithErrorEvent(ctx, data, err, analysis)),
            nullptr};
      };
}

std::tuple<int64_t, int64_t, LabeledError> Tandry::srcSizeForTelemetry(
    const tdcontext::C& ctx, std::optional<quarro::bson::Timestamp> at,
    const namespacefilter::Filter* filter) {
  if (!srcClient_) return {0, 0, lbl::Newf("there is no source client")};
  return GetSrcEstimatedTotalBytesAndNumCollections(ctx, at, filter);
}

struct Tandry::clusterHealthForTelemetry {
  metrics::ClusterHealthStats Src;
  metrics::ClusterHealthStats Dst;
  metrics::WriteQueueStats WriteQueue;
  metrics::ReplicationStats Replication;
  std::optional<double> WriteLatencyP99Ms;
};

Tandry::clusterHealthForTelemetry Tandry::readClusterHealthForTelemetry(const tdcontext::C& ctx) {
  clusterHealthForTelemetry out;
  metrics::initMetrics(ctx);
  out.Src = metrics::SrcClusterHealthMetrics()->LastHealthStats();
  out.Dst = metrics::DstClusterHealthMetrics()->LastHealthStats();
  out.WriteQueue = fetchDstWriteQueueStatsForTelemetry(ctx);
  out.Replication = fetchDstReplicationStatsForTelemetry(ctx);
  out.WriteLatencyP99Ms = fetchDstWriteLatencyStatsForTelemetry(ctx);
  return out;
}

namespace {

// The destination health groups and both clusters' last health samples of an
// event record.
template <class E>
void fillHealth(E& e, const metrics::ClusterDiskSpace& disk, const metrics::ClusterHealthStats& src,
                const metrics::ClusterHealthStats& dst, const metrics::WriteQueueStats& queue,
                const metrics::ReplicationStats& repl, std::optional<double> latency) {
  e.SrcUsedGiB = disk.SrcUsedGiB;
  e.SrcTotalGiB = disk.SrcTotalGiB;
  e.DstUsedGiB = disk.DstUsedGiB;
  e.DstTotalGiB = disk.DstTotalGiB;
  e.DstGlobalLockQueueWriters = queue.GlobalLockQueueWriters;
  e.DstWriteTimeQueuedMicrosDelta = queue.TimeQueuedMicrosDelta;
  e.DstWriteQueueDeltaWindowSeconds = queue.DeltaWindowSeconds;
  e.DstWriteTicketsOut = queue.TicketsOut;
  e.DstWriteTicketsTotal = queue.TotalTickets;
  e.DstWriteQueueLength = queue.QueueLength;
  static_cast<telemetry::DstReplicationFields&>(e) = repl.DstTelemetryFields();
  e.DstWriteCommandLatencyP99Ms = latency;
  e.SrcCPUUsage = src.CPUUsage;
  e.SrcRAMUsage = src.RAMUsage;
  e.SrcConsecutivePingFailures = src.ConsecutivePingFailures;
  e.SrcConsecutiveRetryFailures = src.ConsecutiveRetryFailures;
  e.DstCPUUsage = dst.CPUUsage;
  e.DstRAMUsage = dst.RAMUsage;
  e.DstConsecutivePingFailures = dst.ConsecutivePingFailures;
  e.DstConsecutiveRetryFailures = dst.ConsecutiveRetryFailures;
}

}  // namespace

telemetry::AllowedDstWritesEvent Tandry::createAllowedDstWritesEvent(
    const tdcontext::C& ctx, const telemetry::CommonData& data) {
  const globalStateReadings gs = readGlobalState(syncedMetaData_.get());
  if (!gs.CommitTs) {
    logTelemetryError(ctx, telemetry::String(telemetry::EventWithCommonDataType::AllowedDstWrites),
                      lbl::Newf("failed to get commitTs since it is None"));
  }
  auto [bytes, colls, err] = srcSizeForTelemetry(ctx, gs.CommitTs, gs.Filter.get());
  if (err) {
    logTelemetryError(ctx, telemetry::String(telemetry::EventWithCommonDataType::AllowedDstWrites),
                      lbl::Wrap(err,
                                "failed to get src estimated total bytes and number of "
                                "collections"));
    bytes = colls = 0;
  }
  telemetry::AllowedDstWritesEvent e;
  static_cast<telemetry::CommonData&>(e) = data;
  e.EstimatedTotalBytes = bytes;
  e.NumCollections = colls;
  if (Stats) {
    e.VerifierResultGenerationSuccess = toOptional(Stats->GetVerifierResultGenerationSuccess());
    e.VerifierResultGenerationExecutionTime =
        toOptional(Stats->GetVerifierResultGenerationExecutionTime());
  }
  return e;
}

telemetry::CommittedEvent Tandry::createCommittedEvent(const tdcontext::C& ctx,
                                                       const telemetry::CommonData& data) {
  const globalStateReadings gs = readGlobalState(syncedMetaData_.get());
  auto [bytes, colls, err] = srcSizeForTelemetry(ctx, gs.CommitTs, gs.Filter.get());
  (void)colls;
  if (err) {
    logValueCollectionError(ctx, telemetry::String(telemetry::EventWithCommonDataType::Committed),
                            lbl::Wrap(err, "failed to get src estimated total bytes"));
    bytes = 0;
  }
  const metrics::ClusterDiskSpace disk =
      telemetryIsNoOp(telemetry_) ? metrics::ClusterDiskSpace{} : readClusterDiskSpace(ctx);
  const clusterHealthForTelemetry health = readClusterHealthForTelemetry(ctx);

  telemetry::CommittedEvent e;
  static_cast<telemetry::CommonData&>(e) = data;
  e.EstimatedTotalBytes = bytes;
  if (Stats) {
    e.VerifierResultGenerationSuccess = toOptional(Stats->GetVerifierResultGenerationSuccess());
    e.VerifierResultGenerationExecutionTime =
        toOptional(Stats->GetVerifierResultGenerationExecutionTime());
  }
  fillHealth(e, disk, health.Src, health.Dst, health.WriteQueue, health.Replication,
             health.WriteLatencyP99Ms);
  static_cast<telemetry::EventCoalescingFields&>(e) = eventCoalescingFields(ctx);
  return e;
}

telemetry::ExitedWithErrorEvent Tandry::createExitedWithErrorEvent(
    const tdcontext::C& ctx, const telemetry::CommonProgressData& data, const LabeledError& err,
    const erroranalysis::Analysis& analysis) {
  const globalStateReadings gs = readGlobalState(syncedMetaData_.get());
  telemetry::ExitedWithErrorEvent e;
  static_cast<telemetry::CommonProgressData&>(e) = data;

  // The source's size as of its last operation.
  {
    LabeledError ts_err;
    quarro::bson::Timestamp ts{};
    if (!srcClient_) {
      ts_err = lbl::Newf("there is no source client");
    } else {
      std::tie(ts, ts_err) = lastop::GetLastOpTimeAndSyncShardClusterTime(
          ctx, srcClient_, std::nullopt, true, "getExitedWithErrorTimestamp", Retryer());
    }
    if (ts_err) {
      ctx.GetLogger().Debug().Err(ts_err).Msg(
          "Failed to get timestamp while sending exited with error event.");
    } else {
      auto [bytes, colls, size_err] = srcSizeForTelemetry(ctx, ts, gs.Filter.get());
      (void)colls;
      if (size_err) {
        ctx.GetLogger().Debug().Err(size_err).Msg(
            "Failed to get src estimated total bytes while sending exited with "
            "error event.");
      } else {
        e.EstimatedTotalBytes = bytes;
      }
    }
  }

  if (srcClient_) e.SrcVersion = srcClient_->GetVersion().String();
  if (dstClient_) e.DstVersion = dstClient_->GetVersion().String();
  if (srcTopologyCache_) {
    auto [type, type_err] = srcTopologyCache_->Get(ctx, retrySettings_);
    if (!type_err) e.SrcNodeType = type.String();
  }
  e.DstNodeType = TelemetryClusterInfo.DstNodeType;
  e.SrcNumShards = TelemetryClusterInfo.SrcShardCount;
  e.DstNumShards = TelemetryClusterInfo.DstShardCount;
  if (TelemetryClusterInfo.SrcHostInfo) e.SrcRedactedHostInfo = *TelemetryClusterInfo.SrcHostInfo;
  if (TelemetryClusterInfo.DstHostInfo) e.DstRedactedHostInfo = *TelemetryClusterInfo.DstHostInfo;
  if (srcClient_) {
    e.SrcClientOptions =
        telemetry::NewClientOptionsFromClient(srcClient_->GetClientOptions().get());
  }
  if (dstClient_) {
    e.DstClientOptions =
        telemetry::NewClientOptionsFromClient(dstClient_->GetClientOptions().get());
  }
  e.SrcUserRoles = formatRoles(srcAuthInfo_.AuthenticatedUserRoles);
  e.SrcUserPrivileges = formatPrivileges(srcAuthInfo_.AuthenticatedUserPrivileges);
  e.DstUserRoles = formatRoles(dstAuthInfo_.AuthenticatedUserRoles);
  e.DstUserPrivileges = formatPrivileges(dstAuthInfo_.AuthenticatedUserPrivileges);

  const metrics::ClusterDiskSpace disk = telemetryIsNoOp(telemetry_) || !srcClient_
                                             ? metrics::ClusterDiskSpace{}
                                             : readClusterDiskSpace(ctx);
  const clusterHealthForTelemetry health = readClusterHealthForTelemetry(ctx);
  fillHealth(e, disk, health.Src, health.Dst, health.WriteQueue, health.Replication,
             health.WriteLatencyP99Ms);

  // The error's text may quote a connection string; what leaves the process has
  // none of its credentials.
  e.ErrorMessage = err ? RedactConnectionStringsInText(err.Message()) : std::string();
  if (err) {
    for (const lbl::Label& l : err.Labels().Sorted()) e.ErrorLabels.push_back(l.String());
    e.ClientType = err.ClientType();
    e.FailedCommand = err.FailedCommand();
    e.FailedRunCommandName = failedRunCommandName(err.FailedRunCommand());
  }
  e.ErrorDiagnostics = analysis.Diagnostics();
  std::sort(e.ErrorDiagnostics.begin(), e.ErrorDiagnostics.end());
  e.IsUserError = toOptional(analysis.IsUserError());

  if (Stats) {
    e.VerifierResultGenerationSuccess = toOptional(Stats->GetVerifierResultGenerationSuccess());
    e.VerifierResultGenerationExecutionTime =
        toOptional(Stats->GetVerifierResultGenerationExecutionTime());
  }
  e.NumOplogSizeWarnings = numOplogSizeWarnings_.load();
  if (StartRequestForTelemetry) e.StartRequest = *StartRequestForTelemetry;
  e.WriteBlockingMode = gs.WriteBlockingMode;
  e.EnableCoalescing = ctx.HiddenFlags() && ctx.HiddenFlags()->EnableCoalescing;
  return e;
}

}  // namespace tandry
