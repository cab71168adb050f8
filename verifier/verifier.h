// Verifier: the embedded verifier's one entry object, the coordinator's tandry::Verifier. It owns
// one ClusterAuditor per cluster, the metadata checker, the field-order comparer, the verifier's
// settings and the counters of the document mismatch analysis. The coordinator builds it through
// its verifier builder (Build, installed by the program), runs it in a task of its own beside the
// sync, reads its progress and commit readiness from other tasks, has it compare and judge at
// commit, and for the reverse of a committed sync has it swap its two sides.
//
//   auto v = verifier::New(ctx, opts);                // connects both clusters
//   run task:     LabeledError err = (*v)->Run(tctx); // both auditors until one fails
//   any task:     (*v)->Progress(); (*v)->IsReadyForTandryCommit();
//
// The two auditors, their server versions and the metadata checker are one pair published as a
// whole: Progress, IsReadyForTandryCommit and the phase gauge read a snapshot of it and so see the
// pair from before or from after a reverse swap, never a mix. Everything else is set at
// construction (the run group when Run starts) and is safe to read from any task.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "eventlog/level.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/verifier.h"
#include "internal/webserver/api/api.h"
#include "quarro-go/errgroup/errgroup.h"
#include "quarro-go/failpoints/failpoints.h"
#include "quarro-go/versions/versions.h"
#include "shared/labelederror/labeled_error.h"
#include "shared/logger/logger.h"
#include "shared/telemetry/client.h"
#include "verifier/analysis.h"
#include "verifier/auditor/auditor.h"
#include "verifier/comparison.h"
#include "verifier/fieldorder/comparer.h"
#include "verifier/metadatachecks/checker.h"
#include "verifier/phase/phase.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"

namespace verifier {

// What a verifier is built from. Numbers and durations of zero (or below) take the defaults of
// vsettings.
struct Options {
  shared::logger::Logger Logger;
  // The verifier's own log level; absent: Logger's.
  std::optional<eventlog::Level> LogLevel;
  std::shared_ptr<shared::telemetry::Client> Telemetry;
  std::string SrcClusterURI;  // never logged
  std::string DstClusterURI;  // never logged; the verifier's metadata lives there
  int MaxNumInitialHashers = 0;
  int MaxNumParallelWriters = 0;
  int NumWritersPerCollection = 0;
  int WriteBatchSize = 0;
  std::vector<tandry::webserver::api::NamespaceFilterEntry> IncludeNamespaces;
  std::vector<tandry::webserver::api::NamespaceFilterEntry> ExcludeNamespaces;
  std::optional<std::vector<tandry::globalstate::ShardingEntry>> ShardingEntries;
  bool CheckRsToScIndexes = false;
  bool FailOnTTLIndex = false;
  bool SkipIndexChecks = false;
  bool ExcludeSrcHashedIndexes = false;
  bool EnablePersistence = false;
  bool EnableTTLIndexVerification = false;
  bool IgnorePreExistingData = false;
  base::Duration RetryDurationLimit{};
  base::Duration LongRetryDurationLimit{};
  base::Duration PeriodicCheckpointInterval{};
  // None: the no-op manager.
  std::shared_ptr<quarrogo::failpoints::Manager> Failpoints;
};

// The options as the coordinator hands them over.
Options FromCoordinatorOptions(tandry::VerifierOptions opts);

// The settings of a verifier built from opts: the defaults, each number and duration of opts that
// is set, the lists, flags and telemetry client, and the shard keys of the sharding entries by
// namespace (a later entry of a namespace replacing an earlier one; absent without entries).
vsettings::Settings SettingsFromOptions(const Options& opts);

// The two auditors with their servers' versions and the metadata checker over them: what a
// reverse swap replaces as one.
struct Sides {
  std::shared_ptr<auditor::ClusterAuditor> src;
  quarrogo::versions::ServerVersion srcVersion;
  std::shared_ptr<auditor::ClusterAuditor> dst;
  quarrogo::versions::ServerVersion dstVersion;
  std::shared_ptr<metadatachecks::Checker> metadataChecker;
};

// Where the current Sides are published; shared with the phase gauge's callback.
class SidesCell {
 public:
  std::shared_ptr<const Sides> Load() const EXCLUDES(mu_);
  void Store(std::shared_ptr<const Sides> sides) EXCLUDES(mu_);

