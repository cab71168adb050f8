/*
 * Ties a scan, a change-event hasher and an aggregator together for one collection: both hashers
 * write into a single input queue that the aggregator reads. Components are made by the
 * constructor but run only after a start or resume call, which derives one cancellable context for
 * them and counts each running routine in a wait group. A scan's outcome leaves through the exit
 * channel, while an aggregator failure goes to the routine group. The run ends either by
 * cancelling that context with a cause or by closing the queue, and both ways wait for the group.
 */
#include "verifier/hashcontrol/controller.h"

#include <algorithm>
#include <utility>

#include "eventlog/event.h"
#include "eventlog/hook.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-go/ctxutil/ctxutil.h"

namespace verifier::hashcontrol {

const base::Error ErrCollectionDropped =
    base::NewSentinel("canceling all components in response to collection being dropped");
const base::Error ErrCollectionIgnored =
    base::NewSentinel("canceling all components because collection is now ignored");
const base::Error ErrShutdown = base::NewSentinel("canceling all components as part of shutdown");

// The switch has no default, so a value outside the enum falls through to the numeric form: 7
// gives "HasherExitCode(7)".
std::string String(HasherExitCode code) {
  switch (code) {
    case HasherExitCode::ExitSuccess:
      return "ExitSuccess";
    case HasherExitCode::ExitWithRetry:
      return "ExitWithRetry";
    case HasherExitCode::ExitFromCancel:
      return "ExitFromCancel";
  }
  return "HasherExitCode(" + std::to_string(static_cast<int>(code)) + ")";
}

void HasherExitedEvent::MarshalEventObject(eventlog::Event& e) const {
  e.Str("collectionUUID", CollUUID.String());
  e.Int64("controllerID", ControllerID.Value());
  e.Str("exitCode", String(ExitCode));
}

// Grows by a second per earlier attempt until the cap: 0 attempts wait 2s, 3 wait 5s, 8 reach 10s,
// and 20 would be 22s but also wait 10s.
base::Duration RetrySleep(int attempts) {
  const base::Duration delay = CollectionRetrySleepTime + CollectionRetrySleepTimeInc * attempts;
  return std::min(delay, CollectionRetrySleepTimeMax);
}

std::unique_ptr<Controller> New(Options opts) {
  tandry::invariant::BareLogger has_logger(opts.Logger);
  using tandry::invariant::Assert;
  Assert(&has_logger, !opts.WatcherClient.IsEmpty(), "Options.WatcherClient must not be empty");
  // The null test stands first, so IsEmpty is not called through a null pointer.
  Assert(&has_logger, opts.PersistenceClient != nullptr && !opts.PersistenceClient->IsEmpty(),
         "Options.PersistenceClient must not be empty");
  Assert(&has_logger, !opts.Namespace.DB.empty(), "Options.Namespace.DBName must not be empty");
  Assert(&has_logger, !opts.Namespace.Coll.empty(), "Options.Namespace.CollName must not be empty");
  Assert(&has_logger, !opts.Namespace.UUID.IsEmpty(),
         "Options.Namespace.CollUUID must not be empty");
  Assert(&has_logger, opts.HasherExitCh != nullptr, "Options.HasherExitCh must not be nil");

  const components::ControllerID id = components::NewControllerID();
  const quarrogo::uuid::UUID uuid = opts.Namespace.UUID;
  // A checksum record names the collection that already holds this collection's document hashes,
  // so a resumed controller goes back to it by name. Without a record a new one is made.
  persistence::DocHashCollection coll =
      opts.CollectionChecksumDocOpt.IsSome()
          ? opts.PersistenceClient->DocHashCollectionFromName(
                uuid, opts.CollectionChecksumDocOpt.MustGet().DocHashCollectionName)
          : opts.PersistenceClient->NewDocHashCollection(uuid);
  return std::unique_ptr<Controller>(new Controller(std::move(opts), id, std::move(coll)));
}

Controller::Controller(Options opts, components::ControllerID id,
                       persistence::DocHashCollection coll)
    : UUID(opts.Namespace.UUID),
      ControllerID(id),
      AttemptsCount(opts.AttemptsCount),
      DocHashCollection(std::move(coll)),
      mu_(std::make_shared<NamespaceCell>()),
      batchLimiter_(opts.BatchLimiter),
      shardKey_(opts.ShardKey),
      watcherClient_(opts.WatcherClient),
      hasherExitCh_(opts.HasherExitCh),
      eg_(opts.Errgroup),
      executor_(opts.Executor ? opts.Executor : &aggregator::SharedExecutor()) {
  {
    base::MutexLock lock(mu_->mu);
    mu_->ns = opts.Namespace;
  }
  const vsettings::Settings settings = vsettings::New(opts.Settings);
  failpoints_ = settings.Failpoints;

  // Every line carries the namespace as it is when the line is written.
  std::weak_ptr<NamespaceCell> cell = mu_;
  // The hook holds the cell weakly: a logger that outlives it still writes its lines, just without
  // the three namespace fields. The namespace is copied under the lock and formatted after the
  // lock is released.
  auto hook = eventlog::MakeHookFunc([cell](eventlog::Event& e, eventlog::Level, std::string_view) {
    auto c = cell.lock();
    if (!c) return;
    shared::ns::UUIDNamespace ns;
    {
      base::MutexLock lock(c->mu);
      ns = c->ns;
    }
    e.Str("database", ns.DB).Str("collection", ns.Coll).Str("collectionUUID", ns.UUID.String());
  });
  const std::string id_text = ControllerID.String();
  logger_ =
      opts.Logger.WithComponent("HashController").WithSubLogger([&](const eventlog::Logger& l) {
        return l.With().Str("controllerID", id_text).Logger().Hook({hook});
      });

  std::shared_ptr<NamespaceCell> strong = mu_;
  // Unlike the log hook, this callback owns a share of the cell, so a component may call it
  // whatever has become of the controller. It returns a copy, which a later rename does not touch.
  aggregator::NamespaceCallback ns_cb = [strong] {
    base::MutexLock lock(strong->mu);
    return strong->ns;
  };
  inputCh_ = aggregator::NewInputChannel();
  quarrogo::option::Option<hashcomp::Sum> checksum;
  quarrogo::option::Option<int64_t> count;
  // Sum and count come from the same record and are set together. Without a record both stay
  // absent, which is not the same as a sum and count of zero.
  if (opts.CollectionChecksumDocOpt.IsSome()) {
    checksum = quarrogo::option::Some(opts.CollectionChecksumDocOpt.MustGet().Checksum);
    count = quarrogo::option::Some(opts.CollectionChecksumDocOpt.MustGet().DocCount);
  }
  hashAggregator_ = aggregator::New({.Logger = logger_,
                                     .Settings = settings,
                                     .PersistenceClient = opts.PersistenceClient,
                                     .NamespaceCB = ns_cb,
                                     .InputCh = inputCh_,
                                     .Checksum = checksum,
                                     .DocCount = count,
                                     .WatcherClientType = watcherClient_.ClientType(),
                                     .BatchLimiter = batchLimiter_,
                                     .DocHashCollection = quarrogo::option::Some(DocHashCollection),
                                     .Errgroup = eg_});
  initialHasher_ = std::make_unique<initialhasher::InitialHasher>(
      initialhasher::Options{.Settings = settings,
                             .Logger = logger_,
                             .WatcherClient = watcherClient_,
                             .NamespaceCB = ns_cb,
                             .AggCh = inputCh_,
                             .ShardKey = shardKey_});
  streamHasher_ =
      std::make_unique<streamhasher::StreamHasher>(logger_, inputCh_, watcherClient_.ClientType());
}

// The wait must end before the members are destroyed, because the routines use this controller
// through a plain pointer.
Controller::~Controller() {
  componentsCancelFunc_(ErrShutdown);
  componentsWg_.Wait();
}

// Reads only members that are const after construction, so it needs no lock.
std::string Controller::FullID() const {
  return base::Sprintf("%s / %d", UUID.String(), ControllerID.Value());
}

shared::ns::UUIDNamespace Controller::CurrentNamespace() const {
  base::MutexLock lock(mu_->mu);
  return mu_->ns;
}

// Replaces the namespace in the shared cell, so log lines and component callbacks see the new name
// from their next read on. The UUID member is const and stays as it was.
void Controller::Rename(shared::ns::UUIDNamespace ns) {
  base::MutexLock lock(mu_->mu);
  mu_->ns = std::move(ns);
}

base::Context Controller::StartAggregator(const base::Context& ctx) {
  auto [cctx, cancel] = base::WithCancelCause(ctx);
  componentsCancelFunc_ = cancel;
  // Counted before the start, so that a wait begun right afterwards cannot find zero while the
  // aggregator is running.
  componentsWg_.Add(1);
  // The aggregator is a task of the executor, not a thread of the group: it runs only while its
  // queue has input. Its failure still reaches the group under the routine's name, failing it.
  std::string name = base::Sprintf("hashAggregator (%s)", FullID());
  logger_.Trace().Msgf("Starting goroutine for {}.", name);
  hashAggregator_->Start(cctx, *executor_, [this, name = std::move(name)](base::Error err) {
    logger_.Trace().Msgf("Finished goroutine for {}.", name);
    // The error is handed over before Done, because eg_ is reached through this controller, which
    // a waiting destructor may free once the count is zero.
    if (err) eg_->GoWithLogLevel(name, eventlog::Disabled, [err] { return err; });
    componentsWg_.Done();
  });
  return cctx;
}

void Controller::StartComponents(const base::Context& ctx, quarro::bson::Timestamp cluster_time) {
  logger_.Debug().Msg("Starting the hashing process for this collection.");
  // Both routines share the returned context, so a single cancel ends the scan and the aggregator
  // together.
  base::Context cctx = StartAggregator(ctx);
  componentsWg_.Add(1);
  eg_->GoWithLogLevel(base::Sprintf("initialHasher (%s)", FullID()), eventlog::TraceLevel,
                      [this, cctx, cluster_time] {
                        RunInitialHasher(cctx, cluster_time);
                        componentsWg_.Done();
                        // A failed scan does not fail the group. Its error has already been turned
                        // into an exit code by ReportExit.
                        return base::Error();
                      });
}

// No exit event follows, since only the scan's routine reports one.
void Controller::ResumeComponents(const base::Context& ctx) {
  logger_.Debug().Msg("Resuming the hashing process for this collection after a reverse.");
  (void)StartAggregator(ctx);
}

// An error from the failpoint skips the scan and is reported exactly as a failed scan would be.
void Controller::RunInitialHasher(const base::Context& ctx, quarro::bson::Timestamp cluster_time) {
  base::Error err = failpoints_->TriggerFailpoint(ctx, "StartInitialHashing");
  if (!err) err = initialHasher_->Run(ctx, cluster_time);
  ReportExit(ctx, err);
}

void Controller::ReportExit(const base::Context& ctx, const base::Error& err) {
  HasherExitCode code = HasherExitCode::ExitSuccess;
  if (err) {
    // Only the scan's own context ending is a cancellation. A timeout inside the scan (a client
    // timeout, a socket deadline, a server's time limit) wraps the same deadline error while the
    // context is live; the auditor does nothing on ExitFromCancel, so such a scan would never run
    // again and the collection would hold the commit back for ever.
    const bool canceled =
        ctx.Err() && (base::Is(err, base::ErrCanceled) || base::Is(err, base::ErrDeadlineExceeded));
    // A deadline error with the context still live gives ExitWithRetry. The same error after the
    // context has ended gives ExitFromCancel.
    code = canceled ? HasherExitCode::ExitFromCancel : HasherExitCode::ExitWithRetry;
  }
  if (code == HasherExitCode::ExitWithRetry) {
    const base::Duration delay = RetrySleep(AttemptsCount);
    logger_.Debug()
        .AnErr("retryableErr", err)
        .Msgf("Sleeping for {} before sending ExitWithRetry initial hasher message.",
              base::FormatDuration(delay));
    // The sleep runs on the scan's own routine, still counted in the wait group. A true result
    // means the context ended first, so a cancel need not sit out the delay, and the code changes
    // to match.
    if (ctx.clock().SleepFor(ctx, delay)) {
      logger_.Debug().Msg("Context was canceled. Sending ExitFromCancel instead of ExitWithRetry.");
      code = HasherExitCode::ExitFromCancel;
    }
  }
  HasherExitedEvent event(UUID, ControllerID, code);
  // The write gives up once the context is done, so a caller blocked in CancelComponents is not
  // held up by an event nobody takes. An event lost this way is only logged.
  if (base::Error send_err = quarrogo::ctxutil::WriteWithDoneCheck(ctx, *hasherExitCh_, event)) {
    logger_.Trace()
        .AnErr("error", send_err)
        .Msg("failed to send hasher exit event; controller is shutting down.");
  }
}

// A failpoint error returns before the drain, leaving the stream hasher's buffer as it was.
base::Error Controller::StartStreamHashing(const base::Context& ctx) {
  if (base::Error err = failpoints_->TriggerFailpoint(ctx, "StartStreamHashing")) return err;
  return streamHasher_->SendPayloadBufferToAggregator(ctx);
}

base::Error Controller::HandleCRUDEvent(const base::Context& ctx,
                                        const csevents::CRUDEvent& event) {
  return streamHasher_->ProcessEvent(ctx, event);
}

void Controller::CancelComponents(const std::string& why, const base::Error& cause) {
  logger_.Debug().Msgf("Canceling all components because {}.", why);
  // Cancelling must come before the wait: a routine may be scanning, sleeping before a retry or
  // blocked on the exit channel, and the cancel is what releases it.
  componentsCancelFunc_(cause);
  componentsWg_.Wait();
}

void Controller::Drop() { CancelComponents("collection was dropped", ErrCollectionDropped); }

void Controller::IgnoreCollection() {
  CancelComponents("collection is now ignored", ErrCollectionIgnored);
}

// The reason appears only in the log line. The cause the components see is ErrShutdown whatever
// the reason.
void Controller::Shutdown(std::string_view reason) {
  CancelComponents(base::Sprintf("shutdown was requested after %s", reason), ErrShutdown);
}

void Controller::FinishHashing() {
  // The aggregator is ended by the close of its input, not by a cancel, so no cause is set. Both
  // hashers write to this queue, hence they must be done with it first.
  inputCh_->Close();
  componentsWg_.Wait();
  // Set after the wait, so a thread that reads true knows that the routines have ended.
  isFinished_.store(true);
}

std::unique_ptr<Controller> Controller::CloneForReverse(
    shared::logger::Logger logger, std::shared_ptr<persistence::Client> persistence_client) {
  // New gives the clone its own controller ID, queue and namespace cell. The attempt count and
  // checksum record are not passed on, so the clone starts with zero attempts and no record.
  std::unique_ptr<Controller> clone = New({.Logger = std::move(logger),
                                           .Namespace = CurrentNamespace(),
                                           .WatcherClient = watcherClient_,
                                           .PersistenceClient = std::move(persistence_client),
                                           .BatchLimiter = batchLimiter_,
                                           .HasherExitCh = hasherExitCh_,
                                           .ShardKey = shardKey_,
                                           .Errgroup = eg_,
                                           .Executor = executor_});
  std::shared_ptr<NamespaceCell> cell = clone->mu_;
  // Replaces the aggregator New has just made. This has to follow New, because the copy is bound
  // to the clone's logger, queue and cell. Renames of the clone therefore reach it, and renames of
  // this controller do not.
  clone->hashAggregator_ =
      hashAggregator_->CloneForReverse(clone->logger_, clone->inputCh_, [cell] {
        base::MutexLock lock(cell->mu);
        return cell->ns;
      });
  // Settings were not passed to New, so the failpoint manager is shared here explicitly.
  clone->failpoints_ = failpoints_;
  return clone;
}

}  // namespace verifier::hashcontrol
