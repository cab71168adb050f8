// ClusterAuditor: verifies one cluster of the sync (the source or the destination). It owns the
// collection state store, one hash controller per collection being hashed, the change stream
// reader and the last-op service of its cluster, the initial-hashing queue and the checkpoint and
// progress timers. Run first initializes: from the state an earlier process persisted when that
// state holds a resume token, else from a fresh catalog listing. Its run loop, one task, is the
// only one to touch the controllers, the queue and the timers; it reacts to the end of its
// context, initial hasher exits, runs of change-event bundles (CRUD events go to the collections'
// stream hashers, DDL events change their states), the periodic checkpoint timer and the progress
// timer. The facade ends it at commit with
// FinishHashing, which makes the reader stop at the given cluster time, the run loop run its
// finish loop, and Run return.
//
//   auto a = ClusterAuditor::New(ctx, {.Logger = l, .WatcherClient = src, ...});
//   run task:     base::Error err = (*a)->Run(ctx);
//   commit task:  base::Error err = (*a)->FinishHashing(ctx, final_ts);
//
// The auditor is split in two halves: mainRoutine, touched only by the task that runs Run (and by
// the facade before Run or after the run loop has finished), and multiRoutine, whose fields are
// atomic, guarded or set before other tasks see them.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "internal/tandry/metricsdk/instrument.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/clienttype/client_type.h"
#include "quarro-go/errgroup/errgroup.h"
#include "quarro-go/option/option.h"
#include "quarro-go/qsync/limiter.h"
#include "quarro-go/uuid/uuid.h"
#include "quarro-go/versions/versions.h"
#include "shared/logger/logger.h"
#include "shared/namespace/namespace.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/auditor/collectionstate/state.h"
#include "verifier/auditor/ignorechecker/checker.h"
#include "verifier/auditor/initializer/initializer.h"
#include "verifier/auditor/readerapi/change_stream_reader.h"
#include "verifier/auditor/readerapi/last_op_service.h"
#include "verifier/components/components.h"
#include "verifier/hashcontrol/controller.h"
#include "verifier/namespacefilter/filter.h"
#include "verifier/persistence/client.h"
#include "verifier/phase/phase.h"
#include "verifier/vcontext/vcontext.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace quarro {
class Client;
}
namespace verifier::sharding::balancercheck {
class Checker;
}

namespace verifier::auditor {

// Started initial scans after which a collection that comes back to the queue fails the auditor.
inline constexpr int CollectionHashingAttemptsMax = 50;
inline constexpr base::Duration defaultHashedDocTickInterval = std::chrono::seconds(10);
inline constexpr base::Duration defaultEstimatedDocTickInterval = std::chrono::seconds(300);
inline constexpr base::Duration kBalancerCheckPeriod = std::chrono::seconds(60);
// The largest lag, in seconds, at which the auditor still allows a commit.
inline constexpr int64_t kMaxCommitLagSeconds = 30;

// "the embedded verifier does not support the provided QuarroDB server version".
extern const base::Error errUnsupportedServerVersion;

// "reached %v hashing attempt(s) for the collection".
class maxHashingAttemptsReachedError final : public base::ErrorImpl {
 public:
  explicit maxHashingAttemptsReachedError(int64_t attempts) : attempts_(attempts) {}
  std::string Message() const override;
  std::string_view TypeName() const override { return "auditor.maxHashingAttemptsReachedError"; }
  int64_t Attempts() const { return attempts_; }

