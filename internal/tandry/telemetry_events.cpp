// The coordinator's analytics event senders: the shared-data path of the twelve kinds, the plain
// progress events and the telemetry heartbeat. A telemetry failure is one debug line and never
// reaches the sync.

#include "internal/tandry/telemetry_events.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/format.h"
#include "base/ticker.h"
#include "internal/erroranalysis/analysis.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/indexcatalog/index_creation_tracker.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tdroutinegroup/group.h"
#include "internal/tandry/telemetry/events.h"
#include "internal/tandry/telemetry_client.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "internal/tandry/verifier.h"
#include "shared/telemetry/client.h"

namespace tandry {

using telemetry::EventWithCommonDataType;

// The senders return nothing, so a failed send ends here, as a debug line with the event's name
// and the cause.
void logTelemetryError(const tdcontext::C& ctx, std::string_view event_name,
                       const base::Error& err) {
  ctx.GetLogger()
      .Debug()
      .Str("eventName", event_name)
      .AnErr("cause", err)
      .Msg("Failed to send telemetry event. This will not affect sync functionality.");
}

// err may be empty: a missing analysis is logged through here as well, and the line then has no
// cause field.
void logValueCollectionError(const tdcontext::C& ctx, std::string_view value_name,
                             const base::Error& err) {
  auto line = ctx.GetLogger().Debug();
  line.Str("valueName", value_name);
  if (err) line.AnErr("cause", err);
  line.Msg("Failed to collect value for telemetry event. This will not affect sync functionality.");
}

// Track gets a raw pointer, and some callers keep the event on their own stack, so the pointer is
// good only until this function returns. A null client is replaced by a no-op one, so callers need
// not test for it.
base::Error trackTelemetryEvent(const std::shared_ptr<TelemetryClient>& client,
                                const shared::telemetry::Event& event) {
  // The temporary no-op TelemetryClient is gone after this statement; the shared pointer keeps the
  // analytics client it gave alive for the call below.
  std::shared_ptr<shared::telemetry::Client> events =
      client ? client->EventClient() : NewNoopTelemetryClient()->EventClient();
  return events->Track(&event);
}

// A null client counts as no-op, in line with the fallback in trackTelemetryEvent, so the costly
// collection of data can be skipped for both.
bool telemetryIsNoOp(const std::shared_ptr<TelemetryClient>& client) {
  return client == nullptr || client->EventClient()->IsNoOp();
}

// Copies the non-null entries and cuts them to the kMaxSlowSamplingsInEvent slowest. A list within
// the limit keeps its input order; only a longer one is sorted, slowest first.
std::vector<telemetry::PartitionSamplingStats> selectSlowSamplings(
    const std::vector<std::shared_ptr<const statistics::PartitionSamplingStats>>& all) {
  std::vector<telemetry::PartitionSamplingStats> out;
  out.reserve(all.size());
  for (const auto& s : all) {
    if (!s) continue;
    out.push_back({.CollectionUUID = s->CollectionUUID,
                   .CollectionSizeBytes = s->CollectionSizeBytes,
                   .CollectionDocCount = s->CollectionDocCount,
                   .SamplingType = s->SamplingType,
                   .SamplingExecutionTime = s->SamplingExecutionTime,
                   .SampleSize = s->SampleSize});
  }
  if (out.size() <= kMaxSlowSamplingsInEvent) return out;
  // The order of the two tests matters. With both times unknown the first answers false either way
  // round, so the entries count as equal, as a strict weak ordering demands; with the tests
  // swapped each would come before the other. Being stable, the sort keeps entries with equal
  // times in input order.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    if (!a.SamplingExecutionTime) return false;  // unknown times go last
    if (!b.SamplingExecutionTime) return true;
    return *a.SamplingExecutionTime > *b.SamplingExecutionTime;
  });
  // The list is longer than the limit here, so this only cuts the tail and never adds default
  // entries.
  out.resize(kMaxSlowSamplingsInEvent);
  return out;
}

