// Tandry: the coordinator object, one per process. It owns what the instance keeps for its whole
// life: the options, the retry settings, the cluster clients, the synced metadata holder, the
// statistics, the UUID map, the telemetry client, the current generation of replication routines
// and the facts about both clusters cached for telemetry and restart checks. The REST server sees
// it as its TandryAPI; the phase functions and API operations are its methods, each in a file of
// its own in this directory.
//
//   auto [td, ctx, err] = NewTandry(bootstrap_ctx, options);   // the configured context
//   if (err) ...;
//   err = td->InitializeAndRun(ctx);
//
// This header is included by every operation's file, so it names most member types only by
// declaration; include a member's own header where its operations are used.
//
// Thread-safety: the accessors are plain reads and writes unless they say otherwise; the start,
// restart, pause, resume and reverse roads that write them run one at a time (the REST server
// admits one operation at a time) or before replication starts. The canceler, the progress lock,
// the atomics and the final error synchronise themselves.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "internal/tandry/clusterload/settings.h"
#include "internal/tandry/constants/constants.h"
#include "internal/tandry/indexcatalog/index_info.h"
#include "internal/tandry/retry/retry.h"
#include "internal/tandry/tdcontext/context.h"
#include "internal/tandry/tdoptions/tdoptions.h"
#include "internal/tandry/util/auth/auth.h"
#include "internal/webserver/api/api.h"
#include "quarro-driver/bson/objectid.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/linuxdetect/linuxdetect.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/labelederror/labeled_error.h"

namespace routinestate {
class RoutineState;
}  // namespace routinestate

namespace base {
template <class T>
class Channel;
}  // namespace base

namespace eventlog {
class LogObjectMarshaler;
}  // namespace eventlog

namespace shared::telemetry {
class Client;
}  // namespace shared::telemetry

namespace quarro::bson {
class D;
}  // namespace quarro::bson

namespace erroranalysis {
class Analysis;
}  // namespace erroranalysis

namespace shared::telemetry {
class Event;
}  // namespace shared::telemetry

namespace tandry {

namespace telemetry {
enum class EventWithCommonDataType : int;
struct CommonData;
struct CommonProgressData;
struct PartitionCopyInNaturalOrderStats;
struct EventCoalescingFields;
struct EnteredCCEvent;
struct EnteredCEAEvent;
struct StartedEvent;
struct AllowedDstWritesEvent;
struct CommittedEvent;
struct ExitedWithErrorEvent;
struct Platform;
struct HostInfo;
}  // namespace telemetry

namespace util::dbtypes {
class SourceClient;
class DestinationClient;
class SourceDatabase;
class DestinationDatabase;
class UnsafeDatabase;
class UnsafeClient;
}  // namespace util::dbtypes
namespace util::sharding {
struct Chunk;
struct PresplitSources;
}  // namespace util::sharding
namespace hiddenflags {
class NamespaceSet;
}  // namespace hiddenflags
namespace util::namespaceset {
class NamespaceSet;
}  // namespace util::namespaceset
namespace util::topologyutil {
class NodeTypeCache;
struct ServerStatus;
struct HostInfo;
}  // namespace util::topologyutil
namespace oplogmonitor {
class Monitor;
struct TimeRemaining;
}  // namespace oplogmonitor
namespace metrics {
struct ClustersState;
struct ClusterDiskSpace;
struct ReplicationStats;
struct WriteQueueStats;
}  // namespace metrics
namespace metricsdk {
class Registration;
}  // namespace metricsdk
namespace tdroutinegroup {
class Group;
}  // namespace tdroutinegroup
namespace syncedmetadata {
class SyncedMetadata;
class PersistedData;
}  // namespace syncedmetadata
namespace resumedata {
struct ResumeData;
}  // namespace resumedata
namespace globalstate {
class GlobalUUIDMap;
class UUIDEntry;
struct CappedSpec;
}  // namespace globalstate
namespace statistics {
class Stats;
}  // namespace statistics
namespace partitions {
class Partition;
}  // namespace partitions
namespace namespacefilter {
class Filter;
}  // namespace namespacefilter
namespace listcatalogspec {
struct Spec;
}  // namespace listcatalogspec
namespace bufferservice {
class BufferService;
}  // namespace bufferservice
namespace hotdocs {
class HotDocStates;
}  // namespace hotdocs
namespace indexcatalog {
struct IndexCorrectionEntry;
}  // namespace indexcatalog
namespace tdroutinegroup {
class Group;
}  // namespace tdroutinegroup
namespace writeblocking {
struct Mode;
}  // namespace writeblocking
namespace globalstate {
struct GlobalState;
struct Options;
struct ShardingData;
struct ShardingEntry;
}  // namespace globalstate
struct StartOptions;
struct ShardLayout;
class TelemetryClient;
class collectionCopyMetrics;
namespace lastop {
class LastOperationService;
}  // namespace lastop
namespace cea {
class ChangeStreamFilter;
class CEAMemoryLimiter;
}  // namespace cea
class ceaComponentsObject;
struct CEAComponents;
struct CEAComponentFactories;
namespace resumedata::phase {
class Phase;
}  // namespace resumedata::phase
struct naturalOrderPartitionCopierState;
// Destination initialization's records (destination_init.h).
struct initializeCollectionsAndIndexesHelperArgs;
struct CreateFields;
struct applyCollectionConfigArgs;
struct applyCollectionConfigResult;
struct initializeUUIDEntryArgs;
namespace statistics {
class CollectionStats;
}  // namespace statistics
namespace indexcatalog {
class IndexCreationTracker;
class IndexInfo;
}  // namespace indexcatalog
struct initializePartitionsForCollArgs;
using PartitionPtr = std::shared_ptr<partitions::Partition>;
// Hands partitions from the streamer to the copiers, one at a time (capacity 0).
using PartitionQueue = base::Channel<PartitionPtr>;
// Recreates a destination collection during copy: (source dropped, error).
using RecreateDstCollFunc = std::function<std::pair<bool, shared::labelederror::LabeledError>(
    const tdcontext::C&, quarro::bson::Timestamp, const globalstate::UUIDEntry&)>;
struct CorrArgs;
class Verifier;
// The progress document and its records (progress.h), the lags and instruments (lag.h), the
// oplog statistics (oplog_stats.h).
struct Progress;
struct VerificationProgress;
struct VantorLiveMigrateMetrics;
struct IndexBuildingProgress;
struct Lag;
struct replicationMetrics;
struct cachedProgressValues;
struct clusterOplogStats;
struct VerifierOptions;
using VerifierBuilder =
    std::function<std::pair<std::shared_ptr<Verifier>, shared::labelederror::LabeledError>(
        const tdcontext::C&, VerifierOptions)>;
class VerifierComparisonResult;
using VerifierComparisonResultPtr = std::shared_ptr<const VerifierComparisonResult>;
struct VerifierFinalResult;
struct IndexCheckerServiceArgs;
enum class ScanDirection : int;

using shared::labelederror::LabeledError;
using SrcClientPtr = std::shared_ptr<const util::dbtypes::SourceClient>;
using DstClientPtr = std::shared_ptr<const util::dbtypes::DestinationClient>;

// The identity of one generation of replication routines: a random UUID.
using CancelerID = quarrogo::uuid::UUID;
// Cancels a generation's context with a cause.
using CancelWithCauseFunc = std::function<void(base::Error)>;

// The cancellation cause of a pause. "pause was called (API trace ID: %v)".
class tandryPausedError final : public base::ErrorImpl {
 public:
  explicit tandryPausedError(std::optional<std::string> api_trace_id)
      : apiTraceID(std::move(api_trace_id)) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "tandry::tandryPausedError"; }
  const std::optional<std::string> apiTraceID;
};

// "exiting replication normally": the cause when the replication task ends without error.
const base::Error& errExitingReplicationNormally();
// "automatic pause" (unclassifiedError): the initializing phase asks for an automatic pause.
const LabeledError& errAutomaticPause();
// "failed to commit because the verifier found one or more mismatches ..." (verifierMismatch).
const LabeledError& ErrMismatch();

// The limit of a wait for another instance's phase that ends only when the phase is reached, on
// an error or by cancellation.
inline constexpr base::Duration kWaitForever = base::Duration::max();

// The cluster facts the start-up report of both clusters hands back for telemetry.
struct ClientInfoForTelemetry {
  std::optional<std::string> srcNodeType;
  std::optional<std::string> dstNodeType;
  std::optional<uint64_t> srcOplogSize;
  std::optional<uint64_t> dstOplogSize;
};

// What sharding one destination collection did.
struct ShardCollectionResult {
  bool DidShard = false;
  // A dummy index was made and the shard key has a hashed field.
  bool DidCreateHashedDummyShardKeyIndex = false;
  // A dummy index was made while user indexes are built after the copy.
  bool DidCreateDummyIndexForAfterCopy = false;
};

// A collMod of a source unique index was refused as invalid options (code 72): the unique index
// does not fit the shard key that the start request asked for. Recognised by identity in a chain
// (base::Is); labelled nonTransientError.
extern const LabeledError ErrUniqueIndexesShardKey;

class Tandry final : public webserver::api::TandryAPI {
 public:
  ~Tandry() override;
  Tandry(const Tandry&) = delete;
  Tandry& operator=(const Tandry&) = delete;

  // --- TandryAPI --------------------------------------------------------------------------------
  tdcontext::C NewCtx(base::Context ctx, shared::logger::Logger logger,
                      std::shared_ptr<const hiddenflags::HiddenFlagValues> flags) override;
  std::expected<webserver::api::Progress, LabeledError> GetProgress(
      const tdcontext::C& ctx) override;
  LabeledError Start(const tdcontext::C& ctx, webserver::api::StartRequest request) override;
  LabeledError Pause(const tdcontext::C& ctx) override;
  LabeledError Resume(const tdcontext::C& ctx) override;
  LabeledError Commit(const tdcontext::C& ctx) override;
  LabeledError Reverse(const tdcontext::C& ctx) override;

  // --- Lag and replication instruments (lag.cpp) ----------------------------------------------
  // The lags of src_ts: overall against GetLastAppliedTs, CRUD against the CRUD minimum, DDL
  // against the last applied DDL time; each absent when a side is.
  Lag lagTimes(std::optional<quarro::bson::Timestamp> src_ts) const;
  // Overall and CRUD 0; DDL 0 when the statistics hold a last applied DDL time, else absent.
  Lag zeroLag() const;
  // The source's last operation time from the last-operation service; absent before
  // initialization or without the service. Long waits are logged every 10 seconds.
  std::optional<quarro::bson::Timestamp> sourceLastOpTime(const tdcontext::C& ctx) const;
  // The overall lag now: the source's last operation time against GetLastAppliedTs. The commit
  // precondition reads it (at most CanCommitLagTimeThresholdSeconds).
  std::optional<uint32_t> overallLagTime(const tdcontext::C& ctx) const;
  // The gauges tandry_phase and tandry_cea_stage over the values the last progress document
  // cached; registered once per coordinator object, at initialization.
  void registerPhaseAndStateGauges(const tdcontext::C& ctx);
  // The host CPU and memory gauges; registered once per coordinator object however often the
  // replication routines are launched (every collection samples the CPU for one second).
  void addHostLoadMetrics(const tdcontext::C& ctx);

  // --- The progress document (progress.cpp) ----------------------------------------------------
  // The document with the error that cut it short (the document built so far is returned too).
  std::pair<Progress, LabeledError> GetProgressDoc(const tdcontext::C& ctx);
  // The state-dependent keys of a document whose state, info, ceaStage, directionMapping,
  // tandryID and coordinatorID are set. REQUIRES: the state is not IDLE.
  LabeledError setProgressFields(const tdcontext::C& ctx, Progress& doc, const std::string& phase,
                                 std::optional<quarro::bson::Timestamp> commit_ts,
                                 bool src_writes_blocked, const std::string& verification_mode);
  // Absent with verification disabled or on a follower; "not started" on both sides before the
  // verifier exists.
  std::optional<VerificationProgress> verificationProgress(const std::string& verification_mode,
                                                           bool is_coordinator) const;
  VantorLiveMigrateMetrics retrieveVantorLiveMigrateMetrics(const tdcontext::C& ctx);
  // What the progress document and the progress log take from components that plug in later.
  struct ProgressSources {
    // The commit precondition at the overall lag the document shows (none: unknown): null when
    // a commit may start. Unset: canCommit stays false.
    std::function<LabeledError(const tdcontext::C&, std::optional<uint32_t>)> CanCommit;
    // The index creation tracker's counts, read under its lock; unset or absent: no tracker.
    std::function<std::optional<IndexBuildingProgress>()> IndexBuilding;
    // The tracker, logged as an object (it reads itself under its lock); unset or null: no
    // tracker.
    std::function<std::shared_ptr<const eventlog::LogObjectMarshaler>()> IndexCreationProgress;
    // Sends the "Change event application caught up" telemetry event. Unset: nothing is sent.
    std::function<void(const tdcontext::C&)> SendCEACaughtUpEvent;
  };
  ProgressSources ProgressWiring;

