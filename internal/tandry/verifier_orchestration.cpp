// The embedded verifier's orchestration on the coordinator: the mode rules that decide when a
// verifier is built, the refusals of restarts it cannot survive, its options, the host memory
// check with the soft memory limit, its task beside replication, and its preparation for a
// reverse.

#include "internal/tandry/verifier_orchestration.h"

#include <cmath>
#include <mutex>

#include "base/format.h"
#include "internal/routinestate/routinestate.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/globalstate/global_state.h"
#include "internal/tandry/hiddenflags/hiddenflags.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/listcatalogspec/listcatalogspec.h"
#include "internal/tandry/namespacefilter/filter.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/tandry.h"
#include "internal/tandry/telemetry_client.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/softmemlimit/softmemlimit.h"
#include "internal/tandry/verifier.h"
#include "shared/labelederror/builder.h"
#include "shared/labelederror/label.h"

namespace tandry {

namespace lbl = shared::labelederror;
namespace phase = resumedata::phase;
namespace smd = syncedmetadata;

namespace {

// This is the binary gigabyte of 1,073,741,824 bytes, so every GB figure in the memory check and
// in the soft limit is counted in these units.
constexpr int64_t kBytesPerGB = int64_t{1} << 30;
// The fraction applies to the estimated requirement, not to the host's total memory, so a large
// host still gets a limit sized to the verifier's estimate.
constexpr double kSoftMemoryLimitFraction = 0.95;

// The mutex is created on first use and never deleted, so it can be locked from other static
// initialisers and is still valid while static objects are destroyed at exit.
std::mutex& defaultBuilderMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Read or write the returned reference only while holding defaultBuilderMu. The function starts
// out empty, which defaultVerifierBuilder takes to mean that nothing was installed.
VerifierBuilder& defaultBuilder() {
  static auto* builder = new VerifierBuilder();
  return *builder;
}

// The phases in which a "startAtCEA" sync has no verifier yet.
bool isCopyPhase(const std::string& p) {
  // Any phase string that is not one of these three counts as past the copy, so a phase added to
  // the copy must also be added here or a "startAtCEA" verifier would be built too early.
  return p == phase::Uninitialized.String() ||
         p == phase::InitializingCollectionsAndIndexes.String() ||
         p == phase::CollectionCopy.String();
}

}  // namespace

// --- Values --------------------------------------------------------------------------------------

std::string getModeFromVerificationStartOptions(
    const std::optional<webserver::api::VerificationOptions>& options) {
  // Missing options mean disabled: a request that says nothing about verification does not get it
  // from this function.
  if (!options || !options->Enabled) return std::string(kVerificationModeDisabled);
  // Only the exact text "initialSync" selects the V1 mode. An absent StartAt, or one with any
  // other text, falls through to the start-at-CEA mode without an error.
  if (options->StartAt && *options->StartAt == "initialSync") {
    return std::string(kVerificationModeV1);
  }
  return std::string(kVerificationModeStartAtCEA);
}

// The result is rounded up to a whole GB, so any nonzero need counts as at least one. With
// 2,500,000 documents and a rate of 0.5, 2.5 * 0.5 = 1.25 becomes 2; zero documents give 0.
int64_t EstimateVerifierMemoryRequirementGB(int64_t num_docs, double rate_gb_per_million_docs) {
  const double gb = static_cast<double>(num_docs) / 1e6 * rate_gb_per_million_docs;
  return static_cast<int64_t>(std::ceil(gb));
}

// The requirement is handed back with the error too, not just on success. As an example, base_gb
// 10 and an estimate of 5.2 GB give 10 + 6 = 16; a host of 17,000,000,000 bytes counts as 15 GB
// and is refused.
std::pair<int64_t, LabeledError> CheckVerifierMemory(uint64_t total_bytes, int64_t base_gb,
                                                     double rate_gb_per_million_docs,
                                                     std::optional<int64_t> num_docs) {
  // The division drops the fraction, so a host just short of a whole GB counts as the GB below.
  // Dividing while still unsigned brings the value down before it becomes signed.
  const auto total_gb = static_cast<int64_t>(total_bytes / static_cast<uint64_t>(kBytesPerGB));
  int64_t requirement = base_gb;
  // Without a document count the requirement stays at the base alone, which is how a run with
  // verifier persistence is checked.
  if (num_docs)
    requirement += EstimateVerifierMemoryRequirementGB(*num_docs, rate_gb_per_million_docs);
  // A host with exactly the required amount passes; only a smaller total is refused.
  if (total_gb < requirement) {
    return {requirement, lbl::NewFromError(base::MakeError<VerifierMemoryLimitError>(
                             num_docs, total_gb, requirement))};
  }
  return {requirement, nullptr};
}

std::string VerifierMemoryLimitError::Message() const {
  std::string out;
  // The opening sentence about documents appears only when a count was made, so the message never
  // reports a count that was not taken.
  if (NumDocs) out = base::Sprintf("Approximately %d docs found on the source cluster. ", *NumDocs);
  out += base::Sprintf(
      "At least %d GB of RAM is estimated to be required for running tandry with verification in "
      "this migration, but only %d GB is available. Please increase the available memory and "
      "restart tandry or disable verification",
      EstimatedMemoryRequirement, TotalMemoryGB);
  out += base::Sprintf(". See %s for other verification methods.", kVerificationDocsURL);
  return out;
}

const LabeledError& ErrUnsupportedRestartDuringCommit() {
  // The error is built once, on the first call, and later calls return a reference to that same
  // object.
  static const LabeledError err =
      lbl::LabeledErrorBuilder(
          "failed to restart tandry during commit; restarting during commit is not supported with "
          "embedded verification to prevent long cutover times; please restart the migration")
          .WithLabels(lbl::kNonTransientError, lbl::kRestartDuringCommitWithVerificationError)
          .Build();
  return err;
}

const LabeledError& ErrUnsupportedRestartDuringMismatchAnalysis() {
  // It carries the same two labels as the commit refusal, so code that looks only at labels cannot
  // tell the two apart; only the text differs.
  static const LabeledError err =
      lbl::LabeledErrorBuilder(
          "failed to restart tandry while analyzing verifier mismatches; this is not supported")
          .WithLabels(lbl::kNonTransientError, lbl::kRestartDuringCommitWithVerificationError)
          .Build();
  return err;
}

// --- Builders ------------------------------------------------------------------------------------

void SetDefaultVerifierBuilder(VerifierBuilder builder) {
  // A second call replaces the earlier builder. The lock keeps the swap from overlapping with the
  // copy that defaultVerifierBuilder takes.
  std::lock_guard lock(defaultBuilderMu());
  defaultBuilder() = std::move(builder);
}

std::pair<std::shared_ptr<Verifier>, LabeledError> defaultVerifierBuilder(const tdcontext::C& ctx,
                                                                          VerifierOptions options) {
  // Whatever logger the caller had put into the options is overwritten here.
  options.Logger = ctx.GetLogger();
  const std::string& verbosity = ctx.HiddenFlags()->VerifierVerbosity;
  if (!verbosity.empty()) {
    base::Result<eventlog::Level> level = eventlog::ParseLevel(verbosity);
    // The level is tested again after the assertion, so if the assertion returns, the log level
    // stays absent and the error value is never read as a level.
    invariant::Assert(&ctx, level.has_value(),
                      "got an error from parsing the --verifierVerbosity flag which should "
                      "already have been validated: %v",
                      level.has_value() ? std::string() : level.error().Message());
    if (level.has_value()) options.LogLevel = *level;
  }
  // The builder is copied under the lock and called after the lock is released. A slow build
  // therefore blocks nobody, and a builder that itself calls SetDefaultVerifierBuilder does not
  // deadlock.
  VerifierBuilder builder;
  {
    std::lock_guard lock(defaultBuilderMu());
    builder = defaultBuilder();
  }
  if (!builder) {
    return {nullptr, lbl::LabeledErrorBuilder(
                         "this build of tandry has no embedded verifier; restart tandry with "
                         "--disableVerification to continue the migration without verification")
                         .WithLabels(lbl::kNonTransientError, lbl::kVerifierError)
                         .Build()};
  }
  return builder(ctx, std::move(options));
}

// --- Building ------------------------------------------------------------------------------------

LabeledError Tandry::maybeRecreateVerifier(
    const tdcontext::C& ctx,
    const std::optional<std::vector<webserver::api::NamespaceFilterEntry>>& include,
    const std::optional<std::vector<webserver::api::NamespaceFilterEntry>>& exclude,
    const std::optional<std::vector<globalstate::ShardingEntry>>& sharding_entries,
    const std::optional<std::string>& build_indexes, bool ignore_pre_existing_data) {
  // An instance is the coordinator when its own id equals the recorded one. An empty recorded
  // coordinator is ruled out first, so two empty ids never count as a match. This test precedes
  // the flag handling, so a follower returns before it could write the global state.
  bool coordinator = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        coordinator = rd != nullptr && gs != nullptr && !gs->Coordinator.empty() &&
                      rd->TandryID == gs->Coordinator;
      });
  if (!coordinator) return nullptr;
  // This must run before the mode is read below: when verification is switched off on the command
  // line, it stores the disabled mode, and the next read then sees it and builds nothing.
  if (LabeledError err = handleVerificationCLIFlags(ctx)) return err;

  std::string mode;
  std::string state;
  std::string current;
  bool supporting_indexes = false;
  // All values are copied out in one read, so the mode, state and phase belong together. The
  // pointers are used without a null test because the coordinator check above passes only when
  // both are present.
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        mode = gs->VerificationMode;
        supporting_indexes = gs->ShardingData && gs->ShardingData->CreateSupportingIndexes;
        state = rd->CurrentState;
        current = rd->SyncPhase.String();
      });
  // A committed sync runs no replication, so a verifier built now would never run; a reverse
  // that follows builds its own.
  if (state == resumedata::StatePaused || state == resumedata::StateReversing ||
      state == resumedata::StateCommitted) {
    // A null error here means only that nothing went wrong, not that a verifier exists; callers
    // that need one must look at the slot.
    return nullptr;
  }
  // The V1 mode builds in every phase, while start-at-CEA waits for the copy to end: in
  // CollectionCopy it returns without a verifier, and maybeStartVerificationAfterCC calls again
  // later. A disabled or empty mode matches neither side.
  const bool build =
      mode == kVerificationModeV1 || (mode == kVerificationModeStartAtCEA && !isCopyPhase(current));
  if (!build) return nullptr;
  // The restart refusals come after the build decision, so a sync without verification can still
  // restart during commit. Verifier persistence lifts this refusal.
  if (current == phase::WaitingForCommitComplete.String() &&
      !ctx.HiddenFlags()->EnableVerifierPersistence) {
    return ErrUnsupportedRestartDuringCommit();
  }
  // Unlike the commit refusal, this one holds with verifier persistence as well.
  if (state == resumedata::StateAnalyzingFailedVerification) {
    return ErrUnsupportedRestartDuringMismatchAnalysis();
  }
  invariant::Assert(&ctx, GetVerifier() == nullptr,
                    "tried to make a verifier, but we already have one");
  if (GetVerifier() != nullptr) return invariant::AssertionError();

  auto uris = GetSrcDstConnStrings();
  if (!uris) return uris.error();
  const hiddenflags::HiddenFlagValues& flags = *ctx.HiddenFlags();
  VerifierOptions opts;
  opts.Logger = ctx.GetLogger();
  opts.Telemetry = telemetry_ ? telemetry_->EventClient() : nullptr;
  opts.SrcClusterURI = uris->first;
  opts.DstClusterURI = uris->second;
  opts.MaxNumInitialHashers = flags.VerifierNumInitialHashers;
  opts.MaxNumParallelWriters = flags.VerifierMaxNumParallelWriters;
  // Zero stands for "not set" here, and the number of event applier threads takes its place.
  // Without load settings the zero is passed on to the builder.
  if (opts.MaxNumParallelWriters == 0 && LoadSettings) {
    opts.MaxNumParallelWriters = static_cast<int>(LoadSettings->NumEventApplierThreads);
  }
  opts.NumWritersPerCollection = flags.VerifierNumWritersPerCollection;
  opts.WriteBatchSize = flags.VerifierWriteBatchSize;
  opts.IncludeNamespaces = include;
  opts.ExcludeNamespaces = exclude;
  opts.ShardingEntries = sharding_entries;
  opts.CheckRsToScIndexes = supporting_indexes;
  // An absent setting becomes the empty string so that the comparisons below need no separate case
  // for it.
  const std::string indexes = build_indexes.value_or("");
  // With index building set to never, both options are turned on together; with any other setting
  // both are off.
  opts.SkipIndexChecks = opts.FailOnTTLIndex = indexes == constants::BuildIndexesNever.value;
  opts.ExcludeSrcHashedIndexes = indexes == constants::BuildIndexesExcludeHashed.value ||
                                 indexes == constants::BuildIndexesExcludeHashedAfterCopy.value;
  opts.EnablePersistence = flags.EnableVerifierPersistence;
  opts.EnableTTLIndexVerification = flags.EnableTTLIndexVerification;
  opts.IgnorePreExistingData = ignore_pre_existing_data;
  opts.RetryDurationLimit = Options.RetryDurationLimit;
  opts.LongRetryDurationLimit = Options.LongRetryDurationLimit;
  opts.Failpoints = ctx.Failpoints();

  // A builder set on this instance wins over the process's default. Only one branch is evaluated,
  // so the options are moved once; do not read opts after this statement.
  auto [verifier, err] = VerifierBuilderFunc ? VerifierBuilderFunc(ctx, std::move(opts))
                                             : defaultVerifierBuilder(ctx, std::move(opts));
  if (err) return err;
  // A builder that reports neither a verifier nor an error is turned into an error, so an empty
  // result is not mistaken for a successful build.
  if (!verifier) return lbl::Newf("the verifier builder returned no verifier");
  // The slot is filled only after every check has passed, so a failed build leaves it empty and a
  // later attempt does not trip the assertion above.
  SetVerifier(std::move(verifier));
  return nullptr;
}