// duration_cast truncates toward zero, so a fraction of a second is dropped: 70.9 s would be sent
// as 70.
int64_t sustainedDurationSeconds(base::Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// For 200 events in and 150 out, 50 were eliminated, a reduction of 25 percent. The counts are
// unsigned, so the subtraction relies on output not exceeding input.
telemetry::EventCoalescingFields coalescingFields(bool enabled, uint64_t input, uint64_t output) {
  telemetry::EventCoalescingFields f;
  f.CoalescingEnabled = enabled;
  f.CoalescingInputEvents = input;
  f.CoalescingOutputEvents = output;
  f.TotalEventsEliminated = input - output;
  // Without the test for zero, a run with no events yet would divide 0.0 by 0.0 and send a NaN.
  f.CoalescingReductionPct =
      input == 0 ? 0.0
                 : static_cast<double>(f.TotalEventsEliminated) / static_cast<double>(input) * 100;
  return f;
}

namespace {

// The common data of one event, copied into the record's CommonData or CommonProgressData base.
template <class E>
std::shared_ptr<const shared::telemetry::Event> withCommonData(const telemetry::CommonData& data) {
  auto e = std::make_shared<E>();
  // Assigning through the base reference fills just that part of the new event; the fields E adds
  // itself keep their defaults.
  static_cast<telemetry::CommonData&>(*e) = data;
  return e;
}

template <class E>
std::shared_ptr<const shared::telemetry::Event> withCommonProgressData(
    const telemetry::CommonProgressData& data) {
  auto e = std::make_shared<E>();
  static_cast<telemetry::CommonProgressData&>(*e) = data;
  return e;
}

// Shared body of the senders that have neither an exit error nor an analysis to pass. kind decides
// which event is built, while event_name appears only in the line written on failure, so the two
// must be kept in step by hand.
void sendShared(Tandry& td, const tdcontext::C& ctx, EventWithCommonDataType kind,
                std::string_view event_name) {
  if (base::Error err = td.sendSharedEventWithErrMsg(ctx, kind, nullptr, nullptr)) {
    logTelemetryError(ctx, event_name, err);
  }
}

}  // namespace

// --- The shared-data path ---------------------------------------------------------------------

Tandry::commonProgressDataResult Tandry::createCommonProgressData(const tdcontext::C& ctx,
                                                                  EventWithCommonDataType kind) {
  // Gathers the data from the synced metadata, both clients, Stats, the destination server and the
  // verifier. Where an optional source is absent, its fields keep their defaults. Only a failed
  // status request to the destination can set Err.
  commonProgressDataResult result;
  telemetry::CommonProgressData& data = result.Data;
  bool has_natural_order_filter = false;
  // Used when there is no resume data. It counts as an early phase further down, so no
  // natural-order statistics are attached in that case.
  std::string phase_name = resumedata::phase::Uninitialized.String();
  if (syncedMetaData_) {
    // rd and gs are parameters of the callback, so the phase name and the filter flag are copied
    // to locals for use after it returns. Each pointer is tested separately, because one may be
    // null without the other.
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
          if (rd != nullptr) {
            std::map<std::string, int64_t> per_op;
            if (rd->CRUDEventsReceivedPerOpType) {
              for (const auto& [op, n] : *rd->CRUDEventsReceivedPerOpType) per_op[op] = n;
            }
            if (rd->DDLEventsReceivedPerOpType) {
              for (const auto& [op, n] : *rd->DDLEventsReceivedPerOpType) per_op[op] = n;
            }
            // Summed from the merged CRUD and DDL map before that map is moved into the event
            // data: 5 inserts and 2 creates give 7.
            int64_t received = 0;
            for (const auto& [op, n] : per_op) received += n;
            data.NumTotalEventsReceived = static_cast<uint32_t>(received);
            data.NumTotalEventsReceivedPerOpType = std::move(per_op);
            if (rd->EventsReceivedPerCollAttrAndOpType) {
              for (const auto& [attr, counts] : *rd->EventsReceivedPerCollAttrAndOpType) {
                data.NumTotalEventsReceivedPerCollAttrAndOpType[attr] =
                    std::map<std::string, int64_t>(counts.begin(), counts.end());
              }
            }
            // The number sent is one less than the stored count, so a stored 1 is sent as 0.
            data.ReversalCount = static_cast<uint32_t>(rd->ResumeDataReversalCount) - 1u;
            phase_name = rd->SyncPhase.String();
          }
          if (gs != nullptr) {
            data.TdCoordinatorID = gs->Coordinator;
            data.VerificationMode = gs->VerificationMode;
            has_natural_order_filter = gs->CopyInNaturalOrderFilter.has_value();
            result.DetectRandomId = gs->DetectRandomId;
          }
        });
  }
  data.SrcIsVantor = util::dbtypes::IsConnectedToVantor(srcClient_.get());
  data.DstIsVantor = util::dbtypes::IsConnectedToVantor(dstClient_.get());
  if (srcClient_) data.SrcStorageType = std::string(srcClient_->StorageType().TelemetryLabel());
  if (dstClient_) data.DstStorageType = std::string(dstClient_->StorageType().TelemetryLabel());
  if (Stats) data.NumTotalEventsApplied = Stats->GetTotalEventsApplied();

  auto [status, status_err] =
      util::topologyutil::FetchServerStatus(ctx, retrySettings_, dstClient_);
  if (status_err) {
    // An exit with an error is still described when the destination does not answer, as that may
    // be the very reason for the exit. The data gathered so far is kept and DstNumWrites stays at
    // its default.
    if (kind != EventWithCommonDataType::ExitedWithError) {
      // A fresh result drops everything collected above, so for the other kinds the caller gets
      // default data together with Err, not a partly filled record.
      commonProgressDataResult zero;
      zero.Err = base::Wrap(status_err, "failed to get num writes on dst");
      return zero;
    }
  } else {
    data.DstNumWrites =
        status.Opcounters.Update + status.Opcounters.Insert + status.Opcounters.Delete;
  }

  // The local shared pointer keeps the verifier alive while its progress is read. Progress is
  // called once, so all four counts come from the same answer.
  if (std::shared_ptr<Verifier> verifier = GetVerifier()) {
    VerifierProgress progress = verifier->Progress();
    data.SrcEstimatedDocumentCount = progress.Src.EstimatedDocumentCount;
    data.DstEstimatedDocumentCount = progress.Dst.EstimatedDocumentCount;
    data.SrcHashedDocumentCount = progress.Src.HashedDocumentCount;
    data.DstHashedDocumentCount = progress.Dst.HashedDocumentCount;
  }

  // The pair holds the estimated total first and the copied bytes second; createEnteredCCEvent
  // takes the other half.
  data.EstimatedCopiedBytes = GetByteStats().second;

  // Compared by name, because the phase left the callback as text. Natural-order statistics are
  // attached only when the phase is none of these three, the last of which is the collection copy
  // itself.
  const bool early_phase =
      phase_name == resumedata::phase::Uninitialized.String() ||
      phase_name == resumedata::phase::InitializingCollectionsAndIndexes.String() ||
      phase_name == resumedata::phase::CollectionCopy.String();
  if (has_natural_order_filter && !early_phase && Stats) {
    auto stats = std::make_shared<telemetry::PartitionCopyInNaturalOrderStats>();
    stats->TotalCollectionCountCopiedInNaturalOrder =
        Stats->TotalCollectionCountCopiedInNaturalOrder.load();
    stats->TotalCollectionSizeCopiedInNaturalOrder =
        Stats->TotalCollectionSizeCopiedInNaturalOrder.load();
    stats->TotalPartitionCopyInNaturalOrderDurationSec =
        Stats->TotalPartitionCopyInNaturalOrderDurationSec.load();
    stats->TotalPartitionCopyInNaturalOrderRetries =
        Stats->TotalPartitionCopyInNaturalOrderRetries.load();
    {
      // The largest and smallest values are plain fields guarded by this lock, so they are read
      // together under it. The totals above are loaded one by one without it and may be from a
      // slightly different moment.
      base::ReaderLock lock(Stats->NaturalOrderStatsLock);
      stats->MaxCollectionSizeCopiedInNaturalOrder = Stats->MaxCollectionSizeCopiedInNaturalOrder;
      stats->MinCollectionSizeCopiedInNaturalOrder = Stats->MinCollectionSizeCopiedInNaturalOrder;
      stats->MaxPartitionCopyInNaturalOrderDurationSec =
          Stats->MaxPartitionCopyInNaturalOrderDurationSec;
      stats->MinPartitionCopyInNaturalOrderDurationSec =
          Stats->MinPartitionCopyInNaturalOrderDurationSec;
    }
    // Stays null when the conditions above do not hold; createEnteredCEAEvent passes that null on
    // to its event.
    result.NaturalOrder = std::move(stats);
  }
  return result;
}

