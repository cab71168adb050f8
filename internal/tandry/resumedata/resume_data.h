// ResumeData: one instance's record of where it stands, kept as one document of the destination's
// `__qdb_internal_tandry.resumeData`, keyed by the instance identifier: state and phase, the resume
// point of each change stream, which cluster plays which role, the event counters and the phase
// history. A restarted instance reads it back; other instances poll it to follow this one.
//
//   ResumeData rd = NewResumeData("coordinator", 4);
//   rd.TransitionState(&ctx, StateRunning);
//   LabeledError err = rd.PersistStateUpdate(ctx, dst, retryer, /*in_txn=*/false);
//
// A ResumeData has no lock of its own: the live document of an instance is changed only under the
// synced-metadata holder's write lock and read under its read lock, and the writes here are made
// from private copies. Documents read for other instances belong to their reader.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/reflect/type.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/resumedata/state.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "quarro-driver/bson/document.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-driver/bson/raw.h"
#include "shared/labelederror/labeled_error.h"

namespace tandry::resumedata {

using shared::labelederror::LabeledError;
using DstClient = std::shared_ptr<const util::dbtypes::DestinationClient>;

using constants::kMetadataDBName;
inline constexpr std::string_view kResumeDataCollName = "resumeData";
inline constexpr int64_t InitialResumeDataReversalCount = 1;
// The wait between two looks for another instance's document.
inline constexpr base::Duration kResumeDataPollInterval = std::chrono::milliseconds(200);

// Where one change stream resumes.
struct ChangeStreamResumeInfo {
  // Left out of the stored document when empty.
  quarro::bson::Raw ChangeStreamResumeToken;           // "changeStreamResumeToken"
  std::optional<quarro::bson::Timestamp> LastEventTs;  // "lastEventTs", null when absent

  // "{resumeToken: <token or <nil>>, lastEventTs: <{T, I} or <None>>}", for log lines.
  std::string String() const;
};

// The start request's cluster names ("cluster0", "cluster1") in their current roles.
struct DirectionMapping {
  std::string Source;       // "source"
  std::string Destination;  // "destination"

  // "source: %s, destination: %s"
  std::string String() const;
  friend bool operator==(const DirectionMapping&, const DirectionMapping&) = default;
};

// The part of the document read without the rest at a restart.
struct BootstrapData {
  int64_t ResumeDataReversalCount = 0;  // "resumeDataReversalCount"
};

// Event counts by operation type. Unset (null when stored) until the first count arrives.
using OpTypeCounts = std::map<std::string, int64_t>;
using CollAttrCounts = std::map<std::string, OpTypeCounts>;

// The document. The state and phase fields come from InstanceProgress; StateTransitions is not
// stored. Counters are 64-bit in memory and on disk, so they never wrap.
struct ResumeData : InstanceProgress {
  int64_t ResumeDataReversalCount = InitialResumeDataReversalCount;  // "resumeDataReversalCount"
  std::string TandryID;                                              // "_id"
  std::vector<ChangeStreamResumeInfo> CRUDResumeInfo;                // "crudChangeStreamResumeInfo"
  ChangeStreamResumeInfo DDLResumeInfo;                              // "ddlChangeStreamResumeInfo"
  resumedata::DirectionMapping DirectionMapping;                     // "directionMapping"
  std::optional<OpTypeCounts> CRUDEventsReceivedPerOpType;  // "crudEventsReceivedPerOpType"
  std::optional<OpTypeCounts> DDLEventsReceivedPerOpType;   // "ddlEventsReceivedPerOpType"
  std::optional<CollAttrCounts> EventsReceivedPerCollAttrAndOpType;
  // "eventsReceivedPerCollAttrAndOpType"

  // --- In memory ---------------------------------------------------------------------------
  // The earliest last-event time of all streams (seconds, then increment); absent when none has
  // one.
  std::optional<quarro::bson::Timestamp> OldestAppliedTs() const;
  void AugmentCRUDEventsPerOpType(const OpTypeCounts& counts);
  void AugmentDDLEventsPerOpType(const OpTypeCounts& counts);
  // REQUIRES: an empty batch, or one that holds the attribute "any" (an invariant failure
  // otherwise).
  void AugmentEventsPerCollAttrAndOpType(const tdcontext::C& ctx, const CollAttrCounts& counts);
  // The CRUD counters with the DDL counters copied over them.
  OpTypeCounts GetEventsReceivedPerOpType() const;
  // A copy; absent when the counters were never created.
  std::optional<CollAttrCounts> GetEventsReceivedPerCollAttrAndOpType() const;