LabeledError Tandry::handleVerificationCLIFlags(const tdcontext::C& ctx) {
  if (!Options.DisableVerification) return nullptr;
  ctx.GetLogger().Info().Msg("Will not run verification since disableVerification was set.");
  // The slot is emptied before the mode is persisted, so even when the write fails this instance
  // no longer holds a verifier.
  ClearVerifier();
  return syncedMetaData_->CallWithWriteDataAndPersist(
      ctx, smd::UpdateGlobalState, dstClient_, Retryer(),
      [](const tdcontext::C&, resumedata::ResumeData*, globalstate::GlobalState* gs) {
        if (gs == nullptr) return lbl::Newf("there is no global state to disable verification in");
        // The mode lives in the persisted global state, so leaving the flag off later does not by
        // itself bring the earlier mode back.
        gs->VerificationMode = std::string(kVerificationModeDisabled);
        return LabeledError();
      });
}

LabeledError Tandry::maybePrepareVerifierAtStart(const tdcontext::C& ctx,
                                                 const webserver::api::StartRequest& request,
                                                 const namespacefilter::Filter* filter) {
  // The sharding entries come from the global state and not from the request, whereas the
  // namespace filters, the index setting and the pre-existing data flag are taken from the
  // request.
  std::optional<std::vector<globalstate::ShardingEntry>> entries;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData*, const globalstate::GlobalState* gs) {
        if (gs != nullptr) entries = gs->StartRequestShardingEntries;
      });
  if (LabeledError err =
          maybeRecreateVerifier(ctx, request.IncludeNamespaces, request.ExcludeNamespaces, entries,
                                request.BuildIndexes, request.PreExistingDestinationData)) {
    return err;
  }
  // The memory check comes second because the call above may have just disabled verification, in
  // which case it is skipped. It also runs when start-at-CEA has deferred the build, so too small
  // a host is refused before the copy and not after it.
  return maybeCheckAndLimitMemoryForVerifier(ctx, filter);
}

