// Verifier: the coordinator's view of the embedded verifier, held in the coordinator's
// atomically replaced slot (Tandry::GetVerifier/SetVerifier). Only the coordinator instance
// builds one; followers never have one. Beside the interface stand the values that cross it: the
// options a verifier is built from, its progress, and the builder that makes one. The verifier
// itself lives above this directory and is installed as the process's default builder by the
// program (SetDefaultVerifierBuilder); tests install a builder of their own on the coordinator
// (Tandry::VerifierBuilderFunc).

#pragma once

#include <cstdint>
#include <functional>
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

class Verifier {
 public:
  virtual ~Verifier() = default;

  // Runs verification until ctx ends or verification fails; a stop returns the cancellation.
  [[nodiscard]] virtual shared::labelederror::LabeledError Run(const tdcontext::C& ctx) = 0;
  // An error while the verifier does not yet allow a commit; null when it does.
  [[nodiscard]] virtual shared::labelederror::LabeledError IsReadyForTandryCommit() = 0;
  // Both sides' progress now; any thread.
  [[nodiscard]] virtual VerifierProgress Progress() = 0;
  // Swaps source and destination after a completed run, for the reversed sync.
  virtual void PrepareForReverse() = 0;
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