 private:
  int64_t attempts_;
};

// What the auditor needs of the balancer checker of a sharded cluster. Declared here until the
// checker's package offers it; initialization sets one on a sharded cluster.
class BalancerChecker {
 public:
  virtual ~BalancerChecker() = default;
  // Checks every period until the done signal closes or ctx ends.
  [[nodiscard]] virtual base::Error Run(const vcontext::Context& ctx, base::Duration period) = 0;
  // Waits until the first check is done; ctx's error joined with its cause when ctx ends first.
  [[nodiscard]] virtual base::Error WaitForInitialCheck(const base::Context& ctx) = 0;
  // Closes the done signal unless it is closed already.
  virtual void CloseDone() = 0;
};

// The balancer checker of the sharding package behind the auditor's view of it (the period is the
// checker's own tick interval, one minute).
std::shared_ptr<BalancerChecker> WrapBalancerChecker(
    std::unique_ptr<sharding::balancercheck::Checker> checker);

struct Options {
  shared::logger::Logger Logger = {};
  watcher::Client WatcherClient = {};
  std::string MetadataConnString = {};
  quarrogo::clienttype::ClientType ClientType = {};
  quarrogo::option::Option<namespacefilter::Filter> NamespaceFilter = {};
  vsettings::Settings Settings = {};
  std::shared_ptr<quarrogo::qsync::Limiter> BatchLimiter = {};
  // Only CloneForReverse gives one.
  std::shared_ptr<persistence::Client> persistenceClient = {};
  // Test support: a ready client of the metadata cluster and its server version.
  std::shared_ptr<quarro::Client> mockClient = {};
  quarrogo::versions::ServerVersion version = {};
};

// The catalog entry of a collection that a create event announces, as the ignore checker reads
// it: the namespace and UUID of the event, the options of its operation description.
class createSpec final : public ignorechecker::CollectionSpec {
 public:
  std::string db;
  std::string name;
  quarrogo::uuid::UUID uuid;
  bool capped = false;
  // The event carried the zero UUID (a view).
  bool isNonstandard = false;
  quarrogo::option::Option<int32_t> expireAfterSeconds;
  quarrogo::option::Option<std::string> locale;

  quarrogo::option::Option<std::string> CollationLocale() const override { return locale; }
  std::string Collection() const override { return name; }
  std::string CollectionType() const override { return isNonstandard ? "view" : "collection"; }
  quarrogo::uuid::UUID CollectionUUID() const override { return uuid; }
  std::string Database() const override { return db; }
  quarrogo::option::Option<int32_t> ExpireAfterSeconds() const override {
    return expireAfterSeconds;
  }
  bool IsCapped() const override { return capped; }
  std::string Namespace() const override;
  quarrogo::option::Option<ignorechecker::TTLIndex> TTLIndex() const override { return {}; }
};

// The create event's entry: capped (boolean), collation.locale (text; absent when empty) and
// expireAfterSeconds (any number, a floating-point one truncated) of its operation description.
// A key of another type fails "failed to read create event".
[[nodiscard]] base::Result<createSpec> newCreateSpec(const csevents::DDLEvent& ev);

// The persistence client of a new auditor: the test client of opts (which then needs its
// version), the no-op client with persistence off, else a client of MetadataConnString.
[[nodiscard]] base::Result<std::shared_ptr<persistence::Client>> persistenceClientFromOpts(
    const vcontext::Context& ctx, const shared::logger::Logger& logger, const Options& opts);
// Connects MetadataConnString and reads the metadata cluster's version; failures are labelled
// failedDBOperationError.
[[nodiscard]] base::Result<std::shared_ptr<persistence::Client>> makePersistenceClient(
    const vcontext::Context& ctx, const Options& opts);
// The watched cluster's connection string must parse; a source must be at least 5.0 and a
// destination at least 7.0 (errUnsupportedServerVersion, wrapped).
[[nodiscard]] base::Error checkPostConnectGuardrails(
    const watcher::Client& client, const quarrogo::clienttype::ClientType& client_type);

// Whether initialization gives the auditor a balancer checker, and whether that checker looks at
// the recorded collections only: a sharded source always gets one, a sharded destination only
// without namespace filter; per collection exactly when a filter has entries.
struct balancerCheckerChoice {
  bool make = false;
  bool perCollection = false;
  friend bool operator==(const balancerCheckerChoice&, const balancerCheckerChoice&) = default;
};
balancerCheckerChoice chooseBalancerChecker(bool sharded, bool for_source, bool has_filter);

inline const quarrogo::versions::ServerVersion kMinSourceVersion{5, 0};
inline const quarrogo::versions::ServerVersion kMinDestinationVersion{7, 0};
// How long initialization waits for the last-op service's first time, how often it logs that it
// waits, and how often it looks.
inline constexpr base::Duration kLastOpStartupTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kLastOpStartupPoll = std::chrono::seconds(1);
inline constexpr base::Duration kLastOpStartupCheck = std::chrono::milliseconds(10);

struct SkippedCollStats {
  int NumTTLColls = 0;
  int NumCappedColls = 0;
  int NumCollatedColls = 0;
};

// A collection phase or a verifier phase.
using ReportedPhase = std::variant<phase::Collection, phase::Verifier>;
std::string PhaseText(const ReportedPhase& p);

class Progress {
 public:
  quarrogo::option::Option<int64_t> LagTimeSeconds() const { return lagTimeSeconds; }
  quarrogo::option::Option<int64_t> ScannedCollectionCount() const {
    return scannedCollectionCount;
  }
  quarrogo::option::Option<int64_t> TotalCollectionCount() const { return totalCollectionCount; }
  quarrogo::option::Option<uint64_t> HashedDocumentCount() const { return hashedDocumentCount; }
  quarrogo::option::Option<uint64_t> EstimatedDocumentCount() const {
    return estimatedDocumentCount;
  }
  const ReportedPhase& Phase() const { return phase; }

