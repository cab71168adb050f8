// The progress document of this instance. Before initialization ends it says "INITIALIZING"; an
// instance that has started no sync says "IDLE"; otherwise the state decides which keys are
// filled (setProgressFields). Building it refreshes the cached phase and stage of the gauges.

#include "internal/tandry/progress.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <shared_mutex>
#include <string>

#include "base/format.h"
#include "internal/tandry/change_event_application.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/oplogmonitor/oplog_monitor.h"
#include "internal/tandry/redact_conn_string.h"
#include "internal/tandry/resumedata/phase/phase.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/tandry_internal.h"
#include "internal/tandry/util/slowness/slowness.h"
#include "internal/tandry/writeblocking/writeblocking.h"
#include "shared/labelederror/builder.h"

namespace tandry {

namespace bson = quarro::bson;
namespace lbl = shared::labelederror;
namespace phase = resumedata::phase;
using Json = nlohmann::ordered_json;

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. The language makes the initialization of a local static happen once even when several
// threads arrive together.
const std::string& SrcWritesBlockedWarning() {
  static const std::string text = base::Sprintf(
      "Tandry will block writes on the source cluster during /commit by default. If tandry "
      "terminates unexpectedly during commit, writes to the source cluster may remain blocked. In "
      "such cases, please unblock the writes manually by running the command `db.adminCommand( "
      "{setUserWriteBlockMode: 1, global: false} )`. See %s for more details on the "
      "setUserWriteBlockMode command.",
      std::string(constants::kUserWriteBlockingDocPath));
  return text;
}

const std::string& SmallOplogWarning() {
  static const std::string text = base::Sprintf(
      "The amount of available oplog on the source cluster may be too small for tandry to "
      "complete successfully. See %s for more details on sizing the source oplog.",
      std::string(constants::kOplogSizingDocPath));
  return text;
}

namespace {

using internal_tandry::kLongWaitInterval;

// For keys that are present in every answer: an unset value becomes null. Keys that should vanish
// when unset are written behind an `if` instead, and readers of the JSON can tell the two apart.
template <class T>
Json OrNull(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json LagJSON(const Lag& lag) {
  Json j = Json::object();
  j["overallLagSeconds"] = OrNull(lag.OverallLagSeconds);
  j["crudLagSeconds"] = OrNull(lag.CRUDLagSeconds);
  j["ddlLagSeconds"] = OrNull(lag.DDLLagSeconds);
  return j;
}

// There are two levels of absence: no metrics at all gives null, while metrics without a measured
// ping give an object whose pingLatencyMs is null.
Json ClusterMetricsJSON(const std::optional<ClusterMetrics>& m) {
  if (!m) return nullptr;
  Json j = Json::object();
  j["pingLatencyMs"] = OrNull(m->PingLatencyMs);
  return j;
}

// Only the phase is written unconditionally. A document that has nothing but a phase, as
// verificationProgress builds before a verifier exists, comes out as {"phase":"not started"}.
Json VerificationDocJSON(const VerificationDoc& d) {
  Json j = Json::object();
  if (d.ScannedCollectionCount) j["scannedCollectionCount"] = *d.ScannedCollectionCount;
  if (d.TotalCollectionCount) j["totalCollectionCount"] = *d.TotalCollectionCount;
  j["phase"] = d.Phase;
  if (d.LagTimeSeconds) j["lagTimeSeconds"] = *d.LagTimeSeconds;
  if (d.HashedDocumentCount) j["hashedDocumentCount"] = *d.HashedDocumentCount;
  if (d.EstimatedDocumentCount) j["estimatedDocumentCount"] = *d.EstimatedDocumentCount;
  return j;
}

Json VerificationJSON(const VerificationProgress& v) {
  Json j = Json::object();
  j["source"] = VerificationDocJSON(v.Source);
  j["destination"] = VerificationDocJSON(v.Destination);
  if (v.MismatchAnalysis) {
    const VerificationAnalysis& a = *v.MismatchAnalysis;
    j["mismatchAnalysis"] = Json{{"collectionsToScan", a.CollectionsToScan},
                                 {"collectionsScanned", a.CollectionsScanned},
                                 {"documentsToScan", a.DocumentsToScan},
                                 {"documentsScanned", a.DocumentsScanned}};
  }
  return j;
}

Json VantorJSON(const VantorLiveMigrateMetrics& m) {
  // Created as an array explicitly, so that a sync without transitions shows [] and not null.
  Json transitions = Json::array();
  for (const PhaseTransitionDoc& t : m.PhaseTransitions) {
    // The capitalized keys here and in PhaseTransitions below differ from the style of the other
    // keys. They are part of the output, so changing their case changes what readers must look
    // for.
    transitions.push_back(Json{{"Phase", t.Phase}, {"Ts", Json{{"T", t.Ts.T}, {"I", t.Ts.I}}}});
  }
  return Json{{"initialNumCollectionsTotal", m.InitialNumCollectionsTotal},
              {"initialNumCollectionsCopied", m.InitialNumCollectionsCopied},
              {"PhaseTransitions", std::move(transitions)},
              {"totalCRUDEventsApplied", m.TotalCRUDEventsApplied},
              {"totalDDLEventsApplied", m.TotalDDLEventsApplied}};
}

// Seconds first, then the increment.
bool Before(const bson::Timestamp& a, const bson::Timestamp& b) {
  // Example: {T 5, I 9} comes before {T 6, I 1}, because the increment decides only when the
  // seconds are equal. Equal timestamps are not before each other.
  return a.T != b.T ? a.T < b.T : a.I < b.I;
}

}  // namespace

// The ordered JSON type keeps keys in the order they are first assigned, so the order of these
// statements is the order of the output. Some unset fields become null and others are left out;
// moving a field from one form to the other changes the document's shape for its readers.
std::string Progress::JSON() const {
  Json j = Json::object();
  j["state"] = State;
  j["canCommit"] = CanCommit;
  j["canWrite"] = CanWrite;
  j["info"] = OrNull(Info);
  if (CEAStage) j["ceaStage"] = *CEAStage;
  j["lag"] = Lag ? LagJSON(*Lag) : Json(nullptr);
  j["lagTimeSeconds"] = OrNull(LagTimeSeconds);
  j["collectionCopy"] = CollectionCopy
                            ? Json{{"estimatedTotalBytes", CollectionCopy->EstimatedTotalBytes},
                                   {"estimatedCopiedBytes", CollectionCopy->EstimatedCopiedBytes}}
                            : Json(nullptr);
  j["directionMapping"] = DirectionMapping ? Json{{"Source", DirectionMapping->Source},
                                                  {"Destination", DirectionMapping->Destination}}
                                           : Json(nullptr);
  if (TotalEventsApplied) j["totalEventsApplied"] = *TotalEventsApplied;
  if (TandryID) j["tandryID"] = *TandryID;
  if (CoordinatorID) j["coordinatorID"] = *CoordinatorID;
  if (Verification) j["verification"] = VerificationJSON(*Verification);
  if (VantorLiveMigrateMetrics)
    j["vantorLiveMigrateMetrics"] = VantorJSON(*VantorLiveMigrateMetrics);
  // Both error texts are left out when empty, so the presence of the key itself signals a failure.
  if (!Error.empty()) j["error"] = Error;
  if (!ErrorDescription.empty()) j["errorDescription"] = ErrorDescription;
  if (EstimatedSecondsToCEACatchup)
    j["estimatedSecondsToCEACatchup"] = *EstimatedSecondsToCEACatchup;
  if (IndexBuilding) {
    j["indexBuilding"] = Json{{"indexesBuilt", IndexBuilding->IndexesBuilt},
                              {"totalIndexesToBuild", IndexBuilding->TotalIndexesToBuild},
                              {"collectionsFinished", IndexBuilding->CollectionsFinished},
                              {"collectionsTotal", IndexBuilding->CollectionsTotal}};
  }
  if (!Warnings.empty()) j["warnings"] = Warnings;
  if (!EstimatedOplogTimeRemaining.empty()) {
    j["estimatedOplogTimeRemaining"] = EstimatedOplogTimeRemaining;
  }
  j["source"] = ClusterMetricsJSON(Source);
  j["destination"] = ClusterMetricsJSON(Destination);
  // Names and texts from the clusters may hold any bytes: invalid UTF-8 is replaced, not thrown.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Decides whether the change streams have caught up with the moment this phase began. If it was
// entered at {100, 0} and the streams last saw {99, 5} and {120, 1}, the first is still behind and
// the stage is the collection copy drain. Once the first reaches {100, 0} it is no longer before
// the entry, and the stage becomes steady. A single stream without a last event keeps the drain
// stage; an empty stream list gives the steady one.
std::optional<std::string> computeCEAStage(const resumedata::ResumeData& rd) {
  const resumedata::PhaseTransition* entry = nullptr;
  // Walks from the newest transition back, so if the phase was entered more than once, the latest
  // entry is the one that counts.
  for (auto it = rd.PhaseTransitions.rbegin(); it != rd.PhaseTransitions.rend(); ++it) {
    if (it->Phase == phase::ChangeEventApplication.String()) {
      entry = &*it;
      break;
    }
  }
  // Without a recorded entry there is nothing to compare with, so the stage stays unset and its
  // key is left out of the JSON.
  if (entry == nullptr) return std::nullopt;
  for (const resumedata::ChangeStreamResumeInfo& info : rd.CRUDResumeInfo) {
    if (!info.LastEventTs || Before(*info.LastEventTs, entry->Ts)) {
      return std::string(kCEAStageCollectionCopyDrain);
    }
  }
  return std::string(kCEAStageSteadyState);
}

std::expected<webserver::api::Progress, LabeledError> Tandry::GetProgress(const tdcontext::C& ctx) {
  auto [doc, err] = GetProgressDoc(ctx);
  if (err) return std::unexpected(err);
  return webserver::api::Progress{doc.JSON()};
}

// Copies what it needs from the shared metadata into locals, then lets setProgressFields fill the
// rest according to the state. When an error is returned, the document beside it may be only
// partly filled; GetProgress drops it in that case.
std::pair<Progress, LabeledError> Tandry::GetProgressDoc(const tdcontext::C& entry_ctx) {
  entry_ctx.GetLogger().Info().Msg("getprogress handler called");
  const tdcontext::C ctx = entry_ctx.WithLoggerComponent("progress API");
  Progress doc;
  doc.TandryID = instanceID();
  // Tested before the lock and before any metadata is read, so a starting instance answers at once
  // with just its state and ID.
  if (!isInitialized_.load()) {
    doc.State = "INITIALIZING";
    return {std::move(doc), nullptr};
  }

  // The lock is created unlocked so that the wait itself takes place inside RunAndDetect, where it
  // is timed. It is shared, so several progress requests can hold it together, and it is kept
  // until the function returns, covering setProgressFields as well.
  std::shared_lock<std::shared_mutex> lock(metadataLockForProgress_, std::defer_lock);
  util::slowness::RunAndDetect(
      ctx.GetLogger(), kLongWaitInterval, "acquiring metadata lock", [&] { lock.lock(); },
      ctx.clock());

  std::string current_phase;
  std::optional<bson::Timestamp> commit_ts;
  bool src_writes_blocked = false;
  std::string verification_mode;
  std::optional<std::string> commit_failure;
  // Defaults for when the callback gets no stored data: the instance counts as idle, and
  // coordinatorID is set, so its key appears in the JSON, unlike during initialization.
  doc.CoordinatorID = "";
  doc.State = resumedata::StateIdle;
  // Either pointer may be null, and both are used only inside the callback. Values needed later
  // are copied out, so nothing refers to the metadata once the call is over.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (gs != nullptr) {
          doc.CoordinatorID = gs->Coordinator;
          src_writes_blocked = gs->WriteBlockingMode == writeblocking::SourceAndDestination.value;
          verification_mode = gs->VerificationMode;
          commit_ts = gs->ChangeStreamCommitTs;
          commit_failure = gs->CommitFailure;
        }
        if (rd == nullptr) return;
        doc.State = rd->CurrentState;
        // An idle instance gets no phase, stage or direction, so none of the steps below apply to
        // it.
        if (doc.State == resumedata::StateIdle) return;
        current_phase = std::string(rd->SyncPhase.String());
        doc.Info = current_phase;
        cachedProgress_->phase.Store(current_phase);
        if (current_phase == phase::ChangeEventApplication.String()) {
          doc.CEAStage = computeCEAStage(*rd);
        }
        // Stands outside the `if` so that the gauge is rewritten in the other phases too, from an
        // unset stage, and does not keep the last value of this phase.
        cachedProgress_->ceaStage.store(ceaStageMetricValue(doc.CEAStage));
        // The label stays with its cluster and only the roles swap: when cluster1 is the source,
        // Source shows the "cluster1: " text and Destination the "cluster0: " one. Any other
        // stored source counts as the forward direction. The connection strings go through
        // RedactConnString before they enter the document.
        const bool reversed = rd->DirectionMapping.Source == "cluster1";
        std::string c0 = "cluster0: " + RedactConnString(Options.Cluster0);
        std::string c1 = "cluster1: " + RedactConnString(Options.Cluster1);
        doc.DirectionMapping = reversed ? DirectionMappingDoc{c1, c0} : DirectionMappingDoc{c0, c1};
      });