// --- Memory --------------------------------------------------------------------------------------

LabeledError Tandry::maybeCheckAndLimitMemoryForVerifier(const tdcontext::C& ctx,
                                                         const namespacefilter::Filter* filter) {
  std::string mode;
  bool coordinator = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        if (gs == nullptr) return;
        mode = gs->VerificationMode;
        coordinator = rd != nullptr && !gs->Coordinator.empty() && rd->TandryID == gs->Coordinator;
      });
  // An empty mode means there was no global state or no mode in it, and it is treated like a
  // disabled one.
  if (mode.empty() || mode == kVerificationModeDisabled || !coordinator) return nullptr;

  const hiddenflags::HiddenFlagValues& flags = *ctx.HiddenFlags();
  std::optional<int64_t> num_docs;
  // With persistence the source is not listed or counted at all, and the empty count leaves the
  // requirement at its base value.
  if (!flags.EnableVerifierPersistence) {
    auto [n, err] = estimateNumDocsToMigrate(ctx, filter);
    if (err) return err;
    num_docs = n;
  }
  auto [requirement, err] =
      CheckVerifierMemory(GetTotalMemoryBytes(), flags.BaseMemoryRequirementGB,
                          flags.VerifierMemoryRateGBPerMillionDocs, num_docs);
  if (err) return err;
  ctx.GetLogger().Info().Msg(base::Sprintf(
      "Verification is enabled for this migration. The verifier will compare the source and "
      "destination clusters for consistency. See %s for data and metadata that the verifier does "
      "not validate. The expected memory usage is %d GB. Verification will restart from scratch "
      "if the migration is interrupted.",
      kEmbeddedVerificationDocsURL, requirement));
  // The limit is set only after the host has been found large enough for the requirement it is
  // derived from.
  maybeSetSoftMemoryLimitForVerifier(ctx, requirement);
  return nullptr;
}