  quarrogo::option::Option<int64_t> lagTimeSeconds;
  quarrogo::option::Option<int64_t> scannedCollectionCount;
  quarrogo::option::Option<int64_t> totalCollectionCount;
  quarrogo::option::Option<uint64_t> hashedDocumentCount;
  quarrogo::option::Option<uint64_t> estimatedDocumentCount;
  ReportedPhase phase = phase::NotStarted;
};

// Counts by collection phase.
using phaseCounts = std::map<phase::Collection, int64_t>;

struct AuditorMetrics {
  tandry::metricsdk::Int64Gauge numDocsHashedGauge;
  tandry::metricsdk::Int64Gauge estimatedDocsCountGauge;
  tandry::metricsdk::Int64Gauge collectionsByPhaseGauge;
  tandry::metricsdk::Int64Histogram checkpointDurationHistogram;
  tandry::metricsdk::Int64Counter streamHashingCRUDPayloadsDispatchedCount;
};
AuditorMetrics newAuditorMetrics(const shared::logger::Logger& logger);

// A signal: a queue that is only ever closed; closing wakes every waiter.
class Signal {
 public:
  void Close() { ch_.Close(); }
  bool IsClosed() const { return ch_.Closed(); }
  // Null once closed; ctx's error joined with its cause when ctx ends first.
  [[nodiscard]] base::Error Wait(const base::Context& ctx);

 private:
  base::Channel<int> ch_;
};

// Wakes the run loop's wait when a timer fires.
class loopWaker {
 public:
  void Wake() {
    base::MutexLock lock(mu_);
    woken_ = true;
    if (cancel_) (*cancel_)();
  }
  // False (and the wake-up consumed) when a wake-up came since the last wait; else cancel is
  // called by the next wake-up.
  bool Arm(base::CancelFunc cancel) {
    base::MutexLock lock(mu_);
    if (woken_) {
      woken_ = false;
      return false;
    }
    cancel_ = std::move(cancel);
    return true;
  }
  void Disarm() {
    base::MutexLock lock(mu_);
    cancel_.reset();
    woken_ = false;
  }

 private:
  base::Mutex mu_;
  bool woken_ GUARDED_BY(mu_) = false;
  std::optional<base::CancelFunc> cancel_ GUARDED_BY(mu_);
};

// A one-shot timer of the run loop on a clock; firing wakes the loop's wait.
class loopTimer {
 public:
  loopTimer(base::Clock& clock, std::shared_ptr<loopWaker> waker);
  ~loopTimer();
  loopTimer(const loopTimer&) = delete;
  loopTimer& operator=(const loopTimer&) = delete;
  // Fires d from now (at once for d <= 0), replacing a pending firing.
  void Reset(base::Duration d);
  void Stop();
  bool Fired() const;
  // True (and cleared) when the timer has fired.
  bool TakeFired();

 private:
  struct State;
  base::Clock& clock_;
  std::shared_ptr<State> state_;
  base::TimerHandle handle_;
};

class ClusterAuditor;
struct initialHasherKey;

// Writes keys under field as an array of {collectionUUID, controllerID}, sorted by the UUIDs'
// canonical texts and then by controller ID.
void logInitialHasherKeys(eventlog::Event& e, std::string_view field,
                          std::vector<initialHasherKey> keys);

struct progressStatsUpdater {
  base::Duration hashedDocTickInterval = defaultHashedDocTickInterval;
  base::Duration estimatedDocTickInterval = defaultEstimatedDocTickInterval;
  std::unique_ptr<loopTimer> timer;
  // The zero time until the first update.
  base::Time lastEstimatedDocsUpdate = {};
  bool everUpdatedEstimate = false;