  // --- The replication progress log (replication_progress_log.cpp) -----------------------------
  // Adds the routine "replication progress logger" to group: one logReplicationProgress every
  // tick (the first one tick after the start) until the group's context ends.
  void startLoggingReplicationProgress(const tdcontext::C& ctx, tdroutinegroup::Group& group,
                                       base::Duration tick);
  // One tick: the progress lines, the instruments, the stored ping latencies, the warnings and
  // the caught-up event. Never fails.
  void logReplicationProgress(const tdcontext::C& ctx, const replicationMetrics& metrics);
  // The oplog window left (-1 hours without a monitor); below oplogSizeWarningThresholdHours it
  // warns and counts the warning.
  oplogmonitor::TimeRemaining collectOplogMonitorStats(const tdcontext::C& ctx);
  // The round trip of a ping with the client's read preference; absent when it failed.
  std::optional<base::Duration> latencyForClient(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
      std::string_view client_type) const;

  // --- Server status polling and health readings (server_status_poller.cpp) -------------------
  static constexpr base::Duration kServerStatusPollInterval = std::chrono::minutes(15);
  // Adds the routine "server status poller" to group: pollServerStatusOnce every
  // kServerStatusPollInterval on ctx's clock (the first one an interval after the start), with a
  // fresh ClustersState, until the group's context ends. Never fails.
  void startPollingServerStatus(const tdcontext::C& ctx, tdroutinegroup::Group& group);
  // One poll: both clusters' server status and host information (a failure on either side ends
  // the poll with a warning), the write counts line, and the cluster health monitors' update.
  void pollServerStatusOnce(const tdcontext::C& ctx, metrics::ClustersState& state);
  // The server status and host information of the cluster behind client; false (after the
  // warning) when either read fails. label is "source" or "destination".
  bool fetchClusterPollInputs(const tdcontext::C& ctx,
                              const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
                              std::string_view label, util::topologyutil::ServerStatus* status,
                              util::topologyutil::HostInfo* host);
  // A replica set's replication statistics; absent for any other (or unknown) node type and,
  // after a debug line, when replSetGetStatus fails.
  std::optional<metrics::ReplicationStats> fetchReplicationStats(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
      const std::optional<std::string>& node_type, std::string_view label);
  // Both clusters' file system use for telemetry: zeros without a database call when cluster
  // health telemetry is disabled or telemetry is off; a side whose read fails (debug line) or
  // that has no client is 0 and 0.
  metrics::ClusterDiskSpace fetchClusterDiskSpaceForTelemetry(const tdcontext::C& ctx);
  // The same reads without the two switches.
  metrics::ClusterDiskSpace readClusterDiskSpace(const tdcontext::C& ctx);
  // The destination's write queue as of a fresh server status, derived against the health
  // monitor's stored sample without replacing it; the monitor's last statistics when the read
  // fails; zeros with telemetry off or without a destination client.
  metrics::WriteQueueStats fetchDstWriteQueueStatsForTelemetry(const tdcontext::C& ctx);
  // The destination's replication statistics; absent lag and 0 members with telemetry off,
  // without a destination client, or when none are read.
  metrics::ReplicationStats fetchDstReplicationStatsForTelemetry(const tdcontext::C& ctx);
  // The 99th-percentile destination write command latency; absent with telemetry off.
  std::optional<double> fetchDstWriteLatencyStatsForTelemetry(const tdcontext::C& ctx);
  // The client events go through (null without a telemetry client).
  std::shared_ptr<shared::telemetry::Client> telemetryEventClient() const;
  // The node type the poller reads replication statistics by: the source's node-type cache, and
  // for the destination the value cached for telemetry, else (telemetry off) a fresh probe.
  // Absent when unknown.
  std::optional<std::string> pollerNodeType(const tdcontext::C& ctx, bool src);

  // --- The commit and exit events (commit_and_exit_events.cpp) --------------------------------
  // Gives the shared dispatch the builders of "Allowed writes to destination", "Committed" and
  // "Exited with error".
  void installCommitAndExitEventBuilders();
  // The source's size as of the global state's commit time (now when there is none; a failure
  // line then) under its namespace filter, and the verifier's result outcome.
  telemetry::AllowedDstWritesEvent createAllowedDstWritesEvent(const tdcontext::C& ctx,
                                                               const telemetry::CommonData& data);
  // The same size, both clusters' file system use (with telemetry on), the health monitors' last
  // samples, the destination's write queue, replication and latency, and the coalescing counts.
  telemetry::CommittedEvent createCommittedEvent(const tdcontext::C& ctx,
                                                 const telemetry::CommonData& data);
  // The error (its text without credentials), its analysis, and everything known about the
  // setting of the sync; the source's size as of its last operation, null when unreadable.
  telemetry::ExitedWithErrorEvent createExitedWithErrorEvent(
      const tdcontext::C& ctx, const telemetry::CommonProgressData& data, const LabeledError& err,
      const erroranalysis::Analysis& analysis);
  // GetSrcEstimatedTotalBytesAndNumCollections, failing without a source client.
  std::tuple<int64_t, int64_t, LabeledError> srcSizeForTelemetry(
      const tdcontext::C& ctx, std::optional<quarro::bson::Timestamp> at,
      const namespacefilter::Filter* filter);
  // The health values both commit and exit events carry.
  struct clusterHealthForTelemetry;
  clusterHealthForTelemetry readClusterHealthForTelemetry(const tdcontext::C& ctx);

  // --- Oplog statistics (oplog_stats.cpp) ------------------------------------------------------
  // The oplog's maximum size (absent when the user may not read it) and minimum retention time.
  std::pair<clusterOplogStats, LabeledError> getOplogStats(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client);

  // --- Start-up ---------------------------------------------------------------------------------
  // Brings the object to readiness for the API and continues the persisted sync.
  LabeledError InitializeAndRun(const tdcontext::C& ctx);

