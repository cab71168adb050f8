// The cluster auditor: construction, the clone for a reverse sync, Run with its run loop, the
// resumption of controllers, and the read operations used at finish.

#include "verifier/auditor/auditor.h"

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "base/format.h"
#include "internal/tandry/invariant/invariant.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "verifier/persistence/db_client.h"
#include "verifier/persistence/noop_client.h"
#include "verifier/sharding/balancercheck/checker.h"

namespace verifier::auditor {

const base::Error errUnsupportedServerVersion =
    base::New("the embedded verifier does not support the provided QuarroDB server version");

std::string maxHashingAttemptsReachedError::Message() const {
  return base::Sprintf("reached %v hashing attempt(s) for the collection", attempts_);
}

// Works for every alternative of the variant through its String method, so an alternative without
// one fails to compile.
std::string PhaseText(const ReportedPhase& p) {
  return std::visit([](const auto& v) { return v.String(); }, p);
}

namespace {
// Lets the auditor drive a sharding checker through the BalancerChecker interface, and owns that
// checker.
class balancerCheckerAdapter final : public BalancerChecker {
 public:
  explicit balancerCheckerAdapter(std::unique_ptr<sharding::balancercheck::Checker> c)
      : c_(std::move(c)) {}
  // The period from the caller is dropped, because the wrapped checker's Run takes none.
  base::Error Run(const vcontext::Context& ctx, base::Duration) override { return c_->Run(ctx); }
  base::Error WaitForInitialCheck(const base::Context& ctx) override {
    return c_->WaitForInitialCheck(vcontext::Wrap(ctx));
  }
  void CloseDone() override { c_->Shutdown(); }

