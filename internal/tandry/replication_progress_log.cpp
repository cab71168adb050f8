#include "internal/tandry/replication_progress_log.h"
#include "eventlog/marshaler.h"

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/ticker.h"
#include "eventlog/marshaler.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/oplogmonitor/oplog_monitor.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdcontext/op_time_stats.h"
#include "internal/tandry/tdotel/attributes.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/util/dbtypes/client.h"

namespace tandry {

namespace bson = quarro::bson;

namespace {

// The overall lag at or below which change event application counts as caught up.
constexpr uint32_t kCaughtUpLagSeconds = 30;
// The lag the test failpoint pretends, just above the caught-up limit.
constexpr uint32_t kForcedHighLagSeconds = 31;
// A verifier this far behind while the sync is not may hold up the commit.
constexpr int64_t kVerifierLagWarningSeconds = 10;

double Seconds(base::Duration d) { return std::chrono::duration<double>(d).count(); }

void logSlowOperationWarning(const tdcontext::C& ctx, int64_t load_level) {
  const std::shared_ptr<tdcontext::OpTimeStats>& stats = ctx.GetOpTimeStats();
  if (!stats) return;
  const base::Duration threshold = ctx.HiddenFlags()->SlowOperationWarningThreshold;
  const std::pair<const char*, const tdcontext::OpTimeStat*> watched[] = {
      {"CollectionCopySourceRead", &stats->CollectionCopySourceReadOpTimeStats},
      {"CollectionCopyDestinationWrite", &stats->CollectionCopyDestinationWriteOpTimeStats},
      {"CEASourceRead", &stats->CEASourceReadOpTimeStats},
      {"CEADestinationWrite", &stats->CEADestinationWriteOpTimeStats},
  };
  std::vector<std::string> slow;
  for (const auto& [name, stat] : watched) {
    const base::Duration avg = stat->AvgAndMaxDuration().first;
    if (avg > threshold) slow.push_back(base::Sprintf("%s (avg %.2fs)", name, Seconds(avg)));
  }
  if (slow.empty()) return;
  ctx.GetLogger()
      .Warn()
      .Strs("slow operations", slow)
      .Msg(base::Sprintf(
          "Average server operation duration is higher than the threshold of %.2fs. This may "
          "indicate network congestion or resource strain on the source or destination. Please "
          "see %s for more details%s.",
          Seconds(threshold), std::string(constants::kSlowOperationsDocPath),
          load_level >= 2 ? ", and consider using a lower --loadLevel setting" : ""));
}

void logVerifierLagStats(const tdcontext::C& ctx, const Progress& doc, uint32_t overall_lag,
                         const replicationMetrics& metrics) {
  if (!doc.Verification) return;
  int64_t lags[2] = {0, 0};
  const std::pair<const char*, const VerificationDoc*> sides[] = {
      {"source", &doc.Verification->Source}, {"destination", &doc.Verification->Destination}};
  for (size_t i = 0; i < 2; ++i) {
    const auto& [client_type, side] = sides[i];
    if (!side->LagTimeSeconds) continue;
    lags[i] = *side->LagTimeSeconds;
    metrics.verifierLagGauge.Record(
        lags[i], tdotel::WithGlobalAttributes({metricsdk::String("clientType", client_type)}));
  }
  if (overall_lag < kVerifierLagWarningSeconds &&
      (lags[0] >= kVerifierLagWarningSeconds || lags[1] >= kVerifierLagWarningSeconds)) {
    ctx.GetLogger()
        .Warn()
        .Uint32("tandryLagTimeSeconds", overall_lag)
        .Int64("verifierSrcLagTimeSeconds", lags[0])
        .Int64("verifierDstLagTimeSeconds", lags[1])
        .Msg("Tandry lag is low but verifier lag is high. Commit may be blocked on verifier.");
  }
}

}  // namespace

void lagLogFields::MarshalEventObject(eventlog::Event& e) const {
  const std::pair<const char*, std::optional<uint32_t>> fields[] = {
      {"overallLagSeconds", lag_ ? lag_->OverallLagSeconds : std::nullopt},
      {"crudLagSeconds", lag_ ? lag_->CRUDLagSeconds : std::nullopt},
      {"ddlLagSeconds", lag_ ? lag_->DDLLagSeconds : std::nullopt},
  };
  for (const auto& [key, value] : fields) {
    if (value) {
      e.Uint32(key, *value);
    } else {
      e.Str(key, "<None>");
    }
  }
}

std::pair<uint32_t, lagLogFields> collectLagTimeMetrics(const Progress& doc,
                                                        const replicationMetrics& metrics) {
  if (!doc.Lag) return {0, lagLogFields(std::nullopt)};
  const Lag& lag = *doc.Lag;
  const metricsdk::AttributeSet& attrs = tdotel::WithGlobalAttributes();
  metrics.overallLagGauge.Record(lag.OverallLagSeconds.value_or(0), attrs);
  if (lag.CRUDLagSeconds) metrics.crudLagGauge.Record(*lag.CRUDLagSeconds, attrs);
  if (lag.DDLLagSeconds) metrics.ddlLagGauge.Record(*lag.DDLLagSeconds, attrs);
  return {lag.OverallLagSeconds.value_or(0), lagLogFields(lag)};
}

std::pair<uint32_t, uint32_t> collectEventApplicationStats(statistics::Stats& stats,
                                                           const Progress& doc) {
  if (!doc.TotalEventsApplied) {
    stats.SetPrevTotalEventsApplied(0);
    return {0, 0};
  }
  const uint32_t total = *doc.TotalEventsApplied;
  const uint32_t prev = stats.SwapPrevTotalEventsApplied(total);
  if (prev == 0) return {total, 0};
  const auto window =
      std::chrono::duration_cast<std::chrono::seconds>(constants::OpTimeStatsWindowSize).count();
  return {total, static_cast<uint32_t>(static_cast<uint32_t>(total - prev) / window)};
}

void Tandry::startLoggingReplicationProgress(const tdcontext::C& ctx, tdroutinegroup::Group& group,
                                             base::Duration tick) {
  const replicationMetrics metrics = createReplicationMetrics(ctx);
  group.NewRoutine("replication progress logger",
                   [this, metrics, tick](const tdcontext::C& rctx) -> LabeledError {
                     base::Ticker ticker(rctx.clock(), tick);
                     while (true) {
                       auto fired = ticker.C().Recv(rctx);
                       if (!fired || !*fired) return nullptr;
                       logReplicationProgress(rctx, metrics);
                     }
                   });
}

void Tandry::logReplicationProgress(const tdcontext::C& ctx, const replicationMetrics& metrics) {
  auto [doc, err] = GetProgressDoc(ctx);
  if (err) {
    if (ctx.Err() || base::Is(err, base::ErrCanceled)) return;
    ctx.GetLogger().Warn().Err(err).Msg(
        "Failed to get the replication progress to log. This will not impact sync "
        "functionality but indicates that an invalid tandry state was reached.");
    return;
  }
  auto [overall_lag, lag_fields] = collectLagTimeMetrics(doc, metrics);
  auto [total, rate] =
      Stats ? collectEventApplicationStats(*Stats, doc) : std::pair<uint32_t, uint32_t>{0, 0};
  const oplogmonitor::TimeRemaining tr = collectOplogMonitorStats(ctx);
  {
    shared::logger::Event line = ctx.GetLogger().Info();
    line.Str("phase", doc.Info.value_or("n/a"))
        .Uint32("totalEventsApplied", total)
        .Object("lag", lag_fields)
        .Uint32("eventApplicationRatePerSecond", rate)
        .Str("estimatedOplogTimeRemaining", tr.String());
    if (Stats) {
      line.TimestampOpt("lastAppliedCrudTs", Stats->GetMinimumLastAppliedCrudTs())
          .TimestampOpt("lastAppliedDDLTs", Stats->GetLastAppliedDDLTs());
    } else {
      line.Str("lastAppliedCrudTs", "<None>").Str("lastAppliedDDLTs", "<None>");
    }
    line.Str("ceaStage", doc.CEAStage.value_or("n/a")).Msg("Replication progress.");
  }

  // Recent operation durations and ping latencies.
  auto ping_text = [&](const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
                       std::string_view client_type, std::atomic<int64_t>* stored,
                       const metricsdk::Int64Histogram& latency,
                       const metricsdk::Int64Counter& unavailable) {
    const std::optional<base::Duration> rtt = latencyForClient(ctx, client, client_type);
    if (!rtt) {
      if (stored) stored->store(-1);
      unavailable.Add(1, tdotel::WithGlobalAttributes());
      return std::string("unreachable");
    }
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(*rtt).count();
    if (stored) stored->store(ms);
    latency.Record(ms, tdotel::WithGlobalAttributes());
    return base::Sprintf("%.2f", static_cast<double>(ms));
  };
  const std::string src_ping =
      ping_text(srcClient_, "source", Stats ? &Stats->SrcPingLatencyMs : nullptr,
                metrics.srcPingLatencyMs, metrics.srcUnavailableCount);
  const std::string dst_ping =
      ping_text(dstClient_, "destination", Stats ? &Stats->DstPingLatencyMs : nullptr,
                metrics.dstPingLatencyMs, metrics.dstUnavailableCount);
  {
    shared::logger::Event line = ctx.GetLogger().Info();
    line.Str("interval", base::Sprintf("%v", constants::OpTimeStatsWindowSize));
    if (const std::shared_ptr<tdcontext::OpTimeStats>& s = ctx.GetOpTimeStats()) {
      line.Object("CollectionCopySourceRead", s->CollectionCopySourceReadOpTimeStats)
          .Object("CollectionCopyDestinationWrite", s->CollectionCopyDestinationWriteOpTimeStats)
          .Object("CEASourceRead", s->CEASourceReadOpTimeStats)
          .Object("CEADestinationWrite", s->CEADestinationWriteOpTimeStats)
          .Object("DestinationWriteCommandLatency", s->DestinationWriteCommandLatencyOpTimeStats);
    }
    line.Str("sourcePingLatencyMs", src_ping)
        .Str("destinationPingLatencyMs", dst_ping)
        .Msg("Recent operation duration stats.");
  }

  logSlowOperationWarning(ctx, LoadSettings ? LoadSettings->LoadLevel() : 0);

  // The source's average rate of CRUD events since the change stream start.
  {
    std::optional<base::Time> start;
    std::vector<base::Time> last_events;
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
          if (gs != nullptr) start = base::Time::Unix(gs->ChangeStreamStartAtTs.T, 0);
          if (rd == nullptr) return;
          for (const resumedata::ChangeStreamResumeInfo& info : rd->CRUDResumeInfo) {
            if (info.LastEventTs) last_events.push_back(base::Time::Unix(info.LastEventTs->T, 0));
          }
        });
    if (start && !last_events.empty()) {
      base::Duration sum{0};
      for (const base::Time& t : last_events) sum += t.Sub(*start);
      const base::Duration avg = sum / static_cast<int64_t>(last_events.size());
      if (avg > base::Duration{0}) {
        const double avg_seconds = Seconds(avg);
        ctx.GetLogger()
            .Info()
            .Time("startTs", *start)
            .Str("averageDuration", base::Sprintf("%.2f", avg_seconds))
            .Str("srcCRUDEventsPerSec",
                 base::Sprintf("%.2f", doc.TotalEventsApplied.value_or(0) / avg_seconds))
            .Msg("Estimated average rate of CRUD events on the source.");
      }
    }
  }

  logVerifierLagStats(ctx, doc, overall_lag, metrics);

  // The caught-up event, once per process.
  if (doc.Info && *doc.Info == resumedata::phase::ChangeEventApplication.String()) {
    uint32_t lag = overall_lag;
    if (ctx.TriggerFailpoint("ForceTDLagTimeHighFailpoint", true)) {
      ctx.GetLogger().Info().Msg("Forced tandry lag time to be high due to failpoint for test.");
      lag = kForcedHighLagSeconds;
    }
    if (lag <= kCaughtUpLagSeconds && !ceaCaughtUpSent_.exchange(true)) {
      if (ProgressWiring.SendCEACaughtUpEvent) ProgressWiring.SendCEACaughtUpEvent(ctx);
    }
  }

  if (ProgressWiring.IndexCreationProgress) {
    if (std::shared_ptr<const eventlog::LogObjectMarshaler> tracker =
            ProgressWiring.IndexCreationProgress()) {
      ctx.GetLogger()
          .Info()
          .Object("indexCreationProgress", *tracker)
          .Msg("Index creation progress.");
    }
  }
}

oplogmonitor::TimeRemaining Tandry::collectOplogMonitorStats(const tdcontext::C& ctx) {
  std::shared_ptr<oplogmonitor::Monitor> monitor = OplogMonitor();
  const oplogmonitor::TimeRemaining tr =
      monitor ? monitor->OplogTimeRemaining() : oplogmonitor::TimeRemaining{};
  if (tr.LessThan(ctx.HiddenFlags()->OplogSizeWarningThresholdHours)) {
    ctx.GetLogger().Warn().Str("estimatedOplogTimeRemaining", tr.String()).Msg(SmallOplogWarning());
    numOplogSizeWarnings_.fetch_add(1);
  }
  return tr;
}

std::optional<base::Duration> Tandry::latencyForClient(
    const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
    std::string_view client_type) const {
  if (!client) return std::nullopt;
  const base::Time start = GetTimeNow();
  if (LabeledError err = client->Ping(ctx, client->GetClientOptions()->ReadPreference)) {
    ctx.GetLogger()
        .Debug()
        .Str("clientType", client_type)
        .AnErr("handledError", err)
        .Msg("Client is temporarily unreachable.");
    return std::nullopt;
  }
  return GetTimeNow().Sub(start);
}

}  // namespace tandry