// Puts the size of the job on top of the common data: bytes, collections, indexes by kind and the
// load settings. Without Stats or LoadSettings the fields they would supply keep their defaults.
telemetry::EnteredCCEvent Tandry::createEnteredCCEvent(const tdcontext::C&,
                                                       const telemetry::CommonProgressData& data) {
  telemetry::EnteredCCEvent e;
  static_cast<telemetry::CommonProgressData&>(e) = data;
  e.EstimatedTotalBytes = GetByteStats().first;
  if (Stats) {
    e.NumCollections = Stats->GetNumCollections();
    e.NumSrcIndexes = Stats->GetNumSrcIndexes();
    e.NumHashedSrcIndexes = Stats->GetNumHashedSrcIndexes();
    e.NumUniqueSrcIndexes = Stats->GetNumUniqueSrcIndexes();
    e.NumTTLSrcIndexes = Stats->GetNumTTLSrcIndexes();
    e.NumHiddenSrcIndexes = Stats->GetNumHiddenSrcIndexes();
    std::vector<statistics::Stats::CollectionStatsPtr> largest =
        Stats->GetNLargestCollectionStats(kNumLargestCollectionsInEvent);
    // The field is assigned only when there is something to list, so with no collections it keeps
    // its default.
    if (!largest.empty()) {
      std::vector<telemetry::LargestCollectionStats> list;
      list.reserve(largest.size());
      for (const auto& cs : largest) {
        // Taken once per collection, so the eight fields of an entry come from one value instead
        // of separate reads.
        statistics::CollectionStatsForTelemetry t = cs->ToTelemetryStats();
        list.push_back({.Uuid = t.Uuid,
                        .EstimatedTotalBytes = t.EstimatedTotalBytes,
                        .EstimatedDocCount = t.EstimatedDocCount,
                        .NumSrcIndexes = t.NumSrcIndexes,
                        .NumHashedSrcIndexes = t.NumHashedSrcIndexes,
                        .NumUniqueSrcIndexes = t.NumUniqueSrcIndexes,
                        .NumTTLSrcIndexes = t.NumTTLSrcIndexes,
                        .NumHiddenSrcIndexes = t.NumHiddenSrcIndexes});
      }
      e.LargestCollectionStats = std::move(list);
    }
  }
  if (LoadSettings) {
    e.NumParallelPartitions = LoadSettings->NumParallelPartitions;
    e.NumTotalInserters = LoadSettings->NumTotalInserters;
  }
  return e;
}

