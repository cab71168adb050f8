// Controller: owns the hashing of one verified collection of one cluster: its initial hasher,
// stream hasher and aggregator, joined by one input queue. It starts them (with or without an
// initial scan), reports the scan's outcome to the auditor as a HasherExitedEvent, hands the
// collection's change events to the stream hasher, switches to stream hashing when told, follows
// renames, cancels its components when the collection is dropped, ignored or shut down, and
// finishes hashing at the end of verification.
//
//   auto c = New({.Logger = l, .Namespace = ns, .WatcherClient = src, .PersistenceClient = p,
//                 .HasherExitCh = exits, .Errgroup = group});
//   c->StartComponents(ctx, cluster_time);    // routines "hashAggregator (...)", "initialHasher
//   (...)"
//   ... exit event ExitSuccess ...
//   (void)c->StartStreamHashing(ctx);
//   c->FinishHashing();
//
// All operations but FinishHashing are called from the auditor's task; FinishHashing from a task
// of the auditor's own at the end. Rename may run while the component routines log and read the
// namespace; IsFinished and FullID from any thread.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/channel.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/thread_annotations.h"
#include "eventlog/marshaler.h"
#include "quarro-driver/bson/primitive.h"
#include "quarro-go/errgroup/errgroup.h"
#include "quarro-go/failpoints/failpoints.h"
#include "quarro-go/option/option.h"
#include "quarro-go/qsync/limiter.h"
#include "quarro-go/qsync/wait_group.h"
#include "quarro-go/shardkeys/pattern.h"
#include "quarro-go/uuid/uuid.h"
#include "shared/logger/logger.h"
#include "shared/namespace/namespace.h"
#include "verifier/aggregator/aggregator.h"
#include "verifier/aggregator/executor.h"
#include "verifier/components/components.h"
#include "verifier/csevents/events.h"
#include "verifier/initialhasher/initial_hasher.h"
#include "verifier/persistence/checksum_docs.h"
#include "verifier/persistence/client.h"
#include "verifier/streamhasher/stream_hasher.h"
#include "verifier/vsettings/vsettings.h"
#include "verifier/watcher/client.h"

namespace verifier::hashcontrol {

// The wait before a failed scan is reported: CollectionRetrySleepTime plus
// CollectionRetrySleepTimeInc per earlier attempt, at most CollectionRetrySleepTimeMax.
inline constexpr base::Duration CollectionRetrySleepTime = std::chrono::seconds(2);
inline constexpr base::Duration CollectionRetrySleepTimeInc = std::chrono::seconds(1);
inline constexpr base::Duration CollectionRetrySleepTimeMax = std::chrono::seconds(10);

// The causes with which the components are cancelled.
extern const base::Error ErrCollectionDropped;  // "canceling all components in response to ..."
extern const base::Error ErrCollectionIgnored;  // "canceling all components because ..."
extern const base::Error ErrShutdown;           // "canceling all components as part of shutdown"

enum class HasherExitCode : int {
  ExitSuccess = 0,
  ExitWithRetry = 1,
  ExitFromCancel = 2,
};

// "ExitSuccess", "ExitWithRetry", "ExitFromCancel", else "HasherExitCode(<n>)".
std::string String(HasherExitCode code);

// How a collection's initial scan ended, for the auditor.
struct HasherExitedEvent final : public eventlog::LogObjectMarshaler {
  quarrogo::uuid::UUID CollUUID;
  components::ControllerID ControllerID;
  HasherExitCode ExitCode = HasherExitCode::ExitSuccess;

  HasherExitedEvent() = default;
  HasherExitedEvent(quarrogo::uuid::UUID uuid, components::ControllerID id, HasherExitCode code)
      : CollUUID(uuid), ControllerID(id), ExitCode(code) {}
  HasherExitedEvent(const HasherExitedEvent&) = default;
  HasherExitedEvent& operator=(const HasherExitedEvent&) = default;