std::pair<int64_t, LabeledError> Tandry::estimateNumDocsToMigrate(
    const tdcontext::C& ctx, const namespacefilter::Filter* filter) {
  // The collections are listed as of the change stream's start time.
  const quarro::bson::Timestamp start = ChangeStreamStartAtTs();
  // Without a source client this is false, and the newer listing then returns the error about the
  // missing client.
  const bool older =
      srcClient_ && srcClient_->VersionFlagIsEnabled(
                        util::dbtypes::PerClientVersionFlag::ListCatalogNotSupported);
  auto [specs, err] = older ? getCollectionCatalogSpecListOlderVersion(ctx, start, filter)
                            : getCollectionCatalogSpecList(ctx, start, filter);
  if (err) return {0, lbl::Wrap(err, "failed to list the source collections to count documents")};
  return GetTotalDocCountForCollectionCatalogSpecs(ctx, specs);
}

std::pair<std::vector<std::shared_ptr<const listcatalogspec::Spec>>, LabeledError>
Tandry::getCollectionCatalogSpecList(const tdcontext::C& ctx, quarro::bson::Timestamp start_ts,
                                     const namespacefilter::Filter* filter) {
  if (!srcClient_) return {{}, lbl::Newf("there is no source client to list collections with")};
  auto [rows, err] = listcatalogspec::GetAdminListCatalogResults(ctx, retrySettings_, *srcClient_,
                                                                 start_ts, filter);
  if (err) return {{}, err};
  std::vector<std::shared_ptr<const listcatalogspec::Spec>> out;
  for (const listcatalogspec::SpecPtr& spec : rows) {
    // Entries of any other type, such as views, are dropped so that they do not add to the
    // document count.
    if (spec->Type == "collection") out.push_back(spec);
  }
  return {std::move(out), nullptr};
}