  void Stop() {
    if (timer) timer->Stop();
  }
  void UpdateStats(const vcontext::Context& ctx, ClusterAuditor& a);
};

struct initialHasherKey {
  quarrogo::uuid::UUID collUUID;
  components::ControllerID controllerID;
  friend auto operator<=>(const initialHasherKey&, const initialHasherKey&) = default;
  friend bool operator==(const initialHasherKey&, const initialHasherKey&) = default;
};

// Called per controller by ForEachController.
using forEachFunc = std::function<base::Error(const shared::ns::UUIDNamespace&,
                                              const phase::Collection&, hashcontrol::Controller&)>;

struct multiRoutine {
  std::atomic<bool> isInitialized{false};
  std::atomic<uint64_t> numDocsHashed{0};
  std::atomic<uint64_t> estimatedDocCount{0};
  std::atomic<bool> restartedDuringCommit{false};

  vsettings::Settings settings;
  shared::logger::Logger l;
  shared::logger::Logger origLogger;
  Signal runStarted;
  Signal runLoopFinished;
  watcher::Client wclient;
  std::shared_ptr<persistence::Client> pclient;
  AuditorMetrics metrics;

  // Set by initialization (or by a test) before other tasks see the auditor running.
  std::shared_ptr<collectionstate::State> collState;
  std::shared_ptr<readerapi::ChangeStreamReader> streamReader;
  std::shared_ptr<readerapi::LastOpService> lastOpService;

  mutable base::Mutex mu;
  std::optional<phase::Verifier> forcedPhase GUARDED_BY(mu);
  std::optional<quarro::bson::Timestamp> finishAtTs GUARDED_BY(mu);
  base::Error err GUARDED_BY(mu);
  std::optional<std::string> cachedPhase GUARDED_BY(mu);
  // Set once a reader exists (FinishHashing reads it from another task).
  std::atomic<bool> hasStreamReader{false};
};

struct mainRoutine {
  multiRoutine* shared = nullptr;
  quarrogo::clienttype::ClientType clientType;
  std::unique_ptr<quarrogo::errgroup::Group> eg;
  // The group's context, under which everything of Run runs.
  vcontext::Context egCtx;
  std::unique_ptr<ignorechecker::Checker> ignoreChecker;
  std::shared_ptr<BalancerChecker> balanceChecker;
  std::map<quarrogo::uuid::UUID, std::unique_ptr<hashcontrol::Controller>> controllers;
  std::set<quarrogo::uuid::UUID> initialHashingQueue;
  std::set<initialHasherKey> activeInitialHashers;
  std::shared_ptr<hashcontrol::HasherExitChannel> initialHasherExited;
  namespacefilter::Filter nsFilter;
  progressStatsUpdater progress;
  std::optional<std::map<std::string, quarrogo::uuid::UUID>> finishUUIDMap;
  std::vector<uint8_t> lastResumeToken;
  std::optional<quarro::bson::Timestamp> startAtTs;
  std::shared_ptr<quarrogo::qsync::Limiter> batchLimiter;
  std::shared_ptr<loopWaker> waker;
  std::unique_ptr<loopTimer> periodicCheckpointTimer;
};

class ClusterAuditor {
 public:
  [[nodiscard]] static base::Result<std::unique_ptr<ClusterAuditor>> New(
      const vcontext::Context& ctx, Options opts);
  ~ClusterAuditor();
  ClusterAuditor(const ClusterAuditor&) = delete;
  ClusterAuditor& operator=(const ClusterAuditor&) = delete;

  // A new auditor for the other side and the watcher client that it uses.
  std::pair<std::unique_ptr<ClusterAuditor>, watcher::Client> CloneForReverse();

  [[nodiscard]] base::Error Run(const vcontext::Context& ctx);
  // Run with its initialization replaced by the given store, reader, last-op service and start
  // time (the auditor is then initialized). For tests that script the reader.
  [[nodiscard]] base::Error StartRunLoopForTest(
      const vcontext::Context& ctx, std::shared_ptr<collectionstate::State> store,
      std::shared_ptr<readerapi::ChangeStreamReader> reader,
      std::shared_ptr<readerapi::LastOpService> last_op, quarro::bson::Timestamp start,
      std::shared_ptr<BalancerChecker> balancer = nullptr);
  [[nodiscard]] base::Error WaitForRunLoop(const base::Context& ctx);