telemetry::EnteredCEAEvent Tandry::createEnteredCEAEvent(
    const tdcontext::C&, const telemetry::CommonProgressData& data,
    std::shared_ptr<telemetry::PartitionCopyInNaturalOrderStats> natural_order,
    bool detect_random_id) {
  // The two groups of statistics treat absence differently: natural_order may be null and is
  // stored as it is, while the random-id record is always created and keeps its defaults when
  // detection is off or there is no Stats.
  telemetry::EnteredCEAEvent e;
  static_cast<telemetry::CommonProgressData&>(e) = data;
  e.NaturalOrderStats = std::move(natural_order);
  auto random_id = std::make_shared<telemetry::DetectRandomIdStats>();
  if (detect_random_id && Stats) {
    statistics::Stats& stats = *Stats;
    random_id->DetectRandomIdTotalTime = stats.DetectRandomIdTotalTime.load();
    // The values are copied under the lock and evaluated after it is released, so writers do not
    // wait for the scan.
    std::vector<double> values;
    {
      base::ReaderLock lock(stats.RandomIdStatsLock);
      random_id->DetectRandomIdMaxTime = stats.DetectRandomIdMaxTime;
      values = stats.RandomIdRVals;
    }
    random_id->TotalRandomIdColls = static_cast<int64_t>(values.size());
    // On an empty list minmax_element returns the end iterator, which must not be dereferenced,
    // and the average would divide by zero. For 0.2, 0.4 and 0.9 the minimum is 0.2, the maximum
    // 0.9 and the average 1.5 / 3 = 0.5.
    if (!values.empty()) {
      auto [min, max] = std::minmax_element(values.begin(), values.end());
      random_id->RandomIdMinRVal = *min;
      random_id->RandomIdMaxRVal = *max;
      double sum = 0;
      for (double v : values) sum += v;
      random_id->RandomIdAvgRVal = sum / static_cast<double>(values.size());
    }
  }
  e.DetectRandomIdStats = std::move(random_id);
  return e;
}