  // --- Writes ------------------------------------------------------------------------------
  // Each takes the destination client, the retryer for runs outside a transaction, and whether
  // ctx is bound to a transaction (then the write runs once, without the retryer).

  // Replaces the stored document with this one, inserting it when absent.
  LabeledError Persist(const tdcontext::C& ctx, const DstClient& dst,
                       const retry::Retryer<>& retryer, bool in_txn) const;
  // Sets "state".
  LabeledError PersistStateUpdate(const tdcontext::C& ctx, const DstClient& dst,
                                  const retry::Retryer<>& retryer, bool in_txn) const;
  // Sets "syncPhase", then "phaseTransitions"; the second is not tried when the first fails.
  LabeledError PersistPhaseUpdate(const tdcontext::C& ctx, const DstClient& dst,
                                  const retry::Retryer<>& retryer, bool in_txn) const;
  // Sets both resume-info fields in one update. Without a client it only logs.
  LabeledError PersistResumeStreamInfo(const tdcontext::C& ctx, const DstClient& dst,
                                       const retry::Retryer<>& retryer, bool in_txn) const;

 private:
  LabeledError updateResumeDataField(const tdcontext::C& ctx, const DstClient& dst, bool in_txn,
                                     std::string_view field, const quarro::bson::Value& value,
                                     const std::string& value_text,
                                     const retry::Retryer<>& retryer) const;
};

TANDRY_DESCRIBED(ChangeStreamResumeInfo);
TANDRY_DESCRIBED(DirectionMapping);
TANDRY_DESCRIBED(BootstrapData);
TANDRY_DESCRIBED(ResumeData);

// A new, unsaved document: the identifier, phase "uninitialized", state "IDLE", reversal count 1
// and num_crud_streams empty CRUD resume infos.
ResumeData NewResumeData(std::string tandry_id, int num_crud_streams);

// Creates `resumeData` without options; an existing collection is success.
LabeledError CreateResumeDataColl(const tdcontext::C& ctx, const DstClient& dst,
                                  const retry::Retryer<>& retryer);

// Runs findAndModify on `resumeData` with filter and update. When nothing matched, the
// no-document error is wrapped with the reason found on the destination (no metadata database,
// no collection, no document, or the _id the stored document has instead).
LabeledError UpdateDoc(const tdcontext::C& ctx, const DstClient& dst, const quarro::bson::D& filter,
                       const quarro::bson::D& update);

// Deletes this instance's document from the SOURCE cluster's metadata database.
LabeledError Delete(const tdcontext::C& ctx,
                    const std::shared_ptr<const util::dbtypes::SourceClient>& src,
                    const std::string& tandry_id, const retry::Retryer<>& retryer);

// The live upgrade step of `resumeData`: nothing to do.
inline LabeledError UpgradeMetadata(const tdcontext::C&, const DstClient&, int64_t) {
  return nullptr;
}

// --- Reads: linearizable, on the primary, each in a fresh retry run -------------------------

// The reversal count of the instance's document; count 0 when there is none.
std::pair<BootstrapData, LabeledError> GetPersistedBootstrapData(const tdcontext::C& ctx,
                                                                 const retry::Settings& settings,
                                                                 const DstClient& dst,
                                                                 const std::string& tandry_id);
// The same through a client of either side.
std::pair<int64_t, LabeledError> GetResumeDataReversalCount(
    const tdcontext::C& ctx, const retry::Settings& settings,
    const std::shared_ptr<const util::dbtypes::UnsafeClient>& client, const std::string& tandry_id);
// The instance's document, looked for every 200 ms until timeout has passed (0: one look). When
// it never appears: def when given, else a time-out error. The wait ends with ctx.
std::pair<std::optional<ResumeData>, LabeledError> GetResumeDataByTandryID(
    const tdcontext::C& ctx, const retry::Settings& settings, const DstClient& dst,
    const std::string& tandry_id, base::Duration timeout, const std::optional<ResumeData>& def);

}  // namespace tandry::resumedata
