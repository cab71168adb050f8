// Initial-hashing scheduling (queue, limit, attempts, controller creation and re-creation), the
// wait for all initial scans, the finish loop, and the finish protocol.

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "eventlog/array.h"
#include "quarro-go/ctxutil/ctxutil.h"
#include "verifier/auditor/auditor.h"

namespace verifier::auditor {

namespace {

class hasherKeyObject final : public eventlog::LogObjectMarshaler {
 public:
  explicit hasherKeyObject(initialHasherKey k) : k_(k) {}
  void MarshalEventObject(eventlog::Event& e) const override {
    e.Str("collectionUUID", k_.collUUID.String());
    e.Int64("controllerID", k_.controllerID.Value());
  }

 private:
  initialHasherKey k_;
};

class hasherKeysArray final : public eventlog::LogArrayMarshaler {
 public:
  explicit hasherKeysArray(std::vector<initialHasherKey> keys) : keys_(std::move(keys)) {}
  void MarshalEventArray(eventlog::Array& a) const override {
    for (const auto& k : keys_) a.Object(hasherKeyObject(k));
  }

 private:
  std::vector<initialHasherKey> keys_;
};

class uuidsArray final : public eventlog::LogArrayMarshaler {
 public:
  explicit uuidsArray(std::vector<std::string> uuids) : uuids_(std::move(uuids)) {}
  void MarshalEventArray(eventlog::Array& a) const override {
    for (const auto& u : uuids_) a.Str(u);
  }

 private:
  std::vector<std::string> uuids_;
};

}  // namespace

// The keys sorted by the UUIDs' canonical texts, then by controller ID.
void logInitialHasherKeys(eventlog::Event& e, std::string_view field,
                          std::vector<initialHasherKey> keys) {
  // Comparing the text form gives the same set of hashers the same order in the log, whatever
  // order the caller's container had.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const initialHasherKey& a, const initialHasherKey& b) {
                     const std::string sa = a.collUUID.String();
                     const std::string sb = b.collUUID.String();
                     if (sa != sb) return sa < sb;
                     return a.controllerID < b.controllerID;
                   });
  e.Array(field, hasherKeysArray(std::move(keys)));
}

// Fills free initial hasher slots from the queue. With a limit of 4, 3 active hashers and 2 queued
// collections, it starts one and leaves the other for a later call. A waiting collection starts
// only through such a call, so code that frees a slot or queues a UUID has to make one, as
// handleHasherExitedEvent and enqueueAndMaybeStartInitialHashing do.
base::Error ClusterAuditor::maybeStartInitialHashing(const vcontext::Context& ctx) {
  const size_t limit = static_cast<size_t>(shared_->settings.MaxNumInitialHashers);
  while (!main_.initialHashingQueue.empty() && main_.activeInitialHashers.size() < limit) {
    // Copied, since erasing the queue entry would invalidate a reference to it.
    const quarrogo::uuid::UUID uuid = *main_.initialHashingQueue.begin();
    main_.initialHashingQueue.erase(main_.initialHashingQueue.begin());
    auto [rec, ok] = shared_->collState->Load(uuid);
    if (!ok) {
      return invariantFailure(base::Sprintf(
          "found a collection UUID (%s) in the initialHashingQueue for which we have no "
          "collection state!",
          uuid.String()));
    }
    const shared::ns::UUIDNamespaceLogObject ns_fields(rec.Namespace);
    // A collection can reach this point dropped or ignored. Skipping it takes no slot, so the loop
    // goes on to the next entry.
    if (rec.Phase == phase::Dropped || rec.Phase == phase::Ignored) {
      auto line = shared_->l.Debug();
      line.EmbedObject(ns_fields);
      line.Msg(base::Sprintf("Not starting hashing for %s collection.", rec.Phase.Text()));
      continue;
    }
    // Reaching the maximum returns an error instead of skipping the collection, and
    // runUntilInitialHashingFinished passes it on, which ends the wait for all the others too.
    // With a maximum of 3, counts 0 to 2 would still start and 3 would not.
    if (rec.HashingAttemptsCount >= CollectionHashingAttemptsMax) {
      auto line = shared_->l.Info();
      line.EmbedObject(ns_fields);
      line.Msg(base::Sprintf("Reached %v hashing attempt(s) for the collection.",
                             rec.HashingAttemptsCount));
      return base::Error(
          std::make_shared<maxHashingAttemptsReachedError>(rec.HashingAttemptsCount));
    }
    if (base::Error err = startHashingForColl(ctx, rec)) return err;
  }
  return nullptr;
}