std::pair<std::vector<std::shared_ptr<const listcatalogspec::Spec>>, LabeledError>
Tandry::getCollectionCatalogSpecListOlderVersion(const tdcontext::C& ctx,
                                                 quarro::bson::Timestamp start_ts,
                                                 const namespacefilter::Filter* filter) {
  if (!srcClient_) return {{}, lbl::Newf("there is no source client to list collections with")};
  auto [dbs, table, err] = listcatalogspec::GetDatabaseNamesAndCollectionSpecsOlderVersions(
      ctx, retrySettings_, *srcClient_, start_ts, filter);
  if (err) return {{}, err};
  // The per-database lists are flattened into one, giving the same shape as the newer listing so
  // that the counting step need not know which listing ran.
  std::vector<std::shared_ptr<const listcatalogspec::Spec>> out;
  for (const auto& [db, list] : table) {
    // Views hold no documents of their own and have no count to estimate.
    for (const listcatalogspec::SpecPtr& spec : list) {
      if (spec->Type == "collection") out.push_back(spec);
    }
  }
  return {std::move(out), nullptr};
}

void Tandry::maybeSetSoftMemoryLimitForVerifier(const tdcontext::C& ctx, int64_t requirement_gb) {
  const int64_t existing = util::softmemlimit::Get();
  // Only an unset limit is replaced. A limit set by an earlier call counts as existing too, so a
  // later, larger requirement does not raise it.
  if (existing == util::softmemlimit::NoLimit) {
    // As an example, a requirement of 16 GB gives 16 * 0.95 = 15.2 GB, which is 16,320,875,725
    // bytes after rounding up.
    const auto bytes = static_cast<int64_t>(
        std::ceil(static_cast<double>(requirement_gb) * kSoftMemoryLimitFraction * kBytesPerGB));
    util::softmemlimit::Set(bytes);
    ctx.GetLogger()
        .Info()
        .Int64("memoryLimitBytes", bytes)
        .Msg("Setting soft memory limit for the verifier.");
    return;
  }
  ctx.GetLogger()
      .Info()
      .Int64("memoryLimitBytes", existing)
      .Msg("Not overwriting the existing memory limit.");
}

