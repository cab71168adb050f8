// Moves of one collection between its phases, with the controllers, the initial-hashing queue,
// the active initial hashers and the persisted hashing data kept in step; and the handling of an
// initial hasher's exit.

#include "base/format.h"
#include "verifier/auditor/auditor.h"

namespace verifier::auditor {

namespace {
std::vector<std::string> ReasonTexts(const std::vector<ignorechecker::ReasonType>& reasons) {
  std::vector<std::string> out;
  out.reserve(reasons.size());
  for (const auto& r : reasons) out.push_back(r.String());
  return out;
}
}  // namespace

// Phase moves made in this file go through here. A move that the current phase forbids is logged
// and returns no error, so callers carry on and must cope with an unchanged phase. For example,
// requeueing a dropped collection still queues its UUID, and maybeStartInitialHashing discards it
// there when it sees the phase.
base::Error ClusterAuditor::updatePhaseForCollection(const vcontext::Context& ctx,
                                                     const phase::Collection& to,
                                                     std::vector<ignorechecker::ReasonType> reasons,
                                                     const quarrogo::uuid::UUID& uuid) {
  auto [rec, ok] = shared_->collState->Load(uuid);
  if (!ok) {
    return invariantFailure(
        base::Sprintf("error loading collection state for UUID %s", uuid.String()));
  }
  // Dropped is final: even a second move to Dropped ends here and writes nothing.
  if (rec.Phase == phase::Dropped) {
    shared_->l.Debug()
        .Str("collectionUUID", uuid.String())
        .Msg(base::Sprintf("Collection has been dropped so it will not proceed to %s.", to.Text()));
    return nullptr;
  }
  // Ignored can only be left for Dropped. A repeated move to Ignored also stops here, so the skip
  // reasons recorded first are kept.
  if (rec.Phase == phase::Ignored && to != phase::Dropped) {
    const auto texts = ReasonTexts(rec.SkipReasons);
    shared_->l.Debug()
        .Str("collectionUUID", uuid.String())
        .Strs("skipReasons", texts)
        .Msg(base::Sprintf("Collection has been ignored so it will not proceed to %s.", to.Text()));
    return nullptr;
  }
  shared_->l.Debug()
      .Str("collectionUUID", uuid.String())
      .Str("oldPhase", rec.Phase.Text())
      .Str("newPhase", to.Text())
      .Msg("Updating phase for collection.");
  auto [updated, err] =
      shared_->collState->UpdatePhaseForCollection(ctx, uuid, to, std::move(reasons));
  if (err) {
    return base::Wrap(err, base::Sprintf("could not update state for collection (%s) to %s",
                                         uuid.String(), to.Text()));
  }
  return nullptr;
}

// The recorded phase changes only after the controller has switched over and its aggregator has
// been checkpointed, so an error in either step leaves the old phase in the state. A failpoint
// error, in contrast, is returned with the phase already moved.
base::Error ClusterAuditor::moveCollectionToStreamHashing(const vcontext::Context& ctx,
                                                          const quarrogo::uuid::UUID& uuid) {
  auto it = main_.controllers.find(uuid);
  if (it == main_.controllers.end()) {
    return invariantFailure(
        base::Sprintf("no controller to move to stream hashing for collection %s", uuid.String()));
  }
  hashcontrol::Controller& c = *it->second;
  if (base::Error err = c.StartStreamHashing(ctx)) return err;
  if (base::Error err = c.Aggregator().DoCheckpoint(ctx)) return err;
  if (base::Error err = updatePhaseForCollection(ctx, phase::StreamHashing, {}, uuid)) return err;
  return ctx.Failpoints()->TriggerFailpoint(ctx, "AfterMoveCollectionToStreamHashing");
}

// Resets the phase and takes the controller out of service. The result is the hashing collection
// the controller used, which the caller has to delete, or nothing when the UUID had no controller.
// If the phase update fails, the controller stays registered and is not shut down.
std::pair<std::optional<persistence::DocHashCollection>, base::Error>
ClusterAuditor::shutdownController(const vcontext::Context& ctx, const std::string& reason,
                                   const quarrogo::uuid::UUID& uuid) {
  if (base::Error err = updatePhaseForCollection(ctx, phase::NotStarted, {}, uuid)) {
    return {std::nullopt, err};
  }
  auto it = main_.controllers.find(uuid);
  if (it == main_.controllers.end()) return {std::nullopt, nullptr};
  // Ownership moves here before the map entry is erased, so the controller outlives the entry and
  // its ControllerID can still form the key erased below.
  std::unique_ptr<hashcontrol::Controller> c = std::move(it->second);
  main_.controllers.erase(it);
  c->Shutdown(reason);
  main_.activeInitialHashers.erase({uuid, c->ControllerID});
  return {c->DocHashCollection, nullptr};
}

// The old checksum data is deleted before the UUID is queued, because the new attempt may start
// within this same call and creates its own hashing collection. If the deletion fails, the
// controller is already gone and the collection is not queued.
base::Error ClusterAuditor::requeueCollectionForInitialHashing(const vcontext::Context& ctx,
                                                               const std::string& reason,
                                                               const quarrogo::uuid::UUID& uuid) {
  shared_->l.Debug()
      .Str("collectionUUID", uuid.String())
      .Msg(base::Sprintf("Requeuing collection for initial hashing because %s.", reason));
  auto [coll, err] = shutdownController(ctx, reason, uuid);
  if (err) return err;
  if (coll) {
    if (base::Error derr = shared_->pclient->DeleteChecksumData(ctx, *coll)) {
      return base::Wrap(derr, base::Sprintf("failed to delete hashing data for requeue of "
                                            "collection %s",
                                            uuid.String()));
    }
  }
  return enqueueAndMaybeStartInitialHashing(ctx, uuid);
}

base::Error ClusterAuditor::enqueueAndMaybeStartInitialHashing(const vcontext::Context& ctx,
                                                               const quarrogo::uuid::UUID& uuid) {
  main_.initialHashingQueue.insert(uuid);
  return maybeStartInitialHashing(ctx);
}

base::Error ClusterAuditor::dropOrIgnoreCollection(const vcontext::Context& ctx,
                                                   std::vector<ignorechecker::ReasonType> reasons,
                                                   const quarrogo::uuid::UUID& uuid) {
  // An empty list means drop, any other means ignore. This is decided before reasons is moved
  // from, since the list cannot tell the two cases apart afterwards.
  const bool dropping = reasons.empty();
  if (base::Error err = updatePhaseForCollection(ctx, dropping ? phase::Dropped : phase::Ignored,
                                                 std::move(reasons), uuid)) {
    return err;
  }
  main_.initialHashingQueue.erase(uuid);
  auto it = main_.controllers.find(uuid);
  // A collection without a controller holds no initial hasher slot, so there is no data to delete
  // and no slot to refill.
  if (it == main_.controllers.end()) return nullptr;
  hashcontrol::Controller& c = *it->second;
  main_.activeInitialHashers.erase({uuid, c.ControllerID});
  if (dropping) {
    c.Drop();
  } else {
    c.IgnoreCollection();
  }
  // The object itself does not move, so c stays valid, and owned keeps it alive until its checksum
  // data has been deleted.
  std::unique_ptr<hashcontrol::Controller> owned = std::move(it->second);
  main_.controllers.erase(it);
  if (base::Error err = shared_->pclient->DeleteChecksumData(ctx, owned->DocHashCollection)) {
    return err;
  }
  if (dropping) {
    if (base::Error err = ctx.Failpoints()->TriggerFailpoint(ctx, "AfterCollectionDropped")) {
      return err;
    }
  }
  return maybeStartInitialHashing(ctx);
}

base::Error ClusterAuditor::handleHasherExitedEvent(const vcontext::Context& ctx,
                                                    const hashcontrol::HasherExitedEvent& ev) {
  {
    auto line = shared_->l.Debug();
    line.CoreEvent().EmbedObject(&ev);
    line.Msg("Got a hasher exited event for the collection's initial hasher.");
  }
  // The key holds both the UUID and the controller ID, so a late event from a replaced controller
  // removes only its own entry and not its successor's.
  main_.activeInitialHashers.erase({ev.CollUUID, ev.ControllerID});
  auto it = main_.controllers.find(ev.CollUUID);
  if (it == main_.controllers.end()) return nullptr;
  // After a requeue the collection has a new controller with another ID. An exit reported by the
  // old one must not move or requeue the new attempt.
  if (it->second->ControllerID != ev.ControllerID) {
    auto line = shared_->l.Debug();
    line.CoreEvent().EmbedObject(&ev);
    line.Msg(base::Sprintf(
        "Ignoring an %s event for the collection's initial hasher from a different controller.",
        hashcontrol::String(ev.ExitCode)));
    return nullptr;
  }
  auto [rec, ok] = shared_->collState->Load(ev.CollUUID);
  if (!ok) {
    return invariantFailure(
        base::Sprintf("error loading collection state for UUID %s", ev.CollUUID.String()));
  }
  // The phase may have changed while the hasher ran. A success or a retry then has no effect on
  // the collection, but the slot is still refilled below.
  const bool gone = rec.Phase == phase::Dropped || rec.Phase == phase::Ignored;
  switch (ev.ExitCode) {
    case hashcontrol::HasherExitCode::ExitSuccess:
      if (gone) {
        shared_->l.Debug().Msg(base::Sprintf(
            "Not moving collection to stream hashing in response to hasher exited event because "
            "its phase is %#q.",
            rec.Phase.Text()));
      } else if (base::Error err = moveCollectionToStreamHashing(ctx, ev.CollUUID)) {
        return err;
      }
      break;
    case hashcontrol::HasherExitCode::ExitWithRetry:
      if (gone) {
        shared_->l.Debug().Msg(base::Sprintf(
            "Not restarting hashing in response to hasher exited event because its phase is %#q.",
            rec.Phase.Text()));
      } else if (base::Error err = requeueCollectionForInitialHashing(
                     ctx, "initial hasher exited with ExitWithRetry", ev.CollUUID)) {
        return err;
      }
      break;
    // A cancelled hasher changes no phase; only its slot is given back.
    case hashcontrol::HasherExitCode::ExitFromCancel:
      break;
    default:
      return invariantFailure("unknown exit type");
  }
  return maybeStartInitialHashing(ctx);
}

}  // namespace verifier::auditor