// Without Stats both counts are zero, which gives a reduction of 0 percent. Absent hidden flags
// count as coalescing being disabled.
telemetry::EventCoalescingFields Tandry::eventCoalescingFields(const tdcontext::C& ctx) const {
  auto [input, output] = Stats ? Stats->GetEventCoalescingStats() : std::pair<uint64_t, uint64_t>();
  const bool enabled = ctx.HiddenFlags() != nullptr && ctx.HiddenFlags()->EnableCoalescing;
  return coalescingFields(enabled, input, output);
}

// Sends one event in three steps: collect the common data, build the record for kind, track it. A
// returned error means the event was not built or not tracked; trouble with the common data is
// only logged. exit_err and analysis are used for ExitedWithError alone, and the other senders
// pass null for both.
base::Error Tandry::sendSharedEventWithErrMsg(const tdcontext::C& ctx, EventWithCommonDataType kind,
                                              const LabeledError& exit_err,
                                              const erroranalysis::Analysis* analysis) {
  // Tested before the no-op check, so a missing destination client is an error even when telemetry
  // is off.
  if (!dstClient_) {
    return base::New("cannot send a telemetry event if the destination client is not set");
  }
  // Nothing would be sent: the common data costs a round trip to the destination.
  if (telemetryIsNoOp(telemetry_)) return nullptr;
  commonProgressDataResult common = createCommonProgressData(ctx, kind);
  // Not a reason to stop: the event still goes out, with default values for the common data.
  if (common.Err) logValueCollectionError(ctx, telemetry::String(kind), common.Err);
  // Events without progress figures are built from this narrower view, and the progress events
  // from common.Data itself. It is a reference into common, which must stay in place until the
  // event is built.
  const telemetry::CommonData& data = common.Data;

  std::shared_ptr<const shared::telemetry::Event> event;
  // The builders in SharedEventBuilders are hooks that may be unset; an empty one ends in this
  // error instead of being called.
  auto unbuilt = [&] {
    return base::Errorf("the %s event has no builder", telemetry::String(kind));
  };
  switch (kind) {
    case EventWithCommonDataType::AllowedDstWrites:
    case EventWithCommonDataType::Committed: {
      // Both kinds are built from the same arguments, so they share the code below and differ only
      // in the hook chosen here.
      const SharedEventBuilderHooks::FromCommonData& build =
          kind == EventWithCommonDataType::AllowedDstWrites ? SharedEventBuilders.AllowedDstWrites
                                                            : SharedEventBuilders.Committed;
      if (!build) return unbuilt();
      auto [built, err] = build(ctx, data);
      if (err) return err;
      event = std::move(built);
      break;
    }
    case EventWithCommonDataType::CEACaughtUp:
      event = withCommonData<telemetry::CEACaughtUpEvent>(data);
      break;
    case EventWithCommonDataType::EnteredCC:
      event = std::make_shared<telemetry::EnteredCCEvent>(createEnteredCCEvent(ctx, common.Data));
      break;
    case EventWithCommonDataType::EnteredCEA:
      // Only the NaturalOrder pointer is moved out of common; common.Data is passed by reference
      // and copied into the event.
      event = std::make_shared<telemetry::EnteredCEAEvent>(createEnteredCEAEvent(
          ctx, common.Data, std::move(common.NaturalOrder), common.DetectRandomId));
      break;
    case EventWithCommonDataType::ExitedWithError: {
      // Declared outside the if because analysis points into it until the builder has returned.
      std::optional<erroranalysis::Analysis> stand_in;
      if (analysis == nullptr) {
        // createCommonProgressData sets no Err for this kind, so the line names the missing value
        // without a cause.
        logValueCollectionError(ctx, telemetry::String(kind) + ".MissingAnalysis", common.Err);
        stand_in.emplace(erroranalysis::MissingAnalysis());
        analysis = &*stand_in;
      }
      if (!SharedEventBuilders.ExitedWithError) return unbuilt();
      auto [built, err] =
          SharedEventBuilders.ExitedWithError(ctx, common.Data, exit_err, *analysis);
      if (err) return err;
      event = std::move(built);
      break;
    }
    case EventWithCommonDataType::FinishedBuildingInitialIndexes: {
      auto e = std::make_shared<telemetry::FinishedBuildingInitialIndexesEvent>();
      static_cast<telemetry::CommonData&>(*e) = data;
      // Before a tracker exists the event is still sent, with IndexesBuilt at its default.
      if (std::shared_ptr<indexcatalog::IndexCreationTracker> tracker = GetIndexCreationTracker()) {
        e->IndexesBuilt = tracker->GetTotalIndexesBuilt();
      }
      event = std::move(e);
      break;
    }
    case EventWithCommonDataType::Heartbeat:
      event = withCommonProgressData<telemetry::HeartbeatEvent>(common.Data);
      break;
    case EventWithCommonDataType::Paused:
      event = withCommonProgressData<telemetry::PausedEvent>(common.Data);
      break;
    case EventWithCommonDataType::Resumed:
      event = withCommonProgressData<telemetry::ResumedEvent>(common.Data);
      break;
    case EventWithCommonDataType::StartedCommit:
      event = withCommonData<telemetry::StartedCommitEvent>(data);
      break;
    case EventWithCommonDataType::Reversed:
      event = withCommonData<telemetry::ReversedEvent>(data);
      break;
    // A kind without a case above ends here, so a new kind has to be given one before it can be
    // sent.
    default:
      return base::New("failed to get telemetry shared event type as it is invalid");
  }
  // A hook may return neither an error nor an event; without this test the next line would
  // dereference null.
  if (!event) return base::Errorf("the %s event was not built", telemetry::String(kind));
  return trackTelemetryEvent(telemetry_, *event);
}

