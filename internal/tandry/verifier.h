// Verifier: the coordinator's view of the embedded verifier, held in the coordinator's
// atomically replaced slot (Tandry::GetVerifier/SetVerifier). Only the coordinator instance
// builds one; followers never have one. Beside the interface stand the values that cross it: the
// options a verifier is built from, its progress, and the builder that makes one. The verifier
// itself lives above this directory and is installed as the process's default builder by the
// program (SetDefaultVerifierBuilder); tests install a builder of their own on the coordinator
// (Tandry::VerifierBuilderFunc). At commit the coordinator compares
// documents and then metadata at the commit time (source) and the destination's final time,
// combines both results into the final one and, when that one fails and the operator asked for it,
// has the document mismatches analysed.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "eventlog/level.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/webserver/api/api.h"
#include "internal/webserver/api/web_api_error.h"
#include "quarro-driver/bson/primitive.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/logger/logger.h"

namespace shared::telemetry {
class Client;
}  // namespace shared::telemetry

namespace quarrogo::failpoints {
class Manager;
}  // namespace quarrogo::failpoints

namespace tandry {

// The phase a side of the verifier reports once it has finished.
inline constexpr std::string_view kVerifierPhaseComplete = "complete";

// One side's verification progress as the verifier reports it; absent values are unknown.
struct VerifierClusterProgress {
  std::optional<uint64_t> EstimatedDocumentCount;
  std::optional<uint64_t> HashedDocumentCount;
  std::optional<int64_t> LagTimeSeconds;
  std::string Phase;
  std::optional<int64_t> ScannedCollectionCount;
  std::optional<int64_t> TotalCollectionCount;
};

// The counters of a running document mismatch analysis.
struct VerifierAnalysisProgress {
  int64_t CollectionsScanned = 0;
  int64_t CollectionsToScan = 0;
  int64_t DocumentsScanned = 0;
  int64_t DocumentsToScan = 0;
};

struct VerifierProgress {
  VerifierClusterProgress Src;
  VerifierClusterProgress Dst;
  // Present once a mismatch analysis has started.
  std::optional<VerifierAnalysisProgress> Analysis;
};

// What a verifier is built from.
struct VerifierOptions {
  shared::logger::Logger Logger;
  std::optional<eventlog::Level> LogLevel;  // the verifier's own level; absent: the process's
  std::shared_ptr<shared::telemetry::Client> Telemetry;
  std::string SrcClusterURI;  // never logged
  std::string DstClusterURI;  // never logged
  int MaxNumInitialHashers = 0;
  int MaxNumParallelWriters = 0;
  int NumWritersPerCollection = 0;
  int WriteBatchSize = 0;
  std::optional<std::vector<webserver::api::NamespaceFilterEntry>> IncludeNamespaces;
  std::optional<std::vector<webserver::api::NamespaceFilterEntry>> ExcludeNamespaces;
  std::optional<std::vector<globalstate::ShardingEntry>> ShardingEntries;
  bool CheckRsToScIndexes = false;
  bool SkipIndexChecks = false;
  bool FailOnTTLIndex = false;
  bool ExcludeSrcHashedIndexes = false;
  bool EnablePersistence = false;
  bool EnableTTLIndexVerification = false;
  bool IgnorePreExistingData = false;
  base::Duration RetryDurationLimit{};
  base::Duration LongRetryDurationLimit{};
  std::shared_ptr<quarrogo::failpoints::Manager> Failpoints;
};

// The verifier does not allow a commit yet: one of its auditors (the source's or the
// destination's) has not reached stream hashing. Not fatal; a commit goes on past it.
class NotReadyForCommitError final : public webserver::api::WebAPIError {
 public:
  explicit NotReadyForCommitError(std::string auditor) : Auditor(std::move(auditor)) {}
  // "the <auditor> auditor has not reached the stream hashing phase"
  std::string Message() const override {
    return "the " + Auditor + " auditor has not reached the stream hashing phase";
  }
  std::string_view TypeName() const override { return "tandry.NotReadyForCommitError"; }
  bool Fatal() const override { return false; }

  const std::string Auditor;
};

// What one comparison of the verifier hands back; only the verifier that made it reads it
// again, in FinalizeResult.
class VerifierComparisonResult {
 public:
  virtual ~VerifierComparisonResult() = default;
};
using VerifierComparisonResultPtr = std::shared_ptr<const VerifierComparisonResult>;

// The combined outcome of the document and metadata comparisons.
struct VerifierFinalResult {
  // Mismatch reason -> how many mismatches of that reason were found.
  std::map<std::string, int64_t> MismatchReasons;
  int64_t SrcDocCount = 0;
  int64_t DstDocCount = 0;
  bool Success = false;
  // The namespaces ("db.coll") with at least one document mismatch.
  std::vector<std::string> CollectionsWithDocumentMismatches;
};

class Verifier {
 public:
  virtual ~Verifier() = default;

  // Runs verification until ctx ends or verification fails; a stop returns the cancellation.
  [[nodiscard]] virtual shared::labelederror::LabeledError Run(const tdcontext::C& ctx) = 0;
  // An error while the verifier does not yet allow a commit (NotReadyForCommitError while an
  // auditor has not reached stream hashing); null when it does.
  [[nodiscard]] virtual shared::labelederror::LabeledError IsReadyForTandryCommit() = 0;
  // Both sides' progress now; any thread.
  [[nodiscard]] virtual VerifierProgress Progress() = 0;
  // Swaps source and destination after a completed run, for the reversed sync.
  virtual void PrepareForReverse() = 0;

  // The document comparison at src_ts on the source and dst_ts on the destination.
  [[nodiscard]] virtual std::pair<VerifierComparisonResultPtr, shared::labelederror::LabeledError>
  CompareDocuments(const tdcontext::C& ctx, quarro::bson::Timestamp src_ts,
                   quarro::bson::Timestamp dst_ts) = 0;
  // The metadata comparison at the same two times.
  [[nodiscard]] virtual std::pair<VerifierComparisonResultPtr, shared::labelederror::LabeledError>
  CompareMetadata(const tdcontext::C& ctx, quarro::bson::Timestamp src_ts,
                  quarro::bson::Timestamp dst_ts) = 0;
  // Combines the two results of this verifier's comparisons.
  virtual VerifierFinalResult FinalizeResult(const VerifierComparisonResultPtr& documents,
                                             const VerifierComparisonResultPtr& metadata) = 0;
  // Analyses and logs the document mismatches of a failed final result.
  [[nodiscard]] virtual shared::labelederror::LabeledError AnalyzeDocumentMismatches(
      const tdcontext::C& ctx, const VerifierFinalResult& result) = 0;
};

// Makes a verifier from its options; the error when it cannot.
using VerifierBuilder =
    std::function<std::pair<std::shared_ptr<Verifier>, shared::labelederror::LabeledError>(
        const tdcontext::C&, VerifierOptions)>;

// Installs the process's default builder, which defaultVerifierBuilder hands the options to.
// Called once by the program before any coordinator is made.
void SetDefaultVerifierBuilder(VerifierBuilder builder);

// The default road: the options' logger becomes ctx's, the hidden setting verifierVerbosity (when
// set) their log level, and the installed default builder makes the verifier. Without one
// installed, an error that tells the operator how to run without verification.
std::pair<std::shared_ptr<Verifier>, shared::labelederror::LabeledError> defaultVerifierBuilder(
    const tdcontext::C& ctx, VerifierOptions options);

}  // namespace tandry