// --- The verifier task ---------------------------------------------------------------------------

void Tandry::maybeLaunchVerifier(const tdcontext::C& ctx) {
  if (GetVerifier() == nullptr) return;
  // The record is reset before the task is started, so a reader does not see the "Done" of an
  // earlier run while the new task is still waiting to begin.
  verifierRoutineState_->TransitionToUnstarted(ctx);
  const std::string current = getCurrentPhaseFromMetadata();
  // The context and the phase are copied into the task because this function returns before the
  // task ends. The phase logged is therefore the one at launch, and this object must outlive the
  // task.
  StartTask([this, ctx, current] {
    ctx.GetLogger().Info().Str("tandryPhase", current).Msg("Launching the verifier task.");
    if (LabeledError err = runVerifier(ctx)) handleRunVerifierError(ctx, err);
    ctx.GetLogger().Info().Msg("The verifier task has exited.");
  });
}

LabeledError Tandry::runVerifier(const tdcontext::C& ctx) {
  // Every way out ends the routine's record in "Done", also a launch into a generation that was
  // cancelled before the task ran (a pause right after a start or a resume waits for that),
  // except the refusal of a second copy, which leaves the running one's record alone.
  struct doneOnExit {
    routinestate::RoutineState& state;
    const tdcontext::C& ctx;
    // True unless the move to running is refused. The guard is created before anything that can
    // return, so early failures are recorded as well.
    bool owned = true;
    ~doneOnExit() {
      if (owned) state.TransitionToDone(ctx);
    }
  } done{*verifierRoutineState_, ctx};
  // Holds the launch where a pause right after a start or a resume may overtake it.
  if (base::Error fp = ctx.TriggerFailpoint("VerifierLaunch")) return lbl::NewFromError(fp);
  if (base::Error cancelled = ctx.Err()) {
    // The generation ended before its verifier began: the answer is the one the verifier would
    // have given had it been cancelled while running. The chain keeps the cancellation beside
    // its cause, so a pause, a stop signal or a normal end of replication ends the task quietly
    // and only a cause that is itself a failure is fatal; the text is the cause's alone.
    base::Error launch = ctx.Cause();
    // Three cases: no cause, so the plain cancellation is used; a cause that already contains the
    // cancellation, which is used as it is; and any other cause, which is joined with the
    // cancellation so that a search of the chain finds both.
    if (!launch) {
      launch = cancelled;
    } else if (!base::Is(launch, cancelled)) {
      launch = base::NewWrapped(launch.Message(), {launch, cancelled});
    }
    return lbl::Wrap(lbl::NewFromError(launch), "not launching verifier with canceled context");
  }
  // The local pointer keeps the verifier alive for the whole run, even if the slot is cleared or
  // replaced meanwhile.
  std::shared_ptr<Verifier> verifier = GetVerifier();
  invariant::Assert(&ctx, verifier != nullptr, "runVerifier called without a verifier");
  if (verifier == nullptr) return invariant::AssertionError();
  if (LabeledError err = verifierRoutineState_->TransitionToRunning(ctx)) {
    // Ownership must be given up before returning, or the guard would mark the copy that is still
    // running as done.
    done.owned = false;
    return lbl::Wrap(err, "this Tandry is already running a verifier");
  }
  // This failpoint sits after the move to running, so an error injected here takes the same path
  // through the record as a failure of the run itself.
  if (base::Error fp = ctx.TriggerFailpoint("RunVerifierFailpoint")) {
    return lbl::NewFromError(fp);
  }
  return lbl::Wrap(verifier->Run(ctx), "error running the embedded verifier");
}

void Tandry::handleRunVerifierError(const tdcontext::C& ctx, const LabeledError& err) {
  // An ending that is not judged fatal stops here and never reaches logFatal; this is the path for
  // an ordinary pause or stop.
  if (!isFatalCtxCancellation(ctx, err, "Verification exited normally.")) return;
  err.WithLabels(lbl::kVerifierError);
  logFatal(ctx, err, "verification");
}

// --- After the copy and at a reverse -------------------------------------------------------------

