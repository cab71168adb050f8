// The auditor's change events: each bundle's CRUD events go to the stream hashers of their
// collections, its DDL events change the collections' states, controllers and persisted records;
// and the guard that rejects changes of the metadata database before a mismatch analysis.

#include <utility>

#include "base/format.h"
#include "internal/tandry/tdotel/attributes.h"
#include "quarro-driver/bsoncore/document.h"
#include "quarro-go/quarroext/balancer.h"
#include "shared/appendoplognote/appendoplognote.h"
#include "shared/collectionnames/collectionnames.h"
#include "verifier/auditor/auditor.h"
#include "verifier/persistence/db_client.h"
#include "verifier/retryer/retryer.h"

namespace verifier::auditor {

namespace {

namespace bc = quarro::bsoncore;
using csevents::DDLType;

// Keeps the order of the reasons; the result feeds the log field in handleDDLEvent.
std::vector<std::string> reasonTexts(const std::vector<ignorechecker::ReasonType>& reasons) {
  std::vector<std::string> out;
  out.reserve(reasons.size());
  for (const auto& r : reasons) out.push_back(r.String());
  return out;
}

// Reads capped, collation and expireAfterSeconds into the spec and passes over other keys. An
// error can leave the spec partly filled, so newCreateSpec discards it in that case.
base::Error decodeCreateOptions(const quarro::bson::Raw& desc, createSpec& spec) {
  // A description-less create (none is sent today) reads as one without options.
  if (desc.empty()) return nullptr;
  const bc::Document doc(desc.bytes());
  // The bytes are checked as a whole before the elements are walked, so a malformed description is
  // reported before any option is taken from it.
  if (base::Error err = doc.Validate()) return err;
  auto elems = doc.Elements();
  if (!elems) return elems.error();
  for (const bc::Element& e : *elems) {
    const std::string key = e.Key();
    const bc::Value v = e.Value();
    // Built anew for each element, because it captures that element's key and value by reference.
    auto wrong = [&] { return base::Errorf("%s has BSON type %s", key, bc::String(v.type)); };
    if (key == "capped") {
      auto b = v.BooleanOK();
      if (!b) return wrong();
      spec.capped = *b;
    } else if (key == "collation") {
      auto d = v.DocumentOK();
      if (!d) return wrong();
      const bc::Value loc = d->Lookup("locale");
      // The zero type marks an absent key. A collation without a locale is accepted and leaves
      // spec.locale unset, and `continue` moves on to the next option.
      if (loc.type == bc::Type{}) continue;
      auto s = loc.StringValueOK();
      if (!s) return base::Errorf("collation.locale has BSON type %s", bc::String(loc.type));
      // An empty locale is treated like a missing one, so spec.locale never holds an empty string
      // from here.
      if (!s->empty()) spec.locale = quarrogo::option::Some(*s);
    } else if (key == "expireAfterSeconds") {
      auto n = initializer::Int32Of(key, v);
      if (!n) return n.error();
      spec.expireAfterSeconds = quarrogo::option::Some(*n);
    }
  }
  return nullptr;
}

}  // namespace

// Joins the two names with a dot: db "shop" and name "orders" give "shop.orders".
std::string createSpec::Namespace() const { return base::Sprintf("%s.%s", db, name); }

// Takes the identity from the event and the options from its description. An unreadable option
// fails the create event instead of being skipped, since the ignore decision in handleCreateEvent
// rests on this spec.
base::Result<createSpec> newCreateSpec(const csevents::DDLEvent& ev) {
  createSpec spec;
  spec.db = ev.Ns.DB;
  spec.name = ev.Ns.Coll;
  spec.uuid = ev.CollUUID;
  spec.isNonstandard = ev.IsNonstandardCollection();
  if (base::Error err = decodeCreateOptions(ev.OpDesc, spec)) {
    return base::Unexpected(base::Wrap(err, "failed to read create event"));
  }
  return spec;
}

// Handles the events strictly in bundle order, because a create must register its collection
// before that collection's CRUD events arrive; handleCRUDEvent drops events for unknown UUIDs. The
// first error ends the bundle, with the effects of the earlier events kept.
base::Error ClusterAuditor::dispatchEventBundle(const vcontext::Context& ctx,
                                                const csevents::Bundle& bundle) {
  for (const auto& ev : bundle.Events) {
    if (const auto* crud = dynamic_cast<const csevents::CRUDEvent*>(ev.get())) {
      if (base::Error err = handleCRUDEvent(ctx, *crud)) return err;
    } else if (const auto* ddl = dynamic_cast<const csevents::DDLEvent*>(ev.get())) {
      if (base::Error err = handleDDLEvent(ctx, *ddl)) return err;
    } else {
      // A null event also ends up here, since dynamic_cast of a null pointer gives null in both
      // branches. The message then shows <nil> in place of the event's text.
      return base::New(base::Sprintf("got an event that cannot be processed: %s",
                                     ev ? ev->String() : std::string("<nil>")));
    }
  }
  return nullptr;
}

// Uses the collection's state to decide whether the event matters, then passes it to that
// collection's controller. Events that are filtered out count as success, so they don't stop the
// bundle.
base::Error ClusterAuditor::handleCRUDEvent(const vcontext::Context& ctx,
                                            const csevents::CRUDEvent& ev) {
  const std::string uuid = ev.CollUUID.String();
  auto [rec, ok] = shared_->collState->Load(ev.CollUUID);
  if (!ok) {
    auto line = shared_->l.Trace();
    line.CoreEvent().Object("event", ev);
    line.Str("collectionUUID", uuid).Msg("Ignoring CRUD event for unknown collection.");
    return nullptr;
  }
  // Neither phase is verified any more, and documents may still change in an ignored collection,
  // so such events are expected and only traced.
  if (rec.Phase == phase::Dropped || rec.Phase == phase::Ignored) {
    auto line = shared_->l.Trace();
    line.CoreEvent().Object("event", ev);
    line.Str("collectionUUID", uuid)
        .Msg(base::Sprintf("Ignoring CRUD event for collection which is %s.", rec.Phase.Text()));
    return nullptr;
  }
  {
    auto line = shared_->l.Trace();
    line.CoreEvent().Object("event", ev);
    line.Msg("Handling CRUD event.");
  }
  auto it = main_.controllers.find(ev.CollUUID);
  // A known collection can be without a controller here. Its event is then dropped without an
  // error and without being counted in the metric below.
  if (it == main_.controllers.end()) return nullptr;
  if (base::Error err = it->second->HandleCRUDEvent(ctx, ev)) return err;
  // Counted only after the controller has accepted the event, so failed and filtered events are
  // left out. The client type label keeps the auditors' counts apart.
  shared_->metrics.streamHashingCRUDPayloadsDispatchedCount.Add(
      1, tandry::tdotel::WithGlobalAttributes(
             {tandry::metricsdk::String("clientType", main_.clientType.String())}));
  return nullptr;
}

// First filters events that must have no effect, then sends the rest to one handler by type. The
// order of the filters matters: views go first, then unknown, dropped and ignored collections.
base::Error ClusterAuditor::handleDDLEvent(const vcontext::Context& ctx,
                                           const csevents::DDLEvent& ev) {
  // This copy is taken before any handler runs. handleRenameEvent relies on that, as it needs the
  // phase from before the event.
  auto [rec, known] = shared_->collState->Load(ev.CollUUID);
  // Applies to creates too, so a view never gets a record in the collection state.
  if (ev.IsNonstandardCollection()) {
    auto line = shared_->l.Debug();
    line.CoreEvent().Object("event", ev);
    line.Msg("Received a DDL event for a view, so the verifier is ignoring it.");
    return nullptr;
  }
  // A create is the only event that may name an unknown UUID, because it is what makes the record.
  // For a create of a known UUID, handleCreateEvent does its own check.
  if (ev.Type != DDLType::CollectionCreated) {
    const std::string uuid = ev.CollUUID.String();
    if (!known) {
      auto line = shared_->l.Debug();
      line.CoreEvent().Object("event", ev);
      line.Str("collectionUUID", uuid).Msg("Ignoring DDL event for unknown collection.");
      return nullptr;
    }
    // Dropped is a final phase: the store treats a move from dropped to not started as a failed
    // invariant. Late events therefore have to stop here, before a handler such as the
    // shardCollection one could requeue the collection.
    if (rec.Phase == phase::Dropped) {
      auto line = shared_->l.Debug();
      line.CoreEvent().Object("event", ev);
      line.Str("collectionUUID", uuid)
          .Msg("Received an event for a collection that was already dropped.");
      return nullptr;
    }
    // Drops and renames still pass for an ignored collection, so that its record keeps the right
    // phase and name. An index or shardCollection event on it ends here, as there is no hashing to
    // adjust.
    if (rec.Phase == phase::Ignored && ev.Type != DDLType::CollectionDropped &&
        ev.Type != DDLType::CollectionRenamed) {
      const auto texts = reasonTexts(rec.SkipReasons);
      shared_->l.Debug()
          .Str("collectionUUID", uuid)
          .Strs("skipReasons", texts)
          .Msg("Received a DDL event for an ignored collection so this event will be ignored.");
      return nullptr;
    }
  }
  {
    auto line = shared_->l.Debug();
    line.CoreEvent().Object("event", ev);
    line.Msg("Handling DDL event.");
  }
  base::Error err;
  switch (ev.Type) {
    case DDLType::CollectionCreated:
      err = handleCreateEvent(ctx, ev);
      break;
    case DDLType::CollectionDropped:
      err = handleDropEvent(ctx, ev);
      break;
    case DDLType::CollectionModified:
    // Modifications and index creations share a handler, because either can bring an index with an
    // expiry.
    case DDLType::IndexCreated:
      err = handleIndexEvent(ctx, ev);
      break;
    case DDLType::CollectionRenamed:
      err = handleRenameEvent(ctx, ev, rec);
      break;
    case DDLType::ShardCollection:
      err = handleShardCollectionEvent(ctx, ev);
      break;
    default:
      // Returned directly, without the event text that is added to the handlers' errors below.
      return invariantFailure(
          base::Sprintf("unknown DDL event type: %s", csevents::String(ev.Type)));
  }
  // The event's text is added once here for all handlers, so their own messages need not repeat
  // it.
  if (err) return base::Wrap(err, base::Sprintf("failed to handle event (%s)", ev.String()));
  return nullptr;
}

// Records the collection first and queues it for initial hashing only if it is new, not ignored
// and not a temp collection on the destination. The other cases return success early.
base::Error ClusterAuditor::handleCreateEvent(const vcontext::Context& ctx,
                                              const csevents::DDLEvent& ev) {
  auto spec = newCreateSpec(ev);
  if (!spec) return spec.error();
  const ignorechecker::SkipReasons reasons = main_.ignoreChecker->IgnoreCollectionReasons(*spec);
  const shared::ns::UUIDNamespace ns{.DB = ev.Ns.DB, .Coll = ev.Ns.Coll, .UUID = ev.CollUUID};
  if (!reasons.empty()) {
    const shared::ns::UUIDNamespaceLogObject fields(ns);
    auto line = shared_->l.Info();
    line.EmbedObject(fields);
    line.Str("ignoreReason", reasons.String()).Msg("Ignoring namespace from create event.");
  }
  // Stores the new record as ignored when there are reasons and as not started otherwise. For a
  // known UUID it changes and writes nothing, so a create that is seen twice is harmless.
  auto [existed, err] = shared_->collState->HandleCreateCollection(ctx, ns, reasons.Types());
  if (err) {
    return base::Wrap(err, base::Sprintf("could not load or store phase for collection UUID %s, "
                                         "setting the phase to NotStarted",
                                         ev.CollUUID.String()));
  }
  // Must come before the queueing below, or a repeated create would queue the same collection a
  // second time.
  if (existed) {
    shared_->l.Debug()
        .Str("collectionUUID", ev.CollUUID.String())
        .Msg("Saw create event for a collection that is already known. Ignoring this event.");
    return nullptr;
  }
  // The record of the ignored collection is kept even though nothing is queued. Later events find
  // it and are filtered by its phase instead of being taken for an unknown collection.
  if (!reasons.empty()) return nullptr;
  // The record stays at not started with nothing queued. handleRenameEvent recognises exactly that
  // combination, a temp name and the not started phase, and does the queueing then.
  if (IsForDestination() && shared::collectionnames::IsTempCollName(ev.Ns.Coll)) {
    auto line = shared_->l.Debug();
    line.CoreEvent().Object("createEvent", ev);
    line.Msg(
        "Saw create event for a tandry temp collection; delaying initial hashing until it is "
        "renamed.");
    return nullptr;
  }
  shared_->l.Debug()
      .Str("collectionUUID", ev.CollUUID.String())
      .Msg("Saw create event for a new collection. Adding it to the initial hashing queue.");
  // Queued only after the record exists, since starting to hash an unknown UUID is an error in the
  // store.
  if (base::Error qerr = enqueueAndMaybeStartInitialHashing(ctx, ev.CollUUID)) return qerr;
  // Reached only when the collection was queued; the early returns above don't trigger this
  // failpoint.
  return ctx.Failpoints()->TriggerFailpoint(ctx, "AfterCreateCollectionEvent");
}

// Moves the record to the new name, then either queues a temp collection that has got its final
// name or tells an existing controller about the change. `before` is the record as loaded ahead of
// the event.
base::Error ClusterAuditor::handleRenameEvent(const vcontext::Context& ctx,
                                              const csevents::DDLEvent& ev,
                                              const collectionstate::Collection& before) {
  // Checked before the state is touched, so a malformed event changes nothing.
  if (!ev.ToNs) {
    return base::New("rename event without a target namespace");
  }
  // A rename keeps the UUID, so the record stays under the same key even when the database
  // changes.
  const shared::ns::UUIDNamespace to{.DB = ev.ToNs->DB, .Coll = ev.ToNs->Coll, .UUID = ev.CollUUID};
  auto [had_name, err] = shared_->collState->HandleRenameCollection(ctx, ev.CollUUID, to);
  if (err) {
    return base::Wrap(
        err, base::Sprintf("could not update state for collection UUID %s", ev.CollUUID.String()));
  }
  // The record already carries the target names, as happens when the same rename is seen again.
  // Nothing was written, and returning here also avoids queueing the collection twice.
  if (had_name) {
    auto line = shared_->l.Debug();
    line.CoreEvent().Object("event", ev);
    line.Msg(
        "Got a rename event but the collection state already contains the new name, so we will "
        "ignore this event.");
    return nullptr;
  }
  // Tests the old name and the old phase. A temp collection that is ignored, or whose hashing has
  // already begun, isn't queued from here.
  if (shared::collectionnames::IsTempCollName(ev.Ns.Coll) && before.Phase == phase::NotStarted) {
    shared_->l.Debug()
        .Str("collectionUUID", ev.CollUUID.String())
        .Msg(
            "Got a rename event for tandry temp collection to its final name; queuing it for "
            "initial hashing.");
    return enqueueAndMaybeStartInitialHashing(ctx, ev.CollUUID);
  }
  // The controller has to be told separately, as the store's update covers only the record.
  // Without a controller there is nothing more to do.
  if (auto it = main_.controllers.find(ev.CollUUID); it != main_.controllers.end()) {
    it->second->Rename(to);
  }
  return ctx.Failpoints()->TriggerFailpoint(ctx, "AfterRenameCollectionEvent");
}

// Returns null when the balancer is off. The check is left out only when both conditions hold:
// pre-existing data is ignored and this auditor serves the destination.
base::Error ClusterAuditor::maybeErrorIfBalancerIsEnabled(const vcontext::Context& ctx) {
  if (shared_->settings.IgnorePreExistingData && IsForDestination()) return nullptr;
  // Runs under the retryer so that a passing failure of the query doesn't fail the event. Only the
  // error half of the check's result is used.
  base::Error err = retryer::New(shared_->l, shared_->settings)
                        .Run(ctx, "checking shard balancer is disabled",
                             [&](const vcontext::Context& c, retryer::State&) -> base::Error {
                               return quarrogo::quarroext::CheckBalancerModeIsOff(
                                          c, *shared_->wclient.RawClient())
                                   .second;
                             });
  if (err) {
    return base::Wrap(err,
                      "failed to ensure that the cluster's shard balancer is off; shardCollection "
                      "change events are only supported if the cluster's balancer is off");
  }
  return nullptr;
}

// Starts the collection's hashing over under its new shard key. The steps must keep their order:
// check the balancer, store the key, requeue, then start hashing.
base::Error ClusterAuditor::handleShardCollectionEvent(const vcontext::Context& ctx,
                                                       const csevents::DDLEvent& ev) {
  if (!ev.ShardKey) return base::New("shardCollection event without a shard key");
  // Done before any change, so a failure here leaves the record and the queue as they were.
  if (base::Error err = maybeErrorIfBalancerIsEnabled(ctx)) return err;
  {
    auto line = shared_->l.Debug();
    line.CoreEvent().Object("event", ev);
    line.Msg(
        "Restarting the hashing process for this collection because of a shardCollection "
        "event.");
  }
  // Stores the key and sets the attempts back to 0 but keeps the phase, so the requeue below is
  // still needed. An unknown UUID comes back as an error, which is why `ok` isn't consulted.
  auto [ok, err] = shared_->collState->HandleShardCollection(ctx, ev.CollUUID, *ev.ShardKey);
  if (err) return err;
  if (base::Error rerr =
          requeueCollectionForInitialHashing(ctx, "collection was sharded", ev.CollUUID)) {
    return rerr;
  }
  // Requeueing and starting are separate calls here, while a new collection goes through
  // enqueueAndMaybeStartInitialHashing.
  if (base::Error serr = maybeStartInitialHashing(ctx)) return serr;
  return ctx.Failpoints()->TriggerFailpoint(ctx, "AfterShardCollectionEvent");
}

base::Error ClusterAuditor::handleDropEvent(const vcontext::Context& ctx,
                                            const csevents::DDLEvent& ev) {
  {
    auto line = shared_->l.Debug();
    line.CoreEvent().Object("event", ev);
    line.Msg("Dropping collection in response to drop event.");
  }
  // Passes no skip reasons, as the store accepts them only with the ignored phase.
  // handleIndexEvent calls the same function with a reason.
  return dropOrIgnoreCollection(ctx, {}, ev.CollUUID);
}

// Looks only for indexes with an expiry. Depending on the settings, such an index fails the
// verification, makes the collection ignored, or is accepted.
base::Error ClusterAuditor::handleIndexEvent(const vcontext::Context& ctx,
                                             const csevents::DDLEvent& ev) {
  if (!ev.Indexes) return nullptr;
  for (const csevents::IndexOp& op : ev.Indexes->Ops) {
    // Tests whether an expiry is present, not its value, so an expiry of 0 seconds also counts as
    // a TTL index.
    if (!op.ExpireAfterSeconds) continue;
    // Comes before the test of EnableTTLIndexVerification, so with both settings on the event
    // still fails.
    if (shared_->settings.FailOnTTLIndex) {
      return base::New(base::Sprintf(
          "found TTL index (%s) on collection %s after verifier was configured to fail on TTL "
          "indexes",
          op.Name, ev.Ns.Coll));
    }
    if (!shared_->settings.EnableTTLIndexVerification) {
      auto line = shared_->l.Info();
      line.CoreEvent().Object("event", ev);
      line.Str("indexName", op.Name)
          .Msg(
              "Ignoring collection for verification because a TTL index was created during "
              "verification.");
      // One TTL index is enough to ignore the whole collection, so the remaining operations aren't
      // looked at. For a plain index followed by a TTL index, the loop passes the first and
      // returns at the second.
      return dropOrIgnoreCollection(ctx, {ignorechecker::TTLIndexType}, ev.CollUUID);
    }
  }
  return nullptr;
}

// Obtains a cluster time by writing a note to the oplog, then has the stream reader report changes
// of the metadata database as errors, with that time as its starting point.
base::Error ClusterAuditor::RejectNewMetadataEvents(const vcontext::Context& ctx,
                                                    quarrogo::errgroup::Group& group) {
  // A no-op client keeps no metadata database, so there is nothing to guard. The test comes first
  // because the code below needs the real database client.
  if (shared_->pclient->IsNoop()) return nullptr;
  persistence::DBClient* db = shared_->pclient->AsDBClient();
  retryer::Retryer retry = retryer::New(shared_->l, shared_->settings);
  for (quarrogo::quarroext::ErrorCode code : shared::appendoplognote::RetryableErrorCodes) {
    // WithErrorCodes hands back the adjusted retryer, so its result must be assigned. These codes
    // are specific to the appendOplogNote command.
    retry = retry.WithErrorCodes({code});
  }
  const quarro::Database admin = db->AdminDB();
  const quarro::bson::D note{{"verifier", std::string("mismatch analysis stream")}};
  // The timestamp comes from the attempt that succeeded. A retry may leave more than one note
  // behind, which does no harm, as only the returned time is used.
  auto ts = retry.RunWithValue<quarro::bson::Timestamp>(
      ctx, "Running appendOplogNote command.",
      [&](const vcontext::Context& c, retryer::State&) -> base::Result<quarro::bson::Timestamp> {
        auto [op_time, err] = shared::appendoplognote::RunCommand(c, admin, std::nullopt, note);
        if (err) return base::Unexpected(base::Error(err));
        return op_time;
      });
  if (!ts) return ts.error();
  // The note must have succeeded before this call, since *ts has no value otherwise. The caller's
  // group is passed along and so has to outlive work the reader starts in it.
  return shared_->streamReader->ErrorOnChangeEventsOnMetadataDB(ctx, group, *ts, *db);
}

}  // namespace verifier::auditor