  [[nodiscard]] base::Error ForEachController(const forEachFunc& fn);
  std::pair<aggregator::HashAggregator*, bool> HashAggregatorForCollection(
      const shared::ns::Namespace& ns);
  uint64_t DocumentCount() const;
  std::vector<ignorechecker::ReasonType> SkipReasonsForColl(const std::string& ns);
  SkippedCollStats SkippedCollections() const;

  [[nodiscard]] base::Error FinishHashing(const base::Context& ctx, quarro::bson::Timestamp ts);
  [[nodiscard]] base::Error ErrorOnChangeEventsAfterClusterTime(const vcontext::Context& ctx,
                                                                quarrogo::errgroup::Group& group,
                                                                quarro::bson::Timestamp ts);

  Progress GetProgress() const;
  bool CanCommit() const;

  void ForcePhase(const phase::Verifier& p);
  std::string CachedPhaseForMetrics() const;
  collectionstate::ReadOnlyState ReadOnlyCollectionState() const;
  const quarrogo::clienttype::ClientType& ClientType() const { return main_.clientType; }
  bool IsForSource() const { return main_.clientType == quarrogo::clienttype::Source; }
  bool IsForDestination() const { return main_.clientType == quarrogo::clienttype::Destination; }
  bool HasNamespaceFilter() const { return !main_.nsFilter.IsEmpty(); }

  // --- Run-loop operations (the auditor's task) -------------------------------------------------
  [[nodiscard]] base::Error doCheckpoint(const vcontext::Context& ctx,
                                         const std::vector<uint8_t>& token,
                                         const std::string& reason);
  [[nodiscard]] base::Error updatePhaseForCollection(const vcontext::Context& ctx,
                                                     const phase::Collection& to,
                                                     std::vector<ignorechecker::ReasonType> reasons,
                                                     const quarrogo::uuid::UUID& uuid);
  [[nodiscard]] base::Error moveCollectionToStreamHashing(const vcontext::Context& ctx,
                                                          const quarrogo::uuid::UUID& uuid);
  [[nodiscard]] std::pair<std::optional<persistence::DocHashCollection>, base::Error>
  shutdownController(const vcontext::Context& ctx, const std::string& reason,
                     const quarrogo::uuid::UUID& uuid);
  [[nodiscard]] base::Error requeueCollectionForInitialHashing(const vcontext::Context& ctx,
                                                               const std::string& reason,
                                                               const quarrogo::uuid::UUID& uuid);
  [[nodiscard]] base::Error enqueueAndMaybeStartInitialHashing(const vcontext::Context& ctx,
                                                               const quarrogo::uuid::UUID& uuid);
  [[nodiscard]] base::Error dropOrIgnoreCollection(const vcontext::Context& ctx,
                                                   std::vector<ignorechecker::ReasonType> reasons,
                                                   const quarrogo::uuid::UUID& uuid);
  [[nodiscard]] base::Error handleHasherExitedEvent(const vcontext::Context& ctx,
                                                    const hashcontrol::HasherExitedEvent& ev);
  [[nodiscard]] base::Error maybeStartInitialHashing(const vcontext::Context& ctx);
  [[nodiscard]] base::Error startHashingForColl(const vcontext::Context& ctx,
                                                const collectionstate::Collection& rec);
  std::unique_ptr<hashcontrol::Controller> makeController(
      const quarrogo::option::Option<persistence::CollectionChecksumDoc>& checksum,
      const collectionstate::Collection& rec);
  void recreateControllerForColl(const collectionstate::Collection& rec,
                                 const persistence::CollectionChecksumDoc& checksum);
  size_t remainingInitialHashers() const;
  [[nodiscard]] base::Error runUntilInitialHashingFinished(const vcontext::Context& ctx);
  [[nodiscard]] base::Error doFinishLoop(const vcontext::Context& ctx);
  // --- Change events (events.cpp) --------------------------------------------------------------
  // The bundle's events in order; the first failure ends it.
  [[nodiscard]] base::Error dispatchEventBundle(const vcontext::Context& ctx,
                                                const csevents::Bundle& bundle);
  [[nodiscard]] base::Error handleCRUDEvent(const vcontext::Context& ctx,
                                            const csevents::CRUDEvent& ev);
  [[nodiscard]] base::Error handleDDLEvent(const vcontext::Context& ctx,
                                           const csevents::DDLEvent& ev);
  [[nodiscard]] base::Error handleCreateEvent(const vcontext::Context& ctx,
                                              const csevents::DDLEvent& ev);
  [[nodiscard]] base::Error handleDropEvent(const vcontext::Context& ctx,
                                            const csevents::DDLEvent& ev);
  [[nodiscard]] base::Error handleIndexEvent(const vcontext::Context& ctx,
                                             const csevents::DDLEvent& ev);
  // before: the collection's state as it was before the event.
  [[nodiscard]] base::Error handleRenameEvent(const vcontext::Context& ctx,
                                              const csevents::DDLEvent& ev,
                                              const collectionstate::Collection& before);
  [[nodiscard]] base::Error handleShardCollectionEvent(const vcontext::Context& ctx,
                                                       const csevents::DDLEvent& ev);
  // The watched cluster's balancer must be off (not checked on a destination whose pre-existing
  // data is ignored).
  [[nodiscard]] base::Error maybeErrorIfBalancerIsEnabled(const vcontext::Context& ctx);
  // Writes an oplog note on the metadata cluster and has the reader fail, in group, on any change
  // of the side's metadata database after it. Nothing with persistence off. The facade's task.
  [[nodiscard]] base::Error RejectNewMetadataEvents(const vcontext::Context& ctx,
                                                    quarrogo::errgroup::Group& group);

