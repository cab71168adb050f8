// The progress document: the operator's view of one instance of the sync, answered by
// GET /api/v1/progress and built again by the replication progress log every 30 seconds
// (Tandry::GetProgressDoc). JSON() writes it with its keys in a fixed order: absent optional
// values as null, the keys documented as omitted left out when absent or empty.
//
//   auto [doc, err] = td->GetProgressDoc(ctx);   // doc is filled as far as it got on error
//   std::string body = doc.JSON();
//
// Thread-safety: a document is a plain value owned by its builder.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/tandry/lag.h"
#include "internal/tandry/verifier.h"
#include "quarro-driver/bson/primitive.h"

namespace tandry {

namespace resumedata {
struct ResumeData;
}  // namespace resumedata

// The progress document's "error" while the coordinator's last commit attempt has failed (its
// "errorDescription" is that failure).
inline constexpr char kCommitFailedError[] = "CommitFailed";

// The two stages of change event application.
inline constexpr char kCEAStageCollectionCopyDrain[] = "collection copy drain";
inline constexpr char kCEAStageSteadyState[] = "steady state";

struct CollectionCopyDoc {
  int64_t EstimatedTotalBytes = 0;   // "estimatedTotalBytes"
  int64_t EstimatedCopiedBytes = 0;  // "estimatedCopiedBytes"
};

// Written under the keys "Source" and "Destination".
struct DirectionMappingDoc {
  std::string Source;
  std::string Destination;
};

struct ClusterMetrics {
  std::optional<int64_t> PingLatencyMs;  // "pingLatencyMs", null when never measured
};

// One side of the verification block, as the verifier reports it: every key but "phase" is left
// out when unknown.
using VerificationDoc = VerifierClusterProgress;
using VerificationAnalysis = VerifierAnalysisProgress;

struct VerificationProgress {
  VerificationDoc Source;
  VerificationDoc Destination;
  std::optional<VerificationAnalysis> MismatchAnalysis;  // left out when absent
};

struct IndexBuildingProgress {
  int64_t IndexesBuilt = 0;
  int64_t TotalIndexesToBuild = 0;
  int64_t CollectionsFinished = 0;
  int64_t CollectionsTotal = 0;
};

struct PhaseTransitionDoc {
  std::string Phase;
  quarro::bson::Timestamp Ts;
};

struct VantorLiveMigrateMetrics {
  int64_t InitialNumCollectionsTotal = 0;
  int64_t InitialNumCollectionsCopied = 0;
  std::vector<PhaseTransitionDoc> PhaseTransitions;  // "PhaseTransitions"
  uint32_t TotalCRUDEventsApplied = 0;
  uint32_t TotalDDLEventsApplied = 0;
};

struct Progress {
  std::string State;
  bool CanCommit = false;
  bool CanWrite = false;
  std::optional<std::string> Info;
  std::optional<std::string> CEAStage;  // left out when absent
  std::optional<tandry::Lag> Lag;
  std::optional<uint32_t> LagTimeSeconds;
  std::optional<CollectionCopyDoc> CollectionCopy;
  std::optional<DirectionMappingDoc> DirectionMapping;
  std::optional<uint32_t> TotalEventsApplied;                                // left out when absent
  std::optional<std::string> TandryID;                                       // left out when absent
  std::optional<std::string> CoordinatorID;                                  // left out when absent
  std::optional<VerificationProgress> Verification;                          // left out when absent
  std::optional<tandry::VantorLiveMigrateMetrics> VantorLiveMigrateMetrics;  // left out when absent
  std::string Error;             // left out when empty; kCommitFailedError or nothing
  std::string ErrorDescription;  // left out when empty
  std::optional<uint32_t> EstimatedSecondsToCEACatchup;  // left out when absent
  std::optional<IndexBuildingProgress> IndexBuilding;    // left out when absent
  std::vector<std::string> Warnings;                     // left out when empty
  std::string EstimatedOplogTimeRemaining;               // left out when empty
  std::optional<ClusterMetrics> Source;
  std::optional<ClusterMetrics> Destination;

  // Compact JSON, keys in the order of the fields above.
  std::string JSON() const;
};

// The warning added while writes are blocked on both clusters, and the one added while the
// source's oplog window is below the warning threshold. Each ends with a pointer to more help.
const std::string& SrcWritesBlockedWarning();
const std::string& SmallOplogWarning();

// The stage of change event application: absent without a "change event application" entry in
// the phase history; "collection copy drain" while a CRUD stream has applied no event since the
// newest such entry; "steady state" otherwise (also without CRUD streams).
std::optional<std::string> computeCEAStage(const resumedata::ResumeData& rd);

}  // namespace tandry