// --- Senders ------------------------------------------------------------------------------------

void Tandry::sendEnteredCCEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::EnteredCC, "entered collection copy");
}
void Tandry::sendEnteredCEAEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::EnteredCEA, "entered change event application");
}
void Tandry::sendCEACaughtUpEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::CEACaughtUp,
             "change event application caught up");
}
void Tandry::sendFinishedBuildingInitialIndexesEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::FinishedBuildingInitialIndexes,
             "index checker service finished building initial indexes");
}
void Tandry::sendPausedEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::Paused, "paused");
}
void Tandry::sendResumedEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::Resumed, "resumed");
}
void Tandry::sendStartedCommitEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::StartedCommit, "started commit");
}
void Tandry::sendAllowedDstWritesEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::AllowedDstWrites,
             "allowed writes on destination");
}
void Tandry::sendCommittedEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::Committed, "committed");
}
void Tandry::sendReversedEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::Reversed, "reversed");
}
// Each call collects the common data anew, including the status request to the destination, unless
// telemetry is a no-op.
void Tandry::sendHeartbeatEvent(const tdcontext::C& ctx) {
  sendShared(*this, ctx, EventWithCommonDataType::Heartbeat, "heartbeat");
}
void Tandry::sendExitedWithErrorEvent(const tdcontext::C& ctx, const LabeledError& err,
                                      const erroranalysis::Analysis& analysis) {
  // Goes past sendShared, which would pass null for both the error and the analysis.
  if (base::Error e = sendSharedEventWithErrMsg(ctx, EventWithCommonDataType::ExitedWithError, err,
                                                &analysis)) {
    logTelemetryError(ctx, "exited with error", e);
  }
}