  // --- The restart road (restart_road.cpp) -----------------------------------------------------
  // Finds the sync's direction from this instance's reversal counts on both clusters and
  // connects the clients in it; connects nothing when neither cluster holds a resume document.
  [[nodiscard]] LabeledError MaybePopulateClientInfo(const tdcontext::C& ctx,
                                                     const std::string& id);
  [[nodiscard]] LabeledError checkForOldTandryDB(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
      std::string_view label);
  // On the coordinator: the host lists and cluster identifiers are those the global state saved.
  [[nodiscard]] LabeledError CheckSavedClusterInfo(const tdcontext::C& ctx);
  // The statistics persisted for this instance, with the applied times moved forward to the
  // resume points of the restored resume data.
  [[nodiscard]] LabeledError RestoreStatistics(const tdcontext::C& ctx);
  // A fresh UUID map with every persisted entry cached.
  [[nodiscard]] LabeledError RestoreUUIDMap(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError runFromState(const tdcontext::C& ctx, const std::string& state);
  [[nodiscard]] LabeledError DropDestinationMetadataDB(const tdcontext::C& ctx);
  // On a restart before the commit lifted it: the coordinator blocks destination writes again
  // when the persisted mode includes the destination.
  [[nodiscard]] LabeledError maybeReassertDestinationWriteBlocking(const tdcontext::C& ctx,
                                                                   const std::string& state,
                                                                   const std::string& mode);

  // --- The metadata version (live_upgrade.cpp) -------------------------------------------------
  [[nodiscard]] LabeledError MaybeLiveUpgrade(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError upgradeCoordinator(const tdcontext::C& ctx, int64_t persisted);
  [[nodiscard]] LabeledError WaitForMetadataVersionToBeUpdated(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError UpgradeAllMetadata(const tdcontext::C& ctx, int64_t persisted);
  [[nodiscard]] LabeledError PersistGlobalMetadataVersionAndDropUpgradeProgressColl(
      const tdcontext::C& ctx);
  [[nodiscard]] LabeledError DropUpgradeProgressColl(const tdcontext::C& ctx);

  // --- The phase runner (phase_runner.cpp, phase_waits.cpp) ------------------------------------
  [[nodiscard]] LabeledError runFromCurrentPhase(const tdcontext::C& ctx);
  // Waits until instance id's persisted phase is one of phases, polling every 200 ms (the first
  // poll even with a zero limit); a TimeoutWaitingForPhasesError once limit has passed.
  [[nodiscard]] LabeledError WaitForTandryToReachAnyPhase(
      const tdcontext::C& ctx, const DstClientPtr& dst, const std::string& id, base::Duration limit,
      const std::vector<resumedata::phase::Phase>& phases);
  [[nodiscard]] LabeledError WaitForCoordinatorToReachPhase(const tdcontext::C& ctx,
                                                            const DstClientPtr& dst,
                                                            const resumedata::phase::Phase& phase,
                                                            base::Duration limit);
  [[nodiscard]] LabeledError WaitForFollowersToReachPhase(const tdcontext::C& ctx,
                                                          const DstClientPtr& dst,
                                                          const resumedata::phase::Phase& phase,
                                                          base::Duration limit);
  // Each follower in turn until it is in one of phases (the first named in a failure).
  // REQUIRES: phases is not empty.
  [[nodiscard]] LabeledError WaitForFollowersToReachAnyPhase(
      const tdcontext::C& ctx, const DstClientPtr& dst,
      const std::vector<resumedata::phase::Phase>& phases, base::Duration limit);
  // A follower's wait, without a time limit, for the coordinator's commit to complete: polls the
  // coordinator's resume document and the stored global state every 200 ms, keeping the
  // coordinator's commit failure in this instance's global state (for the progress document)
  // and logging each change of it.
  [[nodiscard]] LabeledError WaitForCoordinatorToCommit(const tdcontext::C& ctx);
  // The source's last-operation service of this process; null until a source client exists.
  std::shared_ptr<lastop::LastOperationService> LastOpFetchingService;

  // The work of the phases and services that other components supply. Each one that is unset
  // warns once and waits for the generation to end, so that a sync never passes a step whose work
  // did not run; tests set them.
  struct PhaseWork {
    using Fn = std::function<LabeledError(const tdcontext::C&)>;
    Fn InitializeCollectionsAndIndexes;  // unset: InitializeCollectionsAndIndexes
    Fn RunCollectionCopy;                // unset: runCollectionCopy
    Fn RunChangeEventApplication;        // returns when commit ends it
    Fn FinishCommit;
    Fn PerformReverseActions;  // unset: performReverseActions
    // The reverse's relaxing of the index constraints on the new destination (unset:
    // DoCollModForAllIndexesWithConstraints in phase Reversing).
    Fn DoCollModForAllIndexesWithConstraints;
    Fn InitializeHotDocumentStates;  // unset: InitHotDocStates
    // Optional services: nothing runs when unset, but for the two that have their own work
    // (LogReplicationProgress: the replication progress log; PollServerStatus: the server status
    // poller). Set, each runs on the service's period.
    Fn LogReplicationProgress;
    Fn PollServerStatus;
    Fn SendHeartbeat;
  };
  PhaseWork PhaseWorkForTest;
  // Replaces the whole replication task body when set.
  std::function<LabeledError(const tdcontext::C&)> ReplicateForTest;
  // The hot-document set-up: the hook when set, else InitHotDocStates.
  LabeledError initHotDocumentStates(const tdcontext::C& ctx);
  // Runs the phase work fn, or waits for ctx to end when it is unset.
  LabeledError runPhaseWork(const tdcontext::C& ctx, const PhaseWork::Fn& fn,
                            std::string_view what);
  // Persists next as this instance's phase (the phase field alone).
  LabeledError persistPhase(const tdcontext::C& ctx, const resumedata::phase::Phase& next);
  LabeledError runInitializingCollectionsAndIndexesPhaseForCoordinator(const tdcontext::C& ctx);
  LabeledError runInitializingCollectionsAndIndexesPhaseForFollower(const tdcontext::C& ctx);
  void preCollectionCopyPhase(const tdcontext::C& ctx);
  LabeledError runCollectionCopyPhase(const tdcontext::C& ctx);
  LabeledError runWaitingToStartChangeEventApplicationPhaseForCoordinator(const tdcontext::C& ctx);
  LabeledError runWaitingToStartChangeEventApplicationPhaseForFollower(const tdcontext::C& ctx);
  LabeledError runChangeEventApplicationPhase(const tdcontext::C& ctx);
  LabeledError runWaitingForCommitCompletePhase(const tdcontext::C& ctx);

  // --- Pause, resume and commit (pause_resume.cpp, commit.cpp) --------------------------------
  // The pause of a sync whose instance has finished its initialization: Pause after its check,
  // and the automatic pause of the replication task, which runs only once replication has been
  // launched.
  [[nodiscard]] LabeledError pauseInitialized(const tdcontext::C& ctx);
  // The commit preconditions in order; the first that does not hold is returned. Changes nothing
  // but a log line and the one-time end of the initial index builds. The lag is read through
  // CommitHooks.OverallLag; an unknown lag passes.
  [[nodiscard]] LabeledError CanCommit(const tdcontext::C& ctx);
  // The same preconditions judged at the overall lag the caller read and shows (the progress
  // document), so that what it shows and what it allows agree; an unknown lag does not pass.
  [[nodiscard]] LabeledError CanCommitAtLag(const tdcontext::C& ctx,
                                            std::optional<uint32_t> overall_lag);
  // CanCommit's steps with lag_check as the lag's.
  [[nodiscard]] LabeledError canCommit(const tdcontext::C& ctx,
                                       const std::function<LabeledError()>& lag_check);
  // Work of other components that pause and commit read. Unset: no lag known (which passes),
  // no index checker at commit, no index or collection constraint to restore.
  struct CommitWork {
    // The sync's overall lag; none when it is not known. Set by the constructor to
    // overallLagTime.
    std::function<std::optional<std::chrono::seconds>(const tdcontext::C&)> OverallLag;
    // The deferred index constraints (unique, hidden and the like) for the given phase.
    std::function<LabeledError(const tdcontext::C&, const resumedata::phase::Phase&)>
        ApplyIndexConstraints;
    // The collection validation levels that were relaxed for the sync, for the given phase.
    std::function<LabeledError(const tdcontext::C&, const resumedata::phase::Phase&)>
        ApplyValidationLevels;
    // The recorded TTL settings of the TTL indexes.
    std::function<LabeledError(const tdcontext::C&)> ApplyTTLIndexSettings;
  };
  CommitWork CommitHooks;

  // --- Commit completion (finish_commit.cpp) --------------------------------------------------
  // Runs commit completion from the persisted commit phase; an error is returned after the
  // source's write block was lifted again under dual write blocking ("failed to finish commit"),
  // except on a follower stopped with its context. On the coordinator an attempt first clears
  // the failure of the last one from the global state and records its own failure there.
  [[nodiscard]] LabeledError FinishCommit(const tdcontext::C& ctx);
  // The steps of commit completion; PhaseWorkForTest.FinishCommit replaces them when set.
  [[nodiscard]] LabeledError finishCommit(const tdcontext::C& ctx);
  // Stores failure (none: clears it) as the global state's commit failure, on the destination.
  [[nodiscard]] LabeledError persistCommitFailure(const tdcontext::C& ctx,
                                                  std::optional<std::string> failure);
  [[nodiscard]] LabeledError finalizeIndexesAndMetadata(const tdcontext::C& ctx,
                                                        const resumedata::phase::Phase& phase);
  [[nodiscard]] std::pair<VerifierComparisonResultPtr, LabeledError> generateDocumentResultIfNeeded(
      const tdcontext::C& ctx);
  [[nodiscard]] LabeledError finalizeVerifierResultIfNeeded(
      const tdcontext::C& ctx, const VerifierComparisonResultPtr& documents);
  // (the commit time on the source, the destination's final time).
  [[nodiscard]] std::pair<std::pair<quarro::bson::Timestamp, quarro::bson::Timestamp>, LabeledError>
  getVerifierTimestamps(const tdcontext::C& ctx, std::string_view calling_context);
  [[nodiscard]] LabeledError handleVerificationMismatches(const tdcontext::C& ctx,
                                                          Verifier& verifier,
                                                          const VerifierFinalResult& result);
  [[nodiscard]] LabeledError maybeEnableBalancerForMigratedCollections(const tdcontext::C& ctx);
  // The destination's sharded collections among uuids whose migrations are switched off, as
  // namespaces ("db.coll").
  [[nodiscard]] std::pair<std::vector<std::string>, LabeledError>
  getCollectionsWithBalancerDisabled(const tdcontext::C& ctx,
                                     const std::vector<quarrogo::uuid::UUID>& uuids);
  // err wrapped with message, after lifting the source's write block again; when that fails
  // too the message tells the operator to lift it by hand.
  [[nodiscard]] LabeledError maybeUnblockSrcWritesOrAugmentCommitErr(const tdcontext::C& ctx,
                                                                     std::string message,
                                                                     const LabeledError& err);
  [[nodiscard]] LabeledError maybeUnblockSrcWritesOnCommitFailure(const tdcontext::C& ctx);

  // --- Telemetry events (telemetry_events.cpp, telemetry_started_initialized.cpp) --------------
  // One sender per event: each builds its record, tracks it and writes one debug line on any
  // failure ("Failed to send telemetry event. ..." with eventName and cause); nothing reaches the
  // sync.
  void sendInitializedEvent(const tdcontext::C& ctx);
  void sendFinishedPartitionSamplingEvent(const tdcontext::C& ctx);
  void sendSustainedHighSpreadDisparityEvent(const tdcontext::C& ctx, base::Duration duration);
  void sendEnteredCCEvent(const tdcontext::C& ctx);
  void sendEnteredCEAEvent(const tdcontext::C& ctx);
  void sendCEACaughtUpEvent(const tdcontext::C& ctx);
  void sendFinishedBuildingInitialIndexesEvent(const tdcontext::C& ctx);
  void sendPausedEvent(const tdcontext::C& ctx);
  void sendResumedEvent(const tdcontext::C& ctx);
  void sendStartedCommitEvent(const tdcontext::C& ctx);
  void sendAllowedDstWritesEvent(const tdcontext::C& ctx);
  void sendCommittedEvent(const tdcontext::C& ctx);
  void sendReversedEvent(const tdcontext::C& ctx);
  void sendHeartbeatEvent(const tdcontext::C& ctx);
  void sendExitedWithErrorEvent(const tdcontext::C& ctx, const LabeledError& err,
                                const erroranalysis::Analysis& analysis);
  // The shared-data path of the kinds 1 to 12: collects the common data, builds the kind's record
  // and tracks it. Errors: "cannot send a telemetry event if the destination client is not set",
  // "failed to get telemetry shared event type as it is invalid", the builder's or Track's.
  // analysis may be null (kind 6 then reports a missing analysis and uses a stand-in one).
  [[nodiscard]] base::Error sendSharedEventWithErrMsg(const tdcontext::C& ctx,
                                                      telemetry::EventWithCommonDataType kind,
                                                      const LabeledError& exit_err,
                                                      const erroranalysis::Analysis* analysis);
  // The builders of the kinds whose records need more than the common data; each returns the
  // record to track, or an error. Unset: the event is not built and the sender's failure line
  // says so.
  struct SharedEventBuilderHooks {
    using FromCommonData =
        std::function<std::pair<std::shared_ptr<const shared::telemetry::Event>, base::Error>(
            const tdcontext::C&, const telemetry::CommonData&)>;
    FromCommonData AllowedDstWrites;
    FromCommonData Committed;
    std::function<std::pair<std::shared_ptr<const shared::telemetry::Event>, base::Error>(
        const tdcontext::C&, const telemetry::CommonProgressData&, const LabeledError&,
        const erroranalysis::Analysis&)>
        ExitedWithError;
  };
  SharedEventBuilderHooks SharedEventBuilders;
  // The common block of a shared event: (data, natural-order statistics or null, random-id
  // detection on, error). A failed destination server status read gives a zero block and "failed
  // to get num writes on dst: <cause>", except for kind 6, which keeps the block without
  // dst_num_writes.
  struct commonProgressDataResult;
  [[nodiscard]] commonProgressDataResult createCommonProgressData(
      const tdcontext::C& ctx, telemetry::EventWithCommonDataType kind);
  telemetry::EnteredCCEvent createEnteredCCEvent(const tdcontext::C& ctx,
                                                 const telemetry::CommonProgressData& data);
  telemetry::EnteredCEAEvent createEnteredCEAEvent(
      const tdcontext::C& ctx, const telemetry::CommonProgressData& data,
      std::shared_ptr<telemetry::PartitionCopyInNaturalOrderStats> natural_order,
      bool detect_random_id);
  telemetry::EventCoalescingFields eventCoalescingFields(const tdcontext::C& ctx) const;
  // Adds the routine "telemetry heartbeat" to group: sendHeartbeatEvent every HeartbeatInterval
  // on ctx's clock (the first one period after the start) until the group's context ends.
  void startTelemetryHeartbeat(const tdcontext::C& ctx, tdroutinegroup::Group& group);
  // The event records of a start and of an initialization (telemetry_started_initialized.cpp).
  [[nodiscard]] telemetry::StartedEvent createStartedEvent(
      const tdcontext::C& ctx, const webserver::api::StartRequest& request,
      const StartOptions& opts);
  // The host platform: the distribution named by PlatformReleaseFiles ("unknown-linux-distro"
  // with a debug line when they name none), "amd64", "linux".
  telemetry::Platform detectPlatform(const tdcontext::C& ctx) const;
  quarrogo::linuxdetect::ReleaseFiles PlatformReleaseFiles;
  // Fills the cluster information cache; each value is absent when its probe fails.
  void cacheClusterInfoForTelemetry(const tdcontext::C& ctx, const retry::Settings& settings,
                                    const SrcClientPtr& src, const DstClientPtr& dst);
  // The request of the running sync as telemetry sees it, rebuilt from the global state.
  [[nodiscard]] webserver::api::RedactedStartRequest buildRedactedStartRequestFromGS(
      const globalstate::GlobalState& gs) const;
  // The cluster information cache; set while clients are connected, read by later events.
  struct ClusterInfoForTelemetry {
    std::optional<std::string> SrcNodeType;
    std::optional<std::string> DstNodeType;
    std::optional<int64_t> SrcShardCount;
    std::optional<int64_t> DstShardCount;
    std::shared_ptr<const telemetry::HostInfo> SrcHostInfo;  // null: not read
    std::shared_ptr<const telemetry::HostInfo> DstHostInfo;
  };
  ClusterInfoForTelemetry TelemetryClusterInfo;

  // --- Accessors --------------------------------------------------------------------------------
  const SrcClientPtr& GetSrcClient() const { return srcClient_; }
  const SrcClientPtr& GetLongTimeoutSrcClient() const { return longTimeoutSrcClient_; }
  const DstClientPtr& GetDstClient() const { return dstClient_; }
  const DstClientPtr& GetLongTimeoutDstClient() const { return longTimeoutDstClient_; }
  // All three source clients become client, with a new node-type cache over it.
  void SetSrcClient(SrcClientPtr client);
  // All three destination clients become client.
  void SetDstClient(DstClientPtr client);
  const std::shared_ptr<syncedmetadata::SyncedMetadata>& GetSyncedMetaData() const {
    return syncedMetaData_;
  }
  void SetSyncedMetaData(std::shared_ptr<syncedmetadata::SyncedMetadata> smd) {
    syncedMetaData_ = std::move(smd);
  }
  // Replaces the resume data in the holder; without a holder, makes one with no global state.
  void SetResumeData(std::shared_ptr<resumedata::ResumeData> rd);
  const std::shared_ptr<globalstate::GlobalUUIDMap>& GetUUIDMap() const { return uuidMap_; }
  void SetUUIDMap(std::shared_ptr<globalstate::GlobalUUIDMap> m) { uuidMap_ = std::move(m); }
  // (source, destination) connection strings by the resume data's direction mapping.
  [[nodiscard]] std::expected<std::pair<std::string, std::string>, LabeledError>
  GetSrcDstConnStrings() const;
  const retry::Settings& RetrySettings() const { return retrySettings_; }
  void SetRetrySettings(retry::Settings s) { retrySettings_ = std::move(s); }
  retry::Retryer<> Retryer() const;
  // The error the fatal path kept (SkipFatalErr), or null.
  base::Error GetFinalError() const { return base::Error(finalError_.load()); }
  uint64_t GetNumOplogSizeWarnings() const { return numOplogSizeWarnings_.load(); }
  // The oplog monitor of the current replication run, or null (none started, paused, or the
  // commit finished).
  std::shared_ptr<oplogmonitor::Monitor> OplogMonitor() const;
  void ClearOplogMonitor();
  void SetOplogMonitorForTest(std::shared_ptr<oplogmonitor::Monitor> m) {
    oplogMonitor_.store(std::move(m));
  }
  // Starts, on the process-wide task starter, the task that every 120 s moves the installed
  // monitor's required time to the oldest applied event time, until ctx ends. Called once by
  // change event application with its phase context. A missing monitor is an invariant failure;
  // a cancelled ctx or a disabled monitor starts nothing.
  void periodicallyUpdateOplogMonitor(const tdcontext::C& ctx);
  // Adds the routine "oplog monitor" to group in the phases that read the source's history,
  // unless disabled; the monitor goes into the slot (an installed one is an invariant failure).
  void maybeStartOplogMonitor(const tdcontext::C& ctx, tdroutinegroup::Group& group);
  void SetNumOplogSizeWarnings(uint64_t n) { numOplogSizeWarnings_.store(n); }
  // Normal, long-timeout and extra-long-timeout clients in that order; failures are logged.
  void DisconnectSrcClients(const tdcontext::C& ctx);
  void DisconnectDstClients(const tdcontext::C& ctx);
  const std::shared_ptr<util::topologyutil::NodeTypeCache>& SrcTopologyCache() const {
    return srcTopologyCache_;
  }
  const std::shared_ptr<TelemetryClient>& Telemetry() const { return telemetry_; }
  routinestate::RoutineState& MainRoutineState() const { return *mainRoutineState_; }
  routinestate::RoutineState& VerifierRoutineState() const { return *verifierRoutineState_; }
  bool IsInitialized() const { return isInitialized_.load(); }
  void SetTelemetryForTest(std::shared_ptr<TelemetryClient> t) { telemetry_ = std::move(t); }

  // --- Replication generations -----------------------------------------------------------------
  // Installs fn as the current generation's cancel function under a new id, which it returns.
  // REQUIRES: fn is not empty.
  CancelerID SetCancelFunc(const tdcontext::C& ctx, CancelWithCauseFunc fn);
  // Cancels the current generation with cause, unless id belongs to an earlier one. The cancel
  // function runs under the canceler's write lock: it must not call back into the canceler.
  void CancelAllRoutines(const tdcontext::C& ctx, const base::Error& cause,
                         std::optional<CancelerID> id = std::nullopt);
  // Starts a new generation (the replication task) on a child of ctx; returns at once.
  void launchReplicationRoutines(const tdcontext::C& ctx);
  // Whether err must be treated as fatal; a spared cancellation is logged with message.
  bool isFatalCtxCancellation(const tdcontext::C& ctx, const LabeledError& err,
                              std::string_view message) const;

  // --- The fatal path ---------------------------------------------------------------------------
  // Analyses err, reports it and ends the process (2 with verifierMismatch, else 1). Returns only
  // when SkipFatalErr is set (the error is then kept as the final error).
  void logFatal(const tdcontext::C& ctx, const LabeledError& err, std::string_view operation);

  // --- Change event application (change_event_application.cpp) ---------------------------------
  // The phase on every instance: settles the CRUD stream count, builds the stream groups beside
  // the index checker service, runs them until commit stops them (nothing) or one fails (its
  // error). filter may be null (no namespace filter).
  [[nodiscard]] LabeledError RunChangeEventApplication(const tdcontext::C& ctx,
                                                       const cea::ChangeStreamFilter* filter);
  // The phase work: the test hook PhaseWorkForTest.RunChangeEventApplication when set, else
  // RunChangeEventApplication with the change stream filter of the global state's namespace
  // filter.
  [[nodiscard]] LabeledError runChangeEventApplicationWork(const tdcontext::C& ctx);
  // Settles the number of CRUD change streams; dst_cpus replaces the destination's CPU count.
  [[nodiscard]] LabeledError maybeReconfigureCSRParallelism(const tdcontext::C& ctx,
                                                            std::optional<int> dst_cpus = {});
  [[nodiscard]] std::pair<CEAComponents, LabeledError> makeAllCEAComponents(
      const tdcontext::C& ctx);
  [[nodiscard]] std::pair<std::shared_ptr<ceaComponentsObject>, LabeledError> makeCEAComponents(
      const tdcontext::C& ctx, bool for_ddl, const std::shared_ptr<cea::CEAMemoryLimiter>& limiter,
      int group_id);
  void startCEAComponents(const tdroutinegroup::Group& group, const cea::ChangeStreamFilter* filter,
                          const std::shared_ptr<ceaComponentsObject>& comp);
  [[nodiscard]] LabeledError MaybeStartIndexCheckerService(const tdroutinegroup::Group& group);
  // Whether the index checker runs at all: the DDL applier runs (DoNotRunDDLEventApplier is not
  // set) and the persisted build mode (buildIndexesMode) is not "never".
  bool indexCheckerRuns(const tdcontext::C& ctx, const std::optional<std::string>& mode) const;
  // The global state's buildIndexes mode; absent without a global state or a mode.
  std::optional<std::string> buildIndexesMode() const;
  // The index creation tracker of the running index checker service, for the progress report and
  // the progress log; null when the build mode keeps none. Read and replaced under its own lock.
  std::shared_ptr<indexcatalog::IndexCreationTracker> GetIndexCreationTracker() const;
  void SetIndexCreationTracker(std::shared_ptr<indexcatalog::IndexCreationTracker> tracker);
  // At commit (index_checker_at_commit.cpp): a fresh index checker marked as during commit, with
  // neither building flag nor tracker, runs passes back to back until one leaves nothing to
  // check; its first error is returned (a source index missing on some shards or inconsistent,
  // an index scheduled for creation ten times, or any failed pass). Nothing runs, and nothing is
  // returned, when indexCheckerRuns is false.
  [[nodiscard]] LabeledError runIndexCheckerWhenCommitting(const tdcontext::C& ctx);
  // What this instance's index checker service is built from.
  IndexCheckerServiceArgs indexCheckerServiceArgs(const tdcontext::C& ctx, bool runs_during_commit,
                                                  bool track_index_creation);
  [[nodiscard]] std::pair<std::optional<tdroutinegroup::Group>, LabeledError>
  flagNonExistentHotDocs(const tdcontext::C& ctx);
  // The side tasks; each returns at once and runs until its context ends.
  void periodicallyLogAggregatedCRUDStats(const tdcontext::C& ctx,
                                          std::shared_ptr<cea::CEAMemoryLimiter> limiter,
                                          std::vector<std::shared_ptr<ceaComponentsObject>> crud);
  void periodicallyStoreLagTimesAndTimestamps(const tdcontext::C& ctx);
  void periodicallyLogLockTimeoutSummary(const tdcontext::C& ctx,
                                         std::vector<std::shared_ptr<ceaComponentsObject>> crud);
  // The appliers, index checker service, search-index set and hot-document check of change event
  // application (change_event_application.h); null: none of them is installed.
  std::shared_ptr<CEAComponentFactories> CEAFactories;
  // The namespaces with a migrated search index, filled at the start of change event application
  // for the DDL applier; null before.
  std::shared_ptr<const std::set<std::string>> SearchIndexMigratedNamespaces;

  // --- Collection copy ---------------------------------------------------------------------------
  // When the hidden setting collectionCopyRateLimitMBPerSec is set, installs a fresh, full
  // collection-copy rate limiter (KB per second, counted in KB) on the destination client, in
  // place of any earlier one; otherwise does nothing. Never fails. The bucket runs on ctx's clock,
  // which must outlive it.
  void maybeInitCollectionCopyRateLimiter(const tdcontext::C& ctx);

  // --- The collection copy phase (collection_copy_phase.cpp, initialize_partitions.cpp) ---------
  // The phase entry on every instance: the rate limiter, the write parallelism, then the routine
  // group of the initializer (coordinator only), the streamer and the copiers. Success once every
  // partition of this instance is copied.
  [[nodiscard]] LabeledError runCollectionCopy(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError parallelizePartitions(const tdcontext::C& ctx);
  // Polls this instance's partitions once a second, or sooner when this instance's initializer
  // has persisted a collection's partitions, and hands each one not yet done to a copier;
  // closes queue after an empty poll once partition initialization has finished.
  [[nodiscard]] LabeledError runPartitionStreamer(const tdcontext::C& ctx, PartitionQueue& queue,
                                                  std::atomic<int32_t>& completed,
                                                  std::atomic<int32_t>& total);
  // Partitions every collection of the UUID map, then sets partitionInitializationFinished.
  [[nodiscard]] LabeledError initializeAllPartitions(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError initializePartitionsForColl(
      const tdcontext::C& ctx, const initializePartitionsForCollArgs& args);

  // --- Partition copiers (collection_copy*.cpp) ----------------------------------------------
  // One copier routine: takes partitions off queue until it is closed (success) or ctx ends,
  // cleaning a restarted partition's partial copy, copying each and marking it done. completed
  // counts the partitions it finished. Any error ends the copier.
  [[nodiscard]] LabeledError runPartitionCopier(const tdcontext::C& ctx, PartitionQueue& queue,
                                                std::atomic<int32_t>& completed,
                                                const std::vector<quarrogo::uuid::UUID>& largest);
  // Copies p through a routine group of a cursor and the buffer service.
  [[nodiscard]] LabeledError insertPartitionHelper(const tdcontext::C& ctx,
                                                   bufferservice::BufferService& svc,
                                                   const PartitionPtr& p);
  // Reads all of p into svc inside the retry engine; closes svc's queue on every way out.
  [[nodiscard]] LabeledError RunCursorForPartition(const tdcontext::C& ctx, const PartitionPtr& p,
                                                   bufferservice::BufferService& svc,
                                                   std::optional<int32_t> batch_size);
  // One read attempt of p under coll_name; the partition's counters start again from zero.
  [[nodiscard]] LabeledError runPartitionCursorInRetryer(
      const tdcontext::C& ctx, retry::State& state, const PartitionPtr& p,
      std::optional<int32_t> batch_size, const std::string& coll_name,
      const util::dbtypes::SourceDatabase& src_db, bufferservice::BufferService& svc);
  // The cached UUID map entry of p's collection; null without error when it was dropped.
  [[nodiscard]] std::pair<const globalstate::UUIDEntry*, LabeledError> getAndValidateUuidEntry(
      const tdcontext::C& ctx, const partitions::Partition& p);
  // Removes p's partial copy from the destination ([lower, upper), or the whole collection in
  // natural order); with_retryer false inside another retry loop.
  [[nodiscard]] LabeledError MaybeDeletePartitionOnDestination(const tdcontext::C& ctx,
                                                               const PartitionPtr& p,
                                                               bool with_retryer);
  [[nodiscard]] LabeledError runPartitionDeleteCommand(
      const tdcontext::C& ctx, const partitions::Partition& p,
      const util::dbtypes::DestinationDatabase& dst_db, const std::string& coll_name,
      const quarrogo::uuid::UUID& dst_uuid);
  // Runs svc's inserters for p until the cursor closed the queue.
  [[nodiscard]] LabeledError runBufferServiceForPartition(const tdcontext::C& ctx,
                                                          const PartitionPtr& p,
                                                          bufferservice::BufferService& svc);
  // Natural order with a recreated destination collection before every retry.
  [[nodiscard]] LabeledError insertNaturalOrderPartitionHelper(const tdcontext::C& ctx,
                                                               bufferservice::BufferService& svc,
                                                               const PartitionPtr& p);
  [[nodiscard]] tdroutinegroup::Group makeNaturalOrderPartitionErrGroupAndRunBufSvc(
      const tdcontext::C& ctx, const PartitionPtr& p, bufferservice::BufferService& svc);
  [[nodiscard]] LabeledError runNaturalOrderPartitionCopierErrGroup(
      const tdcontext::C& ctx, retry::State& state, const std::string& coll_name,
      naturalOrderPartitionCopierState& copier_state, const LabeledError& hook_err);
  // The retry hook: recreates the destination collection and starts a fresh attempt group.
  [[nodiscard]] LabeledError onPartitionCopyInNaturalOrderRetry(
      const tdcontext::C& ctx, naturalOrderPartitionCopierState& copier_state);
  void addStatsForPartitionCopyInNaturalOrder(const partitions::Partition& p, int64_t seconds,
                                              int64_t retries);
  // Drops the destination collection of entry and, unless the source collection is gone at
  // started_at, creates it again, empty, with its indexes and sharding, and points the UUID map
  // entry at the new destination UUID; (source dropped, error). RecreateDstCollHook replaces it
  // when set (recreate_dst_coll.cpp).
  [[nodiscard]] std::pair<bool, LabeledError> RecreateDstColl(const tdcontext::C& ctx,
                                                              quarro::bson::Timestamp started_at,
                                                              const globalstate::UUIDEntry& entry);
  RecreateDstCollFunc RecreateDstCollHook;
  // The process's collection copy metrics, made on first use.
  collectionCopyMetrics* CollectionCopyMetrics(const tdcontext::C& ctx);
  std::once_flag collectionCopyMetricsOnce_;
  std::shared_ptr<collectionCopyMetrics> collectionCopyMetrics_;

  // --- Destination initialization (destination_init.cpp, pre_existing_data.cpp,
  // destination_collection.cpp; records in destination_init.h) --------------------------------
  // The phase "initializing collections and indexes" on the coordinator: lists the source at the
  // start time, clears the statistics, undoes an earlier attempt and pre-existing data as the
  // destination data handling says, sets up sharding and creates every migrated namespace. The
  // UUID map entries stay in memory (the phase runner persists the map).
  [[nodiscard]] LabeledError InitializeCollectionsAndIndexes(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError initializeCollectionsAndIndexesHelper(
      const tdcontext::C& ctx, const initializeCollectionsAndIndexesHelperArgs& args);
  // Stores uuids as the global state's initializationDstUUIDs and persists the global state.
  [[nodiscard]] LabeledError persistInitializationUUIDs(
      const tdcontext::C& ctx,
      const std::map<std::string, std::map<std::string, quarrogo::uuid::UUID>>& uuids);
  // The index summary lines; src and dst by namespace text.
  void logNamespacesWithIndexes(
      const tdcontext::C& ctx,
      const std::map<std::string, std::vector<std::shared_ptr<const indexcatalog::IndexInfo>>>& src,
      const std::map<std::string, std::vector<std::shared_ptr<const indexcatalog::IndexInfo>>>&
          dst);
  // Under "dropAllNamespaces" drops every database of dst_namespaces and gives an empty set;
  // otherwise gives dst_namespaces unchanged.
  [[nodiscard]] std::pair<std::shared_ptr<util::namespaceset::NamespaceSet>, LabeledError>
  MaybeDropAllDestinationDatabases(const tdcontext::C& ctx,
                                   const util::namespaceset::NamespaceSet& dst_namespaces);
  [[nodiscard]] LabeledError dropPreExistingDatabase(const tdcontext::C& ctx,
                                                     const std::string& db);
  // With a non-empty destination: undoes an earlier attempt, lists the destination again and
  // fails with the namespaces that source and destination share.
  [[nodiscard]] std::pair<std::shared_ptr<util::namespaceset::NamespaceSet>, LabeledError>
  MaybeResolveCollectionsBetweenSourceAndDestination(
      const tdcontext::C& ctx, const util::namespaceset::NamespaceSet& src_namespaces,
      const util::namespaceset::NamespaceSet& dst_namespaces);
  // Drops what the persisted initializationNamespaces and initializationDstUUIDs name; writes
  // nothing.
  [[nodiscard]] LabeledError maybeUndoPreviousInitializationAttempt(const tdcontext::C& ctx);
  // One collection or view on the destination from the source's options.
  [[nodiscard]] LabeledError createCollectionOnDestination(const tdcontext::C& ctx,
                                                           const CreateFields& fields);
  // Indexes and sharding of one new destination collection.
  [[nodiscard]] std::pair<applyCollectionConfigResult, LabeledError> applyCollectionConfig(
      const tdcontext::C& ctx, const applyCollectionConfigArgs& args);
  // The collection's statistics object, neither registered nor persisted.
  [[nodiscard]] std::pair<std::shared_ptr<statistics::CollectionStats>, LabeledError>
  createCollectionStats(const tdcontext::C& ctx,
                        const std::shared_ptr<const util::dbtypes::SourceDatabase>& src_db,
                        const std::shared_ptr<const util::dbtypes::DestinationDatabase>& dst_db,
                        const std::string& tandry_id, const std::string& coll_name,
                        int32_t num_src_indexes, const quarrogo::uuid::UUID& src_uuid,
                        const quarrogo::uuid::UUID& dst_uuid, int32_t num_hashed,
                        int32_t num_unique, int32_t num_ttl, int32_t num_hidden);
  // Builds the collection's UUID map entry and caches it.
  [[nodiscard]] LabeledError initializeUUIDEntry(const tdcontext::C& ctx,
                                                 const initializeUUIDEntryArgs& args);

  // --- Start-up reports -------------------------------------------------------------------------
  // The configured operation context: ctx with the logger of --verbosity, --logPath and the
  // fatal-only writers in place of its logger.
  tdcontext::C createLogger(const tdcontext::C& ctx);
  void logVersionInfo(const tdcontext::C& ctx) const;
  void logOptionsAndHiddenFlags(const tdcontext::C& ctx) const;
  // The per-cluster lines written once both clusters are connected; never fails.
  ClientInfoForTelemetry reportClientInfoInLog(const tdcontext::C& ctx,
                                               std::string_view src_version,
                                               std::string_view dst_version);

  // --- Destination sharding (destination_sharding.cpp, presplit.cpp) --------------------------
  // Whether the destination is sharded and its shard IDs (empty for a replica set); each shard is
  // added to its own zone after the zone's stale ranges are released.
  [[nodiscard]] std::tuple<bool, std::vector<std::string>, LabeledError> maybeSetUpSharding(
      const tdcontext::C& ctx);
  // Shards the newly created destination collection as the source's catalog or the user's
  // sharding entries say, presplitting it into the shards' zones first; a collection named by
  // neither stays unsharded.
  [[nodiscard]] std::pair<ShardCollectionResult, LabeledError> MaybeShardCollectionOnDestination(
      const tdcontext::C& ctx, const std::string& collName, const quarrogo::uuid::UUID& srcUUID,
      const quarrogo::uuid::UUID& dstUUID, const util::dbtypes::SourceDatabase& srcDB,
      const util::dbtypes::DestinationDatabase& dstDB,
      const quarro::bson::Timestamp& changeStreamStartAtTs,
      const std::vector<std::string>& shardIDs,
      const std::optional<constants::BuildIndexesEnum>& replicateUserIndexes,
      hiddenflags::NamespaceSet* remainingNssToSkipPresplitting);
  // (created, created for an after-copy index build, error).
  [[nodiscard]] std::tuple<bool, bool, LabeledError> maybeCreateDummyIndexes(
      const tdcontext::C& ctx, const util::dbtypes::DestinationDatabase& dstDB,
      const quarrogo::uuid::UUID& dstUUID, const std::string& collName,
      const quarro::bson::D& shardKey,
      const std::optional<constants::BuildIndexesEnum>& replicateUserIndexes);
  // This instance's phase under the holder's read lock; "uninitialized" without resume data.
  std::string getCurrentPhaseFromMetadata() const;
  // Whether the hidden flag's namespace set holds ns or "*".
  bool shouldRunIndexSamplingForPresplitting(const tdcontext::C& ctx, const std::string& ns) const;
  bool shouldRunTessitorSamplingForPresplitting(const tdcontext::C& ctx,
                                                const std::string& ns) const;

  // Samples the source collection, cuts the sample into buckets, places each on the least loaded
  // shard and binds its range to that shard's zone; returns the chunks (none for an empty
  // collection).
  [[nodiscard]] std::pair<std::vector<util::sharding::Chunk>, LabeledError> Presplit(
      const tdcontext::C& ctx, const util::dbtypes::SourceDatabase& srcDB,
      const util::dbtypes::DestinationDatabase& dstDB, const util::dbtypes::UnsafeDatabase& adminDB,
      const quarro::bson::Timestamp& changeStreamStartAtTs,
      const std::vector<std::string>& shardIDs, const std::string& collName,
      const quarrogo::uuid::UUID& srcCollUUID, const quarro::bson::D& shardKey);
  [[nodiscard]] std::pair<std::vector<util::sharding::Chunk>, LabeledError> CreateChunks(
      const std::vector<quarro::bson::D>& buckets, const std::vector<std::string>& shardIDs) const;
  // The buckets of sampled shard key values; numDocsToSample overrides the computed size (tests).
  [[nodiscard]] std::pair<std::vector<quarro::bson::D>, LabeledError> SampleCollection(
      const tdcontext::C& ctx, const util::dbtypes::SourceDatabase& srcDB,
      const std::string& collName, const quarrogo::uuid::UUID& srcCollUUID,
      const quarro::bson::Timestamp& changeStreamStartAtTs, const quarro::bson::D& shardKey,
      std::optional<int64_t> numDocsToSample = std::nullopt);
  struct ChunksAndDocsToSample {
    int64_t numDocsInColl = 0;
    int64_t numChunks = 0;
    int64_t numDocsToSample = 0;
  };
  [[nodiscard]] std::pair<ChunksAndDocsToSample, LabeledError> GetNumChunksAndDocsToSample(
      const tdcontext::C& ctx, const std::string& collName, const quarrogo::uuid::UUID& srcUUID,
      const util::dbtypes::SourceDatabase& srcDB,
      const quarro::bson::Timestamp& changeStreamStartAtTs);
  [[nodiscard]] std::pair<std::vector<quarro::bson::D>, LabeledError>
  getShardKeyValueBucketsWithTessitorSampling(const tdcontext::C& ctx, const std::string& srcDBName,
                                              const std::string& collName,
                                              const quarrogo::uuid::UUID& srcUUID,
                                              const quarro::bson::D& shardKey,
                                              int64_t numDocsToSample, int64_t numBuckets,
                                              const quarro::bson::Timestamp& changeStreamStartAtTs);
  [[nodiscard]] std::pair<std::vector<quarro::bson::D>, LabeledError>
  getShardKeyValueBucketsWithIndexSampling(const tdcontext::C& ctx, const std::string& srcDBName,
                                           const std::string& collName,
                                           const quarrogo::uuid::UUID& srcUUID,
                                           const quarro::bson::D& shardKey, int64_t numDocsInColl,
                                           int64_t numDocsToSample, int64_t numBuckets,
                                           const quarro::bson::Timestamp& changeStreamStartAtTs);
  [[nodiscard]] std::pair<std::vector<quarro::bson::D>, LabeledError> getShardKeyValueBuckets(
      const tdcontext::C& ctx, const util::dbtypes::SourceDatabase& srcDB,
      const std::string& collName, const quarrogo::uuid::UUID& srcUUID,
      const quarro::bson::D& shardKey, int64_t numBuckets, const quarro::bson::D& inputStage,
      const quarro::bson::Timestamp& changeStreamStartAtTs);
  // Removes every destination shard from its zone, then triggers
  // "AfterCleanupZonesFromShardingFailpoint".
  [[nodiscard]] LabeledError cleanupZonesForSharding(const tdcontext::C& ctx);
  // Where presplitting reads the collection's count and sampled identifiers from.
  const util::sharding::PresplitSources& PresplitSourcesInUse() const;
  void SetPresplitSourcesForTest(std::shared_ptr<const util::sharding::PresplitSources> sources) {
    presplitSources_ = std::move(sources);
  }
  // --- Random `_id` detection (randomid.h, randomid.cpp) ----------------------------------------
  // Whether to copy the collection in natural order because its `_id` values are random: never
  // for a clustered or capped collection, one below MinRandomIdCollSize bytes or one of at most
  // one document; otherwise CheckRandomId decides against randomIdCorrelationCoefficient. An error
  // reading the storage statistics is returned unchanged.
  [[nodiscard]] std::pair<bool, LabeledError> ShouldEnableNaturalScan(
      const tdcontext::C& ctx, const globalstate::UUIDEntry& entry);
  // The test of one collection: (duration, error, mean absolute coefficient).
  [[nodiscard]] std::tuple<base::Duration, LabeledError, double> CheckRandomId(
      const tdcontext::C& ctx, const std::string& coll_name,
      std::shared_ptr<const util::dbtypes::SourceDatabase> src_db, int64_t doc_count,
      const quarrogo::uuid::UUID& src_uuid);
  // The mean absolute coefficient of args.NumChunks windows, with the time the scans took.
  [[nodiscard]] std::tuple<base::Duration, LabeledError, double> GetAvgCorrelation(
      const tdcontext::C& ctx, const CorrArgs& args);
  // One absolute coefficient per window, windows from both ends read at once, in the order they
  // finished.
  [[nodiscard]] std::pair<std::vector<double>, LabeledError> GetCorrelationsInParallel(
      const tdcontext::C& ctx, const CorrArgs& args);
  // The coefficient of one window; 1 when the collection is dropped or empty or the coefficient
  // cannot be computed.
  [[nodiscard]] std::pair<double, LabeledError> GetCorrelation(const tdcontext::C& ctx,
                                                               ScanDirection direction,
                                                               const CorrArgs& args);

  // --- Cluster clients (cluster_clients.cpp) --------------------------------------------------
  // Connects both clusters: the normal clients, the preflight checks, the long and extra-long
  // clients, the cluster identifiers and host lists. Every client this call made is disconnected
  // again when a later step fails; on success all client fields are set.
  [[nodiscard]] LabeledError createClientsAndConnectToClusters(const tdcontext::C& ctx,
                                                               const retry::Settings& settings,
                                                               const std::string& src_uri,
                                                               const std::string& dst_uri,
                                                               const std::string& id);
  // The two extra-long clients over srcURI and dstURI, with the coordinator's retry settings.
  [[nodiscard]] LabeledError createExtraLongTimeoutClients(const tdcontext::C& ctx);
  // After a commit: drops every client and connects again with the two roles swapped.
  [[nodiscard]] LabeledError RecreateAndReverseClients(const tdcontext::C& ctx);
  // "cluster0" -> --cluster0, "cluster1" -> --cluster1; anything else an InvalidInputError.
  [[nodiscard]] std::pair<std::string, LabeledError> getURIWithIdentifier(
      std::string_view identifier) const;
  // The connected user's roles and privileges (connectionStatus with showPrivileges).
  [[nodiscard]] std::pair<util::auth::AuthInfo, LabeledError> FetchAuthInfo(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client);
  // The checks both normal clients pass before the sync goes on (preflight_checks.cpp).
  [[nodiscard]] LabeledError runPreflightChecks(const tdcontext::C& ctx, const SrcClientPtr& src,
                                                const DstClientPtr& dst);
  const SrcClientPtr& GetExtraLongTimeoutSrcClient() const { return extraLongTimeoutSrcClient_; }
  const DstClientPtr& GetExtraLongTimeoutDstClient() const { return extraLongTimeoutDstClient_; }
  const std::string& SrcURI() const { return srcURI_; }
  const std::string& DstURI() const { return dstURI_; }
  const util::auth::AuthInfo& SrcAuthInfo() const { return srcAuthInfo_; }
  const util::auth::AuthInfo& DstAuthInfo() const { return dstAuthInfo_; }

  // --- Sync-level readings and settings (sync_readings.cpp) ----------------------------------
  // The source's commit time; a sharded source gets a second note carrying it as the maximum
  // cluster time, so that every shard's clock reaches it.
  [[nodiscard]] std::pair<quarro::bson::Timestamp, LabeledError> GetCommitTsFromSource(
      const tdcontext::C& ctx);
  // Reads the destination's last operation time and persists it in the global state.
  [[nodiscard]] LabeledError FetchAndPersistDestinationLastOpTime(const tdcontext::C& ctx);
  [[nodiscard]] std::pair<quarro::bson::Timestamp, LabeledError> FetchSourceLastOpTimeForPartition(
      const tdcontext::C& ctx);
  // The sum of the estimated document counts, one namespace once (the last spec wins).
  [[nodiscard]] std::pair<int64_t, LabeledError> GetTotalDocCountForCollectionCatalogSpecs(
      const tdcontext::C& ctx,
      const std::vector<std::shared_ptr<const listcatalogspec::Spec>>& specs);
  // (total, copied) bytes; the total is never 0. Any thread.
  std::pair<int64_t, int64_t> GetByteStats() const;
  // (total, copied) collections; (0, 0) until partition initialization finished. Any thread.
  std::pair<int64_t, int64_t> GetTotalAndCopiedColls() const;
  // 0 for a cluster that is not sharded; -1 with the error on failure.
  [[nodiscard]] std::pair<int, LabeledError> GetShardCount(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client);
  // Waits syncStartDelay from the call after a pause or on a restart, then triggers the matching
  // failpoint.
  [[nodiscard]] LabeledError maybeDelaySync(const tdcontext::C& ctx, bool restarting);
  [[nodiscard]] std::pair<bool, LabeledError> isRestarting(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError isMetadataCleanupProhibited(const tdcontext::C& ctx);
  // The global state's readings, under the holder's read lock. Any thread.
  std::shared_ptr<namespacefilter::Filter> NamespaceFilter() const;
  bool IgnorePreExistingData() const;
  quarro::bson::Timestamp ChangeStreamStartAtTs() const;
  // The UUIDs of the collections (not views) the filter selects on client at cluster_time.
  [[nodiscard]] std::pair<std::vector<quarrogo::uuid::UUID>, LabeledError>
  uuidsForCollectionsInNamespaceFilter(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
      const namespacefilter::Filter* filter, std::optional<quarro::bson::Timestamp> cluster_time);
  [[nodiscard]] LabeledError maybeEnableCappedCollectionHandlingAndPersist(const tdcontext::C& ctx);
  // REQUIRES: n > 0; changing the count needs every CRUD resume entry empty.
  [[nodiscard]] LabeledError updateNumCRUDStreamsAndPersist(const tdcontext::C& ctx, int n);
  [[nodiscard]] LabeledError MaybeUpdateCCPhaseWriteParallelism(const tdcontext::C& ctx);
  // Waits until the replication routine is done, ctx ends or timeout passes; from reverse, a
  // routine that is not running is not waited for.
  [[nodiscard]] LabeledError waitForReplicationRoutineToExit(const tdcontext::C& ctx,
                                                             base::Duration timeout,
                                                             bool from_reverse);
  // The same wait on the verifier routine when a verifier is installed; otherwise returns at
  // once.
  [[nodiscard]] LabeledError waitForVerifierRoutineToExit(const tdcontext::C& ctx,
                                                          base::Duration timeout);
  // The summed uncompressed size ("size" of the storage statistics) and the number of the source
  // collections the filter selects at cluster_time; a collection found dropped counts with size
  // 0. Views are not counted. On failure (0, 0) and the first error.
  [[nodiscard]] std::tuple<int64_t, int64_t, LabeledError>
  GetSrcEstimatedTotalBytesAndNumCollections(const tdcontext::C& ctx,
                                             std::optional<quarro::bson::Timestamp> cluster_time,
                                             const namespacefilter::Filter* filter);
  // Test support: creates the global state, resume data and UUID map collections on dst, then
  // persists what mask names (the holder's documents unchanged) with persisted after it.
  [[nodiscard]] LabeledError PersistTandryDataForTest(
      const tdcontext::C& ctx, const DstClientPtr& dst, int64_t write_mask,
      const std::vector<const syncedmetadata::PersistedData*>& persisted);
  // The embedded verifier's slot: null until one is built, and when verification is disabled.
  std::shared_ptr<Verifier> GetVerifier() const { return verifier_.load(); }
  void SetVerifier(std::shared_ptr<Verifier> v) { verifier_.store(std::move(v)); }
  void ClearVerifier() { verifier_.store(nullptr); }
  // The partitions the coordinator holds, under their guard.
  void SetPartitions(std::vector<std::shared_ptr<partitions::Partition>> parts);
  std::vector<std::shared_ptr<partitions::Partition>> GetPartitions() const;

  // --- The embedded verifier (verifier_orchestration.cpp) --------------------------------------
  // Only the coordinator builds a verifier, and only while the sync is neither paused, reversing
  // nor committed: always in mode "v1", in mode "startAtCEA" once the copy phases are over.
  // Restarts that the verifier cannot survive are refused; a verifier already built is an
  // invariant failure. The filter entries, sharding entries and buildIndexes go into its options.
  [[nodiscard]] LabeledError maybeRecreateVerifier(
      const tdcontext::C& ctx,
      const std::optional<std::vector<webserver::api::NamespaceFilterEntry>>& include,
      const std::optional<std::vector<webserver::api::NamespaceFilterEntry>>& exclude,
      const std::optional<std::vector<globalstate::ShardingEntry>>& sharding_entries,
      const std::optional<std::string>& build_indexes, bool ignore_pre_existing_data);
  // With --disableVerification: drops the verifier and persists the mode "disabled".
  [[nodiscard]] LabeledError handleVerificationCLIFlags(const tdcontext::C& ctx);
  // On the coordinator of a verified sync: refuses a host whose whole GiB of memory are fewer
  // than the verifier needs (VerifierMemoryLimitError), else sets the soft memory limit.
  [[nodiscard]] LabeledError maybeCheckAndLimitMemoryForVerifier(
      const tdcontext::C& ctx, const namespacefilter::Filter* filter);
  // The estimated number of documents of the source collections the filter selects at the
  // sync's start time; a failed listing or count is returned, never counted as 0.
  [[nodiscard]] std::pair<int64_t, LabeledError> estimateNumDocsToMigrate(
      const tdcontext::C& ctx, const namespacefilter::Filter* filter);
  [[nodiscard]] std::pair<std::vector<std::shared_ptr<const listcatalogspec::Spec>>, LabeledError>
  getCollectionCatalogSpecList(const tdcontext::C& ctx, quarro::bson::Timestamp start_ts,
                               const namespacefilter::Filter* filter);
  [[nodiscard]] std::pair<std::vector<std::shared_ptr<const listcatalogspec::Spec>>, LabeledError>
  getCollectionCatalogSpecListOlderVersion(const tdcontext::C& ctx,
                                           quarro::bson::Timestamp start_ts,
                                           const namespacefilter::Filter* filter);
  // Sets the soft memory limit to 95% of the requirement unless one is in force already.
  void maybeSetSoftMemoryLimitForVerifier(const tdcontext::C& ctx, int64_t requirement_gb);
  // Starts the verifier task on ctx (a generation's context) when a verifier exists.
  void maybeLaunchVerifier(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError runVerifier(const tdcontext::C& ctx);
  // A spared cancellation is logged; anything else ends the process through the fatal path.
  void handleRunVerifierError(const tdcontext::C& ctx, const LabeledError& err);
  // At a reverse: a completed verifier swaps its sides; without one, a new one is built.
  [[nodiscard]] LabeledError maybePrepareVerifierForReverse(
      const tdcontext::C& ctx, const std::optional<std::string>& build_indexes);
  // On the coordinator entering change event application: builds and launches the verifier of a
  // "startAtCEA" sync.
  [[nodiscard]] LabeledError maybeStartVerificationAfterCC(const tdcontext::C& ctx);
  // Builds the verifier when set; defaultVerifierBuilder otherwise.
  VerifierBuilder VerifierBuilderFunc;
  // The host's physical memory in bytes; tests replace it.
  std::function<uint64_t()> GetTotalMemoryBytes;

  // --- Reverse (reverse.cpp) -------------------------------------------------------------------
  // The body of a reversal from its persisted phase: the cluster-wide steps in "reversing", the
  // waits and the switch to change event application in "waiting for reverse to complete", then
  // a new replication generation in the new direction.
  [[nodiscard]] LabeledError performReverseActions(const tdcontext::C& ctx);

  // --- Balancer policy (balancer_policy.cpp) ---------------------------------------------------
  [[nodiscard]] LabeledError maybeDisableBalancers(const tdcontext::C& ctx,
                                                   const namespacefilter::Filter* filter,
                                                   bool ignore_pre_existing_data,
                                                   std::optional<quarro::bson::Timestamp> ts);
  [[nodiscard]] LabeledError disableBalancersAndWait(const tdcontext::C& ctx, bool src, bool dst);
  [[nodiscard]] LabeledError EnsureBothBalancersAreOffForShardedClusters(
      const tdcontext::C& ctx, const namespacefilter::Filter* filter, bool ignore_pre_existing_data,
      std::optional<quarro::bson::Timestamp> ts);
  [[nodiscard]] LabeledError EnsureBalancerIsOffForClusterOrCollections(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
      const namespacefilter::Filter* filter, std::optional<quarro::bson::Timestamp> ts);
  [[nodiscard]] LabeledError EnsureNoBalancingWindowsConfigured(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError maybeReenableBalancers(const tdcontext::C& ctx, bool reversible);

  // --- Index build sizing (index_build_sizing.cpp) ---------------------------------------------
  int ResolveCreateIndexesBatchSize(const tdcontext::C& ctx);
  int resolveCreateIndexesDegreeOfParallelism(const tdcontext::C& ctx);

  // --- Destination housekeeping (housekeeping.cpp) ---------------------------------------------
  [[nodiscard]] LabeledError DropTemporaryCollections(const tdcontext::C& ctx,
                                                      const DstClientPtr& dst);
  [[nodiscard]] std::pair<std::shared_ptr<util::namespaceset::NamespaceSet>, LabeledError>
  GetDstNamespacesForNonSystemDBs(const tdcontext::C& ctx, const quarro::bson::D& filter);
  [[nodiscard]] std::pair<std::vector<std::string>, LabeledError> ListDstNonSystemDBs(
      const tdcontext::C& ctx);
  [[nodiscard]] std::pair<std::vector<std::string>, LabeledError> listDstCollectionsForDB(
      const tdcontext::C& ctx, const std::string& db, const quarro::bson::D& filter);
  // src is the old destination after a reverse. Code 13 gives a MissingPrivilegesError.
  [[nodiscard]] LabeledError DropTandryMetadataOnOldDestination(const tdcontext::C& ctx,
                                                                const SrcClientPtr& src);
  void DropDummyTandryIndexes(const tdcontext::C& ctx);
  bool didBuildUserIndexes() const;
  // At commit the source's limits; at reverse the widest ones.
  [[nodiscard]] LabeledError CollModCappedCollections(const tdcontext::C& ctx, bool for_commit);
  [[nodiscard]] std::pair<std::optional<globalstate::CappedSpec>, LabeledError> fetchCappedSpec(
      const tdcontext::C& ctx, const globalstate::UUIDEntry& entry);
  [[nodiscard]] LabeledError CopyIndexCorrectionCollection(const tdcontext::C& ctx);

  // --- Deferred index and validation constraints (index_collmod.cpp,
  // validation_level_collmod.cpp) -----------------------------------------------------------------
  // The sync builds every destination index without unique, prepareUnique and hidden and with a
  // TTL that never fires, and creates collections without the "constraint" validation level; the
  // index-correction entries and the UUID map keep the source's values. These collMods give them
  // back at commit (phase WaitingForCommitComplete prepares, WaitingForIndexConstraintEnablement
  // converts) and relax the indexes again on the new destination of a reverse (phase Reversing).
  // Any other phase is an invariant failure. Each returns the number of commands (or collections)
  // changed and the first failure.
  struct IndexCollModRequest {
    quarrogo::uuid::UUID DstUUID;
    std::vector<indexcatalog::IndexProperty> Properties;
  };
  [[nodiscard]] std::pair<int32_t, LabeledError> DoCollModForAllIndexesWithConstraints(
      const tdcontext::C& ctx, const DstClientPtr& dst, const resumedata::phase::Phase& phase);
  // At commit: every stored TTL expiry back to the source's value, 10 collMods at a time.
  [[nodiscard]] LabeledError MaybeCollModTTLIndexes(const tdcontext::C& ctx,
                                                    const DstClientPtr& dst);
  [[nodiscard]] std::pair<int32_t, LabeledError>
  DoCollModForAllCollectionsWithConstraintValidationLevel(const tdcontext::C& ctx,
                                                          const DstClientPtr& dst,
                                                          const resumedata::phase::Phase& phase);
  // One index collMod {collMod: coll, index: {name: index, <properties>}} on db, following the
  // collection by its destination UUID through renames; a dropped collection is success. Code 72
  // is ErrUniqueIndexesShardKey.
  [[nodiscard]] LabeledError DoCollModForIndex(const tdcontext::C& ctx, const DstClientPtr& dst,
                                               const std::string& db, const std::string& coll,
                                               const std::string& index,
                                               const IndexCollModRequest& request);
  // The destination collection of an index-correction entry: its UUID map entry (missing fails)
  // and its current spec on the destination (none when it was dropped there).
  struct indexCollModTarget {
    const globalstate::UUIDEntry* Entry = nullptr;
    std::optional<std::string> CollName;  // none: dropped on the destination
  };
  [[nodiscard]] std::pair<indexCollModTarget, LabeledError> findIndexCollModTarget(
      const tdcontext::C& ctx, const DstClientPtr& dst,
      const indexcatalog::IndexCorrectionEntry& index);
  [[nodiscard]] std::pair<int32_t, LabeledError> doCollModForIndexWithPhase(
      const tdcontext::C& ctx, const DstClientPtr& dst, const resumedata::phase::Phase& phase,
      const indexcatalog::IndexCorrectionEntry& index);
  [[nodiscard]] LabeledError doCollModForValidationLevelWithPhase(
      const tdcontext::C& ctx, const DstClientPtr& dst, const resumedata::phase::Phase& phase,
      const globalstate::UUIDEntry& entry);
  // Whether the BuildIndexes mode of the global state is "never".
  bool buildIndexesNever() const;

  // --- Search index migration (search_indexes.cpp, search_index_start_validation.cpp) --------
  // On only with the hidden flag enableSearchIndexMigration on the coordinator; then both clusters
  // must be at least 6.0 (else the error, with the switch reported off).
  [[nodiscard]] std::pair<bool, LabeledError> isSearchIndexMigrationEnabled(
      const tdcontext::C& ctx) const;
  // At the end of the initializing phase, in this order: the source's search indexes (all ready)
  // replace the baseline on the destination; then every baseline index the destination lacks is
  // created there, unless one of the same name differs. Nothing happens with the switch off.
  [[nodiscard]] LabeledError MaybeEstablishSourceSearchIndexBaseline(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError MaybeCreateDestinationSearchIndexes(const tdcontext::C& ctx);
  // Replaces SearchIndexMigratedNamespaces with the baseline's namespaces ("db.coll"); empty with
  // the switch off.
  [[nodiscard]] LabeledError setSearchIndexMigratedNamespaceSet(const tdcontext::C& ctx);

  // --- Hot documents (hot_docs.cpp) -------------------------------------------------------------
  // (database, collection) of a source collection to its UUID.
  using HotDocNamespaceUUIDMap =
      std::map<std::pair<std::string, std::string>, quarrogo::uuid::UUID>;
  // Null until the first InitHotDocStates; a reverse sets it back to null.
  const std::shared_ptr<hotdocs::HotDocStates>& GetHotDocStates() const { return hotDocStates_; }
  void SetHotDocStates(std::shared_ptr<hotdocs::HotDocStates> states) {
    hotDocStates_ = std::move(states);
  }
  // Creates the state and its collection once, then adds the options' hot documents (coordinator
  // only, within the threshold) and loads the in-memory set. Called at the end of the
  // initializing phase (both roles) and at every later replication start.
  [[nodiscard]] LabeledError InitHotDocStates(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError maybeAddNewHotDocEntries(const tdcontext::C& ctx);
  // Whether the stored entries plus every given id stay within maxHotDocCount.
  [[nodiscard]] std::pair<bool, LabeledError> docIDsAreWithinHotDocEntryThreshold(
      const tdcontext::C& ctx, const std::vector<tdoptions::HotDocIDListPerColl>& lists);
  [[nodiscard]] std::pair<HotDocNamespaceUUIDMap, LabeledError> hotDocCollUUIDs(
      const tdcontext::C& ctx, const std::vector<tdoptions::HotDocIDListPerColl>& lists);
  // An include-only filter of the named collections; none when every one is a system collection.
  [[nodiscard]] std::pair<std::shared_ptr<namespacefilter::Filter>, LabeledError>
  makeHotDocNamespaceFilter(const tdcontext::C& ctx,
                            const std::vector<tdoptions::HotDocIDListPerColl>& lists);
  static std::map<std::string, std::vector<std::string>> makeHotDocDBToCollListMap(
      const tdcontext::C& ctx, const std::vector<tdoptions::HotDocIDListPerColl>& lists);
  [[nodiscard]] std::pair<std::vector<std::shared_ptr<const listcatalogspec::Spec>>, LabeledError>
  hotDocCollectionSpecs(const tdcontext::C& ctx, std::optional<quarro::bson::Timestamp> start_ts,
                        const namespacefilter::Filter* filter);
  // The migrated, non-capped collections among specs.
  [[nodiscard]] std::pair<HotDocNamespaceUUIDMap, LabeledError> hotDocNamespaceToUUIDMap(
      const tdcontext::C& ctx,
      const std::vector<std::shared_ptr<const listcatalogspec::Spec>>& specs);

  // --- Start and the election (start.cpp, metadata_collections.cpp, privileges.cpp) ----------
  // Types in start_options.h; the request checks of start_checks.cpp join at their steps.
  [[nodiscard]] LabeledError prepareStart(const tdcontext::C& ctx,
                                          const webserver::api::StartRequest& request,
                                          tdcontext::C* next_ctx, StartOptions* opts);
  [[nodiscard]] LabeledError executeStart(const tdcontext::C& ctx, const StartOptions& opts,
                                          const writeblocking::Mode& mode,
                                          const webserver::api::StartRequest& request);
  [[nodiscard]] LabeledError becomeCoordinatorOrFollower(
      const tdcontext::C& ctx, const StartOptions& opts, const writeblocking::Mode& mode,
      const webserver::api::StartRequest& request);
  // (source, destination) connection strings of the request's identifiers.
  [[nodiscard]] std::pair<std::pair<std::string, std::string>, LabeledError>
  performPreConnectChecks(const tdcontext::C& ctx, const webserver::api::StartRequest& request);
  [[nodiscard]] LabeledError validateTandryId(const tdcontext::C& ctx);
  [[nodiscard]] std::pair<std::shared_ptr<namespacefilter::Filter>, LabeledError>
  createAndValidateNamespaceFilter(const tdcontext::C& ctx,
                                   const webserver::api::StartRequest& request);
  tdcontext::C createAndSetVersionFlags(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError checkShardsAndGetShardingData(
      const tdcontext::C& ctx, const webserver::api::StartRequest& request, ShardLayout* out);
  [[nodiscard]] std::pair<quarro::bson::Timestamp, LabeledError> getInitialStartTimestamp(
      const tdcontext::C& ctx);
  [[nodiscard]] LabeledError checkForDestinationCollections(
      const tdcontext::C& ctx, const globalstate::GlobalState* gs,
      const namespacefilter::Filter* filter, const webserver::api::StartRequest& request);
  [[nodiscard]] LabeledError CheckUnusedShardingEntries(const tdcontext::C& ctx,
                                                        const globalstate::ShardingData& data,
                                                        const quarro::bson::Timestamp& start_at_ts,
                                                        const namespacefilter::Filter* filter);
  static std::optional<std::string> decideDestDataHandlingAtStart(
      const webserver::api::StartRequest& request);
  // IDLE -> RUNNING and the direction mapping, in memory only.
  void transitionToRunningState(const tdcontext::C& ctx,
                                const webserver::api::StartRequest& request);
  // Metadata collections in the metadata database; code 48 is success, 26 is retried.
  [[nodiscard]] LabeledError CreateGlobalStateColl(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError CreateResumeDataColl(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError CreateUUIDMapColl(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError CreatePartitionColl(const tdcontext::C& ctx,
                                                 const retry::Retryer<>& retryer);
  // The election's insert loop: success leaves this instance the coordinator or a follower.
  [[nodiscard]] LabeledError InitializeGlobalStateAndResumeData(const tdcontext::C& ctx,
                                                                globalstate::Options opts);
  [[nodiscard]] LabeledError createGlobalStateDocAndPersistResumeData(
      const tdcontext::C& ctx, const globalstate::GlobalState& doc);
  [[nodiscard]] static LabeledError validateUserWriteBlockingAndReversibleParameters(
      const globalstate::GlobalState& gs, bool reversible, const writeblocking::Mode& mode);
  [[nodiscard]] LabeledError UpdateGlobalStateReplicatorListAndMap(const tdcontext::C& ctx);
  // Privilege checks over the rights read at connect time.
  [[nodiscard]] std::pair<int64_t, LabeledError> userCount(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client);
  [[nodiscard]] std::pair<std::vector<std::string>, LabeledError> findMissingActions(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
      const std::vector<util::auth::Privilege>& available, const util::auth::Resource& resource,
      const std::vector<std::string>& required);
  [[nodiscard]] LabeledError findWriteBlockingAuthzError(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
      const std::vector<util::auth::Privilege>& available);
  [[nodiscard]] LabeledError CheckCommonlyMissingPrivileges(
      const tdcontext::C& ctx, const SrcClientPtr& src, const DstClientPtr& dst,
      const std::vector<util::auth::Privilege>& src_privileges,
      const std::vector<util::auth::Privilege>& dst_privileges);
  // Start request checks and defaults (start_checks.cpp).
  [[nodiscard]] LabeledError checkStartRequest(const tdcontext::C& ctx,
                                               const webserver::api::StartRequest& request);
  [[nodiscard]] static LabeledError checkInvalidStartRequestInput(
      const webserver::api::StartRequest& request);
  [[nodiscard]] LabeledError checkInvalidFeatureCombinations(
      const tdcontext::C& ctx, const webserver::api::StartRequest& request);
  [[nodiscard]] static LabeledError checkDestinationDataHandling(
      const tdcontext::C& ctx, const webserver::api::StartRequest& request);
  // No users on client's cluster: ErrSrcWriteBlockingNoAuthz or ErrDstWriteBlockingNoAuthz.
  [[nodiscard]] LabeledError CheckWriteBlockingPermissions(
      const tdcontext::C& ctx, const std::shared_ptr<const util::dbtypes::UnsafeClient>& client,
      bool is_source);
  [[nodiscard]] LabeledError checkStartRequestAfterConnect(
      const tdcontext::C& ctx, const webserver::api::StartRequest& request);
  void maybeEnableVerificationByDefault(const tdcontext::C& ctx,
                                        webserver::api::StartRequest* request);
  void maybeBuildIndexesAfterDataCopyByDefault(const tdcontext::C& ctx,
                                               webserver::api::StartRequest* request);
  void maybeDetectRandomId(const tdcontext::C& ctx, webserver::api::StartRequest* request);
  writeblocking::Mode WriteBlockingMode(const tdcontext::C& ctx,
                                        const webserver::api::StartRequest& request);
  [[nodiscard]] LabeledError maybeCheckWriteBlockingPermissions(const tdcontext::C& ctx,
                                                                const writeblocking::Mode& mode);
  [[nodiscard]] LabeledError checkIndexVersion(const tdcontext::C& ctx,
                                               const quarro::bson::Timestamp& start_at_ts,
                                               const namespacefilter::Filter* filter);
  [[nodiscard]] LabeledError checkSufficientDestinationDiskSpace(
      const tdcontext::C& ctx, const globalstate::GlobalState* gs,
      const quarro::bson::Timestamp& start_at_ts, const namespacefilter::Filter* filter,
      const webserver::api::StartRequest& request);
  [[nodiscard]] LabeledError maybePrepareVerifierAtStart(
      const tdcontext::C& ctx, const webserver::api::StartRequest& request,
      const namespacefilter::Filter* filter);
  // The source's size estimate and the destination's free space (disk_space.cpp).
  [[nodiscard]] std::pair<int64_t, LabeledError> estimateSourceOnDiskSizeBytes(
      const tdcontext::C& ctx, const quarro::bson::Timestamp& start_at_ts,
      const namespacefilter::Filter* filter);
  int sourceSizeEstimatorConcurrency(const tdcontext::C& ctx);
  [[nodiscard]] LabeledError maybeCheckLegacyIndexes(const tdcontext::C& ctx,
                                                     const listcatalogspec::Spec& spec);
  // Warns that the source's persisted query settings are not copied; never fails.
  void WarnAboutPersistedQuerySettingsIfNeeded(const tdcontext::C& ctx);
  void maybeEmitSrcWritesBlockedWarningOnStdout(const tdcontext::C& ctx);
  void sendStartedEvent(const tdcontext::C& ctx, const StartOptions& opts,
                        const webserver::api::StartRequest& request);
  // Copies persisted into the live global state, checks this instance's settings against it and
  // persists this instance's resume data alone (with the phase set first when set_phase).
  [[nodiscard]] LabeledError adoptGlobalStateAsFollower(const tdcontext::C& ctx,
                                                        const globalstate::GlobalState& persisted,
                                                        bool reversible,
                                                        const writeblocking::Mode& mode,
                                                        bool set_phase);
  // Disconnects all six clients and clears their fields.
  void disconnectAllClients(const tdcontext::C& ctx);
  void SetInitializedForTest(bool initialized) { isInitialized_.store(initialized); }
  // The request as telemetry sees it, kept by the coordinator road of a start.
  std::optional<webserver::api::RedactedStartRequest> StartRequestForTelemetry;

  // --- Public fields ----------------------------------------------------------------------------
  tdoptions::Options Options;
  std::shared_ptr<statistics::Stats> Stats;
  // Set by initApp, before anything reads it.
  std::optional<clusterload::Settings> LoadSettings;
  quarrogo::uuid::UUID ProcessUUID{};
  quarro::bson::ObjectID Cluster0ID{};
  quarro::bson::ObjectID Cluster1ID{};
  quarro::bson::ObjectID SrcClusterID{};
  quarro::bson::ObjectID DstClusterID{};
  std::string RedactedSrcURI;
  std::string RedactedDstURI;
  // Set only by an embedding caller: the fatal path keeps the error instead of ending.
  bool SkipFatalErr = false;
  base::Time BeganExecutionAt{};
  base::Time PausedAt{};
  std::function<base::Time()> GetTimeNow;
  std::atomic<bool> BuildingIndexes{false};
  // The process ends through this on the fatal path (base::FatalExit by default); tests replace it.
  std::function<void(int status, std::string_view message)> exitForFatalPath;

 private:
  friend std::tuple<std::unique_ptr<Tandry>, tdcontext::C, LabeledError> NewTandry(
      const tdcontext::C& ctx, tdoptions::Options options);
  Tandry();

  LabeledError initApp(const tdcontext::C& ctx, tdoptions::Options options,
                       tdcontext::C* configured);
  // The replication task of one generation.
  void runReplicationTask(const tdcontext::C& ctx, CancelerID id);
  // Replicate: the body of one replication generation, the routine group that walks the phases.
  LabeledError Replicate(const tdcontext::C& ctx);
  std::string instanceID() const;

  retry::Settings retrySettings_;
  SrcClientPtr srcClient_;
  DstClientPtr dstClient_;
  SrcClientPtr longTimeoutSrcClient_;
  DstClientPtr longTimeoutDstClient_;
  SrcClientPtr extraLongTimeoutSrcClient_;
  DstClientPtr extraLongTimeoutDstClient_;
  std::string srcURI_;  // never logged
  std::string dstURI_;  // never logged
  util::auth::AuthInfo srcAuthInfo_;
  util::auth::AuthInfo dstAuthInfo_;
  mutable base::Mutex partitionsMu_;
  std::vector<std::shared_ptr<partitions::Partition>> partitions_ GUARDED_BY(partitionsMu_);
  // Set by the initializer each time it has persisted partitions, and once it has ended; the
  // streamer polls on it before its second is up. One pending value stands for any number.
  base::Channel<bool> partitionsPersisted_{1};
  // While this instance's initializer runs, a flag already set (by an earlier run of the phase)
  // does not end the streamer: the run may still add partitions.
  std::atomic<bool> initializingPartitions_{false};
  std::shared_ptr<syncedmetadata::SyncedMetadata> syncedMetaData_;
  std::shared_ptr<globalstate::GlobalUUIDMap> uuidMap_;

  // The current replication generation.
  struct tandryCanceler {
    std::optional<CancelerID> id;
    base::Error doneCause;
    CancelWithCauseFunc cancelFunc;
  };
  mutable base::SharedMutex cancelerMu_;
  tandryCanceler canceler_ GUARDED_BY(cancelerMu_);

  std::unique_ptr<routinestate::RoutineState> mainRoutineState_;
  std::unique_ptr<routinestate::RoutineState> verifierRoutineState_;
  std::atomic<std::shared_ptr<Verifier>> verifier_;
  std::atomic<std::shared_ptr<oplogmonitor::Monitor>> oplogMonitor_;
  tdcontext::GlobalVersionFlags versionFlags_{};
  std::shared_ptr<TelemetryClient> telemetry_;
  // Held for writing while the object is built and while initialization runs; progress reads
  // take it shared. A plain lock: it is held across calls (InitializeAndRun takes it at entry and
  // releases it at step 19), which the annotations cannot follow.
  std::shared_mutex metadataLockForProgress_;
  // Set once InitializeAndRun has acted on the persisted state (replication of a running sync
  // launched), cleared when it starts again; the API's operations refuse requests until then.
  std::atomic<bool> isInitialized_{false};
  std::atomic<std::shared_ptr<const base::ErrorImpl>> finalError_;
  // Set by the first fatal error's ending (logFatal).
  std::atomic<bool> fatalPathTaken_{false};
  std::shared_ptr<util::topologyutil::NodeTypeCache> srcTopologyCache_;
  std::atomic<uint64_t> numOplogSizeWarnings_{0};
  // The phase and stage the last progress document read, shared with the gauges' callback.
  std::shared_ptr<cachedProgressValues> cachedProgress_;
  std::once_flag phaseGaugesOnce_;
  std::once_flag hostLoadOnce_;
  std::shared_ptr<metricsdk::Registration> phaseGaugesRegistration_;
  std::shared_ptr<metricsdk::Registration> hostLoadRegistration_;
  // Set once the caught-up event went out; it is sent once per process.
  std::atomic<bool> ceaCaughtUpSent_{false};
  ClientInfoForTelemetry clientInfo_;
  // Null until first used: the default sources then.
  std::shared_ptr<const util::sharding::PresplitSources> presplitSources_;
  std::shared_ptr<hotdocs::HotDocStates> hotDocStates_;
  mutable base::SharedMutex indexCreationTrackerMu_;
  std::shared_ptr<indexcatalog::IndexCreationTracker> indexCreationTracker_
      GUARDED_BY(indexCreationTrackerMu_);
  // The end of the initial index builds is told once per process.
  std::once_flag finishedBuildingInitialIndexesOnce_;
};

// Builds the coordinator and its configured operation context (Part of start-up: the configured
// logger, the version and option lines, retry settings, statistics, load settings, telemetry and
// an empty synced metadata holder), then warns when the host has little memory.
std::tuple<std::unique_ptr<Tandry>, tdcontext::C, LabeledError> NewTandry(
    const tdcontext::C& ctx, tdoptions::Options options);

// Warns "At least 10 GB of RAM should be available to run tandry." when the host's physical memory
// is below 10 GiB; the second form takes the total in bytes.
void warnAboutLowMemory(const shared::logger::Logger& logger);
void warnAboutLowMemoryWithTotal(const shared::logger::Logger& logger, uint64_t total_bytes);
// The host's physical memory in bytes; 0 when the system does not tell.
uint64_t HostTotalMemoryBytes();

// Starts fn as a task counted in the process-wide task wait group; returns at once.
void StartTask(std::function<void()> fn);
// Waits until every task started by StartTask has ended.
void WaitForTasks();

// The configured instance identifier: --id, or "coordinator".
std::string InstanceIDFromOptions(const tdoptions::Options& options);

}  // namespace tandry