// Used for a first start, with no checksum document, and for re-creation, with one. Controllers
// share one exit channel, which runUntilInitialHashingFinished reads, and get a plain pointer to
// the error group, which main_ keeps owning.
std::unique_ptr<hashcontrol::Controller> ClusterAuditor::makeController(
    const quarrogo::option::Option<persistence::CollectionChecksumDoc>& checksum,
    const collectionstate::Collection& rec) {
  return hashcontrol::New({
      .Logger = shared_->l,
      .Namespace = rec.Namespace,
      .WatcherClient = shared_->wclient,
      .PersistenceClient = shared_->pclient,
      .Settings = shared_->settings,
      .BatchLimiter = main_.batchLimiter,
      .HasherExitCh = main_.initialHasherExited,
      .ShardKey = rec.ShardKey,
      .AttemptsCount = static_cast<int>(rec.HashingAttemptsCount),
      .CollectionChecksumDocOpt = checksum,
      .Errgroup = main_.eg.get(),
  });
}

// The order matters. The hashing collection is created and the state updated while the controller
// is still local, so an error in either destroys it and leaves no active key or map entry behind.
// Components start last, so that an exit they report finds both the key and the controller
// registered.
base::Error ClusterAuditor::startHashingForColl(const vcontext::Context& ctx,
                                                const collectionstate::Collection& rec) {
  const shared::ns::UUIDNamespaceLogObject ns_fields(rec.Namespace);
  {
    auto line = shared_->l.Debug();
    line.EmbedObject(ns_fields);
    line.Msg("Creating hash controller for this collection.");
  }
  std::unique_ptr<hashcontrol::Controller> c = makeController({}, rec);
  if (base::Error err = c->DocHashCollection.Create(ctx)) return err;
  auto [updated, err] = shared_->collState->HandleStartHashing(ctx, rec.UUID());
  if (err) return err;
  main_.activeInitialHashers.insert({rec.UUID(), c->ControllerID});
  hashcontrol::Controller& ref = *c;
  main_.controllers[rec.UUID()] = std::move(c);
  ref.StartComponents(ctx, shared_->lastOpService->LastOpTime().OrZero());
  return nullptr;
}

// Rebuilds the controller of a collection that is past its initial scan. It adds no active hasher
// key, so the wait for initial scans does not count it, and it starts no components. Any other
// phase is reported as an invariant failure and leaves the map as it was.
void ClusterAuditor::recreateControllerForColl(const collectionstate::Collection& rec,
                                               const persistence::CollectionChecksumDoc& checksum) {
  if (rec.Phase != phase::StreamHashing) {
    (void)invariantFailure(
        base::Sprintf("invalid phase for recreateControllerForColl: %s", rec.Phase.Text()));
    return;
  }
  const shared::ns::UUIDNamespaceLogObject ns_fields(rec.Namespace);
  {
    auto line = shared_->l.Debug();
    line.EmbedObject(ns_fields);
    line.Msg("Recreating hash controller for this collection.");
  }
  main_.controllers[rec.UUID()] = makeController(quarrogo::option::Some(checksum), rec);
}

// Queued collections count as well as running ones: 4 active and 10 queued give 14.
size_t ClusterAuditor::remainingInitialHashers() const {
  return main_.activeInitialHashers.size() + main_.initialHashingQueue.size();
}

// This routine waits for both exit events and the statistics timer, but a blocked receive can only
// be ended through its context. The waker is therefore armed with that context's cancel, so that
// it can break off the receive and let the loop look at the timer again. The outer loop recounts
// the remaining hashers after each tick or event.
base::Error ClusterAuditor::runUntilInitialHashingFinished(const vcontext::Context& ctx) {
  auto& exits = *main_.initialHasherExited;
  while (remainingInitialHashers() > 0) {
    {
      std::vector<initialHasherKey> keys(main_.activeInitialHashers.begin(),
                                         main_.activeInitialHashers.end());
      std::vector<std::string> queued;
      for (const auto& u : main_.initialHashingQueue) queued.push_back(u.String());
      auto line = shared_->l.Debug();
      logInitialHasherKeys(line.CoreEvent(), "running", std::move(keys));
      line.CoreEvent().Array("queuedCollectionUUIDs", uuidsArray(std::move(queued)));
      line.Msg(
          base::Sprintf("Waiting for %d initial hashers to finish.", remainingInitialHashers()));
    }
    for (;;) {
      // The timer is checked before the channel, so a steady flow of exit events cannot hold back
      // the statistics.
      if (main_.progress.timer && main_.progress.timer->TakeFired()) {
        main_.progress.UpdateStats(ctx, *this);
        break;
      }
      // An event already waiting is taken before the ctx check below, so it is handled even if ctx
      // has just ended.
      auto got = exits.TryRecv();
      if (got.has_value() && *got) {
        const auto ev = **got;
        if (base::Error err = handleHasherExitedEvent(ctx, ev)) {
          return base::Wrap(err, base::Sprintf("failed to handle hasher exited event for %s "
                                               "collection",
                                               ev.CollUUID.String()));
        }
        break;
      }
      if (ctx.Done()) return quarrogo::ctxutil::Err(ctx);
      auto [wait_ctx, cancel] = base::WithCancel(ctx);
      // If Arm refuses, the blocking wait is not entered, and another pass checks the timer, the
      // channel and ctx afresh.
      if (!main_.waker->Arm(cancel)) {
        cancel();
        continue;
      }
      auto waited = exits.Recv(wait_ctx);
      // Disarmed first, so that the waker no longer holds the cancel of a wait that is over. A
      // receive that brought no event leads to another pass, which finds out whether the timer or
      // ctx is the cause.
      main_.waker->Disarm();
      cancel();
      if (waited && *waited) {
        const auto ev = **waited;
        if (base::Error err = handleHasherExitedEvent(ctx, ev)) {
          return base::Wrap(err, base::Sprintf("failed to handle hasher exited event for %s "
                                               "collection",
                                               ev.CollUUID.String()));
        }
        break;
      }
    }
  }
  shared_->l.Debug().Msg("Initial hashing for all collections is done.");
  return nullptr;
}