  // Without a destination client the answer is idle, whatever state was read above, and the phase
  // text is removed to match.
  if (!dstClient_) {
    doc.State = resumedata::StateIdle;
    doc.Info.reset();
    return {std::move(doc), nullptr};
  }
  if (doc.State != resumedata::StateIdle) {
    if (LabeledError err = setProgressFields(ctx, doc, current_phase, commit_ts, src_writes_blocked,
                                             verification_mode)) {
      return {std::move(doc), err};
    }
    // Every instance of a sync whose coordinator's commit failed says so until an attempt passes.
    const bool committing = doc.State == resumedata::StateCommitting ||
                            doc.State == resumedata::StateAnalyzingFailedVerification;
    // Looks at the state as well as the stored failure, so a failure text is shown only while a
    // commit is under way. It runs after setProgressFields and adds to the fields filled there.
    if (committing && commit_failure) {
      doc.Error = kCommitFailedError;
      doc.ErrorDescription = *commit_failure;
    }
    if (ctx.HiddenFlags()->Orchestrator == "vantorLiveMigrate") {
      doc.VantorLiveMigrateMetrics = retrieveVantorLiveMigrateMetrics(ctx);
    }
  }
  return {std::move(doc), nullptr};
}

// Expects a state other than idle, and the TandryID and CoordinatorID already set. The fields
// common to all states are filled first, then one branch per state adds its own and returns.
LabeledError Tandry::setProgressFields(const tdcontext::C& ctx, Progress& doc,
                                       const std::string& current_phase,
                                       std::optional<bson::Timestamp> commit_ts,
                                       bool src_writes_blocked,
                                       const std::string& verification_mode) {
  if (Stats) doc.TotalEventsApplied = Stats->GetTotalEventsApplied();
  util::slowness::RunAndDetect(
      ctx.GetLogger(), kLongWaitInterval, "getting bytes-copied stats",
      [&] {
        // The pair holds the total first and the copied bytes second, the same order as the fields
        // of CollectionCopyDoc.
        auto [total, copied] = GetByteStats();
        doc.CollectionCopy = CollectionCopyDoc{total, copied};
      },
      ctx.clock());
  // A stored 0 means that no ping has been measured, so it becomes null in the JSON; 12 is shown
  // as 12. Missing Stats take the same path by passing 0.
  auto ping = [](int64_t ms) {
    return ClusterMetrics{ms == 0 ? std::nullopt : std::optional<int64_t>(ms)};
  };
  doc.Source = ping(Stats ? Stats->SrcPingLatencyMs.load() : 0);
  doc.Destination = ping(Stats ? Stats->DstPingLatencyMs.load() : 0);
  const bool is_coordinator = doc.TandryID == doc.CoordinatorID;
  // Added before the state branches so that a paused sync, which returns just below, carries the
  // warning too.
  if (src_writes_blocked) doc.Warnings.push_back(SrcWritesBlockedWarning());

  const std::string& state = doc.State;
  if (state == resumedata::StatePaused) return nullptr;
  if (state == resumedata::StateRunning) {
    // One reading of the lag, both shown and judged for canCommit.
    doc.Lag = lagTimes(sourceLastOpTime(ctx));
    doc.LagTimeSeconds = doc.Lag->OverallLagSeconds;
    // The hook may be unset, in which case canCommit keeps its default. An error from it is the
    // reason why a commit is not possible yet, not a failure of this request, so it is logged at
    // debug level and the document is still built.
    if (ProgressWiring.CanCommit) {
      if (LabeledError err = ProgressWiring.CanCommit(ctx, doc.LagTimeSeconds)) {
        ctx.GetLogger()
            .Debug()
            .AnErr("handledError", err)
            .Msg("Setting `canCommit: false` in /progress response.");
      } else {
        doc.CanCommit = true;
      }
    }
    doc.Verification = verificationProgress(verification_mode, is_coordinator);
    // The estimate compares an earlier stored lag with the present one, so it needs both. With
    // either missing, the key is left out.
    if (Stats && doc.LagTimeSeconds) {
      auto [prior_seconds, prior_ts] = Stats->GetEarliestStoredLagTimeSecondsAndTs();
      if (prior_ts.IsSome()) {
        // The clock's time is put into the same form as the stored timestamp: whole seconds in T,
        // which has 32 bits, and an increment of 0.
        const bson::Timestamp now{static_cast<uint32_t>(ctx.clock().Now().Unix()), 0};
        doc.EstimatedSecondsToCEACatchup =
            estimateLagTimeToZero(prior_seconds, prior_ts.MustGet(), *doc.LagTimeSeconds, now);
      }
    }
    if (ProgressWiring.IndexBuilding) doc.IndexBuilding = ProgressWiring.IndexBuilding();
    if (std::shared_ptr<oplogmonitor::Monitor> monitor = OplogMonitor()) {
      // Read once, so the remaining time shown and the warning judged from it cannot disagree.
      const oplogmonitor::TimeRemaining tr = monitor->OplogTimeRemaining();
      doc.EstimatedOplogTimeRemaining = tr.String();
      if (tr.LessThan(ctx.HiddenFlags()->OplogSizeWarningThresholdHours)) {
        doc.Warnings.push_back(SmallOplogWarning());
      }
    }
    return nullptr;
  }
  if (state == resumedata::StateCommitted) {
    // Committed goes together with the CommitComplete phase only; any other pairing breaks an
    // invariant and is not reported as ordinary progress.
    invariant::Assert(&ctx, current_phase == phase::CommitComplete.String(),
                      "Tandry state is %#q, but phase (%#q) is invalid.", state, current_phase);
    doc.CanWrite = true;
    // The lag is set to zero here, not measured, since there is nothing left to catch up with
    // after the commit.
    doc.Lag = zeroLag();
    doc.LagTimeSeconds = 0;
    doc.Verification = verificationProgress(verification_mode, is_coordinator);
    return nullptr;
  }
  if (state == resumedata::StateReversing) {
    doc.Lag = zeroLag();
    doc.LagTimeSeconds = 0;
    return nullptr;
  }
  if (state == resumedata::StateCommitting ||
      state == resumedata::StateAnalyzingFailedVerification) {
    // Writes on the destination open up before the state turns to committed: already while waiting
    // for index constraints to be enabled. In the earlier phases of a commit this stays false.
    doc.CanWrite = current_phase == phase::WaitingForIndexConstraintEnablement.String() ||
                   current_phase == phase::CommitComplete.String();
    // Measured against the commit timestamp, not the source's latest operation as in the running
    // state, because that timestamp is the point the sync has to reach.
    doc.Lag = lagTimes(commit_ts);
    doc.LagTimeSeconds = doc.Lag->OverallLagSeconds;
    doc.Verification = verificationProgress(verification_mode, is_coordinator);
    return nullptr;
  }
  if (state == resumedata::StateIdle) {
    // GetProgressDoc calls this function only for states other than idle, so arriving here means
    // that filter was broken.
    invariant::Assert(&ctx, false, "%#q state should have been filtered out", state);
    return nullptr;
  }
  // A newly added state needs its own branch above; until then each progress request in that state
  // ends with this error.
  return lbl::Newf("Unknown state: %s", state);
}