// Carries no common data, so it needs no destination client and makes no request to the
// destination. Without Stats the event is still sent, with its sampling list at the default.
void Tandry::sendFinishedPartitionSamplingEvent(const tdcontext::C& ctx) {
  telemetry::FinishedPartitionSamplingEvent e;
  if (Stats)
    e.PartitionSamplingStats = selectSlowSamplings(Stats->GetAllSlowPartitionSamplingStats());
  if (base::Error err = trackTelemetryEvent(telemetry_, e)) {
    logTelemetryError(ctx, "finished partition sampling", err);
  }
}

// Works from a client and statistics alone, without a Tandry; the member function below passes its
// own. Either pointer may be null: the counts are then zero, or the event goes to a no-op client.
void sendSustainedHighSpreadDisparity(const tdcontext::C& ctx,
                                      const std::shared_ptr<TelemetryClient>& client,
                                      const std::shared_ptr<statistics::Stats>& stats,
                                      base::Duration duration) {
  telemetry::SustainedHighSpreadDisparityEvent e;
  auto [input, output] = stats ? stats->GetEventCoalescingStats() : std::pair<uint64_t, uint64_t>();
  // The same rule as in Tandry::eventCoalescingFields, so a change to how these values are found
  // belongs in both places.
  const bool enabled = ctx.HiddenFlags() != nullptr && ctx.HiddenFlags()->EnableCoalescing;
  static_cast<telemetry::EventCoalescingFields&>(e) = coalescingFields(enabled, input, output);
  // An hour reported by the detector is sent as 3600, a remainder of 70 s as 70.
  e.SustainedDurationSeconds = sustainedDurationSeconds(duration);
  if (base::Error err = trackTelemetryEvent(client, e)) {
    logTelemetryError(ctx, "Sustained high spread disparity", err);
  }
}

void Tandry::sendSustainedHighSpreadDisparityEvent(const tdcontext::C& ctx,
                                                   base::Duration duration) {
  sendSustainedHighSpreadDisparity(ctx, telemetry_, Stats, duration);
}

// --- The heartbeat ------------------------------------------------------------------------------

void Tandry::startTelemetryHeartbeat(const tdcontext::C& ctx, tdroutinegroup::Group& group) {
  (void)ctx;
  // The routine captures this, so the Tandry must outlive it. It uses the context handed over by
  // the group, not the one given to startTelemetryHeartbeat, so that it ends with the group.
  group.NewRoutine("telemetry heartbeat", [this](const tdcontext::C& rctx) -> LabeledError {
    // Read once, so a later change of HeartbeatInterval does not reach a routine that is already
    // running.
    const base::Duration period = HeartbeatInterval;
    base::Ticker ticker(rctx.clock(), period);  // stopped on every way out
    while (true) {
      // The wait comes before the send, so starting the routine does not itself send a heartbeat.
      auto tick = ticker.C().Recv(rctx);
      // A receive that fails and one that yields an empty value both end the loop. Null is
      // returned because this is the normal end and not a failure of the group.
      if (!tick || !*tick) return nullptr;  // the group's context ended
      // A failure is logged inside and the loop goes on to the next tick, so one lost heartbeat
      // does not stop the later ones.
      sendHeartbeatEvent(rctx);
    }
  });
}

}  // namespace tandry
