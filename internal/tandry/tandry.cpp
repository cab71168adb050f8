/*
 * Builds one replication instance and connects its parts. The constructor installs callbacks
 * through which progress reporting and commit reach back into the instance, and NewTandry then
 * runs initApp, which sets up logging, retry and load settings, telemetry and an empty metadata
 * holder from the options. Clients and the resume document arrive later through setters, so the
 * callbacks read members when they are called. They hold a plain `this` and must not run after the
 * instance is gone.
 */
#include "internal/tandry/tandry.h"

#include <mutex>

#include "base/format.h"
#include "base/panic.h"
#include "internal/routinestate/routinestate.h"
#include "internal/tandry/change_event_application.h"
#include "internal/tandry/globalstate/global_uuid_map.h"
#include "internal/tandry/indexcatalog/index_creation_tracker.h"
#include "internal/tandry/invariant/invariant.h"
#include "internal/tandry/lag.h"
#include "internal/tandry/metricsdk/meter_provider.h"
#include "internal/tandry/progress.h"
#include "internal/tandry/resumedata/resume_data.h"
#include "internal/tandry/statistics/stats.h"
#include "internal/tandry/syncedmetadata/synced_metadata.h"
#include "internal/tandry/telemetry_client.h"
#include "internal/tandry/util/dbtypes/client.h"
#include "internal/tandry/util/topologyutil/topologyutil.h"
#include "shared/build/build.h"
#include "shared/labelederror/builder.h"
#include "shared/telemetry/client.h"