// The checkpoint comes after the finishing threads have joined, so it is taken with FinishHashing
// done for each controller. The group's result is collected last and becomes the result of the
// loop.
base::Error ClusterAuditor::doFinishLoop(const vcontext::Context& ctx) {
  if (base::Error err = runUntilInitialHashingFinished(ctx)) return err;
  {
    std::vector<std::jthread> finishing;
    finishing.reserve(main_.controllers.size());
    for (auto& [uuid, ctrl] : main_.controllers) {
      // Each thread captures its own copy of the pointer. This block does not change the map, so
      // the controllers stay alive until the threads have joined.
      hashcontrol::Controller* c = ctrl.get();
      finishing.emplace_back([c] { c->FinishHashing(); });
    }
    if (shared_->lastOpService) shared_->lastOpService->Shutdown();
    if (main_.balanceChecker) main_.balanceChecker->CloseDone();
    // The threads join here.
  }
  // Before any bundle (a finish within the reader's first no-op interval) there is no token to
  // store; a checkpoint would stop the process on its empty-token check.
  if (main_.lastResumeToken.empty() && shared_->settings.EnablePersistence) {
    shared_->l.Debug()
        .Str("checkpointReason", "finishing hashing")
        .Msg("Would do checkpoint, but we have no resume token, so skipping.");
  } else if (base::Error err = doCheckpoint(ctx, main_.lastResumeToken, "finishing hashing")) {
    return err;
  }
  // Once ctx has ended the server requests for the estimates could not succeed, so the last known
  // counts stay.
  if (!ctx.Done()) {
    updateEstimatedDocCounts(ctx);
    updateHashedDocCounts();
  }
  return main_.eg->Wait();
}

// Blocks until the run loop is over and returns its error. The first call hands ts to the reader
// and then persists it. When a finish time is already set after a restart during commit, the call
// does neither and just waits.
base::Error ClusterAuditor::FinishHashing(const base::Context& ctx, quarro::bson::Timestamp ts) {
  if (!shared_->hasStreamReader) return base::New("FinishHashing called before Run");
  std::optional<quarro::bson::Timestamp> old;
  {
    // The old value is read and replaced under one lock, so of two concurrent first calls only one
    // sees no earlier time and goes on to finish the reader.
    base::MutexLock lock(shared_->mu);
    old = shared_->finishAtTs;
    shared_->finishAtTs = ts;
  }
  if (old && !shared_->restartedDuringCommit) {
    return base::New(base::Sprintf(
        "FinishHashing called more than once: oldTime={T:%d I:%d}, newTime={T:%d I:%d}", old->T,
        old->I, ts.T, ts.I));
  }
  if (!old) {
    shared_->streamReader->Finish(ts);
    if (base::Error err = shared_->pclient->UpdateFinishAtTs(vcontext::Wrap(ctx), ts)) return err;
  }
  if (base::Error err = shared_->runLoopFinished.Wait(ctx)) {
    return base::Wrap(err, "failed to await auditor completion");
  }
  base::MutexLock lock(shared_->mu);
  return shared_->err;
}

base::Error ClusterAuditor::ErrorOnChangeEventsAfterClusterTime(const vcontext::Context& ctx,
                                                                quarrogo::errgroup::Group& group,
                                                                quarro::bson::Timestamp ts) {
  // Adapts the collection state to what the guard reads; a UUID without a state gives the empty
  // view and not an error.
  struct StatesView final : readerapi::CollectionStates {
    std::shared_ptr<collectionstate::State> s;
    readerapi::CollectionStateView Load(const quarrogo::uuid::UUID& uuid) const override {
      auto [rec, ok] = s->Load(uuid);
      if (!ok) return {};
      return {rec.Phase.Text(), rec.SkipReasonStrings()};
    }
  };
  // The reader's guard reads the view while it runs in group: it must outlive this call.
  auto view = std::make_shared<StatesView>();
  view->s = shared_->collState;
  guardViews_.push_back(view);
  return shared_->streamReader->ErrorOnChangeEventsAfterClusterTime(ctx, group, ts, *view);
}

}  // namespace verifier::auditor