// Only the coordinator reports verification, and only when it is enabled. In the other cases the
// key is missing from the JSON, which differs from the "not started" answer a coordinator gives
// before its verifier exists.
std::optional<VerificationProgress> Tandry::verificationProgress(
    const std::string& verification_mode, bool is_coordinator) const {
  if (verification_mode == constants::VerificationModeDisabled.value || !is_coordinator) {
    return std::nullopt;
  }
  std::shared_ptr<Verifier> verifier = GetVerifier();
  VerificationProgress out;
  if (!verifier) {
    out.Source.Phase = out.Destination.Phase = "not started";
    return out;
  }
  // Both sides and the analysis come from one snapshot, so their numbers belong together.
  const VerifierProgress p = verifier->Progress();
  out.Source = p.Src;
  out.Destination = p.Dst;
  out.MismatchAnalysis = p.Analysis;
  return out;
}

// Takes the metadata a second time, which works because GetProgressDoc's own callback has ended by
// then and has copied out only single values, not the list of transitions.
VantorLiveMigrateMetrics Tandry::retrieveVantorLiveMigrateMetrics(const tdcontext::C& ctx) {
  VantorLiveMigrateMetrics m;
  util::slowness::RunAndDetect(
      ctx.GetLogger(), kLongWaitInterval, "getting collections-copied stats",
      [&] {
        auto [total, copied] = GetTotalAndCopiedColls();
        m.InitialNumCollectionsTotal = total;
        m.InitialNumCollectionsCopied = copied;
      },
      ctx.clock());
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
        // Leaves the transition list empty, which the JSON shows as [].
        if (rd == nullptr) return;
        for (const resumedata::PhaseTransition& t : rd->PhaseTransitions) {
          m.PhaseTransitions.push_back(PhaseTransitionDoc{t.Phase, t.Ts});
        }
      });
  // Without Stats the two event totals keep the defaults of the struct.
  if (Stats) {
    m.TotalCRUDEventsApplied = Stats->GetTotalCRUDEventsApplied();
    m.TotalDDLEventsApplied = Stats->GetTotalDDLEventsApplied();
  }
  return m;
}

}  // namespace tandry