 private:
  mutable base::Mutex mu_;
  std::shared_ptr<const Sides> sides_ GUARDED_BY(mu_);
};

// The run group of Run with the context its routines run under.
struct RunGroup {
  std::shared_ptr<quarrogo::errgroup::Group> group;
  vcontext::Context ctx;
};

class Verifier;

// Makes a verifier: both watcher clients connected, both auditors, the checker, the comparer and
// the phase gauge. A failure leaves nothing connected or running behind it.
[[nodiscard]] base::Result<std::shared_ptr<Verifier>> New(const base::Context& ctx, Options opts);

// The coordinator's builder: New over the coordinator's options, its error labelled.
std::pair<std::shared_ptr<tandry::Verifier>, shared::labelederror::LabeledError> Build(
    const tandry::tdcontext::C& ctx, tandry::VerifierOptions opts);

class Verifier final : public tandry::Verifier {
 public:
  ~Verifier() override;
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;

  // --- tandry::Verifier --------------------------------------------------------------------------
  // The failpoint "BeforeRun", then both auditors in the run group; the group's first error
  // ("srcAuditor.Run: source cluster auditor failed: ..." or the destination's).
  shared::labelederror::LabeledError Run(const tandry::tdcontext::C& ctx) override;
  // NotReadyForCommitError naming the first side that cannot commit, the source asked first.
  shared::labelederror::LabeledError IsReadyForTandryCommit() override;
  tandry::VerifierProgress Progress() override;
  // Swaps the sides after a completed verification; with a namespace filter or persistence a
  // programming error that stops the process.
  void PrepareForReverse() override;
  std::pair<tandry::VerifierComparisonResultPtr, shared::labelederror::LabeledError>
  CompareDocuments(const tandry::tdcontext::C& ctx, quarro::bson::Timestamp src_ts,
                   quarro::bson::Timestamp dst_ts) override;
  std::pair<tandry::VerifierComparisonResultPtr, shared::labelederror::LabeledError>
  CompareMetadata(const tandry::tdcontext::C& ctx, quarro::bson::Timestamp src_ts,
                  quarro::bson::Timestamp dst_ts) override;
  tandry::VerifierFinalResult FinalizeResult(
      const tandry::VerifierComparisonResultPtr& documents,
      const tandry::VerifierComparisonResultPtr& metadata) override;
  shared::labelederror::LabeledError AnalyzeDocumentMismatches(
      const tandry::tdcontext::C& ctx, const tandry::VerifierFinalResult& result) override;

  // --- For the commit-time operations -----------------------------------------------------------
  // Forces p on the source auditor, then on the destination auditor.
  void ForceVerifierPhase(const phase::Verifier& p);
  // The current pair (never null).
  std::shared_ptr<const Sides> CurrentSides() const { return sides_->Load(); }
  std::shared_ptr<auditor::ClusterAuditor> SrcAuditor() const { return CurrentSides()->src; }
  std::shared_ptr<auditor::ClusterAuditor> DstAuditor() const { return CurrentSides()->dst; }
  std::shared_ptr<metadatachecks::Checker> MetadataChecker() const {
    return CurrentSides()->metadataChecker;
  }
  // The comparer; the mismatch analysis files the mismatched _ids in it (AddMismatchedID).
  fieldorder::Comparer& FieldOrderComparer() { return *fieldOrderComparer_; }
  AnalysisStats& AnalysisCounters() { return analysisStats_; }
  const vsettings::Settings& Settings() const { return settings_; }
  // The logger with the component "verifier".
  const shared::logger::Logger& Logger() const { return logger_; }
  const std::shared_ptr<shared::telemetry::Client>& Telemetry() const {
    return settings_.Telemetry;
  }
  // The group of the running (or last) Run; absent before Run.
  std::optional<RunGroup> GetRunGroup() const EXCLUDES(runGroupMu_);

 private:
  friend base::Result<std::shared_ptr<Verifier>> New(const base::Context& ctx, Options opts);
  Verifier() = default;
  void registerPhaseGauge();
  // What the commit-time operations work on: sides, with this verifier's settings, logger and run
  // group.
  CommitParts commitParts(const Sides& sides) const EXCLUDES(runGroupMu_);

  // The options' logger at the verifier's level, and the same with the component "verifier".
  shared::logger::Logger baseLogger_;
  shared::logger::Logger logger_;
  std::shared_ptr<SidesCell> sides_ = std::make_shared<SidesCell>();
  mutable base::Mutex runGroupMu_;
  std::optional<RunGroup> runGroup_ GUARDED_BY(runGroupMu_);
  std::unique_ptr<fieldorder::Comparer> fieldOrderComparer_;
  AnalysisStats analysisStats_;
  vsettings::Settings settings_;
  tandry::metricsdk::Registration phaseGauge_;
};

}  // namespace verifier