  // --- Initialization and resume (init.cpp) -----------------------------------------------------
  // The store, reader, last-op service and balancer checker, from the persisted state when it has
  // a resume token, else from the catalog; the cluster time to start reading at. Needs the
  // routine group of Run (main_.eg).
  [[nodiscard]] base::Result<quarro::bson::Timestamp> initialize(const vcontext::Context& ctx);
  [[nodiscard]] base::Result<std::optional<persistence::VerifierStateDoc>>
  findPersistedVerifierStateDoc(const vcontext::Context& ctx);
  [[nodiscard]] base::Error restoreFromPersistedState(const vcontext::Context& ctx,
                                                      const persistence::VerifierStateDoc& doc);
  [[nodiscard]] base::Error resumeCollections(const vcontext::Context& ctx);
  [[nodiscard]] base::Error initializeCollState(const vcontext::Context& ctx,
                                                initializer::Initializer& init,
                                                quarro::bson::Timestamp start);
  [[nodiscard]] base::Result<quarro::bson::Timestamp> startLastOpServiceAndGetOpTime(
      const vcontext::Context& ctx);
  std::shared_ptr<readerapi::ChangeStreamReader> newStreamReader(
      const std::vector<collectionstate::Collection>& records,
      std::optional<quarro::bson::Timestamp> finish_at);
  std::optional<std::map<std::string, quarrogo::uuid::UUID>> makeUUIDMapForStreamReader(
      const std::vector<collectionstate::Collection>& records) const;

  std::optional<int64_t> lagTimeSeconds() const;
  phaseCounts computePhaseCounts() const;
  phaseCounts computeAllPhaseCounts() const;
  void recordMetrics(const vcontext::Context& ctx);
  void updateHashedDocCounts();
  void updateEstimatedDocCounts(const vcontext::Context& ctx);

  mainRoutine& MainForTest() { return main_; }
  multiRoutine& SharedForTest() { return *shared_; }

 private:
  ClusterAuditor() = default;
  // Builds both halves from opts.
  void buildHalves(const Options& opts);
  [[nodiscard]] base::Error runAfterInit(const vcontext::Context& ctx,
                                         quarro::bson::Timestamp init_ts);
  [[nodiscard]] base::Error runLoop(const vcontext::Context& ctx);
  [[nodiscard]] base::Error resumeControllers(const vcontext::Context& ctx);
  void buildFinishUUIDMap();
  void storeErrAndFinish(base::Error err);
  // An invariant failure with message (returns only when a test's fatal action does).
  base::Error invariantFailure(const std::string& message) const;

  std::unique_ptr<multiRoutine> shared_;
  mainRoutine main_;
  // Views of the store handed to the reader's post-result guards, which outlive the call.
  std::vector<std::shared_ptr<readerapi::CollectionStates>> guardViews_;
};

}  // namespace verifier::auditor