namespace tandry {

using shared::labelederror::Newf;

// The trace ID is optional, and a pause without one prints <nil> in its place.
std::string tandryPausedError::Message() const {
  if (!apiTraceID) return "pause was called (API trace ID: <nil>)";
  return base::Sprintf("pause was called (API trace ID: %v)", *apiTraceID);
}

// A static local gives one object for the whole process, built on first use, so it can be compared
// against and does not depend on the order in which globals are initialised.
const base::Error& errExitingReplicationNormally() {
  static const base::Error err = base::NewSentinel("exiting replication normally");
  return err;
}

const LabeledError& errAutomaticPause() {
  static const LabeledError err = shared::labelederror::LabeledErrorBuilder("automatic pause")
                                      .WithLabels(shared::labelederror::kUnclassifiedError)
                                      .Build();
  return err;
}

// An empty ID stands for the coordinator, while any other ID, such as "shard1", is used as it is.
std::string InstanceIDFromOptions(const tdoptions::Options& options) {
  return options.ID.empty() ? std::string("coordinator") : options.ID;
}

// The memory, clock and exit functions are stored as callables, so they can be exchanged.
// Telemetry starts as a no-op client, which keeps the pointer usable before initApp chooses the
// real one.
Tandry::Tandry()
    : GetTotalMemoryBytes(HostTotalMemoryBytes),
      GetTimeNow([] { return base::RealClock().Now(); }),
      exitForFatalPath(
          [](int status, std::string_view message) { base::FatalExit(status, message); }),
      mainRoutineState_(std::make_unique<routinestate::RoutineState>("main replication routine")),
      verifierRoutineState_(std::make_unique<routinestate::RoutineState>("verifier routine")),
      telemetry_(NewNoopTelemetryClient()),
      cachedProgress_(std::make_shared<cachedProgressValues>()) {
  // The progress document and log read the index creation tracker while one is set.
  ProgressWiring.IndexBuilding = [this]() -> std::optional<IndexBuildingProgress> {
    // The local copy keeps the tracker alive for the whole callback, even if the instance drops or
    // replaces its own pointer meanwhile.
    std::shared_ptr<indexcatalog::IndexCreationTracker> tracker = GetIndexCreationTracker();
    if (!tracker) return std::nullopt;
    indexcatalog::IndexBuildingProgress p = tracker->GetProgress();
    return IndexBuildingProgress{.IndexesBuilt = p.IndexesBuilt,
                                 .TotalIndexesToBuild = p.TotalIndexesToBuild,
                                 .CollectionsFinished = p.CollectionsFinished,
                                 .CollectionsTotal = p.CollectionsTotal};
  };
  ProgressWiring.CanCommit = [this](const tdcontext::C& ctx, std::optional<uint32_t> lag) {
    return CanCommitAtLag(ctx, lag);
  };
  installCommitAndExitEventBuilders();
  ProgressWiring.SendCEACaughtUpEvent = [this](const tdcontext::C& ctx) {
    sendCEACaughtUpEvent(ctx);
  };
  CommitHooks.OverallLag = [this](const tdcontext::C& ctx) -> std::optional<std::chrono::seconds> {
    // An unknown lag stays empty and does not turn into zero seconds, which would read as fully
    // caught up.
    std::optional<uint32_t> lag = overallLagTime(ctx);
    if (!lag) return std::nullopt;
    return std::chrono::seconds(*lag);
  };
  // Commit completion gives the destination the constraints that the sync deferred.
  CommitHooks.ApplyIndexConstraints = [this](const tdcontext::C& ctx,
                                             const resumedata::phase::Phase& p) {
    // dstClient_ is null when this callback is installed. It is read through `this` on each call,
    // so the hook uses the client that SetDstClient has put there. Only the error half of the
    // result is passed on.
    return DoCollModForAllIndexesWithConstraints(ctx, dstClient_, p).second;
  };
  CommitHooks.ApplyValidationLevels = [this](const tdcontext::C& ctx,
                                             const resumedata::phase::Phase& p) {
    return DoCollModForAllCollectionsWithConstraintValidationLevel(ctx, dstClient_, p).second;
  };
  CommitHooks.ApplyTTLIndexSettings = [this](const tdcontext::C& ctx) {
    return MaybeCollModTTLIndexes(ctx, dstClient_);
  };
  ProgressWiring.IndexCreationProgress = [this] {
    // The returned pointer shares ownership with the tracker and is null while no tracker is set.
    return std::shared_ptr<const eventlog::LogObjectMarshaler>(GetIndexCreationTracker());
  };
}

Tandry::~Tandry() {
  // The callbacks hold only shared values, so one that a running collection still calls after
  // this is harmless.
  for (const auto& r : {phaseGaugesRegistration_, hostLoadRegistration_}) {
    // A registration is null if its gauges were never registered, as when set-up stopped early.
    if (r) r->Unregister();
  }
}

std::string Tandry::instanceID() const { return InstanceIDFromOptions(Options); }

std::tuple<std::unique_ptr<Tandry>, tdcontext::C, LabeledError> NewTandry(
    const tdcontext::C& ctx, tdoptions::Options options) {
  std::unique_ptr<Tandry> td(new Tandry());
  tdcontext::C configured = ctx;
  // On failure the caller gets its own context back, not the configured one, and the half-built
  // instance is destroyed on return.
  if (LabeledError err = td->initApp(ctx, std::move(options), &configured)) {
    return {nullptr, ctx, err};
  }
  // This needs the logger that initApp has put into the configured context, so it can run only
  // after success.
  warnAboutLowMemory(configured.GetLogger());
  return {std::move(td), configured, nullptr};
}

LabeledError Tandry::initApp(const tdcontext::C& ctx, tdoptions::Options options,
                             tdcontext::C* configured) {
  // The lock is held to the end of the function, so code that takes it for progress sees the
  // instance either before or after set-up, not in between.
  std::unique_lock lock(metadataLockForProgress_);
  BeganExecutionAt = GetTimeNow();
  // The argument is empty after this move; everything below must read the member.
  Options = std::move(options);

  tdcontext::C c = createLogger(ctx);
  *configured = c;
  logVersionInfo(c);
  logOptionsAndHiddenFlags(c);

  retrySettings_ = retry::Settings{.RetryDurationLimit = Options.RetryDurationLimit,
                                   .LongRetryDurationLimit = Options.LongRetryDurationLimit,
                                   .RetryRandomly = Options.RetryRandomly,
                                   .OnRetry = {},
                                   .useQuickRetryingForTest = false};
  // Takes the retry settings, so it must follow their assignment above.
  Stats = std::make_shared<statistics::Stats>(retrySettings_);
  CEAFactories = NewCEAApplierFactories();

  const hiddenflags::LoadArgs args = c.HiddenFlags()->CLILoadArgs();
  clusterload::Settings load = clusterload::NewSettings({
      .LoadLevel = args.LoadLevel,
      .NumParallelPartitions = args.NumParallelPartitions,
      .NumTotalInserters = args.NumTotalInserters,
      .NumEventApplierThreads = args.NumEventApplierThreads,
      .MaxSizeGiBForCCPhaseWritesThrottle1To3Cores =
          args.MaxSizeGiBForCCPhaseWritesThrottle1To3Cores,
      .MaxSizeGiBForCCPhaseWritesThrottle4Cores = args.MaxSizeGiBForCCPhaseWritesThrottle4Cores,
  });
  // Validation may adjust the values as well as reject them, so it runs on the local object. A
  // rejected set never reaches LoadSettings, and the function returns before telemetry and the
  // metadata holder are set up.
  if (LabeledError err = load.updateAndValidateLoadValues()) return err;
  LoadSettings.emplace(std::move(load));

  // There are three outcomes: telemetry switched off by option, switched on with a write key, or
  // wanted but without a key. The first and the last both end with the no-op client, so telemetry_
  // is never null.
  if (Options.DisableTelemetry) {
    c.GetLogger().Info().Msg("Telemetry will not be tracked");
    telemetry_ = NewNoopTelemetryClient();
  } else if (!shared::build::SegmentWriteKey().empty()) {
    c.GetLogger().Info().Msg("Telemetry will be tracked.");
    // Generated only when telemetry is really sent, and before the client below, which takes it.
    ProcessUUID = quarrogo::uuid::UUID::New();
    if (base::Error err = c.TriggerFailpoint("PreSegmentTelemetryInitialization")) {
      invariant::AssertNoError(&c, err,
                               "App initialization encountered a failpoint error. Exiting.");
    }
    const hiddenflags::HiddenFlagValues& hidden = *c.HiddenFlags();
    telemetry_ = NewTelemetryClient(std::make_shared<shared::telemetry::SegmentTelemetry>(
        std::string(shared::build::SegmentWriteKey()), ProcessUUID, c.GetLogger(),
        shared::telemetry::MigrationProperties{
            .TdID = Options.ID,
            .TdVersion = std::string(shared::build::VersionStr),
            .SessionUUID = "",
            .SrcClusterID = "",
            .DstClusterID = "",
            .VantorLiveMigrateID = hidden.VantorLiveMigrateID,
            .Orchestrator = hidden.Orchestrator,
        }));
  } else {
    c.GetLogger().Warn().Msg(
        "Telemetry is enabled, but SegmentWriteKey is empty, will not be tracked");
    telemetry_ = NewNoopTelemetryClient();
  }

  // The holder starts without documents, so readers such as GetSrcDstConnStrings must expect null
  // pointers until they are set.
  syncedMetaData_ = std::make_shared<syncedmetadata::SyncedMetadata>();
  return nullptr;
}

tdcontext::C Tandry::NewCtx(base::Context ctx, shared::logger::Logger logger,
                            std::shared_ptr<const hiddenflags::HiddenFlagValues> flags) {
  // The new context gets its own deep copy, so later changes to the caller's flags do not reach
  // it. Null flags stay null.
  std::shared_ptr<const hiddenflags::HiddenFlagValues> copy =
      flags ? std::shared_ptr<const hiddenflags::HiddenFlagValues>(flags->DeepCopy()) : nullptr;
  return tdcontext::New(std::move(ctx), versionFlags_, std::move(logger), std::move(copy));
}

// --- Accessors -----------------------------------------------------------------------------------

void Tandry::SetSrcClient(SrcClientPtr client) {
  // All three members share one client object. The pointer is copied three times and moved last,
  // into a node type cache that is new for each client, so answers cached for an earlier source
  // are not reused.
  srcClient_ = client;
  longTimeoutSrcClient_ = client;
  extraLongTimeoutSrcClient_ = client;
  srcTopologyCache_ = util::topologyutil::NewSourceNodeTypeCache(std::move(client));
}

void Tandry::SetDstClient(DstClientPtr client) {
  dstClient_ = client;
  longTimeoutDstClient_ = client;
  extraLongTimeoutDstClient_ = std::move(client);
}

void Tandry::SetResumeData(std::shared_ptr<resumedata::ResumeData> rd) {
  // Allows a resume document to be set on an instance that has not been through initApp. An
  // existing holder is kept, together with its global state.
  if (!syncedMetaData_) syncedMetaData_ = std::make_shared<syncedmetadata::SyncedMetadata>();
  syncedMetaData_->ReplaceResumedata(std::move(rd));
}

std::expected<std::pair<std::string, std::string>, LabeledError> Tandry::GetSrcDstConnStrings()
    const {
  // Stays empty if there is no holder or no resume document, and so ends in the same error as an
  // unknown name. With "cluster1" as the source, the result is Cluster1 first and Cluster0 second.
  std::string source;
  if (syncedMetaData_) {
    syncedMetaData_->CallWithReadData(
        [&](const resumedata::ResumeData* rd, const globalstate::GlobalState*) {
          if (rd != nullptr) source = rd->DirectionMapping.Source;
        });
  }
  if (source == "cluster0") return std::pair{Options.Cluster0, Options.Cluster1};
  if (source == "cluster1") return std::pair{Options.Cluster1, Options.Cluster0};
  return std::unexpected(Newf("direction mapping did not map to cluster0 or cluster1"));
}

// Each call builds a new retryer from the current settings.
retry::Retryer<> Tandry::Retryer() const { return retry::New<>(retrySettings_); }

namespace {

// A client that was never set is skipped. A failure is logged as a warning and not returned, so
// one client that cannot disconnect does not keep the next ones from being tried.
template <class Client>
void disconnectOne(const tdcontext::C& ctx, const Client& client, std::string_view message) {
  if (!client) return;
  if (LabeledError err = client->Disconnect(ctx)) {
    ctx.GetLogger().Warn().Err(err).Msg(message);
  }
}

}  // namespace

// The members keep their pointers afterwards, so a client that is not null may already be
// disconnected.
void Tandry::DisconnectSrcClients(const tdcontext::C& ctx) {
  disconnectOne(ctx, srcClient_, "Failed to disconnect srcClient");
  disconnectOne(ctx, longTimeoutSrcClient_, "Failed to disconnect longTimeoutSrcClient");
  disconnectOne(ctx, extraLongTimeoutSrcClient_, "Failed to disconnect extraLongTimeoutSrcClient");
}

void Tandry::DisconnectDstClients(const tdcontext::C& ctx) {
  disconnectOne(ctx, dstClient_, "Failed to disconnect dstClient");
  disconnectOne(ctx, longTimeoutDstClient_, "Failed to disconnect longTimeoutDstClient");
  disconnectOne(ctx, extraLongTimeoutDstClient_, "Failed to disconnect extraLongTimeoutDstClient");
}

}  // namespace tandry