LabeledError Tandry::maybeStartVerificationAfterCC(const tdcontext::C& ctx) {
  // An existing verifier is left alone and not launched again. In V1 mode this is the expected way
  // out, which is why reaching the checks below in that mode is an error.
  if (GetVerifier() != nullptr) return nullptr;
  std::string current;
  std::string mode;
  std::optional<quarro::bson::Raw> raw_filter;
  std::optional<std::string> build_indexes;
  std::optional<std::vector<globalstate::ShardingEntry>> entries;
  bool ignore = false;
  syncedMetaData_->CallWithReadData(
      [&](const resumedata::ResumeData* rd, const globalstate::GlobalState* gs) {
        // The two records are tested separately. If the resume data is absent the phase stays
        // empty, and the phase check below then fails.
        if (rd != nullptr) current = rd->SyncPhase.String();
        if (gs == nullptr) return;
        mode = gs->VerificationMode;
        raw_filter = gs->NamespaceFilter;
        build_indexes = gs->BuildIndexes;
        entries = gs->StartRequestShardingEntries;
        ignore = gs->IgnorePreExistingData();
      });
  invariant::Assert(&ctx, current == phase::WaitingToStartChangeEventApplication.String(),
                    "maybeStartVerificationAfterCC() must only be called when the phase is "
                    "`WaitingToStartChangeEventApplication`");
  invariant::Assert(&ctx, mode != kVerificationModeV1,
                    "verifier must exist after collection copy for v1 mode");
  if (current != phase::WaitingToStartChangeEventApplication.String() ||
      mode == kVerificationModeV1) {
    return invariant::AssertionError();
  }
  std::optional<std::vector<webserver::api::NamespaceFilterEntry>> include;
  std::optional<std::vector<webserver::api::NamespaceFilterEntry>> exclude;
  // There is no start request at hand at this point, so the filter is rebuilt from its persisted
  // form. If none was stored, both lists stay absent.
  if (raw_filter && !raw_filter->empty()) {
    namespacefilter::Filter filter;
    if (base::Error err = filter.UnmarshalBSON(raw_filter->bytes())) {
      return lbl::Wrap(lbl::NewFromError(err), "failed to read the persisted namespace filter");
    }
    std::tie(include, exclude) = filter.ConvertToNamespaceFilterEntries();
  }
  if (LabeledError err =
          maybeRecreateVerifier(ctx, include, exclude, entries, build_indexes, ignore)) {
    return err;
  }
  // The call above can succeed without building anything, for example on a follower or when
  // verification is disabled; the launch checks the slot itself and then does nothing.
  maybeLaunchVerifier(ctx);
  return nullptr;
}

LabeledError Tandry::maybePrepareVerifierForReverse(
    const tdcontext::C& ctx, const std::optional<std::string>& build_indexes) {
  // Followers and syncs without verification leave here, so an empty slot further down means that
  // a verifier was expected but is not held by this process.
  if (!syncedMetaData_->IsCoordinator()) return nullptr;
  if (syncedMetaData_->GetVerificationMode() == kVerificationModeDisabled) return nullptr;
  std::shared_ptr<Verifier> verifier = GetVerifier();
  if (verifier == nullptr) {
    ctx.GetLogger().Info().Msg(
        "Recreating new verifier for tandry reverse; this is likely because tandry crashed "
        "during reverse.");
    // The namespace filters and sharding entries are passed as absent, so a verifier rebuilt here
    // is not restricted by those of the forward sync.
    return maybeRecreateVerifier(ctx, std::nullopt, std::nullopt, std::nullopt, build_indexes,
                                 false);
  }
  // Both phases are taken from one snapshot, and both sides must have finished: a complete source
  // with an unfinished destination is still refused.
  const VerifierProgress progress = verifier->Progress();
  const bool complete =
      progress.Src.Phase == kVerifierPhaseComplete && progress.Dst.Phase == kVerifierPhaseComplete;
  invariant::Assert(
      &ctx, complete,
      "verifier is set during the reverse process but did not complete; reverse cannot be "
      "verified.");
  if (!complete) return invariant::AssertionError();
  ctx.GetLogger().Info().Msg(
      "Swapping completed verifier's source and destination for tandry reverse.");
  // The same object stays in the slot with its sides swapped; it is not started here, so its
  // launch remains a separate step.
  verifier->PrepareForReverse();
  return nullptr;
}

}  // namespace tandry