 private:
  std::unique_ptr<sharding::balancercheck::Checker> c_;
};
}  // namespace

std::shared_ptr<BalancerChecker> WrapBalancerChecker(
    std::unique_ptr<sharding::balancercheck::Checker> checker) {
  return std::make_shared<balancerCheckerAdapter>(std::move(checker));
}

// --- Signals and timers -----------------------------------------------------------------------

base::Error Signal::Wait(const base::Context& ctx) {
  // The signal is raised by closing the channel, and a Recv that ends that way counts as success.
  // Only a failed Recv is turned into the context's error.
  auto got = ch_.Recv(ctx);
  if (!got) return quarrogo::ctxutil::Err(ctx);
  return nullptr;
}

// Held by the timer and by its pending callback together, so a callback that is already running
// when the timer is destroyed still has valid memory to write to.
struct loopTimer::State {
  std::atomic<bool> fired{false};
  std::shared_ptr<loopWaker> waker;
};

loopTimer::loopTimer(base::Clock& clock, std::shared_ptr<loopWaker> waker)
    : clock_(clock), state_(std::make_shared<State>()) {
  state_->waker = std::move(waker);
}

loopTimer::~loopTimer() { handle_.Stop(); }

void loopTimer::Reset(base::Duration d) {
  // The old callback is stopped before the flag is cleared; the other way round, it could mark the
  // new period as fired.
  handle_.Stop();
  state_->fired = false;
  // A zero or negative duration fires at once, without the clock. The run loop uses this to get
  // its first progress update immediately.
  if (d <= base::Duration::zero()) {
    state_->fired = true;
    state_->waker->Wake();
    return;
  }
  handle_ = clock_.AfterFunc(d, [s = state_] {
    // The flag is set before the wake, so a loop that wakes up finds the timer fired. In the
    // reverse order it could look too early and go back to waiting.
    s->fired = true;
    s->waker->Wake();
  });
}

// Also forgets a firing that has not been taken yet, so TakeFired returns false afterwards.
void loopTimer::Stop() {
  handle_.Stop();
  state_->fired = false;
}

bool loopTimer::Fired() const { return state_->fired.load(); }
// Reads and clears the flag in one step, so that one firing is handled once.
bool loopTimer::TakeFired() { return state_->fired.exchange(false); }

// --- Construction -----------------------------------------------------------------------------

base::Error ClusterAuditor::invariantFailure(const std::string& message) const {
  // The message goes in as an argument to "%s", so a percent sign inside it is not read as a
  // format verb. An error is returned as well, for callers that have to go on if Assert returns.
  const tandry::invariant::BareLogger has_logger(shared_->l);
  tandry::invariant::Assert(&has_logger, false, "%s", message);
  return base::New(message);
}

// The common part of New and CloneForReverse. It replaces shared_ with a fresh object, so nothing
// may hold a pointer to the old one.
void ClusterAuditor::buildHalves(const Options& opts) {
  shared_ = std::make_unique<multiRoutine>();
  multiRoutine& s = *shared_;
  // The logger is set first because invariantFailure, used by the checks below, logs through it.
  s.l = opts.Logger.WithComponent(base::Sprintf("ClusterAuditor (%s)", opts.ClientType.String()));
  if (opts.persistenceClient && !opts.MetadataConnString.empty()) {
    (void)invariantFailure(
        "persistenceClient and MetadataConnString cannot be provided together; only one must be "
        "provided");
  }
  if (opts.Settings.MaxNumInitialHashers == 0) {
    (void)invariantFailure("must provide a non-zero MaxNumInitialHashers");
  }
  s.settings = opts.Settings;
  s.origLogger = opts.Logger;
  s.wclient = opts.WatcherClient;
  s.pclient = opts.persistenceClient;
  s.metrics = newAuditorMetrics(s.l);

  // A plain pointer into the object that shared_ owns; shared_ must not be replaced after this.
  main_.shared = &s;
  main_.clientType = opts.ClientType;
  // One slot for each allowed hasher, so that many exits can be queued while the run loop is busy.
  // A setting of 4 gives 4 slots; 0 or less gives 1.
  main_.initialHasherExited = std::make_shared<hashcontrol::HasherExitChannel>(
      static_cast<size_t>(std::max(opts.Settings.MaxNumInitialHashers, 1)));
  main_.ignoreChecker = std::make_unique<ignorechecker::Checker>(opts.Settings);
  main_.nsFilter =
      opts.NamespaceFilter.IsSome() ? opts.NamespaceFilter.MustGet() : namespacefilter::Filter();
  main_.batchLimiter = opts.BatchLimiter;
  main_.waker = std::make_shared<loopWaker>();
}

ClusterAuditor::~ClusterAuditor() {
  // Controllers go before the group whose routines they run in.
  main_.controllers.clear();
  // The group is unset in an auditor that was never run.
  if (main_.eg) (void)main_.eg->Wait();
}

// Builds both halves, then obtains the persistence client, then checks the connected cluster. A
// failure in either of the last two discards the half-built auditor.
base::Result<std::unique_ptr<ClusterAuditor>> ClusterAuditor::New(const vcontext::Context& ctx,
                                                                  Options opts) {
  std::unique_ptr<ClusterAuditor> a(new ClusterAuditor());
  if (opts.persistenceClient) {
    // A temporary shared half, there only so that invariantFailure has a logger; buildHalves
    // replaces it.
    a->shared_ = std::make_unique<multiRoutine>();
    a->shared_->l = opts.Logger;
    (void)a->invariantFailure(
        "persistenceClient cannot be provided when creating a new auditor; it must only be "
        "provided in `CloneForReverse()`");
  }
  a->buildHalves(opts);
  auto pclient = persistenceClientFromOpts(ctx, a->shared_->l, opts);
  if (!pclient) return base::Unexpected(pclient.error());
  if (base::Error err = checkPostConnectGuardrails(opts.WatcherClient, opts.ClientType)) {
    return base::Unexpected(err);
  }
  a->shared_->wclient = opts.WatcherClient;
  // Overwrites the client that buildHalves copied from the options, which a caller of New must
  // leave empty.
  a->shared_->pclient = std::move(*pclient);
  return a;
}

// Makes an auditor for the same cluster in the opposite role, carrying over the controllers and
// the collection state. This auditor must have finished, with no initial hashing queued or active
// and no namespace filter.
std::pair<std::unique_ptr<ClusterAuditor>, watcher::Client> ClusterAuditor::CloneForReverse() {
  if (!main_.initialHashingQueue.empty() || !main_.activeInitialHashers.empty()) {
    (void)invariantFailure(
        "cannot clone auditor for reverse if the original auditor's initial hashing queue is not "
        "empty");
  }
  std::optional<quarro::bson::Timestamp> finish;
  {
    // Copies the timestamp out under the lock, so the checks and the clone below work on one fixed
    // value.
    base::MutexLock lock(shared_->mu);
    finish = shared_->finishAtTs;
  }
  if (!finish) {
    (void)invariantFailure(
        "cannot clone auditor for reverse if the original auditor has not finished yet");
  }
  if (HasNamespaceFilter()) {
    (void)invariantFailure(
        "cannot clone auditor for reverse if the original auditor has a namespace filter");
  }
  shared_->l.Info().Msg("Cloning auditor for reverse.");
  std::unique_ptr<ClusterAuditor> c(new ClusterAuditor());
  // The role is swapped while the watcher client stays the same, as the cluster does not change.
  // The clone gets a NoopClient whatever client this auditor used, and MetadataConnString stays
  // empty because the two may not be given together.
  Options o{
      .Logger = shared_->origLogger,
      .WatcherClient = shared_->wclient,
      .ClientType =
          IsForSource() ? quarrogo::clienttype::Destination : quarrogo::clienttype::Source,
      .Settings = shared_->settings,
      .BatchLimiter = main_.batchLimiter,
      .persistenceClient = std::make_shared<persistence::NoopClient>(),
  };
  c->buildHalves(o);
  // Needs the clone's halves to be built already, since the copied controllers take its logger and
  // persistence client. The UUID keys stay the same.
  for (auto& [uuid, ctrl] : main_.controllers) {
    c->main_.controllers[uuid] = ctrl->CloneForReverse(c->shared_->l, c->shared_->pclient);
  }
  // The clone picks up the stream where this auditor ended. runAfterInit keeps a start time that
  // is already set and ignores the one from initialization.
  c->main_.startAtTs = finish;
  if (shared_->collState) {
    c->shared_->collState = shared_->collState->CloneForReverse(c->shared_->l, c->shared_->pclient);
  }
  return {std::move(c), shared_->wclient};
}

// --- Run --------------------------------------------------------------------------------------

void ClusterAuditor::storeErrAndFinish(base::Error err) {
  {
    // The error is stored before runLoopFinished closes, so a waiter woken by it finds the final
    // result.
    base::MutexLock lock(shared_->mu);
    shared_->err = std::move(err);
  }
  shared_->runLoopFinished.Close();
}

// Initializes, starts the background routines and stays in the run loop until it ends. Both
// outcomes pass through storeErrAndFinish, so those waiting for the end are released after a
// failed initialization too.
base::Error ClusterAuditor::Run(const vcontext::Context& ctx) {
  auto made = vcontext::NewErrgroup(ctx, shared_->l.CoreLogger());
  main_.eg = std::move(made.group);
  main_.egCtx = made.ctx;
  auto init = initialize(main_.egCtx);
  if (!init) {
    // The last-op service may already run in the group; nothing else will stop it.
    if (shared_->lastOpService) shared_->lastOpService->Shutdown();
    base::Error err = base::Wrap(init.error(), "failed to initialize cluster auditor");
    storeErrAndFinish(err);
    return err;
  }
  base::Error err = runAfterInit(main_.egCtx, *init);
  storeErrAndFinish(err);
  return err;
}

base::Error ClusterAuditor::StartRunLoopForTest(
    const vcontext::Context& ctx, std::shared_ptr<collectionstate::State> store,
    std::shared_ptr<readerapi::ChangeStreamReader> reader,
    std::shared_ptr<readerapi::LastOpService> last_op, quarro::bson::Timestamp start,
    std::shared_ptr<BalancerChecker> balancer) {
  auto made = vcontext::NewErrgroup(ctx, shared_->l.CoreLogger());
  main_.eg = std::move(made.group);
  main_.egCtx = made.ctx;
  // A state that is already there, as in a clone, wins over the one passed in.
  if (!shared_->collState) shared_->collState = std::move(store);
  shared_->streamReader = std::move(reader);
  shared_->hasStreamReader = true;
  shared_->lastOpService = std::move(last_op);
  main_.balanceChecker = std::move(balancer);
  shared_->isInitialized = true;
  base::Error err = runAfterInit(main_.egCtx, start);
  storeErrAndFinish(err);
  return err;
}

base::Error ClusterAuditor::runAfterInit(const vcontext::Context& ctx,
                                         quarro::bson::Timestamp init_ts) {
  if (!main_.startAtTs) main_.startAtTs = init_ts;
  if (base::Error err = ctx.Failpoints()->TriggerFailpoint(ctx, "AfterInitialization")) return err;
  const quarro::bson::Timestamp start = *main_.startAtTs;
  // The reader runs in the group, so its failure ends the group's context, which the run loop
  // watches.
  main_.eg->GoWithLogLevel("streamReader", eventlog::DebugLevel,
                           [this, ctx, start] { return shared_->streamReader->Run(ctx, start); });
  if (main_.balanceChecker) {
    main_.eg->GoWithLogLevel("balancerChecker", eventlog::DebugLevel, [this, ctx] {
      return main_.balanceChecker->Run(ctx, kBalancerCheckPeriod);
    });
    shared_->l.Debug().Msg("Waiting for initial balancer check to finish.");
    // Holds back the run loop, and with it all hashing, until the first balancer check is done.
    // The stream reader is already running by then.
    if (base::Error err = main_.balanceChecker->WaitForInitialCheck(ctx)) return err;
    shared_->l.Debug().Msg("Initial balancer check has finished.");
  }
  return runLoop(ctx);
}

// Returns once the loop has started, not when it has ended.
base::Error ClusterAuditor::WaitForRunLoop(const base::Context& ctx) {
  return shared_->runStarted.Wait(ctx);
}

// Components are resumed before stream hashing starts on them. The first failure stops the walk
// and leaves later controllers untouched.
base::Error ClusterAuditor::resumeControllers(const vcontext::Context& ctx) {
  for (auto& [uuid, ctrl] : main_.controllers) {
    ctrl->ResumeComponents(ctx);
    if (base::Error err = ctrl->StartStreamHashing(ctx)) {
      return base::Wrap(
          err, base::Sprintf("failed to start stream hashing for controller %#q", ctrl->FullID()));
    }
  }
  return nullptr;
}

namespace {
// Not the file-local namespace of a test file: this is a library source.
thread_local std::mt19937 loop_rng{std::random_device{}()};
}  // namespace

// Polls five sources in random order and handles at most one item a turn; it blocks only when a
// full pass finds nothing. The handlers run one at a time on this task. The loop ends with an
// error, or with the result of the finish loop once the change stream closes.
base::Error ClusterAuditor::runLoop(const vcontext::Context& ctx) {
  shared_->l.Info().Msg("Starting main run loop.");
  // Closed before the controllers are resumed, so a caller released by WaitForRunLoop cannot
  // assume that they are.
  shared_->runStarted.Close();

  // Stops both timers on every return below its declaration, so they do not keep waking a loop
  // that has ended.
  struct TimersStop {
    mainRoutine& m;
    ~TimersStop() {
      if (m.periodicCheckpointTimer) m.periodicCheckpointTimer->Stop();
      m.progress.Stop();
    }
  };

  if (base::Error err = resumeControllers(ctx)) {
    return base::Wrap(err, "failed to resume controllers");
  }
  const base::Duration interval = shared_->settings.PeriodicCheckpointInterval;
  shared_->l.Info().Msg(base::Sprintf("Starting a periodic checkpoint timer with an interval of %v",
                                      base::FormatDuration(interval)));
  main_.periodicCheckpointTimer = std::make_unique<loopTimer>(ctx.clock(), main_.waker);
  main_.periodicCheckpointTimer->Reset(interval);
  main_.progress = progressStatsUpdater{};
  main_.progress.timer = std::make_unique<loopTimer>(ctx.clock(), main_.waker);
  // Due at once, so the first statistics are published early in the loop and not after a full
  // period.
  main_.progress.timer->Reset(base::Duration::zero());
  TimersStop stop{main_};

  if (base::Error err = maybeStartInitialHashing(ctx)) return err;

  auto& exits = *main_.initialHasherExited;
  auto& bundles = shared_->streamReader->EventBundleCh();

  auto on_exit = [&](const hashcontrol::HasherExitedEvent& ev) -> base::Error {
    if (base::Error err = handleHasherExitedEvent(ctx, ev)) {
      return base::Wrap(err, "failed to handle hasher exited event");
    }
    return nullptr;
  };
  // Sets *done when the loop ends with *result.
  auto on_bundles = [&](std::optional<readerapi::BundleRun> run, bool* done) -> base::Error {
    // An empty value means the queue was closed, which is the normal way into the finish loop.
    if (!run) {
      shared_->l.Info().Msg("Change stream reader closed; starting finish loop.");
      *done = true;
      return doFinishLoop(ctx);
    }
    for (const csevents::Bundle& b : *run) {
      if (base::Error err = dispatchEventBundle(ctx, b)) {
        *done = true;
        return base::Wrap(err, "failed to dispatch event");
      }
      // The token moves forward only after its bundle was dispatched, so a checkpoint does not
      // skip an event that was never handled. The bytes are copied because the bundle goes away
      // with the run.
      auto bytes = b.ResumeToken.bytes();
      main_.lastResumeToken.assign(bytes.begin(), bytes.end());
    }
    return nullptr;
  };
  auto on_checkpoint = [&]() -> base::Error {
    if (!main_.lastResumeToken.empty()) {
      if (base::Error err = doCheckpoint(ctx, main_.lastResumeToken, "periodic checkpoint")) {
        return base::Wrap(err, "failed to do a periodic checkpoint");
      }
      return nullptr;
    }
    // Nothing was dispatched yet, so there is no position to save. The timer fires once per Reset
    // and has to be set again for the next interval.
    main_.periodicCheckpointTimer->Reset(interval);
    shared_->l.Debug()
        .Str("resetInterval", base::FormatDuration(interval))
        .Msg("Would do checkpoint, but we have no resume token, so skipping.");
    return nullptr;
  };

  std::array<int, 5> order = {0, 1, 2, 3, 4};
  for (;;) {
    // A fixed order would let a busy source starve those after it: with bundles arriving
    // constantly, the checkpoint and progress timers would not get a turn.
    std::shuffle(order.begin(), order.end(), loop_rng);
    bool handled = false;
    for (int which : order) {
      switch (which) {
        case 0:
          // Cancellation takes its turn like the other sources, so an item shuffled ahead of it
          // may still be handled first.
          if (ctx.Done()) return quarrogo::ctxutil::Err(ctx);
          break;
        case 1: {
          auto got = exits.TryRecv();
          // The outer value says whether the queue had an answer, the inner one whether it was an
          // event. A closed exit queue does not count as handled, so the loop does not spin on it
          // here.
          if (got.has_value() && *got) {
            if (base::Error err = on_exit(**got)) return err;
            handled = true;
          }
          break;
        }
        case 2: {
          auto got = bundles.TryRecv();
          if (got.has_value()) {
            bool done = false;
            base::Error err = on_bundles(std::move(*got), &done);
            // The finish loop may end without an error, so the error alone cannot say whether to
            // return; done does.
            if (done || err) return err;
            handled = true;
          }
          break;
        }
        case 3:
          if (main_.periodicCheckpointTimer->TakeFired()) {
            if (base::Error err = on_checkpoint()) return err;
            handled = true;
          }
          break;
        case 4:
          if (main_.progress.timer->TakeFired()) {
            main_.progress.UpdateStats(ctx, *this);
            handled = true;
          }
          break;
      }
      if (handled) break;
    }
    if (handled) continue;

    // Nothing is ready: wait for a queue, a timer or the end of the context.
    auto [wait_ctx, cancel] = base::WithCancel(ctx);
    // Arm gives the waker this round's cancel, so a timer that fires during the wait ends it. If
    // Arm refuses, the sources are polled again without blocking.
    if (!main_.waker->Arm(cancel)) {
      cancel();
      continue;
    }
    auto got = base::SelectRecv(wait_ctx, exits, bundles);
    // Disarmed before the cancel goes out of use, as it belongs to this round alone.
    main_.waker->Disarm();
    cancel();
    // The wait was cut short by a timer or by the end of ctx; the next pass over the sources finds
    // out which.
    if (!got) continue;
    if (got->index == 0) {
      if (got->first) {
        if (base::Error err = on_exit(*got->first)) return err;
      }
    } else {
      bool done = false;
      base::Error err = on_bundles(std::move(got->second), &done);
      if (done || err) return err;
    }
  }
}

// --- Reads at finish --------------------------------------------------------------------------

base::Error ClusterAuditor::ForEachController(const forEachFunc& fn) {
  // Visits the controllers of collections that are neither dropped nor ignored. The first error
  // from fn ends the walk and is returned.
  for (auto& [uuid, ctrl] : main_.controllers) {
    auto [rec, ok] = shared_->collState->Load(uuid);
    if (!ok) {
      (void)invariantFailure(base::Sprintf(
          "we have a controller for collection UUID %#q but there is no collection state for "
          "this UUID!",
          uuid.String()));
      continue;
    }
    if (rec.Phase == phase::Dropped || rec.Phase == phase::Ignored) continue;
    if (base::Error err = fn(rec.Namespace, rec.Phase, *ctrl)) return err;
  }
  return nullptr;
}

// Maps "db.coll" to a collection UUID, once. Later changes to the collection state are not picked
// up, so it must not be called before the collections are final.
void ClusterAuditor::buildFinishUUIDMap() {
  if (main_.finishUUIDMap) return;
  std::map<std::string, quarrogo::uuid::UUID> m;
  // A live collection wins over an ignored one of the same name: an ignored state walked later
  // must not hide the live collection, whose checksums would then never be compared.
  std::set<std::string> live;
  shared_->collState->Iter(
      [&](const quarrogo::uuid::UUID& uuid, const collectionstate::Collection&) {
        auto [rec, ok] = shared_->collState->Load(uuid);
        if (!ok) return true;
        // Left out entirely, so that a dropped collection cannot take the name of one recreated
        // under a new UUID.
        if (rec.Phase == phase::Dropped) {
          std::string lower = rec.Phase.Text();
          std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
          const shared::ns::UUIDNamespaceLogObject obj(rec.Namespace);
          auto line = shared_->l.Trace();
          line.CoreEvent().Object("collectionOptions", obj);
          line.Msg(base::Sprintf("Collection was %s; ignoring for finishUUIDMap.", lower));
          return true;
        }
        const std::string key = base::Sprintf("%s.%s", rec.Namespace.DB, rec.Namespace.Coll);
        const bool is_live = rec.Phase != phase::Ignored;
        // If "db.c" is ignored under one UUID and live under another, the live one ends up in the
        // map in either order: it overwrites an ignored entry, and an ignored one met later is
        // skipped here.
        if (!is_live && live.contains(key)) return true;
        m[key] = uuid;
        if (is_live) live.insert(key);
        return true;
      });
  main_.finishUUIDMap = std::move(m);
}

// The pointer belongs to the controller and is valid as long as that controller exists. An unknown
// name, a dropped or ignored collection and a missing controller all give {nullptr, false}.
std::pair<aggregator::HashAggregator*, bool> ClusterAuditor::HashAggregatorForCollection(
    const shared::ns::Namespace& ns) {
  buildFinishUUIDMap();
  auto it = main_.finishUUIDMap->find(base::Sprintf("%s.%s", ns.DB, ns.Coll));
  if (it == main_.finishUUIDMap->end()) return {nullptr, false};
  auto [rec, ok] = shared_->collState->Load(it->second);
  if (!ok) {
    (void)invariantFailure(base::Sprintf(
        "we have a collection UUID %#q in our finishUUIDMap but there is no collection state for "
        "this UUID!",
        it->second.String()));
    return {nullptr, false};
  }
  if (rec.Phase == phase::Dropped || rec.Phase == phase::Ignored) return {nullptr, false};
  auto c = main_.controllers.find(it->second);
  if (c == main_.controllers.end()) return {nullptr, false};
  return {&c->second->Aggregator(), true};
}

// Takes the name as "db.coll" text. Ignored collections get an answer here, which is why the map
// keeps them although HashAggregatorForCollection turns them away.
std::vector<ignorechecker::ReasonType> ClusterAuditor::SkipReasonsForColl(const std::string& ns) {
  buildFinishUUIDMap();
  auto it = main_.finishUUIDMap->find(ns);
  if (it == main_.finishUUIDMap->end()) return {};
  auto [rec, ok] = shared_->collState->Load(it->second);
  if (!ok) {
    (void)invariantFailure(base::Sprintf(
        "we have a collection UUID %#q in our finishUUIDMap but there is no collection state for "
        "this UUID!",
        it->second.String()));
    return {};
  }
  return rec.SkipReasons;
}

// Counts by reason, so a collection that is both capped and collated adds one to each of those
// counters. Before there is any collection state, all counters are 0.
SkippedCollStats ClusterAuditor::SkippedCollections() const {
  SkippedCollStats out;
  if (!shared_->collState) return out;
  shared_->collState->Iter(
      [&](const quarrogo::uuid::UUID&, const collectionstate::Collection& rec) {
        for (const auto& r : rec.SkipReasons) {
          if (r == ignorechecker::TTLIndexType || r == ignorechecker::TTLCollectionType) {
            ++out.NumTTLColls;
          } else if (r == ignorechecker::CappedCollectionType) {
            ++out.NumCappedColls;
          } else if (r == ignorechecker::NonSimpleCollationType) {
            ++out.NumCollatedColls;
          }
        }
        return true;
      });
  return out;
}

// Sums over every controller without looking at the phase, unlike ForEachController.
uint64_t ClusterAuditor::DocumentCount() const {
  uint64_t n = 0;
  for (const auto& [uuid, ctrl] : main_.controllers) {
    n += static_cast<uint64_t>(ctrl->Aggregator().DocumentCount());
  }
  return n;
}

void ClusterAuditor::ForcePhase(const phase::Verifier& p) {
  base::MutexLock lock(shared_->mu);
  shared_->forcedPhase = p;
}

// Gives an empty string while no phase has been cached.
std::string ClusterAuditor::CachedPhaseForMetrics() const {
  base::MutexLock lock(shared_->mu);
  return shared_->cachedPhase.value_or("");
}

collectionstate::ReadOnlyState ClusterAuditor::ReadOnlyCollectionState() const {
  if (!shared_->collState) return {};
  return shared_->collState->AsReadOnly();
}

}  // namespace verifier::auditor