  // collectionUUID, controllerID, exitCode (the code's name).
  void MarshalEventObject(eventlog::Event& e) const override;
};

using HasherExitChannel = base::Channel<HasherExitedEvent>;

struct Options {
  shared::logger::Logger Logger = {};
  shared::ns::UUIDNamespace Namespace = {};
  watcher::Client WatcherClient = {};
  std::shared_ptr<persistence::Client> PersistenceClient = {};
  vsettings::Settings Settings = {};
  std::shared_ptr<quarrogo::qsync::Limiter> BatchLimiter = {};
  std::shared_ptr<HasherExitChannel> HasherExitCh = {};
  quarrogo::option::Option<quarrogo::shardkeys::Pattern> ShardKey = {};
  // Hashing attempts the collection had before this one.
  int AttemptsCount = 0;
  // The checksum record to resume from.
  quarrogo::option::Option<persistence::CollectionChecksumDoc> CollectionChecksumDocOpt = {};
  // The auditor's routine group; outlives the controller.
  quarrogo::errgroup::Group* Errgroup = nullptr;
  // Where the aggregator runs; null: the shared executor. Outlives the controller.
  aggregator::Executor* Executor = nullptr;
};

class Controller {
 public:
  // Cancels (as a shutdown) and waits for components still running.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // The aggregator and the scan at cluster_time (the stream hasher buffers meanwhile).
  void StartComponents(const base::Context& ctx, quarro::bson::Timestamp cluster_time);
  // The aggregator only, no scan: for a controller recreated on restart or cloned after a reverse.
  void ResumeComponents(const base::Context& ctx);
  // The failpoint "StartStreamHashing", then the stream hasher's drain: its error.
  [[nodiscard]] base::Error StartStreamHashing(const base::Context& ctx);
  [[nodiscard]] base::Error HandleCRUDEvent(const base::Context& ctx,
                                            const csevents::CRUDEvent& event);
  void Rename(shared::ns::UUIDNamespace ns);

  // Cancel the components with their cause and wait until both routines have ended.
  void Drop();
  void IgnoreCollection();
  void Shutdown(std::string_view reason);

  // Closes the aggregator's input queue, waits for the components, sets IsFinished.
  // REQUIRES: the scan has ended and no further event will be handed to this controller.
  void FinishHashing();

  bool IsFinished() const { return isFinished_.load(); }
  aggregator::HashAggregator& Aggregator() { return *hashAggregator_; }
  // "<collection UUID> / <controller ID>".
  std::string FullID() const;

  // A new controller for the same collection after the clusters swap roles, holding this one's
  // aggregator (with its writer state) on its own queue. Only ever resumed.
  [[nodiscard]] std::unique_ptr<Controller> CloneForReverse(
      shared::logger::Logger logger, std::shared_ptr<persistence::Client> persistence_client);

  const quarrogo::uuid::UUID UUID;
  const components::ControllerID ControllerID;
  const int AttemptsCount;
  const persistence::DocHashCollection DocHashCollection;

  shared::ns::UUIDNamespace NamespaceForTest() const { return CurrentNamespace(); }

 private:
  struct NamespaceCell {
    mutable base::Mutex mu;
    shared::ns::UUIDNamespace ns GUARDED_BY(mu);
  };

  friend std::unique_ptr<Controller> New(Options opts);
  Controller(Options opts, components::ControllerID id, persistence::DocHashCollection coll);

  shared::ns::UUIDNamespace CurrentNamespace() const;
  // Derives the components' context and starts the aggregator's routine.
  base::Context StartAggregator(const base::Context& ctx);
  void RunInitialHasher(const base::Context& ctx, quarro::bson::Timestamp cluster_time);
  void ReportExit(const base::Context& ctx, const base::Error& err);
  void CancelComponents(const std::string& why, const base::Error& cause);

  // Shared with the loggers and callbacks the components hold, which may outlive a call.
  std::shared_ptr<NamespaceCell> mu_;
  shared::logger::Logger logger_;
  std::shared_ptr<quarrogo::qsync::Limiter> batchLimiter_;
  quarrogo::option::Option<quarrogo::shardkeys::Pattern> shardKey_;
  watcher::Client watcherClient_;
  std::shared_ptr<quarrogo::failpoints::Manager> failpoints_;
  std::shared_ptr<HasherExitChannel> hasherExitCh_;
  quarrogo::errgroup::Group* eg_;
  aggregator::Executor* executor_;

  std::shared_ptr<aggregator::InputChannel> inputCh_;
  std::unique_ptr<aggregator::HashAggregator> hashAggregator_;
  std::unique_ptr<initialhasher::InitialHasher> initialHasher_;
  std::unique_ptr<streamhasher::StreamHasher> streamHasher_;

  quarrogo::qsync::WaitGroup componentsWg_;
  base::CancelFunc componentsCancelFunc_;
  std::atomic<bool> isFinished_{false};
};

// A controller with its components made but not started. Invalid options are invariant failures
// ("Options.WatcherClient must not be empty", "Options.PersistenceClient must not be empty",
// "Options.Namespace.DBName must not be empty", "Options.Namespace.CollName must not be empty",
// "Options.Namespace.CollUUID must not be empty", "Options.HasherExitCh must not be nil").
[[nodiscard]] std::unique_ptr<Controller> New(Options opts);

// The wait before ExitWithRetry is reported after attempts earlier attempts.
base::Duration RetrySleep(int attempts);

}  // namespace verifier::hashcontrol
